// Registry change notification: one-shot requests to set an event when a value of one key changes. The machine's
// registry store tells its observers about every change this process makes (user mode or kernel) and about the
// changes of other processes it finds when it reloads; while a request is armed, a watcher thread of this
// process reloads the store every few milliseconds so that other processes' changes are found without waiting
// for this process to touch the registry. Any thread at PASSIVE_LEVEL.
#include "internal.h"

#include <platform/handles.h>
#include <platform/object.h>
#include <platform/registry_store.h>

#include <strings.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace platform::win32::internal;
namespace reg = platform::registry;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

struct Request {
  HKEY key;
  std::string path;  // canonical
  PKEVENT event;     // referenced
};

class Notifications {
 public:
  LONG arm(HKEY key, const std::string& path, PKEVENT event) {
    std::shared_ptr<reg::Store> store = reg::machine_store();
    // Changes other processes made before this request are not its own: take them in first.
    store->poll();
    std::lock_guard<std::mutex> g(mutex_);
    if (store != store_) {
      // A new machine root: requests armed on the old store can no longer fire through it.
      if (store_) store_->remove_observer(observer_);
      store_ = store;
      observer_ = store_->add_observer([this](const std::string& changed) { fire_key(changed); });
    }
    requests_.push_back(Request{key, path, event});
    if (!poller_.joinable()) {
      poller_ = std::thread([this] { poll(); });
    }
    return ERROR_SUCCESS;
  }

  // Sets the events of the requests armed on that key path, and forgets them.
  void fire_key(const std::string& path) {
    take_and_fire([&](const Request& r) { return strcasecmp(r.path.c_str(), path.c_str()) == 0; });
  }

  void fire_handle(HANDLE key) {
    take_and_fire([&](const Request& r) { return r.key == key; });
  }

 private:
  template <typename Match>
  void take_and_fire(Match match) {
    std::vector<PKEVENT> events;
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (auto it = requests_.begin(); it != requests_.end();) {
        if (match(*it)) {
          events.push_back(it->event);
          it = requests_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (PKEVENT e : events) {
      KeSetEvent(e, 0, FALSE);
      ObDereferenceObject(e);
    }
  }

  // The watcher thread: a host thread outside the machine (it never enters a platform wait, so the virtual clock
  // does not wait for it); it reloads the store while requests are armed and ends when none is left.
  void poll() {
    std::unique_lock<std::mutex> lk(mutex_);
    while (!requests_.empty()) {
      std::shared_ptr<reg::Store> store = store_;
      lk.unlock();
      store->poll();  // a change of another process reaches the observers from here
      std::this_thread::sleep_for(kPollInterval);
      lk.lock();
    }
    // Nothing is armed: let go of the store (a test's machine root goes away with it) and of the thread; the
    // next request starts another.
    store_->remove_observer(observer_);
    store_.reset();
    poller_.detach();
  }

  std::mutex mutex_;
  std::vector<Request> requests_;
  std::shared_ptr<reg::Store> store_;
  int observer_ = 0;
  std::thread poller_;
};

Notifications& notifications() {
  static auto* n = new Notifications;  // lives for the process: the watcher thread may outlive static destruction
  return *n;
}

}  // namespace

namespace platform::win32::internal {

void key_handle_closing(HANDLE handle) { notifications().fire_handle(handle); }

}  // namespace platform::win32::internal

WINBASEAPI LONG WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                               BOOL fAsynchronous) {
  if (bWatchSubtree || dwNotifyFilter != REG_NOTIFY_CHANGE_LAST_SET || !fAsynchronous || hEvent == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string path;
  ACCESS_MASK access = 0;
  ULONG_PTR value = reinterpret_cast<ULONG_PTR>(hKey);
  if (value >= 0x80000000UL && value <= 0x80000003UL) return ERROR_INVALID_PARAMETER;  // only opened keys
  if (!NT_SUCCESS(reg::key_of_handle(hKey, &path, &access))) return ERROR_INVALID_HANDLE;
  if (!(access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
  void* event = nullptr;
  if (!NT_SUCCESS(platform::handles::reference(hEvent, platform::ob::event_type(), &event))) {
    return ERROR_INVALID_HANDLE;
  }
  return notifications().arm(hKey, path, static_cast<PKEVENT>(event));
}
