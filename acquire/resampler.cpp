// The line resampler: the row routines (one per variant, direction, samples a pixel and sample width, made from
// two templates), the row pumps of both variants, and the digital zoom on top of them.
#include "resampler.h"

#include "acquisition_interface.h"

#include <win32.h>
#include <win32/global_memory.h>

#include <algorithm>
#include <cstring>

namespace {

// lerp(a, b, t / d) in whole numbers: b itself when t = d.
inline uint32_t Lerp(uint32_t a, uint32_t b, uint64_t t, uint64_t d) {
  if (t >= d) return b;
  if (b > a) return a + static_cast<uint32_t>((uint64_t(b - a) * t) / d);
  return a - static_cast<uint32_t>((uint64_t(a - b) * t) / d);
}

// 2a - b clipped to 0 ... largest: a virtual sample before the first one.
inline uint32_t Reflect(uint32_t a, uint32_t b, uint32_t largest) {
  const int64_t value = 2 * int64_t(a) - int64_t(b);
  return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, largest));
}

struct State {
  ResampleParams params{};
  bool configured = false;
  void (*rowRoutine)(const uint8_t*, uint8_t*) = nullptr;  // null: widths equal, rows are copied
  int (*pump)(RowSpan*, RowSpan*, uint32_t*, uint32_t*) = nullptr;
  uint32_t largest = 255;
  uint32_t channels = 1;
  // Vertical counters of the active variant.
  uint64_t r = 0, a = 0, b = 0;
  uint32_t rowsLeft = 0;
  uint32_t sourceRow = 0;  // the picture row the pump is at
  bool primed = false;
  uint32_t rampCount = 0, rampDone = 0, rampRemainder = 0;
  bool rampStarted = false;
  // The two line buffers in one movable global block.
  HGLOBAL lines = nullptr;
  uint8_t* previous = nullptr;
  uint8_t* work = nullptr;
};
State g;

template <typename T>
inline uint32_t Sample(const uint8_t* row, uint32_t index) {
  return reinterpret_cast<const T*>(row)[index];
}
template <typename T>
inline void Store(uint8_t* row, uint32_t index, uint32_t value) {
  reinterpret_cast<T*>(row)[index] = static_cast<T>(value);
}

// ---- Row routines ----------------------------------------------------------------------------------------------

// Variant 1 enlarging: destination sample k stands at source position (k + 1) x S / D - 1.
template <typename T, uint32_t C>
void LinearEnlarge(const uint8_t* src, uint8_t* dst) {
  const uint32_t S = g.params.sourceWidth, D = g.params.destWidth;
  for (uint32_t c = 0; c < C; ++c) {
    const uint32_t s0 = Sample<T>(src, c);
    const uint32_t s1 = S > 1 ? Sample<T>(src, C + c) : s0;
    uint32_t prev = Reflect(s0, s1, g.largest), cur = s0;
    uint64_t a = S;
    uint32_t i = 0;
    for (uint32_t k = 0; k + 1 < D; ++k) {
      if (a > D) {
        a -= D;
        if (i + 1 < S) ++i;
        prev = cur;
        cur = Sample<T>(src, i * C + c);
      }
      Store<T>(dst, k * C + c, Lerp(prev, cur, a, D));
      a += S;
    }
    Store<T>(dst, (D - 1) * C + c, Sample<T>(src, (S - 1) * C + c));
  }
}

// Variant 1 shrinking: each destination sample between the two source samples that straddle it.
template <typename T, uint32_t C>
void LinearShrink(const uint8_t* src, uint8_t* dst) {
  const uint32_t S = g.params.sourceWidth, D = g.params.destWidth;
  for (uint32_t c = 0; c < C; ++c) {
    uint64_t a = S, b = D;
    uint32_t k = 0;
    for (uint32_t i = 0; i < S && k < D; ++i) {
      if (b >= a) {
        const uint32_t here = Sample<T>(src, i * C + c);
        const uint32_t value = a == b || i == 0 ? here : Lerp(Sample<T>(src, (i - 1) * C + c), here, D + a - b, D);
        Store<T>(dst, k++ * C + c, value);
        a += S;
      }
      b += D;
    }
  }
}

// Variant 2 enlarging: between two source samples, inserted samples ramp evenly from one to the other.
template <typename T, uint32_t C>
void RampEnlarge(const uint8_t* src, uint8_t* dst) {
  const uint32_t S = g.params.sourceWidth, D = g.params.destWidth;
  for (uint32_t c = 0; c < C; ++c) {
    const uint32_t s0 = Sample<T>(src, c);
    uint32_t prev = Reflect(s0, S > 1 ? Sample<T>(src, C + c) : s0, g.largest);
    uint32_t f = 0, k = 0;
    for (uint32_t i = 0; i < S; ++i) {
      const uint32_t here = Sample<T>(src, i * C + c);
      const uint32_t n = (D - S + f) / S;
      f = (D - S + f) % S;
      for (uint32_t m = 1; m <= n && k < D; ++m) {
        Store<T>(dst, k++ * C + c, static_cast<uint32_t>((uint64_t(m) * here + uint64_t(n + 1 - m) * prev) / (n + 1)));
      }
      if (k < D) Store<T>(dst, k++ * C + c, here);
      prev = here;
    }
  }
}

// Variant 2 shrinking: whole samples are kept or dropped.
template <typename T, uint32_t C>
void Decimate(const uint8_t* src, uint8_t* dst) {
  const uint32_t S = g.params.sourceWidth, D = g.params.destWidth;
  uint64_t a = D;
  uint32_t k = 0;
  for (uint32_t i = 0; i < S && k < D; ++i) {
    if (a >= S) a -= S;
    if (a < D) {
      for (uint32_t c = 0; c < C; ++c) Store<T>(dst, k * C + c, Sample<T>(src, i * C + c));
      ++k;
    }
    a += D;
  }
}

using RowRoutine = void (*)(const uint8_t*, uint8_t*);

// [variant 1/2][enlarge/shrink][one/three samples][8/16 bits]
constexpr RowRoutine kRowRoutines[2][2][2][2] = {
    {{{LinearEnlarge<uint8_t, 1>, LinearEnlarge<uint16_t, 1>}, {LinearEnlarge<uint8_t, 3>, LinearEnlarge<uint16_t, 3>}},
     {{LinearShrink<uint8_t, 1>, LinearShrink<uint16_t, 1>}, {LinearShrink<uint8_t, 3>, LinearShrink<uint16_t, 3>}}},
    {{{RampEnlarge<uint8_t, 1>, RampEnlarge<uint16_t, 1>}, {RampEnlarge<uint8_t, 3>, RampEnlarge<uint16_t, 3>}},
     {{Decimate<uint8_t, 1>, Decimate<uint16_t, 1>}, {Decimate<uint8_t, 3>, Decimate<uint16_t, 3>}}}};

bool Wide() { return g.params.bitsPerSample > 8; }
uint32_t SourceSamples() { return g.params.sourceWidth * g.channels; }
uint32_t DestSamples() { return g.params.destWidth * g.channels; }

// One row resampled horizontally, or copied when the widths are equal.
void Horizontal(const uint8_t* src, uint8_t* dst) {
  if (g.rowRoutine != nullptr) {
    g.rowRoutine(src, dst);
  } else {
    std::memcpy(dst, src, g.params.destRowBytes);
  }
}

// out = lerp(from, to, t / d) over `samples` samples.
void LerpLine(const uint8_t* from, const uint8_t* to, uint8_t* out, uint32_t samples, uint64_t t, uint64_t d) {
  for (uint32_t i = 0; i < samples; ++i) {
    if (Wide()) {
      Store<uint16_t>(out, i, Lerp(Sample<uint16_t>(from, i), Sample<uint16_t>(to, i), t, d));
    } else {
      Store<uint8_t>(out, i, Lerp(Sample<uint8_t>(from, i), Sample<uint8_t>(to, i), t, d));
    }
  }
}

// The line before the first source row: a copy of it for colour rows, reflected from the first two otherwise.
void PrimePrevious(const RowSpan* source) {
  const uint8_t* row0 = source->rows;
  if (g.channels == 3 || g.params.sourceHeight < 2 || source->count < 2) {
    std::memcpy(g.previous, row0, g.params.sourceRowBytes);
  } else {
    const uint8_t* row1 = row0 + g.params.sourceRowBytes;
    for (uint32_t i = 0; i < SourceSamples(); ++i) {
      if (Wide()) {
        Store<uint16_t>(g.previous, i, Reflect(Sample<uint16_t>(row0, i), Sample<uint16_t>(row1, i), g.largest));
      } else {
        Store<uint8_t>(g.previous, i, Reflect(Sample<uint8_t>(row0, i), Sample<uint8_t>(row1, i), g.largest));
      }
    }
  }
  g.primed = true;
}

int PumpEqualHeights(RowSpan* dest, RowSpan* source, uint32_t* consumed, uint32_t* produced) {
  const uint32_t n = std::min(source->count, dest->count);
  for (uint32_t i = 0; i < n; ++i) {
    Horizontal(source->rows + i * g.params.sourceRowBytes, dest->rows + i * g.params.destRowBytes);
  }
  *consumed = *produced = n;
  return 0;
}

int PumpLinearEnlarge(RowSpan* dest, RowSpan* source, uint32_t* consumed, uint32_t* produced) {
  *consumed = *produced = 0;
  if (source->count == 0 || dest->count == 0) return 0;
  if (!g.primed) PrimePrevious(source);
  const uint32_t S = g.params.sourceHeight, D = g.params.destHeight;
  if (g.rowsLeft == 1) {
    Horizontal(source->rows, dest->rows);
    g.rowsLeft = 0;
    *consumed = *produced = 1;
    return 0;
  }
  uint32_t used = 0, made = 0;
  while (made < dest->count && g.rowsLeft > 0 && used < source->count) {
    const uint8_t* current = source->rows + used * g.params.sourceRowBytes;
    LerpLine(g.previous, current, g.work, SourceSamples(), g.r, D);
    --g.rowsLeft;
    g.r += S;
    if (g.r > D) {
      g.r -= D;
      std::memcpy(g.previous, current, g.params.sourceRowBytes);
      if (g.sourceRow + 1 < S) {
        ++g.sourceRow;
        ++used;
      }
    }
    Horizontal(g.work, dest->rows + made * g.params.destRowBytes);
    ++made;
  }
  *consumed = used;
  *produced = made;
  return used < source->count ? -1 : 0;
}

int PumpLinearShrink(RowSpan* dest, RowSpan* source, uint32_t* consumed, uint32_t* produced) {
  const uint32_t S = g.params.sourceHeight, D = g.params.destHeight;
  uint32_t used = 0, made = 0;
  for (; used < source->count && made < dest->count; ++used) {
    const uint8_t* row = source->rows + used * g.params.sourceRowBytes;
    if (g.a <= g.b) {
      Horizontal(row, g.work);
      LerpLine(g.previous, g.work, dest->rows + made * g.params.destRowBytes, DestSamples(), D + g.a - g.b, D);
      ++made;
      g.a += S;
    }
    g.b += D;
    if (g.a <= g.b) Horizontal(row, g.previous);
  }
  *consumed = used;
  *produced = made;
  return 0;
}

// Variant 2 enlarging: n ramp lines between the previous row and this one, then the row itself.
int PumpRampEnlarge(RowSpan* dest, RowSpan* source, uint32_t* consumed, uint32_t* produced) {
  *consumed = *produced = 0;
  if (source->count == 0) return 0;
  if (!g.primed) PrimePrevious(source);
  const uint32_t S = g.params.sourceHeight, D = g.params.destHeight;
  uint32_t used = 0, made = 0;
  while (used < source->count && made < dest->count) {
    const uint8_t* current = source->rows + used * g.params.sourceRowBytes;
    if (!g.rampStarted) {
      g.rampCount = (D - S + g.rampRemainder) / S;
      g.rampRemainder = (D - S + g.rampRemainder) % S;
      g.rampDone = 0;
      g.rampStarted = true;
    }
    const uint32_t n = g.rampCount;
    while (g.rampDone < n && made < dest->count) {
      const uint32_t m = ++g.rampDone;
      for (uint32_t i = 0; i < SourceSamples(); ++i) {
        const uint64_t p = Wide() ? Sample<uint16_t>(g.previous, i) : Sample<uint8_t>(g.previous, i);
        const uint64_t q = Wide() ? Sample<uint16_t>(current, i) : Sample<uint8_t>(current, i);
        const uint32_t v = static_cast<uint32_t>((p * (n + 1 - m) + q * m) / (n + 1));
        if (Wide()) Store<uint16_t>(g.work, i, v); else Store<uint8_t>(g.work, i, v);
      }
      Horizontal(g.work, dest->rows + made++ * g.params.destRowBytes);
    }
    if (made >= dest->count) break;
    Horizontal(current, dest->rows + made++ * g.params.destRowBytes);
    std::memcpy(g.previous, current, g.params.sourceRowBytes);
    g.rampStarted = false;
    ++used;
  }
  *consumed = used;
  *produced = made;
  return used < source->count ? -1 : 0;
}

int PumpDecimate(RowSpan* dest, RowSpan* source, uint32_t* consumed, uint32_t* produced) {
  const uint32_t S = g.params.sourceHeight, D = g.params.destHeight;
  uint32_t used = 0, made = 0;
  for (; used < source->count && made < dest->count; ++used) {
    if (g.a >= S) g.a -= S;
    if (g.a < D) Horizontal(source->rows + used * g.params.sourceRowBytes, dest->rows + made++ * g.params.destRowBytes);
    g.a += D;
  }
  *consumed = used;
  *produced = made;
  return 0;
}

void ReleaseLines() {
  if (g.lines != nullptr) {
    GlobalUnlock(g.lines);
    GlobalFree(g.lines);
  }
  g.lines = nullptr;
  g.previous = g.work = nullptr;
}

}  // namespace

int InitResampler(const ResampleParams* params) {
  ReleaseLines();
  g = State{};
  g.params = *params;
  const ResampleParams& p = g.params;
  if (p.sourceWidth == 0 || p.destWidth == 0 || p.sourceHeight == 0 || p.destHeight == 0) return 0;
  g.channels = p.threeSamples != 0 ? 3 : 1;
  const uint32_t sampleBytes = p.bitsPerSample > 8 ? 2 : 1;
  // The rows must hold their samples: refuse a block whose row lengths are too short for its widths.
  if (uint64_t{p.sourceWidth} * g.channels * sampleBytes > p.sourceRowBytes ||
      uint64_t{p.destWidth} * g.channels * sampleBytes > p.destRowBytes) {
    return 0;
  }
  g.largest = p.bitsPerSample > 8 ? (p.bitsPerSample >= 16 ? 0xFFFFu : (1u << p.bitsPerSample) - 1) : 255u;
  const int variant = p.mode == 1 ? 0 : 1;
  if (p.destWidth != p.sourceWidth) {
    g.rowRoutine = kRowRoutines[variant][p.destWidth > p.sourceWidth ? 0 : 1][g.channels == 3][p.bitsPerSample > 8];
  }
  // The variant's vertical set-up.
  if (p.destHeight == p.sourceHeight) {
    g.pump = PumpEqualHeights;
  } else if (variant == 0) {
    g.pump = p.destHeight > p.sourceHeight ? PumpLinearEnlarge : PumpLinearShrink;
    g.r = p.sourceHeight;
    g.rowsLeft = p.destHeight;
    g.a = p.sourceHeight;
    g.b = p.destHeight;
  } else {
    g.pump = p.destHeight > p.sourceHeight ? PumpRampEnlarge : PumpDecimate;
    g.a = p.destHeight;
  }
  g.configured = true;
  if (p.destHeight == p.sourceHeight) return 1;  // no line buffers needed
  const uint32_t sourceRow = p.sourceRowBytes, destRow = p.destRowBytes;
  const uint32_t length = sourceRow > destRow ? sourceRow : destRow;
  g.lines = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, SIZE_T{length} * 2);
  auto* base = g.lines != nullptr ? static_cast<uint8_t*>(GlobalLock(g.lines)) : nullptr;
  if (base == nullptr) {
    if (g.lines != nullptr) GlobalFree(g.lines);
    g.lines = nullptr;
    g.configured = false;
    return 0;
  }
  g.previous = base;
  g.work = base + length;
  return 1;
}

void FreeResampler() {
  ReleaseLines();
  g.configured = false;
}

int ResampleRows(RowSpan* dest, RowSpan* source, uint32_t* consumed, uint32_t* produced) {
  *consumed = *produced = 0;
  if (!g.configured || g.pump == nullptr) return 0;
  return g.pump(dest, source, consumed, produced);
}

int SetupDigitalZoom(const MImageInfo* picture) {
  ResampleParams p{};
  p.mode = 1;
  p.threeSamples = 1;
  p.bitsPerSample = 8;
  p.sourceWidth = static_cast<uint32_t>(picture->width);
  p.sourceHeight = static_cast<uint32_t>(picture->length);
  p.sourceRowBytes = static_cast<uint32_t>(picture->bytesPerRow);
  if (picture->width == 352) {
    p.destWidth = 640;
    p.destHeight = 480;
  } else {
    p.destWidth = 2 * p.sourceWidth;
    p.destHeight = 2 * p.sourceHeight;
  }
  p.destRowBytes = RowBytes24(p.destWidth);
  return InitResampler(&p);
}

int RunDigitalZoom(const MImageInfo* picture, uint8_t* source, uint8_t* dest) {
  const uint32_t doubledWidth = static_cast<uint32_t>(picture->width);
  uint32_t rows, rowBytes;
  if (doubledWidth == 704) {
    rows = 480;
    rowBytes = 1920;
  } else {
    rows = static_cast<uint32_t>(picture->length);
    rowBytes = RowBytes24(doubledWidth);
  }
  const uint32_t sourceRowBytes = RowBytes24(doubledWidth / 2);
  uint8_t* from = source;
  uint32_t done = 0;
  // Each source row once, given again while the pump still needs it; stops when every destination row is made.
  // A pump that neither takes a row nor makes one would never finish: that ends the run.
  for (uint32_t given = 0; done < rows && given < 4u * (rows + g.params.sourceHeight) + 4; ++given) {
    RowSpan to = {dest + size_t{done} * rowBytes, rows - done};
    RowSpan in = {from, 1};
    uint32_t used = 0, made = 0;
    const int again = ResampleRows(&to, &in, &used, &made);
    done += made;
    if (again != -1 && used > 0) from += sourceRowBytes;
    if (used == 0 && made == 0) break;
  }
  return 1;
}
