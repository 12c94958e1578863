// The driver's kernel support library: the per-device worker thread, the bounded module lock (Excluder), SRB and
// IRP queues, IRP tags, context blocks, polling time-outs, the spare-buffer stack and the small-block allocator.
// Queue operations and the small-block allocator run at dispatch level or below; waits and sleeps at passive only.
#pragma once

#include <ntkernel.h>
#include <ks/stream_class.h>

struct DeviceExtension;

// A step run on the device's worker thread: function(extension, argument 1, argument 2).
typedef VOID (*PKSUTILITY_WORKER_FUNCTION)(DeviceExtension* extension, ULONG argument1, ULONG argument2);

// One queued step, taken from the small-block list. A NULL function ends the thread.
struct WorkItem {
  DeviceExtension* Context;
  ULONG Argument1;
  ULONG Argument2;
  PKSUTILITY_WORKER_FUNCTION Function;
  WorkItem* Next;
};
static_assert(sizeof(WorkItem) == 20, "work items come from the 20-byte small-block list");

// The worker-thread block of the DeviceExtension.
struct KSUtilityWorkerBlock {
  PVOID Thread;  // referenced thread object; NULL while no thread runs
  KEVENT ExitEvent;
  KSPIN_LOCK Lock;
  WorkItem* Head;  // the work FIFO
  KSEMAPHORE Semaphore;
  // The end request lives here rather than in the small-block list, so that ending the thread never depends on
  // an allocation succeeding; once it is queued no further step is accepted.
  WorkItem EndItem;
  BOOLEAN Ending;
};

// A module lock whose wait is bounded: a waiter proceeds after 1.2 s whether or not the holder released it.
// State that two such holders could both touch must therefore be guarded by a spin lock or a reference as well.
struct KSUtilityExcluder {
  KEVENT Event;
};

// A queue of stream request blocks, linked through the first word of each SRB's private block.
struct KSUtilitySRBQueue {
  KSPIN_LOCK Lock;
  PHW_STREAM_REQUEST_BLOCK Head;
};

// Three words that tag a queued IRP; kept in the IRP's driver-context words 1-3 (word 0 is the link).
struct KSUtilityIRPTag {
  ULONG Word[3];
};

// A queue of IRPs, linked through the first driver-context word.
struct KSUtilityIRPQueue {
  KSPIN_LOCK Lock;
  PIRP Head;
};

// A node of the spare-buffer stack.
struct KSUtilityEmptyBufferNode {
  KSUtilityEmptyBufferNode* Next;
  ULONG WordA;
  ULONG WordB;
};

// A stack of spare buffers: the last one added is the first removed.
struct KSUtilityEmptyBufferQueue {
  KSPIN_LOCK Lock;
  KSUtilityEmptyBufferNode* Head;
};

// A short-lived record of four words, from the small-block list.
struct KSUtilityContextBlock {
  DeviceExtension* Extension;
  ULONG Word1;
  ULONG Word2;
  ULONG Word3;
};

// A deadline in system time (100 ns units).
typedef LONGLONG KSUtilityTimeOut;

// Size of every entry of the small-block list, and its pool tag "vUSB".
constexpr ULONG KSUTILITY_SMALL_BLOCK_SIZE = 20;
constexpr ULONG KSUTILITY_POOL_TAG = 0x42535576;

// Masks of TagMatch: bit i refers to word i of the tags.
constexpr ULONG KSUTILITY_TAG_WORD0 = 1;
constexpr ULONG KSUTILITY_TAG_WORD1 = 2;
constexpr ULONG KSUTILITY_TAG_WORD2 = 4;

NTSTATUS KSUtility_Initialise(DeviceExtension* extension);
NTSTATUS KSUtility_Terminate(DeviceExtension* extension);
// The two halves of KSUtility_Terminate, for a tear-down that must keep the small-block list a while after the
// worker has ended (requests still out give their context blocks back to it): the worker (passive level), then
// the small-block list once no block of it is out (dispatch level or below).
VOID KSUtility_TerminateWorker(DeviceExtension* extension);
VOID KSUtility_TerminateSmallBlocks(DeviceExtension* extension);

BOOLEAN KSUtility_Worker_Create(DeviceExtension* extension, ULONG argument1, ULONG argument2,
                                PKSUTILITY_WORKER_FUNCTION function);

VOID KSUtility_Excluder_Initialise(KSUtilityExcluder* excluder);
NTSTATUS KSUtility_Excluder_Acquire(KSUtilityExcluder* excluder, const char* caller);
VOID KSUtility_Excluder_Release(KSUtilityExcluder* excluder);
// Number of Excluder waits that ran out (driver-wide). Normal operation never lets one run out.
LONG KSUtility_Excluder_TimeOutCount();

VOID KSUtility_SRBQueue_Initialise(KSUtilitySRBQueue* queue);
BOOLEAN KSUtility_SRBQueue_Add(KSUtilitySRBQueue* queue, PHW_STREAM_REQUEST_BLOCK srb);
VOID KSUtility_SRBQueue_Replace(KSUtilitySRBQueue* queue, PHW_STREAM_REQUEST_BLOCK srb);
BOOLEAN KSUtility_SRBQueue_Remove(KSUtilitySRBQueue* queue, PHW_STREAM_REQUEST_BLOCK* srb);
BOOLEAN KSUtility_SRBQueue_Delete(KSUtilitySRBQueue* queue, PHW_STREAM_REQUEST_BLOCK srb);

VOID KSUtility_IRPQueue_Initialise(KSUtilityIRPQueue* queue);
BOOLEAN KSUtility_IRPQueue_Add(KSUtilityIRPQueue* queue, PIRP irp, const KSUtilityIRPTag* tag);
BOOLEAN KSUtility_IRPQueue_Remove(KSUtilityIRPQueue* queue, PIRP* irp, KSUtilityIRPTag* tag);
VOID KSUtility_IRPQueue_DeleteFirstMatch(KSUtilityIRPQueue* queue, PIRP* irp, KSUtilityIRPTag* tag,
                                         ULONG equalMask, ULONG differMask);
BOOLEAN TagMatch(const KSUtilityIRPTag* a, const KSUtilityIRPTag* b, ULONG equalMask, ULONG differMask);

// Cancellable holding of IRPs, so that CancelIo and an exiting process end a held request.
// AddCancellable arms the cancel routine and queues the IRP; FALSE when the IRP was cancelled already (it is then
// not queued and the caller completes it). RemoveCancellable takes the first IRP whose cancel routine it could
// disarm; an IRP whose cancel routine is already running stays for that routine. Delete unlinks one IRP (the
// cancel routine's part); TRUE when it was queued.
BOOLEAN KSUtility_IRPQueue_AddCancellable(KSUtilityIRPQueue* queue, PIRP irp, const KSUtilityIRPTag* tag,
                                          PDRIVER_CANCEL cancelRoutine);
BOOLEAN KSUtility_IRPQueue_RemoveCancellable(KSUtilityIRPQueue* queue, PIRP* irp, KSUtilityIRPTag* tag);
// As RemoveCancellable, taking the first such IRP whose tag matches (TagMatch with the pattern first); the tag
// is the pattern in and the IRP's tag out.
VOID KSUtility_IRPQueue_RemoveCancellableMatch(KSUtilityIRPQueue* queue, PIRP* irp, KSUtilityIRPTag* tag,
                                              ULONG equalMask, ULONG differMask);
BOOLEAN KSUtility_IRPQueue_Delete(KSUtilityIRPQueue* queue, PIRP irp);

VOID KSUtility_Context_Create(KSUtilityContextBlock** block, DeviceExtension* extension, ULONG word1, ULONG word2,
                              ULONG word3);
VOID KSUtility_Context_Decode(KSUtilityContextBlock* block, DeviceExtension** extension, ULONG* word1,
                              ULONG* word2, ULONG* word3);

VOID KSUtility_TimeOut_Set(KSUtilityTimeOut* deadline, ULONG milliseconds);
BOOLEAN KSUtility_TimeOut_TimedOut(const KSUtilityTimeOut* deadline);

VOID KSUtility_EmptyBufferQueue_Initialise(DeviceExtension* extension, KSUtilityEmptyBufferQueue* queue);
BOOLEAN KSUtility_EmptyBufferQueue_Add(DeviceExtension* extension, KSUtilityEmptyBufferQueue* queue, ULONG wordA,
                                       ULONG wordB);
VOID KSUtility_EmptyBufferQueue_Remove(DeviceExtension* extension, KSUtilityEmptyBufferQueue* queue,
                                       ULONG* wordA, ULONG* wordB);
ULONG KSUtility_EmptyBufferQueue_Count(DeviceExtension* extension, KSUtilityEmptyBufferQueue* queue);

PVOID KSUtility_SmallMem_Alloc(DeviceExtension* extension, ULONG size);
VOID KSUtility_SmallMem_Free(DeviceExtension* extension, PVOID block);
