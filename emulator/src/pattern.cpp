// The moving test pattern and the reading of the sequence number it carries.
#include <qdcemu/pattern.h>

#include <algorithm>

namespace qdcemu {
namespace {

constexpr unsigned kBand = 16;    // height of the top and bottom bands
constexpr unsigned kBlock = 8;    // size of one sequence bit
constexpr unsigned kMaxBits = 16;

constexpr uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                 {235, 16, 235}, {235, 16, 16},   {16, 16, 235},  {64, 64, 64}};

// A 100-pixel row holds 12 bits and 128 pixels or more hold 16, so only the sequence's low bits
// are drawn.
unsigned bit_count(unsigned width) { return std::min(kMaxBits, width / kBlock); }

void pixel(unsigned x, unsigned y, unsigned w, unsigned h, uint32_t seq, unsigned seed, uint8_t out[3]) {
  // Frames under 48 rows have no bands and so carry no sequence; read_pattern_sequence applies the
  // same limit.
  const bool bands = h >= 3 * kBand;
  if (bands && y < kBand) {
    // The white square marks the scene's top left corner, so its place in the frame shows
    // mirroring and flipping.
    const uint8_t v = (x < kBand) ? 255 : 0;
    out[0] = out[1] = out[2] = v;
    return;
  }
  if (bands && y >= h - kBand) {
    const unsigned row = y - (h - kBand);
    const unsigned bit = x / kBlock;
    uint8_t v = 0;
    // Bits run from the least significant at the left, in rows 4 to 11 of the band.
    if (row >= kBlock / 2 && row < kBlock / 2 + kBlock && bit < bit_count(w)) v = ((seq >> bit) & 1) ? 255 : 0;
    out[0] = out[1] = out[2] = v;
    return;
  }
  // At width 320 each sequence step moves the bars 10 pixels left, so sequence 3 gives a shift of
  // 30 and x = 10 falls in bar 1.
  const unsigned shift = (seq * std::max(1u, w / 32)) % w;
  const unsigned bar = ((x + shift) % w) * 8 / w;
  const auto& c = kBars[(bar + seed) % 8];
  out[0] = c[0];
  out[1] = c[1];
  out[2] = c[2];
}

}  // namespace

std::vector<uint8_t> test_pattern(unsigned width, unsigned height, uint32_t sequence, unsigned seed, bool mirror,
                                  bool flip) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      // The sensor sees the scene; mirror and flip change where each scene point lands in the frame.
      const unsigned sx = mirror ? width - 1 - x : x, sy = flip ? height - 1 - y : y;
      pixel(sx, sy, width, height, sequence, seed, &rgb[(static_cast<size_t>(y) * width + x) * 3]);
    }
  return rgb;
}

// Expects an unmirrored, unflipped frame and returns at most 16 bits, so sequence 65536 reads as
// 0.
std::optional<uint32_t> read_pattern_sequence(std::span<const uint8_t> rgb, unsigned width, unsigned height) {
  if (height < 3 * kBand || rgb.size() < static_cast<size_t>(width) * height * 3) return std::nullopt;
  const unsigned y0 = height - kBand + kBlock / 2;
  uint32_t seq = 0;
  for (unsigned bit = 0; bit < bit_count(width); ++bit) {
    unsigned sum = 0, n = 0;
    // Averaging only the inner 4 by 4 pixels of each block keeps blurred edges from tipping the
    // threshold.
    for (unsigned y = y0 + 2; y < y0 + kBlock - 2; ++y)
      for (unsigned x = bit * kBlock + 2; x < bit * kBlock + kBlock - 2; ++x, ++n) {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        sum += (p[0] + p[1] + p[2]) / 3;
      }
    if (sum / n > 128) seq |= 1u << bit;
  }
  return seq;
}

}  // namespace qdcemu
