// Camera watches of the video property interface: a caller's event is signalled once when more cameras with
// given USB ids are present than before, or when the machine's "CameraWokeSystem" value changes. Each watch
// arms a one-shot registry change notification and waits for it on the process's one watcher dispatcher.
// User mode; the callbacks run on the dispatcher's thread.
#include "video_property.h"

#include <cstring>
#include <new>
#include <optional>

namespace {

// A registry change is followed by this pause before the cameras are counted again: the driver writes the counter
// as the camera's interfaces come up, and the numbering needs them listed.
constexpr DWORD kSettleMs = 1250;

// The watcher dispatcher, started on first use under the watcher mutex.
HANDLE gWatcherMutex = nullptr;
WaitDispatcher gDispatcher{};
bool gDispatcherRunning = false;

// What both kinds of watch share: the caller's event (a duplicate), the watch's own change event, the key it
// watches (kept open while armed: closing it would fire the notification).
struct Watch {
  HANDLE callerEvent = nullptr;
  HANDLE changeEvent = nullptr;
  const char* keyPath = nullptr;
  RegistryKey key;
  // New-camera watch: the ids and the matching cameras counted last.
  uint32_t vendorId = 0, productId = 0;
  int count = 0;
  // Woke-system watch: the value read last (none when absent).
  std::optional<uint32_t> woke;
  bool wokeWatch = false;
};

void FreeWatch(Watch* watch) {
  watch->key.Close();
  if (watch->callerEvent != nullptr) CloseHandle(watch->callerEvent);
  if (watch->changeEvent != nullptr) CloseHandle(watch->changeEvent);
  delete watch;
}

int CountMatching(const Watch& watch) {
  int one = 0, count = 0;
  QDCPI_CameraEnum(watch.vendorId, watch.productId, &one, 1, &count);
  return count;
}

std::optional<uint32_t> ReadWoke(RegistryKey& key) {
  uint32_t value = 0;
  if (!key.ReadDword(kValueCameraWokeSystem, &value)) return std::nullopt;
  return value;
}

void WatchCallback(void* context, int cancelled);

// Opens the watch's key afresh, arms the change notification on it and waits for it on the dispatcher.
bool Arm(Watch* watch) {
  watch->key.Close();
  ResetEvent(watch->changeEvent);
  if (!watch->key.Open(HKEY_LOCAL_MACHINE, watch->keyPath, false, true)) return false;
  if (!watch->key.WatchChanges(watch->changeEvent)) return false;
  return WaitDispatcher_Register(&gDispatcher, WatchCallback, watch, watch->changeEvent) != 0;
}

void WatchCallback(void* context, int cancelled) {
  auto* watch = static_cast<Watch*>(context);
  // The pause ends early when the dispatcher stops: the watch is then cancelled.
  if (cancelled || WaitDispatcher_Pause(&gDispatcher, kSettleMs)) return FreeWatch(watch);
  bool met = false;
  if (watch->wokeWatch) {
    RegistryKey key;
    std::optional<uint32_t> now;
    if (key.Open(HKEY_LOCAL_MACHINE, kCameraKey, false, true)) now = ReadWoke(key);
    key.Close();
    met = now != watch->woke;
  } else {
    const int count = CountMatching(*watch);
    met = count > watch->count;
    watch->count = count;  // a camera that went only lowers the count kept
  }
  if (met) {
    SetEvent(watch->callerEvent);
    return FreeWatch(watch);
  }
  if (!Arm(watch)) FreeWatch(watch);
}

// Starts the dispatcher when it does not run yet: false when there is no watcher mutex or it cannot start.
bool EnsureDispatcher() {
  if (gWatcherMutex == nullptr) return false;
  const DWORD waited = WaitForSingleObject(gWatcherMutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return false;
  if (!gDispatcherRunning) gDispatcherRunning = WaitDispatcher_Start(&gDispatcher) != 0;
  const bool running = gDispatcherRunning;
  ReleaseMutex(gWatcherMutex);
  return running;
}

uint32_t StartWatch(Watch* watch, HANDLE event) {
  if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &watch->callerEvent, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    watch->callerEvent = nullptr;
    FreeWatch(watch);
    return QDCPI_STATUS_ALLOC_FAILED;
  }
  watch->changeEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (watch->changeEvent == nullptr || !Arm(watch)) {
    FreeWatch(watch);
    return QDCPI_STATUS_ALLOC_FAILED;
  }
  return QDCPI_STATUS_SUCCESS;
}

}  // namespace

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_CameraNotifyNew(uint32_t vendorId, uint32_t productId, HANDLE event) {
  if (!EnsureDispatcher()) return QDCPI_STATUS_NULL_POINTER;
  auto* watch = new (std::nothrow) Watch;
  if (watch == nullptr) return QDCPI_STATUS_ALLOC_FAILED;
  watch->keyPath = kCameraChangeKey;
  watch->vendorId = vendorId;
  watch->productId = productId;
  watch->count = CountMatching(*watch);
  return StartWatch(watch, event);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCPI_CameraNotifyWokeSystem(HANDLE event) {
  if (!EnsureDispatcher()) return QDCPI_STATUS_NULL_POINTER;
  auto* watch = new (std::nothrow) Watch;
  if (watch == nullptr) return QDCPI_STATUS_ALLOC_FAILED;
  watch->keyPath = kCameraKey;
  watch->wokeWatch = true;
  RegistryKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kCameraKey, false, true)) watch->woke = ReadWoke(key);
  key.Close();
  return StartWatch(watch, event);
}

void CameraWatch_Startup() {
  gWatcherMutex = CreateMutex(nullptr, TRUE, nullptr);
  if (gWatcherMutex != nullptr) ReleaseMutex(gWatcherMutex);
}

void CameraWatch_Teardown() {
  if (gWatcherMutex != nullptr) {
    WaitForSingleObject(gWatcherMutex, INFINITE);
    if (gDispatcherRunning) {
      WaitDispatcher_Stop(&gDispatcher);
      gDispatcherRunning = false;
    }
    ReleaseMutex(gWatcherMutex);
    CloseHandle(gWatcherMutex);
    gWatcherMutex = nullptr;
  }
}
