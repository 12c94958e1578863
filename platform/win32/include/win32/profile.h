// Settings files: "[section]" lines followed by "key=value" lines, read and written by name. A file is named by a
// Windows path (a bare name lies in the Windows folder); writing creates it.
#pragma once

#include <win32/types.h>

// Copies the value of `key` in `section` (or `defaultValue` when there is none) into `buffer`, cut to fit and
// terminated; the characters copied without the terminator. With a NULL key: every key of the section, each
// terminated, the list ended by a second terminator; with a NULL section: every section name, likewise.
WINBASEAPI DWORD WINAPI GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                                                 DWORD size, LPCSTR fileName);
WINBASEAPI DWORD WINAPI GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                                                DWORD size, LPCSTR fileName);
// The value as a whole number (its leading digits), or `defaultValue`.
WINBASEAPI UINT WINAPI GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);
WINBASEAPI UINT WINAPI GetPrivateProfileInt(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);
// Sets the value (a NULL value removes the key, a NULL key the whole section); FALSE when the file cannot be
// written.
WINBASEAPI BOOL WINAPI WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);
WINBASEAPI BOOL WINAPI WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);
