// The driver's kernel support library: worker thread, Excluder, queues, tags, context blocks, time-outs and the
// small-block allocator. Queue operations run at dispatch level or below; the worker and all waits at passive.
#include "ksutility.h"

#include "device_extension.h"

namespace {

// Excluder waits that ran out, over the whole driver.
volatile LONG mKSUtility_ExcluderTimeOuts = 0;

constexpr LONGLONG mKSUtility_ExcluderWait = -12000000;  // 1.2 s, relative, in 100 ns units
constexpr LONGLONG mKSUtility_PollSleep = -5000;         // 0.5 ms, relative

// Each semaphore count stands for one item in the FIFO, so every wait takes at most one item. The
// step runs after the lock is dropped, at passive level: it may sleep, and it may queue further
// steps through KSUtility_Worker_Create, which takes the same lock. The loop ends at the item
// without a function.
VOID NTAPI mKSUtility_WorkerBody(PVOID context) {
  DeviceExtension* extension = static_cast<DeviceExtension*>(context);
  KSUtilityWorkerBlock* worker = &extension->Worker;
  BOOLEAN ending = FALSE;
  while (!ending) {
    KeWaitForSingleObject(&worker->Semaphore, Executive, KernelMode, FALSE, NULL);
    KIRQL irql;
    KeAcquireSpinLock(&worker->Lock, &irql);
    WorkItem* item = worker->Head;
    if (item != NULL) worker->Head = item->Next;
    KeReleaseSpinLock(&worker->Lock, irql);
    // A wake-up that finds the FIFO empty is harmless: the thread goes back to waiting.
    if (item == NULL) continue;
    if (item->Function != NULL)
      item->Function(item->Context, item->Argument1, item->Argument2);
    else
      ending = TRUE;
    // The end item is embedded in the worker block and never came from the small-block list, so it
    // must not be put there.
    if (item != &worker->EndItem) KSUtility_SmallMem_Free(extension, item);
  }
  // A synchronization event releases a single waiter: the failure path of mKSUtility_WorkerStart
  // or mKSUtility_WorkerEnd, whichever of them ends this thread.
  KeSetEvent(&worker->ExitEvent, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Does nothing while a thread runs. The lock, semaphore and event are set up before the thread is
// created, because its body waits on the semaphore at once. Clearing Ending lets a worker that was
// ended earlier be started again.
NTSTATUS mKSUtility_WorkerStart(DeviceExtension* extension) {
  KSUtilityWorkerBlock* worker = &extension->Worker;
  if (worker->Thread != NULL) return STATUS_SUCCESS;
  KeInitializeSpinLock(&worker->Lock);
  KeInitializeSemaphore(&worker->Semaphore, 0, 0x7FFFFFFF);
  KeInitializeEvent(&worker->ExitEvent, SynchronizationEvent, FALSE);
  worker->Head = NULL;
  worker->Ending = FALSE;

  HANDLE handle = NULL;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, mKSUtility_WorkerBody,
                                         extension);
  if (!NT_SUCCESS(status)) return status;
  PVOID thread = NULL;
  // Waiting and setting the priority need the object, not the handle. The reference taken here
  // keeps the thread object valid after the handle is closed, until mKSUtility_WorkerEnd drops it.
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &thread, NULL);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) {
    // The thread runs but cannot be waited for: end it through the FIFO and wait for its exit event.
    KSUtilityWorkerBlock* w = &extension->Worker;
    w->EndItem = WorkItem{extension, 0, 0, NULL, NULL};
    KIRQL irql;
    KeAcquireSpinLock(&w->Lock, &irql);
    w->Ending = TRUE;
    // Thread is still NULL, so KSUtility_Worker_Create has refused every step and the FIFO is
    // empty: the end item can simply become the head.
    w->Head = &w->EndItem;
    KeReleaseSpinLock(&w->Lock, irql);
    KeReleaseSemaphore(&w->Semaphore, IO_NO_INCREMENT, 1, FALSE);
    KeWaitForSingleObject(&w->ExitEvent, Executive, KernelMode, FALSE, NULL);
    return status;
  }
  // 16 is the lowest real-time priority, so steps run ahead of all threads of dynamic priority (1
  // to 15).
  KeSetPriorityThread(static_cast<PKTHREAD>(thread), 16);
  // Stored last: KSUtility_Worker_Create accepts steps only once Thread is set.
  worker->Thread = thread;
  return STATUS_SUCCESS;
}

// Returns only after every step queued earlier has run. It must not be called from a step on the
// worker itself, which would then wait for its own exit.
VOID mKSUtility_WorkerEnd(DeviceExtension* extension) {
  KSUtilityWorkerBlock* worker = &extension->Worker;
  if (worker->Thread == NULL) return;
  // Queue the reserved end item behind every step queued so far; later steps are refused.
  worker->EndItem = WorkItem{extension, 0, 0, NULL, NULL};
  KIRQL irql;
  // Setting Ending and appending the end item under one hold of the lock keeps the end item last,
  // since KSUtility_Worker_Create tests Ending again under this lock.
  KeAcquireSpinLock(&worker->Lock, &irql);
  worker->Ending = TRUE;
  WorkItem** tail = &worker->Head;
  while (*tail != NULL) tail = &(*tail)->Next;
  *tail = &worker->EndItem;
  KeReleaseSpinLock(&worker->Lock, irql);
  KeReleaseSemaphore(&worker->Semaphore, IO_NO_INCREMENT, 1, FALSE);
  KeWaitForSingleObject(&worker->ExitEvent, Executive, KernelMode, FALSE, NULL);
  // The exit event is set just before the thread terminates itself: wait for the thread object too, so that
  // nothing of the thread runs once the small-block list and the extension go.
  KeWaitForSingleObject(worker->Thread, Executive, KernelMode, FALSE, NULL);
  ObDereferenceObject(worker->Thread);
  // Makes a second call return at once and allows a new start.
  worker->Thread = NULL;
}

// The link word of an SRB: the first word of the private block whose address is the first word of SRBExtension.
PHW_STREAM_REQUEST_BLOCK* mKSUtility_SRBLink(PHW_STREAM_REQUEST_BLOCK srb) {
  // SRBExtension and the private block must already be set up before an SRB is queued. There is
  // one link word per SRB, so an SRB can be in one queue at a time.
  PVOID privateBlock = *static_cast<PVOID*>(srb->SRBExtension);
  return static_cast<PHW_STREAM_REQUEST_BLOCK*>(privateBlock);
}

// Word 0 of the four driver-context words holds the link and words 1 to 3 the tag. An IRP
// therefore sits in one queue at a time, and nothing else may use these words while it is queued.
PIRP* mKSUtility_IRPLink(PIRP irp) { return reinterpret_cast<PIRP*>(&irp->Tail.Overlay.DriverContext[0]); }

// Without a tag the three words are zeroed, so a later TagMatch compares with zeros and not with
// leftovers.
VOID mKSUtility_IRPSetTag(PIRP irp, const KSUtilityIRPTag* tag) {
  for (int i = 0; i < 3; ++i) irp->Tail.Overlay.DriverContext[i + 1] = reinterpret_cast<PVOID>(tag ? tag->Word[i] : 0);
}

// A NULL tag means the caller does not want the words.
VOID mKSUtility_IRPGetTag(PIRP irp, KSUtilityIRPTag* tag) {
  if (tag == NULL) return;
  for (int i = 0; i < 3; ++i) tag->Word[i] = reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[i + 1]);
}

// Appends an IRP at the tail; the caller holds the queue's lock. TRUE when it became the head.
BOOLEAN mKSUtility_IRPAppendLocked(KSUtilityIRPQueue* queue, PIRP irp, const KSUtilityIRPTag* tag) {
  *mKSUtility_IRPLink(irp) = NULL;
  mKSUtility_IRPSetTag(irp, tag);
  // Walking the address of each link treats an empty queue like any other. With A and B queued,
  // tail moves from Head to A's link to B's link, which is NULL, and the new IRP is written there.
  PIRP* tail = &queue->Head;
  while (*tail != NULL) tail = mKSUtility_IRPLink(*tail);
  *tail = irp;
  return queue->Head == irp;
}

}  // namespace

// ---- start and end ---------------------------------------------------------------------------------------------

NTSTATUS KSUtility_Initialise(DeviceExtension* extension) {
  // The list must exist before the worker does, because every step is allocated from it; if the
  // worker fails to start, the list is deleted again.
  ExInitializeNPagedLookasideList(&extension->SmallBlocks, NULL, NULL, 0, KSUTILITY_SMALL_BLOCK_SIZE,
                                  KSUTILITY_POOL_TAG, 0);
  NTSTATUS status = mKSUtility_WorkerStart(extension);
  if (!NT_SUCCESS(status)) ExDeleteNPagedLookasideList(&extension->SmallBlocks);
  return status;
}

NTSTATUS KSUtility_Terminate(DeviceExtension* extension) {
  KSUtility_TerminateWorker(extension);
  KSUtility_TerminateSmallBlocks(extension);
  return STATUS_SUCCESS;
}

VOID KSUtility_TerminateWorker(DeviceExtension* extension) { mKSUtility_WorkerEnd(extension); }

VOID KSUtility_TerminateSmallBlocks(DeviceExtension* extension) {
  ExDeleteNPagedLookasideList(&extension->SmallBlocks);
}

// ---- worker ----------------------------------------------------------------------------------------------------

BOOLEAN KSUtility_Worker_Create(DeviceExtension* extension, ULONG argument1, ULONG argument2,
                                PKSUTILITY_WORKER_FUNCTION function) {
  // TRUE means the step is queued and will run after those before it. FALSE (no thread, ending, or
  // no memory) means it will never run, so whatever the arguments refer to stays with the caller.
  KSUtilityWorkerBlock* worker = &extension->Worker;
  if (worker->Thread == NULL || worker->Ending) return FALSE;  // checked again under the lock
  WorkItem* item = static_cast<WorkItem*>(KSUtility_SmallMem_Alloc(extension, sizeof(WorkItem)));
  if (item == NULL) return FALSE;
  *item = WorkItem{extension, argument1, argument2, function, NULL};
  KIRQL irql;
  KeAcquireSpinLock(&worker->Lock, &irql);
  // mKSUtility_WorkerEnd may have set Ending since the first test. An item appended now would land
  // behind the end item and would neither run nor be freed.
  if (worker->Ending || worker->Thread == NULL) {
    KeReleaseSpinLock(&worker->Lock, irql);
    KSUtility_SmallMem_Free(extension, item);
    return FALSE;
  }
  WorkItem** tail = &worker->Head;
  while (*tail != NULL) tail = &(*tail)->Next;
  *tail = item;
  KeReleaseSpinLock(&worker->Lock, irql);
  // Released only after the item is linked, so that the woken thread finds it.
  KeReleaseSemaphore(&worker->Semaphore, IO_NO_INCREMENT, 1, FALSE);
  return TRUE;
}

// ---- Excluder --------------------------------------------------------------------------------------------------

VOID KSUtility_Excluder_Initialise(KSUtilityExcluder* excluder) {
  // The event starts signalled, meaning free. Each satisfied wait resets it, so one waiter passes
  // per release.
  KeInitializeEvent(&excluder->Event, SynchronizationEvent, TRUE);
}

// Returns STATUS_TIMEOUT when the wait ran out. NT_SUCCESS accepts that value too, so a caller
// that cares must compare with STATUS_SUCCESS. The lock records no owner: a thread that acquires
// it twice waits out the full time on itself.
NTSTATUS KSUtility_Excluder_Acquire(KSUtilityExcluder* excluder, const char* caller) {
  (void)caller;  // names the waiter for diagnostics only
  LARGE_INTEGER wait;
  wait.QuadPart = mKSUtility_ExcluderWait;
  NTSTATUS status = KeWaitForSingleObject(&excluder->Event, Executive, KernelMode, FALSE, &wait);
  if (status == STATUS_TIMEOUT) InterlockedIncrement(&mKSUtility_ExcluderTimeOuts);
  return status;
}

// Releases do not add up: setting an event that is already signalled still lets just one waiter
// through.
VOID KSUtility_Excluder_Release(KSUtilityExcluder* excluder) { KeSetEvent(&excluder->Event, IO_NO_INCREMENT, FALSE); }

// Exchanging 0 for 0 reads the counter atomically and leaves it unchanged.
LONG KSUtility_Excluder_TimeOutCount() { return InterlockedCompareExchange(&mKSUtility_ExcluderTimeOuts, 0, 0); }

// ---- SRB queue -------------------------------------------------------------------------------------------------

VOID KSUtility_SRBQueue_Initialise(KSUtilitySRBQueue* queue) {
  KeInitializeSpinLock(&queue->Lock);
  queue->Head = NULL;
}

// Returns TRUE when the queue was empty before, that is, when this SRB is now the head.
BOOLEAN KSUtility_SRBQueue_Add(KSUtilitySRBQueue* queue, PHW_STREAM_REQUEST_BLOCK srb) {
  *mKSUtility_SRBLink(srb) = NULL;
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  const BOOLEAN wasEmpty = queue->Head == NULL;
  PHW_STREAM_REQUEST_BLOCK* tail = &queue->Head;
  while (*tail != NULL) tail = mKSUtility_SRBLink(*tail);
  *tail = srb;
  KeReleaseSpinLock(&queue->Lock, irql);
  return wasEmpty;
}

// Puts the SRB in front, not at the tail, so one taken by KSUtility_SRBQueue_Remove can go back to
// its place: from A, B, removing A and replacing it gives A, B again.
VOID KSUtility_SRBQueue_Replace(KSUtilitySRBQueue* queue, PHW_STREAM_REQUEST_BLOCK srb) {
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  *mKSUtility_SRBLink(srb) = queue->Head;
  queue->Head = srb;
  KeReleaseSpinLock(&queue->Lock, irql);
}

// The result tells whether the queue is empty afterwards, not whether an SRB was taken. The last
// SRB comes out with TRUE, and an empty queue also gives TRUE but with *srb NULL, so the caller
// must test *srb.
BOOLEAN KSUtility_SRBQueue_Remove(KSUtilitySRBQueue* queue, PHW_STREAM_REQUEST_BLOCK* srb) {
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  PHW_STREAM_REQUEST_BLOCK head = queue->Head;
  if (head != NULL) {
    queue->Head = *mKSUtility_SRBLink(head);
    *mKSUtility_SRBLink(head) = NULL;
  }
  const BOOLEAN empty = queue->Head == NULL;
  KeReleaseSpinLock(&queue->Lock, irql);
  *srb = head;
  return empty;
}

// Searches by address. FALSE means the SRB was not in this queue, for instance because it had
// already been removed, and its link is then left alone.
BOOLEAN KSUtility_SRBQueue_Delete(KSUtilitySRBQueue* queue, PHW_STREAM_REQUEST_BLOCK srb) {
  BOOLEAN found = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  for (PHW_STREAM_REQUEST_BLOCK* link = &queue->Head; *link != NULL; link = mKSUtility_SRBLink(*link)) {
    if (*link == srb) {
      *link = *mKSUtility_SRBLink(srb);
      *mKSUtility_SRBLink(srb) = NULL;
      found = TRUE;
      break;
    }
  }
  KeReleaseSpinLock(&queue->Lock, irql);
  return found;
}

// ---- IRP queue -------------------------------------------------------------------------------------------------

VOID KSUtility_IRPQueue_Initialise(KSUtilityIRPQueue* queue) {
  KeInitializeSpinLock(&queue->Lock);
  queue->Head = NULL;
}

// Queues without a cancel routine. TRUE when the IRP became the head.
BOOLEAN KSUtility_IRPQueue_Add(KSUtilityIRPQueue* queue, PIRP irp, const KSUtilityIRPTag* tag) {
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  const BOOLEAN head = mKSUtility_IRPAppendLocked(queue, irp, tag);
  KeReleaseSpinLock(&queue->Lock, irql);
  return head;
}

// As with the SRB queue, the result is the state after the removal and *irp must be tested. When
// nothing is removed, the tag is not written.
BOOLEAN KSUtility_IRPQueue_Remove(KSUtilityIRPQueue* queue, PIRP* irp, KSUtilityIRPTag* tag) {
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  PIRP head = queue->Head;
  if (head != NULL) {
    queue->Head = *mKSUtility_IRPLink(head);
    *mKSUtility_IRPLink(head) = NULL;
    mKSUtility_IRPGetTag(head, tag);
  }
  const BOOLEAN empty = queue->Head == NULL;
  KeReleaseSpinLock(&queue->Lock, irql);
  *irp = head;
  return empty;
}

// The tag is the pattern on entry and the found IRP's tag on return; without a match it keeps the
// pattern and *irp is NULL. Cancel routines are not touched, so IRPs queued with
// KSUtility_IRPQueue_AddCancellable belong to the RemoveCancellable functions instead.
VOID KSUtility_IRPQueue_DeleteFirstMatch(KSUtilityIRPQueue* queue, PIRP* irp, KSUtilityIRPTag* tag,
                                         ULONG equalMask, ULONG differMask) {
  *irp = NULL;
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  for (PIRP* link = &queue->Head; *link != NULL; link = mKSUtility_IRPLink(*link)) {
    KSUtilityIRPTag candidate;
    mKSUtility_IRPGetTag(*link, &candidate);
    if (TagMatch(tag, &candidate, equalMask, differMask)) {
      PIRP found = *link;
      *link = *mKSUtility_IRPLink(found);
      *mKSUtility_IRPLink(found) = NULL;
      *tag = candidate;
      *irp = found;
      break;
    }
  }
  KeReleaseSpinLock(&queue->Lock, irql);
}

// A word with neither bit set is ignored, and the equal bit wins if both are set. With equalMask 1
// and differMask 4, {5,7,2} matches {5,9,3}: word 0 is equal, word 1 is not looked at and word 2
// differs. Against {5,9,2} it fails at word 2. Two zero masks match any tag.
BOOLEAN TagMatch(const KSUtilityIRPTag* a, const KSUtilityIRPTag* b, ULONG equalMask, ULONG differMask) {
  for (int i = 0; i < 3; ++i) {
    const ULONG bit = 1u << i;
    if (equalMask & bit) {
      if (a->Word[i] != b->Word[i]) return FALSE;
    } else if (differMask & bit) {
      if (a->Word[i] == b->Word[i]) return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN KSUtility_IRPQueue_AddCancellable(KSUtilityIRPQueue* queue, PIRP irp, const KSUtilityIRPTag* tag,
                                          PDRIVER_CANCEL cancelRoutine) {
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  // The routine is armed before Cancel is read. IoCancelIrp sets Cancel first and then takes the
  // routine, so a cancel at any moment is seen by one side or the other. In the test below, a
  // non-NULL result means the routine was taken back before it could be called.
  IoSetCancelRoutine(irp, cancelRoutine);
  if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
    // Cancelled before the routine was armed: not queued, the caller completes it.
    KeReleaseSpinLock(&queue->Lock, irql);
    return FALSE;
  }
  // Either not cancelled, or cancelled with the routine already running: that routine waits for this lock and
  // then finds the IRP queued.
  mKSUtility_IRPAppendLocked(queue, irp, tag);
  KeReleaseSpinLock(&queue->Lock, irql);
  return TRUE;
}

// FALSE can come with *irp NULL, when every IRP left in the queue is owned by its running cancel
// routine. A loop that drains the queue must therefore stop on *irp NULL, not wait for TRUE.
BOOLEAN KSUtility_IRPQueue_RemoveCancellable(KSUtilityIRPQueue* queue, PIRP* irp, KSUtilityIRPTag* tag) {
  *irp = NULL;
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  for (PIRP* link = &queue->Head; *link != NULL; link = mKSUtility_IRPLink(*link)) {
    PIRP candidate = *link;
    if (IoSetCancelRoutine(candidate, NULL) == NULL) continue;  // its cancel routine owns it now
    *link = *mKSUtility_IRPLink(candidate);
    *mKSUtility_IRPLink(candidate) = NULL;
    mKSUtility_IRPGetTag(candidate, tag);
    *irp = candidate;
    break;
  }
  const BOOLEAN empty = queue->Head == NULL;
  KeReleaseSpinLock(&queue->Lock, irql);
  return empty;
}

VOID KSUtility_IRPQueue_RemoveCancellableMatch(KSUtilityIRPQueue* queue, PIRP* irp, KSUtilityIRPTag* tag,
                                              ULONG equalMask, ULONG differMask) {
  *irp = NULL;
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  for (PIRP* link = &queue->Head; *link != NULL; link = mKSUtility_IRPLink(*link)) {
    PIRP candidate = *link;
    KSUtilityIRPTag candidateTag;
    mKSUtility_IRPGetTag(candidate, &candidateTag);
    // The tag is tested before the cancel routine is disarmed: disarming an IRP that does not
    // match would leave it queued with no way to cancel it.
    if (!TagMatch(tag, &candidateTag, equalMask, differMask)) continue;
    if (IoSetCancelRoutine(candidate, NULL) == NULL) continue;  // its cancel routine owns it now
    *link = *mKSUtility_IRPLink(candidate);
    *mKSUtility_IRPLink(candidate) = NULL;
    *tag = candidateTag;
    *irp = candidate;
    break;
  }
  KeReleaseSpinLock(&queue->Lock, irql);
}

// Takes the queue's lock itself, so the caller must not hold it. It does not change the cancel
// routine.
BOOLEAN KSUtility_IRPQueue_Delete(KSUtilityIRPQueue* queue, PIRP irp) {
  BOOLEAN found = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  for (PIRP* link = &queue->Head; *link != NULL; link = mKSUtility_IRPLink(*link)) {
    if (*link == irp) {
      *link = *mKSUtility_IRPLink(irp);
      *mKSUtility_IRPLink(irp) = NULL;
      found = TRUE;
      break;
    }
  }
  KeReleaseSpinLock(&queue->Lock, irql);
  return found;
}

// ---- context blocks --------------------------------------------------------------------------------------------

VOID KSUtility_Context_Create(KSUtilityContextBlock** block, DeviceExtension* extension, ULONG word1, ULONG word2,
                              ULONG word3) {
  // *block becomes NULL when no memory is left; the caller must test it.
  auto* created = static_cast<KSUtilityContextBlock*>(KSUtility_SmallMem_Alloc(extension, sizeof(KSUtilityContextBlock)));
  if (created != NULL) *created = KSUtilityContextBlock{extension, word1, word2, word3};
  *block = created;
}

// Consumes the block: it is freed here, so it can be decoded once and not used afterwards. Outputs
// passed as NULL are skipped, and a NULL block leaves all outputs unwritten.
VOID KSUtility_Context_Decode(KSUtilityContextBlock* block, DeviceExtension** extension, ULONG* word1,
                              ULONG* word2, ULONG* word3) {
  if (block == NULL) return;
  DeviceExtension* owner = block->Extension;
  if (extension) *extension = owner;
  if (word1) *word1 = block->Word1;
  if (word2) *word2 = block->Word2;
  if (word3) *word3 = block->Word3;
  KSUtility_SmallMem_Free(owner, block);
}

// ---- time-outs -------------------------------------------------------------------------------------------------

VOID KSUtility_TimeOut_Set(KSUtilityTimeOut* deadline, ULONG milliseconds) {
  LARGE_INTEGER now;
  // One millisecond is 10000 units, so 25 ms adds 250000. The cast comes before the multiplication
  // because 500000 ms already gives 5000000000, more than 32 bits hold.
  KeQuerySystemTime(&now);
  *deadline = now.QuadPart + static_cast<LONGLONG>(milliseconds) * 10000;
}

// Meant as the condition of a polling loop: before the deadline each call sleeps about 0.5 ms and
// returns FALSE, so the loop needs no delay of its own. Once the deadline has passed it returns
// TRUE without sleeping.
BOOLEAN KSUtility_TimeOut_TimedOut(const KSUtilityTimeOut* deadline) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  if (now.QuadPart > *deadline) return TRUE;
  LARGE_INTEGER sleep;
  sleep.QuadPart = mKSUtility_PollSleep;
  KeDelayExecutionThread(KernelMode, FALSE, &sleep);
  return FALSE;
}

// ---- spare-buffer stack ----------------------------------------------------------------------------------------

VOID KSUtility_EmptyBufferQueue_Initialise(DeviceExtension* extension, KSUtilityEmptyBufferQueue* queue) {
  (void)extension;
  KeInitializeSpinLock(&queue->Lock);
  queue->Head = NULL;
}

BOOLEAN KSUtility_EmptyBufferQueue_Add(DeviceExtension* extension, KSUtilityEmptyBufferQueue* queue, ULONG wordA,
                                       ULONG wordB) {
  // The node is allocated and filled before the lock is taken, so the lock covers just the two
  // pointer writes. On FALSE nothing was stored and the buffer remains the caller's.
  auto* node = static_cast<KSUtilityEmptyBufferNode*>(KSUtility_SmallMem_Alloc(extension, sizeof(KSUtilityEmptyBufferNode)));
  if (node == NULL) return FALSE;
  node->WordA = wordA;
  node->WordB = wordB;
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  node->Next = queue->Head;
  queue->Head = node;
  KeReleaseSpinLock(&queue->Lock, irql);
  return TRUE;
}

// An empty stack yields 0 and 0, the same as a stored pair of zeros, so callers can recognise an
// empty stack only if they never add such a pair.
VOID KSUtility_EmptyBufferQueue_Remove(DeviceExtension* extension, KSUtilityEmptyBufferQueue* queue,
                                       ULONG* wordA, ULONG* wordB) {
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  KSUtilityEmptyBufferNode* node = queue->Head;
  // Once unlinked, the node belongs to this call alone, so it is read and freed outside the lock.
  if (node != NULL) queue->Head = node->Next;
  KeReleaseSpinLock(&queue->Lock, irql);
  *wordA = node ? node->WordA : 0;
  *wordB = node ? node->WordB : 0;
  if (node != NULL) KSUtility_SmallMem_Free(extension, node);
}

// Counts by walking the list under the lock. The number may be out of date as soon as the lock is
// released.
ULONG KSUtility_EmptyBufferQueue_Count(DeviceExtension* extension, KSUtilityEmptyBufferQueue* queue) {
  (void)extension;
  ULONG count = 0;
  KIRQL irql;
  KeAcquireSpinLock(&queue->Lock, &irql);
  for (KSUtilityEmptyBufferNode* node = queue->Head; node != NULL; node = node->Next) ++count;
  KeReleaseSpinLock(&queue->Lock, irql);
  return count;
}

// ---- small blocks ----------------------------------------------------------------------------------------------

PVOID KSUtility_SmallMem_Alloc(DeviceExtension* extension, ULONG size) {
  // Every entry has the same 20 bytes, so a request for 21 gets NULL rather than a block that is
  // too short. Smaller requests also receive a whole entry, and its contents are not cleared.
  if (size > KSUTILITY_SMALL_BLOCK_SIZE) return NULL;
  return ExAllocateFromNPagedLookasideList(&extension->SmallBlocks);
}

// The block must come from this same extension's list. The callers here test for NULL before
// freeing.
VOID KSUtility_SmallMem_Free(DeviceExtension* extension, PVOID block) {
  ExFreeToNPagedLookasideList(&extension->SmallBlocks, block);
}
