// The plug-and-play side of the driver shell: AddDevice and the handlers of the PnP minor codes, which drive the
// I/O manager's bring-up, pause and termination. PnP requests arrive one at a time at passive level.
#include <qdc518/request_frame.h>

#include "device_extension.h"
#include "driver_shell.h"
#include "iomanager.h"

namespace {

// The lower driver reuses this driver's stack location, so no completion routine can be attached
// on this path. The request may already be completed and gone when IoCallDriver returns, so
// callers set its status fields beforehand and use only the returned status afterwards.
NTSTATUS mDriverPnP_IrpSkip(DeviceExtension* extension, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(extension->LowerDeviceObject, irp);
}

// Stopping completion here leaves the request with the waiting handler, which can still read its
// status and parameters before completing it a second time with mDriverPnP_Complete.
NTSTATUS NTAPI mDriverPnP_CompleteSetEvent(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  (void)irp;
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;  // the handler completes the request itself
}

// Passes the request down and waits for the lower driver to finish it; returns the request's status. The request
// is not marked pending here: its handler completes it before returning.
NTSTATUS mDriverPnP_IrpPassAndWait(DeviceExtension* extension, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // This success stands as the result if no lower driver changes it.
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCopyCurrentIrpStackLocationToNext(irp);
  // The three TRUE flags cover success, error and cancellation, so the event is set however the
  // lower driver finishes. Otherwise the wait below could last forever. The event lives on this
  // stack, and the KernelMode wait keeps that stack resident.
  IoSetCompletionRoutine(irp, mDriverPnP_CompleteSetEvent, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(extension->LowerDeviceObject, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
  return irp->IoStatus.Status;
}

// The status is returned from the parameter because the request must not be touched after
// IoCompleteRequest. Information goes back as the caller left it.
NTSTATUS mDriverPnP_Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// "\Device\" + the name stub, as a counted Unicode string from paged pool (RtlFreeUnicodeString).
NTSTATUS mDriverPnP_CreateDeviceName(ULONG counter, PUNICODE_STRING name) {
  char stub[11];
  Driver_DeviceNameStub(counter, stub);
  // The prefix takes 8 characters, and a stub has at most 10 plus its terminator, so the longest
  // name fills 18 of the 24 bytes. The initialiser zeroes the rest, which terminates the joined
  // string.
  char text[24] = "\\Device\\";
  for (ULONG i = 0; stub[i] != '\0'; ++i) text[8 + i] = stub[i];
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, text);
  return RtlAnsiStringToUnicodeString(name, &ansi, TRUE);
}

}  // namespace

NTSTATUS DriverPnP_AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  auto* driver = static_cast<DriverObjectExtension*>(IoGetDriverObjectExtension(driverObject, DRIVER_OBJECT_EXTENSION_ID));
  if (driver == NULL) return STATUS_UNSUCCESSFUL;
  // InterlockedIncrement returns the new value, so the first device gets number 1. Devices added
  // concurrently still get different numbers, and a number stays used up even if a later step
  // fails.
  const ULONG counter = static_cast<ULONG>(InterlockedIncrement(&driver->DeviceCounter));
  UNICODE_STRING name;
  NTSTATUS status = mDriverPnP_CreateDeviceName(counter, &name);
  if (!NT_SUCCESS(status)) return status;
  DeviceExtension* extension = NULL;
  status = Driver_DeviceCreate(driverObject, physicalDeviceObject, &name, &extension);
  if (NT_SUCCESS(status)) {
    Driver_SetGlobalState(extension, DRIVER_STATE_ADDED);
    status = IOMan_Initialise(extension);
  }
  // The name buffer is released on success and on failure alike.
  RtlFreeUnicodeString(&name);
  return status;
}

NTSTATUS NTAPI Driver_PnP(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DeviceExtension* extension = DeviceExtensionOf(deviceObject);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return DriverPnP_StartDevice(extension, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return DriverPnP_QueryRemoveDevice(extension, irp);
    case IRP_MN_REMOVE_DEVICE:
      return DriverPnP_RemoveDevice(extension, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return DriverPnP_CancelRemoveDevice(extension, irp);
    case IRP_MN_STOP_DEVICE:
      return DriverPnP_StopDevice(extension, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
      return DriverPnP_QueryStopDevice(extension, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
      return DriverPnP_CancelStopDevice(extension, irp);
    case IRP_MN_QUERY_CAPABILITIES:
      return DriverPnP_QueryCapabilities(extension, irp);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
      return DriverPnP_QueryPnPDeviceState(extension, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      return DriverPnP_SurpriseRemoval(extension, irp);
    default:
      // Minor codes not handled here go down with their status untouched, as plug and play
      // requires.
      return mDriverPnP_IrpSkip(extension, irp);
  }
}

NTSTATUS DriverPnP_StartDevice(DeviceExtension* extension, PIRP irp) {
  // The lower driver has to start first, since the interfaces brought up below depend on a working
  // device. If it fails, the state stays as it was and its error is returned.
  NTSTATUS status = mDriverPnP_IrpPassAndWait(extension, irp);
  if (NT_SUCCESS(status)) {
    Driver_SetGlobalState(extension, DRIVER_STATE_STARTED);
    // Interface modules that did not come up fail the start: the interface stays disabled.
    status = IOMan_UnPause(extension);
    irp->IoStatus.Information = 0;
    if (NT_SUCCESS(status)) status = Driver_EnableInterface(extension, TRUE);
  }
  return mDriverPnP_Complete(irp, status);
}

// A refusal completes the request here, and the lower driver never sees it. A granted query leaves
// the global state alone, unlike the stop query.
NTSTATUS DriverPnP_QueryRemoveDevice(DeviceExtension* extension, PIRP irp) {
  if (!NT_SUCCESS(IOMan_QueryPause(extension))) return mDriverPnP_Complete(irp, STATUS_UNSUCCESSFUL);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return mDriverPnP_IrpSkip(extension, irp);
}

NTSTATUS DriverPnP_RemoveDevice(DeviceExtension* extension, PIRP irp) {
  PDEVICE_OBJECT device = extension->DeviceObject;
  Driver_SetGlobalState(extension, DRIVER_STATE_REMOVED);
  IOMan_Terminate(extension);
  irp->IoStatus.Status = STATUS_SUCCESS;
  // The order matters: I/O ends before the lower driver sees the removal, and the detach comes
  // after the pass-down, which still needs LowerDeviceObject. The extension is freed with the
  // device object, so it is not used after the destroy call.
  const NTSTATUS status = mDriverPnP_IrpSkip(extension, irp);
  IoDetachDevice(extension->LowerDeviceObject);
  if (NT_SUCCESS(status)) Driver_DeviceDestroy(device, extension);
  return status;
}

// Requests resume only after the lower driver has taken the cancel. The reply is success in either
// case, and the result of IOMan_UnPause does not affect it.
NTSTATUS DriverPnP_CancelRemoveDevice(DeviceExtension* extension, PIRP irp) {
  if (NT_SUCCESS(mDriverPnP_IrpPassAndWait(extension, irp))) {
    Driver_SetGlobalState(extension, DRIVER_STATE_STARTED);
    IOMan_UnPause(extension);
  }
  return mDriverPnP_Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DriverPnP_StopDevice(DeviceExtension* extension, PIRP irp) {
  Driver_SetGlobalState(extension, DRIVER_STATE_STOPPED);
  // I/O is paused before the request goes down, so the lower driver does not stop beneath running
  // requests.
  IOMan_Pause(extension);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return mDriverPnP_IrpSkip(extension, irp);
}

NTSTATUS DriverPnP_QueryStopDevice(DeviceExtension* extension, PIRP irp) {
  if (!NT_SUCCESS(IOMan_QueryPause(extension))) return mDriverPnP_Complete(irp, STATUS_UNSUCCESSFUL);
  // The device already counts as stopped once the query is granted, so a cancelled stop has to set
  // the started state again.
  Driver_SetGlobalState(extension, DRIVER_STATE_STOPPED);
  IOMan_Pause(extension);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return mDriverPnP_IrpSkip(extension, irp);
}

NTSTATUS DriverPnP_CancelStopDevice(DeviceExtension* extension, PIRP irp) {
  if (NT_SUCCESS(mDriverPnP_IrpPassAndWait(extension, irp))) {
    Driver_SetGlobalState(extension, DRIVER_STATE_STARTED);
    IOMan_UnPause(extension);
  }
  mDriverPnP_Complete(irp, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS DriverPnP_QueryCapabilities(DeviceExtension* extension, PIRP irp) {
  // The lower driver fills in the structure first, so the flags below are added to its answer and
  // not overwritten by it.
  NTSTATUS status = mDriverPnP_IrpPassAndWait(extension, irp);
  if (NT_SUCCESS(status)) {
    PDEVICE_CAPABILITIES capabilities = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities == NULL) {
      status = STATUS_UNSUCCESSFUL;
    } else {
      capabilities->Flags |= DEVCAPS_REMOVABLE | DEVCAPS_SURPRISE_REMOVAL_OK;
      // The copy is taken after the flags are added. The power code later reads SystemWake and the
      // DeviceState table from it to choose device states and decide on wake-up.
      RtlCopyMemory(&extension->Capabilities, capabilities, sizeof(DEVICE_CAPABILITIES));
    }
  }
  return mDriverPnP_Complete(irp, status);
}

NTSTATUS DriverPnP_QueryPnPDeviceState(DeviceExtension* extension, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  // For this request Information carries the device state flags, so zero reports none from this
  // driver. Lower drivers can still add theirs.
  irp->IoStatus.Information = 0;
  return mDriverPnP_IrpSkip(extension, irp);
}

// Only the I/O side is shut down here. The device object stays attached until the remove request
// that follows, which calls IOMan_Terminate again before detaching.
NTSTATUS DriverPnP_SurpriseRemoval(DeviceExtension* extension, PIRP irp) {
  Driver_SetGlobalState(extension, DRIVER_STATE_REMOVED);
  IOMan_Terminate(extension);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return mDriverPnP_IrpSkip(extension, irp);
}
