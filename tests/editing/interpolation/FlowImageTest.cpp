/*
 * Checks the image and pyramid classes of the flow code numerically, either against values worked
 * out by hand or against OpenCV run on the same input. The comparisons with OpenCV start from a
 * seeded random matrix, which is copied into an Image for the filter under test while OpenCV
 * filters the matrix itself; the largest difference must stay below 1e-12. Ramps, planes and
 * constant images cover the operations whose exact result can be written down. The pyramid tests
 * build on the smoothing and resizing tested before them, so a failure there can show up as wrong
 * levels too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "editing/interpolation/FlowImage.h"

namespace {

Image FromMat(const cv::Mat& m) {
  // Converting to double first lets the rows be copied without a cast. The copy goes row by row
  // because a cv::Mat may have padding between rows, whereas the Image is filled as interleaved
  // channels from the start of each row.
  cv::Mat d;
  m.convertTo(d, CV_64F);
  Image out(d.cols, d.rows, d.channels());
  for (int i = 0; i < d.rows; ++i) std::copy_n(d.ptr<double>(i), size_t(d.cols) * d.channels(), &out.At(i, 0));
  return out;
}

cv::Mat RandomMat(int width, int height, int channels, uint64_t seed) {
  cv::Mat m(height, width, CV_64FC(channels));
  // The fixed seed makes the input the same on each run, so a failure can be repeated.
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, -1.0, 1.0);
  return m;
}

double MaxDifference(const Image& ours, const cv::Mat& reference) {
  // These are EXPECT checks because ASSERT needs a function returning void. They don't stop the
  // function, and the loop below takes its bounds from the reference. Elements lie at (row * width
  // + column) * channels + channel.
  EXPECT_EQ(ours.i32Width, reference.cols);
  EXPECT_EQ(ours.i32Height, reference.rows);
  EXPECT_EQ(ours.i32Channels, reference.channels());
  double worst = 0.0;
  for (int i = 0; i < reference.rows; ++i)
    for (int k = 0; k < reference.cols * reference.channels(); ++k)
      worst = std::max(worst, std::abs(ours.pData[size_t(i) * reference.cols * reference.channels() + k] -
                                       reference.ptr<double>(i)[k]));
  return worst;
}

TEST(FlowImage, ResizeByFactorSamplesTheLastPositionOnTheLastPixel) {
  Image ramp(4, 4, 1);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) ramp.At(i, j) = 10.0 * j;
  Image out;
  // An output pixel j samples the input at (j + 1) / 0.75 - 1. For j = 0, 1, 2 that is 1/3, 5/3
  // and 3, and since the ramp rises by 10 per pixel the results are 10/3, 50/3 and 30.
  ramp.ResizeByFactor(out, 0.75);
  ASSERT_EQ(out.i32Width, 3);
  ASSERT_EQ(out.i32Height, 3);
  const double expected[3] = {10.0 / 3.0, 50.0 / 3.0, 30.0};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(out.At(i, j), expected[j], 1e-12) << i << "," << j;
}

// Bilinear sampling reproduces a plane exactly, so the resized image is the plane at the mapped positions.
TEST(FlowImage, ResizeToMapsPixelsOntoTheOldGridWithLimitedPositions) {
  // The width shrinks and the height grows, so both directions of scaling run in one call. With H
  // / h = 1.5 the first row maps to 1 / 1.5 - 1 = -1/3 and is limited to 0, while the last maps to
  // 9 / 1.5 - 1 = 5, the last old row.
  const int w = 8, h = 6, W = 5, H = 9;
  auto plane = [](double x, double y) { return 2.0 * x - 3.0 * y + 1.0; };
  Image img(w, h, 2);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      img.At(i, j, 0) = plane(j, i);
      // The negated second channel would expose channels being mixed or read at the wrong stride.
      img.At(i, j, 1) = -plane(j, i);
    }
  img.ResizeTo(W, H);
  ASSERT_EQ(img.i32Width, W);
  ASSERT_EQ(img.i32Height, H);
  ASSERT_EQ(img.i32Channels, 2);
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      const double x = std::clamp((j + 1) / (double(W) / w) - 1.0, 0.0, w - 1.0);
      const double y = std::clamp((i + 1) / (double(H) / h) - 1.0, 0.0, h - 1.0);
      EXPECT_NEAR(img.At(i, j, 0), plane(x, y), 1e-12) << i << "," << j;
      EXPECT_NEAR(img.At(i, j, 1), -plane(x, y), 1e-12) << i << "," << j;
    }
}

TEST(FlowImage, DerivativesOfARamp) {
  struct Case {
    const char* name;
    bool alongRows;
    bool fivePoint;
    std::vector<double> expected;
  };
  // The five-point values follow from (-8 a + 8 b + c - d) / 12, with a and b the near neighbours,
  // c and d the far ones, and borders replicated. On the ramp 0..5, position 0 gives (8 - 2) / 12
  // = 0.5 and position 1 gives (16 - 3) / 12 = 13/12. The forward difference has no next sample at
  // the end and yields 0 there.
  const Case cases[] = {
      {"five-point x", true, true, {0.5, 13.0 / 12, 1, 1, 13.0 / 12, 0.5}},
      {"five-point y", false, true, {0.5, 13.0 / 12, 1, 1, 13.0 / 12, 0.5}},
      {"forward x", true, false, {1, 1, 1, 1, 1, 0}},
      {"forward y", false, false, {1, 1, 1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Six samples along the axis, three across it, two channels (the second the ramp doubled).
    Image ramp(c.alongRows ? 6 : 3, c.alongRows ? 3 : 6, 2);
    for (int i = 0; i < ramp.i32Height; ++i)
      for (int j = 0; j < ramp.i32Width; ++j) {
        ramp.At(i, j, 0) = c.alongRows ? j : i;
        ramp.At(i, j, 1) = 2.0 * (c.alongRows ? j : i);
      }
    // The output starts with the wrong size and a stray value, so the call has to resize it and
    // overwrite what it held.
    Image out(1, 1, 1);
    out.At(0, 0) = 99.0;
    if (c.alongRows)
      ramp.DerivativeX(out, c.fivePoint);
    else
      ramp.DerivativeY(out, c.fivePoint);
    ASSERT_TRUE(out.SameDimensions(ramp));
    for (int i = 0; i < ramp.i32Height; ++i)
      for (int j = 0; j < ramp.i32Width; ++j) {
        const double e = c.expected[size_t(c.alongRows ? j : i)];
        EXPECT_NEAR(out.At(i, j, 0), e, 1e-12);
        EXPECT_NEAR(out.At(i, j, 1), 2.0 * e, 1e-12);
      }
  }
}

TEST(FlowImage, Smooth3x3KeepsAConstantImageAndMatchesAReplicatedBorderFilter) {
  Image flat(5, 4, 3);
  // The three channels hold 0.37, 1.37 and 2.37. A kernel whose weights don't sum to 1, or one
  // that reads a neighbouring channel, would change them.
  for (int k = 0; k < flat.i32ElementCount; ++k) flat.pData[k] = 0.37 + (k % 3);
  Image out;
  flat.Smooth3x3(3.0, out);
  ASSERT_TRUE(out.SameDimensions(flat));
  for (int k = 0; k < out.i32ElementCount; ++k) EXPECT_NEAR(out.pData[k], flat.pData[k], 1e-14) << k;

  for (double weight : {3.0, 1.5}) {
    SCOPED_TRACE(weight);
    const cv::Mat src = RandomMat(9, 7, 2, 5);
    // Dividing by weight + 2 normalises the kernel; a weight of 3 gives 0.2, 0.6, 0.2. Applying it
    // along both axes builds the 3x3 reference.
    cv::Mat side = (cv::Mat_<double>(3, 1) << 1, weight, 1) / (weight + 2.0);
    cv::Mat reference;
    cv::sepFilter2D(src, reference, CV_64F, side, side, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    Image img = FromMat(src);
    img.Smooth3x3(weight, img);  // in place
    EXPECT_LT(MaxDifference(img, reference), 1e-12);
  }
}

TEST(FlowImage, SeparableFiltersMatchOpenCvWithReplicatedBorders) {
  const cv::Mat src = RandomMat(13, 11, 3, 7);
  const Image img = FromMat(src);
  const double kernel[5] = {0.1, -0.3, 0.6, 0.25, 0.35};  // not symmetric: checks the correlation order
  // The Mat constructor takes a non-const pointer and wraps the array without copying it, so the
  // kernel must outlive k. The filter calls only read it.
  const cv::Mat k(5, 1, CV_64F, const_cast<double*>(kernel));
  const cv::Mat one = (cv::Mat_<double>(1, 1) << 1.0);

  // The one-element kernel leaves its axis untouched, so each reference is filtered along a single
  // direction. The 2 passed to FilterRows and FilterColumns is the half size of the 5 taps.
  cv::Mat rows, columns;
  cv::sepFilter2D(src, rows, CV_64F, k, one, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  cv::sepFilter2D(src, columns, CV_64F, one, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  Image out;
  img.FilterRows(out, kernel, 2);
  EXPECT_LT(MaxDifference(out, rows), 1e-12);
  img.FilterColumns(out, kernel, 2);
  EXPECT_LT(MaxDifference(out, columns), 1e-12);

  for (double sigma : {0.7, 1.3333333333333333}) {
    SCOPED_TRACE(sigma);
    // The window reaches three sigmas, cut to a whole number: 0.7 gives int(2.1) = 2 and so a 5x5
    // kernel. OpenCV gets the size explicitly, since it would otherwise choose its own.
    const int half = int(3 * sigma);
    cv::Mat gauss;
    cv::GaussianBlur(src, gauss, cv::Size(2 * half + 1, 2 * half + 1), sigma, sigma, cv::BORDER_REPLICATE);
    img.SmoothGaussian(out, sigma, half);
    EXPECT_LT(MaxDifference(out, gauss), 1e-12);
  }
  img.SmoothGaussian(out, 0.33, 0);
  EXPECT_EQ(MaxDifference(out, src), 0.0);  // half size 0 copies
}

TEST(FlowImage, ChannelMeanAndInterpolateAt) {
  Image img(2, 2, 3);
  // Pixel p sits at row p / 2, column p % 2, so channel 0 holds 0, 10 in the first row and 20, 30
  // in the second.
  for (int p = 0; p < 4; ++p)
    for (int c = 0; c < 3; ++c) img.pData[p * 3 + c] = 10.0 * p + c;  // mean of a pixel: 10 p + 1
  Image mean;
  img.ChannelMean(mean);
  ASSERT_EQ(mean.i32Channels, 1);
  for (int p = 0; p < 4; ++p) EXPECT_DOUBLE_EQ(mean.pData[p], 10.0 * p + 1.0);

  struct Case {
    const char* name;
    double x, y, expected;  // channel 0: 10 (2 row + column) spread bilinearly
  } cases[] = {
      {"centre", 0.5, 0.5, 15.0},      {"on a pixel", 1.0, 0.0, 10.0},          {"last pixel", 1.0, 1.0, 30.0},
      {"negative x", -0.7, 0.25, 5.0}, {"beyond the last row", 0.5, 3.0, 25.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double pixel[3];
    img.InterpolateAt(c.x, c.y, pixel);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(pixel[ch], c.expected + ch, 1e-12);
  }
}

TEST(FlowImage, ElementWiseOperationsReportMismatchesAndLeaveTheOutput) {
  Image a(4, 3, 2), b(4, 3, 2), c(4, 3, 2);
  for (int k = 0; k < a.i32ElementCount; ++k) {
    a.pData[k] = k;
    b.pData[k] = 0.5 * k + 1;
    c.pData[k] = -2.0;
  }
  // The output begins empty, so Add has to give it the size of its operands; the later calls reuse
  // it.
  Image out;
  out.Add(a, b);
  for (int k = 0; k < a.i32ElementCount; ++k) EXPECT_DOUBLE_EQ(out.pData[k], 1.5 * k + 1);
  out.Difference(a, b);
  for (int k = 0; k < a.i32ElementCount; ++k) EXPECT_DOUBLE_EQ(out.pData[k], 0.5 * k - 1);
  out.Multiply(a, b, c);
  for (int k = 0; k < a.i32ElementCount; ++k) EXPECT_DOUBLE_EQ(out.pData[k], -2.0 * k * (0.5 * k + 1));

  // Each of these differs from the 4x3x2 operands in one dimension only, so every comparison of
  // width, height and channels has to be made.
  const Image narrow(3, 3, 2), oneChannel(4, 3, 1), shorter(4, 2, 2);
  struct Case {
    const char* name;
    int op;  // 0 Add, 1 Difference, 2 Multiply
    const Image* second;
    const Image* third;
    const char* message;
  } cases[] = {
      {"Add of different widths", 0, &narrow, &c, "Error in image dimensions--function Image<T>::Add()!\n"},
      {"Difference of different channels", 1, &oneChannel, &c,
       "Error in image dimensions--function Image<T>::Add()!\n"},
      {"Multiply with a shorter second", 2, &shorter, &c,
       "Error in image dimensions--function Image<T>::Multiply()!\n"},
      {"Multiply with a narrower third", 2, &b, &narrow, "Error in image dimensions--function Image<T>::Multiply()!\n"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The output has a size and a value unlike any operand, so a resize or write before the
    // dimension check would be seen.
    Image kept(2, 2, 1);
    kept.pData[0] = 7.0;
    testing::internal::CaptureStdout();
    if (cs.op == 0) kept.Add(a, *cs.second);
    if (cs.op == 1) kept.Difference(a, *cs.second);
    if (cs.op == 2) kept.Multiply(a, *cs.second, *cs.third);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), cs.message);
    EXPECT_EQ(kept.i32Width, 2);
    EXPECT_EQ(kept.i32Height, 2);
    EXPECT_EQ(kept.i32Channels, 1);
    EXPECT_EQ(kept.pData[0], 7.0);
  }
}

TEST(FlowImage, CopiesAreDeepAndCountsFollowTheDimensions) {
  Image a(3, 2, 4);
  EXPECT_EQ(a.i32PlaneSize, 6);
  EXPECT_EQ(a.i32ElementCount, 24);
  // This is the last of the 24 elements, at index (1 * 3 + 2) * 4 + 3 = 23, so the copies below
  // must reach the end of the storage.
  a.At(1, 2, 3) = 5.0;
  Image b = a;
  Image c(24, 1, 1);  // same element count: storage kept, dimensions taken
  c = a;
  a.At(1, 2, 3) = 6.0;
  EXPECT_EQ(b.At(1, 2, 3), 5.0);
  EXPECT_EQ(c.At(1, 2, 3), 5.0);
  EXPECT_TRUE(c.SameDimensions(a));
  c.FreeData();
  EXPECT_EQ(c.pData, nullptr);
  EXPECT_EQ(c.i32ElementCount, 0);
  EXPECT_EQ(c.i32Width, 0);
}

TEST(FlowImage, LoadFromPlaneReadsEachRowAtItsStep) {
  struct Case {
    const char* name;
    int width, height;
    size_t step;
  } cases[] = {{"padded", 5, 3, 8}, {"odd width, tight", 7, 2, 7}, {"one column", 1, 4, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The padding is 0xEE = 238, above any pixel value written here (the largest is 52), so
    // reading a row at the wrong offset gives a clearly different number.
    std::vector<uint8_t> plane(c.step * c.height, 0xEE);
    for (int i = 0; i < c.height; ++i)
      for (int j = 0; j < c.width; ++j) plane[i * c.step + j] = uint8_t(17 * i + 3 * j + 1);
    Image img;
    img.LoadFromPlane(plane.data(), c.width, c.height, c.step);
    ASSERT_EQ(img.i32Width, c.width);
    ASSERT_EQ(img.i32Height, c.height);
    ASSERT_EQ(img.i32Channels, 1);
    for (int i = 0; i < c.height; ++i)
      for (int j = 0; j < c.width; ++j) EXPECT_DOUBLE_EQ(img.At(i, j), (17 * i + 3 * j + 1) / 255.0);
  }
}

TEST(FlowImagePyramid, LevelCountsAndSizes) {
  struct Case {
    const char* name;
    int width, height;
    // The counts are the whole part of log(30 / width) / log(0.75), at least 1: width 1920 gives
    // 14.46 and so 14 levels. Thin strips stop earlier, before the height falls below one pixel:
    // 320x3 has heights 3, 2, 1, 1 and then 0, so 4 levels instead of 8.
    int levels;
  } cases[] = {
      {"1920 wide", 1920, 64, 14}, {"960 wide", 960, 40, 12},        {"320 wide", 320, 240, 8},
      {"40 wide", 40, 30, 1},      {"under min / ratio", 39, 30, 1}, {"under the minimum", 20, 20, 1},
      {"one pixel", 1, 1, 1},      {"strip 100x1", 100, 1, 1},       {"strip 200x2", 200, 2, 3},
      {"strip 320x3", 320, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(c.width, c.height, 1);
    for (int k = 0; k < img.i32ElementCount; ++k) img.pData[k] = 0.25;
    TImagePyramid pyramid;
    pyramid.Build(0.75, img, 30);
    ASSERT_EQ(pyramid.LevelCount(), c.levels);
    EXPECT_TRUE(pyramid.Levels[0].SameDimensions(img));
    for (int i = 0; i < pyramid.LevelCount(); ++i) {
      const Image& level = pyramid.Levels[size_t(i)];
      SCOPED_TRACE(i);
      // Levels past the fourth are resized from a smaller level by its width, so heights drift a little.
      EXPECT_NEAR(level.i32Width, c.width * std::pow(0.75, i), 1.0);
      EXPECT_NEAR(level.i32Height, c.height * std::pow(0.75, i), 2.0);
      EXPECT_GE(level.i32Height, 1);
      // Level 0 is the input itself and may be narrower than the minimum, as in the 20x20 case.
      if (i > 0) {
        EXPECT_GE(level.i32Width, 30);
      }
      // Normalised smoothing and bilinear resizing keep a constant image.
      for (int k = 0; k < level.i32ElementCount; ++k) ASSERT_NEAR(level.pData[k], 0.25, 1e-12);
    }
  }
}

TEST(FlowImagePyramid, RatioOutOfRangeFallsBackAndNonPositiveCountKeepsTheImage) {
  Image img(320, 240, 1);
  TImagePyramid pyramid;
  // Both ratios must give the 8 levels that 0.75 gives at this width. Used as they are, 0.99 would
  // give about 235 levels and 0.3 only 1.
  for (double ratio : {0.99, 0.3}) {
    SCOPED_TRACE(ratio);
    pyramid.Build(ratio, img, 30);
    EXPECT_EQ(pyramid.LevelCount(), 8);
  }
  // The minimum exceeds the width of 320, so no smaller level fits. The pyramid still holds 8
  // levels from the loop above, which Build has to replace.
  pyramid.Build(0.75, img, 400);  // negative count
  EXPECT_EQ(pyramid.LevelCount(), 1);
  EXPECT_TRUE(pyramid.Levels[0].SameDimensions(img));
}

}  // namespace
