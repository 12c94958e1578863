// What the video path's tests share: formats by their fields, the library's bottom-up bitmaps turned into packed
// RGB rows from the top, and how far two pictures lie apart.
#pragma once

#include "formats.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace video_test {

// A format with the image size the library's size table gives it.
inline VideoFormatRecord SizedFormat(uint16_t w, uint16_t h, uint8_t bits, uint32_t compression, uint32_t period = 33) {
  VideoFormatRecord f{};
  f.Width = w;
  f.Height = h;
  f.BitCount = bits;
  f.Compression = compression;
  f.ImageSize = Format_ImageSize(compression, bits, w, h);
  f.FramePeriod = period;
  return f;
}

// A bottom-up BGR bitmap as packed RGB rows from the top.
inline std::vector<uint8_t> FromBottomUpBgr(const uint8_t* bgr, unsigned width, unsigned height) {
  std::vector<uint8_t> rgb(size_t{width} * height * 3);
  for (unsigned y = 0; y < height; ++y) {
    const uint8_t* row = bgr + size_t{height - 1 - y} * width * 3;
    for (unsigned x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t{y} * width + x) * 3];
      p[0] = row[x * 3 + 2];
      p[1] = row[x * 3 + 1];
      p[2] = row[x * 3 + 0];
    }
  }
  return rgb;
}

inline int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = a.size() == b.size() ? 0 : 256;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

inline double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 256;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / a.size();
}

}  // namespace video_test
