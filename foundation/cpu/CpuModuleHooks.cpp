// The library's load-time entry reads the processor here (see foundation/helpers/ModuleEntry.h).
#include "foundation/cpu/CpuFeatures.h"
#include "foundation/helpers/ModuleEntry.h"

#include <utility>

void QelModuleInitCpuFeatures() { QelInitCpuFeatures(); }

// The identification is a static record: nothing is allocated, so there is nothing to free.
void QelModuleFreeCpuFeatures() {}

std::string QelCpuFeatureNames() {
  const TCpuFeatureFlags f = CpuFeatureFlags();
  const std::pair<bool, const char*> names[] = {{f.bSSE, "SSE"},     {f.bSSE2, "SSE2"},   {f.bSSE3, "SSE3"},
                                                {f.bSSSE3, "SSSE3"}, {f.bSSE41, "SSE4.1"}, {f.bSSE42, "SSE4.2"},
                                                {f.bAVX, "AVX"},     {f.bAVX2, "AVX2"}};
  std::string out;
  for (const auto& [set, name] : names) {
    if (!set) continue;
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}
