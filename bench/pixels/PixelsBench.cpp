// YV12 to RGB32 of a 1080p frame on each of our three paths against libyuv's I420ToARGB on the same
// planes in the same run (different coefficients, the same work). Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "foundation/cpu/CpuFeatures.h"
#include "foundation/pixels/YV12ToRGB32.h"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

// One contiguous YV12 frame with screen-like content, and a 64-byte aligned destination.
struct TFrameSet {
  uint8_t* frame = nullptr;
  uint8_t* dest = nullptr;
  TFrameSet() {
    const size_t ySize = size_t(kW) * kH;
    if (posix_memalign(reinterpret_cast<void**>(&frame), 64, ySize * 3 / 2) != 0) std::abort();
    if (posix_memalign(reinterpret_cast<void**>(&dest), 64, ySize * 4) != 0) std::abort();
    for (uint32_t r = 0; r < kH; ++r) {
      for (uint32_t x = 0; x < kW; ++x) frame[size_t(r) * kW + x] = uint8_t(16 + ((x / 7 + r / 5) * 37) % 220);
    }
    for (size_t i = 0; i < ySize / 4; ++i) {
      frame[ySize + i] = uint8_t(128 + (i % 97) - 48);
      frame[ySize + ySize / 4 + i] = uint8_t(128 - (i % 89) + 44);
    }
  }
  ~TFrameSet() {
    std::free(frame);
    std::free(dest);
  }
  const uint8_t* Y() const { return frame; }
  const uint8_t* V() const { return frame + size_t(kW) * kH; }
  const uint8_t* U() const { return frame + size_t(kW) * kH * 5 / 4; }
};

TFrameSet& Frames() {
  static TFrameSet s;
  return s;
}

void BM_YV12ToRGB32(benchmark::State& state) {
  const TYV12ToRGB32Converter converters[] = {&ConvertYV12ToRGB32_AVX2, &ConvertYV12ToRGB32_SSE2,
                                              &ConvertYV12ToRGB32};
  if (state.range(0) == 0 && !QelDetectedCpuFeatureFlags().bAVX2) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const TYV12ToRGB32Converter convert = converters[state.range(0)];
  TFrameSet& f = Frames();
  for (auto _ : state) {
    convert(f.Y(), kW, f.V(), kW / 2, f.U(), kW / 2, kW, kH, f.dest, kW * 4);
    benchmark::DoNotOptimize(f.dest);
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// Repeated and compared best to best: the machine is shared, and the slow runs are other people's.
BENCHMARK(BM_YV12ToRGB32)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_LibyuvI420ToARGB(benchmark::State& state) {
  TFrameSet& f = Frames();
  for (auto _ : state) {
    libyuv::I420ToARGB(f.Y(), kW, f.U(), kW / 2, f.V(), kW / 2, f.dest, kW * 4, kW, kH);
    benchmark::DoNotOptimize(f.dest);
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibyuvI420ToARGB)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  QelInitCpuFeatures();
  // Repetitions of the four runs are shuffled together, so a busy spell hits all of them alike.
  qelbench::InitializeInterleaved(argc, argv);
  qelbench::TRatioReporter reporter({.iNameWidth = 40});  // the best fps of each case
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios of the best runs (ours / libyuv I420ToARGB, higher is faster), 1920x1080:\n");
  reporter.PrintRatio("YV12->RGB32 AVX2 / libyuv", "BM_YV12ToRGB32/0", "BM_LibyuvI420ToARGB");
  reporter.PrintRatio("YV12->RGB32 SSE2 / libyuv", "BM_YV12ToRGB32/1", "BM_LibyuvI420ToARGB");
  reporter.PrintRatio("YV12->RGB32 plain / libyuv", "BM_YV12ToRGB32/2", "BM_LibyuvI420ToARGB");
  benchmark::Shutdown();
  return 0;
}
