// The capture application's side of the capture driver model: channels, format, buffers, the stream and its
// callbacks.
#include "capture_host.h"

#include <vfw/wow32.h>
#include <win32.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qdccapture {

namespace {

// Plays the client of a capture driver: each request goes out as a driver message whose parameter
// blocks are allocated here and passed through Address, which gives a 16-bit client a mapped
// address. A stream runs through Init, Prepare, Queue, Start, Collect, Stop, Reset, Unprepare and
// Fini, and Close makes up the closing steps still owed, guided by streaming_ and initialised_.
// The driver's callbacks reach OnStream, which records them under lock_ and sets signal_ to wake
// the waiting client. The buffer list and its queue order are not locked, because OnStream never
// touches them.
constexpr uint32_t kMjpg = VFW_FOURCC('M', 'J', 'P', 'G');
constexpr uint32_t kUyvy = VFW_FOURCC('U', 'Y', 'V', 'Y');
constexpr uint32_t kYuy2 = VFW_FOURCC('Y', 'U', 'Y', '2');

// A bitmap header as DVM_FORMAT carries it.
struct BitmapHeader {
  uint32_t size;
  int32_t width;
  int32_t height;
  uint16_t planes;
  uint16_t bitCount;
  uint32_t compression;
  uint32_t sizeImage;
  int32_t xPelsPerMeter;
  int32_t yPelsPerMeter;
  uint32_t colorsUsed;
  uint32_t colorsImportant;
};
// The driver reads this block by byte offset, so it must hold no padding: 12 bytes of size and
// dimensions, 4 of planes and bit count and six 4-byte fields make 40.
static_assert(sizeof(BitmapHeader) == 40);

// The driver can set flags while the client polls. The acquire load keeps later reads of the
// buffer's bytes, length and time from moving ahead of the test for VHDR_DONE.
DWORD Flags(const VIDEOHDR* header) { return __atomic_load_n(&header->dwFlags, __ATOMIC_ACQUIRE); }

}  // namespace

// Capture compares this result field by field with what the driver reports, so bit count, code and
// image size must be exactly the driver's own. At 320 x 240, RGB24 gives 230400 bytes and the
// 16-bit formats 153600.
Format FormatFor(Output output, uint32_t width, uint32_t height) {
  switch (output) {
    case Output::Rgb24:
      return {width, height, 24, 0, width * height * 3};
    case Output::Rgb16:
      return {width, height, 16, 0, width * height * 2};
    case Output::Uyvy:
      return {width, height, 16, kUyvy, width * height * 2};
    case Output::Yuy2:
      return {width, height, 16, kYuy2, width * height * 2};
    case Output::Mjpg:
      // At 320 x 240 this is 153600 + 608 = 154208 bytes. It is the room for one compressed frame,
      // while the length of a particular frame comes from dwBytesUsed.
      return {width, height, 24, kMjpg, 2 * width * height + 608};
  }
  // Reached only by a value outside the enumeration, which yields a format of all zeros.
  return {};
}

bool ParseOutput(const std::string& text, Output* output) {
  std::string upper;
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char above 127 can be.
  for (char c : text) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  static const std::pair<const char*, Output> kNames[] = {{"RGB24", Output::Rgb24}, {"RGB16", Output::Rgb16},
                                                          {"UYVY", Output::Uyvy},   {"YUY2", Output::Yuy2},
                                                          {"MJPG", Output::Mjpg}};
  for (const auto& [name, value] : kNames) {
    if (upper == name) {
      *output = value;
      return true;
    }
  }
  // *output is left untouched when no name matches.
  return false;
}

const char* OutputName(Output output) {
  switch (output) {
    case Output::Rgb24: return "RGB24";
    case Output::Rgb16: return "RGB16";
    case Output::Uyvy: return "UYVY";
    case Output::Yuy2: return "YUY2";
    case Output::Mjpg: return "MJPG";
  }
  return "?";
}

std::string Describe(const Format& format) {
  // Five zeroed bytes leave a terminator behind the four that memcpy may fill.
  char code[5] = {};
  if (format.compression == 0) {
    std::snprintf(code, sizeof code, "RGB");
  } else {
    std::memcpy(code, &format.compression, 4);
  }
  // The longest result is 61 characters, with four ten-digit numbers and a four-character code, so
  // nothing is cut off. A usual one reads "320 x 240 RGB 24-bit, 230400 bytes".
  char text[96];
  std::snprintf(text, sizeof text, "%u x %u %s %u-bit, %u bytes", format.width, format.height, code, format.bitCount,
                format.imageSize);
  return text;
}

// The event resets itself when a wait takes it, and several sets before a wait leave a single
// wake. Waiting code must therefore look at the actual state again after each wake instead of
// counting wakes.
Host::Host(bool wow) : wow_(wow), signal_(CreateEvent(nullptr, FALSE, FALSE, nullptr)) {}

Host::~Host() {
  // The channels have to close before the blocks go, since until then the driver may still hold
  // their addresses.
  Close();
  for (const auto& [block, address] : mapped_) vfw::wow::Unmap(address);
  for (const auto& [block, address] : mapped_) std::free(block);
  if (signal_ != nullptr) CloseHandle(signal_);
}

LPARAM Host::Address(void* block, DWORD size) {
  if (block == nullptr) return 0;
  if (!wow_) return reinterpret_cast<LPARAM>(block);
  // A block keeps one address for the host's lifetime, and size counts only the first time. This
  // relies on mapped blocks not being freed before the destructor: otherwise calloc could return
  // the same pointer for a new block and this search would find the old mapping.
  for (const auto& [known, address] : mapped_) {
    if (known == block) return static_cast<LPARAM>(address);
  }
  const DWORD address = vfw::wow::Map(block, size);
  mapped_.emplace_back(block, address);
  return static_cast<LPARAM>(address);
}

// *error receives what the driver left in dwError, whether or not the channel opened, so it means
// something only when the returned handle is null.
HDRVR Host::OpenChannel(DWORD channel, DWORD* error) {
  // The open parameters live in a block of their own, so a 16-bit client can give it an address.
  auto* parms = static_cast<VIDEO_OPEN_PARMS*>(std::calloc(1, sizeof(VIDEO_OPEN_PARMS)));
  parms->dwSize = sizeof(VIDEO_OPEN_PARMS);
  parms->fccType = VFW_FOURCC('v', 'c', 'a', 'p');
  parms->dwVersion = 0x0400;
  parms->dwFlags = channel;
  HDRVR driver = OpenDriver(kDriverName, wow_ ? u"wow" : nullptr, Address(parms, sizeof *parms));
  *error = parms->dwError;
  // In 16-bit mode mapped_ now refers to the block, and the destructor frees it. The same split
  // between the two modes recurs wherever a block is handed over.
  if (!wow_) std::free(parms);
  return driver;
}

bool Host::Open(std::string* error) {
  DWORD failure = 0;
  externalIn_ = OpenChannel(VIDEO_EXTERNALIN, &failure);
  if (externalIn_ == nullptr) {
    *error = "the external-in channel did not open (error " + std::to_string(failure) + ")";
    return false;
  }
  in_ = OpenChannel(VIDEO_IN, &failure);
  if (in_ == nullptr) {
    *error = "the in channel did not open (error " + std::to_string(failure) + ")";
    // Undoes the first half, so that a failed Open leaves no channel behind and both handles null.
    CloseDriver(externalIn_, 0, 0);
    externalIn_ = nullptr;
    return false;
  }
  return true;
}

// Can be called at any stage, and again from the destructor, because each step runs only if its
// flag or handle says it is due. With no channel open the answer is 0.
LRESULT Host::Close() {
  if (streaming_) Stop();
  if (initialised_) {
    // Reset makes the driver give the buffers back, which has to come before their headers are
    // unprepared, and both belong before the stream itself is finished.
    Reset();
    Unprepare();
    Fini();
  }
  FreeBuffers();
  LRESULT answer = 0;
  if (in_ != nullptr) answer = CloseDriver(in_, 0, 0);
  if (externalIn_ != nullptr) answer = CloseDriver(externalIn_, 0, 0);
  in_ = externalIn_ = nullptr;
  return answer;
}

LRESULT Host::SendIn(UINT message, LPARAM lParam1, LPARAM lParam2) {
  return SendDriverMessage(in_, message, lParam1, lParam2);
}

LRESULT Host::SendExternalIn(UINT message, LPARAM lParam1, LPARAM lParam2) {
  return SendDriverMessage(externalIn_, message, lParam1, lParam2);
}

DWORD Host::GetFormat(Format* format) {
  auto* header = static_cast<BitmapHeader*>(std::calloc(1, sizeof(BitmapHeader)));
  auto* parms = static_cast<VIDEOCONFIGPARMS*>(std::calloc(1, sizeof(VIDEOCONFIGPARMS)));
  // The driver follows this inner pointer as well, so it needs translating just like the address
  // of parms itself.
  parms->lpData1 = reinterpret_cast<LPVOID>(Address(header, sizeof *header));
  parms->dwSize1 = sizeof *header;
  const DWORD result = static_cast<DWORD>(
      SendIn(DVM_FORMAT, VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_CURRENT, Address(parms, sizeof *parms)));
  // After any other answer the caller's format keeps its old contents.
  if (result == DV_ERR_OK) {
    *format = {static_cast<uint32_t>(header->width), static_cast<uint32_t>(header->height), header->bitCount,
               header->compression, header->sizeImage};
  }
  if (!wow_) {
    std::free(header);
    std::free(parms);
  }
  return result;
}

// DV_ERR_OK alone does not show that the driver took every field as given, which is why Capture
// reads the format back.
DWORD Host::SetFormat(const Format& format) {
  auto* header = static_cast<BitmapHeader*>(std::calloc(1, sizeof(BitmapHeader)));
  *header = {sizeof(BitmapHeader), static_cast<int32_t>(format.width), static_cast<int32_t>(format.height), 1,
             static_cast<uint16_t>(format.bitCount), format.compression, format.imageSize, 0, 0, 0, 0};
  auto* parms = static_cast<VIDEOCONFIGPARMS*>(std::calloc(1, sizeof(VIDEOCONFIGPARMS)));
  parms->lpData1 = reinterpret_cast<LPVOID>(Address(header, sizeof *header));
  parms->dwSize1 = sizeof *header;
  const DWORD result = static_cast<DWORD>(SendIn(DVM_FORMAT, VIDEO_CONFIGURE_SET, Address(parms, sizeof *parms)));
  if (!wow_) {
    std::free(header);
    std::free(parms);
  }
  return result;
}

DWORD Host::GrabFrame(uint32_t capacity, Frame* frame) {
  auto* header = static_cast<VIDEOHDR*>(std::calloc(1, sizeof(VIDEOHDR)));
  auto* data = static_cast<uint8_t*>(std::calloc(1, capacity));
  header->lpData = reinterpret_cast<LPBYTE>(Address(data, capacity));
  header->dwBufferLength = capacity;
  const DWORD result = static_cast<DWORD>(SendIn(DVM_FRAME, Address(header, sizeof *header), 0));
  // Copying at most capacity bytes keeps the read inside the block even if dwBytesUsed is larger.
  // The header starts zeroed, so a driver that fills in nothing leaves an empty frame.
  frame->data.assign(data, data + std::min<DWORD>(header->dwBytesUsed, capacity));
  frame->time = header->dwTimeCaptured;
  frame->flags = header->dwFlags;
  if (!wow_) {
    std::free(header);
    std::free(data);
  }
  return result;
}

void CALLBACK Host::OnStream(HANDLE, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
  Host* host = reinterpret_cast<Host*>(instance);
  // The hook runs outside lock_, so it may call CallbackCount or Callbacks without deadlocking,
  // and its time does not hold up other threads reading the list.
  if (host->hook_ != nullptr) host->hook_(message, host->hookContext_);
  {
    std::lock_guard<std::mutex> guard(host->lock_);
    host->callbacks_.push_back({message, static_cast<DWORD>(param1), GetTickCount()});
  }
  // Set after the entry is stored, so a woken waiter finds the callback already recorded.
  SetEvent(host->signal_);
}

// The host's own address travels as the instance value that OnStream casts back, so the host must
// stay in place until Fini. The driver is given in_ as the handle the callbacks concern.
DWORD Host::Init(DWORD microSecondsPerFrame) {
  auto* parms = static_cast<VIDEO_STREAM_INIT_PARMS*>(std::calloc(1, sizeof(VIDEO_STREAM_INIT_PARMS)));
  *parms = {microSecondsPerFrame, reinterpret_cast<DWORD_PTR>(&Host::OnStream), reinterpret_cast<DWORD_PTR>(this),
            CALLBACK_FUNCTION, in_};
  const DWORD result = static_cast<DWORD>(SendIn(DVM_STREAM_INIT, Address(parms, sizeof *parms), 0));
  if (!wow_) std::free(parms);
  if (result == DV_ERR_OK) initialised_ = true;
  return result;
}

// Headers are separate blocks, so growth of buffers_ moves only the small Buffer records and never
// an address the driver knows. On failure the current buffer is dropped, while those already
// prepared stay listed for Unprepare.
DWORD Host::Prepare(unsigned count, uint32_t size) {
  for (unsigned i = 0; i < count; ++i) {
    Buffer buffer{};
    buffer.header = static_cast<VIDEOHDR*>(std::calloc(1, sizeof(VIDEOHDR)));
    buffer.data = static_cast<uint8_t*>(std::calloc(1, size));
    buffer.header->lpData = reinterpret_cast<LPBYTE>(Address(buffer.data, size));
    buffer.header->dwBufferLength = size;
    buffer.headerAddress = Address(buffer.header, sizeof(VIDEOHDR));
    const DWORD result = static_cast<DWORD>(SendIn(DVM_STREAM_PREPAREHEADER, buffer.headerAddress, sizeof(VIDEOHDR)));
    if (result != DV_ERR_OK) {
      if (!wow_) {
        std::free(buffer.header);
        std::free(buffer.data);
      }
      return result;
    }
    // The driver leaves the prepared flag to the layer above it, which this client plays.
    buffer.header->dwFlags |= VHDR_PREPARED;
    buffers_.push_back(buffer);
  }
  return DV_ERR_OK;
}

// May be called again after a failure: buffers already with the driver are skipped. order_ grows
// in the order of the calls, which Collect relies on to return frames oldest first.
DWORD Host::Queue() {
  for (size_t i = 0; i < buffers_.size(); ++i) {
    if (buffers_[i].queued) continue;
    const DWORD result =
        static_cast<DWORD>(SendIn(DVM_STREAM_ADDBUFFER, buffers_[i].headerAddress, sizeof(VIDEOHDR)));
    if (result != DV_ERR_OK) return result;
    buffers_[i].queued = true;
    order_.push_back(i);
  }
  return DV_ERR_OK;
}

DWORD Host::Start() {
  const DWORD result = static_cast<DWORD>(SendIn(DVM_STREAM_START, 0, 0));
  if (result == DV_ERR_OK) streaming_ = true;
  return result;
}

DWORD Host::Stop() {
  // Cleared whatever the driver answers, so Close does not send a second stop.
  streaming_ = false;
  return static_cast<DWORD>(SendIn(DVM_STREAM_STOP, 0, 0));
}

DWORD Host::Reset() {
  const DWORD result = static_cast<DWORD>(SendIn(DVM_STREAM_RESET, 0, 0));
  // Every buffer is the application's again.
  for (Buffer& buffer : buffers_) buffer.queued = false;
  // Finished frames not yet collected are given up here, as Collect looks only at buffers listed
  // in order_.
  order_.clear();
  return result;
}

// A refusal does not end the loop, so each buffer gets its message, and the last failing answer is
// the one returned.
DWORD Host::Unprepare() {
  DWORD result = DV_ERR_OK;
  for (Buffer& buffer : buffers_) {
    const DWORD answer =
        static_cast<DWORD>(SendIn(DVM_STREAM_UNPREPAREHEADER, buffer.headerAddress, sizeof(VIDEOHDR)));
    if (answer != DV_ERR_OK) result = answer;
    buffer.header->dwFlags &= ~VHDR_PREPARED;
  }
  FreeBuffers();
  return result;
}

DWORD Host::Fini() {
  initialised_ = false;
  return static_cast<DWORD>(SendIn(DVM_STREAM_FINI, 0, 0));
}

// The results go through heap blocks because a mapped block has to outlive this call, which a
// caller's local variable might not. They start at zero, so that is what comes back if the driver
// writes nothing.
DWORD Host::GetError(DWORD* error, DWORD* skipped) {
  auto* errorWord = static_cast<DWORD*>(std::calloc(1, sizeof(DWORD)));
  auto* skippedWord = static_cast<DWORD*>(std::calloc(1, sizeof(DWORD)));
  const DWORD result = static_cast<DWORD>(
      SendIn(DVM_STREAM_GETERROR, Address(errorWord, sizeof(DWORD)), Address(skippedWord, sizeof(DWORD))));
  *error = *errorWord;
  *skipped = *skippedWord;
  if (!wow_) {
    std::free(errorWord);
    std::free(skippedWord);
  }
  return result;
}

void Host::FreeBuffers() {
  // In 16-bit mode the blocks are still mapped, so only the lists are emptied and the memory waits
  // for the destructor.
  if (!wow_) {
    for (Buffer& buffer : buffers_) {
      std::free(buffer.header);
      std::free(buffer.data);
    }
  }
  buffers_.clear();
  order_.clear();
}

bool Host::Collect(unsigned count, DWORD timeoutMs, std::vector<Frame>* frames) {
  return Collect(count, timeoutMs, [frames](const FrameView& view) {
    frames->push_back(Frame{std::vector<uint8_t>(view.data, view.data + view.size), view.time, view.flags});
  });
}

bool Host::Collect(unsigned count, DWORD timeoutMs, const std::function<void(const FrameView&)>& take) {
  // The limit applies to the gap since the last frame, not to the whole call. With 10000 ms
  // allowed, a callback after 4000 ms that finishes no buffer leaves 6000 ms to wait.
  DWORD waitedSince = GetTickCount();
  unsigned taken = 0;
  while (taken < count) {
    bool took = false;
    while (!order_.empty() && taken < count) {
      Buffer& buffer = buffers_[order_.front()];
      // Only the oldest buffer is tested. A later one that is already done waits its turn, which
      // keeps the frames in queue order.
      if ((Flags(buffer.header) & VHDR_DONE) == 0) break;
      // Must come before the buffer is queued again, since from then on the driver may overwrite
      // it.
      take(FrameView{buffer.data, std::min(buffer.header->dwBytesUsed, buffer.header->dwBufferLength),
                     buffer.header->dwTimeCaptured, buffer.header->dwFlags});
      ++taken;
      const size_t index = order_.front();
      order_.erase(order_.begin());
      buffer.queued = false;
      // A buffer the driver refuses drops out of the rotation with queued false, so a later Queue
      // can offer it again. If all are refused, order_ runs empty and the wait ends in a timeout.
      if (SendIn(DVM_STREAM_ADDBUFFER, buffer.headerAddress, sizeof(VIDEOHDR)) == DV_ERR_OK) {
        buffer.queued = true;
        order_.push_back(index);
      }
      took = true;
    }
    if (took) waitedSince = GetTickCount();
    // After progress the buffers are checked once more before sleeping, as another may have
    // finished meanwhile.
    if (took || taken >= count) continue;
    // Other callbacks (late-frame ticks) do not count as progress.
    const DWORD waited = GetTickCount() - waitedSince;
    if (waited >= timeoutMs || WaitForSingleObject(signal_, timeoutMs - waited) != WAIT_OBJECT_0) return false;
  }
  return true;
}

bool Host::WaitForCallbacks(UINT message, size_t count, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (CallbackCount(message) < count) {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32 ms.
    const DWORD waited = GetTickCount() - start;
    // The recount catches a callback that arrived just as the wait ran out.
    if (waited >= timeoutMs || WaitForSingleObject(signal_, timeoutMs - waited) != WAIT_OBJECT_0)
      return CallbackCount(message) >= count;
  }
  return true;
}

// Returns a copy, so the caller can walk it while the driver's thread keeps appending. The list is
// never cleared, so a caller interested in one capture notes the size beforehand.
std::vector<Callback> Host::Callbacks() {
  std::lock_guard<std::mutex> guard(lock_);
  return callbacks_;
}

size_t Host::CallbackCount(UINT message) {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<size_t>(
      std::count_if(callbacks_.begin(), callbacks_.end(), [&](const Callback& c) { return c.message == message; }));
}

unsigned Host::Queued() const { return static_cast<unsigned>(order_.size()); }

bool Host::Capture(const Format& format, unsigned count, unsigned buffers, DWORD microSecondsPerFrame,
                   std::vector<Frame>* frames, std::string* error) {
  auto fail = [&](const std::string& what, DWORD result) {
    *error = what + " answered " + std::to_string(result);
    return false;
  };
  if (DWORD r = SetFormat(format); r != DV_ERR_OK) return fail("setting " + Describe(format), r);
  Format current;
  if (DWORD r = GetFormat(&current); r != DV_ERR_OK) return fail("reading the format", r);
  // All five fields must match, because the buffers are sized from the requested format and the
  // frames are later interpreted by it.
  if (!(current == format)) {
    *error = "the driver took " + Describe(current) + " for " + Describe(format);
    return false;
  }
  // From here until Collect, a failure returns with the stream still set up, and Close takes it
  // down.
  if (DWORD r = Init(microSecondsPerFrame); r != DV_ERR_OK) return fail("DVM_STREAM_INIT", r);
  if (DWORD r = Prepare(buffers, format.imageSize); r != DV_ERR_OK) return fail("DVM_STREAM_PREPAREHEADER", r);
  if (DWORD r = Queue(); r != DV_ERR_OK) return fail("DVM_STREAM_ADDBUFFER", r);
  if (DWORD r = Start(); r != DV_ERR_OK) return fail("DVM_STREAM_START", r);
  // Ten seconds bounds each gap between frames, so a long capture may take far longer in total.
  const bool complete = Collect(count, 10000, frames);
  // All four steps run even when frames are missing, and their answers are judged only afterwards.
  // The shortage is reported first, then the earliest step that failed.
  const DWORD stopped = Stop();
  const DWORD reset = Reset();
  const DWORD unprepared = Unprepare();
  const DWORD finished = Fini();
  if (!complete) {
    *error = "only " + std::to_string(frames->size()) + " of " + std::to_string(count) + " frames came";
    return false;
  }
  if (stopped != DV_ERR_OK) return fail("DVM_STREAM_STOP", stopped);
  if (reset != DV_ERR_OK) return fail("DVM_STREAM_RESET", reset);
  if (unprepared != DV_ERR_OK) return fail("DVM_STREAM_UNPREPAREHEADER", unprepared);
  if (finished != DV_ERR_OK) return fail("DVM_STREAM_FINI", finished);
  return true;
}

}  // namespace qdccapture
