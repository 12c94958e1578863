// The machine's Windows and system folders as paths, and folders made by programs.
#include <win32/folders.h>
#include <win32/paths.h>

#include "internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using platform::win32::internal::fail;

// Follows the platform's size convention: success returns the length without the terminator, while
// a null or short buffer is left untouched and the size needed, terminator included, comes back.
// For a folder of 10 characters, size 10 returns 11 and size 11 copies 11 bytes and returns 10, so
// a result below size means success.
UINT CopyFolder(const char* folder, LPSTR buffer, UINT size) {
  const UINT length = static_cast<UINT>(std::strlen(folder));
  if (buffer == nullptr || size <= length) return length + 1;
  std::memcpy(buffer, folder, length + 1);
  return length;
}

}  // namespace

WINBASEAPI UINT WINAPI GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  return CopyFolder(win32::paths::kWindowsFolder, buffer, size);
}
WINBASEAPI UINT WINAPI GetWindowsDirectory(LPSTR buffer, UINT size) { return GetWindowsDirectoryA(buffer, size); }
WINBASEAPI UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT size) {
  return CopyFolder(win32::paths::kSystemFolder, buffer, size);
}
WINBASEAPI UINT WINAPI GetSystemDirectory(LPSTR buffer, UINT size) { return GetSystemDirectoryA(buffer, size); }

WINBASEAPI BOOL WINAPI CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES) {
  std::string path;
  if (pathName == nullptr || !win32::paths::ToLinux(pathName, path)) return fail(ERROR_PATH_NOT_FOUND, FALSE);
  if (::mkdir(path.c_str(), 0777) == 0) return TRUE;
  // EEXIST also arises when a plain file has that name. Other failures, a missing parent among
  // them, become ERROR_PATH_NOT_FOUND.
  return fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND, FALSE);
}
WINBASEAPI BOOL WINAPI CreateDirectory(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
  return CreateDirectoryA(pathName, securityAttributes);
}
