// The capture client: stream information, format negotiation through the data intersection, open, the state
// changes with the master clock, reads kept outstanding into the client's own buffers, stop and close.
#include <ks/capture_client.h>

#include <algorithm>
#include <cstring>

namespace ks {

// Drives one capture stream by sending requests through the companion and waiting for their
// completion. Open negotiates a format and opens the stream, Run pauses it, optionally hands over
// a clock and starts it, and Read keeps several slots in flight, passing finished ones to a
// callback and sending them again. Run, Read, Stop and Close refuse with
// STATUS_INVALID_DEVICE_STATE unless Open has succeeded. The format stored by Open sizes the read
// buffers, and the recorded state tells Stop which steps remain.
struct CaptureClient::Slot {
  // Null marks a slot with no read to wait for, collect or cancel.
  CompanionSrb* srb = nullptr;
  PKSSTREAM_HEADER header = nullptr;
  PUCHAR data = nullptr;
  ULONG room = 0;
};

CaptureClient::CaptureClient(StreamCompanion& companion, ULONG waitMs) : companion_(companion), waitMs_(waitMs) {}

// Stop's result is not looked at, so the close request goes out even when a state change fails.
CaptureClient::~CaptureClient() {
  if (open_) {
    Stop();
    Close();
  }
}

// The driver's status is read only once the request has completed; a wait longer than waitMs_
// gives STATUS_TIMEOUT instead.
NTSTATUS CaptureClient::Request(CompanionSrb* srb) {
  companion_.Send(srb);
  if (!companion_.WaitCompleted(srb, waitMs_)) return STATUS_TIMEOUT;
  return srb->Srb.Status;
}

// state_ moves only on success, so after a failed change it still names the last state the driver
// accepted, which Stop relies on.
NTSTATUS CaptureClient::SetState(KSSTATE state) {
  CompanionSrb* srb = companion_.NewSrb(SRB_SET_STREAM_STATE, stream_);
  srb->Srb.CommandData.StreamState = state;
  const NTSTATUS status = Request(srb);
  if (NT_SUCCESS(status)) state_ = state;
  return status;
}

NTSTATUS CaptureClient::Open(const CaptureFormat& wanted) {
  // How large the stream descriptor is, then the descriptor itself.
  CompanionSrb* initialise = companion_.NewSrb(SRB_INITIALIZE_DEVICE);
  auto* config = static_cast<PPORT_CONFIGURATION_INFORMATION>(companion_.Buffer(sizeof(PORT_CONFIGURATION_INFORMATION)));
  config->SizeOfThisPacket = sizeof(PORT_CONFIGURATION_INFORMATION);
  initialise->Srb.CommandData.ConfigInfo = config;
  NTSTATUS status = Request(initialise);
  if (!NT_SUCCESS(status)) return status;
  const ULONG size = std::max<ULONG>(config->StreamDescriptorSize, sizeof(HW_STREAM_HEADER));
  CompanionSrb* info = companion_.NewSrb(SRB_GET_STREAM_INFO);
  // At least a whole HW_STREAM_DESCRIPTOR is allocated, so StreamInfo lies inside the buffer even
  // when the driver reports a smaller size; the transfer length stays at `size`.
  auto* descriptor = static_cast<PHW_STREAM_DESCRIPTOR>(companion_.Buffer(std::max<ULONG>(size, sizeof(HW_STREAM_DESCRIPTOR))));
  info->Srb.CommandData.StreamBuffer = descriptor;
  info->Srb.NumberOfBytesToTransfer = size;
  status = Request(info);
  if (!NT_SUCCESS(status)) return status;
  if (descriptor->StreamHeader.NumberOfStreams == 0) return STATUS_NO_MATCH;

  // The first video range with the wanted compression.
  const HW_STREAM_INFORMATION& pin = descriptor->StreamInfo;
  const KS_DATARANGE_VIDEO* range = nullptr;
  for (ULONG i = 0; i < pin.NumberOfFormatArrayEntries && range == nullptr; ++i) {
    const auto* candidate = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin.StreamFormatsArray[i]);
    // The size is compared first: VideoInfoHeader is read only in entries that are known to have
    // the KS_DATARANGE_VIDEO layout.
    if (candidate->DataRange.FormatSize == sizeof(KS_DATARANGE_VIDEO) &&
        IsEqualGUID(candidate->DataRange.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO) &&
        candidate->VideoInfoHeader.bmiHeader.biCompression == wanted.fourcc)
      range = candidate;
  }
  if (range == nullptr) return STATUS_NO_MATCH;

  // The wanted size in a copy of the range; the driver builds the format from it.
  auto* requested = static_cast<KS_DATARANGE_VIDEO*>(companion_.Buffer(sizeof(KS_DATARANGE_VIDEO)));
  *requested = *range;
  requested->VideoInfoHeader.bmiHeader.biWidth = wanted.width;
  requested->VideoInfoHeader.bmiHeader.biHeight = wanted.height;
  // Read takes its buffer size from the format the driver returns, not from this field.
  requested->VideoInfoHeader.bmiHeader.biSizeImage = 0;
  // Called twice: first with room for a single ULONG, to learn the format's size, then with a
  // buffer of that size, to get the format itself.
  auto intersect = [&](PVOID buffer, ULONG bufferSize, ULONG* got) {
    auto* request = static_cast<PSTREAM_DATA_INTERSECT_INFO>(companion_.Buffer(sizeof(STREAM_DATA_INTERSECT_INFO)));
    *request = STREAM_DATA_INTERSECT_INFO{0, &requested->DataRange, buffer, bufferSize};
    CompanionSrb* srb = companion_.NewSrb(SRB_GET_DATA_INTERSECTION);
    srb->Srb.CommandData.IntersectInfo = request;
    const NTSTATUS result = Request(srb);
    *got = srb->Srb.ActualBytesTransferred;
    return result;
  };
  ULONG formatSize = 0, got = 0;
  status = intersect(&formatSize, sizeof(formatSize), &got);
  if (!NT_SUCCESS(status)) return status;
  // The first answer must be exactly one ULONG, and the size it gives must cover the structure
  // copied into format_ below.
  if (got != sizeof(formatSize) || formatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return STATUS_NO_MATCH;
  PVOID built = companion_.Buffer(formatSize);
  status = intersect(built, formatSize, &got);
  if (!NT_SUCCESS(status)) return status;
  if (got < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return STATUS_NO_MATCH;
  // Only the fixed-size part is kept; anything the driver put after it stays in `built`, which is
  // passed whole to the open request.
  std::memcpy(&format_, built, sizeof(format_));

  stream_ = companion_.NewStream(0);
  CompanionSrb* open = companion_.NewSrb(SRB_OPEN_STREAM, stream_);
  open->Srb.CommandData.OpenFormat = static_cast<PKSDATAFORMAT>(built);
  status = Request(open);
  open_ = NT_SUCCESS(status);
  state_ = KSSTATE_STOP;
  return status;
}

// A failure after the pause leaves state_ at KSSTATE_PAUSE, so a later Stop needs only the step to
// KSSTATE_STOP.
NTSTATUS CaptureClient::Run(bool masterClock) {
  if (!open_) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = SetState(KSSTATE_PAUSE);
  if (!NT_SUCCESS(status)) return status;
  if (masterClock) {
    companion_.StartClock();
    CompanionSrb* clock = companion_.NewSrb(SRB_INDICATE_MASTER_CLOCK, stream_);
    clock->Srb.CommandData.MasterClockHandle = companion_.ClockHandle();
    status = Request(clock);
    if (!NT_SUCCESS(status)) return status;
  }
  return SetState(KSSTATE_RUN);
}

void CaptureClient::Send(Slot& slot, bool first) {
  // Clears what the previous read left in a reused slot. DataUsed returns to 0, so a read that
  // comes back without setting it gives an empty frame, not the old length.
  std::memset(slot.header, 0, sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO));
  slot.header->Size = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
  slot.header->FrameExtent = slot.room;
  slot.header->Data = slot.data;
  reinterpret_cast<PKS_FRAME_INFO>(slot.header + 1)->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
  slot.srb->Srb.CommandData.DataBufferArray = slot.header;
  slot.srb->Srb.NumberOfBuffers = 1;
  if (first)
    companion_.Send(slot.srb);
  else
    companion_.Resend(slot.srb);
}

// Returns false, leaving `more` alone, for an empty slot or a read still in flight. Failed reads
// are delivered too, with their status in the frame.
bool CaptureClient::Collect(Slot& slot, const std::function<bool(const CapturedFrame&)>& take, CapturedFrame& frame,
                            bool* more) {
  if (slot.srb == nullptr || slot.srb->Completions == 0) return false;
  frame.status = slot.srb->Srb.Status;
  // Bounds the copy by the buffer: with room 1000 and DataUsed 1200, 1000 bytes are taken.
  const ULONG used = std::min(slot.header->DataUsed, slot.room);
  frame.data.assign(slot.data, slot.data + used);
  frame.presentationTime = slot.header->PresentationTime.Time;
  frame.duration = slot.header->Duration;
  frame.optionsFlags = slot.header->OptionsFlags;
  const auto* info = reinterpret_cast<const KS_FRAME_INFO*>(slot.header + 1);
  frame.pictureNumber = info->PictureNumber;
  frame.dropCount = info->DropCount;
  *more = take(frame);
  return true;
}

// Appends to `frames` without clearing it, and never ends the reading early.
NTSTATUS CaptureClient::Read(ULONG count, std::vector<CapturedFrame>* frames, ULONG outstanding) {
  return Read(
      count,
      [frames](const CapturedFrame& frame) {
        frames->push_back(frame);
        return true;
      },
      outstanding);
}

NTSTATUS CaptureClient::Read(ULONG count, const std::function<bool(const CapturedFrame&)>& take, ULONG outstanding) {
  if (!open_) return STATUS_INVALID_DEVICE_STATE;
  // The upper limit of 32 matches the events and wait block arrays below. A count of 0 still gives
  // a valid range of 1 to 1, but no read is sent.
  outstanding = std::clamp<ULONG>(outstanding, 1, std::min<ULONG>(count == 0 ? 1 : count, 32));
  const ULONG room = format_.VideoInfoHeader.bmiHeader.biSizeImage;
  std::vector<Slot> slots(outstanding);
  ULONG sent = 0, completed = 0;
  for (Slot& slot : slots) {
    if (sent == count) break;
    slot.srb = companion_.NewSrb(SRB_READ_DATA, stream_);
    slot.header = static_cast<PKSSTREAM_HEADER>(companion_.Buffer(sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)));
    slot.data = static_cast<PUCHAR>(companion_.Buffer(room));
    slot.room = room;
    Send(slot, true);
    ++sent;
  }
  NTSTATUS status = STATUS_SUCCESS;
  bool more = true;
  // One frame object is reused for every read, so a callback must copy whatever it keeps.
  CapturedFrame frame;
  while (completed < count && more) {
    // Wait for whichever read comes back first.
    PVOID events[32];
    ULONG waiting = 0;
    for (Slot& slot : slots)
      if (slot.srb != nullptr && slot.srb->Completions == 0) events[waiting++] = &slot.srb->Completed;
    if (waiting == 0) {
      // Every read came back as soon as it was sent. When none of them brought a frame, the stream no longer
      // holds reads (its device has gone, as after an unplug): what came back is kept, and the reading ends with
      // the failure of the last of them instead of going on as if the frames had come.
      NTSTATUS failure = STATUS_UNSUCCESSFUL;
      bool framed = false;
      for (Slot& slot : slots) {
        if (slot.srb == nullptr) continue;
        if (NT_SUCCESS(slot.srb->Srb.Status)) framed = true;
        else failure = slot.srb->Srb.Status;
      }
      if (!framed) {
        for (Slot& slot : slots) {
          if (!more || !Collect(slot, take, frame, &more)) continue;
          ++completed;
          slot.srb = nullptr;
        }
        // Stays a success if the count was reached or the callback ended the reading. With count
        // 10 and four slots all failing, completed is 4 and the fourth slot's status is returned.
        if (completed < count && more) status = failure;
        break;
      }
    } else {
      LARGE_INTEGER timeout;
      // Negative means relative, in units of 100 ns: 500 ms becomes -5000000.
      timeout.QuadPart = -static_cast<LONGLONG>(waitMs_) * 10000;
      KWAIT_BLOCK blocks[32];
      if (KeWaitForMultipleObjects(waiting, events, WaitAny, Executive, KernelMode, FALSE, &timeout, blocks) ==
          STATUS_TIMEOUT) {
        status = STATUS_TIMEOUT;
        break;
      }
    }
    for (Slot& slot : slots) {
      // Once the callback has declined, finished slots are left uncollected. Slots are visited in
      // array order, not in order of completion.
      if (!more || !Collect(slot, take, frame, &more)) continue;
      ++completed;
      // With count 5 and two slots, two reads go out at first and three are resent; after that
      // each slot is retired as it completes.
      if (more && sent < count) {
        Send(slot, false);
        ++sent;
      } else {
        slot.srb = nullptr;
      }
    }
  }
  // Reads still held by the driver are cancelled (or come back by themselves) before their buffers go.
  for (Slot& slot : slots) {
    if (slot.srb == nullptr) continue;
    // A read that finished but was not collected needs no cancel, only the wait.
    if (slot.srb->Completions == 0) companion_.Cancel(slot.srb);
    companion_.WaitCompleted(slot.srb, waitMs_);
  }
  return status;
}

// Steps down from run through pause to stop, ending at the first failure. An open stream already
// stopped sends nothing and succeeds.
NTSTATUS CaptureClient::Stop() {
  if (!open_) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = STATUS_SUCCESS;
  if (state_ == KSSTATE_RUN) status = SetState(KSSTATE_PAUSE);
  if (NT_SUCCESS(status) && state_ == KSSTATE_PAUSE) status = SetState(KSSTATE_STOP);
  return status;
}

NTSTATUS CaptureClient::Close() {
  if (!open_) return STATUS_INVALID_DEVICE_STATE;
  // Cleared before the request, so a failed close is not sent again by the destructor.
  open_ = false;
  return Request(companion_.NewSrb(SRB_CLOSE_STREAM, stream_));
}

}  // namespace ks
