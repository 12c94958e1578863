// A stand-in for the neighbour of the camera device that is not built yet: the video property interface's
// notification entry. It is weak, so the driver's own module takes its place once it exists.
#pragma once

#include <ntkernel.h>

struct DeviceExtension;

namespace props_test {

// The default size of the device's first video format range, as the stream descriptor holds it (0 x 0 when it
// has none).
void DefaultSize(DeviceExtension* extension, ULONG* width, ULONG* height);

}  // namespace props_test
