// The kernel's registry calls (passive level only): keys opened by absolute path from "\Registry" (always
// case-insensitive), their values, and a device instance's own keys. The keys live in the machine's one
// registry store (platform/registry_store.h), shared with user mode; key handles are handles of the process's
// handle table and are closed with ZwClose.
#pragma once

#include <nt/basetypes.h>
#include <nt/ob.h>
#include <nt/objects.h>
#include <nt/rtl.h>
#include <nt/status.h>

// Key access rights.
#ifndef KEY_QUERY_VALUE
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#endif
#ifndef KEY_READ
#define KEY_READ 0x00020019
#define KEY_WRITE 0x00020006
#define KEY_EXECUTE 0x00020019
#define KEY_ALL_ACCESS 0x000F003F
#endif

// Value types.
#ifndef REG_NONE
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#endif

// Create options and dispositions.
#ifndef REG_OPTION_NON_VOLATILE
#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002
#endif

typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12, "the partial information header is 12 bytes");

// Creates a key (its parent must exist; "\Registry" and "\Registry\Machine" always do) or opens it when present.
// *Disposition (optional): REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
NTKERNELAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                       PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
// STATUS_OBJECT_NAME_NOT_FOUND for a missing key.
NTKERNELAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes);
// KeyValuePartialInformation: the 12-byte header {TitleIndex, Type, DataLength} and the data. *ResultLength is
// always 12 + the data's size; less room than the header gives STATUS_BUFFER_TOO_SMALL, room for the header but
// not the data STATUS_BUFFER_OVERFLOW (the header is written); a missing value STATUS_OBJECT_NAME_NOT_FOUND.
NTKERNELAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                           KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                           PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                                         ULONG Type, PVOID Data, ULONG DataSize);
NTKERNELAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);

// Selectors of IoOpenDeviceRegistryKey.
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// Opens (creating it when missing) a device instance's own key: PLUGPLAY_REGKEY_DRIVER is its driver key,
// PLUGPLAY_REGKEY_DEVICE its hardware key ("Device Parameters"). One key per instance id, so it survives a
// replug and a port cycle. The PDO must be one the PnP manager knows (else STATUS_INVALID_DEVICE_REQUEST).
NTKERNELAPI NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                   ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);
