/*
 * Mixes the samples of several tracks into a frame that already holds sound, overwriting it. Each
 * of the two public functions takes whole groups of four with SSE2 and passes the remainder to its
 * one-at-a-time helper, which does all the work when bVector is false. The two paths round
 * differently, so a result can depend on which one handled the sample.
 */
#include "editing/objects/ObjectsMix.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "platform/win32/Win32Api.h"

namespace {

// The last start that leaves four entries in a table of 100000: 99996 + 3 = 99999.
constexpr uint32_t kLastDitherGroup = 99996;

void DefaultOneAtATime(int16_t* pFrame, const int16_t* const* ppTracks, uint32_t n, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    double e = pFrame[i];
    for (uint32_t k = 0; k < n; ++k) {
      const double t = ppTracks[k][i];
      // Two samples of 10000 give 20000 - 1525.9 = 18474.1, stored as 18474; a silent track
      // changes nothing.
      e = e + t - t * e / 65535.0;
    }
    pFrame[i] = int16_t(std::trunc(std::clamp(e, -32767.0, 32767.0)));
  }
}

void HighOneAtATime(int16_t* pFrame, const int16_t* const* ppTracks, uint32_t n, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    double s = pFrame[i];
    for (uint32_t k = 0; k < n; ++k) s += ppTracks[k][i];
    s = std::clamp(s * (1.0 / 32768.0), -1.0, 1.0) * 32768.0 - (double(Win32Rand()) / 32767.0 - 0.5);
    const float r = std::nearbyint(float(s));
    // A full-scale sum can round to +32768, which int16_t cannot hold, so it is clamped again
    // before the cast.
    pFrame[i] = int16_t(std::clamp(r, -32768.0f, 32767.0f));
  }
}

inline __m128 Load4(const int16_t* p) {
  // Pairing each sample with itself puts it in the upper half of a 32-bit lane; the arithmetic
  // shift brings it down with its sign, so 0xFFFE becomes -2.
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
}

// Rounds to nearest (ties to even, the default mode) and saturates to 16 bits.
inline void Store4(int16_t* p, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(v, v));
}

}  // namespace

void QelMixAudioDefault(int16_t* pFrame, const int16_t* const* ppTracks, uint32_t n, uint32_t samples, bool bVector) {
  const uint32_t groups = bVector ? samples / 4 * 4 : 0;
  const __m128 scale = _mm_set1_ps(65535.0f);
  for (uint32_t i = 0; i < groups; i += 4) {
    __m128 e = Load4(pFrame + i);
    for (uint32_t k = 0; k < n; ++k) {
      const __m128 t = Load4(ppTracks[k] + i);
      e = _mm_sub_ps(_mm_add_ps(e, t), _mm_div_ps(_mm_mul_ps(t, e), scale));
    }
    Store4(pFrame + i, _mm_cvtps_epi32(e));
  }
  DefaultOneAtATime(pFrame, ppTracks, n, groups, samples);
}

void QelMixAudioHighQuality(int16_t* pFrame, const int16_t* const* ppTracks, uint32_t n, uint32_t samples,
                            const int16_t* pDither, uint32_t* pPosition, bool bVector) {
  const uint32_t groups = bVector ? samples / 4 * 4 : 0;
  const __m128i keepHigh = _mm_set1_epi16(int16_t(0xFFFE));
  uint32_t p = *pPosition > kLastDitherGroup ? 0 : *pPosition;
  for (uint32_t i = 0; i < groups; i += 4) {
    __m128 s = Load4(pFrame + i);
    for (uint32_t k = 0; k < n; ++k) s = _mm_add_ps(s, Load4(ppTracks[k] + i));
    // A sum of 40000 saturates to 32767, becomes 32766 without its lowest bit, then takes bit 0 of
    // its dither entry.
    const __m128i packed = _mm_packs_epi32(_mm_cvtps_epi32(s), _mm_setzero_si128());
    const __m128i dither = _mm_and_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pDither + p)),
                                         _mm_set1_epi16(1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pFrame + i), _mm_or_si128(_mm_and_si128(packed, keepHigh), dither));
    p += 4;
    if (p > kLastDitherGroup) p = 0;
  }
  *pPosition = p;
  HighOneAtATime(pFrame, ppTracks, n, groups, samples);
}
