// The device's power policy: system power requests turned into device power requests, the interfaces taken
// down before a power-down and brought up after the power-up, and the wait-wake request. Requests arrive at
// passive level (the device object is power pageable); the power-up work waits for the lower driver and runs on
// the request's own passive thread; completion routines may run at dispatch level.
#include "driver_power.h"

#include <qdc518/properties.h>

#include "device_extension.h"
#include "driver_shell.h"
#include "iomanager.h"
#include "property_manager.h"

namespace {

DEVICE_POWER_STATE mDriverPower_CurrentState(DeviceExtension* extension) {
  const ULONG current = extension->Power.CurrentDeviceState;
  // Until the first power-down no state is recorded: the device works, in D0.
  return current == 0 ? PowerDeviceD0 : static_cast<DEVICE_POWER_STATE>(current);
}

NTSTATUS mDriverPower_IrpSkip(DeviceExtension* extension, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(extension->LowerDeviceObject, irp);
}

NTSTATUS mDriverPower_IrpComplete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  PoStartNextPowerIrp(irp);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS mDriverPower_IrpPassWithCompletion(DeviceExtension* extension, PIRP irp, PIO_COMPLETION_ROUTINE routine,
                                            PVOID context) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
  return PoCallDriver(extension->LowerDeviceObject, irp);
}

// A granted power-down query holds the I/O manager paused. When the working state arrives instead of the
// power-down, the held requests run again (only while the interfaces are still up: a stopped device stays down).
VOID mDriverPower_ResumeAfterQuery(DeviceExtension* extension) {
  if (InterlockedExchange(&extension->Power.QueryPaused, 0) == 0) return;
  if (InterlockedCompareExchange(&extension->IOMan.InterfacesDown, 0, 0) != 0) return;
  IOMan_UnPause(extension);
}

// Completion of a lower device power-down query: a lower STATUS_INVALID_PARAMETER counts as success.
NTSTATUS NTAPI mDriverPower_CompleteLowerDeviceIrp(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  (void)context;
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  if (irp->IoStatus.Status == STATUS_INVALID_PARAMETER) irp->IoStatus.Status = STATUS_SUCCESS;
  PoStartNextPowerIrp(irp);
  return STATUS_SUCCESS;
}

// The power-up waits for the lower driver on the request's own thread: the completion only signals.
NTSTATUS NTAPI mDriverPower_SignalLower(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  (void)irp;
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Set D0 from a recorded lower state: once the lower driver has powered up, the timer starts again and the
// interfaces come back up, all at passive level on this thread. The request succeeds with the lower driver
// even when the interfaces fail to come up (the device then stays down).
NTSTATUS mDriverPower_PowerUp(DeviceExtension* extension, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  NTSTATUS status = mDriverPower_IrpPassWithCompletion(extension, irp, mDriverPower_SignalLower, &done);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
  status = irp->IoStatus.Status;
  if (NT_SUCCESS(status)) {
    extension->Power.CurrentDeviceState = PowerDeviceD0;
    Driver_TimerStart(extension);
    if (Driver_SetGlobalState(extension, DRIVER_STATE_POWERED_UP)) IOMan_UnPause(extension);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    PoSetPowerState(extension->DeviceObject, DevicePowerState, state);
  }
  PoStartNextPowerIrp(irp);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS mDriverPower_DevicePower(DeviceExtension* extension, PIRP irp, DEVICE_POWER_STATE state, BOOLEAN query) {
  const DEVICE_POWER_STATE current = mDriverPower_CurrentState(extension);
  if (state == current) {
    if (!query && state == PowerDeviceD0) mDriverPower_ResumeAfterQuery(extension);
    return mDriverPower_IrpSkip(extension, irp);
  }
  if (state == PowerDeviceD0) {
    if (query) return mDriverPower_IrpSkip(extension, irp);
    return mDriverPower_PowerUp(extension, irp);
  }
  if (query) {
    if (!NT_SUCCESS(IOMan_QueryPause(extension))) return mDriverPower_IrpComplete(irp, STATUS_UNSUCCESSFUL);
    InterlockedExchange(&extension->Power.QueryPaused, 1);
    return mDriverPower_IrpPassWithCompletion(extension, irp, mDriverPower_CompleteLowerDeviceIrp, extension);
  }
  // Set D1-D3: the interfaces go down and the timer stops before the device powers down.
  extension->Power.CurrentDeviceState = state;
  POWER_STATE newState;
  newState.DeviceState = state;
  PoSetPowerState(extension->DeviceObject, DevicePowerState, newState);
  if (Driver_SetGlobalState(extension, DRIVER_STATE_POWERED_DOWN)) IOMan_Pause(extension);
  InterlockedExchange(&extension->Power.QueryPaused, 0);
  Driver_TimerStop(extension);
  return mDriverPower_IrpSkip(extension, irp);
}

// ---- The driver's own device power requests ----------------------------------------------------------------------

// Completion of a device power request the driver asked for on behalf of a system request (or of the wake path,
// which has none).
VOID NTAPI mDriverPower_CompleteRequestedDevPower(PDEVICE_OBJECT deviceObject, UCHAR minorFunction,
                                                   POWER_STATE powerState, PVOID context, PIO_STATUS_BLOCK ioStatus) {
  (void)deviceObject;
  (void)powerState;
  auto* block = static_cast<KSUtilityContextBlock*>(context);
  DeviceExtension* extension = NULL;
  ULONG irpWord = 0, systemState = 0, query = 0;
  KSUtility_Context_Decode(block, &extension, &irpWord, &systemState, &query);
  PIRP systemIrp = reinterpret_cast<PIRP>(irpWord);
  if (systemIrp == NULL) return;
  if (minorFunction == IRP_MN_SET_POWER) {
    extension->Power.LastSystemState = systemState;
    mDriverPower_IrpSkip(extension, systemIrp);
    return;
  }
  if (!NT_SUCCESS(ioStatus->Status)) {
    mDriverPower_IrpComplete(systemIrp, ioStatus->Status);
    return;
  }
  mDriverPower_IrpSkip(extension, systemIrp);
}

VOID NTAPI mDriverPower_RequestWakeD0(PDEVICE_OBJECT deviceObject, PVOID context) {
  DeviceExtension* extension = DeviceExtensionOf(deviceObject);
  IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
  KSUtilityContextBlock* block = NULL;
  KSUtility_Context_Create(&block, extension, 0, PowerSystemWorking, 0);
  if (block == NULL) return;
  POWER_STATE state;
  state.DeviceState = PowerDeviceD0;
  if (PoRequestPowerIrp(extension->PhysicalDeviceObject, IRP_MN_SET_POWER, state,
                        mDriverPower_CompleteRequestedDevPower, block, NULL) != STATUS_PENDING)
    KSUtility_Context_Decode(block, &extension, NULL, NULL, NULL);
}

VOID NTAPI mDriverPower_CompleteWaitWake(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                                         PVOID context, PIO_STATUS_BLOCK ioStatus) {
  (void)deviceObject;
  (void)minorFunction;
  (void)powerState;
  auto* extension = static_cast<DeviceExtension*>(context);
  if (ioStatus->Status == STATUS_CANCELLED) return;
  PIRP taken = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&extension->Power.WaitWakeIrp), NULL));
  if (taken == NULL || !NT_SUCCESS(ioStatus->Status)) return;
  // The device woke the system: power it up. This may run at dispatch level, and the power-up waits and talks to
  // the camera, so the request is made from a system work item at passive level (never the device's worker).
  PIO_WORKITEM item = IoAllocateWorkItem(extension->DeviceObject);
  if (item != NULL) IoQueueWorkItem(item, mDriverPower_RequestWakeD0, DelayedWorkQueue, item);
}

VOID mDriverPower_IssueWaitWake(DeviceExtension* extension, ULONG argument1, ULONG argument2) {
  (void)argument1;
  (void)argument2;
  const DEVICE_CAPABILITIES& caps = extension->Capabilities;
  // Refused (STATUS_INVALID_DEVICE_STATE): one is held already, the device cannot wake the system from any sleep,
  // or the system went deeper than the device can wake it from.
  if (extension->Power.WaitWakeIrp != NULL || caps.SystemWake <= PowerSystemWorking ||
      extension->Power.LastSystemState > static_cast<ULONG>(caps.SystemWake))
    return;
  POWER_STATE state;
  state.SystemState = caps.SystemWake;
  PoRequestPowerIrp(extension->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, state, mDriverPower_CompleteWaitWake,
                    extension, NULL);
}

// A wait-wake request that ends without waking (cancelled, failed) is forgotten here, so none stays remembered
// after it has gone; one that woke the system is taken by the wake path.
NTSTATUS NTAPI mDriverPower_WaitWakeDone(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  (void)deviceObject;
  auto* extension = static_cast<DeviceExtension*>(context);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  if (!NT_SUCCESS(irp->IoStatus.Status))
    InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&extension->Power.WaitWakeIrp), NULL, irp);
  return STATUS_SUCCESS;
}

NTSTATUS mDriverPower_SystemPower(DeviceExtension* extension, PIRP irp, SYSTEM_POWER_STATE systemState,
                                  BOOLEAN query) {
  if (extension->Power.RequestedDeviceState != 0) return mDriverPower_IrpComplete(irp, STATUS_UNSUCCESSFUL);

  DEVICE_POWER_STATE deviceState = PowerDeviceD3;
  if (systemState == PowerSystemWorking) {
    deviceState = PowerDeviceD0;
    PIRP wake = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&extension->Power.WaitWakeIrp), NULL));
    if (wake != NULL) IoCancelIrp(wake);
  } else {
    UCHAR wakeEnabled = 0;
    const NTSTATUS read = PropMan_VPIPropertyRequest(extension, &PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_WAKE_ENABLE,
                                                     &wakeEnabled, sizeof(wakeEnabled), 0);
    const SYSTEM_POWER_STATE wakeFrom = extension->Capabilities.SystemWake;
    if (!NT_SUCCESS(read) || wakeEnabled == 0) {
      deviceState = PowerDeviceD3;
    } else if (systemState > wakeFrom) {
      // The camera could not wake the system from there: a sleep is refused, hibernation and shutdown allowed.
      if (query && systemState >= PowerSystemSleeping1 && systemState <= PowerSystemSleeping3)
        return mDriverPower_IrpComplete(irp, STATUS_INVALID_DEVICE_STATE);
      deviceState = PowerDeviceD3;
    } else {
      deviceState = extension->Capabilities.DeviceState[systemState];
      if (!query && !KSUtility_Worker_Create(extension, 0, 0, mDriverPower_IssueWaitWake)) deviceState = PowerDeviceD3;
    }
  }

  if (deviceState == mDriverPower_CurrentState(extension)) {
    if (!query && systemState == PowerSystemWorking) mDriverPower_ResumeAfterQuery(extension);
    return mDriverPower_IrpSkip(extension, irp);
  }

  KSUtilityContextBlock* block = NULL;
  KSUtility_Context_Create(&block, extension, reinterpret_cast<ULONG>(irp), systemState, query);
  if (block == NULL) return mDriverPower_IrpComplete(irp, STATUS_INSUFFICIENT_RESOURCES);
  IoMarkIrpPending(irp);
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&extension->Power.RequestedDeviceState), deviceState);
  POWER_STATE state;
  state.DeviceState = deviceState;
  const NTSTATUS status =
      PoRequestPowerIrp(extension->PhysicalDeviceObject, query ? IRP_MN_QUERY_POWER : IRP_MN_SET_POWER, state,
                        mDriverPower_CompleteRequestedDevPower, block, NULL);
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&extension->Power.RequestedDeviceState), 0);
  if (status != STATUS_PENDING) {
    KSUtility_Context_Decode(block, &extension, NULL, NULL, NULL);
    mDriverPower_IrpComplete(irp, NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
  }
  return STATUS_PENDING;
}

NTSTATUS mDriverPower_Dispatch(DeviceExtension* extension, PIRP irp, BOOLEAN query) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (location->Parameters.Power.Type == SystemPowerState)
    return mDriverPower_SystemPower(extension, irp, location->Parameters.Power.State.SystemState, query);
  return mDriverPower_DevicePower(extension, irp, location->Parameters.Power.State.DeviceState, query);
}

}  // namespace

NTSTATUS NTAPI Driver_Power(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DeviceExtension* extension = DeviceExtensionOf(deviceObject);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_WAIT_WAKE: return DriverPower_WaitWake(extension, irp);
    case IRP_MN_SET_POWER: return DriverPower_SetPower(extension, irp);
    case IRP_MN_QUERY_POWER: return DriverPower_QueryPower(extension, irp);
    default: return DriverPower_Unsupported(extension, irp);
  }
}

NTSTATUS DriverPower_SetPower(DeviceExtension* extension, PIRP irp) { return mDriverPower_Dispatch(extension, irp, FALSE); }

NTSTATUS DriverPower_QueryPower(DeviceExtension* extension, PIRP irp) {
  return mDriverPower_Dispatch(extension, irp, TRUE);
}

NTSTATUS DriverPower_WaitWake(DeviceExtension* extension, PIRP irp) {
  PIRP previous = static_cast<PIRP>(
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&extension->Power.WaitWakeIrp), irp));
  if (previous != NULL && previous != irp) IoCancelIrp(previous);
  PoStartNextPowerIrp(irp);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, mDriverPower_WaitWakeDone, extension, TRUE, TRUE, TRUE);
  return PoCallDriver(extension->LowerDeviceObject, irp);
}

NTSTATUS DriverPower_Unsupported(DeviceExtension* extension, PIRP irp) { return mDriverPower_IrpSkip(extension, irp); }

NTSTATUS DriverPower_ChangePowerState(DeviceExtension* extension, DEVICE_POWER_STATE state) {
  const ULONG requested = extension->Power.RequestedDeviceState;
  if (state == mDriverPower_CurrentState(extension) || (requested != 0 && state == static_cast<DEVICE_POWER_STATE>(requested)))
    return STATUS_SUCCESS;
  return STATUS_UNSUCCESSFUL;
}
