// Stand-ins for the neighbours of the property manager and the camera device that are not built yet: the stream
// descriptor's format ranges and default size, the video property interface's notification entry and the
// camera's packet callbacks. They are weak, so the driver's own modules take their place once they exist.
#pragma once

#include <ntkernel.h>

struct DeviceExtension;

namespace props_test {

// Forgets the format ranges registered for a device (its stream descriptor starts afresh at every bring-up).
void ForgetFormats(DeviceExtension* extension);
// The default size of the device's first range (0 x 0 when it has none).
void DefaultSize(DeviceExtension* extension, ULONG* width, ULONG* height);

}  // namespace props_test
