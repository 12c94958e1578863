// The driver shell: the driver object's entry and dispatch table, creation and destruction of the device object
// per camera, the device interface, the device's global state, the 100 ms driver timer and the PnP handlers.
// Dispatch entries run at passive level (PnP, create, close, cleanup) or below dispatch level (device controls).
#pragma once

#include <ntkernel.h>

struct DeviceExtension;

// What the exported DriverEntry does: fills the dispatch table and allocates the driver-wide block.
NTSTATUS Driver_Entry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

DRIVER_ADD_DEVICE Driver_PnPAddDevice;
DRIVER_DISPATCH Driver_FileOperation;
DRIVER_DISPATCH Driver_IOCTL_Internal;
DRIVER_DISPATCH Driver_Power;
DRIVER_DISPATCH Driver_SystemControl;
DRIVER_DISPATCH Driver_PnP;
DRIVER_UNLOAD Driver_Unload;

NTSTATUS Driver_DeviceCreate(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                             PUNICODE_STRING name, DeviceExtension** extension);
VOID Driver_DeviceDestroy(PDEVICE_OBJECT deviceObject, DeviceExtension* extension);
NTSTATUS Driver_EnableInterface(DeviceExtension* extension, BOOLEAN enable);

BOOLEAN Driver_SetGlobalState(DeviceExtension* extension, ULONG state);
ULONG Driver_GetGlobalState(DeviceExtension* extension);

// The interface class GUID from its 36-character text; FALSE when the text is malformed.
BOOLEAN Driver_GuidFromText(const char* text, GUID* guid);
// The device name stub "QDC518_" + three upper-case hexadecimal digits of the low 12 bits of the counter.
VOID Driver_DeviceNameStub(ULONG counter, char (&stub)[11]);

// The 100 ms driver clock.
VOID Driver_TimerStart(DeviceExtension* extension);
VOID Driver_TimerStop(DeviceExtension* extension);
ULONG Driver_GetDriverTime(DeviceExtension* extension);

// Plug and play.
NTSTATUS DriverPnP_AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS DriverPnP_StartDevice(DeviceExtension* extension, PIRP irp);
NTSTATUS DriverPnP_QueryRemoveDevice(DeviceExtension* extension, PIRP irp);
NTSTATUS DriverPnP_RemoveDevice(DeviceExtension* extension, PIRP irp);
NTSTATUS DriverPnP_CancelRemoveDevice(DeviceExtension* extension, PIRP irp);
NTSTATUS DriverPnP_StopDevice(DeviceExtension* extension, PIRP irp);
NTSTATUS DriverPnP_QueryStopDevice(DeviceExtension* extension, PIRP irp);
NTSTATUS DriverPnP_CancelStopDevice(DeviceExtension* extension, PIRP irp);
NTSTATUS DriverPnP_QueryCapabilities(DeviceExtension* extension, PIRP irp);
NTSTATUS DriverPnP_QueryPnPDeviceState(DeviceExtension* extension, PIRP irp);
NTSTATUS DriverPnP_SurpriseRemoval(DeviceExtension* extension, PIRP irp);
