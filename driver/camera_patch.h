// The firmware patch upload: the image is loaded from its pieces in the registry, checksummed, announced with a
// header on endpoint 0, streamed over bulk out by a step on the device's worker thread and acknowledged by the
// camera on the interrupt endpoint; an accepted patch ends with a port cycle. Passive level, except the two
// bulk-out stream callbacks, which run at dispatch level.
#pragma once

#include <ntkernel.h>

struct DeviceExtension;

// The image buffer: pieces of at most 4096 bytes at n x 4096, at most 25 of them.
constexpr ULONG CAMERA_PATCH_PIECE_SIZE = 4096;
constexpr ULONG CAMERA_PATCH_MAX_PIECES = 25;
constexpr ULONG CAMERA_PATCH_IMAGE_SIZE = CAMERA_PATCH_PIECE_SIZE * CAMERA_PATCH_MAX_PIECES;
static_assert(CAMERA_PATCH_IMAGE_SIZE == 102400);

// Positions inside the image.
constexpr ULONG CAMERA_PATCH_MARKER_OFFSET = 2;    // "52" changes the checksum rule
constexpr ULONG CAMERA_PATCH_CHECKSUM_OFFSET = 4;  // big-endian u16, written before the upload
constexpr ULONG CAMERA_PATCH_PAYLOAD_OFFSET = 6;
constexpr ULONG CAMERA_PATCH_LENGTH_OFFSET = 99;   // big-endian u16: the image length with its first 6 bytes

// "Patching Status" in the device key: the last step of a patch attempt reached.
enum CameraPatchingStatus : UCHAR {
  CAMERA_PATCHING_EXAMINING = 0,     // the firmware takes a patch; the request is examined
  CAMERA_PATCHING_TRANSFERRED = 1,   // the header and image transfer step has run
  CAMERA_PATCHING_AWAITING_ACK = 2,  // the interrupt stream runs; waiting for the acknowledgement
  CAMERA_PATCHING_WAIT_OVER = 3,     // the streams are stopped
  CAMERA_PATCHING_DECIDED = 4,       // the outcome is decided
  CAMERA_PATCHING_NOT_REQUESTED = 5, // no request, or no piece 0
  CAMERA_PATCHING_FINISHED = 6,      // the attempt is over (after the port cycle when it succeeded)
};

// Who owns the image while a transfer step is queued: the step claims it when it starts, the waiting bring-up
// claims it when the step has not started by the time it stops waiting.
enum CameraPatchStepState : LONG {
  CAMERA_PATCH_STEP_IDLE = 0,
  CAMERA_PATCH_STEP_QUEUED = 1,
  CAMERA_PATCH_STEP_RUNNING = 2,
  CAMERA_PATCH_STEP_ABANDONED = 3,
  CAMERA_PATCH_STEP_ENDED = 4,
};

// Loads the requested image into a new buffer (*image, which the caller frees, NULL when none could be
// allocated); the patch version major << 8 | minor, 0 when no patch is requested or there is no piece 0.
USHORT mCamera_CheckPatchVers(DeviceExtension* extension, PUCHAR* image);
// Checksum, header, alternate 1, the transfer on the worker and the wait for it. Never a failure; returns only
// once nothing but the caller can reach the image.
NTSTATUS mCamera_UpgradeFirmware(DeviceExtension* extension, USHORT version, PUCHAR image);
// Worker step: the bulk-out transfer of the image.
VOID mCamera_USBBulkTransfer(DeviceExtension* extension, ULONG generation, ULONG ignored);
// Bulk-out stream callbacks (dispatch level, or passive when the stream starts).
VOID mCamera_PreProcessPacket(DeviceExtension* extension, PUCHAR buffer, ULONG length);
VOID mCamera_PacketCompleted(DeviceExtension* extension, PUCHAR data, ULONG length);

// The patch step of the bring-up, for firmware that takes a patch: TRUE when a patch was requested and
// attempted (whatever its outcome), FALSE when none was requested.
BOOLEAN mCamera_PatchFirmware(DeviceExtension* extension);
// Copies "ForcePatchAlways" into "ForcePatch", renewing the request after a bring-up that patched nothing.
VOID mCamera_RenewPatchRequest(DeviceExtension* extension);
