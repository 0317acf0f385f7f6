/*
 * Tests the memory and CPU monitor, first its two helper functions, then its thread with a fake
 * source, then the real system source and the diagnostics calls. The fake source writes what the
 * monitor asks for into a shared state, which the test reads while the thread runs and after it
 * has ended. Most timing checks rest on the same behaviour: the thread adds its counters, waits
 * one period before each pass, and on destruction wakes early, makes one last pass and closes the
 * counters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/diag/QelDiagnostics.h"
#include "foundation/diag/VeyMemoryChecker.h"

namespace {

using TClock = std::chrono::steady_clock;

// Fixed figures, and a record of what the monitor asked for.
struct TFakeState {
  // Guards passes, ownPath and closes, which the monitor's thread writes while the test may be
  // reading.
  std::mutex m;
  std::vector<TClock::time_point> passes;  // one per Collect
  std::u16string ownPath;
  int closes = 0;
  std::atomic<bool> setUp{false};  // the thread has added its counters: its loop is next
  void WaitSetUp() {
    // Polls for up to about 10 s. The flag is raised shortly before the thread starts to wait,
    // hence the further 100 ms.
    for (int i = 0; i < 2000 && !setUp; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  size_t Passes() {
    std::lock_guard<std::mutex> l(m);
    return passes.size();
  }
};

// Holds the state through a shared_ptr because the monitor takes ownership of the source; the test
// can still read the record after the monitor is gone.
class TFakeSource : public TVeyMonitorSource {
 public:
  explicit TFakeSource(std::shared_ptr<TFakeState> s, LONG ownRaw = 200, DWORD processors = 4)
      : state(std::move(s)), ownRaw(ownRaw), processors(processors) {}
  std::u16string ModulePath() override { return u"/opt/qel/demo.bin"; }
  DWORD ProcessorCount() override { return processors; }
  bool ProcessMemory(uint64_t& peak, uint64_t& working) override {
    peak = 2000;
    working = 1000;
    return true;
  }
  bool GlobalMemory(MEMORYSTATUSEX& ms) override {
    ms.dwMemoryLoad = 40;
    return true;
  }
  PDH_STATUS AddTotalCounter(const std::u16string&) override { return ERROR_SUCCESS; }
  PDH_STATUS AddOwnCounter(const std::u16string& path) override {
    std::lock_guard<std::mutex> l(state->m);
    state->ownPath = path;
    state->setUp = true;
    return ERROR_SUCCESS;
  }
  void Collect() override {
    std::lock_guard<std::mutex> l(state->m);
    state->passes.push_back(TClock::now());
  }
  double TotalLoad() override { return 12.5; }
  LONG OwnLoadRaw() override { return ownRaw; }
  void CloseCounters() override {
    std::lock_guard<std::mutex> l(state->m);
    ++state->closes;
  }

 private:
  std::shared_ptr<TFakeState> state;
  LONG ownRaw;
  DWORD processors;
};

double Ms(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

TEST(VeyMemoryChecker, OwnLoadIsDividedByTheProcessorCount) {
  struct TCase {
    LONG summed;
    DWORD processors;
    int32_t load;
  };
  // The division drops the fraction: 199 over 4 gives 49. A processor count of 0 leaves the sum
  // undivided, so 3 stays 3.
  const TCase cases[] = {{200, 4, 50}, {199, 4, 49}, {0, 4, 0}, {100, 1, 100}, {1500, 15, 100}, {3, 0, 3}};
  for (const TCase& c : cases) EXPECT_EQ(VeyOwnCpuLoad(c.summed, c.processors), c.load) << c.summed << "/" << c.processors;
}

TEST(VeyMemoryChecker, ExecutableNameWithoutFolderAndExtension) {
  struct TCase {
    std::u16string path;
    std::u16string name;
  };
  // Both kinds of slash end the folder part, and only the text from the last dot on is removed:
  // "b.c.d" becomes "b.c". A dot at the very start is no extension. A path without a file name
  // gives a fixed fallback name.
  const TCase cases[] = {
      {u"/usr/bin/qel-demo", u"qel-demo"}, {u"/a/b/player.exe", u"player"}, {u"/a/b.c.d", u"b.c"},
      {u"C:\\Apps\\QelEditor.exe", u"QelEditor"}, {u"/a/.hidden", u".hidden"}, {u"/a/b/", u"Vantor"},
      {u"", u"Vantor"},
  };
  for (const TCase& c : cases) EXPECT_EQ(VeyExecutableName(c.path), c.name);
}

TEST(VeyMemoryChecker, PassesStoreTheOwnLoadAndUseTheExecutableCounter) {
  auto state = std::make_shared<TFakeState>();
  auto checker = std::make_unique<TVeyMemoryChecker>(std::make_unique<TFakeSource>(state), 30);
  ASSERT_TRUE(checker->IsRunning());
  auto deadline = TClock::now() + std::chrono::seconds(10);
  while (state->Passes() < 3 && TClock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(state->Passes(), 3u);
  // The raw 200 divided by the fake's 4 processors.
  EXPECT_EQ(checker->GetOwnCpuLoad(), 50);
  checker.reset();
  size_t passes = state->Passes();
  // More than three periods of 30 ms, so a thread still alive would have added passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(state->Passes(), passes);  // the thread is gone
  // Read without the mutex, since the destructor has already joined the thread that writes it.
  EXPECT_EQ(state->closes, 1);
  EXPECT_EQ(state->ownPath, u"\\Process(demo)\\% Processor Time");
}

TEST(VeyMemoryChecker, DestroyingSoonAfterCreationJoinsAtOnceAfterOnePass) {
  auto state = std::make_shared<TFakeState>();
  auto checker = std::make_unique<TVeyMemoryChecker>(std::make_unique<TFakeSource>(state), 5000);
  state->WaitSetUp();  // the thread is in its first wait
  // The wait comes before the first pass, so nothing has been collected yet.
  EXPECT_EQ(state->Passes(), 0u);
  auto t0 = TClock::now();
  checker.reset();
  double ms = Ms(TClock::now() - t0);
  std::printf("destroy took %.1f ms\n", ms);
  EXPECT_LT(ms, 2000.0);
  // The one pass is the last one, made after the destructor cuts the wait short.
  EXPECT_EQ(state->Passes(), 1u);
  EXPECT_EQ(state->closes, 1);
}

TEST(VeyMemoryChecker, PassesComeEveryFiveSeconds) {
  auto state = std::make_shared<TFakeState>();
  auto t0 = TClock::now();
  TVeyMemoryChecker checker(std::make_unique<TFakeSource>(state), 5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(5700));
  // Declared after the monitor and so released before the monitor is destroyed. The last pass
  // takes this mutex in Collect; if it were still held here, the join would never return.
  std::lock_guard<std::mutex> l(state->m);
  ASSERT_EQ(state->passes.size(), 1u);
  double first = Ms(state->passes[0] - t0);
  std::printf("first pass after %.1f ms\n", first);
  EXPECT_GE(first, 4900.0);
  EXPECT_LT(first, 5600.0);
}

TEST(VeyMemoryChecker, SystemSourceReadsThisProcess) {
  TVeyMonitorSource src;
  std::u16string name = VeyExecutableName(src.ModulePath());
  // The name of this test's own executable; renaming the target means changing it here.
  EXPECT_EQ(name, u"test_foundation_diag");
  EXPECT_GE(src.ProcessorCount(), 1u);
  uint64_t peak = 0, working = 0;
  ASSERT_TRUE(src.ProcessMemory(peak, working));
  EXPECT_GE(peak, working);
  EXPECT_GT(working, 0u);
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  ASSERT_TRUE(src.GlobalMemory(ms));
  EXPECT_GT(ms.ullTotalPhys, 0u);
  // Without counters the loads read 0.
  EXPECT_EQ(src.TotalLoad(), 0.0);
  EXPECT_EQ(src.OwnLoadRaw(), 0);
  EXPECT_EQ(src.AddTotalCounter(u"\\Processor(_Total)\\% Processor Time"), ERROR_SUCCESS);
  EXPECT_EQ(src.AddOwnCounter(u"\\Process(" + name + u")\\% Processor Time"), ERROR_SUCCESS);
  // The real source accepts only an instance that matches this process.
  EXPECT_EQ(src.AddOwnCounter(u"\\Process(someone-else)\\% Processor Time"), PDH_CSTATUS_NO_INSTANCE);
  EXPECT_EQ(src.AddOwnCounter(u"\\Process(" + name + u")\\% Processor Time"), ERROR_SUCCESS);
  // CPU time of all threads of the process together, the independent measure for the source's own
  // figure.
  auto cpuSeconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  };
  double cpu0 = cpuSeconds();
  auto wall0 = TClock::now();
  // The first sample is the starting point; the loads describe the time between it and the second
  // Collect.
  src.Collect();
  std::atomic<bool> stop{false};
  std::thread burn([&] {
    // volatile keeps the compiler from removing a loop whose result is never used.
    volatile uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Taken while the thread is still burning, so the interval holds nothing but load.
  src.Collect();
  stop = true;
  burn.join();
  // Not divided by the processor count, to match the raw sum: 0.4 s of CPU time in 0.4 s is 100%.
  double measured = 100.0 * (cpuSeconds() - cpu0) / std::chrono::duration<double>(TClock::now() - wall0).count();
  std::printf("total %.1f%%, own summed %ld%%, measured %.1f%%\n", src.TotalLoad(), long(src.OwnLoadRaw()), measured);
  EXPECT_GT(src.TotalLoad(), 0.0);
  // The allowance grows with the load: at 100% it is 11 + 10 = 21 points.
  EXPECT_NEAR(double(src.OwnLoadRaw()), measured, 11.0 + measured * 0.1);
  src.CloseCounters();
  EXPECT_EQ(src.OwnLoadRaw(), 0);
}

TEST(VeyMemoryChecker, DefaultMonitorRunsAndStops) {
  auto t0 = TClock::now();
  {
    TVeyMemoryChecker checker;
    EXPECT_TRUE(checker.IsRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Well under the 5 s period, so the destructor cannot have waited for the next timed pass.
  EXPECT_LT(Ms(TClock::now() - t0), 2500.0);
}

TEST(QelDiagnostics, MemoryFiguresAndCpuNames) {
  TQelMemoryFigures f{};
  ASSERT_TRUE(QelGetMemoryFigures(&f));
  EXPECT_GT(f.ui64WorkingSet, 0u);
  EXPECT_GE(f.ui64PeakWorkingSet, f.ui64WorkingSet);
  EXPECT_LE(f.ui64AvailPhys, f.ui64TotalPhys);
  EXPECT_LE(f.ui32MemoryLoad, 100u);
  EXPECT_GE(f.ui32Processors, 1u);
  EXPECT_FALSE(QelGetMemoryFigures(nullptr));
  char buf[256] = "junk";
  // The returned length leaves out the terminator, and the old contents of the buffer are
  // overwritten.
  uint32_t n = QelGetCpuFeatureNames(buf, sizeof buf);
  EXPECT_EQ(std::string(buf).size(), n);
  char tiny[1] = {'x'};
  // A buffer of one byte has room for the terminator only; the 'x' put there first shows that it
  // is really written.
  QelGetCpuFeatureNames(tiny, 1);
  EXPECT_EQ(tiny[0], 0);
}
