// The frame every device I/O control of the camera shares: one buffer carries request and reply, byte 0 is the
// one-byte result, and each family has a fixed header whose size is the smallest buffer the driver accepts.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qdc518/control_codes.h>

// The number every family's version request answers, and the stream-class companion's bind block carries.
constexpr uint16_t InterfaceVersion = 81;

// Byte 0 as the camera library sends it; a byte still reading this after a call was never decided by the driver.
constexpr uint8_t RESULT_NOT_SET = 0xFF;

// The five families of requests. Each owns a block of 0x100 function numbers.
enum class RequestFamily : uint8_t { CameraTransport, Debug, VideoForWindows, VideoProperty, StillImage };

struct RequestFamilyFrame {
  RequestFamily family;
  uint32_t firstFunction;  // the family's block is firstFunction .. firstFunction + 0xFF
  uint32_t lastFunction;   // the last function number that exists
  uint32_t headerSize;     // the header that starts every buffer: the smallest input and output length accepted
  uint32_t versionOffset;  // where the version request answers InterfaceVersion (u16)
};

// Header sizes of the families (CtiRequestHeader, DbgRequestHeader, VfwRequestHeader, VpiRequestHeader,
// PtpRequestHeader).
constexpr uint32_t CTI_HEADER_SIZE = 20;
constexpr uint32_t DBG_HEADER_SIZE = 20;
constexpr uint32_t VFW_HEADER_SIZE = 44;
constexpr uint32_t VPI_HEADER_SIZE = 28;
constexpr uint32_t PTP_HEADER_SIZE = 28;

// Where each family's version request answers InterfaceVersion; the debug family also answers a u32 0 at byte 8.
constexpr uint32_t CTI_VERSION_OFFSET = 16;
constexpr uint32_t DBG_VERSION_OFFSET = 12;
constexpr uint32_t DBG_VERSION_ZERO_OFFSET = 8;
constexpr uint32_t VFW_VERSION_OFFSET = 8;
constexpr uint32_t VPI_VERSION_OFFSET = 4;
constexpr uint32_t PTP_VERSION_OFFSET = 8;

inline constexpr RequestFamilyFrame kRequestFamilies[] = {
    {RequestFamily::CameraTransport, 0x000, 0x007, CTI_HEADER_SIZE, CTI_VERSION_OFFSET},
    {RequestFamily::Debug, 0x100, 0x10B, DBG_HEADER_SIZE, DBG_VERSION_OFFSET},
    {RequestFamily::VideoForWindows, 0x200, 0x209, VFW_HEADER_SIZE, VFW_VERSION_OFFSET},
    {RequestFamily::VideoProperty, 0x300, 0x307, VPI_HEADER_SIZE, VPI_VERSION_OFFSET},
    {RequestFamily::StillImage, 0x400, 0x408, PTP_HEADER_SIZE, PTP_VERSION_OFFSET},
};

// The family whose block of function numbers holds this code, or nullptr (a code outside every block).
constexpr const RequestFamilyFrame* QdcRequestFamilyOf(uint32_t code) {
  const int32_t function = QdcFunctionNumber(code);
  if (function < 0) return nullptr;
  for (const RequestFamilyFrame& frame : kRequestFamilies)
    if (static_cast<uint32_t>(function) >= frame.firstFunction &&
        static_cast<uint32_t>(function) <= frame.firstFunction + 0xFF)
      return &frame;
  return nullptr;
}

// Every family's version field lies inside its header.
static_assert(CTI_VERSION_OFFSET + 2 <= CTI_HEADER_SIZE && DBG_VERSION_OFFSET + 2 <= DBG_HEADER_SIZE &&
              VFW_VERSION_OFFSET + 2 <= VFW_HEADER_SIZE && VPI_VERSION_OFFSET + 2 <= VPI_HEADER_SIZE &&
              PTP_VERSION_OFFSET + 2 <= PTP_HEADER_SIZE);
static_assert(QdcRequestFamilyOf(IOCTL_VFW_READ_FRAME)->headerSize == 44);
static_assert(QdcRequestFamilyOf(0x2214FC) == nullptr);

// The one-byte result of the camera transport, debug and still-image families.
enum TransportResult : uint8_t {
  TRANSPORT_SUCCESS = 0x00,
  TRANSPORT_FAILED = 0x01,           // the operation failed
  TRANSPORT_PROTOCOL_ERROR = 0x03,   // a phase out of order, an unknown operation or no more data
  TRANSPORT_SHORT_TRANSFER = 0x05,   // a control transfer moved fewer bytes than asked
  TRANSPORT_NO_MEMORY = 0x06,
  TRANSPORT_IN_USE = 0x07,           // the open is refused
  TRANSPORT_NO_ALTERNATE = 0x30,     // the camera's alternate setting could not be selected
  TRANSPORT_LOCKED = 0x31,           // the lock or the camera is held by another
  TRANSPORT_NOT_OWNER = 0x32,        // not the owner of the lock
  TRANSPORT_NO_SUCH_TASK = 0x33,
  TRANSPORT_CONTROL_FAILED = 0x34,   // a vendor control request failed
  TRANSPORT_BULK_FAILED = 0x35,      // a bulk transfer failed or the camera sent its error packet
  TRANSPORT_ABORTED = 0x36,
  TRANSPORT_OVERRUN = 0x37,          // the camera sent more bulk data than asked
  TRANSPORT_NO_LOCK_HOLDER = 0x38,
  TRANSPORT_NOT_SUPPORTED = 0x42,
};

// The one-byte result of the Video for Windows and video property families.
enum VfwStatus : uint8_t {
  VFW_STATUS_SUCCESS = 0x00,
  VFW_STATUS_FAILURE = 0x01,
  VFW_STATUS_UNRECOGNISED = 0x02,    // request or state not recognised
  VFW_STATUS_NO_MEMORY = 0x06,
  VFW_STATUS_TOO_MANY_STREAMS = 0x07,
  VFW_STATUS_DEVICE_ERROR = 0x08,
  VFW_STATUS_BAD_FORMAT_INDEX = 0x10,
  VFW_STATUS_NO_SUCH_STREAM = 0x11,
};

static_assert(sizeof(TransportResult) == 1 && sizeof(VfwStatus) == 1);
