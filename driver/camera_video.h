// The camera device's side of live video: every packet the video stream receives is checked before it reaches
// the frame callback, the JPEG frame edges the frame buffer manager asks about, the watchdog that reports a
// silent camera, and the interrupt endpoint's status packets (patch acknowledgement, buttons, lighting).
// The packet callbacks and the watchdog run at dispatch level; the frame checks at any level.
#pragma once

#include <ntkernel.h>

struct DeviceExtension;

// Silence after which the watchdog reports a data stall and tells the collator to drop its partial frame, ms.
constexpr ULONG CAMERA_DATA_STALL_MS = 200;

// Isochronous packets end in a 2-byte trailer: the little-endian 16-bit sum of the payload bytes.
constexpr ULONG CAMERA_ISO_TRAILER_SIZE = 2;

// Types of the interrupt endpoint's status packets, and the bytes each needs.
enum CameraIntPacketType : UCHAR {
  CAMERA_INT_PATCH_ACK = 1,  // byte 2: 1 = the patch was accepted
  CAMERA_INT_BUTTONS = 2,    // u16 at 2: buttons that changed; u16 at 4: buttons pressed
  CAMERA_INT_STATUS = 3,     // byte 2: lighting status 1, 2 or 4
};
constexpr ULONG CAMERA_INT_PATCH_ACK_SIZE = 3;
constexpr ULONG CAMERA_INT_BUTTONS_SIZE = 6;
constexpr ULONG CAMERA_INT_STATUS_SIZE = 3;

// The packet callbacks of the video and interrupt streams.
VOID mCamera_PacketAvailable(DeviceExtension* extension, PUCHAR data, ULONG length);
VOID mCamera_IntPacketAvailable(DeviceExtension* extension, PUCHAR data, ULONG length);

// TRUE when the bytes collected so far (`collected` of the buffer's `bufferSize`) end a JPEG frame (FF D9).
BOOLEAN Camera_CheckFrameDone(DeviceExtension* extension, ULONG lastLength, PUCHAR buffer, ULONG collected,
                              ULONG bufferSize);
// Copies a complete raw frame that begins as a JPEG picture (FF D8, or D9 FF D8 whose first byte belongs to the
// previous frame's end marker and is dropped) into the destination, which must be larger than the raw frame.
// `destinationLength` is the destination's size in and the frame's length out (unchanged when refused).
BOOLEAN Camera_CheckProcessFrame(DeviceExtension* extension, PUCHAR raw, ULONG rawLength, PUCHAR destination,
                                 PULONG destinationLength);

// Every 100 ms with the driver time in ms: the data-stall check, then the streaming engine's watchdog for each
// stream, then the property catalogue's.
VOID Camera_WatchdogTimer(DeviceExtension* extension, ULONG driverTime);
