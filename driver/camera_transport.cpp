// The camera transport interface: channels and the lock, owned by the handle that opened them, and
// transactions of vendor control requests and bulk transfers run block by block, one transaction at a time per
// device, in arrival order across all channels. Request handlers and transaction steps run at passive level
// under the module lock (in the requesting thread, or on the device's worker thread); the control and bulk
// callbacks and the cancel routines run at dispatch level and touch only the running slot, under its spin lock.
#include "camera_transport.h"

#include <string.h>

#include "camera.h"
#include "device_extension.h"
#include "interface_modules.h"
#include "iomanager.h"
#include "usb_layer.h"
#include "usb_stream.h"

namespace {

// How long a tear-down waits for a cancelled control request to come back before it abandons it.
constexpr LONGLONG kControlDrainWait = -60000000LL;  // 6 s, relative, in 100 ns units

CTIIFArea* Area(DeviceExtension* extension) { return &extension->CTIIF; }

ULONG GetU32(const UCHAR* p) {
  return ULONG(p[0]) | (ULONG(p[1]) << 8) | (ULONG(p[2]) << 16) | (ULONG(p[3]) << 24);
}
void PutU32(PUCHAR p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

CtiRequestHeader HeaderOf(const UCHAR* buffer) {
  CtiRequestHeader header;
  memcpy(&header, buffer, sizeof(header));
  return header;
}

PFILE_OBJECT FileOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->FileObject; }

ULONG CheckedLength(PIRP irp) {
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  return in < out ? in : out;
}

NTSTATUS Answer(DeviceExtension* extension, PIRP irp, UCHAR result) {
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, result);
}

// The module lock: the Excluder every handler and step holds, and under it the mutex that really keeps them
// apart should an Excluder wait run out.
class ModuleLock {
 public:
  ModuleLock(DeviceExtension* extension, const char* caller) : area_(Area(extension)) {
    KSUtility_Excluder_Acquire(&area_->Excluder, caller);
    KeWaitForSingleObject(&area_->ModuleMutex, Executive, KernelMode, FALSE, NULL);
  }
  ~ModuleLock() {
    KeReleaseMutex(&area_->ModuleMutex, FALSE);
    KSUtility_Excluder_Release(&area_->Excluder);
  }
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;

 private:
  CTIIFArea* area_;
};

class SlotLock {
 public:
  explicit SlotLock(CTIIFArea* area) : lock_(&area->SlotLock) { KeAcquireSpinLock(lock_, &irql_); }
  ~SlotLock() { KeReleaseSpinLock(lock_, irql_); }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

 private:
  PKSPIN_LOCK lock_;
  KIRQL irql_;
};

// ---- Channels (module lock held) ------------------------------------------------------------------------------

// The channel record with this id when this file object opened it; NULL for an unknown channel and for another
// handle's channel alike.
CTIIFChannel* OwnChannel(CTIIFArea* area, ULONG id, PFILE_OBJECT file) {
  for (CTIIFChannel* channel = area->Channels; channel != NULL; channel = channel->Next)
    if (channel->Id == id) return channel->Owner == file ? channel : NULL;
  return NULL;
}

VOID Unlink(CTIIFArea* area, CTIIFChannel* channel) {
  for (CTIIFChannel** link = &area->Channels; *link != NULL; link = &(*link)->Next)
    if (*link == channel) {
      *link = channel->Next;
      return;
    }
}

NTSTATUS SelectAlternate(DeviceExtension* extension, ULONG alternate, PULONG obtained) {
  *obtained = 0;
  return USBIF_SetCameraAlternate(extension, extension->Camera.InterfaceNumber, alternate, obtained);
}

// ---- The running slot --------------------------------------------------------------------------------------

BOOLEAN QueueStep(DeviceExtension* extension) {
  return KSUtility_Worker_Create(extension, 0, 0, mCTIIF_ProcessNextBlock);
}

PUCHAR CurrentBlock(CTIIFArea* area) { return area->Buffer + area->Block; }

// Writes a block's result into the block and the transaction (slot lock held).
VOID SetBlockResult(CTIIFArea* area, UCHAR result) {
  CurrentBlock(area)[offsetof(CtiBlockHeader, Result)] = result;
  area->Buffer[0] = result;
}

VOID NTAPI mCTIIF_CancelQueued(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  DeviceExtension* extension = DeviceExtensionOf(device);
  KSUtility_IRPQueue_Delete(&Area(extension)->Queue, irp);
  IOMan_NotifyComplete(extension, irp, STATUS_CANCELLED, 0);
}

// The system cancels the running transaction: while it still runs, the next step ends it; when it has just
// left the running slot, whoever took it out left its completion to this routine.
VOID NTAPI mCTIIF_CancelRunning(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  DeviceExtension* extension = DeviceExtensionOf(device);
  CTIIFArea* area = Area(extension);
  BOOLEAN running;
  {
    SlotLock lock(area);
    running = area->Running == irp;
    if (running) area->CancelPending = TRUE;
  }
  if (!running) {
    IOMan_NotifyComplete(extension, irp, STATUS_CANCELLED, 0);
    return;
  }
  // Should no step be queued, the next request, close or abort of the interface runs one.
  QueueStep(extension);
}

// Ends whatever the current block still has running: the bulk stream is stopped, a control request in flight
// is cancelled (its IRP lives until the module frees it, so cancelling it is always safe). Module lock held.
VOID StopBlock(CTIIFArea* area, UsbStream* stream, BOOLEAN cancelControl) {
  if (stream != NULL) USBSTRM_Stop(stream, FALSE);
  if (cancelControl && area->ControlIrp != NULL) IoCancelIrp(area->ControlIrp);
}

// Takes the running transaction out of the slot, stops what its current block runs and completes it. From the
// moment it leaves the slot no callback writes into its buffer. Module lock held.
VOID FinishRunning(DeviceExtension* extension, NTSTATUS status, UCHAR result) {
  CTIIFArea* area = Area(extension);
  PIRP irp;
  UsbStream* stream;
  BOOLEAN cancelSeen;
  BOOLEAN controlOfThis;
  {
    SlotLock lock(area);
    irp = area->Running;
    if (irp == NULL) return;
    stream = area->BulkStream;
    cancelSeen = area->CancelPending;
    controlOfThis = area->ControlInFlight && area->ControlOwner == irp;
    area->Running = NULL;
    area->Buffer = NULL;
    area->Block = 0;
    area->Kind = CTIIF_BLOCK_NONE;
    area->BulkStream = NULL;
    area->CancelPending = FALSE;
    area->BlockFinished = TRUE;
  }
  StopBlock(area, stream, controlOfThis);
  // A cancel routine that was taken but has not yet looked at the slot completes the request itself.
  if (IoSetCancelRoutine(irp, NULL) == NULL && !cancelSeen && irp->Cancel) return;
  IOMan_CompleteIRP(extension, irp, status, result);
}

// Frees the IRP of a control request that has come back. Module lock held.
VOID ReapControl(CTIIFArea* area) {
  PIRP done = NULL;
  {
    SlotLock lock(area);
    if (!area->ControlInFlight) {
      done = area->ControlIrp;
      area->ControlIrp = NULL;
    }
  }
  if (done != NULL) IoFreeIrp(done);
}

// Aborts the queued transactions that match `tag` under `mask` (all of them, or only the first), and the
// running one when it matches too. TRUE when anything matched. Module lock held.
BOOLEAN AbortMatching(DeviceExtension* extension, const KSUtilityIRPTag& pattern, ULONG mask, BOOLEAN onlyFirst) {
  CTIIFArea* area = Area(extension);
  BOOLEAN matched = FALSE;
  for (;;) {
    PIRP irp = NULL;
    KSUtilityIRPTag tag = pattern;
    KSUtility_IRPQueue_RemoveCancellableMatch(&area->Queue, &irp, &tag, mask, 0);
    if (irp == NULL) break;
    Answer(extension, irp, TRANSPORT_ABORTED);
    matched = TRUE;
    if (onlyFirst) return TRUE;
  }
  BOOLEAN running;
  {
    SlotLock lock(area);
    running = area->Running != NULL && area->Channel == pattern.Word[0] &&
              ((mask & KSUTILITY_TAG_WORD2) == 0 || area->TaskId == pattern.Word[2]);
  }
  if (running) {
    FinishRunning(extension, STATUS_SUCCESS, TRANSPORT_ABORTED);
    matched = TRUE;
  }
  return matched;
}

// Runs a transaction step once the module lock is released: on the worker, else in this thread.
VOID RunStepLater(DeviceExtension* extension) {
  if (!QueueStep(extension)) mCTIIF_ProcessNextBlock(extension, 0, 0);
}

// Closes a channel of this handle: its transactions end as aborted, the last channel gives the camera back.
// Module lock held.
VOID CloseChannel(DeviceExtension* extension, CTIIFChannel* channel) {
  CTIIFArea* area = Area(extension);
  const KSUtilityIRPTag pattern = {{channel->Id, 0, 0}};
  AbortMatching(extension, pattern, KSUTILITY_TAG_WORD0, FALSE);
  Unlink(area, channel);
  if (area->ExclusiveChannel == channel->Id) area->ExclusiveChannel = 0;
  if (area->LockOwner == channel->Id) {
    area->LockOwner = 0;
    area->LockKey = 0;
  }
  KSUtility_SmallMem_Free(extension, channel);
  if (InterlockedDecrement(&area->OpenCount) == 0) {
    ULONG obtained = 0;
    SelectAlternate(extension, 0, &obtained);
    Camera_Release(extension);
  }
  IOMan_NotifyChannel(extension, FALSE);
}

// ---- Starting a block (module lock held; the slot's block is set up by the caller) ---------------------------

// A control block: the vendor request goes out asynchronously through a buffer of this module. FALSE when it
// could not be issued.
BOOLEAN StartControl(DeviceExtension* extension, PUCHAR block) {
  CTIIFArea* area = Area(extension);
  CtiBlockHeader header;
  memcpy(&header, block, sizeof(header));
  const BOOLEAN in = (header.Request & CTI_REQUEST_DEVICE_TO_HOST) != 0;
  const USHORT value = static_cast<USHORT>((header.ValueHigh << 8) | header.ValueLow);
  ULONG length = header.Count;
  // Never empty: the buffer also tells the callback which request it completes.
  PUCHAR data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length != 0 ? length : 1, CTIIF_POOL_TAG));
  if (data == NULL) return FALSE;
  if (in || length == 0)
    memset(data, 0, length != 0 ? length : 1);
  else
    memcpy(data, block + CTI_BLOCK_HEADER_SIZE, length);
  {
    SlotLock lock(area);
    area->ControlInFlight = TRUE;
    area->ControlOwner = area->Running;
    area->ControlData = data;
  }
  KeClearEvent(&area->ControlIdle);
  // With an IRP the request went down and its callback comes, perhaps already on another thread; the IRP is
  // kept for the module to free. Without one it never went down.
  PIRP irp = NULL;
  USBIF_VendorDeviceRequest(extension, in, header.Request, value, data, &length, mCTIIF_CommandCallback, &irp);
  if (irp == NULL) {
    {
      SlotLock lock(area);
      area->ControlInFlight = FALSE;
      area->ControlOwner = NULL;
      area->ControlData = NULL;
    }
    KeSetEvent(&area->ControlIdle, IO_NO_INCREMENT, FALSE);
    ExFreePool(data);
    return FALSE;
  }
  SlotLock lock(area);
  area->ControlIrp = irp;
  return TRUE;
}

// A bulk block: the bulk-in or bulk-out stream runs for the block's count. FALSE when it could not start.
BOOLEAN StartBulk(DeviceExtension* extension, BOOLEAN toCamera, ULONG count) {
  CTIIFArea* area = Area(extension);
  UsbStream* stream = toCamera ? extension->Camera.BulkOutStream : extension->Camera.BulkInStream;
  // A stream another user runs keeps its callbacks.
  if (stream == NULL || stream->Running) return FALSE;
  {
    SlotLock lock(area);
    area->BulkStream = stream;
    area->StillToMove = count;
    area->StillToSend = toCamera ? count : 0;
  }
  return USBSTRM_StartLength(stream, count, mCTIIF_PacketCompleted, mCTIIF_PreProcessPacket, Camera_HandleCrisis) ==
         STATUS_SUCCESS;
}

// Starts the block at `offset` of the running transaction; FALSE when it finished at once (its result is set).
BOOLEAN StartBlock(DeviceExtension* extension, ULONG offset) {
  CTIIFArea* area = Area(extension);
  PUCHAR block;
  CtiBlockHeader header;
  {
    SlotLock lock(area);
    area->Block = offset;
    block = CurrentBlock(area);
    memcpy(&header, block, sizeof(header));
    const BOOLEAN bulk = header.Kind == CTI_BLOCK_BULK;
    area->Kind = !bulk ? CTIIF_BLOCK_CONTROL
                       : header.Direction == CTI_BULK_FROM_CAMERA ? CTIIF_BLOCK_BULK_IN : CTIIF_BLOCK_BULK_OUT;
    area->BlockFinished = FALSE;
    if (bulk) PutU32(block + offsetof(CtiBlockHeader, Count), 0);
    if (bulk && header.Count == 0) {
      // Nothing to move: a stream started for 0 bytes would be an endless one.
      SetBlockResult(area, TRANSPORT_SUCCESS);
      area->BlockFinished = TRUE;
      return FALSE;
    }
  }
  BOOLEAN started;
  UCHAR failure;
  if (header.Kind != CTI_BLOCK_BULK) {
    started = StartControl(extension, block);
    failure = TRANSPORT_CONTROL_FAILED;
  } else {
    started = StartBulk(extension, header.Direction != CTI_BULK_FROM_CAMERA, header.Count);
    failure = TRANSPORT_BULK_FAILED;
  }
  if (started) return TRUE;
  SlotLock lock(area);
  if (area->Running != NULL && area->Buffer + area->Block == block) {
    SetBlockResult(area, failure);
    area->BlockFinished = TRUE;
  }
  return FALSE;
}

BOOLEAN IsErrorPacket(const UCHAR* data) {
  return data[0] == 0xED && data[1] == 0x15 && data[62] == 0xED && data[63] == 0x15;
}

}  // namespace

// ---- Life ---------------------------------------------------------------------------------------------------

NTSTATUS CTIIF_Initialise(DeviceExtension* extension) {
  CTIIFArea* area = Area(extension);
  // The locks live as long as the device object: a worker step of an earlier life may still be on its way.
  if (!area->LocksReady) {
    KSUtility_Excluder_Initialise(&area->Excluder);
    KeInitializeMutex(&area->ModuleMutex, 0);
    KeInitializeSpinLock(&area->SlotLock);
    KeInitializeEvent(&area->ControlIdle, NotificationEvent, TRUE);
    area->LocksReady = 1;
  }
  // A control request an earlier tear-down had to abandon stays with the stack; it no longer holds up the
  // transactions of this life.
  {
    SlotLock lock(area);
    if (area->ControlInFlight) {
      area->ControlInFlight = FALSE;
      area->ControlIrp = NULL;
      area->ControlOwner = NULL;
      area->ControlData = NULL;
    }
  }
  KeSetEvent(&area->ControlIdle, IO_NO_INCREMENT, FALSE);
  // The channel counter goes on from where it stood: ids are never reused on this device.
  area->Channels = NULL;
  area->ExclusiveChannel = 0;
  InterlockedExchange(&area->OpenCount, 0);
  area->LockOwner = 0;
  area->LockKey = 0;
  area->Terminating = FALSE;
  KSUtility_IRPQueue_Initialise(&area->Queue);
  SlotLock lock(area);
  area->Running = NULL;
  area->Buffer = NULL;
  area->Block = 0;
  area->Kind = CTIIF_BLOCK_NONE;
  area->BlockFinished = TRUE;
  area->BulkStream = NULL;
  area->CancelPending = FALSE;
  return STATUS_SUCCESS;
}

NTSTATUS CTIIF_Terminate(DeviceExtension* extension) {
  CTIIFArea* area = Area(extension);
  if (!area->LocksReady) return STATUS_SUCCESS;  // a bring-up that failed before this module came up
  ModuleLock module(extension, __func__);
  area->Terminating = TRUE;
  // Queued transactions end as aborted in queue order, then the running one.
  for (;;) {
    PIRP irp = NULL;
    KSUtility_IRPQueue_RemoveCancellable(&area->Queue, &irp, NULL);
    if (irp == NULL) break;
    Answer(extension, irp, TRANSPORT_ABORTED);
  }
  FinishRunning(extension, STATUS_SUCCESS, TRANSPORT_ABORTED);

  // A cancelled control request comes back before its IRP goes; one the stack never returns is abandoned.
  LARGE_INTEGER wait;
  wait.QuadPart = kControlDrainWait;
  if (KeWaitForSingleObject(&area->ControlIdle, Executive, KernelMode, FALSE, &wait) == STATUS_SUCCESS)
    ReapControl(area);

  // The channels go with the interface: the camera claim they held is given back, and the I/O manager forgets
  // their count.
  if (area->OpenCount > 0) Camera_Release(extension);
  InterlockedExchange(&area->OpenCount, 0);
  while (area->Channels != NULL) {
    CTIIFChannel* next = area->Channels->Next;
    KSUtility_SmallMem_Free(extension, area->Channels);
    area->Channels = next;
  }
  area->ExclusiveChannel = 0;
  area->LockOwner = 0;
  area->LockKey = 0;
  return STATUS_SUCCESS;
}

VOID CTIIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) {
  CTIIFArea* area = Area(extension);
  BOOLEAN closed = FALSE;
  {
    ModuleLock module(extension, __func__);
    for (;;) {
      CTIIFChannel* channel = area->Channels;
      while (channel != NULL && channel->Owner != fileObject) channel = channel->Next;
      if (channel == NULL) break;
      CloseChannel(extension, channel);
      closed = TRUE;
    }
  }
  // The next queued transaction (another handle's) takes over.
  if (closed) RunStepLater(extension);
}

// ---- Requests -----------------------------------------------------------------------------------------------

NTSTATUS CTIIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer) {
  switch (code) {
    case IOCTL_CTI_GET_VERSION:
      return CTIIF_GetVersion(extension, irp, buffer);
    case IOCTL_CTI_OPEN:
      return CTIIF_Open(extension, irp, buffer);
    case IOCTL_CTI_CLOSE:
      return CTIIF_Close(extension, irp, buffer);
    case IOCTL_CTI_LOCK:
      return CTIIF_Lock(extension, irp, buffer);
    case IOCTL_CTI_UNLOCK:
      return CTIIF_Unlock(extension, irp, buffer);
    case IOCTL_CTI_ABORT:
      return CTIIF_Abort(extension, irp, buffer);
    case IOCTL_CTI_ABORT_SINGLE:
      return CTIIF_AbortSingle(extension, irp, buffer);
    case IOCTL_CTI_TRANSACTION:
      return CTIIF_Transaction(extension, irp, buffer);
    default:
      return IOMan_NotifyComplete(extension, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS CTIIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const USHORT version = InterfaceVersion;
  memcpy(buffer + CTI_VERSION_OFFSET, &version, sizeof(version));
  return Answer(extension, irp, TRANSPORT_SUCCESS);
}

NTSTATUS CTIIF_Open(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  CTIIFArea* area = Area(extension);
  const BOOLEAN exclusive = HeaderOf(buffer).Parameter != 0;
  ModuleLock module(extension, __func__);
  if (area->ExclusiveChannel != 0 || (exclusive && area->OpenCount > 0)) return Answer(extension, irp, TRANSPORT_IN_USE);
  auto* channel = static_cast<CTIIFChannel*>(KSUtility_SmallMem_Alloc(extension, sizeof(CTIIFChannel)));
  if (channel == NULL) return Answer(extension, irp, TRANSPORT_NO_MEMORY);
  if (InterlockedIncrement(&area->OpenCount) == 1) {
    // The first channel claims the camera for the transport and gives it its bulk setting.
    if (Camera_Acquire(extension, 0) != STATUS_SUCCESS) {
      InterlockedDecrement(&area->OpenCount);
      KSUtility_SmallMem_Free(extension, channel);
      return Answer(extension, irp, TRANSPORT_IN_USE);
    }
    ULONG obtained = 0;
    if (SelectAlternate(extension, 1, &obtained) != STATUS_SUCCESS || obtained != 1) {
      Camera_Release(extension);
      InterlockedDecrement(&area->OpenCount);
      KSUtility_SmallMem_Free(extension, channel);
      return Answer(extension, irp, TRANSPORT_NO_ALTERNATE);
    }
  }
  area->ChannelCounter += 1;
  const ULONG id = area->ChannelCounter + 1;
  *channel = CTIIFChannel{id, FileOf(irp), area->Channels};
  area->Channels = channel;
  if (exclusive) area->ExclusiveChannel = id;
  PutU32(buffer + offsetof(CtiRequestHeader, Parameter), id);
  IOMan_NotifyChannel(extension, TRUE);
  return Answer(extension, irp, TRANSPORT_SUCCESS);
}

NTSTATUS CTIIF_Close(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  CTIIFArea* area = Area(extension);
  BOOLEAN closed = FALSE;
  {
    ModuleLock module(extension, __func__);
    // An unknown channel, or another handle's, is not an error and changes nothing.
    CTIIFChannel* channel = OwnChannel(area, HeaderOf(buffer).Channel, FileOf(irp));
    if (channel != NULL) {
      CloseChannel(extension, channel);
      closed = TRUE;
    }
    Answer(extension, irp, TRANSPORT_SUCCESS);
  }
  if (closed) RunStepLater(extension);
  return STATUS_SUCCESS;
}

NTSTATUS CTIIF_Lock(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  CTIIFArea* area = Area(extension);
  const CtiRequestHeader header = HeaderOf(buffer);
  ModuleLock module(extension, __func__);
  if (OwnChannel(area, header.Channel, FileOf(irp)) == NULL) return Answer(extension, irp, TRANSPORT_NOT_OWNER);
  if (area->LockOwner != 0) return Answer(extension, irp, TRANSPORT_LOCKED);
  area->LockOwner = header.Channel;
  area->LockKey = header.Parameter != 0 ? header.LockKey : 0;
  return Answer(extension, irp, TRANSPORT_SUCCESS);
}

NTSTATUS CTIIF_Unlock(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  CTIIFArea* area = Area(extension);
  const CtiRequestHeader header = HeaderOf(buffer);
  ModuleLock module(extension, __func__);
  const BOOLEAN owner = OwnChannel(area, header.Channel, FileOf(irp)) != NULL && area->LockOwner == header.Channel &&
                        (area->LockKey == 0 || area->LockKey == header.LockKey);
  if (!owner) return Answer(extension, irp, TRANSPORT_NOT_OWNER);
  area->LockOwner = 0;
  area->LockKey = 0;
  return Answer(extension, irp, TRANSPORT_SUCCESS);
}

NTSTATUS CTIIF_Abort(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  CTIIFArea* area = Area(extension);
  const CtiRequestHeader header = HeaderOf(buffer);
  BOOLEAN aborted = FALSE;
  {
    ModuleLock module(extension, __func__);
    // Another handle's channel has nothing here to abort.
    if (OwnChannel(area, header.Channel, FileOf(irp)) != NULL) {
      const KSUtilityIRPTag pattern = {{header.Channel, 0, 0}};
      aborted = AbortMatching(extension, pattern, KSUTILITY_TAG_WORD0, FALSE);
    }
    Answer(extension, irp, TRANSPORT_SUCCESS);
  }
  if (aborted) RunStepLater(extension);
  return STATUS_SUCCESS;
}

NTSTATUS CTIIF_AbortSingle(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  CTIIFArea* area = Area(extension);
  const CtiRequestHeader header = HeaderOf(buffer);
  BOOLEAN aborted = FALSE;
  {
    ModuleLock module(extension, __func__);
    if (OwnChannel(area, header.Channel, FileOf(irp)) != NULL) {
      const KSUtilityIRPTag pattern = {{header.Channel, 0, header.Parameter}};
      aborted = AbortMatching(extension, pattern, KSUTILITY_TAG_WORD0 | KSUTILITY_TAG_WORD2, TRUE);
    }
    Answer(extension, irp, aborted ? TRANSPORT_SUCCESS : TRANSPORT_NO_SUCH_TASK);
  }
  if (aborted) RunStepLater(extension);
  return STATUS_SUCCESS;
}

NTSTATUS CTIIF_Transaction(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  CTIIFArea* area = Area(extension);
  // Refused like a short header: nothing is written.
  if (!CTIIF_BlockListFits(buffer, CheckedLength(irp)))
    return IOMan_NotifyComplete(extension, irp, STATUS_INVALID_PARAMETER, 0);
  const CtiRequestHeader header = HeaderOf(buffer);
  {
    ModuleLock module(extension, __func__);
    const BOOLEAN allowed = !area->Terminating && OwnChannel(area, header.Channel, FileOf(irp)) != NULL &&
                            (area->LockOwner == 0 || (area->LockOwner == header.Channel &&
                                                      (area->LockKey == 0 || area->LockKey == header.LockKey)));
    if (!allowed) return Answer(extension, irp, TRANSPORT_NOT_OWNER);
    buffer[0] = TRANSPORT_SUCCESS;
    IoMarkIrpPending(irp);
    const KSUtilityIRPTag tag = {{header.Channel, header.LockKey, header.TaskId}};
    if (!KSUtility_IRPQueue_AddCancellable(&area->Queue, irp, &tag, mCTIIF_CancelQueued)) {
      IOMan_NotifyComplete(extension, irp, STATUS_CANCELLED, 0);
      return STATUS_PENDING;
    }
  }
  // Transactions run in arrival order: this step starts it when nothing else runs.
  mCTIIF_ProcessNextBlock(extension, 0, 0);
  return STATUS_PENDING;
}

BOOLEAN CTIIF_BlockListFits(const UCHAR* buffer, ULONG length) {
  ULONGLONG offset = CTI_FIRST_BLOCK_OFFSET;
  for (;;) {
    if (offset + CTI_LIST_END_SIZE > length) return FALSE;
    const ULONG distance = GetU32(buffer + offset);
    if (distance == 0) return TRUE;
    if (offset + CTI_BLOCK_HEADER_SIZE > length) return FALSE;
    CtiBlockHeader header;
    memcpy(&header, buffer + offset, sizeof(header));
    // Bulk data from the camera must never reach a later header, nor the walk leave the buffer.
    if (ULONGLONG(distance) != ULONGLONG(CTI_BLOCK_HEADER_SIZE) + header.Count) return FALSE;
    if (header.Kind != CTI_BLOCK_BULK && header.Count > CTI_CONTROL_MAXIMUM_COUNT) return FALSE;
    offset += distance;
  }
}

// ---- Transaction steps ----------------------------------------------------------------------------------------

VOID mCTIIF_ProcessNextBlock(DeviceExtension* extension, ULONG ignored1, ULONG ignored2) {
  (void)ignored1;
  (void)ignored2;
  CTIIFArea* area = Area(extension);
  ModuleLock module(extension, __func__);
  ReapControl(area);
  for (;;) {
    PIRP irp;
    BOOLEAN cancelPending;
    BOOLEAN finished;
    UsbStream* stream;
    ULONG block;
    {
      SlotLock lock(area);
      // A control request still out (an aborted transaction's) comes back first: its callback queues a step.
      if (area->ControlInFlight) return;
      irp = area->Running;
      cancelPending = area->CancelPending;
      finished = area->BlockFinished;
      stream = area->BulkStream;
      block = area->Block;
    }
    ReapControl(area);

    if (irp == NULL) {
      PIRP next = NULL;
      KSUtilityIRPTag tag;
      KSUtility_IRPQueue_RemoveCancellable(&area->Queue, &next, &tag);
      if (next == NULL) return;
      {
        SlotLock lock(area);
        area->Running = next;
        area->Buffer = static_cast<PUCHAR>(next->AssociatedIrp.SystemBuffer);
        area->Channel = tag.Word[0];
        area->TaskId = tag.Word[2];
        area->CancelPending = FALSE;
        area->Block = 0;
        area->Kind = CTIIF_BLOCK_NONE;
        area->BlockFinished = TRUE;
        area->BulkStream = NULL;
      }
      // A running transaction can be cancelled too: its cancel routine has the next step end it.
      IoSetCancelRoutine(next, mCTIIF_CancelRunning);
      if (next->Cancel && IoSetCancelRoutine(next, NULL) != NULL) {
        SlotLock lock(area);
        area->CancelPending = TRUE;
      }
      continue;
    }

    if (cancelPending) {
      FinishRunning(extension, STATUS_CANCELLED, TRANSPORT_ABORTED);
      continue;
    }
    if (!finished) return;  // the current block's callback queues the next step

    // The current block is done: its stream stops before anything else starts.
    if (stream != NULL) {
      USBSTRM_Stop(stream, FALSE);
      SlotLock lock(area);
      area->BulkStream = NULL;
    }
    PUCHAR buffer = area->Buffer;
    const ULONG next = block == 0 ? CTI_FIRST_BLOCK_OFFSET : block + GetU32(buffer + block);
    if (GetU32(buffer + next) == 0 || buffer[0] != TRANSPORT_SUCCESS) {
      FinishRunning(extension, STATUS_SUCCESS, buffer[0]);
      continue;
    }
    if (StartBlock(extension, next)) return;
  }
}

NTSTATUS mCTIIF_CommandCallback(DeviceExtension* extension, PIRP irp, PURB urb, PVOID context) {
  (void)context;
  CTIIFArea* area = Area(extension);
  auto& vendor = urb->UrbControlVendorClassRequest;
  PUCHAR data = static_cast<PUCHAR>(vendor.TransferBuffer);
  BOOLEAN current;
  {
    SlotLock lock(area);
    // Only the request in flight counts: one a tear-down abandoned may still come back much later.
    current = area->ControlInFlight && area->ControlData == data;
    // Its transaction may have been aborted meanwhile: then nothing is written anywhere.
    if (current && area->Running != NULL && area->ControlOwner == area->Running &&
        area->Kind == CTIIF_BLOCK_CONTROL && !area->BlockFinished) {
      PUCHAR block = CurrentBlock(area);
      const ULONG count = GetU32(block + offsetof(CtiBlockHeader, Count));
      if (!NT_SUCCESS(irp->IoStatus.Status) || !USBD_SUCCESS(urb->UrbHeader.Status)) {
        SetBlockResult(area, TRANSPORT_CONTROL_FAILED);
        PutU32(block + offsetof(CtiBlockHeader, Count), 0);
      } else {
        const ULONG moved = vendor.TransferBufferLength < count ? vendor.TransferBufferLength : count;
        if ((block[offsetof(CtiBlockHeader, Request)] & CTI_REQUEST_DEVICE_TO_HOST) != 0 && moved != 0)
          memcpy(block + CTI_BLOCK_HEADER_SIZE, data, moved);
        PutU32(block + offsetof(CtiBlockHeader, Count), moved);
        SetBlockResult(area, TRANSPORT_SUCCESS);
      }
      area->BlockFinished = TRUE;
    }
    if (current) {
      // The IRP stays for the module to free.
      area->ControlInFlight = FALSE;
      area->ControlOwner = NULL;
      area->ControlData = NULL;
    }
  }
  if (current) KeSetEvent(&area->ControlIdle, IO_NO_INCREMENT, FALSE);
  ExFreePool(data);
  ExFreePool(urb);
  QueueStep(extension);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID mCTIIF_PacketCompleted(DeviceExtension* extension, PUCHAR data, ULONG length) {
  CTIIFArea* area = Area(extension);
  BOOLEAN done = FALSE;
  {
    SlotLock lock(area);
    const BOOLEAN in = area->Kind == CTIIF_BLOCK_BULK_IN;
    if (area->Running == NULL || area->BlockFinished || (!in && area->Kind != CTIIF_BLOCK_BULK_OUT)) return;
    PUCHAR block = CurrentBlock(area);
    const ULONG still = area->StillToMove;
    const ULONG taken = length < still ? length : still;
    if (in) {
      const ULONG count = GetU32(block + offsetof(CtiBlockHeader, Count));
      if (taken != 0 && data != NULL) memcpy(block + CTI_BLOCK_HEADER_SIZE + count, data, taken);
      PutU32(block + offsetof(CtiBlockHeader, Count), count + taken);
      if (length > still) SetBlockResult(area, TRANSPORT_OVERRUN);  // the rest of the packet is dropped
    }
    // Outgoing requests go as whole packets: only the bytes of the block count.
    area->StillToMove = still - taken;
    if (area->StillToMove == 0) {
      if (!in || length <= still) SetBlockResult(area, TRANSPORT_SUCCESS);
      const ULONG count = GetU32(block + offsetof(CtiBlockHeader, Count));
      if (in && count >= CTIIF_ERROR_PACKET_SIZE && IsErrorPacket(block + CTI_BLOCK_HEADER_SIZE))
        SetBlockResult(area, TRANSPORT_BULK_FAILED);
      area->BlockFinished = TRUE;
      done = TRUE;
    }
  }
  if (done) QueueStep(extension);
}

VOID mCTIIF_PreProcessPacket(DeviceExtension* extension, PUCHAR buffer, ULONG length) {
  CTIIFArea* area = Area(extension);
  SlotLock lock(area);
  if (area->Running == NULL || area->BlockFinished || area->Kind != CTIIF_BLOCK_BULK_OUT) return;
  PUCHAR block = CurrentBlock(area);
  const ULONG count = GetU32(block + offsetof(CtiBlockHeader, Count));
  const ULONG n = length < area->StillToSend ? length : area->StillToSend;
  // The request's buffer comes zeroed: what is not written here goes out as padding.
  if (n != 0) memcpy(buffer, block + CTI_BLOCK_HEADER_SIZE + count, n);
  area->StillToSend -= n;
  PutU32(block + offsetof(CtiBlockHeader, Count), count + n);
}
