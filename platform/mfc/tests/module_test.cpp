// Modules built on the one class library of the process each keep their own application object and resources.
#include "fixture.h"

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

}  // namespace
}  // namespace mfc_tests
