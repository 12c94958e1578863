// The kernel's registry calls (ZwCreateKey, ZwOpenKey, ZwQueryValueKey, ZwSetValueKey, ZwDeleteValueKey,
// IoOpenDeviceRegistryKey) and the key objects behind key handles. PASSIVE_LEVEL only.
#include <ntkernel.h>

#include <platform/handles.h>
#include <platform/irql.h>
#include <platform/object.h>
#include <platform/pnp_manager.h>
#include <platform/registry_store.h>
#include <platform/text.h>

#include <cstring>
#include <new>

#ifndef STATUS_REGISTRY_IO_FAILED
#define STATUS_REGISTRY_IO_FAILED ((NTSTATUS)0xC000014DL)
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000L
#endif

namespace platform::registry {

namespace {

// Holds a path, not a pointer into the store, so a handle pins nothing there: each call made
// through the handle looks the key up again and can find it gone.
struct KeyBody {
  std::string path;  // canonical
};

// Runs the destructor that matches the placement new in open_key_handle. The memory itself came
// from platform::ob::allocate and is not freed here.
void delete_key_body(void* body) { static_cast<KeyBody*>(body)->~KeyBody(); }

// The static is created once, on first use. Allocation and handle lookup both go through this
// function, so they agree on one type object.
POBJECT_TYPE key_type() {
  static POBJECT_TYPE type = platform::ob::create_type({"Key", delete_key_body, nullptr});
  return type;
}

}  // namespace

void* key_object_type() { return key_type(); }

// Specific rights pass through and generic ones are expanded: GENERIC_READ | KEY_SET_VALUE becomes
// KEY_READ | KEY_SET_VALUE. MAXIMUM_ALLOWED is granted as KEY_ALL_ACCESS. The result is what
// key_for later tests.
ACCESS_MASK map_key_access(ACCESS_MASK desired) {
  ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & GENERIC_READ) granted |= KEY_READ;
  if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
  if (desired & GENERIC_EXECUTE) granted |= KEY_EXECUTE;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) granted |= KEY_ALL_ACCESS;
  return granted;
}

// Does not look in the store, so callers create the key or check that it exists first. Expects a
// path that has been through Store::normalise.
HANDLE open_key_handle(const std::string& canonical_path, ACCESS_MASK access) {
  void* body = platform::ob::allocate(key_type(), sizeof(KeyBody));
  if (body == nullptr) return nullptr;
  // The body must be constructed before it can be dereferenced, since releasing the last reference
  // destroys the string.
  new (body) KeyBody{canonical_path};
  HANDLE handle = platform::handles::insert(body, map_key_access(access));
  ObDereferenceObject(body);  // the handle holds its own reference
  return handle;
}

// Both outputs are optional and stay untouched on failure. The path is copied while the reference
// is held, because the body may go away once it is dropped.
NTSTATUS key_of_handle(HANDLE handle, std::string* canonical_path, ACCESS_MASK* access) {
  void* body = nullptr;
  ACCESS_MASK granted = 0;
  NTSTATUS status = platform::handles::reference(handle, key_type(), &body, &granted);
  if (!NT_SUCCESS(status)) return status;
  if (canonical_path) *canonical_path = static_cast<KeyBody*>(body)->path;
  if (access) *access = granted;
  ObDereferenceObject(body);
  return STATUS_SUCCESS;
}

}  // namespace platform::registry

namespace {

namespace reg = platform::registry;

// Length counts bytes, so 10 bytes are 5 UTF-16 units; no terminator is needed. A null string or
// buffer gives an empty name, which for values selects the key's unnamed value.
std::string narrow(PCUNICODE_STRING text) {
  if (text == nullptr || text->Buffer == nullptr) return {};
  return platform::text::utf8_from_utf16(std::u16string_view(text->Buffer, text->Length / sizeof(WCHAR)));
}

// The three not-found results share one NT status, so ZwCreateKey under a missing parent also
// reports STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS status_of(reg::Result r) {
  switch (r) {
    case reg::Result::Ok: return STATUS_SUCCESS;
    case reg::Result::KeyNotFound:
    case reg::Result::ParentNotFound:
    case reg::Result::ValueNotFound: return STATUS_OBJECT_NAME_NOT_FOUND;
    case reg::Result::InvalidName: return STATUS_OBJECT_NAME_INVALID;
    case reg::Result::IoError: return STATUS_REGISTRY_IO_FAILED;
  }
  return STATUS_UNSUCCESSFUL;
}

// The canonical path named by object attributes: absolute, or relative to RootDirectory (a key handle).
NTSTATUS path_of(POBJECT_ATTRIBUTES attributes, std::string* path) {
  if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
  std::string name = narrow(attributes->ObjectName);
  if (attributes->RootDirectory != nullptr) {
    std::string root;
    NTSTATUS status = reg::key_of_handle(attributes->RootDirectory, &root, nullptr);
    if (!NT_SUCCESS(status)) return status;
    // An empty name reopens the root key itself. A relative name must not start with a backslash:
    // the join would then hold two in a row, which normalise rejects.
    name = name.empty() ? root : root + "\\" + name;
  }
  *path = reg::Store::normalise(name);
  return path->empty() ? STATUS_OBJECT_NAME_INVALID : STATUS_SUCCESS;
}

// Every bit in needed must have been granted when the handle was opened; a KEY_READ handle is
// refused for KEY_SET_VALUE.
NTSTATUS key_for(HANDLE handle, ACCESS_MASK needed, std::string* path) {
  ACCESS_MASK granted = 0;
  NTSTATUS status = reg::key_of_handle(handle, path, &granted);
  if (!NT_SUCCESS(status)) return status;
  return (granted & needed) == needed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

}  // namespace

NTKERNELAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                       PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  (void)TitleIndex;
  (void)Class;
  (void)CreateOptions;
  platform::assert_passive("ZwCreateKey");
  if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  std::string path;
  NTSTATUS status = path_of(ObjectAttributes, &path);
  if (!NT_SUCCESS(status)) return status;
  bool created = false;
  // With make_parents false, just the last component can be created; its parent has to exist.
  status = status_of(reg::machine_store()->create_key(path, false, &created));
  if (!NT_SUCCESS(status)) return status;
  HANDLE handle = reg::open_key_handle(path, DesiredAccess);
  if (handle == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *KeyHandle = handle;
  if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes) {
  platform::assert_passive("ZwOpenKey");
  if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  std::string path;
  NTSTATUS status = path_of(ObjectAttributes, &path);
  if (!NT_SUCCESS(status)) return status;
  if (!reg::machine_store()->key_exists(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  HANDLE handle = reg::open_key_handle(path, DesiredAccess);
  if (handle == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *KeyHandle = handle;
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                           KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                           PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  platform::assert_passive("ZwQueryValueKey");
  std::string path;
  NTSTATUS status = key_for(KeyHandle, KEY_QUERY_VALUE, &path);
  if (!NT_SUCCESS(status)) return status;
  // Partial information is the one layout supported, and ResultLength is mandatory.
  if (KeyValueInformationClass != KeyValuePartialInformation || ResultLength == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  reg::Value value;
  status = status_of(reg::machine_store()->query_value(path, narrow(ValueName), &value));
  if (!NT_SUCCESS(status)) return status;
  constexpr ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  // Summed in 64 bits so that a huge value cannot wrap the ULONG result. A 4-byte value needs 12 +
  // 4 = 16 bytes.
  uint64_t needed = uint64_t{header} + value.data.size();
  if (needed > 0xFFFFFFFFu) return STATUS_INSUFFICIENT_RESOURCES;
  *ResultLength = static_cast<ULONG>(needed);
  // The required size is already stored, so a caller can probe with Length 0, read 16 for a 4-byte
  // value and call again.
  if (Length < header) return STATUS_BUFFER_TOO_SMALL;
  if (KeyValueInformation == nullptr) return STATUS_INVALID_PARAMETER;
  auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
  info->TitleIndex = 0;
  info->Type = value.type;
  info->DataLength = static_cast<ULONG>(value.data.size());
  // With 12 to 15 bytes for that value, the caller gets the type and data length but no data
  // bytes.
  if (Length < needed) return STATUS_BUFFER_OVERFLOW;
  if (!value.data.empty()) std::memcpy(info->Data, value.data.data(), value.data.size());
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                         PVOID Data, ULONG DataSize) {
  (void)TitleIndex;
  platform::assert_passive("ZwSetValueKey");
  std::string path;
  NTSTATUS status = key_for(KeyHandle, KEY_SET_VALUE, &path);
  if (!NT_SUCCESS(status)) return status;
  // Checked here because the store would answer InvalidName, which would reach the caller as a bad
  // name. Null data with size zero is valid and stores an empty value.
  if (Data == nullptr && DataSize != 0) return STATUS_INVALID_PARAMETER;
  return status_of(reg::machine_store()->set_value(path, narrow(ValueName), Type, Data, DataSize));
}

NTKERNELAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  platform::assert_passive("ZwDeleteValueKey");
  std::string path;
  // Deleting a value needs the same right as writing one.
  NTSTATUS status = key_for(KeyHandle, KEY_SET_VALUE, &path);
  if (!NT_SUCCESS(status)) return status;
  return status_of(reg::machine_store()->delete_value(path, narrow(ValueName)));
}

NTKERNELAPI NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                   ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey) {
  platform::assert_passive("IoOpenDeviceRegistryKey");
  if (DevInstRegKey == nullptr) return STATUS_INVALID_PARAMETER;
  std::string instance = platform::pnp::instance_id(DeviceObject);
  if (instance.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  // The instance's keys live under its enumeration key, named by the instance id, so a device keeps them across
  // replugs and port cycles (and across runs: the store is on disk).
  std::string path = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance;
  // The type is compared as a whole, so a value combined with further flags ends in the default
  // case.
  switch (DevInstKeyType) {
    case PLUGPLAY_REGKEY_DEVICE: path += "\\Device Parameters"; break;
    case PLUGPLAY_REGKEY_DRIVER: path += "\\Driver"; break;
    default: return STATUS_INVALID_PARAMETER;
  }
  path = reg::Store::normalise(path);
  if (path.empty()) return STATUS_OBJECT_NAME_INVALID;
  // Unlike ZwCreateKey, this passes make_parents as true: the first open for a device creates the
  // whole missing chain down to this key.
  NTSTATUS status = status_of(reg::machine_store()->create_key(path, true));
  if (!NT_SUCCESS(status)) return status;
  HANDLE handle = reg::open_key_handle(path, DesiredAccess);
  if (handle == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *DevInstRegKey = handle;
  return STATUS_SUCCESS;
}
