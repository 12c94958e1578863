// A program that does not use the class library itself loads a module built on it, lets it show its frame and run
// a dialog, and unloads it: the library goes with the module and leaves nothing behind. (This program links only
// the window system, so that the module holds the library's last reference.)
#include <gtest/gtest.h>

#include <gui.h>
#include <gui/testing.h>

#include <platform/machine.h>

#include <dlfcn.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

TEST(UnloadTest, TheLibraryLeavesWithItsLastModuleAndKeepsNothingOfIt) {
  platform::machine::TestMachine machine{platform::machine::TestMachine::Options{.devices = 0}};
  gui::test::Reset();
  HMODULE module = LoadLibraryA("MfcTestModule.dll");
  ASSERT_NE(module, nullptr);
  auto showFrame = reinterpret_cast<HWND (*)()>(GetProcAddress(module, "ModuleShowFrame"));
  auto runDialog = reinterpret_cast<int (*)()>(GetProcAddress(module, "ModuleRunDialog"));
  ASSERT_TRUE(showFrame != nullptr && runDialog != nullptr);

  HWND frame = showFrame();
  ASSERT_TRUE(IsWindow(frame));
  DestroyWindow(frame);
  gui::test::WhenIdle([] { gui::test::ClickWindow(GetDlgItem(GetActiveWindow(), IDOK)); });
  EXPECT_EQ(runDialog(), IDOK);
  EXPECT_TRUE(FreeLibrary(module));

  void* library = dlopen("libqdcmfc.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(library, nullptr) << "the class library is unloaded with the module that held it";
  if (library != nullptr) dlclose(library);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory the unloaded library held for the module";
#endif
  EXPECT_EQ(gui::test::Reset().windows, 0);
}

}  // namespace
