// The power manager's calls a driver makes: requesting a device power IRP for its own stack, passing power IRPs
// down, starting the next one and reporting its new state. Any IRQL up to DISPATCH_LEVEL.
#include <ntkernel.h>

#include "pnp_internal.h"

namespace {

// Context for on_power_request_done: PoRequestPowerIrp allocates it and the completion routine
// deletes it. The reference held on top is dropped there too.
struct PowerRequest {
  PDEVICE_OBJECT device;
  PDEVICE_OBJECT top;
  UCHAR minor;
  POWER_STATE state;
  PREQUEST_POWER_COMPLETE callback;
  PVOID context;
};

// The callback has to run before IoFreeIrp because it is handed a pointer to the IRP's own status
// block.
NTSTATUS NTAPI on_power_request_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<PowerRequest*>(context);
  if (request->callback) {
    request->callback(request->device, request->minor, request->state, request->context, &irp->IoStatus);
  }
  IoFreeIrp(irp);
  ObDereferenceObject(request->top);
  delete request;
  // The IRP is already freed, so this status makes the I/O manager stop completion processing and
  // leave it alone.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

namespace platform::pnp::internal {

PIRP allocate_power_irp(PDEVICE_OBJECT top, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  // A power IRP that no driver in the stack handles completes with this initial status.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  location->MajorFunction = IRP_MJ_POWER;
  location->MinorFunction = minor;
  // WaitWake and Power share the Parameters union, so just the member that fits the minor code is
  // filled.
  if (minor == IRP_MN_WAIT_WAKE) {
    location->Parameters.WaitWake.PowerState = state.SystemState;
  } else {
    location->Parameters.Power.SystemContext = 0;
    location->Parameters.Power.Type = type;
    location->Parameters.Power.State = state;
    location->Parameters.Power.ShutdownType = PowerActionNone;
  }
  return irp;
}

}  // namespace platform::pnp::internal

NTKERNELAPI NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                             POWER_STATE PowerState, PREQUEST_POWER_COMPLETE CompletionFunction,
                                             PVOID Context, PIRP* Irp) {
  if (DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
      MinorFunction != IRP_MN_WAIT_WAKE) {
    return STATUS_INVALID_PARAMETER;
  }
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
  PIRP irp = platform::pnp::internal::allocate_power_irp(top, MinorFunction, DevicePowerState, PowerState);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* request = new PowerRequest{DeviceObject, top, MinorFunction, PowerState, CompletionFunction, Context};
  // All three flags are TRUE so the routine runs on success, error and cancellation; otherwise the
  // IRP, the request and the reference on top would leak.
  IoSetCompletionRoutine(irp, on_power_request_done, request, TRUE, TRUE, TRUE);
  // Stored before the call, because the IRP may complete and be freed before IoCallDriver returns.
  if (Irp) *Irp = irp;
  IoCallDriver(top, irp);
  // The status from IoCallDriver is dropped; the outcome reaches the caller through
  // CompletionFunction's status block.
  return STATUS_PENDING;
}

NTKERNELAPI NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return IoCallDriver(DeviceObject, Irp);
}

NTKERNELAPI VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
  (void)Irp;
  platform::pnp::internal::count_power_irp_started();
}

NTKERNELAPI POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                              POWER_STATE State) {
  POWER_STATE previous;
  platform::pnp::internal::record_power_state(DeviceObject, Type, State, &previous);
  return previous;
}
