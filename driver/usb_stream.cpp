// USB streaming engine: each stream keeps a fixed set of requests in flight on one pipe and resubmits every
// completed request; counted streams end by themselves. A stalled isochronous stream is recovered by the crisis.
// Start, stop, terminate and crisis at passive level; mUSBSTRM_USBCallback and the watchdog at dispatch level.
#include "usb_stream.h"

#include <cstring>

#include "device_extension.h"
#include "driver_shell.h"
#include "usb_layer.h"

namespace {

constexpr ULONG kStopDrainMs = 1000;
constexpr ULONG kCrisisDrainMs = 250;
constexpr ULONG kWatchdogSilenceMs = 200;
constexpr ULONG kMaximumCrises = 10;
// Streams a crisis can hold besides its own: the camera has four.
constexpr ULONG kMaximumHeld = 16;

USBSTRMArea& Area(DeviceExtension* extension) { return extension->USBSTRM; }

// The area needs no set-up from the device's creation: the first stream initialises it.
void mUSBSTRM_InitialiseArea(USBSTRMArea& area) {
  if (area.Ready == 2) return;
  if (InterlockedCompareExchange(&area.Ready, 1, 0) == 0) {
    area.Streams = nullptr;
    KeInitializeEvent(&area.ControlLock, SynchronizationEvent, TRUE);
    InterlockedExchange(&area.Ready, 2);
    return;
  }
  while (area.Ready != 2) {
    LARGE_INTEGER pause;
    pause.QuadPart = -5000;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }
}

// The control lock keeps a crisis, a stop and the list's changes apart for real: unlike the stream Excluders it
// never gives up, so a crisis cannot restart a stream that is being stopped or freed.
void mUSBSTRM_LockControl(USBSTRMArea& area) {
  KeWaitForSingleObject(&area.ControlLock, Executive, KernelMode, FALSE, nullptr);
}
void mUSBSTRM_UnlockControl(USBSTRMArea& area) { KeSetEvent(&area.ControlLock, 0, FALSE); }

// Under the control lock.
bool mUSBSTRM_Listed(USBSTRMArea& area, const UsbStream* stream) {
  for (UsbStream* s = area.Streams; s != nullptr; s = s->Next) {
    if (s == stream) return true;
  }
  return false;
}

// True when no request of the stream is with the stack and no completion of it is running. Completions raise the
// nesting count before they give up their outstanding request and lower it last, so reading the nesting count on
// both sides of the outstanding count sees every request either in flight or in a running completion.
bool mUSBSTRM_Idle(const UsbStream* stream) {
  const LONG before = stream->CompletionNesting;
  const LONG outstanding = stream->Outstanding;
  const LONG after = stream->CompletionNesting;
  return before == 0 && outstanding == 0 && after == 0;
}

void mUSBSTRM_WaitIdle(const UsbStream* stream, ULONG milliseconds) {
  KSUtilityTimeOut deadline = 0;
  KSUtility_TimeOut_Set(&deadline, milliseconds);
  while (!mUSBSTRM_Idle(stream)) {
    if (KSUtility_TimeOut_TimedOut(&deadline)) break;
  }
}

bool mUSBSTRM_Endless(const UsbStream* stream) { return stream->RequestsLeft == USBSTRM_ENDLESS; }

// A stream whose owner ended it while the stack still held requests of it: it belongs to those requests now.
bool mUSBSTRM_GivenUp(UsbStream* stream) {
  return InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&stream->RequestCount), 0, 0) == 0;
}

// Leaves a stream that is no longer listed, not running and still not idle to the requests the stack holds:
// from here every completion of it only frees its request, and the last one frees the stream. The terminating
// thread holds one count of the outstanding requests while it hands the stream over, so that none of them can
// free it before the hand-over is complete.
void mUSBSTRM_GiveUp(UsbStream* stream) {
  const LONG held = stream->Outstanding;
  InterlockedIncrement(&stream->Outstanding);
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&stream->RequestCount), 0);
  // A completion that began before the mark still treats the stream as owned; completions run at dispatch level
  // and never wait, so this ends at once. Every completion that begins after it sees the mark.
  while (stream->CompletionNesting != 0) {
    LARGE_INTEGER pause;
    pause.QuadPart = -5000;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }
  USBIF_ReportAbandoned(stream->Extension, stream->Name, held);
  if (InterlockedDecrement(&stream->Outstanding) == 0) ExFreePool(stream);  // they all came back meanwhile
}

// The completion of a request of a stream given up: the request is freed, and the last one frees the stream.
NTSTATUS mUSBSTRM_LateCompletion(UsbStream* stream, PURB urb, PIRP irp) {
  mDeleteRequest(stream, urb, irp);
  InterlockedDecrement(&stream->CompletionNesting);
  if (InterlockedDecrement(&stream->Outstanding) == 0) ExFreePool(stream);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

ULONG mUSBSTRM_UrbSize(const UsbStream* stream) {
  // Isochronous: room for one packet descriptor more than the packets.
  if (stream->Isochronous) return (stream->PacketsPerRequest + 8) * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
  return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
}

USHORT mUSBSTRM_UrbFunction(const UsbStream* stream) {
  return stream->Isochronous ? URB_FUNCTION_ISOCH_TRANSFER : URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

// The transfer buffer sits at the same place in bulk and isochronous URBs.
PUCHAR mUSBSTRM_Buffer(PURB urb) {
  return urb != nullptr ? static_cast<PUCHAR>(urb->UrbBulkOrInterruptTransfer.TransferBuffer) : nullptr;
}

void mUSBSTRM_QueueCrisis(UsbStream* stream) {
  KSUtility_Worker_Create(stream->Extension, reinterpret_cast<ULONG>(stream), 0, mUSBSTRM_Crisis);
}

// Delivers the good packets of a completed isochronous request; false when none of them was good.
bool mUSBSTRM_DeliverIsochronous(UsbStream* stream, PURB urb) {
  DeviceExtension* extension = stream->Extension;
  const ULONG m = stream->Pipe != nullptr ? stream->Pipe->MaximumPacketSize : 0;
  const auto& iso = urb->UrbIsochronousTransfer;
  PUCHAR buffer = mUSBSTRM_Buffer(urb);
  const ULONG p = stream->PacketsPerRequest;
  const ULONG packets = iso.NumberOfPackets < p ? iso.NumberOfPackets : p;
  bool good = false;
  for (ULONG i = 0; i < packets; ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
    // A packet longer than its slot cannot be the camera's and is not good.
    if (!USBD_SUCCESS(packet.Status) || packet.Length > m) continue;
    stream->ErrorPending = 0;
    stream->CrisisTries = 0;
    stream->LastGoodTime = Driver_GetDriverTime(extension);
    good = true;
    if (packet.Length != 0) {
      if (stream->PacketCallback != nullptr) stream->PacketCallback(extension, buffer + i * m, packet.Length);
    } else if (!mUSBSTRM_Endless(stream)) {
      // Empty packets do not count towards the byte count.
      ULONG last = stream->PacketsInLastRequest + 1;
      if (last > p) {
        last -= p;
        InterlockedIncrement(&stream->RequestsLeft);
      }
      stream->PacketsInLastRequest = last;
    }
  }
  return good;
}

NTSTATUS mUSBSTRM_Start(UsbStream* stream, ULONG length, USBSTRM_PACKET_CALLBACK packetCallback,
                        USBSTRM_PREPROCESS_CALLBACK preProcessCallback, USBSTRM_CRISIS_CALLBACK crisisCallback,
                        BOOLEAN fromCrisis) {
  if (stream == nullptr) return STATUS_INVALID_PARAMETER;
  // Requests of an earlier run still with the stack would be counted and resubmitted as this run's.
  if (!mUSBSTRM_Idle(stream)) return STATUS_DEVICE_NOT_READY;
  DeviceExtension* extension = stream->Extension;

  stream->PacketCallback = packetCallback;
  stream->PreProcessCallback = preProcessCallback;
  stream->CrisisCallback = crisisCallback;
  InterlockedExchange(&stream->Outstanding, 0);
  stream->ErrorPending = 0;
  stream->LastGoodTime = Driver_GetDriverTime(extension);
  stream->HeldByCrisis = 0;
  stream->Running = 1;

  NTSTATUS status = STATUS_SUCCESS;
  PUSBD_PIPE_INFORMATION pipe = USBIF_GetPipeInfo(extension, stream->Endpoint);
  stream->Pipe = pipe;
  if (pipe == nullptr || pipe->MaximumPacketSize == 0) {
    status = STATUS_IO_DEVICE_ERROR;
  } else {
    const ULONG p = stream->PacketsPerRequest;
    if (length == 0) {
      stream->RequestsLeft = USBSTRM_ENDLESS;
      stream->PacketsInLastRequest = p;
    } else {
      const ULONGLONG m = pipe->MaximumPacketSize;
      const ULONGLONG perRequest = m * p;
      ULONGLONG requests = length / perRequest;
      const ULONGLONG rest = length % perRequest;
      ULONG last = static_cast<ULONG>((rest + m - 1) / m);
      if (last != 0) ++requests;
      else last = p;
      if (requests >= USBSTRM_ENDLESS) {
        status = STATUS_INVALID_PARAMETER;
      } else {
        stream->RequestsLeft = static_cast<LONG>(requests);
        stream->PacketsInLastRequest = last;
      }
    }
  }

  if (status == STATUS_SUCCESS) {
    const ULONG count = stream->RequestCount;
    auto* table = static_cast<PIRP*>(ExAllocatePoolWithTag(PagedPool, count * sizeof(PIRP), USBSTRM_POOL_TAG));
    if (table == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      std::memset(table, 0, count * sizeof(PIRP));
      ULONG created = 0;
      while (created < count) {
        // Running out of requests to make is the end of a short counted transfer, not a failure.
        if (!mUSBSTRM_Endless(stream) && stream->RequestsLeft <= 0) break;
        NTSTATUS made = mCreateRequest(stream, &table[created]);
        if (made != STATUS_SUCCESS) {
          status = made;
          break;
        }
        ++created;
      }
      for (ULONG i = 0; i < created; ++i) {
        InterlockedIncrement(&stream->Outstanding);
        NTSTATUS submitted = USBIF_SubmitDataIRP(extension, table[i]);
        if (!NT_SUCCESS(submitted) && status == STATUS_SUCCESS) status = submitted;
      }
      ExFreePool(table);
    }
  }

  if (status != STATUS_SUCCESS) USBSTRM_Stop(stream, fromCrisis);
  return status;
}

}  // namespace

NTSTATUS USBSTRM_Initialise(DeviceExtension* extension, UsbStream** stream, ULONG interfaceNumber, UCHAR endpoint,
                            ULONG requestCount, ULONG packetsPerRequest, const char* name) {
  if (stream == nullptr) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  if (requestCount == 0 || packetsPerRequest == 0 || packetsPerRequest > USBD_MAX_ISO_PACKETS) {
    return STATUS_INVALID_PARAMETER;
  }
  USBSTRMArea& area = Area(extension);
  mUSBSTRM_InitialiseArea(area);

  auto* s = static_cast<UsbStream*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UsbStream), USBSTRM_POOL_TAG));
  if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(s, 0, sizeof(UsbStream));
  s->Endpoint = endpoint;
  s->InterfaceNumber = interfaceNumber;
  s->Isochronous = endpoint == 0x81;
  s->BulkOut = endpoint == 0x05;
  s->PacketsPerRequest = packetsPerRequest;
  s->RequestCount = requestCount;
  s->LastGoodTime = static_cast<ULONG>(-1);
  s->Name = name;
  s->Extension = extension;
  KSUtility_Excluder_Initialise(&s->StreamExcluder);

  mUSBSTRM_LockControl(area);
  UsbStream** tail = &area.Streams;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = s;
  mUSBSTRM_UnlockControl(area);
  *stream = s;
  return STATUS_SUCCESS;
}

VOID USBSTRM_Terminate(UsbStream** stream) {
  if (stream == nullptr || *stream == nullptr) return;
  UsbStream* s = *stream;
  USBSTRMArea& area = Area(s->Extension);
  if (s->Running) USBSTRM_Stop(s, FALSE);  // the caller should have stopped it; it must not run once freed

  // Unlinked under the control lock: a crisis running now finishes first, one queued later finds it gone.
  mUSBSTRM_LockControl(area);
  for (UsbStream** link = &area.Streams; *link != nullptr; link = &(*link)->Next) {
    if (*link == s) {
      *link = s->Next;
      break;
    }
  }
  mUSBSTRM_UnlockControl(area);

  // The memory goes only once no request of the stream is with the stack and no completion of it is running. The
  // stop has drained them as long as the engine ever waits; a bus that still holds them after one more drain
  // time is not waited for without end: the stream is left to those requests, allocated, and freed by the last
  // of them to come back.
  *stream = nullptr;
  mUSBSTRM_WaitIdle(s, kStopDrainMs);
  if (mUSBSTRM_Idle(s)) {
    ExFreePool(s);
    return;
  }
  mUSBSTRM_GiveUp(s);
}

NTSTATUS USBSTRM_Find(DeviceExtension* extension, UsbStream** stream, UCHAR endpoint) {
  if (stream == nullptr) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  USBSTRMArea& area = Area(extension);
  if (area.Ready != 2) return STATUS_UNSUCCESSFUL;
  mUSBSTRM_LockControl(area);
  for (UsbStream* s = area.Streams; s != nullptr; s = s->Next) {
    if (s->Endpoint == endpoint) *stream = s;  // the last one of the list when several match
  }
  mUSBSTRM_UnlockControl(area);
  return *stream != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS USBSTRM_StartLength(UsbStream* stream, ULONG length, USBSTRM_PACKET_CALLBACK packetCallback,
                             USBSTRM_PREPROCESS_CALLBACK preProcessCallback, USBSTRM_CRISIS_CALLBACK crisisCallback) {
  return mUSBSTRM_Start(stream, length, packetCallback, preProcessCallback, crisisCallback, FALSE);
}

VOID USBSTRM_Stop(UsbStream* stream, BOOLEAN fromCrisis) {
  if (stream == nullptr) return;
  DeviceExtension* extension = stream->Extension;
  USBSTRMArea& area = Area(extension);
  if (!fromCrisis) {
    mUSBSTRM_LockControl(area);
    KSUtility_Excluder_Acquire(&stream->StreamExcluder, "USBSTRM_Stop");
  }
  if (stream->Isochronous) stream->ErrorPending = 0;
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&stream->Running), 0);

  // A bulk or interrupt stream is aborted at once; an isochronous one is first left to drain.
  if (!stream->Isochronous) USBIF_PipeRequest(extension, URB_FUNCTION_ABORT_PIPE, stream->Endpoint);
  const ULONG drain = (fromCrisis || stream->HeldByCrisis) ? kCrisisDrainMs : kStopDrainMs;
  mUSBSTRM_WaitIdle(stream, drain);
  USBIF_PipeRequest(extension, URB_FUNCTION_RESET_PIPE, stream->Endpoint);
  if (stream->Isochronous && !mUSBSTRM_Idle(stream)) {
    USBIF_PipeRequest(extension, URB_FUNCTION_ABORT_PIPE, stream->Endpoint);
    mUSBSTRM_WaitIdle(stream, drain);
  }
  stream->Pipe = nullptr;
  if (!fromCrisis) {
    KSUtility_Excluder_Release(&stream->StreamExcluder);
    mUSBSTRM_UnlockControl(area);
  }
}

VOID USBSTRM_WatchdogTimer(UsbStream* stream, ULONG time) {
  if (stream == nullptr || !stream->Isochronous || !stream->Running) return;
  // Wrap-safe: time is a 32-bit count of milliseconds.
  if (static_cast<LONG>(time - (stream->LastGoodTime + kWatchdogSilenceMs)) > 0) {
    stream->Running = 0;
    stream->ErrorPending = 1;
    stream->LastGoodTime = time;
    mUSBSTRM_QueueCrisis(stream);
  }
}

NTSTATUS mUSBSTRM_USBCallback(DeviceExtension* extension, PIRP irp, PURB urb, PVOID context) {
  auto* stream = static_cast<UsbStream*>(context);
  const LONG nesting = InterlockedIncrement(&stream->CompletionNesting);
  if (mUSBSTRM_GivenUp(stream)) return mUSBSTRM_LateCompletion(stream, urb, irp);
  if (nesting != 1) {
    // Another completion of this stream is running: the stack completed inside a submission.
    stream->ErrorPending = 1;
    stream->Running = 0;
    mUSBSTRM_QueueCrisis(stream);
  }
  InterlockedDecrement(&stream->Outstanding);

  if (stream->Running) {
    const bool ok = NT_SUCCESS(irp->IoStatus.Status) && USBD_SUCCESS(urb->UrbHeader.Status);
    if (ok) {
      if (stream->Isochronous) {
        if (!mUSBSTRM_DeliverIsochronous(stream, urb)) {
          stream->Running = 0;
          stream->ErrorPending = 1;
          mUSBSTRM_QueueCrisis(stream);
        }
      } else {
        const auto& bulk = urb->UrbBulkOrInterruptTransfer;
        const ULONG room = stream->Pipe != nullptr ? stream->Pipe->MaximumPacketSize * stream->PacketsPerRequest : 0;
        const ULONG moved = bulk.TransferBufferLength < room ? bulk.TransferBufferLength : room;
        // A good request ends a run of failures: only two failures in a row stop the stream.
        stream->ErrorPending = 0;
        if (stream->PacketCallback != nullptr) stream->PacketCallback(extension, mUSBSTRM_Buffer(urb), moved);
      }
    } else if (stream->ErrorPending) {
      stream->Running = 0;
      mUSBSTRM_QueueCrisis(stream);
    } else {
      stream->ErrorPending = 1;  // one failed request is tolerated
    }
  }

  if (stream->Running) {
    if (mReuseRequest(stream, urb, irp) == STATUS_SUCCESS) {
      InterlockedIncrement(&stream->Outstanding);
      USBIF_SubmitDataIRP(extension, irp);
    }
  } else {
    mDeleteRequest(stream, urb, irp);
    if (stream->ErrorPending && !mUSBSTRM_Endless(stream)) InterlockedIncrement(&stream->RequestsLeft);
  }
  InterlockedDecrement(&stream->CompletionNesting);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID mUSBSTRM_Crisis(DeviceExtension* extension, ULONG streamWord, ULONG /*ignored*/) {
  auto* stream = reinterpret_cast<UsbStream*>(streamWord);
  USBSTRMArea& area = Area(extension);
  mUSBSTRM_LockControl(area);
  // A stream that has been freed is no longer listed; only isochronous streams recover.
  if (!mUSBSTRM_Listed(area, stream) || !stream->Isochronous) {
    mUSBSTRM_UnlockControl(area);
    return;
  }
  KSUtility_Excluder_Acquire(&stream->StreamExcluder, "mUSBSTRM_Crisis");
  // A stream its user stopped has no pipe: the crisis queued before the stop has nothing to recover.
  if (stream->ErrorPending && stream->CrisisTries < kMaximumCrises && stream->Pipe != nullptr) {
    stream->CrisisTries = stream->CrisisTries + 1;
    USBSTRM_Stop(stream, TRUE);

    UsbStream* held[kMaximumHeld];
    ULONG heldCount = 0;
    for (UsbStream* other = area.Streams; other != nullptr && heldCount < kMaximumHeld; other = other->Next) {
      if (other == stream || !other->Running) continue;
      KSUtility_Excluder_Acquire(&other->StreamExcluder, "mUSBSTRM_Crisis");
      other->HeldByCrisis = 1;
      USBSTRM_Stop(other, TRUE);
      held[heldCount++] = other;
    }

    ULONG workArea = 0;
    if (stream->CrisisCallback != nullptr) stream->CrisisCallback(extension, 1, &workArea);
    ULONG alternate = 0;
    USBIF_GetCameraAlternate(extension, &alternate);
    USBIF_SetCameraAlternate(extension, stream->InterfaceNumber, 0, nullptr);
    const NTSTATUS selected = USBIF_SetCameraAlternate(extension, stream->InterfaceNumber, alternate, nullptr);
    if (stream->CrisisCallback != nullptr) stream->CrisisCallback(extension, 0, &workArea);

    if (selected != STATUS_SUCCESS) {
      stream->HeldByCrisis = 0;
      for (ULONG i = 0; i < heldCount; ++i) {
        held[i]->HeldByCrisis = 0;
        KSUtility_Excluder_Release(&held[i]->StreamExcluder);
      }
    } else {
      NTSTATUS restarted = STATUS_SUCCESS;
      for (ULONG i = 0; i < heldCount; ++i) {
        UsbStream* other = held[i];
        // A held stream with a counted transfer stays stopped; its user notices through its own time-out.
        if (mUSBSTRM_Endless(other)) {
          restarted = mUSBSTRM_Start(other, 0, other->PacketCallback, other->PreProcessCallback,
                                     other->CrisisCallback, TRUE);
        }
        KSUtility_Excluder_Release(&other->StreamExcluder);
      }
      if (restarted == STATUS_SUCCESS) {
        mUSBSTRM_Start(stream, 0, stream->PacketCallback, stream->PreProcessCallback, stream->CrisisCallback, TRUE);
      }
    }
  }
  KSUtility_Excluder_Release(&stream->StreamExcluder);
  mUSBSTRM_UnlockControl(area);
}

NTSTATUS mCreateRequest(UsbStream* stream, PIRP* irp) {
  if (irp == nullptr) return STATUS_INVALID_PARAMETER;
  *irp = nullptr;
  if (stream->Pipe == nullptr) return STATUS_IO_DEVICE_ERROR;
  const ULONG bufferSize = stream->Pipe->MaximumPacketSize * stream->PacketsPerRequest;
  const ULONG urbSize = mUSBSTRM_UrbSize(stream);
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, urbSize, USBSTRM_POOL_TAG));
  auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bufferSize, USBSTRM_POOL_TAG));
  PIRP request = USBIF_CreateDataIRP(stream->Extension);
  if (urb == nullptr || buffer == nullptr || request == nullptr) {
    if (urb != nullptr) ExFreePool(urb);
    if (buffer != nullptr) ExFreePool(buffer);
    if (request != nullptr) IoFreeIrp(request);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(buffer, 0, bufferSize);
  USBIF_CreateURB(urbSize, mUSBSTRM_UrbFunction(stream), urb);
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
  NTSTATUS status = mReuseRequest(stream, urb, request);  // frees the request when it fails
  if (status == STATUS_SUCCESS) *irp = request;
  return status;
}

NTSTATUS mReuseRequest(UsbStream* stream, PURB urb, PIRP irp) {
  NTSTATUS status = STATUS_SUCCESS;
  PUCHAR buffer = mUSBSTRM_Buffer(urb);
  PUSBD_PIPE_INFORMATION pipe = stream->Pipe;
  if (urb == nullptr || irp == nullptr) status = STATUS_UNSUCCESSFUL;
  else if (pipe == nullptr) status = STATUS_IO_DEVICE_ERROR;
  else if (!mUSBSTRM_Endless(stream) && stream->RequestsLeft <= 0) status = STATUS_UNSUCCESSFUL;
  else if (buffer == nullptr || pipe->MaximumPacketSize == 0) status = STATUS_INSUFFICIENT_RESOURCES;
  if (status != STATUS_SUCCESS) {
    mDeleteRequest(stream, urb, irp);
    return status;
  }

  const ULONG m = pipe->MaximumPacketSize;
  const ULONG p = stream->PacketsPerRequest;
  USBIF_CreateURB(mUSBSTRM_UrbSize(stream), mUSBSTRM_UrbFunction(stream), urb);
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;

  ULONG packets = p;
  if (!mUSBSTRM_Endless(stream)) {
    const LONG left = InterlockedDecrement(&stream->RequestsLeft);
    if (left < 0) {
      mDeleteRequest(stream, urb, irp);
      return STATUS_UNSUCCESSFUL;
    }
    if (left == 0) packets = stream->PacketsInLastRequest;
  }
  if (packets == 0 || packets > p) packets = p;
  const ULONG length = m * packets;

  if (stream->Isochronous) {
    auto& iso = urb->UrbIsochronousTransfer;
    iso.PipeHandle = pipe->PipeHandle;
    iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
    iso.TransferBufferLength = length;
    iso.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) iso.IsoPacket[i].Offset = i * m;
  } else {
    auto& bulk = urb->UrbBulkOrInterruptTransfer;
    const bool in = (stream->Endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0;
    bulk.PipeHandle = pipe->PipeHandle;
    bulk.TransferFlags = in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_SHORT_TRANSFER_OK;
    bulk.TransferBufferLength = length;
    if (stream->BulkOut && stream->PreProcessCallback != nullptr) {
      // Bytes the filler does not write (the tail of the last request) go out as zeros, not as old data.
      std::memset(buffer, 0, length);
      stream->PreProcessCallback(stream->Extension, buffer, length);
    }
  }

  status = USBIF_PrepareDataIRP(stream->Extension, urb, mUSBSTRM_USBCallback, stream, irp);
  if (status != STATUS_SUCCESS) mDeleteRequest(stream, urb, irp);
  return status;
}

VOID mDeleteRequest(UsbStream* /*stream*/, PURB urb, PIRP irp) {
  PUCHAR buffer = mUSBSTRM_Buffer(urb);
  if (irp != nullptr) IoFreeIrp(irp);
  if (buffer != nullptr) ExFreePool(buffer);
  if (urb != nullptr) ExFreePool(urb);
}
