// The notification manager: registrations for the camera's notifications, by the camera library (an event
// handle of its own process, set when the notification occurs) and by the stream-class companion (kernel-
// streaming device events, signalled through the companion). Registering and clearing run at passive level in
// the requester's thread; signalling at dispatch level or below.
#pragma once

#include <ntkernel.h>
#include <ks/stream_class.h>
#include <qdc518/stream_bind.h>

struct DeviceExtension;

// Registrations one handle may hold at once: two events for every notification of the catalogue.
constexpr ULONG EVENTMAN_MAXIMUM_PER_HANDLE = 80;

// One registration (a small block): exactly one of the event object and the event entry is set.
struct EventManRegistration {
  ULONG NotificationIndex;          // catalogue row of (set, id)
  PKEVENT EventObject;              // referenced event of a library registration, or NULL
  struct _KSEVENT_ENTRY* EventEntry;  // event entry of a companion registration, or NULL
  EventManRegistration* Next;
  PFILE_OBJECT Owner;  // the handle a library registration was made through; NULL for the companion's
};
static_assert(sizeof(EventManRegistration) == 20, "registrations come from the 20-byte small-block list");

NTSTATUS EventMan_Initialise(DeviceExtension* extension);
// Forgets every registration (dropping the event references).
VOID EventMan_Terminate(DeviceExtension* extension);
// The companion's device-event entry (bind), or NULL (unbind).
VOID EventMan_SetEventFn(DeviceExtension* extension, COMPANION_SIGNAL_DEVICE_EVENTS* signalDeviceEvents);

// Registers an event handle for (set, id), resolved in the requester's process with its access mode, on behalf of
// the handle `owner`; or, without a handle, the event entry of a kernel-streaming event descriptor. A refused
// registration (no catalogue row, not an event, the handle's limit reached, no memory) leaves nothing behind;
// the answer is always success, as the callers report nothing else.
NTSTATUS EventMan_SetNotify(DeviceExtension* extension, const GUID* set, ULONG id, HANDLE eventHandle,
                            PHW_EVENT_DESCRIPTOR descriptor, PFILE_OBJECT owner, KPROCESSOR_MODE requestorMode);
// Removes the registrations `owner` made of the event the handle names, or every registration of the
// descriptor's event entry. Always success.
NTSTATUS EventMan_ClearNotify(DeviceExtension* extension, HANDLE eventHandle, PHW_EVENT_DESCRIPTOR descriptor,
                              PFILE_OBJECT owner, KPROCESSOR_MODE requestorMode);
// A handle is closing: its registrations go.
VOID EventMan_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject);
// Sets every event registered for (set, id), and asks the companion once to signal its entries when any of its
// registrations matched. Dispatch level or below; never waits.
VOID EventMan_GenerateNotify(DeviceExtension* extension, const GUID* set, ULONG id);
