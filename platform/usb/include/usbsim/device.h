// The contract between the simulated USB bus and a device model plugged into one of its ports.
// The bus calls these from its host-controller thread, one call at a time per device, in 1 ms frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

namespace usbsim {

// The eight bytes of a control transfer's setup stage, as they go over the wire.
struct SetupPacket {
  uint8_t bmRequestType;  // bit 7: direction (1 = device to host); bits 5-6: type (0 standard, 2 vendor)
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
};

// A device's answer to one transaction.
enum class Handshake {
  Ack,    // the transaction happened; `length` bytes moved
  Nak,    // nothing to give or take now; the bus tries again in a later frame
  Stall,  // the endpoint refuses the request; it stays halted until the host clears it
};

struct Reply {
  Handshake handshake = Handshake::Ack;
  size_t length = 0;  // bytes moved by an Ack (for IN: bytes written into the room given); for a Stall of a
                      // control transfer, the bytes its data stage moved before the stall (usually 0)
};

class Device {
 public:
  virtual ~Device() = default;

  // A bus reset: the device forgets its address, configuration and alternate settings.
  virtual void reset() = 0;

  // A control transfer on endpoint 0: standard requests (GET_DESCRIPTOR, SET_CONFIGURATION, SET_INTERFACE,
  // CLEAR_FEATURE(ENDPOINT_HALT), ...) and vendor requests. For a device-to-host request the device writes at
  // most setup.wLength bytes into `data`; for host-to-device `data` holds the wLength bytes sent.
  virtual Reply control(const SetupPacket& setup, std::span<uint8_t> data) = 0;

  // One IN transaction on a bulk or interrupt endpoint: at most one packet (room.size() is the endpoint's
  // maximum packet size). A packet shorter than the maximum ends the host's transfer.
  virtual Reply in(uint8_t endpoint, std::span<uint8_t> room) = 0;

  // One OUT transaction on a bulk endpoint: one packet of at most the maximum packet size.
  virtual Reply out(uint8_t endpoint, std::span<const uint8_t> packet) = 0;

  // The isochronous IN packet of one 1 ms frame on `endpoint`. Returns the bytes written into `room` (0 for a
  // zero-length packet). `frame` is the bus's frame counter (milliseconds of the platform clock).
  virtual size_t isochronous_in(uint8_t endpoint, uint32_t frame, std::span<uint8_t> room) = 0;

  // Called once per 1 ms frame while the device is plugged in and the bus is running frames, before that
  // frame's transactions; lets the device keep time by the bus.
  virtual void start_of_frame(uint32_t /*frame*/) {}

  // A device that answers true promises to call interrupt_ready() whenever one of its interrupt IN endpoints may
  // stop answering NAK (something to send, a halt, a change of configuration or setting, a fault lifted); the bus
  // then leaves out the polls that could only be NAKed instead of waking for each of them. Any other device is
  // polled at every interval.
  virtual bool announces_interrupt_data() const { return false; }

  // Bus side: what interrupt_ready() calls (empty: nothing). A device that wraps another forwards it.
  virtual void set_interrupt_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> g(listener_mu_);
    listener_ = std::move(listener);
  }

 protected:
  // Any thread, any lock held: the listener only takes note and wakes the bus.
  void interrupt_ready() {
    std::lock_guard<std::mutex> g(listener_mu_);
    if (listener_) listener_();
  }

 private:
  std::mutex listener_mu_;
  std::function<void()> listener_;
};

}  // namespace usbsim
