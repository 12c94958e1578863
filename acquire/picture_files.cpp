// Building the native bitmap block and writing pictures to BMP and TIFF files.
#include "picture_files.h"

#include "machine_file.h"

#include <gui.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Turns the picture held in memory into a packed bitmap block or a BMP or TIFF file.
// WritePictureFile opens the file and picks the writer; the BMP writer puts a 14-byte file header
// before the block from BuildNativeBitmap, while the TIFF writer reads the picture's rows itself.
// HeaderSizeFor gives the distance from the block's start to its pixels, and both the block and
// the BMP header rely on it, so the two must agree.
uint32_t HeaderSizeFor(int32_t bitsPerPixel) {
  if (bitsPerPixel == 24) return 40;
  if (bitsPerPixel == 1) return 48;
  return 1068;
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

bool WriteAll(FILE* file, const void* data, size_t size) { return std::fwrite(data, 1, size, file) == size; }

bool WriteBmp(const MImageInfo& picture, FILE* file) {
  HGLOBAL block = BuildNativeBitmap(picture);
  if (block == nullptr) return false;
  const size_t size = GlobalSize(block);
  const void* packed = GlobalLock(block);
  const uint32_t offset = 14 + HeaderSizeFor(picture.bitsPerPixel);
  std::vector<uint8_t> head = {'B', 'M'};
  Put32(head, static_cast<uint32_t>(14 + size));
  Put32(head, 0);
  // The pixel offset counts from the start of the file: 14 + 40 = 54 for a 24-bit picture.
  Put32(head, offset);
  const bool ok = packed != nullptr && WriteAll(file, head.data(), head.size()) && WriteAll(file, packed, size);
  GlobalUnlock(block);
  GlobalFree(block);
  return ok;
}

// An uncompressed baseline TIFF: one strip of top-down R, G, B rows, 8 bits a sample.
bool WriteTiff(const MImageInfo& picture, FILE* file) {
  const uint32_t width = static_cast<uint32_t>(picture.width), height = static_cast<uint32_t>(picture.length);
  const uint32_t stripBytes = width * height * 3;
  constexpr uint16_t kEntries = 12;
  const uint32_t ifdOffset = 8;
  const uint32_t ifdSize = 2 + kEntries * 12 + 4;
  const uint32_t bitsOffset = ifdOffset + ifdSize;          // three 16-bit sample sizes
  const uint32_t resolutionOffset = bitsOffset + 8;         // two rationals
  // These offsets are fixed: the directory takes 2 + 144 + 4 = 150 bytes from 8, so the sample
  // sizes start at 158, the resolutions at 166 and the pixels at 182. The bytes appended below
  // must add up to exactly that, and kEntries must match the number of entry calls.
  const uint32_t dataOffset = resolutionOffset + 16;
  std::vector<uint8_t> out = {'I', 'I'};
  Put16(out, 42);
  Put32(out, ifdOffset);
  Put16(out, kEntries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    Put16(out, tag);
    Put16(out, type);
    Put32(out, count);
    // A single 16-bit value sits in the first two bytes of the four-byte field and is padded after
    // it. Three sample sizes need six bytes, so that entry holds an offset instead.
    if (type == 3 && count == 1) {
      Put16(out, static_cast<uint16_t>(value));
      Put16(out, 0);
    } else {
      Put32(out, value);
    }
  };
  // TIFF requires the entries in ascending tag order, so a new one must be inserted at its place.
  entry(256, 4, 1, width);                   // ImageWidth
  entry(257, 4, 1, height);                  // ImageLength
  entry(258, 3, 3, bitsOffset);              // BitsPerSample 8, 8, 8
  entry(259, 3, 1, 1);                       // no compression
  entry(262, 3, 1, 2);                       // RGB
  entry(273, 4, 1, dataOffset);              // StripOffsets
  entry(277, 3, 1, 3);                       // SamplesPerPixel
  entry(278, 4, 1, height);                  // RowsPerStrip
  entry(279, 4, 1, stripBytes);              // StripByteCounts
  entry(282, 5, 1, resolutionOffset);        // XResolution
  entry(283, 5, 1, resolutionOffset + 8);    // YResolution
  entry(296, 3, 1, 2);                       // ResolutionUnit: inch
  Put32(out, 0);
  for (int i = 0; i < 3; ++i) Put16(out, 8);
  Put16(out, 0);
  // Each resolution is a fraction over 1; a picture without a positive resolution is written as 72
  // per inch.
  Put32(out, static_cast<uint32_t>(picture.xResolution > 0 ? picture.xResolution : 72));
  Put32(out, 1);
  Put32(out, static_cast<uint32_t>(picture.yResolution > 0 ? picture.yResolution : 72));
  Put32(out, 1);
  if (!WriteAll(file, out.data(), out.size())) return false;
  std::vector<uint8_t> row(size_t{width} * 3);
  for (uint32_t y = 0; y < height; ++y) {
    // The rows are held bottom row first, so file row 0 comes from row height - 1. The loop below
    // swaps blue and red on the way.
    const uint8_t* from = picture.rows + size_t{height - 1 - y} * size_t(picture.bytesPerRow);
    for (uint32_t x = 0; x < width; ++x) {
      row[3 * x] = from[3 * x + 2];
      row[3 * x + 1] = from[3 * x + 1];
      row[3 * x + 2] = from[3 * x];
    }
    if (!WriteAll(file, row.data(), row.size())) return false;
  }
  return true;
}

}  // namespace

HGLOBAL BuildNativeBitmap(const MImageInfo& picture) {
  if (picture.rows == nullptr || picture.width <= 0 || picture.length <= 0) return nullptr;
  const uint32_t headerSize = HeaderSizeFor(picture.bitsPerPixel);
  // The product is formed in 64 bits so that it cannot wrap before the limit is tested. A negative
  // bytesPerRow becomes a huge unsigned value and is refused too.
  const uint64_t imageSize = uint64_t(uint32_t(picture.bytesPerRow)) * uint32_t(picture.length);
  if (imageSize + headerSize > 0x7FFFFFFFu) return nullptr;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, SIZE_T(headerSize + imageSize));
  if (block == nullptr) return nullptr;
  auto* base = static_cast<uint8_t*>(GlobalLock(block));
  if (base == nullptr) {
    GlobalFree(block);
    return nullptr;
  }
  BITMAPINFOHEADER header = {};
  header.biSize = 40;
  header.biWidth = picture.width;
  header.biHeight = picture.length;
  header.biPlanes = 1;
  header.biBitCount = static_cast<WORD>(picture.bitsPerPixel);
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(imageSize);
  if (picture.bitsPerPixel == 1) {
    header.biClrUsed = 2;
    static const RGBQUAD kWhite = {255, 255, 255, 0};
    // White comes first, so a 0 bit shows white and a 1 bit black.
    std::memcpy(base + 40, &kWhite, sizeof kWhite);  // then black, which the zeroed block already holds
  } else if (picture.bitsPerPixel == 8) {
    header.biClrUsed = 256;
    header.biClrImportant = 256;
  }
  std::memcpy(base, &header, sizeof header);
  std::memcpy(base + headerSize, picture.rows, size_t(imageSize));
  // The block is returned unlocked and belongs to the caller, who releases it with GlobalFree as
  // WriteBmp does.
  GlobalUnlock(block);
  return block;
}

bool WritePictureFile(const MImageInfo& picture, const char* windowsPath, bool tiff) {
  if (picture.rows == nullptr || picture.width <= 0 || picture.length <= 0) return false;
  FILE* file = OpenMachineFile(windowsPath, "wb");
  if (file == nullptr) return false;
  const bool written = tiff ? WriteTiff(picture, file) : WriteBmp(picture, file);
  // The file is closed even after a failed write. The result of fclose counts because buffered
  // bytes may reach the disk only then. On failure a partial file can remain.
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}
