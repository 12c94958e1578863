// Helpers shared by the Win32 stand-in's sources (not exported).
#pragma once

#include <ntkernel.h>

#include <win32.h>

namespace platform::win32::internal {

// Sets the last error and returns the failure value given (FALSE, NULL, INVALID_HANDLE_VALUE...).
template <typename T>
T fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

// The last error for a kernel status.
inline void set_status_error(NTSTATUS status) { SetLastError(RtlNtStatusToDosError(status)); }

// Handles being waited on (CloseHandle of one of them fails loudly).
void begin_wait(HANDLE handle);
void end_wait(HANDLE handle);

// The device file a file handle refers to, referenced (ObDereferenceObject), or NULL with the last error set.
PFILE_OBJECT reference_file(HANDLE handle);

}  // namespace platform::win32::internal
