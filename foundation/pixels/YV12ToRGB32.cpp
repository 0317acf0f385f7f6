// YV12 to 32-bit RGB. Per pixel, with 13 fraction bits:
//   blue  = clamp((9535 Y + 16531 U - 2264432) >> 13)
//   green = clamp((9535 Y - 3203 U - 6660 V + 1114000) >> 13)
//   red   = clamp((9535 Y + 13074 V - 1821936) >> 13)
// The vector paths get exactly these values in 16-bit lanes by splitting both terms at bit 13:
//   (L + C) >> 13 = (L >> 13) + (C >> 13) + carry, carry = (L & 8191) + (C & 8191) >= 8192,
// where L = 9535 Y is shared by the three colours and C (the chroma term with the constant) is worked
// out once per chroma sample and row pair. Even and odd pixels of a row sit in separate 16-bit lanes, so
// one chroma lane serves both pixels of a pair.
#include "foundation/pixels/YV12ToRGB32.h"

#include <immintrin.h>

#include <algorithm>

#include "foundation/cpu/CpuFeatures.h"

#define QEL_TARGET_AVX2 __attribute__((target("avx2")))
#define QEL_TARGET_SSE2 __attribute__((target("sse2")))
// Helpers are forced inline: an out-of-line call would rebuild every constant vector per block.
#define QEL_INLINE_AVX2 __attribute__((target("avx2"), always_inline))
#define QEL_INLINE_SSE2 __attribute__((target("sse2"), always_inline))

namespace {

constexpr int32_t kLuma = 9535;
constexpr int32_t kBlueU = 16531, kBlueK = -2264432;
constexpr int32_t kGreenU = -3203, kGreenV = -6660, kGreenK = 1114000;
constexpr int32_t kRedV = 13074, kRedK = -1821936;

inline uint8_t Clamp(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : uint8_t(v); }

inline void Pixel(uint8_t* d, int32_t y, int32_t u, int32_t v) {
  const int32_t l = kLuma * y;
  d[0] = Clamp((l + kBlueU * u + kBlueK) >> 13);
  d[1] = Clamp((l + kGreenU * u + kGreenV * v + kGreenK) >> 13);
  d[2] = Clamp((l + kRedV * v + kRedK) >> 13);
  d[3] = 255;
}

struct TFrame {
  const uint8_t* pY;
  uint32_t yStride;
  const uint8_t* pV;
  uint32_t vStride;
  const uint8_t* pU;
  uint32_t uStride;
  uint32_t width;
  uint32_t height;
  uint8_t* pDest;
  uint32_t destStride;
};

// Columns [from, to) of row pair i, both even.
void PlainPairs(const TFrame& f, uint32_t i, uint32_t from, uint32_t to) {
  const uint8_t* y0 = f.pY + size_t(2 * i) * f.yStride;
  const uint8_t* y1 = y0 + f.yStride;
  const uint8_t* v = f.pV + size_t(i) * f.vStride;
  const uint8_t* u = f.pU + size_t(i) * f.uStride;
  uint8_t* d0 = f.pDest + size_t(2 * i) * f.destStride;
  uint8_t* d1 = d0 + f.destStride;
  for (uint32_t x = from; x < to; x += 2) {
    const int32_t cu = u[x / 2], cv = v[x / 2];
    Pixel(d0 + 4 * size_t(x), y0[x], cu, cv);
    Pixel(d0 + 4 * size_t(x) + 4, y0[x + 1], cu, cv);
    Pixel(d1 + 4 * size_t(x), y1[x], cu, cv);
    Pixel(d1 + 4 * size_t(x) + 4, y1[x + 1], cu, cv);
  }
}

// What lies outside the whole 2 x 2 blocks of an odd-sized frame: the last column of every row pair
// and the last row. They take the nearest chroma sample, or neutral chroma when the plane has none.
void OddEdges(const TFrame& f) {
  const uint32_t cw = f.width / 2, ch = f.height / 2;
  auto chroma = [&](uint32_t row, uint32_t x, int32_t& u, int32_t& v) {
    if (cw == 0 || ch == 0) {
      u = v = 128;
      return;
    }
    const uint32_t r = std::min(row, ch - 1), c = std::min(x / 2, cw - 1);
    u = f.pU[size_t(r) * f.uStride + c];
    v = f.pV[size_t(r) * f.vStride + c];
  };
  int32_t u = 128, v = 128;
  if (f.width & 1) {
    const uint32_t x = f.width - 1;
    for (uint32_t row = 0; row < 2 * ch; ++row) {
      chroma(row / 2, x, u, v);
      Pixel(f.pDest + size_t(row) * f.destStride + 4 * size_t(x), f.pY[size_t(row) * f.yStride + x], u, v);
    }
  }
  if (f.height & 1) {
    const uint32_t row = f.height - 1;
    for (uint32_t x = 0; x < f.width; ++x) {
      chroma(row / 2, x, u, v);
      Pixel(f.pDest + size_t(row) * f.destStride + 4 * size_t(x), f.pY[size_t(row) * f.yStride + x], u, v);
    }
  }
}

constexpr int32_t Pair16(int32_t lo, int32_t hi) {
  return int32_t(uint32_t(uint16_t(lo)) | (uint32_t(uint16_t(hi)) << 16));
}

// ---------------------------------------------------------------- SSE2: 16 pixels x 2 rows

template <bool kAligned>
QEL_INLINE_SSE2 inline __m128i Load128(const uint8_t* p) {
  if constexpr (kAligned) return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

template <bool kAligned>
QEL_INLINE_SSE2 inline void Store128(uint8_t* p, __m128i v) {
  if constexpr (kAligned) {
    _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
}

// The same terms as TChroma256 below (h = C >> 13 and the recoded low half t), for 8 samples.
struct TChroma128 {
  __m128i hB, tB, hG, tG, hR, tR;
};

// Eight U and V samples (as words) to the split chroma terms.
QEL_INLINE_SSE2 inline TChroma128 Chroma128(__m128i uw, __m128i vw) {
  TChroma128 c;
  const __m128i flip = _mm_set1_epi16(0x7FFF);
  const __m128i wU = _mm_add_epi16(_mm_slli_epi16(uw, 3), _mm_set1_epi16(8 * 3376));
  const __m128i wV = _mm_add_epi16(_mm_slli_epi16(vw, 3), _mm_set1_epi16(8 * 840));
  const __m128i fB = _mm_set1_epi16(kBlueU), fR = _mm_set1_epi16(kRedV);
  c.hB = _mm_sub_epi16(_mm_mulhi_epi16(wU, fB), _mm_set1_epi16(7089));
  c.tB = _mm_xor_si128(_mm_mullo_epi16(wU, fB), flip);
  c.hR = _mm_sub_epi16(_mm_mulhi_epi16(wV, fR), _mm_set1_epi16(1563));
  c.tR = _mm_xor_si128(_mm_mullo_epi16(wV, fR), flip);
  const __m128i uvLo = _mm_unpacklo_epi16(uw, vw), uvHi = _mm_unpackhi_epi16(uw, vw);
  const __m128i fG = _mm_set1_epi32(Pair16(kGreenU, kGreenV)), kG = _mm_set1_epi32(kGreenK);
  const __m128i lo = _mm_add_epi32(_mm_madd_epi16(uvLo, fG), kG);
  const __m128i hi = _mm_add_epi32(_mm_madd_epi16(uvHi, fG), kG);
  const __m128i low13 = _mm_set1_epi32(8191);
  c.hG = _mm_packs_epi32(_mm_srai_epi32(lo, 13), _mm_srai_epi32(hi, 13));
  const __m128i cl = _mm_packs_epi32(_mm_and_si128(lo, low13), _mm_and_si128(hi, low13));
  c.tG = _mm_xor_si128(_mm_slli_epi16(cl, 3), flip);
  return c;
}

// 16 luma bytes of one row to 16 pixels.
template <bool kAligned>
QEL_INLINE_SSE2 inline void Row16(const uint8_t* y, uint8_t* d, const TChroma128& c) {
  const __m128i yv = Load128<kAligned>(y);
  const __m128i m = _mm_set1_epi16(0x07F8), k = _mm_set1_epi16(kLuma), sign = _mm_set1_epi16(-32768);
  const __m128i e8 = _mm_and_si128(_mm_slli_epi16(yv, 3), m);  // 8 x even pixels
  const __m128i o8 = _mm_and_si128(_mm_srli_epi16(yv, 5), m);  // 8 x odd pixels
  const __m128i ehi = _mm_mulhi_epu16(e8, k), elo = _mm_xor_si128(_mm_mullo_epi16(e8, k), sign);
  const __m128i ohi = _mm_mulhi_epu16(o8, k), olo = _mm_xor_si128(_mm_mullo_epi16(o8, k), sign);
  auto colour = [&](__m128i h, __m128i t) {
    const __m128i re = _mm_sub_epi16(_mm_add_epi16(ehi, h), _mm_cmpgt_epi16(elo, t));
    const __m128i ro = _mm_sub_epi16(_mm_add_epi16(ohi, h), _mm_cmpgt_epi16(olo, t));
    return _mm_packus_epi16(re, ro);  // even pixels, then odd pixels
  };
  const __m128i b = colour(c.hB, c.tB), g = colour(c.hG, c.tG), r = colour(c.hR, c.tR);
  const __m128i a = _mm_set1_epi8(char(0xFF));
  const __m128i bgE = _mm_unpacklo_epi8(b, g), bgO = _mm_unpackhi_epi8(b, g);
  const __m128i raE = _mm_unpacklo_epi8(r, a), raO = _mm_unpackhi_epi8(r, a);
  const __m128i pE0 = _mm_unpacklo_epi16(bgE, raE), pE1 = _mm_unpackhi_epi16(bgE, raE);
  const __m128i pO0 = _mm_unpacklo_epi16(bgO, raO), pO1 = _mm_unpackhi_epi16(bgO, raO);
  Store128<kAligned>(d, _mm_unpacklo_epi32(pE0, pO0));
  Store128<kAligned>(d + 16, _mm_unpackhi_epi32(pE0, pO0));
  Store128<kAligned>(d + 32, _mm_unpacklo_epi32(pE1, pO1));
  Store128<kAligned>(d + 48, _mm_unpackhi_epi32(pE1, pO1));
}

// The chroma terms of the 8 samples under pixels [px, px + 16) of a row pair.
QEL_INLINE_SSE2 inline TChroma128 ChromaAt128(const uint8_t* v, const uint8_t* u, uint32_t px) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i uw = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + px / 2)), zero);
  const __m128i vw = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + px / 2)), zero);
  return Chroma128(uw, vw);
}

// Row pairs in chunks, as the AVX2 converter does.
template <bool kAligned>
QEL_TARGET_SSE2 void Sse2Frame(const TFrame& f) {
  constexpr uint32_t kChunk = 32;  // groups of 16 pixels
  alignas(16) TChroma128 chroma[kChunk];
  const uint32_t evenW = f.width & ~1u;
  const uint32_t groups = evenW / 32 * 2;  // whole 32-pixel blocks
  for (uint32_t i = 0; i < f.height / 2; ++i) {
    const uint8_t* y0 = f.pY + size_t(2 * i) * f.yStride;
    const uint8_t* y1 = y0 + f.yStride;
    const uint8_t* v = f.pV + size_t(i) * f.vStride;
    const uint8_t* u = f.pU + size_t(i) * f.uStride;
    uint8_t* d0 = f.pDest + size_t(2 * i) * f.destStride;
    uint8_t* d1 = d0 + f.destStride;
    for (uint32_t g0 = 0; g0 < groups; g0 += kChunk) {
      const uint32_t n = std::min(kChunk, groups - g0);
      for (uint32_t g = 0; g < n; ++g) chroma[g] = ChromaAt128(v, u, (g0 + g) * 16);
      for (uint32_t g = 0; g < n; ++g) {
        const uint32_t px = (g0 + g) * 16;
        Row16<kAligned>(y0 + px, d0 + 4 * size_t(px), chroma[g]);
      }
      for (uint32_t g = 0; g < n; ++g) {
        const uint32_t px = (g0 + g) * 16;
        Row16<kAligned>(y1 + px, d1 + 4 * size_t(px), chroma[g]);
      }
    }
    // The last block again, ending at the last whole pair; it is never on the aligned grid.
    if (groups * 16 < evenW) {
      const uint32_t x = evenW - 32;
      for (uint32_t half = 0; half < 32; half += 16) {
        const TChroma128 c = ChromaAt128(v, u, x + half);
        Row16<false>(y0 + x + half, d0 + 4 * size_t(x + half), c);
        Row16<false>(y1 + x + half, d1 + 4 * size_t(x + half), c);
      }
    }
  }
}

// ---------------------------------------------------------------- AVX2: 32 pixels x 2 rows

template <bool kAligned>
QEL_INLINE_AVX2 inline __m256i Load256(const uint8_t* p) {
  if constexpr (kAligned) return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

template <bool kAligned>
QEL_INLINE_AVX2 inline void Store256(uint8_t* p, __m256i v) {
  if constexpr (kAligned) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
}

template <bool kAligned>
QEL_INLINE_AVX2 inline __m128i Load128Avx(const uint8_t* p) {
  if constexpr (kAligned) return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Per chroma sample and colour: h = C >> 13 and t, the threshold that 8 (L & 8191) ^ 0x8000 must pass
// (as a signed compare) for the carry, = 8 (C & 8191) ^ 0x7FFF. These are the two 16-bit halves of 8 C
// (the high half is C >> 13, the low half 8 (C & 8191)), the low one recoded for a signed compare.
struct TChroma256 {
  __m256i hB, tB, hG, tG, hR, tR;
};

// 16 chroma samples as words, in the dword order the luma rows use (see Row32).
QEL_INLINE_AVX2 inline TChroma256 Chroma256(__m256i uw, __m256i vw) {
  TChroma256 c;
  const __m256i flip = _mm256_set1_epi16(0x7FFF);
  // Blue and red have one factor each: 8 C is one 16 x 16-bit product. Shifting the sample (U + 3376,
  // V + 840) puts the constant on a whole multiple of 2^16, so it only offsets the high half.
  const __m256i wU = _mm256_add_epi16(_mm256_slli_epi16(uw, 3), _mm256_set1_epi16(8 * 3376));
  const __m256i wV = _mm256_add_epi16(_mm256_slli_epi16(vw, 3), _mm256_set1_epi16(8 * 840));
  const __m256i fB = _mm256_set1_epi16(kBlueU), fR = _mm256_set1_epi16(kRedV);
  c.hB = _mm256_sub_epi16(_mm256_mulhi_epi16(wU, fB), _mm256_set1_epi16(7089));
  c.tB = _mm256_xor_si256(_mm256_mullo_epi16(wU, fB), flip);
  c.hR = _mm256_sub_epi16(_mm256_mulhi_epi16(wV, fR), _mm256_set1_epi16(1563));
  c.tR = _mm256_xor_si256(_mm256_mullo_epi16(wV, fR), flip);
  // Green has two factors: a 32-bit multiply-add of the same shifted samples gives 8 C, whose two
  // halves are then gathered into a word vector each (in the order a signed pack would give).
  const __m256i uvLo = _mm256_unpacklo_epi16(wU, wV), uvHi = _mm256_unpackhi_epi16(wU, wV);
  const __m256i fG = _mm256_set1_epi32(Pair16(kGreenU, kGreenV));
  const __m256i kG = _mm256_set1_epi32(8 * kGreenK - kGreenU * 8 * 3376 - kGreenV * 8 * 840);
  const __m256i halves = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9, 12,
                                          13, 2, 3, 6, 7, 10, 11, 14, 15);
  const __m256i gLo = _mm256_shuffle_epi8(_mm256_add_epi32(_mm256_madd_epi16(uvLo, fG), kG), halves);
  const __m256i gHi = _mm256_shuffle_epi8(_mm256_add_epi32(_mm256_madd_epi16(uvHi, fG), kG), halves);
  c.hG = _mm256_unpackhi_epi64(gLo, gHi);
  c.tG = _mm256_xor_si256(_mm256_unpacklo_epi64(gLo, gHi), flip);
  return c;
}

// 32 luma bytes of one row to 32 pixels. The groups of four pixels are first spread so that lane 0
// holds groups 0, 2, 4, 6 and lane 1 groups 1, 3, 5, 7: then the in-lane unpacks at the end put the
// pixels back in order and every store is whole.
template <bool kAligned>
QEL_INLINE_AVX2 inline void Row32(const uint8_t* y, uint8_t* d, const TChroma256& c, __m256i spread) {
  const __m256i yv = _mm256_permutevar8x32_epi32(Load256<kAligned>(y), spread);
  const __m256i k = _mm256_set1_epi16(kLuma), sign = _mm256_set1_epi16(-32768);
  // 8 Y of the even and of the odd pixels, as words.
  const __m256i e8 = _mm256_maddubs_epi16(yv, _mm256_set1_epi16(0x0008));
  const __m256i o8 = _mm256_maddubs_epi16(yv, _mm256_set1_epi16(0x0800));
  // High half of 8 L is L >> 13, the low half 8 (L & 8191).
  const __m256i ehi = _mm256_mulhi_epu16(e8, k), elo = _mm256_xor_si256(_mm256_mullo_epi16(e8, k), sign);
  const __m256i ohi = _mm256_mulhi_epu16(o8, k), olo = _mm256_xor_si256(_mm256_mullo_epi16(o8, k), sign);
  // Each colour packed to bytes (even pixels, then odd) and put back in pixel order within the lane.
  const __m256i order = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3,
                                         11, 4, 12, 5, 13, 6, 14, 7, 15);
  auto colour = [&](__m256i h, __m256i t) QEL_TARGET_AVX2 {
    const __m256i re = _mm256_sub_epi16(_mm256_add_epi16(ehi, h), _mm256_cmpgt_epi16(elo, t));
    const __m256i ro = _mm256_sub_epi16(_mm256_add_epi16(ohi, h), _mm256_cmpgt_epi16(olo, t));
    return _mm256_shuffle_epi8(_mm256_packus_epi16(re, ro), order);
  };
  const __m256i b = colour(c.hB, c.tB), g = colour(c.hG, c.tG), r = colour(c.hR, c.tR);
  const __m256i a = _mm256_set1_epi8(char(0xFF));
  const __m256i bgLo = _mm256_unpacklo_epi8(b, g), bgHi = _mm256_unpackhi_epi8(b, g);
  const __m256i raLo = _mm256_unpacklo_epi8(r, a), raHi = _mm256_unpackhi_epi8(r, a);
  Store256<kAligned>(d, _mm256_unpacklo_epi16(bgLo, raLo));
  Store256<kAligned>(d + 32, _mm256_unpackhi_epi16(bgLo, raLo));
  Store256<kAligned>(d + 64, _mm256_unpacklo_epi16(bgHi, raHi));
  Store256<kAligned>(d + 96, _mm256_unpackhi_epi16(bgHi, raHi));
}

// The chroma terms of the 16 samples under pixels [px, px + 32) of a row pair.
template <bool kAligned>
QEL_INLINE_AVX2 inline TChroma256 ChromaAt(const uint8_t* v, const uint8_t* u, uint32_t px, __m256i spread) {
  const __m256i uw = _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi16(Load128Avx<kAligned>(u + px / 2)), spread);
  const __m256i vw = _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi16(Load128Avx<kAligned>(v + px / 2)), spread);
  return Chroma256(uw, vw);
}

// A row pair in chunks: the chroma terms of a chunk are worked out once into a small buffer, then each
// row of the chunk reads them back (fewer live registers than doing both rows of a block at once).
template <bool kAligned>
QEL_TARGET_AVX2 void Avx2Frame(const TFrame& f) {
  constexpr uint32_t kChunk = 16;  // groups of 32 pixels
  alignas(32) TChroma256 chroma[kChunk];
  const __m256i spread = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const uint32_t evenW = f.width & ~1u;
  const uint32_t groups = evenW / 64 * 2;  // whole 64-pixel blocks
  for (uint32_t i = 0; i < f.height / 2; ++i) {
    const uint8_t* y0 = f.pY + size_t(2 * i) * f.yStride;
    const uint8_t* y1 = y0 + f.yStride;
    const uint8_t* v = f.pV + size_t(i) * f.vStride;
    const uint8_t* u = f.pU + size_t(i) * f.uStride;
    uint8_t* d0 = f.pDest + size_t(2 * i) * f.destStride;
    uint8_t* d1 = d0 + f.destStride;
    for (uint32_t g0 = 0; g0 < groups; g0 += kChunk) {
      const uint32_t n = std::min(kChunk, groups - g0);
      for (uint32_t g = 0; g < n; ++g) chroma[g] = ChromaAt<kAligned>(v, u, (g0 + g) * 32, spread);
      for (uint32_t g = 0; g < n; ++g) {
        const uint32_t px = (g0 + g) * 32;
        Row32<kAligned>(y0 + px, d0 + 4 * size_t(px), chroma[g], spread);
      }
      for (uint32_t g = 0; g < n; ++g) {
        const uint32_t px = (g0 + g) * 32;
        Row32<kAligned>(y1 + px, d1 + 4 * size_t(px), chroma[g], spread);
      }
    }
    // The last block again, ending at the last whole pair; it is never on the aligned grid.
    if (groups * 32 < evenW) {
      const uint32_t x = evenW - 64;
      for (uint32_t half = 0; half < 64; half += 32) {
        const TChroma256 c = ChromaAt<false>(v, u, x + half, spread);
        Row32<false>(y0 + x + half, d0 + 4 * size_t(x + half), c, spread);
        Row32<false>(y1 + x + half, d1 + 4 * size_t(x + half), c, spread);
      }
    }
  }
}

bool AllAligned(const TFrame& f, uintptr_t a) {
  const uintptr_t bits = reinterpret_cast<uintptr_t>(f.pY) | reinterpret_cast<uintptr_t>(f.pV) |
                         reinterpret_cast<uintptr_t>(f.pU) | reinterpret_cast<uintptr_t>(f.pDest) | f.yStride |
                         f.vStride | f.uStride | f.destStride;
  return (bits & (a - 1)) == 0;
}

}  // namespace

void ConvertYV12ToRGB32(const uint8_t* pY, uint32_t yStride, const uint8_t* pV, uint32_t vStride, const uint8_t* pU,
                        uint32_t uStride, uint32_t width, uint32_t height, uint8_t* pDest, uint32_t destStride) {
  const TFrame f{pY, yStride, pV, vStride, pU, uStride, width, height, pDest, destStride};
  const uint32_t evenW = width & ~1u;
  for (uint32_t i = 0; i < height / 2; ++i) PlainPairs(f, i, 0, evenW);
  OddEdges(f);
}

void ConvertYV12ToRGB32_SSE2(const uint8_t* pY, uint32_t yStride, const uint8_t* pV, uint32_t vStride,
                             const uint8_t* pU, uint32_t uStride, uint32_t width, uint32_t height, uint8_t* pDest,
                             uint32_t destStride) {
  if ((width & ~1u) < 32) {
    ConvertYV12ToRGB32(pY, yStride, pV, vStride, pU, uStride, width, height, pDest, destStride);
    return;
  }
  const TFrame f{pY, yStride, pV, vStride, pU, uStride, width, height, pDest, destStride};
  if (AllAligned(f, 16)) {
    Sse2Frame<true>(f);
  } else {
    Sse2Frame<false>(f);
  }
  OddEdges(f);
}

void ConvertYV12ToRGB32_AVX2(const uint8_t* pY, uint32_t yStride, const uint8_t* pV, uint32_t vStride,
                             const uint8_t* pU, uint32_t uStride, uint32_t width, uint32_t height, uint8_t* pDest,
                             uint32_t destStride) {
  if ((width & ~1u) < 64) {
    ConvertYV12ToRGB32_SSE2(pY, yStride, pV, vStride, pU, uStride, width, height, pDest, destStride);
    return;
  }
  const TFrame f{pY, yStride, pV, vStride, pU, uStride, width, height, pDest, destStride};
  if (AllAligned(f, 32)) {
    Avx2Frame<true>(f);
  } else {
    Avx2Frame<false>(f);
  }
  OddEdges(f);
}

TYV12ToRGB32Converter SelectYV12ToRGB32Converter(uint32_t width) {
  const TCpuFeatureFlags flags = CpuFeatureFlags();
  if (flags.bAVX2 && width >= 64) return &ConvertYV12ToRGB32_AVX2;
  if (flags.bSSE2 && width >= 32) return &ConvertYV12ToRGB32_SSE2;
  return &ConvertYV12ToRGB32;
}

void ConvertYV12FrameToRGB32(const uint8_t* pFrame, uint32_t width, uint32_t height, uint8_t* pDest,
                             uint32_t destStride) {
  const size_t lumaSize = size_t(width) * height;
  SelectYV12ToRGB32Converter(width)(pFrame, width, pFrame + lumaSize, width / 2, pFrame + lumaSize + lumaSize / 4,
                                    width / 2, width, height, pDest, destStride);
}
