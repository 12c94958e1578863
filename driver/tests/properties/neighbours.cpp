// Weak stand-ins for the stream descriptor's format ranges, the video property interface's notification entry
// and the camera's packet callbacks (see neighbours.h).
#include "neighbours.h"

#include <map>
#include <mutex>

#include "device_extension.h"
#include "event_manager.h"

namespace props_test {
namespace {

struct Range {
  ULONG minWidth, minHeight, maxWidth, maxHeight, widthStep, heightStep;
  ULONG width, height;  // the default size
};

struct State {
  std::mutex mutex;
  std::map<DeviceExtension*, Range> first;  // the first range of each device
};

State& Get() {
  static State state;
  return state;
}

// The stream descriptor's rule for a default size: within the range, a multiple of the step, and so is its sum
// with the minimum.
bool Fits(ULONG value, ULONG minimum, ULONG maximum, ULONG step) {
  return value >= minimum && value <= maximum && step != 0 && value % step == 0 && (value + minimum) % step == 0;
}

}  // namespace

void ForgetFormats(DeviceExtension* extension) {
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().first.erase(extension);
}

void DefaultSize(DeviceExtension* extension, ULONG* width, ULONG* height) {
  std::lock_guard<std::mutex> lock(Get().mutex);
  auto it = Get().first.find(extension);
  *width = it == Get().first.end() ? 0 : it->second.width;
  *height = it == Get().first.end() ? 0 : it->second.height;
}

}  // namespace props_test

using namespace props_test;

__attribute__((weak)) NTSTATUS StreamData_AddFormat(DeviceExtension* extension, ULONG fourcc, ULONG bitCount,
                                                    ULONG minWidth, ULONG minHeight, ULONG maxWidth, ULONG maxHeight,
                                                    ULONG widthStep, ULONG heightStep, ULONG fastestRate,
                                                    ULONG slowestRate, ULONG fixedSize, ULONG compression,
                                                    const GUID* subtype) {
  (void)fourcc, (void)bitCount, (void)fastestRate, (void)slowestRate, (void)fixedSize, (void)compression,
      (void)subtype;
  std::lock_guard<std::mutex> lock(Get().mutex);
  Get().first.emplace(extension, Range{minWidth, minHeight, maxWidth, maxHeight, widthStep, heightStep, maxWidth,
                                       maxHeight});
  return STATUS_SUCCESS;
}

__attribute__((weak)) NTSTATUS StreamData_SetDefaultFormatSize(DeviceExtension* extension, ULONG width,
                                                               ULONG height) {
  std::lock_guard<std::mutex> lock(Get().mutex);
  auto it = Get().first.find(extension);
  if (it == Get().first.end()) return STATUS_UNSUCCESSFUL;
  Range& range = it->second;
  if (!Fits(width, range.minWidth, range.maxWidth, range.widthStep) ||
      !Fits(height, range.minHeight, range.maxHeight, range.heightStep))
    return STATUS_UNSUCCESSFUL;
  range.width = width;
  range.height = height;
  return STATUS_SUCCESS;
}

// The video property interface passes the camera's notifications on to the notification manager.
__attribute__((weak)) VOID VPIIF_GenerateNotify(DeviceExtension* extension, const GUID* set, ULONG id) {
  EventMan_GenerateNotify(extension, set, id);
}

__attribute__((weak)) VOID mCamera_PacketAvailable(DeviceExtension* extension, PUCHAR data, ULONG length) {
  (void)extension, (void)data, (void)length;
}

__attribute__((weak)) VOID mCamera_IntPacketAvailable(DeviceExtension* extension, PUCHAR data, ULONG length) {
  (void)extension, (void)data, (void)length;
}
