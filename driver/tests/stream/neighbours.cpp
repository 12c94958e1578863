// The frame layer's double (neighbours.h), under the names the linker's wrapping gives the frame layer's entries,
// and the wake setting over the property manager.
#include "neighbours.h"

#include <cstring>

#include <qdc518/properties.h>

#include "device_extension.h"
#include "stream.h"
#include "stream_data.h"
#include "stream_services.h"

namespace stream_test {

// Built on first use and never deleted, so reservedLock is initialised before another thread can
// see the object, and a driver thread still running at process exit finds it valid.
Neighbours& Neighbours::Get() {
  static Neighbours* neighbours = [] {
    auto* created = new Neighbours;
    KeInitializeMutex(&created->reservedLock, 0);
    return created;
  }();
  return *neighbours;
}

// Puts the settings and records back to their defaults. The two events are only forgotten, not
// signalled, because they belong to the test that set them.
void Neighbours::Reset() {
  std::lock_guard<std::mutex> lock(mutex);
  maxWidth = 640;
  maxHeight = 480;
  openStatus = startStatus = STATUS_SUCCESS;
  cameraClaimedElsewhere = false;
  wakeSetting = -1;
  holdOpen = openEntered = nullptr;
  reserved.clear();
  reservedLength = 0;
  users = 0;
  frameCalls.clear();
}

// Returns a copy, so a test can walk the list while driver threads go on recording.
std::vector<std::string> Neighbours::FrameCalls() {
  std::lock_guard<std::mutex> lock(mutex);
  return frameCalls;
}

LONG Neighbours::FrameUsers() {
  std::lock_guard<std::mutex> lock(mutex);
  return users;
}

// Takes the mutex itself, and std::mutex is not recursive: code that already holds it, as in
// Acquire and Release, appends to frameCalls directly.
void Neighbours::Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex);
  frameCalls.push_back(call);
}

// Holding the lock across the callback keeps DoubleFrameStop from emptying the buffer while the
// stream reads it. A kernel mutex may be taken again by its owner, so the stream can fetch the
// reserved buffer from inside the callback.
void Neighbours::Offer(DeviceExtension* extension, const std::vector<UCHAR>& frame) {
  KeWaitForSingleObject(&reservedLock, Executive, KernelMode, FALSE, NULL);
  reserved = frame;
  reservedLength = static_cast<ULONG>(frame.size());
  Stream_FrameAvailable(extension, reserved.data(), reservedLength);
  KeReleaseMutex(&reservedLock, FALSE);
}

}  // namespace stream_test

using stream_test::Neighbours;

// The frame layer's entries as the wrapping names them.
#define FRAME_DOUBLE(mangled) __asm__("__wrap_" mangled)
// Each label must match the mangled name of the real entry exactly, parameter types included: 16
// is the length of Frame_Initialise, and P15DeviceExtension is a pointer to a 15-letter type. A
// changed signature needs a changed label.
NTSTATUS DoubleFrameInitialise(DeviceExtension*) FRAME_DOUBLE("_Z16Frame_InitialiseP15DeviceExtension");
VOID DoubleFrameTerminate(DeviceExtension*) FRAME_DOUBLE("_Z15Frame_TerminateP15DeviceExtension");
NTSTATUS DoubleFrameAcquire(DeviceExtension*) FRAME_DOUBLE("_Z13Frame_AcquireP15DeviceExtension");
VOID DoubleFrameRelease(DeviceExtension*) FRAME_DOUBLE("_Z13Frame_ReleaseP15DeviceExtension");
NTSTATUS DoubleFrameOpen(DeviceExtension*, const KS_DATAFORMAT_VIDEOINFOHEADER*)
    FRAME_DOUBLE("_Z10Frame_OpenP15DeviceExtensionPK32tagKS_DATAFORMAT_VIDEOINFOHEADER");
NTSTATUS DoubleFrameStart(DeviceExtension*) FRAME_DOUBLE("_Z11Frame_StartP15DeviceExtension");
VOID DoubleFrameStop(DeviceExtension*) FRAME_DOUBLE("_Z10Frame_StopP15DeviceExtension");
VOID DoubleFrameClose(DeviceExtension*) FRAME_DOUBLE("_Z11Frame_CloseP15DeviceExtension");
VOID DoubleFrameGetReservedBuffer(DeviceExtension*, PUCHAR*, PULONG)
    FRAME_DOUBLE("_Z23Frame_GetReservedBufferP15DeviceExtensionPPhPm");
VOID DoubleFrameReturnReservedBuffer(DeviceExtension*) FRAME_DOUBLE("_Z26Frame_ReturnReservedBufferP15DeviceExtension");
VOID DoubleFrameRequest(DeviceExtension*) FRAME_DOUBLE("_Z13Frame_RequestP15DeviceExtension");
VOID DoubleFrameWatchdogTimer(DeviceExtension*, ULONG) FRAME_DOUBLE("_Z19Frame_WatchdogTimerP15DeviceExtensionm");

// Reads maxWidth and maxHeight at this moment, so a test must set them before bring-up.
NTSTATUS DoubleFrameInitialise(DeviceExtension* extension) {
  Neighbours& n = Neighbours::Get();
  n.Record("Initialise");
  return StreamData_AddFormat(extension, STREAMDATA_FOURCC_MJPG, 24, 64, 56, n.maxWidth, n.maxHeight, 16, 8, 30, 1, 0,
                              0, &GuidQDCMJPEG);
}

VOID DoubleFrameTerminate(DeviceExtension*) {
  Neighbours& n = Neighbours::Get();
  n.Record("Terminate");
  // Locked only after Record has returned, since Record takes the same mutex.
  std::lock_guard<std::mutex> lock(n.mutex);
  n.users = 0;
}

// Only the first user can be refused: with the camera claimed elsewhere, a count of 0 fails and
// records nothing, while a count of 1 becomes 2.
NTSTATUS DoubleFrameAcquire(DeviceExtension*) {
  Neighbours& n = Neighbours::Get();
  std::lock_guard<std::mutex> lock(n.mutex);
  if (n.users == 0 && n.cameraClaimedElsewhere) return STATUS_DEVICE_NOT_READY;
  ++n.users;
  n.frameCalls.push_back("Acquire");
  return STATUS_SUCCESS;
}

VOID DoubleFrameRelease(DeviceExtension*) {
  Neighbours& n = Neighbours::Get();
  std::lock_guard<std::mutex> lock(n.mutex);
  --n.users;
  n.frameCalls.push_back("Release");
}

NTSTATUS DoubleFrameOpen(DeviceExtension*, const KS_DATAFORMAT_VIDEOINFOHEADER* format) {
  Neighbours& n = Neighbours::Get();
  // Signalled before the wait, so a test knows the open is in progress. The mutex is not held
  // meanwhile, and the call is recorded only after the hold ends, even when openStatus is a
  // failure.
  if (n.openEntered != nullptr) KeSetEvent(n.openEntered, IO_NO_INCREMENT, FALSE);
  if (n.holdOpen != nullptr) KeWaitForSingleObject(n.holdOpen, Executive, KernelMode, FALSE, NULL);
  n.Record("Open " + std::to_string(format->VideoInfoHeader.bmiHeader.biWidth) + "x" +
           std::to_string(format->VideoInfoHeader.bmiHeader.biHeight));
  return n.openStatus;
}

NTSTATUS DoubleFrameStart(DeviceExtension*) {
  Neighbours::Get().Record("Start");
  return Neighbours::Get().startStatus;
}

VOID DoubleFrameStop(DeviceExtension*) {
  Neighbours& n = Neighbours::Get();
  n.Record("Stop");
  // Waits for a frame being offered or read to finish; from then on the length of 0 makes the
  // reserved buffer read as NULL.
  KeWaitForSingleObject(&n.reservedLock, Executive, KernelMode, FALSE, NULL);
  n.reservedLength = 0;
  KeReleaseMutex(&n.reservedLock, FALSE);
}

VOID DoubleFrameClose(DeviceExtension*) { Neighbours::Get().Record("Close"); }

// Returns with reservedLock held, even when there is no frame and the buffer is NULL. Each call
// therefore needs a matching return from the same thread, as the mutex belongs to the thread that
// took it.
VOID DoubleFrameGetReservedBuffer(DeviceExtension*, PUCHAR* buffer, PULONG length) {
  Neighbours& n = Neighbours::Get();
  KeWaitForSingleObject(&n.reservedLock, Executive, KernelMode, FALSE, NULL);
  *length = n.reservedLength;
  *buffer = n.reservedLength != 0 ? n.reserved.data() : NULL;
}

VOID DoubleFrameReturnReservedBuffer(DeviceExtension*) { KeReleaseMutex(&Neighbours::Get().reservedLock, FALSE); }

// Requests and watchdog ticks leave no trace in the recorded calls; frames come only from Offer.
VOID DoubleFrameRequest(DeviceExtension*) {}
VOID DoubleFrameWatchdogTimer(DeviceExtension*, ULONG) {}
