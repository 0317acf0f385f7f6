// Log calls against a plain snprintf of the same line into a buffer, in the same run:
//  - LogInfo with the server's folder record present (records go on the ring);
//  - LogInfo without a server (every call repeats the registry walk and drops the record);
//  - LogInfoV at level 0 (a detail line nobody asked for: should cost about a comparison).
// Ratios to the snprintf reference are printed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "foundation/log/LogClient.h"
#include "foundation/log/LogProtocol.h"
#include "outside/logserver/LogServer.h"
#include "platform/named/NamedObjects.h"

namespace {

std::map<std::string, double> gNsPerCall;
const std::u16string kChannel = u"qelbench";
std::string gBase;

// A fresh client in a namespace of its own; with registered, a server folder record for it.
struct TSetup {
  TLogServer server;
  std::string ns;
  explicit TSetup(bool registered, const char* tag) {
    ns = gBase + "_" + tag;
    setenv("QEL_NAMED_NAMESPACE", ns.c_str(), 1);
    LogClientShutdown();
    LogClientInit();
    if (registered) {
      std::u16string path = LogClientModulePath();
      server.OpenRegistry();
      server.OpenChannel(kChannel);
      if (!server.HasFolder(path.substr(0, path.rfind(u'/') + 1), kChannel))
        server.AddFolder(path.substr(0, path.rfind(u'/') + 1), kChannel, {{1, path}});
      LogClientConnect();
    }
  }
  // Empties the ring without reading it, so the writer never meets a full ring.
  void Drain() {
    if (!server.LockRing(kChannel)) return;
    uint8_t* h = server.RingView(kChannel);
    qellog::Put32(h + qellog::kRingReadOffset, qellog::Get32(h + qellog::kRingWriteOffset));
    server.UnlockRing(kChannel);
  }
  ~TSetup() {
    LogClientShutdown();
    NamedObjectUnlinkNamespace(ns);
  }
};

void BM_SnprintfReference(benchmark::State& state) {
  char buf[256];
  int i = 0;
  for (auto _ : state) {
    int n = std::snprintf(buf, sizeof buf, "%s exit with %d", "TQelPlayerBase::Open", i++);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_SnprintfReference);

void BM_LogInfoRegistered(benchmark::State& state) {
  TSetup setup(true, "reg");
  int i = 0;
  for (auto _ : state) {
    LogInfo("%s exit with %d", "TQelPlayerBase::Open", i);
    if ((++i & 16383) == 0) setup.Drain();
  }
}
BENCHMARK(BM_LogInfoRegistered);

void BM_LogInfoNoServer(benchmark::State& state) {
  TSetup setup(false, "none");
  int i = 0;
  for (auto _ : state) LogInfo("%s exit with %d", "TQelPlayerBase::Open", i++);
}
BENCHMARK(BM_LogInfoNoServer);

void BM_LogInfoVLevel0(benchmark::State& state) {
  TSetup setup(true, "detail");
  int i = 0;
  for (auto _ : state) LogInfoV("%s exit with %d", "TQelPlayerBase::Open", i++);
}
BENCHMARK(BM_LogInfoVLevel0);

// Keeps each benchmark's time per call for the ratios.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations > 0) gNsPerCall[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  gBase = "qelb" + std::to_string(getpid());
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto ref = gNsPerCall.find("BM_SnprintfReference");
  if (ref != gNsPerCall.end() && ref->second > 0) {
    std::printf("\nTime per call relative to snprintf of the same line (%.1f ns):\n", ref->second);
    for (const auto& [name, ns] : gNsPerCall) {
      if (name != ref->first) std::printf("  %-24s %8.1f ns  %6.2fx\n", name.c_str(), ns, ns / ref->second);
    }
  }
  return 0;
}
