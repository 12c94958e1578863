// The cross-process video lock: one record in the data section every process that loads the library shares,
// saying which camera a process has taken for video, kept alive by its owner's heartbeat. The rules over the
// record are plain functions of the record and explicit tick counts, so they can be driven with chosen times;
// the functions below them take the named mutex and run the heartbeat thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qdc518u/video_property.h>

struct VfwLockRecord {
  uint32_t Camera;        // locked camera number; 0 = no lock
  uint32_t OwnerProcess;  // owner's process id
  uint32_t OwnerHandle;   // owner's QDCPI_HANDLE value (meaningful only in the owner process)
  uint32_t Heartbeat;     // owner's tick count at its last beat
  uint32_t VendorId;      // USB ids of the camera locked last (kept after an unlock)
  uint32_t ProductId;
};
static_assert(sizeof(VfwLockRecord) == 24 && offsetof(VfwLockRecord, OwnerHandle) == 8 &&
              offsetof(VfwLockRecord, Heartbeat) == 12 && offsetof(VfwLockRecord, VendorId) == 16);

// The owner beats this often; a lock whose beat is older than the stale age counts as free.
constexpr uint32_t VFW_LOCK_BEAT_MS = 250;
constexpr uint32_t VFW_LOCK_STALE_MS = 1000;
// An unlock keeps the mutex this long, so a process that opens video right after sees the camera settle.
constexpr uint32_t VFW_UNLOCK_HOLD_MS = 500;

// ---- Rules over the record (the caller holds the named mutex) --------------------------------------------------

// A lock whose heartbeat is more than the stale age behind `now` (wrap-safe).
bool VfwLock_IsStale(const VfwLockRecord& record, uint32_t now);
// Clears a stale lock (the whole record); true when it did.
bool VfwLock_ClearStale(VfwLockRecord& record, uint32_t now);
// Takes the lock for a camera: QDCPI_STATUS_IN_USE while a fresh lock is held (by anyone, this process and
// this handle included), else fills the record and answers QDCPI_STATUS_SUCCESS.
uint32_t VfwLock_Take(VfwLockRecord& record, uint32_t camera, uint32_t process, uint32_t handle, uint32_t vendorId,
                      uint32_t productId, uint32_t now);
// Gives the lock back when this process holds it for this camera (camera, owner and heartbeat cleared; the USB
// ids stay); QDCPI_STATUS_BAD_PARAMETER otherwise.
uint32_t VfwLock_Give(VfwLockRecord& record, uint32_t camera, uint32_t process);
// Whether the record's owner is this process and handle (the heartbeat goes on while it is).
bool VfwLock_OwnedBy(const VfwLockRecord& record, uint32_t process, uint32_t handle);

// ---- The shared record under the named mutex -----------------------------------------------------------------

// The one record of the machine, in the section shared by every process that has the library loaded.
VfwLockRecord* VfwLock_SharedRecord();

// Start-up: the named mutex (a fresh record for the first process); teardown: this process's lock given up, the
// heartbeat thread ended, the mutex closed.
void VfwLock_Startup();
void VfwLock_Teardown();

// The lock for a handle's camera (QDCPI_HandleLockVfWOpen's steps 3 and 4, the ids already known).
uint32_t VfwLock_Acquire(QDCPI_HANDLE handle, uint32_t camera, uint32_t vendorId, uint32_t productId);
uint32_t VfwLock_Release(uint32_t camera);
// A closing handle's lock is cleared (whole record) when it owns it.
void VfwLock_ForgetHandle(QDCPI_HANDLE handle);
// Whether the named mutex exists (its creation at start-up can fail).
bool VfwLock_Available();

// For the Video for Windows driver: the locked camera number (0 for none), a stale lock cleared first; the USB
// ids of the camera locked last.
uint32_t VfwLock_Query(uint32_t* vendorId, uint32_t* productId);
