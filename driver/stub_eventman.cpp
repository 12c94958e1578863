// Stand-in for the notification manager's companion entry until the module itself is built: no device events
// are signalled yet. Passive level.
#include "interface_modules.h"

VOID EventMan_SetEventFn(DeviceExtension* extension, COMPANION_SIGNAL_DEVICE_EVENTS* signalDeviceEvents) {
  (void)extension;
  (void)signalDeviceEvents;
}
