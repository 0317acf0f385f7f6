// Exported diagnostics queries for example programs and hosts: memory figures, the CPU flags set
// at load, and a plain log line.
#pragma once
#include <cstdint>

#include "platform/win32/Win32Types.h"

// Crosses the library boundary: fixed-width fields only.
struct TQelMemoryFigures {
  uint64_t ui64PeakWorkingSet;
  uint64_t ui64WorkingSet;
  uint64_t ui64AvailPhys;
  uint64_t ui64TotalPhys;
  uint64_t ui64AvailVirtual;
  uint64_t ui64TotalVirtual;
  uint32_t ui32MemoryLoad;  // percent of physical memory in use
  uint32_t ui32Processors;
};
static_assert(sizeof(TQelMemoryFigures) == 56);

// Plain C names, so hosts can also find them with dlsym.
extern "C" {
// FALSE when a figure could not be read (the record is then zero).
QEL_EXPORT BOOL QelGetMemoryFigures(TQelMemoryFigures* pFigures);
// Blank-separated names of the SIMD flags set at load, copied with the terminator when it fits in
// size bytes, else an empty string. Returns the length of the names (0 while none are known).
QEL_EXPORT uint32_t QelGetCpuFeatureNames(char* pBuffer, uint32_t size);
// One information record with the text as it is (not a format).
QEL_EXPORT void QelLogText(const char* pText);
}
