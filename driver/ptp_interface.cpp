// The still-image interface: channels and the lock that owns the camera, the queue of the lock owner's PTP
// phases and class requests run one at a time through the responder, and the bounded bulk-in read. Request
// handlers run at passive level in the requesting thread; queued requests run on the device's worker thread;
// the packet callback runs at dispatch level in the USB completion path.
#include "ptp_interface.h"

#include <string.h>

#include "bytes.h"
#include "device_extension.h"
#include "interface_modules.h"
#include "iomanager.h"
#include "ptp_responder.h"

namespace {

const PTP_CAMERA_SERVICES* volatile mPTPIF_DefaultServices = &gPTPIF_CameraServices;

PTPIFArea* Area(DeviceExtension* extension) { return &extension->PTPIF; }

ULONG ChannelOf(const UCHAR* buffer) { return GetLe32(buffer + 4); }
PFILE_OBJECT FileOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->FileObject; }

NTSTATUS Answer(DeviceExtension* extension, PIRP irp, UCHAR result) {
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, result);
}

class ModuleLock {
 public:
  ModuleLock(DeviceExtension* extension, const char* caller) : excluder_(&Area(extension)->ModuleLock) {
    KSUtility_Excluder_Acquire(excluder_, caller);
  }
  ~ModuleLock() { KSUtility_Excluder_Release(excluder_); }
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;

 private:
  KSUtilityExcluder* excluder_;
};

class StateLock {
 public:
  explicit StateLock(DeviceExtension* extension) : lock_(&Area(extension)->StateLock) {
    KeWaitForSingleObject(lock_, Executive, KernelMode, FALSE, NULL);
  }
  ~StateLock() { KeReleaseMutex(lock_, FALSE); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  PKMUTEX lock_;
};

// The channel record with this id when the file object opened it; NULL for an unknown channel and for another
// handle's channel alike. The state lock is held.
PTPIFChannel* OwnChannelLocked(PTPIFArea* area, ULONG id, PFILE_OBJECT file) {
  for (PTPIFChannel* channel = area->Channels; channel != NULL; channel = channel->Next)
    if (channel->Id == id) return channel->Owner == file ? channel : NULL;
  return NULL;
}

BOOLEAN IsOwnedBy(PTPIFArea* area, ULONG id, PFILE_OBJECT file) {
  for (PTPIFChannel* channel = area->Channels; channel != NULL; channel = channel->Next)
    if (channel->Id == id) return channel->Owner == file;
  return FALSE;
}

// Gives up the camera after the lock ended: no video bandwidth, claim released.
VOID EndLock(DeviceExtension* extension, BOOLEAN selectAlternateZero) {
  const PTP_CAMERA_SERVICES* services = Area(extension)->Services;
  if (selectAlternateZero) {
    ULONG obtained = 0;
    services->SelectAlternate(extension, 0, &obtained);
  }
  services->Release(extension);
}

VOID NTAPI mPTPIF_CancelQueued(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  DeviceExtension* extension = DeviceExtensionOf(device);
  KSUtility_IRPQueue_Delete(&Area(extension)->Queue, irp);
  IOMan_NotifyComplete(extension, irp, STATUS_CANCELLED, 0);
}

// Completes the current request and makes the queue's head current. TRUE when that request must be processed
// in this thread (no worker step could be queued for it).
BOOLEAN CompleteAndAdvance(DeviceExtension* extension, PIRP irp, NTSTATUS status, UCHAR result) {
  PTPIFArea* area = Area(extension);
  IOMan_CompleteIRP(extension, irp, status, result);
  PIRP next = NULL;
  {
    StateLock lock(extension);
    KSUtility_IRPQueue_RemoveCancellable(&area->Queue, &next, NULL);
    area->CurrentIrp = next;
    area->CurrentBuffer = next != NULL ? static_cast<PUCHAR>(next->AssociatedIrp.SystemBuffer) : NULL;
    area->CurrentCode =
        next != NULL ? IoGetCurrentIrpStackLocation(next)->Parameters.DeviceIoControl.IoControlCode : 0;
    if (next == NULL) KeSetEvent(&area->IdleEvent, IO_NO_INCREMENT, FALSE);
  }
  if (next == NULL) return FALSE;
  return KSUtility_Worker_Create(extension, 0, 0, mPTPIF_ProcessNextIRP) ? FALSE : TRUE;
}

// Runs one request through the responder; its result byte is what the responder left at byte 0.
UCHAR Process(DeviceExtension* extension, ULONG code, PUCHAR buffer) {
  PUCHAR request = buffer + PTP_REQUEST_PART_OFFSET;
  PUCHAR data = buffer + PTP_DATA_OFFSET;
  const ULONG room = GetLe32(buffer + 20);
  if (code == IOCTL_PTP_COMMAND) {
    CamPTP_ClassCommand(extension, request, data);
  } else if (code == IOCTL_PTP_TRANSFER) {
    switch (GetLe16(buffer + 8)) {
      case PTP_PHASE_COMMAND:
        CamPTP_DispatchCommand(extension, request, data, room);
        break;
      case PTP_PHASE_DATA:
        CamPTP_DispatchData(extension, request, data, room);
        break;
      case PTP_PHASE_RESPONSE:
        CamPTP_DispatchResponse(extension, request, data, room);
        break;
      default:
        buffer[0] = TRANSPORT_PROTOCOL_ERROR;  // a phase out of order
        break;
    }
  } else {
    buffer[0] = TRANSPORT_PROTOCOL_ERROR;
  }
  return buffer[0];
}

// A transfer or command request: refused at once, or made current or queued and answered later.
NTSTATUS QueueRequest(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer) {
  PTPIFArea* area = Area(extension);
  const ULONG channel = ChannelOf(buffer);
  PFILE_OBJECT file = FileOf(irp);
  UCHAR refusal = 0;
  BOOLEAN runNow = FALSE;
  BOOLEAN cancelled = FALSE;
  {
    ModuleLock module(extension, __func__);
    StateLock lock(extension);
    if (area->LockOwner == 0) {
      refusal = TRANSPORT_NO_LOCK_HOLDER;
    } else if (channel != area->LockOwner || !IsOwnedBy(area, channel, file)) {
      refusal = TRANSPORT_NOT_OWNER;
    } else {
      buffer[0] = TRANSPORT_SUCCESS;
      IoMarkIrpPending(irp);
      if (area->CurrentIrp == NULL && !area->Terminating) {
        area->CurrentIrp = irp;
        area->CurrentBuffer = buffer;
        area->CurrentCode = code;
        KeClearEvent(&area->IdleEvent);
        runNow = TRUE;
      } else {
        // Tagged with the handle, so that its cleanup finds it.
        KSUtilityIRPTag tag = {{reinterpret_cast<ULONG_PTR>(file), channel, 0}};
        cancelled = !KSUtility_IRPQueue_AddCancellable(&area->Queue, irp, &tag, mPTPIF_CancelQueued);
      }
    }
  }
  if (refusal != 0) return Answer(extension, irp, refusal);
  if (cancelled) IOMan_NotifyComplete(extension, irp, STATUS_CANCELLED, 0);
  if (runNow) mPTPIF_ProcessNextIRP(extension, 0, 0);
  return STATUS_PENDING;
}

// The bytes a transfer request reads and writes lie inside its buffer: the header, the room it gives, and in
// the command phase the parameters it sends.
BOOLEAN TransferFits(PIRP irp, const UCHAR* buffer) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG input = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG output = stack->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONGLONG length = input < output ? input : output;
  const ULONGLONG room = GetLe32(buffer + 20);
  if (ULONGLONG(PTP_HEADER_SIZE) + room > length) return FALSE;
  if (GetLe16(buffer + 8) == PTP_PHASE_COMMAND && ULONGLONG(PTP_HEADER_SIZE) + GetLe32(buffer + 16) > length)
    return FALSE;
  return TRUE;
}

BOOLEAN IsErrorPacket(const UCHAR* p) {
  return p[0] == PTPIF_ERROR_MARKER0 && p[1] == PTPIF_ERROR_MARKER1 && p[62] == PTPIF_ERROR_MARKER0 &&
         p[63] == PTPIF_ERROR_MARKER1;
}

NTSTATUS OpenChannel(DeviceExtension* extension, PIRP irp, PUCHAR buffer, BOOLEAN forImaging) {
  PTPIFArea* area = Area(extension);
  ModuleLock module(extension, __func__);
  auto* channel = static_cast<PTPIFChannel*>(KSUtility_SmallMem_Alloc(extension, sizeof(PTPIFChannel)));
  if (channel == NULL) return Answer(extension, irp, TRANSPORT_NO_MEMORY);
  ULONG id = 0;
  {
    StateLock lock(extension);
    if (!forImaging || area->WIAChannel == 0) {
      area->ChannelCounter += 1;
      id = area->ChannelCounter + 1;
      *channel = PTPIFChannel{id, FileOf(irp), area->Channels};
      area->Channels = channel;
      if (forImaging) area->WIAChannel = id;
    }
  }
  if (id == 0) {
    KSUtility_SmallMem_Free(extension, channel);
    return Answer(extension, irp, TRANSPORT_IN_USE);  // one channel for the imaging framework at a time
  }
  IOMan_NotifyChannel(extension, TRUE);
  PutLe32(buffer + PTP_CHANNEL_REPLY_OFFSET, id);
  return Answer(extension, irp, TRANSPORT_SUCCESS);
}

}  // namespace

// ---- The camera as seen from here ---------------------------------------------------------------------------

VOID PTPIF_SetCameraServices(const PTP_CAMERA_SERVICES* services) {
  mPTPIF_DefaultServices = services != NULL ? services : &gPTPIF_CameraServices;
}

// ---- Life ---------------------------------------------------------------------------------------------------

NTSTATUS PTPIF_Initialise(DeviceExtension* extension) {
  PTPIFArea* area = Area(extension);
  // The channel counter goes on from where it stood: ids are never reused on this device.
  KSUtility_Excluder_Initialise(&area->ModuleLock);
  KeInitializeMutex(&area->StateLock, 0);
  KeInitializeSpinLock(&area->BulkLock);
  area->Channels = NULL;
  area->LockOwner = 0;
  area->WIAChannel = 0;
  KSUtility_IRPQueue_Initialise(&area->Queue);
  area->CurrentIrp = NULL;
  area->CurrentBuffer = NULL;
  area->CurrentCode = 0;
  area->Terminating = FALSE;
  KeInitializeEvent(&area->IdleEvent, NotificationEvent, TRUE);
  area->BulkDestination = NULL;
  area->BulkRemaining = 0;
  area->BulkWritePosition = 0;
  area->BulkTransferStatus = 0;
  KeInitializeEvent(&area->BulkEvent, NotificationEvent, FALSE);
  area->Services = mPTPIF_DefaultServices;
  return CamPTP_Initialise(extension);
}

NTSTATUS PTPIF_Terminate(DeviceExtension* extension) {
  PTPIFArea* area = Area(extension);
  {
    ModuleLock module(extension, __func__);
    {
      StateLock lock(extension);
      area->Terminating = TRUE;
    }
    // Queued requests end as aborted; one that is current (being processed, or waiting for its worker step)
    // finishes first: nothing below may be freed under it.
    for (;;) {
      PIRP irp = NULL;
      KSUtility_IRPQueue_RemoveCancellable(&area->Queue, &irp, NULL);
      if (irp == NULL) break;
      Answer(extension, irp, TRANSPORT_ABORTED);
    }
    KeWaitForSingleObject(&area->IdleEvent, Executive, KernelMode, FALSE, NULL);

    PTPIFChannel* channels = NULL;
    ULONG owner = 0;
    {
      StateLock lock(extension);
      owner = area->LockOwner;
      area->LockOwner = 0;
      area->WIAChannel = 0;
      channels = area->Channels;
      area->Channels = NULL;
    }
    // The interfaces come up again with a free camera; the channels go with the interface (the I/O manager
    // forgets their count).
    if (owner != 0) EndLock(extension, FALSE);
    while (channels != NULL) {
      PTPIFChannel* next = channels->Next;
      KSUtility_SmallMem_Free(extension, channels);
      channels = next;
    }
  }
  CamPTP_Terminate(extension);
  return STATUS_SUCCESS;
}

VOID PTPIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) {
  PTPIFArea* area = Area(extension);
  ModuleLock module(extension, __func__);
  PTPIFChannel* closed = NULL;
  BOOLEAN lockEnded = FALSE;
  {
    StateLock lock(extension);
    for (PTPIFChannel** link = &area->Channels; *link != NULL;) {
      PTPIFChannel* channel = *link;
      if (channel->Owner != fileObject) {
        link = &channel->Next;
        continue;
      }
      *link = channel->Next;
      if (channel->Id == area->LockOwner) {
        area->LockOwner = 0;
        lockEnded = TRUE;
      }
      if (channel->Id == area->WIAChannel) area->WIAChannel = 0;
      channel->Next = closed;
      closed = channel;
    }
  }
  // The handle's waiting requests go with it.
  for (;;) {
    PIRP irp = NULL;
    KSUtilityIRPTag tag = {{reinterpret_cast<ULONG_PTR>(fileObject), 0, 0}};
    KSUtility_IRPQueue_RemoveCancellableMatch(&area->Queue, &irp, &tag, KSUTILITY_TAG_WORD0, 0);
    if (irp == NULL) break;
    IOMan_NotifyComplete(extension, irp, STATUS_CANCELLED, 0);
  }
  if (lockEnded) EndLock(extension, TRUE);
  while (closed != NULL) {
    PTPIFChannel* next = closed->Next;
    KSUtility_SmallMem_Free(extension, closed);
    IOMan_NotifyChannel(extension, FALSE);
    closed = next;
  }
}

// ---- Requests -----------------------------------------------------------------------------------------------

NTSTATUS PTPIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer) {
  switch (code) {
    case IOCTL_PTP_GET_VERSION:
    case IOCTL_VFW_GET_VERSION:
      return PTPIF_GetVersion(extension, irp, buffer);
    case IOCTL_PTP_OPEN:
      return PTPIF_Open(extension, irp, buffer);
    case IOCTL_PTP_CLOSE:
      return PTPIF_Close(extension, irp, buffer);
    case IOCTL_PTP_LOCK:
      return PTPIF_Lock(extension, irp, buffer);
    case IOCTL_PTP_UNLOCK:
      return PTPIF_Unlock(extension, irp, buffer);
    case IOCTL_PTP_TRANSFER:
      return PTPIF_Transfer(extension, irp, buffer);
    case IOCTL_PTP_COMMAND:
      return PTPIF_Command(extension, irp, buffer);
    case IOCTL_PTP_WAIT_EVENT:
      return PTPIF_WaitEvent(extension, irp, buffer);
    case IOCTL_PTP_OPEN_WIA:
      return PTPIF_OpenWIA(extension, irp, buffer);
    default:
      return IOMan_NotifyComplete(extension, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// Answers both the still-image and the Video for Windows version requests (the version sits at byte 8 in both).
NTSTATUS PTPIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const USHORT version = InterfaceVersion;
  memcpy(buffer + PTP_VERSION_OFFSET, &version, sizeof(version));
  return Answer(extension, irp, TRANSPORT_SUCCESS);
}

NTSTATUS PTPIF_Open(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  return OpenChannel(extension, irp, buffer, FALSE);
}

NTSTATUS PTPIF_OpenWIA(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  return OpenChannel(extension, irp, buffer, TRUE);
}

NTSTATUS PTPIF_Close(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  PTPIFArea* area = Area(extension);
  ModuleLock module(extension, __func__);
  const ULONG id = ChannelOf(buffer);
  PTPIFChannel* channel = NULL;
  BOOLEAN lockEnded = FALSE;
  {
    StateLock lock(extension);
    channel = OwnChannelLocked(area, id, FileOf(irp));
    if (channel != NULL) {
      for (PTPIFChannel** link = &area->Channels; *link != NULL; link = &(*link)->Next)
        if (*link == channel) {
          *link = channel->Next;
          break;
        }
      if (area->LockOwner == id) {
        area->LockOwner = 0;
        lockEnded = TRUE;
      }
      if (area->WIAChannel == id) area->WIAChannel = 0;
    }
  }
  // An unknown channel, or another handle's, is not an error and changes nothing.
  if (channel != NULL) {
    KSUtility_SmallMem_Free(extension, channel);
    if (lockEnded) EndLock(extension, TRUE);
    IOMan_NotifyChannel(extension, FALSE);
  }
  return Answer(extension, irp, TRANSPORT_SUCCESS);
}

NTSTATUS PTPIF_Lock(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  PTPIFArea* area = Area(extension);
  ModuleLock module(extension, __func__);
  const ULONG id = ChannelOf(buffer);
  PFILE_OBJECT file = FileOf(irp);
  UCHAR refusal = 0;
  {
    StateLock lock(extension);
    if (!IsOwnedBy(area, id, file))
      refusal = TRANSPORT_NOT_OWNER;
    else if (area->LockOwner != 0)
      refusal = TRANSPORT_LOCKED;  // whoever holds it, the requesting channel too
  }
  if (refusal != 0) return Answer(extension, irp, refusal);
  const PTP_CAMERA_SERVICES* services = area->Services;
  // The camera may be claimed by a camera transport channel or the video stream.
  if (services->Acquire(extension) != STATUS_SUCCESS) return Answer(extension, irp, TRANSPORT_LOCKED);
  ULONG obtained = 0;
  const NTSTATUS status = services->SelectAlternate(extension, 1, &obtained);
  if (status != STATUS_SUCCESS || obtained != 1) {
    services->Release(extension);
    return Answer(extension, irp, TRANSPORT_NO_ALTERNATE);
  }
  BOOLEAN taken = FALSE;
  {
    StateLock lock(extension);
    // The channel may have gone meanwhile (its handle closed while the camera switched).
    if (area->LockOwner == 0 && IsOwnedBy(area, id, file)) {
      area->LockOwner = id;
      taken = TRUE;
    }
  }
  if (!taken) {
    EndLock(extension, TRUE);
    return Answer(extension, irp, TRANSPORT_LOCKED);
  }
  return Answer(extension, irp, TRANSPORT_SUCCESS);
}

NTSTATUS PTPIF_Unlock(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  PTPIFArea* area = Area(extension);
  ModuleLock module(extension, __func__);
  const ULONG id = ChannelOf(buffer);
  BOOLEAN owner = FALSE;
  {
    StateLock lock(extension);
    owner = area->LockOwner != 0 && area->LockOwner == id && IsOwnedBy(area, id, FileOf(irp));
    if (owner) area->LockOwner = 0;
  }
  if (!owner) return Answer(extension, irp, TRANSPORT_NOT_OWNER);
  EndLock(extension, TRUE);
  return Answer(extension, irp, TRANSPORT_SUCCESS);
}

NTSTATUS PTPIF_Transfer(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  // Refused like a short header: nothing is written.
  if (!TransferFits(irp, buffer)) return IOMan_NotifyComplete(extension, irp, STATUS_INVALID_PARAMETER, 0);
  return QueueRequest(extension, irp, IOCTL_PTP_TRANSFER, buffer);
}

NTSTATUS PTPIF_Command(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  return QueueRequest(extension, irp, IOCTL_PTP_COMMAND, buffer);
}

NTSTATUS PTPIF_WaitEvent(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  (void)buffer;
  ModuleLock module(extension, __func__);
  return Answer(extension, irp, TRANSPORT_SUCCESS);  // no PTP event is ever reported
}

// ---- Processing ---------------------------------------------------------------------------------------------

VOID mPTPIF_ProcessNextIRP(DeviceExtension* extension, ULONG ignored1, ULONG ignored2) {
  (void)ignored1;
  (void)ignored2;
  PTPIFArea* area = Area(extension);
  for (;;) {
    PIRP irp;
    PUCHAR buffer;
    ULONG code;
    BOOLEAN terminating;
    BOOLEAN stillOwner;
    {
      StateLock lock(extension);
      irp = area->CurrentIrp;
      buffer = area->CurrentBuffer;
      code = area->CurrentCode;
      terminating = area->Terminating;
      const ULONG channel = irp != NULL ? ChannelOf(buffer) : 0;
      stillOwner = irp != NULL && area->LockOwner == channel && IsOwnedBy(area, channel, FileOf(irp));
    }
    if (irp == NULL) return;
    NTSTATUS status = STATUS_SUCCESS;
    UCHAR result;
    if (irp->Cancel) {
      status = STATUS_CANCELLED;  // no reply data, the result byte untouched
      result = 0;
    } else if (terminating || !stillOwner) {
      result = TRANSPORT_ABORTED;  // the interface goes down, or the lock it was sent under has ended
    } else {
      result = Process(extension, code, buffer);
    }
    if (!CompleteAndAdvance(extension, irp, status, result)) return;
  }
}

VOID PTPIF_CompleteIRP(DeviceExtension* extension, PIRP irp, NTSTATUS status, UCHAR result) {
  if (CompleteAndAdvance(extension, irp, status, result)) mPTPIF_ProcessNextIRP(extension, 0, 0);
}

VOID PTPIF_SetResult(DeviceExtension* extension, UCHAR result) {
  PUCHAR buffer = Area(extension)->CurrentBuffer;
  if (buffer != NULL) buffer[0] = result;
}

// ---- The bulk-in read ---------------------------------------------------------------------------------------

NTSTATUS PTPIF_ReadBulkData(DeviceExtension* extension, PUCHAR destination, ULONG length, ULONG unused) {
  (void)unused;
  PTPIFArea* area = Area(extension);
  if (length == 0) return STATUS_SUCCESS;  // a counted read of nothing would be an endless one
  KIRQL irql;
  KeAcquireSpinLock(&area->BulkLock, &irql);
  area->BulkDestination = destination;
  area->BulkRemaining = length;
  area->BulkWritePosition = 0;
  area->BulkTransferStatus = 0;
  KeClearEvent(&area->BulkEvent);
  KeReleaseSpinLock(&area->BulkLock, irql);

  const NTSTATUS started = area->Services->StartBulkIn(extension, length);
  if (started == STATUS_SUCCESS) {
    // Ends when every byte arrived or after 6 s; the outcome is read below under the lock.
    LARGE_INTEGER timeout;
    timeout.QuadPart = PTPIF_BULK_TIMEOUT;
    KeWaitForSingleObject(&area->BulkEvent, Executive, KernelMode, FALSE, &timeout);
    area->Services->StopBulkIn(extension);
  }

  // From here on, a late packet finds no destination and is dropped.
  KeAcquireSpinLock(&area->BulkLock, &irql);
  area->BulkDestination = NULL;
  const BOOLEAN complete = area->BulkRemaining == 0;
  const UCHAR transfer = area->BulkTransferStatus;
  KeReleaseSpinLock(&area->BulkLock, irql);
  KeClearEvent(&area->BulkEvent);

  if (started != STATUS_SUCCESS) return started;
  if (!complete) return STATUS_TIMEOUT;
  // The camera's error packet is its answer that it could not carry out the command, never data.
  if (transfer == TRANSPORT_BULK_FAILED) return STATUS_DEVICE_DATA_ERROR;
  return STATUS_SUCCESS;
}

VOID PTPIF_PacketCompleted(DeviceExtension* extension, PUCHAR data, ULONG length) {
  PTPIFArea* area = Area(extension);
  KIRQL irql;
  KeAcquireSpinLock(&area->BulkLock, &irql);
  const ULONG remaining = area->BulkRemaining;
  if (area->BulkDestination != NULL && remaining != 0 && data != NULL) {
    const ULONG taken = length < remaining ? length : remaining;
    if (length == remaining) area->BulkTransferStatus = 0;
    if (length > remaining) area->BulkTransferStatus = TRANSPORT_OVERRUN;  // the rest is dropped
    memcpy(area->BulkDestination + area->BulkWritePosition, data, taken);
    area->BulkWritePosition += taken;
    area->BulkRemaining = remaining - taken;
    if (area->BulkRemaining == 0) {
      // The error packet is 64 bytes: looked for in the reply when the reply is that long, else in the packet
      // that brought the (shorter) reply, and never beyond either.
      if (area->BulkWritePosition >= PTPIF_ERROR_PACKET_SIZE) {
        if (IsErrorPacket(area->BulkDestination)) area->BulkTransferStatus = TRANSPORT_BULK_FAILED;
      } else if (length >= PTPIF_ERROR_PACKET_SIZE && IsErrorPacket(data)) {
        area->BulkTransferStatus = TRANSPORT_BULK_FAILED;
      }
      KeSetEvent(&area->BulkEvent, IO_NO_INCREMENT, FALSE);
    }
  }
  KeReleaseSpinLock(&area->BulkLock, irql);
}

VOID PTPIF_PreProcessPacket(DeviceExtension* extension, PUCHAR buffer, ULONG length) {
  // A read hands nothing out.
  (void)extension;
  (void)buffer;
  (void)length;
}
