// The camera library's PTP transport as its callers see it: a handle on one camera's still-image channel, the
// records of one transaction phase and of one class request, the status codes and the exports. A caller loads
// QDC518u.dll and looks the entries up by these names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <win32/types.h>

#ifndef QDCLIB_API
#define QDCLIB_API __attribute__((stdcall))
#endif

// An open handle on one camera's still-image channel; owned by the library from PTPHandleOpen to PTPHandleClose.
typedef struct PtpHandle* PTP_HANDLE;

// Phases of a transaction.
enum : uint16_t { PTP_TRANSFER_COMMAND = 1, PTP_TRANSFER_DATA = 2, PTP_TRANSFER_RESPONSE = 3 };

// One phase, sent and updated by PTPTransfer.
typedef struct PtpPhase {
  uint16_t Phase;        // 1 command, 2 data, 3 response
  uint16_t Code;         // operation code (command, data) or response code (response, as returned)
  uint32_t Transaction;
  uint32_t Total;        // total length of the phase's data
  uint32_t Chunk;        // as returned: bytes in this reply
  uint32_t Offset;       // offset of this chunk
} PtpPhase;
static_assert(sizeof(PtpPhase) == 20 && offsetof(PtpPhase, Transaction) == 4 && offsetof(PtpPhase, Offset) == 16);

// One still-image class request, sent and updated by PTPCommand.
typedef struct PtpClassRequest {
  uint8_t Request;       // class request code (0x64 cancel)
  uint8_t Unused[3];
  uint32_t Direction;    // 0: data to the device
  uint16_t Value;
  uint16_t Unused2;
  uint32_t Length;       // data length
} PtpClassRequest;
static_assert(sizeof(PtpClassRequest) == 16 && offsetof(PtpClassRequest, Value) == 8 &&
              offsetof(PtpClassRequest, Length) == 12);

enum : uint32_t {
  PTPSTATUS_SUCCESS = 0,
  PTPSTATUS_INVALID_STATUS = 1,
  PTPSTATUS_BAD_PARAMETER = 2,
  PTPSTATUS_BUFFER_TOO_SMALL = 3,
  PTPSTATUS_BUFFER_TOO_LARGE = 4,
  PTPSTATUS_NULL_POINTER = 5,
  PTPSTATUS_MORE_DATA = 6,
  PTPSTATUS_BULK_FAILED = 7,
  PTPSTATUS_ALLOC_FAILED = 8,
  PTPSTATUS_IMAGE_CORRUPT = 9,
  PTPSTATUS_IMAGE_BAD_SIZE = 10,
  PTPSTATUS_TASK_INVALID = 11,
  PTPSTATUS_TASK_PENDING = 12,
  PTPSTATUS_TASK_ABORT_FAILED = 13,
  PTPSTATUS_TASK_ABORTED = 14,
  PTPSTATUS_INVALID_HANDLE = 15,
  PTPSTATUS_LOCKED = 16,
  PTPSTATUS_LOCK_TIMEDOUT = 17,
  PTPSTATUS_CAMERA_NOT_FOUND = 18,
  PTPSTATUS_CAMERA_IN_USE = 19,
  PTPSTATUS_CAMERA_REMOVED = 20,
  PTPSTATUS_CAMERA_ERROR = 21,
  PTPSTATUS_COMMAND_INVALID = 22,
  PTPSTATUS_COMMAND_FAILED = 23,
  PTPSTATUS_COMMAND_NOT_ATTEMPTED = 24,
  PTPSTATUS_TRANSPORT_FAILED = 25,
  PTPSTATUS_DRIVER_VERSION_MISMATCH = 26,
  PTPSTATUS_NOT_LOCKED = 28,
};

// A PTP response other than OK comes back from PTPTransfer as the response code minus this, in 32 bits
// (0x2009 gives 0xF0002009).
constexpr uint32_t PTPSTATUS_RESPONSE_BIAS = 0x10000000;
constexpr uint16_t PTP_RESPONSE_OK = 0x2001;
// No limit for PTPHandleLock.
constexpr uint32_t PTP_LOCK_NO_LIMIT = 0xFFFFFFFF;

typedef uint32_t(QDCLIB_API* PTPGETERRORTEXT_PROC)(uint32_t status, char* buffer, uint32_t length);
typedef uint32_t(QDCLIB_API* PTPHANDLEOPEN_PROC)(uint8_t camera, uint8_t* opened, PTP_HANDLE* handle);
typedef uint32_t(QDCLIB_API* PTPHANDLECLOSE_PROC)(PTP_HANDLE handle);
typedef uint32_t(QDCLIB_API* PTPHANDLELOCK_PROC)(PTP_HANDLE handle, uint32_t timeoutMs);
typedef uint32_t(QDCLIB_API* PTPHANDLEUNLOCK_PROC)(PTP_HANDLE handle);
typedef uint32_t(QDCLIB_API* PTPTRANSFER_PROC)(PTP_HANDLE handle, PtpPhase* phase, uint32_t length, void* data);
typedef uint32_t(QDCLIB_API* PTPCOMMAND_PROC)(PTP_HANDLE handle, PtpClassRequest* request, uint32_t length,
                                              void* data);
typedef uint32_t(QDCLIB_API* PTPWAITEVENT_PROC)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
