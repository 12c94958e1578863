// A weak stand-in for the video property interface's notification entry (see neighbours.h), and a look at the
// stream descriptor's default size.
#include "neighbours.h"

#include "device_extension.h"
#include "event_manager.h"

namespace props_test {

void DefaultSize(DeviceExtension* extension, ULONG* width, ULONG* height) {
  const StreamDataArea& data = extension->Stream.StreamData;
  *width = *height = 0;
  if (data.FormatCount == 0 || data.FormatArray == nullptr) return;
  const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(data.FormatArray[0]);
  *width = static_cast<ULONG>(range->VideoInfoHeader.bmiHeader.biWidth);
  *height = static_cast<ULONG>(range->VideoInfoHeader.bmiHeader.biHeight);
}

}  // namespace props_test

// The video property interface passes the camera's notifications on to the notification manager.
__attribute__((weak)) VOID VPIIF_GenerateNotify(DeviceExtension* extension, const GUID* set, ULONG id) {
  EventMan_GenerateNotify(extension, set, id);
}
