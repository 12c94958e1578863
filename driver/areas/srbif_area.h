// The stream request front end's per-device area of the DeviceExtension (filled in by that module).
#pragma once

#include <qdc518/stream_bind.h>

struct SRBIFArea {
  // The companion's entries, as the binding handed them over (all NULL while unbound).
  COMPANION_DEVICE_NOTIFICATION* DeviceCompletion;
  COMPANION_STREAM_NOTIFICATION* StreamCompletion;
  COMPANION_REGISTER_FILTER* RegisterFilter;
  COMPANION_QUERY_MASTER_CLOCK* QueryMasterClock;
  PHW_RECEIVE_STREAM_DATA_SRB ReceivePacket;
  PHW_EVENT_ROUTINE DeviceEventRoutine;
};
