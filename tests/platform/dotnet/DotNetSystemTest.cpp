#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/dotnet/DotNetExceptions.h"
#include "platform/dotnet/DotNetSystem.h"
#include "tests/platform/dotnet/DotNetTestUtil.h"

namespace {

using dotnettest::ThrownType;

// Generators made back to back (the same millisecond) still differ: the seed is not the clock.
TEST(DotNetRandom, GeneratorsMadeTogetherDiffer) {
  std::set<std::vector<int32_t>> sequences;
  for (int g = 0; g < 16; ++g) {
    System::Random r;
    std::vector<int32_t> s;
    for (int k = 0; k < 4; ++k) s.push_back(r.Next(2147483647));
    sequences.insert(s);
  }
  EXPECT_EQ(sequences.size(), 16u);
}

TEST(DotNetRandom, NextStaysBelowItsBound) {
  System::Random r;
  for (int32_t max : {1, 2, 3, 1000, 2147483647}) {
    SCOPED_TRACE(max);
    std::set<int32_t> seen;
    int32_t highest = 0;
    for (int k = 0; k < 3000; ++k) {
      int32_t v = r.Next(max);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, max);
      seen.insert(v);
      highest = std::max(highest, v);
    }
    // Every value of a small range turns up; a large one is used to its top.
    if (max <= 3) {
      EXPECT_EQ(seen.size(), size_t(max));
    }
    if (max > 1000) {
      EXPECT_GT(highest, max / 2);
    }
  }
  EXPECT_EQ(r.Next(0), 0);
  EXPECT_EQ(ThrownType([&] { r.Next(-1); }), "Argument");
}

TEST(DotNetEnvironment, TickCountIsMonotonicMilliseconds) {
  auto nowMs = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
  };
  uint64_t before = nowMs();
  uint32_t tick = uint32_t(System::Environment::TickCount());
  uint64_t after = nowMs();
  // Compared in 32 bits: the count wraps.
  EXPECT_LE(uint32_t(tick - uint32_t(before)), uint32_t(after - before));
}

TEST(DotNetExceptions, FamiliesAndMessages) {
  using namespace System;
  using namespace System::IO;
  EXPECT_EQ(ThrownType([] { throw ObjectDisposedException(u"TQelEditorCore"); }), "ObjectDisposed");
  try {
    throw ObjectDisposedException(u"TQelEditorCore");
  } catch (const InvalidOperationException& e) {
    EXPECT_EQ(e.Message(), u"Cannot access a disposed object.\nObject name: 'TQelEditorCore'.");
  }
  // Each subclass is caught as its family and as std::exception, what() in UTF-8.
  try {
    throw PathTooLongException(u"Übung 𝄞");
  } catch (const IOException& e) {
    EXPECT_STREQ(e.what(), "Übung 𝄞");
  }
  try {
    throw FileNotFoundException(u"x");
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"x");
  }
  try {
    throw DirectoryNotFoundException(u"lone \xD800");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "lone \xEF\xBF\xBD");
  }
  EXPECT_EQ(Exception().Message(), u"Exception of type 'System.Exception' was thrown.");
}

}  // namespace
