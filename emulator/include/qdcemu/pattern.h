// The moving test pattern the camera films and its pictures show, and how to read back the sequence number it
// carries (so that a test can check the order of frames after a lossy round trip).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qdcemu {

// Packed RGB, rows top to bottom. A black band on top with a white 16 x 16 block at its left end (to see mirror
// and flip), colour bars that move with the sequence number, and a black band at the bottom whose 8 x 8 blocks
// spell the sequence number, least significant bit first (white = 1), one block per 8 pixels of width, at most 16.
std::vector<uint8_t> test_pattern(unsigned width, unsigned height, uint32_t sequence, unsigned seed = 0,
                                  bool mirror = false, bool flip = false);

// The sequence number spelled by a decoded pattern (mod 2^bits), or nothing when the bottom band is not there.
std::optional<uint32_t> read_pattern_sequence(std::span<const uint8_t> rgb, unsigned width, unsigned height);

}  // namespace qdcemu
