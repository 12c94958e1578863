// The debug client: thin exports over the driver's debug requests on a camera's raw device handle (or on the
// first camera, for one call), the listing and opening of cameras, and the status codes and their texts. It
// keeps no state. Any thread.
#include "camera_connection.h"
#include "services.h"
#include "video_property.h"

#include <qdc518/transport_requests.h>
#include <qdc518u/debug.h>

#include <cstdlib>
#include <cstring>

namespace {

// The library's own flag blocks are indexes 0-4; none exists in this build. The driver's are numbered from 5.
constexpr uint32_t kFirstDriverFlagBlock = 5;
constexpr char kVersionText[] = "0-81";

// The text of a status is its name (StatusName: services.h).
constexpr StatusName kStatusNames[] = {
    {QDCDEBUG_STATUS_SUCCESS, "QDCDEBUG_STATUS_SUCCESS"},
    {QDCDEBUG_STATUS_BAD_PARAMETER, "QDCDEBUG_STATUS_BAD_PARAMETER"},
    {QDCDEBUG_STATUS_BUFFER_TOO_SMALL, "QDCDEBUG_STATUS_BUFFER_TOO_SMALL"},
    {QDCDEBUG_STATUS_NOT_IMPLEMENTED, "QDCDEBUG_STATUS_NOT_IMPLEMENTED"},
    {QDCDEBUG_STATUS_ALLOC_FAILED, "QDCDEBUG_STATUS_ALLOC_FAILED"},
    {QDCDEBUG_STATUS_OPERATION_FAILED, "QDCDEBUG_STATUS_OPERATION_FAILED"},
    {QDCDEBUG_STATUS_DRIVER_NOT_FOUND, "QDCDEBUG_STATUS_DRIVER_NOT_FOUND"},
    {QDCDEBUG_STATUS_DEVICE_NOT_FOUND, "QDCDEBUG_STATUS_DEVICE_NOT_FOUND"},
    {QDCDEBUG_STATUS_DEVICE_REMOVED, "QDCDEBUG_STATUS_DEVICE_REMOVED"},
    {QDCDEBUG_STATUS_INVALID_HANDLE, "QDCDEBUG_STATUS_INVALID_HANDLE"},
    {QDCDEBUG_STATUS_RELEASE_DRIVER, "QDCDEBUG_STATUS_RELEASE_DRIVER"},
    {QDCDEBUG_STATUS_UNKNOWN_FLAG, "QDCDEBUG_STATUS_UNKNOWN_FLAG"},
    {QDCDEBUG_STATUS_UNKNOWN_CODE, "QDCDEBUG_STATUS_UNKNOWN_CODE"},
    {QDCDEBUG_STATUS_VERSION_MISMATCH, "QDCDEBUG_STATUS_VERSION_MISMATCH"},
    {QDCDEBUG_STATUS_UNKNOWN_FLAG_BLOCK, "QDCDEBUG_STATUS_UNKNOWN_FLAG_BLOCK"},
};

uint32_t DbgResultToStatus(uint8_t result) {
  switch (result) {
    case 0x00: return QDCDEBUG_STATUS_SUCCESS;
    case 0x03: return QDCDEBUG_STATUS_BAD_PARAMETER;
    case 0x04: return QDCDEBUG_STATUS_BUFFER_TOO_SMALL;
    case 0x06: return QDCDEBUG_STATUS_ALLOC_FAILED;
    case 0x40: return QDCDEBUG_STATUS_UNKNOWN_FLAG_BLOCK;
    case 0x41: return QDCDEBUG_STATUS_UNKNOWN_FLAG;
    case 0x42: return QDCDEBUG_STATUS_RELEASE_DRIVER;
    case RESULT_DEVICE_FAILED: return QDCDEBUG_STATUS_DEVICE_REMOVED;
    case 0x81: return QDCDEBUG_STATUS_INVALID_HANDLE;
    case 0x82: return QDCDEBUG_STATUS_VERSION_MISMATCH;
    default: return QDCDEBUG_STATUS_OPERATION_FAILED;
  }
}

// One debug request: the header's total length, three parameters in and out (or none), `length` bytes of data
// in and out. INVALID_HANDLE_VALUE sends it on the first camera that opens and closes that handle again; a
// caller's handle is never closed here.
uint32_t DbgSendRequest(HANDLE device, uint32_t code, uint32_t* parameters, void* data, uint32_t length) {
  if (length != 0 && data == nullptr) return QDCDEBUG_STATUS_BAD_PARAMETER;
  HANDLE own = INVALID_HANDLE_VALUE;
  if (device == INVALID_HANDLE_VALUE) {
    if (!OpenCameraByNumber(&own, 1, 1, nullptr)) return QDCDEBUG_STATUS_DRIVER_NOT_FOUND;
    device = own;
  }
  const uint64_t size = uint64_t{DBG_HEADER_SIZE} + length;
  auto* request = size <= 0xFFFFFFFFull ? static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(size))) : nullptr;
  uint32_t status = QDCDEBUG_STATUS_ALLOC_FAILED;
  if (request != nullptr) {
    const uint32_t total = static_cast<uint32_t>(size);
    std::memcpy(request + offsetof(DbgRequestHeader, TotalLength), &total, 4);
    if (parameters != nullptr) std::memcpy(request + offsetof(DbgRequestHeader, Parameter), parameters, 12);
    if (length != 0) std::memcpy(request + DBG_DATA_OFFSET, data, length);
    status = DbgResultToStatus(SendRequestBuffer(device, code, request, total, nullptr, nullptr));
    // Whatever the result, the caller gets the parameters and the data as the request left them.
    if (parameters != nullptr) std::memcpy(parameters, request + offsetof(DbgRequestHeader, Parameter), 12);
    if (length != 0) std::memcpy(data, request + DBG_DATA_OFFSET, length);
    std::free(request);
  }
  CloseCameraDevice(&own);
  return status;
}

bool IsDriverBlock(uint32_t block) { return block >= kFirstDriverFlagBlock; }

}  // namespace

// ---- Exports -------------------------------------------------------------------------------------------------

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_GetStatusText(uint32_t status, char* buffer, uint32_t length) {
  const char* name = nullptr;
  for (const StatusName& entry : kStatusNames)
    if (entry.code == status) name = entry.name;
  if (name == nullptr) return QDCDEBUG_STATUS_UNKNOWN_CODE;
  if (buffer == nullptr) return QDCDEBUG_STATUS_BAD_PARAMETER;
  const size_t n = std::strlen(name);
  if (length < n + 1) return QDCDEBUG_STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, name, n + 1);
  return QDCDEBUG_STATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_GetVersion(short* version, int* second, char* text, uint32_t length) {
  uint32_t parameters[3] = {};
  const uint32_t status = DbgSendRequest(INVALID_HANDLE_VALUE, IOCTL_DBG_GET_VERSION, parameters, nullptr, 0);
  if (status != QDCDEBUG_STATUS_SUCCESS) return status;
  if (parameters[0] != 0 || (parameters[1] & 0xFFFF) != InterfaceVersion) return QDCDEBUG_STATUS_VERSION_MISMATCH;
  if (version != nullptr) *version = InterfaceVersion;
  if (second != nullptr) *second = 0;
  if (text != nullptr) {
    if (length < sizeof kVersionText) return QDCDEBUG_STATUS_BUFFER_TOO_SMALL;
    std::memcpy(text, kVersionText, sizeof kVersionText);
  }
  return QDCDEBUG_STATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_GetFlagName(uint32_t block, uint32_t flag, char* buffer, uint32_t length) {
  if (buffer != nullptr && length != 0) buffer[0] = '\0';
  if (!IsDriverBlock(block)) return QDCDEBUG_STATUS_RELEASE_DRIVER;
  if (buffer == nullptr) return QDCDEBUG_STATUS_SUCCESS;
  uint32_t parameters[3] = {block - kFirstDriverFlagBlock, flag, 0};
  return DbgSendRequest(INVALID_HANDLE_VALUE, IOCTL_DBG_GET_FLAG_NAME, parameters, buffer, length);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_GetFlagBlockName(uint32_t block, char* buffer, uint32_t length) {
  if (buffer == nullptr) return QDCDEBUG_STATUS_BAD_PARAMETER;
  if (!IsDriverBlock(block)) return QDCDEBUG_STATUS_RELEASE_DRIVER;
  uint32_t parameters[3] = {block - kFirstDriverFlagBlock, 0, 0};
  return DbgSendRequest(INVALID_HANDLE_VALUE, IOCTL_DBG_GET_FLAG_BLOCK_NAME, parameters, buffer, length);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_GetFlagInfo(uint32_t block, uint32_t flag, int* value) {
  if (!IsDriverBlock(block)) return QDCDEBUG_STATUS_RELEASE_DRIVER;
  uint32_t parameters[3] = {block - kFirstDriverFlagBlock, flag, 0};
  // The flag must exist.
  uint32_t status = DbgSendRequest(INVALID_HANDLE_VALUE, IOCTL_DBG_GET_FLAG_NAME, parameters, nullptr, 0);
  if (status != QDCDEBUG_STATUS_SUCCESS || value == nullptr) return status;
  uint32_t asked[3] = {block - kFirstDriverFlagBlock, flag, 0};
  status = DbgSendRequest(INVALID_HANDLE_VALUE, IOCTL_DBG_GET_FLAG, asked, nullptr, 0);
  if (status == QDCDEBUG_STATUS_SUCCESS) *value = static_cast<int>(asked[2]);
  return status;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_SetFlagInfo(uint32_t block, uint32_t flag, int value) {
  if (!IsDriverBlock(block)) return QDCDEBUG_STATUS_RELEASE_DRIVER;
  uint32_t parameters[3] = {block - kFirstDriverFlagBlock, flag, static_cast<uint32_t>(value)};
  return DbgSendRequest(INVALID_HANDLE_VALUE, IOCTL_DBG_SET_FLAG, parameters, nullptr, 0);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_EnumDevices(int* list, int max, int* count) {
  if (count == nullptr) return QDCDEBUG_STATUS_BAD_PARAMETER;
  *count = 0;
  HANDLE device = INVALID_HANDLE_VALUE;
  uint32_t opened = 0;
  for (uint32_t next = 1; next <= CAMERA_SEARCH_LAST && OpenCameraByNumber(&device, next, 1, &opened);
       next = opened + 1) {
    if (list != nullptr && *count < max) list[*count] = static_cast<int>(opened);
    ++*count;
    CloseCameraDevice(&device);
  }
  return QDCDEBUG_STATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_OpenDevice(uint32_t camera, HANDLE* device) {
  if (camera == 0 || camera > 255 || device == nullptr) return QDCDEBUG_STATUS_BAD_PARAMETER;
  return OpenCameraByNumber(device, camera, 0, nullptr) ? QDCDEBUG_STATUS_SUCCESS : QDCDEBUG_STATUS_DEVICE_NOT_FOUND;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_CloseDevice(HANDLE* device) {
  if (device == nullptr) return QDCDEBUG_STATUS_BAD_PARAMETER;
  return CloseCameraDevice(device) ? QDCDEBUG_STATUS_SUCCESS : QDCDEBUG_STATUS_INVALID_HANDLE;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_DeviceIDGet(HANDLE device, int* vendor, int* product) {
  if (device == INVALID_HANDLE_VALUE) return QDCDEBUG_STATUS_INVALID_HANDLE;
  uint32_t parameters[3] = {};
  const uint32_t status = DbgSendRequest(device, IOCTL_DBG_GET_ID, parameters, nullptr, 0);
  if (vendor != nullptr) *vendor = static_cast<int>(parameters[0]);
  if (product != nullptr) *product = static_cast<int>(parameters[1]);
  return status;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_GetConnectionString() { return QDCDEBUG_STATUS_NOT_IMPLEMENTED; }

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_USB_Set_Interface(HANDLE device, uint32_t interfaceNumber,
                                                            uint32_t alternate) {
  if (device == INVALID_HANDLE_VALUE) return QDCDEBUG_STATUS_INVALID_HANDLE;
  uint32_t parameters[3] = {(interfaceNumber & 0xFF) | ((alternate & 0xFF) << 8), 0, 0};
  return DbgSendRequest(device, IOCTL_DBG_SET_INTERFACE, parameters, nullptr, 0);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_USB_Command(HANDLE device, uint32_t direction, uint32_t request,
                                                      uint32_t value, void* data, uint32_t length) {
  if (device == INVALID_HANDLE_VALUE) return QDCDEBUG_STATUS_INVALID_HANDLE;
  const uint32_t length16 = length & 0xFFFF;
  uint32_t parameters[3] = {direction, (request & 0xFF) | ((value & 0xFFFF) << 16), length16};
  return DbgSendRequest(device, IOCTL_DBG_COMMAND, parameters, data, length16);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_Command(HANDLE device, uint32_t direction, uint32_t request,
                                                  uint32_t value, void* data, uint32_t length) {
  return QDCDebug_USB_Command(device, direction, request, value, data, length);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_USB_Transfer(HANDLE device, uint32_t endpoint, void* data,
                                                       uint32_t length, uint32_t timeoutMs) {
  if (device == INVALID_HANDLE_VALUE) return QDCDEBUG_STATUS_INVALID_HANDLE;
  uint32_t parameters[3] = {endpoint & 0xFF, length, timeoutMs};
  return DbgSendRequest(device, IOCTL_DBG_TRANSFER, parameters, data, length);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_GetPropertyDescriptor(HANDLE device, uint32_t index, uint8_t* buffer) {
  if (buffer == nullptr) return QDCDEBUG_STATUS_BAD_PARAMETER;
  uint32_t parameters[3] = {index, 0, 0};
  return DbgSendRequest(device, IOCTL_DBG_GET_PROPERTY_DESC, parameters, buffer, QDCDEBUG_DESCRIPTOR_SIZE);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_GetNotificationDescriptor(HANDLE device, uint32_t index,
                                                                    uint8_t* buffer) {
  if (buffer == nullptr) return QDCDEBUG_STATUS_BAD_PARAMETER;
  uint32_t parameters[3] = {index, 0, 0};
  return DbgSendRequest(device, IOCTL_DBG_GET_NOTIFICATION_DESC, parameters, buffer, QDCDEBUG_DESCRIPTOR_SIZE);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCDebug_GetPropertyInformation(HANDLE device, uint32_t index, void* buffer,
                                                                 uint32_t length) {
  if (buffer == nullptr) return QDCDEBUG_STATUS_BAD_PARAMETER;
  uint32_t parameters[3] = {index, 0, 0};
  return DbgSendRequest(device, IOCTL_DBG_GET_PROPERTY_INFO, parameters, buffer, length);
}
