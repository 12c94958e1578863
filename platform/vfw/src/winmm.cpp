// Installable drivers: opened by name, each handle remembering its module and the id its driver gave it.
// Calls into drivers run without the table's lock held, so a driver may open other drivers (or itself) from
// inside a message, as a capture driver opens its callback driver while a stream starts.
#include <vfw/driver.h>
#include <win32/advapi32.h>
#include <win32/loader.h>

#include <platform/text.h>

#include <map>
#include <mutex>
#include <string>

namespace {

struct OpenDriverEntry {
  HMODULE module = nullptr;
  DRIVERPROC proc = nullptr;
  DWORD_PTR id = 0;
};

struct DriverTable {
  // Opens and closes follow one another (a nested open from inside a driver's message is allowed); messages are
  // not serialised.
  std::recursive_mutex openLock;
  std::mutex lock;
  std::map<ULONG_PTR, OpenDriverEntry> handles;  // by handle value
  std::map<HMODULE, unsigned> opensPerModule;
  ULONG_PTR nextHandle = 0x5000;
};

DriverTable& Table() {
  static DriverTable table;
  return table;
}

constexpr const char* kInstalledDrivers = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";

// The module file of an installed driver's name, or the name itself.
std::string ModuleFileOf(const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstalledDrivers, 0, KEY_READ, &key) != ERROR_SUCCESS) return name;
  char file[260] = {};
  DWORD type = 0, size = sizeof file - 1;
  const LONG result = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(file), &size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS && type == REG_SZ && file[0] != '\0' ? std::string(file) : name;
}

bool Find(HDRVR driver, OpenDriverEntry& entry) {
  DriverTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.handles.find(reinterpret_cast<ULONG_PTR>(driver));
  if (it == table.handles.end()) return false;
  entry = it->second;
  return true;
}

// Counts one more open of the module; true when it is the first.
bool CountOpen(HMODULE module) {
  DriverTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.opensPerModule[module]++ == 0;
}

// Counts one open less; true when it was the last.
bool CountClose(HMODULE module) {
  DriverTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.opensPerModule.find(module);
  if (it == table.opensPerModule.end() || --it->second != 0) return false;
  table.opensPerModule.erase(it);
  return true;
}

void Unload(HMODULE module, DRIVERPROC proc, HDRVR driver) {
  proc(0, driver, DRV_DISABLE, 0, 0);
  proc(0, driver, DRV_FREE, 0, 0);
  FreeLibrary(module);
}

}  // namespace

extern "C" PLATFORM_API HDRVR WINAPI OpenDriver(LPCWSTR driverName, LPCWSTR sectionName, LPARAM lParam2) {
  if (driverName == nullptr || driverName[0] == u'\0') return nullptr;
  std::lock_guard<std::recursive_mutex> opening(Table().openLock);
  const std::string name = platform::text::utf8_from_utf16(driverName);
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return nullptr;
  }
  HMODULE module = LoadLibraryA(ModuleFileOf(name).c_str());
  if (module == nullptr) return nullptr;
  auto proc = reinterpret_cast<DRIVERPROC>(GetProcAddress(module, DRIVER_PROC_NAME));
  if (proc == nullptr) {
    FreeLibrary(module);
    return nullptr;
  }

  DriverTable& table = Table();
  HDRVR driver;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    driver = reinterpret_cast<HDRVR>(table.nextHandle);
    table.nextHandle += 4;
  }
  if (CountOpen(module)) {
    if (proc(0, driver, DRV_LOAD, 0, 0) == 0) {
      CountClose(module);
      proc(0, driver, DRV_FREE, 0, 0);
      FreeLibrary(module);
      return nullptr;
    }
    proc(0, driver, DRV_ENABLE, 0, 0);
  }
  const LRESULT id = proc(0, driver, DRV_OPEN, reinterpret_cast<LPARAM>(sectionName), lParam2);
  if (id == 0) {
    if (CountClose(module)) {
      Unload(module, proc, driver);
    } else {
      FreeLibrary(module);
    }
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(table.lock);
  table.handles[reinterpret_cast<ULONG_PTR>(driver)] = OpenDriverEntry{module, proc, static_cast<DWORD_PTR>(id)};
  return driver;
}

extern "C" PLATFORM_API LRESULT WINAPI SendDriverMessage(HDRVR driver, UINT message, LPARAM lParam1,
                                                         LPARAM lParam2) {
  OpenDriverEntry entry;
  if (!Find(driver, entry)) return 0;
  return entry.proc(entry.id, driver, message, lParam1, lParam2);
}

extern "C" PLATFORM_API LRESULT WINAPI CloseDriver(HDRVR driver, LPARAM lParam1, LPARAM lParam2) {
  std::lock_guard<std::recursive_mutex> closing(Table().openLock);
  OpenDriverEntry entry;
  {
    DriverTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.handles.find(reinterpret_cast<ULONG_PTR>(driver));
    if (it == table.handles.end()) return 0;
    entry = it->second;
    table.handles.erase(it);
  }
  const LRESULT answer = entry.proc(entry.id, driver, DRV_CLOSE, lParam1, lParam2);
  if (CountClose(entry.module)) {
    Unload(entry.module, entry.proc, driver);
  } else {
    FreeLibrary(entry.module);
  }
  return answer;
}

namespace vfw::drivers {
PLATFORM_API unsigned OpenCount() {
  DriverTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  return static_cast<unsigned>(table.handles.size());
}
}  // namespace vfw::drivers
