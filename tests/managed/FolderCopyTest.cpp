// Copying an editor's temp folder with a fresh final state, and the hard-link-or-copy of one file:
// what is copied, linked or left out, progress and cancelling, a restore from the copy in a new
// editor, and copies that must not write over the folder's own files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "managed/QelEditorCore.h"
#include "managed/QelUndoRedoManager.h"
#include "platform/dotnet/DotNetExceptions.h"
#include "platform/win32/Win32Api.h"
#include "platform/wpf/WpfImaging.h"
#include "tests/platform/dotnet/DotNetTestUtil.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/Fixtures.h"

using namespace QelPlayerCore;
namespace fs = std::filesystem;

namespace {

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }
std::u16string U16(const std::string& s) { return Utf8ToUtf16(s); }

void Write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct stat Stat(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

bool SameNode(const fs::path& a, const fs::path& b) {
  const struct stat x = Stat(a), y = Stat(b);
  return x.st_ino != 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The md5 of every file below folder (relative path -> sum), to show that nothing there changed.
std::map<std::string, std::string> Md5s(const fs::path& folder) {
  std::string out;
  qeltest::RunCommand("cd '" + folder.string() + "' && find . -type f -print0 | sort -z | xargs -0 -r md5sum", &out);
  std::map<std::string, std::string> sums;
  std::istringstream lines(out);
  std::string sum, name;
  while (lines >> sum >> name) sums[name] = sum;
  return sums;
}

// The names directly in a folder, sorted.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A folder on another file system than the test folder, or "" when there is none.
std::string OtherFileSystemFolder(const std::string& beside) {
  char pattern[] = "/dev/shm/qel-foldercopy-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return "";
  if (Stat(pattern).st_dev == Stat(beside).st_dev) {
    fs::remove_all(pattern);
    return "";
  }
  return pattern;
}

using TReports = std::vector<std::pair<uint64_t, uint64_t>>;

// What the copy's exception says, "" when it returned.
template <typename F>
std::string UndoRedoMessage(F&& call) {
  try {
    call();
  } catch (const TUndoRedoException& e) {
    return U8(e.Message());
  }
  return "";
}

// An opened editor of a copy of basic.mp4 (60 frames) with a locked temp folder beside it: the
// folder holds the locker only; the tests add what they need.
class FolderCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qel-foldercopy-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    movie = root / "clip.mp4";
    fs::copy_file(qeltest::FixturePath("basic.mp4"), movie);
    editor = TQelEditorCore::Create(TVideoRenderer_GDI);
    ASSERT_TRUE(editor->Open(U16(movie.string())));
    ASSERT_TRUE(TQelUndoRedoManager::GenerateCreateAndLockTempFolder(U16(movie.string()), descriptor));
    temp = U8(descriptor->strTempFolder);
    // The engine's storage files (it cannot save a state without them) go elsewhere, so that the
    // temp folder holds only what a test puts there.
    fs::create_directory(root / "engine");
    editor->SetTempFolder(U16((root / "engine").string() + "/"));
    manager = std::make_unique<TQelUndoRedoManager>(editor, descriptor->strTempFolder);
    dest = root / "dest";
    fs::create_directory(dest);
  }
  void TearDown() override {
    manager.reset();
    if (editor) editor->Close();
    descriptor.reset();
    fs::remove_all(root);
    if (!other.empty()) fs::remove_all(other);
  }

  // A folder as an editor leaves it: two undo steps, an old final state and an object file beside the locker.
  void FillTemp() {
    Write(temp / "1A2B.Undo.EditorBase", "undo one");
    Write(temp / "3C4D.Undo.EditorBase", "undo two");
    Write(temp / "clip.mp4.finalstate", "old final state");
    Write(temp / "object.bin", "object bytes");
  }

  bool Copy(const fs::path& to, TReports* reports = nullptr) {
    TProgressEvent progress;
    if (reports != nullptr)
      progress = [reports](uint64_t done, uint64_t total) {
        reports->emplace_back(done, total);
        return true;
      };
    return manager->CopyCurrentEditorFilesAndState(U16(to.string()), progress);
  }

  fs::path root, movie, temp, dest;
  std::string other;  // a folder on another file system, when a test makes one
  std::shared_ptr<TQelEditorCore> editor;
  std::shared_ptr<TQelTempFolderDescriptor> descriptor;
  std::unique_ptr<TQelUndoRedoManager> manager;
};

TEST_F(FolderCopyTest, CopiesTheFilesButNotStateOrLockerAndWritesAFreshFinalState) {
  FillTemp();
  const auto before = Md5s(temp);
  TReports reports;
  ASSERT_TRUE(Copy(dest, &reports));
  EXPECT_EQ(Names(dest), (std::vector<std::string>{"clip.mp4.finalstate", "object.bin"}));
  EXPECT_EQ(Read(dest / "object.bin"), "object bytes");
  EXPECT_FALSE(SameNode(dest / "object.bin", temp / "object.bin")) << "a copy, not a link";
  // The editor's state as it is now, not the folder's old final state.
  ASSERT_TRUE(editor->SaveStateToFile(U16((root / "now.state").string())));
  EXPECT_EQ(Read(dest / "clip.mp4.finalstate"), Read(root / "now.state"));
  // The locker and the object file: the locker counts although it is not copied.
  EXPECT_EQ(reports, (TReports{{0, 2}, {1, 2}, {2, 2}, {2, 2}}));
  EXPECT_EQ(Md5s(temp), before);
}

TEST_F(FolderCopyTest, SubfoldersAreMadeBeforeTheirFilesAndCount) {
  fs::create_directories(temp / "objects" / "deeper");
  Write(temp / "objects" / "a.bin", "a");
  Write(temp / "objects" / "deeper" / "b.bin", "b");
  Write(temp / "objects" / "deeper" / "9.Undo.EditorBase", "undo");
  fs::create_directory(dest / "objects");  // one already there
  TReports reports;
  ASSERT_TRUE(Copy(dest, &reports));
  EXPECT_EQ(Read(dest / "objects" / "a.bin"), "a");
  EXPECT_EQ(Read(dest / "objects" / "deeper" / "b.bin"), "b");
  EXPECT_EQ(Names(dest / "objects" / "deeper"), std::vector<std::string>{"b.bin"});
  // Two folders and three files (the locker among them).
  ASSERT_EQ(reports.size(), 7u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(reports[i], std::make_pair(uint64_t(i), uint64_t(5)));
  EXPECT_EQ(reports.back(), std::make_pair(uint64_t(5), uint64_t(5)));
}

// A folder with nothing to copy would report a total of 0 (a handler dividing by it fails): it
// counts one step.
TEST_F(FolderCopyTest, AnEmptyFolderReportsATotalOfOne) {
  const fs::path empty = root / "empty";
  fs::create_directory(empty);
  TQelUndoRedoManager bare(editor, U16(empty.string() + "/"));
  TReports reports;
  ASSERT_TRUE(bare.CopyCurrentEditorFilesAndState(U16(dest.string()), [&](uint64_t done, uint64_t total) {
    reports.emplace_back(done, total);
    return true;
  }));
  EXPECT_EQ(reports, (TReports{{0, 1}, {1, 1}}));
  EXPECT_EQ(Names(dest), std::vector<std::string>{"clip.mp4.finalstate"});
}

TEST_F(FolderCopyTest, MovieFilesAreHardLinkedOnOneFileSystemAndCopiedAcross) {
  Write(temp / "merged.mp4", std::string(100000, 'm'));
  Write(temp / "merged.MP4", "upper case: copied");
  ASSERT_TRUE(Copy(dest));
  EXPECT_TRUE(SameNode(dest / "merged.mp4", temp / "merged.mp4"));
  EXPECT_FALSE(SameNode(dest / "merged.MP4", temp / "merged.MP4"));
  EXPECT_EQ(Read(dest / "merged.MP4"), "upper case: copied");

  other = OtherFileSystemFolder(root);
  if (other.empty()) GTEST_SKIP() << "/dev/shm is not another file system here";
  ASSERT_TRUE(Copy(other));
  EXPECT_FALSE(SameNode(fs::path(other) / "merged.mp4", temp / "merged.mp4"));
  EXPECT_EQ(Read(fs::path(other) / "merged.mp4"), Read(temp / "merged.mp4"));
  EXPECT_TRUE(fs::exists(fs::path(other) / "clip.mp4.finalstate"));
}

struct TLinkCase {
  const char* name;
  bool otherFileSystem;  // the destination on /dev/shm
  const char* before;    // "": no destination; "source": a link of the source; else another file with this text
  bool linked;           // the destination ends as a name of the source
  bool copied;           // the flag
};

void PrintTo(const TLinkCase& c, std::ostream* os) { *os << c.name; }

class HardLinkOrCopyTest : public FolderCopyTest, public ::testing::WithParamInterface<TLinkCase> {};

TEST_P(HardLinkOrCopyTest, LinksOrCopiesAndTellsWhich) {
  const TLinkCase& c = GetParam();
  const fs::path source = temp / "merged.mp4";
  Write(source, std::string(4096, 's'));
  fs::path folder = dest;
  if (c.otherFileSystem) {
    other = OtherFileSystemFolder(root);
    if (other.empty()) GTEST_SKIP() << "/dev/shm is not another file system here";
    folder = other;
  }
  const fs::path target = folder / "merged.mp4", sentinel = folder / "sentinel";
  if (std::string(c.before) == "source") {
    fs::create_hard_link(source, target);
  } else if (*c.before != 0) {
    Write(sentinel, c.before);
    fs::create_hard_link(sentinel, target);
  }
  const auto before = Md5s(temp);
  bool copied = false;
  EXPECT_TRUE(TQelEditorCore::CreateHardLinkOrCopyFile(U16(source.string()), U16(target.string()), copied));
  EXPECT_EQ(copied, c.copied);
  EXPECT_EQ(SameNode(source, target), c.linked);
  EXPECT_EQ(Read(target), Read(source));
  EXPECT_EQ(Md5s(temp), before);
  // An earlier other file there is replaced, not written into: its other name keeps its bytes.
  if (*c.before != 0 && std::string(c.before) != "source") {
    EXPECT_EQ(Read(sentinel), c.before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardLinkOrCopyTest,
    ::testing::Values(TLinkCase{"NewName", false, "", true, false},
                      TLinkCase{"AlreadyALinkOfTheSource", false, "source", true, false},
                      TLinkCase{"OtherFileThere", false, "an earlier file", false, true},
                      TLinkCase{"AcrossFileSystems", true, "", false, true},
                      TLinkCase{"AcrossFileSystemsOverAnotherFile", true, "an earlier file", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderCopyTest, HardLinkOrCopyOfBadPathsFailsAndWritesNothing) {
  Write(temp / "merged.mp4", "source");
  bool copied = true;
  EXPECT_FALSE(TQelEditorCore::CreateHardLinkOrCopyFile(U16((temp / "missing.mp4").string()),
                                                        U16((dest / "missing.mp4").string()), copied));
  EXPECT_FALSE(copied);
  // The wide form would stop at the NUL and name dest/a.mp4.
  std::u16string withNul = U16((dest / "a.mp4").string());
  withNul += u'\0';
  withNul += u"b";
  EXPECT_FALSE(TQelEditorCore::CreateHardLinkOrCopyFile(U16((temp / "merged.mp4").string()), withNul, copied));
  EXPECT_FALSE(TQelEditorCore::CreateHardLinkOrCopyFile(nullptr, U16((dest / "b.mp4").string()).c_str(), nullptr));
  EXPECT_TRUE(Names(dest).empty());
  EXPECT_TRUE(TQelEditorCore::CreateHardLinkOrCopyFile(U16((temp / "merged.mp4").string()).c_str(),
                                                       U16((dest / "c.mp4").string()).c_str(), nullptr));
}

struct TCancelCase {
  const char* name;
  int call;    // which report (0: the first) answers false or throws
  bool raise;  // throw instead of answering false
  bool result;
};

void PrintTo(const TCancelCase& c, std::ostream* os) { *os << c.name; }

class CancelTest : public FolderCopyTest, public ::testing::WithParamInterface<TCancelCase> {};

// Reports: 0 is (0, 3), 1 the folder, 2 and 3 the files, 4 the closing (3, 3).
TEST_P(CancelTest, StopsWithoutAFinalState) {
  const TCancelCase& c = GetParam();
  fs::create_directory(temp / "sub");
  Write(temp / "object.bin", "object");
  int calls = 0;
  const bool result = manager->CopyCurrentEditorFilesAndState(U16(dest.string()), [&](uint64_t, uint64_t) {
    if (calls++ != c.call) return true;
    if (c.raise) throw std::runtime_error("handler failed");
    return false;
  });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(fs::exists(dest / "clip.mp4.finalstate"), c.result);
  // A stop ends the copy at once.
  EXPECT_EQ(calls, c.result ? 5 : c.call + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelTest,
                         ::testing::Values(TCancelCase{"FirstAnswerIsNotUsed", 0, false, true},
                                           TCancelCase{"AtTheFolder", 1, false, false},
                                           TCancelCase{"AtTheLastFile", 3, false, false},
                                           TCancelCase{"ClosingAnswerIsNotUsed", 4, false, true},
                                           TCancelCase{"ThrowingAtTheFirst", 0, true, false},
                                           TCancelCase{"ThrowingAtAFile", 2, true, false},
                                           TCancelCase{"ThrowingAtTheClosing", 4, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<uint8_t> Picture(TQelEditorCore& e, uint32_t frame) {
  if (!e.SeekFrame(frame)) return {};
  auto bitmap = e.GetCurrentFrameAsBitmapSource(false);
  if (!bitmap) return {};
  std::vector<uint8_t> pixels(size_t(bitmap->PixelWidth()) * bitmap->PixelHeight() * 4);
  bitmap->CopyPixels(std::span<uint8_t>(pixels), bitmap->PixelWidth() * 4, 0);
  return pixels;
}

// The copy is all a new editor needs: with the first folder gone, the copied final state and the
// copied storage files give the same frames and the same frozen picture.
TEST_F(FolderCopyTest, ANewEditorRestoresTheCopy) {
  editor->SetTempFolder(descriptor->strTempFolder);
  ASSERT_TRUE(editor->FreezeFrame(10, 5u));
  ASSERT_TRUE(editor->DeleteFrames(30, 39));
  const auto frames = editor->GetVideoFramesInfo();
  ASSERT_NE(frames.size(), 60u);
  const auto frozen = Picture(*editor, 12);
  ASSERT_FALSE(frozen.empty());
  ASSERT_TRUE(Copy(dest));
  bool storage = false;
  for (const std::string& name : Names(dest)) storage |= name.ends_with(".editorstorage");
  EXPECT_TRUE(storage) << "the freeze made no storage file in the temp folder";

  manager.reset();
  editor->Close();
  editor.reset();
  ASSERT_TRUE(descriptor->RemoveTempFolder());
  ASSERT_FALSE(fs::exists(temp));

  auto restored = TQelEditorCore::Create(TVideoRenderer_GDI);
  ASSERT_TRUE(restored->Open(U16(movie.string())));
  restored->SetTempFolder(U16(dest.string() + "/"));
  ASSERT_TRUE(restored->RestoreStateFromFile(U16((dest / "clip.mp4.finalstate").string()), 0));
  const auto again = restored->GetVideoFramesInfo();
  ASSERT_EQ(again.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(again[i].Time(), frames[i].Time());
    EXPECT_EQ(again[i].Duration(), frames[i].Duration());
    EXPECT_EQ(again[i].Effect(), frames[i].Effect());
    EXPECT_EQ(again[i].IsKeyFrame(), frames[i].IsKeyFrame());
  }
  EXPECT_EQ(Picture(*restored, 12), frozen);
  restored->Close();
}

struct TSelfCase {
  const char* name;
  bool subfolder;  // the temp folder has a subfolder "sub"
  // The destination for the temp folder t (the test folder r beside it); may make links.
  std::function<fs::path(const fs::path& t, const fs::path& r)> destination;
};

void PrintTo(const TSelfCase& c, std::ostream* os) { *os << c.name; }

class SelfCopyTest : public FolderCopyTest, public ::testing::WithParamInterface<TSelfCase> {};

// A destination at or in the temp folder would copy its files onto themselves and write the new
// final state over the folder's own: refused before anything is written.
TEST_P(SelfCopyTest, RefusesADestinationInTheTempFolder) {
  FillTemp();
  Write(temp / "merged.mp4", "movie");
  if (GetParam().subfolder) {
    fs::create_directory(temp / "sub");
    Write(temp / "sub" / "inner.bin", "inner");
  }
  const fs::path to = GetParam().destination(temp, root);
  const auto before = Md5s(temp);
  const auto destBefore = Names(dest);
  EXPECT_EQ(UndoRedoMessage([&] { Copy(to); }), "Invalid destination path.");
  EXPECT_EQ(Md5s(temp), before);
  EXPECT_EQ(Read(temp / "clip.mp4.finalstate"), "old final state");
  EXPECT_EQ(Names(dest), destBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfCopyTest,
    ::testing::Values(
        TSelfCase{"TheTempFolder", false, [](const fs::path& t, const fs::path&) { return t; }},
        TSelfCase{"WithoutItsSlash", false,
                  [](const fs::path& t, const fs::path&) {
                    return fs::path(t.string().substr(0, t.string().size() - 1));
                  }},
        TSelfCase{"ASubfolder", true, [](const fs::path& t, const fs::path&) { return t / "sub"; }},
        TSelfCase{"ThroughDotDot", true, [](const fs::path& t, const fs::path&) { return t / "sub" / ".."; }},
        TSelfCase{"ALinkToIt", false,
                  [](const fs::path& t, const fs::path& r) {
                    fs::create_directory_symlink(t, r / "link");
                    return r / "link";
                  }},
        // dest/sub already there as a link back: the subfolder's files would land in the temp folder.
        TSelfCase{"ASubfolderLinkingBack", true,
                  [](const fs::path& t, const fs::path& r) {
                    fs::create_directory_symlink(t, r / "dest" / "sub");
                    return r / "dest";
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// An earlier copy whose files are still links of the temp folder's: nothing needs writing and
// nothing is truncated. Other files already there are replaced, so their other names stay.
TEST_F(FolderCopyTest, FilesAlreadyThereAreLeftOrReplacedNeverWrittenInto) {
  FillTemp();
  Write(temp / "merged.mp4", std::string(50000, 'v'));
  Write(temp / "more.bin", "more bytes");
  Write(temp / "more.mp4", "more movie");
  fs::create_hard_link(temp / "object.bin", dest / "object.bin");
  fs::create_hard_link(temp / "merged.mp4", dest / "merged.mp4");
  Write(root / "sentinel.bin", "sentinel bin");
  Write(root / "sentinel.mp4", "sentinel mp4");
  fs::create_hard_link(root / "sentinel.bin", dest / "more.bin");
  fs::create_hard_link(root / "sentinel.mp4", dest / "more.mp4");
  const auto before = Md5s(temp);
  ASSERT_TRUE(Copy(dest));
  EXPECT_EQ(Md5s(temp), before);
  EXPECT_TRUE(SameNode(dest / "object.bin", temp / "object.bin"));
  EXPECT_TRUE(SameNode(dest / "merged.mp4", temp / "merged.mp4"));
  EXPECT_EQ(Read(dest / "more.bin"), "more bytes");
  EXPECT_EQ(Read(dest / "more.mp4"), "more movie");
  EXPECT_EQ(Read(root / "sentinel.bin"), "sentinel bin");
  EXPECT_EQ(Read(root / "sentinel.mp4"), "sentinel mp4");
}

// A movie file that can be neither linked nor copied fails the copy: no final state says it is whole.
TEST_F(FolderCopyTest, AMovieFileThatFailsGivesFalseAndNoFinalState) {
  FillTemp();
  Write(temp / "merged.mp4", std::string(1 << 20, 'v'));
  const auto before = Md5s(temp);
  {
    SCOPED_TRACE("a folder in its place");
    fs::create_directory(dest / "merged.mp4");
    EXPECT_FALSE(Copy(dest));
    EXPECT_FALSE(fs::exists(dest / "clip.mp4.finalstate"));
    EXPECT_TRUE(fs::is_directory(dest / "merged.mp4"));
  }
  EXPECT_EQ(Md5s(temp), before);
  other = OtherFileSystemFolder(root);
  if (other.empty()) GTEST_SKIP() << "/dev/shm is not another file system here";
  {
    SCOPED_TRACE("a copy that stops half way");
    bool result = true;
    {
      qeltest::TFileSizeLimit limit(256 << 10);
      ASSERT_TRUE(limit.ok);
      result = Copy(other);
    }
    EXPECT_FALSE(result);
    EXPECT_FALSE(fs::exists(fs::path(other) / "clip.mp4.finalstate"));
    EXPECT_FALSE(fs::exists(fs::path(other) / "merged.mp4")) << "half a movie left";
  }
  EXPECT_EQ(Md5s(temp), before);
}

TEST_F(FolderCopyTest, MissingFoldersThrowAndOtherFileErrorsPropagate) {
  FillTemp();
  Write(root / "a-file", "x");
  EXPECT_EQ(UndoRedoMessage([&] { Copy(root / "missing"); }), "Invalid destination path.");
  EXPECT_EQ(UndoRedoMessage([&] { Copy(root / "a-file"); }), "Invalid destination path.");
  EXPECT_EQ(UndoRedoMessage([&] { manager->CopyCurrentEditorFilesAndState(u"", nullptr); }),
            "Invalid destination path.");
  EXPECT_TRUE(Names(dest).empty());

  // An object file that cannot be written: the platform's exception, and no final state.
  fs::create_directory(dest / "object.bin");
  EXPECT_EQ(dotnettest::ThrownType([&] { Copy(dest); }), "IO");
  EXPECT_FALSE(fs::exists(dest / "clip.mp4.finalstate"));

  const fs::path gone = root / "clip.gone.QelEditorTemp";
  TQelUndoRedoManager orphan(editor, U16(gone.string() + "/"));
  EXPECT_EQ(UndoRedoMessage([&] { orphan.CopyCurrentEditorFilesAndState(U16(dest.string()), nullptr); }),
            "The directory does not exist or could not be found: " + gone.string() + "/");
}

}  // namespace
