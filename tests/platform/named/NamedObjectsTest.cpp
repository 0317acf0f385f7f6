/*
 * Tests mutexes, events and memory mappings that processes share by name. The fixture derives
 * names from the running test and unlinks them in TearDown, while the cross-process cases fork a
 * child that opens the same names for itself. An expectation that failed inside a child would not
 * reach the parent's test result, so children answer through an exit status, or through counters
 * in a shared mapping. Objects a child opens are created before the fork, except in the race test,
 * where creation itself is what the children compete for.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/named/NamedObjects.h"
#include "platform/win32/Win32Api.h"

namespace {

// Each test uses names of its own and removes them afterwards.
class NamedObjectsTest : public ::testing::Test {
 protected:
  // Puts the suffix after the test's name, as in "NewMappingIsZeroFilledAndShared map", so two
  // tests can use the same suffix. The result is a copy, so it stays valid when a later call makes
  // the vector grow.
  std::u16string Name(const char* suffix) {
    std::string n = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + " " + suffix;
    names.push_back(Utf8ToUtf16(n));
    return names.back();
  }
  // gtest runs this after a failed ASSERT too, so names are removed even when the test body
  // returned early.
  void TearDown() override {
    for (auto& n : names) NamedObjectUnlink(n);
  }
  std::vector<std::u16string> names;
};

// Runs fn in a child process and returns its exit status.
template <typename F>
int InChild(F fn) {
  pid_t pid = fork();
  // _exit skips the exit handlers and the stdio flush, which would otherwise repeat work the child
  // inherited from the parent.
  if (pid == 0) _exit(fn());
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by a signal gives -1, which keeps a crash apart from the small codes the
  // callbacks return.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(NamedObjectsTest, ShmNameUsesNamespaceAndReplacesSlashes) {
  std::string ns = NamedObjectNamespace();
  // The object name has a slash, but a POSIX shared memory name should have one at the start
  // alone, so "a/b" becomes a, one backslash, b.
  EXPECT_EQ(NamedObjectShmName(u"Qel a/b"), "/" + ns + " Qel a\\b");
  const char* old = std::getenv("QEL_NAMED_NAMESPACE");
  // Copied at once, because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("QEL_NAMED_NAMESPACE", "other", 1);
  EXPECT_EQ(NamedObjectShmName(u"x"), "/other x");
  unsetenv("QEL_NAMED_NAMESPACE");
  // Without the variable the namespace is "qelu" plus the user id: user 1000 gets "/qelu1000 x".
  EXPECT_EQ(NamedObjectShmName(u"x"), "/qelu" + std::to_string(getuid()) + " x");
  if (old) setenv("QEL_NAMED_NAMESPACE", saved.c_str(), 1);
}

TEST_F(NamedObjectsTest, CreatedHereOnlyForTheFirstCreator) {
  auto mName = Name("mutex"), eName = Name("event"), fName = Name("map");
  TNamedMutex m1, m2, m3;
  EXPECT_FALSE(m3.Open(mName));
  bool created = false;
  ASSERT_TRUE(m1.Create(mName, &created));
  EXPECT_TRUE(created);
  ASSERT_TRUE(m2.Create(mName, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(m3.Open(mName));

  TNamedEvent e1, e2;
  ASSERT_TRUE(e1.Create(eName, false, false, &created));
  EXPECT_TRUE(created);
  // Asks for manual reset and a set start, unlike e1. The call still succeeds, but reports that
  // the event was there already.
  ASSERT_TRUE(e2.Create(eName, true, true, &created));
  EXPECT_FALSE(created);

  TNamedMapping f1, f2;
  ASSERT_TRUE(f1.Create(fName, 4096, &created));
  EXPECT_TRUE(created);
  ASSERT_TRUE(f2.Create(fName, 8192, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(f2.Size(), 4096u) << "an existing mapping keeps its size";
  // A mutex segment is not an event.
  TNamedEvent wrong;
  EXPECT_FALSE(wrong.Open(mName));
}

TEST_F(NamedObjectsTest, RacingCreatorsAgreeOnOneCreator) {
  // Several processes open-or-create the same objects at once: exactly one creates each,
  // and every opener gets a usable object.
  auto mName = Name("mutex"), eName = Name("event"), countName = Name("count");
  TNamedMapping counts;
  ASSERT_TRUE(counts.Create(countName, 4096));
  // Two counters sit at the start of the zero-filled mapping: index 0 for creations, index 1 for
  // children that failed.
  auto* created = reinterpret_cast<std::atomic<int>*>(counts.Data());
  auto* failed = created + 1;
  std::vector<pid_t> kids;
  for (int i = 0; i < 8; ++i) {
    // The child has to leave through _exit inside the loop body, or it would go on looping and
    // fork children of its own.
    pid_t pid = fork();
    if (pid == 0) {
      TNamedMapping c;
      if (!c.Open(countName)) _exit(1);
      auto* cr = reinterpret_cast<std::atomic<int>*>(c.Data());
      TNamedMutex m;
      TNamedEvent e;
      bool mc = false, ec = false;
      bool ok = m.Create(mName, &mc) && e.Create(eName, true, false, &ec) && m.Wait(2000) == WAIT_OBJECT_0 &&
                m.Release();
      cr[0] += int(mc) + int(ec);
      if (!ok) cr[1]++;
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  // One creator for the mutex and one for the event make 2. Two processes both claiming the mutex
  // would make 3.
  EXPECT_EQ(created->load(), 2);
  EXPECT_EQ(failed->load(), 0);
}

TEST_F(NamedObjectsTest, NewMappingIsZeroFilledAndShared) {
  auto name = Name("map");
  TNamedMapping a, b;
  ASSERT_TRUE(a.Create(name, 1 << 20));
  ASSERT_EQ(a.Size(), size_t(1 << 20));
  // The stride of 4093 is shorter than 4096, so no 4096-byte block is skipped, and the probed
  // offset shifts by 3 from block to block.
  for (size_t i = 0; i < a.Size(); i += 4093) ASSERT_EQ(a.Data()[i], 0) << i;
  ASSERT_TRUE(b.Open(name));
  a.Data()[12345] = 77;
  EXPECT_EQ(b.Data()[12345], 77);
  // The child maps the name afresh instead of using the inherited a or b. It checks the parent's
  // byte and writes one back, so sharing is tested in both directions.
  int rc = InChild([&] {
    TNamedMapping c;
    if (!c.Open(name) || c.Data()[12345] != 77) return 1;
    c.Data()[54321] = 99;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(a.Data()[54321], 99);
}

TEST_F(NamedObjectsTest, ClosingKeepingAddressReadableLeavesZeros) {
  TNamedMapping a;
  ASSERT_TRUE(a.Create(Name("map"), 65536));
  a.Data()[100] = 5;
  // volatile makes the read after closing a real memory access. It must not fault, and must give 0
  // instead of the 5 written before.
  volatile uint8_t* p = a.Data();
  a.CloseKeepingAddressReadable();
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(p[100], 0);
}

TEST_F(NamedObjectsTest, MutexExcludesAnotherProcessAndTimesOut) {
  auto name = Name("mutex");
  TNamedMutex m;
  ASSERT_TRUE(m.Create(name));
  ASSERT_EQ(m.Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0) << "recursive, like a Windows mutex";
  EXPECT_TRUE(m.Release());
  // The parent waited twice and released once, so it still owns the mutex and the child's 50 ms
  // wait has to time out. The second release below lets the next child in, and a third one fails.
  int rc = InChild([&] {
    TNamedMutex c;
    if (!c.Open(name)) return 1;
    return c.Wait(50) == WAIT_TIMEOUT ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(m.Release());
  rc = InChild([&] {
    TNamedMutex c;
    if (!c.Open(name)) return 1;
    if (c.Wait(1000) != WAIT_OBJECT_0) return 2;
    return c.Release() ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(m.Release()) << "not owned";
}

TEST_F(NamedObjectsTest, DeadOwnerLeavesMutexAbandonedNotBroken) {
  auto name = Name("mutex");
  TNamedMutex m;
  ASSERT_TRUE(m.Create(name));
  int rc = InChild([&] {
    TNamedMutex c;
    if (!c.Open(name) || c.Wait(INFINITE) != WAIT_OBJECT_0) return 1;
    return 0;  // exits holding it
  });
  ASSERT_EQ(rc, 0);
  // An abandoned wait still hands over ownership, which is why a Release follows.
  EXPECT_EQ(m.Wait(1000), WAIT_ABANDONED);
  EXPECT_TRUE(m.Release());
  // Recovered: usable as usual afterwards, from here and from another process.
  EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);
  EXPECT_TRUE(m.Release());
  rc = InChild([&] {
    TNamedMutex c;
    if (!c.Open(name)) return 1;
    if (c.Wait(1000) != WAIT_OBJECT_0) return 2;
    return c.Release() ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(NamedObjectsTest, AutoResetEventReleasesOneWaitManualStays) {
  TNamedEvent a, m;
  ASSERT_TRUE(a.Create(Name("auto"), false, true));
  EXPECT_EQ(a.Wait(0), WAIT_OBJECT_0);
  // The first wait used up the initial signal, so both a poll and a timed wait now time out.
  EXPECT_EQ(a.Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(a.Wait(20), WAIT_TIMEOUT);
  ASSERT_TRUE(m.Create(Name("manual"), true, false));
  EXPECT_EQ(m.Wait(0), WAIT_TIMEOUT);
  m.Set();
  EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);
  m.Reset();
  EXPECT_EQ(m.Wait(0), WAIT_TIMEOUT);
}

TEST_F(NamedObjectsTest, EventWakesWaiterInAnotherProcess) {
  auto ping = Name("ping"), pong = Name("pong");
  TNamedEvent e1, e2;
  // Both events reset themselves, so one Set lets one Wait through and the two processes take
  // strict turns.
  ASSERT_TRUE(e1.Create(ping, false, false));
  ASSERT_TRUE(e2.Create(pong, false, false));
  pid_t pid = fork();
  if (pid == 0) {
    TNamedEvent a, b;
    if (!a.Open(ping) || !b.Open(pong)) _exit(1);
    for (int i = 0; i < 2000; ++i) {
      if (a.Wait(5000) != WAIT_OBJECT_0) _exit(2);
      b.Set();
    }
    _exit(0);
  }
  int answered = 0;
  // Many round trips: a lost wake-up would show as a 5 s time-out.
  for (int i = 0; i < 2000; ++i) {
    e1.Set();
    if (e2.Wait(5000) == WAIT_OBJECT_0) ++answered;
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(answered, 2000);
}

TEST_F(NamedObjectsTest, UnlinkNamespaceRemovesOnlyItsSegments) {
  const char* old = std::getenv("QEL_NAMED_NAMESPACE");
  std::string saved = old ? old : "";
  std::string ns = "qelt" + std::to_string(getpid()) + "_unlinktest";
  setenv("QEL_NAMED_NAMESPACE", ns.c_str(), 1);
  {
    // The scope closes both mappings before the unlink. Their names did not come from Name(), so
    // TearDown does not know them.
    TNamedMapping a, b;
    ASSERT_TRUE(a.Create(u"one", 4096));
    ASSERT_TRUE(b.Create(u"two", 4096));
  }
  EXPECT_EQ(NamedObjectUnlinkNamespace(ns), 2u);
  TNamedMapping c;
  EXPECT_FALSE(c.Open(u"one"));
  if (old) setenv("QEL_NAMED_NAMESPACE", saved.c_str(), 1);
  else unsetenv("QEL_NAMED_NAMESPACE");
}

}  // namespace
