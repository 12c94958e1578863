// The debug interface's per-device area of the DeviceExtension: the one raw transfer that may be in progress.
// The transfer state is also read and written at dispatch level by the streaming engine's callbacks, under the
// spin lock.
#pragma once

#include <ntkernel.h>

struct DBGIFArea {
  volatile LONG Busy;  // 1 from the moment a transfer is accepted until its stream is stopped
  ULONG LocksReady;    // the spin lock is set up once, for the life of the device object
  KSPIN_LOCK Lock;
  PUCHAR Data;         // the data area of the transfer in progress; NULL once it is complete or over
  ULONG Length;        // bytes the transfer moves
  ULONG Moved;         // bytes received, or confirmed sent, so far
  ULONG Sent;          // bytes of an outgoing transfer handed to requests so far
  BOOLEAN Overrun;     // more bytes came than expected: nothing more is taken, the transfer fails
  BOOLEAN Outgoing;    // the transfer goes to the camera
};
