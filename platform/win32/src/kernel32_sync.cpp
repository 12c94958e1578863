// Handles, processes and threads, events, waits, sleeps and the tick count of the Win32 stand-in. Every wait
// and sleep is a platform wait on the one clock. Any thread at PASSIVE_LEVEL.
#include "internal.h"

#include <platform/clock.h>
#include <platform/handles.h>
#include <platform/irql.h>
#include <platform/object.h>
#include <platform/thread.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using namespace platform::win32::internal;

namespace {

std::mutex g_waits_mutex;
// Counts waits by handle value, not by object, as several threads may wait on one handle at once.
// Callers hold g_waits_mutex.
std::map<HANDLE, int>& waits() {
  static auto* m = new std::map<HANDLE, int>;
  return *m;
}
// Goes up at most once per WaitForMultipleObjects call, however many handles are repeated in it.
std::atomic<unsigned> g_duplicate_waits{0};

// Exit codes of the threads CreateThread started (the kernel's thread object knows only its status).
std::mutex g_exit_codes_mutex;
// Keyed by thread object: CreateThread enters STILL_ACTIVE, and the thread body replaces it with
// the returned code. Callers hold g_exit_codes_mutex.
std::map<PKTHREAD, DWORD>& exit_codes() {
  static auto* m = new std::map<PKTHREAD, DWORD>;
  return *m;
}

// Events, semaphores and threads can be waited on; a file handle, for example, makes the wait fail
// with ERROR_INVALID_HANDLE.
bool is_waitable(void* object) {
  POBJECT_TYPE type = platform::ob::type_of(object);
  return type == platform::ob::event_type() || type == platform::ob::semaphore_type() ||
         type == platform::ob::thread_type();
}

// Kernel timeouts count units of 100 ns, and negative means relative to now: 250 ms gives
// -2500000. Widening to 64 bits before the multiplication matters, as 500000 ms already gives
// 5000000000 units, too many for 32 bits.
LARGE_INTEGER relative_timeout(DWORD milliseconds) {
  LARGE_INTEGER t;
  t.QuadPart = -static_cast<int64_t>(milliseconds) * 10000;
  return t;
}

// Keeps the index of the object that ended the wait: STATUS_WAIT_0 + 2 becomes WAIT_OBJECT_0 + 2.
// The last error is set only when the status is neither a timeout nor one of these ranges.
DWORD wait_result(NTSTATUS status) {
  if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
  if (status >= STATUS_WAIT_0 && status <= STATUS_WAIT_63) return WAIT_OBJECT_0 + static_cast<DWORD>(status);
  if (status >= STATUS_ABANDONED_WAIT_0 && status <= STATUS_ABANDONED_WAIT_0 + 63) {
    return WAIT_ABANDONED_0 + static_cast<DWORD>(status - STATUS_ABANDONED_WAIT_0);
  }
  set_status_error(status);
  return WAIT_FAILED;
}

// Unlike reference_file, the last error follows the kernel status instead of being fixed. The
// caller must dereference the event it gets.
PKEVENT reference_event(HANDLE handle) {
  void* object = nullptr;
  NTSTATUS status = platform::handles::reference(handle, platform::ob::event_type(), &object);
  if (!NT_SUCCESS(status)) {
    set_status_error(status);
    return nullptr;
  }
  return static_cast<PKEVENT>(object);
}

}  // namespace

namespace platform::win32 {

unsigned duplicate_wait_handles() { return g_duplicate_waits.load(); }

namespace internal {

// Each call needs a matching end_wait with the same handle, or CloseHandle will treat the handle
// as waited on from then on.
void begin_wait(HANDLE handle) {
  std::lock_guard<std::mutex> g(g_waits_mutex);
  waits()[handle] += 1;
}

void end_wait(HANDLE handle) {
  std::lock_guard<std::mutex> g(g_waits_mutex);
  auto it = waits().find(handle);
  // The entry goes when its count reaches zero, because CloseHandle tests whether an entry exists,
  // not what it counts.
  if (it != waits().end() && --it->second == 0) waits().erase(it);
}

}  // namespace internal
}  // namespace platform::win32

// ---- Handles ------------------------------------------------------------------------------------------------

WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject) {
  // The pseudo handle is -1, the same value as INVALID_HANDLE_VALUE, so closing that value
  // succeeds too.
  if (hObject == GetCurrentProcess()) return TRUE;  // the pseudo handle needs no closing
  {
    std::lock_guard<std::mutex> g(g_waits_mutex);
    // The test goes by handle value, so a duplicate of a waited handle may be closed while the
    // wait goes on.
    if (waits().count(hObject)) {
      platform::fatal("CloseHandle(%p) while another thread waits on that handle", hObject);
    }
  }
  if (!NT_SUCCESS(platform::handles::close(hObject))) return fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

WINBASEAPI BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                                       HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                                       DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions) {
  (void)dwDesiredAccess;
  (void)bInheritHandle;
  // One process: the source and target must both be the current process.
  if (hSourceProcessHandle != GetCurrentProcess() || hTargetProcessHandle != GetCurrentProcess()) {
    return fail(ERROR_INVALID_HANDLE, FALSE);
  }
  // The handle table's duplicate takes no access mask, so a request for different rights is
  // refused, not ignored.
  if (!(dwOptions & DUPLICATE_SAME_ACCESS)) return fail(ERROR_INVALID_PARAMETER, FALSE);
  HANDLE copy = nullptr;
  NTSTATUS status = platform::handles::duplicate(hSourceHandle, &copy);
  if (!NT_SUCCESS(status)) return fail(ERROR_INVALID_HANDLE, FALSE);
  // Without a target the copy is closed at once; together with DUPLICATE_CLOSE_SOURCE the call
  // then simply closes the source handle.
  if (lpTargetHandle) {
    *lpTargetHandle = copy;
  } else {
    platform::handles::close(copy);
  }
  // Done after the copy exists, so the object is never without a handle in between. Going through
  // CloseHandle applies its check for waiting threads as well.
  if (dwOptions & DUPLICATE_CLOSE_SOURCE) CloseHandle(hSourceHandle);
  return TRUE;
}

// ---- Processes and threads ----------------------------------------------------------------------------------

WINBASEAPI HANDLE WINAPI GetCurrentProcess(VOID) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

WINBASEAPI DWORD WINAPI GetCurrentProcessId(VOID) { return static_cast<DWORD>(::getpid()); }

WINBASEAPI DWORD WINAPI GetCurrentThreadId(VOID) { return platform::current_thread_id(); }

// Starts the thread, records it, makes its handle, and only then lets the body run. The order of
// these steps keeps the exit code map right even for a thread that would finish at once.
WINBASEAPI HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                      DWORD dwCreationFlags, LPDWORD lpThreadId) {
  (void)lpThreadAttributes;
  (void)dwStackSize;
  // A suspended start is refused, as the thread would otherwise run when the caller expects it not
  // to.
  if (lpStartAddress == nullptr || (dwCreationFlags & CREATE_SUSPENDED)) {
    return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  }
  // The body waits until the creator has recorded the thread, so its exit code always has a place.
  struct Start {
    KEVENT recorded;
    PKTHREAD thread = nullptr;
  };
  // Shared with the body, which may still use it after this function has returned.
  auto start = std::make_shared<Start>();
  KeInitializeEvent(&start->recorded, NotificationEvent, FALSE);
  PKTHREAD thread = platform::start_thread(
      [start, lpStartAddress, lpParameter] {
        KeWaitForSingleObject(&start->recorded, Executive, UserMode, FALSE, nullptr);
        DWORD code = lpStartAddress(lpParameter);
        std::lock_guard<std::mutex> g(g_exit_codes_mutex);
        // start->thread can be read here because it was written before the event that released the
        // body.
        exit_codes()[start->thread] = code;
      },
      "win32");
  if (thread == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
  {
    std::lock_guard<std::mutex> g(g_exit_codes_mutex);
    // Entered before the body is released; later, it could overwrite the real exit code with
    // STILL_ACTIVE.
    exit_codes()[thread] = STILL_ACTIVE;
  }
  start->thread = thread;
  HANDLE handle = platform::handles::insert(thread, THREAD_ALL_ACCESS);
  if (lpThreadId) *lpThreadId = platform::thread_id(thread);
  // Set even if no handle could be made, since the body would otherwise wait forever.
  KeSetEvent(&start->recorded, 0, FALSE);
  // Gives up the creator's hold only after the last use of the thread here; the handle keeps its
  // own.
  platform::release_thread(thread);
  if (handle == nullptr) return fail(ERROR_NO_SYSTEM_RESOURCES, static_cast<HANDLE>(nullptr));
  return handle;
}

// Reports STILL_ACTIVE until the thread has ended, even if its body has already stored a code. A
// thread that returns that same value cannot be told from a running one.
WINBASEAPI BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  void* object = nullptr;
  NTSTATUS status = platform::handles::reference(hThread, platform::ob::thread_type(), &object);
  if (!NT_SUCCESS(status)) return fail(ERROR_INVALID_HANDLE, FALSE);
  auto* thread = static_cast<PKTHREAD>(object);
  DWORD code = STILL_ACTIVE;
  if (platform::thread_ended(thread)) {
    std::lock_guard<std::mutex> g(g_exit_codes_mutex);
    auto it = exit_codes().find(thread);
    // Threads not started by CreateThread have no entry, so the kernel's exit status stands in as
    // the code.
    code = it != exit_codes().end() ? it->second : static_cast<DWORD>(platform::thread_exit_status(thread));
  }
  ObDereferenceObject(object);
  if (lpExitCode) *lpExitCode = code;
  return TRUE;
}

// ---- Events and waits ---------------------------------------------------------------------------------------

WINBASEAPI HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCSTR lpName) {
  (void)lpEventAttributes;
  // Named events are refused, so a caller expecting to share one by name does not silently get a
  // private event.
  if (lpName != nullptr) return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  // A manual-reset event stays signalled until ResetEvent; the other kind lets one waiter through
  // and resets itself.
  PKEVENT event = platform::ob::create_event(bManualReset ? NotificationEvent : SynchronizationEvent,
                                             bInitialState ? TRUE : FALSE);
  if (event == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
  HANDLE handle = platform::handles::insert(event, EVENT_ALL_ACCESS);
  // The handle now holds the event. If no handle was made, this drops the creation reference and
  // the event goes away.
  ObDereferenceObject(event);
  if (handle == nullptr) return fail(ERROR_NO_SYSTEM_RESOURCES, static_cast<HANDLE>(nullptr));
  return handle;
}

WINBASEAPI HANDLE WINAPI CreateEvent(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                     BOOL bInitialState, LPCSTR lpName) {
  return CreateEventA(lpEventAttributes, bManualReset, bInitialState, lpName);
}

// The reference is held across the signal, so another thread closing the handle meanwhile cannot
// free the event under it.
WINBASEAPI BOOL WINAPI SetEvent(HANDLE hEvent) {
  PKEVENT event = reference_event(hEvent);
  if (event == nullptr) return FALSE;
  KeSetEvent(event, 0, FALSE);
  ObDereferenceObject(event);
  return TRUE;
}

WINBASEAPI BOOL WINAPI ResetEvent(HANDLE hEvent) {
  PKEVENT event = reference_event(hEvent);
  if (event == nullptr) return FALSE;
  KeClearEvent(event);
  ObDereferenceObject(event);
  return TRUE;
}

// A wait on one object is a wait for any of one, so success comes back as WAIT_OBJECT_0 + 0.
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

// Checks the arguments, references all objects, registers the handles as waited on, waits, then
// undoes both in turn. No handle is registered until every one has proved valid, so the early
// returns have only references to release.
WINBASEAPI DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds) {
  platform::assert_passive("WaitForMultipleObjects");
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  }
  for (DWORD i = 0; i < nCount; ++i) {
    // Compares each handle with those before it: for A, B, A the match is found at i = 2. A repeat
    // is refused when waiting for all, but only counted when waiting for any.
    if (std::find(lpHandles, lpHandles + i, lpHandles[i]) != lpHandles + i) {
      g_duplicate_waits.fetch_add(1);
      if (bWaitAll) return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
      break;
    }
  }
  std::vector<PVOID> objects;
  auto release = [&objects] {
    for (PVOID o : objects) ObDereferenceObject(o);
  };
  for (DWORD i = 0; i < nCount; ++i) {
    void* object = nullptr;
    // The null type accepts any kind of object; is_waitable decides afterwards.
    NTSTATUS status = platform::handles::reference(lpHandles[i], nullptr, &object);
    if (!NT_SUCCESS(status)) {
      release();
      return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    }
    // Added before the type check, so that release() also covers an object that is then refused.
    objects.push_back(object);
    if (!is_waitable(object)) {
      release();
      return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    }
  }
  for (DWORD i = 0; i < nCount; ++i) begin_wait(lpHandles[i]);
  LARGE_INTEGER timeout = relative_timeout(dwMilliseconds);
  // The wait blocks built into a thread serve only a few objects, so an array is passed for any
  // count. It must live until the wait returns.
  std::vector<KWAIT_BLOCK> blocks(nCount);
  // INFINITE passes no timeout at all, while 0 ms passes a timeout of zero, which tests the
  // objects and returns at once.
  NTSTATUS status = KeWaitForMultipleObjects(nCount, objects.data(), bWaitAll ? WaitAll : WaitAny, UserRequest,
                                             UserMode, FALSE, dwMilliseconds == INFINITE ? nullptr : &timeout,
                                             blocks.data());
  for (DWORD i = 0; i < nCount; ++i) end_wait(lpHandles[i]);
  release();
  return wait_result(status);
}

WINBASEAPI VOID WINAPI Sleep(DWORD dwMilliseconds) {
  // Sleep(20) asks for an interval of -200000 units, relative to now.
  LARGE_INTEGER interval = relative_timeout(dwMilliseconds);
  KeDelayExecutionThread(UserMode, FALSE, &interval);
}

// Cut to 32 bits, the count wraps to 0 after 4294967296 ms, about 49.7 days. Unsigned subtraction
// of two readings still gives the right interval across one wrap.
WINBASEAPI DWORD WINAPI GetTickCount(VOID) { return static_cast<DWORD>(platform::clock::uptime_ms()); }
