// In-between pictures, each against a reference in the same run:
//   - a 1080p pair of decoded frames (two frames of a testsrc2 recording as yuv420p), one and three
//     positions: TFarnebackOpticalFlow and TBroxOpticalFlow against OpenCV's Farneback flow alone (the same
//     parameters on the three planes) and DIS (PRESET_MEDIUM) on the same planes, all on the same OpenCV
//     thread count; with the peak memory each case adds (VmHWM reset before each case);
//   - ChangeFramesSpeed on a 10 s 1080p30 recording with sound: the whole range at coefficient 0.5
//     (dropping) and 2 (blending, Farneback), and 2 with Brox over the first second, on a player opened
//     afresh outside the timing, against the ffmpeg CLI doing the same speed change on the file
//     (trim, setpts, fps, minterpolate; atrim, asetrate, aresample) into the null muxer; wall time and
//     peak RSS (the child's from wait4).
// At 1080p Farneback costs about a second a frame pair and Brox ten, so by default Farneback runs over the
// first 2 s and Brox over the first 0.2 s (the references over the same frames) to keep the run to a few
// minutes; QEL_BENCH_FULL=1 runs the whole range and the first second (about a quarter of an hour).
// QEL_BENCH_THREADS sets the thread count (default: every core). Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "editing/interpolation/OpticalFlow.h"
#include "engine/QelPlayerBase.h"
#include "foundation/pixels/QelYUVImage.h"
#include "platform/win32/Win32Api.h"

extern char** environ;

namespace {

constexpr uint32_t kW = 1920, kH = 1080, kFps = 30, kSeconds = 10, kRate = 48000;
constexpr uint32_t kFrames = kFps * kSeconds;
// The pair: two neighbouring frames well into the recording, where testsrc2's shapes have moved.
constexpr uint32_t kPairFirst = 100;

int g_Threads = 1;
// Last frames (inclusive, from frame 0) of the Farneback and Brox speed changes.
uint32_t g_FarnebackLast = 2 * kFps - 1, g_BroxLast = kFps / 5 - 1;
std::string g_Work;  // temporary folder beside the recording
std::unique_ptr<TQelYUVImage> g_A, g_B;

using qelbench::Run;
using qelbench::Seconds;
using qelbench::StatusKiB;
using qelbench::TPeakWatch;

std::string MoviePath() { return qelbench::DataDir() + "/interpolation_10s_1080p30.mp4"; }

bool MakeMovie() {
  return qelbench::MakeOnce(
      MoviePath(), "a 10 s 1080p recording",
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 -ac 2 -c:v libx264 -preset veryfast -bf 0 "
      "-g 30 -pix_fmt yuv420p -c:a aac -b:a 128k -shortest");
}

// Frames kPairFirst and kPairFirst + 1 of the recording, decoded by ffmpeg to yuv420p.
bool LoadPair() {
  const std::string raw = g_Work + "/pair.yuv";
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + MoviePath() +
                          "' -vf \"select='between(n\\," + std::to_string(kPairFirst) + "\\," +
                          std::to_string(kPairFirst + 1) + ")'\" -vsync 0 -frames:v 2 -f rawvideo -pix_fmt yuv420p '" +
                          raw + "'";
  if (Run(cmd) != 0) return false;
  const size_t frameBytes = size_t(kW) * kH * 3 / 2;
  std::ifstream in(raw, std::ios::binary);
  g_A = std::make_unique<TQelYUVImage>(kW, kH, kW, kW / 2);
  g_B = std::make_unique<TQelYUVImage>(kW, kH, kW, kW / 2);
  if (!g_A->IsAllocated() || !g_B->IsAllocated()) return false;
  // Y, U, V one after the other at these strides: the same layout as the raw file.
  in.read(reinterpret_cast<char*>(g_A->pBuffer), std::streamsize(frameBytes));
  in.read(reinterpret_cast<char*>(g_B->pBuffer), std::streamsize(frameBytes));
  return bool(in) && std::memcmp(g_A->pBuffer, g_B->pBuffer, frameBytes) != 0;
}

// ---- the frame pair

std::vector<TInterpolatedFrame> Request(int positions) {
  std::vector<TInterpolatedFrame> request;
  for (int k = 0; k < positions; ++k)
    request.push_back({double(k + 1) / double(positions + 1), std::make_shared<TQelYUVImage>(kW, kH, kW, kW / 2)});
  return request;
}

void Ours(benchmark::State& state, TOpticalFlowAlgorithms algorithm) {
  const int positions = int(state.range(0));
  // The caller's pictures, as the speed change allocates them, are made outside the timing.
  const std::vector<TInterpolatedFrame> request = Request(positions);
  std::unique_ptr<TBaseOpticalFlow> flow(CreateOpticalFlow(algorithm));
  const TPeakWatch peak;
  for (auto _ : state) {
    if (!flow->InterpolateFramesYUV(*g_A, *g_B, request)) {
      state.SkipWithError("interpolation failed");
      break;
    }
    benchmark::DoNotOptimize(request.front().pFrame->pBuffer);
  }
  peak.Report(state);
}

void BM_Farneback(benchmark::State& s) { Ours(s, TOpticalFlowAlgorithms::Farneback); }
void BM_Brox(benchmark::State& s) { Ours(s, TOpticalFlowAlgorithms::Brox); }
// Context: the cross-fade without motion.
void BM_Blend(benchmark::State& s) { Ours(s, TOpticalFlowAlgorithms::SimplePixelsBlending); }

cv::Mat Plane(const TQelYUVImage& f, int p) {
  return p == 0 ? cv::Mat(int(kH), int(kW), CV_8UC1, f.pY, f.ui32YStride)
                : cv::Mat(int(kH / 2), int(kW / 2), CV_8UC1, p == 1 ? f.pU : f.pV, f.ui32UVStride);
}

// The references compute the flows only, into new matrices each time as ours does.
void BM_CvFarnebackFlow(benchmark::State& state) {
  const TPeakWatch peak;
  for (auto _ : state) {
    cv::Mat flows[3];
    for (int p = 0; p < 3; ++p)
      cv::calcOpticalFlowFarneback(Plane(*g_A, p), Plane(*g_B, p), flows[p], 0.5, 3, 25, 3, 5, 1.1, 0);
    benchmark::DoNotOptimize(flows[2].data);
  }
  peak.Report(state);
}

void BM_CvDisFlow(benchmark::State& state) {
  const TPeakWatch peak;
  cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  for (auto _ : state) {
    cv::Mat flows[3];
    for (int p = 0; p < 3; ++p) dis->calc(Plane(*g_A, p), Plane(*g_B, p), flows[p]);
    benchmark::DoNotOptimize(flows[2].data);
  }
  peak.Report(state);
}

// ---- the speed change

struct TSpeedCase {
  uint32_t ui32First, ui32Last;
  double dCoefficient;
  bool bInterpolate;
  TOpticalFlowAlgorithms eAlgorithm;
};

void Speed(benchmark::State& state, const TSpeedCase& c) {
  const std::u16string movie = Utf8ToUtf16(MoviePath());
  const std::string folder = g_Work + "/speed";
  const std::u16string folder16 = Utf8ToUtf16(folder + "/");
  double peakExtra = 0, peakAll = 0, frames = 0;
  int runs = 0;
  for (auto _ : state) {
    Run("rm -rf '" + folder + "' && mkdir -p '" + folder + "'");
    auto player = std::make_unique<TQelPlayerBase>();
    if (!player->Open(movie.c_str())) {
      state.SkipWithError("open failed");
      break;
    }
    player->SetTempFolder(folder16.c_str());
    const TPeakWatch peak;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = player->ChangeFramesSpeed(c.ui32First, c.ui32Last, c.dCoefficient, c.bInterpolate, 0.0,
                                              c.eAlgorithm, nullptr, nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    const long hwm = StatusKiB("VmHWM:");
    state.SetIterationTime(Seconds(t0, t1));
    if (!ok) {
      state.SkipWithError("ChangeFramesSpeed failed");
      break;
    }
    peakExtra += double(hwm - peak.BeforeKiB()) / 1024.0;
    peakAll += double(hwm) / 1024.0;
    frames += double(player->GetVideoFramesNumber());
    ++runs;
    player.reset();
  }
  Run("rm -rf '" + folder + "'");
  if (runs == 0) return;
  state.counters["peak_extra_MiB"] = peakExtra / runs;
  state.counters["peak_MiB"] = peakAll / runs;
  state.counters["frames_after"] = frames / runs;
}

// A child forked at start, while this process is small, starts every ffmpeg: a child spawned from here
// would take this process's peak RSS with it through exec, and wait4 would report that.
int g_SpawnIn = -1, g_SpawnOut = -1;

bool ReadAll(int fd, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t put = write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}

// The spawner's loop: NUL-separated arguments in, {exit code, max RSS KiB} out.
[[noreturn]] void SpawnerLoop(int in, int out) {
  for (;;) {
    uint32_t size = 0;
    if (!ReadAll(in, &size, sizeof size)) _exit(0);
    std::string blob(size, '\0');
    if (!ReadAll(in, blob.data(), size)) _exit(0);
    std::vector<char*> argv;
    for (size_t at = 0; at < blob.size(); at = blob.find('\0', at) + 1) argv.push_back(&blob[at]);
    argv.push_back(nullptr);
    long result[2] = {-1, 0};
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      rusage usage{};
      if (wait4(pid, &status, 0, &usage) == pid) {
        result[0] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result[1] = usage.ru_maxrss;
      }
    }
    if (!WriteAll(out, result, sizeof result)) _exit(0);
  }
}

bool StartSpawner() {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(toChild[1]);
    close(fromChild[0]);
    SpawnerLoop(toChild[0], fromChild[1]);
  }
  close(toChild[0]);
  close(fromChild[1]);
  g_SpawnOut = toChild[1];
  g_SpawnIn = fromChild[0];
  return true;
}

void StopSpawner() {
  if (g_SpawnOut >= 0) close(g_SpawnOut);  // the spawner ends at the end of its input
  if (g_SpawnIn >= 0) close(g_SpawnIn);
  wait(nullptr);
}

// ffmpeg run by the spawner (no shell); false unless it exits 0.
bool Spawn(const std::vector<std::string>& args, long& maxRssKiB) {
  std::string blob;
  for (const std::string& a : args) blob += a + '\0';
  const uint32_t size = uint32_t(blob.size());
  long result[2] = {-1, 0};
  if (!WriteAll(g_SpawnOut, &size, sizeof size) || !WriteAll(g_SpawnOut, blob.data(), size) ||
      !ReadAll(g_SpawnIn, result, sizeof result))
    return false;
  maxRssKiB = result[1];
  return result[0] == 0;
}

// The same speed change on the file: frames first..last (inclusive) and their sound, re-timed by the
// coefficient, the sound's pitch following; "mci" or "blend" fills a slowed range to the movie's rate.
std::vector<std::string> FfmpegArgs(uint32_t first, uint32_t last, double coefficient, const char* fill) {
  const std::string start = std::to_string(double(first) / kFps), end = std::to_string(double(last + 1) / kFps);
  std::string video = "trim=start_frame=" + std::to_string(first) + ":end_frame=" + std::to_string(last + 1) +
                      ",setpts=PTS-STARTPTS";
  if (fill != nullptr)
    video += ",minterpolate=fps=" + std::to_string(int(kFps * coefficient)) + ":mi_mode=" + fill;
  video += ",setpts=" + std::to_string(coefficient) + "*PTS,fps=" + std::to_string(kFps);
  const std::string audio = "atrim=start=" + start + ":end=" + end + ",asetpts=PTS-STARTPTS,asetrate=" +
                            std::to_string(int(kRate / coefficient)) + ",aresample=" + std::to_string(kRate);
  const std::string threads = std::to_string(g_Threads);
  return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", threads, "-filter_threads", threads,
          "-i", MoviePath(), "-vf", video, "-af", audio, "-f", "null", "-"};
}

void Ffmpeg(benchmark::State& state, const std::vector<std::string>& args) {
  double peak = 0;
  int runs = 0;
  for (auto _ : state) {
    long rss = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = Spawn(args, rss);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(Seconds(t0, t1));
    if (!ok) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    peak += double(rss) / 1024.0;
    ++runs;
  }
  if (runs > 0) state.counters["peak_MiB"] = peak / runs;
}

constexpr uint32_t kLast = kFrames - 1;

void BM_SpeedDrop(benchmark::State& s) {
  Speed(s, {0, kLast, 0.5, false, TOpticalFlowAlgorithms::SimplePixelsBlending});
}
// The whole range but its last frame: context while dropping the movie's last picture fails.
void BM_SpeedDropButLast(benchmark::State& s) {
  Speed(s, {0, kLast - 1, 0.5, false, TOpticalFlowAlgorithms::SimplePixelsBlending});
}
void BM_SpeedBlend(benchmark::State& s) {
  Speed(s, {0, kLast, 2.0, true, TOpticalFlowAlgorithms::SimplePixelsBlending});
}
void BM_SpeedFarneback(benchmark::State& s) {
  Speed(s, {0, g_FarnebackLast, 2.0, true, TOpticalFlowAlgorithms::Farneback});
}
void BM_SpeedBrox(benchmark::State& s) { Speed(s, {0, g_BroxLast, 2.0, true, TOpticalFlowAlgorithms::Brox}); }

void BM_FfmpegDrop(benchmark::State& s) { Ffmpeg(s, FfmpegArgs(0, kLast, 0.5, nullptr)); }
void BM_FfmpegDropButLast(benchmark::State& s) { Ffmpeg(s, FfmpegArgs(0, kLast - 1, 0.5, nullptr)); }
void BM_FfmpegBlend(benchmark::State& s) { Ffmpeg(s, FfmpegArgs(0, kLast, 2.0, "blend")); }
void BM_FfmpegMci(benchmark::State& s) { Ffmpeg(s, FfmpegArgs(0, g_FarnebackLast, 2.0, "mci")); }
void BM_FfmpegMciBrox(benchmark::State& s) { Ffmpeg(s, FfmpegArgs(0, g_BroxLast, 2.0, "mci")); }

void Pair(benchmark::internal::Benchmark* b, int iterations) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
}
void Long(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1); }

BENCHMARK(BM_Farneback)->Apply([](auto* b) { Pair(b, 5); })->Arg(1)->Arg(3);
BENCHMARK(BM_CvFarnebackFlow)->Apply([](auto* b) { Pair(b, 5); });
BENCHMARK(BM_CvDisFlow)->Apply([](auto* b) { Pair(b, 5); });
BENCHMARK(BM_Brox)->Apply([](auto* b) { Pair(b, 1); })->Arg(1)->Arg(3);
BENCHMARK(BM_Blend)->Apply([](auto* b) { Pair(b, 5); })->Arg(1)->Arg(3);
BENCHMARK(BM_SpeedDrop)->Apply(Long);
BENCHMARK(BM_FfmpegDrop)->Apply(Long);
BENCHMARK(BM_SpeedDropButLast)->Apply(Long);
BENCHMARK(BM_FfmpegDropButLast)->Apply(Long);
BENCHMARK(BM_SpeedBlend)->Apply(Long);
BENCHMARK(BM_FfmpegBlend)->Apply(Long);
BENCHMARK(BM_SpeedFarneback)->Apply(Long);
BENCHMARK(BM_FfmpegMci)->Apply(Long);
BENCHMARK(BM_SpeedBrox)->Apply(Long);
BENCHMARK(BM_FfmpegMciBrox)->Apply(Long);

class RatioReporter : public qelbench::TRatioReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nthreads: %d (cv::setNumThreads for ours and OpenCV; -threads and -filter_threads for ffmpeg)\n",
                g_Threads);
    std::printf("\n1080p pair, frames %u and %u; references compute the three planes' flows only\n", kPairFirst,
                kPairFirst + 1);
    std::printf("%-19s %10s %-20s %10s %10s %10s %12s %12s\n", "ours", "ms", "reference", "ms", "ref/ours",
                "ours/ref", "peak+ MiB", "ref peak+");
    const char* pairs[][2] = {{"BM_Farneback/1", "BM_CvFarnebackFlow"}, {"BM_Farneback/3", "BM_CvFarnebackFlow"},
                              {"BM_Farneback/1", "BM_CvDisFlow"},       {"BM_Brox/1", "BM_CvFarnebackFlow"},
                              {"BM_Brox/1", "BM_CvDisFlow"},            {"BM_Brox/3", "BM_CvDisFlow"},
                              {"BM_Blend/1", "BM_CvDisFlow"},           {"BM_Blend/3", "BM_CvDisFlow"}};
    for (auto& p : pairs) Row(p[0], p[1], "peak_extra_MiB");
    const double ours = Ms("BM_Farneback/1"), cv = Ms("BM_CvFarnebackFlow");
    if (ours > 0 && cv > 0)
      std::printf("goal: Farneback at one position within 1.2x of OpenCV's flow alone: %.2fx, %s\n", ours / cv,
                  ours / cv <= 1.2 ? "met" : "missed");

    std::printf("\nspeed change of the 10 s 1080p30 recording with sound; ffmpeg into the null muxer\n");
    std::printf("%-19s %10s %-20s %10s %10s %10s %12s %12s %8s\n", "ours", "ms", "reference", "ms", "ref/ours",
                "ours/ref", "peak MiB", "ref peak", "frames");
    const char* speed[][2] = {{"BM_SpeedDrop", "BM_FfmpegDrop"},
                              {"BM_SpeedDropButLast", "BM_FfmpegDropButLast"},
                              {"BM_SpeedBlend", "BM_FfmpegBlend"},
                              {"BM_SpeedFarneback", "BM_FfmpegMci"},
                              {"BM_SpeedBrox", "BM_FfmpegMciBrox"}};
    for (auto& p : speed) Row(p[0], p[1], "peak_MiB", true);
    std::printf("ranges (frames from 0; drop at 0.5, the others at 2): drop and blend 0-%u, drop but last 0-%u, "
                "Farneback 0-%u, Brox 0-%u\n",
                kLast, kLast - 1, g_FarnebackLast, g_BroxLast);
    std::printf("(ours peak MiB is the process's VmHWM during the call; ffmpeg's is its own maximum RSS)\n");
  }

 private:
  void Row(const char* ours, const char* ref, const char* key, bool frames = false) {
    const double a = Ms(ours), b = Ms(ref);
    if (a <= 0 || b <= 0) return;
    std::printf("%-19s %10.1f %-20s %10.1f %10.2f %10.2f %12.1f %12.1f", ours + 3, a, ref + 3, b, b / a, a / b,
                Counter(ours, key), Counter(ref, key));
    if (frames) std::printf(" %8.0f", Counter(ours, "frames_after"));
    std::printf("\n");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!StartSpawner()) {
    std::fprintf(stderr, "unable to start the ffmpeg spawner\n");
    return 1;
  }
  const char* threads = std::getenv("QEL_BENCH_THREADS");
  g_Threads = threads != nullptr && std::atoi(threads) > 0 ? std::atoi(threads)
                                                           : int(std::max(1u, std::thread::hardware_concurrency()));
  cv::setNumThreads(g_Threads);
  const char* full = std::getenv("QEL_BENCH_FULL");
  if (full != nullptr && std::strcmp(full, "1") == 0) {
    g_FarnebackLast = kLast;
    g_BroxLast = kFps - 1;
  }
  RatioReporter reporter;
  const int rc = qelbench::RunInWorkFolder(argc, argv, reporter, g_Work,
                                           {.Record = MakeMovie,
                                            .pFolder = "interpolation",
                                            .Prepare = LoadPair,
                                            .pPrepareError = "unable to decode the frame pair with ffmpeg",
                                            .Release =
                                                [] {
                                                  g_A.reset();
                                                  g_B.reset();
                                                }});
  StopSpawner();
  return rc;
}
