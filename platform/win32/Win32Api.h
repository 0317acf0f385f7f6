// The Win32 calls the engine uses: errors, events, threads, critical sections, waits,
// tick counts, files with share modes, the C runtime's rand, and a non-blocking message box.
#pragma once
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/win32/Win32Types.h"

// ---- errors (thread-local, like the original)
DWORD GetLastError();
void SetLastError(DWORD dwError);
// Maps an errno value to the nearest Win32 error code.
DWORD Win32ErrorFromErrno(int err);

// ---- handles and waits
BOOL CloseHandle(HANDLE h);
DWORD WaitForSingleObject(HANDLE h, DWORD dwMilliseconds);
// bWaitAll false: index of the first signalled object (WAIT_OBJECT_0 + i).
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

// ---- events (unnamed; named objects live in platform/named)
HANDLE CreateEventW(void* lpAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);

// ---- threads
using LPTHREAD_START_ROUTINE = DWORD (*)(void* lpParameter);
#define CREATE_SUSPENDED 0x4u
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define STILL_ACTIVE 259u
// The handle is signalled when the thread has returned.
HANDLE CreateThread(void* lpAttributes, size_t dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress, void* lpParameter,
                    DWORD dwCreationFlags, DWORD* lpThreadId);
DWORD ResumeThread(HANDLE h);
BOOL GetExitCodeThread(HANDLE h, DWORD* lpExitCode);
BOOL SetThreadPriority(HANDLE h, int nPriority);
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// ---- critical sections (recursive)
struct CRITICAL_SECTION {
  std::recursive_mutex* pMutex = nullptr;
};
void InitializeCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);

// ---- time
void Sleep(DWORD dwMilliseconds);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// Monotonic counter; the frequency is fixed for the process.
BOOL QueryPerformanceCounter(LONGLONG* lpCount);
BOOL QueryPerformanceFrequency(LONGLONG* lpFrequency);

// ---- files
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
// Opens by a UTF-16 path; a path that is not well-formed UTF-16 fails with ERROR_INVALID_NAME.
// Share modes are enforced between the handles of this process.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void* lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE h, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead, void* lpOverlapped);
BOOL WriteFile(HANDLE h, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               void* lpOverlapped);
BOOL SetFilePointerEx(HANDLE h, LONGLONG liDistanceToMove, LONGLONG* lpNewFilePointer, DWORD dwMoveMethod);
BOOL GetFileSizeEx(HANDLE h, LONGLONG* lpFileSize);
BOOL SetEndOfFile(HANDLE h);
BOOL FlushFileBuffers(HANDLE h);
BOOL DeleteFileW(LPCWSTR lpFileName);
BOOL CreateDirectoryW(LPCWSTR lpPathName, void* lpSecurityAttributes);
BOOL MoveFileW(LPCWSTR lpExisting, LPCWSTR lpNew);
#define MOVEFILE_REPLACE_EXISTING 0x1u
#define MOVEFILE_WRITE_THROUGH 0x8u
// Renames within one file system. MOVEFILE_REPLACE_EXISTING replaces an existing regular file (nothing
// else); MOVEFILE_WRITE_THROUGH makes the file and the rename durable (fsync of the file and its folder)
// before it returns.
BOOL MoveFileExW(LPCWSTR lpExisting, LPCWSTR lpNew, DWORD dwFlags);
// Copies a regular file with its mode and times. With bFailIfExists an existing destination fails
// with ERROR_FILE_EXISTS; otherwise it is replaced. The bytes go to a new file in the destination's
// folder that takes the destination's name only when complete, so a failed copy leaves the
// destination (and other names of it) as it was. A destination that is the source itself, by any
// name: ERROR_SHARING_VIOLATION, nothing written.
BOOL CopyFileW(LPCWSTR lpExisting, LPCWSTR lpNew, BOOL bFailIfExists);
// A second name lpFileName for the file lpExistingFileName (no security attributes here). An
// existing lpFileName: ERROR_ALREADY_EXISTS; another file system: ERROR_NOT_SAME_DEVICE; a missing
// source: ERROR_FILE_NOT_FOUND, a missing folder of either: ERROR_PATH_NOT_FOUND; a folder as the
// source: ERROR_ACCESS_DENIED.
BOOL CreateHardLinkW(LPCWSTR lpFileName, LPCWSTR lpExistingFileName, void* lpSecurityAttributes);
// The C runtime's wide fopen: the path and mode are UTF-16; null (errno set) for a path that is not
// well-formed UTF-16.
FILE* _wfopen(LPCWSTR path, LPCWSTR mode);

// ---- UTF-16 at the OS boundary
// Strict conversion: false on an unpaired surrogate (such a name names no file here).
bool Utf16ToUtf8Strict(std::u16string_view text, std::string& out);
// Replacing conversion: unpaired surrogates become U+FFFD, as the system converter does.
std::string Utf16ToUtf8(std::u16string_view text);
// Invalid UTF-8 sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// ---- C runtime
// The original runtime's 15-bit generator: seed = seed * 214013 + 2531011, result bits 16..30.
// Each thread has its own seed, starting at 1.
int Win32Rand();
void Win32Srand(unsigned int seed);
#define WIN32_RAND_MAX 0x7FFF

// ---- message boxes never block: the text is logged, counted and handed to the host's hook.
using TMessageBoxHook = std::function<void(const std::u16string& text, const std::u16string& caption, UINT type)>;
using TMessageBoxLogSink = void (*)(const std::u16string& text, const std::u16string& caption);
int MessageBoxW(void* hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
void SetMessageBoxHook(TMessageBoxHook hook);
void SetMessageBoxLogSink(TMessageBoxLogSink sink);
uint64_t GetMessageBoxCount();
// There is no system sound here: the beep is counted.
BOOL MessageBeep(UINT uType);
uint64_t GetMessageBeepCount();
