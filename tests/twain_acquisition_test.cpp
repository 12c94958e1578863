// The TWAIN application on the whole road: a machine with the emulated camera, the source manager, the data
// source RK200.ds and the real acquisition library Zelto.dll beside it, which reads the camera through the camera
// library and the driver. The source is found, opened with the library's own settings read back, enabled with
// the acquisition window shown (seen on the screen), disabled and closed, and its settings file is left behind.
// With the window's pictures selected by the application's click script, the pictures come through each transfer
// mechanism as the camera's JPEGs decoded and enlarged by a quarter.
#include <acquire_fixture.h>

#include <platform/machine.h>
#include <qdcemu/content.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// Screen points of the acquisition window as it opens: its 640 x 480 frame centred on the 1024 x 768 screen
// with a dialog frame of 3 pixels; the view fills the client area, the thumbnail pane sits at (158, 81) in it with
// its cells of 138 x 111 from (30, 30), and the command buttons of 148 x 29 down the left edge.
constexpr int kViewLeft = (1024 - 640) / 2 + 3, kViewTop = (768 - 480) / 2 + 3;
std::string CellPoint(int cell) {
  const int x = kViewLeft + 158 + 30 + (cell % 3) * 138 + 14 + 40;
  const int y = kViewTop + 81 + 30 + (cell / 3) * 111 + 13 + 30;
  return std::to_string(x) + "," + std::to_string(y);
}
std::string ButtonPoint(int top) {
  return std::to_string(kViewLeft + 1 + 74) + "," + std::to_string(kViewTop + top + 14);
}
constexpr int kAcquireButtonTop = 195;

struct Mechanism {
  int value;  // ICAP_XFERMECH
  const char* name;
  const char* transfer;  // the triplet that takes each picture
};
void PrintTo(const Mechanism& mechanism, std::ostream* out) { *out << mechanism.name; }

class TwainAcquisitionByMechanism : public TwainAcquisitionTest, public testing::WithParamInterface<Mechanism> {};

TEST_P(TwainAcquisitionByMechanism, ThreePicturesSelectedInTheWindowArriveAsTheCamerasPicturesEnlarged) {
  const Mechanism mechanism = GetParam();
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  const std::string screen = root_ + "/window.png";
  std::string output;
  // The first cell, two more with Control held, then Acquire Image(s).
  const std::string script = " --click " + CellPoint(0) + " --click ctrl:" + CellPoint(1) + " --click ctrl:" +
                             CellPoint(2) + " --click " + ButtonPoint(kAcquireButtonTop);
  const int status = Shell("QDC_MACHINE_ROOT='" + root_ + "' ASAN_OPTIONS=detect_leaks=0 timeout 120 '" +
                               (bin / "qdc-twain").string() + "' --set ICAP_XFERMECH=" +
                               std::to_string(mechanism.value) + script + " --ui-png '" + screen +
                               "' --timeout 60 --expect 3",
                           &output);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find(std::string("transfer mechanism: ") + mechanism.name), std::string::npos) << output;
  EXPECT_NE(output.find(mechanism.transfer), std::string::npos) << output;
  EXPECT_NE(output.find("3 picture(s) written, 0 failure(s)"), std::string::npos) << output;
  EXPECT_EQ(output.find("TWRC_FAILURE"), std::string::npos) << output;
  const std::string pngFolder = ACQUISITION_TEST_OUTPUT;
  fs::create_directories(pngFolder);
  fs::copy_file(screen, pngFolder + "/acquisition_window_" + mechanism.name + ".png",
                fs::copy_options::overwrite_existing);

  // The camera's first three pictures, in the order the window shows them.
  std::vector<qdcemu::ObjectData> pictures;
  for (const qdcemu::ObjectData& object : qdcemu::Content::builtin().objects) {
    if (!object.image.empty() && (object.parts & 8) != 0 && pictures.size() < 3) pictures.push_back(object);
  }
  ASSERT_EQ(pictures.size(), 3u);
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE("picture " + std::to_string(p + 1));
    const std::string file = root_ + "/saved/picture-" + std::to_string(p + 1) + ".bmp";
    const int width = pictures[p].image_width * 5 / 4, height = pictures[p].image_height * 5 / 4;
    ASSERT_EQ(Shell("identify -format '%m %wx%h' '" + file + "'", &output), 0) << output;
    EXPECT_EQ(output, "BMP3 " + std::to_string(width) + "x" + std::to_string(height));
    ASSERT_EQ(Shell("convert '" + file + "' -depth 8 'ppm:" + root_ + "/got.ppm'", &output), 0) << output;
    const acquire_test::Difference d = acquire_test::Compare(
        acquire_test::ReadPpm(root_ + "/got.ppm"), acquire_test::DecodedAndResized(pictures[p].image, width, height));
    EXPECT_LE(d.largest, 40) << "mean " << d.mean;
    EXPECT_LT(d.mean, 2.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachTransferMechanism, TwainAcquisitionByMechanism,
    testing::Values(Mechanism{0, "native", "DG_IMAGE DAT_IMAGENATIVEXFER MSG_GET -> TWRC_XFERDONE"},
                    Mechanism{2, "memory", "DG_IMAGE DAT_IMAGEMEMXFER MSG_GET x "},
                    Mechanism{1, "file", "DG_IMAGE DAT_IMAGEFILEXFER MSG_GET -> TWRC_XFERDONE"}),
    [](const testing::TestParamInfo<Mechanism>& info) { return std::string(info.param.name); });

}  // namespace
