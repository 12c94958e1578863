// The user-mode client of the camera's video families: see camera_client.h.
#include "camera_client.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <qdc518/device_interface.h>

namespace vfw_test {

namespace {

// Milliseconds, applied to each wait on its own: a Send that times out can take 20 seconds, 10000
// ms for the answer and another 10000 ms for the cancelled request to end.
constexpr DWORD kRequestWait = 10000;

// Writes nothing when the value would not fit whole: a 4-byte value at offset 4 needs a buffer of
// at least 8 bytes. memcpy lets a field sit at an offset that does not suit its type's alignment.
template <typename T>
void Put(std::vector<UCHAR>& buffer, size_t offset, const T& value) {
  if (offset + sizeof(T) > buffer.size()) return;
  std::memcpy(buffer.data() + offset, &value, sizeof(value));
}

// The reading side of Put. A field that is not wholly inside the buffer reads as zero, so a caller
// cannot tell a short buffer from a real zero by the value alone.
template <typename T>
T Take(const std::vector<UCHAR>& buffer, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= buffer.size()) std::memcpy(&value, buffer.data() + offset, sizeof(value));
  return value;
}

}  // namespace

ULONG Reply::U32(size_t offset) const { return Take<ULONG>(buffer, offset); }
USHORT Reply::U16(size_t offset) const { return Take<USHORT>(buffer, offset); }

CameraClient::CameraClient(const std::string& path) {
  std::string where = path;
  if (where.empty()) {
    const auto paths = CameraInterfacePaths();
    if (paths.empty()) return;
    where = paths[0];
  }
  where += QDC518_CONNECT_SUFFIX;
  // The suffix is appended to a path given by the caller as well as to a found one, so pass the
  // bare interface path. Overlapped mode is what lets Send give up after a time limit and
  // FrameRead leave a read pending.
  device_ = CreateFile(where.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
}

CameraClient::~CameraClient() { Close(); }

// Resetting the handle makes a second call harmless, such as the destructor's after an explicit
// Close.
void CameraClient::Close() {
  if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;
}

// Runs one request to its end. The same buffer is both input and output, so the reply overwrites
// the request in place.
Reply CameraClient::Send(ULONG code, std::vector<UCHAR> buffer) {
  Reply reply;
  reply.buffer = std::move(buffer);
  // Marks the result byte beforehand, so a request that ends without a result being written shows
  // up as such.
  if (!reply.buffer.empty()) reply.buffer[0] = RESULT_NOT_SET;
  HANDLE event = CreateEvent(NULL, TRUE, FALSE, NULL);
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  const DWORD length = static_cast<DWORD>(reply.buffer.size());
  if (DeviceIoControl(device_, code, reply.buffer.data(), length, reply.buffer.data(), length, &reply.returned,
                      &overlapped)) {
    reply.status = static_cast<NTSTATUS>(overlapped.Internal);
  } else if (GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(event, kRequestWait) == WAIT_OBJECT_0) {
      // No wait is asked for, since the event has already fired; the call is here to fetch the
      // byte count.
      GetOverlappedResult(device_, &overlapped, &reply.returned, FALSE);
      reply.status = static_cast<NTSTATUS>(overlapped.Internal);
    } else {
      // Still pending: the buffer and OVERLAPPED must outlive it, so cancel it and wait for it to end.
      CancelIo(device_);
      WaitForSingleObject(event, kRequestWait);
      // STATUS_PENDING is how a caller recognises a timeout, even if the request ended during the
      // cancel.
      reply.status = STATUS_PENDING;
    }
  } else {
    reply.status = static_cast<NTSTATUS>(overlapped.Internal);
  }
  CloseHandle(event);
  return reply;
}

// Layout: result byte at 0, stream id at 4, parameters from 8. Parameters longer than the
// parameter area are cut off; the rest of the buffer stays zero.
Reply CameraClient::SendVfw(ULONG code, ULONG streamId, const void* parameters, size_t size) {
  std::vector<UCHAR> buffer(VFW_HEADER_SIZE, 0);
  Put(buffer, 4, streamId);
  if (parameters != nullptr) std::memcpy(buffer.data() + 8, parameters, std::min<size_t>(size, VFW_PARAMETER_AREA_SIZE));
  return Send(code, std::move(buffer));
}

UCHAR CameraClient::StreamOpen(const VideoFormatRecord& format, ULONG* streamId) {
  Reply reply = SendVfw(IOCTL_VFW_STREAM_OPEN, 0, &format, sizeof(format));
  if (streamId != nullptr) *streamId = reply.U32(VFW_NEW_STREAM_ID_OFFSET);
  return reply.result();
}

UCHAR CameraClient::StreamClose(ULONG streamId) { return SendVfw(IOCTL_VFW_STREAM_CLOSE, streamId).result(); }

UCHAR CameraClient::SetState(ULONG streamId, ULONG state) {
  return SendVfw(IOCTL_VFW_SET_STATE, streamId, &state, sizeof(state)).result();
}

UCHAR CameraClient::GetState(ULONG streamId, ULONG* state) {
  Reply reply = SendVfw(IOCTL_VFW_GET_STATE, streamId);
  if (state != nullptr) *state = reply.U32(VFW_STATE_OFFSET);
  return reply.result();
}

// The caller's format is replaced by the one in the reply whatever the result, so check the result
// before using it.
UCHAR CameraClient::ProposeFormat(ULONG streamId, VideoFormatRecord* format) {
  Reply reply = SendVfw(IOCTL_VFW_PROPOSE_FORMAT, streamId, format, sizeof(*format));
  *format = Take<VideoFormatRecord>(reply.buffer, VFW_FORMAT_OFFSET);
  return reply.result();
}

UCHAR CameraClient::SetFormat(ULONG streamId, VideoFormatRecord* format) {
  Reply reply = SendVfw(IOCTL_VFW_SET_FORMAT, streamId, format, sizeof(*format));
  *format = Take<VideoFormatRecord>(reply.buffer, VFW_FORMAT_OFFSET);
  return reply.result();
}

UCHAR CameraClient::GetStreamInfo(USHORT index, FormatRangeRecord* range) {
  FormatRangeRecord asked{};
  asked.FormatIndex = index;
  Reply reply = SendVfw(IOCTL_VFW_GET_STREAM_INFO, 0, &asked, sizeof(asked));
  *range = Take<FormatRangeRecord>(reply.buffer, VFW_RANGE_OFFSET);
  return reply.result();
}

UCHAR CameraClient::GetPnPId(ULONG* vendor, ULONG* product) {
  Reply reply = SendVfw(IOCTL_VFW_GET_PNP_ID, 0);
  *vendor = reply.U32(VFW_VENDOR_ID_OFFSET);
  *product = reply.U32(VFW_PRODUCT_ID_OFFSET);
  return reply.result();
}

// Moves one state at a time: from 0 to 3 it sets 1, 2, 3, and from 3 to 1 it sets 2, 1. If a step
// is refused, the stream stays where the earlier steps brought it.
bool CameraClient::StepTo(ULONG streamId, ULONG target) {
  ULONG state = 0;
  if (GetState(streamId, &state) != 0) return false;
  while (state != target) {
    const ULONG next = state < target ? state + 1 : state - 1;
    if (SetState(streamId, next) != 0) return false;
    state = next;
  }
  return true;
}

Reply CameraClient::Property(ULONG code, const GUID& set, ULONG id, std::vector<UCHAR> value,
                             std::optional<ULONG> length) {
  std::vector<UCHAR> buffer(VPI_HEADER_SIZE + value.size(), 0);
  Put(buffer, 4, set);
  Put(buffer, 20, id);
  // An explicit length replaces the value's real size in the header only, so a test can state a
  // length that differs from the bytes it sends.
  Put(buffer, 24, length.value_or(static_cast<ULONG>(value.size())));
  if (!value.empty()) std::memcpy(buffer.data() + VPI_VALUE_OFFSET, value.data(), value.size());
  return Send(code, std::move(buffer));
}

UCHAR CameraClient::SetNotify(const GUID& set, ULONG id, HANDLE event) {
  std::vector<UCHAR> buffer(VPI_HEADER_SIZE, 0);
  Put(buffer, 4, set);
  Put(buffer, 20, id);
  // The event handle travels as 32 bits in the field that Property uses for the length.
  Put(buffer, 24, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(event)));
  return Send(IOCTL_VPI_SET_NOTIFY, std::move(buffer)).result();
}

// Set and id stay zero; the handle alone is passed to name the registration.
UCHAR CameraClient::ClearNotify(HANDLE event) {
  std::vector<UCHAR> buffer(VPI_HEADER_SIZE, 0);
  Put(buffer, 24, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(event)));
  return Send(IOCTL_VPI_CLEAR_NOTIFY, std::move(buffer)).result();
}

Reply CameraClient::AbortVfw() { return Send(IOCTL_VPI_ABORT_VFW, std::vector<UCHAR>(VPI_HEADER_SIZE, 0)); }

FrameRead::FrameRead(CameraClient& client, ULONG capacity)
    : client_(client), capacity_(capacity), buffer_(VFW_FRAME_OFFSET + capacity, 0) {
  event_ = CreateEvent(NULL, TRUE, FALSE, NULL);
  overlapped_.hEvent = event_;
}

FrameRead::~FrameRead() {
  // A read still with the driver owns the buffer: end it before the buffer goes.
  if (Pending()) {
    // CancelIo reaches only requests issued by the calling thread, so destroy a pending read on
    // the thread that issued it. It also ends that thread's other requests on the same client.
    CancelIo(client_.device());
    Wait(kRequestWait);
  }
  CloseHandle(event_);
}

// Let an earlier read finish before calling this again, because the buffer, event and OVERLAPPED
// are reused. True means the read was accepted, whether it has completed or is still pending.
bool FrameRead::Issue(ULONG streamId) {
  std::fill(buffer_.begin(), buffer_.end(), 0);
  buffer_[0] = RESULT_NOT_SET;
  Put(buffer_, 4, streamId);
  Put(buffer_, VFW_CAPACITY_OFFSET, capacity_);
  issued_ = true;
  done_ = false;
  DWORD got = 0;
  const DWORD length = static_cast<DWORD>(buffer_.size());
  if (DeviceIoControl(client_.device(), IOCTL_VFW_READ_FRAME, buffer_.data(), length, buffer_.data(), length, &got,
                      &overlapped_)) {
    done_ = true;
    return true;
  }
  if (GetLastError() == ERROR_IO_PENDING) return true;
  done_ = true;
  return false;
}

// True means the read has ended, not that it delivered a frame. A timeout leaves it pending, so
// Wait can be called again; before any Issue it returns false at once.
bool FrameRead::Wait(DWORD milliseconds) {
  if (!issued_) return false;
  if (done_) return true;
  if (WaitForSingleObject(event_, milliseconds) != WAIT_OBJECT_0) return false;
  done_ = true;
  return true;
}

ULONG FrameRead::delivered() const { return Take<ULONG>(buffer_, VFW_DELIVERED_OFFSET); }

}  // namespace vfw_test
