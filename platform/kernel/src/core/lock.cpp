// The recursive lock whose waiters block in platform waits (platform/lock.h).
#include <platform/irql.h>
#include <platform/lock.h>

namespace platform {

recursive_lock::recursive_lock() { KeInitializeEvent(&released_, SynchronizationEvent, FALSE); }

void recursive_lock::lock() {
  const std::thread::id me = std::this_thread::get_id();
  bool waited = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (waited) --waiters_;
      if (depth_ == 0) {
        owner_ = me;
        depth_ = 1;
        return;
      }
      if (owner_ == me) {
        ++depth_;
        return;
      }
      ++waiters_;
    }
    // A release between the check above and this wait leaves the event set, so it is not missed; a thread that
    // wakes and finds the lock taken again waits for the next release.
    platform::assert_passive("waiting for a recursive_lock");
    KeWaitForSingleObject(&released_, Executive, KernelMode, FALSE, nullptr);
    waited = true;
  }
}

void recursive_lock::unlock() {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id())
      platform::fatal("recursive_lock released by a thread that does not hold it");
    if (--depth_ != 0) return;
    owner_ = std::thread::id();
    wake = waiters_ != 0;
  }
  if (wake) KeSetEvent(&released_, IO_NO_INCREMENT, FALSE);
}

bool recursive_lock::held() {
  std::lock_guard<std::mutex> guard(mutex_);
  return depth_ != 0 && owner_ == std::this_thread::get_id();
}

}  // namespace platform
