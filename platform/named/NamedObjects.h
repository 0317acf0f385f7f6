// Named mutexes, events and file mappings shared between processes, in place of the Windows
// named kernel objects. Each object is a POSIX shared-memory segment (mode 0600) named
// "/" + namespace + " " + the object's name; the namespace is $QEL_NAMED_NAMESPACE when set,
// else "qelu<uid>", so every user (and every test process that sets its own) is separate.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/Win32Types.h"

// The segment name an object name maps to (UTF-8, '/' in the name replaced by '\').
std::string NamedObjectShmName(std::u16string_view name);
// The namespace in effect now.
std::string NamedObjectNamespace();
// Removes the named object's segment; objects already open stay usable.
bool NamedObjectUnlink(std::u16string_view name);
// Removes every segment of the given namespace (test clean-up). Returns how many.
size_t NamedObjectUnlinkNamespace(const std::string& ns);

// A process-shared, recursive mutex whose owner may die: the next waiter gets it with
// WAIT_ABANDONED (acquired, the dead owner's state recovered), never a failure.
class TNamedMutex {
 public:
  TNamedMutex() = default;
  ~TNamedMutex() { Close(); }
  TNamedMutex(const TNamedMutex&) = delete;
  TNamedMutex& operator=(const TNamedMutex&) = delete;

  // Existing objects only.
  bool Open(std::u16string_view name);
  // Opens, or creates (not owned) when missing; *pCreated tells which.
  bool Create(std::u16string_view name, bool* pCreated = nullptr);
  // WAIT_OBJECT_0, WAIT_ABANDONED (acquired after a dead owner), WAIT_TIMEOUT or WAIT_FAILED.
  DWORD Wait(DWORD dwMilliseconds);
  bool Release();
  void Close();
  bool IsOpen() const { return pShared != nullptr; }

 private:
  struct TShared;
  TShared* pShared = nullptr;
  std::atomic<int> nHeld{0};  // waits through this object not yet released
};

// A process-shared event, auto-reset or manual.
class TNamedEvent {
 public:
  TNamedEvent() = default;
  ~TNamedEvent() { Close(); }
  TNamedEvent(const TNamedEvent&) = delete;
  TNamedEvent& operator=(const TNamedEvent&) = delete;

  bool Open(std::u16string_view name);
  // The reset mode and initial state apply only when the event is created here.
  bool Create(std::u16string_view name, bool bManualReset, bool bInitialState, bool* pCreated = nullptr);
  // WAIT_OBJECT_0 (an auto-reset event is reset by the waiter it releases), WAIT_TIMEOUT, WAIT_FAILED.
  DWORD Wait(DWORD dwMilliseconds);
  bool Set();
  bool Reset();
  void Close();
  bool IsOpen() const { return pShared != nullptr; }

 private:
  struct TShared;
  TShared* pShared = nullptr;
};

// A named shared-memory block mapped whole. New blocks are zero-filled.
class TNamedMapping {
 public:
  TNamedMapping() = default;
  ~TNamedMapping() { Close(); }
  TNamedMapping(const TNamedMapping&) = delete;
  TNamedMapping& operator=(const TNamedMapping&) = delete;

  bool Open(std::u16string_view name);
  // An existing block keeps its own size (Size() tells it), as an existing mapping does.
  bool Create(std::u16string_view name, size_t size, bool* pCreated = nullptr);
  void Close();
  // Unmaps, but leaves the address range readable (zero pages), for callers that may still
  // read the view without a lock while it goes away.
  void CloseKeepingAddressReadable();
  uint8_t* Data() const { return pData; }
  size_t Size() const { return nSize; }
  bool IsOpen() const { return pData != nullptr; }

 private:
  uint8_t* pData = nullptr;
  size_t nSize = 0;
};
