// Objects of the object manager: reference-counted bodies of a type (events, threads, files, devices, and the
// types other stand-ins add: registry keys, mutexes, waitable timers...). An object lives until both its last
// reference and its last handle are gone; then its type's delete routine runs and the memory is freed.
#pragma once

#include <nt/ob.h>

namespace platform::ob {

struct type_info {
  const char* name;
  // Runs when the object goes away (the memory is freed afterwards); may be NULL.
  void (*on_delete)(void* body);
  // Runs after a handle to the object is closed, with the number of handles still open (0: the last one), at
  // the closer's IRQL; may be NULL. Files use it to send the cleanup request.
  void (*on_handle_closed)(void* body, ULONG handles_left);
  // Pool tag the objects of the type are accounted under (platform/pool.h); 0 gives "ObjT".
  ULONG pool_tag = 0;
};

// Registers an object type; the returned type lives for the whole process.
PLATFORM_API POBJECT_TYPE create_type(const type_info& info);
PLATFORM_API const char* type_name(POBJECT_TYPE type);

// Allocates a zero-filled body of the type with one reference (the caller's). NULL when memory is refused.
PLATFORM_API void* allocate(POBJECT_TYPE type, size_t body_size);
// True when `body` is a live object of the object manager; its type.
PLATFORM_API bool is_object(const void* body);
PLATFORM_API POBJECT_TYPE type_of(const void* body);
PLATFORM_API LONG reference_count(const void* body);
PLATFORM_API ULONG handle_count(const void* body);

// A kernel event that is an object (for handles: the Win32 CreateEvent builds on it). One reference.
PLATFORM_API PKEVENT create_event(EVENT_TYPE type, BOOLEAN initial_state);

// The object types the kernel defines (also reachable as *ExEventObjectType, *PsThreadType...).
PLATFORM_API POBJECT_TYPE event_type();
PLATFORM_API POBJECT_TYPE semaphore_type();
PLATFORM_API POBJECT_TYPE thread_type();
PLATFORM_API POBJECT_TYPE file_type();
PLATFORM_API POBJECT_TYPE device_type();

}  // namespace platform::ob
