/*
 * Checks frame interpolation from the factory down to single pixels: which class each algorithm
 * value yields, which frames are refused, plain blending, bilinear sampling, warp maps and warped
 * blending. The blending tests work on whole YUV frames built by MakeFrame and FillFrame, the
 * warping tests on single planes (TPlane) with one flow vector everywhere (TConstantFlow).
 * Expected values are worked out here with independent arithmetic, or taken from a zero-flow run
 * where the claim is that two results agree. The kForms table sends the same cases through the
 * single-flow and the two-flow warp.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "editing/interpolation/FrameWarp.h"
#include "editing/interpolation/OpticalFlow.h"

namespace {

using FramePtr = std::shared_ptr<TQelYUVImage>;

FramePtr MakeFrame(uint32_t width, uint32_t height, uint32_t yStride, uint32_t uvStride) {
  return std::make_shared<TQelYUVImage>(width, height, yStride, uvStride);
}

// Fills every plane byte (not the padding) with value(plane, row, column).
void FillFrame(TQelYUVImage& f, const std::function<uint8_t(int, uint32_t, uint32_t)>& value) {
  uint8_t* planes[3] = {f.pY, f.pU, f.pV};
  for (int p = 0; p < 3; ++p) {
    // Chroma planes have half the width and height, rounded down: a width of 9 gives 4 chroma
    // columns.
    const uint32_t w = p ? f.ui32Width / 2 : f.ui32Width, h = p ? f.ui32Height / 2 : f.ui32Height;
    const uint32_t step = p ? f.ui32UVStride : f.ui32YStride;
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t c = 0; c < w; ++c) planes[p][r * step + c] = value(p, r, c);
  }
}

// Two chroma planes of half the height take together height times the UV stride. A 16 x 8 frame
// with strides 16 and 8 has 8 * 24 = 192 bytes: 128 for Y and 32 for each chroma plane. With an
// odd height the formula counts one chroma row more than the planes use.
size_t BufferSize(const TQelYUVImage& f) { return size_t(f.ui32Height) * (f.ui32YStride + f.ui32UVStride); }

// ---------------------------------------------------------------------------------------------------------
// Factory

TEST(OpticalFlowFactory, EachValueMakesItsClass) {
  struct Case {
    const char* name;
    TOpticalFlowAlgorithms value;
    // A dynamic_cast needs its target type at compile time, so each row carries its own test as a
    // function.
    std::function<bool(TBaseOpticalFlow*)> isRightClass;
  };
  const Case cases[] = {
      {"Brox", TOpticalFlowAlgorithms::Brox,
       [](TBaseOpticalFlow* p) { return dynamic_cast<TBroxOpticalFlow*>(p) != nullptr; }},
      {"LucasKanade", TOpticalFlowAlgorithms::LucasKanade,
       [](TBaseOpticalFlow* p) { return dynamic_cast<TLucasKanadeOpticalFlow*>(p) != nullptr; }},
      {"SimplePixelsBlending", TOpticalFlowAlgorithms::SimplePixelsBlending,
       [](TBaseOpticalFlow* p) { return dynamic_cast<TSimplePixelsBlending*>(p) != nullptr; }},
      {"Farneback", TOpticalFlowAlgorithms::Farneback,
       [](TBaseOpticalFlow* p) { return dynamic_cast<TFarnebackOpticalFlow*>(p) != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The factory returns a raw pointer that the caller owns; the unique_ptr releases it even when
    // an assertion ends the test early.
    std::unique_ptr<TBaseOpticalFlow> flow(CreateOpticalFlow(c.value));
    ASSERT_NE(flow, nullptr);
    EXPECT_TRUE(c.isRightClass(flow.get()));
  }
}

TEST(OpticalFlowFactory, UnknownValueRaises) {
  try {
    // The cast produces a value outside the four named ones. The delete matters only if the
    // factory returned an object after all; FAIL then reports the missing error.
    delete CreateOpticalFlow(static_cast<TOpticalFlowAlgorithms>(4));
    FAIL() << "no error raised";
  } catch (const std::exception& e) {
    // Compares the message as well as the type, which EXPECT_THROW alone would not do.
    EXPECT_STREQ(e.what(), "Unknown optical flow algorithm.");
  }
}

TEST(LucasKanade, RaisesForPlanarFrames) {
  auto a = MakeFrame(8, 8, 8, 4), b = MakeFrame(8, 8, 8, 4), out = MakeFrame(8, 8, 8, 4);
  TLucasKanadeOpticalFlow flow;
  try {
    flow.InterpolateFramesYUV(*a, *b, {{0.5, out}});
    FAIL() << "no error raised";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Brox for YUV is not implemented.");
  }
}

// ---------------------------------------------------------------------------------------------------------
// Frame checks (through the blending, which computes nothing before them)

TEST(FrameChecks, RejectsUnallocatedOrMismatchedFrames) {
  // 100000 x 100000 needs more than 32 bits of bytes, so the image stays empty.
  auto good = [] { return MakeFrame(16, 8, 16, 8); };
  auto huge = [] { return MakeFrame(100000, 100000, 100000, 50000); };
  // The "unallocated" rows below mean something only if this image really has no buffer, so the
  // test stops here otherwise.
  ASSERT_FALSE(huge()->IsAllocated());
  struct Case {
    const char* name;
    FramePtr a, b, out;
  };
  // Each row departs from the good 16 x 8 frame with strides 16 and 8 in one respect. In the last
  // row all three frames share the strides 8 and 4, so they agree with each other and only the
  // comparison with the widths 16 and 8 can refuse them.
  const Case cases[] = {
      {"unallocated A", huge(), good(), good()},
      {"unallocated B", good(), huge(), good()},
      {"unallocated picture", good(), good(), huge()},
      {"missing picture", good(), good(), nullptr},
      {"B of another width", good(), MakeFrame(14, 8, 16, 8), good()},
      {"B of another height", good(), MakeFrame(16, 6, 16, 8), good()},
      {"picture with another Y stride", good(), good(), MakeFrame(16, 8, 20, 8)},
      {"picture with another UV stride", good(), good(), MakeFrame(16, 8, 16, 12)},
      {"strides below the widths", MakeFrame(16, 8, 8, 4), MakeFrame(16, 8, 8, 4), MakeFrame(16, 8, 8, 4)},
  };
  TSimplePixelsBlending blend;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(blend.InterpolateFramesYUV(*c.a, *c.b, {{0.5, c.out}}), std::invalid_argument);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Simple blending

TEST(SimpleBlending, BlendsBytesByPosition) {
  struct Case {
    const char* name;
    uint8_t a, b;
    double t;
    uint8_t expected;
  };
  // The blend is a * (1 - t) + b * t, cut to an integer: 0 and 255 at half give 127.5 and so 127,
  // while 100 and 200 at a quarter give 75 + 50 = 125. Positions outside 0 to 1 act like the
  // nearer end, so 1.5 gives the second frame.
  const Case cases[] = {
      {"0 and 255 at half", 0, 255, 0.5, 127},       {"0 and 255 at a third", 0, 255, 1.0 / 3, 85},
      {"0 and 255 at two thirds", 0, 255, 2.0 / 3, 170}, {"100 and 200 at a quarter", 100, 200, 0.25, 125},
      {"255 and 0 at half", 255, 0, 0.5, 127},       {"at the first frame", 37, 201, 0.0, 37},
      {"at the second frame", 37, 201, 1.0, 201},    {"beyond the second frame", 0, 255, 1.5, 255},
      {"before the first frame", 0, 255, -0.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Strides equal the plane widths and the sizes are even, so there is no padding and the loop
    // below may compare the whole buffer: 6 * (10 + 5) = 90 bytes.
    auto a = MakeFrame(10, 6, 10, 5), b = MakeFrame(10, 6, 10, 5), out = MakeFrame(10, 6, 10, 5);
    FillFrame(*a, [&](int, uint32_t, uint32_t) { return c.a; });
    FillFrame(*b, [&](int, uint32_t, uint32_t) { return c.b; });
    ASSERT_TRUE(TSimplePixelsBlending().InterpolateFramesYUV(*a, *b, {{c.t, out}}));
    for (size_t i = 0; i < BufferSize(*out); ++i) ASSERT_EQ(out->pBuffer[i], c.expected) << "byte " << i;
  }
}

// Equal bytes stay, except that the truncated double can land a hair below the byte at some positions
// (a/255 split into two weighted parts does not always add back exactly); at t = 0.5 the halves are exact.
TEST(SimpleBlending, EqualBytesStay) {
  auto a = MakeFrame(16, 16, 16, 8), out = MakeFrame(16, 16, 16, 8);
  // The Y plane holds every byte value.
  FillFrame(*a, [](int p, uint32_t r, uint32_t c) { return uint8_t(p == 0 ? r * 16 + c : (r * 8 + c) * 4 + p); });
  for (double t : {0.1, 0.25, 1.0 / 3, 0.5, 2.0 / 3, 0.9}) {
    SCOPED_TRACE(t);
    // The same frame serves as both inputs, so any deviation comes from the arithmetic alone.
    ASSERT_TRUE(TSimplePixelsBlending().InterpolateFramesYUV(*a, *a, {{t, out}}));
    for (size_t i = 0; i < BufferSize(*a); ++i) {
      if (t == 0.5) {
        ASSERT_EQ(out->pBuffer[i], a->pBuffer[i]) << "byte " << i;
      } else {
        // The tolerance is one-sided: a byte of 200 may come out as 200 or 199, but not 201. The +
        // 1 below is done in int, so 255 does not wrap.
        ASSERT_LE(out->pBuffer[i], a->pBuffer[i]) << "byte " << i;
        ASSERT_GE(out->pBuffer[i] + 1, a->pBuffer[i]) << "byte " << i;
      }
    }
  }
}

TEST(SimpleBlending, BlendsEachPlaneAtItsSizeAndLeavesPaddingAlone) {
  // Odd width and height: chroma planes 3 x 2; strides padded well beyond the rows.
  const uint32_t w = 7, h = 5, ys = 12, uvs = 8;
  // Two outputs at the same position check that one call serves each requested picture in full.
  auto a = MakeFrame(w, h, ys, uvs), b = MakeFrame(w, h, ys, uvs);
  auto out1 = MakeFrame(w, h, ys, uvs), out2 = MakeFrame(w, h, ys, uvs);
  // The factors keep both patterns below 256 (the largest value is 112), so the expected mean can
  // be computed without wrapping. At plane 1, row 0, column 0 the values are 40 and 43, and the
  // mean 41.5 must come out as 41.
  auto valueA = [](int p, uint32_t r, uint32_t c) { return uint8_t(40 * p + 11 * r + 5 * c); };
  // An odd difference puts the exact mean at one half, so truncation gives the lower integer.
  auto valueB = [&](int p, uint32_t r, uint32_t c) { return uint8_t(valueA(p, r, c) + 2 * (p + r + c) + 1); };
  FillFrame(*a, valueA);
  FillFrame(*b, valueB);
  // Marks every byte before the blend. 0xAB is 171, above any value the patterns can produce, so a
  // write into the padding cannot pass unnoticed.
  for (auto& out : {out1, out2}) std::memset(out->pBuffer, 0xAB, BufferSize(*out));
  ASSERT_TRUE(TSimplePixelsBlending().InterpolateFramesYUV(*a, *b, {{0.5, out1}, {0.5, out2}}));

  for (auto& out : {out1, out2}) {
    // Records which bytes belong to a plane, so that the rest can be checked as padding
    // afterwards.
    std::vector<bool> isPixel(BufferSize(*out), false);
    uint8_t* planes[3] = {out->pY, out->pU, out->pV};
    for (int p = 0; p < 3; ++p) {
      const uint32_t pw = p ? w / 2 : w, ph = p ? h / 2 : h, step = p ? uvs : ys;
      for (uint32_t r = 0; r < ph; ++r)
        for (uint32_t c = 0; c < pw; ++c) {
          // The offset comes from the plane pointers, so the test assumes nothing about the order
          // of the planes in the buffer.
          const size_t at = size_t(planes[p] + r * step + c - out->pBuffer);
          isPixel[at] = true;
          ASSERT_EQ(out->pBuffer[at], (valueA(p, r, c) + valueB(p, r, c)) / 2) << "plane " << p << " " << r << "," << c;
        }
    }
    for (size_t i = 0; i < isPixel.size(); ++i) {
      if (!isPixel[i]) {
        ASSERT_EQ(out->pBuffer[i], 0xAB) << "padding byte " << i;
      }
    }
  }
}

TEST(SimpleBlending, EmptyRequestWritesNothing) {
  auto a = MakeFrame(8, 8, 8, 4), b = MakeFrame(8, 8, 8, 4);
  FillFrame(*a, [](int, uint32_t r, uint32_t c) { return uint8_t(r + c); });
  FillFrame(*b, [](int, uint32_t r, uint32_t c) { return uint8_t(100 + r * c); });
  // Copies taken before the call show that an empty request leaves both input frames untouched; it
  // still counts as success.
  std::vector<uint8_t> aBefore(a->pBuffer, a->pBuffer + BufferSize(*a)), bBefore(b->pBuffer, b->pBuffer + BufferSize(*b));
  EXPECT_TRUE(TSimplePixelsBlending().InterpolateFramesYUV(*a, *b, {}));
  EXPECT_EQ(std::memcmp(a->pBuffer, aBefore.data(), aBefore.size()), 0);
  EXPECT_EQ(std::memcmp(b->pBuffer, bBefore.data(), bBefore.size()), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Warping

// A compact plane owning its bytes.
struct TPlane {
  // Rows follow each other without padding, so the stride equals the column count. Without a value
  // function the bytes stay zero, which is how the output planes are made.
  int32_t rows, columns;
  std::vector<uint8_t> bytes;
  TPlane(int32_t r, int32_t c, const std::function<uint8_t(int32_t, int32_t)>& value = nullptr)
      : rows(r), columns(c), bytes(size_t(r) * size_t(c), 0) {
    if (value)
      for (int32_t i = 0; i < r; ++i)
        for (int32_t j = 0; j < c; ++j) bytes[size_t(i) * c + j] = value(i, j);
  }
  // The view points into bytes, so the plane must outlive it. Output planes are written through
  // the same view.
  TPlaneView View() { return {rows, columns, size_t(columns), bytes.data()}; }
  uint8_t At(int32_t r, int32_t c) const { return bytes[size_t(r) * columns + c]; }
};

// A constant flow in both representations.
struct TConstantFlow {
  // The float form interleaves x and y, so a row spans 2 * columns floats; the double form keeps
  // two separate arrays. Both views point into this object, which must outlive them.
  int32_t rows, columns;
  std::vector<float> f32;
  std::vector<double> x, y;
  TConstantFlow(int32_t r, int32_t c, double fx, double fy)
      : rows(r), columns(c), f32(size_t(r) * c * 2), x(size_t(r) * c, fx), y(size_t(r) * c, fy) {
    for (size_t i = 0; i < x.size(); ++i) {
      f32[2 * i] = float(fx);
      f32[2 * i + 1] = float(fy);
    }
  }
  TFlowFieldF32 F32() const { return {rows, columns, size_t(columns) * 2, f32.data()}; }
  TFlowFieldF64 F64() const { return {rows, columns, x.data(), y.data()}; }
};

// Bilinear value of the plane at (x, y), in double, for expectations.
double Bilinear(const TPlane& p, double x, double y) {
  // Reads the right and lower neighbours even when their weight is zero, so x must stay below
  // columns - 1 and y below rows - 1. At x = 1.25 and whole y, column 1 counts 0.75 and column 2
  // counts 0.25.
  const int32_t x0 = int32_t(std::floor(x)), y0 = int32_t(std::floor(y));
  const double fx = x - x0, fy = y - y0;
  return (1 - fx) * (1 - fy) * p.At(y0, x0) + fx * (1 - fy) * p.At(y0, x0 + 1) + (1 - fx) * fy * p.At(y0 + 1, x0) +
         fx * fy * p.At(y0 + 1, x0 + 1);
}

// Exact rounding of the value, except that either neighbour is accepted right at a half.
#define EXPECT_ROUNDED(actual, exact) EXPECT_NEAR(double(actual), (exact), 0.5 + 1e-4)

TEST(SampleBilinear, InterpolatesBetweenFourPixels) {
  // The r * c term keeps the surface from being a flat slope, so a wrong weight for the diagonal
  // pixel would show.
  TPlane p(4, 5, [](int32_t r, int32_t c) { return uint8_t((r * 67 + c * 29 + r * c * 13) % 256); });
  for (int32_t r = 0; r < 3; ++r)
    for (int32_t c = 0; c < 4; ++c) {
      // At whole coordinates the sample must be the pixel itself, with no tolerance. The loops
      // stop one short of the last row and column so that Bilinear has its neighbours.
      EXPECT_EQ(SampleBilinear(p.View(), float(c), float(r)), p.At(r, c));
      for (double fx : {0.25, 0.5, 0.99})
        for (double fy : {0.0, 0.4, 0.75}) {
          SCOPED_TRACE(testing::Message() << r << "," << c << " + " << fx << "," << fy);
          EXPECT_ROUNDED(SampleBilinear(p.View(), float(c + fx), float(r + fy)), Bilinear(p, c + fx, r + fy));
        }
    }
}

TEST(SampleBilinear, RoundsHalvesAwayFromZero) {
  // Halfway between 10 and 11 the exact value is 10.5, which must become 11.
  TPlane p(2, 2, [](int32_t, int32_t c) { return uint8_t(c ? 11 : 10); });
  EXPECT_EQ(SampleBilinear(p.View(), 0.5f, 0.0f), 11);
}

TEST(WarpMap, ZeroFlowKeepsEveryCellAtItsPosition) {
  TConstantFlow flow(5, 7, 0, 0);
  TWarpMap<float> map = TWarpMap<float>::Build(flow.F32(), 0.5f);
  for (int32_t r = 0; r < 5; ++r)
    for (int32_t c = 0; c < 7; ++c) {
      // A cell belongs to a position in the output and holds the source position to sample there,
      // so with no motion the two are equal.
      const auto& cell = map.At(r, c);
      EXPECT_TRUE(cell.bValid);
      EXPECT_EQ(cell.x, float(c));
      EXPECT_EQ(cell.y, float(r));
    }
}

TEST(WarpMap, ShiftOfTwoColumnsAtHalfMovesOneColumn) {
  const int32_t rows = 5, columns = 6;
  // Two columns at position 0.5 make a move of one, so cell c holds source column c - 1. Nothing
  // lands on column 0, which stays a hole, and the last column's pixel leaves the grid. Both
  // element types must agree on this.
  TConstantFlow flow(rows, columns, 2, 0);
  TWarpMap<float> f = TWarpMap<float>::Build(flow.F32(), 0.5f);
  TWarpMap<double> d = TWarpMap<double>::Build(flow.F64(), 0.5);
  for (int32_t r = 0; r < rows; ++r) {
    EXPECT_FALSE(f.At(r, 0).bValid);
    EXPECT_FALSE(d.At(r, 0).bValid);
    for (int32_t c = 1; c < columns; ++c) {
      ASSERT_TRUE(f.At(r, c).bValid);
      EXPECT_EQ(f.At(r, c).x, float(c - 1));
      EXPECT_EQ(f.At(r, c).y, float(r));
      ASSERT_TRUE(d.At(r, c).bValid);
      EXPECT_EQ(d.At(r, c).x, double(c - 1));
      EXPECT_EQ(d.At(r, c).y, double(r));
    }
  }
  f.FillHoles();
  // Away from the top and bottom: right (r, 1), upper right and lower right, all at column 0.
  for (int32_t r = 1; r < rows - 1; ++r) {
    EXPECT_TRUE(f.At(r, 0).bValid);
    EXPECT_FLOAT_EQ(f.At(r, 0).x, 0.0f);
    EXPECT_FLOAT_EQ(f.At(r, 0).y, float(r));
  }
  // Top corner: right (0, 1) and lower right (1, 1) at distance 1, then right (0, 2) at distance 2.
  EXPECT_FLOAT_EQ(f.At(0, 0).x, (0.0f + 0.0f + 1.0f) / 3);
  // The three neighbours hold the sources (0, 0), (0, 1) and (1, 0) as x and y, so both means are
  // one third.
  EXPECT_FLOAT_EQ(f.At(0, 0).y, (0.0f + 1.0f + 0.0f) / 3);
  // Moved cells are left as they were.
  EXPECT_EQ(f.At(2, 3).x, 2.0f);
}

TEST(WarpMap, HoleWithFewNeighboursTakesTheirMeanOrItsOwnPosition) {
  // Everything leaves the grid except the centre pixel, which stays.
  TConstantFlow few(3, 3, 100, 0);
  // Index 4 is row 1, column 1 of the 3 x 3 grid, and 2 * 4 is its x component; its y is zero
  // already.
  few.f32[2 * 4] = 0.0f;
  TWarpMap<float> map = TWarpMap<float>::Build(few.F32(), 1.0f);
  map.FillHoles();
  // With a single valid cell, the mean of the neighbours is that cell's source (1, 1) for every
  // hole, corners included.
  for (int32_t r = 0; r < 3; ++r)
    for (int32_t c = 0; c < 3; ++c) {
      EXPECT_TRUE(map.At(r, c).bValid);
      EXPECT_EQ(map.At(r, c).x, 1.0f);
      EXPECT_EQ(map.At(r, c).y, 1.0f);
    }

  // Half of -50 moves each pixel 25 rows up, out of a grid of 4 rows. No cell is valid, so each
  // hole falls back to its own position.
  TConstantFlow none(4, 5, 0, -50);
  TWarpMap<double> empty = TWarpMap<double>::Build(none.F64(), 0.5);
  empty.FillHoles();
  for (int32_t r = 0; r < 4; ++r)
    for (int32_t c = 0; c < 5; ++c) {
      EXPECT_TRUE(empty.At(r, c).bValid);
      EXPECT_EQ(empty.At(r, c).x, double(c));
      EXPECT_EQ(empty.At(r, c).y, double(r));
    }
}

// Runs one of the two warp forms with the same constant flow forward and its opposite backward.
using WarpForm = std::function<void(TPlane&, TPlane&, const TConstantFlow&, const TConstantFlow&, double, TPlane&)>;
// Gives both warps one signature, so a test can loop over them; the single-flow entry ignores the
// backward flow.
struct TForm {
  const char* name;
  WarpForm run;
};
// The order matters: the two-column shift test picks the single-flow form as entry 0 and the
// two-flow form as entry 1.
const TForm kForms[] = {
    {"single-flow",
     [](TPlane& a, TPlane& b, const TConstantFlow& fw, const TConstantFlow&, double t, TPlane& out) {
       WarpAndBlendPlane(a.View(), b.View(), fw.F32(), t, out.View());
     }},
    {"two-flow",
     [](TPlane& a, TPlane& b, const TConstantFlow& fw, const TConstantFlow& bw, double t, TPlane& out) {
       WarpAndBlendPlane(a.View(), b.View(), fw.F64(), bw.F64(), t, out.View());
     }},
};

// Differs when row and column are swapped, so a mix-up of the axes changes the picture: (1, 2)
// gives 149 and (2, 1) gives 171.
uint8_t Texture(int32_t r, int32_t c) { return uint8_t((r * 53 + c * 31 + (r * c) % 7 * 17) % 256); }

TEST(WarpAndBlend, ZeroFlowBlendsInsideAndKeepsAAtTheEdges) {
  const int32_t rows = 6, columns = 7;
  TPlane a(rows, columns, Texture);
  TPlane b(rows, columns, [](int32_t r, int32_t c) { return uint8_t(255 - Texture(c, r)); });
  TConstantFlow zero(rows, columns, 0, 0);
  // Here w is the share of B expected at position t, which is not t itself: one third gives 0.25.
  // A negative w means that only the edges are checked for that position.
  struct Weight {
    double t, w;
  };
  for (const TForm& form : kForms)
    for (Weight wt : {Weight{0.5, 0.5}, Weight{1.0 / 3, 0.25}, Weight{2.0 / 3, 0.75}, Weight{0.95, -1}}) {
      SCOPED_TRACE(testing::Message() << form.name << " t=" << wt.t);
      TPlane out(rows, columns);
      form.run(a, b, zero, zero, wt.t, out);
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
          SCOPED_TRACE(testing::Message() << r << "," << c);
          const bool edge = r == rows - 1 || c == columns - 1;
          if (edge) {
            // On the last row or column the result is A alone, sampled just inside the plane. With
            // 7 columns x is 5.99, so column 5 counts 0.01 and column 6 counts 0.99.
            const double x = c == columns - 1 ? columns - 1.01 : c, y = r == rows - 1 ? rows - 1.01 : r;
            EXPECT_ROUNDED(out.At(r, c), Bilinear(a, x, y));
          } else if (wt.t == 0.5) {
            // The added 1 rounds halves up: 10 and 11 give 11, where plain blending would cut to
            // 10.
            EXPECT_EQ(out.At(r, c), (a.At(r, c) + b.At(r, c) + 1) / 2);
          } else if (wt.w >= 0) {
            EXPECT_ROUNDED(out.At(r, c), a.At(r, c) * (1 - wt.w) + b.At(r, c) * wt.w);
          }
        }
    }
}

TEST(WarpAndBlend, ShiftOfTwoColumnsMovesAOneColumnRight) {
  const int32_t rows = 5, columns = 8;
  // The brightest of the 8 columns is 20 + 25 * 7 = 195, so the ramp never wraps and neighbouring
  // columns differ by 25.
  auto ramp = [](int32_t c) { return uint8_t(20 + 25 * c); };
  TPlane a(rows, columns, [&](int32_t, int32_t c) { return ramp(c); });
  // B is A moved two columns right, its first columns repeating A's first.
  TPlane b(rows, columns, [&](int32_t, int32_t c) { return ramp(std::max(c - 2, 0)); });
  TConstantFlow forward(rows, columns, 2, 0), backward(rows, columns, -2, 0);

  TPlane single(rows, columns), two(rows, columns);
  // At column 3 the single-flow form blends A's column 2 (70) with B's column 3 (45) and rounds to
  // 58. The two-flow form takes B's column 4 instead, which is 70 as well, so the result is 70.
  kForms[0].run(a, b, forward, backward, 0.5, single);
  kForms[1].run(a, b, forward, backward, 0.5, two);
  // The last row is left out because it takes its value from A near the border rather than from
  // the blend.
  for (int32_t r = 0; r < rows - 1; ++r) {
    SCOPED_TRACE(r);
    // Column 0 is filled back to its own position away from the top row.
    if (r > 0) {
      EXPECT_EQ(single.At(r, 0), (a.At(r, 0) + b.At(r, 0) + 1) / 2);
    }
    for (int32_t c = 1; c < columns - 1; ++c) {
      // A moved one column right, blended with B where it is.
      EXPECT_EQ(single.At(r, c), (a.At(r, c - 1) + b.At(r, c) + 1) / 2) << c;
    }
    // Both moved halfway: A from c - 1 and B from c + 1 hold the same content.
    for (int32_t c = 1; c < columns - 2; ++c) EXPECT_EQ(two.At(r, c), a.At(r, c - 1)) << c;
  }
}

TEST(WarpAndBlend, LeavingOrUnusableFlowsBehaveAsNoMotion) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double fx, fy;
  };
  // Each flow either carries the pixels off the plane or is no usable number. The last case still
  // exceeds the int32_t range after scaling: 6e9 * 0.4 is 2.4e9, against a limit of about 2.1e9.
  const Case cases[] = {
      {"all right out", 1000, 0}, {"all up out", 0, -1000}, {"NaN", nan, nan},         {"NaN rows", 0, nan},
      {"+inf", inf, 0},           {"-inf", 0, -inf},        {"huge", 1e30, -1e30},      {"beyond int", 6e9, -6e9},
  };
  for (int32_t rows : {2, 3, 9})
    for (int32_t columns : {2, 5}) {
      TPlane a(rows, columns, Texture), b(rows, columns, [](int32_t r, int32_t c) { return Texture(c + 3, r); });
      TConstantFlow zero(rows, columns, 0, 0);
      for (const TForm& form : kForms) {
        TPlane still(rows, columns);
        // The reference is the same form with zero flow, so the test needs no expected pixel
        // values and stays exact to the byte.
        form.run(a, b, zero, zero, 0.4, still);
        for (const Case& c : cases) {
          SCOPED_TRACE(testing::Message() << form.name << " " << rows << "x" << columns << " " << c.name);
          TConstantFlow flow(rows, columns, c.fx, c.fy);
          TPlane out(rows, columns);
          form.run(a, b, flow, flow, 0.4, out);
          EXPECT_EQ(out.bytes, still.bytes);
        }
      }
    }
}

TEST(WarpAndBlend, PlanesOfOneRowOrColumnCopyA) {
  struct Size {
    int32_t rows, columns;
  };
  for (Size s : {Size{1, 9}, Size{9, 1}, Size{1, 1}})
    for (const TForm& form : kForms) {
      SCOPED_TRACE(testing::Message() << form.name << " " << s.rows << "x" << s.columns);
      // B is a constant 7 and the flow is not zero, so a contribution from either would make the
      // output differ from A.
      TPlane a(s.rows, s.columns, Texture), b(s.rows, s.columns, [](int32_t, int32_t) { return uint8_t(7); });
      TConstantFlow flow(s.rows, s.columns, 0.7, -0.3);
      TPlane out(s.rows, s.columns);
      form.run(a, b, flow, flow, 0.5, out);
      EXPECT_EQ(out.bytes, a.bytes);
    }
}

TEST(WarpAndBlend, RejectsMismatchedSizes) {
  // Each call below gets exactly one argument of the wrong size: a flow one column short, or a
  // plane one row short. The second call has a fitting forward flow, so the backward flow must be
  // checked on its own.
  TPlane a(4, 4, Texture), b(4, 4, Texture), out(4, 4), small(3, 4);
  TConstantFlow flow(4, 4, 0, 0), wrong(4, 3, 0, 0);
  EXPECT_THROW(WarpAndBlendPlane(a.View(), b.View(), wrong.F32(), 0.5, out.View()), std::invalid_argument);
  EXPECT_THROW(WarpAndBlendPlane(a.View(), b.View(), flow.F64(), wrong.F64(), 0.5, out.View()), std::invalid_argument);
  EXPECT_THROW(WarpAndBlendPlane(a.View(), small.View(), flow.F32(), 0.5, out.View()), std::invalid_argument);
  EXPECT_THROW(WarpAndBlendPlane(a.View(), b.View(), flow.F32(), 0.5, small.View()), std::invalid_argument);
}

}  // namespace
