// Entry points being brought up: they build and fail cleanly until their real versions land.
#include "internal.h"

using namespace platform::win32::internal;

// Ends no thread; the caller sees FALSE and ERROR_CALL_NOT_IMPLEMENTED.
WINBASEAPI BOOL WINAPI TerminateThread(HANDLE, DWORD) { return fail(ERROR_CALL_NOT_IMPLEMENTED, FALSE); }
WINBASEAPI HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR) {
  return fail(ERROR_CALL_NOT_IMPLEMENTED, static_cast<HANDLE>(nullptr));
}
WINBASEAPI HANDLE WINAPI CreateMutex(LPSECURITY_ATTRIBUTES a, BOOL o, LPCSTR n) { return CreateMutexA(a, o, n); }
WINBASEAPI BOOL WINAPI ReleaseMutex(HANDLE) { return fail(ERROR_CALL_NOT_IMPLEMENTED, FALSE); }
// With no return value to carry an error, the void critical section calls do nothing: the
// structure is not written and threads are not kept apart.
WINBASEAPI VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION) {}
WINBASEAPI VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION) {}
// Reports success to match EnterCriticalSection, which also lets every caller through.
WINBASEAPI BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION) { return TRUE; }
WINBASEAPI VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION) {}
WINBASEAPI VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION) {}
WINBASEAPI HANDLE WINAPI CreateWaitableTimerA(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR) {
  return fail(ERROR_CALL_NOT_IMPLEMENTED, static_cast<HANDLE>(nullptr));
}
WINBASEAPI HANDLE WINAPI CreateWaitableTimer(LPSECURITY_ATTRIBUTES a, BOOL m, LPCSTR n) {
  return CreateWaitableTimerA(a, m, n);
}
WINBASEAPI BOOL WINAPI SetWaitableTimer(HANDLE, const LARGE_INTEGER*, LONG, PTIMERAPCROUTINE, LPVOID, BOOL) {
  return fail(ERROR_CALL_NOT_IMPLEMENTED, FALSE);
}
WINBASEAPI BOOL WINAPI CancelWaitableTimer(HANDLE) { return fail(ERROR_CALL_NOT_IMPLEMENTED, FALSE); }
// Registry calls hand back their error code directly, so the last error is not touched.
WINBASEAPI LONG WINAPI RegNotifyChangeKeyValue(HKEY, BOOL, DWORD, HANDLE, BOOL) { return ERROR_CALL_NOT_IMPLEMENTED; }

namespace platform::win32 {
// Stays at 0 because TerminateThread here ends nothing; the count of locks below is 0 for the same
// reason.
unsigned terminated_threads() { return 0; }
unsigned locks_held_at_termination() { return 0; }
void deny_machine_registry_writes(bool) {}
// No section is ever mapped, which leaves unmap_shared_section nothing to undo.
void* map_shared_section(const char*, size_t) { return fail(ERROR_CALL_NOT_IMPLEMENTED, static_cast<void*>(nullptr)); }
void unmap_shared_section(void*) {}
}  // namespace platform::win32
