/*
 * Drives the log client against a server fixture in the same process and checks what arrives in
 * the shared ring. A log call finds the registered folder in the registry, connects, formats its
 * text and appends a record under the ring mutex; the server side then reads the records back, or
 * the test looks at the raw bytes. Each test gets its own object namespace, and the server appears
 * at the first call of Logs(), so a test decides by its order of calls what the client finds. Some
 * tests place the indexes by hand, damage the shared memory, or let other threads and processes
 * write.
 */
#include "foundation/log/LogClient.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "foundation/log/LogProtocol.h"
#include "platform/named/NamedObjects.h"
#include "platform/win32/Win32Api.h"
#include "tests/support/LogServerFixture.h"

using namespace qellog;
using qeltest::LogServerFixture;

namespace {

// Every test starts a fresh client in a namespace of its own, so that the registry and the
// ring start empty and the client starts unconnected.
class LogClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("QEL_NAMED_NAMESPACE");
    savedNs = old ? old : "";
    Restart();
  }
  // The server and the client let go of their objects before the namespace is unlinked. The
  // variable is restored before LogClientInit, so the client that outlives the test starts in the
  // surrounding namespace again.
  void TearDown() override {
    logs.reset();
    LogClientShutdown();
    NamedObjectUnlinkNamespace(ns);
    setenv("QEL_NAMED_NAMESPACE", savedNs.c_str(), 1);
    LogClientInit();
  }
  // A new namespace and a new client; the server fixture is made on demand.
  void Restart() {
    logs.reset();
    LogClientShutdown();
    // Empty on the first call, made from SetUp, when there is no earlier namespace to remove.
    if (!ns.empty()) NamedObjectUnlinkNamespace(ns);
    static int counter = 0;
    // The process id keeps test programs running side by side apart, and the static counter keeps
    // counting across tests, although each test has a new fixture object. The third restart in
    // process 4711 gives "qelt4711_3".
    ns = "qelt" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    // Must precede LogClientInit and the next Logs(), so that client and server meet in the same
    // namespace.
    setenv("QEL_NAMED_NAMESPACE", ns.c_str(), 1);
    LogClientInit();
  }
  // Creating the server is a visible event for the client. Tests of the state without a server
  // must log before they first call this.
  LogServerFixture& Logs() {
    if (!logs) logs = std::make_unique<LogServerFixture>();
    return *logs;
  }
  std::u16string ModuleFolder() {
    std::u16string path = LogClientModulePath();
    // Keeps the trailing slash: "/a/b/prog" gives "/a/b/".
    return path.substr(0, path.rfind(u'/') + 1);
  }
  // Registers the folder without connecting the client.
  void AddFolderOnly(const std::u16string& folder) {
    // The client's own module gets id 1, which the module id tests expect back in their records.
    ASSERT_TRUE(Logs().Server().AddFolder(folder, Logs().Channel(), {{1, LogClientModulePath()}}));
  }
  uint8_t* Ring() { return Logs().Server().RingView(Logs().Channel()); }
  // Moves both indexes under the ring lock, so a writer cannot see one new and one old value.
  // Equal indexes mean an empty ring; otherwise the bytes from read up to write, wrapping at the
  // end, count as unread records.
  void SetIndexes(uint32_t rd, uint32_t wr) {
    Logs().Server().LockRing(Logs().Channel());
    Put32(Ring() + kRingReadOffset, rd);
    Put32(Ring() + kRingWriteOffset, wr);
    Logs().Server().UnlockRing(Logs().Channel());
  }
  // Reads without the ring lock, so the value is meaningful when no other thread or process is
  // writing.
  uint32_t WriteIndex() { return Get32(Ring() + kRingWriteOffset); }

  std::string ns, savedNs;
  std::unique_ptr<LogServerFixture> logs;
};

// A plain log call tries to connect by itself, so the last LogInfo succeeds without
// LogClientConnect. Texts logged earlier are dropped rather than kept for later, which is why one
// line is expected.
TEST_F(LogClientTest, WithoutServerNothingIsLoggedThenRegistrationIsPickedUp) {
  LogInfo("%s", "before any server");
  LogError("%s", "before any server");
  EXPECT_EQ(LogGetLevel(), 0);
  EXPECT_FALSE(LogClientConnect());
  // A server appears with its ring but has not registered the folder yet.
  EXPECT_TRUE(Logs().ReadTexts().empty());
  LogInfo("%s", "ring but no registration");
  EXPECT_TRUE(Logs().ReadTexts().empty());
  AddFolderOnly(ModuleFolder());
  LogInfo("%s %d", "after registration", 1);
  EXPECT_EQ(Logs().ReadTexts(), std::vector<std::string>{"after registration 1"});
}

TEST_F(LogClientTest, FolderMatchIsCaseInsensitivePrefix) {
  std::u16string folder = ModuleFolder();
  std::u16string upper = folder;
  // Shifts just a to z, whose capitals lie 32 lower; slashes, digits and other characters in the
  // path stay as they are.
  for (auto& c : upper) {
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  }
  // Searching from size() - 2 steps over the trailing slash: for "/a/b/" the search starts at "b",
  // finds the slash at 2 and leaves "/a/".
  std::u16string parent = folder.substr(0, folder.rfind(u'/', folder.size() - 2) + 1);
  struct {
    const char* what;
    std::u16string folder;
    bool matches;
  } cases[] = {
      {"exact with slash", folder, true},
      {"without trailing slash", folder.substr(0, folder.size() - 1), true},
      {"parent folder", parent, true},
      {"other case", upper, true},
      {"longer than ours", folder + u"sub/", false},
      {"elsewhere", u"/no/such/place/", false},
  };
  for (const auto& c : cases) {
    // Without a new namespace, a folder registered by one case would still match in the next.
    Restart();
    AddFolderOnly(c.folder);
    LogInfo("%s", c.what);
    EXPECT_EQ(Logs().HasLine(c.what), c.matches) << c.what;
  }
}

// The client started before its module was registered, so the first record carries id 0 although
// the connection succeeds. Only shutting down and starting again makes the client look the id up
// anew and send 1.
TEST_F(LogClientTest, ModuleIdIsLookedUpOnceAtStart) {
  AddFolderOnly(ModuleFolder());
  LogInfo("%s", "registered after start");
  auto recs = Logs().ReadRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].dwModuleId, 0u);
  LogClientShutdown();
  LogClientInit();
  LogInfo("%s", "registered before start");
  recs = Logs().ReadRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].dwModuleId, 1u);
}

TEST_F(LogClientTest, RecordsOfEveryKindHaveTheirLayout) {
  ASSERT_TRUE(Logs().Register());
  LONGLONG c = 0, f = 1;
  QueryPerformanceCounter(&c);
  QueryPerformanceFrequency(&f);
  // Seconds and remainder are scaled separately, so the full counter is not multiplied by 1000 and
  // cannot overflow. With f = 10000000 and c = 25000000 this gives 2000 + 500 = 2500.
  const uint64_t nowMs = uint64_t(c / f) * 1000 + uint64_t(c % f) * 1000 / uint64_t(f);

  LogInfo("%s exit with %d", "TFoo::Bar", -1);
  LogWarning("%s", "warn");
  LogError("%s code 0x%08X", "TFoo::Bar", 0x80004005u);
  LogInfoW(u"%s %S", u"wide \u00e9", "narrow");
  LogErrorW(u"%s", u"wide error");
  // The LogWriteRecord calls take a finished text, so percent signs arrive unchanged.
  LogWriteRecordW(u"thread 100% %s %d", nullptr, lrtThreadNameW);
  LogWriteRecord("", nullptr, lrtInformation, 0);
  LogWriteRecord("%d verbatim", nullptr, lrtInformation, 0);

  // textBytes includes the terminator: "warn" takes 4 + 1 bytes, and the 13 UTF-16 units of the
  // first wide text take 26 + 2. The expected text is UTF-8, as the server returns it.
  struct {
    uint32_t type;
    std::string text;
    uint32_t textBytes;
  } want[] = {
      {0, "TFoo::Bar exit with -1", 23},
      {1, "warn", 5},
      {2, "TFoo::Bar code 0x80004005", 26},
      {3, "wide \xc3\xa9 narrow", 2 * 13 + 2},
      {5, "wide error", 2 * 10 + 2},
      {6, "thread 100% %s %d", 2 * 17 + 2},
      {0, "", 1},
      {0, "%d verbatim", 12},
  };
  // The raw bytes on the ring, record after record from data offset 0.
  const uint8_t* data = Ring() + kRingHeaderSize;
  // Walking from offset 0 relies on the fresh ring, where both indexes start at zero and these few
  // records do not reach the end of the data area.
  size_t off = 0;
  for (const auto& w : want) {
    TLogRecordHeader h;
    // Copied out because records are not aligned: the first takes 33 + 23 + 1 = 57 bytes, so the
    // second starts at an odd offset.
    std::memcpy(&h, data + off, sizeof h);
    bool wide = IsWideRecordType(w.type);
    EXPECT_EQ(uint32_t(h.dwType), w.type) << w.text;
    EXPECT_EQ(uint32_t(h.dwTextSize), w.textBytes) << w.text;
    // A 33-byte header, the text with its terminator, then a pad of one character. That makes 35
    // bytes plus the length for narrow records, and 37 plus twice the length for wide ones.
    EXPECT_EQ(uint32_t(h.dwTotalSize), 33 + w.textBytes + (wide ? 2 : 1)) << w.text;
    EXPECT_EQ(uint32_t(h.dwProcessId), uint32_t(getpid()));
    EXPECT_EQ(uint32_t(h.dwThreadId), GetCurrentThreadId());
    EXPECT_EQ(int(h.bLostRecords), 0);
    const uint64_t t = h.qwTimeMs;
    // Allows one millisecond for rounding between the two calculations; the upper limit leaves ten
    // seconds for a slow run.
    EXPECT_GE(t + 1, nowMs);
    EXPECT_LT(t, nowMs + 10000);
    // Terminator and pad are zero.
    for (size_t i = 33 + w.textBytes - (wide ? 2 : 1); i < h.dwTotalSize; ++i) EXPECT_EQ(data[off + i], 0) << i;
    off += h.dwTotalSize;
  }
  EXPECT_EQ(WriteIndex(), off);
  auto recs = Logs().ReadRecords();
  ASSERT_EQ(recs.size(), std::size(want));
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].dwType, want[i].type);
    EXPECT_EQ(recs[i].sText, want[i].text);
  }
  EXPECT_EQ(recs[6].dwTotalSize, 35u) << "the empty narrow record";
}

// The detail calls write when the client is already connected and the level is at least 2. The
// folder is added without connecting, so the first two calls meet an unconnected client, and the
// plain LogInfo then makes the connection. A level change by the server takes effect at once,
// without reconnecting.
TEST_F(LogClientTest, DetailCallsNeedConnectionAndLevel) {
  AddFolderOnly(ModuleFolder());
  Logs().SetLevel(2);
  LogInfoV("%s", "detail before connection");
  LogErrorV("%s", "detail error before connection");
  EXPECT_EQ(LogGetLevel(), 0) << "a detail call does not connect";
  LogInfo("%s", "connects");
  EXPECT_EQ(LogGetLevel(), 2);
  LogInfoV("%s", "detail at 2");
  LogErrorV("%s", "detail error at 2");
  Logs().SetLevel(1);
  EXPECT_EQ(LogGetLevel(), 1);
  LogInfoV("%s", "detail at 1");
  LogInfo("%s", "info at 1");
  Logs().SetLevel(255);
  LogInfoV("%s", "detail at 255");
  std::vector<std::string> want = {"connects", "detail at 2", "detail error at 2", "info at 1", "detail at 255"};
  EXPECT_EQ(Logs().ReadTexts(), want);
  // A detail error has the same record type as a plain error.
  EXPECT_EQ(Logs().Records()[2].dwType, 2u);
}

// The scopes log entry in their constructors and exit in their destructors, which run in reverse
// order: the result scope ends before the plain one. The detail scope stays silent until the level
// is raised to 2.
TEST_F(LogClientTest, TraceScopesLogEntryAndExit) {
  ASSERT_TRUE(Logs().Register());
  {
    TLogFunctionScope s("TA::Plain");
    int32_t result = 7;
    TLogFunctionResultScope r("TA::Result", &result);
    uint8_t detail = 1;
    TLogDetailResultScope d("TA::DetailAt0", &detail);
  }
  Logs().SetLevel(2);
  {
    uint8_t detail = 3;
    TLogDetailResultScope d("TA::DetailAt2", &detail);
  }
  std::vector<std::string> want = {"TA::Plain",      "TA::Result",          "TA::Result exit with 7",
                                   "TA::Plain exit", "TA::DetailAt2", "TA::DetailAt2 exit with 3"};
  EXPECT_EQ(Logs().ReadTexts(), want);
}

// A record that filled the free space exactly would move the write index onto the read index, and
// equal indexes mean empty, so the whole content would be lost. With 48 bytes to write, 47 and 48
// free bytes refuse the record and 49 accept it.
TEST_F(LogClientTest, RecordMustBeSmallerThanTheFreeSpace) {
  ASSERT_TRUE(Logs().Register());
  const std::string text = "exactly sized";  // a record of 35 + 13 bytes
  const uint32_t total = 35 + uint32_t(text.size());
  struct {
    uint32_t freeSpace;
    bool written;
  } cases[] = {{total - 1, false}, {total, false}, {total + 1, true}};
  for (const auto& c : cases) {
    // read > write: the free space is read - write.
    SetIndexes(5000 + c.freeSpace, 5000);
    LogInfo("%s", text.c_str());
    EXPECT_EQ(WriteIndex(), c.written ? 5000 + total : 5000) << c.freeSpace;
    // Puts the read index back to where the record began, so the server sees exactly the new
    // record, or an empty ring when it was refused.
    SetIndexes(5000, WriteIndex());
    auto recs = Logs().Server().ReadRecords(Logs().Channel());
    ASSERT_EQ(recs.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(recs[0].sText, text);
    }
  }
  // The empty ring (read == write) offers the whole capacity.
  SetIndexes(777, 777);
  LogInfo("%s", text.c_str());
  EXPECT_EQ(WriteIndex(), 777 + total);
}

// The record takes 35 + 20 = 55 bytes. Starting 10 bytes before the end, it leaves 45 at the
// front, so 45 is the new write index. A record that ends exactly at the capacity must give 0,
// since valid indexes stop at capacity - 1.
TEST_F(LogClientTest, RecordWrapsAtTheEndOfTheDataArea) {
  ASSERT_TRUE(Logs().Register());
  const std::string text = "wrapping record text";
  const uint32_t total = 35 + uint32_t(text.size());
  const uint32_t cap = kRingCapacity;
  struct {
    const char* what;
    uint32_t write;
    uint32_t newWrite;
  } cases[] = {
      {"split after 10 bytes", cap - 10, total - 10},
      {"split inside the header", cap - 3, total - 3},
      {"ends exactly at the capacity", cap - total, 0},
      {"ends one short of it", cap - total - 1, cap - 1},
  };
  for (const auto& c : cases) {
    SetIndexes(c.write, c.write);  // empty, so the server reads just this record
    LogInfo("%s", text.c_str());
    EXPECT_EQ(WriteIndex(), c.newWrite) << c.what;
    auto recs = Logs().Server().ReadRecords(Logs().Channel());
    ASSERT_EQ(recs.size(), 1u) << c.what;
    EXPECT_EQ(recs[0].sText, text) << c.what;
    EXPECT_EQ(recs[0].dwTotalSize, total);
  }
}

// Records refused by a suspended ring are gone, but the client remembers the loss. The flag
// appears on both later records, so sending one flagged record does not clear it.
TEST_F(LogClientTest, SuspendedRingDropsAndLaterRecordsCarryTheLostFlag) {
  ASSERT_TRUE(Logs().Register());
  LogInfo("%s", "before");
  Logs().SetSuspended(true);
  LogInfo("%s", "while suspended");
  LogInfoW(u"%s", u"while suspended");
  Logs().SetSuspended(false);
  LogInfo("%s", "after 1");
  LogErrorW(u"%s", u"after 2");
  auto recs = Logs().ReadRecords();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].sText, "before");
  EXPECT_FALSE(recs[0].bLostRecords);
  EXPECT_EQ(recs[1].sText, "after 1");
  EXPECT_TRUE(recs[1].bLostRecords);
  EXPECT_TRUE(recs[2].bLostRecords);
}

TEST_F(LogClientTest, LongTextsGrowTheBuffers) {
  ASSERT_TRUE(Logs().Register());
  std::string big(300000, 'x');
  // A single odd character in the run makes a shifted or repeated piece of the text show up in the
  // comparison.
  big[12345] = 'y';
  std::u16string bigW(150000, u'\u0436');
  LogInfo("<%s>", big.c_str());
  LogInfoW(u"<%s>", bigW.c_str());
  // Larger than any ring: dropped whole.
  std::string huge(kRingCapacity, 'h');
  LogInfo("%s", huge.c_str());
  LogInfo("%s", "small again");
  auto recs = Logs().ReadRecords();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].sText, "<" + big + ">");
  EXPECT_EQ(recs[1].sText, "<" + Utf16ToUtf8(bigW) + ">");
  EXPECT_EQ(recs[1].dwTotalSize, 37u + 2 * 150002);
  EXPECT_EQ(recs[2].sText, "small again");
}

TEST_F(LogClientTest, LogReadyIsSignalledPerRecord) {
  ASSERT_TRUE(Logs().Register());
  // Takes away a signal that may remain from registration; the next wait then proves that the
  // event is clear. A timeout of 0 just polls.
  Logs().Server().WaitReady(Logs().Channel(), 0);
  EXPECT_FALSE(Logs().Server().WaitReady(Logs().Channel(), 0));
  LogInfo("%s", "ping");
  EXPECT_TRUE(Logs().Server().WaitReady(Logs().Channel(), 1000));
  EXPECT_FALSE(Logs().Server().WaitReady(Logs().Channel(), 0)) << "auto-reset";
}

TEST_F(LogClientTest, MessageBoxTextIsLoggedAsWideError) {
  ASSERT_TRUE(Logs().Register());
  // The message text goes into the log and the caption does not.
  MessageBoxW(nullptr, u"Cannot open the file", u"Caption", 0);
  auto recs = Logs().ReadRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].dwType, 5u);
  EXPECT_EQ(recs[0].sText, "Cannot open the file");
}

// The level and the records live in the shared ring, so they outlast the client. LogGetLevel gives
// 0 until the new client connects, then 3 again, while the two texts sent during the shutdown are
// lost.
TEST_F(LogClientTest, ShutdownStopsAndInitStartsAFreshClient) {
  ASSERT_TRUE(Logs().Register());
  Logs().SetLevel(3);
  LogInfo("%s", "one");
  EXPECT_EQ(LogGetLevel(), 3);
  LogClientShutdown();
  EXPECT_FALSE(LogClientIsEnabled());
  EXPECT_EQ(LogGetLevel(), 0);
  LogInfo("%s", "while shut down");
  LogInfoW(u"%s", u"while shut down");
  LogClientInit();
  EXPECT_TRUE(LogClientIsEnabled());
  EXPECT_EQ(LogGetLevel(), 0) << "not connected yet";
  LogInfo("%s", "two");
  EXPECT_EQ(LogGetLevel(), 3);
  EXPECT_EQ(Logs().ReadTexts(), (std::vector<std::string>{"one", "two"}));
}

// Waits for a child and returns its exit status (-1 when it did not exit normally).
int Reap(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(LogClientTest, TwoProcessesShareTheRingWithoutInterleaving) {
  ASSERT_TRUE(Logs().Register());
  constexpr int kCount = 3000;
  pid_t child = fork();
  if (child == 0) {
    // The forked child inherits the parent's client state, including the process id its records
    // carry.
    LogClientShutdown();
    LogClientInit();  // this process's own id
    for (int i = 0; i < kCount; ++i) LogInfo("child %d %s", i, "payload payload payload");
    // Ends the child without running the destructors and exit handlers it copied from the test
    // program.
    _exit(0);
  }
  // Started after the fork, so the child does not inherit a lock that this thread might be holding
  // at that moment.
  std::thread other([] {
    for (int i = 0; i < kCount; ++i) LogInfoW(u"thread %d %s", i, u"wide payload");
  });
  for (int i = 0; i < kCount; ++i) {
    LogInfo("parent %d %s", i, "payload");
    // Draining along the way keeps room in the ring, as a full one would drop records and break
    // the count.
    if (i % 500 == 0) Logs().ReadRecords();  // the server reads while writers write
  }
  other.join();
  ASSERT_EQ(Reap(child), 0);
  int next[3] = {0, 0, 0};
  for (const auto& r : Logs().Records()) {
    char who[16] = {};
    int n = -1;
    char rest[64] = {};
    // The last field takes the rest of the line with its spaces. The widths 15 and 63 leave room
    // for the terminators.
    ASSERT_EQ(std::sscanf(r.sText.c_str(), "%15s %d %63[^\n]", who, &n, rest), 3) << r.sText;
    std::string w = who, tail = rest;
    // An unknown name also lands on 2, and the following assertion catches it.
    int k = w == "child" ? 0 : w == "parent" ? 1 : 2;
    ASSERT_TRUE(w == "child" || w == "parent" || w == "thread") << r.sText;
    EXPECT_EQ(tail, k == 0 ? "payload payload payload" : k == 1 ? "payload" : "wide payload");
    EXPECT_EQ(r.dwProcessId, k == 0 ? uint32_t(child) : uint32_t(getpid()));
    // Each writer's numbers must run without a gap, while the order between writers is free.
    // Continuing from n + 1 reports one gap once instead of failing on all later records.
    EXPECT_EQ(n, next[k]) << "in order and none lost: " << r.sText;
    next[k] = n + 1;
  }
  EXPECT_EQ(next[0], kCount);
  EXPECT_EQ(next[1], kCount);
  EXPECT_EQ(next[2], kCount);
}

TEST_F(LogClientTest, AbandonedMutexesCountAsAcquired) {
  ASSERT_TRUE(Logs().Register());
  // The child takes the named mutex and exits without releasing it, which leaves it abandoned.
  // Exit status 0 confirms that it really held the mutex.
  auto dieHolding = [](const std::u16string& name) {
    pid_t pid = fork();
    if (pid == 0) {
      TNamedMutex m;
      _exit(m.Open(name) && m.Wait(INFINITE) == WAIT_OBJECT_0 ? 0 : 1);
    }
    return Reap(pid);
  };
  ASSERT_EQ(dieHolding(kRingMutexPrefix + Logs().Channel()), 0);
  LogInfo("%s", "after the owner died");
  // This would succeed even if the client had kept the mutex, because the owner can take it again.
  // Hence the write from another process below.
  LogInfo("%s", "and again");
  // Another process can still write: the mutex was released, not kept.
  pid_t pid = fork();
  if (pid == 0) {
    LogInfo("%s", "from another process");
    _exit(0);
  }
  ASSERT_EQ(Reap(pid), 0);
  EXPECT_EQ(Logs().ReadTexts(),
            (std::vector<std::string>{"after the owner died", "and again", "from another process"}));

  // The registry mutex, abandoned before the client has connected.
  Restart();
  AddFolderOnly(ModuleFolder());
  // The client reads the registry while connecting, so the mutex must be abandoned before the
  // first log call.
  ASSERT_EQ(dieHolding(kRegistryMutexName), 0);
  LogInfo("%s", "connected past a dead registry owner");
  EXPECT_TRUE(Logs().HasLine("connected past a dead registry owner"));
  EXPECT_TRUE(Logs().Server().HasFolder(ModuleFolder(), Logs().Channel())) << "the server can lock it too";
}

// Damaged registries: each must leave the client unconnected, quickly, without a fault.
TEST_F(LogClientTest, CorruptRegistryNeitherHangsNorCrashes) {
  struct {
    const char* what;
    void (*damage)(uint8_t* view, size_t size);
  } cases[] = {
      {"zero record size", [](uint8_t* v, size_t) { Put32(v + 4, 0); }},
      {"size below the header", [](uint8_t* v, size_t) { Put32(v + 4, 7); }},
      {"size past the view", [](uint8_t* v, size_t) { Put32(v + 4, 0xFFFFFFF0u); }},
      {"size one past the view", [](uint8_t* v, size_t n) { Put32(v + 4, uint32_t(n - 4 + 1)); }},
      {"huge count past a record that does not match",
       [](uint8_t* v, size_t) {
         Put32(v, 0xFFFFFFFFu);
         // Changing the first folder character makes the record miss, which sends the search on to
         // the following ones. The view's size must then end it, not the count.
         std::memcpy(v + 4 + kRegFolderOffset, u"X", 2);
       }},
      {"folder without terminator",
       [](uint8_t* v, size_t) {
         for (size_t i = 0; i < kRegFolderBytes; i += 2) std::memcpy(v + 4 + kRegFolderOffset + i, u"/", 2);
       }},
      {"record cut short", [](uint8_t* v, size_t) { Put32(v + 4, 100); }},
  };
  for (const auto& c : cases) {
    Restart();
    AddFolderOnly(ModuleFolder());
    // The damage is done under the registry lock, and the lock is released before the client tries
    // to connect.
    Logs().Server().LockRegistry();
    c.damage(Logs().Server().RegistryView(), Logs().Server().RegistrySize());
    Logs().Server().UnlockRegistry();
    LogInfo("%s", c.what);
    EXPECT_FALSE(LogClientConnect()) << c.what;
    EXPECT_TRUE(Logs().ReadTexts().empty()) << c.what;
  }
}

TEST_F(LogClientTest, ModuleCountIsBoundedByTheRecord) {
  Logs().Server().OpenRegistry();
  AddFolderOnly(ModuleFolder());
  Logs().Server().LockRegistry();
  // The one real entry is still found, so the search stops at the record's end rather than
  // trusting the count.
  Put32(Logs().Server().RegistryView() + 4 + kRegModuleCountOffset, 0xFFFFFFFFu);
  Logs().Server().UnlockRegistry();
  // The module id is looked up at start, so the client has to be restarted to meet the changed
  // count.
  LogClientShutdown();
  LogClientInit();
  LogInfo("%s", "bounded");
  auto recs = Logs().ReadRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].dwModuleId, 1u);
}

// The client checks the capacity and both indexes before each write and leaves the ring untouched
// when they make no sense. An index equal to the capacity is already out of range, as a record
// ending there wraps to 0.
TEST_F(LogClientTest, InsaneRingHeaderDropsTheRecord) {
  ASSERT_TRUE(Logs().Register());
  const uint32_t cap = kRingCapacity;
  struct {
    const char* what;
    uint32_t capacity, rd, wr;
  } cases[] = {
      {"write index at the capacity", cap, 0, cap},
      {"write index far past it", cap, 10, 0xFFFFFFF0u},
      {"read index past it", cap, cap + 5, 0},
      {"zero capacity", 0, 0, 0},
      {"capacity larger than the view", cap + 1, 0, 0},
  };
  for (const auto& c : cases) {
    Logs().Server().LockRing(Logs().Channel());
    Put32(Ring() + kRingCapacityOffset, c.capacity);
    Put32(Ring() + kRingReadOffset, c.rd);
    Put32(Ring() + kRingWriteOffset, c.wr);
    Logs().Server().UnlockRing(Logs().Channel());
    LogInfo("%s", c.what);
    EXPECT_EQ(Get32(Ring() + kRingWriteOffset), c.wr) << c.what << ": nothing written";
    EXPECT_EQ(Get32(Ring() + kRingReadOffset), c.rd) << c.what;
  }
  // The capacity must be valid again before the client can write; the indexes then restart at an
  // empty ring.
  Put32(Ring() + kRingCapacityOffset, cap);
  SetIndexes(0, 0);
  LogInfo("%s", "sane again");
  EXPECT_EQ(Logs().ReadTexts(), std::vector<std::string>{"sane again"});
}

// Four threads log without pause while the main thread stops and starts the client 40 times. Lines
// sent during a shutdown are dropped, so the number of records varies; the test asks for undamaged
// texts and at least one record.
TEST_F(LogClientTest, ShutdownWhileOtherThreadsLog) {
  ASSERT_TRUE(Logs().Register());
  Logs().SetLevel(2);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        LogInfo("writer %d line %d", t, i);
        LogInfoV("writer %d detail %d", t, i);
        LogInfoW(u"writer %d wide %d", t, i);
        (void)LogGetLevel();
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    LogClientShutdown();
    std::this_thread::yield();
    LogClientInit();
    LogClientConnect();
    // Empties the ring in each round, so that the writers do not fill it and find no room later.
    Logs().ReadRecords();
  }
  stop = true;
  for (auto& w : writers) w.join();
  size_t n = 0;
  for (const auto& r : Logs().Records()) {
    EXPECT_EQ(r.sText.rfind("writer ", 0), 0u) << r.sText;
    ++n;
  }
  std::printf("records written across 40 restarts: %zu\n", n);
  EXPECT_GT(n, 0u);
}

}  // namespace
