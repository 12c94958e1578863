// The user-mode PTP client of the tests.
#include "ptp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <cstring>
#include <thread>

#include <platform/clock.h>
#include <qdc518/device_interface.h>

#include "camera_interface.h"

namespace ptp_test {

// Sends still-image requests to the camera driver and turns the answers into values that tests can
// compare. Client lays out the header and data in one buffer, and Send hands it to a Pending,
// which issues the overlapped DeviceIoControl, waits with a limit and returns a Reply with the
// status and the buffer. Session::Run chains such calls into a full transaction under one id.
// Background runs work on a thread that the machine counts as its own, for requests that would
// block their sender.
std::vector<std::string> CameraPaths() {
  std::vector<std::string> paths = interface_test::CameraInterfacePaths();
  for (std::string& path : paths) path += QDC518_CONNECT_SUFFIX;
  return paths;
}

// A read that does not fit in the buffer gives 0, so a short reply cannot be told from a stored
// zero here. The copy also allows offsets that are not aligned.
uint32_t Reply::U32(size_t at) const {
  uint32_t v = 0;
  if (at + 4 <= buffer.size()) std::memcpy(&v, buffer.data() + at, 4);
  return v;
}

uint16_t Reply::U16(size_t at) const {
  uint16_t v = 0;
  if (at + 2 <= buffer.size()) std::memcpy(&v, buffer.data() + at, 2);
  return v;
}

// The chunk length in the reply, at byte 20, is limited to the bytes really there: a chunk of 500
// with 200 bytes after the header gives 200. A buffer shorter than the header gives nothing.
Bytes Reply::data() const {
  if (buffer.size() < PTP_HEADER_SIZE) return {};
  const uint32_t chunk = U32(20);
  const size_t n = std::min<size_t>(chunk, buffer.size() - PTP_HEADER_SIZE);
  return Bytes(buffer.begin() + PTP_HEADER_SIZE, buffer.begin() + PTP_HEADER_SIZE + n);
}

// The request works on buffer_ and overlapped_ inside this object until it completes, which is why
// a Pending cannot be copied and must outlive its request.
Pending::Pending(HANDLE device, ULONG code, Bytes buffer) : device_(device), buffer_(std::move(buffer)) {
  if (!buffer_.empty()) buffer_[0] = RESULT_NOT_SET;
  // A manual-reset event stays signalled once set, so Done and Wait can be called repeatedly and
  // still see the completion.
  overlapped_.hEvent = CreateEvent(NULL, TRUE, FALSE, NULL);
  DWORD got = 0;
  const DWORD length = static_cast<DWORD>(buffer_.size());
  const BOOL done = DeviceIoControl(device_, code, buffer_.data(), length, buffer_.data(), length, &got, &overlapped_);
  // Only ERROR_IO_PENDING means that the request is in flight; another error is an immediate end.
  // GetLastError has to come directly after the call, before something else changes it.
  pending_ = !done && GetLastError() == ERROR_IO_PENDING;
  sent_ = true;
  if (!pending_) SetEvent(overlapped_.hEvent);  // answered at once: nothing is in flight
}

// Waits before the members go away, because a request still in flight would complete into freed
// memory.
Pending::~Pending() {
  if (sent_ && !Done(60000)) ADD_FAILURE() << "a request was still in flight when its record went";
  CloseHandle(overlapped_.hEvent);
}

// Polled in real time: with the machine's virtual clock a timed wait may end at once when every thread of the
// machine is blocked, also while the request is only waiting for a test to let its camera go on.
bool Pending::Done(DWORD milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // The event is tested before the deadline, so Done(0) is a single poll that still notices a
    // finished request.
    if (WaitForSingleObject(overlapped_.hEvent, 0) == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    platform::clock::outside_wait idle;  // the machine's time may move meanwhile
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// After a timeout the reply keeps STATUS_PENDING and an empty buffer, for which result() gives
// 0xFF. The buffer is copied out, so a second Wait returns the same reply.
Reply Pending::Wait() {
  Reply reply;
  if (!Done(60000)) {
    ADD_FAILURE() << "a request did not complete";
    return reply;
  }
  reply.status = static_cast<NTSTATUS>(overlapped_.Internal);
  reply.buffer = buffer_;
  return reply;
}

Background::Background(std::function<void()> work) : done_(CreateEvent(NULL, TRUE, FALSE, NULL)) {
  // The thread counts as one of the machine's before this returns, so the machine's time cannot run on while
  // it has not yet started its request.
  std::promise<void> joined;
  std::future<void> counted = joined.get_future();
  // The work is moved into the thread, but whatever it captured by reference must stay valid until
  // Wait has returned.
  thread_ = std::thread([this, &joined, work = std::move(work)] {
    platform::clock::join_machine();
    joined.set_value();
    work();
    SetEvent(done_);
  });
  counted.wait();
}

// The event is closed only after the thread is joined, since the thread sets it as its last step.
Background::~Background() {
  Wait();
  CloseHandle(done_);
}

// Once joined, the thread is no longer joinable, so later calls, including the destructor's, do
// nothing. A timeout only records a failure; the join after it still blocks until the work ends.
void Background::Wait() {
  if (!thread_.joinable()) return;
  if (WaitForSingleObject(done_, 120000) != 0) ADD_FAILURE() << "a background request did not end";
  thread_.join();
}

// A failed open does not throw: the handle stays INVALID_HANDLE_VALUE and IsOpen tells.
// FILE_FLAG_OVERLAPPED is what lets a request stay pending instead of blocking the call.
Client::Client(const std::string& path) {
  device_ = CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
}

Client::~Client() { CloseHandleNow(); }

// Resets the handle after closing it, so a test can close early and the destructor does not close
// it twice.
void Client::CloseHandleNow() {
  if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;
}

Reply Client::Send(ULONG code, Bytes buffer) {
  Pending request(device_, code, std::move(buffer));
  return request.Wait();
}

Reply Client::Small(ULONG code, uint32_t channel) {
  Bytes buffer(PTP_HEADER_SIZE, 0);
  std::memcpy(buffer.data() + 4, &channel, 4);
  return Send(code, buffer);
}

// The new channel is at byte 8 of the reply. A failed status and a refusal in the result byte both
// give 0, which therefore cannot serve as a channel number.
uint32_t Client::OpenChannel(bool forImaging) {
  const Reply reply = Small(forImaging ? IOCTL_PTP_OPEN_WIA : IOCTL_PTP_OPEN, 0);
  return reply.status == STATUS_SUCCESS && reply.result() == 0 ? reply.U32(8) : 0;
}

uint8_t Client::CloseChannel(uint32_t channel) { return Small(IOCTL_PTP_CLOSE, channel).result(); }
uint8_t Client::Lock(uint32_t channel) { return Small(IOCTL_PTP_LOCK, channel).result(); }
uint8_t Client::Unlock(uint32_t channel) { return Small(IOCTL_PTP_UNLOCK, channel).result(); }

// The data area is the larger of the room and the data sent, but Chunk always carries the room. A
// data phase with room 200 and no data sends the header and 200 zero bytes for the driver to fill.
Bytes Client::PhaseBuffer(uint32_t channel, uint16_t phase, uint16_t code, uint32_t transaction, uint32_t total,
                          uint32_t room, uint32_t offset, const Bytes& data) {
  Bytes buffer(PTP_HEADER_SIZE + std::max<size_t>(room, data.size()), 0);
  PtpRequestHeader header{};
  header.Result = RESULT_NOT_SET;
  header.Channel = channel;
  header.Phase = phase;
  header.Code = code;
  header.Transaction = transaction;
  header.Total = total;
  header.Chunk = room;
  header.Offset = offset;
  std::memcpy(buffer.data(), &header, sizeof(header));
  if (!data.empty()) std::memcpy(buffer.data() + PTP_HEADER_SIZE, data.data(), data.size());
  return buffer;
}

Reply Client::Phase(uint32_t channel, uint16_t phase, uint16_t code, uint32_t transaction, uint32_t total,
                    uint32_t room, uint32_t offset, const Bytes& data) {
  return Send(IOCTL_PTP_TRANSFER, PhaseBuffer(channel, phase, code, transaction, total, room, offset, data));
}

// Room and length are both the size of the data sent, so a request without data is the header
// alone. PtpCommandHeader must therefore not be larger than PTP_HEADER_SIZE.
Bytes Client::ClassBuffer(uint32_t channel, uint8_t request, const Bytes& data) {
  Bytes buffer(PTP_HEADER_SIZE + data.size(), 0);
  PtpCommandHeader header{};
  header.Result = RESULT_NOT_SET;
  header.Channel = channel;
  header.DataRoom = static_cast<ULONG>(data.size());
  header.DataLength = static_cast<ULONG>(data.size());
  header.Direction = 0;
  header.ClassRequest = request;
  std::memcpy(buffer.data(), &header, sizeof(header));
  if (!data.empty()) std::memcpy(buffer.data() + PTP_HEADER_SIZE, data.data(), data.size());
  return buffer;
}

Reply Client::Class(uint32_t channel, uint8_t request, const Bytes& data) {
  return Send(IOCTL_PTP_COMMAND, ClassBuffer(channel, request, data));
}

// Lowest byte first, whatever the host: 0x3801 becomes 01 38 00 00.
Bytes Parameters(std::initializer_list<uint32_t> values) {
  Bytes bytes;
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
  return bytes;
}

Transaction Session::Run(uint16_t code, const Bytes& parameters, bool withData, uint32_t room,
                         uint32_t responseRoom) {
  Transaction t;
  const uint32_t id = NextTransaction();
  const uint32_t n = static_cast<uint32_t>(parameters.size());
  const Reply command = client_.Phase(channel_, PTP_PHASE_COMMAND, code, id, n, n, 0, parameters);
  // 0xFE marks a request that failed by its NTSTATUS, as opposed to the initial 0xFF of a phase
  // that was never sent. After a failed command neither data nor response phase follows.
  t.commandResult = command.status == STATUS_SUCCESS ? command.result() : 0xFE;
  if (t.commandResult != 0) return t;
  if (withData) {
    uint32_t offset = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
      const Reply chunk = client_.Phase(channel_, PTP_PHASE_DATA, code, id, 0, room, offset);
      t.dataResult = chunk.status == STATUS_SUCCESS ? chunk.result() : 0xFE;
      // Leaves only the data loop. The response phase is still sent, because it carries the code
      // that explains the failure.
      if (t.dataResult != 0) break;
      const PtpRequestHeader& h = chunk.header();
      t.total = h.Total;
      t.chunkOffsets.push_back(h.Offset);
      // Added in 64 bits, since an offset and a chunk that pass 2^32 would wrap to a small sum and
      // slip through.
      if (h.Chunk > room || uint64_t(h.Offset) + h.Chunk > h.Total) {
        ADD_FAILURE() << "a chunk beyond its room or its total";
        break;
      }
      // Bytes go where the reply says they belong, not simply at the end, so a wrong offset shows
      // up in the data.
      if (t.data.size() < uint64_t(h.Offset) + h.Chunk) t.data.resize(h.Offset + h.Chunk);
      const Bytes bytes = chunk.data();
      std::copy(bytes.begin(), bytes.end(), t.data.begin() + h.Offset);
      offset = h.Offset + h.Chunk;
      // With a total of 1000 and a room of 400 the offsets are 0, 400 and 800, and 1000 ends the
      // loop. An empty chunk ends it too, which covers empty data and a reply that makes no
      // progress.
      if (offset >= h.Total || h.Chunk == 0) break;
    }
  }
  const Reply response = client_.Phase(channel_, PTP_PHASE_RESPONSE, code, id, 0, responseRoom, 0);
  t.responseResult = response.status == STATUS_SUCCESS ? response.result() : 0xFE;
  t.response = response.header().Code;
  t.responseData = response.data();
  return t;
}

}  // namespace ptp_test
