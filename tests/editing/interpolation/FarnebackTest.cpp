/*
 * Holds TFarnebackOpticalFlow to a reference built in the test: OpenCV's Farneback flow on compact
 * plane copies, followed by WarpAndBlendPlane, must give the same bytes. Each geometry runs with
 * and without row padding, which must not influence the picture. Input frames are drawn from a
 * formula, so a moved frame needs no resampling. Further tests cover empty requests, mismatched
 * sizes and frames too small for a meaningful flow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>
#include <vector>

#include "editing/interpolation/FrameWarp.h"
#include "editing/interpolation/OpticalFlow.h"

namespace {

using FramePtr = std::shared_ptr<TQelYUVImage>;

// Paddings are extra bytes per row and count only when MakeFrame is called with padded set.
struct TGeometry {
  const char* name;
  uint32_t width, height, yPadding, uvPadding;
};

// Chroma widths 99 and 683; odd paddings so that no row starts aligned.
const TGeometry kGeometries[] = {
    {"198 wide", 198, 48, 13, 7},
    {"1366 wide", 1366, 36, 5, 3},
    {"odd size", 199, 41, 1, 9},
};

// Borrowed view of one plane; step is the distance between rows in bytes and includes any padding.
struct TPlaneRef {
  uint8_t* bytes;
  int32_t rows, columns;
  size_t step;
};

// Plane 0 is Y, 1 is U, 2 is V. Chroma sizes round down, so 199x41 has chroma planes of 99x20. The
// bytes stay writable although the frame is const.
TPlaneRef PlaneOf(const TQelYUVImage& f, int p) {
  const int32_t w = int32_t(p ? f.ui32Width / 2 : f.ui32Width), h = int32_t(p ? f.ui32Height / 2 : f.ui32Height);
  uint8_t* bytes = p == 0 ? f.pY : p == 1 ? f.pU : f.pV;
  return {bytes, h, w, p ? f.ui32UVStride : f.ui32YStride};
}

// Smooth texture moved by (dx, dy) pixels, different per plane, so that the flow is well defined.
uint8_t Texture(int p, double r, double c, double dx, double dy) {
  // Subtracting the shift moves content forward: with dx = 2.5, column 10 shows what the unmoved
  // texture has at 7.5. Shifts count in each plane's own pixels and are not halved for chroma.
  // Values stay within 128 ± 100.
  const double x = c - dx, y = r - dy, k = p ? 2.0 : 1.0;
  const double v = 128 + 55 * std::sin(x * 0.23 * k + y * 0.04 + p) + 45 * std::cos(y * 0.19 * k - x * 0.05);
  return uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
}

FramePtr MakeFrame(const TGeometry& g, bool padded, double dx, double dy) {
  const uint32_t ys = g.width + (padded ? g.yPadding : 0), uvs = g.width / 2 + (padded ? g.uvPadding : 0);
  auto f = std::make_shared<TQelYUVImage>(g.width, g.height, ys, uvs);
  // Fills the padding with a nonzero pattern first, so code that reads past a row's end would pick
  // up foreign values.
  std::memset(f->pBuffer, 0xA5, size_t(g.height) * (ys + uvs));
  for (int p = 0; p < 3; ++p) {
    const TPlaneRef pl = PlaneOf(*f, p);
    for (int32_t r = 0; r < pl.rows; ++r)
      for (int32_t c = 0; c < pl.columns; ++c) pl.bytes[r * pl.step + c] = Texture(p, r, c, dx, dy);
  }
  return f;
}

// A compact copy of a frame's plane.
cv::Mat CompactCopy(const TQelYUVImage& f, int p) {
  // The clone owns its memory and drops the padding, so it stays valid independently of the frame.
  const TPlaneRef pl = PlaneOf(f, p);
  return cv::Mat(pl.rows, pl.columns, CV_8UC1, pl.bytes, pl.step).clone();
}

// Shares the matrix's memory, so the matrix must outlive the view and receives what is written
// through it.
TPlaneView ViewOf(cv::Mat& m) { return {m.rows, m.cols, m.step[0], m.data}; }

// Sizes are compared first because OpenCV cannot compare matrices of different shapes; two empty
// planes of equal size count as the same.
bool SameBytes(const cv::Mat& x, const cv::Mat& y) {
  return x.size() == y.size() && (x.empty() || cv::countNonZero(x != y) == 0);
}

const double kPositions[] = {0.3, 0.7};

TEST(Farneback, PicturesFollowOpenCVFlowsOnCompactPlanes) {
  for (const TGeometry& g : kGeometries) {
    SCOPED_TRACE(g.name);
    auto aCompact = MakeFrame(g, false, 0, 0), bCompact = MakeFrame(g, false, 2.5, 1.0);
    auto aPadded = MakeFrame(g, true, 0, 0), bPadded = MakeFrame(g, true, 2.5, 1.0);
    ASSERT_EQ(PlaneOf(*aCompact, 1).columns, int32_t(g.width / 2));

    std::vector<TInterpolatedFrame> compactRequest, paddedRequest;
    for (double t : kPositions) {
      compactRequest.push_back({t, MakeFrame(g, false, 0, 0)});
      paddedRequest.push_back({t, MakeFrame(g, true, 0, 0)});
    }
    const size_t paddedSize = size_t(g.height) * (aPadded->ui32YStride + aPadded->ui32UVStride);
    // Overwrites the texture drawn by MakeFrame with a value other than the inputs' 0xA5, so
    // padding copied over from an input would be noticed too.
    for (auto& e : paddedRequest) std::memset(e.pFrame->pBuffer, 0x3C, paddedSize);

    TFarnebackOpticalFlow farneback;
    ASSERT_TRUE(farneback.InterpolateFramesYUV(*aCompact, *bCompact, compactRequest));
    ASSERT_TRUE(farneback.InterpolateFramesYUV(*aPadded, *bPadded, paddedRequest));

    for (int p = 0; p < 3; ++p) {
      SCOPED_TRACE(testing::Message() << "plane " << p);
      cv::Mat a = CompactCopy(*aCompact, p), b = CompactCopy(*bCompact, p);
      cv::Mat flow;
      // The match is byte for byte, so these parameters have to stay equal to the ones the class
      // uses.
      cv::calcOpticalFlowFarneback(a, b, flow, 0.5, 3, 25, 3, 5, 1.1, 0);
      ASSERT_EQ(flow.type(), CV_32FC2);
      // step1 counts floats, not bytes: a 198-pixel row of x, y pairs has 396. The field only
      // points into flow, which must stay alive while it is used.
      const TFlowFieldF32 field{flow.rows, flow.cols, flow.step1(), flow.ptr<float>()};
      cv::Mat black(a.size(), CV_8UC1, cv::Scalar(0)), white(a.size(), CV_8UC1, cv::Scalar(255));

      for (size_t k = 0; k < std::size(kPositions); ++k) {
        SCOPED_TRACE(testing::Message() << "t=" << kPositions[k]);
        cv::Mat expected(a.size(), CV_8UC1);
        WarpAndBlendPlane(ViewOf(a), ViewOf(b), field, kPositions[k], ViewOf(expected));
        const cv::Mat compactOut = CompactCopy(*compactRequest[k].pFrame, p);
        const cv::Mat paddedOut = CompactCopy(*paddedRequest[k].pFrame, p);
        EXPECT_TRUE(SameBytes(compactOut, expected));
        EXPECT_TRUE(SameBytes(paddedOut, compactOut));
        // The moved content is visible: the picture is neither frame.
        EXPECT_FALSE(SameBytes(compactOut, a));
        EXPECT_FALSE(SameBytes(compactOut, b));

        // Whatever B holds, the last column and the last row come out the same.
        cv::Mat withBlack(a.size(), CV_8UC1), withWhite(a.size(), CV_8UC1);
        // Replaces B with the two extreme values while keeping the flow. If B had any weight along
        // the edge, black and white would pull the result apart.
        WarpAndBlendPlane(ViewOf(a), ViewOf(black), field, kPositions[k], ViewOf(withBlack));
        WarpAndBlendPlane(ViewOf(a), ViewOf(white), field, kPositions[k], ViewOf(withWhite));
        const cv::Rect edges[] = {cv::Rect(a.cols - 1, 0, 1, a.rows), cv::Rect(0, a.rows - 1, a.cols, 1)};
        for (const cv::Rect& edge : edges) {
          EXPECT_TRUE(SameBytes(compactOut(edge), withBlack(edge)));
          EXPECT_TRUE(SameBytes(compactOut(edge), withWhite(edge)));
        }
      }
    }

    // Padding of the padded pictures is untouched.
    for (auto& e : paddedRequest) {
      const TQelYUVImage& f = *e.pFrame;
      for (int p = 0; p < 3; ++p) {
        // In the 199-wide geometry this is a single byte per Y row (stride 200) and nine per
        // chroma row (99 to 107).
        const TPlaneRef pl = PlaneOf(f, p);
        for (int32_t r = 0; r < pl.rows; ++r)
          for (size_t c = size_t(pl.columns); c < pl.step; ++c) ASSERT_EQ(pl.bytes[r * pl.step + c], 0x3C);
      }
    }
  }
}

TEST(Farneback, EmptyRequestReturnsTrue) {
  const TGeometry g{"empty", 40, 20, 0, 0};
  auto a = MakeFrame(g, false, 0, 0), b = MakeFrame(g, false, 1, 0);
  EXPECT_TRUE(TFarnebackOpticalFlow().InterpolateFramesYUV(*a, *b, {}));
}

TEST(Farneback, RejectsFramesOfDifferentSizes) {
  auto a = MakeFrame({"a", 40, 20, 0, 0}, false, 0, 0), b = MakeFrame({"b", 42, 20, 0, 0}, false, 0, 0);
  // Frame a also serves as the output. It matches itself, so the width of b, 42 against 40, is the
  // only cause for the exception.
  EXPECT_THROW(TFarnebackOpticalFlow().InterpolateFramesYUV(*a, *b, {{0.5, a}}), std::invalid_argument);
}

// Tiny frames compute without failing; planes of one row or column keep A's bytes.
TEST(Farneback, TinyFramesWork) {
  const TGeometry geometries[] = {{"1x1", 1, 1, 0, 0}, {"2x2", 2, 2, 1, 1}, {"5x1", 5, 1, 0, 0},
                                  {"1x5", 1, 5, 0, 0}, {"3x2", 3, 2, 2, 0}};
  for (const TGeometry& g : geometries) {
    SCOPED_TRACE(g.name);
    // The output starts with a different texture, so finding A's bytes means they were written: in
    // the 1x1 case Y begins at 106 and must become 173.
    auto a = MakeFrame(g, true, 0, 0), b = MakeFrame(g, true, 3, 1), out = MakeFrame(g, true, 9, 9);
    ASSERT_TRUE(TFarnebackOpticalFlow().InterpolateFramesYUV(*a, *b, {{0.5, out}}));
    for (int p = 0; p < 3; ++p) {
      const TPlaneRef pl = PlaneOf(*a, p);
      // Applies per plane, not per frame: 2x2 and 3x2 have an ordinary Y plane but chroma of a
      // single pixel.
      if (pl.rows < 2 || pl.columns < 2) {
        EXPECT_TRUE(SameBytes(CompactCopy(*out, p), CompactCopy(*a, p))) << p;
      }
    }
  }
}

}  // namespace
