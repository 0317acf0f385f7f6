// The monitor's records as the log server sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/diag/VeyMemoryChecker.h"
#include "foundation/log/LogClient.h"
#include "tests/support/LogServerFixture.h"

namespace {

using TClock = std::chrono::steady_clock;

// Once a test has registered the program's folder the client stays connected for the process.
bool gRegistered = false;

bool RegisterLogs(qeltest::LogServerFixture& logs) {
  // Set before the attempt, so even a failed registration makes the not-connected test skip.
  gRegistered = true;
  return logs.Register();
}

// The records of the monitor thread: those with the thread id of its thread-name record.
std::vector<TLogServerRecord> MonitorRecords(qeltest::LogServerFixture& logs) {
  const auto& all = logs.Records();
  // Zero stands for no monitor found, and the result is then empty.
  uint32_t tid = 0;
  // There is no break, so if several monitors have named their threads, the last one wins.
  for (const auto& r : all)
    if (r.dwType == lrtThreadNameW && r.sText == "ThreadProcAPI") tid = r.dwThreadId;
  std::vector<TLogServerRecord> mine;
  for (const auto& r : all)
    if (tid != 0 && r.dwThreadId == tid) mine.push_back(r);
  return mine;
}

// The tests compare these by position, so the order is part of what is checked.
const char* const kSetup[] = {
    "TVeyMemoryChecker::ThreadProc Before GetSystemInfo",
    "TVeyMemoryChecker::ThreadProc Before GetSystemTimeAsFileTime",
    "TVeyMemoryChecker::ThreadProc Before GetCurrentProcess",
    "TVeyMemoryChecker::ThreadProc Before GetProcessTimes",
};
// '#' stands for a run of decimal digits.
const char* const kPass[] = {
    "My memory: peak - #, working - #",
    "Global memory: load #%, avail phys # of #, avail virt # of #",
    "CPU load(all) #.#%",
    "CPU load by my process #%",
};

// Walks the text once, without backtracking. For "CPU load(all) #.#%" and "CPU load(all)
// 12.500000%" the first '#' takes 12, the dot matches itself, and the second '#' takes 500000.
bool MatchesShape(const std::string& text, const char* shape) {
  size_t i = 0;
  for (; *shape != 0; ++shape) {
    if (*shape == '#') {
      size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      // A '#' needs at least one digit, so a missing figure does not pass.
      if (i == start) return false;
    } else if (i >= text.size() || text[i++] != *shape) {
      return false;
    }
  }
  // Text left over after the shape is used up is a mismatch too.
  return i == text.size();
}

// Feeds the monitor fixed figures, or failures throughout when bFail is set. The monitor owns the
// source, but the two pointers are borrowed: what they point to must outlive the monitor, so the
// tests declare it first.
struct TFixedSource : TVeyMonitorSource {
  bool bFail = false;
  std::atomic<int>* pPasses = nullptr;
  std::atomic<bool>* pSetUp = nullptr;  // set once the counters are added: the loop is next
  std::u16string ModulePath() override { return u"/opt/qel/QelEditor.exe"; }
  DWORD ProcessorCount() override { return 4; }
  bool ProcessMemory(uint64_t& peak, uint64_t& working) override {
    peak = 5000000000ull;  // past 32 bits: the 64-bit fields carry it
    working = 1234;
    return !bFail;
  }
  bool GlobalMemory(MEMORYSTATUSEX& ms) override {
    ms.dwMemoryLoad = 37;
    ms.ullAvailPhys = 1;
    ms.ullTotalPhys = 2;
    ms.ullAvailVirtual = 3;
    ms.ullTotalVirtual = 8796093022208ull;
    return !bFail;
  }
  PDH_STATUS AddTotalCounter(const std::u16string&) override {
    // The error code is set along with the status because the monitor logs both, as in
    // "-1073738824 and 87".
    SetLastError(bFail ? 87 : 0);
    return bFail ? PDH_CSTATUS_NO_OBJECT : ERROR_SUCCESS;
  }
  PDH_STATUS AddOwnCounter(const std::u16string&) override {
    // The own counter is the last one to be added, which makes this the point to signal.
    if (pSetUp) *pSetUp = true;
    SetLastError(bFail ? 2 : 0);
    return bFail ? PDH_CSTATUS_NO_INSTANCE : ERROR_SUCCESS;
  }
  void Collect() override {
    if (pPasses) ++*pPasses;
  }
  double TotalLoad() override { return bFail ? 0.0 : 12.5; }
  // Summed over the processors: with the 4 reported above, the log shows 50%.
  LONG OwnLoadRaw() override { return bFail ? 0 : 200; }
  void CloseCounters() override {}
};

// Lets a monitor reach its first wait.
void WaitSetUp(const std::atomic<bool>& setUp) {
  // Gives up after about 10 s without failing; the caller's own checks then show the problem. The
  // extra 100 ms covers the way from adding the counter, where the flag is set, to the wait
  // itself.
  for (int i = 0; i < 2000 && !setUp; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

// First in the file: it needs a client that has never been connected in this process.
TEST(VeyMemoryCheckerLog, NotConnectedItRunsAndWritesNothing) {
  if (gRegistered) GTEST_SKIP() << "the client was connected by an earlier test of this process";
  qeltest::LogServerFixture logs;  // channel present, folder not registered
  std::atomic<int> passes{0};
  // The first monitor is destroyed during its 5 s wait and adds the one pass that the destructor
  // wakes. The second, with a 50 ms period, has time for at least three.
  for (int i = 0; i < 2; ++i) {
    auto source = std::make_unique<TFixedSource>();
    std::atomic<bool> setUp{false};
    source->pPasses = &passes;
    source->pSetUp = &setUp;
    TVeyMemoryChecker checker(std::move(source), i == 0 ? 5000 : 50);
    WaitSetUp(setUp);
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(checker.IsRunning());
  }
  EXPECT_GE(passes.load(), 1 + 3);  // the monitors ran their passes
  // Registering comes after both monitors are gone. If anything they logged had been kept for
  // later, it would now turn up beside the marker.
  ASSERT_TRUE(RegisterLogs(logs));
  LogInfo("%s", "marker after the monitor");
  const auto& records = logs.Records();
  ASSERT_EQ(records.size(), 1u) << logs.Dump();
  EXPECT_EQ(records[0].sText, "marker after the monitor");
}

TEST(VeyMemoryCheckerLog, ThreadNameFirstThenALinePassEveryFiveSeconds) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(RegisterLogs(logs));
  // Drops whatever is already recorded, since the count of records is checked exactly.
  logs.Clear();
  auto checker = std::make_unique<TVeyMemoryChecker>();
  // Long enough for the pass at 5 s and too short for one at 10 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(5700));
  auto t1 = TClock::now();
  checker.reset();
  double destroyMs = std::chrono::duration<double, std::milli>(TClock::now() - t1).count();

  auto mine = MonitorRecords(logs);
  ASSERT_FALSE(mine.empty()) << logs.Dump();
  // Thread name, four set-up lines, then two passes: the timed one and the one the destructor wakes.
  ASSERT_EQ(mine.size(), 1u + 4u + 2u * 4u) << logs.Dump();
  EXPECT_EQ(mine[0].dwType, uint32_t(lrtThreadNameW));
  EXPECT_EQ(mine[0].sText, "ThreadProcAPI");
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(mine[1 + i].sText, kSetup[i]);
    EXPECT_EQ(mine[1 + i].dwType, uint32_t(lrtInformation));
  }
  for (size_t pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < 4; ++i) {
      const auto& r = mine[5 + pass * 4 + i];
      EXPECT_TRUE(MatchesShape(r.sText, kPass[i])) << r.sText;
      EXPECT_EQ(r.dwType, uint32_t(lrtInformation));
    }
  // Measured from the last set-up line to the first line of the pass, by the times in the records.
  double firstPass = double(mine[5].qwTimeMs - mine[4].qwTimeMs);
  double secondPass = double(mine[9].qwTimeMs - mine[5].qwTimeMs);
  std::printf("first pass %.0f ms after set-up, second %.0f ms later, destroy %.1f ms\n", firstPass, secondPass,
              destroyMs);
  EXPECT_GE(firstPass, 4900.0);
  EXPECT_LT(firstPass, 5600.0);
  EXPECT_LT(secondPass, 1500.0);  // woken by the destructor, not by the next 5 s
  EXPECT_LT(destroyMs, 1500.0);
}

TEST(VeyMemoryCheckerLog, PassLinesWithFixedFiguresAndFailures) {
  struct TCase {
    bool fail;
    std::vector<std::pair<uint32_t, std::string>> lines;  // after the set-up lines
  };
  // The statuses are printed as signed numbers: PDH_CSTATUS_NO_OBJECT, 0xC0000BB8, reads
  // -1073738824. Failed counters do not stop the monitor; it still runs its pass, with zero loads.
  const TCase cases[] = {
      {false,
       {{lrtInformation, "My memory: peak - 5000000000, working - 1234"},
        {lrtInformation, "Global memory: load 37%, avail phys 1 of 2, avail virt 3 of 8796093022208"},
        {lrtInformation, "CPU load(all) 12.500000%"},
        {lrtInformation, "CPU load by my process 50%"}}},
      {true,
       {{lrtError, "TVeyMemoryChecker::ThreadProc unable to add total counter -1073738824 and 87"},
        {lrtError, "TVeyMemoryChecker::ThreadProc unable to add out process counter -2147481647 and 2"},
        {lrtInformation, "Unable to read memory usage for our process."},
        {lrtInformation, "Unable to read global memory status."},
        {lrtInformation, "CPU load(all) 0.000000%"},
        {lrtInformation, "CPU load by my process 0%"}}},
  };
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(RegisterLogs(logs));
  for (const TCase& c : cases) {
    logs.Clear();
    auto source = std::make_unique<TFixedSource>();
    source->bFail = c.fail;
    std::atomic<bool> setUp{false};
    source->pSetUp = &setUp;
    {
      // The block ends the monitor before its first 5 s are over, so the only pass is the one made
      // during destruction, and the records are complete when read.
      TVeyMemoryChecker checker(std::move(source), 5000);
      WaitSetUp(setUp);
    }
    auto mine = MonitorRecords(logs);
    ASSERT_EQ(mine.size(), 1u + 4u + c.lines.size()) << logs.Dump();
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(mine[5 + i].sText, c.lines[i].second);
      EXPECT_EQ(mine[5 + i].dwType, c.lines[i].first) << mine[5 + i].sText;
    }
  }
}
