// What the Video for Windows and video property interfaces call in their neighbours: the stream request front
// end (internal SRBs and stream objects), the stream descriptor's format list and the USB layer's camera ids.
// They reach them through one table, the driver's own entries unless a test puts doubles in their place.
// Every entry may be called at passive level; the SRB and stream-object entries also at dispatch level.
#pragma once

#include <ntkernel.h>

#include <ks/video.h>

#include "interface_modules.h"
#include "srb_interface.h"

struct DeviceExtension;

struct VideoNeighbours {
  PHW_STREAM_REQUEST_BLOCK (*CreateSRB)(DeviceExtension* extension, ULONG command, PHW_STREAM_OBJECT streamObject);
  VOID (*DestroySRB)(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
  VOID (*ReceiveSRB)(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID context,
                     PSRBIF_COMPLETION completion);
  VOID (*CancelSRB)(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID ignored);
  PHW_STREAM_OBJECT (*CreateStreamObject)(DeviceExtension* extension);
  VOID (*DestroyStreamObject)(DeviceExtension* extension, PHW_STREAM_OBJECT streamObject);
  BOOLEAN (*CheckStreamObject)(DeviceExtension* extension, PHW_STREAM_OBJECT streamObject);
  PHW_STREAM_INFORMATION (*GetStreamDataPtr)(DeviceExtension* extension);
  BOOLEAN (*GetFormatIndexDiscreet)(DeviceExtension* extension, ULONG streamNumber, PULONG index, ULONG width,
                                    ULONG height, ULONG bitCount, ULONG compression);
  NTSTATUS (*GetCameraID)(DeviceExtension* extension, PULONG vendorId, PULONG productId);
};

// The table in use.
const VideoNeighbours* Video_Neighbours();
// Puts doubles in place of the neighbours (NULL: the driver's own again). For tests; set it before the devices
// come up and leave it until they are gone.
VOID Video_SetNeighbours(const VideoNeighbours* neighbours);
