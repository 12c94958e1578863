// Modules built on the one class library of the process each keep their own application object and resources.
#include "fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace mfc_tests {
namespace {

std::vector<std::string> exits;
void LogExit(const char* name) { exits.push_back(name); }

class ModuleTest : public MfcTest {};

TEST_F(ModuleTest, AModuleHasItsOwnApplicationAndResourcesBesideTheProgramsOwn) {
  HMODULE module = LoadLibraryA("MfcTestModule.dll");
  ASSERT_NE(module, nullptr);
  auto report = reinterpret_cast<void (*)(char*, int)>(GetProcAddress(module, "ModuleReport"));
  auto setLog = reinterpret_cast<void (*)(void (*)(const char*))>(GetProcAddress(module, "ModuleSetExitLog"));
  ASSERT_TRUE(report != nullptr && setLog != nullptr);
  char text[128];
  report(text, sizeof text);
  EXPECT_STREQ(text, "MfcTestModule|the module's own string|started")
      << "named after its file, started at attach, its string table found as its own";
  EXPECT_STREQ(AfxGetApp()->m_pszAppName, "Mfc Tests") << "the program keeps its own application";
  CString mine;
  EXPECT_FALSE(mine.LoadString(1)) << "the module's strings are not the program's";
  exits.clear();
  setLog(&LogExit);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(exits, (std::vector<std::string>{"MfcTestModule"})) << "ExitInstance at detach";
}

// A module that showed its frame, ran a dialog and registered a serialisable class leaves nothing of its own in the
// library when it is unloaded: no class known by its name, and (under the leak checker) no memory that only the
// module's statics held.
TEST_F(ModuleTest, AnUnloadedModuleLeavesNothingOfItsOwnInTheLibrary) {
  HMODULE module = LoadLibraryA("MfcTestModule.dll");
  ASSERT_NE(module, nullptr);
  auto showFrame = reinterpret_cast<HWND (*)()>(GetProcAddress(module, "ModuleShowFrame"));
  auto runDialog = reinterpret_cast<int (*)()>(GetProcAddress(module, "ModuleRunDialog"));
  ASSERT_TRUE(showFrame != nullptr && runDialog != nullptr);
  EXPECT_NE(CRuntimeClass::FromName("ModuleRecord"), nullptr) << "known by name while the module is loaded";

  HWND frame = showFrame();
  ASSERT_TRUE(IsWindow(frame));
  EXPECT_TRUE(IsWindowVisible(frame));
  Save(frame, "module-frame");
  DestroyWindow(frame);
  gui::test::WhenIdle([] {
    HWND dialog = GetActiveWindow();
    ClickAt(Centre(GetDlgItem(dialog, 1019)));
    ClickAt(Centre(GetDlgItem(dialog, IDOK)));
  });
  EXPECT_EQ(runDialog(), IDOK);

  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(CRuntimeClass::FromName("ModuleRecord"), nullptr) << "the class leaves with its module";
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory held only by the unloaded module";
#endif
}

}  // namespace
}  // namespace mfc_tests
