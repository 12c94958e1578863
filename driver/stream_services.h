// What the stream modules call in their neighbours: the property and notification catalogue's tables. Passive
// level unless a module says otherwise.
#pragma once

#include <ntkernel.h>
#include <ks/properties.h>
#include <qdc518/properties.h>

struct DeviceExtension;

// Property and notification catalogue: the kernel-streaming property sets of the video device, and the
// notification row of an index (NULL past the end).
ULONG CamData_GetVideoCapturePropertyTableCount();
const KSPROPERTY_SET* CamData_GetVideoCapturePropertyTablePtr();
const NotificationDescriptor* CamData_GetNotificationDescriptor(ULONG index);
