/*
 * Gives each test a reset window system with a small set of string and dialog resources, and fails
 * the test if windows or drawing objects remain at its end. The constructor resets, registers the
 * table and makes its module the source of resources; the destructor resets again and checks the
 * counts that returns. The input helpers send paired down and up events at screen points worked
 * out from client points, while one log shared by the whole process collects what the test classes
 * record.
 */
#include "fixture.h"

#include <filesystem>

namespace mfc_tests {
namespace {

// The program's application object, as every module of the system has one.
CWinApp theApp("Mfc Tests");

// WS_GROUP on 1041 opens the radio group and WS_GROUP on 1057 closes it, so DDX_Radio on 1041
// gives index 0 for 50Hz and 1 for 60Hz.
const DIALOG_TEMPLATE kDataDialog{WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER,
                                  0,
                                  0,
                                  0,
                                  160,
                                  90,
                                  "Data",
                                  "MS Sans Serif",
                                  8,
                                  {{WC_BUTTON, "50Hz", 1041, 10, 10, 60, 10, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0},
                                   // A label inside the group: the radio index counts radio buttons only.
                                   {WC_STATIC, "or", 0xFFFF, 72, 10, 8, 10, SS_LEFT, 0},
                                   {WC_BUTTON, "60Hz", 1042, 10, 24, 60, 10, BS_AUTORADIOBUTTON, 0},
                                   {WC_BUTTON, "Never Flicker", 1057, 80, 10, 70, 10, BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, 0},
                                   {WC_EDIT, "", 1019, 10, 42, 100, 12, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0},
                                   {WC_BUTTON, "OK", IDOK, 50, 68, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
                                   {WC_BUTTON, "Cancel", IDCANCEL, 104, 68, 50, 14, BS_PUSHBUTTON | WS_TABSTOP, 0}}};
const DIALOG_TEMPLATE kStandardPage{WS_CHILD | WS_DISABLED | WS_CAPTION, 0, 0, 0, 160, 80, "Standard",
                                    "MS Sans Serif", 8,
                                    {{WC_STATIC, "standard", 1024, 10, 10, 100, 10, SS_LEFT, 0},
                                     {WC_BUTTON, "Defaults", 1023, 10, 30, 60, 14, BS_PUSHBUTTON | WS_TABSTOP, 0}}};
const DIALOG_TEMPLATE kZoomPage{WS_CHILD | WS_DISABLED | WS_CAPTION, 0, 0, 0, 160, 80, "Zoom", "MS Sans Serif", 8,
                                {{WC_STATIC, "zoom", 1053, 10, 10, 100, 10, SS_LEFT, 0}}};

const RESOURCE_ENTRY kResources[] = {{RT_STRING, 128, "Test Frame\n\nTest\n\n\nTest.Document\nTest Document", 0},
                                     {RT_STRING, 200, "Video Source", 0},
                                     {RT_DIALOG, 129, &kDataDialog, 0},
                                     {RT_DIALOG, 107, &kStandardPage, 0},
                                     {RT_DIALOG, 134, &kZoomPage, 0},
                                     {0, 0, nullptr, 0}};

}  // namespace

MfcTest::MfcTest() {
  gui::test::Reset();
  gui::resources::RegisterModuleResources(kTestModule, kResources);
  AfxSetResourceHandle(kTestModule);
  Events().clear();
}

// Runs after the derived fixture's members are destroyed, so a sheet or page held there is already
// gone when the windows are counted. EXPECT is used because gtest's ASSERT macros do not work in a
// destructor.
MfcTest::~MfcTest() {
  gui::test::Census left = gui::test::Reset();
  EXPECT_EQ(left.windows, 0) << "windows left behind";
  EXPECT_EQ(left.gdiObjects, 0) << "GDI objects left behind";
  EXPECT_EQ(left.deviceContexts, 0) << "device contexts left behind";
}

void MfcTest::Save(HWND hwnd, const std::string& name) const {
  std::filesystem::create_directories(MFC_TEST_OUTPUT);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string path = std::string(MFC_TEST_OUTPUT) + "/" + info->test_suite_name() + "." + info->name() + "-" + name + ".png";
  // A failure here returns from Save only; the calling test goes on.
  ASSERT_TRUE(gui::test::SavePng(hwnd, path)) << path;
}

std::vector<std::string>& Events() {
  static std::vector<std::string> events;
  return events;
}

// A client rectangle starts at 0,0, so half of right and bottom is its middle.
POINT Centre(HWND hwnd) {
  RECT r;
  GetClientRect(hwnd, &r);
  return At(hwnd, r.right / 2, r.bottom / 2);
}

POINT At(HWND hwnd, int x, int y) {
  POINT p{x, y};
  ClientToScreen(hwnd, &p);
  return p;
}

void Press(int vk) {
  gui::test::KeyDown(vk);
  gui::test::KeyUp(vk);
}

// Press and release share one point, because a button acts on the release over it.
void ClickAt(POINT p) {
  gui::test::MouseDown(p.x, p.y);
  gui::test::MouseUp(p.x, p.y);
}

}  // namespace mfc_tests
