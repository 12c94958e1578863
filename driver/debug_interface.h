// The debug interface: raw access to the camera for a diagnostic tool in user mode. It answers the interface
// version and the USB ids, selects an alternate setting, sends raw vendor control requests, runs one raw
// transfer at a time on any of the camera's streams with a caller time-out, and hands out the descriptors of
// the property and notification catalogue. Handlers run at passive level in the requesting thread; the
// transfer's callbacks at dispatch level.
#pragma once

#include <ntkernel.h>
#include <qdc518/transport_requests.h>

struct DeviceExtension;

NTSTATUS DBGIF_Initialise(DeviceExtension* extension);
NTSTATUS DBGIF_Terminate(DeviceExtension* extension);
NTSTATUS DBGIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer);
VOID DBGIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject);

NTSTATUS DBGIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
// One body for the four flag requests: not supported by this driver.
NTSTATUS DBGIF_GetFlag(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS DBGIF_Set_Interface(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS DBGIF_Command(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS DBGIF_Transfer(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS DBGIF_GetID(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS DBGIF_GetPropertyDesc(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS DBGIF_GetPropertyInfo(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS DBGIF_GetNotificationDesc(DeviceExtension* extension, PIRP irp, PUCHAR buffer);

// The transfer's callbacks (dispatch level).
VOID mDBGIF_Collator(DeviceExtension* extension, PUCHAR data, ULONG length);
VOID mDBGIF_PreProcess(DeviceExtension* extension, PUCHAR buffer, ULONG length);
