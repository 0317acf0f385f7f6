// Internal: the kernel-object base behind HANDLE. Only platform code includes this.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/win32/Win32Types.h"

struct TWin32Object {
  TWin32Object() = default;
  TWin32Object(const TWin32Object&) = delete;
  TWin32Object& operator=(const TWin32Object&) = delete;
  virtual ~TWin32Object() = default;

  // Called with Win32WaitMutex() held. Waitable objects override both.
  virtual bool IsSignaledLocked() const { return false; }
  virtual void ConsumeLocked() {}
  virtual bool IsWaitable() const { return false; }
  // Pseudo handles (the current thread or process) are never freed by CloseHandle.
  virtual bool IsPseudo() const { return false; }

  void AddRef() { lRefs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (lRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<long> lRefs{1};
};

// All waitable state changes happen under one mutex and wake one condition variable, so that
// waits on several objects at once stay simple and exact.
std::mutex& Win32WaitMutex();
void Win32NotifyWaiters();
