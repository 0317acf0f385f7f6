// The OpenGL renderer on X11 windows (GLX) and in-memory windows (EGL): the window's pixels, the
// prepared frame read back, and its setup over a driver that lacks an entry point.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "engine/render/GDIRenderer.h"
#include "engine/render/OpenGLRenderer.h"
#include "foundation/pixels/VLBitmap.h"
#include "tests/engine/render/RenderTestUtil.h"
#include "tests/support/LogServerFixture.h"

namespace {

using rendertest::Compare;
using rendertest::Identity;

// The same movie size as in the GDI tests. A 400 x 300 window leaves room to offset the picture or
// to stretch it by 1.25.
constexpr uint32_t kW = 320, kH = 240;

// Same argument order as CreateVideoRenderer without the kind. The caller owns the result; cb and
// ctx matter only to the test that draws image objects.
std::unique_ptr<TVideoRenderer> MakeGL(HWND hWnd, int32_t left, int32_t top, uint32_t w, uint32_t h, uint32_t fw,
                                       uint32_t fh, uint32_t mw, uint32_t mh, TDrawObjectsCallback cb = nullptr,
                                       void* ctx = nullptr) {
  return std::unique_ptr<TVideoRenderer>(
      CreateVideoRenderer(TVideoRenderer_OpenGL, hWnd, left, top, w, h, fw, fh, mw, mh, cb, ctx));
}

// What the GDI renderer prepares for the same frame: the reference picture.
std::vector<uint8_t> GdiPrepared(const std::vector<uint8_t>& frame, uint32_t w, uint32_t h, bool bBottomUp) {
  // The hidden window just lets the renderer initialize; the picture comes from its prepared
  // frame, not from the window's pixels.
  HWND hWnd = rendertest::MakeWindow(w, h, false);
  TGDIRenderer r(hWnd, 0, 0, w, h, w, h, w, h, nullptr, nullptr);
  r.PrepareFrame(0, frame.data());
  std::vector<uint8_t> out(size_t(w) * h * 4);
  r.GetPreparedFrame(out.data(), h, w * 4, bBottomUp);
  DestroyWindow(hWnd);
  return out;
}

// Each test runs once on a hidden and once on a shown window. The window is not painted here, so a
// test that needs its earlier content reads it first.
class OpenGLRenderer : public testing::TestWithParam<bool> {  // the window is shown
 protected:
  void SetUp() override {
    frame = rendertest::FixtureFrame("basic.mp4", kW, kH);
    ASSERT_FALSE(frame.empty());
    // Neighbouring pixels of the smooth picture differ little, so tests that scale can use a tight
    // tolerance where the fixture's sharp edges would exceed it.
    smooth = rendertest::SmoothFrame(kW, kH);
    hWnd = rendertest::MakeWindow(400, 300, GetParam());
    ASSERT_NE(hWnd, nullptr);
  }
  void TearDown() override {
    // hWnd stays null when SetUp stops at the empty-frame check, and TearDown runs even then.
    if (hWnd) DestroyWindow(hWnd);
  }
  std::vector<uint8_t> frame, smooth;
  HWND hWnd = nullptr;
};

TEST_P(OpenGLRenderer, DrawsTheFrameAtItsRectangleWhenPresented) {
  auto r = MakeGL(hWnd, 30, 20, kW, kH, kW, kH, kW, kH);
  ASSERT_TRUE(r->IsInitialized());
  // Taken after the renderer was created, so the comparison below isolates what PrepareFrame does
  // to the window.
  const rendertest::TPixels before = rendertest::ReadWindow(hWnd);
  r->PrepareFrame(0, smooth.data());
  // Double-buffered: nothing shows until RenderFrame.
  EXPECT_EQ(rendertest::ReadWindow(hWnd).px, before.px);
  r->RenderFrame();
  const rendertest::TPixels back = rendertest::ReadWindow(hWnd);
  // The shader's float equations against the integer converter: a level at most.
  const rendertest::TDiff d = Compare(back, 30, 20, kW, kH, rendertest::Converted(smooth, kW, kH), kW, 1, Identity());
  EXPECT_EQ(d.over, 0u) << "max " << d.max;
  // The fixture picture, sharp colour edges and all.
  r->PrepareAndRenderFrame(1, frame.data());
  const rendertest::TDiff e =
      Compare(rendertest::ReadWindow(hWnd), 30, 20, kW, kH, rendertest::Converted(frame, kW, kH), kW, 1, Identity());
  EXPECT_EQ(e.over, 0u) << "max " << e.max;
}

TEST_P(OpenGLRenderer, BlitsExactlyTheMoviePartOfATallerFrame) {
  // 16 bright padding rows below a 320 x 240 movie in a 320 x 256 frame.
  const std::vector<uint8_t> tall = rendertest::PadRows(smooth, kW, kH, 256);
  // Made from the unpadded frame, so padding that leaks in or a picture scaled from 256 rows to
  // 240 shows up as a difference.
  const std::vector<uint8_t> ref = rendertest::Converted(smooth, kW, kH);
  struct TCase {
    int32_t left, top;
    uint32_t w, h;
  };
  // OpenGL counts window rows from the bottom, so the top offset has to be flipped. In a 300-row
  // window, top 40 puts the picture's lower edge at 300 - 40 - 240 = 20, and top 60 puts it at 0,
  // flush with the bottom.
  for (const TCase& c : {TCase{0, 0, kW, kH}, TCase{25, 40, kW, kH}, TCase{0, 60, kW, kH}}) {
    auto r = MakeGL(hWnd, c.left, c.top, c.w, c.h, kW, 256, kW, kH);
    ASSERT_TRUE(r->IsInitialized());
    r->PrepareAndRenderFrame(0, tall.data());
    const rendertest::TDiff d = Compare(rendertest::ReadWindow(hWnd), c.left, c.top, c.w, c.h, ref, kW, 2, Identity());
    EXPECT_EQ(d.over, 0u) << "at " << c.left << "," << c.top << " max " << d.max;
  }
}

TEST_P(OpenGLRenderer, StretchesTheMovieOverTheOutputRectangle) {
  auto r = MakeGL(hWnd, 0, 0, 400, 300, kW, kH, kW, kH);
  r->PrepareAndRenderFrame(0, smooth.data());
  const rendertest::TDiff d =
      Compare(rendertest::ReadWindow(hWnd), 0, 0, 400, 300, rendertest::Converted(smooth, kW, kH), kW, 3,
              [](uint32_t x, uint32_t y, uint32_t& rx, uint32_t& ry) {
                // Rounds down to the source pixel: x = 399 gives 319 and y = 299 gives 239, both
                // still inside the picture. Interpolation blends in neighbours, hence the
                // tolerance of 3.
                rx = x * kW / 400;
                ry = y * kH / 300;
              });
  EXPECT_EQ(d.over, 0u) << "max " << d.max;
}

TEST_P(OpenGLRenderer, PreparedFrameMatchesTheGdiRenderersInEitherRowOrder) {
  // The output rectangle is smaller than the movie, yet the read back must have the full 320 x 240
  // of the frame.
  auto r = MakeGL(hWnd, 0, 0, 200, 150, kW, kH, kW, kH);
  r->PrepareFrame(0, frame.data());
  for (bool bBottomUp : {false, true}) {
    // The reference is read in the same row order as the buffer under test, so rows compare one to
    // one in both passes.
    const std::vector<uint8_t> gdi = GdiPrepared(frame, kW, kH, bBottomUp);
    std::vector<uint8_t> out(size_t(kW) * kH * 4, 0);
    r->GetPreparedFrame(out.data(), kH, kW * 4, bBottomUp);
    // Wraps the buffer as if it were window content, so Compare can be used on it.
    rendertest::TPixels got{out, kW, kH};
    const rendertest::TDiff d = Compare(got, 0, 0, kW, kH, gdi, kW, 1, Identity());
    // The shader's float equations against the integer converter: at most one level apart.
    EXPECT_EQ(d.over, 0u) << "bottom-up " << bBottomUp << " max " << d.max;
    // The fourth byte of the first pixel: the read back is opaque.
    EXPECT_EQ(out[3], 255);
  }
  // Fewer rows than the frame: bottom-up puts the frame's first row in the buffer's last row.
  std::vector<uint8_t> part(size_t(kW) * 10 * 4, 0), full(size_t(kW) * kH * 4);
  r->GetPreparedFrame(part.data(), 10, kW * 4, true);
  // Both buffers come from the same prepared frame of the same renderer, so the rows must match
  // byte for byte, without the one-level slack used against GDI. Row 0 here pairs with row 9 of
  // the short buffer, and row 9 with row 0.
  r->GetPreparedFrame(full.data(), kH, kW * 4, false);
  for (uint32_t i = 0; i < 10; ++i)
    EXPECT_EQ(std::memcmp(&part[size_t(9 - i) * kW * 4], &full[size_t(i) * kW * 4], kW * 4), 0) << i;
}

TEST_P(OpenGLRenderer, PresentsFromAnotherThreadAndCopesBeforeAnyFrame) {
  auto r = MakeGL(hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
  r->RenderFrame();  // nothing prepared yet: black
  EXPECT_TRUE(rendertest::Uniform(rendertest::ReadWindow(hWnd), 0, 0, kW, kH, 0, 0, 0));
  // The filler is not zero, so black below means the read back really wrote the buffer.
  std::vector<uint8_t> out(size_t(kW) * kH * 4, 0xCD);
  r->GetPreparedFrame(out.data(), kH, kW * 4, false);
  rendertest::TPixels prepared{out, kW, kH};
  EXPECT_TRUE(rendertest::Uniform(prepared, 0, 0, kW, kH, 0, 0, 0));
  // An OpenGL context can be current on only one thread at a time. Preparing on one thread and
  // rendering on another works only if each call leaves the context free for the next thread.
  std::thread([&] { r->PrepareFrame(0, smooth.data()); }).join();
  std::thread([&] { r->RenderFrame(); }).join();
  const rendertest::TDiff d =
      Compare(rendertest::ReadWindow(hWnd), 0, 0, kW, kH, rendertest::Converted(smooth, kW, kH), kW, 2, Identity());
  EXPECT_EQ(d.over, 0u) << "max " << d.max;
  // Frames have been presented, so the rate is above zero.
  EXPECT_GT(r->GetPlayFPS(), 0.0);
}

TEST_P(OpenGLRenderer, ScaledReadBackThrowsAndLeavesTheRendererUsable) {
  auto r = MakeGL(hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
  std::vector<uint8_t> out(size_t(kW) * kH * 4);
  // Caught by hand so that the message can be compared as well as the type.
  try {
    r->GetScaledPreparedFrame(out.data(), kW * 4, kW, kH);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TOpenGLRenderer::GetScaledPreparedFrame not implemented.");
  }
  // Presenting from a second thread shows that the throw left neither the lock held nor the
  // context current on this thread.
  std::thread([&] { r->PrepareAndRenderFrame(0, smooth.data()); }).join();
  EXPECT_EQ(
      Compare(rendertest::ReadWindow(hWnd), 0, 0, kW, kH, rendertest::Converted(smooth, kW, kH), kW, 2, Identity())
          .over,
      0u);
}

TEST_P(OpenGLRenderer, ChangeOutputWindowRebuildsOnlyForANewSize) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  auto r = MakeGL(hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
  // The cast is valid because MakeGL always asks for the OpenGL kind; the read back bitmap is
  // reached through the concrete class.
  auto* gl = static_cast<TOpenGLRenderer*>(r.get());
  // Setup itself logs the frame buffer line for index 1, so the log must be emptied before its
  // absence can mean anything.
  logs.Clear();
  // A null handle with an unchanged size: the position moves, the window stays and the buffers are
  // kept.
  r->ChangeOutputWindow(nullptr, 10, 12, kW, kH);
  EXPECT_EQ(r->i32Left, 10);
  EXPECT_EQ(r->i32Top, 12);
  EXPECT_FALSE(logs.HasLine("TOpenGLRenderer::InitFrameBuffer index 1"));
  // Changing the width alone is enough to rebuild buffer 1 and the read back bitmap, at 200 x 240.
  r->ChangeOutputWindow(nullptr, 10, 12, 200, kH);
  EXPECT_EQ(r->ui32OutputWidth, 200u);
  EXPECT_EQ(gl->pReadBackBitmap->pHeader->biWidth, 200);
  EXPECT_TRUE(logs.HasLine("TOpenGLRenderer::InitFrameBuffer index 1, 200x240")) << logs.Dump();
  // The new rectangle is where the next frame goes.
  r->PrepareAndRenderFrame(0, smooth.data());
  const rendertest::TDiff d =
      Compare(rendertest::ReadWindow(hWnd), 10, 12, 200, kH, rendertest::Converted(smooth, kW, kH), kW, 3,
              [](uint32_t x, uint32_t y, uint32_t& rx, uint32_t& ry) {
                // Only the width is squeezed: x = 199 maps to 199 * 320 / 200 = 318, while rows
                // map one to one.
                rx = x * kW / 200;
                ry = y;
              });
  EXPECT_EQ(d.over, 0u) << "max " << d.max;
}

TEST_P(OpenGLRenderer, ImageObjectsAreBlendedUprightAtTheirPosition) {
  // A 16 x 8 bitmap, rows bottom-up: the picture's top half red, bottom half blue; the right half of
  // each row transparent.
  TVLBitmap image(16, 8, 32);
  // row counts in memory order, from the bottom of the picture up.
  for (uint32_t row = 0; row < 8; ++row)
    for (uint32_t x = 0; x < 16; ++x) {
      uint8_t* p = image.pBits + (size_t(row) * 16 + x) * 4;
      const bool bTop = row >= 4;  // memory row 7 is the picture's top
      // Bytes are in blue, green, red, alpha order, so the first byte makes blue and the third
      // red.
      p[0] = bTop ? 0 : 255;
      p[1] = 0;
      p[2] = bTop ? 255 : 0;
      p[3] = x < 8 ? 255 : 0;
    }
  // The callback gets the renderer and the bitmap through this context, since a lambda without
  // captures can hold neither.
  struct TCtx {
    TOpenGLRenderer* r = nullptr;
    TVLBitmap* image = nullptr;
  } ctx;
  ctx.image = &image;
  auto cb = [](uint32_t, void* c, bool) {
    auto* p = static_cast<TCtx*>(c);
    // The 16 x 8 bitmap covers x 40 to 55 and y 30 to 37. The checks below pick points in and
    // around that area.
    p->r->DrawBitmapAt(40, 30, p->image);
    return true;
  };
  std::vector<uint8_t> grey(size_t(kW) * kH * 3 / 2, 128);
  // With neutral chroma and video-range luma, (126 - 16) * 255 / 219 is about 128.
  std::fill(grey.begin(), grey.begin() + size_t(kW) * kH, 126);  // converts to (128, 128, 128)
  auto r = MakeGL(hWnd, 0, 0, kW, kH, kW, kH, kW, kH, cb, &ctx);
  // Must be set before PrepareFrame, since the callback draws through it. The objects are in the
  // prepared frame read back below without any RenderFrame, so they are drawn while preparing.
  ctx.r = static_cast<TOpenGLRenderer*>(r.get());
  r->PrepareFrame(0, grey.data());
  std::vector<uint8_t> out(size_t(kW) * kH * 4);
  r->GetPreparedFrame(out.data(), kH, kW * 4, false);
  // Returns blue, green, red of a pixel; the buffer was read top row first, so y counts down from
  // the top.
  auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &out[(size_t(y) * kW + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Two levels of slack for each colour, for float rounding in the shader and the blending.
  auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(a[i] - b[i]) > 2) return false;
    return true;
  };
  const std::array<int, 3> background = at(0, 0);
  EXPECT_TRUE(near(background, {128, 128, 128})) << background[0];
  EXPECT_TRUE(near(at(41, 31), {0, 0, 255}));  // top half red
  // Bitmap pixel (6, 3), in the last red row; the next check at y = 34 is the first blue row. An
  // upside-down bitmap would swap the two colours.
  EXPECT_TRUE(near(at(46, 33), {0, 0, 255}));
  EXPECT_TRUE(near(at(41, 34), {255, 0, 0}));  // bottom half blue
  // Bitmap pixel (7, 7): the last opaque column of the bottom row.
  EXPECT_TRUE(near(at(47, 37), {255, 0, 0}));
  // Bitmap column 12 has alpha 0, so the grey must show through unchanged.
  EXPECT_TRUE(near(at(52, 31), background));  // transparent half
  EXPECT_TRUE(near(at(39, 31), background));  // left of it
  // One row below the bitmap's last row, 37.
  EXPECT_TRUE(near(at(41, 38), background));  // below it
}

// testing::Bool runs false and then true, giving the suffixes Hidden and Shown.
INSTANTIATE_TEST_SUITE_P(Windows, OpenGLRenderer, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Shown" : "Hidden"; });

TEST(OpenGLRendererSetup, LogsTheDriverAndItsSteps) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  HWND hWnd = rendertest::MakeWindow(kW, kH, false);
  auto r = MakeGL(hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
  ASSERT_TRUE(r->IsInitialized());
  // Each entry is looked up by itself, so the order of the lines is not checked. The missing
  // current pixel format is expected here: a new window has none until the first renderer sets it.
  for (const char* line :
       {" iswindow 1 visible 0", "TOpenGLRenderer::TOpenGLRenderer unable to retrieve the current pixel format",
        "TOpenGLRenderer::TOpenGLRenderer pixel formats are different ",
        "TOpenGLRenderer::TOpenGLRenderer glsl version is ", "TOpenGLRenderer::TOpenGLRenderer OpenGL version 4.5",
        "TOpenGLRenderer::TOpenGLRenderer OpenGL version by glGetString 4.5",
        "TOpenGLRenderer::TOpenGLRenderer OpenGL ext 0: GL_",
        "TOpenGLRenderer::TOpenGLRenderer OpenGL vendor by glGetString ",
        "TOpenGLRenderer::TOpenGLRenderer OpenGL renderer by glGetString ",
        "TOpenGLRenderer::InitFrameBuffer index 0, 320x240", "TOpenGLRenderer::InitFrameBuffer index 1, 320x240",
        "TOpenGLRenderer::LoadShadersYUV OK setup GL programm", "TOpenGLRenderer::LoadShadersRGB OK setup GL programm"})
    EXPECT_TRUE(logs.HasLine(line)) << line << "\n" << logs.Dump().substr(0, 4000);
  // A compile log would mean that the driver had something to say about a shader.
  EXPECT_FALSE(logs.HasLine("Shader compile log"));
  // A second renderer on the same window finds the format already set.
  logs.Clear();
  // The first renderer is still alive. Windows allows a window's pixel format to be set only once,
  // so the second one has to accept the format it finds.
  auto second = MakeGL(hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
  EXPECT_TRUE(second->IsInitialized());
  EXPECT_TRUE(logs.HasLine("TOpenGLRenderer::TOpenGLRenderer pixel formats are the same."))
      << logs.Dump().substr(0, 2000);
  // Both renderers go before the window they draw into.
  second.reset();
  r.reset();
  DestroyWindow(hWnd);
}

TEST(OpenGLRendererSetup, ADriverWithoutAnEntryPointLeavesItUninitialized) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  HWND hWnd = rendertest::MakeWindow(kW, kH, false);
  // One entry point is missing at a time, so each of the three must be enough to stop the setup.
  for (const char* name : {"glWindowPos2f", "glBlitFramebuffer", "glGenFramebuffers"}) {
    logs.Clear();
    TQelWglDriverOverride o;
    o.missing = {name};
    // The override is passed by address and o lives for one pass of the loop, so it is taken out
    // again right after the constructor has looked up its functions.
    QelWglSetDriverOverride(&o);
    auto r = MakeGL(hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
    QelWglSetDriverOverride(nullptr);
    EXPECT_FALSE(r->IsInitialized()) << name;
    EXPECT_TRUE(logs.HasLine("TOpenGLRenderer::TOpenGLRenderer unable to load glext functions.")) << name;
    // A context left current on this thread would carry over into the next pass and into later
    // tests.
    EXPECT_EQ(wglGetCurrentContext(), nullptr) << "the failed setup gave its context back";
    // Every operation is harmless.
    std::vector<uint8_t> f(size_t(kW) * kH * 3 / 2, 128), out(size_t(kW) * kH * 4, 5);
    r->PrepareFrame(4, f.data());
    r->RenderFrame();
    r->ChangeOutputWindow(hWnd, 1, 2, 30, 40);
    r->GetPreparedFrame(out.data(), kH, kW * 4, true);
    // The state is tested before the not-implemented exception is thrown, as in the GDI renderer.
    EXPECT_NO_THROW(r->GetScaledPreparedFrame(out.data(), kW * 4, kW, kH));
    // The filler of 5s is intact, so neither read back wrote to the buffer.
    EXPECT_EQ(out, std::vector<uint8_t>(size_t(kW) * kH * 4, 5));
    EXPECT_TRUE(logs.HasLine("TOpenGLRenderer::GetPreparedFrame not initialized."));
    EXPECT_TRUE(logs.HasLine("TOpenGLRenderer::GetScaledPreparedFrame not initialized."));
    // The index is recorded even though the frame was refused.
    EXPECT_EQ(r->ui32CurrentFrame, 4u);
  }
  DestroyWindow(hWnd);
}

TEST(OpenGLRendererSetup, WithoutAWindowNothingIsTouched) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  auto r = MakeGL(nullptr, 0, 0, kW, kH, kW, kH, kW, kH);
  EXPECT_EQ(r->RendererKind, TVideoRenderer_OpenGL);
  EXPECT_FALSE(r->IsInitialized());
  EXPECT_TRUE(logs.HasLine("TOpenGLRenderer::TOpenGLRenderer unable to get dc"));
  std::vector<uint8_t> f(size_t(kW) * kH * 3 / 2, 128);
  // There is nothing to compare from here on: the calls pass if they return, for a valid frame and
  // for a null one.
  r->PrepareAndRenderFrame(0, f.data());
  r->PrepareFrame(1, nullptr);
}

}  // namespace

namespace {

// The kinds that the EveryRenderer tests loop over. They share one tolerance there, set by the
// OpenGL renderer's rounding.
const TVideoRenderers kAllKinds[] = {TVideoRenderer_OpenGL, TVideoRenderer_GDI, TVideoRenderer_DrawDib};

TEST(EveryRenderer, DrawsAnOddSizedMovie) {
  // 198 x 142: chroma rows of 99 bytes.
  const uint32_t w = 198, h = 142;
  // 99 is not a multiple of 4, while OpenGL by default expects uploaded rows to start on 4-byte
  // boundaries. An upload that kept that default would step 100 bytes a row and skew the colours.
  const std::vector<uint8_t> frame = rendertest::FixtureFrame("odd.mp4", w, h);
  ASSERT_FALSE(frame.empty());
  const std::vector<uint8_t> ref = rendertest::Converted(frame, w, h);
  for (TVideoRenderers kind : kAllKinds) {
    // 208 x 152 leaves a border of 5 pixels on each side of the picture.
    HWND hWnd = rendertest::MakeWindow(w + 10, h + 10, true);
    std::unique_ptr<TVideoRenderer> r(CreateVideoRenderer(kind, hWnd, 5, 5, w, h, w, h, w, h, nullptr, nullptr));
    ASSERT_TRUE(r->IsInitialized()) << kind;
    r->PrepareAndRenderFrame(0, frame.data());
    const rendertest::TDiff d = Compare(rendertest::ReadWindow(hWnd), 5, 5, w, h, ref, w, 1, Identity());
    EXPECT_EQ(d.over, 0u) << kind << " max " << d.max;
    std::vector<uint8_t> out(size_t(w) * h * 4);
    // Checks the prepared picture apart from the window, which tells a conversion error from a
    // presentation error.
    r->GetPreparedFrame(out.data(), h, w * 4, false);
    rendertest::TPixels got{out, w, h};
    EXPECT_EQ(Compare(got, 0, 0, w, h, ref, w, 1, Identity()).over, 0u) << kind;
    // Released by hand, because the window is destroyed before r would go out of scope.
    r.reset();
    DestroyWindow(hWnd);
  }
}

TEST(EveryRenderer, OutlivesItsWindow) {
  const std::vector<uint8_t> frame(size_t(kW) * kH * 3 / 2, 128);
  for (bool bVisible : {false, true})
    for (TVideoRenderers kind : kAllKinds) {
      HWND hWnd = rendertest::MakeWindow(kW, kH, bVisible);
      std::unique_ptr<TVideoRenderer> r(
          CreateVideoRenderer(kind, hWnd, 0, 0, kW, kH, kW, kH, kW, kH, nullptr, nullptr));
      ASSERT_TRUE(r->IsInitialized()) << kind;
      // One normal frame first, so the renderer has presented before its window disappears.
      r->PrepareAndRenderFrame(0, frame.data());
      DestroyWindow(hWnd);
      // Drawing into a window that is gone does nothing; reading back still works where it can.
      r->PrepareAndRenderFrame(1, frame.data());
      std::vector<uint8_t> out(size_t(kW) * kH * 4);
      r->GetPreparedFrame(out.data(), kH, kW * 4, true);
      // A new size is the harder case without a window, since the OpenGL renderer rebuilds its
      // buffers for it.
      r->ChangeOutputWindow(nullptr, 0, 0, kW / 2, kH / 2);
      // The destructor too has to cope with the missing window.
      r.reset();
    }
}

}  // namespace

namespace {

TEST(OpenGLRendererWindow, FollowsTheWindowThroughShowingAndResizing) {
  const std::vector<uint8_t> smooth = rendertest::SmoothFrame(kW, kH);
  const std::vector<uint8_t> ref = rendertest::Converted(smooth, kW, kH);
  // Created while the window is hidden (in memory) or shown, then the window is shown and made
  // taller: the picture stays at its rectangle from the top left.
  for (bool bShownAtStart : {false, true}) {
    // 340 x 260, a margin of 10 pixels around the picture.
    HWND hWnd = rendertest::MakeWindow(kW + 20, kH + 20, bShownAtStart);
    auto r = MakeGL(hWnd, 10, 10, kW, kH, kW, kH, kW, kH);
    ASSERT_TRUE(r->IsInitialized());
    r->PrepareAndRenderFrame(0, smooth.data());
    EXPECT_EQ(Compare(rendertest::ReadWindow(hWnd), 10, 10, kW, kH, ref, kW, 1, Identity()).over, 0u);
    // Changes nothing for the window that was shown from the start; the hidden one becomes a real
    // window under a renderer that already exists.
    ShowWindow(hWnd, SW_SHOW);
    r->PrepareAndRenderFrame(1, smooth.data());
    EXPECT_EQ(Compare(rendertest::ReadWindow(hWnd), 10, 10, kW, kH, ref, kW, 1, Identity()).over, 0u)
        << "shown, at start " << bShownAtStart;
    // Only the height grows, from 260 to 360. Counted from the bottom, as OpenGL does, the
    // picture's lower edge moves from 260 - 10 - 240 = 10 to 360 - 10 - 240 = 110, so a height
    // remembered from setup would misplace it.
    ASSERT_TRUE(MoveWindow(hWnd, 0, 0, kW + 20, kH + 120, TRUE));
    r->PrepareAndRenderFrame(2, smooth.data());
    const rendertest::TPixels back = rendertest::ReadWindow(hWnd);
    // Makes sure the pixels read are those of the resized window before they are compared.
    ASSERT_EQ(back.h, kH + 120);
    EXPECT_EQ(Compare(back, 10, 10, kW, kH, ref, kW, 1, Identity()).over, 0u)
        << "resized, shown at start " << bShownAtStart;
    r.reset();
    DestroyWindow(hWnd);
  }
}

}  // namespace

namespace {

TEST(EveryRenderer, CopesWithSizesNotKnownYet) {
  // A frame size of 0 (no decoded format yet) leaves a renderer uninitialized; an output size of 0
  // (a window not laid out yet) draws nothing until the output rectangle arrives.
  const std::vector<uint8_t> frame(size_t(kW) * kH * 3 / 2, 128);
  HWND hWnd = rendertest::MakeWindow(kW, kH, false);
  for (TVideoRenderers kind : kAllKinds) {
    // Window and output rectangle are valid here, so the zero frame and movie sizes alone keep the
    // renderer uninitialized.
    std::unique_ptr<TVideoRenderer> r(CreateVideoRenderer(kind, hWnd, 0, 0, kW, kH, 0, 0, 0, 0, nullptr, nullptr));
    EXPECT_FALSE(r->IsInitialized()) << kind;
    r->PrepareAndRenderFrame(0, frame.data());
    std::vector<uint8_t> out(size_t(kW) * kH * 4, 3);
    r->GetPreparedFrame(out.data(), kH, kW * 4, false);
    // The filler of 3s must survive: without a frame size there is no prepared picture to copy.
    EXPECT_EQ(out, std::vector<uint8_t>(size_t(kW) * kH * 4, 3)) << kind;
  }
  const std::vector<uint8_t> ref = rendertest::Converted(frame, kW, kH);
  for (TVideoRenderers kind : kAllKinds) {
    std::unique_ptr<TVideoRenderer> r(
        CreateVideoRenderer(kind, hWnd, 0, 0, 0, 0, kW, kH, kW, kH, nullptr, nullptr));
    // Unlike a missing frame size, an empty output rectangle does not count as a failed setup.
    EXPECT_TRUE(r->IsInitialized()) << kind;
    r->PrepareAndRenderFrame(0, frame.data());
    // Painted after the first frame, so the grey picture found at the end can come only from the
    // frame drawn after the rectangle was set.
    rendertest::PaintWindow(hWnd, 1, 2, 3);
    r->ChangeOutputWindow(hWnd, 0, 0, kW, kH);
    r->PrepareAndRenderFrame(1, frame.data());
    EXPECT_EQ(Compare(rendertest::ReadWindow(hWnd), 0, 0, kW, kH, ref, kW, 1, Identity()).over, 0u) << kind;
  }
  DestroyWindow(hWnd);
}

}  // namespace
