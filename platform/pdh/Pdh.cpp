/*
 * Measures CPU load from /proc behind a PDH-style interface. A query owns its counters, and each
 * collection reads the files once and shifts a new sample into every counter; formatting later
 * turns the difference between the last two samples into a percentage. Handles are plain object
 * addresses, kept in a set of live ones and checked under one mutex before they are dereferenced.
 * A rate therefore needs open, add and two successful collections, in that order.
 */
#include <time.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/pdh/PdhApi.h"
#include "platform/pdh/ProcFiles.h"
#include "platform/pdh/ProcessInfo.h"

enum class TPdhCounterKind { ProcessorTime, ProcessTime };

struct TPdhSample {
  uint64_t ui64Busy = 0;  // processor: busy jiffies; process: its CPU jiffies
  uint64_t ui64Base = 0;  // processor: all jiffies; process: wall-clock nanoseconds
};

struct TPdhCounter {
  // Back pointer without ownership; PdhRemoveCounter uses it to find the list that owns this
  // counter.
  TPdhQuery* pQuery = nullptr;
  TPdhCounterKind eKind = TPdhCounterKind::ProcessorTime;
  int iCpu = -1;  // processor instance, -1 for _Total
  // Good samples in a row, held at 2, since a rate needs no more than that.
  int iSamples = 0;
  TPdhSample Previous;
  TPdhSample Current;
};

struct TPdhQuery {
  // Counters sit behind pointers so that their addresses, which serve as handles, stay the same
  // when the vector grows.
  std::vector<std::unique_ptr<TPdhCounter>> Counters;
};

namespace {

// Every live handle, so that a stale or foreign one gives PDH_INVALID_HANDLE instead of a crash.
std::mutex& PdhMutex() {
  static std::mutex m;
  return m;
}
std::set<const void*>& LiveHandles() {
  static std::set<const void*> s;
  return s;
}

// The caller must hold PdhMutex. The pointer is only compared, so a handle to freed memory can be
// tested too.
bool IsLive(const void* h) { return h != nullptr && LiveHandles().count(h) != 0; }

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

struct TCounterPath {
  std::u16string_view Object;
  std::u16string_view Instance;
  bool bHasInstance = false;
  std::u16string_view Counter;
};

// "\Object(Instance)\Counter" or "\Object\Counter"; a machine prefix ("\\name") is not offered.
bool SplitPath(std::u16string_view path, TCounterPath& out) {
  // The parts written to out are views into path and are valid only as long as its text.
  if (path.size() < 4 || path[0] != u'\\' || path[1] == u'\\') return false;
  size_t sep = path.find(u'\\', 1);
  // The instance ends at the first ")\": it may hold parentheses of its own.
  size_t open = path.find(u'(', 1);
  // A parenthesis counts as the start of an instance only before the second backslash; later ones
  // belong to the counter name. "\Process(a(b))\X" gives the instance "a(b)", because the first
  // ")\" is the outer one.
  if (open != std::u16string_view::npos && (sep == std::u16string_view::npos || open < sep)) {
    size_t close = path.find(u")\\", open);
    if (close == std::u16string_view::npos) return false;
    out.Object = path.substr(1, open - 1);
    out.Instance = path.substr(open + 1, close - open - 1);
    out.bHasInstance = true;
    out.Counter = path.substr(close + 2);
  } else {
    if (sep == std::u16string_view::npos) return false;
    out.Object = path.substr(1, sep - 1);
    out.Counter = path.substr(sep + 1);
  }
  // A further backslash in the counter part makes the path malformed.
  return !out.Object.empty() && !out.Counter.empty() && out.Counter.find(u'\\') == std::u16string_view::npos;
}

bool ParseCpuIndex(std::u16string_view s, int& cpu) {
  // Six digits at most keep v at or below 999999, so the int cannot overflow. Leading zeros are
  // accepted: "007" is 7.
  if (s.empty() || s.size() > 6) return false;
  int v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
  }
  cpu = v;
  return true;
}

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

}  // namespace

PDH_STATUS PdhOpenQueryW(LPCWSTR szDataSource, uintptr_t, PDH_HQUERY* phQuery) {
  if (phQuery == nullptr || (szDataSource != nullptr && szDataSource[0] != 0)) return PDH_INVALID_ARGUMENT;
  auto* q = new TPdhQuery();
  std::lock_guard<std::mutex> l(PdhMutex());
  LiveHandles().insert(q);
  *phQuery = q;
  return ERROR_SUCCESS;
}

// The path is checked before the query handle, so a bad path is reported as such even with a stale
// handle. Once the arguments pass, *phCounter is null on every failure.
PDH_STATUS PdhAddEnglishCounterW(PDH_HQUERY hQuery, LPCWSTR szFullCounterPath, uintptr_t, PDH_HCOUNTER* phCounter) {
  if (phCounter == nullptr || szFullCounterPath == nullptr) return PDH_INVALID_ARGUMENT;
  *phCounter = nullptr;
  TCounterPath path;
  if (!SplitPath(szFullCounterPath, path)) return PDH_CSTATUS_BAD_COUNTERNAME;
  auto counter = std::make_unique<TPdhCounter>();
  if (EqualsNoCase(path.Object, u"Processor")) {
    if (!EqualsNoCase(path.Counter, u"% Processor Time")) return PDH_CSTATUS_NO_COUNTER;
    counter->eKind = TPdhCounterKind::ProcessorTime;
    if (!path.bHasInstance) return PDH_CSTATUS_NO_INSTANCE;
    if (!EqualsNoCase(path.Instance, u"_Total")) {
      SYSTEM_INFO si{};
      GetSystemInfo(&si);
      int cpu = -1;
      // With 8 processors "7" is accepted and "8" is not.
      if (!ParseCpuIndex(path.Instance, cpu) || cpu >= int(si.dwNumberOfProcessors)) return PDH_CSTATUS_NO_INSTANCE;
      counter->iCpu = cpu;
    }
  } else if (EqualsNoCase(path.Object, u"Process")) {
    if (!EqualsNoCase(path.Counter, u"% Processor Time")) return PDH_CSTATUS_NO_COUNTER;
    counter->eKind = TPdhCounterKind::ProcessTime;
    // Only this process is measured; other processes have no instance here.
    if (!path.bHasInstance || !EqualsNoCase(path.Instance, PdhOwnProcessInstanceName())) return PDH_CSTATUS_NO_INSTANCE;
  } else {
    return PDH_CSTATUS_NO_OBJECT;
  }
  std::lock_guard<std::mutex> l(PdhMutex());
  if (!IsLive(hQuery)) return PDH_INVALID_HANDLE;
  counter->pQuery = hQuery;
  *phCounter = counter.get();
  // The address is recorded before the move below, which leaves counter empty.
  LiveHandles().insert(counter.get());
  hQuery->Counters.push_back(std::move(counter));
  return ERROR_SUCCESS;
}

PDH_STATUS PdhCollectQueryData(PDH_HQUERY hQuery) {
  // The files are read outside the lock; counters are updated under it.
  std::string stat = qelproc::ReadProcFile("/proc/stat");
  std::string self = qelproc::ReadProcFile("/proc/self/stat");
  // Taken right after the files are read, so that the wall-clock base matches the tick counts.
  uint64_t now = MonotonicNs();
  qelproc::TTaskTicks task;
  bool taskOk = qelproc::ParsePidStat(self, task);
  std::lock_guard<std::mutex> l(PdhMutex());
  if (!IsLive(hQuery)) return PDH_INVALID_HANDLE;
  if (hQuery->Counters.empty()) return PDH_NO_DATA;
  // All counters are updated from the same snapshot, so their values describe the same interval.
  for (auto& c : hQuery->Counters) {
    TPdhSample s;
    bool ok;
    if (c->eKind == TPdhCounterKind::ProcessorTime) {
      qelproc::TCpuTicks ticks;
      ok = qelproc::ParseStatCpu(stat, c->iCpu, ticks);
      s.ui64Busy = ticks.ui64Total - ticks.ui64Idle;
      s.ui64Base = ticks.ui64Total;
    } else {
      ok = taskOk;
      s.ui64Busy = task.ui64User + task.ui64System;
      s.ui64Base = now;
    }
    if (!ok) {
      c->iSamples = 0;  // a gap: the next rate needs two fresh samples
      continue;
    }
    // After a gap the first good sample moves an old one into Previous, but iSamples is then 1 and
    // no rate is given; the second good sample pushes the old one out.
    c->Previous = c->Current;
    c->Current = s;
    if (c->iSamples < 2) ++c->iSamples;
  }
  return ERROR_SUCCESS;
}

PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER hCounter, DWORD dwFormat, DWORD* lpdwType,
                                       PDH_FMT_COUNTERVALUE* pValue) {
  if (pValue == nullptr) return PDH_INVALID_ARGUMENT;
  // Set before the checks, so that every later error return leaves an invalid status and a zero
  // value.
  pValue->CStatus = DWORD(PDH_CSTATUS_INVALID_DATA);
  pValue->largeValue = 0;
  DWORD kind = dwFormat & (PDH_FMT_LONG | PDH_FMT_DOUBLE | PDH_FMT_LARGE);
  // Exactly one of the three formats must be given; none, or two combined, is refused.
  if (kind != PDH_FMT_LONG && kind != PDH_FMT_DOUBLE && kind != PDH_FMT_LARGE) return PDH_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> l(PdhMutex());
  if (!IsLive(hCounter)) return PDH_INVALID_HANDLE;
  if (lpdwType) *lpdwType = 0;
  const TPdhCounter& c = *hCounter;
  if (c.iSamples < 2) return PDH_INVALID_DATA;
  double value = 0.0;
  // Counters only grow; a step back (a counter reset) reads as no time.
  uint64_t busy = c.Current.ui64Busy >= c.Previous.ui64Busy ? c.Current.ui64Busy - c.Previous.ui64Busy : 0;
  uint64_t base = c.Current.ui64Base >= c.Previous.ui64Base ? c.Current.ui64Base - c.Previous.ui64Base : 0;
  if (c.eKind == TPdhCounterKind::ProcessorTime) {
    // 50 busy jiffies out of 200 give 25. With no time between the samples the value stays 0
    // instead of dividing by zero.
    if (base > 0) value = 100.0 * double(busy) / double(base);
    if (value > 100.0) value = 100.0;
  } else {
    // Ticks become seconds through TicksPerSecond, and 1e9 matches the nanosecond base. At 100
    // ticks per second, 150 ticks within 1000000000 ns give 150, which is cut to 100 unless
    // PDH_FMT_NOCAP100 is set.
    if (base > 0) value = 100.0 * double(busy) * 1e9 / double(qelproc::TicksPerSecond()) / double(base);
    if (!(dwFormat & PDH_FMT_NOCAP100) && value > 100.0) value = 100.0;
  }
  // PDH_FMT_NOSCALE: "% Processor Time" has no default scale, so the flag changes nothing.
  pValue->CStatus = PDH_CSTATUS_VALID_DATA;
  if (kind == PDH_FMT_DOUBLE)
    pValue->doubleValue = value;
  else if (kind == PDH_FMT_LONG)
    pValue->longValue = LONG(std::trunc(value));
  else
    pValue->largeValue = LONGLONG(std::trunc(value));
  return ERROR_SUCCESS;
}

PDH_STATUS PdhRemoveCounter(PDH_HCOUNTER hCounter) {
  std::lock_guard<std::mutex> l(PdhMutex());
  if (!IsLive(hCounter)) return PDH_INVALID_HANDLE;
  LiveHandles().erase(hCounter);
  // A live counter implies a live query, as PdhCloseQuery drops both from the set together. The
  // reference is to the query's list, so it outlasts the counter erased below.
  auto& list = hCounter->pQuery->Counters;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() == hCounter) {
      list.erase(it);
      break;
    }
  }
  return ERROR_SUCCESS;
}

PDH_STATUS PdhCloseQuery(PDH_HQUERY hQuery) {
  // Declared outside the locked block, so the query and its counters are freed after the mutex is
  // released.
  std::unique_ptr<TPdhQuery> owned;
  {
    std::lock_guard<std::mutex> l(PdhMutex());
    if (!IsLive(hQuery)) return PDH_INVALID_HANDLE;
    LiveHandles().erase(hQuery);
    // The counter handles must go as well, or they would still pass IsLive after their memory is
    // freed.
    for (auto& c : hQuery->Counters) LiveHandles().erase(c.get());
    owned.reset(hQuery);
  }
  return ERROR_SUCCESS;
}
