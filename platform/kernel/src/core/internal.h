// Internal state shared by the kernel core's sources: the dispatcher lock, per-thread state, the scheduler's
// blocking primitive (which drives the virtual clock), and hooks between the object, I/O and thread parts.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <ntkernel.h>
#include <platform/irql.h>

namespace kcore {

// The one lock under which every dispatcher object, waiter, timer, DPC queue and the clock change.
std::mutex& dispatcher_lock();

// A hold of the dispatcher lock. The threads it wakes are told once it is released, so that a woken thread does
// not run straight into the lock its waker still holds (a wait in block() releases it before it sleeps).
class lock_t {
 public:
  explicit lock_t(std::mutex& m) : lk_(m) {}
  ~lock_t() {
    if (lk_.owns_lock()) unlock();
  }
  lock_t(const lock_t&) = delete;
  lock_t& operator=(const lock_t&) = delete;
  void lock() { lk_.lock(); }
  void unlock();
  std::unique_lock<std::mutex>& held() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

struct thread_state;
// Threads in timed waits by deadline (the scheduler's, under the dispatcher lock).
using deadline_index = std::multimap<uint64_t, thread_state*>;

struct thread_state {
  PKTHREAD object = nullptr;  // referenced by the running thread until it ends
  ULONG id = 0;
  const char* name = nullptr;
  bool platform_thread = false;  // started by PsCreateSystemThread / platform::start_thread: may exit early
  bool dpc_thread = false;

  // Scheduler (under the dispatcher lock).
  std::atomic<int> wake_word{0};        // the host sleeps on it: 0 while waiting, 1 once the wait has ended
  std::atomic<int> wakes_in_flight{0};  // wake-ups decided under the lock and not yet told (see lock_t)
  bool counted = false;   // a thread of the machine
  bool outside = false;   // inside a platform::clock::outside_wait: not runnable whatever it does
  bool blocked = false;   // has entered a platform wait (it stays set after the wait; see woken)
  bool woken = false;     // set by whoever ends the wait: the thread is no longer waiting
  NTSTATUS wake_status = STATUS_SUCCESS;
  bool has_deadline = false;
  uint64_t deadline = 0;  // uptime, 100 ns
  deadline_index::node_type deadline_entry;  // kept between timed waits, so that a timed wait does not allocate
  // Objects of the current dispatcher wait.
  ULONG wait_count = 0;
  PVOID* wait_objects = nullptr;
  WAIT_TYPE wait_type = WaitAny;
  std::vector<PKMUTEX> owned_mutexes;
  std::vector<PIRP> deferred_irps;  // finished threaded IRPs freed at the next wait or at thread end

  // IRQL and spin locks (touched by the owning thread only).
  KIRQL irql = PASSIVE_LEVEL;
  int locks_held = 0;
  bool holds_cancel_lock = false;
  int completion_depth = 0;  // > 0 inside IoCompleteRequest's walk
};

// The calling thread's state (created on first use for threads the kernel did not start).
thread_state& self();
thread_state* self_if_any();

// Blocks the calling thread (dispatcher lock held; released on return) until another thread wakes it or the
// deadline passes; returns the wake status, STATUS_TIMEOUT at the deadline. The thread joins the machine if it had
// not.
NTSTATUS block(lock_t& lk, thread_state& t, bool has_deadline, uint64_t deadline);
// Ends t's wait (dispatcher lock held): it counts as runnable from now on, and is told when the lock is released.
// A thread's state is not freed before wait_for_wakes_told has seen every wake-up of it told.
void wake(thread_state& t, NTSTATUS status);
void wait_for_wakes_told(thread_state& t);
// Removes t from the waiter lists of the objects it waits on (dispatcher lock held).
void unlink_waiter_locked(thread_state& t);
bool timers_set_locked();
bool timed_waiters_locked();
ULONG allocate_thread_id_locked();
void bind_current_thread(thread_state* t);
void unbind_current_thread();

// Clock (dispatcher lock held).
uint64_t now_locked();
int64_t system_time_at_boot_locked();
// platform::clock::deadline_from_timeout with the dispatcher lock held, so that a wait or a timer computes its
// deadline in the same hold in which it uses it.
bool deadline_from_timeout_locked(const int64_t* timeout, uint64_t* deadline_100ns);

// Counting of machine threads (dispatcher lock held).
void count_new_thread_locked(thread_state& t);
void uncount_thread_locked(thread_state& t);

// Dispatcher objects (dispatcher lock held).
void signal_object_locked(DISPATCHER_HEADER* header);  // wakes the waiters the object's state now satisfies
void abandon_mutexes_locked(thread_state& t);

// DPC threads and the system worker (started on first use, without the dispatcher lock held).
void ensure_dpc_threads();
void ensure_dpc_threads_locked();  // checks they were started
void ensure_worker();
void add_waiter_locked(DISPATCHER_HEADER* header, thread_state* t);
bool range_has_waited_object_locked(const char* lo, const char* hi, const void** found);
void queue_work_item(std::function<void()> work);  // PASSIVE_LEVEL on the system worker thread

// Fails loudly when [base, base + size) holds a set timer, a queued DPC or an object with waiters. `what`
// names the operation for the message.
void check_range_unused(const void* base, size_t size, const char* what);

// Threads.
// `service`: one of the kernel's own threads (DPC threads, the system worker), which live as long as the process.
PKTHREAD start_thread_internal(std::function<void()> body, const char* name, bool dpc_thread = false,
                               bool service = false);
// Ends the calling thread's kernel state: cancels its requests, frees its deferred IRPs, abandons its mutexes,
// signals its thread object and drops the running thread's reference on it before any waiter can return, so
// that a thread joined and released leaves no object behind.
void end_thread_state(thread_state* t, NTSTATUS status);
struct thread_exit {
  NTSTATUS status;
};

// IRPs: frees the threaded IRPs that finished for this thread (called at wait entry and thread end, without the
// dispatcher lock).
void free_deferred_irps(thread_state& t);
void free_irp_internal(PIRP irp);
// Cancels the IRP if it is still live (used by CancelIo paths that hold the IRP); returns false when it had
// already finished.
bool cancel_if_live(PIRP irp);
void hold_irp(PIRP irp);
void unhold_irp(PIRP irp);

// Devices: IRPs inside a device (IoCallDriver adds, the completion walk removes).
void device_irps_add(PDEVICE_OBJECT device, LONG delta);
void check_device_for_call(PDEVICE_OBJECT device, const char* what);

// IRPs of the I/O manager itself: a user request (finished by `finish` when the walk reaches the top) or a
// synchronous kernel request (threaded, with event and status block).
PIRP allocate_user_irp(CCHAR stack_size, void* context, void (*finish)(PIRP irp));
void* user_irp_context(PIRP irp);
PIRP allocate_threaded_irp(CCHAR stack_size);

// User requests: hook run when a thread ends (cancels its pending user requests).
size_t cancel_user_requests_of(PKTHREAD thread);

// Object manager internals.
struct object_type_internal;
// Object body allocation used by the kernel's own types, with an optional takeover of the last reference:
// when `on_zero` returns true the object's memory is released later by free_object_memory. Objects of the
// machine come from pool (accounted under the type's tag); `from_pool` false is for the few that belong to the
// process rather than to a machine and outlive every machine: the thread objects of host threads the kernel did
// not start and of the kernel's own DPC and worker threads.
void* allocate_object(POBJECT_TYPE type, size_t body_size, bool from_pool = true);
// Drops one reference without deleting the object (any lock may be held); true when it was the last one: the
// caller then calls destroy_object without holding the dispatcher lock.
bool drop_reference(void* body);
void destroy_object(void* body);
void set_zero_hook(POBJECT_TYPE type, bool (*on_zero)(void* body));
void free_object_memory(void* body);
size_t object_body_size(const void* body);

// Pool with the allocation source (pool or lookaside) for failure injection.
enum class alloc_source { pool, lookaside };
// Whether a new block gets the fresh-pool pattern, or is left as it comes because the caller fills all of it.
enum class pool_fill { pattern, caller };
PVOID pool_allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, alloc_source src, pool_fill fill = pool_fill::pattern);
// A freed block kept back by its owner (the IRP quarantine keeps freed IRPs poisoned for a while so that a late
// use is caught): retire takes it out of the accounting at once, as a free would; release_retired gives the
// memory back later.
void pool_retire(PVOID block, const char* what);
void pool_release_retired(PVOID block);
bool irp_allocation_refused();
bool thread_creation_refused();

// Kernel object types.
POBJECT_TYPE event_object_type();
POBJECT_TYPE thread_object_type();
POBJECT_TYPE file_object_type();
POBJECT_TYPE device_object_type();
POBJECT_TYPE driver_object_type();

}  // namespace kcore
