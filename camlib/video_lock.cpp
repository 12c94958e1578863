// The cross-process video lock: the rules over the shared record, the named mutex that guards it across
// processes, and the heartbeat thread that keeps this process's lock fresh. User mode, any thread.
#include "video_lock.h"

#include <win32.h>

#include <cstring>

// ---- Rules over the record -------------------------------------------------------------------------------------

bool VfwLock_IsStale(const VfwLockRecord& record, uint32_t now) {
  // Signed difference: a beat written just after the reader took its tick count is fresh, not 49 days old.
  return static_cast<int32_t>(now - record.Heartbeat) > static_cast<int32_t>(VFW_LOCK_STALE_MS);
}

bool VfwLock_ClearStale(VfwLockRecord& record, uint32_t now) {
  if (record.Camera == 0 || !VfwLock_IsStale(record, now)) return false;
  std::memset(&record, 0, sizeof record);
  return true;
}

uint32_t VfwLock_Take(VfwLockRecord& record, uint32_t camera, uint32_t process, uint32_t handle, uint32_t vendorId,
                      uint32_t productId, uint32_t now) {
  VfwLock_ClearStale(record, now);
  if (record.Camera != 0) return QDCPI_STATUS_IN_USE;
  record.OwnerProcess = process;
  record.OwnerHandle = handle;
  record.Camera = camera;
  record.Heartbeat = now;
  record.VendorId = vendorId;
  record.ProductId = productId;
  return QDCPI_STATUS_SUCCESS;
}

uint32_t VfwLock_Give(VfwLockRecord& record, uint32_t camera, uint32_t process) {
  if (record.Camera != camera || record.OwnerProcess != process) return QDCPI_STATUS_BAD_PARAMETER;
  record.Camera = 0;
  record.OwnerProcess = 0;
  record.OwnerHandle = 0;
  record.Heartbeat = 0;
  return QDCPI_STATUS_SUCCESS;
}

bool VfwLock_OwnedBy(const VfwLockRecord& record, uint32_t process, uint32_t handle) {
  return record.OwnerProcess == process && record.OwnerHandle == handle;
}

// ---- The shared record under the named mutex -----------------------------------------------------------------

namespace {

constexpr char kMutexName[] = "QDC518_VPI_MUTEX";
constexpr char kSectionName[] = "QDC518u.shared";

HANDLE gMutex = nullptr;
VfwLockRecord* gRecord = nullptr;

// The heartbeat thread of this process (at most one) and the handle it beats for.
HANDLE gBeatThread = nullptr;
HANDLE gBeatStop = nullptr;
uint32_t gBeatHandle = 0;

uint32_t HandleValue(QDCPI_HANDLE handle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)); }

// Holds the named mutex for a scope; a dead owner's abandoned mutex counts as taken.
class LockMutex {
 public:
  LockMutex() {
    const DWORD waited = gMutex && gRecord ? WaitForSingleObject(gMutex, INFINITE) : WAIT_FAILED;
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~LockMutex() {
    if (held_) ReleaseMutex(gMutex);
  }
  LockMutex(const LockMutex&) = delete;
  LockMutex& operator=(const LockMutex&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

DWORD WINAPI HeartbeatThread(LPVOID) {
  VfwLockRecord* record = VfwLock_SharedRecord();
  const uint32_t process = GetCurrentProcessId();
  // One aligned 32-bit store per beat: readers in other processes never see half a value.
  while (VfwLock_OwnedBy(*record, process, gBeatHandle)) {
    __atomic_store_n(&record->Heartbeat, GetTickCount(), __ATOMIC_RELEASE);
    if (WaitForSingleObject(gBeatStop, VFW_LOCK_BEAT_MS) != WAIT_TIMEOUT) break;
  }
  return 0;
}

// Ends the heartbeat thread, if one is running or has ended unjoined.
void StopHeartbeat() {
  if (gBeatThread == nullptr) return;
  SetEvent(gBeatStop);
  WaitForSingleObject(gBeatThread, INFINITE);
  CloseHandle(gBeatThread);
  CloseHandle(gBeatStop);
  gBeatThread = nullptr;
  gBeatStop = nullptr;
}

bool StartHeartbeat(uint32_t handle) {
  StopHeartbeat();
  gBeatHandle = handle;
  gBeatStop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (gBeatStop == nullptr) return false;
  gBeatThread = CreateThread(nullptr, 0, HeartbeatThread, nullptr, 0, nullptr);
  if (gBeatThread == nullptr) {
    CloseHandle(gBeatStop);
    gBeatStop = nullptr;
    return false;
  }
  return true;
}

}  // namespace

VfwLockRecord* VfwLock_SharedRecord() { return gRecord; }

void VfwLock_Startup() {
  gRecord = static_cast<VfwLockRecord*>(platform::win32::map_shared_section(kSectionName, sizeof(VfwLockRecord)));
  gMutex = CreateMutexA(nullptr, TRUE, kMutexName);
  if (gMutex == nullptr) return;
  // Only the process that made the mutex owns it now; it starts the record afresh.
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    if (gRecord != nullptr) std::memset(gRecord, 0, sizeof *gRecord);
    ReleaseMutex(gMutex);
  }
}

void VfwLock_Teardown() {
  {
    LockMutex lock;
    if (lock.held() && gRecord->OwnerProcess == GetCurrentProcessId()) std::memset(gRecord, 0, sizeof *gRecord);
  }
  StopHeartbeat();
  if (gMutex != nullptr) CloseHandle(gMutex);
  if (gRecord != nullptr) platform::win32::unmap_shared_section(gRecord);
  gMutex = nullptr;
  gRecord = nullptr;
}

bool VfwLock_Available() { return gMutex != nullptr && gRecord != nullptr; }

uint32_t VfwLock_Acquire(QDCPI_HANDLE handle, uint32_t camera, uint32_t vendorId, uint32_t productId) {
  LockMutex lock;
  if (!lock.held()) return QDCPI_STATUS_NULL_POINTER;
  VfwLockRecord* record = VfwLock_SharedRecord();
  const uint32_t status =
      VfwLock_Take(*record, camera, GetCurrentProcessId(), HandleValue(handle), vendorId, productId, GetTickCount());
  if (status != QDCPI_STATUS_SUCCESS) return status;
  if (!StartHeartbeat(HandleValue(handle))) {
    std::memset(record, 0, sizeof *record);
    return QDCPI_STATUS_ALLOC_FAILED;
  }
  return QDCPI_STATUS_SUCCESS;
}

uint32_t VfwLock_Release(uint32_t camera) {
  LockMutex lock;
  if (!lock.held()) return QDCPI_STATUS_NULL_POINTER;
  const uint32_t status = VfwLock_Give(*VfwLock_SharedRecord(), camera, GetCurrentProcessId());
  if (status == QDCPI_STATUS_SUCCESS) Sleep(VFW_UNLOCK_HOLD_MS);
  return status;
}

void VfwLock_ForgetHandle(QDCPI_HANDLE handle) {
  LockMutex lock;
  if (!lock.held()) return;
  VfwLockRecord* record = VfwLock_SharedRecord();
  if (VfwLock_OwnedBy(*record, GetCurrentProcessId(), HandleValue(handle))) std::memset(record, 0, sizeof *record);
}

uint32_t VfwLock_Query(uint32_t* vendorId, uint32_t* productId) {
  LockMutex lock;
  if (!lock.held()) return 0;
  VfwLockRecord* record = VfwLock_SharedRecord();
  VfwLock_ClearStale(*record, GetTickCount());
  if (vendorId) *vendorId = record->VendorId;
  if (productId) *productId = record->ProductId;
  return record->Camera;
}
