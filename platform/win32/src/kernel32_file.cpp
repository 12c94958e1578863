// Device I/O of the Win32 stand-in: CreateFile on device interface paths, buffered DeviceIoControl with and
// without overlapped records, GetOverlappedResult, CancelIo, and the device side of CloseHandle. PASSIVE_LEVEL
// (completions run in the completing thread, at any IRQL up to DISPATCH_LEVEL).
#include "internal.h"

#include <platform/handles.h>
#include <platform/io_request.h>
#include <platform/irql.h>
#include <platform/machine.h>
#include <platform/object.h>
#include <platform/pnp_manager.h>
#include <platform/registry_store.h>

#include <map>
#include <memory>
#include <mutex>

using namespace platform::win32::internal;

#ifndef FO_SYNCHRONOUS_IO
// Supplied only if the headers have not defined it. CreateFileA sets this bit in the file's flags
// and DeviceIoControl reads it to decide whether to wait.
#define FO_SYNCHRONOUS_IO 0x00000002
#endif

namespace {

// One device control in flight: what its completion writes and whom it wakes.
struct Request {
  KEVENT done;                        // set at completion (waits without an hEvent use it)
  LPOVERLAPPED overlapped = nullptr;  // the caller's record, or NULL
  PKEVENT user_event = nullptr;       // the record's hEvent, referenced until completion
  bool completed = false;
  // The status and information are final only once complete() has run; DeviceIoControl reads them
  // after that point.
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
};

// Overlapped records whose request is pending: reusing one fails loudly.
std::mutex g_pending_mutex;
// Callers hold g_pending_mutex. The map is never destroyed, so a completion arriving while the
// process exits still finds it valid.
std::map<LPOVERLAPPED, std::shared_ptr<Request>>& pending() {
  static auto* m = new std::map<LPOVERLAPPED, std::shared_ptr<Request>>;
  return *m;
}

// Ends a request, called either by the I/O layer's callback or by DeviceIoControl for a request
// that was refused. Results are stored first and waiters woken last, so whoever wakes finds them
// in place.
void complete(const std::shared_ptr<Request>& request, NTSTATUS status, ULONG_PTR information) {
  request->status = status;
  request->information = information;
  if (LPOVERLAPPED ov = request->overlapped) {
    // The count goes before the status: a reader that sees a final Internal with acquire order is
    // then sure to see the matching InternalHigh.
    __atomic_store_n(&ov->InternalHigh, information, __ATOMIC_RELEASE);
    __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(status), __ATOMIC_RELEASE);
    std::lock_guard<std::mutex> g(g_pending_mutex);
    // From here on the record's address serves only as a map key. The entry is removed only if it
    // still belongs to this request.
    auto it = pending().find(ov);
    if (it != pending().end() && it->second == request) pending().erase(it);
  }
  request->completed = true;
  if (request->user_event) {
    // Signal before dropping the reference: if the caller has already closed its event handle,
    // this reference may be the last one keeping the event alive.
    KeSetEvent(request->user_event, 0, FALSE);
    ObDereferenceObject(request->user_event);
    request->user_event = nullptr;
  }
  // Set last, as a synchronous caller reads the request as soon as it wakes, and DeviceIoControl
  // takes this event as proof that completion has run.
  KeSetEvent(&request->done, 0, FALSE);
}

std::u16string widen(const std::string& text) {
  std::u16string out;
  // Going through unsigned char keeps 0xE9 as 0x00E9; a signed char would be extended to 0xFFE9.
  for (unsigned char c : text) out += static_cast<char16_t>(c);  // 8-bit paths are Latin-1
  return out;
}

}  // namespace

namespace platform::win32::internal {

// Accepts only handles of the file type; an event or key handle fails like an unknown one. On
// success the caller owns one reference and must drop it on every path.
PFILE_OBJECT reference_file(HANDLE handle) {
  void* object = nullptr;
  NTSTATUS status = platform::handles::reference(handle, platform::ob::file_type(), &object);
  if (!NT_SUCCESS(status)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<PFILE_OBJECT>(object);
}

}  // namespace platform::win32::internal

// Opens a device in steps: find the interface's device, open a file on it, then put the file in
// the handle table. Each step's temporary reference is dropped once the next object holds what it
// needs.
WINBASEAPI HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  (void)dwShareMode;
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  platform::assert_passive("CreateFile");
  if (lpFileName == nullptr) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::string path = lpFileName;
  // Device interface paths only: "\\?\<interface>[\<file name>]".
  if (path.rfind("\\\\?\\", 0) != 0) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  // No file is ever created here, so the two accepted dispositions act alike; those that would
  // create or truncate are refused.
  if (dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != OPEN_ALWAYS) {
    return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  platform::machine::ensure_booted();
  std::string remaining;
  PDEVICE_OBJECT device = platform::pnp::open_interface(path, &remaining);
  if (device == nullptr) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::u16string name = widen(remaining);
  PFILE_OBJECT file = nullptr;
  // The PnP manager counts the file open until its IRP_MJ_CLOSE has completed (after the last handle and the
  // last pending request), so a removal waiting for the device's files never overtakes the close; the file
  // keeps the device referenced until then.
  NTSTATUS status = platform::io::open_file(device, name.c_str(), dwDesiredAccess, &file);
  // Dropped whether or not the open succeeded, since the file has its own hold on the device.
  ObDereferenceObject(device);
  if (!NT_SUCCESS(status)) {
    set_status_error(status);
    return INVALID_HANDLE_VALUE;
  }
  // Set before the handle exists, so no other thread can send a request through it while the mode
  // is still undecided.
  if (!(dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED)) file->Flags |= FO_SYNCHRONOUS_IO;
  HANDLE handle = platform::handles::insert(file, dwDesiredAccess);
  ObDereferenceObject(file);  // the handle holds the file now (without a handle, its close follows at once)
  if (handle == nullptr) return fail(ERROR_NO_SYSTEM_RESOURCES, INVALID_HANDLE_VALUE);
  return handle;
}

WINBASEAPI HANDLE WINAPI CreateFile(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                    DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  return CreateFileA(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                     dwFlagsAndAttributes, hTemplateFile);
}

// Sends one control request and reports it in one of three ways: waited for, finished at once, or
// pending with ERROR_IO_PENDING. The Request is shared with the completion callback, so it
// outlives this call when the result comes later.
WINBASEAPI BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                       LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  platform::assert_passive("DeviceIoControl");
  PFILE_OBJECT file = reference_file(hDevice);
  if (file == nullptr) return FALSE;
  // A record alone does not make the call asynchronous: on a file opened without
  // FILE_FLAG_OVERLAPPED the record is filled in, but the call still waits.
  bool synchronous = lpOverlapped == nullptr || (file->Flags & FO_SYNCHRONOUS_IO) != 0;

  auto request = std::make_shared<Request>();
  KeInitializeEvent(&request->done, NotificationEvent, FALSE);
  if (lpOverlapped != nullptr) {
    if (lpOverlapped->hEvent != nullptr) {
      void* object = nullptr;
      // Holding the event itself, not its handle, lets completion signal it even after the caller
      // has closed the handle.
      NTSTATUS status = platform::handles::reference(lpOverlapped->hEvent, platform::ob::event_type(), &object);
      if (!NT_SUCCESS(status)) {
        ObDereferenceObject(file);
        return fail(ERROR_INVALID_HANDLE, FALSE);
      }
      request->user_event = static_cast<PKEVENT>(object);
    }
    {
      // The check and the insertion share one lock, so two threads cannot both register the same
      // record.
      std::lock_guard<std::mutex> g(g_pending_mutex);
      if (pending().count(lpOverlapped)) {
        platform::fatal("DeviceIoControl: OVERLAPPED %p reused while its request is still pending",
                        static_cast<void*>(lpOverlapped));
      }
      pending()[lpOverlapped] = request;
    }
    request->overlapped = lpOverlapped;
    // Must happen before the request is sent; clearing afterwards could erase the signal of a
    // request that finished quickly.
    if (request->user_event) KeClearEvent(request->user_event);
    lpOverlapped->InternalHigh = 0;
    // Also set before sending, or it could overwrite a final status and leave GetOverlappedResult
    // waiting.
    __atomic_store_n(&lpOverlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
  }

  // The callback may run before this call returns or later in another thread. Capturing the shared
  // pointer by value keeps the Request alive in both cases.
  NTSTATUS returned = platform::io::device_control(
      file, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
      [request](NTSTATUS status, ULONG_PTR information) { complete(request, status, information); });
  ObDereferenceObject(file);

  // A status other than pending with done still unset means the callback never ran.
  if (returned != STATUS_PENDING && KeReadStateEvent(&request->done) == 0) {
    // Refused before reaching the driver: nothing completes it, so the record must not stay pending.
    complete(request, returned, 0);
  }
  if (synchronous) {
    if (returned == STATUS_PENDING) {
      KeWaitForSingleObject(&request->done, UserRequest, UserMode, FALSE, nullptr);
    }
    // Only error statuses force the count to 0. A warning such as STATUS_BUFFER_OVERFLOW reports
    // the bytes delivered, yet the call returns FALSE because NT_SUCCESS rejects warnings too.
    if (lpBytesReturned) *lpBytesReturned = NT_ERROR(request->status) ? 0 : static_cast<DWORD>(request->information);
    if (!NT_SUCCESS(request->status)) return fail(RtlNtStatusToDosError(request->status), FALSE);
    return TRUE;
  }
  // *lpBytesReturned is left untouched here; the count comes from GetOverlappedResult once the
  // request ends.
  if (returned == STATUS_PENDING) return fail(ERROR_IO_PENDING, FALSE);
  if (lpBytesReturned) *lpBytesReturned = NT_ERROR(request->status) ? 0 : static_cast<DWORD>(request->information);
  if (!NT_SUCCESS(request->status)) return fail(RtlNtStatusToDosError(request->status), FALSE);
  return TRUE;
}

// Works from the record alone: Internal tells whether the request is pending and, once it is not,
// holds the final status, with the byte count in InternalHigh.
WINBASEAPI BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                           LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  (void)hFile;
  if (lpOverlapped == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
  if (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == static_cast<ULONG_PTR>(STATUS_PENDING)) {
    if (!bWait) return fail(ERROR_IO_INCOMPLETE, FALSE);
    if (lpOverlapped->hEvent != nullptr) {
      // A signalled event is no proof that this request is done, as others may set it too, so the
      // status is read again after every wake.
      while (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == static_cast<ULONG_PTR>(STATUS_PENDING)) {
        if (WaitForSingleObject(lpOverlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
      }
    } else {
      std::shared_ptr<Request> request;
      {
        // The lock covers only the lookup. complete() needs the same mutex before it sets done, so
        // waiting with it held would deadlock. No entry means the request has ended meanwhile and
        // there is nothing to wait for.
        std::lock_guard<std::mutex> g(g_pending_mutex);
        auto it = pending().find(lpOverlapped);
        if (it != pending().end()) request = it->second;
      }
      if (request) KeWaitForSingleObject(&request->done, UserRequest, UserMode, FALSE, nullptr);
    }
  }
  // Read anew, since the value may have changed during the wait; the acquire order makes
  // InternalHigh valid to read next.
  NTSTATUS status = static_cast<NTSTATUS>(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE));
  if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  if (!NT_SUCCESS(status)) return fail(RtlNtStatusToDosError(status), FALSE);
  return TRUE;
}

// Returns TRUE for any valid file handle without looking at what the cancellation achieved; the
// outcome of a request is found in its own record.
WINBASEAPI BOOL WINAPI CancelIo(HANDLE hFile) {
  PFILE_OBJECT file = reference_file(hFile);
  if (file == nullptr) return FALSE;
  platform::io::cancel_thread_requests(file);
  ObDereferenceObject(file);
  return TRUE;
}
