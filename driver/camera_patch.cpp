// The firmware patch upload of the bring-up: loading the image from the registry, the checksum and header, the
// bulk-out transfer as a worker step, the acknowledgement on the interrupt endpoint and the port cycle, with
// "Patching Status" written at every step. Passive level; the two stream callbacks run at dispatch level.
#include "camera_patch.h"

#include "camera.h"
#include "camera_commands.h"
#include "camera_video.h"
#include "device_extension.h"
#include "ksutility.h"
#include "registry.h"
#include "usb_layer.h"
#include "usb_stream.h"

namespace {

// The checksum runs over image bytes 6 .. L-1 with L - 6 taken as a u16, so it stays inside the buffer
// whatever L the image carries.
static_assert(CAMERA_PATCH_PAYLOAD_OFFSET + 0xFFFF <= CAMERA_PATCH_IMAGE_SIZE);

constexpr ULONG kTransferWaitMs = 6000;     // the bring-up's wait for the whole image to be taken
constexpr ULONG kTransferPollMs = 5000;     // the worker step's wait for the same
constexpr ULONG kAcknowledgeWaitMs = 5000;  // the wait for the camera's verdict

CameraArea& Area(DeviceExtension* extension) { return extension->Camera; }

// The step state carries the attempt's generation in its upper bits, so that a step left in the worker's queue
// by an earlier attempt can never claim a later attempt's image.
LONG StepState(LONG generation, CameraPatchStepState state) { return (generation << 3) | state; }

VOID SetPatchingStatus(DeviceExtension* extension, CameraPatchingStatus status) {
  const UCHAR value = status;
  Registry_Device_Binary_Write(extension, "Patching Status", &value, sizeof(value));
}

// "Patch v%.2x.%.2x_%d": major and minor as two lower-case hexadecimal digits, the piece number in decimal.
VOID PieceName(WCHAR (&name)[32], UCHAR major, UCHAR minor, ULONG piece) {
  char text[32];
  RtlStringCbPrintfA(text, sizeof(text), "Patch v%.2x.%.2x_%d", major, minor, static_cast<int>(piece));
  ULONG i = 0;
  for (; text[i] != '\0' && i + 1 < sizeof(name) / sizeof(name[0]); ++i) name[i] = static_cast<UCHAR>(text[i]);
  name[i] = 0;
}

// Waits for the worker step to let go of the image: it either never started (and never will), or it has run to
// its end, its bulk-out stream stopped.
VOID DrainTransferStep(DeviceExtension* extension, LONG generation) {
  CameraPatchTransfer& transfer = Area(extension).Transfer;
  if (InterlockedCompareExchange(&transfer.StepState, StepState(generation, CAMERA_PATCH_STEP_ABANDONED),
                                 StepState(generation, CAMERA_PATCH_STEP_QUEUED)) !=
      StepState(generation, CAMERA_PATCH_STEP_QUEUED)) {
    KeWaitForSingleObject(&transfer.StepEnded, Executive, KernelMode, FALSE, nullptr);
  }
}

// The image transfer on the worker thread, and the bring-up's wait for it.
NTSTATUS RunTransfer(DeviceExtension* extension, PUCHAR image, ULONG length) {
  CameraArea& camera = Area(extension);
  CameraPatchTransfer& transfer = camera.Transfer;
  transfer.Stream = camera.BulkOutStream;
  transfer.BytesToSend = static_cast<LONG>(length);
  transfer.BytesToConfirm = static_cast<LONG>(length);
  transfer.Offset = 0;
  transfer.Length = length;
  transfer.Buffer = image;
  KeClearEvent(&transfer.StepEnded);
  const LONG generation = InterlockedIncrement(&transfer.Generation);
  InterlockedExchange(&transfer.StepState, StepState(generation, CAMERA_PATCH_STEP_QUEUED));
  if (!KSUtility_Worker_Create(extension, static_cast<ULONG>(generation), 0, mCamera_USBBulkTransfer)) {
    // Nothing was queued: no byte goes out and the acknowledgement wait decides.
    InterlockedExchange(&transfer.StepState, StepState(generation, CAMERA_PATCH_STEP_IDLE));
    transfer.Buffer = nullptr;
    return STATUS_SUCCESS;
  }

  LARGE_INTEGER wait;
  wait.QuadPart = -static_cast<int64_t>(kTransferWaitMs) * 10000;
  const NTSTATUS status = KeWaitForSingleObject(&transfer.DoneEvent, Executive, KernelMode, FALSE, &wait);
  // The bulk-out stream is stopped, by the step, before anything else happens to the interface or the image.
  DrainTransferStep(extension, generation);
  if (status == STATUS_TIMEOUT) mCamera_TerminateDataStream(extension);
  transfer.Buffer = nullptr;  // the caller frees the image now
  return status;
}

}  // namespace

USHORT mCamera_CheckPatchVers(DeviceExtension* extension, PUCHAR* image) {
  (void)extension;
  // Non-paged: the bulk-out pre-process reads the image at dispatch level.
  *image = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, CAMERA_PATCH_IMAGE_SIZE, CAMERA_POOL_TAG));
  if (*image == nullptr) return 0;
  RtlZeroMemory(*image, CAMERA_PATCH_IMAGE_SIZE);

  // The request is one-shot: consumed as soon as it has been read.
  UCHAR request[2] = {0, 0};
  ULONG read = 0;
  const NTSTATUS status = Registry_Binary_Read(CAMERA_REGISTRY_PATH, u"ForcePatch", request, sizeof(request), &read);
  if (status == STATUS_SUCCESS) {
    const UCHAR none[2] = {0, 0};
    Registry_Binary_Write(CAMERA_REGISTRY_PATH, u"ForcePatch", none, sizeof(none));
  }
  if (status != STATUS_SUCCESS || (request[0] == 0 && request[1] == 0)) return 0;

  bool firstPiece = false;
  for (ULONG piece = 0; piece < CAMERA_PATCH_MAX_PIECES; ++piece) {
    WCHAR name[32];
    PieceName(name, request[0], request[1], piece);
    if (Registry_Binary_Read(CAMERA_REGISTRY_PATH, name, *image + piece * CAMERA_PATCH_PIECE_SIZE,
                             CAMERA_PATCH_PIECE_SIZE, &read) != STATUS_SUCCESS)
      break;
    if (piece == 0) firstPiece = true;
  }
  return firstPiece ? static_cast<USHORT>((request[0] << 8) | request[1]) : 0;
}

NTSTATUS mCamera_UpgradeFirmware(DeviceExtension* extension, USHORT version, PUCHAR image) {
  CameraArea& camera = Area(extension);

  const USHORT imageLength =
      static_cast<USHORT>((image[CAMERA_PATCH_LENGTH_OFFSET] << 8) | image[CAMERA_PATCH_LENGTH_OFFSET + 1]);
  USHORT checksum = 0xFFFF;
  calculateCRC16(image + CAMERA_PATCH_PAYLOAD_OFFSET, static_cast<USHORT>(imageLength - CAMERA_PATCH_PAYLOAD_OFFSET),
                 &checksum);
  image[CAMERA_PATCH_CHECKSUM_OFFSET] = static_cast<UCHAR>(checksum >> 8);
  image[CAMERA_PATCH_CHECKSUM_OFFSET + 1] = static_cast<UCHAR>(checksum);

  NTSTATUS result = STATUS_SUCCESS;
  UCHAR total[2] = {0, 0};
  ULONG read = 0;
  NTSTATUS status = Registry_Binary_Read(CAMERA_REGISTRY_PATH, u"TotalPatchLength", total, sizeof(total), &read);
  if (status == STATUS_SUCCESS) {
    const USHORT length = static_cast<USHORT>(total[0] | (total[1] << 8));
    PatchHeader header = {};
    header.Length[0] = static_cast<UCHAR>(length >> 8);
    header.Length[1] = static_cast<UCHAR>(length);
    header.VersionMajor = static_cast<UCHAR>(version >> 8);
    header.VersionMinor = static_cast<UCHAR>(version);
    header.Checksum[0] = image[CAMERA_PATCH_CHECKSUM_OFFSET + 1];
    header.Checksum[1] = image[CAMERA_PATCH_CHECKSUM_OFFSET];
    status = CameraAccess_BulkWriteFwPatch(extension, &header);
    if (status == STATUS_SUCCESS) status = USBIF_SetCameraAlternate(extension, camera.InterfaceNumber, 1, nullptr);
    // A length of 0 announces nothing to send (a stream of length 0 would never end).
    if (status == STATUS_SUCCESS && length != 0) result = RunTransfer(extension, image, length);
  }
  KeClearEvent(&camera.Transfer.DoneEvent);
  return result;
}

VOID mCamera_USBBulkTransfer(DeviceExtension* extension, ULONG generation, ULONG ignored) {
  (void)ignored;
  CameraArea& camera = Area(extension);
  CameraPatchTransfer& transfer = camera.Transfer;
  const LONG attempt = static_cast<LONG>(generation);
  // Abandoned by the bring-up, or left over from an earlier attempt: the image is not ours to touch.
  if (InterlockedCompareExchange(&transfer.StepState, StepState(attempt, CAMERA_PATCH_STEP_RUNNING),
                                 StepState(attempt, CAMERA_PATCH_STEP_QUEUED)) !=
      StepState(attempt, CAMERA_PATCH_STEP_QUEUED))
    return;

  KSUtility_Excluder_Acquire(&camera.BulkTransferExcluder, "mCamera_USBBulkTransfer");
  transfer.Running = 1;
  const bool started =
      transfer.Stream != nullptr &&
      USBSTRM_StartLength(transfer.Stream, transfer.Length, mCamera_PacketCompleted, mCamera_PreProcessPacket,
                          Camera_HandleCrisis) == STATUS_SUCCESS;
  if (started) {
    KSUtilityTimeOut deadline;
    KSUtility_TimeOut_Set(&deadline, kTransferPollMs);
    while (transfer.Buffer != nullptr && !KSUtility_TimeOut_TimedOut(&deadline)) {
    }
  }
  if (transfer.Buffer != nullptr) transfer.Running = 0;
  // A started stream is always stopped: one that did not finish would go on reading the image.
  if (started) USBSTRM_Stop(transfer.Stream, TRUE);
  transfer.Buffer = nullptr;
  transfer.BytesToConfirm = 0;
  KSUtility_Excluder_Release(&camera.BulkTransferExcluder);

  InterlockedExchange(&transfer.StepState, StepState(attempt, CAMERA_PATCH_STEP_ENDED));
  KeSetEvent(&transfer.StepEnded, 0, FALSE);
}

VOID mCamera_PreProcessPacket(DeviceExtension* extension, PUCHAR buffer, ULONG length) {
  CameraPatchTransfer& transfer = Area(extension).Transfer;
  const PUCHAR image = transfer.Buffer;
  ULONG n = 0;
  const LONG left = transfer.BytesToSend;
  if (image != nullptr && left > 0) {
    const ULONG offset = transfer.Offset;
    n = length < static_cast<ULONG>(left) ? length : static_cast<ULONG>(left);
    if (offset >= CAMERA_PATCH_IMAGE_SIZE) n = 0;
    else if (n > CAMERA_PATCH_IMAGE_SIZE - offset) n = CAMERA_PATCH_IMAGE_SIZE - offset;
    RtlCopyMemory(buffer, image + offset, n);
    transfer.BytesToSend = left - static_cast<LONG>(n);
    transfer.Offset = offset + n;
  }
  // The last request goes out as whole packets: what lies beyond the image is zero.
  RtlZeroMemory(buffer + n, length - n);
}

VOID mCamera_PacketCompleted(DeviceExtension* extension, PUCHAR data, ULONG length) {
  (void)data;
  CameraPatchTransfer& transfer = Area(extension).Transfer;
  const LONG left = transfer.BytesToConfirm;
  if (left <= 0) return;
  const LONG n = length < static_cast<ULONG>(left) ? static_cast<LONG>(length) : left;
  transfer.BytesToConfirm = left - n;
  if (left - n == 0) {
    transfer.Buffer = nullptr;  // before the event: whoever wakes finds the image released
    KeSetEvent(&transfer.DoneEvent, 0, FALSE);
  }
}

BOOLEAN mCamera_PatchFirmware(DeviceExtension* extension) {
  CameraArea& camera = Area(extension);
  CameraPatchTransfer& transfer = camera.Transfer;

  SetPatchingStatus(extension, CAMERA_PATCHING_EXAMINING);
  PUCHAR image = nullptr;
  const USHORT version = mCamera_CheckPatchVers(extension, &image);
  if (version == 0) {
    if (image != nullptr) ExFreePoolWithTag(image, CAMERA_POOL_TAG);
    SetPatchingStatus(extension, CAMERA_PATCHING_NOT_REQUESTED);
    return FALSE;
  }

  KeInitializeEvent(&transfer.DoneEvent, NotificationEvent, FALSE);
  mCamera_UpgradeFirmware(extension, version, image);
  SetPatchingStatus(extension, CAMERA_PATCHING_TRANSFERRED);
  ExFreePoolWithTag(image, CAMERA_POOL_TAG);

  const bool interruptStarted =
      camera.InterruptStream != nullptr &&
      USBSTRM_StartLength(camera.InterruptStream, 0, mCamera_IntPacketAvailable, nullptr, Camera_HandleCrisis) ==
          STATUS_SUCCESS;
  SetPatchingStatus(extension, CAMERA_PATCHING_AWAITING_ACK);
  KSUtilityTimeOut deadline;
  KSUtility_TimeOut_Set(&deadline, kAcknowledgeWaitMs);
  while (!camera.PatchAcknowledged && transfer.Running == 1 && !KSUtility_TimeOut_TimedOut(&deadline)) {
  }

  mCamera_TerminateDataStream(extension);
  SetPatchingStatus(extension, CAMERA_PATCHING_WAIT_OVER);

  const bool accepted =
      interruptStarted && transfer.Buffer == nullptr && transfer.Running == 1 && camera.PatchAcknowledged;
  SetPatchingStatus(extension, CAMERA_PATCHING_DECIDED);
  // The camera leaves the bus and comes back running the patch.
  if (accepted) USBIF_ResetDevice(extension);
  SetPatchingStatus(extension, CAMERA_PATCHING_FINISHED);
  return TRUE;
}

VOID mCamera_RenewPatchRequest(DeviceExtension* extension) {
  (void)extension;
  UCHAR always[2] = {0, 0};
  ULONG read = 0;
  if (Registry_Binary_Read(CAMERA_REGISTRY_PATH, u"ForcePatchAlways", always, sizeof(always), &read) ==
          STATUS_SUCCESS &&
      read == sizeof(always))
    Registry_Binary_Write(CAMERA_REGISTRY_PATH, u"ForcePatch", always, sizeof(always));
}
