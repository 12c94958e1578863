// What the emulated camera sends for a frame, made independently of the library: its test pattern for a sequence
// number, compressed as the camera's compressor does (baseline, quality 75, a restart interval every row), and
// that picture as djpeg decodes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace capture_test {

std::vector<uint8_t> CameraJpeg(unsigned width, unsigned height, uint32_t sequence);
// Packed RGB rows from the top, as djpeg writes them; empty when djpeg failed.
std::vector<uint8_t> DjpegDecode(const std::vector<uint8_t>& jpeg, unsigned width, unsigned height);
// The sequence number a picture (packed RGB from the top) spells.
std::optional<uint32_t> SequenceOf(const std::vector<uint8_t>& rgb, unsigned width, unsigned height);
// The largest difference of one colour value between two pictures of the same size (256 when sizes differ).
int LargestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace capture_test
