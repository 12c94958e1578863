// The video stream's per-device area of the DeviceExtension, with the stream descriptor's area at its head.
#pragma once

#include <ntkernel.h>
#include <ks/properties.h>
#include <ks/video.h>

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

struct StreamArea {
  StreamDataArea StreamData;
};
