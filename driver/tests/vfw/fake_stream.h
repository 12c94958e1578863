// A double of the stream request front end, the stream descriptor and the USB layer's ids, for testing the
// Video for Windows and video property interfaces on their own: a video stream with one pin, the stream-class
// state machine (stop, pause, run one step at a time), one open instance at most, reads held until the test
// offers a frame, device-property requests recorded and answered as scripted. It checks how the interfaces use
// it: every SRB and stream object destroyed once, never while the front end still has an SRB naming it.
// Also the double modules that stand in for the interfaces this test does not build.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device_extension.h"
#include "interface_modules.h"
#include "video_neighbours.h"

namespace vfw_test {

// The one range the double announces: MJPG, 64 x 56 to 352 x 288 in steps of 16 x 8, default 176 x 144,
// 24 bits, 30 frames per second at most.
constexpr ULONG kMjpg = 0x47504A4D;  // "MJPG"
constexpr ULONG kCifImageSize = 176 * 144 * 2 + 608;

struct PropertyCall {
  ULONG command = 0;
  bool streamObjectless = false;
  GUID set{};
  ULONG id = 0;
  ULONG flags = 0;
  ULONG inputSize = 0;
  ULONG outputSize = 0;
  std::vector<UCHAR> value;  // the bytes after the 24-byte head
};

class FakeStream {
 public:
  static FakeStream& Get();
  static const VideoNeighbours kNeighbours;
  static const IOManModule kModules[IOMAN_MODULE_COUNT];

  void Reset();

  // ---- script -------------------------------------------------------------------------------------------------
  void SetNoFormats(bool none) { Locked([&] { noFormats_ = none; }); }
  void SetCameraId(NTSTATUS status, ULONG vendor, ULONG product) {
    Locked([&] { idStatus_ = status, vendor_ = vendor, product_ = product; });
  }
  // The next SRB with this command is answered with this status (and does nothing else).
  void AnswerNext(ULONG command, NTSTATUS status) { Locked([&] { answers_[command] = status; }); }
  // The next SRB with this command stays with the front end until ReleaseHeld().
  void HoldNext(ULONG command) { Locked([&] { holdCommand_ = command; }); }
  void ReleaseHeld();
  // Refuse SRB and stream-object creation (no memory).
  void FailCreateSRB(bool fail) { Locked([&] { failSRB_ = fail; }); }
  void FailCreateStreamObject(bool fail) { Locked([&] { failObject_ = fail; }); }
  // How a device-property request answers: its status and the value bytes it leaves (on success).
  void AnswerProperties(NTSTATUS status, std::vector<UCHAR> value) {
    Locked([&] { propertyStatus_ = status, propertyValue_ = std::move(value); });
  }

  // ---- the stream -----------------------------------------------------------------------------------------------
  // Offers a frame of `length` bytes (filled with `fill`) to the oldest read waiting on a running stream;
  // false when no read waits.
  bool OfferFrame(ULONG length, UCHAR fill);
  // Waits (bounded, real time) until this many reads wait in the queue.
  bool WaitForQueuedReads(size_t count);
  size_t QueuedReads();

  // ---- what happened --------------------------------------------------------------------------------------------
  std::vector<ULONG> Commands();               // every SRB command received, in order
  std::vector<KSSTATE> StatesSet();            // the states of every SRB_SET_STREAM_STATE received
  std::optional<KS_DATAFORMAT_VIDEOINFOHEADER> LastFormat();  // the format of the last open, propose or set
  std::vector<PropertyCall> PropertyCalls();
  std::vector<std::string> Violations();       // misuse seen (destroyed twice, destroyed while in use...)
  size_t LiveSRBs();
  size_t LiveStreamObjects();
  bool AnyOpen();

  // ---- the entries (as the neighbours table and the double modules call them) ---------------------------------
  PHW_STREAM_REQUEST_BLOCK CreateSRB(ULONG command, PHW_STREAM_OBJECT streamObject);
  VOID DestroySRB(PHW_STREAM_REQUEST_BLOCK srb);
  VOID ReceiveSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb, PVOID context, PSRBIF_COMPLETION done);
  VOID CancelSRB(DeviceExtension* extension, PHW_STREAM_REQUEST_BLOCK srb);
  PHW_STREAM_OBJECT CreateStreamObject();
  VOID DestroyStreamObject(PHW_STREAM_OBJECT streamObject);
  BOOLEAN CheckStreamObject(PHW_STREAM_OBJECT streamObject);
  PHW_STREAM_INFORMATION GetStreamDataPtr();
  BOOLEAN GetFormatIndexDiscreet(PULONG index, ULONG width, ULONG height, ULONG bitCount, ULONG compression);
  NTSTATUS GetCameraID(PULONG vendor, PULONG product);
  // The front end's tear-down: every SRB it still has completes as cancelled, every stream object goes.
  VOID Terminate(DeviceExtension* extension);

 private:
  FakeStream();

  struct Instance {
    KSSTATE state = KSSTATE_STOP;
    ULONG imageSize = 0;
  };
  struct Pending {
    PHW_STREAM_REQUEST_BLOCK srb;
    DeviceExtension* extension;
    PVOID context;
    PSRBIF_COMPLETION done;
  };

  template <typename F>
  void Locked(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f();
  }
  void Violation(const std::string& what) { violations_.push_back(what); }
  // Takes the queued reads of a stream object (to complete them as cancelled outside the lock).
  std::vector<Pending> TakeReads(PHW_STREAM_OBJECT streamObject);
  NTSTATUS Handle(PHW_STREAM_REQUEST_BLOCK srb, std::vector<Pending>& cancelled, bool& queued, const Pending& me);
  static void Complete(const Pending& pending, NTSTATUS status);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<PHW_STREAM_REQUEST_BLOCK> liveSRBs_;
  std::set<PHW_STREAM_REQUEST_BLOCK> withFrontEnd_;  // received and not yet completed
  std::set<PHW_STREAM_OBJECT> liveObjects_;
  std::map<PHW_STREAM_OBJECT, Instance> instances_;  // open instances
  std::vector<Pending> reads_;                        // queued reads, oldest first
  std::optional<Pending> held_;
  std::vector<ULONG> commands_;
  std::vector<KSSTATE> statesSet_;
  std::optional<KS_DATAFORMAT_VIDEOINFOHEADER> lastFormat_;
  std::vector<PropertyCall> propertyCalls_;
  std::vector<std::string> violations_;
  std::map<ULONG, NTSTATUS> answers_;
  std::optional<ULONG> holdCommand_;
  bool failSRB_ = false;
  bool failObject_ = false;
  bool noFormats_ = false;
  NTSTATUS idStatus_ = STATUS_SUCCESS;
  ULONG vendor_ = 0;
  ULONG product_ = 0;
  NTSTATUS propertyStatus_ = STATUS_SUCCESS;
  std::vector<UCHAR> propertyValue_;

  KS_DATARANGE_VIDEO range_{};
  PKSDATAFORMAT formats_[1] = {};
  HW_STREAM_INFORMATION info_{};
};

}  // namespace vfw_test
