// The stream request front end: the one door through which stream request blocks reach the video stream, from
// the stream-class companion and from the driver's own interfaces. Serialises them, dispatches them by command,
// completes each exactly once (a private completion, or the companion's entries), and keeps the internal SRBs and
// stream objects. Passive level, except completion, which also runs on the worker thread.
#pragma once

#include <ntkernel.h>
#include <ks/stream_class.h>

#include "areas/srbif_area.h"
#include "interface_modules.h"

struct DeviceExtension;

// Pool tag "srbi" of internal SRBs and stream objects.
constexpr ULONG SRBIF_POOL_TAG = 0x69627273;

VOID SRBIF_CompleteSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
PHW_RECEIVE_STREAM_DATA_SRB SRBIF_ReceiveSRBPointer(DeviceExtension* extension);
NTSTATUS SRBIF_RegisterFilterWithNoKSPins(DeviceExtension* extension, PDEVICE_OBJECT deviceObject,
                                          const GUID* interfaceClass, ULONG pinCount, const BOOL* pinDirections,
                                          const KSPIN_MEDIUM* mediums, const GUID* categories);
VOID SRBIF_QueryMasterClockSync(DeviceExtension* extension, HANDLE masterClock, PHW_TIME_CONTEXT timeContext);

PHW_STREAM_REQUEST_BLOCK SRBIF_CreateSRB(DeviceExtension* extension, SRB_COMMAND command,
                                         PHW_STREAM_OBJECT streamObject);
VOID SRBIF_DestroySRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
PHW_STREAM_OBJECT SRBIF_CreateStreamObject(DeviceExtension* extension);
VOID SRBIF_DestroyStreamObject(DeviceExtension* extension, PHW_STREAM_OBJECT streamObject);
BOOLEAN SRBIF_CheckStreamObject(DeviceExtension* extension, PHW_STREAM_OBJECT streamObject);
