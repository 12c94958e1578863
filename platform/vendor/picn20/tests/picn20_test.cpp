// The MJPEG decoding library as the camera library drives it: loaded by name through the stand-in loader, a
// zeroed parameter block filled in, the query, then set-up, decode and finish. Its RGB output is compared with
// djpeg's decoding of the same frame; its YUV output with the colours the test pattern is known to have.
#include <picn20.h>
#include <qdcemu/pattern.h>
#include <win32/loader.h>

#include <gtest/gtest.h>
#include <jpeg_check.h>
#include <jpeglib.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kWidth = 64;
constexpr unsigned kHeight = 48;

std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgb, unsigned width, unsigned height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* data = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &data, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  for (unsigned y = 0; y < height; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t{y} * width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<uint8_t> jpeg(data, data + size);
  jpeg_destroy_compress(&info);
  std::free(data);
  return jpeg;
}

// The same frame without its Huffman table segments, as cameras send MJPEG (the standard tables are implied).
std::vector<uint8_t> WithoutHuffmanTables(const std::vector<uint8_t>& jpeg) {
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
    const size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (jpeg[at + 1] != 0xC4) out.insert(out.end(), jpeg.begin() + at, jpeg.begin() + at + 2 + length);
    at += 2 + length;
  }
  out.insert(out.end(), jpeg.begin() + at, jpeg.end());
  return out;
}

// djpeg's decoding of a frame, packed RGB rows from the top.
std::vector<uint8_t> DecodeWithDjpeg(const std::vector<uint8_t>& jpeg) {
  return qdcemu::testing::djpeg_rgb(jpeg.data(), jpeg.size(), kWidth, kHeight);
}

uint32_t FourCC(const char* code) {
  return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 | uint32_t(uint8_t(code[2])) << 16 |
         uint32_t(uint8_t(code[3])) << 24;
}

struct OutputFormat {
  const char* name;
  uint32_t outputClass;
  uint32_t bits;
  uint32_t fourcc;
  uint32_t kind;
  size_t bytesPerPixel;
};

const OutputFormat kRgb24{"RGB 24", PICN20_CLASS_RGB, 24, 0, PICN20_KIND_RGB, 3};
const OutputFormat kRgb16{"RGB 16", PICN20_CLASS_RGB, 16, 0, PICN20_KIND_RGB, 2};
const OutputFormat kUyvy{"UYVY", PICN20_CLASS_YUV, 16, FourCC("UYVY"), PICN20_KIND_YUV, 2};
const OutputFormat kYuy2{"YUY2", PICN20_CLASS_YUV, 16, FourCC("YUY2"), PICN20_KIND_YUV, 2};

class Picn20Test : public testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA("picn20");
    ASSERT_NE(module_, nullptr);
    query_ = reinterpret_cast<PICN20_QUERY_PROC>(GetProcAddress(module_, "PegasusQuery"));
    phase_ = reinterpret_cast<PICN20_PHASE_PROC>(GetProcAddress(module_, "Pegasus"));
    ASSERT_NE(query_, nullptr);
    ASSERT_NE(phase_, nullptr);
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  static void Put(std::vector<uint8_t>& block, unsigned at, uint32_t value) { std::memcpy(&block[at], &value, 4); }
  static void PutPointer(std::vector<uint8_t>& block, unsigned at, const void* p) {
    Put(block, at, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
  }
  static int32_t Status(const std::vector<uint8_t>& block) {
    int32_t status;
    std::memcpy(&status, &block[PICN20_AT_STATUS], 4);
    return status;
  }

  // The block as the camera library fills it before the query.
  static std::vector<uint8_t> BlockFor(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> block(PICN20_BLOCK_SIZE, 0);
    Put(block, PICN20_AT_BLOCK_SIZE, PICN20_BLOCK_SIZE);
    block[PICN20_AT_HEADER_0] = 20;
    block[PICN20_AT_HEADER_1] = 1;
    PutPointer(block, PICN20_AT_FRAME_START, frame.data());
    PutPointer(block, PICN20_AT_FRAME_START_2, frame.data());
    PutPointer(block, PICN20_AT_FRAME_END, frame.data() + frame.size());
    PutPointer(block, PICN20_AT_FRAME_END_2, frame.data() + frame.size());
    Put(block, PICN20_AT_ONE, 1);
    Put(block, PICN20_AT_QUERY_MARK, PICN20_QUERY_MARK);
    return block;
  }

  // The whole call sequence; the answer of the first phase that fails, or PICN20_DONE.
  int32_t Run(std::vector<uint8_t>& block, const OutputFormat& format, std::vector<uint8_t>& output) {
    if (query_(block.data()) != PICN20_QUERY_OK) return -1;
    Put(block, PICN20_AT_OPERATION, PICN20_OPERATION_DECODE);
    Put(block, PICN20_AT_OUTPUT_CLASS, format.outputClass);
    Put(block, PICN20_AT_OUTPUT_BITS, format.bits);
    if (format.fourcc != 0) Put(block, PICN20_AT_OUTPUT_FOURCC, format.fourcc);
    if (int32_t answer = phase_(block.data(), PICN20_PHASE_SET_UP); answer != PICN20_DONE) return answer;
    PutPointer(block, PICN20_AT_OUTPUT_START, output.data());
    for (unsigned at : {PICN20_AT_OUTPUT_END, PICN20_AT_OUTPUT_END_2, PICN20_AT_OUTPUT_END_3}) {
      PutPointer(block, at, output.data() + output.size());
    }
    Put(block, PICN20_AT_OUTPUT_KIND, format.kind);
    if (int32_t answer = phase_(block.data(), PICN20_PHASE_DECODE); answer != PICN20_DONE) return answer;
    return phase_(block.data(), PICN20_PHASE_FINISH);
  }

  std::vector<uint8_t> Decode(const std::vector<uint8_t>& frame, const OutputFormat& format) {
    std::vector<uint8_t> block = BlockFor(frame);
    std::vector<uint8_t> output(size_t{kWidth} * kHeight * format.bytesPerPixel, 0xCD);
    const int32_t answer = Run(block, format, output);
    EXPECT_EQ(answer, PICN20_DONE) << format.name << " status " << Status(block);
    return answer == PICN20_DONE ? output : std::vector<uint8_t>{};
  }

  HMODULE module_ = nullptr;
  PICN20_QUERY_PROC query_ = nullptr;
  PICN20_PHASE_PROC phase_ = nullptr;
};

TEST_F(Picn20Test, RgbOutputsAreDjpegsPictureAsBottomUpBitmaps) {
  const std::vector<uint8_t> frame = EncodeJpeg(qdcemu::test_pattern(kWidth, kHeight, 5), kWidth, kHeight);
  const std::vector<uint8_t> reference = DecodeWithDjpeg(frame);
  ASSERT_FALSE(reference.empty()) << "djpeg could not decode the frame";

  // Cameras leave out the Huffman tables and may pad after the end of the picture: the picture stays the same.
  std::vector<uint8_t> padded = WithoutHuffmanTables(frame);
  ASSERT_LT(padded.size(), frame.size());
  padded.insert(padded.end(), 100, 0x00);

  for (const std::vector<uint8_t>* input : {&frame, static_cast<const std::vector<uint8_t>*>(&padded)}) {
    const std::vector<uint8_t> bgr = Decode(*input, kRgb24);
    const std::vector<uint8_t> rgb16 = Decode(*input, kRgb16);
    ASSERT_EQ(bgr.size(), size_t{kWidth} * kHeight * 3);
    ASSERT_EQ(rgb16.size(), size_t{kWidth} * kHeight * 2);
    for (unsigned y = 0; y < kHeight; ++y) {
      for (unsigned x = 0; x < kWidth; ++x) {
        const uint8_t* want = &reference[(size_t{y} * kWidth + x) * 3];
        const size_t row = kHeight - 1 - y;  // bitmaps hold the bottom row first
        const uint8_t* got = &bgr[(row * kWidth + x) * 3];
        ASSERT_EQ(got[0], want[2]) << x << "," << y;
        ASSERT_EQ(got[1], want[1]) << x << "," << y;
        ASSERT_EQ(got[2], want[0]) << x << "," << y;
        const unsigned word = rgb16[(row * kWidth + x) * 2] | rgb16[(row * kWidth + x) * 2 + 1] << 8;
        ASSERT_EQ(word, unsigned(want[0] >> 3) << 10 | unsigned(want[1] >> 3) << 5 | unsigned(want[2] >> 3))
            << x << "," << y;
      }
    }
  }
}

TEST_F(Picn20Test, YuvOutputsCarryThePatternsBlackAndWhiteInStudioRange) {
  // Flat pictures, so that the only changes come from the conversion: white and black give the ends of the
  // studio range, with neutral chroma, in each of the two byte orders.
  struct Case {
    const OutputFormat* format;
    uint8_t grey;
    uint8_t luma;
  };
  const Case cases[] = {{&kUyvy, 255, 235}, {&kUyvy, 0, 16}, {&kYuy2, 255, 235}, {&kYuy2, 0, 16}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> flat(size_t{kWidth} * kHeight * 3, c.grey);
    const std::vector<uint8_t> yuv = Decode(EncodeJpeg(flat, kWidth, kHeight), *c.format);
    ASSERT_EQ(yuv.size(), size_t{kWidth} * kHeight * 2);
    const bool uyvy = c.format == &kUyvy;
    for (size_t i = 0; i < yuv.size(); i += 4) {
      const uint8_t y0 = uyvy ? yuv[i + 1] : yuv[i], y1 = uyvy ? yuv[i + 3] : yuv[i + 2];
      const uint8_t u = uyvy ? yuv[i] : yuv[i + 1], v = uyvy ? yuv[i + 2] : yuv[i + 3];
      ASSERT_NEAR(y0, c.luma, 1) << c.format->name << " at " << i;
      ASSERT_NEAR(y1, c.luma, 1) << c.format->name << " at " << i;
      ASSERT_NEAR(u, 128, 1) << c.format->name << " at " << i;
      ASSERT_NEAR(v, 128, 1) << c.format->name << " at " << i;
    }
  }

  // The pattern's white marker block sits at the top left: YUV rows run from the top.
  const std::vector<uint8_t> yuv = Decode(EncodeJpeg(qdcemu::test_pattern(kWidth, kHeight, 0), kWidth, kHeight), kYuy2);
  ASSERT_FALSE(yuv.empty());
  EXPECT_GT(yuv[(4 * kWidth + 4) * 2], 200);                 // inside the white block
  EXPECT_LT(yuv[(4 * kWidth + 40) * 2], 40);                 // the black band beside it
}

TEST_F(Picn20Test, RefusalsAnswerTwoWithTheirStatus) {
  const std::vector<uint8_t> frame = EncodeJpeg(qdcemu::test_pattern(kWidth, kHeight, 1), kWidth, kHeight);
  const size_t exact = size_t{kWidth} * kHeight * 3;

  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    size_t capacity;
    uint32_t outputClass;
    int32_t status;
  };
  const std::vector<uint8_t> cut(frame.begin(), frame.begin() + frame.size() / 2);
  const std::vector<uint8_t> garbage(500, 0x5A);
  const Case cases[] = {
      {"a frame cut in half", cut, exact, PICN20_CLASS_RGB, PICN20_STATUS_BAD_FRAME},
      {"bytes that are no JPEG", garbage, exact, PICN20_CLASS_RGB, PICN20_STATUS_BAD_FRAME},
      {"an output one byte short", frame, exact - 1, PICN20_CLASS_RGB, PICN20_STATUS_BAD_OUTPUT},
      {"an unknown output class", frame, exact, 0x123456, PICN20_STATUS_BAD_BLOCK},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> block = BlockFor(c.frame);
    std::vector<uint8_t> output(c.capacity);
    OutputFormat format = kRgb24;
    format.outputClass = c.outputClass;
    EXPECT_EQ(Run(block, format, output), PICN20_ERROR) << c.name;
    EXPECT_EQ(Status(block), c.status) << c.name;
  }

  // The query wants the block's header and mark; the phases come in order.
  std::vector<uint8_t> block = BlockFor(frame);
  Put(block, PICN20_AT_QUERY_MARK, 0);
  EXPECT_EQ(query_(block.data()), 0);
  block = BlockFor(frame);
  ASSERT_EQ(query_(block.data()), PICN20_QUERY_OK);
  Put(block, PICN20_AT_OPERATION, PICN20_OPERATION_DECODE);
  Put(block, PICN20_AT_OUTPUT_CLASS, PICN20_CLASS_RGB);
  Put(block, PICN20_AT_OUTPUT_BITS, 24);
  EXPECT_EQ(phase_(block.data(), PICN20_PHASE_DECODE), PICN20_ERROR);
  EXPECT_EQ(Status(block), PICN20_STATUS_BAD_PHASE);
  EXPECT_EQ(phase_(block.data(), 3), PICN20_ERROR);
  EXPECT_EQ(Status(block), PICN20_STATUS_BAD_PHASE);
}

}  // namespace
