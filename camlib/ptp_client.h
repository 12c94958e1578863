// The library's PTP client: handles on a camera's still-image channel, the phase and class-request senders behind
// the PTP exports, and the PTP operations the still-camera interface and the property stream run on top of them.
#pragma once

#include "services.h"

#include <qdc518u/ptp.h>
#include <win32.h>

#include <cstdint>

// What PTPHandleOpen hands out. Valid while it is in the process's list and carries the magic.
struct PtpHandle {
  uint32_t magic;   // PTP_HANDLE_MAGIC while valid
  HANDLE device;    // the camera's device handle
  uint32_t channel; // the still-image channel the driver gave at open
  uint32_t camera;  // the camera number opened
};
constexpr uint32_t PTP_HANDLE_MAGIC = 0xED155AA5;

// The one request size of the operations' chunked data phases.
constexpr uint32_t PTP_CHUNK_ROOM = 200;

// PTPHandleOpen with the choice of open request: the WIA open (IOCTL_PTP_OPEN_WIA) with `wia`. Camera numbers are
// one byte (0: search from camera 1); a larger one finds no camera. A PTPSTATUS_*.
uint32_t PtpHandleOpenEx(uint32_t camera, uint8_t* opened, PtpHandle** handle, int wia);
// Whether a value is one of this process's open PTP handles.
bool PtpHandleIsValid(const PtpHandle* handle);

// The request's result byte to a PTPSTATUS_*; a PTPSTATUS_* (or a response code 0xF000xxxx) to a still-camera
// status (QDCI_STATUS_*).
uint32_t PtpResultToStatus(uint8_t result);
uint32_t PtpStatusToQdciStatus(uint32_t status);

// The exports, for the library's own use (types in qdc518u/ptp.h).
QDCLIB_EXPORT uint32_t QDCLIB_API PTPGetErrorText(uint32_t status, char* buffer, uint32_t length);
QDCLIB_EXPORT uint32_t QDCLIB_API PTPHandleOpen(uint8_t camera, uint8_t* opened, PTP_HANDLE* handle);
QDCLIB_EXPORT uint32_t QDCLIB_API PTPHandleClose(PTP_HANDLE handle);
QDCLIB_EXPORT uint32_t QDCLIB_API PTPHandleLock(PTP_HANDLE handle, uint32_t timeoutMs);
QDCLIB_EXPORT uint32_t QDCLIB_API PTPHandleUnlock(PTP_HANDLE handle);
QDCLIB_EXPORT uint32_t QDCLIB_API PTPTransfer(PTP_HANDLE handle, PtpPhase* phase, uint32_t length, void* data);
QDCLIB_EXPORT uint32_t QDCLIB_API PTPCommand(PTP_HANDLE handle, PtpClassRequest* request, uint32_t length,
                                             void* data);

// ---- PTP operations ------------------------------------------------------------------------------------------
// Each takes the handle and the transaction id to use and returns a still-camera status (QDCI_STATUS_*, or a
// PTP response code other than OK as 0xF000xxxx). Datasets come back in memory the caller frees with
// Ptp_FreeDataset; on failure there is none and the length is 0. A reply that breaks the chunk rules (an empty
// chunk before the end, a chunk beyond the total or the room) gives QDCI_STATUS_BLOCK_BAD_SIZE (0x43).

void Ptp_FreeDataset(uint8_t* data);

uint32_t Ptp_GetDeviceInfo(PtpHandle* handle, uint32_t transaction, uint8_t** data, uint32_t* length);
uint32_t Ptp_OpenSession(PtpHandle* handle, uint32_t transaction);
uint32_t Ptp_CloseSession(PtpHandle* handle, uint32_t transaction);
// The StorageID array: u32 count, then the ids.
uint32_t Ptp_GetStorageIDs(PtpHandle* handle, uint32_t transaction, uint8_t** data, uint32_t* length);
uint32_t Ptp_GetStorageInfo(PtpHandle* handle, uint32_t transaction, uint32_t storageId, uint8_t** data,
                            uint32_t* length);
uint32_t Ptp_GetNumObjects(PtpHandle* handle, uint32_t transaction, uint32_t storageId, uint32_t format,
                           uint32_t association, uint32_t* count);
// The ObjectHandle array: u32 count, then the handles.
uint32_t Ptp_GetObjectHandles(PtpHandle* handle, uint32_t transaction, uint32_t storageId, uint32_t format,
                              uint32_t association, uint8_t** data, uint32_t* length);
uint32_t Ptp_GetObjectInfo(PtpHandle* handle, uint32_t transaction, uint32_t object, uint8_t** data,
                           uint32_t* length);

// A GetObject transaction driven in pieces (the block reads): the command phase; data phases into the caller's
// buffer, each reporting the reply's record (chunk, offset and the object's total) in *reply; the response phase.
uint32_t Ptp_GetObjectBegin(PtpHandle* handle, uint32_t transaction, uint32_t object);
uint32_t Ptp_GetObjectData(PtpHandle* handle, uint32_t transaction, void* buffer, uint32_t length, PtpPhase* reply);
uint32_t Ptp_GetObjectEnd(PtpHandle* handle, uint32_t transaction);
// The whole object into the buffer in one data phase; QDCI_STATUS_BUFFER_TOO_SMALL (3) when the buffer is shorter
// than the object (the response phase is then not sent). *got (may be null) gets the bytes delivered.
uint32_t Ptp_GetObject(PtpHandle* handle, uint32_t transaction, uint32_t object, void* buffer, uint32_t length,
                       uint32_t* got);
// The class request that cancels the transaction (0x64, data u16 0x4001 then u32 transaction id).
uint32_t Ptp_Cancel(PtpHandle* handle, uint32_t transaction);
