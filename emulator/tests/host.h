// A tiny host for the camera's tests: it drives the usbsim::Device interface the way the bus would for a host
// driver (setup packets on endpoint 0, single transactions on the data endpoints, 1 ms isochronous frames).
#pragma once

#include <qdcemu/camera.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace qdcemu::testing {

using usbsim::Handshake;

struct ControlResult {
  Handshake handshake;
  std::vector<uint8_t> data;  // IN: the bytes the camera returned
};

class Host {
 public:
  explicit Host(Camera& camera) : cam_(camera) {}

  ControlResult control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                        std::vector<uint8_t> out = {}) {
    usbsim::SetupPacket setup{type, request, value, index, length};
    std::vector<uint8_t> buffer = out;
    buffer.resize(length);
    const auto reply = cam_.control(setup, buffer);
    ControlResult r{reply.handshake, {}};
    if ((type & 0x80) && reply.handshake == Handshake::Ack) r.data.assign(buffer.begin(), buffer.begin() + reply.length);
    return r;
  }
  ControlResult vendor_in(uint8_t request, uint16_t value, uint16_t length) {
    return control(0xC0, request, value, 0, length);
  }
  Handshake vendor_out(uint8_t request, uint16_t value, std::vector<uint8_t> data = {}) {
    const auto n = static_cast<uint16_t>(data.size());
    return control(0x40, request, value, 0, n, std::move(data)).handshake;
  }

  // Configuration 1, then the alternate setting.
  void select(uint8_t alternate, uint16_t interface_number = 0) {
    ASSERT_EQ(control(0x00, 9, 1, 0, 0).handshake, Handshake::Ack);
    ASSERT_EQ(control(0x01, 11, alternate, interface_number, 0).handshake, Handshake::Ack);
  }

  std::vector<uint8_t> read_registers(Bank bank, uint8_t reg, uint16_t count) {
    auto r = vendor_in(request::kReadRegisters, static_cast<uint16_t>(reg << 8 | static_cast<uint8_t>(bank)), count);
    EXPECT_EQ(r.handshake, Handshake::Ack);
    return r.data;
  }
  uint8_t read_register(Bank bank, uint8_t reg) {
    auto v = read_registers(bank, reg, 1);
    return v.empty() ? 0 : v[0];
  }
  void write_pairs(Bank bank, std::vector<std::pair<uint8_t, uint8_t>> pairs) {
    std::vector<uint8_t> data;
    for (auto [r, v] : pairs) data.insert(data.end(), {r, v});
    EXPECT_EQ(vendor_out(request::kWriteRegisters, static_cast<uint16_t>(static_cast<uint8_t>(bank) | kPairListFlag), data),
              Handshake::Ack);
  }
  void write_register(Bank bank, uint8_t reg, uint8_t value) {
    EXPECT_EQ(vendor_out(request::kWriteRegisters, static_cast<uint16_t>(reg << 8 | static_cast<uint8_t>(bank)), {value}),
              Handshake::Ack);
  }

  // A bulk-in read of `length` bytes as a host transfer does: packets until the length is reached or a short
  // packet ends it; gives up after a few Naks.
  std::vector<uint8_t> bulk_read(size_t length, int naks_allowed = 3) {
    std::vector<uint8_t> got;
    while (got.size() < length) {
      std::vector<uint8_t> room(kBulkPacketSize);
      const auto r = cam_.in(kEndpointBulkIn, room);
      if (r.handshake == Handshake::Nak) {
        if (naks_allowed-- == 0) break;
        continue;
      }
      if (r.handshake != Handshake::Ack) break;
      got.insert(got.end(), room.begin(), room.begin() + r.length);
      if (r.length < kBulkPacketSize) break;
    }
    return got;
  }
  void bulk_write(std::span<const uint8_t> bytes) {
    for (size_t at = 0; at < bytes.size(); at += kBulkPacketSize) {
      std::vector<uint8_t> packet(kBulkPacketSize, 0);  // whole packets, the last one padded with zeros
      std::copy(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + kBulkPacketSize), packet.begin());
      ASSERT_EQ(cam_.out(kEndpointBulkOut, packet).handshake, Handshake::Ack);
    }
  }
  std::vector<uint8_t> interrupt_packet() {
    std::vector<uint8_t> room(kInterruptPacketSize);
    const auto r = cam_.in(kEndpointInterruptIn, room);
    if (r.handshake != Handshake::Ack) return {};
    room.resize(r.length);
    return room;
  }

  Camera& camera() { return cam_; }

 private:
  Camera& cam_;
};

inline std::vector<uint8_t> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

inline Options small_options(Content content = Content::none()) {
  Options o;
  o.content = std::move(content);
  return o;
}

}  // namespace qdcemu::testing
