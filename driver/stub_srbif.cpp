// Stand-in for the stream request front end until the module itself is built: it comes up and goes down without state, answers its
// family's version request and refuses the family's other requests. Passive level.
#include <qdc518/request_frame.h>

#include "device_extension.h"
#include "interface_modules.h"
#include "iomanager.h"

NTSTATUS SRBIF_Initialise(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;
}

NTSTATUS SRBIF_Terminate(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;
}

VOID SRBIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) {
  (void)extension;
  (void)fileObject;
}

VOID SRBIF_SetStreamCallbacks(DeviceExtension* extension, COMPANION_DEVICE_NOTIFICATION* deviceCompletion,
                              COMPANION_STREAM_NOTIFICATION* streamCompletion,
                              COMPANION_REGISTER_FILTER* registerFilter, COMPANION_QUERY_MASTER_CLOCK* queryClock,
                              PHW_RECEIVE_STREAM_DATA_SRB receivePacket, PHW_EVENT_ROUTINE deviceEventRoutine) {
  SRBIFArea* area = &extension->SRBIF;
  area->DeviceCompletion = deviceCompletion;
  area->StreamCompletion = streamCompletion;
  area->RegisterFilter = registerFilter;
  area->QueryMasterClock = queryClock;
  area->ReceivePacket = receivePacket;
  area->DeviceEventRoutine = deviceEventRoutine;
}

// No stream exists yet: every SRB completes at once as not implemented, through the sender's private completion
// or, for the companion's SRBs, through its notification entries (dropped while unbound).
VOID SRBIF_ReceiveSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID context,
                      PSRBIF_COMPLETION completion) {
  srb->Status = STATUS_NOT_IMPLEMENTED;
  if (completion != NULL) {
    completion(extension, context, srb);
    return;
  }
  SRBIFArea* area = &extension->SRBIF;
  if (srb->Command >= 0x100) {
    if (area->DeviceCompletion != NULL) area->DeviceCompletion(DeviceRequestComplete, srb->HwDeviceExtension, srb);
  } else if (area->StreamCompletion != NULL) {
    area->StreamCompletion(StreamRequestComplete, srb->StreamObject, srb);
  }
}

VOID SRBIF_CancelSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID ignored) {
  (void)extension;
  (void)srb;
  (void)ignored;
}

// An SRB never times out.
VOID SRBIF_TimeoutSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID ignored) {
  (void)extension;
  (void)ignored;
  srb->TimeoutCounter = srb->TimeoutOriginal;
}

NTSTATUS SRBIF_EventFn(DeviceExtension* extension, PHW_EVENT_DESCRIPTOR eventDescriptor) {
  (void)extension;
  (void)eventDescriptor;
  return STATUS_NOT_IMPLEMENTED;
}
