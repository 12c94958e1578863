// Module loader of the Win32 stand-in: LoadLibrary, FreeLibrary, GetProcAddress, GetModuleFileName and friends
// over dlopen. Runs in the calling thread; loading and unloading are serialised by one process-wide loader lock,
// held (recursively) while a module's entry point runs, as the platform holds its own.
#include <algorithm>
#include <win32/loader.h>
#include <win32/paths.h>

#include <platform/lock.h>
#include <platform/text.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using win32::paths::NamesEqual;

struct Module {
  enum class State { Attaching, Attached, Detaching };

  HMODULE handle = nullptr;
  void* library = nullptr;  // the dlopen handle
  link_map* map = nullptr;
  std::string linuxPath;    // the path it was opened from
  std::string fileName;     // its last component as on disk
  unsigned count = 0;
  State state = State::Attaching;
  DLLMAIN_PROC entry = nullptr;
};

struct Fault {
  std::string name;
  int remaining;  // negative: every time
};

struct LoaderState {
  // One load or unload at a time, entry points included. A thread waiting for it blocks in a platform wait, so
  // an entry point that waits, with a time-out, for a thread blocked in LoadLibrary sees its time-out under
  // virtual time, as on the platform.
  platform::recursive_lock loaderLock;
  std::mutex tableLock;             // the table and the faults; never held across dl calls or entry points
  std::vector<std::unique_ptr<Module>> modules;
  std::vector<Fault> loadFaults;
  std::vector<Fault> procFaults;
};

// Never destroyed: modules may still be freed while the process runs its exit handlers.
LoaderState& State() {
  static LoaderState* state = new LoaderState;
  return *state;
}

Module* FindByHandleLocked(HMODULE handle) {
  if (handle == nullptr) return nullptr;
  for (auto& module : State().modules) {
    if (module->handle == handle) return module.get();
  }
  return nullptr;
}

Module* FindByMapLocked(const link_map* map) {
  for (auto& module : State().modules) {
    if (module->map == map) return module.get();
  }
  return nullptr;
}

void EraseLocked(const Module* module) {
  auto& modules = State().modules;
  for (auto it = modules.begin(); it != modules.end(); ++it) {
    if (it->get() == module) {
      modules.erase(it);
      return;
    }
  }
}

// The last component of a requested name, with ".dll" when it has no extension ("x." means none): the form in
// which modules are compared by name.
std::string ModuleFileName(std::string_view request) {
  size_t cut = request.find_last_of("\\/:");
  std::string name(cut == std::string_view::npos ? request : request.substr(cut + 1));
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  } else if (name.find('.') == std::string::npos) {
    name += ".dll";
  }
  return name;
}

// Takes one injected failure matching `name`, if there is one.
bool TakeFault(std::vector<Fault>& faults, std::string_view name, bool foldCase) {
  std::lock_guard<std::mutex> lock(State().tableLock);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (foldCase ? !NamesEqual(it->name, name) : it->name != name) continue;
    if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
    return true;
  }
  return false;
}

void AddFault(std::vector<Fault>& faults, std::string name, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(State().tableLock);
  faults.push_back(Fault{std::move(name), times});
}

std::string ProgramPath() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(length));
}

// The program's handle: the address its image is mapped at, as for any module.
HMODULE ProgramHandle() {
  static const HMODULE handle = [] {
    uintptr_t base = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
          uintptr_t lowest = UINTPTR_MAX;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest) {
              lowest = info->dlpi_phdr[i].p_vaddr;
            }
          }
          if (lowest == UINTPTR_MAX) lowest = 0;
          *static_cast<uintptr_t*>(out) = (info->dlpi_addr + lowest) & ~static_cast<uintptr_t>(0xFFF);
          return 1;  // the program comes first
        },
        &base);
    return reinterpret_cast<HMODULE>(base != 0 ? base : 0x10000);
  }();
  return handle;
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The folder of the module whose code is at `address` (the caller of LoadLibrary).
std::string FolderOfCode(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (address == nullptr || dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return std::string();
  }
  std::string path = map->l_name != nullptr ? map->l_name : "";
  if (path.empty()) path = ProgramPath();  // the program has no name in its link map
  if (path.empty()) return std::string();
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
    path = std::string(cwd) + "/" + path;
  }
  return FolderOf(path);
}

// A symbol defined by the module itself; dlsym alone would also find what the module links against.
void* OwnSymbol(void* library, const link_map* map, const char* name) {
  void* address = dlsym(library, name);
  if (address == nullptr) return nullptr;
  Dl_info info{};
  link_map* owner = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner != map) {
    return nullptr;
  }
  return address;
}

// Finds the file a LoadLibrary request names, by the rules in loader.h.
bool ResolveRequest(const char* request, const void* caller, std::string& linuxPath) {
  std::string_view name(request);
  if (name.empty()) return false;
  const bool hasFolders = name.find_first_of("\\/:") != std::string_view::npos;
  const std::string fileName = ModuleFileName(name);
  if (hasFolders) {
    // A full path: with a drive and its root, or from the drive's root. Nothing relative to the current folder.
    const bool drivePath = name.size() >= 3 && name[1] == ':' && (name[2] == '\\' || name[2] == '/');
    const bool rooted = name[0] == '\\' || name[0] == '/';
    if (!drivePath && !rooted) return false;
    size_t cut = name.find_last_of("\\/");
    std::string windowsPath = std::string(name.substr(0, cut + 1)) + fileName;
    std::string mapped;
    if (!win32::paths::ToLinux(windowsPath, mapped) || !IsRegularFile(mapped)) return false;
    linuxPath = mapped;
    return true;
  }
  std::string folders[2] = {FolderOfCode(caller), win32::paths::SystemFolder()};
  for (const std::string& folder : folders) {
    std::string found;
    if (folder.empty() || !win32::paths::FindInFolder(folder, fileName, found)) continue;
    std::string candidate = (folder == "/" ? std::string() : folder) + "/" + found;
    if (IsRegularFile(candidate)) {
      linuxPath = candidate;
      return true;
    }
  }
  return false;
}

// Warns when an unloaded module stays mapped (a library marked not to be unloaded): its globals would then not
// start afresh at the next load, unlike the platform's.
void CheckUnloaded(const std::string& linuxPath) {
  void* again = dlopen(linuxPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (again == nullptr) return;
  dlclose(again);
  std::fprintf(stderr, "loader: %s stays resident after its last FreeLibrary\n", linuxPath.c_str());
}

HMODULE Load(const char* request, const void* caller) {
  if (request == nullptr) return nullptr;
  if (TakeFault(State().loadFaults, ModuleFileName(request), true)) return nullptr;
  std::string linuxPath;
  if (!ResolveRequest(request, caller, linuxPath)) return nullptr;

  LoaderState& state = State();
  std::lock_guard<platform::recursive_lock> loaderLock(state.loaderLock);
  void* library = dlopen(linuxPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = dlerror();
    std::fprintf(stderr, "loader: cannot load %s: %s\n", linuxPath.c_str(), error != nullptr ? error : "?");
    return nullptr;
  }
  link_map* map = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    dlclose(library);
    return nullptr;
  }

  Module* module = nullptr;
  {
    std::lock_guard<std::mutex> lock(state.tableLock);
    if (Module* loaded = FindByMapLocked(map)) {
      // The same file, however it was named: one more count on the same handle. A module being detached
      // cannot be loaded again until it is gone.
      HMODULE handle = nullptr;
      if (loaded->state != Module::State::Detaching) {
        ++loaded->count;
        handle = loaded->handle;
      }
      dlclose(library);  // the module keeps the reference it took at its first load
      return handle;
    }
  }
  auto fresh = std::make_unique<Module>();
  fresh->library = library;
  fresh->map = map;
  fresh->handle = map->l_addr != 0 ? reinterpret_cast<HMODULE>(map->l_addr) : static_cast<HMODULE>(library);
  fresh->linuxPath = linuxPath;
  fresh->fileName = linuxPath.substr(linuxPath.rfind('/') + 1);
  fresh->count = 1;
  fresh->state = Module::State::Attaching;
  fresh->entry = reinterpret_cast<DLLMAIN_PROC>(OwnSymbol(library, map, "DllMain"));
  module = fresh.get();
  {
    std::lock_guard<std::mutex> lock(state.tableLock);
    state.modules.push_back(std::move(fresh));
  }

  const HMODULE handle = module->handle;
  if (module->entry != nullptr && !module->entry(handle, DLL_PROCESS_ATTACH, nullptr)) {
    // A refused attach fails the load; the module still hears the detach before it goes.
    {
      std::lock_guard<std::mutex> lock(state.tableLock);
      module->state = Module::State::Detaching;
    }
    module->entry(handle, DLL_PROCESS_DETACH, nullptr);
    {
      std::lock_guard<std::mutex> lock(state.tableLock);
      EraseLocked(module);
    }
    dlclose(library);
    CheckUnloaded(linuxPath);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(state.tableLock);
  module->state = Module::State::Attached;
  return handle;
}

std::u16string Utf16FromUtf8(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    uint32_t c = lead;
    size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (extra != 0 && i + extra >= text.size()) extra = 0;  // cut short: take the byte as it is
    if (extra != 0) {
      c = lead & (0x3F >> extra);
      for (size_t k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// The Windows path of a module (or of the program for NULL); false for an unknown handle.
bool WindowsPathOf(HMODULE module, std::string& windowsPath) {
  std::string linuxPath;
  if (module == nullptr || module == ProgramHandle()) {
    linuxPath = ProgramPath();
  } else {
    std::lock_guard<std::mutex> lock(State().tableLock);
    const Module* found = FindByHandleLocked(module);
    if (found == nullptr) return false;
    linuxPath = found->linuxPath;
  }
  if (linuxPath.empty()) return false;
  if (!win32::paths::ToWindows(linuxPath, windowsPath)) {
    // Outside the machine's folders: the Linux path in the platform's spelling.
    windowsPath = linuxPath;
    for (char& c : windowsPath) {
      if (c == '/') c = '\\';
    }
  }
  return true;
}

template <typename Char>
DWORD CopyTruncated(const std::basic_string<Char>& text, Char* out, DWORD size) {
  if (out == nullptr || size == 0) return 0;
  if (text.size() < size) {
    std::memcpy(out, text.data(), text.size() * sizeof(Char));
    out[text.size()] = 0;
    return static_cast<DWORD>(text.size());
  }
  std::memcpy(out, text.data(), (size - 1) * sizeof(Char));
  out[size - 1] = 0;
  return size;
}

HMODULE FindLoaded(const char* name) {
  if (name == nullptr) return ProgramHandle();
  std::string_view request(name);
  if (request.empty()) return nullptr;
  if (request.find_first_of("\\/:") != std::string_view::npos) {
    std::string linuxPath;
    std::string windowsPath(request);
    size_t cut = windowsPath.find_last_of("\\/");
    windowsPath = windowsPath.substr(0, cut + 1) + ModuleFileName(request);
    struct stat wanted{};
    if (!win32::paths::ToLinux(windowsPath, linuxPath) || stat(linuxPath.c_str(), &wanted) != 0) return nullptr;
    std::lock_guard<std::mutex> lock(State().tableLock);
    for (auto& module : State().modules) {
      struct stat st{};
      if (module->state != Module::State::Detaching && stat(module->linuxPath.c_str(), &st) == 0 &&
          st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino) {
        return module->handle;
      }
    }
    return nullptr;
  }
  const std::string fileName = ModuleFileName(request);
  std::lock_guard<std::mutex> lock(State().tableLock);
  for (auto& module : State().modules) {
    if (module->state != Module::State::Detaching && NamesEqual(module->fileName, fileName)) return module->handle;
  }
  return nullptr;
}

// Copies what a lookup needs out of the table, so that no dl call runs under the table lock.
bool LibraryOf(HMODULE module, void*& library, link_map*& map) {
  std::lock_guard<std::mutex> lock(State().tableLock);
  const Module* found = FindByHandleLocked(module);
  if (found == nullptr) return false;
  library = found->library;
  map = found->map;
  return true;
}

}  // namespace

extern "C" {

HMODULE WINAPI LoadLibraryA(LPCSTR fileName) { return Load(fileName, __builtin_return_address(0)); }

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) {
  if (fileName == nullptr) return nullptr;
  return Load(platform::text::utf8_from_utf16(fileName).c_str(), __builtin_return_address(0));
}

BOOL WINAPI FreeLibrary(HMODULE handle) {
  LoaderState& state = State();
  std::lock_guard<platform::recursive_lock> loaderLock(state.loaderLock);
  Module* module = nullptr;
  {
    std::lock_guard<std::mutex> lock(state.tableLock);
    module = FindByHandleLocked(handle);
    // Unknown handles, a module already on its way out, and the last count of a module whose attach is still
    // running (it cannot be unloaded under its own entry point) are refused.
    if (module == nullptr || module->state == Module::State::Detaching ||
        (module->state == Module::State::Attaching && module->count == 1)) {
      return FALSE;
    }
    if (--module->count > 0) return TRUE;
    module->state = Module::State::Detaching;
  }
  if (module->entry != nullptr) module->entry(handle, DLL_PROCESS_DETACH, nullptr);
  void* library = module->library;
  std::string linuxPath = module->linuxPath;
  {
    std::lock_guard<std::mutex> lock(state.tableLock);
    EraseLocked(module);
  }
  dlclose(library);
  CheckUnloaded(linuxPath);
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE handle, LPCSTR procName) {
  void* library = nullptr;
  link_map* map = nullptr;
  if (procName == nullptr || !LibraryOf(handle, library, map)) return nullptr;
  std::string name;
  const uintptr_t value = reinterpret_cast<uintptr_t>(procName);
  if ((value >> 16) == 0) {
    // By ordinal: the module's own table says which export it is.
    const auto* table = static_cast<const LOADER_ORDINAL*>(OwnSymbol(library, map, LOADER_ORDINAL_TABLE_NAME));
    if (table == nullptr) return nullptr;
    for (size_t i = 0; i <= 0xFFFF && table[i].ordinal != 0; ++i) {
      if (table[i].ordinal == value && table[i].name != nullptr) {
        name = table[i].name;
        break;
      }
    }
    if (name.empty()) return nullptr;
  } else {
    name = procName;
  }
  if (TakeFault(State().procFaults, name, false)) return nullptr;
  // ELF symbol names cannot hold the '@' of a decorated name: such an export carries '$' in its place.
  std::replace(name.begin(), name.end(), '@', '$');
  return reinterpret_cast<FARPROC>(OwnSymbol(library, map, name.c_str()));
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  std::string path;
  if (!WindowsPathOf(module, path)) return 0;
  return CopyTruncated(path, fileName, size);
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  std::string path;
  if (!WindowsPathOf(module, path)) return 0;
  return CopyTruncated(Utf16FromUtf8(path), fileName, size);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName) { return FindLoaded(moduleName); }

HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName == nullptr) return FindLoaded(nullptr);
  return FindLoaded(platform::text::utf8_from_utf16(moduleName).c_str());
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE module) {
  std::lock_guard<std::mutex> lock(State().tableLock);
  return FindByHandleLocked(module) != nullptr ? TRUE : FALSE;
}

}  // extern "C"

namespace win32::loader {

void FailLoad(const char* moduleName, int times) {
  if (moduleName != nullptr) AddFault(State().loadFaults, ModuleFileName(moduleName), times);
}

void FailProc(const char* procName, int times) {
  if (procName != nullptr) AddFault(State().procFaults, procName, times);
}

void ClearFailures() {
  std::lock_guard<std::mutex> lock(State().tableLock);
  State().loadFaults.clear();
  State().procFaults.clear();
}

void* FindExport(HMODULE module, const char* name) {
  void* library = nullptr;
  link_map* map = nullptr;
  if (name == nullptr || !LibraryOf(module, library, map)) return nullptr;
  return OwnSymbol(library, map, name);
}

HMODULE ModuleOfAddress(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (address == nullptr || dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return nullptr;
  }
  if (map->l_name == nullptr || map->l_name[0] == '\0') return ProgramHandle();
  std::lock_guard<std::mutex> lock(State().tableLock);
  const Module* module = FindByMapLocked(map);
  return module != nullptr ? module->handle : nullptr;
}

std::string LinuxPathOf(HMODULE module) {
  std::lock_guard<std::mutex> lock(State().tableLock);
  const Module* found = FindByHandleLocked(module);
  return found != nullptr ? found->linuxPath : std::string();
}

}  // namespace win32::loader
