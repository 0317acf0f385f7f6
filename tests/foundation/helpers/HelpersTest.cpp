/*
 * Pins down the foundation helpers by comparing their results with worked values: UTF-16 to UTF-8
 * encoders, wide number and text formatting, the scoped critical section lock, file time and
 * existence queries, and the library entry point. The file tests derive from a fixture that owns a
 * temporary directory; they create one-byte files there, stamp them with a local time and then
 * query them by wide path or wildcard. Times are set and expected in local time, so the results do
 * not depend on the machine's time zone.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <ctime>
#include <filesystem>
#include <thread>

#include "foundation/helpers/QelHelpers.h"
#include "tests/support/Fixtures.h"

namespace {

// Gives two digits and a space per byte and drops the last space, so the bytes 41 C3 become "41
// C3" and an empty string stays empty.
std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  // Unsigned, because a negative char would be widened to an int and print as FFFFFFC3, cut short
  // by the four-byte buffer.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Sets a file's modification time to a local calendar time.
void SetLocalMTime(const std::string& path, int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  t.tm_isdst = -1;
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  timespec times[2] = {{mktime(&t), 0}, {mktime(&t), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST(Utf8Encoders, PerUnitAndProperEncodings) {
  struct TCase {
    std::u16string text;
    const char* perUnit;
    const char* proper;
  };
  // U+1F600 is the pair D83D DE00. Encoding each unit alone gives two three-byte groups, joining
  // them gives one four-byte sequence. The zero unit is built by count, since a literal would end
  // at it.
  const TCase cases[] = {
      {u"", "", ""},
      {u"A", "41", "41"},
      {u"\u00E9", "C3 A9", "C3 A9"},
      {u"\u07FF\u0800", "DF BF E0 A0 80", "DF BF E0 A0 80"},
      {u"\U0001F600", "ED A0 BD ED B8 80", "F0 9F 98 80"},
      // An unpaired surrogate: encoded as it is per unit, replaced in proper UTF-8.
      {std::u16string(1, char16_t(0xD83D)) + u"x", "ED A0 BD 78", "EF BF BD 78"},
      {std::u16string(1, char16_t(0)) + u"z", "00 7A", "00 7A"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Hex(WideToUtf8(c.text)), c.perUnit) << Hex(WideToUtf8Win32(c.text));
    EXPECT_EQ(Hex(WideToUtf8Win32(c.text)), c.proper);
  }
}

TEST(WideFormatting, IntToWideStringAndFormats) {
  EXPECT_EQ(IntToWideString(1), u"1");
  EXPECT_EQ(IntToWideString(0), u"0");
  EXPECT_EQ(IntToWideString(-42), u"-42");
  EXPECT_EQ(IntToWideString(INT_MAX), u"2147483647");
  EXPECT_EQ(IntToWideString(INT_MIN), u"-2147483648");
  EXPECT_EQ(FormatWideString(u""), u"");
  EXPECT_EQ(FormatWideString(u"%s", u""), u"");
  EXPECT_EQ(FormatWideString(u"%S", ""), u"");
  // In a wide format %s takes UTF-16 and %S narrow text. 1 << 40 does not fit in 32 bits, so a
  // truncated %I64d would show.
  EXPECT_EQ(FormatWideString(u"frame %d of %s (%S) %I64d", 3, u"movie\u00E9", "narrow", int64_t(1) << 40),
            u"frame 3 of movie\u00E9 (narrow) 1099511627776");
  // Longer than any fixed buffer a formatter might start with.
  std::u16string longText(5000, u'x');
  EXPECT_EQ(FormatWideString(u"[%s]", longText.c_str()), u"[" + longText + u"]");
}

TEST(CriticalSectionLock, LeavesOnceAtReleaseOrScopeEnd) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  // The probe needs a second thread, because the owning thread can always re-enter its own
  // critical section. It leaves again at once, so probing does not change the state.
  auto heldElsewhere = [&cs] {
    bool entered = false;
    std::thread t([&] {
      if (TryEnterCriticalSection(&cs)) {
        entered = true;
        LeaveCriticalSection(&cs);
      }
    });
    t.join();
    return !entered;
  };
  {
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // re-entered, as the player lock is
    // The lock object takes over an enter already made instead of entering itself. Two enters are
    // paid back by two objects: the count goes from 2 to 1 when inner ends and to 0 at
    // outer.Release().
    TCriticalSectionLock outer(&cs);
    {
      TCriticalSectionLock inner(&cs);
      EXPECT_TRUE(heldElsewhere());
    }
    EXPECT_TRUE(heldElsewhere());
    outer.Release();
    EXPECT_FALSE(heldElsewhere());
    outer.Release();  // a second release leaves nothing
  }
  EXPECT_FALSE(heldElsewhere());
  { TCriticalSectionLock none(nullptr); }
  DeleteCriticalSection(&cs);
}

class FileProbe : public ::testing::Test {
 protected:
  qeltest::TempDir dir;
  std::string Make(const std::string& name) {
    std::string p = dir.File(name);
    EXPECT_TRUE(qeltest::WriteWholeFile(p, "x", 1));
    return p;
  }
};

TEST_F(FileProbe, DosDateTimeOfFilesInLocalTime) {
  std::string p = Make("clip.mp4");
  SetLocalMTime(p, 2000, 1, 2, 3, 4, 7);
  // The date word holds years since 1980, month and day; the time word holds hour, minute and
  // seconds halved. Year 2000 gives 20, and second 7 rounds down to 3.
  const int32_t expected = int32_t(((20u << 9 | 1u << 5 | 2u) << 16) | (3u << 11 | 4u << 5 | 3u));
  EXPECT_EQ(GetFileDosDateTime(dir.FileW("clip.mp4").c_str()), expected);
  EXPECT_TRUE(FileExists(dir.FileW("clip.mp4").c_str()));
  // Years from 2044 set the top bit: still not -1.
  SetLocalMTime(p, 2100, 12, 31, 23, 59, 58);
  int32_t late = GetFileDosDateTime(dir.FileW("clip.mp4").c_str());
  // Compared as unsigned, since 2100 - 1980 = 120 sets the top bit and makes the signed value
  // negative.
  EXPECT_EQ(uint32_t(late), ((120u << 9 | 12u << 5 | 31u) << 16) | (23u << 11 | 59u << 5 | 29u));
}

TEST_F(FileProbe, MissingDirectoriesAndOldFiles) {
  std::string old = Make("old.bin");
  SetLocalMTime(old, 1975, 6, 1, 12, 0, 0);
  std::filesystem::create_directory(dir.File("folder"));
  struct TCase {
    std::u16string path;
    bool dosTime;
    bool exists;
  };
  const TCase cases[] = {
      {dir.FileW("missing.bin"), false, false},
      {dir.FileW("folder"), false, false},
      {dir.FileW("folder/"), false, false},
      {Utf8ToUtf16(dir.Path()), false, false},
      // Before 1980 no DOS date holds the time, but the file is there.
      {dir.FileW("old.bin"), false, true},
      {u"", false, false},
      {dir.FileW("old.bin") + char16_t(0xDC00), false, false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(GetFileDosDateTime(c.path.c_str()) != -1, c.dosTime) << Utf16ToUtf8(c.path);
    EXPECT_EQ(FileExists(c.path.c_str()), c.exists) << Utf16ToUtf8(c.path);
  }
  EXPECT_EQ(GetFileDosDateTime(nullptr), -1);
  EXPECT_FALSE(FileExists(nullptr));
}

TEST_F(FileProbe, WildcardsFindTheFirstMatch) {
  // b2.mp4 is created first but the time of b1.mp4 is expected below, so the first match goes by
  // name and not by creation.
  Make("b2.mp4");
  Make("b1.mp4");
  Make("a[1].txt");
  std::filesystem::create_directory(dir.File("a.dir"));
  SetLocalMTime(dir.File("b1.mp4"), 2010, 5, 6, 7, 8, 10);
  SetLocalMTime(dir.File("b2.mp4"), 2011, 1, 1, 0, 0, 0);
  uint16_t d = 0, t = 0;
  tm when{};
  when.tm_year = 110, when.tm_mon = 4, when.tm_mday = 6, when.tm_hour = 7, when.tm_min = 8, when.tm_sec = 10;
  when.tm_isdst = -1;
  ASSERT_TRUE(UnixTimeToDosDateTime(int64_t(mktime(&when)), d, t));
  EXPECT_EQ(GetFileDosDateTime(dir.FileW("b*.mp4").c_str()), int32_t(uint32_t(d) << 16 | t));
  EXPECT_EQ(GetFileDosDateTime(dir.FileW("b?.mp4").c_str()), int32_t(uint32_t(d) << 16 | t));
  struct TCase {
    const char* pattern;
    bool exists;
  };
  // Square brackets stand for themselves: "a[1].txt" finds that file and "a1.txt" does not. "a.*"
  // matches just the folder "a.dir", which does not count as a file.
  const TCase cases[] = {
      {"*.mp4", true}, {"b3*", false}, {"a.*", false}, {"a[1].txt", true}, {"a[1]*", true}, {"a1.txt", false},
      {"?.mp4", false},
      // The first match of "*" is the folder "a.dir": no file, as with the search's first result.
      {"*", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(FileExists(dir.FileW(c.pattern).c_str()), c.exists) << c.pattern;
}

TEST(ModuleEntry, DllMainKeepsTheHandleOnAttachOnly) {
  // The handle is a global shared with the rest of the test program, so it is put back at the end.
  HINSTANCE saved = ModuleInstanceHandle;
  int token = 0;
  EXPECT_EQ(DllMain(&token, DLL_PROCESS_ATTACH, nullptr), TRUE);
  EXPECT_EQ(ModuleInstanceHandle, &token);
  // These calls pass a null handle, so a reason that wrongly stored it would overwrite &token.
  for (DWORD reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH})
    EXPECT_EQ(DllMain(nullptr, reason, nullptr), TRUE);
  EXPECT_EQ(ModuleInstanceHandle, &token);
  ModuleInstanceHandle = saved;
}
