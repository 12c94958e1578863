// The user-mode registry over the machine's registry store: predefined roots, key handles shared with the
// kernel's (handle table), and 8-bit names and strings (Latin-1) converted to the store's UTF-8 names and
// UTF-16 string data, so kernel mode and user mode see the same keys, values and texts. PASSIVE_LEVEL.
#include "internal.h"

#include <platform/handles.h>
#include <platform/registry_store.h>

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

using namespace platform::win32::internal;
namespace reg = platform::registry;

namespace {

// A null pointer gives the same empty string as "". Bytes below 0x80 are copied; the others become
// two bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string utf8_from_latin1(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  // The unsigned view matters: with a signed char, bytes from 0x80 up would be negative, pass the
  // test below and be copied unconverted.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x80) {
      out += static_cast<char>(*p);
    } else {
      out += static_cast<char>(0xC0 | (*p >> 6));
      out += static_cast<char>(0x80 | (*p & 0x3F));
    }
  }
  return out;
}

std::atomic<bool> g_deny_machine_writes{false};

// HKEY_CURRENT_USER: the user named by QDC_USER_NAME (a name without backslashes), else the Linux user.
std::string current_user_path() {
  const char* name = std::getenv("QDC_USER_NAME");
  if (name == nullptr || *name == '\0' || std::strchr(name, '\\') != nullptr) return reg::current_user_path();
  return std::string(reg::kUsersPath) + "\\" + utf8_from_latin1(name);
}

bool is_machine_path(const std::string& path) {
  std::string_view machine = reg::kMachinePath;
  return path.size() >= machine.size() && strncasecmp(path.c_str(), machine.data(), machine.size()) == 0 &&
         (path.size() == machine.size() || path[machine.size()] == '\\');
}

// A user-mode write under HKEY_LOCAL_MACHINE refused by the test switch.
bool machine_write_denied(const std::string& path) { return g_deny_machine_writes.load() && is_machine_path(path); }

constexpr ACCESS_MASK kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;

// The types whose data is converted between 8-bit and UTF-16. RegSetValueExA and RegQueryValueExA
// must agree on this test, or a text would be widened on one side and not narrowed on the other.
bool is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The key a handle names: a predefined root (full access) or a key handle.
LONG resolve(HKEY key, std::string* path, ACCESS_MASK* access) {
  switch (reinterpret_cast<ULONG_PTR>(key)) {
    case 0x80000002UL:
      *path = std::string(reg::kMachinePath);
      *access = KEY_ALL_ACCESS;
      return ERROR_SUCCESS;
    case 0x80000003UL:
      *path = std::string(reg::kUsersPath);
      *access = KEY_ALL_ACCESS;
      return ERROR_SUCCESS;
    case 0x80000001UL:
      *path = current_user_path();
      *access = KEY_ALL_ACCESS;
      break;
    case 0x80000000UL:
      *path = std::string(reg::kMachinePath) + "\\Software\\Classes";
      *access = KEY_ALL_ACCESS;
      break;
    default: {
      NTSTATUS status = reg::key_of_handle(key, path, access);
      return NT_SUCCESS(status) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    }
  }
  // The per-user and classes roots are made on first use.
  return reg::machine_store()->create_key(*path, true) == reg::Result::Ok ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

// base + "\" + sub_key as a canonical path; one trailing backslash is allowed, a leading one is not.
LONG sub_path(const std::string& base, LPCSTR sub_key, std::string* path) {
  // A null or empty sub_key names the base key itself.
  std::string sub = utf8_from_latin1(sub_key);
  // The trailing backslash goes first, so a lone "\" becomes empty and names the base key, while
  // "\A" still starts with a backslash and is refused.
  if (!sub.empty() && sub.back() == '\\') sub.pop_back();
  if (!sub.empty() && sub.front() == '\\') return ERROR_BAD_PATHNAME;
  *path = reg::Store::normalise(sub.empty() ? base : base + "\\" + sub);
  // An empty result from normalise stands for a path that cannot be used.
  return path->empty() ? ERROR_BAD_PATHNAME : ERROR_SUCCESS;
}

// Missing keys, parents and values share one Win32 code, so a caller cannot tell from
// ERROR_FILE_NOT_FOUND which of them was absent.
LONG error_of(reg::Result r) {
  switch (r) {
    case reg::Result::Ok: return ERROR_SUCCESS;
    case reg::Result::KeyNotFound:
    case reg::Result::ParentNotFound:
    case reg::Result::ValueNotFound: return ERROR_FILE_NOT_FOUND;
    case reg::Result::InvalidName: return ERROR_INVALID_PARAMETER;
    case reg::Result::IoError: return ERROR_REGISTRY_IO_FAILED;
  }
  // Reached only by a result without a case above. With no default label, the compiler can still
  // warn when an enumerator is added and not mapped.
  return ERROR_GEN_FAILURE;
}

LONG value_key(HKEY key, ACCESS_MASK needed, std::string* path) {
  ACCESS_MASK access = 0;
  LONG error = resolve(key, path, &access);
  if (error != ERROR_SUCCESS) return error;
  if ((needed & kWriteRights) && machine_write_denied(*path)) return ERROR_ACCESS_DENIED;
  return (access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

}  // namespace

WINBASEAPI LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                     PHKEY phkResult) {
  (void)ulOptions;
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  std::string base, path;
  ACCESS_MASK access = 0;
  if (LONG e = resolve(hKey, &base, &access); e != ERROR_SUCCESS) return e;
  if (LONG e = sub_path(base, lpSubKey, &path); e != ERROR_SUCCESS) return e;
  if (!reg::machine_store()->key_exists(path)) return ERROR_FILE_NOT_FOUND;
  if ((reg::map_key_access(samDesired) & kWriteRights) && machine_write_denied(path)) return ERROR_ACCESS_DENIED;
  HANDLE handle = reg::open_key_handle(path, samDesired);
  if (handle == nullptr) return ERROR_NO_SYSTEM_RESOURCES;
  *phkResult = handle;
  return ERROR_SUCCESS;
}

// The name without a suffix is a real exported function here, not a macro, so callers can link to
// either name.
WINBASEAPI LONG WINAPI RegOpenKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                    PHKEY phkResult) {
  return RegOpenKeyExA(hKey, lpSubKey, ulOptions, samDesired, phkResult);
}

WINBASEAPI LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                       REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                       PHKEY phkResult, LPDWORD lpdwDisposition) {
  (void)Reserved;
  (void)lpClass;
  (void)dwOptions;
  (void)lpSecurityAttributes;
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  std::string base, path;
  ACCESS_MASK access = 0;
  if (LONG e = resolve(hKey, &base, &access); e != ERROR_SUCCESS) return e;
  if (LONG e = sub_path(base, lpSubKey, &path); e != ERROR_SUCCESS) return e;
  if (machine_write_denied(path) &&
      ((reg::map_key_access(samDesired) & kWriteRights) || !reg::machine_store()->key_exists(path))) {
    return ERROR_ACCESS_DENIED;
  }
  bool created = false;
  if (LONG e = error_of(reg::machine_store()->create_key(path, true, &created)); e != ERROR_SUCCESS) return e;
  HANDLE handle = reg::open_key_handle(path, samDesired);
  if (handle == nullptr) return ERROR_NO_SYSTEM_RESOURCES;
  *phkResult = handle;
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

WINBASEAPI LONG WINAPI RegCreateKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                      REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                      PHKEY phkResult, LPDWORD lpdwDisposition) {
  return RegCreateKeyExA(hKey, lpSubKey, Reserved, lpClass, dwOptions, samDesired, lpSecurityAttributes, phkResult,
                         lpdwDisposition);
}

// Reads a value in the usual two steps: a call with a null lpData reports the size, a second call
// with a buffer of that size copies the data. Sizes are counted after conversion, in the bytes the
// caller will receive.
WINBASEAPI LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                        LPBYTE lpData, LPDWORD lpcbData) {
  (void)lpReserved;
  // A buffer without a size gives no way to know its capacity.
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  std::string path;
  if (LONG e = value_key(hKey, KEY_QUERY_VALUE, &path); e != ERROR_SUCCESS) return e;
  reg::Value value;
  if (LONG e = error_of(reg::machine_store()->query_value(path, utf8_from_latin1(lpValueName), &value));
      e != ERROR_SUCCESS) {
    return e;
  }
  std::vector<uint8_t> bytes;
  // Two stored bytes give one returned byte: "AB" with its terminator takes 6 bytes in the store
  // and 3 here. An odd last byte is not half a character to guess at and is dropped.
  if (is_string_type(value.type)) {
    // Stored as UTF-16; the 8-bit caller gets one byte per character ('?' outside Latin-1).
    for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
      // The low byte comes first: 0x41 0x00 gives 0x0041 and returns 'A', while 0xAC 0x20 gives
      // 0x20AC, which is above 0xFF and returns '?'.
      char16_t c = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
      bytes.push_back(c < 0x100 ? static_cast<uint8_t>(c) : static_cast<uint8_t>('?'));
    }
  } else {
    bytes = value.data;
  }
  // Set before the buffer is checked, so the type is also known after a size query or
  // ERROR_MORE_DATA.
  if (lpType) *lpType = value.type;
  DWORD needed = static_cast<DWORD>(bytes.size());
  // With both lpData and lpcbData null, the call only tests that the value exists and reports its
  // type.
  if (lpData == nullptr) {
    if (lpcbData) *lpcbData = needed;
    return ERROR_SUCCESS;
  }
  // Nothing is copied in part: a 4-byte buffer for 6 bytes stays untouched, and *lpcbData becomes
  // 6 for the next try.
  if (*lpcbData < needed) {
    *lpcbData = needed;
    return ERROR_MORE_DATA;
  }
  // The data pointer of an empty vector may be null, which memcpy does not allow even for a length
  // of zero.
  if (!bytes.empty()) std::memcpy(lpData, bytes.data(), bytes.size());
  *lpcbData = needed;
  return ERROR_SUCCESS;
}

WINBASEAPI LONG WINAPI RegQueryValueEx(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                       LPBYTE lpData, LPDWORD lpcbData) {
  return RegQueryValueExA(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
}

// Stores a value, widening text so that RegQueryValueExA can narrow it again. The handle must
// carry KEY_SET_VALUE.
WINBASEAPI LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                      const BYTE* lpData, DWORD cbData) {
  (void)Reserved;
  // Null data with a length of zero is accepted and stores an empty value.
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  std::string path;
  if (LONG e = value_key(hKey, KEY_SET_VALUE, &path); e != ERROR_SUCCESS) return e;
  std::vector<uint8_t> bytes;
  if (is_string_type(dwType)) {
    // Each Latin-1 byte is its own UTF-16 code unit with a zero high byte, so 3 bytes become 6. No
    // terminator is added: it is stored only if cbData counts it.
    for (DWORD i = 0; i < cbData; ++i) {
      bytes.push_back(lpData[i]);
      bytes.push_back(0);
    }
  } else if (cbData != 0) {
    bytes.assign(lpData, lpData + cbData);
  }
  return error_of(
      reg::machine_store()->set_value(path, utf8_from_latin1(lpValueName), dwType, bytes.data(), bytes.size()));
}

WINBASEAPI LONG WINAPI RegSetValueEx(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                     DWORD cbData) {
  return RegSetValueExA(hKey, lpValueName, Reserved, dwType, lpData, cbData);
}

// Deleting needs the same KEY_SET_VALUE right as writing. A value that is not there comes back as
// ERROR_FILE_NOT_FOUND through error_of.
WINBASEAPI LONG WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  std::string path;
  if (LONG e = value_key(hKey, KEY_SET_VALUE, &path); e != ERROR_SUCCESS) return e;
  return error_of(reg::machine_store()->delete_value(path, utf8_from_latin1(lpValueName)));
}

WINBASEAPI LONG WINAPI RegDeleteValue(HKEY hKey, LPCSTR lpValueName) { return RegDeleteValueA(hKey, lpValueName); }

WINBASEAPI LONG WINAPI RegCloseKey(HKEY hKey) {
  ULONG_PTR value = reinterpret_cast<ULONG_PTR>(hKey);
  if (value >= 0x80000000UL && value <= 0x80000003UL) return ERROR_SUCCESS;
  if (!NT_SUCCESS(reg::key_of_handle(hKey, nullptr, nullptr))) return ERROR_INVALID_HANDLE;
  key_handle_closing(hKey);
  return NT_SUCCESS(platform::handles::close(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace platform::win32 {

void deny_machine_registry_writes(bool deny) { g_deny_machine_writes.store(deny); }

}  // namespace platform::win32
