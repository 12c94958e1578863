// JPEG encoding and decoding for the camera's compressor and content, over the libjpeg 6b interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qdcemu {

// Packed RGB to a baseline JPEG with a restart-interval marker, as the camera's compressor writes them. With
// `at_least` the file is padded with application segments of zeros up to that size. Empty on failure.
std::vector<uint8_t> encode_jpeg(std::span<const uint8_t> rgb, unsigned width, unsigned height, int quality,
                                 size_t at_least = 0);

struct DecodedImage {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// Any JPEG to packed RGB; false when the data is not a picture libjpeg can read.
bool decode_jpeg(std::span<const uint8_t> jpeg, DecodedImage& out);

// Box-filtered reduction of packed RGB to a thumbnail in blue, green, red order.
std::vector<uint8_t> make_thumbnail_bgr(std::span<const uint8_t> rgb, unsigned width, unsigned height,
                                        unsigned thumb_width, unsigned thumb_height);

}  // namespace qdcemu
