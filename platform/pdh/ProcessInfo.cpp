/*
 * Answers Win32-style process, memory and module queries on Linux from sysconf, /proc, the dynamic
 * loader and resource limits. The /proc readers return text and figures in bytes or clock ticks,
 * which the functions here scale to Windows units and write into the caller's record. Those that
 * return BOOL or a length report failure through SetLastError, so a caller reads the reason right
 * after the call. The process queries accept just the pseudo handle, as they read /proc/self.
 */
#include "platform/pdh/ProcessInfo.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/pdh/ProcFiles.h"
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32Object.h"

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

struct TCurrentProcessPseudo final : TWin32Object {
  bool IsPseudo() const override { return true; }
};

// The function-local static gives the same address on each call, which is what lets the queries
// below recognise the handle by comparing pointers.
TCurrentProcessPseudo& ProcessPseudo() {
  static TCurrentProcessPseudo pseudo;
  return pseudo;
}

// A null target is skipped, so a caller may pass null for times it does not want.
void SetFileTime(FILETIME* ft, uint64_t v) {
  if (ft == nullptr) return;
  ft->dwLowDateTime = DWORD(v);
  ft->dwHighDateTime = DWORD(v >> 32);
}

// Whole seconds and the remainder are scaled apart, so large tick counts do not overflow in the
// multiplication. At 100 ticks per second, 250 ticks give 2 * 10000000 + 50 * 10000000 / 100 =
// 25000000, or 2.5 s.
uint64_t TicksTo100ns(uint64_t ticks) {
  uint64_t hz = qelproc::TicksPerSecond();
  return ticks / hz * 10000000ull + ticks % hz * 10000000ull / hz;
}

std::string ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::string();
  // readlink writes no terminator, so the length must come from its return value.
  return std::string(buf, size_t(n));
}

}  // namespace

void GetSystemInfo(SYSTEM_INFO* si) {
  if (si == nullptr) return;
  std::memset(si, 0, sizeof *si);
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  long page = ::sysconf(_SC_PAGESIZE);
  si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  si->dwPageSize = page > 0 ? DWORD(page) : 4096u;
  si->lpMinimumApplicationAddress = 0x10000;
  si->lpMaximumApplicationAddress = 0x00007FFFFFFEFFFFull;
  si->dwNumberOfProcessors = cpus > 0 ? DWORD(cpus) : 1u;
  // Shifting a 64-bit value by 64 is undefined, so 64 or more processors take the all-ones mask.
  // Four processors give (1 << 4) - 1 = 0xF.
  si->dwActiveProcessorMask = si->dwNumberOfProcessors >= 64 ? ~0ull : (1ull << si->dwNumberOfProcessors) - 1;
  si->dwProcessorType = 8664;
  si->dwAllocationGranularity = 65536;
  si->wProcessorLevel = 6;
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  SetFileTime(ft, kUnixEpochAsFileTime + uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100u);
}

HANDLE GetCurrentProcess() { return &ProcessPseudo(); }

BOOL GetProcessTimes(HANDLE h, FILETIME* creation, FILETIME* exitTime, FILETIME* kernel, FILETIME* user) {
  if (h != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  qelproc::TTaskTicks task;
  uint64_t boot = 0;
  if (!qelproc::ParsePidStat(qelproc::ReadProcFile("/proc/self/stat"), task) ||
      !qelproc::ParseBootTime(qelproc::ReadProcFile("/proc/stat"), boot)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The start time counts from boot, so boot time in seconds and the Unix epoch offset are added
  // to make it a point in time. Kernel and user times are durations and get no offset.
  SetFileTime(creation, kUnixEpochAsFileTime + boot * 10000000ull + TicksTo100ns(task.ui64StartTime));
  // The process asking is still running, so it has no exit time.
  SetFileTime(exitTime, 0);
  SetFileTime(kernel, TicksTo100ns(task.ui64System));
  SetFileTime(user, TicksTo100ns(task.ui64User));
  return TRUE;
}

BOOL GetProcessMemoryInfo(HANDLE h, PROCESS_MEMORY_COUNTERS* pmc, DWORD cb) {
  if (h != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (pmc == nullptr || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::string status = qelproc::ReadProcFile("/proc/self/status");
  uint64_t peak = 0, rss = 0, vm = 0, vmPeak = 0;
  // The two working-set figures are required. VmSize and VmPeak below are optional, and their
  // parse results are ignored.
  if (!qelproc::ParseKbField(status, "VmHWM", peak) || !qelproc::ParseKbField(status, "VmRSS", rss)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  qelproc::ParseKbField(status, "VmSize", vm);
  qelproc::ParseKbField(status, "VmPeak", vmPeak);
  std::memset(pmc, 0, sizeof *pmc);
  pmc->cb = sizeof *pmc;
  pmc->PeakWorkingSetSize = peak;
  pmc->WorkingSetSize = rss;
  pmc->PagefileUsage = vm;
  pmc->PeakPagefileUsage = vmPeak;
  return TRUE;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* ms) {
  if (ms == nullptr || ms->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string info = qelproc::ReadProcFile("/proc/meminfo");
  uint64_t total = 0, avail = 0, swapTotal = 0, swapFree = 0;
  // A zero total is refused as well, because the load percentage divides by it.
  if (!qelproc::ParseKbField(info, "MemTotal", total) || total == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!qelproc::ParseKbField(info, "MemAvailable", avail)) {
    // Kernels before 3.14 lack MemAvailable.
    uint64_t memFree = 0, cached = 0, buffers = 0;
    qelproc::ParseKbField(info, "MemFree", memFree);
    qelproc::ParseKbField(info, "Cached", cached);
    qelproc::ParseKbField(info, "Buffers", buffers);
    avail = memFree + cached + buffers;
  }
  // The fallback sum can be an overestimate; without this cap the unsigned total - avail below
  // could wrap.
  if (avail > total) avail = total;
  qelproc::ParseKbField(info, "SwapTotal", swapTotal);
  qelproc::ParseKbField(info, "SwapFree", swapFree);

  // The user address space, or the address-space limit when one is set.
  uint64_t totalVirtual = 0x00007FFFFFFF0000ull;
  rlimit lim{};
  // A limit counts only when it is lower than the full user address space.
  if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && uint64_t(lim.rlim_cur) < totalVirtual)
    totalVirtual = uint64_t(lim.rlim_cur);
  uint64_t used = 0;
  qelproc::ParseKbField(qelproc::ReadProcFile("/proc/self/status"), "VmSize", used);

  // The length is saved because the memset clears the whole record, including the caller's
  // dwLength.
  DWORD length = ms->dwLength;
  std::memset(ms, 0, sizeof *ms);
  ms->dwLength = length;
  // With 16 GB in total and 4 GB available this gives 12 * 100 / 16 = 75 percent.
  ms->dwMemoryLoad = DWORD((total - avail) * 100 / total);
  ms->ullTotalPhys = total;
  ms->ullAvailPhys = avail;
  ms->ullTotalPageFile = total + swapTotal;
  ms->ullAvailPageFile = avail + (swapFree < swapTotal ? swapFree : swapTotal);
  ms->ullTotalVirtual = totalVirtual;
  ms->ullAvailVirtual = used < totalVirtual ? totalVirtual - used : 0;
  ms->ullAvailExtendedVirtual = 0;
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (lpFilename == nullptr || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::string path;
  if (hModule != nullptr) {
    link_map* lm = nullptr;
    // The module handle is used as a dlopen handle, whose link map holds the path the object was
    // loaded from.
    if (::dlinfo(hModule, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    path = lm->l_name != nullptr ? lm->l_name : "";
  }
  // The main program's link map has an empty name.
  if (path.empty()) path = ExecutablePath();
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::u16string wide = Utf8ToUtf16(path);
  // The terminator needs a unit too: a 10-unit path with nSize 10 is cut to 9 units plus the
  // terminator, and 10 is returned. A full copy returns less than nSize, so the two cases can be
  // told apart.
  if (wide.size() + 1 > nSize) {
    std::memcpy(lpFilename, wide.data(), (nSize - 1) * sizeof(char16_t));
    lpFilename[nSize - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, wide.data(), wide.size() * sizeof(char16_t));
  lpFilename[wide.size()] = 0;
  // Clears an older error, so a caller checking the last error for truncation is not misled.
  SetLastError(ERROR_SUCCESS);
  return DWORD(wide.size());
}

std::u16string PdhOwnProcessInstanceName() {
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // Only the last extension goes, so "a.b.c" becomes "a.b"; a leading dot is no extension, so
  // ".app" stays whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return Utf8ToUtf16(name);
}
