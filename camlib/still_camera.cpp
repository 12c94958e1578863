// The still-camera interface: handles on a camera's storage over a PTP handle and a video-property handle, the
// list of live handles, the session lock, the temporary lock of the data functions, object lists and
// descriptions, whole-object reads and the status texts. User mode, any thread.
#include "still_camera.h"


#include <qdc518/properties.h>

#include <cstdlib>
#include <cstring>
#include <new>

// ---- Live handles --------------------------------------------------------------------------------------------

namespace {

HandleList gHandles;

bool IsLive(QDCI_HANDLE handle) { return handle != nullptr && gHandles.Contains(handle); }

}  // namespace

HandleCall::HandleCall(QDCI_HANDLE handle) : handle_(handle) {
  status_ = handle == nullptr ? QDCI_STATUS_NULL_POINTER : IsLive(handle) ? QDCI_STATUS_SUCCESS : QDCI_STATUS_INVALID_HANDLE;
  if (status_ == QDCI_STATUS_SUCCESS) EnterCriticalSection(&handle_->call_lock);
}

HandleCall::~HandleCall() {
  if (status_ == QDCI_STATUS_SUCCESS) LeaveCriticalSection(&handle_->call_lock);
}

uint32_t HandleCall::connected() const {
  if (status_ != QDCI_STATUS_SUCCESS) return status_;
  return handle_->ptp != nullptr ? QDCI_STATUS_SUCCESS : QDCI_STATUS_INVALID_HANDLE;
}

// ---- The session lock ------------------------------------------------------------------------------------------

TemporaryLock::TemporaryLock(QDCI_HANDLE handle) : handle_(handle) {
  if (handle->locked) return;
  if (handle->ptp == nullptr) {
    status_ = QDCI_STATUS_INVALID_HANDLE;
    return;
  }
  status_ = PtpStatusToQdciStatus(PTPHandleLock(handle->ptp, QDCI_TEMPORARY_LOCK_MS));
  taken_ = status_ == QDCI_STATUS_SUCCESS;
  handle->locked = taken_;
}

TemporaryLock::~TemporaryLock() {
  if (taken_ && !keep_) Still_ReleaseTemporaryLock(handle_);
}

void Still_ReleaseTemporaryLock(QDCI_HANDLE handle) {
  if (!handle->locked || handle->lockedByCaller || handle->ptp == nullptr) return;
  if (PTPHandleUnlock(handle->ptp) == PTPSTATUS_SUCCESS) handle->locked = false;
}

void Still_EndBlockRead(QDCI_HANDLE handle) {
  const bool inProgress = handle->blockDone != 0;
  handle->blockObject = 0;
  handle->blockDone = 0;
  handle->blockSize = 0;
  if (inProgress) Still_ReleaseTemporaryLock(handle);
}

// ---- Opening and closing -----------------------------------------------------------------------------------------

namespace {

// The camera went: the PTP handle is closed, so every later call of the handle answers QDCI_STATUS_INVALID_HANDLE.
DWORD WINAPI RemovalThread(LPVOID context) {
  auto* record = static_cast<QdciHandleRecord*>(context);
  const HANDLE events[2] = {record->stopEvent, record->removalEvent};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    EnterCriticalSection(&record->call_lock);
    PTPHandleClose(record->ptp);
    record->ptp = nullptr;
    record->locked = record->lockedByCaller = false;
    record->blockObject = record->blockDone = record->blockSize = 0;
    LeaveCriticalSection(&record->call_lock);
  }
  return 0;
}

void UnloadJpegLibrary(QdciHandleRecord* record) {
  if (record->jpeg != nullptr) FreeLibrary(record->jpeg);
  record->jpeg = nullptr;
  record->ijlInit = nullptr;
  record->ijlRead = nullptr;
  record->ijlFree = nullptr;
}

bool LoadJpegLibrary(QdciHandleRecord* record) {
  record->jpeg = LoadLibraryA("ijl15");
  if (record->jpeg == nullptr) return false;
  record->ijlInit = reinterpret_cast<IJL_INIT_PROC>(GetProcAddress(record->jpeg, "ijlInit"));
  record->ijlFree = reinterpret_cast<IJL_FREE_PROC>(GetProcAddress(record->jpeg, "ijlFree"));
  record->ijlRead = reinterpret_cast<IJL_READ_PROC>(GetProcAddress(record->jpeg, "ijlRead"));
  if (record->ijlInit && record->ijlFree && record->ijlRead) return true;
  UnloadJpegLibrary(record);
  return false;
}

// What an open made, undone in reverse.
void FreeRecord(QdciHandleRecord* record) {
  if (record->removalEvent != nullptr) CloseHandle(record->removalEvent);
  if (record->stopEvent != nullptr) CloseHandle(record->stopEvent);
  if (record->video != nullptr) QDCPI_HandleClose(&record->video);
  if (record->ptp != nullptr) PTPHandleClose(record->ptp);
  if (record->scaler != nullptr) Scaler_Free(record->scaler);
  UnloadJpegLibrary(record);
  DeleteCriticalSection(&record->call_lock);
  delete record;
}

uint32_t OpenHandle(uint32_t camera, QDCI_HANDLE* handle, bool wia) {
  if (handle == nullptr) return QDCI_STATUS_NULL_POINTER;
  *handle = nullptr;
  auto* record = new (std::nothrow) QdciHandleRecord{};
  if (record == nullptr) return QDCI_STATUS_ALLOC_FAILED;
  InitializeCriticalSection(&record->call_lock);
  if (!LoadJpegLibrary(record)) {
    FreeRecord(record);
    return QDCI_STATUS_DLL_LOAD_ERROR;
  }
  record->scaler = Scaler_Load("qdcscale.dll");
  if (record->scaler == nullptr) UnloadJpegLibrary(record);  // the handle works; previews answer 0x69

  uint8_t opened = 0;
  uint32_t status = PtpStatusToQdciStatus(PtpHandleOpenEx(camera, &opened, &record->ptp, wia));
  if (status == QDCI_STATUS_SUCCESS) status = QDCPI_HandleOpen(opened, &record->video);
  if (status == QDCI_STATUS_SUCCESS) status = PtpStatusToQdciStatus(PTPHandleLock(record->ptp, QDCI_TEMPORARY_LOCK_MS));
  if (status == QDCI_STATUS_SUCCESS) {
    if (Ptp_OpenSession(record->ptp, record->transaction) == QDCI_STATUS_SUCCESS) ++record->transaction;
    status = PtpStatusToQdciStatus(PTPHandleUnlock(record->ptp));
  }
  if (status == QDCI_STATUS_SUCCESS) {
    record->removalEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    record->stopEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (record->removalEvent == nullptr || record->stopEvent == nullptr) status = QDCI_STATUS_ALLOC_FAILED;
  }
  if (status == QDCI_STATUS_SUCCESS) {
    QDCPI_NotificationSet(record->video, &GuidH4Notify, H4_NOTIFY_CAMERA_UNPLUG, record->removalEvent);
    record->removalThread = CreateThread(nullptr, 0, RemovalThread, record, 0, nullptr);
    if (record->removalThread == nullptr) {
      QDCPI_NotificationClear(record->video, record->removalEvent);
      status = QDCI_STATUS_ALLOC_FAILED;
    }
  }
  if (status != QDCI_STATUS_SUCCESS) {
    FreeRecord(record);
    return status;
  }
  gHandles.Add(record);
  *handle = record;
  return QDCI_STATUS_SUCCESS;
}

}  // namespace

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_HandleOpen(uint32_t camera, QDCI_HANDLE* handle) {
  return OpenHandle(camera, handle, false);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_HandleOpenWIA(uint32_t camera, QDCI_HANDLE* handle) {
  return OpenHandle(camera, handle, true);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_HandleClose(QDCI_HANDLE* handle) {
  if (handle == nullptr || *handle == nullptr) return QDCI_STATUS_NULL_POINTER;
  QdciHandleRecord* record = *handle;
  if (!gHandles.Remove(record)) return QDCI_STATUS_INVALID_HANDLE;

  // The removal thread ends by its own event; one that saw the removal has finished closing the PTP handle.
  SetEvent(record->stopEvent);
  WaitForSingleObject(record->removalThread, INFINITE);
  CloseHandle(record->removalThread);
  QDCPI_NotificationClear(record->video, record->removalEvent);
  CloseHandle(record->removalEvent);
  record->removalEvent = nullptr;
  QDCPI_HandleClose(&record->video);

  uint32_t status = QDCI_STATUS_INVALID_HANDLE;
  if (record->ptp != nullptr) {
    // A block read in progress is cancelled first, so the camera is left with no transaction half done; the
    // session is closed under the session lock, as every other operation of the handle runs.
    if (record->blockDone != 0) Ptp_Cancel(record->ptp, record->transaction);
    record->blockObject = record->blockDone = record->blockSize = 0;
    if (!record->locked &&
        PtpStatusToQdciStatus(PTPHandleLock(record->ptp, QDCI_TEMPORARY_LOCK_MS)) == QDCI_STATUS_SUCCESS)
      record->locked = true;
    if (Ptp_CloseSession(record->ptp, record->transaction) == QDCI_STATUS_SUCCESS) ++record->transaction;
    PTPHandleUnlock(record->ptp);
    status = PtpStatusToQdciStatus(PTPHandleClose(record->ptp));
    record->ptp = nullptr;
  }
  FreeRecord(record);
  *handle = nullptr;
  return status;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_HandleLock(QDCI_HANDLE handle, uint32_t timeoutMs) {
  HandleCall call(handle);
  if (call.connected() != QDCI_STATUS_SUCCESS) return call.connected();
  if (handle->lockedByCaller) return QDCI_STATUS_ALREADY_LOCKED;
  if (!handle->locked) {
    const uint32_t status = PtpStatusToQdciStatus(PTPHandleLock(handle->ptp, timeoutMs));
    if (status != QDCI_STATUS_SUCCESS) return status;
  }
  // A block read in progress holds the lock already: the caller now keeps it beyond the read.
  handle->locked = handle->lockedByCaller = true;
  return QDCI_STATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_HandleUnLock(QDCI_HANDLE handle) {
  HandleCall call(handle);
  if (call.connected() != QDCI_STATUS_SUCCESS) return call.connected();
  if (!handle->lockedByCaller) return QDCI_STATUS_NOT_LOCKED;
  if (handle->blockDone != 0) {
    handle->lockedByCaller = false;  // the block read in progress keeps the lock until it ends
    return QDCI_STATUS_SUCCESS;
  }
  const uint32_t status = PtpStatusToQdciStatus(PTPHandleUnlock(handle->ptp));
  if (status == QDCI_STATUS_SUCCESS) handle->locked = handle->lockedByCaller = false;
  return status;
}

// ---- Notifications and cameras -------------------------------------------------------------------------------

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_GetVersion(short* version) { return QDCPI_GetVersion(version); }

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_CameraEnum(uint32_t vendorId, uint32_t productId, int* list, int max,
                                                int* count) {
  return QDCPI_CameraEnum(vendorId, productId, list, max, count);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_CameraNotifyNew(uint32_t vendorId, uint32_t productId, HANDLE event) {
  return QDCPI_CameraNotifyNew(vendorId, productId, event);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_CameraNotifyWokeSystem(HANDLE event) {
  return QDCPI_CameraNotifyWokeSystem(event);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_NotificationSet(QDCI_HANDLE handle, const GUID* set, uint32_t id,
                                                     HANDLE event) {
  HandleCall call(handle);
  if (call.status() != QDCI_STATUS_SUCCESS) return call.status();
  return QDCPI_NotificationSet(handle->video, set, id, event);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_NotificationClear(QDCI_HANDLE handle, HANDLE event) {
  HandleCall call(handle);
  if (call.status() != QDCI_STATUS_SUCCESS) return call.status();
  return QDCPI_NotificationClear(handle->video, event);
}

// ---- Objects ---------------------------------------------------------------------------------------------------

namespace {

// The element count of a PTP array and the room its dataset really has for elements.
uint32_t ArrayCount(const PtpDataset& array) {
  if (array.length < 4) return 0;
  const uint32_t count = ReadLe32(array.data);
  const uint32_t room = (array.length - 4) / 4;
  return count < room ? count : room;
}

// Copies the array's elements, cut at `max`, to ids + at (converting storage ids when asked).
void CopyIds(const PtpDataset& array, bool storages, uint32_t* ids, uint32_t max, uint32_t at) {
  const uint32_t count = ArrayCount(array);
  for (uint32_t i = 0; i < count && at + i < max; ++i) {
    const uint32_t id = ReadLe32(array.data + 4 + 4 * i);
    ids[at + i] = storages ? QdciStorageIdFromPtp(id) : id;
  }
}

}  // namespace

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_ObjectEnum(QDCI_HANDLE handle, uint32_t format, uint32_t parent, uint32_t* ids,
                                                uint32_t max, uint32_t* count) {
  if (count == nullptr) return QDCI_STATUS_NULL_POINTER;
  HandleCall call(handle);
  if (call.status() != QDCI_STATUS_SUCCESS) return call.status();
  if ((ids != nullptr) != (max != 0)) return QDCI_STATUS_BAD_PARAMETER;
  TemporaryLock lock(handle);
  if (lock.status() != QDCI_STATUS_SUCCESS) return lock.status();
  if (handle->ptp == nullptr) return QDCI_STATUS_INVALID_HANDLE;

  PtpHandle* ptp = handle->ptp;
  const uint32_t tx = handle->transaction;
  const uint32_t storage = QdciPtpStorageId(parent);
  const uint32_t association = QdciIsObjectId(parent) ? parent : 0;
  uint32_t status = QDCI_STATUS_SUCCESS;
  PtpDataset storages, handles;
  *count = 0;
  if (parent == QDCI_OBJECT_DEVICE) {
    status = Ptp_GetStorageIDs(ptp, tx, &storages.data, &storages.length);
    if (status == QDCI_STATUS_SUCCESS) {
      *count = ArrayCount(storages);
      if (ids) CopyIds(storages, true, ids, max, 0);
    }
  } else if (parent != 0) {
    if (ids) {
      status = Ptp_GetObjectHandles(ptp, tx, storage, format, association, &handles.data, &handles.length);
      if (status == QDCI_STATUS_SUCCESS) {
        *count = ArrayCount(handles);
        CopyIds(handles, false, ids, max, 0);
      }
    } else {
      status = Ptp_GetNumObjects(ptp, tx, storage, format, association, count);
    }
  } else {
    // Everything: the device entry and the storages (any format only), then every object.
    uint32_t head = 0;
    if (format == 0) {
      status = Ptp_GetStorageIDs(ptp, tx, &storages.data, &storages.length);
      head = 1 + ArrayCount(storages);
      if (ids && status == QDCI_STATUS_SUCCESS) {
        ids[0] = QDCI_OBJECT_DEVICE;
        CopyIds(storages, true, ids, max, 1);
      }
    }
    uint32_t objects = 0;
    if (status == QDCI_STATUS_SUCCESS) {
      if (ids) {
        status = Ptp_GetObjectHandles(ptp, tx, 0xFFFFFFFF, format, 0, &handles.data, &handles.length);
        objects = ArrayCount(handles);
        if (status == QDCI_STATUS_SUCCESS) CopyIds(handles, false, ids, max, head);
      } else {
        status = Ptp_GetNumObjects(ptp, tx, 0xFFFFFFFF, format, 0, &objects);
      }
    }
    if (status == QDCI_STATUS_SUCCESS) *count = head + objects;
  }
  return status;
}

uint32_t Still_ReadObjectInfo(QDCI_HANDLE handle, uint32_t id, PtpDataset* info) {
  const uint32_t status = Ptp_GetObjectInfo(handle->ptp, handle->transaction, id, &info->data, &info->length);
  if (status != QDCI_STATUS_SUCCESS) return status;
  return info->length >= QDCI_MIN_OBJECT_INFO ? QDCI_STATUS_SUCCESS : QDCI_STATUS_INVALID_STATUS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_GetObjectInfo(QDCI_HANDLE handle, uint32_t id, QDCI_OBJECT_INFO* info) {
  if (handle == nullptr || info == nullptr || id == 0) return QDCI_STATUS_BAD_PARAMETER;
  HandleCall call(handle);
  if (call.status() != QDCI_STATUS_SUCCESS) return call.status();
  TemporaryLock lock(handle);
  if (lock.status() != QDCI_STATUS_SUCCESS) return lock.status();
  std::memset(info, 0, sizeof *info);
  if (id == QDCI_OBJECT_DEVICE) {
    info->ObjectFormat = QDCI_FORMAT_DEVICE;
    return QDCI_STATUS_SUCCESS;
  }
  if (QdciIsStorageId(id)) {
    info->ObjectFormat = QDCI_FORMAT_STORAGE;
    return QDCI_STATUS_SUCCESS;
  }
  if (handle->ptp == nullptr) return QDCI_STATUS_INVALID_HANDLE;
  PtpDataset dataset;
  const uint32_t status = Still_ReadObjectInfo(handle, id, &dataset);
  if (status != QDCI_STATUS_SUCCESS) return status;
  const uint8_t* d = dataset.data;
  info->StorageId = ReadLe32(d + 0);
  info->ObjectFormat = ReadLe16(d + 4);
  info->ObjectSize = ReadLe32(d + 8);
  if (info->ObjectFormat == QDCI_FORMAT_EXIF_JPEG) {
    info->PreviewFormat = QDCI_FORMAT_JFIF;
    info->PreviewSize = QDCI_PREVIEW_SIZE;
    info->PreviewWidth = QDCI_PREVIEW_WIDTH;
    info->PreviewHeight = QDCI_PREVIEW_HEIGHT;
  } else {
    info->PreviewSize = ReadLe32(d + 14);
    info->PreviewWidth = ReadLe32(d + 18);
    info->PreviewHeight = ReadLe32(d + 22);
  }
  info->ImageWidth = ReadLe32(d + 26);
  info->ImageHeight = ReadLe32(d + 30);
  info->ParentObject = ReadLe32(d + 38);
  return QDCI_STATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_ReadObject(QDCI_HANDLE handle, uint32_t id, void* buffer, uint32_t length,
                                                uint32_t) {
  if (!QdciIsObjectId(id) || length == 0 || buffer == nullptr) return QDCI_STATUS_BAD_PARAMETER;
  HandleCall call(handle);
  if (call.connected() != QDCI_STATUS_SUCCESS) return call.connected();
  TemporaryLock lock(handle);
  if (lock.status() != QDCI_STATUS_SUCCESS) return lock.status();
  return Ptp_GetObject(handle->ptp, handle->transaction, id, buffer, length, nullptr);
}

// ---- Calls that do nothing ------------------------------------------------------------------------------------

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_WriteObject(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return QDCI_STATUS_SUCCESS;
}
QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_Command(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return QDCI_STATUS_SUCCESS;
}
QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_WriteBlock(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                uint32_t) {
  return QDCI_STATUS_SUCCESS;
}
QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_TaskWaitComplete(uint32_t, uint32_t, uint32_t) { return QDCI_STATUS_SUCCESS; }
QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_TaskAbort(uint32_t, uint32_t) { return QDCI_STATUS_SUCCESS; }
QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_TaskQueryComplete(uint32_t, uint32_t) { return QDCI_STATUS_SUCCESS; }

// ---- Status texts --------------------------------------------------------------------------------------------

namespace {

// In this order, ended by a row lookups never reach. INVALID_HANDLE, CAMERA_REMOVED, MORE_DATA and
// BLOCK_OVERRUN have no text.
constexpr StatusName kStatusNames[] = {
    {0x00, "QDCI_STATUS_SUCCESS"}, {0x01, "QDCI_STATUS_INVALID_STATUS"}, {0x02, "QDCI_STATUS_BAD_PARAMETER"},
    {0x03, "QDCI_STATUS_BUFFER_TOO_SMALL"}, {0x04, "QDCI_STATUS_BUFFER_TOO_LARGE"},
    {0x05, "QDCI_STATUS_NULL_POINTER"}, {0x06, "QDCI_STATUS_ALLOC_FAILED"},
    {0x07, "QDCI_STATUS_DRIVER_VERSION_MISMATCH"}, {0x08, "QDCI_STATUS_ALREADY_LOCKED"},
    {0x09, "QDCI_STATUS_NOT_IMPLEMENTED"}, {0x10, "QDCI_STATUS_CAMERA_NOT_FOUND"},
    {0x12, "QDCI_STATUS_CAMERA_ERROR"}, {0x20, "QDCI_STATUS_BAD_GUID"}, {0x21, "QDCI_STATUS_BAD_ID"},
    {0x30, "QDCI_STATUS_IN_USE"}, {0x41, "QDCI_STATUS_BULK_FAILED"}, {0x42, "QDCI_STATUS_BLOCK_CORRUPT"},
    {0x43, "QDCI_STATUS_BLOCK_BAD_SIZE"}, {0x45, "QDCI_STATUS_TASK_INVALID"}, {0x46, "QDCI_STATUS_TASK_PENDING"},
    {0x47, "QDCI_STATUS_TASK_ABORT_FAILED"}, {0x48, "QDCI_STATUS_TASK_ABORTED"}, {0x4B, "QDCI_STATUS_LOCKED"},
    {0x4C, "QDCI_STATUS_TIMEDOUT"}, {0x4D, "QDCI_STATUS_COMMAND_INVALID"}, {0x4E, "QDCI_STATUS_COMMAND_FAILED"},
    {0x4F, "QDCI_STATUS_COMMAND_NOT_ATTEMPTED"}, {0x50, "QDCI_STATUS_TRANSPORT_FAILED"},
    {0x60, "QDCI_STATUS_BAD_PROP_STREAM"}, {0x61, "QDCI_STATUS_PROP_NOT_FOUND"},
    {0x62, "QDCI_STATUS_BAD_BUFFER_LENGTH"}, {0x63, "QDCI_STATUS_PROP_READ_ONLY"},
    {0x64, "QDCI_STATUS_BLOCK_TRANSFER_IN_PROGRESS"}, {0x65, "QDCI_STATUS_NO_CURRENT_BLOCK_TRANSFER"},
    {0x51, "QDCI_STATUS_NOT_LOCKED"}, {0x69, "QDCI_STATUS_DLL_LOAD_ERROR"}, {0x6A, "QDCI_STATUS_NO_PREVIEW"},
    {0x6B, "QDCI_STATUS_SCALE_FAILED"}, {0x6C, "QDCI_STATUS_DECODE_FAILED"}, {0xFFFFFFFF, nullptr},
};
static_assert(sizeof kStatusNames / sizeof kStatusNames[0] == 40);

}  // namespace

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_GetErrorText(uint32_t status, char* buffer, uint32_t length) {
  return CopyStatusText(kStatusNames, status, buffer, length);
}

// ---- Start-up and teardown -----------------------------------------------------------------------------------

void Still_Teardown() {
  for (void* left; (left = gHandles.TakeAny()) != nullptr;) {
    auto* handle = static_cast<QDCI_HANDLE>(left);
    gHandles.Add(handle);
    QDCI_HandleClose(&handle);
  }
}
