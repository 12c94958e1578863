// Settings files read and written by section and key. The whole file is read for every call and written back
// whole, so every call sees the others' writes; lines that are neither sections nor keys are kept as they stand.
#include <win32/paths.h>
#include <win32/profile.h>

#include "internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::win32::internal::fail;

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The Linux path of a settings file; a bare name lies in the Windows folder.
std::optional<std::string> FilePath(LPCSTR fileName) {
  if (fileName == nullptr || fileName[0] == '\0') return std::nullopt;
  std::string windowsPath(fileName);
  if (windowsPath.find_first_of("\\/:") == std::string::npos) {
    windowsPath = std::string(win32::paths::kWindowsFolder) + "\\" + windowsPath;
  }
  std::string linuxPath;
  if (!win32::paths::ToLinux(windowsPath, linuxPath)) return std::nullopt;
  return linuxPath;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The section's name when the line opens one.
std::optional<std::string> SectionOf(const std::string& line) {
  const std::string text = Trim(line);
  if (text.size() < 2 || text.front() != '[') return std::nullopt;
  const size_t close = text.find(']');
  if (close == std::string::npos) return std::nullopt;
  return Trim(text.substr(1, close - 1));
}

// The key and value when the line sets one.
std::optional<std::pair<std::string, std::string>> EntryOf(const std::string& line) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos || SectionOf(line)) return std::nullopt;
  const std::string key = Trim(line.substr(0, equals));
  if (key.empty() || key[0] == ';') return std::nullopt;
  return std::make_pair(key, Trim(line.substr(equals + 1)));
}

bool NamesEqual(const std::string& a, const std::string& b) { return win32::paths::NamesEqual(a, b); }

// Copies `text` into the caller's buffer, cut to fit with its terminator; the characters copied.
DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return 0;
  const DWORD count = static_cast<DWORD>(std::min<size_t>(text.size(), size - 1));
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
  return count;
}

// Copies names as a list (each terminated, a second terminator at the end), cut to fit; the characters copied
// without the last terminator, as the platform counts them (size - 2 when the list was cut).
DWORD CopyList(const std::vector<std::string>& names, LPSTR buffer, DWORD size) {
  if (buffer == nullptr || size < 2) return 0;
  DWORD at = 0;
  for (const std::string& name : names) {
    if (at + name.size() + 2 > size) {
      // What is left before the two terminators (nothing when the names so far fill it).
      const DWORD room = at < size - 2 ? size - 2 - at : 0;
      std::memcpy(buffer + at, name.data(), room);
      buffer[size - 2] = '\0';
      buffer[size - 1] = '\0';
      return size - 2;
    }
    std::memcpy(buffer + at, name.c_str(), name.size() + 1);
    at += static_cast<DWORD>(name.size() + 1);
  }
  buffer[at] = '\0';
  if (at == 0 && size > 1) buffer[1] = '\0';
  return at;
}

}  // namespace

WINBASEAPI DWORD WINAPI GetPrivateProfileStringA(LPCSTR sectionName, LPCSTR keyName, LPCSTR defaultValue,
                                                 LPSTR buffer, DWORD size, LPCSTR fileName) {
  // Names are matched as the file holds them: without the spaces around them.
  const std::string sectionText = sectionName != nullptr ? Trim(sectionName) : "";
  const std::string keyText = keyName != nullptr ? Trim(keyName) : "";
  const char* section = sectionName != nullptr ? sectionText.c_str() : nullptr;
  const char* key = keyName != nullptr ? keyText.c_str() : nullptr;
  const std::optional<std::string> path = FilePath(fileName);
  const std::vector<std::string> lines = path ? ReadLines(*path) : std::vector<std::string>{};
  std::vector<std::string> names;
  std::optional<std::string> current;
  for (const std::string& line : lines) {
    if (auto name = SectionOf(line)) {
      current = *name;
      if (section == nullptr) names.push_back(*name);
      continue;
    }
    if (section == nullptr || !current || !NamesEqual(*current, section)) continue;
    auto entry = EntryOf(line);
    if (!entry) continue;
    if (key == nullptr) {
      names.push_back(entry->first);
    } else if (NamesEqual(entry->first, key)) {
      std::string value = entry->second;
      // A value in quotes is read without them.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return CopyOut(value, buffer, size);
    }
  }
  if (section == nullptr || key == nullptr) return CopyList(names, buffer, size);
  return CopyOut(Trim(defaultValue != nullptr ? defaultValue : ""), buffer, size);
}

WINBASEAPI DWORD WINAPI GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                                                DWORD size, LPCSTR fileName) {
  return GetPrivateProfileStringA(section, key, defaultValue, buffer, size, fileName);
}

WINBASEAPI UINT WINAPI GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName) {
  char text[64];
  if (GetPrivateProfileStringA(section, key, "", text, sizeof text, fileName) == 0) {
    return static_cast<UINT>(defaultValue);
  }
  return static_cast<UINT>(std::strtol(text, nullptr, 10));
}

WINBASEAPI UINT WINAPI GetPrivateProfileInt(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName) {
  return GetPrivateProfileIntA(section, key, defaultValue, fileName);
}

WINBASEAPI BOOL WINAPI WritePrivateProfileStringA(LPCSTR sectionName, LPCSTR keyName, LPCSTR value,
                                                   LPCSTR fileName) {
  const std::optional<std::string> path = FilePath(fileName);
  if (!path || sectionName == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  const std::string sectionText = Trim(sectionName);
  const std::string keyText = keyName != nullptr ? Trim(keyName) : "";
  const char* section = sectionText.c_str();
  const char* key = keyName != nullptr ? keyText.c_str() : nullptr;
  std::vector<std::string> lines = ReadLines(*path);

  // Where the section starts and ends (the line after its last line).
  size_t start = lines.size(), end = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    auto name = SectionOf(lines[i]);
    if (!name) continue;
    if (start != lines.size()) {
      end = i;
      break;
    }
    if (NamesEqual(*name, section)) start = i;
  }
  if (key == nullptr) {
    if (start != lines.size()) lines.erase(lines.begin() + start, lines.begin() + end);
  } else {
    if (start == lines.size()) {
      if (value == nullptr) return TRUE;
      lines.push_back("[" + std::string(section) + "]");
      start = lines.size() - 1;
      end = lines.size();
    }
    size_t found = end;
    for (size_t i = start + 1; i < end; ++i) {
      auto entry = EntryOf(lines[i]);
      if (entry && NamesEqual(entry->first, key)) {
        found = i;
        break;
      }
    }
    if (value == nullptr) {
      if (found != end) lines.erase(lines.begin() + found);
    } else if (found != end) {
      lines[found] = EntryOf(lines[found])->first + "=" + value;  // the key keeps its spelling
    } else {
      // After the section's last entry, before any blank lines that end it.
      size_t at = end;
      while (at > start + 1 && Trim(lines[at - 1]).empty()) --at;
      lines.insert(lines.begin() + at, std::string(key) + "=" + value);
    }
  }
  std::ofstream file(*path, std::ios::trunc);
  for (const std::string& line : lines) file << line << "\r\n";
  file.flush();
  return file.good() ? TRUE : fail(ERROR_CANTWRITE, FALSE);
}

WINBASEAPI BOOL WINAPI WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName) {
  return WritePrivateProfileStringA(section, key, value, fileName);
}
