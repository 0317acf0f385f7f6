// Separable resampling with 14-bit integer weights: for each destination row a vertical pass into a
// 16-bit row (7 fraction bits), then a horizontal pass over it, both on SSE2 multiply-adds of tap
// pairs. Shrinking averages the covered source
// area (box filter), enlarging interpolates between pixel centres; the nearest-pixel modes use one tap.
#include "platform/gdi/GdiBlit.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"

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
          int32_t((uint32_t(w[size_t(2 * j + 1)]) << 16) | (uint32_t(w[size_t(2 * j)]) & 0xFFFFu));
  }
  return p;
}

// Rows of the vertical taps into one row of 16-bit values with 7 fraction bits.
void CombineRows(const uint8_t* const* rows, const int32_t* weights, int32_t n, size_t span, int16_t* mid) {
  if (n == 1) {
    for (size_t c = 0; c < span; ++c) mid[c] = int16_t(rows[0][c] << 7);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  size_t c = 0;
  for (; c + 8 <= span; c += 8) {
    __m128i lo = _mm_set1_epi32(64), hi = lo;
    for (int32_t k = 0; k < n; k += 2) {
      const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[k] + c)), zero);
      const bool bPair = k + 1 < n;
      const __m128i b =
          bPair ? _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[k + 1] + c)), zero) : zero;
      const __m128i w = _mm_set1_epi32(
          int32_t((uint32_t(bPair ? weights[k + 1] : 0) << 16) | (uint32_t(weights[k]) & 0xFFFFu)));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), w));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + c),
                     _mm_packs_epi32(_mm_srai_epi32(lo, 7), _mm_srai_epi32(hi, 7)));
  }
  for (; c < span; ++c) {
    int32_t acc = 64;
    for (int32_t k = 0; k < n; ++k) acc += weights[k] * rows[k][c];
    mid[c] = int16_t(acc >> 7);
  }
}

// One destination row from the combined row: 4 channels a pixel, tap pairs per column.
void Columns(const int16_t* mid, int32_t colFirst, const TPairedAxis& a, uint8_t* d, int32_t n) {
  const __m128i round = _mm_set1_epi32(1 << 20);
  for (int32_t x = 0; x < n; ++x, d += 4) {
    const int16_t* p = mid + size_t(a.first[size_t(x)] - colFirst) * 4;
    const int32_t* w = a.pairs.data() + size_t(x) * size_t(a.pairCount);
    __m128i acc = round;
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
  const TAxis h = Plan(xSrc, wSrc, wDst, x0, x1, bHalftone);
  const TAxis v = Plan(ySrc, hSrc, hDst, y0, y1, bHalftone);
  // The source columns the horizontal taps reach.
  int32_t colFirst = h.first.front(), colLast = colFirst;
  for (size_t i = 0; i < h.first.size(); ++i)
    colLast = std::max(colLast, h.first[i] + (h.offset[i + 1] - h.offset[i]) - 1);
  const size_t span = size_t(colLast - colFirst + 1) * 4;
  const TPairedAxis hp = Pair(h, colFirst, colLast);
  // One spare pixel: a padded tap may read just past the last column (with weight 0).
  std::vector<int16_t> mid(span + 8, 0);
  std::vector<const uint8_t*> rows;
  const bool bSameWidth = wSrc == wDst;
  for (int32_t y = y0; y < y1; ++y) {
    const size_t i = size_t(y - y0);
    const int32_t k0 = v.offset[i], n = v.offset[i + 1] - k0;
    rows.resize(size_t(n));
    for (int32_t k = 0; k < n; ++k) rows[size_t(k)] = row(v.first[i] + k) + int64_t(colFirst) * 4;
    CombineRows(rows.data(), v.weights.data() + k0, n, span, mid.data());
    uint8_t* d = pOut + int64_t(i) * outStride;
    if (bSameWidth) {
      for (size_t c = 0; c < span; ++c) d[c] = uint8_t(std::clamp((mid[c] + 64) >> 7, 0, 255));
      continue;
    }
    Columns(mid.data(), colFirst, hp, d, x1 - x0);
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
