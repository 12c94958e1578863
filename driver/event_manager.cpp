// The notification manager: the registration list under its spin lock, the handle resolution of library
// registrations, the companion's event entries, and the signalling. Registration and removal at passive level;
// signalling at dispatch level or below.
#include "event_manager.h"

#include <ks/properties.h>

#include "camera_properties.h"
#include "device_extension.h"

namespace {

EventManArea& Area(DeviceExtension* extension) { return extension->EventMan; }

// Drops the event reference of every node of a detached chain and returns the nodes to the small-block list.
VOID FreeChain(DeviceExtension* extension, EventManRegistration* chain) {
  while (chain != NULL) {
    EventManRegistration* next = chain->Next;
    if (chain->EventObject != NULL) ObDereferenceObject(chain->EventObject);
    KSUtility_SmallMem_Free(extension, chain);
    chain = next;
  }
}

// Unlinks, under the lock, every node the predicate picks, and hands them back as a chain.
template <typename Picks>
EventManRegistration* DetachWhere(DeviceExtension* extension, Picks picks) {
  EventManArea& area = Area(extension);
  EventManRegistration* detached = NULL;
  KIRQL irql;
  KeAcquireSpinLock(&area.Lock, &irql);
  EventManRegistration** link = &area.Registrations;
  while (*link != NULL) {
    EventManRegistration* node = *link;
    if (picks(node)) {
      *link = node->Next;
      node->Next = detached;
      detached = node;
    } else {
      link = &node->Next;
    }
  }
  KeReleaseSpinLock(&area.Lock, irql);
  return detached;
}

// The event object a handle names in the requester's process, with a reference for the caller; NULL when the
// handle is not an event there.
PKEVENT ReferenceEvent(HANDLE eventHandle, KPROCESSOR_MODE requestorMode) {
  PVOID object = NULL;
  const NTSTATUS status =
      ObReferenceObjectByHandle(eventHandle, SYNCHRONIZE, *ExEventObjectType, requestorMode, &object, NULL);
  return status == STATUS_SUCCESS ? static_cast<PKEVENT>(object) : NULL;
}

// The catalogue row of the event an entry names; FALSE when the entry names none.
BOOLEAN EntryIndex(const KSEVENT_ENTRY* entry, PULONG index) {
  if (entry == NULL || entry->EventSet == NULL || entry->EventSet->Set == NULL || entry->EventItem == NULL)
    return FALSE;
  return CamData_GetNotificationIndex(entry->EventSet->Set, entry->EventItem->EventId, index);
}

}  // namespace

NTSTATUS EventMan_Initialise(DeviceExtension* extension) {
  EventManArea& area = Area(extension);
  KeInitializeSpinLock(&area.Lock);
  area.Registrations = NULL;
  area.DeviceContext = NULL;
  return STATUS_SUCCESS;
}

VOID EventMan_Terminate(DeviceExtension* extension) {
  EventManArea& area = Area(extension);
  KIRQL irql;
  KeAcquireSpinLock(&area.Lock, &irql);
  EventManRegistration* chain = area.Registrations;
  area.Registrations = NULL;
  area.DeviceContext = NULL;
  KeReleaseSpinLock(&area.Lock, irql);
  FreeChain(extension, chain);
}

VOID EventMan_SetEventFn(DeviceExtension* extension, COMPANION_SIGNAL_DEVICE_EVENTS* signalDeviceEvents) {
  Area(extension).SignalDeviceEvents = signalDeviceEvents;
}

NTSTATUS EventMan_SetNotify(DeviceExtension* extension, const GUID* set, ULONG id, HANDLE eventHandle,
                            PHW_EVENT_DESCRIPTOR descriptor, PFILE_OBJECT owner, KPROCESSOR_MODE requestorMode) {
  EventManArea& area = Area(extension);
  ULONG index = 0;
  PKEVENT event = NULL;
  KSEVENT_ENTRY* entry = NULL;
  if (eventHandle != NULL) {
    if (!CamData_GetNotificationIndex(set, id, &index)) return STATUS_SUCCESS;
    event = ReferenceEvent(eventHandle, requestorMode);
    if (event == NULL) return STATUS_SUCCESS;
  } else {
    if (descriptor == NULL) return STATUS_SUCCESS;
    entry = descriptor->EventEntry;
    if (!EntryIndex(entry, &index)) return STATUS_SUCCESS;
    owner = NULL;
  }

  auto* node = static_cast<EventManRegistration*>(KSUtility_SmallMem_Alloc(extension, sizeof(EventManRegistration)));
  if (node == NULL) {
    if (event != NULL) ObDereferenceObject(event);
    return STATUS_SUCCESS;
  }
  node->NotificationIndex = index;
  node->EventObject = event;
  node->EventEntry = entry;
  node->Owner = owner;

  bool linked = true;
  KIRQL irql;
  KeAcquireSpinLock(&area.Lock, &irql);
  if (event != NULL) {
    // A handle may hold only so many registrations: a client that keeps registering cannot exhaust the pool.
    ULONG held = 0;
    for (EventManRegistration* other = area.Registrations; other != NULL; other = other->Next)
      if (other->EventObject != NULL && other->Owner == owner) ++held;
    linked = held < EVENTMAN_MAXIMUM_PER_HANDLE;
  } else {
    area.DeviceContext = descriptor->DeviceExtension;
  }
  if (linked) {
    node->Next = area.Registrations;
    area.Registrations = node;
  }
  KeReleaseSpinLock(&area.Lock, irql);

  if (!linked) {
    node->Next = NULL;
    FreeChain(extension, node);
  }
  return STATUS_SUCCESS;
}

NTSTATUS EventMan_ClearNotify(DeviceExtension* extension, HANDLE eventHandle, PHW_EVENT_DESCRIPTOR descriptor,
                              PFILE_OBJECT owner, KPROCESSOR_MODE requestorMode) {
  if (eventHandle != NULL) {
    PKEVENT event = ReferenceEvent(eventHandle, requestorMode);
    if (event == NULL) return STATUS_SUCCESS;
    // Only the registrations made through this handle: another handle's stay, even for the same event.
    FreeChain(extension, DetachWhere(extension, [event, owner](const EventManRegistration* node) {
                return node->EventObject == event && node->Owner == owner;
              }));
    ObDereferenceObject(event);
  } else if (descriptor != NULL && descriptor->EventEntry != NULL) {
    KSEVENT_ENTRY* entry = descriptor->EventEntry;
    FreeChain(extension,
              DetachWhere(extension, [entry](const EventManRegistration* node) { return node->EventEntry == entry; }));
  }
  return STATUS_SUCCESS;
}

VOID EventMan_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) {
  if (fileObject == NULL) return;
  FreeChain(extension, DetachWhere(extension, [fileObject](const EventManRegistration* node) {
              return node->EventObject != NULL && node->Owner == fileObject;
            }));
}

VOID EventMan_GenerateNotify(DeviceExtension* extension, const GUID* set, ULONG id) {
  EventManArea& area = Area(extension);
  ULONG index = 0;
  if (area.Registrations == NULL || !CamData_GetNotificationIndex(set, id, &index)) return;

  bool companionMatched = false;
  PVOID deviceContext;
  KIRQL irql;
  KeAcquireSpinLock(&area.Lock, &irql);
  for (EventManRegistration* node = area.Registrations; node != NULL; node = node->Next) {
    if (node->NotificationIndex != index) continue;
    if (node->EventObject != NULL)
      KeSetEvent(node->EventObject, IO_NO_INCREMENT, FALSE);
    else
      companionMatched = true;
  }
  deviceContext = area.DeviceContext;
  KeReleaseSpinLock(&area.Lock, irql);

  // The companion signals its own event entries for the set and id, once however many of them matched.
  COMPANION_SIGNAL_DEVICE_EVENTS* signal = area.SignalDeviceEvents;
  if (companionMatched && signal != NULL) signal(SignalMultipleDeviceEvents, deviceContext, 0, set, id);
}
