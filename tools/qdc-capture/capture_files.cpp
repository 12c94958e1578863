// AVI files and pictures of captured frames.
#include "capture_files.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qdccapture {

namespace {

constexpr uint32_t kMjpg = VFW_FOURCC('M', 'J', 'P', 'G');
constexpr uint32_t kUyvy = VFW_FOURCC('U', 'Y', 'V', 'Y');
constexpr uint32_t kYuy2 = VFW_FOURCC('Y', 'U', 'Y', '2');

uint8_t Clamp(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

// One pixel from JPEG's full-range YCbCr.
void PutYuv(uint8_t* rgb, int y, int u, int v) {
  // Chroma is centred on 128, and the factors are scaled by 65536, so 91881 stands for 1.402. With
  // y = 200 and v = 228, e is 100 and red comes to 200 + 140 = 340, which Clamp brings down to
  // 255.
  const int d = u - 128, e = v - 128;
  rgb[0] = Clamp(y + (91881 * e + 32768) / 65536);
  rgb[1] = Clamp(y - (22554 * d + 46802 * e - 32768) / 65536);
  rgb[2] = Clamp(y + (116130 * d + 32768) / 65536);
}

struct JpegError {
  // Must stay the first member: JpegFail gets only the pointer to this manager and casts it back
  // to the whole JpegError to reach the jump buffer.
  jpeg_error_mgr manager;
  jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default one ends the process; the jump
// lets DecodeJpeg give up on one bad frame instead.
void JpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void JpegQuiet(j_common_ptr) {}

// Kept out of the function that calls setjmp, so that nothing in it lives across the jump.
void DecodeRows(jpeg_decompress_struct* info, std::vector<uint8_t>* rgb) {
  jpeg_read_header(info, TRUE);
  // The colour space has to be chosen after the header is read, which sets a default, and before
  // decompression starts, which fixes the output size used below.
  info->out_color_space = JCS_RGB;
  jpeg_start_decompress(info);
  rgb->resize(size_t{info->output_width} * info->output_height * 3);
  while (info->output_scanline < info->output_height) {
    // jpeg_read_scanlines advances output_scanline, so the row's address is worked out afresh on
    // each pass.
    JSAMPROW row = rgb->data() + size_t{info->output_scanline} * info->output_width * 3;
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
}

std::vector<uint8_t> DecodeJpeg(const uint8_t* data, size_t size, uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgb;
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegFail;
  error.manager.output_message = JpegQuiet;
  // setjmp returns 0 when first called and 1 when JpegFail jumps back. It has to come before the
  // first libjpeg call that can fail; info starts zeroed, so destroying it is valid even if
  // creation did not finish.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return {};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  DecodeRows(&info, &rgb);
  // A picture of another size than the format promises counts as a failure, because callers index
  // the result by the format's width and height.
  const bool right = info.output_width == width && info.output_height == height;
  jpeg_destroy_decompress(&info);
  return right ? rgb : std::vector<uint8_t>{};
}

// Least significant byte first, as RIFF wants, whatever the host's byte order: 0x10 is written as
// 10 00 00 00.
void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}
// Copies exactly four characters without a terminator, so shorter codes must be padded with
// spaces, as "DIB " is.
void PutCode(std::vector<uint8_t>& out, const char* code) { out.insert(out.end(), code, code + 4); }
void Patch32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Starts a chunk or list; returns where its size goes.
size_t Open(std::vector<uint8_t>& out, const char* code, const char* listType = nullptr) {
  PutCode(out, code);
  // The size is not known yet, so four zero bytes hold its place until CloseChunk patches them. A
  // list type follows the size field and is therefore counted in it.
  const size_t at = out.size();
  Put32(out, 0);
  if (listType != nullptr) PutCode(out, listType);
  return at;
}
// Chunks must be closed innermost first, since each size runs to the current end of the buffer.
// The size leaves out its own four bytes and the padding: a 5-byte payload records 5 but takes up
// 6. That padding does count in the enclosing list, which is closed later.
void CloseChunk(std::vector<uint8_t>& out, size_t at) {
  Patch32(out, at, static_cast<uint32_t>(out.size() - at - 4));
  if (out.size() % 2 != 0) out.push_back(0);
}

}  // namespace

size_t JpegLength(const uint8_t* data, size_t size) {
  // Starts behind the two bytes of the start marker. With the end marker at bytes 6 and 7 the
  // length is 8, and whatever follows in the frame is left out.
  for (size_t i = 2; i + 1 < size; ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xD9) return i + 2;
  }
  return size;
}

std::vector<uint8_t> ToRgb(const Format& format, const uint8_t* data, size_t size) {
  const uint32_t w = format.width, h = format.height;
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  if (format.compression == kMjpg) return DecodeJpeg(data, JpegLength(data, size), w, h);
  if (format.compression == 0 && format.bitCount == 24) {
    // The size is checked before any row is read, so a short frame gives an empty result and not a
    // partly filled picture.
    if (size < rgb.size()) return {};
    // A bitmap: the bottom row first, pixels blue, green, red.
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* from = data + size_t{h - 1 - y} * w * 3;
      uint8_t* to = rgb.data() + size_t{y} * w * 3;
      for (uint32_t x = 0; x < w; ++x) {
        to[3 * x] = from[3 * x + 2];
        to[3 * x + 1] = from[3 * x + 1];
        to[3 * x + 2] = from[3 * x];
      }
    }
    return rgb;
  }
  if (format.compression == 0 && format.bitCount == 16) {
    if (size < size_t{w} * h * 2) return {};
    for (uint32_t y = 0; y < h; ++y) {
      // Bottom row first here too: with h = 240, output row 0 comes from source row 239.
      const uint8_t* from = data + size_t{h - 1 - y} * w * 2;
      uint8_t* to = rgb.data() + size_t{y} * w * 3;
      for (uint32_t x = 0; x < w; ++x) {
        const uint16_t word = static_cast<uint16_t>(from[2 * x] | from[2 * x + 1] << 8);
        const uint8_t parts[3] = {static_cast<uint8_t>((word >> 10) & 31), static_cast<uint8_t>((word >> 5) & 31),
                                  static_cast<uint8_t>(word & 31)};
        // Repeats the top bits in the low ones so that 5 bits span the full 8-bit range: 31
        // becomes 248 | 7 = 255, 16 becomes 128 | 4 = 132, and 0 stays 0.
        for (int c = 0; c < 3; ++c) to[3 * x + c] = static_cast<uint8_t>(parts[c] << 3 | parts[c] >> 2);
      }
    }
    return rgb;
  }
  if (format.compression == kUyvy || format.compression == kYuy2) {
    // Two neighbouring pixels share one U and one V in 4 bytes, and the loop writes both at once,
    // so an odd width would run past the end of a row.
    if (size < size_t{w} * h * 2 || w % 2 != 0) return {};
    const bool uyvy = format.compression == kUyvy;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* from = data + size_t{y} * w * 2;
      uint8_t* to = rgb.data() + size_t{y} * w * 3;
      for (uint32_t x = 0; x < w; x += 2, from += 4) {
        // UYVY stores U Y0 V Y1 and YUY2 stores Y0 U Y1 V. Rows run from the top in both, so
        // nothing is flipped here.
        const int y0 = uyvy ? from[1] : from[0], y1 = uyvy ? from[3] : from[2];
        const int u = uyvy ? from[0] : from[1], v = uyvy ? from[2] : from[3];
        PutYuv(to + 3 * x, y0, u, v);
        PutYuv(to + 3 * (x + 1), y1, u, v);
      }
    }
    return rgb;
  }
  return {};
}

bool WritePng(const std::string& path, const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height,
              std::string* error) {
  // Also catches the empty vector ToRgb returns for a frame it could not convert.
  if (rgb.size() != size_t{width} * height * 3 || width == 0 || height == 0) {
    *error = "no picture to write";
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back here, so this must be set before the calls below. The
  // null test comes first because png_jmpbuf needs a valid png.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    *error = "libpng could not write " + path;
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, rgb.data() + size_t{y} * width * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool WriteAvi(const std::string& path, const Format& format, const std::vector<Frame>& frames,
              uint32_t microSecondsPerFrame, std::string* error) {
  // The whole file is built in memory, so that chunk sizes can be patched once their contents are
  // known, and is written out in one go at the end.
  const bool mjpg = format.compression == kMjpg;
  const bool bitmap = format.compression == 0;
  const char* chunkCode = bitmap ? "00db" : "00dc";
  uint32_t largest = 0;
  // Takes frames at their full size, before MJPG data is cut, so it is an upper bound for the
  // chunks written below.
  for (const Frame& frame : frames) largest = std::max<uint32_t>(largest, static_cast<uint32_t>(frame.data.size()));

  std::vector<uint8_t> out;
  const size_t riff = Open(out, "RIFF", "AVI ");
  const size_t hdrl = Open(out, "LIST", "hdrl");
  const size_t avih = Open(out, "avih");
  Put32(out, microSecondsPerFrame);
  // Peak bytes per second, multiplied in 64 bits because the product soon exceeds 32: 100000 bytes
  // every 33333 microseconds give 3000030. An interval of 0 writes 0 and avoids the division.
  Put32(out, microSecondsPerFrame != 0 ? static_cast<uint32_t>(uint64_t{largest} * 1000000 / microSecondsPerFrame) : 0);
  Put32(out, 0);
  Put32(out, 0x10);  // has an index
  Put32(out, static_cast<uint32_t>(frames.size()));
  Put32(out, 0);
  Put32(out, 1);
  Put32(out, largest);
  Put32(out, format.width);
  Put32(out, format.height);
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  CloseChunk(out, avih);
  const size_t strl = Open(out, "LIST", "strl");
  const size_t strh = Open(out, "strh");
  PutCode(out, "vids");
  if (bitmap) {
    PutCode(out, "DIB ");
  } else {
    Put32(out, format.compression);
  }
  Put32(out, 0);   // flags
  Put16(out, 0);   // priority
  Put16(out, 0);   // language
  Put32(out, 0);   // initial frames
  // Rate divided by scale is the frame rate: 1000000 / 33333 is about 30 frames per second.
  Put32(out, microSecondsPerFrame);  // scale
  Put32(out, 1000000);               // rate
  Put32(out, 0);                     // start
  Put32(out, static_cast<uint32_t>(frames.size()));
  Put32(out, largest);
  Put32(out, 0xFFFFFFFF);  // quality
  Put32(out, 0);           // sample size
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint16_t>(format.width));
  Put16(out, static_cast<uint16_t>(format.height));
  CloseChunk(out, strh);
  const size_t strf = Open(out, "strf");
  // The stream format is a BITMAPINFOHEADER, which begins with its own size of 40 bytes.
  Put32(out, 40);
  Put32(out, format.width);
  Put32(out, format.height);
  Put16(out, 1);
  Put16(out, static_cast<uint16_t>(format.bitCount));
  Put32(out, format.compression);
  Put32(out, format.imageSize);
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  CloseChunk(out, strf);
  CloseChunk(out, strl);
  CloseChunk(out, hdrl);

  const size_t movi = Open(out, "LIST", "movi");
  const size_t moviStart = movi;  // index offsets count from the list's type code
  std::vector<std::pair<uint32_t, uint32_t>> index;  // offset, size
  for (const Frame& frame : frames) {
    const size_t length = mjpg ? JpegLength(frame.data.data(), frame.data.size()) : frame.data.size();
    // Noted before the chunk is opened, so the offset points at the chunk's code; the first frame
    // gets 4, just behind "movi". The length is the payload alone, without header or padding.
    index.emplace_back(static_cast<uint32_t>(out.size() - (moviStart + 4)), static_cast<uint32_t>(length));
    const size_t chunk = Open(out, chunkCode);
    out.insert(out.end(), frame.data.begin(), frame.data.begin() + static_cast<std::ptrdiff_t>(length));
    CloseChunk(out, chunk);
  }
  CloseChunk(out, movi);
  const size_t idx1 = Open(out, "idx1");
  for (const auto& [offset, size] : index) {
    PutCode(out, chunkCode);
    Put32(out, 0x10);  // key frame
    Put32(out, offset);
    Put32(out, size);
  }
  CloseChunk(out, idx1);
  // Closed last, so that its size covers the headers, the frames and the index.
  CloseChunk(out, riff);

  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  // A file that cannot be opened and a short write are reported alike; a short write can leave a
  // partial file behind.
  if (!file || std::fwrite(out.data(), 1, out.size(), file.get()) != out.size()) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace qdccapture
