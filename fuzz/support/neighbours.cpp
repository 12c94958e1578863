// Stand-ins for driver modules that are not built yet, so that the modules around them link. They are weak:
// the driver's own take their place as soon as they exist.
#include <ntkernel.h>

#include "device_extension.h"

// The video path's packet callback: until it exists, video packets are dropped.
__attribute__((weak)) VOID mCamera_PacketAvailable(DeviceExtension* extension, PUCHAR data, ULONG length) {
  (void)extension;
  (void)data;
  (void)length;
}

// The interrupt endpoint's packet callback: until the video path exists, only the patch acknowledgement (a
// type 1 packet whose byte 2 says whether the camera took the patch) is looked at.
__attribute__((weak)) VOID mCamera_IntPacketAvailable(DeviceExtension* extension, PUCHAR data, ULONG length) {
  if (length >= 3 && data[0] == 1) extension->Camera.PatchAcknowledged = data[2] == 1;
}

// The video property interface's notifications: until it exists, nobody is told.
__attribute__((weak)) VOID VPIIF_GenerateNotify(DeviceExtension* extension, const GUID* set, ULONG id) {
  (void)extension;
  (void)set;
  (void)id;
}
