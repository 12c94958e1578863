// The still-image interface's per-device area of the DeviceExtension: its module lock, the channels and the
// lock that one of them holds, the queue of the lock owner's requests with the one being processed, and the
// state of the one bulk-in read that may run. The bulk read state is also touched at dispatch level by the
// streaming engine's packet callback, under its own spin lock.
#pragma once

#include <ntkernel.h>

#include "ksutility.h"

struct PTP_CAMERA_SERVICES;

// One open still-image channel and the file object (handle) that opened it; the list lives while the
// interface is up. 12 bytes: from the small-block list.
struct PTPIFChannel {
  ULONG Id;
  PFILE_OBJECT Owner;
  PTPIFChannel* Next;
};

struct PTPIFArea {
  KSUtilityExcluder ModuleLock;  // serialises the request handlers
  // Guards the channel list, the lock owner, the WIA channel and the choice of the current request: the module
  // lock's wait is bounded, so what two handlers could both touch is also kept under a real lock. Held only
  // briefly, at passive level.
  KMUTEX StateLock;
  ULONG ChannelCounter;  // 0 when the device is created; never reset, also not when the interface restarts
  PTPIFChannel* Channels;
  ULONG LockOwner;   // channel that holds the still-image lock (camera claimed, alternate 1); 0 = none
  ULONG WIAChannel;  // channel opened for the imaging framework; 0 = none

  KSUtilityIRPQueue Queue;   // the lock owner's waiting transfer and command requests, oldest first
  PIRP CurrentIrp;           // the request being processed (or about to be, on the worker thread)
  PUCHAR CurrentBuffer;      // its buffer: the responder writes the result byte and the reply here
  ULONG CurrentCode;         // its control code
  BOOLEAN Terminating;       // the interface is going down: requests not yet processed end as aborted
  KEVENT IdleEvent;          // notification event: signalled while no request is current

  // The bulk-in read.
  KSPIN_LOCK BulkLock;
  PUCHAR BulkDestination;          // NULL while no read runs: late packets are dropped
  volatile ULONG BulkRemaining;    // bytes still expected
  ULONG BulkWritePosition;
  volatile UCHAR BulkTransferStatus;  // 0, 0x37 overrun or 0x35 the camera's error packet
  KEVENT BulkEvent;                // notification event: every expected byte arrived

  const PTP_CAMERA_SERVICES* Services;  // the camera as this interface and its responder reach it
};
