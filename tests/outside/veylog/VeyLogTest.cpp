/*
 * Writes lines through VeyLog, reads them back from the log server as records, and compares their
 * text, type and module id. A global environment registers the program's folder and restarts its
 * log client before the first test, because the module ids have to be known to the server by then.
 * The fixture then sets level 0 and empties the log before each test, so a test sees only its own
 * lines. The probe library holds a second client in the same process, and its test needs that
 * client not to have started yet.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/LogClient.h"
#include "outside/logserver/LogServer.h"
#include "outside/veylog/VeyLog.h"
#include "platform/win32/Win32Api.h"
#include "tests/support/LogServerFixture.h"

// These three declarations repeat the definitions in the probe library by hand, so a changed
// signature has to be changed in both places.
QEL_EXPORT void VeyLogProbeWrite(const std::u16string& what);
QEL_EXPORT std::u16string VeyLogProbeModulePath();
QEL_EXPORT bool VeyLogProbeClientRunning();

using VeyLogLibraryCore::VeyLog;

namespace {

// The ids are the ones given to AddFolder below, and records carry them in dwModuleId. Id 2 is
// taken there by another library.
constexpr uint32_t kProgramId = 1, kProbeId = 3;

// Registers this program's folder before any test, naming the probe library as module 3, and
// restarts the program's client so that it finds its own id. The probe's client starts later,
// on its first line.
class TRegistration : public ::testing::Environment {
 public:
  void SetUp() override {
    TLogServer server;
    ASSERT_TRUE(server.OpenRegistry());
    std::u16string program = LogClientModulePath();
    // The folder keeps its trailing slash: "/a/b/test" becomes "/a/b/". The module names are then
    // appended to it directly.
    std::u16string folder = program.substr(0, program.rfind(u'/') + 1);
    // A folder that is already registered on this channel is kept, so a later run does not add it
    // again.
    if (!server.HasFolder(folder, qeltest::LogServerFixture::kChannel)) {
      ASSERT_TRUE(server.AddFolder(
          folder, qeltest::LogServerFixture::kChannel,
          {{kProgramId, program}, {2, folder + u"libQelPlayerBase.so"}, {kProbeId, VeyLogProbeModulePath()}}));
    }
    LogClientShutdown();
    LogClientInit();
  }
};
// Initialising this at namespace scope registers the environment before main starts the tests.
// gtest owns the object and deletes it.
const auto* const gRegistration = ::testing::AddGlobalTestEnvironment(new TRegistration);

class VeyLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logs.Register());
    logs.SetLevel(0);
    logs.Clear();
  }
  // The message part of each new record (the method name before it cut off).
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const TLogServerRecord& r : logs.ReadRecords()) {
      // The text is cut at the first space: "A::B Exit True" gives "Exit True". A record without a
      // space is kept whole.
      size_t space = r.sText.find(' ');
      out.push_back(space == std::string::npos ? r.sText : r.sText.substr(space + 1));
    }
    return out;
  }
  qeltest::LogServerFixture logs;
};

// Enumerators are logged by number, so MP4Openh264 appears as 1 in the expected text.
enum class TEncoder : uint32_t { Unknown, MP4Openh264, GIF };

struct TFormatCase {
  const char* name;
  // A std::function is needed because the null text case captures a local variable.
  std::function<void()> call;
  std::string expected;
};

// Placeholders are replaced by position. A format that cannot be parsed, or that names a missing
// argument, stays as written with all arguments in brackets after it; arguments that no
// placeholder uses are added the same way, so "Exit {0}" with 1 and 2 gives "Exit 1 [2]".
TEST_F(VeyLogTest, CompositeFormats) {
  // The pointer has a text type, so the call is formatted as text and gives an empty string
  // between the brackets.
  const char16_t* none = nullptr;
  const TFormatCase cases[] = {
      {"bool result", [] { VeyLog::Info(u"Exit {0}", true); }, "Exit True"},
      {"integer and double", [] { VeyLog::Info(u"Enter {0}, {1}", 5u, 2.5); }, "Enter 5, 2.5"},
      {"encoder options",
       [] {
         VeyLog::Info(u"Enter encoder {0}, msmf name '{1}', nv adapter {2}, fps {3}, quality {4}, looped {5}",
                      TEncoder::MP4Openh264, u"", -1, 30, 80, false);
       },
       "Enter encoder 1, msmf name '', nv adapter -1, fps 30, quality 80, looped False"},
      {"hexadecimal id", [] { VeyLog::Info(u"{0:X}.Undo.EditorBase", uint64_t(0x1F2E3D4C5B6A7988ull)); },
       "1F2E3D4C5B6A7988.Undo.EditorBase"},
      {"integer formats", [] { VeyLog::Info(u"{0:x8}|{1:X}|{2:D5}|{3:D3}", 255u, int32_t(-1), 42, int64_t(-7)); },
       "000000ff|FFFFFFFF|00042|-007"},
      {"alignment", [] { VeyLog::Info(u"[{0,5}][{1,-4}][{2,3}]", 7, u"ab", u"long"); }, "[    7][ab  ][long]"},
      {"escaped braces", [] { VeyLog::Info(u"{{{0}}} {{0}}", 3); }, "{3} {0}"},
      {"non-ASCII path",
       [] {
         // The clef lies outside the basic plane: it is a surrogate pair in UTF-16 and four bytes
         // in UTF-8, so the conversion must join both halves.
         VeyLog::Error(u"unable to create a temp folder or locker file '{0}'",
                       std::u16string(u"/m/Übung 𝄞.QelEditorTemp/.locker"));
       },
       "unable to create a temp folder or locker file '/m/Übung 𝄞.QelEditorTemp/.locker'"},
      {"unpaired surrogate", [] { VeyLog::Info(u"{0}", u"a\xD800z"); }, "a\xEF\xBF\xBDz"},
      {"printf-style text", [] { VeyLog::Error(u"Frame indexe %d is out of range [0..%d)", 5u, 5u); },
       "Frame indexe %d is out of range [0..%d) [5, 5]"},
      {"printf-style 64-bit",
       [] {
         // The percent codes are not interpreted, and the largest unsigned value must print as
         // such rather than as -1.
         VeyLog::Error(u"Video time %I64d is out of range [0..%I64d)", std::numeric_limits<uint64_t>::max(),
                       uint64_t(0));
       },
       "Video time %I64d is out of range [0..%I64d) [18446744073709551615, 0]"},
      {"unclosed placeholder", [] { VeyLog::Info(u"{0", 1); }, "{0 [1]"},
      {"index past the arguments", [] { VeyLog::Info(u"{2} x", 1, 2); }, "{2} x [1, 2]"},
      {"lone closing brace", [] { VeyLog::Info(u"a } b"); }, "a } b"},
      {"width missing", [] { VeyLog::Info(u"{0,-}", 1); }, "{0,-} [1]"},
      {"argument used twice", [] { VeyLog::Info(u"{0} and {0}", u"x"); }, "x and x"},
      {"argument left over", [] { VeyLog::Info(u"Exit {0}", 1, 2); }, "Exit 1 [2]"},
      {"percent without arguments", [] { VeyLog::Info(u"100% done %s"); }, "100% done %s"},
      {"extremes", [] { VeyLog::Info(u"{0} {1}", std::numeric_limits<int64_t>::min(), uint8_t(255)); },
       "-9223372036854775808 255"},
      {"UTF-8 argument", [] { VeyLog::Info(u"{0}", std::string("größe")); }, "größe"},
      {"doubles", [] { VeyLog::Info(u"{0} {1} {2}", std::nan(""), -HUGE_VAL, 0.1); }, "NaN -Infinity 0.1"},
      {"null text", [&] { VeyLog::Info(u"[{0}]", none); }, "[]"},
  };
  for (const TFormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    // Comparing with a list of one element also proves that the call wrote exactly one record and
    // that the previous case left none behind.
    EXPECT_EQ(Messages(), std::vector<std::string>{c.expected});
  }
}

// The server's level decides: Info, Warning and Error always, InfoD from 1, InfoV from 2.
TEST_F(VeyLogTest, LevelsAndRecordTypes) {
  for (uint8_t level : {0, 1, 2}) {
    // The cast makes the trace print a number; a uint8_t would print as a character.
    SCOPED_TRACE(int(level));
    logs.SetLevel(level);
    VeyLog::Info(u"info");
    VeyLog::InfoD(u"infoD");
    VeyLog::InfoV(u"infoV");
    VeyLog::Warning(u"warning");
    VeyLog::Error(u"error");
    std::vector<std::pair<uint32_t, std::string>> got;
    for (const TLogServerRecord& r : logs.ReadRecords())
      got.emplace_back(r.dwType, r.sText.substr(r.sText.find(' ') + 1));
    // InfoD and InfoV arrive with the same record type as Info, so the level affects only whether
    // they appear. The comparison also fixes their order.
    std::vector<std::pair<uint32_t, std::string>> want{{lrtInformation, "info"}};
    if (level >= 1) want.emplace_back(lrtInformation, "infoD");
    if (level >= 2) want.emplace_back(lrtInformation, "infoV");
    want.emplace_back(lrtWarning, "warning");
    want.emplace_back(lrtError, "error");
    EXPECT_EQ(got, want);
  }
}

}  // namespace

namespace veylogtest {

// The struct sits in a named namespace so that its full name is predictable. Its members cover a
// constructor, a const method, a lambda inside a static method, and a template whose return type
// contains a comma and a space.
struct TProbe {
  TProbe() { VeyLog::Info(u"Enter"); }
  bool Open(const std::u16string&) const {
    VeyLog::Info(u"Exit {0}", true);
    return true;
  }
  static void Run() {
    // The line must carry the name of the enclosing method, Run, and not that of the lambda.
    [] { VeyLog::InfoV(u"from a lambda"); }();
  }
  template <typename T>
  std::pair<int, int> Pair(T) {
    VeyLog::Warning(u"pair");
    return {};
  }
};

}  // namespace veylogtest

namespace {

TEST_F(VeyLogTest, LinesNameTheCallingMethod) {
#ifndef __cpp_lib_source_location
  GTEST_SKIP() << "this compiler names methods unqualified";
#endif
  // InfoV is written from level 2 on; at the fixture's level 0 the line from Run would be absent.
  logs.SetLevel(2);
  veylogtest::TProbe probe;
  probe.Open(u"x");
  veylogtest::TProbe::Run();
  probe.Pair(1);
  EXPECT_EQ(logs.ReadTexts(), (std::vector<std::string>{
                                  "veylogtest::TProbe::TProbe Enter",
                                  "veylogtest::TProbe::Open Exit True",
                                  "veylogtest::TProbe::Run from a lambda",
                                  "veylogtest::TProbe::Pair pair",
                              }));
}

// A library that logs through VeyLog has a client of its own: started by its first line, with
// that library's module id, beside the program's client.
TEST_F(VeyLogTest, OwnClientOfTheHoldingLibrary) {
  // This holds only while nothing in the process has logged through the probe, since its first
  // line starts the client.
  EXPECT_FALSE(VeyLogProbeClientRunning());
  VeyLogProbeWrite(u"Übung");
  EXPECT_TRUE(VeyLogProbeClientRunning());
  // LogInfo goes straight to the program's client, so its record has no method name in front,
  // unlike the lines written through VeyLog.
  LogInfo("%s", "program line");
  VeyLog::Info(u"program VeyLog line");
  std::vector<std::pair<uint32_t, std::string>> got;
  for (const TLogServerRecord& r : logs.ReadRecords()) got.emplace_back(r.dwModuleId, r.sText);
  // The size is asserted because the next checks index the records.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(kProbeId, std::string("VeyLogProbeWrite probe Übung")));
  EXPECT_EQ(got[1], std::make_pair(kProgramId, std::string("program line")));
  EXPECT_EQ(got[2].first, kProgramId);
}

}  // namespace
