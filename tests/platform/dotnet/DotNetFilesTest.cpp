/*
 * Runs the File, Directory and FileStream calls against real folders and checks the outcome mostly
 * through plain system calls, so that the answers do not rest on the code under test. Failing
 * calls go through ThrownType, which turns the exception into a short label that tables of cases
 * compare with the expected one. The helpers at the top convert names between UTF-8 and UTF-16 and
 * read back contents, listings and inodes. Work that changes the process itself, such as dropping
 * root or limiting file sizes, happens in a forked child that answers by exit status, in one test
 * also through a pipe.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dotnet/DotNetIO.h"
#include "platform/win32/Win32Api.h"
#include "tests/platform/dotnet/DotNetTestUtil.h"
#include "tests/support/Fixtures.h"

namespace {

using namespace System::IO;
using dotnettest::ThrownType;
using qeltest::TempDir;

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

std::string Content(const std::string& path) {
  std::vector<uint8_t> b = qeltest::ReadWholeFile(path);
  return std::string(b.begin(), b.end());
}

// ASSERT_TRUE returns from this helper alone: after a failed write the calling test is marked as
// failed but runs on.
void Write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(qeltest::WriteWholeFile(path, text.data(), text.size()));
}

// Every name in a folder, sorted.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, the same as an empty folder.
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // Other names that begin with a dot stay in, so a leftover hidden file shows up in a
      // comparison.
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order. The sort goes by bytes, so names starting with a non-ASCII letter
  // come after the ASCII ones: "x..." before "Übung", 0x78 before 0xC3.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> U8(const std::vector<std::u16string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(Utf16ToUtf8(s));
  return out;
}

// Follows links and gives 0 when stat fails. Two paths with the same nonzero number on one file
// system are names of one file.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs fn in a child process; its exit status.
template <typename F>
int InChild(F fn) {
  pid_t pid = fork();
  // _exit ends the child right here. Returning would run the rest of the test and the destructors
  // of the parent's objects a second time, in the copy.
  if (pid == 0) _exit(fn());
  int st = 0;
  waitpid(pid, &st, 0);
  // An exit status keeps 8 bits, so fn should return 0 to 255; -1 stands for a child that a signal
  // ended.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One call and the label ThrownType should give for it, "none" when nothing is thrown. The calls
// capture the test's locals by reference, so a table must not outlive them.
struct TErrorCase {
  const char* name;
  std::function<void()> call;
  const char* expected;
};

// The errno of each failing system call reaches the caller as .NET's exception for it.
TEST(DotNetFiles, FailuresBecomeTheExceptionsOfTheirErrno) {
  TempDir dir;
  const std::string f = dir.File("f"), d = dir.File("d");
  Write(f, "data");
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  Write(d + "/inside", "x");
  const std::u16string missing = W(dir.File("missing"));
  // One byte more than the 255 that common Linux file systems allow for a single name.
  const std::u16string longName = W(dir.File(std::string(256, 'n')));
  // Grows by 201 bytes a step until it has at least 4200, past the 4096 of PATH_MAX. Its added
  // names have 200 bytes, within the limit for one name, so it is the total length that is
  // refused.
  std::string deep = dir.Path();
  while (deep.size() < 4200) deep += "/" + std::string(200, 'p');
  const std::u16string tooDeep = W(deep);
  // The stream is a local, so a call that succeeds against expectation does not keep its file held
  // for the later cases.
  const auto open = [](const std::u16string& p, FileMode m) {
    FileStream s(p, m, FileAccess::ReadWrite, FileShare::None);
  };
  // The label depends on the call as well as the errno. A missing name gives FileNotFound when its
  // folder exists and DirectoryNotFound when the folder is what is missing; a folder is
  // UnauthorizedAccess when opened or copied from, but IO when copied onto. Strings holding a NUL
  // are built with an explicit length, since a plain literal would end at the NUL.
  const TErrorCase cases[] = {
      {"open a missing file", [&] { open(missing, FileMode::Open); }, "FileNotFound"},
      {"open in a missing folder", [&] { open(missing + u"/x", FileMode::Open); }, "DirectoryNotFound"},
      {"open through a file", [&] { open(W(f) + u"/x", FileMode::Open); }, "DirectoryNotFound"},
      {"open a folder", [&] { open(W(d), FileMode::Open); }, "UnauthorizedAccess"},
      {"create an existing file", [&] { open(W(f), FileMode::CreateNew); }, "IO"},
      {"create with a 256-byte name", [&] { open(longName, FileMode::CreateNew); }, "PathTooLong"},
      {"create past PATH_MAX", [&] { open(tooDeep, FileMode::CreateNew); }, "PathTooLong"},
      {"list a missing folder", [&] { Directory::GetFiles(missing); }, "DirectoryNotFound"},
      {"list a file", [&] { Directory::GetDirectories(W(f)); }, "DirectoryNotFound"},
      {"make two levels", [&] { Directory::CreateDirectory(missing + u"/sub"); }, "DirectoryNotFound"},
      {"make through a file", [&] { Directory::CreateDirectory(W(f) + u"/sub"); }, "DirectoryNotFound"},
      {"make where a file is", [&] { Directory::CreateDirectory(W(f)); }, "IO"},
      {"make a 256-byte name", [&] { Directory::CreateDirectory(longName); }, "PathTooLong"},
      {"copy a missing file", [&] { File::Copy(missing, W(dir.File("c"))); }, "FileNotFound"},
      {"copy a folder", [&] { File::Copy(W(d), W(dir.File("c"))); }, "UnauthorizedAccess"},
      {"copy into a missing folder", [&] { File::Copy(W(f), missing + u"/c"); }, "DirectoryNotFound"},
      {"copy onto a folder", [&] { File::Copy(W(f), W(d), true); }, "IO"},
      {"copy onto a file without overwrite", [&] { File::Copy(W(f), W(d + "/inside")); }, "IO"},
      {"delete a missing folder", [&] { Directory::Delete(missing); }, "DirectoryNotFound"},
      {"delete a file as a folder", [&] { Directory::Delete(W(f), true); }, "IO"},
      {"delete a full folder", [&] { Directory::Delete(W(d)); }, "IO"},
      {"empty path", [&] { Directory::GetFiles(u""); }, "Argument"},
      {"NUL in a path", [&] { Directory::CreateDirectory(W(d) + std::u16string(u"/a\0b", 4)); }, "Argument"},
      {"unpaired surrogate", [&] { open(W(d) + u"/\xD800", FileMode::CreateNew); }, "Argument"},
      {"NUL in a pattern", [&] { Directory::GetFiles(W(d), std::u16string(u"*\0", 2)); }, "Argument"},
  };
  for (const TErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThrownType(c.call), c.expected);
  }
  // Nothing above changed what was there.
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"d", "f"}));
  EXPECT_EQ(Listing(d), std::vector<std::string>{"inside"});
  EXPECT_EQ(Content(f), "data");
}

TEST(DotNetFiles, MessagesNameThePath) {
  TempDir dir;
  // Ü takes two bytes in UTF-8, and 𝄞 takes four bytes there and a surrogate pair in UTF-16, so a
  // slip in either conversion shows in the message.
  const std::u16string missing = W(dir.File("Übung 𝄞.mp4"));
  try {
    FileStream s(missing, FileMode::Open, FileAccess::ReadWrite, FileShare::None);
    FAIL() << "opened a missing file";
  } catch (const FileNotFoundException& e) {
    EXPECT_EQ(e.Message(), u"Could not find file '" + missing + u"'.");
    EXPECT_EQ(std::string(e.what()), Utf16ToUtf8(e.Message()));
  }
}

// Without the right to a folder or a file, every call says so the same way.
TEST(DotNetFiles, DeniedAccessIsUnauthorizedAccess) {
  TempDir dir;
  // The calls may run as another user, who needs the right to pass through this folder. Without it
  // they would be refused here and not at the entry a case is about.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string closed = dir.File("closed"), ro = dir.File("ro"), secret = dir.File("secret"),
                    open = dir.File("open");
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  Write(closed + "/x", "x");
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((ro + "/sub").c_str(), 0755), 0);
  Write(ro + "/file", "x");
  Write(secret, "s");
  Write(open, "o");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  // Readable by others, so that copying it into the read-only folder fails because of the
  // destination and not the source.
  ASSERT_EQ(chmod(open.c_str(), 0644), 0);
  // Comes after the folder is filled: an owner who is not root could no longer create anything in
  // it.
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  if (geteuid() != 0) {
    // Not root: the owner's own rights are taken away instead.
    ASSERT_EQ(chmod(closed.c_str(), 0), 0);
    ASSERT_EQ(chmod(secret.c_str(), 0), 0);
  }
  const auto openStream = [](const std::string& p, FileMode m) {
    FileStream s(W(p), m, FileAccess::ReadWrite, FileShare::None);
  };
  const TErrorCase cases[] = {
      {"list a closed folder", [&] { Directory::GetFiles(W(closed)); }, "UnauthorizedAccess"},
      {"make in a read-only folder", [&] { Directory::CreateDirectory(W(ro + "/new")); }, "UnauthorizedAccess"},
      {"open a foreign file", [&] { openStream(secret, FileMode::Open); }, "UnauthorizedAccess"},
      {"create in a read-only folder", [&] { openStream(ro + "/.locker", FileMode::CreateNew); }, "UnauthorizedAccess"},
      {"copy a foreign file", [&] { File::Copy(W(secret), W(dir.File("c")), true); }, "UnauthorizedAccess"},
      {"copy into a read-only folder", [&] { File::Copy(W(open), W(ro + "/c"), true); }, "UnauthorizedAccess"},
      {"delete in a read-only folder", [&] { Directory::Delete(W(ro + "/sub"), true); }, "UnauthorizedAccess"},
      {"empty a read-only folder", [&] { Directory::Delete(W(ro), true); }, "UnauthorizedAccess"},
      {"exists in a closed folder", [&] { EXPECT_FALSE(File::Exists(W(closed + "/x"))); }, "none"},
  };
  // What the child records in its own memory is lost with it, so its labels come back through this
  // pipe.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // InChild waits for the child before the parent reads, so the output has to fit in the pipe's
  // buffer: eight lines of 19 bytes and one of 5 make 157. When root is dropped the user id goes
  // last, because after setuid the process may no longer change its groups.
  int rc = InChild([&] {
    close(pipeFds[0]);
    // Root passes every permission check: the calls run as nobody.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) return 3;
    std::string labels;
    for (const TErrorCase& c : cases) labels += ThrownType(c.call) + "\n";
    return write(pipeFds[1], labels.data(), labels.size()) == ssize_t(labels.size()) ? 0 : 4;
  });
  // While the parent holds a write end open, the read loop below never sees the end of the data.
  close(pipeFds[1]);
  std::string labels;
  char buf[4096];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) labels.append(buf, size_t(n));
  close(pipeFds[0]);
  // 3 means the child could not become nobody, 4 that its labels were not fully written, -1 that a
  // signal ended it.
  ASSERT_EQ(rc, 0);
  size_t pos = 0;
  for (const TErrorCase& c : cases) {
    // The labels stand in table order, one per line. The first newline is at 18, after
    // "UnauthorizedAccess", so the second label starts at 19.
    size_t nl = labels.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(labels.substr(pos, nl - pos), c.expected) << c.name;
    pos = nl + 1;
  }
  // Gives the owner back the rights needed to list these folders and remove what is in them.
  chmod(ro.c_str(), 0755);
  chmod(closed.c_str(), 0700);
  // Neither the refused creations nor the refused recursive delete left a trace.
  EXPECT_EQ(Listing(ro), (std::vector<std::string>{"file", "sub"}));
}

TEST(DotNetFiles, ExistsAnswersWithoutThrowing) {
  TempDir dir;
  Write(dir.File("f"), "x");
  ASSERT_EQ(mkdir(dir.File("d").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.File("d").c_str(), dir.File("dlink").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("gone").c_str(), dir.File("dangling").c_str()), 0);
  // Both questions are asked of each path, and two false answers mean that nothing usable is
  // there. The NUL and surrogate paths begin with the existing file f, so a conversion that cut
  // the path at the bad character would wrongly answer true.
  struct TCase {
    const char* name;
    std::u16string path;
    bool file, folder;
  } cases[] = {
      {"file", W(dir.File("f")), true, false},
      {"folder", W(dir.File("d")), false, true},
      {"folder with its separator", W(dir.File("d/")), false, true},
      {"link to a folder", W(dir.File("dlink")), false, true},
      {"dangling link", W(dir.File("dangling")), false, false},
      {"missing", W(dir.File("none")), false, false},
      {"through a file", W(dir.File("f/x")), false, false},
      {"empty", u"", false, false},
      {"NUL", W(dir.File("f")) + std::u16string(u"\0", 1), false, false},
      {"unpaired surrogate", W(dir.File("f")) + u"\xDC00", false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(File::Exists(c.path), c.file);
    EXPECT_EQ(Directory::Exists(c.path), c.folder);
  }
}

// Of several callers making one folder at once, exactly one is told it made it.
TEST(DotNetFiles, CreateDirectoryTellsWhoMadeTheFolder) {
  TempDir dir;
  const std::u16string target = W(dir.File("x.1F.QelEditorTemp"));
  std::atomic<int> made{0}, found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // CreateDirectory returns true to the caller that made the folder and false when it was
    // already there; the result picks which counter goes up.
    threads.emplace_back([&] { (Directory::CreateDirectory(target) ? made : found)++; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(found.load(), 7);
  EXPECT_TRUE(Directory::Exists(target));
  // A separator at the end is accepted and does not become part of the name.
  EXPECT_TRUE(Directory::CreateDirectory(W(dir.File("Übung 𝄞/"))));
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"x.1F.QelEditorTemp", "Übung 𝄞"}));
}

// The editor's folder search: the movie's name is taken literally, whatever it holds, and
// only real folders count.
TEST(DotNetFiles, PatternsMatchLiterallyInNameOrder) {
  TempDir dir;
  const std::string stem = "a[1]*?";
  // The near misses each catch a wrong reading: "a[1]x?" would match if the first '*' were a
  // wildcard, "a1" if the brackets were a set, the name ending in X if the suffix were not tied to
  // the end, and "A" if case were ignored.
  for (const char* name :
       {"a[1]*?.2.QelEditorTemp", "a[1]*?.1.QelEditorTemp", "a[1]*?.QelEditorTemp", "a[1]*?.é.QelEditorTemp",
        "a[1]x?.3.QelEditorTemp", "a1.4.QelEditorTemp", "a[1]*?.5.QelEditorTempX", "A[1]*?.6.QelEditorTemp", "other"}) {
    ASSERT_EQ(mkdir(dir.File(name).c_str(), 0755), 0) << name;
  }
  Write(dir.File("a[1]*?.7.QelEditorTemp"), "a file");
  ASSERT_EQ(symlink(dir.File("other").c_str(), dir.File("a[1]*?.8.QelEditorTemp").c_str()), 0);
  const std::u16string folder = W(dir.Path() + "/");
  // Gives "a[1]*?*.QelEditorTemp". The last '*' is the wildcard, which leaves "a[1]*?" as the
  // literal prefix and ".QelEditorTemp" as the literal suffix.
  const std::u16string pattern = W(stem) + u"*.QelEditorTemp";
  // After the common "a[1]*?." the order follows the next byte: '1', '2', 'Q', then the first byte
  // of é.
  EXPECT_EQ(U8(Directory::GetDirectories(folder, pattern)),
            (std::vector<std::string>{dir.File("a[1]*?.1.QelEditorTemp"), dir.File("a[1]*?.2.QelEditorTemp"),
                                      dir.File("a[1]*?.QelEditorTemp"), dir.File("a[1]*?.é.QelEditorTemp")}));
  // A link to a folder counts as a file in these listings, so entry 8 appears here and not among
  // the folders.
  EXPECT_EQ(U8(Directory::GetFiles(W(dir.Path()), pattern)),
            (std::vector<std::string>{dir.File("a[1]*?.7.QelEditorTemp"), dir.File("a[1]*?.8.QelEditorTemp")}));
  // Without a pattern: every folder, in the byte order of the names.
  EXPECT_EQ(Directory::GetDirectories(W(dir.Path())).size(), 9u);
  // 'A' is 0x41 and sorts before 'a', 0x61.
  EXPECT_EQ(U8(Directory::GetDirectories(W(dir.Path()))).front(), dir.File("A[1]*?.6.QelEditorTemp"));
  // Prefix and suffix do not overlap; a pattern without '*' names one entry.
  TempDir two;
  for (const char* name : {"ab", "abb", "ab*b"}) Write(two.File(name), "x");
  // The prefix "ab" and the suffix "b" need three characters between them, so "ab" itself does not
  // match although it starts and ends correctly.
  EXPECT_EQ(U8(Directory::GetFiles(W(two.Path()), u"ab*b")),
            (std::vector<std::string>{two.File("ab*b"), two.File("abb")}));
  EXPECT_EQ(U8(Directory::GetFiles(W(two.Path()), u"ab")), std::vector<std::string>{two.File("ab")});
}

TEST(DotNetFiles, RecursiveDeleteNeverFollowsLinks) {
  TempDir dir, outside;
  Write(outside.File("sentinel"), "keep");
  const std::string root = dir.File("x.QelEditorTemp");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub/deeper").c_str(), 0700), 0);
  Write(root + "/sub/deeper/f", "x");
  Write(root + "/Übung 𝄞", "x");
  ASSERT_EQ(symlink(outside.Path().c_str(), (root + "/folderlink").c_str()), 0);
  ASSERT_EQ(symlink(outside.File("sentinel").c_str(), (root + "/filelink").c_str()), 0);
  // A held locker goes with the rest.
  auto locker =
      std::make_unique<FileStream>(W(root + "/.locker"), FileMode::CreateNew, FileAccess::ReadWrite, FileShare::None);
  // Without the recursive flag a folder with content is refused, and all five entries are still
  // there afterwards.
  EXPECT_EQ(ThrownType([&] { Directory::Delete(W(root)); }), "IO");
  EXPECT_EQ(Listing(root).size(), 5u);
  // The locker is still open here: the system lets an open file's name be removed, and the stream
  // is closed later, when the name is gone.
  Directory::Delete(W(root + "/"), true);
  EXPECT_FALSE(Directory::Exists(W(root)));
  EXPECT_EQ(Listing(outside.Path()), std::vector<std::string>{"sentinel"});
  EXPECT_EQ(Content(outside.File("sentinel")), "keep");
  locker.reset();

  // A path that is a link to a folder: the link goes, the folder stays.
  const std::string link = dir.File("link.QelEditorTemp");
  ASSERT_EQ(symlink(outside.Path().c_str(), link.c_str()), 0);
  // To the system, a link's path with a separator at the end means the folder behind it. Delete
  // has to act on the link itself, or the sentinel would be lost.
  Directory::Delete(W(link + "/"), true);
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{});
  EXPECT_EQ(Listing(outside.Path()), std::vector<std::string>{"sentinel"});
}

TEST(DotNetFiles, CopyKeepsContentAndMode) {
  TempDir dir;
  const std::string src = dir.File("Übung 𝄞.obj"), dst = dir.File("日本.obj");
  std::string data(3 << 20, '\0');
  // k * 7 repeats every 256 bytes, and k / 4096 shifts each 4 KiB block by one: byte 0 is 0, byte
  // 4096 is 1. Neighbouring blocks therefore differ, and one copied twice or out of place shows.
  for (size_t k = 0; k < data.size(); ++k) data[k] = char(k * 7 + k / 4096);
  Write(src, data);
  ASSERT_EQ(chmod(src.c_str(), 0640), 0);
  File::Copy(W(src), W(dst));
  EXPECT_EQ(Content(dst), data);
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Also proves that the copy leaves no temporary file behind.
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"Übung 𝄞.obj", "日本.obj"}));
}

// Overwriting makes a new file: other names of the old destination keep their content, and a
// destination that already is the source is left as it is.
TEST(DotNetFiles, CopyOverwritesByReplacing) {
  TempDir dir;
  const std::string src = dir.File("src"), dst = dir.File("dst"), other = dir.File("other"), alias = dir.File("alias");
  Write(src, "new content");
  Write(dst, "old");
  // Now "other" and "dst" are one file. Writing into the old destination would change both, while
  // putting a new file in its place leaves "other" with "old".
  ASSERT_EQ(link(dst.c_str(), other.c_str()), 0);
  ASSERT_EQ(link(src.c_str(), alias.c_str()), 0);
  File::Copy(W(src), W(dst), true);
  EXPECT_EQ(Content(dst), "new content");
  EXPECT_EQ(Content(other), "old");
  const ino_t srcInode = Inode(src);
  // Source and destination are the same file here, first by the same path and then through a
  // second link. Emptying the destination before reading would destroy the only copy.
  File::Copy(W(src), W(src), true);
  File::Copy(W(src), W(alias), true);
  EXPECT_EQ(Content(src), "new content");
  EXPECT_EQ(Inode(src), srcInode);
  EXPECT_EQ(Inode(alias), srcInode);
  EXPECT_EQ(ThrownType([&] { File::Copy(W(src), W(other)); }), "IO");
  EXPECT_EQ(Content(other), "old");
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"alias", "dst", "other", "src"}));
}

TEST(DotNetFiles, FailedCopyLeavesTheDestinationAsItWas) {
  TempDir dir;
  const std::string src = dir.File("src"), dst = dir.File("dst");
  Write(src, std::string(1 << 20, 's'));
  Write(dst, "an earlier file");
  // The limit stays in force for the rest of a process, so it is set in a child.
  int rc = InChild([&] {
    // Passing the limit raises SIGXFSZ, which by default ends the process. Once it is ignored, the
    // write fails with EFBIG and the copy can report it.
    signal(SIGXFSZ, SIG_IGN);
    // 256 KiB against a source of 1 MiB, so the copy breaks off after part of the data is written.
    rlimit lim{256 << 10, 256 << 10};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    return ThrownType([&] { File::Copy(W(src), W(dst), true); }) == "IO" ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Content(dst), "an earlier file");
  // The partly written copy is gone as well.
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"dst", "src"}));
}

TEST(DotNetFiles, CopyAcrossFileSystems) {
  TempDir dir;
  // mkdtemp writes the final name into this array, so it cannot be a constant string.
  char tmpl[] = "/dev/shm/qeltest-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::string other = tmpl;
  struct stat a {
  }, b{};
  stat(dir.Path().c_str(), &a);
  stat(other.c_str(), &b);
  // Equal device numbers mean one file system, where the test would prove nothing about crossing:
  // between two, rename and link fail with EXDEV.
  if (a.st_dev == b.st_dev) {
    rmdir(other.c_str());
    GTEST_SKIP() << "/dev/shm is on the same file system here";
  }
  const std::string src = dir.File("src"), dst = other + "/dst";
  std::string data(1 << 20, 'c');
  // One odd byte, so that the content is not uniform throughout.
  data[12345] = 'x';
  Write(src, data);
  File::Copy(W(src), W(dst));
  EXPECT_EQ(Content(dst), data);
  EXPECT_EQ(Listing(other), std::vector<std::string>{"dst"});
  // This folder is not a TempDir and is removed by hand; rmdir takes an empty folder only, so the
  // file goes first.
  unlink(dst.c_str());
  rmdir(other.c_str());
}

}  // namespace
