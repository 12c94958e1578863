// Firmware patch acceptance and the interrupt status packets (buttons, lighting, patch acknowledgement).
#include "host.h"

#include <random>

namespace qdcemu::testing {
namespace {

// Builds firmware images with their headers, sends them to an emulated camera and checks the
// acknowledgement and the version it then reports. An upload keeps a fixed order: header by vendor
// request, alternate setting 1, image over bulk, then one interrupt packet whose third byte is 1
// for accepted and 0 for refused. An accepted version shows only after a reset and is gone after a
// power cycle. The last tests read button and lighting changes as interrupt packets too.
struct PatchImage {
  std::vector<uint8_t> image;
  std::vector<uint8_t> header;
};

// An image of `total` bytes whose own length field says `length`, checksum filled in as the host does it.
PatchImage make_patch(uint16_t total, uint16_t length, bool marked, uint8_t major, uint8_t minor) {
  // Seeded with the size, so the same total gives the same bytes on each run.
  std::mt19937 rng(total);
  PatchImage p;
  p.image.resize(total);
  for (auto& b : p.image) b = static_cast<uint8_t>(rng());
  p.image[2] = marked ? '5' : 'Q';
  p.image[3] = marked ? '2' : 'Q';
  // Written before the checksum because the sum covers it: with length 250 the sum runs over bytes
  // 6 to 249, and this field sits at 99 and 100. The length must be at least 6 and at most total,
  // or the span would leave the image.
  put_be16(&p.image[99], length);
  const uint8_t marker[2] = {p.image[2], p.image[3]};
  const uint16_t c = patch_checksum(std::span(p.image).subspan(6, length - 6), marker);
  p.image[4] = 0;
  // Only the low byte of the sum is kept. Bytes 4 and 5 lie before the summed range, so storing it
  // does not change the sum.
  p.image[5] = static_cast<uint8_t>(c);
  // The size goes in high byte first: 300 is 0x012C, so 01 then 2C. The checksum bytes follow in
  // the reverse of their order in the image.
  p.header = {0, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), major, minor, 0, 0,
              p.image[5], p.image[4]};
  return p;
}

class Patch : public ::testing::Test {
 protected:
  Patch() : cam_(small_options()), host_(cam_) {}

  // Header on endpoint 0, the bulk alternate, the image in whole packets, then the acknowledgement.
  std::vector<uint8_t> upload(const PatchImage& p) {
    // An empty result stands both for a refused header and for an acknowledgement that did not
    // come.
    if (host_.vendor_out(request::kPatchHeader, 0, p.header) != Handshake::Ack) return {};
    host_.select(1);
    host_.bulk_write(p.image);
    return host_.interrupt_packet();
  }

  std::array<uint8_t, 2> version() {
    const auto info = host_.vendor_in(request::kCameraInfo, 0, 22).data;
    return {info.at(0), info.at(1)};
  }

  Camera cam_;
  Host host_;
};

TEST_F(Patch, GoodChecksumIsAcknowledgedAndTheNewVersionRunsAfterTheReset) {
  const auto p = make_patch(300, 250, true, 0x01, 0x0A);
  EXPECT_EQ(upload(p), (std::vector<uint8_t>{1, 0, 1, 0, 0, 0}));
  const auto record = cam_.patch();
  EXPECT_EQ(record.image, p.image) << "the zeros that fill the last packet are not part of the image";
  EXPECT_EQ(version(), (std::array<uint8_t, 2>{0x01, 0x02})) << "old firmware until the port cycles";
  cam_.reset();
  EXPECT_EQ(version(), (std::array<uint8_t, 2>{0x0A, 0x01})) << "read little-endian: 0x010A";
  std::string name;
  // Each read of this one register yields the next character of the name, and a zero ends it.
  for (uint8_t c; (c = host_.read_register(Bank::VideoProcessor, 0x0F)) != 0;) name += static_cast<char>(c);
  EXPECT_EQ(name, "VP5 patch v01.0a");
  EXPECT_EQ(host_.vendor_out(request::kPatchHeader, 0, p.header), Handshake::Stall) << "patched firmware takes no patch";
  cam_.power_cycle();
  EXPECT_EQ(version(), (std::array<uint8_t, 2>{0x01, 0x02})) << "the patch lives in RAM";
}

TEST_F(Patch, RefusalsAreAnsweredWithZero) {
  struct Case {
    const char* what;
    bool bad_header_sum, bad_image_sum, marked, refuse;
    uint16_t length;
  };
  const Case cases[] = {
      {"header checksum wrong", true, false, true, false, 250},
      {"image checksum wrong", false, true, false, false, 250},
      {"length beyond the data", false, false, true, false, 400},
      {"camera refuses", false, false, true, true, 250},
  };
  for (const auto& c : cases) {
    Camera cam(small_options());
    Host host(cam);
    // A length of 400 cannot be summed over 300 bytes, so the image is built with 250 and its
    // length field is overwritten afterwards.
    auto p = make_patch(300, c.length > 300 ? 250 : c.length, c.marked, 1, 0x0A);
    if (c.length > 300) put_be16(&p.image[99], c.length);
    // Header byte 8 and image byte 5 hold the same sum, so flipping a bit in one leaves the other
    // correct.
    if (c.bad_header_sum) p.header[8] ^= 1;
    if (c.bad_image_sum) p.image[5] ^= 1;
    Faults f;
    f.refuse_patch = c.refuse;
    cam.set_faults(f);
    ASSERT_EQ(host.vendor_out(request::kPatchHeader, 0, p.header), Handshake::Ack);
    host.select(1);
    host.bulk_write(p.image);
    EXPECT_EQ(host.interrupt_packet(), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0})) << c.what;
    cam.reset();
    const auto info = host.vendor_in(request::kCameraInfo, 0, 22).data;
    // Had the patch been taken, this byte would read 0x01, the major number given to make_patch.
    EXPECT_EQ(info.at(1), 0x02) << c.what << ": version unchanged";
  }
}

TEST_F(Patch, AcknowledgementCanBeWithheldAndOnlyPatchableFirmwareTakesAHeader) {
  Faults f;
  f.withhold_patch_ack = true;
  cam_.set_faults(f);
  // Empty because the acknowledgement is held back, not because the header was refused; the next
  // line shows that the image was accepted.
  EXPECT_TRUE(upload(make_patch(200, 150, true, 1, 1)).empty());
  EXPECT_TRUE(cam_.patch().accepted.value_or(false));

  Options o = small_options();
  o.firmware_version = {0x02, 0x02};
  Camera other(o);
  Host host(other);
  EXPECT_EQ(host.vendor_out(request::kPatchHeader, 0, make_patch(200, 150, true, 1, 1).header), Handshake::Stall);
}

TEST(InterruptStatus, ButtonsAndLightingBecomeStatusPackets) {
  Camera cam(small_options());
  Host host(cam);
  host.select(4);
  cam.press_button(2);
  cam.set_buttons(0x0001);  // A pressed and C released together
  cam.press_button(0);      // already pressed: nothing
  cam.release_button(0);
  cam.set_lighting(Lighting::Bright);
  // Byte 2 holds the buttons that changed and byte 4 the state afterwards. Pressing button 2 gives
  // 04 and 04. Going from state 04 to 01 changes both bits, so 05 and 01. Releasing button 0 gives
  // 01 and 00.
  EXPECT_EQ(host.interrupt_packet(), (std::vector<uint8_t>{2, 0, 0x04, 0, 0x04, 0}));
  EXPECT_EQ(host.interrupt_packet(), (std::vector<uint8_t>{2, 0, 0x05, 0, 0x01, 0}));
  EXPECT_EQ(host.interrupt_packet(), (std::vector<uint8_t>{2, 0, 0x01, 0, 0x00, 0}));
  EXPECT_EQ(host.interrupt_packet(), (std::vector<uint8_t>{3, 0, 2, 0, 0, 0}));
  EXPECT_TRUE(host.interrupt_packet().empty()) << "nothing more: the endpoint naks";
  EXPECT_EQ(cam.button_state(), 0);
}

TEST(InterruptStatus, EndpointExistsOnlyInTheVideoAndBulkAlternates) {
  Camera cam(small_options());
  Host host(cam);
  cam.press_button(1);
  host.select(0);
  std::vector<uint8_t> room(8);
  EXPECT_EQ(cam.in(kEndpointInterruptIn, room).handshake, Handshake::Stall);
  // The standard SET_INTERFACE request, number 11, sent raw to choose alternate 1.
  ASSERT_EQ(host.control(0x01, 11, 1, 0, 0).handshake, Handshake::Ack);
  EXPECT_EQ(host.interrupt_packet(), (std::vector<uint8_t>{2, 0, 2, 0, 2, 0})) << "held until the host listens";
}

}  // namespace
}  // namespace qdcemu::testing
