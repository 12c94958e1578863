// The browsing window as a person uses it: Zelto.dll loaded by its path as the data source loads it, its window
// shown on the emulated camera and driven only by injected input at screen positions; what it shows is read back
// as pixels and saved as PNG files (in the build's test-output/acquire/window) for a person to look at.
#include "acquisition_interface.h"

#include <gtest/gtest.h>

#include <gui.h>
#include <gui/testing.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <qdcemu/content.h>
#include <usbsim/machine.h>
#include <win32/folders.h>
#include <win32/global_memory.h>
#include <win32/loader.h>
#include <win32/paths.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The frame colours are compared exactly with a single pixel of an item, so they must match what
// the window paints to the last bit.
constexpr COLORREF kNormalFrame = RGB(160, 168, 184);
constexpr COLORREF kSelectedFrame = RGB(224, 48, 48);
constexpr COLORREF kPictureWindow = RGB(40, 40, 40);  // the frame's ground where a picture goes
constexpr COLORREF kClipPicture = RGB(255, 0, 255);   // the AVI.bmp the tests install
constexpr COLORREF kCyan = RGB(0, 255, 255);
constexpr int kViewId = 0xE900;

// Existing folders are left as they are, so the tests can call this before each picture they save.
std::string PngFolder() {
  const std::string folder = ACQUIRE_TEST_OUTPUT;
  std::filesystem::create_directories(folder);
  return folder;
}

// A path that can't be converted fails the test without stopping it; the caller then goes on with
// whatever the conversion left in the string.
std::string LinuxPath(const std::string& windowsPath) {
  std::string path;
  EXPECT_TRUE(win32::paths::ToLinux(windowsPath, path)) << windowsPath;
  return path;
}

// Runs a command and returns its output, with the error stream merged in so that a failed
// expectation can print the reason. If the pipe can't be opened the result is empty and status
// keeps the caller's value, so callers check the text as well as the status.
std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  *status = pclose(pipe);
  return out;
}

// Creates the parent folders first and replaces a file that is already there. The tests rely on
// this both to swap the clip picture and to make the folder of the file to be kept.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A missing file reads as empty, so comparing the result with the old contents also catches a file
// that was deleted.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes in the machine's byte order, which is the little-endian order of bitmap files on x86.
// Nothing grows: the bytes from the offset on must already exist in the vector.
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void Put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }

// A bitmap file of one colour: 14-byte file header, 40-byte information header, rows padded to 4 bytes.
Bytes BitmapFile(int width, int height, int bits, COLORREF colour) {
  // Rounds the row up to whole 32-bit words. 80 pixels of 24 bits are 1920 bits, giving 60 words
  // or 240 bytes with no padding; 81 pixels need 243 bytes and get 244.
  const int stride = ((width * bits + 31) / 32) * 4;
  // A negative height is written to the header as it is but counts by its size here, so that file
  // carries its full pixel data. For 80 x 60 at 24 bits the file is 54 + 240 * 60 = 14454 bytes.
  Bytes b(54 + size_t(stride) * size_t(std::abs(height)), 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, uint32_t(b.size()));
  Put32(b, 10, 54);
  Put32(b, 14, 40);
  Put32(b, 18, uint32_t(width));
  Put32(b, 22, uint32_t(height));
  Put16(b, 26, 1);
  Put16(b, 28, uint16_t(bits));
  // Fills the data as one run of blue, green, red. This keeps whole pixels in place at a width of
  // 80, where a row of 240 bytes has no padding. With 8 bits the loop doesn't run and the data
  // stays zero.
  for (size_t i = 54; bits == 24 && i + 2 < b.size(); i += 3) {
    b[i] = GetBValue(colour);
    b[i + 1] = GetGValue(colour);
    b[i + 2] = GetRValue(colour);
  }
  return b;
}

// The camera's objects: the camera out of the box, or with more pictures so that the pane needs its scroll bar.
qdcemu::Content ManyPictures() {
  // Ten pictures and three clips make 13 items. In three columns they need five rows, two more
  // than the grid shows, hence three scroll positions. The object of unknown kind ends the list,
  // so the empty picture behind it adds no item.
  qdcemu::Content c;
  for (unsigned i = 0; i < 10; ++i) c.objects.push_back(qdcemu::make::picture(160, 120, true, 10 + i));
  c.objects.push_back(qdcemu::make::clip(176, 144, 8, true, 1));
  c.objects.push_back(qdcemu::make::clip(160, 120, 6, false, 2));
  c.objects.push_back(qdcemu::make::sound_clip(8000));
  c.objects.push_back(qdcemu::make::unknown_type());
  c.objects.push_back(qdcemu::make::empty_picture());
  return c;
}

// Global because the callback receives only a code and has no way to reach the fixture. SetUp
// empties it, so notices don't carry over from one test to the next.
std::vector<uint16_t> gNotices;
// The address travels through MSetParameter as an integer, so the compiler can't check the
// signature or the calling convention. Both have to be kept in step by hand with what the library
// calls.
uint16_t __attribute__((stdcall)) Record(uint16_t code) {
  gNotices.push_back(code);
  return 0;
}

POINT ScreenPoint(HWND window, int x, int y) {
  POINT p{x, y};
  ClientToScreen(window, &p);
  return p;
}

void ClickAt(HWND window, int x, int y) {
  const POINT p = ScreenPoint(window, x, y);
  gui::test::Click(p.x, p.y);
}

// Pumps until idle after the move, so that a repaint caused by entering or leaving a button is
// finished before a test reads pixels.
void MoveTo(HWND window, int x, int y) {
  const POINT p = ScreenPoint(window, x, y);
  gui::test::MouseMove(p.x, p.y);
  gui::test::PumpUntilIdle();
}

// Walks the top-level windows from the top of the z-order and returns the first visible one whose
// text is exactly the one given, or null. Spaces count, and a caption is cut at 255 characters.
HWND VisibleTopLevelWithText(const std::string& text) {
  for (HWND w = GetTopWindow(GetDesktopWindow()); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
    char caption[256] = {};
    GetWindowTextA(w, caption, sizeof caption);
    if (IsWindowVisible(w) && text == caption) return w;
  }
  return nullptr;
}

class BrowsingWindow : public ::testing::Test {
 protected:
  explicit BrowsingWindow(qdcemu::Content content = qdcemu::Content::builtin()) : content_(std::move(content)) {}

  void SetUp() override {
    gNotices.clear();
    qdcemu::Options options;
    options.content = content_;
    machine_ = std::make_unique<platform::machine::TestMachine>(platform::machine::TestMachine::Options{
        .devices = 0, .more_devices = {usbsim::machine::cameras({.camera = options})}});
    // The camera is attached while the machine is built. Waiting here keeps the loading of the
    // library from racing its arrival.
    platform::pnp::wait_idle();
    char windows[260] = {};
    GetWindowsDirectoryA(windows, sizeof windows);
    libraryFolder_ = std::string(windows) + "\\TWAIN_32\\Zelto\\";
    // Installed before the library is loaded, in a colour unlike the frame's ground, so a clip
    // with its picture can be told from one without.
    InstallClipPicture(BitmapFile(80, 60, 24, kClipPicture));
    char system[260] = {};
    GetSystemDirectoryA(system, sizeof system);
    module_ = LoadLibraryA((std::string(system) + "\\Zelto.dll").c_str());
    ASSERT_NE(module_, nullptr);
    showUI_ = Entry<MSHOWUI_PROC>("MShowUI");
    getUI_ = Entry<MGETUI_PROC>("MGetUI");
    setParameter_ = Entry<MSETPARAMETER_PROC>("MSetParameter");
    ASSERT_EQ(setParameter_(MPARAM_NOTIFY, reinterpret_cast<intptr_t>(&Record)), 0);
  }

  void TearDown() override {
    // The callback is taken away before the window is ended, so closing it at this point adds no
    // notice. The window has to end before the census, which would otherwise count its windows and
    // drawing objects.
    setParameter_(MPARAM_NOTIFY, 0);
    Entry<MTERMINATEUI_PROC>("MTerminateUI")();
    const gui::test::Census left = gui::test::Reset();
    EXPECT_EQ(left.windows, 0) << "windows left behind";
    EXPECT_EQ(left.gdiObjects, 0) << "GDI objects left behind";
    EXPECT_EQ(left.deviceContexts, 0) << "device contexts left behind";
    // The class library keeps objects of a module that made windows until the process ends: the library stays.
    machine_->shutdown();
  }

  // The cast is unchecked: Proc must be the type of the exported function that the name stands
  // for.
  template <typename Proc>
  Proc Entry(const char* name) {
    return reinterpret_cast<Proc>(GetProcAddress(module_, name));
  }

  void InstallClipPicture(const Bytes& file) { WriteFile(LinuxPath(libraryFolder_ + "AVI.bmp"), file); }

  // Shows the window and lets its start-up timer run the download.
  void Open() {
    ASSERT_EQ(showUI_(1, 0), 0);
    frame_ = reinterpret_cast<HWND>(static_cast<uintptr_t>(getUI_()));
    ASSERT_TRUE(IsWindow(frame_));
    view_ = GetDlgItem(frame_, kViewId);
    ASSERT_TRUE(IsWindow(view_));
    // The clock is simulated, so the start-up timer fires only when time is advanced. The download
    // is over when the pump returns; whatever a test wants to do in its middle must be queued with
    // WhenIdle before Open is called.
    gui::test::AdvanceClock(20);
    gui::test::PumpUntilIdle();
    for (HWND w = GetWindow(view_, GW_CHILD); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
      // The pane has no member or command to ask for, so it is picked out of the view's children
      // by its control id.
      if (GetDlgCtrlID(w) == 0xFFFF) pane_ = w;
    }
    ASSERT_TRUE(IsWindow(pane_));
    for (HWND w = GetWindow(pane_, GW_CHILD); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
      RECT r;
      GetWindowRect(w, &r);
      // The scroll bar is a sibling of the items and is recognised only by its width of 27. An
      // item of that width would be mistaken for it, here and in ItemsMadeSoFar.
      if (r.right - r.left == 27) bar_ = w;
    }
    ASSERT_TRUE(IsWindow(bar_));
  }

  // The items of the window being shown, while its download runs.
  size_t ItemsMadeSoFar() const {
    // Looks the windows up afresh from MGetUI, because Open sets pane_ and bar_ only after the
    // download has ended, while this is called from idle callbacks during it.
    HWND view = GetDlgItem(reinterpret_cast<HWND>(static_cast<uintptr_t>(getUI_())), kViewId);
    size_t count = 0;
    for (HWND w = GetWindow(view, GW_CHILD); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
      if (GetDlgCtrlID(w) != 0xFFFF) continue;
      for (HWND item = GetWindow(w, GW_CHILD); item != nullptr; item = GetWindow(item, GW_HWNDNEXT)) {
        RECT r;
        GetWindowRect(item, &r);
        count += r.right - r.left != 27 ? 1 : 0;
      }
    }
    return count;
  }
  // The item windows in the order they were added.
  std::vector<HWND> Items() const {
    std::vector<HWND> items;
    // The walk follows the z-order of the siblings, so the indexes hold only as long as no item is
    // raised above another.
    for (HWND w = GetWindow(pane_, GW_CHILD); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
      if (w != bar_) items.push_back(w);
    }
    return items;
  }
  // The items shown (enabled) by their cell, in cell order.
  std::vector<HWND> Shown() const {
    std::vector<HWND> shown;
    for (HWND w : Items()) {
      if (IsWindowEnabled(w)) shown.push_back(w);
    }
    auto key = [this](HWND w) {
      RECT r;
      GetWindowRect(w, &r);
      POINT p{r.left, r.top};
      ScreenToClient(pane_, &p);
      // Sorts by row first and then by column. This works because x stays below 1000: cell 2 at
      // (306, 30) gives 30306 and cell 3 at (30, 141) gives 141030.
      return p.y * 1000 + p.x;
    };
    std::sort(shown.begin(), shown.end(), [&](HWND a, HWND b) { return key(a) < key(b); });
    return shown;
  }
  // The pane's point at the picture of a cell.
  static POINT CellPicture(int cell, int dx = 40, int dy = 30) {
    // Cells start at (30, 30) and are 138 apart across and 111 down; the picture starts 14 right
    // and 13 below the cell's corner. Cell 4 is column 1, row 1, so its default point is 30 + 138
    // + 14 + 40 = 222 and 30 + 111 + 13 + 30 = 184.
    return {30 + (cell % 3) * 138 + 14 + dx, 30 + (cell / 3) * 111 + 13 + dy};
  }
  std::vector<COLORREF> CellPixels(int cell) const {
    // Nine samples spread over the picture serve as its fingerprint. All lie inside the frame, so
    // selecting an item doesn't change them.
    std::vector<COLORREF> pixels;
    for (int dy : {10, 30, 50}) {
      for (int dx : {10, 40, 70}) {
        const POINT p = CellPicture(cell, dx, dy);
        pixels.push_back(gui::test::Pixel(pane_, p.x, p.y));
      }
    }
    return pixels;
  }
  // The point (5, 5) lies on the frame, left of and above the picture, which starts at (14, 13).
  COLORREF FrameOf(HWND item) const { return gui::test::Pixel(item, 5, 5); }
  std::vector<bool> Selection() const {
    std::vector<bool> selected;
    for (HWND w : Items()) selected.push_back(FrameOf(w) == kSelectedFrame);
    return selected;
  }
  HWND ButtonOf(int command) const { return GetDlgItem(view_, command); }
  // The point (74, 14) is the middle of a 148 x 29 button.
  void ClickButton(int command) { ClickAt(ButtonOf(command), 74, 14); }
  // Clicks are spaced past the double-click time (a second click on one item opens it).
  void ClickCell(int cell, int keyFlags = 0) {
    gui::test::AdvanceClock(1000);
    const POINT p = CellPicture(cell);
    // The flags are compared for equality, so one key can be held at a time; both flags together
    // would press neither. The key is released after the click so that it doesn't affect the next
    // one.
    if (keyFlags == MK_CONTROL) gui::test::KeyDown(VK_CONTROL);
    if (keyFlags == MK_SHIFT) gui::test::KeyDown(VK_SHIFT);
    ClickAt(pane_, p.x, p.y);
    if (keyFlags == MK_CONTROL) gui::test::KeyUp(VK_CONTROL);
    if (keyFlags == MK_SHIFT) gui::test::KeyUp(VK_SHIFT);
  }
  // Takes the published picture as the data source would, ending its transfer.
  MImageInfo TakePicture() {
    // The information is read first, while the picture is still published, because fetching the
    // handle ends its transfer. The memory block belongs to the caller from then on and is freed
    // here.
    MImageInfo info = {};
    Entry<MGETIMAGEINFO_PROC>("MGetImageInfo")(&info);
    void* handle = nullptr;
    EXPECT_EQ(Entry<MGETDIBHANDLE_PROC>("MGetDIBHandle")(&handle), 6);
    if (handle != nullptr) GlobalFree(handle);
    return info;
  }

  qdcemu::Content content_;
  std::unique_ptr<platform::machine::TestMachine> machine_;
  std::string libraryFolder_;
  HMODULE module_ = nullptr;
  MSHOWUI_PROC showUI_ = nullptr;
  MGETUI_PROC getUI_ = nullptr;
  MSETPARAMETER_PROC setParameter_ = nullptr;
  HWND frame_ = nullptr, view_ = nullptr, pane_ = nullptr, bar_ = nullptr;
};

// ---- Opening and the download ---------------------------------------------------------------------------------

TEST_F(BrowsingWindow, OpensAtItsSizeAndTheDownloadShowsEveryPictureAndClip) {
  Open();
  RECT r;
  GetWindowRect(frame_, &r);
  EXPECT_EQ(r.right - r.left, 640);
  EXPECT_EQ(r.bottom - r.top, 480);
  RECT client, view;
  GetClientRect(frame_, &client);
  GetWindowRect(view_, &view);
  EXPECT_EQ(view.right - view.left, client.right) << "the view fills the frame";
  EXPECT_EQ(view.bottom - view.top, client.bottom);
  // Five pictures, two movie clips and a sound clip; the object of unknown kind ends the list.
  const std::vector<HWND> items = Items();
  ASSERT_EQ(items.size(), 8u);
  ASSERT_EQ(Shown().size(), 8u) << "all eight fit the three by three grid";
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(FrameOf(items[i]), kNormalFrame);
    // The same point as the default of CellPicture, but in the item's own coordinates: (54, 43).
    const COLORREF middle = gui::test::Pixel(items[i], 14 + 40, 13 + 30);
    if (i < 5) {
      EXPECT_NE(middle, kPictureWindow) << "a picture's preview";
      EXPECT_NE(middle, kClipPicture);
    } else {
      EXPECT_EQ(middle, kClipPicture) << "a clip shows the clip picture";
    }
  }
  EXPECT_EQ(VisibleTopLevelWithText("Progress"), nullptr);
  EXPECT_TRUE(IsWindowEnabled(view_)) << "the view is enabled again after the download";
  EXPECT_TRUE(gui::test::SavePng(frame_, PngFolder() + "/window_downloaded.png"));
}

// ---- The buttons -----------------------------------------------------------------------------------------------

TEST_F(BrowsingWindow, TheButtonsSitDownTheLeftEdgeWithTheirFacesAndTooltips) {
  Open();
  // The buttons are 45 pixels apart, from 150 down to 150 + 6 * 45 = 420. The tips are also the
  // search text for the tooltip windows below, so their odd spacing has to stay exactly as the
  // window has it.
  const struct {
    int command;
    int y;
    const char* tip;
  } buttons[] = {{1022, 150, "Digital Zoom"}, {1000, 195, "Acquire Image(s)"}, {1001, 240, "Acquire All Images"},
                 {1004, 285, "Download  your  Image data from camera"}, {1023, 330, "Save AVI File"},
                 {1024, 375, "Help"}, {1003, 420, "Exit"}};
  std::vector<COLORREF> faces;
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.tip);
    HWND button = ButtonOf(b.command);
    ASSERT_TRUE(IsWindow(button));
    RECT r;
    GetWindowRect(button, &r);
    POINT origin{r.left, r.top};
    ScreenToClient(view_, &origin);
    EXPECT_EQ(origin.x, 1);
    EXPECT_EQ(origin.y, b.y);
    EXPECT_EQ(r.right - r.left, 148);
    EXPECT_EQ(r.bottom - r.top, 29);
    faces.push_back(gui::test::Pixel(button, 100, 6));
  }
  std::vector<COLORREF> distinct = faces;
  // std::unique removes only neighbours that are equal, so the colours must be sorted before the
  // distinct ones can be counted.
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()) - distinct.begin(), 7) << "each button its own face";

  // Resting on a button shows its tooltip: a 180 x 60 cyan balloon with blue text, whatever the text's length.
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.tip);
    // Moving to the bare view first takes the pointer off the previous button, so each tooltip
    // starts from a fresh hover.
    MoveTo(view_, 400, 40);
    MoveTo(ButtonOf(b.command), 74, 14);
    gui::test::AdvanceClock(600);
    HWND tip = VisibleTopLevelWithText(b.tip);
    ASSERT_NE(tip, nullptr);
    RECT r;
    GetWindowRect(tip, &r);
    EXPECT_EQ(r.right - r.left, 180);
    EXPECT_EQ(r.bottom - r.top, 60);
    EXPECT_EQ(gui::test::Pixel(tip, 20, 30), kCyan);
    int blue = 0;
    for (int y = 15; y < 45; ++y) {
      for (int x = 25; x < 155; ++x) {
        const COLORREF c = gui::test::Pixel(tip, x, y);
        // Counts pixels that are clearly blue. The cyan ground fails on its green value of 255,
        // and a white pixel on its red, so neither can pass for text.
        blue += GetBValue(c) > 128 && GetRValue(c) < 64 && GetGValue(c) < 128 ? 1 : 0;
      }
    }
    EXPECT_GT(blue, 10) << "the text is written in blue";
    if (b.command == 1004) {
      EXPECT_TRUE(gui::test::SaveScreenPng(PngFolder() + "/window_tooltip.png"));
    }
  }
}

TEST_F(BrowsingWindow, ZoomShowsItsOtherFaceWhenHoveredAndTogglesItsLookAndTip) {
  Open();
  HWND zoom = ButtonOf(1022);
  // The pointer is moved off the button before each reading of its resting face, because the same
  // pixel changes while it is hovered.
  MoveTo(view_, 400, 40);
  const COLORREF off = gui::test::Pixel(zoom, 100, 6);
  MoveTo(zoom, 74, 14);
  const COLORREF hovered = gui::test::Pixel(zoom, 100, 6);
  EXPECT_NE(hovered, off) << "the zoom button's hovered face differs from its face";
  MoveTo(view_, 400, 40);
  EXPECT_EQ(gui::test::Pixel(zoom, 100, 6), off) << "moving off brings the face back";

  ClickButton(1022);
  // The window is looked up again after the click instead of reusing the handle, so the test
  // doesn't depend on the button window surviving the toggle.
  zoom = ButtonOf(1022);
  MoveTo(view_, 400, 40);
  EXPECT_EQ(gui::test::Pixel(zoom, 100, 6), hovered) << "with the zoom on the face is the other picture";
  MoveTo(zoom, 74, 14);
  gui::test::AdvanceClock(600);
  // The text is matched letter for letter as the window shows it, spelling included.
  EXPECT_NE(VisibleTopLevelWithText("4X Digitl Zoom"), nullptr);

  ClickButton(1022);
  zoom = ButtonOf(1022);
  MoveTo(view_, 400, 40);
  EXPECT_EQ(gui::test::Pixel(zoom, 100, 6), off) << "twice returns to the first look";
  MoveTo(zoom, 74, 14);
  gui::test::AdvanceClock(600);
  EXPECT_NE(VisibleTopLevelWithText("Digital Zoom"), nullptr);
}

// ---- Selection and transfer ------------------------------------------------------------------------------------

TEST_F(BrowsingWindow, ClicksSelectControlAddsShiftExtendsFromTheAnchor) {
  Open();
  using S = std::vector<bool>;
  ClickCell(1);
  EXPECT_EQ(Selection(), (S{0, 1, 0, 0, 0, 0, 0, 0}));
  ClickCell(3, MK_CONTROL);
  EXPECT_EQ(Selection(), (S{0, 1, 0, 1, 0, 0, 0, 0}));
  ClickCell(3, MK_CONTROL);
  EXPECT_EQ(Selection(), (S{0, 1, 0, 1, 0, 0, 0, 0})) << "a second Ctrl-click does not deselect";
  ClickCell(5, MK_SHIFT);
  EXPECT_EQ(Selection(), (S{0, 1, 1, 1, 1, 1, 0, 0})) << "from the first selected item to the clicked one";
  // The anchor is the first item selected at the moment of the click, not one remembered from
  // earlier. With items 1 to 5 selected it is item 1, so this selects 0 and 1. That makes item 0
  // the anchor of the next Shift-click, which therefore ends with item 0 alone.
  ClickCell(0, MK_SHIFT);
  EXPECT_EQ(Selection(), (S{1, 1, 0, 0, 0, 0, 0, 0})) << "a click before the anchor runs back to it";
  ClickCell(0, MK_SHIFT);
  EXPECT_EQ(Selection(), (S{1, 0, 0, 0, 0, 0, 0, 0})) << "shift-click on the anchor leaves it alone";
  // The first cell starts at (30, 30), so (10, 10) lies on the pane itself, outside every item.
  ClickAt(pane_, 10, 10);
  EXPECT_EQ(Selection(), (S{1, 0, 0, 0, 0, 0, 0, 0})) << "the pane's background takes no click";
  ClickCell(6);
  ClickCell(7, MK_CONTROL);
  EXPECT_TRUE(gui::test::SavePng(frame_, PngFolder() + "/window_selection.png"));
  ClickCell(4);
  EXPECT_EQ(Selection(), (S{0, 0, 0, 0, 1, 0, 0, 0})) << "a plain click selects only the item";
}

TEST_F(BrowsingWindow, DoubleClickAndTheAcquireButtonTransferTheSelectedPicture) {
  Open();
  const POINT p = CellPicture(1);
  const POINT screen = ScreenPoint(pane_, p.x, p.y);
  gui::test::DoubleClick(screen.x, screen.y);
  ASSERT_EQ(gNotices, std::vector<uint16_t>{MNOTIFY_XFERREADY}) << "the picture is announced";
  EXPECT_FALSE(IsWindowEnabled(view_)) << "the view waits for the data source";
  MImageInfo info = TakePicture();
  EXPECT_EQ(info.width, 400) << "the 320 x 240 picture enlarged by a quarter";
  EXPECT_EQ(info.length, 300);
  // Plays the data source's part: after taking the picture it asks for the next one. The answer 0
  // says the batch is over, and only then is the view expected to be enabled again.
  EXPECT_EQ(Entry<MISSCANNING_PROC>("MIsScanning")(), 0);
  EXPECT_TRUE(IsWindowEnabled(view_));

  gNotices.clear();
  ClickCell(2);
  ClickCell(6, MK_CONTROL);  // a clip: never queued
  ClickButton(1000);
  ASSERT_EQ(gNotices, std::vector<uint16_t>{MNOTIFY_XFERREADY});
  info = TakePicture();
  // 160 x 120 enlarged by a quarter gives 200 x 150, so this is the picture and not the clip
  // selected with it.
  EXPECT_EQ(info.width, 200);
  EXPECT_EQ(info.length, 150);
  EXPECT_EQ(Entry<MISSCANNING_PROC>("MIsScanning")(), 0) << "only the one picture was queued";

  // Nothing selected but a clip: the message, and the window stays usable.
  gNotices.clear();
  ClickCell(6);
  ClickButton(1000);
  EXPECT_TRUE(gNotices.empty());
  const auto boxes = gui::test::MessageBoxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().text, "Please click left mouse button and select a picture.");
  EXPECT_TRUE(IsWindowEnabled(view_));
}

TEST_F(BrowsingWindow, ExitClosesTheWindowAndTellsTheDataSourceOnce) {
  Open();
  ClickButton(1003);
  EXPECT_FALSE(IsWindow(view_));
  EXPECT_EQ(gNotices, std::vector<uint16_t>{MNOTIFY_CLOSEDSREQ});
}

TEST_F(BrowsingWindow, DraggingTheBackgroundMovesTheWindowAndKeepsItOnTheDesktop) {
  Open();
  RECT before;
  GetWindowRect(frame_, &before);
  const POINT start = ScreenPoint(view_, 400, 40);
  gui::test::MouseDown(start.x, start.y);
  gui::test::PumpUntilIdle();
  gui::test::MouseMove(start.x + 30, start.y + 10);
  gui::test::PumpUntilIdle();
  gui::test::MouseMove(start.x + 50, start.y + 30);
  gui::test::PumpUntilIdle();
  gui::test::MouseUp(start.x + 50, start.y + 30);
  gui::test::PumpUntilIdle();
  RECT after;
  GetWindowRect(frame_, &after);
  // The second movement is given from the starting point, so the window has to follow the last
  // offset of (50, 30). Adding up both steps would give (80, 40).
  EXPECT_EQ(after.left, before.left + 50);
  EXPECT_EQ(after.top, before.top + 30);
  EXPECT_EQ(after.right - after.left, 640);

  // Past the desktop's corner: the whole window stays on it.
  const POINT again = ScreenPoint(view_, 400, 40);
  gui::test::MouseDown(again.x, again.y);
  gui::test::PumpUntilIdle();
  gui::test::MouseMove(again.x + 900, again.y + 900);
  gui::test::PumpUntilIdle();
  gui::test::MouseUp(again.x + 900, again.y + 900);
  gui::test::PumpUntilIdle();
  GetWindowRect(frame_, &after);
  // The desktop is 1024 x 768, so a window of 640 x 480 can go no further than (384, 288), however
  // far the pointer is dragged.
  EXPECT_EQ(after.left, 1024 - 640);
  EXPECT_EQ(after.top, 768 - 480);
}

// ---- Scrolling ---------------------------------------------------------------------------------------------------

class ScrolledWindow : public BrowsingWindow {
 protected:
  ScrolledWindow() : BrowsingWindow(ManyPictures()) {}
};

TEST_F(ScrolledWindow, TheScrollBarMovesTheGridByRowsAndClicksHitTheItemShown) {
  Open();
  ASSERT_EQ(Items().size(), 13u) << "ten pictures, two movie clips and a sound clip";
  ASSERT_EQ(Shown().size(), 9u);
  std::vector<std::vector<COLORREF>> before;
  for (int cell = 0; cell < 9; ++cell) before.push_back(CellPixels(cell));
  EXPECT_TRUE(gui::test::SavePng(frame_, PngFolder() + "/window_before_scrolling.png"));

  // The down arrow at the bar's bottom: one row down.
  ClickAt(bar_, 13, 382 - 13);
  std::vector<HWND> shown = Shown();
  ASSERT_EQ(shown.size(), 9u) << "items 4 to 12";
  EXPECT_EQ(shown.front(), Items()[3]);
  // After one row down, cell n shows what cell n + 3 showed before. Only six cells can be
  // compared, as the bottom row holds items that were not visible earlier.
  for (int cell = 0; cell < 6; ++cell) EXPECT_EQ(CellPixels(cell), before[cell + 3]) << "cell " << cell;

  // A click on the first cell selects the fourth item (the hidden ones under it are not hit).
  ClickCell(0);
  shown = Shown();
  for (size_t cell = 0; cell < shown.size(); ++cell) {
    EXPECT_EQ(FrameOf(shown[cell]), cell == 0 ? kSelectedFrame : kNormalFrame) << "cell " << cell;
  }
  EXPECT_TRUE(gui::test::SavePng(frame_, PngFolder() + "/window_after_scrolling.png"));

  // To the end: the last row's four items; further down moves nothing.
  ClickAt(bar_, 13, 382 - 13);
  gui::test::AdvanceClock(1000);
  ClickAt(bar_, 13, 382 - 13);
  gui::test::AdvanceClock(1000);
  ClickAt(bar_, 13, 382 - 13);
  shown = Shown();
  // Two rows down hides items 0 to 5, so 13 - 6 = 7 items remain, in cells 0 to 6.
  ASSERT_EQ(shown.size(), 7u) << "three positions: one per hidden row and one";
  EXPECT_EQ(shown.front(), Items()[6]);
  // This is the frame point of cell 8, (311, 257) in the pane. An item left standing there would
  // show its frame colour.
  EXPECT_NE(gui::test::Pixel(pane_, 30 + 2 * 138 + 5, 30 + 2 * 111 + 5), kNormalFrame)
      << "the cells past the list show the background";

  // Back to the top with the up arrow: the selected fourth item is in the second row again.
  for (int i = 0; i < 3; ++i) {
    gui::test::AdvanceClock(1000);
    ClickAt(bar_, 13, 13);
  }
  EXPECT_EQ(Shown().front(), Items()[0]);
  std::vector<bool> expected(9, false);
  expected[3] = true;
  std::vector<bool> shownSelection;
  for (HWND w : Shown()) shownSelection.push_back(FrameOf(w) == kSelectedFrame);
  EXPECT_EQ(shownSelection, expected);
}

// The thumb's place and size in the bar: a track of 328 pixels (382 less two arrows of 27) in three positions.
TEST_F(ScrolledWindow, TheThumbSplitsTheTrackAndHoldingAnArrowOrDraggingTheThumbSteps) {
  Open();
  HWND thumb = nullptr;
  for (HWND w = GetWindow(bar_, GW_CHILD); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
    RECT r;
    GetWindowRect(w, &r);
    // The bar's arrows are 27 high, and the thumb is the one child with another height.
    if (r.bottom - r.top != 27) thumb = w;
  }
  ASSERT_NE(thumb, nullptr);
  auto place = [&] {
    RECT r;
    GetWindowRect(thumb, &r);
    POINT top{r.left, r.top};
    ScreenToClient(bar_, &top);
    return std::pair<int, int>(top.y, r.bottom - r.top);
  };
  // 328 / 3 is 109 with 1 left over. The thumb therefore starts at 27, 136 and 245, and only the
  // last position is 110 high, ending exactly at 355 where the down arrow begins.
  EXPECT_EQ(place(), (std::pair<int, int>(27, 109))) << "position 1";

  // Holding the down arrow: a step at once, then one every 250 ms up to the end.
  const POINT down = ScreenPoint(bar_, 13, 382 - 13);
  gui::test::MouseDown(down.x, down.y);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(place(), (std::pair<int, int>(27 + 109, 109))) << "position 2";
  // 260 ms is just past one interval of 250 ms, so exactly one more step is due.
  gui::test::AdvanceClock(260);
  EXPECT_EQ(place(), (std::pair<int, int>(27 + 218, 110))) << "position 3 takes the remainder";
  gui::test::AdvanceClock(1000);
  EXPECT_EQ(place(), (std::pair<int, int>(27 + 218, 110))) << "the end holds";
  gui::test::MouseUp(down.x, down.y);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(Shown().front(), Items()[6]) << "two rows down";

  // Dragging the thumb up a long way in one movement steps once; a further movement steps again.
  const POINT grip = ScreenPoint(thumb, 13, 50);
  gui::test::MouseDown(grip.x, grip.y);
  gui::test::PumpUntilIdle();
  gui::test::MouseMove(grip.x, grip.y - 200);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(place(), (std::pair<int, int>(27 + 109, 109)));
  gui::test::MouseMove(grip.x, grip.y - 210);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(place(), (std::pair<int, int>(27, 109)));
  gui::test::MouseUp(grip.x, grip.y - 210);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(Shown().front(), Items()[0]);
}

// ---- Stopping the download --------------------------------------------------------------------------------------

class StoppedDownload : public BrowsingWindow, public ::testing::WithParamInterface<bool> {};

// Esc or the panel's Abort ends the download before the next object; the thumbnails made so far stay.
TEST_P(StoppedDownload, EscapeOrAbortKeepsTheThumbnailsMadeSoFar) {
  const bool escape = GetParam();
  // Counts the idle calls spent waiting, and becomes -1 once the stop has been sent. Any other
  // value at the end means the panel never came up in time.
  int idle = 0;
  // The function queues itself again until there is something to stop. It captures itself and the
  // locals by reference, so both must stay alive until the last queued call has run; Open runs the
  // download within this scope.
  std::function<void()> stop = [&] {
    HWND abort = nullptr;
    for (HWND w = GetTopWindow(GetDesktopWindow()); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
      if (IsWindowVisible(w) && GetDlgItem(w, 1021) != nullptr) abort = GetDlgItem(w, 1021);
    }
    // Stop once two thumbnails are made.
    if (abort == nullptr || ItemsMadeSoFar() < 2) {
      // The limit keeps the pump from running for ever when the panel doesn't appear; the test
      // then fails on the value of idle.
      if (++idle < 100000) gui::test::WhenIdle(stop);
      return;
    }
    if (escape) {
      // Only the press is sent here. The release follows after Open returns, so Esc is held down
      // for the rest of the download.
      gui::test::KeyDown(VK_ESCAPE);
    } else {
      EXPECT_TRUE(gui::test::SaveScreenPng(PngFolder() + "/window_downloading.png"));
      gui::test::ClickWindow(abort);
    }
    idle = -1;
  };
  gui::test::WhenIdle(stop);
  Open();
  if (escape) gui::test::KeyUp(VK_ESCAPE);
  EXPECT_EQ(idle, -1) << "the panel was shown";
  EXPECT_GE(Items().size(), 2u) << "the thumbnails made so far stay";
  // A full download makes eight items, so fewer than eight shows that the stop took effect before
  // the end.
  EXPECT_LT(Items().size(), 8u) << "the download stopped early";
  EXPECT_TRUE(IsWindowEnabled(view_));
}

INSTANTIATE_TEST_SUITE_P(ByKeyAndButton, StoppedDownload, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Escape" : "Abort");
                         });

// ---- The clip picture file ---------------------------------------------------------------------------------------

struct BadClipPicture {
  // Becomes the last part of the test's name, so it must be unique in the list and made of letters
  // and digits only.
  const char* name;
  // A function instead of ready bytes, so each file is built when its test runs.
  std::function<Bytes()> file;
};

class ClipPictureFile : public BrowsingWindow, public ::testing::WithParamInterface<BadClipPicture> {};

TEST_P(ClipPictureFile, ARefusedFileLeavesTheClipsWithTheirFrameOnly) {
  // Replaces the good picture that SetUp installed. This works only as long as the library doesn't
  // read the file before the window is opened.
  InstallClipPicture(GetParam().file());
  Open();
  const std::vector<HWND> items = Items();
  ASSERT_EQ(items.size(), 8u) << "the download goes on";
  for (size_t i = 5; i < 8; ++i) {
    EXPECT_EQ(gui::test::Pixel(items[i], 14 + 40, 13 + 30), kPictureWindow) << "clip " << i << " has no picture";
  }
  EXPECT_TRUE(IsWindowEnabled(view_));
}

INSTANTIATE_TEST_SUITE_P(
    Refused, ClipPictureFile,
    ::testing::Values(
        BadClipPicture{"ShorterThanItsHeaders", [] {
                         Bytes b = BitmapFile(80, 60, 24, kClipPicture);
                         // One byte short of the 54 that the two headers take.
                         b.resize(53);
                         return b;
                       }},
        BadClipPicture{"EightBits", [] { return BitmapFile(80, 60, 8, kClipPicture); }},
        BadClipPicture{"SizesPastItsData", [] {
                         Bytes b = BitmapFile(80, 60, 24, kClipPicture);
                         // The header now claims 600 rows, or 144000 bytes, while the data still
                         // holds 60 rows, or 14400 bytes.
                         Put32(b, 22, 600);
                         return b;
                       }},
        BadClipPicture{"OddRowWidth", [] { return BitmapFile(81, 60, 24, kClipPicture); }},
        BadClipPicture{"NegativeHeight", [] { return BitmapFile(80, -60, 24, kClipPicture); }},
        BadClipPicture{"NotABitmap", [] {
                         Bytes b = BitmapFile(80, 60, 24, kClipPicture);
                         b[0] = 'X';
                         return b;
                       }}),
    [](const ::testing::TestParamInfo<BadClipPicture>& info) { return std::string(info.param.name); });

// ---- Clip saving, playing and help -------------------------------------------------------------------------------

TEST_F(BrowsingWindow, SaveClipWritesTheClipsUnderTheChosenNameWithTheirKindsExtensionAndPlaysThem) {
  Open();
  const std::string folder = "C:\\saved\\";
  std::filesystem::create_directories(LinuxPath("C:\\saved"));
  std::vector<std::string> answers = {folder + "movie.bat", folder + "sound.wav"};
  // Hands out the prepared names in order and removes each one used. The list has to hold a name
  // for each dialog, because taking the front of an empty one is undefined.
  gui::test::ScriptSaveFileName([&](const gui::test::FileDialogCall&) {
    std::string next = answers.front();
    answers.erase(answers.begin());
    return next;
  });
  ClickCell(5);             // the clip with sound
  ClickCell(7, MK_CONTROL);  // the sound clip
  ClickCell(0, MK_CONTROL);  // a picture: not saved
  ClickButton(1023);

  const auto dialogs = gui::test::SaveFileDialogs();
  ASSERT_EQ(dialogs.size(), 2u) << "asked once for each clip";
  EXPECT_EQ(dialogs[0].initialName, "lmmovie.avi");
  EXPECT_EQ(dialogs[0].filter, "avi (*.avi)|*.avi");
  EXPECT_EQ(dialogs[0].defaultExtension, "avi");
  EXPECT_EQ(dialogs[1].initialName, "lmmovie.wav");
  const auto played = gui::test::ShellExecutes();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0].operation, "open");
  // An extension of another kind is kept and the right one is added after it, while sound.wav
  // already ends correctly and stays as typed. The check below makes sure that nothing was written
  // under the bare typed name.
  EXPECT_EQ(played[0].file, folder + "movie.bat.avi") << "the typed name gets the clip's extension";
  EXPECT_EQ(played[1].file, folder + "sound.wav");
  EXPECT_FALSE(std::filesystem::exists(LinuxPath(folder + "movie.bat")));

  int status = 0;
  // Has ffprobe, which must be installed, list the kinds of stream in the saved file. The path
  // goes into the command unquoted, so the folder must contain no spaces.
  const std::string movie = Shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " +
                                    LinuxPath(folder + "movie.bat.avi"), &status);
  EXPECT_EQ(status, 0) << movie;
  EXPECT_NE(movie.find("video"), std::string::npos) << movie;
  EXPECT_NE(movie.find("audio"), std::string::npos) << movie;
  const std::string sound = Shell("ffprobe -v error -show_entries format=format_name:stream=codec_type -of csv=p=0 " +
                                      LinuxPath(folder + "sound.wav"), &status);
  EXPECT_EQ(status, 0) << sound;
  EXPECT_NE(sound.find("audio"), std::string::npos) << sound;
  EXPECT_NE(sound.find("wav"), std::string::npos) << sound;
}

TEST_F(BrowsingWindow, ReplacingAFileAsksFirstAndARefusedCancelledOrFailedSaveLeavesTheOldFile) {
  Open();
  const std::string path = "C:\\saved\\keep.avi";
  const Bytes old = {'o', 'l', 'd'};
  WriteFile(LinuxPath(path), old);
  gui::test::ScriptSaveFileName([&](const gui::test::FileDialogCall&) { return path; });
  // This selection lasts through the following saves, so each press of the button below works on
  // the same clip and the same path.
  ClickCell(5);

  // Refused at the question.
  gui::test::ScriptMessageBox([](const gui::test::MessageBoxCall&) { return IDCANCEL; });
  ClickButton(1023);
  auto boxes = gui::test::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "This file already exit. Do you want to replace it ?      ");
  // The low four bits of the flags hold the choice of buttons; icons and other options lie above
  // them and are ignored.
  EXPECT_EQ(boxes[0].flags & 0xF, UINT(MB_OKCANCEL));
  EXPECT_EQ(ReadFile(LinuxPath(path)), old);
  EXPECT_TRUE(gui::test::ShellExecutes().empty()) << "nothing is played";

  // Accepted, then the read is cancelled in the upload dialog.
  gui::test::ScriptMessageBox([](const gui::test::MessageBoxCall&) { return IDOK; });
  int cancelled = 0;
  // Waits for the upload dialog in the same way as the stopped download does: it queues itself
  // again up to 100 times and marks success with -1.
  std::function<void()> cancel = [&] {
    HWND progress = VisibleTopLevelWithText("Progress");
    if (progress == nullptr) {
      if (cancelled++ < 100) gui::test::WhenIdle(cancel);
      return;
    }
    gui::test::ClickWindow(GetDlgItem(progress, 1002));
    cancelled = -1;
  };
  gui::test::WhenIdle(cancel);
  ClickButton(1023);
  EXPECT_EQ(cancelled, -1) << "the upload dialog was shown and cancelled";
  EXPECT_EQ(ReadFile(LinuxPath(path)), old) << "the old file survives a cancelled read";
  EXPECT_TRUE(gui::test::ShellExecutes().empty());
  // Looks at the whole folder, because a partly written file could have been left there under
  // another name.
  for (const auto& entry : std::filesystem::directory_iterator(LinuxPath("C:\\saved"))) {
    EXPECT_EQ(entry.path().filename(), "keep.avi") << "no temporary file is left";
  }

  // Accepted, then the camera fails the read.
  gui::test::ScriptMessageBox([](const gui::test::MessageBoxCall&) {
    // The faults are switched on from inside the question, so the camera works up to that moment
    // and the failure falls in the read that follows the answer. They are cleared after the save
    // so that the last one can succeed.
    qdcemu::Faults faults;
    faults.error_packets = 1000;
    usbsim::machine::camera(1)->set_faults(faults);
    return IDOK;
  });
  ClickButton(1023);
  usbsim::machine::camera(1)->set_faults({});
  EXPECT_EQ(ReadFile(LinuxPath(path)), old) << "the old file survives a failed read";
  EXPECT_TRUE(gui::test::ShellExecutes().empty());

  // Accepted and read (a double click on the clip runs the same command): the file is the clip now.
  gui::test::ScriptMessageBox([](const gui::test::MessageBoxCall&) { return IDOK; });
  gui::test::AdvanceClock(1000);
  const POINT clip = ScreenPoint(pane_, CellPicture(5).x, CellPicture(5).y);
  gui::test::DoubleClick(clip.x, clip.y);
  EXPECT_GT(ReadFile(LinuxPath(path)).size(), 8192u);
  // The list covers the whole test, so a single entry also proves that the refused, cancelled and
  // failed saves played nothing.
  ASSERT_EQ(gui::test::ShellExecutes().size(), 1u);
  EXPECT_EQ(gui::test::ShellExecutes()[0].file, path);
}

TEST_F(BrowsingWindow, AFailedPlayIsReportedAndHelpOpensItsPage) {
  Open();
  std::filesystem::create_directories(LinuxPath("C:\\saved"));
  gui::test::ScriptSaveFileName([](const gui::test::FileDialogCall&) { return std::string("C:\\saved\\x.wav"); });
  // Results of ShellExecute up to 32 are errors. The script stays in force until it is replaced,
  // so the help page opened below fails as well.
  gui::test::ScriptShellExecute([](const gui::test::ShellExecuteCall&) { return SE_ERR_NOASSOC; });
  ClickCell(7);
  ClickButton(1023);
  auto boxes = gui::test::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Could not play media file.");
  EXPECT_EQ(boxes[0].caption, "Media Player");

  ClickButton(1024);
  const auto opened = gui::test::ShellExecutes();
  // Both lists keep growing through the test: entry 0 is the clip that failed to play, entry 1 the
  // help page.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].operation, "open");
  EXPECT_EQ(opened[1].file, libraryFolder_ + "WebHelp\\Zelto.htm");
  boxes = gui::test::MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "File Open Error");

  // 42 is above 32 and so counts as success; the number of message boxes must stay at two.
  gui::test::ScriptShellExecute([](const gui::test::ShellExecuteCall&) { return 42; });
  ClickButton(1024);
  EXPECT_EQ(gui::test::MessageBoxes().size(), 2u) << "an opened page shows nothing more";
}

}  // namespace
