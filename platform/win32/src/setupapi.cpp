// The setup API's interface enumeration: a snapshot of the enabled interfaces of a class on present devices,
// taken from the PnP manager when the set is made. Any thread at PASSIVE_LEVEL.
#include "internal.h"

#include <platform/machine.h>
#include <platform/pnp_manager.h>

#include <cstring>
#include <mutex>
#include <set>

using namespace platform::win32::internal;

namespace {

// Keeps device interface lists behind opaque handles. SetupDiGetClassDevsA builds a set and enters
// its address in a process-wide registry; that address is the handle, and the other calls look it
// up there before touching the set. A caller enumerates by index to fill a record, passes that
// record to the detail call to get the device path, and finally destroys the set. The record
// carries only a position, so it has meaning only together with the set that filled it.
struct DeviceInfoSet {
  GUID interface_class;
  std::vector<platform::pnp::InterfaceInfo> interfaces;
};

// Guards membership of the registry only. A set's contents are filled before it is inserted and
// are not changed afterwards.
std::mutex g_sets_mutex;
// Allocated once and never destroyed, so calls made while static objects are being torn down still
// find a live registry.
std::set<DeviceInfoSet*>& sets() {
  static auto* s = new std::set<DeviceInfoSet*>;
  return *s;
}

// The handle is compared by address and not dereferenced, so null, INVALID_HANDLE_VALUE or a
// foreign pointer yields nullptr.
DeviceInfoSet* find_set(HDEVINFO handle) {
  std::lock_guard<std::mutex> g(g_sets_mutex);
  auto* set = static_cast<DeviceInfoSet*>(handle);
  return sets().count(set) ? set : nullptr;
}

// The interface a record names (its Reserved word holds index + 1 in the set).
const platform::pnp::InterfaceInfo* find_interface(DeviceInfoSet* set, PSP_DEVICE_INTERFACE_DATA data) {
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return nullptr;
  ULONG_PTR index = data->Reserved;
  // Zero marks a record that no enumeration has filled. With three interfaces, 1 to 3 are accepted
  // and map to elements 0 to 2.
  if (index == 0 || index > set->interfaces.size()) return nullptr;
  return &set->interfaces[index - 1];
}

}  // namespace

WINBASEAPI HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent,
                                                DWORD Flags) {
  (void)hwndParent;
  // Only what the system's clients ask: the present devices' interfaces of one class.
  if (ClassGuid == nullptr || Enumerator != nullptr) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  // Both flags are required together; either one alone is refused.
  if ((Flags & (DIGCF_DEVICEINTERFACE | DIGCF_PRESENT)) != (DIGCF_DEVICEINTERFACE | DIGCF_PRESENT) ||
      (Flags & DIGCF_ALLCLASSES)) {
    return fail(ERROR_INVALID_FLAGS, INVALID_HANDLE_VALUE);
  }
  platform::machine::ensure_booted();
  // The list is copied once here, before the lock is taken, so the device query does not run under
  // g_sets_mutex.
  auto* set = new DeviceInfoSet{*ClassGuid, platform::pnp::present_interfaces(*ClassGuid)};
  std::lock_guard<std::mutex> g(g_sets_mutex);
  sets().insert(set);
  return set;
}

WINBASEAPI HDEVINFO WINAPI SetupDiGetClassDevs(const GUID* ClassGuid, LPCSTR Enumerator, HWND hwndParent,
                                               DWORD Flags) {
  return SetupDiGetClassDevsA(ClassGuid, Enumerator, hwndParent, Flags);
}

WINBASEAPI BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  ::DeviceInfoSet* set = find_set(DeviceInfoSet);
  if (set == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
  if (DeviceInfoData != nullptr || InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr) {
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER, FALSE);
  // A different class ends the enumeration just as an index past the end does. Callers count up
  // from 0 until this error; an empty set gives it at once.
  if (!IsEqualGUID(*InterfaceClassGuid, set->interface_class) || MemberIndex >= set->interfaces.size()) {
    return fail(ERROR_NO_MORE_ITEMS, FALSE);
  }
  DeviceInterfaceData->InterfaceClassGuid = set->interface_class;
  DeviceInterfaceData->Flags = SPINT_ACTIVE;
  DeviceInterfaceData->Reserved = MemberIndex + 1;
  return TRUE;
}

WINBASEAPI BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                        DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                        PSP_DEVINFO_DATA DeviceInfoData) {
  ::DeviceInfoSet* set = find_set(DeviceInfoSet);
  if (set == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
  const platform::pnp::InterfaceInfo* info = find_interface(set, DeviceInterfaceData);
  if (info == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  // The path starts right after the cbSize field, at offset 4, so a 20-character path needs 4 + 20
  // + 1 = 25 bytes.
  constexpr DWORD header = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
  DWORD needed = header + static_cast<DWORD>(info->user_path.size()) + 1;
  // The sizing call: a null buffer with size 0 reports the needed size and still returns FALSE.
  if (DeviceInterfaceDetailData == nullptr) {
    if (DeviceInterfaceDetailDataSize != 0) return fail(ERROR_INVALID_USER_BUFFER, FALSE);
    if (RequiredSize) *RequiredSize = needed;
    return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  // cbSize is the size of the fixed structure, not of the buffer; the buffer's own size must leave
  // room for at least one path byte.
  if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) ||
      DeviceInterfaceDetailDataSize <= header) {
    return fail(ERROR_INVALID_USER_BUFFER, FALSE);
  }
  // Written before the size check, so a caller whose buffer is too small learns what to allocate.
  if (RequiredSize) *RequiredSize = needed;
  if (DeviceInterfaceDetailDataSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(DeviceInterfaceDetailData->DevicePath, info->user_path.c_str(), info->user_path.size() + 1);
  if (DeviceInfoData != nullptr) {
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER, FALSE);
    DeviceInfoData->ClassGuid = GUID{};
    // The one-based position in this set serves as the instance number, so equal numbers from
    // different sets need not mean the same device.
    DeviceInfoData->DevInst = static_cast<DWORD>(DeviceInterfaceData->Reserved);
    DeviceInfoData->Reserved = 0;
  }
  return TRUE;
}

WINBASEAPI BOOL WINAPI SetupDiGetDeviceInterfaceDetail(HDEVINFO DeviceInfoSet,
                                                       PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                       PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                       DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                       PSP_DEVINFO_DATA DeviceInfoData) {
  return SetupDiGetDeviceInterfaceDetailA(DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
                                          DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData);
}

WINBASEAPI BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  std::lock_guard<std::mutex> g(g_sets_mutex);
  auto* set = static_cast<::DeviceInfoSet*>(DeviceInfoSet);
  // Erasing first makes a repeated destroy fail here instead of deleting twice.
  if (!sets().erase(set)) return fail(ERROR_INVALID_HANDLE, FALSE);
  delete set;
  return TRUE;
}
