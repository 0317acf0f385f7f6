// The Direct3D 9 renderer over the CPU device against the other renderers in the same run:
//   - PrepareFrame + RenderFrame of a 1080p frame into a window of 1920 x 1080 and of 2560 x 1440,
//     through TD3D9Renderer, TOpenGLRenderer and TGDIRenderer (the goal: at least the GDI rate);
//   - GetScaledPreparedFrame 1080p to 720p against cv::resize INTER_LINEAR of a 1080p picture.
// With DISPLAY set the windows are shown and every present goes to the X server (run it under
// xvfb-run -s "-screen 0 2560x1440x24"); without it they are in-memory windows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "engine/render/D3D9Renderer.h"
#include "engine/render/VideoRenderer.h"
#include "foundation/cpu/CpuFeatures.h"
#include "platform/window/WindowApi.h"

namespace {

constexpr uint32_t kFrameW = 1920, kFrameH = 1080;

struct TWindowSize {
  uint32_t w, h;
};
const TWindowSize kWindows[] = {{1920, 1080}, {2560, 1440}};

const TVideoRenderers kKinds[] = {TVideoRenderer_D3D9, TVideoRenderer_OpenGL, TVideoRenderer_GDI};
const char* const kKindNames[] = {"D3D9", "OpenGL", "GDI"};

// Luma and chroma ramps with some texture: nothing in the renderers depends on the content.
std::vector<uint8_t> Frame1080() {
  const size_t y = size_t(kFrameW) * kFrameH;
  std::vector<uint8_t> f(y * 3 / 2);
  for (size_t i = 0; i < y; ++i) f[i] = uint8_t(16 + (i * 37 / 11) % 220);
  for (size_t i = y; i < f.size(); ++i) f[i] = uint8_t(100 + i % 57);
  return f;
}

HWND MakeWindow(uint32_t w, uint32_t h) {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"QelD3D9RenderBench";
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  const DWORD style = WS_POPUP | (std::getenv("DISPLAY") ? WS_VISIBLE : 0u);
  return CreateWindowExW(0, u"QelD3D9RenderBench", u"bench", style, 0, 0, int(w), int(h), nullptr, nullptr, nullptr,
                         nullptr);
}

// Args: renderer (index into kKinds), window (index into kWindows).
void BM_Renderer(benchmark::State& state) {
  const TVideoRenderers kind = kKinds[state.range(0)];
  const TWindowSize win = kWindows[state.range(1)];
  const std::vector<uint8_t> frame = Frame1080();
  HWND hWnd = MakeWindow(win.w, win.h);
  {
    std::unique_ptr<TVideoRenderer> r(
        CreateVideoRenderer(kind, hWnd, 0, 0, win.w, win.h, kFrameW, kFrameH, kFrameW, kFrameH, nullptr, nullptr));
    if (!r->IsInitialized()) {
      state.SkipWithError("renderer not initialized");
    } else {
      uint32_t index = 0;
      for (auto _ : state) {
        r->PrepareFrame(index++, frame.data());
        r->RenderFrame();
      }
    }
  }
  DestroyWindow(hWnd);
  state.SetLabel(std::string(kKindNames[state.range(0)]) + " " + std::to_string(win.w) + "x" + std::to_string(win.h));
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Renderer)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->Repetitions(3)
    ->UseRealTime();

void BM_D3D9ScaledFrame(benchmark::State& state) {
  const std::vector<uint8_t> frame = Frame1080();
  HWND hWnd = MakeWindow(640, 360);
  {
    TD3D9Renderer r(hWnd, 0, 0, 640, 360, kFrameW, kFrameH, kFrameW, kFrameH, nullptr, nullptr);
    std::vector<uint8_t> out(size_t(1280) * 720 * 4);
    if (!r.IsInitialized()) {
      state.SkipWithError("renderer not initialized");
    } else {
      r.PrepareFrame(0, frame.data());
      for (auto _ : state) {
        r.GetScaledPreparedFrame(out.data(), 1280 * 4, 1280, 720);
        benchmark::ClobberMemory();
      }
    }
  }
  DestroyWindow(hWnd);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_D3D9ScaledFrame)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();

void BM_CvResize(benchmark::State& state) {
  cv::Mat src(int(kFrameH), int(kFrameW), CV_8UC4), dst;
  cv::randu(src, cv::Scalar::all(0), cv::Scalar::all(255));
  for (auto _ : state) {
    cv::resize(src, dst, cv::Size(1280, 720), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CvResize)->Unit(benchmark::kMillisecond)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QelInitCpuFeatures();
  qelbench::InitializeInterleaved(argc, argv);
  qelbench::TRatioReporter reporter;  // the best fps of each case
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios of the best runs (higher is faster):\n");
  for (int w = 0; w < 2; ++w) {
    const std::string win = std::to_string(kWindows[w].w) + "x" + std::to_string(kWindows[w].h);
    const std::string d3d9 = "BM_Renderer/0/" + std::to_string(w);
    reporter.PrintRatio(("D3D9 / GDI, 1080p frame into " + win).c_str(), d3d9, "BM_Renderer/2/" + std::to_string(w));
    reporter.PrintRatio(("D3D9 / OpenGL, 1080p frame into " + win).c_str(), d3d9, "BM_Renderer/1/" + std::to_string(w));
  }
  reporter.PrintRatio("D3D9 scaled frame 1080p->720p / cv::resize", "BM_D3D9ScaledFrame", "BM_CvResize");
  benchmark::Shutdown();
  return 0;
}
