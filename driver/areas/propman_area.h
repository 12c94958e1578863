// The property manager's per-device area of the DeviceExtension: its lock and the value slots.
#pragma once

#include <ntkernel.h>

#include "ksutility.h"

struct PropManArea {
  KSUtilityExcluder Excluder;  // every request, the load, save and re-apply
  PUCHAR Slots;                // one 128-byte slot per catalogue row; NULL while the module is down
  // Ours: the Excluder lets a waiter through after 1.2 s, so the slots and the camera registers the handlers
  // program are also held under a mutex, which a waiter that got through still waits for.
  KMUTEX SlotLock;
  BOOLEAN SlotLockReady;
};
