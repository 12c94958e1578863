// A stand-in for the video property interface's notification entry, which is not built yet: it records what the
// camera raised. It is weak, so the interface itself takes its place as soon as it exists.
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
