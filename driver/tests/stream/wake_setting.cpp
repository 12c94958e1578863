// The wake setting over the property manager's vendor requests (neighbours.h), for tests linked with its
// wrapping (stream_wake_setting in CMakeLists.txt).
#include <qdc518/properties.h>

#include "device_extension.h"
#include "neighbours.h"

using stream_test::Neighbours;

// The property manager's vendor requests, with the wake setting answered here.
NTSTATUS RealVPIPropertyRequest(DeviceExtension*, const GUID*, ULONG, PVOID, ULONG, ULONG)
    __asm__("__real__Z26PropMan_VPIPropertyRequestP15DeviceExtensionPK5_GUIDmPvmm");
NTSTATUS WakeSettingVPIPropertyRequest(DeviceExtension*, const GUID*, ULONG, PVOID, ULONG, ULONG)
    __asm__("__wrap__Z26PropMan_VPIPropertyRequestP15DeviceExtensionPK5_GUIDmPvmm");

NTSTATUS WakeSettingVPIPropertyRequest(DeviceExtension* extension, const GUID* set, ULONG id, PVOID data, ULONG length,
                                       ULONG isSet) {
  Neighbours& n = Neighbours::Get();
  if (IsEqualGUID(*set, PROPSETID_H4_PROPERTY_SET) && id == H4_PROPERTY_WAKE_ENABLE && n.wakeSetting >= 0) {
    if (!isSet && length >= 1) *static_cast<PUCHAR>(data) = UCHAR(n.wakeSetting);
    return STATUS_SUCCESS;
  }
  return RealVPIPropertyRequest(extension, set, id, data, length, isSet);
}
