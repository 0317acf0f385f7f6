/*
 * Compares what the process and system information calls report with something the test can
 * measure or cause for itself: memory it has touched, CPU time from another clock, the current
 * time and the path of its own program. Sizes and times are read before and after a known change,
 * and the difference is checked with a margin, since the rest of the machine keeps running.
 * Refused arguments are checked by return value and, for several of them, by last error.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/pdh/ProcessInfo.h"
#include "platform/win32/Win32Api.h"

namespace {
// Joins the two 32-bit halves. The cast comes before the shift, because shifting a 32-bit value by
// 32 is undefined.
uint64_t FromFileTime(const FILETIME& ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
}  // namespace

TEST(ProcessInfo, WorkingSetFollowsTouchedMemory) {
  PROCESS_MEMORY_COUNTERS before{}, after{};
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before));
  EXPECT_GT(before.WorkingSetSize, 0u);
  EXPECT_GE(before.PeakWorkingSetSize, before.WorkingSetSize);
  const size_t size = 64u << 20;
  std::unique_ptr<char[]> block(new char[size]);
  // Writing to the block makes its pages resident, since freshly allocated memory need not count
  // until it is touched. Of the 64 MiB at least 32 must show up, which leaves room for other pages
  // being dropped meanwhile.
  std::memset(block.get(), 1, size);
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after));
  EXPECT_GE(after.WorkingSetSize, before.WorkingSetSize + size / 2);
  EXPECT_GE(after.PeakWorkingSetSize, after.WorkingSetSize);
  EXPECT_EQ(block[size - 1], 1);
}

TEST(ProcessInfo, ProcessPseudoHandleSurvivesClosing) {
  // The current process is named by a pseudo handle, so closing it succeeds, may be repeated, and
  // leaves it usable.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  PROCESS_MEMORY_COUNTERS pmc{};
  EXPECT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc));
}

TEST(ProcessInfo, RefusesOtherHandlesAndShortBuffers) {
  PROCESS_MEMORY_COUNTERS pmc{};
  EXPECT_FALSE(GetProcessMemoryInfo(nullptr, &pmc, sizeof pmc));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Eight bytes cannot hold the structure, so the size passed in has to be checked before anything
  // is filled in.
  EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), &pmc, 8));
  FILETIME a{}, b{}, c{}, d{};
  EXPECT_FALSE(GetProcessTimes(nullptr, &a, &b, &c, &d));
  MEMORYSTATUSEX ms{};
  EXPECT_FALSE(GlobalMemoryStatusEx(&ms));  // dwLength not set
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ProcessInfo, GlobalMemoryStatusIsConsistent) {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  ASSERT_TRUE(GlobalMemoryStatusEx(&ms));
  EXPECT_GT(ms.ullTotalPhys, 64ull << 20);
  EXPECT_LE(ms.ullAvailPhys, ms.ullTotalPhys);
  EXPECT_LE(ms.dwMemoryLoad, 100u);
  EXPECT_GE(ms.ullTotalPageFile, ms.ullTotalPhys);
  EXPECT_GT(ms.ullTotalVirtual, 0u);
  EXPECT_LT(ms.ullAvailVirtual, ms.ullTotalVirtual);
  // The load is the used share of physical memory.
  uint64_t load = (ms.ullTotalPhys - ms.ullAvailPhys) * 100 / ms.ullTotalPhys;
  // The division drops the fraction and the call may round differently, so 2 points of difference
  // are allowed.
  EXPECT_NEAR(double(ms.dwMemoryLoad), double(load), 2.0);
}

TEST(ProcessInfo, ProcessTimesAndSystemTime) {
  FILETIME now{}, created{}, exited{}, kernel{}, user1{}, user2{};
  GetSystemTimeAsFileTime(&now);
  // 100-ns units since 1601: time(nullptr) seconds later.
  uint64_t unixSeconds = (FromFileTime(now) - 116444736000000000ull) / 10000000ull;
  EXPECT_NEAR(double(unixSeconds), double(std::time(nullptr)), 2.0);
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user1));
  EXPECT_LE(FromFileTime(created), FromFileTime(now));
  EXPECT_GT(FromFileTime(created), FromFileTime(now) - 3600ull * 10000000ull);  // started within the hour
  // A process that is still running has no exit time yet.
  EXPECT_EQ(FromFileTime(exited), 0u);
  // Spin until this process has used 0.2 s of CPU (by another clock), however busy the machine is.
  FILETIME kernel1 = kernel;
  auto cpuSeconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  };
  double c0 = cpuSeconds();
  volatile uint64_t spin = 0;
  while (cpuSeconds() - c0 < 0.2) spin = spin + 1;
  double used = cpuSeconds() - c0;
  // This overwrites kernel, which is why the earlier value was kept in kernel1.
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user2));
  // Kernel and user time are added, because the loop spends time in both while it reads the clock.
  // Dividing by 1e7 turns 100-ns units into seconds.
  double spent = double(FromFileTime(user2) + FromFileTime(kernel) - FromFileTime(user1) - FromFileTime(kernel1)) / 1e7;
  std::printf("spun %.3f s of CPU, process times say %.3f s\n", used, spent);
  EXPECT_NEAR(spent, used, 0.05);
}

TEST(ProcessInfo, SystemInfoAndModuleName) {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
  EXPECT_EQ(si.dwPageSize % 4096u, 0u);
  char16_t path[4096];
  DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  ASSERT_GT(n, 0u);
  std::string p = Utf16ToUtf8(std::u16string_view(path, n));
  EXPECT_EQ(p.front(), '/');
  EXPECT_NE(p.find("test_platform_pdh"), std::string::npos);
  EXPECT_EQ(PdhOwnProcessInstanceName(), u"test_platform_pdh");
  char16_t small[5];
  // Five places hold four characters and the terminator. A result equal to the buffer size,
  // together with the error code, tells the caller that the path was cut.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small[4], 0);
  EXPECT_EQ(std::u16string(small), Utf8ToUtf16(p.substr(0, 4)));
}

TEST(ProcessInfo, ModuleFileNameOfALoadedLibrary) {
  // RTLD_NOLOAD yields a handle just when the library is already loaded, otherwise the next line
  // loads it. Either way one reference is taken, and dlclose gives it back.
  void* lib = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) lib = dlopen("libm.so.6", RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  char16_t path[4096];
  DWORD n = GetModuleFileNameW(lib, path, 4096);
  ASSERT_GT(n, 0u);
  std::string p = Utf16ToUtf8(std::u16string_view(path, n));
  EXPECT_NE(p.find("libm.so"), std::string::npos) << p;
  dlclose(lib);
  EXPECT_EQ(GetModuleFileNameW(nullptr, nullptr, 10), 0u);
}
