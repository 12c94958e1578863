// Helpers shared by the Win32 stand-in's sources (not exported).
#pragma once

#include <ntkernel.h>

#include <win32.h>

#include <string>
#include <vector>

namespace platform::win32::internal {

// Sets the last error and returns the failure value given (FALSE, NULL, INVALID_HANDLE_VALUE...).
template <typename T>
T fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

// The last error for a kernel status.
inline void set_status_error(NTSTATUS status) { SetLastError(RtlNtStatusToDosError(status)); }

// Handles being waited on (CloseHandle of one of them fails loudly).
void begin_wait(HANDLE handle);
void end_wait(HANDLE handle);

// Locks held by threads, for TerminateThread's report: critical sections and mutexes note each entry and exit
// of the calling thread (recursive entries counted), and forget a lock that goes away.
void note_lock_taken(const void* lock, const char* kind);
void note_lock_released(const void* lock);
void forget_lock(const void* lock);
// The locks the thread holds, described ("critical section 0x...", ...).
std::vector<std::string> locks_held_by(DWORD thread_id);

// Objects of the Win32 stand-in's own types: mutexes (unnamed: a kernel mutex; named: machine-wide) and waitable
// timers. Unnamed mutexes and timers are dispatcher objects the kernel waits on directly.
POBJECT_TYPE mutex_type();
POBJECT_TYPE named_mutex_type();
POBJECT_TYPE timer_type();
// One try to take a named mutex for the calling thread, without waiting: WAIT_OBJECT_0, WAIT_ABANDONED (its
// owner died; now taken) or WAIT_TIMEOUT (held by another thread).
DWORD try_take_named_mutex(void* body);
// Called by a thread of CreateThread as it ends: the named mutexes it holds are abandoned and let go.
void abandon_named_mutexes();
// Notes that the calling thread took the mutex object a wait gave it.
void note_mutex_taken(void* body);

// Registry keys: a key handle being closed ends the change notifications armed on it.
void key_handle_closing(HANDLE handle);

// The device file a file handle refers to, referenced (ObDereferenceObject), or NULL with the last error set.
PFILE_OBJECT reference_file(HANDLE handle);

}  // namespace platform::win32::internal
