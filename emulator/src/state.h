// All state of one emulated camera in one place, and the functions of each concern that work on it. Every entry
// point of the camera takes the state's lock first; nothing in here locks.
#pragma once

#include <qdcemu/camera.h>

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace qdcemu {

using usbsim::Handshake;
using usbsim::Reply;
using usbsim::SetupPacket;

inline Reply ack(size_t length = 0) { return Reply{Handshake::Ack, length}; }
inline Reply stall() { return Reply{Handshake::Stall, 0}; }
inline Reply nak() { return Reply{Handshake::Nak, 0}; }

struct UsbState {
  uint8_t address = 0;
  uint8_t configuration = 0;
  uint8_t alternate = 0;
  bool remote_wakeup = false;
  std::set<uint8_t> halted;  // endpoint addresses stalled until CLEAR_FEATURE(ENDPOINT_HALT)
};

struct RegisterState {
  std::array<std::array<uint8_t, 256>, kBankCount> bank{};
  unsigned boot_reads_left = 0;
  unsigned mode_switch_reads_left = 0;
  bool mode_switch_asked = false;
  bool mode_switched = false;
  size_t patch_name_pos = 0;
};

struct StorageState {
  std::vector<StoredObject> objects;
  uint32_t next_number = 1;
  std::optional<uint32_t> open;  // number of the object open for reading
  uint8_t open_part = 0;         // part being read in this opening (0 = none yet)
  uint64_t part_position = 0;
  uint16_t status = status::kOk;
  std::vector<uint8_t> reply;  // bulk IN follow-up not yet read
  size_t reply_pos = 0;
};

struct PatchState {
  PatchRecord record;
  std::optional<std::array<uint8_t, 2>> pending_version;  // accepted patch, in force after the next reset
  std::optional<std::array<uint8_t, 2>> running_version;  // patch in force (nullopt = the firmware as built)
};

struct InterruptState {
  std::deque<std::vector<uint8_t>> queue;
  uint16_t buttons = 0;
  static constexpr size_t kDepth = 32;
};

struct VideoState {
  std::vector<uint8_t> frame;  // frame being sent
  size_t pos = 0;
  bool in_frame = false;
  bool have_due = false;
  uint32_t base_frame = 0;  // bus frame of the first frame of the current run
  uint64_t frames_in_run = 0;
  uint32_t sequence = 0;  // frames made since power-up: drives the test pattern
  uint32_t packet_count = 0;
  uint32_t last_sof = 0;
  unsigned run_divider = 0;
  bool bulk_zlp_due = false;
  VideoStats stats;
};

struct CameraState {
  explicit CameraState(Options o) : options(std::move(o)) {}

  std::mutex lock;
  Options options;
  Faults faults;
  UsbState usb;
  RegisterState regs;
  StorageState storage;
  PatchState patch;
  InterruptState interrupt;
  VideoState video;
  std::vector<RegisterWrite> register_log;
  std::vector<VendorRequestRecord> request_log;
  static constexpr size_t kLogDepth = 1u << 16;
};

// Descriptors and standard requests (descriptors.cpp).
std::vector<uint8_t> build_device_descriptor(const Options& options);
std::span<const uint8_t> configuration_descriptor(InterfaceLayout layout);
uint8_t camera_interface_number(InterfaceLayout layout);
bool endpoint_in_alternate(uint8_t alternate, uint8_t endpoint);
Reply standard_request(CameraState& s, const SetupPacket& setup, std::span<uint8_t> data);

// Registers and camera information (registers.cpp).
void registers_power_up(CameraState& s);
uint8_t register_read(CameraState& s, Bank bank, uint8_t reg);
void register_write(CameraState& s, Bank bank, uint8_t reg, uint8_t value);
std::array<uint8_t, kCameraInfoSize> camera_info(const CameraState& s);
std::string current_patch_name(const CameraState& s);
Reply vendor_read_registers(CameraState& s, const SetupPacket& setup, std::span<uint8_t> data);
Reply vendor_write_registers(CameraState& s, const SetupPacket& setup, std::span<uint8_t> data);
Reply vendor_camera_info(CameraState& s, const SetupPacket& setup, std::span<uint8_t> data);
bool video_powered(const CameraState& s);
unsigned frame_rate_divider(const CameraState& s);

// Storage (storage.cpp).
void storage_load(CameraState& s, const Content& content);
void storage_power_up(CameraState& s);
Reply vendor_storage(CameraState& s, const SetupPacket& setup, std::span<uint8_t> data);
bool storage_reply_pending(const CameraState& s);
Reply storage_bulk_in(CameraState& s, std::span<uint8_t> room);

// Firmware patch (patch.cpp).
Reply vendor_patch_header(CameraState& s, const SetupPacket& setup, std::span<uint8_t> data);
Reply patch_bulk_out(CameraState& s, std::span<const uint8_t> packet);
void patch_reset(CameraState& s);
bool firmware_takes_patch(const CameraState& s);

// Interrupt status (camera.cpp).
void queue_interrupt(CameraState& s, std::vector<uint8_t> packet);

// Video (video.cpp).
void video_stop(CameraState& s);
size_t video_iso_packet(CameraState& s, uint32_t frame, std::span<uint8_t> room);
Reply video_bulk_packet(CameraState& s, std::span<uint8_t> room);

}  // namespace qdcemu
