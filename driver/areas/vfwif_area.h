// The Video for Windows interface's per-device area of the DeviceExtension (filled in by that module).
#pragma once

#include <ntkernel.h>

struct VFWIFArea {
  ULONG Reserved;
};
