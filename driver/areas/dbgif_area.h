// The debug interface's per-device area of the DeviceExtension (filled in by that module).
#pragma once

#include <ntkernel.h>

struct DBGIFArea {
  ULONG Reserved;
};
