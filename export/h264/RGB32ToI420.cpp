#include "export/h264/RGB32ToI420.h"

#include <cpuid.h>
#include <emmintrin.h>
#include <immintrin.h>

#include <atomic>
#include <cstddef>

#include "foundation/cpu/CpuFeatures.h"

#define QEL_TARGET_AVX2 __attribute__((target("avx2")))
// Helpers are forced inline: an out-of-line call would rebuild every constant vector per step.
#define QEL_INLINE_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace {

// Written with the same values by whoever probes; atomics keep concurrent probes well defined.
std::atomic<bool> g_bSSE2Probed{false};
std::atomic<bool> g_bHasSSE2{false};
std::atomic<bool> g_bHasAVX2{false};
std::atomic<bool> g_bForcePlain{false};
std::atomic<bool> g_bForceSSE2{false};

inline const uint8_t* SourceRow(const uint8_t* src, int rows, bool bottomUp, int i, int stride) {
  ptrdiff_t r = bottomUp ? ptrdiff_t(rows - 1 - i) : ptrdiff_t(i);
  return src + r * ptrdiff_t(stride);
}

inline uint8_t Saturate(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The SSE2 path's rule, for the columns and rows its vector steps leave over.
inline uint8_t Y12(const uint8_t* p) { return Saturate(((401 * p[0] + 2064 * p[1] + 1052 * p[2]) >> 12) + 16); }
inline uint8_t U12(int sb, int sg, int sr, int shift) { return Saturate(((1798 * sb - 1191 * sg - 606 * sr) >> shift) + 128); }
inline uint8_t V12(int sb, int sg, int sr, int shift) { return Saturate(((1798 * sr - 1507 * sg - 290 * sb) >> shift) + 128); }

}  // namespace

void ProbeSSE2() {
  if (g_bSSE2Probed.load(std::memory_order_acquire)) return;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  bool sse2 = false;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) && eax >= 1) {
    __cpuid(1, eax, ebx, ecx, edx);
    sse2 = (edx >> 26) & 1u;
  }
  // What the processor and the system allow, whatever a test forces on the other converters.
  const bool avx2 = QelDetectedCpuFeatureFlags().bAVX2;
  g_bHasSSE2.store(sse2, std::memory_order_relaxed);
  g_bHasAVX2.store(sse2 && avx2, std::memory_order_relaxed);
  g_bSSE2Probed.store(true, std::memory_order_release);
}

bool SSE2WasProbed() { return g_bSSE2Probed.load(std::memory_order_acquire); }

bool I420ConversionUsesSSE2() {
  return g_bHasSSE2.load(std::memory_order_relaxed) && !g_bForcePlain.load(std::memory_order_relaxed);
}

bool I420ConversionHasAVX2() { return g_bHasAVX2.load(std::memory_order_relaxed); }

bool I420ConversionUsesAVX2() {
  return I420ConversionUsesSSE2() && I420ConversionHasAVX2() && !g_bForceSSE2.load(std::memory_order_relaxed);
}

void SetI420ConversionForcePlain(bool bForce) { g_bForcePlain.store(bForce, std::memory_order_relaxed); }

void SetI420ConversionForceSSE2(bool bForce) { g_bForceSSE2.store(bForce, std::memory_order_relaxed); }

void ConvertFrameToI420(const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width, int height,
                        int srcStride, int yStride, int uvStride) {
  const bool bottomUp = height < 0;
  const int rows = bottomUp ? -height : height;
  for (int i = 0; i < rows; ++i) {
    const uint8_t* s = SourceRow(pSrc, rows, bottomUp, i, srcStride);
    uint8_t* y = pY + ptrdiff_t(i) * yStride;
    const bool chromaRow = (i & 1) == 0;
    uint8_t* u = pU + ptrdiff_t(i / 2) * uvStride;
    uint8_t* v = pV + ptrdiff_t(i / 2) * uvStride;
    for (int j = 0; j < width; ++j, s += 4) {
      const int b = s[0], g = s[1], r = s[2];
      y[j] = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
      // One pixel per 2 x 2 block gives the chroma: the top-left one, no averaging.
      if (chromaRow && (j & 1) == 0) {
        u[j / 2] = uint8_t(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
        v[j / 2] = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
      }
    }
  }
}

namespace {

// Columns [j, width) of a row pair, j even: the SSE2 steps, then the scalar pair and single column.
void Sse2Columns(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, int j,
                 int width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i yCoef = _mm_set_epi16(0, 1052, 2064, 401, 0, 1052, 2064, 401);
  const __m128i uCoef = _mm_set_epi16(0, -606, -1191, 1798, 0, -606, -1191, 1798);
  const __m128i vCoef = _mm_set_epi16(0, 1798, -1507, -290, 0, 1798, -1507, -290);
  const __m128i y16 = _mm_set1_epi32(16);
  const __m128i c128 = _mm_set1_epi32(128);

  // Sums the two 32-bit halves of each pixel's (or block's) multiply-add: lanes of a, then of b.
  auto pairSum = [](__m128i a, __m128i b) {
    __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(even, odd);
  };
  auto lumaOf = [&](__m128i px) {  // 4 pixels -> 4 Y as int32
    __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), yCoef);
    __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), yCoef);
    return _mm_add_epi32(_mm_srai_epi32(pairSum(lo, hi), 12), y16);
  };
  auto chromaOf = [&](__m128i a, __m128i b) {  // 4 pixels of two rows -> U0 U1 V0 V1 as int32
    // 2 x 2 block sums: rows added, then the two pixels of each block.
    __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    lo = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
    hi = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
    const __m128i blocks = _mm_unpacklo_epi64(lo, hi);
    const __m128i uv = pairSum(_mm_madd_epi16(blocks, uCoef), _mm_madd_epi16(blocks, vCoef));
    return _mm_add_epi32(_mm_srai_epi32(uv, 14), c128);
  };

  // Eight pixels of both rows per step: two 4-pixel groups, four 2 x 2 blocks.
  for (; j + 8 <= width; j += 8) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * j));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * j + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * j));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * j + 16));
    const __m128i ya = _mm_packs_epi32(lumaOf(a0), lumaOf(a1));
    const __m128i yb = _mm_packs_epi32(lumaOf(b0), lumaOf(b1));
    const __m128i ys = _mm_packus_epi16(ya, yb);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + j), ys);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + j), _mm_srli_si128(ys, 8));
    const __m128i uvA = chromaOf(a0, b0);  // U0 U1 V0 V1
    const __m128i uvB = chromaOf(a1, b1);  // U2 U3 V2 V3
    const __m128i uvs = _mm_packs_epi32(uvA, uvB);
    const uint64_t bytes = uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(uvs, uvs)));
    const uint32_t uq = uint32_t(bytes & 0xffff) | uint32_t((bytes >> 16) & 0xffff0000u);
    const uint32_t vq = uint32_t((bytes >> 16) & 0xffff) | uint32_t((bytes >> 32) & 0xffff0000u);
    __builtin_memcpy(u + j / 2, &uq, 4);
    __builtin_memcpy(v + j / 2, &vq, 4);
  }
  for (; j + 4 <= width; j += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * j));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * j));
    const __m128i ys = _mm_packs_epi32(lumaOf(a), lumaOf(b));
    const uint64_t both = uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(ys, ys)));
    const uint32_t r0 = uint32_t(both), r1 = uint32_t(both >> 32);
    __builtin_memcpy(y0 + j, &r0, 4);
    __builtin_memcpy(y1 + j, &r1, 4);
    const __m128i uv = chromaOf(a, b);
    const __m128i uvs = _mm_packs_epi32(uv, uv);
    const uint32_t uvb = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(uvs, uvs)));
    u[j / 2] = uint8_t(uvb);
    u[j / 2 + 1] = uint8_t(uvb >> 8);
    v[j / 2] = uint8_t(uvb >> 16);
    v[j / 2 + 1] = uint8_t(uvb >> 24);
  }
  for (; j + 2 <= width; j += 2) {
    const uint8_t *a = s0 + 4 * j, *b = s1 + 4 * j;
    y0[j] = Y12(a);
    y0[j + 1] = Y12(a + 4);
    y1[j] = Y12(b);
    y1[j + 1] = Y12(b + 4);
    int sb = a[0] + a[4] + b[0] + b[4], sg = a[1] + a[5] + b[1] + b[5], sr = a[2] + a[6] + b[2] + b[6];
    u[j / 2] = U12(sb, sg, sr, 14);
    v[j / 2] = V12(sb, sg, sr, 14);
  }
  if (j < width) {  // a last single column: a 1 x 2 block
    const uint8_t *a = s0 + 4 * j, *b = s1 + 4 * j;
    y0[j] = Y12(a);
    y1[j] = Y12(b);
    int sb = a[0] + b[0], sg = a[1] + b[1], sr = a[2] + b[2];
    u[j / 2] = U12(sb, sg, sr, 13);
    v[j / 2] = V12(sb, sg, sr, 13);
  }
}

// A last single row: 2 x 1 blocks and, for an odd width, a 1 x 1 one.
void SingleRow(const uint8_t* s, uint8_t* y, uint8_t* u, uint8_t* v, int width) {
  int j = 0;
  for (; j + 2 <= width; j += 2) {
    const uint8_t* a = s + 4 * j;
    y[j] = Y12(a);
    y[j + 1] = Y12(a + 4);
    int sb = a[0] + a[4], sg = a[1] + a[5], sr = a[2] + a[6];
    u[j / 2] = U12(sb, sg, sr, 13);
    v[j / 2] = V12(sb, sg, sr, 13);
  }
  if (j < width) {
    const uint8_t* a = s + 4 * j;
    y[j] = Y12(a);
    u[j / 2] = U12(a[0], a[1], a[2], 12);
    v[j / 2] = V12(a[0], a[1], a[2], 12);
  }
}

// Converts a leading run of columns of rows s0, s1 and returns how many; n0, n1 are the next pair's rows.
using TColumns = int (*)(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
                         int width, const uint8_t* n0, const uint8_t* n1);

// The frame walk both SSE2-rule converters share: `wide` converts a leading run of columns of each row
// pair, Sse2Columns the rest.
inline void Sse2RuleFrame(TColumns wide, const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width,
                          int height, int srcStride, int yStride, int uvStride) {
  const bool bottomUp = height < 0;
  const int rows = bottomUp ? -height : height;
  int i = 0;
  for (; i + 1 < rows; i += 2) {
    const uint8_t* s0 = SourceRow(pSrc, rows, bottomUp, i, srcStride);
    const uint8_t* s1 = SourceRow(pSrc, rows, bottomUp, i + 1, srcStride);
    uint8_t* y0 = pY + ptrdiff_t(i) * yStride;
    uint8_t* y1 = y0 + yStride;
    uint8_t* u = pU + ptrdiff_t(i / 2) * uvStride;
    uint8_t* v = pV + ptrdiff_t(i / 2) * uvStride;
    int j = 0;
    if (wide) {
      const bool more = i + 3 < rows;
      j = wide(s0, s1, y0, y1, u, v, width, more ? SourceRow(pSrc, rows, bottomUp, i + 2, srcStride) : s0,
               more ? SourceRow(pSrc, rows, bottomUp, i + 3, srcStride) : s1);
    }
    Sse2Columns(s0, s1, y0, y1, u, v, j, width);
  }
  if (i < rows)
    SingleRow(SourceRow(pSrc, rows, bottomUp, i, srcStride), pY + ptrdiff_t(i) * yStride,
              pU + ptrdiff_t(i / 2) * uvStride, pV + ptrdiff_t(i / 2) * uvStride, width);
}

// The AVX2 steps get the SSE2 steps' 32-bit sums exactly, with one byte multiply-add and one word
// multiply-add each. Every pixel's bytes are reordered to b g r b, so the byte multiply-add gives two
// words (k0 b + k1 g, k2 r + k3 b) and the word multiply-add (m0, m1) combines them:
//   Y:     258 (25 b + 8 g) + 263 (4 r - 23 b)   = 401 b + 2064 g + 1052 r
//   4 U: -1588 (26 b + 3 g) - 2424 (r - 20 b)    = 4 (1798 b - 1191 g - 606 r)
//   4 V: -6028 g            + 232 (31 r - 5 b)   = 4 (1798 r - 1507 g - 290 b)
// No word saturates, even summed over a 2 x 2 block, and the chroma's first word is never negative and
// stays below 2^15, so adding neighbouring pixels' word pairs as 32-bit lanes sums both words at once.
// Scaled by 4, U and V land in the high 16 bits.
QEL_INLINE_AVX2 __m256i Avx2Words(int w0, int w1) {
  return _mm256_set1_epi32(int32_t(uint32_t(uint16_t(w0)) | uint32_t(uint16_t(w1)) << 16));
}
QEL_INLINE_AVX2 __m256i Avx2Bytes(int k0, int k1, int k2, int k3) {
  return _mm256_set1_epi32(int32_t(uint32_t(uint8_t(k0)) | uint32_t(uint8_t(k1)) << 8 | uint32_t(uint8_t(k2)) << 16 |
                                   uint32_t(uint8_t(k3)) << 24));
}

// What 16 columns of a row pair give before the final packing.
struct TAvx2Half {
  __m256i lumaA, lumaB;  // Y of each row in 16-bit lanes, pixels [0-3 8-11 | 4-7 12-15]
  __m256i u, v;          // 4 U (4 V) per block in 32-bit lanes, blocks [0 1 4 5 | 2 3 6 7]
};

QEL_INLINE_AVX2 TAvx2Half Avx2Half(const uint8_t* s0, const uint8_t* s1) {
  const __m256i bgrb = _mm256_setr_epi8(0, 1, 2, 0, 4, 5, 6, 4, 8, 9, 10, 8, 12, 13, 14, 12, 0, 1, 2, 0, 4, 5, 6, 4, 8,
                                        9, 10, 8, 12, 13, 14, 12);
  const __m256i yBytes = Avx2Bytes(25, 8, 4, -23), yWords = Avx2Words(258, 263);
  const __m256i uBytes = Avx2Bytes(26, 3, 1, -20), uWords = Avx2Words(-1588, -2424);
  const __m256i vBytes = Avx2Bytes(0, 1, 31, -5), vWords = Avx2Words(-6028, 232);
  auto load = [&](const uint8_t* p) QEL_TARGET_AVX2 {
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), bgrb);
  };
  const __m256i a0 = load(s0), a1 = load(s0 + 32), b0 = load(s1), b1 = load(s1 + 32);
  auto luma = [&](__m256i px) QEL_TARGET_AVX2 {
    return _mm256_srli_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(px, yBytes), yWords), 12);
  };
  TAvx2Half h;
  h.lumaA = _mm256_packus_epi32(luma(a0), luma(a1));
  h.lumaB = _mm256_packus_epi32(luma(b0), luma(b1));
  // Rows added per pixel, then neighbouring pixels as 32-bit lanes.
  auto chroma = [&](__m256i bytes, __m256i words) QEL_TARGET_AVX2 {
    const __m256i c0 = _mm256_add_epi16(_mm256_maddubs_epi16(a0, bytes), _mm256_maddubs_epi16(b0, bytes));
    const __m256i c1 = _mm256_add_epi16(_mm256_maddubs_epi16(a1, bytes), _mm256_maddubs_epi16(b1, bytes));
    return _mm256_madd_epi16(_mm256_hadd_epi32(c0, c1), words);
  };
  h.u = chroma(uBytes, uWords);
  h.v = chroma(vBytes, vWords);
  return h;
}

// The leading multiple of 32 columns of a row pair, 32 columns of both rows per step.
QEL_TARGET_AVX2 int Avx2Columns(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                                uint8_t* v, int width, const uint8_t* n0, const uint8_t* n1) {
  const __m256i y16 = _mm256_set1_epi8(16);
  const __m256i bias = _mm256_set1_epi8(char(0x80));
  const __m256i dwordOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // From U0 U8 U1 U9 U4 U12 U5 U13 U2 U10 U3 U11 U6 U14 U7 U15 to U0..U15, and the same for V.
  const __m256i chromaOrder = _mm256_setr_epi8(0, 2, 8, 10, 4, 6, 12, 14, 1, 3, 9, 11, 5, 7, 13, 15, 0, 2, 8, 10, 4, 6,
                                               12, 14, 1, 3, 9, 11, 5, 7, 13, 15);
  int j = 0;
  for (; j + 32 <= width; j += 32) {
    // The next row pair, one pair ahead: the arithmetic is now too short to hide the memory's latency
    // behind the hardware prefetcher, least of all on a bottom-up walk, which steps back a pair at a time.
    _mm_prefetch(reinterpret_cast<const char*>(n0 + 4 * j), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(n0 + 4 * j + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(n1 + 4 * j), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(n1 + 4 * j + 64), _MM_HINT_T0);
    const TAvx2Half lo = Avx2Half(s0 + 4 * j, s1 + 4 * j);
    const TAvx2Half hi = Avx2Half(s0 + 4 * j + 64, s1 + 4 * j + 64);
    // The packs leave 4-pixel groups as [0-3 8-11 16-19 24-27 | 4-7 ...]: one dword permute restores them.
    auto lumaRow = [&](__m256i l, __m256i h, uint8_t* out) QEL_TARGET_AVX2 {
      const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(l, h), dwordOrder);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_add_epi8(bytes, y16));
    };
    lumaRow(lo.lumaA, hi.lumaA, y0);
    lumaRow(lo.lumaB, hi.lumaB, y1);
    // The high halves are the >> 14 of the SSE2 steps; signed saturation to -128..127 and the bias flip
    // give their clamp of value + 128 to 0..255.
    const __m256i uw = _mm256_blend_epi16(_mm256_srli_epi32(lo.u, 16), hi.u, 0xAA);
    const __m256i vw = _mm256_blend_epi16(_mm256_srli_epi32(lo.v, 16), hi.v, 0xAA);
    __m256i uv = _mm256_xor_si256(_mm256_packs_epi16(uw, vw), bias);
    uv = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(uv, _MM_SHUFFLE(3, 1, 2, 0)), chromaOrder);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + j / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + j / 2), _mm256_extracti128_si256(uv, 1));
  }
  return j;
}

}  // namespace

void ConvertFrameToI420SSE2(const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width, int height,
                            int srcStride, int yStride, int uvStride) {
  Sse2RuleFrame(nullptr, pSrc, pY, pU, pV, width, height, srcStride, yStride, uvStride);
}

void ConvertFrameToI420AVX2(const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width, int height,
                            int srcStride, int yStride, int uvStride) {
  Sse2RuleFrame(&Avx2Columns, pSrc, pY, pU, pV, width, height, srcStride, yStride, uvStride);
}

void ConvertFrameToI420Chosen(const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width, int height,
                              int srcStride, int yStride, int uvStride) {
  ProbeSSE2();
  if (I420ConversionUsesAVX2())
    ConvertFrameToI420AVX2(pSrc, pY, pU, pV, width, height, srcStride, yStride, uvStride);
  else if (I420ConversionUsesSSE2())
    ConvertFrameToI420SSE2(pSrc, pY, pU, pV, width, height, srcStride, yStride, uvStride);
  else
    ConvertFrameToI420(pSrc, pY, pU, pV, width, height, srcStride, yStride, uvStride);
}
