// JPEG encoding and decoding over libjpeg, with memory managers of our own and a setjmp error exit.
#include "jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace qdcemu {
namespace {

// Wraps libjpeg so that callers pass and receive byte vectors and see failure as a return value.
// Encoding writes through a destination manager that grows a vector, and decoding reads through a
// source manager over the caller's bytes. Each direction has an outer function that holds the
// setjmp and destroys the libjpeg object on both paths, and a body function that does the work in
// the order libjpeg requires. An error inside libjpeg jumps from on_error back to the outer
// function, which returns false. Thumbnails are made separately by plain averaging.
struct ErrorExit {
  // Must stay the first member: on_error casts the jpeg_error_mgr pointer that libjpeg holds back
  // to the whole struct.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg requires that error_exit does not return to it, so this leaves by longjmp.
void on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorExit*>(cinfo->err)->jump, 1); }
void on_message(j_common_ptr) {}

struct VectorDestination {
  // First member for the same reason as in ErrorExit; the dest_ functions cast c->dest back to
  // this struct.
  jpeg_destination_mgr mgr;
  std::vector<uint8_t>* out;
};

void dest_init(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDestination*>(c->dest);
  d->out->resize(16384);
  d->mgr.next_output_byte = d->out->data();
  d->mgr.free_in_buffer = d->out->size();
}

boolean dest_empty(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDestination*>(c->dest);
  // libjpeg calls this when the buffer is full, so all of it counts as used. Growing may move the
  // vector, which is why the pointer is taken afresh: 16384 bytes become 32768, and writing goes
  // on at offset 16384.
  const size_t used = d->out->size();
  d->out->resize(used * 2);
  d->mgr.next_output_byte = d->out->data() + used;
  d->mgr.free_in_buffer = d->out->size() - used;
  return TRUE;
}

void dest_term(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDestination*>(c->dest);
  // Cuts off the unused tail: with 32768 bytes allotted and 12768 still free, 20000 remain.
  d->out->resize(d->out->size() - d->mgr.free_in_buffer);
}

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void src_init(j_decompress_ptr) {}
boolean src_fill(j_decompress_ptr c) {
  // Out of data: hand libjpeg an end marker, as its own memory source does.
  c->src->next_input_byte = kEndOfImage;
  c->src->bytes_in_buffer = 2;
  return TRUE;
}
void src_skip(j_decompress_ptr c, long n) {
  if (n <= 0) return;
  const size_t skip = static_cast<size_t>(n);
  // A skip past the end only empties the buffer; the next read then goes through src_fill.
  if (skip >= c->src->bytes_in_buffer) {
    c->src->next_input_byte += c->src->bytes_in_buffer;
    c->src->bytes_in_buffer = 0;
  } else {
    c->src->next_input_byte += skip;
    c->src->bytes_in_buffer -= skip;
  }
}
void src_term(j_decompress_ptr) {}

struct EncodeJob {
  std::span<const uint8_t> rgb;
  unsigned width, height;
  int quality;
  size_t at_least;
  std::vector<uint8_t>* out;
};

// The work between the setjmp and the end, kept apart so that the function holding the setjmp changes nothing
// that a longjmp could leave behind.
void encode_body(jpeg_compress_struct& cinfo, const EncodeJob& job) {
  // The permanent pool is released by jpeg_destroy_compress, so the manager needs no cleanup of
  // its own, even after an error jump.
  VectorDestination* dest = static_cast<VectorDestination*>(
      (*cinfo.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, sizeof(VectorDestination)));
  *dest = VectorDestination{};
  dest->mgr.init_destination = dest_init;
  dest->mgr.empty_output_buffer = dest_empty;
  dest->mgr.term_destination = dest_term;
  dest->out = job.out;
  cinfo.dest = &dest->mgr;
  cinfo.image_width = job.width;
  cinfo.image_height = job.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The input colour space has to be set before this call. Quality and restart rows have to come
  // after it, as it would overwrite them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, job.quality, TRUE);
  cinfo.restart_in_rows = 1;  // the compressor marks a restart interval in every frame
  jpeg_start_compress(&cinfo, TRUE);
  // A segment's 16-bit length field counts its own two bytes, which leaves 65535 - 2 = 65533 for
  // the content. Markers may be written only between jpeg_start_compress and the first scanline.
  static const JOCTET kZeros[65533] = {};
  // Each application segment adds its length plus 4 bytes of marker and length field.
  size_t padded = 0;
  const size_t base = 1024;  // headers and the smallest scans are never below this
  while (job.at_least > base + padded) {
    // The loop condition keeps this difference above zero. With at_least at 100000 the passes
    // write 65533 and 33439 zeros, and padded ends at 98980.
    const size_t want = std::min<size_t>(sizeof kZeros, job.at_least - base - padded);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 15, kZeros, static_cast<unsigned>(want));
    padded += want + 4;
  }
  const size_t stride = static_cast<size_t>(job.width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(job.rgb.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
}

bool encode_into(const EncodeJob& job) {
  jpeg_compress_struct cinfo;
  ErrorExit err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.output_message = on_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  encode_body(cinfo, job);
  jpeg_destroy_compress(&cinfo);
  return true;
}

void decode_body(jpeg_decompress_struct& cinfo, std::span<const uint8_t> jpeg, DecodedImage& out, bool& ok) {
  jpeg_source_mgr* src = static_cast<jpeg_source_mgr*>(
      (*cinfo.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
  src->init_source = src_init;
  src->fill_input_buffer = src_fill;
  src->skip_input_data = src_skip;
  src->resync_to_restart = jpeg_resync_to_restart;
  src->term_source = src_term;
  src->next_input_byte = jpeg.data();
  src->bytes_in_buffer = jpeg.size();
  cinfo.src = src;
  jpeg_read_header(&cinfo, TRUE);
  // Reading the header picks a default output colour space, so the choice of RGB has to come after
  // it and before decompression starts.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // The product is taken in 64 bits and tested before the pixel buffer is sized. The limit is
  // 67108864 pixels, so 8192 by 8192 just passes.
  if (cinfo.output_components != 3 || cinfo.output_width == 0 || cinfo.output_height == 0 ||
      static_cast<uint64_t>(cinfo.output_width) * cinfo.output_height > (1u << 26)) {
    ok = false;
    return;
  }
  // The output is filled in as decoding goes on, so after a later error it may hold a partial
  // picture and should be used only when the result is true.
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  const size_t stride = static_cast<size_t>(out.width) * 3;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgb.data() + cinfo.output_scanline * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  ok = true;
}

bool decode_into(std::span<const uint8_t> jpeg, DecodedImage& out) {
  jpeg_decompress_struct cinfo;
  ErrorExit err;
  bool ok = false;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.output_message = on_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    // Returns false directly rather than reading ok, since a plain local changed after setjmp has
    // no reliable value after the jump.
    return false;
  }
  jpeg_create_decompress(&cinfo);
  decode_body(cinfo, jpeg, out, ok);
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

}  // namespace

std::vector<uint8_t> encode_jpeg(std::span<const uint8_t> rgb, unsigned width, unsigned height, int quality,
                                 size_t at_least) {
  std::vector<uint8_t> out;
  if (width == 0 || height == 0 || rgb.size() < static_cast<size_t>(width) * height * 3) return {};
  // A failed run may leave bytes in out, so an empty vector is returned in its place.
  if (!encode_into(EncodeJob{rgb, width, height, quality, at_least, &out})) return {};
  return out;
}

bool decode_jpeg(std::span<const uint8_t> jpeg, DecodedImage& out) {
  if (jpeg.size() < 4) return false;
  return decode_into(jpeg, out);
}

std::vector<uint8_t> make_thumbnail_bgr(std::span<const uint8_t> rgb, unsigned width, unsigned height,
                                        unsigned tw, unsigned th) {
  std::vector<uint8_t> out(static_cast<size_t>(tw) * th * 3);
  for (unsigned ty = 0; ty < th; ++ty) {
    // Box edges are rounded down: reducing 10 rows to 4 gives row 1 the source rows 2 to 4. When
    // enlarging, the max keeps each box at least one pixel high, so 2 rows to 4 still gives row 1
    // the source row 0.
    const unsigned y0 = ty * height / th, y1 = std::max(y0 + 1, (ty + 1) * height / th);
    for (unsigned tx = 0; tx < tw; ++tx) {
      const unsigned x0 = tx * width / tw, x1 = std::max(x0 + 1, (tx + 1) * width / tw);
      uint32_t sum[3] = {0, 0, 0}, n = 0;
      for (unsigned y = y0; y < y1 && y < height; ++y)
        for (unsigned x = x0; x < x1 && x < width; ++x, ++n)
          for (int c = 0; c < 3; ++c) sum[c] += rgb[(static_cast<size_t>(y) * width + x) * 3 + c];
      uint8_t* p = &out[(static_cast<size_t>(ty) * tw + tx) * 3];
      // Writing to 2 - c turns red, green, blue into blue, green, red. n is 0 only for a source
      // without pixels, which gives black.
      for (int c = 0; c < 3; ++c) p[2 - c] = static_cast<uint8_t>(n ? sum[c] / n : 0);
    }
  }
  return out;
}

}  // namespace qdcemu
