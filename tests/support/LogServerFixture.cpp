/*
 * Plays the log server inside the test process and gathers one channel's records in seen. The
 * searches go through Records, which reads first, so each query covers lines logged up to that
 * moment. Register connects the client, so it comes before the code under test.
 */
#include "tests/support/LogServerFixture.h"

#include "foundation/log/LogClient.h"

namespace qeltest {

LogServerFixture::LogServerFixture() {
  server.OpenRegistry();
  server.OpenChannel(kChannel);
  server.ReadRecords(kChannel);
}

LogServerFixture::~LogServerFixture() {
  // The client stays connected to this channel for the life of the process, so later
  // fixtures find the same ring: leave it (and the registration) in place, at level 0.
  server.SetLevel(kChannel, 0);
  server.SetSuspended(kChannel, false);
}

bool LogServerFixture::Register() {
  std::u16string path = LogClientModulePath();
  size_t slash = path.rfind(u'/');
  // The slash stays on: /opt/t/run gives /opt/t/, so the library name can be appended directly.
  std::u16string folder = slash == std::u16string::npos ? u"/" : path.substr(0, slash + 1);
  // A registration outlives its fixture, so a later one finds the folder and only connects.
  if (!server.HasFolder(folder, kChannel) &&
      !server.AddFolder(folder, kChannel, {{1, path}, {2, folder + u"libQelPlayerBase.so"}})) {
    return false;
  }
  return LogClientConnect();
}

void LogServerFixture::SetLevel(uint8_t level) { server.SetLevel(kChannel, level); }
void LogServerFixture::SetSuspended(bool suspended) { server.SetSuspended(kChannel, suspended); }

std::vector<TLogServerRecord> LogServerFixture::ReadRecords() {
  std::vector<TLogServerRecord> fresh = server.ReadRecords(kChannel);
  seen.insert(seen.end(), fresh.begin(), fresh.end());
  return fresh;
}

// The reference is to seen itself: a later read can grow it and Clear empties it.
const std::vector<TLogServerRecord>& LogServerFixture::Records() {
  ReadRecords();
  return seen;
}

std::vector<std::string> LogServerFixture::ReadTexts() {
  std::vector<std::string> texts;
  for (const auto& r : Records()) texts.push_back(r.sText);
  return texts;
}

bool LogServerFixture::HasLine(const std::string& part) { return CountLines(part) > 0; }

size_t LogServerFixture::CountLines(const std::string& part) {
  size_t n = 0;
  // Counts records, not occurrences: "ab" in "abab" adds 1.
  for (const auto& r : Records()) n += r.sText.find(part) != std::string::npos ? 1 : 0;
  return n;
}

std::string LogServerFixture::FindLine(const std::string& part) {
  for (const auto& r : Records()) {
    if (r.sText.find(part) != std::string::npos) return r.sText;
  }
  return {};
}

std::string LogServerFixture::Dump() {
  std::string all;
  for (const auto& r : Records()) all += r.sText + "\n";
  return all;
}

void LogServerFixture::Clear() {
  // Drains first, or records already waiting would turn up in the next read.
  ReadRecords();
  seen.clear();
}

}  // namespace qeltest
