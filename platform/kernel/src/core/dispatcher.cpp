// Dispatcher objects and waits: events, semaphores, mutexes, thread objects as waitables, single and multiple
// waits with time-outs, sleeps. Waiters are kept per object address under the dispatcher lock.
#include <sched.h>

#include <algorithm>
#include <unordered_map>

#include <platform/clock.h>

#include "internal.h"

namespace kcore {
namespace {

using waiter_map = std::unordered_map<DISPATCHER_HEADER*, std::vector<thread_state*>>;

// The map is allocated once and never deleted, so no destructor runs at process exit while another
// thread may still be using it.
waiter_map& waiters() {
  static waiter_map& m = *new waiter_map;
  return m;
}

// Entries of objects nobody waits on any more, kept for the next objects waited on, so that a wait that sleeps
// neither allocates nor frees (a few: objects are waited on again and again).
constexpr size_t k_spare_waiter_lists = 16;
std::vector<waiter_map::node_type>& spare_waiter_lists() {
  static std::vector<waiter_map::node_type>& v = *new std::vector<waiter_map::node_type>;
  return v;
}

// The waiter list of the object, made when nobody waits on it yet.
std::vector<thread_state*>& waiter_list(DISPATCHER_HEADER* h) {
  waiter_map& m = waiters();
  auto it = m.find(h);
  // A list that already exists is returned as it stands, with its waiters in arrival order.
  if (it != m.end()) return it->second;
  auto& spare = spare_waiter_lists();
  // Only this path allocates a map entry. It runs until enough entries have been dropped to refill
  // the spares.
  if (spare.empty()) return m[h];
  waiter_map::node_type node = std::move(spare.back());
  spare.pop_back();
  // The key of an extracted node may be changed, and it has to be set before the insert because
  // the map hashes it then. The list inside is empty, since entries are dropped only once their
  // last waiter has gone, but it keeps the capacity it had grown to.
  node.key() = h;
  return m.insert(std::move(node)).position->second;
}

// The caller passes an entry whose list is empty, as a spare is handed out again without being
// cleared. The iterator must not be used afterwards: the entry has left the map on both paths.
void drop_waiter_list(waiter_map::iterator it) {
  auto& spare = spare_waiter_lists();
  if (spare.size() < k_spare_waiter_lists)
    spare.push_back(waiters().extract(it));
  else
    waiters().erase(it);
}

bool is_known_type(UCHAR type) {
  switch (type) {
    case KOBJECT_EVENT_NOTIFICATION:
    case KOBJECT_EVENT_SYNCHRONIZATION:
    case KOBJECT_MUTANT:
    case KOBJECT_PROCESS:
    case KOBJECT_SEMAPHORE:
    case KOBJECT_THREAD:
    case KOBJECT_TIMER_NOTIFICATION:
    case KOBJECT_TIMER_SYNCHRONIZATION:
      return true;
    default:
      return false;
  }
}

// Tells whether a wait by t on this object alone could end now; it changes nothing. The answer
// depends on the thread, because a mutex held by t counts as signalled for t while it does not for
// others.
bool is_signalled(DISPATCHER_HEADER* h, thread_state& t) {
  if (h->Type == KOBJECT_MUTANT) {
    auto* m = (PKMUTEX)h;
    return h->SignalState > 0 || m->OwnerThread == t.object;
  }
  return h->SignalState > 0;
}

// Takes what a satisfied wait consumes; returns true when a mutex was acquired abandoned.
bool consume(DISPATCHER_HEADER* h, thread_state& t) {
  // Call this only after is_signalled said yes for the same thread and in the same hold of the
  // lock. The counts are lowered here without another test.
  switch (h->Type) {
    case KOBJECT_EVENT_SYNCHRONIZATION:
    case KOBJECT_TIMER_SYNCHRONIZATION:
      h->SignalState = 0;
      return false;
    case KOBJECT_SEMAPHORE:
      h->SignalState = h->SignalState - 1;
      return false;
    case KOBJECT_MUTANT: {
      auto* m = (PKMUTEX)h;
      bool abandoned = false;
      // The first acquisition takes the state from 1 to 0, records the owner and hands over the
      // abandoned mark, which is reported once. A nested acquisition by the owner skips this block
      // and only lowers the count, from 0 to -1 and so on, so the mutex is in owned_mutexes once
      // however deep it is held.
      if (m->OwnerThread != t.object) {
        m->OwnerThread = t.object;
        t.owned_mutexes.push_back(m);
        abandoned = m->Abandoned;
        m->Abandoned = FALSE;
      }
      h->SignalState = h->SignalState - 1;
      return abandoned;
    }
    // Notification events and timers, threads and processes keep their state, so one signal can
    // satisfy any number of waits.
    default:
      return false;
  }
}

// Tries to satisfy t's wait now; returns true and the wait status when it could.
bool try_satisfy(thread_state& t, ULONG count, PVOID* objects, WAIT_TYPE type, NTSTATUS* status) {
  // The lowest signalled index wins and only that object is consumed. With objects 1 and 2 of
  // three signalled, the status is STATUS_WAIT_0 + 1 and object 2 is left untouched.
  if (type == WaitAny) {
    for (ULONG i = 0; i < count; ++i) {
      auto* h = (DISPATCHER_HEADER*)objects[i];
      if (is_signalled(h, t)) {
        bool abandoned = consume(h, t);
        *status = (abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + (NTSTATUS)i;
        return true;
      }
    }
    return false;
  }
  // All objects are tested before the first is consumed, so a wait-all that cannot finish takes
  // nothing. This needs distinct objects: a semaphore with count 1 listed twice would pass both
  // tests and end at -1, which is why wait_objects refuses duplicates.
  for (ULONG i = 0; i < count; ++i) {
    if (!is_signalled((DISPATCHER_HEADER*)objects[i], t)) return false;
  }
  bool abandoned = false;
  for (ULONG i = 0; i < count; ++i) abandoned |= consume((DISPATCHER_HEADER*)objects[i], t);
  *status = abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0;
  return true;
}

void check_object(PVOID object, const char* what) {
  if (!object) platform::fatal("%s: NULL object", what);
  auto* h = (DISPATCHER_HEADER*)object;
  // Size is tested along with the type because init_header gives it a value other than zero, so a
  // header in zeroed memory is refused whatever type its first byte reads as.
  if (!is_known_type(h->Type) || h->Size == 0)
    platform::fatal("%s: %p is not an initialised dispatcher object (type %u)", what, object, h->Type);
}

// Setting up a header again would overwrite its type and state while threads are still listed
// under its address, so this ends in a fatal error. Call it in the same hold of the lock as
// init_header, so that no waiter can join between the two.
void check_not_waited_locked(DISPATCHER_HEADER* h, const char* what) {
  auto it = waiters().find(h);
  if (it != waiters().end() && !it->second.empty())
    platform::fatal("%s: object %p re-initialised while %u thread(s) wait on it", what, (void*)h,
                    (unsigned)it->second.size());
}

void init_header(DISPATCHER_HEADER* h, UCHAR type, UCHAR size_bytes, LONG state) {
  h->Type = type;
  h->Absolute = 0;
  // The size is kept in units of four bytes, so a 24-byte object is stored as 6.
  h->Size = size_bytes / 4;
  h->Inserted = 0;
  h->SignalState = state;
  // The list head is only made a valid empty list; the waiters themselves are in the map.
  InitializeListHead(&h->WaitListHead);
}

NTSTATUS wait_objects(ULONG count, PVOID* objects, WAIT_TYPE type, PLARGE_INTEGER timeout, const char* what) {
  // A null time-out waits without limit and any value but zero may sleep, so both need an IRQL
  // below DISPATCH_LEVEL. A zero time-out only polls and is accepted at DISPATCH_LEVEL too.
  if (timeout == nullptr || timeout->QuadPart != 0) {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
      platform::fatal("%s with a time-out other than zero at IRQL %u (needs below DISPATCH_LEVEL)", what,
                      KeGetCurrentIrql());
  } else {
    platform::assert_at_most_dispatch(what);
  }
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) platform::fatal("%s: %lu objects", what, count);
  for (ULONG i = 0; i < count; ++i) check_object(objects[i], what);
  if (type == WaitAll) {
    for (ULONG i = 0; i < count; ++i)
      for (ULONG j = i + 1; j < count; ++j)
        if (objects[i] == objects[j]) platform::fatal("%s: the same object twice in a wait-all", what);
  }
  thread_state& t = self();
  free_deferred_irps(t);
  // The lock is held from here until block() lets it go. A signal therefore comes either before
  // try_satisfy, which sees it, or after the thread is listed, when it finds the waiter; it cannot
  // fall between the two.
  lock_t lk(dispatcher_lock());
  uint64_t deadline = 0;
  bool has_deadline = deadline_from_timeout_locked(timeout ? &timeout->QuadPart : nullptr, &deadline);
  NTSTATUS status;
  // The objects are tried before the deadline is looked at, so a poll of a signalled object
  // succeeds instead of timing out.
  if (try_satisfy(t, count, objects, type, &status)) return status;
  if (has_deadline && deadline <= now_locked()) return STATUS_TIMEOUT;
  t.wait_count = count;
  // Only the pointer is stored, and wakers read the array through it, so the array must stay valid
  // until block() returns.
  t.wait_objects = objects;
  t.wait_type = type;
  for (ULONG i = 0; i < count; ++i) add_waiter_locked((DISPATCHER_HEADER*)objects[i], &t);
  return block(lk, t, has_deadline, deadline);
}

}  // namespace

void add_waiter_locked(DISPATCHER_HEADER* header, thread_state* t) {
  auto& list = waiter_list(header);
  // The same object may appear twice in a wait-any, yet the thread is listed once per object.
  // Appending keeps the list in arrival order.
  if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
}

void unlink_waiter_locked(thread_state& t) {
  for (ULONG i = 0; i < t.wait_count; ++i) {
    auto it = waiters().find((DISPATCHER_HEADER*)t.wait_objects[i]);
    // The entry may be gone already, for instance when the same object came earlier in this wait's
    // array and its list was dropped then.
    if (it == waiters().end()) continue;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), &t), list.end());
    if (list.empty()) drop_waiter_list(it);
  }
  // A count of zero also marks the thread as having no dispatcher wait, which signal_object_locked
  // tests before it uses the array.
  t.wait_count = 0;
  t.wait_objects = nullptr;
}

// Set the object's new state before calling this. Waiters are tried in arrival order, each one
// satisfied consumes what it takes, and the state is read afresh for the next. A semaphore raised
// from 0 to 2 with three waiters on it alone wakes the first two and stops at the third.
void signal_object_locked(DISPATCHER_HEADER* h) {
  auto it = waiters().find(h);
  if (it == waiters().end()) return;
  // wake() edits the list: the waiters are taken from a copy, on the stack for the usual few.
  constexpr size_t k_few = 8;
  thread_state* few[k_few];
  std::vector<thread_state*> many;
  const size_t n = it->second.size();
  thread_state** snapshot = few;
  if (n > k_few) {
    many = it->second;
    snapshot = many.data();
  } else {
    std::copy(it->second.begin(), it->second.end(), few);
  }
  for (size_t i = 0; i < n; ++i) {
    thread_state* t = snapshot[i];
    // A mutex does not stop the loop here, because its state alone does not decide: is_signalled
    // also looks at the owner.
    if (h->SignalState <= 0 && h->Type != KOBJECT_MUTANT) break;
    // The snapshot can name a thread whose wait has ended. blocked stays set after a wait, so
    // woken has to be tested as well.
    if (!t->blocked || t->woken || t->wait_count == 0) continue;
    NTSTATUS status;
    // The waker consumes on the waiter's behalf, so a woken thread already owns the mutex or the
    // semaphore unit when it runs. A wait-all still short of another object stays listed and takes
    // nothing.
    if (try_satisfy(*t, t->wait_count, t->wait_objects, t->wait_type, &status)) wake(*t, status);
  }
}

void abandon_mutexes_locked(thread_state& t) {
  std::vector<PKMUTEX> owned;
  // The list is moved out first, so the thread owns nothing on record while its mutexes pass to
  // others.
  owned.swap(t.owned_mutexes);
  for (PKMUTEX m : owned) {
    if (m->OwnerThread != t.object) continue;
    // Owner, mark and state must all be in place before the signal, because a waiter can acquire
    // the mutex within that call and reads the mark there. The state is set to 1 outright, which
    // also undoes nested holds: a mutex at -2 goes straight to 1.
    m->OwnerThread = nullptr;
    m->Abandoned = TRUE;
    m->Header.SignalState = 1;
    signal_object_locked(&m->Header);
  }
}

// The range is half-open: an object at lo counts and one at hi does not. The whole map is scanned,
// and with several matches which one is reported is unspecified.
bool range_has_waited_object_locked(const char* lo, const char* hi, const void** found) {
  for (auto& [h, list] : waiters()) {
    const char* p = (const char*)h;
    if (p >= lo && p < hi && !list.empty()) {
      *found = h;
      return true;
    }
  }
  return false;
}

}  // namespace kcore

using namespace kcore;

// ---- events ----

NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  if (!Event) platform::fatal("KeInitializeEvent: NULL event");
  if (Type != NotificationEvent && Type != SynchronizationEvent)
    platform::fatal("KeInitializeEvent: bad event type %d", (int)Type);
  lock_t lk(dispatcher_lock());
  check_not_waited_locked(&Event->Header, "KeInitializeEvent");
  init_header(&Event->Header, Type == NotificationEvent ? KOBJECT_EVENT_NOTIFICATION : KOBJECT_EVENT_SYNCHRONIZATION,
              sizeof(KEVENT), State ? 1 : 0);
}

static void check_event(PRKEVENT Event, const char* what) {
  check_object(Event, what);
  if (Event->Header.Type != KOBJECT_EVENT_NOTIFICATION && Event->Header.Type != KOBJECT_EVENT_SYNCHRONIZATION)
    platform::fatal("%s: %p is not an event", what, (void*)Event);
}

NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  platform::assert_at_most_dispatch("KeSetEvent");
  check_event(Event, "KeSetEvent");
  lock_t lk(dispatcher_lock());
  LONG previous = Event->Header.SignalState;
  // The state is set to 1, not added to, so setting an event twice with no waiter leaves one
  // signal. On a synchronization event the first waiter satisfied puts it back to 0 and the others
  // stay blocked.
  Event->Header.SignalState = 1;
  signal_object_locked(&Event->Header);
  return previous;
}

NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event) {
  platform::assert_at_most_dispatch("KeResetEvent");
  check_event(Event, "KeResetEvent");
  lock_t lk(dispatcher_lock());
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event) { (void)KeResetEvent(Event); }

NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
  check_event(Event, "KeReadStateEvent");
  lock_t lk(dispatcher_lock());
  return Event->Header.SignalState;
}

NTKERNELAPI LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  platform::assert_at_most_dispatch("KePulseEvent");
  check_event(Event, "KePulseEvent");
  lock_t lk(dispatcher_lock());
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 1;
  signal_object_locked(&Event->Header);
  // The reset falls in the same hold as the signal, so only threads already blocked can profit; a
  // thread that starts waiting later finds the event unsignalled.
  Event->Header.SignalState = 0;
  return previous;
}

// ---- semaphores ----

NTKERNELAPI VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  if (!Semaphore) platform::fatal("KeInitializeSemaphore: NULL semaphore");
  if (Limit <= 0 || Count < 0 || Count > Limit)
    platform::fatal("KeInitializeSemaphore: count %ld, limit %ld", Count, Limit);
  lock_t lk(dispatcher_lock());
  check_not_waited_locked(&Semaphore->Header, "KeInitializeSemaphore");
  init_header(&Semaphore->Header, KOBJECT_SEMAPHORE, sizeof(KSEMAPHORE), Count);
  Semaphore->Limit = Limit;
}

NTKERNELAPI LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
  platform::assert_at_most_dispatch("KeReleaseSemaphore");
  check_object(Semaphore, "KeReleaseSemaphore");
  if (Semaphore->Header.Type != KOBJECT_SEMAPHORE) platform::fatal("KeReleaseSemaphore: not a semaphore");
  lock_t lk(dispatcher_lock());
  LONG previous = Semaphore->Header.SignalState;
  // The sum is formed in 64 bits, since 2147483647 + 1 would overflow a LONG and could slip under
  // the limit. Zero and negative adjustments are refused as well.
  if (Adjustment <= 0 || (int64_t)previous + Adjustment > Semaphore->Limit)
    platform::fatal("KeReleaseSemaphore: count %ld + %ld exceeds the limit %ld", previous, Adjustment,
                    Semaphore->Limit);
  Semaphore->Header.SignalState = previous + Adjustment;
  signal_object_locked(&Semaphore->Header);
  return previous;
}

NTKERNELAPI LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
  check_object(Semaphore, "KeReadStateSemaphore");
  lock_t lk(dispatcher_lock());
  return Semaphore->Header.SignalState;
}

// ---- mutexes ----

NTKERNELAPI VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
  if (!Mutex) platform::fatal("KeInitializeMutex: NULL mutex");
  lock_t lk(dispatcher_lock());
  check_not_waited_locked(&Mutex->Header, "KeInitializeMutex");
  // State 1 means free. Each acquisition subtracts one, so an owned mutex is at 0 or below.
  init_header(&Mutex->Header, KOBJECT_MUTANT, sizeof(KMUTEX), 1);
  InitializeListHead(&Mutex->MutantListEntry);
  Mutex->OwnerThread = nullptr;
  Mutex->Abandoned = FALSE;
  Mutex->ApcDisable = 1;
}

NTKERNELAPI LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
  platform::assert_at_most_dispatch("KeReleaseMutex");
  check_object(Mutex, "KeReleaseMutex");
  if (Mutex->Header.Type != KOBJECT_MUTANT) platform::fatal("KeReleaseMutex: not a mutex");
  thread_state& t = self();
  lock_t lk(dispatcher_lock());
  if (Mutex->OwnerThread != t.object) platform::fatal("KeReleaseMutex: mutex %p released by a thread that does not own it",
                                                      (void*)Mutex);
  LONG previous = Mutex->Header.SignalState;
  // A mutex taken three times is at -2, and its releases go to -1, 0 and 1. Only the last one
  // frees it, and that call returns 0.
  Mutex->Header.SignalState = Mutex->Header.SignalState + 1;
  if (Mutex->Header.SignalState == 1) {
    Mutex->OwnerThread = nullptr;
    // The mutex leaves this thread's list before the signal, because a waiter may acquire it
    // inside that call and add it to its own list.
    t.owned_mutexes.erase(std::remove(t.owned_mutexes.begin(), t.owned_mutexes.end(), Mutex), t.owned_mutexes.end());
    signal_object_locked(&Mutex->Header);
  }
  return previous;
}

NTKERNELAPI LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex) {
  check_object(Mutex, "KeReadStateMutex");
  lock_t lk(dispatcher_lock());
  return Mutex->Header.SignalState;
}

// ---- waits ----

NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                                                 PLARGE_INTEGER Timeout) {
  PVOID objects[1] = {Object};
  return wait_objects(1, objects, WaitAny, Timeout, "KeWaitForSingleObject");
}

NTKERNELAPI NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                                    KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout,
                                                    PKWAIT_BLOCK) {
  if (WaitType != WaitAny && WaitType != WaitAll) platform::fatal("KeWaitForMultipleObjects: bad wait type");
  // The count is tested before the copy because the local array has a fixed size; the same test in
  // wait_objects would come too late. A count of zero is refused there.
  if (Count > MAXIMUM_WAIT_OBJECTS) platform::fatal("KeWaitForMultipleObjects: %lu objects", Count);
  // The caller's array may change once we return; keep a private copy for the wait.
  PVOID copy[MAXIMUM_WAIT_OBJECTS];
  for (ULONG i = 0; i < Count; ++i) copy[i] = Object[i];
  return wait_objects(Count, copy, WaitType, Timeout, "KeWaitForMultipleObjects");
}

NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
  platform::assert_passive("KeDelayExecutionThread");
  if (!Interval) platform::fatal("KeDelayExecutionThread: NULL interval");
  thread_state& t = self();
  free_deferred_irps(t);
  lock_t lk(dispatcher_lock());
  uint64_t deadline = 0;
  deadline_from_timeout_locked(&Interval->QuadPart, &deadline);
  if (deadline <= now_locked()) {
    // An interval that is zero or already past only gives up the processor, and the lock is
    // released first so that other threads can take it meanwhile.
    lk.unlock();
    sched_yield();
    return STATUS_SUCCESS;
  }
  // No objects are set for this wait, so signals pass the thread by. The status of block() is
  // dropped: running into the deadline is the normal end of a sleep.
  block(lk, t, true, deadline);
  return STATUS_SUCCESS;
}
