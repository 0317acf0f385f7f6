#include "export/h264/RGB32ToI420.h"

#include <cpuid.h>
#include <emmintrin.h>

#include <atomic>
#include <cstddef>

namespace {

// Written with the same values by whoever probes; atomics keep concurrent probes well defined.
std::atomic<bool> g_bSSE2Probed{false};
std::atomic<bool> g_bHasSSE2{false};
std::atomic<bool> g_bForcePlain{false};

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
  g_bHasSSE2.store(sse2, std::memory_order_relaxed);
  g_bSSE2Probed.store(true, std::memory_order_release);
}

bool SSE2WasProbed() { return g_bSSE2Probed.load(std::memory_order_acquire); }

bool I420ConversionUsesSSE2() {
  return g_bHasSSE2.load(std::memory_order_relaxed) && !g_bForcePlain.load(std::memory_order_relaxed);
}

void SetI420ConversionForcePlain(bool bForce) { g_bForcePlain.store(bForce, std::memory_order_relaxed); }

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

void ConvertFrameToI420SSE2(const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width, int height,
                            int srcStride, int yStride, int uvStride) {
  const bool bottomUp = height < 0;
  const int rows = bottomUp ? -height : height;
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

  int i = 0;
  for (; i + 1 < rows; i += 2) {
    const uint8_t* s0 = SourceRow(pSrc, rows, bottomUp, i, srcStride);
    const uint8_t* s1 = SourceRow(pSrc, rows, bottomUp, i + 1, srcStride);
    uint8_t* y0 = pY + ptrdiff_t(i) * yStride;
    uint8_t* y1 = y0 + yStride;
    uint8_t* u = pU + ptrdiff_t(i / 2) * uvStride;
    uint8_t* v = pV + ptrdiff_t(i / 2) * uvStride;
    int j = 0;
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
  if (i < rows) {  // a last single row
    const uint8_t* s = SourceRow(pSrc, rows, bottomUp, i, srcStride);
    uint8_t* y = pY + ptrdiff_t(i) * yStride;
    uint8_t* u = pU + ptrdiff_t(i / 2) * uvStride;
    uint8_t* v = pV + ptrdiff_t(i / 2) * uvStride;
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
}

void ConvertFrameToI420Chosen(const uint8_t* pSrc, uint8_t* pY, uint8_t* pU, uint8_t* pV, int width, int height,
                              int srcStride, int yStride, int uvStride) {
  ProbeSSE2();
  if (I420ConversionUsesSSE2())
    ConvertFrameToI420SSE2(pSrc, pY, pU, pV, width, height, srcStride, yStride, uvStride);
  else
    ConvertFrameToI420(pSrc, pY, pU, pV, width, height, srcStride, yStride, uvStride);
}
