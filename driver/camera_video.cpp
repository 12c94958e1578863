// The camera device's video path: isochronous packets checked against their sum trailer before they reach the
// frame callback, the JPEG frame edges, the data-stall watchdog, and the interrupt endpoint's status packets
// turned into the patch acknowledgement, the button state and notifications. Packet paths and the watchdog run
// at dispatch level: they take no lock, allocate nothing and test every packet in place.
#include "camera_video.h"

#include <qdc518/properties.h>

#include "camera.h"
#include "camera_properties.h"
#include "camera_services.h"
#include "device_extension.h"
#include "driver_shell.h"
#include "usb_stream.h"

namespace {

CameraArea& Area(DeviceExtension* extension) { return extension->Camera; }

USHORT mCamera_PayloadSum(const UCHAR* data, ULONG length) {
  USHORT sum = 0;
  for (ULONG i = 0; i < length; ++i) sum = static_cast<USHORT>(sum + data[i]);
  return sum;
}

USHORT mCamera_ReadU16(const UCHAR* data) { return static_cast<USHORT>(data[0] | (data[1] << 8)); }

// Hands a checked payload to the frame callback: n bytes, or (data, 0) for a packet rejected as corrupt.
VOID mCamera_Deliver(DeviceExtension* extension, CAMERA_FRAME_CALLBACK callback, PUCHAR data, ULONG length,
                     BOOLEAN corrupt) {
  if (callback != nullptr && (length != 0 || corrupt)) callback(extension, data, length);
}

// The lighting status values and the notifications they raise.
struct LightingNotification {
  UCHAR Status;
  ULONG Id;
};
constexpr LightingNotification kLighting[] = {
    {1, QDC518_NOTIFY_LIGHTING_OK},
    {2, QDC518_NOTIFY_LIGHTING_BRIGHT},
    {4, QDC518_NOTIFY_LIGHTING_DARK},
};

}  // namespace

VOID mCamera_PacketAvailable(DeviceExtension* extension, PUCHAR data, ULONG length) {
  CameraArea& camera = Area(extension);
  camera.LastPacketTime = Driver_GetDriverTime(extension);
  // The pointer may be cleared at passive level at any time: read it once for the whole packet.
  const CAMERA_FRAME_CALLBACK callback = camera.FrameCallback;
  if (data == nullptr) return;

  if (!camera.IsochronousMode) {  // bulk video carries no trailer
    mCamera_Deliver(extension, callback, data, length, FALSE);
    return;
  }
  if (length < CAMERA_ISO_TRAILER_SIZE) return;

  const ULONG payload = length - CAMERA_ISO_TRAILER_SIZE;
  if (mCamera_PayloadSum(data, payload) == mCamera_ReadU16(data + payload)) {
    mCamera_Deliver(extension, callback, data, payload, FALSE);
  } else if ((camera.IsoPacketSize >= CAMERA_ISO_TRAILER_SIZE && length == camera.IsoPacketSize - CAMERA_ISO_TRAILER_SIZE) ||
             camera.AllowCorruptData) {
    mCamera_Deliver(extension, callback, data, length, FALSE);
  } else {
    mCamera_Deliver(extension, callback, data, 0, TRUE);
  }
}

VOID mCamera_IntPacketAvailable(DeviceExtension* extension, PUCHAR data, ULONG length) {
  CameraArea& camera = Area(extension);
  // Each type is read at fixed positions: a packet shorter than its type needs is ignored.
  if (data == nullptr || length < 1) return;
  switch (data[0]) {
    case CAMERA_INT_PATCH_ACK:
      if (length < CAMERA_INT_PATCH_ACK_SIZE) return;
      camera.PatchAcknowledged = data[2] == 1;
      return;
    case CAMERA_INT_BUTTONS: {
      if (length < CAMERA_INT_BUTTONS_SIZE) return;
      const USHORT changed = mCamera_ReadU16(data + 2);
      const USHORT state = mCamera_ReadU16(data + 4);
      // Stored first: a client woken by a button's event reads the state that raised it.
      camera.ButtonState = state;
      for (ULONG i = 0; i < QDC518_BUTTON_COUNT; ++i) {
        if ((changed & (1u << i)) == 0) continue;
        VPIIF_GenerateNotify(extension, &Guid518Notify,
                             (state & (1u << i)) ? Qdc518ButtonPressed(i) : Qdc518ButtonReleased(i));
      }
      return;
    }
    case CAMERA_INT_STATUS:
      if (length < CAMERA_INT_STATUS_SIZE) return;
      for (const LightingNotification& row : kLighting) {
        if (row.Status == data[2]) VPIIF_GenerateNotify(extension, &Guid518Notify, row.Id);
      }
      return;
    default:
      return;
  }
}

BOOLEAN Camera_CheckFrameDone(DeviceExtension* extension, ULONG lastLength, PUCHAR buffer, ULONG collected,
                              ULONG bufferSize) {
  (void)extension;
  (void)lastLength;
  if (buffer == nullptr || collected < 2 || collected > bufferSize) return FALSE;
  return buffer[collected - 2] == 0xFF && buffer[collected - 1] == 0xD9;
}

BOOLEAN Camera_CheckProcessFrame(DeviceExtension* extension, PUCHAR raw, ULONG rawLength, PUCHAR destination,
                                 PULONG destinationLength) {
  (void)extension;
  if (raw == nullptr || destination == nullptr || destinationLength == nullptr) return FALSE;
  // The frame must be strictly smaller than the destination.
  if (rawLength >= *destinationLength) return FALSE;
  if (rawLength >= 2 && raw[0] == 0xFF && raw[1] == 0xD8) {
    RtlCopyMemory(destination, raw, rawLength);
    *destinationLength = rawLength;
    return TRUE;
  }
  if (rawLength >= 3 && raw[0] == 0xD9 && raw[1] == 0xFF && raw[2] == 0xD8) {
    RtlCopyMemory(destination, raw + 1, rawLength - 1);
    *destinationLength = rawLength - 1;
    return TRUE;
  }
  return FALSE;
}

VOID Camera_WatchdogTimer(DeviceExtension* extension, ULONG driverTime) {
  CameraArea& camera = Area(extension);
  const CAMERA_FRAME_CALLBACK callback = camera.FrameCallback;
  // Driver time is a 32-bit count of milliseconds: compare by difference so that the wrap does not matter.
  if (callback != nullptr &&
      static_cast<LONG>(driverTime - (camera.LastPacketTime + CAMERA_DATA_STALL_MS)) > 0) {
    camera.LastPacketTime = driverTime;
    VPIIF_GenerateNotify(extension, &GuidH4Notify, H4_NOTIFY_CAMERA_DATA_STALL);
    callback(extension, nullptr, 0);
  }
  if (camera.BulkInStream != nullptr) USBSTRM_WatchdogTimer(camera.BulkInStream, driverTime);
  if (camera.IsoStream != nullptr) USBSTRM_WatchdogTimer(camera.IsoStream, driverTime);
  if (camera.InterruptStream != nullptr) USBSTRM_WatchdogTimer(camera.InterruptStream, driverTime);
  CameraProperty_WatchdogTimer(extension, driverTime);
}
