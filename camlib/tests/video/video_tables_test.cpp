// The video path's rules on their own (the library's objects linked in): the image-size table, the decoded
// outputs of an MJPEG range and the camera format of an output format, passthrough and the exact-size rule of
// the decoder, the decoding library's parameter block as the library fills it, the capture-size choice, the
// format ranges, software orientation, and the DVM_FORMAT answers that need no camera.
#include <gtest/gtest.h>

#include "formats.h"
#include "frame_path.h"
#include "mjpeg_decoder.h"
#include "services.h"

#include <picn20.h>
#include <platform/machine.h>
#include <qdcemu/pattern.h>

#include <cstring>
#include <vector>

namespace {

using platform::machine::TestMachine;

// Takes the image size as given and never asks the size table, so a test can pass 0 or a plainly
// wrong size and see whether the library works its own size out from the dimensions.
VideoFormatRecord Format(uint16_t w, uint16_t h, uint8_t bits, uint32_t compression, uint32_t size = 0,
                         uint32_t period = 33) {
  VideoFormatRecord f{};
  f.Width = w;
  f.Height = h;
  f.BitCount = bits;
  f.Compression = compression;
  f.ImageSize = size;
  f.FramePeriod = period;
  return f;
}

// Wraps a format in a grid from 160x120 to 640x480 in steps of 8. The count of 3 and index of 1 do
// not describe the lists the tests build: they are set so that a copied field can be told from a
// zeroed one.
FormatRangeRecord Range(const VideoFormatRecord& f) {
  FormatRangeRecord r{};
  r.FormatCount = 3;
  r.FormatIndex = 1;
  r.WidthStep = r.HeightStep = 8;
  r.MinWidth = 160;
  r.MinHeight = 120;
  r.MaxWidth = 640;
  r.MaxHeight = 480;
  r.DefaultFormat = f;
  return r;
}

// A machine for the registry the error log writes to; the error bits start from nothing.
class VideoRules : public ::testing::Test {
 protected:
  // The debug settings belong to the library, not to the fixture, and error bits add up there, so
  // a bit set by an earlier test would otherwise show up in this one.
  void SetUp() override { Library_DebugSettings().UserModeErr = 0; }
  uint32_t ErrorBits() const { return Library_DebugSettings().UserModeErr; }
  TestMachine machine_{TestMachine::Options{.devices = 0}};
};

// Uncompressed and packed YUV sizes are width * height * bytes per pixel: 352 * 288 * 3 = 304128
// and 352 * 288 * 2 = 202752. The MJPEG sizes do not follow their 24 bits: they are two bytes a
// pixel plus 608, so 320x240 gives 153600 + 608 = 154208.
TEST(VideoImageSizes, TheTableGivesTheWorkedSizes) {
  struct Case {
    uint32_t compression, bits, w, h, size;
  } cases[] = {
      {kFourccQdcx, 8, 352, 288, 102400}, {kFourccMjpg, 24, 320, 240, 154208}, {kFourccYuy2, 16, 320, 240, 153600},
      {kFourccMjpg, 24, 640, 480, 615008}, {kCompressionRgb, 24, 352, 288, 304128},
      {kCompressionRgb, 16, 352, 288, 202752}, {kFourccUyvy, 16, 352, 288, 202752},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Format_ImageSize(c.compression, c.bits, c.w, c.h), c.size) << c.w << "x" << c.h << " " << c.bits;
}

// The enumerator's last argument selects the output, so the order of the expected rows is part of
// the rule. Each output keeps the range's limits, index, dimensions and frame period, but gets its
// own compression, bit count and size: the source's 203360 must not be carried over.
TEST(VideoDecodedOutputs, A24BitMjpegRangeOffersFourOutputsAndOtherRangesNone) {
  const FormatRangeRecord mjpeg = Range(Format(352, 288, 24, kFourccMjpg, 203360));
  struct Expected {
    uint32_t compression;
    uint8_t bits;
    uint32_t size;
  } expected[] = {{kCompressionRgb, 24, 304128}, {kCompressionRgb, 16, 202752}, {kFourccUyvy, 16, 202752},
                  {kFourccYuy2, 16, 202752}};
  for (uint32_t n = 0; n < 4; ++n) {
    FormatRangeRecord out{};
    ASSERT_EQ(MjpgDec_EnumOutputFormat(&mjpeg, &out, n), 1) << n;
    EXPECT_EQ(out.DefaultFormat.Compression, expected[n].compression) << n;
    EXPECT_EQ(out.DefaultFormat.BitCount, expected[n].bits) << n;
    EXPECT_EQ(out.DefaultFormat.ImageSize, expected[n].size) << n;
    EXPECT_EQ(out.DefaultFormat.Width, 352);
    EXPECT_EQ(out.DefaultFormat.FramePeriod, 33u);
    EXPECT_EQ(out.MinWidth, 160);
    EXPECT_EQ(out.MaxHeight, 480);
    EXPECT_EQ(out.FormatIndex, 1);
  }
  // Index 4 is the first one past the four outputs; the 0 is how a caller looping over the index
  // learns that the list has ended.
  FormatRangeRecord out{};
  EXPECT_EQ(MjpgDec_EnumOutputFormat(&mjpeg, &out, 4), 0);
  // Both conditions count: MJPEG at 16 bits is refused although its compression is right, and so
  // is a format with another compression.
  const FormatRangeRecord mjpeg16 = Range(Format(352, 288, 16, kFourccMjpg));
  const FormatRangeRecord raw = Range(Format(352, 288, 8, kFourccQdcx));
  EXPECT_EQ(MjpgDec_EnumOutputFormat(&mjpeg16, &out, 0), 0);
  EXPECT_EQ(MjpgDec_EnumOutputFormat(&raw, &out, 0), 0);
}

TEST(VideoDecodedOutputs, DecodedOutputsAreServedByThe24BitMjpegFormatOfTheirSize) {
  VideoFormatRecord camera{};
  // The bit count of 8 and the size of 1 do not fit UYVY on purpose. The format is still accepted,
  // and the camera format's size comes from its dimensions: 160 * 120 * 2 + 608 = 39008. The
  // period of 66 differs from the default 33, so a period that was not copied would be noticed.
  const VideoFormatRecord uyvy = Format(160, 120, 8, kFourccUyvy, 1, 66);
  ASSERT_EQ(MjpgDec_StreamFormat(&uyvy, &camera), 1);
  EXPECT_EQ(camera.Compression, kFourccMjpg);
  EXPECT_EQ(camera.BitCount, 24);
  EXPECT_EQ(camera.Width, 160);
  EXPECT_EQ(camera.Height, 120);
  EXPECT_EQ(camera.ImageSize, 39008u);
  EXPECT_EQ(camera.FramePeriod, 66u);
  for (const VideoFormatRecord& f : {Format(320, 240, 24, 0), Format(320, 240, 16, 0), Format(320, 240, 16, kFourccYuy2)}) {
    ASSERT_EQ(MjpgDec_StreamFormat(&f, &camera), 1);
    EXPECT_EQ(camera.ImageSize, 154208u);
  }
  // A 1x1 format serves as a marker: after each refusal its width must still be 1. The refused
  // formats are MJPEG itself, which needs no decoding, an 8-bit uncompressed one, and a QDCX one.
  VideoFormatRecord untouched = Format(1, 1, 1, 1);
  for (const VideoFormatRecord& f : {Format(320, 240, 24, kFourccMjpg), Format(320, 240, 8, 0), Format(8, 8, 8, kFourccQdcx)}) {
    EXPECT_EQ(MjpgDec_StreamFormat(&f, &untouched), 0);
    EXPECT_EQ(untouched.Width, 1) << "nothing written";
  }
}

TEST_F(VideoRules, PassthroughCopiesIntoARoomyBufferAndRefusesAShortOne) {
  MjpgDecoder decoder{};
  const VideoFormatRecord mjpeg = Format(320, 240, 24, kFourccMjpg, 154208);
  // The same format on both sides selects passthrough, so no decoding library is loaded and frames
  // are copied as they come.
  ASSERT_EQ(MjpgDec_Open(&decoder, &mjpeg, &mjpeg), 1);
  EXPECT_EQ(decoder.passthrough, 1u);
  EXPECT_EQ(decoder.library, nullptr);
  std::vector<uint8_t> frame(12000);
  // The bytes step by 7 and wrap at 256, so neighbouring bytes differ and a copy shifted by one
  // byte would not compare equal.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> out(20000, 0xEE);
  ASSERT_EQ(MjpgDec_Decode(&decoder, 12000, frame.data(), 20000, out.data()), 1);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin()));
  EXPECT_EQ(out[12000], 0xEE) << "only the frame's bytes are copied";
  EXPECT_EQ(ErrorBits(), 0u);
  // The capacity passed, not the vector's real length, decides: 10000 is less than the 12000-byte
  // frame, so the call fails and the size error is logged.
  EXPECT_EQ(MjpgDec_Decode(&decoder, 12000, frame.data(), 10000, out.data()), 0);
  EXPECT_EQ(ErrorBits(), LOG_ERROR_FRAME_SIZE);
  MjpgDec_Close(&decoder);
}

TEST_F(VideoRules, DecodingNeedsABufferOfExactlyTheDecodedSize) {
  MjpgDecoder decoder{};
  const VideoFormatRecord camera = Format(352, 288, 24, kFourccMjpg, 203360);
  const VideoFormatRecord rgb = Format(352, 288, 24, 0, 304128);
  ASSERT_EQ(MjpgDec_Open(&decoder, &rgb, &camera), 1);
  EXPECT_EQ(decoder.passthrough, 0u);
  EXPECT_NE(decoder.library, nullptr);
  EXPECT_EQ(decoder.expectedSize, 304128u);
  // The output vector has one byte more than the decoded size, 352 * 288 * 3 = 304128, so the
  // first call can truthfully offer a buffer that is too large. Passthrough would take a roomy
  // buffer; decoding does not.
  std::vector<uint8_t> frame(1000, 0), out(304129);
  EXPECT_EQ(MjpgDec_Decode(&decoder, 1000, frame.data(), 304129, out.data()), 0);
  EXPECT_EQ(ErrorBits(), LOG_ERROR_FRAME_SIZE);
  EXPECT_EQ(MjpgDec_Decode(&decoder, 1000, frame.data(), 304128, out.data()), 0) << "not a JPEG frame";
  // The size bit is still there from the first call, since bits are only added. The decode bit is
  // new and shows that the second call got past the size check and failed on the frame's content.
  EXPECT_EQ(ErrorBits(), LOG_ERROR_FRAME_SIZE | LOG_ERROR_FRAME_DECODE);
  MjpgDec_Close(&decoder);
}

// ---- The decoding library's block, as the library fills it ------------------------------------------------------

struct BlockLog {
  std::vector<std::vector<uint8_t>> seen;  // the block at the query and at each phase
  int32_t queryAnswer = PICN20_QUERY_OK;
  // No phase has the number 0, so by default the fake lets every phase succeed.
  int failPhase = 0;
  int32_t status = PICN20_STATUS_BAD_FRAME;
};
// The fakes are called through plain function pointers with no argument for a test's own data, so
// they reach their log and their scripted answers through this global. Each case must assign a new
// BlockLog first, or it would count the previous case's calls.
BlockLog gLog;

int32_t PICN20_API FakeQuery(uint8_t* block) {
  // The block is copied at the moment of the call because the library goes on filling the same
  // block between calls; a kept pointer would show only its final state.
  gLog.seen.emplace_back(block, block + PICN20_BLOCK_SIZE);
  return gLog.queryAnswer;
}
int32_t PICN20_API FakePhase(uint8_t* block, int32_t phase) {
  gLog.seen.emplace_back(block, block + PICN20_BLOCK_SIZE);
  if (phase != gLog.failPhase) return PICN20_DONE;
  // A failing phase reports in two places: the return value says that it failed, the status field
  // in the block says why. The status is written only here, so it has to be in place before the
  // error is returned.
  std::memcpy(block + PICN20_AT_STATUS, &gLog.status, 4);
  return PICN20_ERROR;
}

uint32_t At(const std::vector<uint8_t>& block, uint32_t offset) {
  uint32_t v;
  // Copies the four bytes out instead of casting the pointer, so the offset need not be aligned
  // for a uint32_t.
  std::memcpy(&v, block.data() + offset, 4);
  return v;
}

TEST(VideoDecoderBlock, TheBlockCarriesTheFrameTheOutputAndItsDescription) {
  struct Case {
    uint32_t compression, bits, outputClass, kind, fourcc;
  } cases[] = {
      {0, 24, PICN20_CLASS_RGB, PICN20_KIND_RGB, 0},
      {0, 16, PICN20_CLASS_RGB, PICN20_KIND_RGB, 0},
      {kFourccUyvy, 16, PICN20_CLASS_YUV, PICN20_KIND_YUV, kFourccUyvy},
      {kFourccYuy2, 16, PICN20_CLASS_YUV, PICN20_KIND_YUV, kFourccYuy2},
  };
  for (const Case& c : cases) {
    gLog = BlockLog{};
    MjpgDecoder decoder{};
    decoder.outputCompression = c.compression;
    decoder.outputBitCount = c.bits;
    // The entry points are put straight into the decoder, without MjpgDec_Open, so the run calls
    // the fakes and needs no real decoding library.
    decoder.pegasus = reinterpret_cast<FARPROC>(&FakePhase);
    decoder.pegasusQuery = reinterpret_cast<FARPROC>(&FakeQuery);
    std::vector<uint8_t> frame(5000), out(7000);
    const uint8_t* in = frame.data();
    uint8_t* o = out.data();
    uint32_t length = 5000, capacity = 7000;
    ASSERT_EQ(MjpgDec_RunLibrary(&in, &length, &o, &capacity, &decoder), 0);
    ASSERT_EQ(gLog.seen.size(), 4u) << "query, then phases 1, 2 and 4";
    // The block holds addresses in 32-bit fields, so the pointers are narrowed in the same way
    // before they are compared.
    const uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(frame.data()));
    const uint32_t outStart = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out.data()));
    const std::vector<uint8_t>& query = gLog.seen[0];
    EXPECT_EQ(At(query, 4), 2108u);
    EXPECT_EQ(query[8], 20);
    EXPECT_EQ(query[9], 1);
    EXPECT_EQ(At(query, 1184), start);
    EXPECT_EQ(At(query, 1188), start);
    // The end addresses point one past the last byte, start + 5000 for a 5000-byte frame.
    EXPECT_EQ(At(query, 1192), start + 5000);
    EXPECT_EQ(At(query, 1196), start + 5000);
    EXPECT_EQ(At(query, 1204), 1u);
    EXPECT_EQ(At(query, 1860), 32u);
    EXPECT_EQ(At(query, 16), 0u) << "the operation is set after the query";
    const std::vector<uint8_t>& setUp = gLog.seen[1];
    EXPECT_EQ(At(setUp, 16), 0x2B02u);
    EXPECT_EQ(At(setUp, 1844), c.outputClass);
    EXPECT_EQ(At(setUp, 1852), c.bits);
    EXPECT_EQ(At(setUp, 1932), c.fourcc);
    // The snapshots fix the order in which the block is filled: the input before the query, the
    // operation and output description before phase 1, and the output's addresses only before
    // phase 2.
    EXPECT_EQ(At(setUp, 1212), 0u) << "the output is given for the decode phase";
    const std::vector<uint8_t>& decode = gLog.seen[2];
    EXPECT_EQ(At(decode, 1212), outStart);
    for (uint32_t at : {1216u, 1220u, 1224u}) EXPECT_EQ(At(decode, at), outStart + 7000) << at;
    EXPECT_EQ(At(decode, 1232), c.kind);
  }
}

TEST(VideoDecoderBlock, ARefusedQueryAndAFailingPhaseEndTheRun) {
  struct Case {
    int32_t queryAnswer;
    int failPhase;
    int32_t status, result;
    size_t calls;
  } cases[] = {
      {0, 0, 0, -1009, 1},
      {PICN20_QUERY_OK, 1, -2, -2, 2},
      {PICN20_QUERY_OK, 2, -3, -3, 3},
      {PICN20_QUERY_OK, 4, -4, -4, 4},
      // An error answer with a status of 0 is still a failure.
      {PICN20_QUERY_OK, 2, 0, PICN20_STATUS_BAD_BLOCK, 3},
  };
  // The call count shows where the run stopped: a refused query gives 1 because no phase follows,
  // and a failure in phase 2 gives 3 (the query, phase 1, phase 2), so phase 4 was not tried. The
  // result is the block's status, except that a status of 0 is replaced, as it would read as
  // success.
  for (const Case& c : cases) {
    gLog = BlockLog{};
    gLog.queryAnswer = c.queryAnswer;
    gLog.failPhase = c.failPhase;
    gLog.status = c.status;
    MjpgDecoder decoder{};
    decoder.outputBitCount = 24;
    decoder.pegasus = reinterpret_cast<FARPROC>(&FakePhase);
    decoder.pegasusQuery = reinterpret_cast<FARPROC>(&FakeQuery);
    uint8_t frame[16] = {}, out[16] = {};
    const uint8_t* in = frame;
    uint8_t* o = out;
    uint32_t length = 16, capacity = 16;
    EXPECT_EQ(MjpgDec_RunLibrary(&in, &length, &o, &capacity, &decoder), c.result) << c.failPhase;
    EXPECT_EQ(gLog.seen.size(), c.calls) << c.failPhase;
  }
}

// ---- Capture sizes and ranges -----------------------------------------------------------------------------------

TEST(VideoCaptureSizes, TheModeChoosesTheSmallerOrTheLargerCaptureSize) {
  // The sizes run from the largest to the smallest, and the expected choices depend on it. For
  // 400x300, scaling up passes over 640x480 and takes 352x288, the first that is smaller; for
  // 160x120 all three are larger and the last, 320x240, is the nearest.
  const uint32_t sizes[][2] = {{640, 480}, {352, 288}, {320, 240}};
  struct Case {
    uint8_t mode;
    uint32_t w, h;
    bool taken;
    uint32_t tw, th;
  } cases[] = {
      {FULL_FIELD_NONE, 400, 300, false, 0, 0},
      {FULL_FIELD_SCALE_UP, 400, 300, true, 352, 288},   // the first smaller size
      {FULL_FIELD_SCALE_DOWN, 400, 300, true, 640, 480},  // the larger size
      {FULL_FIELD_SCALE_UP, 352, 288, false, 0, 0},      // a size the camera has stays
      {FULL_FIELD_SCALE_DOWN, 320, 240, false, 0, 0},
      {FULL_FIELD_SCALE_UP, 800, 600, true, 640, 480},
      {FULL_FIELD_SCALE_DOWN, 800, 600, false, 0, 0},    // nothing larger
      {FULL_FIELD_SCALE_UP, 160, 120, true, 320, 240},   // nothing smaller: the last larger one
      {FULL_FIELD_SCALE_DOWN, 160, 120, true, 320, 240},
      {FULL_FIELD_SCALE_UP, 600, 500, false, 0, 0},      // the largest is wider but lower: stays
  };
  for (const Case& c : cases) {
    uint32_t w = 0, h = 0;
    EXPECT_EQ(Format_PickCaptureSize(c.mode, sizes, 3, c.w, c.h, &w, &h), c.taken ? 1 : 0)
        << int(c.mode) << " " << c.w << "x" << c.h;
    if (c.taken) {
      EXPECT_EQ(w, c.tw) << int(c.mode) << " " << c.w << "x" << c.h;
      EXPECT_EQ(h, c.th);
    }
  }
  uint32_t w = 0, h = 0;
  EXPECT_EQ(Format_PickCaptureSize(FULL_FIELD_SCALE_UP, sizes, 0, 400, 300, &w, &h), 0) << "no sizes";
}

TEST(VideoFormatRanges, TheFirstRangeHoldingTheFormatIsFound) {
  // The three ranges share one grid and differ only in bit count and compression, so these alone
  // pick the entry. All carry FormatIndex 1, so the expected 0, 1 and 2 are positions in the list.
  // Both limits are inclusive, as 640x480 and 160x120 are found; 324 fails because 324 - 160 = 164
  // is not a multiple of 8.
  const FormatRangeRecord list[] = {Range(Format(320, 240, 24, 0)), Range(Format(320, 240, 16, 0)),
                                    Range(Format(320, 240, 24, kFourccMjpg))};
  struct Case {
    VideoFormatRecord f;
    int found;
    uint32_t index;
  } cases[] = {
      {Format(320, 240, 24, 0), 1, 0},  {Format(640, 480, 16, 0), 1, 1}, {Format(160, 120, 24, kFourccMjpg), 1, 2},
      {Format(324, 240, 24, 0), 0, 0},  // off the width step
      {Format(648, 480, 24, 0), 0, 0},  // too wide
      {Format(320, 112, 24, 0), 0, 0},  // too low
      {Format(320, 240, 24, kFourccYuy2), 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t index = 99;
    EXPECT_EQ(Format_FindRange(3, list, &c.f, &index), c.found) << c.f.Width << "x" << c.f.Height;
    if (c.found) {
      EXPECT_EQ(index, c.index);
    }
  }
}

// ---- Orientation ------------------------------------------------------------------------------------------------

std::vector<uint8_t> Pixels(const char* letters) {
  std::vector<uint8_t> p;
  // Each letter becomes one pixel of three different bytes, 'A' giving 65, 97, 129, so a turn that
  // reversed bytes instead of whole pixels would be caught.
  for (const char* c = letters; *c; ++c) p.insert(p.end(), {uint8_t(*c), uint8_t(*c + 32), uint8_t(*c + 64)});
  return p;
}

// Flip reverses the order of the rows, mirror the pixels within each row, and both together
// reverse the whole sequence. Odd widths and heights are included because their middle pixel or
// row has no partner to swap with.
TEST(VideoOrientation, MirrorFlipAndBothTurnThePicture) {
  struct Case {
    const char* picture;
    uint32_t w, h;
    int flip, mirror;
    const char* expected;
  } cases[] = {
      {"ABCD", 4, 1, 0, 1, "DCBA"},
      {"ABCDE", 5, 1, 0, 1, "EDCBA"},
      {"ABCDEFGHI", 3, 3, 1, 0, "GHIDEFABC"},
      {"ABCDEFGHI", 3, 3, 1, 1, "IHGFEDCBA"},  // the middle row reversed in place
      {"ABCDEFGH", 2, 4, 1, 1, "HGFEDCBA"},
      {"ABCD", 4, 1, 0, 0, "ABCD"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> p = Pixels(c.picture);
    FramePath_Orient(p.data(), c.w, c.h, c.flip, c.mirror);
    EXPECT_EQ(p, Pixels(c.expected)) << c.picture << " flip " << c.flip << " mirror " << c.mirror;
  }
}

TEST(VideoOrientation, TheTestPatternTurnedMatchesTheCamerasTurnedPattern) {
  for (int flip = 0; flip < 2; ++flip) {
    for (int mirror = 0; mirror < 2; ++mirror) {
      // The picture is made anew in each round because FramePath_Orient changes it in place. The
      // two functions take their switches in opposite order: flip then mirror for the orientation,
      // mirror then flip for the pattern.
      std::vector<uint8_t> picture = qdcemu::test_pattern(176, 144, 5);
      FramePath_Orient(picture.data(), 176, 144, flip, mirror);
      EXPECT_EQ(picture, qdcemu::test_pattern(176, 144, 5, 0, mirror != 0, flip != 0)) << flip << mirror;
    }
  }
}

// ---- DVM_FORMAT without a camera ----------------------------------------------------------------------------------

class FormatMessage : public VideoRules {
 protected:
  void SetUp() override {
    VideoRules::SetUp();
    VfwClient_Init(&client);
    output = Format(320, 240, 24, 0, 230400, 66);
    camera = Format(320, 240, 24, kFourccMjpg, 154208, 66);
    // The channel holds the addresses of the fixture's members, so a test sees what a message
    // changed by looking at output directly.
    channel = {&client, &path, &output, &camera, &request, &state, 0};
  }
  uint32_t Send(uint32_t flags, void* data, uint32_t size) {
    // The parameters are rebuilt for each message, but returned keeps its last value; a test that
    // checks it twice has to clear it in between.
    params = {&returned, data, size, nullptr, 0};
    return Format_ConfigureMessage(&channel, flags, &params);
  }
  static std::vector<uint8_t> Header(int32_t w, int32_t h, uint16_t bits, uint32_t compression, uint32_t size) {
    // Builds a 40-byte BITMAPINFOHEADER: size, width and height, one plane at offset 12, then bit
    // count, compression and image size. The other bytes stay 0, which lets a test compare a whole
    // answer with it.
    std::vector<uint8_t> b(40, 0);
    const uint32_t fields[] = {40, uint32_t(w), uint32_t(h)};
    std::memcpy(b.data(), fields, 12);
    b[12] = 1;
    std::memcpy(b.data() + 14, &bits, 2);
    std::memcpy(b.data() + 16, &compression, 4);
    std::memcpy(b.data() + 20, &size, 4);
    return b;
  }

  VfwStreamClient client;
  FramePath path{};
  VideoFormatRecord output, camera;
  FrameReadRequest* request = nullptr;
  uint32_t state = 0;
  FormatChannel channel;
  DWORD returned = 0;
  VIDEOCONFIGPARMS params{};
};

TEST_F(FormatMessage, QueriesSizesAndGetAnswerAsTheMessageTableSays) {
  EXPECT_EQ(Send(VIDEO_CONFIGURE_QUERYSIZE, nullptr, 0), DV_ERR_OK);
  EXPECT_EQ(returned, 40u);
  returned = 0;
  EXPECT_EQ(Send(VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_QUERYSIZE, nullptr, 0), DV_ERR_OK);
  EXPECT_EQ(returned, 40u);
  // These three share the bit 0x8000, which is enough for an OK without any data; the flags in the
  // next loop lack it.
  for (uint32_t flags : {0x8000u, 0x9000u, 0xA000u}) EXPECT_EQ(Send(flags, nullptr, 0), DV_ERR_OK) << flags;
  for (uint32_t flags : {0u, 0x0010u, 0x4000u, 0x1010u, 0x3000u}) EXPECT_EQ(Send(flags, nullptr, 0), DV_ERR_NOTSUPPORTED) << flags;

  std::vector<uint8_t> block(40, 0xCC);
  EXPECT_EQ(Send(VIDEO_CONFIGURE_GET, block.data(), 36), DV_ERR_SIZEFIELD);
  EXPECT_EQ(block[0], 0xCC) << "nothing written";
  ASSERT_EQ(Send(VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_CURRENT, block.data(), 40), DV_ERR_OK);
  EXPECT_EQ(block, Header(320, 240, 24, 0, 230400));
}

TEST_F(FormatMessage, SetIsRefusedWhileStreamingAndForAShortHeader) {
  std::vector<uint8_t> header = Header(640, 480, 24, 0, 921600);
  // The header is valid and would be a real change, so only the running stream can be the reason
  // for the refusal.
  channel.streamInitialised = 1;
  EXPECT_EQ(Send(VIDEO_CONFIGURE_SET, header.data(), 40), DV_ERR_STILLPLAYING);
  channel.streamInitialised = 0;
  EXPECT_EQ(Send(VIDEO_CONFIGURE_SET, header.data(), 39), DV_ERR_SIZEFIELD);
  EXPECT_EQ(output.Width, 320);
}

TEST_F(FormatMessage, AnUnchangedFormatIsTakenWithoutTouchingTheStream) {
  // The client has no device: any request would fail, so 0 shows that none was sent.
  std::vector<uint8_t> header = Header(320, 240, 24, 0, 230400);
  EXPECT_EQ(Send(VIDEO_CONFIGURE_SET, header.data(), 40), DV_ERR_OK);
  // An uncompressed bitmap may give its size as 0: the size table supplies it, so the format is still unchanged.
  header = Header(320, 240, 24, 0, 0);
  EXPECT_EQ(Send(VIDEO_CONFIGURE_SET, header.data(), 40), DV_ERR_OK);
  // Taking the header's 0 as it stands would have lost the size; the table gives 320 * 240 * 3 =
  // 230400.
  EXPECT_EQ(output.ImageSize, 230400u);
  EXPECT_EQ(output.FramePeriod, 66u) << "the frame period is kept";
  // A real change needs the camera, which this client does not have.
  header = Header(640, 480, 24, 0, 921600);
  EXPECT_EQ(Send(VIDEO_CONFIGURE_SET, header.data(), 40), DV_ERR_NOTSUPPORTED);
  EXPECT_EQ(output.Width, 320) << "a refused format changes nothing";
}

TEST_F(FormatMessage, AChannelIdNobodyHoldsAnswersOne) {
  std::vector<uint8_t> block(40);
  params = {&returned, block.data(), 40, nullptr, 0};
  // The same query is answered with OK on a channel that exists, so the error comes from looking
  // up the id.
  EXPECT_EQ(VfwFormatMessage(0x1234, VIDEO_CONFIGURE_QUERY, &params), DV_ERR_NONSPECIFIC);
}

}  // namespace
