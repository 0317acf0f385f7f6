/*
 * Checks Brox optical flow from its numerical operators up to whole interpolated YUV frames. The
 * operator tests compare against closed forms such as planes, cubics and bilinear functions, where
 * the right answer is known at each checked pixel. The flow tests build a seeded texture, move it
 * with a 2x3 matrix and take the true flow from that same matrix, so picture and reference cannot
 * drift apart. The frame tests put such textures into padded frames, run the interpolator and look
 * at both the pictures and the bytes beside them. Seeds are fixed because several bounds are
 * measured values with a small allowance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video.hpp>
#include <stdexcept>
#include <vector>

#include "editing/interpolation/FlowImage.h"
#include "editing/interpolation/OpticalFlow.h"

namespace {

// Smoothed uniform noise stretched to 16 .. 240: texture at every scale the pyramid visits.
cv::Mat Texture(int width, int height, uint64_t seed, double sigma) {
  // Chroma of a one-pixel-wide or one-row frame has no pixels, and GaussianBlur rejects an empty
  // matrix, so an empty plane of the requested shape is returned before any filtering.
  if (width < 1 || height < 1) return cv::Mat(height, width, CV_8U);
  cv::Mat noise(height, width, CV_32F);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
  // A zero kernel size lets OpenCV derive the kernel from sigma, so a larger sigma gives coarser
  // texture without further changes.
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT101);
  cv::Mat out;
  // Blurring shrinks the range of the noise, so the stretch has to come after it; otherwise the
  // contrast would depend on sigma.
  cv::normalize(noise, noise, 16.0, 240.0, cv::NORM_MINMAX);
  noise.convertTo(out, CV_8U);
  return out;
}

// Content at p in src lands at M p in the result.
cv::Mat Warp(const cv::Mat& src, const cv::Mat& M) {
  cv::Mat out;
  // Without WARP_INVERSE_MAP, warpAffine inverts M itself. That is what makes M a forward motion
  // and lets the error functions use the same matrix as ground truth.
  cv::warpAffine(src, out, M, src.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT101);
  return out;
}

// Forward motion in pixels, x to the right and y down: (2.5, -1.25) moves content right by 2.5 and
// up by 1.25. The elements are doubles because MeanEndpointError reads them with at<double>.
cv::Mat ShiftMatrix(double dx, double dy) { return (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy); }

// Passes the row step along with the size, so a matrix whose rows are not contiguous would load
// correctly too.
Image ToImage(const cv::Mat& plane) {
  Image img;
  img.LoadFromPlane(plane.data, plane.cols, plane.rows, plane.step);
  return img;
}

// Displacement in pixels from the first image to the second, one single-channel image per axis,
// both of the same size.
struct TFlow {
  Image vx, vy;
};

// Runs the full pyramid on two 8-bit planes. The defaults are the shipped step counts; the
// accuracy test raises them through the last three parameters, while the other settings stay fixed
// so that results remain comparable.
TFlow Brox(const cv::Mat& a, const cv::Mat& b, int outer = 1, int inner = 1, int solver = 1) {
  TFlow f;
  OpticalFlow::EstimateFlow(f.vx, f.vy, ToImage(a), ToImage(b), 0.01, 0.75, 30, outer, inner, solver);
  return f;
}

// Mean endpoint error over the pixels at least margin away from the borders.
template <typename Get>
double MeanEndpointError(int width, int height, int margin, const cv::Mat& M, Get flowAt) {
  // The true flow at column j, row i is M p - p. For a shift of (2.5, -1.25) the x part at j = 10
  // is 10 + 2.5 - 10 = 2.5. The margin must leave at least one pixel, since the sum is divided by
  // the count.
  double sum = 0.0;
  int count = 0;
  for (int i = margin; i < height - margin; ++i)
    for (int j = margin; j < width - margin; ++j) {
      const double tx = M.at<double>(0, 0) * j + M.at<double>(0, 1) * i + M.at<double>(0, 2) - j;
      const double ty = M.at<double>(1, 0) * j + M.at<double>(1, 1) * i + M.at<double>(1, 2) - i;
      double fx, fy;
      flowAt(i, j, fx, fy);
      sum += std::hypot(fx - tx, fy - ty);
      ++count;
    }
  return sum / count;
}

// OpenCV's dense flows are CV_32FC2 with the x displacement in channel 0 and y in channel 1.
double EndpointErrorOf(const cv::Mat& flow, const cv::Mat& M, int margin) {
  return MeanEndpointError(flow.cols, flow.rows, margin, M, [&](int i, int j, double& fx, double& fy) {
    const cv::Vec2f v = flow.at<cv::Vec2f>(i, j);
    fx = v[0];
    fy = v[1];
  });
}

// Same measure for the two-image flow; At takes the row first, then the column, whereas the Image
// constructor takes width before height.
double EndpointErrorOf(const TFlow& flow, const cv::Mat& M, int margin) {
  return MeanEndpointError(flow.vx.i32Width, flow.vx.i32Height, margin, M, [&](int i, int j, double& fx, double& fy) {
    fx = flow.vx.At(i, j);
    fy = flow.vy.At(i, j);
  });
}

// Two properties fix the operator. On a quadratic with unit weights it must return the negated sum
// of second differences; on random data, f times its result must equal the weighted sum of squared
// neighbour differences. The second property makes the operator positive semidefinite for positive
// weights, which a conjugate-gradient solver relies on.
TEST(BroxLaplacian, QuadraticGivesMinusTheSecondDifferenceAndEnergyIsWeightedSquares) {
  const int w = 7, h = 6;
  Image f(w, h, 1), ones(w, h, 1), out;
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      // The second differences are 1 along x and 3 along y; the linear terms 2j and -i cancel out
      // of them.
      f.At(i, j) = 0.5 * j * j + 1.5 * i * i + 2.0 * j - i;
      ones.At(i, j) = 1.0;
    }
  OpticalFlow::Laplacian(out, f, ones);
  // Away from the borders: -(f'' along x) - (f'' along y) = -(1 + 3).
  for (int i = 1; i < h - 1; ++i)
    for (int j = 1; j < w - 1; ++j) EXPECT_NEAR(out.At(i, j), -4.0, 1e-12) << i << "," << j;

  Image g(w, h, 1);
  cv::RNG rng(3);
  for (int k = 0; k < f.i32ElementCount; ++k) {
    f.pData[k] = rng.uniform(-1.0, 1.0);
    // Weights stay strictly positive and vary per pixel, so taking a weight from the wrong
    // neighbour changes the energy.
    g.pData[k] = rng.uniform(0.1, 2.0);
  }
  OpticalFlow::Laplacian(out, f, g);
  double fLf = 0.0, energy = 0.0;
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      fLf += f.At(i, j) * out.At(i, j);
      // Each difference is weighted by its left or upper pixel, and pairs reaching past the border
      // are left out. Border handling is therefore tested as well, since the sum covers the whole
      // image.
      if (j + 1 < w) energy += g.At(i, j) * std::pow(f.At(i, j + 1) - f.At(i, j), 2);
      if (i + 1 < h) energy += g.At(i, j) * std::pow(f.At(i + 1, j) - f.At(i, j), 2);
    }
  EXPECT_NEAR(fLf, energy, 1e-12);
}

TEST(BroxLaplacian, SizeMismatchPrintsAndLeavesZero) {
  // The widths 5 and 4 differ. The output starts with another size and a nonzero value, so the
  // zeros found at the end must have been written by the call.
  Image f(5, 4, 1), g(4, 4, 1), out(2, 2, 1);
  for (int k = 0; k < f.i32ElementCount; ++k) f.pData[k] = k * k;
  for (int k = 0; k < g.i32ElementCount; ++k) g.pData[k] = 1.0;
  out.pData[0] = 3.0;
  testing::internal::CaptureStdout();
  OpticalFlow::Laplacian(out, f, g);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error in image dimension matching OpticalFlow::Laplacian()!\n");
  for (int k = 0; k < out.i32ElementCount; ++k) EXPECT_EQ(out.pData[k], 0.0);
}

// The warped value at p is the second image sampled at p + flow, as long as that point lies within
// [0, w-1] x [0, h-1] with both ends included; beyond it the first image's own pixel is kept.
TEST(BroxWarpImage, InsideTakesTheSecondImageOutsideTheFirst) {
  const int w = 6, h = 4, channels = 2;
  Image first(w, h, channels), second(w, h, channels);
  auto linear = [](double x, double y, int c) { return 10.0 * x + y + 1000.0 * c; };  // bilinear is exact on it
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      for (int c = 0; c < channels; ++c) {
        // The first image holds only negative values and the second only values from 0 up, so a
        // pixel taken from the wrong source cannot pass.
        first.At(i, j, c) = -1.0 - c;
        second.At(i, j, c) = linear(j, i, c);
      }
  // Flows are functions of row and column, so a case can aim all pixels at one spot. With 5 - j
  // and 3 - i each sample lands exactly on the corner (5, 3) and reads 53 in channel 0; adding
  // 1e-9 to x already switches to the first image.
  struct Case {
    const char* name;
    double (*vx)(int i, int j);
    double (*vy)(int i, int j);
  } cases[] = {
      {"right by 1.5", [](int, int) { return 1.5; }, [](int, int) { return 0.0; }},
      {"up by 0.75", [](int, int) { return 0.0; }, [](int, int) { return -0.75; }},
      {"exactly onto the last column and row", [](int, int j) { return 5.0 - j; }, [](int i, int) { return 3.0 - i; }},
      {"just past the last column", [](int, int j) { return 5.0 - j + 1e-9; }, [](int, int) { return 0.0; }},
      {"left past column 0", [](int, int) { return -0.5; }, [](int, int) { return 0.25; }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Image vx(w, h, 1), vy(w, h, 1), out;
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) {
        vx.At(i, j) = cs.vx(i, j);
        vy.At(i, j) = cs.vy(i, j);
      }
    OpticalFlow::WarpImage(out, first, second, vx, vy);
    ASSERT_TRUE(out.SameDimensions(first));
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) {
        // The expected source is worked out per pixel, since one case can mix both. Moving right
        // by 1.5 takes column 3 to 4.5, which is inside, but column 4 to 5.5, which is past the
        // last column 5.
        const double x = j + cs.vx(i, j), y = i + cs.vy(i, j);
        const bool inside = x >= 0 && x <= w - 1 && y >= 0 && y <= h - 1;
        for (int c = 0; c < channels; ++c)
          EXPECT_NEAR(out.At(i, j, c), inside ? linear(x, y, c) : -1.0 - c, 1e-9) << i << "," << j << "," << c;
      }
  }
}

TEST(BroxFeatures, FeatureImageHoldsTheLevelAndItsFivePointDerivatives) {
  const int n = 9;
  Image level(n, n, 1), features;
  // Cubic in x and quadratic in y, so the derivatives are 0.03 j² and -0.4 i + 3; at j = 4 the x
  // derivative is 0.48. The differing shapes expose swapped axes.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) level.At(i, j) = 0.01 * j * j * j - 0.2 * i * i + 3.0 * i;
  OpticalFlow::BuildFeatureImage(features, level);
  ASSERT_EQ(features.i32Channels, 3);
  ASSERT_EQ(features.i32Width, n);
  // The kernel reaches two pixels to either side, so the two outermost rows and columns depend on
  // border handling and are skipped.
  for (int i = 2; i < n - 2; ++i)  // the five-point kernel is exact on cubics away from the borders
    for (int j = 2; j < n - 2; ++j) {
      EXPECT_DOUBLE_EQ(features.At(i, j, 0), level.At(i, j));
      EXPECT_NEAR(features.At(i, j, 1), 0.03 * j * j, 1e-12);
      EXPECT_NEAR(features.At(i, j, 2), -0.4 * i + 3.0, 1e-12);
    }
}

TEST(BroxFeatures, DerivativesOfAPlaneAndATimeDifference) {
  const int w = 12, h = 10;
  Image first(w, h, 3), warped(w, h, 3);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      for (int c = 0; c < 3; ++c) {
        // Each channel has its own slope and time offset: channel 2 must give Ix = 1.5, Iy = -0.75
        // and It = 0.25. Mixed-up channels would show, and so would a sign error in It, which is
        // warped minus first.
        first.At(i, j, c) = (c + 1) * (0.5 * j - 0.25 * i);
        warped.At(i, j, c) = first.At(i, j, c) + 0.125 * c;
      }
  Image Ix, Iy, It;
  OpticalFlow::ComputeDerivatives(Ix, Iy, It, first, warped);
  ASSERT_TRUE(It.SameDimensions(first));
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) {
        // Normalised smoothing keeps constants everywhere and planes away from the borders.
        EXPECT_NEAR(It.At(i, j, c), 0.125 * c, 1e-12);
        // Smoothing and differentiation both pull in neighbours, so slopes near the border are not
        // those of the plane. The 12x10 image leaves columns 4 to 7 and rows 4 to 5 to check.
        if (i >= 4 && i < h - 4 && j >= 4 && j < w - 4) {
          EXPECT_NEAR(Ix.At(i, j, c), 0.5 * (c + 1), 1e-12);
          EXPECT_NEAR(Iy.At(i, j, c), -0.25 * (c + 1), 1e-12);
        }
      }
}

// Equal inputs have no time difference, so nothing may push the flow away from zero at any size,
// including ones too small for a pyramid. The comparison has no tolerance and also catches NaN,
// for example from a division by a vanishing residual, because NaN never equals 0.
TEST(BroxFlow, IdenticalImagesGiveAnExactlyZeroFlowOfTheirSize) {
  struct Case {
    const char* name;
    int width, height;
  } cases[] = {{"256x192", 256, 192},
               {"40x30, one level", 40, 30},
               {"under the minimum", 17, 9},
               {"strip", 100, 1},
               {"one pixel", 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat tex = Texture(c.width, c.height, 11, 1.5);
    const TFlow f = Brox(tex, tex);
    ASSERT_EQ(f.vx.i32Width, c.width);
    ASSERT_EQ(f.vx.i32Height, c.height);
    ASSERT_TRUE(f.vy.SameDimensions(f.vx));
    for (int k = 0; k < f.vx.i32ElementCount; ++k) {
      ASSERT_EQ(f.vx.pData[k], 0.0) << k;
      ASSERT_EQ(f.vy.pData[k], 0.0) << k;
    }
  }
}

// One solver step per level is a steepest-descent step on a convex energy: it always lowers the error.
TEST(BroxFlow, OneLevelStepMovesTowardTheTrueShift) {
  const cv::Mat a = Texture(48, 40, 21, 3.0);
  // The shift is 0.5 px long (0.4² + 0.3² = 0.25), so the starting error of the zero flow is 0.5.
  const cv::Mat M = ShiftMatrix(0.4, -0.3);
  const cv::Mat b = Warp(a, M);
  Image F1, F2, vx(48, 40, 1), vy(48, 40, 1);
  OpticalFlow::BuildFeatureImage(F1, ToImage(a));
  OpticalFlow::BuildFeatureImage(F2, ToImage(b));
  // Under a zero flow, warping the second feature image gives that image back, so a copy is the
  // right starting value here.
  Image warped = F2;
  TFlow f;
  f.vx = vx;
  f.vy = vy;
  const double before = EndpointErrorOf(f, M, 6);
  OpticalFlow::SolveFlowLevel(warped, f.vx, f.vy, 1, 1, 1, 0.01, F1, F2);
  const double after = EndpointErrorOf(f, M, 6);
  std::printf("single level step: endpoint error %.4f -> %.4f px\n", before, after);
  EXPECT_LT(after, before);
}

// The shipped parameters (one warp, one re-linearisation, one conjugate-gradient step per level) move the
// flow only some of the way; more solver steps show the same engine reaching OpenCV's accuracy.
TEST(BroxFlow, AccuracyBesideOpenCv) {
  // The margin drops the border zone, where Warp fills in reflected content that does not follow
  // M.
  const int w = 256, h = 192, margin = 16;
  const cv::Mat a = Texture(w, h, 42, 2.0);
  const cv::Mat shift = ShiftMatrix(2.5, -1.25);
  // Unlike a shift, this motion varies over the picture: one degree moves a pixel 100 px from the
  // centre by about 1.75 px, and one at the centre not at all.
  const cv::Mat rotation = cv::getRotationMatrix2D(cv::Point2f(w / 2.0f, h / 2.0f), 1.0, 1.0);
  struct Case {
    const char* name;
    const cv::Mat* M;
    int outer, inner, solver;
    double bound;  // measured mean endpoint error (px) with a margin
  } cases[] = {
      // Measured (ours / DIS medium / Farneback / zero flow): 2.4955 / 0.0361 / 0.0448 / 2.7951,
      // 0.9265 / 0.0490 / 0.0497 / 1.2929, then 0.0531, 0.0573 and 0.0828 with more steps.
      {"shift (2.5, -1.25)", &shift, 1, 1, 1, 2.60},
      {"rotation 1 degree", &rotation, 1, 1, 1, 1.00},
      {"shift (2.5, -1.25), 10 solver steps", &shift, 1, 1, 10, 0.08},
      {"rotation 1 degree, 10 solver steps", &rotation, 1, 1, 10, 0.08},
      {"shift (2.5, -1.25), 3 warps of 3 steps", &shift, 3, 1, 3, 0.12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat b = Warp(a, *c.M);
    const double ours = EndpointErrorOf(Brox(a, b, c.outer, c.inner, c.solver), *c.M, margin);
    // Error of claiming no motion: for the shift it is the vector's length, sqrt(2.5² + 1.25²) =
    // 2.795.
    const double still = EndpointErrorOf(TFlow{Image(w, h, 1), Image(w, h, 1)}, *c.M, margin);

    cv::Mat dis, farneback;
    // The two OpenCV flows are printed for comparison only; no assertion depends on them, so a
    // different OpenCV build cannot fail the test through them.
    cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM)->calc(a, b, dis);
    cv::calcOpticalFlowFarneback(a, b, farneback, 0.5, 3, 15, 3, 5, 1.2, 0);
    std::printf("%s: mean endpoint error ours %.4f px, DIS medium %.4f px, Farneback %.4f px, zero flow %.4f px\n",
                c.name, ours, EndpointErrorOf(dis, *c.M, margin), EndpointErrorOf(farneback, *c.M, margin), still);
    // The bound catches a loss of accuracy against the measured value; the second check states the
    // minimum demand, that the flow beats standing still, even if a bound is loosened later.
    EXPECT_LT(ours, c.bound);
    EXPECT_LT(ours, still);
  }
}

// Marker for bytes that must not be written. Texture values can equal it, so it proves something
// only in the padding.
constexpr uint8_t kUntouched = 0xA5;

// Luma at full size, chroma at half size rounded down in both directions.
struct TFramePlanes {
  cv::Mat y, u, v;
};

// A frame with padded rows, the picture in its planes and kUntouched in the padding.
std::shared_ptr<TQelYUVImage> MakeFrame(int width, int height, int yPadding, int uvPadding,
                                        const TFramePlanes* planes) {
  auto frame = std::make_shared<TQelYUVImage>(width, height, width + yPadding, width / 2 + uvPadding);
  // Covers the Y plane and both chroma planes, which together take at most height rows of the
  // chroma stride. A 37x21 frame with paddings 3 and 5 has strides 40 and 23, so 21 * 63 = 1323
  // bytes are set; the buffer must hold that many.
  std::fill_n(frame->pBuffer, size_t(height) * (frame->ui32YStride + frame->ui32UVStride), kUntouched);
  // Null planes leave the whole frame at the marker, which is how the output frames are made.
  if (planes) {
    // Copies row by row because source and frame have different strides; this also leaves the
    // padding bytes at the marker. A plane without rows copies nothing.
    auto put = [](const cv::Mat& m, uint8_t* dst, size_t step) {
      for (int i = 0; i < m.rows; ++i) std::copy_n(m.ptr<uint8_t>(i), m.cols, dst + size_t(i) * step);
    };
    put(planes->y, frame->pY, frame->ui32YStride);
    put(planes->u, frame->pU, frame->ui32UVStride);
    put(planes->v, frame->pV, frame->ui32UVStride);
  }
  return frame;
}

// Pairs a pointer to member with the chroma flag, so one loop can visit the three planes with the
// right size and stride for each.
struct TPlaneOf {
  const char* name;
  uint8_t* TQelYUVImage::*plane;
  bool chroma;
};
const TPlaneOf kPlanes[] = {
    {"Y", &TQelYUVImage::pY, false}, {"U", &TQelYUVImage::pU, true}, {"V", &TQelYUVImage::pV, true}};

// Wraps the frame's own memory without copying, so the frame must outlive the matrix. Halves round
// down: 37x21 gives an 18x10 chroma plane.
cv::Mat PlaneMat(const TQelYUVImage& f, const TPlaneOf& p) {
  const int w = p.chroma ? int(f.ui32Width / 2) : int(f.ui32Width);
  const int h = p.chroma ? int(f.ui32Height / 2) : int(f.ui32Height);
  return cv::Mat(h, w, CV_8U, f.*p.plane, p.chroma ? f.ui32UVStride : f.ui32YStride);
}

// Consecutive seeds give the planes different content, so a mix-up between U and V is visible.
TFramePlanes TexturePlanes(int width, int height, uint64_t seed, double sigma = 2.0) {
  return {Texture(width, height, seed, sigma), Texture(width / 2, height / 2, seed + 1, 0.75 * sigma),
          Texture(width / 2, height / 2, seed + 2, 0.75 * sigma)};
}

TEST(BroxInterpolation, IdenticalFramesGiveTheFrameAwayFromTheLastColumnAndRow) {
  struct Case {
    const char* name;
    int width, height, yPadding, uvPadding;
  } cases[] = {{"256x192 padded", 256, 192, 32, 16},
               {"odd 37x21", 37, 21, 3, 5},
               {"40x30, chroma under the minimum", 40, 30, 0, 0},
               {"6x4", 6, 4, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TFramePlanes planes = TexturePlanes(c.width, c.height, 5);
    const auto a = MakeFrame(c.width, c.height, c.yPadding, c.uvPadding, &planes);
    const auto b = MakeFrame(c.width, c.height, c.yPadding, c.uvPadding, &planes);
    std::vector<TInterpolatedFrame> request;
    for (double t : {0.25, 0.5, 0.9})
      request.push_back({t, MakeFrame(c.width, c.height, c.yPadding, c.uvPadding, nullptr)});
    TBroxOpticalFlow brox;
    ASSERT_TRUE(brox.InterpolateFramesYUV(*a, *b, request));
    for (const TInterpolatedFrame& element : request) {
      SCOPED_TRACE(element.dPosition);
      const TQelYUVImage& out = *element.pFrame;
      for (const TPlaneOf& p : kPlanes) {
        SCOPED_TRACE(p.name);
        const cv::Mat expected = PlaneMat(*a, p), got = PlaneMat(out, p);
        // Leaves out the last column and row, for which no equality is claimed. The 6x4 case still
        // has a 2x1 chroma area to compare.
        const cv::Rect inner(0, 0, expected.cols - 1, expected.rows - 1);
        EXPECT_EQ(cv::norm(expected(inner), got(inner), cv::NORM_INF), 0.0);
      }
      // Padding of the pictures is left alone.
      for (uint32_t i = 0; i < out.ui32Height; ++i)
        for (uint32_t k = out.ui32Width; k < out.ui32YStride; ++k)
          ASSERT_EQ(out.pY[i * out.ui32YStride + k], kUntouched);
      // Chroma padding starts at half the width: in the 37x21 case the columns 18 to 22 of each
      // chroma row must still hold the marker.
      for (uint32_t i = 0; i < out.ui32Height / 2; ++i)
        for (uint32_t k = out.ui32Width / 2; k < out.ui32UVStride; ++k) {
          ASSERT_EQ(out.pU[i * out.ui32UVStride + k], kUntouched);
          ASSERT_EQ(out.pV[i * out.ui32UVStride + k], kUntouched);
        }
    }
  }
}

TEST(BroxInterpolation, TinyFramesStillGetPictures) {
  struct Case {
    const char* name;
    int width, height;
  } cases[] = {
      {"2x2, chroma of one pixel", 2, 2}, {"1x1, no chroma", 1, 1}, {"5x1, chroma without rows", 5, 1}, {"3x8", 3, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Halving leaves chroma planes with no pixels at all: 1x1 gives 0x0 and 5x1 gives two columns
    // but no rows. The call has to cope with these and still return true.
    const TFramePlanes planes = TexturePlanes(c.width, c.height, 8);
    const TFramePlanes other = TexturePlanes(c.width, c.height, 9);
    const auto a = MakeFrame(c.width, c.height, 1, 1, &planes);
    const auto b = MakeFrame(c.width, c.height, 1, 1, &other);
    std::vector<TInterpolatedFrame> request{{0.5, MakeFrame(c.width, c.height, 1, 1, nullptr)}};
    TBroxOpticalFlow brox;
    EXPECT_TRUE(brox.InterpolateFramesYUV(*a, *b, request));
  }
}

TEST(BroxInterpolation, FramesThatDoNotMatchAreRefused) {
  const TFramePlanes planes = TexturePlanes(16, 8, 1);
  const auto a = MakeFrame(16, 8, 0, 0, &planes);
  const auto b = MakeFrame(16, 8, 0, 0, &planes);
  // Same picture size, but a Y stride of 20 instead of 16: equal strides are part of what makes
  // frames match.
  const auto wider = MakeFrame(16, 8, 4, 0, nullptr);
  TBroxOpticalFlow brox;
  // Throws although the request is empty, so the input frames are compared whether or not there is
  // any picture to make. The next two checks use matching inputs and put the problem, a wrong
  // stride or a null frame, in the request.
  EXPECT_THROW(brox.InterpolateFramesYUV(*a, *wider, {}), std::invalid_argument);
  EXPECT_THROW(brox.InterpolateFramesYUV(*a, *b, {{0.5, wider}}), std::invalid_argument);
  EXPECT_THROW(brox.InterpolateFramesYUV(*a, *b, {{0.5, nullptr}}), std::invalid_argument);
}

// Cuts the same margin from both planes, which must be equal in size and larger than twice the
// margin.
double Psnr(const cv::Mat& a, const cv::Mat& b, int margin) {
  const cv::Rect inner(margin, margin, a.cols - 2 * margin, a.rows - 2 * margin);
  return cv::PSNR(a(inner), b(inner));
}

// The middle of a moving texture beside the plain cross-fade of the two frames.
TEST(BroxInterpolation, MiddlePictureOfAMovingTexture) {
  const int w = 256, h = 192;
  const TFramePlanes source = TexturePlanes(w, h, 77, 1.5);
  struct Case {
    const char* name;
    double dx, dy;
    double bound[3];  // measured PSNR (dB) of Y, U, V with a margin
    double gainY;     // measured gain of Y over blending (dB) with a margin
  } cases[] = {
      // Measured: Y 29.32 (blending 28.47), U 34.50 (33.78), V 34.77 (34.00).
      {"shift (2.5, -1.25)", 2.5, -1.25, {28.8, 34.0, 34.2}, 0.4},
      // Measured: Y 41.46 (41.42), U 43.21 (47.06), V 42.50 (46.82): the one-step flow of a
      // quarter-pixel chroma shift is noisier than the shift itself.
      {"shift (1, 0.5)", 1.0, 0.5, {40.9, 42.7, 42.0}, -0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chroma planes are half size: they move by half the displacement.
    auto moved = [&](double s) {
      return TFramePlanes{Warp(source.y, ShiftMatrix(s * c.dx, s * c.dy)),
                          Warp(source.u, ShiftMatrix(s * c.dx / 2, s * c.dy / 2)),
                          Warp(source.v, ShiftMatrix(s * c.dx / 2, s * c.dy / 2))};
    };
    // End and middle are both warped straight from the source, so each is resampled once; deriving
    // the end from the middle would blur it twice.
    const TFramePlanes end = moved(1.0), middle = moved(0.5);
    const auto a = MakeFrame(w, h, 16, 8, &source);
    const auto b = MakeFrame(w, h, 16, 8, &end);
    const auto truth = MakeFrame(w, h, 16, 8, &middle);
    std::vector<TInterpolatedFrame> ours{{0.5, MakeFrame(w, h, 16, 8, nullptr)}};
    // The cross-fade writes to frames of its own, so both results exist side by side for the
    // comparison.
    std::vector<TInterpolatedFrame> blend{{0.5, MakeFrame(w, h, 16, 8, nullptr)}};
    TBroxOpticalFlow brox;
    ASSERT_TRUE(brox.InterpolateFramesYUV(*a, *b, ours));
    TSimplePixelsBlending blending;
    ASSERT_TRUE(blending.InterpolateFramesYUV(*a, *b, blend));
    for (int p = 0; p < 3; ++p) {
      SCOPED_TRACE(kPlanes[p].name);
      // Four chroma pixels cover the same picture area as eight luma pixels.
      const int margin = kPlanes[p].chroma ? 4 : 8;
      const double oursPsnr = Psnr(PlaneMat(*ours[0].pFrame, kPlanes[p]), PlaneMat(*truth, kPlanes[p]), margin);
      const double blendPsnr = Psnr(PlaneMat(*blend[0].pFrame, kPlanes[p]), PlaneMat(*truth, kPlanes[p]), margin);
      std::printf("%s, plane %s: PSNR at t = 0.5 ours %.2f dB, blending %.2f dB\n", c.name, kPlanes[p].name, oursPsnr,
                  blendPsnr);
      EXPECT_GT(oursPsnr, c.bound[p]);
      // Only luma is held against blending. The larger shift must win by 0.4 dB (measured 29.32 -
      // 28.47 = 0.85); the small one may fall behind by up to 0.5 dB.
      if (p == 0) {
        EXPECT_GT(oursPsnr - blendPsnr, c.gainY);
      }
    }
  }
}

}  // namespace
