// Separable resampling with 14-bit integer weights: for each destination row a vertical pass into a
// 16-bit row (8 fraction bits), then a horizontal pass over it. Shrinking averages the covered source
// area (box filter), enlarging interpolates between pixel centres; the nearest-pixel modes use one tap.
#include "platform/gdi/GdiBlit.h"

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

struct TFixedAxis {
  std::vector<int32_t> first;
  std::vector<int16_t> weights;  // taps per column, zero-padded
};

// One destination row from the vertically combined row: kTaps taps per column (0: taps given).
template <int kTaps>
void Columns(const uint16_t* mid, int32_t colFirst, const TFixedAxis& a, uint8_t* d, int32_t n, int32_t taps = kTaps) {
  for (int32_t x = 0; x < n; ++x, d += 4) {
    const uint16_t* p = mid + size_t(a.first[size_t(x)] - colFirst) * 4;
    const int16_t* w = a.weights.data() + size_t(x) * size_t(taps);
    int32_t a0 = 1 << 21, a1 = 1 << 21, a2 = 1 << 21, a3 = 1 << 21;
    for (int32_t k = 0; k < (kTaps ? kTaps : taps); ++k, p += 4) {
      const int32_t wk = w[k];
      a0 += wk * p[0];
      a1 += wk * p[1];
      a2 += wk * p[2];
      a3 += wk * p[3];
    }
    d[0] = uint8_t(std::min(a0 >> 22, 255));
    d[1] = uint8_t(std::min(a1 >> 22, 255));
    d[2] = uint8_t(std::min(a2 >> 22, 255));
    d[3] = uint8_t(std::min(a3 >> 22, 255));
  }
}

}  // namespace

void Stretch(const TPixelView& src, int32_t xSrc, int32_t ySrc, int32_t wSrc, int32_t hSrc, int32_t wDst, int32_t hDst,
             int32_t x0, int32_t x1, int32_t y0, int32_t y1, uint8_t* pOut, int64_t outStride, bool bHalftone) {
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
  std::vector<int32_t> acc(span);
  std::vector<uint16_t> mid(span);
  const bool bSameWidth = wSrc == wDst;
  // Every column gets the same number of taps (zero weights pad the short ones, their indexes stay
  // inside the span), so the inner loop has a fixed length.
  int32_t hTaps = 1;
  for (size_t i = 0; i + 1 < h.offset.size(); ++i) hTaps = std::max(hTaps, h.offset[i + 1] - h.offset[i]);
  TFixedAxis hFixed;
  hFixed.first.resize(h.first.size());
  hFixed.weights.assign(h.first.size() * size_t(hTaps), 0);
  for (size_t i = 0; i < h.first.size(); ++i) {
    const int32_t n = h.offset[i + 1] - h.offset[i];
    hFixed.first[i] = std::min(h.first[i], colLast - hTaps + 1);
    if (hFixed.first[i] < colFirst) hFixed.first[i] = colFirst;
    const int32_t shift = h.first[i] - hFixed.first[i];
    for (int32_t k = 0; k < n && shift + k < hTaps; ++k)
      hFixed.weights[i * size_t(hTaps) + size_t(shift + k)] = int16_t(h.weights[size_t(h.offset[i] + k)]);
  }
  for (int32_t y = y0; y < y1; ++y) {
    const size_t i = size_t(y - y0);
    const int32_t k0 = v.offset[i], k1 = v.offset[i + 1];
    if (k1 - k0 == 1) {
      const uint8_t* s = row(v.first[i]) + int64_t(colFirst) * 4;
      for (size_t c = 0; c < span; ++c) mid[c] = uint16_t(s[c] << 8);
    } else {
      std::fill(acc.begin(), acc.end(), 32);
      for (int32_t k = k0; k < k1; ++k) {
        const int32_t wk = v.weights[size_t(k)];
        const uint8_t* s = row(v.first[i] + (k - k0)) + int64_t(colFirst) * 4;
        for (size_t c = 0; c < span; ++c) acc[c] += wk * s[c];
      }
      for (size_t c = 0; c < span; ++c) mid[c] = uint16_t(acc[c] >> 6);
    }
    uint8_t* d = pOut + int64_t(i) * outStride;
    if (bSameWidth) {
      for (size_t c = 0; c < span; ++c) d[c] = uint8_t((mid[c] + 128) >> 8);
      continue;
    }
    switch (hTaps) {
      case 1:
        Columns<1>(mid.data(), colFirst, hFixed, d, x1 - x0);
        break;
      case 2:
        Columns<2>(mid.data(), colFirst, hFixed, d, x1 - x0);
        break;
      case 3:
        Columns<3>(mid.data(), colFirst, hFixed, d, x1 - x0);
        break;
      case 4:
        Columns<4>(mid.data(), colFirst, hFixed, d, x1 - x0);
        break;
      default:
        Columns<0>(mid.data(), colFirst, hFixed, d, x1 - x0, hTaps);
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
