// Conversion of length-prefixed H.264 samples to Annex-B.
#include <gtest/gtest.h>

#include <vector>

#include "platform/mf/AnnexB.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A nalLengthSize of 0 marks input that already has start codes; otherwise it is the number of
// bytes in each length field.
struct TCase {
  const char* name;
  uint32_t nalLengthSize;
  Bytes in;
  Bytes out;
};

// In the first case 17 bytes hold units of 2, 1 and 2 bytes behind four-byte lengths; out come (4
// + 2) + (3 + 1) + (3 + 2) = 15. The four-byte code belongs to the first unit written, not the
// first one read, as the cases with a leading SEI or empty unit show.
const TCase kCases[] = {
    {"first unit gets four-byte code, later three", 4,
     {0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0, 0, 0, 2, 0x65, 0xBB},
     {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 0xBB}},
    {"SEI units are dropped, even first", 4,
     {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 1, 0x65},
     {0, 0, 0, 1, 0x65}},
    {"a unit running past the end stops the conversion", 4,
     {0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41, 0x01},
     {0, 0, 0, 1, 0x41}},
    {"two-byte lengths", 2, {0, 2, 0x65, 0x11, 0, 1, 0x41}, {0, 0, 0, 1, 0x65, 0x11, 0, 0, 1, 0x41}},
    {"one-byte lengths grow the sample", 1, {1, 0x65, 1, 0x41, 1, 0x41}, {0, 0, 0, 1, 0x65, 0, 0, 1, 0x41, 0, 0, 1, 0x41}},
    {"already Annex-B is copied", 0, {0, 0, 1, 0x06, 0x65}, {0, 0, 1, 0x06, 0x65}},
    {"empty units carry nothing", 4, {0, 0, 0, 0, 0, 0, 0, 1, 0x65}, {0, 0, 0, 1, 0x65}},
    {"a length field alone at the end is ignored", 4, {0, 0, 0, 1, 0x65, 0, 0, 0, 5}, {0, 0, 0, 1, 0x65}},
};

TEST(AnnexB, ConvertsAsTheDecodersExpect) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = AnnexBConvertedSize(c.in.data(), uint32_t(c.in.size()), c.nalLengthSize);
    EXPECT_EQ(n, c.out.size());
    // Eight marker bytes follow the n that the converter is told about, so a write past its limit
    // changes out[n].
    Bytes out(n + 8, 0xEE);
    EXPECT_EQ(ConvertToAnnexB(c.in.data(), uint32_t(c.in.size()), c.nalLengthSize, out.data(), n), n);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.out);
    EXPECT_EQ(out[n], 0xEE);  // nothing past the exact size
  }
}

TEST(AnnexB, ManySmallUnitsNeedMoreThanTheSamplePlus128) {
  // 1000 units of one byte behind one-byte lengths: 2000 bytes in, 4001 out.
  Bytes in;
  for (int i = 0; i < 1000; ++i) {
    in.push_back(1);
    in.push_back(0x41);
  }
  const uint32_t n = AnnexBConvertedSize(in.data(), uint32_t(in.size()), 1);
  // The first unit takes 4 + 1 bytes and each of the other 999 takes 3 + 1, so 5 + 3996 = 4001.
  EXPECT_EQ(n, 4u + 1 + 999u * 4);
  EXPECT_GT(n, in.size() + 128);
  Bytes small(in.size() + 128);
  // 2128 bytes are too few for 4001, and the answer is 0 rather than a shortened sample.
  EXPECT_EQ(ConvertToAnnexB(in.data(), uint32_t(in.size()), 1, small.data(), uint32_t(small.size())), 0u);
  Bytes exact(n);
  EXPECT_EQ(ConvertToAnnexB(in.data(), uint32_t(in.size()), 1, exact.data(), n), n);
}

}  // namespace

namespace {

TEST(AnnexB, ArbitraryBytesNeverOverrunAndMatchTheirSize) {
  uint32_t seed = 12345;
  // A fixed seed repeats the same inputs on every run. The upper 16 bits are used because the low
  // bits of such a generator repeat after short periods.
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 3000; ++round) {
    Bytes in(next() % 200);
    for (auto& b : in) b = uint8_t(next() % 4 == 0 ? 0 : next());  // many small lengths
    static const uint32_t kLengthSizes[] = {0, 1, 2, 4, 3};
    const uint32_t nal = kLengthSizes[round % 5];
    const uint32_t n = AnnexBConvertedSize(in.data(), uint32_t(in.size()), nal);
    Bytes out(n);
    // The buffer has exactly the announced size, so both functions must agree even on cut-off
    // units, empty input and a length size of 3.
    EXPECT_EQ(ConvertToAnnexB(in.data(), uint32_t(in.size()), nal, out.data(), n), n);
  }
}

}  // namespace
