/*
 * Checks processor detection from three sides. The real machine's record is compared with the
 * first processor in /proc/cpuinfo, made-up register words are run through the function that
 * derives the flags, and the override is stepped through its paths. The detected flags and the
 * flags in force are separate: an override changes only the latter, and it stays in force for the
 * process until Detected is chosen again.
 */
#include "foundation/cpu/CpuFeatures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// What the kernel reports for the first processor: the vendor, the brand and the flags.
struct TProcCpu {
  std::string vendor, brand;
  std::set<std::string> flags;
};

// Without the file the first getline fails and the fields stay empty; the caller takes an empty
// vendor as the sign to skip.
TProcCpu ReadProcCpuinfo() {
  TProcCpu p;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // Returns the text after the first colon without its leading blanks, or an empty string if there
  // is no colon or nothing follows it.
  auto value = [](const std::string& l) {
    const size_t colon = l.find(':');
    std::string v = colon == std::string::npos ? "" : l.substr(colon + 1);
    const size_t first = v.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : v.substr(first);
  };
  while (std::getline(in, line)) {
    if (line.empty()) break;  // first processor only
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    if (line.rfind("vendor_id", 0) == 0) p.vendor = value(line);
    if (line.rfind("model name", 0) == 0) p.brand = value(line);
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(value(line));
      std::string w;
      while (words >> w) p.flags.insert(w);
    }
  }
  return p;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

TEST(CpuFeatures, IdentificationAgreesWithTheKernel) {
  QelInitCpuFeatures();
  QelInitCpuFeatures();  // a second call changes nothing
  const TCpuIdentification& id = QelCpuIdentification();
  const TProcCpu proc = ReadProcCpuinfo();
  if (proc.vendor.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
  EXPECT_EQ(proc.vendor, id.strVendor);
  EXPECT_EQ(12u, id.strVendor.size());
  EXPECT_EQ(id.strVendor == "GenuineIntel", id.bIsIntel);
  EXPECT_EQ(id.strVendor == "AuthenticAMD", id.bIsAMD);
  // The brand string is spread over the extended leaves up to 0x80000004, so a processor that
  // stops earlier has none to compare. Both values have the top bit set and are negative as
  // int32_t, which keeps their order.
  if (!proc.brand.empty() && id.i32HighestExtendedLeaf >= int32_t(0x80000004u)) {
    EXPECT_EQ(Trim(proc.brand), Trim(id.strBrand));
  }
  // Leaves count from 0, so a highest leaf of 13 means 14 entries. These two checks are fatal
  // because entry 1 is read next.
  ASSERT_EQ(size_t(id.i32HighestStandardLeaf) + 1, id.StandardLeaves.size());
  ASSERT_GE(id.StandardLeaves.size(), 2u);
  EXPECT_EQ(id.StandardLeaves[1].ui32ECX, id.ui32Leaf1ECX);
  EXPECT_EQ(id.StandardLeaves[1].ui32EDX, id.ui32Leaf1EDX);
  // The extended leaves start at 0x80000000: a highest leaf of 0x80000008 means 9 entries.
  EXPECT_EQ(size_t(uint32_t(id.i32HighestExtendedLeaf) - 0x80000000u) + 1, id.ExtendedLeaves.size());

  // The kernel hides AVX and AVX2 when it does not save the YMM registers: so must we.
  const TCpuFeatureFlags f = QelDetectedCpuFeatureFlags();
  EXPECT_EQ(proc.flags.count("sse") > 0, f.bSSE);
  EXPECT_EQ(proc.flags.count("sse2") > 0, f.bSSE2);
  EXPECT_EQ(proc.flags.count("ssse3") > 0, f.bSSSE3);
  EXPECT_EQ(proc.flags.count("sse4_1") > 0, f.bSSE41);
  EXPECT_EQ(proc.flags.count("avx") > 0, f.bAVX);
  EXPECT_EQ(proc.flags.count("avx2") > 0, f.bAVX2);
  // These two flags stay false whatever the processor offers; the table in the next test sets
  // their bits and still expects false.
  EXPECT_FALSE(f.bSSE3);
  EXPECT_FALSE(f.bSSE42);
  // The only bit the engine reads from the record itself.
  EXPECT_EQ(proc.flags.count("sse2") > 0, ((id.ui32Leaf1EDX >> 26) & 1) != 0);
}

TEST(CpuFeatures, FlagsFromRawWords) {
  constexpr uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28, kSsse3 = 1u << 9, kSse41 = 1u << 19;
  constexpr uint32_t kSse3 = 1u << 0, kSse42 = 1u << 20, kAvx2 = 1u << 5;
  constexpr uint32_t kSse = 1u << 25, kSse2 = 1u << 26;
  struct TCase {
    const char* what;
    uint32_t ecx1, edx1, ebx7;
    // Bit 2 says that the system saves the upper YMM halves: 0x7 has it, 0x3 does not.
    uint64_t xcr0;
    TCpuFeatureFlags expected;
  };
  auto flags = [](bool sse, bool sse2, bool ssse3, bool sse41, bool avx, bool avx2) {
    TCpuFeatureFlags f;
    f.bSSE = sse;
    f.bSSE2 = sse2;
    f.bSSSE3 = ssse3;
    f.bSSE41 = sse41;
    f.bAVX = avx;
    f.bAVX2 = avx2;
    return f;
  };
  // AVX needs three things together: its own bit, OSXSAVE and the YMM state in xcr0. In the third
  // case xcr0 is 0x7 but does not count, because OSXSAVE is missing. AVX2 in turn needs AVX, so
  // its bit alone gives nothing.
  const TCase cases[] = {
      {"everything, YMM saved", kOsxsave | kAvx | kSsse3 | kSse41 | kSse3 | kSse42, kSse | kSse2, kAvx2, 0x7,
       flags(true, true, true, true, true, true)},
      {"YMM state not enabled by the OS", kOsxsave | kAvx, kSse | kSse2, kAvx2, 0x3,
       flags(true, true, false, false, false, false)},
      {"no XSAVE enabled", kAvx, kSse | kSse2, kAvx2, 0x7, flags(true, true, false, false, false, false)},
      {"AVX2 bit without AVX", kOsxsave, kSse2, kAvx2, 0x7, flags(false, true, false, false, false, false)},
      {"AVX without AVX2", kOsxsave | kAvx, kSse2, 0, 0x7, flags(false, true, false, false, true, false)},
      {"nothing", 0, 0, 0, 0, flags(false, false, false, false, false, false)},
  };
  for (const TCase& c : cases) {
    TCpuIdentification id;
    id.ui32Leaf1ECX = c.ecx1;
    id.ui32Leaf1EDX = c.edx1;
    id.ui32Leaf7EBX = c.ebx7;
    const TCpuFeatureFlags f = QelCpuFeatureFlagsFrom(id, c.xcr0);
    EXPECT_EQ(c.expected.bSSE, f.bSSE) << c.what;
    EXPECT_EQ(c.expected.bSSE2, f.bSSE2) << c.what;
    EXPECT_FALSE(f.bSSE3) << c.what;
    EXPECT_EQ(c.expected.bSSSE3, f.bSSSE3) << c.what;
    EXPECT_EQ(c.expected.bSSE41, f.bSSE41) << c.what;
    EXPECT_FALSE(f.bSSE42) << c.what;
    EXPECT_EQ(c.expected.bAVX, f.bAVX) << c.what;
    EXPECT_EQ(c.expected.bAVX2, f.bAVX2) << c.what;
  }
}

TEST(CpuFeatures, OverrideForcesAPathAndGoesBack) {
  const TCpuFeatureFlags detected = QelDetectedCpuFeatureFlags();
  struct TCase {
    TCpuPath path;
    bool sse2, avx2;
  };
  // The paths build on each other: AVX2 includes SSE2, while SSE2 switches AVX2 off even where the
  // processor has it. Only flags are read here, so AVX2 can be forced on a machine without it.
  const TCase cases[] = {{TCpuPath::Plain, false, false}, {TCpuPath::SSE2, true, false}, {TCpuPath::AVX2, true, true}};
  for (const TCase& c : cases) {
    QelOverrideCpuFeatures(c.path);
    EXPECT_EQ(c.sse2, CpuFeatureFlags().bSSE2);
    EXPECT_EQ(c.avx2, CpuFeatureFlags().bAVX2);
    EXPECT_EQ(detected.bAVX2, QelDetectedCpuFeatureFlags().bAVX2);
  }
  // Without this, later tests in the process would go on with the forced AVX2 path.
  QelOverrideCpuFeatures(TCpuPath::Detected);
  EXPECT_EQ(detected.bSSE2, CpuFeatureFlags().bSSE2);
  EXPECT_EQ(detected.bAVX2, CpuFeatureFlags().bAVX2);
}

}  // namespace
