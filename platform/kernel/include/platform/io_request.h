// The I/O plumbing user mode sits on (the Win32 CreateFile, DeviceIoControl, CancelIo and CloseHandle): files
// opened on device stacks and buffered device controls sent from user mode. Requests carry RequestorMode
// UserMode and the issuing thread; pending requests outlive the handle.
#pragma once

#include <functional>

#include <nt/io.h>

namespace platform::io {

// Opens a file object on the stack `device` belongs to: sends IRP_MJ_CREATE to the top of the stack with
// FileObject->DeviceObject = device and FileName = `remaining_path` (may be NULL or empty), and waits for it
// (PASSIVE_LEVEL). On success *file holds the file object with one reference; insert it in the handle table
// (platform/handles.h) to give user mode a handle: the handle's close then sends IRP_MJ_CLEANUP, and
// IRP_MJ_CLOSE follows once no request of the file is pending and the last reference is gone.
PLATFORM_API NTSTATUS open_file(PDEVICE_OBJECT device, const WCHAR* remaining_path, ACCESS_MASK access,
                                PFILE_OBJECT* file);

// Called once when a device control completes, with the final status and the Information value reported to the
// caller (capped to the output length). Runs in the completing thread, possibly at DISPATCH_LEVEL, possibly
// before device_control returns.
using completion = std::function<void(NTSTATUS status, ULONG_PTR information)>;

// Sends a METHOD_BUFFERED device control (IRP_MJ_DEVICE_CONTROL, never the internal one) from user mode:
// SystemBuffer holds max(in_length, out_length) bytes with the input first; on completion the first
// min(Information, out_length) bytes are copied to `out` unless the status is an NT_ERROR. Returns what the
// driver's dispatch routine returned: STATUS_PENDING means the request pended (then on_done runs later, or may
// already have run on another thread). Codes that are not METHOD_BUFFERED give
// STATUS_INVALID_PARAMETER without reaching the driver (on_done is not called then). STATUS_INSUFFICIENT_RESOURCES
// when no IRP could be allocated (on_done is not called).
PLATFORM_API NTSTATUS device_control(PFILE_OBJECT file, ULONG code, const void* in, ULONG in_length, void* out,
                                     ULONG out_length, completion on_done);

// Cancels (IoCancelIrp) every pending request the calling thread issued on the file (CancelIo). Returns the
// number of requests it tried to cancel.
PLATFORM_API size_t cancel_thread_requests(PFILE_OBJECT file);
// Cancels every pending request `thread` issued on any file (thread exit).
PLATFORM_API size_t cancel_requests_of_thread(PKTHREAD thread);
// Requests of the file still pending.
PLATFORM_API size_t pending_requests(PFILE_OBJECT file);

// Calls `on_closed` once, at PASSIVE_LEVEL on a thread outside any driver's call path, after the file's
// IRP_MJ_CLOSE has completed (its last handle and last reference are gone). Set it right after open_file.
PLATFORM_API void on_file_closed(PFILE_OBJECT file, std::function<void()> on_closed);

// The process-wide observer of files on device stacks, whoever opens them (the Win32 CreateFile, a test or a
// stand-in calling open_file): the PnP manager installs one to count each stack's open files, so that the
// removal following a surprise removal waits for the last of them. `opened` runs in open_file before the
// IRP_MJ_CREATE is sent; `closed` runs once for each `opened`, when the file is gone for good: after its
// IRP_MJ_CLOSE has completed, or after its IRP_MJ_CREATE failed. Both get the device the file was opened on
// (kept referenced in between) and run at PASSIVE_LEVEL outside any driver's call path. Setting an observer
// replaces the previous one; files already announced to the previous one are told closed to it.
struct file_observer {
  std::function<void(PDEVICE_OBJECT device)> opened;
  std::function<void(PDEVICE_OBJECT device)> closed;
};
PLATFORM_API void set_file_observer(file_observer observer);

// Sends IRP_MJ_CLEANUP for the file and waits for it (PASSIVE_LEVEL); done automatically when the last handle
// of a handle-table file closes. Calling it twice does nothing the second time.
PLATFORM_API void cleanup_file(PFILE_OBJECT file);

}  // namespace platform::io
