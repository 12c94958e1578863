// ijl15 over libjpeg: the three entries of the JPEG decoder the camera library and the acquisition window load.
// Every ijlRead decodes afresh from the caller's memory buffer (jpeg_mem_src): mode 1 reads the header into the
// JPG fields, mode 3 checks the caller's output description against the header and decodes into DIBBytes,
// converting grey and YCbCr pictures to RGB or BGR rows, top-down or bottom-up, with the row padding asked for.
// The record's Reserved field names the library's state from ijlInit to ijlFree; a record whose Reserved is not
// one the library handed out is refused rather than trusted. Any thread; no globals but the list of live states.
#include <ijl15.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include <jpeglib.h>
#include <jerror.h>

#define IJL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// What ijlInit hands out (the record's Reserved): nothing is kept between calls but the fact of the init.
struct State {};

// The largest picture the library decodes: 2^31 - 1 output bytes.
constexpr uint64_t kMaxOutputBytes = 0x7FFFFFFF;

std::mutex g_states_mutex;
// Destroyed when the module is unloaded.
std::set<const State*>& states() {
  static std::set<const State*> live;
  return live;
}

bool is_live(const JPEG_CORE_PROPERTIES* props) {
  if (props == nullptr) return false;
  std::lock_guard<std::mutex> g(g_states_mutex);
  return states().count(static_cast<const State*>(props->Reserved)) != 0;
}

// libjpeg's error handling: a fatal error jumps back to the decode's start; warnings are counted, and the one
// for data that ends before the picture does makes the decode fail (a truncated picture is not a picture).
struct ErrorManager {
  jpeg_error_mgr base;
  jmp_buf escape;
  bool truncated;
};

void on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->escape, 1); }

void on_message(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (level < 0 && err->base.msg_code == JWRN_JPEG_EOF) err->truncated = true;
}

IJL_COLOR colour_of(J_COLOR_SPACE space) {
  switch (space) {
    case JCS_GRAYSCALE: return IJL_G;
    case JCS_YCbCr: return IJL_YCBCR;
    case JCS_RGB: return IJL_RGB;
    default: return IJL_OTHER;
  }
}

// How the whole image is written: checked against the header before anything is decoded.
struct Output {
  bool convert;     // to 3-channel RGB or BGR rows
  bool bgr;
  uint32_t width, height, channels;
  uint64_t stride;  // bytes from one row to the next
  bool bottom_up;
};

IJLERR plan_output(const JPEG_CORE_PROPERTIES* p, const jpeg_decompress_struct& d, Output* out) {
  if (p->DIBBytes == nullptr || p->DIBHeight == INT32_MIN) return IJL_BAD_OUTPUT;
  out->width = p->DIBWidth;
  out->height = static_cast<uint32_t>(p->DIBHeight < 0 ? -static_cast<int64_t>(p->DIBHeight) : p->DIBHeight);
  out->bottom_up = p->DIBHeight < 0;
  out->channels = p->DIBChannels;
  if (out->width != d.image_width || out->height != d.image_height) return IJL_BAD_OUTPUT;
  bool family = d.jpeg_color_space == JCS_YCbCr || d.jpeg_color_space == JCS_GRAYSCALE ||
                d.jpeg_color_space == JCS_RGB;
  if ((p->DIBColor == IJL_RGB || p->DIBColor == IJL_BGR) && p->DIBChannels == 3 && family &&
      p->JPGColor != IJL_OTHER) {
    out->convert = true;
    out->bgr = p->DIBColor == IJL_BGR;
  } else if (p->DIBColor == IJL_OTHER && p->JPGColor == IJL_OTHER &&
             p->DIBChannels == static_cast<uint32_t>(d.num_components)) {
    out->convert = false;
    out->bgr = false;
  } else {
    return IJL_BAD_OUTPUT;
  }
  out->stride = static_cast<uint64_t>(out->width) * out->channels + p->DIBPadBytes;
  if (out->stride * out->height > kMaxOutputBytes) return IJL_BAD_OUTPUT;
  return IJL_OK;
}

// One decode of the caller's buffer. Everything that must outlive a jump back from libjpeg lives in this block.
struct Decode {
  jpeg_decompress_struct d;
  ErrorManager err;
  Output out;
  IJLERR result;
};

IJLERR run(JPEG_CORE_PROPERTIES* p, IJLIOTYPE mode, Decode* job) {
  job->d.err = jpeg_std_error(&job->err.base);
  job->err.base.error_exit = on_error;
  job->err.base.emit_message = on_message;
  job->err.truncated = false;
  job->result = IJL_BAD_JPEG;
  if (setjmp(job->err.escape) != 0) {
    jpeg_destroy_decompress(&job->d);
    return job->result;
  }
  jpeg_create_decompress(&job->d);
  jpeg_mem_src(&job->d, p->JPGBytes, p->JPGSizeBytes);
  jpeg_read_header(&job->d, TRUE);
  if (mode == IJL_JBUFF_READPARAMS) {
    p->JPGWidth = job->d.image_width;
    p->JPGHeight = job->d.image_height;
    p->JPGChannels = static_cast<uint32_t>(job->d.num_components);
    p->JPGColor = colour_of(job->d.jpeg_color_space);
    jpeg_destroy_decompress(&job->d);
    return IJL_OK;
  }
  job->result = plan_output(p, job->d, &job->out);
  if (job->result != IJL_OK) {
    jpeg_destroy_decompress(&job->d);
    return job->result;
  }
  job->result = IJL_BAD_JPEG;
  const bool grey = job->d.jpeg_color_space == JCS_GRAYSCALE;
  job->d.out_color_space = !job->out.convert ? job->d.jpeg_color_space : grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&job->d);
  if (job->d.output_width != job->out.width || job->d.output_height != job->out.height) {
    job->result = IJL_BAD_OUTPUT;
    std::longjmp(job->err.escape, 1);
  }
  const uint32_t row_bytes = job->out.width * static_cast<uint32_t>(job->d.output_components);
  JSAMPARRAY row = (*job->d.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&job->d), JPOOL_IMAGE, row_bytes, 1);
  while (job->d.output_scanline < job->d.output_height) {
    uint32_t y = job->d.output_scanline;
    jpeg_read_scanlines(&job->d, row, 1);
    uint32_t line = job->out.bottom_up ? job->out.height - 1 - y : y;
    uint8_t* dst = p->DIBBytes + job->out.stride * line;
    const uint8_t* src = row[0];
    if (!job->out.convert) {
      std::memcpy(dst, src, row_bytes);
    } else if (grey) {
      for (uint32_t x = 0; x < job->out.width; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
    } else if (job->out.bgr) {
      for (uint32_t x = 0; x < job->out.width; ++x) {
        dst[3 * x] = src[3 * x + 2];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x];
      }
    } else {
      std::memcpy(dst, src, row_bytes);
    }
  }
  jpeg_finish_decompress(&job->d);
  jpeg_destroy_decompress(&job->d);
  return job->err.truncated ? IJL_BAD_JPEG : IJL_OK;
}

}  // namespace

IJL_EXPORT IJLERR IJL_API ijlInit(JPEG_CORE_PROPERTIES* props) {
  if (props == nullptr) return IJL_INVALID_ARGUMENT;
  auto* state = new (std::nothrow) State;
  if (state == nullptr) return IJL_MEMORY;
  std::lock_guard<std::mutex> g(g_states_mutex);
  states().insert(state);
  props->Reserved = state;
  return IJL_OK;
}

IJL_EXPORT IJLERR IJL_API ijlRead(JPEG_CORE_PROPERTIES* props, IJLIOTYPE mode) {
  if (!is_live(props) || (mode != IJL_JBUFF_READPARAMS && mode != IJL_JBUFF_READWHOLEIMAGE)) {
    return IJL_INVALID_ARGUMENT;
  }
  if (props->JPGBytes == nullptr || props->JPGSizeBytes == 0) return IJL_NO_SOURCE;
  auto* job = new (std::nothrow) Decode{};
  if (job == nullptr) return IJL_MEMORY;
  IJLERR result = run(props, mode, job);
  delete job;
  return result;
}

IJL_EXPORT IJLERR IJL_API ijlFree(JPEG_CORE_PROPERTIES* props) {
  if (props == nullptr) return IJL_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> g(g_states_mutex);
  auto* state = static_cast<State*>(props->Reserved);
  if (states().erase(state) == 0) return IJL_INVALID_ARGUMENT;
  delete state;
  props->Reserved = nullptr;
  return IJL_OK;
}
