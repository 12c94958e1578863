// The Video for Windows capture driver inside the camera library: the channels Video for Windows opens
// (external-in and in), the per-camera instance they share, its binding to a camera, and the driver messages of
// a channel. The two exported driver procedures (vfw_driver.cpp) route here. User mode, on the application's
// threads; the capture engine's own threads touch only the instance's stream context.
#pragma once

#include <win32.h>
#include <vfw/capture.h>
#include <qdc518/video_requests.h>

#include <cstddef>
#include <cstdint>

#include "capture_engine.h"
#include "frame_path.h"
#include "video_stream_client.h"

// The record the forwarding driver passes with DRV_OPEN and DRV_CONFIGURE.
struct VfwOpenRecord {
  DWORD reserved;
  DWORD productId;  // 0 = any camera
  DWORD vendorId;   // 0 = any camera
  DWORD name;       // the callback driver's name: flat, or a 16:16 address on the 16-bit entry
  DWORD nameLength;
};
static_assert(sizeof(VfwOpenRecord) == 20 && offsetof(VfwOpenRecord, name) == 12);

constexpr uint32_t VFW_CALLBACK_NAME_MAX = 13;
constexpr uint32_t VFW_CALLBACK_NAME_ROOM = 52;
// What DRV_OPEN answers for an open without VIDEO_OPEN_PARMS (configuration only), and DRV_CLOSE accepts.
constexpr uint32_t VFW_CONFIGURE_ONLY_ID = 0xFFFF;

// One camera binding, shared by the external-in and in channels opened on it. Zero when made.
struct VfwChannelInstance {
  uint32_t externalInId;  // the driver handle of the open that holds the slot; 0 = free
  uint32_t inId;
  VideoFormatRecord output;  // what the application receives
  uint32_t vendorId;
  uint32_t productId;
  alignas(4) char callbackName[VFW_CALLBACK_NAME_ROOM];
  CaptureStreamContext stream;
  VfwChannelInstance* next;
  VfwChannelInstance* previous;
  int cameraFromLock;
  VfwStreamClient* client;
  FrameReadRequest* request;  // single frames and format changes
  uint32_t camera;
  VideoFormatRecord cameraFormat;  // what the driver's stream is opened with
  FramePath path;
  int deviceClosed;
  int streamInitialised;
  uint32_t cachedState;
};

// Channel_Find's wishes.
enum : uint32_t {
  CHANNEL_NEED_CLIENT = 1,
  CHANNEL_FREE_SLOT = 2,
  CHANNEL_IN_SLOT = 4,
  CHANNEL_EXTERNAL_IN_SLOT = 8,
};

// The channel list's start-up and teardown (the list lock; every instance left open finished and freed).
void Channel_Startup();
void Channel_CloseAll();

// The instance holding `id` in one slot, meeting the wishes (null otherwise). With CHANNEL_FREE_SLOT the id is 0
// and the first instance with a free slot is found.
VfwChannelInstance* Channel_Find(uint32_t id, uint32_t wishes);
// DRV_OPEN: the channel id, 0 (the error in parms->dwError) or VFW_CONFIGURE_ONLY_ID.
uint32_t Channel_Open(uint32_t driver, const VfwOpenRecord* record, const char* name, VIDEO_OPEN_PARMS* parms);
// DRV_CLOSE: 1, or 0 for an unknown id or an unbind that failed.
uint32_t Channel_Close(uint32_t id);
// 1 when a camera was opened, probed and bound to a format.
int Channel_Bind(VfwChannelInstance* instance, uint32_t vendor, uint32_t product);
// DRV_CONFIGURE: 1 without an open record, else 0 once the dialog closed.
uint32_t Channel_Configure(const VfwOpenRecord* record);

// Channel messages: DV_ERR_* results.
uint32_t VfwChannelDialog(uint32_t id, HWND parent, uint32_t flags);
uint32_t VfwFrameMessage(uint32_t id, VIDEOHDR* header, uint8_t* data);
// DVM_STREAM_INIT: `taken` says whether the stream now holds the callback record (else the caller frees it).
uint32_t Channel_StreamInit(uint32_t id, const VIDEO_STREAM_INIT_PARMS* parms, VfwCallbackRecord* record,
                            DWORD record16, int* taken);
// DVM_STREAM_FINI: the record the stream held is handed back in *record (null when none).
uint32_t Channel_StreamFini(uint32_t id, VfwCallbackRecord** record, DWORD* record16);
// The stream of a bound channel in either slot for the other stream messages: the result to answer when there is
// none (1 for no channel, 17 for a stream not initialised), else 0 and *stream.
uint32_t Channel_Stream(uint32_t id, CaptureStreamContext** stream);

// Frees a callback record the way it was made (a 16-bit global block when record16 is set).
void Channel_FreeCallbackRecord(VfwCallbackRecord* record, DWORD record16);

// The dialogs of the driver. Until the dialogs are part of the library these hooks are absent and every dialog
// answers as if the user had pressed Cancel.
struct VfwVideoFormatChoice {
  VideoFormatRecord output;  // in: the current output format; out: the one chosen
  uint32_t camera;           // in: the bound camera; out: the one chosen
  int cameraFromLock;
  uint32_t vendorId;
  uint32_t productId;
};
// 1 when the user chose OK.
__attribute__((weak)) int VfwDialog_VideoFormat(HWND parent, VfwVideoFormatChoice* choice);
__attribute__((weak)) void VfwDialog_VideoSource(HWND parent, VfwStreamClient* client, int uncompressed24);
__attribute__((weak)) void VfwDialog_DriverInformation(uint32_t vendorId, uint32_t productId);

// Routes one driver message to its handler; with `wow` every pointer argument is a 16:16 address.
LRESULT VfwDriverProc(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM lParam1, LPARAM lParam2, int wow);
