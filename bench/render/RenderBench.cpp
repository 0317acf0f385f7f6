// The software renderer's per-frame work against libyuv doing the same in the same run:
//   - the halftone stretch against ARGBScale (box when shrinking, which libyuv itself turns into
//     bilinear above half size, bilinear when enlarging), 1080p to 720p and back: the whole
//     StretchDIBits call into a DIB section, and the stretch kernel alone between plain buffers as
//     ARGBScale runs, on the path the processor selects and on the SSE2 path;
//   - the GDI renderer's PrepareFrame + RenderFrame of a 1080p frame into a 1280 x 720 in-memory
//     window against I420ToARGB + ARGBScale into a buffer.
// Ratios of the best runs are printed at the end.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "engine/render/GDIRenderer.h"
#include "foundation/cpu/CpuFeatures.h"
#include "platform/gdi/GdiApi.h"
#include "platform/gdi/GdiBlit.h"
#include "platform/gdi/GdiStretchApi.h"
#include "platform/window/WindowApi.h"

namespace {

struct TSize {
  int w, h;
};
const TSize kCases[][2] = {{{1920, 1080}, {1280, 720}}, {{1280, 720}, {1920, 1080}}};

std::vector<uint8_t> Picture(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x * 3 + y);
      p[1] = uint8_t((x / 9 + y / 7) * 29);
      p[2] = uint8_t(y * 5);
      p[3] = 255;
    }
  return px;
}

// A memory context with a top-down 32-bit section of w x h.
struct TTarget {
  HDC display = nullptr, mem = nullptr;
  HBITMAP bmp = nullptr;
  HGDIOBJ old = nullptr;
  void* bits = nullptr;
  TTarget(int w, int h) {
    display = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    mem = CreateCompatibleDC(display);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    old = SelectObject(mem, bmp);
    SetStretchBltMode(mem, HALFTONE);
  }
  ~TTarget() {
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    DeleteDC(display);
  }
};

void BM_HalftoneStretch(benchmark::State& state) {
  const TSize src = kCases[state.range(0)][0], dst = kCases[state.range(0)][1];
  const std::vector<uint8_t> px = Picture(src.w, src.h);
  TTarget target(dst.w, dst.h);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = src.w;
  info.bmiHeader.biHeight = -src.h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  for (auto _ : state) {
    StretchDIBits(target.mem, 0, 0, dst.w, dst.h, 0, 0, src.w, src.h, px.data(), &info, DIB_RGB_COLORS, SRCCOPY);
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HalftoneStretch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// The kernel alone, between plain buffers as ARGBScale runs. Arg 0 the case, arg 1 the path (0 as
// detected, 1 SSE2).
void BM_HalftoneKernel(benchmark::State& state) {
  const TSize src = kCases[state.range(0)][0], dst = kCases[state.range(0)][1];
  const std::vector<uint8_t> px = Picture(src.w, src.h);
  std::vector<uint8_t> out(size_t(dst.w) * dst.h * 4);
  const qelgdi::TPixelView view{px.data(), int64_t(src.w) * 4, uint32_t(src.w), uint32_t(src.h)};
  QelOverrideCpuFeatures(state.range(1) ? TCpuPath::SSE2 : TCpuPath::Detected);
  for (auto _ : state) {
    qelgdi::Stretch(view, 0, 0, src.w, src.h, dst.w, dst.h, 0, dst.w, 0, dst.h, out.data(), int64_t(dst.w) * 4, true);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  QelOverrideCpuFeatures(TCpuPath::Detected);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HalftoneKernel)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);

// What the memory allows: the source picture read once and the destination written once, by memcpy of
// the smaller size plus a read (shrinking) or a memset (enlarging) of the difference.
void BM_CopyBound(benchmark::State& state) {
  const TSize src = kCases[state.range(0)][0], dst = kCases[state.range(0)][1];
  const std::vector<uint8_t> px = Picture(src.w, src.h);
  const size_t srcBytes = px.size(), dstBytes = size_t(dst.w) * dst.h * 4, common = std::min(srcBytes, dstBytes);
  std::vector<uint8_t> out(dstBytes);
  for (auto _ : state) {
    std::memcpy(out.data(), px.data(), common);
    uint64_t sum = 0;
    for (size_t i = common; i + 8 <= srcBytes; i += 8) {
      uint64_t word;
      std::memcpy(&word, px.data() + i, 8);
      sum += word;
    }
    benchmark::DoNotOptimize(sum);
    if (dstBytes > common) std::memset(out.data() + common, int(sum & 1), dstBytes - common);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CopyBound)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_LibyuvScale(benchmark::State& state) {
  const TSize src = kCases[state.range(0)][0], dst = kCases[state.range(0)][1];
  const std::vector<uint8_t> px = Picture(src.w, src.h);
  std::vector<uint8_t> out(size_t(dst.w) * dst.h * 4);
  const libyuv::FilterMode mode = src.w > dst.w ? libyuv::kFilterBox : libyuv::kFilterBilinear;
  for (auto _ : state) {
    libyuv::ARGBScale(px.data(), src.w * 4, src.w, src.h, out.data(), dst.w * 4, dst.w, dst.h, mode);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibyuvScale)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5);

std::vector<uint8_t> Frame1080() {
  const size_t y = size_t(1920) * 1080;
  std::vector<uint8_t> f(y * 3 / 2);
  for (size_t i = 0; i < y; ++i) f[i] = uint8_t(16 + (i * 37 / 11) % 220);
  for (size_t i = y; i < f.size(); ++i) f[i] = uint8_t(100 + i % 57);
  return f;
}

void BM_GDIRenderer(benchmark::State& state) {
  const std::vector<uint8_t> frame = Frame1080();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"QelRenderBench";
  RegisterClassExW(&wc);
  HWND hWnd =
      CreateWindowExW(0, u"QelRenderBench", u"b", WS_POPUP, 0, 0, 1280, 720, nullptr, nullptr, nullptr, nullptr);
  {
    TGDIRenderer r(hWnd, 0, 0, 1280, 720, 1920, 1080, 1920, 1080, nullptr, nullptr);
    for (auto _ : state) {
      r.PrepareFrame(0, frame.data());
      r.RenderFrame();
    }
  }
  DestroyWindow(hWnd);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GDIRenderer)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_LibyuvConvertAndScale(benchmark::State& state) {
  const std::vector<uint8_t> frame = Frame1080();
  std::vector<uint8_t> rgb(size_t(1920) * 1080 * 4), out(size_t(1280) * 720 * 4);
  const uint8_t* y = frame.data();
  const uint8_t* v = y + 1920 * 1080;
  const uint8_t* u = v + 1920 * 1080 / 4;
  for (auto _ : state) {
    libyuv::I420ToARGB(y, 1920, u, 960, v, 960, rgb.data(), 1920 * 4, 1920, 1080);
    libyuv::ARGBScale(rgb.data(), 1920 * 4, 1920, 1080, out.data(), 1280 * 4, 1280, 720, libyuv::kFilterBox);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibyuvConvertAndScale)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  unsetenv("DISPLAY");  // in-memory windows: the work, not the X server
  QelInitCpuFeatures();
  qelbench::InitializeInterleaved(argc, argv);
  qelbench::TRatioReporter reporter;  // the best fps of each case
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios of the best runs (ours / libyuv, higher is faster):\n");
  reporter.PrintRatio("halftone 1920x1080->1280x720 / box", "BM_HalftoneStretch/0", "BM_LibyuvScale/0");
  reporter.PrintRatio("halftone 1280x720->1920x1080 / bilinear", "BM_HalftoneStretch/1", "BM_LibyuvScale/1");
  reporter.PrintRatio("halftone kernel 1080p->720p / box", "BM_HalftoneKernel/0/0", "BM_LibyuvScale/0");
  reporter.PrintRatio("halftone kernel 720p->1080p / bilinear", "BM_HalftoneKernel/1/0", "BM_LibyuvScale/1");
  reporter.PrintRatio("halftone kernel SSE2 1080p->720p / box", "BM_HalftoneKernel/0/1", "BM_LibyuvScale/0");
  reporter.PrintRatio("halftone kernel SSE2 720p->1080p / bilinear", "BM_HalftoneKernel/1/1", "BM_LibyuvScale/1");
  reporter.PrintRatio("copy of the same bytes 1080p->720p / box", "BM_CopyBound/0", "BM_LibyuvScale/0");
  reporter.PrintRatio("copy of the same bytes 720p->1080p / bilinear", "BM_CopyBound/1", "BM_LibyuvScale/1");
  reporter.PrintRatio("GDI renderer 1080p->720p / convert+scale", "BM_GDIRenderer", "BM_LibyuvConvertAndScale");
  benchmark::Shutdown();
  return 0;
}
