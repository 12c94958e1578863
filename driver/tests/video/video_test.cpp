// Live video from the emulated camera through the driver: packets checked and collated into frames, each frame
// copied into the reserved buffer and offered to the stream, and decoded with libjpeg; what each camera fault
// does to the frames; the silent camera's data stall; buttons and lighting signalling registered events.
#include <qdcemu/pattern.h>

#include <optional>

#include "property_manager.h"
#include "video_fixture.h"

namespace video_test {
namespace {

constexpr ULONG RawSize(ULONG w, ULONG h) { return w * h * 2 + 608; }

// Every offered frame is a whole JPEG picture of the open size, offered with the frame manager's Excluder held;
// the pictures follow the camera's sequence in order. Returns the sequence numbers.
std::vector<uint32_t> ExpectPictures(const std::vector<OfferedFrame>& frames, ULONG w, ULONG h) {
  std::vector<uint32_t> sequence;
  for (const OfferedFrame& frame : frames) {
    const std::vector<uint8_t>& f = frame.bytes;
    EXPECT_TRUE(frame.excluderHeld) << "the stream is offered the reserved buffer under the Excluder";
    EXPECT_GE(f.size(), 4u);
    EXPECT_LT(f.size(), RawSize(w, h));
    if (f.size() < 4) continue;
    EXPECT_EQ(f[0], 0xFF);
    EXPECT_EQ(f[1], 0xD8);
    EXPECT_EQ(f[f.size() - 2], 0xFF);
    EXPECT_EQ(f[f.size() - 1], 0xD9);
    const Picture picture = Decode(f);
    EXPECT_TRUE(picture.ok) << "a collated frame decodes cleanly";
    EXPECT_EQ(picture.width, w);
    EXPECT_EQ(picture.height, h);
    if (!picture.ok) continue;
    const std::optional<uint32_t> number = qdcemu::read_pattern_sequence(picture.rgb, w, h);
    EXPECT_TRUE(number.has_value());
    if (number) {
      if (!sequence.empty()) {
        EXPECT_GT(*number, sequence.back()) << "frames are offered in the camera's order";
      }
      sequence.push_back(*number);
    }
  }
  return sequence;
}

class Video : public VideoMachine {};

TEST_F(Video, CollatedFramesDecodeAtTheOpenSize) {
  struct Case {
    const char* what;
    uint8_t sensor;
    ULONG width, height;
    UCHAR alternate;  // "Maximum Alternate"
  };
  const Case cases[] = {
      {"VGA sensor, isochronous 640-byte packets", 16, 320, 240, 4},
      {"VGA sensor at full size, 1023-byte packets", 16, 640, 480, 7},
      {"CIF sensor, small size, 128-byte packets", 2, 176, 144, 2},
      {"CIF sensor, bulk video", 2, 352, 288, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qdcemu::Options options;
    options.sensor_type = c.sensor;
    Boot(options);
    UCHAR alternate = c.alternate;
    ASSERT_EQ(PropMan_VPIPropertyRequest(Extension(), &PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE,
                                         &alternate, 1, 1),
              STATUS_SUCCESS);
    StartVideo(c.width, c.height);
    ASSERT_EQ(Camera().alternate(), c.alternate);
    const std::vector<OfferedFrame> frames = WaitFrames(6);
    StopVideo();
    ASSERT_GE(frames.size(), 6u);
    EXPECT_EQ(ExpectPictures(frames, c.width, c.height).size(), frames.size());
    machine_.reset();
    EXPECT_EQ(FrameBlocks(), 0u);
  }
}

// Corrupt packets: the camera device tells the collator (length 0), which drops the frame under way; only whole,
// clean frames reach the stream.
TEST_F(Video, FramesWithACorruptPacketNeverReachTheStream) {
  struct Case {
    const char* what;
    qdcemu::Faults faults;
  };
  const Case cases[] = {
      {"wrong trailer", {.corrupt_trailer_every = 37}},
      {"payload changed after its sum", {.corrupt_payload_every = 37}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Boot();
    StartVideo();
    Camera().set_faults(c.faults);
    TakeOfferedFrames();
    const uint32_t before = Camera().video_stats().frames_completed;
    Sleep(2000);
    const std::vector<OfferedFrame> frames = TakeOfferedFrames();
    const uint32_t sent = Camera().video_stats().frames_completed - before;
    StopVideo();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_LT(frames.size() + 5, sent) << "frames holding a corrupt packet are dropped";
    ExpectPictures(frames, 320, 240);
    machine_.reset();
  }
}

// With "Allow Corrupt Data" the packet is delivered whole, trailer included: the frames are offered.
TEST_F(Video, AllowCorruptDataDeliversCorruptPackets) {
  Boot();
  UCHAR allow = 1;
  ASSERT_EQ(PropMan_VPIPropertyRequest(Extension(), &PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_ALLOW_CORRUPT_DATA,
                                       &allow, 1, 1),
            STATUS_SUCCESS);
  StartVideo();
  Camera().set_faults({.corrupt_trailer_every = 37});
  TakeOfferedFrames();
  const uint32_t before = Camera().video_stats().frames_completed;
  Sleep(2000);
  const size_t offered = TakeOfferedFrames().size();
  const uint32_t sent = Camera().video_stats().frames_completed - before;
  StopVideo();
  // A corrupt last packet hides its frame's end marker, so that frame runs into the next: only those are lost.
  EXPECT_GT(offered * 10, sent * 8) << "frames are not dropped for their corrupt packets";
}

// Frames that begin D9 FF D8: the stray byte of the previous end marker is dropped.
TEST_F(Video, ALeadingD9IsDroppedFromEveryFrame) {
  Boot();
  Camera().set_faults({.leading_d9 = true});
  StartVideo();
  const std::vector<OfferedFrame> frames = WaitFrames(5);
  StopVideo();
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(ExpectPictures(frames, 320, 240).size(), frames.size());
}

// A frame larger than the raw frame size never fits: nothing reaches the stream until the camera sends frames of
// a proper size again.
TEST_F(Video, OversizeFramesAreDroppedAndCollationRecovers) {
  Boot();
  Camera().set_faults({.oversize_frames = true});
  StartVideo();
  const uint32_t before = Camera().video_stats().frames_completed;
  ASSERT_TRUE(WaitUntil([&] { return Camera().video_stats().frames_completed >= before + 5; }));
  EXPECT_EQ(TakeOfferedFrames().size(), 0u);

  Camera().set_faults({});
  const std::vector<OfferedFrame> frames = WaitFrames(3);
  StopVideo();
  ASSERT_GE(frames.size(), 3u);
  ExpectPictures(frames, 320, 240);
}

// A camera that stops sending video: after 200 ms without a packet "Camera Data Stall" is raised and the partial
// frame is dropped, again every 200 ms or so while the silence lasts; frames flow again when the camera does.
TEST_F(Video, ASilentCameraRaisesDataStallAndDropsThePartialFrame) {
  Boot();
  StartVideo();
  const HANDLE stall = events_.New();
  Register(GuidH4Notify, H4_NOTIFY_CAMERA_DATA_STALL, stall);
  StartWatchdog();
  ASSERT_GE(WaitFrames(2).size(), 2u);
  EXPECT_FALSE(events_.Signalled(stall)) << "no stall while packets flow";

  Camera().set_faults({.no_video = true});
  TakeNotifications();
  ASSERT_TRUE(WaitUntil([&] { return events_.Signalled(stall); }));
  TakeOfferedFrames();
  ASSERT_TRUE(WaitUntil([&] { return events_.Signalled(stall); })) << "the stall is raised again";
  EXPECT_EQ(Extension()->Frame.CollationOffset, 0u) << "the partial frame is dropped";
  ASSERT_TRUE(WaitUntil([&] { return events_.Signalled(stall); }));
  EXPECT_EQ(TakeOfferedFrames().size(), 0u);
  size_t stalls = 0;
  for (const RaisedNotification& n : TakeNotifications())
    stalls += IsEqualGUID(n.set, GuidH4Notify) && n.id == H4_NOTIFY_CAMERA_DATA_STALL;
  EXPECT_GE(stalls, 3u);

  Camera().set_faults({});
  const std::vector<OfferedFrame> frames = WaitFrames(3);
  StopWatchdog();
  StopVideo();
  ASSERT_GE(frames.size(), 3u);
  ExpectPictures(frames, 320, 240);
}

// The watchdog does not report a stall while no frames are wanted.
TEST_F(Video, NoDataStallWhileNoFramesAreWanted) {
  Boot();
  ASSERT_EQ(Acquire(), STATUS_SUCCESS);
  ASSERT_EQ(Open(), STATUS_SUCCESS);  // open, not started: no frame callback
  Camera().set_faults({.no_video = true});
  StartWatchdog();
  Sleep(1000);
  StopWatchdog();
  for (const RaisedNotification& n : TakeNotifications())
    EXPECT_FALSE(IsEqualGUID(n.set, GuidH4Notify) && n.id == H4_NOTIFY_CAMERA_DATA_STALL);
  Close();
  Release();
}

// The watchdog keeps ticking while the interfaces go down and come up: the camera's streams are freed and made
// again meanwhile, and video works after the restart.
TEST_F(Video, TheWatchdogTicksThroughAStopAndStartOfTheDevice) {
  qdcemu::Options options;
  options.firmware_level = 4;  // stays in state 4: the restart finds it ready at once
  Boot(options);
  StartVideo();
  StartWatchdog();
  ASSERT_GE(WaitFrames(2).size(), 2u);
  StopAndStart();  // the stream holds the camera: the tear-down stops, closes and gives the claim back
  ASSERT_EQ(LastBringUp(), STATUS_SUCCESS);
  EXPECT_EQ(Extension()->Frame.FrameState, static_cast<ULONG>(FRAME_STATE_CLOSED));
  StartVideo();
  const std::vector<OfferedFrame> frames = WaitFrames(3);
  StopWatchdog();
  StopVideo();
  ASSERT_GE(frames.size(), 3u);
  ExpectPictures(frames, 320, 240);
}

class Buttons : public VideoMachine {
 protected:
  void SetUp() override {
    VideoMachine::SetUp();
    Boot();
    StartVideo();  // the interrupt endpoint is read while video is open
  }
  void TearDown() override {
    StopVideo();
    VideoMachine::TearDown();
  }
  USHORT ButtonState() {
    USHORT state = 0xFFFF;
    EXPECT_EQ(PropMan_VPIPropertyRequest(Extension(), &PROPSETID_518_PROPERTY_SET, QDC518_PROPERTY_CAMERA_BUTTONS,
                                         &state, sizeof(state), 0),
              STATUS_SUCCESS);
    return state;
  }
};

TEST_F(Buttons, PressAndReleaseSignalTheirRegisteredEvents) {
  for (const unsigned button : {0u, 5u, 15u}) {
    SCOPED_TRACE(button);
    const HANDLE pressed = events_.New();
    const HANDLE released = events_.New();
    Register(Guid518Notify, Qdc518ButtonPressed(button), pressed);
    Register(Guid518Notify, Qdc518ButtonReleased(button), released);

    Camera().press_button(button);
    ASSERT_TRUE(WaitUntil([&] { return events_.Signalled(pressed); }));
    EXPECT_FALSE(events_.Signalled(released));
    EXPECT_EQ(ButtonState(), 1u << button);

    Camera().release_button(button);
    ASSERT_TRUE(WaitUntil([&] { return events_.Signalled(released); }));
    EXPECT_FALSE(events_.Signalled(pressed));
    EXPECT_EQ(ButtonState(), 0u);
  }
}

// One packet for several buttons: a notification per changed button, in button order.
TEST_F(Buttons, OnePacketRaisesEveryChangedButtonInOrder) {
  const HANDLE last = events_.New();
  Register(Guid518Notify, Qdc518ButtonPressed(9), last);
  TakeNotifications();
  Camera().set_buttons(0x0205);  // buttons 0, 2 and 9
  ASSERT_TRUE(WaitUntil([&] { return events_.Signalled(last); }));
  std::vector<ULONG> ids;
  for (const RaisedNotification& n : TakeNotifications())
    if (IsEqualGUID(n.set, Guid518Notify)) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<ULONG>{0, 2, 9}));
  EXPECT_EQ(ButtonState(), 0x0205);
}

TEST_F(Buttons, LightingStatusSignalsItsEvent) {
  struct Case {
    qdcemu::Lighting lighting;
    ULONG id;
  };
  for (const Case c : {Case{qdcemu::Lighting::Ok, QDC518_NOTIFY_LIGHTING_OK},
                       Case{qdcemu::Lighting::Bright, QDC518_NOTIFY_LIGHTING_BRIGHT},
                       Case{qdcemu::Lighting::Dark, QDC518_NOTIFY_LIGHTING_DARK}}) {
    const HANDLE event = events_.New();
    Register(Guid518Notify, c.id, event);
    Camera().set_lighting(c.lighting);
    EXPECT_TRUE(WaitUntil([&] { return events_.Signalled(event); })) << c.id;
  }
}

// Interrupt packets shorter than their type needs are ignored: nothing is raised, the button state stays.
TEST_F(Buttons, ShortInterruptPacketsAreIgnored) {
  const HANDLE marker = events_.New();
  Register(Guid518Notify, QDC518_NOTIFY_LIGHTING_OK, marker);
  TakeNotifications();
  const std::vector<uint8_t> shortPackets[] = {{2, 0, 1, 0, 1}, {2, 0, 1}, {3, 0}, {3}, {}};
  for (const std::vector<uint8_t>& packet : shortPackets) Camera().queue_interrupt_packet(packet);
  Camera().set_lighting(qdcemu::Lighting::Ok);  // comes after them
  ASSERT_TRUE(WaitUntil([&] { return events_.Signalled(marker); }));
  const std::vector<RaisedNotification> raised = TakeNotifications();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].id, static_cast<ULONG>(QDC518_NOTIFY_LIGHTING_OK));
  EXPECT_EQ(ButtonState(), 0u);
}

}  // namespace
}  // namespace video_test
