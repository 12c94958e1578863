// Live video as a host receives it: the camera programmed as the host driver opens video, the isochronous
// stream checked packet by packet against its sum trailer and collated into frames at the FF D9 that ends a
// packet, each frame decoded with libjpeg.
#include <qdcemu/pattern.h>

#include "host.h"
#include "jpeg_check.h"

namespace qdcemu::testing {
namespace {

// Programs the camera for live video, pulls its packets and checks the pictures that come out.
// open_video writes the clock, power and compressor registers and selects the alternate setting.
// stream then asks for one isochronous packet per USB frame number and feeds a Collator, which
// checks each trailer and cuts the payloads into JPEG frames. decode and read_pattern_sequence
// show whether a frame is valid and in order. The bulk test collects its frames itself, since bulk
// packets have no trailer and a short packet ends the frame.
enum class Family { Small, Vga };

// The compressor list for w x h, by sensor family and size class.
std::vector<std::pair<uint8_t, uint8_t>> compressor_pairs(Family family, unsigned w, unsigned h) {
  // Apart from ref_w and ref_h, which serve only to work out E6 and E7, each field is named after
  // the register it goes to. The rows below fill the fields by position, so the order must stay.
  struct Column {
    uint8_t f3, dd, de, df, e0, e1, e2, e3, ref_w, ref_h, e8, e9, ea, eb, ee, ef;
  };
  Column c;
  if (family == Family::Small) {
    // Small needs both sides to fit, large only one side to exceed: 352x288 is large, 176x144 is
    // small and 320x240 takes the middle row.
    const bool large = w > 320 || h > 240, small = w <= 176 && h <= 144;
    c = small ? Column{0x46, 0x01, 0x80, 0x2C, 0x00, 0xD0, 0x00, 0xA0, 0x2C, 0x24, 0, 0, 0x1F, 0x1F, 0x81, 0x81}
        : large ? Column{0x46, 0x09, 0x00, 0x58, 0x01, 0xA0, 0x01, 0x40, 0x58, 0x48, 0, 0, 0x1F, 0x1F, 0x81, 0x81}
                : Column{0x46, 0x01, 0x00, 0x58, 0x01, 0xA0, 0x01, 0x40, 0x58, 0x48, 0, 0, 0x1F, 0x1F, 0x81, 0x81};
  } else {
    // cif has to exclude vga, because 640x480 also exceeds 320x240. Sizes up to 320x240 take the
    // last row.
    const bool vga = w > 352 || h > 288, cif = !vga && (w > 320 || h > 240);
    c = vga   ? Column{0x32, 0x01, 0x00, 0xA0, 0x02, 0xFA, 0x02, 0x0C, 0xA0, 0x78, 0, 0, 0x1F, 0x1F, 0x81, 0x81}
        : cif ? Column{0x32, 0x01, 0x80, 0x50, 0x01, 0xA0, 0x01, 0x40, 0x58, 0x48, 0x24, 0x20, 0x1A, 0x15, 0x2B, 0x13}
              : Column{0x32, 0x01, 0x80, 0x50, 0x01, 0xA0, 0x01, 0x40, 0x50, 0x3C, 0, 0, 0x1F, 0x1F, 0x81, 0x81};
  }
  // Half the gap between the reference size and a quarter of the picture. For the small family at
  // 320x240, E6 is (88 - 80) / 2 = 4 and E7 is (72 - 60) / 2 = 6.
  const auto half = [](int d) { return static_cast<uint8_t>(d / 2); };
  // E4 and E5 hold the picture size in units of four pixels, so 640x480 goes in as 160 and 120 and
  // each fits a byte.
  return {{0xD9, 0x00}, {0xF3, c.f3}, {0xF2, 0x32}, {0xF0, static_cast<uint8_t>(family == Family::Small ? 0x3C : 0x3D)},
          {0xDD, c.dd}, {0xDE, c.de}, {0xE4, static_cast<uint8_t>(w / 4)}, {0xE5, static_cast<uint8_t>(h / 4)},
          {0xDF, c.df}, {0xE0, c.e0}, {0xE1, c.e1}, {0xE2, c.e2}, {0xE3, c.e3},
          {0xE6, half(c.ref_w - static_cast<int>(w / 4))}, {0xE7, half(c.ref_h - static_cast<int>(h / 4))},
          {0xE8, c.e8}, {0xE9, c.e9}, {0xEA, c.ea}, {0xEB, c.eb}, {0xEC, 0}, {0xED, 0}, {0xEE, c.ee}, {0xEF, c.ef}};
}

// Clock row for the sensor divider, power mode 3, the lists, and the alternate setting.
void open_video(Host& host, Family family, unsigned w, unsigned h, uint8_t alternate, unsigned divider = 1) {
  const uint8_t rows[3][3] = {{1, 0, 1}, {3, 1, 3}, {7, 3, 7}};
  // Dividers 1 and 2 pick the first two rows; any other value, such as 4, takes the last.
  const auto& r = rows[divider == 1 ? 0 : divider == 2 ? 1 : 2];
  host.write_pairs(Bank::Asic, {{0x19, r[0]}, {0x1A, r[1]}, {0x1B, r[2]}, {0x1C, 0x01}, {0xC1, 0x80}, {0xC1, 0x40}});
  // The video power mode. With 0x0D or 0x4D here the camera sends no data, as
  // NoDataUnlessTheVideoPathIsPowered shows.
  host.write_pairs(Bank::Asic, {{0x01, 0xCD}});
  host.write_pairs(Bank::VideoProcessor, {{0x13, 0x01}, {0x14, 0x01}, {0x12, 0x01}});
  host.write_pairs(Bank::VideoCompressor, compressor_pairs(family, w, h));
  host.write_pairs(Bank::Asic, {{0x2F, 0x00}});
  host.select(alternate);
  host.write_register(Bank::Asic, 0x21, alternate == 1 ? 6 : 5);
}

// Checks each packet as the host's video path does and collates payloads into frames.
struct Collator {
  // The bytes of the frame under way. After a corrupt packet it starts again empty, in the middle
  // of a frame.
  std::vector<uint8_t> building;
  std::vector<std::vector<uint8_t>> frames;
  // A packet raises at most one of these; data counts packets with a matching trailer, not frames.
  unsigned empty = 0, corrupt = 0, data = 0;

  void packet(std::span<const uint8_t> p) {
    if (p.empty()) {
      ++empty;
      return;
    }
    ASSERT_GE(p.size(), 2u);
    const auto payload = p.first(p.size() - 2);
    // The trailer is little-endian: bytes 34 12 make 0x1234.
    const uint16_t trailer = static_cast<uint16_t>(p[p.size() - 2] | p[p.size() - 1] << 8);
    if (iso_payload_sum(payload) != trailer) {
      ++corrupt;
      building.clear();
      return;
    }
    ++data;
    building.insert(building.end(), payload.begin(), payload.end());
    // The end marker is looked for in the collected bytes, not in the packet, so FF and D9 split
    // over two packets still end the frame. An FF D9 inside a packet does not.
    const size_t n = building.size();
    if (n >= 2 && building[n - 2] == 0xFF && building[n - 1] == 0xD9) {
      frames.push_back(std::move(building));
      // The standard leaves the content of a moved-from vector open, so it is cleared before the
      // next frame.
      building.clear();
    }
  }
};

// Each call starts with an empty Collator. If an earlier call stopped inside a frame, the rest of
// that frame turns up here as a first entry without FF D8.
Collator stream(Camera& cam, uint32_t first_frame, uint32_t frames, uint8_t alternate) {
  Collator c;
  std::vector<uint8_t> room(kIsoPacketSizes[alternate]);
  // Compared with != so that the count still holds if the frame number wraps past 32 bits.
  for (uint32_t f = first_frame; f != first_frame + frames; ++f) {
    const size_t n = cam.isochronous_in(kEndpointIsoIn, f, room);
    EXPECT_LE(n, room.size());
    c.packet(std::span(room).first(n));
  }
  return c;
}

class Video : public ::testing::Test {
 protected:
  Video() : cam_(small_options()), host_(cam_) {}
  Camera cam_;
  Host host_;
};

TEST_F(Video, IsochronousFramesDecodeAtTheCompressorSize) {
  struct Case {
    Family family;
    unsigned w, h;
    uint8_t alternate;
  };
  for (const Case c : {Case{Family::Small, 320, 240, 4}, Case{Family::Vga, 640, 480, 7}, Case{Family::Vga, 176, 144, 2},
                       Case{Family::Small, 352, 288, 5}}) {
    Camera cam(small_options());
    Host host(cam);
    open_video(host, c.family, c.w, c.h, c.alternate);
    const auto col = stream(cam, 1000, 1500, c.alternate);
    ASSERT_GE(col.frames.size(), 3u) << c.w << "x" << c.h;
    EXPECT_EQ(col.corrupt, 0u);
    std::optional<uint32_t> last;
    for (const auto& f : col.frames) {
      ASSERT_EQ(f[0], 0xFF);
      ASSERT_EQ(f[1], 0xD8);
      // For 320x240 this limit is 154208 bytes. The oversize fault below is checked against the
      // same formula.
      EXPECT_LT(f.size(), c.w * c.h * 2 + 608);
      const auto pic = decode(f);
      ASSERT_TRUE(pic.ok);
      EXPECT_EQ(pic.width, c.w);
      EXPECT_EQ(pic.height, c.h);
      const auto seq = read_pattern_sequence(pic.rgb, pic.width, pic.height);
      ASSERT_TRUE(seq);
      if (last) {
        EXPECT_EQ(*seq, *last + 1) << "frames arrive in order, none lost";
      }
      last = seq;
    }
  }
}

TEST_F(Video, FramesArePacedByTheSensorClockDivider) {
  // 1000 packets at one per millisecond are one second, so the counts are frames per second. A
  // divider of 4 gives 7.5, seen as 8 starts.
  for (auto [divider, expected] : {std::pair{1u, 30u}, std::pair{2u, 15u}, std::pair{4u, 8u}}) {
    Camera cam(small_options());
    Host host(cam);
    open_video(host, Family::Vga, 160, 120, 7, divider);
    const auto col = stream(cam, 5000, 1000, 7);
    EXPECT_EQ(cam.video_stats().frames_started, expected) << "divider " << divider;
    // Equal only if the last frame started also ends within the 1000 packets.
    EXPECT_EQ(col.frames.size(), expected);
    EXPECT_GT(col.empty, 0u) << "zero-length packets between frames";
  }
}

TEST_F(Video, NoDataUnlessTheVideoPathIsPowered) {
  open_video(host_, Family::Vga, 160, 120, 4);
  struct Step {
    const char* what;
    std::vector<std::pair<uint8_t, uint8_t>> asic, vp;
    bool video;
  };
  // The steps run on one camera and build on each other: the last one writes no Asic register and
  // relies on the 0xCD of the step before.
  const Step steps[] = {
      {"idle power mode", {{0x01, 0x0D}}, {}, false},
      {"video power mode", {{0x01, 0xCD}}, {}, true},
      {"clocks stopped while the rate changes", {{0x01, 0x4D}}, {}, false},
      {"sensor held", {{0x01, 0xCD}}, {{0x25, 0x80}}, false},
      {"sensor released", {}, {{0x25, 0x00}}, true},
  };
  uint32_t f = 0;
  for (const auto& s : steps) {
    if (!s.asic.empty()) host_.write_pairs(Bank::Asic, s.asic);
    if (!s.vp.empty()) host_.write_pairs(Bank::VideoProcessor, s.vp);
    // Let a frame under way finish, then look at a fresh stretch.
    stream(cam_, f, 200, 4);
    f += 200;
    const auto col = stream(cam_, f, 300, 4);
    f += 300;
    EXPECT_EQ(col.data > 0, s.video) << s.what;
  }
}

TEST_F(Video, MirrorAndFlipMoveTheCornerMarker) {
  for (auto [orientation, right, bottom] : {std::tuple{0x00, false, false}, std::tuple{0x04, true, false},
                                            std::tuple{0x40, false, true}}) {
    Camera cam(small_options());
    Host host(cam);
    open_video(host, Family::Vga, 320, 240, 7);
    host.write_register(Bank::VideoProcessor, 0x15, static_cast<uint8_t>(orientation));
    const auto col = stream(cam, 0, 100, 7);
    ASSERT_FALSE(col.frames.empty());
    const auto pic = decode(col.frames.front());
    // Takes the green sample, the middle one of the three bytes, as brightness.
    const auto luma = [&](unsigned x, unsigned y) { return pic.rgb[(y * pic.width + x) * 3 + 1]; };
    const unsigned x = right ? pic.width - 8 : 8, y = bottom ? pic.height - 8 : 8;
    EXPECT_GT(luma(x, y), 200) << "marker at the expected corner, orientation " << orientation;
    // The same row on the opposite side: for x = 8 in a width of 320 this is column 311, which
    // must be dark.
    EXPECT_LT(luma(pic.width - 1 - x, y), 60);
  }
}

TEST_F(Video, FaultsCorruptTrailersAndShapeFrames) {
  open_video(host_, Family::Vga, 320, 240, 7);
  Faults f;
  f.corrupt_trailer_every = 5;
  cam_.set_faults(f);
  auto col = stream(cam_, 0, 600, 7);
  EXPECT_GT(col.corrupt, 0u);
  // A corrupt packet drops the frame under way; its tail then collates without a start marker and the host
  // refuses it. Every frame that does begin with FF D8 is whole.
  unsigned whole = 0;
  for (const auto& frame : col.frames) {
    if (frame[0] != 0xFF || frame[1] != 0xD8) continue;
    ++whole;
    EXPECT_TRUE(decode(frame).ok);
  }
  EXPECT_GT(whole, 0u);
  // At least one collated entry must be a tail without a start marker, or the fault has not
  // touched any frame.
  EXPECT_LT(whole, col.frames.size());

  f = {};
  f.leading_d9 = true;
  cam_.set_faults(f);
  col = stream(cam_, 1000, 300, 7);
  ASSERT_GE(col.frames.size(), 2u);
  // The last frame is examined because the first may have begun before the fault was set.
  const auto& d9 = col.frames.back();
  EXPECT_EQ((std::vector<uint8_t>(d9.begin(), d9.begin() + 3)), (std::vector<uint8_t>{0xD9, 0xFF, 0xD8}));

  f = {};
  f.oversize_frames = true;
  cam_.set_faults(f);
  col = stream(cam_, 2000, 1500, 7);
  ASSERT_GE(col.frames.size(), 2u);
  EXPECT_GT(col.frames.back().size(), 320u * 240 * 2 + 608);
  EXPECT_TRUE(decode(col.frames.back()).ok) << "still a valid picture, only too large";

  f = {};
  f.no_video = true;
  cam_.set_faults(f);
  stream(cam_, 4000, 300, 7);
  col = stream(cam_, 4300, 300, 7);
  EXPECT_EQ(col.data, 0u);
}

TEST_F(Video, BulkAlternateCarriesFramesWithoutTrailer) {
  open_video(host_, Family::Vga, 176, 144, 1);
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> building;
  for (uint32_t ms = 0; ms < 200 && frames.size() < 2; ++ms) {
    // A bulk poll carries no frame number, so the time is passed to the camera here before each
    // round of polls.
    cam_.start_of_frame(ms);
    for (int t = 0; t < 40; ++t) {
      std::vector<uint8_t> room(kBulkPacketSize);
      const auto r = cam_.in(kEndpointBulkIn, room);
      // Without an ack there is nothing more to take in this millisecond; the bytes collected so
      // far are kept for the next round.
      if (r.handshake != Handshake::Ack) break;
      building.insert(building.end(), room.begin(), room.begin() + r.length);
      // A zero-length packet is short too, so a frame that exactly fills its last packet can still
      // be ended.
      if (r.length < kBulkPacketSize) {  // a short packet ends the transfer and the frame
        frames.push_back(std::move(building));
        building.clear();
      }
    }
  }
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) {
    const auto pic = decode(f);
    ASSERT_TRUE(pic.ok);
    EXPECT_EQ(pic.width, 176u);
    EXPECT_EQ(pic.height, 144u);
  }
}

}  // namespace
}  // namespace qdcemu::testing
