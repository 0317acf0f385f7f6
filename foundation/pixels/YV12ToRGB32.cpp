// YV12 to 32-bit RGB. Per pixel, with 13 fraction bits:
//   blue  = clamp((9535 Y + 16531 U - 2264432) >> 13)
//   green = clamp((9535 Y - 3203 U - 6660 V + 1114000) >> 13)
//   red   = clamp((9535 Y + 13074 V - 1821936) >> 13)
// The vector paths get exactly these values in 16-bit lanes by splitting both terms at bit 13:
//   (L + C) >> 13 = (L >> 13) + (C >> 13) + carry, carry = (L & 8191) + (C & 8191) >= 8192,
// where L = 9535 Y is shared by the three colours and C (the chroma term with the constant) is worked
// out once per chroma sample and row pair. Even and odd pixels of a row sit in separate 16-bit lanes, so
// one chroma lane serves both pixels of a pair. The AVX2 path splits with a signed low half instead (see
// TChroma256), which spares the sign flips, and streams its stores past the cache on large frames.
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

// From this many destination bytes up the AVX2 path streams its stores past the cache.
constexpr size_t kStreamBytes = size_t(4) << 20;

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

// How the AVX2 rows store: unaligned, aligned, or aligned and past the cache (no read for ownership:
// a large frame is not read back soon, and the lines it would evict are worth more).
enum TStore { kStoreUnaligned, kStoreAligned, kStoreStream };

template <int kStore>
QEL_INLINE_AVX2 inline void Store256(uint8_t* p, __m256i v) {
  if constexpr (kStore == kStoreStream) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
  } else if constexpr (kStore == kStoreAligned) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
}

// Per chroma sample and colour, 8 C split into 16-bit halves with the low one signed:
//   8 C = 65536 H + l, l in [-32768, 32767], so H = (8 C + 32768) >> 16,
// and 8 L = 65536 Lh + ll likewise per pixel. Then
//   (L + C) >> 13 = Lh + H + ((ll + l) >> 16) = Lh + (H - 1) + (ll > ~l),
// one signed compare of the raw low half of the luma product: green keeps h = H - 1 and t = ~l. Blue
// and red keep h = H and t = -l and subtract (-l > ll) instead, a flip fewer: their l is never -32768
// for any sample (so -l fits), which the all-inputs test holds them to.
// The rounded high halves are multiply-highs with rounding of 4 x the value:
//   (4 a b + 2^14) >> 15 = (8 a b + 2^15) >> 16.
struct TChroma256 {
  __m256i hB, tB, hG, tG, hR, tR;
};

// The constant vectors of the AVX2 converter, made once per frame and hidden from the compiler, which
// would otherwise rebuild some of them inside the loops with scalar moves and broadcasts.
struct TConsts256 {
  __m256i flip, offU, offV, fB, fR, kB, kR, fB2, fR2, fG, kG, halves;
  __m256i luma, luma2, wEven, wOdd, order, pick, spread;
};

QEL_INLINE_AVX2 inline __m256i Opaque(__m256i v) {
  asm("" : "+x"(v));
  return v;
}

QEL_INLINE_AVX2 inline TConsts256 MakeConsts256() {
  TConsts256 k;
  k.flip = _mm256_set1_epi16(0x7FFF);
  k.offU = _mm256_set1_epi16(4 * 3376);
  k.offV = _mm256_set1_epi16(4 * 840);
  k.fB = _mm256_set1_epi16(kBlueU);
  k.fR = _mm256_set1_epi16(kRedV);
  k.kB = _mm256_set1_epi16(7089);
  k.kR = _mm256_set1_epi16(1563);
  k.fB2 = _mm256_set1_epi16(int16_t(-2 * kBlueU));
  k.fR2 = _mm256_set1_epi16(int16_t(-2 * kRedV));
  k.fG = _mm256_set1_epi32(Pair16(2 * kGreenU, 2 * kGreenV));
  k.kG = _mm256_set1_epi32(8 * kGreenK + 32768 - 65536);
  k.halves = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6,
                              7, 10, 11, 14, 15);
  k.luma = _mm256_set1_epi16(kLuma);
  k.luma2 = _mm256_set1_epi16(2 * kLuma);
  k.wEven = _mm256_set1_epi16(0x0004);
  k.wOdd = _mm256_set1_epi16(0x0400);
  k.order = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5,
                             13, 6, 14, 7, 15);
  k.pick = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 2, -1, 3, -1, 6, -1, 7, -1, 10,
                            -1, 11, -1, 14, -1, 15, -1);
  k.spread = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  for (__m256i* v : {&k.flip, &k.offU, &k.offV, &k.fB, &k.fR, &k.kB, &k.kR, &k.fB2, &k.fR2, &k.fG, &k.kG,
                     &k.halves, &k.luma, &k.luma2, &k.wEven, &k.wOdd, &k.order, &k.pick, &k.spread}) {
    *v = Opaque(*v);
  }
  return k;
}

// 16 chroma samples as words, in the dword order the luma rows use (see Row32).
QEL_INLINE_AVX2 inline TChroma256 Chroma256(__m256i uw, __m256i vw, const TConsts256& k) {
  TChroma256 c;
  const __m256i u4 = _mm256_slli_epi16(uw, 3 - 1), v4 = _mm256_slli_epi16(vw, 3 - 1);
  // Blue and red have one factor each: 8 C is one product of the shifted sample (U + 3376, V + 840
  // put the constant on a whole multiple of 2^16, so it only offsets the high half). -l is the low
  // half of 4 x the sample times minus twice the factor.
  const __m256i wU = _mm256_add_epi16(u4, k.offU), wV = _mm256_add_epi16(v4, k.offV);
  c.hB = _mm256_sub_epi16(_mm256_mulhrs_epi16(wU, k.fB), k.kB);
  c.tB = _mm256_mullo_epi16(wU, k.fB2);
  c.hR = _mm256_sub_epi16(_mm256_mulhrs_epi16(wV, k.fR), k.kR);
  c.tR = _mm256_mullo_epi16(wV, k.fR2);
  // Green has two factors: a 32-bit multiply-add gives 8 C + 32768 - 65536 (the rounding and the - 1
  // folded into the constant), whose halves are then gathered into a word vector each (in the order a
  // signed pack would give). Its low half is l ^ 0x8000, so ~l is that ^ 0x7FFF.
  const __m256i uvLo = _mm256_unpacklo_epi16(u4, v4), uvHi = _mm256_unpackhi_epi16(u4, v4);
  const __m256i gLo = _mm256_shuffle_epi8(_mm256_add_epi32(_mm256_madd_epi16(uvLo, k.fG), k.kG), k.halves);
  const __m256i gHi = _mm256_shuffle_epi8(_mm256_add_epi32(_mm256_madd_epi16(uvHi, k.fG), k.kG), k.halves);
  c.hG = _mm256_unpackhi_epi64(gLo, gHi);
  c.tG = _mm256_xor_si256(_mm256_unpacklo_epi64(gLo, gHi), k.flip);
  return c;
}

// 32 luma bytes of one row to 32 pixels. The groups of four pixels are first spread so that lane 0
// holds groups 0, 2, 4, 6 and lane 1 groups 1, 3, 5, 7: then the in-lane unpacks at the end put the
// pixels back in order and every store is whole.
template <int kStore>
QEL_INLINE_AVX2 inline void Row32(const uint8_t* y, uint8_t* d, const TChroma256& c, const TConsts256& kk) {
  const __m256i yv = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y)), kk.spread);
  // 4 Y of the even and of the odd pixels, as words.
  const __m256i e4 = _mm256_maddubs_epi16(yv, kk.wEven);
  const __m256i o4 = _mm256_maddubs_epi16(yv, kk.wOdd);
  // The rounded high half of 8 L and its raw low half.
  const __m256i ehi = _mm256_mulhrs_epi16(e4, kk.luma), elo = _mm256_mullo_epi16(e4, kk.luma2);
  const __m256i ohi = _mm256_mulhrs_epi16(o4, kk.luma), olo = _mm256_mullo_epi16(o4, kk.luma2);
  // One colour of 16 pixels as words: green subtracts its carry mask, blue and red (t = -l) add their
  // borrow mask.
  auto word = [&](__m256i hi, __m256i lo, __m256i h, __m256i t) QEL_TARGET_AVX2 {
    return _mm256_sub_epi16(_mm256_add_epi16(hi, h), _mm256_cmpgt_epi16(lo, t));
  };
  auto wordNeg = [&](__m256i hi, __m256i lo, __m256i h, __m256i t) QEL_TARGET_AVX2 {
    return _mm256_add_epi16(_mm256_add_epi16(hi, h), _mm256_cmpgt_epi16(t, lo));
  };
  // Packed to bytes in pixel order within the lane: blue and green packed together per parity, so
  // one byte unpack interleaves the even and odd pixels of each (cheaper here than a byte shuffle);
  // red packed alone and shuffled back in order.
  const __m256i bgE = _mm256_packus_epi16(wordNeg(ehi, elo, c.hB, c.tB), word(ehi, elo, c.hG, c.tG));
  const __m256i bgO = _mm256_packus_epi16(wordNeg(ohi, olo, c.hB, c.tB), word(ohi, olo, c.hG, c.tG));
  const __m256i b = _mm256_unpacklo_epi8(bgE, bgO), g = _mm256_unpackhi_epi8(bgE, bgO);
  const __m256i r = _mm256_shuffle_epi8(
      _mm256_packus_epi16(wordNeg(ehi, elo, c.hR, c.tR), wordNeg(ohi, olo, c.hR, c.tR)), kk.order);
  const __m256i a = _mm256_set1_epi8(char(0xFF));
  const __m256i bgLo = _mm256_unpacklo_epi8(b, g), bgHi = _mm256_unpackhi_epi8(b, g);
  const __m256i raLo = _mm256_unpacklo_epi8(r, a), raHi = _mm256_unpackhi_epi8(r, a);
  Store256<kStore>(d, _mm256_unpacklo_epi16(bgLo, raLo));
  Store256<kStore>(d + 32, _mm256_unpackhi_epi16(bgLo, raLo));
  Store256<kStore>(d + 64, _mm256_unpacklo_epi16(bgHi, raHi));
  Store256<kStore>(d + 96, _mm256_unpackhi_epi16(bgHi, raHi));
}

// The chroma terms of the 16 samples under pixels [px, px + 32) of a row pair. Each lane takes the
// samples its luma dwords need (see Row32) from a copy of all 16, widened to words on the way.
QEL_INLINE_AVX2 inline TChroma256 ChromaAt(const uint8_t* v, const uint8_t* u, uint32_t px, const TConsts256& k) {
  const __m256i pick = k.pick;
  const __m256i ub = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + px / 2)));
  const __m256i vb = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + px / 2)));
  return Chroma256(_mm256_shuffle_epi8(ub, pick), _mm256_shuffle_epi8(vb, pick), k);
}

// A row pair 32 columns at a time: the chroma terms of a block serve its two rows straight from
// registers.
template <int kStore>
QEL_TARGET_AVX2 void Avx2Frame(const TFrame& f) {
  const TConsts256 k = MakeConsts256();
  const uint32_t evenW = f.width & ~1u;
  const uint32_t whole = evenW / 64 * 64;  // whole 64-pixel blocks
  for (uint32_t i = 0; i < f.height / 2; ++i) {
    const uint8_t* y0 = f.pY + size_t(2 * i) * f.yStride;
    const uint8_t* y1 = y0 + f.yStride;
    const uint8_t* v = f.pV + size_t(i) * f.vStride;
    const uint8_t* u = f.pU + size_t(i) * f.uStride;
    uint8_t* d0 = f.pDest + size_t(2 * i) * f.destStride;
    uint8_t* d1 = d0 + f.destStride;
    for (uint32_t px = 0; px < whole; px += 32) {
      const TChroma256 c = ChromaAt(v, u, px, k);
      Row32<kStore>(y0 + px, d0 + 4 * size_t(px), c, k);
      Row32<kStore>(y1 + px, d1 + 4 * size_t(px), c, k);
    }
    // The last block again, ending at the last whole pair; it is never on the aligned grid.
    if (whole < evenW) {
      const uint32_t x = evenW - 64;
      for (uint32_t half = 0; half < 64; half += 32) {
        const TChroma256 c = ChromaAt(v, u, x + half, k);
        Row32<kStoreUnaligned>(y0 + x + half, d0 + 4 * size_t(x + half), c, k);
        Row32<kStoreUnaligned>(y1 + x + half, d1 + 4 * size_t(x + half), c, k);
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
  // Only the stores care about alignment (loads fold into the permutes whatever it is).
  const bool bAligned = ((reinterpret_cast<uintptr_t>(pDest) | destStride) & 31) == 0;
  if (bAligned && size_t(destStride) * height >= kStreamBytes) {
    Avx2Frame<kStoreStream>(f);
    _mm_sfence();  // the streamed lines are visible before the caller hands the frame on
  } else if (bAligned) {
    Avx2Frame<kStoreAligned>(f);
  } else {
    Avx2Frame<kStoreUnaligned>(f);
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
