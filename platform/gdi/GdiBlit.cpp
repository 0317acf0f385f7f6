// Separable resampling with 14-bit integer weights: for each destination row a vertical pass into a
// 16-bit row (7 fraction bits), then a horizontal pass over it. Shrinking averages the covered source
// area (box filter), enlarging interpolates between pixel centres; the nearest-pixel modes use one tap.
// The plain passes are the reference; the SSE2 and AVX2 passes multiply-add tap pairs and give the same
// bytes, chosen at run time by the processor's features. The AVX2 pass also does two-tap rows in
// 16 bits and two destination rows per horizontal pass, which share its tables' loads.
#include "platform/gdi/GdiBlit.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/cpu/CpuFeatures.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"

#define QEL_TARGET_AVX2 __attribute__((target("avx2")))
// Forced inline: an out-of-line helper would reload its constant vectors per pixel pair.
#define QEL_INLINE_AVX2 __attribute__((target("avx2"), always_inline)) inline
// A lambda does not take its enclosing function's target.
#define QEL_INLINE_AVX2_LAMBDA __attribute__((target("avx2"), always_inline))

namespace qelgdi {
namespace {

constexpr int32_t kOne = 1 << 14;

struct TAxis {
  std::vector<int32_t> first;   // first source index of each destination index
  std::vector<int32_t> offset;  // into weights, count = offset[d + 1] - offset[d]
  std::vector<int32_t> weights;
};

// Destination indexes [d0, d1) of a size-to-size mapping starting at source index base.
TAxis Plan(int32_t base, int32_t sizeSrc, int32_t sizeDst, int32_t d0, int32_t d1, bool bHalftone) {
  TAxis a;
  const int32_t n = d1 - d0;
  a.first.resize(size_t(n));
  a.offset.resize(size_t(n) + 1);
  a.weights.reserve(size_t(n) * 2);
  const double scale = double(sizeSrc) / double(sizeDst);
  std::vector<double> w;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t d = d0 + i;
    int32_t first = 0;
    w.clear();
    if (sizeSrc == sizeDst) {
      first = d;
      w.push_back(1.0);
    } else if (!bHalftone) {
      first = std::clamp(int32_t(std::floor((d + 0.5) * scale)), 0, sizeSrc - 1);
      w.push_back(1.0);
    } else if (scale > 1.0) {
      const double left = d * scale, right = std::min((d + 1) * scale, double(sizeSrc));
      first = int32_t(std::floor(left));
      const int32_t last = std::max(first, int32_t(std::ceil(right)) - 1);
      for (int32_t s = first; s <= last; ++s)
        w.push_back(std::max(0.0, std::min(right, s + 1.0) - std::max(left, double(s))));
    } else {
      const double c = std::clamp((d + 0.5) * scale - 0.5, 0.0, double(sizeSrc - 1));
      first = int32_t(std::floor(c));
      const double f = c - first;
      w.push_back(1.0 - f);
      if (f > 0 && first + 1 < sizeSrc) w.push_back(f);
    }
    double sum = 0;
    for (double v : w) sum += v;
    a.first[size_t(i)] = base + first;
    a.offset[size_t(i)] = int32_t(a.weights.size());
    int32_t total = 0;
    size_t biggest = a.weights.size();
    for (double v : w) {
      const int32_t q = int32_t(std::lround(v / sum * kOne));
      if (biggest == a.weights.size() || q > a.weights[biggest]) biggest = a.weights.size();
      a.weights.push_back(q);
      total += q;
    }
    a.weights[biggest] += kOne - total;  // exact unity gain: flat areas stay exact
  }
  a.offset[size_t(n)] = int32_t(a.weights.size());
  return a;
}

// Two 16-bit weights in one 32-bit lane, the first in the low half.
int32_t PairWeights(int32_t w0, int32_t w1) { return int32_t((uint32_t(w1) << 16) | (uint32_t(w0) & 0xFFFFu)); }

// Weights of one axis in tap pairs, for _mm_madd_epi16: each 32-bit lane holds (w[2j], w[2j + 1]).
struct TPairedAxis {
  std::vector<int32_t> first;
  std::vector<int32_t> pairs;
  int32_t pairCount = 0;
};

TPairedAxis Pair(const TAxis& a, int32_t lowest, int32_t highest) {
  int32_t taps = 1;
  for (size_t i = 0; i + 1 < a.offset.size(); ++i) taps = std::max(taps, a.offset[i + 1] - a.offset[i]);
  TPairedAxis p;
  p.pairCount = (taps + 1) / 2;
  const int32_t padded = p.pairCount * 2;
  p.first.resize(a.first.size());
  p.pairs.assign(a.first.size() * size_t(p.pairCount), 0);
  std::vector<int32_t> w(static_cast<size_t>(padded));
  for (size_t i = 0; i < a.first.size(); ++i) {
    const int32_t n = a.offset[i + 1] - a.offset[i];
    // Start early enough that every padded tap stays within [lowest, highest + 1].
    p.first[i] = std::max(lowest, std::min(a.first[i], highest + 2 - padded));
    const int32_t shift = a.first[i] - p.first[i];
    std::fill(w.begin(), w.end(), 0);
    for (int32_t k = 0; k < n && shift + k < padded; ++k) w[size_t(shift + k)] = a.weights[size_t(a.offset[i] + k)];
    for (int32_t j = 0; j < p.pairCount; ++j)
      p.pairs[i * size_t(p.pairCount) + size_t(j)] =
          PairWeights(w[size_t(2 * j)], w[size_t(2 * j + 1)]);
  }
  return p;
}

// ---- plain passes: the reference the vector passes are checked against

// Rows of the vertical taps into one row of 16-bit values with 7 fraction bits. The vector passes
// saturate to 16 bits in whole blocks of 8 values and wrap in the tail; only shrinking by hundreds of
// rows (where a weight turns negative) gets out of range, and the reference keeps both.
void CombineRowsPlain(const uint8_t* const* rows, const int32_t* weights, int32_t n, size_t span, int16_t* mid) {
  if (n == 1) {
    for (size_t c = 0; c < span; ++c) mid[c] = int16_t(rows[0][c] << 7);
    return;
  }
  const size_t blocks = span & ~size_t(7);
  for (size_t c = 0; c < span; ++c) {
    int32_t acc = 64;
    for (int32_t k = 0; k < n; ++k) acc += int32_t(int16_t(weights[k])) * rows[k][c];
    acc >>= 7;
    mid[c] = c < blocks ? int16_t(std::clamp(acc, -32768, 32767)) : int16_t(acc);
  }
}

// One destination row from the combined row, 4 channels a pixel.
void ColumnsPlain(const int16_t* mid, int32_t colFirst, const TAxis& a, uint8_t* d, int32_t n) {
  for (int32_t x = 0; x < n; ++x, d += 4) {
    const int16_t* p = mid + size_t(a.first[size_t(x)] - colFirst) * 4;
    const int32_t k0 = a.offset[size_t(x)], taps = a.offset[size_t(x) + 1] - k0;
    for (int32_t ch = 0; ch < 4; ++ch) {
      int32_t acc = 1 << 20;
      for (int32_t k = 0; k < taps; ++k) acc += int32_t(int16_t(a.weights[size_t(k0 + k)])) * p[k * 4 + ch];
      d[ch] = uint8_t(std::clamp(acc >> 21, 0, 255));
    }
  }
}

// ---- SSE2 passes

// From value c on: blocks of 8, then the plain tail. bias is added to every value (see CombineRowsAvx2).
void CombineRowsSse2(const uint8_t* const* rows, const int32_t* weights, int32_t n, size_t span, int16_t* mid,
                     size_t c = 0, int32_t bias = 0) {
  if (n == 1) {
    for (; c < span; ++c) mid[c] = int16_t((rows[0][c] << 7) + bias);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  const int32_t round = 64 + (bias << 7);
  for (; c + 8 <= span; c += 8) {
    __m128i lo = _mm_set1_epi32(round), hi = lo;
    for (int32_t k = 0; k < n; k += 2) {
      const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[k] + c)), zero);
      const bool bPair = k + 1 < n;
      const __m128i b =
          bPair ? _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[k + 1] + c)), zero) : zero;
      const __m128i w = _mm_set1_epi32(PairWeights(weights[k], bPair ? weights[k + 1] : 0));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + c),
                     _mm_packs_epi32(_mm_srai_epi32(lo, 7), _mm_srai_epi32(hi, 7)));
  }
  for (; c < span; ++c) {
    int32_t acc = round;
    for (int32_t k = 0; k < n; ++k) acc += weights[k] * rows[k][c];
    mid[c] = int16_t(acc >> 7);
  }
}

// Destination pixels [x, n) of the row, tap pairs per column. round 0 for a biased combined row.
void ColumnsSse2(const int16_t* mid, int32_t colFirst, const TPairedAxis& a, uint8_t* d, int32_t n, int32_t x = 0,
                 int32_t round = 1 << 20) {
  const __m128i roundV = _mm_set1_epi32(round);
  for (d += size_t(x) * 4; x < n; ++x, d += 4) {
    const int16_t* p = mid + size_t(a.first[size_t(x)] - colFirst) * 4;
    const int32_t* w = a.pairs.data() + size_t(x) * size_t(a.pairCount);
    __m128i acc = roundV;
    for (int32_t j = 0; j < a.pairCount; ++j, p += 8) {
      const __m128i p0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      const __m128i p1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(p0, p1), _mm_set1_epi32(w[j])));
    }
    const __m128i v = _mm_packs_epi32(_mm_srai_epi32(acc, 21), _mm_setzero_si128());
    const int32_t px = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
    std::memcpy(d, &px, 4);
  }
}

// ---- AVX2 passes

// The horizontal taps laid out for two destination pixels a register, x and x + 4 of each group of 8
// (so that two lane-wise packs leave the group in order), whole groups only: per pixel its first tap's
// offset into the combined row, and per tap pair the pair's weights for each of the 4 channels; pixel
// x's entries are followed by pixel x + 4's, and the groups' pair j comes after all of pair j - 1.
struct TWideAxis {
  std::vector<uint32_t> offsets;
  std::vector<int32_t> weights;
  int32_t pairCount = 0;
  size_t groupPixels = 0;  // pixels in whole groups of 8
};

TWideAxis Widen(const TPairedAxis& a, int32_t colFirst) {
  TWideAxis w;
  const size_t n = a.first.size();
  w.pairCount = a.pairCount;
  w.groupPixels = n & ~size_t(7);
  w.offsets.resize(w.groupPixels);
  w.weights.resize(size_t(a.pairCount) * w.groupPixels * 4);
  for (size_t x = 0; x < w.groupPixels; ++x) {
    const size_t g = x & ~size_t(7), i = x - g;
    w.offsets[g + (i & 3) * 2 + (i >> 2)] = uint32_t((a.first[x] - colFirst) * 4);
    for (int32_t j = 0; j < a.pairCount; ++j)
      std::fill_n(w.weights.begin() + ptrdiff_t((size_t(j) * w.groupPixels + g) * 4 + (i & 3) * 8 + (i >> 2) * 4), 4,
                  a.pairs[x * size_t(a.pairCount) + size_t(j)]);
  }
  return w;
}

// With bias 64 every value comes out 64 higher: as each pixel's horizontal weights add up to 1 << 14,
// that stands for the horizontal pass's rounding term 1 << 20, which it then leaves out. Only where no
// vertical weight is negative: the values stay within 0..32640, so the bias cannot overflow.
QEL_TARGET_AVX2 void CombineRowsAvx2(const uint8_t* const* rows, const int32_t* weights, int32_t n, size_t span,
                                     int16_t* mid, int32_t bias) {
  size_t c = 0;
  auto load16 = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const __m256i biasV = _mm256_set1_epi16(int16_t(bias));
  if (n == 1) {
    for (; c + 16 <= span; c += 16)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(mid + c),
                          _mm256_or_si256(_mm256_slli_epi16(_mm256_cvtepu8_epi16(load16(rows[0] + c)), 7), biasV));
  } else if (n == 2 && weights[0] >= 0 && weights[1] >= 0 && weights[0] + weights[1] == kOne) {
    // The common case in 16 bits: with w0 + w1 = 1 << 14, (64 + w0 a + w1 b) >> 7 is
    // 128 a + ((64 + w1 (b - a)) >> 7), and the latter a rounding multiply-high of 128 (b - a) and 2 w1.
    // Taking the smaller weight's row as b keeps 2 w1 within 16 bits.
    const bool bSwap = weights[1] > kOne / 2;
    const uint8_t* ra = rows[bSwap ? 1 : 0];
    const uint8_t* rb = rows[bSwap ? 0 : 1];
    const __m256i w = _mm256_set1_epi16(int16_t(2 * weights[bSwap ? 0 : 1]));
    auto sixteen = [&](size_t at) QEL_INLINE_AVX2_LAMBDA {
      const __m256i a = _mm256_cvtepu8_epi16(load16(ra + at)), b = _mm256_cvtepu8_epi16(load16(rb + at));
      const __m256i d = _mm256_mulhrs_epi16(_mm256_slli_epi16(_mm256_sub_epi16(b, a), 7), w);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(mid + at),
                          _mm256_add_epi16(_mm256_or_si256(_mm256_slli_epi16(a, 7), biasV), d));
    };
    // The rows come from memory once each; asking ahead keeps the loads from waiting on it.
    auto ahead = [](const uint8_t* p) {
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + 2048), _MM_HINT_T0);
    };
    for (; c + 32 <= span; c += 32) {
      ahead(ra + c);
      ahead(rb + c);
      sixteen(c);
      sixteen(c + 16);
    }
    if (c + 16 <= span) {
      sixteen(c);
      c += 16;
    }
  } else {
    for (; c + 16 <= span; c += 16) {
      __m256i lo = _mm256_set1_epi32(64 + (bias << 7)), hi = lo;
      for (int32_t k = 0; k < n; k += 2) {
        const bool bPair = k + 1 < n;
        const __m256i a = _mm256_cvtepu8_epi16(load16(rows[k] + c));
        const __m256i b = bPair ? _mm256_cvtepu8_epi16(load16(rows[k + 1] + c)) : _mm256_setzero_si256();
        const __m256i w = _mm256_set1_epi32(PairWeights(weights[k], bPair ? weights[k + 1] : 0));
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(mid + c),
                          _mm256_packs_epi32(_mm256_srai_epi32(lo, 7), _mm256_srai_epi32(hi, 7)));
    }
  }
  // A last block of 8 and the tail as the SSE2 pass does them (the saturating blocks end at the same value).
  CombineRowsSse2(rows, weights, n, span, mid, c, bias);
}

// Whole groups of 8 destination pixels of kRows rows at once, which share the offsets and weights.
// In each group, pixels x + k and x + k + 4 share a register: after the lane-wise packs of
// (x, x + 1 | x + 4, x + 5) and (x + 2, x + 3 | x + 6, x + 7) the group is in order. kPairs 0 takes
// the pair count from the axis; 1 and 2 unroll the common filters.
template <int32_t kPairs, int kRows, bool kBiased>
QEL_INLINE_AVX2 void GroupsAvx2(const int16_t* const* mids, const TWideAxis& a, uint8_t* const* ds) {
  // Each 16 bytes holds two neighbouring source pixels; interleaved by channel for the multiply-add.
  const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3,
                                              10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i round = _mm256_set1_epi32(1 << 20);
  // Locals: the byte stores below could otherwise alias the tables and force reloads.
  const uint32_t* offsets = a.offsets.data();
  const int32_t* weights = a.weights.data();
  const size_t pairStride = a.groupPixels * 4, end = a.groupPixels;
  const int32_t pairs = kPairs ? kPairs : a.pairCount;
  const int16_t* m[kRows];
  uint8_t* out[kRows];
  for (int r = 0; r < kRows; ++r) {
    m[r] = mids[r];
    out[r] = ds[r];
  }
  for (size_t x = 0; x < end; x += 8) {
    __m256i sums[kRows][4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const size_t lo = offsets[x + size_t(k) * 2], hi = offsets[x + size_t(k) * 2 + 1];
      const int32_t* w = weights + x * 4 + size_t(k) * 8;
      __m256i acc[kRows];
#pragma GCC unroll 2
      for (int r = 0; r < kRows; ++r) acc[r] = kBiased ? _mm256_setzero_si256() : round;
#pragma GCC unroll 2
      for (int32_t j = 0; j < pairs; ++j, w += pairStride) {
        const __m256i wj = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
#pragma GCC unroll 2
        for (int r = 0; r < kRows; ++r) {
          const int16_t* p = m[r] + size_t(j) * 8;
          const __m256i px =
              _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + lo))),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + hi)), 1);
          acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(_mm256_shuffle_epi8(px, interleave), wj));
        }
      }
#pragma GCC unroll 2
      for (int r = 0; r < kRows; ++r) sums[r][k] = _mm256_srai_epi32(acc[r], 21);
    }
#pragma GCC unroll 2
    for (int r = 0; r < kRows; ++r) {
      const __m256i v = _mm256_packus_epi16(_mm256_packs_epi32(sums[r][0], sums[r][1]),
                                              _mm256_packs_epi32(sums[r][2], sums[r][3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + x * 4), v);
    }
  }
}

// kRows (1 or 2) destination rows from their combined rows, biased or not (see CombineRowsAvx2).
template <int kRows, bool kBiased>
QEL_INLINE_AVX2 void GroupsAvx2Any(const int16_t* const* mids, const TWideAxis& a, uint8_t* const* ds) {
  if (a.pairCount == 1)
    GroupsAvx2<1, kRows, kBiased>(mids, a, ds);
  else if (a.pairCount == 2)
    GroupsAvx2<2, kRows, kBiased>(mids, a, ds);
  else
    GroupsAvx2<0, kRows, kBiased>(mids, a, ds);
}

template <int kRows>
QEL_TARGET_AVX2 void ColumnsAvx2(const int16_t* const* mids, int32_t colFirst, const TPairedAxis& paired,
                                 const TWideAxis& a, uint8_t* const* ds, int32_t n, bool bBiased) {
  if (bBiased)
    GroupsAvx2Any<kRows, true>(mids, a, ds);
  else
    GroupsAvx2Any<kRows, false>(mids, a, ds);
  for (int r = 0; r < kRows; ++r)
    ColumnsSse2(mids[r], colFirst, paired, ds[r], n, int32_t(a.groupPixels), bBiased ? 0 : 1 << 20);
}

enum class TPath { Plain, SSE2, AVX2 };

TPath ChoosePath() {
  const TCpuFeatureFlags flags = CpuFeatureFlags();
  return flags.bAVX2 ? TPath::AVX2 : flags.bSSE2 ? TPath::SSE2 : TPath::Plain;
}

struct TTables {
  bool bValid = false;
  std::array<int32_t, 12> key{};
  TAxis h, v;
  TPairedAxis hp;  // SSE2 and AVX2
  TWideAxis hw;    // AVX2
  int32_t colFirst = 0;
  size_t span = 0;  // values of a combined row
  size_t midSize = 0;
  bool bBiased = false;
  std::vector<int16_t> mid;  // two combined rows
};

TTables MakeTables(TPath path, int32_t xSrc, int32_t ySrc, int32_t wSrc, int32_t hSrc, int32_t wDst, int32_t hDst,
                   int32_t x0, int32_t x1, int32_t y0, int32_t y1, bool bHalftone) {
  TTables t;
  t.bValid = true;
  t.h = Plan(xSrc, wSrc, wDst, x0, x1, bHalftone);
  t.v = Plan(ySrc, hSrc, hDst, y0, y1, bHalftone);
  // The source columns the horizontal taps reach.
  int32_t colFirst = t.h.first.front(), colLast = colFirst;
  for (size_t i = 0; i < t.h.first.size(); ++i)
    colLast = std::max(colLast, t.h.first[i] + (t.h.offset[i + 1] - t.h.offset[i]) - 1);
  t.colFirst = colFirst;
  t.span = size_t(colLast - colFirst + 1) * 4;
  const bool bSameWidth = wSrc == wDst;
  if (path != TPath::Plain && !bSameWidth) {
    t.hp = Pair(t.h, colFirst, colLast);
    if (path == TPath::AVX2) t.hw = Widen(t.hp, colFirst);
  }
  t.bBiased = path == TPath::AVX2 && !bSameWidth &&
              std::all_of(t.v.weights.begin(), t.v.weights.end(), [](int32_t w) { return w >= 0; });
  // One spare pixel: a padded tap may read just past the last column (with weight 0). The AVX2 pass
  // does two rows at a time, which share the horizontal tables' loads.
  t.midSize = t.span + 8;
  t.mid.assign(t.midSize * 2, 0);
  return t;
}

}  // namespace

void Stretch(const TPixelView& src, int32_t xSrc, int32_t ySrc, int32_t wSrc, int32_t hSrc, int32_t wDst,
             int32_t hDst, int32_t x0, int32_t x1, int32_t y0, int32_t y1, uint8_t* pOut, int64_t outStride,
             bool bHalftone) {
  if (x0 >= x1 || y0 >= y1) return;
  auto row = [&](int32_t r) { return src.pRow0 + int64_t(r) * src.stride; };
  if (wSrc == wDst && hSrc == hDst) {
    for (int32_t y = y0; y < y1; ++y)
      std::memcpy(pOut + int64_t(y - y0) * outStride, row(ySrc + y) + int64_t(xSrc + x0) * 4, size_t(x1 - x0) * 4);
    return;
  }
  // The tables depend on the geometry only; a player stretches every frame alike, so each thread keeps
  // the last ones.
  const TPath path = ChoosePath();
  const std::array<int32_t, 12> key{xSrc, ySrc, wSrc, hSrc, wDst, hDst, x0, x1, y0, y1, int32_t(bHalftone),
                                    int32_t(path)};
  thread_local TTables cached;
  if (!cached.bValid || cached.key != key) {
    cached = MakeTables(path, xSrc, ySrc, wSrc, hSrc, wDst, hDst, x0, x1, y0, y1, bHalftone);
    cached.key = key;
  }
  const TTables& t = cached;
  const TAxis& h = t.h;
  const TAxis& v = t.v;
  const TPairedAxis& hp = t.hp;
  const TWideAxis& hw = t.hw;
  const int32_t colFirst = t.colFirst;
  const size_t span = t.span, midSize = t.midSize;
  const bool bSameWidth = wSrc == wDst, bBiased = t.bBiased;
  int16_t* const midRows = cached.mid.data();
  std::vector<const uint8_t*> rows;
  auto combine = [&](int32_t y, int16_t* m) {
    const size_t i = size_t(y - y0);
    const int32_t k0 = v.offset[i], n = v.offset[i + 1] - k0;
    rows.resize(size_t(n));
    for (int32_t k = 0; k < n; ++k) rows[size_t(k)] = row(v.first[i] + k) + int64_t(colFirst) * 4;
    const int32_t* w = v.weights.data() + k0;
    switch (path) {
      case TPath::Plain: CombineRowsPlain(rows.data(), w, n, span, m); break;
      case TPath::SSE2: CombineRowsSse2(rows.data(), w, n, span, m); break;
      case TPath::AVX2: CombineRowsAvx2(rows.data(), w, n, span, m, bBiased ? 64 : 0); break;
    }
  };
  auto out = [&](int32_t y) { return pOut + int64_t(y - y0) * outStride; };
  const int32_t n = x1 - x0;
  for (int32_t y = y0; y < y1; ++y) {
    int16_t* m = midRows;
    combine(y, m);
    uint8_t* d = out(y);
    if (bSameWidth) {
      for (size_t c = 0; c < span; ++c) d[c] = uint8_t(std::clamp((m[c] + 64) >> 7, 0, 255));
      continue;
    }
    switch (path) {
      case TPath::Plain: ColumnsPlain(m, colFirst, h, d, n); break;
      case TPath::SSE2: ColumnsSse2(m, colFirst, hp, d, n); break;
      case TPath::AVX2:
        if (y + 1 < y1) {
          const int16_t* const mids[2] = {m, m + midSize};
          uint8_t* const ds[2] = {d, out(y + 1)};
          combine(++y, m + midSize);
          ColumnsAvx2<2>(mids, colFirst, hp, hw, ds, n, bBiased);
        } else {
          ColumnsAvx2<1>(&m, colFirst, hp, hw, &d, n, bBiased);
        }
        break;
    }
  }
}

bool StretchToDC(HDC hdc, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, const TPixelView& src, int32_t xSrc,
                 int32_t ySrc, int32_t wSrc, int32_t hSrc, bool bHalftone) {
  int64_t surfaceW = 0, surfaceH = 0;
  uint8_t* pSurface = nullptr;
  int64_t surfaceStride = 0;
  const HWND hWnd = WindowFromDC(hdc);
  if (hWnd) {
    RECT rc{};
    if (!GetClientRect(hWnd, &rc)) return false;
    surfaceW = rc.right - rc.left;
    surfaceH = rc.bottom - rc.top;
  } else {
    HGDIOBJ hBitmap = GetCurrentObject(hdc, OBJ_BITMAP);
    DIBSECTION ds{};
    if (!hBitmap || GetObjectW(hBitmap, sizeof(ds), &ds) != int(sizeof(ds)) || !ds.dsBm.bmBits ||
        ds.dsBmih.biBitCount != 32) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    surfaceW = ds.dsBm.bmWidth;
    surfaceH = ds.dsBm.bmHeight < 0 ? -int64_t(ds.dsBm.bmHeight) : ds.dsBm.bmHeight;
    surfaceStride = ds.dsBm.bmWidthBytes;
    pSurface = static_cast<uint8_t*>(ds.dsBm.bmBits);
    if (ds.dsBmih.biHeight > 0) {  // bottom-up section: the top row is the last in memory
      pSurface += (surfaceH - 1) * surfaceStride;
      surfaceStride = -surfaceStride;
    }
  }
  const int64_t x0 = std::max<int64_t>(xDst, 0), y0 = std::max<int64_t>(yDst, 0);
  const int64_t x1 = std::min<int64_t>(int64_t(xDst) + wDst, surfaceW);
  const int64_t y1 = std::min<int64_t>(int64_t(yDst) + hDst, surfaceH);
  if (x0 >= x1 || y0 >= y1) return true;  // nothing visible
  const int32_t cx0 = int32_t(x0 - xDst), cx1 = int32_t(x1 - xDst), cy0 = int32_t(y0 - yDst), cy1 = int32_t(y1 - yDst);
  if (pSurface) {
    Stretch(src, xSrc, ySrc, wSrc, hSrc, wDst, hDst, cx0, cx1, cy0, cy1, pSurface + y0 * surfaceStride + x0 * 4,
            surfaceStride, bHalftone);
    return true;
  }
  const size_t w = size_t(x1 - x0), hgt = size_t(y1 - y0);
  std::vector<uint8_t> block(w * hgt * 4);
  Stretch(src, xSrc, ySrc, wSrc, hSrc, wDst, hDst, cx0, cx1, cy0, cy1, block.data(), int64_t(w) * 4, bHalftone);
  return QelWindowPresent(hWnd, int32_t(x0), int32_t(y0), uint32_t(w), uint32_t(hgt), block.data(), uint32_t(w * 4)) !=
         FALSE;
}

}  // namespace qelgdi
