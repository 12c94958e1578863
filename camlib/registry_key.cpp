// The registry key class, the debug settings read at start-up and the error-bit log.
#include "services.h"

#include <cstring>

int RegistryKey::Open(HKEY root, const char* subKey, bool create, bool readOnly) {
  Close();
  const REGSAM access = readOnly ? KEY_READ : KEY_ALL_ACCESS;
  HKEY key = nullptr;
  const LONG result = create ? RegCreateKeyExA(root, subKey, 0, const_cast<LPSTR>(""), REG_OPTION_NON_VOLATILE,
                                               access, nullptr, &key, nullptr)
                             : RegOpenKeyExA(root, subKey, 0, access, &key);
  if (result != ERROR_SUCCESS) return 0;
  key_ = key;
  return 1;
}

void RegistryKey::Close() {
  if (key_ != nullptr) RegCloseKey(key_);
  key_ = nullptr;
}

uint32_t RegistryKey::ReadString(const char* name, char* buffer, uint32_t size) {
  if (key_ == nullptr || buffer == nullptr || size == 0) return 0;
  DWORD type = 0;
  DWORD bytes = size;
  if (RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &bytes) != ERROR_SUCCESS ||
      type != REG_SZ || bytes == 0) {
    return 0;
  }
  // A stored text without its terminator is terminated here, when there is room for it.
  if (buffer[bytes - 1] != '\0') {
    if (bytes >= size) return 0;
    buffer[bytes++] = '\0';
  }
  return bytes;
}

int RegistryKey::ReadDword(const char* name, uint32_t* value) {
  if (key_ == nullptr || value == nullptr) return 0;
  DWORD type = 0;
  DWORD read = 0;
  DWORD bytes = sizeof read;
  if (RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(&read), &bytes) != ERROR_SUCCESS ||
      type != REG_DWORD || bytes != sizeof read) {
    return 0;
  }
  *value = read;
  return 1;
}

int RegistryKey::WriteString(const char* name, const char* text) {
  if (key_ == nullptr || text == nullptr) return 0;
  return RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(std::strlen(text) + 1)) == ERROR_SUCCESS;
}

int RegistryKey::WriteDword(const char* name, uint32_t value) {
  if (key_ == nullptr) return 0;
  return RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
         ERROR_SUCCESS;
}

int RegistryKey::WatchChanges(HANDLE event) {
  if (key_ == nullptr || event == nullptr) return 0;
  return RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE) == ERROR_SUCCESS;
}

DebugSettings& Library_DebugSettings() {
  static DebugSettings settings;
  return settings;
}

void LogErrorBits(uint32_t bits) {
  DebugSettings& settings = Library_DebugSettings();
  settings.UserModeErr |= bits;
  RegistryKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kCameraKey, true, false)) key.WriteDword(kValueDebugUserModeErr, settings.UserModeErr);
}
