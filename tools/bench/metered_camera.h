// The emulated camera with a meter around it, and the device source that puts it on a bus of the machine's: what
// the benchmarks use to tell the camera's own work (its picture and compression, its packets) from what the host
// side costs.
#pragma once

#include <ntkernel.h>
#include <platform/machine.h>
#include <qdcemu/camera.h>
#include <usbsim/bus.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>

#include "cpu_clock.h"

namespace bench {

// The emulated camera with a meter around it: the time spent inside its calls (wall time on the bus thread,
// which does nothing else meanwhile; a thread CPU clock read costs more than the calls it would measure), and,
// while counting, the frames the PTP request pattern needs at the least: its transactions laid into frames in the
// order they came, each frame taking one control transfer and 19 bulk packets, as the bus's frames do, with no
// time lost between a request and the next.
class MeteredCamera final : public usbsim::Device {
 public:
  static constexpr unsigned kBulkPacketsPerFrame = 19;

  MeteredCamera() : camera_(std::make_shared<qdcemu::Camera>()) {}

  void reset() override { timed([&] { camera_->reset(); }); }
  usbsim::Reply control(const usbsim::SetupPacket& setup, std::span<uint8_t> data) override {
    usbsim::Reply reply;
    timed([&] { reply = camera_->control(setup, data); });
    if (counting_ && reply.handshake != usbsim::Handshake::Nak) {
      if (control_used_) next_frame();
      control_used_ = true;
    }
    return reply;
  }
  usbsim::Reply in(uint8_t endpoint, std::span<uint8_t> room) override {
    usbsim::Reply reply;
    timed([&] { reply = camera_->in(endpoint, room); });
    if (counting_ && endpoint == qdcemu::kEndpointBulkIn && reply.handshake == usbsim::Handshake::Ack)
      bulk_packet(reply.length);
    return reply;
  }
  usbsim::Reply out(uint8_t endpoint, std::span<const uint8_t> packet) override {
    usbsim::Reply reply;
    timed([&] { reply = camera_->out(endpoint, packet); });
    if (counting_ && reply.handshake == usbsim::Handshake::Ack) bulk_packet(packet.size());
    return reply;
  }
  size_t isochronous_in(uint8_t endpoint, uint32_t frame, std::span<uint8_t> room) override {
    size_t n = 0;
    timed([&] { n = camera_->isochronous_in(endpoint, frame, room); });
    return n;
  }
  void start_of_frame(uint32_t frame) override { camera_->start_of_frame(frame); }
  bool announces_interrupt_data() const override { return camera_->announces_interrupt_data(); }
  void set_interrupt_listener(std::function<void()> listener) override {
    camera_->set_interrupt_listener(std::move(listener));
  }

  int64_t inside_ns() const { return inside_ns_.load(); }

  // The PTP model: counting between start_counting() and stop_counting(), read after it.
  void start_counting() {
    frames_ = 1;
    control_used_ = false;
    bulk_used_ = 0;
    bulk_bytes_ = 0;
    counting_ = true;
  }
  void stop_counting() { counting_ = false; }
  uint64_t frames_allowed() const { return frames_; }
  uint64_t bulk_bytes() const { return bulk_bytes_; }

 private:
  template <typename F>
  void timed(F&& call) {
    const int64_t start = now_ns(CLOCK_MONOTONIC);
    call();
    inside_ns_ += now_ns(CLOCK_MONOTONIC) - start;
  }
  void bulk_packet(size_t length) {
    if (bulk_used_ == kBulkPacketsPerFrame) next_frame();
    ++bulk_used_;
    bulk_bytes_ += length;
  }
  void next_frame() {
    ++frames_;
    control_used_ = false;
    bulk_used_ = 0;
  }

  std::shared_ptr<qdcemu::Camera> camera_;
  std::atomic<int64_t> inside_ns_{0};
  // Set by the main thread before counting starts; then changed by the bus thread only, and read once the
  // download has ended.
  std::atomic<bool> counting_{false};
  std::atomic<uint64_t> frames_{0};
  bool control_used_ = false;
  unsigned bulk_used_ = 0;
  std::atomic<uint64_t> bulk_bytes_{0};
};

// Puts the metered camera on a USB bus of the machine's at boot and takes it off at shutdown.
class MeteredSource final : public platform::machine::DeviceSource {
 public:
  explicit MeteredSource(std::shared_ptr<MeteredCamera> camera) : camera_(std::move(camera)) {}
  void plug() override {
    bus_ = std::make_unique<usbsim::Bus>();
    const NTSTATUS status = bus_->plug(1, camera_);
    if (!NT_SUCCESS(status)) std::fprintf(stderr, "the camera did not start (0x%08lx)\n", static_cast<unsigned long>(status));
  }
  void unplug() override {
    if (bus_) bus_->unplug(1);
  }

 private:
  std::shared_ptr<MeteredCamera> camera_;
  std::unique_ptr<usbsim::Bus> bus_;  // kept until the source goes: the departed stack's PDO must still answer
};

}  // namespace bench
