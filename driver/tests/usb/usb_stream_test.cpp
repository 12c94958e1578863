// The USB streaming engine on the simulated bus with the emulated camera: endless isochronous video, counted
// bulk transfers, stall recovery (the crisis), the watchdog, and stopping and ending streams with requests in
// flight.
#include <gtest/gtest.h>

#include <platform/thread.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <vector>

#include <jpeglib.h>

#include "camera_commands.h"
#include "usb_bench.h"
#include "usb_layer.h"
#include "usb_stream.h"

namespace usbtest {
namespace {

// What the callbacks saw. Callbacks run at dispatch level on the bus's completion thread.
struct Recorder {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<ULONG> crisis_phases;
  std::atomic<uint32_t> bad_sums{0};
  std::atomic<uint32_t> data_packets{0};

  void Reset() {
    std::lock_guard<std::mutex> g(lock);
    packets.clear();
    crisis_phases.clear();
    bad_sums = 0;
    data_packets = 0;
  }
};
Recorder* g_recorder = nullptr;

// Isochronous video: payload and a little-endian u16 sum trailer.
VOID CheckVideoPacket(DeviceExtension*, PUCHAR data, ULONG length) {
  uint16_t sum = 0;
  for (ULONG i = 0; i + 2 < length; ++i) sum = static_cast<uint16_t>(sum + data[i]);
  if (length < 2 || (data[length - 2] | (data[length - 1] << 8)) != sum) ++g_recorder->bad_sums;
  ++g_recorder->data_packets;
  std::lock_guard<std::mutex> g(g_recorder->lock);
  g_recorder->packets.emplace_back(data, data + length);
}

VOID RecordPacket(DeviceExtension*, PUCHAR data, ULONG length) {
  ++g_recorder->data_packets;
  std::lock_guard<std::mutex> g(g_recorder->lock);
  g_recorder->packets.emplace_back(data, data + length);
}

VOID RecordCrisis(DeviceExtension*, ULONG phase, PVOID) {
  std::lock_guard<std::mutex> g(g_recorder->lock);
  g_recorder->crisis_phases.push_back(phase);
}

// Bulk-out filler: the next bytes of a counting pattern.
std::atomic<uint32_t> g_fill_offset{0};
uint32_t g_fill_total = 0;
uint8_t PatternByte(uint32_t i) { return static_cast<uint8_t>(i * 7 + 3); }
VOID FillPattern(DeviceExtension*, PUCHAR buffer, ULONG length) {
  uint32_t at = g_fill_offset.load();
  ULONG n = std::min<ULONG>(length, g_fill_total - at);
  for (ULONG i = 0; i < n; ++i) buffer[i] = PatternByte(at + i);
  g_fill_offset = at + n;
}

// The frames of a byte stream of back-to-back JPEG pictures that both begin (FF D8) and end (FF D9) in it.
std::vector<std::vector<uint8_t>> WholeFrames(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> frames;
  size_t start = SIZE_MAX;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8 && start == SIZE_MAX) start = i;
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xD9 && start != SIZE_MAX) {
      frames.emplace_back(bytes.begin() + start, bytes.begin() + i + 2);
      start = SIZE_MAX;
    }
  }
  return frames;
}

// Width and height of a JPEG picture as libjpeg decodes it; (0, 0) when it does not decode.
std::pair<int, int> JpegSize(const std::vector<uint8_t>& jpeg) {
  struct Error {
    jpeg_error_mgr mgr;
    jmp_buf jump;
  } error;
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<Error*>(c->err)->jump, 1); };
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return {0, 0};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  std::vector<uint8_t> row(static_cast<size_t>(info.output_width) * info.output_components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
  }
  const std::pair<int, int> size(static_cast<int>(info.output_width), static_cast<int>(info.output_height));
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return size;
}

class UsbStreamTest : public UsbBench {
 protected:
  void SetUp() override {
    UsbBench::SetUp();
    g_recorder = &recorder_;
    InitialiseInterface();
  }
  void TearDown() override {
    for (UsbStream** s : {&iso_, &interrupt_, &bulk_in_, &bulk_out_}) {
      if (*s != nullptr) {
        USBSTRM_Stop(*s, FALSE);
        USBSTRM_Terminate(s);
      }
    }
    UsbBench::TearDown();
    g_recorder = nullptr;
  }

  // Alternate 4 (640-byte packets), video powered, the video and interrupt streams as the camera creates them.
  void StartVideo() {
    Select(4);
    PowerVideo();
    ASSERT_EQ(USBSTRM_Initialise(ext_, &iso_, interface_, 0x81, 8, 8, "Isochronous Image Data"), STATUS_SUCCESS);
    ASSERT_EQ(USBSTRM_Initialise(ext_, &interrupt_, interface_, 0x83, 2, 1, "Interrupt Status Data"), STATUS_SUCCESS);
    ASSERT_EQ(USBSTRM_StartLength(iso_, 0, CheckVideoPacket, nullptr, RecordCrisis), STATUS_SUCCESS);
    ASSERT_EQ(USBSTRM_StartLength(interrupt_, 0, RecordPacket, nullptr, RecordCrisis), STATUS_SUCCESS);
  }

  uint32_t DataPackets() { return recorder_.data_packets.load(); }
  std::vector<ULONG> CrisisPhases() {
    std::lock_guard<std::mutex> g(recorder_.lock);
    return recorder_.crisis_phases;
  }
  // Waits until the video delivers `more` further packets with data.
  bool MorePackets(uint32_t more) {
    const uint32_t target = DataPackets() + more;
    return WaitFor([&] { return DataPackets() >= target; });
  }

  Recorder recorder_;
  UsbStream* iso_ = nullptr;
  UsbStream* interrupt_ = nullptr;
  UsbStream* bulk_in_ = nullptr;
  UsbStream* bulk_out_ = nullptr;
};

TEST_F(UsbStreamTest, AnEndlessIsochronousStreamDeliversTheCamerasPackets) {
  StartVideo();
  ASSERT_TRUE(WaitFor([&] { return camera().video_stats().frames_completed >= 3; }));
  USBSTRM_Stop(iso_, FALSE);
  EXPECT_EQ(bus().outstanding(1), 2u) << "only the interrupt stream's requests are left";
  EXPECT_EQ(iso_->Outstanding, 0);

  EXPECT_EQ(recorder_.bad_sums.load(), 0u);
  // Every packet fits its slot, and the payloads put together, in order, are the camera's JPEG frames: each one
  // that began and ended while the stream ran decodes at the size the camera films.
  std::vector<uint8_t> bytes;
  for (const auto& p : recorder_.packets) {
    EXPECT_LE(p.size(), qdcemu::kIsoPacketSizes[4]);
    bytes.insert(bytes.end(), p.begin(), p.end() - 2);
  }
  const auto frames = WholeFrames(bytes);
  EXPECT_GE(frames.size(), 2u);
  for (const auto& frame : frames) EXPECT_EQ(JpegSize(frame), std::make_pair(160, 120));
}

struct CountedCase {
  uint32_t bytes;
  std::vector<ULONG> requests;  // the length of each request, in order
};

TEST_F(UsbStreamTest, ACountedBulkTransferUsesAsManyRequestsAsItsLengthNeeds) {
  const CountedCase cases[] = {
      {10000, {4096, 4096, 1856}},  // the last one 29 packets of 64 bytes
      {8192, {4096, 4096}},
  };
  Select(1);
  ASSERT_EQ(USBSTRM_Initialise(ext_, &bulk_out_, interface_, 0x05, 8, 64, "Bulk Out Data Pipe"), STATUS_SUCCESS);
  for (const CountedCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    recorder_.Reset();
    // The camera takes the bytes as a patch image it was told about; a new header starts the upload over.
    const PatchHeader header = {0, 0, {static_cast<UCHAR>(c.bytes >> 8), static_cast<UCHAR>(c.bytes)}, 1, 0, 0, 0,
                                {0, 0}};
    ASSERT_EQ(CameraAccess_BulkWriteFwPatch(ext_, &header), STATUS_SUCCESS);
    g_fill_offset = 0;
    g_fill_total = c.bytes;
    ASSERT_EQ(USBSTRM_StartLength(bulk_out_, c.bytes, RecordPacket, FillPattern, RecordCrisis), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return bulk_out_->Outstanding == 0 && DataPackets() >= c.requests.size(); }));
    SleepMs(100);
    std::vector<ULONG> lengths;
    for (const auto& p : recorder_.packets) lengths.push_back(static_cast<ULONG>(p.size()));
    EXPECT_EQ(lengths, c.requests);
    const qdcemu::PatchRecord patch = camera().patch();
    ASSERT_EQ(patch.image.size(), c.bytes);
    for (uint32_t i = 0; i < c.bytes; ++i) ASSERT_EQ(patch.image[i], PatternByte(i)) << i;
    USBSTRM_Stop(bulk_out_, FALSE);
  }
}

struct RecoveryCase {
  const char* name;
  usbsim::FaultRule fault;
};

TEST_F(UsbStreamTest, FailuresTriggerTheCrisisAndTheStreamsRunAgain) {
  const RecoveryCase cases[] = {
      // 24 packets in a row span two whole requests of 8: two failed requests in a row.
      {"a run of lost packets",
       {.action = usbsim::FaultAction::IsoError, .traffic = usbsim::Traffic::Isochronous, .skip = 40, .times = 24}},
      {"two stalled requests",
       {.action = usbsim::FaultAction::Stall, .traffic = usbsim::Traffic::Isochronous, .skip = 4, .times = 2}},
  };
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    StartVideo();
    ASSERT_TRUE(MorePackets(20));
    const uint32_t id = bus().add_fault(c.fault);
    ASSERT_TRUE(WaitFor([&] { return CrisisPhases().size() >= 2; }));
    EXPECT_EQ(CrisisPhases(), (std::vector<ULONG>{1, 0})) << "one crisis, told before and after the toggle";
    EXPECT_GE(bus().fault_hits(id), 1u);
    // Video flows again on the same alternate, and the interrupt stream that the crisis held runs again too.
    ASSERT_TRUE(MorePackets(50));
    EXPECT_EQ(bus().alternate(1, 0), 4);
    EXPECT_EQ(iso_->CrisisTries, 0u) << "a good packet resets the count";
    EXPECT_TRUE(interrupt_->Running);
    EXPECT_EQ(interrupt_->Outstanding, 2);
    EXPECT_EQ(recorder_.bad_sums.load(), 0u);

    USBSTRM_Stop(iso_, FALSE);
    USBSTRM_Stop(interrupt_, FALSE);
    EXPECT_EQ(bus().outstanding(1), 0u);
    USBSTRM_Terminate(&iso_);
    USBSTRM_Terminate(&interrupt_);
    bus().clear_faults();
    recorder_.Reset();
  }
}

TEST_F(UsbStreamTest, OneFailedRequestIsTolerated) {
  StartVideo();
  ASSERT_TRUE(MorePackets(20));
  bus().add_fault({.action = usbsim::FaultAction::Stall, .traffic = usbsim::Traffic::Isochronous, .times = 1});
  ASSERT_TRUE(MorePackets(100));
  EXPECT_TRUE(CrisisPhases().empty());
  EXPECT_TRUE(iso_->Running);
}

TEST_F(UsbStreamTest, BulkFailuresStopTheStreamOnlyTwoInARow) {
  // Bulk video on alternate 1: each request ends with a frame's last (short) packet.
  Select(1);
  PowerVideo();
  ASSERT_EQ(USBSTRM_Initialise(ext_, &bulk_in_, interface_, 0x82, 8, 64, "Bulk In Data Pipe"), STATUS_SUCCESS);
  ASSERT_EQ(USBSTRM_StartLength(bulk_in_, 0, RecordPacket, nullptr, RecordCrisis), STATUS_SUCCESS);
  ASSERT_TRUE(MorePackets(5));
  for (int failure = 0; failure < 3; ++failure) {
    const uint32_t id = bus().add_fault(
        {.action = usbsim::FaultAction::Fail, .traffic = usbsim::Traffic::Bulk, .endpoint = 0x82, .times = 1});
    ASSERT_TRUE(WaitFor([&] { return bus().fault_hits(id) == 1; }));
    ASSERT_TRUE(MorePackets(3)) << "a good request after a failed one keeps the stream going";
    EXPECT_TRUE(bulk_in_->Running);
  }
  bus().add_fault(
      {.action = usbsim::FaultAction::Fail, .traffic = usbsim::Traffic::Bulk, .endpoint = 0x82, .times = 2});
  ASSERT_TRUE(WaitFor([&] { return !bulk_in_->Running && bulk_in_->Outstanding == 0; }));
  DrainWorker();
  EXPECT_TRUE(CrisisPhases().empty()) << "only isochronous streams recover";
}

TEST_F(UsbStreamTest, TheWatchdogRecoversAStreamWhoseRequestsStopCompleting) {
  StartVideo();
  ASSERT_TRUE(MorePackets(20));
  // The requests now in flight and the next few stay with the bus until they are aborted.
  bus().add_fault({.action = usbsim::FaultAction::NeverComplete, .traffic = usbsim::Traffic::Isochronous,
                   .times = 8});
  ASSERT_TRUE(WaitFor([&] { return bus().outstanding(1) == 8u + 2u; }));
  SleepMs(100);
  const ULONG now = iso_->LastGoodTime;
  USBSTRM_WatchdogTimer(iso_, now + 200);  // not yet silent for more than 200 ms
  DrainWorker();
  EXPECT_TRUE(CrisisPhases().empty());
  USBSTRM_WatchdogTimer(iso_, now + 201);
  ASSERT_TRUE(WaitFor([&] { return CrisisPhases().size() >= 2; }));
  ASSERT_TRUE(MorePackets(50));
  EXPECT_TRUE(iso_->Running);
}

TEST_F(UsbStreamTest, TheEleventhCrisisInARowLeavesTheStreamStopped) {
  StartVideo();
  ASSERT_TRUE(MorePackets(20));
  bus().add_fault({.action = usbsim::FaultAction::IsoError, .traffic = usbsim::Traffic::Isochronous,
                   .times = usbsim::kAlways});
  ASSERT_TRUE(WaitFor([&] { return !iso_->Running && iso_->CrisisTries == 10 && iso_->Outstanding == 0; }));
  SleepMs(2000);
  DrainWorker();
  const auto phases = CrisisPhases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), 1u), 10);
  EXPECT_FALSE(iso_->Running);
  EXPECT_EQ(iso_->Outstanding, 0);
}

TEST_F(UsbStreamTest, StoppingLeavesNoRequestInFlightEvenWhenTheCameraIsUnplugged) {
  StartVideo();
  ASSERT_TRUE(MorePackets(20));
  bus().unplug(1);
  // The streams see their requests fail and stop; the crisis cannot select an alternate on a camera that left.
  ASSERT_TRUE(WaitFor([&] { return !iso_->Running && !interrupt_->Running; }));
  USBSTRM_Stop(iso_, FALSE);
  USBSTRM_Stop(interrupt_, FALSE);
  EXPECT_EQ(iso_->Outstanding, 0);
  EXPECT_EQ(interrupt_->Outstanding, 0);
  EXPECT_EQ(bus().outstanding(), 0u);
  DrainWorker();
  USBSTRM_Terminate(&iso_);
  USBSTRM_Terminate(&interrupt_);
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("usbs")).blocks, 0u);
}

TEST_F(UsbStreamTest, EndingAStreamTheBusNeverGivesBackLeavesItToItsRequests) {
  Select(1);
  ASSERT_EQ(USBSTRM_Initialise(ext_, &bulk_in_, interface_, 0x82, 8, 64, "Bulk In Data Pipe"), STATUS_SUCCESS);
  bus().add_fault({.action = usbsim::FaultAction::NeverCompleteIgnoreCancel, .traffic = usbsim::Traffic::Bulk,
                   .endpoint = 0x82, .times = usbsim::kAlways});
  ASSERT_EQ(USBSTRM_StartLength(bulk_in_, 0, RecordPacket, nullptr, RecordCrisis), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return bus().outstanding(1) == 8u; }));

  // Abort does not free them: the stop gives up after its drain time with the requests still out.
  USBSTRM_Stop(bulk_in_, FALSE);
  EXPECT_EQ(bulk_in_->Outstanding, 8);
  EXPECT_EQ(USBSTRM_StartLength(bulk_in_, 0, RecordPacket, nullptr, RecordCrisis), STATUS_DEVICE_NOT_READY)
      << "a new run cannot take over requests the bus still holds";

  // The end does not wait for them without end: after one more drain time the stream is left to its requests,
  // reported, and nothing the bus may still write to or complete is freed.
  const LONG abandoned = USBIF_AbandonedRequestCount();
  LARGE_INTEGER started, ended;
  KeQuerySystemTime(&started);
  USBSTRM_Terminate(&bulk_in_);
  KeQuerySystemTime(&ended);
  EXPECT_EQ(bulk_in_, nullptr);
  EXPECT_GE(ended.QuadPart - started.QuadPart, 1000 * 10000LL) << "one more drain time";
  EXPECT_LT(ended.QuadPart - started.QuadPart, 3000 * 10000LL);
  EXPECT_EQ(USBIF_AbandonedRequestCount(), abandoned + 8);
  EXPECT_EQ(bus().outstanding(1), 8u);
  // The stream, and each request's URB and data buffer.
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("usbs")).blocks, 1u + 8u * 2u);
  UsbStream* other = nullptr;
  EXPECT_EQ(USBSTRM_Find(ext_, &other, 0x82), STATUS_UNSUCCESSFUL) << "no longer the device's";

  bus().unplug(1);  // the bus lets go of the requests: the last one back frees the stream
  ASSERT_TRUE(WaitFor([&] { return platform::pool::outstanding(platform::pool::tag("usbs")).blocks == 0u; }));
  EXPECT_EQ(g_recorder->data_packets, 0u) << "a request given up delivers nothing";
}

// A worker step that holds the worker thread until the test lets it go.
struct Gate {
  KEVENT open;
};
VOID WaitAtGate(DeviceExtension*, ULONG gate, ULONG) {
  KeWaitForSingleObject(&reinterpret_cast<Gate*>(gate)->open, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(UsbStreamTest, AQueuedCrisisDoesNothingToAStreamStoppedOrEndedMeanwhile) {
  for (bool end_it : {false, true}) {
    SCOPED_TRACE(end_it ? "ended" : "stopped");
    StartVideo();
    ASSERT_TRUE(MorePackets(20));
    Gate gate;
    KeInitializeEvent(&gate.open, NotificationEvent, FALSE);
    ASSERT_TRUE(KSUtility_Worker_Create(ext_, reinterpret_cast<ULONG>(&gate), 0, WaitAtGate));
    USBSTRM_WatchdogTimer(iso_, iso_->LastGoodTime + 1000);  // queues a crisis behind the gate
    EXPECT_FALSE(iso_->Running);
    USBSTRM_Stop(iso_, FALSE);
    if (end_it) USBSTRM_Terminate(&iso_);
    KeSetEvent(&gate.open, 0, FALSE);
    DrainWorker();
    EXPECT_TRUE(CrisisPhases().empty());
    if (!end_it) {
      EXPECT_FALSE(iso_->Running) << "a stopped stream is not restarted";
      EXPECT_EQ(iso_->Outstanding, 0);
      USBSTRM_Terminate(&iso_);
    }
    USBSTRM_Stop(interrupt_, FALSE);
    USBSTRM_Terminate(&interrupt_);
    EXPECT_EQ(bus().outstanding(1), 0u);
    recorder_.Reset();
  }
}

TEST_F(UsbStreamTest, StartFailsWithoutAPipeForTheEndpoint) {
  Select(1);  // bulk alternate: no isochronous pipe
  ASSERT_EQ(USBSTRM_Initialise(ext_, &iso_, interface_, 0x81, 8, 8, "Isochronous Image Data"), STATUS_SUCCESS);
  EXPECT_EQ(USBSTRM_StartLength(iso_, 0, CheckVideoPacket, nullptr, RecordCrisis), STATUS_IO_DEVICE_ERROR);
  EXPECT_FALSE(iso_->Running);
  UsbStream* found = nullptr;
  ASSERT_EQ(USBSTRM_Find(ext_, &found, 0x81), STATUS_SUCCESS);
  EXPECT_EQ(found, iso_);
  EXPECT_EQ(USBSTRM_Find(ext_, &found, 0x82), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace usbtest
