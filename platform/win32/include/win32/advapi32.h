// The registry for user mode, over the machine's one registry store (shared with the kernel and with every
// process using the same machine root). HKEY_LOCAL_MACHINE is "\Registry\Machine"; HKEY_CURRENT_USER the
// current user's key "\Registry\User\<user>", where <user> is the QDC_USER_NAME setting, else the Linux user.
// Functions return a Win32 error code (ERROR_SUCCESS = 0).
#pragma once

#include <win32/errors.h>
#include <win32/types.h>

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000UL)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001UL)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002UL)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003UL)

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#ifndef KEY_READ
#define KEY_READ 0x00020019
#define KEY_WRITE 0x00020006
#define KEY_EXECUTE 0x00020019
#define KEY_ALL_ACCESS 0x000F003F
#endif

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

// ERROR_FILE_NOT_FOUND for a missing key.
WINBASEAPI LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                     PHKEY phkResult);
WINBASEAPI LONG WINAPI RegOpenKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                    PHKEY phkResult);
// Creates the key and every missing key above it; *lpdwDisposition (optional) REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY.
WINBASEAPI LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                       REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                       PHKEY phkResult, LPDWORD lpdwDisposition);
WINBASEAPI LONG WINAPI RegCreateKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                      REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                      PHKEY phkResult, LPDWORD lpdwDisposition);
// Type and size (a REG_SZ counts its NUL as stored); lpData NULL asks the size only; a buffer too small gives
// ERROR_MORE_DATA with the size needed; a missing value ERROR_FILE_NOT_FOUND.
WINBASEAPI LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                        LPBYTE lpData, LPDWORD lpcbData);
WINBASEAPI LONG WINAPI RegQueryValueEx(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                       LPBYTE lpData, LPDWORD lpcbData);
WINBASEAPI LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                      const BYTE* lpData, DWORD cbData);
WINBASEAPI LONG WINAPI RegSetValueEx(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                     const BYTE* lpData, DWORD cbData);
WINBASEAPI LONG WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
WINBASEAPI LONG WINAPI RegDeleteValue(HKEY hKey, LPCSTR lpValueName);
WINBASEAPI LONG WINAPI RegCloseKey(HKEY hKey);

#define REG_NOTIFY_CHANGE_NAME 0x00000001
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008

// Asks for hEvent to be set once when a value of the key is set or deleted (a new value too) by anyone: this
// process's user mode or kernel (the driver's registry writes) or another process of the machine root; closing
// the key also sets it. One-shot: ask again after each change. Only REG_NOTIFY_CHANGE_LAST_SET, the key's own
// values (bWatchSubtree FALSE), asynchronous requests with an event and opened keys (not the predefined roots)
// are supported (ERROR_INVALID_PARAMETER otherwise); the key needs KEY_NOTIFY (KEY_READ has it).
WINBASEAPI LONG WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                               BOOL fAsynchronous);

namespace platform::win32 {
// For tests: while on, user-mode writes under HKEY_LOCAL_MACHINE (creating a key, setting or deleting a value)
// give ERROR_ACCESS_DENIED, as for a user without administrator rights. Off by default.
PLATFORM_API void deny_machine_registry_writes(bool deny);
}  // namespace platform::win32
