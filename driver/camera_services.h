// What the camera device calls in the video property interface: its notification entry. Any level up to
// dispatch.
#pragma once

#include <ntkernel.h>

struct DeviceExtension;

// Raises a notification of a set to every listener registered for it.
VOID VPIIF_GenerateNotify(DeviceExtension* extension, const GUID* set, ULONG id);
