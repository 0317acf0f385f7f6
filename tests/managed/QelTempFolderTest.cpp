/*
 * Tests how an editor's temp folder beside a movie is created, locked, found again, listed and
 * removed, with a real second process standing in for another editor. The fixture makes a fresh
 * directory under /tmp for a test and deletes it afterwards, and the tests call the static methods
 * of TQelUndoRedoManager or drive a TQelTempFolderDescriptor directly. THolder starts the second
 * process and reads its one answer line, which has to arrive before the test can count on the
 * other side holding a folder. A folder's locker can have one holder at a time, so a probe that
 * opens or fails to open shows who has it. Failure cases compare a listing of the whole directory
 * from before and after the call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "managed/QelUndoRedoManager.h"
#include "platform/dotnet/DotNetSystem.h"
#include "platform/win32/Win32Api.h"
#include "tests/platform/dotnet/DotNetTestUtil.h"

using namespace QelPlayerCore;
namespace fs = std::filesystem;

// Passed to posix_spawn, so that the holder runs with the test's own environment.
extern char** environ;

namespace {

// A second editor process (TempFolderHolder.cpp): one command, one answer line, then it holds
// what it took until its input is closed or it is killed.
class THolder {
 public:
  // The arguments come by value because the program's path is put in front of them and argv points
  // into these strings until the spawn is done. Both pipes are close-on-exec: a holder started
  // later would otherwise inherit this one's write end, and closing input here would no longer end
  // this holder's input. The copies that dup2 makes at 0 and 1 lose that flag, so the child keeps
  // them.
  explicit THolder(std::vector<std::string> args) {
    int in[2], out[2];
    // On this early return the fields keep their empty values, so Answer gives "" and Release has
    // nothing to do.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    args.insert(args.begin(), QEL_FOLDER_HOLDER);
    // Filled only after the insertion above, which may move the strings; execution needs the
    // closing null pointer.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number on failure; pid goes back to -1 so that Kill and Reap
    // leave it alone.
    if (posix_spawn(&pid, QEL_FOLDER_HOLDER, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent lets go of the child's ends. With out[1] still open here, a holder that died
    // without answering would leave Answer waiting forever instead of meeting the end of the
    // stream.
    close(in[0]);
    close(out[1]);
    input = in[1];
    output = fdopen(out[0], "r");
  }
  ~THolder() { Release(); }

  // The answer line, without its newline ("" when the process ended without one).
  std::string Answer() {
    // Blocks until the holder has written its line, which makes this the point where the two
    // processes meet: after it, the holder has done its command.
    char buffer[4096];
    if (output == nullptr || fgets(buffer, sizeof buffer, output) == nullptr) return "";
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Sends one byte ("race" waits for it before drawing its first id).
  void Go() {
    if (input >= 0 && write(input, "g", 1) != 1) ADD_FAILURE() << "holder gone";
  }
  // Lets the process end normally.
  void Release() {
    // The input is closed before the wait, since its end is what tells the holder to finish;
    // waiting first would hang. Repeating the call is harmless, as the fields are reset, and so
    // the destructor can follow an explicit Release or Kill.
    if (input >= 0) close(input);
    input = -1;
    Reap();
  }
  // SIGKILL leaves the process no chance to tidy up, so its folder stays on disk as after a crash.
  // Release then reaps it.
  void Kill() {
    if (pid > 0) kill(pid, SIGKILL);
    Release();
  }

 private:
  // Waits until the process has really ended. By then the system has closed its files, so the
  // locker it held is free when Release or Kill returns.
  void Reap() {
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
    if (output != nullptr) fclose(output);
    output = nullptr;
  }
  // -1 and null mark what is not there: no process to wait for, no pipe to close.
  pid_t pid = -1;
  int input = -1;
  FILE* output = nullptr;
};

// The managed classes take and give UTF-16 paths, while the file system calls and the holder's
// pipe use UTF-8.
std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }
std::u16string U16(const std::string& s) { return Utf8ToUtf16(s); }

// Creates the file or replaces its content. The temporary stream is closed at the end of the
// statement, so the text is on disk before the next step looks at it.
void Touch(const fs::path& file, const std::string& text = "x") { std::ofstream(file) << text; }

// Gives a test its own directory and the helpers to fill it with movies and left-over folders.
// Descriptors and holders local to a test body are gone before TearDown deletes the directory.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a string literal, because mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/qel-tempfolders-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    dir = U16(root);
  }
  // The id generator is static and outlives the test, so a fixed one is taken out here before it
  // can hand its ids to the tests that follow.
  void TearDown() override {
    TQelUndoRedoManager::SetUniqueIdGeneratorForTesting(nullptr);
    fs::remove_all(root);
  }
  // The movie is a one-byte file, since these tests depend on its name and place and not on its
  // content.
  std::u16string Movie(const std::string& name) {
    Touch(root + "/" + name);
    return U16(root + "/" + name);
  }
  // A folder beside the movies as an earlier editor left it: a locker and the final-state file of
  // stateOf (none when empty).
  fs::path LeftFolder(const std::string& name, const std::string& stateOf) {
    // Nobody holds the locker made here, so any descriptor or holder can take the folder. The
    // returned path has no closing separator.
    fs::path folder = fs::path(root) / name;
    fs::create_directory(folder);
    Touch(folder / ".locker", "");
    if (!stateOf.empty()) Touch(folder / (stateOf + ".finalstate"), "state");
    return folder;
  }
  // Every entry under the test folder, for checks that a failure changed nothing.
  std::set<std::string> Tree() {
    // Holds paths only, so it shows entries added or lost but not changed content. Links to
    // folders are listed without being entered, which keeps the walk finite when a folder links
    // back to the root.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().string());
    return out;
  }

  std::string root;
  std::u16string dir;
};

// Checks the name's form and then the lock from outside: a second process is refused while the
// descriptor has the locker and gets it after Close.
TEST_F(TempFolderTest, CreateMakesFolderBesideMovieWithLockerOthersCannotOpen) {
  std::u16string movie = Movie("clip.mp4");
  std::shared_ptr<TQelTempFolderDescriptor> folder;
  ASSERT_TRUE(TQelUndoRedoManager::GenerateCreateAndLockTempFolder(movie, folder));
  ASSERT_NE(folder, nullptr);
  // Opened tells of a successful Open; a folder that the descriptor created itself is held without
  // counting as opened.
  EXPECT_FALSE(folder->Opened());
  std::string path = U8(folder->strTempFolder);
  const std::string head = root + "/clip.", tail = ".QelEditorTemp/";
  ASSERT_TRUE(path.starts_with(head) && path.ends_with(tail)) << path;
  // The part between the movie's stem and the ending: "clip.C0FFEE.QelEditorTemp/" gives "C0FFEE",
  // which has to be upper-case hex.
  std::string id = path.substr(head.size(), path.size() - head.size() - tail.size());
  EXPECT_TRUE(!id.empty() && id.find_first_not_of("0123456789ABCDEF") == std::string::npos) << path;
  EXPECT_EQ(folder->strLockerFileName, folder->strTempFolder + u".locker");
  EXPECT_EQ(folder->strMovieFileName, movie);
  EXPECT_TRUE(fs::is_regular_file(path + ".locker"));

  THolder second({"open", path});
  EXPECT_EQ(second.Answer(), "refused");
  second.Release();
  // Close gives up the locker but leaves the folder, so the third process can open it.
  folder->Close();
  THolder third({"open", path});
  EXPECT_EQ(third.Answer(), "held");
}

// A failed Open remembers the path but no locker, and the same descriptor can try again once the
// holder is gone.
TEST_F(TempFolderTest, OpenFailsWhileAnotherProcessHoldsTheFolderAndSucceedsAfter) {
  std::u16string movie = Movie("clip.mp4");
  THolder holder({"create", U8(movie)});
  std::string path = holder.Answer();
  ASSERT_TRUE(path.ends_with(".QelEditorTemp/")) << path;

  TQelTempFolderDescriptor mine(movie);
  EXPECT_FALSE(mine.Open(U16(path)));
  EXPECT_FALSE(mine.Opened());
  EXPECT_EQ(mine.pTempFolderLocker, nullptr);
  EXPECT_EQ(U8(mine.strTempFolder), path);
  holder.Release();
  EXPECT_TRUE(mine.Open(U16(path)));
  EXPECT_TRUE(mine.Opened());
  EXPECT_NE(mine.pTempFolderLocker, nullptr);
}

// The ids that both sides draw in the next test, here as numbers and in the holder's arguments as
// hex text.
uint64_t gSameIds[] = {0xC0FFEE, 0xBEEF};
size_t gNextSameId = 0;
// Takes turns: the draws give C0FFEE, BEEF, C0FFEE and so on. The counter is global, so a test
// sets it to 0 before using it.
uint64_t SameIds() { return gSameIds[gNextSameId++ % 2]; }

// The first draw here, C0FFEE, names a folder that the other process already has, so Create has to
// draw again and settles on BEEF instead of sharing or failing.
TEST_F(TempFolderTest, EqualIdsInTwoProcessesGiveTwoFolders) {
  std::u16string movie = Movie("clip.mp4");
  THolder other({"create", U8(movie), "C0FFEE", "BEEF"});
  ASSERT_EQ(other.Answer(), root + "/clip.C0FFEE.QelEditorTemp/");

  gNextSameId = 0;
  TQelUndoRedoManager::SetUniqueIdGeneratorForTesting(SameIds);
  TQelTempFolderDescriptor mine(movie);
  ASSERT_TRUE(mine.Create());
  EXPECT_EQ(U8(mine.strTempFolder), root + "/clip.BEEF.QelEditorTemp/");
  // The other process's folder is still its own: its final state is there and it still holds it.
  EXPECT_TRUE(fs::exists(root + "/clip.C0FFEE.QelEditorTemp/clip.mp4.finalstate"));
  TQelTempFolderDescriptor intruder(movie);
  EXPECT_FALSE(intruder.Open(U16(root + "/clip.C0FFEE.QelEditorTemp/")));
}

// Many processes drawing the same ids at once: each makes its own folder, none fails.
TEST_F(TempFolderTest, ProcessesRacingWithEqualIdsGetDistinctFolders) {
  std::u16string movie = Movie("clip.mp4");
  // The holders get the same sixteen ids, as many as there are processes, so there is a name for
  // each, and the late ones must get past names already taken.
  std::vector<std::string> args = {"race", U8(movie)};
  const int kProcesses = 16;
  for (int i = 1; i <= kProcesses; ++i) args.push_back(std::to_string(i));
  std::vector<std::unique_ptr<THolder>> holders;
  // Kept by pointer, because a copied THolder would close the same pipe and wait for the same
  // process twice.
  for (int i = 0; i < kProcesses; ++i) holders.push_back(std::make_unique<THolder>(args));
  // Each waits in its first draw; let them all go together.
  for (auto& h : holders) h->Go();
  // A set, so two processes answering with the same folder would leave fewer than sixteen entries.
  std::set<std::string> folders;
  for (auto& h : holders) {
    std::string answer = h->Answer();
    EXPECT_TRUE(answer.ends_with(".QelEditorTemp/")) << answer;
    folders.insert(answer);
  }
  EXPECT_EQ(folders.size(), size_t(kProcesses));
  for (const std::string& f : folders) {
    // The movie name plays no part in Open, so a placeholder does. The holders are still alive,
    // and each folder must therefore be refused.
    TQelTempFolderDescriptor probe(u"x");
    EXPECT_FALSE(probe.Open(U16(f))) << f;
  }
}

// Draws the same id without end, so that after one folder clip.1D.QelEditorTemp no other name can
// come up.
uint64_t AlwaysOneId() { return 0x1D; }

// Create does not draw forever: with the one possible name taken it ends in an IOException, holds
// no locker and leaves the directory as it was.
TEST_F(TempFolderTest, CreateGivesUpWhenEveryNameIsTaken) {
  std::u16string movie = Movie("clip.mp4");
  TQelUndoRedoManager::SetUniqueIdGeneratorForTesting(AlwaysOneId);
  TQelTempFolderDescriptor first(movie);
  ASSERT_TRUE(first.Create());
  std::set<std::string> before = Tree();
  TQelTempFolderDescriptor second(movie);
  EXPECT_THROW(second.Create(), System::IO::IOException);
  EXPECT_EQ(second.pTempFolderLocker, nullptr);
  EXPECT_EQ(Tree(), before);
}

// A running editor's folder is not offered for recovery, a crashed one's is. The search before the
// kill shows that the folder is passed up because of its holder and not because of its name or
// state file.
TEST_F(TempFolderTest, FolderOfKilledHolderIsFoundAndLocked) {
  std::u16string movie = Movie("clip.mp4");
  THolder holder({"create", U8(movie)});
  std::string path = holder.Answer();
  ASSERT_TRUE(path.ends_with(".QelEditorTemp/")) << path;
  std::shared_ptr<TQelTempFolderDescriptor> found;
  EXPECT_FALSE(TQelUndoRedoManager::FindEditorFolderForFile(movie, found));
  EXPECT_EQ(found, nullptr);

  holder.Kill();
  ASSERT_TRUE(TQelUndoRedoManager::FindEditorFolderForFile(movie, found));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(U8(found->strTempFolder), path);
  EXPECT_TRUE(found->Opened());
  // The folder that Find returned is already locked for the caller, so a search from another
  // process comes back empty.
  THolder other({"find", U8(movie)});
  EXPECT_EQ(other.Answer(), "none");
}

// One movie name and the folders that could be mistaken for its own.
struct TFindCase {
  const char* name;
  std::string movie;
  // Folders left beside it, each holding the final state of the movie named second.
  std::vector<std::pair<std::string, std::string>> others;
};
// googletest prints a parameter through this function; without it a failure would show the
// struct's raw bytes.
void PrintTo(const TFindCase& c, std::ostream* os) { *os << c.name; }

class FindFolderTest : public TempFolderTest, public ::testing::WithParamInterface<TFindCase> {};

// Each movie's own folder is found among folders that sort before it and that a looser match
// would take.
TEST_P(FindFolderTest, FindsTheMoviesOwnFolder) {
  const TFindCase& c = GetParam();
  std::u16string movie = Movie(c.movie);
  // Laid down before the movie's own folder exists, and with free lockers, so that a wrong match
  // would succeed and show up in the path compared below.
  for (const auto& [name, stateOf] : c.others) LeftFolder(name, stateOf);
  std::u16string created;
  {
    // The inner block ends the descriptor's life, which frees the locker but leaves the folder, as
    // after an editor that has gone. Find could not take it otherwise.
    TQelTempFolderDescriptor editor(movie);
    ASSERT_TRUE(editor.Create());
    created = editor.strTempFolder;
    // The name after the last slash, "a.mp4" for ".../a.mp4". Together with ".finalstate" it forms
    // the file that Find looks for; strTempFolder already ends in a separator.
    std::u16string name = movie.substr(movie.rfind(u'/') + 1);
    Touch(U8(created + name + u".finalstate"), "state");
  }
  std::shared_ptr<TQelTempFolderDescriptor> found;
  ASSERT_TRUE(TQelUndoRedoManager::FindEditorFolderForFile(movie, found));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(U8(found->strTempFolder), U8(created));
  EXPECT_EQ(found->strMovieFileName, movie);
  // Folders passed over are not taken.
  for (const auto& [name, stateOf] : c.others) {
    // Opening succeeds only if Find left the locker free. The probe's end releases it again before
    // the next round.
    TQelTempFolderDescriptor probe(u"x");
    EXPECT_TRUE(probe.Open(U16(root + "/" + name + "/"))) << name;
  }
}

// The decoys each fail one condition. "a-b.1" sorts before "a." because '-' comes before '.', and
// "a.0" has the right form but another movie's state. As a glob, "x[1]*?" would match "x1Q",
// though the name is meant literally. "Ubung" differs from "Übung" by its first letter only, and
// "recording.txt" starts like the movie's folder without having its ending.
INSTANTIATE_TEST_SUITE_P(
    Names, FindFolderTest,
    ::testing::Values(
        TFindCase{"plain", "clip.mp4", {{"clip.1.QelEditorTemp", ""}}},
        TFindCase{
            "prefix of other movies", "a.mp4", {{"a-b.1.QelEditorTemp", "a-b.mp4"}, {"a.0.QelEditorTemp", "ab.mp4"}}},
        TFindCase{"glob characters taken literally",
                  "x[1]*?.mp4",
                  {{"x1Q.1.QelEditorTemp", "x[1]*?.mp4"}, {"x[1]*.1.QelEditorTemp", "x[1]*?.mp4"}}},
        TFindCase{"non-ASCII", "Übung é 日本.mp4", {{"Ubung é 日本.1.QelEditorTemp", "Übung é 日本.mp4"}}},
        TFindCase{"no extension", "recording", {{"recording.txt", "recording"}}}),
    [](const auto& info) {
      // googletest takes only letters, digits and underscores in these names, so "prefix of other
      // movies" becomes prefix_of_other_movies. The cast matters for bytes above 127, for which
      // isalnum on a negative char is undefined.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Two near misses: a.1 has the right name but no state file, and ab.2 has one that belongs to
// ab.mp4. Neither may be returned or left locked.
TEST_F(TempFolderTest, FindAnswersFalseWithoutTheMoviesFinalState) {
  std::u16string a = Movie("a.mp4");
  Movie("ab.mp4");
  LeftFolder("a.1.QelEditorTemp", "");
  LeftFolder("ab.2.QelEditorTemp", "ab.mp4");
  std::shared_ptr<TQelTempFolderDescriptor> found;
  EXPECT_FALSE(TQelUndoRedoManager::FindEditorFolderForFile(a, found));
  EXPECT_EQ(found, nullptr);
  TQelTempFolderDescriptor probe(u"x");
  EXPECT_TRUE(probe.Open(U16(root + "/ab.2.QelEditorTemp/")));
}

// Both folders hold the movie's state, and the first one is in use. The search ends there with
// false instead of going on to clip.2, which the probe then finds free.
TEST_F(TempFolderTest, FindStopsAtTheFirstFolderWithTheFinalStateWhenItIsHeld) {
  std::u16string movie = Movie("clip.mp4");
  LeftFolder("clip.1.QelEditorTemp", "clip.mp4");
  LeftFolder("clip.2.QelEditorTemp", "clip.mp4");
  THolder holder({"open", root + "/clip.1.QelEditorTemp/"});
  ASSERT_EQ(holder.Answer(), "held");
  std::shared_ptr<TQelTempFolderDescriptor> found;
  EXPECT_FALSE(TQelUndoRedoManager::FindEditorFolderForFile(movie, found));
  EXPECT_EQ(found, nullptr);
  TQelTempFolderDescriptor probe(u"x");
  EXPECT_TRUE(probe.Open(U16(root + "/clip.2.QelEditorTemp/")));
}

// Without the added separator the locker would be looked for at "clip.1.QelEditorTemp.locker",
// beside the folder instead of in it.
TEST_F(TempFolderTest, OpenAddsTheMissingSeparator) {
  LeftFolder("clip.1.QelEditorTemp", "");
  TQelTempFolderDescriptor d(u"x");
  ASSERT_TRUE(d.Open(U16(root + "/clip.1.QelEditorTemp")));
  EXPECT_EQ(U8(d.strLockerFileName), root + "/clip.1.QelEditorTemp/.locker");
}

// Open answers false for these paths and does not throw. The NUL case names a folder that exists
// and has a free locker, so a path cut off at the NUL would wrongly open it.
TEST_F(TempFolderTest, OpenOfWhatHoldsNoLockerAnswersFalse) {
  LeftFolder("clip.1.QelEditorTemp", "");
  fs::create_directory(root + "/bare.2.QelEditorTemp");
  Touch(root + "/file");
  const struct {
    const char* name;
    std::u16string folder;
  } cases[] = {
      {"no folder", u""},
      {"missing folder", U16(root + "/gone.3.QelEditorTemp/")},
      {"folder without locker", U16(root + "/bare.2.QelEditorTemp/")},
      {"a file", U16(root + "/file/")},
      {"NUL", U16(root + "/clip.1.QelEditorTemp") + u'\0' + u"/"},
  };
  std::set<std::string> before = Tree();
  for (const auto& c : cases) {
    TQelTempFolderDescriptor d(u"x");
    EXPECT_FALSE(d.Open(c.folder)) << c.name;
    EXPECT_FALSE(d.Opened()) << c.name;
    EXPECT_EQ(d.pTempFolderLocker, nullptr) << c.name;
    // A descriptor whose Open failed has no right to delete, whatever path it remembers.
    EXPECT_FALSE(d.RemoveTempFolder()) << c.name;
  }
  EXPECT_EQ(Tree(), before);
}

// RemoveTempFolder deletes only an editor temp folder whose locker the descriptor holds or can
// take back; every other case leaves the whole tree as it was.
struct TRemoveCase {
  // One way to bring a descriptor into some state, and whether removal may go ahead from there.
  const char* name;
  // Prepares the descriptor (and anything else) in the fixture; the returned holder, when any,
  // stays alive during the removal.
  std::function<std::unique_ptr<THolder>(TempFolderTest&, TQelTempFolderDescriptor&, const std::string& root)> setup;
  bool removed;
};
void PrintTo(const TRemoveCase& c, std::ostream* os) { *os << c.name; }

class RemoveFolderTest : public TempFolderTest, public ::testing::WithParamInterface<TRemoveCase> {
 public:
  using TempFolderTest::LeftFolder;
};

// Runs the case's setup, tries the removal once and compares the whole directory, so that deleting
// too much fails as surely as deleting too little.
TEST_P(RemoveFolderTest, RemovesOnlyWhatItHolds) {
  const TRemoveCase& c = GetParam();
  std::u16string movie = Movie("clip.mp4");
  // Sentinels: another editor's folder and a file of the user beside the movie.
  LeftFolder("clip.5.QelEditorTemp", "clip.mp4");
  Touch(root + "/notes.txt");
  TQelTempFolderDescriptor d(movie);
  // Runs before the listing is taken, so what the setup itself adds or deletes counts as the
  // starting state. The holder lives to the end of the test.
  std::unique_ptr<THolder> other = c.setup(*this, d, root);
  // Copied beforehand, so the checks do not depend on what the removal does to the field.
  std::u16string target = d.strTempFolder;
  std::set<std::string> before = Tree();
  const bool held = d.pTempFolderLocker != nullptr;

  EXPECT_EQ(d.RemoveTempFolder(), c.removed);
  // A refused removal leaves the descriptor holding what it held.
  EXPECT_EQ(d.pTempFolderLocker != nullptr, !c.removed && held);
  std::set<std::string> after = Tree();
  if (c.removed) {
    EXPECT_FALSE(fs::exists(U8(target)));
    std::set<std::string> expected;
    std::string prefix = U8(target);
    // Leaves out the folder and what lies in it. The target ends in a slash, and adding one to the
    // entry lets the folder itself match too: ".../clip.5.QelEditorTemp" becomes
    // ".../clip.5.QelEditorTemp/".
    for (const std::string& p : before)
      if (!(p + "/").starts_with(prefix)) expected.insert(p);
    EXPECT_EQ(after, expected);
  } else {
    EXPECT_EQ(after, before);
  }
}

// In these setups clip.5 is the sentinel folder that the test has made with a free locker. The
// refused cases show that a fitting name, a free locker or a held one is not enough by itself: the
// descriptor must hold, or be able to retake, the locker of the very folder that its path names.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveFolderTest,
    ::testing::Values(
        TRemoveCase{"created and held",
                    [](TempFolderTest&, TQelTempFolderDescriptor& d, const std::string&) {
                      d.Create();
                      Touch(U8(d.strTempFolder) + "clip.mp4.finalstate");
                      fs::create_directory(U8(d.strTempFolder) + "objects");
                      Touch(U8(d.strTempFolder) + "objects/1.obj");
                      return std::unique_ptr<THolder>();
                    },
                    true},
        TRemoveCase{"opened, closed, free",
                    [](TempFolderTest&, TQelTempFolderDescriptor& d, const std::string& root) {
                      // Nothing is held after Close, so the removal must first take the free
                      // locker back.
                      d.Open(U16(root + "/clip.5.QelEditorTemp/"));
                      d.Close();
                      return std::unique_ptr<THolder>();
                    },
                    true},
        TRemoveCase{"link inside not followed",
                    [](TempFolderTest&, TQelTempFolderDescriptor& d, const std::string& root) {
                      d.Create();
                      // The link points to the directory that holds the movie and the sentinels.
                      // Deleting through it would take those as well; only the link may go.
                      fs::create_directory_symlink(root, U8(d.strTempFolder) + "up");
                      return std::unique_ptr<THolder>();
                    },
                    true},
        TRemoveCase{"never opened",
                    [](TempFolderTest&, TQelTempFolderDescriptor& d, const std::string& root) {
                      // The path alone is set. The folder is free and well named, but this
                      // descriptor never opened it.
                      d.strTempFolder = U16(root + "/clip.5.QelEditorTemp/");
                      return std::unique_ptr<THolder>();
                    },
                    false},
        TRemoveCase{
            "open failed, another process holds it",
            [](TempFolderTest&, TQelTempFolderDescriptor& d, const std::string& root) {
              auto h = std::make_unique<THolder>(std::vector<std::string>{"open", root + "/clip.5.QelEditorTemp/"});
              // Waits until the other process has the locker; without this the Open below could
              // win the race and the case would test something else.
              h->Answer();
              d.Open(U16(root + "/clip.5.QelEditorTemp/"));
              return h;
            },
            false},
        TRemoveCase{"open failed, no locker",
                    [](TempFolderTest&, TQelTempFolderDescriptor& d, const std::string& root) {
                      fs::remove(root + "/clip.5.QelEditorTemp/.locker");
                      d.Open(U16(root + "/clip.5.QelEditorTemp/"));
                      return std::unique_ptr<THolder>();
                    },
                    false},
        TRemoveCase{
            "closed, then taken by another process",
            [](TempFolderTest&, TQelTempFolderDescriptor& d, const std::string& root) {
              d.Open(U16(root + "/clip.5.QelEditorTemp/"));
              d.Close();
              // The folder was this descriptor's once, but someone else took it after Close, so
              // the locker cannot be taken back.
              auto h = std::make_unique<THolder>(std::vector<std::string>{"open", root + "/clip.5.QelEditorTemp/"});
              h->Answer();
              return h;
            },
            false},
        TRemoveCase{"held folder that is no editor temp folder",
                    [](TempFolderTest&, TQelTempFolderDescriptor& d, const std::string& root) {
                      // The locker is there and gets held, yet the folder's name lacks the temp
                      // folder ending, so the user's file in it must survive.
                      fs::create_directory(root + "/mine");
                      Touch(root + "/mine/.locker", "");
                      Touch(root + "/mine/precious.txt");
                      d.Open(U16(root + "/mine/"));
                      return std::unique_ptr<THolder>();
                    },
                    false},
        TRemoveCase{"path changed to another temp folder after creating",
                    [](TempFolderTest&, TQelTempFolderDescriptor& d, const std::string& root) {
                      d.Create();
                      // The locker held belongs to the created folder while the path now names
                      // clip.5. Going by the path would delete another editor's folder.
                      d.strTempFolder = U16(root + "/clip.5.QelEditorTemp/");
                      return std::unique_ptr<THolder>();
                    },
                    false},
        TRemoveCase{"path changed to the parent after opening",
                    [](TempFolderTest&, TQelTempFolderDescriptor& d, const std::string& root) {
                      d.Open(U16(root + "/clip.5.QelEditorTemp/"));
                      // Here the changed path would take the whole test directory with it.
                      d.strTempFolder = U16(root + "/");
                      return std::unique_ptr<THolder>();
                    },
                    false}),
    [](const auto& info) {
      // Each character that is not a letter or digit is replaced by itself, so "opened, closed,
      // free" becomes opened__closed__free.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Bad movie paths: Create throws the platform's exception and leaves nothing behind; Find
// answers false.
struct TBadPathCase {
  // A movie path built from the test's directory, and the exception's name in the short form that
  // ThrownType returns.
  const char* name;
  std::function<std::u16string(const std::string& root)> movie;
  const char* thrown;
};
void PrintTo(const TBadPathCase& c, std::ostream* os) { *os << c.name; }

using dotnettest::ThrownType;

class BadPathTest : public TempFolderTest, public ::testing::WithParamInterface<TBadPathCase> {};

// Puts one bad path through Create, the static creation, Find and removal in turn, beside an
// intact movie with a left-over folder that must come through unchanged and unlocked.
TEST_P(BadPathTest, LosesNothing) {
  const TBadPathCase& c = GetParam();
  Movie("clip.mp4");
  LeftFolder("clip.5.QelEditorTemp", "clip.mp4");
  Touch(root + "/file");
  std::u16string movie = c.movie(root);
  std::set<std::string> before = Tree();

  TQelTempFolderDescriptor d(movie);
  EXPECT_EQ(ThrownType([&] { d.Create(); }), c.thrown);
  EXPECT_EQ(d.pTempFolderLocker, nullptr);
  std::shared_ptr<TQelTempFolderDescriptor> out;
  // The inner check is reached only if the call returns without throwing; the outer comparison
  // then fails too.
  EXPECT_EQ(ThrownType([&] { EXPECT_FALSE(TQelUndoRedoManager::GenerateCreateAndLockTempFolder(movie, out)); }),
            c.thrown);
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(TQelUndoRedoManager::FindEditorFolderForFile(movie, out));
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(d.RemoveTempFolder());
  EXPECT_EQ(Tree(), before);
  TQelTempFolderDescriptor probe(u"x");
  EXPECT_TRUE(probe.Open(U16(root + "/clip.5.QelEditorTemp/")));
}

// The long name is 236 + 4 = 240 bytes and within Linux's limit of 255 by itself. Its temp folder
// needs 236 bytes for the stem, 1 for the dot and 14 for the ending, 251 in all, so an id of five
// or more digits goes over. The lone 0xD800 has no UTF-8 form, and the path ending in a slash has
// no file name.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadPathTest,
    ::testing::Values(
        TBadPathCase{"missing movie folder", [](const std::string& r) { return U16(r + "/gone/clip.mp4"); },
                     "DirectoryNotFound"},
        TBadPathCase{"path through a file", [](const std::string& r) { return U16(r + "/file/clip.mp4"); },
                     "DirectoryNotFound"},
        TBadPathCase{"240-byte name",
                     [](const std::string& r) { return U16(r + "/" + std::string(236, 'n') + ".mp4"); }, "PathTooLong"},
        TBadPathCase{"NUL", [](const std::string& r) { return U16(r + "/clip") + u'\0' + u".mp4"; }, "Argument"},
        TBadPathCase{"unpaired surrogate", [](const std::string& r) { return U16(r + "/clip") + u'\xD800' + u".mp4"; },
                     "Argument"},
        TBadPathCase{"empty", [](const std::string&) { return std::u16string(); }, "Argument"},
        TBadPathCase{"a folder, not a file", [](const std::string& r) { return U16(r + "/"); }, "Argument"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Create without the right to write: into the movie's folder, or into the new folder (the
// locker fails after the folder was made, which must go again). Runs in a child process that,
// when started as root, becomes nobody first.
struct TNoAccessCase {
  // The movie folder's rights decide whether a new folder can be made in it, the umask whether the
  // new folder can be written to.
  const char* name;
  fs::perms movieFolder;
  mode_t umask;
};
void PrintTo(const TNoAccessCase& c, std::ostream* os) { *os << c.name; }

class NoAccessTest : public TempFolderTest, public ::testing::WithParamInterface<TNoAccessCase> {};

TEST_P(NoAccessTest, CreateThrowsUnauthorizedAndLeavesNothing) {
  const TNoAccessCase& c = GetParam();
  const std::string folder = root + "/movies";
  fs::create_directory(folder);
  Touch(folder + "/clip.mp4");
  // mkdtemp makes the directory for its owner alone; the child could not reach the movie as nobody
  // without these rights for others.
  fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // Set only after the movie is in place, since the test itself may lose the right to write here.
  fs::permissions(folder, c.movieFolder);
  // A separate process, because the given-up user id and the umask would otherwise stay with the
  // tests that follow.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user is nobody, the right to change the group is gone. Exit
    // code 3 tells a failure here from a failed check, which gives 1.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    ::umask(c.umask);
    TQelTempFolderDescriptor d(U16(folder + "/clip.mp4"));
    std::shared_ptr<TQelTempFolderDescriptor> found;
    bool ok = ThrownType([&] { d.Create(); }) == "UnauthorizedAccess" && d.pTempFolderLocker == nullptr &&
              d.strTempFolder.empty() &&
              !TQelUndoRedoManager::FindEditorFolderForFile(U16(folder + "/clip.mp4"), found);
    // _exit and not exit, so that the child does not run the test program's exit handlers or write
    // out buffers copied by the fork.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so a crash is caught here before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Gives the rights back so that TearDown can delete the folder when the tests do not run as
  // root.
  fs::permissions(folder, fs::perms::owner_all);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"clip.mp4"});
}

// With the umask 0277 a folder asked for with 0777 comes out as 0500: its owner can enter and read
// it but cannot create the locker in it. In the first case the movie folder itself refuses the new
// entry.
INSTANTIATE_TEST_SUITE_P(Cases, NoAccessTest,
                         ::testing::Values(TNoAccessCase{"read_only_movie_folder",
                                                         fs::perms::owner_read | fs::perms::owner_exec |
                                                             fs::perms::others_read | fs::perms::others_exec,
                                                         022},
                                           TNoAccessCase{"new_folder_not_writable", fs::perms::all, 0277}),
                         [](const auto& info) { return std::string(info.param.name); });

// The endings of undo and final-state files are matched without regard to case and at any depth:
// "ff.undo.editorbase" and "Other.FINALSTATE" are left out like the rest. The locker is not a
// state file and stays in the list.
TEST_F(TempFolderTest, EnumerateFilesLeavesOutStateFilesAndListsParentsFirst) {
  fs::path src = LeftFolder("clip.1.QelEditorTemp", "clip.mp4");
  Touch(src / "1A2B.Undo.EditorBase");
  Touch(src / "ff.undo.editorbase");
  Touch(src / "Other.FINALSTATE");
  Touch(src / "object.bin");
  fs::create_directories(src / "sub" / "deeper");
  Touch(src / "sub" / "inner.bin");
  Touch(src / "sub" / "deeper" / "x.Undo.EditorBase");
  Touch(src / "sub" / "deeper" / "leaf.bin");
  std::string dest = root + "/copy";

  std::vector<std::pair<std::u16string, std::u16string>> files;
  std::vector<std::u16string> folders;
  ASSERT_TRUE(TQelUndoRedoManager::EnumerateFiles(U16(src.string()), U16(dest), true, files, folders));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [from, to] : files) got.emplace_back(U8(from), U8(to));
  const std::string s = src.string();
  // Source and destination in pairs, a folder's own files before those of its subfolders.
  std::vector<std::pair<std::string, std::string>> expected = {
      {s + "/.locker", dest + "/.locker"},
      {s + "/object.bin", dest + "/object.bin"},
      {s + "/sub/inner.bin", dest + "/sub/inner.bin"},
      {s + "/sub/deeper/leaf.bin", dest + "/sub/deeper/leaf.bin"}};
  EXPECT_EQ(got, expected);
  // Only destination folders are listed, without the top one. Parents come first, so a caller can
  // create them in this order.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(U8(folders[0]), dest + "/sub");
  EXPECT_EQ(U8(folders[1]), dest + "/sub/deeper");

  // Emptied so that the counts below come from the second call alone. Without recursion .locker
  // and object.bin remain.
  files.clear();
  folders.clear();
  ASSERT_TRUE(TQelUndoRedoManager::EnumerateFiles(U16(s), U16(dest), false, files, folders));
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(folders.empty());
}

// A missing source is an error and not an empty result; the message ends with the path as it was
// given.
TEST_F(TempFolderTest, EnumerateFilesOfMissingFolderThrows) {
  std::vector<std::pair<std::u16string, std::u16string>> files;
  std::vector<std::u16string> folders;
  try {
    TQelUndoRedoManager::EnumerateFiles(U16(root + "/gone"), U16(root), true, files, folders);
    FAIL() << "no exception";
  } catch (const TUndoRedoException& e) {
    EXPECT_EQ(U8(e.Message()), "The directory does not exist or could not be found: " + root + "/gone");
  }
  EXPECT_TRUE(files.empty());
}

// An id has the tick count in its low 32 bits and a random number in the high ones, so processes
// drawing in the same millisecond still tend to differ.
TEST(UniqueIdTest, TickCountBelowRandomAbove) {
  const uint32_t before = uint32_t(System::Environment::TickCount());
  std::set<uint32_t> highs;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(TQelUndoRedoManager::GenerateUniqueId());
  const uint32_t after = uint32_t(System::Environment::TickCount());
  for (uint64_t id : ids) {
    // Differences in unsigned arithmetic stay right when the tick count wraps: with before at
    // 0xFFFFFFF0, an id of 5 is 21 ticks later and an after of 0x10 is 32, so 21 <= 32 holds where
    // a plain comparison would fail.
    EXPECT_LE(uint32_t(uint32_t(id) - before), uint32_t(after - before));
    // The high part stays below 2^31 - 1, so the id's top bit is clear and it is not negative as a
    // signed 64-bit number.
    EXPECT_LT(id >> 32, 0x7FFFFFFFu);
    highs.insert(uint32_t(id >> 32));
  }
  // 1000 draws below 2^31 - 1 repeat with a chance of about 2e-4.
  EXPECT_GE(highs.size(), 999u);
}

}  // namespace
