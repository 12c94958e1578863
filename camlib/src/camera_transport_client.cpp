// The camera transport client: handles on a camera's transport channel with a watch for the camera's removal,
// transactions of control requests and one bulk transfer built into the driver's block list and sent overlapped,
// tasks that the caller queries, waits for or aborts, the status codes and their texts, and the camera's name.
// Any thread; the driver serialises the transactions by its channel and lock rules.
#include "camera_connection.h"
#include "services.h"
#include "video_property.h"

#include <qdc518/properties.h>
#include <qdc518/transport_requests.h>
#include <qdc518u/camera_transport.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

constexpr uint32_t CTI_HANDLE_MAGIC = 0xED155AA5;
constexpr uint32_t CTI_TASK_MAGIC = 0xED15A55A;

struct CameraTransportHandle {
  uint32_t magic;
  HANDLE device;  // INVALID_HANDLE_VALUE once the camera is gone
  uint32_t channel;
  std::atomic<uint32_t> taskCounter;
  HANDLE removalEvent;   // auto-reset, registered for the camera-removed notification
  HANDLE stopEvent;      // ends the removal thread at close
  HANDLE removalThread;
  QDCPI_HANDLE videoProperty;
  CRITICAL_SECTION deviceLock;  // the device and video-property handles between requests and the removal thread
};

struct CameraTransportTask {
  uint32_t magic;
  uint32_t id;
  CameraTransportHandle* handle;
  CtiCommandNode* commands;
  void* data;  // the bulk part (null for none) and its direction
  uint32_t dataLength;
  uint32_t* transferred;
  bool reading;
  uint8_t* request;
  uint32_t size;
  bool issued;  // the request went to the driver: its completion must be waited for before the buffer goes
  OVERLAPPED overlapped;
};

namespace {

HandleList gHandles;
HandleList gTasks;

constexpr uint32_t kFirstTaskId = 0x0ED15000;
constexpr DWORD kLockRetryPauseMs = 10;

uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The text of a status is its name (StatusName: services.h).
constexpr StatusName kStatusNames[] = {
    {CTISTATUS_SUCCESS, "CTISTATUS_SUCCESS"},
    {CTISTATUS_INVALID_STATUS, "CTISTATUS_INVALID_STATUS"},
    {CTISTATUS_BAD_PARAMETER, "CTISTATUS_BAD_PARAMETER"},
    {CTISTATUS_BUFFER_TOO_SMALL, "CTISTATUS_BUFFER_TOO_SMALL"},
    {CTISTATUS_BUFFER_TOO_LARGE, "CTISTATUS_BUFFER_TOO_LARGE"},
    {CTISTATUS_NULL_POINTER, "CTISTATUS_NULL_POINTER"},
    {CTISTATUS_MORE_DATA, "CTISTATUS_MORE_DATA"},
    {CTISTATUS_BULK_FAILED, "CTISTATUS_BULK_FAILED"},
    {CTISTATUS_ALLOC_FAILED, "CTISTATUS_ALLOC_FAILED"},
    {CTISTATUS_IMAGE_CORRUPT, "CTISTATUS_IMAGE_CORRUPT"},
    {CTISTATUS_IMAGE_BAD_SIZE, "CTISTATUS_IMAGE_BAD_SIZE"},
    {CTISTATUS_TASK_INVALID, "CTISTATUS_TASK_INVALID"},
    {CTISTATUS_TASK_PENDING, "CTISTATUS_TASK_PENDING"},
    {CTISTATUS_TASK_ABORT_FAILED, "CTISTATUS_TASK_ABORT_FAILED"},
    {CTISTATUS_TASK_ABORTED, "CTISTATUS_TASK_ABORTED"},
    {CTISTATUS_INVALID_HANDLE, "CTISTATUS_INVALID_HANDLE"},
    {CTISTATUS_LOCKED, "CTISTATUS_LOCKED"},
    {CTISTATUS_LOCK_TIMEDOUT, "CTISTATUS_LOCK_TIMEDOUT"},
    {CTISTATUS_CAMERA_NOT_FOUND, "CTISTATUS_CAMERA_NOT_FOUND"},
    {CTISTATUS_CAMERA_IN_USE, "CTISTATUS_CAMERA_IN_USE"},
    {CTISTATUS_CAMERA_REMOVED, "CTISTATUS_CAMERA_REMOVED"},
    {CTISTATUS_CAMERA_ERROR, "CTISTATUS_CAMERA_ERROR"},
    {CTISTATUS_COMMAND_INVALID, "CTISTATUS_COMMAND_INVALID"},
    {CTISTATUS_COMMAND_FAILED, "CTISTATUS_COMMAND_FAILED"},
    {CTISTATUS_COMMAND_NOT_ATTEMPTED, "CTISTATUS_COMMAND_NOT_ATTEMPTED"},
    {CTISTATUS_TRANSPORT_FAILED, "CTISTATUS_TRANSPORT_FAILED"},
    {CTISTATUS_DRIVER_VERSION_MISMATCH, "CTISTATUS_DRIVER_VERSION_MISMATCH"},
};

// The driver's result byte (of a request or of one of its blocks) as a status.
uint32_t CtiResultToStatus(uint8_t result) {
  switch (result) {
    case TRANSPORT_SUCCESS: return CTISTATUS_SUCCESS;
    case RESULT_SHORT_REPLY:
    case 0x04:
    case TRANSPORT_SHORT_TRANSFER: return CTISTATUS_TRANSPORT_FAILED;
    case TRANSPORT_IN_USE: return CTISTATUS_CAMERA_IN_USE;
    case TRANSPORT_NO_ALTERNATE: return CTISTATUS_CAMERA_ERROR;
    case TRANSPORT_LOCKED: return CTISTATUS_LOCK_TIMEDOUT;
    case TRANSPORT_NOT_OWNER: return CTISTATUS_LOCKED;
    case TRANSPORT_NO_SUCH_TASK: return CTISTATUS_TASK_ABORT_FAILED;
    case TRANSPORT_CONTROL_FAILED: return CTISTATUS_COMMAND_FAILED;
    case TRANSPORT_BULK_FAILED: return CTISTATUS_BULK_FAILED;
    case TRANSPORT_ABORTED: return CTISTATUS_TASK_ABORTED;
    case TRANSPORT_OVERRUN: return CTISTATUS_BUFFER_TOO_SMALL;
    case RESULT_DEVICE_FAILED: return CTISTATUS_CAMERA_REMOVED;
    case RESULT_PENDING: return CTISTATUS_TASK_PENDING;
    case RESULT_NOT_SET: return CTISTATUS_COMMAND_NOT_ATTEMPTED;
    default: return CTISTATUS_INVALID_STATUS;
  }
}

bool HandleIsValid(const CameraTransportHandle* handle) {
  return handle != nullptr && gHandles.Contains(handle) && handle->magic == CTI_HANDLE_MAGIC;
}

// One 20-byte request on the handle's channel, without overlapped I/O; the parameter comes back on success. A
// camera already gone answers as the failed call would.
uint32_t SendSmallRequest(CameraTransportHandle* handle, uint32_t code, uint32_t* parameter) {
  uint8_t request[CTI_HEADER_SIZE] = {};
  Put32(request + offsetof(CtiRequestHeader, Channel), handle->channel);
  Put32(request + offsetof(CtiRequestHeader, LockKey), GetCurrentThreadId());
  if (parameter != nullptr) Put32(request + offsetof(CtiRequestHeader, Parameter), *parameter);
  EnterCriticalSection(&handle->deviceLock);
  const uint8_t result = SendRequestBuffer(handle->device, code, request, sizeof request, nullptr, nullptr);
  LeaveCriticalSection(&handle->deviceLock);
  const uint32_t status = CtiResultToStatus(result);
  if (status == CTISTATUS_SUCCESS && parameter != nullptr)
    *parameter = Get32(request + offsetof(CtiRequestHeader, Parameter));
  return status;
}

// The removal watch: once the camera is gone the device and video-property handles close, so that every later
// request of the handle fails at once.
DWORD WINAPI RemovalThread(LPVOID context) {
  auto* handle = static_cast<CameraTransportHandle*>(context);
  const HANDLE events[2] = {handle->stopEvent, handle->removalEvent};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    EnterCriticalSection(&handle->deviceLock);
    CloseCameraDevice(&handle->device);
    if (handle->videoProperty != nullptr) QDCPI_HandleClose(&handle->videoProperty);
    LeaveCriticalSection(&handle->deviceLock);
  }
  return 0;
}

// Ends a handle taken out of the list (or never listed): the channel closed, the watch stopped, every handle of
// it closed, the record freed.
void CloseAndFree(CameraTransportHandle* handle) {
  SendSmallRequest(handle, IOCTL_CTI_CLOSE, nullptr);
  if (handle->removalThread != nullptr) {
    SetEvent(handle->stopEvent);
    WaitForSingleObject(handle->removalThread, INFINITE);
    CloseHandle(handle->removalThread);
  }
  CloseCameraDevice(&handle->device);
  if (handle->videoProperty != nullptr) {
    if (handle->removalEvent != nullptr) QDCPI_NotificationClear(handle->videoProperty, handle->removalEvent);
    QDCPI_HandleClose(&handle->videoProperty);
  }
  if (handle->removalEvent != nullptr) CloseHandle(handle->removalEvent);
  if (handle->stopEvent != nullptr) CloseHandle(handle->stopEvent);
  DeleteCriticalSection(&handle->deviceLock);
  handle->magic = 0;
  delete handle;
}

// Opens a channel on camera `number` (0: the first that accepts one); the device is kept on success.
uint32_t Connect(CameraTransportHandle* handle, uint32_t number, uint32_t exclusive, uint32_t* opened) {
  const int search = number == 0 ? 1 : 0;
  for (uint32_t next = search ? 1 : number;;) {
    uint32_t got = 0;
    if (!OpenCameraByNumber(&handle->device, next, search, &got)) return CTISTATUS_CAMERA_NOT_FOUND;
    uint32_t parameter = exclusive;
    const uint32_t status = SendSmallRequest(handle, IOCTL_CTI_OPEN, &parameter);
    if (status == CTISTATUS_SUCCESS) {
      handle->channel = parameter;
      *opened = got;
      return CTISTATUS_SUCCESS;
    }
    CloseCameraDevice(&handle->device);
    // A camera named by its number answers for itself; a search goes on with the next one.
    if (!search) return status;
    if (got >= CAMERA_SEARCH_LAST) return CTISTATUS_CAMERA_NOT_FOUND;
    next = got + 1;
  }
}

// ---- Tasks ----------------------------------------------------------------------------------------------------

bool TaskIsValid(CTI_TASK* task) {
  return task != nullptr && *task != nullptr && gTasks.Contains(*task) && (*task)->magic == CTI_TASK_MAGIC &&
         (*task)->request != nullptr;
}

// Reads the reply of a completed transaction into the caller's nodes and buffer. Counts are held to what was
// sent, so nothing is copied beyond a node's or the caller's buffer.
uint32_t ReadReply(CameraTransportTask* task) {
  const uint8_t* r = task->request;
  const uint32_t status = CtiResultToStatus(r[0]);
  uint32_t at = CTI_FIRST_BLOCK_OFFSET;
  for (CtiCommandNode* node = task->commands; node != nullptr; node = node->Next) {
    const uint32_t count = Get32(r + at + offsetof(CtiBlockHeader, Count));
    node->Transferred = count < node->Length ? count : node->Length;
    node->Status = CtiResultToStatus(r[at + offsetof(CtiBlockHeader, Result)]);
    if (node->Transferred != 0) std::memcpy(node->Data, r + at + CTI_BLOCK_HEADER_SIZE, node->Transferred);
    at += CTI_BLOCK_HEADER_SIZE + node->Length;
  }
  if (task->transferred != nullptr) {
    const uint32_t count = Get32(r + at + offsetof(CtiBlockHeader, Count));
    *task->transferred = count < task->dataLength ? count : task->dataLength;
    if (task->reading && *task->transferred != 0)
      std::memcpy(task->data, r + at + CTI_BLOCK_HEADER_SIZE, *task->transferred);
  }
  return status;
}

// The one place where a task ends: the request finished (waited for when it went to the driver), its reply
// read, everything of the task freed and the caller's pointer cleared.
uint32_t CompleteTask(CTI_TASK* slot) {
  CameraTransportTask* task = *slot;
  gTasks.Remove(task);
  uint32_t status = CTISTATUS_CAMERA_REMOVED;
  if (task->issued) {
    // The buffer belongs to the request until it has completed, also when the camera has gone meanwhile.
    WaitForSingleObject(task->overlapped.hEvent, INFINITE);
    const uint32_t bytes = static_cast<uint32_t>(task->overlapped.InternalHigh);
    if (task->overlapped.Internal == STATUS_SUCCESS && bytes == task->size) status = ReadReply(task);
  }
  CloseHandle(task->overlapped.hEvent);
  std::free(task->request);
  task->magic = 0;
  delete task;
  *slot = nullptr;
  return status;
}

uint32_t AbortTask(CTI_TASK* slot) {
  CameraTransportTask* task = *slot;
  uint32_t id = task->id;
  const uint32_t status = SendSmallRequest(task->handle, IOCTL_CTI_ABORT_SINGLE, &id);
  // A transaction that finished just before the abort came keeps its own result.
  if (status != CTISTATUS_SUCCESS && status != CTISTATUS_TASK_ABORT_FAILED) return status;
  return CompleteTask(slot);
}

// Builds and sends one transaction: the caller's control requests, then the bulk part when there is one.
uint32_t Transact(CameraTransportHandle* handle, CtiCommandNode* commands, void* data, uint32_t length,
                  uint32_t* transferred, bool reading, bool withData, CTI_TASK* taskOut) {
  if (!HandleIsValid(handle)) return CTISTATUS_INVALID_HANDLE;
  if (length != 0) {
    if (data == nullptr || transferred == nullptr) return CTISTATUS_NULL_POINTER;
  } else if (data != nullptr || transferred != nullptr) {
    return CTISTATUS_BAD_PARAMETER;
  }
  uint64_t size = CTI_HEADER_SIZE + CTI_BLOCK_HEADER_SIZE;  // the header and the end
  for (const CtiCommandNode* node = commands; node != nullptr; node = node->Next) {
    if (node->Length != 0 && node->Data == nullptr) return CTISTATUS_NULL_POINTER;
    size += CTI_BLOCK_HEADER_SIZE + uint64_t{node->Length};
  }
  const bool bulk = withData && length != 0;
  if (bulk) size += CTI_BLOCK_HEADER_SIZE + uint64_t{length};
  if (size > 0xFFFFFFFFull) return CTISTATUS_BUFFER_TOO_LARGE;

  auto* task = new (std::nothrow) CameraTransportTask{};
  uint8_t* r = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(size)));
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (task == nullptr || r == nullptr || event == nullptr) {
    delete task;
    std::free(r);
    if (event != nullptr) CloseHandle(event);
    return CTISTATUS_ALLOC_FAILED;
  }
  uint32_t id = ++handle->taskCounter;
  if (id == 0) id = ++handle->taskCounter;
  *task = CameraTransportTask{CTI_TASK_MAGIC, id, handle, commands, bulk ? data : nullptr, bulk ? length : 0,
                              bulk ? transferred : nullptr, reading, r, static_cast<uint32_t>(size), false, {}};
  task->overlapped.hEvent = event;

  Put32(r + offsetof(CtiRequestHeader, Channel), handle->channel);
  Put32(r + offsetof(CtiRequestHeader, LockKey), GetCurrentThreadId());
  Put32(r + offsetof(CtiRequestHeader, TaskId), id);
  uint32_t at = CTI_FIRST_BLOCK_OFFSET;
  auto block = [&](uint32_t kind, uint32_t direction, uint32_t count, uint8_t request, uint8_t high, uint8_t low,
                   const void* bytes) {
    const CtiBlockHeader header{CTI_BLOCK_HEADER_SIZE + count, kind, direction, count, RESULT_NOT_SET, request, high,
                                low};
    std::memcpy(r + at, &header, sizeof header);
    if (bytes != nullptr && count != 0) std::memcpy(r + at + CTI_BLOCK_HEADER_SIZE, bytes, count);
    at += CTI_BLOCK_HEADER_SIZE + count;
  };
  for (const CtiCommandNode* node = commands; node != nullptr; node = node->Next)
    block(CTI_BLOCK_CONTROL, 0, node->Length, node->Request, node->ValueHigh, node->ValueLow, node->Data);
  if (bulk) block(CTI_BLOCK_BULK, reading ? CTI_BULK_FROM_CAMERA : CTI_BULK_TO_CAMERA, length, 0, 0, 0,
                  reading ? nullptr : data);
  // The end: a zero word (the rest of the last 20 bytes stays zero).

  gTasks.Add(task);
  EnterCriticalSection(&handle->deviceLock);
  const uint8_t sent = SendRequestBuffer(handle->device, IOCTL_CTI_TRANSACTION, r, task->size, nullptr,
                                         &task->overlapped);
  LeaveCriticalSection(&handle->deviceLock);
  CTI_TASK local = task;
  if (sent != RESULT_PENDING) {
    // Never issued: nothing is in flight to wait for.
    Sleep(0);
    CompleteTask(&local);
    return CTISTATUS_CAMERA_REMOVED;
  }
  task->issued = true;
  if (taskOut != nullptr) {
    *taskOut = task;
    return CTISTATUS_SUCCESS;
  }
  if (CtiResultToStatus(RequestWait(&task->overlapped, CTI_SYNCHRONOUS_LIMIT_MS, r)) != CTISTATUS_TASK_PENDING)
    return CompleteTask(&local);
  // Still running after the limit: aborted. A transaction the abort found finished keeps its own status.
  const uint32_t status = AbortTask(&local);
  if (local != nullptr) {
    // The abort request itself failed: the camera's tear-down ends the transaction; its buffer waits for that.
    CompleteTask(&local);
    return status;
  }
  return status == CTISTATUS_TASK_ABORTED ? CTISTATUS_CAMERA_ERROR : status;
}

uint32_t Lock(CTI_HANDLE handle, uint32_t timeoutMs, uint32_t forThread) {
  if (!HandleIsValid(handle)) return CTISTATUS_INVALID_HANDLE;
  const DWORD start = GetTickCount();
  for (;;) {
    uint32_t parameter = forThread;
    const uint32_t status = SendSmallRequest(handle, IOCTL_CTI_LOCK, &parameter);
    // Another try cannot mend a camera that is gone.
    if (status == CTISTATUS_SUCCESS || status == CTISTATUS_CAMERA_REMOVED || status == CTISTATUS_INVALID_HANDLE)
      return status;
    if (timeoutMs != CTI_LOCK_NO_LIMIT && GetTickCount() - start >= timeoutMs) return status;
    Sleep(kLockRetryPauseMs);
  }
}

}  // namespace

void Cti_Teardown() {
  // Closing the handles ends their transactions in the driver; then the tasks callers left can complete.
  while (void* left = gHandles.TakeAny()) CloseAndFree(static_cast<CameraTransportHandle*>(left));
  while (void* left = gTasks.TakeAny()) {
    CTI_TASK task = static_cast<CTI_TASK>(left);
    CompleteTask(&task);
  }
}

// ---- Exports -------------------------------------------------------------------------------------------------

QDCLIB_EXPORT uint32_t QDCLIB_API CtiGetErrorText(uint32_t unused, uint32_t status, char* buffer, uint32_t length) {
  (void)unused;
  static_assert(CTISTATUS_SUCCESS == 0 && CTISTATUS_INVALID_STATUS == 1 && CTISTATUS_BUFFER_TOO_SMALL == 3 &&
                CTISTATUS_NULL_POINTER == 5);
  return CopyStatusTextCut(kStatusNames, std::size(kStatusNames), status, buffer, length);
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiGetVersion(uint32_t unused, short* version) {
  (void)unused;
  if (version == nullptr) return CTISTATUS_NULL_POINTER;
  *version = InterfaceVersion;
  return CTISTATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiHandleOpen(int32_t mode, uint8_t camera, uint8_t* opened, CTI_HANDLE* out) {
  if (opened != nullptr) *opened = 0;
  if (mode < 0) return CTISTATUS_BAD_PARAMETER;
  if (out == nullptr) return CTISTATUS_NULL_POINTER;
  *out = nullptr;
  if (mode >= 2) return CTISTATUS_BAD_PARAMETER;
  auto* handle = new (std::nothrow) CameraTransportHandle{};
  if (handle == nullptr) return CTISTATUS_ALLOC_FAILED;
  handle->magic = CTI_HANDLE_MAGIC;
  handle->device = INVALID_HANDLE_VALUE;
  handle->taskCounter = kFirstTaskId;
  InitializeCriticalSection(&handle->deviceLock);

  uint32_t number = 0;
  uint32_t status = Connect(handle, camera, mode == CTI_MODE_EXCLUSIVE ? 1 : 0, &number);
  if (status != CTISTATUS_SUCCESS) {
    DeleteCriticalSection(&handle->deviceLock);
    delete handle;
    return status;
  }
  if (QDCPI_HandleOpen(number, &handle->videoProperty) != QDCPI_STATUS_SUCCESS) {
    handle->videoProperty = nullptr;
    CloseAndFree(handle);
    return CTISTATUS_TRANSPORT_FAILED;
  }
  gHandles.Add(handle);
  uint32_t version = 0;
  status = SendSmallRequest(handle, IOCTL_CTI_GET_VERSION, &version);
  if (status == CTISTATUS_SUCCESS && (version & 0xFFFF) != InterfaceVersion) status = CTISTATUS_DRIVER_VERSION_MISMATCH;
  if (status == CTISTATUS_SUCCESS) {
    handle->removalEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    handle->stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (handle->removalEvent == nullptr || handle->stopEvent == nullptr ||
        QDCPI_NotificationSet(handle->videoProperty, &GuidH4Notify, 0, handle->removalEvent) != QDCPI_STATUS_SUCCESS)
      status = CTISTATUS_ALLOC_FAILED;
    else if ((handle->removalThread = CreateThread(nullptr, 0, RemovalThread, handle, 0, nullptr)) == nullptr)
      status = CTISTATUS_ALLOC_FAILED;
  }
  if (status != CTISTATUS_SUCCESS) {
    if (gHandles.Remove(handle)) CloseAndFree(handle);
    return status;
  }
  if (opened != nullptr) *opened = static_cast<uint8_t>(number);
  *out = handle;
  return CTISTATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiHandleClose(CTI_HANDLE handle) {
  if (!HandleIsValid(handle)) return CTISTATUS_INVALID_HANDLE;
  // Of two closes, only the one that takes it out of the list closes it.
  if (!gHandles.Remove(handle)) return CTISTATUS_INVALID_HANDLE;
  CloseAndFree(handle);
  return CTISTATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiHandleLock(CTI_HANDLE handle, uint32_t timeoutMs) {
  return Lock(handle, timeoutMs, 0);
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiHandleLockThread(CTI_HANDLE handle, uint32_t timeoutMs) {
  return Lock(handle, timeoutMs, 1);
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiHandleUnLock(CTI_HANDLE handle) {
  if (!HandleIsValid(handle)) return CTISTATUS_INVALID_HANDLE;
  return SendSmallRequest(handle, IOCTL_CTI_UNLOCK, nullptr);
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiResetTransport(CTI_HANDLE handle) {
  if (!HandleIsValid(handle)) return CTISTATUS_INVALID_HANDLE;
  return SendSmallRequest(handle, IOCTL_CTI_ABORT, nullptr);
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiCommand(CTI_HANDLE handle, CtiCommandNode* commands, CTI_TASK* task) {
  return Transact(handle, commands, nullptr, 0, nullptr, false, false, task);
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiDataRead(CTI_HANDLE handle, void* buffer, uint32_t length,
                                              uint32_t* transferred, CTI_TASK* task) {
  return Transact(handle, nullptr, buffer, length, transferred, true, true, task);
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiDataWrite(CTI_HANDLE handle, const void* buffer, uint32_t length,
                                               uint32_t* transferred, CTI_TASK* task) {
  return Transact(handle, nullptr, const_cast<void*>(buffer), length, transferred, false, true, task);
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiCommandWithDataRead(CTI_HANDLE handle, CtiCommandNode* commands, void* buffer,
                                                         uint32_t length, uint32_t* transferred, CTI_TASK* task) {
  return Transact(handle, commands, buffer, length, transferred, true, true, task);
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiCommandWithDataWrite(CTI_HANDLE handle, CtiCommandNode* commands,
                                                          const void* buffer, uint32_t length,
                                                          uint32_t* transferred, CTI_TASK* task) {
  return Transact(handle, commands, const_cast<void*>(buffer), length, transferred, false, true, task);
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiTaskQueryComplete(CTI_TASK* task) {
  if (!TaskIsValid(task)) return CTISTATUS_TASK_INVALID;
  if (!HandleIsValid((*task)->handle)) return CTISTATUS_INVALID_HANDLE;
  if (RequestQuery(&(*task)->overlapped, (*task)->request) == RESULT_PENDING) return CTISTATUS_TASK_PENDING;
  return CompleteTask(task);
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiTaskWaitComplete(CTI_TASK* task, uint32_t timeoutMs) {
  if (!TaskIsValid(task)) return CTISTATUS_TASK_INVALID;
  if (!HandleIsValid((*task)->handle)) return CTISTATUS_INVALID_HANDLE;
  if (RequestWait(&(*task)->overlapped, timeoutMs, (*task)->request) == RESULT_PENDING) return CTISTATUS_TASK_PENDING;
  return CompleteTask(task);
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiTaskAbort(CTI_TASK* task) {
  if (!TaskIsValid(task)) return CTISTATUS_TASK_INVALID;
  if (!HandleIsValid((*task)->handle)) return CTISTATUS_INVALID_HANDLE;
  return AbortTask(task);
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiCameraEnum(uint32_t vendorId, uint32_t productId, uint8_t max, uint8_t* list,
                                                uint8_t* count) {
  if (max == 0) return CTISTATUS_BUFFER_TOO_SMALL;
  if (list == nullptr || count == nullptr) return CTISTATUS_NULL_POINTER;
  int numbers[255] = {};
  int found = 0;
  if (QDCPI_CameraEnum(vendorId & 0xFFFF, productId & 0xFFFF, numbers, max, &found) != QDCPI_STATUS_SUCCESS)
    return CTISTATUS_CAMERA_ERROR;
  for (uint32_t i = 0; i < max; ++i) list[i] = static_cast<uint8_t>(numbers[i]);
  *count = static_cast<uint8_t>(found);
  return CTISTATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiCameraNameGet(uint8_t camera, uint32_t length, char* buffer) {
  if (length == 0 || camera == 0) return CTISTATUS_BAD_PARAMETER;
  if (buffer == nullptr) return CTISTATUS_NULL_POINTER;
  QDCPI_HANDLE properties = nullptr;
  if (QDCPI_HandleOpen(camera, &properties) != QDCPI_STATUS_SUCCESS) return CTISTATUS_BAD_PARAMETER;
  char name[32] = {};
  const uint32_t read = QDCPI_PropertyGet(properties, &GuidH4Property, 2, sizeof name, name);
  QDCPI_HandleClose(&properties);
  if (read != QDCPI_STATUS_SUCCESS) return CTISTATUS_BAD_PARAMETER;
  const size_t n = strnlen(name, sizeof name);
  if (n >= length) return CTISTATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, name, n);
  buffer[n] = '\0';
  return CTISTATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API CtiCameraNameSet(uint8_t camera, uint32_t length, const char* name) {
  if (length == 0 || camera == 0) return CTISTATUS_BAD_PARAMETER;
  if (name == nullptr) return CTISTATUS_NULL_POINTER;
  if (length >= 32) return CTISTATUS_BUFFER_TOO_LARGE;
  // At most `length` characters, and never past the 31 that leave the value its terminator.
  char value[32] = {};
  std::memcpy(value, name, strnlen(name, length));
  QDCPI_HANDLE properties = nullptr;
  if (QDCPI_HandleOpen(camera, &properties) != QDCPI_STATUS_SUCCESS) return CTISTATUS_BAD_PARAMETER;
  const uint32_t written = QDCPI_PropertySet(properties, &GuidH4Property, 2, sizeof value, value);
  QDCPI_HandleClose(&properties);
  return written == QDCPI_STATUS_SUCCESS ? CTISTATUS_SUCCESS : CTISTATUS_BAD_PARAMETER;
}
