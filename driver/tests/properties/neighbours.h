// Stand-ins for the neighbours of the property manager and the camera device that are not built yet: the video
// property interface's notification entry and the camera's packet callbacks. They are weak, so the driver's own
// modules take their place once they exist.
#pragma once

#include <ntkernel.h>

struct DeviceExtension;

namespace props_test {

// The default size of the device's first video format range, as the stream descriptor holds it (0 x 0 when it
// has none).
void DefaultSize(DeviceExtension* extension, ULONG* width, ULONG* height);

}  // namespace props_test
