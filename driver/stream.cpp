// The video capture pin: open and close, the STOP / PAUSE / RUN state machine driving the frame layer, formats,
// the master clock, paced reads with time stamps, stream and device properties, events, power, the frame path
// and the no-signal watchdog. SRB handlers run at passive level under the front end's serialisation; the frame
// path on the worker thread; the watchdog at dispatch level.
#include "stream.h"

#include "device_extension.h"
#include "driver_power.h"
#include "driver_shell.h"
#include "iomanager.h"
#include "srb_interface.h"
#include "stream_data.h"
#include "stream_services.h"

namespace {

constexpr ULONG kVendorPropertyMark = 0x80000000;  // bit 31 of the id: a request of the video property interface
constexpr ULONG kPropertyHead = sizeof(KSPROPERTY);  // the value follows a KSPROPERTY-sized head
constexpr ULONG kAllocatorFlags = KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY | KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY |
                                  KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER;
constexpr ULONG kPagedPool = 1;
static_assert(kAllocatorFlags == 0x80000003);

StreamArea* Area(DeviceExtension* extension) { return &extension->Stream; }

// The context of the instance a request names: the first word of its stream object's extension, NULL when the
// instance was never opened or has been closed or torn down.
StreamContext* mStream_Context(PHW_STREAM_REQUEST_BLOCK srb) {
  // The word is set by Stream_Open and cleared by mStream_FreeContext, so a request that comes
  // after a close or a tear-down finds NULL instead of a freed context.
  PHW_STREAM_OBJECT object = srb->StreamObject;
  if (object == NULL || object->HwStreamExtension == NULL) return NULL;
  return *static_cast<StreamContext**>(object->HwStreamExtension);
}

ULONG mStream_StreamNumber(PHW_STREAM_REQUEST_BLOCK srb) {
  // A request without a stream object gets the largest number, which the range checks of the
  // callers then refuse.
  return srb->StreamObject != NULL ? srb->StreamObject->StreamNumber : 0xFFFFFFFF;
}

// Guards the context lists, the read queues, and the pacing and frame counters shared with the
// frame path on the worker thread. It is a mutex that is waited for without limit, so it may not
// be taken at dispatch level.
VOID mStream_Lock(DeviceExtension* extension) {
  KeWaitForSingleObject(&Area(extension)->ContextLock, Executive, KernelMode, FALSE, NULL);
}
VOID mStream_Unlock(DeviceExtension* extension) { KeReleaseMutex(&Area(extension)->ContextLock, FALSE); }

// Reads the flag without changing it. It is 0 once Stream_Terminate has begun, and the state
// changes then leave the frame layer alone.
BOOLEAN mStream_Initialised(DeviceExtension* extension) {
  return InterlockedCompareExchange(&Area(extension)->Initialised, 0, 0) != 0;
}

ULONG mStream_Now(DeviceExtension* extension) { return Driver_GetDriverTime(extension); }

VOID mStream_Complete(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  // The status must be in place before the hand-over, since the SRB may be gone when
  // SRBIF_CompleteSRB returns.
  srb->Status = status;
  SRBIF_CompleteSRB(extension, srb);
}

// Requests taken out of queues under the context lock are completed after it is released, so that no completion
// runs with the lock held. A local queue collects them.
struct PendingCompletions {
  // Lives on the stack of one call, so its queue is used by that thread alone. CompleteAll must
  // run before it goes out of scope, or the SRBs in it would be lost uncompleted.
  KSUtilitySRBQueue Queue;
  PendingCompletions() { KSUtility_SRBQueue_Initialise(&Queue); }
  VOID Add(PHW_STREAM_REQUEST_BLOCK srb) { KSUtility_SRBQueue_Add(&Queue, srb); }
  VOID CompleteAll(DeviceExtension* extension) {
    for (;;) {
      PHW_STREAM_REQUEST_BLOCK srb = NULL;
      // The SRB is taken off before it is completed, because its completion reuses or frees the
      // memory through which the queue links it.
      KSUtility_SRBQueue_Remove(&Queue, &srb);
      if (srb == NULL) return;
      SRBIF_CompleteSRB(extension, srb);
    }
  }
};

// Moves every queued read of the context to `pending`, cancelled. Under the context lock.
VOID mStream_CancelReads(StreamContext* context, PendingCompletions* pending) {
  // Once an SRB has left the read queue, Stream_CancelFrameRequest no longer finds it, so a cancel
  // arriving at the same time cannot complete it as well.
  for (;;) {
    PHW_STREAM_REQUEST_BLOCK srb = NULL;
    KSUtility_SRBQueue_Remove(&context->ReadQueue, &srb);
    if (srb == NULL) return;
    srb->Status = STATUS_CANCELLED;
    pending->Add(srb);
  }
}

// The byte count of one picture as the format states it, for example 320 x 240 x 2 = 153,600 for a
// format of two bytes per pixel. It is the size a read buffer must have and the size reported as
// used.
ULONG mStream_SampleSize(const StreamContext* context) { return context->Format.VideoInfoHeader.bmiHeader.biSizeImage; }

// Fills a read with frame F of length L (NULL: no signal) and stamps it. Under the context lock; the caller
// completes it.
VOID mStream_CompleteDataSrb(StreamContext* context, PHW_STREAM_REQUEST_BLOCK srb, PUCHAR frame, ULONG length) {
  PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
  const ULONG sampleSize = mStream_SampleSize(context);
  // The buffer is checked before anything is written to it. After either refusal DataUsed keeps
  // the value the sender put there, while the time stamp below is still written.
  if (header->FrameExtent < sampleSize) {
    srb->Status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (header->Data == NULL && sampleSize != 0) {
    srb->Status = STATUS_INVALID_PARAMETER;
  } else {
    PUCHAR data = static_cast<PUCHAR>(header->Data);
    if (frame == NULL) {
      // No frame for the no-signal time: an empty frame, which is not a good frame.
      RtlFillMemory(data, sampleSize, STREAM_FILL_NO_SIGNAL);
      // The timeout status is what separates this filled picture from a real one; DataUsed is the
      // full image size in both cases.
      srb->Status = STATUS_TIMEOUT;
    } else if (length <= sampleSize) {
      RtlCopyMemory(data, frame, length);
      srb->Status = STATUS_SUCCESS;
    } else {
      // A frame longer than the image size cannot be handed over whole: marked, and not reported as good.
      RtlFillMemory(data, sampleSize, STREAM_FILL_OVERSIZE);
      srb->Status = STATUS_BUFFER_OVERFLOW;
    }
    header->DataUsed = sampleSize;
  }
  StreamTime_StreamFrameDone(context, header);
}

// ---- State transitions ---------------------------------------------------------------------------------------

VOID mStream_SetContextState(DeviceExtension* extension, StreamContext* context, ULONG state) {
  // The state is written under the lock, so the frame path sees one state for the whole time it
  // works on a context.
  mStream_Lock(extension);
  context->State = state;
  mStream_Unlock(extension);
}

// PAUSE to STOP: the last to stop closes the frame flow; every queued read is cancelled.
VOID mStream_StopFromPause(DeviceExtension* extension, StreamContext* context) {
  StreamArea* area = Area(extension);
  // The state becomes STOP before the queue is emptied, so a read arriving afterwards is refused
  // by Stream_ReadFrame and does not stay behind in a queue that nobody serves.
  mStream_SetContextState(extension, context, KSSTATE_STOP);
  // With two instances paused the count goes from 2 to 1 and the frame flow stays open for the
  // other; at 0 it is closed.
  if (InterlockedDecrement(&area->PausedCount) == 0 && mStream_Initialised(extension)) Frame_Close(extension);
  PendingCompletions pending;
  mStream_Lock(extension);
  mStream_CancelReads(context, &pending);
  mStream_Unlock(extension);
  pending.CompleteAll(extension);
}

// STOP to PAUSE: the first to pause opens the frame flow with its format.
NTSTATUS mStream_PauseFromStop(DeviceExtension* extension, StreamContext* context) {
  StreamArea* area = Area(extension);
  NTSTATUS status = STATUS_SUCCESS;
  // PausedCount covers instances in PAUSE and in RUN, since going to RUN does not lower it. It is
  // raised before the open, so a failed open can be undone through mStream_StopFromPause, which
  // lowers it again.
  if (InterlockedIncrement(&area->PausedCount) == 1) {
    mStream_Lock(extension);
    // Restarts the no-signal time at this moment; otherwise the watchdog would measure from the
    // last frame of an earlier capture and report a lost signal at once.
    InterlockedExchange(&area->LastFrameTime, static_cast<LONG>(mStream_Now(extension)));
    context->FrameInfo.PictureNumber = 0;
    context->FrameInfo.DropCount = 0;
    context->FrameInfo.dwFrameFlags = 0;
    mStream_Unlock(extension);
    // The flow is opened with the format of this first instance. Instances that pause later join
    // the open flow without another call.
    if (mStream_Initialised(extension)) status = Frame_Open(extension, &context->Format);
  }
  if (!NT_SUCCESS(status)) {
    mStream_StopFromPause(extension, context);
    return status;
  }
  mStream_SetContextState(extension, context, KSSTATE_PAUSE);
  return status;
}

// RUN to PAUSE: the last to leave RUN stops the frame flow.
VOID mStream_PauseFromRun(DeviceExtension* extension, StreamContext* context) {
  // The state leaves RUN before the flow stops, so a frame still on its way finds the instance
  // paused and its reads stay queued.
  mStream_SetContextState(extension, context, KSSTATE_PAUSE);
  if (InterlockedDecrement(&Area(extension)->RunningCount) == 0 && mStream_Initialised(extension)) Frame_Stop(extension);
}

// PAUSE to RUN: the first to run starts the frame flow; the pacing starts with the format's frame period.
NTSTATUS mStream_RunFromPause(DeviceExtension* extension, StreamContext* context) {
  NTSTATUS status = STATUS_SUCCESS;
  // RunningCount counts instances in RUN only. Just the step from 0 to 1 starts the flow, and
  // later instances share it.
  if (InterlockedIncrement(&Area(extension)->RunningCount) == 1 && mStream_Initialised(extension))
    status = Frame_Start(extension);
  if (!NT_SUCCESS(status)) {
    // Takes the count back after a failed start. The context was not touched, so the instance
    // remains in PAUSE and the change to RUN may be tried again.
    if (InterlockedDecrement(&Area(extension)->RunningCount) == 0 && mStream_Initialised(extension))
      Frame_Stop(extension);
    return status;
  }
  mStream_Lock(extension);
  // The pacing is reset in the same locked section that sets RUN, so the frame path cannot meet a
  // running instance with the due times of its last run. AvgTimePerFrame is in units of 100 ns.
  StreamTime_StreamStart(context, static_cast<ULONG>(context->Format.VideoInfoHeader.AvgTimePerFrame));
  context->State = KSSTATE_RUN;
  mStream_Unlock(extension);
  return status;
}

// Unlinks and frees a context (its reads already taken), and clears the word that named it. Under the lock.
VOID mStream_FreeContext(DeviceExtension* extension, ULONG streamNumber, StreamContext* context) {
  StreamArea* area = Area(extension);
  // The search goes by the address of the link, so the head of the list needs no case of its own.
  for (StreamContext** link = &area->Contexts[streamNumber]; *link != NULL; link = &(*link)->Next) {
    if (*link == context) {
      *link = context->Next;
      break;
    }
  }
  // Clearing the word makes a later close, read or cancel for this stream object find no context.
  // The object itself belongs to whoever created it and is not freed here.
  if (context->StreamObject != NULL && context->StreamObject->HwStreamExtension != NULL)
    *static_cast<StreamContext**>(context->StreamObject->HwStreamExtension) = NULL;
  ExFreePoolWithTag(context, STREAM_POOL_TAG);
}

VOID mStream_NoSignalStep(DeviceExtension* extension, ULONG argument1, ULONG argument2) {
  (void)argument1;
  (void)argument2;
  // Offers an empty frame on the worker thread. Running instances whose read is due get the
  // no-signal picture from it.
  Stream_FrameAvailable(extension, NULL, 0);
}

// Decides which property interface answers. The mark in the id wins without looking at the set;
// after it come three standard capture sets and the driver's own list.
BOOLEAN mStream_IsVendorSet(const KSPROPERTY* property) {
  if (property->Id & kVendorPropertyMark) return TRUE;
  if (IsEqualGUID(property->Set, PROPSETID_VIDCAP_VIDEOPROCAMP) ||
      IsEqualGUID(property->Set, PROPSETID_VIDCAP_CAMERACONTROL) ||
      IsEqualGUID(property->Set, PROPSETID_VIDCAP_VIDEOCONTROL))
    return TRUE;
  for (const GUID* set : gStreamDataVendorSets)
    if (IsEqualGUID(property->Set, *set)) return TRUE;
  return FALSE;
}

VOID mStream_RouteProperty(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, ULONG isSet) {
  PSTREAM_PROPERTY_DESCRIPTOR descriptor = srb->CommandData.PropertyInfo;
  if (descriptor == NULL || descriptor->Property == NULL) {
    srb->ActualBytesTransferred = 0;
    mStream_Complete(extension, srb, STATUS_INVALID_PARAMETER);
    return;
  }
  PKSPROPERTY property = descriptor->Property;
  NTSTATUS status;
  if (mStream_IsVendorSet(property)) {
    // The mark has done its work of routing and is removed, so the handler sees the plain id:
    // 0x80000005 becomes 5. This changes the sender's property structure.
    property->Id &= ~kVendorPropertyMark;
    // When setting, the value comes in and the input size counts; when getting, it goes out and
    // the output size counts. The value lies behind the 24-byte head, so a size of 28 leaves 4
    // bytes for it, and a size below 24 is refused before the subtraction could wrap.
    const ULONG size = isSet ? descriptor->PropertyInputSize : descriptor->PropertyOutputSize;
    if (descriptor->PropertyInfo == NULL || size < kPropertyHead) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      status = PropMan_VPIPropertyRequest(extension, &property->Set, property->Id,
                                          static_cast<PUCHAR>(descriptor->PropertyInfo) + kPropertyHead,
                                          size - kPropertyHead, isSet);
    }
  } else {
    status = PropMan_DXPropertyRequest(extension, property, property->Id, descriptor->PropertyInfo,
                                       descriptor->PropertyInputSize, descriptor->PropertyOutputSize, isSet);
  }
  srb->ActualBytesTransferred = NT_SUCCESS(status) ? descriptor->PropertyOutputSize : 0;
  mStream_Complete(extension, srb, status);
}

}  // namespace

// ---- Layer life --------------------------------------------------------------------------------------------------

NTSTATUS Stream_Initialise(DeviceExtension* extension) {
  StreamArea* area = Area(extension);
  // The mutex is set up once and outlives Stream_Terminate. A late frame or cancel can therefore
  // still take it and find that there is nothing to do.
  if (!area->LockReady) {
    KeInitializeMutex(&area->ContextLock, 0);
    area->LockReady = TRUE;
  }
  NTSTATUS status = PropMan_Initialise(extension);
  // A layer is brought up only if the ones before it succeeded, and the first failure is the
  // status returned.
  if (NT_SUCCESS(status)) status = Frame_Initialise(extension);
  if (NT_SUCCESS(status)) status = EventMan_Initialise(extension);
  mStream_Lock(extension);
  for (ULONG i = 0; i < STREAM_COUNT_MAXIMUM; ++i) {
    area->Contexts[i] = NULL;
    InterlockedExchange(&area->InstanceCount[i], 0);
  }
  InterlockedExchange(&area->PausedCount, 0);
  InterlockedExchange(&area->RunningCount, 0);
  InterlockedExchange(&area->FormatUsers, 0);
  InterlockedExchange(&area->Initialised, 1);
  mStream_Unlock(extension);
  return status;
}

VOID Stream_Terminate(DeviceExtension* extension) {
  StreamArea* area = Area(extension);
  // Without a lock the stream was never initialised, so there is nothing to free and nothing to
  // wait on.
  if (!area->LockReady) return;
  PendingCompletions pending;
  ULONG freed = 0;
  mStream_Lock(extension);
  // From here the frame path does nothing; one already inside has finished, since it holds the lock.
  InterlockedExchange(&area->Initialised, 0);
  for (ULONG i = 0; i < STREAM_COUNT_MAXIMUM; ++i) {
    while (area->Contexts[i] != NULL) {
      // The head is freed on each pass, which moves the next context to the front. Its reads are
      // taken out first, as the queue that holds them is part of the memory being freed.
      StreamContext* context = area->Contexts[i];
      mStream_CancelReads(context, &pending);
      mStream_FreeContext(extension, i, context);
      if (InterlockedCompareExchange(&area->InstanceCount[i], 0, 0) != 0) InterlockedDecrement(&area->InstanceCount[i]);
      ++freed;
    }
  }
  // No instance pauses or runs any more: the no-signal watchdog has nothing to watch.
  InterlockedExchange(&area->PausedCount, 0);
  InterlockedExchange(&area->RunningCount, 0);
  mStream_Unlock(extension);
  // The cancelled reads are completed after the lock is released and before the frame layer goes
  // down.
  pending.CompleteAll(extension);
  // Each freed instance was counted as an open channel.
  for (ULONG i = 0; i < freed; ++i) IOMan_NotifyChannel(extension, FALSE);
  Frame_Terminate(extension);
  PropMan_Terminate(extension);
  EventMan_Terminate(extension);
}

VOID Stream_SetEventFn(DeviceExtension* extension, PHW_EVENT_ROUTINE deviceEventRoutine) {
  Area(extension)->DeviceEventRoutine = deviceEventRoutine;
}

NTSTATUS Stream_EventFn(DeviceExtension* extension, PHW_EVENT_DESCRIPTOR descriptor) {
  if (descriptor == NULL) return STATUS_INVALID_PARAMETER;
  // Both directions go to the event manager: Enable adds the notification, otherwise it is
  // removed.
  if (descriptor->Enable) return EventMan_SetNotify(extension, NULL, 0, NULL, descriptor, NULL, KernelMode);
  return EventMan_ClearNotify(extension, NULL, descriptor, NULL, KernelMode);
}

// ---- Device handlers ---------------------------------------------------------------------------------------------

VOID Stream_SRB_Initialise(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  PPORT_CONFIGURATION_INFORMATION config = srb->CommandData.ConfigInfo;
  if (config == NULL) {
    mStream_Complete(extension, srb, STATUS_INVALID_PARAMETER);
    return;
  }
  // Tells the companion how large the buffer for SRB_GET_STREAM_INFO has to be: one header plus
  // one entry for each stream. Stream_GetInfo checks by the same formula, so the two must change
  // together.
  config->StreamDescriptorSize =
      StreamData_GetStreamCount(extension) * sizeof(HW_STREAM_INFORMATION) + sizeof(HW_STREAM_HEADER);
  mStream_Complete(extension, srb, STATUS_SUCCESS);
}

VOID Stream_SRB_UnInitialise(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  mStream_Complete(extension, srb, STATUS_SUCCESS);
}

VOID Stream_InitialiseComplete(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  // Registration waits for this command and uses the entry bound through SRBIF_SetStreamCallbacks;
  // without that entry the SRB completes with a failure.
  const NTSTATUS status = SRBIF_RegisterFilterWithNoKSPins(
      extension, extension->PhysicalDeviceObject, &KSCATEGORY_CAPTURE, StreamData_GetMediumCount(),
      StreamData_GetPinDirectionsPtr(), StreamData_GetMediumsPtr(), StreamData_GetCategoriesPtr());
  mStream_Complete(extension, srb, status);
}

VOID Stream_GetInfo(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  const ULONG count = StreamData_GetStreamCount(extension);
  // Calculated in 64 bits, so the product cannot wrap and let a short buffer pass the check below.
  const ULONGLONG needed = ULONGLONG(count) * sizeof(HW_STREAM_INFORMATION) + sizeof(HW_STREAM_HEADER);
  PHW_STREAM_DESCRIPTOR descriptor = srb->CommandData.StreamBuffer;
  if (descriptor == NULL || srb->NumberOfBytesToTransfer < needed) {
    mStream_Complete(extension, srb, STATUS_IO_DEVICE_ERROR);
    return;
  }
  // The header holds pointers to the tables of the stream data module, not copies, so those tables
  // must stay in place for as long as the companion uses them.
  HW_STREAM_HEADER& header = descriptor->StreamHeader;
  header.NumberOfStreams = count;
  header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
  header.NumDevPropArrayEntries = StreamData_GetPropertyTableCount(extension);
  header.DevicePropertiesArray = StreamData_GetPropertyTablePtr(extension);
  header.NumDevEventArrayEntries = StreamData_GetEventTableCount(extension);
  header.DeviceEventsArray = StreamData_GetEventTablePtr(extension);
  header.Topology = StreamData_GetTopologyPtr();
  header.DeviceEventRoutine = Area(extension)->DeviceEventRoutine;
  // StreamInfo is the first entry of an array that continues behind the header, which is why more
  // than one element is copied to its address.
  if (count != 0) RtlCopyMemory(&descriptor->StreamInfo, StreamData_GetStreamDataPtr(extension), count * sizeof(HW_STREAM_INFORMATION));
  mStream_Complete(extension, srb, STATUS_SUCCESS);
}

VOID Stream_GetDataIntersection(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  PSTREAM_DATA_INTERSECT_INFO info = srb->CommandData.IntersectInfo;
  srb->ActualBytesTransferred = 0;
  // A NULL buffer is accepted together with a size of 0, which is how a caller asks for the size
  // of the format alone.
  if (info == NULL || info->DataRange == NULL || (info->DataFormatBuffer == NULL && info->SizeOfDataFormatBuffer != 0)) {
    mStream_Complete(extension, srb, STATUS_INVALID_PARAMETER);
    return;
  }
  ULONG count = 0;
  const NTSTATUS status = StreamFormat_GetFormatFromRange(extension, info, &count);
  srb->ActualBytesTransferred = count;
  mStream_Complete(extension, srb, status);
}

VOID Stream_Open(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  StreamArea* area = Area(extension);
  PHW_STREAM_OBJECT object = srb->StreamObject;
  if (object == NULL || object->HwStreamExtension == NULL) {
    mStream_Complete(extension, srb, STATUS_INVALID_PARAMETER);
    return;
  }
  if (*static_cast<StreamContext**>(object->HwStreamExtension) != NULL) {
    // This stream object already names an open instance; its context is left alone.
    mStream_Complete(extension, srb, STATUS_TOO_MANY_NODES);
    return;
  }
  auto* context =
      static_cast<StreamContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(StreamContext), STREAM_POOL_TAG));
  if (context == NULL) {
    mStream_Complete(extension, srb, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  // Zeroing gives the pacing, the counters, the master clock and the pending mark their starting
  // value of 0.
  RtlZeroMemory(context, sizeof(StreamContext));
  context->StreamObject = object;
  context->State = KSSTATE_STOP;
  KSUtility_SRBQueue_Initialise(&context->ReadQueue);
  *static_cast<StreamContext**>(object->HwStreamExtension) = context;

  const ULONG streamNumber = object->StreamNumber;
  BOOLEAN acquired = FALSE, formatCounted = FALSE;
  NTSTATUS status = STATUS_SUCCESS;
  // Two limits apply: the number of streams on offer, and the size of the arrays that the number
  // indexes further down.
  if (streamNumber >= StreamData_GetStreamCount(extension) || streamNumber >= STREAM_COUNT_MAXIMUM) {
    status = STATUS_TOO_MANY_NODES;
  }
  if (NT_SUCCESS(status)) {
    status = Frame_Acquire(extension);
    acquired = NT_SUCCESS(status);
  }
  if (NT_SUCCESS(status)) {
    // Counted before the format is checked, so mRequestFormat sees the number of users with this
    // one included. The flag records it for the way back.
    InterlockedIncrement(&area->FormatUsers);
    formatCounted = TRUE;
    const auto* format = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(srb->CommandData.OpenFormat);
    if (!mRequestFormat(extension, format, streamNumber, context)) {
      status = STATUS_UNSUCCESSFUL;
    } else {
      ULONG index = 0;
      // Only the step to two users locks the format. A first user leaves the choice open, and from
      // the third on mRequestFormat compares the new format with the current one.
      if (InterlockedCompareExchange(&area->FormatUsers, 0, 0) == 2 &&
          StreamFormat_GetFormatIndex(extension, &context->Format, streamNumber, &index))
        status = StreamData_LockFormat(extension, &context->Format, index);
    }
  }
  if (NT_SUCCESS(status)) {
    // Raises first and checks the result, so two opens at once cannot both take the last place.
    // With 1 allowed, a second open gets 2, takes it back and is refused.
    if (InterlockedIncrement(&area->InstanceCount[streamNumber]) >
        static_cast<LONG>(StreamData_GetAllowedInstanceCount(extension, streamNumber))) {
      InterlockedDecrement(&area->InstanceCount[streamNumber]);
      status = STATUS_TOO_MANY_NODES;
    } else {
      // The context joins the list as the last step that can matter to the frame path. A failed
      // open was therefore never in the list and can free its context directly.
      mStream_Lock(extension);
      context->Next = area->Contexts[streamNumber];
      area->Contexts[streamNumber] = context;
      mStream_Unlock(extension);
    }
  }
  if (NT_SUCCESS(status)) {
    PHW_RECEIVE_STREAM_DATA_SRB entry = SRBIF_ReceiveSRBPointer(extension);
    // Reads of this stream come in through the entry bound by the companion; data and control
    // requests use the same one.
    object->ReceiveDataPacket = entry;
    object->ReceiveControlPacket = entry;
    object->Dma = FALSE;
    object->Pio = TRUE;
    object->StreamHeaderMediaSpecific = STREAM_HEADER_MEDIA_SPECIFIC;
    object->StreamHeaderWorkspace = 0;
    IOMan_NotifyChannel(extension, TRUE);
  } else {
    // Undoes just the steps that were reached. When the format users fall back to one, the lock
    // taken for the second is released.
    if (acquired) Frame_Release(extension);
    if (formatCounted && InterlockedDecrement(&area->FormatUsers) == 1) StreamData_UnLockFormat(extension);
    *static_cast<StreamContext**>(object->HwStreamExtension) = NULL;
    ExFreePoolWithTag(context, STREAM_POOL_TAG);
  }
  mStream_Complete(extension, srb, status);
}

VOID Stream_Close(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  StreamArea* area = Area(extension);
  StreamContext* context = mStream_Context(srb);
  if (context == NULL) {
    // Never opened, closed already, or freed by a tear-down: nothing is counted for it any more.
    mStream_Complete(extension, srb, STATUS_UNSUCCESSFUL);
    return;
  }
  // The counterpart of the count in Stream_Open: going from 2 users to 1 gives the remaining one a
  // free choice of format again.
  if (InterlockedDecrement(&area->FormatUsers) == 1) StreamData_UnLockFormat(extension);
  const ULONG streamNumber = mStream_StreamNumber(srb);
  if (streamNumber >= StreamData_GetStreamCount(extension) || streamNumber >= STREAM_COUNT_MAXIMUM) {
    mStream_Complete(extension, srb, STATUS_TOO_MANY_NODES);
    return;
  }
  // An instance closed while it still pauses or runs leaves those states first, so the counts and the frame
  // flow follow.
  if (context->State == KSSTATE_RUN) mStream_PauseFromRun(extension, context);
  // Not an else: mStream_PauseFromRun has just left the state at PAUSE, so a running instance
  // passes through both steps, as it would by two state requests.
  if (context->State == KSSTATE_PAUSE) mStream_StopFromPause(extension, context);

  PendingCompletions pending;
  // Taking out the remaining reads and freeing the context happen in one locked section, so the
  // frame path cannot put a read back or find the context in between.
  mStream_Lock(extension);
  mStream_CancelReads(context, &pending);
  if (InterlockedCompareExchange(&area->InstanceCount[streamNumber], 0, 0) != 0)
    InterlockedDecrement(&area->InstanceCount[streamNumber]);
  mStream_FreeContext(extension, streamNumber, context);
  mStream_Unlock(extension);
  pending.CompleteAll(extension);
  // Gives back the acquisition made by Stream_Open. It follows the state changes, which may still
  // have called Frame_Stop and Frame_Close.
  Frame_Release(extension);
  IOMan_NotifyChannel(extension, FALSE);
  mStream_Complete(extension, srb, STATUS_SUCCESS);
}

VOID Stream_SetState(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  StreamContext* context = mStream_Context(srb);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (context != NULL) {
    const ULONG from = context->State;
    const ULONG to = srb->CommandData.StreamState;
    // Only steps between neighbouring states are carried out. A request from STOP straight to RUN,
    // or for the state already held, keeps the failure status set above and changes nothing.
    if (from == KSSTATE_STOP && to == KSSTATE_PAUSE) {
      status = mStream_PauseFromStop(extension, context);
    } else if (from == KSSTATE_PAUSE && to == KSSTATE_STOP) {
      mStream_StopFromPause(extension, context);
      status = STATUS_SUCCESS;
    } else if (from == KSSTATE_PAUSE && to == KSSTATE_RUN) {
      status = mStream_RunFromPause(extension, context);
    } else if (from == KSSTATE_RUN && to == KSSTATE_PAUSE) {
      mStream_PauseFromRun(extension, context);
      status = STATUS_SUCCESS;
    }
  }
  mStream_Complete(extension, srb, status);
}

VOID Stream_GetState(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  StreamContext* context = mStream_Context(srb);
  if (context == NULL) {
    mStream_Complete(extension, srb, STATUS_UNSUCCESSFUL);
    return;
  }
  srb->CommandData.StreamState = static_cast<KSSTATE>(context->State);
  srb->ActualBytesTransferred = sizeof(KSSTATE);
  // A live capture pin has no data to show while paused. By the kernel streaming convention this
  // status says so, and the graph does not wait for a first picture.
  mStream_Complete(extension, srb, context->State == KSSTATE_PAUSE ? STATUS_NO_DATA_DETECTED : STATUS_SUCCESS);
}

VOID Stream_SetClock(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  StreamContext* context = mStream_Context(srb);
  if (context == NULL) {
    mStream_Complete(extension, srb, STATUS_UNSUCCESSFUL);
    return;
  }
  mStream_Lock(extension);
  // The handle selects the pacing: with one, StreamTime_StreamTiming asks the master clock; with
  // NULL it uses the millisecond counter. It is changed under the lock because the frame path
  // reads it.
  context->MasterClock = srb->CommandData.MasterClockHandle;
  mStream_Unlock(extension);
  mStream_Complete(extension, srb, STATUS_SUCCESS);
}

VOID Stream_ProposeDataFormat(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  StreamContext* context = mStream_Context(srb);
  const ULONG streamNumber = mStream_StreamNumber(srb);
  NTSTATUS status = STATUS_SUCCESS;
  if (streamNumber >= StreamData_GetStreamCount(extension)) {
    status = STATUS_TOO_MANY_NODES;
  } else if (context == NULL ||
             !mRequestFormat(extension, reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(srb->CommandData.OpenFormat),
                             streamNumber, context)) {
    status = STATUS_UNSUCCESSFUL;
  }
  mStream_Complete(extension, srb, status);
}

VOID Stream_SetDataFormat(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  StreamContext* context = mStream_Context(srb);
  const ULONG streamNumber = mStream_StreamNumber(srb);
  NTSTATUS status = STATUS_SUCCESS;
  if (streamNumber >= StreamData_GetStreamCount(extension)) {
    status = STATUS_TOO_MANY_NODES;
  } else if (context == NULL || context->State != KSSTATE_STOP ||
             !mRequestFormat(extension, reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(srb->CommandData.OpenFormat),
                             streamNumber, context)) {
    status = STATUS_UNSUCCESSFUL;
  }
  mStream_Complete(extension, srb, status);
}

// Checks a format and, if it is accepted, stores it both as the instance's format and as the
// current one that further users are compared with. Returns FALSE without changing either when the
// format is incomplete, not offered for the stream, or different from the one in use.
BOOLEAN mRequestFormat(DeviceExtension* extension, const KS_DATAFORMAT_VIDEOINFOHEADER* format, ULONG streamNumber,
                       StreamContext* context) {
  StreamArea* area = Area(extension);
  // Only a whole video format is read.
  if (format == NULL || format->DataFormat.FormatSize < STREAMDATA_VIDEO_FORMAT_SIZE) return FALSE;
  ULONG index = 0;
  if (!StreamFormat_GetFormatIndex(extension, format, streamNumber, &index)) return FALSE;
  // The count includes the caller, as Stream_Open raises it first. With one or two users the
  // format only has to be on offer; with three or more it must also match the current one.
  if (InterlockedCompareExchange(&area->FormatUsers, 0, 0) > 2 &&
      !StreamFormat_CompareFormats(extension, format, &area->CurrentFormat, streamNumber))
    return FALSE;
  mStream_Lock(extension);
  RtlCopyMemory(&context->Format, format, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  RtlCopyMemory(&area->CurrentFormat, format, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  mStream_Unlock(extension);
  return TRUE;
}

// ---- Reads and the frame path ------------------------------------------------------------------------------------

VOID Stream_ReadFrame(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  StreamArea* area = Area(extension);
  StreamContext* context = mStream_Context(srb);
  if (context == NULL || context->State == KSSTATE_STOP) {
    mStream_Complete(extension, srb, STATUS_UNSUCCESSFUL);
    return;
  }
  if (srb->CommandData.DataBufferArray == NULL) {
    mStream_Complete(extension, srb, STATUS_INVALID_PARAMETER);
    return;
  }
  // The reserved frame first, then the timing: the same order as the frame path.
  PUCHAR frame = NULL;
  ULONG length = 0;
  Frame_GetReservedBuffer(extension, &frame, &length);
  BOOLEAN complete = FALSE;
  mStream_Lock(extension);
  if (!Stream_RequestsQueued(extension))
    InterlockedExchange(&area->LastFrameTime, static_cast<LONG>(mStream_Now(extension)));
  if (!context->FramePending) {
    // No frame to give: the read waits for the next one without a pacing decision. A decision here would take
    // the period due now with nothing to deliver, and the camera's frame coming for that period a few
    // milliseconds later would be refused while this read waits for it.
    KSUtility_SRBQueue_Add(&context->ReadQueue, srb);
  } else {
    const ULONG due = StreamTime_StreamTiming(extension, context);
    if (due == 0) {
      KSUtility_SRBQueue_Add(&context->ReadQueue, srb);
    } else {
      context->FrameInfo.PictureNumber += due;
      context->FrameInfo.DropCount += due - 1;
      if (frame == NULL) {
        KSUtility_SRBQueue_Add(&context->ReadQueue, srb);
      } else {
        context->FramePending = 0;
        mStream_CompleteDataSrb(context, srb, frame, length);
        complete = TRUE;
      }
    }
  }
  mStream_Unlock(extension);
  if (complete) SRBIF_CompleteSRB(extension, srb);
  Frame_ReturnReservedBuffer(extension);

  if (context->State != KSSTATE_STOP) {
    Frame_Request(extension);
  } else if (!complete && KSUtility_SRBQueue_Delete(&context->ReadQueue, srb)) {
    mStream_Complete(extension, srb, STATUS_CANCELLED);
  }
}

BOOLEAN Stream_RequestsQueued(DeviceExtension* extension) {
  StreamArea* area = Area(extension);
  // Walks lists and queues that change under the context lock, which Stream_ReadFrame holds when
  // it asks. Stopped instances are passed over.
  for (ULONG i = 0; i < STREAM_COUNT_MAXIMUM; ++i)
    for (StreamContext* context = area->Contexts[i]; context != NULL; context = context->Next)
      if (context->State != KSSTATE_STOP && context->ReadQueue.Head != NULL) return TRUE;
  return FALSE;
}

// Weak, so that a test of the frame buffer manager alone can take the stream's place and look at the frames
// offered to it.
__attribute__((weak)) VOID Stream_FrameAvailable(DeviceExtension* extension, PUCHAR frame, ULONG length) {
  StreamArea* area = Area(extension);
  if (!area->LockReady) return;
  PendingCompletions pending;
  mStream_Lock(extension);
  if (!mStream_Initialised(extension)) {
    mStream_Unlock(extension);
    return;
  }
  // An empty offer sets the time as well, so while the signal is missing the watchdog makes its
  // offers a whole no-signal time apart.
  InterlockedExchange(&area->LastFrameTime, static_cast<LONG>(mStream_Now(extension)));
  for (ULONG i = 0; i < STREAM_COUNT_MAXIMUM; ++i) {
    for (StreamContext* context = area->Contexts[i]; context != NULL; context = context->Next) {
      PHW_STREAM_REQUEST_BLOCK read = NULL;
      KSUtility_SRBQueue_Remove(&context->ReadQueue, &read);
      // Remembers that a read was in the queue, even if it is put back just below and the variable
      // set to NULL. Only a frame that met an empty queue is marked as pending for the next read.
      BOOLEAN waiting = read != NULL;
      // A paused instance may queue reads ahead, but they are filled only in RUN. Until then they
      // go back into the queue.
      if (read != NULL && context->State != KSSTATE_RUN) {
        KSUtility_SRBQueue_Replace(&context->ReadQueue, read);
        read = NULL;
      }
      if (waiting)
        context->FramePending = 0;
      else if (frame != NULL)
        context->FramePending = 1;  // an empty (no-signal) offer is never kept as a pending frame
      // The pacing runs for each offer, with or without a read, so that the due time keeps moving
      // and missed periods are counted.
      const ULONG due = StreamTime_StreamTiming(extension, context);
      if (due == 0) {
        if (read != NULL) KSUtility_SRBQueue_Replace(&context->ReadQueue, read);
      } else if (read == NULL) {
        context->FrameInfo.PictureNumber += due;
        context->FrameInfo.DropCount += due;
      } else {
        // Of the due periods one is served by this frame and the rest are drops: a due value of 1
        // adds 1 picture and no drop.
        context->FrameInfo.PictureNumber += due;
        context->FrameInfo.DropCount += due - 1;
        mStream_CompleteDataSrb(context, read, frame, length);
        // Filled under the lock, completed after it. The frame memory is not needed any more by
        // then, as the picture has been copied.
        pending.Add(read);
      }
    }
  }
  mStream_Unlock(extension);
  pending.CompleteAll(extension);
}

BOOLEAN Stream_CancelFrameRequest(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  StreamArea* area = Area(extension);
  if (!area->LockReady) return FALSE;
  BOOLEAN found = FALSE;
  mStream_Lock(extension);
  // Looked up with the lock held, because a context is freed and its word cleared under the same
  // lock. A found context therefore stays valid until the unlock. The caller completes the SRB
  // when the result is TRUE.
  StreamContext* context = mStream_Context(srb);
  if (context != NULL && KSUtility_SRBQueue_Delete(&context->ReadQueue, srb)) {
    srb->Status = STATUS_CANCELLED;
    found = TRUE;
  }
  mStream_Unlock(extension);
  return found;
}

VOID Stream_WatchdogTimer(DeviceExtension* extension, ULONG driverTime) {
  StreamArea* area = Area(extension);
  Frame_WatchdogTimer(extension, driverTime);
  // With no instance paused or running, nobody expects frames and silence is normal.
  if (InterlockedCompareExchange(&area->PausedCount, 0, 0) <= 0) return;
  const ULONG last = static_cast<ULONG>(InterlockedCompareExchange(&area->LastFrameTime, 0, 0));
  const ULONG limit = last + STREAM_NO_SIGNAL_MS;
  if (static_cast<LONG>(driverTime - limit) <= 0) return;  // wrap-safe: driverTime > last + 2500
  // Moves the time on by one limit and so claims this expiry. With a last frame at 10,000 it fires
  // from 12,501 on and stores 12,500; the next calls then compare with 15,000 and do not create a
  // second step while the first is still waiting.
  if (InterlockedCompareExchange(&area->LastFrameTime, static_cast<LONG>(limit), static_cast<LONG>(last)) !=
      static_cast<LONG>(last))
    return;  // a frame was offered meanwhile
  // Passed to the worker thread because Stream_FrameAvailable waits for the context mutex, which
  // is not possible at dispatch level.
  KSUtility_Worker_Create(extension, 0, 0, mStream_NoSignalStep);
}

// ---- Properties and power --------------------------------------------------------------------------------------

VOID Stream_GetStreamProperty(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  PSTREAM_PROPERTY_DESCRIPTOR descriptor = srb->CommandData.PropertyInfo;
  StreamContext* context = mStream_Context(srb);
  if (descriptor == NULL || descriptor->Property == NULL || context == NULL) {
    mStream_Complete(extension, srb, descriptor == NULL || descriptor->Property == NULL ? STATUS_INVALID_PARAMETER
                                                                                         : STATUS_UNSUCCESSFUL);
    return;
  }
  const KSPROPERTY* property = descriptor->Property;
  NTSTATUS status = STATUS_SUCCESS;
  if (IsEqualGUID(property->Set, KSPROPSETID_Connection)) {
    if (property->Id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING) {
      if (descriptor->PropertyInfo == NULL || descriptor->PropertyOutputSize < sizeof(KSALLOCATOR_FRAMING)) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else {
        auto* framing = static_cast<PKSALLOCATOR_FRAMING>(descriptor->PropertyInfo);
        RtlZeroMemory(framing, sizeof(KSALLOCATOR_FRAMING));
        framing->RequirementsFlags = kAllocatorFlags;
        framing->PoolType = kPagedPool;
        framing->Frames = 1;
        // Tells the allocator to make its frames as large as one picture, the size below which
        // mStream_CompleteDataSrb refuses a buffer.
        framing->FrameSize = mStream_SampleSize(context);
        srb->ActualBytesTransferred = sizeof(KSALLOCATOR_FRAMING);
      }
    }
  } else if (IsEqualGUID(property->Set, PROPSETID_VIDCAP_DROPPEDFRAMES)) {
    if (property->Id == KSPROPERTY_DROPPEDFRAMES_CURRENT) {
      if (descriptor->PropertyInfo == NULL ||
          descriptor->PropertyOutputSize < sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else {
        auto* dropped = static_cast<PKSPROPERTY_DROPPEDFRAMES_CURRENT_S>(descriptor->PropertyInfo);
        // The two counters are raised together by the frame path; reading them under the lock
        // gives a pair that belongs together.
        mStream_Lock(extension);
        dropped->PictureNumber = context->FrameInfo.PictureNumber;
        dropped->DropCount = context->FrameInfo.DropCount;
        dropped->AverageFrameSize = mStream_SampleSize(context);
        mStream_Unlock(extension);
        srb->ActualBytesTransferred = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
      }
    }
  } else {
    status = STATUS_NOT_IMPLEMENTED;
  }
  mStream_Complete(extension, srb, status);
}

// No stream property can be set.
VOID Stream_SetStreamProperty(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  mStream_Complete(extension, srb, STATUS_NOT_IMPLEMENTED);
}

VOID Stream_GetProperty(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  mStream_RouteProperty(extension, srb, 0);
}

VOID Stream_SetProperty(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  mStream_RouteProperty(extension, srb, 1);
}

VOID Stream_ChangePowerState(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb) {
  mStream_Complete(extension, srb, DriverPower_ChangePowerState(extension, srb->CommandData.DeviceState));
}

// ---- Pacing and time stamps --------------------------------------------------------------------------------------

VOID StreamTime_StreamStart(StreamContext* context, ULONG framePeriod) {
  // Takes the period in units of 100 ns and keeps it in both scales: 333,667 becomes 33 ms, with
  // the fraction dropped. A due time of 0 means that no decision has been made since the start.
  context->FramePeriod = framePeriod;
  context->NextDue = 0;
  context->MsNextDue = 0;
  context->MsPeriod = framePeriod / 10000;
}

// Tells how many frame periods have come due since the last decision: 0 means wait, 1 means
// deliver, more means that the periods above one were missed. It moves the due time on, so it has
// to be called once per decision and under the context lock.
ULONG StreamTime_StreamTiming(DeviceExtension* extension, StreamContext* context) {
  if (context->MasterClock != NULL) {
    HW_TIME_CONTEXT time{};
    time.HwDeviceExtension = context->StreamObject != NULL ? context->StreamObject->HwDeviceExtension : NULL;
    time.HwStreamObject = context->StreamObject;
    time.Function = TIME_GET_STREAM_TIME;
    SRBIF_QueryMasterClockSync(extension, context->MasterClock, &time);
    // A time whose upper half is all ones is a small negative number read as unsigned, as from a
    // clock that has not reached its start. Taken as it is, it would look like a time far in the
    // future, so 0 is used.
    context->LastStreamTime = (time.Time >> 32) == 0xFFFFFFFFULL ? 0 : time.Time;
    context->LastSystemTime = time.SystemTime;
    return mStreamTime_ClockDue(context, context->LastStreamTime);
  }
  // A period under one millisecond cannot be paced with this counter, so each request is due. This
  // path reports at most one period and therefore adds no drops.
  if (context->MsPeriod == 0) return 1;
  return mStreamTime_MsDue(context, mGetMSAccurateTime()) ? 1 : 0;
}

ULONG mStreamTime_ClockDue(StreamContext* context, ULONGLONG streamTime) {
  if (context->NextDue == 0) {
    // The first decision only takes the clock's time; its frame waits for the next one.
    context->NextDue = streamTime;
    return 0;
  }
  // The difference is taken as signed, so a time before the due time comes out negative and not as
  // a huge number of periods.
  const LONGLONG ahead = static_cast<LONGLONG>(streamTime - context->NextDue);
  if (ahead < 0) return 0;
  if (context->FramePeriod == 0) return 1;
  // With a due time of 1,000,000, a period of 333,667 and a clock at 1,700,000, the stream is
  // 700,000 ahead: 2 whole periods plus the one now due make 3. The due time moves to 2,001,001,
  // which keeps it on the original grid and past the clock.
  const ULONGLONG periods = static_cast<ULONGLONG>(ahead) / context->FramePeriod + 1;
  context->NextDue += periods * context->FramePeriod;
  return periods > 0xFFFFFFFFULL ? 0xFFFFFFFF : static_cast<ULONG>(periods);
}

// The millisecond clock wraps every 49.7 days: every comparison is of signed differences.
BOOLEAN mStreamTime_MsDue(StreamContext* context, ULONG now) {
  const ULONG period = context->MsPeriod;
  BOOLEAN due;
  if (context->MsPreviousDue == 0 && context->MsNextDue == 0) {
    context->MsNextDue = context->MsPreviousDue = now;
    due = TRUE;
  } else if (static_cast<LONG>(now - context->MsPreviousDue) > 0) {
    // Due once the due time has passed, or when the wait left is at most one and a half times the interval
    // since the last decision (waiting for the next decision would overshoot more). A due time of 0 was cleared
    // by a restart.
    const LONGLONG sinceLast = static_cast<LONG>(now - context->MsLastCall);
    const LONGLONG left = static_cast<LONG>(context->MsNextDue - now);
    due = context->MsNextDue == 0 || left < 0 || 3 * sinceLast / 2 >= left;
  } else {
    due = FALSE;
  }
  context->MsLastCall = now;
  if (due) {
    if (context->MsNextDue == 0) context->MsNextDue = now;
    // This decision takes the period that was due; the next one is due a period later. Only periods that have
    // wholly passed without a decision are skipped: a frame that comes a little after its due time must not
    // push the next due time out by two periods, or the camera's next frame, on time, would be refused.
    const LONG behind = static_cast<LONG>(now - context->MsNextDue);
    const ULONG periods = behind < 0 || period == 0 ? 1 : static_cast<ULONG>(behind) / period + 1;
    context->MsNextDue += periods * period;
    context->MsPreviousDue = context->MsNextDue - period;
  }
  return due;
}

// Stamps a read from the state of its instance, under the context lock. It runs for failed reads
// too, so their headers carry a time as well.
VOID StreamTime_StreamFrameDone(StreamContext* context, PKSSTREAM_HEADER header) {
  header->PresentationTime.Numerator = 1;
  header->PresentationTime.Denominator = 1;
  // With a master clock the frame carries the stream time found by the last pacing decision.
  // Without one there is no stream time, and the flag is cleared in case the sender's header had
  // it set.
  if (context->MasterClock != NULL) {
    header->PresentationTime.Time = static_cast<LONGLONG>(context->LastStreamTime);
    header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  } else {
    header->PresentationTime.Time = 0;
    header->OptionsFlags &= ~KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  }
  if (context->State == KSSTATE_RUN) {
    header->Duration = static_cast<LONGLONG>(context->FramePeriod);
    header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    // The frame information lies directly behind the stream header; Stream_Open asks for that room
    // through StreamHeaderMediaSpecific. The size field set by the sender is copied first, because
    // the whole structure is written back over it.
    auto* info = reinterpret_cast<PKS_FRAME_INFO>(header + 1);
    context->FrameInfo.ExtendedHeaderSize = info->ExtendedHeaderSize;
    context->FrameInfo.dwFrameFlags = 0;
    *info = context->FrameInfo;
  }
}

// Performance counter x 1000 / frequency, divided in two steps so that the product never overflows.
ULONG mGetMSAccurateTime() {
  LARGE_INTEGER frequency;
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  const ULONGLONG ticks = static_cast<ULONGLONG>(counter.QuadPart);
  const ULONGLONG perSecond = static_cast<ULONGLONG>(frequency.QuadPart);
  if (perSecond == 0) return 0;
  // Whole seconds and the remainder are converted apart. At 3,579,545 ticks a second, 10,000,000
  // ticks are 2 seconds and 2,840,910 ticks, which gives 2000 + 793 = 2793 ms.
  const ULONGLONG ms = ticks / perSecond * 1000 + ticks % perSecond * 1000 / perSecond;
  return static_cast<ULONG>(ms);
}
