// The Video for Windows request interface: the IOCTL_VFW_* requests as internal stream requests on the video
// stream, the stream ids with their owning handles, the stream-header pool and the format conversions.
// Requests at passive level in the requesting thread; completions and the frame-read cancel routine up to
// dispatch level; the abort and the handle cleanup at passive level.
#include "vfw_interface.h"

#include <qdc518/request_frame.h>

#include "device_extension.h"
#include "iomanager.h"

namespace {

// The requests that become stream requests, by control code.
constexpr VFWIFIrpInfo mVFWIF_IrpInfo[] = {
    {IOCTL_VFW_STREAM_OPEN, VFWIF_PAYLOAD_FORMAT, VFWIF_FLAG_CREATES_STREAM, SRB_OPEN_STREAM},
    {IOCTL_VFW_STREAM_CLOSE, VFWIF_PAYLOAD_NONE, VFWIF_FLAG_DELETES_STREAM, SRB_CLOSE_STREAM},
    {IOCTL_VFW_GET_STATE, VFWIF_PAYLOAD_STATE, VFWIF_FLAG_NEEDS_STREAM, SRB_GET_STREAM_STATE},
    {IOCTL_VFW_SET_STATE, VFWIF_PAYLOAD_STATE, VFWIF_FLAG_NEEDS_STREAM, SRB_SET_STREAM_STATE},
    {IOCTL_VFW_PROPOSE_FORMAT, VFWIF_PAYLOAD_FORMAT, VFWIF_FLAG_NEEDS_STREAM, SRB_PROPOSE_DATA_FORMAT},
    {IOCTL_VFW_SET_FORMAT, VFWIF_PAYLOAD_FORMAT, VFWIF_FLAG_NEEDS_STREAM, SRB_SET_DATA_FORMAT},
    {IOCTL_VFW_READ_FRAME, VFWIF_PAYLOAD_STREAM_HEADER, VFWIF_FLAG_NEEDS_STREAM, SRB_READ_DATA},
};

// The family's states and the stream's, both ways.
struct VFWIFStateName {
  ULONG Vfw;
  KSSTATE Ks;
};
constexpr VFWIFStateName mVFWIF_States[] = {
    {VFW_STATE_STOP, KSSTATE_STOP},
    {VFW_STATE_PAUSE, KSSTATE_PAUSE},
    {VFW_STATE_RUN, KSSTATE_RUN},
};

BOOLEAN mVFWIF_KsStateOf(ULONG vfw, KSSTATE* ks) {
  for (const VFWIFStateName& state : mVFWIF_States)
    if (state.Vfw == vfw) {
      *ks = state.Ks;
      return TRUE;
    }
  return FALSE;
}

BOOLEAN mVFWIF_VfwStateOf(KSSTATE ks, ULONG* vfw) {
  for (const VFWIFStateName& state : mVFWIF_States)
    if (state.Ks == ks) {
      *vfw = state.Vfw;
      return TRUE;
    }
  return FALSE;
}

constexpr LONGLONG mVFWIF_TimeUnitsPerMillisecond = 10000;  // 100 ns units

ULONG mVFWIF_ReadU32(const UCHAR* buffer, ULONG offset) {
  ULONG value;
  RtlCopyMemory(&value, buffer + offset, sizeof(value));
  return value;
}

VOID mVFWIF_WriteU32(UCHAR* buffer, ULONG offset, ULONG value) { RtlCopyMemory(buffer + offset, &value, sizeof(value)); }

// A record's fields from a video information header; the padding is not written.
VOID mVFWIF_RecordFromVideoInfo(const KS_VIDEOINFOHEADER* info, VideoFormatRecord* record) {
  record->Width = static_cast<uint16_t>(info->bmiHeader.biWidth);
  record->Height = static_cast<uint16_t>(info->bmiHeader.biHeight);
  record->BitCount = static_cast<uint8_t>(info->bmiHeader.biBitCount);
  record->Compression = info->bmiHeader.biCompression;
  record->ImageSize = info->bmiHeader.biSizeImage;
  record->FramePeriod = static_cast<uint32_t>(info->AvgTimePerFrame / mVFWIF_TimeUnitsPerMillisecond);
}

// The format range at an index of the stream's list, or NULL.
const KS_DATARANGE_VIDEO* mVFWIF_Range(DeviceExtension* extension, ULONG index, ULONG* count) {
  PHW_STREAM_INFORMATION info = Video_Neighbours()->GetStreamDataPtr(extension);
  if (info == NULL || info->StreamFormatsArray == NULL) return NULL;
  if (count != NULL) *count = info->NumberOfFormatArrayEntries;
  if (index >= info->NumberOfFormatArrayEntries) return NULL;
  return reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[index]);
}

// ---- the state of a request while the stream has it -----------------------------------------------------------
//
// A request of the generic path lives in its IRP's driver-context words: the stream-id node it holds a reference
// on, its reference count, its result and its SRB. References: one for the SRB until the stream completes it, one
// for the sending thread until its call into the front end has returned, and for a frame read one for its cancel
// routine while that is armed. Whoever drops the last one returns the SRB to the pool and completes the IRP, so
// neither the SRB nor the IRP can go while a cancel routine or the sender still uses them.

VFWIFStreamNode* mVFWIF_RequestNode(PIRP irp) {
  return static_cast<VFWIFStreamNode*>(irp->Tail.Overlay.DriverContext[0]);
}
PHW_STREAM_REQUEST_BLOCK mVFWIF_RequestSRB(PIRP irp) {
  return static_cast<PHW_STREAM_REQUEST_BLOCK>(irp->Tail.Overlay.DriverContext[3]);
}
UCHAR mVFWIF_RequestResult(PIRP irp) {
  return static_cast<UCHAR>(reinterpret_cast<ULONG_PTR>(
      InterlockedCompareExchangePointer(&irp->Tail.Overlay.DriverContext[2], NULL, NULL)));
}
VOID mVFWIF_SetRequestResult(PIRP irp, UCHAR result) {
  InterlockedExchangePointer(&irp->Tail.Overlay.DriverContext[2], reinterpret_cast<PVOID>(ULONG_PTR{result}));
}
VOID mVFWIF_StartRequest(PIRP irp, VFWIFStreamNode* node, PHW_STREAM_REQUEST_BLOCK srb, ULONG references) {
  irp->Tail.Overlay.DriverContext[0] = node;
  irp->Tail.Overlay.DriverContext[3] = srb;
  mVFWIF_SetRequestResult(irp, VFW_STATUS_SUCCESS);
  InterlockedExchangePointer(&irp->Tail.Overlay.DriverContext[1], reinterpret_cast<PVOID>(ULONG_PTR{references}));
}
// Drops one reference of the request; answers how many are left.
ULONG mVFWIF_DropReference(PIRP irp) {
  PVOID volatile* slot = &irp->Tail.Overlay.DriverContext[1];
  for (;;) {
    PVOID seen = InterlockedCompareExchangePointer(slot, NULL, NULL);
    const ULONG left = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(seen)) - 1;
    if (InterlockedCompareExchangePointer(slot, reinterpret_cast<PVOID>(ULONG_PTR{left}), seen) == seen) return left;
  }
}

VOID mVFWIF_RequestRelease(DeviceExtension* extension, PIRP irp) {
  if (mVFWIF_DropReference(irp) != 0) return;
  const UCHAR result = mVFWIF_RequestResult(irp);
  Video_Neighbours()->DestroySRB(extension, mVFWIF_RequestSRB(irp));
  if (mVFWIF_RequestNode(irp) != NULL) mVFWIF_StreamID_Release(extension, mVFWIF_RequestNode(irp));
  IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, result);
}

// A frame read held by the stream is cancelled (CancelIo, the requester's exit): take its SRB out of the stream's
// read queue; the stream then completes it as cancelled. Runs at the level of whoever cancelled it once the
// cancel spin lock is released: passive for CancelIo and the requester's exit.
VOID NTAPI mVFWIF_CancelRead(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  DeviceExtension* extension = DeviceExtensionOf(device);
  Video_Neighbours()->CancelSRB(extension, mVFWIF_RequestSRB(irp), NULL);
  mVFWIF_RequestRelease(extension, irp);
}

VOID mVFWIF_GenericComplete(DeviceExtension* extension, PVOID context, PHW_STREAM_REQUEST_BLOCK srb);

// Refuses a request before its SRB is sent: success status and the result byte.
NTSTATUS mVFWIF_Refuse(DeviceExtension* extension, PIRP irp, UCHAR result) {
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, result);
}

// ---- the abort and the handle cleanup --------------------------------------------------------------------------

VOID mVFWIF_EventComplete(DeviceExtension* extension, PVOID context, PHW_STREAM_REQUEST_BLOCK srb) {
  (void)extension;
  (void)srb;
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// Sends one stream request on the stream object and waits for it; answers its status (and the state it carried
// back). Passive level, never inside a stream completion.
NTSTATUS mVFWIF_SendAndWait(DeviceExtension* extension, ULONG command, PHW_STREAM_OBJECT streamObject,
                            KSSTATE state, KSSTATE* stateBack) {
  const VideoNeighbours* neighbours = Video_Neighbours();
  PHW_STREAM_REQUEST_BLOCK srb = neighbours->CreateSRB(extension, command, streamObject);
  if (srb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  srb->CommandData.StreamState = state;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  neighbours->ReceiveSRB(extension, srb, &done, mVFWIF_EventComplete);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
  const NTSTATUS status = srb->Status;
  if (stateBack != NULL) *stateBack = srb->CommandData.StreamState;
  neighbours->DestroySRB(extension, srb);
  return status;
}

// Takes a stream down one state at a time and closes it: pause only from run (a pause from stop would open the
// camera), stop, close. Answers the close's status.
NTSTATUS mVFWIF_ShutdownStream(DeviceExtension* extension, PHW_STREAM_OBJECT streamObject) {
  KSSTATE state = KSSTATE_STOP;
  const NTSTATUS asked = mVFWIF_SendAndWait(extension, SRB_GET_STREAM_STATE, streamObject, KSSTATE_STOP, &state);
  if (mVFWIF_TranslateStatus(asked) == VFW_STATUS_SUCCESS && state == KSSTATE_RUN)
    mVFWIF_SendAndWait(extension, SRB_SET_STREAM_STATE, streamObject, KSSTATE_PAUSE, NULL);
  // Refused harmlessly when the stream is stopped already.
  mVFWIF_SendAndWait(extension, SRB_SET_STREAM_STATE, streamObject, KSSTATE_STOP, NULL);
  return mVFWIF_SendAndWait(extension, SRB_CLOSE_STREAM, streamObject, KSSTATE_STOP, NULL);
}

// Takes the first stream-id node off the map: any node, or only one that `owner` opened (owner not NULL).
VFWIFStreamNode* mVFWIF_TakeNode(DeviceExtension* extension, PFILE_OBJECT owner) {
  VFWIFArea* area = &extension->VFWIF;
  KIRQL irql;
  KeAcquireSpinLock(&area->MapLock, &irql);
  VFWIFStreamNode** link = &area->StreamMap;
  while (*link != NULL && owner != NULL && (*link)->Owner != owner) link = &(*link)->Next;
  VFWIFStreamNode* node = *link;
  if (node != NULL) *link = node->Next;
  KeReleaseSpinLock(&area->MapLock, irql);
  return node;
}

}  // namespace

// ---- parts of the path ------------------------------------------------------------------------------------------

UCHAR mVFWIF_TranslateStatus(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS:
    case STATUS_NO_DATA_DETECTED:
      return VFW_STATUS_SUCCESS;
    case STATUS_INSUFFICIENT_RESOURCES:
      return VFW_STATUS_NO_MEMORY;
    case STATUS_TOO_MANY_NODES:
      return VFW_STATUS_TOO_MANY_STREAMS;
    case STATUS_DEVICE_DATA_ERROR:
    case STATUS_IO_DEVICE_ERROR:
      return VFW_STATUS_DEVICE_ERROR;
    default:
      return VFW_STATUS_FAILURE;
  }
}

const VFWIFIrpInfo* mVFWIF_GetIrpInfo(ULONG controlCode) {
  for (const VFWIFIrpInfo& row : mVFWIF_IrpInfo)
    if (row.ControlCode == controlCode) return &row;
  return NULL;
}

KS_DATAFORMAT_VIDEOINFOHEADER* mVFWIF_CreateDataFormat(DeviceExtension* extension, const VideoFormatRecord* record) {
  ULONG index = 0;
  if (!Video_Neighbours()->GetFormatIndexDiscreet(extension, 0, &index, record->Width, record->Height,
                                                  record->BitCount, record->Compression))
    return NULL;
  const KS_DATARANGE_VIDEO* range = mVFWIF_Range(extension, index, NULL);
  if (range == NULL) return NULL;
  auto* format = static_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER), VFWIF_POOL_TAG));
  if (format == NULL) return NULL;
  RtlCopyMemory(&format->DataFormat, &range->DataRange, sizeof(format->DataFormat));
  RtlCopyMemory(&format->VideoInfoHeader, &range->VideoInfoHeader, sizeof(format->VideoInfoHeader));
  // The range's header states the range's own size; this format is the 152-byte video format.
  format->DataFormat.FormatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
  KS_VIDEOINFOHEADER* info = &format->VideoInfoHeader;
  info->bmiHeader.biWidth = record->Width;
  info->bmiHeader.biHeight = record->Height;
  info->bmiHeader.biSizeImage = record->ImageSize;
  info->AvgTimePerFrame = static_cast<LONGLONG>(record->FramePeriod) * mVFWIF_TimeUnitsPerMillisecond;
  return format;
}

VOID mVFWIF_DestroyDataFormat(KS_DATAFORMAT_VIDEOINFOHEADER* format, VideoFormatRecord* record) {
  mVFWIF_RecordFromVideoInfo(&format->VideoInfoHeader, record);
  ExFreePoolWithTag(format, VFWIF_POOL_TAG);
}

PKSSTREAM_HEADER mVFWIF_CreateStreamHeader(DeviceExtension* extension, PVOID data, ULONG frameExtent) {
  ULONG spare = 0;
  ULONG size = 0;
  KSUtility_EmptyBufferQueue_Remove(extension, &extension->VFWIF.HeaderPool, &spare, &size);
  PVOID header = reinterpret_cast<PVOID>(spare);
  if (header != NULL && size != VFWIF_STREAM_HEADER_SIZE) {
    ExFreePoolWithTag(header, VFWIF_POOL_TAG);
    header = NULL;
  }
  if (header == NULL) header = ExAllocatePoolWithTag(NonPagedPool, VFWIF_STREAM_HEADER_SIZE, VFWIF_POOL_TAG);
  if (header == NULL) return NULL;
  RtlZeroMemory(header, VFWIF_STREAM_HEADER_SIZE);
  auto* streamHeader = static_cast<PKSSTREAM_HEADER>(header);
  streamHeader->Data = data;
  streamHeader->FrameExtent = frameExtent;
  return streamHeader;
}

ULONG mVFWIF_DestroyStreamHeader(DeviceExtension* extension, PKSSTREAM_HEADER header) {
  const ULONG used = header->DataUsed;
  if (!KSUtility_EmptyBufferQueue_Add(extension, &extension->VFWIF.HeaderPool, reinterpret_cast<ULONG_PTR>(header),
                                      VFWIF_STREAM_HEADER_SIZE))
    ExFreePoolWithTag(header, VFWIF_POOL_TAG);
  return used;
}

ULONG mVFWIF_StreamID_AddMapping(DeviceExtension* extension, PHW_STREAM_OBJECT streamObject, PFILE_OBJECT owner,
                                 VFWIFStreamNode** node) {
  VFWIFArea* area = &extension->VFWIF;
  *node = NULL;
  auto* created = static_cast<VFWIFStreamNode*>(KSUtility_SmallMem_Alloc(extension, sizeof(VFWIFStreamNode)));
  if (created == NULL) return 0;
  created->StreamObject = streamObject;
  created->Owner = owner;
  InterlockedExchange(&created->References, 2);  // the map's and the caller's
  KIRQL irql;
  KeAcquireSpinLock(&area->MapLock, &irql);
  ULONG id = static_cast<ULONG>(InterlockedIncrement(&area->StreamIdCounter));
  if (id == 0) id = static_cast<ULONG>(InterlockedIncrement(&area->StreamIdCounter));  // 0 names no stream
  created->StreamId = id;
  created->Next = area->StreamMap;
  area->StreamMap = created;
  KeReleaseSpinLock(&area->MapLock, irql);
  *node = created;
  return id;
}

PHW_STREAM_OBJECT mVFWIF_StreamID_GetStreamObj(DeviceExtension* extension, ULONG streamId, PFILE_OBJECT owner,
                                               VFWIFStreamNode** node) {
  VFWIFArea* area = &extension->VFWIF;
  *node = NULL;
  if (streamId == 0) return NULL;
  PHW_STREAM_OBJECT streamObject = NULL;
  KIRQL irql;
  KeAcquireSpinLock(&area->MapLock, &irql);
  for (VFWIFStreamNode* walk = area->StreamMap; walk != NULL; walk = walk->Next) {
    if (walk->StreamId != streamId) continue;
    // Another handle's stream is answered as an unknown one.
    if (walk->Owner == owner) {
      InterlockedIncrement(&walk->References);
      streamObject = walk->StreamObject;
      *node = walk;
    }
    break;
  }
  KeReleaseSpinLock(&area->MapLock, irql);
  return streamObject;
}

VOID mVFWIF_StreamID_DelMapping(DeviceExtension* extension, VFWIFStreamNode* node) {
  VFWIFArea* area = &extension->VFWIF;
  BOOLEAN unlinked = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&area->MapLock, &irql);
  for (VFWIFStreamNode** link = &area->StreamMap; *link != NULL; link = &(*link)->Next)
    if (*link == node) {
      *link = node->Next;
      unlinked = TRUE;
      break;
    }
  KeReleaseSpinLock(&area->MapLock, irql);
  if (unlinked) mVFWIF_StreamID_Release(extension, node);
}

VOID mVFWIF_StreamID_Release(DeviceExtension* extension, VFWIFStreamNode* node) {
  if (InterlockedDecrement(&node->References) != 0) return;
  if (node->StreamObject != NULL) Video_Neighbours()->DestroyStreamObject(extension, node->StreamObject);
  KSUtility_SmallMem_Free(extension, node);
}

// ---- module entries ---------------------------------------------------------------------------------------------

NTSTATUS VFWIF_Initialise(DeviceExtension* extension) {
  VFWIFArea* area = &extension->VFWIF;
  KSUtility_EmptyBufferQueue_Initialise(extension, &area->HeaderPool);
  KeInitializeSpinLock(&area->MapLock);
  area->StreamMap = NULL;
  return STATUS_SUCCESS;
}

NTSTATUS VFWIF_Terminate(DeviceExtension* extension) {
  VFWIFArea* area = &extension->VFWIF;
  for (;;) {
    ULONG spare = 0;
    ULONG size = 0;
    KSUtility_EmptyBufferQueue_Remove(extension, &area->HeaderPool, &spare, &size);
    if (spare == 0) break;
    ExFreePoolWithTag(reinterpret_cast<PVOID>(spare), VFWIF_POOL_TAG);
  }
  KIRQL irql;
  KeAcquireSpinLock(&area->MapLock, &irql);
  VFWIFStreamNode* nodes = area->StreamMap;
  area->StreamMap = NULL;
  KeReleaseSpinLock(&area->MapLock, irql);
  while (nodes != NULL) {
    VFWIFStreamNode* node = nodes;
    nodes = node->Next;
    // The front end's tear-down destroyed every internal stream object already.
    node->StreamObject = NULL;
    mVFWIF_StreamID_Release(extension, node);
  }
  return STATUS_SUCCESS;
}

NTSTATUS VFWIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer) {
  switch (code) {
    case IOCTL_VFW_GET_STREAM_INFO:
      return VFWIF_GetStreamInfo(extension, irp, buffer);
    case IOCTL_VFW_GET_PNP_ID:
      return VFWIF_GetPnPID(extension, irp, buffer);
    default:
      return VFWIF_GenericRcv(extension, irp, buffer);
  }
}

// A handle is closing: every stream it opened is taken down and closed.
VOID VFWIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) {
  if (fileObject == NULL) return;
  for (;;) {
    VFWIFStreamNode* node = mVFWIF_TakeNode(extension, fileObject);
    if (node == NULL) break;
    mVFWIF_ShutdownStream(extension, node->StreamObject);
    mVFWIF_StreamID_Release(extension, node);
  }
}

VOID VFWIF_AbortAll(DeviceExtension* extension, PIRP irp) {
  NTSTATUS closed = STATUS_SUCCESS;
  for (;;) {
    VFWIFStreamNode* node = mVFWIF_TakeNode(extension, NULL);
    if (node == NULL) break;
    closed = mVFWIF_ShutdownStream(extension, node->StreamObject);
    mVFWIF_StreamID_Release(extension, node);
    if (!NT_SUCCESS(closed)) break;  // the remaining streams stay open
  }
  const UCHAR result = NT_SUCCESS(closed) ? VFW_STATUS_SUCCESS : VFW_STATUS_DEVICE_ERROR;
  IOMan_CompleteIRP(extension, irp, closed, result);
}

// ---- the requests -----------------------------------------------------------------------------------------------

NTSTATUS VFWIF_GenericRcv(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const VideoNeighbours* neighbours = Video_Neighbours();
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  auto* header = reinterpret_cast<VfwRequestHeader*>(buffer);

  const VFWIFIrpInfo* row = mVFWIF_GetIrpInfo(code);
  if (row == NULL) return mVFWIF_Refuse(extension, irp, VFW_STATUS_UNRECOGNISED);
  const BOOLEAN creates = (row->Flags & VFWIF_FLAG_CREATES_STREAM) != 0;
  const BOOLEAN reads = row->PayloadKind == VFWIF_PAYLOAD_STREAM_HEADER;

  // A frame read must have room for the frame it asks for; refused as a short header is.
  const ULONG capacity = reads ? mVFWIF_ReadU32(buffer, VFW_CAPACITY_OFFSET) : 0;
  if (reads && static_cast<ULONGLONG>(VFW_FRAME_OFFSET) + capacity > stack->Parameters.DeviceIoControl.OutputBufferLength)
    return IOMan_NotifyComplete(extension, irp, STATUS_INVALID_PARAMETER, 0);

  VFWIFStreamNode* node = NULL;
  PHW_STREAM_OBJECT streamObject = NULL;
  if (row->Flags & (VFWIF_FLAG_NEEDS_STREAM | VFWIF_FLAG_DELETES_STREAM)) {
    streamObject = mVFWIF_StreamID_GetStreamObj(extension, header->StreamId, stack->FileObject, &node);
    if (streamObject == NULL || !neighbours->CheckStreamObject(extension, streamObject)) {
      if (node != NULL) mVFWIF_StreamID_Release(extension, node);
      return mVFWIF_Refuse(extension, irp, VFW_STATUS_NO_SUCH_STREAM);
    }
  }
  if (creates) {
    streamObject = neighbours->CreateStreamObject(extension);
    if (streamObject == NULL) return mVFWIF_Refuse(extension, irp, VFW_STATUS_NO_MEMORY);
  }
  PHW_STREAM_REQUEST_BLOCK srb = neighbours->CreateSRB(extension, row->Command, streamObject);
  if (srb == NULL) {
    if (creates)
      neighbours->DestroyStreamObject(extension, streamObject);
    else
      mVFWIF_StreamID_Release(extension, node);
    return mVFWIF_Refuse(extension, irp, VFW_STATUS_NO_MEMORY);
  }
  if (creates) {
    // From here the node owns the new stream object: it goes with the node's last reference.
    header->StreamId = mVFWIF_StreamID_AddMapping(extension, streamObject, stack->FileObject, &node);
    if (header->StreamId == 0) {
      neighbours->DestroySRB(extension, srb);
      neighbours->DestroyStreamObject(extension, streamObject);
      return mVFWIF_Refuse(extension, irp, VFW_STATUS_NO_MEMORY);
    }
  }

  UCHAR refusal = VFW_STATUS_SUCCESS;
  switch (row->PayloadKind) {
    case VFWIF_PAYLOAD_STREAM_HEADER: {
      PKSSTREAM_HEADER streamHeader = mVFWIF_CreateStreamHeader(extension, buffer + VFW_FRAME_OFFSET, capacity);
      if (streamHeader == NULL) {
        refusal = VFW_STATUS_NO_MEMORY;
      } else {
        srb->CommandData.DataBufferArray = streamHeader;
        srb->NumberOfBuffers = 1;
      }
      break;
    }
    case VFWIF_PAYLOAD_FORMAT: {
      KS_DATAFORMAT_VIDEOINFOHEADER* format =
          mVFWIF_CreateDataFormat(extension, reinterpret_cast<const VideoFormatRecord*>(buffer + VFW_FORMAT_OFFSET));
      if (format == NULL) {
        refusal = VFW_STATUS_BAD_FORMAT_INDEX;
      } else {
        srb->CommandData.OpenFormat = &format->DataFormat;
        srb->NumberOfBytesToTransfer = sizeof(*format);
      }
      break;
    }
    case VFWIF_PAYLOAD_STATE: {
      KSSTATE state = KSSTATE_STOP;
      // The value sent with a get does not matter.
      if (!mVFWIF_KsStateOf(mVFWIF_ReadU32(buffer, VFW_STATE_OFFSET), &state) && code == IOCTL_VFW_SET_STATE)
        refusal = VFW_STATUS_UNRECOGNISED;
      srb->CommandData.StreamState = state;
      break;
    }
    default:
      break;
  }
  if (refusal != VFW_STATUS_SUCCESS) {
    neighbours->DestroySRB(extension, srb);
    if (creates) mVFWIF_StreamID_DelMapping(extension, node);
    if (node != NULL) mVFWIF_StreamID_Release(extension, node);
    return mVFWIF_Refuse(extension, irp, refusal);
  }

  mVFWIF_StartRequest(irp, node, srb, reads ? 3 : 2);
  IoMarkIrpPending(irp);
  // A read waits in the stream until a frame is due: it can be cancelled there.
  if (reads) IoSetCancelRoutine(irp, mVFWIF_CancelRead);
  neighbours->ReceiveSRB(extension, srb, irp, mVFWIF_GenericComplete);
  // Cancelled before the read reached the stream's queue: its cancel routine found nothing to take out.
  if (reads && irp->Cancel) neighbours->CancelSRB(extension, srb, NULL);
  mVFWIF_RequestRelease(extension, irp);
  return STATUS_PENDING;
}

namespace {

VOID mVFWIF_GenericComplete(DeviceExtension* extension, PVOID context, PHW_STREAM_REQUEST_BLOCK srb) {
  auto irp = static_cast<PIRP>(context);
  PUCHAR buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  auto* header = reinterpret_cast<VfwRequestHeader*>(buffer);
  const VFWIFIrpInfo* row = mVFWIF_GetIrpInfo(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode);
  UCHAR result = row != NULL ? mVFWIF_TranslateStatus(srb->Status) : UCHAR{VFW_STATUS_UNRECOGNISED};
  if (row != NULL) {
    switch (row->PayloadKind) {
      case VFWIF_PAYLOAD_STREAM_HEADER:
        mVFWIF_WriteU32(buffer, VFW_DELIVERED_OFFSET,
                        mVFWIF_DestroyStreamHeader(extension, srb->CommandData.DataBufferArray));
        break;
      case VFWIF_PAYLOAD_FORMAT:
        mVFWIF_DestroyDataFormat(reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(srb->CommandData.OpenFormat),
                                 reinterpret_cast<VideoFormatRecord*>(buffer + VFW_FORMAT_OFFSET));
        break;
      case VFWIF_PAYLOAD_STATE: {
        ULONG state = 0;
        if (mVFWIF_VfwStateOf(srb->CommandData.StreamState, &state))
          mVFWIF_WriteU32(buffer, VFW_STATE_OFFSET, state);
        else
          result = VFW_STATUS_UNRECOGNISED;
        break;
      }
      default:
        break;
    }
    const BOOLEAN creates = (row->Flags & VFWIF_FLAG_CREATES_STREAM) != 0;
    // A close removes the id whatever the stream answered; a failed open leaves no id behind.
    if ((row->Flags & VFWIF_FLAG_DELETES_STREAM) || (creates && result != VFW_STATUS_SUCCESS)) {
      mVFWIF_StreamID_DelMapping(extension, mVFWIF_RequestNode(irp));
      header->StreamId = 0;
    }
    if (creates) mVFWIF_WriteU32(buffer, VFW_NEW_STREAM_ID_OFFSET, header->StreamId);
    // The cancel routine of a read is no longer wanted; if it is running already, it drops its own reference.
    if (row->PayloadKind == VFWIF_PAYLOAD_STREAM_HEADER && IoSetCancelRoutine(irp, NULL) != NULL)
      mVFWIF_RequestRelease(extension, irp);
  }
  mVFWIF_SetRequestResult(irp, result);
  mVFWIF_RequestRelease(extension, irp);
}

}  // namespace

NTSTATUS VFWIF_GetStreamInfo(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  PHW_STREAM_INFORMATION info = Video_Neighbours()->GetStreamDataPtr(extension);
  if (info == NULL || info->StreamFormatsArray == NULL)
    return mVFWIF_Refuse(extension, irp, VFW_STATUS_BAD_FORMAT_INDEX);
  auto* record = reinterpret_cast<FormatRangeRecord*>(buffer + VFW_RANGE_OFFSET);
  ULONG count = 0;
  const KS_DATARANGE_VIDEO* range = mVFWIF_Range(extension, record->FormatIndex, &count);
  record->FormatCount = static_cast<uint16_t>(count);
  if (range == NULL) return mVFWIF_Refuse(extension, irp, VFW_STATUS_BAD_FORMAT_INDEX);
  const KS_VIDEO_STREAM_CONFIG_CAPS* caps = &range->ConfigCaps;
  record->WidthStep = static_cast<uint16_t>(caps->OutputGranularityX);
  record->HeightStep = static_cast<uint16_t>(caps->OutputGranularityY);
  record->MinWidth = static_cast<uint16_t>(caps->MinOutputSize.cx);
  record->MinHeight = static_cast<uint16_t>(caps->MinOutputSize.cy);
  record->MaxWidth = static_cast<uint16_t>(caps->MaxOutputSize.cx);
  record->MaxHeight = static_cast<uint16_t>(caps->MaxOutputSize.cy);
  mVFWIF_RecordFromVideoInfo(&range->VideoInfoHeader, &record->DefaultFormat);
  return mVFWIF_Refuse(extension, irp, VFW_STATUS_SUCCESS);
}

NTSTATUS VFWIF_GetPnPID(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  ULONG vendorId = 0;
  ULONG productId = 0;
  const NTSTATUS status = Video_Neighbours()->GetCameraID(extension, &vendorId, &productId);
  if (status == STATUS_SUCCESS) {
    mVFWIF_WriteU32(buffer, VFW_VENDOR_ID_OFFSET, vendorId);
    mVFWIF_WriteU32(buffer, VFW_PRODUCT_ID_OFFSET, productId);
  }
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, mVFWIF_TranslateStatus(status));
}
