// The memory and CPU-load monitor: a thread that logs the process's memory use, the machine's
// memory state and the CPU load every five seconds, for the life of its owner.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/pdh/PdhApi.h"
#include "platform/pdh/ProcessInfo.h"
#include "platform/win32/Win32Api.h"

// What one pass reads. The default reads this process and machine through the counter query;
// tests hand in fixed figures.
class TVeyMonitorSource {
 public:
  virtual ~TVeyMonitorSource();
  // Full path of the process's executable; its name makes the own-process counter path.
  virtual std::u16string ModulePath();
  virtual DWORD ProcessorCount();
  virtual bool ProcessMemory(uint64_t& peakWorkingSet, uint64_t& workingSet);
  // status.dwLength is set by the caller.
  virtual bool GlobalMemory(MEMORYSTATUSEX& status);
  // Open the query on the first call; each returns the counter status (GetLastError is read after).
  virtual PDH_STATUS AddTotalCounter(const std::u16string& path);
  virtual PDH_STATUS AddOwnCounter(const std::u16string& path);
  virtual void Collect();
  // 0 while a counter has no value (not added, or fewer than two collections).
  virtual double TotalLoad();
  // Summed over all processors: without scaling and without the 100 % cap.
  virtual LONG OwnLoadRaw();
  // Removes the total counter and closes the query.
  virtual void CloseCounters();

 private:
  PDH_HQUERY hQuery = nullptr;
  PDH_HCOUNTER hTotal = nullptr;
  PDH_HCOUNTER hOwn = nullptr;
  bool bQueryTried = false;
  PDH_STATUS OpenQuery();
};

// The own-process load in percent of the whole machine.
int32_t VeyOwnCpuLoad(LONG summedOverProcessors, DWORD processors);
// The executable's file name without folder and extension; "Vantor" when the path has none.
std::u16string VeyExecutableName(const std::u16string& modulePath);

class TVeyMemoryChecker {
 public:
  // Starts the monitor thread.
  TVeyMemoryChecker();
  // A pass every intervalMs with the given source (tests).
  TVeyMemoryChecker(std::unique_ptr<TVeyMonitorSource> source, DWORD intervalMs);
  // Stops the thread (its wait ends at once; one last pass is logged) and joins it.
  virtual ~TVeyMemoryChecker();
  TVeyMemoryChecker(const TVeyMemoryChecker&) = delete;
  TVeyMemoryChecker& operator=(const TVeyMemoryChecker&) = delete;

  // Last own-process CPU load in percent, written by each pass.
  int32_t GetOwnCpuLoad() const { return i32OwnCpuLoad.load(std::memory_order_relaxed); }
  // False when the wake event or the thread could not be created: then nothing runs.
  bool IsRunning() const { return hThread != nullptr; }

  static DWORD ThreadProcAPI(void* lpParameter);

 private:
  void Start();
  void ThreadProc();

  std::atomic<bool> bStop{false};
  HANDLE hWakeEvent = nullptr;
  HANDLE hThread = nullptr;
  DWORD dwThreadId = 0;
  std::atomic<int32_t> i32OwnCpuLoad{0};
  std::unique_ptr<TVeyMonitorSource> pSource;
  DWORD dwIntervalMs = 5000;
};
