// Threads of the machine: system threads (PsCreateSystemThread), threads started from C++ (platform/thread.h),
// their thread objects (waitable, signalled at the end), ids and priorities.
#include <pthread.h>

#include <thread>

#include <platform/handles.h>
#include <platform/thread.h>

#include "internal.h"

namespace kcore {

// Runs thread bodies on detached std::threads, pairing a thread_state with a KTHREAD object that
// others can wait on. start_thread_internal builds the pair and counts the thread before launching
// it; a body that returns or throws thread_exit then reaches end_thread_state, which publishes the
// exit status, signals the object and deletes the state. The object begins with two references,
// one for the starter and one for the running thread, so it can outlive either side. The public
// functions and platform::thread wrap this start, wait and release sequence, and the dispatcher
// lock guards the shared object fields.
void end_thread_state(thread_state* t, NTSTATUS status) {
  cancel_user_requests_of(t->object);
  free_deferred_irps(*t);
  // Kept in a local because t is deleted before the object may be destroyed.
  PKTHREAD obj = t->object;
  std::vector<PIRP> late;
  bool last;
  {
    lock_t lk(dispatcher_lock());
    abandon_mutexes_locked(*t);
    // Written before the signal and under the same lock, so whoever sees the thread ended reads
    // the final status instead of STATUS_PENDING.
    obj->ExitStatus = status;
    obj->Header.SignalState = 1;
    signal_object_locked(&obj->Header);
    obj->KernelState = nullptr;
    // Picks up IRPs still on the list after the first free above; they are freed once the lock is
    // released.
    late.swap(t->deferred_irps);
    uncount_thread_locked(*t);
    // The running thread's own reference goes before a waiter can return from its wait (it needs this lock),
    // so whoever joins the thread and drops its reference releases the object.
    last = drop_reference(obj);
  }
  for (PIRP irp : late) free_irp_internal(irp);
  unbind_current_thread();
  // Works on the thread_state, so it has to finish before the delete.
  wait_for_wakes_told(*t);
  delete t;
  if (last) destroy_object(obj);
}

// Returns the object with one reference that the caller must drop, or null when the start is
// refused or fails. Service threads skip the refusal check.
PKTHREAD start_thread_internal(std::function<void()> body, const char* name, bool dpc_thread, bool service) {
  if (!service && thread_creation_refused()) return nullptr;
  PKTHREAD obj = (PKTHREAD)allocate_object(thread_object_type(), sizeof(KTHREAD), !service);
  if (!obj) return nullptr;
  obj->Header.Type = KOBJECT_THREAD;
  obj->Header.Size = sizeof(KTHREAD) / 4;
  InitializeListHead(&obj->Header.WaitListHead);
  obj->Priority = 8;
  obj->ExitStatus = STATUS_PENDING;
  auto* t = new thread_state;
  t->object = obj;
  // Keeps the pointer, which the new thread reads later, so the string must stay valid after this
  // call returns.
  t->name = name;
  t->platform_thread = true;
  t->dpc_thread = dpc_thread;
  obj->KernelState = t;
  ObfReferenceObject(obj);  // for the running thread; the caller keeps the first one
  {
    lock_t lk(dispatcher_lock());
    t->id = allocate_thread_id_locked();
    obj->ThreadId = t->id;
    count_new_thread_locked(*t);  // runnable from now on, before it is scheduled
  }
  try {
    std::thread([t, body = std::move(body)]() mutable {
      bind_current_thread(t);
      if (t->name) pthread_setname_np(pthread_self(), t->name);
      NTSTATUS status = STATUS_SUCCESS;
      try {
        // thread_exit unwinds the body's stack to the catch here, running destructors on the way.
        // Another exception type is not caught and ends the process.
        body();
      } catch (const thread_exit& e) {
        status = e.status;
      }
      // Destroys what the body captured before the object is signalled, so a joiner finds the
      // captures already gone.
      body = nullptr;
      if (t->irql != PASSIVE_LEVEL || t->locks_held)
        platform::fatal("thread %lu ended at IRQL %u holding %d spin lock(s)", t->id, t->irql, t->locks_held);
      end_thread_state(t, status);
    }).detach();
  } catch (const std::system_error&) {
    {
      lock_t lk(dispatcher_lock());
      // The thread did not launch, so the count is undone here and both references, the running
      // thread's and the caller's, are dropped below.
      obj->KernelState = nullptr;
      uncount_thread_locked(*t);
    }
    delete t;
    ObfDereferenceObject(obj);
    ObfDereferenceObject(obj);
    return nullptr;
  }
  return obj;
}

}  // namespace kcore

using namespace kcore;

namespace platform {

PKTHREAD start_thread(std::function<void()> body, const char* name) {
  return start_thread_internal(std::move(body), name, false);
}

// A null timeout waits without limit, and false means the wait did not succeed, for example
// because it timed out. As in KeWaitForSingleObject, a negative value is relative: -10000000 waits
// up to one second.
bool join_thread(PKTHREAD thread, const int64_t* timeout_100ns) {
  if (!thread) platform::fatal("join_thread: NULL thread");
  if (thread == self().object) platform::fatal("join_thread: a thread cannot join itself");
  LARGE_INTEGER t;
  if (timeout_100ns) t.QuadPart = *timeout_100ns;
  return KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, timeout_100ns ? &t : nullptr) == STATUS_SUCCESS;
}

void release_thread(PKTHREAD thread) {
  if (thread) ObfDereferenceObject(thread);
}

// Leaves by exception, so a catch-all in the body that does not rethrow would keep the thread
// running. DPC threads are excluded because their loop has to go on.
void exit_current_thread(NTSTATUS status) {
  thread_state& t = self();
  if (!t.platform_thread || t.dpc_thread)
    platform::fatal("exit_current_thread on a thread the platform did not start");
  throw thread_exit{status};
}

ULONG thread_id(PKTHREAD thread) { return thread->ThreadId; }
ULONG current_thread_id() { return self().id; }

bool thread_ended(PKTHREAD thread) {
  lock_t lk(dispatcher_lock());
  return thread->Header.SignalState > 0;
}

NTSTATUS thread_exit_status(PKTHREAD thread) {
  lock_t lk(dispatcher_lock());
  return thread->ExitStatus;
}

thread::thread(std::function<void()> body, const char* name) : object_(start_thread(std::move(body), name)) {
  if (!object_) platform::fatal("platform::thread: the thread could not be started");
}

// Blocks without a timeout until the body has ended; running it on the thread itself is fatal in
// join_thread.
thread::~thread() {
  if (object_) {
    join();
    release_thread(object_);
  }
}

thread::thread(thread&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }

// A thread already held is joined and released before the other one is taken over, so the
// assignment can block.
thread& thread::operator=(thread&& other) noexcept {
  if (this != &other) {
    if (object_) {
      join();
      release_thread(object_);
    }
    object_ = other.object_;
    other.object_ = nullptr;
  }
  return *this;
}

// Keeps the object, so a join that timed out can be repeated; an empty or moved-from thread counts
// as joined.
bool thread::join(const int64_t* timeout_100ns) { return object_ ? join_thread(object_, timeout_100ns) : true; }

}  // namespace platform

NTKERNELAPI NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE,
                                                PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                                PVOID StartContext) {
  platform::assert_passive("PsCreateSystemThread");
  if (!ThreadHandle || !StartRoutine) platform::fatal("PsCreateSystemThread: NULL handle pointer or routine");
  PKTHREAD obj = start_thread_internal([StartRoutine, StartContext] { StartRoutine(StartContext); }, "system", false);
  if (!obj) return STATUS_INSUFFICIENT_RESOURCES;
  HANDLE h = platform::handles::insert(obj);
  ObfDereferenceObject(obj);  // the handle holds it now
  if (!h) return STATUS_INSUFFICIENT_RESOURCES;
  *ThreadHandle = h;
  if (ClientId) {
    ClientId->UniqueProcess = PsGetCurrentProcessId();
    ClientId->UniqueThread = (HANDLE)(ULONG_PTR)obj->ThreadId;
  }
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
  thread_state& t = self();
  if (!t.platform_thread || t.dpc_thread)
    platform::fatal("PsTerminateSystemThread called on a thread that is not a system thread");
  // Checked before the throw, because unwinding does not lower the IRQL and the thread would end
  // at the raised level.
  if (t.irql != PASSIVE_LEVEL) platform::fatal("PsTerminateSystemThread at IRQL %u", t.irql);
  throw thread_exit{ExitStatus};
}

NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(VOID) { return self().object; }
NTKERNELAPI PETHREAD NTAPI PsGetCurrentThread(VOID) { return self().object; }
NTKERNELAPI HANDLE NTAPI PsGetCurrentThreadId(VOID) { return (HANDLE)(ULONG_PTR)self().id; }

// Returns the previous value: a new thread starts at 8, so a first call setting 12 returns 8.
NTKERNELAPI KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  if (!Thread) platform::fatal("KeSetPriorityThread: NULL thread");
  if (Priority < 0 || Priority > HIGH_PRIORITY) platform::fatal("KeSetPriorityThread: priority %ld", Priority);
  lock_t lk(dispatcher_lock());
  KPRIORITY old = Thread->Priority;
  Thread->Priority = Priority;
  return old;
}

NTKERNELAPI KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread) {
  lock_t lk(dispatcher_lock());
  return Thread->Priority;
}
