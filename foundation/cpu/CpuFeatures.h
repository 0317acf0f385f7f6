// The processor's identification, read once at library load, and the SIMD flags that choose the
// colour converter.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TCpuIdLeaf {
  uint32_t ui32EAX;
  uint32_t ui32EBX;
  uint32_t ui32ECX;
  uint32_t ui32EDX;
};

struct TCpuIdentification {
  int32_t i32HighestStandardLeaf = 0;
  int32_t i32HighestExtendedLeaf = 0;
  std::string strVendor;
  std::string strBrand;
  bool bIsIntel = false;
  bool bIsAMD = false;
  uint32_t ui32Leaf1ECX = 0;
  uint32_t ui32Leaf1EDX = 0;
  uint32_t ui32Leaf7EBX = 0;
  uint32_t ui32Leaf7ECX = 0;
  uint32_t ui32LeafExt1ECX = 0;
  uint32_t ui32LeafExt1EDX = 0;
  std::vector<TCpuIdLeaf> StandardLeaves;
  std::vector<TCpuIdLeaf> ExtendedLeaves;
};

// Eight one-byte flags in this order.
struct TCpuFeatureFlags {
  bool bSSE = false;
  bool bSSE2 = false;
  bool bSSE3 = false;  // never set
  bool bSSSE3 = false;
  bool bSSE41 = false;
  bool bSSE42 = false;  // never set
  bool bAVX = false;
  bool bAVX2 = false;
};
static_assert(sizeof(TCpuFeatureFlags) == 8);

// Reads the identification and sets the flags. The module entry calls it at load; it runs once
// (later calls do nothing), and the accessors below call it themselves if nobody did.
void QelInitCpuFeatures();

const TCpuIdentification& QelCpuIdentification();
// The flags in force: the detected ones, or the override.
TCpuFeatureFlags CpuFeatureFlags();
// What the processor and the operating system allow, whatever the override says.
TCpuFeatureFlags QelDetectedCpuFeatureFlags();

// Works out the flags from raw CPUID words. xcr0 is XGETBV(0), read only when OSXSAVE is set: AVX and
// AVX2 also need the operating system to save the XMM and YMM registers (XCR0 bits 1 and 2).
TCpuFeatureFlags QelCpuFeatureFlagsFrom(const TCpuIdentification& id, uint64_t xcr0);

// For tests and benchmarks: force a path. Forcing a path the processor lacks is the caller's risk.
enum class TCpuPath : uint32_t { Detected, Plain, SSE2, AVX2 };
void QelOverrideCpuFeatures(TCpuPath path);
