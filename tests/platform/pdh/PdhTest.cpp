/*
 * Checks PDH-style counters against the running machine and the parsers beneath them against fixed
 * text. A processor load is a change between two samples, so the live tests open a query, add
 * counters, collect, let time pass, collect again and then format a value. TQuery holds a query
 * with the machine's total load and this process's own load, and TBurner produces a known load in
 * between. The parser tests pass strings laid out like the Linux stat and status files, so their
 * results do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/pdh/PdhApi.h"
#include "platform/pdh/ProcFiles.h"
#include "platform/pdh/ProcessInfo.h"
#include "platform/win32/Win32Api.h"

namespace {

// Adds up the CPU time of the whole process, so two busy threads can gain about 2 s in one second
// of wall time.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::u16string OwnCounterPath() { return u"\\Process(" + PdhOwnProcessInstanceName() + u")\\% Processor Time"; }

// Keeps `threads` threads spinning for the scope's life.
class TBurner {
 public:
  explicit TBurner(int threads) {
    for (int i = 0; i < threads; ++i)
      workers_.emplace_back([this] {
        // volatile keeps the compiler from dropping the additions.
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  // The flag has to be set before the joins, or they would wait for ever. The joins are needed
  // because destroying a std::thread that is still joinable ends the program.
  ~TBurner() {
    stop_ = true;
    for (auto& t : workers_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

// Uses EXPECT because a gtest ASSERT returns from the function, which a constructor does not
// allow. A failed step is reported and construction goes on.
struct TQuery {
  PDH_HQUERY hQuery = nullptr;
  PDH_HCOUNTER hTotal = nullptr;
  PDH_HCOUNTER hOwn = nullptr;
  TQuery() {
    EXPECT_EQ(PdhOpenQueryW(nullptr, 0, &hQuery), ERROR_SUCCESS);
    EXPECT_EQ(PdhAddEnglishCounterW(hQuery, u"\\Processor(_Total)\\% Processor Time", 0, &hTotal), ERROR_SUCCESS);
    EXPECT_EQ(PdhAddEnglishCounterW(hQuery, OwnCounterPath().c_str(), 0, &hOwn), ERROR_SUCCESS);
  }
  // Closing the query frees its counters as well, so hTotal and hOwn are not removed one by one.
  ~TQuery() { PdhCloseQuery(hQuery); }
};

}  // namespace

TEST(PdhCounters, NoValueBeforeTwoCollections) {
  TQuery q;
  PDH_FMT_COUNTERVALUE v{};
  // The call fails, yet the status inside the value is filled in too, so a caller may look at
  // either.
  EXPECT_EQ(PdhGetFormattedCounterValue(q.hTotal, PDH_FMT_DOUBLE, nullptr, &v), PDH_INVALID_DATA);
  EXPECT_EQ(v.CStatus, DWORD(PDH_CSTATUS_INVALID_DATA));
  ASSERT_EQ(PdhCollectQueryData(q.hQuery), ERROR_SUCCESS);
  // One sample gives no interval to measure over, so the value is still missing after the first
  // collection.
  EXPECT_EQ(PdhGetFormattedCounterValue(q.hOwn, PDH_FMT_LONG | PDH_FMT_NOCAP100, nullptr, &v), PDH_INVALID_DATA);
  EXPECT_EQ(v.longValue, 0);
}

TEST(PdhCounters, LoadWhileThreadsBurnAndOwnCounterSumsCores) {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  // Two burners need at least three processors, which leaves one for the rest of the machine. With
  // fewer, a single burner runs.
  const int burners = si.dwNumberOfProcessors >= 3 ? 2 : 1;
  TQuery q;
  // The process's own CPU time over the same interval, from another clock, is what the counter
  // must show: on a busy machine the burners get less than a core each.
  double cpu0 = ProcessCpuSeconds();
  auto wall0 = std::chrono::steady_clock::now();
  ASSERT_EQ(PdhCollectQueryData(q.hQuery), ERROR_SUCCESS);
  {
    TBurner burn(burners);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Collected inside the scope, so the second sample is taken while the burners still run.
    // Leaving the scope then joins them.
    ASSERT_EQ(PdhCollectQueryData(q.hQuery), ERROR_SUCCESS);
  }
  double cpu1 = ProcessCpuSeconds();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  // In percent of one processor: 1.2 s of CPU time in 0.6 s of wall time gives 200.
  double expected = 100.0 * (cpu1 - cpu0) / wall;
  PDH_FMT_COUNTERVALUE total{}, ownRaw{}, ownCapped{}, ownDouble{};
  ASSERT_EQ(PdhGetFormattedCounterValue(q.hTotal, PDH_FMT_DOUBLE, nullptr, &total), ERROR_SUCCESS);
  // The own counter is formatted three ways with no collection in between, so the results stem
  // from the same two samples and can be compared exactly below.
  ASSERT_EQ(PdhGetFormattedCounterValue(q.hOwn, PDH_FMT_LONG | PDH_FMT_NOSCALE | PDH_FMT_NOCAP100, nullptr, &ownRaw),
            ERROR_SUCCESS);
  ASSERT_EQ(PdhGetFormattedCounterValue(q.hOwn, PDH_FMT_LONG, nullptr, &ownCapped), ERROR_SUCCESS);
  ASSERT_EQ(PdhGetFormattedCounterValue(q.hOwn, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, nullptr, &ownDouble),
            ERROR_SUCCESS);
  std::printf("processors %u, burners %d: total %.1f%%, own %.1f%% (capped %ld%%), measured %.1f%%\n",
              si.dwNumberOfProcessors, burners, total.doubleValue, ownDouble.doubleValue, long(ownCapped.longValue),
              expected);
  EXPECT_EQ(total.CStatus, PDH_CSTATUS_VALID_DATA);
  EXPECT_GT(total.doubleValue, 0.0);
  EXPECT_LE(total.doubleValue, 100.0);
  // The clocks enclose a slightly longer span than the two samples, hence the margin: an expected
  // 200 allows 30 points either way.
  EXPECT_NEAR(ownDouble.doubleValue, expected, 10.0 + expected * 0.1);
  // With 4 processors the limit is 410, which is full load on all of them plus 10 points of slack.
  EXPECT_LE(ownRaw.longValue, LONG(100 * si.dwNumberOfProcessors + 10));
  // Without PDH_FMT_NOCAP100 the value stops at 100: a raw 187 reads as 100, while a raw 80 stays
  // 80.
  EXPECT_EQ(ownCapped.longValue, ownRaw.longValue > 100 ? 100 : ownRaw.longValue);
  // The whole-number format drops the fraction, so 187.9 gives 187.
  EXPECT_EQ(ownRaw.longValue, LONG(ownDouble.doubleValue));
  // More than one core's worth shows above 100 without the cap.
  if (expected > 125.0) {
    EXPECT_GT(ownRaw.longValue, 100);
  }
}

TEST(PdhCounters, IdleProcessReadsLow) {
  TQuery q;
  ASSERT_EQ(PdhCollectQueryData(q.hQuery), ERROR_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(PdhCollectQueryData(q.hQuery), ERROR_SUCCESS);
  PDH_FMT_COUNTERVALUE own{};
  ASSERT_EQ(PdhGetFormattedCounterValue(q.hOwn, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, nullptr, &own), ERROR_SUCCESS);
  EXPECT_GE(own.doubleValue, 0.0);
  // A sleeping process uses next to no CPU. Half a processor is a loose limit that tolerates a
  // slow or busy machine.
  EXPECT_LT(own.doubleValue, 50.0);
}

TEST(PdhCounters, PerProcessorInstance) {
  PDH_HQUERY hq = nullptr;
  ASSERT_EQ(PdhOpenQueryW(nullptr, 0, &hq), ERROR_SUCCESS);
  PDH_HCOUNTER h0 = nullptr;
  // The path is in lower case, unlike those in the other tests, so names have to match regardless
  // of case.
  EXPECT_EQ(PdhAddEnglishCounterW(hq, u"\\processor(0)\\% processor time", 0, &h0), ERROR_SUCCESS);
  EXPECT_EQ(PdhCollectQueryData(hq), ERROR_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(PdhCollectQueryData(hq), ERROR_SUCCESS);
  PDH_FMT_COUNTERVALUE v{};
  EXPECT_EQ(PdhGetFormattedCounterValue(h0, PDH_FMT_DOUBLE, nullptr, &v), ERROR_SUCCESS);
  EXPECT_GE(v.doubleValue, 0.0);
  EXPECT_LE(v.doubleValue, 100.0);
  EXPECT_EQ(PdhCloseQuery(hq), ERROR_SUCCESS);
}

TEST(PdhCounters, UnknownPathsFailWithPdhStatus) {
  struct TCase {
    const char16_t* path;
    PDH_STATUS status;
  };
  // The rows go from an unknown object and an unknown counter to instances that cannot be found:
  // no such program, a processor number far too high, one that is no number, and none given. The
  // last four are malformed: no leading backslash, a host name in front, an unclosed bracket and
  // an empty path.
  const TCase cases[] = {
      {u"\\Memory\\Available Bytes", PDH_CSTATUS_NO_OBJECT},
      {u"\\Processor(_Total)\\Interrupts/sec", PDH_CSTATUS_NO_COUNTER},
      {u"\\Process(no-such-program-here)\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
      {u"\\Processor(99999)\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
      {u"\\Processor(x1)\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
      {u"\\Processor\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
      {u"Processor(_Total)\\% Processor Time", PDH_CSTATUS_BAD_COUNTERNAME},
      {u"\\\\host\\Processor(_Total)\\% Processor Time", PDH_CSTATUS_BAD_COUNTERNAME},
      {u"\\Processor(_Total", PDH_CSTATUS_BAD_COUNTERNAME},
      {u"", PDH_CSTATUS_BAD_COUNTERNAME},
  };
  PDH_HQUERY hq = nullptr;
  ASSERT_EQ(PdhOpenQueryW(nullptr, 0, &hq), ERROR_SUCCESS);
  for (const TCase& c : cases) {
    // Starts as a non-null value, so the null check below proves that a failed add clears the
    // handle.
    PDH_HCOUNTER h = reinterpret_cast<PDH_HCOUNTER>(1);
    EXPECT_EQ(PdhAddEnglishCounterW(hq, c.path, 0, &h), c.status) << Utf16ToUtf8(c.path);
    EXPECT_EQ(h, nullptr);
  }
  // A query with no counters has nothing to collect.
  EXPECT_EQ(PdhCollectQueryData(hq), PDH_NO_DATA);
  EXPECT_EQ(PdhCloseQuery(hq), ERROR_SUCCESS);
}

TEST(PdhCounters, StaleHandlesAreRefused) {
  PDH_HQUERY hq = nullptr;
  PDH_HCOUNTER h = nullptr;
  // Naming a log file as the source is refused. The other tests pass null, which stands for live
  // data.
  EXPECT_EQ(PdhOpenQueryW(u"C:\\log.blg", 0, &hq), PDH_INVALID_ARGUMENT);
  ASSERT_EQ(PdhOpenQueryW(nullptr, 0, &hq), ERROR_SUCCESS);
  ASSERT_EQ(PdhAddEnglishCounterW(hq, u"\\Processor(_Total)\\% Processor Time", 0, &h), ERROR_SUCCESS);
  PDH_FMT_COUNTERVALUE v{};
  // Asking for two number formats at once is contradictory, so the arguments are refused although
  // the handle is good.
  EXPECT_EQ(PdhGetFormattedCounterValue(h, PDH_FMT_DOUBLE | PDH_FMT_LONG, nullptr, &v), PDH_INVALID_ARGUMENT);
  EXPECT_EQ(PdhRemoveCounter(h), ERROR_SUCCESS);
  // The second removal gets an error status: a handle that was removed must be recognised as
  // stale, not followed.
  EXPECT_EQ(PdhRemoveCounter(h), PDH_INVALID_HANDLE);
  EXPECT_EQ(PdhGetFormattedCounterValue(h, PDH_FMT_DOUBLE, nullptr, &v), PDH_INVALID_HANDLE);
  // Added again and left in place, so that closing the query is what makes this handle stale.
  ASSERT_EQ(PdhAddEnglishCounterW(hq, u"\\Processor(_Total)\\% Processor Time", 0, &h), ERROR_SUCCESS);
  EXPECT_EQ(PdhCloseQuery(hq), ERROR_SUCCESS);
  // Closing the query freed its counter too.
  EXPECT_EQ(PdhGetFormattedCounterValue(h, PDH_FMT_DOUBLE, nullptr, &v), PDH_INVALID_HANDLE);
  EXPECT_EQ(PdhCloseQuery(hq), PDH_INVALID_HANDLE);
  EXPECT_EQ(PdhCollectQueryData(nullptr), PDH_INVALID_HANDLE);
  EXPECT_EQ(PdhAddEnglishCounterW(nullptr, u"\\Processor(_Total)\\% Processor Time", 0, &h), PDH_INVALID_HANDLE);
  EXPECT_EQ(PdhGetFormattedCounterValue(nullptr, PDH_FMT_DOUBLE, nullptr, &v), PDH_INVALID_HANDLE);
}

TEST(ProcFiles, ParsesStatCpuLines) {
  const char* stat =
      "cpu  100 5 50 800 40 3 2 0 7 0\n"
      "cpu0 60 5 30 400 20 3 2 0\n"
      "cpu1 40 0 20 400 20\n"
      "cpu10 1 1 1 1\n"
      "intr 12345\n"
      "btime 1700000000\n";
  struct TCase {
    int cpu;
    bool ok;
    uint64_t total, idle;
  };
  // Total adds the first eight columns and idle the fourth and fifth. For the "cpu" line, asked
  // for as -1, that is 100+5+50+800+40+3+2+0 = 1000 and 800+40 = 840. The 7 in the ninth column is
  // guest time, which Linux already counts as user time. Shorter lines count what they have, so
  // cpu10 gives 4 and 1.
  const TCase cases[] = {
      {-1, true, 1000, 840}, {0, true, 520, 420}, {1, true, 480, 420}, {10, true, 4, 1}, {2, false, 0, 0},
  };
  for (const TCase& c : cases) {
    qelproc::TCpuTicks t;
    EXPECT_EQ(qelproc::ParseStatCpu(stat, c.cpu, t), c.ok) << c.cpu;
    if (c.ok) {
      EXPECT_EQ(t.ui64Total, c.total) << c.cpu;
      EXPECT_EQ(t.ui64Idle, c.idle) << c.cpu;
    }
  }
  uint64_t boot = 0;
  EXPECT_TRUE(qelproc::ParseBootTime(stat, boot));
  EXPECT_EQ(boot, 1700000000u);
  qelproc::TCpuTicks t;
  // Three numbers stop short of the idle column, so the line is refused. The four of cpu10 are
  // just enough.
  EXPECT_FALSE(qelproc::ParseStatCpu("cpu 1 2 3\n", -1, t));
}

TEST(ProcFiles, ParsesTaskStatWithAwkwardNames) {
  struct TCase {
    const char* text;
    bool ok;
    uint64_t user, system, start;
  };
  // The name stands in brackets and may itself hold spaces and brackets, so it ends at the last
  // closing bracket: in the second row that is the one after "(x". Counting the state letter as
  // field 1 from there, user time is field 12, system time field 13 and start time field 20. The
  // negative priorities in that row must not upset the count.
  const TCase cases[] = {
      {"123 (demo) S 1 123 123 0 -1 4194560 100 0 0 0 250 75 0 0 20 0 3 0 4242 1000 50", true, 250, 75, 4242},
      {"7 (a b) c) (x) R 1 7 7 34816 7 0 0 0 0 0 11 22 1 2 -5 -10 1 0 99 0 0", true, 11, 22, 99},
      {"7 (cut) R 1 7 7", false, 0, 0, 0},
      {"no name at all", false, 0, 0, 0},
  };
  for (const TCase& c : cases) {
    qelproc::TTaskTicks t;
    EXPECT_EQ(qelproc::ParsePidStat(c.text, t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t.ui64User, c.user) << c.text;
      EXPECT_EQ(t.ui64System, c.system) << c.text;
      EXPECT_EQ(t.ui64StartTime, c.start) << c.text;
    }
  }
}

TEST(ProcFiles, ParsesKilobyteFields) {
  const char* status = "Name:\tdemo\nVmPeak:\t  2048 kB\nVmHWM:\t  1024 kB\nVmRSS:\t   512 kB\nVmHWMX: 1 kB\n";
  uint64_t v = 0;
  EXPECT_TRUE(qelproc::ParseKbField(status, "VmHWM", v));
  // The text is in kB and the result in bytes: 1024 kB gives 1048576.
  EXPECT_EQ(v, 1024u * 1024u);
  EXPECT_TRUE(qelproc::ParseKbField(status, "VmRSS", v));
  EXPECT_EQ(v, 512u * 1024u);
  EXPECT_FALSE(qelproc::ParseKbField(status, "VmSwap", v));
  // "VmH" is just the beginning of a field name, and the name has to match in full.
  EXPECT_FALSE(qelproc::ParseKbField(status, "VmH", v));
  // The number itself fits into 64 bits, but multiplied by 1024 it does not, so the field is
  // refused instead of wrapping round.
  EXPECT_FALSE(qelproc::ParseKbField("Huge: 99999999999999999 kB\n", "Huge", v));
}
