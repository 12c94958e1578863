// Firmware patch acceptance: the header on endpoint 0, the image on bulk OUT, the checksum check, the
// acknowledgement on the interrupt endpoint, and the patched firmware that runs after the next reset.
#include "state.h"

#include <algorithm>

namespace qdcemu {
namespace {

constexpr size_t kLengthOffset = 99;  // big-endian u16: image length including its first 6 bytes
constexpr size_t kPayloadOffset = 6;

// Checks the received image as the firmware loader does: the image length inside the image must fit what was
// sent, and the checksum over its payload must equal both the one in the header (bytes 8-9, little-endian) and
// the one inside the image (bytes 4-5, big-endian).
void judge(CameraState& s) {
  PatchRecord& r = s.patch.record;
  r.complete = true;
  bool good = r.image.size() >= kLengthOffset + 2;
  if (good) {
    const size_t length = get_be16(&r.image[kLengthOffset]);
    good = length >= kPayloadOffset && length <= r.image.size();
    if (good) {
      const uint8_t marker[2] = {r.image[2], r.image[3]};
      r.computed_checksum = patch_checksum(std::span(r.image).subspan(kPayloadOffset, length - kPayloadOffset), marker);
      const uint16_t in_header = static_cast<uint16_t>(r.header[8] | r.header[9] << 8);
      good = in_header == r.computed_checksum && get_be16(&r.image[4]) == r.computed_checksum;
    }
  }
  if (s.faults.refuse_patch) good = false;
  r.accepted = good;
  if (good) s.patch.pending_version = std::array<uint8_t, 2>{r.header[4], r.header[5]};
  if (!s.faults.withhold_patch_ack)
    queue_interrupt(s, {intr::kPatchAck, 0, static_cast<uint8_t>(good ? 1 : 0), 0, 0, 0});
}

}  // namespace

uint16_t patch_checksum(std::span<const uint8_t> payload, const uint8_t marker[2], uint16_t initial) {
  uint8_t c = static_cast<uint8_t>(initial);
  if (payload.empty()) return c;
  for (uint8_t b : payload) c ^= b;
  if (!(marker[0] == '5' && marker[1] == '2')) ++c;
  return c;
}

bool firmware_takes_patch(const CameraState& s) {
  if (s.patch.running_version) return false;
  const uint16_t v = static_cast<uint16_t>(s.options.firmware_version[0] | s.options.firmware_version[1] << 8);
  return v == 0x0101 || v == 0x0201 || v == 0x0301;
}

// OUT 0x06: the 10-byte header announces the image that follows on bulk OUT. Only firmware that takes a patch
// accepts it; a new header starts the upload over.
Reply vendor_patch_header(CameraState& s, const SetupPacket& setup, std::span<uint8_t> data) {
  if (setup.wValue != 0 || setup.wLength != kPatchHeaderSize || data.size() < kPatchHeaderSize ||
      !firmware_takes_patch(s))
    return stall();
  PatchRecord& r = s.patch.record;
  r = PatchRecord{};
  r.header_received = true;
  std::copy_n(data.begin(), kPatchHeaderSize, r.header.begin());
  r.announced_length = get_be16(&r.header[2]);
  if (r.announced_length == 0) judge(s);
  return ack(kPatchHeaderSize);
}

// Bulk OUT: image bytes while an upload is under way (the zeros that fill the last packet are dropped); any
// other data on this pipe is taken and thrown away.
Reply patch_bulk_out(CameraState& s, std::span<const uint8_t> packet) {
  PatchRecord& r = s.patch.record;
  if (r.header_received && !r.complete) {
    const size_t n = std::min(packet.size(), static_cast<size_t>(r.announced_length) - r.image.size());
    r.image.insert(r.image.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
    if (r.image.size() == r.announced_length) judge(s);
  }
  return ack(packet.size());
}

// A reset restarts the controller: an accepted patch now runs; an upload that did not finish is forgotten.
void patch_reset(CameraState& s) {
  if (s.patch.pending_version) {
    s.patch.running_version = s.patch.pending_version;
    s.patch.pending_version.reset();
  }
  if (!s.patch.record.complete) s.patch.record = PatchRecord{};
}

}  // namespace qdcemu
