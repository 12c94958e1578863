// A user-mode client of the camera's Video for Windows and video property families, doing what the camera
// library does and nothing else: it finds the camera's interface with the setup API, opens it with CreateFile and
// "\QDC518Connect", and sends every request with DeviceIoControl, overlapped, with the same buffer in and out and
// byte 0 sent as RESULT_NOT_SET. Every wait is bounded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qdc518/video_requests.h>
#include <win32.h>

#include "camera_interface.h"

namespace vfw_test {

using interface_test::CameraInterfacePaths;

// How a request came back: the final NTSTATUS (OVERLAPPED.Internal), the bytes returned, and the buffer as the
// caller's copy holds it afterwards.
struct Reply {
  NTSTATUS status = STATUS_PENDING;
  DWORD returned = 0;
  std::vector<UCHAR> buffer;
  UCHAR result() const { return buffer.empty() ? RESULT_NOT_SET : buffer[0]; }
  ULONG U32(size_t offset) const;
  USHORT U16(size_t offset) const;
};

class CameraClient {
 public:
  // Opens the camera interface at `path` (the first one listed when empty); valid() tells whether it opened.
  explicit CameraClient(const std::string& path = "");
  ~CameraClient();
  CameraClient(const CameraClient&) = delete;
  CameraClient& operator=(const CameraClient&) = delete;

  bool valid() const { return device_ != INVALID_HANDLE_VALUE; }
  HANDLE device() const { return device_; }
  void Close();

  // One request: `buffer` goes as input and output (byte 0 set to RESULT_NOT_SET first); waits at most 10 s.
  Reply Send(ULONG code, std::vector<UCHAR> buffer);
  // A request of the family's header size with `fill` applied to it.
  Reply SendVfw(ULONG code, ULONG streamId, const void* parameters = nullptr, size_t size = 0);

  // ---- Video for Windows --------------------------------------------------------------------------------------
  UCHAR StreamOpen(const VideoFormatRecord& format, ULONG* streamId);
  UCHAR StreamClose(ULONG streamId);
  UCHAR SetState(ULONG streamId, ULONG state);
  UCHAR GetState(ULONG streamId, ULONG* state);
  UCHAR ProposeFormat(ULONG streamId, VideoFormatRecord* format);  // the format as the driver converted it back
  UCHAR SetFormat(ULONG streamId, VideoFormatRecord* format);
  UCHAR GetStreamInfo(USHORT index, FormatRangeRecord* range);
  UCHAR GetPnPId(ULONG* vendor, ULONG* product);
  // Steps the stream one state at a time to `target`, as the library does.
  bool StepTo(ULONG streamId, ULONG target);

  // ---- video property -------------------------------------------------------------------------------------------
  // A property request with a value of `value.size()` bytes (the length at byte 24 may be stated otherwise).
  Reply Property(ULONG code, const GUID& set, ULONG id, std::vector<UCHAR> value, std::optional<ULONG> length = {});
  UCHAR SetNotify(const GUID& set, ULONG id, HANDLE event);
  UCHAR ClearNotify(HANDLE event);
  Reply AbortVfw();

 private:
  HANDLE device_ = INVALID_HANDLE_VALUE;
};

// One overlapped frame read, as the capture engine keeps three: its own buffer (header and frame room), its own
// OVERLAPPED and manual-reset event.
class FrameRead {
 public:
  FrameRead(CameraClient& client, ULONG capacity);
  ~FrameRead();
  FrameRead(const FrameRead&) = delete;
  FrameRead& operator=(const FrameRead&) = delete;

  // Sends IOCTL_VFW_READ_FRAME for the stream; TRUE when it is pending or done.
  bool Issue(ULONG streamId);
  // Waits up to `milliseconds` for the read; true when it completed.
  bool Wait(DWORD milliseconds);
  bool Pending() const { return issued_ && !done_; }
  NTSTATUS status() const { return static_cast<NTSTATUS>(overlapped_.Internal); }
  UCHAR result() const { return buffer_[0]; }
  ULONG delivered() const;
  const UCHAR* frame() const { return buffer_.data() + VFW_FRAME_OFFSET; }

 private:
  CameraClient& client_;
  ULONG capacity_;
  std::vector<UCHAR> buffer_;
  OVERLAPPED overlapped_{};
  HANDLE event_;
  bool issued_ = false;
  bool done_ = false;
};

}  // namespace vfw_test
