// The stream-class companion stand-in: binding through the threaded internal control, SRB forwarding, and the
// entries the driver calls back, which find their companion among the live ones and record the call.
#include <ks/companion.h>

#include <algorithm>
#include <cstring>

#include <platform/irql.h>

namespace ks {

namespace {

// Guards the list of live companions. Find holds it while its predicates may take a companion's
// mutex_, so the order is this mutex first, then mutex_; taking them the other way round could
// deadlock.
std::mutex gCompanionsMutex;
std::vector<StreamCompanion*> gCompanions;

}  // namespace

// The entries handed to the driver. They have no context of their own: each finds the companion that owns the
// SRB (or the context, or the clock handle) among the live companions.
struct CompanionEntries {
  // Returns the first live companion the predicate accepts, or null. The list lock is released on
  // return, so the companion has to stay alive while the caller uses it.
  template <typename F>
  static StreamCompanion* Find(F&& matches) {
    std::lock_guard<std::mutex> lock(gCompanionsMutex);
    for (StreamCompanion* companion : gCompanions)
      if (matches(companion)) return companion;
    return nullptr;
  }

  static StreamCompanion* OwnerOf(PHW_STREAM_REQUEST_BLOCK srb) {
    return Find([srb](StreamCompanion* c) { return c->Owning(srb) != nullptr; });
  }

  // Fallback for calls whose device or context matches no companion. With none or several alive it
  // returns null, and the callers treat that as fatal instead of picking one.
  static StreamCompanion* Only() {
    std::lock_guard<std::mutex> lock(gCompanionsMutex);
    return gCompanions.size() == 1 ? gCompanions.front() : nullptr;
  }

  // Differs from StreamCompletion in what is recorded as the notified target: the device extension
  // here, the stream object there.
  static VOID STREAMAPI DeviceCompletion(ULONG type, PVOID hwDeviceExtension, PHW_STREAM_REQUEST_BLOCK srb) {
    StreamCompanion* companion = OwnerOf(srb);
    if (companion == nullptr) platform::fatal("stream companion: device completion of an SRB no companion sent");
    companion->Completed(type, hwDeviceExtension, srb);
  }

  static VOID STREAMAPI StreamCompletion(ULONG type, PHW_STREAM_OBJECT streamObject, PHW_STREAM_REQUEST_BLOCK srb) {
    StreamCompanion* companion = OwnerOf(srb);
    if (companion == nullptr) platform::fatal("stream companion: stream completion of an SRB no companion sent");
    companion->Completed(type, streamObject, srb);
  }

  static NTSTATUS STREAMAPI RegisterFilter(PDEVICE_OBJECT device, const GUID* interfaceClass, ULONG pinCount,
                                           BOOL* pinDirection, KSPIN_MEDIUM* mediums, GUID* categories) {
    (void)pinDirection;
    (void)mediums;
    (void)categories;
    StreamCompanion* companion = Find([device](StreamCompanion* c) { return c->camera_ == device; });
    if (companion == nullptr) companion = Only();
    if (companion == nullptr) platform::fatal("stream companion: filter registration for an unknown device");
    std::lock_guard<std::mutex> lock(companion->mutex_);
    companion->registrations_.push_back({device, interfaceClass ? *interfaceClass : GUID{}, pinCount});
    // The answer is whatever SetFilterRegistrationStatus stored, so a refused registration can be
    // played through. The call is recorded either way.
    return companion->filterStatus_;
  }

  static VOID STREAMAPI QueryMasterClock(HANDLE clock, PHW_TIME_CONTEXT context) {
    StreamCompanion* companion = Find([clock](StreamCompanion* c) { return c->ClockHandle() == clock; });
    if (companion == nullptr) platform::fatal("stream companion: master clock query with an unknown handle");
    std::lock_guard<std::mutex> lock(companion->mutex_);
    ++companion->clockQueries_;
    if (companion->clockRunning_) {
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      // A running clock counts 100 ns units from StartClock: started at interrupt time 50,000,000
      // and queried at 50,400,000, it reads 400,000, or 40 ms. A clock that is not running returns
      // the fixed pair given to SetClock.
      context->Time = KeQueryInterruptTime() - companion->clockStart_;
      context->SystemTime = static_cast<ULONGLONG>(now.QuadPart);
    } else {
      context->Time = companion->clockTime_;
      context->SystemTime = companion->clockSystemTime_;
    }
  }

  static VOID STREAMAPI SignalDeviceEvents(ULONG type, PVOID deviceContext, ULONG reserved, const GUID* set,
                                           ULONG id) {
    StreamCompanion* companion =
        Find([deviceContext](StreamCompanion* c) { return c->bound_ && c->answer_.DeviceContext == deviceContext; });
    // During Bind itself bound_ is still false and the driver's context is not yet stored, so an
    // event raised then can be matched only by this fallback.
    if (companion == nullptr) companion = Only();
    if (companion == nullptr) platform::fatal("stream companion: device event for an unknown device");
    std::lock_guard<std::mutex> lock(companion->mutex_);
    companion->events_.push_back({type, deviceContext, reserved, set ? *set : GUID{}, id});
  }

  static VOID STREAMAPI ReceivePacket(PHW_STREAM_REQUEST_BLOCK srb) {
    // Requests a stream object hands back to the companion: they would go to the stream class; here they are
    // finished at once as not handled.
    srb->Status = STATUS_NOT_IMPLEMENTED;
  }

  static NTSTATUS STREAMAPI DeviceEventRoutine(PHW_EVENT_DESCRIPTOR descriptor) {
    (void)descriptor;
    return STATUS_SUCCESS;
  }
};

StreamCompanion::StreamCompanion(PDEVICE_OBJECT camera) : camera_(camera) {
  std::lock_guard<std::mutex> lock(gCompanionsMutex);
  gCompanions.push_back(this);
}

StreamCompanion::~StreamCompanion() {
  // Drain: while bound, every SRB sent comes back before the entries go away; then the streams the driver still
  // holds an instance of (in their extension area) are closed, as the stream class closes a filter's pins, so
  // that no instance is left naming a stream object that goes away with the companion.
  if (bound_) {
    // SRBs that were never sent are skipped; their event is never signalled and each would use up
    // the full ten seconds.
    for (size_t i = 0; i < srbs_.size(); ++i)
      if (srbs_[i]->Sent && srbs_[i]->Completions == 0) WaitCompleted(srbs_[i].get(), 10000);
    std::vector<CompanionStream*> open;
    for (auto& stream : streams_)
      if (stream->Extension[0] != 0) open.push_back(stream.get());
    for (CompanionStream* stream : open) {
      CompanionSrb* close = NewSrb(SRB_CLOSE_STREAM, stream);
      Send(close);
      WaitCompleted(close, 10000);
    }
    // Must follow the closes, because Send is fatal once bound_ is false.
    Unbind();
  }
  // Leaves the list last, so that completions arriving during the drain above still find this
  // companion.
  std::lock_guard<std::mutex> lock(gCompanionsMutex);
  gCompanions.erase(std::remove(gCompanions.begin(), gCompanions.end(), this), gCompanions.end());
}

StreamBindBlock StreamCompanion::Request(USHORT version) const {
  StreamBindBlock block{};
  block.DeviceCompletion = CompanionEntries::DeviceCompletion;
  block.StreamCompletion = CompanionEntries::StreamCompletion;
  block.RegisterFilter = CompanionEntries::RegisterFilter;
  block.QueryMasterClock = CompanionEntries::QueryMasterClock;
  block.SignalDeviceEvents = CompanionEntries::SignalDeviceEvents;
  block.ReceivePacket = CompanionEntries::ReceivePacket;
  block.Context = 0x51434B53;  // accepted and not used by the driver
  block.Version = version;
  block.DeviceEventRoutine = CompanionEntries::DeviceEventRoutine;
  return block;
}

// Sends an internal control request to the camera device and waits for it without a time limit,
// since the event and the status block live on this stack frame. The one block serves as input and
// output. If no IRP can be allocated, information is left untouched.
NTSTATUS StreamCompanion::SendInternal(ULONG code, StreamBindBlock* block, ULONG length, ULONG_PTR* information) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, camera_, block, length, block, length, TRUE, &done, &iosb);
  if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  if (IoCallDriver(camera_, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
  if (information != nullptr) *information = iosb.Information;
  return iosb.Status;
}

NTSTATUS StreamCompanion::Bind(USHORT version) {
  StreamBindBlock block = Request(version);
  ULONG_PTR information = 0;
  const NTSTATUS status = SendInternal(IOCTL_INTERNAL_STREAM_BIND, &block, sizeof(block), &information);
  // Kept for a failed bind as well, unlike the answer block.
  answerInformation_ = information;
  if (NT_SUCCESS(status)) {
    // The driver's entries come back in the same block that carried the companion's. They are
    // stored before bound_ is set, because bound_ is what tells Send and SignalDeviceEvents that
    // answer_ can be used.
    answer_ = block;
    bound_ = true;
  }
  return status;
}

NTSTATUS StreamCompanion::Unbind() {
  const NTSTATUS status = SendInternal(IOCTL_INTERNAL_STREAM_UNBIND, nullptr, 0, nullptr);
  // Cleared whatever the driver answers, so later sends are refused even after a failed unbind.
  bound_ = false;
  return status;
}

// Creates a zeroed SRB that the companion keeps until it is destroyed. The returned pointer stays
// valid as the list grows, because the list holds owning pointers and not the records themselves.
CompanionSrb* StreamCompanion::NewSrb(SRB_COMMAND command) {
  auto srb = std::make_unique<CompanionSrb>();
  // Wipes the whole record, so CompanionSrb must not gain members that rely on a constructor. The
  // event has to be initialised after this.
  std::memset(srb.get(), 0, sizeof(CompanionSrb));
  srb->Srb.SizeOfThisPacket = sizeof(HW_STREAM_REQUEST_BLOCK);
  srb->Srb.Command = command;
  srb->Srb.Status = STATUS_PENDING;
  srb->Srb.HwDeviceExtension = this;  // the companion's own device extension in the stream class
  srb->Srb.SRBExtension = srb->Extension;
  // These commands get a stream object embedded in the SRB itself; the overload that takes a
  // stream replaces it.
  if (command < 0x100) {
    srb->StreamObject.SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
    srb->StreamObject.HwDeviceExtension = this;
    srb->Srb.StreamObject = &srb->StreamObject;
  }
  KeInitializeEvent(&srb->Completed, NotificationEvent, FALSE);
  CompanionSrb* raw = srb.get();
  std::lock_guard<std::mutex> lock(mutex_);
  srbs_.push_back(std::move(srb));
  return raw;
}

// The zeroed extension matters: the destructor takes a nonzero first element to mean that the
// driver still has an instance on this stream.
CompanionStream* StreamCompanion::NewStream(ULONG streamNumber) {
  auto stream = std::make_unique<CompanionStream>();
  std::memset(stream.get(), 0, sizeof(CompanionStream));
  stream->Object.SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
  stream->Object.StreamNumber = streamNumber;
  stream->Object.HwStreamExtension = stream->Extension;
  stream->Object.HwDeviceExtension = this;
  CompanionStream* raw = stream.get();
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.push_back(std::move(stream));
  return raw;
}

// A null stream clears the StreamObject pointer, including the embedded one set for commands below
// 0x100.
CompanionSrb* StreamCompanion::NewSrb(SRB_COMMAND command, CompanionStream* stream) {
  CompanionSrb* srb = NewSrb(command);
  srb->Srb.StreamObject = stream != nullptr ? &stream->Object : nullptr;
  return srb;
}

// Zeroed memory that lives as long as the companion, so a driver that finishes late still writes
// into valid storage. A size of 0 gives one byte, so the pointer can always be dereferenced.
PVOID StreamCompanion::Buffer(ULONG size) {
  auto buffer = std::make_unique<std::vector<UCHAR>>(size == 0 ? 1 : size, UCHAR{0});
  PVOID raw = buffer->data();
  std::lock_guard<std::mutex> lock(mutex_);
  buffers_.push_back(std::move(buffer));
  return raw;
}

// Reuses a completed SRB. The count, status and event are reset under the lock, which is released
// before Send because the driver may complete the SRB inside that call, and Completed takes the
// same mutex.
void StreamCompanion::Resend(CompanionSrb* srb) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (srb->Sent && srb->Completions == 0) platform::fatal("stream companion: SRB %p resent while the driver holds it",
                                                          static_cast<void*>(&srb->Srb));
    srb->Completions = 0;
    srb->Srb.Status = STATUS_PENDING;
    KeClearEvent(&srb->Completed);
  }
  Send(srb);
}

void StreamCompanion::Send(CompanionSrb* srb) {
  if (!bound_) platform::fatal("stream companion: SRB sent while not bound");
  // Set before the driver is called, since the SRB may already be complete when ReceiveSRB
  // returns.
  srb->Sent = 1;
  answer_.ReceiveSRB(answer_.DeviceContext, &srb->Srb);
}

// Needs a successful Bind first: answer_ is used here without the bound_ check that Send makes.
// The same holds for Timeout and SendEvent.
void StreamCompanion::Cancel(CompanionSrb* srb) { answer_.CancelSRB(answer_.DeviceContext, &srb->Srb); }

void StreamCompanion::Timeout(CompanionSrb* srb) { answer_.TimeoutSRB(answer_.DeviceContext, &srb->Srb); }

NTSTATUS StreamCompanion::SendEvent(PHW_EVENT_DESCRIPTOR descriptor) {
  return answer_.EventFn(answer_.DeviceContext, descriptor);
}

// True if the SRB completed in time. The event is a notification event and stays signalled until
// Resend clears it, so waiting after completion, or twice, returns at once. 10000 ms becomes a
// relative timeout of -100,000,000.
bool StreamCompanion::WaitCompleted(CompanionSrb* srb, ULONG milliseconds) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  return KeWaitForSingleObject(&srb->Completed, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// Affects registrations made after this call, so set it before the driver registers its filter.
void StreamCompanion::SetFilterRegistrationStatus(NTSTATUS status) {
  std::lock_guard<std::mutex> lock(mutex_);
  filterStatus_ = status;
}

// Freezes the clock at the given pair until StartClock is called.
void StreamCompanion::SetClock(ULONGLONG time, ULONGLONG systemTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  clockRunning_ = false;
  clockTime_ = time;
  clockSystemTime_ = systemTime;
}

void StreamCompanion::StartClock() {
  std::lock_guard<std::mutex> lock(mutex_);
  clockRunning_ = true;
  // Calling this again restarts the count from zero.
  clockStart_ = KeQueryInterruptTime();
}

// Returns a copy taken under the lock, since callbacks may append while the caller reads.
std::vector<CompanionFilterRegistration> StreamCompanion::FilterRegistrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_;
}

std::vector<CompanionDeviceEvent> StreamCompanion::DeviceEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

ULONG StreamCompanion::ClockQueries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clockQueries_;
}

// Matches by the address of the embedded SRB and returns null for a foreign one. It locks mutex_,
// which is not recursive, so callers must not hold it.
CompanionSrb* StreamCompanion::Owning(PHW_STREAM_REQUEST_BLOCK srb) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& owned : srbs_)
    if (&owned->Srb == srb) return owned.get();
  return nullptr;
}

void StreamCompanion::Completed(ULONG type, PVOID target, PHW_STREAM_REQUEST_BLOCK srb) {
  CompanionSrb* owned = Owning(srb);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // One completion is allowed per send; Resend sets the count back to zero.
    if (++owned->Completions > 1) platform::fatal("stream companion: SRB %p completed twice", static_cast<void*>(srb));
    owned->NotificationType = type;
    owned->NotifiedTarget = target;
  }
  // Signalled after the type and target are recorded, so a thread woken by the event finds them
  // filled in.
  KeSetEvent(&owned->Completed, IO_NO_INCREMENT, FALSE);
}

}  // namespace ks
