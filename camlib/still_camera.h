// The still-camera interface inside the library: the handle record, the checks every export makes on the
// handle it is given, and the temporary PTP session lock the data functions take. User mode, any thread; a
// handle belongs to one caller at a time, its removal thread being the exception (serialised by `call_lock`).
#pragma once

#include <cstdint>
#include <cstring>

#include <win32.h>

#include <ijl15.h>
#include <qdc518u/still_camera.h>

#include "ptp_client.h"
#include "video_property.h"

// A dataset of a PTP operation, freed with the object.
struct PtpDataset {
  uint8_t* data = nullptr;
  uint32_t length = 0;
  PtpDataset() = default;
  ~PtpDataset() {
    if (data != nullptr) Ptp_FreeDataset(data);
  }
  PtpDataset(const PtpDataset&) = delete;
  PtpDataset& operator=(const PtpDataset&) = delete;
};

struct QdciHandleRecord {
  QDCPI_HANDLE video;    // removal notification, notifications and camera properties
  PtpHandle* ptp;        // null once the camera was removed
  HANDLE removalEvent;   // auto-reset, registered for the camera-unplug notification
  HANDLE removalThread;  // closes the PTP handle when the camera goes
  HANDLE stopEvent;      // ends the removal thread at close
  uint32_t transaction;  // the transaction id of every PTP operation of the handle
  bool locked;           // the handle holds the PTP session lock (QDCI_HandleLock or a call in progress)
  bool lockedByCaller;   // ... taken by QDCI_HandleLock, kept across calls
  uint32_t blockObject;  // the block read in progress (0 when none)
  uint32_t blockDone;    // bytes delivered so far
  uint32_t blockSize;    // size of the object read in blocks
  HMODULE jpeg;          // ijl15.dll and its entries
  IJL_INIT_PROC ijlInit;
  IJL_READ_PROC ijlRead;
  IJL_FREE_PROC ijlFree;
  ScalerBinding* scaler;  // none when the scaling library is missing
  CRITICAL_SECTION call_lock;
};

// The time-out of the temporary PTP session lock.
constexpr uint32_t QDCI_TEMPORARY_LOCK_MS = 2000;

// One export's hold on a handle: the handle checked against the live list (QDCI_STATUS_NULL_POINTER for null,
// QDCI_STATUS_INVALID_HANDLE for a value that is not a live handle) and its call lock taken, so the removal
// thread cannot close the PTP handle under the call.
class HandleCall {
 public:
  explicit HandleCall(QDCI_HANDLE handle);
  ~HandleCall();
  HandleCall(const HandleCall&) = delete;
  HandleCall& operator=(const HandleCall&) = delete;
  // QDCI_STATUS_SUCCESS when the handle is live.
  uint32_t status() const { return status_; }
  // QDCI_STATUS_SUCCESS when the handle is live and its camera still there.
  uint32_t connected() const;

 private:
  QDCI_HANDLE handle_;
  uint32_t status_;
};

// The temporary PTP session lock of a data function: taken unless the handle holds it already, given back at
// the end of the call unless `keep()` was called (a block read in progress keeps it until the read ends).
class TemporaryLock {
 public:
  explicit TemporaryLock(QDCI_HANDLE handle);
  ~TemporaryLock();
  TemporaryLock(const TemporaryLock&) = delete;
  TemporaryLock& operator=(const TemporaryLock&) = delete;
  uint32_t status() const { return status_; }
  void keep() { keep_ = true; }

 private:
  QDCI_HANDLE handle_;
  uint32_t status_ = QDCI_STATUS_SUCCESS;
  bool taken_ = false;
  bool keep_ = false;
};

// Gives back a PTP session lock the handle holds for itself (not the caller's QDCI_HandleLock).
void Still_ReleaseTemporaryLock(QDCI_HANDLE handle);
// Ends the block read in progress, if any: the state reset and a lock it kept given back.
void Still_EndBlockRead(QDCI_HANDLE handle);

// Library teardown: handles the process left open are closed (their removal threads end first).
void Still_Teardown();

// Little-endian fields of the PTP datasets.
inline uint32_t ReadLe32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
inline uint16_t ReadLe16(const uint8_t* at) {
  uint16_t v;
  std::memcpy(&v, at, 2);
  return v;
}

// ObjectInfo datasets shorter than this are refused.
constexpr uint32_t QDCI_MIN_OBJECT_INFO = 42;
// The object's ObjectInfo dataset; QDCI_STATUS_INVALID_STATUS when it is shorter than QDCI_MIN_OBJECT_INFO.
uint32_t Still_ReadObjectInfo(QDCI_HANDLE handle, uint32_t id, PtpDataset* info);
