// Decoding for the tests, straight through libjpeg (what a host would do with the camera's frames and pictures) or
// by the djpeg tool, and plain encoding of reference pictures.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <jpeglib.h>

namespace qdcemu::testing {

// Decodes and encodes JPEG data in memory through libjpeg so that tests can look at pixels.
// libjpeg reports a fatal error through a callback that must not return, so decode installs one
// that jumps back into decode, which frees the decompressor and returns an empty Picture with ok
// false. The work that can fail sits in decode_body, which fills a Picture owned by decode.
// encode_plain keeps libjpeg's stock handler, which ends the process on a fatal error.
struct Picture {
  bool ok = false;
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

namespace detail {
struct Error {
  // Must stay the first member, because fail casts the address of the error manager back to the
  // whole struct.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
inline void fail(j_common_ptr c) { std::longjmp(reinterpret_cast<Error*>(c->err)->jump, 1); }
inline void quiet(j_common_ptr) {}

inline void decode_body(jpeg_decompress_struct& c, const uint8_t* data, size_t size, Picture& out) {
  jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  out.width = c.output_width;
  out.height = c.output_height;
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<size_t>(c.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  // Damage that libjpeg can paper over raises only a warning, so a picture may have its full size
  // and pixels and still not be ok.
  out.ok = c.err->num_warnings == 0;
}
}  // namespace detail

inline Picture decode(const std::vector<uint8_t>& jpeg) {
  Picture out;
  jpeg_decompress_struct c;
  detail::Error err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = detail::fail;
  err.mgr.output_message = detail::quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return Picture{};
  }
  jpeg_create_decompress(&c);
  detail::decode_body(c, jpeg.data(), jpeg.size(), out);
  jpeg_destroy_decompress(&c);
  return out;
}

// A plain encoding as other encoders write it: no restart interval.
inline std::vector<uint8_t> encode_plain(const std::vector<uint8_t>& rgb, unsigned width, unsigned height) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + static_cast<size_t>(c.next_scanline) * width * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The buffer was allocated by libjpeg with malloc, so the bytes are copied out before free
  // releases it.
  std::vector<uint8_t> bytes(out, out + size);
  free(out);
  return bytes;
}

// djpeg's decoding of a JPEG: packed RGB rows from the top; empty when djpeg refuses it or its size is not
// width x height.
inline std::vector<uint8_t> djpeg_rgb(const uint8_t* jpeg, size_t length, unsigned width, unsigned height) {
  // A folder of its own for each call, so that threads of one process never share one.
  static std::atomic<unsigned> calls{0};
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qdc-djpeg-" + std::to_string(::getpid()) + "-" + std::to_string(calls++));
  std::filesystem::create_directories(dir);
  const auto in = dir / "frame.jpg";
  const auto out = dir / "frame.ppm";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(length));
  const std::string command = "djpeg -pnm -outfile " + out.string() + " " + in.string() + " 2>/dev/null";
  std::vector<uint8_t> rgb;
  if (std::system(command.c_str()) == 0) {
    std::ifstream file(out, std::ios::binary);
    std::string magic;
    unsigned w = 0, h = 0, maximum = 0;
    file >> magic >> w >> h >> maximum;
    file.get();
    rgb.assign(std::istreambuf_iterator<char>(file), {});
    if (magic != "P6" || w != width || h != height || rgb.size() != size_t{w} * h * 3) rgb.clear();
  }
  std::filesystem::remove_all(dir);
  return rgb;
}

}  // namespace qdcemu::testing
