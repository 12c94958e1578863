// The stream descriptor and the video formats: the ranges of both sensor families, the default size and its grid,
// matching full and discrete formats, the data intersection (a range refused, a size query, a built format), the
// format lock, the device event sets, and that everything allocated goes at tear-down.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <platform/pool.h>
#include <qdc518/properties.h>

#include "device_extension.h"
#include "stream_data.h"

namespace {

// Exercises the stream-data module directly on a zeroed DeviceExtension, with no device, machine
// or companion behind it. SetUp initialises the extension, tests add ranges through AddCameraRange
// or StreamData_AddFormat, and Range reads back what the module stored. Format and Intersect then
// play the client, deriving a full format or an intersection request from a stored range. All
// state sits in the one extension, so a range has to be added before Range or Format is used, and
// a test that starts over calls StreamData_Terminate before StreamData_Initialise. TearDown counts
// the pool blocks, so a block left behind by a tested path fails that test.
struct SensorRange {
  // Becomes the suffix of the parameterised test's name, so it must be unique, not empty and made
  // only of letters, digits and underscores.
  const char* family;
  ULONG maxWidth, maxHeight;
};

// What the camera bring-up registers: MJPG, 24 bits, 64 x 56 up to the sensor's size, steps 16 x 8, 30 to 1 fps.
NTSTATUS AddCameraRange(DeviceExtension* extension, ULONG maxWidth, ULONG maxHeight) {
  // The two zeros before the GUID are flags. With them the range reports samples of varying size
  // and bTemporalCompression set, because a compression flag of 0 stands for a compressed stream.
  return StreamData_AddFormat(extension, STREAMDATA_FOURCC_MJPG, 24, 64, 56, maxWidth, maxHeight, 16, 8, 30, 1, 0, 0,
                              &GuidQDCMJPEG);
}

// GoogleTest builds a new fixture object for each test, so ranges, locks and event tables of one
// test cannot reach the next.
class StreamDescriptor : public ::testing::Test {
 protected:
  void SetUp() override {
    extension_ = std::make_unique<DeviceExtension>();
    // Fields outside the stream data start at zero too, as they do in a device extension fresh
    // from IoCreateDevice.
    std::memset(extension_.get(), 0, sizeof(DeviceExtension));
    // A fatal failure here skips the test body but not TearDown, so StreamData_Terminate then runs
    // on an extension whose initialisation failed.
    ASSERT_EQ(StreamData_Initialise(Ext()), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Terminate must come before the count, since it gives back the information block, the array
    // and the ranges. Armed allocation failures belong to the pool and not to the extension, so
    // they are cleared here or they would carry over into the next test.
    StreamData_Terminate(Ext());
    platform::pool::clear_failures();
    EXPECT_EQ(platform::pool::outstanding(STREAMDATA_POOL_TAG).blocks, 0u) << "tear-down frees every \"stda\" block";
  }

  DeviceExtension* Ext() { return extension_.get(); }
  // Returns a reference into the module's own pool memory, so it must not be used after
  // StreamData_Terminate or, for a locked range, after the unlock. The index has to be below
  // NumberOfFormatArrayEntries. While a format is locked, index 0 is the locked range and not the
  // first one registered.
  const KS_DATARANGE_VIDEO& Range(ULONG index) {
    return *reinterpret_cast<const KS_DATARANGE_VIDEO*>(StreamData_GetStreamDataPtr(Ext())->StreamFormatsArray[index]);
  }

  // A video format as a client builds it from a range: the range's head and video-info header with a size.
  KS_DATAFORMAT_VIDEOINFOHEADER Format(ULONG index, LONG width, LONG height) {
    const KS_DATARANGE_VIDEO& range = Range(index);
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat = range.DataRange;
    // The copied head still carries the range's 296 bytes as its size, while the format built here
    // is 152 bytes long.
    format.DataFormat.FormatSize = sizeof(format);
    format.VideoInfoHeader = range.VideoInfoHeader;
    // Only width and height change. biSizeImage and SampleSize keep the values of the range's
    // default size, which does no harm in the matching tests because the match goes by size,
    // compression and GUIDs.
    format.VideoInfoHeader.bmiHeader.biWidth = width;
    format.VideoInfoHeader.bmiHeader.biHeight = height;
    return format;
  }

  NTSTATUS Intersect(const KS_DATARANGE_VIDEO& requested, void* buffer, ULONG size, ULONG* count,
                     ULONG stream = 0) {
    // The cast is needed because the request structure holds a pointer to a non-const range. The
    // buffer size selects the kind of answer: 4 bytes ask for the size of the format, a larger
    // buffer asks for the format itself.
    STREAM_DATA_INTERSECT_INFO info{stream, const_cast<PKSDATARANGE>(&requested.DataRange), buffer, size};
    return StreamFormat_GetFormatFromRange(Ext(), &info, count);
  }

  std::unique_ptr<DeviceExtension> extension_;
};

// Adds the sensor parameter to the common fixture, so SetUp and TearDown also run once for each
// family.
class SensorRanges : public StreamDescriptor, public ::testing::WithParamInterface<SensorRange> {};

TEST_P(SensorRanges, RangeFieldsFollowTheSensorsLimits) {
  const SensorRange& sensor = GetParam();
  ASSERT_EQ(AddCameraRange(Ext(), sensor.maxWidth, sensor.maxHeight), STATUS_SUCCESS);
  ASSERT_EQ(StreamData_GetStreamCount(Ext()), 1u);
  PHW_STREAM_INFORMATION info = StreamData_GetStreamDataPtr(Ext());
  EXPECT_EQ(info->NumberOfPossibleInstances, 1u);
  EXPECT_EQ(info->DataFlow, KSPIN_DATAFLOW_OUT);
  EXPECT_EQ(info->NumberOfFormatArrayEntries, 1u);
  EXPECT_EQ(info->NumStreamPropArrayEntries, 2u);
  EXPECT_TRUE(IsEqualGUID(*info->StreamPropertiesArray[0].Set, KSPROPSETID_Connection));
  EXPECT_EQ(info->StreamPropertiesArray[0].PropertyItem[0].MinData, sizeof(KSALLOCATOR_FRAMING));
  EXPECT_TRUE(IsEqualGUID(*info->StreamPropertiesArray[1].Set, PROPSETID_VIDCAP_DROPPEDFRAMES));
  EXPECT_EQ(info->StreamPropertiesArray[1].PropertyItem[0].MinData, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S));
  EXPECT_TRUE(IsEqualGUID(*info->Category, PINNAME_VIDEO_CAPTURE));
  EXPECT_EQ(info->MediumsCount, 1u);

  const KS_DATARANGE_VIDEO& range = Range(0);
  // The MJPG size rule is two bytes a pixel plus 608. For 352 x 288 that is 101376 * 2 + 608 =
  // 203360, and for 640 x 480 it is 307200 * 2 + 608 = 615008.
  const ULONG maxSize = sensor.maxWidth * sensor.maxHeight * 2 + 608;
  EXPECT_EQ(range.DataRange.FormatSize, 296u);
  EXPECT_EQ(range.DataRange.SampleSize, maxSize);
  EXPECT_TRUE(IsEqualGUID(range.DataRange.MajorFormat, KSDATAFORMAT_TYPE_VIDEO));
  EXPECT_TRUE(IsEqualGUID(range.DataRange.SubFormat, GuidQDCMJPEG));
  EXPECT_TRUE(IsEqualGUID(range.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO));
  EXPECT_FALSE(range.bFixedSizeSamples);
  EXPECT_TRUE(range.bTemporalCompression) << "compression flag 0";
  const KS_VIDEO_STREAM_CONFIG_CAPS& caps = range.ConfigCaps;
  EXPECT_EQ(caps.MaxOutputSize.cx, LONG(sensor.maxWidth));
  EXPECT_EQ(caps.MaxCroppingSize.cy, LONG(sensor.maxHeight));
  EXPECT_EQ(caps.MinOutputSize.cx, 64);
  EXPECT_EQ(caps.MinCroppingSize.cy, 56);
  EXPECT_EQ(caps.OutputGranularityX, 16);
  EXPECT_EQ(caps.CropAlignY, 8);
  // Frame intervals are in units of 100 ns, so the highest rate gives the shortest interval:
  // 10000000 / 30 is cut to 333333, and 1 frame a second gives 10000000.
  EXPECT_EQ(caps.MinFrameInterval, 333333);
  EXPECT_EQ(caps.MaxFrameInterval, 10000000);
  EXPECT_EQ(caps.MinBitsPerSecond, 64 * 56 * 2 + 608);
  EXPECT_EQ(caps.MaxBitsPerSecond, LONG(maxSize * 30));
  EXPECT_EQ(range.VideoInfoHeader.dwBitRate, maxSize * 30);
  EXPECT_EQ(range.VideoInfoHeader.AvgTimePerFrame, 333333);
  const KS_BITMAPINFOHEADER& bitmap = range.VideoInfoHeader.bmiHeader;
  EXPECT_EQ(bitmap.biSize, 40u);
  // The default is half the maximum. Both halves already lie on the 16 x 8 grid that starts at 64
  // x 56: 176 is 64 + 7 * 16 and 144 is 56 + 11 * 8, so no rounding shows here.
  EXPECT_EQ(ULONG(bitmap.biWidth), sensor.maxWidth / 2);
  EXPECT_EQ(ULONG(bitmap.biHeight), sensor.maxHeight / 2);
  EXPECT_EQ(bitmap.biPlanes, 1);
  EXPECT_EQ(bitmap.biBitCount, 24);
  EXPECT_EQ(bitmap.biCompression, STREAMDATA_FOURCC_MJPG);
  EXPECT_EQ(bitmap.biSizeImage, (sensor.maxWidth / 2) * (sensor.maxHeight / 2) * 2 + 608);
}

// The lambda names the two runs after their family instead of by index, so a failure shows at once
// which sensor it concerns.
INSTANTIATE_TEST_SUITE_P(BothFamilies, SensorRanges,
                         ::testing::Values(SensorRange{"CIF", 352, 288}, SensorRange{"VGA", 640, 480}),
                         [](const auto& info) { return std::string(info.param.family); });

TEST_F(StreamDescriptor, KnownSizesOfBothFamilies) {
  ASSERT_EQ(AddCameraRange(Ext(), 352, 288), STATUS_SUCCESS);
  EXPECT_EQ(Range(0).VideoInfoHeader.bmiHeader.biSizeImage, 51296u);
  EXPECT_EQ(Range(0).DataRange.SampleSize, 203360u);
  EXPECT_EQ(Range(0).ConfigCaps.MaxBitsPerSecond, 6100800);
  EXPECT_EQ(Range(0).ConfigCaps.MinBitsPerSecond, 7776);
  // Starting over empties the list, so the 640 x 480 range lands at index 0. Without it the range
  // would be appended at index 1 and Range(0) would still show 352 x 288.
  StreamData_Terminate(Ext());
  StreamData_Initialise(Ext());
  ASSERT_EQ(AddCameraRange(Ext(), 640, 480), STATUS_SUCCESS);
  EXPECT_EQ(Range(0).VideoInfoHeader.bmiHeader.biWidth, 320);
  EXPECT_EQ(Range(0).VideoInfoHeader.bmiHeader.biHeight, 240);
  EXPECT_EQ(Range(0).VideoInfoHeader.bmiHeader.biSizeImage, 154208u);
}

TEST_F(StreamDescriptor, DefaultSizeLiesOnTheGrid) {
  // The grid starts at the minimum and not at zero. Half of 350 is 175, which is 111 above 64; six
  // whole steps of 16 fit, giving 160. The last row shows the difference: 50 is 40 above 10, five
  // steps of 7 give 45, whereas a multiple of 7 would be 49. A step of 0 leaves the half as it is.
  struct Case {
    ULONG minW, minH, maxW, maxH, stepW, stepH;
    LONG width, height;
  } cases[] = {
      {64, 56, 352, 288, 16, 8, 176, 144},
      {64, 56, 350, 290, 16, 8, 160, 144},   // 175 and 145 are lowered onto the grid
      {64, 56, 100, 90, 16, 8, 64, 56},      // half the maximum is below the minimum
      {64, 56, 350, 290, 0, 0, 175, 145},    // no grid
      {10, 10, 100, 100, 7, 3, 45, 49},
  };
  for (const Case& c : cases) {
    StreamData_Terminate(Ext());
    StreamData_Initialise(Ext());
    ASSERT_EQ(StreamData_AddFormat(Ext(), STREAMDATA_FOURCC_MJPG, 24, c.minW, c.minH, c.maxW, c.maxH, c.stepW, c.stepH,
                                   30, 1, 0, 0, &GuidQDCMJPEG),
              STATUS_SUCCESS);
    const KS_BITMAPINFOHEADER& bitmap = Range(0).VideoInfoHeader.bmiHeader;
    EXPECT_EQ(bitmap.biWidth, c.width) << c.maxW << " x " << c.maxH << " step " << c.stepW;
    EXPECT_EQ(bitmap.biHeight, c.height) << c.maxW << " x " << c.maxH << " step " << c.stepH;
    EXPECT_EQ(bitmap.biSizeImage, ULONG(c.width * c.height * 2 + 608));
  }
}

TEST_F(StreamDescriptor, ImageSizesByFourcc) {
  // The range rule and the intersection rule are separate functions and need not agree. For RGB at
  // 13 x 2 and 24 bits a row is 39 bytes, so the range rule gives 78, while the intersection pads
  // each row to 40 and gives 80.
  struct Case {
    ULONG fourcc;
    LONG w, h;
    ULONG bits;
    ULONG range, intersection;
  } cases[] = {
      {STREAMDATA_FOURCC_QDCX, 160, 120, 8, 20224, 21360},
      {STREAMDATA_FOURCC_MJPG, 176, 144, 24, 51296, 51296},
      {KS_BI_RGB, 320, 240, 24, 230400, 230400},
      {KS_BI_RGB, 13, 2, 24, 78, 80},        // rows padded to 4 bytes in the intersection
      {KS_BI_RGB, 13, -2, 24, 0, 80},        // a top-down height counts by its magnitude there
      {KsFourcc('Y', 'U', 'Y', '2'), 10, 10, 16, 200, 200},
  };
  for (const Case& c : cases) {
    ULONG size = 0;
    // The range rule is asked only for positive heights; the 0 in the top-down row is a filler
    // that is not compared.
    if (c.h > 0) {
      ASSERT_TRUE(StreamData_RangeImageSize(c.fourcc, c.w, c.h, c.bits, &size));
      EXPECT_EQ(size, c.range) << c.w << " x " << c.h;
    }
    ASSERT_TRUE(StreamData_IntersectionImageSize(c.fourcc, c.w, c.h, c.bits, &size));
    EXPECT_EQ(size, c.intersection) << c.w << " x " << c.h;
  }
  ULONG size = 0;
  // 0x10000 * 0x10000 is 2 to the 32nd, which a 32-bit product would turn into 0. The result would
  // then be a plausible 608 bytes, so the function has to report failure instead. A negative width
  // is refused as well, unlike a negative RGB height.
  EXPECT_FALSE(StreamData_IntersectionImageSize(STREAMDATA_FOURCC_MJPG, 0x10000, 0x10000, 24, &size))
      << "a size that does not fit in 32 bits is refused, not wrapped";
  EXPECT_FALSE(StreamData_IntersectionImageSize(STREAMDATA_FOURCC_MJPG, -100, 100, 24, &size));
  EXPECT_FALSE(StreamData_IntersectionImageSize(KS_BI_RGB, 0x7FFFFFFF, 0x7FFFFFFF, 32, &size));
}

TEST_F(StreamDescriptor, SetDefaultFormatSizeOnlyOnTheFirstRangesGrid) {
  EXPECT_EQ(StreamData_SetDefaultFormatSize(Ext(), 176, 144), STATUS_UNSUCCESSFUL) << "no range yet";
  ASSERT_EQ(AddCameraRange(Ext(), 352, 288), STATUS_SUCCESS);
  ASSERT_EQ(AddCameraRange(Ext(), 640, 480), STATUS_SUCCESS);
  // A size is accepted only between the first range's minimum and maximum and on its grid. 640 x
  // 480 is refused although the second range offers it, because that range is not consulted.
  struct Case {
    ULONG w, h;
    NTSTATUS status;
  } cases[] = {
      {352, 288, STATUS_SUCCESS}, {360, 288, STATUS_UNSUCCESSFUL}, {352, 290, STATUS_UNSUCCESSFUL},
      {64, 56, STATUS_SUCCESS},   {48, 56, STATUS_UNSUCCESSFUL},   {640, 480, STATUS_UNSUCCESSFUL},
      {320, 240, STATUS_SUCCESS},
  };
  // Holds the size expected after each step, starting from the default of the 352 x 288 range. A
  // refused size must leave the last accepted one in place, so these change on success only.
  LONG width = 176, height = 144;
  for (const Case& c : cases) {
    EXPECT_EQ(StreamData_SetDefaultFormatSize(Ext(), c.w, c.h), c.status) << c.w << " x " << c.h;
    if (c.status == STATUS_SUCCESS) width = LONG(c.w), height = LONG(c.h);
    const KS_BITMAPINFOHEADER& bitmap = Range(0).VideoInfoHeader.bmiHeader;
    EXPECT_EQ(bitmap.biWidth, width);
    EXPECT_EQ(bitmap.biHeight, height);
    EXPECT_EQ(bitmap.biSizeImage, ULONG(width * height * 2 + 608));
  }
  EXPECT_EQ(Range(1).VideoInfoHeader.bmiHeader.biWidth, 320) << "the second range keeps its own default";
  EXPECT_EQ(Range(0).DataRange.SampleSize, 203360u) << "nothing else of the range changes";
}

TEST_F(StreamDescriptor, MatchingAFullFormat) {
  ASSERT_EQ(AddCameraRange(Ext(), 352, 288), STATUS_SUCCESS);
  // The second range differs in compression and has a coarse grid of 160 x 120, which makes 320 x
  // 240 its only size besides the minimum in each direction.
  ASSERT_EQ(StreamData_AddFormat(Ext(), KS_BI_RGB, 24, 160, 120, 320, 240, 160, 120, 15, 1, 1, 1, &GuidQDCMJPEG),
            STATUS_SUCCESS);
  // Width 170 fails because 170 - 64 = 106 is no multiple of 16, and height 146 because 146 - 56 =
  // 90 is no multiple of 8. The formats all start from the first range, so the RGB rows need only
  // a new compression to reach the second; its 24 bits already agree.
  struct Case {
    const char* what;
    LONG w, h;
    void (*change)(KS_DATAFORMAT_VIDEOINFOHEADER&);
    bool matches;
    ULONG index;
  } cases[] = {
      {"CIF size", 320, 240, nullptr, true, 0},
      {"above the maximum", 640, 480, nullptr, false, 0},
      {"off the width grid", 170, 144, nullptr, false, 0},
      {"off the height grid", 176, 146, nullptr, false, 0},
      {"the smallest", 64, 56, nullptr, true, 0},
      {"below the minimum", 48, 56, nullptr, false, 0},
      {"another major type", 176, 144, [](auto& f) { f.DataFormat.MajorFormat.Data1 ^= 1; }, false, 0},
      {"another specifier", 176, 144, [](auto& f) { f.DataFormat.Specifier.Data1 ^= 1; }, false, 0},
      {"another compression", 176, 144, [](auto& f) { f.VideoInfoHeader.bmiHeader.biCompression = 0x31313131; },
       false, 0},
      {"its size is not looked at", 176, 144, [](auto& f) { f.DataFormat.FormatSize = 7; }, true, 0},
      {"an RGB size of the second range", 320, 240,
       [](auto& f) { f.VideoInfoHeader.bmiHeader.biCompression = KS_BI_RGB; }, true, 1},
      {"RGB compares the bit count", 320, 240,
       [](auto& f) {
         f.VideoInfoHeader.bmiHeader.biCompression = KS_BI_RGB;
         f.VideoInfoHeader.bmiHeader.biBitCount = 16;
       },
       false, 0},
  };
  for (const Case& c : cases) {
    KS_DATAFORMAT_VIDEOINFOHEADER format = Format(0, c.w, c.h);
    if (c.change) c.change(format);
    ULONG index = 99;
    EXPECT_EQ(bool(StreamFormat_GetFormatIndex(Ext(), &format, 0, &index)), c.matches) << c.what;
    if (c.matches) {
      EXPECT_EQ(index, c.index) << c.what;
    }
    const KS_BITMAPINFOHEADER& bitmap = format.VideoInfoHeader.bmiHeader;
    // The discrete lookup gets width, height, bit count and compression but no format head. Rows
    // that fail only because of a major type or specifier therefore succeed here, and the
    // expectation picks them out by their text, so renaming those rows changes the test.
    EXPECT_EQ(bool(StreamFormat_GetFormatIndexDiscreet(Ext(), 0, &index, ULONG(bitmap.biWidth), ULONG(bitmap.biHeight),
                                                       bitmap.biBitCount, bitmap.biCompression)),
              c.matches || std::strstr(c.what, "another major") || std::strstr(c.what, "another specifier"))
        << c.what << " (discrete values compare no GUID)";
  }
  KS_DATAFORMAT_VIDEOINFOHEADER format = Format(0, 176, 144);
  ULONG index = 0;
  EXPECT_FALSE(StreamFormat_GetFormatIndex(Ext(), &format, 1, &index)) << "there is no second stream";
}

TEST_F(StreamDescriptor, ComparingFormats) {
  ASSERT_EQ(AddCameraRange(Ext(), 352, 288), STATUS_SUCCESS);
  KS_DATAFORMAT_VIDEOINFOHEADER a = Format(0, 176, 144), b = Format(0, 176, 144), c = Format(0, 352, 288),
                                off = Format(0, 170, 144);
  b.VideoInfoHeader.AvgTimePerFrame = 666666;
  EXPECT_TRUE(StreamFormat_CompareFormats(Ext(), &a, &b, 0)) << "same range and size; the frame time is not compared";
  EXPECT_FALSE(StreamFormat_CompareFormats(Ext(), &a, &c, 0));
  // Comparing a format with itself still fails when its width is off the grid, so equality alone
  // is not enough.
  EXPECT_FALSE(StreamFormat_CompareFormats(Ext(), &off, &off, 0)) << "both must match a range";
}

TEST_F(StreamDescriptor, IntersectionBuildsAFormatFromAMatchingRange) {
  ASSERT_EQ(AddCameraRange(Ext(), 640, 480), STATUS_SUCCESS);
  KS_DATARANGE_VIDEO requested = Range(0);

  ULONG count = 99, answer = 0;
  // A buffer of exactly 4 bytes is answered with the needed size, and the count then reports the 4
  // bytes written and not the 152 of the format.
  ASSERT_EQ(Intersect(requested, &answer, 4, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(answer, 152u) << "a 4-byte buffer asks for the size";

  requested.VideoInfoHeader.bmiHeader.biWidth = 320;
  requested.VideoInfoHeader.bmiHeader.biHeight = 240;
  requested.VideoInfoHeader.AvgTimePerFrame = 666666;
  unsigned char room[200];
  std::memset(room, 0xCC, sizeof(room));
  // One byte short of 152 is refused. The larger buffer that follows is filled only up to byte
  // 151, which the 0xCC pattern makes visible.
  EXPECT_EQ(Intersect(requested, room, 151, &count), STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(Intersect(requested, room, sizeof(room), &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 152u);
  const auto* format = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(room);
  EXPECT_EQ(format->DataFormat.FormatSize, 152u);
  EXPECT_EQ(format->DataFormat.SampleSize, 154208u);
  EXPECT_TRUE(IsEqualGUID(format->DataFormat.SubFormat, GuidQDCMJPEG));
  EXPECT_EQ(format->VideoInfoHeader.bmiHeader.biWidth, 320);
  EXPECT_EQ(format->VideoInfoHeader.bmiHeader.biSizeImage, 154208u);
  EXPECT_EQ(format->VideoInfoHeader.AvgTimePerFrame, 666666) << "the client's video-info header is kept";
  EXPECT_EQ(room[152], 0xCC) << "nothing is written past the format";
  ULONG index = 9;
  EXPECT_TRUE(StreamFormat_GetFormatIndex(Ext(), format, 0, &index)) << "the format built matches the range";
}

TEST_F(StreamDescriptor, IntersectionUsesTheFourccsOwnSizeRule) {
  // With this fourcc the two size rules differ for the same 160 x 120 at 8 bits: 20224 in the
  // range, 21360 in the intersection. The format must carry the intersection's value in both size
  // fields.
  ASSERT_EQ(StreamData_AddFormat(Ext(), STREAMDATA_FOURCC_QDCX, 8, 160, 120, 320, 240, 16, 8, 30, 1, 0, 0,
                                 &GuidQDCMJPEG),
            STATUS_SUCCESS);
  KS_DATARANGE_VIDEO requested = Range(0);
  EXPECT_EQ(Range(0).VideoInfoHeader.bmiHeader.biSizeImage, 20224u) << "160 x 120 at 8 bits by the range rule";
  requested.VideoInfoHeader.bmiHeader.biWidth = 160;
  requested.VideoInfoHeader.bmiHeader.biHeight = 120;
  KS_DATAFORMAT_VIDEOINFOHEADER format{};
  ULONG count = 0;
  ASSERT_EQ(Intersect(requested, &format, sizeof(format), &count), STATUS_SUCCESS);
  EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biSizeImage, 21360u);
  EXPECT_EQ(format.DataFormat.SampleSize, 21360u);
}

TEST_F(StreamDescriptor, IntersectionRefusalsAndMisses) {
  ASSERT_EQ(AddCameraRange(Ext(), 352, 288), STATUS_SUCCESS);
  // A range that does not match is no error: the call succeeds with no bytes, or with the answer 0
  // to a size query. STATUS_NO_MATCH is kept for requests whose header or image size cannot be
  // used. A bitmap header size of 0xFFFFFFA0 added to the 112 bytes in front of it would wrap to
  // 16 in 32 bits, so it must be refused before any sum is trusted.
  struct Case {
    const char* what;
    void (*change)(KS_DATARANGE_VIDEO&);
    ULONG buffer;
    NTSTATUS status;
    ULONG count;
  } cases[] = {
      {"another subtype: no range matches", [](auto& r) { r.DataRange.SubFormat.Data1 ^= 1; }, 152, STATUS_SUCCESS, 0},
      {"another subtype, size query", [](auto& r) { r.DataRange.SubFormat.Data1 ^= 1; }, 4, STATUS_SUCCESS, 4},
      {"another range size", [](auto& r) { r.DataRange.FormatSize = 300; }, 152, STATUS_SUCCESS, 0},
      {"capabilities differ in one byte", [](auto& r) { r.ConfigCaps.StretchTapsX = 1; }, 152, STATUS_SUCCESS, 0},
      {"fixed-size flag differs", [](auto& r) { r.bFixedSizeSamples = TRUE; }, 152, STATUS_SUCCESS, 0},
      {"a bitmap header longer than 40 bytes", [](auto& r) { r.VideoInfoHeader.bmiHeader.biSize = 1064; }, 200,
       STATUS_NO_MATCH, 0},
      {"a huge bitmap header size", [](auto& r) { r.VideoInfoHeader.bmiHeader.biSize = 0xFFFFFFA0; }, 4,
       STATUS_NO_MATCH, 0},
      {"a bitmap header shorter than 40 bytes", [](auto& r) { r.VideoInfoHeader.bmiHeader.biSize = 12; }, 152,
       STATUS_NO_MATCH, 0},
      {"an image size beyond 32 bits",
       [](auto& r) {
         // The other fields still match the range, so this gets as far as the image size, where
         // the overflow gives STATUS_NO_MATCH and not the empty success of a mismatch.
         r.VideoInfoHeader.bmiHeader.biWidth = 0x10000;
         r.VideoInfoHeader.bmiHeader.biHeight = 0x10000;
       },
       152, STATUS_NO_MATCH, 0},
  };
  for (const Case& c : cases) {
    KS_DATARANGE_VIDEO requested = Range(0);
    c.change(requested);
    unsigned char room[200];
    std::memset(room, 0xCC, sizeof(room));
    ULONG count = 99;
    EXPECT_EQ(Intersect(requested, room, c.buffer, &count), c.status) << c.what;
    EXPECT_EQ(count, c.count) << c.what;
    if (c.count == 4) {
      // Starts at 1 so that the 0 checked below can only come from the driver's answer.
      ULONG answer = 1;
      std::memcpy(&answer, room, 4);
      EXPECT_EQ(answer, 0u) << c.what;
    }
  }
  KS_DATARANGE_VIDEO requested = Range(0);
  ULONG count = 0;
  unsigned char room[200];
  // The request itself is one that stream 0 would accept, so only the stream number 1 can cause
  // the refusal.
  EXPECT_EQ(Intersect(requested, room, sizeof(room), &count, 1), STATUS_TOO_MANY_NODES);
}

TEST_F(StreamDescriptor, IntersectionWithoutAnyRangeRefusesTheStream) {
  KS_DATARANGE_VIDEO requested{};
  ULONG count = 0;
  unsigned char room[200];
  EXPECT_EQ(Intersect(requested, room, sizeof(room), &count), STATUS_TOO_MANY_NODES) << "no pin before the bring-up";
}

TEST_F(StreamDescriptor, SecondRangeKeepsTheFirstFirst) {
  ASSERT_EQ(AddCameraRange(Ext(), 352, 288), STATUS_SUCCESS);
  ASSERT_EQ(AddCameraRange(Ext(), 640, 480), STATUS_SUCCESS);
  PHW_STREAM_INFORMATION info = StreamData_GetStreamDataPtr(Ext());
  ASSERT_EQ(info->NumberOfFormatArrayEntries, 2u);
  EXPECT_EQ(Range(0).ConfigCaps.MaxOutputSize.cx, 352);
  EXPECT_EQ(Range(1).ConfigCaps.MaxOutputSize.cx, 640);
  EXPECT_EQ(StreamData_GetAllowedInstanceCount(Ext(), 0), 1u);
  // Both ranges belong to the one stream; a second range does not create a stream 1, which
  // therefore allows no instances.
  EXPECT_EQ(StreamData_GetAllowedInstanceCount(Ext(), 1), 0u);
}

TEST_F(StreamDescriptor, AddFormatWithoutMemoryLeavesTheListAsItWas) {
  ASSERT_EQ(AddCameraRange(Ext(), 352, 288), STATUS_SUCCESS);
  // Adding a range to an existing list takes at least two allocations. Failing the first and then
  // the second covers both the early exit and the path that has to free the block it already got.
  for (unsigned skip = 0; skip < 2; ++skip) {
    platform::pool::fail_allocations(STREAMDATA_POOL_TAG, skip, 1);
    EXPECT_EQ(AddCameraRange(Ext(), 640, 480), STATUS_INSUFFICIENT_RESOURCES) << "failure after " << skip;
    platform::pool::clear_failures();
    EXPECT_EQ(StreamData_GetStreamDataPtr(Ext())->NumberOfFormatArrayEntries, 1u);
    EXPECT_EQ(Range(0).ConfigCaps.MaxOutputSize.cx, 352);
  }
  EXPECT_EQ(platform::pool::outstanding(STREAMDATA_POOL_TAG).blocks, 3u) << "information, array and one range";
}

TEST_F(StreamDescriptor, LockNarrowsTheListToTheFormatInUse) {
  ASSERT_EQ(AddCameraRange(Ext(), 352, 288), STATUS_SUCCESS);
  ASSERT_EQ(AddCameraRange(Ext(), 640, 480), STATUS_SUCCESS);
  KS_DATAFORMAT_VIDEOINFOHEADER format = Format(1, 320, 240);
  // Sample size, bit rate and frame time are set to values the 640 x 480 range does not have, so
  // the checks below can tell that the locked range comes from the format. The bit rate is 154208
  // * 30 = 4626240.
  format.DataFormat.SampleSize = 154208;
  format.VideoInfoHeader.dwBitRate = 4626240;
  format.VideoInfoHeader.AvgTimePerFrame = 666666;
  ASSERT_EQ(StreamData_LockFormat(Ext(), &format, 1), STATUS_SUCCESS);

  PHW_STREAM_INFORMATION info = StreamData_GetStreamDataPtr(Ext());
  ASSERT_EQ(info->NumberOfFormatArrayEntries, 1u);
  const KS_DATARANGE_VIDEO& locked = Range(0);
  EXPECT_EQ(locked.DataRange.FormatSize, 296u);
  EXPECT_EQ(locked.DataRange.SampleSize, 154208u);
  EXPECT_TRUE(IsEqualGUID(locked.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO));
  EXPECT_EQ(locked.ConfigCaps.MinOutputSize.cx, 320);
  EXPECT_EQ(locked.ConfigCaps.MaxCroppingSize.cy, 240);
  // Minimum, maximum and step all equal the format's size, which leaves a grid with a single
  // point.
  EXPECT_EQ(locked.ConfigCaps.OutputGranularityX, 320);
  EXPECT_EQ(locked.ConfigCaps.CropAlignY, 240);
  EXPECT_EQ(locked.ConfigCaps.MinFrameInterval, 666666);
  EXPECT_EQ(locked.ConfigCaps.MaxBitsPerSecond, 4626240);
  EXPECT_EQ(std::memcmp(&locked.VideoInfoHeader, &format.VideoInfoHeader, sizeof(KS_VIDEOINFOHEADER)), 0);
  ULONG index = 9;
  EXPECT_TRUE(StreamFormat_GetFormatIndex(Ext(), &format, 0, &index));
  KS_DATAFORMAT_VIDEOINFOHEADER other = format;
  // 176 x 240 lies on the grid of both registered ranges, so without the lock this lookup would
  // succeed.
  other.VideoInfoHeader.bmiHeader.biWidth = 176;
  EXPECT_FALSE(StreamFormat_GetFormatIndex(Ext(), &other, 0, &index)) << "while locked, only the format in use matches";

  // The new range goes into the full list behind the lock. It becomes visible only after the
  // unlock, when three ranges are counted; the five blocks are then the information, the array and
  // those three ranges.
  ASSERT_EQ(AddCameraRange(Ext(), 352, 288), STATUS_SUCCESS);
  EXPECT_EQ(info->NumberOfFormatArrayEntries, 1u) << "a range added while locked does not undo the lock";

  StreamData_UnLockFormat(Ext());
  ASSERT_EQ(info->NumberOfFormatArrayEntries, 3u);
  EXPECT_EQ(Range(0).ConfigCaps.MaxOutputSize.cx, 352);
  EXPECT_EQ(Range(1).ConfigCaps.MaxOutputSize.cx, 640);
  EXPECT_EQ(platform::pool::outstanding(STREAMDATA_POOL_TAG).blocks, 5u) << "the locked range is freed";
}

TEST_F(StreamDescriptor, DeviceEventSetsFollowTheNotificationCatalogue) {
  EXPECT_EQ(StreamData_GetEventTableCount(Ext()), 2u);
  const KSEVENT_SET* sets = StreamData_GetEventTablePtr(Ext());
  ASSERT_NE(sets, nullptr);
  EXPECT_TRUE(IsEqualGUID(*sets[0].Set, GuidH4Notify));
  ASSERT_EQ(sets[0].EventsCount, 5u);
  EXPECT_TRUE(IsEqualGUID(*sets[1].Set, Guid518Notify));
  ASSERT_EQ(sets[1].EventsCount, 35u);
  for (ULONG i = 0; i < 5; ++i) EXPECT_EQ(sets[0].EventItem[i].EventId, i);
  // Event ids are not table positions in the second set: entry 16 has id 32, and the last two
  // entries hold 50 before 49. Code that looks up an event must compare EventId instead of
  // indexing by it.
  EXPECT_EQ(sets[1].EventItem[16].EventId, 32u);
  EXPECT_EQ(sets[1].EventItem[33].EventId, 50u);
  EXPECT_EQ(sets[1].EventItem[34].EventId, 49u);
  EXPECT_EQ(sets[1].EventItem[0].DataInput, 16u);
  EXPECT_EQ(sets[1].EventItem[0].ExtraEntryData, 0u);
  EXPECT_EQ(StreamData_GetEventTablePtr(Ext()), sets) << "built once";
}

TEST_F(StreamDescriptor, EventSetsWithoutMemoryAreTriedAgain) {
  // Building the sets takes at least three allocations, and each of them fails once here. A failed
  // build frees what it had and remembers nothing, so the last call can still succeed on the same
  // extension.
  for (unsigned skip = 0; skip < 3; ++skip) {
    platform::pool::fail_allocations(STREAMDATA_POOL_TAG, skip, 1);
    EXPECT_EQ(StreamData_GetEventTablePtr(Ext()), nullptr) << "failure after " << skip;
    platform::pool::clear_failures();
    EXPECT_EQ(platform::pool::outstanding(STREAMDATA_POOL_TAG).blocks, 0u) << "nothing stays after a failure";
  }
  EXPECT_NE(StreamData_GetEventTablePtr(Ext()), nullptr);
}

TEST_F(StreamDescriptor, ConstantFilterData) {
  // No range is added in this test: topology, mediums, category and pin direction are available
  // without one, and most are fetched without an extension.
  const KSTOPOLOGY* topology = StreamData_GetTopologyPtr();
  ASSERT_EQ(topology->CategoriesCount, 2u);
  EXPECT_TRUE(IsEqualGUID(topology->Categories[0], KSCATEGORY_VIDEO));
  EXPECT_TRUE(IsEqualGUID(topology->Categories[1], KSCATEGORY_CAPTURE));
  EXPECT_EQ(topology->TopologyNodesCount, 0u);
  EXPECT_EQ(StreamData_GetMediumCount(), 1u);
  EXPECT_TRUE(IsEqualGUID(StreamData_GetMediumsPtr()->Set, KSMEDIUMSETID_Standard));
  EXPECT_TRUE(IsEqualGUID(*StreamData_GetCategoriesPtr(), PINNAME_VIDEO_CAPTURE));
  EXPECT_EQ(*StreamData_GetPinDirectionsPtr(), TRUE);
  EXPECT_EQ(StreamData_GetPropertyTableCount(Ext()), 3u);
}

}  // namespace
