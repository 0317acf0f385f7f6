// Timeline edits and the editor state file on a one-hour recording, each against a reference in the
// same run:
//   - Crop, DeleteFrames, FreezeFrame and RepeatFrames of minutes 20 to 30 (each with the seek the edit
//     makes at its end), on a player opened afresh for every run outside the timing, against
//     `ffmpeg -ss 1200 -to 1800 -c copy` of the same minutes; with the peak memory the edit adds and
//     how much the sample maps grow;
//   - SaveStateToFile + RestoreStateFromFile of the hour against fwrite + fsync + fread of as many
//     bytes in the same folder.
// Ratios (reference time / ours) are printed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "engine/QelPlayerBase.h"
#include "platform/win32/Win32Api.h"

namespace {

// The cut: minutes 20 to 30 of the 30 fps hour, frames inclusive.
constexpr uint32_t kFps = 30;
constexpr uint32_t kFirst = 20 * 60 * kFps, kLast = 30 * 60 * kFps - 1;
constexpr int kStartS = 20 * 60, kEndS = 30 * 60;
// Each edit run opens the hour first, so the run count is fixed rather than timed.
constexpr int kEditRuns = 5;

std::string g_Work;         // temporary folder beside the recording
uint64_t g_StateBytes = 0;  // size of the hour's state file
std::unique_ptr<TQelPlayerBase> g_StatePlayer;

using qelbench::FileSize;
using qelbench::HourPath;  // bench_index makes the same hour, so whichever runs first makes it for both
using qelbench::Run;
using qelbench::Seconds;
using qelbench::StatusKiB;

std::string StatePath() { return g_Work + "/hour.state"; }
std::string PlainPath() { return g_Work + "/plain.bin"; }

uint64_t MapBytes(const TQelPlayerBase& p) {
  return p.VideoFrames.size() * sizeof(TMP4VideoFrameInfo) + p.AudioFrames.size() * sizeof(TMP4AudioFrameInfo);
}

uint64_t MapCapacityBytes(const TQelPlayerBase& p) {
  return p.VideoFrames.capacity() * sizeof(TMP4VideoFrameInfo) +
         p.AudioFrames.capacity() * sizeof(TMP4AudioFrameInfo);
}

void Edit(benchmark::State& state, const std::function<bool(TQelPlayerBase&)>& edit) {
  const std::u16string hour = Utf8ToUtf16(HourPath()), folder = Utf8ToUtf16(g_Work + "/");
  double peak = 0, maps = 0, capacity = 0, video = 0, audio = 0;
  int runs = 0;
  bool exactPeak = true;
  for (auto _ : state) {
    auto player = std::make_unique<TQelPlayerBase>();
    if (!player->Open(hour.c_str())) {
      state.SkipWithError("open failed");
      break;
    }
    player->SetTempFolder(folder.c_str());
    const int64_t v0 = int64_t(player->VideoFrames.size()), a0 = int64_t(player->AudioFrames.size());
    const int64_t bytes0 = int64_t(MapBytes(*player)), cap0 = int64_t(MapCapacityBytes(*player));
    exactPeak = qelbench::ResetPeak() && exactPeak;
    const long before = StatusKiB(exactPeak ? "VmRSS:" : "VmHWM:");
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = edit(*player);
    const auto t1 = std::chrono::steady_clock::now();
    const long after = StatusKiB("VmHWM:");
    state.SetIterationTime(Seconds(t0, t1));
    if (!ok) {
      state.SkipWithError("edit failed");
      break;
    }
    peak += double(after - before) * 1024.0;
    maps += double(int64_t(MapBytes(*player)) - bytes0);
    capacity += double(int64_t(MapCapacityBytes(*player)) - cap0);
    video += double(int64_t(player->VideoFrames.size()) - v0);
    audio += double(int64_t(player->AudioFrames.size()) - a0);
    ++runs;
    player.reset();
  }
  if (runs == 0) return;
  state.counters["peak_extra_MiB"] = peak / runs / (1 << 20);
  state.counters["maps_delta_KiB"] = maps / runs / 1024;
  state.counters["maps_cap_delta_KiB"] = capacity / runs / 1024;
  state.counters["video_records_delta"] = video / runs;
  state.counters["audio_records_delta"] = audio / runs;
  if (!exactPeak) state.SetLabel("peak from VmHWM only (clear_refs refused)");
}

void BM_Crop(benchmark::State& s) {
  Edit(s, [](TQelPlayerBase& p) { return p.Crop(UINT64_MAX, UINT64_MAX, kFirst, kLast); });
}
void BM_DeleteFrames(benchmark::State& s) {
  Edit(s, [](TQelPlayerBase& p) { return p.DeleteFrames(kFirst, kLast); });
}
void BM_FreezeFrame(benchmark::State& s) {
  Edit(s, [](TQelPlayerBase& p) { return p.FreezeFrame(kFirst, kLast - kFirst + 1); });
}
void BM_RepeatFrames(benchmark::State& s) {
  Edit(s, [](TQelPlayerBase& p) { return p.RepeatFrames(kFirst, kLast); });
}

// Context, not a reference: the seek alone that DeleteFrames and RepeatFrames end with, on a fresh player.
void BM_SeekToCut(benchmark::State& s) {
  Edit(s, [](TQelPlayerBase& p) { return p.Seek(UINT64_MAX, kFirst); });
}

// The reference: ffmpeg copying the same minutes into a new file.
void BM_FfmpegCopyCut(benchmark::State& state) {
  const std::string out = g_Work + "/cut.mp4";
  const std::string cmd = "ffmpeg -nostdin -v error -ss " + std::to_string(kStartS) + " -to " + std::to_string(kEndS) +
                          " -i '" + HourPath() + "' -c copy -y '" + out + "'";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = Run(cmd);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(Seconds(t0, t1));
    if (rc != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
  }
  state.counters["out_MiB"] = double(FileSize(out)) / (1 << 20);
}

void StateCounters(benchmark::State& state) {
  state.counters["bytes"] = double(g_StateBytes);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_StateBytes));
}

void BM_StateSaveRestore(benchmark::State& state) {
  const std::u16string path = Utf8ToUtf16(StatePath());
  for (auto _ : state)
    if (!g_StatePlayer->SaveStateToFile(path.c_str()) || !g_StatePlayer->RestoreStateFromFile(path.c_str(), 0)) {
      state.SkipWithError("state failed");
      break;
    }
  StateCounters(state);
}

void BM_StateSave(benchmark::State& state) {
  const std::u16string path = Utf8ToUtf16(StatePath());
  for (auto _ : state)
    if (!g_StatePlayer->SaveStateToFile(path.c_str())) {
      state.SkipWithError("save failed");
      break;
    }
  StateCounters(state);
}

void BM_StateRestore(benchmark::State& state) {
  const std::u16string path = Utf8ToUtf16(StatePath());
  for (auto _ : state)
    if (!g_StatePlayer->RestoreStateFromFile(path.c_str(), 0)) {
      state.SkipWithError("restore failed");
      break;
    }
  StateCounters(state);
}

std::vector<uint8_t>& PlainBytes() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(g_StateBytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 2654435761u >> 13);
    return b;
  }();
  return bytes;
}

bool PlainWrite(const std::vector<uint8_t>& b) {
  FILE* f = std::fopen(PlainPath().c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size() && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  return std::fclose(f) == 0 && ok;
}

bool PlainRead(std::vector<uint8_t>& b) {
  FILE* f = std::fopen(PlainPath().c_str(), "rb");
  if (!f) return false;
  const bool ok = std::fread(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

void BM_PlainWriteFsyncRead(benchmark::State& state) {
  std::vector<uint8_t>& out = PlainBytes();
  std::vector<uint8_t> in(out.size());
  for (auto _ : state) {
    if (!PlainWrite(out) || !PlainRead(in)) {
      state.SkipWithError("plain file failed");
      break;
    }
    benchmark::DoNotOptimize(in.data());
  }
  StateCounters(state);
}

void BM_PlainWriteFsync(benchmark::State& state) {
  std::vector<uint8_t>& out = PlainBytes();
  for (auto _ : state)
    if (!PlainWrite(out)) {
      state.SkipWithError("plain write failed");
      break;
    }
  StateCounters(state);
}

void BM_PlainRead(benchmark::State& state) {
  std::vector<uint8_t> in(PlainBytes().size());
  if (!PlainWrite(PlainBytes())) state.SkipWithError("plain write failed");
  for (auto _ : state) {
    if (!PlainRead(in)) {
      state.SkipWithError("plain read failed");
      break;
    }
    benchmark::DoNotOptimize(in.data());
  }
  StateCounters(state);
}

void EditRuns(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kEditRuns);
}

BENCHMARK(BM_Crop)->Apply(EditRuns);
BENCHMARK(BM_DeleteFrames)->Apply(EditRuns);
BENCHMARK(BM_FreezeFrame)->Apply(EditRuns);
BENCHMARK(BM_RepeatFrames)->Apply(EditRuns);
BENCHMARK(BM_SeekToCut)->Apply(EditRuns);
BENCHMARK(BM_FfmpegCopyCut)->Apply(EditRuns);
// Ours take a tenth of a second or more each: a fixed count keeps the run short but not a single sample.
constexpr int kStateRuns = 10;
BENCHMARK(BM_StateSaveRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStateRuns);
BENCHMARK(BM_PlainWriteFsyncRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StateSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStateRuns);
BENCHMARK(BM_PlainWriteFsync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StateRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStateRuns);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public qelbench::TRatioReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ffmpeg = Ms("BM_FfmpegCopyCut");
    std::printf("\nframes %u-%u (minutes %d-%d) of the hour; reference: ffmpeg -c copy of the same minutes, %.2f ms\n",
                kFirst, kLast, kStartS / 60, kEndS / 60, ffmpeg);
    std::printf("%-14s %10s %10s %10s %12s %12s %14s %10s %10s\n", "edit", "ours ms", "ffmpeg ms", "ffmpeg/ours",
                "peak MiB", "maps KiB", "maps cap KiB", "video rec", "audio rec");
    for (const char* name : {"BM_Crop", "BM_DeleteFrames", "BM_FreezeFrame", "BM_RepeatFrames", "BM_SeekToCut"}) {
      if (!Find(name)) continue;
      const double ms = Ms(name);
      auto c = [&](const char* key) { return Counter(name, key); };
      std::printf("%-14s %10.3f %10.2f %10.1f %12.2f %12.1f %14.1f %10.0f %10.0f\n", name + 3, ms, ffmpeg,
                  ms > 0 ? ffmpeg / ms : 0, c("peak_extra_MiB"), c("maps_delta_KiB"), c("maps_cap_delta_KiB"),
                  c("video_records_delta"), c("audio_records_delta"));
    }
    std::printf("\nstate file of the hour: %llu bytes\n", (unsigned long long)g_StateBytes);
    std::printf("%-22s %10s %-22s %10s %10s\n", "ours", "ms", "reference", "ms", "ref/ours");
    const char* pairs[][2] = {{"BM_StateSaveRestore", "BM_PlainWriteFsyncRead"},
                              {"BM_StateSave", "BM_PlainWriteFsync"},
                              {"BM_StateRestore", "BM_PlainRead"}};
    for (auto& p : pairs) {
      const double ours = Ms(p[0]), ref = Ms(p[1]);
      std::printf("%-22s %10.3f %-22s %10.3f %10.2f\n", p[0] + 3, ours, p[1] + 3, ref, ours > 0 ? ref / ours : 0);
    }
  }
};

// The player whose state is saved and restored, with its temporary folder in the work folder.
bool PrepareState() {
  g_StatePlayer = std::make_unique<TQelPlayerBase>();
  if (!g_StatePlayer->Open(Utf8ToUtf16(HourPath()).c_str())) return false;
  g_StatePlayer->SetTempFolder(Utf8ToUtf16(g_Work + "/").c_str());
  if (!g_StatePlayer->SaveStateToFile(Utf8ToUtf16(StatePath()).c_str())) return false;
  g_StateBytes = FileSize(StatePath());
  return g_StateBytes > 0;
}

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return qelbench::RunInWorkFolder(argc, argv, reporter, g_Work,
                                   {.Record = qelbench::MakeHour,
                                    .pFolder = "edits",
                                    .Prepare = PrepareState,
                                    .pPrepareError = "unable to open the hour or save its state",
                                    .Release = [] { g_StatePlayer.reset(); }});
}
