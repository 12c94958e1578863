// The request layouts of the still-image family (IOCTL_PTP_*), as the driver reads them and the camera library
// fills them: the 28-byte heads of the transfer and class-command requests, and the PTP codes both sides speak.
// All fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nt/basetypes.h>
#include <qdc518/request_frame.h>

// ---- Request layouts ---------------------------------------------------------------------------------------

// Phases of a PTP transaction as the transfer request carries them.
enum : USHORT {
  PTP_PHASE_COMMAND = 1,
  PTP_PHASE_DATA = 2,
  PTP_PHASE_RESPONSE = 3,
};

// The 28-byte head of IOCTL_PTP_TRANSFER and of the small still-image requests; request and reply share it.
#pragma pack(push, 1)
struct PtpRequestHeader {
  UCHAR Result;  // TransportResult; sent as RESULT_NOT_SET
  UCHAR Padding[3];
  ULONG Channel;      // from IOCTL_PTP_OPEN or IOCTL_PTP_OPEN_WIA
  USHORT Phase;       // PTP_PHASE_*
  USHORT Code;        // in: operation code; out (response phase): response code
  ULONG Transaction;  // passed through unchanged
  ULONG Total;        // command (in): parameter bytes; data (out): length of the data phase; response (out):
                      // response parameter bytes
  ULONG Chunk;        // in: room in the data area; out: bytes placed in it by this reply
  ULONG Offset;       // data (out): position of this chunk; response (in): position within the parameters
};

// The 28-byte head of IOCTL_PTP_COMMAND, which carries one still-image class request.
struct PtpCommandHeader {
  UCHAR Result;
  UCHAR Padding[3];
  ULONG Channel;
  ULONG DataRoom;    // size of the data area that follows
  ULONG DataLength;  // bytes of data sent or returned
  ULONG Direction;   // 0 = data to the device
  USHORT ClassRequest;  // its low byte selects the handler
  USHORT Value;
  UCHAR Reserved[4];
};
#pragma pack(pop)

static_assert(sizeof(PtpRequestHeader) == PTP_HEADER_SIZE && sizeof(PtpCommandHeader) == PTP_HEADER_SIZE);
static_assert(offsetof(PtpRequestHeader, Channel) == 4 && offsetof(PtpRequestHeader, Phase) == 8 &&
              offsetof(PtpRequestHeader, Code) == 10 && offsetof(PtpRequestHeader, Transaction) == 12 &&
              offsetof(PtpRequestHeader, Total) == 16 && offsetof(PtpRequestHeader, Chunk) == 20 &&
              offsetof(PtpRequestHeader, Offset) == 24);
static_assert(offsetof(PtpCommandHeader, DataRoom) == 8 && offsetof(PtpCommandHeader, DataLength) == 12 &&
              offsetof(PtpCommandHeader, Direction) == 16 && offsetof(PtpCommandHeader, ClassRequest) == 20 &&
              offsetof(PtpCommandHeader, Value) == 22);

// Where the small requests answer: the new channel id (u32) of the two opens.
constexpr ULONG PTP_CHANNEL_REPLY_OFFSET = 8;
// The offset within the request of the part the responder's handlers see (phase onwards) and of the data.
constexpr ULONG PTP_REQUEST_PART_OFFSET = 8;
constexpr ULONG PTP_DATA_OFFSET = PTP_HEADER_SIZE;

// ---- PTP codes ---------------------------------------------------------------------------------------------

enum : USHORT {
  PTP_OC_GET_DEVICE_INFO = 0x1001,
  PTP_OC_OPEN_SESSION = 0x1002,
  PTP_OC_CLOSE_SESSION = 0x1003,
  PTP_OC_GET_STORAGE_IDS = 0x1004,
  PTP_OC_GET_STORAGE_INFO = 0x1005,
  PTP_OC_GET_NUM_OBJECTS = 0x1006,
  PTP_OC_GET_OBJECT_HANDLES = 0x1007,
  PTP_OC_GET_OBJECT_INFO = 0x1008,
  PTP_OC_GET_OBJECT = 0x1009,
  PTP_OC_GET_THUMB = 0x100A,
  PTP_OC_DELETE_OBJECT = 0x100B,
  PTP_OC_SEND_OBJECT_INFO = 0x100C,
  PTP_OC_SEND_OBJECT = 0x100D,
  PTP_OC_INITIATE_CAPTURE = 0x100E,
  PTP_OC_POWER_DOWN = 0x1013,
  PTP_OC_GET_DEVICE_PROP_DESC = 0x1014,
  PTP_OC_GET_DEVICE_PROP_VALUE = 0x1015,
  PTP_OC_SET_DEVICE_PROP_VALUE = 0x1016,
  PTP_OC_RESET_DEVICE_PROP_VALUE = 0x1017,
  PTP_OC_COPY_OBJECT = 0x101A,
  PTP_OC_GET_PARTIAL_OBJECT = 0x101B,
  PTP_OC_INITIATE_OPEN_CAPTURE = 0x101C,
  PTP_OC_VENDOR = 0xB001,
};

enum : USHORT {
  PTP_RC_OK = 0x2001,
  PTP_RC_GENERAL_ERROR = 0x2002,
  PTP_RC_SESSION_NOT_OPEN = 0x2003,
  PTP_RC_PARAMETER_NOT_SUPPORTED = 0x2006,
  PTP_RC_INVALID_PARAMETER = 0x201D,
};

// Still-image class requests (low byte of the request code).
enum : UCHAR {
  PTP_CLASS_CANCEL_REQUEST = 0x64,
  PTP_CLASS_GET_EXTENDED_EVENT_DATA = 0x65,
  PTP_CLASS_DEVICE_RESET = 0x66,
  PTP_CLASS_GET_DEVICE_STATUS = 0x67,
};
