// A program that does not use the class library itself loads a module built on it, lets it show its frame and run
// a dialog, and unloads it: the library goes with the module and leaves nothing behind. (This program links only
// the window system, so that the module holds the library's last reference.)
#include <gtest/gtest.h>

#include <gui.h>
#include <gui/testing.h>

#include <platform/machine.h>

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The address range the class library is mapped at now (empty when it is not loaded).
std::pair<uintptr_t, uintptr_t> LibraryRange() {
  std::ifstream maps("/proc/self/maps");
  uintptr_t first = 0, last = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libqdcmfc.so") == std::string::npos) continue;
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream(line) >> std::hex >> from >> dash >> to;
    if (first == 0 || from < first) first = from;
    last = std::max(last, to);
  }
  return {first, last};
}

// A machine without devices and a fresh window system; the test module's calls.
class UnloadTest : public ::testing::Test {
 protected:
  UnloadTest() { gui::test::Reset(); }
  ~UnloadTest() override { EXPECT_EQ(gui::test::Reset().windows, 0) << "windows left behind"; }
  template <typename Entry>
  static Entry Call(HMODULE module, const char* name) {
    return reinterpret_cast<Entry>(GetProcAddress(module, name));
  }

  platform::machine::TestMachine machine_{platform::machine::TestMachine::Options{.devices = 0}};
};

using ShowFrame = HWND (*)();
using RunDialog = int (*)();

TEST_F(UnloadTest, TheLibraryLeavesWithItsLastModuleAndKeepsNothingOfIt) {
  HMODULE module = LoadLibraryA("MfcTestModule.dll");
  ASSERT_NE(module, nullptr);
  HWND frame = Call<ShowFrame>(module, "ModuleShowFrame")();
  ASSERT_TRUE(IsWindow(frame));
  DestroyWindow(frame);
  gui::test::WhenIdle([] { gui::test::ClickWindow(GetDlgItem(GetActiveWindow(), IDOK)); });
  EXPECT_EQ(Call<RunDialog>(module, "ModuleRunDialog")(), IDOK);
  EXPECT_TRUE(FreeLibrary(module));

  void* library = dlopen("libqdcmfc.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(library, nullptr) << "the class library is unloaded with the module that held it";
  if (library != nullptr) dlclose(library);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory the unloaded library held for the module";
#endif
}

// The library comes back at another address when its old place is taken: the window classes it registered at its
// first load (whose procedure was there) are registered afresh, so the module's next frame works.
TEST_F(UnloadTest, ALibraryLoadedAgainElsewhereMakesWorkingWindowsAgain) {
  HMODULE module = LoadLibraryA("MfcTestModule.dll");
  ASSERT_NE(module, nullptr);
  DestroyWindow(Call<ShowFrame>(module, "ModuleShowFrame")());
  auto [from, to] = LibraryRange();
  ASSERT_NE(from, 0u);
  EXPECT_TRUE(FreeLibrary(module));
  ASSERT_EQ(LibraryRange().first, 0u) << "unloaded";
  // Take the old place (unless another thread's allocation has taken some of it already).
  void* taken = mmap(reinterpret_cast<void*>(from), to - from, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_TRUE(taken != MAP_FAILED || errno == EEXIST);

  module = LoadLibraryA("MfcTestModule.dll");
  ASSERT_NE(module, nullptr);
  ASSERT_NE(LibraryRange().first, from) << "the library is elsewhere now";
  HWND frame = Call<ShowFrame>(module, "ModuleShowFrame")();
  EXPECT_TRUE(IsWindowVisible(frame));
  DestroyWindow(frame);
  EXPECT_TRUE(FreeLibrary(module));
  if (taken != MAP_FAILED) munmap(taken, to - from);
}

}  // namespace
