// The basic user-mode types of the Win32 stand-in.
#pragma once

#include <nt/basetypes.h>
#include <nt/status.h>

typedef const CHAR* LPCSTR;
typedef CHAR* LPSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef BOOL* LPBOOL;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef LONG* LPLONG;
// HMODULE, HINSTANCE, HKEY and HWND are plain aliases of HANDLE, so the compiler accepts one where
// another is meant.
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef HANDLE HKEY;
typedef HKEY* PHKEY;
typedef HANDLE HWND;
typedef HANDLE* LPHANDLE;
typedef LONG LSTATUS;
typedef ACCESS_MASK REGSAM;

// All bits set, not NULL: CreateFile fails with this value, while CreateEvent and CreateThread
// fail with NULL.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
// 4 + 4 + 4 bytes: this holds only where pointers are 32 bits wide.
static_assert(sizeof(SECURITY_ATTRIBUTES) == 12);

// Marks an entry point of the Win32 stand-in.
#define WINBASEAPI extern "C" __attribute__((visibility("default")))
