// The driver's registry access: DWORD values under absolute paths (created when missing), binary values in the
// device instance's driver key and under existing absolute paths. Passive level only.
#include "registry.h"

#include "device_extension.h"

namespace {

// Device-key value names are 8-bit text of at most this many characters (the width of a property name).
constexpr ULONG mRegistry_MaxDeviceValueName = 31;

VOID mRegistry_Attributes(OBJECT_ATTRIBUTES* attributes, PUNICODE_STRING name) {
  InitializeObjectAttributes(attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
}

BOOLEAN mRegistry_CheckKeyExists(PUNICODE_STRING path) {
  OBJECT_ATTRIBUTES attributes;
  mRegistry_Attributes(&attributes, path);
  HANDLE key = NULL;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes))) return FALSE;
  ZwClose(key);
  return TRUE;
}

// Creates (or opens) one key as a non-volatile key with full access, and closes it again.
NTSTATUS mRegistry_CreateSubKey(PUNICODE_STRING path) {
  OBJECT_ATTRIBUTES attributes;
  mRegistry_Attributes(&attributes, path);
  HANDLE key = NULL;
  ULONG disposition = 0;
  NTSTATUS status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, &disposition);
  if (NT_SUCCESS(status)) ZwClose(key);
  return status;
}

// Makes the key path exist, creating every missing key from the root down. Each prefix is a counted string over
// the caller's text, which is left as it is.
NTSTATUS mRegistry_ConstructPath(PCWSTR path) {
  UNICODE_STRING whole;
  RtlInitUnicodeString(&whole, path);
  if (mRegistry_CheckKeyExists(&whole)) return STATUS_SUCCESS;
  const USHORT characters = whole.Length / sizeof(WCHAR);
  for (USHORT i = 1; i < characters; ++i) {
    if (path[i] != u'\\') continue;
    UNICODE_STRING prefix;
    prefix.Buffer = const_cast<PWSTR>(path);
    prefix.Length = static_cast<USHORT>(i * sizeof(WCHAR));
    prefix.MaximumLength = prefix.Length;
    NTSTATUS status = mRegistry_CreateSubKey(&prefix);
    if (!NT_SUCCESS(status)) return status;
  }
  return mRegistry_CreateSubKey(&whole);
}

NTSTATUS mRegistry_OpenPath(PCWSTR path, ACCESS_MASK access, HANDLE* key) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  mRegistry_Attributes(&attributes, &name);
  return ZwOpenKey(key, access, &attributes);
}

// Widens an 8-bit value name; FALSE when it is longer than a property name may be.
BOOLEAN mRegistry_WidenName(const char* text, WCHAR (&wide)[mRegistry_MaxDeviceValueName + 1]) {
  ULONG i = 0;
  for (; text[i] != '\0'; ++i) {
    if (i == mRegistry_MaxDeviceValueName) return FALSE;
    wide[i] = static_cast<WCHAR>(static_cast<UCHAR>(text[i]));
  }
  wide[i] = 0;
  return TRUE;
}

enum class mRegistryRead { Copied, Missing, TooLarge, NoMemory };

// Reads a value of any type: its size first, then the data into a pool buffer, copied to the caller's buffer
// when it fits there. A stored value longer than the caller's buffer leaves that buffer as it was.
mRegistryRead mRegistry_ReadBinary(HANDLE key, PCWSTR valueName, PVOID buffer, ULONG size, ULONG* lengthRead) {
  *lengthRead = 0;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  ULONG needed = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, NULL, 0, &needed);
  if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW && !NT_SUCCESS(status))
    return mRegistryRead::Missing;
  if (needed == 0) return mRegistryRead::Missing;
  auto* information =
      static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(ExAllocatePoolWithTag(PagedPool, needed, REGISTRY_POOL_TAG));
  if (information == NULL) return mRegistryRead::NoMemory;
  mRegistryRead outcome = mRegistryRead::Missing;
  ULONG got = 0;
  status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, information, needed, &got);
  if (NT_SUCCESS(status)) {
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    // The data must lie inside what the query returned as well as fit the caller's buffer.
    if (static_cast<ULONGLONG>(header) + information->DataLength > needed || information->DataLength > size) {
      outcome = mRegistryRead::TooLarge;
    } else {
      RtlCopyMemory(buffer, information->Data, information->DataLength);
      *lengthRead = information->DataLength;
      outcome = mRegistryRead::Copied;
    }
  }
  ExFreePoolWithTag(information, REGISTRY_POOL_TAG);
  return outcome;
}

NTSTATUS mRegistry_SetValue(HANDLE key, PCWSTR valueName, ULONG type, const VOID* data, ULONG size) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  return ZwSetValueKey(key, &name, 0, type, const_cast<PVOID>(data), size);
}

}  // namespace

NTSTATUS Registry_Read(PCWSTR path, PCWSTR valueName, ULONG* value) {
  *value = 0;
  if (!NT_SUCCESS(mRegistry_ConstructPath(path))) return STATUS_UNSUCCESSFUL;
  HANDLE key = NULL;
  if (!NT_SUCCESS(mRegistry_OpenPath(path, KEY_ALL_ACCESS, &key))) return STATUS_UNSUCCESSFUL;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  UCHAR room[offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(ULONG)] __attribute__((aligned(4)));
  auto* information = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(room);
  ULONG got = 0;
  // A missing value, or one that is not four bytes long, reads as 0.
  if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, information, sizeof(room), &got)) &&
      information->DataLength == sizeof(ULONG))
    RtlCopyMemory(value, information->Data, sizeof(ULONG));
  ZwClose(key);
  return STATUS_SUCCESS;
}

NTSTATUS Registry_Write(PCWSTR path, PCWSTR valueName, ULONG value) {
  if (!NT_SUCCESS(mRegistry_ConstructPath(path))) return STATUS_UNSUCCESSFUL;
  HANDLE key = NULL;
  if (!NT_SUCCESS(mRegistry_OpenPath(path, KEY_ALL_ACCESS, &key))) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = mRegistry_SetValue(key, valueName, REG_DWORD, &value, sizeof(value));
  ZwClose(key);
  return status;
}

BOOLEAN Registry_Device_Binary_Read(DeviceExtension* extension, const char* valueName, PVOID buffer, ULONG size) {
  WCHAR name[mRegistry_MaxDeviceValueName + 1];
  if (!mRegistry_WidenName(valueName, name)) return FALSE;
  HANDLE key = NULL;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS,
                                          &key)))
    return FALSE;
  ULONG length = 0;
  const mRegistryRead outcome = mRegistry_ReadBinary(key, name, buffer, size, &length);
  ZwClose(key);
  return outcome == mRegistryRead::Copied || outcome == mRegistryRead::TooLarge;
}

BOOLEAN Registry_Device_Binary_Write(DeviceExtension* extension, const char* valueName, const VOID* data, ULONG size) {
  WCHAR name[mRegistry_MaxDeviceValueName + 1];
  if (!mRegistry_WidenName(valueName, name)) return FALSE;
  HANDLE key = NULL;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS,
                                          &key)))
    return FALSE;
  const NTSTATUS status = mRegistry_SetValue(key, name, REG_BINARY, data, size);
  ZwClose(key);
  return NT_SUCCESS(status);
}

NTSTATUS Registry_Binary_Read(PCWSTR path, PCWSTR valueName, PVOID buffer, ULONG size, ULONG* lengthRead) {
  *lengthRead = 0;
  HANDLE key = NULL;
  if (!NT_SUCCESS(mRegistry_OpenPath(path, KEY_READ, &key))) return STATUS_UNSUCCESSFUL;
  const mRegistryRead outcome = mRegistry_ReadBinary(key, valueName, buffer, size, lengthRead);
  ZwClose(key);
  switch (outcome) {
    case mRegistryRead::Copied:
    case mRegistryRead::TooLarge:
      return STATUS_SUCCESS;
    case mRegistryRead::NoMemory:
      return STATUS_INSUFFICIENT_RESOURCES;
    case mRegistryRead::Missing:
    default:
      return STATUS_OBJECT_NAME_NOT_FOUND;
  }
}

NTSTATUS Registry_Binary_Write(PCWSTR path, PCWSTR valueName, const VOID* data, ULONG size) {
  HANDLE key = NULL;
  if (!NT_SUCCESS(mRegistry_OpenPath(path, KEY_ALL_ACCESS, &key))) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = mRegistry_SetValue(key, valueName, REG_BINARY, data, size);
  ZwClose(key);
  return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
