// Merging three 10 s 1080p movies (30 fps, stereo sound) with a 2 s cross-fade before the second and the
// third, against ffmpeg joining the same movies with xfade and acrossfade into libx264 (ultrafast) in the
// same run. The engine adds its transition between the movies (3 x 300 frames and 2 x 59 blended ones),
// where xfade overlaps their ends (780 frames): the rate compared is written frames a second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "managed/QelEditorCore.h"
#include "managed/merge/QelMerge.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080, kFps = 30;
// Ours is 900 + 118 = 1018 frames. For ffmpeg each overlap takes 2 s off the 30 s of input, which
// leaves 26 s, or 780 frames.
constexpr int64_t kOurFrames = 3 * 300 + 2 * 59, kFfmpegFrames = 26 * 30;

// Filled in order by MakeMovies before the benchmarks run; BM_FfmpegXfade indexes entries 0 to 2
// without checking the size.
std::vector<std::string> g_Movies;

// Widens char by char with no UTF-8 decoding, so the paths must be plain ASCII.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool MakeMovies() {
  const char* sources[] = {"testsrc2", "smptehdbars", "rgbtestsrc"};
  const int tones[] = {440, 660, 880};
  for (int i = 0; i < 3; ++i) {
    const std::string path = qelbench::DataDir() + "/merge-1080p-" + std::to_string(i) + ".mp4";
    // The three movies differ only in picture and tone; size, rate and codecs match. The output
    // path is not in the command, it goes to MakeOnce separately.
    const std::string ffmpeg = std::string("ffmpeg -nostdin -v error -y -f lavfi -i \"") + sources[i] +
                               "=size=1920x1080:rate=30:duration=10\" -f lavfi -i \"sine=f=" +
                               std::to_string(tones[i]) +
                               ":d=10:r=48000\" -ac 2 -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p "
                               "-c:a aac -shortest -f mp4";
    if (!qelbench::MakeOnce(path, "a 10 s 1080p movie", ffmpeg)) return false;
    g_Movies.push_back(path);
  }
  return true;
}

void BM_MergeMovies(benchmark::State& state) {
  using namespace QelPlayerCore;
  std::vector<std::pair<std::u16string, std::optional<std::u16string>>> movies;
  for (const std::string& m : g_Movies) movies.emplace_back(Wide(m), std::nullopt);
  // One transition per joint, so two for three movies, each 2000 ms long to match the duration=2
  // of the ffmpeg command.
  const std::vector<TMergeMoviesTransitionCore> cross(2, {TMergeMoviesTransitionTypeCore::CrossFade, 2000, 0});
  int64_t frames = 0;
  for (auto _ : state) {
    // Created inside the timed loop here and in BM_FfmpegXfade, so both rates carry the cost of
    // the folder.
    qelbench::TTempFolder folder;
    if (!TQelEditorCore::MergeMovies(movies, cross, Wide(folder.Path() + "/merged"), kWidth, kHeight, kFps, 1,
                                     nullptr)) {
      state.SkipWithError("MergeMovies failed");
      return;
    }
    frames += kOurFrames;
  }
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void BM_FfmpegXfade(benchmark::State& state) {
  int64_t frames = 0;
  for (auto _ : state) {
    qelbench::TTempFolder folder;
    // Each offset is the length joined so far minus the 2 s fade: 10 - 2 = 8, then 18 - 2 = 16,
    // ending at 26 s.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -i '" + g_Movies[0] + "' -i '" + g_Movies[1] + "' -i '" + g_Movies[2] +
        "' -filter_complex \"[0:v][1:v]xfade=transition=fade:duration=2:offset=8[v01];"
        "[v01][2:v]xfade=transition=fade:duration=2:offset=16[v];"
        "[0:a][1:a]acrossfade=d=2[a01];[a01][2:a]acrossfade=d=2[a]\" -map \"[v]\" -map \"[a]\" "
        "-c:v libx264 -preset ultrafast -c:a aac '" + folder.File("merged.mp4") + "'";
    if (qelbench::Run(cmd) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    frames += kFfmpegFrames;
  }
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// Real time is needed because ffmpeg works in a child process, whose CPU time this process's clock
// would miss. One merge is long enough to be a run; the repetitions give the reporter several to
// choose from.
BENCHMARK(BM_MergeMovies)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_FfmpegXfade)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  if (!MakeMovies()) {
    std::fprintf(stderr, "bench_managed_merge: could not make the movies with ffmpeg\n");
    return 1;
  }
  qelbench::InitializeInterleaved(argc, argv);
  qelbench::TRatioReporter reporter({.pCounter = "fps", .iNameWidth = 40});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatio of the best runs (ours / ffmpeg, written frames a second, higher is faster):\n");
  // Both names must match the registered functions, and "fps" the counter they set.
  reporter.PrintRatio("MergeMovies / ffmpeg xfade+acrossfade x264", "BM_MergeMovies", "BM_FfmpegXfade");
  benchmark::Shutdown();
  return 0;
}
