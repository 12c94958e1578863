// The video property interface: handles on a camera that learn of its removal, the family's request sender,
// camera properties, notification events, the camera list by USB ids, and the cross-process video lock's
// exports. User mode, any thread; a handle belongs to one caller at a time.
#include "video_property.h"

#include "camera_connection.h"
#include "still_camera.h"
#include "video_lock.h"

#include <qdc518/control_codes.h>
#include <qdc518/properties.h>
#include <qdc518/video_requests.h>

#include <cstdlib>
#include <cstring>
#include <new>

// ---- Status texts and the result map ---------------------------------------------------------------------------

namespace {

constexpr StatusName kStatusNames[] = {
    {QDCPI_STATUS_SUCCESS, "QDCPI_STATUS_SUCCESS"},
    {QDCPI_STATUS_INVALID_STATUS, "QDCPI_STATUS_INVALID_STATUS"},
    {QDCPI_STATUS_BAD_PARAMETER, "QDCPI_STATUS_BAD_PARAMETER"},
    {QDCPI_STATUS_BUFFER_TOO_SMALL, "QDCPI_STATUS_BUFFER_TOO_SMALL"},
    {QDCPI_STATUS_BUFFER_TOO_LARGE, "QDCPI_STATUS_BUFFER_TOO_LARGE"},
    {QDCPI_STATUS_NULL_POINTER, "QDCPI_STATUS_NULL_POINTER"},
    {QDCPI_STATUS_ALLOC_FAILED, "QDCPI_STATUS_ALLOC_FAILED"},
    {QDCPI_STATUS_DRIVER_VERSION_MISMATCH, "QDCPI_STATUS_DRIVER_VERSION_MISMATCH"},
    {QDCPI_STATUS_ALREADY_LOCKED, "QDCPI_STATUS_ALREADY_LOCKED"},
    {QDCPI_STATUS_NOT_IMPLEMENTED, "QDCPI_STATUS_NOT_IMPLEMENTED"},
    {QDCPI_STATUS_CAMERA_NOT_FOUND, "QDCPI_STATUS_CAMERA_NOT_FOUND"},
    {QDCPI_STATUS_CAMERA_REMOVED, "QDCPI_STATUS_CAMERA_REMOVED"},
    {QDCPI_STATUS_CAMERA_ERROR, "QDCPI_STATUS_CAMERA_ERROR"},
    {QDCPI_STATUS_BAD_GUID, "QDCPI_STATUS_BAD_GUID"},
    {QDCPI_STATUS_BAD_ID, "QDCPI_STATUS_BAD_ID"},
    {QDCPI_STATUS_IN_USE, "QDCPI_STATUS_IN_USE"},
    {0xFFFFFFFF, nullptr},
};

struct ResultMapping {
  uint8_t result;
  uint32_t status;
};

constexpr ResultMapping kResultMap[] = {
    {0x00, QDCPI_STATUS_SUCCESS},
    {RESULT_NOT_SET, QDCPI_STATUS_SUCCESS},  // this driver never leaves the byte untouched on success
    {0x01, QDCPI_STATUS_BAD_PARAMETER},
    {RESULT_SHORT_REPLY, QDCPI_STATUS_BAD_PARAMETER},
    {0x03, QDCPI_STATUS_BAD_PARAMETER},
    {0x04, QDCPI_STATUS_BUFFER_TOO_SMALL},
    {0x05, QDCPI_STATUS_BUFFER_TOO_LARGE},
    {0x20, QDCPI_STATUS_BAD_GUID},
    {0x21, QDCPI_STATUS_BAD_ID},
    {0x22, QDCPI_STATUS_IN_USE},
    {RESULT_DEVICE_FAILED, QDCPI_STATUS_CAMERA_REMOVED},
};

}  // namespace

uint32_t VpiResultToStatus(uint8_t result) {
  for (const ResultMapping& m : kResultMap)
    if (m.result == result) return m.status;
  return QDCPI_STATUS_INVALID_STATUS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_GetVersion(short* version) {
  if (version != nullptr) *version = QDCPI_VERSION;
  return QDCPI_STATUS_SUCCESS;
}

uint32_t CopyStatusText(const StatusName* table, uint32_t status, char* buffer, uint32_t length) {
  if (buffer == nullptr) return QDCPI_STATUS_NULL_POINTER;
  if (length == 0) return QDCPI_STATUS_BUFFER_TOO_SMALL;
  const char* text = "";
  for (const StatusName* row = table; row->name != nullptr; ++row)
    if (row->code == status) {
      text = row->name;
      break;
    }
  const size_t size = std::strlen(text) + 1;
  if (length < size) return QDCPI_STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text, size);
  return QDCPI_STATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_GetErrorText(uint32_t status, char* buffer, uint32_t length) {
  return CopyStatusText(kStatusNames, status, buffer, length);
}

// ---- The request sender ------------------------------------------------------------------------------------

uint32_t VpiSendRequest(HANDLE* device, uint32_t code, uint8_t* header24, uint32_t length, void* value) {
  const uint64_t size = uint64_t(VPI_HEADER_SIZE) + length;
  if (size > 0xFFFFFFFFull) return QDCPI_STATUS_BUFFER_TOO_LARGE;
  auto* buffer = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(size)));
  if (buffer == nullptr) return QDCPI_STATUS_ALLOC_FAILED;
  if (header24 != nullptr) std::memcpy(buffer + 4, header24, VPI_HEADER_SIZE - 4);
  if (length != 0) std::memcpy(buffer + VPI_VALUE_OFFSET, value, length);
  uint32_t returned = 0;
  const uint8_t result = SendRequestBuffer(*device, code, buffer, static_cast<uint32_t>(size), &returned, nullptr);
  const uint32_t status = VpiResultToStatus(result);
  if (status == QDCPI_STATUS_SUCCESS) {
    if (header24 != nullptr) std::memcpy(header24, buffer + 4, VPI_HEADER_SIZE - 4);
    if (length != 0) std::memcpy(value, buffer + VPI_VALUE_OFFSET, length);
  } else if (status == QDCPI_STATUS_CAMERA_REMOVED) {
    CloseCameraDevice(device);
  }
  std::free(buffer);
  return status;
}

uint32_t Vpi_GetPnpIds(HANDLE* device, uint32_t* vendorId, uint32_t* productId) {
  uint8_t header[VPI_HEADER_SIZE - 4] = {};
  const uint32_t status = VpiSendRequest(device, IOCTL_VPI_GET_PNP_ID, header, 0, nullptr);
  if (status != QDCPI_STATUS_SUCCESS) return status;
  std::memcpy(vendorId, header + VPI_VENDOR_ID_OFFSET - 4, 4);
  std::memcpy(productId, header + VPI_PRODUCT_ID_OFFSET - 4, 4);
  return QDCPI_STATUS_SUCCESS;
}

// ---- Handles -----------------------------------------------------------------------------------------------

namespace {

// The live handles of this process.
HandleList gHandles;

// A request on a handle's device, serialised with its removal thread.
uint32_t SendOnHandle(QDCPI_HANDLE handle, uint32_t code, uint8_t* header24, uint32_t length, void* value) {
  EnterCriticalSection(&handle->device_lock);
  const uint32_t status = VpiSendRequest(&handle->device, code, header24, length, value);
  LeaveCriticalSection(&handle->device_lock);
  return status;
}

// The 24 header bytes of a property or notification request (the request header after its result byte).
void FillHeader(uint8_t* header24, const GUID* set, uint32_t id, uint32_t lengthOrEvent) {
  constexpr size_t kFrom = offsetof(VpiRequestHeader, Set);
  std::memset(header24, 0, VPI_HEADER_SIZE - kFrom);
  if (set != nullptr) std::memcpy(header24, set, sizeof(GUID));
  std::memcpy(header24 + offsetof(VpiRequestHeader, Id) - kFrom, &id, 4);
  std::memcpy(header24 + offsetof(VpiRequestHeader, Length) - kFrom, &lengthOrEvent, 4);
}

uint32_t HandleValueOf(HANDLE event) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event)); }

// Waits for the camera's removal (or the handle's close) and closes the device handle on removal.
DWORD WINAPI RemovalThread(LPVOID context) {
  auto* record = static_cast<QdcpiHandleRecord*>(context);
  const HANDLE events[2] = {record->stopEvent, record->removalEvent};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    EnterCriticalSection(&record->device_lock);
    CloseCameraDevice(&record->device);
    LeaveCriticalSection(&record->device_lock);
  }
  return 0;
}

void FreeRecord(QdcpiHandleRecord* record) {
  if (record->removalEvent != nullptr) CloseHandle(record->removalEvent);
  if (record->stopEvent != nullptr) CloseHandle(record->stopEvent);
  CloseCameraDevice(&record->device);
  DeleteCriticalSection(&record->device_lock);
  delete record;
}

}  // namespace

bool Vpi_IsLiveHandle(QDCPI_HANDLE handle) { return handle != nullptr && gHandles.Contains(handle); }

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_HandleOpen(uint32_t camera, QDCPI_HANDLE* handle) {
  if (camera == 0) {  // also with a null pointer
    if (handle != nullptr) *handle = nullptr;
    return QDCPI_STATUS_BAD_PARAMETER;
  }
  if (handle == nullptr) return QDCPI_STATUS_NULL_POINTER;
  *handle = nullptr;
  auto* record = new (std::nothrow) QdcpiHandleRecord{};
  if (record == nullptr) return QDCPI_STATUS_ALLOC_FAILED;
  record->camera = camera;
  record->device = INVALID_HANDLE_VALUE;
  InitializeCriticalSection(&record->device_lock);
  if (!OpenCameraByNumber(&record->device, camera, FALSE, nullptr)) {
    FreeRecord(record);
    return QDCPI_STATUS_CAMERA_NOT_FOUND;
  }
  record->removalEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  record->stopEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (record->removalEvent == nullptr || record->stopEvent == nullptr) {
    FreeRecord(record);
    return QDCPI_STATUS_ALLOC_FAILED;
  }
  uint8_t header[VPI_HEADER_SIZE - 4];
  FillHeader(header, &GuidH4Notify, H4_NOTIFY_CAMERA_UNPLUG, HandleValueOf(record->removalEvent));
  VpiSendRequest(&record->device, IOCTL_VPI_SET_NOTIFY, header, 0, nullptr);  // its result is not used
  record->removalThread = CreateThread(nullptr, 0, RemovalThread, record, 0, nullptr);
  if (record->removalThread == nullptr) {
    FillHeader(header, nullptr, 0, HandleValueOf(record->removalEvent));
    VpiSendRequest(&record->device, IOCTL_VPI_CLEAR_NOTIFY, header, 0, nullptr);
    FreeRecord(record);
    return QDCPI_STATUS_ALLOC_FAILED;
  }
  gHandles.Add(record);
  *handle = record;
  return QDCPI_STATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_HandleClose(QDCPI_HANDLE* handle) {
  if (handle == nullptr) return QDCPI_STATUS_NULL_POINTER;
  QdcpiHandleRecord* record = *handle;
  if (record == nullptr || !gHandles.Remove(record)) return QDCPI_STATUS_BAD_PARAMETER;
  VfwLock_ForgetHandle(record);
  // The removal thread ends by its own event, so the notification can still be cleared in the driver below.
  SetEvent(record->stopEvent);
  WaitForSingleObject(record->removalThread, INFINITE);
  CloseHandle(record->removalThread);
  uint8_t header[VPI_HEADER_SIZE - 4];
  FillHeader(header, nullptr, 0, HandleValueOf(record->removalEvent));
  VpiSendRequest(&record->device, IOCTL_VPI_CLEAR_NOTIFY, header, 0, nullptr);
  FreeRecord(record);
  *handle = nullptr;
  return QDCPI_STATUS_SUCCESS;
}

// ---- Properties and notifications --------------------------------------------------------------------------

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_PropertyGet(QDCPI_HANDLE handle, const GUID* set, uint32_t id, uint32_t length,
                                                 void* value) {
  if (value == nullptr || set == nullptr) return QDCPI_STATUS_NULL_POINTER;
  if (length == 0 || !Vpi_IsLiveHandle(handle)) return QDCPI_STATUS_BAD_PARAMETER;
  uint8_t header[VPI_HEADER_SIZE - 4];
  FillHeader(header, set, id, length);
  return SendOnHandle(handle, IOCTL_VPI_GET_PROPERTY, header, length, value);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_PropertySet(QDCPI_HANDLE handle, const GUID* set, uint32_t id, uint32_t length,
                                                 const void* value) {
  if (value == nullptr || set == nullptr) return QDCPI_STATUS_NULL_POINTER;
  if (length == 0 || !Vpi_IsLiveHandle(handle)) return QDCPI_STATUS_BAD_PARAMETER;
  // The sender copies the reply back into the value; the caller's value is left as it gave it.
  void* copy = std::malloc(length);
  if (copy == nullptr) return QDCPI_STATUS_ALLOC_FAILED;
  std::memcpy(copy, value, length);
  uint8_t header[VPI_HEADER_SIZE - 4];
  FillHeader(header, set, id, length);
  const uint32_t status = SendOnHandle(handle, IOCTL_VPI_SET_PROPERTY, header, length, copy);
  std::free(copy);
  return status;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_PropertyDefault(QDCPI_HANDLE handle, const GUID* set, uint32_t id) {
  if (!Vpi_IsLiveHandle(handle)) return QDCPI_STATUS_BAD_PARAMETER;
  if (set == nullptr) return QDCPI_STATUS_NULL_POINTER;
  uint8_t header[VPI_HEADER_SIZE - 4];
  FillHeader(header, set, id, 0);
  return SendOnHandle(handle, IOCTL_VPI_DEFAULT_PROPERTY, header, 0, nullptr);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_NotificationSet(QDCPI_HANDLE handle, const GUID* set, uint32_t id,
                                                     HANDLE event) {
  if (set == nullptr) return QDCPI_STATUS_NULL_POINTER;
  if (!Vpi_IsLiveHandle(handle)) return QDCPI_STATUS_BAD_PARAMETER;
  uint8_t header[VPI_HEADER_SIZE - 4];
  FillHeader(header, set, id, HandleValueOf(event));
  return SendOnHandle(handle, IOCTL_VPI_SET_NOTIFY, header, 0, nullptr);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_NotificationClear(QDCPI_HANDLE handle, HANDLE event) {
  if (!Vpi_IsLiveHandle(handle)) return QDCPI_STATUS_BAD_PARAMETER;
  uint8_t header[VPI_HEADER_SIZE - 4];
  FillHeader(header, nullptr, 0, HandleValueOf(event));
  return SendOnHandle(handle, IOCTL_VPI_CLEAR_NOTIFY, header, 0, nullptr);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_HandleAbortVfW(QDCPI_HANDLE handle) {
  if (!Vpi_IsLiveHandle(handle)) return QDCPI_STATUS_BAD_PARAMETER;
  return SendOnHandle(handle, IOCTL_VPI_ABORT_VFW, nullptr, 0, nullptr);
}

// ---- Cameras by USB ids ------------------------------------------------------------------------------------

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_CameraEnum(uint32_t vendorId, uint32_t productId, int* list, int max,
                                                int* count) {
  if (list == nullptr || count == nullptr) return QDCPI_STATUS_NULL_POINTER;
  *count = 0;
  HANDLE device = INVALID_HANDLE_VALUE;
  uint32_t opened = 0;
  for (uint32_t next = 1; OpenCameraByNumber(&device, next, TRUE, &opened); next = opened + 1) {
    uint32_t vendor = 0, product = 0;
    if (Vpi_GetPnpIds(&device, &vendor, &product) == QDCPI_STATUS_SUCCESS &&
        ((vendorId == 0 && productId == 0) || (vendorId == vendor && productId == product))) {
      if (*count < max) list[*count] = static_cast<int>(opened);
      ++*count;
    }
    CloseCameraDevice(&device);
    if (opened >= CAMERA_SEARCH_LAST) break;
  }
  return QDCPI_STATUS_SUCCESS;
}

// ---- The cross-process video lock ----------------------------------------------------------------------------

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_HandleLockVfWOpen(QDCPI_HANDLE handle) {
  if (!Vpi_IsLiveHandle(handle)) return QDCPI_STATUS_BAD_PARAMETER;
  if (!VfwLock_Available()) return QDCPI_STATUS_NULL_POINTER;
  uint32_t vendor = 0, product = 0;
  EnterCriticalSection(&handle->device_lock);
  const uint32_t status = Vpi_GetPnpIds(&handle->device, &vendor, &product);
  LeaveCriticalSection(&handle->device_lock);
  if (status != QDCPI_STATUS_SUCCESS) return status;
  return VfwLock_Acquire(handle, handle->camera, vendor, product);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_HandleUnLockVfWOpen(QDCPI_HANDLE handle) {
  if (!Vpi_IsLiveHandle(handle)) return QDCPI_STATUS_BAD_PARAMETER;
  if (!VfwLock_Available()) return QDCPI_STATUS_NULL_POINTER;
  return VfwLock_Release(handle->camera);
}

// ---- Start-up and teardown -----------------------------------------------------------------------------------

void Vpi_Startup() {
  VfwLock_Startup();
  CameraWatch_Startup();
}

void Vpi_Teardown() {
  // Handles the process left open are closed, so no removal thread outlives the library: the still-camera
  // handles first, as each holds a video property handle.
  Still_Teardown();
  for (void* left; (left = gHandles.TakeAny()) != nullptr;) {
    auto* handle = static_cast<QDCPI_HANDLE>(left);
    gHandles.Add(handle);
    QDCPI_HandleClose(&handle);
  }
  VfwLock_Teardown();
  CameraWatch_Teardown();
}
