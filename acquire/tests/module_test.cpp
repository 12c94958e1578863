// The library as the data source loads it: Zelto.dll by its path in the system folder, its exports by name and by
// ordinal, no window until the user interface is shown, the browsing window's frame, and the notice at unload.
#include "acquisition_interface.h"

#include <gtest/gtest.h>

#include <gui.h>
#include <gui/testing.h>
#include <platform/machine.h>
#include <win32/loader.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// These tests reach the library solely through LoadLibraryA and GetProcAddress, the way a data
// source would. SetUp loads the module for each test, Entry turns an export's name into a typed
// pointer, and TearDown unloads the module and counts what is left. The callback gets only a code
// and no context pointer, so Record appends to this shared list, which SetUp empties before the
// library is loaded.
std::vector<uint16_t> gCalls;
uint16_t __attribute__((stdcall)) Record(uint16_t code) {
  gCalls.push_back(code);
  return 0;
}

class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    char system[260] = {};
    ASSERT_GT(GetSystemDirectoryA(system, sizeof system), 0u);
    module_ = LoadLibraryA((std::string(system) + "\\Zelto.dll").c_str());
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // The handle is null when loading failed or when a test has already unloaded the library
    // itself. The census comes after the unload, so windows and drawing objects that the library
    // releases on its way out do not count as leftovers.
    if (module_ != nullptr) FreeLibrary(module_);
    const gui::test::Census left = gui::test::Reset();
    EXPECT_EQ(left.windows, 0);
    EXPECT_EQ(left.gdiObjects, 0);
    EXPECT_EQ(left.deviceContexts, 0);
  }
  // The result is not checked here, and GetProcAddress gives null for a name that is not exported,
  // so the name must match an export exactly.
  template <typename Proc>
  Proc Entry(const char* name) {
    return reinterpret_cast<Proc>(GetProcAddress(module_, name));
  }

  // As a member, the machine exists before SetUp loads the library and until after TearDown has
  // unloaded it. It has no camera.
  platform::machine::TestMachine machine_{platform::machine::TestMachine::Options{.devices = 0}};
  HMODULE module_ = nullptr;
};

TEST_F(LoadedLibrary, ExportsItsTwentyTwoFunctionsByNameAndOrdinal) {
  // The position in this list is the ordinal less one: MGetUI at index 9 must be ordinal 10.
  // Reordering the names breaks the check.
  const char* names[] = {"MGetImageWidth", "MGetBufferImage", "MGetDIBHandle",  "MGetFileName",    "MSetFileName",
                         "MGetFile",       "MGetImageInfo",   "MGetDefaultInfo", "MAbort",         "MGetUI",
                         "MShowUI",        "MTerminateUI",    "MScanFrame",     "MSetParameter",   "MGetParameter",
                         "MGetPalette8",   "MIsScanning",     "MInitScanner",   "MProcDialogMessage", "MShowSettingUI",
                         "MFlashScanBtn",  "MXferNextImage"};
  for (int ordinal = 1; ordinal <= 22; ++ordinal) {
    SCOPED_TRACE(names[ordinal - 1]);
    FARPROC byName = GetProcAddress(module_, names[ordinal - 1]);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCE(ordinal)), byName);
  }
}

TEST_F(LoadedLibrary, UnloadingWithACallbackRegisteredSendsOneCloseRequest) {
  auto setParameter = Entry<MSETPARAMETER_PROC>("MSetParameter");
  ASSERT_EQ(setParameter(MPARAM_NOTIFY, reinterpret_cast<intptr_t>(&Record)), 0);
  FreeLibrary(module_);
  // Cleared so that TearDown does not free the module a second time.
  module_ = nullptr;
  // Comparing the whole list checks the number of notices as well as the code.
  EXPECT_EQ(gCalls, std::vector<uint16_t>{MNOTIFY_CLOSEDSREQ});
}

TEST_F(LoadedLibrary, ShowsOneCaptionlessFrameCentredAndForgetsAFrameThatWentAway) {
  auto getUI = Entry<MGETUI_PROC>("MGetUI");
  auto showUI = Entry<MSHOWUI_PROC>("MShowUI");
  auto terminateUI = Entry<MTERMINATEUI_PROC>("MTerminateUI");
  auto setParameter = Entry<MSETPARAMETER_PROC>("MSetParameter");
  EXPECT_EQ(gui::test::Live().windows, 0) << "loading makes no window";
  EXPECT_EQ(getUI(), 0);
  EXPECT_EQ(showUI(0, 0), 0);
  EXPECT_EQ(getUI(), 0) << "a show flag of 0 makes nothing";

  ASSERT_EQ(showUI(1, 0), 0);
  HWND frame = reinterpret_cast<HWND>(static_cast<uintptr_t>(getUI()));
  ASSERT_TRUE(IsWindow(frame));
  EXPECT_TRUE(IsWindowVisible(frame));
  RECT r = {};
  GetWindowRect(frame, &r);
  EXPECT_EQ(r.right - r.left, 640);
  EXPECT_EQ(r.bottom - r.top, 480);
  // On the 1024 x 768 screen this gives a left edge of 192 and a top edge of 144.
  EXPECT_EQ(r.left, (1024 - 640) / 2);
  EXPECT_EQ(r.top, (768 - 480) / 2);
  const LONG style = GetWindowLongA(frame, GWL_STYLE);
  // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so a test for non-zero would also accept a
  // plain dialog frame. Comparing the masked value shows that the border bit is off.
  EXPECT_EQ(style & WS_CAPTION, WS_DLGFRAME) << "a dialog frame without a caption bar";
  EXPECT_EQ(style & WS_THICKFRAME, 0);
  const std::string folder = ACQUIRE_TEST_OUTPUT;
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(gui::test::SavePng(frame, folder + "/browsing_window_plain.png"));

  // Taken before the second show, so the check does not depend on how many windows one frame
  // consists of.
  const int windows = gui::test::Live().windows;
  EXPECT_EQ(showUI(1, 0), 0);
  EXPECT_EQ(gui::test::Live().windows, windows) << "a second show brings the frame to the top";
  EXPECT_EQ(reinterpret_cast<HWND>(static_cast<uintptr_t>(getUI())), frame);

  // The frame destroyed by another path (the user's Alt+F4): the next show makes a new one.
  DestroyWindow(frame);
  EXPECT_EQ(getUI(), 0);
  ASSERT_EQ(showUI(1, 0), 0);
  EXPECT_TRUE(IsWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(getUI()))));

  ASSERT_EQ(setParameter(MPARAM_NOTIFY, reinterpret_cast<intptr_t>(&Record)), 0);
  EXPECT_EQ(terminateUI(), 0);
  EXPECT_EQ(getUI(), 0);
  EXPECT_EQ(gui::test::Live().windows, 0);
  EXPECT_TRUE(gCalls.empty()) << "terminating the user interface unregisters the callback first";
}

}  // namespace
