// YV12 to RGB32 of 1080p and 1440p frames on each of our three paths against libyuv's I420ToARGB on the
// same planes in the same run (different coefficients, the same work), and a plain copy and a fill of
// the bytes written as the memory bounds. Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "foundation/cpu/CpuFeatures.h"
#include "foundation/pixels/YV12ToRGB32.h"

namespace {

struct TSize {
  uint32_t w, h;
  const char* name;
};
constexpr TSize kSizes[] = {{1920, 1080, "1920x1080"}, {2560, 1440, "2560x1440"}};

// One contiguous YV12 frame with screen-like content, and a 64-byte aligned destination.
struct TFrameSet {
  uint32_t w, h;
  uint8_t* frame = nullptr;
  uint8_t* dest = nullptr;
  TFrameSet(uint32_t width, uint32_t height) : w(width), h(height) {
    const size_t ySize = size_t(w) * h;
    if (posix_memalign(reinterpret_cast<void**>(&frame), 64, ySize * 3 / 2) != 0) std::abort();
    if (posix_memalign(reinterpret_cast<void**>(&dest), 64, ySize * 4) != 0) std::abort();
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t x = 0; x < w; ++x) frame[size_t(r) * w + x] = uint8_t(16 + ((x / 7 + r / 5) * 37) % 220);
    }
    for (size_t i = 0; i < ySize / 4; ++i) {
      frame[ySize + i] = uint8_t(128 + (i % 97) - 48);
      frame[ySize + ySize / 4 + i] = uint8_t(128 - (i % 89) + 44);
    }
    std::memset(dest, 0, ySize * 4);
  }
  ~TFrameSet() {
    std::free(frame);
    std::free(dest);
  }
  TFrameSet(const TFrameSet&) = delete;
  TFrameSet& operator=(const TFrameSet&) = delete;
  const uint8_t* Y() const { return frame; }
  const uint8_t* V() const { return frame + size_t(w) * h; }
  const uint8_t* U() const { return frame + size_t(w) * h * 5 / 4; }
};

TFrameSet& Frames(int64_t size) {
  static std::unique_ptr<TFrameSet> sets[std::size(kSizes)];
  if (!sets[size]) sets[size] = std::make_unique<TFrameSet>(kSizes[size].w, kSizes[size].h);
  return *sets[size];
}

void Finish(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Arguments: the path (0 AVX2, 1 SSE2, 2 plain) and the size (an index into kSizes).
void BM_YV12ToRGB32(benchmark::State& state) {
  const TYV12ToRGB32Converter converters[] = {&ConvertYV12ToRGB32_AVX2, &ConvertYV12ToRGB32_SSE2,
                                              &ConvertYV12ToRGB32};
  if (state.range(0) == 0 && !QelDetectedCpuFeatureFlags().bAVX2) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const TYV12ToRGB32Converter convert = converters[state.range(0)];
  TFrameSet& f = Frames(state.range(1));
  for (auto _ : state) {
    convert(f.Y(), f.w, f.V(), f.w / 2, f.U(), f.w / 2, f.w, f.h, f.dest, f.w * 4);
    benchmark::DoNotOptimize(f.dest);
    benchmark::ClobberMemory();
  }
  Finish(state);
}
// Repeated and compared best to best: the machine is shared, and the slow runs are other people's.
BENCHMARK(BM_YV12ToRGB32)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);

void BM_LibyuvI420ToARGB(benchmark::State& state) {
  TFrameSet& f = Frames(state.range(0));
  for (auto _ : state) {
    libyuv::I420ToARGB(f.Y(), f.w, f.U(), f.w / 2, f.V(), f.w / 2, f.dest, f.w * 4, f.w, f.h);
    benchmark::DoNotOptimize(f.dest);
    benchmark::ClobberMemory();
  }
  Finish(state);
}
BENCHMARK(BM_LibyuvI420ToARGB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// The memory bound: a plain copy of as many bytes as the conversion writes (its reads are 3/8 of that).
void BM_CopyDestBytes(benchmark::State& state) {
  TFrameSet& f = Frames(state.range(0));
  const size_t bytes = size_t(f.w) * f.h * 4;
  static std::vector<uint8_t> source;
  source.assign(bytes, 0x5A);
  for (auto _ : state) {
    std::memcpy(f.dest, source.data(), bytes);
    benchmark::DoNotOptimize(f.dest);
    benchmark::ClobberMemory();
  }
  Finish(state);
}
BENCHMARK(BM_CopyDestBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// The write-only bound: a fill of the destination.
void BM_FillDestBytes(benchmark::State& state) {
  TFrameSet& f = Frames(state.range(0));
  const size_t bytes = size_t(f.w) * f.h * 4;
  int value = 0;
  for (auto _ : state) {
    std::memset(f.dest, ++value & 0xFF, bytes);
    benchmark::DoNotOptimize(f.dest);
    benchmark::ClobberMemory();
  }
  Finish(state);
}
BENCHMARK(BM_FillDestBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  QelInitCpuFeatures();
  // Repetitions of all the runs are shuffled together, so a busy spell hits all of them alike.
  qelbench::InitializeInterleaved(argc, argv);
  qelbench::TRatioReporter reporter({.iNameWidth = 48});  // the best fps of each case
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* paths[] = {"AVX2", "SSE2", "plain"};
  for (size_t s = 0; s < std::size(kSizes); ++s) {
    const std::string size = std::to_string(s);
    std::printf("\nRatios of the best runs (ours / libyuv I420ToARGB, higher is faster), %s:\n", kSizes[s].name);
    for (int p = 0; p < 3; ++p) {
      const std::string what = std::string("YV12->RGB32 ") + paths[p] + " / libyuv " + kSizes[s].name;
      reporter.PrintRatio(what.c_str(), "BM_YV12ToRGB32/" + std::to_string(p) + "/" + size,
                          "BM_LibyuvI420ToARGB/" + size);
    }
    const std::string copy = std::string("copy of the written bytes / libyuv ") + kSizes[s].name;
    reporter.PrintRatio(copy.c_str(), "BM_CopyDestBytes/" + size, "BM_LibyuvI420ToARGB/" + size);
    const std::string fill = std::string("fill of the written bytes / libyuv ") + kSizes[s].name;
    reporter.PrintRatio(fill.c_str(), "BM_FillDestBytes/" + size, "BM_LibyuvI420ToARGB/" + size);
  }
  benchmark::Shutdown();
  return 0;
}
