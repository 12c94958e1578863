// The camera device's per-device area of the DeviceExtension: its locks, its four USB streams, the claim, the
// state the video packet path reads at dispatch level, the firmware patch transfer and what the bring-up learnt
// about the camera. Fields read at dispatch level are single words written with plain or interlocked stores.
#pragma once

#include <ntkernel.h>

#include "ksutility.h"

struct DeviceExtension;
struct UsbStream;
struct CameraInfo;

// Receives the camera's video payload while frames are wanted (dispatch level): (data, n) for n payload bytes,
// (data, 0) for a packet rejected as corrupt, (NULL, 0) when packets have stopped.
typedef VOID (*CAMERA_FRAME_CALLBACK)(DeviceExtension* extension, PUCHAR data, ULONG length);

// Switches the camera interface to an alternate setting and (re)starts the video and interrupt streams; given
// to the property handlers, which restart streaming when "Maximum Alternate" changes.
typedef NTSTATUS (*CAMERA_RESTART_FUNCTION)(DeviceExtension* extension, ULONG alternate);

// The firmware patch transfer: the bulk-out image upload that runs as a step on the device's worker thread
// while the bring-up waits for it.
struct CameraPatchTransfer {
  UsbStream* Stream;                // the bulk-out stream
  volatile LONG BytesToSend;        // image bytes not yet copied into a request
  volatile LONG BytesToConfirm;     // image bytes the camera has not yet taken
  volatile ULONG Offset;            // next image byte to send
  PUCHAR volatile Buffer;           // the image; cleared once every byte is confirmed or the transfer ends
  KEVENT DoneEvent;                 // notification event: every byte confirmed
  volatile ULONG Running;           // 1 while the transfer step runs and has not given up
  // Ours, beyond the transfer itself: the step and the waiting bring-up agree through these who may still
  // touch the image, so that it is never freed while the step or its stream can reach it.
  ULONG Length;                     // bytes announced in the header, sent over bulk out
  volatile LONG StepState;          // CAMERA_PATCH_STEP_*
  volatile LONG Generation;         // tells a stale queued step from the current one
  KEVENT StepEnded;                 // notification event: the step has finished with the image and the stream
};

struct CameraArea {
  KSUtilityExcluder Excluder;              // open, close, start, stop, claim
  KSUtilityExcluder BulkTransferExcluder;  // the patch transfer
  UsbStream* BulkInStream;                 // endpoint 0x82
  UsbStream* BulkOutStream;                // endpoint 0x05
  UsbStream* IsoStream;                    // endpoint 0x81
  UsbStream* InterruptStream;              // endpoint 0x83
  volatile LONG OwnerCount;                // 0 free, 1 claimed
  volatile CAMERA_FRAME_CALLBACK FrameCallback;  // NULL while no frames are wanted
  volatile ULONG LastPacketTime;           // driver ms of the last video packet or restart
  volatile ULONG IsochronousMode;          // the video stream in use is isochronous (alternate 2 or higher)
  volatile USHORT ButtonState;             // last button state of the interrupt endpoint
  ULONG InterfaceNumber;                   // the camera interface
  volatile ULONG PatchAcknowledged;        // set by the interrupt endpoint: the camera took the patch
  volatile ULONG IsoPacketSize;            // packet size of the alternate in force; 0 when not isochronous
  CameraPatchTransfer Transfer;
  volatile ULONG PropertiesActive;         // the camera is open; property handlers touch registers only then
  CAMERA_RESTART_FUNCTION RestartFunction;  // given to the property handlers
  volatile ULONG AllowCorruptData;         // the "Allow Corrupt Data" property
  UCHAR SensorType;                        // VP 0x06 or the registry
  CameraInfo* Info;                        // the 22-byte camera information, non-paged, tag "cam "
  ULONG FPGA;                              // the registry value "FPGA", read at bring-up
  // Ours: the outcome of the last streaming restart, so that opening video can report a restart that failed
  // inside the re-application of the stored properties; and whether the bring-up has run since the last
  // tear-down, so that a tear-down after a failed start of the stream layer touches nothing it did not make.
  volatile NTSTATUS RestartStatus;
  ULONG Initialised;
};
