/*
 * Runs CPUID once, keeps the raw leaves and the flags derived from them in one static record, and
 * answers later queries from it. The accessors reach the record through State(), which triggers
 * the one-time fill, so callers need no set-up call. QelCpuFeatureFlagsFrom uses only its
 * arguments, so it also works on made-up CPUID words. The override is kept outside the record and
 * applied to a copy, so the detected flags stay as they were read.
 */
#include "foundation/cpu/CpuFeatures.h"

#include <cpuid.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

struct TCpuState {
  TCpuIdentification identification;
  TCpuFeatureFlags detected;
};

TCpuState* g_pState = nullptr;
std::once_flag g_once;
std::atomic<uint32_t> g_override{static_cast<uint32_t>(TCpuPath::Detected)};

TCpuIdLeaf Query(uint32_t leaf, uint32_t subleaf) {
  TCpuIdLeaf r{0, 0, 0, 0};
  __cpuid_count(leaf, subleaf, r.ui32EAX, r.ui32EBX, r.ui32ECX, r.ui32EDX);
  return r;
}

uint64_t ReadXcr0() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

bool Bit(uint32_t v, int bit) { return (v >> bit) & 1u; }

void Fill(TCpuState& s) {
  TCpuIdentification& id = s.identification;
  if (__get_cpuid_max(0, nullptr) == 0) return;  // no CPUID at all
  const TCpuIdLeaf leaf0 = Query(0, 0);
  id.i32HighestStandardLeaf = int32_t(leaf0.ui32EAX);
  char vendor[12];
  // CPUID returns the vendor text in the order EBX, EDX, ECX, and without a terminator, hence the
  // explicit length of 12 below.
  std::memcpy(vendor, &leaf0.ui32EBX, 4);
  std::memcpy(vendor + 4, &leaf0.ui32EDX, 4);
  std::memcpy(vendor + 8, &leaf0.ui32ECX, 4);
  id.strVendor.assign(vendor, 12);
  id.bIsIntel = id.strVendor == "GenuineIntel";
  id.bIsAMD = id.strVendor == "AuthenticAMD";
  // An element's index equals its leaf number, which the size checks below rely on. The 0x1000
  // limit bounds the loop whatever maximum the processor reports.
  for (uint32_t leaf = 0; leaf <= leaf0.ui32EAX && leaf < 0x1000; ++leaf) id.StandardLeaves.push_back(Query(leaf, 0));
  if (id.StandardLeaves.size() > 1) {
    id.ui32Leaf1ECX = id.StandardLeaves[1].ui32ECX;
    id.ui32Leaf1EDX = id.StandardLeaves[1].ui32EDX;
  }
  if (id.StandardLeaves.size() > 7) {
    id.ui32Leaf7EBX = id.StandardLeaves[7].ui32EBX;
    id.ui32Leaf7ECX = id.StandardLeaves[7].ui32ECX;
  }
  const TCpuIdLeaf ext0 = Query(0x80000000u, 0);
  id.i32HighestExtendedLeaf = int32_t(ext0.ui32EAX);
  // A value below 0x80000000 means there are no extended leaves; the upper limit bounds the loop,
  // as above.
  if (ext0.ui32EAX >= 0x80000000u && ext0.ui32EAX < 0x80001000u) {
    for (uint32_t leaf = 0x80000000u; leaf <= ext0.ui32EAX; ++leaf) id.ExtendedLeaves.push_back(Query(leaf, 0));
  }
  if (id.ExtendedLeaves.size() > 1) {
    id.ui32LeafExt1ECX = id.ExtendedLeaves[1].ui32ECX;
    id.ui32LeafExt1EDX = id.ExtendedLeaves[1].ui32EDX;
  }
  if (id.ExtendedLeaves.size() > 4) {
    char brand[49] = {};
    // Leaves 0x80000002 to 0x80000004 hold 16 characters each, 48 in all; the 49th byte stays zero
    // as the terminator. Copying a whole leaf relies on the register order in TCpuIdLeaf.
    for (int i = 0; i < 3; ++i) std::memcpy(brand + 16 * i, &id.ExtendedLeaves[2 + i], 16);
    id.strBrand = brand;  // up to the first NUL
  }
  // XGETBV faults unless the operating system has set OSXSAVE.
  const uint64_t xcr0 = Bit(id.ui32Leaf1ECX, 27) ? ReadXcr0() : 0;
  s.detected = QelCpuFeatureFlagsFrom(id, xcr0);
}

TCpuState& State() {
  QelInitCpuFeatures();
  return *g_pState;
}

}  // namespace

void QelInitCpuFeatures() {
  std::call_once(g_once, [] {
    // Lives until the library is unloaded.
    static TCpuState state;
    // The pointer is set only after the fill, and call_once makes concurrent first callers wait
    // until both are done.
    Fill(state);
    g_pState = &state;
  });
}

TCpuFeatureFlags QelCpuFeatureFlagsFrom(const TCpuIdentification& id, uint64_t xcr0) {
  TCpuFeatureFlags f;
  f.bSSE = Bit(id.ui32Leaf1EDX, 25);
  f.bSSE2 = Bit(id.ui32Leaf1EDX, 26);
  f.bSSSE3 = Bit(id.ui32Leaf1ECX, 9);
  f.bSSE41 = Bit(id.ui32Leaf1ECX, 19);
  const bool osxsave = Bit(id.ui32Leaf1ECX, 27);
  // The wide registers are usable only when the operating system saves XMM and YMM state.
  const bool ymmEnabled = osxsave && (xcr0 & 0x6u) == 0x6u;
  f.bAVX = ymmEnabled && Bit(id.ui32Leaf1ECX, 28);
  f.bAVX2 = f.bAVX && Bit(id.ui32Leaf7EBX, 5);
  return f;
}

const TCpuIdentification& QelCpuIdentification() { return State().identification; }

TCpuFeatureFlags QelDetectedCpuFeatureFlags() { return State().detected; }

TCpuFeatureFlags CpuFeatureFlags() {
  TCpuFeatureFlags f = State().detected;
  switch (static_cast<TCpuPath>(g_override.load(std::memory_order_relaxed))) {
    case TCpuPath::Detected:
      break;
    case TCpuPath::Plain:
      // Just these three flags follow the override; SSE, SSSE3 and SSE4.1 keep their detected
      // values on each path.
      f.bSSE2 = f.bAVX = f.bAVX2 = false;
      break;
    case TCpuPath::SSE2:
      f.bSSE2 = true;
      f.bAVX = f.bAVX2 = false;
      break;
    case TCpuPath::AVX2:
      f.bSSE2 = f.bAVX = f.bAVX2 = true;
      break;
  }
  return f;
}

void QelOverrideCpuFeatures(TCpuPath path) { g_override.store(static_cast<uint32_t>(path)); }
