// The I/O manager: admission, holding and refusal of requests from user mode, routing to the interface modules,
// completion with the result byte, bring-up and tear-down of the modules, and the companion binding.
// Admission and completion run at passive or dispatch level; bring-up, tear-down and termination at passive.
#include "iomanager.h"

#include <qdc518/device_interface.h>
#include <qdc518/request_frame.h>

#include "device_extension.h"
#include "registry.h"

namespace {

const IOManModule* volatile mIOMan_DefaultModules = gIOManInterfaceModules;

// Which module serves a function number. Function numbers of a family block that are not listed here are
// unknown codes.
struct IOManRoute {
  ULONG FirstFunction;
  ULONG LastFunction;
  IOManModuleIndex Module;
};

constexpr IOManRoute mIOMan_Routes[] = {
    {0x000, 0x007, IOMAN_MODULE_CAMERA_TRANSPORT},
    {0x100, 0x10B, IOMAN_MODULE_DEBUG},
    {0x200, 0x200, IOMAN_MODULE_STILL_IMAGE},  // one version handler answers both the VfW and still-image families
    {0x201, 0x209, IOMAN_MODULE_VFW},
    {0x300, 0x307, IOMAN_MODULE_VIDEO_PROPERTY},
    {0x400, 0x408, IOMAN_MODULE_STILL_IMAGE},
};

constexpr LONGLONG mIOMan_AdmissionPoll = -5000;  // 0.5 ms, relative

LONG mIOMan_Read(volatile LONG* flag) { return InterlockedCompareExchange(flag, 0, 0); }

// One admitted request is over: when the count falls to 0 (only possible once termination dropped its own
// count) the terminating thread may go on.
VOID mIOMan_Release(DeviceExtension* extension) {
  if (InterlockedDecrement(&extension->IOMan.Outstanding) == 0)
    KeSetEvent(&extension->IOMan.IdleEvent, IO_NO_INCREMENT, FALSE);
}

// Waits until no request is between admission and the return of its handler: after this, a request that saw
// the flags as they were before the caller changed them has been queued or has left its handler.
VOID mIOMan_WaitAdmissions(DeviceExtension* extension) {
  while (mIOMan_Read(&extension->IOMan.Admitting) != 0) {
    LARGE_INTEGER poll;
    poll.QuadPart = mIOMan_AdmissionPoll;
    KeDelayExecutionThread(KernelMode, FALSE, &poll);
  }
}

// Adds 1 to the camera-change counter the camera library watches; a failed read skips the write.
VOID mIOMan_CountCameraChange() {
  ULONG value = 0;
  if (NT_SUCCESS(Registry_Read(QDC518_CAMERA_CHANGE_KEY, QDC518_CAMERA_CHANGE_VALUE, &value)))
    Registry_Write(QDC518_CAMERA_CHANGE_KEY, QDC518_CAMERA_CHANGE_VALUE, value + 1);
}

VOID NTAPI mIOMan_CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  DeviceExtension* extension = DeviceExtensionOf(device);
  KSUtility_IRPQueue_Delete(&extension->IOMan.Queue, irp);
  IOMan_NotifyComplete(extension, irp, STATUS_CANCELLED, 0);
}

// Holds a request until the next unpause, pause or termination. Held requests are tagged with their file object
// so that a closing handle can end its own.
NTSTATUS mIOMan_Hold(DeviceExtension* extension, PIRP irp) {
  IoMarkIrpPending(irp);
  KSUtilityIRPTag tag = {{reinterpret_cast<ULONG_PTR>(IoGetCurrentIrpStackLocation(irp)->FileObject), 0, 0}};
  if (!KSUtility_IRPQueue_AddCancellable(&extension->IOMan.Queue, irp, &tag, mIOMan_CancelHeld))
    IOMan_NotifyComplete(extension, irp, STATUS_CANCELLED, 0);
  return STATUS_PENDING;
}

VOID mIOMan_CancelAllHeld(DeviceExtension* extension) {
  for (;;) {
    PIRP irp = NULL;
    KSUtility_IRPQueue_RemoveCancellable(&extension->IOMan.Queue, &irp, NULL);
    if (irp == NULL) break;
    IOMan_NotifyComplete(extension, irp, STATUS_CANCELLED, 0);
  }
}

NTSTATUS mIOMan_ProcessRequest(DeviceExtension* extension, PIRP irp);

VOID mIOMan_RunHeld(DeviceExtension* extension) {
  for (;;) {
    PIRP irp = NULL;
    KSUtility_IRPQueue_RemoveCancellable(&extension->IOMan.Queue, &irp, NULL);
    if (irp == NULL) break;
    mIOMan_ProcessRequest(extension, irp);
  }
}

// Runs the held requests, resumes admission, then runs the ones that were being held meanwhile.
VOID mIOMan_Resume(DeviceExtension* extension) {
  mIOMan_RunHeld(extension);
  InterlockedExchange(&extension->IOMan.Paused, 0);
  mIOMan_WaitAdmissions(extension);
  mIOMan_RunHeld(extension);
}

const IOManModule* mIOMan_RouteOf(DeviceExtension* extension, ULONG code) {
  const int32_t function = QdcFunctionNumber(code);
  if (function < 0) return NULL;
  for (const IOManRoute& route : mIOMan_Routes)
    if (static_cast<ULONG>(function) >= route.FirstFunction && static_cast<ULONG>(function) <= route.LastFunction)
      return &extension->IOMan.Modules[route.Module];
  return NULL;
}

NTSTATUS mIOMan_DeviceControl(DeviceExtension* extension, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  PUCHAR buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);

  // No handler reads a buffer shorter than its family's header.
  if (const RequestFamilyFrame* family = QdcRequestFamilyOf(code)) {
    if (inputLength < family->headerSize || outputLength < family->headerSize || buffer == NULL)
      return IOMan_NotifyComplete(extension, irp, STATUS_INVALID_PARAMETER, 0);
  }
  const IOManModule* module = mIOMan_RouteOf(extension, code);
  if (module == NULL || module->Dispatch == NULL)
    return IOMan_NotifyComplete(extension, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  return module->Dispatch(extension, irp, code, buffer);
}

NTSTATUS mIOMan_ProcessRequest(DeviceExtension* extension, PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
      return IOMan_NotifyComplete(extension, irp, STATUS_SUCCESS, 0);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
      return IOMan_NotifyComplete(extension, irp, STATUS_NOT_SUPPORTED, 0);
    case IRP_MJ_DEVICE_CONTROL:
      return mIOMan_DeviceControl(extension, irp);
    default:
      return IOMan_NotifyComplete(extension, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// A handle is closing (cleanup): its held requests end, and each interface module releases what the file object
// holds. The close that follows has nothing to release: no state is kept per handle. Neither is ever held
// while paused, so that closing a handle never waits for a plug-and-play sequence to finish.
NTSTATUS mIOMan_CloseOrCleanup(DeviceExtension* extension, PIRP irp) {
  IOManBlock* io = &extension->IOMan;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = stack->FileObject;
  InterlockedIncrement(&io->Admitting);
  InterlockedIncrement(&io->Outstanding);
  if (stack->MajorFunction == IRP_MJ_CLEANUP && mIOMan_Read(&io->Initialised)) {
    KSUtilityIRPTag tag = {{reinterpret_cast<ULONG_PTR>(file), 0, 0}};
    for (;;) {
      PIRP held = NULL;
      KSUtilityIRPTag found = tag;
      KSUtility_IRPQueue_RemoveCancellableMatch(&io->Queue, &held, &found, KSUTILITY_TAG_WORD0, 0);
      if (held == NULL) break;
      IOMan_NotifyComplete(extension, held, STATUS_CANCELLED, 0);
    }
    if (!mIOMan_Read(&io->InterfacesDown))
      for (ULONG i = 0; i < IOMAN_MODULE_COUNT; ++i)
        if (io->Modules[i].Cleanup != NULL) io->Modules[i].Cleanup(extension, file);
  }
  const NTSTATUS status = IOMan_NotifyComplete(extension, irp, STATUS_SUCCESS, 0);
  InterlockedDecrement(&io->Admitting);
  return status;
}

}  // namespace

VOID IOMan_SetInterfaceModules(const IOManModule* modules) {
  mIOMan_DefaultModules = modules != NULL ? modules : gIOManInterfaceModules;
}

NTSTATUS IOMan_Initialise(DeviceExtension* extension) {
  IOManBlock* io = &extension->IOMan;
  KSUtility_IRPQueue_Initialise(&io->Queue);
  KeInitializeEvent(&io->IdleEvent, SynchronizationEvent, FALSE);
  io->Modules = mIOMan_DefaultModules;
  InterlockedExchange(&io->Admitting, 0);
  // The I/O manager's own count, dropped by termination: the count can reach 0 only after that.
  InterlockedExchange(&io->Outstanding, 1);
  InterlockedExchange(&io->InterfacesDown, 1);
  InterlockedExchange(&io->Paused, 1);
  InterlockedExchange(&io->Initialised, 1);
  return STATUS_SUCCESS;
}

NTSTATUS IOMan_UnPause(DeviceExtension* extension) {
  IOManBlock* io = &extension->IOMan;
  if (!mIOMan_Read(&io->Initialised)) {
    InterlockedExchange(&io->Paused, 1);
    return STATUS_SUCCESS;
  }
  if (mIOMan_Read(&io->InterfacesDown)) {
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < IOMAN_MODULE_COUNT && NT_SUCCESS(status); ++i) status = io->Modules[i].Initialise(extension);
    if (!NT_SUCCESS(status)) {
      // Take all six down again (those that never came up too), then refuse everything until the next AddDevice.
      InterlockedExchange(&io->InterfacesDown, 0);
      IOMan_Pause(extension);
      IOMan_Terminate(extension);
      return status;
    }
    mIOMan_CountCameraChange();
    InterlockedExchange(&io->InterfacesDown, 0);
  }
  mIOMan_Resume(extension);
  return STATUS_SUCCESS;
}

NTSTATUS IOMan_QueryPause(DeviceExtension* extension) {
  IOManBlock* io = &extension->IOMan;
  InterlockedExchange(&io->Paused, 1);
  if (mIOMan_Read(&io->OpenChannels) <= 0) return STATUS_SUCCESS;
  mIOMan_Resume(extension);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS IOMan_Pause(DeviceExtension* extension) {
  IOManBlock* io = &extension->IOMan;
  InterlockedExchange(&io->Paused, 1);
  if (mIOMan_Read(&io->Initialised) && !mIOMan_Read(&io->InterfacesDown)) {
    InterlockedExchange(&io->InterfacesDown, 1);
    // No handler is inside a module while the modules go down.
    mIOMan_WaitAdmissions(extension);
    mIOMan_CountCameraChange();
    mIOMan_CancelAllHeld(extension);
    for (ULONG i = 0; i < IOMAN_MODULE_COUNT; ++i) io->Modules[i].Terminate(extension);
    // The modules dropped their channels with them.
    InterlockedExchange(&io->OpenChannels, 0);
  }
  return STATUS_SUCCESS;
}

VOID IOMan_Terminate(DeviceExtension* extension) {
  IOManBlock* io = &extension->IOMan;
  if (!mIOMan_Read(&io->Initialised)) return;
  if (!mIOMan_Read(&io->InterfacesDown)) IOMan_Pause(extension);
  InterlockedExchange(&io->Initialised, 0);
  mIOMan_WaitAdmissions(extension);
  mIOMan_CancelAllHeld(extension);
  if (InterlockedDecrement(&io->Outstanding) != 0)
    KeWaitForSingleObject(&io->IdleEvent, Executive, KernelMode, FALSE, NULL);
  // The last request completed inside its dispatch routine, which still leaves the admission: wait for that too,
  // so nothing of the I/O manager is touched once the device may go.
  mIOMan_WaitAdmissions(extension);
}

NTSTATUS IOMan_IncomingRequest(DeviceExtension* extension, PIRP irp) {
  IOManBlock* io = &extension->IOMan;
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  if (major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE) return mIOMan_CloseOrCleanup(extension, irp);

  // Count first, then look at the flags: whoever changes them and then waits sees this request.
  InterlockedIncrement(&io->Admitting);
  InterlockedIncrement(&io->Outstanding);
  NTSTATUS status;
  if (!mIOMan_Read(&io->Initialised) || mIOMan_Read(&io->InterfacesDown))
    status = IOMan_NotifyComplete(extension, irp, STATUS_DELETE_PENDING, 0);
  else if (mIOMan_Read(&io->Paused))
    status = mIOMan_Hold(extension, irp);
  else
    status = mIOMan_ProcessRequest(extension, irp);
  InterlockedDecrement(&io->Admitting);
  return status;
}

NTSTATUS IOMan_IOCTL_Internal(DeviceExtension* extension, PIRP irp) {
  IOManBlock* io = &extension->IOMan;
  InterlockedIncrement(&io->Admitting);
  InterlockedIncrement(&io->Outstanding);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  ULONG_PTR information = 0;
  if (!mIOMan_Read(&io->Initialised)) {
    status = STATUS_DELETE_PENDING;  // the device is going away: nothing may be bound to it any more
  } else if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_STREAM_BIND) {
    auto* block = static_cast<StreamBindBlock*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (block == NULL || inputLength != outputLength || inputLength != sizeof(StreamBindBlock) ||
        block->Version != InterfaceVersion) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      block->ReceiveSRB = IOMan_ReceiveSRB;
      block->CancelSRB = IOMan_CancelSRB;
      block->TimeoutSRB = IOMan_TimeoutSRB;
      block->EventFn = IOMan_EventFn;
      block->DeviceContext = extension;
      SRBIF_SetStreamCallbacks(extension, block->DeviceCompletion, block->StreamCompletion, block->RegisterFilter,
                               block->QueryMasterClock, block->ReceivePacket, block->DeviceEventRoutine);
      EventMan_SetEventFn(extension, block->SignalDeviceEvents);
      status = STATUS_SUCCESS;
      information = sizeof(StreamBindBlock);
    }
  } else if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_STREAM_UNBIND) {
    SRBIF_SetStreamCallbacks(extension, NULL, NULL, NULL, NULL, NULL, NULL);
    EventMan_SetEventFn(extension, NULL);
    status = STATUS_SUCCESS;
    information = irp->IoStatus.Information;
  }
  status = IOMan_NotifyComplete(extension, irp, status, information);
  InterlockedDecrement(&io->Admitting);
  return status;
}

NTSTATUS IOMan_CompleteIRP(DeviceExtension* extension, PIRP irp, NTSTATUS status, UCHAR result) {
  if (irp->Cancel || status == STATUS_CANCELLED) return IOMan_NotifyComplete(extension, irp, STATUS_CANCELLED, 0);
  static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer)[0] = result;
  return IOMan_NotifyComplete(extension, irp, status,
                              IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength);
}

NTSTATUS IOMan_NotifyComplete(DeviceExtension* extension, PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  mIOMan_Release(extension);
  return status;
}

VOID IOMan_NotifyChannel(DeviceExtension* extension, BOOLEAN opened) {
  if (opened)
    InterlockedIncrement(&extension->IOMan.OpenChannels);
  else
    InterlockedDecrement(&extension->IOMan.OpenChannels);
}

VOID STREAMAPI IOMan_ReceiveSRB(PVOID deviceContext, PHW_STREAM_REQUEST_BLOCK srb) {
  SRBIF_ReceiveSRB(static_cast<DeviceExtension*>(deviceContext), srb, NULL, NULL);
}

VOID STREAMAPI IOMan_CancelSRB(PVOID deviceContext, PHW_STREAM_REQUEST_BLOCK srb) {
  SRBIF_CancelSRB(static_cast<DeviceExtension*>(deviceContext), srb, NULL);
}

VOID STREAMAPI IOMan_TimeoutSRB(PVOID deviceContext, PHW_STREAM_REQUEST_BLOCK srb) {
  SRBIF_TimeoutSRB(static_cast<DeviceExtension*>(deviceContext), srb, NULL);
}

NTSTATUS STREAMAPI IOMan_EventFn(PVOID deviceContext, PHW_EVENT_DESCRIPTOR eventDescriptor) {
  return SRBIF_EventFn(static_cast<DeviceExtension*>(deviceContext), eventDescriptor);
}
