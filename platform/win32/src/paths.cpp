// Windows-path mapper of the simulated machine: drive C: is the machine root, the system folder is the build's
// module folder, names are matched without regard to case as the platform's file system does.
#include <win32/paths.h>

#include <dirent.h>
#include <dlfcn.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace win32::paths {
namespace {

char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string CurrentFolder() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return "/";
  return buffer;
}

// Splits a Linux path into its components, resolving "." and ".." lexically ("/.." stays "/").
void AppendLinuxComponents(std::string_view path, std::vector<std::string>& parts) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    pos = end + 1;
  }
}

std::string JoinLinux(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

// An absolute, lexically normal Linux path (relative ones are taken from the current folder).
std::string AbsoluteLinux(std::string_view path) {
  std::vector<std::string> parts;
  if (path.empty() || path[0] != '/') AppendLinuxComponents(CurrentFolder(), parts);
  AppendLinuxComponents(path, parts);
  return JoinLinux(parts);
}

std::string RealOrSame(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return path;
  return buffer;
}

// The folder that holds this library, resolved once: the default system folder.
const std::string& LibraryFolder() {
  static const std::string folder = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0') {
      return CurrentFolder();
    }
    std::string path = RealOrSame(AbsoluteLinux(info.dli_fname));
    size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
  }();
  return folder;
}

bool ForbiddenInName(char c) {
  return static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"|?*", c) != nullptr;
}

// Tells whether `path` is `base` or lies under it; `rest` receives the part below (no leading slash).
bool LiesUnder(const std::string& path, const std::string& base, std::string& rest) {
  if (path == base) {
    rest.clear();
    return true;
  }
  if (base == "/") {
    rest = path.substr(1);
    return true;
  }
  if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/') {
    rest = path.substr(base.size() + 1);
    return true;
  }
  return false;
}

std::string Backslashed(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

}  // namespace

bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

std::string MachineRoot() {
  const char* value = getenv("QDC_MACHINE_ROOT");
  if (value != nullptr && value[0] != '\0') return AbsoluteLinux(value);
  const char* home = getenv("HOME");
  std::string homeFolder = home != nullptr && home[0] != '\0' ? home : "";
  if (homeFolder.empty()) {
    if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir != nullptr) homeFolder = user->pw_dir;
  }
  return AbsoluteLinux(homeFolder + "/.qdc518-machine");
}

std::string SystemFolder() {
  const char* value = getenv("QDC_SYSTEM_DIR");
  if (value != nullptr && value[0] != '\0') return AbsoluteLinux(value);
  return LibraryFolder();
}

bool FindInFolder(const std::string& folder, std::string_view name, std::string& found) {
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  std::string exact = folder + "/" + std::string(name);
  struct stat st{};
  if (lstat(exact.c_str(), &st) == 0) {
    found = std::string(name);
    return true;
  }
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool any = false;
  while (const dirent* entry = readdir(dir)) {
    std::string_view entryName(entry->d_name);
    if (entryName == "." || entryName == "..") continue;
    if (NamesEqual(entryName, name) && (!any || entryName < std::string_view(found))) {
      found = std::string(entryName);
      any = true;
    }
  }
  closedir(dir);
  return any;
}

bool ToLinux(std::string_view windowsPath, std::string& linuxPath) {
  if (windowsPath.empty() || windowsPath.find('\0') != std::string_view::npos) return false;
  std::string path(windowsPath);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  // The long-path prefix "\\?\" is allowed in front of a drive path; any other "\\" is UNC or a device.
  if (path.compare(0, 4, "\\\\?\\") == 0) {
    path.erase(0, 4);
    if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return false;
  } else if (path.compare(0, 2, "\\\\") == 0) {
    return false;
  }

  bool absolute = false;
  size_t start = 0;
  if (path.size() >= 2 && path[1] == ':') {
    if (FoldCase(path[0]) != 'C' || path.size() < 3 || path[2] != '\\') return false;
    absolute = true;
    start = 3;
  } else if (path[0] == '\\') {
    absolute = true;
    start = 1;
  }

  // Components, with "." and ".." resolved: above the drive's root there is nothing.
  std::vector<std::string> parts;
  int climbs = 0;  // ".." left over at the front of a relative path
  for (size_t pos = start; pos <= path.size();) {
    size_t end = path.find('\\', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    for (char c : part) {
      if (ForbiddenInName(c)) return false;
    }
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!absolute) {
        ++climbs;
      }
      continue;
    }
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    if (!part.empty()) parts.push_back(std::move(part));
  }

  std::string base;
  size_t first = 0;
  if (absolute) {
    if (parts.size() >= 2 && NamesEqual(parts[0], "WINDOWS") && NamesEqual(parts[1], "SYSTEM32")) {
      base = SystemFolder();
      first = 2;
    } else {
      base = MachineRoot();
    }
  } else {
    std::vector<std::string> baseParts;
    AppendLinuxComponents(CurrentFolder(), baseParts);
    for (; climbs > 0 && !baseParts.empty(); --climbs) baseParts.pop_back();
    base = JoinLinux(baseParts);
  }

  std::string out = base == "/" ? std::string() : base;
  bool onDisk = true;  // once a component is missing, the rest cannot be on disk either
  for (size_t i = first; i < parts.size(); ++i) {
    std::string name = parts[i];
    if (onDisk) {
      std::string found;
      if (FindInFolder(out.empty() ? "/" : out, name, found)) {
        name = found;
      } else {
        onDisk = false;
      }
    }
    out += '/';
    out += name;
  }
  linuxPath = out.empty() ? "/" : out;
  return true;
}

bool ToWindows(std::string_view linuxPath, std::string& windowsPath) {
  if (linuxPath.empty() || linuxPath.find('\0') != std::string_view::npos) return false;
  const std::string path = AbsoluteLinux(linuxPath);
  const std::string system = SystemFolder();
  const std::string root = MachineRoot();

  // The same test on the paths as written and with their folders' links resolved; the deeper mount wins.
  auto tryMap = [&](const std::string& candidate, const std::string& systemBase, const std::string& rootBase) {
    std::string rest;
    std::string best;
    size_t bestDepth = 0;
    bool mapped = false;
    if (LiesUnder(candidate, systemBase, rest)) {
      best = std::string(kSystemFolder) + (rest.empty() ? "" : "\\" + Backslashed(rest));
      bestDepth = systemBase.size();
      mapped = true;
    }
    if (LiesUnder(candidate, rootBase, rest) && (!mapped || rootBase.size() > bestDepth)) {
      best = "C:\\" + Backslashed(rest);
      mapped = true;
    }
    if (mapped) windowsPath = best;
    return mapped;
  };
  if (tryMap(path, system, root)) return true;

  size_t slash = path.rfind('/');
  std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  std::string realFolder = RealOrSame(folder);
  std::string resolved = (realFolder == "/" ? std::string() : realFolder) + path.substr(slash);
  return tryMap(resolved, RealOrSame(system), RealOrSame(root));
}

}  // namespace win32::paths
