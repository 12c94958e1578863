// The six interface modules the I/O manager brings up and takes down, in their fixed order, with the entries the
// I/O manager calls on each; and the stream request front end's and notification manager's companion entries.
// All entries run at passive level except where the module says otherwise.
#pragma once

#include <ntkernel.h>
#include <qdc518/stream_bind.h>

struct DeviceExtension;

struct IOManModule {
  const char* Name;
  // Brings the module up; a failure stops the bring-up.
  NTSTATUS (*Initialise)(DeviceExtension* extension);
  // Takes the module down; completes every request it still holds.
  NTSTATUS (*Terminate)(DeviceExtension* extension);
  // A device control routed to this module by code, its buffer already checked against the family's header.
  // Completes the request (IOMan_CompleteIRP) or marks it pending; returns its status.
  NTSTATUS (*Dispatch)(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer);
  // A handle is closing: release everything that file object holds (channels, locks, streams, registrations).
  VOID (*Cleanup)(DeviceExtension* extension, PFILE_OBJECT fileObject);
};

constexpr ULONG IOMAN_MODULE_COUNT = 6;

// Positions in the fixed order: still image, camera transport, stream request front end, Video for Windows,
// debug, video property.
enum IOManModuleIndex : ULONG {
  IOMAN_MODULE_STILL_IMAGE = 0,
  IOMAN_MODULE_CAMERA_TRANSPORT = 1,
  IOMAN_MODULE_STREAM = 2,
  IOMAN_MODULE_VFW = 3,
  IOMAN_MODULE_DEBUG = 4,
  IOMAN_MODULE_VIDEO_PROPERTY = 5,
};

// The driver's own modules in that order.
extern const IOManModule gIOManInterfaceModules[IOMAN_MODULE_COUNT];

// The module entries of each family.
NTSTATUS PTPIF_Initialise(DeviceExtension* extension);
NTSTATUS PTPIF_Terminate(DeviceExtension* extension);
NTSTATUS PTPIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer);
VOID PTPIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject);
NTSTATUS PTPIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer);

NTSTATUS CTIIF_Initialise(DeviceExtension* extension);
NTSTATUS CTIIF_Terminate(DeviceExtension* extension);
NTSTATUS CTIIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer);
VOID CTIIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject);
NTSTATUS CTIIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer);

NTSTATUS SRBIF_Initialise(DeviceExtension* extension);
NTSTATUS SRBIF_Terminate(DeviceExtension* extension);
VOID SRBIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject);

NTSTATUS VFWIF_Initialise(DeviceExtension* extension);
NTSTATUS VFWIF_Terminate(DeviceExtension* extension);
NTSTATUS VFWIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer);
VOID VFWIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject);

NTSTATUS DBGIF_Initialise(DeviceExtension* extension);
NTSTATUS DBGIF_Terminate(DeviceExtension* extension);
NTSTATUS DBGIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer);
VOID DBGIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject);
NTSTATUS DBGIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer);

NTSTATUS VPIIF_Initialise(DeviceExtension* extension);
NTSTATUS VPIIF_Terminate(DeviceExtension* extension);
NTSTATUS VPIIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer);
VOID VPIIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject);
NTSTATUS VPIIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer);

// The stream request front end's side of the companion: the entries handed over at binding (zeros at unbinding)
// and the forwarded requests. A private completion is function(extension, completion context, SRB).
typedef VOID (*PSRBIF_COMPLETION)(DeviceExtension* extension, PVOID context, PHW_STREAM_REQUEST_BLOCK srb);
VOID SRBIF_SetStreamCallbacks(DeviceExtension* extension, COMPANION_DEVICE_NOTIFICATION* deviceCompletion,
                              COMPANION_STREAM_NOTIFICATION* streamCompletion,
                              COMPANION_REGISTER_FILTER* registerFilter, COMPANION_QUERY_MASTER_CLOCK* queryClock,
                              PHW_RECEIVE_STREAM_DATA_SRB receivePacket, PHW_EVENT_ROUTINE deviceEventRoutine);
VOID SRBIF_ReceiveSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID context,
                      PSRBIF_COMPLETION completion);
VOID SRBIF_CancelSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID ignored);
VOID SRBIF_TimeoutSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID ignored);
NTSTATUS SRBIF_EventFn(DeviceExtension* extension, PHW_EVENT_DESCRIPTOR eventDescriptor);

// The notification manager's companion entry: signals kernel-streaming device events (NULL when unbound).
VOID EventMan_SetEventFn(DeviceExtension* extension, COMPANION_SIGNAL_DEVICE_EVENTS* signalDeviceEvents);

// The video stream's watchdog, called by the driver timer every tick with the driver time in milliseconds
// (dispatch level).
VOID Stream_WatchdogTimer(DeviceExtension* extension, ULONG driverTime);
