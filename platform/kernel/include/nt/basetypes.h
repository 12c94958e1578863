// The integer, character and handle types shared by kernel mode and user mode, with their i386 sizes.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef unsigned char BYTE;
typedef unsigned char BOOLEAN;
typedef short SHORT;
typedef unsigned short USHORT;
typedef unsigned short WORD;
typedef int INT;
typedef unsigned int UINT;
typedef long LONG;
typedef unsigned long ULONG;
typedef unsigned long DWORD;
typedef int BOOL;
typedef char16_t WCHAR;  // the platform's wide character is 16 bits; Linux wchar_t is 32
typedef int32_t LONG32;
typedef uint32_t ULONG32;
typedef long LONG_PTR;
typedef unsigned long ULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef ULONG_PTR DWORD_PTR;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef LONG NTSTATUS;

// 64-bit members are 8-byte aligned inside records on the platform; g++ -m32 would align them to 4.
typedef int64_t LONGLONG __attribute__((aligned(8)));
typedef uint64_t ULONGLONG __attribute__((aligned(8)));

typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef CHAR* PCHAR;
typedef const CHAR* PCSTR;
typedef CHAR* PSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef BOOLEAN* PBOOLEAN;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Calling conventions of the platform's i386 interfaces.
#define NTAPI __attribute__((stdcall))
#define WINAPI __attribute__((stdcall))
#define CALLBACK __attribute__((stdcall))
#define APIENTRY WINAPI

static_assert(sizeof(PVOID) == 4 && sizeof(HANDLE) == 4 && sizeof(LONG) == 4 && sizeof(ULONG_PTR) == 4,
              "the system is built for i386");
static_assert(sizeof(WCHAR) == 2 && sizeof(BOOLEAN) == 1 && sizeof(BOOL) == 4);
static_assert(alignof(LONGLONG) == 8);
