// Opening recordings: the file library and the player's Open against ffprobe -show_packets on the
// same files, at several lengths, so that the growth with the sample count shows; and where the
// constant part of Open goes, step by step, on a 2 s recording and on the long ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>

#include "bench/support/BenchSupport.h"
#include "engine/QelPlayerBase.h"
#include "engine/audio/IntelAAC.h"
#include "engine/audio/QelAudioPlayer.h"
#include "engine/playback/QelClock.h"
#include "engine/playback/QelVideoPlayer.h"
#include "platform/mp4/Mp4File.h"

namespace {

const int kMinutes[] = {8, 15, 30, 60};

using qelbench::Run;

// The hour is HourPath(), which bench_edits shares.
std::string MoviePath(int minutes) { return qelbench::DataDir() + "/index_" + std::to_string(minutes) + "min.mp4"; }

// Two 2 s recordings: the hour's first 2 s (64x64, 8 kHz mono), and one like the test fixtures
// (320x240 at 30 fps, GOP 30, AAC 44.1 kHz stereo).
std::string ShortCutPath() { return qelbench::DataDir() + "/index_2s.mp4"; }
std::string ShortPath() { return qelbench::DataDir() + "/index_2s_320x240.mp4"; }

// The shorter files are cut from the hour.
bool MakeMovies() {
  if (!qelbench::MakeHour()) return false;
  const std::string hour = qelbench::HourPath();
  if (qelbench::FileSize(ShortCutPath()) == 0 &&
      Run("ffmpeg -hide_banner -loglevel error -y -i '" + hour + "' -t 2 -c copy '" + ShortCutPath() + "'") != 0)
    return false;
  for (int m : kMinutes) {
    if (m == 60 || qelbench::FileSize(MoviePath(m)) > 0) continue;
    if (Run("ffmpeg -hide_banner -loglevel error -y -i '" + hour + "' -t " + std::to_string(m * 60) +
            " -c copy '" + MoviePath(m) + "'") != 0)
      return false;
  }
  return qelbench::MakeOnce(ShortPath(), "a 2 s 320x240 recording",
                            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=2 "
                            "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -c:v libx264 -preset veryfast "
                            "-bf 0 -pix_fmt yuv420p -g 30 -c:a aac -b:a 128k -ac 2 -shortest");
}

uint64_t SampleCount(const std::string& path) {
  TMp4FileHandle h = Mp4Read(path.c_str(), MP4_VERBOSE_ERROR);
  uint64_t n = 0;
  for (TMp4TrackId id = 1; id <= Mp4GetNumberOfTracks(h); ++id) n += Mp4GetTrackNumberOfSamples(h, id);
  Mp4Close(h);
  return n;
}

// Opens per second, the rate the ratio lines compare.
void CountOpens(benchmark::State& state) {
  state.counters["opens"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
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

// Open and Close of the same player, as a host opening movie after movie does.
void PlayerOpen(benchmark::State& state, const std::string& path) {
  std::u16string wide(path.begin(), path.end());
  TQelPlayerBase player;
  for (auto _ : state) {
    if (!player.Open(wide.c_str())) state.SkipWithError("open failed");
    player.Close();
  }
  CountOpens(state);
}

void BM_PlayerOpen(benchmark::State& state) {
  const std::string path = MoviePath(int(state.range(0)));
  PlayerOpen(state, path);
  state.SetComplexityN(int64_t(SampleCount(path)));
}

void BM_PlayerOpenShort(benchmark::State& state, std::string path) { PlayerOpen(state, path); }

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

// Where Open's time goes: Open's steps done one after another through the same pieces, each timed;
// then Open itself, then its Close, then the first Seek and a Start on the opened movie (what
// playing adds). Counters are ms per pass.
enum TPhase { kRead, kMaps, kAudio, kSamples, kProbe, kVideo, kPiecesClose, kOpen, kClose, kSeek, kStart, kPhases };
const char* const kPhaseNames[kPhases] = {"read_ms",  "maps_ms",  "audio_player_ms", "first_samples_ms",
                                          "probe_ms", "video_player_ms", "pieces_close_ms", "open_ms",
                                          "close_ms", "first_seek_ms", "start_ms"};

void OpenPhases(benchmark::State& state, const std::string& path) {
  const std::u16string wide(path.begin(), path.end());
  TQelPlayerBase player;
  double total[kPhases] = {};
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t = Clock::now();
    auto lap = [&](int phase) {
      const auto now = Clock::now();
      total[phase] += qelbench::Seconds(t, now) * 1000.0;
      t = now;
    };
    player.pMP4File->hMP4File = Mp4Read(path.c_str(), MP4_VERBOSE_ERROR);
    player.strMoviePath = wide;
    lap(kRead);
    bool ok = player.pMP4File->hMP4File != nullptr && player.CreateAudioVideoFramesMap();
    lap(kMaps);
    if (ok && player.i32AudioTrackId != -1 && TIntelAACDec::CanUse())
      player.pQelAudioPlayer = new TQelAudioPlayer(&player, player.hStartPlayEvent);
    lap(kAudio);
    ok = ok && player.i32VideoTrackId != -1 && player.LoadFirstVideoSamples();
    lap(kSamples);
    ok = ok && player.CanUseVideoDecoder();
    lap(kProbe);
    if (ok) {
      player.pQelVideoPlayer = new TQelVideoPlayer(&player, player.hStartPlayEvent);
      // What Open's picture readers see: the first picture decoded.
      uint8_t pixel[4];
      player.GetCurrentFrameAsRGB32Bitmap(pixel, 1, 4, false);
      if (player.pQelAudioPlayer != nullptr)
        player.pClock =
            new TVideoOverAudioClock(player.pQelVideoPlayer, player.hStartPlayEvent, player.pQelAudioPlayer);
      else
        player.pClock = new TVideoClock(player.pQelVideoPlayer, player.hStartPlayEvent);
    }
    lap(kVideo);
    player.Close();
    lap(kPiecesClose);
    if (!ok) state.SkipWithError("a step failed");
    if (!player.Open(wide.c_str())) state.SkipWithError("open failed");
    lap(kOpen);
    player.Close();
    lap(kClose);
    player.Open(wide.c_str());
    t = Clock::now();
    player.Seek(0, 0xFFFFFFFFu);
    lap(kSeek);
    player.Start();
    player.Stop();
    lap(kStart);
    player.Close();
    t = Clock::now();
  }
  for (int i = 0; i < kPhases; ++i) state.counters[kPhaseNames[i]] = total[i] / double(state.iterations());
}

void BM_OpenPhases(benchmark::State& state) { OpenPhases(state, MoviePath(int(state.range(0)))); }
void BM_OpenPhasesShort(benchmark::State& state, std::string path) { OpenPhases(state, path); }

// The reference: ffprobe listing every packet of the same file.
void FfprobeShowPackets(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    if (Run("ffprobe -v error -show_packets '" + path + "' > /dev/null") != 0) state.SkipWithError("ffprobe failed");
  }
  CountOpens(state);
}

void BM_FfprobeShowPackets(benchmark::State& state) {
  const std::string path = MoviePath(int(state.range(0)));
  FfprobeShowPackets(state, path);
  state.SetComplexityN(int64_t(SampleCount(path)));
}

void BM_FfprobeShowPacketsShort(benchmark::State& state, std::string path) { FfprobeShowPackets(state, path); }

void Lengths(benchmark::internal::Benchmark* b) {
  for (int m : kMinutes) b->Arg(m);
  b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)->UseRealTime();
}

void Short(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); }

BENCHMARK(BM_Mp4Read)->Apply(Lengths);
BENCHMARK(BM_BuildMaps)->Apply(Lengths);
BENCHMARK_CAPTURE(BM_PlayerOpenShort, 2s_64x64, ShortCutPath())->Apply(Short);
BENCHMARK_CAPTURE(BM_PlayerOpenShort, 2s_320x240, ShortPath())->Apply(Short);
BENCHMARK(BM_PlayerOpen)->Apply(Lengths);
BENCHMARK_CAPTURE(BM_OpenPhasesShort, 2s_64x64, ShortCutPath())->Apply(Short);
BENCHMARK_CAPTURE(BM_OpenPhasesShort, 2s_320x240, ShortPath())->Apply(Short);
BENCHMARK(BM_OpenPhases)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FfprobeShowPacketsShort, 2s_64x64, ShortCutPath())->Apply(Short)->Iterations(5);
BENCHMARK_CAPTURE(BM_FfprobeShowPacketsShort, 2s_320x240, ShortPath())->Apply(Short)->Iterations(5);
BENCHMARK(BM_FfprobeShowPackets)->Apply(Lengths)->Iterations(2);

// Prints, per length, how many times faster than ffprobe the two opens are; the split of Open; and
// the two figures the goals name.
class RatioReporter : public qelbench::TRatioReporter {
 public:
  RatioReporter() : TRatioReporter(Line()) {}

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
    PrintPhases("2 s 64x64 8 kHz mono", "BM_OpenPhasesShort/2s_64x64");
    PrintPhases("2 s 320x240 44.1 kHz stereo", "BM_OpenPhasesShort/2s_320x240");
    PrintPhases("1 hour", "BM_OpenPhases/60");
    std::printf("\n(opens /s: Open then Close of one player)\n");
    PrintRatio("Open, 1 hour: ours / ffprobe -show_packets", "BM_PlayerOpen/60", "BM_FfprobeShowPackets/60");
    for (const char* c : {"2s_64x64", "2s_320x240"}) {
      const std::string ours = std::string("BM_PlayerOpenShort/") + c;
      PrintRatio((std::string("Open, ") + c + ": ours / ffprobe -show_packets").c_str(), ours,
                 std::string("BM_FfprobeShowPacketsShort/") + c);
      if (Find(ours)) std::printf("Open, %s recording: %.2f ms (Open then Close; goal under 40 ms)\n", c, Ms(ours));
    }
  }

 private:
  static qelbench::TRatioLine Line() {
    qelbench::TRatioLine line;
    line.pCounter = "opens";
    line.iNameWidth = 46;
    return line;
  }

  void PrintPhases(const char* what, const std::string& name) const {
    if (!Find(name)) return;
    std::printf("\nWhere Open's time goes, %s recording (ms per open, mean):\n", what);
    for (const char* phase : kPhaseNames) std::printf("  %-18s %8.2f\n", phase, Counter(name, phase));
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
