// The capture frame engine: the Video for Windows stream messages of a channel's in channel. It keeps three
// overlapped frame reads outstanding on the driver's video stream, turns each finished read into the next buffer
// the application queued, has the forwarding driver call the application back, watches for late frames, reopens
// a lost camera every second and takes single frames. User mode: stream messages on the application's threads,
// read completions and retries on one dispatcher thread, late-frame ticks on another.
#pragma once

#include <win32.h>
#include <vfw/capture.h>
#include <qdc518/video_requests.h>

#include <cstddef>
#include <cstdint>

#include "frame_path.h"
#include "services.h"
#include "video_stream_client.h"

// The record the forwarding driver reads to call the application: its stream parameters, then the parameter of
// the message being sent.
struct VfwCallbackRecord {
  VIDEO_STREAM_INIT_PARMS stream;
  DWORD parameter;
};
static_assert(sizeof(VfwCallbackRecord) == 24 && offsetof(VfwCallbackRecord, parameter) == 20);

// The callback driver's messages (sent with CBDRV_TAG as lParam2) and the tag: "QDC", first letter lowest.
enum : UINT { CBDRV_OPEN = 0x4000, CBDRV_CLOSE = 0x4001, CBDRV_DATA = 0x4002, CBDRV_ERROR = 0x4003 };
constexpr uint32_t CBDRV_TAG = 'Q' | ('D' << 8) | ('C' << 16);
static_assert(CBDRV_TAG == 0x00434451);

constexpr uint32_t CAPTURE_READ_SLOTS = 3;
// The late-frame timer runs only with at least this many prepared headers.
constexpr uint32_t CAPTURE_TIMER_MIN_HEADERS = 25;
// How long a lost camera waits between reopen attempts (100 ns units) and how long a finishing stream waits for
// each read the driver still holds.
constexpr int64_t CAPTURE_RETRY_100NS = 10'000'000;
constexpr uint32_t CAPTURE_DRAIN_WAIT_MS = 5000;

struct CaptureStreamContext;

// What a dispatcher registration calls back with.
struct CaptureCallbackContext {
  CaptureStreamContext* stream;
  uint32_t slot;
  uint32_t kind;  // CAPTURE_KIND_READ, _FRAME_TIMER or _RETRY
};
enum : uint32_t { CAPTURE_KIND_READ = 0, CAPTURE_KIND_FRAME_TIMER = 1, CAPTURE_KIND_RETRY = 2 };

// The engine's record of a prepared header (its address in dwReserved[0]).
struct CaptureHeaderRecord {
  DWORD header16;         // the header's 16:16 address for 16-bit callers, else 0
  VIDEOHDR* next;         // the next header in the ready queue
  uint8_t* data;          // the flat address of the header's buffer
};
static_assert(sizeof(CaptureHeaderRecord) == 12);

// One per channel instance; zeroed when the stream is initialised and again when it is finished.
struct CaptureStreamContext {
  VfwStreamClient* client;
  LONG streaming;          // 1 between START and STOP; read by the callbacks without a lock
  uint32_t error;           // never set
  uint32_t skipped;         // frames the late-frame timer counted; reset by START
  uint32_t queued;          // headers in the ready queue
  VIDEOHDR* queueHead;
  WaitDispatcher reads;     // read completions and the retry timer
  WaitDispatcher ticks;     // the late-frame timer
  VfwCallbackRecord* record;
  DWORD record16;           // its 16:16 address for 16-bit callers, else 0
  HANDLE frameTimer;
  HANDLE retryTimer;
  FrameReadRequest* slots[CAPTURE_READ_SLOTS];
  CaptureCallbackContext* readContexts[CAPTURE_READ_SLOTS];
  CaptureCallbackContext* frameTimerContext;
  CaptureCallbackContext* retryContext;
  CRITICAL_SECTION queueLock;
  CRITICAL_SECTION timerLock;
  // Guards which registrations wait on dispatcher 1 (the slots' and the retry's), the count of reads outstanding
  // and the streaming flag's changes, so that START, STOP and the completions agree on who issues what.
  CRITICAL_SECTION slotLock;
  int locksReady;
  HANDLE stopEvent;
  uint32_t ownPeriod;       // the camera format's own frame period, put back at fini
  uint32_t firstTick;       // tick count of the first delivered frame
  int haveFirstFrame;
  uint8_t lastSlot;         // slot of the last delivered read
  HDRVR callbackDriver;
  uint32_t outstanding;     // reads outstanding
  uint32_t prepared;        // headers prepared
  FramePath path;           // a copy of the instance's frame path
  LONG deviceLost;
  VideoFormatRecord format;  // the camera format with the application's frame period
  uint32_t camera;
  int slotWaiting[CAPTURE_READ_SLOTS];  // the slot's read event is registered and its callback has not run
  int retryWaiting;                     // the retry timer is registered and its callback has not run
  int frameTimerWaiting;                // the late-frame timer is registered and its callback has not run
  uint32_t serving;                     // dispatcher 1 callbacks past their streaming check and not yet done
  VIDEOHDR** preparedHeaders;           // the headers prepared and not unprepared (`prepared` of them)
  uint32_t preparedRoom;
};

// ---- Stream messages: DV_ERR_* results ----------------------------------------------------------------------------

// `name` is the callback driver's (ANSI, at most 13 characters); `record` and `record16` the caller's callback
// record and its 16:16 address (0 for 32-bit callers). 0, 1, 17 or 18.
uint32_t Capture_Init(CaptureStreamContext* stream, const VIDEO_STREAM_INIT_PARMS* parms, VfwStreamClient* client,
                      const char* name, VfwCallbackRecord* record, DWORD record16, const FramePath* path,
                      VideoFormatRecord* cameraFormat, uint32_t* cachedState, uint32_t camera);
// Hands the callback record back (the caller frees it). Headers still prepared are unprepared. 0 or 1.
uint32_t Capture_Fini(CaptureStreamContext* stream, VfwCallbackRecord** record, DWORD* record16,
                      VideoFormatRecord* cameraFormat, uint32_t* cachedState);
uint32_t Capture_PrepareHeader(CaptureStreamContext* stream, VIDEOHDR* header, uint8_t* data, DWORD header16);
uint32_t Capture_UnprepareHeader(CaptureStreamContext* stream, VIDEOHDR* header);
uint32_t Capture_AddBuffer(CaptureStreamContext* stream, VIDEOHDR* header);
uint32_t Capture_Start(CaptureStreamContext* stream);
uint32_t Capture_Stop(CaptureStreamContext* stream);
uint32_t Capture_Reset(CaptureStreamContext* stream);
uint32_t Capture_GetError(CaptureStreamContext* stream, DWORD* error, DWORD* skipped);
// One frame for DVM_FRAME while no stream is initialised. 0 or 1.
uint32_t Capture_GrabFrame(VfwStreamClient* client, FramePath* path, FrameReadRequest* request, VIDEOHDR* header,
                           uint8_t* data, uint32_t* cachedState);

// Releases what a 16-bit caller's prepare fixed (the header and its buffer); the 16-bit entry's.
void Vfw_ReleaseHeader16(VIDEOHDR* header, DWORD header16);

// ---- The callback driver ------------------------------------------------------------------------------------------

// 0 when the driver named `name` opened and answered CBDRV_OPEN, else 1 (nothing left open).
uint32_t Capture_OpenCallbackDriver(CaptureStreamContext* stream, const char* name);
// Stores `parameter` at record byte 20 and sends `message`; 1 when the driver answered non-zero.
uint32_t Capture_Notify(CaptureStreamContext* stream, UINT message, DWORD parameter);
// CBDRV_CLOSE and CloseDriver; 1 when the close message was answered with zero.
uint32_t Capture_CloseCallbackDriver(CaptureStreamContext* stream);
