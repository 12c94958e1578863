// The video stream client: one channel's way to the driver's video stream through the IOCTL_VFW_* family. The
// client record, the single requests and what the library takes from their replies, the overlapped frame-read
// record the capture engine keeps three of, and the compound steps (open a camera, open or probe the stream, step
// its state, reopen, shut down). User mode; a client serves one request at a time, its reads each their own.
#pragma once

#include <win32.h>
#include <qdc518/video_requests.h>

#include <cstddef>
#include <cstdint>

#include "camera_connection.h"

// The library's own results besides those of camera_connection.h.
constexpr uint8_t RESULT_NO_MEMORY = 0x06;       // the request buffer could not be had (the driver's code too)
constexpr uint8_t RESULT_NOT_OPEN = 0x81;        // no device handle, or no camera number
constexpr uint8_t RESULT_BAD_VERSION = 0x82;     // the driver's family has another interface version

// How long a single-frame read waits for the camera.
constexpr uint32_t FRAME_READ_SYNC_TIMEOUT_MS = 1500;

struct VfwStreamClient {
  uint32_t camera;    // 0 = none
  HANDLE device;      // INVALID_HANDLE_VALUE when closed
  uint32_t streamId;  // 0 = no stream open
};

// A client in its cleared state (use this for a new client).
inline void VfwClient_Init(VfwStreamClient* client) { *client = {0, INVALID_HANDLE_VALUE, 0}; }

// One overlapped frame read: this record, then `capacity` bytes of frame data (the request's byte 44 on).
struct FrameReadRequest {
  VfwStreamClient* client;
  OVERLAPPED overlapped;      // hEvent: a manual-reset event made with the record
  uint32_t capacity;          // the largest frame, in bytes
  uint32_t returned;          // byte count of the device I/O control call
  uint32_t idle;              // 1 when no read of this record is outstanding
  VfwRequestHeader request;   // IOCTL_VFW_READ_FRAME; the frame follows it
};
static_assert(sizeof(FrameReadRequest) == 80 && offsetof(FrameReadRequest, overlapped) == 4 &&
              offsetof(FrameReadRequest, overlapped) + offsetof(OVERLAPPED, hEvent) == 20 &&
              offsetof(FrameReadRequest, capacity) == 24 && offsetof(FrameReadRequest, returned) == 28 &&
              offsetof(FrameReadRequest, idle) == 32 && offsetof(FrameReadRequest, request) == 36);

// ---- Single requests: 0, the driver's result byte, or a library result ------------------------------------------

// Sends one 44-byte request with the client's stream id and, when `parameters` is given, its 36 bytes at byte 8;
// on result 0 the 36 bytes come back into `parameters`. RESULT_DEVICE_FAILED closes the client's device handle.
uint8_t VfwSendRequest(VfwStreamClient* client, uint32_t code, uint8_t* parameters);

uint8_t VfwClient_Open(VfwStreamClient* client, uint32_t number, int search);
// Null outs are skipped; *number is the client's camera number.
uint8_t VfwClient_GetPnPId(VfwStreamClient* client, uint32_t* number, uint32_t* vendor, uint32_t* product);
uint8_t VfwClient_StreamOpen(VfwStreamClient* client, const VideoFormatRecord* format);
uint8_t VfwClient_StreamClose(VfwStreamClient* client);
uint8_t VfwClient_ProposeFormat(VfwStreamClient* client, const VideoFormatRecord* format);
uint8_t VfwClient_SetFormat(VfwStreamClient* client, const VideoFormatRecord* format);
uint8_t VfwClient_SetState(VfwStreamClient* client, uint32_t state);
uint8_t VfwClient_GetState(VfwStreamClient* client, uint32_t* state);
uint8_t VfwClient_GetStreamInfo(VfwStreamClient* client, uint16_t index, FormatRangeRecord* range);

// ---- Frame reads ------------------------------------------------------------------------------------------------

// 0, or RESULT_NO_MEMORY when the record or its event cannot be had (nothing left allocated).
uint8_t FrameRead_Alloc(VfwStreamClient* client, FrameReadRequest** request, uint32_t capacity);
// 0 once the read is issued, RESULT_DEVICE_FAILED when the call failed (the client's device is then closed).
uint8_t FrameRead_Issue(FrameReadRequest* request);
OVERLAPPED* FrameRead_Overlapped(FrameReadRequest* request);
// RESULT_PENDING (and 0 / null) while the read runs; once it has completed, its result byte and the bytes
// delivered / the frame's address.
uint8_t FrameRead_GetLength(FrameReadRequest* request, uint32_t* length);
uint8_t FrameRead_GetData(FrameReadRequest* request, uint8_t** data);
// RESULT_PENDING (nothing freed) while a read is still running; else frees the record and its event, 0.
uint8_t FrameRead_Free(FrameReadRequest* request);
// One frame: waits for a read left over from an earlier timed-out call first (bounded), issues the read and waits
// up to FRAME_READ_SYNC_TIMEOUT_MS; non-zero when a step failed or a wait timed out.
uint8_t FrameRead_Sync(FrameReadRequest* request, uint32_t* length, uint8_t** data);
// The frame data of a record (record offset 80).
inline uint8_t* FrameRead_Buffer(FrameReadRequest* request) { return reinterpret_cast<uint8_t*>(request + 1); }

// ---- Compound operations ----------------------------------------------------------------------------------------

// The camera number opened, or 0. With search and ids, the first camera from `number` on with those USB ids.
uint32_t VfwClient_OpenCamera(VfwStreamClient* client, uint32_t number, int search, uint32_t vendor,
                              uint32_t product);
// 1 on success, 0 on failure (the device closed). With probe, the camera format for the first listed range is
// chosen into *format and the stream opened with it; `range` (36 bytes) gets that range.
int VfwClient_OpenStream(VfwStreamClient* client, int open, int probe, VideoFormatRecord* format,
                         FormatRangeRecord* range);
// Moves the stream one state at a time to `target`; `cached` (may be null) is used as the current state and
// refreshed. 1 on success.
int VfwClient_StepState(VfwStreamClient* client, uint32_t* cached, uint32_t target);
// 0 when the state could be read, 7 when the device failed, 1 for any other failure.
uint8_t VfwClient_QueryState(VfwStreamClient* client);
// Opens `camera` again (no search) and its stream with `format`; 1 on success.
int VfwClient_Reopen(VfwStreamClient* client, uint32_t camera, const VideoFormatRecord* format);
// Stop, stream close, device close; always 1.
int VfwClient_Shutdown(VfwStreamClient* client, uint32_t* cached);
// Closes a valid device handle and clears the client.
void VfwClient_Close(VfwStreamClient* client);
