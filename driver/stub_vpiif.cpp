// Stand-in for the video property interface until the module itself is built: it comes up and goes down without state, answers its
// family's version request and refuses the family's other requests. Passive level.
#include <qdc518/request_frame.h>

#include "device_extension.h"
#include "event_manager.h"
#include "interface_modules.h"
#include "iomanager.h"

NTSTATUS VPIIF_Initialise(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;
}

NTSTATUS VPIIF_Terminate(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;
}

VOID VPIIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) {
  (void)extension;
  (void)fileObject;
}

NTSTATUS VPIIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const USHORT version = InterfaceVersion;
  RtlCopyMemory(buffer + VPI_VERSION_OFFSET, &version, sizeof(version));
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, VFW_STATUS_SUCCESS);
}

NTSTATUS VPIIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer) {
  if (code == IOCTL_VPI_GET_VERSION) return VPIIF_GetVersion(extension, irp, buffer);
  return IOMan_CompleteIRP(extension, irp, STATUS_NOT_IMPLEMENTED, VFW_STATUS_FAILURE);
}

// The camera device raises its notifications through this interface; until the module is built they go straight
// to the notification manager. Weak: any other definition of the entry takes its place.
__attribute__((weak)) VOID VPIIF_GenerateNotify(DeviceExtension* extension, const GUID* set, ULONG id) {
  EventMan_GenerateNotify(extension, set, id);
}
