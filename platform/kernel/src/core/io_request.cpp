// User-mode I/O on device stacks: file objects (create, cleanup at the last handle, close once the last
// reference is gone), METHOD_BUFFERED device controls with their copy-back rules, and cancellation by thread.
#include <memory>
#include <mutex>
#include <unordered_set>

#include <platform/io_request.h>
#include <platform/object.h>

#include "internal.h"

namespace kcore {
namespace {

constexpr ULONG k_user_buffer_tag = POOL_TAG('I', 'o', 'U', 'B');
constexpr ULONG k_file_name_tag = POOL_TAG('I', 'o', 'F', 'n');
constexpr ULONG FILE_OPEN = 1;

struct file_state {
  PDEVICE_OBJECT top = nullptr;  // referenced
  // Set only once the create has succeeded. Without it neither cleanup nor close is sent to the
  // driver.
  bool opened = false;
  // Set at the first cleanup, so that it is sent at most once; from then on device_control refuses
  // the file.
  bool cleaned = false;
  std::function<void()> on_closed;
  // The device the file was opened on (referenced) and the observer told about it, until the close.
  PDEVICE_OBJECT device = nullptr;
  std::shared_ptr<const platform::io::file_observer> observer;
};

struct observer_state {
  std::mutex lock;
  std::shared_ptr<const platform::io::file_observer> current;
};

observer_state& observers() {
  static observer_state& s = *new observer_state;
  return s;
}

// Goes with one device-control IRP as its context. finish_user_request deletes it, or
// device_control does when the IRP cannot be sent.
struct user_request {
  platform::io::completion on_done;
  void* out = nullptr;
  ULONG out_length = 0;
  PFILE_OBJECT file = nullptr;
  PKTHREAD thread = nullptr;
};

struct requests_state {
  std::mutex lock;
  // IRPs from just before they are sent until finish_user_request removes them. While an IRP is in
  // the set and the lock is held, its user_request is still there to be read.
  std::unordered_set<PIRP> pending;
};

requests_state& requests() {
  static requests_state& s = *new requests_state;
  return s;
}

file_state* fstate(PFILE_OBJECT f) { return (file_state*)f->KernelState; }

void check_file(PFILE_OBJECT f, const char* what) {
  if (!f || f->Type != IO_TYPE_FILE || !f->KernelState) platform::fatal("%s: %p is not a file object", what, (void*)f);
}

// May the I/O manager run a request synchronously here, or must it go to the system worker?
bool can_run_inline() {
  thread_state& t = self();
  // Each condition rules out a place where a driver must not be called and waited for: raised
  // IRQL, a held spin lock, the middle of a completion walk, or a DPC thread.
  return t.irql == PASSIVE_LEVEL && t.locks_held == 0 && t.completion_depth == 0 && !t.dpc_thread;
}

// Sends a create, cleanup or close to the top of the file's stack and waits for it.
NTSTATUS send_sync(PFILE_OBJECT file, UCHAR major, ACCESS_MASK access) {
  file_state* st = fstate(file);
  // The IRP is sized for the top device of the stack, where it is sent.
  PIRP irp = allocate_threaded_irp(st->top->StackSize);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  IO_SECURITY_CONTEXT security{};
  security.DesiredAccess = access;
  irp->RequestorMode = UserMode;
  irp->UserIosb = &iosb;
  irp->UserEvent = &event;
  irp->Tail.Overlay.OriginalFileObject = file;
  irp->IoStatus.Status = STATUS_SUCCESS;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = file;
  if (major == IRP_MJ_CREATE) {
    next->Parameters.Create.SecurityContext = &security;
    // The create disposition sits in the top 8 bits of Options, so the value 1 becomes 0x01000000.
    next->Parameters.Create.Options = FILE_OPEN << 24;
    next->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
  }
  NTSTATUS status = IoCallDriver(st->top, irp);
  if (status == STATUS_PENDING) {
    // The wait has no time-out because the event, the status block and the security context are on
    // this stack, and the driver may use them until the request completes.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  } else {
    // Completed already; the status block holds the final status.
    status = iosb.Status;
  }
  // The event lives on this stack: make sure the finished request no longer points at it before returning.
  free_deferred_irps(self());
  return status;
}

// Frees a file without telling the driver. The tests for null let it take a file that open_file
// had only half built, as when the name could not be allocated.
void release_file(PFILE_OBJECT file) {
  file_state* st = fstate(file);
  if (st->top) ObfDereferenceObject(st->top);
  if (st->device) ObfDereferenceObject(st->device);
  if (file->FileName.Buffer) ExFreePool(file->FileName.Buffer);
  file->KernelState = nullptr;
  delete st;
  free_object_memory(file);
}

void close_file(PFILE_OBJECT file) {
  file_state* st = fstate(file);
  // The status is ignored: a close cannot be refused, and the file is released whatever the driver
  // answers.
  if (st->opened) send_sync(file, IRP_MJ_CLOSE, 0);
  std::function<void()> on_closed = std::move(st->on_closed);
  std::shared_ptr<const platform::io::file_observer> observer = std::move(st->observer);
  PDEVICE_OBJECT device = st->device;
  // Clearing the field moves the device reference from the file state to the local variable.
  // release_file then leaves it alone, and the device stays alive for the observer until the last
  // line drops it. The callbacks are moved out for the same reason, as release_file deletes the
  // state.
  st->device = nullptr;
  release_file(file);
  if (observer && observer->closed) observer->closed(device);
  if (on_closed) on_closed();
  if (device) ObfDereferenceObject(device);
}

// Last reference gone: IRP_MJ_CLOSE, at PASSIVE_LEVEL outside any driver's call path.
bool file_last_reference(void* body) {
  auto* file = (PFILE_OBJECT)body;
  if (can_run_inline()) {
    close_file(file);
  } else {
    queue_work_item([file] { close_file(file); });
  }
  // True on both paths, since close_file frees the memory itself, on the worker possibly after
  // this function has returned.
  return true;
}

void file_handle_closed(void* body, ULONG handles_left) {
  if (handles_left != 0) return;
  auto* file = (PFILE_OBJECT)body;
  if (can_run_inline()) {
    platform::io::cleanup_file(file);
  } else {
    // The extra reference keeps the file alive until the worker has sent the cleanup. Without it
    // the last reference could go first, and the close would overtake the cleanup.
    ObfReferenceObject(file);
    queue_work_item([file] {
      platform::io::cleanup_file(file);
      ObfDereferenceObject(file);
    });
  }
}

void finish_user_request(PIRP irp) {
  auto* req = (user_request*)user_irp_context(irp);
  NTSTATUS status = irp->IoStatus.Status;
  ULONG_PTR information = irp->IoStatus.Information;
  // The driver reports how much it wrote; never copy more than the caller's output buffer holds.
  if (information > req->out_length) information = req->out_length;
  // Only error statuses suppress the copy. Warnings still deliver their data, which lets a driver
  // return a part of it with STATUS_BUFFER_OVERFLOW.
  if (!NT_ERROR(status) && information && req->out && irp->AssociatedIrp.SystemBuffer)
    memcpy(req->out, irp->AssociatedIrp.SystemBuffer, information);
  if (irp->AssociatedIrp.SystemBuffer) {
    ExFreePool(irp->AssociatedIrp.SystemBuffer);
    irp->AssociatedIrp.SystemBuffer = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(requests().lock);
    // The IRP leaves the set before its request is deleted, because cancel_matching and
    // pending_requests read the request of every IRP they find there.
    requests().pending.erase(irp);
  }
  // The callback runs without the lock and after the copy, so it can read the output and may start
  // another request.
  if (req->on_done) req->on_done(status, information);
  PFILE_OBJECT file = req->file;
  delete req;
  free_irp_internal(irp);
  // Dropped last, as it may be the final reference and start the close. The pointer was saved
  // because the request that held it is already deleted.
  ObfDereferenceObject(file);
}

// Works in two passes. Matching IRPs are held and collected under the lock, then cancelled without
// it, because a cancel can complete the IRP on this very thread and finish_user_request takes the
// same non-recursive lock. A null file matches every file of the thread.
size_t cancel_matching(PFILE_OBJECT file, PKTHREAD thread) {
  std::vector<PIRP> victims;
  {
    std::lock_guard<std::mutex> g(requests().lock);
    for (PIRP irp : requests().pending) {
      auto* req = (user_request*)user_irp_context(irp);
      if ((!file || req->file == file) && req->thread == thread) {
        hold_irp(irp);
        victims.push_back(irp);
      }
    }
  }
  for (PIRP irp : victims) {
    cancel_if_live(irp);
    unhold_irp(irp);
  }
  // Counts the requests that matched, including those that finished by themselves before the
  // cancel reached them.
  return victims.size();
}

}  // namespace

POBJECT_TYPE file_object_type() {
  // The type is made on the first call, and the initialisation of a local static runs once even if
  // several threads arrive together. The hook is set inside it, so no file can exist without it.
  static POBJECT_TYPE t = [] {
    POBJECT_TYPE type = platform::ob::create_type({"File", nullptr, file_handle_closed, POOL_TAG('F', 'i', 'l', 'e')});
    set_zero_hook(type, file_last_reference);
    return type;
  }();
  return t;
}

size_t cancel_user_requests_of(PKTHREAD thread) { return cancel_matching(nullptr, thread); }

}  // namespace kcore

using namespace kcore;

namespace platform::io {

NTSTATUS open_file(PDEVICE_OBJECT device, const WCHAR* remaining_path, ACCESS_MASK access, PFILE_OBJECT* file) {
  platform::assert_passive("open_file");
  if (!device || !file) platform::fatal("open_file: NULL device or result pointer");
  *file = nullptr;
  auto* f = (PFILE_OBJECT)allocate_object(file_object_type(), sizeof(FILE_OBJECT));
  if (!f) return STATUS_INSUFFICIENT_RESOURCES;
  f->Type = IO_TYPE_FILE;
  f->Size = sizeof(FILE_OBJECT);
  f->DeviceObject = device;
  f->ReadAccess = (access & (GENERIC_READ | FILE_READ_DATA)) ? TRUE : FALSE;
  f->WriteAccess = (access & (GENERIC_WRITE | FILE_WRITE_DATA)) ? TRUE : FALSE;
  f->SharedRead = f->SharedWrite = TRUE;
  auto* st = new file_state;
  f->KernelState = st;
  size_t n = 0;
  while (remaining_path && remaining_path[n]) ++n;
  // The name lengths are 16-bit byte counts. With two-byte characters 0x7FFE of them take 65532
  // bytes, or 65534 with the terminator, and both still fit; longer paths are cut there.
  if (n > 0x7FFE) n = 0x7FFE;
  if (n) {
    auto* buf = (PWSTR)ExAllocatePoolWithTag(PagedPool, (n + 1) * sizeof(WCHAR), k_file_name_tag);
    if (!buf) {
      // Released directly instead of dereferenced: nothing has been sent and no observer told, so
      // the closing steps do not apply.
      release_file(f);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(buf, remaining_path, n * sizeof(WCHAR));
    buf[n] = 0;
    f->FileName.Buffer = buf;
    f->FileName.Length = (USHORT)(n * sizeof(WCHAR));
    f->FileName.MaximumLength = (USHORT)((n + 1) * sizeof(WCHAR));
  }
  // The top of the stack is fixed at open time and used for all of the file's requests, so a
  // device attached later does not see them. It is referenced separately from the named device,
  // which may lie below it.
  st->top = IoGetAttachedDeviceReference(device);
  ObfReferenceObject(device);
  st->device = device;
  {
    std::lock_guard<std::mutex> g(observers().lock);
    // The file keeps the observer that was current when it was opened, so the one told of the open
    // is also told of the close, even if another has been set in between.
    st->observer = observers().current;
  }
  if (st->observer && st->observer->opened) st->observer->opened(device);
  NTSTATUS status = send_sync(f, IRP_MJ_CREATE, access);
  if (!NT_SUCCESS(status)) {
    ObfDereferenceObject(f);  // never opened: no cleanup or close goes to the driver; the observer hears of it
    return status;
  }
  st->opened = true;
  *file = f;
  return status;
}

NTSTATUS device_control(PFILE_OBJECT file, ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                        completion on_done) {
  check_file(file, "device_control");
  platform::assert_passive("device_control");
  file_state* st = fstate(file);
  if (st->cleaned) platform::fatal("device_control on file %p after its handle was closed", (void*)file);
  if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED) return STATUS_INVALID_PARAMETER;
  if ((in_length && !in) || (out_length && !out)) return STATUS_INVALID_PARAMETER;
  PIRP irp = nullptr;
  auto* req = new user_request;
  req->on_done = std::move(on_done);
  req->out = out;
  req->out_length = out_length;
  req->file = file;
  req->thread = KeGetCurrentThread();
  irp = allocate_user_irp(st->top->StackSize, req, finish_user_request);
  // Failures up to the send are reported by the return value alone; on_done is not called for
  // them.
  if (!irp) {
    delete req;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // One buffer serves both directions, so it has the larger size. With 8 bytes in and 32 out it
  // has 32, of which 8 are copied and 24 zeroed. These two writes cover every byte, hence
  // pool_fill::caller.
  ULONG n = in_length > out_length ? in_length : out_length;
  if (n) {
    auto* sb = (char*)pool_allocate(NonPagedPool, n, k_user_buffer_tag, alloc_source::pool, pool_fill::caller);
    if (!sb) {
      delete req;
      free_irp_internal(irp);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The part past the input is zeroed so that a driver that reports more than it wrote leaks nothing.
    if (in_length) memcpy(sb, in, in_length);
    memset(sb + in_length, 0, n - in_length);
    irp->AssociatedIrp.SystemBuffer = sb;
  }
  irp->RequestorMode = UserMode;
  irp->UserBuffer = out;
  irp->Tail.Overlay.Thread = req->thread;
  irp->Tail.Overlay.OriginalFileObject = file;
  irp->IoStatus.Status = STATUS_SUCCESS;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->FileObject = file;
  next->Parameters.DeviceIoControl.OutputBufferLength = out_length;
  next->Parameters.DeviceIoControl.InputBufferLength = in_length;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.Type3InputBuffer = (PVOID)in;
  // The request holds its own reference until it finishes, so the file cannot be closed under it
  // even when the last handle goes.
  ObfReferenceObject(file);
  {
    std::lock_guard<std::mutex> g(requests().lock);
    // Recorded before the call because the driver may complete the IRP inside it. Inserting
    // afterwards would leave a freed IRP in the set.
    requests().pending.insert(irp);
  }
  // Once sent, the IRP and its request may already be freed, so neither is touched again. When
  // this returns STATUS_PENDING, the final status comes through on_done.
  return IoCallDriver(st->top, irp);
}

size_t cancel_thread_requests(PFILE_OBJECT file) {
  check_file(file, "cancel_thread_requests");
  return cancel_matching(file, KeGetCurrentThread());
}

size_t cancel_requests_of_thread(PKTHREAD thread) { return cancel_matching(nullptr, thread); }

size_t pending_requests(PFILE_OBJECT file) {
  check_file(file, "pending_requests");
  std::lock_guard<std::mutex> g(requests().lock);
  size_t n = 0;
  for (PIRP irp : requests().pending)
    if (((user_request*)user_irp_context(irp))->file == file) ++n;
  return n;
}

void on_file_closed(PFILE_OBJECT file, std::function<void()> on_closed) {
  check_file(file, "on_file_closed");
  // A later call replaces the earlier hook. It runs after the file's memory is released, so it
  // must not use the file.
  fstate(file)->on_closed = std::move(on_closed);
}

void set_file_observer(file_observer observer) {
  auto next = std::make_shared<const file_observer>(std::move(observer));
  std::lock_guard<std::mutex> g(observers().lock);
  observers().current = std::move(next);
}

void cleanup_file(PFILE_OBJECT file) {
  check_file(file, "cleanup_file");
  platform::assert_passive("cleanup_file");
  file_state* st = fstate(file);
  if (st->cleaned) return;
  // Set before the send, so that a further call made while the driver handles the cleanup returns
  // at once.
  st->cleaned = true;
  if (st->opened) send_sync(file, IRP_MJ_CLEANUP, 0);
}

}  // namespace platform::io
