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
#include <cstdio>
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

// The threads CreateThread started: their exit codes (the kernel's thread object knows only its status) and the
// event TerminateThread sets to end them at their next wait.
struct ThreadRecord {
  DWORD exit_code = STILL_ACTIVE;
  PKEVENT terminate = nullptr;  // an object; the record holds a reference
  bool terminated = false;
};
std::mutex g_threads_mutex;
std::map<PKTHREAD, ThreadRecord>& thread_records() {
  static auto* m = new std::map<PKTHREAD, ThreadRecord>;
  return *m;
}
// How long TerminateThread waits for its thread to end.
constexpr int64_t kTerminateGraceMs = 1000;
// The calling thread's terminate event when CreateThread started it.
thread_local PKEVENT t_terminate = nullptr;
std::atomic<unsigned> g_terminated{0};
std::atomic<unsigned> g_locks_at_termination{0};

// The calling thread's use of its terminate event, from its start to its end (also when TerminateThread ends
// it): the record lets go of the event with it, and the named mutexes the thread still holds are abandoned.
class TerminateEventUse {
 public:
  TerminateEventUse(PKTHREAD thread, PKEVENT event) : thread_(thread), event_(event) { t_terminate = event; }
  ~TerminateEventUse() {
    abandon_named_mutexes();
    {
      std::lock_guard<std::mutex> g(g_threads_mutex);
      thread_records()[thread_].terminate = nullptr;
    }
    t_terminate = nullptr;
    ObDereferenceObject(event_);
  }
  TerminateEventUse(const TerminateEventUse&) = delete;
  TerminateEventUse& operator=(const TerminateEventUse&) = delete;

 private:
  PKTHREAD thread_;
  PKEVENT event_;
};

// True when TerminateThread has asked the calling thread to end.
bool terminating() { return t_terminate != nullptr && KeReadStateEvent(t_terminate); }

// Ends the calling thread when TerminateThread has asked for it (its exit code is already recorded). Called by
// the waits once they have let go of what they hold.
void end_if_terminated() {
  if (terminating()) platform::exit_current_thread(STATUS_SUCCESS);
}

// Objects the kernel waits on directly (their bodies are dispatcher objects).
bool is_dispatcher_object(void* object) {
  POBJECT_TYPE type = platform::ob::type_of(object);
  return type == platform::ob::event_type() || type == platform::ob::semaphore_type() ||
         type == platform::ob::thread_type() || type == mutex_type() || type == timer_type();
}

bool is_waitable(void* object) {
  return is_dispatcher_object(object) || platform::ob::type_of(object) == named_mutex_type();
}

// Kernel timeouts count units of 100 ns, and negative means relative to now: 250 ms gives
// -2500000. Widening to 64 bits before the multiplication matters, as 500000 ms already gives
// 5000000000 units, too many for 32 bits.
LARGE_INTEGER relative_timeout(DWORD milliseconds) {
  LARGE_INTEGER t;
  t.QuadPart = -static_cast<int64_t>(milliseconds) * 10000;
  return t;
}

// A kernel wait on the objects, ended early by TerminateThread when there is room for the terminate event in
// the wait (then STATUS_ALERTED).
NTSTATUS kernel_wait(ULONG count, PVOID* objects, bool wait_all, const LARGE_INTEGER* timeout) {
  PVOID all[MAXIMUM_WAIT_OBJECTS];
  std::copy(objects, objects + count, all);
  ULONG n = count;
  if (t_terminate != nullptr && !wait_all && count < MAXIMUM_WAIT_OBJECTS) all[n++] = t_terminate;
  std::vector<KWAIT_BLOCK> blocks(n);
  NTSTATUS status = KeWaitForMultipleObjects(n, all, wait_all ? WaitAll : WaitAny, UserRequest, UserMode, FALSE,
                                             const_cast<PLARGE_INTEGER>(timeout), blocks.data());
  if (n > count && status == STATUS_WAIT_0 + static_cast<NTSTATUS>(count)) return STATUS_ALERTED;
  return status;
}

// A wait-any that takes in named mutexes, which live outside the kernel: each round tries every object in
// index order without waiting (so the lowest one that can be had wins and only it is taken), then waits on the
// dispatcher objects for a short, growing while, until the time-out on the platform clock.
DWORD polling_wait(DWORD count, PVOID* objects, DWORD milliseconds) {
  const uint64_t start = platform::clock::uptime_ms();
  std::vector<PVOID> dispatcher;
  std::vector<DWORD> index_of;
  for (DWORD i = 0; i < count; ++i) {
    if (is_dispatcher_object(objects[i])) {
      dispatcher.push_back(objects[i]);
      index_of.push_back(i);
    }
  }
  int64_t step_ms = 1;
  for (;;) {
    if (terminating()) return WAIT_FAILED;
    for (DWORD i = 0; i < count; ++i) {
      if (is_dispatcher_object(objects[i])) {
        LARGE_INTEGER now{};
        NTSTATUS status = KeWaitForSingleObject(objects[i], UserRequest, UserMode, FALSE, &now);
        if (status == STATUS_WAIT_0) return WAIT_OBJECT_0 + i;
        if (status == STATUS_ABANDONED_WAIT_0) return WAIT_ABANDONED_0 + i;
      } else if (DWORD r = try_take_named_mutex(objects[i]); r != WAIT_TIMEOUT) {
        return r + i;
      }
    }
    int64_t left = static_cast<int64_t>(milliseconds) - static_cast<int64_t>(platform::clock::uptime_ms() - start);
    if (milliseconds != INFINITE && left <= 0) return WAIT_TIMEOUT;
    LARGE_INTEGER pause;
    pause.QuadPart = -std::min(step_ms, milliseconds == INFINITE ? step_ms : left) * 10000;
    step_ms = std::min<int64_t>(step_ms * 2, 8);
    if (dispatcher.empty()) {
      if (t_terminate != nullptr) {
        kernel_wait(0, nullptr, false, &pause);
      } else {
        KeDelayExecutionThread(UserMode, FALSE, &pause);
      }
      continue;
    }
    NTSTATUS status = kernel_wait(static_cast<ULONG>(dispatcher.size()), dispatcher.data(), false, &pause);
    if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + static_cast<NTSTATUS>(dispatcher.size())) {
      return WAIT_OBJECT_0 + index_of[status - STATUS_WAIT_0];
    }
    if (status >= STATUS_ABANDONED_WAIT_0 &&
        status < STATUS_ABANDONED_WAIT_0 + static_cast<NTSTATUS>(dispatcher.size())) {
      return WAIT_ABANDONED_0 + index_of[status - STATUS_ABANDONED_WAIT_0];
    }
  }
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
unsigned terminated_threads() { return g_terminated.load(); }
unsigned locks_held_at_termination() { return g_locks_at_termination.load(); }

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
  if (hObject == GetCurrentProcess()) return TRUE;  // the pseudo handle needs no closing
  {
    std::lock_guard<std::mutex> g(g_waits_mutex);
    if (waits().count(hObject)) {
      platform::fatal("CloseHandle(%p) while another thread waits on that handle", hObject);
    }
  }
  key_handle_closing(hObject);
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

WINBASEAPI HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                      DWORD dwCreationFlags, LPDWORD lpThreadId) {
  (void)lpThreadAttributes;
  (void)dwStackSize;
  if (lpStartAddress == nullptr || (dwCreationFlags & CREATE_SUSPENDED)) {
    return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  }
  PKEVENT terminate = platform::ob::create_event(NotificationEvent, FALSE);
  if (terminate == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
  // The body waits until the creator has recorded the thread, so its exit code always has a place.
  struct Start {
    KEVENT recorded;
    PKTHREAD thread = nullptr;
  };
  auto start = std::make_shared<Start>();
  KeInitializeEvent(&start->recorded, NotificationEvent, FALSE);
  PKTHREAD thread = platform::start_thread(
      [start, lpStartAddress, lpParameter, terminate] {
        KeWaitForSingleObject(&start->recorded, Executive, UserMode, FALSE, nullptr);
        TerminateEventUse use(start->thread, terminate);
        end_if_terminated();
        DWORD code = lpStartAddress(lpParameter);
        std::lock_guard<std::mutex> g(g_threads_mutex);
        ThreadRecord& record = thread_records()[start->thread];
        if (!record.terminated) record.exit_code = code;
      },
      "win32");
  if (thread == nullptr) {
    ObDereferenceObject(terminate);
    return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
  }
  {
    std::lock_guard<std::mutex> g(g_threads_mutex);
    thread_records()[thread] = ThreadRecord{STILL_ACTIVE, terminate, false};
  }
  start->thread = thread;
  HANDLE handle = platform::handles::insert(thread, THREAD_ALL_ACCESS);
  if (lpThreadId) *lpThreadId = platform::thread_id(thread);
  KeSetEvent(&start->recorded, 0, FALSE);
  platform::release_thread(thread);
  if (handle == nullptr) return fail(ERROR_NO_SYSTEM_RESOURCES, static_cast<HANDLE>(nullptr));
  return handle;
}

WINBASEAPI BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  void* object = nullptr;
  NTSTATUS status = platform::handles::reference(hThread, platform::ob::thread_type(), &object);
  if (!NT_SUCCESS(status)) return fail(ERROR_INVALID_HANDLE, FALSE);
  auto* thread = static_cast<PKTHREAD>(object);
  DWORD code = STILL_ACTIVE;
  if (platform::thread_ended(thread)) {
    std::lock_guard<std::mutex> g(g_threads_mutex);
    auto it = thread_records().find(thread);
    code = it != thread_records().end() ? it->second.exit_code
                                        : static_cast<DWORD>(platform::thread_exit_status(thread));
  }
  ObDereferenceObject(object);
  if (lpExitCode) *lpExitCode = code;
  return TRUE;
}

WINBASEAPI BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode) {
  void* object = nullptr;
  if (!NT_SUCCESS(platform::handles::reference(hThread, platform::ob::thread_type(), &object))) {
    return fail(ERROR_INVALID_HANDLE, FALSE);
  }
  auto* thread = static_cast<PKTHREAD>(object);
  bool asked = false;
  {
    std::lock_guard<std::mutex> g(g_threads_mutex);
    auto it = thread_records().find(thread);
    if (it != thread_records().end() && it->second.terminate != nullptr && !it->second.terminated) {
      it->second.terminated = true;
      it->second.exit_code = dwExitCode;
      KeSetEvent(it->second.terminate, 0, FALSE);
      asked = true;
    }
  }
  if (!asked) {
    bool ended = platform::thread_ended(thread);
    ObDereferenceObject(object);
    // Ending a thread that has ended (or is ending) already does nothing more.
    return ended ? TRUE : fail(ERROR_ACCESS_DENIED, FALSE);
  }
  DWORD id = platform::thread_id(thread);
  std::vector<std::string> held = locks_held_by(id);
  g_terminated.fetch_add(1);
  g_locks_at_termination.fetch_add(static_cast<unsigned>(held.size()));
  std::fprintf(stderr, "TerminateThread: thread %lu terminated holding %u lock(s)%s\n", static_cast<unsigned long>(id),
               static_cast<unsigned>(held.size()), held.empty() ? "" : ":");
  for (const std::string& lock : held) std::fprintf(stderr, "  %s\n", lock.c_str());
  if (id == GetCurrentThreadId()) {
    ObDereferenceObject(object);
    end_if_terminated();
  }
  // As on the platform, the thread is gone when the call returns: a thread in a wait leaves it at once and ends
  // (unwinding its stack); one busy elsewhere gets a while to reach its next wait, then is left to it.
  LARGE_INTEGER grace;
  grace.QuadPart = -10000LL * kTerminateGraceMs;
  KeWaitForSingleObject(thread, UserRequest, UserMode, FALSE, &grace);
  ObDereferenceObject(object);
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

WINBASEAPI DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds) {
  platform::assert_passive("WaitForMultipleObjects");
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  }
  for (DWORD i = 0; i < nCount; ++i) {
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
    NTSTATUS status = platform::handles::reference(lpHandles[i], nullptr, &object);
    if (!NT_SUCCESS(status)) {
      release();
      return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    }
    objects.push_back(object);
    if (!is_waitable(object)) {
      release();
      return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    }
  }
  bool named = std::any_of(objects.begin(), objects.end(),
                           [](PVOID o) { return platform::ob::type_of(o) == named_mutex_type(); });
  if (named && bWaitAll) {
    release();
    return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);  // a wait-all on a machine-wide mutex is not supported
  }
  for (DWORD i = 0; i < nCount; ++i) begin_wait(lpHandles[i]);
  DWORD result;
  if (named) {
    result = polling_wait(nCount, objects.data(), dwMilliseconds);
  } else {
    LARGE_INTEGER timeout = relative_timeout(dwMilliseconds);
    result = wait_result(
        kernel_wait(nCount, objects.data(), bWaitAll, dwMilliseconds == INFINITE ? nullptr : &timeout));
  }
  if (result < WAIT_OBJECT_0 + nCount || (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + nCount)) {
    if (bWaitAll) {
      for (PVOID o : objects) note_mutex_taken(o);
    } else {
      note_mutex_taken(objects[result & 0x3F]);
    }
  }
  for (DWORD i = 0; i < nCount; ++i) end_wait(lpHandles[i]);
  release();
  end_if_terminated();
  return result;
}

WINBASEAPI VOID WINAPI Sleep(DWORD dwMilliseconds) {
  LARGE_INTEGER interval = relative_timeout(dwMilliseconds);
  if (t_terminate != nullptr && dwMilliseconds != 0) {
    kernel_wait(0, nullptr, false, dwMilliseconds == INFINITE ? nullptr : &interval);
    end_if_terminated();
  } else {
    KeDelayExecutionThread(UserMode, FALSE, &interval);
  }
}

// Cut to 32 bits, the count wraps to 0 after 4294967296 ms, about 49.7 days. Unsigned subtraction
// of two readings still gives the right interval across one wrap.
WINBASEAPI DWORD WINAPI GetTickCount(VOID) { return static_cast<DWORD>(platform::clock::uptime_ms()); }
