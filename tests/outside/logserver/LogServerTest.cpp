/*
 * Checks the log server against the real log client, both as a separate process whose printed
 * lines are parsed and as a TLogServer object whose registry and ring bytes are read and altered
 * directly. Client and server meet through named objects, so the fixture gives each test its own
 * namespace by way of an environment variable and restarts the client around every switch.
 */
#include "outside/logserver/LogServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "foundation/log/LogClient.h"
#include "foundation/log/LogProtocol.h"
#include "platform/named/NamedObjects.h"
#include "platform/win32/Win32Api.h"
#include "tests/support/Fixtures.h"

using namespace qellog;

namespace {

// A namespace of its own and a fresh client for each test.
class LogServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("QEL_NAMED_NAMESPACE");
    savedNs = old ? old : "";
    static int counter = 0;
    // The process id keeps parallel test processes apart, and the counter keeps tests within one
    // process apart.
    ns = "qelt" + std::to_string(getpid()) + "_s" + std::to_string(++counter);
    setenv("QEL_NAMED_NAMESPACE", ns.c_str(), 1);
    LogClientShutdown();
    // Must follow setenv, so that the client starts in the new namespace.
    LogClientInit();
  }
  void TearDown() override {
    // The client lets go of the namespace before its objects are unlinked, and starts again only
    // once the old name is back.
    LogClientShutdown();
    NamedObjectUnlinkNamespace(ns);
    setenv("QEL_NAMED_NAMESPACE", savedNs.c_str(), 1);
    LogClientInit();
  }
  static std::u16string Folder() {
    std::u16string p = LogClientModulePath();
    // Keeps the final slash: "/a/b/prog" gives "/a/b/". Without any slash, npos + 1 wraps to 0 and
    // the result is empty.
    return p.substr(0, p.rfind(u'/') + 1);
  }
  std::string ns, savedNs;
};

TEST_F(LogServerTest, ProgramRegistersSetsLevelAndPrintsRecords) {
  std::string folder = Utf16ToUtf8(Folder());
  std::string cmd = "'" + folder + "qel-logserver' --folder '" + folder + "' --channel qelprog --module '9=" +
                    Utf16ToUtf8(LogClientModulePath()) + "' --level 2 --seconds 3 --unlink";
  std::string out;
  int rc = -1;
  // RunCommand returns only when the server exits, so it needs its own thread. out and rc must not
  // be read before join.
  std::thread server([&] { rc = qeltest::RunCommand(cmd, &out); });
  // Wait for the registration, then restart the client so that it finds its module id.
  TLogServer look;
  bool registered = false;
  // Waits at most about 200 x 10 ms = 2 seconds, within the 3 seconds the server runs.
  for (int i = 0; i < 200 && !registered; ++i) {
    registered = look.OpenRegistry() && look.HasFolder(Folder(), u"qelprog");
    if (!registered) Sleep(10);
  }
  ASSERT_TRUE(registered);
  LogClientShutdown();
  LogClientInit();
  LogInfo("%s exit with %d", "TProgram::Run", 5);
  LogInfoV("%s", "detail line");
  LogInfoW(u"wide %s", u"\u00e9t\u00e9");
  server.join();
  ASSERT_EQ(rc, 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << out;
  struct {
    unsigned type;
    std::string text;
  } want[] = {{0, "TProgram::Run exit with 5"}, {0, "detail line"}, {3, "wide \xc3\xa9t\xc3\xa9"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    unsigned type = 0, pid = 0, module = 0, tid = 0;
    unsigned long long time = 0;
    int used = 0;
    // %n stores how many characters were read but is not counted in the result, hence 5. It leaves
    // used at the start of the text, which may itself contain spaces.
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%u %u %u %u %llu %n", &type, &pid, &module, &tid, &time, &used), 5)
        << lines[i];
    EXPECT_EQ(type, want[i].type);
    EXPECT_EQ(pid, unsigned(getpid()));
    EXPECT_EQ(module, 9u);
    EXPECT_EQ(tid, GetCurrentThreadId());
    EXPECT_EQ(lines[i].substr(size_t(used)), want[i].text);
  }
}

TEST_F(LogServerTest, DamagedRecordOnTheRingEndsTheRead) {
  TLogServer server;
  ASSERT_TRUE(server.OpenRegistry());
  ASSERT_TRUE(server.OpenChannel(u"c"));
  ASSERT_TRUE(server.AddFolder(Folder(), u"c", {}));
  LogInfo("%s", "good");
  LogInfo("%s", "damaged");
  uint8_t* ring = server.RingView(u"c");
  // The second record starts this many bytes after the first, which is where its size field gets
  // overwritten below.
  const uint32_t firstSize = Get32(ring + kRingHeaderSize);
  struct {
    const char* what;
    uint32_t size;
  } cases[] = {{"zero size", 0}, {"below the header", 20}, {"beyond the written part", 0x100000}};
  for (const auto& c : cases) {
    // The previous case emptied the ring, so the read offset goes back to 0 to meet the good
    // record again.
    Put32(ring + kRingReadOffset, 0);
    Put32(ring + kRingHeaderSize + firstSize, c.size);
    auto recs = server.ReadRecords(u"c");
    ASSERT_EQ(recs.size(), 1u) << c.what;
    EXPECT_EQ(recs[0].sText, "good");
    EXPECT_EQ(Get32(ring + kRingReadOffset), Get32(ring + kRingWriteOffset)) << c.what << ": ring emptied";
  }
}

TEST_F(LogServerTest, FolderRecordsMustFitTheirFieldsAndTheRegistry) {
  TLogServer server;
  ASSERT_TRUE(server.OpenRegistry());
  EXPECT_FALSE(server.AddFolder(std::u16string(1024, u'a'), u"c", {})) << "folder field holds 1023 units";
  EXPECT_TRUE(server.AddFolder(std::u16string(1023, u'a'), u"c", {}));
  EXPECT_FALSE(server.AddFolder(u"/x/", u"c", {{1, std::u16string(1024, u'p')}}));
  // Of the three additions above only the 1023-unit folder succeeded, and the registry's first
  // word counts it.
  EXPECT_EQ(Get32(server.RegistryView()), 1u) << "failed additions leave the count";
  std::vector<TLogServerModule> many(200, TLogServerModule{1, u"/m"});
  int added = 0;
  while (server.AddFolder(u"/many/", u"c", many) && added < 100) ++added;
  // Takes off the 4-byte count and the module-less record added above, then divides by the size of
  // a 200-module record. Integer division drops a last record that would fit only in part.
  EXPECT_EQ(added, int((kRegistrySize - 4 - (kRegModulesOffset)) / (kRegModulesOffset + 200 * kRegModuleEntryBytes)));
  EXPECT_TRUE(server.HasFolder(u"/many/", u"c"));
  EXPECT_FALSE(server.HasFolder(u"/many/", u"other"));
}

}  // namespace
