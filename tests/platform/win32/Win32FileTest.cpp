/*
 * Checks the Win32 file calls on a POSIX system: which opens may coexist, what last error a call
 * leaves, and what is on disk afterwards. Tests work in a temporary folder, act through the
 * wide-character calls and then look at the result by other means, such as reading the file back,
 * stat or a directory listing. The failure cases therefore check two things, the error code and
 * that nothing was changed or left behind. UTF-16 conversion and message boxes are tested here as
 * well, since they belong to the same layer.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/Win32Api.h"
#include "tests/support/Fixtures.h"

namespace {

// Shortens CreateFileW to the four arguments these tests vary. The caller closes the handle.
HANDLE Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

TEST(Win32Files, ShareModeTable) {
  qeltest::TempDir dir;
  std::u16string path = dir.FileW("s.bin");
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("s.bin"), "abc", 3));
  constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
  struct TCase {
    DWORD access1, share1, access2, share2;
    bool second;
  };
  // A second open succeeds when each side's access is covered by what the other side shares. In
  // the fourth row the second handle wants to write while the first shares reading alone, so it
  // fails. In the seventh the second handle does not share writing, which the first is already
  // doing, so it fails too. Handles opened with no access conflict with nothing, even where
  // sharing is 0.
  const TCase cases[] = {
      {R, SR, R, SR, true},          {R, SR, R, SR | SW, true},     {R, 0, R, SR | SW, false},
      {R, SR, W, SR | SW, false},    {R, SR | SW, W, SR, true},     {R, SR | SW, W, SR | SW, true},
      {W, SR, R, SR, false},         {W, SR, R, SR | SW, true},     {W, SR | SW, W, SR | SW, true},
      {R | W, SR, R, SR | SW, true}, {R | W, SR, R | W, SR | SW, false}, {0, 0, R | W, 0, true},
      {R | W, 0, 0, 0, true},
  };
  for (const TCase& c : cases) {
    HANDLE a = Open(path, c.access1, c.share1, OPEN_EXISTING);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = Open(path, c.access2, c.share2, OPEN_EXISTING);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second)
        << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
    if (b != INVALID_HANDLE_VALUE)
      CloseHandle(b);
    else
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(a);
  }
  // A refused open leaves no trace: once the first handle is closed anything opens.
  HANDLE a = Open(path, R | W, 0, OPEN_EXISTING);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // This refused open must not stay registered, or the reopening below, which shares nothing,
  // would fail as well.
  EXPECT_EQ(Open(path, R, SR | SW, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  CloseHandle(a);
  a = Open(path, R | W, 0, OPEN_EXISTING);
  EXPECT_NE(a, INVALID_HANDLE_VALUE);
  CloseHandle(a);
}

TEST(Win32Files, DispositionsAndAlreadyExists) {
  qeltest::TempDir dir;
  struct TCase {
    DWORD disposition;
    // An empty string means an existing file of length 0, which the dispositions treat differently
    // from no file.
    const char* before;  // nullptr: no file
    bool opens;
    DWORD lastError;
    long sizeAfter;
  };
  // CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file and still set ERROR_ALREADY_EXISTS,
  // which is how a caller learns that it was there. CREATE_ALWAYS cuts the 4 bytes of "data" to 0,
  // while OPEN_ALWAYS keeps them. Rows that do not open have no size to compare.
  const TCase cases[] = {
      {CREATE_NEW, nullptr, true, ERROR_SUCCESS, 0},
      {CREATE_NEW, "", false, ERROR_FILE_EXISTS, 0},
      {CREATE_ALWAYS, nullptr, true, ERROR_SUCCESS, 0},
      {CREATE_ALWAYS, "data", true, ERROR_ALREADY_EXISTS, 0},
      {CREATE_ALWAYS, "", true, ERROR_ALREADY_EXISTS, 0},
      {OPEN_ALWAYS, nullptr, true, ERROR_SUCCESS, 0},
      {OPEN_ALWAYS, "data", true, ERROR_ALREADY_EXISTS, 4},
      {OPEN_ALWAYS, "", true, ERROR_ALREADY_EXISTS, 0},
      {OPEN_EXISTING, nullptr, false, ERROR_FILE_NOT_FOUND, -1},
      {OPEN_EXISTING, "data", true, ERROR_SUCCESS, 4},
      {TRUNCATE_EXISTING, "data", true, ERROR_SUCCESS, 0},
      {TRUNCATE_EXISTING, nullptr, false, ERROR_FILE_NOT_FOUND, -1},
  };
  int i = 0;
  for (const TCase& c : cases) {
    // A file name per row, so no row finds what an earlier one left.
    std::string name = std::to_string(i++);
    name.append(".bin");
    if (c.before) {
      ASSERT_TRUE(qeltest::WriteWholeFile(dir.File(name), c.before, std::strlen(c.before)));
    }
    // A value no row expects, so a row with ERROR_SUCCESS proves that a successful open resets the
    // last error.
    SetLastError(12345);
    HANDLE h = Open(dir.FileW(name), GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << name;
    EXPECT_EQ(GetLastError(), c.lastError) << name;
    if (h != INVALID_HANDLE_VALUE) {
      LONGLONG size = -1;
      EXPECT_TRUE(GetFileSizeEx(h, &size));
      EXPECT_EQ(size, c.sizeAfter) << name;
      CloseHandle(h);
    }
  }
}

TEST(Win32Files, PointerSizeAndTruncation) {
  qeltest::TempDir dir;
  HANDLE h = Open(dir.FileW("p.bin"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  LONGLONG pos = -1, size = -1;
  struct TMove {
    LONGLONG distance;
    DWORD method;
    LONGLONG expected;
  };
  // Traced over 10 bytes: 2 from the start is 2, 3 further on is 5, 3 before the end is 7, and 7
  // back from there is 0.
  const TMove moves[] = {{2, FILE_BEGIN, 2}, {3, FILE_CURRENT, 5}, {-3, FILE_END, 7}, {-7, FILE_CURRENT, 0}};
  for (const TMove& m : moves) {
    ASSERT_TRUE(SetFilePointerEx(h, m.distance, &pos, m.method));
    EXPECT_EQ(pos, m.expected);
  }
  // The new position need not be asked for: a null pointer is accepted.
  ASSERT_TRUE(SetFilePointerEx(h, 7, nullptr, FILE_BEGIN));
  char buf[16] = {};
  // Asks for 16 bytes from offset 7 of 10 and gets 3, which is a success. The zeroed buffer
  // supplies the terminator for the string comparison.
  ASSERT_TRUE(ReadFile(h, buf, 16, &n, nullptr));
  EXPECT_EQ(n, 3u);
  EXPECT_STREQ(buf, "789");
  // At the end: success with nothing read.
  ASSERT_TRUE(ReadFile(h, buf, 16, &n, nullptr));
  EXPECT_EQ(n, 0u);
  // A position before the start of the file is refused.
  EXPECT_FALSE(SetFilePointerEx(h, -1, &pos, FILE_BEGIN));
  // 7 is none of the three move methods.
  EXPECT_FALSE(SetFilePointerEx(h, 0, &pos, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Writing past the end fills the gap with zeros.
  ASSERT_TRUE(SetFilePointerEx(h, 20, nullptr, FILE_BEGIN));
  ASSERT_TRUE(WriteFile(h, "X", 1, &n, nullptr));
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  // Offset 20 plus the one byte written there.
  EXPECT_EQ(size, 21);
  ASSERT_TRUE(SetFilePointerEx(h, 4, nullptr, FILE_BEGIN));
  // The file ends where the pointer stands, so it shrinks from 21 bytes to the first 4.
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size, 4);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  auto bytes = qeltest::ReadWholeFile(dir.File("p.bin"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123");
}

TEST(Win32Files, AccessIsEnforcedAndBadHandlesFail) {
  qeltest::TempDir dir;
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("r.bin"), "abc", 3));
  HANDLE r = Open(dir.FileW("r.bin"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  // Starts at 99 so that the 0 expected below must have been written by the failing call.
  DWORD n = 99;
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(n, 0u);
  CloseHandle(r);
  // Works because r was closed first: this handle shares nothing, so it could not coexist with a
  // reader.
  HANDLE w = Open(dir.FileW("r.bin"), GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  char c;
  EXPECT_FALSE(ReadFile(w, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(w);
  // An event is a live handle of the wrong kind, so the file calls have to check what a handle
  // refers to, not just whether it is open.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(ReadFile(ev, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, &c, 1, &n, nullptr));
  LONGLONG size;
  EXPECT_FALSE(GetFileSizeEx(ev, &size));
  CloseHandle(ev);
  // A folder is not a file.
  EXPECT_EQ(Open(Utf8ToUtf16(dir.Path()), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(Win32Files, MoveDeleteAndDirectories) {
  qeltest::TempDir dir;
  ASSERT_TRUE(CreateDirectoryW(dir.FileW("sub").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(dir.FileW("sub").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("a"), "1", 1));
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("b"), "2", 1));
  // MoveFileW does not replace an existing target. Replacing has to be requested through
  // MoveFileExW.
  EXPECT_FALSE(MoveFileW(dir.FileW("a").c_str(), dir.FileW("b").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileW(dir.FileW("a").c_str(), dir.FileW("sub/c").c_str()));
  // The move took "a" away, so deleting it reports a missing file.
  EXPECT_FALSE(DeleteFileW(dir.FileW("a").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A folder cannot be deleted as a file, and the code differs from the one for a missing name.
  EXPECT_FALSE(DeleteFileW(dir.FileW("sub").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Delete sharing lets a file go while it is open.
  HANDLE h = Open(dir.FileW("b"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(DeleteFileW(dir.FileW("b").c_str()));
  CloseHandle(h);
}

TEST(Win32Files, MoveNeedsDeleteSharingAndCrossesFileSystems) {
  qeltest::TempDir dir;
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("m"), "moved", 5));
  HANDLE h = Open(dir.FileW("m"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Renaming needs delete access, which the open handle does not share, so the move is refused
  // until it is closed.
  EXPECT_FALSE(MoveFileW(dir.FileW("m").c_str(), dir.FileW("n").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  EXPECT_FALSE(MoveFileW(dir.FileW("missing").c_str(), dir.FileW("n").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // /dev/shm is a file system of its own here: the move copies and removes the source.
  std::string shm = "/dev/shm/qelt-move-" + std::to_string(GetCurrentProcessId());
  // Clears what an earlier run with the same process id may have left, since a move does not
  // overwrite.
  std::remove(shm.c_str());
  ASSERT_TRUE(MoveFileW(dir.FileW("m").c_str(), Utf8ToUtf16(shm).c_str())) << GetLastError();
  auto bytes = qeltest::ReadWholeFile(shm);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "moved");
  // After a move across file systems the source must be gone, otherwise it was merely a copy.
  EXPECT_EQ(Open(dir.FileW("m"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  // Moves it back the other way, which also leaves /dev/shm clean.
  EXPECT_TRUE(MoveFileW(Utf8ToUtf16(shm).c_str(), dir.FileW("back").c_str()));
  EXPECT_EQ(qeltest::ReadWholeFile(dir.File("back")).size(), 5u);
}

TEST(Win32Files, MissingFolderIsPathNotFound) {
  qeltest::TempDir dir;
  EXPECT_EQ(Open(dir.FileW("no/such/file"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Open(dir.FileW("no/file"), GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // The folder exists and just the last name is missing, which gives a different code from the
  // missing folders above.
  EXPECT_EQ(Open(dir.FileW("file"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Win32Strings, Utf16AndUtf8RoundTrips) {
  struct TCase {
    std::u16string wide;
    std::string utf8;
  };
  // The texts cover UTF-8 sequences of one to four bytes. The last is a single character that
  // takes two UTF-16 units.
  const TCase cases[] = {
      {u"", ""}, {u"abc", "abc"}, {u"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD"}, {u"\U0001F600", "\xF0\x9F\x98\x80"},
  };
  for (const TCase& c : cases) {
    std::string out;
    EXPECT_TRUE(Utf16ToUtf8Strict(c.wide, out));
    EXPECT_EQ(out, c.utf8);
    EXPECT_EQ(Utf16ToUtf8(c.wide), c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.wide);
  }
  std::string out;
  // A low surrogate without its partner has no UTF-8 form, so the strict conversion reports
  // failure instead of replacing it.
  EXPECT_FALSE(Utf16ToUtf8Strict(std::u16string(1, char16_t(0xDE00)), out));
  // The lenient conversion puts U+FFFD in its place and keeps the "a" after it. The literal is
  // split because a hex escape would take the "a" in as another digit.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"a"), "\xEF\xBF\xBD" "a");
  // Overlong, surrogate, truncated and out-of-range sequences all become U+FFFD.
  struct TBad {
    std::string utf8;
    std::u16string wide;
  };
  // One replacement per bad byte: the two bytes C0 80 give two, and the four of F4 90 80 80 give
  // four. Good characters on either side survive.
  const TBad bad[] = {
      {"\xC0\x80", u"\uFFFD\uFFFD"}, {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"}, {"\xE4\xB8", u"\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, {"a\xFFz", u"a\uFFFDz"},
  };
  for (const TBad& b : bad) EXPECT_EQ(Utf8ToUtf16(b.utf8), b.wide);
}

TEST(Win32MessageBox, NeverBlocksLogsCountsAndCallsTheHook) {
  // Static, so the sink's lambda can use it without capturing anything.
  static std::atomic<int> sinkCalls{0};
  SetMessageBoxLogSink([](const std::u16string&, const std::u16string&) { ++sinkCalls; });
  std::atomic<int> hookCalls{0};
  std::u16string lastText;
  std::mutex m;
  SetMessageBoxHook([&](const std::u16string& text, const std::u16string& caption, UINT type) {
    ++hookCalls;
    // Only the outer box opens another one, which ends the nesting after one level.
    if (text == u"outer") {
      {
        // The lock covers the text alone and is released before the inner box, whose hook call
        // runs on the same thread.
        std::lock_guard<std::mutex> l(m);
        lastText = text + u"|" + caption + u"|" + Utf8ToUtf16(std::to_string(type));
      }
      // A hook may show another box without deadlocking.
      MessageBoxW(nullptr, u"inner", nullptr, MB_OK);
    }
  });
  // The count also includes boxes shown before this test, so the difference is compared below.
  uint64_t before = GetMessageBoxCount();
  EXPECT_EQ(MessageBoxW(nullptr, u"outer", u"Caption", MB_ICONERROR), IDOK);
  // The outer box and the one its hook shows.
  EXPECT_EQ(hookCalls.load(), 2);
  // MB_ICONERROR has the value 16.
  EXPECT_EQ(lastText, u"outer|Caption|16");
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([] {
      for (int k = 0; k < 25; ++k) MessageBoxW(nullptr, u"t", u"c", MB_OK);
    });
  for (auto& t : ts) t.join();
  // 2 from the nested pair and 8 threads of 25 boxes each: 202. A lost update between threads
  // would make it smaller.
  EXPECT_EQ(GetMessageBoxCount() - before, 202u);
  EXPECT_EQ(hookCalls.load(), 202);
  EXPECT_EQ(sinkCalls.load(), 202);
  // A null text is accepted and still reaches the hook, which brings its count to 203.
  EXPECT_EQ(MessageBoxW(nullptr, nullptr, nullptr, MB_OK), IDOK);
  // Has to be removed before the test ends, because the hook refers to local variables by
  // reference.
  SetMessageBoxHook(nullptr);
  SetMessageBoxLogSink(nullptr);
  EXPECT_EQ(MessageBoxW(nullptr, u"no hook", u"", MB_OK), IDOK);
  // Still 203: the box shown after the removal did not reach the old hook.
  EXPECT_EQ(hookCalls.load(), 203);
}

namespace {

std::string Contents(const std::string& path) {
  const auto b = qeltest::ReadWholeFile(path);
  return std::string(b.begin(), b.end());
}

// Gives the permission bits with the set-id and sticky bits, or 0 when stat fails. The copy tests
// use that 0 to tell that a file does not exist.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(0);
}

}  // namespace

TEST(Win32CopyFile, DestinationsAndErrors) {
  struct TCase {
    const char* name;
    const char* source;   // under the folder: "from" is a file, "sub" a folder
    const char* before;   // the destination's contents first, nullptr: none
    BOOL bFailIfExists;
    bool ok;
    DWORD error;
    const char* after;  // the destination's contents afterwards, nullptr: none
  };
  // "older and longer" has 16 characters and the new contents 12, so a replacement that failed to
  // shorten the file would leave a visible tail. The missing source over an existing target shows
  // that the target is not touched before the source has been opened.
  const TCase cases[] = {
      {"NewWithFailIfExists", "from", nullptr, TRUE, true, 0, "source bytes"},
      {"NewWithoutFailIfExists", "from", nullptr, FALSE, true, 0, "source bytes"},
      {"ExistingWithFailIfExists", "from", "old", TRUE, false, ERROR_FILE_EXISTS, "old"},
      {"ExistingIsReplaced", "from", "older and longer", FALSE, true, 0, "source bytes"},
      {"MissingSource", "missing", nullptr, FALSE, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"MissingSourceOverExisting", "missing", "old", FALSE, false, ERROR_FILE_NOT_FOUND, "old"},
      {"FolderSource", "sub", nullptr, FALSE, false, ERROR_ACCESS_DENIED, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per row, so the count at the end sees the files of this row and no others.
    qeltest::TempDir dir;
    ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("from"), "source bytes", 12));
    ASSERT_TRUE(CreateDirectoryW(dir.FileW("sub").c_str(), nullptr));
    if (c.before != nullptr) {
      ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("to"), c.before, std::strlen(c.before)));
    }
    SetLastError(0);
    // BOOL is an int in which anything but 0 means success, so it is turned into a bool before the
    // comparison.
    EXPECT_EQ(CopyFileW(dir.FileW(c.source).c_str(), dir.FileW("to").c_str(), c.bFailIfExists) != FALSE, c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    if (c.after == nullptr) {
      EXPECT_EQ(ModeOf(dir.File("to")), mode_t(0)) << "the destination was made";
    } else {
      EXPECT_EQ(Contents(dir.File("to")), c.after);
    }
    EXPECT_EQ(Contents(dir.File("from")), "source bytes");
    // Nothing is left beside the destination.
    std::string out;
    qeltest::RunCommand("ls -A '" + dir.Path() + "' | wc -l", &out);
    // "from" and "sub" are there in each row, and "to" makes three. ls -A lists hidden names too,
    // so a forgotten temporary file would raise the count.
    EXPECT_EQ(std::stoul(out), c.after != nullptr ? 3u : 2u);
  }
}

TEST(Win32CopyFile, CopiesTheModeAndLargeFiles) {
  qeltest::TempDir dir;
  // Over one copy buffer, with a mode the process mask would otherwise change.
  std::vector<uint8_t> big(3 * 1024 * 1024 + 17);
  // The multiplied part repeats every 256 bytes, and the shifted part changes it from one
  // 4096-byte block to the next, so neighbouring blocks in the wrong order would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31 + (i >> 12));
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("big"), big.data(), big.size()));
  struct TCase {
    const char* name;
    mode_t mode;
    BOOL bFailIfExists;
    bool existing;
  };
  // With a process mask of 022, for example, a file created as 0664 would end up as 0644. The copy
  // therefore has to set the mode explicitly. The read-only row also needs the data written
  // although the final mode forbids writing.
  const TCase cases[] = {{"GroupWritable", 0664, TRUE, false},
                         {"Executable", 0751, TRUE, false},
                         {"ReadOnly", 0400, TRUE, false},
                         {"ReplacedTakesTheMode", 0666, FALSE, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(dir.File("big").c_str(), c.mode), 0);
    const std::string to = dir.File(std::string("to-") + c.name);
    if (c.existing) {
      ASSERT_TRUE(qeltest::WriteWholeFile(to, "x", 1));
      // Gives the old target a mode of its own, so the check shows that the source's 0666 replaces
      // it.
      ASSERT_EQ(::chmod(to.c_str(), 0600), 0);
    }
    ASSERT_TRUE(CopyFileW(dir.FileW("big").c_str(), Utf8ToUtf16(to).c_str(), c.bFailIfExists)) << GetLastError();
    EXPECT_EQ(ModeOf(to), c.mode);
    EXPECT_TRUE(qeltest::ReadWholeFile(to) == big);
  }
  ASSERT_EQ(::chmod(dir.File("big").c_str(), 0644), 0);
}

TEST(Win32CopyFile, OntoItselfOrIntoAMissingFolderFails) {
  qeltest::TempDir dir;
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("f"), "same", 4));
  EXPECT_FALSE(CopyFileW(dir.FileW("f").c_str(), dir.FileW("no/f").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Both flag values have to fail. With FALSE the target may be replaced, but it is the source
  // itself, and emptying it first would destroy the data still to be copied.
  for (BOOL fail : {TRUE, FALSE}) {
    SCOPED_TRACE(fail ? "TRUE" : "FALSE");
    EXPECT_FALSE(CopyFileW(dir.FileW("f").c_str(), dir.FileW("f").c_str(), fail));
    EXPECT_EQ(Contents(dir.File("f")), "same");
  }
}

// A replacing copy writes a new file and renames it: other names of the old destination keep
// their bytes, and a copy that fails half way (the file size limit here) leaves everything as it
// was, new destinations included.
TEST(Win32CopyFile, ReplacesByRenameAndAFailedCopyChangesNothing) {
  qeltest::TempDir dir;
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("small"), "new", 3));
  std::vector<uint8_t> big(1 << 20, 'b');
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("big"), big.data(), big.size()));
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("dst"), "old", 3));
  // A second name for the same file. It shows later whether the copy wrote into the old file or
  // put a new one in its place.
  ASSERT_EQ(::link(dir.File("dst").c_str(), dir.File("other").c_str()), 0);

  // The size limit applies to the whole process and cannot always be raised again, so it is set in
  // a child. The parent's later copy is not affected.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 256 KiB, a quarter of the 1 MiB source, so writing fails part of the way through. With
    // SIGXFSZ ignored, going over the limit gives a write error instead of killing the child.
    const rlimit lim{256 << 10, 256 << 10};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    const bool replaced = CopyFileW(dir.FileW("big").c_str(), dir.FileW("dst").c_str(), FALSE);
    // Read before the next copy, which may change it.
    const DWORD e1 = GetLastError();
    const bool created = CopyFileW(dir.FileW("big").c_str(), dir.FileW("new").c_str(), TRUE);
    const DWORD e2 = GetLastError();
    ::_exit(!replaced && !created && e1 == ERROR_DISK_FULL && e2 == ERROR_DISK_FULL ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Contents(dir.File("dst")), "old");
  EXPECT_EQ(Contents(dir.File("other")), "old");
  std::string out;
  qeltest::RunCommand("ls -A '" + dir.Path() + "'", &out);
  // The listing is compared in full: neither the target "new" nor a temporary file may remain
  // after the failures.
  EXPECT_EQ(out, "big\ndst\nother\nsmall\n");

  ASSERT_TRUE(CopyFileW(dir.FileW("small").c_str(), dir.FileW("dst").c_str(), FALSE)) << GetLastError();
  EXPECT_EQ(Contents(dir.File("dst")), "new");
  // The second name still leads to the old bytes, so the successful copy did not write into the
  // old file.
  EXPECT_EQ(Contents(dir.File("other")), "old");
}

TEST(Win32CreateHardLink, LinksAndErrors) {
  qeltest::TempDir dir;
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("src"), "source", 6));
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("taken"), "taken", 5));
  ASSERT_TRUE(CreateDirectoryW(dir.FileW("folder").c_str(), nullptr));
  const std::string shm = "/dev/shm/qelt-link-" + std::to_string(GetCurrentProcessId());
  struct stat here {}, there {};
  // The case across file systems has a meaning only if /dev/shm really is another one, so it is
  // added below on that condition.
  const bool otherFs = ::stat(dir.Path().c_str(), &here) == 0 && ::stat("/dev/shm", &there) == 0 &&
                       here.st_dev != there.st_dev;
  struct TCase {
    const char* name;
    std::u16string link, existing;
    DWORD error;  // ERROR_SUCCESS: linked
  };
  // The first row makes the link that the checks after the loop look at. "third" is the new name
  // in three rows that must fail, so its absence afterwards covers them together.
  std::vector<TCase> cases = {
      {"new name", dir.FileW("second"), dir.FileW("src"), ERROR_SUCCESS},
      {"name taken", dir.FileW("taken"), dir.FileW("src"), ERROR_ALREADY_EXISTS},
      {"missing source", dir.FileW("third"), dir.FileW("missing"), ERROR_FILE_NOT_FOUND},
      {"source in a missing folder", dir.FileW("third"), dir.FileW("no/src"), ERROR_PATH_NOT_FOUND},
      {"new name in a missing folder", dir.FileW("no/src"), dir.FileW("src"), ERROR_PATH_NOT_FOUND},
      {"folder as source", dir.FileW("third"), dir.FileW("folder"), ERROR_ACCESS_DENIED},
      {"empty name", u"", dir.FileW("src"), ERROR_INVALID_NAME},
  };
  if (otherFs) cases.push_back({"another file system", Utf8ToUtf16(shm), dir.FileW("src"), ERROR_NOT_SAME_DEVICE});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(CreateHardLinkW(c.link.c_str(), c.existing.c_str(), nullptr) != FALSE, c.error == ERROR_SUCCESS);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  struct stat a {}, b {};
  ASSERT_EQ(::stat(dir.File("src").c_str(), &a), 0);
  ASSERT_EQ(::stat(dir.File("second").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Two names for the file: its own and "second". A link left behind by one of the failing rows
  // would raise the count.
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(Contents(dir.File("taken")), "taken");
  EXPECT_FALSE(std::filesystem::exists(dir.File("third")));
  EXPECT_FALSE(std::filesystem::exists(shm));
}

TEST(Win32WideOpen, OpensUtf16PathsAndRefusesIllFormedOnes) {
  qeltest::TempDir dir;
  const std::u16string name = u"caf\u00e9 \U0001F600.bin";
  // The same name as above in UTF-8 bytes. Creating the file by this path and opening it by the
  // UTF-16 one proves that the conversion agrees with what is on disk.
  const std::string utf8 = dir.File("caf\xc3\xa9 \xf0\x9f\x98\x80.bin");
  ASSERT_TRUE(qeltest::WriteWholeFile(utf8, "abc\n\r\n", 6));
  FILE* f = _wfopen((Utf8ToUtf16(dir.Path()) + u"/" + name).c_str(), u"rb");
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  // Binary: the bytes come unchanged.
  EXPECT_EQ(std::fread(buf, 1, sizeof(buf), f), 6u);
  // Neither the lone line feed nor the pair with a carriage return is translated.
  EXPECT_EQ(std::string(buf, 6), "abc\n\r\n");
  // The descriptor is marked close-on-exec, so programs started later do not inherit it.
  EXPECT_NE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC, 0);
  std::fclose(f);

  f = _wfopen(dir.FileW("new.bin").c_str(), u"wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite("xy", 1, 2, f), 2u);
  std::fclose(f);
  EXPECT_EQ(Contents(dir.File("new.bin")), "xy");

  struct TCase {
    const char* name;
    std::u16string path;
    std::u16string mode;
  };
  // The surrogate rows ask for writing, where a lenient conversion would quietly create a file
  // under a name with U+FFFD in it. Reversed surrogates are as invalid as single ones.
  const TCase refused[] = {
      {"LoneHighSurrogate", Utf8ToUtf16(dir.Path()) + u"/a" + std::u16string(1, char16_t(0xD800)), u"wb"},
      {"LoneLowSurrogate", Utf8ToUtf16(dir.Path()) + u"/" + std::u16string(1, char16_t(0xDC00)) + u"b", u"wb"},
      {"SurrogatesReversed",
       Utf8ToUtf16(dir.Path()) + u"/" + std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, u"wb"},
      {"Missing", dir.FileW("missing.bin"), u"rb"},
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_wfopen(c.path.c_str(), c.mode.c_str()), nullptr);
  }
  // Nothing was created under a replacement name.
  std::string out;
  qeltest::RunCommand("ls -A '" + dir.Path() + "' | wc -l", &out);
  // The file opened first and "new.bin".
  EXPECT_EQ(std::stoul(out), 2u);
}

// ---- MoveFileExW: the state file's replace-by-rename

#include <unistd.h>

#include <filesystem>

namespace {

std::string MoveExRead(const std::string& path) {
  const std::vector<uint8_t> b = qeltest::ReadWholeFile(path);
  return std::string(b.begin(), b.end());
}

}  // namespace

TEST(Win32MoveFileEx, ReplacesOnlyWhenAsked) {
  qeltest::TempDir dir;
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("new"), "new", 3));
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("old"), "old", 3));
  // Write-through by itself does not allow replacing, so both values must give the same refusal.
  for (DWORD flags : {0u, DWORD(MOVEFILE_WRITE_THROUGH)}) {
    SCOPED_TRACE(flags);
    EXPECT_FALSE(MoveFileExW(dir.FileW("new").c_str(), dir.FileW("old").c_str(), flags));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(MoveExRead(dir.File("new")), "new");
    EXPECT_EQ(MoveExRead(dir.File("old")), "old");
  }
  // With the replace flag the target takes the new contents and the source name disappears.
  EXPECT_TRUE(MoveFileExW(dir.FileW("new").c_str(), dir.FileW("old").c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(MoveExRead(dir.File("old")), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.File("new")));
  // A file its owner may only write is still made durable.
  ASSERT_EQ(::chmod(dir.File("old").c_str(), 0200), 0);
  // Mode 0200 lets the owner write but not read, so flushing the file must not depend on opening
  // it for reading. The mode is changed back afterwards so that the contents can be checked.
  EXPECT_TRUE(MoveFileExW(dir.FileW("old").c_str(), dir.FileW("moved").c_str(), MOVEFILE_WRITE_THROUGH));
  ::chmod(dir.File("moved").c_str(), 0600);
  EXPECT_EQ(MoveExRead(dir.File("moved")), "new");
}

TEST(Win32MoveFileEx, RefusedMovesChangeNothing) {
  qeltest::TempDir dir;
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("src"), "source", 6));
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("dst"), "target", 6));
  ASSERT_TRUE(CreateDirectoryW(dir.FileW("folder").c_str(), nullptr));
  // The link points at "dst". If a move followed it or replaced it, the checks after each row
  // would show either.
  ASSERT_EQ(::symlink(dir.File("dst").c_str(), dir.File("link").c_str()), 0);
  const std::string shm = "/dev/shm/qelt-movex-" + std::to_string(GetCurrentProcessId());
  std::remove(shm.c_str());
  const DWORD replace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  struct TCase {
    const char* name;
    std::u16string from, to;
    DWORD flags;
    const char* keepOpen;  // a file held open without delete sharing during the move
    DWORD error;
  };
  // The rows on another file system differ from MoveFileW, which copies in that case: here the
  // move is refused with or without the replace flag. A file held open blocks the move whether it
  // is the source or the target.
  const TCase cases[] = {
      {"missing source", dir.FileW("missing"), dir.FileW("dst"), replace, nullptr, ERROR_FILE_NOT_FOUND},
      {"folder as destination", dir.FileW("src"), dir.FileW("folder"), replace, nullptr, ERROR_ACCESS_DENIED},
      {"link as destination", dir.FileW("src"), dir.FileW("link"), replace, nullptr, ERROR_ACCESS_DENIED},
      {"source held open", dir.FileW("src"), dir.FileW("dst"), replace, "src", ERROR_SHARING_VIOLATION},
      {"destination held open", dir.FileW("src"), dir.FileW("dst"), replace, "dst", ERROR_SHARING_VIOLATION},
      {"another file system", dir.FileW("src"), Utf8ToUtf16(shm), replace, nullptr, ERROR_NOT_SAME_DEVICE},
      {"another file system, no replace", dir.FileW("src"), Utf8ToUtf16(shm), 0, nullptr, ERROR_NOT_SAME_DEVICE},
      {"empty destination", dir.FileW("src"), u"", replace, nullptr, ERROR_INVALID_NAME},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Shares reading and writing but not deleting, which is the permission a rename needs from
    // other handles.
    HANDLE h = c.keepOpen ? Open(dir.FileW(c.keepOpen), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING)
                          : INVALID_HANDLE_VALUE;
    if (c.keepOpen) ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(MoveFileExW(c.from.c_str(), c.to.c_str(), c.flags));
    // Read before CloseHandle, which may set a last error of its own.
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // Checked after each row, so the next one starts from the same files.
    EXPECT_EQ(MoveExRead(dir.File("src")), "source");
    EXPECT_EQ(MoveExRead(dir.File("dst")), "target");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link")));
    EXPECT_FALSE(std::filesystem::exists(shm));
  }
  // With delete sharing the destination may be replaced while it is open.
  HANDLE h = Open(dir.FileW("dst"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The source is closed and the open target shares deletion, so nothing stands in the way of the
  // same call that failed above.
  EXPECT_TRUE(MoveFileExW(dir.FileW("src").c_str(), dir.FileW("dst").c_str(), replace));
  CloseHandle(h);
  EXPECT_EQ(MoveExRead(dir.File("dst")), "source");
}
