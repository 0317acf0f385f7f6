/*
 * Collects benchmark results for comparison lines, reads this process's memory peaks, and prepares
 * recordings and work folders. The reporter fills its table while the benchmarks run, and the
 * lookups and PrintRatio read it afterwards, so they find nothing if called earlier. Recordings
 * are made by shell commands under DataDir() and reused while the file is non-empty.
 * RunInWorkFolder strings the steps together: recording, work folder, preparation, benchmarks,
 * release, removal.
 */
#include "bench/support/BenchSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace qelbench {

void TRatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& r : runs) {
    // Aggregates carry the same run name as the runs they sum up.
    if (r.run_type != Run::RT_Iteration || (r.error_occurred && !Line.bFailedRuns)) continue;
    // The key leaves out suffixes such as real_time or repeats, so a case registered with
    // UseRealTime is still found as "BM_Renderer/0/1".
    TResult& res = Results[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)];
    res.dRealTime = r.GetAdjustedRealTime();
    for (const auto& [key, c] : r.counters) {
      res.Last[key] = c.value;
      // The first value goes in as it is, later ones only if higher: 50, 60, 55 leave Best at 60
      // and Last at 55.
      auto [best, fresh] = res.Best.try_emplace(key, c.value);
      if (!fresh) best->second = std::max(best->second, c.value);
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

const TRatioReporter::TResult* TRatioReporter::Find(const std::string& name) const {
  auto it = Results.find(name);
  return it == Results.end() ? nullptr : &it->second;
}

double TRatioReporter::Ms(const std::string& name) const {
  const TResult* r = Find(name);
  return r ? r->dRealTime : 0;
}

double TRatioReporter::Counter(const std::string& name, const std::string& key) const {
  const TResult* r = Find(name);
  if (!r) return 0;
  auto c = r->Last.find(key);
  return c == r->Last.end() ? 0 : c->second;
}

double TRatioReporter::Rate(const std::string& name) const {
  const TResult* r = Find(name);
  if (!r) return 0;
  const std::map<std::string, double>& values = Line.bBest ? r->Best : r->Last;
  auto c = values.find(Line.pCounter);
  return c == values.end() ? 0 : c->second;
}

void TRatioReporter::PrintRatio(const char* what, const std::string& ours, const std::string& ref) const {
  const TResult *a = Find(ours), *b = Find(ref);
  if (!a || !b) return;
  const std::map<std::string, double>&va = Line.bBest ? a->Best : a->Last, &vb = Line.bBest ? b->Best : b->Last;
  auto ra = va.find(Line.pCounter), rb = vb.find(Line.pCounter);
  if (ra == va.end() || rb == vb.end() || rb->second <= 0) return;
  const double x = ra->second, y = rb->second;
  std::printf("%-*s %*.1f /s vs %*.1f /s  ratio ", Line.iNameWidth, what, Line.iRateWidth, x, Line.iRateWidth, y);
  std::printf(Line.bSignificant ? "%.3g" : "%.2f", x / y);
  if (Line.pSize) {
    auto sa = a->Last.find(Line.pSize), sb = b->Last.find(Line.pSize);
    if (sa != a->Last.end() && sb != b->Last.end() && sb->second > 0)
      std::printf("  size %.0f vs %.0f bytes (%.2f)", sa->second, sb->second, sa->second / sb->second);
  }
  std::printf("\n");
}

void InitializeInterleaved(int argc, char** argv) {
  // Kept for the program's life: the library may hold on to its arguments.
  static std::vector<char*> args;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.assign(argv, argv + argc);
  // Goes right after the program name, ahead of the caller's own flags, so the same flag given on
  // the command line still overrides it.
  args.insert(args.begin() + 1, interleave);
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
}

// The key is a line prefix with its colon: "VmHWM:" on "VmHWM:   2048 kB" gives 2048, as atol
// skips the blanks and stops at the unit.
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return -1;
}

bool ResetPeak() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

void TPeakWatch::Report(benchmark::State& state) const {
  const long hwm = StatusKiB("VmHWM:");
  // After a refused reset lBefore is the old high-water mark rather than the RSS, so the
  // difference shows only growth past the earlier peak. With a reset, 307200 KiB against 102400
  // gives 200 MiB.
  state.counters["peak_extra_MiB"] = double(hwm - lBefore) / 1024.0;
  state.counters["peak_MiB"] = double(hwm) / 1024.0;
  if (!bExact) state.SetLabel("peak from VmHWM only (clear_refs refused)");
}

uint64_t FileSize(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string DataDir() { return QEL_BENCH_DATA_DIR; }

std::string HourPath() { return DataDir() + "/index_60min.mp4"; }

bool MakeHour() {
  return MakeOnce(HourPath(), "a one-hour recording",
                  "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x64:rate=30:duration=3600 "
                  "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=3600 -c:v libx264 -preset ultrafast "
                  "-tune zerolatency -bf 0 -g 300 -c:a aac -b:a 16k -ac 1");
}

// ffmpeg writes to a temporary name and mv runs only if it succeeds, so a broken-off recording is
// not taken for a finished one by the next call. The command must end where an output file name
// can follow.
bool MakeOnce(const std::string& path, const char* what, const std::string& ffmpeg) {
  Run("mkdir -p '" + DataDir() + "'");
  if (FileSize(path) > 0) return true;
  std::fprintf(stderr, "making %s in %s (once)...\n", what, path.c_str());
  const std::string tmp = path + ".making" + std::to_string(getpid()) + ".mp4";
  return Run(ffmpeg + " '" + tmp + "' && mv '" + tmp + "' '" + path + "'") == 0;
}

TTempFolder::TTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  strPath = pattern;
}

TTempFolder::~TTempFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(strPath, ec);
}

int RunInWorkFolder(int argc, char** argv, benchmark::BenchmarkReporter& reporter, std::string& work,
                    const TWorkRun& steps) {
  if (!steps.Record()) {
    std::fprintf(stderr, "unable to make the recording with ffmpeg\n");
    return 1;
  }
  // mkdtemp needs DataDir() to exist, which MakeOnce sees to when Record goes through it, and
  // fills in the X's in place.
  std::string folder = DataDir() + "/" + steps.pFolder + "-XXXXXX";
  if (!mkdtemp(folder.data())) {
    std::fprintf(stderr, "unable to make a work folder\n");
    return 1;
  }
  work = folder;
  int rc = 0;
  if (!steps.Prepare()) {
    std::fprintf(stderr, "%s\n", steps.pPrepareError);
    rc = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
  }
  // Release runs after a failed Prepare too, so it must cope with a half-made state; it may be
  // left empty.
  if (steps.Release) steps.Release();
  Run("rm -rf '" + work + "'");
  return rc;
}

}  // namespace qelbench
