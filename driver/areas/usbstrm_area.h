// The USB streaming engine's per-device area of the DeviceExtension (filled in by that module).
#pragma once

#include <ntkernel.h>

struct USBSTRMArea {
  ULONG Reserved;
};
