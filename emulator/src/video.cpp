// Live video: while the registers power the video path, the camera films its test pattern at the size the
// compressor registers give, compresses each frame to JPEG and sends it on the isochronous endpoint (payload and
// 16-bit sum trailer per packet, each frame ending a packet's payload, zero-length packets between frames) or, on
// the bulk alternate, on bulk IN. Frames are paced by the bus's 1 ms frame counter at the rate the sensor clock
// dividers select (30, 15 or 7.5 frames a second).
#include <qdcemu/pattern.h>

#include "jpeg.h"
#include "state.h"

#include <algorithm>
#include <cstring>

namespace qdcemu {
namespace {

constexpr int kQuality = 75;
constexpr unsigned kSensorRate = 30;  // frames a second with the clock undivided

struct FrameSize {
  unsigned width, height;
};

std::optional<FrameSize> compressor_size(const CameraState& s) {
  const auto& vc = s.regs.bank[static_cast<uint8_t>(Bank::VideoCompressor)];
  const unsigned w = vc[reg::kVcWidth] * 4u, h = vc[reg::kVcHeight] * 4u;
  if (w < 16 || h < 16) return std::nullopt;
  return FrameSize{w, h};
}

bool make_frame(CameraState& s, FrameSize size) {
  const uint8_t orientation = s.regs.bank[static_cast<uint8_t>(Bank::VideoProcessor)][reg::kVpOrientation];
  const auto rgb = test_pattern(size.width, size.height, s.video.sequence, 0, (orientation & 0x04) != 0,
                                (orientation & 0x40) != 0);
  const size_t raw_limit = static_cast<size_t>(size.width) * size.height * 2 + 608;
  auto jpeg = encode_jpeg(rgb, size.width, size.height, kQuality, s.faults.oversize_frames ? raw_limit + 4096 : 0);
  if (jpeg.empty()) return false;
  if (s.faults.leading_d9) jpeg.insert(jpeg.begin(), 0xD9);
  s.video.frame = std::move(jpeg);
  s.video.pos = 0;
  s.video.in_frame = true;
  ++s.video.sequence;
  ++s.video.stats.frames_started;
  s.video.stats.width = static_cast<uint16_t>(size.width);
  s.video.stats.height = static_cast<uint16_t>(size.height);
  return true;
}

// Whether the next frame is due at bus frame `now`; starts it when it is.
bool start_due_frame(CameraState& s, uint32_t now) {
  VideoState& v = s.video;
  const auto size = compressor_size(s);
  if (!video_powered(s) || !size) {
    v.have_due = false;
    return false;
  }
  const unsigned divider = frame_rate_divider(s);
  const uint64_t period_x30 = 1000ull * divider;  // frame period in 1/30 ms
  if (!v.have_due || v.run_divider != divider) {
    v.have_due = true;
    v.run_divider = divider;
    v.base_frame = now;
    v.frames_in_run = 0;
  }
  const uint64_t due_x30 = v.frames_in_run * period_x30;
  const uint64_t elapsed_x30 = static_cast<uint64_t>(static_cast<uint32_t>(now - v.base_frame)) * kSensorRate;
  if (elapsed_x30 < due_x30) return false;
  if (elapsed_x30 >= due_x30 + period_x30) {
    // The host stopped listening for a while: frames it missed are not owed; the run starts again now.
    v.base_frame = now;
    v.frames_in_run = 0;
  }
  if (!make_frame(s, *size)) return false;
  ++v.frames_in_run;
  return true;
}

void finish_frame_if_done(CameraState& s) {
  if (s.video.pos >= s.video.frame.size()) {
    s.video.in_frame = false;
    s.video.frame.clear();
    s.video.pos = 0;
    ++s.video.stats.frames_completed;
  }
}

}  // namespace

void video_stop(CameraState& s) {
  VideoState& v = s.video;
  v.in_frame = false;
  v.frame.clear();
  v.pos = 0;
  v.have_due = false;
  v.bulk_zlp_due = false;
}

size_t video_iso_packet(CameraState& s, uint32_t frame, std::span<uint8_t> room) {
  VideoState& v = s.video;
  const uint8_t alt = s.usb.alternate;
  const size_t max_packet = std::min<size_t>(room.size(), kIsoPacketSizes[alt]);
  if (max_packet < 3 || s.faults.silent || s.faults.no_video || (!v.in_frame && !start_due_frame(s, frame))) {
    ++v.stats.empty_packets;
    return 0;
  }
  size_t chunk = std::min(max_packet - 2, v.frame.size() - v.pos);
  // Only the frame's last packet may end in FF D9: the host takes that pair at a packet's end as the frame end.
  if (v.pos + chunk < v.frame.size() && chunk >= 2 && v.frame[v.pos + chunk - 2] == 0xFF &&
      v.frame[v.pos + chunk - 1] == 0xD9)
    --chunk;
  std::copy_n(v.frame.data() + v.pos, chunk, room.data());
  uint16_t sum = iso_payload_sum(room.first(chunk));
  ++v.packet_count;
  if (s.faults.corrupt_trailer_every && v.packet_count % s.faults.corrupt_trailer_every == 0) sum ^= 0x5A5A;
  if (s.faults.corrupt_payload_every && v.packet_count % s.faults.corrupt_payload_every == 0) room[0] ^= 0x01;
  room[chunk] = static_cast<uint8_t>(sum);
  room[chunk + 1] = static_cast<uint8_t>(sum >> 8);
  v.pos += chunk;
  ++v.stats.data_packets;
  finish_frame_if_done(s);
  return chunk + 2;
}

// Bulk video carries no trailer; a frame that ends on a full packet is closed with a zero-length packet so that
// the host's transfer ends with the frame. Between frames the endpoint naks.
Reply video_bulk_packet(CameraState& s, std::span<uint8_t> room) {
  VideoState& v = s.video;
  if (v.bulk_zlp_due) {
    v.bulk_zlp_due = false;
    return ack(0);
  }
  if (room.empty() || s.faults.no_video || (!v.in_frame && !start_due_frame(s, v.last_sof))) return nak();
  const size_t chunk = std::min(room.size(), v.frame.size() - v.pos);
  std::copy_n(v.frame.data() + v.pos, chunk, room.data());
  v.pos += chunk;
  ++v.stats.data_packets;
  if (v.pos >= v.frame.size() && chunk == room.size()) v.bulk_zlp_due = true;
  finish_frame_if_done(s);
  return ack(chunk);
}

uint16_t iso_payload_sum(std::span<const uint8_t> payload) {
  uint16_t sum = 0;
  for (uint8_t b : payload) sum = static_cast<uint16_t>(sum + b);
  return sum;
}

}  // namespace qdcemu
