// The scheduler's view of the machine: per-thread state, the blocking primitive every platform wait uses, and
// the one clock (real or virtual). In virtual mode time advances only here, when the last runnable thread of the
// machine blocks: it jumps to the earliest deadline and wakes the threads whose deadline it reached.
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include <platform/clock.h>

#include "internal.h"

namespace kcore {
namespace {

constexpr int64_t k_epoch_1601_to_1970 = 116444736000000000LL;  // 100 ns units
constexpr int64_t k_virtual_default_system_time = k_epoch_1601_to_1970 + 1704067200LL * 10000000LL;  // 2024-01-01

struct clock_state {
  platform::clock::mode mode = platform::clock::mode::real;
  // Real mode: uptime = host monotonic (100 ns) + real_offset.
  int64_t real_offset = 0;
  // Virtual mode: the current uptime.
  uint64_t virtual_now = 0;
  // System time = uptime + system_at_boot.
  int64_t system_at_boot = 0;
  bool system_default = true;
  // Performance counter = perf_start + (uptime - perf_base) * frequency / 10^7.
  int64_t perf_start = 0;
  int64_t perf_frequency = 10'000'000;
  uint64_t perf_base = 0;
};

struct scheduler_state {
  clock_state clock;
  int machine_threads = 0;
  int runnable = 0;
  deadline_index deadlines;
  ULONG next_thread_id = 1;
};

scheduler_state& sched() {
  static scheduler_state& s = *new scheduler_state;
  return s;
}

int64_t host_monotonic_100ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 10000000LL + ts.tv_nsec / 100;
}

int64_t host_wall_100ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return k_epoch_1601_to_1970 + (int64_t)ts.tv_sec * 10000000LL + ts.tv_nsec / 100;
}

bool clock_initialised = false;

// The real clock's reading needs no lock: its mode and offset, published by configure().
std::atomic<bool> g_clock_real{true};
std::atomic<int64_t> g_real_offset{0};

void init_clock_locked() {
  if (clock_initialised) return;
  clock_initialised = true;
  clock_state& c = sched().clock;
  c.real_offset = 0;
  c.system_at_boot = host_wall_100ns() - host_monotonic_100ns();
}

// Adds t to the deadline index (dispatcher lock held), in the entry it kept from its last timed wait if any.
void add_deadline(thread_state& t) {
  if (t.deadline_entry.empty()) {
    sched().deadlines.emplace(t.deadline, &t);
    return;
  }
  t.deadline_entry.key() = t.deadline;
  sched().deadlines.insert(std::move(t.deadline_entry));
}

// Removes t from the deadline index (dispatcher lock held), keeping the entry for t's next timed wait.
void drop_deadline(thread_state& t) {
  if (!t.has_deadline) return;
  auto range = sched().deadlines.equal_range(t.deadline);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == &t) {
      t.deadline_entry = sched().deadlines.extract(it);
      break;
    }
  }
  t.has_deadline = false;
}

// Virtual mode, nobody runnable: jump to the earliest deadline and wake everybody due by then.
void advance_locked() {
  scheduler_state& s = sched();
  if (s.clock.mode != platform::clock::mode::virtual_time || s.runnable > 0 || s.deadlines.empty()) return;
  uint64_t target = s.deadlines.begin()->first;
  if (target > s.clock.virtual_now) s.clock.virtual_now = target;
  while (!s.deadlines.empty() && s.deadlines.begin()->first <= s.clock.virtual_now) {
    thread_state* t = s.deadlines.begin()->second;
    wake(*t, STATUS_TIMEOUT);
  }
}

void runnable_down_locked() {
  --sched().runnable;
  if (sched().runnable < 0) platform::fatal("scheduler: runnable thread count went negative");
  advance_locked();
}

// Releases the state of a thread the kernel did not start, when that thread ends.
struct foreign_thread_guard {
  thread_state* state = nullptr;
  ~foreign_thread_guard();
};

// The thread-local state every kernel call looks at, in the threads' static TLS block (the kernel library is
// loaded with the programs that use it), so that a look-up is one load rather than a call.
#define KCORE_STATIC_TLS __attribute__((tls_model("initial-exec")))

thread_local thread_state* t_self KCORE_STATIC_TLS = nullptr;
thread_local foreign_thread_guard t_foreign;

// Threads this thread has woken under the dispatcher lock and not yet told. Trivially destructible, so that it
// still works while a thread's other thread-local state is being destroyed.
constexpr int k_pending_wakes = 16;
thread_local thread_state* t_pending[k_pending_wakes] KCORE_STATIC_TLS;
thread_local int t_pending_count KCORE_STATIC_TLS = 0;

// The host's sleep of a thread in a platform wait: on its own futex word, 0 while it waits, set to 1 (under the
// dispatcher lock) when its wait ends. A real-time deadline is an absolute monotonic instant.
void futex_sleep(std::atomic<int>& word, const timespec* at) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0, at, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

void futex_wake(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

void tell(thread_state& t) {
  futex_wake(t.wake_word);
  t.wakes_in_flight.fetch_sub(1, std::memory_order_release);
}

void tell_pending() {
  while (t_pending_count > 0) tell(*t_pending[--t_pending_count]);
}

}  // namespace

void lock_t::unlock() {
  lk_.unlock();
  tell_pending();
}

void wait_for_wakes_told(thread_state& t) {
  while (t.wakes_in_flight.load(std::memory_order_acquire) != 0) sched_yield();
}

std::mutex& dispatcher_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}

uint64_t now_locked() {
  init_clock_locked();
  clock_state& c = sched().clock;
  if (c.mode == platform::clock::mode::virtual_time) return c.virtual_now;
  int64_t v = host_monotonic_100ns() + c.real_offset;
  return v < 0 ? 0 : (uint64_t)v;
}

int64_t system_time_at_boot_locked() {
  init_clock_locked();
  return sched().clock.system_at_boot;
}

void count_new_thread_locked(thread_state& t) {
  if (t.counted) return;
  t.counted = true;
  ++sched().machine_threads;
  ++sched().runnable;
}

void uncount_thread_locked(thread_state& t) {
  if (!t.counted) return;
  t.counted = false;
  --sched().machine_threads;
  if (!t.outside) runnable_down_locked();
}

thread_state* self_if_any() { return t_self; }

thread_state& self() {
  if (t_self) return *t_self;
  // A thread the kernel did not start: give it a thread object and state now. The host thread outlives any
  // machine, so its object is not the machine's pool.
  auto* t = new thread_state;
  t_self = t;  // the allocation below asks for the caller's IRQL
  PKTHREAD obj = (PKTHREAD)allocate_object(thread_object_type(), sizeof(KTHREAD), false);
  if (!obj) platform::fatal("no memory for a thread object");
  obj->Header.Type = KOBJECT_THREAD;
  obj->Header.Size = sizeof(KTHREAD) / 4;
  InitializeListHead(&obj->Header.WaitListHead);
  obj->Priority = 8;
  obj->ExitStatus = STATUS_PENDING;
  obj->KernelState = t;
  t->object = obj;
  {
    lock_t lk(dispatcher_lock());
    t->id = sched().next_thread_id++;
  }
  obj->ThreadId = t->id;
  t_self = t;
  t_foreign.state = t;
  return *t;
}

ULONG allocate_thread_id_locked() { return sched().next_thread_id++; }

void bind_current_thread(thread_state* t) { t_self = t; }

void unbind_current_thread() { t_self = nullptr; }

namespace {
// Ends t's wait in the scheduler's books (dispatcher lock held), without telling t.
void end_wait_locked(thread_state& t, NTSTATUS status) {
  unlink_waiter_locked(t);
  t.woken = true;
  t.wake_status = status;
  drop_deadline(t);
  t.wait_count = 0;
  t.wait_objects = nullptr;
  if (t.counted && !t.outside) ++sched().runnable;
}

// The host monotonic instant of a real-time deadline (dispatcher lock held), so that a sleep until it reads no
// clock. One beyond what a sleep can name (a wait of decades) is cut to one that still lies decades ahead: the
// sleeper then looks again.
timespec host_instant_locked(uint64_t deadline) {
  constexpr int64_t k_far_100ns = (int64_t)0x7FFFFFFF / 2 * 10000000LL;  // some 34 years of uptime
  const int64_t offset = sched().clock.real_offset;
  int64_t host = deadline > (uint64_t)INT64_MAX ? k_far_100ns : (int64_t)deadline - offset;
  if (host > k_far_100ns) host = k_far_100ns;
  if (host < 0) host = 0;
  timespec at;
  at.tv_sec = (time_t)(host / 10000000LL);
  at.tv_nsec = (long)(host % 10000000LL) * 100;
  return at;
}
}  // namespace

void wake(thread_state& t, NTSTATUS status) {
  if (!t.blocked || t.woken) return;
  end_wait_locked(t, status);
  t.wake_word.store(1, std::memory_order_release);
  if (&t == t_self) return;  // awake already (a wait that ends as it starts): nobody to tell
  t.wakes_in_flight.fetch_add(1, std::memory_order_relaxed);
  if (t_pending_count == k_pending_wakes) tell(*t_pending[--t_pending_count]);  // told under the lock: still correct
  t_pending[t_pending_count++] = &t;
}

NTSTATUS block(lock_t& lk, thread_state& t, bool has_deadline, uint64_t deadline) {
  scheduler_state& s = sched();
  count_new_thread_locked(t);
  t.blocked = true;
  t.woken = false;
  t.wake_status = STATUS_SUCCESS;
  t.wake_word.store(0, std::memory_order_relaxed);
  t.has_deadline = has_deadline;
  t.deadline = deadline;
  if (has_deadline) add_deadline(t);
  if (t.outside) {
    advance_locked();
  } else {
    runnable_down_locked();  // may wake t itself when its deadline is the earliest
  }
  const bool real_deadline = has_deadline && s.clock.mode == platform::clock::mode::real;
  const timespec at = real_deadline ? host_instant_locked(deadline) : timespec{};
  // The lock goes before the sleep, and the threads woken under it are told then, so that none of them wakes only
  // to wait for it. The waker ends the wait in the books under the lock and sets the word: a woken thread returns
  // without taking the lock again. Only a deadline that passes takes it, to end the wait itself.
  lk.unlock();
  while (t.wake_word.load(std::memory_order_acquire) == 0) {
    futex_sleep(t.wake_word, real_deadline ? &at : nullptr);
    if (real_deadline && t.wake_word.load(std::memory_order_acquire) == 0 &&
        platform::clock::uptime_100ns() >= deadline) {
      lk.lock();
      if (!t.woken) end_wait_locked(t, STATUS_TIMEOUT);  // else woken meanwhile: that status holds
      lk.unlock();
      break;
    }
  }
  if (t.outside) {
    // This thread does not hold time back: others' deadlines may be due.
    lk.lock();
    advance_locked();
    lk.unlock();
  }
  return t.wake_status;
}

namespace {
foreign_thread_guard::~foreign_thread_guard() {
  if (state) end_thread_state(state, STATUS_SUCCESS);
}
}  // namespace

}  // namespace kcore

// ---- platform::clock ----

namespace platform::clock {

using namespace kcore;

void configure(const settings& s) {
  lock_t lk(dispatcher_lock());
  init_clock_locked();
  scheduler_state& st = sched();
  if (timers_set_locked()) platform::fatal("clock::configure while a timer is set");
  if (!st.deadlines.empty()) platform::fatal("clock::configure while %u thread(s) are in timed waits",
                                             (unsigned)st.deadlines.size());
  clock_state& c = st.clock;
  uint64_t old_now = now_locked();
  g_clock_real.store(false, std::memory_order_release);  // readers take the lock until the new mode is set
  c.mode = s.clock_mode;
  uint64_t now;
  if (c.mode == mode::virtual_time) {
    c.virtual_now = s.start_uptime_ms >= 0 ? (uint64_t)s.start_uptime_ms * 10000ULL : 0;
    now = c.virtual_now;
  } else {
    c.real_offset = s.start_uptime_ms >= 0 ? (int64_t)s.start_uptime_ms * 10000LL - host_monotonic_100ns() : 0;
    now = now_locked();
  }
  (void)old_now;
  if (s.start_system_time >= 0) {
    c.system_at_boot = s.start_system_time - (int64_t)now;
  } else if (c.mode == mode::virtual_time) {
    c.system_at_boot = k_virtual_default_system_time - (int64_t)now;
  } else {
    c.system_at_boot = host_wall_100ns() - (int64_t)now;
  }
  g_real_offset.store(c.real_offset, std::memory_order_relaxed);
  g_clock_real.store(c.mode == mode::real, std::memory_order_release);
  c.perf_start = s.performance_counter_start;
  c.perf_frequency = s.performance_frequency > 0 ? s.performance_frequency : 10'000'000;
  c.perf_base = now;
}

mode current_mode() {
  lock_t lk(dispatcher_lock());
  return sched().clock.mode;
}

uint64_t uptime_100ns() {
  if (g_clock_real.load(std::memory_order_acquire)) {
    const int64_t v = host_monotonic_100ns() + g_real_offset.load(std::memory_order_relaxed);
    return v < 0 ? 0 : (uint64_t)v;
  }
  lock_t lk(dispatcher_lock());
  return now_locked();
}

uint64_t uptime_ms() { return uptime_100ns() / 10000ULL; }

int64_t system_time() {
  lock_t lk(dispatcher_lock());
  return (int64_t)now_locked() + system_time_at_boot_locked();
}

int64_t performance_counter(int64_t* frequency) {
  lock_t lk(dispatcher_lock());
  clock_state& c = sched().clock;
  uint64_t now = now_locked();
  uint64_t d = now >= c.perf_base ? now - c.perf_base : 0;
  uint64_t f = (uint64_t)c.perf_frequency;
  // d * f / 10^7 without overflowing 64 bits.
  uint64_t ticks = (d / 10000000ULL) * f + ((d % 10000000ULL) * f) / 10000000ULL;
  if (frequency) *frequency = c.perf_frequency;
  return c.perf_start + (int64_t)ticks;
}

bool deadline_from_timeout(const int64_t* timeout, uint64_t* deadline_100ns) {
  lock_t lk(dispatcher_lock());
  return deadline_from_timeout_locked(timeout, deadline_100ns);
}

}  // namespace platform::clock

namespace kcore {

bool deadline_from_timeout_locked(const int64_t* timeout, uint64_t* deadline_100ns) {
  if (!timeout) return false;
  uint64_t now = now_locked();
  int64_t t = *timeout;
  if (t < 0) {
    uint64_t rel = (uint64_t)(-(t + 1)) + 1;  // avoids overflow at INT64_MIN
    *deadline_100ns = rel > UINT64_MAX - now ? UINT64_MAX : now + rel;
  } else if (t == 0) {
    *deadline_100ns = now;
  } else {
    int64_t up = t - system_time_at_boot_locked();
    *deadline_100ns = up <= (int64_t)now ? now : (uint64_t)up;
  }
  return true;
}

}  // namespace kcore

namespace platform::clock {

using namespace kcore;

void join_machine() {
  thread_state& t = self();
  lock_t lk(dispatcher_lock());
  count_new_thread_locked(t);
}

bool in_machine() {
  thread_state& t = self();
  lock_t lk(dispatcher_lock());
  return t.counted;
}

outside_wait::outside_wait() {
  thread_state& t = self();
  lock_t lk(dispatcher_lock());
  counted_ = t.counted && !t.outside;  // nested scopes: only the outer one counts
  if (counted_) {
    t.outside = true;
    runnable_down_locked();
  }
}

outside_wait::~outside_wait() {
  if (!counted_) return;
  thread_state& t = self();
  lock_t lk(dispatcher_lock());
  t.outside = false;
  if (t.counted) ++sched().runnable;
}

int machine_threads() {
  lock_t lk(dispatcher_lock());
  return sched().machine_threads;
}

int runnable_threads() {
  lock_t lk(dispatcher_lock());
  return sched().runnable;
}

}  // namespace platform::clock

namespace kcore {
bool timed_waiters_locked() { return !sched().deadlines.empty(); }
}  // namespace kcore
