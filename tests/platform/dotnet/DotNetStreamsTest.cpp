/*
 * Exercises the .NET layer's memory and file streams against real files, a pipe and a device:
 * positions, growth, sharing locks, copying, and the exception for each refused call. Tests that
 * need files make their own temporary folder, so they share nothing on disk. Streams are opened
 * through one helper whose default is to share with nobody, which is why scopes and resets close
 * one stream before the next opens the same path. Two parameterised suites hold the refusals as
 * tables, one for opening and one for calls on open and closed streams, both judged by the name
 * ThrownType returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dotnet/DotNetStreams.h"
#include "platform/win32/Win32Api.h"
#include "tests/platform/dotnet/DotNetTestUtil.h"
#include "tests/support/Fixtures.h"

namespace {

using namespace System::IO;
using dotnettest::ThrownType;
using qeltest::TempDir;

// Takes a std::string so that expected data may contain NULs, provided the caller builds the
// string with an explicit length.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Reads from the current position, not from the start, and leaves the stream at its end. Callers
// that want the whole content must rewind first.
std::string ReadAll(Stream& s) {
  std::string out;
  char buf[7];  // small on purpose: reads end at the stream's end, not at the buffer's
  for (size_t n; (n = s.Read(buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// The share defaults to None, so an Open without that argument asks for the file exclusively and
// fails while another stream holds it.
std::unique_ptr<FileStream> Open(const std::string& path, FileMode mode, FileAccess access,
                                 FileShare share = FileShare::None) {
  return std::make_unique<FileStream>(Utf8ToUtf16(path), mode, access, share);
}

TEST(DotNetMemoryStream, WritesSeeksAndGrowsWithZeros) {
  MemoryStream m;
  m.Write("hello", 5);
  EXPECT_EQ(m.Position(), 5);
  // Five bytes were written, so three back from position 5 is 2. The next write replaces llo and
  // adds one byte, which makes the length 2 + 4 = 6.
  EXPECT_EQ(m.Seek(-3, SeekOrigin::Current), 2);
  m.Write("LLO!", 4);
  EXPECT_EQ(m.Length(), 6);
  // A write past the end leaves zeros in the gap.
  m.SetPosition(8);
  m.Write("x", 1);
  // The length of 9 is spelled out because the string holds NULs: six bytes of text, zeros at 6
  // and 7, and x at 8.
  EXPECT_EQ(m.ToArray(), Bytes(std::string("heLLO!\0\0x", 9)));
  EXPECT_EQ(m.Seek(-4, SeekOrigin::End), 5);
  EXPECT_EQ(ReadAll(m), std::string("!\0\0x", 4));
  // Cutting keeps the position; reading from past the end gives nothing.
  m.SetLength(3);
  EXPECT_EQ(m.Position(), 9);
  EXPECT_EQ(ReadAll(m), "");
  // Growing again from 3 to 5 must give zeros, not the L and O that stood there before the cut.
  m.SetLength(5);
  m.SetPosition(0);
  EXPECT_EQ(ReadAll(m), std::string("heL\0\0", 5));
  auto view = m.GetBuffer();
  EXPECT_EQ(std::string(view.begin(), view.end()), std::string("heL\0\0", 5));
}

TEST(DotNetMemoryStream, StartsWithGivenBytesAndReservesCapacity) {
  MemoryStream m(Bytes("abc"));
  EXPECT_EQ(m.Position(), 0);
  EXPECT_EQ(ReadAll(m), "abc");
  m.SetCapacity(1 << 20);
  EXPECT_GE(m.Capacity(), 1 << 20);
  const uint8_t* before = m.GetBuffer().data();
  // Reading abc left the position at 3, so a block three bytes short of 1 MiB ends exactly at the
  // reserved size. One byte more could force a new buffer and break the pointer comparison.
  std::vector<uint8_t> block((1 << 20) - 3, 7);
  m.Write(block);
  EXPECT_EQ(m.GetBuffer().data(), before);  // no reallocation within the reserved room
  EXPECT_EQ(m.Length(), 1 << 20);
  // A capacity below the current length would lose data, so 10 is refused while the stream holds
  // 1048576 bytes.
  EXPECT_EQ(ThrownType([&] { m.SetCapacity(10); }), "ArgumentOutOfRange");
}

// Positions are 64-bit: one past 4 GiB is kept and reads there find nothing (no allocation).
TEST(DotNetMemoryStream, PositionsPastFourGiB) {
  MemoryStream m(Bytes("abc"));
  // Cut to 32 bits this would be 1, and the read below would wrongly return the b of abc.
  const int64_t far = (int64_t{1} << 32) + 1;
  EXPECT_EQ(m.Seek(far, SeekOrigin::Begin), far);
  EXPECT_EQ(m.Position(), far);
  char c;
  EXPECT_EQ(m.Read(&c, 1), 0u);
  EXPECT_EQ(m.Length(), 3);
}

TEST(DotNetFileStream, CreateTruncatesAndOpenReadsShared) {
  TempDir dir;
  const std::string path = dir.File("Übung.bin");
  ASSERT_TRUE(qeltest::WriteWholeFile(path, "old contents", 12));
  {
    // The writer shares with nobody, so this scope has to end before the two readers can open the
    // file.
    auto w = Open(path, FileMode::Create, FileAccess::Write);
    EXPECT_TRUE(w->CanWrite());
    EXPECT_FALSE(w->CanRead());
    EXPECT_EQ(w->Length(), 0);
    w->Write("new", 3);
    w->Flush(true);
    EXPECT_EQ(w->Name(), Utf8ToUtf16(path));
  }
  // Each reader keeps its own position: reading r1 to its end does not move r2, which then starts
  // from 1.
  auto r1 = Open(path, FileMode::Open, FileAccess::Read, FileShare::Read);
  auto r2 = Open(path, FileMode::Open, FileAccess::Read, FileShare::Read);
  EXPECT_TRUE(r1->CanRead() && r1->CanSeek() && !r1->CanWrite());
  EXPECT_EQ(r1->Length(), 3);
  EXPECT_EQ(ReadAll(*r1), "new");
  EXPECT_EQ(r2->Seek(1, SeekOrigin::Begin), 1);
  EXPECT_EQ(ReadAll(*r2), "ew");
}

// A reader that shares reading and a stream shared with nobody (the locker) exclude each
// other; a held file is never truncated by Create.
TEST(DotNetFileStream, SharedAndExclusiveLocksExcludeEachOther) {
  TempDir dir;
  const std::string path = dir.File("held.bin");
  ASSERT_TRUE(qeltest::WriteWholeFile(path, "keep", 4));
  {
    auto reader = Open(path, FileMode::Open, FileAccess::Read, FileShare::Read);
    EXPECT_EQ(ThrownType([&] { Open(path, FileMode::Open, FileAccess::ReadWrite); }), "IO");
    // Create has to take its lock before it truncates. Doing it the other way round would empty
    // the file and only then fail, which the check for keep at the end of the test would show.
    EXPECT_EQ(ThrownType([&] { Open(path, FileMode::Create, FileAccess::Write); }), "IO");
  }
  auto locker = Open(path, FileMode::Open, FileAccess::ReadWrite);
  EXPECT_EQ(ThrownType([&] { Open(path, FileMode::Open, FileAccess::Read, FileShare::Read); }), "IO");
  EXPECT_EQ(ThrownType([&] { Open(path, FileMode::Create, FileAccess::Write, FileShare::Read); }), "IO");
  EXPECT_EQ(qeltest::ReadWholeFile(path), Bytes("keep"));
}

TEST(DotNetFileStream, SixtyFourBitLengthsAndPositions) {
  TempDir dir;
  auto f = Open(dir.File("sparse.bin"), FileMode::CreateNew, FileAccess::ReadWrite);
  // This is 5368709123, above the 32-bit range. A length cut to 32 bits would come out as
  // 1073741827.
  const int64_t big = (int64_t{5} << 30) + 3;
  f->SetLength(big);
  EXPECT_EQ(f->Length(), big);
  EXPECT_EQ(f->Seek(-1, SeekOrigin::End), big - 1);
  f->Write("z", 1);
  EXPECT_EQ(f->Position(), big);
  EXPECT_EQ(f->Length(), big);
  f->SetPosition(big - 2);
  // The last two bytes are a zero that SetLength produced and the z written over the final byte.
  EXPECT_EQ(ReadAll(*f), std::string("\0z", 2));
}

TEST(DotNetStream, CopyToCopiesFromThePosition) {
  TempDir dir;
  std::vector<uint8_t> data(200000);
  // The i / 977 term breaks the 256-byte period that i * 31 has alone. Without it every 4096-byte
  // block would look the same, and a block copied twice or out of order would go unnoticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 977);
  MemoryStream source(data);
  source.SetPosition(5);
  const std::string path = dir.File("copy.bin");
  {
    auto out = Open(path, FileMode::Create, FileAccess::Write);
    // From position 5 there are 199995 bytes, which is 48 full buffers of 4096 and a last one of
    // 3387, so the partial final read is covered too.
    source.CopyTo(*out, 4096);
  }
  std::vector<uint8_t> expected(data.begin() + 5, data.end());
  EXPECT_EQ(qeltest::ReadWholeFile(path), expected);
  auto in = Open(path, FileMode::Open, FileAccess::Read, FileShare::Read);
  MemoryStream back;
  // This moves the destination to position 1, so the copy must land after the mark rather than at
  // the start.
  back.Write("<", 1);
  in->CopyTo(back);
  expected.insert(expected.begin(), '<');
  EXPECT_EQ(back.ToArray(), expected);
}

TEST(DotNetFileStream, FullDiskIsAnIOException) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // Writes to this device fail as if the disk were full, and the exception must come from Write
  // itself, not from a later flush or close.
  auto f = Open("/dev/full", FileMode::Open, FileAccess::Write, FileShare::ReadWrite);
  std::vector<uint8_t> block(1 << 16, 1);
  EXPECT_EQ(ThrownType([&] { f->Write(block); }), "IO");
}

// A pipe opens without waiting for a writer and cannot seek.
TEST(DotNetFileStream, FifoIsReadableButNotSeekable) {
  TempDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto f = Open(fifo, FileMode::Open, FileAccess::Read, FileShare::Read);
  EXPECT_FALSE(f->CanSeek());
  EXPECT_EQ(ThrownType([&] { f->Length(); }), "NotSupported");
  EXPECT_EQ(ThrownType([&] { f->Seek(0, SeekOrigin::Begin); }), "NotSupported");
  // With no writer on the pipe a read reports the end at once, so this returns empty instead of
  // hanging.
  EXPECT_EQ(ReadAll(*f), "");
}

struct TOpenCase {
  const char* name;
  std::string path;  // under the test folder; "file" exists, "dir" is a folder
  FileMode mode;
  FileAccess access;
  const char* thrown;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter by name in
// its reports.
void PrintTo(const TOpenCase& c, std::ostream* os) { *os << c.name; }

class DotNetFileStreamOpen : public ::testing::TestWithParam<TOpenCase> {};

TEST_P(DotNetFileStreamOpen, Throws) {
  const TOpenCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("file"), "x", 1));
  ASSERT_EQ(mkdir(dir.File("dir").c_str(), 0700), 0);
  EXPECT_EQ(ThrownType([&] { Open(dir.File(c.path), c.mode, c.access, FileShare::Read); }), c.thrown);
  // A refused open makes nothing.
  if (c.path == "absent") {
    EXPECT_NE(access(dir.File("absent").c_str(), F_OK), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DotNetFileStreamOpen,
    ::testing::Values(TOpenCase{"MissingFile", "absent", FileMode::Open, FileAccess::Read, "FileNotFound"},
                      TOpenCase{"MissingFolder", "nowhere/f", FileMode::Create, FileAccess::Write, "DirectoryNotFound"},
                      TOpenCase{"ThroughAFile", "file/f", FileMode::Open, FileAccess::Read, "DirectoryNotFound"},
                      TOpenCase{"FolderForReading", "dir", FileMode::Open, FileAccess::Read, "UnauthorizedAccess"},
                      TOpenCase{"FolderForWriting", "dir", FileMode::Create, FileAccess::Write, "UnauthorizedAccess"},
                      TOpenCase{"CreateForReadOnly", "absent", FileMode::Create, FileAccess::Read, "Argument"},
                      TOpenCase{"CreateNewExisting", "file", FileMode::CreateNew, FileAccess::Write, "IO"},
                      TOpenCase{"NameTooLong", std::string(300, 'n'), FileMode::Create, FileAccess::Write, "PathTooLong"}),
    [](const auto& info) { return std::string(info.param.name); });

// What each stream refuses: (stream kind, operation) -> exception.
struct TCallCase {
  const char* name;
  std::function<void(Stream&)> call;
  const char* onReadOnly;   // a file opened for reading
  const char* onWriteOnly;  // a file opened for writing
  const char* onClosed;     // any closed stream
};

void PrintTo(const TCallCase& c, std::ostream* os) { *os << c.name; }

class DotNetStreamCalls : public ::testing::TestWithParam<TCallCase> {};

TEST_P(DotNetStreamCalls, RefuseWhatTheStreamDoesNotOffer) {
  const TCallCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("f.bin");
  ASSERT_TRUE(qeltest::WriteWholeFile(path, "abcdef", 6));
  auto r = Open(path, FileMode::Open, FileAccess::Read, FileShare::Read);
  EXPECT_EQ(ThrownType([&] { c.call(*r); }), c.onReadOnly) << "read-only file";
  // The reader shares only reading, so it must be closed before the same file can be opened for
  // writing.
  r.reset();
  // OpenOrCreate keeps the six bytes. SeekBeforeBegin depends on that, since 7 back from an end of
  // 6 gives -1.
  auto w = Open(path, FileMode::OpenOrCreate, FileAccess::Write, FileShare::Read);
  EXPECT_EQ(ThrownType([&] { c.call(*w); }), c.onWriteOnly) << "write-only file";
  w->Close();
  // Closing a second time must do nothing, and in particular must not throw.
  w->Close();
  EXPECT_FALSE(w->CanRead() || w->CanWrite() || w->CanSeek());
  EXPECT_EQ(ThrownType([&] { c.call(*w); }), c.onClosed) << "closed file";
  MemoryStream m(Bytes("abcdef"));
  m.Dispose();
  EXPECT_FALSE(m.CanRead() || m.CanWrite() || m.CanSeek());
  EXPECT_EQ(ThrownType([&] { c.call(m); }), c.onClosed) << "closed memory";
  EXPECT_EQ(m.ToArray(), Bytes("abcdef"));  // the bytes outlive the stream
}

// The Read row needs a destination that its captureless lambda can reach, hence a variable at
// namespace scope. Its value is not looked at.
char gByte;
// The rows also fix which check wins. A closed stream reports ObjectDisposed even for a null
// buffer or a negative length, and on an open one the bad argument is reported before the missing
// access: ReadIntoNull on a write-only file gives ArgumentNull, not NotSupported.
INSTANTIATE_TEST_SUITE_P(
    Cases, DotNetStreamCalls,
    ::testing::Values(
        TCallCase{"Read", [](Stream& s) { s.Read(&gByte, 1); }, "none", "NotSupported", "ObjectDisposed"},
        TCallCase{"ReadIntoNull", [](Stream& s) { s.Read(nullptr, 1); }, "ArgumentNull", "ArgumentNull", "ObjectDisposed"},
        TCallCase{"Write", [](Stream& s) { s.Write("q", 1); }, "NotSupported", "none", "ObjectDisposed"},
        TCallCase{"SetLength", [](Stream& s) { s.SetLength(2); }, "NotSupported", "none", "ObjectDisposed"},
        TCallCase{"NegativeLength", [](Stream& s) { s.SetLength(-1); }, "ArgumentOutOfRange", "ArgumentOutOfRange",
                  "ObjectDisposed"},
        TCallCase{"NegativePosition", [](Stream& s) { s.SetPosition(-1); }, "ArgumentOutOfRange", "ArgumentOutOfRange",
                  "ObjectDisposed"},
        TCallCase{"SeekBeforeBegin", [](Stream& s) { s.Seek(-7, SeekOrigin::End); }, "IO", "IO", "ObjectDisposed"},
        TCallCase{"Length", [](Stream& s) { s.Length(); }, "none", "none", "ObjectDisposed"},
        TCallCase{"Position", [](Stream& s) { s.Position(); }, "none", "none", "ObjectDisposed"},
        TCallCase{"Flush", [](Stream& s) { s.Flush(); }, "none", "none", "ObjectDisposed"},
        TCallCase{"CopyToMemory",
                  [](Stream& s) {
                    MemoryStream m;
                    s.CopyTo(m);
                  },
                  "none", "NotSupported", "ObjectDisposed"},
        TCallCase{"CopyIntoIt", [](Stream& s) { MemoryStream(Bytes("xy")).CopyTo(s); }, "NotSupported", "none",
                  "ObjectDisposed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
