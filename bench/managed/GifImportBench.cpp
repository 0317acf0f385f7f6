// The GIF import against ffmpeg on the same GIF in the same run (320 x 240, 100 partial frames with
// transparency, made once with ffmpeg):
//   - upright, at the GIF's own size, against ffmpeg decoding it to BGRA;
//   - turned by 30 degrees at opacity 0.6, against ffmpeg's rotate (enclosing box, transparent corners)
//     and colorchannelmixer on the alpha.
// The rate is output frames a second; ffmpeg's includes starting the process. Memory: the import's
// peak above the process's RSS before it, and ffmpeg's whole peak RSS.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "managed/objects/GifImport.h"
#include "platform/dotnet/DotNetStreams.h"

extern char** environ;

namespace {

constexpr int kWidth = 320, kHeight = 240, kFrames = 100;
constexpr double kAngle = 30, kOpacity = 0.6;

std::string g_Gif;
std::vector<uint8_t> g_GifBytes;

std::string GifPath() { return qelbench::DataDir() + "/gif-import-320x240.gif"; }

bool MakeGif() {
  return qelbench::MakeOnce(GifPath(), "a 320x240 GIF of 100 partial frames",
                            "ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc2=size=320x240:rate=20:duration=5\" "
                            "-vf \"split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse\" "
                            "-gifflags +transdiff+offsetting -f gif");
}

// The command's exit status and its peak RSS in bytes.
int RunMeasured(const std::string& cmd, long& peakBytes) {
  std::string shell = "exec " + cmd;
  char sh[] = "/bin/sh", c[] = "-c";
  char* argv[] = {sh, c, shell.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid) return -1;
  peakBytes = ru.ru_maxrss * 1024L;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Rates(benchmark::State& state, int64_t frames, double peakBytes) {
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["peak_bytes"] = peakBytes;
}

void Ours(benchmark::State& state, double angle, double opacity) {
  if (g_GifBytes.empty()) return state.SkipWithError("no GIF: ffmpeg could not make it");
  int64_t frames = 0;
  long peak = 0;
  for (auto _ : state) {
    // What the last run freed goes back first, so that this run's peak is its own.
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
    qelbench::TPeakWatch watch;
    auto source = std::make_shared<System::IO::MemoryStream>(g_GifBytes);
    std::shared_ptr<System::IO::Stream> out;
    uint32_t count = 0;
    if (!QelPlayerCore::objects::CreateFinalImageFromGifStream(source, kWidth, kHeight, opacity, angle, false, false, out,
                                                               count, nullptr) ||
        count != kFrames)
      return state.SkipWithError("the import failed");
    benchmark::DoNotOptimize(out);
    frames += count;
    out.reset();
    peak = std::max(peak, (qelbench::StatusKiB("VmHWM:") - watch.BeforeKiB()) * 1024L);
  }
  Rates(state, frames, double(peak));
}

void Ffmpeg(benchmark::State& state, const std::string& filters) {
  if (g_GifBytes.empty()) return state.SkipWithError("no GIF: ffmpeg could not make it");
  const std::string cmd = "ffmpeg -nostdin -v error -i '" + g_Gif + "' " + filters +
                          " -fps_mode passthrough -pix_fmt bgra -f rawvideo -y /dev/null";
  int64_t frames = 0;
  long peak = 0;
  for (auto _ : state) {
    long p = 0;
    if (RunMeasured(cmd, p) != 0) return state.SkipWithError("ffmpeg failed");
    frames += kFrames;
    peak = std::max(peak, p);
  }
  Rates(state, frames, double(peak));
}

void BM_ImportUpright(benchmark::State& state) { Ours(state, 0, 1); }
void BM_FfmpegDecodeBgra(benchmark::State& state) { Ffmpeg(state, ""); }
void BM_ImportTurnedFaded(benchmark::State& state) { Ours(state, kAngle, kOpacity); }
void BM_FfmpegRotateMixer(benchmark::State& state) {
  const std::string a = "30*PI/180";
  Ffmpeg(state, "-vf \"format=bgra,rotate=" + a + ":ow=rotw(" + a + "):oh=roth(" + a +
                    "):c=none,colorchannelmixer=aa=0.6\"");
}

BENCHMARK(BM_ImportUpright)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_FfmpegDecodeBgra)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ImportTurnedFaded)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_FfmpegRotateMixer)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  if (MakeGif()) {
    g_Gif = GifPath();
    std::FILE* f = std::fopen(g_Gif.c_str(), "rb");
    if (f) {
      for (int c; (c = std::fgetc(f)) != EOF;) g_GifBytes.push_back(uint8_t(c));
      std::fclose(f);
    }
  }
  if (g_GifBytes.empty()) std::fprintf(stderr, "bench_managed_gif_import: could not make the GIF with ffmpeg\n");
  qelbench::InitializeInterleaved(argc, argv);
  qelbench::TRatioReporter reporter({.pCounter = "fps", .iNameWidth = 40, .pSize = "peak_bytes"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios of the best runs (ours / ffmpeg, higher is faster; size: our import's peak above RSS vs "
              "ffmpeg's whole peak RSS):\n");
  reporter.PrintRatio("import upright / ffmpeg to bgra", "BM_ImportUpright", "BM_FfmpegDecodeBgra");
  reporter.PrintRatio("import at 30 deg, opacity 0.6 / rotate+mixer", "BM_ImportTurnedFaded", "BM_FfmpegRotateMixer");
  benchmark::Shutdown();
  return 0;
}
