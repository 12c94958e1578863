// The Windows-path mapper on a small machine tree: drive C: at the root, the system folder where it is set,
// names matched without regard to case, and what it refuses.
#include <win32/paths.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_machine.h"

namespace {

using win32::paths::ToLinux;
using win32::paths::ToWindows;

// Builds a small folder tree in a temporary machine before each test, then checks path mapping
// against it in both directions. SetUp keeps the absolute paths of the root and the system folder,
// from which the expected values are built. Linux turns the mapper's bool and out-parameter into
// an optional, so a refusal compares equal to nullopt. Tests may change the current folder and the
// machine's two variables freely, since the machine member restores them when the fixture is
// destroyed.
class PathsTest : public testing::Test {
 protected:
  void SetUp() override {
    machine.MakeFile("WINDOWS/TWAIN_32/Zelto/Zelto.ini");
    machine.MakeFile("Data/readme.TXT");
    // Three names that differ only in case need a case-sensitive file system; they let a lookup of
    // dUP have several candidates.
    machine.MakeFile("Dup/dup");
    machine.MakeFile("Dup/DUP");
    machine.MakeFile("Dup/Dup");
    machine.MakeFile("sys/QDC518u.dll");
    // The folder sits directly under the root but is reached as C:\WINDOWS\SYSTEM32, so its
    // Windows parent differs from its Linux parent.
    machine.UseSystemFolder("sys");
    root = machine.Root();
    system = root + "/sys";
  }

  std::optional<std::string> Linux(const std::string& windowsPath) {
    std::string out;
    if (!ToLinux(windowsPath, out)) return std::nullopt;
    return out;
  }

  TestMachine machine;
  std::string root;
  std::string system;
};

TEST_F(PathsTest, WindowsPathsLandUnderTheRootOrInTheSystemFolderWithTheCaseOnDisk) {
  struct Case {
    const char* windows;
    std::string linux;
  };
  // Dot parts are resolved on the Windows side, before mounts apply: SYSTEM32\..\TWAIN_32 gives
  // WINDOWS/TWAIN_32, whereas stepping up from sys on disk would give TWAIN_32 under the root. The
  // folder x in \x\.. need not exist. Capitals sort before small letters, so dUP finds DUP ahead
  // of Dup and dup.
  const Case cases[] = {
      {"C:\\windows\\twain_32\\ZELTO\\zelto.INI", root + "/WINDOWS/TWAIN_32/Zelto/Zelto.ini"},
      {"c:/Windows/Twain_32/zelto/Zelto.ini", root + "/WINDOWS/TWAIN_32/Zelto/Zelto.ini"},
      {"\\WINDOWS\\TWAIN_32\\Zelto\\New.ini", root + "/WINDOWS/TWAIN_32/Zelto/New.ini"},  // a new file keeps its name
      {"C:\\nothere\\Sub\\File.txt", root + "/nothere/Sub/File.txt"},
      {"C:\\", root},
      {"C:\\Data\\.\\x\\..\\README.txt", root + "/Data/readme.TXT"},
      {"C:\\Data\\\\readme.txt. ", root + "/Data/readme.TXT"},  // trailing dots and spaces are dropped
      {"C:\\..\\..\\etc\\passwd", root + "/etc/passwd"},        // nothing above the drive's root
      {"C:\\Data\\..\\..\\..\\Data", root + "/Data"},
      {"\\\\?\\C:\\Data", root + "/Data"},
      {"C:\\windows\\system32\\qdc518U.DLL", system + "/QDC518u.dll"},
      {"C:\\WINDOWS\\SYSTEM32", system},
      {"C:\\WINDOWS\\SYSTEM32\\..\\TWAIN_32", root + "/WINDOWS/TWAIN_32"},
      {"C:\\Dup\\DUP", root + "/Dup/DUP"},  // the exact spelling wins
      {"C:\\Dup\\dUP", root + "/Dup/DUP"},  // else the first in byte order
  };
  for (const Case& c : cases) EXPECT_EQ(Linux(c.windows), c.linux) << c.windows;
}

TEST_F(PathsTest, PathsThatNameNoFileHereAreRefused) {
  const char* refused[] = {
      "",
      "D:\\Data",                 // another drive
      "C:Data",                   // drive-relative
      "C:",
      "\\\\server\\share\\x",     // UNC
      "\\\\.\\QDC518-0",          // a device
      "\\\\?\\UNC\\server\\x",
      "C:\\a<b", "C:\\a>b", "C:\\a|b", "C:\\a?b", "C:\\a*b", "C:\\a\"b", "C:\\a:b", "C:\\a\tb",
  };
  for (const char* path : refused) EXPECT_EQ(Linux(path), std::nullopt) << '"' << path << '"';
  // The explicit length 6 keeps the NUL and the b after it; without it the string would end at
  // C:\a, an ordinary path.
  EXPECT_EQ(Linux(std::string("C:\\a\0b", 6)), std::nullopt);
}

TEST_F(PathsTest, RelativePathsStartFromTheCurrentFolder) {
  ASSERT_EQ(chdir((root + "/Data").c_str()), 0);
  EXPECT_EQ(Linux("README.TXT"), root + "/Data/readme.TXT");
  EXPECT_EQ(Linux("..\\windows\\TWAIN_32"), root + "/WINDOWS/TWAIN_32");
}

TEST_F(PathsTest, LinuxPathsUnderTheMachineMapBackToWindowsPaths) {
  struct Case {
    std::string linux;
    std::optional<std::string> windows;
  };
  const Case cases[] = {
      {root + "/WINDOWS/TWAIN_32/Zelto/Zelto.ini", "C:\\WINDOWS\\TWAIN_32\\Zelto\\Zelto.ini"},
      {root, "C:\\"},
      {root + "/", "C:\\"},
      {system + "/QDC518u.dll", "C:\\WINDOWS\\SYSTEM32\\QDC518u.dll"},  // the deeper mount wins
      {system, "C:\\WINDOWS\\SYSTEM32"},
      {root + "/../outside", std::nullopt},
      {root + "x/y", std::nullopt},  // a sibling whose name starts like the root
      {"/usr/lib", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string out;
    const bool mapped = ToWindows(c.linux, out);
    EXPECT_EQ(mapped ? std::optional<std::string>(out) : std::nullopt, c.windows) << c.linux;
    // A trailing slash cannot survive the round trip: the root with a slash maps to C:\, which
    // maps back to the root without one.
    if (mapped && c.linux.back() != '/') {
      std::string back;
      EXPECT_TRUE(ToLinux(out, back));
      EXPECT_EQ(back, c.linux) << "round trip";
    }
  }
  // A folder reached through a link still maps by where the link leads.
  std::filesystem::create_directory_symlink(root + "/WINDOWS", root + "-link");
  // The link lies beside the root, so its text alone is outside the machine; mapping succeeds only
  // when the link is resolved first.
  std::string out;
  EXPECT_TRUE(ToWindows(root + "-link/TWAIN_32/Zelto/Zelto.ini", out));
  EXPECT_EQ(out, "C:\\WINDOWS\\TWAIN_32\\Zelto\\Zelto.ini");
  // The link is outside the root, so deleting the machine's tree would leave it behind.
  std::filesystem::remove(root + "-link");
}

TEST_F(PathsTest, FoldersDefaultToTheHomeRootAndTheBuildFolder) {
  EXPECT_EQ(win32::paths::MachineRoot(), root);
  EXPECT_EQ(win32::paths::SystemFolder(), system);
  // HOME is copied before setenv can invalidate getenv's pointer, and restored below because the
  // machine saves only its own two variables.
  const std::optional<std::string> home =
      getenv("HOME") != nullptr ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
  unsetenv("QDC_MACHINE_ROOT");
  unsetenv("QDC_SYSTEM_DIR");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(win32::paths::MachineRoot(), "/home/someone/.qdc518-machine");
  EXPECT_EQ(win32::paths::SystemFolder(), BuildFolder());
  if (home) {
    setenv("HOME", home->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
