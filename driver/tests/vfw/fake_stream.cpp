// The stream front end double: see fake_stream.h.
#include "fake_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <qdc518/request_frame.h>

#include "event_manager.h"
#include "iomanager.h"

namespace vfw_test {

namespace {

// Each of the front end's entries, as the neighbours table names them.
PHW_STREAM_REQUEST_BLOCK CreateSRBEntry(DeviceExtension*, ULONG command, PHW_STREAM_OBJECT streamObject) {
  return FakeStream::Get().CreateSRB(command, streamObject);
}
VOID DestroySRBEntry(DeviceExtension*, PHW_STREAM_REQUEST_BLOCK srb) { FakeStream::Get().DestroySRB(srb); }
VOID ReceiveSRBEntry(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID context, PSRBIF_COMPLETION done) {
  FakeStream::Get().ReceiveSRB(extension, srb, context, done);
}
// The context is dropped: the fake finds a queued read by its SRB pointer alone.
VOID CancelSRBEntry(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID) {
  FakeStream::Get().CancelSRB(extension, srb);
}
PHW_STREAM_OBJECT CreateStreamObjectEntry(DeviceExtension*) { return FakeStream::Get().CreateStreamObject(); }
VOID DestroyStreamObjectEntry(DeviceExtension*, PHW_STREAM_OBJECT streamObject) {
  FakeStream::Get().DestroyStreamObject(streamObject);
}
BOOLEAN CheckStreamObjectEntry(DeviceExtension*, PHW_STREAM_OBJECT streamObject) {
  return FakeStream::Get().CheckStreamObject(streamObject);
}
PHW_STREAM_INFORMATION GetStreamDataPtrEntry(DeviceExtension*) { return FakeStream::Get().GetStreamDataPtr(); }
BOOLEAN GetFormatIndexDiscreetEntry(DeviceExtension*, ULONG streamNumber, PULONG index, ULONG width, ULONG height,
                                    ULONG bitCount, ULONG compression) {
  // The fake models one stream, number 0, so no other number has a format.
  if (streamNumber != 0) return FALSE;
  return FakeStream::Get().GetFormatIndexDiscreet(index, width, height, bitCount, compression);
}
NTSTATUS GetCameraIDEntry(DeviceExtension*, PULONG vendor, PULONG product) {
  return FakeStream::Get().GetCameraID(vendor, product);
}

// The double modules: the still-image module answers the shared version request, the front end's double brings
// the notification manager up and down as the stream layer does, and tears the fake stream down.
NTSTATUS Success(DeviceExtension*) { return STATUS_SUCCESS; }
NTSTATUS Refuse(DeviceExtension* extension, PIRP irp, ULONG, PUCHAR) {
  return IOMan_NotifyComplete(extension, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
// Answers both families' version requests with the version at byte 8 of the buffer, and refuses
// any other code.
NTSTATUS StillImageDispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer) {
  if (code != IOCTL_VFW_GET_VERSION && code != IOCTL_PTP_GET_VERSION) return Refuse(extension, irp, code, buffer);
  const USHORT version = InterfaceVersion;
  RtlCopyMemory(buffer + 8, &version, sizeof(version));
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, 0);
}
NTSTATUS FrontEndInitialise(DeviceExtension* extension) { return EventMan_Initialise(extension); }
NTSTATUS FrontEndTerminate(DeviceExtension* extension) {
  // The fake goes first: its Terminate completes the SRBs still out, and those completions run
  // while the notification manager is still up.
  FakeStream::Get().Terminate(extension);
  EventMan_Terminate(extension);
  return STATUS_SUCCESS;
}

}  // namespace

// Filled by position, so the entries must keep the order of VideoNeighbours' fields.
const VideoNeighbours FakeStream::kNeighbours = {
    CreateSRBEntry,         DestroySRBEntry,          ReceiveSRBEntry,       CancelSRBEntry,
    CreateStreamObjectEntry, DestroyStreamObjectEntry, CheckStreamObjectEntry, GetStreamDataPtrEntry,
    GetFormatIndexDiscreetEntry, GetCameraIDEntry,
};

// The VFWIF and VPIIF rows hold the real modules under test; the other rows are doubles that
// succeed at start and stop and refuse or answer requests themselves.
const IOManModule FakeStream::kModules[IOMAN_MODULE_COUNT] = {
    {"PTPIF", Success, Success, StillImageDispatch, NULL},
    {"CTIIF", Success, Success, Refuse, NULL},
    {"SRBIF", FrontEndInitialise, FrontEndTerminate, NULL, NULL},
    {"VFWIF", VFWIF_Initialise, VFWIF_Terminate, VFWIF_Dispatch, VFWIF_Cleanup},
    {"DBGIF", Success, Success, Refuse, NULL},
    {"VPIIF", VPIIF_Initialise, VPIIF_Terminate, VPIIF_Dispatch, VPIIF_Cleanup},
};

// Built on first use and shared by the test and the driver's callbacks, which have no other way to
// reach it.
FakeStream& FakeStream::Get() {
  static FakeStream fake;
  return fake;
}

FakeStream::FakeStream() { Reset(); }

// Puts the script, the records and the stream back to their defaults. SRBs and stream objects
// still alive are freed without being completed, so call it only when no driver code holds one.
void FakeStream::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (PHW_STREAM_REQUEST_BLOCK srb : liveSRBs_) delete srb;
  for (PHW_STREAM_OBJECT object : liveObjects_) delete object;
  liveSRBs_.clear();
  withFrontEnd_.clear();
  liveObjects_.clear();
  instances_.clear();
  reads_.clear();
  held_.reset();
  commands_.clear();
  statesSet_.clear();
  lastFormat_.reset();
  propertyCalls_.clear();
  violations_.clear();
  answers_.clear();
  holdCommand_.reset();
  failSRB_ = failObject_ = noFormats_ = false;
  idStatus_ = STATUS_SUCCESS;
  vendor_ = 0x0AC8;
  product_ = 0x0518;
  propertyStatus_ = STATUS_SUCCESS;
  propertyValue_.clear();

  range_ = {};
  range_.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
  range_.DataRange.SampleSize = 352 * 288 * 2 + 608;
  range_.DataRange.MajorFormat = GUID{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
  range_.DataRange.SubFormat = GUID{kMjpg, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
  // With these limits a width is 64 + n * 16 up to 352 and a height 56 + n * 8 up to 288: 176x144
  // fits, as 112 / 16 = 7 and 88 / 8 = 11.
  range_.ConfigCaps.MinOutputSize = {64, 56};
  range_.ConfigCaps.MaxOutputSize = {352, 288};
  range_.ConfigCaps.OutputGranularityX = 16;
  range_.ConfigCaps.OutputGranularityY = 8;
  range_.VideoInfoHeader.AvgTimePerFrame = 333333;
  range_.VideoInfoHeader.bmiHeader.biSize = 40;
  range_.VideoInfoHeader.bmiHeader.biWidth = 176;
  range_.VideoInfoHeader.bmiHeader.biHeight = 144;
  range_.VideoInfoHeader.bmiHeader.biPlanes = 1;
  range_.VideoInfoHeader.bmiHeader.biBitCount = 24;
  range_.VideoInfoHeader.bmiHeader.biCompression = kMjpg;
  range_.VideoInfoHeader.bmiHeader.biSizeImage = kCifImageSize;
  // formats_ points into range_, and info_ points to formats_ below, so a change to range_ shows
  // through the information the driver was handed.
  formats_[0] = &range_.DataRange;
  info_ = {};
  info_.NumberOfPossibleInstances = 1;
  info_.NumberOfFormatArrayEntries = 1;
  info_.StreamFormatsArray = formats_;
}

// Ends the held SRB with success. The hold came before the stream acted on the command, so a held
// open, for instance, leaves no open instance behind.
void FakeStream::ReleaseHeld() {
  std::optional<Pending> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock, so a second call finds nothing and the SRB is completed once.
    held.swap(held_);
  }
  if (held) Complete(*held, STATUS_SUCCESS);
}

// Completes the oldest queued read whose stream is running, with `length` bytes of `fill`; false
// when there is none. `length` must fit the read's buffer, which was checked on queuing to hold at
// least the format's image size.
bool FakeStream::OfferFrame(ULONG length, UCHAR fill) {
  std::optional<Pending> read;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = reads_.begin(); it != reads_.end(); ++it) {
      auto instance = instances_.find(it->srb->StreamObject);
      // Reads may be queued in pause, but they are filled only once the stream runs.
      if (instance == instances_.end() || instance->second.state != KSSTATE_RUN) continue;
      read = *it;
      reads_.erase(it);
      break;
    }
  }
  if (!read) return false;
  PKSSTREAM_HEADER header = read->srb->CommandData.DataBufferArray;
  // The lock is no longer needed here: out of reads_, this read cannot be found by a cancel, a
  // stop or another offer.
  std::memset(header->Data, fill, length);
  header->DataUsed = length;
  Complete(*read, STATUS_SUCCESS);
  return true;
}

bool FakeStream::WaitForQueuedReads(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once when enough reads are already queued, and false when 20 seconds pass without
  // them.
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reads_.size() >= count; });
}

size_t FakeStream::QueuedReads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_.size();
}

// This and the getters after it return copies or counts taken under the lock, as the driver may be
// adding entries on another thread.
std::vector<ULONG> FakeStream::Commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}
std::vector<KSSTATE> FakeStream::StatesSet() {
  std::lock_guard<std::mutex> lock(mutex_);
  return statesSet_;
}
std::optional<KS_DATAFORMAT_VIDEOINFOHEADER> FakeStream::LastFormat() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastFormat_;
}
std::vector<PropertyCall> FakeStream::PropertyCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return propertyCalls_;
}
std::vector<std::string> FakeStream::Violations() {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}
size_t FakeStream::LiveSRBs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return liveSRBs_.size();
}
size_t FakeStream::LiveStreamObjects() {
  std::lock_guard<std::mutex> lock(mutex_);
  return liveObjects_.size();
}
bool FakeStream::AnyOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An instance lasts from a successful open until its close, the destruction of its stream
  // object, Terminate or Reset.
  return !instances_.empty();
}

PHW_STREAM_REQUEST_BLOCK FakeStream::CreateSRB(ULONG command, PHW_STREAM_OBJECT streamObject) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failSRB_) return NULL;
  auto* srb = new HW_STREAM_REQUEST_BLOCK{};
  srb->SizeOfThisPacket = sizeof(HW_STREAM_REQUEST_BLOCK);
  srb->Command = command;
  // Not a success, so a caller that reads the status of an SRB that was never completed does not
  // see one; Complete writes the real status.
  srb->Status = STATUS_NOT_SUPPORTED;
  srb->StreamObject = streamObject;
  liveSRBs_.insert(srb);
  return srb;
}

VOID FakeStream::DestroySRB(PHW_STREAM_REQUEST_BLOCK srb) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns before the delete, so a pointer that is not a live SRB is recorded and otherwise left
  // alone.
  if (liveSRBs_.erase(srb) == 0) return Violation("an SRB destroyed twice or never made here");
  if (withFrontEnd_.count(srb) != 0) Violation("an SRB destroyed while the front end has it");
  delete srb;
}

void FakeStream::Complete(const Pending& pending, NTSTATUS status) {
  FakeStream& fake = Get();
  {
    std::lock_guard<std::mutex> lock(fake.mutex_);
    // Must come before the callback, which may destroy the SRB: with the entry still there,
    // DestroySRB would record a violation.
    fake.withFrontEnd_.erase(pending.srb);
    fake.changed_.notify_all();
  }
  pending.srb->Status = status;
  // Called without the lock, since the callback may come back into the fake, for instance to
  // destroy the SRB, and mutex_ is not recursive. The SRB may be gone once this returns.
  pending.done(pending.extension, pending.context, pending.srb);
}

// Removes and returns the queued reads of one stream object, oldest first, or all of them for
// NULL. The caller holds the lock and must complete what it gets after letting the lock go.
std::vector<FakeStream::Pending> FakeStream::TakeReads(PHW_STREAM_OBJECT streamObject) {
  std::vector<Pending> taken;
  for (auto it = reads_.begin(); it != reads_.end();) {
    if (streamObject == NULL || it->srb->StreamObject == streamObject) {
      taken.push_back(*it);
      it = reads_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// The stream's answer to one SRB (under the lock). `queued`: the SRB waits (a read, or held by the script).
NTSTATUS FakeStream::Handle(PHW_STREAM_REQUEST_BLOCK srb, std::vector<Pending>& cancelled, bool& queued,
                            const Pending& me) {
  // Recorded before the script is looked at, so scripted and held commands appear in Commands()
  // too.
  commands_.push_back(srb->Command);
  // A scripted answer serves one SRB and is then gone. The stream does nothing for that SRB: a
  // scripted set-state changes no state and is not added to statesSet_.
  if (auto answer = answers_.find(srb->Command); answer != answers_.end()) {
    const NTSTATUS status = answer->second;
    answers_.erase(answer);
    return status;
  }
  if (holdCommand_ && *holdCommand_ == srb->Command) {
    // Cleared first, so one SRB is held and the next with the same command is handled normally.
    holdCommand_.reset();
    held_ = me;
    queued = true;
    return STATUS_PENDING;
  }
  PHW_STREAM_OBJECT object = srb->StreamObject;
  // An SRB without a stream object counts as not open, as does one whose object was never opened
  // or was closed.
  auto instance = object != NULL ? instances_.find(object) : instances_.end();
  const bool open = instance != instances_.end();
  // Records the format the SRB carries, or reports false and keeps the last one when it is missing
  // or shorter than the video format structure.
  auto takeFormat = [&]() -> bool {
    if (srb->CommandData.OpenFormat == NULL || srb->NumberOfBytesToTransfer < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER))
      return false;
    lastFormat_ = *reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(srb->CommandData.OpenFormat);
    return true;
  };
  switch (srb->Command) {
    case SRB_OPEN_STREAM:
      if (liveObjects_.count(object) == 0) {
        Violation("an open on a stream object not made here");
        return STATUS_UNSUCCESSFUL;
      }
      // One instance at a time, matching NumberOfPossibleInstances in info_.
      if (!instances_.empty()) return STATUS_TOO_MANY_NODES;
      if (!takeFormat()) return STATUS_UNSUCCESSFUL;
      // A stream opens stopped; the image size is kept to check the buffers of later reads.
      instances_[object] = Instance{KSSTATE_STOP, lastFormat_->VideoInfoHeader.bmiHeader.biSizeImage};
      return STATUS_SUCCESS;
    case SRB_CLOSE_STREAM:
      if (!open) return STATUS_UNSUCCESSFUL;
      // The reads are handed back rather than completed here, because the lock is held; ReceiveSRB
      // completes them before the close itself.
      cancelled = TakeReads(object);
      instances_.erase(instance);
      return STATUS_SUCCESS;
    case SRB_GET_STREAM_STATE:
      if (!open) return STATUS_UNSUCCESSFUL;
      srb->CommandData.StreamState = instance->second.state;
      // The state is filled in either way. In pause a live capture source answers with this
      // warning status, for which NT_SUCCESS is false, so a caller must not treat it as a plain
      // failure.
      return instance->second.state == KSSTATE_PAUSE ? STATUS_NO_DATA_DETECTED : STATUS_SUCCESS;
    case SRB_SET_STREAM_STATE: {
      // Recorded even when the change is then refused, so StatesSet() shows what was asked, not
      // what was reached.
      statesSet_.push_back(srb->CommandData.StreamState);
      if (!open) return STATUS_UNSUCCESSFUL;
      const KSSTATE from = instance->second.state, to = srb->CommandData.StreamState;
      // Stop and run are reached from each other only through pause. Going straight from run to
      // stop, or setting the current state again, is refused.
      const bool step = (from == KSSTATE_STOP && to == KSSTATE_PAUSE) || (from == KSSTATE_PAUSE && to == KSSTATE_STOP) ||
                        (from == KSSTATE_PAUSE && to == KSSTATE_RUN) || (from == KSSTATE_RUN && to == KSSTATE_PAUSE);
      if (!step) return STATUS_UNSUCCESSFUL;
      instance->second.state = to;
      // Stopping ends the queued reads as cancelled; going from run to pause keeps them queued for
      // the next run.
      if (to == KSSTATE_STOP) cancelled = TakeReads(object);
      return STATUS_SUCCESS;
    }
    case SRB_PROPOSE_DATA_FORMAT:
    case SRB_SET_DATA_FORMAT:
      if (!open) return STATUS_UNSUCCESSFUL;
      // A format can be set only while stopped, but proposed in any state.
      if (srb->Command == SRB_SET_DATA_FORMAT && instance->second.state != KSSTATE_STOP) return STATUS_UNSUCCESSFUL;
      if (!takeFormat()) return STATUS_UNSUCCESSFUL;
      instance->second.imageSize = lastFormat_->VideoInfoHeader.bmiHeader.biSizeImage;
      return STATUS_SUCCESS;
    case SRB_READ_DATA: {
      if (!open || instance->second.state == KSSTATE_STOP) return STATUS_UNSUCCESSFUL;
      PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
      // The buffer must have room for a whole image of the current format, or the read is refused
      // instead of queued.
      if (header == NULL || header->FrameExtent < instance->second.imageSize) return STATUS_INSUFFICIENT_RESOURCES;
      reads_.push_back(me);
      // Wakes a test blocked in WaitForQueuedReads.
      changed_.notify_all();
      queued = true;
      return STATUS_PENDING;
    }
    case SRB_GET_DEVICE_PROPERTY:
    case SRB_SET_DEVICE_PROPERTY: {
      PropertyCall call;
      call.command = srb->Command;
      call.streamObjectless = object == NULL;
      PSTREAM_PROPERTY_DESCRIPTOR descriptor = srb->CommandData.PropertyInfo;
      // The descriptor must give one buffer as both property and value, with at least the 24 bytes
      // of header that the set (16), the id (4) and the flags (4) take up.
      if (descriptor == NULL || descriptor->Property == NULL || descriptor->PropertyInfo != descriptor->Property ||
          descriptor->PropertyInputSize < 24) {
        Violation("a property request without its descriptor");
        return STATUS_UNSUCCESSFUL;
      }
      call.set = descriptor->Property->Set;
      call.id = descriptor->Property->Id;
      call.flags = descriptor->Property->Flags;
      call.inputSize = descriptor->PropertyInputSize;
      call.outputSize = descriptor->PropertyOutputSize;
      auto* value = static_cast<PUCHAR>(descriptor->PropertyInfo) + 24;
      // Copied before any answer is written, because the answer goes to the same memory. An input
      // size of 28 gives a value of 4 bytes.
      call.value.assign(value, value + (descriptor->PropertyInputSize - 24));
      propertyCalls_.push_back(call);
      if (NT_SUCCESS(propertyStatus_) && !propertyValue_.empty())
        std::memcpy(value, propertyValue_.data(),
                    std::min<size_t>(propertyValue_.size(), descriptor->PropertyOutputSize - 24));
      return propertyStatus_;
    }
    default:
      // Commands without a rule above succeed and change nothing; Commands() still shows them.
      return STATUS_SUCCESS;
  }
}

VOID FakeStream::ReceiveSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID context,
                            PSRBIF_COMPLETION done) {
  // All that is needed to complete the SRB later; Handle stores a copy when it queues or holds the
  // request.
  const Pending me{srb, extension, context, done};
  std::vector<Pending> cancelled;
  bool queued = false;
  NTSTATUS status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (liveSRBs_.count(srb) == 0) Violation("an SRB sent that was not made here");
    // The insert fails only when the SRB is already out, that is, sent again before it was
    // completed.
    if (!withFrontEnd_.insert(srb).second) Violation("an SRB sent twice");
    if (srb->StreamObject != NULL && liveObjects_.count(srb->StreamObject) == 0)
      Violation("an SRB naming a destroyed stream object");
    status = Handle(srb, cancelled, queued, me);
  }
  // Completed outside the lock and before the request that ended them, so by the time a close or
  // stop reports back, the stream's reads are already finished.
  for (const Pending& read : cancelled) Complete(read, STATUS_CANCELLED);
  // A queued SRB is left alone here: OfferFrame, ReleaseHeld, a stop, a close, a cancel or
  // Terminate completes it.
  if (!queued) Complete(me, status);
}

VOID FakeStream::CancelSRB(DeviceExtension*, PHW_STREAM_REQUEST_BLOCK srb) {
  std::optional<Pending> found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = reads_.begin(); it != reads_.end(); ++it)
      if (it->srb == srb) {
        found = *it;
        reads_.erase(it);
        break;
      }
  }
  // Not found means the read was already taken by whoever completes it, or was never queued, so
  // nothing happens. Since each party removes a read under the lock before completing it, a cancel
  // racing with a frame completes it once.
  if (found) Complete(*found, STATUS_CANCELLED);
}

PHW_STREAM_OBJECT FakeStream::CreateStreamObject() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failObject_) return NULL;
  auto* object = new HW_STREAM_OBJECT{};
  object->SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
  liveObjects_.insert(object);
  return object;
}

VOID FakeStream::DestroyStreamObject(PHW_STREAM_OBJECT streamObject) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (liveObjects_.erase(streamObject) == 0) return Violation("a stream object destroyed twice or never made here");
  // Looked for before the delete, while an SRB that still names the object can be matched against
  // it.
  for (PHW_STREAM_REQUEST_BLOCK srb : withFrontEnd_)
    if (srb->StreamObject == streamObject) Violation("a stream object destroyed while an SRB naming it is out");
  // Drops an instance that was never closed; left behind, it would make every later open fail with
  // STATUS_TOO_MANY_NODES.
  instances_.erase(streamObject);
  delete streamObject;
}

BOOLEAN FakeStream::CheckStreamObject(PHW_STREAM_OBJECT streamObject) {
  std::lock_guard<std::mutex> lock(mutex_);
  return streamObject != NULL && liveObjects_.count(streamObject) != 0;
}

PHW_STREAM_INFORMATION FakeStream::GetStreamDataPtr() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The pointer leads into the fake itself and is used after the lock is released, so the caller
  // does not free it.
  return noFormats_ ? NULL : &info_;
}

BOOLEAN FakeStream::GetFormatIndexDiscreet(PULONG index, ULONG width, ULONG height, ULONG bitCount,
                                           ULONG compression) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (noFormats_) return FALSE;
  const KS_VIDEO_STREAM_CONFIG_CAPS& caps = range_.ConfigCaps;
  const ULONG minW = caps.MinOutputSize.cx, minH = caps.MinOutputSize.cy;
  const ULONG maxW = caps.MaxOutputSize.cx, maxH = caps.MaxOutputSize.cy;
  // The limits are tested first because the sizes are unsigned: a width below the minimum would
  // wrap in the subtraction on the next line.
  if (width < minW || width > maxW || height < minH || height > maxH) return FALSE;
  // A size must lie a whole number of steps above the minimum: width 100 is refused, as 100 - 64 =
  // 36 leaves 4 over from steps of 16.
  if ((width - minW) % caps.OutputGranularityX != 0 || (height - minH) % caps.OutputGranularityY != 0) return FALSE;
  if (compression != range_.VideoInfoHeader.bmiHeader.biCompression) return FALSE;
  // The bit count matters only for uncompressed formats; for a compressed one any bit count is
  // accepted.
  if (compression == 0 && bitCount != range_.VideoInfoHeader.bmiHeader.biBitCount) return FALSE;
  *index = 0;
  return TRUE;
}

NTSTATUS FakeStream::GetCameraID(PULONG vendor, PULONG product) {
  std::lock_guard<std::mutex> lock(mutex_);
  // On a scripted failure the outputs are left untouched.
  if (idStatus_ == STATUS_SUCCESS) {
    *vendor = vendor_;
    *product = product_;
  }
  return idStatus_;
}

VOID FakeStream::Terminate(DeviceExtension*) {
  std::vector<Pending> cancelled;
  std::optional<Pending> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled = TakeReads(NULL);
    held.swap(held_);
  }
  // The completions run while the stream objects still exist, since the driver's callbacks may use
  // or destroy them; only what is left afterwards is freed below.
  for (const Pending& read : cancelled) Complete(read, STATUS_CANCELLED);
  if (held) Complete(*held, STATUS_CANCELLED);
  std::lock_guard<std::mutex> lock(mutex_);
  for (PHW_STREAM_OBJECT object : liveObjects_) delete object;
  liveObjects_.clear();
  instances_.clear();
}

}  // namespace vfw_test
