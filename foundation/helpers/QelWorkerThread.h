// A worker thread that is stopped by a flag and an event: the owner starts it, asks it to stop
// and joins it; the thread polls the flag and sleeps in steps that a stop request cuts short.
#pragma once
#include <atomic>

#include "platform/win32/Win32Api.h"

class TQelWorkerThread {
 public:
  TQelWorkerThread() : hStopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~TQelWorkerThread() {
    Join();
    if (hStopEvent != nullptr) CloseHandle(hStopEvent);
  }
  TQelWorkerThread(const TQelWorkerThread&) = delete;
  TQelWorkerThread& operator=(const TQelWorkerThread&) = delete;

  // Clears the stop request and starts the thread; false (GetLastError set) when it could not start.
  bool Launch(LPTHREAD_START_ROUTINE pEntry, void* pArgument) {
    bStop.store(false);
    if (hStopEvent != nullptr) ResetEvent(hStopEvent);
    hThread = CreateThread(nullptr, 0, pEntry, pArgument, 0, &dwThreadId);
    return hThread != nullptr;
  }
  // Asks the thread to stop and waits for it; nothing when none runs.
  void Join() {
    if (hThread == nullptr) return;
    bStop.store(true);
    if (hStopEvent != nullptr) SetEvent(hStopEvent);
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
    hThread = nullptr;
  }
  bool StopRequested() const { return bStop.load(); }
  bool Running() const { return hThread != nullptr; }
  // Sleeps up to ms, less when a stop is asked for.
  void IdleWait(DWORD ms) {
    if (hStopEvent != nullptr)
      WaitForSingleObject(hStopEvent, ms);
    else
      Sleep(ms);
  }

 private:
  std::atomic<bool> bStop{false};
  HANDLE hStopEvent;
  HANDLE hThread = nullptr;
  DWORD dwThreadId = 0;
};
