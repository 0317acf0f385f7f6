/*
 * Runs a background thread that logs memory use and CPU load at a fixed interval and publishes the
 * process's own load through an atomic. The checker owns the thread and its timing, while the
 * figures come from a TVeyMonitorSource that can be replaced. The thread adds the counters once,
 * then on each pass waits, reads memory, collects the counter query and only then reads the loads.
 * Stopping sets a flag, wakes the wait and joins the thread before the source is destroyed.
 */
#include "foundation/diag/VeyMemoryChecker.h"

#include "foundation/log/LogClient.h"

namespace {
const char* const kThreadProc = "TVeyMemoryChecker::ThreadProc";
const char* const kCreate = "TVeyMemoryChecker::TVeyMemoryChecker";
}  // namespace

// ---- the system source

TVeyMonitorSource::~TVeyMonitorSource() { CloseCounters(); }

std::u16string TVeyMonitorSource::ModulePath() {
  char16_t path[4096];
  DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  // A result equal to the buffer size means the path was cut off, so it counts as unknown and
  // gives an empty string.
  return n > 0 && n < 4096 ? std::u16string(path, n) : std::u16string();
}

DWORD TVeyMonitorSource::ProcessorCount() {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  return si.dwNumberOfProcessors;
}

bool TVeyMonitorSource::ProcessMemory(uint64_t& peak, uint64_t& working) {
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return false;
  peak = pmc.PeakWorkingSetSize;
  working = pmc.WorkingSetSize;
  return true;
}

bool TVeyMonitorSource::GlobalMemory(MEMORYSTATUSEX& status) { return GlobalMemoryStatusEx(&status) != FALSE; }

PDH_STATUS TVeyMonitorSource::OpenQuery() {
  // The open is tried just once. A failure is remembered, and after CloseCounters the query is not
  // opened again.
  if (!bQueryTried) {
    bQueryTried = true;
    PDH_STATUS st = PdhOpenQueryW(nullptr, 0, &hQuery);
    if (st != ERROR_SUCCESS) hQuery = nullptr;
  }
  return hQuery != nullptr ? ERROR_SUCCESS : PDH_INVALID_HANDLE;
}

PDH_STATUS TVeyMonitorSource::AddTotalCounter(const std::u16string& path) {
  OpenQuery();
  return PdhAddEnglishCounterW(hQuery, path.c_str(), 0, &hTotal);
}

PDH_STATUS TVeyMonitorSource::AddOwnCounter(const std::u16string& path) {
  OpenQuery();
  return PdhAddEnglishCounterW(hQuery, path.c_str(), 0, &hOwn);
}

void TVeyMonitorSource::Collect() {
  if (hQuery != nullptr) PdhCollectQueryData(hQuery);
}

double TVeyMonitorSource::TotalLoad() {
  PDH_FMT_COUNTERVALUE v{};
  if (hTotal == nullptr || PdhGetFormattedCounterValue(hTotal, PDH_FMT_DOUBLE, nullptr, &v) != ERROR_SUCCESS)
    return 0.0;
  return v.doubleValue;
}

LONG TVeyMonitorSource::OwnLoadRaw() {
  PDH_FMT_COUNTERVALUE v{};
  if (hOwn == nullptr ||
      PdhGetFormattedCounterValue(hOwn, PDH_FMT_LONG | PDH_FMT_NOSCALE | PDH_FMT_NOCAP100, nullptr, &v) !=
          ERROR_SUCCESS)
    return 0;
  return v.longValue;
}

void TVeyMonitorSource::CloseCounters() {
  // The counter goes before the query it belongs to. Clearing the handles makes a second call
  // harmless: the thread closes at its end and the destructor calls this again.
  if (hTotal != nullptr) PdhRemoveCounter(hTotal);
  if (hQuery != nullptr) PdhCloseQuery(hQuery);
  hTotal = hOwn = nullptr;
  hQuery = nullptr;
}

// ---- helpers

int32_t VeyOwnCpuLoad(LONG summed, DWORD processors) {
  // Avoids a division by zero. The quotient drops its fraction: 250 summed over 4 processors gives
  // 62 percent.
  if (processors == 0) processors = 1;
  return int32_t(int64_t(summed) / int64_t(processors));
}

std::u16string VeyExecutableName(const std::u16string& path) {
  // "/opt/app/tool.bin" gives "tool". Only the last extension is dropped, and a dot in first place
  // is kept, so ".tool" stays whole.
  size_t slash = path.find_last_of(u"/\\");
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos && dot > 0) name.resize(dot);
  return name.empty() ? std::u16string(u"Vantor") : name;
}

// ---- the monitor

TVeyMemoryChecker::TVeyMemoryChecker() : pSource(std::make_unique<TVeyMonitorSource>()) { Start(); }

TVeyMemoryChecker::TVeyMemoryChecker(std::unique_ptr<TVeyMonitorSource> source, DWORD intervalMs)
    : pSource(source ? std::move(source) : std::make_unique<TVeyMonitorSource>()), dwIntervalMs(intervalMs) {
  Start();
}

void TVeyMemoryChecker::Start() {
  // An auto-reset event, initially unset, and created before the thread because the thread waits
  // on it from its first pass.
  hWakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (hWakeEvent == nullptr) {
    // Without the event the thread could neither wait nor be woken: it is not started.
    LogError("%s unable to create wake event %d", kCreate, int(GetLastError()));
    return;
  }
  hThread = CreateThread(nullptr, 0, ThreadProcAPI, this, 0, &dwThreadId);
  if (hThread == nullptr) LogError("%s unable to create thread %d", kCreate, int(GetLastError()));
}

TVeyMemoryChecker::~TVeyMemoryChecker() {
  // The flag is set before the event, so that the thread, once woken, finds it at the next loop
  // test.
  bStop.store(true);
  if (hWakeEvent != nullptr) SetEvent(hWakeEvent);
  if (hThread != nullptr) {
    // The thread uses this object's event and source, so it must have ended before either is
    // released.
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
  }
  if (hWakeEvent != nullptr) CloseHandle(hWakeEvent);
}

DWORD TVeyMemoryChecker::ThreadProcAPI(void* p) {
  if (LogClientIsEnabled()) LogWriteRecordW(u"ThreadProcAPI", nullptr, lrtThreadNameW);
  static_cast<TVeyMemoryChecker*>(p)->ThreadProc();
  return 0;
}

void TVeyMemoryChecker::ThreadProc() {
  TVeyMonitorSource& src = *pSource;
  std::u16string exeName = VeyExecutableName(src.ModulePath());

  LogInfo("%s Before GetSystemInfo", kThreadProc);
  DWORD processors = src.ProcessorCount();
  LogInfo("%s Before GetSystemTimeAsFileTime", kThreadProc);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  LogInfo("%s Before GetCurrentProcess", kThreadProc);
  HANDLE hProcess = GetCurrentProcess();
  LogInfo("%s Before GetProcessTimes", kThreadProc);
  FILETIME creation{}, exitTime{}, kernel{}, user{};
  GetProcessTimes(hProcess, &creation, &exitTime, &kernel, &user);

  PDH_STATUS st = src.AddTotalCounter(u"\\Processor(_Total)\\% Processor Time");
  // A counter that cannot be added is only logged; the loop still runs, and the source reports
  // that load as 0.
  if (st != ERROR_SUCCESS)
    LogError("%s unable to add total counter %I64d and %d", kThreadProc, int64_t(st), int(GetLastError()));
  st = src.AddOwnCounter(u"\\Process(" + exeName + u")\\% Processor Time");
  if (st != ERROR_SUCCESS)
    LogError("%s unable to add out process counter %I64d and %d", kThreadProc, int64_t(st), int(GetLastError()));

  while (!bStop.load()) {
    // The wait doubles as the interval timer. If it fails it returns at once, so the sleep keeps
    // the loop from spinning.
    if (WaitForSingleObject(hWakeEvent, dwIntervalMs) == WAIT_FAILED) Sleep(dwIntervalMs);

    uint64_t peak = 0, working = 0;
    if (src.ProcessMemory(peak, working))
      LogInfo("My memory: peak - %I64d, working - %I64d", int64_t(peak), int64_t(working));
    else
      LogInfo("Unable to read memory usage for our process.");

    MEMORYSTATUSEX ms{};
    // GlobalMemoryStatusEx requires the structure size to be filled in before the call.
    ms.dwLength = sizeof ms;
    if (src.GlobalMemory(ms))
      LogInfo("Global memory: load %ld%%, avail phys %I64d of %I64d, avail virt %I64d of %I64d", int32_t(ms.dwMemoryLoad),
              int64_t(ms.ullAvailPhys), int64_t(ms.ullTotalPhys), int64_t(ms.ullAvailVirtual),
              int64_t(ms.ullTotalVirtual));
    else
      LogInfo("Unable to read global memory status.");

    // One collection serves both counters. Processor time is a rate between two samples, so the
    // first pass has no load to show yet.
    src.Collect();
    LogInfo("CPU load(all) %f%%", src.TotalLoad());
    int32_t own = VeyOwnCpuLoad(src.OwnLoadRaw(), processors);
    // Relaxed order is enough, since readers take this single number and infer nothing about other
    // data from it.
    i32OwnCpuLoad.store(own, std::memory_order_relaxed);
    LogInfo("CPU load by my process %d%%", own);
  }
  // Closed here, after the last pass, so no later Collect can use the query.
  src.CloseCounters();
}
