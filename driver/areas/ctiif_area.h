// The camera transport interface's per-device area of the DeviceExtension (filled in by that module).
#pragma once

#include <ntkernel.h>

struct CTIIFArea {
  ULONG Reserved;
};
