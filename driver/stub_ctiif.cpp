// Stand-in for the camera transport interface until the module itself is built: it comes up and goes down without state, answers its
// family's version request and refuses the family's other requests. Passive level.
#include <qdc518/request_frame.h>

#include "device_extension.h"
#include "interface_modules.h"
#include "iomanager.h"

NTSTATUS CTIIF_Initialise(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;
}

NTSTATUS CTIIF_Terminate(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;
}

VOID CTIIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) {
  (void)extension;
  (void)fileObject;
}

NTSTATUS CTIIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const USHORT version = InterfaceVersion;
  RtlCopyMemory(buffer + CTI_VERSION_OFFSET, &version, sizeof(version));
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, TRANSPORT_SUCCESS);
}

NTSTATUS CTIIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer) {
  if (code == IOCTL_CTI_GET_VERSION) return CTIIF_GetVersion(extension, irp, buffer);
  return IOMan_CompleteIRP(extension, irp, STATUS_NOT_IMPLEMENTED, TRANSPORT_FAILED);
}
