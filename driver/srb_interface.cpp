// The stream request front end: admission, serialisation and dispatch of SRBs to the video stream, their
// completion through the sender's private completion or the companion's entries, the companion's other entries,
// the internal SRBs and stream objects, and the module's bring-up and tear-down. Passive level; completion and
// the internal-object helpers also at dispatch level.
#include "srb_interface.h"

#include "device_extension.h"
#include "stream.h"
#include "stream_data.h"

namespace {

// The pause between two looks at the queue when another caller has counted its SRB but not yet queued it.
constexpr LONGLONG kQueueRetryWait = -5000;  // 0.5 ms

// The first word of an SRB's extension area holds the pointer to its private block while the SRB
// is in this module. Callers check SRBExtension for NULL before they use this.
SRBIFPrivateBlock** mSRBIF_BlockWord(PHW_STREAM_REQUEST_BLOCK srb) {
  return static_cast<SRBIFPrivateBlock**>(srb->SRBExtension);
}

// The companion's side of a completion: stream commands to the stream notification, device commands to the
// device notification; dropped while unbound.
VOID mSRBIF_NotifyCompanion(SRBIFArea* area, PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb->Command < 0x100) {
    // The entry is read once into a local, so the NULL test and the call use the same pointer even
    // if the companion unbinds in between.
    COMPANION_STREAM_NOTIFICATION* entry = area->StreamCompletion;
    if (entry != NULL) entry(StreamRequestComplete, srb->StreamObject, srb);
  } else {
    COMPANION_DEVICE_NOTIFICATION* entry = area->DeviceCompletion;
    if (entry != NULL) entry(DeviceRequestComplete, srb->HwDeviceExtension, srb);
  }
}

// Completes an SRB that carries no private block: through the sender's completion when it gave one, else back to
// the companion.
VOID mSRBIF_CompleteWithoutBlock(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID context,
                                 PSRBIF_COMPLETION completion) {
  // Clears the word, so that stale contents of the extension area are not taken for a private
  // block by SRBIF_CompleteSRB.
  if (srb->SRBExtension != NULL) *mSRBIF_BlockWord(srb) = NULL;
  // Both parts are needed: a completion given without a context is ignored and the SRB goes back
  // to the companion.
  if (completion != NULL && context != NULL) {
    completion(extension, context, srb);
    return;
  }
  mSRBIF_NotifyCompanion(&extension->SRBIF, srb);
}

// Hands the SRB to its handler, which must complete it through SRBIF_CompleteSRB on each of its
// paths, as the two cases handled here do. The SRB may be gone once a handler returns, so nothing
// touches it afterwards. SRB_READ_DATA does not come here: SRBIF_ReceiveSRB passes it straight to
// Stream_ReadFrame.
VOID mSRBIF_Dispatch(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  switch (srb->Command) {
    case SRB_GET_STREAM_STATE: Stream_GetState(extension, srb); break;
    case SRB_SET_STREAM_STATE: Stream_SetState(extension, srb); break;
    case SRB_SET_STREAM_PROPERTY: Stream_SetStreamProperty(extension, srb); break;
    case SRB_GET_STREAM_PROPERTY: Stream_GetStreamProperty(extension, srb); break;
    case SRB_INDICATE_MASTER_CLOCK: Stream_SetClock(extension, srb); break;
    case SRB_PROPOSE_DATA_FORMAT: Stream_ProposeDataFormat(extension, srb); break;
    case SRB_SET_DATA_FORMAT: Stream_SetDataFormat(extension, srb); break;
    case SRB_GET_STREAM_INFO: Stream_GetInfo(extension, srb); break;
    case SRB_OPEN_STREAM: Stream_Open(extension, srb); break;
    case SRB_CLOSE_STREAM: Stream_Close(extension, srb); break;
    case SRB_OPEN_DEVICE_INSTANCE:
    case SRB_CLOSE_DEVICE_INSTANCE:
      // Refused openly, unlike the default case, which reports success for commands that need no
      // work.
      srb->Status = STATUS_NOT_IMPLEMENTED;
      SRBIF_CompleteSRB(extension, srb);
      break;
    case SRB_GET_DEVICE_PROPERTY: Stream_GetProperty(extension, srb); break;
    case SRB_SET_DEVICE_PROPERTY: Stream_SetProperty(extension, srb); break;
    case SRB_INITIALIZE_DEVICE: Stream_SRB_Initialise(extension, srb); break;
    case SRB_CHANGE_POWER_STATE: Stream_ChangePowerState(extension, srb); break;
    case SRB_UNINITIALIZE_DEVICE: Stream_SRB_UnInitialise(extension, srb); break;
    case SRB_GET_DATA_INTERSECTION: Stream_GetDataIntersection(extension, srb); break;
    case SRB_INITIALIZATION_COMPLETE: Stream_InitialiseComplete(extension, srb); break;
    default:
      // Writes, clock open and close, rates, flushes, surprise removal, paging out, methods, idle notices and
      // anything unknown: nothing to do.
      srb->Status = STATUS_SUCCESS;
      SRBIF_CompleteSRB(extension, srb);
      break;
  }
}

// The private block of an SRB: from the small-block list, or for a close that finds the list empty, the area's
// close block (waiting for it while another close holds it). NULL when none can be had.
SRBIFPrivateBlock* mSRBIF_TakeBlock(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  SRBIFArea* area = &extension->SRBIF;
  auto* block = static_cast<SRBIFPrivateBlock*>(KSUtility_SmallMem_Alloc(extension, sizeof(SRBIFPrivateBlock)));
  // Only a close may fall back on the reserve block, so that an instance can still be closed when
  // memory is short. Before the first bring-up the event below is not initialised, hence the test
  // of Prepared.
  if (block != NULL || srb->Command != SRB_CLOSE_STREAM || !area->Prepared) return block;
  // The exchange from 0 to 1 decides who owns the block; the event is just a hint to look again. A
  // waiter can wake and find that another close was quicker, or that the signal was left from an
  // earlier return, and then waits once more.
  while (InterlockedCompareExchange(&area->CloseBlockTaken, 1, 0) != 0)
    KeWaitForSingleObject(&area->CloseBlockReturned, Executive, KernelMode, FALSE, NULL);
  return &area->CloseBlock;
}

// The address tells the two origins apart; the close block is part of the area and must not reach
// the small-block list.
VOID mSRBIF_GiveBlockBack(DeviceExtension* extension, SRBIFPrivateBlock* block) {
  SRBIFArea* area = &extension->SRBIF;
  if (block != &area->CloseBlock) {
    KSUtility_SmallMem_Free(extension, block);
    return;
  }
  // The flag is cleared before the event is set, so a woken waiter finds the block free.
  InterlockedExchange(&area->CloseBlockTaken, 0);
  KeSetEvent(&area->CloseBlockReturned, IO_NO_INCREMENT, FALSE);
}

// Exchanging 0 for 0 changes nothing: it is an atomic read of the flag.
BOOLEAN mSRBIF_Accepting(SRBIFArea* area) { return InterlockedCompareExchange(&area->Accepting, 0, 0) != 0; }

// A kernel mutex can be taken again by the thread that owns it, and must be released by that same
// thread once for each time it was taken.
VOID mSRBIF_LockHandling(SRBIFArea* area) {
  KeWaitForSingleObject(&area->HandlingLock, Executive, KernelMode, FALSE, NULL);
}
VOID mSRBIF_UnlockHandling(SRBIFArea* area) { KeReleaseMutex(&area->HandlingLock, FALSE); }

}  // namespace

// ---- Module life -----------------------------------------------------------------------------------------------

NTSTATUS SRBIF_Initialise(DeviceExtension* extension) {
  SRBIFArea* area = &extension->SRBIF;
  // Until the last step below, arriving SRBs are completed as cancelled.
  InterlockedExchange(&area->Accepting, 0);
  // Everything an arriving SRB may touch is ready before the stream comes up; SRBs are accepted only at the end.
  // The queue, the pool and the stream-object list are emptied by every tear-down and stay valid across it.
  if (!area->Prepared) {
    KSUtility_Excluder_Initialise(&area->Excluder);
    KeInitializeMutex(&area->HandlingLock, 0);
    KSUtility_SRBQueue_Initialise(&area->Queue);
    KSUtility_EmptyBufferQueue_Initialise(extension, &area->Pool);
    KeInitializeSpinLock(&area->StreamObjectLock);
    area->StreamObjects = NULL;
    area->CloseBlockTaken = 0;
    KeInitializeEvent(&area->CloseBlockReturned, SynchronizationEvent, FALSE);
    // Set once and left set by the tear-down, so a later bring-up does not reinitialise a mutex,
    // event or list that a late caller may still be using.
    area->Prepared = TRUE;
  }
  // A dispatcher stopped by a tear-down leaves its loop without lowering Busy. Without this reset
  // the first SRB after a restart would count as the second, be queued, and find nobody to
  // dispatch it.
  InterlockedExchange(&area->Busy, 0);
  StreamData_Initialise(extension);
  const NTSTATUS status = Stream_Initialise(extension);
  InterlockedExchange(&area->Accepting, 1);
  return status;
}

// Closes the door first, then takes the excluder and the handling lock, which waits for a running
// handler to finish. A dispatcher that sees Accepting cleared leaves the queue alone, and its
// contents are cancelled here.
NTSTATUS SRBIF_Terminate(DeviceExtension* extension) {
  SRBIFArea* area = &extension->SRBIF;
  InterlockedExchange(&area->Accepting, 0);
  // Never brought up: the excluder and the lock below do not exist yet.
  if (!area->Prepared) return STATUS_SUCCESS;
  KSUtility_Excluder_Acquire(&area->Excluder, "SRBIF_Terminate");
  mSRBIF_LockHandling(area);
  // Must come before the stream objects are destroyed: freeing a stream context writes NULL
  // through its object's HwStreamExtension, which would be freed memory by then. It also cancels
  // the reads waiting in the contexts.
  Stream_Terminate(extension);

  for (;;) {
    PHW_STREAM_REQUEST_BLOCK srb = NULL;
    KSUtility_SRBQueue_Remove(&area->Queue, &srb);
    if (srb == NULL) break;
    srb->Status = STATUS_CANCELLED;
    SRBIF_CompleteSRB(extension, srb);
  }
  // The pool is emptied after the queue, because a completion run above may give its internal SRB
  // back to the pool through SRBIF_DestroySRB. An address of 0 means the pool is empty.
  for (;;) {
    ULONG word = 0, size = 0;
    KSUtility_EmptyBufferQueue_Remove(extension, &area->Pool, &word, &size);
    auto* srb = reinterpret_cast<PHW_STREAM_REQUEST_BLOCK>(word);
    if (srb == NULL) break;
    if (srb->SRBExtension != NULL) KSUtility_SmallMem_Free(extension, srb->SRBExtension);
    ExFreePoolWithTag(srb, SRBIF_POOL_TAG);
  }
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&area->StreamObjectLock, &irql);
    PHW_STREAM_OBJECT object = area->StreamObjects;
    // The lock is released before the call below, since SRBIF_DestroyStreamObject takes the same
    // spin lock and a spin lock cannot be taken twice. Each pass removes the head, so the loop
    // ends.
    KeReleaseSpinLock(&area->StreamObjectLock, irql);
    if (object == NULL) break;
    SRBIF_DestroyStreamObject(extension, object);
  }
  StreamData_Terminate(extension);
  mSRBIF_UnlockHandling(area);
  KSUtility_Excluder_Release(&area->Excluder);
  return STATUS_SUCCESS;
}

// Nothing of the stream belongs to a handle: the Video for Windows interface tidies its own streams.
VOID SRBIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) {
  (void)extension;
  (void)fileObject;
}

// Binds the companion's entries; a NULL entry counts as unbound and is tested for at each call
// made from this module. The event routine is kept by the stream layer, which reports it in the
// header that Stream_GetInfo fills.
VOID SRBIF_SetStreamCallbacks(DeviceExtension* extension, COMPANION_DEVICE_NOTIFICATION* deviceCompletion,
                              COMPANION_STREAM_NOTIFICATION* streamCompletion,
                              COMPANION_REGISTER_FILTER* registerFilter, COMPANION_QUERY_MASTER_CLOCK* queryClock,
                              PHW_RECEIVE_STREAM_DATA_SRB receivePacket, PHW_EVENT_ROUTINE deviceEventRoutine) {
  SRBIFArea* area = &extension->SRBIF;
  area->DeviceCompletion = deviceCompletion;
  area->StreamCompletion = streamCompletion;
  area->RegisterFilter = registerFilter;
  area->QueryMasterClock = queryClock;
  area->ReceivePacket = receivePacket;
  Stream_SetEventFn(extension, deviceEventRoutine);
}

// ---- Receiving and completing ------------------------------------------------------------------------------------

VOID SRBIF_ReceiveSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID context,
                      PSRBIF_COMPLETION completion) {
  SRBIFArea* area = &extension->SRBIF;
  // The private block's address is kept in the SRB's extension area, so an SRB without one cannot
  // be tracked and is refused as invalid. With an area but no block to be had, it fails for lack
  // of resources.
  SRBIFPrivateBlock* block = srb->SRBExtension != NULL ? mSRBIF_TakeBlock(extension, srb) : NULL;
  if (block == NULL) {
    srb->Status = srb->SRBExtension != NULL ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_PARAMETER;
    mSRBIF_CompleteWithoutBlock(extension, srb, context, completion);
    return;
  }
  *block = SRBIFPrivateBlock{NULL, context, completion};
  *mSRBIF_BlockWord(srb) = block;
  srb->Status = STATUS_SUCCESS;
  // Tested before the excluder is touched, because SRBIF_Initialise is what sets the excluder up.
  if (!mSRBIF_Accepting(area)) {
    srb->Status = STATUS_CANCELLED;
    SRBIF_CompleteSRB(extension, srb);
    return;
  }

  KSUtility_Excluder_Acquire(&area->Excluder, "SRBIF_ReceiveSRB");
  if (!mSRBIF_Accepting(area)) {
    // The module went down while this caller waited.
    KSUtility_Excluder_Release(&area->Excluder);
    srb->Status = STATUS_CANCELLED;
    SRBIF_CompleteSRB(extension, srb);
    return;
  }
  // Reads are neither counted in Busy nor queued: the caller waits for the handling lock itself.
  // Stream_ReadFrame may leave the read in its context's ReadQueue, so it can still be pending,
  // with its private block attached, when this function returns.
  if (srb->Command == SRB_READ_DATA) {
    mSRBIF_LockHandling(area);
    // The module may have gone down while this caller waited for a running handler.
    if (mSRBIF_Accepting(area)) {
      Stream_ReadFrame(extension, srb);
    } else {
      srb->Status = STATUS_CANCELLED;
      SRBIF_CompleteSRB(extension, srb);
    }
    mSRBIF_UnlockHandling(area);
    KSUtility_Excluder_Release(&area->Excluder);
    return;
  }

  // Busy counts the SRB being dispatched plus those handed over to the dispatcher. Example: A
  // raises it to 1 and dispatches; B raises it to 2, queues its SRB and leaves. After A's handler,
  // A removes B's SRB, lowers Busy to 1 and goes on; after that one it finds the queue empty,
  // lowers Busy to 0 and stops.
  if (InterlockedIncrement(&area->Busy) > 1) {
    // Another caller is dispatching: it takes this SRB from the queue.
    KSUtility_SRBQueue_Add(&area->Queue, srb);
    KSUtility_Excluder_Release(&area->Excluder);
    return;
  }

  mSRBIF_LockHandling(area);
  PHW_STREAM_REQUEST_BLOCK current = srb;
  while (current != NULL) {
    // The tear-down may have run while this caller waited for the lock.
    if (!mSRBIF_Accepting(area)) {
      current->Status = STATUS_CANCELLED;
      SRBIF_CompleteSRB(extension, current);
      break;  // the tear-down cancels what is still queued
    }
    current->Status = STATUS_SUCCESS;
    mSRBIF_Dispatch(extension, current);
    // A tear-down is waiting for the handling lock; Busy stays raised and SRBIF_Initialise resets
    // it.
    if (!mSRBIF_Accepting(area)) break;
    PHW_STREAM_REQUEST_BLOCK next = NULL;
    KSUtility_SRBQueue_Remove(&area->Queue, &next);
    // An SRB is counted before it is queued, so a removed one keeps the count above 0 and is never
    // dropped here. A count above 0 with next still NULL means that a sender is between those two
    // steps.
    if (InterlockedDecrement(&area->Busy) == 0) break;
    // The wait ends because a sender that has raised Busy has no way out before it adds its SRB.
    while (next == NULL) {
      // Another caller has counted its SRB but not yet queued it.
      LARGE_INTEGER wait;
      wait.QuadPart = kQueueRetryWait;
      KeDelayExecutionThread(KernelMode, FALSE, &wait);
      KSUtility_SRBQueue_Remove(&area->Queue, &next);
    }
    current = next;
  }
  mSRBIF_UnlockHandling(area);
  KSUtility_Excluder_Release(&area->Excluder);
}

// Ends an SRB's stay in this module; its Status must be set before. Call it once for each receipt:
// the first call clears the block word, so a second would find no private completion and notify
// the companion instead.
VOID SRBIF_CompleteSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  SRBIFArea* area = &extension->SRBIF;
  SRBIFPrivateBlock* block = srb->SRBExtension != NULL ? *mSRBIF_BlockWord(srb) : NULL;
  if (block != NULL) {
    // Copied out first, because once the block is given back another SRB may take and overwrite
    // it.
    const PVOID context = block->Context;
    const PSRBIF_COMPLETION completion = block->Completion;
    *mSRBIF_BlockWord(srb) = NULL;
    mSRBIF_GiveBlockBack(extension, block);
    if (context != NULL && completion != NULL) {
      // The last use of the SRB here, since the sender's completion may destroy or reuse it.
      completion(extension, context, srb);
      return;
    }
  }
  mSRBIF_NotifyCompanion(area, srb);
}

// Affects only a read still waiting in its context's ReadQueue. Stream_CancelFrameRequest unlinks
// it and marks it cancelled under the context lock, and the completion runs after that lock is
// released. Any other SRB is left to its handler or the frame path, so it is not completed twice.
VOID SRBIF_CancelSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID ignored) {
  (void)ignored;
  if (Stream_CancelFrameRequest(extension, srb)) SRBIF_CompleteSRB(extension, srb);
}

// An SRB never times out.
VOID SRBIF_TimeoutSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID ignored) {
  (void)extension;
  (void)ignored;
  srb->TimeoutCounter = srb->TimeoutOriginal;
}

NTSTATUS SRBIF_EventFn(DeviceExtension* extension, PHW_EVENT_DESCRIPTOR eventDescriptor) {
  return Stream_EventFn(extension, eventDescriptor);
}

// ---- The companion's other entries ---------------------------------------------------------------------------

PHW_RECEIVE_STREAM_DATA_SRB SRBIF_ReceiveSRBPointer(DeviceExtension* extension) {
  // NULL until the companion has bound. Stream_Open stores the result as both packet entries of
  // the stream object.
  return extension->SRBIF.ReceivePacket;
}

NTSTATUS SRBIF_RegisterFilterWithNoKSPins(DeviceExtension* extension, PDEVICE_OBJECT deviceObject,
                                          const GUID* interfaceClass, ULONG pinCount, const BOOL* pinDirections,
                                          const KSPIN_MEDIUM* mediums, const GUID* categories) {
  COMPANION_REGISTER_FILTER* entry = extension->SRBIF.RegisterFilter;
  // Stream_InitialiseComplete passes this failure on as the status of its SRB.
  if (entry == NULL) return STATUS_UNSUCCESSFUL;
  return entry(deviceObject, interfaceClass, pinCount, const_cast<BOOL*>(pinDirections),
               const_cast<KSPIN_MEDIUM*>(mediums), const_cast<GUID*>(categories));
}

VOID SRBIF_QueryMasterClockSync(DeviceExtension* extension, HANDLE masterClock, PHW_TIME_CONTEXT timeContext) {
  COMPANION_QUERY_MASTER_CLOCK* entry = extension->SRBIF.QueryMasterClock;
  // While unbound, timeContext is left as the caller filled it. StreamTime_StreamTiming zeroes it
  // beforehand, so it then reads a stream time of 0.
  if (entry != NULL) entry(masterClock, timeContext);
}

// ---- Internal SRBs and stream objects ----------------------------------------------------------------------------

PHW_STREAM_REQUEST_BLOCK SRBIF_CreateSRB(DeviceExtension* extension, SRB_COMMAND command,
                                         PHW_STREAM_OBJECT streamObject) {
  // Reuses an SRB from the pool together with its extension word, or allocates both. Returns NULL
  // when either allocation fails. The result belongs to the caller until SRBIF_DestroySRB.
  SRBIFArea* area = &extension->SRBIF;
  ULONG word = 0, size = 0;
  KSUtility_EmptyBufferQueue_Remove(extension, &area->Pool, &word, &size);
  // The pool stores the address in a ULONG, which relies on 32-bit pointers.
  auto* srb = reinterpret_cast<PHW_STREAM_REQUEST_BLOCK>(word);
  PVOID extensionArea = NULL;
  if (srb != NULL && size == sizeof(HW_STREAM_REQUEST_BLOCK)) {
    extensionArea = srb->SRBExtension;
  } else {
    // An entry of another size is not reused; it is freed with its extension word and replaced by
    // a new one.
    if (srb != NULL) {
      if (srb->SRBExtension != NULL) KSUtility_SmallMem_Free(extension, srb->SRBExtension);
      ExFreePoolWithTag(srb, SRBIF_POOL_TAG);
    }
    srb = static_cast<PHW_STREAM_REQUEST_BLOCK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(HW_STREAM_REQUEST_BLOCK), SRBIF_POOL_TAG));
    extensionArea = KSUtility_SmallMem_Alloc(extension, sizeof(PVOID));
    // Both allocations are attempted before the test, so whichever succeeded has to be freed here.
    if (srb == NULL || extensionArea == NULL) {
      if (srb != NULL) ExFreePoolWithTag(srb, SRBIF_POOL_TAG);
      if (extensionArea != NULL) KSUtility_SmallMem_Free(extension, extensionArea);
      return NULL;
    }
  }
  // The extension pointer was saved above because this wipes SRBExtension too; without the copy
  // the word would leak.
  RtlZeroMemory(srb, sizeof(HW_STREAM_REQUEST_BLOCK));
  *static_cast<PVOID*>(extensionArea) = NULL;
  srb->SizeOfThisPacket = sizeof(HW_STREAM_REQUEST_BLOCK);
  srb->Command = command;
  // A placeholder until the SRB is sent: SRBIF_ReceiveSRB overwrites it.
  srb->Status = STATUS_NOT_SUPPORTED;
  srb->StreamObject = streamObject;
  srb->HwDeviceExtension = NULL;
  srb->SRBExtension = extensionArea;
  return srb;
}

// The SRB must have been completed first: a private block still attached would be lost, as
// SRBIF_CreateSRB clears the word on reuse. The extension word stays with the SRB in the pool, and
// both are freed when the pool does not take it.
VOID SRBIF_DestroySRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb == NULL) return;
  if (KSUtility_EmptyBufferQueue_Add(extension, &extension->SRBIF.Pool, reinterpret_cast<ULONG>(srb),
                                     sizeof(HW_STREAM_REQUEST_BLOCK)))
    return;
  if (srb->SRBExtension != NULL) KSUtility_SmallMem_Free(extension, srb->SRBExtension);
  ExFreePoolWithTag(srb, SRBIF_POOL_TAG);
}

// Builds a stream object whose extension is a single word, the place where Stream_Open stores its
// context. The word starts as NULL, which Stream_Open reads as not open.
PHW_STREAM_OBJECT SRBIF_CreateStreamObject(DeviceExtension* extension) {
  SRBIFArea* area = &extension->SRBIF;
  auto* object = static_cast<PHW_STREAM_OBJECT>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(HW_STREAM_OBJECT), SRBIF_POOL_TAG));
  if (object == NULL) return NULL;
  RtlZeroMemory(object, sizeof(HW_STREAM_OBJECT));
  PVOID streamExtension = KSUtility_SmallMem_Alloc(extension, sizeof(PVOID));
  if (streamExtension == NULL) {
    ExFreePoolWithTag(object, SRBIF_POOL_TAG);
    return NULL;
  }
  *static_cast<PVOID*>(streamExtension) = NULL;
  object->SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
  object->StreamNumber = 0;
  object->HwStreamExtension = streamExtension;
  KIRQL irql;
  KeAcquireSpinLock(&area->StreamObjectLock, &irql);
  // Reserved[0] is the link to the next object, so nothing else may write it while the object is
  // listed. New objects go in at the head.
  object->Reserved[0] = reinterpret_cast<ULONG>(area->StreamObjects);
  area->StreamObjects = object;
  KeReleaseSpinLock(&area->StreamObjectLock, irql);
  return object;
}

// The instance must be closed before this: a context that is still open keeps a pointer to the
// object and writes through its extension when freed.
VOID SRBIF_DestroyStreamObject(DeviceExtension* extension, PHW_STREAM_OBJECT streamObject) {
  SRBIFArea* area = &extension->SRBIF;
  if (streamObject == NULL) return;
  BOOLEAN found = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&area->StreamObjectLock, &irql);
  // Walks the links rather than the objects, so the head needs no special case. With A, B, C
  // listed and B destroyed, link ends at A's Reserved[0], which then receives C.
  for (PHW_STREAM_OBJECT* link = &area->StreamObjects; *link != NULL;
       link = reinterpret_cast<PHW_STREAM_OBJECT*>(&(*link)->Reserved[0])) {
    if (*link == streamObject) {
      *link = reinterpret_cast<PHW_STREAM_OBJECT>(streamObject->Reserved[0]);
      found = TRUE;
      break;
    }
  }
  KeReleaseSpinLock(&area->StreamObjectLock, irql);
  if (!found) return;  // not one of ours, or destroyed already
  // Freed outside the lock: once unlinked, the object can no longer be found by another walk of
  // the list.
  if (streamObject->HwStreamExtension != NULL) KSUtility_SmallMem_Free(extension, streamObject->HwStreamExtension);
  ExFreePoolWithTag(streamObject, SRBIF_POOL_TAG);
}

// Compares addresses and never reads through streamObject, so a pointer to a destroyed object can
// be tested too. The answer holds for the moment of the walk; the object may be destroyed as soon
// as the lock is released.
BOOLEAN SRBIF_CheckStreamObject(DeviceExtension* extension, PHW_STREAM_OBJECT streamObject) {
  SRBIFArea* area = &extension->SRBIF;
  if (streamObject == NULL) return FALSE;
  BOOLEAN found = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&area->StreamObjectLock, &irql);
  for (PHW_STREAM_OBJECT object = area->StreamObjects; object != NULL && !found;
       object = reinterpret_cast<PHW_STREAM_OBJECT>(object->Reserved[0]))
    found = object == streamObject;
  KeReleaseSpinLock(&area->StreamObjectLock, irql);
  return found;
}
