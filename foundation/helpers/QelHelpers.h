// Small helpers shared across the engine: a critical-section holder, wide formatting, the file
// probe, the two UTF-16 to UTF-8 encoders and the library's module handle.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/Win32Api.h"

// Leaves a critical section that its owner has already entered, at the end of the scope or at
// Release, whichever comes first.
class TCriticalSectionLock {
 public:
  explicit TCriticalSectionLock(CRITICAL_SECTION* pSection) : pSection(pSection) {}
  ~TCriticalSectionLock() { Release(); }
  TCriticalSectionLock(const TCriticalSectionLock&) = delete;
  TCriticalSectionLock& operator=(const TCriticalSectionLock&) = delete;
  void Release() {
    if (pSection != nullptr) {
      CRITICAL_SECTION* p = pSection;
      pSection = nullptr;
      LeaveCriticalSection(p);
    }
  }

 private:
  CRITICAL_SECTION* pSection;
};

std::u16string IntToWideString(int value);

// The original runtime's wide printf rules: %s takes a UTF-16 string, %S a narrow one,
// %I64d/%I64u/%I64x 64-bit values, 'l' 32 bits.
std::u16string FormatWideString(const char16_t* format, ...);
std::u16string FormatWideStringV(const char16_t* format, va_list args);

// The last-write time of the first file the path names (the last component may hold the wildcards
// * and ?), in local time: DOS date in the high 16 bits, DOS time in the low 16 bits. -1 for no
// match, a directory, or a time a DOS date cannot hold (before 1980 or after 2107).
int32_t GetFileDosDateTime(LPCWSTR path);
// Like GetFileDosDateTime, true when the first match is a file (not a directory), whatever its time.
bool FileExists(LPCWSTR path);
// The local time as a DOS date/time pair; false outside 1980..2107.
bool UnixTimeToDosDateTime(int64_t unixSeconds, uint16_t& dosDate, uint16_t& dosTime);

// Each 16-bit unit on its own: up to 0x7F one byte, up to 0x7FF two, every other unit (each half of
// a surrogate pair too) three. What the first open of a movie tries.
std::string WideToUtf8(std::u16string_view text);
// Proper UTF-8: surrogate pairs become four bytes, an unpaired surrogate U+FFFD.
std::string WideToUtf8Win32(std::u16string_view text);

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

// The engine library's own module (a dlopen handle of itself), set once at load before anything
// else of the library runs; null in programs that link the parts statically.
extern HINSTANCE ModuleInstanceHandle;
// Keeps the handle on process attach; TRUE for every reason.
BOOL DllMain(HINSTANCE hModule, DWORD dwReason, void* lpReserved);
