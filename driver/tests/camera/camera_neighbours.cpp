// Stand-ins for the camera device's neighbours that are not built yet: the property manager and catalogue, the
// notification entry and the packet callbacks of the video path. They are
// weak, so the driver's own modules take their place as soon as they exist. Each keeps only what the camera
// tests look at (neighbours.h).
#include "neighbours.h"

#include <qdc518/properties.h>

#include <cstring>
#include <mutex>

#include "device_extension.h"
#include "registry.h"
#include "stream_data.h"
#include "stream_services.h"

namespace camera_test {
namespace {

struct State {
  std::mutex mutex;
  std::vector<NotificationRecord> notifications;
  std::map<DeviceExtension*, std::pair<ULONG, ULONG>> lastSize;
  std::map<DeviceExtension*, UCHAR> maximumAlternate;
};

State& Get() {
  static State state;
  return state;
}

}  // namespace

std::vector<NotificationRecord> Notifications() {
  std::lock_guard<std::mutex> lock(Get().mutex);
  return Get().notifications;
}
void ResetNeighbours() {
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().notifications.clear();
  Get().lastSize.clear();
  Get().maximumAlternate.clear();
}

}  // namespace camera_test

using namespace camera_test;

// The stored "Last Image Size" starts from the device key (where the property manager persists it), else
// 352 x 288; a write moves the default size of the stream's format and is kept only when the format accepts it.
// "Maximum Alternate" is kept in memory (default 4).
__attribute__((weak)) NTSTATUS PropMan_VPIPropertyRequest(DeviceExtension* extension, const GUID* set, ULONG id,
                                                          PVOID data, ULONG length, ULONG isSet) {
  State& s = Get();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (IsEqualGUID(*set, PROPSETID_H4_PROPERTY_SET) && id == H4_PROPERTY_LAST_IMAGE_SIZE && (length == 8 || length == 16)) {
    if (!s.lastSize.count(extension)) {
      ULONG stored[2] = {352, 288};
      lock.unlock();
      Registry_Device_Binary_Read(extension, "Last Image Size", stored, sizeof(stored));
      lock.lock();
      s.lastSize[extension] = {stored[0], stored[1]};
    }
    ULONG* size = static_cast<ULONG*>(data);
    if (!isSet) {
      size[0] = s.lastSize[extension].first;
      size[1] = s.lastSize[extension].second;
      return STATUS_SUCCESS;
    }
    const NTSTATUS status = StreamData_SetDefaultFormatSize(extension, size[0], size[1]);
    if (status == STATUS_SUCCESS) s.lastSize[extension] = {size[0], size[1]};
    return status;
  }
  if (IsEqualGUID(*set, PROPSETID_USB_PROPERTY_SET) && id == USB_PROPERTY_MAXIMUM_ALTERNATE && (length == 1 || length == 8)) {
    UCHAR* value = static_cast<UCHAR*>(data);
    if (isSet) s.maximumAlternate[extension] = value[0] > 7 ? 7 : value[0];
    else value[0] = s.maximumAlternate.count(extension) ? s.maximumAlternate[extension] : 4;
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_IMPLEMENTED;
}

// Re-applying ends with "Maximum Alternate", which restarts streaming on the stored alternate.
__attribute__((weak)) VOID PropMan_ExcuteAllSettings(DeviceExtension* extension) {
  UCHAR alternate = 4;
  PropMan_VPIPropertyRequest(extension, &PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE, &alternate, 1, 0);
  if (extension->Camera.PropertiesActive && extension->Camera.RestartFunction != nullptr)
    extension->Camera.RestartFunction(extension, alternate);
}

__attribute__((weak)) VOID CameraProperty_Initialise(DeviceExtension* extension,
                                                     CAMERA_RESTART_FUNCTION restartFunction) {
  extension->Camera.RestartFunction = restartFunction;
}

__attribute__((weak)) VOID CameraProperty_SetActive(DeviceExtension* extension, ULONG active) {
  extension->Camera.PropertiesActive = active;
}

__attribute__((weak)) VOID VPIIF_GenerateNotify(DeviceExtension* extension, const GUID* set, ULONG id) {
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().notifications.push_back({extension, *set, id});
}

__attribute__((weak)) VOID mCamera_PacketAvailable(DeviceExtension* extension, PUCHAR data, ULONG length) {
  (void)extension;
  (void)data;
  (void)length;
}

// Only the patch acknowledgement matters to these tests: type 1, accepted when byte 2 is 1.
__attribute__((weak)) VOID mCamera_IntPacketAvailable(DeviceExtension* extension, PUCHAR data, ULONG length) {
  if (length >= 3 && data[0] == 1) extension->Camera.PatchAcknowledged = data[2] == 1;
}

// The stream descriptor asks the catalogue for its tables only when it answers the stream class; these tests
// never do.
__attribute__((weak)) ULONG CamData_GetVideoCapturePropertyTableCount() { return 0; }
__attribute__((weak)) const KSPROPERTY_SET* CamData_GetVideoCapturePropertyTablePtr() { return nullptr; }
__attribute__((weak)) const NotificationDescriptor* CamData_GetNotificationDescriptor(ULONG index) {
  (void)index;
  return nullptr;
}
