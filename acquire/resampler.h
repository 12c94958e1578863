// The streaming line resampler behind the digital zoom: configured once per picture with a parameter block, then
// fed source rows and asked for destination rows, keeping one or two lines of state between calls. Variant 1
// interpolates linearly; variant 2 repeats samples and ramps between them when enlarging and drops samples when
// shrinking. Rows of 8- or 16-bit samples, one or three samples a pixel. One picture at a time, window thread.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct ResampleParams {
  uint16_t mode;              // 1 variant 1, anything else variant 2
  uint16_t threeSamples;      // nonzero: three samples a pixel
  uint16_t bitsPerSample;     // up to 8: 8-bit samples; more: 16-bit samples up to 2^bits - 1
  uint32_t sourceWidth;
  uint32_t sourceHeight;
  uint32_t sourceRowBytes;
  uint32_t destWidth;
  uint32_t destHeight;
  uint32_t destRowBytes;
};
#pragma pack(pop)
static_assert(sizeof(ResampleParams) == 30 && offsetof(ResampleParams, sourceWidth) == 6 &&
              offsetof(ResampleParams, sourceRowBytes) == 14 && offsetof(ResampleParams, destRowBytes) == 26);

// Rows handed to the pump: the first row and how many follow it (rows are the block's row lengths apart).
struct RowSpan {
  uint8_t* rows;
  uint32_t count;
};

int InitResampler(const ResampleParams* params);
void FreeResampler();
// 0, or -1 when the last source row given is needed again for further destination rows.
int ResampleRows(RowSpan* dest, RowSpan* source, uint32_t* consumed, uint32_t* produced);

struct MImageInfo;
// The digital zoom of a published picture (24 bits, rows padded to 4 bytes): 640 x 480 from a width of 352,
// otherwise twice the width and height.
int SetupDigitalZoom(const MImageInfo* picture);
// Resamples the rows into `dest`; `picture` already holds the doubled size.
int RunDigitalZoom(const MImageInfo* picture, uint8_t* source, uint8_t* dest);

// The row length of a 24-bit row of `width` pixels, padded to 4 bytes.
constexpr uint32_t RowBytes24(uint32_t width) { return ((24 * width + 31) / 32) * 4; }
