// The capture frame engine: three overlapped reads kept outstanding on the driver's video stream, each finished
// read turned into the next queued buffer and announced through the callback driver, the late-frame timer, the
// reopen of a lost camera every second, and single frames. User mode: the stream messages run on the
// application's threads, completions and retries on dispatcher 1's thread, late-frame ticks on dispatcher 2's.
#include "capture_engine.h"

#include <win32/text_conversion.h>

#include <cstdlib>
#include <new>

namespace {

CaptureHeaderRecord* RecordOf(const VIDEOHDR* header) {
  return reinterpret_cast<CaptureHeaderRecord*>(header->dwReserved[0]);
}

// The streaming flag is written under the slot lock and read by the callbacks without one.
void SetStreaming(CaptureStreamContext* stream, LONG on) { __atomic_store_n(&stream->streaming, on, __ATOMIC_SEQ_CST); }
bool Streaming(const CaptureStreamContext* stream) {
  return __atomic_load_n(&stream->streaming, __ATOMIC_SEQ_CST) != 0;
}

LPARAM RecordAddress(const CaptureStreamContext* stream) {
  return stream->record16 != 0 ? static_cast<LPARAM>(stream->record16) : reinterpret_cast<LPARAM>(stream->record);
}

// Sets a one-shot timer to fire `units100ns` (100 ns units) from now.
bool SetTimerIn(HANDLE timer, int64_t units100ns) {
  LARGE_INTEGER due;
  due.QuadPart = -units100ns;
  return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != FALSE;
}

// ---- The ready queue ---------------------------------------------------------------------------------------------

VIDEOHDR* QueuePop(CaptureStreamContext* stream) {
  EnterCriticalSection(&stream->queueLock);
  VIDEOHDR* header = stream->queueHead;
  if (header != nullptr) {
    stream->queueHead = RecordOf(header)->next;
    RecordOf(header)->next = nullptr;
    --stream->queued;
    header->dwFlags &= ~VHDR_INQUEUE;
  }
  LeaveCriticalSection(&stream->queueLock);
  return header;
}

void QueuePushFront(CaptureStreamContext* stream, VIDEOHDR* header) {
  EnterCriticalSection(&stream->queueLock);
  header->dwFlags = (header->dwFlags & ~VHDR_DONE) | VHDR_INQUEUE;
  header->dwBytesUsed = 0;
  RecordOf(header)->next = stream->queueHead;
  stream->queueHead = header;
  ++stream->queued;
  LeaveCriticalSection(&stream->queueLock);
}

// Takes a header out of the queue wherever it stands; true when it was queued.
bool QueueRemove(CaptureStreamContext* stream, VIDEOHDR* header) {
  bool found = false;
  EnterCriticalSection(&stream->queueLock);
  for (VIDEOHDR** link = &stream->queueHead; *link != nullptr; link = &RecordOf(*link)->next) {
    if (*link != header) continue;
    *link = RecordOf(header)->next;
    RecordOf(header)->next = nullptr;
    --stream->queued;
    header->dwFlags &= ~VHDR_INQUEUE;
    found = true;
    break;
  }
  LeaveCriticalSection(&stream->queueLock);
  return found;
}

// ---- Timers ------------------------------------------------------------------------------------------------------

void OnFrameTimer(void* context, int cancelled);
void OnSignal(void* context, int cancelled);

// One frame period from now, registered with dispatcher 2 unless its registration still waits. Timer lock held.
bool ArmFrameTimer(CaptureStreamContext* stream) {
  if (!SetTimerIn(stream->frameTimer, int64_t{stream->format.FramePeriod} * 10'000)) return false;
  if (stream->frameTimerWaiting) return true;
  if (!WaitDispatcher_Register(&stream->ticks, OnFrameTimer, stream->frameTimerContext, stream->frameTimer))
    return false;
  stream->frameTimerWaiting = 1;
  return true;
}

// 1.5 frame periods from now, without registering again. Timer lock held.
void RearmFrameTimer(CaptureStreamContext* stream) {
  const uint32_t period = stream->format.FramePeriod;
  CancelWaitableTimer(stream->frameTimer);
  SetTimerIn(stream->frameTimer, (int64_t{period} + period / 2) * 10'000);
}

void OnFrameTimer(void* context, int cancelled) {
  auto* callback = static_cast<CaptureCallbackContext*>(context);
  CaptureStreamContext* stream = callback->stream;
  EnterCriticalSection(&stream->timerLock);
  stream->frameTimerWaiting = 0;
  if (!cancelled && Streaming(stream) && callback == stream->frameTimerContext) {
    ++stream->skipped;
    Capture_Notify(stream, CBDRV_ERROR, stream->skipped);
    ArmFrameTimer(stream);
  }
  LeaveCriticalSection(&stream->timerLock);
}

// A reopen attempt one second from now. Slot lock held.
void ArmRetry(CaptureStreamContext* stream) {
  SetTimerIn(stream->retryTimer, CAPTURE_RETRY_100NS);
  if (stream->retryWaiting) return;
  if (WaitDispatcher_Register(&stream->reads, OnSignal, stream->retryContext, stream->retryTimer))
    stream->retryWaiting = 1;
}

// ---- Reads -------------------------------------------------------------------------------------------------------

// Registers a slot whose read was just issued. Slot lock held.
bool RegisterSlot(CaptureStreamContext* stream, uint32_t slot) {
  if (!WaitDispatcher_Register(&stream->reads, OnSignal, stream->readContexts[slot],
                               FrameRead_Overlapped(stream->slots[slot])->hEvent))
    return false;
  stream->slotWaiting[slot] = 1;
  ++stream->outstanding;
  return true;
}

// Issues the reads of every slot whose last read has been served (a slot whose read the driver still holds from
// before a stop is counted as outstanding and served when it completes), then runs the stream. True when all
// three are out and the stream runs.
bool IssueReads(CaptureStreamContext* stream) {
  bool allOut = true;
  EnterCriticalSection(&stream->slotLock);
  stream->outstanding = 0;
  for (uint32_t slot = 0; slot < CAPTURE_READ_SLOTS; ++slot) {
    if (stream->slotWaiting[slot]) {
      ++stream->outstanding;
      continue;
    }
    if (FrameRead_Issue(stream->slots[slot]) != 0 || !RegisterSlot(stream, slot)) {
      allOut = false;
      break;
    }
  }
  LeaveCriticalSection(&stream->slotLock);
  return allOut && VfwClient_StepState(stream->client, nullptr, VFW_STATE_RUN);
}

// The device is gone: shut the client down; once nothing is outstanding, retry in a second. Slot lock held.
void LoseDevice(CaptureStreamContext* stream) {
  __atomic_store_n(&stream->deviceLost, 1, __ATOMIC_SEQ_CST);
  VfwClient_Shutdown(stream->client, nullptr);
  if (stream->outstanding == 0) ArmRetry(stream);
}

void Recover(CaptureStreamContext* stream) {
  if (!VfwClient_Reopen(stream->client, stream->camera, &stream->format)) {
    EnterCriticalSection(&stream->slotLock);
    ArmRetry(stream);
    LeaveCriticalSection(&stream->slotLock);
    return;
  }
  __atomic_store_n(&stream->deviceLost, 0, __ATOMIC_SEQ_CST);
  if (IssueReads(stream)) return;
  // The camera went again before a read could start: nothing would ever call back, so retry.
  EnterCriticalSection(&stream->slotLock);
  if (stream->outstanding == 0) LoseDevice(stream);
  LeaveCriticalSection(&stream->slotLock);
}

bool IsStale(const CaptureStreamContext* stream, uint32_t slot) {
  if (slot == stream->lastSlot) return false;
  const FrameReadRequest* next = stream->slots[(slot + 1) % CAPTURE_READ_SLOTS];
  return next->overlapped.Internal != STATUS_PENDING;
}

// Fills the next queued header from a finished read; true when one was filled.
bool TakeFrame(CaptureStreamContext* stream, FrameReadRequest* request, CaptureHeaderRecord** filled) {
  uint32_t length = 0;
  uint8_t* data = nullptr;
  if (FrameRead_GetLength(request, &length) != 0 || FrameRead_GetData(request, &data) != 0) return false;
  VIDEOHDR* header = QueuePop(stream);
  if (header == nullptr) return false;
  CaptureHeaderRecord* record = RecordOf(header);
  const uint32_t now = GetTickCount();
  if (!stream->haveFirstFrame) {
    stream->haveFirstFrame = 1;
    stream->firstTick = now;
  }
  header->dwTimeCaptured = now - stream->firstTick;
  if (!FramePath_Process(&stream->path, length, data, header->dwBufferLength, record->data)) {
    QueuePushFront(stream, header);
    return false;
  }
  header->dwFlags |= VHDR_DONE | VHDR_KEYFRAME;
  header->dwBytesUsed = header->dwBufferLength;
  *filled = record;
  return true;
}

void OnReadDone(CaptureStreamContext* stream, uint32_t slot) {
  if (stream->deviceLost) {
    EnterCriticalSection(&stream->slotLock);
    const bool drained = stream->outstanding == 0;
    LeaveCriticalSection(&stream->slotLock);
    if (drained) Recover(stream);
    return;
  }
  if (!IsStale(stream, slot)) {
    stream->lastSlot = static_cast<uint8_t>(slot);
    CaptureHeaderRecord* filled = nullptr;
    if (TakeFrame(stream, stream->slots[slot], &filled)) Capture_Notify(stream, CBDRV_DATA, filled->header16);
    EnterCriticalSection(&stream->timerLock);
    RearmFrameTimer(stream);
    LeaveCriticalSection(&stream->timerLock);
  }
  if (stream->deviceLost) return;
  EnterCriticalSection(&stream->slotLock);
  const uint8_t result = FrameRead_Issue(stream->slots[slot]);
  if (result == RESULT_DEVICE_FAILED) {
    LoseDevice(stream);
  } else if (result == 0) {
    RegisterSlot(stream, slot);
  }
  LeaveCriticalSection(&stream->slotLock);
}

// Dispatcher 1: a read completion or the retry timer. A registration served after streaming stopped (or at the
// dispatcher's stop) only confirms the stop.
void OnSignal(void* context, int cancelled) {
  auto* callback = static_cast<CaptureCallbackContext*>(context);
  CaptureStreamContext* stream = callback->stream;
  EnterCriticalSection(&stream->slotLock);
  if (callback->kind == CAPTURE_KIND_RETRY) {
    stream->retryWaiting = 0;
  } else {
    stream->slotWaiting[callback->slot] = 0;
    if (stream->outstanding > 0) --stream->outstanding;
  }
  if (cancelled || !Streaming(stream)) {
    SetEvent(stream->stopEvent);
    LeaveCriticalSection(&stream->slotLock);
    return;
  }
  ++stream->serving;
  LeaveCriticalSection(&stream->slotLock);

  if (callback->kind == CAPTURE_KIND_RETRY) {
    Recover(stream);
  } else {
    OnReadDone(stream, callback->slot);
  }

  EnterCriticalSection(&stream->slotLock);
  --stream->serving;
  if (!Streaming(stream)) SetEvent(stream->stopEvent);
  LeaveCriticalSection(&stream->slotLock);
}

// ---- Resources ---------------------------------------------------------------------------------------------------

CaptureCallbackContext* NewContext(CaptureStreamContext* stream, uint32_t slot, uint32_t kind) {
  return new (std::nothrow) CaptureCallbackContext{stream, slot, kind};
}

void DestroyResources(CaptureStreamContext* stream) {
  // Registrations still waiting are called with cancelled set; streaming is off by now, so they only confirm.
  WaitDispatcher_Stop(&stream->reads);
  WaitDispatcher_Stop(&stream->ticks);
  for (FrameReadRequest*& request : stream->slots) {
    if (request == nullptr) continue;
    // The stopped stream gives its reads back; the record is not freed under a read the driver still holds.
    if (request->idle == 0 && request->overlapped.Internal == STATUS_PENDING)
      WaitForSingleObject(request->overlapped.hEvent, CAPTURE_DRAIN_WAIT_MS);
    if (FrameRead_Free(request) != 0) break;
    request = nullptr;
  }
  if (stream->frameTimer != nullptr) {
    CancelWaitableTimer(stream->frameTimer);
    CloseHandle(stream->frameTimer);
  }
  if (stream->retryTimer != nullptr) {
    CancelWaitableTimer(stream->retryTimer);
    CloseHandle(stream->retryTimer);
  }
  if (stream->stopEvent != nullptr) CloseHandle(stream->stopEvent);
  if (stream->locksReady) {
    DeleteCriticalSection(&stream->queueLock);
    DeleteCriticalSection(&stream->timerLock);
    DeleteCriticalSection(&stream->slotLock);
  }
  for (CaptureCallbackContext*& context : stream->readContexts) delete context;
  delete stream->retryContext;
  delete stream->frameTimerContext;
  stream->frameTimer = stream->retryTimer = stream->stopEvent = nullptr;
  stream->locksReady = 0;
}

uint32_t CreateResources(CaptureStreamContext* stream, uint32_t capacity) {
  if (!WaitDispatcher_Start(&stream->reads) || !WaitDispatcher_Start(&stream->ticks)) return DV_ERR_NOTSUPPORTED;
  stream->stopEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (stream->stopEvent == nullptr) return DV_ERR_NONSPECIFIC;
  for (uint32_t slot = 0; slot < CAPTURE_READ_SLOTS; ++slot) {
    if (FrameRead_Alloc(stream->client, &stream->slots[slot], capacity) != 0) return DV_ERR_NONSPECIFIC;
    stream->readContexts[slot] = NewContext(stream, slot, CAPTURE_KIND_READ);
    if (stream->readContexts[slot] == nullptr) return DV_ERR_NONSPECIFIC;
  }
  stream->retryContext = NewContext(stream, 0, CAPTURE_KIND_RETRY);
  stream->frameTimerContext = NewContext(stream, 0, CAPTURE_KIND_FRAME_TIMER);
  if (stream->retryContext == nullptr || stream->frameTimerContext == nullptr) return DV_ERR_NOMEM;
  InitializeCriticalSection(&stream->queueLock);
  InitializeCriticalSection(&stream->timerLock);
  InitializeCriticalSection(&stream->slotLock);
  stream->locksReady = 1;
  stream->frameTimer = CreateWaitableTimer(nullptr, TRUE, nullptr);
  stream->retryTimer = CreateWaitableTimer(nullptr, TRUE, nullptr);
  if (stream->frameTimer == nullptr || stream->retryTimer == nullptr) return DV_ERR_NONSPECIFIC;
  return DV_ERR_OK;
}

}  // namespace

// ---- The callback driver -------------------------------------------------------------------------------------------

uint32_t Capture_OpenCallbackDriver(CaptureStreamContext* stream, const char* name) {
  WCHAR wide[20];
  if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 20) == 0) return 1;
  HDRVR driver = OpenDriver(wide, nullptr, CBDRV_TAG);
  // Some driver layers take the name as the library keeps it.
  if (driver == nullptr) driver = OpenDriver(reinterpret_cast<LPCWSTR>(name), nullptr, CBDRV_TAG);
  if (driver == nullptr) return 1;
  stream->callbackDriver = driver;
  if (Capture_Notify(stream, CBDRV_OPEN, 0) == 0) {
    CloseDriver(driver, 0, CBDRV_TAG);
    stream->callbackDriver = nullptr;
    return 1;
  }
  return 0;
}

uint32_t Capture_Notify(CaptureStreamContext* stream, UINT message, DWORD parameter) {
  if (message < CBDRV_OPEN || message > CBDRV_ERROR || stream->callbackDriver == nullptr) return 0;
  stream->record->parameter = parameter;
  return SendDriverMessage(stream->callbackDriver, message, RecordAddress(stream), CBDRV_TAG) != 0 ? 1 : 0;
}

uint32_t Capture_CloseCallbackDriver(CaptureStreamContext* stream) {
  if (stream->callbackDriver == nullptr) return 0;
  stream->record->parameter = 0;
  const LRESULT answer = SendDriverMessage(stream->callbackDriver, CBDRV_CLOSE, RecordAddress(stream), CBDRV_TAG);
  CloseDriver(stream->callbackDriver, 0, CBDRV_TAG);
  stream->callbackDriver = nullptr;
  return answer == 0 ? 1 : 0;
}

// ---- Stream messages -----------------------------------------------------------------------------------------------

uint32_t Capture_Init(CaptureStreamContext* stream, const VIDEO_STREAM_INIT_PARMS* parms, VfwStreamClient* client,
                      const char* name, VfwCallbackRecord* record, DWORD record16, const FramePath* path,
                      VideoFormatRecord* cameraFormat, uint32_t* cachedState, uint32_t camera) {
  *stream = CaptureStreamContext{};
  stream->client = client;
  stream->record = record;
  stream->record16 = record16;
  stream->camera = camera;
  record->stream = *parms;
  stream->path = *path;
  stream->format = *cameraFormat;

  if (!VfwClient_StepState(client, cachedState, VFW_STATE_STOP)) return DV_ERR_NONSPECIFIC;
  stream->ownPeriod = cameraFormat->FramePeriod;
  // The application's rate in whole milliseconds; a rate faster than one frame a millisecond counts as 1 ms, so
  // the late-frame timer never runs at 0 ms.
  const uint32_t period = parms->dwMicroSecPerFrame / 1000;
  stream->format.FramePeriod = period != 0 ? period : 1;
  if (VfwClient_ProposeFormat(client, &stream->format) != 0 || VfwClient_SetFormat(client, &stream->format) != 0)
    return DV_ERR_NONSPECIFIC;
  if (!VfwClient_StepState(client, cachedState, VFW_STATE_PAUSE)) return DV_ERR_NONSPECIFIC;

  uint32_t result = CreateResources(stream, cameraFormat->ImageSize);
  if (result == DV_ERR_OK && Capture_OpenCallbackDriver(stream, name) != 0) result = DV_ERR_NONSPECIFIC;
  if (result != DV_ERR_OK) {
    DestroyResources(stream);
    *stream = CaptureStreamContext{};
  }
  return result;
}

uint32_t Capture_Fini(CaptureStreamContext* stream, VfwCallbackRecord** record, DWORD* record16,
                      VideoFormatRecord* cameraFormat, uint32_t* cachedState) {
  // Callbacks must be quiet before anything they use goes.
  if (Streaming(stream)) Capture_Stop(stream);
  uint32_t result = DV_ERR_OK;
  if (!stream->deviceLost) {
    if (VfwClient_StepState(stream->client, cachedState, VFW_STATE_STOP)) {
      cameraFormat->FramePeriod = stream->ownPeriod;
      if (VfwClient_ProposeFormat(stream->client, cameraFormat) != 0 ||
          VfwClient_SetFormat(stream->client, cameraFormat) != 0)
        result = DV_ERR_NONSPECIFIC;
    } else {
      result = DV_ERR_NONSPECIFIC;
    }
  }
  // Headers the application did not unprepare: their records go with the stream (a later unprepare finds no
  // stream), and a 16-bit caller's fixes with them.
  while (stream->prepared > 0) {
    VIDEOHDR* header = stream->preparedHeaders[stream->prepared - 1];
    const DWORD header16 = RecordOf(header)->header16;
    Capture_UnprepareHeader(stream, header);
    if (stream->record16 != 0) Vfw_ReleaseHeader16(header, header16);
  }
  std::free(stream->preparedHeaders);
  DestroyResources(stream);
  Capture_CloseCallbackDriver(stream);
  *record = stream->record;
  *record16 = stream->record16;
  if (stream->record != nullptr) stream->record->stream = VIDEO_STREAM_INIT_PARMS{};
  *stream = CaptureStreamContext{};
  return result;
}

uint32_t Capture_PrepareHeader(CaptureStreamContext* stream, VIDEOHDR* header, uint8_t* data, DWORD header16) {
  for (DWORD_PTR& reserved : header->dwReserved) reserved = 0;
  if (stream->prepared == stream->preparedRoom) {
    const uint32_t room = stream->preparedRoom != 0 ? stream->preparedRoom * 2 : 32;
    void* grown = std::realloc(stream->preparedHeaders, sizeof(VIDEOHDR*) * room);
    if (grown == nullptr) return DV_ERR_NONSPECIFIC;
    stream->preparedHeaders = static_cast<VIDEOHDR**>(grown);
    stream->preparedRoom = room;
  }
  auto* record = new (std::nothrow) CaptureHeaderRecord{header16, nullptr, data};
  if (record == nullptr) return DV_ERR_NONSPECIFIC;
  header->dwReserved[0] = reinterpret_cast<DWORD_PTR>(record);
  stream->preparedHeaders[stream->prepared++] = header;
  return DV_ERR_OK;
}

uint32_t Capture_UnprepareHeader(CaptureStreamContext* stream, VIDEOHDR* header) {
  CaptureHeaderRecord* record = RecordOf(header);
  if (record == nullptr) return DV_ERR_OK;
  // A header the application takes back while it is still queued leaves the queue first, so the engine never
  // fills a buffer that is no longer the application's to lend.
  QueueRemove(stream, header);
  delete record;
  header->dwReserved[0] = 0;
  for (uint32_t i = 0; i < stream->prepared; ++i) {
    if (stream->preparedHeaders[i] != header) continue;
    stream->preparedHeaders[i] = stream->preparedHeaders[--stream->prepared];
    break;
  }
  return DV_ERR_OK;
}

uint32_t Capture_AddBuffer(CaptureStreamContext* stream, VIDEOHDR* header) {
  // A header the engine did not prepare has no record to chain it through.
  if ((header->dwFlags & VHDR_PREPARED) == 0 || RecordOf(header) == nullptr) return DV_ERR_UNPREPARED;
  if ((header->dwFlags & VHDR_INQUEUE) != 0) return DV_ERR_NONSPECIFIC;
  header->dwBytesUsed = 0;
  header->dwFlags = (header->dwFlags & ~VHDR_DONE) | VHDR_INQUEUE;
  RecordOf(header)->next = nullptr;
  EnterCriticalSection(&stream->queueLock);
  VIDEOHDR** link = &stream->queueHead;
  while (*link != nullptr) link = &RecordOf(*link)->next;
  *link = header;
  ++stream->queued;
  LeaveCriticalSection(&stream->queueLock);
  return DV_ERR_OK;
}

uint32_t Capture_Start(CaptureStreamContext* stream) {
  EnterCriticalSection(&stream->slotLock);
  SetStreaming(stream, 1);
  LeaveCriticalSection(&stream->slotLock);
  EnterCriticalSection(&stream->timerLock);
  stream->skipped = 0;
  LeaveCriticalSection(&stream->timerLock);
  if (!IssueReads(stream)) {
    EnterCriticalSection(&stream->slotLock);
    SetStreaming(stream, 0);
    LeaveCriticalSection(&stream->slotLock);
    return DV_ERR_NONSPECIFIC;
  }
  if (stream->prepared >= CAPTURE_TIMER_MIN_HEADERS) {
    EnterCriticalSection(&stream->timerLock);
    const bool armed = ArmFrameTimer(stream);
    LeaveCriticalSection(&stream->timerLock);
    if (!armed) return DV_ERR_NONSPECIFIC;
  }
  return DV_ERR_OK;
}

uint32_t Capture_Stop(CaptureStreamContext* stream) {
  if (Streaming(stream)) {
    EnterCriticalSection(&stream->slotLock);
    ResetEvent(stream->stopEvent);
    SetStreaming(stream, 0);
    // Something will confirm the stop: a callback being served, or a registration that will be.
    bool confirmed = stream->serving != 0 || stream->retryWaiting != 0;
    for (int waiting : stream->slotWaiting) confirmed = confirmed || waiting != 0;
    LeaveCriticalSection(&stream->slotLock);
    if (confirmed) WaitForSingleObject(stream->stopEvent, INFINITE);
  }
  return VfwClient_StepState(stream->client, nullptr, VFW_STATE_PAUSE) ? DV_ERR_OK : DV_ERR_NONSPECIFIC;
}

uint32_t Capture_Reset(CaptureStreamContext* stream) {
  while (VIDEOHDR* header = QueuePop(stream)) {
    if (RecordOf(header) != nullptr) Capture_Notify(stream, CBDRV_DATA, RecordOf(header)->header16);
  }
  return DV_ERR_OK;
}

uint32_t Capture_GetError(CaptureStreamContext* stream, DWORD* error, DWORD* skipped) {
  EnterCriticalSection(&stream->timerLock);
  if (error != nullptr) *error = stream->error;
  if (skipped != nullptr) *skipped = stream->skipped;
  LeaveCriticalSection(&stream->timerLock);
  return DV_ERR_OK;
}

uint32_t Capture_GrabFrame(VfwStreamClient* client, FramePath* path, FrameReadRequest* request, VIDEOHDR* header,
                           uint8_t* data, uint32_t* cachedState) {
  header->dwBytesUsed = 0;
  if (*cachedState != VFW_STATE_RUN && !VfwClient_StepState(client, cachedState, VFW_STATE_RUN))
    return DV_ERR_NONSPECIFIC;
  uint32_t length = 0;
  uint8_t* frame = nullptr;
  if (FrameRead_Sync(request, &length, &frame) != 0) return DV_ERR_NONSPECIFIC;
  if (!FramePath_Process(path, length, frame, header->dwBufferLength, data)) return DV_ERR_NONSPECIFIC;
  header->dwBytesUsed = header->dwBufferLength;
  return DV_ERR_OK;
}
