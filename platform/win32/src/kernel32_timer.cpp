// Waitable timers of the Win32 stand-in: kernel timers on the platform clock, as objects with handles. Setting
// one unsignals it; cancelling keeps its state. Any thread at PASSIVE_LEVEL.
#include "internal.h"

#include <platform/handles.h>
#include <platform/object.h>

using namespace platform::win32::internal;

namespace {

// Puts a kernel timer inside a typed object that callers reach through a handle. Creation leaves
// the object owned by its handle; setting and cancelling look it up by type, act on the kernel
// timer and drop the reference they took. Waiting goes through the general wait calls, which
// recognise the object by its type.
struct Timer {
  KTIMER timer;  // first: the kernel waits on the body itself
};

// A timer still pending when its object goes must leave the kernel's queue before the memory is
// freed.
void delete_timer(void* body) { KeCancelTimer(&static_cast<Timer*>(body)->timer); }

// On success the caller owns a reference and must drop it with ObDereferenceObject.
Timer* reference_timer(HANDLE handle) {
  void* object = nullptr;
  if (!NT_SUCCESS(platform::handles::reference(handle, timer_type(), &object))) {
    return fail(ERROR_INVALID_HANDLE, static_cast<Timer*>(nullptr));
  }
  return static_cast<Timer*>(object);
}

}  // namespace

namespace platform::win32::internal {

POBJECT_TYPE timer_type() {
  // Created once, at first use: type checks compare this pointer, so there must be a single
  // instance.
  static POBJECT_TYPE type = platform::ob::create_type({"Timer", delete_timer, nullptr});
  return type;
}

}  // namespace platform::win32::internal

WINBASEAPI HANDLE WINAPI CreateWaitableTimerA(LPSECURITY_ATTRIBUTES lpTimerAttributes, BOOL bManualReset,
                                              LPCSTR lpTimerName) {
  (void)lpTimerAttributes;
  if (lpTimerName != nullptr) return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  auto* body = static_cast<Timer*>(platform::ob::allocate(timer_type(), sizeof(Timer)));
  if (body == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
  KeInitializeTimerEx(&body->timer, bManualReset ? NotificationTimer : SynchronizationTimer);
  HANDLE handle = platform::handles::insert(body, 0x1F0003 /* TIMER_ALL_ACCESS */);
  // After a failed insert this is the last reference, so the body is deleted here.
  ObDereferenceObject(body);
  if (handle == nullptr) return fail(ERROR_NO_SYSTEM_RESOURCES, static_cast<HANDLE>(nullptr));
  return handle;
}

WINBASEAPI HANDLE WINAPI CreateWaitableTimer(LPSECURITY_ATTRIBUTES lpTimerAttributes, BOOL bManualReset,
                                             LPCSTR lpTimerName) {
  return CreateWaitableTimerA(lpTimerAttributes, bManualReset, lpTimerName);
}

WINBASEAPI BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                                        PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine,
                                        BOOL fResume) {
  (void)lpArgToCompletionRoutine;
  (void)fResume;
  // Periods and completion routines are refused, so a timer fires once per setting.
  if (lpDueTime == nullptr || lPeriod != 0 || pfnCompletionRoutine != nullptr) {
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  Timer* timer = reference_timer(hTimer);
  if (timer == nullptr) return FALSE;
  // Due times count 100 ns units, negative meaning relative: -10000000 is one second from now.
  KeSetTimer(&timer->timer, *lpDueTime, nullptr);
  ObDereferenceObject(timer);
  return TRUE;
}

WINBASEAPI BOOL WINAPI CancelWaitableTimer(HANDLE hTimer) {
  Timer* timer = reference_timer(hTimer);
  if (timer == nullptr) return FALSE;
  // The result is dropped, so cancelling an idle timer also succeeds.
  KeCancelTimer(&timer->timer);
  ObDereferenceObject(timer);
  return TRUE;
}
