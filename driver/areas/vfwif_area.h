// The Video for Windows interface's per-device area of the DeviceExtension: the spare stream headers, the map
// from the library's stream ids to the internal stream objects, and the id counter.
#pragma once

#include <ntkernel.h>

#include "ksutility.h"

struct VFWIFStreamNode;

struct VFWIFArea {
  KSUtilityEmptyBufferQueue HeaderPool;  // spare 112-byte stream headers
  VFWIFStreamNode* StreamMap;            // newest first
  volatile LONG StreamIdCounter;         // never reset while the device exists: ids are not reused
  KSPIN_LOCK MapLock;                    // guards the map
};
