#include "foundation/pixels/YV12ToRGB32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/cpu/CpuFeatures.h"
#include "tests/support/Fixtures.h"

namespace {

// BT.601 limited range with 13 fraction bits: the bytes a frame must turn into.
void ReferencePixel(uint8_t* d, int y, int u, int v) {
  auto clamp = [](int x) { return uint8_t(x < 0 ? 0 : x > 255 ? 255 : x); };
  d[0] = clamp((9535 * y + 16531 * u - 2264432) >> 13);
  d[1] = clamp((9535 * y - 3203 * u - 6660 * v + 1114000) >> 13);
  d[2] = clamp((9535 * y + 13074 * v - 1821936) >> 13);
  d[3] = 255;
}

// A frame whose planes each sit in their own exactly sized block (so ASan sees any overrun), at a
// chosen misalignment and with chosen strides.
struct TPlanes {
  uint32_t w, h, yStride, cStride, dStride;
  std::vector<void*> blocks;
  uint8_t *y = nullptr, *v = nullptr, *u = nullptr;

  TPlanes(uint32_t width, uint32_t height, uint32_t ys, uint32_t cs, uint32_t ds)
      : w(width), h(height), yStride(ys), cStride(cs), dStride(ds) {}
  ~TPlanes() {
    for (void* b : blocks) std::free(b);
  }
  size_t YSize() const { return h ? size_t(yStride) * (h - 1) + w : 0; }
  size_t CSize() const { return h / 2 && w / 2 ? size_t(cStride) * (h / 2 - 1) + w / 2 : 0; }
  size_t DSize() const { return h ? size_t(dStride) * (h - 1) + size_t(w) * 4 : 0; }
  uint8_t* Block(size_t size, uint32_t offset) {
    // ASan checks against the requested size, so the block ends exactly where the plane does.
    void* p = nullptr;
    if (posix_memalign(&p, 64, size + offset) != 0) std::abort();
    blocks.push_back(p);
    return static_cast<uint8_t*>(p) + offset;
  }
  void Allocate(uint32_t offset) {
    y = Block(YSize(), offset);
    v = Block(CSize(), offset);
    u = Block(CSize(), offset);
  }
};

using TPathCase = std::pair<const char*, TYV12ToRGB32Converter>;

std::vector<TPathCase> Paths() {
  std::vector<TPathCase> p = {{"plain", &ConvertYV12ToRGB32}, {"sse2", &ConvertYV12ToRGB32_SSE2}};
  if (QelDetectedCpuFeatureFlags().bAVX2) p.push_back({"avx2", &ConvertYV12ToRGB32_AVX2});
  return p;
}

TEST(YV12ToRGB32, KnownColours) {
  struct TCase {
    uint8_t y, u, v;
    uint8_t bgra[4];
  };
  const TCase cases[] = {
      {16, 128, 128, {0, 0, 0, 255}},
      {235, 128, 128, {255, 255, 255, 255}},
      {128, 255, 128, {255, 81, 130, 255}},
      {128, 128, 255, {130, 27, 255, 255}},
  };
  for (const TCase& c : cases) {
    for (const TPathCase& path : Paths()) {
      // 64 x 2 so every path runs its own body on the block.
      std::vector<uint8_t> y(64 * 2, c.y), u(32, c.u), v(32, c.v), out(64 * 2 * 4);
      path.second(y.data(), 64, v.data(), 32, u.data(), 32, 64, 2, out.data(), 256);
      for (size_t px = 0; px < 128; ++px) {
        ASSERT_EQ(0, std::memcmp(out.data() + 4 * px, c.bgra, 4))
            << path.first << " Y " << int(c.y) << " U " << int(c.u) << " V " << int(c.v) << " pixel " << px;
      }
    }
  }
}

TEST(YV12ToRGB32, SecondPlaneIsVAndThirdIsU) {
  // Strong blue in U only: with the planes in YV12 order the blue byte saturates, red stays low.
  std::vector<uint8_t> y(4, 128), v(1, 128), u(1, 255), out(16);
  ConvertYV12ToRGB32(y.data(), 2, v.data(), 1, u.data(), 1, 2, 2, out.data(), 8);
  EXPECT_EQ(255, out[0]);
  EXPECT_EQ(130, out[2]);
}

TEST(YV12ToRGB32, SelectionFollowsFlagsAndWidth) {
  const bool avx2 = QelDetectedCpuFeatureFlags().bAVX2;
  struct TCase {
    TCpuPath path;
    uint32_t width;
    TYV12ToRGB32Converter expected;
  };
  const TCase cases[] = {
      {TCpuPath::AVX2, 100, &ConvertYV12ToRGB32_AVX2}, {TCpuPath::AVX2, 64, &ConvertYV12ToRGB32_AVX2},
      {TCpuPath::AVX2, 63, &ConvertYV12ToRGB32_SSE2},  {TCpuPath::AVX2, 48, &ConvertYV12ToRGB32_SSE2},
      {TCpuPath::AVX2, 30, &ConvertYV12ToRGB32},       {TCpuPath::SSE2, 1920, &ConvertYV12ToRGB32_SSE2},
      {TCpuPath::SSE2, 31, &ConvertYV12ToRGB32},       {TCpuPath::Plain, 1920, &ConvertYV12ToRGB32},
  };
  for (const TCase& c : cases) {
    QelOverrideCpuFeatures(c.path);
    EXPECT_EQ(c.expected, SelectYV12ToRGB32Converter(c.width)) << "width " << c.width;
  }
  QelOverrideCpuFeatures(TCpuPath::Detected);
  if (avx2) {
    EXPECT_EQ(&ConvertYV12ToRGB32_AVX2, SelectYV12ToRGB32Converter(100));
  }
  EXPECT_EQ(&ConvertYV12ToRGB32, SelectYV12ToRGB32Converter(30));
}

// Every path, every size, aligned and not: the same bytes, and nothing read or written outside the
// planes (each plane is its own exactly sized block).
TEST(YV12ToRGB32, PathsAgreeForManySizes) {
  std::mt19937 rng(7);
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (uint32_t w : {1u, 2u, 3u, 5u, 30u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 66u, 96u, 100u, 127u, 128u, 129u,
                     190u, 198u, 255u, 320u, 1366u}) {
    for (uint32_t h : {1u, 2u, 3u, 4u, 7u, 10u}) sizes.push_back({w, h});
  }
  const auto paths = Paths();
  for (auto [w, h] : sizes) {
    // Tight strides; padded strides that are multiples of 32 (the aligned bodies); odd strides.
    const uint32_t c = w / 2;
    struct TLayout {
      uint32_t ys, cs, ds, offset;
    };
    const TLayout layouts[] = {
        {w, c, w * 4, 0},
        {(w + 31) / 32 * 32 + 64, (c + 31) / 32 * 32 + 32, (w * 4 + 31) / 32 * 32 + 32, 0},
        {w + 3, c + 1, w * 4 + 4, 1},
    };
    for (const TLayout& l : layouts) {
      TPlanes in(w, h, l.ys, l.cs, l.ds);
      in.Allocate(l.offset);
      for (size_t i = 0; i < in.YSize(); ++i) in.y[i] = uint8_t(rng());
      for (size_t i = 0; i < in.CSize(); ++i) {
        in.u[i] = uint8_t(rng());
        in.v[i] = uint8_t(rng());
      }
      std::vector<std::vector<uint8_t>> outs;
      for (const TPathCase& path : paths) {
        uint8_t* d = in.Block(in.DSize(), l.offset);
        std::memset(d, 0xA5, in.DSize());
        path.second(in.y, l.ys, in.v, l.cs, in.u, l.cs, w, h, d, l.ds);
        std::vector<uint8_t> rows;
        for (uint32_t r = 0; r < h; ++r) rows.insert(rows.end(), d + size_t(r) * l.ds, d + size_t(r) * l.ds + w * 4);
        outs.push_back(std::move(rows));
      }
      for (size_t p = 1; p < outs.size(); ++p) {
        ASSERT_EQ(outs[0], outs[p]) << paths[p].first << " differs from plain at " << w << "x" << h << " strides "
                                    << l.ys << "/" << l.cs << "/" << l.ds;
      }
      // The even part is the formula; odd edges take the nearest chroma sample (neutral when none).
      for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t x = 0; x < w; ++x) {
          int u = 128, v = 128;
          if (c > 0 && h / 2 > 0) {
            const uint32_t cr = std::min(r / 2, h / 2 - 1), cc = std::min(x / 2, c - 1);
            u = in.u[size_t(cr) * l.cs + cc];
            v = in.v[size_t(cr) * l.cs + cc];
          }
          uint8_t expected[4];
          ReferencePixel(expected, in.y[size_t(r) * l.ys + x], u, v);
          ASSERT_EQ(0, std::memcmp(expected, outs[0].data() + (size_t(r) * w + x) * 4, 4))
              << w << "x" << h << " pixel " << x << "," << r;
        }
      }
    }
  }
}

// The vector paths against the plain one on odd sizes and padded strides, each plane and the
// destination in an exactly sized block (so ASan sees any overrun), with the padding between
// destination rows left as it was. The large cases take the AVX2 path's streaming stores (a 32-byte
// aligned destination of at least 4 MiB) and, misaligned, its unaligned ones.
struct TLayoutCase {
  const char* name;
  uint32_t w, h;
  uint32_t yPad, cPad, dPad;  // bytes added to the tight stride of each plane
  uint32_t offset;            // of every block from a 64-byte boundary
};

void PrintTo(const TLayoutCase& c, std::ostream* os) { *os << c.name; }

class YV12ToRGB32Layout : public ::testing::TestWithParam<TLayoutCase> {};

TEST_P(YV12ToRGB32Layout, VectorPathsMatchPlain) {
  const TLayoutCase& c = GetParam();
  TPlanes in(c.w, c.h, c.w + c.yPad, c.w / 2 + c.cPad, c.w * 4 + c.dPad);
  in.Allocate(c.offset);
  std::mt19937 rng(c.w * 7919 + c.h);
  for (size_t i = 0; i < in.YSize(); ++i) in.y[i] = uint8_t(rng());
  for (size_t i = 0; i < in.CSize(); ++i) {
    in.u[i] = uint8_t(rng());
    in.v[i] = uint8_t(rng());
  }
  auto run = [&](TYV12ToRGB32Converter convert) {
    uint8_t* d = in.Block(in.DSize(), c.offset);
    std::memset(d, 0xA5, in.DSize());
    convert(in.y, in.yStride, in.v, in.cStride, in.u, in.cStride, c.w, c.h, d, in.dStride);
    return std::vector<uint8_t>(d, d + in.DSize());
  };
  const std::vector<uint8_t> plain = run(&ConvertYV12ToRGB32);
  for (uint32_t r = 0; r + 1 < c.h; ++r) {
    const uint8_t* pad = plain.data() + size_t(r) * in.dStride + size_t(c.w) * 4;
    ASSERT_EQ(size_t(c.dPad), size_t(std::count(pad, pad + c.dPad, uint8_t(0xA5)))) << "plain wrote padding, row " << r;
  }
  std::vector<TPathCase> vector = {{"sse2", &ConvertYV12ToRGB32_SSE2}};
  if (QelDetectedCpuFeatureFlags().bAVX2) vector.push_back({"avx2", &ConvertYV12ToRGB32_AVX2});
  for (const TPathCase& path : vector) {
    const std::vector<uint8_t> out = run(path.second);
    // Padding included: it must still hold the fill.
    if (out != plain) {
      const size_t at = size_t(std::mismatch(out.begin(), out.end(), plain.begin()).first - out.begin());
      FAIL() << path.first << " differs from plain at byte " << at << " (row " << at / in.dStride << ", pixel "
             << at % in.dStride / 4 << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    OddSizesAndStrides, YV12ToRGB32Layout,
    ::testing::Values(TLayoutCase{"w64_h2_tight", 64, 2, 0, 0, 0, 0},
                      TLayoutCase{"w65_h3_tight_misaligned", 65, 3, 0, 0, 0, 3},
                      TLayoutCase{"w66_h5_odd_pads", 66, 5, 5, 3, 12, 1},
                      TLayoutCase{"w95_h7_padded_aligned", 95, 7, 33, 17, 68, 0},
                      TLayoutCase{"w127_h4_padded", 127, 4, 1, 1, 4, 0},
                      TLayoutCase{"w128_h6_stride_multiple_of_32", 128, 6, 32, 32, 32, 0},
                      TLayoutCase{"w129_h9_misaligned", 129, 9, 7, 5, 28, 5},
                      TLayoutCase{"w191_h3_tail_overlaps", 191, 3, 0, 0, 4, 0},
                      TLayoutCase{"w254_h11_padded", 254, 11, 2, 1, 8, 2},
                      TLayoutCase{"w1030_h1026_streamed", 1030, 1026, 26, 13, 8, 0},
                      TLayoutCase{"w1031_h1025_streamed_odd", 1031, 1025, 1, 0, 4, 0},
                      TLayoutCase{"w1032_h1030_large_misaligned", 1032, 1030, 0, 0, 4, 4}),
    [](const ::testing::TestParamInfo<TLayoutCase>& i) { return std::string(i.param.name); });

// Every (Y, U, V) there is, on every path: 256 x 256 chroma samples (U = column, V = row) under four
// luma values each, in 64 frames that together give each sample all 256 luma values.
TEST(YV12ToRGB32, EveryCombinationMatchesTheFormula) {
  constexpr uint32_t kW = 512, kH = 512;
  std::vector<uint8_t> y(kW * kH), u(kW / 2 * kH / 2), v(kW / 2 * kH / 2), out(kW * kH * 4);
  for (uint32_t r = 0; r < kH / 2; ++r) {
    for (uint32_t c = 0; c < kW / 2; ++c) {
      u[r * (kW / 2) + c] = uint8_t(c);
      v[r * (kW / 2) + c] = uint8_t(r);
    }
  }
  for (const TPathCase& path : Paths()) {
    for (uint32_t frame = 0; frame < 64; ++frame) {
      for (uint32_t r = 0; r < kH; ++r) {
        for (uint32_t x = 0; x < kW; ++x) y[r * kW + x] = uint8_t(4 * frame + 2 * (r & 1) + (x & 1));
      }
      path.second(y.data(), kW, v.data(), kW / 2, u.data(), kW / 2, kW, kH, out.data(), kW * 4);
      for (uint32_t r = 0; r < kH; ++r) {
        for (uint32_t x = 0; x < kW; ++x) {
          uint8_t expected[4];
          ReferencePixel(expected, y[r * kW + x], int(x / 2), int(r / 2));
          ASSERT_EQ(0, std::memcmp(expected, &out[(size_t(r) * kW + x) * 4], 4))
              << path.first << " Y " << int(y[r * kW + x]) << " U " << x / 2 << " V " << r / 2;
        }
      }
    }
  }
}

// Real decoded pictures: one frame decoded by ffmpeg to yuv420p, cropped or scaled to the width
// under test, handed over in YV12 order.
struct TFixtureCase {
  const char* file;
  const char* filter;  // ffmpeg -vf
  uint32_t w, h;
};

// "odd.mp4" cropped to 100x70 reads "odd_crop_100x70"; the unfiltered picture is "whole".
std::string FixtureCaseName(const TFixtureCase& c) {
  const std::string file = c.file, filter = c.filter;
  const std::string how = filter == "null" ? "whole" : filter.substr(0, filter.find('='));
  return file.substr(0, file.find('.')) + "_" + how + "_" + std::to_string(c.w) + "x" + std::to_string(c.h);
}

void PrintTo(const TFixtureCase& c, std::ostream* os) { *os << FixtureCaseName(c) << " (" << c.filter << ")"; }

class YV12ToRGB32Fixture : public ::testing::TestWithParam<TFixtureCase> {};

TEST_P(YV12ToRGB32Fixture, MatchesFormulaOnEveryPath) {
  const TFixtureCase& c = GetParam();
  qeltest::TempDir dir;
  const std::string raw = dir.File("frame.yuv");
  const std::string cmd = "ffmpeg -v error -y -i '" + qeltest::FixturePath(c.file) + "' -ss 0.5 -frames:v 1 -vf '" +
                          c.filter + "' -pix_fmt yuv420p -f rawvideo '" + raw + "'";
  ASSERT_EQ(0, qeltest::RunCommand(cmd)) << cmd;
  const std::vector<uint8_t> i420 = qeltest::ReadWholeFile(raw);
  const size_t ySize = size_t(c.w) * c.h, cSize = ySize / 4;
  ASSERT_EQ(ySize + 2 * cSize, i420.size());
  // I420 is Y, U, V; the converter takes Y, V, U.
  std::vector<uint8_t> yv12(i420.begin(), i420.begin() + ySize);
  yv12.insert(yv12.end(), i420.begin() + ySize + cSize, i420.end());
  yv12.insert(yv12.end(), i420.begin() + ySize, i420.begin() + ySize + cSize);

  std::vector<uint8_t> expected(ySize * 4);
  for (uint32_t r = 0; r < c.h; ++r) {
    for (uint32_t x = 0; x < c.w; ++x) {
      const size_t ci = size_t(r / 2) * (c.w / 2) + x / 2;
      ReferencePixel(&expected[(size_t(r) * c.w + x) * 4], i420[size_t(r) * c.w + x], i420[ySize + ci],
                     i420[ySize + cSize + ci]);
    }
  }
  // The picture is not flat, so a wrong plane order or a misplaced row would show.
  std::set<uint32_t> colours;
  for (size_t i = 0; i < expected.size(); i += 4) colours.insert(uint32_t(expected[i]) | expected[i + 1] << 8 | expected[i + 2] << 16);
  ASSERT_GT(colours.size(), 10u);

  struct TForced {
    TCpuPath path;
    const char* name;
  };
  const TForced forced[] = {{TCpuPath::Plain, "plain"}, {TCpuPath::SSE2, "sse2"}, {TCpuPath::AVX2, "avx2"}};
  for (const TForced& f : forced) {
    if (f.path == TCpuPath::AVX2 && !QelDetectedCpuFeatureFlags().bAVX2) {
      std::printf("no AVX2 here: the AVX2 path is not run\n");
      continue;
    }
    QelOverrideCpuFeatures(f.path);
    std::vector<uint8_t> out(ySize * 4, 0xA5);
    ConvertYV12FrameToRGB32(yv12.data(), c.w, c.h, out.data(), c.w * 4);
    EXPECT_EQ(expected, out) << f.name << " " << c.file << " " << c.w << "x" << c.h;
    // And each converter called directly, whatever the width would select.
    for (const TPathCase& path : Paths()) {
      std::vector<uint8_t> direct(ySize * 4, 0x5A);
      path.second(yv12.data(), c.w, yv12.data() + ySize, c.w / 2, yv12.data() + ySize + cSize, c.w / 2, c.w, c.h,
                  direct.data(), c.w * 4);
      EXPECT_EQ(expected, direct) << path.first << " " << c.file << " " << c.w << "x" << c.h;
    }
  }
  QelOverrideCpuFeatures(TCpuPath::Detected);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, YV12ToRGB32Fixture,
    ::testing::Values(TFixtureCase{"basic.mp4", "crop=30:24:100:60", 30, 24},
                      TFixtureCase{"basic.mp4", "crop=48:40:64:32", 48, 40},
                      TFixtureCase{"basic.mp4", "crop=64:48:8:8", 64, 48},
                      TFixtureCase{"odd.mp4", "crop=100:70:10:6", 100, 70},
                      TFixtureCase{"odd.mp4", "null", 198, 142},
                      TFixtureCase{"basic.mp4", "scale=1920:1080", 1920, 1080},
                      TFixtureCase{"hd1080.mp4", "null", 1920, 1080}),
    [](const ::testing::TestParamInfo<TFixtureCase>& i) { return FixtureCaseName(i.param); });

}  // namespace
