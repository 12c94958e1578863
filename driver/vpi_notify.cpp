// The entry through which the camera device raises its notifications (buttons, lighting, video start and stop,
// data stall, the interfaces going down): they go to every event registered for them. Dispatch level or below.
#include "vpi_interface.h"

#include "event_manager.h"

VOID VPIIF_GenerateNotify(DeviceExtension* extension, const GUID* set, ULONG id) {
  EventMan_GenerateNotify(extension, set, id);
}
