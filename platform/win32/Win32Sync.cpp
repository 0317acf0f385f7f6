/*
 * Implements events, threads, waits, critical sections, last-error and clocks on top of the C++
 * and POSIX primitives. Event and thread state changes under the one wait mutex, and changes that
 * can satisfy a wait then wake the one shared condition variable. A wait checks its objects under
 * that mutex, sleeps, and checks again after a wake-up. Handles are counted object pointers:
 * CloseHandle drops one reference, and a running thread holds its own.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32Object.h"

namespace {

std::condition_variable& WaitCv() {
  // Never destroyed: detached threads may still notify while the process exits.
  static auto* cv = new std::condition_variable;
  return *cv;
}

thread_local DWORD tlsLastError = 0;

// A manual-reset event stays signaled until ResetEvent. An auto-reset one is cleared by
// ConsumeLocked as part of the wait it satisfies, so one SetEvent releases one waiter.
struct TWin32Event final : TWin32Object {
  bool bManual;
  bool bSignaled;
  TWin32Event(bool manual, bool initial) : bManual(manual), bSignaled(initial) {}
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked() const override { return bSignaled; }
  void ConsumeLocked() override {
    if (!bManual) bSignaled = false;
  }
};

// The flags and the exit code are guarded by the wait mutex. The object is signaled once bDone is
// set and stays so, since ConsumeLocked is not overridden.
struct TWin32Thread final : TWin32Object {
  std::thread thread;
  bool bDone = false;
  bool bStarted = false;
  DWORD dwExitCode = STILL_ACTIVE;
  DWORD dwThreadId = 0;
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked() const override { return bDone; }
};

struct TCurrentThreadPseudo final : TWin32Object {
  bool IsPseudo() const override { return true; }
};

bool IsRealHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Returns the index of the satisfying object, or -1 while not satisfied.
int CheckWaitLocked(DWORD n, const HANDLE* hs, bool all) {
  if (all) {
    // The objects are checked first and consumed afterwards, so a wait that is not yet satisfied
    // takes no auto-reset event away from other waiters.
    for (DWORD i = 0; i < n; ++i)
      if (!hs[i]->IsSignaledLocked()) return -1;
    for (DWORD i = 0; i < n; ++i) hs[i]->ConsumeLocked();
    return 0;
  }
  for (DWORD i = 0; i < n; ++i) {
    if (hs[i]->IsSignaledLocked()) {
      hs[i]->ConsumeLocked();
      return int(i);
    }
  }
  return -1;
}

}  // namespace

std::mutex& Win32WaitMutex() {
  static std::mutex m;
  return m;
}

void Win32NotifyWaiters() { WaitCv().notify_all(); }

DWORD GetLastError() { return tlsLastError; }
void SetLastError(DWORD e) { tlsLastError = e; }

BOOL CloseHandle(HANDLE h) {
  if (!IsRealHandle(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!h->IsPseudo()) h->Release();
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD n, const HANDLE* hs, BOOL all, DWORD ms) {
  if (n == 0 || hs == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Handles are checked before locking. The pseudo handle from GetCurrentThread is not waitable
  // and fails here.
  for (DWORD i = 0; i < n; ++i) {
    if (!IsRealHandle(hs[i]) || !hs[i]->IsWaitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  std::unique_lock<std::mutex> lock(Win32WaitMutex());
  // Checking before sleeping catches objects that are signaled already, for which no further
  // notification would come. With ms 0 the call is a pure poll.
  int idx = CheckWaitLocked(n, hs, all != FALSE);
  if (idx >= 0) return WAIT_OBJECT_0 + DWORD(idx);
  if (ms == 0) return WAIT_TIMEOUT;
  // Fixed once, so wake-ups meant for other waits do not prolong this one.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (ms == INFINITE) {
      WaitCv().wait(lock);
    } else if (WaitCv().wait_until(lock, deadline) == std::cv_status::timeout) {
      // A state change may arrive together with the timeout, so the objects get one last check.
      idx = CheckWaitLocked(n, hs, all != FALSE);
      return idx >= 0 ? WAIT_OBJECT_0 + DWORD(idx) : WAIT_TIMEOUT;
    }
    idx = CheckWaitLocked(n, hs, all != FALSE);
    if (idx >= 0) return WAIT_OBJECT_0 + DWORD(idx);
  }
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

HANDLE CreateEventW(void*, BOOL manual, BOOL initial, LPCWSTR name) {
  if (name != nullptr && name[0] != 0) {
    // Named events are shared with other processes and live in platform/named.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return new TWin32Event(manual != FALSE, initial != FALSE);
}

static BOOL SetEventState(HANDLE h, bool state) {
  auto* e = IsRealHandle(h) ? dynamic_cast<TWin32Event*>(h) : nullptr;
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(Win32WaitMutex());
    e->bSignaled = state;
  }
  // Waiters on different objects share the condition variable, so SetEvent must wake them all;
  // waking one could pick a thread that waits for something else.
  if (state) Win32NotifyWaiters();
  return TRUE;
}

BOOL SetEvent(HANDLE h) { return SetEventState(h, true); }
BOOL ResetEvent(HANDLE h) { return SetEventState(h, false); }

HANDLE CreateThread(void*, size_t, LPTHREAD_START_ROUTINE start, void* param, DWORD flags, DWORD* tid) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* t = new TWin32Thread();
  // The object starts with one reference for the returned handle. With this second one it survives
  // a CloseHandle while the thread runs; if the thread cannot be started, both are released below.
  t->AddRef();  // the running thread's own reference
  t->bStarted = (flags & CREATE_SUSPENDED) == 0;
  std::mutex idMutex;
  std::condition_variable idCv;
  bool idReady = false;
  try {
    t->thread = std::thread([t, start, param, &idMutex, &idCv, &idReady] {
      {
        std::lock_guard<std::mutex> l(idMutex);
        t->dwThreadId = GetCurrentThreadId();
        idReady = true;
        // Notified under the lock: the creator's locals live until it re-acquires it.
        idCv.notify_all();
      }
      {
        std::unique_lock<std::mutex> lock(Win32WaitMutex());
        // A suspended thread parks here, after publishing its id, until ResumeThread sets
        // bStarted.
        WaitCv().wait(lock, [t] { return t->bStarted; });
      }
      DWORD code = start(param);
      {
        // The exit code and bDone change together under the mutex, so a waiter that sees the
        // thread finished also reads its final code.
        std::lock_guard<std::mutex> lock(Win32WaitMutex());
        t->dwExitCode = code;
        t->bDone = true;
      }
      Win32NotifyWaiters();
      t->Release();
    });
  } catch (...) {
    t->Release();
    t->Release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Completion is tracked by bDone rather than by join, so the std::thread is detached; destroying
  // it while joinable would terminate the process.
  t->thread.detach();
  {
    // The new thread uses idMutex, idCv and idReady on this stack, so the function must not return
    // before the id has been published.
    std::unique_lock<std::mutex> l(idMutex);
    idCv.wait(l, [&] { return idReady; });
  }
  if (tid != nullptr) *tid = t->dwThreadId;
  return t;
}

DWORD ResumeThread(HANDLE h) {
  auto* t = IsRealHandle(h) ? dynamic_cast<TWin32Thread*>(h) : nullptr;
  if (t == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return DWORD(-1);
  }
  bool was;
  {
    std::lock_guard<std::mutex> lock(Win32WaitMutex());
    was = t->bStarted;
    t->bStarted = true;
  }
  Win32NotifyWaiters();
  // Returns the former suspend count: 1 if the thread was held, 0 if it was already running.
  return was ? 0 : 1;
}

BOOL GetExitCodeThread(HANDLE h, DWORD* code) {
  auto* t = IsRealHandle(h) ? dynamic_cast<TWin32Thread*>(h) : nullptr;
  if (t == nullptr || code == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Win32WaitMutex());
  *code = t->dwExitCode;
  return TRUE;
}

BOOL SetThreadPriority(HANDLE h, int) {
  // Priorities need privileges on Linux; scheduling stays the default.
  return h != nullptr ? TRUE : FALSE;
}

HANDLE GetCurrentThread() {
  static TCurrentThreadPseudo pseudo;
  return &pseudo;
}

DWORD GetCurrentThreadId() {
  // Cached per thread, so the system call is made once per thread.
  thread_local DWORD tid = DWORD(::syscall(SYS_gettid));
  return tid;
}

DWORD GetCurrentProcessId() { return DWORD(::getpid()); }

// The mutex is recursive because a thread may enter a critical section it already owns, leaving it
// as many times.
void InitializeCriticalSection(CRITICAL_SECTION* cs) { cs->pMutex = new std::recursive_mutex(); }
void EnterCriticalSection(CRITICAL_SECTION* cs) { cs->pMutex->lock(); }
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) { return cs->pMutex->try_lock() ? TRUE : FALSE; }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { cs->pMutex->unlock(); }
void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  delete cs->pMutex;
  cs->pMutex = nullptr;
}

void Sleep(DWORD ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

static uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

ULONGLONG GetTickCount64() { return MonotonicNs() / 1000000ull; }
// Truncation to 32 bits makes the value wrap after about 49.7 days.
DWORD GetTickCount() { return DWORD(GetTickCount64()); }

// Counts in 100 ns steps, which matches the 10,000,000 per second that QueryPerformanceFrequency
// reports; the two must change together.
BOOL QueryPerformanceCounter(LONGLONG* c) {
  if (c == nullptr) return FALSE;
  *c = LONGLONG(MonotonicNs() / 100ull);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LONGLONG* f) {
  if (f == nullptr) return FALSE;
  *f = 10000000;
  return TRUE;
}
