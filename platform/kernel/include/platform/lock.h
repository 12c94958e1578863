// A recursive lock for stand-in code whose holder may block in platform waits while it holds it (the Win32
// loader lock, held across a module's entry point; the machine's boot and shutdown). A thread that finds it
// taken blocks in a platform wait, not on a host mutex: under virtual time it does not count as runnable while it
// waits, so the clock can still reach the deadlines of the holder's timed waits, and the release makes it
// runnable at once. Taking it when it is free makes no kernel call (it may be taken while the process ends).
// Meets BasicLockable (std::lock_guard, std::unique_lock). Any thread at PASSIVE_LEVEL.
#pragma once

#include <mutex>
#include <thread>

#include <nt/ke.h>

namespace platform {

class PLATFORM_API recursive_lock {
 public:
  recursive_lock();
  ~recursive_lock() = default;
  recursive_lock(const recursive_lock&) = delete;
  recursive_lock& operator=(const recursive_lock&) = delete;

  void lock();
  // Fails loudly when the calling thread does not hold the lock.
  void unlock();
  // True when the calling thread holds it.
  bool held();

 private:
  std::mutex mutex_;  // guards the fields below; held only briefly, never across a wait
  std::thread::id owner_;
  unsigned depth_ = 0;
  unsigned waiters_ = 0;
  KEVENT released_;   // set by every last release while someone waits
};

}  // namespace platform
