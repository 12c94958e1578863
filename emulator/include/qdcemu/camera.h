// The emulated camera: a device model for the simulated USB bus (usbsim::Device) and the small API through which
// tests and tools build it, press its buttons, inject faults and look inside.
#pragma once

#include <qdcemu/content.h>
#include <qdcemu/protocol.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <usbsim/device.h>

namespace qdcemu {

inline constexpr uint16_t kDefaultVendorId = 0xF518;
inline constexpr uint16_t kDefaultProductId = 0x0518;

enum class InterfaceLayout {
  Interface0,      // the camera interface is interface 0
  Interface1Only,  // a variant whose configuration has only interface 1
};

struct Options {
  uint16_t vendor_id = kDefaultVendorId;
  uint16_t product_id = kDefaultProductId;
  uint16_t device_release = 0x0100;
  InterfaceLayout layout = InterfaceLayout::Interface0;
  uint8_t sensor_type = 16;  // VP 0x06: 1, 2, 4 small sensor; 0, 16, 32 VGA sensor; anything else unknown
  uint8_t sensor_variant = 0;
  std::array<uint8_t, 2> firmware_version = {0x01, 0x02};  // read as a little-endian u16: 0x0201 takes a patch
  uint16_t firmware_level = 5;                              // 5 or more needs the mode switch
  std::array<uint8_t, 3> asic_id = {0x05, 0x18, 0x01};
  std::string patch_name = "VP5 ROM";  // what the patch-name port spells before any patch
  uint8_t storage_id = 0;              // the camera's own storage byte (bits 28-31 of its object ids)
  uint32_t capacity_bytes = 8u << 20;
  unsigned boot_reads = 0;         // SYSTEM 0x00 reads that answer 1 (booting) after each reset
  unsigned mode_switch_reads = 0;  // reads that still answer 4 after the mode switch was asked for
  Content content = Content::builtin();
};

// Options from a text such as "vid=0x1234,pid=0x5678,layout=1,sensor=2,variant=0,firmware=0x0201,level=4,
// storage=0,capacity=8388608,content=builtin" (content: builtin, none, or a folder path; any key may be left out;
// numbers in decimal or 0x hexadecimal; firmware is bytes 0-1 read as a little-endian u16). Throws
// std::invalid_argument on an unknown key or a bad value, std::runtime_error when a content folder cannot be used.
Options options_from_text(std::string_view text);

// Device-level faults, all in one place. Bus-level faults (refused bandwidth, unplugging, requests that never
// complete) belong to the bus.
struct Faults {
  std::set<uint8_t> stall_requests;  // vendor bRequest values that stall
  bool silent = false;               // Nak every control, bulk and interrupt transaction; no isochronous data
  bool no_video = false;             // isochronous endpoint sends only zero-length packets
  unsigned corrupt_trailer_every = 0;  // every n-th video packet carries a wrong trailer (0 = never)
  unsigned corrupt_payload_every = 0;  // every n-th video packet has a payload byte changed after its sum was taken
  bool leading_d9 = false;             // frames begin D9 FF D8 (a stray byte of the previous end marker)
  bool oversize_frames = false;        // frames larger than width x height x 2 + 608 bytes
  unsigned error_packets = 0;          // the next n storage commands fail (error packet or stall), then it clears
  bool refuse_patch = false;           // answer "not accepted" even for a good checksum
  bool withhold_patch_ack = false;     // never send the patch acknowledgement
  bool sensor_never_ready = false;     // VP 0x02 never shows the sensor-ready bit
  bool ignore_mode_switch = false;     // SYSTEM 0x00 never reaches 5
};

struct RegisterWrite {
  Bank bank;
  uint8_t reg;
  uint8_t value;
  bool operator==(const RegisterWrite&) const = default;
};

struct VendorRequestRecord {
  usbsim::SetupPacket setup;
  std::vector<uint8_t> data;  // OUT data stage, or the IN reply
  bool stalled;
};

struct PatchRecord {
  bool header_received = false;
  std::array<uint8_t, kPatchHeaderSize> header{};
  uint16_t announced_length = 0;  // header bytes 2-3
  std::vector<uint8_t> image;     // the announced bytes received on bulk OUT
  bool complete = false;          // every announced byte arrived
  std::optional<bool> accepted;   // verdict once complete
  uint16_t computed_checksum = 0;
};

struct VideoStats {
  uint32_t frames_started = 0;
  uint32_t frames_completed = 0;
  uint32_t data_packets = 0;
  uint32_t empty_packets = 0;
  uint16_t width = 0, height = 0;
};

// A stored object as the camera names it.
struct StoredObject {
  uint32_t id;  // storage << 28 | parts << 24 | number
  ObjectData data;
};

struct CameraState;

class Camera final : public usbsim::Device {
 public:
  explicit Camera(Options options = {});
  ~Camera() override;
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // usbsim::Device
  void reset() override;
  usbsim::Reply control(const usbsim::SetupPacket& setup, std::span<uint8_t> data) override;
  usbsim::Reply in(uint8_t endpoint, std::span<uint8_t> room) override;
  usbsim::Reply out(uint8_t endpoint, std::span<const uint8_t> packet) override;
  size_t isochronous_in(uint8_t endpoint, uint32_t frame, std::span<uint8_t> room) override;
  void start_of_frame(uint32_t frame) override;
  bool announces_interrupt_data() const override { return true; }

  // The outside world.
  void press_button(unsigned button);    // 0-15
  void release_button(unsigned button);  // 0-15
  void set_buttons(uint16_t state);      // every button at once: one packet for all that changed
  void set_lighting(Lighting lighting);
  void queue_interrupt_packet(std::span<const uint8_t> packet);  // any bytes, up to 8
  void power_cycle();  // power lost and back: patched firmware is gone, then a reset

  // Faults.
  void set_faults(const Faults& faults);
  Faults faults() const;
  void halt_endpoint(uint8_t endpoint);  // stalls the endpoint until the host clears the halt

  // Looking inside.
  uint8_t register_value(Bank bank, uint8_t reg) const;
  std::vector<RegisterWrite> register_writes() const;
  std::vector<VendorRequestRecord> vendor_requests() const;
  void clear_logs();
  std::array<uint8_t, kCameraInfoSize> camera_info() const;
  PatchRecord patch() const;
  uint8_t configuration() const;
  uint8_t alternate() const;
  uint16_t storage_status() const;
  uint16_t button_state() const;
  std::vector<StoredObject> objects() const;
  VideoStats video_stats() const;
  std::vector<uint8_t> device_descriptor() const;
  std::vector<uint8_t> configuration_descriptor() const;

 private:
  std::unique_ptr<CameraState> state_;
};

}  // namespace qdcemu
