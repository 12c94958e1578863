// Stand-in for the Video for Windows interface until the module itself is built: it comes up and goes down without state, answers its
// family's version request and refuses the family's other requests. Passive level.
#include <qdc518/request_frame.h>

#include "device_extension.h"
#include "interface_modules.h"
#include "iomanager.h"

NTSTATUS VFWIF_Initialise(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;
}

NTSTATUS VFWIF_Terminate(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;
}

VOID VFWIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) {
  (void)extension;
  (void)fileObject;
}

// The family's version request is routed to the still-image interface; nothing else exists yet.
NTSTATUS VFWIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer) {
  (void)code;
  (void)buffer;
  return IOMan_CompleteIRP(extension, irp, STATUS_NOT_IMPLEMENTED, VFW_STATUS_FAILURE);
}
