// The PTP operations the library runs itself for the still-camera interface and the property stream, each one
// transaction driven through the transport: a command phase with the operation's parameters, data phases and a
// response phase. Datasets come in 200-byte chunks; every chunk is checked against the room and the total before
// it is copied.
#include "ptp_client.h"

#include <qdc518/still_requests.h>
#include <qdc518u/still_camera.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint16_t kCancelEventCode = 0x4001;
// Room of GetNumObjects' response: its three parameters.
constexpr uint32_t kNumObjectsRoom = 12;
// The largest dataset the library accepts from the driver; a total above it is refused as memory it will not get.
constexpr uint32_t kMaxDataset = 64u << 20;

uint32_t Qdci(uint32_t ptpStatus) { return PtpStatusToQdciStatus(ptpStatus); }

// The command phase: total = chunk = the parameters' byte count, offset 0.
uint32_t SendCommand(PtpHandle* handle, uint16_t code, uint32_t transaction, const uint32_t* params, uint32_t count) {
  uint8_t bytes[5 * 4] = {};
  const uint32_t length = count * 4;
  if (count != 0) std::memcpy(bytes, params, length);
  PtpPhase phase{PTP_TRANSFER_COMMAND, code, transaction, length, length, 0};
  return PTPTransfer(handle, &phase, length, length != 0 ? bytes : nullptr);
}

// The response phase with `room` bytes for its parameters (total, chunk and offset sent as 0 besides the room).
// Success only when the camera answers OK (any other response comes back as 0xF000xxxx).
uint32_t SendResponse(PtpHandle* handle, uint16_t code, uint32_t transaction, void* room, uint32_t roomLength,
                      PtpPhase* reply) {
  PtpPhase phase{PTP_TRANSFER_RESPONSE, code, transaction, 0, 0, 0};
  const uint32_t status = PTPTransfer(handle, &phase, roomLength, room);
  if (reply != nullptr) *reply = phase;
  return status;
}

// Whether a data-phase reply's chunk keeps to the rules: no more than the room, inside the total.
bool ChunkFits(const PtpPhase& reply, uint32_t room, uint32_t total) {
  return reply.Chunk <= room && uint64_t{reply.Offset} + reply.Chunk <= total;
}

// One operation whose data phase comes in 200-byte chunks, collected into a dataset of the phase's total length.
uint32_t ReadDataset(PtpHandle* handle, uint16_t code, uint32_t transaction, const uint32_t* params,
                     uint32_t count, uint8_t** data, uint32_t* length) {
  if (data == nullptr || length == nullptr) return QDCI_STATUS_NULL_POINTER;
  *data = nullptr;
  *length = 0;
  uint32_t status = SendCommand(handle, code, transaction, params, count);
  if (status != PTPSTATUS_SUCCESS) return Qdci(status);

  uint8_t chunk[PTP_CHUNK_ROOM];
  PtpPhase phase{PTP_TRANSFER_DATA, code, transaction, count * 4, 0, 0};
  status = PTPTransfer(handle, &phase, sizeof chunk, chunk);
  if (status != PTPSTATUS_SUCCESS) return Qdci(status);
  const uint32_t total = phase.Total;
  if (!ChunkFits(phase, sizeof chunk, total)) return QDCI_STATUS_BLOCK_BAD_SIZE;
  if (total > kMaxDataset) return QDCI_STATUS_ALLOC_FAILED;
  uint8_t* result = nullptr;
  if (total != 0) {
    result = static_cast<uint8_t*>(std::malloc(total));
    if (result == nullptr) return QDCI_STATUS_ALLOC_FAILED;
    std::memcpy(result + phase.Offset, chunk, phase.Chunk);
  }
  uint64_t end = uint64_t{phase.Offset} + phase.Chunk;
  while (uint64_t{phase.Offset} + phase.Chunk < total) {
    status = PTPTransfer(handle, &phase, sizeof chunk, chunk);
    if (status != PTPSTATUS_SUCCESS) {
      std::free(result);
      return Qdci(status);
    }
    // Each chunk must fit and move the end forward, so a reply that breaks the rules cannot loop for ever.
    const uint64_t chunkEnd = uint64_t{phase.Offset} + phase.Chunk;
    if (phase.Chunk == 0 || !ChunkFits(phase, sizeof chunk, total) || chunkEnd <= end) {
      std::free(result);
      return QDCI_STATUS_BLOCK_BAD_SIZE;
    }
    std::memcpy(result + phase.Offset, chunk, phase.Chunk);
    end = chunkEnd;
  }
  status = SendResponse(handle, code, transaction, nullptr, 0, nullptr);
  if (status != PTPSTATUS_SUCCESS) {
    std::free(result);
    return Qdci(status);
  }
  *data = result;
  *length = total;
  return QDCI_STATUS_SUCCESS;
}

// An operation without a data phase.
uint32_t RunWithoutData(PtpHandle* handle, uint16_t code, uint32_t transaction, const uint32_t* params,
                        uint32_t count) {
  uint32_t status = SendCommand(handle, code, transaction, params, count);
  if (status == PTPSTATUS_SUCCESS) status = SendResponse(handle, code, transaction, nullptr, 0, nullptr);
  return Qdci(status);
}

}  // namespace

void Ptp_FreeDataset(uint8_t* data) { std::free(data); }

uint32_t Ptp_GetDeviceInfo(PtpHandle* handle, uint32_t transaction, uint8_t** data, uint32_t* length) {
  return ReadDataset(handle, PTP_OC_GET_DEVICE_INFO, transaction, nullptr, 0, data, length);
}

uint32_t Ptp_OpenSession(PtpHandle* handle, uint32_t transaction) {
  if (!PtpHandleIsValid(handle)) return Qdci(PTPSTATUS_INVALID_HANDLE);
  const uint32_t session = handle->channel;
  return RunWithoutData(handle, PTP_OC_OPEN_SESSION, transaction, &session, 1);
}

uint32_t Ptp_CloseSession(PtpHandle* handle, uint32_t transaction) {
  return RunWithoutData(handle, PTP_OC_CLOSE_SESSION, transaction, nullptr, 0);
}

uint32_t Ptp_GetStorageIDs(PtpHandle* handle, uint32_t transaction, uint8_t** data, uint32_t* length) {
  return ReadDataset(handle, PTP_OC_GET_STORAGE_IDS, transaction, nullptr, 0, data, length);
}

uint32_t Ptp_GetStorageInfo(PtpHandle* handle, uint32_t transaction, uint32_t storageId, uint8_t** data,
                            uint32_t* length) {
  return ReadDataset(handle, PTP_OC_GET_STORAGE_INFO, transaction, &storageId, 1, data, length);
}

uint32_t Ptp_GetNumObjects(PtpHandle* handle, uint32_t transaction, uint32_t storageId, uint32_t format,
                           uint32_t association, uint32_t* count) {
  if (count == nullptr) return QDCI_STATUS_NULL_POINTER;
  *count = 0;
  const uint32_t params[3] = {storageId, format, association};
  uint32_t status = SendCommand(handle, PTP_OC_GET_NUM_OBJECTS, transaction, params, 3);
  if (status != PTPSTATUS_SUCCESS) return Qdci(status);
  uint8_t room[kNumObjectsRoom] = {};
  PtpPhase reply{};
  status = SendResponse(handle, PTP_OC_GET_NUM_OBJECTS, transaction, room, sizeof room, &reply);
  if (status != PTPSTATUS_SUCCESS) return Qdci(status);
  if (reply.Chunk < 4 || reply.Chunk > sizeof room) return QDCI_STATUS_BLOCK_BAD_SIZE;
  std::memcpy(count, room, 4);
  return QDCI_STATUS_SUCCESS;
}

uint32_t Ptp_GetObjectHandles(PtpHandle* handle, uint32_t transaction, uint32_t storageId, uint32_t format,
                              uint32_t association, uint8_t** data, uint32_t* length) {
  const uint32_t params[3] = {storageId, format, association};
  return ReadDataset(handle, PTP_OC_GET_OBJECT_HANDLES, transaction, params, 3, data, length);
}

uint32_t Ptp_GetObjectInfo(PtpHandle* handle, uint32_t transaction, uint32_t object, uint8_t** data,
                           uint32_t* length) {
  return ReadDataset(handle, PTP_OC_GET_OBJECT_INFO, transaction, &object, 1, data, length);
}

uint32_t Ptp_GetObjectBegin(PtpHandle* handle, uint32_t transaction, uint32_t object) {
  return Qdci(SendCommand(handle, PTP_OC_GET_OBJECT, transaction, &object, 1));
}

uint32_t Ptp_GetObjectData(PtpHandle* handle, uint32_t transaction, void* buffer, uint32_t length, PtpPhase* reply) {
  PtpPhase phase{PTP_TRANSFER_DATA, PTP_OC_GET_OBJECT, transaction, 0, 0, 0};
  const uint32_t status = PTPTransfer(handle, &phase, length, buffer);
  if (reply != nullptr) *reply = phase;
  if (status != PTPSTATUS_SUCCESS) return Qdci(status);
  if (!ChunkFits(phase, length, phase.Total)) return QDCI_STATUS_BLOCK_BAD_SIZE;
  return QDCI_STATUS_SUCCESS;
}

uint32_t Ptp_GetObjectEnd(PtpHandle* handle, uint32_t transaction) {
  return Qdci(SendResponse(handle, PTP_OC_GET_OBJECT, transaction, nullptr, 0, nullptr));
}

uint32_t Ptp_GetObject(PtpHandle* handle, uint32_t transaction, uint32_t object, void* buffer, uint32_t length,
                       uint32_t* got) {
  if (got != nullptr) *got = 0;
  if (length != 0 && buffer == nullptr) return QDCI_STATUS_BAD_PARAMETER;
  uint32_t status = Ptp_GetObjectBegin(handle, transaction, object);
  if (status != QDCI_STATUS_SUCCESS) return status;
  PtpPhase reply{};
  status = Ptp_GetObjectData(handle, transaction, buffer, length, &reply);
  if (status != QDCI_STATUS_SUCCESS) return status;
  if (reply.Total > length) return QDCI_STATUS_BUFFER_TOO_SMALL;
  // One data phase with room for the whole object must deliver all of it.
  if (reply.Offset != 0 || reply.Chunk != reply.Total) return QDCI_STATUS_BLOCK_BAD_SIZE;
  status = Ptp_GetObjectEnd(handle, transaction);
  if (status == QDCI_STATUS_SUCCESS && got != nullptr) *got = reply.Chunk;
  return status;
}

uint32_t Ptp_Cancel(PtpHandle* handle, uint32_t transaction) {
  uint8_t data[6];
  std::memcpy(data, &kCancelEventCode, 2);
  std::memcpy(data + 2, &transaction, 4);
  PtpClassRequest request{PTP_CLASS_CANCEL_REQUEST, {}, 0, 0, 0, sizeof data};
  return Qdci(PTPCommand(handle, &request, sizeof data, data));
}
