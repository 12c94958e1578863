// The capture driver's channels: the process's list of channel instances, the opens and closes of the external-in
// and in channels, the binding of an instance to a camera, and the dialog, frame and stream-set-up messages of a
// channel. User mode, on the application's threads; the list is guarded by its lock while it is searched or
// changed, and the instance found is used outside it.
#include "vfw_driver.h"

#include <vfw/wow32.h>

#include <cstring>
#include <new>

#include "formats.h"
#include "video_lock.h"

namespace {

CRITICAL_SECTION listLock;
bool listReady = false;
VfwChannelInstance* listHead = nullptr;

bool HoldsId(const VfwChannelInstance* instance, uint32_t id) {
  return instance->externalInId == id || instance->inId == id;
}

void Link(VfwChannelInstance* instance) {
  EnterCriticalSection(&listLock);
  instance->previous = nullptr;
  instance->next = listHead;
  if (listHead != nullptr) listHead->previous = instance;
  listHead = instance;
  LeaveCriticalSection(&listLock);
}

void Unlink(VfwChannelInstance* instance) {
  EnterCriticalSection(&listLock);
  if (instance->previous != nullptr) {
    instance->previous->next = instance->next;
  } else if (listHead == instance) {
    listHead = instance->next;
  }
  if (instance->next != nullptr) instance->next->previous = instance->previous;
  instance->next = instance->previous = nullptr;
  LeaveCriticalSection(&listLock);
}

// State to stop, stream and device closed, read request and frame path freed; 0 when the read request could not
// be freed (a read still runs), the instance then kept.
int Unbind(VfwChannelInstance* instance) {
  VfwClient_Shutdown(instance->client, &instance->cachedState);
  FramePath_Free(&instance->path, &instance->request);
  return instance->request == nullptr ? 1 : 0;
}

void FreeInstance(VfwChannelInstance* instance) {
  delete instance->client;
  delete instance;
}

// Finishes an initialised stream that its application left running.
void FinishStream(VfwChannelInstance* instance) {
  if (!instance->streamInitialised) return;
  VfwCallbackRecord* record = nullptr;
  DWORD record16 = 0;
  Capture_Fini(&instance->stream, &record, &record16, &instance->cameraFormat, &instance->cachedState);
  instance->streamInitialised = 0;
  Channel_FreeCallbackRecord(record, record16);
}

// The failure code of the client's state query once a failed device has been closed and opened again; 0 when the
// device answers (again).
uint8_t ReviveDevice(VfwChannelInstance* instance) {
  const uint8_t state = VfwClient_QueryState(instance->client);
  if (state == 0) return 0;
  if (!instance->deviceClosed) {
    VfwClient_Shutdown(instance->client, &instance->cachedState);
    instance->deviceClosed = 1;
  }
  if (!VfwClient_Reopen(instance->client, instance->camera, &instance->cameraFormat)) return state;
  instance->deviceClosed = 0;
  instance->cachedState = VFW_STATE_STOP;
  return 0;
}

bool IsUncompressed24(const VideoFormatRecord& format) {
  return format.Compression == kCompressionRgb && format.BitCount == 24;
}

}  // namespace

// ---- The list ------------------------------------------------------------------------------------------------------

void Channel_Startup() {
  InitializeCriticalSection(&listLock);
  listReady = true;
}

void Channel_CloseAll() {
  if (!listReady) return;
  EnterCriticalSection(&listLock);
  VfwChannelInstance* instance = listHead;
  listHead = nullptr;
  LeaveCriticalSection(&listLock);
  while (instance != nullptr) {
    VfwChannelInstance* next = instance->next;
    FinishStream(instance);
    Unbind(instance);
    FreeInstance(instance);
    instance = next;
  }
  DeleteCriticalSection(&listLock);
  listReady = false;
}

void Vfw_Startup() { Channel_Startup(); }
void Vfw_Teardown() { Channel_CloseAll(); }

VfwChannelInstance* Channel_Find(uint32_t id, uint32_t wishes) {
  // Id 0 stands for a free slot; no channel is named by it.
  if (!listReady || (id == 0) != ((wishes & CHANNEL_FREE_SLOT) != 0)) return nullptr;
  EnterCriticalSection(&listLock);
  VfwChannelInstance* instance = listHead;
  while (instance != nullptr && !HoldsId(instance, id) && instance->next != nullptr) instance = instance->next;
  LeaveCriticalSection(&listLock);
  if (instance == nullptr || !HoldsId(instance, id)) return nullptr;
  if ((wishes & CHANNEL_NEED_CLIENT) != 0 && instance->client == nullptr) return nullptr;
  if ((wishes & CHANNEL_FREE_SLOT) != 0 && instance->externalInId != 0 && instance->inId != 0) return nullptr;
  if ((wishes & CHANNEL_IN_SLOT) != 0 && instance->inId != id) return nullptr;
  if ((wishes & CHANNEL_EXTERNAL_IN_SLOT) != 0 && instance->externalInId != id) return nullptr;
  return instance;
}

// ---- Opening and closing -------------------------------------------------------------------------------------------

int Channel_Bind(VfwChannelInstance* instance, uint32_t vendor, uint32_t product) {
  VfwStreamClient* client = instance->client;
  FormatRangeRecord range{};
  uint32_t camera = 0;
  if (instance->camera != 0) {
    camera = VfwClient_OpenCamera(client, instance->camera, 0, 0, 0);
    if (camera == 0 || !VfwClient_OpenStream(client, 0, 1, &instance->cameraFormat, &range)) return 0;
  } else {
    // The first camera with the ids that can stream; one whose stream cannot be opened is passed over.
    for (uint32_t from = 0;; from = camera + 1) {
      camera = VfwClient_OpenCamera(client, from, 1, vendor, product);
      if (camera == 0) return 0;
      if (VfwClient_OpenStream(client, 0, 1, &instance->cameraFormat, &range)) break;
    }
  }
  instance->camera = camera;
  instance->cachedState = VFW_STATE_STOP;
  if (Channel_BindFormat(client, &range, &instance->output, &instance->path, &instance->cameraFormat,
                         &instance->request))
    return 1;
  // The first listed format needs the decoder; without it the channel still serves the camera's own format, the
  // first later one whose camera format is the stream's.
  instance->path = FramePath{};
  VfwClient_Close(client);
  if (VfwClient_OpenCamera(client, camera, 0, 0, 0) == 0 ||
      !VfwClient_OpenStream(client, 1, 0, &instance->cameraFormat, nullptr))
    return 0;
  FormatRangeRecord formats[16];
  uint32_t count = 16;
  if (Format_Enumerate(client, &count, formats) != 0) count = 0;
  for (uint32_t i = 1; i < count && i < 16; ++i) {
    VideoFormatRecord served{};
    Format_ChooseCameraFormat(client, &formats[i].DefaultFormat, &served);
    if (std::memcmp(&served, &instance->cameraFormat, sizeof served) != 0) continue;
    if (Channel_BindFormat(client, &formats[i], &instance->output, &instance->path, &instance->cameraFormat,
                           &instance->request))
      return 1;
    instance->path = FramePath{};
    if (VfwClient_OpenCamera(client, camera, 0, 0, 0) == 0 ||
        !VfwClient_OpenStream(client, 1, 0, &instance->cameraFormat, nullptr))
      return 0;
  }
  VfwClient_StreamClose(client);
  VfwClient_Close(client);
  return 0;
}

uint32_t Channel_Open(uint32_t driver, const VfwOpenRecord* record, const char* name, VIDEO_OPEN_PARMS* parms) {
  if (parms == nullptr) return VFW_CONFIGURE_ONLY_ID;
  parms->dwError = DV_ERR_OK;
  VfwChannelInstance* instance = Channel_Find(0, CHANNEL_FREE_SLOT);
  const bool made = instance == nullptr;
  if (made) instance = new (std::nothrow) VfwChannelInstance{};
  if (instance == nullptr) {
    parms->dwError = DV_ERR_NOMEM;
    return 0;
  }

  uint32_t* slot = nullptr;
  uint32_t error = DV_ERR_OK;
  if (parms->dwFlags == VIDEO_EXTERNALIN) {
    slot = &instance->externalInId;
  } else if (parms->dwFlags == VIDEO_IN) {
    slot = &instance->inId;
  } else {
    error = DV_ERR_NOTDETECTED;
  }
  if (slot != nullptr && *slot != 0) error = DV_ERR_ALLOCATED;
  if (error == DV_ERR_OK) *slot = driver;

  bool bound = false;
  if (error == DV_ERR_OK && instance->client == nullptr) {
    if (record != nullptr) instance->client = new (std::nothrow) VfwStreamClient;
    if (instance->client == nullptr) {
      error = DV_ERR_NOMEM;
    } else {
      VfwClient_Init(instance->client);
      uint32_t lockVendor = 0, lockProduct = 0;
      const uint32_t locked = VfwLock_Query(&lockVendor, &lockProduct);
      const bool anyCamera = record->vendorId == 0 && record->productId == 0;
      if (locked != 0 && (anyCamera || (record->vendorId == lockVendor && record->productId == lockProduct))) {
        instance->camera = locked;
        instance->cameraFromLock = 1;
      }
      bound = Channel_Bind(instance, record->vendorId, record->productId) != 0;
      if (!bound) {
        error = DV_ERR_NOTDETECTED;
      } else {
        instance->vendorId = record->vendorId;
        instance->productId = record->productId;
        if (record->nameLength > VFW_CALLBACK_NAME_MAX || (record->nameLength != 0 && name == nullptr)) {
          error = DV_ERR_NONSPECIFIC;
        } else {
          std::memcpy(instance->callbackName, name, record->nameLength);
          instance->callbackName[record->nameLength] = '\0';
        }
      }
    }
  }

  if (error == DV_ERR_OK) {
    if (made) Link(instance);
    return driver;
  }
  parms->dwError = error;
  if (slot != nullptr && *slot == driver && error != DV_ERR_ALLOCATED) *slot = 0;
  if (made) {
    if (bound) Unbind(instance);
    FreeInstance(instance);
  }
  return 0;
}

uint32_t Channel_Close(uint32_t id) {
  if (id == VFW_CONFIGURE_ONLY_ID) return 1;
  VfwChannelInstance* instance = Channel_Find(id, 0);
  if (instance == nullptr) return 0;
  if (instance->inId == id) {
    // A stream its application never finished ends with its channel, before anything it uses goes.
    FinishStream(instance);
    instance->inId = 0;
  } else {
    instance->externalInId = 0;
  }
  if (instance->externalInId != 0 || instance->inId != 0) return 1;
  if (!Unbind(instance)) return 0;
  Unlink(instance);
  FreeInstance(instance);
  return 1;
}

uint32_t Channel_Configure(const VfwOpenRecord* record) {
  if (record == nullptr) return 1;
  if (VfwDialog_DriverInformation != nullptr) VfwDialog_DriverInformation(record->vendorId, record->productId);
  return 0;
}

int Channel_GetFormatChannel(uint32_t id, FormatChannel* channel) {
  VfwChannelInstance* instance = Channel_Find(id, CHANNEL_NEED_CLIENT);
  if (instance == nullptr) return 0;
  *channel = FormatChannel{instance->client,          &instance->path,       &instance->output,
                           &instance->cameraFormat,   &instance->request,    &instance->cachedState,
                           instance->streamInitialised};
  return 1;
}

// ---- Channel messages ----------------------------------------------------------------------------------------------

uint32_t VfwChannelDialog(uint32_t id, HWND parent, uint32_t flags) {
  if ((flags & VIDEO_DLG_QUERY) != 0) return DV_ERR_OK;
  VfwChannelInstance* instance = Channel_Find(id, CHANNEL_NEED_CLIENT | CHANNEL_IN_SLOT);
  const bool in = instance != nullptr;
  if (!in) instance = Channel_Find(id, CHANNEL_NEED_CLIENT | CHANNEL_EXTERNAL_IN_SLOT);
  if (instance == nullptr) return DV_ERR_NONSPECIFIC;
  // A format change replaces the frame path and read request a running stream uses.
  if (in && instance->streamInitialised) return DV_ERR_STILLPLAYING;
  if (const uint8_t failure = ReviveDevice(instance); failure != 0) return failure;

  if (!in) {
    if (VfwDialog_VideoSource != nullptr)
      VfwDialog_VideoSource(parent, instance->client, IsUncompressed24(instance->output) ? 1 : 0);
    return DV_ERR_OK;
  }
  VfwVideoFormatChoice choice{instance->output, instance->camera, instance->cameraFromLock, instance->vendorId,
                              instance->productId};
  if (VfwDialog_VideoFormat == nullptr || !VfwDialog_VideoFormat(parent, &choice)) return DV_ERR_OK;  // Cancel
  if (choice.camera == instance->camera) {
    if (!Format_Differs(instance->client, &instance->output, &instance->cameraFormat, &choice.output)) {
      instance->output = choice.output;
      return DV_ERR_OK;
    }
  } else {
    if (!Format_SwitchCamera(instance->client, choice.camera, &instance->path, &choice.output,
                             &instance->cameraFormat, &instance->request, &instance->cachedState))
      return DV_ERR_NONSPECIFIC;
    instance->camera = choice.camera;
  }
  const uint32_t result = Format_Apply(instance->client, &instance->path, &choice.output, &instance->cameraFormat,
                                       &instance->request, &instance->cachedState);
  if (result != DV_ERR_OK) return result;
  instance->output = choice.output;
  return DV_ERR_OK;
}

uint32_t VfwFrameMessage(uint32_t id, VIDEOHDR* header, uint8_t* data) {
  VfwChannelInstance* instance = Channel_Find(id, CHANNEL_NEED_CLIENT);
  if (instance == nullptr) return DV_ERR_NONSPECIFIC;
  if (instance->inId != id) return DV_ERR_NOTSUPPORTED;
  if (instance->streamInitialised) return DV_ERR_OK;
  if (header == nullptr) return DV_ERR_NONSPECIFIC;
  if (instance->deviceClosed) {
    if (!VfwClient_Reopen(instance->client, instance->camera, &instance->cameraFormat)) {
      Sleep(100);
      return DV_ERR_NONSPECIFIC;
    }
    instance->deviceClosed = 0;
    instance->cachedState = VFW_STATE_STOP;
  }
  if (Capture_GrabFrame(instance->client, &instance->path, instance->request, header, data,
                        &instance->cachedState) == DV_ERR_OK)
    return DV_ERR_OK;
  if (VfwClient_QueryState(instance->client) != DV_ERR_NOTDETECTED) return DV_ERR_NONSPECIFIC;
  VfwClient_Shutdown(instance->client, &instance->cachedState);
  instance->deviceClosed = 1;
  return DV_ERR_NOTDETECTED;
}

uint32_t Channel_StreamInit(uint32_t id, const VIDEO_STREAM_INIT_PARMS* parms, VfwCallbackRecord* record,
                            DWORD record16, int* taken) {
  *taken = 0;
  VfwChannelInstance* instance = Channel_Find(id, CHANNEL_NEED_CLIENT);
  if (instance == nullptr || parms == nullptr || record == nullptr) return DV_ERR_NONSPECIFIC;
  if (instance->streamInitialised) return DV_ERR_ALLOCATED;
  if (instance->inId != id) return DV_ERR_OK;
  const uint32_t result =
      Capture_Init(&instance->stream, parms, instance->client, instance->callbackName, record, record16,
                   &instance->path, &instance->cameraFormat, &instance->cachedState, instance->camera);
  if (result == DV_ERR_OK) {
    instance->streamInitialised = 1;
    *taken = 1;
  }
  return result;
}

uint32_t Channel_StreamFini(uint32_t id, VfwCallbackRecord** record, DWORD* record16) {
  *record = nullptr;
  *record16 = 0;
  VfwChannelInstance* instance = Channel_Find(id, CHANNEL_NEED_CLIENT);
  if (instance == nullptr) return DV_ERR_NONSPECIFIC;
  if (instance->inId != id) return DV_ERR_OK;
  if (!instance->streamInitialised) return DV_ERR_NONSPECIFIC;
  // The engine releases everything whatever it answers, so the stream is finished either way.
  const uint32_t result =
      Capture_Fini(&instance->stream, record, record16, &instance->cameraFormat, &instance->cachedState);
  instance->streamInitialised = 0;
  return result;
}

uint32_t Channel_Stream(uint32_t id, CaptureStreamContext** stream) {
  VfwChannelInstance* instance = Channel_Find(id, CHANNEL_NEED_CLIENT);
  if (instance == nullptr) return DV_ERR_NONSPECIFIC;
  if (!instance->streamInitialised) return DV_ERR_NOTSUPPORTED;
  *stream = &instance->stream;
  return DV_ERR_OK;
}

void Channel_FreeCallbackRecord(VfwCallbackRecord* record, DWORD record16) {
  if (record16 != 0) {
    WOWGetVDMPointerUnfix(record16);
    WOWGlobalUnlockFree16(record16);
  } else {
    delete record;
  }
}
