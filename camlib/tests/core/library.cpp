#include "library.h"

namespace camlib_test {

Library::Library() : module_(LoadLibraryA("QDC518u.dll")) {
  ErrorText = get<PTPGETERRORTEXT_PROC>("PTPGetErrorText");
  Open = get<PTPHANDLEOPEN_PROC>("PTPHandleOpen");
  Close = get<PTPHANDLECLOSE_PROC>("PTPHandleClose");
  Lock = get<PTPHANDLELOCK_PROC>("PTPHandleLock");
  Unlock = get<PTPHANDLEUNLOCK_PROC>("PTPHandleUnlock");
  Transfer = get<PTPTRANSFER_PROC>("PTPTransfer");
  Command = get<PTPCOMMAND_PROC>("PTPCommand");
}

Library::~Library() {
  if (module_ != nullptr) FreeLibrary(module_);
}

FARPROC Library::entry(const char* name) const { return module_ ? GetProcAddress(module_, name) : nullptr; }

std::string numbered_path(unsigned number) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Ormaven\\USB Camera (QDC518)\\Devices", 0, KEY_READ, &key) != 0)
    return "";
  char value[300] = {};
  DWORD size = sizeof value - 1;
  DWORD type = 0;
  const std::string name = std::to_string(number);
  const LONG result = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
  RegCloseKey(key);
  return result == 0 && type == REG_SZ ? std::string(value) : std::string();
}

}  // namespace camlib_test
