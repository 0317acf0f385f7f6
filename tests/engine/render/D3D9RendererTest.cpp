// The two Direct3D 9 renderers over the software device: where pictures go, the WPF surface and its
// life, image textures, the window pass, set-up failures, device loss and recovery, threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "engine/render/D3D9Renderer.h"
#include "engine/render/D3D9WPFRenderer.h"
#include "platform/win32/Win32Resource.h"
#include "tests/engine/render/D3D9TestUtil.h"
#include "tests/engine/render/RenderTestUtil.h"
#include "tests/support/LogServerFixture.h"

namespace {

using rendertest::Compare;
using rendertest::Identity;

// The fixture frame, its reference picture and most renderers here share this size, so a full grab
// is 320 x 240 x 4 = 307200 bytes with a row of 1280.
constexpr uint32_t kW = 320, kH = 240;
// The shader converts in float (1.1643 x (Y - 0.0625), chroma about 0.5) where the engine's converter
// works in integers about 128: measured at most 2 levels apart on the fixture frame.
constexpr int kConversionTolerance = 2;

// Takes ownership of the raw pointer from the factory. The sizes come in three groups: the output
// rectangle, the frame as it lies in memory (fw, fh) and the movie part of it to show (mw, mh),
// and several tests depend on those differing.
std::unique_ptr<TVideoRenderer> Make(TVideoRenderers kind, HWND hWnd, int32_t left, int32_t top, uint32_t w,
                                     uint32_t h, uint32_t fw, uint32_t fh, uint32_t mw, uint32_t mh,
                                     TDrawObjectsCallback cb = nullptr, void* ctx = nullptr) {
  return std::unique_ptr<TVideoRenderer>(CreateVideoRenderer(kind, hWnd, left, top, w, h, fw, fh, mw, mh, cb, ctx));
}

// An unchecked downcast, valid only for a renderer made with TVideoRenderer_D3D9_WPF. Tests that
// loop over both kinds test the kind first.
TD3D9WPFRenderer* Wpf(const std::unique_ptr<TVideoRenderer>& r) { return static_cast<TD3D9WPFRenderer*>(r.get()); }

// A surface handed to the host, read as the host would.
rendertest::TPixels ReadSurface(void* surface) {
  rendertest::TPixels p;
  UINT w = 0, h = 0;
  // The first call passes no buffer and only asks for the size, the second copies the pixels. A
  // refused surface gives an empty result with w still 0, which the callers' size checks catch.
  if (!QelD3D9ReadSurface(surface, &w, &h, nullptr, 0)) return p;
  p.px.resize(size_t(w) * h * 4);
  // Returns a fresh object because p.px already has its full size here. Width and height are set
  // only once the copy has worked, so a caller never sees a size without its pixels.
  if (!QelD3D9ReadSurface(surface, &w, &h, p.px.data(), p.px.size())) return rendertest::TPixels{};
  p.w = w;
  p.h = h;
  return p;
}

class D3D9Renderers : public d3d9test::RendererTest {
 protected:
  // The base set-up runs first, then the frame is loaded and the reference made with the engine's
  // own converter. A fatal failure here makes gtest skip the test body, so the tests can use both
  // buffers unchecked.
  void SetUp() override {
    d3d9test::RendererTest::SetUp();
    frame = rendertest::FixtureFrame("basic.mp4", kW, kH);
    ASSERT_FALSE(frame.empty());
    rgb = rendertest::Converted(frame, kW, kH);
  }
  std::vector<uint8_t> frame, rgb;
};

// ---- kind 5 into windows

struct TWindowCase {
  const char* name;
  bool bVisible;
  // False selects the path where images go through a system-memory staging texture instead of a
  // dynamic one.
  bool bDynamic;
};

// gtest finds this by argument lookup and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const TWindowCase& c, std::ostream* os) { *os << c.name; }

class D3D9WindowPicture : public D3D9Renderers, public testing::WithParamInterface<TWindowCase> {};

TEST_P(D3D9WindowPicture, ShowsTheConvertedFrameAtItsRectangleOnly) {
  // Has to come before Make, since the renderer settles on its kind of texture during set-up;
  // bDynamicTextures is checked below to show that the case really runs on the path it names.
  QelD3D9SetDynamicTexturesSupported(GetParam().bDynamic);
  HWND hWnd = Window(400, 300, GetParam().bVisible);
  {
    // The rectangle covers x 30 to 349 and y 20 to 259 of a 400 x 300 window, so there is a margin
    // on all four sides and an offset that gets lost would shift the comparison.
    auto r = Make(TVideoRenderer_D3D9, hWnd, 30, 20, kW, kH, kW, kH, kW, kH);
    ASSERT_TRUE(r->IsInitialized());
    EXPECT_EQ(static_cast<TD3D9Renderer*>(r.get())->bDynamicTextures, GetParam().bDynamic);
    r->PrepareFrame(0, frame.data());
    r->RenderFrame();
    const rendertest::TPixels back = rendertest::ReadWindow(hWnd);
    ASSERT_EQ(back.w, 400u);
    const rendertest::TDiff d = Compare(back, 30, 20, kW, kH, rgb, kW, kConversionTolerance, Identity());
    EXPECT_EQ(d.over, 0u) << "max " << d.max;
    // The back buffer outside the rectangle is what the frame pass cleared it to: black.
    EXPECT_TRUE(rendertest::Uniform(back, 0, 0, 400, 20, 0, 0, 0));
    // The grab reads the frame target, top-down and bottom-up.
    std::vector<uint8_t> grab(size_t(kW) * kH * 4), up(grab.size());
    r->GetPreparedFrame(grab.data(), kH, kW * 4, false);
    r->GetPreparedFrame(up.data(), kH, kW * 4, true);
    // The first row of the top-down grab must be the last row of the bottom-up one, which starts
    // at byte 239 x 1280 = 305920.
    EXPECT_EQ(std::memcmp(grab.data(), up.data() + size_t(kH - 1) * kW * 4, kW * 4), 0);
    rendertest::TPixels g{grab, kW, kH};
    EXPECT_EQ(Compare(g, 0, 0, kW, kH, rgb, kW, kConversionTolerance, Identity()).over, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, D3D9WindowPicture,
                         testing::Values(TWindowCase{"ShownDynamic", true, true},
                                         TWindowCase{"HiddenDynamic", false, true},
                                         TWindowCase{"HiddenStaged", false, false}),
                         [](const testing::TestParamInfo<TWindowCase>& p) { return std::string(p.param.name); });

TEST_F(D3D9Renderers, PaddingRowsOfATallerFrameNeverShow) {
  // The frame is padded from 240 to 256 rows while the movie height stays 240. If the renderer
  // scaled by the frame height, the 16 extra rows would squeeze into the window and the comparison
  // would fail.
  const std::vector<uint8_t> tall = rendertest::PadRows(frame, kW, kH, 256);
  HWND hWnd = Window(kW, kH, false);
  auto r = Make(TVideoRenderer_D3D9, hWnd, 0, 0, kW, kH, kW, 256, kW, kH);
  ASSERT_TRUE(r->IsInitialized());
  r->PrepareAndRenderFrame(3, tall.data());
  EXPECT_EQ(r->ui32CurrentFrame, 3u);
  const rendertest::TDiff d = Compare(rendertest::ReadWindow(hWnd), 0, 0, kW, kH, rgb, kW, kConversionTolerance,
                                      Identity());
  EXPECT_EQ(d.over, 0u) << "max " << d.max;
}

TEST_F(D3D9Renderers, AGrabFromASmallWindowGetsEveryFrameRow) {
  HWND hWnd = Window(160, 120, false);
  auto r = Make(TVideoRenderer_D3D9, hWnd, 0, 0, 160, 120, kW, kH, kW, kH);
  ASSERT_TRUE(r->IsInitialized());
  // No RenderFrame follows: the grab needs only a prepared frame, since the picture is already in
  // the frame target.
  r->PrepareFrame(0, frame.data());
  // Filled with 7 so that rows the grab leaves out hold a known value, not zeros that could pass
  // for dark picture.
  std::vector<uint8_t> grab(size_t(kW) * kH * 4, 7);
  r->GetPreparedFrame(grab.data(), kH, kW * 4, false);
  rendertest::TPixels g{grab, kW, kH};
  EXPECT_EQ(Compare(g, 0, 0, kW, kH, rgb, kW, kConversionTolerance, Identity()).over, 0u);
}

TEST_F(D3D9Renderers, ANullFrameIsBlackAndLogged) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  HWND hWnd = Window(kW, kH, false);
  auto r = Make(TVideoRenderer_D3D9, hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
  // A null frame still goes through both steps; the window must turn black, and the log line tells
  // this apart from a picture that happens to be dark.
  r->PrepareAndRenderFrame(0, nullptr);
  EXPECT_TRUE(rendertest::Uniform(rendertest::ReadWindow(hWnd), 0, 0, kW, kH, 0, 0, 0));
  EXPECT_TRUE(logs.HasLine("TD3D9Renderer::PrepareFrame no frame")) << logs.Dump();
}

TEST_F(D3D9Renderers, AMovieLargerThanTheFrameIsClampedToIt) {
  HWND hWnd = Window(kW, kH, false);
  // Asks for a movie of 384 x 272 out of a 320 x 240 frame. Without the clamp the renderer would
  // take picture data from outside the frame.
  auto r = Make(TVideoRenderer_D3D9, hWnd, 0, 0, kW, kH, kW, kH, kW + 64, kH + 32);
  ASSERT_TRUE(r->IsInitialized());
  EXPECT_EQ(r->ui32MovieWidth, kW);
  EXPECT_EQ(r->ui32MovieHeight, kH);
  r->PrepareAndRenderFrame(0, frame.data());
  EXPECT_EQ(Compare(rendertest::ReadWindow(hWnd), 0, 0, kW, kH, rgb, kW, kConversionTolerance, Identity()).over, 0u);
}

// ---- images and the window pass

struct TDrawRecord {
  // Filled in after Make, because the record's address has to be passed to the constructor before
  // there is a renderer to store.
  TVideoRenderer* pRenderer = nullptr;
  std::vector<uint8_t> image;  // 16 x 8 opaque red, top-down
  int windowPassCalls = 0;
};

// The renderer calls this for the frame pass and for the window pass. It draws only in the latter,
// so the overlay must show up in the output and stay out of the grab.
bool DrawBoth(uint32_t, void* ctx, bool bWindowPass) {
  auto* rec = static_cast<TDrawRecord*>(ctx);
  if (bWindowPass) {
    ++rec->windowPassCalls;
    // The row stride is 64 because 16 pixels take 4 bytes each.
    rec->pRenderer->DrawBitmapWithAlpha(5, 6, rec->image.data(), 16, 8, 64, false, 255, true, 1.0f, false);
  }
  return true;
}

TEST_F(D3D9Renderers, WindowPassOverlaysAppearOnTheBackBufferAndTheWpfSurface) {
  TDrawRecord rec;
  rec.image.assign(16 * 8 * 4, 0);
  // Pixels are stored blue, green, red, alpha, so setting bytes 2 and 3 gives opaque red, which
  // Uniform takes as 0, 0, 255.
  for (size_t i = 0; i < rec.image.size(); i += 4) rec.image[i + 2] = rec.image[i + 3] = 255;
  HWND hWnd = Window(400, 300, false);
  for (TVideoRenderers kind : {TVideoRenderer_D3D9, TVideoRenderer_D3D9_WPF}) {
    SCOPED_TRACE(int(kind));
    auto r = Make(kind, hWnd, 0, 0, 400, 300, kW, kH, kW, kH, DrawBoth, &rec);
    // Must be set before the first frame, whose callback draws through it, and again for each
    // kind, since the previous renderer is destroyed at the end of its round.
    rec.pRenderer = r.get();
    ASSERT_TRUE(r->IsInitialized());
    r->PrepareAndRenderFrame(0, frame.data());
    EXPECT_EQ(rec.windowPassCalls, 1);
    // The record is shared by both rounds, so the count goes back to 0 for the second kind to be
    // checked for exactly one call as well.
    rec.windowPassCalls = 0;
    rendertest::TPixels shown;
    if (kind == TVideoRenderer_D3D9) {
      shown = rendertest::ReadWindow(hWnd);
    } else {
      SIZE size{};
      uint64_t time = 0;
      shown = ReadSurface(Wpf(r)->GetD3D9SurfacePtr(size, time));
    }
    ASSERT_EQ(shown.w, 400u);
    // The overlay covers columns 5 to 20 and rows 6 to 13, which makes column 21 the first one
    // past it.
    EXPECT_TRUE(rendertest::Uniform(shown, 5, 6, 16, 8, 0, 0, 255));
    // Only the overlay: the pixel beside it is the stretched frame.
    EXPECT_FALSE(rendertest::Uniform(shown, 21, 6, 1, 1, 0, 0, 255));
    // The frame target has no window-pass overlay.
    std::vector<uint8_t> grab(size_t(kW) * kH * 4);
    r->GetPreparedFrame(grab.data(), kH, kW * 4, false);
    rendertest::TPixels g{grab, kW, kH};
    EXPECT_EQ(Compare(g, 0, 0, kW, kH, rgb, kW, kConversionTolerance, Identity()).over, 0u);
  }
}

TEST_F(D3D9Renderers, ImageTexturesGrowToMultiplesOf64AndFollowTheBitmaps) {
  HWND hWnd = Window(640, 480, false);
  auto r = Make(TVideoRenderer_D3D9, hWnd, 0, 0, 640, 480, 640, 480, 640, 480);
  auto* d = static_cast<TD3D9Renderer*>(r.get());
  ASSERT_TRUE(r->IsInitialized());
  // Fetches the texture from the renderer on each call, because growing replaces the object and a
  // pointer kept from before would be stale.
  auto size = [&] {
    D3DSURFACE_DESC desc{};
    d->pD3D9TextureVidMemImageRGBA->GetLevelDesc(0, &desc);
    return std::make_pair(desc.Width, desc.Height);
  };
  // The first texture has the picture's size as it is: 480 is no multiple of 64, so rounding
  // applies only to textures made later for a bitmap.
  EXPECT_EQ(size(), std::make_pair(640u, 480u));
  struct TStep {
    uint32_t w, h, tw, th;
  };
  std::vector<uint8_t> px(size_t(704) * 256 * 4, 255);
  // Each bitmap exceeds the current texture in one direction, and the new size follows that bitmap
  // alone: 200 x 200 is too tall for 704 x 128 and gives 256 x 256, narrower than before. Exact
  // multiples still go up a step, 640 to 704 and 64 to 128, which leaves room past the image's
  // edge.
  for (const TStep s : {TStep{700, 100, 704, 128}, TStep{200, 200, 256, 256}, TStep{640, 64, 704, 128}}) {
    r->DrawBitmapWithAlpha(0, 0, px.data(), s.w, s.h, s.w * 4, false, 255, false, 1.0f, false);
    EXPECT_EQ(size(), std::make_pair(s.tw, s.th)) << s.w << "x" << s.h;
  }
}

TEST_F(D3D9Renderers, AFailedImageTextureRecreationIsMadeGoodByTheNextBitmap) {
  // Without dynamic textures an image needs two textures, so a recreation can stop halfway with
  // one made and the other missing.
  QelD3D9SetDynamicTexturesSupported(false);
  HWND hWnd = Window(kW, kH, false);
  auto r = Make(TVideoRenderer_D3D9, hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
  auto* d = static_cast<TD3D9Renderer*>(r.get());
  ASSERT_TRUE(r->IsInitialized());
  std::vector<uint8_t> px(size_t(400) * 300 * 4, 255);
  QelD3D9FailCreateTexture(1, E_OUTOFMEMORY);  // the staging texture is made, the device one is not
  // 400 x 300 does not fit the first 320 x 240 texture, which forces the recreation that is set to
  // fail.
  r->DrawBitmapWithAlpha(0, 0, px.data(), 400, 300, 1600, false, 255, false, 1.0f, false);
  QelD3D9FailCreateTexture(-1, D3D_OK);
  EXPECT_EQ(d->pD3D9TextureVidMemImageRGBA, nullptr);
  // 100 x 100 would have fitted the original texture, so size alone does not ask for a new one;
  // the renderer also has to notice that the device texture is missing.
  r->DrawBitmapWithAlpha(0, 0, px.data(), 100, 100, 400, false, 255, false, 1.0f, false);
  ASSERT_NE(d->pD3D9TextureVidMemImageRGBA, nullptr);
  ASSERT_NE(d->pD3D9TextureSysMemImageRGBA, nullptr);
}

struct TEdgeImages {
  TVideoRenderer* pRenderer = nullptr;
  std::vector<uint8_t> white = std::vector<uint8_t>(size_t(kW) * kH * 4, 255);
  // Starts as all zeros; the test sets the red and alpha bytes before the first draw.
  std::vector<uint8_t> red = std::vector<uint8_t>(48 * 32 * 4, 0);
};

// Draws in the frame pass only, and the order matters: white first fills the shared image texture,
// then red overwrites just a 48 x 32 corner of it. Scaling blends neighbouring texels, so the
// white left beside that corner could bleed into the red edge.
bool DrawWhiteThenScaledRed(uint32_t, void* ctx, bool bWindowPass) {
  auto* d = static_cast<TEdgeImages*>(ctx);
  if (bWindowPass) return true;
  d->pRenderer->DrawBitmapWithAlpha(0, 0, d->white.data(), kW, kH, kW * 4, false, 255, false, 1.0f, false);
  d->pRenderer->DrawBitmapWithAlpha(10, 10, d->red.data(), 48, 32, 48 * 4, false, 255, false, 1.5f, false);
  return true;
}

TEST_F(D3D9Renderers, AScaledImageDoesNotBlendInWhatAnEarlierImageLeftPastItsEdge) {
  TEdgeImages images;
  for (size_t i = 0; i < images.red.size(); i += 4) images.red[i + 2] = images.red[i + 3] = 255;
  HWND hWnd = Window(kW, kH, false);
  auto r = Make(TVideoRenderer_D3D9, hWnd, 0, 0, kW, kH, kW, kH, kW, kH, DrawWhiteThenScaledRed, &images);
  images.pRenderer = r.get();
  ASSERT_TRUE(r->IsInitialized());
  // Runs the frame pass with its callback, so the overlays are in the frame target when the grab
  // reads it.
  r->PrepareFrame(0, frame.data());
  std::vector<uint8_t> grab(size_t(kW) * kH * 4);
  r->GetPreparedFrame(grab.data(), kH, kW * 4, false);
  rendertest::TPixels g{grab, kW, kH};
  // 72 x 48 pixels of red, the last column and row included, on white.
  EXPECT_TRUE(rendertest::Uniform(g, 10, 10, 72, 48, 0, 0, 255));
  // Scaled by 1.5, 48 x 32 becomes 72 x 48 from (10, 10), so column 82 and row 58 are the first
  // outside and must be untouched white.
  EXPECT_TRUE(rendertest::Uniform(g, 82, 10, 1, 48, 255, 255, 255));
  EXPECT_TRUE(rendertest::Uniform(g, 10, 58, 72, 1, 255, 255, 255));
}

// ---- the WPF surface

TEST_F(D3D9Renderers, WpfSurfaceFollowsTheOutputSizeAndStaleOnesAreRefused) {
  // This kind draws to a surface of its own and works without a window.
  auto r = Make(TVideoRenderer_D3D9_WPF, nullptr, 0, 0, 200, 150, kW, kH, kW, kH);
  ASSERT_TRUE(r->IsInitialized());
  EXPECT_EQ(r->hWnd, nullptr);
  SIZE size{};
  // Starts at 99 so that the 0 expected before any frame must have been written by the call.
  uint64_t time = 99;
  void* first = Wpf(r)->GetD3D9SurfacePtr(size, time);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(size.cx, 200);
  EXPECT_EQ(size.cy, 150);
  EXPECT_EQ(time, 0u);

  // The picture changes during PrepareFrame; RenderFrame presents nothing.
  r->PrepareFrame(0, frame.data());
  // Reads through the pointer fetched before the frame: preparing draws into the surface the host
  // already holds and does not replace it.
  const rendertest::TPixels prepared = ReadSurface(first);
  ASSERT_EQ(prepared.w, 200u);
  EXPECT_FALSE(rendertest::Uniform(prepared, 0, 0, 200, 150, 0, 0, 0));
  r->RenderFrame();
  EXPECT_EQ(ReadSurface(first).px, prepared.px);
  Wpf(r)->GetD3D9SurfacePtr(size, time);
  EXPECT_GT(time, 0u);

  // The same size keeps the surface; another makes a new one and the old is refused.
  r->ChangeOutputWindow(nullptr, 0, 0, 200, 150);
  EXPECT_EQ(Wpf(r)->GetD3D9SurfacePtr(size, time), first);
  r->ChangeOutputWindow(nullptr, 0, 0, 100, 80);
  void* second = Wpf(r)->GetD3D9SurfacePtr(size, time);
  EXPECT_NE(second, first);
  EXPECT_EQ(size.cx, 100);
  EXPECT_EQ(size.cy, 80);
  UINT w = 0, h = 0;
  // Even a bare size query on the replaced surface is refused, so a host with an old pointer gets
  // an error and no picture.
  EXPECT_FALSE(QelD3D9ReadSurface(first, &w, &h, nullptr, 0));
  // A size that cannot be made keeps the surface the host has.
  r->ChangeOutputWindow(nullptr, 0, 0, 0, 0);
  EXPECT_EQ(Wpf(r)->GetD3D9SurfacePtr(size, time), second);
  EXPECT_TRUE(QelD3D9ReadSurface(second, &w, &h, nullptr, 0));
  // The grab is limited by the frame, not by the surface.
  std::vector<uint8_t> grab(size_t(kW) * kH * 4);
  r->GetPreparedFrame(grab.data(), kH, kW * 4, false);
  rendertest::TPixels g{grab, kW, kH};
  EXPECT_EQ(Compare(g, 0, 0, kW, kH, rgb, kW, kConversionTolerance, Identity()).over, 0u);
  // An initialized WPF renderer throws here, whereas one that failed set-up only logs the same
  // call, as the set-up tests expect.
  EXPECT_THROW(r->GetScaledPreparedFrame(grab.data(), kW * 4, 10, 10), std::runtime_error);
  // The surface goes with its renderer; a pointer held by the host does not keep it readable.
  r.reset();
  EXPECT_FALSE(QelD3D9ReadSurface(second, &w, &h, nullptr, 0));
}

TEST_F(D3D9Renderers, ReadSurfaceRefusesWhatIsNotALiveSurfaceOrTooSmallABuffer) {
  int notASurface = 0;
  UINT w = 0, h = 0;
  EXPECT_FALSE(QelD3D9ReadSurface(nullptr, &w, &h, nullptr, 0));
  EXPECT_FALSE(QelD3D9ReadSurface(&notASurface, &w, &h, nullptr, 0));
  auto r = Make(TVideoRenderer_D3D9_WPF, nullptr, 0, 0, 20, 10, kW, kH, kW, kH);
  SIZE size{};
  uint64_t time = 0;
  void* s = Wpf(r)->GetD3D9SurfacePtr(size, time);
  // 799 bytes, one short of the 800 that a 20 x 10 surface needs, to test the exact limit.
  std::vector<uint8_t> small(20 * 10 * 4 - 1);
  EXPECT_FALSE(QelD3D9ReadSurface(s, &w, &h, small.data(), small.size()));
}

// ---- set-up failures

struct TSetupFault {
  const char* name;
  int step;  // 0 device, 1 U device texture, 2 missing shader, 3 corrupt shader
  // The part of the expected log line that follows the constructor's name.
  const char* line;
};

void PrintTo(const TSetupFault& c, std::ostream* os) { *os << c.name; }

class D3D9SetupFault : public D3D9Renderers, public testing::WithParamInterface<TSetupFault> {};

TEST_P(D3D9SetupFault, LeavesTheRendererNotInitializedOnEveryOperation) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  QelRegisterEngineResources();
  // Built up front so that the end of the test can put the working shader back under 103.
  const std::vector<DWORD> yuv = QelD3D9BuildShader(QelD3D9ProgramYuvToRgb);
  // The framing is in order: a version token, a comment token whose high 16 bits give its length
  // of two DWORDs, those two, and the end token. The refusal must therefore come from what the
  // comment carries.
  const DWORD corrupt[5] = {QEL_D3D9_PS_2_0, 0xFFFEu | (2u << 16), QEL_D3D9_PROGRAM_TAG, 77, QEL_D3D9_END_TOKEN};
  // A replaced resource stays in place for both renderers, so steps 2 and 3 are set once here.
  // Steps 0 and 1 are set again inside the loop, before each renderer is made.
  switch (GetParam().step) {
    case 2: QelRegisterResource(103, u"SHADER", nullptr, 0); break;
    case 3: QelRegisterResource(103, u"SHADER", corrupt, sizeof(corrupt)); break;
  }
  HWND hWnd = Window(kW, kH, false);
  for (TVideoRenderers kind : {TVideoRenderer_D3D9, TVideoRenderer_D3D9_WPF}) {
    if (GetParam().step == 0) QelD3D9FailNextCreateDevice(D3DERR_NOTAVAILABLE);
    // With dynamic textures the device textures come Y, U, V, image: the second one fails.
    if (GetParam().step == 1) QelD3D9FailCreateTexture(1, E_OUTOFMEMORY);
    auto r = Make(kind, hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
    EXPECT_FALSE(r->IsInitialized());
    // Each class logs under its own name, and a constructor failure reads
    // "TD3D9Renderer::TD3D9Renderer" followed by the case's text.
    const std::string cls = kind == TVideoRenderer_D3D9 ? "TD3D9Renderer" : "TD3D9WPFRenderer";
    EXPECT_TRUE(logs.HasLine(cls + "::" + cls + " " + GetParam().line)) << logs.Dump();
    r->PrepareFrame(0, frame.data());
    r->RenderFrame();
    std::vector<uint8_t> grab(size_t(kW) * kH * 4);
    r->GetPreparedFrame(grab.data(), kH, kW * 4, false);
    r->ChangeOutputWindow(hWnd, 0, 0, 10, 10);
    r->DrawBitmapWithAlpha(0, 0, grab.data(), 4, 4, 16, false, 255, false, 1.0f, false);
    r->GetScaledPreparedFrame(grab.data(), 40, 10, 10);  // not initialized: logged, nothing thrown
    for (const char* op : {"PrepareFrame", "RenderFrame", "GetPreparedFrame", "ChangeOutputWindow",
                           "DrawBitmapWithAlpha", "GetScaledPreparedFrame"})
      EXPECT_TRUE(logs.HasLine(cls + "::" + op + " not initialized.")) << op;
    if (kind == TVideoRenderer_D3D9_WPF) {
      // The sevens show that a renderer without a surface returns null and leaves both outputs as
      // they were.
      SIZE size{7, 7};
      uint64_t time = 7;
      EXPECT_EQ(Wpf(r)->GetD3D9SurfacePtr(size, time), nullptr);
      EXPECT_EQ(size.cx, 7);
      EXPECT_EQ(time, 7u);
    }
  }
  // The fault setting and the resource table outlive this test, so both are restored for the tests
  // that run after it.
  QelD3D9FailCreateTexture(-1, D3D_OK);
  QelRegisterResource(103, u"SHADER", yuv.data(), DWORD(yuv.size() * sizeof(DWORD)));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, D3D9SetupFault,
    testing::Values(TSetupFault{"Device", 0, "CreateDeviceEx error"},
                    TSetupFault{"UTexture", 1, "CreateTexture pD3D9TextureVidMemU error"},
                    TSetupFault{"MissingShader", 2, "CreatePixelShader error"},
                    TSetupFault{"CorruptShader", 3, "CreatePixelShader error"}),
    [](const testing::TestParamInfo<TSetupFault>& p) { return std::string(p.param.name); });

// ---- device loss

struct TLossCase {
  const char* name;
  int fault;  // 0 hung, 1 removed, 2 failed Reset
};

void PrintTo(const TLossCase& c, std::ostream* os) { *os << c.name; }

class D3D9DeviceLoss : public D3D9Renderers, public testing::WithParamInterface<TLossCase> {};

TEST_P(D3D9DeviceLoss, IsRebuiltAtTheNextFrameWithRightPictures) {
  HWND hWnd = Window(kW, kH, false);
  for (TVideoRenderers kind : {TVideoRenderer_D3D9, TVideoRenderer_D3D9_WPF}) {
    SCOPED_TRACE(int(kind));
    auto r = Make(kind, hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
    auto* common = static_cast<TD3D9RendererCommon*>(r.get());
    ASSERT_TRUE(r->IsInitialized());
    // One good frame first, so that the WPF kind has a surface and a time from before the loss to
    // compare with.
    r->PrepareAndRenderFrame(0, frame.data());
    SIZE size{};
    uint64_t time = 0;
    void* before = kind == TVideoRenderer_D3D9_WPF ? Wpf(r)->GetD3D9SurfacePtr(size, time) : nullptr;
    // Kept only to inject the fault; the rebuild replaces the device, so this pointer must not be
    // used after the next frame.
    IDirect3DDevice9Ex* device = common->pD3D9Device;
    switch (GetParam().fault) {
      case 0: QelD3D9SetDeviceFault(device, TQelD3D9Fault::Hung); break;
      case 1: QelD3D9SetDeviceFault(device, TQelD3D9Fault::Removed); break;
      case 2:
        QelD3D9SetDeviceFault(device, TQelD3D9Fault::Hung);
        // The resize below is what runs into the failing Reset. Setting D3D_OK afterwards
        // withdraws the failure, so that none is left over for the rebuild.
        QelD3D9FailNextReset(D3DERR_DEVICELOST);
        r->ChangeOutputWindow(hWnd, 0, 0, kW, kH);
        QelD3D9FailNextReset(D3D_OK);
        break;
    }
    r->RenderFrame();  // fails, logged
    // Paints over the picture from frame 0, which would otherwise pass the comparison even if
    // nothing had been drawn after the loss.
    rendertest::PaintWindow(hWnd, 1, 2, 3);
    r->PrepareAndRenderFrame(1, frame.data());
    EXPECT_FALSE(common->bDeviceNeedsRebuild);
    if (kind == TVideoRenderer_D3D9) {
      EXPECT_EQ(Compare(rendertest::ReadWindow(hWnd), 0, 0, kW, kH, rgb, kW, kConversionTolerance, Identity()).over,
                0u);
    } else {
      uint64_t newTime = 0;
      void* after = Wpf(r)->GetD3D9SurfacePtr(size, newTime);
      // The rebuild brings a new surface and the old one is refused, so a host has to fetch the
      // pointer again. The time may stay equal but must not run backwards, or the host could take
      // the new picture for an old one.
      EXPECT_NE(after, before);
      EXPECT_GE(newTime, time);
      UINT w = 0, h = 0;
      EXPECT_FALSE(QelD3D9ReadSurface(before, &w, &h, nullptr, 0));
      const rendertest::TPixels shown = ReadSurface(after);
      EXPECT_EQ(Compare(shown, 0, 0, kW, kH, rgb, kW, kConversionTolerance, Identity()).over, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, D3D9DeviceLoss,
                         testing::Values(TLossCase{"Hung", 0}, TLossCase{"Removed", 1},
                                         TLossCase{"FailedReset", 2}),
                         [](const testing::TestParamInfo<TLossCase>& p) { return std::string(p.param.name); });

TEST_F(D3D9Renderers, ARebuildThatFailsIsTriedAgainAtTheNextFrame) {
  HWND hWnd = Window(kW, kH, false);
  auto r = Make(TVideoRenderer_D3D9, hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
  auto* common = static_cast<TD3D9RendererCommon*>(r.get());
  QelD3D9SetDeviceFault(common->pD3D9Device, TQelD3D9Fault::Removed);
  // Applies to one creation only: frame 0 finds the device removed and fails to replace it, then
  // frame 1 succeeds.
  QelD3D9FailNextCreateDevice(D3DERR_NOTAVAILABLE);
  r->PrepareAndRenderFrame(0, frame.data());  // no device: nothing drawn, nothing crashes
  EXPECT_EQ(common->pD3D9Device, nullptr);
  std::vector<uint8_t> grab(size_t(kW) * kH * 4);
  // With no device at all, each of these calls must simply return.
  r->GetPreparedFrame(grab.data(), kH, kW * 4, false);
  r->DrawBitmapWithAlpha(0, 0, grab.data(), 4, 4, 16, false, 255, false, 1.0f, false);
  r->GetScaledPreparedFrame(grab.data(), 40, 10, 10);
  // The resize arrives while there is no device, so the size has to be remembered for the rebuild
  // at frame 1, which then gives an output width of 160.
  r->ChangeOutputWindow(hWnd, 0, 0, kW / 2, kH / 2);
  r->PrepareAndRenderFrame(1, frame.data());
  ASSERT_NE(common->pD3D9Device, nullptr);
  EXPECT_EQ(r->ui32OutputWidth, kW / 2);
}

// ---- threads

TEST_F(D3D9Renderers, PlayWhileTheCallerResizesAndGrabsAndTheHostReadsTheSurface) {
  // Three threads share this renderer: one plays, one fetches and reads the surface, and this one
  // resizes and grabs. Pictures are not compared, as the size at any moment depends on timing; the
  // test is that all three finish.
  auto r = Make(TVideoRenderer_D3D9_WPF, nullptr, 0, 0, 200, 150, kW, kH, kW, kH);
  ASSERT_TRUE(r->IsInitialized());
  std::atomic<bool> stop{false};
  std::thread play([&] {
    for (uint32_t i = 0; i < 40; ++i) r->PrepareAndRenderFrame(i, frame.data());
  });
  std::thread host([&] {
    // Room for 400 x 300, more than the largest surface the resizing below asks for, 300 x 150.
    std::vector<uint8_t> px(size_t(400) * 300 * 4);
    while (!stop.load()) {
      SIZE size{};
      uint64_t time = 0;
      void* s = Wpf(r)->GetD3D9SurfacePtr(size, time);
      UINT w = 0, h = 0;
      QelD3D9ReadSurface(s, &w, &h, px.data(), px.size());  // may be refused after a resize, never unsafe
      std::this_thread::yield();
    }
  });
  std::vector<uint8_t> grab(size_t(kW) * kH * 4);
  for (int i = 0; i < 40; ++i) {
    // Widths go 100, 200, 300 and heights 80, 150, so the height changes at every step and each
    // call replaces the surface, as in 100 x 80, 200 x 150, 300 x 80.
    r->ChangeOutputWindow(nullptr, 0, 0, 100 + uint32_t(i % 3) * 100, 80 + uint32_t(i % 2) * 70);
    r->GetPreparedFrame(grab.data(), kH, kW * 4, i % 2 == 0);
    std::this_thread::yield();
  }
  // The player is joined before the stop flag is set, so the host keeps reading until the last
  // frame is done. Both threads use r and locals by reference and must have ended before these go
  // out of scope.
  play.join();
  stop = true;
  host.join();
}

}  // namespace
