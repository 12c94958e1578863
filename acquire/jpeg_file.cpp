// JPEG files over libjpeg and the pixel buffer routines. Each libjpeg call runs under a jump point that the error
// exit returns to, so a broken file ends the routine with its object destroyed and its file closed.
#include "jpeg_file.h"

#include "machine_file.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace {

// libjpeg's standard error manager with the jump point of the routine that is running.
struct JpegErrorManager {
  // This must stay the first member: libjpeg holds a pointer to this part alone, and JpegErrorExit
  // casts that pointer back to the whole structure to reach the jump point.
  jpeg_error_mgr standard;
  jmp_buf jumpPoint;
};

void ShowFormatted(const char* format, const char* fileName, UINT flags) {
  // A text longer than 511 characters is cut by snprintf, which still ends it with a zero. A null
  // file name shows as nothing.
  char text[512];
  std::snprintf(text, sizeof text, format, fileName != nullptr ? fileName : "");
  MessageBoxA(nullptr, text, nullptr, flags);
}

}  // namespace

// libjpeg calls this on a fatal error and requires that it does not return. It shows the library's
// message, then jumps into the routine that called libjpeg, which releases its own resources and
// returns its failure value.
void JpegErrorExit(jpeg_common_struct* info) {
  char message[JMSG_LENGTH_MAX] = {};
  (*info->err->format_message)(info, message);
  MessageBoxA(nullptr, message, "JPEG Fatal Error", MB_OK | MB_ICONERROR);
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  // The routine that filled the jump point must still be running, so each routine keeps its
  // manager on its own stack and calls setjmp before its first libjpeg call that can fail.
  std::longjmp(manager->jumpPoint, 1);
}

// `row` counts from 0 and rows lie without padding: at width 80, row 2 starts at byte 2 x 80 x 3 =
// 480. Widening to size_t first keeps the offset from wrapping at 32 bits where size_t is larger.
void CopyRgbRow(const uint8_t* scanLine, uint32_t width, uint8_t* pixels, uint32_t row) {
  std::memcpy(pixels + size_t{row} * width * 3, scanLine, size_t{width} * 3);
}

// One grey byte becomes three equal ones, so a greyscale file yields the same 24-bit layout as a
// colour one.
void CopyGrayRow(const uint8_t* scanLine, uint32_t width, uint8_t* pixels, uint32_t row) {
  uint8_t* to = pixels + size_t{row} * width * 3;
  for (uint32_t x = 0; x < width; ++x) to[3 * x] = to[3 * x + 1] = to[3 * x + 2] = scanLine[x];
}

// Returns a malloc'ed buffer that the caller frees, or null after a message box. The two sizes are
// written once the buffer exists, so a later decoding error can leave them set although null is
// returned.
uint8_t* JpegFileToRgb(const char* fileName, uint32_t* width, uint32_t* height) {
  FILE* file = OpenMachineFile(fileName, "rb");
  if (file == nullptr) {
    ShowFormatted("JPEG :\nCan't open %s\n", fileName, MB_OK);
    return nullptr;
  }
  jpeg_decompress_struct info;
  JpegErrorManager error;
  info.err = jpeg_std_error(&error.standard);
  error.standard.error_exit = JpegErrorExit;
  // Volatile because it is assigned after setjmp: without it the value seen after a longjmp would
  // be indeterminate, and the buffer could not be freed reliably.
  uint8_t* volatile pixels = nullptr;
  if (setjmp(error.jumpPoint)) {
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    std::free(pixels);
    return nullptr;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  // The output sizes and component count used below are valid only after this call.
  jpeg_start_decompress(&info);
  const uint64_t bytes = uint64_t{info.output_width} * info.output_height * 3;
  // An empty picture and one over 2 GB less one byte take the same path as a failed malloc,
  // message included.
  pixels = bytes > 0 && bytes <= 0x7FFFFFFF ? static_cast<uint8_t*>(std::malloc(bytes)) : nullptr;
  if (pixels == nullptr) {
    MessageBoxA(nullptr, "JpegFile :\nOut of memory", nullptr, MB_OK | MB_ICONERROR);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return nullptr;
  }
  *width = info.output_width;
  *height = info.output_height;
  // One row of samples from libjpeg's image pool. The library releases it with the image, so
  // nothing here frees it.
  JSAMPARRAY line = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                              info.output_width * info.output_components, 1);
  while (info.output_scanline < info.output_height) {
    // Taken before the read, because jpeg_read_scanlines advances output_scanline.
    const uint32_t row = info.output_scanline;
    jpeg_read_scanlines(&info, line, 1);
    if (info.output_components == 3) {
      CopyRgbRow(line[0], info.output_width, pixels, row);
    } else if (info.output_components == 1) {
      CopyGrayRow(line[0], info.output_width, pixels, row);
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  return pixels;
}

// Reads no further than the header, so it is cheap even for a large picture. The sizes are written
// only on success.
int GetJpegDimensions(const char* fileName, uint32_t* width, uint32_t* height) {
  FILE* file = OpenMachineFile(fileName, "rb");
  if (file == nullptr) {
    ShowFormatted("JPEG :\nCan't open %s\n", fileName, MB_OK);
    return 0;
  }
  jpeg_decompress_struct info;
  JpegErrorManager error;
  info.err = jpeg_std_error(&error.standard);
  error.standard.error_exit = JpegErrorExit;
  if (setjmp(error.jumpPoint)) {
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return 0;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  *width = info.image_width;
  *height = info.image_height;
  // Decompression was never started, so the object is destroyed directly; jpeg_finish_decompress
  // would raise an error in this state.
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  return 1;
}

// Takes tightly packed R, G, B rows from the top down. A `colour` of 0 writes a one-component file
// from a temporary grey copy; the caller's pixels are not changed in either case.
int RgbToJpegFile(const char* fileName, const uint8_t* pixels, uint32_t width, uint32_t height, int colour,
                  int quality) {
  if (pixels == nullptr || width == 0 || height == 0) return 0;
  uint8_t* volatile gray = nullptr;
  if (colour == 0) {
    gray = static_cast<uint8_t*>(std::malloc(size_t{width} * height));
    if (gray == nullptr) {
      MessageBoxA(nullptr, "Memory error", nullptr, MB_OK);
      return 0;
    }
    for (size_t i = 0; i < size_t{width} * height; ++i) {
      const uint8_t* p = pixels + 3 * i;
      // The cast drops the fraction: (100, 150, 200) gives 29.9 + 88.05 + 22.8 = 140.75, stored as
      // 140.
      gray[i] = static_cast<uint8_t>(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
    }
  }
  jpeg_compress_struct info;
  JpegErrorManager error;
  info.err = jpeg_std_error(&error.standard);
  error.standard.error_exit = JpegErrorExit;
  // Opened after setjmp, hence volatile and null at first: the error path can tell whether there
  // is a file to close.
  FILE* volatile file = nullptr;
  if (setjmp(error.jumpPoint)) {
    jpeg_destroy_compress(&info);
    if (file != nullptr) std::fclose(file);
    std::free(gray);
    return 0;
  }
  jpeg_create_compress(&info);
  file = OpenMachineFile(fileName, "wb");
  if (file == nullptr) {
    ShowFormatted("JpegFile :\nCan't open %s\n", fileName, MB_OK);
    jpeg_destroy_compress(&info);
    std::free(gray);
    return 0;
  }
  jpeg_stdio_dest(&info, file);
  info.image_width = width;
  info.image_height = height;
  info.input_components = colour != 0 ? 3 : 1;
  info.in_color_space = colour != 0 ? JCS_RGB : JCS_GRAYSCALE;
  // The defaults depend on the input colour space, so that is set first. They also reset the
  // quality, so jpeg_set_quality has to follow.
  jpeg_set_defaults(&info);
  // libjpeg brings a quality outside 1 to 100 into that range; TRUE keeps the quantization values
  // within baseline JPEG's 8 bits.
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    const uint8_t* row = colour != 0 ? pixels + size_t{info.next_scanline} * width * 3
                                     : gray + size_t{info.next_scanline} * width;
    // The cast is needed because libjpeg's row type is not const; the compressor only reads the
    // samples.
    JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  std::fclose(file);
  jpeg_destroy_compress(&info);
  std::free(gray);
  return 1;
}

// Every step is checked: a file that cannot be measured or read gives no bitmap.
HBITMAP LoadJpegDibSection(const char* fileName) {
  // The file is opened twice: the header gives the size for the section, then the full decode
  // fills it. The caller owns the returned bitmap and releases it with DeleteObject.
  uint32_t width = 0, height = 0;
  if (!GetJpegDimensions(fileName, &width, &height) || width == 0 || height == 0) return nullptr;
  if (uint64_t{width} * height * 3 > 0x7FFFFFFF) return nullptr;
  BITMAPINFO bitmap = {};
  bitmap.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bitmap.bmiHeader.biWidth = static_cast<LONG>(width);
  // A positive height makes the DIB bottom-up, which is why the decoded rows are flipped before
  // they are copied.
  bitmap.bmiHeader.biHeight = static_cast<LONG>(height);
  bitmap.bmiHeader.biPlanes = 1;
  bitmap.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(nullptr, &bitmap, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (section == nullptr || bits == nullptr) {
    if (section != nullptr) DeleteObject(section);
    return nullptr;
  }
  uint32_t readWidth = 0, readHeight = 0;
  uint8_t* pixels = JpegFileToRgb(fileName, &readWidth, &readHeight);
  // The sizes are compared again because the file could change between the two reads, and the copy
  // below relies on them. A 24-bit DIB stores blue first, hence the swap.
  if (pixels == nullptr || readWidth != width || readHeight != height || !SwapRedBlue(pixels, width, height) ||
      !FlipRowsVertically(pixels, width * 3, height)) {
    std::free(pixels);
    DeleteObject(section);
    return nullptr;
  }
  // DIB rows are rounded up to 4 bytes: width 5 needs 15 bytes and gets (120 + 31) / 32 x 4 = 16.
  const uint32_t rowLength = ((24 * width + 31) / 32) * 4;
  for (uint32_t row = 0; row < height; ++row) {
    std::memcpy(static_cast<uint8_t*>(bits) + size_t{row} * rowLength, pixels + size_t{row} * width * 3,
                size_t{width} * 3);
  }
  std::free(pixels);
  return section;
}

// Works in place and undoes itself when called twice. The pixels are taken as one unbroken run, so
// padded rows would shift the colours.
int SwapRedBlue(uint8_t* pixels, uint32_t width, uint32_t height) {
  if (pixels == nullptr) return 0;
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    uint8_t* p = pixels + 3 * i;
    const uint8_t red = p[0];
    p[0] = p[2];
    p[2] = red;
  }
  return 1;
}

// The row length is in bytes, so padded rows can be flipped too. Returns 0 with the buffer
// untouched when memory runs out.
int FlipRowsVertically(uint8_t* buffer, uint32_t bytesPerRow, uint32_t rows) {
  if (buffer == nullptr) return 0;
  auto* top = static_cast<uint8_t*>(std::malloc(bytesPerRow > 0 ? bytesPerRow : 1));
  auto* bottom = static_cast<uint8_t*>(std::malloc(bytesPerRow > 0 ? bytesPerRow : 1));
  if (top == nullptr || bottom == nullptr) {
    std::free(top);
    std::free(bottom);
    return 0;
  }
  // With 3 rows the loop runs twice: rows 0 and 2 change places, then row 1 is exchanged with
  // itself, which is harmless because both copies are taken first.
  for (uint32_t i = 0; i < (rows + 1) / 2; ++i) {
    uint8_t* a = buffer + size_t{i} * bytesPerRow;
    uint8_t* b = buffer + size_t{rows - 1 - i} * bytesPerRow;
    std::memcpy(top, a, bytesPerRow);
    std::memcpy(bottom, b, bytesPerRow);
    std::memcpy(a, bottom, bytesPerRow);
    std::memcpy(b, top, bytesPerRow);
  }
  std::free(top);
  std::free(bottom);
  return 1;
}

int MakeGrayscale(uint8_t* pixels, uint32_t width, uint32_t height) {
  if (pixels == nullptr) return 0;
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    uint8_t* p = pixels + 3 * i;
    // The whole sum is computed before any byte is stored. The weights expect red first, so this
    // belongs before SwapRedBlue, not after it.
    p[0] = p[1] = p[2] = static_cast<uint8_t>(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
  }
  return 1;
}

// Returns a new buffer for the caller to free and leaves the source alone. `rowLength` may be null
// and is written only on success.
uint8_t* PadRowsToDword(const uint8_t* pixels, uint32_t width, uint32_t rows, uint32_t* rowLength) {
  if (pixels == nullptr) return nullptr;
  const uint32_t length = ((24 * width + 31) / 32) * 4;
  // calloc leaves the padding bytes zero, and the minimum of one byte keeps an empty picture from
  // looking like a failed allocation.
  auto* out = static_cast<uint8_t*>(std::calloc(size_t{length} * rows > 0 ? size_t{length} * rows : 1, 1));
  if (out == nullptr) return nullptr;
  for (uint32_t row = 0; row < rows; ++row) {
    std::memcpy(out + size_t{row} * length, pixels + size_t{row} * width * 3, size_t{width} * 3);
  }
  if (rowLength != nullptr) *rowLength = length;
  return out;
}

// The reverse of PadRowsToDword, in a new buffer the caller frees. `sourceRowLength` must be at
// least 3 x width, since that many bytes are read from each row.
uint8_t* UnpadRows(const uint8_t* pixels, uint32_t width, uint32_t sourceRowLength, uint32_t rows) {
  if (pixels == nullptr) return nullptr;
  auto* out = static_cast<uint8_t*>(std::malloc(size_t{width} * rows * 3 > 0 ? size_t{width} * rows * 3 : 1));
  if (out == nullptr) return nullptr;
  for (uint32_t row = 0; row < rows; ++row) {
    std::memcpy(out + size_t{row} * width * 3, pixels + size_t{row} * sourceRowLength, size_t{width} * 3);
  }
  return out;
}
