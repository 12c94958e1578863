// A stand-in for the stream-class companion minidriver: it binds to the camera driver with the internal bind
// control, forwards stream request blocks, cancels and time-outs through the driver's entries, and records every
// call the driver makes into it (completions, filter registrations, clock queries, device events).
// Binding and forwarding run at passive level; the recorded entries may be called at dispatch level.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <qdc518/request_frame.h>
#include <qdc518/stream_bind.h>

namespace ks {

// An SRB the companion built: the 76-byte block, its extension area and, for stream commands, a stream object.
struct CompanionSrb {
  HW_STREAM_REQUEST_BLOCK Srb;
  ULONG Extension[4];  // SRBExtension points here (the driver keeps its private block pointer in word 0)
  HW_STREAM_OBJECT StreamObject;
  KEVENT Completed;    // set by the completion entry
  ULONG Sent;          // handed to the driver
  ULONG Completions;   // how often the driver completed it (the companion fails loudly on a second one)
  ULONG NotificationType;
  PVOID NotifiedTarget;  // HwDeviceExtension or StreamObject as the driver passed it
};

// A stream the companion opened on the driver: one stream object, the same for every request of the stream, with
// the extension area in which the driver keeps its instance.
struct CompanionStream {
  HW_STREAM_OBJECT Object;
  ULONG Extension[4];
};

struct CompanionFilterRegistration {
  PDEVICE_OBJECT DeviceObject;
  GUID InterfaceClass;
  ULONG PinCount;
};

struct CompanionDeviceEvent {
  ULONG NotificationType;
  PVOID DeviceContext;
  ULONG Reserved;
  GUID EventSet;
  ULONG EventId;
};

class StreamCompanion {
 public:
  // The companion of the camera whose stack `camera` belongs to (the control goes to that device object).
  explicit StreamCompanion(PDEVICE_OBJECT camera);
  // Drains and unbinds when still bound.
  ~StreamCompanion();
  StreamCompanion(const StreamCompanion&) = delete;
  StreamCompanion& operator=(const StreamCompanion&) = delete;

  // Sends IOCTL_INTERNAL_STREAM_BIND with the companion's entries and `version` at byte 28; returns the status
  // the driver completed it with. On success the driver's entries and context are kept for forwarding.
  NTSTATUS Bind(USHORT version = InterfaceVersion);
  NTSTATUS Unbind();
  // The camera's device has gone (removed): the binding ends without a request to it.
  void DeviceGone() { bound_ = false; }
  bool Bound() const { return bound_; }
  // The block as the driver returned it from the last bind, and the information it reported.
  const StreamBindBlock& Answer() const { return answer_; }
  ULONG_PTR AnswerInformation() const { return answerInformation_; }
  // The 60-byte block this companion sends (its own entries filled in).
  StreamBindBlock Request(USHORT version) const;

  // A new SRB with the command; stream commands (below 0x100) get a stream object of their own.
  CompanionSrb* NewSrb(SRB_COMMAND command);
  // A new stream, and an SRB with the command for it (stream commands, open and close of the stream).
  CompanionStream* NewStream(ULONG streamNumber = 0);
  CompanionSrb* NewSrb(SRB_COMMAND command, CompanionStream* stream);
  // Zeroed memory that lives as long as the companion (formats, buffers, descriptors an SRB points at).
  PVOID Buffer(ULONG size);
  // Sends an SRB again once the driver has completed it.
  void Resend(CompanionSrb* srb);
  // Forwards through the driver's entries with its device context.
  void Send(CompanionSrb* srb);
  void Cancel(CompanionSrb* srb);
  void Timeout(CompanionSrb* srb);
  NTSTATUS SendEvent(PHW_EVENT_DESCRIPTOR descriptor);
  // Waits (a platform wait) until the driver completed the SRB; false after `milliseconds`.
  bool WaitCompleted(CompanionSrb* srb, ULONG milliseconds);

  // What the filter registration entry answers.
  void SetFilterRegistrationStatus(NTSTATUS status);
  // What the master clock answers: a fixed time, or (StartClock) the time since the call on the platform clock.
  void SetClock(ULONGLONG time, ULONGLONG systemTime);
  void StartClock();
  // The clock handle that names this companion's master clock.
  HANDLE ClockHandle() { return static_cast<HANDLE>(this); }

  std::vector<CompanionFilterRegistration> FilterRegistrations() const;
  std::vector<CompanionDeviceEvent> DeviceEvents() const;
  ULONG ClockQueries() const;

 private:
  friend struct CompanionEntries;
  CompanionSrb* Owning(PHW_STREAM_REQUEST_BLOCK srb);
  void Completed(ULONG type, PVOID target, PHW_STREAM_REQUEST_BLOCK srb);
  NTSTATUS SendInternal(ULONG code, StreamBindBlock* block, ULONG length, ULONG_PTR* information);

  PDEVICE_OBJECT camera_;
  bool bound_ = false;
  StreamBindBlock answer_{};
  ULONG_PTR answerInformation_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<CompanionSrb>> srbs_;
  std::vector<std::unique_ptr<CompanionStream>> streams_;
  std::vector<std::unique_ptr<std::vector<UCHAR>>> buffers_;
  bool clockRunning_ = false;
  ULONGLONG clockStart_ = 0;
  std::vector<CompanionFilterRegistration> registrations_;
  std::vector<CompanionDeviceEvent> events_;
  NTSTATUS filterStatus_ = STATUS_SUCCESS;
  ULONGLONG clockTime_ = 0;
  ULONGLONG clockSystemTime_ = 0;
  ULONG clockQueries_ = 0;
};

}  // namespace ks
