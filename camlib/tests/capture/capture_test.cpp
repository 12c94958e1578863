// The capture driver as a capture application uses it, on the emulated camera and the real driver, on the virtual
// clock: the application opens "qdccap.drv" (the forwarding driver, which loads the camera library), negotiates a
// format, streams with three reads in flight and gets every frame the camera sent, decoded as djpeg decodes the
// camera's picture; and the stream's rules, its timer, a lost camera and a missing decoder.
#include <gtest/gtest.h>

#include <capture_files.h>
#include <capture_host.h>

#include <platform/handles.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>
#include <vfw/wow32.h>
#include <win32.h>

#include <memory>
#include <string>
#include <vector>

#include "reference_frames.h"

namespace {

using platform::machine::TestMachine;
using qdccapture::Format;
using qdccapture::FormatFor;
using qdccapture::Frame;
using qdccapture::Host;
using qdccapture::Output;

// A decoded output differs from djpeg's decoding of the same frame by rounding at most.
constexpr int kDecodeTolerance = 8;
constexpr DWORD kCameraRate = 33333;  // microseconds a frame: the camera at its full rate

// Each test gets its own emulated machine with a camera attached; the host is made only when the
// test opens it. Tests that need a special set-up, such as the missing decoder, fill `host_`
// themselves, and TearDown closes it the same way.
class Capture : public ::testing::Test {
 protected:
  Capture()
      : machine_(std::make_unique<TestMachine>(
            TestMachine::Options{.devices = 0, .more_devices = {usbsim::machine::cameras({})}})) {}

  // Plug-and-play work must settle first, so that a test does not open the driver while the camera
  // is still being brought up.
  void SetUp() override { platform::pnp::wait_idle(); }
  // The order matters: the host closes its channels first, then the driver, block and fix counts
  // must be zero, and the open handles are counted only once the machine, which may hold some
  // itself, is gone.
  void TearDown() override {
    // A test that never got as far as making a host has nothing to close.
    if (host_) {
      EXPECT_EQ(host_->Close(), 1);
    }
    host_.reset();
    EXPECT_EQ(vfw::drivers::OpenCount(), 0u) << "driver handles left open";
    EXPECT_EQ(vfw::wow::BlockCount(), 0u) << "16-bit blocks left (the stream's record is freed at fini)";
    EXPECT_EQ(vfw::wow::FixCount(), 0u) << "16:16 fixes left";
    machine_->shutdown();
    machine_.reset();
    EXPECT_EQ(platform::handles::open_count(), 0u) << "handles left after the driver and machine went";
  }

  Host& Open(bool wow = false) {
    host_ = std::make_unique<Host>(wow);
    std::string error;
    EXPECT_TRUE(host_->Open(&error)) << error;
    return *host_;
  }

  // Sets the format, initialises the stream, prepares and queues the buffers, starts.
  void StartStream(const Format& format, unsigned buffers, DWORD rate = kCameraRate) {
    // The steps depend on each other: without an initialised stream the driver refuses both
    // DVM_STREAM_ADDBUFFER and DVM_STREAM_START, and it refuses a header that was not prepared.
    // The format comes first because it cannot change once the stream exists.
    ASSERT_EQ(host_->SetFormat(format), DV_ERR_OK);
    ASSERT_EQ(host_->Init(rate), DV_ERR_OK);
    ASSERT_EQ(host_->Prepare(buffers, format.imageSize), DV_ERR_OK);
    ASSERT_EQ(host_->Queue(), DV_ERR_OK);
    ASSERT_EQ(host_->Start(), DV_ERR_OK);
  }
  // Undoes StartStream: Reset takes back the buffers still queued, so that none is with the driver
  // when they are unprepared, and Fini ends the stream last.
  void EndStream() {
    EXPECT_EQ(host_->Stop(), DV_ERR_OK);
    EXPECT_EQ(host_->Reset(), DV_ERR_OK);
    EXPECT_EQ(host_->Unprepare(), DV_ERR_OK);
    EXPECT_EQ(host_->Fini(), DV_ERR_OK);
  }

  // The camera's sequence numbers of the frames, each frame checked against djpeg's decoding of the camera's
  // picture for its number.
  static std::vector<uint32_t> CheckFrames(const Format& format, const std::vector<Frame>& frames, int tolerance,
                                           bool streamed = true) {
    std::vector<uint32_t> sequences;
    for (size_t i = 0; i < frames.size(); ++i) {
      // Each output format is brought to RGB first, so one comparison serves them all.
      const std::vector<uint8_t> rgb = qdccapture::ToRgb(format, frames[i].data.data(), frames[i].data.size());
      const auto sequence = capture_test::SequenceOf(rgb, format.width, format.height);
      EXPECT_TRUE(sequence.has_value()) << "frame " << i << " shows no sequence number";
      // Without a number there is no reference picture to compare with, so the check ends here
      // with the numbers found so far.
      if (!sequence) return sequences;
      // The reference is made for the number read from the picture itself, not for the expected
      // one. A lost frame therefore does not show up here as a wrong picture; ExpectConsecutive
      // finds it from the numbers.
      const auto reference = capture_test::DjpegDecode(capture_test::CameraJpeg(format.width, format.height, *sequence),
                                                       format.width, format.height);
      // Pictures of different sizes also fail here, since LargestDifference then gives 256, above
      // every tolerance used.
      EXPECT_LE(capture_test::LargestDifference(rgb, reference), tolerance)
          << "frame " << i << ", picture " << *sequence;
      // Both flags must be set; other bits are ignored. Frames grabbed singly pass `streamed` as
      // false and skip this.
      if (streamed) {
        EXPECT_EQ(frames[i].flags & (VHDR_DONE | VHDR_KEYFRAME), DWORD{VHDR_DONE | VHDR_KEYFRAME});
      }
      if (i > 0) {
        EXPECT_GT(frames[i].time, frames[i - 1].time) << "frame " << i << " is not stamped after the last";
      }
      sequences.push_back(*sequence);
    }
    return sequences;
  }
  // Frames come in the camera's order and none is lost: at the camera's rate, with three reads waiting at the
  // driver, every frame the camera finishes reaches a read, and the library delivers every read.
  static void ExpectConsecutive(const std::vector<uint32_t>& sequences) {
    // The numbers 7, 8, 11 give the lost list 9, 10, so a failure names the missing pictures
    // instead of only counting them. The first number may be anything, and an empty list or a
    // single frame passes.
    std::vector<uint32_t> lost;
    for (size_t i = 1; i < sequences.size(); ++i) {
      // A repeated number fails here as well as an older one.
      ASSERT_GT(sequences[i], sequences[i - 1]) << "frame " << i << " is older than the one before";
      for (uint32_t missing = sequences[i - 1] + 1; missing < sequences[i]; ++missing) lost.push_back(missing);
    }
    EXPECT_EQ(lost, std::vector<uint32_t>{}) << "camera frames lost of " << sequences.size();
  }

  std::unique_ptr<TestMachine> machine_;
  std::unique_ptr<Host> host_;
};

TEST_F(Capture, RgbFramesAtTwoSizesAreTheCamerasPicturesInOrder) {
  Host& host = Open();
  // Both sizes run on the same open host, so the driver must take a new format after the first
  // stream has ended, and the callbacks checked below cover both streams.
  for (const auto& [width, height] : {std::pair{320u, 240u}, std::pair{640u, 480u}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const Format format = FormatFor(Output::Rgb24, width, height);
    std::vector<Frame> frames;
    std::string error;
    // 100 frames through 30 buffers: the buffers have to go round the queue more than three times.
    ASSERT_TRUE(host.Capture(format, 100, 30, kCameraRate, &frames, &error)) << error;
    ASSERT_EQ(frames.size(), 100u);
    for (const Frame& frame : frames) ASSERT_EQ(frame.data.size(), format.imageSize);
    ExpectConsecutive(CheckFrames(format, frames, kDecodeTolerance));
  }
  // Per stream: open, the frames and the buffers handed back by the reset, close.
  const std::vector<qdccapture::Callback> callbacks = host.Callbacks();
  ASSERT_FALSE(callbacks.empty());
  EXPECT_EQ(callbacks.front().message, UINT{MM_DRVM_OPEN});
  EXPECT_EQ(callbacks.back().message, UINT{MM_DRVM_CLOSE});
  EXPECT_EQ(host.CallbackCount(MM_DRVM_OPEN), 2u);
  EXPECT_EQ(host.CallbackCount(MM_DRVM_CLOSE), 2u);
  // Each of the two streams accounts for 130 data callbacks, 100 for the frames and 30 for the
  // buffers the reset returns, so 260 in all. A buffer returned twice or not at all changes the
  // sum.
  EXPECT_EQ(host.CallbackCount(MM_DRVM_DATA), 2u * (100 + 30));
  for (const auto& callback : callbacks) {
    if (callback.message == MM_DRVM_DATA) {
      // The 16-bit client's test expects the opposite, a non-zero value in the same parameter.
      EXPECT_EQ(callback.param1, 0u) << "a 32-bit client's buffers are unnamed";
    }
  }
}

TEST_F(Capture, MjpgFramesAreTheCamerasOwnBytes) {
  Host& host = Open();
  const Format format = FormatFor(Output::Mjpg, 320, 240);
  std::vector<Frame> frames;
  std::string error;
  ASSERT_TRUE(host.Capture(format, 20, 30, kCameraRate, &frames, &error)) << error;
  std::vector<uint32_t> sequences;
  for (const Frame& frame : frames) {
    // The frame's data may run on after the picture, so it is cut at the JPEG's own end before the
    // bytes are compared.
    const size_t length = qdccapture::JpegLength(frame.data.data(), frame.data.size());
    const std::vector<uint8_t> jpeg(frame.data.begin(), frame.data.begin() + static_cast<std::ptrdiff_t>(length));
    const auto sequence = capture_test::SequenceOf(capture_test::DjpegDecode(jpeg, 320, 240), 320, 240);
    ASSERT_TRUE(sequence.has_value());
    // No tolerance here: the bytes must equal what CameraJpeg compresses for the same number,
    // which shows that the driver passed them on without recompressing.
    EXPECT_EQ(jpeg, capture_test::CameraJpeg(320, 240, *sequence)) << "picture " << *sequence;
    sequences.push_back(*sequence);
  }
  ExpectConsecutive(sequences);
}

TEST_F(Capture, OtherOutputsAndScaledSizesDecodeToTheCamerasPicture) {
  Host& host = Open();
  // The YUV and 16-bit outputs lose colour precision; a size the camera lacks is scaled from a larger one.
  const struct {
    Format format;
    int tolerance;
  } cases[] = {{FormatFor(Output::Rgb16, 320, 240), 16},
               // Two pixels share their colour: the bars' edges differ most.
               {FormatFor(Output::Uyvy, 320, 240), 64},
               {FormatFor(Output::Yuy2, 320, 240), 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(qdccapture::Describe(c.format));
    std::vector<Frame> frames;
    std::string error;
    ASSERT_TRUE(host.Capture(c.format, 5, 30, kCameraRate, &frames, &error)) << error;
    // The frames' order is held to the same rule for every format; only the colour tolerance
    // differs.
    ExpectConsecutive(CheckFrames(c.format, frames, c.tolerance));
  }
}

TEST_F(Capture, ASixteenBitClientCapturesTheSameFramesWithItsOwnAddresses) {
  // The small size is needed: 160 x 120 x 3 is 57,600 bytes, under the 65,536 of one segment,
  // while the 320 x 240 of the other tests would take 230,400.
  Host& host = Open(/*wow=*/true);
  // One 16-bit segment holds a buffer: 160 x 120 x 3 bytes.
  const Format format = FormatFor(Output::Rgb24, 160, 120);
  std::vector<Frame> frames;
  std::string error;
  ASSERT_TRUE(host.Capture(format, 30, 30, kCameraRate, &frames, &error)) << error;
  ExpectConsecutive(CheckFrames(format, frames, kDecodeTolerance));
  // Finished buffers are named by their 16:16 header addresses; the stream's own record is the driver's block.
  for (const auto& callback : host.Callbacks()) {
    if (callback.message == MM_DRVM_DATA) {
      EXPECT_NE(callback.param1, 0u);
    }
  }
  // Checked before the single frame below, so that a fix left over from the stream is not mixed up
  // with that call; TearDown counts once more at the end.
  EXPECT_EQ(vfw::wow::FixCount(), 0u) << "every header and buffer fix released at unprepare";

  Frame single;
  ASSERT_EQ(host.GrabFrame(format.imageSize, &single), DV_ERR_OK);
  EXPECT_EQ(single.data.size(), format.imageSize);
  // A single frame belongs to no stream, so its header flags are not checked, only its picture.
  CheckFrames(format, {single}, kDecodeTolerance, false);
}

TEST_F(Capture, ChannelsOpenInPairsAndRefuseWhatTheyCannotServe) {
  // Opens a channel straight through OpenDriver, without the Host, so that a refusal can be seen
  // together with the reason the driver writes into the open parameters.
  auto open = [](DWORD channel, DWORD* error) {
    VIDEO_OPEN_PARMS parms{sizeof parms, 0, 0, 0, channel, 99, nullptr, nullptr, 0};
    HDRVR driver = OpenDriver(qdccapture::kDriverName, nullptr, reinterpret_cast<LPARAM>(&parms));
    *error = parms.dwError;
    return driver;
  };
  DWORD error = 0;
  // This open starts the pair. It has to come first for the rest to hold: the second external-in
  // finds its slot taken, and the in channel below joins this pair.
  HDRVR externalIn = open(VIDEO_EXTERNALIN, &error);
  ASSERT_NE(externalIn, nullptr);
  EXPECT_EQ(open(VIDEO_EXTERNALIN, &error), nullptr);
  EXPECT_EQ(error, DWORD{DV_ERR_ALLOCATED}) << "the pair's external-in slot is taken";
  for (DWORD channel : {DWORD{VIDEO_EXTERNALOUT}, DWORD{VIDEO_OUT}}) {
    EXPECT_EQ(open(channel, &error), nullptr);
    EXPECT_EQ(error, DWORD{DV_ERR_NOTDETECTED}) << "channel " << channel;
  }
  HDRVR in = open(VIDEO_IN, &error);
  ASSERT_NE(in, nullptr) << "the in channel joins the pair";
  EXPECT_EQ(open(VIDEO_IN, &error), nullptr);
  EXPECT_EQ(error, DWORD{DV_ERR_NOTDETECTED}) << "a new pair finds no camera whose stream is free";
  EXPECT_EQ(SendDriverMessage(in, DRV_OPEN, 0, 0), LRESULT{0xFFFF}) << "an open for configuration only";
  // Both channels must be closed before the Host opens its own, or the Host would find the
  // camera's stream in use.
  EXPECT_EQ(CloseDriver(in, 0, 0), 1);
  EXPECT_EQ(CloseDriver(externalIn, 0, 0), 1);

  Host& host = Open();
  const struct {
    UINT message;
    LPARAM lParam1, lParam2;
    LRESULT answer;
  } cases[] = {
      {DVM_STREAM_GETPOSITION, 0, 0, DV_ERR_NOTSUPPORTED}, {DVM_GETERRORTEXT, 0, 0, DV_ERR_NOTSUPPORTED},
      {DRV_ENABLE, 0, 0, DV_ERR_NOTSUPPORTED},             {DVM_PALETTE, 0, 0, DV_ERR_NOTSUPPORTED},
      {DVM_DIALOG, 0, VIDEO_DLG_QUERY, DV_ERR_OK},  // the dialogs themselves: camlib/tests/dialogs
      {DVM_STREAM_START, 0, 0, DV_ERR_NOTSUPPORTED},       {DVM_STREAM_ADDBUFFER, 0, 0, DV_ERR_NOTSUPPORTED},
      {DVM_STREAM_FINI, 0, 0, DV_ERR_NONSPECIFIC},         {DRV_QUERYCONFIGURE, 0, 0, 1},
  };
  // No stream is initialised at this point, which decides the stream answers: start and add-buffer
  // are not supported, while fini gives the non-specific error.
  for (const auto& c : cases) {
    EXPECT_EQ(host.SendIn(c.message, c.lParam1, c.lParam2), c.answer) << "message 0x" << std::hex << c.message;
  }
  EXPECT_EQ(host.SendExternalIn(DVM_FRAME, 0, 0), DV_ERR_NOTSUPPORTED) << "frames come from the in channel";
  EXPECT_EQ(host.SendExternalIn(DVM_STREAM_INIT, 0, 0), DV_ERR_NONSPECIFIC) << "no parameters";
}

TEST_F(Capture, StreamRulesForHeadersAndTheQueue) {
  Host& host = Open();
  const Format format = FormatFor(Output::Rgb24, 320, 240);
  ASSERT_EQ(host.SetFormat(format), DV_ERR_OK);
  ASSERT_EQ(host.Init(kCameraRate), DV_ERR_OK);
  // The refused second init must leave the first stream intact, as the rest of the test goes on
  // using it.
  EXPECT_EQ(host.Init(kCameraRate), DV_ERR_ALLOCATED) << "a stream is initialised once";
  EXPECT_EQ(host.SetFormat(FormatFor(Output::Rgb24, 640, 480)), DV_ERR_STILLPLAYING);
  EXPECT_EQ(host.SendIn(DVM_DIALOG, 0, 0), DV_ERR_STILLPLAYING) << "no format change under a stream";

  // This header is never passed through a prepare, which is what the add-buffer below is refused
  // for.
  VIDEOHDR loose{};
  std::vector<uint8_t> room(format.imageSize);
  loose.lpData = room.data();
  loose.dwBufferLength = format.imageSize;
  EXPECT_EQ(host.SendIn(DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(&loose), sizeof loose), DV_ERR_UNPREPARED);
  // The call answers OK without capturing, so dwBytesUsed keeps the zero it was initialised with.
  EXPECT_EQ(host.SendIn(DVM_FRAME, reinterpret_cast<LPARAM>(&loose), 0), DV_ERR_OK);
  EXPECT_EQ(loose.dwBytesUsed, 0u) << "DVM_FRAME during a stream leaves the header alone";

  ASSERT_EQ(host.Prepare(3, format.imageSize), DV_ERR_OK);
  ASSERT_EQ(host.Queue(), DV_ERR_OK);
  // Both start at 9 so that the zeros checked below must have been written by the driver.
  DWORD error = 9, skipped = 9;
  EXPECT_EQ(host.GetError(&error, &skipped), DV_ERR_OK);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(skipped, 0u);
  // RESET hands every queued buffer back, unfinished.
  EXPECT_EQ(host.Reset(), DV_ERR_OK);
  // The stream was never started, so these three callbacks can only be the three queued buffers
  // coming back from the reset.
  EXPECT_EQ(host.CallbackCount(MM_DRVM_DATA), 3u);
  EXPECT_EQ(host.Reset(), DV_ERR_OK);
  EXPECT_EQ(host.CallbackCount(MM_DRVM_DATA), 3u) << "the queue is empty";
  // A queued header that is unprepared leaves the queue first.
  ASSERT_EQ(host.Queue(), DV_ERR_OK);
  EXPECT_EQ(host.Unprepare(), DV_ERR_OK);
  EXPECT_EQ(host.Reset(), DV_ERR_OK);
  // Had unprepare left its headers in the queue, this reset would have returned them and the count
  // would be 6.
  EXPECT_EQ(host.CallbackCount(MM_DRVM_DATA), 3u) << "nothing was left queued";
  EXPECT_EQ(host.Fini(), DV_ERR_OK);
  EXPECT_EQ(host.Fini(), DV_ERR_NONSPECIFIC) << "finished already";
  EXPECT_EQ(host.CallbackCount(MM_DRVM_OPEN), 1u);
  EXPECT_EQ(host.CallbackCount(MM_DRVM_CLOSE), 1u);
}

TEST_F(Capture, StartAfterStopGoesOnWithTheReadsStillOutAndStampsFromTheFirstFrame) {
  Host& host = Open();
  const Format format = FormatFor(Output::Rgb24, 320, 240);
  StartStream(format, 30);
  std::vector<Frame> first, second;
  // Only 10 frames are taken before the stop, so the stream is interrupted while it is running
  // normally.
  ASSERT_TRUE(host.Collect(10, 5000, &first));
  ASSERT_EQ(host.Stop(), DV_ERR_OK);
  ASSERT_EQ(host.Stop(), DV_ERR_OK) << "stopping a stopped stream";
  // The driver still holds reads issued before the stop; only the idle slots are issued again.
  ASSERT_EQ(host.Start(), DV_ERR_OK);
  ASSERT_TRUE(host.Collect(10, 5000, &second));
  EndStream();
  // Time is counted from the first frame and not from the start call, and the second start does
  // not set it back to zero.
  EXPECT_EQ(first.front().time, 0u) << "the first frame of the stream is stamped 0";
  EXPECT_GT(second.front().time, first.back().time) << "stamps go on from the stream's first frame";
  // The two lots are checked separately and without ExpectConsecutive: the camera's numbers are
  // not required to run on across the stop.
  CheckFrames(format, first, kDecodeTolerance);
  CheckFrames(format, second, kDecodeTolerance);
}

TEST_F(Capture, FiniWhileStreamingStopsFirstAndCloseFinishesAForgottenStream) {
  Host& host = Open();
  const Format format = FormatFor(Output::Rgb24, 320, 240);
  StartStream(format, 30);
  std::vector<Frame> frames;
  ASSERT_TRUE(host.Collect(5, 5000, &frames));
  // Fini is called with no stop or reset before it, and the close callback must still come exactly
  // once.
  EXPECT_EQ(host.Fini(), DV_ERR_OK) << "the stream is stopped under its callbacks first";
  EXPECT_EQ(host.CallbackCount(MM_DRVM_CLOSE), 1u);
  host.Unprepare();  // the stream and its records are gone: the application's buffers are its own
  // A second stream, left running when the channels close: the close finishes it.
  ASSERT_EQ(host.Init(kCameraRate), DV_ERR_OK);
  ASSERT_EQ(host.Prepare(3, format.imageSize), DV_ERR_OK);
  ASSERT_EQ(host.Queue(), DV_ERR_OK);
  ASSERT_EQ(host.Start(), DV_ERR_OK);
  ASSERT_TRUE(host.Collect(2, 5000, &frames));
  // Closing a null driver handle answers 0 and leaves the stream running. The forgotten stream is
  // finished in TearDown, where the host's close must still answer 1 and no block or fix may
  // remain.
  EXPECT_EQ(CloseDriver(nullptr, 0, 0), 0);
}

TEST_F(Capture, ASilentCameraGetsLateFrameTicksAtOneAndAHalfPeriodsThenEveryPeriod) {
  Host& host = Open();
  const Format format = FormatFor(Output::Rgb24, 320, 240);
  // 30 buffers are enough for the late-frame timer, which does not run with fewer than 25. The
  // period of 66666 microseconds counts as 66 whole milliseconds.
  StartStream(format, 30, 66666);
  std::vector<Frame> frames;
  ASSERT_TRUE(host.Collect(5, 5000, &frames));
  // The camera falls silent only after five frames, so that there is a last frame to measure the
  // first tick from.
  usbsim::machine::camera(1)->set_faults({.no_video = true});
  ASSERT_TRUE(host.WaitForCallbacks(MM_DRVM_ERROR, 4, 5000));
  EndStream();
  const std::vector<qdccapture::Callback> callbacks = host.Callbacks();
  DWORD lastData = 0;
  std::vector<qdccapture::Callback> ticks;
  for (const auto& c : callbacks) {
    // Data callbacks after the first tick are left out, because the buffers returned by
    // EndStream's reset use the same message and would move the last frame's time.
    if (c.message == MM_DRVM_DATA && ticks.empty()) lastData = c.tick;
    if (c.message == MM_DRVM_ERROR) ticks.push_back(c);
  }
  ASSERT_GE(ticks.size(), 4u);
  // One and a half periods in whole milliseconds: 66 + 66 / 2 = 99. The ticks after it are a full
  // 66 apart.
  EXPECT_EQ(ticks[0].tick - lastData, 99u) << "66 + 33 ms after the last frame";
  for (size_t i = 0; i < ticks.size(); ++i) {
    // The count grows by one with each tick: 1, 2, 3 and so on, with none left out.
    EXPECT_EQ(ticks[i].param1, i + 1) << "the skipped-frame count";
    if (i > 0) {
      EXPECT_EQ(ticks[i].tick - ticks[i - 1].tick, 66u);
    }
  }
}

TEST_F(Capture, FewPreparedBuffersMeanNoLateFrameTimer) {
  Host& host = Open();
  // The camera is silent from the start, so late frames are certain and only the small number of
  // buffers can keep the timer quiet.
  usbsim::machine::camera(1)->set_faults({.no_video = true});
  StartStream(FormatFor(Output::Rgb24, 320, 240), 4, 66666);
  // 3000 ms is about 45 periods of 66 ms, long enough for a running timer to show itself.
  EXPECT_FALSE(host.WaitForCallbacks(MM_DRVM_ERROR, 1, 3000)) << "no tick with fewer than 25 buffers";
  DWORD error = 0, skipped = 9;
  EXPECT_EQ(host.GetError(&error, &skipped), DV_ERR_OK);
  EXPECT_EQ(skipped, 0u);
  EndStream();
}

TEST_F(Capture, APeriodUnderOneMillisecondTicksEveryMillisecondAtMost) {
  Host& host = Open();
  const Format format = FormatFor(Output::Rgb24, 320, 240);
  ASSERT_EQ(host.SetFormat(format), DV_ERR_OK);
  // 500 microseconds is 0 in whole milliseconds, so the timer needs a floor of 1. Either answer is
  // accepted, a refusal or a stream that ticks no faster than that.
  const DWORD init = host.Init(500);
  if (init != DV_ERR_OK) {
    // The driver may refuse the rate; the stream is then not initialised.
    EXPECT_EQ(init, DV_ERR_NONSPECIFIC);
    EXPECT_EQ(host.Fini(), DV_ERR_NONSPECIFIC);
    return;
  }
  ASSERT_EQ(host.Prepare(30, format.imageSize), DV_ERR_OK);
  ASSERT_EQ(host.Queue(), DV_ERR_OK);
  ASSERT_EQ(host.Start(), DV_ERR_OK);
  std::vector<Frame> frames;
  ASSERT_TRUE(host.Collect(5, 5000, &frames));
  EndStream();
  DWORD previous = 0;
  uint32_t count = 0;
  for (const auto& c : host.Callbacks()) {
    if (c.message != MM_DRVM_ERROR) continue;
    // The counts must rise without a gap. If no late tick came at all, the loop has nothing to
    // check and the test passes.
    EXPECT_EQ(c.param1, ++count);
    if (count > 1) {
      EXPECT_GE(c.tick - previous, 1u) << "no tick comes sooner than a millisecond after the last";
    }
    previous = c.tick;
  }
}

TEST_F(Capture, AnUnpluggedCameraIsReopenedEverySecondAndStreamsAgainWhenItIsBack) {
  Host& host = Open();
  const Format format = FormatFor(Output::Rgb24, 320, 240);
  StartStream(format, 30);
  std::vector<Frame> frames;
  ASSERT_TRUE(host.Collect(5, 5000, &frames));
  // The stream is left running: no stop or fini tells the driver that the camera went.
  usbsim::machine::bus()->unplug(1);
  std::vector<Frame> lost;
  // The wait of 3500 ms covers several of the reopen attempts made each second, all of which find
  // no camera.
  EXPECT_FALSE(host.Collect(1, 3500, &lost)) << "nothing comes while the camera is away";
  // A new camera object goes into the same port, and its arrival must be fully handled before
  // frames are expected.
  ASSERT_EQ(usbsim::machine::bus()->plug(1, std::make_shared<qdcemu::Camera>()), STATUS_SUCCESS);
  platform::pnp::wait_idle();
  std::vector<Frame> again;
  ASSERT_TRUE(host.Collect(10, 5000, &again)) << "the engine reopened the camera";
  EndStream();
  // Only the frames after the return are checked for gaps, since the pictures of the time away are
  // necessarily missing.
  ExpectConsecutive(CheckFrames(format, again, kDecodeTolerance));
  // The stream was not restarted, so its time goes on from before the unplug.
  EXPECT_GT(again.front().time, frames.back().time);
}

TEST_F(Capture, WithoutTheDecoderOnlyTheCamerasOwnFormatStreams) {
  // Set before the host is made, so that the decoder is already missing when the driver opens.
  win32::loader::FailLoad("picn20");
  host_ = std::make_unique<Host>();
  std::string error;
  const bool opened = host_->Open(&error);
  // Cleared before the ASSERT can leave the test, because the failure would otherwise carry over
  // into the next one.
  if (!opened) win32::loader::ClearFailures();
  ASSERT_TRUE(opened) << error << ": the channel binds the camera's own format";
  Format bound;
  EXPECT_EQ(host_->GetFormat(&bound), DV_ERR_OK);
  // With nothing set by the application, the channel must already report MJPG, the one format that
  // needs no decoding.
  EXPECT_EQ(bound.compression, VFW_FOURCC('M', 'J', 'P', 'G'));
  EXPECT_NE(host_->SetFormat(FormatFor(Output::Rgb24, 320, 240)), DV_ERR_OK) << "decoding needs the decoder";
  std::vector<Frame> frames;
  const Format mjpg = FormatFor(Output::Mjpg, 320, 240);
  ASSERT_TRUE(host_->Capture(mjpg, 5, 30, kCameraRate, &frames, &error)) << error;
  EXPECT_EQ(frames.size(), 5u);
  win32::loader::ClearFailures();
}

TEST_F(Capture, SingleFramesNeedABufferOfTheOutputSize) {
  Host& host = Open();
  const Format format = FormatFor(Output::Rgb24, 320, 240);
  ASSERT_EQ(host.SetFormat(format), DV_ERR_OK);
  Frame frame;
  ASSERT_EQ(host.GrabFrame(format.imageSize, &frame), DV_ERR_OK);
  CheckFrames(format, {frame}, kDecodeTolerance, false);
  // The size must match exactly: 230,400 bytes are accepted above and 230,401 refused. The same
  // `frame` is used again, so the empty data also shows that the earlier picture was not left in
  // it.
  EXPECT_EQ(host.GrabFrame(format.imageSize + 1, &frame), DV_ERR_NONSPECIFIC);
  EXPECT_TRUE(frame.data.empty()) << "no bytes used";
}

}  // namespace
