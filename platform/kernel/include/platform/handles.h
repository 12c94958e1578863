// The handle table of this process, shared by kernel mode and user mode. Handles are u32 values, multiples of
// 4, never 0 and never reused while the process runs (so a handle used after close is found). Each handle holds
// a reference on its object; ObReferenceObjectByHandle and the Win32 stand-in resolve handles here.
#pragma once

#include <nt/ob.h>

namespace platform::handles {

// Adds a handle to `object` (an object of the object manager) and takes a reference for it. NULL when the
// table is full.
PLATFORM_API HANDLE insert(void* object, ACCESS_MASK granted = 0x1FFFFF);

// Looks the handle up and adds a reference for the caller (release with ObDereferenceObject). `type` NULL
// accepts any type. STATUS_INVALID_HANDLE when the handle is not open, STATUS_OBJECT_TYPE_MISMATCH when the
// object has another type. Callable at any IRQL (ObReferenceObjectByHandle adds the PASSIVE_LEVEL check).
PLATFORM_API NTSTATUS reference(HANDLE handle, POBJECT_TYPE type, void** object, ACCESS_MASK* granted = nullptr);

// Closes the handle: drops its reference, then calls the type's on_handle_closed. STATUS_INVALID_HANDLE when it
// is not open.
PLATFORM_API NTSTATUS close(HANDLE handle);

// A second handle to the same object, with the same access.
PLATFORM_API NTSTATUS duplicate(HANDLE handle, HANDLE* copy);

PLATFORM_API bool is_open(HANDLE handle);
PLATFORM_API size_t open_count();

}  // namespace platform::handles
