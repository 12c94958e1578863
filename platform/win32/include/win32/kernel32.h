// Kernel32 of the Win32 stand-in: handles, events and waits, threads, time, and device I/O through file
// handles. Handles live in the kernel's per-process handle table, shared with kernel mode (a user-mode event
// is a kernel event). Every wait and sleep runs on the platform clock.
#pragma once

#include <win32/errors.h>
#include <win32/types.h>

// ---- Handles --------------------------------------------------------------------------------------------------

// Closes any handle of the table: events, threads, registry keys and device files (a device file's last
// handle sends IRP_MJ_CLEANUP, then IRP_MJ_CLOSE once no request on it is pending; nothing is cancelled).
// Closing a handle that another thread is waiting on fails loudly.
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject);

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002
WINBASEAPI BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                                       HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                                       DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// ---- Processes and threads --------------------------------------------------------------------------------

// The pseudo handle of the current process: (HANDLE)-1, the same value as INVALID_HANDLE_VALUE.
WINBASEAPI HANDLE WINAPI GetCurrentProcess(VOID);
WINBASEAPI DWORD WINAPI GetCurrentProcessId(VOID);
WINBASEAPI DWORD WINAPI GetCurrentThreadId(VOID);

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
#define CREATE_SUSPENDED 0x00000004
#define STILL_ACTIVE 0x00000103L

// A thread of the machine (counted by the platform clock). The handle is signalled when the thread has ended.
// CREATE_SUSPENDED is not supported (ERROR_INVALID_PARAMETER).
WINBASEAPI HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                      DWORD dwCreationFlags, LPDWORD lpThreadId);
WINBASEAPI BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);

// ---- Events and waits -------------------------------------------------------------------------------------

#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_TIMEOUT 0x00000102L
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#ifndef MAXIMUM_WAIT_OBJECTS
#define MAXIMUM_WAIT_OBJECTS 64
#endif

// Unnamed events only (a name gives NULL with ERROR_INVALID_PARAMETER).
WINBASEAPI HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCSTR lpName);
WINBASEAPI HANDLE WINAPI CreateEvent(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                     BOOL bInitialState, LPCSTR lpName);
WINBASEAPI BOOL WINAPI SetEvent(HANDLE hEvent);
WINBASEAPI BOOL WINAPI ResetEvent(HANDLE hEvent);

// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (GetLastError: ERROR_INVALID_HANDLE for a closed or unknown handle).
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// nCount 1..64. Wait-any: the lowest signalled index wins and only that object is consumed. A handle given twice
// is counted (duplicate_wait_handles()); for a wait-all it fails with ERROR_INVALID_PARAMETER.
WINBASEAPI DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds);
WINBASEAPI VOID WINAPI Sleep(DWORD dwMilliseconds);

// Milliseconds of the platform clock since boot, as 32 bits: wraps after 49.7 days.
WINBASEAPI DWORD WINAPI GetTickCount(VOID);

// ---- Files and device I/O ---------------------------------------------------------------------------------

#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#endif
#ifndef FILE_SHARE_READ
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#endif
#ifndef FILE_SHARE_DELETE
#define FILE_SHARE_DELETE 0x00000004
#endif
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_OVERLAPPED 0x40000000

#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
#endif
#ifndef METHOD_BUFFERED
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#endif
#ifndef FILE_ANY_ACCESS
#define FILE_ANY_ACCESS 0
#endif
#ifndef FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_UNKNOWN 0x00000022
#endif

// The record of one overlapped request: Internal is the request's status (STATUS_PENDING 0x103 while it runs),
// InternalHigh its byte count; hEvent is set when it completes.
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
static_assert(sizeof(OVERLAPPED) == 20 && offsetof(OVERLAPPED, InternalHigh) == 4 &&
              offsetof(OVERLAPPED, hEvent) == 16);

// Opens a device interface path ("\\?\...#{GUID}" as the setup API gives it, optionally followed by a file name
// such as "\QDC518Connect") with OPEN_EXISTING: IRP_MJ_CREATE is sent to the top of the device's stack.
// INVALID_HANDLE_VALUE on failure (ERROR_FILE_NOT_FOUND: no such present, enabled interface).
WINBASEAPI HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
WINBASEAPI HANDLE WINAPI CreateFile(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                    DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// METHOD_BUFFERED device I/O control (IRP_MJ_DEVICE_CONTROL, UserMode). The output (the request's Information
// bytes, at most nOutBufferSize) is copied back unless the final status is an error.
// - Without an overlapped record, or on a handle opened without FILE_FLAG_OVERLAPPED: waits for completion;
//   TRUE only when the final status is a success.
// - Overlapped: hEvent is reset and Internal set to STATUS_PENDING before the request is sent. A request left
//   pending gives FALSE with ERROR_IO_PENDING; at completion Internal = status, InternalHigh = byte count, the
//   output is copied, then hEvent is set. A request that completes at once writes the same fields before the
//   call returns (no 0x103 is left behind) and returns TRUE only on success.
// Reusing an overlapped record whose request is still pending fails loudly.
WINBASEAPI BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                       LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
// The result of an overlapped request: waits for it with bWait (on hEvent), else ERROR_IO_INCOMPLETE while it
// runs; TRUE only when its status is a success; *lpNumberOfBytesTransferred = InternalHigh.
WINBASEAPI BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                           LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// Cancels the requests the calling thread has pending on the handle (they complete with STATUS_CANCELLED when
// their driver lets them go).
WINBASEAPI BOOL WINAPI CancelIo(HANDLE hFile);

namespace platform::win32 {
// Waits that named the same handle twice (see WaitForMultipleObjects).
PLATFORM_API unsigned duplicate_wait_handles();
}  // namespace platform::win32
