// The frame buffer manager on the running camera device, its collator fed directly at dispatch level (the camera
// sends no video meanwhile): the hand-off of complete frames to the worker thread, the three raw buffers and
// where each is, the reserved buffer the stream reads, the state machine and the camera claim.
#include <platform/thread.h>

#include <algorithm>
#include <atomic>

#include "video_fixture.h"

namespace video_test {
namespace {

// The worker thread can be held inside a step of the test's, so that frames pile up behind it.
KEVENT gGate;
volatile LONG gHeld = 0;
KEVENT gDrained;

VOID HoldStep(DeviceExtension*, ULONG, ULONG) {
  InterlockedExchange(&gHeld, 1);
  LARGE_INTEGER limit;
  limit.QuadPart = -100000000;  // 10 s: a test that forgets to let go does not hang
  KeWaitForSingleObject(&gGate, Executive, KernelMode, FALSE, &limit);
  InterlockedExchange(&gHeld, 0);
}

VOID DrainedStep(DeviceExtension*, ULONG, ULONG) { KeSetEvent(&gDrained, IO_NO_INCREMENT, FALSE); }

// A frame of n bytes as the camera sends it: FF D8, bytes that never pair into FF D9, FF D9.
std::vector<uint8_t> MakeFrame(size_t n, uint8_t seed) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>((seed + i * 7) % 0xFF);  // never 0xFF
  f[0] = 0xFF;
  f[1] = 0xD8;
  f[n - 2] = 0xFF;
  f[n - 1] = 0xD9;
  return f;
}

class FrameManager : public VideoMachine {
 protected:
  static constexpr ULONG kWidth = 64, kHeight = 56;
  static constexpr ULONG kRaw = kWidth * kHeight * 2 + 608;

  void SetUp() override {
    VideoMachine::SetUp();
    KeInitializeEvent(&gGate, NotificationEvent, FALSE);
    KeInitializeEvent(&gDrained, SynchronizationEvent, FALSE);
    // Firmware below level 5 stays in state 4, so a restart of the device finds it ready at once.
    qdcemu::Options options;
    options.firmware_level = 4;
    Boot(options);
    Camera().set_faults({.no_video = true});  // the test is the only one feeding the collator
  }
  void TearDown() override {
    Let();
    VideoMachine::TearDown();
  }

  FrameArea& Frame() { return Extension()->Frame; }
  ULONG Pooled() { return KSUtility_EmptyBufferQueue_Count(Extension(), &Frame().Pool); }

  // Calls the collator as the video stream's completion does.
  void Feed(const uint8_t* payload, ULONG length) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    mFrame_PacketCollator(Extension(), const_cast<PUCHAR>(payload), length);
    KeLowerIrql(old);
  }
  void Feed(const std::vector<uint8_t>& bytes) { Feed(bytes.data(), static_cast<ULONG>(bytes.size())); }
  // A frame in packets of at most 638 bytes.
  void FeedFrame(const std::vector<uint8_t>& frame) {
    for (size_t at = 0; at < frame.size(); at += 638)
      Feed(frame.data() + at, static_cast<ULONG>(std::min<size_t>(638, frame.size() - at)));
  }

  void Hold() {
    KeClearEvent(&gGate);
    ASSERT_TRUE(KSUtility_Worker_Create(Extension(), 0, 0, HoldStep));
    ASSERT_TRUE(WaitUntil([] { return InterlockedCompareExchange(&gHeld, 0, 0) == 1; }));
  }
  void Let() { KeSetEvent(&gGate, IO_NO_INCREMENT, FALSE); }
  // Waits until every step queued so far has run.
  void Drain() {
    ASSERT_TRUE(KSUtility_Worker_Create(Extension(), 0, 0, DrainedStep));
    LARGE_INTEGER limit;
    limit.QuadPart = -100000000;
    ASSERT_EQ(KeWaitForSingleObject(&gDrained, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
  }

  std::vector<std::vector<uint8_t>> Offered() {
    std::vector<std::vector<uint8_t>> bytes;
    for (OfferedFrame& f : TakeOfferedFrames()) bytes.push_back(std::move(f.bytes));
    return bytes;
  }

  // What the stream would read now.
  std::vector<uint8_t> Reserved() {
    PUCHAR buffer = nullptr;
    ULONG length = 0xFFFF;
    Frame_GetReservedBuffer(Extension(), &buffer, &length);
    std::vector<uint8_t> bytes;
    if (buffer != nullptr) bytes.assign(buffer, buffer + length);
    EXPECT_EQ(buffer == nullptr, length == 0) << "no buffer exactly when there is no frame";
    Frame_ReturnReservedBuffer(Extension());
    return bytes;
  }

  void Started() {
    ASSERT_EQ(Acquire(), STATUS_SUCCESS);
    ASSERT_EQ(Open(kWidth, kHeight), STATUS_SUCCESS);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Frame().RawFrameSize, kRaw);
  }
};

TEST_F(FrameManager, AFrameCompletingWhileOneWaitsForTheWorkerIsDropped) {
  Started();
  const auto a = MakeFrame(3000, 1), b = MakeFrame(2500, 2), c = MakeFrame(2000, 3), d = MakeFrame(1500, 4);
  Hold();
  FeedFrame(a);
  EXPECT_EQ(Frame().Pending, 1) << "the first frame waits for the worker";
  EXPECT_EQ(Frame().CollationBuffer, nullptr) << "its buffer went with it";
  FeedFrame(b);
  EXPECT_EQ(Frame().Pending, 1) << "the second is dropped at once";
  PUCHAR second = Frame().CollationBuffer;
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(Frame().CollationOffset, 0u);
  FeedFrame(c);
  EXPECT_EQ(Frame().CollationBuffer, second) << "the dropped frame's buffer collects the next";
  EXPECT_EQ(Pooled(), 1u);
  Let();
  Drain();
  EXPECT_EQ(Frame().Pending, 0);
  EXPECT_EQ(Offered(), (std::vector<std::vector<uint8_t>>{a}));
  FeedFrame(d);
  Drain();
  EXPECT_EQ(Offered(), (std::vector<std::vector<uint8_t>>{d}));
  EXPECT_EQ(Pooled(), 3u) << "every buffer is home";
  StopVideo();
}

// A corrupt packet (length 0) or the watchdog's empty packet drops the partial frame; the next frame collates
// from the start of the same buffer.
TEST_F(FrameManager, AnEmptyPacketDropsThePartialFrame) {
  Started();
  const auto a = MakeFrame(3000, 1), b = MakeFrame(2000, 2);
  for (const bool fromWatchdog : {false, true}) {
    SCOPED_TRACE(fromWatchdog ? "watchdog" : "corrupt packet");
    Feed(a.data(), 1500);
    PUCHAR buffer = Frame().CollationBuffer;
    EXPECT_EQ(Frame().CollationOffset, 1500u);
    Feed(fromWatchdog ? nullptr : a.data() + 1500, 0);
    EXPECT_EQ(Frame().CollationOffset, 0u);
    Feed(b.data(), 638);
    EXPECT_EQ(Frame().CollationBuffer, buffer) << "the next frame collates from the start of the same buffer";
    EXPECT_EQ(Frame().CollationOffset, 638u);
    Feed(b.data() + 638, static_cast<ULONG>(b.size() - 638));
    Drain();
    EXPECT_EQ(Offered(), (std::vector<std::vector<uint8_t>>{b}));
  }
  StopVideo();
}

// A payload that would overflow the raw frame buffer drops the partial frame and is itself discarded.
TEST_F(FrameManager, APayloadBeyondTheRawFrameSizeDropsThePartialFrame) {
  Started();
  const auto a = MakeFrame(kRaw - 100, 1), b = MakeFrame(2000, 2);
  Feed(a.data(), kRaw - 500);
  PUCHAR buffer = Frame().CollationBuffer;
  Feed(a.data() + kRaw - 500, 501);
  EXPECT_EQ(Frame().CollationOffset, 0u);
  EXPECT_EQ(Frame().CollationBuffer, buffer) << "the buffer is reused";
  FeedFrame(b);
  Drain();
  EXPECT_EQ(Offered(), (std::vector<std::vector<uint8_t>>{b}));
  StopVideo();
}

// A frame that fills the raw buffer exactly is collated, but refused: it must be smaller than the reserved buffer.
TEST_F(FrameManager, FrameSizeLimits) {
  Started();
  const auto fits = MakeFrame(kRaw - 1, 1), exact = MakeFrame(kRaw, 2);
  FeedFrame(exact);
  Drain();
  FeedFrame(fits);
  Drain();
  EXPECT_EQ(Offered(), (std::vector<std::vector<uint8_t>>{fits}));
  StopVideo();
}

// A frame the camera check refuses is not offered, and the stream keeps reading the last good frame with its own
// length; before any frame the stream reads nothing, never the buffer's initial bytes.
TEST_F(FrameManager, ARefusedFrameLeavesTheLastFrameInPlace) {
  Started();
  EXPECT_TRUE(Reserved().empty());
  const auto good = MakeFrame(1200, 1);
  auto notAPicture = MakeFrame(3000, 2);
  notAPicture[1] = 0x00;
  FeedFrame(good);
  Drain();
  EXPECT_EQ(Offered().size(), 1u);
  EXPECT_EQ(Reserved(), good);
  FeedFrame(notAPicture);
  Drain();
  EXPECT_TRUE(Offered().empty());
  EXPECT_EQ(Reserved(), good) << "the previous frame and length stay";
  EXPECT_EQ(Pooled(), 3u) << "the refused frame's buffer went back to the pool";
  StopVideo();
}

// The reserved buffer holds the format's image size, but never more than a raw frame however large the format
// says the image is; a smaller image size refuses frames that do not fit it.
TEST_F(FrameManager, TheReservedBufferIsBoundedByTheRawFrameSize) {
  ASSERT_EQ(Acquire(), STATUS_SUCCESS);
  ASSERT_EQ(Open(kWidth, kHeight, 0x7FFFFFFF), STATUS_SUCCESS);
  EXPECT_EQ(Frame().ReservedSize, kRaw);
  EXPECT_LE(FrameBytes(), 4u * (kRaw + 64)) << "three raw buffers and a reserved buffer of at most a raw frame";
  Close();

  ASSERT_EQ(Open(kWidth, kHeight, 1000), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  const auto small = MakeFrame(999, 1), large = MakeFrame(1000, 2);
  FeedFrame(large);
  Drain();
  FeedFrame(small);
  Drain();
  EXPECT_EQ(Offered(), (std::vector<std::vector<uint8_t>>{small}));
  StopVideo();
}

TEST_F(FrameManager, PacketsAreIgnoredOnceStopped) {
  Started();
  Stop();
  EXPECT_EQ(Frame().FrameState, static_cast<ULONG>(FRAME_STATE_OPEN));
  EXPECT_TRUE(Reserved().empty()) << "no frame right after a stop";
  FeedFrame(MakeFrame(2000, 1));
  Drain();
  EXPECT_TRUE(Offered().empty());
  EXPECT_EQ(Frame().CollationBuffer, nullptr);
  EXPECT_EQ(Pooled(), 3u);
  Close();
  Release();
}

// The stop waits for the buffers to come home (50 ms at most); one still on the worker comes back later.
TEST_F(FrameManager, StopWaitsBrieflyForTheBuffersOnTheWorker) {
  Started();
  Hold();
  FeedFrame(MakeFrame(2000, 1));       // on its way to the worker
  Feed(MakeFrame(2000, 2).data(), 500);  // collating
  EXPECT_EQ(Pooled(), 1u);
  Stop();
  EXPECT_EQ(Pooled(), 1u) << "the worker is still held when the wait ends";
  EXPECT_NE(Frame().CollationBuffer, nullptr) << "the collation buffer stays";
  EXPECT_EQ(Frame().CollationOffset, 0u);
  Let();
  Drain();
  EXPECT_EQ(Pooled(), 2u) << "the late buffer comes home";
  EXPECT_TRUE(Offered().empty()) << "and its frame is not offered after the stop";
  Close();
  Release();
  EXPECT_EQ(FrameBlocks(), 0u);
}

// A buffer that comes back from the worker after the close is freed; after a new open at a larger size it is
// freed too rather than filled beyond its size.
TEST_F(FrameManager, ALateBufferIsFreedAfterCloseOrReopen) {
  for (const bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "reopened larger" : "closed");
    Started();
    Hold();
    FeedFrame(MakeFrame(2000, 1));
    Stop();
    Close();
    EXPECT_EQ(FrameBlocks(), 1u) << "only the buffer on the worker is left";
    if (reopen) {
      ASSERT_EQ(Open(kWidth * 2, kHeight * 2), STATUS_SUCCESS);
      ASSERT_EQ(Start(), STATUS_SUCCESS);
    }
    Let();
    Drain();
    EXPECT_EQ(FrameBlocks(), reopen ? 4u : 0u);
    if (reopen) {
      EXPECT_EQ(Pooled(), 3u) << "the smaller late buffer is not pooled";
      Offered();
      const auto large = MakeFrame(kRaw + 1000, 2);
      FeedFrame(large);
      Drain();
      EXPECT_EQ(Offered(), (std::vector<std::vector<uint8_t>>{large}));
      StopVideo();
    } else {
      Release();
    }
    EXPECT_EQ(FrameBlocks(), 0u);
  }
}

TEST_F(FrameManager, OpenAndStartActOnlyInTheirStates) {
  ASSERT_EQ(Acquire(), STATUS_SUCCESS);
  EXPECT_EQ(Start(), STATUS_IO_DEVICE_ERROR) << "start before open";
  ASSERT_EQ(Open(kWidth, kHeight), STATUS_SUCCESS);
  const ULONG blocks = FrameBlocks();
  EXPECT_EQ(blocks, 4u);
  EXPECT_EQ(Open(kWidth * 2, kHeight * 2), STATUS_SUCCESS) << "a second open changes nothing";
  EXPECT_EQ(FrameBlocks(), blocks);
  EXPECT_EQ(Frame().RawFrameSize, kRaw);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(Start(), STATUS_IO_DEVICE_ERROR) << "start while started";
  Stop();
  Stop();
  EXPECT_EQ(Frame().FrameState, static_cast<ULONG>(FRAME_STATE_OPEN));
  Close();
  Close();
  EXPECT_EQ(Frame().FrameState, static_cast<ULONG>(FRAME_STATE_CLOSED));
  EXPECT_EQ(FrameBlocks(), 0u);
  Release();
}

// Another owner holds the camera: the claim fails; an open without it fails but leaves the layer open, and the
// close returns it to closed without touching the camera.
TEST_F(FrameManager, WithoutTheClaimOpenFailsAndCloseCleansUp) {
  ASSERT_EQ(Camera_Acquire(Extension(), 0), STATUS_SUCCESS);  // as a camera transport channel does
  EXPECT_EQ(Acquire(), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(Frame().Users, 0) << "the user is not counted";
  Camera().clear_logs();
  EXPECT_EQ(Open(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Frame().FrameState, static_cast<ULONG>(FRAME_STATE_OPEN));
  EXPECT_EQ(Start(), STATUS_DEVICE_NOT_READY);
  Stop();
  Close();
  EXPECT_EQ(Frame().FrameState, static_cast<ULONG>(FRAME_STATE_CLOSED));
  EXPECT_TRUE(Camera().register_writes().empty()) << "the camera was not touched";
  Camera_Release(Extension());
  EXPECT_EQ(Acquire(), STATUS_SUCCESS) << "free again";
  Release();
}

// Several stream opens share one claim; the last release stops, closes and gives the camera back.
TEST_F(FrameManager, TheLastReleaseStopsClosesAndGivesTheCameraBack) {
  ASSERT_EQ(Acquire(), STATUS_SUCCESS);
  ASSERT_EQ(Acquire(), STATUS_SUCCESS);
  ASSERT_EQ(Open(kWidth, kHeight), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  Release();
  EXPECT_EQ(Frame().FrameState, static_cast<ULONG>(FRAME_STATE_STARTED));
  Release();
  EXPECT_EQ(Frame().FrameState, static_cast<ULONG>(FRAME_STATE_CLOSED));
  EXPECT_EQ(FrameBlocks(), 0u);
  EXPECT_EQ(Camera_Acquire(Extension(), 0), STATUS_SUCCESS) << "the camera is free";
  Camera_Release(Extension());
}

// The interfaces go down while the stream holds the camera: the claim is given back, so the camera can be
// claimed again once they are up.
TEST_F(FrameManager, InterfacesGoingDownGiveTheClaimBack) {
  Started();
  FeedFrame(MakeFrame(2000, 1));
  StopAndStart();
  EXPECT_EQ(Frame().FrameState, static_cast<ULONG>(FRAME_STATE_CLOSED));
  EXPECT_EQ(FrameBlocks(), 0u);
  ASSERT_EQ(Acquire(), STATUS_SUCCESS);
  Release();
}

// The collator and the watchdog's empty packet can run at once on two processors: however the two interleave,
// every frame offered is one of the frames fed, whole, and every raw buffer is accounted for afterwards.
TEST_F(FrameManager, CollationAndTheWatchdogsEmptyPacketRunTogether) {
  Started();
  std::vector<std::vector<uint8_t>> frames;
  for (uint8_t i = 0; i < 8; ++i) frames.push_back(MakeFrame(1500 + 700 * i, i));
  std::atomic<bool> done{false};
  PKTHREAD watchdog = platform::start_thread([&] {
    while (!done) Feed(nullptr, 0);
  });
  for (int round = 0; round < 500; ++round) {
    // Packets of a few hundred bytes, so that the empty packets land inside frames.
    const std::vector<uint8_t>& f = frames[round % frames.size()];
    const size_t packet = 400 + 97 * (round % 7);
    for (size_t at = 0; at < f.size(); at += packet)
      Feed(f.data() + at, static_cast<ULONG>(std::min<size_t>(packet, f.size() - at)));
  }
  done = true;
  ASSERT_NE(watchdog, nullptr);
  ASSERT_TRUE(platform::join_thread(watchdog));
  platform::release_thread(watchdog);
  Drain();
  for (const auto& o : Offered())
    EXPECT_NE(std::find(frames.begin(), frames.end(), o), frames.end()) << "an offered frame is a whole frame";
  EXPECT_EQ(Pooled() + (Frame().CollationBuffer != nullptr ? 1u : 0u), FRAME_RAW_BUFFER_COUNT);
  FeedFrame(frames[0]);
  Drain();
  EXPECT_EQ(Offered(), (std::vector<std::vector<uint8_t>>{frames[0]}));
  StopVideo();
}

}  // namespace
}  // namespace video_test
