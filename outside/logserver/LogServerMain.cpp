// qel-logserver: registers a folder for a channel, sets the channel's level and suspended
// bytes, and prints every record clients put on the channel's ring.
//
//   qel-logserver --folder DIR [--channel NAME] [--module ID=PATH]... [--level N]
//                 [--suspended 0|1] [--seconds N] [--unlink]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "outside/logserver/LogServer.h"
#include "platform/win32/Win32Api.h"

namespace {

// The handler only sets this flag, a type that may be written from a signal handler; the loop in
// main polls it.
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: qel-logserver --folder DIR [--channel NAME] [--module ID=PATH]... [--level N]\n"
               "                     [--suspended 0|1] [--seconds N] [--unlink]\n");
  return 2;
}

// The text comes last because it may itself contain spaces.
void Print(const TLogServerRecord& r) {
  std::printf("%u %u %u %u %llu%s %s\n", r.dwType, r.dwProcessId, r.dwModuleId, r.dwThreadId,
              static_cast<unsigned long long>(r.qwTimeMs), r.bLostRecords ? " lost" : "", r.sText.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::u16string folder, channel = u"qel";
  std::vector<TLogServerModule> modules;
  // -1 means the option was not given, and the ring's current byte is then left alone. Negative
  // seconds mean running until a signal.
  int level = -1, suspended = -1;
  double seconds = -1;
  bool unlink = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value, so the for loop resumes at the next option; null when the
    // arguments have run out.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--unlink") {
      unlink = true;
      continue;
    }
    if ((v = next()) == nullptr) return Usage();
    if (a == "--folder") {
      folder = Utf8ToUtf16(v);
    } else if (a == "--channel") {
      channel = Utf8ToUtf16(v);
    } else if (a == "--module") {
      const char* eq = std::strchr(v, '=');
      if (eq == nullptr) return Usage();
      // strtoul stops at the '=', so "7=/a/b" gives id 7 and path "/a/b". Only the first '='
      // splits, so the path may contain more.
      modules.push_back({uint32_t(std::strtoul(v, nullptr, 10)), Utf8ToUtf16(eq + 1)});
    } else if (a == "--level") {
      level = std::atoi(v);
    } else if (a == "--suspended") {
      suspended = std::atoi(v);
    } else if (a == "--seconds") {
      seconds = std::atof(v);
    } else {
      return Usage();
    }
  }
  if (folder.empty() || channel.empty()) return Usage();

  TLogServer server;
  if (!server.OpenRegistry() || !server.OpenChannel(channel)) {
    std::fprintf(stderr, "qel-logserver: cannot open the registry or the channel ring\n");
    return 1;
  }
  if (level >= 0) server.SetLevel(channel, uint8_t(level));
  if (suspended >= 0) server.SetSuspended(channel, suspended != 0);
  // Checking first keeps a restart from adding the same folder and channel twice; the modules
  // given are then not written.
  if (!server.HasFolder(folder, channel) && !server.AddFolder(folder, channel, modules)) {
    std::fprintf(stderr, "qel-logserver: cannot register the folder\n");
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // 1.5 seconds becomes 1500 ms. Without a limit, end stays 0 and the loop condition never
  // compares it.
  ULONGLONG end = seconds >= 0 ? GetTickCount64() + ULONGLONG(seconds * 1000) : 0;
  while (!gStop && (seconds < 0 || GetTickCount64() < end)) {
    // The result is ignored because the ring is read either way; the short timeout lets the loop
    // notice a stop or the deadline.
    server.WaitReady(channel, 100);
    for (const auto& r : server.ReadRecords(channel)) Print(r);
    std::fflush(stdout);
  }
  // Picks up records that arrived after the loop's last read; with --seconds 0 this is the only
  // read.
  for (const auto& r : server.ReadRecords(channel)) Print(r);
  std::fflush(stdout);
  if (unlink) {
    TLogServer::UnlinkChannel(channel);
    TLogServer::UnlinkRegistry();
  }
  return 0;
}
