// What the bus tests share: a small device model with the camera's shape (one interface, alternate 0 with an
// interrupt endpoint, alternate 1 with bulk in and out, alternates 2-7 isochronous), a bus whose arrivals and
// departures are played back the way plug and play would (surprise removal, then removal, sent to the PDO), and
// a way to send internal device controls to a PDO and watch them complete.
#pragma once

#include <usb_interface.h>
#include <usbsim/bus.h>

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace usbtest {

inline constexpr uint16_t kIsoSizes[8] = {0, 0, 128, 384, 640, 768, 896, 1023};

// The configuration descriptor of the test device: interface `number`, alternates 0-7.
std::vector<uint8_t> camera_configuration(uint8_t number = 0);

class FakeDevice : public usbsim::Device {
 public:
  FakeDevice();

  // The descriptors it answers with (tests may change them before plugging).
  std::vector<uint8_t> device_descriptor;
  std::vector<uint8_t> configuration;
  size_t configuration_returned = SIZE_MAX;  // bytes of `configuration` it is willing to return

  void reset() override;
  usbsim::Reply control(const usbsim::SetupPacket& setup, std::span<uint8_t> data) override;
  usbsim::Reply in(uint8_t endpoint, std::span<uint8_t> room) override;
  usbsim::Reply out(uint8_t endpoint, std::span<const uint8_t> packet) override;
  size_t isochronous_in(uint8_t endpoint, uint32_t frame, std::span<uint8_t> room) override;

  // Vendor requests: 0x01 IN answers `vendor_in` (cut to wLength); 0x02 OUT is recorded; 0x03 IN moves
  // `stall_after` bytes of `vendor_in`, then stalls; any other request stalls.
  std::vector<uint8_t> vendor_in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  size_t stall_after = 4;

  // Bulk IN (0x82): bytes waiting, given out a packet at a time; NAK when none. `naks` NAKs before anything.
  void queue_bulk(const std::vector<uint8_t>& bytes);
  std::atomic<int> naks{0};
  // Interrupt IN (0x83): packets waiting (NAK when none). With `announces`, the device tells the bus when a
  // packet is queued, and only then.
  void queue_interrupt(const std::vector<uint8_t>& packet);
  bool announces = false;
  bool announces_interrupt_data() const override { return announces; }
  int interrupt_polls() const;  // IN transactions asked of 0x83
  // Isochronous IN (0x81): each packet is `iso_length` bytes (capped at the room), byte k = frame + k.
  std::atomic<size_t> iso_length{100};

  struct Setup {
    uint8_t type, request;
    uint16_t value, index, length;
    std::vector<uint8_t> data;
  };
  std::vector<Setup> setups() const;
  std::vector<size_t> bulk_in_packets() const;      // lengths handed out on 0x82
  std::vector<std::vector<uint8_t>> bulk_out() const;  // packets received on 0x05
  std::vector<uint32_t> iso_frames() const;
  int resets() const;
  bool halted(uint8_t endpoint) const;
  void halt(uint8_t endpoint);

 private:
  mutable std::mutex mu_;
  std::vector<Setup> setups_;
  std::deque<uint8_t> bulk_;
  std::deque<std::vector<uint8_t>> interrupt_;
  std::vector<size_t> bulk_in_packets_;
  std::vector<std::vector<uint8_t>> bulk_out_;
  std::vector<uint32_t> iso_frames_;
  std::vector<uint8_t> halted_;
  int resets_ = 0;
  int interrupt_polls_ = 0;
};

// An IRP sent to a PDO, and what its completion looked like.
struct Call {
  PIRP irp = nullptr;
  KEVENT done;
  NTSTATUS returned = 0;
  std::atomic<int> completions{0};
  NTSTATUS status = 0;
  KIRQL irql = 0;
  bool inside_call_driver = false;
  ULONG thread = 0;
  uint32_t order = 0;  // position among all completions of the test
  uint64_t completed_ms = 0;

  Call();
  ~Call();
  // Waits (bounded) for the completion; true when it came.
  bool wait(uint32_t timeout_ms = 10000);
};

// Sends IRP_MJ_INTERNAL_DEVICE_CONTROL `code` with Argument1 = `argument` to the PDO.
std::unique_ptr<Call> send(PDEVICE_OBJECT pdo, ULONG code, void* argument);
inline std::unique_ptr<Call> submit(PDEVICE_OBJECT pdo, void* urb) {
  return send(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
}
// Sends a PnP request to the PDO; send_pnp also waits for it and returns its final status.
std::unique_ptr<Call> send_pnp_call(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES caps = nullptr);
NTSTATUS send_pnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES caps = nullptr);
// Sends a power request to the PDO (PoCallDriver).
std::unique_ptr<Call> send_power(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, ULONG state);

// URBs in ordinary memory, laid out as the driver lays them out.
struct Urb {
  std::vector<uint8_t> bytes;
  explicit Urb(size_t size, USHORT function);
  PURB get() { return reinterpret_cast<PURB>(bytes.data()); }
  URB* operator->() { return get(); }
};
Urb vendor(bool in, uint8_t request, void* buffer, ULONG length, uint16_t value = 0, uint16_t index = 0);
Urb descriptor(uint8_t type, void* buffer, ULONG length);
Urb bulk(USBD_PIPE_HANDLE pipe, bool in, void* buffer, ULONG length);
Urb iso(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG packet_size, void* buffer);
Urb pipe_request(USHORT function, USBD_PIPE_HANDLE pipe);

// A machine-less bus fixture: virtual clock, one bus, one fake device on port 1 (plugged by plug()).
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Plugs `device` (the fixture's own when null) into `port`; asserts the arrival was reported.
  void plug(uint32_t port = 1, std::shared_ptr<FakeDevice> device = nullptr);
  PDEVICE_OBJECT pdo(uint32_t port = 1) { return bus->pdo(port); }
  // Selects configuration 1 with interface 0 on `alternate` through a URB built the driver's way; returns the
  // URB status and fills `pipes` (by endpoint address) on success.
  USBD_STATUS select_alternate(uint8_t alternate, uint32_t port = 1);
  USBD_PIPE_HANDLE pipe(uint8_t endpoint, uint32_t port = 1);

  std::shared_ptr<FakeDevice> device;
  std::unique_ptr<usbsim::Bus> bus;
  std::vector<uint8_t> config_copy[8];  // the configuration descriptor as the "driver" read it, per port
  std::map<uint32_t, std::map<uint8_t, USBD_PIPE_HANDLE>> pipes;

  // What the test's plug and play saw.
  std::mutex seen_mu;
  std::vector<usbsim::DeviceIdentity> arrivals;
  std::vector<PDEVICE_OBJECT> arrived_pdos;
  std::vector<PDEVICE_OBJECT> gone_pdos;
  std::atomic<bool> remove_on_gone{true};
};

}  // namespace usbtest
