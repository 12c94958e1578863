// The video stream client: requests of the IOCTL_VFW_* family on one channel's device handle, the overlapped
// frame reads, and the compound steps built on them. User mode, the channel's threads.
#include "video_stream_client.h"

#include <qdc518/control_codes.h>

#include <cstring>
#include <new>

#include "formats.h"

namespace {

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void WriteU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// The parameter area of a request that carries one video format.
uint8_t SendFormat(VfwStreamClient* client, uint32_t code, const VideoFormatRecord* format) {
  if (format == nullptr) return RESULT_NOT_SET;
  uint8_t area[VFW_PARAMETER_AREA_SIZE] = {};
  std::memcpy(area, format, sizeof *format);
  return VfwSendRequest(client, code, area);
}

void CloseDevice(VfwStreamClient* client) { CloseCameraDevice(&client->device); }

bool ReadStillRunning(const FrameReadRequest* request) {
  return request->idle == 0 && request->overlapped.Internal == STATUS_PENDING;
}

// A completed read: the record may be issued again.
void NoteCompletion(FrameReadRequest* request) {
  if (request->overlapped.Internal != STATUS_PENDING) request->idle = 1;
}

}  // namespace

uint8_t VfwSendRequest(VfwStreamClient* client, uint32_t code, uint8_t* parameters) {
  if (client == nullptr) return RESULT_NOT_OPEN;
  auto* request = new (std::nothrow) VfwRequestHeader{};
  if (request == nullptr) return RESULT_NO_MEMORY;
  request->StreamId = client->streamId;
  if (parameters != nullptr) std::memcpy(request->Parameters, parameters, VFW_PARAMETER_AREA_SIZE);
  const uint8_t result =
      SendRequestBuffer(client->device, code, request, sizeof *request, nullptr, nullptr);
  if (result == 0 && parameters != nullptr) std::memcpy(parameters, request->Parameters, VFW_PARAMETER_AREA_SIZE);
  delete request;
  if (result == RESULT_DEVICE_FAILED) CloseDevice(client);
  return result;
}

uint8_t VfwClient_Open(VfwStreamClient* client, uint32_t number, int search) {
  VfwClient_Init(client);
  if (search && number == 0) number = 1;
  client->camera = number;
  if (!OpenCameraByNumber(&client->device, number, search, &client->camera)) {
    VfwClient_Init(client);
    return 1;
  }
  uint8_t area[VFW_PARAMETER_AREA_SIZE] = {};
  uint8_t result = VfwSendRequest(client, IOCTL_VFW_GET_VERSION, area);
  if (result == 0) {
    uint16_t version;
    std::memcpy(&version, area + (VFW_VERSION_OFFSET - VFW_FORMAT_OFFSET), sizeof version);
    if (version == InterfaceVersion) return 0;
    result = RESULT_BAD_VERSION;
  }
  VfwClient_Close(client);
  return result;
}

uint8_t VfwClient_GetPnPId(VfwStreamClient* client, uint32_t* number, uint32_t* vendor, uint32_t* product) {
  if (client == nullptr || client->device == INVALID_HANDLE_VALUE || client->camera == 0) return RESULT_NOT_OPEN;
  uint8_t area[VFW_PARAMETER_AREA_SIZE] = {};
  const uint8_t result = VfwSendRequest(client, IOCTL_VFW_GET_PNP_ID, area);
  if (result != 0) return result;
  if (number != nullptr) *number = client->camera;
  if (vendor != nullptr) *vendor = ReadU32(area + (VFW_VENDOR_ID_OFFSET - VFW_FORMAT_OFFSET));
  if (product != nullptr) *product = ReadU32(area + (VFW_PRODUCT_ID_OFFSET - VFW_FORMAT_OFFSET));
  return 0;
}

uint8_t VfwClient_StreamOpen(VfwStreamClient* client, const VideoFormatRecord* format) {
  if (client->streamId != 0) return 0;
  uint8_t area[VFW_PARAMETER_AREA_SIZE] = {};
  if (format != nullptr) std::memcpy(area, format, sizeof *format);
  const uint8_t result = VfwSendRequest(client, IOCTL_VFW_STREAM_OPEN, area);
  if (result == 0) client->streamId = ReadU32(area + (VFW_NEW_STREAM_ID_OFFSET - VFW_FORMAT_OFFSET));
  return result;
}

uint8_t VfwClient_StreamClose(VfwStreamClient* client) {
  const uint8_t result = VfwSendRequest(client, IOCTL_VFW_STREAM_CLOSE, nullptr);
  if (result == 0) client->streamId = 0;
  return result;
}

uint8_t VfwClient_ProposeFormat(VfwStreamClient* client, const VideoFormatRecord* format) {
  return SendFormat(client, IOCTL_VFW_PROPOSE_FORMAT, format);
}

uint8_t VfwClient_SetFormat(VfwStreamClient* client, const VideoFormatRecord* format) {
  return SendFormat(client, IOCTL_VFW_SET_FORMAT, format);
}

uint8_t VfwClient_SetState(VfwStreamClient* client, uint32_t state) {
  uint8_t area[VFW_PARAMETER_AREA_SIZE] = {};
  WriteU32(area + (VFW_STATE_OFFSET - VFW_FORMAT_OFFSET), state);
  return VfwSendRequest(client, IOCTL_VFW_SET_STATE, area);
}

uint8_t VfwClient_GetState(VfwStreamClient* client, uint32_t* state) {
  uint8_t area[VFW_PARAMETER_AREA_SIZE] = {};
  const uint8_t result = VfwSendRequest(client, IOCTL_VFW_GET_STATE, area);
  if (result == 0 && state != nullptr) *state = ReadU32(area + (VFW_STATE_OFFSET - VFW_FORMAT_OFFSET));
  return result;
}

uint8_t VfwClient_GetStreamInfo(VfwStreamClient* client, uint16_t index, FormatRangeRecord* range) {
  uint8_t area[VFW_PARAMETER_AREA_SIZE] = {};
  std::memcpy(area + (VFW_FORMAT_INDEX_OFFSET - VFW_RANGE_OFFSET), &index, sizeof index);
  const uint8_t result = VfwSendRequest(client, IOCTL_VFW_GET_STREAM_INFO, area);
  if (result == 0 && range != nullptr) std::memcpy(range, area, sizeof *range);
  return result;
}

// ---- Frame reads ------------------------------------------------------------------------------------------------

uint8_t FrameRead_Alloc(VfwStreamClient* client, FrameReadRequest** request, uint32_t capacity) {
  if (request == nullptr) return RESULT_NO_MEMORY;
  *request = nullptr;
  const uint64_t total = uint64_t{sizeof(FrameReadRequest)} + capacity;
  if (total > UINT32_MAX) return RESULT_NO_MEMORY;
  auto* record = static_cast<FrameReadRequest*>(operator new(static_cast<size_t>(total), std::nothrow));
  if (record == nullptr) return RESULT_NO_MEMORY;
  std::memset(record, 0, sizeof *record);
  record->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (record->overlapped.hEvent == nullptr) {
    operator delete(record);
    return RESULT_NO_MEMORY;
  }
  record->client = client;
  record->capacity = capacity;
  record->idle = 1;
  *request = record;
  return 0;
}

uint8_t FrameRead_Issue(FrameReadRequest* request) {
  VfwStreamClient* client = request->client;
  request->request = VfwRequestHeader{};
  request->request.StreamId = client->streamId;
  WriteU32(reinterpret_cast<uint8_t*>(&request->request) + VFW_CAPACITY_OFFSET, request->capacity);
  WriteU32(reinterpret_cast<uint8_t*>(&request->request) + VFW_DELIVERED_OFFSET, 0);
  request->idle = 0;
  const uint8_t result = SendRequestBuffer(client->device, IOCTL_VFW_READ_FRAME, &request->request,
                                           VFW_HEADER_SIZE + request->capacity, &request->returned,
                                           &request->overlapped);
  if (result == RESULT_PENDING) return 0;
  // The read never started: nothing of it is outstanding.
  request->idle = 1;
  if (result == RESULT_DEVICE_FAILED) CloseDevice(client);
  return result;
}

OVERLAPPED* FrameRead_Overlapped(FrameReadRequest* request) { return &request->overlapped; }

uint8_t FrameRead_GetLength(FrameReadRequest* request, uint32_t* length) {
  *length = 0;
  const uint8_t result = RequestQuery(&request->overlapped, &request->request);
  if (result == RESULT_PENDING) return result;
  NoteCompletion(request);
  const uint32_t delivered = ReadU32(reinterpret_cast<uint8_t*>(&request->request) + VFW_DELIVERED_OFFSET);
  // The driver never delivers more than the room it was given; a count past it is not believed.
  *length = delivered <= request->capacity ? delivered : 0;
  return delivered <= request->capacity ? result : RESULT_SHORT_REPLY;
}

uint8_t FrameRead_GetData(FrameReadRequest* request, uint8_t** data) {
  *data = nullptr;
  const uint8_t result = RequestQuery(&request->overlapped, &request->request);
  if (result == RESULT_PENDING) return result;
  NoteCompletion(request);
  *data = FrameRead_Buffer(request);
  return result;
}

uint8_t FrameRead_Free(FrameReadRequest* request) {
  if (request == nullptr) return 0;
  if (ReadStillRunning(request)) return RESULT_PENDING;
  CloseHandle(request->overlapped.hEvent);
  operator delete(request);
  return 0;
}

uint8_t FrameRead_Sync(FrameReadRequest* request, uint32_t* length, uint8_t** data) {
  *length = 0;
  *data = nullptr;
  // A read left by an earlier call that timed out still owns the record: wait for it (bounded) before the record
  // is issued again, and give up while it runs.
  if (ReadStillRunning(request)) {
    WaitForSingleObject(request->overlapped.hEvent, FRAME_READ_SYNC_TIMEOUT_MS);
    if (ReadStillRunning(request)) return RESULT_PENDING;
    request->idle = 1;
  }
  uint8_t result = FrameRead_Issue(request);
  if (result != 0) return result;
  result = RequestWait(&request->overlapped, FRAME_READ_SYNC_TIMEOUT_MS, &request->request);
  if (result != 0) return result;
  result = FrameRead_GetLength(request, length);
  if (result != 0) return result;
  return FrameRead_GetData(request, data);
}

// ---- Compound operations ----------------------------------------------------------------------------------------

uint32_t VfwClient_OpenCamera(VfwStreamClient* client, uint32_t number, int search, uint32_t vendor,
                              uint32_t product) {
  if (!search) return VfwClient_Open(client, number, 0) == 0 ? client->camera : 0;
  if (vendor == 0 && product == 0) {
    if (VfwClient_Open(client, number, 1) != 0) return 0;
    if (VfwClient_GetPnPId(client, nullptr, nullptr, nullptr) != 0) {
      VfwClient_Close(client);
      return 0;
    }
    return client->camera;
  }
  for (;;) {
    if (VfwClient_Open(client, number, 1) != 0) return 0;
    uint32_t found = 0, v = 0, p = 0;
    if (VfwClient_GetPnPId(client, &found, &v, &p) != 0) {
      VfwClient_Close(client);
      return 0;
    }
    if (v == vendor && p == product) return found;
    VfwClient_Close(client);
    if (found >= CAMERA_SEARCH_LAST) return 0;
    number = found + 1;
  }
}

int VfwClient_OpenStream(VfwStreamClient* client, int open, int probe, VideoFormatRecord* format,
                         FormatRangeRecord* range) {
  const uint8_t opened = open ? VfwClient_StreamOpen(client, format) : 0;
  if (!probe) {
    if (opened != 0) CloseDevice(client);
    return opened == 0 ? 1 : 0;
  }
  if (open && opened == 0) return 1;
  uint32_t count = 1;
  if (opened != 0 || Format_Enumerate(client, &count, range) != 0 || count == 0) {
    CloseDevice(client);
    return 0;
  }
  Format_ChooseCameraFormat(client, &range->DefaultFormat, format);
  if (VfwClient_StreamOpen(client, format) != 0) {
    CloseDevice(client);
    return 0;
  }
  return 1;
}

int VfwClient_StepState(VfwStreamClient* client, uint32_t* cached, uint32_t target) {
  uint32_t state = 0;
  if (cached != nullptr) {
    state = *cached;
  } else if (VfwClient_GetState(client, &state) != 0) {
    return 0;
  }
  int ok = 1;
  const auto step = [&](uint32_t next) {
    if (!ok) return;
    if (VfwClient_SetState(client, next) == 0) {
      state = next;
    } else {
      ok = 0;
    }
  };
  switch (target) {
    case VFW_STATE_RUN:
      if (state == VFW_STATE_STOP) step(VFW_STATE_PAUSE);
      if (state == VFW_STATE_PAUSE) step(VFW_STATE_RUN);
      break;
    case VFW_STATE_PAUSE:
      if (state != VFW_STATE_PAUSE) step(VFW_STATE_PAUSE);
      break;
    case VFW_STATE_STOP:
      if (state == VFW_STATE_RUN) step(VFW_STATE_PAUSE);
      if (state == VFW_STATE_PAUSE) step(VFW_STATE_STOP);
      break;
    default:
      return 0;
  }
  if (cached != nullptr && *cached != state) {
    if (VfwClient_GetState(client, cached) != 0) {
      *cached = 0;
      return 0;
    }
  }
  return ok;
}

uint8_t VfwClient_QueryState(VfwStreamClient* client) {
  uint32_t state = 0;
  const uint8_t result = VfwClient_GetState(client, &state);
  if (result == 0) return 0;
  return result == RESULT_DEVICE_FAILED ? 7 : 1;
}

int VfwClient_Reopen(VfwStreamClient* client, uint32_t camera, const VideoFormatRecord* format) {
  if (VfwClient_OpenCamera(client, camera, 0, 0, 0) == 0) return 0;
  return VfwClient_StreamOpen(client, format) == 0 ? 1 : 0;
}

int VfwClient_Shutdown(VfwStreamClient* client, uint32_t* cached) {
  VfwClient_StepState(client, cached, VFW_STATE_STOP);
  VfwClient_StreamClose(client);
  VfwClient_Close(client);
  return 1;
}

void VfwClient_Close(VfwStreamClient* client) {
  CloseCameraDevice(&client->device);
  VfwClient_Init(client);
}
