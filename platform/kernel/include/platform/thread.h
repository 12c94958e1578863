// Counted threads of the machine started from C++ (the Win32 CreateThread, the USB bus thread, test helpers).
// A thread started here counts for the virtual clock from creation to its end, runs at PASSIVE_LEVEL, has a
// kernel thread object (waitable, signalled when the thread ends) and ends its own user-mode requests when it
// ends (as thread exit cancels a thread's I/O).
#pragma once

#include <functional>

#include <nt/ke.h>

namespace platform {

// Starts `body` on a new counted thread. Returns its thread object with one reference for the caller
// (release with release_thread / ObDereferenceObject), or NULL when thread creation fails or is injected to fail
// (platform/pool.h). `name` (may be NULL) shows in diagnostics.
PLATFORM_API PKTHREAD start_thread(std::function<void()> body, const char* name = nullptr);

// Waits for the thread to end (a platform wait). timeout_100ns: NULL = forever, else as KeWaitForSingleObject.
// Returns true when it has ended.
PLATFORM_API bool join_thread(PKTHREAD thread, const int64_t* timeout_100ns = nullptr);
PLATFORM_API void release_thread(PKTHREAD thread);

// Ends the calling thread now with the given status (it must be a thread started here or by PsCreateSystemThread).
[[noreturn]] PLATFORM_API void exit_current_thread(NTSTATUS status);

// Ids: unique per thread of the process, never 0.
PLATFORM_API ULONG thread_id(PKTHREAD thread);
PLATFORM_API ULONG current_thread_id();
PLATFORM_API bool thread_ended(PKTHREAD thread);
// The status the thread ended with (STATUS_SUCCESS when its body returned); STATUS_PENDING while it runs.
PLATFORM_API NTSTATUS thread_exit_status(PKTHREAD thread);

// Owns a thread started with start_thread; the destructor joins it (without time-out) and releases it.
class PLATFORM_API thread {
 public:
  thread() = default;
  explicit thread(std::function<void()> body, const char* name = nullptr);
  ~thread();
  thread(thread&& other) noexcept;
  thread& operator=(thread&& other) noexcept;
  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;

  bool started() const { return object_ != nullptr; }
  bool join(const int64_t* timeout_100ns = nullptr);
  PKTHREAD object() const { return object_; }

 private:
  PKTHREAD object_ = nullptr;
};

}  // namespace platform
