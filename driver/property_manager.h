// The property manager: the current value of every catalogue property, persisted per camera in the device's
// driver key, re-applied to the camera whenever video opens, and read or written by set GUID and id. Passive
// level; every entry but the start runs under the property lock.
#pragma once

#include <ntkernel.h>
#include <ks/stream_class.h>

struct DeviceExtension;

// Pool tag "prop" of the value slots.
constexpr ULONG PROPMAN_POOL_TAG = 0x706F7270;

// Brings the slots up with the defaults, then the persisted values. STATUS_INSUFFICIENT_RESOURCES without
// memory for them (requests are then refused).
NTSTATUS PropMan_Initialise(DeviceExtension* extension);
// Persists the values and frees the slots.
VOID PropMan_Terminate(DeviceExtension* extension);
// Reads the persisted values into the slots; a value that is missing or out of range gives the default.
VOID PropMan_Load(DeviceExtension* extension);
// Writes the value of every persisted property to the device's driver key.
VOID PropMan_Save(DeviceExtension* extension);
// Programs the open camera with every stored property that is persisted and has a handler, in catalogue order
// (the last one, "Maximum Alternate", starts streaming). The stored values are left as they are.
VOID PropMan_ExcuteAllSettings(DeviceExtension* extension);
// A vendor property read (isSet 0) or write (isSet 1) of `length` bytes at `data`. STATUS_NOT_IMPLEMENTED for a
// set and id outside the catalogue, STATUS_UNSUCCESSFUL for a wrong length or a value out of range. A write the
// property's handler fails leaves the stored value as it was.
NTSTATUS PropMan_VPIPropertyRequest(DeviceExtension* extension, const GUID* set, ULONG id, PVOID data, ULONG length,
                                    ULONG isSet);
// A request for a property set outside the camera's own: success, no effect.
NTSTATUS PropMan_DXPropertyRequest(DeviceExtension* extension, const KSPROPERTY* property, ULONG id, PVOID buffer,
                                   ULONG inSize, ULONG outSize, ULONG isSet);
// Range test of a value about to be written (or read back from the registry).
NTSTATUS mPropMan_RangeCheck(const VOID* data, const GUID* set, ULONG id);
