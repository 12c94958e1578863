// The capture driver's dialogs as a capture application opens them, on the emulated camera and the real driver:
// DVM_DIALOG on the external-in channel shows the Video Source sheet, on the in channel the Video Format dialog,
// DRV_CONFIGURE the Driver Information dialog. The tests act inside the dialogs' modal loops by injected input
// and read the camera's properties back through the library's video property interface.
#include <gtest/gtest.h>

#include <capture_host.h>

#include <qdc518/properties.h>
#include <qdc518u/video_property.h>

#include <gui.h>
#include <gui/testing.h>
#include <platform/handles.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/bus.h>
#include <usbsim/machine.h>
#include <vfw/compressors.h>
#include <vfw/driver.h>
#include <win32.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using platform::machine::TestMachine;
using qdccapture::Host;

// The property calls copy this structure as raw bytes, with its size of 12, so the order and width
// of the fields must stay as the library's procedure amplifier properties lay them out.
struct ProcAmp {
  int32_t level;
  uint32_t flags;
  uint32_t capabilities;
};

// The library's property entries, for reading what the dialogs wrote.
class Properties {
 public:
  // The entries are looked up by name at run time, so the tests don't link to the library. If the
  // open entry is not found, handle_ stays null and the destructor skips the close.
  Properties() : module_(LoadLibraryA("QDC518u.dll")) {
    open_ = reinterpret_cast<QDCPI_HANDLEOPEN_PROC>(GetProcAddress(module_, "QDCPI_HandleOpen"));
    close_ = reinterpret_cast<QDCPI_HANDLECLOSE_PROC>(GetProcAddress(module_, "QDCPI_HandleClose"));
    get_ = reinterpret_cast<QDCPI_PROPERTYGET_PROC>(GetProcAddress(module_, "QDCPI_PropertyGet"));
    set_ = reinterpret_cast<QDCPI_PROPERTYSET_PROC>(GetProcAddress(module_, "QDCPI_PropertySet"));
    if (open_ != nullptr) open_(1, &handle_);
  }
  // The handle is closed before the library is freed, because close_ points into that module's
  // code.
  ~Properties() {
    if (handle_ != nullptr) close_(&handle_);
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // The value starts as 0xEE, which no test expects, so a read that writes nothing can't pass for
  // a real setting. The check is an EXPECT because gtest's ASSERT macros can't be used in a
  // function that returns a value.
  uint8_t Byte(const GUID& set, uint32_t id) {
    uint8_t value = 0xEE;
    EXPECT_EQ(get_(handle_, &set, id, 1, &value), 0u) << "reading id " << id;
    return value;
  }
  void SetByte(const GUID& set, uint32_t id, uint8_t value) { EXPECT_EQ(set_(handle_, &set, id, 1, &value), 0u); }
  // The structure starts zeroed, so a read that writes nothing is reported by the EXPECT and
  // yields level 0.
  int32_t Level(uint32_t id) {
    ProcAmp value{};
    EXPECT_EQ(get_(handle_, &PROPSETID_WDM_PROPERTY_SET, id, sizeof value, &value), 0u);
    return value.level;
  }
  // The whole structure is written, not the level alone: flags and capabilities go along, both as
  // 2.
  void SetLevel(uint32_t id, int32_t level) {
    ProcAmp value{level, 2, 2};
    EXPECT_EQ(set_(handle_, &PROPSETID_WDM_PROPERTY_SET, id, sizeof value, &value), 0u);
  }
  // The length is bounded by the buffer, so a name that fills all 32 bytes without a terminator is
  // still read within bounds. A name of 31 characters and its terminator just fit.
  std::string Name() {
    char name[32] = {};
    get_(handle_, &PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_CAMERA_NAME, sizeof name, name);
    return std::string(name, strnlen(name, sizeof name));
  }

 private:
  HMODULE module_;
  QDCPI_HANDLEOPEN_PROC open_ = nullptr;
  QDCPI_HANDLECLOSE_PROC close_ = nullptr;
  QDCPI_PROPERTYGET_PROC get_ = nullptr;
  QDCPI_PROPERTYSET_PROC set_ = nullptr;
  // Null means that nothing was opened; the destructor relies on this.
  QDCPI_HANDLE handle_ = nullptr;
};

// At most 255 characters and the terminator fit. The buffer is zeroed first, so the result is an
// empty string when nothing is copied.
std::string Text(HWND hwnd) {
  char text[256] = {};
  GetWindowTextA(hwnd, text, sizeof text);
  return text;
}
// This reads the window's own style bit. IsWindowVisible would also ask whether every parent is
// visible, which is not what the tests want to know about a control. A null window counts as not
// visible.
bool Visible(HWND hwnd) { return hwnd != nullptr && (GetWindowLong(hwnd, GWL_STYLE) & WS_VISIBLE) != 0; }
bool Enabled(HWND hwnd) { return hwnd != nullptr && IsWindowEnabled(hwnd); }
// The state is asked for by message, so this works for check boxes and radio buttons alike; an
// indeterminate box counts as not checked.
bool Checked(HWND hwnd) { return SendMessage(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED; }
// GetWindowRect answers in screen coordinates, so the corner is converted to the client area of
// the item's parent. For an item of a sheet page that is the page, not the sheet.
int Dialog_Top(HWND item) {
  RECT r;
  GetWindowRect(item, &r);
  POINT p{r.left, r.top};
  ScreenToClient(GetParent(item), &p);
  return p.y;
}
int Position(HWND trackbar) { return static_cast<int>(SendMessage(trackbar, TBM_GETPOS, 0, 0)); }

// The injected mouse events take screen coordinates, so points inside a window pass through here
// first.
POINT ScreenPoint(HWND hwnd, int x, int y) {
  POINT p{x, y};
  ClientToScreen(hwnd, &p);
  return p;
}

// Drags a trackbar's thumb from where it stands to a point of its channel (a fraction of the way along).
void DragTrackbar(HWND trackbar, double fraction) {
  RECT client;
  GetClientRect(trackbar, &client);
  // The thumb's centre is taken to travel from 8 pixels inside the left edge to 8 pixels inside
  // the right one. The last pixel is right - 1, hence right - 9: a client area 217 pixels wide
  // gives 8 to 208.
  const int from = 8, to = client.right - 9;
  const int min = static_cast<int>(SendMessage(trackbar, TBM_GETRANGEMIN, 0, 0));
  const int max = static_cast<int>(SendMessage(trackbar, TBM_GETRANGEMAX, 0, 0));
  // The thumb is gripped at half the height but never lower than 12 pixels: a control 20 pixels
  // high gives 10, one 40 pixels high gives 12.
  const int y = std::min<int>(client.bottom / 2, 12);
  // The position is scaled to a pixel, multiplying before dividing to keep the precision. With a
  // range of 0 to 10000, position 3000 and a channel from 8 to 208, this is 8 + 3000 * 200 / 10000
  // = 68. The max() prevents a division by zero when the range is empty.
  const int at = from + (Position(trackbar) - min) * (to - from) / std::max(1, max - min);
  const POINT start = ScreenPoint(trackbar, at, y);
  // The fraction should lie between 0 and 1, as nothing clamps it here. In a channel from 8 to
  // 208, 0.3456 gives 8 + 69 = 77.
  const POINT end = ScreenPoint(trackbar, from + static_cast<int>((to - from) * fraction), y);
  gui::test::MouseDown(start.x, start.y);
  gui::test::MouseMove(end.x, end.y);
  gui::test::MouseUp(end.x, end.y);
  // The queued messages are handled before returning, so the caller can read the new position and
  // the camera's property at once. Callers read the position back rather than compute it, since
  // pixels and rounding decide where the thumb ends.
  gui::test::PumpUntilIdle();
}

// Chooses entry `index` of a drop-down list by clicking it open and clicking the entry in the dropped list.
void ChooseEntry(HWND combo, int index) {
  gui::test::ClickWindow(combo);
  HWND list = GetCapture();  // the dropped list holds the mouse
  ASSERT_NE(list, nullptr) << "the list did not drop down";
  // The count is read after the list has dropped, because a dialog may fill the list only then:
  // the Video Format dialog's has one entry before and several after.
  const int count = static_cast<int>(SendMessage(combo, CB_GETCOUNT, 0, 0));
  ASSERT_GT(count, index);
  RECT client;
  GetClientRect(list, &client);
  // This relies on the dropped list showing all its entries without scrolling. Three entries in 48
  // pixels give 16 each, so index 2 is clicked at 2 * 16 + 8 = 40, the middle of its row.
  const int itemHeight = client.bottom / count;
  const POINT at = ScreenPoint(list, 10, index * itemHeight + itemHeight / 2);
  gui::test::Click(at.x, at.y);
}

// Each test gets its own emulated machine with the camera attached, a host that has opened the
// driver and a second way to the camera's properties. A test passes its actions as steps to
// VideoSource, VideoFormat or DriverInformation, which return once the dialog has closed; what was
// kept or undone is checked after that.
class Dialogs : public ::testing::Test {
 protected:
  Dialogs()
      : machine_(std::make_unique<TestMachine>(
            TestMachine::Options{.devices = 0, .more_devices = {usbsim::machine::cameras({})}})) {}

  void SetUp() override {
    gui::test::Reset();
    // The camera's arrival must be fully handled before the host opens the driver, or the outcome
    // would depend on timing.
    platform::pnp::wait_idle();
    host_ = std::make_unique<Host>();
    std::string error;
    ASSERT_TRUE(host_->Open(&error)) << error;
    properties_ = std::make_unique<Properties>();
  }
  // The parts are taken down in the reverse order of SetUp: property handle, driver, then machine.
  // gtest also calls this after a fatal failure in SetUp, when properties_ may still be null;
  // resetting a null pointer does nothing.
  void TearDown() override {
    properties_.reset();
    if (host_) {
      EXPECT_EQ(host_->Close(), 1);
    }
    host_.reset();
    // An installed codec changes which formats the Video Format dialog lists, so none may be
    // carried over into the next test.
    vfw::codecs::RemoveAll();
    // The count is taken only after the driver is closed, so whatever is still there was left
    // behind by this test.
    const gui::test::Census left = gui::test::Reset();
    EXPECT_EQ(left.windows, 0) << "windows left behind";
    EXPECT_EQ(left.gdiObjects, 0) << "GDI objects left behind";
    machine_->shutdown();
    machine_.reset();
  }

  // Queues the steps to run inside the dialog's modal loop, one per idle moment, then opens the dialog.
  LRESULT Run(const std::function<LRESULT()>& open, std::vector<std::function<void()>> steps) {
    // The steps are queued before the dialog opens, because open() does not return until the modal
    // loop ends. For the same reason one of the steps has to end the dialog, or the test would
    // hang.
    for (auto& step : steps) gui::test::WhenIdle(std::move(step));
    const LRESULT result = open();
    EXPECT_EQ(gui::test::PendingIdleSteps(), 0u) << "the dialog ended before all its steps ran";
    return result;
  }
  // The steps may capture the test's local variables by reference, since they run before this call
  // returns. The result is DV_ERR_OK for OK and Cancel alike, so it does not tell which button was
  // pressed.
  LRESULT VideoSource(std::vector<std::function<void()>> steps) {
    return Run([&] { return host_->SendExternalIn(DVM_DIALOG, 0, 0); }, std::move(steps));
  }
  LRESULT VideoFormat(std::vector<std::function<void()>> steps) {
    return Run([&] { return host_->SendIn(DVM_DIALOG, 0, 0); }, std::move(steps));
  }
  LRESULT DriverInformation(std::vector<std::function<void()>> steps) {
    return Run([&] { return host_->SendIn(DRV_CONFIGURE, 0, 0); }, std::move(steps));
  }

  // The window is asked for anew on each use, so the helpers built on it work for whichever dialog
  // is open. They are meant for steps; once the dialog is gone there is no active window to find.
  static HWND Active() { return GetActiveWindow(); }
  static HWND Page() { return reinterpret_cast<HWND>(SendMessage(Active(), PSM_GETCURRENTPAGEHWND, 0, 0)); }
  // Control ids are unique only within a page, so the current page decides what an id means: 1039
  // is a sensor rate button on page 1 and the mirror box on page 2. Call Tab first when another
  // page is meant.
  static HWND PageItem(int id) { return GetDlgItem(Page(), id); }
  static HWND Item(int id) { return GetDlgItem(Active(), id); }
  // The index counts from 0: standard, advanced, zoom. A property sheet normally creates a page
  // when it is first shown, so a page never selected here may not exist yet.
  static void Tab(int index) {
    SendMessage(Active(), PSM_SETCURSEL, static_cast<WPARAM>(index), 0);
    gui::test::PumpUntilIdle();
  }
  // Clicks a button of the dialog. A dialog ended from a test's step leaves its loop at the next message.
  static void Press(int id) {
    gui::test::ClickWindow(GetDlgItem(Active(), id));
    Wake();
  }
  // With a null window the message goes to the thread's own queue. It does nothing by itself, but
  // it makes a waiting GetMessage return, so that the modal loop looks again at whether it should
  // end.
  static void Wake() { PostMessage(nullptr, WM_NULL, 0, 0); }
  // The running test's name is part of the file name, so two tests may use the same `name`; within
  // one test the names must differ or the later picture replaces the earlier.
  static void Save(HWND hwnd, const std::string& name) {
    std::filesystem::create_directories(DIALOGS_TEST_OUTPUT);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string path = std::string(DIALOGS_TEST_OUTPUT) + "/" + info->name() + "-" + name + ".png";
    EXPECT_TRUE(gui::test::SavePng(hwnd, path)) << path;
  }

  std::unique_ptr<TestMachine> machine_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<Properties> properties_;
};

// ---- Video Source sheet -----------------------------------------------------------------------------------------

TEST_F(Dialogs, StandardPageShowsTheCamerasSettingsAndWritesEachChangeAtOnce) {
  // The level is set before the sheet opens and differs from the default 5000, so the page can
  // show 3000 only by reading the camera.
  properties_->SetLevel(WDM_PROPERTY_BRIGHTNESS, 3000);
  int dragged = -1;
  EXPECT_EQ(VideoSource({
                [&] {
                  EXPECT_EQ(Text(Active()), "Video Source");
                  Save(Active(), "standard");
                  EXPECT_EQ(Position(PageItem(1020)), 3000);
                  EXPECT_EQ(Position(PageItem(1021)), 5000);
                  EXPECT_EQ(Text(PageItem(1024)), "Brightness");
                  // What this camera has: the proc-amp, the banding filter; not the compression, low light boost,
                  // never flicker or disable banding settings.
                  for (int id : {1020, 1021, 1022, 1041, 1042, 1043, 1023}) EXPECT_TRUE(Visible(PageItem(id))) << id;
                  for (int id : {1028, 1029, 1030, 1057, 1058, 1059, 1063}) EXPECT_FALSE(Visible(PageItem(id))) << id;
                  EXPECT_TRUE(Checked(PageItem(1042))) << "the camera's banding filter is off: 60 Hz";
                },
                [&] {
                  // The fraction is an uneven one so that the raw level is unlikely to be a round
                  // hundred: on a range of 0 to 10000 it is near 3456, which would be lowered to
                  // 3400.
                  DragTrackbar(PageItem(1020), 0.3456);
                  dragged = Position(PageItem(1020));
                  EXPECT_EQ(dragged % 100, 0) << "the level is lowered to a multiple of 100";
                  // The property is read while the sheet is still open, which shows that the write
                  // does not wait for OK.
                  EXPECT_EQ(properties_->Level(WDM_PROPERTY_BRIGHTNESS), dragged);
                  gui::test::ClickWindow(PageItem(1041));
                  EXPECT_EQ(properties_->Byte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_BANDING_FILTER_50HZ), 1);
                  gui::test::ClickWindow(PageItem(1042));
                  EXPECT_EQ(properties_->Byte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_BANDING_FILTER_50HZ), 0);
                  // The last click leaves 50 Hz chosen, unlike the initial 60 Hz, so the check
                  // after OK can tell a kept setting from an untouched one.
                  gui::test::ClickWindow(PageItem(1041));
                },
                [&] { Press(IDOK); },
            }),
            DV_ERR_OK);
  EXPECT_NE(dragged, 3000);
  EXPECT_EQ(properties_->Level(WDM_PROPERTY_BRIGHTNESS), dragged) << "OK keeps what was set";
  EXPECT_EQ(properties_->Byte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_BANDING_FILTER_50HZ), 1);
}

TEST_F(Dialogs, CancelWritesBackTheValuesOfTheFirstShowingOfEveryPageMade) {
  // This is neither the default 5000 nor near the dragged level, so the final check tells a
  // restored value from a reset one.
  properties_->SetLevel(WDM_PROPERTY_CONTRAST, 2000);
  EXPECT_EQ(VideoSource({
                [&] {
                  DragTrackbar(PageItem(1021), 0.9);
                  EXPECT_GT(properties_->Level(WDM_PROPERTY_CONTRAST), 8000);
                  gui::test::ClickWindow(PageItem(1041));
                  // Changes are made on two pages and Cancel is pressed on the second, so the page
                  // no longer shown has to undo its own changes too.
                  Tab(2);
                },
                [&] {
                  gui::test::ClickWindow(PageItem(1038));
                  EXPECT_EQ(properties_->Byte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_IMAGE_FLIP), 1);
                  Press(IDCANCEL);
                },
            }),
            DV_ERR_OK);
  EXPECT_EQ(properties_->Level(WDM_PROPERTY_CONTRAST), 2000);
  EXPECT_EQ(properties_->Byte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_BANDING_FILTER_50HZ), 0);
  EXPECT_EQ(properties_->Byte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_IMAGE_FLIP), 0);
}

TEST_F(Dialogs, DefaultsRestoresTheCatalogueDefaults) {
  properties_->SetLevel(WDM_PROPERTY_BRIGHTNESS, 1200);
  properties_->SetLevel(WDM_PROPERTY_SATURATION, 9000);
  // All four settings start away from their defaults. The mirror belongs to page 2, which has not
  // been shown when Defaults is clicked on page 0, so the click has to reach beyond the current
  // page.
  properties_->SetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_BANDING_FILTER_50HZ, 1);
  properties_->SetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_IMAGE_MIRROR, 1);
  EXPECT_EQ(VideoSource({
                [&] {
                  EXPECT_EQ(Position(PageItem(1020)), 1200);
                  gui::test::ClickWindow(PageItem(1023));
                  EXPECT_EQ(Position(PageItem(1020)), 5000);
                  EXPECT_EQ(Position(PageItem(1022)), 5000);
                  EXPECT_TRUE(Checked(PageItem(1042)));
                  Tab(2);
                },
                [&] {
                  EXPECT_FALSE(Checked(PageItem(1039))) << "the other pages show the defaults when shown";
                  Press(IDOK);
                },
            }),
            DV_ERR_OK);
  EXPECT_EQ(properties_->Level(WDM_PROPERTY_BRIGHTNESS), 5000);
  EXPECT_EQ(properties_->Level(WDM_PROPERTY_SATURATION), 5000);
  EXPECT_EQ(properties_->Byte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_BANDING_FILTER_50HZ), 0);
  EXPECT_EQ(properties_->Byte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_IMAGE_MIRROR), 0);
}

TEST_F(Dialogs, AdvancedPageWithVideoClosedHidesTheRatesTheCameraReportsAsZero) {
  EXPECT_EQ(VideoSource({
                [&] { Tab(1); },
                [&] {
                  Save(Active(), "advanced-closed");
                  // With no video the camera answers its rate capabilities without data: they read 0, so no
                  // rate is offered. No speed/quality, defect correction or backlight settings on this camera.
                  for (int id : {1043, 1045, 1044, 1056}) EXPECT_TRUE(Visible(PageItem(id))) << id;
                  for (int id : {1039, 1040, 1041, 1042, 1062, 1063, 1048, 1049, 1050, 1051, 1055, 1057, 1052})
                    EXPECT_FALSE(Visible(PageItem(id))) << id;
                  // The list index is not the alternate setting itself: index 2 stands for setting
                  // 4, and index 1, chosen in the next step, for setting 3.
                  EXPECT_EQ(SendMessage(PageItem(1045), CB_GETCOUNT, 0, 0), 6);
                  EXPECT_EQ(SendMessage(PageItem(1045), CB_GETCURSEL, 0, 0), 2) << "maximum alternate 4";
                  EXPECT_EQ(Text(PageItem(1044)), "None") << "no alternate setting is in use";
                  EXPECT_TRUE(Checked(PageItem(1056))) << "corrupt data is refused";
                  EXPECT_LT(Dialog_Top(PageItem(1043)), 30) << "the USB group takes the place of the rate group";
                },
                [&] {
                  ChooseEntry(PageItem(1045), 1);
                  EXPECT_EQ(properties_->Byte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE), 3)
                      << "32% Reserved is alternate setting 3";
                  // The box has the opposite sense of the property: checked means that corrupt
                  // data is refused, so clearing it writes 1.
                  gui::test::ClickWindow(PageItem(1056));
                  EXPECT_EQ(properties_->Byte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_ALLOW_CORRUPT_DATA), 1);
                },
                [&] { Press(IDCANCEL); },
            }),
            DV_ERR_OK);
  EXPECT_EQ(properties_->Byte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE), 4);
  EXPECT_EQ(properties_->Byte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_ALLOW_CORRUPT_DATA), 0);
}

TEST_F(Dialogs, AdvancedPageWhileStreamingOffersTheCamerasRatesAndWritesThem) {
  const qdccapture::Format format = qdccapture::FormatFor(qdccapture::Output::Mjpg, 320, 240);
  ASSERT_EQ(host_->SetFormat(format), DV_ERR_OK);
  ASSERT_EQ(host_->Init(33333), DV_ERR_OK);
  ASSERT_EQ(host_->Prepare(4, format.imageSize), DV_ERR_OK);
  ASSERT_EQ(host_->Queue(), DV_ERR_OK);
  ASSERT_EQ(host_->Start(), DV_ERR_OK);
  // The sheet is opened only after a first frame has arrived, so the camera is certainly streaming
  // when the page asks for its rates.
  ASSERT_TRUE(host_->WaitForCallbacks(MM_DRVM_DATA, 1, 5000));
  EXPECT_EQ(VideoSource({
                [&] { Tab(1); },
                [&] {
                  Save(Active(), "advanced-streaming");
                  // Capabilities 7: high speed, medium and low light, no automatic.
                  for (int id : {1039, 1040, 1041, 1042}) EXPECT_TRUE(Visible(PageItem(id))) << id;
                  EXPECT_FALSE(Visible(PageItem(1062)));
                  EXPECT_TRUE(Checked(PageItem(1040))) << "level 1";
                  EXPECT_NE(Text(PageItem(1044)), "None");
                  // The three buttons write the single bits that make up 7: 1040 stands for 1,
                  // 1041 for 2 and 1042 for 4. The last click leaves 2, which differs from the
                  // initial 1, so the check after OK proves something.
                  gui::test::ClickWindow(PageItem(1042));
                  EXPECT_EQ(properties_->Byte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_RATE), 4);
                  gui::test::ClickWindow(PageItem(1041));
                  EXPECT_EQ(properties_->Byte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_RATE), 2);
                },
                [&] { Press(IDOK); },
            }),
            DV_ERR_OK);
  EXPECT_EQ(properties_->Byte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_RATE), 2) << "OK keeps it";
  // The order matters: Reset hands the queued buffers back, and only then can they be unprepared
  // and the stream closed.
  EXPECT_EQ(host_->Stop(), DV_ERR_OK);
  EXPECT_EQ(host_->Reset(), DV_ERR_OK);
  EXPECT_EQ(host_->Unprepare(), DV_ERR_OK);
  EXPECT_EQ(host_->Fini(), DV_ERR_OK);
}

TEST_F(Dialogs, ZoomPageTurnsThePictureAndHidesThePanTiltTheCameraLacks) {
  EXPECT_EQ(VideoSource({
                [&] { Tab(2); },
                [&] {
                  Save(Active(), "zoom");
                  for (int id : {1037, 1038, 1039}) EXPECT_TRUE(Visible(PageItem(id))) << id;
                  for (int id : {1048, 1049, 1053, 1054}) EXPECT_FALSE(Visible(PageItem(id))) << id;
                  // The window is looked up directly because Visible would also be false for one
                  // that exists but is hidden; here it must not exist at all.
                  EXPECT_EQ(GetDlgItem(Page(), 1051), nullptr) << "no pan/tilt window without the properties";
                  gui::test::ClickWindow(PageItem(1039));
                  EXPECT_EQ(properties_->Byte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_IMAGE_MIRROR), 1);
                },
                [&] { Press(IDOK); },
            }),
            DV_ERR_OK);
  EXPECT_EQ(properties_->Byte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_IMAGE_MIRROR), 1);
}

TEST_F(Dialogs, RemovingTheCameraEndsTheSheetAsCancel) {
  // Visiting page 1 and returning makes two pages, so more than one has to be cancelled, and
  // leaves page 0 with its trackbar in front.
  EXPECT_EQ(VideoSource({
                [&] { Tab(1); },
                [&] { Tab(0); },
                [&] {
                  usbsim::machine::bus()->unplug(1);
                  // The removal must be complete before the drag, so that the drag's write is what
                  // meets the missing camera.
                  platform::pnp::wait_idle();
                  // The next write finds the camera gone: the sheet ends, each page made runs its Cancel once.
                  DragTrackbar(PageItem(1020), 0.8);
                  // No button is pressed here, so the loop needs this message to notice that the
                  // sheet has ended.
                  Wake();
                },
            }),
            DV_ERR_OK);
  EXPECT_EQ(GetActiveWindow(), nullptr) << "the sheet is gone";
}

// ---- Video Format dialog ----------------------------------------------------------------------------------------

TEST_F(Dialogs, VideoFormatListsOneEntryUntilDroppedThenTheFormatsWithCodecs) {
  // YUY2 is the only format given a decompressor, so the list can show that formats without one
  // are left out.
  vfw::codecs::Install(VFW_FOURCC('Y', 'U', 'Y', '2'), vfw::codecs::kDecompress);
  qdccapture::Format before{};
  ASSERT_EQ(host_->GetFormat(&before), DV_ERR_OK);
  EXPECT_EQ(VideoFormat({
                [&] {
                  EXPECT_EQ(Text(Active()), "Video Format");
                  Save(Active(), "video-format");
                  HWND formats = Item(1015);
                  EXPECT_EQ(SendMessage(formats, CB_GETCOUNT, 0, 0), 1);
                  char name[32] = {};
                  SendMessage(formats, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(name));
                  EXPECT_STREQ(name, "RGB  - 24");
                  EXPECT_EQ(Text(Item(1013)), std::to_string(before.width));
                  EXPECT_EQ(Text(Item(1018)), "USB1");
                },
                [&] {
                  // Index 2 exists only in the rebuilt list, as the closed one holds a single
                  // entry.
                  ChooseEntry(Item(1015), 2);  // the list is rebuilt as it drops down
                  HWND formats = Item(1015);
                  std::vector<std::string> names;
                  for (int i = 0; i < SendMessage(formats, CB_GETCOUNT, 0, 0); ++i) {
                    char name[32] = {};
                    SendMessage(formats, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(name));
                    names.emplace_back(name);
                  }
                  EXPECT_EQ(names, (std::vector<std::string>{"RGB  - 24", "RGB  - 16", "YUY2"}))
                      << "UYVY and MJPG have no codec here";
                  EXPECT_FALSE(Enabled(Item(1059))) << "scaling is for uncompressed 24-bit output only";
                },
                [&] {
                  // A letter pasted into the width is refused when the edit loses the focus.
                  HWND width = Item(1013);
                  SetFocus(width);
                  // Selecting from 0 to -1 takes in the whole text, so the paste replaces the old
                  // width instead of adding to it.
                  SendMessage(width, EM_SETSEL, 0, -1);
                  gui::test::SetClipboardText("3x0");
                  SendMessage(width, WM_PASTE, 0, 0);
                  // Without this check the test would also pass if the edit had ignored the paste
                  // and simply kept its old text.
                  EXPECT_NE(Text(width).find('x'), std::string::npos) << "the paste put a letter in";
                  SetFocus(Item(1014));
                  gui::test::PumpUntilIdle();
                  EXPECT_EQ(Text(width), std::to_string(before.width));
                },
                [&] {
                  HWND sizes = Item(1012);
                  const int count = static_cast<int>(SendMessage(sizes, CB_GETCOUNT, 0, 0));
                  // The entry is found by its name, so the test does not depend on the order of
                  // the sizes; -1 means not found.
                  int qvga = -1;
                  for (int i = 0; i < count; ++i) {
                    char name[32] = {};
                    SendMessage(sizes, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(name));
                    if (std::string(name) == "QVGA (SIF)") qvga = i;
                  }
                  ASSERT_GE(qvga, 0);
                  ChooseEntry(sizes, qvga);
                  EXPECT_EQ(Text(Item(1013)), "320");
                  EXPECT_EQ(Text(Item(1014)), "240");
                  Press(IDOK);
                },
            }),
            DV_ERR_OK);
  qdccapture::Format after{};
  ASSERT_EQ(host_->GetFormat(&after), DV_ERR_OK);
  // YUY2 takes 16 bits, or 2 bytes, a pixel: 320 * 240 * 2 = 153600 bytes.
  EXPECT_EQ(after, (qdccapture::Format{320, 240, 16, VFW_FOURCC('Y', 'U', 'Y', '2'), 320 * 240 * 2}));
  qdccapture::Frame frame;
  ASSERT_EQ(host_->GrabFrame(after.imageSize, &frame), DV_ERR_OK);
  EXPECT_EQ(frame.data.size(), after.imageSize) << "the next capture uses the chosen format";
}

TEST_F(Dialogs, VideoFormatCancelKeepsTheFormat) {
  qdccapture::Format before{};
  ASSERT_EQ(host_->GetFormat(&before), DV_ERR_OK);
  // A size is picked before Cancel, so there is a pending choice for Cancel to discard.
  EXPECT_EQ(VideoFormat({[&] { ChooseEntry(Item(1012), 0); }, [&] { Press(IDCANCEL); }}), DV_ERR_OK);
  qdccapture::Format after{};
  ASSERT_EQ(host_->GetFormat(&after), DV_ERR_OK);
  EXPECT_EQ(after, before);
}

// ---- Driver Information dialog ----------------------------------------------------------------------------------

TEST_F(Dialogs, DriverInformationShowsTheCameraAndSwitchesTheLanguage) {
  // The texts are copied out here because the controls no longer exist once the dialog has closed.
  std::string firmware, sensor;
  EXPECT_EQ(DriverInformation({
                [&] {
                  EXPECT_EQ(Text(Active()), "Driver Information");
                  Save(Active(), "english");
                  EXPECT_EQ(Text(Item(1004)), "0-81");
                  EXPECT_EQ(Text(Item(1001)), "USB1");
                  firmware = Text(Item(1011));
                  sensor = Text(Item(1013));
                  EXPECT_TRUE(Visible(Item(1003)));
                  EXPECT_EQ(SendMessage(Item(1003), CB_GETCOUNT, 0, 0), 2);
                },
                [&] {
                  ChooseEntry(Item(1003), 1);
                  // The captions change in the open dialog at once, without closing it.
                  EXPECT_EQ(Text(Active()), "Treiberinformation");
                  EXPECT_EQ(Text(Item(1012)), "Sensortyp");
                  Save(Active(), "deutsch");
                },
                [&] {
                  // A name of 32 characters is kept as its first 31.
                  HWND name = Item(1002);
                  SetFocus(name);
                  SetWindowTextA(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
                  // Moving the focus away is what makes the dialog take over the name, so the
                  // shortened text can be read back only after this.
                  SetFocus(Item(1001));
                  gui::test::PumpUntilIdle();
                  EXPECT_EQ(Text(name), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
                  Press(IDCANCEL);
                },
            }),
            0);
  EXPECT_NE(firmware, "---");
  EXPECT_NE(sensor, "---");
  // The name was written when the edit lost the focus, and Cancel did not take it back.
  EXPECT_EQ(properties_->Name(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Ormaven\\USB Camera (QDC518)", 0, KEY_READ, &key), 0);
  char value[64] = {};
  // One byte less than the buffer is offered, so the last byte stays zero and the value ends
  // properly even if it was stored without a terminator.
  DWORD size = sizeof value - 1, type = 0;
  EXPECT_EQ(RegQueryValueExA(key, "LanguageName", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size), 0);
  RegCloseKey(key);
  EXPECT_STREQ(value, "Deutsch") << "the user's choice stays in the registry";
  // Cancel brought the old language back for this process.
  EXPECT_EQ(DriverInformation({[&] {
              // The registry still says Deutsch at this point, so the English caption shows that
              // the dialog did not take its language from there again.
              EXPECT_EQ(Text(Active()), "Driver Information");
              Press(IDOK);
            }}),
            0);
}

}  // namespace
