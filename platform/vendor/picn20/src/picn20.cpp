// picn20: one baseline MJPEG frame decoded into the output a video application asked for, over libjpeg.
// The caller describes the frame and the output in a parameter block; phase 1 checks the description and reads the
// frame's size, phase 2 decodes into the output buffer, phase 4 ends the call. Nothing is kept between calls.
#include <picn20.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#define PICN20_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

uint32_t Read32(const uint8_t* block, unsigned at) {
  uint32_t value;
  std::memcpy(&value, block + at, sizeof value);
  return value;
}

void Write32(uint8_t* block, unsigned at, uint32_t value) { std::memcpy(block + at, &value, sizeof value); }

const uint8_t* ReadPointer(const uint8_t* block, unsigned at) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(Read32(block, at)));
}

int32_t Fail(uint8_t* block, int32_t status) {
  Write32(block, PICN20_AT_STATUS, static_cast<uint32_t>(status));
  return PICN20_ERROR;
}

constexpr uint32_t FourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

enum class Output { Bgr24, Rgb555, Uyvy, Yuy2 };

struct Request {
  const uint8_t* frame = nullptr;
  size_t frameLength = 0;
  Output output = Output::Bgr24;
};

// The fields every phase relies on: block header, operation, frame range and output description.
bool ReadRequest(const uint8_t* block, Request& request) {
  if (Read32(block, PICN20_AT_BLOCK_SIZE) != PICN20_BLOCK_SIZE || block[PICN20_AT_HEADER_0] != 20 ||
      block[PICN20_AT_HEADER_1] != 1 || Read32(block, PICN20_AT_OPERATION) != PICN20_OPERATION_DECODE) {
    return false;
  }
  const uint8_t* start = ReadPointer(block, PICN20_AT_FRAME_START);
  const uint8_t* end = ReadPointer(block, PICN20_AT_FRAME_END);
  if (start == nullptr || end <= start || ReadPointer(block, PICN20_AT_FRAME_START_2) != start ||
      ReadPointer(block, PICN20_AT_FRAME_END_2) != end) {
    return false;
  }
  request.frame = start;
  request.frameLength = static_cast<size_t>(end - start);

  const uint32_t bits = Read32(block, PICN20_AT_OUTPUT_BITS);
  switch (Read32(block, PICN20_AT_OUTPUT_CLASS)) {
    case PICN20_CLASS_RGB:
      if (bits != 24 && bits != 16) return false;
      request.output = bits == 24 ? Output::Bgr24 : Output::Rgb555;
      return true;
    case PICN20_CLASS_YUV:
      switch (Read32(block, PICN20_AT_OUTPUT_FOURCC)) {
        case FourCC('U', 'Y', 'V', 'Y'): request.output = Output::Uyvy; return true;
        case FourCC('Y', 'U', 'Y', '2'): request.output = Output::Yuy2; return true;
        default: return false;
      }
    default:
      return false;
  }
}

size_t BytesPerPixel(Output output) { return output == Output::Bgr24 ? 3 : 2; }

// libjpeg's errors end the decode through a jump back into the phase; a frame cut short is an error too, since
// what libjpeg would fill in for the missing part is not the camera's picture.
struct ErrorTrap {
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

void OnError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorTrap*>(info->err)->back, 1); }

void OnMessage(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) OnError(info);
}

// One decode from the frame's header to its last row. The decompressor lives only within this call, so a failed
// phase leaves nothing behind.
class Decoder {
 public:
  Decoder() {
    info_.err = jpeg_std_error(&trap_.manager);
    trap_.manager.error_exit = OnError;
    trap_.manager.emit_message = OnMessage;
    jpeg_create_decompress(&info_);
  }
  ~Decoder() { jpeg_destroy_decompress(&info_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes the whole frame into `out`, which holds width x height pixels of the output; false when the frame is
  // not a readable picture of that size.
  bool Decode(const Request& request, uint32_t width, uint32_t height, uint8_t* out) {
    if (setjmp(trap_.back) != 0) return false;
    if (!Start(request) || info_.image_width != width || info_.image_height != height) return false;
    const bool yuv = request.output == Output::Uyvy || request.output == Output::Yuy2;
    const bool bgr = request.output == Output::Bgr24;
    // BGR rows come straight out of the decoder into the bitmap; the other outputs go through one row.
    info_.out_color_space = yuv ? JCS_YCbCr : bgr ? JCS_EXT_BGR : JCS_RGB;
    jpeg_start_decompress(&info_);
    if (info_.output_components != 3) return false;
    if (!bgr) row_.resize(size_t{width} * 3);
    const size_t stride = size_t{width} * BytesPerPixel(request.output);
    while (info_.output_scanline < height) {
      const size_t y = info_.output_scanline;
      // Bitmaps are stored bottom row first; the YUV layouts top row first.
      uint8_t* target = out + (yuv ? y : height - 1 - y) * stride;
      JSAMPROW row = bgr ? target : row_.data();
      jpeg_read_scanlines(&info_, &row, 1);
      if (!bgr) WriteRow(request.output, row_.data(), width, target);
    }
    jpeg_abort_decompress(&info_);  // bytes after the end of the picture are not the decoder's concern
    return true;
  }

 private:
  bool Start(const Request& request) {
    jpeg_mem_src(&info_, const_cast<unsigned char*>(request.frame), static_cast<unsigned long>(request.frameLength));
    if (jpeg_read_header(&info_, TRUE) != JPEG_HEADER_OK) return false;
    return info_.image_width > 0 && info_.image_height > 0 && info_.num_components == 3;
  }

  static uint8_t StudioLuma(uint8_t y) { return static_cast<uint8_t>(16 + (y * 219 + 127) / 255); }
  static uint8_t StudioChroma(unsigned c) {
    return static_cast<uint8_t>(128 + ((static_cast<int>(c) - 128) * 224 + (c >= 128 ? 127 : -127)) / 255);
  }

  static void WriteRow(Output output, const uint8_t* in, size_t width, uint8_t* out) {
    switch (output) {
      case Output::Bgr24:  // decoded in place
        return;
      case Output::Rgb555:
        for (size_t x = 0; x < width; ++x, in += 3, out += 2) {
          const uint16_t pixel = static_cast<uint16_t>((in[0] >> 3) << 10 | (in[1] >> 3) << 5 | in[2] >> 3);
          out[0] = static_cast<uint8_t>(pixel);
          out[1] = static_cast<uint8_t>(pixel >> 8);
        }
        return;
      case Output::Uyvy:
      case Output::Yuy2:
        // Two pixels share one chroma pair, the average of theirs; an odd last pixel pairs with itself.
        for (size_t x = 0; x < width; x += 2, out += 4) {
          const uint8_t* a = in + x * 3;
          const uint8_t* b = x + 1 < width ? a + 3 : a;
          const uint8_t y0 = StudioLuma(a[0]), y1 = StudioLuma(b[0]);
          const uint8_t u = StudioChroma((a[1] + b[1] + 1u) / 2), v = StudioChroma((a[2] + b[2] + 1u) / 2);
          if (output == Output::Uyvy) {
            out[0] = u, out[1] = y0, out[2] = v, out[3] = y1;
          } else {
            out[0] = y0, out[1] = u, out[2] = y1, out[3] = v;
          }
        }
        return;
    }
  }

  jpeg_decompress_struct info_{};
  ErrorTrap trap_{};
  std::vector<uint8_t> row_;
};

// The frame's size from its start-of-frame segment, without a decoder: the marker segments are walked from the
// start of the picture to the first frame header. Whether libjpeg can read the rest is phase 2's to find out.
bool ScanFrameSize(const Request& request, uint32_t& width, uint32_t& height) {
  const uint8_t* data = request.frame;
  const size_t length = request.frameLength;
  if (length < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t at = 2;
  while (at + 4 <= length) {
    if (data[at] != 0xFF) return false;
    const uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const size_t segment = size_t{data[at + 2]} << 8 | data[at + 3];
    if (segment < 2 || at + 2 + segment > length) return false;
    const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frameHeader) {
      if (segment < 8) return false;
      height = uint32_t{data[at + 5]} << 8 | data[at + 6];
      width = uint32_t{data[at + 7]} << 8 | data[at + 8];
      return width != 0 && height != 0;
    }
    if (marker == 0xDA || marker == 0xD9) return false;  // scan or end before any frame header
    at += 2 + segment;
  }
  return false;
}

int32_t SetUp(uint8_t* block) {
  Request request;
  if (!ReadRequest(block, request)) return Fail(block, PICN20_STATUS_BAD_BLOCK);
  uint32_t width = 0, height = 0;
  if (!ScanFrameSize(request, width, height)) return Fail(block, PICN20_STATUS_BAD_FRAME);
  Write32(block, PICN20_AT_FRAME_WIDTH, width);
  Write32(block, PICN20_AT_FRAME_HEIGHT, height);
  return PICN20_DONE;
}

int32_t Decode(uint8_t* block) {
  Request request;
  if (!ReadRequest(block, request)) return Fail(block, PICN20_STATUS_BAD_BLOCK);
  const uint32_t width = Read32(block, PICN20_AT_FRAME_WIDTH);
  const uint32_t height = Read32(block, PICN20_AT_FRAME_HEIGHT);
  if (width == 0 || height == 0) return Fail(block, PICN20_STATUS_BAD_PHASE);

  uint8_t* start = const_cast<uint8_t*>(ReadPointer(block, PICN20_AT_OUTPUT_START));
  const uint8_t* end = ReadPointer(block, PICN20_AT_OUTPUT_END);
  const uint64_t needed = uint64_t{width} * height * BytesPerPixel(request.output);
  if (start == nullptr || end <= start || ReadPointer(block, PICN20_AT_OUTPUT_END_2) != end ||
      ReadPointer(block, PICN20_AT_OUTPUT_END_3) != end || static_cast<uint64_t>(end - start) < needed) {
    return Fail(block, PICN20_STATUS_BAD_OUTPUT);
  }
  const uint32_t kind = Read32(block, PICN20_AT_OUTPUT_KIND);
  const bool rgb = request.output == Output::Bgr24 || request.output == Output::Rgb555;
  if (kind != (rgb ? PICN20_KIND_RGB : PICN20_KIND_YUV)) return Fail(block, PICN20_STATUS_BAD_BLOCK);

  Decoder decoder;
  if (!decoder.Decode(request, width, height, start)) return Fail(block, PICN20_STATUS_BAD_FRAME);
  return PICN20_DONE;
}

}  // namespace

// The library is ready for a block whose header and query mark are set.
PICN20_EXPORT int32_t PICN20_API PegasusQuery(uint8_t* block) {
  if (block == nullptr) return 0;
  if (Read32(block, PICN20_AT_BLOCK_SIZE) != PICN20_BLOCK_SIZE || block[PICN20_AT_HEADER_0] != 20 ||
      block[PICN20_AT_HEADER_1] != 1 || Read32(block, PICN20_AT_QUERY_MARK) != PICN20_QUERY_MARK) {
    return 0;
  }
  return PICN20_QUERY_OK;
}

PICN20_EXPORT int32_t PICN20_API Pegasus(uint8_t* block, int32_t phase) {
  if (block == nullptr) return PICN20_ERROR;
  switch (phase) {
    case PICN20_PHASE_SET_UP: return SetUp(block);
    case PICN20_PHASE_DECODE: return Decode(block);
    case PICN20_PHASE_FINISH: {
      Request request;
      return ReadRequest(block, request) ? PICN20_DONE : Fail(block, PICN20_STATUS_BAD_BLOCK);
    }
    default:
      return Fail(block, PICN20_STATUS_BAD_PHASE);
  }
}
