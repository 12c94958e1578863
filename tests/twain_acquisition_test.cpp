// The TWAIN application on the whole road: a machine with the emulated camera, the source manager, the data
// source RK200.ds and the real acquisition library Zelto.dll beside it, which reads the camera through the camera
// library and the driver. The source is found, opened with the library's own settings read back, enabled with
// the acquisition window shown (seen on the screen), disabled and closed, and its settings file is left behind.
#include <platform/machine.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TwainAcquisitionTest : public testing::Test {
 protected:
  void SetUp() override { root_ = platform::machine::make_temp_folder("twain-acquisition-"); }
  void TearDown() override { platform::machine::remove_tree(root_); }

  // Runs a shell command in the test's root; its exit status and standard output.
  int Shell(const std::string& command, std::string* output) {
    const std::string log = root_ + "/shell.txt";
    const int status = std::system((command + " > '" + log + "' 2>&1").c_str());
    *output = ReadText(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string root_;
};

TEST_F(TwainAcquisitionTest, TheSourceOpensThroughTheRealLibraryAndShowsTheAcquisitionWindow) {
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  const std::string screen = root_ + "/screen.png";
  std::string output;
  // The class library stand-in keeps the objects of a module that made windows until the process ends, which the
  // leak check would count against the application when the source unloads the library.
  const int status = Shell("QDC_MACHINE_ROOT='" + root_ + "' ASAN_OPTIONS=detect_leaks=0 timeout 120 '" +
                               (bin / "qdc-twain").string() + "' --get ICAP_XRESOLUTION --ui-png '" + screen +
                               "' --timeout 3 --expect 0",
                           &output);
  ASSERT_EQ(status, 0) << output;
  for (const char* line : {"DG_CONTROL DAT_IDENTITY MSG_OPENDS -> TWRC_SUCCESS",
                           "ICAP_XRESOLUTION: enumeration of 200, current 300.0000 (index 100), default 600.0000",
                           "DG_CONTROL DAT_USERINTERFACE MSG_ENABLEDS -> TWRC_SUCCESS",
                           "DG_CONTROL DAT_USERINTERFACE MSG_DISABLEDS -> TWRC_SUCCESS",
                           "DG_CONTROL DAT_IDENTITY MSG_CLOSEDS -> TWRC_SUCCESS"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
  // The acquisition window's 640 x 480 frame in the middle of the screen, not the desktop.
  ASSERT_EQ(Shell("convert '" + screen + "' -format '%wx%h %[pixel:p{512,384}] %[pixel:p{5,5}]' info:", &output), 0);
  std::istringstream fields(output);
  std::string size, middle, corner;
  fields >> size >> middle >> corner;
  EXPECT_EQ(size, "1024x768");
  EXPECT_NE(middle, corner) << output;
  const std::string ini = ReadText(fs::path(root_) / "WINDOWS" / "TWAIN_32" / "Zelto" / "Zelto.ini");
  EXPECT_NE(ini.find("ProductName=Zelto Digital Camera"), std::string::npos) << ini;
}

}  // namespace
