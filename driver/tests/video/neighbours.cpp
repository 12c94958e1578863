// Weak stand-ins for the video stream's frame entry and the video property interface's notification entry (see
// neighbours.h).
#include "neighbours.h"

#include <mutex>

#include "device_extension.h"
#include "event_manager.h"
#include "frame.h"

namespace video_test {
namespace {

struct State {
  std::mutex mutex;
  std::vector<OfferedFrame> frames;
  std::vector<RaisedNotification> notifications;
};

State& Get() {
  static State state;
  return state;
}

}  // namespace

std::vector<OfferedFrame> TakeOfferedFrames() {
  std::lock_guard<std::mutex> lock(Get().mutex);
  std::vector<OfferedFrame> frames;
  frames.swap(Get().frames);
  return frames;
}

size_t OfferedFrameCount() {
  std::lock_guard<std::mutex> lock(Get().mutex);
  return Get().frames.size();
}

std::vector<RaisedNotification> TakeNotifications() {
  std::lock_guard<std::mutex> lock(Get().mutex);
  std::vector<RaisedNotification> raised;
  raised.swap(Get().notifications);
  return raised;
}

void ResetNeighbours() {
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().frames.clear();
  Get().notifications.clear();
}

}  // namespace video_test

using namespace video_test;

// The stream keeps a copy of every frame it is offered; whether the frame manager's Excluder was held is seen by
// trying to take it without waiting.
__attribute__((weak)) VOID Stream_FrameAvailable(DeviceExtension* extension, PUCHAR frame, ULONG length) {
  LARGE_INTEGER now;
  now.QuadPart = 0;
  const bool held =
      KeWaitForSingleObject(&extension->Frame.Excluder.Event, Executive, KernelMode, FALSE, &now) != STATUS_SUCCESS;
  if (!held) KeSetEvent(&extension->Frame.Excluder.Event, IO_NO_INCREMENT, FALSE);
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().frames.push_back({extension, std::vector<uint8_t>(frame, frame + length), held});
}

// The video property interface passes the camera's notifications on to the notification manager.
__attribute__((weak)) VOID VPIIF_GenerateNotify(DeviceExtension* extension, const GUID* set, ULONG id) {
  {
    std::lock_guard<std::mutex> lock(Get().mutex);
    Get().notifications.push_back({extension, *set, id});
  }
  EventMan_GenerateNotify(extension, set, id);
}
