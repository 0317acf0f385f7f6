#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dotnet/DotNetIO.h"
#include "platform/win32/Win32Api.h"
#include "tests/platform/dotnet/DotNetTestUtil.h"
#include "tests/support/Fixtures.h"

namespace {

using namespace System::IO;
using dotnettest::ThrownType;
using qeltest::TempDir;

// The lock-holder program (LockHolder.cpp) run as a child with pipes on both ends. It prints
// one line when it has done its work and waits until its input closes.
class THolder {
 public:
  explicit THolder(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{QEL_LOCK_HOLDER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, QEL_LOCK_HOLDER, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    fromChild = out[0];
  }
  ~THolder() {
    Finish();
    if (fromChild >= 0) close(fromChild);
  }
  THolder(const THolder&) = delete;
  THolder& operator=(const THolder&) = delete;

  // The child's line, "" when it ended without one.
  std::string ReadLine() {
    std::string line;
    char c;
    while (fromChild >= 0 && read(fromChild, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Lets the child end normally and waits for it; its exit status.
  int Finish() {
    if (toChild >= 0) close(toChild);
    toChild = -1;
    return Wait();
  }
  // Ends the child at once, as a crash would.
  void Kill() {
    if (pid > 0) kill(pid, SIGKILL);
    Wait();
  }

 private:
  int Wait() {
    if (pid <= 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  }

  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
};
std::unique_ptr<FileStream> Take(const std::string& path, FileMode mode = FileMode::Open) {
  return std::make_unique<FileStream>(Utf8ToUtf16(path), mode, FileAccess::ReadWrite, FileShare::None);
}

std::string TryTake(const std::string& path, FileMode mode = FileMode::Open) {
  return ThrownType([&] { Take(path, mode); });
}

TEST(DotNetFileStream, OneHolderInThisProcess) {
  TempDir dir;
  const std::string locker = dir.File(".locker");
  auto first = Take(locker, FileMode::CreateNew);
  EXPECT_EQ(access(locker.c_str(), F_OK), 0);
  try {
    Take(locker);
    FAIL() << "a second stream opened the held file";
  } catch (const IOException& e) {
    EXPECT_EQ(e.Message(), u"The process cannot access the file '" + Utf8ToUtf16(locker) +
                               u"' because it is being used by another process.");
  }
  EXPECT_EQ(TryTake(locker, FileMode::CreateNew), "IO");
  first->Close();
  first->Close();
  EXPECT_EQ(TryTake(locker), "none");
}

TEST(DotNetFileStream, CreateNewLeavesAnExistingFileAlone) {
  TempDir dir;
  const std::string locker = dir.File(".locker");
  ASSERT_TRUE(qeltest::WriteWholeFile(locker, "mine", 4));
  EXPECT_EQ(TryTake(locker, FileMode::CreateNew), "IO");
  EXPECT_EQ(qeltest::ReadWholeFile(locker).size(), 4u);
  // Nor does a refused open make the file it was asked to open.
  EXPECT_EQ(TryTake(dir.File("absent")), "FileNotFound");
  EXPECT_NE(access(dir.File("absent").c_str(), F_OK), 0);
}

TEST(DotNetFileStream, ExcludesAnotherProcess) {
  TempDir dir;
  const std::string locker = dir.File("Übung 𝄞.QelEditorTemp.locker");
  {
    THolder child({"create", locker});
    ASSERT_EQ(child.ReadLine(), "held");
    EXPECT_EQ(TryTake(locker), "IO");
    EXPECT_EQ(TryTake(locker, FileMode::CreateNew), "IO");
    EXPECT_EQ(child.Finish(), 0);
  }
  auto mine = Take(locker);
  THolder child({"open", locker});
  EXPECT_EQ(child.ReadLine(), "IO");
}

TEST(DotNetFileStream, DiesWithAKilledHolder) {
  TempDir dir;
  const std::string locker = dir.File(".locker");
  THolder child({"create", locker});
  ASSERT_EQ(child.ReadLine(), "held");
  EXPECT_EQ(TryTake(locker), "IO");
  child.Kill();
  EXPECT_EQ(TryTake(locker), "none");
}

// A program started while the lock is held does not keep it after the holder lets go.
TEST(DotNetFileStream, NotInheritedByChildren) {
  TempDir dir;
  const std::string locker = dir.File(".locker");
  auto mine = Take(locker, FileMode::CreateNew);
  THolder bystander({"none"});
  ASSERT_EQ(bystander.ReadLine(), "ready");
  mine.reset();
  EXPECT_EQ(TryTake(locker), "none");
  THolder second({"open", locker});
  EXPECT_EQ(second.ReadLine(), "held");
}

}  // namespace
