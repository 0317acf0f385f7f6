// Drawing visuals rendered onto render-target bitmaps: quarter turns and flips against OpenCV's rotate and
// flip, scaling and free rotation against OpenCV's bilinear resampling, opacity, layers, clips that cut a
// rectangle out, resolution, and the drawing context's call order.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <ostream>

#include "platform/wpf/WpfDrawing.h"
#include "tests/platform/wpf/WpfTestUtil.h"

using namespace wpftest;
using System::Windows::Rect;

namespace {

// Blue rises with x, green with y and red with their product, so a 7x4 picture has no two equal
// pixels and a wrong turn or flip shows at once. Values wrap at 256, which puts steep steps into
// wider pictures: x = 8 gives blue 255, x = 9 gives 30. Translucent alpha stays within 60 to 249,
// so those pixels are neither empty nor solid.
Pixels Sample(int w, int h, bool opaque) {
  Pixels p;
  p.w = w, p.h = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p.bgra.insert(p.bgra.end(), {uint8_t(x * 31 + 7), uint8_t(y * 29 + 3), uint8_t((x * y * 17) & 255),
                                   uint8_t(opaque ? 255 : 60 + ((x * 13 + y * 7) % 190))});
  return p;
}

// The Mat built over p's bytes only borrows them; the clone gives the result its own memory, so
// callers may pass a temporary Pixels.
cv::Mat AsMat(const Pixels& p) { return cv::Mat(p.h, p.w, CV_8UC4, const_cast<uint8_t*>(p.bgra.data())).clone(); }

// Reads the matrix as one unbroken run of four-byte pixels, so it must be continuous and of type
// CV_8UC4, as freshly allocated OpenCV results here are.
Pixels FromMat(const cv::Mat& m) {
  Pixels p;
  p.w = m.cols, p.h = m.rows;
  p.bgra.assign(m.data, m.data + size_t(m.total()) * 4);
  return p;
}

// The raw premultiplied pixels of a render target.
Pixels Raw(const RenderTargetBitmap& target) {
  Pixels p;
  p.w = target.PixelWidth(), p.h = target.PixelHeight();
  p.bgra.resize(size_t(p.w) * p.h * 4);
  target.CopyPixels(p.bgra, p.w * 4, 0);
  return p;
}

// The output step of the animated-image import: the image drawn into (0, 0, w, h), turned about its centre,
// optionally mirrored about that centre, moved into the turned bounds, with an opacity.
Pixels Turned(const Pixels& source, double angle, bool flipH, bool flipV, double opacity) {
  const double w = source.w, h = source.h;
  RotateTransform rotation(angle, w / 2, h / 2);
  // Turning 7x4 by 90 about (3.5, 2) gives bounds (1.5, -1.5, 4, 7). The translation below is then
  // (-1.5, 1.5), which brings the turned picture's corner to (0, 0).
  const Rect z = rotation.TransformBounds(Rect(0, 0, w, h));
  DrawingVisual visual;
  {
    // The inner block ends the context's life before Render reads the visual. The pushes are left
    // open until then.
    auto dc = visual.RenderOpen();
    // The transform pushed last acts on the image first: it is turned, then mirrored, then moved.
    // Mirroring about the same centre leaves the turned bounds where they are, so one translation
    // serves with and without flips.
    dc->PushTransform(TranslateTransform((z.Width - w) / 2, (z.Height - h) / 2));
    if (flipH || flipV) dc->PushTransform(ScaleTransform(flipH ? -1 : 1, flipV ? -1 : 1, w / 2, h / 2));
    dc->PushTransform(rotation);
    dc->PushOpacity(opacity);
    dc->DrawImage(FromPixels(source, PixelFormats::Bgra32), Rect(0, 0, w, h));
  }
  // The casts truncate. Quarter turns therefore need exact bounds, since a width a hair under 4
  // would become 3; at 30 degrees a 40x30 picture has bounds of about 49.64 x 45.98 and gets a
  // 49x45 target.
  RenderTargetBitmap target(int(z.Width), int(z.Height), 96, 96, PixelFormats::Pbgra32);
  target.Render(visual);
  return Raw(target);
}

// One turn with its OpenCV equivalent, the rotation applied before the flip. The two "none" values
// differ because -1 already tells cv::flip to mirror both axes, while 0 is a real code for both
// functions.
struct TurnCase {
  const char* name;
  double angle;
  bool flipH, flipV;
  int rotateCode;  // cv::RotateFlags, or -1 for none
  int flipCode;    // cv::flip's code, or 2 for none
};

// googletest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the struct's bytes.
void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

// Angles outside 0 to 360 are included to check that they wrap: -90 must equal 270, and 450 must
// equal 90.
const TurnCase kTurns[] = {
    {"identity", 0, false, false, -1, 2},
    {"quarter", 90, false, false, cv::ROTATE_90_CLOCKWISE, 2},
    {"half", 180, false, false, cv::ROTATE_180, 2},
    {"three_quarters", 270, false, false, cv::ROTATE_90_COUNTERCLOCKWISE, 2},
    {"minus_quarter", -90, false, false, cv::ROTATE_90_COUNTERCLOCKWISE, 2},
    {"quarter_plus_turn", 450, false, false, cv::ROTATE_90_CLOCKWISE, 2},
    {"mirror", 0, true, false, -1, 1},
    {"upside_down", 0, false, true, -1, 0},
    {"both_flips", 0, true, true, -1, -1},
    {"quarter_mirrored", 90, true, false, cv::ROTATE_90_CLOCKWISE, 1},
    {"three_quarters_upside_down", 270, false, true, cv::ROTATE_90_COUNTERCLOCKWISE, 0},
};

class QuarterTurns : public testing::TestWithParam<TurnCase> {};

TEST_P(QuarterTurns, MovePixelsWithoutResamplingAsOpenCvDoes) {
  const TurnCase& c = GetParam();
  const Pixels source = Sample(7, 4, false);
  // The expectation is premultiplied before it is moved, because the render target holds
  // premultiplied pixels. Both sides go through the same conversion, so a tolerance of 0 is fair
  // and the slightest resampling fails.
  cv::Mat expected = AsMat(AsPbgra(FromPixels(source, PixelFormats::Bgra32)));
  // Rotation must precede the flip to match Turned: a quarter turn and a mirror give different
  // pictures when swapped. The clones keep source and destination apart while the matrix changes
  // from 7x4 to 4x7.
  if (c.rotateCode >= 0) cv::rotate(expected.clone(), expected, c.rotateCode);
  if (c.flipCode != 2) cv::flip(expected.clone(), expected, c.flipCode);
  const Pixels out = Turned(source, c.angle, c.flipH, c.flipV, 1.0);
  ASSERT_EQ(out.w, expected.cols);
  ASSERT_EQ(out.h, expected.rows);
  EXPECT_EQ(MaxDiff(out, FromMat(expected)), 0);
}

// Test names may hold only letters, digits and underscores and must be unique, which limits what
// can go into the table's name column.
INSTANTIATE_TEST_SUITE_P(Cases, QuarterTurns, testing::ValuesIn(kTurns),
                         [](const testing::TestParamInfo<TurnCase>& i) { return std::string(i.param.name); });

TEST(Transforms, QuarterTurnsAreExactAndBoundsSwapTheSides) {
  const Matrix q = RotateTransform(90).Value();
  // Compared exactly, so the sine and cosine of a quarter turn have to be whole numbers; std::cos
  // of pi/2 gives about 6e-17 instead of 0. With row vectors this matrix takes (1, 0) to (0, 1),
  // clockwise on a y-down surface.
  EXPECT_EQ(q, Matrix(0, 1, -1, 0, 0, 0));
  EXPECT_EQ(RotateTransform(-270).Value(), q);
  EXPECT_EQ(RotateTransform(180).Value(), Matrix(-1, 0, 0, -1, 0, 0));
  // The centre (100, 50) stays put and the half sides swap to 50 and 100, so the corner lands at
  // (100 - 50, 50 - 100).
  EXPECT_EQ(RotateTransform(90, 100, 50).TransformBounds(Rect(0, 0, 200, 100)), Rect(50, -50, 100, 200));
  const Rect thirty = RotateTransform(30, 100, 50).TransformBounds(Rect(0, 0, 200, 100));
  // The turned width is w cos + h sin, here about 173.2 + 50 = 223.2.
  EXPECT_NEAR(thirty.Width, 200 * std::cos(M_PI / 6) + 100 * std::sin(M_PI / 6), 1e-9);
  // The determinant is 2 * 3 - 1 * -0.5 = 6.5, so an inverse exists, and the non-zero offsets
  // check that it undoes the translation too.
  Matrix m = Matrix(2, 1, -0.5, 3, 7, -4);
  Matrix inv = m;
  inv.Invert();
  const Matrix id = m * inv;
  EXPECT_NEAR(id.M11, 1, 1e-12);
  EXPECT_NEAR(id.M12, 0, 1e-12);
  EXPECT_NEAR(id.OffsetX, 0, 1e-12);
  EXPECT_NEAR(id.OffsetY, 0, 1e-12);
  // The second row is twice the first: 1 * 4 - 2 * 2 = 0, so no inverse exists.
  Matrix flat(1, 2, 2, 4, 0, 0);
  EXPECT_EQ(ThrownKind([&] { flat.Invert(); }), "InvalidOperation");
}

TEST(Opacity, HalvesThePremultipliedPixels) {
  const Pixels source = Sample(9, 5, false);
  const Pixels full = Turned(source, 0, false, false, 1.0);
  const Pixels half = Turned(source, 0, false, false, 0.5);
  // Opacity scales colour and alpha alike in premultiplied form. The tolerance of 1 admits either
  // rounding of a half, such as 75 to 37 or 38.
  for (size_t i = 0; i < full.bgra.size(); ++i)
    ASSERT_NEAR(double(half.bgra[i]), full.bgra[i] / 2.0, 1.0) << "byte " << i;
  const Pixels none = Turned(source, 0, false, false, 0.0);
  EXPECT_EQ(none.bgra, std::vector<uint8_t>(none.bgra.size(), 0));
}

TEST(Opacity, AppliesToAGroupAsOneLayer) {
  // Two opaque squares overlapping by half under one opacity: the overlap shows only the top one, faded
  // once, not the two blended.
  Pixels red, blue;
  red.w = red.h = blue.w = blue.h = 4;
  for (int i = 0; i < 16; ++i) red.bgra.insert(red.bgra.end(), {0, 0, 255, 255}), blue.bgra.insert(blue.bgra.end(), {255, 0, 0, 255});
  DrawingVisual visual;
  {
    auto dc = visual.RenderOpen();
    dc->PushOpacity(0.5);
    dc->DrawImage(FromPixels(red, PixelFormats::Bgra32), Rect(0, 0, 4, 4));
    dc->DrawImage(FromPixels(blue, PixelFormats::Bgra32), Rect(2, 0, 4, 4));
    dc->Pop();
  }
  RenderTargetBitmap target(6, 4, 96, 96, PixelFormats::Pbgra32);
  target.Render(visual);
  const Pixels p = Raw(target);
  // Bytes run blue, green, red, alpha, and 255 * 0.5 rounds to 128. Fading each square separately
  // would leave about 64 of red in the overlap at x = 3, where 0 is expected.
  EXPECT_EQ((std::vector<int>(p.At(0, 1), p.At(0, 1) + 4)), (std::vector<int>{0, 0, 128, 128}));
  EXPECT_EQ((std::vector<int>(p.At(3, 1), p.At(3, 1) + 4)), (std::vector<int>{128, 0, 0, 128}));
  EXPECT_EQ((std::vector<int>(p.At(5, 1), p.At(5, 1) + 4)), (std::vector<int>{128, 0, 0, 128}));
}

TEST(Clip, ScreenMinusFrameRectangleLeavesTheRectangleClear) {
  const Pixels source = Sample(10, 8, true);
  const Rect screen(0, 0, 10, 8), frame(3, 2, 4, 3);
  DrawingVisual visual;
  {
    auto dc = visual.RenderOpen();
    dc->PushClip(std::make_shared<CombinedGeometry>(GeometryCombineMode::Exclude, std::make_shared<RectangleGeometry>(screen),
                                                    std::make_shared<RectangleGeometry>(frame)));
    dc->DrawImage(FromPixels(source, PixelFormats::Bgra32), screen);
  }
  RenderTargetBitmap target(10, 8, 96, 96, PixelFormats::Pbgra32);
  target.Render(visual);
  const Pixels p = Raw(target);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x) {
      // The frame's far edges are exclusive: x from 3 to 6 and y from 2 to 4 are cut out. Outside,
      // raw target bytes can be compared with the straight-alpha source because premultiplying
      // opaque pixels changes nothing.
      const bool inside = x >= 3 && x < 7 && y >= 2 && y < 5;
      if (inside)
        EXPECT_EQ(p.At(x, y)[3], 0) << x << "," << y;
      else
        EXPECT_EQ(0, std::memcmp(p.At(x, y), source.At(x, y), 4)) << x << "," << y;
    }
}

TEST(Clip, CombineModes) {
  Pixels white;
  white.w = white.h = 4;
  white.bgra.assign(64, 255);
  // Shape a covers columns 0 to 2 and b columns 1 to 3, so each mode yields its own pattern.
  // Exclude depends on the order: a minus b leaves column 0.
  auto a = std::make_shared<RectangleGeometry>(Rect(0, 0, 3, 4)), b = std::make_shared<RectangleGeometry>(Rect(1, 0, 3, 4));
  const struct {
    GeometryCombineMode mode;
    const char* columns;  // which columns are drawn
  } cases[] = {{GeometryCombineMode::Union, "xxxx"},
               {GeometryCombineMode::Intersect, ".xx."},
               {GeometryCombineMode::Xor, "x..x"},
               {GeometryCombineMode::Exclude, "x..."}};
  for (const auto& c : cases) {
    DrawingVisual visual;
    {
      auto dc = visual.RenderOpen();
      dc->PushClip(std::make_shared<CombinedGeometry>(c.mode, a, b));
      dc->DrawImage(FromPixels(white, PixelFormats::Bgra32), Rect(0, 0, 4, 4));
    }
    RenderTargetBitmap target(4, 4, 96, 96, PixelFormats::Pbgra32);
    target.Render(visual);
    const Pixels p = Raw(target);
    std::string drawn;
    // One row is enough because both shapes span the full height. Only full alpha counts as drawn,
    // so a partly covered column would read as clear.
    for (int x = 0; x < 4; ++x) drawn += p.At(x, 2)[3] == 255 ? 'x' : '.';
    EXPECT_EQ(drawn, c.columns) << int(c.mode);
  }
}

TEST(Scaling, DoublingIsOpenCvsBilinearResize) {
  const Pixels source = Sample(8, 6, false);
  DrawingVisual visual;
  {
    auto dc = visual.RenderOpen();
    dc->DrawImage(FromPixels(source, PixelFormats::Bgra32), Rect(0, 0, 16, 12));
  }
  RenderTargetBitmap target(16, 12, 96, 96, PixelFormats::Pbgra32);
  target.Render(visual);
  cv::Mat expected;
  // Interpolation has to run on premultiplied values, hence AsPbgra before the resize. Output
  // column 1 samples source position 1.5 / 2 - 0.5 = 0.25, three parts of column 0 to one of
  // column 1. Column 0 falls at -0.25, where OpenCV repeats the edge pixel, so the drawing must
  // not fade there either.
  cv::resize(AsMat(AsPbgra(FromPixels(source, PixelFormats::Bgra32))), expected, cv::Size(16, 12), 0, 0, cv::INTER_LINEAR);
  EXPECT_LE(MaxDiff(Raw(target), FromMat(expected)), 1);
}

TEST(Rotation, FreeAnglesResampleAsOpenCvAndSmoothTheEdges) {
  const Pixels source = Sample(40, 30, true);
  const Pixels out = Turned(source, 30, false, false, 1.0);
  const double w = 40, h = 30;
  RotateTransform rotation(30, w / 2, h / 2);
  const Rect z = rotation.TransformBounds(Rect(0, 0, w, h));
  ASSERT_EQ(out.w, int(z.Width));
  // The same mapping for OpenCV: destination = source * rotation + translation.
  const Matrix m = rotation.Value() * Matrix(1, 0, 0, 1, (z.Width - w) / 2, (z.Height - h) / 2);
  // OpenCV puts pixel centres on whole numbers, we on halves: shift the translation accordingly.
  const double ox = m.OffsetX + 0.5 * (m.M11 + m.M21) - 0.5, oy = m.OffsetY + 0.5 * (m.M12 + m.M22) - 0.5;
  // warpAffine multiplies column vectors while Matrix uses row vectors, so the coefficients go in
  // transposed, M21 beside M11. It takes the source-to-destination mapping and inverts it itself.
  const cv::Mat affine = (cv::Mat_<double>(2, 3) << m.M11, m.M21, ox, m.M12, m.M22, oy);
  // Leads from a target pixel's centre back to its source point, which decides whether the pixel
  // lies far enough inside to be compared.
  Matrix inverse = m;
  inverse.Invert();
  cv::Mat expected;
  cv::warpAffine(AsMat(source), expected, affine, cv::Size(out.w, out.h), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
  int compared = 0, partial = 0, worst = 0;
  double alphaSum = 0, total = 0;
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      const uint8_t* o = out.At(x, y);
      alphaSum += o[3];
      if (o[3] > 0 && o[3] < 255) ++partial;
      // Well inside the turned rectangle both are plain bilinear samples of an opaque picture.
      const System::Windows::Point s = inverse.Transform({x + 0.5, y + 0.5});
      // A bilinear sample reaches up to one pixel away. The 1.5 margin keeps its neighbours inside
      // the picture, so edge smoothing and OpenCV's transparent border stay out of the comparison.
      if (s.X < 1.5 || s.Y < 1.5 || s.X > w - 1.5 || s.Y > h - 1.5) continue;
      ++compared;
      const cv::Vec4b e = expected.at<cv::Vec4b>(y, x);
      for (int k = 0; k < 4; ++k) {
        const int d = std::abs(int(o[k]) - int(e[k]));
        worst = std::max(worst, d);
        total += d;
      }
    }
  // OpenCV steps source positions by 1/32 of a pixel, pixman by 1/128: small differences on steep ramps.
  EXPECT_LE(worst, 6);
  EXPECT_LT(total / (compared * 4.0), 1.0);
  // The margin leaves an interior of 37 by 27, about 999 pixels; this floor stops the error limits
  // from passing on a mere handful.
  EXPECT_GT(compared, 600);
  EXPECT_GT(partial, 40);                                 // the edges are anti-aliased
  EXPECT_NEAR(alphaSum / 255.0, w * h, w * h * 0.01);     // and cover the rectangle's area
}

TEST(Resolution, OneUnitIsDpiOver96Pixels) {
  Pixels white;
  white.w = white.h = 2;
  white.bgra.assign(16, 255);
  DrawingVisual visual;
  {
    auto dc = visual.RenderOpen();
    dc->DrawImage(FromPixels(white, PixelFormats::Bgra32), Rect(0, 0, 5, 5));
  }
  // At 192 dpi a unit is two pixels, so the 5-unit square ends at pixel 10: 9 is the last drawn
  // and 10 the first clear. The target's own size is already in pixels.
  RenderTargetBitmap target(20, 20, 192, 192, PixelFormats::Pbgra32);
  target.Render(visual);
  const Pixels p = Raw(target);
  EXPECT_EQ(p.At(9, 9)[3], 255);
  EXPECT_EQ(p.At(10, 9)[3], 0);
  EXPECT_EQ(p.At(9, 10)[3], 0);
}

TEST(RenderTarget, RendersOverWhatItHoldsUntilCleared) {
  Pixels half;
  half.w = half.h = 1;
  // Half-transparent red in straight alpha; premultiplied it becomes red 128, alpha 128.
  half.bgra = {0, 0, 255, 128};
  DrawingVisual visual;
  {
    auto dc = visual.RenderOpen();
    dc->DrawImage(FromPixels(half, PixelFormats::Bgra32), Rect(0, 0, 1, 1));
  }
  RenderTargetBitmap target(1, 1, 96, 96, PixelFormats::Pbgra32);
  target.Render(visual);
  EXPECT_EQ(Raw(target).bgra, (std::vector<uint8_t>{0, 0, 128, 128}));
  target.Render(visual);  // 128 over 128: 128 + 128 * 127 / 255
  EXPECT_EQ(Raw(target).bgra, (std::vector<uint8_t>{0, 0, 192, 192}));
  target.Clear();
  EXPECT_EQ(Raw(target).bgra, (std::vector<uint8_t>(4, 0)));
}

TEST(DrawingCalls, OutOfOrderCallsAreRefused) {
  DrawingVisual visual;
  auto dc = visual.RenderOpen();
  // Nothing has been pushed yet, so there is nothing to pop. The refusal leaves the context
  // usable, as the balanced pair below shows.
  EXPECT_EQ(ThrownKind([&] { dc->Pop(); }), "InvalidOperation");
  dc->PushOpacity(0.5);
  dc->Pop();
  dc->DrawImage(nullptr, Rect(0, 0, 1, 1));  // nothing to draw
  dc->Close();
  // Closing is final: further pushes are refused, and so is a second Close.
  EXPECT_EQ(ThrownKind([&] { dc->PushOpacity(1); }), "ObjectDisposed");
  EXPECT_EQ(ThrownKind([&] { dc->Close(); }), "ObjectDisposed");
  EXPECT_EQ(ThrownKind([] { RenderTargetBitmap(4, 4, 96, 96, PixelFormats::Bgra32); }), "Argument");
  EXPECT_EQ(ThrownKind([] { RenderTargetBitmap(0, 4, 96, 96, PixelFormats::Pbgra32); }), "Argument");
  EXPECT_EQ(ThrownKind([] { Rect(0, 0, -1, 1); }), "Argument");
}

TEST(DrawingCalls, ClipUnderAFreeRotationIsNotSupported) {
  Pixels white;
  white.w = white.h = 2;
  white.bgra.assign(16, 255);
  DrawingVisual visual;
  {
    auto dc = visual.RenderOpen();
    dc->PushTransform(RotateTransform(30));
    dc->PushClip(std::make_shared<RectangleGeometry>(Rect(0, 0, 2, 2)));
    dc->DrawImage(FromPixels(white, PixelFormats::Bgra32), Rect(0, 0, 2, 2));
  }
  RenderTargetBitmap target(4, 4, 96, 96, PixelFormats::Pbgra32);
  // Recording the clip must succeed, since a throw up there would escape and fail the test; the
  // refusal comes only when the visual is rendered.
  EXPECT_EQ(ThrownKind([&] { target.Render(visual); }), "NotSupported");
}

}  // namespace
