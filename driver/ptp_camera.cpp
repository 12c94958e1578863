// The camera as the still-image interface and its responder reach it: the camera device's single claim and
// the information it keeps, the alternate setting of its interface, its bulk-in stream with the interface's
// callbacks, and the storage commands of the camera command set. Passive level.
#include <string.h>

#include "camera.h"
#include "camera_commands.h"
#include "device_extension.h"
#include "ptp_interface.h"
#include "usb_layer.h"
#include "usb_stream.h"

namespace {

NTSTATUS Acquire(DeviceExtension* extension) { return Camera_Acquire(extension, 0); }

VOID Release(DeviceExtension* extension) { Camera_Release(extension); }

NTSTATUS SelectAlternate(DeviceExtension* extension, ULONG alternate, PULONG obtained) {
  *obtained = 0;
  return USBIF_SetCameraAlternate(extension, extension->Camera.InterfaceNumber, alternate, obtained);
}

NTSTATUS StartBulkIn(DeviceExtension* extension, ULONG length) {
  UsbStream* stream = extension->Camera.BulkInStream;
  if (stream == NULL) return STATUS_DEVICE_NOT_READY;  // the camera device is not up
  return USBSTRM_StartLength(stream, length, PTPIF_PacketCompleted, PTPIF_PreProcessPacket, Camera_HandleCrisis);
}

VOID StopBulkIn(DeviceExtension* extension) {
  if (extension->Camera.BulkInStream != NULL) USBSTRM_Stop(extension->Camera.BulkInStream, FALSE);
}

NTSTATUS GetCameraInfo(DeviceExtension* extension, PUCHAR info) {
  if (extension->Camera.Info != NULL) {
    memcpy(info, extension->Camera.Info, CAMERAACCESS_CAMERA_INFO_SIZE);
    return STATUS_SUCCESS;
  }
  return CameraAccess_GetCamerainfo(extension, 0, info);
}

}  // namespace

const PTP_CAMERA_SERVICES gPTPIF_CameraServices = {
    Acquire,
    Release,
    SelectAlternate,
    StartBulkIn,
    StopBulkIn,
    GetCameraInfo,
    CameraAccess_GetStorageID,
    CameraAccess_GetStorageInfo,
    CameraAccess_GetFreeSpace,
    CameraAccess_GetNumObjects,
    CameraAccess_GetObjectIDs,
    CameraAccess_GetStatusInfo,
    CameraAccess_FormatStorage,
    CameraAccess_DeleteObject,
    CameraAccess_GetObjectInfo,
    CameraAccess_OpenObjectRead,
    CameraAccess_CloseObject,
    CameraAccess_ReadObject,
};
