/*
 * Gives the GUI tests a window system that is reset before and after each test, helpers for
 * windows and PNG files, and a journal of messages. The constructor clears the state, and the
 * destructor turns the census of the final reset into expectations. Windows of the journal class
 * send their messages through JournalProc into the one shared Journal, which RegisterJournalClass
 * empties, so a test calls that first and then reads the entries.
 */
#include "fixture.h"

#include <filesystem>

namespace gui_tests {

GuiTest::GuiTest() { gui::test::Reset(); }

GuiTest::~GuiTest() {
  // Must come before the reset, or the fixture's own brush would be counted as left behind. It is
  // null if Popup was not called.
  if (background_) DeleteObject(background_);
  gui::test::Census left = gui::test::Reset();
  if (checkLeaks_) {
    EXPECT_EQ(left.windows, 0) << "windows left behind";
    EXPECT_EQ(left.gdiObjects, 0) << "GDI objects left behind";
    EXPECT_EQ(left.deviceContexts, 0) << "device contexts left behind";
  }
}

std::string GuiTest::Output(const std::string& name) const {
  std::filesystem::create_directories(GUI_TEST_OUTPUT);
  // Exists only while a test is running, so Output cannot be used outside one.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(GUI_TEST_OUTPUT) + "/" + info->test_suite_name() + "." + info->name() + "-" + name + ".png";
}

void GuiTest::Save(HWND hwnd, const std::string& name) const {
  std::string path = Output(name);
  // A failed ASSERT leaves only this function; the calling test continues.
  ASSERT_TRUE(gui::test::SavePng(hwnd, path)) << path;
}

namespace {
LRESULT CALLBACK PlainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProc(hwnd, msg, wp, lp); }
}  // namespace

HWND GuiTest::Popup(int x, int y, int width, int height, COLORREF background, DWORD style) {
  // A new class name per call, since the background brush belongs to the class and not to the
  // window.
  static int serial = 0;
  std::string name = "TestPopup" + std::to_string(++serial);
  background_ = CreateSolidBrush(background);
  WNDCLASS wc{};
  wc.lpfnWndProc = PlainProc;
  wc.lpszClassName = name.c_str();
  wc.hbrBackground = background_;
  RegisterClass(&wc);
  return CreateWindowEx(0, name.c_str(), "", WS_POPUP | WS_VISIBLE | style, x, y, width, height, nullptr, nullptr,
                        nullptr, nullptr);
}

Journal& TheJournal() {
  static Journal j;
  return j;
}

void Journal::add(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  std::string name;
  switch (msg) {
    case WM_CREATE: name = "CREATE"; break;
    case WM_DESTROY: name = "DESTROY"; break;
    case WM_NCDESTROY: name = "NCDESTROY"; break;
    case WM_SIZE: name = "SIZE " + std::to_string(LOWORD(lp)) + "x" + std::to_string(HIWORD(lp)); break;
    case WM_MOUSEMOVE: name = "MOUSEMOVE"; break;
    case WM_LBUTTONDOWN: name = "LBUTTONDOWN"; break;
    case WM_LBUTTONUP: name = "LBUTTONUP"; break;
    case WM_LBUTTONDBLCLK: name = "LBUTTONDBLCLK"; break;
    case WM_TIMER: name = "TIMER " + std::to_string(wp); break;
    case WM_KEYDOWN: name = "KEYDOWN " + std::to_string(wp); break;
    case WM_CHAR: name = "CHAR " + std::string(1, static_cast<char>(wp)); break;
    case WM_SETFOCUS: name = "SETFOCUS"; break;
    case WM_KILLFOCUS: name = "KILLFOCUS"; break;
    case WM_USER: name = "USER " + std::to_string(wp); break;
    // Messages not listed leave no entry at all.
    default: return;
  }
  // Position and held keys follow the name: a press at (5, 7) with Shift, in a window titled A,
  // becomes "A:LBUTTONDOWN 5,7 L S".
  if (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) {
    name += " " + std::to_string(GET_X_LPARAM(lp)) + "," + std::to_string(GET_Y_LPARAM(lp));
    if (wp & MK_LBUTTON) name += " L";
    if (wp & MK_SHIFT) name += " S";
    if (wp & MK_CONTROL) name += " C";
  }
  char text[64] = {};
  GetWindowText(hwnd, text, sizeof text);
  entries.push_back(std::string(text) + ":" + name);
}

LRESULT CALLBACK JournalProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_NCCREATE) TheJournal().add(hwnd, msg, wp, lp);
  return DefWindowProc(hwnd, msg, wp, lp);
}

void RegisterJournalClass() {
  TheJournal().entries.clear();
  WNDCLASS wc{};
  // Without this style Windows sends a second WM_LBUTTONDOWN instead of WM_LBUTTONDBLCLK.
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = JournalProc;
  wc.lpszClassName = "JournalWindow";
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  RegisterClass(&wc);
}

}  // namespace gui_tests
