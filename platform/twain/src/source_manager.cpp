// The TWAIN source manager (TWAIN_32.dll, DSM_Entry also as ordinal 1): the application's one session, the data
// sources installed under the Windows folder's TWAIN_32 folder, the sources it has opened, and the notifications
// sources send their application. A notification is queued and the application's window woken with a null
// message; the application's next MSG_PROCESSEVENT to that source is answered from the queue without calling the
// source, and the window is woken again while any notification is still waiting, since nested message loops may
// swallow a wake-up.
#include <twain/twain.h>

#include <gui.h>
#include <win32/loader.h>
#include <win32/paths.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#define SOURCE_MANAGER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct InstalledSource {
  std::string path;  // Windows path of the source file
  TW_IDENTITY identity;
};

struct OpenSource {
  std::string path;
  HMODULE module = nullptr;
  DSENTRYPROC entry = nullptr;
  TW_IDENTITY identity;
};

struct Notification {
  TW_UINT32 sourceId;
  TW_UINT16 message;
};

struct SourceManager {
  bool open = false;
  HWND window = nullptr;
  TW_UINT32 applicationId = 0;
  TW_UINT16 conditionCode = TWCC_SUCCESS;
  std::vector<InstalledSource> installed;
  size_t nextListed = 0;
  std::map<TW_UINT32, OpenSource> sources;  // by Id
  std::deque<Notification> notifications;
  TW_UINT32 nextId = 1;
};

SourceManager& Manager() {
  static SourceManager manager;
  return manager;
}

TW_UINT16 Fail(TW_UINT16 conditionCode) {
  Manager().conditionCode = conditionCode;
  return TWRC_FAILURE;
}

bool HasExtensionDs(const std::filesystem::path& path) {
  return win32::paths::NamesEqual(path.extension().string(), ".ds");
}

// Every data source file under the TWAIN folder, each loaded just long enough to ask for its identity, in the
// order of their paths.
std::vector<InstalledSource> FindInstalledSources(pTW_IDENTITY application) {
  std::vector<InstalledSource> found;
  std::string folder;
  if (!win32::paths::ToLinux(std::string(win32::paths::kWindowsFolder) + "\\TWAIN_32", folder)) return found;
  std::error_code error;
  std::vector<std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error) && HasExtensionDs(it->path())) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    InstalledSource source{};
    if (!win32::paths::ToWindows(file, source.path)) continue;
    HMODULE module = LoadLibraryA(source.path.c_str());
    if (module == nullptr) continue;
    auto entry = reinterpret_cast<DSENTRYPROC>(GetProcAddress(module, "DS_Entry"));
    if (entry != nullptr && entry(application, DG_CONTROL, DAT_IDENTITY, MSG_GET, &source.identity) == TWRC_SUCCESS) {
      source.identity.Id = 0;
      found.push_back(source);
    }
    FreeLibrary(module);
  }
  return found;
}

TW_UINT16 OpenManager(pTW_IDENTITY application, TW_MEMREF data) {
  SourceManager& manager = Manager();
  if (manager.open) return Fail(TWCC_SEQERROR);
  if (application == nullptr || data == nullptr) return Fail(TWCC_BADVALUE);
  manager.window = *static_cast<HWND*>(data);
  manager.applicationId = manager.nextId++;
  application->Id = manager.applicationId;
  manager.open = true;
  return TWRC_SUCCESS;
}

TW_UINT16 CloseManager() {
  SourceManager& manager = Manager();
  if (!manager.open || !manager.sources.empty()) return Fail(TWCC_SEQERROR);
  manager.open = false;
  manager.window = nullptr;
  manager.applicationId = 0;
  manager.installed.clear();
  manager.notifications.clear();
  return TWRC_SUCCESS;
}

TW_UINT16 ListSource(pTW_IDENTITY application, TW_UINT16 message, TW_MEMREF data) {
  SourceManager& manager = Manager();
  if (message == MSG_GETFIRST || message == MSG_GETDEFAULT) {
    manager.installed = FindInstalledSources(application);
    manager.nextListed = 0;
  }
  if (manager.nextListed >= manager.installed.size()) {
    return message == MSG_GETDEFAULT ? Fail(TWCC_NODS) : TWRC_ENDOFLIST;
  }
  std::memcpy(data, &manager.installed[manager.nextListed].identity, sizeof(TW_IDENTITY));
  if (message != MSG_GETDEFAULT) ++manager.nextListed;
  return TWRC_SUCCESS;
}

// Opens the source named by the identity's product name (the first installed one when the name is empty).
TW_UINT16 OpenDataSource(pTW_IDENTITY application, pTW_IDENTITY wanted) {
  SourceManager& manager = Manager();
  if (manager.installed.empty()) manager.installed = FindInstalledSources(application);
  const InstalledSource* chosen = nullptr;
  for (const InstalledSource& source : manager.installed) {
    if (wanted->ProductName[0] == '\0' ||
        std::strncmp(source.identity.ProductName, wanted->ProductName, sizeof(TW_STR32)) == 0) {
      chosen = &source;
      break;
    }
  }
  if (chosen == nullptr) return Fail(TWCC_NODS);
  for (const auto& [id, open] : manager.sources) {
    if (open.path == chosen->path) return Fail(TWCC_MAXCONNECTIONS);
  }

  OpenSource source;
  source.path = chosen->path;
  source.module = LoadLibraryA(source.path.c_str());
  if (source.module == nullptr) return Fail(TWCC_NODS);
  source.entry = reinterpret_cast<DSENTRYPROC>(GetProcAddress(source.module, "DS_Entry"));
  if (source.entry == nullptr) {
    FreeLibrary(source.module);
    return Fail(TWCC_NODS);
  }
  source.identity = chosen->identity;
  source.identity.Id = manager.nextId++;
  std::memcpy(wanted, &source.identity, sizeof(TW_IDENTITY));
  const TW_UINT16 result = source.entry(application, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, wanted);
  if (result != TWRC_SUCCESS) {
    // The source is unloaded again; what it said is kept as the manager's own condition.
    TW_STATUS status{};
    source.entry(application, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    FreeLibrary(source.module);
    wanted->Id = 0;
    return Fail(status.ConditionCode != TWCC_SUCCESS ? status.ConditionCode : TWCC_OPERATIONERROR);
  }
  source.identity = *wanted;
  manager.sources[source.identity.Id] = source;
  return TWRC_SUCCESS;
}

TW_UINT16 CloseDataSource(pTW_IDENTITY application, pTW_IDENTITY which) {
  SourceManager& manager = Manager();
  auto it = manager.sources.find(TW_UINT32{which->Id});
  if (it == manager.sources.end()) return Fail(TWCC_NODS);
  const TW_UINT16 result = it->second.entry(application, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, which);
  if (result != TWRC_SUCCESS) return result;
  const HMODULE module = it->second.module;
  const TW_UINT32 id = it->first;
  manager.sources.erase(it);
  std::erase_if(manager.notifications, [id](const Notification& n) { return n.sourceId == id; });
  FreeLibrary(module);
  return TWRC_SUCCESS;
}

void WakeApplication() {
  SourceManager& manager = Manager();
  if (manager.window != nullptr) PostMessageA(manager.window, WM_NULL, 0, 0);
}

// A source telling its application that a transfer is ready or that it wants to be closed.
TW_UINT16 QueueNotification(pTW_IDENTITY source, TW_UINT16 message) {
  SourceManager& manager = Manager();
  if (message != MSG_XFERREADY && message != MSG_CLOSEDSREQ) return Fail(TWCC_BADPROTOCOL);
  manager.notifications.push_back(Notification{source->Id, message});
  WakeApplication();
  return TWRC_SUCCESS;
}

TW_UINT16 ProcessEvent(OpenSource& source, pTW_IDENTITY application, TW_MEMREF data) {
  SourceManager& manager = Manager();
  auto waiting = std::find_if(manager.notifications.begin(), manager.notifications.end(),
                              [&](const Notification& n) { return n.sourceId == source.identity.Id; });
  if (waiting == manager.notifications.end()) {
    return source.entry(application, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, data);
  }
  static_cast<pTW_EVENT>(data)->TWMessage = waiting->message;
  manager.notifications.erase(waiting);
  if (!manager.notifications.empty()) WakeApplication();
  return TWRC_DSEVENT;
}

}  // namespace

SOURCE_MANAGER_EXPORT TW_UINT16 TWAIN_API DSM_Entry(pTW_IDENTITY origin, pTW_IDENTITY destination, TW_UINT32 group,
                                                    TW_UINT16 dat, TW_UINT16 message, TW_MEMREF data) {
  SourceManager& manager = Manager();
  if (origin == nullptr) return Fail(TWCC_BADVALUE);

  // A source speaking to its application.
  if (manager.sources.count(TW_UINT32{origin->Id}) != 0 && destination != nullptr &&
      destination->Id == manager.applicationId) {
    if (group == DG_CONTROL && dat == DAT_NULL) return QueueNotification(origin, message);
    return Fail(TWCC_BADPROTOCOL);
  }

  if (destination == nullptr) {
    TW_UINT16 result = TWRC_FAILURE;
    if (group != DG_CONTROL) return Fail(TWCC_BADPROTOCOL);
    if (dat == DAT_PARENT && message == MSG_OPENDSM) {
      result = OpenManager(origin, data);
    } else if (dat == DAT_STATUS && message == MSG_GET) {
      if (data == nullptr) return Fail(TWCC_BADVALUE);
      static_cast<pTW_STATUS>(data)->ConditionCode = manager.conditionCode;
      static_cast<pTW_STATUS>(data)->Reserved = 0;
      manager.conditionCode = TWCC_SUCCESS;
      return TWRC_SUCCESS;
    } else if (!manager.open || origin->Id != manager.applicationId) {
      return Fail(TWCC_SEQERROR);
    } else if (dat == DAT_PARENT && message == MSG_CLOSEDSM) {
      result = CloseManager();
    } else if (dat == DAT_IDENTITY && data != nullptr &&
               (message == MSG_GETFIRST || message == MSG_GETNEXT || message == MSG_GETDEFAULT)) {
      result = ListSource(origin, message, data);
    } else if (dat == DAT_IDENTITY && data != nullptr && message == MSG_OPENDS) {
      result = OpenDataSource(origin, static_cast<pTW_IDENTITY>(data));
    } else if (dat == DAT_IDENTITY && data != nullptr && message == MSG_CLOSEDS) {
      result = CloseDataSource(origin, static_cast<pTW_IDENTITY>(data));
    } else {
      return Fail(TWCC_BADPROTOCOL);
    }
    if (result != TWRC_FAILURE) manager.conditionCode = TWCC_SUCCESS;
    return result;
  }

  // The application speaking to one of its open sources.
  if (!manager.open || origin->Id != manager.applicationId) return Fail(TWCC_SEQERROR);
  auto it = manager.sources.find(TW_UINT32{destination->Id});
  if (it == manager.sources.end()) return Fail(TWCC_BADDEST);
  if (group == DG_CONTROL && dat == DAT_EVENT && message == MSG_PROCESSEVENT && data != nullptr) {
    return ProcessEvent(it->second, origin, data);
  }
  return it->second.entry(origin, group, dat, message, data);
}

SOURCE_MANAGER_EXPORT const LOADER_ORDINAL LoaderOrdinalTable[] = {{1, "DSM_Entry"}, {0, nullptr}};
