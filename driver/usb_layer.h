// The driver's one door to the USB stack below it: configuration and alternate settings, pipe lookup, URB and IRP
// building, synchronous (bounded) and asynchronous submission, vendor requests, pipe and port requests.
// Passive level, except the completion dispatcher, which runs at dispatch level.
#pragma once

#include <ntkernel.h>
#include <usb_interface.h>

struct DeviceExtension;

#define USBIF_POOL_TAG 0x69627375u  // "usbi"

// Every completion callback of the driver: dispatch level; returns what the I/O manager sees, as a rule
// STATUS_MORE_PROCESSING_REQUIRED because the driver owns its IRPs.
typedef NTSTATUS (*USBIF_COMPLETION_CALLBACK)(DeviceExtension* extension, PIRP irp, PURB urb, PVOID context);

// Waits of a synchronous submission: 3 s, then a cancel and 3 s more.
#define USBIF_SYNC_WAIT_100NS (-30000000LL)

// Pipes are configured for transfers of up to this many bytes.
#define USBIF_MAXIMUM_TRANSFER_SIZE 0x10000u

// Result of an alternate selection whose request the stack never completed (error class: nothing was selected).
#ifndef STATUS_IO_TIMEOUT
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#endif

NTSTATUS USBIF_Initialise(DeviceExtension* extension, PULONG interfaceNumber);
NTSTATUS USBIF_Terminate(DeviceExtension* extension);

NTSTATUS USBIF_SetCameraAlternate(DeviceExtension* extension, ULONG interfaceNumber, ULONG alternate,
                                  PULONG obtained);
NTSTATUS USBIF_GetCameraAlternate(DeviceExtension* extension, PULONG alternate);
NTSTATUS USBIF_GetCameraID(DeviceExtension* extension, PULONG vendorId, PULONG productId);

PURB USBIF_CreateURB(ULONG size, USHORT function, PURB reuse);
PIRP USBIF_CreateDataIRP(DeviceExtension* extension);
NTSTATUS USBIF_PrepareDataIRP(DeviceExtension* extension, PURB urb, USBIF_COMPLETION_CALLBACK callback,
                              PVOID callbackContext, PIRP irp);
NTSTATUS USBIF_SubmitDataIRP(DeviceExtension* extension, PIRP irp);

PUSBD_PIPE_INFORMATION USBIF_GetPipeInfo(DeviceExtension* extension, UCHAR endpointAddress);

// Vendor request to the device on endpoint 0. With no callback it is synchronous and *length comes back as the
// bytes moved; with a callback the request is asynchronous, the IRP is written to *irp before it goes down and the
// callback receives context 0 and owns the URB.
NTSTATUS USBIF_VendorDeviceRequest(DeviceExtension* extension, BOOLEAN in, UCHAR request, USHORT value,
                                   PVOID buffer, PULONG length, USBIF_COMPLETION_CALLBACK callback, PIRP* irp);
NTSTATUS USBIF_VendorDeviceRequestWithIndex(DeviceExtension* extension, BOOLEAN in, UCHAR request, USHORT value,
                                            USHORT index, PVOID buffer, PULONG length,
                                            USBIF_COMPLETION_CALLBACK callback, PIRP* irp);

// Completion dispatcher, called by the driver's I/O completion routine for every request built here.
NTSTATUS USBIF_USBCallback(PIRP irp, PVOID context);
// The driver's I/O completion routine for the requests of this layer: what USBIF_USBCallback returns.
IO_COMPLETION_ROUTINE Driver_USBCallback;

// Requests the stack never gave back are abandoned: left allocated, never freed under it. A tear-down that gives
// some up reports them here (a debug message, and a count for the whole driver).
VOID USBIF_ReportAbandoned(DeviceExtension* extension, const char* what, LONG requests);
LONG USBIF_AbandonedRequestCount();
// The device is being destroyed and sends nothing more (its worker has ended). Requests the stack still holds
// keep the device object, with this extension and the small-block list their completions give their context
// back to, until the last of them has come back; then the list goes and the device object is let go. Without
// such requests that happens now.
VOID USBIF_RetireDevice(DeviceExtension* extension);

NTSTATUS USBIF_PipeRequest(DeviceExtension* extension, USHORT function, UCHAR endpointAddress);
NTSTATUS USBIF_ResetDevice(DeviceExtension* extension);
NTSTATUS USBIF_GetPortStatus(DeviceExtension* extension, PULONG portStatus);
NTSTATUS USBIF_USBDRequest(DeviceExtension* extension, ULONG ioControlCode);

NTSTATUS mSyncSubmitURB(DeviceExtension* extension, PURB urb);
NTSTATUS mASyncSubmitURB(DeviceExtension* extension, PURB urb, USBIF_COMPLETION_CALLBACK callback, PIRP* irp);
NTSTATUS mASyncPrepareURB(DeviceExtension* extension, PURB urb, USBIF_COMPLETION_CALLBACK callback, PIRP* irp,
                          PVOID callbackContext);
NTSTATUS mASyncSubmitIRP(DeviceExtension* extension, PIRP irp);
NTSTATUS mUSBIF_SyncUrbCallback(DeviceExtension* extension, PIRP irp, PURB urb, PVOID event);
