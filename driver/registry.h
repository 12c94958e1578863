// The driver's registry access: 32-bit values under an absolute key path that is created when missing, binary
// values in the device instance's driver key, and binary values under an existing absolute key path.
// Passive level only.
#pragma once

#include <ntkernel.h>

struct DeviceExtension;

// Pool tag "reg " of the query buffers.
constexpr ULONG REGISTRY_POOL_TAG = 0x20676572;

NTSTATUS Registry_Read(PCWSTR path, PCWSTR valueName, ULONG* value);
NTSTATUS Registry_Write(PCWSTR path, PCWSTR valueName, ULONG value);
BOOLEAN Registry_Device_Binary_Read(DeviceExtension* extension, const char* valueName, PVOID buffer, ULONG size);
BOOLEAN Registry_Device_Binary_Write(DeviceExtension* extension, const char* valueName, const VOID* data, ULONG size);
NTSTATUS Registry_Binary_Read(PCWSTR path, PCWSTR valueName, PVOID buffer, ULONG size, ULONG* lengthRead);
NTSTATUS Registry_Binary_Write(PCWSTR path, PCWSTR valueName, const VOID* data, ULONG size);
