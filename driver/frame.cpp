// The frame buffer manager: collates the camera's video payload into raw frame buffers (dispatch level), hands
// each complete frame to the device's worker thread, which checks it and copies it into the reserved buffer for
// the stream, and follows the stream's open, start, stop and close under its Excluder (passive level).
#include "frame.h"

#include "camera.h"
#include "camera_video.h"
#include "device_extension.h"

namespace {

FrameArea& Area(DeviceExtension* extension) { return extension->Frame; }

// Every raw buffer carries its own size in front of it, so that a buffer coming back late from the worker thread
// (after a close and perhaps an open at another size) is never filled beyond what it holds.
struct RawBufferHeader {
  ULONG Size;
  ULONG Unused;  // keeps the data 8-byte aligned
};
static_assert(sizeof(RawBufferHeader) == 8);

ULONG mFrame_Word(PVOID pointer) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pointer)); }
PUCHAR mFrame_Pointer(ULONG word) { return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(word)); }

PUCHAR mFrame_AllocateRaw(ULONG size) {
  if (size > 0xFFFFFFFFu - sizeof(RawBufferHeader)) return nullptr;
  auto* header = static_cast<RawBufferHeader*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(RawBufferHeader) + size, FRAME_POOL_TAG));
  if (header == nullptr) return nullptr;
  header->Size = size;
  header->Unused = 0;
  return reinterpret_cast<PUCHAR>(header + 1);
}

ULONG mFrame_RawSize(PUCHAR buffer) { return (reinterpret_cast<RawBufferHeader*>(buffer) - 1)->Size; }

VOID mFrame_FreeRaw(PUCHAR buffer) { ExFreePoolWithTag(reinterpret_cast<RawBufferHeader*>(buffer) - 1, FRAME_POOL_TAG); }

// A spare raw buffer from the pool, or NULL when none is there. Buffers smaller than the current raw frame size
// (left over from an earlier open) are freed on the way.
PUCHAR mFrame_PopBuffer(DeviceExtension* extension) {
  FrameArea& frame = Area(extension);
  for (;;) {
    ULONG word = 0, size = 0;
    KSUtility_EmptyBufferQueue_Remove(extension, &frame.Pool, &word, &size);
    PUCHAR buffer = mFrame_Pointer(word);
    if (buffer == nullptr) return nullptr;
    if (size >= frame.RawFrameSize) return buffer;
    mFrame_FreeRaw(buffer);
  }
}

// A raw buffer goes back to the pool while an open owns buffers of its size; otherwise it is freed.
VOID mFrame_ReturnBuffer(DeviceExtension* extension, PUCHAR buffer) {
  FrameArea& frame = Area(extension);
  const ULONG size = mFrame_RawSize(buffer);
  if (frame.FrameState >= FRAME_STATE_OPEN && size >= frame.RawFrameSize &&
      KSUtility_EmptyBufferQueue_Add(extension, &frame.Pool, mFrame_Word(buffer), size))
    return;
  mFrame_FreeRaw(buffer);
}

VOID mFrame_FreePool(DeviceExtension* extension) {
  FrameArea& frame = Area(extension);
  for (;;) {
    ULONG word = 0, size = 0;
    KSUtility_EmptyBufferQueue_Remove(extension, &frame.Pool, &word, &size);
    if (word == 0) return;
    mFrame_FreeRaw(mFrame_Pointer(word));
  }
}

VOID mFrame_SetState(DeviceExtension* extension, ULONG state) {
  FrameArea& frame = Area(extension);
  KIRQL irql;
  KeAcquireSpinLock(&frame.CollatorLock, &irql);
  frame.FrameState = state;
  KeReleaseSpinLock(&frame.CollatorLock, irql);
}

}  // namespace

NTSTATUS Frame_Initialise(DeviceExtension* extension) {
  FrameArea& frame = Area(extension);
  KSUtility_Excluder_Initialise(&frame.Excluder);
  KSUtility_EmptyBufferQueue_Initialise(extension, &frame.Pool);
  KeInitializeSpinLock(&frame.CollatorLock);
  frame.RawFrameSize = 0;
  frame.CollationOffset = 0;
  frame.CollationBuffer = nullptr;
  frame.Acquired = FALSE;
  frame.FrameState = FRAME_STATE_NONE;
  InterlockedExchange(&frame.Pending, 0);
  InterlockedExchange(&frame.Users, 0);
  InterlockedExchange(&frame.WatchdogCalls, 0);
  InterlockedExchange(&frame.CameraUp, 0);

  const NTSTATUS status = Camera_Initialise(extension);

  frame.ReservedSize = 0;
  frame.ReservedLength = 0;
  frame.ReservedBuffer = nullptr;
  InterlockedExchange(&frame.CameraUp, 1);
  mFrame_SetState(extension, FRAME_STATE_CLOSED);
  return status;
}

VOID Frame_Terminate(DeviceExtension* extension) {
  FrameArea& frame = Area(extension);
  if (frame.FrameState == FRAME_STATE_NONE) return;  // never initialised, or already down
  if (frame.FrameState == FRAME_STATE_STARTED) Frame_Stop(extension);
  if (frame.FrameState == FRAME_STATE_OPEN) Frame_Close(extension);

  KSUtility_Excluder_Acquire(&frame.Excluder, "Frame_Terminate");
  // The camera's streams go with it: no watchdog tick may be inside the camera device then.
  InterlockedExchange(&frame.CameraUp, 0);
  KSUtilityTimeOut deadline;
  KSUtility_TimeOut_Set(&deadline, 1000);
  while (InterlockedCompareExchange(&frame.WatchdogCalls, 0, 0) != 0 && !KSUtility_TimeOut_TimedOut(&deadline)) {
  }
  if (frame.Acquired) {
    Camera_Release(extension);
    frame.Acquired = FALSE;
    InterlockedExchange(&frame.Users, 0);
  }
  Camera_Terminate(extension);
  mFrame_SetState(extension, FRAME_STATE_NONE);
  mFrame_FreePool(extension);  // a buffer the worker gave back while the layer was closing
  KSUtility_Excluder_Release(&frame.Excluder);
}

NTSTATUS Frame_Acquire(DeviceExtension* extension) {
  FrameArea& frame = Area(extension);
  if (InterlockedIncrement(&frame.Users) != 1) return STATUS_SUCCESS;
  const NTSTATUS status = Camera_Acquire(extension, 0);
  if (!NT_SUCCESS(status)) {
    InterlockedDecrement(&frame.Users);
    return status;
  }
  frame.Acquired = TRUE;
  return STATUS_SUCCESS;
}

VOID Frame_Release(DeviceExtension* extension) {
  FrameArea& frame = Area(extension);
  if (!frame.Acquired) return;
  if (InterlockedDecrement(&frame.Users) != 0) return;
  if (frame.FrameState == FRAME_STATE_STARTED) Frame_Stop(extension);
  if (frame.FrameState == FRAME_STATE_OPEN) Frame_Close(extension);
  frame.Acquired = FALSE;
  Camera_Release(extension);
}

NTSTATUS Frame_Open(DeviceExtension* extension, const KS_DATAFORMAT_VIDEOINFOHEADER* format) {
  FrameArea& frame = Area(extension);
  KSUtility_Excluder_Acquire(&frame.Excluder, "Frame_Open");
  if (frame.FrameState != FRAME_STATE_CLOSED) {
    KSUtility_Excluder_Release(&frame.Excluder);
    return STATUS_SUCCESS;
  }

  NTSTATUS status = STATUS_SUCCESS;
  if (!frame.Acquired || format == nullptr) {
    status = STATUS_UNSUCCESSFUL;
  } else {
    const KS_BITMAPINFOHEADER& header = format->VideoInfoHeader.bmiHeader;
    ULONG rawFrameSize = 0;
    status = Camera_Open(extension, header.biCompression, header.biBitCount, static_cast<ULONG>(header.biWidth),
                         static_cast<ULONG>(header.biHeight), &rawFrameSize);
    if (NT_SUCCESS(status)) {
      frame.RawFrameSize = rawFrameSize;
      for (ULONG i = 0; i < FRAME_RAW_BUFFER_COUNT; ++i) {
        PUCHAR buffer = mFrame_AllocateRaw(rawFrameSize);
        if (buffer == nullptr) {
          status = STATUS_INSUFFICIENT_RESOURCES;
        } else if (!KSUtility_EmptyBufferQueue_Add(extension, &frame.Pool, mFrame_Word(buffer), rawFrameSize)) {
          mFrame_FreeRaw(buffer);
        }
      }
    }
    if (NT_SUCCESS(status)) {
      // The image size comes from the client's format: no processed frame is larger than a raw frame, so that
      // bounds the allocation. The buffer starts zeroed, so nothing uninitialised can ever be handed out.
      frame.ReservedSize = header.biSizeImage < rawFrameSize ? header.biSizeImage : rawFrameSize;
      frame.ReservedLength = 0;
      const ULONG allocation = frame.ReservedSize != 0 ? frame.ReservedSize : 1;
      frame.ReservedBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, allocation, FRAME_POOL_TAG));
      if (frame.ReservedBuffer == nullptr)
        status = STATUS_INSUFFICIENT_RESOURCES;
      else
        RtlZeroMemory(frame.ReservedBuffer, allocation);
    }
  }

  // Open also after a failure, so that Frame_Close releases whatever was allocated.
  mFrame_SetState(extension, FRAME_STATE_OPEN);
  KSUtility_Excluder_Release(&frame.Excluder);
  return status;
}

NTSTATUS Frame_Start(DeviceExtension* extension) {
  FrameArea& frame = Area(extension);
  KSUtility_Excluder_Acquire(&frame.Excluder, "Frame_Start");
  NTSTATUS status = STATUS_IO_DEVICE_ERROR;
  if (frame.FrameState == FRAME_STATE_OPEN) {
    mFrame_SetState(extension, FRAME_STATE_STARTED);
    status = frame.Acquired ? Camera_Start(extension, mFrame_PacketCollator) : STATUS_DEVICE_NOT_READY;
  }
  KSUtility_Excluder_Release(&frame.Excluder);
  return status;
}

VOID Frame_Stop(DeviceExtension* extension) {
  FrameArea& frame = Area(extension);
  KSUtility_Excluder_Acquire(&frame.Excluder, "Frame_Stop");
  if (frame.FrameState == FRAME_STATE_STARTED) {
    if (frame.Acquired) Camera_Stop(extension);

    KIRQL irql;
    KeAcquireSpinLock(&frame.CollatorLock, &irql);
    frame.FrameState = FRAME_STATE_OPEN;
    const ULONG expected = frame.CollationBuffer != nullptr ? FRAME_RAW_BUFFER_COUNT - 1 : FRAME_RAW_BUFFER_COUNT;
    KeReleaseSpinLock(&frame.CollatorLock, irql);
    frame.ReservedLength = 0;

    // Buffers still on the worker thread when the time is up come back later, through mFrame_DataAvailable.
    KSUtilityTimeOut deadline;
    KSUtility_TimeOut_Set(&deadline, FRAME_STOP_WAIT_MS);
    while (KSUtility_EmptyBufferQueue_Count(extension, &frame.Pool) < expected &&
           !KSUtility_TimeOut_TimedOut(&deadline)) {
    }

    KeAcquireSpinLock(&frame.CollatorLock, &irql);
    if (frame.CollationBuffer != nullptr) frame.CollationOffset = 0;
    KeReleaseSpinLock(&frame.CollatorLock, irql);
  }
  KSUtility_Excluder_Release(&frame.Excluder);
}

VOID Frame_Close(DeviceExtension* extension) {
  FrameArea& frame = Area(extension);
  KSUtility_Excluder_Acquire(&frame.Excluder, "Frame_Close");
  if (frame.FrameState == FRAME_STATE_OPEN) {
    if (frame.Acquired) Camera_Close(extension);
    mFrame_FreePool(extension);
    if (frame.ReservedBuffer != nullptr) {
      ExFreePoolWithTag(frame.ReservedBuffer, FRAME_POOL_TAG);
      frame.ReservedBuffer = nullptr;
    }
    frame.ReservedLength = 0;
    frame.ReservedSize = 0;

    KIRQL irql;
    KeAcquireSpinLock(&frame.CollatorLock, &irql);
    PUCHAR collation = frame.CollationBuffer;
    frame.CollationBuffer = nullptr;
    frame.CollationOffset = 0;
    frame.FrameState = FRAME_STATE_CLOSED;
    KeReleaseSpinLock(&frame.CollatorLock, irql);
    if (collation != nullptr) mFrame_FreeRaw(collation);
  }
  KSUtility_Excluder_Release(&frame.Excluder);
}

VOID Frame_GetReservedBuffer(DeviceExtension* extension, PUCHAR* buffer, PULONG length) {
  FrameArea& frame = Area(extension);
  KSUtility_Excluder_Acquire(&frame.Excluder, "Frame_GetReservedBuffer");
  const ULONG valid = frame.ReservedBuffer != nullptr ? frame.ReservedLength : 0;
  *length = valid;
  *buffer = valid != 0 ? frame.ReservedBuffer : nullptr;
}

VOID Frame_ReturnReservedBuffer(DeviceExtension* extension) { KSUtility_Excluder_Release(&Area(extension).Excluder); }

VOID Frame_Request(DeviceExtension* extension) { (void)extension; }

VOID Frame_WatchdogTimer(DeviceExtension* extension, ULONG driverTime) {
  FrameArea& frame = Area(extension);
  InterlockedIncrement(&frame.WatchdogCalls);
  if (InterlockedCompareExchange(&frame.CameraUp, 0, 0) != 0) Camera_WatchdogTimer(extension, driverTime);
  InterlockedDecrement(&frame.WatchdogCalls);
}

VOID mFrame_PacketCollator(DeviceExtension* extension, PUCHAR payload, ULONG length) {
  FrameArea& frame = Area(extension);
  if (frame.FrameState != FRAME_STATE_STARTED) return;
  if (payload == nullptr) length = 0;

  // A fresh buffer is taken from the pool outside the collator's lock (the pool has a lock of its own); when
  // another call installed one meanwhile, this one goes back.
  const bool haveBuffer = *static_cast<PUCHAR volatile*>(&frame.CollationBuffer) != nullptr;
  PUCHAR spare = haveBuffer ? nullptr : mFrame_PopBuffer(extension);
  PUCHAR finished = nullptr;
  ULONG finishedLength = 0;

  KIRQL irql;
  KeAcquireSpinLock(&frame.CollatorLock, &irql);
  if (frame.FrameState == FRAME_STATE_STARTED) {
    if (frame.CollationBuffer == nullptr && spare != nullptr) {
      frame.CollationBuffer = spare;
      frame.CollationOffset = 0;
      spare = nullptr;
    }
    PUCHAR buffer = frame.CollationBuffer;
    if (buffer != nullptr) {
      if (length == 0) {
        // A corrupt packet or the watchdog's empty packet: the partial frame is dropped.
        frame.CollationOffset = 0;
      } else if (frame.RawFrameSize - frame.CollationOffset < length) {
        // Larger than any frame the camera sends at this size: dropped, the buffer is reused.
        frame.CollationOffset = 0;
      } else {
        RtlCopyMemory(buffer + frame.CollationOffset, payload, length);
        frame.CollationOffset += length;
        if (Camera_CheckFrameDone(extension, length, buffer, frame.CollationOffset, frame.RawFrameSize)) {
          if (InterlockedIncrement(&frame.Pending) == 1) {
            finished = buffer;
            finishedLength = frame.CollationOffset;
            frame.CollationBuffer = nullptr;
            frame.CollationOffset = 0;
          } else {
            // A frame still waits for the worker: this one is dropped and its buffer collects the next.
            InterlockedDecrement(&frame.Pending);
            frame.CollationOffset = 0;
          }
        }
      }
    }
  }
  KeReleaseSpinLock(&frame.CollatorLock, irql);

  if (finished != nullptr &&
      !KSUtility_Worker_Create(extension, mFrame_Word(finished), finishedLength, mFrame_DataAvailable)) {
    // Not queued: the frame is dropped and its buffer reused.
    InterlockedDecrement(&frame.Pending);
    mFrame_ReturnBuffer(extension, finished);
  }
  if (spare != nullptr) mFrame_ReturnBuffer(extension, spare);
}

VOID mFrame_DataAvailable(DeviceExtension* extension, ULONG bufferWord, ULONG length) {
  FrameArea& frame = Area(extension);
  // First, so that the next complete frame may be queued while this one is processed.
  InterlockedDecrement(&frame.Pending);
  PUCHAR buffer = mFrame_Pointer(bufferWord);
  if (buffer == nullptr) return;

  if (frame.FrameState != FRAME_STATE_STARTED) {
    mFrame_ReturnBuffer(extension, buffer);
    return;
  }
  KSUtility_Excluder_Acquire(&frame.Excluder, "Frame_DataAvailableThread");
  // Tested again under the Excluder: a stop and close may have run since, and freed the reserved buffer.
  if (frame.FrameState == FRAME_STATE_STARTED && frame.ReservedBuffer != nullptr) {
    ULONG frameLength = frame.ReservedSize;
    if (Camera_CheckProcessFrame(extension, buffer, length, frame.ReservedBuffer, &frameLength)) {
      frame.ReservedLength = frameLength;
      Stream_FrameAvailable(extension, frame.ReservedBuffer, frame.ReservedLength);
    }
    // A refused frame leaves the reserved buffer and its length as they were.
  }
  mFrame_ReturnBuffer(extension, buffer);
  KSUtility_Excluder_Release(&frame.Excluder);
}
