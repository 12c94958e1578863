// Timers, DPCs and the kernel's own threads: the DPC thread(s), which expire timers and run DPCs at
// DISPATCH_LEVEL, and the system worker thread, which runs work items at PASSIVE_LEVEL. Both wait through the
// scheduler, so in virtual time a set timer is just the DPC thread's deadline. Also the time queries.
#include <algorithm>
#include <deque>
#include <vector>

#include <platform/clock.h>
#include <platform/dpc.h>

#include "internal.h"

namespace kcore {
namespace {

// Keeps DPCs, set timers and work items in queues guarded by the dispatcher lock and served by
// long-lived threads. A DPC thread loops through three steps: expire due timers, which may queue
// DPCs, run one queue entry with the lock released, or sleep until the earliest timer. Callers
// change the shared state under the lock and then wake a sleeping thread, while a thread that is
// awake looks again before it blocks. The ensure functions take the lock themselves, so they must
// run before the caller locks it. Sequence numbers let flush tell earlier entries from later ones.
struct dpc_entry {
  PKDPC dpc = nullptr;                         // a KDPC, or
  std::function<void()>* work = nullptr;       // a work function queued by another stand-in
  // Numbers entries in queueing order from 1 and still identifies an entry in running after it has
  // left the queue.
  uint64_t seq = 0;
};

struct set_timer {
  // On the scale of now_locked(), in units of 100 ns.
  uint64_t due = 0;
  PKTIMER timer = nullptr;
};

struct dpc_state {
  std::deque<dpc_entry> queue;
  std::vector<uint64_t> running;  // seq of the entries being run, one per DPC thread at most
  uint64_t next_seq = 1;
  std::vector<thread_state*> threads;
  // The number of DPC threads to start; fixed once started is true.
  int processors = 1;
  bool started = false;
  // The set timers, the earliest first, equal due times in setting order. A handful at a time, re-set at every
  // frame of a stream: a sorted array keeps that free of allocations.
  std::vector<set_timer> timers;
  // Flush waiters wait on this notification event.
  KEVENT progress;
  bool progress_init = false;
};

dpc_state& dpcs() {
  // Not destroyed at exit, so the detached DPC threads can still use it while static destructors
  // run.
  static dpc_state& s = *new dpc_state;
  return s;
}

struct worker_state {
  std::deque<std::function<void()>> queue;
  thread_state* thread = nullptr;
  bool started = false;
};

worker_state& worker() {
  static worker_state& w = *new worker_state;
  return w;
}

// Wakes at most one thread. A thread already woken is passed over, so two quick inserts can wake
// two threads; if none is blocked, a running one finds the entry before it sleeps.
void wake_a_dpc_thread_locked() {
  for (thread_state* t : dpcs().threads) {
    if (t->blocked && !t->woken) {
      wake(*t, STATUS_SUCCESS);
      return;
    }
  }
}

void wake_all_dpc_threads_locked() {
  for (thread_state* t : dpcs().threads)
    if (t->blocked && !t->woken) wake(*t, STATUS_SUCCESS);
}

// A timer now due at `due`: only a DPC thread that would sleep past it has to look at its deadline again.
void wake_dpc_threads_sleeping_past_locked(uint64_t due) {
  // A thread sleeping until 500 is woken for a timer due at 300 but not for one at 700. A thread
  // without a deadline would sleep on, so it is woken for either.
  for (thread_state* t : dpcs().threads)
    if (t->blocked && !t->woken && (!t->has_deadline || due < t->deadline)) wake(*t, STATUS_SUCCESS);
}

bool timer_is_set_locked(PKTIMER timer) {
  const auto& t = dpcs().timers;
  return std::any_of(t.begin(), t.end(), [timer](const set_timer& e) { return e.timer == timer; });
}

// Takes the timer out of the set ones; true when it was set.
bool remove_timer_locked(PKTIMER timer) {
  auto& t = dpcs().timers;
  auto it = std::find_if(t.begin(), t.end(), [timer](const set_timer& e) { return e.timer == timer; });
  if (it == t.end()) return false;
  t.erase(it);
  timer->Header.Inserted = 0;
  return true;
}

// The timer must not be in the array already, so callers remove it first. With due times 100, 200
// and 300, a new 200 goes in just before 300.
void insert_timer_locked(PKTIMER timer, uint64_t due) {
  auto& t = dpcs().timers;
  auto at = std::upper_bound(t.begin(), t.end(), due, [](uint64_t d, const set_timer& e) { return d < e.due; });
  t.insert(at, set_timer{due, timer});  // after those due at the same time
  timer->Header.Inserted = 1;
  timer->DueTime.QuadPart = due;
}

// A DPC can be queued once at a time: a second insert returns false and leaves the arguments of
// the first in place.
bool insert_dpc_locked(PKDPC dpc, PVOID a1, PVOID a2) {
  if (dpc->DpcData) return false;
  dpc->SystemArgument1 = a1;
  dpc->SystemArgument2 = a2;
  // Just a non-null mark for "queued"; the pointer is not followed.
  dpc->DpcData = (PVOID)1;
  dpcs().queue.push_back({dpc, nullptr, dpcs().next_seq++});
  ensure_dpc_threads_locked();
  wake_a_dpc_thread_locked();
  return true;
}

// Expires every timer due by now (dispatcher lock held).
void expire_timers_locked() {
  dpc_state& s = dpcs();
  uint64_t now = now_locked();
  while (!s.timers.empty() && s.timers.front().due <= now) {
    PKTIMER timer = s.timers.front().timer;
    uint64_t due = s.timers.front().due;
    remove_timer_locked(timer);
    // The next due time is counted from the old one, not from now, so lateness does not add up.
    // With a 10 ms period, due 1000000 and now 1250000, the loop expires the timer at 1000000,
    // 1100000 and 1200000 and leaves it set for 1300000. Its DPC is queued at most once for the
    // three, since the lock is held throughout.
    if (timer->Period > 0) insert_timer_locked(timer, due + (uint64_t)timer->Period * 10000ULL);
    timer->Header.SignalState = 1;
    signal_object_locked(&timer->Header);
    if (timer->Dpc) {
      LARGE_INTEGER st;
      // Passes the current system time to the DPC as two 32-bit halves, low part first. It is the
      // time of this round, not the timer's own due time.
      st.QuadPart = (int64_t)now + system_time_at_boot_locked();
      insert_dpc_locked(timer->Dpc, (PVOID)st.LowPart, (PVOID)(ULONG)st.HighPart);
    }
  }
}

void signal_progress_locked() {
  dpc_state& s = dpcs();
  if (!s.progress_init) return;
  s.progress.Header.SignalState = 1;
  signal_object_locked(&s.progress.Header);
}

void dpc_thread_body() {
  thread_state& t = self();
  t.dpc_thread = true;
  dpc_state& s = dpcs();
  lock_t lk(dispatcher_lock());
  for (;;) {
    // Done again before each entry, so a long queue does not hold back timers that fall due
    // meanwhile.
    expire_timers_locked();
    if (!s.queue.empty()) {
      dpc_entry e = s.queue.front();
      s.queue.pop_front();
      // Recorded in the same hold of the lock that takes the entry off the queue, so flush finds
      // it in one list or the other.
      s.running.push_back(e.seq);
      PKDEFERRED_ROUTINE routine = nullptr;
      PVOID ctx = nullptr, a1 = nullptr, a2 = nullptr;
      PKDPC dpc = e.dpc;
      if (dpc) {
        // Everything the call needs is copied under the lock. Once DpcData is cleared the DPC may
        // be queued again with new arguments, and the routine may free its memory, so the loop
        // does not read it after the call.
        routine = dpc->DeferredRoutine;
        ctx = dpc->DeferredContext;
        a1 = dpc->SystemArgument1;
        a2 = dpc->SystemArgument2;
        dpc->DpcData = nullptr;  // may be queued again from here on
      }
      lk.unlock();
      t.irql = DISPATCH_LEVEL;
      if (dpc) {
        routine(dpc, ctx, a1, a2);
      } else {
        (*e.work)();
        // Frees the function object that platform::dpc::queue allocated.
        delete e.work;
      }
      if (t.irql != DISPATCH_LEVEL || t.locks_held)
        platform::fatal("a DPC returned at IRQL %u holding %d spin lock(s)", t.irql, t.locks_held);
      t.irql = PASSIVE_LEVEL;
      lk.lock();
      auto it = std::find(s.running.begin(), s.running.end(), e.seq);
      if (it != s.running.end()) s.running.erase(it);
      signal_progress_locked();
      // The lock was released during the call, so timers and queue are looked at afresh before
      // sleeping.
      continue;
    }
    bool has_deadline = !s.timers.empty();
    uint64_t deadline = has_deadline ? s.timers.front().due : 0;
    // Sleeps until the earliest timer, or until woken when none is set. It comes back with the
    // lock released, hence the relock; an early wake just costs another round.
    block(lk, t, has_deadline, deadline);
    lk.lock();
  }
}

// A single thread runs the items one at a time in queueing order, so an item that blocks delays
// those behind it.
void worker_body() {
  thread_state& t = self();
  worker_state& w = worker();
  lock_t lk(dispatcher_lock());
  for (;;) {
    if (!w.queue.empty()) {
      std::function<void()> work = std::move(w.queue.front());
      w.queue.pop_front();
      lk.unlock();
      work();
      if (t.irql != PASSIVE_LEVEL || t.locks_held)
        platform::fatal("a work item returned at IRQL %u holding %d spin lock(s)", t.irql, t.locks_held);
      // This thread's loop does not end, so the cleanup in end_thread_state is not reached and
      // deferred IRPs are freed after each item.
      free_deferred_irps(t);
      lk.lock();
      continue;
    }
    block(lk, t, false, 0);
    lk.lock();
  }
}

}  // namespace

bool timers_set_locked() { return !dpcs().timers.empty(); }

// Starts the DPC threads once (without the dispatcher lock held).
void ensure_dpc_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    int n;
    {
      lock_t lk(dispatcher_lock());
      // From here set_processor_count is refused, so the count read next matches the threads
      // started. The lock is dropped before the loop because start_thread_internal takes it.
      dpcs().started = true;
      n = dpcs().processors;
      if (!dpcs().progress_init) {
        dpcs().progress.Header.Type = KOBJECT_EVENT_NOTIFICATION;
        dpcs().progress.Header.Size = sizeof(KEVENT) / 4;
        dpcs().progress.Header.SignalState = 0;
        InitializeListHead(&dpcs().progress.Header.WaitListHead);
        dpcs().progress_init = true;
      }
    }
    for (int i = 0; i < n; ++i) {
      PKTHREAD th = start_thread_internal(dpc_thread_body, i == 0 ? "dpc0" : "dpc1", true, true);
      if (!th) platform::fatal("cannot start the DPC thread");
      lock_t lk(dispatcher_lock());
      // The position in this list is the processor number that KeGetCurrentProcessorNumber
      // reports. The state pointer stays valid because the thread body does not return.
      dpcs().threads.push_back((thread_state*)th->KernelState);
    }
  });
}

// Only a check: starting the threads takes the dispatcher lock, which the caller already holds.
void ensure_dpc_threads_locked() {
  if (!dpcs().started) platform::fatal("internal: DPC threads not started before use");
}

void ensure_worker() {
  static std::once_flag once;
  std::call_once(once, [] {
    PKTHREAD th = start_thread_internal(worker_body, "worker", false, true);
    if (!th) platform::fatal("cannot start the system worker thread");
    lock_t lk(dispatcher_lock());
    worker().thread = (thread_state*)th->KernelState;
    worker().started = true;
  });
}

// Call without the dispatcher lock held. If the worker is busy no wake is needed, since it checks
// the queue again before it blocks.
void queue_work_item(std::function<void()> work) {
  ensure_worker();
  lock_t lk(dispatcher_lock());
  worker().queue.push_back(std::move(work));
  thread_state* t = worker().thread;
  if (t && t->blocked && !t->woken) wake(*t, STATUS_SUCCESS);
}

// Ends the process if a set timer, a queued DPC or a waited-on object lies in the range. The start
// address decides and the end is exclusive: for base 0x1000 and size 0x100, a timer at 0x10F0 is
// caught and one at 0x1100 is not.
void check_range_unused(const void* base, size_t size, const char* what) {
  const char* lo = (const char*)base;
  const char* hi = lo + size;
  lock_t lk(dispatcher_lock());
  for (const set_timer& e : dpcs().timers) {
    const char* p = (const char*)e.timer;
    if (p >= lo && p < hi) platform::fatal("%s: timer %p inside the memory is still set", what, (void*)e.timer);
  }
  for (auto& e : dpcs().queue) {
    const char* p = (const char*)e.dpc;
    // Entries holding a work function have a null dpc and are skipped.
    if (e.dpc && p >= lo && p < hi) platform::fatal("%s: DPC %p inside the memory is still queued", what, (void*)e.dpc);
  }
  const void* found = nullptr;
  if (range_has_waited_object_locked(lo, hi, &found))
    platform::fatal("%s: threads still wait on object %p inside the memory", what, found);
}

}  // namespace kcore

using namespace kcore;

// ---- timers ----

NTKERNELAPI VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  if (!Timer) platform::fatal("KeInitializeTimer: NULL timer");
  lock_t lk(dispatcher_lock());
  // The array of set timers still points to a set timer, so clearing its fields here would leave
  // the two out of step.
  if (timer_is_set_locked(Timer)) platform::fatal("KeInitializeTimer: timer %p re-initialised while set", (void*)Timer);
  Timer->Header.Type = Type == SynchronizationTimer ? KOBJECT_TIMER_SYNCHRONIZATION : KOBJECT_TIMER_NOTIFICATION;
  Timer->Header.Absolute = 0;
  Timer->Header.Size = sizeof(KTIMER) / 4;
  Timer->Header.Inserted = 0;
  Timer->Header.SignalState = 0;
  InitializeListHead(&Timer->Header.WaitListHead);
  Timer->DueTime.QuadPart = 0;
  InitializeListHead(&Timer->TimerListEntry);
  Timer->Dpc = nullptr;
  Timer->Period = 0;
}

NTKERNELAPI VOID NTAPI KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

NTKERNELAPI BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  platform::assert_at_most_dispatch("KeSetTimer");
  // Type and Size are written by KeInitializeTimerEx, so a mismatch reveals memory that was not
  // set up as a timer.
  if (!Timer || (Timer->Header.Type != KOBJECT_TIMER_NOTIFICATION && Timer->Header.Type != KOBJECT_TIMER_SYNCHRONIZATION) ||
      Timer->Header.Size != sizeof(KTIMER) / 4)
    platform::fatal("KeSetTimer: %p is not an initialised timer", (void*)Timer);
  if (Period < 0) platform::fatal("KeSetTimerEx: negative period %ld", Period);
  ensure_dpc_threads();
  lock_t lk(dispatcher_lock());
  uint64_t due = 0;
  deadline_from_timeout_locked(&DueTime.QuadPart, &due);
  bool was_set = remove_timer_locked(Timer);
  // Setting a timer again withdraws an earlier expiry: waits block until the new due time.
  Timer->Header.SignalState = 0;
  Timer->Dpc = Dpc;
  // In milliseconds; expiry multiplies by 10000, so 5 becomes 50000 units of 100 ns. Zero means
  // the timer expires once.
  Timer->Period = Period;
  insert_timer_locked(Timer, due);
  // A timer moved may have been a thread's deadline: all of them look again. A new one matters only to those
  // that would sleep past it.
  if (was_set)
    wake_all_dpc_threads_locked();
  else
    wake_dpc_threads_sleeping_past_locked(due);
  return was_set;
}

NTKERNELAPI BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

// Leaves the signal state alone and does not withdraw a DPC the timer has already queued; that
// takes KeRemoveQueueDpc, or a flush to wait for it.
NTKERNELAPI BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
  platform::assert_at_most_dispatch("KeCancelTimer");
  if (!Timer) platform::fatal("KeCancelTimer: NULL timer");
  lock_t lk(dispatcher_lock());
  bool was_set = remove_timer_locked(Timer);
  if (was_set) wake_all_dpc_threads_locked();  // their deadline may have been this timer's
  return was_set;
}

NTKERNELAPI BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) {
  lock_t lk(dispatcher_lock());
  return Timer->Header.SignalState > 0;
}

// ---- DPCs ----

NTKERNELAPI VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  if (!Dpc || !DeferredRoutine) platform::fatal("KeInitializeDpc: NULL DPC or routine");
  lock_t lk(dispatcher_lock());
  // Searches the queue rather than testing DpcData, because the memory may not have been
  // initialised yet.
  for (auto& e : dpcs().queue)
    if (e.dpc == Dpc) platform::fatal("KeInitializeDpc: DPC %p re-initialised while queued", (void*)Dpc);
  Dpc->Type = 0x13;
  Dpc->Importance = 1;
  Dpc->Number = 0;
  InitializeListHead(&Dpc->DpcListEntry);
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = nullptr;
  Dpc->SystemArgument2 = nullptr;
  Dpc->DpcData = nullptr;
}

NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  platform::assert_at_most_dispatch("KeInsertQueueDpc");
  if (!Dpc || Dpc->Type != 0x13) platform::fatal("KeInsertQueueDpc: %p is not an initialised DPC", (void*)Dpc);
  ensure_dpc_threads();
  lock_t lk(dispatcher_lock());
  return insert_dpc_locked(Dpc, SystemArgument1, SystemArgument2);
}

NTKERNELAPI BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
  platform::assert_at_most_dispatch("KeRemoveQueueDpc");
  lock_t lk(dispatcher_lock());
  // The mark is cleared when a DPC starts to run, so FALSE can also mean that the routine is
  // running right now.
  if (!Dpc->DpcData) return FALSE;
  auto& q = dpcs().queue;
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (it->dpc == Dpc) {
      q.erase(it);
      break;
    }
  }
  Dpc->DpcData = nullptr;
  // A flush may be waiting for the entry just removed, so it has to look again.
  signal_progress_locked();
  return TRUE;
}

NTKERNELAPI VOID NTAPI KeFlushQueuedDpcs(VOID) { platform::dpc::flush(); }

// ---- time ----

NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  CurrentTime->QuadPart = platform::clock::system_time();
}

NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTime(VOID) { return platform::clock::uptime_100ns(); }

static constexpr ULONG k_time_increment = 100000;  // 10 ms per tick

NTKERNELAPI VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount) {
  // Whole ticks only: an uptime of 1250000 units, 125 ms, gives 12.
  TickCount->QuadPart = (int64_t)(platform::clock::uptime_100ns() / k_time_increment);
}

NTKERNELAPI ULONG NTAPI KeQueryTimeIncrement(VOID) { return k_time_increment; }

NTKERNELAPI LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  int64_t f = 0;
  LARGE_INTEGER v;
  v.QuadPart = platform::clock::performance_counter(&f);
  if (PerformanceFrequency) PerformanceFrequency->QuadPart = f;
  return v;
}

// Threads other than DPC threads report processor 0.
NTKERNELAPI ULONG NTAPI KeGetCurrentProcessorNumber(VOID) {
  thread_state& t = self();
  if (!t.dpc_thread) return 0;
  lock_t lk(dispatcher_lock());
  auto& th = dpcs().threads;
  for (size_t i = 0; i < th.size(); ++i)
    if (th[i] == &t) return (ULONG)i;
  return 0;
}

// ---- platform::dpc ----

namespace platform::dpc {

// Unlike a KDPC, the same work can be queued several times, and each call adds its own entry.
void queue(std::function<void()> work) {
  platform::assert_at_most_dispatch("platform::dpc::queue");
  ensure_dpc_threads();
  lock_t lk(dispatcher_lock());
  dpcs().queue.push_back({nullptr, new std::function<void()>(std::move(work)), dpcs().next_seq++});
  wake_a_dpc_thread_locked();
}

void set_processor_count(int count) {
  if (count < 1 || count > 2) platform::fatal("dpc::set_processor_count(%d): 1 or 2", count);
  lock_t lk(dispatcher_lock());
  if (dpcs().started) platform::fatal("dpc::set_processor_count after the DPC threads started");
  dpcs().processors = count;
}

int processor_count() {
  lock_t lk(dispatcher_lock());
  return dpcs().processors;
}

bool on_dpc_thread() { return self().dpc_thread; }

// Must not run on a DPC thread, which would wait for its own entry to finish; the passive check
// stops that. Timers that have not expired yet are not waited for.
void flush() {
  platform::assert_passive("KeFlushQueuedDpcs");
  ensure_dpc_threads();
  thread_state& t = self();
  lock_t lk(dispatcher_lock());
  dpc_state& s = dpcs();
  // With next_seq at 8 the flush waits for entries 1 to 7. A DPC that queues itself again gets 8
  // or more, so it cannot keep the flush going for ever.
  uint64_t target = s.next_seq;  // everything queued before now has a smaller sequence number
  for (;;) {
    bool pending = false;
    for (auto& e : s.queue)
      if (e.seq < target) pending = true;
    for (uint64_t seq : s.running)
      if (seq < target) pending = true;
    if (!pending) return;
    // Reset under the same lock as the scan above, so an entry that finishes later signals the
    // event again and its wake is not lost.
    s.progress.Header.SignalState = 0;
    PVOID objects[1] = {&s.progress};
    t.wait_count = 1;
    t.wait_objects = objects;
    t.wait_type = WaitAny;
    // Registered before the lock is given up in block. The event is signalled for whichever entry
    // finishes, so the loop scans again after waking.
    add_waiter_locked(&s.progress.Header, &t);
    block(lk, t, false, 0);
    lk.lock();
  }
}

}  // namespace platform::dpc
