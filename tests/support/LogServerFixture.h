// An in-process log server for tests: registers the test program's folder for a channel,
// connects the log client, and reads back the records components wrote.
//
//   qeltest::LogServerFixture logs;
//   logs.Register();
//   ... code under test logs ...
//   EXPECT_TRUE(logs.HasLine("TFoo::Bar exit"));
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "outside/logserver/LogServer.h"

namespace qeltest {

class LogServerFixture {
 public:
  static constexpr const char16_t* kChannel = u"qeltest";

  // Opens (or creates) the registry and the channel ring, and drops records already on it.
  LogServerFixture();
  ~LogServerFixture();
  LogServerFixture(const LogServerFixture&) = delete;
  LogServerFixture& operator=(const LogServerFixture&) = delete;

  // Registers the folder of the log client's module (the test program, with id 1, and the
  // engine library beside it, with id 2) for the channel, then connects the client.
  bool Register();
  void SetLevel(uint8_t level);
  void SetSuspended(bool suspended);

  // Records that arrived since the last read; they are also kept for the calls below.
  std::vector<TLogServerRecord> ReadRecords();
  // Every record (or text) seen since construction or the last Clear, reading new ones first.
  const std::vector<TLogServerRecord>& Records();
  std::vector<std::string> ReadTexts();
  // Lines containing part.
  bool HasLine(const std::string& part);
  size_t CountLines(const std::string& part);
  // The first line containing part, or "".
  std::string FindLine(const std::string& part);
  // All texts joined by newlines, for failure messages.
  std::string Dump();
  void Clear();

  TLogServer& Server() { return server; }
  std::u16string Channel() const { return kChannel; }

 private:
  TLogServer server;
  std::vector<TLogServerRecord> seen;
};

}  // namespace qeltest
