// IRPs: allocation and poisoning, stack locations, IoCallDriver with its pending check, the completion walk,
// cancellation and built device-control requests.
//
// Every IRP carries a hidden header in front of it. It records which locations returned STATUS_PENDING from
// their dispatch routine, which were marked pending and which the completion walk has passed, so that "returned
// STATUS_PENDING without IoMarkIrpPending" is found whichever happens first (the return or the completion).
#include <atomic>
#include <deque>
#include <mutex>

#include <platform/pool.h>

#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// Without AddressSanitizer the macros only evaluate their arguments, so a late use is noticed by
// the header's magic or the 0xDB fill, not by a memory fault report.
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kcore {
namespace {

// Two distinct values let live_header() tell an IRP that was freed from a pointer that did not
// come from allocate().
constexpr ULONG k_irp_live = 0x49525021;   // "!PRI"
constexpr ULONG k_irp_freed = 0x44454552;  // "REED"
constexpr ULONG k_irp_tag = POOL_TAG('I', 'r', 'p', ' ');
constexpr ULONG k_buffer_tag = POOL_TAG('I', 'o', 'S', 'B');
constexpr size_t k_quarantine = 1024;

// Decides what the completion walk does above the top location: fail for driver, finish_threaded()
// for threaded, the user_finish callback for user.
enum class irp_kind : uint8_t { driver, threaded, user };

struct irp_header {
  ULONG magic = k_irp_live;
  irp_kind kind = irp_kind::driver;
  bool finished = false;  // the completion walk reached the top
  // Number of stack locations the memory has room for. IoInitializeIrp may use fewer, so
  // StackCount can be smaller than this, and IoReuseIrp goes back to the full number.
  CCHAR capacity = 0;
  // Raised by each init_irp(), so that IofCallDriver can see that the IRP was re-initialised while
  // the dispatch routine ran and that its location bits now belong to another use.
  ULONG generation = 0;
  // This mask and the next two hold one bit per stack location, as made by bit(). They are atomic
  // because the dispatch return and the completion walk may run on different threads at the same
  // time.
  std::atomic<uint32_t> returned_pending{0};
  std::atomic<uint32_t> marked{0};
  std::atomic<uint32_t> passed{0};
  // Calls of IofCallDriver and IofCompleteRequest still working on this IRP. While it is above
  // zero, a free is put off and the memory stays readable.
  int holds = 0;             // under the IRP lock
  // A free arrived while holds was above zero; the unhold_irp() that brings holds to zero carries
  // it out.
  bool free_pending = false; // under the IRP lock
  // Pairs of stack location and device the IRP was sent to and has not yet completed out of. One
  // location can appear more than once, because a driver that skips its location passes the same
  // one to the next device.
  std::vector<std::pair<int, PDEVICE_OBJECT>> in_devices;  // under the IRP lock
  // Threaded requests: where METHOD_BUFFERED output goes.
  PVOID out_buffer = nullptr;
  // Upper limit for the copy back to out_buffer; zero when the caller gave no output buffer.
  ULONG out_length = 0;
  bool buffered = false;
  // I/O manager requests.
  void* user_context = nullptr;
  // Called once the walk has passed the top location. The walk does not free a user IRP itself, so
  // that is left to this callback or to whoever it hands the IRP to.
  void (*user_finish)(PIRP) = nullptr;
  size_t irp_bytes = 0;
};

// Rounds the header size up to a multiple of 16, for example 100 to 112, so that the IRP behind it
// keeps the 16-byte alignment of the pool block.
constexpr size_t k_header_bytes = (sizeof(irp_header) + 15) & ~(size_t)15;

struct irp_state {
  std::mutex lock;
  std::deque<irp_header*> quarantine;
  uint32_t live = 0;
};

// Allocated once and never destroyed, so threads that still run during process exit can go on
// using the lock and the queue.
irp_state& irps() {
  static irp_state& s = *new irp_state;
  return s;
}

irp_header* header_of(PIRP irp) { return (irp_header*)((char*)irp - k_header_bytes); }
PIRP irp_of(irp_header* h) { return (PIRP)((char*)h + k_header_bytes); }
// The stack locations follow the IRP directly in memory; location n is at index n - 1.
PIO_STACK_LOCATION first_location(PIRP irp) { return (PIO_STACK_LOCATION)(irp + 1); }

// Location 1 gives 0x1 and location 3 gives 0x4. Locations above 32 give 0, which leaves them out
// of the pending check.
uint32_t bit(int location) { return location >= 1 && location <= 32 ? 1u << (location - 1) : 0; }

// Entry check of the public routines. It reads the magic in front of the IRP, which stays
// unpoisoned after a free, so a late use ends in a clear message for as long as the block is in
// quarantine.
irp_header* live_header(PIRP irp, const char* what) {
  if (!irp) platform::fatal("%s: NULL IRP", what);
  irp_header* h = header_of(irp);
  if (h->magic == k_irp_freed) platform::fatal("%s: IRP %p used after it was freed (or completed to the end)", what, (void*)irp);
  if (h->magic != k_irp_live) platform::fatal("%s: %p is not an IRP from IoAllocateIrp", what, (void*)irp);
  return h;
}

// Resets the IRP and its tracking for a new use. The caller holds the IRP lock, except in
// allocate(), where no other thread knows the IRP yet. The stack size must not exceed the header's
// capacity, or the memset would run past the block.
void init_irp(PIRP irp, irp_header* h, CCHAR stack_size) {
  if (!h->in_devices.empty()) platform::fatal("IRP %p re-initialised while inside a device", (void*)irp);
  memset(irp, 0, sizeof(IRP) + (size_t)stack_size * sizeof(IO_STACK_LOCATION));
  irp->Type = IO_TYPE_IRP;
  irp->Size = IoSizeOfIrp(stack_size);
  irp->StackCount = stack_size;
  // One above the top means that no driver owns the IRP yet. With three locations CurrentLocation
  // starts at 4 and the pointer at index 3, just past the array; the first IoCallDriver moves them
  // to 3 and index 2.
  irp->CurrentLocation = (CHAR)(stack_size + 1);
  irp->Tail.Overlay.CurrentStackLocation = first_location(irp) + stack_size;
  h->generation++;
  h->returned_pending = 0;
  h->marked = 0;
  h->passed = 0;
  h->finished = false;
}

// Common allocation for the three kinds. Returns null when irp_allocation_refused() says so or the
// pool has no memory, so callers have to handle null; a stack size below 1 is fatal.
PIRP allocate(CCHAR stack_size, irp_kind kind, const char* what) {
  platform::assert_at_most_dispatch(what);
  if (stack_size < 1) platform::fatal("%s: stack size %d", what, stack_size);
  if (irp_allocation_refused()) return nullptr;
  size_t irp_bytes = sizeof(IRP) + (size_t)stack_size * sizeof(IO_STACK_LOCATION);
  char* raw = (char*)pool_allocate(NonPagedPool, k_header_bytes + irp_bytes, k_irp_tag, alloc_source::pool);
  if (!raw) return nullptr;
  // Placement new, because the header has members with constructors; quarantine() runs the
  // matching destructor before the memory is given back.
  auto* h = new (raw) irp_header;
  h->kind = kind;
  h->capacity = stack_size;
  h->irp_bytes = irp_bytes;
  PIRP irp = irp_of(h);
  init_irp(irp, h, stack_size);
  std::lock_guard<std::mutex> g(irps().lock);
  irps().live++;
  return irp;
}

// Marks the IRP freed and poisons it (IRP lock held); quarantine() must follow, without the lock.
void poison_locked(irp_header* h) {
  PIRP irp = irp_of(h);
  // The header is left out of the fill and the poisoning, so the magic can still be read by
  // live_header() and free_irp_internal().
  h->magic = k_irp_freed;
  memset(irp, 0xDB, h->irp_bytes);
  POISON(irp, h->irp_bytes);
  irps().live--;
}

// A freed IRP leaves the pool accounting at once, as any freed block does, but its memory is kept, poisoned,
// until k_quarantine more IRPs have been freed, so that a late use still finds it marked freed. The oldest
// quarantined IRP is given back.
void quarantine(irp_header* h) {
  pool_retire(h, "IoFreeIrp");
  irp_header* old = nullptr;
  {
    std::lock_guard<std::mutex> g(irps().lock);
    irps().quarantine.push_back(h);
    if (irps().quarantine.size() > k_quarantine) {
      old = irps().quarantine.front();
      irps().quarantine.pop_front();
    }
  }
  if (!old) return;
  // The poisoning has to be lifted before the block goes back, or the next owner of this memory
  // would be reported for using it.
  UNPOISON(irp_of(old), old->irp_bytes);
  old->~irp_header();
  pool_release_retired(old);
}

// Takes the IRP out of every device it entered at this location and undoes the device_irps_add(+1)
// made by IofCallDriver. The devices are collected under the IRP lock and their counts changed
// after it is released.
void leave_devices(irp_header* h, int location) {
  std::vector<PDEVICE_OBJECT> left;
  {
    std::lock_guard<std::mutex> g(irps().lock);
    auto& v = h->in_devices;
    // The index moves on only when nothing was erased, since erase() shifts the next entry into
    // the current slot.
    for (size_t i = 0; i < v.size();) {
      if (v[i].first == location) {
        left.push_back(v[i].second);
        v.erase(v.begin() + (long)i);
      } else {
        ++i;
      }
    }
  }
  for (PDEVICE_OBJECT d : left) device_irps_add(d, -1);
}

// The completion side of the pending check. The walk sets the passed bit before it reads
// returned_pending here, while IofCallDriver sets returned_pending before it reads passed.
// Whatever the interleaving, at least one side sees both bits, so keep that order on both sides.
void check_settled(PIRP irp, irp_header* h, int location) {
  uint32_t b = bit(location);
  if (!b) return;
  if ((h->returned_pending.load() & b) && !(h->marked.load() & b))
    platform::fatal("IRP %p: a dispatch routine returned STATUS_PENDING at stack location %d without IoMarkIrpPending",
                    (void*)irp, location);
}

// Delivers the result of a threaded request: output data, status block, then the event. The event
// comes last because a woken waiter may read the other two at once.
void finish_threaded(PIRP irp, irp_header* h) {
  NTSTATUS status = irp->IoStatus.Status;
  if (h->buffered) {
    // NT_ERROR is false for warning statuses, so a request that ends with a warning still gets its
    // partial output copied.
    if (!NT_ERROR(status) && h->out_buffer && irp->AssociatedIrp.SystemBuffer) {
      ULONG_PTR n = irp->IoStatus.Information;
      // Information is set by the driver and may exceed the caller's buffer: with 100 reported and
      // an out_length of 64, 64 bytes are copied.
      if (n > h->out_length) n = h->out_length;
      memcpy(h->out_buffer, irp->AssociatedIrp.SystemBuffer, n);
    }
    if (irp->AssociatedIrp.SystemBuffer) {
      ExFreePool(irp->AssociatedIrp.SystemBuffer);
      irp->AssociatedIrp.SystemBuffer = nullptr;
    }
  }
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  // The event and the thread are read before the IRP is queued, because from then on the issuing
  // thread may free it.
  PKEVENT event = irp->UserEvent;
  PKTHREAD issuer = irp->Tail.Overlay.Thread;
  // The issuer may still IoCancelIrp the request after a timed-out wait: free it when the issuer next waits.
  bool deferred = false;
  {
    lock_t lk(dispatcher_lock());
    auto* t = issuer ? (thread_state*)issuer->KernelState : nullptr;
    // Without a thread state there is no list to defer to, and the IRP is freed at the end of this
    // function.
    if (t) {
      t->deferred_irps.push_back(irp);
      deferred = true;
    }
  }
  if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
  if (!deferred) free_irp_internal(irp);
}

}  // namespace

// Frees the IRP at once or, if a call still holds it, marks it freed and leaves the rest to
// unhold_irp(). The magic changes in both cases, so later calls and a second free fail
// immediately, while the holders can still read the memory.
void free_irp_internal(PIRP irp) {
  irp_header* h = header_of(irp);
  {
    std::lock_guard<std::mutex> g(irps().lock);
    if (h->magic != k_irp_live) platform::fatal("IRP %p freed twice", (void*)irp);
    if (h->holds > 0) {
      h->free_pending = true;
      h->magic = k_irp_freed;
      return;
    }
    poison_locked(h);
  }
  // Runs after the lock is released, because quarantine() takes the same non-recursive mutex.
  quarantine(h);
}

// Keeps the IRP's memory readable until the matching unhold_irp(), even if a driver frees it
// meanwhile.
void hold_irp(PIRP irp) {
  std::lock_guard<std::mutex> g(irps().lock);
  header_of(irp)->holds++;
}

// After this call the IRP may be poisoned, so the caller must not touch it again.
void unhold_irp(PIRP irp) {
  irp_header* h = header_of(irp);
  bool freed = false;
  {
    std::lock_guard<std::mutex> g(irps().lock);
    if (--h->holds == 0 && h->free_pending) {
      h->free_pending = false;
      poison_locked(h);
      freed = true;
    }
  }
  if (freed) quarantine(h);
}

BOOLEAN cancel_impl(PIRP Irp);

// Returns false without cancelling when the IRP is freed or its walk has reached the top. True
// means that the cancel was attempted, not that a cancel routine ran.
bool cancel_if_live(PIRP irp) {
  {
    std::lock_guard<std::mutex> g(irps().lock);
    irp_header* h = header_of(irp);
    if (h->magic != k_irp_live || h->finished) return false;
  }
  // Called without the IRP lock: a cancel routine may complete the IRP, and completion takes that
  // lock itself.
  cancel_impl(irp);
  return true;
}

// Frees the requests finish_threaded() queued on this thread. The list is swapped out under the
// dispatcher lock, so each IRP is freed once and the freeing runs without that lock.
void free_deferred_irps(thread_state& t) {
  std::vector<PIRP> list;
  {
    lock_t lk(dispatcher_lock());
    list.swap(t.deferred_irps);
  }
  for (PIRP irp : list) free_irp_internal(irp);
}

PIRP allocate_user_irp(CCHAR stack_size, void* context, void (*finish)(PIRP irp)) {
  PIRP irp = allocate(stack_size, irp_kind::user, "user request");
  if (!irp) return nullptr;
  header_of(irp)->user_context = context;
  header_of(irp)->user_finish = finish;
  return irp;
}

void* user_irp_context(PIRP irp) { return header_of(irp)->user_context; }

// Records the current thread as issuer, on whose list finish_threaded() puts the IRP. The header's
// buffered flag stays false, so no system buffer is copied or freed for these requests.
PIRP allocate_threaded_irp(CCHAR stack_size) {
  PIRP irp = allocate(stack_size, irp_kind::threaded, "I/O manager request");
  if (irp) irp->Tail.Overlay.Thread = KeGetCurrentThread();
  return irp;
}

}  // namespace kcore

using namespace kcore;

NTKERNELAPI PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN) { return allocate(StackSize, irp_kind::driver, "IoAllocateIrp"); }

NTKERNELAPI VOID NTAPI IoFreeIrp(PIRP Irp) {
  irp_header* h = live_header(Irp, "IoFreeIrp");
  // User requests end through their user_finish callback, so a driver must not free them.
  if (h->kind == irp_kind::user) platform::fatal("IoFreeIrp(%p): the I/O manager owns this request", (void*)Irp);
  if (Irp->CancelRoutine) platform::fatal("IoFreeIrp(%p): a cancel routine is still set", (void*)Irp);
  {
    std::lock_guard<std::mutex> g(irps().lock);
    // The entry is removed when the completion walk passes the location, so a remaining one means
    // that a driver still has the IRP.
    if (!h->in_devices.empty())
      platform::fatal("IoFreeIrp(%p): the IRP is still inside device %p (not completed)", (void*)Irp,
                      (void*)h->in_devices.front().second);
  }
  // A built request that is freed without being completed still owns its system buffer;
  // finish_threaded(), which normally frees it, has not run.
  if (h->kind == irp_kind::threaded && h->buffered && Irp->AssociatedIrp.SystemBuffer) {
    ExFreePool(Irp->AssociatedIrp.SystemBuffer);
    Irp->AssociatedIrp.SystemBuffer = nullptr;
  }
  free_irp_internal(Irp);
}

NTKERNELAPI VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  irp_header* h = live_header(Irp, "IoInitializeIrp");
  // The limit is the allocated capacity, not the current StackCount, so an IRP once set to fewer
  // locations can be enlarged again.
  if (StackSize < 1 || StackSize > h->capacity || PacketSize < IoSizeOfIrp(StackSize))
    platform::fatal("IoInitializeIrp(%p): stack size %d, packet %u, but the IRP was allocated with %d locations",
                    (void*)Irp, StackSize, PacketSize, h->capacity);
  if (Irp->CancelRoutine) platform::fatal("IoInitializeIrp(%p): a cancel routine is still set", (void*)Irp);
  std::lock_guard<std::mutex> g(irps().lock);
  init_irp(Irp, h, StackSize);
}

NTKERNELAPI VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  irp_header* h = live_header(Irp, "IoReuseIrp");
  if (Irp->CancelRoutine) platform::fatal("IoReuseIrp(%p): a cancel routine is still set", (void*)Irp);
  // init_irp() clears the whole IRP, so the allocation flags are saved here and put back
  // afterwards.
  UCHAR flags = Irp->AllocationFlags;
  {
    std::lock_guard<std::mutex> g(irps().lock);
    init_irp(Irp, h, h->capacity);
  }
  Irp->AllocationFlags = flags;
  Irp->IoStatus.Status = Iostatus;
}

NTKERNELAPI PIO_STACK_LOCATION NTAPI IoGetCurrentIrpStackLocation(PIRP Irp) {
  live_header(Irp, "IoGetCurrentIrpStackLocation");
  return Irp->Tail.Overlay.CurrentStackLocation;
}

// On a fresh IRP this is the top location, which the first driver will receive. At CurrentLocation
// 1 there is nothing below, and the call is fatal.
NTKERNELAPI PIO_STACK_LOCATION NTAPI IoGetNextIrpStackLocation(PIRP Irp) {
  live_header(Irp, "IoGetNextIrpStackLocation");
  if (Irp->CurrentLocation <= 1) platform::fatal("IoGetNextIrpStackLocation(%p): no stack location below the current one", (void*)Irp);
  return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

// Moves one location up, so that the decrement in the next IoCallDriver lands on the same
// location: from 2 to 3, then back to 2. The lower driver thus sees the same parameters, and the
// completion routine set from above stays in place.
NTKERNELAPI VOID NTAPI IoSkipCurrentIrpStackLocation(PIRP Irp) {
  live_header(Irp, "IoSkipCurrentIrpStackLocation");
  if (Irp->CurrentLocation > Irp->StackCount) platform::fatal("IoSkipCurrentIrpStackLocation(%p): no current location", (void*)Irp);
  Irp->CurrentLocation++;
  Irp->Tail.Overlay.CurrentStackLocation++;
}

NTKERNELAPI VOID NTAPI IoSetNextIrpStackLocation(PIRP Irp) {
  live_header(Irp, "IoSetNextIrpStackLocation");
  if (Irp->CurrentLocation <= 1) platform::fatal("IoSetNextIrpStackLocation(%p): no stack location left", (void*)Irp);
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
}

NTKERNELAPI VOID NTAPI IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  PIO_STACK_LOCATION cur = Irp->Tail.Overlay.CurrentStackLocation;
  if (Irp->CurrentLocation > Irp->StackCount) platform::fatal("IoCopyCurrentIrpStackLocationToNext(%p): no current location", (void*)Irp);
  // The copy stops before CompletionRoutine and Context; copying them would make the upper
  // driver's routine run a second time for the lower location.
  memcpy(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  // Clears the copied pending and invoke flags. A completion routine therefore has to be set after
  // this copy, or it would not be invoked.
  next->Control = 0;
}

NTKERNELAPI VOID NTAPI IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                              BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
  // The routine is stored in the lower driver's location, so the walk finds it when that driver's
  // location completes.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  if (!CompletionRoutine && (InvokeOnSuccess || InvokeOnError || InvokeOnCancel))
    platform::fatal("IoSetCompletionRoutine(%p): NULL routine", (void*)Irp);
  next->CompletionRoutine = CompletionRoutine;
  next->Context = Context;
  next->Control = 0;
  if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// Sets the flag that the walk turns into PendingReturned, and the header bit for the pending
// check. The header bit is needed as well because the walk clears Control as it passes.
NTKERNELAPI VOID NTAPI IoMarkIrpPending(PIRP Irp) {
  irp_header* h = live_header(Irp, "IoMarkIrpPending");
  if (Irp->CurrentLocation > Irp->StackCount) platform::fatal("IoMarkIrpPending(%p): no current location", (void*)Irp);
  Irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
  h->marked.fetch_or(bit(Irp->CurrentLocation));
}

// Gives the IRP to a device: steps down one location, records the entry, calls the dispatch
// routine and afterwards does the return side of the pending check. The status of the dispatch
// routine is passed back unchanged.
NTKERNELAPI NTSTATUS NTAPI IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  irp_header* h = live_header(Irp, "IoCallDriver");
  platform::assert_at_most_dispatch("IoCallDriver");
  check_device_for_call(DeviceObject, "IoCallDriver");
  if (Irp->CurrentLocation <= 1)
    platform::fatal("IoCallDriver(%p, %p): the IRP has no stack location left for this device", (void*)DeviceObject,
                    (void*)Irp);
  Irp->CurrentLocation--;
  PIO_STACK_LOCATION stack = --Irp->Tail.Overlay.CurrentStackLocation;
  // Kept in a local because the dispatch routine may complete, free or re-initialise the IRP
  // before it returns.
  int location = Irp->CurrentLocation;
  stack->DeviceObject = DeviceObject;
  UCHAR major = stack->MajorFunction;
  if (major > IRP_MJ_MAXIMUM_FUNCTION) platform::fatal("IoCallDriver: major function %u", major);
  PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[major];
  if (!dispatch) platform::fatal("IoCallDriver: driver has no routine for major function %u", major);
  ULONG generation;
  {
    std::lock_guard<std::mutex> g(irps().lock);
    h->in_devices.emplace_back(location, DeviceObject);
    // The hold keeps the IRP and header readable after dispatch, even if the IRP was freed there.
    // It is taken in the same locked section as the device entry and the generation.
    h->holds++;
    generation = h->generation;
  }
  // Counted before the dispatch, since the walk may take the count back while the dispatch routine
  // is still running.
  device_irps_add(DeviceObject, 1);
  NTSTATUS status = dispatch(DeviceObject, Irp);
  if (status == STATUS_PENDING) {
    bool same;
    {
      std::lock_guard<std::mutex> g(irps().lock);
      same = h->generation == generation;
    }
    uint32_t b = bit(location);
    // After a re-initialisation the masks describe a new use, so a late STATUS_PENDING from the
    // old one must not be recorded in them.
    if (same && b) {
      h->returned_pending.fetch_or(b);
      // If the walk has not passed this location yet, nothing is reported here; check_settled()
      // decides when it does.
      if ((h->passed.load() & b) && !(h->marked.load() & b))
        platform::fatal("IRP %p: the dispatch routine of device %p returned STATUS_PENDING without IoMarkIrpPending",
                        (void*)Irp, (void*)DeviceObject);
    }
  }
  unhold_irp(Irp);
  return status;
}

NTKERNELAPI NTSTATUS NTAPI IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IofCallDriver(DeviceObject, Irp); }

// Walks from the current location up to the top, running completion routines on the way, then
// finishes the request by its kind. A routine that returns STATUS_MORE_PROCESSING_REQUIRED stops
// the walk; a later IoCompleteRequest goes on from the location reached.
NTKERNELAPI VOID NTAPI IofCompleteRequest(PIRP Irp, CCHAR) {
  if (!Irp) platform::fatal("IoCompleteRequest: NULL IRP");
  irp_header* h = header_of(Irp);
  if (h->magic == k_irp_freed) platform::fatal("IoCompleteRequest(%p): the IRP was completed twice or after it was freed", (void*)Irp);
  live_header(Irp, "IoCompleteRequest");
  platform::assert_at_most_dispatch("IoCompleteRequest");
  if (h->finished || Irp->CurrentLocation > Irp->StackCount)
    platform::fatal("IoCompleteRequest(%p): the IRP was completed twice (no stack location left to complete)", (void*)Irp);
  if (Irp->IoStatus.Status == STATUS_PENDING) platform::fatal("IoCompleteRequest(%p) with status STATUS_PENDING", (void*)Irp);
  if (Irp->CancelRoutine) platform::fatal("IoCompleteRequest(%p) with a cancel routine still set", (void*)Irp);
  thread_state& t = self();
  // A completion routine may free the IRP, and the code after it still has to use the header.
  hold_irp(Irp);
  t.completion_depth++;
  while (Irp->CurrentLocation <= Irp->StackCount) {
    int location = Irp->CurrentLocation;
    PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
    // Set before check_settled() reads returned_pending; the pending check depends on this order.
    h->passed.fetch_or(bit(location));
    check_settled(Irp, h, location);
    leave_devices(h, location);
    Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    // The routine, context and flags are copied and the location cleared before the call, so a
    // driver that reuses the location from its routine does not find or lose old settings.
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    UCHAR control = stack->Control;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    stack->Control = 0;
    // The walk steps up before the routine runs, so the routine sees its own driver's location as
    // current and an IoMarkIrpPending in it marks the right one.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    NTSTATUS status = Irp->IoStatus.Status;
    // The cancel condition is separate from the status: with Cancel set, a routine registered for
    // cancel runs even if the request succeeded.
    bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                              (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                              (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      // The device of the driver that set the routine. It is null when the routine was set by the
      // creator of the IRP, who has no stack location.
      PDEVICE_OBJECT upper =
          Irp->CurrentLocation <= Irp->StackCount ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
      KIRQL irql = t.irql;
      NTSTATUS r = routine(upper, Irp, context);
      if (t.irql != irql) platform::fatal("a completion routine of IRP %p returned at IRQL %u, called at %u", (void*)Irp, t.irql, irql);
      // The IRP belongs to the routine's driver again and may already be freed, so nothing but the
      // hold is released here.
      if (r == STATUS_MORE_PROCESSING_REQUIRED) {
        t.completion_depth--;
        unhold_irp(Irp);
        return;
      }
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      IoMarkIrpPending(Irp);
    }
  }
  {
    std::lock_guard<std::mutex> g(irps().lock);
    // Set under the lock that cancel_if_live() uses to read it, so a finished request is no longer
    // cancelled through that path.
    h->finished = true;
  }
  switch (h->kind) {
    case irp_kind::driver:
      platform::fatal("IRP %p allocated by a driver was completed past its owner: the owner's completion routine "
                      "must return STATUS_MORE_PROCESSING_REQUIRED", (void*)Irp);
    case irp_kind::threaded:
      finish_threaded(Irp, h);
      break;
    case irp_kind::user:
      h->user_finish(Irp);
      break;
  }
  t.completion_depth--;
  unhold_irp(Irp);
}

NTKERNELAPI VOID NTAPI IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) { IofCompleteRequest(Irp, PriorityBoost); }

// The exchange is atomic with the one in cancel_impl(), so a given routine is handed to one side.
// A driver that clears its routine and gets null back has lost it to the cancel and must leave
// completion to the cancel routine.
NTKERNELAPI PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  live_header(Irp, "IoSetCancelRoutine");
  return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}

NTKERNELAPI BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
  live_header(Irp, "IoCancelIrp");
  return cancel_impl(Irp);
}

BOOLEAN kcore::cancel_impl(PIRP Irp) {
  platform::assert_at_most_dispatch("IoCancelIrp");
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  Irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = __atomic_exchange_n(&Irp->CancelRoutine, (PDRIVER_CANCEL) nullptr, __ATOMIC_SEQ_CST);
  // Cancel stays TRUE although nothing was called, so a driver that checks the flag later still
  // sees the request.
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The cancel routine is called with the cancel spin lock held and has to release it with this
  // IRQL.
  Irp->CancelIrql = irql;
  PDEVICE_OBJECT device =
      Irp->CurrentLocation <= Irp->StackCount ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
  routine(device, Irp);
  // The IRP is not touched from here on, because the cancel routine may have completed it.
  thread_state& t = self();
  if (t.holds_cancel_lock) platform::fatal("a cancel routine returned without releasing the cancel spin lock");
  if (t.irql != irql) platform::fatal("a cancel routine returned at IRQL %u, expected %u", t.irql, irql);
  return TRUE;
}

NTKERNELAPI PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                                     ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                                     BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                     PIO_STATUS_BLOCK IoStatusBlock) {
  platform::assert_passive("IoBuildDeviceIoControlRequest");
  check_device_for_call(DeviceObject, "IoBuildDeviceIoControlRequest");
  ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
  if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT)
    platform::fatal("IoBuildDeviceIoControlRequest: direct I/O codes (%#lx) are not supported here", IoControlCode);
  PIRP irp = allocate(DeviceObject->StackSize, irp_kind::threaded, "IoBuildDeviceIoControlRequest");
  if (!irp) return nullptr;
  irp_header* h = header_of(irp);
  irp->RequestorMode = KernelMode;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  // The top location, which the first IoCallDriver steps down to; CurrentLocation is not changed
  // here.
  PIO_STACK_LOCATION next = first_location(irp) + (irp->StackCount - 1);
  next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  if (method == METHOD_BUFFERED) {
    h->buffered = true;
    // One buffer serves both directions, so it takes the larger length. With 16 bytes in and 64
    // out it has 64 bytes, the first 16 copied from the input and the rest zero. If both lengths
    // are zero, SystemBuffer stays null.
    ULONG n = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
    if (n) {
      PVOID sb = ExAllocatePoolWithTag(NonPagedPool, n, k_buffer_tag);
      if (!sb) {
        free_irp_internal(irp);
        return nullptr;
      }
      memset(sb, 0, n);
      if (InputBuffer && InputBufferLength) memcpy(sb, InputBuffer, InputBufferLength);
      irp->AssociatedIrp.SystemBuffer = sb;
    }
    h->out_buffer = OutputBuffer;
    h->out_length = OutputBuffer ? OutputBufferLength : 0;
  } else {
    // For METHOD_NEITHER the driver gets the caller's pointers directly; nothing is copied on the
    // way in or out.
    next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    irp->UserBuffer = OutputBuffer;
  }
  return irp;
}

namespace platform::pool {
// Counts IRPs that are allocated and not yet poisoned. Quarantined ones are left out, but one
// whose free waits for a hold is still included.
uint32_t irps_outstanding() {
  std::lock_guard<std::mutex> g(kcore::irps().lock);
  return kcore::irps().live;
}
}  // namespace platform::pool
