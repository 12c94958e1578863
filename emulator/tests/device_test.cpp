// Descriptors and the standard requests, driven as a host enumerates and configures the camera.
#include "host.h"

namespace qdcemu::testing {
namespace {

// An endpoint descriptor does not say which alternate setting it belongs to, so that number is
// kept here with it.
struct Endpoint {
  uint8_t alternate, address, attributes;
  uint16_t max_packet;
};

// Walks a configuration descriptor and lists the endpoints of every alternate setting.
std::vector<Endpoint> endpoints(const std::vector<uint8_t>& cfg, uint8_t& interface_number, int& alternates) {
  std::vector<Endpoint> out;
  uint8_t alt = 0;
  alternates = 0;
  // Each descriptor starts with its own length and then its type, and adding the length leads to
  // the next one. A zero length would keep the loop in place forever, so it ends the walk.
  for (size_t at = 0; at + 2 <= cfg.size() && cfg[at] != 0; at += cfg[at]) {
    // Type 4 is an interface descriptor and type 5 an endpoint. Endpoints follow the interface
    // descriptor of their alternate setting, so the last value of alt applies to them.
    if (cfg[at + 1] == 4) {
      interface_number = cfg[at + 2];
      alt = cfg[at + 3];
      ++alternates;
    } else if (cfg[at + 1] == 5) {
      // The packet size is little-endian, and the shift binds tighter than the OR: bytes FF 03
      // give 0x03FF, which is 1023.
      out.push_back({alt, cfg[at + 2], cfg[at + 3], static_cast<uint16_t>(cfg[at + 4] | cfg[at + 5] << 8)});
    }
  }
  return out;
}

TEST(Descriptors, DeviceDescriptorCarriesTheConfiguredIdsAndIsCutToTheAskedLength) {
  Options o = small_options();
  o.vendor_id = 0x1234;
  o.product_id = 0xABCD;
  Camera cam(o);
  Host host(cam);
  // Request 6 reads a descriptor, with its type in the high byte of wValue and its index in the
  // low byte, so 0x0100 is the device descriptor.
  auto full = host.control(0x80, 6, 0x0100, 0, 18);
  ASSERT_EQ(full.handshake, Handshake::Ack);
  ASSERT_EQ(full.data.size(), 18u);
  EXPECT_EQ(full.data[8] | full.data[9] << 8, 0x1234);
  EXPECT_EQ(full.data[10] | full.data[11] << 8, 0xABCD);
  EXPECT_EQ(host.control(0x80, 6, 0x0100, 0, 8).data.size(), 8u);
}

TEST(Descriptors, ConfigurationHasEightAlternatesWithTheVideoEndpoints) {
  for (auto layout : {InterfaceLayout::Interface0, InterfaceLayout::Interface1Only}) {
    Options o = small_options();
    o.layout = layout;
    Camera cam(o);
    Host host(cam);
    // Hosts read the configuration in two steps: the first 9 bytes give the total length in bytes
    // 2 and 3, and a second request then fetches everything.
    auto head = host.control(0x80, 6, 0x0200, 0, 9);
    ASSERT_EQ(head.data.size(), 9u);
    const uint16_t total = static_cast<uint16_t>(head.data[2] | head.data[3] << 8);
    auto cfg = host.control(0x80, 6, 0x0200, 0, 0xFFFF).data;
    ASSERT_EQ(cfg.size(), total) << "a long request gets exactly wTotalLength bytes";
    // 0xFF is no expected interface number, so the check below fails if the walk finds no
    // interface at all.
    uint8_t number = 0xFF;
    int alternates = 0;
    const auto eps = endpoints(cfg, number, alternates);
    EXPECT_EQ(number, layout == InterfaceLayout::Interface0 ? 0 : 1);
    EXPECT_EQ(alternates, 8);
    for (uint8_t alt = 0; alt < 8; ++alt) {
      std::set<uint8_t> addresses;
      for (const auto& e : eps)
        if (e.alternate == alt) {
          addresses.insert(e.address);
          if (e.address == kEndpointIsoIn) {
            // The low two bits of the attributes are the transfer type, and 1 means isochronous.
            // The upper bits may hold other details and are masked off.
            EXPECT_EQ(e.attributes & 3, 1);
            EXPECT_EQ(e.max_packet, kIsoPacketSizes[alt]) << "alternate " << int(alt);
          }
        }
      // Alternate 0 has no endpoints, so it takes no bus bandwidth. Alternate 1 has the bulk pair
      // and the interrupt endpoint, and 2 to 7 have the isochronous and interrupt endpoints.
      const std::set<uint8_t> expected = alt == 0   ? std::set<uint8_t>{}
                                         : alt == 1 ? std::set<uint8_t>{0x82, 0x05, 0x83}
                                                    : std::set<uint8_t>{0x81, 0x83};
      EXPECT_EQ(addresses, expected) << "alternate " << int(alt);
    }
  }
}

TEST(StandardRequests, InterfaceSelectionFollowsTheLayoutAndConfiguration) {
  Options o = small_options();
  o.layout = InterfaceLayout::Interface1Only;
  Camera cam(o);
  Host host(cam);
  // Request 11 selects an alternate setting, with the alternate in wValue and the interface in
  // wIndex. The order of these steps matters: the same kind of request stalls here and succeeds
  // once request 9 has set configuration 1.
  EXPECT_EQ(host.control(0x01, 11, 1, 1, 0).handshake, Handshake::Stall) << "unconfigured";
  ASSERT_EQ(host.control(0x00, 9, 1, 0, 0).handshake, Handshake::Ack);
  EXPECT_EQ(host.control(0x01, 11, 1, 0, 0).handshake, Handshake::Stall) << "no interface 0";
  EXPECT_EQ(host.control(0x01, 11, 8, 1, 0).handshake, Handshake::Stall) << "no alternate 8";
  EXPECT_EQ(host.control(0x01, 11, 5, 1, 0).handshake, Handshake::Ack);
  EXPECT_EQ(cam.alternate(), 5);
  // Request 10 reads back the alternate of an interface and request 8 the configuration, so the
  // host's view is checked as well as the camera's own.
  EXPECT_EQ(host.control(0x81, 10, 0, 1, 1).data, std::vector<uint8_t>{5});
  EXPECT_EQ(host.control(0x80, 8, 0, 0, 1).data, std::vector<uint8_t>{1});
  ASSERT_EQ(host.control(0x00, 9, 0, 0, 0).handshake, Handshake::Ack);
  EXPECT_EQ(cam.alternate(), 0) << "unconfiguring drops the alternate";
}

TEST(StandardRequests, EndpointHaltIsReportedAndClearedOnlyForEndpointsOfTheAlternate) {
  Camera cam(small_options());
  Host host(cam);
  // Alternate 1 is the setting with the bulk endpoints, so it must be selected before one of them
  // can be halted or cleared.
  host.select(1);
  cam.halt_endpoint(kEndpointBulkIn);
  std::vector<uint8_t> room(64);
  EXPECT_EQ(cam.in(kEndpointBulkIn, room).handshake, Handshake::Stall);
  // Request 0 to an endpoint returns a two-byte status with the halt flag in bit 0. Request 1 with
  // wValue 0 clears that flag.
  EXPECT_EQ(host.control(0x82, 0, 0, kEndpointBulkIn, 2).data, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(host.control(0x02, 1, 0, kEndpointBulkIn, 0).handshake, Handshake::Ack);
  EXPECT_EQ(host.control(0x82, 0, 0, kEndpointBulkIn, 2).data, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(cam.in(kEndpointBulkIn, room).handshake, Handshake::Nak) << "nothing to send";
  EXPECT_EQ(host.control(0x02, 1, 0, kEndpointIsoIn, 0).handshake, Handshake::Stall) << "0x81 is not in alternate 1";
  EXPECT_EQ(cam.in(kEndpointIsoIn, room).handshake, Handshake::Stall);
}

TEST(StandardRequests, UnknownRequestsStall) {
  Camera cam(small_options());
  Host host(cam);
  struct Case {
    uint8_t type, request;
    uint16_t value, length;
  };
  // In the first byte the top bit is the direction, the next two are the type (standard, class or
  // vendor) and the low five the recipient. So 0xC2 is a vendor IN request to an endpoint, and
  // 0xC0 with the write request turns a known request around.
  const Case cases[] = {
      {0x80, 6, 0x0300, 4},   // string descriptor: the camera has none
      {0x80, 6, 0x0600, 10},  // device qualifier: full speed only
      {0x80, 0x20, 0, 1},     // no such standard request
      {0xC0, 0x42, 0, 4},     // no such vendor request
      {0x40, 0x7F, 0, 0},
      {0xC0, request::kWriteRegisters, 0x0002, 1},  // a known request in the wrong direction
      {0x40, request::kCameraInfo, 0, 0},
      {0xA1, 1, 0, 1},  // class request
      {0xC2, request::kReadRegisters, 0x0002, 1},  // vendor request to an endpoint
  };
  for (const auto& c : cases)
    EXPECT_EQ(host.control(c.type, c.request, c.value, 0, c.length).handshake, Handshake::Stall)
        << std::hex << int(c.type) << " " << int(c.request);
}

TEST(StandardRequests, ResetForgetsConfigurationAndAlternate) {
  Camera cam(small_options());
  Host host(cam);
  host.select(4);
  // Request 5 gives the device an address, 7 here, so the reset comes after the usual steps of
  // enumeration and not only after a configuration.
  host.control(0x00, 5, 7, 0, 0);
  cam.reset();
  EXPECT_EQ(cam.configuration(), 0);
  EXPECT_EQ(cam.alternate(), 0);
}

TEST(Faults, SilentCameraNaksEverything) {
  Camera cam(small_options());
  Host host(cam);
  // This must come before the fault is set: a silent camera would answer the setup requests with
  // Nak and select would fail.
  host.select(1);
  Faults f;
  f.silent = true;
  cam.set_faults(f);
  EXPECT_EQ(host.control(0x80, 6, 0x0100, 0, 18).handshake, Handshake::Nak);
  EXPECT_EQ(host.vendor_in(request::kCameraInfo, 0, 22).handshake, Handshake::Nak);
  std::vector<uint8_t> room(64);
  EXPECT_EQ(cam.in(kEndpointInterruptIn, room).handshake, Handshake::Nak);
  EXPECT_EQ(cam.out(kEndpointBulkOut, room).handshake, Handshake::Nak);
  // Default faults turn the silence off without a reset, and the very next request has to be
  // answered.
  cam.set_faults({});
  EXPECT_EQ(host.vendor_in(request::kCameraInfo, 0, 22).handshake, Handshake::Ack);
}

}  // namespace
}  // namespace qdcemu::testing

namespace qdcemu::testing {
namespace {

// Whatever a host sends, the camera answers within the room it was given and keeps working.
TEST(Robustness, RandomTrafficStaysWithinTheGivenRoom) {
  // The camera holds a picture and a clip with sound, so random requests can reach real data and
  // not just an empty store.
  Camera cam(small_options(Content{{make::picture(64, 48, true, 1), make::clip(64, 48, 2, true, 1)}}));
  // The seed is fixed, so each run sends the same traffic and a failure can be repeated.
  uint32_t x = 12345;
  // The comma steps the generator and then returns the result without its low 8 bits. With a
  // modulus of 2^32 the low bits repeat after very few steps, which would show in the small
  // remainders taken below.
  auto next = [&] { return x = x * 1103515245u + 12345u, x >> 8; };
  const uint8_t types[] = {0x00, 0x80, 0x40, 0xC0, 0x01, 0x81, 0x02, 0x82, 0x41, 0xC2};
  // The small standard requests appear twice, once in hex and once in decimal, which makes them
  // more likely to be drawn than the others.
  const uint8_t requests[] = {0x01, 0x02, 0x03, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x80, 0x81, 0x82,
                              0x83, 0x84, 0x85, 0x86, 0x87, 0, 1, 3, 5, 6, 8, 9, 10, 11, 0x55};
  const uint8_t endpoints[] = {0x81, 0x82, 0x83, 0x05, 0x01, 0x00, 0x80};
  for (int i = 0; i < 20000; ++i) {
    // Braces evaluate their items from left to right, so the draws keep a fixed order. One length
    // in four reaches up to 1099 and the rest stay below 12, which mixes large transfers with
    // register-sized ones.
    usbsim::SetupPacket setup{types[next() % std::size(types)], requests[next() % std::size(requests)],
                              static_cast<uint16_t>(next()), static_cast<uint16_t>(next() % 3),
                              static_cast<uint16_t>(next() % 4 == 0 ? next() % 1100 : next() % 12)};
    if (setup.bRequest == 9 && next() % 2) setup.wValue = 1;   // configure often enough to reach the data pipes
    if (setup.bRequest == 11 && next() % 2) setup.wValue %= 8;
    // The buffer is sized to wLength for both directions, because on an IN request the camera
    // writes its answer into it.
    std::vector<uint8_t> data(setup.wLength);
    // About three bytes in four are below 8, so that small values such as selectors and counts
    // turn up often enough to get past the first checks.
    for (auto& b : data) b = static_cast<uint8_t>(next() % 4 ? next() % 8 : next());
    const auto r = cam.control(setup, data);
    if (r.handshake == Handshake::Ack && (setup.bmRequestType & 0x80)) {
      ASSERT_LE(r.length, setup.wLength);
    }
    const uint8_t ep = endpoints[next() % std::size(endpoints)];
    std::vector<uint8_t> room(next() % 2 ? 64 : 1023);
    if (ep == 0x81) {
      // The loop counter serves as the bus frame number, so video pacing sees time move on by 1 ms
      // per step even when other endpoints are drawn in between.
      ASSERT_LE(cam.isochronous_in(ep, static_cast<uint32_t>(i), room), room.size());
    } else if (ep & 0x80) {
      // The interrupt endpoint gets 8 bytes of room and the other IN endpoints 64, and the reply
      // is checked against the same figure.
      const auto in = cam.in(ep, std::span(room).first(ep == 0x83 ? 8 : 64));
      ASSERT_LE(in.length, ep == 0x83 ? 8u : 64u);
    } else {
      cam.out(ep, std::span(room).first(next() % 65));
    }
    // A reset every 5000 steps sends the camera back to its unconfigured state with random traffic
    // on both sides of it.
    if (i % 5000 == 4999) cam.reset();
  }
  cam.reset();
  Host host(cam);
  EXPECT_EQ(host.vendor_in(request::kCameraInfo, 0, 22).data.size(), 22u) << "still answers after all that";
}

}  // namespace
}  // namespace qdcemu::testing

namespace qdcemu::testing {
namespace {

TEST(OptionsText, KeysSetTheirOptionsAndBadTextIsRefused) {
  // Numbers may be decimal or hexadecimal: 22136 is 0x5678. The firmware value is split low byte
  // first, so 0x0301 becomes 01 and then 03.
  const auto o = options_from_text("vid=0x1234,pid=22136,layout=1,sensor=2,variant=3,firmware=0x0301,level=4,"
                                   "storage=5,capacity=0x10000,content=none");
  EXPECT_EQ(o.vendor_id, 0x1234);
  EXPECT_EQ(o.product_id, 0x5678);
  EXPECT_EQ(o.layout, InterfaceLayout::Interface1Only);
  EXPECT_EQ(o.sensor_type, 2);
  EXPECT_EQ(o.sensor_variant, 3);
  EXPECT_EQ(o.firmware_version, (std::array<uint8_t, 2>{0x01, 0x03}));
  EXPECT_EQ(o.firmware_level, 4);
  EXPECT_EQ(o.storage_id, 5);
  EXPECT_EQ(o.capacity_bytes, 0x10000u);
  EXPECT_TRUE(o.content.objects.empty());
  EXPECT_FALSE(options_from_text("").content.objects.empty()) << "built-in content by default";
  // In order: a value too large for 16 bits, text where a number belongs, an unknown key, a key
  // without a value, a storage number out of range and a negative level.
  for (const char* bad : {"vid=0x10000", "sensor=x", "colour=1", "vid", "storage=16", "level=-1"})
    EXPECT_THROW(options_from_text(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace qdcemu::testing
