// Video formats from the stream's clients against the capture pin's ranges: the data intersection over a
// client's range (any size it announces, any contents, any answer buffer), format matching, comparing and the
// format lock over a client's format, on ranges registered from the sensor's limits (also from the input).
//
// Input: u8 range count (1-3), each range: u8 kind (0 MJPG, 1 the chip's own code, 2 RGB), u8 bit count, u16
// minimum width, u16 minimum height, u16 maximum width, u16 maximum height, u8 width step, u8 height step,
// u8 fastest rate, u8 slowest rate; u16 default width, u16 default height; then requests, each: u8 kind
// (0 intersection, 1 format), u8 the range the client's bytes start from, u8 patch count and that many
// (u16 offset, u8 value) patches; for an intersection also u16 announced range size (0: as it is), u16 answer
// buffer size, u8 stream number.
#include <ntkernel.h>
#include <platform/pool.h>
#include <qdc518/properties.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "device_extension.h"
#include "fuzz_support.h"
#include "stream_data.h"
#include "stream_services.h"

// The property and notification catalogue is not part of this target: empty tables, which the catalogue's own
// definitions replace whenever it is linked.
__attribute__((weak)) ULONG CamData_GetVideoCapturePropertyTableCount() { return 0; }
__attribute__((weak)) const KSPROPERTY_SET* CamData_GetVideoCapturePropertyTablePtr() { return nullptr; }
__attribute__((weak)) const NotificationDescriptor* CamData_GetNotificationDescriptor(ULONG) { return nullptr; }

namespace {

constexpr ULONG kFourccs[] = {STREAMDATA_FOURCC_MJPG, STREAMDATA_FOURCC_QDCX, KS_BI_RGB};
constexpr size_t kLargestRange = 0x10000;

// A buffer of exactly `size` bytes from malloc (8-byte aligned, as kernel-streaming records need).
struct Exact {
  explicit Exact(size_t n) : size(n), bytes(static_cast<uint8_t*>(std::malloc(n ? n : 1))) {
    FUZZ_CHECK(bytes != nullptr, "out of memory");
  }
  ~Exact() { std::free(bytes); }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  size_t size;
  uint8_t* bytes;
};

void Patch(fuzz::Reader& in, std::vector<uint8_t>& bytes) {
  for (uint8_t n = in.u8(); n > 0; --n) {
    const uint16_t offset = in.u16();
    const uint8_t value = in.u8();
    if (!bytes.empty()) bytes[offset % bytes.size()] = value;
  }
}

const KS_DATARANGE_VIDEO* RegisteredRange(DeviceExtension* ext, ULONG index) {
  PHW_STREAM_INFORMATION info = StreamData_GetStreamDataPtr(ext);
  if (info == nullptr || info->NumberOfFormatArrayEntries == 0) return nullptr;
  return reinterpret_cast<const KS_DATARANGE_VIDEO*>(
      info->StreamFormatsArray[index % info->NumberOfFormatArrayEntries]);
}

NTSTATUS Intersect(DeviceExtension* ext, ULONG stream, const Exact& range, Exact& answer, ULONG* count) {
  STREAM_DATA_INTERSECT_INFO info = {};
  info.StreamNumber = stream;
  info.DataRange = reinterpret_cast<PKSDATARANGE>(range.bytes);
  info.DataFormatBuffer = answer.bytes;
  info.SizeOfDataFormatBuffer = static_cast<ULONG>(answer.size);
  *count = 0;
  const NTSTATUS status = StreamFormat_GetFormatFromRange(ext, &info, count);
  if (NT_SUCCESS(status))
    FUZZ_CHECK(*count <= answer.size, "the intersection answered %lu bytes into a buffer of %u",
               static_cast<unsigned long>(*count), unsigned(answer.size));
  return status;
}

// The format the intersection builds from a registered range, as a client would send it back.
std::vector<uint8_t> FormatFromRange(DeviceExtension* ext, const KS_DATARANGE_VIDEO* range) {
  Exact copy(sizeof(KS_DATARANGE_VIDEO));
  std::memcpy(copy.bytes, range, sizeof(KS_DATARANGE_VIDEO));
  Exact answer(STREAMDATA_VIDEO_FORMAT_SIZE);
  ULONG count = 0;
  if (Intersect(ext, 0, copy, answer, &count) != STATUS_SUCCESS || count != STREAMDATA_VIDEO_FORMAT_SIZE)
    return std::vector<uint8_t>(STREAMDATA_VIDEO_FORMAT_SIZE, 0);
  const auto* format = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(answer.bytes);
  FUZZ_CHECK(format->DataFormat.FormatSize == STREAMDATA_VIDEO_FORMAT_SIZE &&
                 format->DataFormat.SampleSize == format->VideoInfoHeader.bmiHeader.biSizeImage,
             "the format built does not describe itself");
  return std::vector<uint8_t>(answer.bytes, answer.bytes + count);
}

void ClientRange(DeviceExtension* ext, fuzz::Reader& in) {
  const KS_DATARANGE_VIDEO* base = RegisteredRange(ext, in.u8());
  std::vector<uint8_t> bytes(sizeof(KS_DATARANGE_VIDEO), 0);
  if (base != nullptr) std::memcpy(bytes.data(), base, sizeof(KS_DATARANGE_VIDEO));
  Patch(in, bytes);
  // The stream class hands over a range buffer that holds the size the range announces.
  const uint16_t announced = in.u16();
  const size_t size = announced == 0 ? bytes.size() : std::max<size_t>(announced, sizeof(KSDATARANGE));
  bytes.resize(std::min(size, kLargestRange), 0);
  Exact range(bytes.size());
  std::memcpy(range.bytes, bytes.data(), bytes.size());
  if (announced != 0) reinterpret_cast<PKSDATARANGE>(range.bytes)->FormatSize = static_cast<ULONG>(range.size);
  Exact answer(in.u16());
  ULONG count = 0;
  const NTSTATUS status = Intersect(ext, in.u8() % 2, range, answer, &count);
  if (status == STATUS_SUCCESS && count == STREAMDATA_VIDEO_FORMAT_SIZE) {
    const auto* format = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(answer.bytes);
    FUZZ_CHECK(format->DataFormat.FormatSize == count &&
                   format->DataFormat.SampleSize == format->VideoInfoHeader.bmiHeader.biSizeImage,
               "the format built does not describe itself");
  }
}

void ClientFormat(DeviceExtension* ext, fuzz::Reader& in) {
  const KS_DATARANGE_VIDEO* base = RegisteredRange(ext, in.u8());
  std::vector<uint8_t> bytes = base != nullptr ? FormatFromRange(ext, base)
                                               : std::vector<uint8_t>(STREAMDATA_VIDEO_FORMAT_SIZE, 0);
  Patch(in, bytes);
  Exact copy(STREAMDATA_VIDEO_FORMAT_SIZE);
  std::memcpy(copy.bytes, bytes.data(), STREAMDATA_VIDEO_FORMAT_SIZE);
  const auto* format = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(copy.bytes);
  const KS_BITMAPINFOHEADER& bitmap = format->VideoInfoHeader.bmiHeader;

  ULONG discrete = 0;
  StreamFormat_GetFormatIndexDiscreet(ext, 0, &discrete, static_cast<ULONG>(bitmap.biWidth),
                                      static_cast<ULONG>(bitmap.biHeight), bitmap.biBitCount, bitmap.biCompression);
  ULONG index = 0;
  if (!StreamFormat_GetFormatIndex(ext, format, 0, &index)) return;
  FUZZ_CHECK(StreamFormat_CompareFormats(ext, format, format, 0), "a format that matches differs from itself");
  // Locked to the format in use, the list holds one range, which that format matches.
  FUZZ_CHECK(StreamData_LockFormat(ext, format, index) == STATUS_SUCCESS, "a matching format could not be locked");
  FUZZ_CHECK(StreamData_GetStreamDataPtr(ext)->NumberOfFormatArrayEntries == 1, "the locked list is not one range");
  ULONG locked = 9;
  FUZZ_CHECK(StreamFormat_GetFormatIndex(ext, format, 0, &locked) && locked == 0,
             "the locked range does not match the format it was locked to");
  StreamData_UnLockFormat(ext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  auto ext = std::make_unique<DeviceExtension>();
  std::memset(ext.get(), 0, sizeof(DeviceExtension));
  const uint32_t blocksBefore = platform::pool::outstanding(STREAMDATA_POOL_TAG).blocks;
  StreamData_Initialise(ext.get());

  for (uint8_t n = in.u8() % 3 + 1; n > 0; --n) {
    const ULONG fourcc = kFourccs[in.u8() % 3];
    const ULONG bitCount = in.u8();
    const ULONG minW = in.u16(), minH = in.u16(), maxW = in.u16(), maxH = in.u16();
    const ULONG stepW = in.u8(), stepH = in.u8();
    const ULONG fastest = in.u8(), slowest = in.u8();
    StreamData_AddFormat(ext.get(), fourcc, bitCount, minW, minH, maxW, maxH, stepW, stepH, fastest, slowest,
                         fourcc == KS_BI_RGB, fourcc == KS_BI_RGB, &GuidQDCMJPEG);
  }
  const ULONG defaultW = in.u16();
  StreamData_SetDefaultFormatSize(ext.get(), defaultW, in.u16());

  // The driver's own well-formed ranges intersect with themselves into a format that matches them.
  if (PHW_STREAM_INFORMATION info = StreamData_GetStreamDataPtr(ext.get())) {
    for (ULONG i = 0; i < info->NumberOfFormatArrayEntries; ++i) {
      const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
      const KS_VIDEO_STREAM_CONFIG_CAPS& caps = range->ConfigCaps;
      // A range the bring-up could register: its minimum size within its maximum.
      if (caps.MinOutputSize.cx > caps.MaxOutputSize.cx || caps.MinOutputSize.cy > caps.MaxOutputSize.cy) continue;
      std::vector<uint8_t> format = FormatFromRange(ext.get(), range);
      const auto* built = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
      ULONG index = 99;
      if (built->DataFormat.FormatSize != 0)
        FUZZ_CHECK(StreamFormat_GetFormatIndex(ext.get(), built, 0, &index),
                   "the format built from range %lu matches no range", static_cast<unsigned long>(i));
    }
  }

  for (int requests = 0; requests < 16 && !in.empty(); ++requests) {
    if (in.u8() & 1)
      ClientFormat(ext.get(), in);
    else
      ClientRange(ext.get(), in);
  }

  StreamData_Terminate(ext.get());
  const uint32_t blocksAfter = platform::pool::outstanding(STREAMDATA_POOL_TAG).blocks;
  FUZZ_CHECK(blocksAfter == blocksBefore, "the stream descriptor left %u blocks behind",
             unsigned(blocksAfter - blocksBefore));
  return 0;
}
