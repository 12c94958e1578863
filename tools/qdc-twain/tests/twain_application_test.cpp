// The TWAIN application run as a program in its own machine, with the stand-in acquisition library acquiring a
// batch of three pictures of its pattern as soon as its window shows: each transfer mechanism writes three
// bitmaps that ImageMagick reads and that hold the pictures' pixels.
#include <platform/machine.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

class TwainApplicationTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { root_ = platform::machine::make_temp_folder("qdc-twain-test-"); }
  void TearDown() override { platform::machine::remove_tree(root_); }

  // Runs the application with the arguments; its exit status, its output in `output_`.
  int Run(const std::string& arguments) {
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    const std::string log = root_ + "/output.txt";
    const std::string command = "QDC_MACHINE_ROOT='" + root_ + "' FAKE_ZELTO_AUTO=3x64x48 " +
                                "timeout 120 '" + (bin / "qdc-twain").string() + "' --acquisition-library '" +
                                (bin / "FakeZelto.dll").string() + "' " + arguments + " > '" + log + "' 2>&1";
    const int status = std::system(command.c_str());
    output_ = ReadText(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string root_;
  std::string output_;
};

// The pattern of the stand-in library's picture n at (x, y), counted from the top left, as R, G, B.
void Expected(int n, int x, int y, int width, int height, uint8_t rgb[3]) {
  rgb[0] = static_cast<uint8_t>(x * 255 / (width - 1));
  rgb[1] = static_cast<uint8_t>(y * 255 / (height - 1));
  rgb[2] = static_cast<uint8_t>(n * 80 + (x ^ y));
}

TEST_P(TwainApplicationTest, EachMechanismWritesTheBatchAsBitmaps) {
  const int mechanism = GetParam();
  const std::string out = root_ + "/pictures";
  ASSERT_EQ(Run("--set ICAP_XFERMECH=" + std::to_string(mechanism) + " --get ICAP_XFERMECH --get ICAP_XRESOLUTION" +
                " --out '" + out + "'"),
            0)
      << output_;
  EXPECT_NE(output_.find("MSG_XFERREADY"), std::string::npos) << output_;
  EXPECT_NE(output_.find("ICAP_XRESOLUTION: enumeration of 200, current 300.0000 (index 100)"), std::string::npos)
      << output_;
  EXPECT_NE(output_.find("DG_CONTROL DAT_IDENTITY MSG_CLOSEDS -> TWRC_SUCCESS"), std::string::npos) << output_;
  for (int n = 1; n <= 3; ++n) {
    const std::string file = out + "/picture-" + std::to_string(n) + ".bmp";
    ASSERT_TRUE(fs::exists(file)) << output_;
    const std::string identified = root_ + "/identify.txt";
    ASSERT_EQ(std::system(("identify -format '%w %h' '" + file + "' > '" + identified + "' 2>&1").c_str()), 0);
    EXPECT_EQ(ReadText(identified), "64 48");
    // The pixels: a bottom-up 24-bit bitmap of 64 x 48 with 192-byte rows.
    const std::string bytes = ReadText(file);
    ASSERT_EQ(bytes.size(), 14u + 40u + 192u * 48u);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{63, 0}, std::pair{17, 29}, std::pair{63, 47}}) {
      uint8_t rgb[3];
      Expected(n - 1, x, y, 64, 48, rgb);
      const auto* pixel = reinterpret_cast<const uint8_t*>(bytes.data()) + 54 + (47 - y) * 192 + 3 * x;
      EXPECT_EQ(pixel[2], rgb[0]) << "picture " << n << " at " << x << "," << y;
      EXPECT_EQ(pixel[1], rgb[1]);
      EXPECT_EQ(pixel[0], rgb[2]);
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Mechanisms, TwainApplicationTest, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 0 ? "Native" : info.param == 1 ? "File" : "Memory");
                         });

TEST_F(TwainApplicationTest, ARefusedCapabilityIsReportedWithItsConditionCode) {
  EXPECT_EQ(Run("--set ICAP_PIXELTYPE=7 --out '" + root_ + "/pictures'"), 1) << output_;
  EXPECT_NE(output_.find("MSG_SET ICAP_PIXELTYPE=7 -> TWRC_FAILURE (TWCC_BADVALUE)"), std::string::npos) << output_;
}

}  // namespace
