// The camera transport interface's per-device area of the DeviceExtension: its module locks, the channels with
// the exclusive mark and the lock, the queue of waiting transactions, and the running transaction with its
// current block and the USB operation in flight for it. The running slot is also read and written at dispatch
// level by the control and bulk callbacks, under the spin lock.
#pragma once

#include <ntkernel.h>

#include "ksutility.h"

struct UsbStream;

// One open camera transport channel and the file object (handle) that opened it; from the small-block list.
struct CTIIFChannel {
  ULONG Id;
  PFILE_OBJECT Owner;
  CTIIFChannel* Next;
};

// What the current block of the running transaction is.
enum CTIIFBlockKind : ULONG {
  CTIIF_BLOCK_NONE = 0,
  CTIIF_BLOCK_CONTROL = 1,
  CTIIF_BLOCK_BULK_IN = 2,
  CTIIF_BLOCK_BULK_OUT = 3,
};

struct CTIIFArea {
  KSUtilityExcluder Excluder;  // held by every request handler and transaction step
  // The Excluder's wait is bounded, so the handlers and steps are also kept apart by a real lock; held at
  // passive level only, never by the callbacks.
  KMUTEX ModuleMutex;
  ULONG LocksReady;      // the mutex and the spin lock are set up once, for the life of the device object
  ULONG ChannelCounter;  // 0 when the device is created; never reset while the device object lives

  // Channel state: under the module lock.
  CTIIFChannel* Channels;
  ULONG ExclusiveChannel;  // 0 = none
  volatile LONG OpenCount;
  ULONG LockOwner;  // channel holding the lock; 0 = unlocked
  ULONG LockKey;    // thread the lock is held for; 0 = the whole channel
  BOOLEAN Terminating;

  KSUtilityIRPQueue Queue;  // admitted transactions, oldest first, tagged {channel, lock key, task id}

  // The running slot: under SlotLock, which the callbacks take at dispatch level.
  KSPIN_LOCK SlotLock;
  PIRP Running;          // NULL when no transaction runs
  PUCHAR Buffer;         // its request buffer
  ULONG Channel;         // its channel and task id, for the aborts
  ULONG TaskId;
  BOOLEAN CancelPending;  // the system cancelled it: the next step ends it
  ULONG Block;           // offset of the current block; 0 = none yet
  CTIIFBlockKind Kind;   // what the current block is
  BOOLEAN BlockFinished;  // the current block has its result (or there is none): the next step may go on
  UsbStream* BulkStream;  // the stream started for the current bulk block, until a step stops it
  ULONG StillToMove;      // bytes of the current bulk block still to come or to be confirmed
  ULONG StillToSend;      // bytes of the current bulk-out block not yet handed to a request

  // The control request in flight. Its IRP is freed only under the module lock, so that an abort can always
  // cancel it; its data stage runs through a buffer of this module, never the caller's.
  PIRP ControlIrp;
  BOOLEAN ControlInFlight;
  PIRP ControlOwner;   // the transaction that issued it
  PUCHAR ControlData;  // its data buffer, which also names it to its callback
  KEVENT ControlIdle;  // notification event: no control request in flight
};
