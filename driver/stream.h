// The video capture pin: the handlers of every stream request block the front end dispatches (information,
// open and close, the STOP / PAUSE / RUN state machine, formats, clock, properties, events, power), paced
// delivery of frames into queued reads with time stamps, device-property routing and the no-signal watchdog.
// Handlers run at passive level under the front end's serialisation; the frame path on the worker thread; the
// watchdog in the timer DPC.
#pragma once

#include <ntkernel.h>
#include <ks/video.h>

#include "ksutility.h"

struct DeviceExtension;

// Pool tag "strm" of the stream contexts.
constexpr ULONG STREAM_POOL_TAG = 0x6D727473;

// The no-signal time: when no frame has been offered for this long while a stream is paused or running, waiting
// reads are completed with an empty frame.
constexpr ULONG STREAM_NO_SIGNAL_MS = 2500;

// Bytes of media-specific data behind each stream header: one KS_FRAME_INFO.
constexpr ULONG STREAM_HEADER_MEDIA_SPECIFIC = sizeof(KS_FRAME_INFO);

// The fill of an empty frame (no signal) and of a frame too long for the image size.
constexpr UCHAR STREAM_FILL_NO_SIGNAL = 0xFF;
constexpr UCHAR STREAM_FILL_OVERSIZE = 0xFA;

// One open instance of the stream.
struct StreamContext {
  PHW_STREAM_OBJECT StreamObject;
  ULONG State;          // KSSTATE_STOP, KSSTATE_PAUSE or KSSTATE_RUN
  HANDLE MasterClock;   // NULL when none
  ULONG FramePending;   // a frame arrived while no read was waiting
  KSUtilitySRBQueue ReadQueue;
  ULONGLONG LastSystemTime;  // of the last master-clock query
  ULONGLONG LastStreamTime;  // 100 ns; 0 when the clock answered a value with its upper half all ones
  ULONGLONG NextDue;         // stream time of the next frame (0 = not yet set)
  ULONGLONG FramePeriod;     // 100 ns
  ULONG MsNextDue;
  ULONG MsPreviousDue;
  ULONG MsLastCall;
  ULONG MsPeriod;
  KS_DATAFORMAT_VIDEOINFOHEADER Format;
  KS_FRAME_INFO FrameInfo;  // copied behind every delivered frame's header; PictureNumber and DropCount live here
  StreamContext* Next;
  ULONG Reserved[2];  // unused: the record keeps its allocation size
};
static_assert(sizeof(StreamContext) == 304 && offsetof(StreamContext, LastSystemTime) == 24 &&
              offsetof(StreamContext, MsNextDue) == 56 && offsetof(StreamContext, Format) == 72 &&
              offsetof(StreamContext, FrameInfo) == 224 && offsetof(StreamContext, Next) == 288);

// SRB handlers.
VOID Stream_SRB_Initialise(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_SRB_UnInitialise(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_InitialiseComplete(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_GetInfo(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_GetDataIntersection(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_Open(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_Close(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_SetState(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_GetState(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_SetClock(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_ProposeDataFormat(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_SetDataFormat(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_ReadFrame(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_GetStreamProperty(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_SetStreamProperty(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_GetProperty(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_SetProperty(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
VOID Stream_ChangePowerState(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);

// The layer's life, the companion's event routine and events, cancels, the frame path and the watchdog.
NTSTATUS Stream_Initialise(DeviceExtension* extension);
VOID Stream_Terminate(DeviceExtension* extension);
VOID Stream_SetEventFn(DeviceExtension* extension, PHW_EVENT_ROUTINE deviceEventRoutine);
NTSTATUS Stream_EventFn(DeviceExtension* extension, PHW_EVENT_DESCRIPTOR descriptor);
BOOLEAN Stream_CancelFrameRequest(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
// A processed frame (the frame buffer manager's reserved buffer, valid for the call) or, from the watchdog,
// NULL and 0. Worker thread.
VOID Stream_FrameAvailable(DeviceExtension* extension, PUCHAR frame, ULONG length);
BOOLEAN Stream_RequestsQueued(DeviceExtension* extension);
VOID Stream_WatchdogTimer(DeviceExtension* extension, ULONG driverTime);

BOOLEAN mRequestFormat(DeviceExtension* extension, const KS_DATAFORMAT_VIDEOINFOHEADER* format, ULONG streamNumber,
                       StreamContext* context);

// Pacing and time stamps.
VOID StreamTime_StreamStart(StreamContext* context, ULONG framePeriod);
ULONG StreamTime_StreamTiming(DeviceExtension* extension, StreamContext* context);
VOID StreamTime_StreamFrameDone(StreamContext* context, PKSSTREAM_HEADER header);
ULONG mGetMSAccurateTime();
// The two pacing decisions on explicit times: the millisecond clock at `now` (TRUE when a frame is due), and the
// master clock at stream time `streamTime` (the number of frame periods due).
BOOLEAN mStreamTime_MsDue(StreamContext* context, ULONG now);
ULONG mStreamTime_ClockDue(StreamContext* context, ULONGLONG streamTime);
