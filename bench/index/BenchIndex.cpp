// Opening long recordings: the file library and the player's Open against ffprobe -show_packets
// on the same files, at several lengths, so that the growth with the sample count shows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "bench/support/BenchSupport.h"
#include "engine/QelPlayerBase.h"
#include "platform/mp4/Mp4File.h"

namespace {

const int kMinutes[] = {8, 15, 30, 60};

using qelbench::Run;

// The hour is HourPath(), which bench_edits shares.
std::string MoviePath(int minutes) { return qelbench::DataDir() + "/index_" + std::to_string(minutes) + "min.mp4"; }

// The shorter files are cut from the hour.
bool MakeMovies() {
  if (!qelbench::MakeHour()) return false;
  const std::string hour = qelbench::HourPath();
  for (int m : kMinutes) {
    if (m == 60 || qelbench::FileSize(MoviePath(m)) > 0) continue;
    if (Run("ffmpeg -hide_banner -loglevel error -y -i '" + hour + "' -t " + std::to_string(m * 60) +
            " -c copy '" + MoviePath(m) + "'") != 0)
      return false;
  }
  return true;
}

uint64_t SampleCount(const std::string& path) {
  TMp4FileHandle h = Mp4Read(path.c_str(), MP4_VERBOSE_ERROR);
  uint64_t n = 0;
  for (TMp4TrackId id = 1; id <= Mp4GetNumberOfTracks(h); ++id) n += Mp4GetTrackNumberOfSamples(h, id);
  Mp4Close(h);
  return n;
}

void BM_Mp4Read(benchmark::State& state) {
  const std::string path = MoviePath(int(state.range(0)));
  for (auto _ : state) {
    TMp4FileHandle h = Mp4Read(path.c_str(), MP4_VERBOSE_ERROR);
    if (h == nullptr) state.SkipWithError("open failed");
    Mp4Close(h);
  }
  state.SetComplexityN(int64_t(SampleCount(path)));
}

void BM_PlayerOpen(benchmark::State& state) {
  const std::string path = MoviePath(int(state.range(0)));
  std::u16string wide(path.begin(), path.end());
  TQelPlayerBase player;
  for (auto _ : state) {
    if (!player.Open(wide.c_str())) state.SkipWithError("open failed");
    player.Close();
  }
  state.SetComplexityN(int64_t(SampleCount(path)));
}

// The index part of Open alone: the file library's tables turned into the two sample maps.
void BM_BuildMaps(benchmark::State& state) {
  const std::string path = MoviePath(int(state.range(0)));
  TQelPlayerBase player;
  for (auto _ : state) {
    player.pMP4File->hMP4File = Mp4Read(path.c_str(), MP4_VERBOSE_ERROR);
    player.strMoviePath.assign(path.begin(), path.end());
    if (player.pMP4File->hMP4File == nullptr || !player.CreateAudioVideoFramesMap())
      state.SkipWithError("open failed");
    player.Close();
  }
  state.SetComplexityN(int64_t(SampleCount(path)));
}

// The reference: ffprobe listing every packet of the same file.
void BM_FfprobeShowPackets(benchmark::State& state) {
  const std::string path = MoviePath(int(state.range(0)));
  for (auto _ : state) {
    if (Run("ffprobe -v error -show_packets '" + path + "' > /dev/null") != 0) state.SkipWithError("ffprobe failed");
  }
  state.SetComplexityN(int64_t(SampleCount(path)));
}

void Lengths(benchmark::internal::Benchmark* b) {
  for (int m : kMinutes) b->Arg(m);
  b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)->UseRealTime();
}

BENCHMARK(BM_Mp4Read)->Apply(Lengths);
BENCHMARK(BM_BuildMaps)->Apply(Lengths);
BENCHMARK(BM_PlayerOpen)->Apply(Lengths);
BENCHMARK(BM_FfprobeShowPackets)->Apply(Lengths)->Iterations(2);

// Prints, per length, how many times faster than ffprobe the two opens are.
class RatioReporter : public qelbench::TRatioReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-8s %11s %11s %11s %11s %13s %13s %13s\n", "minutes", "Mp4Read ms", "maps ms", "Open ms",
                "ffprobe ms", "ffprobe/Read", "ffprobe/maps", "ffprobe/Open");
    for (int len : kMinutes) {
      auto at = [&](const char* name) { return std::string(name) + "/" + std::to_string(len); };  // run names
      const char* names[] = {"BM_Mp4Read", "BM_BuildMaps", "BM_PlayerOpen", "BM_FfprobeShowPackets"};
      if (std::none_of(std::begin(names), std::end(names), [&](const char* n) { return Find(at(n)); })) continue;
      double read = Ms(at("BM_Mp4Read")), maps = Ms(at("BM_BuildMaps")), open = Ms(at("BM_PlayerOpen")),
             probe = Ms(at("BM_FfprobeShowPackets"));
      std::printf("%-8d %11.2f %11.2f %11.2f %11.2f %13.1f %13.1f %13.1f\n", len, read, maps, open, probe,
                  read > 0 ? probe / read : 0, maps > 0 ? probe / maps : 0, open > 0 ? probe / open : 0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!MakeMovies()) {
    std::fprintf(stderr, "unable to make the recordings with ffmpeg\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
