// The camera chip's five register banks as the host reads and writes them, the camera information block, and
// what the registers decide about power, sensor readiness and video.
#include "state.h"

#include <algorithm>
#include <cstdio>

namespace qdcemu {
namespace {

constexpr uint8_t kStateBooting = 1, kStateReady = 4, kStateSwitched = 5;
constexpr uint8_t kAsicSensorPower = 0x08;  // part of the idle (0x0D) and video (0xCD) power modes
constexpr uint8_t kAsicVideoClocks = 0xC0;  // only in the video power mode; bit 7 drops while clocks change

uint8_t& cell(CameraState& s, Bank bank, uint8_t reg) { return s.regs.bank[static_cast<uint8_t>(bank)][reg]; }
uint8_t cell(const CameraState& s, Bank bank, uint8_t reg) { return s.regs.bank[static_cast<uint8_t>(bank)][reg]; }

bool read_only(Bank bank, uint8_t reg) {
  switch (bank) {
    case Bank::System:
      return reg == reg::kSystemState;
    case Bank::VideoProcessor:
      return reg == reg::kVpStatus || reg == reg::kVpSensorType || reg == reg::kVpSensorVariant ||
             reg == reg::kVpPatchName;
    case Bank::Asic:
      return reg >= reg::kAsicId && reg < reg::kAsicId + 3;
    default:
      return false;
  }
}

bool sensor_ready(const CameraState& s) {
  return !s.faults.sensor_never_ready && (cell(s, Bank::Asic, reg::kAsicPower) & kAsicSensorPower) != 0;
}

uint8_t system_state(CameraState& s) {
  RegisterState& r = s.regs;
  if (r.boot_reads_left > 0) {
    --r.boot_reads_left;
    return kStateBooting;
  }
  if (r.mode_switch_asked && !r.mode_switched && !s.faults.ignore_mode_switch) {
    if (r.mode_switch_reads_left > 0) {
      --r.mode_switch_reads_left;
      return kStateReady;
    }
    r.mode_switched = true;
  }
  return r.mode_switched ? kStateSwitched : kStateReady;
}

void log_write(CameraState& s, Bank bank, uint8_t reg, uint8_t value) {
  // A full log drops its older half, so that a long run keeps its latest entries at little cost.
  if (s.register_log.size() >= CameraState::kLogDepth)
    s.register_log.erase(s.register_log.begin(), s.register_log.begin() + CameraState::kLogDepth / 2);
  s.register_log.push_back({bank, reg, value});
}

bool valid_bank(uint8_t b) { return b < kBankCount; }

}  // namespace

void registers_power_up(CameraState& s) {
  RegisterState& r = s.regs;
  for (auto& bank : r.bank) bank.fill(0);
  r.boot_reads_left = s.options.boot_reads;
  r.mode_switch_reads_left = 0;
  r.mode_switch_asked = false;
  r.mode_switched = false;
  r.patch_name_pos = 0;
  cell(s, Bank::VideoProcessor, reg::kVpSensorType) = s.options.sensor_type;
  cell(s, Bank::VideoProcessor, reg::kVpSensorVariant) = s.options.sensor_variant;
  cell(s, Bank::Asic, reg::kAsicPower) = 0x01;  // lowest power mode until the host chooses one
  for (int i = 0; i < 3; ++i) cell(s, Bank::Asic, static_cast<uint8_t>(reg::kAsicId + i)) = s.options.asic_id[i];
}

std::string current_patch_name(const CameraState& s) {
  if (!s.patch.running_version) return s.options.patch_name;
  char text[32];
  std::snprintf(text, sizeof text, "VP5 patch v%02x.%02x", (*s.patch.running_version)[0],
                (*s.patch.running_version)[1]);
  return text;
}

uint8_t register_read(CameraState& s, Bank bank, uint8_t reg) {
  if (bank == Bank::System && reg == reg::kSystemState) return system_state(s);
  if (bank == Bank::VideoProcessor && reg == reg::kVpStatus) {
    uint8_t v = static_cast<uint8_t>(cell(s, bank, reg) & ~kVpSensorReady);
    return sensor_ready(s) ? static_cast<uint8_t>(v | kVpSensorReady) : v;
  }
  if (bank == Bank::VideoProcessor && reg == reg::kVpPatchName) {
    // A character port: each read gives the next character, 0 after the last, and then starts over.
    const std::string name = current_patch_name(s);
    if (s.regs.patch_name_pos >= name.size()) {
      s.regs.patch_name_pos = 0;
      return 0;
    }
    return static_cast<uint8_t>(name[s.regs.patch_name_pos++]);
  }
  return cell(s, bank, reg);
}

void register_write(CameraState& s, Bank bank, uint8_t reg, uint8_t value) {
  log_write(s, bank, reg, value);
  if (read_only(bank, reg)) return;
  cell(s, bank, reg) = value;
  if (bank == Bank::System && reg == reg::kSystemMode && value == 1 && s.options.firmware_level >= 5 &&
      !s.regs.mode_switch_asked) {
    // Firmware of level 5 or more switches into its working mode; older firmware keeps the value and ignores it.
    s.regs.mode_switch_asked = true;
    s.regs.mode_switch_reads_left = s.options.mode_switch_reads;
  }
}

bool video_powered(const CameraState& s) {
  const uint8_t power = cell(s, Bank::Asic, reg::kAsicPower);
  return (power & kAsicVideoClocks) == kAsicVideoClocks && sensor_ready(s) &&
         (cell(s, Bank::VideoProcessor, reg::kVpRateHold) & 0x80) == 0;
}

// The sensor clock dividers select the frame rate: divided by 1, 2 or 4 the sensor gives 30, 15 or 7.5 frames a
// second. Both families' divider triples are recognised; any other setting runs at 15.
unsigned frame_rate_divider(const CameraState& s) {
  const uint8_t a = cell(s, Bank::Asic, reg::kAsicClock0), b = cell(s, Bank::Asic, reg::kAsicClock0 + 1),
                c = cell(s, Bank::Asic, reg::kAsicClock0 + 2);
  struct Row {
    uint8_t a, b, c;
    unsigned divider;
  };
  static constexpr Row kRows[] = {{1, 0, 1, 1}, {5, 2, 2, 1}, {3, 1, 3, 2}, {11, 5, 5, 2}, {7, 3, 7, 4}, {23, 11, 11, 4}};
  for (const Row& r : kRows)
    if (r.a == a && r.b == b && r.c == c) return r.divider;
  return 2;
}

std::array<uint8_t, kCameraInfoSize> camera_info(const CameraState& s) {
  std::array<uint8_t, kCameraInfoSize> info{};
  // A patched camera reports the patch's version, so that the little-endian reading of bytes 0-1 is
  // major << 8 | minor.
  if (s.patch.running_version) {
    info[0] = (*s.patch.running_version)[1];
    info[1] = (*s.patch.running_version)[0];
  } else {
    info[0] = s.options.firmware_version[0];
    info[1] = s.options.firmware_version[1];
  }
  put_be16(&info[2], s.options.firmware_level);
  return info;
}

// IN 0x81: wValue = register << 8 | bank; wLength bytes from the register on (1-255, within the bank).
Reply vendor_read_registers(CameraState& s, const SetupPacket& setup, std::span<uint8_t> data) {
  const uint8_t bank = setup.wValue & 0xFF, reg = setup.wValue >> 8;
  const size_t count = setup.wLength;
  if (!valid_bank(bank) || count == 0 || count > 255 || reg + count > 256 || data.size() < count) return stall();
  for (size_t i = 0; i < count; ++i) data[i] = register_read(s, static_cast<Bank>(bank), static_cast<uint8_t>(reg + i));
  return ack(count);
}

// OUT 0x01: a block from a register on, or (bank byte | 0x08) a list of {register, value} pairs applied in order.
Reply vendor_write_registers(CameraState& s, const SetupPacket& setup, std::span<uint8_t> data) {
  const uint8_t bank_byte = setup.wValue & 0xFF;
  const size_t length = std::min<size_t>(setup.wLength, data.size());
  if (bank_byte & kPairListFlag) {
    const uint8_t bank = bank_byte & ~kPairListFlag;
    if (!valid_bank(bank) || length % 2 != 0 || length / 2 > 255) return stall();
    for (size_t i = 0; i < length; i += 2) register_write(s, static_cast<Bank>(bank), data[i], data[i + 1]);
    return ack(length);
  }
  const uint8_t reg = setup.wValue >> 8;
  if (!valid_bank(bank_byte) || length == 0 || length > 255 || reg + length > 256) return stall();
  for (size_t i = 0; i < length; ++i) register_write(s, static_cast<Bank>(bank_byte), static_cast<uint8_t>(reg + i), data[i]);
  return ack(length);
}

// IN 0x84: the camera information block; selector 0 is the only one the camera knows.
Reply vendor_camera_info(CameraState& s, const SetupPacket& setup, std::span<uint8_t> data) {
  if ((setup.wValue & 0xFF) != 0) return stall();
  const auto info = camera_info(s);
  const size_t n = std::min<size_t>({info.size(), setup.wLength, data.size()});
  std::copy_n(info.begin(), n, data.begin());
  return ack(n);
}

}  // namespace qdcemu
