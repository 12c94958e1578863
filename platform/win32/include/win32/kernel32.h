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
// The last resort against a thread that will not end: the thread ends with dwExitCode at its next wait or sleep
// of the platform (at once when it is waiting; its stack is unwound). The call returns once it has ended, or after
// a second when it is busy elsewhere. What it still holds (critical sections, mutexes) is reported on
// the error stream and counted (terminated_threads(), locks_held_at_termination()); they are abandoned as the
// thread ends (the next thread to take one gets it; a mutex answers WAIT_ABANDONED). Only threads started by
// CreateThread can be terminated (ERROR_ACCESS_DENIED for others); one that has ended already gives TRUE.
WINBASEAPI BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode);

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

// Events, mutexes, threads and waitable timers. WAIT_OBJECT_0, WAIT_ABANDONED (a mutex whose owner ended),
// WAIT_TIMEOUT or WAIT_FAILED (GetLastError: ERROR_INVALID_HANDLE for a closed or unknown handle).
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// nCount 1..64. Wait-any: the lowest signalled index wins and only that object is consumed. A handle given twice
// is counted (duplicate_wait_handles()); for a wait-all it fails with ERROR_INVALID_PARAMETER, as does a wait-all
// that names a named mutex. A named mutex lives outside this process, so a wait that names one looks at it again
// every few milliseconds of the platform clock; every other object ends a wait the moment it is signalled.
WINBASEAPI DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds);
WINBASEAPI VOID WINAPI Sleep(DWORD dwMilliseconds);

// ---- Mutexes ------------------------------------------------------------------------------------------------

// An unnamed mutex is an object of this process. A named one is machine-wide: every process using the same
// machine root that creates it by that name (case-sensitive, no backslash) shares one mutex, which lives while
// any process holds a handle to it. When the name exists already, the call gives a handle to the existing mutex
// with GetLastError() == ERROR_ALREADY_EXISTS and bInitialOwner is ignored (no ownership). Mutexes are owned by
// threads and recursive; an owner that ends (or whose process dies) abandons it and the next wait gets
// WAIT_ABANDONED with ownership.
WINBASEAPI HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
WINBASEAPI HANDLE WINAPI CreateMutex(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex.
WINBASEAPI BOOL WINAPI ReleaseMutex(HANDLE hMutex);

// ---- Critical sections --------------------------------------------------------------------------------------

// A recursive lock of one process, owned by a thread. Entering blocks in a platform wait (the virtual clock may
// run meanwhile). Leaving one the thread does not own, deleting one that is held, or entering one that was never
// initialised fails loudly.
typedef struct _CRITICAL_SECTION {
  PVOID DebugInfo;        // the stand-in's lock (NULL before initialisation)
  LONG LockCount;
  LONG RecursionCount;    // entries of the owning thread
  HANDLE OwningThread;    // the owner's thread id, 0 when free
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;
static_assert(sizeof(CRITICAL_SECTION) == 24);

WINBASEAPI VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- Waitable timers ----------------------------------------------------------------------------------------

typedef VOID(WINAPI* PTIMERAPCROUTINE)(LPVOID lpArgToCompletionRoutine, DWORD dwTimerLowValue,
                                       DWORD dwTimerHighValue);
// Unnamed timers of this process on the platform clock. Setting a timer unsignals it; it is signalled when the
// due time (negative: relative, in 100 ns units; positive: absolute system time) passes; cancelling keeps its
// state. A periodic timer and a completion routine are not supported (ERROR_INVALID_PARAMETER).
WINBASEAPI HANDLE WINAPI CreateWaitableTimerA(LPSECURITY_ATTRIBUTES lpTimerAttributes, BOOL bManualReset,
                                              LPCSTR lpTimerName);
WINBASEAPI HANDLE WINAPI CreateWaitableTimer(LPSECURITY_ATTRIBUTES lpTimerAttributes, BOOL bManualReset,
                                             LPCSTR lpTimerName);
WINBASEAPI BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                                        PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine,
                                        BOOL fResume);
WINBASEAPI BOOL WINAPI CancelWaitableTimer(HANDLE hTimer);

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
// Threads ended by TerminateThread, and the locks they still held, since the process started.
PLATFORM_API unsigned terminated_threads();
PLATFORM_API unsigned locks_held_at_termination();
}  // namespace platform::win32
