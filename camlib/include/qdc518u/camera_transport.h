// The camera library's camera transport client as its callers see it: a handle on a transport channel of one
// camera, the description of one control request, a task for a transaction the caller did not wait for, the
// status codes and the exports. A caller loads QDC518u.dll and looks the entries up by these names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <win32/types.h>

#ifndef QDCLIB_API
#define QDCLIB_API __attribute__((stdcall))
#endif

// An open transport channel; owned by the library from CtiHandleOpen to CtiHandleClose.
typedef struct CameraTransportHandle* CTI_HANDLE;
// A transaction that runs; owned by the library until it is completed by a query, a wait or an abort.
typedef struct CameraTransportTask* CTI_TASK;

// One vendor control request, described by the caller; the caller links them into a list.
typedef struct CtiCommandNode {
  uint8_t Request;  // bRequest; bit 7 set: data from the device
  uint8_t Unused;
  uint8_t ValueHigh;  // wValue
  uint8_t ValueLow;
  void* Data;           // null allowed only with length 0
  uint32_t Length;
  uint32_t Transferred;  // out: bytes transferred
  uint32_t Status;       // out: CTISTATUS_*
  struct CtiCommandNode* Next;
} CtiCommandNode;
static_assert(sizeof(CtiCommandNode) == 24 && offsetof(CtiCommandNode, Data) == 4 &&
              offsetof(CtiCommandNode, Transferred) == 12 && offsetof(CtiCommandNode, Next) == 20);

enum : uint32_t {
  CTISTATUS_SUCCESS = 0,
  CTISTATUS_INVALID_STATUS = 1,
  CTISTATUS_BAD_PARAMETER = 2,
  CTISTATUS_BUFFER_TOO_SMALL = 3,
  CTISTATUS_BUFFER_TOO_LARGE = 4,
  CTISTATUS_NULL_POINTER = 5,
  CTISTATUS_MORE_DATA = 6,
  CTISTATUS_BULK_FAILED = 7,
  CTISTATUS_ALLOC_FAILED = 8,
  CTISTATUS_IMAGE_CORRUPT = 9,
  CTISTATUS_IMAGE_BAD_SIZE = 10,
  CTISTATUS_TASK_INVALID = 0x10,
  CTISTATUS_TASK_PENDING = 0x11,
  CTISTATUS_TASK_ABORT_FAILED = 0x12,
  CTISTATUS_TASK_ABORTED = 0x13,
  CTISTATUS_INVALID_HANDLE = 0x20,
  CTISTATUS_LOCKED = 0x21,
  CTISTATUS_LOCK_TIMEDOUT = 0x22,
  CTISTATUS_CAMERA_NOT_FOUND = 0x30,
  CTISTATUS_CAMERA_IN_USE = 0x31,
  CTISTATUS_CAMERA_REMOVED = 0x32,
  CTISTATUS_CAMERA_ERROR = 0x33,
  CTISTATUS_COMMAND_INVALID = 0x40,
  CTISTATUS_COMMAND_FAILED = 0x41,
  CTISTATUS_COMMAND_NOT_ATTEMPTED = 0x42,
  CTISTATUS_TRANSPORT_FAILED = 0x43,
  CTISTATUS_DRIVER_VERSION_MISMATCH = 0x2000,
};

// Modes of CtiHandleOpen.
enum : int32_t { CTI_MODE_EXCLUSIVE = 0, CTI_MODE_SHARED = 1 };
// No limit for CtiHandleLock and CtiHandleLockThread.
constexpr uint32_t CTI_LOCK_NO_LIMIT = 0xFFFFFFFF;
// The longest a transaction without a task runs before it is aborted.
constexpr uint32_t CTI_SYNCHRONOUS_LIMIT_MS = 5000;

typedef uint32_t(QDCLIB_API* CTIGETERRORTEXT_PROC)(uint32_t unused, uint32_t status, char* buffer, uint32_t length);
typedef uint32_t(QDCLIB_API* CTIGETVERSION_PROC)(uint32_t unused, short* version);
typedef uint32_t(QDCLIB_API* CTIHANDLEOPEN_PROC)(int32_t mode, uint8_t camera, uint8_t* opened, CTI_HANDLE* handle);
typedef uint32_t(QDCLIB_API* CTIHANDLECLOSE_PROC)(CTI_HANDLE handle);  // also unlock and the transport reset
typedef uint32_t(QDCLIB_API* CTIHANDLELOCK_PROC)(CTI_HANDLE handle, uint32_t timeoutMs);
typedef uint32_t(QDCLIB_API* CTICOMMAND_PROC)(CTI_HANDLE handle, CtiCommandNode* commands, CTI_TASK* task);
typedef uint32_t(QDCLIB_API* CTIDATAREAD_PROC)(CTI_HANDLE handle, void* buffer, uint32_t length,
                                               uint32_t* transferred, CTI_TASK* task);
typedef uint32_t(QDCLIB_API* CTIDATAWRITE_PROC)(CTI_HANDLE handle, const void* buffer, uint32_t length,
                                                uint32_t* transferred, CTI_TASK* task);
typedef uint32_t(QDCLIB_API* CTICOMMANDWITHDATAREAD_PROC)(CTI_HANDLE handle, CtiCommandNode* commands, void* buffer,
                                                          uint32_t length, uint32_t* transferred, CTI_TASK* task);
typedef uint32_t(QDCLIB_API* CTICOMMANDWITHDATAWRITE_PROC)(CTI_HANDLE handle, CtiCommandNode* commands,
                                                           const void* buffer, uint32_t length,
                                                           uint32_t* transferred, CTI_TASK* task);
typedef uint32_t(QDCLIB_API* CTITASKQUERYCOMPLETE_PROC)(CTI_TASK* task);  // also the abort
typedef uint32_t(QDCLIB_API* CTITASKWAITCOMPLETE_PROC)(CTI_TASK* task, uint32_t timeoutMs);
typedef uint32_t(QDCLIB_API* CTICAMERAENUM_PROC)(uint32_t vendorId, uint32_t productId, uint8_t max, uint8_t* list,
                                                 uint8_t* count);
typedef uint32_t(QDCLIB_API* CTICAMERANAMEGET_PROC)(uint8_t camera, uint32_t length, char* buffer);
typedef uint32_t(QDCLIB_API* CTICAMERANAMESET_PROC)(uint8_t camera, uint32_t length, const char* name);
