// The camera library's debug client as a development tool sees it: the status codes and the exports. The
// functions work on a camera's raw device handle from QDCDebug_OpenDevice; where a function allows it,
// INVALID_HANDLE_VALUE means the first camera that opens, for that one call. A caller loads QDC518u.dll and looks
// the entries up by these names.
#pragma once

#include <stdint.h>

#include <win32/types.h>

#ifndef QDCLIB_API
#define QDCLIB_API __attribute__((stdcall))
#endif

enum : uint32_t {
  QDCDEBUG_STATUS_SUCCESS = 0,
  QDCDEBUG_STATUS_BAD_PARAMETER = 0x1000,
  QDCDEBUG_STATUS_BUFFER_TOO_SMALL = 0x1001,
  QDCDEBUG_STATUS_NOT_IMPLEMENTED = 0x1002,
  QDCDEBUG_STATUS_ALLOC_FAILED = 0x1003,
  QDCDEBUG_STATUS_OPERATION_FAILED = 0x1004,
  QDCDEBUG_STATUS_DRIVER_NOT_FOUND = 0x2000,
  QDCDEBUG_STATUS_DEVICE_NOT_FOUND = 0x2001,
  QDCDEBUG_STATUS_DEVICE_REMOVED = 0x2002,
  QDCDEBUG_STATUS_INVALID_HANDLE = 0x2003,
  QDCDEBUG_STATUS_RELEASE_DRIVER = 0x2004,
  QDCDEBUG_STATUS_UNKNOWN_FLAG = 0x3000,
  QDCDEBUG_STATUS_UNKNOWN_CODE = 0x3001,
  QDCDEBUG_STATUS_VERSION_MISMATCH = 0x3002,
  QDCDEBUG_STATUS_UNKNOWN_FLAG_BLOCK = 0x3004,
};

// The size of a property or notification descriptor.
constexpr uint32_t QDCDEBUG_DESCRIPTOR_SIZE = 68;

typedef uint32_t(QDCLIB_API* QDCDEBUG_GETSTATUSTEXT_PROC)(uint32_t status, char* buffer, uint32_t length);
typedef uint32_t(QDCLIB_API* QDCDEBUG_GETVERSION_PROC)(short* version, int* second, char* text, uint32_t length);
typedef uint32_t(QDCLIB_API* QDCDEBUG_GETFLAGNAME_PROC)(uint32_t block, uint32_t flag, char* buffer, uint32_t length);
typedef uint32_t(QDCLIB_API* QDCDEBUG_GETFLAGBLOCKNAME_PROC)(uint32_t block, char* buffer, uint32_t length);
typedef uint32_t(QDCLIB_API* QDCDEBUG_GETFLAGINFO_PROC)(uint32_t block, uint32_t flag, int* value);
typedef uint32_t(QDCLIB_API* QDCDEBUG_SETFLAGINFO_PROC)(uint32_t block, uint32_t flag, int value);
typedef uint32_t(QDCLIB_API* QDCDEBUG_ENUMDEVICES_PROC)(int* list, int max, int* count);
typedef uint32_t(QDCLIB_API* QDCDEBUG_OPENDEVICE_PROC)(uint32_t camera, HANDLE* device);
typedef uint32_t(QDCLIB_API* QDCDEBUG_CLOSEDEVICE_PROC)(HANDLE* device);
typedef uint32_t(QDCLIB_API* QDCDEBUG_DEVICEIDGET_PROC)(HANDLE device, int* vendor, int* product);
typedef uint32_t(QDCLIB_API* QDCDEBUG_GETCONNECTIONSTRING_PROC)();
typedef uint32_t(QDCLIB_API* QDCDEBUG_USB_SET_INTERFACE_PROC)(HANDLE device, uint32_t interfaceNumber,
                                                              uint32_t alternate);
// QDCDebug_USB_Command and QDCDebug_Command.
typedef uint32_t(QDCLIB_API* QDCDEBUG_USB_COMMAND_PROC)(HANDLE device, uint32_t direction, uint32_t request,
                                                        uint32_t value, void* data, uint32_t length);
typedef uint32_t(QDCLIB_API* QDCDEBUG_USB_TRANSFER_PROC)(HANDLE device, uint32_t endpoint, void* data,
                                                         uint32_t length, uint32_t timeoutMs);
// QDCDebug_GetPropertyDescriptor and QDCDebug_GetNotificationDescriptor: a 68-byte buffer.
typedef uint32_t(QDCLIB_API* QDCDEBUG_GETDESCRIPTOR_PROC)(HANDLE device, uint32_t index, uint8_t* buffer);
typedef uint32_t(QDCLIB_API* QDCDEBUG_GETPROPERTYINFORMATION_PROC)(HANDLE device, uint32_t index, void* buffer,
                                                                   uint32_t length);
