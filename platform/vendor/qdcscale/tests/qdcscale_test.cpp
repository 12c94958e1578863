// The scaling library as its callers use it: loaded by name through the stand-in loader, entries looked up by
// name. What it refuses, what it computes on small pictures whose answers are known, and a real picture against
// ImageMagick's resize.
#include <qdcscale.h>
#include <win32/loader.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Rows are packed without padding, so bytes.size() is exactly the width x height x 3 that the
// library insists on. New pictures start out all zero.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;

  Picture() = default;
  Picture(uint32_t w, uint32_t h) : width(w), height(h), bytes(size_t{w} * h * 3) {}
  // Points at the first of the pixel's three channel bytes. The coordinates are not checked: x
  // must be below width and y below height.
  uint8_t* At(uint32_t x, uint32_t y) { return &bytes[(size_t{y} * width + x) * 3]; }
  const uint8_t* At(uint32_t x, uint32_t y) const { return &bytes[(size_t{y} * width + x) * 3]; }
  void Fill(uint8_t a, uint8_t b, uint8_t c) {
    for (size_t i = 0; i < bytes.size(); i += 3) {
      bytes[i] = a;
      bytes[i + 1] = b;
      bytes[i + 2] = c;
    }
  }
};

// The loaded library and its entries are static, shared by the tests of a suite. Scalers are not
// shared: each test opens and closes its own.
class QDCScaleTest : public testing::Test {
 protected:
  // Runs once before a suite's first test. The ImageMagick fixture below inherits it, so that
  // suite loads the library and looks up the entries again for itself.
  static void SetUpTestSuite() {
    library = LoadLibraryA("qdcscale");
    ASSERT_NE(library, nullptr);
    open = reinterpret_cast<QDCSCALE_HANDLE_OPEN_PROC>(GetProcAddress(library, "QDCScaleHandleOpen"));
    process = reinterpret_cast<QDCSCALE_PROCESS_PROC>(GetProcAddress(library, "QDCScaleProcess"));
    close = reinterpret_cast<QDCSCALE_HANDLE_CLOSE_PROC>(GetProcAddress(library, "QDCScaleHandleClose"));
    setParam = reinterpret_cast<QDCSCALE_SET_PARAM_PROC>(GetProcAddress(library, "QDCScaleSetParam"));
    getParam = reinterpret_cast<QDCSCALE_GET_PARAM_PROC>(GetProcAddress(library, "QDCScaleGetParam"));
    // Checked together here, so that the tests can call the entries without testing each pointer.
    ASSERT_TRUE(open && process && close && setParam && getParam);
  }
  static void TearDownTestSuite() { FreeLibrary(library); }

  // Open, process, close, as the callers do.
  static Picture Scale(const Picture& source, uint32_t width, uint32_t height) {
    Picture target(width, height);
    QDCSCALE_HANDLE scaler = nullptr;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void and this one returns the picture.
    EXPECT_EQ(open(&scaler, source.width, source.height, width, height), QDCSCALE_OK);
    EXPECT_EQ(process(&scaler, source.bytes.data(), source.bytes.size(), target.bytes.data(), target.bytes.size()),
              QDCSCALE_OK)
        << source.width << "x" << source.height << " -> " << width << "x" << height;
    EXPECT_EQ(close(&scaler), QDCSCALE_OK);
    EXPECT_EQ(scaler, nullptr);
    return target;
  }

  static HMODULE library;
  static QDCSCALE_HANDLE_OPEN_PROC open;
  static QDCSCALE_PROCESS_PROC process;
  static QDCSCALE_HANDLE_CLOSE_PROC close;
  static QDCSCALE_SET_PARAM_PROC setParam;
  static QDCSCALE_GET_PARAM_PROC getParam;
};

// Static members need a definition outside the class. They are null until SetUpTestSuite fills
// them.
HMODULE QDCScaleTest::library;
QDCSCALE_HANDLE_OPEN_PROC QDCScaleTest::open;
QDCSCALE_PROCESS_PROC QDCScaleTest::process;
QDCSCALE_HANDLE_CLOSE_PROC QDCScaleTest::close;
QDCSCALE_SET_PARAM_PROC QDCScaleTest::setParam;
QDCSCALE_GET_PARAM_PROC QDCScaleTest::getParam;

// A value that is neither null nor a real scaler. Open must overwrite it without looking at it,
// which a variable that started as null could not show.
QDCSCALE_HANDLE Garbage() { return reinterpret_cast<QDCSCALE_HANDLE>(0x5A5A5A5A); }

TEST_F(QDCScaleTest, OpenRefusesSizesItCannotScale) {
  struct Case {
    int32_t sw, sh, dw, dh;
    int32_t result;
  };
  // INT32_MIN has no positive 32-bit counterpart. The library negates it in 64 bits, gets
  // 2147483648 and refuses it as above 65535. Sides of 65535 x 65535 pass the side limit one by
  // one but fail on the byte count.
  const Case cases[] = {
      {0, 10, 10, 10, QDCSCALE_ERROR_SIZE},
      {10, 0, 10, 10, QDCSCALE_ERROR_SIZE},
      {10, 10, 0, 10, QDCSCALE_ERROR_SIZE},
      {10, 10, 10, 0, QDCSCALE_ERROR_SIZE},
      {-10, 10, 10, 10, QDCSCALE_ERROR_SIZE},  // a width is never negative
      {10, 10, -1, 10, QDCSCALE_ERROR_SIZE},
      {10, INT32_MIN, 10, 10, QDCSCALE_ERROR_SIZE},
      {65536, 1, 10, 10, QDCSCALE_ERROR_SIZE},
      {10, 10, 1, -65536, QDCSCALE_ERROR_SIZE},
      // 43691 x 32768 x 3 = 2^32 + 32768: a 32-bit product would wrap to a small count.
      {43691, 32768, 10, 10, QDCSCALE_ERROR_SIZE},
      {10, 10, 32768, 43691, QDCSCALE_ERROR_SIZE},
      {65535, 65535, 1, 1, QDCSCALE_ERROR_SIZE},
      {10, -10, 5, 5, QDCSCALE_OK},  // a picture the other way up
      {1, 1, 1, 1, QDCSCALE_OK},
  };
  for (const Case& c : cases) {
    QDCSCALE_HANDLE scaler = Garbage();
    EXPECT_EQ(open(&scaler, c.sw, c.sh, c.dw, c.dh), c.result) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    if (c.result == QDCSCALE_OK) {
      EXPECT_NE(scaler, nullptr);
      // Successful cases close their scaler, since each open allocates one.
      EXPECT_EQ(close(&scaler), QDCSCALE_OK);
    } else {
      EXPECT_EQ(scaler, nullptr) << "a refused open leaves no scaler behind";
    }
  }
  // With no variable to store into, open reports a bad argument before it looks at the sizes.
  EXPECT_EQ(open(nullptr, 1, 1, 1, 1), QDCSCALE_ERROR_ARGUMENT);
}

TEST_F(QDCScaleTest, ProcessRefusesWrongCountsAndMissingScalers) {
  // 4 x 3 -> 2 x 2: 36 source bytes, 12 destination bytes.
  std::vector<uint8_t> buffer(36 + 12 + 64, 0x11);
  // The source takes bytes 0 to 35 and the destination bytes 36 to 47. The 64 spare bytes leave
  // room for the shifted pictures in the cases below, so each non-null address lies inside the
  // buffer.
  uint8_t* src = buffer.data();
  uint8_t* dst = buffer.data() + 36;
  QDCSCALE_HANDLE scaler = nullptr;
  ASSERT_EQ(open(&scaler, 4, 3, 2, 2), QDCSCALE_OK);
  struct Case {
    const char* what;
    const uint8_t* src;
    uint32_t srcBytes;
    uint8_t* dst;
    uint32_t dstBytes;
    int32_t result;
  };
  // The wrong counts use dst + 8, clear of the source, so that the count alone is at fault. For
  // the overlaps, src + 30 covers bytes 30 to 41 and meets the source's last six, while a source
  // at dst + 4 starts at 40, inside the destination's 36 to 47. Adjacent pictures share no byte
  // and are accepted.
  const Case cases[] = {
      {"short source", src, 35, dst + 8, 12, QDCSCALE_ERROR_BYTE_COUNT},
      {"long source", src, 37, dst + 8, 12, QDCSCALE_ERROR_BYTE_COUNT},
      {"no source bytes", src, 0, dst + 8, 12, QDCSCALE_ERROR_BYTE_COUNT},
      {"short destination", src, 36, dst + 8, 11, QDCSCALE_ERROR_BYTE_COUNT},
      {"long destination", src, 36, dst + 8, 13, QDCSCALE_ERROR_BYTE_COUNT},
      {"no source", nullptr, 36, dst + 8, 12, QDCSCALE_ERROR_ARGUMENT},
      {"no destination", src, 36, nullptr, 12, QDCSCALE_ERROR_ARGUMENT},
      {"destination over the source", src, 36, src + 30, 12, QDCSCALE_ERROR_ARGUMENT},
      {"source over the destination", dst + 4, 36, dst, 12, QDCSCALE_ERROR_ARGUMENT},
      {"adjacent pictures", src, 36, dst, 12, QDCSCALE_OK},
  };
  for (const Case& c : cases) {
    // The whole buffer is compared, not just the destination, so a stray write anywhere in it is
    // noticed too.
    std::vector<uint8_t> before = buffer;
    EXPECT_EQ(process(&scaler, c.src, c.srcBytes, c.dst, c.dstBytes), c.result) << c.what;
    if (c.result != QDCSCALE_OK) {
      EXPECT_EQ(buffer, before) << c.what << ": nothing written";
    }
  }
  EXPECT_EQ(close(&scaler), QDCSCALE_OK);

  // Without an open scaler in the variable nothing is done.
  QDCSCALE_HANDLE none = nullptr;
  EXPECT_EQ(process(&none, src, 36, dst, 12), QDCSCALE_ERROR_HANDLE);
  // A null address of the variable counts as having no scaler here, whereas open calls it a bad
  // argument.
  EXPECT_EQ(process(nullptr, src, 36, dst, 12), QDCSCALE_ERROR_HANDLE);
  // The first close set the variable to null, and that is how the second one is recognised. The
  // freed scaler is not touched.
  EXPECT_EQ(close(&scaler), QDCSCALE_ERROR_HANDLE) << "a second close";
  EXPECT_EQ(close(nullptr), QDCSCALE_ERROR_HANDLE);
}

TEST_F(QDCScaleTest, ParametersExistButThereAreNone) {
  QDCSCALE_HANDLE scaler = nullptr;
  ASSERT_EQ(open(&scaler, 2, 2, 1, 1), QDCSCALE_OK);
  // A recognisable value that must survive the calls, showing that getParam writes nothing when it
  // refuses.
  uint32_t value = 0xCAFE;
  for (uint32_t parameter : {0u, 1u, 0xFFFFFFFFu}) {
    EXPECT_EQ(setParam(&scaler, parameter, 5), QDCSCALE_ERROR_PARAMETER);
    EXPECT_EQ(getParam(&scaler, parameter, &value), QDCSCALE_ERROR_PARAMETER);
  }
  EXPECT_EQ(value, 0xCAFEu);
  EXPECT_EQ(close(&scaler), QDCSCALE_OK);
  // The scaler is checked before the parameter, so after the close the answer changes from a
  // parameter error to a handle error.
  EXPECT_EQ(setParam(&scaler, 0, 0), QDCSCALE_ERROR_HANDLE);
  EXPECT_EQ(getParam(&scaler, 0, &value), QDCSCALE_ERROR_HANDLE);
}

// Holds because the weights of each tap add up to exactly one on both axes. Weights that were
// rounded one by one could fall short and turn 255 into 254.
TEST_F(QDCScaleTest, UniformColourStaysExactlyUniform) {
  // Source width and height, then destination width and height. The sizes mix shrinking, growing
  // and unchanged axes, single-pixel sides and ratios that are not whole: 1000 to 7 spreads one
  // pixel's weight over more than 140 source pixels, and 1000 x 3 to 7 x 1000 shrinks one axis
  // while the other grows.
  const uint32_t sizes[][4] = {{7, 5, 3, 2},     {3, 2, 11, 9},    {640, 480, 80, 60}, {352, 288, 320, 240},
                               {1, 1, 5, 4},     {5, 1, 1, 1},     {2, 3, 2, 7},       {80, 60, 100, 75},
                               {1000, 3, 7, 1000}, {33, 17, 32, 18}};
  for (const auto& s : sizes) {
    Picture source(s[0], s[1]);
    // Three different values, so that swapped channels would show as well.
    source.Fill(12, 200, 255);
    Picture target = Scale(source, s[2], s[3]);
    Picture expected(s[2], s[3]);
    expected.Fill(12, 200, 255);
    EXPECT_EQ(target.bytes, expected.bytes) << s[0] << "x" << s[1] << " -> " << s[2] << "x" << s[3];
  }
}

TEST_F(QDCScaleTest, HalvingAveragesEachTwoByTwoBlock) {
  const uint8_t a[3] = {10, 100, 250};
  const uint8_t b[3] = {30, 61, 0};
  // A checkerboard of single pixels: every block holds two of each, so every pixel is the mean.
  Picture fine(8, 6);
  for (uint32_t y = 0; y < 6; ++y) {
    for (uint32_t x = 0; x < 8; ++x) std::memcpy(fine.At(x, y), (x + y) % 2 ? b : a, 3);
  }
  Picture mean(4, 3);
  mean.Fill(20, 81, 125);  // (61 + 100) / 2 = 80.5 rounds up
  EXPECT_EQ(Scale(fine, 4, 3).bytes, mean.bytes);

  // A checkerboard of 2 x 2 squares: the blocks line up with the squares, so nothing is blurred or shifted.
  Picture coarse(8, 6);
  Picture half(4, 3);
  for (uint32_t y = 0; y < 6; ++y) {
    // Halving x and y first makes the squares 2 x 2. Sampling that was off by one pixel would mix
    // both colours into a block.
    for (uint32_t x = 0; x < 8; ++x) std::memcpy(coarse.At(x, y), (x / 2 + y / 2) % 2 ? b : a, 3);
  }
  for (uint32_t y = 0; y < 3; ++y) {
    // Destination pixel (x, y) covers the source square with the same indices, so the same parity
    // picks its colour.
    for (uint32_t x = 0; x < 4; ++x) std::memcpy(half.At(x, y), (x + y) % 2 ? b : a, 3);
  }
  EXPECT_EQ(Scale(coarse, 4, 3).bytes, half.bytes);
}

TEST_F(QDCScaleTest, EnlargedGradientStaysMonotonicAndKeepsItsEnds) {
  // Across: first channel rises, second falls, third is flat; every row the same.
  Picture across(5, 2);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 5; ++x) {
      uint8_t* p = across.At(x, y);
      // Runs 0, 60, 120, 180, 240, while the second channel falls from 255 to 15. Neither wraps in
      // eight bits.
      p[0] = static_cast<uint8_t>(x * 60);
      p[1] = static_cast<uint8_t>(255 - x * 60);
      p[2] = 77;
    }
  }
  Picture wide = Scale(across, 23, 7);
  for (uint32_t y = 0; y < 7; ++y) {
    // The ends are held, not extrapolated. For pixel 0 the source position is (1 x 5 - 23) / 46,
    // below 0, so the first pixel is taken whole. For pixel 22 it is (45 x 5 - 23) / 46, about
    // 4.4, past the last centre at 4, so 240 comes out unblended.
    EXPECT_EQ(wide.At(0, y)[0], 0);
    EXPECT_EQ(wide.At(22, y)[0], 240);
    for (uint32_t x = 1; x < 23; ++x) {
      EXPECT_GE(wide.At(x, y)[0], wide.At(x - 1, y)[0]) << x << "," << y;
      EXPECT_LE(wide.At(x, y)[1], wide.At(x - 1, y)[1]) << x << "," << y;
      EXPECT_EQ(wide.At(x, y)[2], 77);
      // The source rows are equal, so blending between them must change nothing, and each output
      // row has to match row 0 exactly.
      EXPECT_EQ(std::memcmp(wide.At(x, y), wide.At(x, 0), 3), 0) << "rows differ at " << x << "," << y;
    }
  }
  // The middle source pixel's centre falls on a destination centre at 3x: there it is exact.
  Picture tall(1, 3);
  for (uint32_t y = 0; y < 3; ++y) tall.At(0, y)[0] = tall.At(0, y)[1] = tall.At(0, y)[2] = static_cast<uint8_t>(y * 100);
  Picture taller = Scale(tall, 1, 9);
  // Row 4 of 9 lies at source position (9 x 3 - 9) / 18 = 1 with no remainder, so it takes source
  // row 1 alone.
  EXPECT_EQ(taller.At(0, 4)[0], 100);
  for (uint32_t y = 1; y < 9; ++y) EXPECT_GE(taller.At(0, y)[0], taller.At(0, y - 1)[0]) << y;
}

TEST_F(QDCScaleTest, SameSizeIsIdentityAndEachAxisIsScaledOnItsOwn) {
  Picture noise(13, 7);
  // A fixed seed makes the same noise on each run, so a failure can be repeated. The bytes are
  // taken from bit 16 upwards because the low bits of such a generator repeat after short periods.
  uint32_t seed = 12345;
  for (uint8_t& byte : noise.bytes) {
    seed = seed * 1103515245 + 12345;
    byte = static_cast<uint8_t>(seed >> 16);
  }
  // With both sizes equal the library copies the bytes and does not resample. The next part
  // changes one axis, which sends the unchanged one through the resampler as well.
  EXPECT_EQ(Scale(noise, 13, 7).bytes, noise.bytes);

  // Only the height changes: every column of constant colour keeps its colour, in its place and channel order.
  Picture columns(6, 4);
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 6; ++x) {
      uint8_t* p = columns.At(x, y);
      p[0] = static_cast<uint8_t>(x * 40);
      p[1] = static_cast<uint8_t>(x + 1);
      p[2] = static_cast<uint8_t>(255 - x);
    }
  }
  // From 4 rows, 2 takes the averaging path and 9 the interpolating one.
  for (uint32_t height : {2u, 9u}) {
    Picture scaled = Scale(columns, 6, height);
    for (uint32_t y = 0; y < height; ++y) {
      // 18 bytes are a whole row of 6 pixels. Row 0 of the source can stand for the rest because
      // its rows are all alike.
      EXPECT_EQ(std::memcmp(scaled.At(0, y), columns.At(0, 0), 18), 0) << "height " << height << " row " << y;
    }
  }
  // Rows stay in their order: the top half of a 1 x 4 column averages into the first row.
  Picture ramp(1, 4);
  for (uint32_t y = 0; y < 4; ++y) std::memset(ramp.At(0, y), static_cast<int>(y * 10), 3);
  Picture pair = Scale(ramp, 1, 2);
  // The rows hold 0, 10, 20 and 30, so the means are (0 + 10) / 2 = 5 and (20 + 30) / 2 = 25. A
  // flipped picture would give 25 first.
  EXPECT_EQ(pair.At(0, 0)[0], 5);
  EXPECT_EQ(pair.At(0, 1)[0], 25);
}

// ImageMagick's box filter at whole ratios, its -scale when shrinking and its triangle filter when enlarging are
// the same resampling as this library's; a real picture scaled both ways must agree to rounding.
class ImageMagickTest : public QDCScaleTest {
 protected:
  void SetUp() override {
    // The comparison needs the convert command. Where it does not run, the test is skipped and not
    // failed.
    if (std::system("convert -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
    std::string pattern = (std::filesystem::temp_directory_path() / "qdcscale-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so the folder name is known only after the
    // call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // TearDown also runs after a skip or a failed SetUp, when folder is still empty and there is
    // nothing to remove. The error code keeps a failed removal from throwing.
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }

  static Picture ReadPpm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    uint32_t width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    // Takes exactly the one whitespace byte that ends the header. Skipping whitespace in general
    // could swallow first pixel bytes that happen to have the value of a space or newline.
    in.get();
    Picture picture(width, height);
    if (magic != "P6" || maximum != 255) return Picture();
    in.read(reinterpret_cast<char*>(picture.bytes.data()), static_cast<std::streamsize>(picture.bytes.size()));
    // A file with too few pixel bytes leaves the stream failed and gives an empty picture, which
    // the callers' size checks then reject.
    return in ? picture : Picture();
  }

  Picture Convert(const std::string& arguments) {
    // Each conversion writes to the same file. That works because the result is read into memory
    // before the next one starts.
    const std::string out = folder + "/out.ppm";
    const std::string command = "convert " + arguments + " " + out + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadPpm(out);
  }

  static void ExpectClose(const Picture& ours, const Picture& theirs, int maxDifference, double meanDifference) {
    // The sizes must agree before the loop, which uses one index for both pictures. A mismatch
    // leaves this helper but not the test that called it.
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    int worst = 0;
    double total = 0;
    for (size_t i = 0; i < ours.bytes.size(); ++i) {
      // Widened to int so that the difference can be negative before its absolute value is taken.
      const int difference = std::abs(int{ours.bytes[i]} - int{theirs.bytes[i]});
      worst = std::max(worst, difference);
      total += difference;
    }
    EXPECT_LE(worst, maxDifference);
    // The mean keeps small errors from being widespread: for 35 x 23 pixels, 2415 bytes, a limit
    // of 0.1 allows at most 241 bytes that are off by one.
    EXPECT_LE(total / static_cast<double>(ours.bytes.size()), meanDifference);
  }

  std::string folder;
};

TEST_F(ImageMagickTest, RealPictureMatchesImageMagickResize) {
  // A picture built into ImageMagick, so the test needs no image file of its own. Its size is
  // checked because the header written below states 70 x 46 outright.
  const Picture rose = Convert("rose:");
  ASSERT_EQ(rose.width, 70u);
  ASSERT_EQ(rose.height, 46u);
  // Both scalers start from these same bytes. The unnamed stream is closed at the end of the
  // statement, so the file is complete before convert reads it.
  std::ofstream(folder + "/rose.ppm", std::ios::binary)
      << "P6\n70 46\n255\n" << std::string(rose.bytes.begin(), rose.bytes.end());

  // Halving (box = area average at whole ratios), an uneven shrink (-scale averages the covered area), the
  // 1.25 times enlargement the acquisition window makes, and doubling.
  ExpectClose(Scale(rose, 35, 23), Convert(folder + "/rose.ppm -filter Box -resize 35x23!"), 1, 0.1);
  // The exclamation mark makes ImageMagick take the size as given instead of fitting it to the
  // picture's proportions, so both results have the same dimensions.
  ExpectClose(Scale(rose, 50, 33), Convert(folder + "/rose.ppm -scale 50x33!"), 1, 0.1);
  ExpectClose(Scale(rose, 88, 58), Convert(folder + "/rose.ppm -filter Triangle -resize 88x58!"), 1, 0.1);
  // At twice the size the centres fall a quarter of the way between source pixels: column 1 lies
  // at (3 x 70 - 140) / 280 = 0.25, which mixes three parts of pixel 0 with one part of pixel 1.
  ExpectClose(Scale(rose, 140, 92), Convert(folder + "/rose.ppm -filter Triangle -resize 140x92!"), 1, 0.1);
}

}  // namespace
