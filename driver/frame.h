// The frame buffer manager: the raw frame buffers the camera's video payload is collated into, the worker step
// that checks each complete frame and copies it into the reserved buffer for the stream, the state machine that
// follows the stream's open, start, stop and close, and the camera claim held for the stream.
// Everything runs at passive level except the collator (dispatch level) and the watchdog tick (timer DPC).
#pragma once

#include <ntkernel.h>
#include <ks/video.h>

#include "areas/frame_area.h"

struct DeviceExtension;

// Pool tag "frm " of the raw frame buffers and the reserved buffer.
constexpr ULONG FRAME_POOL_TAG = 0x206D7266;

// Raw frame buffers allocated per open.
constexpr ULONG FRAME_RAW_BUFFER_COUNT = 3;

// How long a stop waits for the raw buffers to come home, ms.
constexpr ULONG FRAME_STOP_WAIT_MS = 50;

NTSTATUS Frame_Initialise(DeviceExtension* extension);
VOID Frame_Terminate(DeviceExtension* extension);
NTSTATUS Frame_Acquire(DeviceExtension* extension);
VOID Frame_Release(DeviceExtension* extension);
// Opens the camera at the size of the stream's video format and allocates the buffers.
NTSTATUS Frame_Open(DeviceExtension* extension, const KS_DATAFORMAT_VIDEOINFOHEADER* format);
NTSTATUS Frame_Start(DeviceExtension* extension);
VOID Frame_Stop(DeviceExtension* extension);
VOID Frame_Close(DeviceExtension* extension);
// Takes the Excluder and answers the reserved buffer and its valid length (buffer NULL when the length is 0); the
// Excluder stays held until Frame_ReturnReservedBuffer.
VOID Frame_GetReservedBuffer(DeviceExtension* extension, PUCHAR* buffer, PULONG length);
VOID Frame_ReturnReservedBuffer(DeviceExtension* extension);
VOID Frame_Request(DeviceExtension* extension);
// Every 100 ms with the driver time in ms (dispatch level).
VOID Frame_WatchdogTimer(DeviceExtension* extension, ULONG driverTime);

// The frame callback given to the camera device (dispatch level): a payload, (payload, 0) for a packet rejected
// as corrupt, (NULL, 0) when packets have stopped.
VOID mFrame_PacketCollator(DeviceExtension* extension, PUCHAR payload, ULONG length);
// The worker step that processes one complete raw frame: argument 1 is the raw buffer, argument 2 the frame's
// length.
VOID mFrame_DataAvailable(DeviceExtension* extension, ULONG buffer, ULONG length);

// What the frame manager needs of the video stream: a processed frame offered on the worker thread, with the
// frame manager's Excluder held (the stream must not ask for the reserved buffer from inside it).
VOID Stream_FrameAvailable(DeviceExtension* extension, PUCHAR frame, ULONG length);
