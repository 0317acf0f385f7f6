// The player's exports of a 1080p recording against the ffmpeg CLI in the same run:
//  - re-encoding a 20 s crop of a 30 s recording against `ffmpeg -ss -to -i -c:v libx264 -preset
//    ultrafast -c:a aac`, both encoders on 4 threads, with the time split of ours (waits for the private
//    caches, drawing and read-back, encoding);
//  - the peak memory of re-encoding the whole 30 s and 60 s recordings (it should not grow with the length);
//  - the direct copy of the untouched recording against `ffmpeg -i -map 0 -c copy`.
// Ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/BenchSupport.h"
#include "engine/QelPlayerBase.h"
#include "export/driver/QelEncoder.h"
#include "platform/win32/Win32Api.h"

namespace {

constexpr int kThreads = 4;  // the H.264 export's encoder threads
constexpr uint64_t kCropStartMs = 5000, kCropEndMs = 25000;

// A screen-like 1080p recording at 30 fps with 48 kHz stereo sound, made once.
std::string Recording(int seconds) {
  const std::string path = qelbench::DataDir() + "/export1080p_" + std::to_string(seconds) + "s.mp4";
  const std::string s = std::to_string(seconds);
  const bool ok = qelbench::MakeOnce(
      path, ("a " + s + " s 1080p recording").c_str(),
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=" + s +
          " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + s +
          " -c:v libx264 -preset veryfast -bf 0 -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 -shortest");
  return ok ? path : std::string();
}

std::string Out(const char* name) {
  static qelbench::TTempFolder dir;
  return dir.File(name);
}

void ReportSplit(benchmark::State& state, const TQelExportTimes& t, double wall) {
  if (wall <= 0) return;
  state.counters["wait_pct"] = 100.0 * t.dCacheWaits / wall;
  state.counters["render_pct"] = 100.0 * t.dRender / wall;
  state.counters["encode_pct"] = 100.0 * t.dEncode / wall;
}

void BM_RecodeCrop_Ours(benchmark::State& state) {
  const std::string src = Recording(30);
  if (src.empty()) return state.SkipWithError("no recording");
  uint64_t pictures = 0;
  TQelExportTimes times;
  double wall = 0;
  for (auto _ : state) {
    TQelPlayerBase p;
    if (!p.Open(Utf8ToUtf16(src).c_str()) || !p.Crop(kCropStartMs, kCropEndMs, UINT32_MAX, UINT32_MAX))
      return state.SkipWithError("open or crop failed");
    p.SetRenderer(TVideoRenderer_D3D9);
    p.SetEncoderOptions(TQelEncoderFormats::MP4Openh264, u"", 0, 30, 2, 128, false);
    const auto t0 = std::chrono::steady_clock::now();
    if (!p.RecodeAndSaveAs(Utf8ToUtf16(Out("ours.mp4")).c_str(), 1920, 1080, nullptr, nullptr))
      return state.SkipWithError("export failed");
    wall = qelbench::Seconds(t0, std::chrono::steady_clock::now());
    times = p.pEncoder->Times;
    pictures = p.GetVideoFramesNumber();
  }
  state.counters["fps"] = benchmark::Counter(double(pictures) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(qelbench::FileSize(Out("ours.mp4")));
  ReportSplit(state, times, wall);
}

void BM_RecodeCrop_Ffmpeg(benchmark::State& state) {
  const std::string src = Recording(30);
  if (src.empty()) return state.SkipWithError("no recording");
  const std::string t = std::to_string(kThreads);
  const std::string cmd = "ffmpeg -v error -y -ss " + std::to_string(kCropStartMs / 1000) + " -to " +
                          std::to_string(kCropEndMs / 1000) + " -i '" + src +
                          "' -c:v libx264 -preset ultrafast -threads " + t + " -x264-params threads=" + t +
                          " -c:a aac '" + Out("ffmpeg.mp4") + "'";
  for (auto _ : state)
    if (qelbench::Run(cmd) != 0) return state.SkipWithError("ffmpeg failed");
  const double pictures = double(kCropEndMs - kCropStartMs) * 30 / 1000;
  state.counters["fps"] = benchmark::Counter(pictures * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(qelbench::FileSize(Out("ffmpeg.mp4")));
}

// One whole export in this process, fresh: its peak resident memory and the memory of the open player,
// in KiB. Run as a child so that nothing of the other runs is in the reading.
int PeakChild(int seconds) {
  const std::string src = Recording(seconds);
  TQelPlayerBase p;
  if (src.empty() || !p.Open(Utf8ToUtf16(src).c_str())) return 1;
  p.SetRenderer(TVideoRenderer_D3D9);
  p.SetEncoderOptions(TQelEncoderFormats::MP4Openh264, u"", 0, 30, 2, 128, false);
  const long open = qelbench::StatusKiB("VmRSS:");
  const bool ok = p.RecodeAndSaveAs(Utf8ToUtf16(Out("whole.mp4")).c_str(), 1920, 1080, nullptr, nullptr);
  std::printf("peak %ld open %ld\n", qelbench::StatusKiB("VmHWM:"), open);
  return ok ? 0 : 1;
}

// The peak of a whole export above what the open player holds: the same for 30 s and 60 s when
// nothing grows with the length.
void BM_RecodeWholePeak(benchmark::State& state) {
  const std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --peak-child " + std::to_string(state.range(0));
  long peak = 0, open = 0;
  for (auto _ : state) {
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr || std::fscanf(f, "peak %ld open %ld", &peak, &open) != 2) {
      if (f != nullptr) pclose(f);
      return state.SkipWithError("the export child failed");
    }
    if (pclose(f) != 0) return state.SkipWithError("the export child failed");
  }
  state.counters["peak_MiB"] = double(peak) / 1024;
  state.counters["peak_extra_MiB"] = double(peak - open) / 1024;
}

void BM_Copy_Ours(benchmark::State& state) {
  const std::string src = Recording(30);
  if (src.empty()) return state.SkipWithError("no recording");
  TQelPlayerBase p;
  if (!p.Open(Utf8ToUtf16(src).c_str())) return state.SkipWithError("open failed");
  for (auto _ : state)
    if (!p.SaveAs(Utf8ToUtf16(Out("copy_ours.mp4")).c_str())) return state.SkipWithError("copy failed");
  state.counters["copies"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(qelbench::FileSize(Out("copy_ours.mp4")));
}

void BM_Copy_Ffmpeg(benchmark::State& state) {
  const std::string src = Recording(30);
  if (src.empty()) return state.SkipWithError("no recording");
  const std::string cmd = "ffmpeg -v error -y -i '" + src + "' -map 0 -c copy '" + Out("copy_ffmpeg.mp4") + "'";
  for (auto _ : state)
    if (qelbench::Run(cmd) != 0) return state.SkipWithError("ffmpeg failed");
  state.counters["copies"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(qelbench::FileSize(Out("copy_ffmpeg.mp4")));
}

BENCHMARK(BM_RecodeCrop_Ours)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_RecodeCrop_Ffmpeg)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_RecodeWholePeak)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Copy_Ours)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_Copy_Ffmpeg)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak-child") return PeakChild(std::atoi(argv[2]));
  // The recordings first, so that making them is not timed.
  if (Recording(30).empty() || Recording(60).empty()) return 1;
  qelbench::InitializeInterleaved(argc, argv);
  qelbench::TRatioReporter reporter({.pCounter = "fps", .bBest = false, .iNameWidth = 60, .pSize = "bytes"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (ours / reference, higher is faster):\n");
  reporter.PrintRatio("re-encode 20 s crop of 1080p: ours / ffmpeg x264 ultrafast", "BM_RecodeCrop_Ours",
                      "BM_RecodeCrop_Ffmpeg");
  const double ours = reporter.Ms("BM_Copy_Ours"), ref = reporter.Ms("BM_Copy_Ffmpeg");
  if (ours > 0 && ref > 0)
    std::printf("%-60s %9.1f ms vs %9.1f ms  time ratio %.2f (goal under 1.5)\n",
                "direct copy of 30 s 1080p: ours / ffmpeg -c copy", ours, ref, ours / ref);
  const double p30 = reporter.Counter("BM_RecodeWholePeak/30", "peak_extra_MiB");
  const double p60 = reporter.Counter("BM_RecodeWholePeak/60", "peak_extra_MiB");
  std::printf("%-60s %9.1f MiB vs %9.1f MiB\n", "peak above the open player, whole export: 30 s / 60 s", p30, p60);
  const double w = reporter.Counter("BM_RecodeCrop_Ours", "wait_pct"), r = reporter.Counter("BM_RecodeCrop_Ours", "render_pct"),
               e = reporter.Counter("BM_RecodeCrop_Ours", "encode_pct");
  std::printf("%-60s waits %.1f %%, render + read-back %.1f %%, encode %.1f %%\n", "time split of our re-encode", w, r,
              e);
  benchmark::Shutdown();
  return 0;
}
