// The notification manager's per-device area of the DeviceExtension: the registrations and the companion's
// device-event entry.
#pragma once

#include <ntkernel.h>
#include <qdc518/stream_bind.h>

struct EventManRegistration;

struct EventManArea {
  KSPIN_LOCK Lock;                                          // guards the registration list
  EventManRegistration* Registrations;                      // newest first
  COMPANION_SIGNAL_DEVICE_EVENTS* volatile SignalDeviceEvents;  // NULL while the companion is unbound
  PVOID DeviceContext;  // the device word of the last kernel-streaming registration
};
