// The video property interface: property requests as internal device-property SRBs, notification registrations
// through the notification manager, the camera's USB ids, and the abort of every Video for Windows stream.
// Requests at passive level in the requesting thread; property completions where the stream completes them.
#include "vpi_interface.h"

#include <qdc518/request_frame.h>

#include "camera_properties.h"
#include "device_extension.h"
#include "event_manager.h"
#include "iomanager.h"
#include "vfw_interface.h"

namespace {

// The room a request has for a value after its header: the part of the buffer that arrives and goes back.
ULONG mVPIIF_ValueRoom(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONG both = in < out ? in : out;
  return both > VPI_VALUE_OFFSET ? both - VPI_VALUE_OFFSET : 0;
}

// How many value bytes the completion copies back, kept in the IRP while the stream has it.
ULONG mVPIIF_CopyBack(PIRP irp) {
  return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[0]));
}

VOID mVPIIF_GenericComplete(DeviceExtension* extension, PVOID context, PHW_STREAM_REQUEST_BLOCK srb) {
  auto irp = static_cast<PIRP>(context);
  UCHAR result = VFW_STATUS_FAILURE;
  if (srb->Status >= 0) {
    auto* descriptor = srb->CommandData.PropertyInfo;
    RtlCopyMemory(static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer) + VPI_VALUE_OFFSET,
                  static_cast<PUCHAR>(descriptor->PropertyInfo) + VPIIF_PROPERTY_HEAD_SIZE, mVPIIF_CopyBack(irp));
    result = VFW_STATUS_SUCCESS;
  }
  mVPIIF_DestroyPropertySRB(extension, srb);
  IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, result);
}

// Sends a property request; its completion copies back `copyBack` value bytes on success.
NTSTATUS mVPIIF_Send(DeviceExtension* extension, PIRP irp, PHW_STREAM_REQUEST_BLOCK srb, ULONG copyBack) {
  irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(ULONG_PTR{copyBack});
  IoMarkIrpPending(irp);
  Video_Neighbours()->ReceiveSRB(extension, srb, irp, mVPIIF_GenericComplete);
  return STATUS_PENDING;
}

// A property get or set: the value (length at byte 24) must lie inside the buffer, as the header must.
NTSTATUS mVPIIF_PropertyRequest(DeviceExtension* extension, PIRP irp, PUCHAR buffer, ULONG command) {
  const auto* header = reinterpret_cast<const VpiRequestHeader*>(buffer);
  const ULONG length = header->Length;
  if (length > mVPIIF_ValueRoom(irp)) return IOMan_NotifyComplete(extension, irp, STATUS_INVALID_PARAMETER, 0);
  PHW_STREAM_REQUEST_BLOCK srb =
      mVPIIF_CreatePropertySRB(extension, command, buffer + VPI_VALUE_OFFSET, length, &header->Set, header->Id);
  if (srb == NULL) return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, VFW_STATUS_NO_MEMORY);
  return mVPIIF_Send(extension, irp, srb, length);
}

VOID mVPIIF_WriteU32(UCHAR* buffer, ULONG offset, ULONG value) { RtlCopyMemory(buffer + offset, &value, sizeof(value)); }

HANDLE mVPIIF_EventHandle(const VpiRequestHeader* header) {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(header->Length));
}

}  // namespace

PHW_STREAM_REQUEST_BLOCK mVPIIF_CreatePropertySRB(DeviceExtension* extension, ULONG command, const VOID* value,
                                                  ULONG length, const GUID* set, ULONG id) {
  const VideoNeighbours* neighbours = Video_Neighbours();
  const ULONGLONG size = static_cast<ULONGLONG>(length) + VPIIF_PROPERTY_HEAD_SIZE;
  if (size > 0xFFFFFFFFull) return NULL;
  PHW_STREAM_REQUEST_BLOCK srb = neighbours->CreateSRB(extension, command, NULL);
  if (srb == NULL) return NULL;
  auto* descriptor = static_cast<PSTREAM_PROPERTY_DESCRIPTOR>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(STREAM_PROPERTY_DESCRIPTOR), VPIIF_POOL_TAG));
  auto* property = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(size), VPIIF_POOL_TAG));
  if (descriptor == NULL || property == NULL) {
    if (descriptor != NULL) ExFreePoolWithTag(descriptor, VPIIF_POOL_TAG);
    if (property != NULL) ExFreePoolWithTag(property, VPIIF_POOL_TAG);
    neighbours->DestroySRB(extension, srb);
    return NULL;
  }
  auto* head = reinterpret_cast<PKSPROPERTY>(property);
  head->Set = *set;
  head->Id = id | VPIIF_VENDOR_PROPERTY_ID;
  head->Flags = 0;
  if (length != 0) RtlCopyMemory(property + VPIIF_PROPERTY_HEAD_SIZE, value, length);
  descriptor->Property = head;
  descriptor->PropertySetID = 0;
  descriptor->PropertyInfo = property;
  descriptor->PropertyInputSize = static_cast<ULONG>(size);
  descriptor->PropertyOutputSize = static_cast<ULONG>(size);
  srb->CommandData.PropertyInfo = descriptor;
  return srb;
}

VOID mVPIIF_DestroyPropertySRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  PSTREAM_PROPERTY_DESCRIPTOR descriptor = srb->CommandData.PropertyInfo;
  if (descriptor != NULL) {
    if (descriptor->PropertyInfo != NULL) ExFreePoolWithTag(descriptor->PropertyInfo, VPIIF_POOL_TAG);
    ExFreePoolWithTag(descriptor, VPIIF_POOL_TAG);
  }
  Video_Neighbours()->DestroySRB(extension, srb);
}

// ---- module entries ---------------------------------------------------------------------------------------------

NTSTATUS VPIIF_Initialise(DeviceExtension* extension) {
  ULONG vendorId = 0;
  ULONG productId = 0;
  // A failed read keeps the ids read at an earlier bring-up.
  if (Video_Neighbours()->GetCameraID(extension, &vendorId, &productId) == STATUS_SUCCESS) {
    extension->VPIIF.VendorId = vendorId;
    extension->VPIIF.ProductId = productId;
  }
  return STATUS_SUCCESS;
}

NTSTATUS VPIIF_Terminate(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;
}

VOID VPIIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) {
  if (fileObject != NULL) EventMan_Cleanup(extension, fileObject);
}

NTSTATUS VPIIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer) {
  switch (code) {
    case IOCTL_VPI_GET_VERSION:
      return VPIIF_GetVersion(extension, irp, buffer);
    case IOCTL_VPI_GET_PNP_ID:
      return VPIIF_GetPnPID(extension, irp, buffer);
    case IOCTL_VPI_GET_PROPERTY:
      return VPIIF_GetProperty(extension, irp, buffer);
    case IOCTL_VPI_SET_PROPERTY:
      return VPIIF_SetProperty(extension, irp, buffer);
    case IOCTL_VPI_SET_NOTIFY:
      return VPIIF_SetNotify(extension, irp, buffer);
    case IOCTL_VPI_CLEAR_NOTIFY:
      return VPIIF_ClearNotify(extension, irp, buffer);
    case IOCTL_VPI_DEFAULT_PROPERTY:
      return VPIIF_DefaultProperty(extension, irp, buffer);
    case IOCTL_VPI_ABORT_VFW:
      return VPIIF_AbortVfW(extension, irp, buffer);
    default:
      return IOMan_NotifyComplete(extension, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// ---- the requests -----------------------------------------------------------------------------------------------

NTSTATUS VPIIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const USHORT version = InterfaceVersion;
  RtlCopyMemory(buffer + VPI_VERSION_OFFSET, &version, sizeof(version));
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, VFW_STATUS_SUCCESS);
}

// The ids kept from the bring-up: no USB request, so they answer even once the camera is unplugged.
NTSTATUS VPIIF_GetPnPID(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  mVPIIF_WriteU32(buffer, VPI_VENDOR_ID_OFFSET, extension->VPIIF.VendorId);
  mVPIIF_WriteU32(buffer, VPI_PRODUCT_ID_OFFSET, extension->VPIIF.ProductId);
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, VFW_STATUS_SUCCESS);
}

NTSTATUS VPIIF_GetProperty(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  return mVPIIF_PropertyRequest(extension, irp, buffer, SRB_GET_DEVICE_PROPERTY);
}

NTSTATUS VPIIF_SetProperty(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  return mVPIIF_PropertyRequest(extension, irp, buffer, SRB_SET_DEVICE_PROPERTY);
}

// Writes the catalogue default; copies back no more than the length stated, the default's size and the room.
NTSTATUS VPIIF_DefaultProperty(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const auto* header = reinterpret_cast<const VpiRequestHeader*>(buffer);
  ULONG index = 0;
  ULONG size = 0;
  const VOID* value = NULL;
  if (CamData_GetPropertyIndex(&header->Set, header->Id, &index)) value = CamData_GetPropertyDefault(index, &size);
  if (value == NULL || size == 0) return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, VFW_STATUS_NO_MEMORY);
  PHW_STREAM_REQUEST_BLOCK srb =
      mVPIIF_CreatePropertySRB(extension, SRB_SET_DEVICE_PROPERTY, value, size, &header->Set, header->Id);
  if (srb == NULL) return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, VFW_STATUS_NO_MEMORY);
  ULONG copyBack = header->Length < size ? header->Length : size;
  const ULONG room = mVPIIF_ValueRoom(irp);
  if (copyBack > room) copyBack = room;
  return mVPIIF_Send(extension, irp, srb, copyBack);
}

// The event handle is resolved in the requester's process, on behalf of the handle the request came through.
NTSTATUS VPIIF_SetNotify(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const auto* header = reinterpret_cast<const VpiRequestHeader*>(buffer);
  EventMan_SetNotify(extension, &header->Set, header->Id, mVPIIF_EventHandle(header), NULL,
                     IoGetCurrentIrpStackLocation(irp)->FileObject, irp->RequestorMode);
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, VFW_STATUS_SUCCESS);
}

NTSTATUS VPIIF_ClearNotify(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const auto* header = reinterpret_cast<const VpiRequestHeader*>(buffer);
  EventMan_ClearNotify(extension, mVPIIF_EventHandle(header), NULL, IoGetCurrentIrpStackLocation(irp)->FileObject,
                       irp->RequestorMode);
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, VFW_STATUS_SUCCESS);
}

NTSTATUS VPIIF_AbortVfW(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  (void)buffer;
  IoMarkIrpPending(irp);
  VFWIF_AbortAll(extension, irp);
  return STATUS_PENDING;
}
