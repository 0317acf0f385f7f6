// Performance-counter queries, shaped after the calls the memory monitor makes: open a query,
// add counters by their English paths, collect, read a formatted value, remove, close.
// Counters: "\Processor(_Total)\% Processor Time" (or an instance "0".."n-1") and
// "\Process(<own executable name>)\% Processor Time". Both are rates between the last two
// collections; the process counter is summed over all processors, so it passes 100 on a
// multi-core machine when read with PDH_FMT_NOCAP100.
#pragma once
#include "platform/win32/Win32Types.h"

using PDH_STATUS = LONG;
struct TPdhQuery;
struct TPdhCounter;
using PDH_HQUERY = TPdhQuery*;
using PDH_HCOUNTER = TPdhCounter*;

#define PDH_CSTATUS_VALID_DATA ((DWORD)0x00000000)
#define PDH_CSTATUS_NEW_DATA ((DWORD)0x00000001)
#define PDH_CSTATUS_NO_INSTANCE ((PDH_STATUS)0x800007D1)
#define PDH_NO_DATA ((PDH_STATUS)0x800007D5)
#define PDH_CSTATUS_NO_OBJECT ((PDH_STATUS)0xC0000BB8)
#define PDH_CSTATUS_NO_COUNTER ((PDH_STATUS)0xC0000BB9)
#define PDH_CSTATUS_INVALID_DATA ((PDH_STATUS)0xC0000BBA)
#define PDH_MEMORY_ALLOCATION_FAILURE ((PDH_STATUS)0xC0000BBB)
#define PDH_INVALID_HANDLE ((PDH_STATUS)0xC0000BBC)
#define PDH_INVALID_ARGUMENT ((PDH_STATUS)0xC0000BBD)
#define PDH_CSTATUS_BAD_COUNTERNAME ((PDH_STATUS)0xC0000BC0)
#define PDH_INVALID_DATA ((PDH_STATUS)0xC0000BC6)

#define PDH_FMT_LONG 0x00000100u
#define PDH_FMT_DOUBLE 0x00000200u
#define PDH_FMT_LARGE 0x00000400u
#define PDH_FMT_NOSCALE 0x00001000u
#define PDH_FMT_NOCAP100 0x00008000u

struct PDH_FMT_COUNTERVALUE {
  DWORD CStatus;
  union {
    LONG longValue;
    double doubleValue;
    LONGLONG largeValue;
  };
};

// szDataSource must be null: only live data is offered.
PDH_STATUS PdhOpenQueryW(LPCWSTR szDataSource, uintptr_t dwUserData, PDH_HQUERY* phQuery);
// Unknown object: PDH_CSTATUS_NO_OBJECT; unknown counter: PDH_CSTATUS_NO_COUNTER; an instance that
// does not exist: PDH_CSTATUS_NO_INSTANCE; a malformed path: PDH_CSTATUS_BAD_COUNTERNAME.
PDH_STATUS PdhAddEnglishCounterW(PDH_HQUERY hQuery, LPCWSTR szFullCounterPath, uintptr_t dwUserData,
                                 PDH_HCOUNTER* phCounter);
PDH_STATUS PdhCollectQueryData(PDH_HQUERY hQuery);
// Before two collections: PDH_INVALID_DATA with CStatus PDH_CSTATUS_INVALID_DATA and a zero value.
// PDH_FMT_LONG and PDH_FMT_LARGE truncate toward zero.
PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER hCounter, DWORD dwFormat, DWORD* lpdwType,
                                       PDH_FMT_COUNTERVALUE* pValue);
PDH_STATUS PdhRemoveCounter(PDH_HCOUNTER hCounter);
// Also frees the counters still in the query.
PDH_STATUS PdhCloseQuery(PDH_HQUERY hQuery);
