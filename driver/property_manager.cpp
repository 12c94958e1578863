// The property manager: value slots per catalogue row, their persistence in the device's driver key, the
// re-application at video open and the vendor property requests. Passive level.
#include "property_manager.h"

#include "camera_properties.h"
#include "device_extension.h"
#include "registry.h"

namespace {

PropManArea& Area(DeviceExtension* extension) { return extension->PropMan; }

PUCHAR SlotOf(PUCHAR slots, ULONG index) { return slots + index * PROPERTY_SLOT_SIZE; }

// Takes the property lock: the Excluder (bounded, as every module lock of the driver) and then the slot mutex,
// which also holds a caller that the Excluder let through after its time-out.
VOID Lock(DeviceExtension* extension, const char* caller) {
  PropManArea& area = Area(extension);
  KSUtility_Excluder_Acquire(&area.Excluder, caller);
  KeWaitForSingleObject(&area.SlotLock, Executive, KernelMode, FALSE, NULL);
}

VOID Unlock(DeviceExtension* extension) {
  PropManArea& area = Area(extension);
  KeReleaseMutex(&area.SlotLock, FALSE);
  KSUtility_Excluder_Release(&area.Excluder);
}

// A request may carry the value's size or the size rounded up past the next multiple of 8 (1, 2, 3 give 8;
// 8 gives 16; 12 gives 16; 32 gives 40).
bool LengthAccepted(ULONG size, ULONG length) { return length == size || length == (size & ~7u) + 8; }

bool Persisted(const PropertyDescriptor* descriptor) { return descriptor->ReadOnly == 0; }

// Fills a work copy of a slot with the row's default (the rest of the slot stays zero).
VOID CopyDefault(ULONG index, PUCHAR work) {
  ULONG size = 0;
  const VOID* value = CamData_GetPropertyDefault(index, &size);
  RtlZeroMemory(work, PROPERTY_SLOT_SIZE);
  if (value != NULL) RtlCopyMemory(work, value, size);
}

VOID LoadLocked(DeviceExtension* extension, PUCHAR slots) {
  for (ULONG index = 0; index < CamData_GetPropertyCount(); ++index) {
    const PropertyDescriptor* descriptor = CamData_GetPropertyDescriptor(index);
    if (!Persisted(descriptor)) continue;
    PUCHAR slot = SlotOf(slots, index);
    UCHAR work[PROPERTY_SLOT_SIZE];
    RtlCopyMemory(work, slot, sizeof(work));
    // A stored value longer than the row leaves the work copy as it was (and still counts as read).
    bool usable = Registry_Device_Binary_Read(extension, descriptor->Name, work, descriptor->Size) != FALSE;
    // What the registry holds is checked as a client's value would be: an out-of-range value would reach the
    // handlers at the next re-application.
    usable = usable && mPropMan_RangeCheck(work, &descriptor->Set, descriptor->Id) == STATUS_SUCCESS;
    if (!usable) CopyDefault(index, work);
    RtlCopyMemory(slot, work, sizeof(work));
  }
}

VOID SaveLocked(DeviceExtension* extension, PUCHAR slots) {
  for (ULONG index = 0; index < CamData_GetPropertyCount(); ++index) {
    const PropertyDescriptor* descriptor = CamData_GetPropertyDescriptor(index);
    if (!Persisted(descriptor)) continue;
    Registry_Device_Binary_Write(extension, descriptor->Name, SlotOf(slots, index), descriptor->Size);
  }
}

}  // namespace

NTSTATUS PropMan_Initialise(DeviceExtension* extension) {
  PropManArea& area = Area(extension);
  KSUtility_Excluder_Initialise(&area.Excluder);
  // Bring-ups run one at a time on the plug-and-play path, and the mutex outlives every bring-up, so it is set up
  // once: no thread can be waiting on it here.
  if (!area.SlotLockReady) {
    KeInitializeMutex(&area.SlotLock, 0);
    area.SlotLockReady = TRUE;
  }

  const ULONG bytes = CamData_GetPropertyCount() * PROPERTY_SLOT_SIZE;
  PUCHAR slots = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, PROPMAN_POOL_TAG));
  if (slots == NULL) {
    area.Slots = NULL;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG index = 0; index < CamData_GetPropertyCount(); ++index) CopyDefault(index, SlotOf(slots, index));
  area.Slots = slots;
  PropMan_Load(extension);
  return STATUS_SUCCESS;
}

VOID PropMan_Terminate(DeviceExtension* extension) {
  PropManArea& area = Area(extension);
  if (!area.SlotLockReady) return;
  Lock(extension, "PropMan_Terminate");
  PUCHAR slots = area.Slots;
  area.Slots = NULL;
  if (slots != NULL) {
    SaveLocked(extension, slots);
    ExFreePoolWithTag(slots, PROPMAN_POOL_TAG);
  }
  Unlock(extension);
}

VOID PropMan_Load(DeviceExtension* extension) {
  PropManArea& area = Area(extension);
  Lock(extension, "PropMan_Load");
  if (area.Slots != NULL) LoadLocked(extension, area.Slots);
  Unlock(extension);
}

VOID PropMan_Save(DeviceExtension* extension) {
  PropManArea& area = Area(extension);
  Lock(extension, "PropMan_Save");
  if (area.Slots != NULL) SaveLocked(extension, area.Slots);
  Unlock(extension);
}

VOID PropMan_ExcuteAllSettings(DeviceExtension* extension) {
  PropManArea& area = Area(extension);
  Lock(extension, "PropMan_ExcuteAllSettings");
  if (area.Slots != NULL) {
    for (ULONG index = 0; index < CamData_GetPropertyCount(); ++index) {
      const PropertyDescriptor* descriptor = CamData_GetPropertyDescriptor(index);
      const CAMERA_PROPERTY_HANDLER handler = CamData_GetPropertyFunction(index);
      if (!Persisted(descriptor) || handler == NULL) continue;
      // The handler takes the stored value as the written data and stores it into a work copy, so the camera is
      // programmed while the slot itself stays as it is. Results are not looked at: the camera device learns a
      // failed streaming restart through its own state.
      PUCHAR slot = SlotOf(area.Slots, index);
      UCHAR work[PROPERTY_SLOT_SIZE];
      RtlCopyMemory(work, slot, sizeof(work));
      handler(extension, work, slot, descriptor->Size, 0);
    }
  }
  Unlock(extension);
}

NTSTATUS PropMan_VPIPropertyRequest(DeviceExtension* extension, const GUID* set, ULONG id, PVOID data, ULONG length,
                                    ULONG isSet) {
  ULONG index = 0;
  if (!CamData_GetPropertyIndex(set, id, &index)) return STATUS_NOT_IMPLEMENTED;
  const PropertyDescriptor* descriptor = CamData_GetPropertyDescriptor(index);
  const ULONG size = descriptor->Size;
  if (!LengthAccepted(size, length) || data == NULL) return STATUS_UNSUCCESSFUL;
  if (isSet) {
    const NTSTATUS range = mPropMan_RangeCheck(data, set, id);
    if (range != STATUS_SUCCESS) return range;
  }

  PropManArea& area = Area(extension);
  if (!area.SlotLockReady) return STATUS_DEVICE_NOT_READY;
  Lock(extension, "PropMan_VPIPropertyRequest");
  NTSTATUS status;
  if (area.Slots == NULL) {
    // The slots could not be had (or the module is down): nothing to serve.
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    PUCHAR slot = SlotOf(area.Slots, index);
    PUCHAR value = static_cast<PUCHAR>(data);
    const CAMERA_PROPERTY_HANDLER handler = CamData_GetPropertyFunction(index);
    if (handler == NULL) {
      if (isSet)
        RtlCopyMemory(slot, value, length);
      else
        RtlCopyMemory(value, slot, length);
      status = STATUS_SUCCESS;
    } else if (!isSet) {
      status = handler(extension, slot, value, size, 1);
    } else {
      // Handlers store before they program the camera. A value the handler refused, or could not apply, must not
      // stay stored (nor be persisted from there): it would be applied again at every later open.
      UCHAR previous[PROPERTY_SLOT_SIZE];
      RtlCopyMemory(previous, slot, sizeof(previous));
      status = handler(extension, slot, value, size, 0);
      if (!NT_SUCCESS(status)) RtlCopyMemory(slot, previous, sizeof(previous));
    }
  }
  Unlock(extension);
  return status;
}

NTSTATUS PropMan_DXPropertyRequest(DeviceExtension* extension, const KSPROPERTY* property, ULONG id, PVOID buffer,
                                   ULONG inSize, ULONG outSize, ULONG isSet) {
  PropManArea& area = Area(extension);
  if (!area.SlotLockReady) return STATUS_SUCCESS;
  Lock(extension, "PropMan_DXPropertyRequest");
  CameraProperty_DXPropertyRequest(extension, property, id, buffer, inSize, outSize, isSet);
  Unlock(extension);
  return STATUS_SUCCESS;
}

NTSTATUS mPropMan_RangeCheck(const VOID* data, const GUID* set, ULONG id) {
  ULONG index = 0;
  if (data == NULL || !CamData_GetPropertyIndex(set, id, &index)) return STATUS_UNSUCCESSFUL;
  const PropertyDescriptor* descriptor = CamData_GetPropertyDescriptor(index);
  if (descriptor->Kind != PROPERTY_KIND_AMPLIFIER) return STATUS_SUCCESS;
  const PropertyRange* range = CamData_GetPropertyInfo(index);
  if (range == NULL) return STATUS_UNSUCCESSFUL;
  LONG value;
  RtlCopyMemory(&value, data, sizeof(value));
  return value >= range->Minimum && value <= range->Maximum ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
