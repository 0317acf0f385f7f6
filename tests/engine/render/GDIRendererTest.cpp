// The GDI and DrawDib renderers draw into real windows: X11 windows under Xvfb when shown, in-memory
// windows when hidden or without a display (the headless build of these tests).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "engine/render/GDIRenderer.h"
#include "foundation/pixels/QelYUVImage.h"
#include "tests/engine/render/RenderTestUtil.h"
#include "tests/support/LogServerFixture.h"

namespace {

using rendertest::Compare;
using rendertest::Identity;

// Size of the movie in most tests here. A 4:2:0 frame takes 320 * 240 * 3 / 2 = 115200 bytes and
// its converted picture 320 * 240 * 4 = 307200. Both sizes fit a 400 x 300 test window with room
// for an offset.
constexpr uint32_t kW = 320, kH = 240;

// Argument order is the output rectangle (left, top, w, h), then the decoded frame size (fw, fh),
// then the movie size (mw, mh). The caller owns the renderer, and no draw-objects callback is
// installed.
std::unique_ptr<TVideoRenderer> Make(TVideoRenderers kind, HWND hWnd, int32_t left, int32_t top, uint32_t w, uint32_t h,
                                     uint32_t fw, uint32_t fh, uint32_t mw, uint32_t mh) {
  return std::unique_ptr<TVideoRenderer>(
      CreateVideoRenderer(kind, hWnd, left, top, w, h, fw, fh, mw, mh, nullptr, nullptr));
}

struct TParam {
  TVideoRenderers kind;
  bool bVisible;
};

// Shared by Name and PrintTo, so a test's name and its failure text agree, for example "GDIShown".
// gtest needs these names unique and made of letters, digits or underscores.
std::string CaseName(const TParam& c) {
  return std::string(c.kind == TVideoRenderer_GDI ? "GDI" : "DrawDib") + (c.bVisible ? "Shown" : "Hidden");
}

std::string Name(const testing::TestParamInfo<TParam>& p) { return CaseName(p.param); }

// gtest finds this by argument-dependent lookup; without it a failure would print the raw bytes of
// the struct.
void PrintTo(const TParam& c, std::ostream* os) { *os << CaseName(c); }

// Gives each test one decoded fixture frame, its converted picture as the reference, and a 400 x
// 300 window. A test's renderer is a local of the test body, so it is gone before TearDown
// destroys the window.
class SoftwareRenderer : public testing::TestWithParam<TParam> {
 protected:
  void SetUp() override {
    frame = rendertest::FixtureFrame("basic.mp4", kW, kH);
    // A fatal failure in SetUp skips the test body but still runs TearDown, which is why TearDown
    // checks hWnd.
    ASSERT_FALSE(frame.empty());
    rgb = rendertest::Converted(frame, kW, kH);
    hWnd = rendertest::MakeWindow(400, 300, GetParam().bVisible);
    ASSERT_NE(hWnd, nullptr);
    // The paint is not black, so an untouched pixel can be told both from the picture and from the
    // black of a renderer that has no frame yet.
    rendertest::PaintWindow(hWnd, 1, 2, 3);
  }
  void TearDown() override {
    if (hWnd) DestroyWindow(hWnd);
  }
  // rgb holds four bytes a pixel, top row first, with rows of kW * 4 bytes and no padding.
  std::vector<uint8_t> frame, rgb;
  HWND hWnd = nullptr;
};

TEST_P(SoftwareRenderer, DrawsTheConvertedFrameAtItsRectangle) {
  auto r = Make(GetParam().kind, hWnd, 30, 20, kW, kH, kW, kH, kW, kH);
  ASSERT_TRUE(r->IsInitialized());
  r->PrepareFrame(0, frame.data());
  r->RenderFrame();
  const rendertest::TPixels back = rendertest::ReadWindow(hWnd);
  ASSERT_EQ(back.w, 400u);
  // Tolerance 0: at 1:1 scale these renderers must reproduce the converted picture exactly.
  const rendertest::TDiff d = Compare(back, 30, 20, kW, kH, rgb, kW, 0, Identity());
  EXPECT_EQ(d.max, 0);
  // Nothing outside the output rectangle.
  EXPECT_TRUE(rendertest::Uniform(back, 0, 0, 400, 20, 1, 2, 3));
  EXPECT_TRUE(rendertest::Uniform(back, 0, 20, 30, kH, 1, 2, 3));
  // The strip right of the picture starts at x = 350 and is 50 wide; the one below starts at y =
  // 260 and is 40 high.
  EXPECT_TRUE(rendertest::Uniform(back, 30 + kW, 20, 400 - 30 - kW, kH, 1, 2, 3));
  EXPECT_TRUE(rendertest::Uniform(back, 0, 20 + kH, 400, 300 - 20 - kH, 1, 2, 3));
}

TEST_P(SoftwareRenderer, ShowsOnlyTheMoviePartOfATallerFrame) {
  // A 320 x 256 decoded frame of a 320 x 240 movie: the 16 padding rows are bright and must not show.
  const std::vector<uint8_t> tall = rendertest::PadRows(frame, kW, kH, 256);
  // The frame height is 256 and the movie height 240. Mixing up the two would shrink the picture
  // or let the padding in, and either breaks the exact match with the unpadded reference.
  auto r = Make(GetParam().kind, hWnd, 0, 0, kW, kH, kW, 256, kW, kH);
  ASSERT_TRUE(r->IsInitialized());
  r->PrepareAndRenderFrame(3, tall.data());
  EXPECT_EQ(r->ui32CurrentFrame, 3u);
  const rendertest::TDiff d = Compare(rendertest::ReadWindow(hWnd), 0, 0, kW, kH, rgb, kW, 0, Identity());
  EXPECT_EQ(d.max, 0);
}

TEST_P(SoftwareRenderer, HalftoneShrinkAveragesAndEnlargeInterpolates) {
  const std::vector<uint8_t> smooth = rendertest::SmoothFrame(kW, kH);
  const std::vector<uint8_t> ref = rendertest::Converted(smooth, kW, kH);
  {
    // Half size: each window pixel is the mean of a 2 x 2 block of the converted frame.
    auto r = Make(GetParam().kind, hWnd, 0, 0, kW / 2, kH / 2, kW, kH, kW, kH);
    r->PrepareAndRenderFrame(0, frame.data());
    const rendertest::TPixels back = rendertest::ReadWindow(hWnd);
    int worst = 0;
    for (uint32_t y = 0; y < kH / 2; ++y)
      for (uint32_t x = 0; x < kW / 2; ++x)
        for (int c = 0; c < 3; ++c) {
          int sum = 0;
          // k walks the block: k / 2 picks the row and k % 2 the column. Window pixel (1, 0)
          // averages columns 2 and 3 of rows 0 and 1. Adding 2 before dividing by 4 rounds to
          // nearest, so 10, 10, 11, 11 gives 44 / 4 = 11.
          for (uint32_t k = 0; k < 4; ++k) sum += rgb[((2 * y + k / 2) * kW + 2 * x + k % 2) * 4 + c];
          worst = std::max(worst, std::abs(int(back.At(x, y)[c]) - (sum + 2) / 4));
        }
    // One level of slack leaves room for a different rounding of the mean.
    EXPECT_LE(worst, 1);
  }
  {
    // Stretched to 400 x 300 (not a whole factor): a smooth picture stays within a level or two of the
    // converted pixel under each window pixel.
    auto r = Make(GetParam().kind, hWnd, 0, 0, 400, 300, kW, kH, kW, kH);
    r->PrepareAndRenderFrame(0, smooth.data());
    const rendertest::TDiff d = Compare(rendertest::ReadWindow(hWnd), 0, 0, 400, 300, ref, kW, 2,
                                        [](uint32_t x, uint32_t y, uint32_t& rx, uint32_t& ry) {
                                          // Maps a window pixel back to its source pixel, rounding
                                          // down: x = 399 gives 399 * 320 / 400 = 319, the last
                                          // column, so the reference is not read out of range.
                                          rx = x * kW / 400;
                                          ry = y * kH / 300;
                                        });
    EXPECT_EQ(d.over, 0u) << "max " << d.max;
    // And the fixture picture keeps its content: a small mean error, larger only at sharp edges.
    r->PrepareAndRenderFrame(0, frame.data());
    const rendertest::TDiff e = Compare(rendertest::ReadWindow(hWnd), 0, 0, 400, 300, rgb, kW, 48,
                                        [](uint32_t x, uint32_t y, uint32_t& rx, uint32_t& ry) {
                                          rx = x * kW / 400;
                                          ry = y * kH / 300;
                                        });
    EXPECT_LT(e.mean, 6.0);
    // There are 400 * 300 * 3 = 360000 colour values, so fewer than 7200 may be off by more than
    // 48.
    EXPECT_LT(double(e.over) / (400.0 * 300 * 3), 0.02);
  }
}

TEST_P(SoftwareRenderer, PreparedFrameIsTheConvertedFrameInEitherRowOrder) {
  // The output size differs from the movie size on purpose: the prepared frame must come back at
  // 320 x 240, not at the 200 x 100 that is shown.
  auto r = Make(GetParam().kind, hWnd, 0, 0, 200, 100, kW, kH, kW, kH);
  r->PrepareFrame(0, frame.data());
  struct TCase {
    uint32_t rows;
    uint32_t stride;
    bool bBottomUp;
  };
  // The cases cover a full buffer in both row orders, one too short for the picture in both
  // orders, and one with 10 spare rows and 64 spare bytes a row.
  for (const TCase& c : {TCase{kH, kW * 4, false}, TCase{kH, kW * 4, true}, TCase{100, kW * 4, true},
                         TCase{100, kW * 4, false}, TCase{kH + 10, kW * 4 + 64, false}}) {
    // 0xAB marks bytes that GetPreparedFrame has not written.
    std::vector<uint8_t> out(size_t(c.rows) * c.stride, 0xAB);
    r->GetPreparedFrame(out.data(), c.rows, c.stride, c.bBottomUp);
    // A short buffer gets the top rows of the picture. With 100 rows bottom-up, picture row 0
    // lands in buffer row 99 and row 99 in buffer row 0.
    const uint32_t n = std::min(c.rows, kH);
    size_t bad = 0;
    for (uint32_t i = 0; i < n; ++i) {
      // Bottom-up: the picture's top row is the last row written.
      const uint8_t* got = &out[size_t(c.bBottomUp ? n - 1 - i : i) * c.stride];
      if (std::memcmp(got, &rgb[size_t(i) * kW * 4], kW * 4) != 0) ++bad;
      for (uint32_t k = kW * 4; k < c.stride; ++k) bad += got[k] != 0xAB;  // the rest of a row is not touched
    }
    // Rows past the picture must keep the marker as well; in the last case these are rows 240 to
    // 249.
    for (size_t k = size_t(n) * c.stride; k < out.size(); ++k) bad += out[k] != 0xAB;
    EXPECT_EQ(bad, 0u) << c.rows << " rows, bottom-up " << c.bBottomUp;
  }
}

TEST_P(SoftwareRenderer, ScaledReadBackThrowsAndLeavesTheRendererUsable) {
  auto r = Make(GetParam().kind, hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
  std::vector<uint8_t> out(size_t(kW) * kH * 4);
  const std::string expected =
      std::string(GetParam().kind == TVideoRenderer_GDI ? "TGDIRenderer" : "TDrawDibRenderer") +
      "::GetScaledPreparedFrame not implemented.";
  // A try block instead of EXPECT_THROW, because the message text is checked too.
  try {
    r->GetScaledPreparedFrame(out.data(), kW * 4, kW, kH);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), expected);
  }
  // The lock was released: another thread can present.
  std::thread([&] { r->PrepareAndRenderFrame(1, frame.data()); }).join();
  // The drawing thread has been joined by now. A lock still held would have shown up as a hang at
  // the join, not as a wrong picture.
  EXPECT_EQ(Compare(rendertest::ReadWindow(hWnd), 0, 0, kW, kH, rgb, kW, 0, Identity()).max, 0);
}

TEST_P(SoftwareRenderer, AnotherWindowHandleKeepsDrawingIntoTheFirstWindow) {
  HWND other = rendertest::MakeWindow(400, 300, GetParam().bVisible);
  rendertest::PaintWindow(other, 9, 9, 9);
  auto r = Make(GetParam().kind, hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
  // The rectangle moves to (50, 40) although the window handle is ignored, so the two arguments
  // take effect independently.
  r->ChangeOutputWindow(other, 50, 40, kW, kH);
  r->PrepareAndRenderFrame(0, frame.data());
  EXPECT_EQ(Compare(rendertest::ReadWindow(hWnd), 50, 40, kW, kH, rgb, kW, 0, Identity()).max, 0);
  EXPECT_TRUE(rendertest::Uniform(rendertest::ReadWindow(other), 0, 0, 400, 300, 9, 9, 9));
  DestroyWindow(other);
}

TEST_P(SoftwareRenderer, RenderingBeforeAnyFrameShowsBlackAndANullFrameIsRefused) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  auto r = Make(GetParam().kind, hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
  r->RenderFrame();
  // The window was painted (1, 2, 3), so black here proves that RenderFrame drew something.
  EXPECT_TRUE(rendertest::Uniform(rendertest::ReadWindow(hWnd), 0, 0, kW, kH, 0, 0, 0));
  r->PrepareFrame(0, nullptr);
  r->RenderFrame();
  EXPECT_TRUE(rendertest::Uniform(rendertest::ReadWindow(hWnd), 0, 0, kW, kH, 0, 0, 0));
  // The class name is left out of the text because the test runs for both renderer classes.
  EXPECT_TRUE(logs.HasLine("::PrepareFrame no frame")) << logs.Dump();
}

INSTANTIATE_TEST_SUITE_P(Renderers, SoftwareRenderer,
                         testing::Values(TParam{TVideoRenderer_GDI, true}, TParam{TVideoRenderer_GDI, false},
                                         TParam{TVideoRenderer_DrawDib, true}, TParam{TVideoRenderer_DrawDib, false}),
                         Name);

TEST(SoftwareRendererSetup, WithoutAWindowEveryOperationIsRefused) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  for (TVideoRenderers kind : {TVideoRenderer_GDI, TVideoRenderer_DrawDib}) {
    // Drops the lines of the previous kind, so each check sees the messages of its own renderer.
    logs.Clear();
    auto r = Make(kind, nullptr, 0, 0, kW, kH, kW, kH, kW, kH);
    // A failed setup still yields an object, so a caller has to ask IsInitialized and cannot rely
    // on a null pointer.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->RendererKind, kind);
    EXPECT_FALSE(r->IsInitialized());
    const std::string cls = kind == TVideoRenderer_GDI ? "TGDIRenderer" : "TDrawDibRenderer";
    EXPECT_TRUE(logs.HasLine(cls + "::" + cls + " unable to get dc")) << logs.Dump();
    std::vector<uint8_t> frame(size_t(kW) * kH * 3 / 2, 128), out(size_t(kW) * kH * 4, 7);
    r->PrepareFrame(2, frame.data());
    r->RenderFrame();
    r->GetPreparedFrame(out.data(), kH, kW * 4, true);
    r->ChangeOutputWindow(nullptr, 1, 1, 10, 10);
    // The frame index is stored even though the frame itself is refused.
    EXPECT_EQ(r->ui32CurrentFrame, 2u);
    EXPECT_TRUE(logs.HasLine(cls + "::PrepareFrame not initialized.")) << logs.Dump();
    EXPECT_TRUE(logs.HasLine(cls + "::GetPreparedFrame not initialized.")) << logs.Dump();
    // The buffer keeps its filler of 7s: a refused read back writes nothing.
    EXPECT_EQ(out, std::vector<uint8_t>(size_t(kW) * kH * 4, 7));
    EXPECT_EQ(r->GetPlayFPS(), 0.0);  // nothing was presented
  }
  // The GDI renderer tests its state before throwing; DrawDib throws regardless.
  auto gdi = Make(TVideoRenderer_GDI, nullptr, 0, 0, kW, kH, kW, kH, kW, kH);
  EXPECT_NO_THROW(gdi->GetScaledPreparedFrame(nullptr, 0, 1, 1));
  // The loop above did not call GetScaledPreparedFrame, so this line can come from no other call.
  EXPECT_TRUE(logs.HasLine("TGDIRenderer::GetScaledPreparedFrame not initialized."));
  auto dd = Make(TVideoRenderer_DrawDib, nullptr, 0, 0, kW, kH, kW, kH, kW, kH);
  EXPECT_THROW(dd->GetScaledPreparedFrame(nullptr, 0, 1, 1), std::runtime_error);
}

TEST(SoftwareRendererSetup, DrawDibPacksFramesAsYUY2OfTwoBytesAPixel) {
  HWND hWnd = rendertest::MakeWindow(kW, kH, false);
  TDrawDibRenderer r(hWnd, 0, 0, kW, kH, kW, kH, kW, kH, nullptr, nullptr);
  ASSERT_TRUE(r.IsInitialized());
  // The bytes of this value, lowest first, are the characters Y, U, Y, 2.
  EXPECT_EQ(r.PackedFormat.biCompression, 0x32595559u);
  EXPECT_EQ(r.PackedFormat.biBitCount, 16);
  EXPECT_EQ(r.PackedFormat.biSizeImage, 2u * kW * kH);
  // A frame of one colour packs as Y, U, Y, V with U from the third plane and V from the second.
  std::vector<uint8_t> frame(size_t(kW) * kH, 81);
  frame.resize(size_t(kW) * kH * 5 / 4, 240);  // second plane: V
  frame.resize(size_t(kW) * kH * 3 / 2, 90);   // third plane: U
  r.PrepareFrame(0, frame.data());
  // Two pixels share four bytes, so the offset must be a multiple of 4 to land on a Y, U, Y, V
  // group; 8 is the third group, pixels 4 and 5.
  const uint8_t* p = r.pPackedImage->pBuffer + size_t(kH - 1) * r.pPackedImage->ui32Stride + 8;
  EXPECT_EQ(p[0], 81);
  EXPECT_EQ(p[1], 90);
  EXPECT_EQ(p[2], 81);
  EXPECT_EQ(p[3], 240);
  DestroyWindow(hWnd);
}

TEST(SoftwareRendererSetup, DrawObjectsCallbackRunsUnderTheLockWithTheFrameIndex) {
  HWND hWnd = rendertest::MakeWindow(kW, kH, false);
  // Results collect over calls: bLocked starts true and one successful entry clears it, while
  // bWindowPass starts false and one window pass sets it.
  struct TSeen {
    TVideoRenderer* r = nullptr;
    std::vector<uint32_t> frames;
    bool bLocked = true;
    bool bWindowPass = false;
  } seen;
  // The lambda captures nothing, so it converts to a plain function pointer; its state travels
  // through ctx.
  auto cb = [](uint32_t frame, void* ctx, bool bWindowPass) {
    auto* s = static_cast<TSeen*>(ctx);
    s->frames.push_back(frame);
    s->bWindowPass = s->bWindowPass || bWindowPass;
    // Another thread cannot take the renderer lock while the callback runs.
    std::atomic<bool> got{false};
    // The attempt needs a second thread because a critical section lets its owning thread enter
    // again. TryEnterCriticalSection returns at once, so the join cannot deadlock.
    std::thread t([&] {
      if (TryEnterCriticalSection(s->r->pRendererLock)) {
        got = true;
        LeaveCriticalSection(s->r->pRendererLock);
      }
    });
    t.join();
    s->bLocked = s->bLocked && !got;
    return true;
  };
  std::vector<uint8_t> frame(size_t(kW) * kH * 3 / 2, 128);
  for (TVideoRenderers kind : {TVideoRenderer_GDI, TVideoRenderer_DrawDib}) {
    seen = TSeen{};
    std::unique_ptr<TVideoRenderer> r(CreateVideoRenderer(kind, hWnd, 0, 0, kW, kH, kW, kH, kW, kH, cb, &seen));
    // The callback uses seen.r, which can be set only once the renderer exists and must be set
    // before the first PrepareFrame.
    seen.r = r.get();
    r->PrepareFrame(11, frame.data());
    r->RenderFrame();
    // GDI draws objects while preparing, DrawDib after presenting.
    EXPECT_EQ(seen.frames, std::vector<uint32_t>{11}) << kind;
    EXPECT_TRUE(seen.bLocked);
    EXPECT_FALSE(seen.bWindowPass);
  }
  DestroyWindow(hWnd);
}

}  // namespace
