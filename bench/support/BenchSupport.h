// What the benchmark programs share: the reporter that keeps results for the ratio lines, peak memory
// readings, the recordings made once with ffmpeg, and the runs inside a temporary work folder.
#pragma once
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qelbench {

// ---- results and ratios

// How PrintRatio lays out a line: "<what> <ours> /s vs <ref> /s  ratio <ours/ref>".
struct TRatioLine {
  const char* pCounter = "fps";  // the rate compared
  bool bBest = true;             // its highest value over the runs of a name, or the last run's
  int iNameWidth = 44;           // the case, left-aligned
  int iRateWidth = 9;            // each rate, one decimal
  bool bSignificant = false;     // the ratio to 3 significant digits rather than 2 decimals
  const char* pSize = nullptr;   // a counter in bytes printed beside the ratio when both runs have it
  bool bFailedRuns = false;      // runs that skipped with an error count too
};

// The console output as usual, and per run name ("BM_Name" or "BM_Name/args") the real time and the
// counters of its last run and the highest value of each counter, for the lines printed after the runs.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  struct TResult {
    double dRealTime = 0;  // in the benchmark's time unit
    std::map<std::string, double> Last, Best;
  };

  explicit TRatioReporter(TRatioLine line = {}) : Line(line) {}
  void ReportRuns(const std::vector<Run>& runs) override;

  const TResult* Find(const std::string& name) const;
  // 0 when the name did not run.
  double Ms(const std::string& name) const;
  double Counter(const std::string& name, const std::string& key) const;
  // The compared rate of the name, 0 when it did not run.
  double Rate(const std::string& name) const;
  // Nothing when either did not run or the reference's rate is 0.
  void PrintRatio(const char* what, const std::string& ours, const std::string& ref) const;

 private:
  TRatioLine Line;
  std::map<std::string, TResult> Results;
};

// benchmark::Initialize with the repetitions of every case shuffled together, so that a busy spell of
// the shared machine hits ours and the reference alike.
void InitializeInterleaved(int argc, char** argv);

// ---- time and memory

inline double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A /proc/self/status figure in KiB, or -1.
long StatusKiB(const char* key);

// Brings VmHWM down to the current RSS, so the next reading is the peak of what follows.
bool ResetPeak();

// The peak this process reaches from here on, above its RSS now.
class TPeakWatch {
 public:
  TPeakWatch() : bExact(ResetPeak()), lBefore(StatusKiB(bExact ? "VmRSS:" : "VmHWM:")) {}
  long BeforeKiB() const { return lBefore; }
  // Counters peak_extra_MiB and peak_MiB, and a label when the reset was refused.
  void Report(benchmark::State& state) const;

 private:
  bool bExact;
  long lBefore;
};

// ---- files, commands and recordings

uint64_t FileSize(const std::string& path);  // 0 when missing
int Run(const std::string& cmd);             // through the shell

// The build folder's bench-data, where recordings are made once and kept between runs.
std::string DataDir();
// The one-hour recording bench_index and bench_edits share: 64x64 at 30 fps, 8 kHz mono sound.
std::string HourPath();
bool MakeHour();

// Makes path once with `<ffmpeg> '<temporary>'`, announced as "making <what> in <path> (once)...".
// The temporary name is this process's own, so two programs making the same file at once do not clash.
bool MakeOnce(const std::string& path, const char* what, const std::string& ffmpeg);

// A fresh folder under the system temporary folder, removed with its contents on destruction.
class TTempFolder {
 public:
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::string& Path() const { return strPath; }
  std::string File(const std::string& name) const { return strPath + "/" + name; }

 private:
  std::string strPath;
};

// The steps of a program that works on a recording in a work folder beside it.
struct TWorkRun {
  std::function<bool()> Record;   // makes the recording if missing
  const char* pFolder = "";       // the work folder is DataDir()/<pFolder>-XXXXXX
  std::function<bool()> Prepare;  // with the work folder set
  const char* pPrepareError = "";
  std::function<void()> Release;  // before the folder goes
};

// Records, makes the work folder into work, prepares, runs the benchmarks with the reporter, releases
// and removes the folder. Returns the exit code for main.
int RunInWorkFolder(int argc, char** argv, benchmark::BenchmarkReporter& reporter, std::string& work,
                    const TWorkRun& steps);

}  // namespace qelbench
