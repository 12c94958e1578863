// The camera library's video property interface as its callers see it: status codes and the exports that read
// and write the camera's properties, register notification events, list cameras and watch for new ones, and
// take the cross-process video lock. A caller loads QDC518u.dll and looks the entries up by these names.
#pragma once

#include <stdint.h>

#include <win32/types.h>

// The calling convention of the library's exports (the platform's: the callee removes the arguments).
#ifndef QDCLIB_API
#define QDCLIB_API __attribute__((stdcall))
#endif

// An open handle on one camera; owned by the library from QDCPI_HandleOpen to QDCPI_HandleClose.
typedef struct QdcpiHandleRecord* QDCPI_HANDLE;

enum : uint32_t {
  QDCPI_STATUS_SUCCESS = 0x00,
  QDCPI_STATUS_INVALID_STATUS = 0x01,
  QDCPI_STATUS_BAD_PARAMETER = 0x02,
  QDCPI_STATUS_BUFFER_TOO_SMALL = 0x03,
  QDCPI_STATUS_BUFFER_TOO_LARGE = 0x04,
  QDCPI_STATUS_NULL_POINTER = 0x05,
  QDCPI_STATUS_ALLOC_FAILED = 0x06,
  QDCPI_STATUS_DRIVER_VERSION_MISMATCH = 0x07,
  QDCPI_STATUS_ALREADY_LOCKED = 0x08,
  QDCPI_STATUS_NOT_IMPLEMENTED = 0x09,
  QDCPI_STATUS_CAMERA_NOT_FOUND = 0x10,
  QDCPI_STATUS_CAMERA_REMOVED = 0x11,
  QDCPI_STATUS_CAMERA_ERROR = 0x12,
  QDCPI_STATUS_BAD_GUID = 0x20,
  QDCPI_STATUS_BAD_ID = 0x21,
  QDCPI_STATUS_IN_USE = 0x30,
};

// The interface version QDCPI_GetVersion answers.
constexpr short QDCPI_VERSION = 81;

// Entry types, for callers that look the exports up by name.
typedef uint32_t(QDCLIB_API* QDCPI_GETVERSION_PROC)(short* version);
typedef uint32_t(QDCLIB_API* QDCPI_GETERRORTEXT_PROC)(uint32_t status, char* buffer, uint32_t length);
typedef uint32_t(QDCLIB_API* QDCPI_CAMERAENUM_PROC)(uint32_t vendorId, uint32_t productId, int* list, int max,
                                                   int* count);
typedef uint32_t(QDCLIB_API* QDCPI_CAMERANOTIFYNEW_PROC)(uint32_t vendorId, uint32_t productId, HANDLE event);
typedef uint32_t(QDCLIB_API* QDCPI_CAMERANOTIFYWOKESYSTEM_PROC)(HANDLE event);
typedef uint32_t(QDCLIB_API* QDCPI_HANDLEOPEN_PROC)(uint32_t camera, QDCPI_HANDLE* handle);
typedef uint32_t(QDCLIB_API* QDCPI_HANDLECLOSE_PROC)(QDCPI_HANDLE* handle);
typedef uint32_t(QDCLIB_API* QDCPI_HANDLELOCK_PROC)(QDCPI_HANDLE handle);  // lock, unlock and the VfW abort
typedef uint32_t(QDCLIB_API* QDCPI_PROPERTYGET_PROC)(QDCPI_HANDLE handle, const GUID* set, uint32_t id,
                                                    uint32_t length, void* value);
typedef uint32_t(QDCLIB_API* QDCPI_PROPERTYSET_PROC)(QDCPI_HANDLE handle, const GUID* set, uint32_t id,
                                                    uint32_t length, const void* value);
typedef uint32_t(QDCLIB_API* QDCPI_PROPERTYDEFAULT_PROC)(QDCPI_HANDLE handle, const GUID* set, uint32_t id);
typedef uint32_t(QDCLIB_API* QDCPI_NOTIFICATIONSET_PROC)(QDCPI_HANDLE handle, const GUID* set, uint32_t id,
                                                        HANDLE event);
typedef uint32_t(QDCLIB_API* QDCPI_NOTIFICATIONCLEAR_PROC)(QDCPI_HANDLE handle, HANDLE event);
