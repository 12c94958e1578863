// Stand-ins for the camera device's neighbours that are not built yet: the video property interface's
// notification entry, which here only records what the camera raised, and the packet callbacks of the video
// path. They are weak, so the driver's own modules take their place as soon as they exist.
#include "neighbours.h"

#include <mutex>

#include "device_extension.h"

namespace camera_test {
namespace {

struct State {
  std::mutex mutex;
  std::vector<NotificationRecord> notifications;
};

State& Get() {
  static State state;
  return state;
}

}  // namespace

std::vector<NotificationRecord> Notifications() {
  std::lock_guard<std::mutex> lock(Get().mutex);
  return Get().notifications;
}

void ResetNeighbours() {
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().notifications.clear();
}

}  // namespace camera_test

using namespace camera_test;

__attribute__((weak)) VOID VPIIF_GenerateNotify(DeviceExtension* extension, const GUID* set, ULONG id) {
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().notifications.push_back({extension, *set, id});
}

__attribute__((weak)) VOID mCamera_PacketAvailable(DeviceExtension* extension, PUCHAR data, ULONG length) {
  (void)extension;
  (void)data;
  (void)length;
}

// Only the patch acknowledgement matters to these tests: type 1, accepted when byte 2 is 1.
__attribute__((weak)) VOID mCamera_IntPacketAvailable(DeviceExtension* extension, PUCHAR data, ULONG length) {
  if (length >= 3 && data[0] == 1) extension->Camera.PatchAcknowledged = data[2] == 1;
}
