// The PTP transport client: handles on a camera's still-image channel, the exported phase and class-request
// senders, the status codes and their texts. Every request goes through the request sender without overlapped
// I/O; the driver serialises still-image requests and owns the session lock.
#include "camera_connection.h"
#include "ptp_client.h"
#include "services.h"

#include <qdc518/still_requests.h>
#include <qdc518u/still_camera.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace {

// ---- Request layouts (the driver's still-image family) --------------------------------------------------------

// The small requests: byte 0 result, bytes 4-7 channel, bytes 8-27 parameters in and out.
constexpr uint32_t kSmallRequestSize = PTP_HEADER_SIZE;
// The parameter area runs from this offset to the end of the header, 28 - 8 = 20 bytes, and the
// same area carries values to the driver and back.
constexpr uint32_t kSmallParamOffset = PTP_REQUEST_PART_OFFSET;
constexpr uint32_t kSmallParamBytes = PTP_HEADER_SIZE - PTP_REQUEST_PART_OFFSET;
// IOCTL_PTP_TRANSFER's head, followed by the data.
constexpr uint32_t kTransferPhase = offsetof(PtpRequestHeader, Phase),
                   kTransferCode = offsetof(PtpRequestHeader, Code),
                   kTransferTransaction = offsetof(PtpRequestHeader, Transaction),
                   kTransferTotal = offsetof(PtpRequestHeader, Total),
                   kTransferChunk = offsetof(PtpRequestHeader, Chunk),
                   kTransferOffset = offsetof(PtpRequestHeader, Offset);
// IOCTL_PTP_COMMAND's head, followed by the data.
constexpr uint32_t kCommandRoom = offsetof(PtpCommandHeader, DataRoom),
                   kCommandLength = offsetof(PtpCommandHeader, DataLength),
                   kCommandDirection = offsetof(PtpCommandHeader, Direction),
                   kCommandRequest = offsetof(PtpCommandHeader, ClassRequest),
                   kCommandValue = offsetof(PtpCommandHeader, Value);
// The offset comes from the transfer header but is also used for the small requests and for
// IOCTL_PTP_COMMAND, so the channel has to sit at the same place in all three layouts.
constexpr uint32_t kChannelOffset = offsetof(PtpRequestHeader, Channel);

// The first two parameter bytes of the version reply must equal this exactly; a newer driver is
// refused just as an older one is.
constexpr uint16_t kPtpInterfaceVersion = InterfaceVersion;

// Shared by the whole process. Membership here decides ownership: whoever takes a handle out of
// the list is the one who closes and frees it.
HandleList gHandles;

// These four go through memcpy because the fields are addressed as raw bytes in a buffer; it
// avoids alignment and aliasing trouble and keeps the machine's own byte order.
uint32_t Get32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
uint16_t Get16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// One small request on the handle's channel; the parameter bytes come back only on success.
uint32_t SendSmallRequest(HANDLE device, uint32_t channel, uint32_t code, uint8_t (*params)[kSmallParamBytes]) {
  // A request without parameters, such as close, lock or unlock, carries zeros in the parameter
  // area.
  uint8_t request[kSmallRequestSize] = {};
  Put32(request + kChannelOffset, channel);
  if (params != nullptr) std::memcpy(request + kSmallParamOffset, *params, kSmallParamBytes);
  const uint32_t status = PtpResultToStatus(SendRequestBuffer(device, code, request, sizeof request, nullptr, nullptr));
  // On failure the caller's array keeps what it held before, so its contents count only after
  // PTPSTATUS_SUCCESS.
  if (status == PTPSTATUS_SUCCESS && params != nullptr)
    std::memcpy(*params, request + kSmallParamOffset, kSmallParamBytes);
  return status;
}

// Each row pairs a code with its own spelling, and the table's length is taken with std::size, so
// it needs no end marker. Camera response codes (0xF000xxxx) have no row.
constexpr StatusName kStatusNames[] = {
    {PTPSTATUS_SUCCESS, "PTPSTATUS_SUCCESS"},
    {PTPSTATUS_INVALID_STATUS, "PTPSTATUS_INVALID_STATUS"},
    {PTPSTATUS_BAD_PARAMETER, "PTPSTATUS_BAD_PARAMETER"},
    {PTPSTATUS_BUFFER_TOO_SMALL, "PTPSTATUS_BUFFER_TOO_SMALL"},
    {PTPSTATUS_BUFFER_TOO_LARGE, "PTPSTATUS_BUFFER_TOO_LARGE"},
    {PTPSTATUS_NULL_POINTER, "PTPSTATUS_NULL_POINTER"},
    {PTPSTATUS_MORE_DATA, "PTPSTATUS_MORE_DATA"},
    {PTPSTATUS_BULK_FAILED, "PTPSTATUS_BULK_FAILED"},
    {PTPSTATUS_ALLOC_FAILED, "PTPSTATUS_ALLOC_FAILED"},
    {PTPSTATUS_IMAGE_CORRUPT, "PTPSTATUS_IMAGE_CORRUPT"},
    {PTPSTATUS_IMAGE_BAD_SIZE, "PTPSTATUS_IMAGE_BAD_SIZE"},
    {PTPSTATUS_TASK_INVALID, "PTPSTATUS_TASK_INVALID"},
    {PTPSTATUS_TASK_PENDING, "PTPSTATUS_TASK_PENDING"},
    {PTPSTATUS_TASK_ABORT_FAILED, "PTPSTATUS_TASK_ABORT_FAILED"},
    {PTPSTATUS_TASK_ABORTED, "PTPSTATUS_TASK_ABORTED"},
    {PTPSTATUS_INVALID_HANDLE, "PTPSTATUS_INVALID_HANDLE"},
    {PTPSTATUS_LOCKED, "PTPSTATUS_LOCKED"},
    {PTPSTATUS_LOCK_TIMEDOUT, "PTPSTATUS_LOCK_TIMEDOUT"},
    {PTPSTATUS_CAMERA_NOT_FOUND, "PTPSTATUS_CAMERA_NOT_FOUND"},
    {PTPSTATUS_CAMERA_IN_USE, "PTPSTATUS_CAMERA_IN_USE"},
    {PTPSTATUS_CAMERA_REMOVED, "PTPSTATUS_CAMERA_REMOVED"},
    {PTPSTATUS_CAMERA_ERROR, "PTPSTATUS_CAMERA_ERROR"},
    {PTPSTATUS_COMMAND_INVALID, "PTPSTATUS_COMMAND_INVALID"},
    {PTPSTATUS_COMMAND_FAILED, "PTPSTATUS_COMMAND_FAILED"},
    {PTPSTATUS_COMMAND_NOT_ATTEMPTED, "PTPSTATUS_COMMAND_NOT_ATTEMPTED"},
    {PTPSTATUS_TRANSPORT_FAILED, "PTPSTATUS_TRANSPORT_FAILED"},
    {PTPSTATUS_DRIVER_VERSION_MISMATCH, "PTPSTATUS_DRIVER_VERSION_MISMATCH"},
    {PTPSTATUS_NOT_LOCKED, "PTPSTATUS_NOT_LOCKED"},
};

// A lock that is refused for a reason another try cannot mend ends the retries.
bool LockRetryEnds(uint32_t status) {
  // Every other failure, a lock held elsewhere included, is tried again until the caller's time is
  // up.
  return status == PTPSTATUS_INVALID_HANDLE || status == PTPSTATUS_CAMERA_REMOVED;
}
constexpr DWORD kLockRetryPauseMs = 10;

}  // namespace

// ---- Maps ----------------------------------------------------------------------------------------------------

uint32_t PtpResultToStatus(uint8_t result) {
  // Several results share one status, so the mapping cannot be reversed. Two neighbours are easily
  // confused: TRANSPORT_LOCKED becomes PTPSTATUS_LOCK_TIMEDOUT, while TRANSPORT_NOT_OWNER becomes
  // PTPSTATUS_LOCKED. A result byte without a case gives PTPSTATUS_INVALID_STATUS and never
  // success.
  switch (result) {
    case TRANSPORT_SUCCESS: return PTPSTATUS_SUCCESS;
    case RESULT_SHORT_REPLY:
    case 0x04:
    case TRANSPORT_SHORT_TRANSFER: return PTPSTATUS_TRANSPORT_FAILED;
    case TRANSPORT_IN_USE: return PTPSTATUS_CAMERA_IN_USE;
    case TRANSPORT_NO_ALTERNATE: return PTPSTATUS_CAMERA_ERROR;
    case TRANSPORT_LOCKED: return PTPSTATUS_LOCK_TIMEDOUT;
    case TRANSPORT_NOT_OWNER: return PTPSTATUS_LOCKED;
    case TRANSPORT_NO_SUCH_TASK: return PTPSTATUS_TASK_ABORT_FAILED;
    case TRANSPORT_CONTROL_FAILED: return PTPSTATUS_COMMAND_FAILED;
    case TRANSPORT_BULK_FAILED: return PTPSTATUS_BULK_FAILED;
    case TRANSPORT_ABORTED: return PTPSTATUS_TASK_ABORTED;
    case TRANSPORT_OVERRUN: return PTPSTATUS_BUFFER_TOO_SMALL;
    case TRANSPORT_NO_LOCK_HOLDER: return PTPSTATUS_NOT_LOCKED;
    case RESULT_DEVICE_FAILED: return PTPSTATUS_CAMERA_REMOVED;
    case RESULT_PENDING: return PTPSTATUS_TASK_PENDING;
    case RESULT_NOT_SET: return PTPSTATUS_COMMAND_NOT_ATTEMPTED;
    default: return PTPSTATUS_INVALID_STATUS;
  }
}

uint32_t PtpStatusToQdciStatus(uint32_t status) {
  // Only codes whose numbers differ between the two families, or need naming, have a case. Success
  // is 0 in both and falls through to the default, which is why the PTP operations can pass any
  // transport status through here unconditionally.
  switch (status) {
    case PTPSTATUS_MORE_DATA: return QDCI_STATUS_MORE_DATA;
    case PTPSTATUS_BULK_FAILED: return QDCI_STATUS_BULK_FAILED;
    case PTPSTATUS_ALLOC_FAILED: return QDCI_STATUS_ALLOC_FAILED;
    case PTPSTATUS_TASK_INVALID: return QDCI_STATUS_TASK_INVALID;
    case PTPSTATUS_TASK_PENDING: return QDCI_STATUS_TASK_PENDING;
    case PTPSTATUS_TASK_ABORT_FAILED: return QDCI_STATUS_TASK_ABORT_FAILED;
    case PTPSTATUS_TASK_ABORTED: return QDCI_STATUS_TASK_ABORTED;
    case PTPSTATUS_LOCKED: return QDCI_STATUS_LOCKED;
    case PTPSTATUS_LOCK_TIMEDOUT: return QDCI_STATUS_TIMEDOUT;
    case PTPSTATUS_CAMERA_NOT_FOUND: return QDCI_STATUS_CAMERA_NOT_FOUND;
    case PTPSTATUS_CAMERA_IN_USE: return QDCI_STATUS_IN_USE;
    case PTPSTATUS_CAMERA_REMOVED: return QDCI_STATUS_CAMERA_REMOVED;
    case PTPSTATUS_CAMERA_ERROR: return QDCI_STATUS_CAMERA_ERROR;
    case PTPSTATUS_COMMAND_INVALID: return QDCI_STATUS_COMMAND_INVALID;
    case PTPSTATUS_COMMAND_FAILED: return QDCI_STATUS_COMMAND_FAILED;
    case PTPSTATUS_COMMAND_NOT_ATTEMPTED: return QDCI_STATUS_COMMAND_NOT_ATTEMPTED;
    case PTPSTATUS_TRANSPORT_FAILED: return QDCI_STATUS_TRANSPORT_FAILED;
    case PTPSTATUS_DRIVER_VERSION_MISMATCH: return QDCI_STATUS_DRIVER_VERSION_MISMATCH;
    case PTPSTATUS_NOT_LOCKED: return QDCI_STATUS_NOT_LOCKED;
    default: return status;  // 0-5, 9, 10, 15 (QDCI_STATUS_INVALID_HANDLE) and the response codes 0xF000xxxx
  }
}

// ---- Handles -------------------------------------------------------------------------------------------------

bool PtpHandleIsValid(const PtpHandle* handle) {
  // The list is asked first, so the magic is read only from memory that still belongs to a listed
  // handle; swapping the two tests would read through a stale pointer.
  return gHandles.Contains(handle) && handle->magic == PTP_HANDLE_MAGIC;
}

namespace {

// Closes the channel and frees a handle already taken out of the list.
void CloseAndFree(PtpHandle* handle) {
  // This needs the device still open, so it comes before CloseCameraDevice. Its status is dropped:
  // the handle is released even when the camera no longer answers.
  SendSmallRequest(handle->device, handle->channel, IOCTL_PTP_CLOSE, nullptr);
  CloseCameraDevice(&handle->device);
  handle->magic = 0;
  delete handle;
}

}  // namespace

// Works in three stages: find a camera whose driver grants a channel, enter the handle in the
// list, then check the interface version. *out is set only after all three succeed, so a caller
// never receives a half-opened handle.
uint32_t PtpHandleOpenEx(uint32_t camera, uint8_t* opened, PtpHandle** out, int wia) {
  // Cleared before the first check, so every failure leaves the camera number at 0.
  if (opened != nullptr) *opened = 0;
  if (out == nullptr) return PTPSTATUS_NULL_POINTER;
  *out = nullptr;
  auto* handle = new (std::nothrow) PtpHandle{PTP_HANDLE_MAGIC, INVALID_HANDLE_VALUE, 0, 0};
  if (handle == nullptr) return PTPSTATUS_ALLOC_FAILED;

  // Connect: camera 0 searches from camera 1; a refused open ends the plain connection, the WIA connection goes
  // on with the next number.
  const uint32_t open = wia ? IOCTL_PTP_OPEN_WIA : IOCTL_PTP_OPEN;
  // The wide parameter lets a number such as 0x101 be refused here; cut to one byte it would open
  // camera 1.
  if (camera > 0xFF) {  // camera numbers of this transport are one byte
    delete handle;
    return PTPSTATUS_CAMERA_NOT_FOUND;
  }
  uint32_t number = camera;
  // Fixed before the loop. A WIA open that starts at camera 2 and is refused therefore tries
  // number 3 without searching, while one that starts at 0 keeps searching from each next number.
  const int search = number == 0 ? 1 : 0;
  bool connected = false;
  for (;;) {
    uint32_t got = 0;
    if (!OpenCameraByNumber(&handle->device, number, search, &got)) break;
    uint8_t params[kSmallParamBytes] = {};
    // Channel 0 is sent because the channel is not known yet; the reply's first four parameter
    // bytes supply it.
    if (SendSmallRequest(handle->device, 0, open, &params) == PTPSTATUS_SUCCESS) {
      handle->channel = Get32(params);
      handle->camera = got;
      connected = true;
      break;
    }
    // The device must be closed before the next pass overwrites handle->device, and before the
    // deletes below, which do not close it.
    CloseCameraDevice(&handle->device);
    // got is the number actually opened, which a search may have moved past number. Going on from
    // got + 1 makes the loop advance, and the last-camera limit ends it.
    if (!wia || got >= CAMERA_SEARCH_LAST) break;
    number = got + 1;
  }
  // The reason for a refused open is not passed on: a camera that is present but refuses also ends
  // as PTPSTATUS_CAMERA_NOT_FOUND.
  if (!connected) {
    delete handle;
    return PTPSTATUS_CAMERA_NOT_FOUND;
  }
  // From here on the handle can also be taken by Ptp_Teardown, so the failure path below has to
  // win it back from the list before freeing it.
  gHandles.Add(handle);

  uint8_t params[kSmallParamBytes] = {};
  uint32_t status = SendSmallRequest(handle->device, handle->channel, IOCTL_PTP_GET_VERSION, &params);
  if (status == PTPSTATUS_SUCCESS && Get16(params) != kPtpInterfaceVersion) status = PTPSTATUS_DRIVER_VERSION_MISMATCH;
  if (status != PTPSTATUS_SUCCESS) {
    // If Remove finds nothing, another caller has already taken the handle and freeing it here
    // would be a double free.
    if (gHandles.Remove(handle)) CloseAndFree(handle);
    return status;
  }
  *out = handle;
  // After a search this tells the caller which camera was chosen.
  if (opened != nullptr) *opened = static_cast<uint8_t>(handle->camera);
  return PTPSTATUS_SUCCESS;
}

// Each handle leaves the list before it is closed, so a PTPHandleClose on the same handle cannot
// free it a second time.
void Ptp_Teardown() {
  while (void* left = gHandles.TakeAny()) CloseAndFree(static_cast<PtpHandle*>(left));
}

// ---- Exports -------------------------------------------------------------------------------------------------

QDCLIB_EXPORT uint32_t QDCLIB_API PTPGetErrorText(uint32_t status, char* buffer, uint32_t length) {
  // These codes are among those PtpStatusToQdciStatus hands on by number alone; the build stops if
  // one of them moves.
  static_assert(PTPSTATUS_SUCCESS == 0 && PTPSTATUS_INVALID_STATUS == 1 && PTPSTATUS_BUFFER_TOO_SMALL == 3 &&
                PTPSTATUS_NULL_POINTER == 5);
  return CopyStatusTextCut(kStatusNames, std::size(kStatusNames), status, buffer, length);
}

// The plain open: a camera that refuses ends the attempt, even when camera 0 asked for a search.
QDCLIB_EXPORT uint32_t QDCLIB_API PTPHandleOpen(uint8_t camera, uint8_t* opened, PTP_HANDLE* handle) {
  return PtpHandleOpenEx(camera, opened, handle, 0);
}

QDCLIB_EXPORT uint32_t QDCLIB_API PTPHandleClose(PTP_HANDLE handle) {
  if (!PtpHandleIsValid(handle)) return PTPSTATUS_INVALID_HANDLE;
  // Only the caller that takes it out of the list closes it: of two closes, the second finds it gone.
  if (!gHandles.Remove(handle)) return PTPSTATUS_INVALID_HANDLE;
  CloseAndFree(handle);
  return PTPSTATUS_SUCCESS;
}

// Polls the driver for the session lock. The first try comes before the time check, so a timeout
// of 0 means exactly one attempt.
QDCLIB_EXPORT uint32_t QDCLIB_API PTPHandleLock(PTP_HANDLE handle, uint32_t timeoutMs) {
  if (!PtpHandleIsValid(handle)) return PTPSTATUS_INVALID_HANDLE;
  const DWORD start = GetTickCount();
  for (;;) {
    const uint32_t status = SendSmallRequest(handle->device, handle->channel, IOCTL_PTP_LOCK, nullptr);
    if (status == PTPSTATUS_SUCCESS || LockRetryEnds(status)) return status;
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms. The test follows a try, so a 25 ms limit with 10 ms pauses ends at about 30 ms. The
    // caller gets the last attempt's own status, not a fixed timeout code.
    if (timeoutMs != PTP_LOCK_NO_LIMIT && GetTickCount() - start >= timeoutMs) return status;
    Sleep(kLockRetryPauseMs);
  }
}

QDCLIB_EXPORT uint32_t QDCLIB_API PTPHandleUnlock(PTP_HANDLE handle) {
  if (!PtpHandleIsValid(handle)) return PTPSTATUS_INVALID_HANDLE;
  return SendSmallRequest(handle->device, handle->channel, IOCTL_PTP_UNLOCK, nullptr);
}

// One buffer, header then data, goes out and comes back. *phase is input and output: a data or
// response reply overwrites it, which lets ReadDataset pass the same phase again for the next
// chunk.
QDCLIB_EXPORT uint32_t QDCLIB_API PTPTransfer(PTP_HANDLE handle, PtpPhase* phase, uint32_t length, void* data) {
  if (!PtpHandleIsValid(handle)) return PTPSTATUS_INVALID_HANDLE;
  if (phase == nullptr) return PTPSTATUS_NULL_POINTER;
  if (length != 0 && data == nullptr) return PTPSTATUS_BAD_PARAMETER;
  // The range test relies on the command, data and response values being in ascending order.
  if (phase->Phase < PTP_TRANSFER_COMMAND || phase->Phase > PTP_TRANSFER_RESPONSE) return PTPSTATUS_BAD_PARAMETER;
  // Keeps the sum below from wrapping: with the 28-byte header, a length of 0xFFFFFFF0 would give
  // a 12-byte buffer.
  if (length > 0xFFFFFFFFu - PTP_HEADER_SIZE) return PTPSTATUS_BUFFER_TOO_LARGE;

  const uint32_t size = PTP_HEADER_SIZE + length;
  std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[size]());
  if (!request) return PTPSTATUS_ALLOC_FAILED;
  uint8_t* r = request.get();
  Put32(r + kChannelOffset, handle->channel);
  Put16(r + kTransferPhase, phase->Phase);
  Put16(r + kTransferCode, phase->Code);
  Put32(r + kTransferTransaction, phase->Transaction);
  Put32(r + kTransferTotal, phase->Total);
  // The chunk field carries the buffer's length, not phase->Chunk, so the caller's value there is
  // ignored; a reader with a 200-byte buffer sends 200 as its room.
  Put32(r + kTransferChunk, length);
  Put32(r + kTransferOffset, phase->Offset);
  // In the response phase the buffer is only room for the reply, so the caller's bytes stay behind
  // and zeros go out.
  if (phase->Phase != PTP_TRANSFER_RESPONSE && length != 0) std::memcpy(r + PTP_HEADER_SIZE, data, length);

  uint32_t returned = 0;
  const uint32_t status = PtpResultToStatus(SendRequestBuffer(handle->device, IOCTL_PTP_TRANSFER, r, size,
                                                              &returned, nullptr));
  // Only a good, whole reply says anything about the transaction: a failed send keeps its own status.
  if (status != PTPSTATUS_SUCCESS || returned != size) return status;
  // A command phase has nothing to report, so the caller's phase stays as it was.
  if (phase->Phase == PTP_TRANSFER_COMMAND) return status;
  const uint32_t chunk = Get32(r + kTransferChunk);
  // A chunk larger than the buffer is not copied but is still reported in phase->Chunk. With 200
  // bytes of room and a chunk of 300, data stays untouched and ChunkFits then refuses the reply.
  if (chunk != 0 && chunk <= length) std::memcpy(data, r + PTP_HEADER_SIZE, chunk);
  phase->Phase = Get16(r + kTransferPhase);
  phase->Code = Get16(r + kTransferCode);
  phase->Transaction = Get32(r + kTransferTransaction);
  phase->Total = Get32(r + kTransferTotal);
  phase->Chunk = chunk;
  phase->Offset = Get32(r + kTransferOffset);
  // This tests the phase the reply reported, not the one requested. The unsigned subtraction
  // wraps, so response code 0x2019 is returned as 0xF0002019. Data and phase are already filled in
  // by then, so the caller can still inspect the reply.
  if (phase->Phase == PTP_TRANSFER_RESPONSE && phase->Code != PTP_RESPONSE_OK)
    return uint32_t{phase->Code} - PTPSTATUS_RESPONSE_BIAS;
  return status;
}

// Uses the same single-buffer scheme as PTPTransfer for a class request. Direction 0 sends data to
// the camera, as Ptp_Cancel does with its six bytes; any other value reads into data.
QDCLIB_EXPORT uint32_t QDCLIB_API PTPCommand(PTP_HANDLE handle, PtpClassRequest* request, uint32_t length,
                                             void* data) {
  if (!PtpHandleIsValid(handle)) return PTPSTATUS_INVALID_HANDLE;
  if (request == nullptr) return PTPSTATUS_NULL_POINTER;
  if (length != 0 && data == nullptr) return PTPSTATUS_BAD_PARAMETER;
  if (length > 0xFFFFFFFFu - PTP_HEADER_SIZE) return PTPSTATUS_BUFFER_TOO_LARGE;

  const uint32_t size = PTP_HEADER_SIZE + length;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]());
  if (!buffer) return PTPSTATUS_ALLOC_FAILED;
  uint8_t* r = buffer.get();
  Put32(r + kChannelOffset, handle->channel);
  Put32(r + kCommandRoom, length);
  // Holds for a read or an empty request; when data is sent, the actual length replaces it below.
  Put32(r + kCommandLength, request->Length);
  Put32(r + kCommandDirection, request->Direction);
  r[kCommandRequest] = request->Request;
  Put16(r + kCommandValue, request->Value);
  if (request->Direction == 0 && length != 0) {
    std::memcpy(r + PTP_HEADER_SIZE, data, length);
    Put32(r + kCommandLength, length);
  }

  uint32_t returned = 0;
  const uint32_t status = PtpResultToStatus(SendRequestBuffer(handle->device, IOCTL_PTP_COMMAND, r, size,
                                                              &returned, nullptr));
  if (status != PTPSTATUS_SUCCESS || returned != size) return status;
  const uint32_t got = Get32(r + kCommandLength);
  // Must come before request->Direction is overwritten with the reply's value, since it asks what
  // the caller requested.
  if (request->Direction != 0 && got <= length && got != 0) std::memcpy(data, r + PTP_HEADER_SIZE, got);
  // Reported even when it exceeds the buffer: with 64 bytes of room and a reply length of 100,
  // nothing is copied and Length becomes 100, so the caller has to compare it with its own length
  // before using data.
  request->Length = got;
  request->Request = r[kCommandRequest];
  request->Direction = Get32(r + kCommandDirection);
  request->Value = Get16(r + kCommandValue);
  return status;
}

// Event waits are not part of this transport: the entry answers success and does nothing.
QDCLIB_EXPORT uint32_t QDCLIB_API PTPWaitEvent(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return PTPSTATUS_SUCCESS;
}
