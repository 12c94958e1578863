// Loading the run-time libraries the camera library calls (the MJPEG decoder, the scaling library, transform
// plug-ins) from places it trusts.
#include "services.h"

#include <cstring>
#include <string>

namespace {

// The folder part of a Windows path, with its final backslash ("" when there is none).
std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '\\');
  return slash == nullptr ? std::string() : std::string(path, slash + 1);
}

}  // namespace

HMODULE LoadLibraryBesideUs(const char* fileName) {
  constexpr DWORD kPathRoom = 260;
  char path[kPathRoom];
  // This library's own folder (the program's when the library's code is linked into it), then the system folder.
  HMODULE self = GetModuleHandleA("QDC518u.dll");
  const DWORD length = GetModuleFileNameA(self, path, kPathRoom);
  const std::string folder = length != 0 && length < kPathRoom - 1 ? FolderOf(path) : std::string();
  if (!folder.empty()) {
    if (HMODULE module = LoadLibraryA((folder + fileName).c_str())) return module;
  }
  const UINT systemLength = GetSystemDirectoryA(path, kPathRoom);
  if (systemLength == 0 || systemLength >= kPathRoom) return nullptr;
  const std::string candidate = std::string(path) + "\\" + fileName;
  return LoadLibraryA(candidate.c_str());
}
