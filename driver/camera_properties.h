// The camera's property and notification catalogue: the 24 property rows (descriptor, range block, handler,
// default), the 40 notification rows, the kernel-streaming property tables the video pin announces, and the
// handlers that turn property values into register writes. The tables are constant; handlers run at passive
// level under the property manager's locks.
#pragma once

#include <ntkernel.h>
#include <ks/properties.h>
#include <qdc518/properties.h>

struct DeviceExtension;

constexpr ULONG CAMDATA_PROPERTY_COUNT = 24;
constexpr ULONG CAMDATA_NOTIFICATION_COUNT = 40;
constexpr ULONG CAMDATA_VIDEO_PROPERTY_SET_COUNT = 3;

// Room the property manager keeps for one value; every catalogue value fits with room to spare.
constexpr ULONG PROPERTY_SLOT_SIZE = 128;

// A property handler: handler(extension, value slot, data, size, is-get). A read (is-get 1) answers the value
// in data; a write (is-get 0) stores data into the slot and programs the camera while it is open. `size` is the
// row's value size; slot and data hold at least that many bytes.
typedef NTSTATUS (*CAMERA_PROPERTY_HANDLER)(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size,
                                            ULONG isGet);

// Switches the camera interface to an alternate setting and restarts streaming on it (the camera device's).
typedef NTSTATUS (*CAMERA_RESTART_FUNCTION)(DeviceExtension* extension, ULONG alternate);

// One catalogue row: the descriptor handed to user mode, then what the driver needs to serve the property.
struct CamDataPropertyRow {
  PropertyDescriptor Descriptor;
  const PropertyRange* Info;  // range block, or NULL
  CAMERA_PROPERTY_HANDLER Handler;  // NULL: the property manager copies the value itself
  const VOID* Default;
};
static_assert(sizeof(CamDataPropertyRow) == 80 && offsetof(CamDataPropertyRow, Info) == 68);

// Catalogue lookups. Index lookups refuse an index past the end (NULL).
ULONG CamData_GetPropertyCount();
BOOLEAN CamData_GetPropertyIndex(const GUID* set, ULONG id, PULONG index);
const PropertyDescriptor* CamData_GetPropertyDescriptor(ULONG index);
const PropertyRange* CamData_GetPropertyInfo(ULONG index);
const VOID* CamData_GetPropertyDefault(ULONG index, PULONG size);
CAMERA_PROPERTY_HANDLER CamData_GetPropertyFunction(ULONG index);
ULONG CamData_GetVideoCapturePropertyTableCount();
const KSPROPERTY_SET* CamData_GetVideoCapturePropertyTablePtr();
BOOLEAN CamData_GetNotificationIndex(const GUID* set, ULONG id, PULONG index);
const NotificationDescriptor* CamData_GetNotificationDescriptor(ULONG index);

// The restart function for "Maximum Alternate" (the camera's bring-up hands it over), and the open flag: the
// handlers touch the registers that need an open camera only while it is set.
VOID CameraProperty_Initialise(DeviceExtension* extension, CAMERA_RESTART_FUNCTION restartFunction);
VOID CameraProperty_SetActive(DeviceExtension* extension, ULONG active);
// Property sets outside the camera's own: answered with success and no effect.
NTSTATUS CameraProperty_DXPropertyRequest(DeviceExtension* extension, const KSPROPERTY* property, ULONG id,
                                          PVOID buffer, ULONG inSize, ULONG outSize, ULONG isSet);
// Called at the end of the camera's watchdog (dispatch level); nothing to watch.
VOID CameraProperty_WatchdogTimer(DeviceExtension* extension, ULONG driverTime);

// The handlers of the catalogue rows.
NTSTATUS CameraProperty_Firmware(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_Sensor(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_LastSize(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_ImageFlip(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_ImageMirror(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_Native0(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_Native1(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_SensorRateCaps(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size,
                                       ULONG isGet);
NTSTATUS CameraProperty_SensorRate(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_Banding50(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_Buttons(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_ASICID(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_Brightness(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_Contrast(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_Saturation(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_Gamma(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_Sharpness(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_Whitebalance(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size,
                                     ULONG isGet);
NTSTATUS CameraProperty_AllowCorrupt(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size,
                                     ULONG isGet);
NTSTATUS CameraProperty_MaxAlt(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_CurAlt(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
NTSTATUS CameraProperty_VP5Patch(DeviceExtension* extension, PUCHAR slot, PUCHAR data, ULONG size, ULONG isGet);
