// The machine's folders as programs see them, and making folders.
#pragma once

#include <win32/types.h>

// The Windows folder ("C:\WINDOWS") or the system folder: the length copied without the terminator, or the size
// needed (with the terminator) when `size` is too small, nothing then written.
WINBASEAPI UINT WINAPI GetWindowsDirectoryA(LPSTR buffer, UINT size);
WINBASEAPI UINT WINAPI GetWindowsDirectory(LPSTR buffer, UINT size);
WINBASEAPI UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT size);
WINBASEAPI UINT WINAPI GetSystemDirectory(LPSTR buffer, UINT size);
// Makes one folder; FALSE with ERROR_ALREADY_EXISTS when it exists, ERROR_PATH_NOT_FOUND when its parent does
// not.
WINBASEAPI BOOL WINAPI CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
WINBASEAPI BOOL WINAPI CreateDirectory(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
