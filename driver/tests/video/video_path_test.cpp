// The camera's video path on its own: packet checks against the isochronous trailer, the JPEG frame edges, the
// data-stall watchdog driven with explicit times, and the interrupt status packets; then the packets of the
// emulated camera itself, driven directly as a USB device, through the same checks and frame edges.
#include <gtest/gtest.h>

#include <qdc518/properties.h>
#include <qdcemu/camera.h>

#include <memory>
#include <optional>

#include "camera_video.h"
#include "device_extension.h"
#include "neighbours.h"
#include "video_fixture.h"

namespace video_test {
namespace {

// What the frame callback was called with.
struct Delivery {
  // Tells the two empty deliveries apart: a corrupt packet arrives as a pointer with length 0, a
  // data stall as a null pointer with length 0. The bytes alone would be equal in both.
  bool null;
  std::vector<uint8_t> bytes;
  bool operator==(const Delivery&) const = default;
};
// Shared by the tests, since the callback has no place for a test object; SetUp empties it, and
// tests that make several calls empty it again before each one.
std::vector<Delivery> gDeliveries;

VOID RecordDelivery(DeviceExtension*, PUCHAR data, ULONG length) {
  // The bytes are copied during the call, so a later comparison does not depend on the driver's
  // buffer. A null pointer is recorded as no bytes, whatever length came with it.
  gDeliveries.push_back({data == nullptr, data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>{}});
}

Delivery Bytes(std::vector<uint8_t> bytes) { return {false, std::move(bytes)}; }
// A non-null pointer with length 0, the sign that the packet under way must not be used.
Delivery Corrupt() { return {false, {}}; }

// A packet of n bytes whose trailer is right or wrong.
std::vector<uint8_t> IsoPacket(size_t n, bool goodTrailer) {
  // The last two bytes hold the 16-bit sum of those before them, low byte first. For n = 4 the
  // payload is 05 12, the sum 0x0017 and the trailer 17 00; the wrong one is 0x0017 ^ 0x0101 =
  // 0x0116, stored as 16 01, so both trailer bytes differ.
  std::vector<uint8_t> p(n);
  uint16_t sum = 0;
  // Written as i + 2 < n because n - 2 would wrap to a huge unsigned value for n below 2. The sum
  // is cut to 16 bits at every step.
  for (size_t i = 0; i + 2 < n; ++i) sum = static_cast<uint16_t>(sum + (p[i] = static_cast<uint8_t>(i * 13 + 5)));
  if (!goodTrailer) sum ^= 0x0101;
  if (n >= 2) {
    p[n - 2] = static_cast<uint8_t>(sum);
    p[n - 1] = static_cast<uint8_t>(sum >> 8);
  }
  return p;
}

// n must not exceed the size of p; the tests use it to cut the two trailer bytes off.
std::vector<uint8_t> Prefix(const std::vector<uint8_t>& p, size_t n) { return {p.begin(), p.begin() + n}; }

class VideoPath : public ::testing::Test {
 protected:
  void SetUp() override {
    gDeliveries.clear();
    ResetNeighbours();
    extension_.reset(new DeviceExtension());  // zero-filled, as the device's extension is
    Camera().FrameCallback = RecordDelivery;
    Camera().IsochronousMode = TRUE;
    Camera().IsoPacketSize = 640;
  }
  CameraArea& Camera() { return extension_->Camera; }
  DeviceExtension* Extension() { return extension_.get(); }
  void Packet(std::vector<uint8_t> p) {
    // An empty packet is passed as a null pointer with length 0, because data() of an empty vector
    // need not be null. Taking p by value gives the driver writable bytes without touching the
    // caller's table.
    mCamera_PacketAvailable(Extension(), p.empty() ? nullptr : p.data(), static_cast<ULONG>(p.size()));
  }
  void Interrupt(std::vector<uint8_t> p) {
    mCamera_IntPacketAvailable(Extension(), p.empty() ? nullptr : p.data(), static_cast<ULONG>(p.size()));
  }
  // Keeps the order in which the notifications were handed over, so comparing the result with a
  // list also checks their order. Those of other sets are taken as well and left out.
  std::vector<ULONG> Raised(const GUID& set) {
    std::vector<ULONG> ids;
    for (const RaisedNotification& n : TakeNotifications())
      if (IsEqualGUID(n.set, set)) ids.push_back(n.id);
    return ids;
  }

  std::unique_ptr<DeviceExtension> extension_;
};

TEST_F(VideoPath, PacketsAreCheckedAgainstTheirTrailer) {
  // 1021 is the packet size 1023 less 2, the one length at which a wrong trailer is expected to
  // pass the packet whole; 600 bytes is well away from both packet sizes used.
  const auto good600 = IsoPacket(600, true), bad600 = IsoPacket(600, false), bad1021 = IsoPacket(1021, false);
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool isochronous;
    ULONG packetSize;
    bool allowCorrupt;
    std::vector<Delivery> expected;
  };
  // The empty payload with a good trailer expects no delivery at all, not an empty one: an empty
  // one would report corruption and cost the collator its frame. A single isochronous byte cannot
  // hold a trailer and is dropped, while in bulk mode the same byte is data.
  const Case cases[] = {
      {"sum 0x0003 matches trailer 03 00", {0x01, 0x02, 0x03, 0x00}, true, 640, false, {Bytes({0x01, 0x02})}},
      {"good trailer", good600, true, 640, false, {Bytes(Prefix(good600, 598))}},
      {"wrong trailer: corrupt", bad600, true, 640, false, {Corrupt()}},
      {"wrong trailer, corrupt data allowed: whole packet", bad600, true, 640, true, {Bytes(bad600)}},
      {"wrong trailer on a packet of the packet size less 2: whole packet", bad1021, true, 1023, false,
       {Bytes(bad1021)}},
      {"empty payload with a good trailer", {0x00, 0x00}, true, 640, false, {}},
      {"one byte, isochronous", {0x42}, true, 640, false, {}},
      {"one byte, bulk", {0x42}, false, 0, false, {Bytes({0x42})}},
      {"bulk carries no trailer", bad600, false, 0, false, {Bytes(bad600)}},
      {"empty bulk packet", {}, false, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gDeliveries.clear();
    // All three settings are written for every case, as they would otherwise carry over from the
    // case before.
    Camera().IsochronousMode = c.isochronous;
    Camera().IsoPacketSize = c.packetSize;
    Camera().AllowCorruptData = c.allowCorrupt;
    Packet(c.packet);
    EXPECT_EQ(gDeliveries, c.expected);
  }
}

TEST_F(VideoPath, EveryPacketMarksTheTimeEvenWithoutAFrameCallback) {
  Camera().FrameCallback = nullptr;
  // A value other than the expected 0, so that the check below fails if the packet does not write
  // the time. The wrong trailer shows that the time is marked for a bad packet too.
  Camera().LastPacketTime = 12345;
  Packet(IsoPacket(600, false));
  EXPECT_TRUE(gDeliveries.empty());
  EXPECT_EQ(Camera().LastPacketTime, 0u) << "the driver time (0 here)";
}

TEST_F(VideoPath, FrameEnds) {
  struct Case {
    std::vector<uint8_t> collected;
    bool done;
  };
  // The marker counts only as the last two collected bytes: FF D9 00 has gone past it, and a lone
  // D9 has no FF before it.
  const Case cases[] = {
      {{0xFF, 0xD9}, true},     {{0xFF, 0xD8, 0x12, 0xFF, 0xD9}, true}, {{0xD9}, false},
      {{}, false},              {{0xD9, 0xFF}, false},                 {{0xFF, 0xD9, 0x00}, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer = c.collected;
    // The buffer is larger than what was collected and zero-filled behind it, so the check must go
    // by the collected length and not by the buffer's size.
    buffer.resize(16);
    // The newest payload is given as one byte long, so FF D9 ends the frame even when FF came with
    // an earlier packet and just D9 with this one.
    EXPECT_EQ(Camera_CheckFrameDone(Extension(), 1, buffer.data(), static_cast<ULONG>(c.collected.size()), 16),
              c.done);
  }
}

TEST_F(VideoPath, FrameStartsAndSizes) {
  std::vector<uint8_t> d9(1000, 0x22);
  // 1000 bytes in all: a stray D9, then a 999-byte picture from FF D8 to FF D9. Dropping the first
  // byte gives plain, and changing its second byte to D0 spoils the start marker while the end
  // stays right.
  d9[0] = 0xD9, d9[1] = 0xFF, d9[2] = 0xD8, d9[998] = 0xFF, d9[999] = 0xD9;
  std::vector<uint8_t> plain(d9.begin() + 1, d9.end());
  std::vector<uint8_t> notAPicture = plain;
  notAPicture[1] = 0xD0;
  struct Case {
    const char* what;
    std::vector<uint8_t> raw;
    ULONG room;
    std::optional<std::vector<uint8_t>> copied;
  };
  // The picture must be strictly smaller than the destination: 999 bytes fit into 1000 but not
  // into 999. A leading D9 is dropped only when FF D8 follows it.
  const Case cases[] = {
      {"D9 FF D8 ... FF D9: the first byte is dropped", d9, 2000, plain},
      {"FF D8 ... FF D9", plain, 2000, plain},
      {"one byte smaller than the destination", plain, 1000, plain},
      {"exactly as large as the destination", plain, 999, std::nullopt},
      {"larger than the destination", d9, 999, std::nullopt},
      {"no start of image", notAPicture, 2000, std::nullopt},
      {"D9 alone", {0xD9, 0x00, 0x00}, 2000, std::nullopt},
      {"too short to hold a start", {0xFF}, 2000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> destination(c.room, 0xEE);
    // Goes in as the room in the destination and comes back as the number of bytes copied.
    ULONG length = c.room;
    std::vector<uint8_t> raw = c.raw;
    const BOOLEAN accepted =
        Camera_CheckProcessFrame(Extension(), raw.data(), static_cast<ULONG>(raw.size()), destination.data(), &length);
    // Must stop the test on a mismatch, because the branch below reads c.copied, which is empty
    // for a refused frame.
    ASSERT_EQ(accepted != FALSE, c.copied.has_value());
    if (accepted) {
      ASSERT_EQ(length, c.copied->size());
      EXPECT_EQ(std::vector<uint8_t>(destination.begin(), destination.begin() + length), *c.copied);
    } else {
      EXPECT_EQ(length, c.room) << "a refused frame leaves the length alone";
    }
  }
}

TEST_F(VideoPath, InterruptPackets) {
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    std::vector<ULONG> raised;
    USHORT buttons;  // the button state after it (starting from 0x0100)
  };
  // A button packet is 02 00, then the changed buttons and the new state, both 16 bits with the
  // low byte first. Changed 0x0005 with state 0x0001 means button 0 pressed (id 0) and button 2
  // released (id 32 + 2 = 34). In the second case state 0xA00F has buttons 0 to 3, 13 and 15 down,
  // so these give their own number and the others 32 more.
  const Case cases[] = {
      {"A pressed, C released", {0x02, 0x00, 0x05, 0x00, 0x01, 0x00}, {0, 34}, 0x0001},
      {"every button changed, in button order",
       {0x02, 0x00, 0xFF, 0xFF, 0x0F, 0xA0},
       {0, 1, 2, 3, 36, 37, 38, 39, 40, 41, 42, 43, 44, 13, 46, 15},
       0xA00F},
      {"nothing changed: only the state", {0x02, 0x00, 0x00, 0x00, 0x03, 0x00}, {}, 0x0003},
      {"buttons, five bytes", {0x02, 0x00, 0x05, 0x00, 0x01}, {}, 0x0100},
      {"lighting OK", {0x03, 0x00, 0x01}, {48}, 0x0100},
      {"lighting bright", {0x03, 0x00, 0x02}, {50}, 0x0100},
      {"lighting dark", {0x03, 0x00, 0x04}, {49}, 0x0100},
      {"lighting of another value", {0x03, 0x00, 0x03}, {}, 0x0100},
      {"status, two bytes", {0x03, 0x00}, {}, 0x0100},
      {"unknown type", {0x07, 0x00, 0x01, 0x00, 0x01, 0x00}, {}, 0x0100},
      {"empty", {}, {}, 0x0100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Neither zero nor a state that a case sends, so a packet that must leave the state alone is
    // told from one that clears or stores it.
    Camera().ButtonState = 0x0100;
    TakeNotifications();
    Interrupt(c.packet);
    EXPECT_EQ(Raised(Guid518Notify), c.raised);
    EXPECT_EQ(Camera().ButtonState, c.buttons);
  }
}

TEST_F(VideoPath, PatchAcknowledgement) {
  struct Case {
    std::vector<uint8_t> packet;
    ULONG before, after;
  };
  // Only a third byte of 1 sets the flag; 0 and 2 both clear it. The two-byte packet is tried from
  // both starting values to show that it leaves the flag as it was.
  for (const Case& c : {Case{{0x01, 0x00, 0x01}, 0, 1}, Case{{0x01, 0x00, 0x00}, 1, 0}, Case{{0x01, 0x00, 0x02}, 1, 0},
                        Case{{0x01, 0x00}, 1, 1}, Case{{0x01, 0x00}, 0, 0}}) {
    Camera().PatchAcknowledged = c.before;
    Interrupt(c.packet);
    EXPECT_EQ(Camera().PatchAcknowledged, c.after);
  }
}

// Driven with explicit driver times: a stall after more than 200 ms without a packet while frames are wanted,
// repeated every 200 ms or so; the comparison survives the 32-bit wrap of the millisecond count.
TEST_F(VideoPath, WatchdogReportsADataStall) {
  struct Step {
    ULONG time;
    bool stall;
  };
  struct Case {
    const char* what;
    ULONG lastPacket;
    std::vector<Step> steps;
  };
  // The limit is exceeded, not reached: 1200 - 1000 = 200 is no stall, 201 is. The stall moves the
  // last packet time to 1201, so the next comes at 1402. Across the wrap, 0xB8 - 0xFFFFFFF0 is 200
  // in 32-bit arithmetic and 0xB9 gives 201.
  const Case cases[] = {
      {"plain", 1000, {{1100, false}, {1200, false}, {1201, true}, {1300, false}, {1401, false}, {1402, true}}},
      {"across the wrap", 0xFFFFFFF0u, {{0xFFFFFFF5u, false}, {0x000000B8u, false}, {0x000000B9u, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set once per case and not per step, since the later steps rely on the time that a stall
    // writes back.
    Camera().LastPacketTime = c.lastPacket;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.time);
      gDeliveries.clear();
      TakeNotifications();
      Camera_WatchdogTimer(Extension(), step.time);
      if (step.stall) {
        EXPECT_EQ(Raised(GuidH4Notify), std::vector<ULONG>{H4_NOTIFY_CAMERA_DATA_STALL});
        EXPECT_EQ(gDeliveries, (std::vector<Delivery>{{true, {}}})) << "the collator is told with (NULL, 0)";
        EXPECT_EQ(Camera().LastPacketTime, step.time);
      } else {
        EXPECT_TRUE(TakeNotifications().empty());
        EXPECT_TRUE(gDeliveries.empty());
      }
    }
  }
  Camera().FrameCallback = nullptr;
  // Far more than 200 ms after the last time left by the loop, so the missing callback is all that
  // holds the stall back.
  Camera_WatchdogTimer(Extension(), 100000);
  EXPECT_TRUE(TakeNotifications().empty()) << "no stall while no frames are wanted";
}

// ---- The emulated camera's own packets ------------------------------------------------------------------------

// The camera programmed for video at a size, driven directly as the bus would: one isochronous packet per frame.
class EmulatedVideo {
 public:
  // The size goes into the registers divided by 4, 320 x 240 as 80 and 60, so each side must be a
  // multiple of 4 and at most 1020 to fit the byte. The faults are set last, after the set-up
  // requests have gone through.
  EmulatedVideo(unsigned width, unsigned height, uint8_t alternate, const qdcemu::Faults& faults = {})
      : camera_(Options()), alternate_(alternate) {
    Control(0x00, 9, 1, 0);  // configuration 1
    WriteRegister(qdcemu::Bank::Asic, qdcemu::reg::kAsicPower, 0xCD);
    WriteRegister(qdcemu::Bank::VideoCompressor, qdcemu::reg::kVcWidth, static_cast<uint8_t>(width / 4));
    WriteRegister(qdcemu::Bank::VideoCompressor, qdcemu::reg::kVcHeight, static_cast<uint8_t>(height / 4));
    Control(0x01, 11, alternate, 0);  // SET_INTERFACE
    camera_.set_faults(faults);
  }
  // The next packet (empty between frames).
  std::vector<uint8_t> Next() {
    // The room is the packet size of the chosen alternate setting; the vector is then cut to the
    // number of bytes the camera returned. The frame number goes up with every call, including
    // those that return nothing.
    std::vector<uint8_t> room(qdcemu::kIsoPacketSizes[alternate_]);
    room.resize(camera_.isochronous_in(qdcemu::kEndpointIsoIn, frame_++, room));
    return room;
  }
  const qdcemu::Camera& Camera() const { return camera_; }

 private:
  static qdcemu::Options Options() {
    qdcemu::Options o;
    o.content = qdcemu::Content::none();
    return o;
  }
  void Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t> data = {}) {
    const usbsim::SetupPacket setup{type, request, value, index, static_cast<uint16_t>(data.size())};
    // A failed ASSERT_EQ leaves just this function: the test is marked failed, but the constructor
    // goes on with its next request.
    ASSERT_EQ(camera_.control(setup, data).handshake, usbsim::Handshake::Ack);
  }
  void WriteRegister(qdcemu::Bank bank, uint8_t reg, uint8_t value) {
    // The request value carries the register number in its high byte and the bank in its low byte;
    // register 0x12 of bank 3 would be 0x1203. The register's new value travels as the single data
    // byte.
    Control(0x40, qdcemu::request::kWriteRegisters, static_cast<uint16_t>(reg << 8 | static_cast<uint8_t>(bank)),
            0, {value});
  }

  qdcemu::Camera camera_;
  uint8_t alternate_;
  uint32_t frame_ = 1000;
};

// What a collator does with the checked payloads, kept simple: append, drop on an empty delivery, and at each
// frame end pass the frame through the frame start check into a destination of the raw frame size.
struct Frames {
  std::vector<uint8_t> building;
  std::vector<std::vector<uint8_t>> accepted;
  // refused counts frames that reached an end marker but failed the start or size check; corrupt
  // counts empty deliveries, not lost frames.
  unsigned refused = 0, corrupt = 0;
};
// Must point to a live Frames before the first packet, since Collate uses it unchecked.
Frames* gFrames = nullptr;
ULONG gRawSize = 0;

VOID Collate(DeviceExtension* extension, PUCHAR data, ULONG length) {
  Frames& f = *gFrames;
  if (length == 0) {
    ++f.corrupt;
    f.building.clear();
    return;
  }
  f.building.insert(f.building.end(), data, data + length);
  // The collected size is passed as the buffer size too, because the vector grows with its content
  // and has no fixed limit here.
  if (!Camera_CheckFrameDone(extension, length, f.building.data(), static_cast<ULONG>(f.building.size()),
                             static_cast<ULONG>(f.building.size())))
    return;
  std::vector<uint8_t> destination(gRawSize);
  ULONG room = gRawSize;
  if (Camera_CheckProcessFrame(extension, f.building.data(), static_cast<ULONG>(f.building.size()),
                               destination.data(), &room)) {
    destination.resize(room);
    f.accepted.push_back(std::move(destination));
  } else {
    ++f.refused;
  }
  // Done for accepted and refused frames alike, so that the next frame never starts behind old
  // bytes.
  f.building.clear();
}

TEST_F(VideoPath, TheEmulatedCamerasPacketsMakeDecodableFrames) {
  struct Case {
    const char* what;
    qdcemu::Faults faults;
    bool framesAccepted, corruptSeen, framesRefused;
  };
  const Case cases[] = {
      {"clean", {}, true, false, false},
      // The rest of a frame dropped for a corrupt packet ends like a frame, but does not begin like one.
      {"corrupt trailers", {.corrupt_trailer_every = 29}, true, true, true},
      {"leading D9", {.leading_d9 = true}, true, false, false},
      {"oversize frames", {.oversize_frames = true}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EmulatedVideo video(320, 240, 4, c.faults);
    Frames frames;
    gFrames = &frames;
    // 154208 bytes; a frame must be smaller than this to be accepted.
    gRawSize = 320 * 240 * 2 + 608;
    Camera().FrameCallback = Collate;
    // Has to match the packet size of alternate setting 4 chosen above, as the trailer check
    // treats packets of this size less 2 differently.
    Camera().IsoPacketSize = 640;
    for (int i = 0; i < 1500; ++i) {
      std::vector<uint8_t> packet = video.Next();
      if (!packet.empty()) Packet(packet);  // the streaming engine passes on packets with data only
    }
    // frames ends with this pass of the loop, so the global must not keep pointing to it.
    gFrames = nullptr;
    // Also makes sure that the picture checks below have something to work on, as they pass
    // without a look when no frame was accepted.
    EXPECT_EQ(!frames.accepted.empty(), c.framesAccepted);
    EXPECT_EQ(frames.corrupt != 0, c.corruptSeen);
    EXPECT_EQ(frames.refused != 0, c.framesRefused);
    for (const std::vector<uint8_t>& f : frames.accepted) {
      const Picture picture = Decode(f);
      EXPECT_TRUE(picture.ok);
      EXPECT_EQ(picture.width, 320u);
      EXPECT_EQ(picture.height, 240u);
    }
    if (c.corruptSeen) {
      // A corrupt packet costs the frame it belongs to, so fewer frames are accepted than the
      // camera completed.
      EXPECT_LT(frames.accepted.size(), video.Camera().video_stats().frames_completed);
    }
  }
}

}  // namespace
}  // namespace video_test
