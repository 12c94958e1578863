// The video property interface's per-device area of the DeviceExtension: the camera's USB ids, read when the
// interface comes up.
#pragma once

#include <ntkernel.h>

struct VPIIFArea {
  ULONG VendorId;
  ULONG ProductId;
};
