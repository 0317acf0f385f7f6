// Shared helpers of the renderer tests: fixture frames in YV12 order, their conversion, windows and
// pixel comparisons.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/pixels/YV12ToRGB32.h"
#include "platform/window/WindowApi.h"
#include "tests/support/Fixtures.h"

namespace rendertest {

// The first picture of a fixture recording as a YV12 frame (Y, V, U), decoded by the ffmpeg CLI.
inline std::vector<uint8_t> FixtureFrame(const std::string& name, uint32_t w, uint32_t h, uint32_t n = 0) {
  qeltest::TempDir dir;
  const std::string out = dir.File("frame.yuv");
  const std::string select = n == 0 ? "" : "-vf 'select=eq(n\\," + std::to_string(n) + ")' ";
  const std::string cmd = "ffmpeg -v error -y -i '" + qeltest::FixturePath(name) + "' " + select +
                          "-frames:v 1 -f rawvideo -pix_fmt yuv420p '" + out + "'";
  if (qeltest::RunCommand(cmd) != 0) return {};
  std::vector<uint8_t> i420 = qeltest::ReadWholeFile(out);
  const size_t y = size_t(w) * h, c = y / 4;
  if (i420.size() != y + 2 * c) return {};
  std::vector<uint8_t> yv12(i420.begin(), i420.begin() + y);
  yv12.insert(yv12.end(), i420.begin() + y + c, i420.end());
  yv12.insert(yv12.end(), i420.begin() + y, i420.begin() + y + c);
  return yv12;
}

// A smooth frame: gentle luma and chroma ramps, so scaling and chroma filtering change little.
inline std::vector<uint8_t> SmoothFrame(uint32_t w, uint32_t h) {
  std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) f[size_t(y) * w + x] = uint8_t(40 + (x + y) * 160 / (w + h));
  uint8_t* v = f.data() + size_t(w) * h;
  uint8_t* u = v + size_t(w) * h / 4;
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) {
      v[size_t(y) * (w / 2) + x] = uint8_t(100 + x * 60 / w);
      u[size_t(y) * (w / 2) + x] = uint8_t(150 - y * 60 / h);
    }
  return f;
}

// The frame with extra rows below the picture (luma 235, chroma 16): what a decoder pads to a
// macroblock height. They must never be shown.
inline std::vector<uint8_t> PadRows(const std::vector<uint8_t>& f, uint32_t w, uint32_t h, uint32_t newH) {
  std::vector<uint8_t> out(size_t(w) * newH * 3 / 2, 16);
  std::fill(out.begin(), out.begin() + size_t(w) * newH, 235);
  std::copy(f.begin(), f.begin() + size_t(w) * h, out.begin());
  const size_t cIn = size_t(w) * h / 4, cOut = size_t(w) * newH / 4;
  std::copy(f.begin() + size_t(w) * h, f.begin() + size_t(w) * h + cIn, out.begin() + size_t(w) * newH);
  std::copy(f.begin() + size_t(w) * h + cIn, f.end(), out.begin() + size_t(w) * newH + cOut);
  return out;
}

// The frame converted by the engine's converter: B, G, R, 255 rows, top-down.
inline std::vector<uint8_t> Converted(const std::vector<uint8_t>& f, uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 4);
  ConvertYV12FrameToRGB32(f.data(), w, h, rgb.data(), w * 4);
  return rgb;
}

inline HWND MakeWindow(uint32_t w, uint32_t h, bool bVisible) {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"QelRenderTest";
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  return CreateWindowExW(0, u"QelRenderTest", u"render", WS_POPUP | (bVisible ? WS_VISIBLE : 0u), 0, 0, int(w), int(h),
                         nullptr, nullptr, nullptr, nullptr);
}

struct TPixels {
  std::vector<uint8_t> px;
  uint32_t w = 0;
  uint32_t h = 0;
  const uint8_t* At(uint32_t x, uint32_t y) const { return &px[(size_t(y) * w + x) * 4]; }
};

inline TPixels ReadWindow(HWND hWnd) {
  TPixels p;
  QelWindowReadPixels(hWnd, p.px, p.w, p.h);
  return p;
}

// Per-channel differences (B, G, R) of a rectangle of a read-back against a reference picture placed
// at (ox, oy), the reference sampled through map(x, y) -> (rx, ry).
struct TDiff {
  int max = 0;
  double mean = 0;
  size_t over = 0;  // channels differing by more than the tolerance asked
};

template <typename TMap>
TDiff Compare(const TPixels& back, int32_t ox, int32_t oy, uint32_t w, uint32_t h, const std::vector<uint8_t>& ref,
              uint32_t refW, int tolerance, TMap map) {
  TDiff d;
  uint64_t sum = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t rx = 0, ry = 0;
      map(x, y, rx, ry);
      const uint8_t* a = back.At(uint32_t(ox) + x, uint32_t(oy) + y);
      const uint8_t* b = &ref[(size_t(ry) * refW + rx) * 4];
      for (int c = 0; c < 3; ++c) {
        const int e = std::abs(int(a[c]) - int(b[c]));
        d.max = std::max(d.max, e);
        sum += uint64_t(e);
        if (e > tolerance) ++d.over;
      }
    }
  d.mean = double(sum) / (double(w) * h * 3);
  return d;
}

inline auto Identity() {
  return [](uint32_t x, uint32_t y, uint32_t& rx, uint32_t& ry) {
    rx = x;
    ry = y;
  };
}

// True when every pixel of the rectangle has the colour (B, G, R).
inline bool Uniform(const TPixels& back, int32_t x0, int32_t y0, uint32_t w, uint32_t h, uint8_t b, uint8_t g,
                    uint8_t r) {
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = back.At(uint32_t(x0) + x, uint32_t(y0) + y);
      if (p[0] != b || p[1] != g || p[2] != r) return false;
    }
  return true;
}

inline void PaintWindow(HWND hWnd, uint8_t b, uint8_t g, uint8_t r) {
  RECT rc{};
  GetClientRect(hWnd, &rc);
  const uint32_t w = uint32_t(rc.right), h = uint32_t(rc.bottom);
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 255;
  }
  QelWindowPresent(hWnd, 0, 0, w, h, px.data(), w * 4);
}

}  // namespace rendertest
