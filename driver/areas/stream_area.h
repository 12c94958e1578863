// The video stream's per-device area of the DeviceExtension, with the stream descriptor's area at its head.
#pragma once

#include <ntkernel.h>
#include <ks/properties.h>
#include <ks/video.h>

struct StreamContext;

// The stream descriptor: the stream information, the format ranges and the tables built for the stream class.
struct StreamDataArea {
  ULONG StreamCount;                  // 1 once the stream information exists, else 0
  PHW_STREAM_INFORMATION StreamInfo;  // non-paged, tag "stda"
  PKSDATAFORMAT* FormatArray;         // every range added (KS_DATARANGE_VIDEO), in the order added
  ULONG FormatCount;
  PKS_DATARANGE_VIDEO LockedRange;    // the one range built by the format lock, or NULL
  KSEVENT_SET* EventSets;             // built on first request, or NULL
  ULONG EventSetCount;                // 0 = not counted yet
  const KSPROPERTY_SET* PropertyTable;
  ULONG PropertyTableCount;           // 0 = not counted yet
  PKSDATAFORMAT LockedArray[1];       // the one-entry array the stream information points at while locked
};

// The video stream has one stream (pin).
constexpr ULONG STREAM_COUNT_MAXIMUM = 1;

struct StreamArea {
  StreamDataArea StreamData;
  StreamContext* Contexts[STREAM_COUNT_MAXIMUM];  // the open instances of each stream
  volatile LONG PausedCount;                      // contexts in PAUSE or RUN
  volatile LONG RunningCount;                     // contexts in RUN
  volatile LONG LastFrameTime;                    // driver ms of the last frame offered, or when reading began
  volatile LONG FormatUsers;                      // opens that hold a format (for the format lock)
  KS_DATAFORMAT_VIDEOINFOHEADER CurrentFormat;    // the format most recently accepted
  volatile LONG InstanceCount[STREAM_COUNT_MAXIMUM];
  volatile LONG Initialised;
  // The context list lock. The frame path walks the contexts on the worker thread at passive level and delivers
  // whole frames under this lock, so it is a mutex: unlinking and freeing a context, and the pacing fields, the
  // frame-pending flag and the counts of every context, change only under it.
  KMUTEX ContextLock;
  PHW_EVENT_ROUTINE DeviceEventRoutine;  // the companion's, answered in the stream descriptor
  BOOLEAN LockReady;
};
