// Stand-in for the debug interface until the module itself is built: it comes up and goes down without state, answers its
// family's version request and refuses the family's other requests. Passive level.
#include <qdc518/request_frame.h>

#include "device_extension.h"
#include "interface_modules.h"
#include "iomanager.h"

NTSTATUS DBGIF_Initialise(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;
}

NTSTATUS DBGIF_Terminate(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;
}

VOID DBGIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) {
  (void)extension;
  (void)fileObject;
}

NTSTATUS DBGIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const ULONG zero = 0;
  const USHORT version = InterfaceVersion;
  RtlCopyMemory(buffer + DBG_VERSION_ZERO_OFFSET, &zero, sizeof(zero));
  RtlCopyMemory(buffer + DBG_VERSION_OFFSET, &version, sizeof(version));
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, TRANSPORT_SUCCESS);
}

NTSTATUS DBGIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer) {
  if (code == IOCTL_DBG_GET_VERSION) return DBGIF_GetVersion(extension, irp, buffer);
  return IOMan_CompleteIRP(extension, irp, STATUS_NOT_IMPLEMENTED, TRANSPORT_FAILED);
}
