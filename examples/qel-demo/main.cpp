// Example driver of the engine library: for now it loads the engine, logs through its log client
// and prints the CPU flags and memory figures it sees.
#include <cstdio>
#include <string>

#include "foundation/diag/QelDiagnostics.h"

int main(int argc, char** argv) {
  const char* recording = argc > 1 ? argv[1] : nullptr;
  std::printf("qel-demo %s\n", recording != nullptr ? recording : "(no recording)");
  std::string line = std::string("qel-demo started for ") + (recording != nullptr ? recording : "(no recording)");
  QelLogText(line.c_str());

  char names[256];
  uint32_t n = QelGetCpuFeatureNames(names, sizeof names);
  std::printf("CPU features: %s\n", n > 0 && n < sizeof names ? names : "(not available)");

  TQelMemoryFigures mem{};
  if (QelGetMemoryFigures(&mem)) {
    const double mib = 1024.0 * 1024.0;
    std::printf("Processors: %u\n", mem.ui32Processors);
    std::printf("Process memory: peak %.1f MiB, working %.1f MiB\n", double(mem.ui64PeakWorkingSet) / mib,
                double(mem.ui64WorkingSet) / mib);
    std::printf("Machine memory: load %u%%, available %.0f of %.0f MiB\n", mem.ui32MemoryLoad,
                double(mem.ui64AvailPhys) / mib, double(mem.ui64TotalPhys) / mib);
  } else {
    std::printf("Memory figures: (not available)\n");
  }
  QelLogText("qel-demo finished");
  return 0;
}
