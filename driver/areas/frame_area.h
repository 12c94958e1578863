// The frame buffer manager's per-device area of the DeviceExtension: the raw frame buffers the camera's video
// payload is collated into, the reserved buffer that holds the latest processed frame for the stream, the state
// machine and the camera claim. Fields the collator reads at dispatch level are single words.
#pragma once

#include <ntkernel.h>

#include "ksutility.h"

// Values of FrameArea::FrameState.
enum FrameStateValue : ULONG {
  FRAME_STATE_NONE = 0,
  FRAME_STATE_CLOSED = 1,   // initialised
  FRAME_STATE_OPEN = 2,
  FRAME_STATE_STARTED = 3,
};

struct FrameArea {
  ULONG RawFrameSize;          // size of every raw frame buffer of the current open
  ULONG CollationOffset;       // bytes collected so far in the collation buffer
  PUCHAR CollationBuffer;      // the raw buffer being filled, or NULL
  ULONG ReservedSize;          // bytes the reserved buffer holds (the format's image size, at most a raw frame)
  ULONG ReservedLength;        // bytes of valid frame data in the reserved buffer; 0 = no frame available
  PUCHAR ReservedBuffer;       // the processed-frame buffer, or NULL
  KSUtilityEmptyBufferQueue Pool;  // spare raw buffers, each node {buffer, its size}
  KSUtilityExcluder Excluder;  // state changes, frame processing and reserved-buffer access
  ULONG Acquired;              // the frame layer holds the camera claim
  volatile ULONG FrameState;   // FrameStateValue
  volatile LONG Pending;       // complete raw frames handed to the worker thread and not yet taken up (0 or 1)
  volatile LONG Users;         // stream opens holding the camera through this layer
  // Ours. The collator runs in the video stream's USB completions and in the watchdog's timer DPC, which can run
  // at once on two processors: this lock makes each call's work on the collation buffer and offset whole, and
  // lets the passive-level stop and close touch them safely.
  KSPIN_LOCK CollatorLock;
  // The watchdog tick reaches the camera device only while it is up: the tear-down closes this gate and waits
  // for ticks already inside before the camera's streams go.
  volatile LONG CameraUp;
  volatile LONG WatchdogCalls;
};
