// The still-image interface's camera until the driver brings the camera device up with its interfaces: the
// claim is refused and every camera command fails. Passive level.
#include "device_extension.h"
#include "ptp_interface.h"

namespace {

NTSTATUS NoCamera(DeviceExtension*) { return STATUS_DEVICE_NOT_READY; }
VOID NoRelease(DeviceExtension*) {}
NTSTATUS NoAlternate(DeviceExtension*, ULONG, PULONG obtained) {
  *obtained = 0;
  return STATUS_UNSUCCESSFUL;
}
NTSTATUS NoBulk(DeviceExtension*, ULONG) { return STATUS_UNSUCCESSFUL; }
VOID NoStop(DeviceExtension*) {}
NTSTATUS NoInfo(DeviceExtension*, PUCHAR) { return STATUS_UNSUCCESSFUL; }
NTSTATUS NoStorage(DeviceExtension*, UCHAR) { return STATUS_UNSUCCESSFUL; }
NTSTATUS NoFreeSpace(DeviceExtension*, UCHAR, UCHAR, PULONG) { return STATUS_UNSUCCESSFUL; }
NTSTATUS NoCount(DeviceExtension*, UCHAR, PULONG) { return STATUS_UNSUCCESSFUL; }
NTSTATUS NoStatus(DeviceExtension*, UCHAR, PUCHAR) { return STATUS_UNSUCCESSFUL; }
NTSTATUS NoObject(DeviceExtension*, UCHAR, ULONG) { return STATUS_UNSUCCESSFUL; }
NTSTATUS NoRead(DeviceExtension*, UCHAR, UCHAR, ULONG, ULONG) { return STATUS_UNSUCCESSFUL; }

}  // namespace

const PTP_CAMERA_SERVICES gPTPIF_CameraServices = {
    NoCamera, NoRelease, NoAlternate, NoBulk, NoStop, NoInfo,
    NoInfo,      // GetStorageID
    NoStorage,   // GetStorageInfo
    NoFreeSpace, NoCount,
    NoStorage,   // GetObjectIDs
    NoStatus,
    NoStorage,   // FormatStorage
    NoObject, NoObject, NoObject, NoObject, NoRead,
};
