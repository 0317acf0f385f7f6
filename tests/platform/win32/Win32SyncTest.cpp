/*
 * Exercises event, wait, thread, critical-section, clock and random-number calls with real threads
 * and real time. Events belong to a local owner that closes them when the test body ends, while
 * thread handles are closed by hand. Tests that start threads first set up the shared handle or
 * lock, then signal or release it, and check results after a join or a wait. Time limits are tight
 * below and loose above, so a busy machine does not fail them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/win32/Win32Api.h"

namespace {

using TClock = std::chrono::steady_clock;
double MsSince(TClock::time_point t0) { return std::chrono::duration<double, std::milli>(TClock::now() - t0).count(); }

// Owns its events and closes each one once on destruction. Keep it as a local and don't copy it,
// because a copy would close the same handles again.
struct TEvents {
  std::vector<HANDLE> h;
  ~TEvents() {
    for (HANDLE e : h) CloseHandle(e);
  }
  // The handle returned stays owned here, so callers must not close it. A failed creation is
  // stored as null and not reported.
  HANDLE Add(bool manual, bool initial) {
    h.push_back(CreateEventW(nullptr, manual, initial, nullptr));
    return h.back();
  }
};

// Passes the argument back as the exit code, keeping only its low 32 bits.
DWORD ReturnParam(void* p) { return DWORD(reinterpret_cast<uintptr_t>(p)); }

// Has no timeout, so a test must set the event for this thread to end.
DWORD WaitForEventThenReturn7(void* p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 7;
}

}  // namespace

TEST(Win32Waits, TimeoutsLastAboutTheirTime) {
  TEvents ev;
  HANDLE e = ev.Add(false, false);
  for (DWORD ms : {0u, 30u, 120u}) {
    auto t0 = TClock::now();
    // Nothing sets the event, so each wait must run out; 0 ms is a pure poll.
    EXPECT_EQ(WaitForSingleObject(e, ms), WAIT_TIMEOUT);
    double took = MsSince(t0);
    std::printf("wait %u ms took %.1f ms\n", ms, took);
    // For 30 ms the accepted range is 29 to under 530 ms: 1 ms for clock rounding, 500 ms for late
    // scheduling.
    EXPECT_GE(took, double(ms) - 1.0);
    EXPECT_LT(took, double(ms) + 500.0);
  }
}

TEST(Win32Waits, SetFromAnotherThreadEndsTheWaitEarly) {
  TEvents ev;
  HANDLE e = ev.Add(false, false);
  std::thread setter([e] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(e);
  });
  auto t0 = TClock::now();
  // The signal comes after about 50 ms. A wait that missed it would time out at 10 s and fail here
  // rather than hang.
  EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0);
  EXPECT_LT(MsSince(t0), 5000.0);
  setter.join();
  // The auto-reset event released that one wait and is clear again.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Win32Waits, AutoResetReleasesExactlyOneOfManyWaiters) {
  TEvents ev;
  HANDLE e = ev.Add(false, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      // The timeout lets the three waiters that get nothing finish, so the joins return.
      if (WaitForSingleObject(e, 400) == WAIT_OBJECT_0) ++released;
    });
  // Gives the waiters time to block, so that one signal meets several of them at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SetEvent(e);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 1);
}

TEST(Win32Waits, WaitAnyGivesTheLowestSignalledIndex) {
  TEvents ev;
  HANDLE a = ev.Add(false, false), b = ev.Add(false, true), c = ev.Add(true, true);
  HANDLE hs[3] = {a, b, c};
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);  // consumes b
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);  // c is manual: stays
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
  SetEvent(a);
  // Both a (index 0) and c (index 2) are signalled now, and the lower index wins.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 0);
}

TEST(Win32Waits, WaitAllTakesNothingUntilEverythingIsSignalled) {
  TEvents ev;
  HANDLE a = ev.Add(false, true), b = ev.Add(true, false);
  HANDLE hs[2] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 30), WAIT_TIMEOUT);
  // The unsatisfied wait did not consume the auto-reset event.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  // The check above consumed a, so it is set again; the wait-all then depends only on b.
  SetEvent(a);
  std::thread setter([b] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    SetEvent(b);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 10000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);   // consumed by the wait
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // manual: still set
}

TEST(Win32Waits, BadArgumentsFail) {
  TEvents ev;
  HANDLE a = ev.Add(false, false);
  HANDLE withNull[2] = {a, nullptr};
  struct TCase {
    DWORD n;
    const HANDLE* hs;
  };
  // In order: a zero count, a null array, and a null handle behind a valid one.
  const TCase cases[] = {{0, withNull}, {1, nullptr}, {2, withNull}};
  for (const TCase& c : cases) EXPECT_EQ(WaitForMultipleObjects(c.n, c.hs, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Global\\named"), nullptr);
}

TEST(Win32Threads, ExitCodesOfManyThreads) {
  std::vector<HANDLE> threads;
  for (uintptr_t i = 0; i < 24; ++i) {
    // Exit codes run 3, 1003, 2003 up to 23003, all different, so a code reported for the wrong
    // thread shows up.
    HANDLE t = CreateThread(nullptr, 0, ReturnParam, reinterpret_cast<void*>(i * 1000 + 3), 0, nullptr);
    ASSERT_NE(t, nullptr);
    threads.push_back(t);
  }
  // Wait-all over thread handles.
  ASSERT_EQ(WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, 20000), WAIT_OBJECT_0);
  for (size_t i = 0; i < threads.size(); ++i) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(threads[i], &code));
    EXPECT_EQ(code, DWORD(i * 1000 + 3));
    // A finished thread stays signalled.
    EXPECT_EQ(WaitForSingleObject(threads[i], 0), WAIT_OBJECT_0);
    CloseHandle(threads[i]);
  }
}

TEST(Win32Threads, StillActiveWhileRunning) {
  TEvents ev;
  HANDLE go = ev.Add(true, false);
  DWORD tid = 0;
  HANDLE t = CreateThread(nullptr, 0, WaitForEventThenReturn7, go, 0, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, GetCurrentThreadId());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  // The thread cannot have finished, since it needs the event that is set only further down.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(ResumeThread(t), 0u);  // never suspended
  CloseHandle(t);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Win32Threads, HandleMayBeClosedBeforeTheThreadEnds) {
  TEvents ev;
  HANDLE go = ev.Add(true, false);
  HANDLE t = CreateThread(nullptr, 0, WaitForEventThenReturn7, go, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // Closing drops the handle only; the thread is still blocked and runs on.
  EXPECT_TRUE(CloseHandle(t));
  SetEvent(go);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread ends on its own
}

TEST(Win32Threads, PseudoHandleSurvivesClosing) {
  HANDLE self = GetCurrentThread();
  // Repeated closing shows that no reference is used up on the pseudo handle.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(CloseHandle(self));
  EXPECT_EQ(GetCurrentThread(), self);
  EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_FAILED);  // not waitable
}

TEST(Win32CriticalSection, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  // The attempt needs its own thread, because the owning thread would be let in recursively. A
  // successful entry is undone at once, and the join makes the result ready to read.
  auto otherCanEnter = [&cs] {
    bool got = false;
    std::thread t([&] {
      got = TryEnterCriticalSection(&cs) != FALSE;
      if (got) LeaveCriticalSection(&cs);
    });
    t.join();
    return got;
  };
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  EnterCriticalSection(&cs);
  EXPECT_FALSE(otherCanEnter());
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  // Three entries less two leaves is a depth of one, so other threads stay shut out until the last
  // leave.
  EXPECT_FALSE(otherCanEnter());
  LeaveCriticalSection(&cs);
  EXPECT_TRUE(otherCanEnter());
  // Counting under contention.
  int counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        EnterCriticalSection(&cs);
        // A plain int guarded only by the section; overlapping increments could lose counts and
        // end below 40000.
        ++counter;
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&cs);
}

TEST(Win32Time, TicksAndPerformanceCounterAdvanceTogether) {
  LONGLONG freq = 0, c0 = 0, c1 = 0;
  ASSERT_TRUE(QueryPerformanceFrequency(&freq));
  // One count is 100 ns, so 60 ms is 600,000 counts.
  EXPECT_EQ(freq, 10000000);
  ULONGLONG t0 = GetTickCount64();
  DWORD d0 = GetTickCount();
  // Read after the ticks here and before them at the end, so the tick interval encloses the
  // counter interval and the two can be compared closely.
  ASSERT_TRUE(QueryPerformanceCounter(&c0));
  ULONGLONG last = t0;
  for (int i = 0; i < 1000; ++i) {
    ULONGLONG t = GetTickCount64();
    EXPECT_GE(t, last);
    last = t;
  }
  Sleep(60);
  ASSERT_TRUE(QueryPerformanceCounter(&c1));
  ULONGLONG t1 = GetTickCount64();
  double qpcMs = double(c1 - c0) * 1000.0 / double(freq);
  std::printf("Sleep(60): ticks %llu ms, counter %.2f ms\n", (unsigned long long)(t1 - t0), qpcMs);
  EXPECT_GE(t1 - t0, 59u);
  EXPECT_GE(qpcMs, 59.0);
  EXPECT_LT(qpcMs, 2000.0);
  EXPECT_NEAR(double(t1 - t0), qpcMs, 2.0);
  // The 32-bit count is the low half of the 64-bit one.
  DWORD d1 = GetTickCount();
  // Unsigned subtraction stays right across a 32-bit wrap: 0x2C - 0xFFFFFFF0 gives 60. A
  // difference of 1 allows for a tick between the two calls.
  EXPECT_LE(DWORD(GetTickCount64()) - d1, 1u);
  EXPECT_GE(d1 - d0, 59u);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

TEST(Win32Rand, EachThreadStartsAtSeedOneAndSrandRestarts) {
  Win32Srand(7);
  const int a = Win32Rand();
  int fresh[3] = {};
  std::thread t([&] {
    for (int& v : fresh) v = Win32Rand();
  });
  t.join();
  // This thread never seeds, so its values must not follow from the seed 7 set on the main thread.
  EXPECT_EQ(fresh[0], 41);
  EXPECT_EQ(fresh[1], 18467);
  EXPECT_EQ(fresh[2], 6334);
  Win32Srand(7);
  EXPECT_EQ(Win32Rand(), a);
  // Values stay within the 15-bit range over a long run.
  int maxSeen = 0;
  for (int i = 0; i < 100000; ++i) maxSeen = std::max(maxSeen, Win32Rand());
  EXPECT_LE(maxSeen, WIN32_RAND_MAX);
  // With even spread, about 305 of the 100,000 draws fall in the top 100 values, so missing them
  // all is very unlikely.
  EXPECT_GT(maxSeen, WIN32_RAND_MAX - 100);
}
