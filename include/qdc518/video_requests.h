// The request layouts of the Video for Windows family (IOCTL_VFW_*) and of the video property family
// (IOCTL_VPI_*), as the driver reads them and the camera library fills them: the 44-byte and 28-byte headers
// that start every buffer of each family, the 20-byte video format record and the 36-byte format range record.
// All fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nt/basetypes.h>
#include <qdc518/request_frame.h>

// ---- Video for Windows family ---------------------------------------------------------------------------------

// The size of the parameter area that follows the stream id in every request of the family.
constexpr uint32_t VFW_PARAMETER_AREA_SIZE = 36;

// The start of every buffer of the family. IOCTL_VFW_READ_FRAME carries the frame after it (byte 44 on).
struct VfwRequestHeader {
  uint8_t Result;  // VfwStatus, sent as RESULT_NOT_SET
  uint8_t Padding[3];
  uint32_t StreamId;  // 0 = none
  uint8_t Parameters[VFW_PARAMETER_AREA_SIZE];
};
static_assert(sizeof(VfwRequestHeader) == VFW_HEADER_SIZE && offsetof(VfwRequestHeader, StreamId) == 4 &&
              offsetof(VfwRequestHeader, Parameters) == 8);

// A video format as the library names it.
struct VideoFormatRecord {
  uint16_t Width;
  uint16_t Height;
  uint8_t BitCount;
  uint8_t Padding[3];
  uint32_t Compression;  // FOURCC, as biCompression
  uint32_t ImageSize;    // bytes
  uint32_t FramePeriod;  // whole milliseconds
};
static_assert(sizeof(VideoFormatRecord) == 20 && offsetof(VideoFormatRecord, BitCount) == 4 &&
              offsetof(VideoFormatRecord, Compression) == 8 && offsetof(VideoFormatRecord, ImageSize) == 12 &&
              offsetof(VideoFormatRecord, FramePeriod) == 16);

// One format range of the stream: the parameter area of IOCTL_VFW_GET_STREAM_INFO.
struct FormatRangeRecord {
  uint16_t FormatCount;  // out
  uint16_t FormatIndex;  // in, left as sent
  uint16_t WidthStep;
  uint16_t HeightStep;
  uint16_t MinWidth;
  uint16_t MinHeight;
  uint16_t MaxWidth;
  uint16_t MaxHeight;
  VideoFormatRecord DefaultFormat;  // the range's default size
};
static_assert(sizeof(FormatRangeRecord) == VFW_PARAMETER_AREA_SIZE && offsetof(FormatRangeRecord, FormatIndex) == 2 &&
              offsetof(FormatRangeRecord, MinWidth) == 8 && offsetof(FormatRangeRecord, MaxWidth) == 12 &&
              offsetof(FormatRangeRecord, DefaultFormat) == 16);

// Where the requests keep their values, from the start of the buffer.
constexpr uint32_t VFW_FORMAT_OFFSET = 8;          // VideoFormatRecord of open, propose and set format
constexpr uint32_t VFW_NEW_STREAM_ID_OFFSET = 8;   // the new stream id, answered by an open (also at byte 4)
constexpr uint32_t VFW_STATE_OFFSET = 8;           // u32 VfW state of get and set state
constexpr uint32_t VFW_RANGE_OFFSET = 8;           // FormatRangeRecord of the stream information
constexpr uint32_t VFW_FORMAT_INDEX_OFFSET = 10;   // u16 format index asked for
constexpr uint32_t VFW_VENDOR_ID_OFFSET = 8;       // u32 USB vendor id
constexpr uint32_t VFW_PRODUCT_ID_OFFSET = 12;     // u32 USB product id
constexpr uint32_t VFW_CAPACITY_OFFSET = 8;        // u32 room for the frame, in bytes
constexpr uint32_t VFW_DELIVERED_OFFSET = 12;      // u32 frame bytes delivered
constexpr uint32_t VFW_FRAME_OFFSET = VFW_HEADER_SIZE;  // the frame itself

// Stream states as the family names them, in both directions.
enum : uint32_t {
  VFW_STATE_STOP = 0,
  VFW_STATE_PAUSE = 1,
  VFW_STATE_RUN = 2,
};

// ---- video property family ------------------------------------------------------------------------------------

// The start of every buffer of the family; a property value follows it (byte 28 on).
struct VpiRequestHeader {
  uint8_t Result;  // VfwStatus, sent as RESULT_NOT_SET
  uint8_t Padding[3];
  GUID Set;     // property or notification set
  uint32_t Id;  // property or notification id
  uint32_t Length;  // value length in bytes, or the event handle value of a notification request
};
static_assert(sizeof(VpiRequestHeader) == VPI_HEADER_SIZE && offsetof(VpiRequestHeader, Set) == 4 &&
              offsetof(VpiRequestHeader, Id) == 20 && offsetof(VpiRequestHeader, Length) == 24);

constexpr uint32_t VPI_VALUE_OFFSET = VPI_HEADER_SIZE;  // the property value
constexpr uint32_t VPI_VENDOR_ID_OFFSET = 4;            // u32 USB vendor id
constexpr uint32_t VPI_PRODUCT_ID_OFFSET = 8;           // u32 USB product id
