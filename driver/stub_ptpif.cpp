// Stand-in for the still-image interface until the module itself is built: it comes up and goes down without state, answers its
// family's version request and refuses the family's other requests. Passive level.
#include <qdc518/request_frame.h>

#include "device_extension.h"
#include "interface_modules.h"
#include "iomanager.h"

NTSTATUS PTPIF_Initialise(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;
}

NTSTATUS PTPIF_Terminate(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;
}

VOID PTPIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) {
  (void)extension;
  (void)fileObject;
}

// Answers both the still-image and the Video for Windows version requests (the version sits at byte 8 in both).
NTSTATUS PTPIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const USHORT version = InterfaceVersion;
  RtlCopyMemory(buffer + PTP_VERSION_OFFSET, &version, sizeof(version));
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, TRANSPORT_SUCCESS);
}

NTSTATUS PTPIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer) {
  if (code == IOCTL_PTP_GET_VERSION || code == IOCTL_VFW_GET_VERSION) return PTPIF_GetVersion(extension, irp, buffer);
  return IOMan_CompleteIRP(extension, irp, STATUS_NOT_IMPLEMENTED, TRANSPORT_FAILED);
}
