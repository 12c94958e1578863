// The video property interface: the IOCTL_VPI_* requests through which the camera library reads, writes and
// resets camera properties (as internal device-property SRBs to the video stream, which hands them to the property
// manager), registers event handles for the camera's notifications, asks for the camera's USB ids and stops every
// Video for Windows stream of the camera. Also the entry through which the camera device raises notifications.
// Requests at passive level in the requesting thread; VPIIF_GenerateNotify up to dispatch level.
#pragma once

#include <ntkernel.h>
#include <qdc518/video_requests.h>

#include "video_neighbours.h"

struct DeviceExtension;

// Pool tag "vpii" of the internal property requests.
constexpr ULONG VPIIF_POOL_TAG = 0x69697076;

// Marks a property id as the video property interface's, so the video stream serves any set of the catalogue.
constexpr ULONG VPIIF_VENDOR_PROPERTY_ID = 0x80000000;

// The head of an internal property request's buffer, before the value.
constexpr ULONG VPIIF_PROPERTY_HEAD_SIZE = sizeof(KSPROPERTY);
static_assert(VPIIF_PROPERTY_HEAD_SIZE == 24);

// Module entries (the I/O manager's table).
NTSTATUS VPIIF_Initialise(DeviceExtension* extension);
NTSTATUS VPIIF_Terminate(DeviceExtension* extension);
NTSTATUS VPIIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer);
// A handle is closing: its notification registrations go.
VOID VPIIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject);

NTSTATUS VPIIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS VPIIF_GetPnPID(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS VPIIF_GetProperty(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS VPIIF_SetProperty(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS VPIIF_DefaultProperty(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS VPIIF_SetNotify(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS VPIIF_ClearNotify(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS VPIIF_AbortVfW(DeviceExtension* extension, PIRP irp, PUCHAR buffer);

// Raises a notification of the camera: every event registered for (set, id) is set. Dispatch level or below.
VOID VPIIF_GenerateNotify(DeviceExtension* extension, const GUID* set, ULONG id);

// The internal property request: an SRB without stream object carrying a property descriptor and a property
// buffer {KSPROPERTY of (set, id | vendor mark), the value of `length` bytes}. NULL without memory (nothing left).
PHW_STREAM_REQUEST_BLOCK mVPIIF_CreatePropertySRB(DeviceExtension* extension, ULONG command, const VOID* value,
                                                  ULONG length, const GUID* set, ULONG id);
// Frees the descriptor and the property buffer, and returns the SRB to the pool.
VOID mVPIIF_DestroyPropertySRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
