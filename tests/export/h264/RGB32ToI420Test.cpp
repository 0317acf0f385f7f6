// The RGB32 to I420 converters, each against its own rule, and the AVX2 one against the SSE2 one.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "export/h264/RGB32ToI420.h"

namespace {

using TConverter = void (*)(const uint8_t*, uint8_t*, uint8_t*, uint8_t*, int, int, int, int, int);

// Planes with guard bytes after each row's used part and after each plane.
struct TPlanes {
  // Chroma sizes round up so that an odd last column or row keeps its own sample: 7 x 5 gives cw =
  // 4, ch = 3, yStride = 12 and uvStride = 7.
  int w, h, yStride, uvStride, cw, ch;
  std::vector<uint8_t> y, u, v;
  // Members are initialised in the order they are declared, so ch must stay ahead of u, and u
  // ahead of v, because each size is taken from the one before.
  TPlanes(int w_, int h_)
      : w(w_), h(h_), yStride(w_ + 5), uvStride((w_ + 1) / 2 + 3), cw((w_ + 1) / 2), ch((h_ + 1) / 2),
        y(size_t(yStride) * h_ + 16, 0xAB), u(size_t(uvStride) * ch + 16, 0xAB), v(u.size(), 0xAB) {}
  uint8_t Y(int r, int c) const { return y[size_t(r) * yStride + c]; }
  uint8_t U(int r, int c) const { return u[size_t(r) * uvStride + c]; }
  uint8_t V(int r, int c) const { return v[size_t(r) * uvStride + c]; }
  // The guard bytes are part of the allocation, so a converter that writes too far damages them
  // and is caught here instead of corrupting the heap. Row tails are checked first, then the 16
  // bytes that close each plane.
  bool GuardsIntact() const {
    for (int r = 0; r < h; ++r)
      for (int c = w; c < yStride; ++c)
        if (Y(r, c) != 0xAB) return false;
    for (int r = 0; r < ch; ++r)
      for (int c = cw; c < uvStride; ++c)
        if (U(r, c) != 0xAB || V(r, c) != 0xAB) return false;
    for (size_t i = y.size() - 16; i < y.size(); ++i)
      if (y[i] != 0xAB) return false;
    for (size_t i = u.size() - 16; i < u.size(); ++i)
      if (u[i] != 0xAB || v[i] != 0xAB) return false;
    return true;
  }
};

// A source picture with bytes in the order blue, green, red, unused. Row numbers count in memory
// order, whichever way up a converter is later told to read it.
struct TPicture {
  int w, h, stride;
  std::vector<uint8_t> px;
  TPicture(int w_, int h_, int pad = 0) : w(w_), h(h_), stride(w_ * 4 + pad), px(size_t(stride) * h_, 0) {}
  uint8_t* At(int r, int c) { return px.data() + size_t(r) * stride + size_t(c) * 4; }
  void Set(int r, int c, int b, int g, int rr) {
    uint8_t* p = At(r, c);
    p[0] = uint8_t(b);
    p[1] = uint8_t(g);
    p[2] = uint8_t(rr);
    // A non-zero fourth byte: a converter that let it into its sums would miss the expected
    // values.
    p[3] = 0x5A;
  }
  void Fill(int b, int g, int r) {
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) Set(i, j, b, g, r);
  }
};

// Runs one converter into fresh guarded planes. The planes are sized from the positive height; the
// sign passed to the converter carries nothing but the row order.
TPlanes Convert(TConverter f, TPicture& p, bool bottomUp = false) {
  TPlanes out(p.w, p.h);
  f(p.px.data(), out.y.data(), out.u.data(), out.v.data(), p.w, bottomUp ? -p.h : p.h, p.stride, out.yStride,
    out.uvStride);
  return out;
}

// One colour with the samples expected from each path. For red, the plain luma is ((66 * 255 +
// 128) >> 8) + 16 = 66 + 16 = 82, while the SSE2 luma is ((1052 * 255) >> 12) + 16 = 65 + 16 = 81.
struct TColourCase {
  const char* name;
  int b, g, r;
  uint8_t plainY, plainU, plainV;
  uint8_t simdY, simdU, simdV;
};

// BT.601 studio-range values: the plain path rounds, the SSE2 path truncates its 12-bit sums.
const TColourCase kColours[] = {
    {"white", 255, 255, 255, 235, 128, 128, 234, 128, 128},
    {"black", 0, 0, 0, 16, 128, 128, 16, 128, 128},
    {"red", 0, 0, 255, 82, 90, 240, 81, 90, 239},
    {"green", 0, 255, 0, 144, 54, 34, 144, 53, 34},
    {"blue", 255, 0, 0, 41, 240, 110, 40, 239, 109},
    {"grey", 128, 128, 128, 126, 128, 128, 125, 128, 128},
    {"orange", 0, 128, 255, 146, 53, 193, 145, 53, 192},
    {"teal", 128, 128, 0, 93, 147, 72, 93, 146, 71},
    {"mixed", 17, 200, 3, 119, 77, 55, 119, 76, 54},
};

}  // namespace

TEST(RGB32ToI420, UniformPicturesGiveEachPathsValues) {
  // 7 x 5 reaches every branch of the SSE2 path: vector step, pair, single column, last row.
  for (const TColourCase& c : kColours) {
    SCOPED_TRACE(c.name);
    // The 12 bytes of row padding stay zero while the picture is filled, so reading across a row
    // end would darken the result for the brighter colours.
    TPicture pic(7, 5, 12);
    pic.Fill(c.b, c.g, c.r);
    TPlanes plain = Convert(&ConvertFrameToI420, pic);
    TPlanes simd = Convert(&ConvertFrameToI420SSE2, pic);
    for (int r = 0; r < 5; ++r)
      for (int col = 0; col < 7; ++col) {
        ASSERT_EQ(plain.Y(r, col), c.plainY);
        ASSERT_EQ(simd.Y(r, col), c.simdY);
      }
    // 7 x 5 has 4 x 3 chroma samples. In a uniform picture the top-left pixel and the block
    // average are the same colour, so one expected value fits every sample, including those of the
    // cut-off blocks at the edges.
    for (int r = 0; r < 3; ++r)
      for (int col = 0; col < 4; ++col) {
        ASSERT_EQ(plain.U(r, col), c.plainU);
        ASSERT_EQ(plain.V(r, col), c.plainV);
        ASSERT_EQ(simd.U(r, col), c.simdU);
        ASSERT_EQ(simd.V(r, col), c.simdV);
      }
    EXPECT_TRUE(plain.GuardsIntact());
    EXPECT_TRUE(simd.GuardsIntact());
  }
}

TEST(RGB32ToI420, PlainTakesTopLeftChromaAndSSE2AveragesTheBlock) {
  // A 2 x 2 block: red top-left, the others blue.
  TPicture pic(2, 2);
  pic.Fill(255, 0, 0);
  // Blue and red lie far apart in both chroma planes, so taking one pixel and averaging four can't
  // give similar results.
  pic.Set(0, 0, 0, 0, 255);
  TPlanes plain = Convert(&ConvertFrameToI420, pic);
  TPlanes simd = Convert(&ConvertFrameToI420SSE2, pic);
  EXPECT_EQ(plain.U(0, 0), 90);  // red's chroma alone
  EXPECT_EQ(plain.V(0, 0), 240);
  // sB = 765, sG = 0, sR = 255: U = ((1798*765 - 606*255) >> 14) + 128, V = ((1798*255 - 290*765) >> 14) + 128.
  EXPECT_EQ(simd.U(0, 0), 202);
  // With the sums above, U is 1220940 >> 14 = 74, plus 128 = 202, and V is 236640 >> 14 = 14, plus
  // 128 = 142.
  EXPECT_EQ(simd.V(0, 0), 142);
  EXPECT_EQ(plain.Y(0, 0), 82);
  // Luma is kept per pixel on both paths, so the blue neighbours are unaffected by the red one.
  // Blue gives 25 + 16 = 41 with rounding here, and 24 + 16 = 40 with truncation on the SSE2 path.
  EXPECT_EQ(plain.Y(1, 1), 41);
  EXPECT_EQ(simd.Y(0, 0), 81);
  EXPECT_EQ(simd.Y(0, 1), 40);
}

TEST(RGB32ToI420, OnePixelAndThreeByThreePictures) {
  TPicture one(1, 1);
  one.Set(0, 0, 0, 0, 255);
  TPlanes p1 = Convert(&ConvertFrameToI420, one);
  TPlanes s1 = Convert(&ConvertFrameToI420SSE2, one);
  EXPECT_EQ(p1.Y(0, 0), 82);
  EXPECT_EQ(p1.U(0, 0), 90);
  EXPECT_EQ(p1.V(0, 0), 240);
  EXPECT_EQ(s1.Y(0, 0), 81);
  // A lone pixel uses a shift of 12. The shift rounds towards minus infinity: -154530 >> 12 is
  // -38, not -37, so U is 90, while V is (458490 >> 12) + 128 = 239.
  EXPECT_EQ(s1.U(0, 0), 90);
  EXPECT_EQ(s1.V(0, 0), 239);
  EXPECT_TRUE(p1.GuardsIntact());
  EXPECT_TRUE(s1.GuardsIntact());

  // 3 x 3, black but pixel (2, 2) red: the block at (1, 1) holds only that pixel on both paths.
  TPicture three(3, 3);
  three.Fill(0, 0, 0);
  three.Set(2, 2, 0, 0, 255);
  TPlanes p3 = Convert(&ConvertFrameToI420, three);
  TPlanes s3 = Convert(&ConvertFrameToI420SSE2, three);
  EXPECT_EQ(p3.U(1, 1), 90);
  EXPECT_EQ(p3.V(1, 1), 240);
  EXPECT_EQ(s3.U(1, 1), 90);
  EXPECT_EQ(s3.V(1, 1), 239);
  // The block at (0, 0) covers rows and columns 0 and 1, which are black, so the red corner must
  // not show up in it.
  EXPECT_EQ(p3.U(0, 0), 128);
  EXPECT_EQ(s3.U(0, 0), 128);
  EXPECT_TRUE(p3.GuardsIntact());
  EXPECT_TRUE(s3.GuardsIntact());
}

TEST(RGB32ToI420, NegativeHeightReadsTheLastRowFirst) {
  for (TConverter f : {TConverter(&ConvertFrameToI420), TConverter(&ConvertFrameToI420SSE2)}) {
    TPicture pic(6, 4, 8);
    pic.Fill(0, 0, 0);
    for (int c = 0; c < 6; ++c) pic.Set(3, c, 255, 255, 255);  // the last row in memory is white
    TPlanes up = Convert(f, pic, true);
    TPlanes down = Convert(f, pic, false);
    // White is 235 on the plain path and 234 on the SSE2 path, so one lower bound serves both
    // converters in this loop.
    EXPECT_GE(up.Y(0, 0), 234);
    EXPECT_EQ(up.Y(3, 0), 16);
    EXPECT_EQ(down.Y(0, 0), 16);
    EXPECT_GE(down.Y(3, 0), 234);
    EXPECT_TRUE(up.GuardsIntact());
  }
}

namespace {

// Each converter's rule stated per output sample, independently of the row/column walk.
TPlanes PlainModel(TPicture& p) {
  TPlanes o(p.w, p.h);
  for (int r = 0; r < p.h; ++r)
    for (int c = 0; c < p.w; ++c) {
      const uint8_t* s = p.At(r, c);
      // Adding 128 before the shift by 8 rounds to nearest. The weights add up to 220, so white
      // gives 219 + 16 = 235 and the result fits a byte without clamping.
      o.y[size_t(r) * o.yStride + c] = uint8_t(((66 * s[2] + 129 * s[1] + 25 * s[0] + 128) >> 8) + 16);
    }
  for (int r = 0; r < o.ch; ++r)
    for (int c = 0; c < o.cw; ++c) {
      // The top-left pixel of a block is inside the picture even at odd sizes: for h = 5 the last
      // chroma row is 2 and reads row 4.
      const uint8_t* s = p.At(2 * r, 2 * c);
      // The positive and negative weights cancel out, so greys land on 128. The extremes are 16
      // and 240, and the shift of a negative sum has to be arithmetic for the lower one to come
      // out right.
      o.u[size_t(r) * o.uvStride + c] = uint8_t(((112 * s[0] - 74 * s[1] - 38 * s[2] + 128) >> 8) + 128);
      o.v[size_t(r) * o.uvStride + c] = uint8_t(((112 * s[2] - 94 * s[1] - 18 * s[0] + 128) >> 8) + 128);
    }
  return o;
}

int Clamp(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

TPlanes SimdModel(TPicture& p) {
  TPlanes o(p.w, p.h);
  for (int r = 0; r < p.h; ++r)
    for (int c = 0; c < p.w; ++c) {
      const uint8_t* s = p.At(r, c);
      // There is no rounding term here, unlike in the plain model: white sums to 896835, which
      // shifts to 218 and gives 234.
      o.y[size_t(r) * o.yStride + c] = uint8_t(Clamp(((401 * s[0] + 2064 * s[1] + 1052 * s[2]) >> 12) + 16));
    }
  for (int r = 0; r < o.ch; ++r)
    for (int c = 0; c < o.cw; ++c) {
      int sb = 0, sg = 0, sr = 0, n = 0;
      for (int dr = 0; dr < 2; ++dr)
        for (int dc = 0; dc < 2; ++dc) {
          int rr = 2 * r + dr, cc = 2 * c + dc;
          // Pixels beyond an odd edge are left out instead of being repeated. In a 3 x 3 picture
          // the block (0, 1) has n = 2 and shifts by 13, and the block (1, 1) has n = 1 and shifts
          // by 12. A count of 3 can't occur, as the edge removes a whole row or column.
          if (rr >= p.h || cc >= p.w) continue;
          const uint8_t* s = p.At(rr, cc);
          sb += s[0];
          sg += s[1];
          sr += s[2];
          ++n;
        }
      // Sums of 4, 2 or 1 pixels: the shift grows by one per doubling.
      int shift = n == 4 ? 14 : (n == 2 ? 13 : 12);
      o.u[size_t(r) * o.uvStride + c] = uint8_t(Clamp(((1798 * sb - 1191 * sg - 606 * sr) >> shift) + 128));
      o.v[size_t(r) * o.uvStride + c] = uint8_t(Clamp(((1798 * sr - 1507 * sg - 290 * sb) >> shift) + 128));
    }
  return o;
}

}  // namespace

TEST(RGB32ToI420, RandomPicturesOfEverySmallSizeFollowTheirRules) {
  // The fixed seed makes a failing size reproducible on the next run.
  std::mt19937 rng(1234);
  for (int w = 1; w <= 19; ++w)
    for (int h = 1; h <= 7; ++h) {
      SCOPED_TRACE(testing::Message() << w << " x " << h);
      // The padding cycles through 0, 4 and 8 bytes with the width, so tight and padded rows both
      // occur.
      TPicture pic(w, h, 4 * (w % 3));
      // The padding and the fourth bytes get random values too, so a result that depended on them
      // would part from the model.
      for (auto& b : pic.px) b = uint8_t(rng());
      TPlanes plain = Convert(&ConvertFrameToI420, pic);
      TPlanes simd = Convert(&ConvertFrameToI420SSE2, pic);
      TPlanes pm = PlainModel(pic);
      TPlanes sm = SimdModel(pic);
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
          ASSERT_EQ(plain.Y(r, c), pm.Y(r, c)) << r << "," << c;
          ASSERT_EQ(simd.Y(r, c), sm.Y(r, c)) << r << "," << c;
        }
      for (int r = 0; r < pm.ch; ++r)
        for (int c = 0; c < pm.cw; ++c) {
          ASSERT_EQ(plain.U(r, c), pm.U(r, c));
          ASSERT_EQ(plain.V(r, c), pm.V(r, c));
          ASSERT_EQ(simd.U(r, c), sm.U(r, c)) << r << "," << c;
          ASSERT_EQ(simd.V(r, c), sm.V(r, c)) << r << "," << c;
        }
      ASSERT_TRUE(plain.GuardsIntact());
      ASSERT_TRUE(simd.GuardsIntact());
    }
}

TEST(RGB32ToI420, ProbeChoosesSSE2HereAndTheHookForcesThePlainPath) {
  // The probe records what the processor offers, and the choice of converter relies on it, so it
  // comes before the first chosen conversion.
  ProbeSSE2();
  EXPECT_TRUE(SSE2WasProbed());
  TPicture pic(4, 2);
  pic.Fill(255, 255, 255);
  TPlanes chosen(4, 2);
  ConvertFrameToI420Chosen(pic.px.data(), chosen.y.data(), chosen.u.data(), chosen.v.data(), 4, 2, pic.stride,
                           chosen.yStride, chosen.uvStride);
  // This answers whether the SSE2 path may be used, not whether it is the one that runs: it has to
  // be true on a processor with AVX2 as well. The luma of 234 fits either, since the two vector
  // paths give the same bytes.
  EXPECT_TRUE(I420ConversionUsesSSE2()) << "every x86-64 processor has SSE2";
  EXPECT_EQ(chosen.Y(0, 0), 234);

  // White tells the paths apart by one level, 235 for plain against 234, so the sample proves that
  // the hook changed the conversion and not just the reported flag.
  SetI420ConversionForcePlain(true);
  EXPECT_FALSE(I420ConversionUsesSSE2());
  ConvertFrameToI420Chosen(pic.px.data(), chosen.y.data(), chosen.u.data(), chosen.v.data(), 4, 2, pic.stride,
                           chosen.yStride, chosen.uvStride);
  // The hook is global state; left on, it would push later tests onto the plain path.
  SetI420ConversionForcePlain(false);
  EXPECT_EQ(chosen.Y(0, 0), 235);
}

TEST(RGB32ToI420, ProbeFindsAVX2AsTheProcessorReportsIt) {
  ProbeSSE2();
  // The compiler's own processor check serves as an independent second opinion on the probe.
  EXPECT_EQ(I420ConversionHasAVX2(), bool(__builtin_cpu_supports("avx2")));
  // This holds while neither force hook is set, so it relies on the other tests having cleared
  // theirs.
  EXPECT_EQ(I420ConversionUsesAVX2(), I420ConversionHasAVX2());
}

TEST(RGB32ToI420, HooksForceEachPath) {
  ProbeSSE2();
  TPicture pic(4, 2);
  pic.Fill(255, 255, 255);
  // Fresh planes for each call start out as 0xAB, or 171, so a conversion that wrote nothing can't
  // pass with a value left over from the call before.
  auto chosenY = [&] {
    TPlanes out(4, 2);
    ConvertFrameToI420Chosen(pic.px.data(), out.y.data(), out.u.data(), out.v.data(), 4, 2, pic.stride, out.yStride,
                             out.uvStride);
    return out.Y(0, 0);
  };
  SetI420ConversionForceSSE2(true);
  EXPECT_FALSE(I420ConversionUsesAVX2());
  EXPECT_TRUE(I420ConversionUsesSSE2());
  EXPECT_EQ(chosenY(), 234);
  // The plain hook wins over the SSE2 one.
  SetI420ConversionForcePlain(true);
  // Both hooks are on at this point, which is what shows their order of precedence.
  EXPECT_FALSE(I420ConversionUsesAVX2());
  EXPECT_FALSE(I420ConversionUsesSSE2());
  EXPECT_EQ(chosenY(), 235);
  SetI420ConversionForcePlain(false);
  SetI420ConversionForceSSE2(false);
  // Clearing both hooks has to bring back the automatic choice, without a new probe.
  EXPECT_EQ(I420ConversionUsesAVX2(), I420ConversionHasAVX2());
  EXPECT_EQ(chosenY(), 234);
}

namespace {

// Random bytes seldom reach the ends of the value range; the primaries use only 0 and 255, which
// drives the weighted sums to their extremes.
enum class TContent { Random, Primaries };

struct TAvx2Case {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char* name;
  int w, h;
  int srcPad, yPad, uvPad;  // bytes after each row's used part
  bool bottomUp;
  TContent content = TContent::Random;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TAvx2Case; without it a failure would print the struct as raw bytes.
void PrintTo(const TAvx2Case& c, std::ostream* os) { *os << c.name; }

// Every buffer holds exactly the bytes the picture reaches: the last row ends the allocation, so a read
// or write past it is a heap overflow for the sanitizer.
struct TExactFrame {
  int srcStride, yStride, uvStride, cw, ch;
  std::vector<uint8_t> src, y, u, v;
  // Each buffer is h - 1 full strides plus the used part of one row. For "33x3_bottom_up" the
  // source is 2 * 140 + 132 = 412 bytes, luma 2 * 40 + 33 = 113 and chroma 1 * 22 + 17 = 39.
  TExactFrame(const TAvx2Case& c, uint32_t seed)
      : srcStride(4 * c.w + c.srcPad), yStride(c.w + c.yPad), uvStride((c.w + 1) / 2 + c.uvPad),
        cw((c.w + 1) / 2), ch((c.h + 1) / 2), src(size_t(srcStride) * (c.h - 1) + 4 * size_t(c.w)),
        y(size_t(yStride) * (c.h - 1) + size_t(c.w), 0xAB), u(size_t(uvStride) * (ch - 1) + size_t(cw), 0xAB),
        v(u.size(), 0xAB) {
    std::mt19937 rng(seed);
    static const uint8_t kPrimaries[][3] = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},  {0, 255, 0},
                                            {0, 0, 255},   {255, 255, 0},   {0, 255, 255}, {255, 0, 255}};
    // Walks the buffer in steps of one pixel, padding included. The source paddings in the table
    // are multiples of 4, so the steps stay aligned with the pixels in each row.
    for (size_t i = 0; i < src.size(); i += 4) {
      if (c.content == TContent::Random) {
        for (size_t k = i; k < i + 4 && k < src.size(); ++k) src[k] = uint8_t(rng());
      } else {
        const uint8_t* p = kPrimaries[rng() % 8];
        for (size_t k = 0; k < 3 && i + k < src.size(); ++k) src[i + k] = p[k];
        // The fourth byte stays random even for the primaries, as it must not affect the output.
        if (i + 3 < src.size()) src[i + 3] = uint8_t(rng());
      }
    }
  }
  void Run(TConverter f, const TAvx2Case& c) {
    f(src.data(), y.data(), u.data(), v.data(), c.w, c.bottomUp ? -c.h : c.h, srcStride, yStride, uvStride);
  }
  // The last row is left out because the buffers end with its used part and have no padding there
  // to look at.
  bool PaddingIntact(const TAvx2Case& c) const {
    for (int r = 0; r + 1 < c.h; ++r)
      for (int k = c.w; k < yStride; ++k)
        if (y[size_t(r) * yStride + k] != 0xAB) return false;
    for (int r = 0; r + 1 < ch; ++r)
      for (int k = cw; k < uvStride; ++k)
        if (u[size_t(r) * uvStride + k] != 0xAB || v[size_t(r) * uvStride + k] != 0xAB) return false;
    return true;
  }
};

// First index where two planes differ, as "row r, column c", or empty when equal.
std::string FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int stride) {
  // Both planes must have the same size, as only a's length bounds the loop. With a stride of 40,
  // index 85 is reported as row 2, column 5; a column at or past the width points into the
  // padding.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i])
      return "row " + std::to_string(i / size_t(stride)) + ", column " + std::to_string(i % size_t(stride)) + ": " +
             std::to_string(a[i]) + " vs " + std::to_string(b[i]);
  return "";
}

// Widths around the 32-column AVX2 step and the 8, 4 and 2 column steps after it; odd heights leave a
// single last row.
const TAvx2Case kAvx2Cases[] = {
    {"1x1", 1, 1, 0, 0, 0, false},
    {"2x1", 2, 1, 0, 0, 0, false},
    {"1x2", 1, 2, 0, 0, 0, false},
    {"2x2_padded", 2, 2, 12, 3, 1, false},
    {"3x3_bottom_up", 3, 3, 4, 1, 2, true},
    {"7x5_padded", 7, 5, 20, 5, 3, false},
    {"31x3", 31, 3, 0, 0, 0, false},
    {"32x2", 32, 2, 0, 0, 0, false},
    {"32x1", 32, 1, 0, 0, 0, false},
    {"33x3_bottom_up", 33, 3, 8, 7, 5, true},
    {"34x2", 34, 2, 0, 0, 0, false},
    {"38x4_padded", 38, 4, 36, 9, 1, false},
    {"40x5", 40, 5, 0, 0, 0, false},
    {"45x7_bottom_up", 45, 7, 4, 3, 3, true},
    {"63x2", 63, 2, 0, 0, 0, false},
    {"64x4_padded", 64, 4, 64, 32, 16, false},
    {"65x1", 65, 1, 0, 0, 0, false},
    {"77x9_padded", 77, 9, 12, 11, 7, false},
    {"96x6_bottom_up", 96, 6, 0, 0, 0, true},
    {"127x5", 127, 5, 0, 0, 0, false},
    {"130x3_padded_bottom_up", 130, 3, 4, 2, 1, true},
    {"1919x3", 1919, 3, 0, 1, 0, false},
    {"1920x4_bottom_up", 1920, 4, 0, 64, 32, true},
    {"primaries_71x6", 71, 6, 8, 1, 1, false, TContent::Primaries},
    {"primaries_64x3_bottom_up", 64, 3, 0, 0, 0, true, TContent::Primaries},
};

class RGB32ToI420Avx2 : public testing::TestWithParam<TAvx2Case> {};

}  // namespace

TEST_P(RGB32ToI420Avx2, GivesTheSSE2PathsBytes) {
  ProbeSSE2();
  // The check is made at run time because executing AVX2 instructions on a processor without them
  // ends the whole test program.
  if (!I420ConversionHasAVX2()) GTEST_SKIP() << "no AVX2 on this processor";
  const TAvx2Case& c = GetParam();
  // The seed depends on the size alone, so both frames below get the same source pixels, and each
  // rerun repeats them: 33 x 3 gives 4326.
  const uint32_t seed = uint32_t(c.w * 131 + c.h);
  TExactFrame sse2(c, seed), avx2(c, seed);
  sse2.Run(&ConvertFrameToI420SSE2, c);
  avx2.Run(&ConvertFrameToI420AVX2, c);
  EXPECT_EQ(FirstDifference(avx2.y, sse2.y, avx2.yStride), "") << "Y";
  EXPECT_EQ(FirstDifference(avx2.u, sse2.u, avx2.uvStride), "") << "U";
  EXPECT_EQ(FirstDifference(avx2.v, sse2.v, avx2.uvStride), "") << "V";
  // The comparisons above span the padding too, but they would miss both paths overwriting it with
  // the same bytes, so each frame is checked against the fill value as well.
  EXPECT_TRUE(avx2.PaddingIntact(c));
  EXPECT_TRUE(sse2.PaddingIntact(c));
}

INSTANTIATE_TEST_SUITE_P(OddSizesAndStrides, RGB32ToI420Avx2, testing::ValuesIn(kAvx2Cases),
                         [](const testing::TestParamInfo<TAvx2Case>& info) { return std::string(info.param.name); });

TEST(RGB32ToI420, Avx2FollowsTheSSE2RuleOnWidePictures) {
  ProbeSSE2();
  if (!I420ConversionHasAVX2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(99);
  // After the 32-column steps these widths leave 0, 1, 3, 15, 0, 2 and 4 columns for the narrower
  // code.
  for (int w : {32, 33, 35, 47, 64, 66, 100})
    for (int h = 1; h <= 4; ++h) {
      SCOPED_TRACE(testing::Message() << w << " x " << h);
      TPicture pic(w, h, 4 * (w % 3));
      for (auto& b : pic.px) b = uint8_t(rng());
      TPlanes avx2 = Convert(&ConvertFrameToI420AVX2, pic);
      // Comparing with the model, not with the SSE2 function, would reveal a mistake that both
      // vector paths share.
      TPlanes sm = SimdModel(pic);
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) ASSERT_EQ(avx2.Y(r, c), sm.Y(r, c)) << r << "," << c;
      for (int r = 0; r < sm.ch; ++r)
        for (int c = 0; c < sm.cw; ++c) {
          ASSERT_EQ(avx2.U(r, c), sm.U(r, c)) << r << "," << c;
          ASSERT_EQ(avx2.V(r, c), sm.V(r, c)) << r << "," << c;
        }
      ASSERT_TRUE(avx2.GuardsIntact());
    }
}

TEST(RGB32ToI420, EveryColourGivesTheSSE2PathsBytes) {
  ProbeSSE2();
  if (!I420ConversionHasAVX2()) GTEST_SKIP() << "no AVX2 on this processor";
  // One 256 x 256 picture per blue value, green down the rows and red across: every colour once, and
  // blocks of neighbouring colours.
  constexpr int kSide = 256, kHalf = kSide / 2;
  std::vector<uint8_t> src(size_t(kSide) * kSide * 4);
  // v copies u's initial value, so it must stay declared after u.
  struct TOut {
    std::vector<uint8_t> y = std::vector<uint8_t>(size_t(kSide) * kSide);
    std::vector<uint8_t> u = std::vector<uint8_t>(size_t(kHalf) * kHalf), v = u;
  } sse2, avx2;
  // 256 pictures of 65536 pixels cover all 16777216 colours in luma. Chroma sees sums of
  // neighbours instead: the first block adds the reds 0, 1, 0 and 1.
  for (int b = 0; b < 256; ++b) {
    for (int g = 0; g < kSide; ++g)
      for (int r = 0; r < kSide; ++r) {
        uint8_t* p = src.data() + (size_t(g) * kSide + size_t(r)) * 4;
        p[0] = uint8_t(b);
        p[1] = uint8_t(g);
        p[2] = uint8_t(r);
        // Varies over the picture, so an alpha byte that slipped into one path's sums would make
        // the outputs differ.
        p[3] = uint8_t(r ^ g);
      }
    ConvertFrameToI420SSE2(src.data(), sse2.y.data(), sse2.u.data(), sse2.v.data(), kSide, kSide, kSide * 4, kSide,
                           kHalf);
    ConvertFrameToI420AVX2(src.data(), avx2.y.data(), avx2.u.data(), avx2.v.data(), kSide, kSide, kSide * 4, kSide,
                           kHalf);
    // Stops at the first blue value that differs; the message gives blue, and for Y the reported
    // row is green and the column is red.
    ASSERT_EQ(FirstDifference(avx2.y, sse2.y, kSide), "") << "Y, blue " << b;
    ASSERT_EQ(FirstDifference(avx2.u, sse2.u, kHalf), "") << "U, blue " << b;
    ASSERT_EQ(FirstDifference(avx2.v, sse2.v, kHalf), "") << "V, blue " << b;
  }
}
