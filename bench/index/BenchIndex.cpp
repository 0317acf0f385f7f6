// Opening long recordings: the file library and the player's Open against ffprobe -show_packets
// on the same files, at several lengths, so that the growth with the sample count shows.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "engine/QelPlayerBase.h"
#include "platform/mp4/Mp4File.h"

namespace {

const int kMinutes[] = {8, 15, 30, 60};

std::string DataDir() { return QEL_BENCH_DATA_DIR; }

std::string MoviePath(int minutes) { return DataDir() + "/index_" + std::to_string(minutes) + "min.mp4"; }

bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

// 64x64 pictures at 30 fps with 8 kHz mono sound; the shorter files are cut from the hour.
bool MakeMovies() {
  Run("mkdir -p '" + DataDir() + "'");
  const std::string hour = MoviePath(60);
  if (!Exists(hour)) {
    std::fprintf(stderr, "making a one-hour recording in %s (once)...\n", hour.c_str());
    std::string tmp = hour + ".part.mp4";
    if (Run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x64:rate=30:duration=3600 "
            "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=3600 -c:v libx264 -preset ultrafast "
            "-tune zerolatency -bf 0 -g 300 -c:a aac -b:a 16k -ac 1 '" + tmp + "' && mv '" + tmp + "' '" + hour + "'") != 0)
      return false;
  }
  for (int m : kMinutes) {
    if (m == 60 || Exists(MoviePath(m))) continue;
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
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // "BM_Name/<minutes>/..."
      std::string name = r.benchmark_name();
      size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      Times[std::atoi(name.c_str() + slash + 1)][name.substr(0, slash)] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-8s %11s %11s %11s %11s %13s %13s %13s\n", "minutes", "Mp4Read ms", "maps ms", "Open ms",
                "ffprobe ms", "ffprobe/Read", "ffprobe/maps", "ffprobe/Open");
    for (auto& [len, t] : Times) {
      double read = t["BM_Mp4Read"], maps = t["BM_BuildMaps"], open = t["BM_PlayerOpen"],
             probe = t["BM_FfprobeShowPackets"];
      std::printf("%-8d %11.2f %11.2f %11.2f %11.2f %13.1f %13.1f %13.1f\n", len, read, maps, open, probe,
                  read > 0 ? probe / read : 0, maps > 0 ? probe / maps : 0, open > 0 ? probe / open : 0);
    }
  }

 private:
  std::map<int, std::map<std::string, double>> Times;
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
