// What the camera tests see of the camera device's neighbours: the video formats it registered (in the stream
// descriptor) and the notifications it raised (kept by the stand-in of camera_neighbours.cpp).
#pragma once

#include <map>
#include <vector>

#include <ntkernel.h>

#include "camera_services.h"
#include "property_manager.h"

struct DeviceExtension;

namespace camera_test {

// One video format range as the stream descriptor holds it.
struct FormatRecord {
  ULONG fourcc, bitCount, minWidth, minHeight, maxWidth, maxHeight, widthStep, heightStep;
  LONGLONG minFrameInterval, maxFrameInterval;
  GUID subtype;
};
// The ranges the device's stream descriptor holds now.
std::vector<FormatRecord> Formats(DeviceExtension* extension);

struct NotificationRecord {
  DeviceExtension* extension;
  GUID set;
  ULONG id;
};

std::vector<NotificationRecord> Notifications();
void ResetNeighbours();

}  // namespace camera_test
