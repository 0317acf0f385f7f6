/*
 * Checks the Win32 emulation calls for events, threads, random numbers and files through their
 * return values and last-error codes. Each test creates its own handles and closes them before it
 * ends. The order of calls matters, because a wait can consume a signal and an open handle decides
 * what later opens and deletes may do.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "platform/win32/Win32Api.h"
#include "tests/support/Fixtures.h"

TEST(Win32Events, AutoResetReleasesOneWaitManualStays) {
  HANDLE autoEv = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE manualEv = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
  // The first wait consumed the initial signal, so a second one with a zero timeout finds nothing.
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_OBJECT_0);
  ResetEvent(manualEv);
  EXPECT_EQ(WaitForSingleObject(manualEv, 20), WAIT_TIMEOUT);
  HANDLE both[2] = {autoEv, manualEv};
  SetEvent(manualEv);
  // The auto-reset event is still unsignalled, so only index 1 can satisfy the wait.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Waiting for all fails because the auto-reset event is not set, even though the manual one is.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  CloseHandle(autoEv);
  CloseHandle(manualEv);
}

static DWORD SetAndReturn(void* p) {
  static_cast<std::atomic<int>*>(p)->store(7);
  return 42;
}

TEST(Win32Threads, HandleSignalsOnExitWithCode) {
  std::atomic<int> v{0};
  DWORD tid = 0;
  // A suspended start gives the next checks a thread that certainly has not run: the 30 ms wait
  // times out and the value is still 0.
  HANDLE t = CreateThread(nullptr, 0, SetAndReturn, &v, CREATE_SUSPENDED, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
  EXPECT_EQ(v.load(), 0);
  ResumeThread(t);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(v.load(), 7);
  CloseHandle(t);
}

TEST(Win32Rand, MatchesTheOriginalRuntimeSequence) {
  Win32Srand(1);
  // First values of the original runtime with the default seed.
  EXPECT_EQ(Win32Rand(), 41);
  EXPECT_EQ(Win32Rand(), 18467);
  EXPECT_EQ(Win32Rand(), 6334);
  EXPECT_EQ(Win32Rand(), 26500);
}

TEST(Win32Files, ShareModesAndDeleteSharing) {
  qeltest::TempDir dir;
  std::u16string path = dir.FileW("a.bin");
  // This handle shares reading only, which is what refuses the second writer below.
  HANDLE w = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  EXPECT_TRUE(WriteFile(w, "hello", 5, &put, nullptr));
  EXPECT_EQ(put, 5u);
  // A second writer is refused; a reader that shares writing is admitted.
  EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE r = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  char buf[8] = {};
  DWORD got = 0;
  // Asking for 8 bytes of a 5-byte file succeeds and reports the shorter count.
  EXPECT_TRUE(ReadFile(r, buf, 8, &got, nullptr));
  EXPECT_EQ(got, 5u);
  // Neither open handle shares deletion, so the delete works only after both are closed.
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(r);
  CloseHandle(w);
  EXPECT_TRUE(DeleteFileW(path.c_str()));
  EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Win32Files, IllFormedUtf16NameIsRefused) {
  // 0xD800 is a high surrogate with no low surrogate after it, so the name has no valid UTF-8
  // form.
  const char16_t bad[] = {u'/', u't', u'm', u'p', u'/', 0xD800, u'x', 0};
  EXPECT_EQ(CreateFileW(bad, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST(Win32Files, DevicesAreNeverDeleted) {
  EXPECT_FALSE(DeleteFileW(u"/dev/null"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The return value alone would not prove that the device node survived, so the file system is
  // asked as well.
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}
