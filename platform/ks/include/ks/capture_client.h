// A capture client on the stream-class companion, as a DirectShow capture graph drives a video capture pin: it
// reads the driver's stream information, negotiates a format of the wanted size and compression through the data
// intersection, opens the stream with it, takes it to RUN with the companion's master clock, keeps a few reads
// outstanding into buffers of its own and collects the frames, then stops and closes the stream. Passive level;
// every wait is bounded.
#pragma once

#include <functional>
#include <vector>

#include <ks/companion.h>
#include <ks/video.h>

namespace ks {

struct CaptureFormat {
  LONG width = 320;
  LONG height = 240;
  DWORD fourcc = KsFourcc('M', 'J', 'P', 'G');
};

// One completed read.
struct CapturedFrame {
  NTSTATUS status = STATUS_PENDING;
  std::vector<UCHAR> data;  // the bytes used (DataUsed)
  LONGLONG presentationTime = 0;
  LONGLONG duration = 0;
  ULONG optionsFlags = 0;
  LONGLONG pictureNumber = 0;
  LONGLONG dropCount = 0;
};

class CaptureClient {
 public:
  // `waitMs` bounds every wait for one request.
  explicit CaptureClient(StreamCompanion& companion, ULONG waitMs = 10000);
  ~CaptureClient();
  CaptureClient(const CaptureClient&) = delete;
  CaptureClient& operator=(const CaptureClient&) = delete;

  // Negotiates the format (STATUS_NO_MATCH when no range of the driver has the compression, or the intersection
  // builds nothing) and opens the stream with it.
  NTSTATUS Open(const CaptureFormat& wanted);
  // The format the stream was opened with.
  const KS_DATAFORMAT_VIDEOINFOHEADER& Format() const { return format_; }
  // PAUSE, then the master clock (started now) when asked for, then RUN.
  NTSTATUS Run(bool masterClock = true);
  // Reads until `count` reads have completed, with `outstanding` of them sent at a time, each into a buffer of
  // the image size; the frames are appended in completion order. STATUS_TIMEOUT when a read did not come back
  // within the wait; when the driver answers every read at once without a frame (its stream has gone), the
  // failure it answered them with, with the frames that came until then. The reads still held are cancelled
  // before it returns.
  NTSTATUS Read(ULONG count, std::vector<CapturedFrame>* frames, ULONG outstanding = 3);
  // The same, handing each completed read to `take` as it comes back (its data lives only for the call) instead of
  // keeping it; `take` answers false to stop reading, and Read then returns STATUS_SUCCESS with the reads still held
  // cancelled.
  NTSTATUS Read(ULONG count, const std::function<bool(const CapturedFrame&)>& take, ULONG outstanding = 3);
  // RUN to PAUSE to STOP (from wherever the stream is).
  NTSTATUS Stop();
  NTSTATUS Close();
  bool IsOpen() const { return open_; }
  // The stream the client opened (for requests of a test's own on it).
  CompanionStream* Stream() const { return stream_; }
  // The device has gone with the stream: nothing is sent to it any more.
  void DeviceGone() { open_ = false; }

 private:
  struct Slot;
  NTSTATUS Request(CompanionSrb* srb);
  NTSTATUS SetState(KSSTATE state);
  void Send(Slot& slot, bool first);
  // The slot's completed read handed to `take` in `frame` (whose buffer is reused from one read to the next);
  // false when the slot has none. `more` receives take's answer.
  bool Collect(Slot& slot, const std::function<bool(const CapturedFrame&)>& take, CapturedFrame& frame, bool* more);

  StreamCompanion& companion_;
  ULONG waitMs_;
  CompanionStream* stream_ = nullptr;
  KS_DATAFORMAT_VIDEOINFOHEADER format_{};
  KSSTATE state_ = KSSTATE_STOP;
  bool open_ = false;
};

}  // namespace ks
