// The video property interface inside the library: the handle record, the request sender of the family, the
// list of live handles, the hooks library start-up and teardown call, and what the Video for Windows driver asks
// of the cross-process lock. User mode, any thread.
#pragma once

#include <cstdint>

#include <win32.h>

#include <qdc518u/video_property.h>

#include "services.h"

// One open handle. Handles carry no magic value; the library keeps the live ones in a list and checks every
// value a caller gives against it.
struct QdcpiHandleRecord {
  uint32_t camera;         // the number it was opened with
  HANDLE device;           // INVALID_HANDLE_VALUE after removal
  HANDLE removalEvent;     // auto-reset, registered for the camera-unplug notification
  HANDLE removalThread;    // closes the device handle when the camera goes
  HANDLE stopEvent;        // ends the removal thread at close
  CRITICAL_SECTION device_lock;  // the device handle between requests and the removal thread
};

// The camera watches' part of library start-up and teardown: the watcher mutex, and the watcher dispatcher stopped.
void CameraWatch_Startup();
void CameraWatch_Teardown();

// The live handle list: true when `handle` is a handle this process opened and has not closed.
bool Vpi_IsLiveHandle(QDCPI_HANDLE handle);

// Sends one request of the family on a device handle: the 28-byte header (result byte, then the 24 header bytes
// or zeros), then `length` value bytes. On success the 24 header bytes and the value come back into the
// caller's. A removed camera (QDCPI_STATUS_CAMERA_REMOVED) closes the device handle, so every later request of
// it fails at once.
uint32_t VpiSendRequest(HANDLE* device, uint32_t code, uint8_t* header24, uint32_t length, void* value);

// The GetErrorText rule the video property and still-camera families share (their numbering agrees): a null
// buffer gives 5; a length of 0, or one too short for the text and its terminator, 3; else the text of `status`
// (empty for a code not in the table, which ends at a row without a name) is copied, 0.
uint32_t CopyStatusText(const StatusName* table, uint32_t status, char* buffer, uint32_t length);

// The driver's result byte as a status of the family.
uint32_t VpiResultToStatus(uint8_t result);

// The camera's USB vendor and product ids through a device handle.
uint32_t Vpi_GetPnpIds(HANDLE* device, uint32_t* vendorId, uint32_t* productId);

// The exports, as the library's own families call them.
extern "C" {
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_GetVersion(short* version);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_GetErrorText(uint32_t status, char* buffer, uint32_t length);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_CameraEnum(uint32_t vendorId, uint32_t productId, int* list, int max, int* count);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_CameraNotifyNew(uint32_t vendorId, uint32_t productId, HANDLE event);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_CameraNotifyWokeSystem(HANDLE event);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_HandleOpen(uint32_t camera, QDCPI_HANDLE* handle);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_HandleClose(QDCPI_HANDLE* handle);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_HandleLockVfWOpen(QDCPI_HANDLE handle);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_HandleUnLockVfWOpen(QDCPI_HANDLE handle);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_HandleAbortVfW(QDCPI_HANDLE handle);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_PropertyGet(QDCPI_HANDLE handle, const GUID* set, uint32_t id, uint32_t length,
                                      void* value);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_PropertySet(QDCPI_HANDLE handle, const GUID* set, uint32_t id, uint32_t length,
                                      const void* value);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_PropertyDefault(QDCPI_HANDLE handle, const GUID* set, uint32_t id);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_NotificationSet(QDCPI_HANDLE handle, const GUID* set, uint32_t id, HANDLE event);
__attribute__((visibility("default"))) uint32_t QDCLIB_API QDCPI_NotificationClear(QDCPI_HANDLE handle, HANDLE event);
}
