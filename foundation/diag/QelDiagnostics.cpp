/*
 * Gives hosts a C interface to the process and machine memory figures, the names of the CPU flags
 * in force, and the log. The functions keep no state of their own.
 */
#include "foundation/diag/QelDiagnostics.h"

#include <cstring>
#include <string>

#include "foundation/helpers/ModuleEntry.h"
#include "foundation/log/LogClient.h"
#include "platform/pdh/ProcessInfo.h"

BOOL QelGetMemoryFigures(TQelMemoryFigures* p) {
  if (p == nullptr) return FALSE;
  // Cleared first, and filled only once both queries have succeeded, so a failure never leaves a
  // partly filled record.
  std::memset(p, 0, sizeof *p);
  PROCESS_MEMORY_COUNTERS pmc{};
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc) || !GlobalMemoryStatusEx(&ms)) return FALSE;
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  p->ui64PeakWorkingSet = pmc.PeakWorkingSetSize;
  p->ui64WorkingSet = pmc.WorkingSetSize;
  p->ui64AvailPhys = ms.ullAvailPhys;
  p->ui64TotalPhys = ms.ullTotalPhys;
  p->ui64AvailVirtual = ms.ullAvailVirtual;
  p->ui64TotalVirtual = ms.ullTotalVirtual;
  p->ui32MemoryLoad = ms.dwMemoryLoad;
  p->ui32Processors = si.dwNumberOfProcessors;
  return TRUE;
}

uint32_t QelGetCpuFeatureNames(char* buffer, uint32_t size) {
  std::string names = QelCpuFeatureNames();
  if (buffer != nullptr && size > 0) {
    // Strictly less, to leave room for the terminator: "SSE SSE2" has 8 characters and needs a
    // size of 9.
    if (names.size() < size)
      std::memcpy(buffer, names.c_str(), names.size() + 1);
    else
      buffer[0] = 0;
  }
  return uint32_t(names.size());
}

void QelLogText(const char* text) {
  if (text != nullptr) LogWriteRecord(text, nullptr, lrtInformation, 0);
}
