// The wait dispatcher: one thread that waits for up to 63 registered handles at a time (and its wake event) and
// calls each registration back once, on its own thread, outside the lock.
#include "services.h"

namespace {

constexpr DWORD kStopWaitMs = 1000;

// Takes the first registration holding `handle` out of the list (the caller holds the lock).
WaitRegistration* TakeRegistration(WaitDispatcher* d, HANDLE handle) {
  for (WaitRegistration** link = &d->head; *link != nullptr; link = &(*link)->next) {
    if ((*link)->handle == handle) {
      WaitRegistration* found = *link;
      *link = found->next;
      return found;
    }
  }
  return nullptr;
}

// Calls every registration still in the list with cancelled = 1, in list order, freeing each.
void CancelAll(WaitDispatcher* d) {
  for (;;) {
    EnterCriticalSection(&d->lock);
    WaitRegistration* first = d->head;
    if (first != nullptr) d->head = first->next;
    LeaveCriticalSection(&d->lock);
    if (first == nullptr) return;
    first->callback(first->context, 1);
    delete first;
  }
}

DWORD WINAPI DispatcherThread(LPVOID parameter) {
  auto* d = static_cast<WaitDispatcher*>(parameter);
  WaitForSingleObject(d->wake, INFINITE);
  for (;;) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;
    handles[count++] = d->wake;
    EnterCriticalSection(&d->lock);
    for (WaitRegistration* r = d->head; r != nullptr && count < MAXIMUM_WAIT_OBJECTS; r = r->next)
      handles[count++] = r->handle;
    LeaveCriticalSection(&d->lock);

    const DWORD waited = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (waited > WAIT_OBJECT_0 && waited < WAIT_OBJECT_0 + count) {
      EnterCriticalSection(&d->lock);
      WaitRegistration* served = TakeRegistration(d, handles[waited - WAIT_OBJECT_0]);
      d->serving = served;
      LeaveCriticalSection(&d->lock);
      if (served != nullptr) {
        served->callback(served->context, 0);
        EnterCriticalSection(&d->lock);
        d->serving = nullptr;
        LeaveCriticalSection(&d->lock);
        delete served;
      }
    }
    ResetEvent(d->wake);

    EnterCriticalSection(&d->lock);
    const bool stopping = d->stopping != 0;
    LeaveCriticalSection(&d->lock);
    if (stopping) break;
  }
  CancelAll(d);
  return 0;
}

}  // namespace

int WaitDispatcher_Start(WaitDispatcher* d) {
  if (d == nullptr) return 0;
  d->head = nullptr;
  d->serving = nullptr;
  d->stopping = 0;
  d->thread = nullptr;
  d->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  d->stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (d->wake == nullptr || d->stopEvent == nullptr) {
    if (d->wake != nullptr) CloseHandle(d->wake);
    if (d->stopEvent != nullptr) CloseHandle(d->stopEvent);
    d->wake = d->stopEvent = nullptr;
    return 0;
  }
  InitializeCriticalSection(&d->lock);
  d->thread = CreateThread(nullptr, 0, DispatcherThread, d, 0, &d->threadId);
  if (d->thread == nullptr) {
    DeleteCriticalSection(&d->lock);
    CloseHandle(d->wake);
    CloseHandle(d->stopEvent);
    d->wake = d->stopEvent = nullptr;
    return 0;
  }
  return 1;
}

int WaitDispatcher_Register(WaitDispatcher* d, WaitCallback callback, void* context, HANDLE handle) {
  if (d == nullptr || d->thread == nullptr) return 0;
  bool accepted = false;
  EnterCriticalSection(&d->lock);
  if (!d->stopping && callback != nullptr && handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    auto* registration = new (std::nothrow) WaitRegistration{callback, context, handle, nullptr};
    if (registration != nullptr) {
      WaitRegistration** tail = &d->head;
      while (*tail != nullptr) tail = &(*tail)->next;
      *tail = registration;
      accepted = true;
    }
  }
  LeaveCriticalSection(&d->lock);
  if (accepted) SetEvent(d->wake);
  return accepted ? 1 : 0;
}

int WaitDispatcher_Stop(WaitDispatcher* d) {
  if (d == nullptr || d->thread == nullptr || d->wake == nullptr) return 0;
  EnterCriticalSection(&d->lock);
  const bool already = d->stopping != 0;
  d->stopping = 1;
  LeaveCriticalSection(&d->lock);
  if (already) return 0;

  SetEvent(d->stopEvent);
  SetEvent(d->wake);
  if (WaitForSingleObject(d->thread, kStopWaitMs) != WAIT_OBJECT_0) {
    // A callback that ignores the stop: the last resort.
    TerminateThread(d->thread, 0);
    WaitForSingleObject(d->thread, INFINITE);
    delete d->serving;  // its callback never returned
    d->serving = nullptr;
    CancelAll(d);
  }
  CloseHandle(d->thread);
  d->thread = nullptr;
  DeleteCriticalSection(&d->lock);
  CloseHandle(d->wake);
  CloseHandle(d->stopEvent);
  d->wake = d->stopEvent = nullptr;
  return 1;
}

int WaitDispatcher_Pause(WaitDispatcher* d, uint32_t ms) {
  if (d == nullptr || d->stopEvent == nullptr) {
    Sleep(ms);
    return 0;
  }
  return WaitForSingleObject(d->stopEvent, ms) == WAIT_OBJECT_0 ? 1 : 0;
}
