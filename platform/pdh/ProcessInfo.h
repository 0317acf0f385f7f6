// Process and memory information: processor count, process times, working set and the
// machine's memory state, from sysconf and /proc.
#pragma once
#include <string>

#include "platform/win32/Win32Types.h"

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  uint64_t lpMinimumApplicationAddress;
  uint64_t lpMaximumApplicationAddress;
  uint64_t dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
#define PROCESSOR_ARCHITECTURE_AMD64 9

// 100-ns units; since 1601-01-01 UTC for points in time.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  uint64_t PeakWorkingSetSize;
  uint64_t WorkingSetSize;
  uint64_t QuotaPeakPagedPoolUsage;
  uint64_t QuotaPagedPoolUsage;
  uint64_t QuotaPeakNonPagedPoolUsage;
  uint64_t QuotaNonPagedPoolUsage;
  uint64_t PagefileUsage;
  uint64_t PeakPagefileUsage;
};

struct MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  ULONGLONG ullTotalPhys;
  ULONGLONG ullAvailPhys;
  ULONGLONG ullTotalPageFile;
  ULONGLONG ullAvailPageFile;
  ULONGLONG ullTotalVirtual;
  ULONGLONG ullAvailVirtual;
  ULONGLONG ullAvailExtendedVirtual;
};

// Processors online; the process counters sum over the same set.
void GetSystemInfo(SYSTEM_INFO* lpSystemInfo);
void GetSystemTimeAsFileTime(FILETIME* lpTime);
// The pseudo handle of this process; it needs no closing. Only it is accepted below.
HANDLE GetCurrentProcess();
BOOL GetProcessTimes(HANDLE hProcess, FILETIME* lpCreationTime, FILETIME* lpExitTime, FILETIME* lpKernelTime,
                     FILETIME* lpUserTime);
// Peak working set is VmHWM, working set VmRSS. cb must be at least sizeof(PROCESS_MEMORY_COUNTERS).
BOOL GetProcessMemoryInfo(HANDLE hProcess, PROCESS_MEMORY_COUNTERS* ppsmemCounters, DWORD cb);
// Physical figures from /proc/meminfo (available = MemAvailable); virtual figures are this
// process's address space: its limit and what is not yet mapped. dwLength must be set.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* lpBuffer);
// hModule null: the executable's path. The count includes room for the terminator; a path that
// does not fit is cut and ERROR_INSUFFICIENT_BUFFER set. Returns the units copied, 0 on failure.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// The instance name of this process in the process counters: the executable's file name without
// folder and extension.
std::u16string PdhOwnProcessInstanceName();
