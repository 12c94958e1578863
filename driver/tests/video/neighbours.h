// What the video tests see of the frame buffer manager's and the camera's neighbours that are not built yet: the
// frames offered to the stream, and the notifications raised through the video property interface (passed on to
// the notification manager as that interface does). The stand-ins are weak (neighbours.cpp), so the driver's own
// modules take their place once they exist.
#pragma once

#include <ntkernel.h>

#include <cstdint>
#include <vector>

struct DeviceExtension;

namespace video_test {

struct OfferedFrame {
  DeviceExtension* extension;
  std::vector<uint8_t> bytes;
  bool excluderHeld;  // the frame manager's Excluder was held while the stream was offered the frame
};

struct RaisedNotification {
  DeviceExtension* extension;
  GUID set;
  ULONG id;
};

// Frames offered since the last call (taken out).
std::vector<OfferedFrame> TakeOfferedFrames();
size_t OfferedFrameCount();
// Notifications raised since the last call (taken out).
std::vector<RaisedNotification> TakeNotifications();
// Forgets everything recorded.
void ResetNeighbours();

}  // namespace video_test
