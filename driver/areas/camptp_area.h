// The PTP responder's per-device area of the DeviceExtension: the session flag, the response code of the
// transaction under way, the datasets it has built, the position of the data phase, and the object access state
// (the open object, its readers and the clip writer). Valid while the interfaces are up; touched only by the one
// request the still-image interface is processing.
#pragma once

#include <ntkernel.h>

#include "camera_objects.h"

struct CamPTPDataset {
  PUCHAR Buffer;  // NULL: none
  ULONG Size;
};

struct CamPTPArea {
  ULONG SessionOpen;        // 0 no PTP session, 1 session open
  USHORT PendingResponse;   // response code of the transaction under way; 0x2001 between transactions
  CamPTPDataset DeviceInfo;   // built at the first GetDeviceInfo, kept until the interface goes down
  CamPTPDataset StorageInfo;  // rebuilt by every GetStorageInfo
  CamPTPDataset ObjectInfo;   // rebuilt by every GetObjectInfo
  ULONG ObjectCount;          // result of the last GetNumObjects, or the handles in the handle list
  CamPTPDataset HandleList;   // built by GetObjectHandles, freed by its response phase
  ULONG Delivered;            // bytes handed out in the current data phase (or the current partial read)
  ULONG PartialOffset;        // parameters 2 and 3 of the last GetPartialObject
  ULONG PartialMaximum;
  ULONG PartialTotal;         // bytes its data phase delivers

  // Object access: the open object, its readers and writer, and the camera commands they use.
  CAMPTP_OBJECT_ACCESS Objects;
  CAMPTP_PART_READER Reader;
  ULONG ObjectTotal;      // size of the data phase of the last GetObject or GetThumb
  ULONG OpenHandle;       // handle of the open object
  BOOLEAN ThumbOpen;      // the open object was opened for its thumbnail (GetThumb)
  BOOLEAN PositionKnown;  // Produced is where the open object's bytes stand
  ULONG Produced;         // bytes of the open object produced since it was opened
  BOOLEAN Initialised;
};
