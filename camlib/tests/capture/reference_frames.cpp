// The camera's frames made the way its compressor makes them, decoded by djpeg.
#include "reference_frames.h"

#include <qdcemu/pattern.h>

#include "jpeg_check.h"

#include <jpeglib.h>

#include <cstdio>

namespace capture_test {

// The MJPG test compares this result byte for byte with the driver's frames, so a changed quality
// or restart setting here breaks it.
std::vector<uint8_t> CameraJpeg(unsigned width, unsigned height, uint32_t sequence) {
  const std::vector<uint8_t> rgb = qdcemu::test_pattern(width, height, sequence);
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* data = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &data, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space and overwrite the other settings, so they come
  // after the first and before the quality and restart rows.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 75, TRUE);
  info.restart_in_rows = 1;
  jpeg_start_compress(&info, TRUE);
  for (unsigned y = 0; y < height; ++y) {
    // libjpeg takes a non-const row but only reads it when compressing.
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t{y} * width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // `data` and `size` are final only after jpeg_finish_compress. The library does not free this
  // buffer, hence the separate free after the copy.
  std::vector<uint8_t> jpeg(data, data + size);
  jpeg_destroy_compress(&info);
  std::free(data);
  return jpeg;
}

std::vector<uint8_t> DjpegDecode(const std::vector<uint8_t>& jpeg, unsigned width, unsigned height) {
  return qdcemu::testing::djpeg_rgb(jpeg.data(), jpeg.size(), width, height);
}

std::optional<uint32_t> SequenceOf(const std::vector<uint8_t>& rgb, unsigned width, unsigned height) {
  // Refuses a picture of the wrong size before the pattern is read from it.
  if (rgb.size() != size_t{width} * height * 3) return std::nullopt;
  return qdcemu::read_pattern_sequence(rgb, width, height);
}

int LargestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // 256 is above any real difference of two bytes, at most 255.
  if (a.size() != b.size()) return 256;
  int largest = 0;
  for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(int{a[i]} - int{b[i]}));
  return largest;
}

}  // namespace capture_test
