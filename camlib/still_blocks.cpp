// Block reads of the still-camera interface: one object read in pieces through one GetObject transaction that
// stays in its data phase between calls, holding the PTP session lock until the read ends, overruns, fails, is
// cancelled or the handle closes. Every data phase's status and chunk are checked before its bytes count.
// User mode; a handle belongs to one caller at a time.
#include "property_stream.h"
#include "still_camera.h"

namespace {

// The object's size as its property stream gives it ("Object Size").
uint32_t ObjectSize(QDCI_HANDLE handle, uint32_t id, uint32_t* size) {
  QDCI_PROPERTY_STREAM stream{};
  uint32_t status = PropStream_Build(handle, id, &stream);
  if (status == QDCI_STATUS_SUCCESS) status = QDCI_PropertyGet(handle, &stream, &PROPSETID_OBJECT, 3, 4, size);
  PropStream_FreeEntries(&stream);
  return status;
}

// One data phase of `n` bytes into the caller's buffer: its status, or QDCI_STATUS_BLOCK_BAD_SIZE when the
// reply carries another number of bytes than asked.
uint32_t ReadChunk(QDCI_HANDLE handle, void* buffer, uint32_t n) {
  PtpPhase reply{};
  const uint32_t status = Ptp_GetObjectData(handle->ptp, handle->transaction, buffer, n, &reply);
  if (status != QDCI_STATUS_SUCCESS) return status;
  return reply.Chunk == n ? QDCI_STATUS_SUCCESS : QDCI_STATUS_BLOCK_BAD_SIZE;
}

// A block read that cannot go on: the transaction is cancelled in the driver and the read ends.
uint32_t Abandon(QDCI_HANDLE handle, uint32_t status) {
  if (handle->ptp != nullptr) Ptp_Cancel(handle->ptp, handle->transaction);
  Still_EndBlockRead(handle);
  return status;
}

// The last block came: the response phase ends the transaction and the read.
uint32_t Finish(QDCI_HANDLE handle) {
  const uint32_t status = Ptp_GetObjectEnd(handle->ptp, handle->transaction);
  Still_EndBlockRead(handle);
  return status;
}

}  // namespace

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_ReadFirstBlock(QDCI_HANDLE handle, uint32_t id, void* buffer, uint32_t length,
                                                      uint32_t* got, uint32_t) {
  HandleCall call(handle);
  if (call.connected() != QDCI_STATUS_SUCCESS) return call.connected();
  if (handle->blockDone != 0) return QDCI_STATUS_BLOCK_TRANSFER_IN_PROGRESS;
  if (length == 0 || !QdciIsObjectId(id)) return QDCI_STATUS_BAD_PARAMETER;  // also with a null pointer
  if (buffer == nullptr || got == nullptr) return QDCI_STATUS_NULL_POINTER;
  TemporaryLock lock(handle);
  if (lock.status() != QDCI_STATUS_SUCCESS) return lock.status();

  uint32_t size = 0;
  uint32_t status = ObjectSize(handle, id, &size);
  if (status != QDCI_STATUS_SUCCESS) return status;
  const uint32_t n = length < size ? length : size;
  status = Ptp_GetObjectBegin(handle->ptp, handle->transaction, id);
  if (status != QDCI_STATUS_SUCCESS) return status;
  // An empty object has no data phase to read: its transaction goes straight to the response.
  status = n == 0 ? QDCI_STATUS_SUCCESS : ReadChunk(handle, buffer, n);
  if (status != QDCI_STATUS_SUCCESS) return Abandon(handle, status);
  *got = n;
  if (n < size) {
    handle->blockObject = id;
    handle->blockDone = n;
    handle->blockSize = size;
    lock.keep();  // the transaction stays in its data phase: nobody else may speak to the responder meanwhile
    return QDCI_STATUS_MORE_DATA;
  }
  return Finish(handle);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_ReadNextBlock(QDCI_HANDLE handle, void* buffer, uint32_t length, uint32_t* got,
                                                     uint32_t* done, uint32_t) {
  HandleCall call(handle);
  if (call.connected() != QDCI_STATUS_SUCCESS) return call.connected();
  if (handle->blockDone == 0 || handle->blockSize == 0) return QDCI_STATUS_NO_CURRENT_BLOCK_TRANSFER;
  if (length == 0) return QDCI_STATUS_BAD_PARAMETER;
  if (buffer == nullptr || got == nullptr || done == nullptr) return QDCI_STATUS_NULL_POINTER;
  TemporaryLock lock(handle);
  if (lock.status() != QDCI_STATUS_SUCCESS) return lock.status();

  const uint32_t left = handle->blockSize - handle->blockDone;
  const uint32_t n = length < left ? length : left;
  const uint32_t status = ReadChunk(handle, buffer, n);
  if (status != QDCI_STATUS_SUCCESS) return Abandon(handle, status);
  *got = n;
  handle->blockDone += n;
  *done = handle->blockDone;
  if (handle->blockDone == handle->blockSize) return Finish(handle);
  if (handle->blockDone > handle->blockSize) return Abandon(handle, QDCI_STATUS_BLOCK_OVERRUN);
  return QDCI_STATUS_MORE_DATA;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_CancelBlockTransfer(QDCI_HANDLE handle) {
  HandleCall call(handle);
  if (call.connected() != QDCI_STATUS_SUCCESS) return call.connected();
  // Under the session lock (a block read in progress holds it already), as every request of the handle runs.
  TemporaryLock lock(handle);
  if (lock.status() != QDCI_STATUS_SUCCESS) {
    Still_EndBlockRead(handle);
    return lock.status();
  }
  const uint32_t status = Ptp_Cancel(handle->ptp, handle->transaction);
  Still_EndBlockRead(handle);
  return status;
}
