// QDCScale: separable resampling of packed 24-bit pictures. Each axis gets a table of source taps per
// destination pixel with fixed-point weights that add up to exactly one, so that flat areas stay exactly flat:
// box (area) weights when the axis shrinks, linear interpolation between pixel centres when it grows.
// All state lives in the scaler a caller opens; the library keeps nothing of its own.
#include <qdcscale.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMagic = 0x31435351;  // marks a live scaler
constexpr unsigned kWeightBits = 20;
constexpr uint32_t kOne = 1u << kWeightBits;

struct Tap {
  uint32_t first;   // first source pixel (or row)
  uint32_t count;   // source pixels it draws on
  uint32_t weight;  // index of its first weight
};

struct Axis {
  uint32_t srcLength = 0;
  uint32_t dstLength = 0;
  Tap* taps = nullptr;         // one per destination pixel
  uint32_t* weights = nullptr; // each tap's weights add up to kOne
};

}  // namespace

struct QDCScaleContext {
  uint32_t magic;
  uint32_t srcWidth, srcHeight, dstWidth, dstHeight;
  Axis columns;
  Axis rows;
  uint32_t* rowSums;  // one source row's worth of weighted channel sums (srcWidth x 3)
};

namespace {

void FreeAxis(Axis& axis) {
  std::free(axis.taps);
  std::free(axis.weights);
  axis.taps = nullptr;
  axis.weights = nullptr;
}

// Weights of a shrinking axis: destination pixel i covers source span [i*src, (i+1)*src) in units of 1/dst of a
// source pixel; each source pixel weighs what it covers of that span. Weights come from the rounded running
// total of the coverage, so they add up to kOne exactly and none is off by more than one unit.
void BuildShrink(Axis& axis) {
  const uint64_t src = axis.srcLength;
  const uint64_t dst = axis.dstLength;
  uint32_t next = 0;
  for (uint32_t i = 0; i < axis.dstLength; ++i) {
    const uint64_t low = i * src;
    const uint64_t high = low + src;
    const uint32_t first = static_cast<uint32_t>(low / dst);
    const uint32_t last = static_cast<uint32_t>((high - 1) / dst);
    axis.taps[i] = Tap{first, last - first + 1, next};
    uint64_t previous = 0;
    for (uint32_t j = first; j <= last; ++j) {
      const uint64_t end = ((j + 1) * dst < high ? (j + 1) * dst : high) - low;
      const uint64_t total = (end * kOne + src / 2) / src;
      axis.weights[next++] = static_cast<uint32_t>(total - previous);
      previous = total;
    }
  }
}

// Weights of a growing axis: destination pixel i's centre lies at source position (i + 1/2) * src/dst - 1/2,
// which falls between two source pixel centres (held at the first or last one beyond the edges).
void BuildGrow(Axis& axis) {
  const int64_t src = axis.srcLength;
  const int64_t dst = axis.dstLength;
  uint32_t next = 0;
  for (uint32_t i = 0; i < axis.dstLength; ++i) {
    const int64_t numerator = (2 * static_cast<int64_t>(i) + 1) * src - dst;  // position x 2*dst
    const int64_t denominator = 2 * dst;
    uint32_t first = 0;
    uint64_t fraction = 0;  // of kOne, towards first + 1
    if (numerator > 0) {
      first = static_cast<uint32_t>(numerator / denominator);
      const uint64_t remainder = static_cast<uint64_t>(numerator % denominator);
      fraction = (remainder * kOne + static_cast<uint64_t>(denominator) / 2) / static_cast<uint64_t>(denominator);
    }
    if (first >= axis.srcLength - 1) {
      first = axis.srcLength - 1;
      fraction = 0;
    }
    if (fraction == 0) {
      axis.taps[i] = Tap{first, 1, next};
      axis.weights[next++] = kOne;
    } else if (fraction == kOne) {
      axis.taps[i] = Tap{first + 1, 1, next};
      axis.weights[next++] = kOne;
    } else {
      axis.taps[i] = Tap{first, 2, next};
      axis.weights[next++] = kOne - static_cast<uint32_t>(fraction);
      axis.weights[next++] = static_cast<uint32_t>(fraction);
    }
  }
}

void BuildSame(Axis& axis) {
  for (uint32_t i = 0; i < axis.dstLength; ++i) {
    axis.taps[i] = Tap{i, 1, i};
    axis.weights[i] = kOne;
  }
}

bool BuildAxis(Axis& axis, uint32_t srcLength, uint32_t dstLength) {
  axis.srcLength = srcLength;
  axis.dstLength = dstLength;
  // A shrinking destination pixel draws on at most src/dst + 2 source pixels.
  const size_t weightCount = dstLength < srcLength ? size_t{srcLength} + 2 * size_t{dstLength} : 2 * size_t{dstLength};
  axis.taps = static_cast<Tap*>(std::malloc(sizeof(Tap) * dstLength));
  axis.weights = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * weightCount));
  if (axis.taps == nullptr || axis.weights == nullptr) {
    FreeAxis(axis);
    return false;
  }
  if (dstLength < srcLength) {
    BuildShrink(axis);
  } else if (dstLength > srcLength) {
    BuildGrow(axis);
  } else {
    BuildSame(axis);
  }
  return true;
}

// A width must be 1 to QDCSCALE_MAX_SIDE; a height may also be given negative (a picture the other way up).
bool TakeWidth(int32_t width, uint32_t& out) {
  if (width <= 0 || width > QDCSCALE_MAX_SIDE) return false;
  out = static_cast<uint32_t>(width);
  return true;
}

bool TakeHeight(int32_t height, uint32_t& out) {
  const int64_t size = height < 0 ? -static_cast<int64_t>(height) : height;
  if (size == 0 || size > QDCSCALE_MAX_SIDE) return false;
  out = static_cast<uint32_t>(size);
  return true;
}

uint64_t PictureBytes(uint32_t width, uint32_t height) { return uint64_t{width} * height * 3; }

void Destroy(QDCScaleContext* context) {
  if (context == nullptr) return;
  context->magic = 0;
  FreeAxis(context->columns);
  FreeAxis(context->rows);
  std::free(context->rowSums);
  std::free(context);
}

QDCScaleContext* OpenContext(QDCSCALE_HANDLE* scaler) {
  if (scaler == nullptr || *scaler == nullptr || (*scaler)->magic != kMagic) return nullptr;
  return *scaler;
}

bool Overlap(const uint8_t* a, uint32_t aBytes, const uint8_t* b, uint32_t bBytes) {
  const uint64_t aStart = reinterpret_cast<uintptr_t>(a);
  const uint64_t bStart = reinterpret_cast<uintptr_t>(b);
  return aStart < bStart + bBytes && bStart < aStart + aBytes;
}

void Resample(const QDCScaleContext& context, const uint8_t* src, uint8_t* dst) {
  const size_t srcRowBytes = size_t{context.srcWidth} * 3;
  const size_t dstRowBytes = size_t{context.dstWidth} * 3;
  uint32_t* sums = context.rowSums;
  for (uint32_t y = 0; y < context.dstHeight; ++y) {
    // Down the column: the weighted sum of the source rows under this destination row (at most 255 x kOne).
    const Tap& rowTap = context.rows.taps[y];
    std::memset(sums, 0, srcRowBytes * sizeof(uint32_t));
    for (uint32_t k = 0; k < rowTap.count; ++k) {
      const uint32_t weight = context.rows.weights[rowTap.weight + k];
      if (weight == 0) continue;
      const uint8_t* row = src + size_t{rowTap.first + k} * srcRowBytes;
      for (size_t b = 0; b < srcRowBytes; ++b) sums[b] += row[b] * weight;
    }
    // Along the row: the weighted sum of those sums, rounded back to eight bits.
    uint8_t* out = dst + size_t{y} * dstRowBytes;
    for (uint32_t x = 0; x < context.dstWidth; ++x) {
      const Tap& columnTap = context.columns.taps[x];
      uint64_t channel[3] = {0, 0, 0};
      for (uint32_t k = 0; k < columnTap.count; ++k) {
        const uint64_t weight = context.columns.weights[columnTap.weight + k];
        const uint32_t* pixel = sums + size_t{columnTap.first + k} * 3;
        channel[0] += pixel[0] * weight;
        channel[1] += pixel[1] * weight;
        channel[2] += pixel[2] * weight;
      }
      for (int c = 0; c < 3; ++c) {
        const uint64_t value = (channel[c] + (uint64_t{1} << (2 * kWeightBits - 1))) >> (2 * kWeightBits);
        out[size_t{x} * 3 + c] = static_cast<uint8_t>(value > 255 ? 255 : value);
      }
    }
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t QDCSCALE_API QDCScaleHandleOpen(QDCSCALE_HANDLE* scaler,
                                                                                 int32_t srcWidth, int32_t srcHeight,
                                                                                 int32_t dstWidth,
                                                                                 int32_t dstHeight) {
  if (scaler == nullptr) return QDCSCALE_ERROR_ARGUMENT;
  *scaler = nullptr;
  uint32_t sw = 0, sh = 0, dw = 0, dh = 0;
  if (!TakeWidth(srcWidth, sw) || !TakeHeight(srcHeight, sh) || !TakeWidth(dstWidth, dw) ||
      !TakeHeight(dstHeight, dh)) {
    return QDCSCALE_ERROR_SIZE;
  }
  // Byte counts are 32-bit: a picture they cannot count cannot be scaled.
  if (PictureBytes(sw, sh) > UINT32_MAX || PictureBytes(dw, dh) > UINT32_MAX) return QDCSCALE_ERROR_SIZE;

  auto* context = static_cast<QDCScaleContext*>(std::calloc(1, sizeof(QDCScaleContext)));
  if (context == nullptr) return QDCSCALE_ERROR_MEMORY;
  context->srcWidth = sw;
  context->srcHeight = sh;
  context->dstWidth = dw;
  context->dstHeight = dh;
  context->rowSums = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * 3 * size_t{sw}));
  if (context->rowSums == nullptr || !BuildAxis(context->columns, sw, dw) || !BuildAxis(context->rows, sh, dh)) {
    Destroy(context);
    return QDCSCALE_ERROR_MEMORY;
  }
  context->magic = kMagic;
  *scaler = context;
  return QDCSCALE_OK;
}

__attribute__((visibility("default"))) int32_t QDCSCALE_API QDCScaleProcess(QDCSCALE_HANDLE* scaler,
                                                                              const uint8_t* src, uint32_t srcBytes,
                                                                              uint8_t* dst, uint32_t dstBytes) {
  const QDCScaleContext* context = OpenContext(scaler);
  if (context == nullptr) return QDCSCALE_ERROR_HANDLE;
  if (src == nullptr || dst == nullptr) return QDCSCALE_ERROR_ARGUMENT;
  if (srcBytes != PictureBytes(context->srcWidth, context->srcHeight) ||
      dstBytes != PictureBytes(context->dstWidth, context->dstHeight)) {
    return QDCSCALE_ERROR_BYTE_COUNT;
  }
  if (Overlap(src, srcBytes, dst, dstBytes)) return QDCSCALE_ERROR_ARGUMENT;
  if (context->srcWidth == context->dstWidth && context->srcHeight == context->dstHeight) {
    std::memcpy(dst, src, srcBytes);
  } else {
    Resample(*context, src, dst);
  }
  return QDCSCALE_OK;
}

__attribute__((visibility("default"))) int32_t QDCSCALE_API QDCScaleHandleClose(QDCSCALE_HANDLE* scaler) {
  QDCScaleContext* context = OpenContext(scaler);
  if (context == nullptr) return QDCSCALE_ERROR_HANDLE;
  Destroy(context);
  *scaler = nullptr;
  return QDCSCALE_OK;
}

__attribute__((visibility("default"))) int32_t QDCSCALE_API QDCScaleSetParam(QDCSCALE_HANDLE* scaler, uint32_t,
                                                                               uint32_t) {
  return OpenContext(scaler) == nullptr ? QDCSCALE_ERROR_HANDLE : QDCSCALE_ERROR_PARAMETER;
}

__attribute__((visibility("default"))) int32_t QDCSCALE_API QDCScaleGetParam(QDCSCALE_HANDLE* scaler, uint32_t,
                                                                               uint32_t*) {
  return OpenContext(scaler) == nullptr ? QDCSCALE_ERROR_HANDLE : QDCSCALE_ERROR_PARAMETER;
}

}  // extern "C"
