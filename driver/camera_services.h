// What the camera device calls in its neighbours: the property manager and catalogue, and the video property
// interface's notifications. Passive level unless a module says otherwise.
#pragma once

#include <ntkernel.h>

#include "areas/camera_area.h"

struct DeviceExtension;

// Property manager: vendor property read (isSet 0) or write (isSet 1) by set and id; re-application of every
// stored property to the open camera.
NTSTATUS PropMan_VPIPropertyRequest(DeviceExtension* extension, const GUID* set, ULONG id, PVOID data, ULONG length,
                                    ULONG isSet);
VOID PropMan_ExcuteAllSettings(DeviceExtension* extension);

// Property catalogue: the restart function the "Maximum Alternate" handler calls, and the open flag that lets
// the handlers touch the camera's registers.
VOID CameraProperty_Initialise(DeviceExtension* extension, CAMERA_RESTART_FUNCTION restartFunction);
VOID CameraProperty_SetActive(DeviceExtension* extension, ULONG active);

// Video property interface: raises a notification (any level up to dispatch).
VOID VPIIF_GenerateNotify(DeviceExtension* extension, const GUID* set, ULONG id);
