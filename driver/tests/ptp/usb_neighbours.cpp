// What the camera device calls in modules of the video side that this test does not bring in: raising a
// notification and taking video and interrupt packets. Weak, so that the driver's own take their place once
// they are part of the core.
#include <ntkernel.h>

struct DeviceExtension;

__attribute__((weak)) VOID VPIIF_GenerateNotify(DeviceExtension*, const GUID*, ULONG) {}
__attribute__((weak)) VOID mCamera_PacketAvailable(DeviceExtension*, PUCHAR, ULONG) {}
__attribute__((weak)) VOID mCamera_IntPacketAvailable(DeviceExtension*, PUCHAR, ULONG) {}
