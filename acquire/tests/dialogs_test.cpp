// The progress dialogs as they show during a transfer on the emulated camera: the status panel with its title,
// count and bar over the upload dialog with its animation, message line, bar and Cancel. Each is saved as a PNG
// (in the build's test-output/acquire folder) for a person to look at.
#include "acquire_fixture.h"

#include "acquisition_interface.h"
#include "progress_dialogs.h"
#include "resources.h"

#include <filesystem>

namespace acquire_test {
namespace {

constexpr COLORREF kLightGrey = RGB(192, 192, 192);

std::string PngFolder() {
  const std::string folder = ACQUIRE_TEST_OUTPUT;
  std::filesystem::create_directories(folder);
  return folder;
}

// The upload dialog's clip, made with ffmpeg where the dialog looks for it in the Windows folder.
bool MakeUploadClip(const std::string& root) {
  const std::string folder = root + "/WINDOWS/TWAIN_32/Zelto";
  std::filesystem::create_directories(folder);
  int status = 0;
  Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x40:rate=10 -frames:v 6 -c:v rawvideo -pix_fmt bgr24 " +
            folder + "/filemove.avi",
        &status);
  return status == 0;
}

// How many pixels of a child window's rectangle differ from a colour.
int PixelsOtherThan(HWND child, COLORREF colour) {
  RECT r = {};
  GetClientRect(child, &r);
  int count = 0;
  for (int y = 0; y < r.bottom; ++y) {
    for (int x = 0; x < r.right; ++x) count += gui::test::Pixel(child, x, y) != colour ? 1 : 0;
  }
  return count;
}

class ProgressDialogs : public AcquireCamera {};

TEST_F(ProgressDialogs, ThePanelAndTheUploadDialogShowTheirTextsBarAndAnimationDuringARead) {
  ASSERT_TRUE(MakeUploadClip(machine_->root())) << "ffmpeg";
  const std::string folder = PngFolder();
  struct Seen {
    bool upload = false;
    bool panel = false;
    int animationPixels = 0;
    int barPixels = 0;
    std::string message;
    std::string caption;
    std::string cancel;
    std::string abort;
  } seen;
  // After the first block of the first picture: the panel shows its title, the upload dialog its first step.
  gui::test::WhenIdle([&seen, folder] {
    HWND upload = TopLevelWindow("Progress");
    CStatusPanel* panel = StatusPanel();
    ASSERT_NE(upload, nullptr);
    ASSERT_NE(panel, nullptr);
    gui::test::AdvanceClock(250);  // the animation moves on the clock
    char text[64] = {};
    GetDlgItemTextA(upload, IDC_UPLOAD_TEXT, text, sizeof text);
    seen.message = text;
    GetWindowTextA(upload, text, sizeof text);
    seen.caption = text;
    GetDlgItemTextA(upload, IDC_UPLOAD_CANCEL, text, sizeof text);
    seen.cancel = text;
    GetDlgItemTextA(panel->GetSafeHwnd(), IDC_ABORT, text, sizeof text);
    seen.abort = text;
    seen.animationPixels = PixelsOtherThan(GetDlgItem(upload, IDC_UPLOAD_ANIMATION), kLightGrey);
    seen.barPixels = PixelsOtherThan(GetDlgItem(upload, IDC_UPLOAD_PROGRESS), kLightGrey);
    seen.upload = gui::test::SavePng(upload, folder + "/upload_dialog.png");
    // The panel lies under the upload dialog: moved aside, as a person would drag it, to be seen whole.
    SetWindowPos(upload, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    seen.panel = gui::test::SavePng(panel->GetSafeHwnd(), folder + "/status_panel_first.png");
  });
  ASSERT_EQ(StartBatch({0, 1}), 1);
  EXPECT_TRUE(seen.upload);
  EXPECT_TRUE(seen.panel);
  EXPECT_EQ(seen.caption, "Progress");
  EXPECT_EQ(seen.message, "Uploading...");
  EXPECT_EQ(seen.cancel, "&Cancel");
  EXPECT_EQ(seen.abort, "Abort");
  EXPECT_GT(seen.animationPixels, 100) << "the clip's frame is drawn";
  EXPECT_GT(seen.barPixels, 0) << "the bar has its first step";

  // The count after the first picture, drawn beside the title.
  CStatusPanel* panel = StatusPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(gui::test::SavePng(panel->GetSafeHwnd(), folder + "/status_panel_counted.png"));
  HWND bar = panel->Progress();
  ASSERT_NE(bar, nullptr);
  RECT r = {};
  GetWindowRect(bar, &r);
  EXPECT_EQ(r.right - r.left, 300);
  EXPECT_EQ(r.bottom - r.top, 30);
  void* dib = nullptr;
  ASSERT_EQ(MGetDIBHandle(&dib), MRESULT_XFERDONE);
  GlobalFree(dib);
  ASSERT_EQ(MIsScanning(), 1);
  ASSERT_EQ(MGetDIBHandle(&dib), MRESULT_XFERDONE);
  GlobalFree(dib);
  EXPECT_EQ(MIsScanning(), 0);
}

TEST_F(ProgressDialogs, AMissingClipLeavesTheAnimationEmptyAndTheReadWorks) {
  int animationPixels = -1;
  gui::test::WhenIdle([&animationPixels] {
    HWND upload = TopLevelWindow("Progress");
    ASSERT_NE(upload, nullptr);
    HWND animation = GetDlgItem(upload, IDC_UPLOAD_ANIMATION);
    animationPixels = PixelsOtherThan(animation, gui::test::Pixel(animation, 0, 0));
  });
  ASSERT_EQ(StartBatch({0}), 1);
  EXPECT_EQ(animationPixels, 0);
  void* dib = nullptr;
  ASSERT_EQ(MGetDIBHandle(&dib), MRESULT_XFERDONE);
  GlobalFree(dib);
}

}  // namespace
}  // namespace acquire_test
