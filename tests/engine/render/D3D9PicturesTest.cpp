// Pictures of the two Direct3D 9 renderers against other renderers and against references computed by
// OpenCV and the ffmpeg CLI: a decoded frame beside the GDI and OpenGL renderers, a padded 1080p frame,
// scaled rectangles and scaled frames, and images blended in both passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "editing/objects/QelMovieObject.h"
#include "engine/render/D3D9Renderer.h"
#include "engine/render/D3D9WPFRenderer.h"
#include "foundation/pixels/VLBitmap.h"
#include "tests/engine/render/D3D9TestUtil.h"
#include "tests/engine/render/RenderTestUtil.h"

namespace {

using rendertest::TPixels;

constexpr uint32_t kW = 320, kH = 240;

// Measured on the fixture frame: the pixel shader converts in float (1.1643 x (Y - 0.0625), chroma
// about 0.5), the GDI renderer with the engine's integer converter and the OpenGL renderer with its
// GLSL program (GDI and OpenGL are 1 apart); the Direct3D 9 pictures are at most 2 levels from either.
constexpr int kToGdi = 2;
constexpr int kToOpenGL = 2;
// An exact halving: the device's float filter and OpenCV's 2 x 2 mean both round halves up (measured 0).
constexpr int kHalvingTolerance = 1;
// Other sizes: the device filters in float and rounds once, OpenCV and swscale use fixed-point weights
// (measured 1).
constexpr int kScaleTolerance = 2;
// ffmpeg's overlay divides by 255 in integers, colorchannelmixer rounds the opacity and swscale the
// scaled image (measured at most 2, on the scaled image).
constexpr int kBlendTolerance = 2;

std::unique_ptr<TVideoRenderer> Make(TVideoRenderers kind, HWND hWnd, int32_t left, int32_t top, uint32_t w, uint32_t h,
                                     uint32_t fw, uint32_t fh, uint32_t mw, uint32_t mh,
                                     TDrawObjectsCallback cb = nullptr, void* ctx = nullptr) {
  return std::unique_ptr<TVideoRenderer>(CreateVideoRenderer(kind, hWnd, left, top, w, h, fw, fh, mw, mh, cb, ctx));
}

// ---- pictures

TPixels Crop(const TPixels& p, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  TPixels out{std::vector<uint8_t>(size_t(w) * h * 4), w, h};
  for (uint32_t r = 0; r < h; ++r) std::memcpy(&out.px[size_t(r) * w * 4], p.At(x, y + r), size_t(w) * 4);
  return out;
}

TPixels FlipRows(const TPixels& p) {
  TPixels out{std::vector<uint8_t>(p.px.size()), p.w, p.h};
  for (uint32_t r = 0; r < p.h; ++r) std::memcpy(&out.px[size_t(r) * p.w * 4], p.At(0, p.h - 1 - r), size_t(p.w) * 4);
  return out;
}

// Largest difference of the B, G and R channels; -1 when the sizes differ.
int MaxDiff(const TPixels& a, const TPixels& b) {
  if (a.w != b.w || a.h != b.h || a.px.size() != b.px.size() || a.px.empty()) return -1;
  int worst = 0;
  for (size_t i = 0; i < a.px.size(); i += 4)
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(a.px[i + c]) - int(b.px[i + c])));
  return worst;
}

// Pixels whose B, G or R differs by more than a level: tells a drawn image from none.
size_t ChangedPixels(const TPixels& a, const TPixels& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.px.size() && i < b.px.size(); i += 4)
    for (int c = 0; c < 3; ++c)
      if (std::abs(int(a.px[i + c]) - int(b.px[i + c])) > 1) {
        ++n;
        break;
      }
  return n;
}

TPixels ReadSurface(void* surface) {
  TPixels p;
  UINT w = 0, h = 0;
  if (!QelD3D9ReadSurface(surface, &w, &h, nullptr, 0)) return p;
  p.px.resize(size_t(w) * h * 4);
  if (!QelD3D9ReadSurface(surface, &w, &h, p.px.data(), p.px.size())) return TPixels{};
  p.w = w;
  p.h = h;
  return p;
}

TPixels WpfSurface(TVideoRenderer* r) {
  SIZE size{};
  uint64_t time = 0;
  return ReadSurface(static_cast<TD3D9WPFRenderer*>(r)->GetD3D9SurfacePtr(size, time));
}

// The frame target of a renderer, top-down.
TPixels Prepared(TVideoRenderer* r, uint32_t fw, uint32_t fh) {
  TPixels p{std::vector<uint8_t>(size_t(fw) * fh * 4), fw, fh};
  r->GetPreparedFrame(p.px.data(), fh, fw * 4, false);
  return p;
}

TPixels CvResizeLinear(const TPixels& src, uint32_t w, uint32_t h) {
  const cv::Mat in(int(src.h), int(src.w), CV_8UC4, const_cast<uint8_t*>(src.px.data()));
  cv::Mat out;
  cv::resize(in, out, cv::Size(int(w), int(h)), 0, 0, cv::INTER_LINEAR);
  TPixels p{std::vector<uint8_t>(out.data, out.data + size_t(w) * h * 4), w, h};
  return p;
}

// Runs an ffmpeg filter graph over B, G, R, A pictures (inputs [0:v], [1:v], ...) whose output is
// labelled [out], and reads the result back as gbrp planes.
TPixels Ffmpeg(const std::vector<const TPixels*>& inputs, const std::string& graph, uint32_t w, uint32_t h) {
  qeltest::TempDir dir;
  std::string cmd = "ffmpeg -v error -y";
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string file = dir.File("in" + std::to_string(i) + ".raw");
    if (!qeltest::WriteWholeFile(file, inputs[i]->px.data(), inputs[i]->px.size())) return {};
    cmd += " -f rawvideo -pix_fmt bgra -s " + std::to_string(inputs[i]->w) + "x" + std::to_string(inputs[i]->h) +
           " -i '" + file + "'";
  }
  const std::string out = dir.File("out.raw");
  cmd += " -filter_complex '" + graph + "' -map '[out]' -frames:v 1 -f rawvideo -pix_fmt gbrp '" + out + "'";
  if (qeltest::RunCommand(cmd) != 0) return {};
  const std::vector<uint8_t> planes = qeltest::ReadWholeFile(out);
  const size_t n = size_t(w) * h;
  if (planes.size() != n * 3) return {};
  TPixels p{std::vector<uint8_t>(n * 4), w, h};
  for (size_t i = 0; i < n; ++i) {
    p.px[i * 4 + 0] = planes[n + i];      // B
    p.px[i * 4 + 1] = planes[i];          // G
    p.px[i * 4 + 2] = planes[2 * n + i];  // R
    p.px[i * 4 + 3] = 255;
  }
  return p;
}

class D3D9Pictures : public d3d9test::RendererTest {
 protected:
  // The fixture's first frame, decoded once per test program.
  static const std::vector<uint8_t>& Frame() {
    static const std::vector<uint8_t> f = rendertest::FixtureFrame("basic.mp4", kW, kH);
    return f;
  }
};

// ---- the frame beside the other renderers

struct TSameCase {
  const char* name;
  TVideoRenderers kind;
  bool bVisible;  // kind 5: an Xvfb window or a hidden one; kind 3 reads its surface
};

void PrintTo(const TSameCase& c, std::ostream* os) { *os << c.name; }

class D3D9BesideOtherRenderers : public D3D9Pictures, public testing::WithParamInterface<TSameCase> {};

TEST_P(D3D9BesideOtherRenderers, ShowsWhatGdiAndOpenGLShow) {
  const TSameCase& c = GetParam();
  ASSERT_FALSE(Frame().empty());
  // Every renderer draws the frame 1:1 at (30, 20) of a 400 x 300 window (kind 3: its whole surface).
  auto shown = [&](TVideoRenderers kind) {
    HWND hWnd = Window(400, 300, c.bVisible);
    const bool bWpf = kind == TVideoRenderer_D3D9_WPF;
    auto r =
        bWpf ? Make(kind, nullptr, 0, 0, kW, kH, kW, kH, kW, kH) : Make(kind, hWnd, 30, 20, kW, kH, kW, kH, kW, kH);
    EXPECT_TRUE(r->IsInitialized());
    r->PrepareAndRenderFrame(0, Frame().data());
    return bWpf ? WpfSurface(r.get()) : Crop(rendertest::ReadWindow(hWnd), 30, 20, kW, kH);
  };
  const TPixels d3d9 = shown(c.kind), gdi = shown(TVideoRenderer_GDI), gl = shown(TVideoRenderer_OpenGL);
  ASSERT_EQ(d3d9.w, kW);
  const int toGdi = MaxDiff(d3d9, gdi), toGl = MaxDiff(d3d9, gl);
  EXPECT_GE(toGdi, 0);
  EXPECT_LE(toGdi, kToGdi);
  EXPECT_GE(toGl, 0);
  EXPECT_LE(toGl, kToOpenGL);
}

INSTANTIATE_TEST_SUITE_P(Outputs, D3D9BesideOtherRenderers,
                         testing::Values(TSameCase{"XvfbWindow", TVideoRenderer_D3D9, true},
                                         TSameCase{"HiddenWindow", TVideoRenderer_D3D9, false},
                                         TSameCase{"WpfSurface", TVideoRenderer_D3D9_WPF, false}),
                         [](const testing::TestParamInfo<TSameCase>& p) { return std::string(p.param.name); });

TEST_F(D3D9Pictures, A1088RowFrameOfA1080MovieShowsNoPaddingRow) {
  // The decoder's 8 padding rows (bright) below a 1920 x 1080 picture; into 960 x 540 only the top
  // 1080 rows of the frame target are stretched, with linear filtering.
  const std::vector<uint8_t> movie = rendertest::FixtureFrame("hd1080.mp4", 1920, 1080);
  ASSERT_FALSE(movie.empty());
  const std::vector<uint8_t> frame = rendertest::PadRows(movie, 1920, 1080, 1088);
  for (TVideoRenderers kind : {TVideoRenderer_D3D9, TVideoRenderer_D3D9_WPF}) {
    SCOPED_TRACE(int(kind));
    HWND hWnd = Window(960, 540, false);
    auto r = Make(kind, hWnd, 0, 0, 960, 540, 1920, 1088, 1920, 1080);
    ASSERT_TRUE(r->IsInitialized());
    r->PrepareAndRenderFrame(0, frame.data());
    const TPixels target = Prepared(r.get(), 1920, 1088);
    const TPixels expected = CvResizeLinear(Crop(target, 0, 0, 1920, 1080), 960, 540);
    const TPixels shown = kind == TVideoRenderer_D3D9 ? rendertest::ReadWindow(hWnd) : WpfSurface(r.get());
    const int d = MaxDiff(shown, expected);
    EXPECT_GE(d, 0);
    EXPECT_LE(d, kHalvingTolerance);
    // The bottom row on its own: a padding row would lift it far above the picture's.
    EXPECT_LE(MaxDiff(Crop(shown, 0, 539, 960, 1), Crop(expected, 0, 539, 960, 1)), kHalvingTolerance);
  }
}

// ---- scaled rectangles and scaled frames

struct TScaleCase {
  const char* name;
  const char* fixture;
  uint32_t movieW, movieH;  // the decoded frame has 16 padding rows more
  uint32_t outW, outH;
};

void PrintTo(const TScaleCase& c, std::ostream* os) { *os << c.name; }

class D3D9Scaling : public D3D9Pictures, public testing::WithParamInterface<TScaleCase> {};

TEST_P(D3D9Scaling, MatchesOpenCvShrinkingAndFfmpegEnlarging) {
  const TScaleCase& c = GetParam();
  const std::vector<uint8_t> movie = rendertest::FixtureFrame(c.fixture, c.movieW, c.movieH);
  ASSERT_FALSE(movie.empty());
  const uint32_t fw = c.movieW, fh = c.movieH + 16;
  const std::vector<uint8_t> frame = rendertest::PadRows(movie, c.movieW, c.movieH, fh);
  struct TResult {
    TPixels rect, scaled;
  };
  std::vector<TResult> results;
  for (bool bDynamic : {true, false}) {
    SCOPED_TRACE(bDynamic ? "dynamic textures" : "staged textures");
    QelD3D9SetDynamicTexturesSupported(bDynamic);
    HWND hWnd = Window(c.outW + 16, c.outH + 12, false);
    auto r = Make(TVideoRenderer_D3D9, hWnd, 7, 5, c.outW, c.outH, fw, fh, c.movieW, c.movieH);
    ASSERT_TRUE(r->IsInitialized());
    ASSERT_EQ(static_cast<TD3D9Renderer*>(r.get())->bDynamicTextures, bDynamic);
    r->PrepareAndRenderFrame(0, frame.data());
    TResult res;
    res.rect = Crop(rendertest::ReadWindow(hWnd), 7, 5, c.outW, c.outH);
    TPixels bottomUp{std::vector<uint8_t>(size_t(c.outW) * c.outH * 4), c.outW, c.outH};
    r->GetScaledPreparedFrame(bottomUp.px.data(), c.outW * 4, c.outW, c.outH);
    res.scaled = FlipRows(bottomUp);
    // The reference scales the movie part of the frame as the renderer converted it.
    const TPixels part = Crop(Prepared(r.get(), fw, fh), 0, 0, c.movieW, c.movieH);
    const bool bShrink = c.outW < c.movieW && c.outH < c.movieH;
    const TPixels expected = bShrink ? CvResizeLinear(part, c.outW, c.outH)
                                     : Ffmpeg({&part},
                                              "[0:v]format=gbrp,scale=" + std::to_string(c.outW) + ":" +
                                                  std::to_string(c.outH) + ":flags=bilinear[out]",
                                              c.outW, c.outH);
    const int dRect = MaxDiff(res.rect, expected), dScaled = MaxDiff(res.scaled, expected);
    EXPECT_GE(dRect, 0);
    EXPECT_LE(dRect, kScaleTolerance);
    EXPECT_GE(dScaled, 0);
    EXPECT_LE(dScaled, kScaleTolerance);
    // The same filter into the window and into the scaled frame: the same pixels.
    EXPECT_EQ(res.rect.px, res.scaled.px);
    results.push_back(std::move(res));
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].rect.px, results[1].rect.px);
  EXPECT_EQ(results[0].scaled.px, results[1].scaled.px);
}

INSTANTIATE_TEST_SUITE_P(Sizes, D3D9Scaling,
                         testing::Values(TScaleCase{"Shrink1080To720", "hd1080.mp4", 1920, 1080, 1280, 720},
                                         TScaleCase{"ShrinkToOddSizes", "basic.mp4", kW, kH, 211, 157},
                                         TScaleCase{"EnlargeToOddSizes", "basic.mp4", kW, kH, 517, 389},
                                         TScaleCase{"EnlargeWideAndFlat", "basic.mp4", kW, kH, 640, 250}),
                         [](const testing::TestParamInfo<TScaleCase>& p) { return std::string(p.param.name); });

TEST_F(D3D9Pictures, ScaledFramesKeepTheirSurfacesUntilTheSizeChanges) {
  HWND hWnd = Window(kW, kH, false);
  auto r = Make(TVideoRenderer_D3D9, hWnd, 0, 0, kW, kH, kW, kH, kW, kH);
  auto* d = static_cast<TD3D9Renderer*>(r.get());
  ASSERT_TRUE(r->IsInitialized());
  r->PrepareFrame(0, Frame().data());
  std::vector<uint8_t> out(size_t(400) * 300 * 4);
  r->GetScaledPreparedFrame(out.data(), 100 * 4, 100, 80);
  IDirect3DSurface9* vid = d->pD3DScaledSurfaceVidMem;
  IDirect3DSurface9* sys = d->pD3DScaledSurfaceSysMem;
  ASSERT_NE(vid, nullptr);
  ASSERT_NE(sys, nullptr);
  r->GetScaledPreparedFrame(out.data(), 100 * 4, 100, 80);
  EXPECT_EQ(d->pD3DScaledSurfaceVidMem, vid);
  EXPECT_EQ(d->pD3DScaledSurfaceSysMem, sys);
  // Another size: both surfaces are made again at it.
  const long before = QelD3D9LiveObjectCount();
  r->GetScaledPreparedFrame(out.data(), 400 * 4, 400, 300);
  EXPECT_EQ(QelD3D9LiveObjectCount(), before);
  for (IDirect3DSurface9* s : {d->pD3DScaledSurfaceVidMem, d->pD3DScaledSurfaceSysMem}) {
    ASSERT_NE(s, nullptr);
    D3DSURFACE_DESC desc{};
    ASSERT_EQ(s->GetDesc(&desc), D3D_OK);
    EXPECT_EQ(desc.Width, 400u);
    EXPECT_EQ(desc.Height, 300u);
  }
}

// ---- images blended in the movie pass and the window pass

constexpr uint32_t kImageW = 48, kImageH = 32;

// B, G, R, A rows top-down: colour ramps, alpha rising from transparent at the left to opaque at the
// right, and a transparent black border (a scaled image's last taps reach past the bitmap into the
// texture's unused texels, which are transparent black in a new texture).
TPixels Image(bool bPremultiplied) {
  TPixels p{std::vector<uint8_t>(size_t(kImageW) * kImageH * 4, 0), kImageW, kImageH};
  for (uint32_t y = 1; y + 1 < kImageH; ++y)
    for (uint32_t x = 1; x + 1 < kImageW; ++x) {
      uint8_t* q = &p.px[(size_t(y) * kImageW + x) * 4];
      const int a = int(std::min(255u, (x - 1) * 255 / (kImageW - 4) + (y < kImageH / 2 ? 0 : 40)));
      const int b = int(x * 5), g = int(250 - y * 7), r = y < kImageH / 2 ? 230 : 20;
      auto m = [&](int v) { return uint8_t(bPremultiplied ? (v * a + 127) / 255 : v); };
      q[0] = m(b);
      q[1] = m(g);
      q[2] = m(r);
      q[3] = uint8_t(a);
    }
  return p;
}

struct TObjectCase {
  const char* name;
  TVideoRenderers kind;
  bool bWindowPass;
  int32_t left, top;  // frame pixels in the movie pass, output pixels in the window pass
  bool bObject;       // a bottom-up image object through the object overload
  bool bBottomUp;     // pixels stored bottom-up (the pixel overload)
  uint8_t alpha;
  bool bPremultiplied;
  float scaling;
};

void PrintTo(const TObjectCase& c, std::ostream* os) { *os << c.name; }

// The window pass draws on the output rectangle: 400 x 300 at the window's origin, the frame stretched.
constexpr uint32_t kOutW = 400, kOutH = 300;

struct TObjectContext {
  TVideoRenderer* pRenderer = nullptr;
  const TObjectCase* pCase = nullptr;
  bool bDraw = false;
  TPixels pixels;  // as passed: top-down, or bottom-up when the case says so
  TVLBitmap* pBitmap = nullptr;
  TQelMovieObject object;
};

bool DrawCase(uint32_t, void* context, bool bWindowPass) {
  auto* ctx = static_cast<TObjectContext*>(context);
  const TObjectCase& c = *ctx->pCase;
  if (!ctx->bDraw || bWindowPass != c.bWindowPass) return true;
  if (c.bObject)
    ctx->pRenderer->DrawBitmapWithAlpha(&ctx->object, ctx->pBitmap, c.alpha, bWindowPass, c.scaling, c.bPremultiplied);
  else
    ctx->pRenderer->DrawBitmapWithAlpha(c.left, c.top, ctx->pixels.px.data(), kImageW, kImageH, kImageW * 4,
                                        c.bBottomUp, c.alpha, bWindowPass, c.scaling, c.bPremultiplied);
  return true;
}

class D3D9Objects : public D3D9Pictures, public testing::WithParamInterface<TObjectCase> {};

TEST_P(D3D9Objects, BlendLikeFfmpegOverlay) {
  const TObjectCase& c = GetParam();
  ASSERT_FALSE(Frame().empty());
  const TPixels image = Image(c.bPremultiplied);
  TObjectContext ctx;
  ctx.pCase = &c;
  ctx.pixels = c.bBottomUp ? FlipRows(image) : image;
  TVLBitmap bitmap(int32_t(kImageW), int32_t(kImageH), 32);
  ASSERT_NE(bitmap.pBits, nullptr);
  const TPixels bottomUp = FlipRows(image);  // a TVLBitmap keeps its rows bottom-up
  std::memcpy(bitmap.pBits, bottomUp.px.data(), bottomUp.px.size());
  ctx.pBitmap = &bitmap;
  ctx.object.i32Left = c.left;
  ctx.object.i32Top = c.top;

  HWND hWnd = Window(kOutW, kOutH, false);
  auto r = c.kind == TVideoRenderer_D3D9_WPF ? Make(c.kind, nullptr, 0, 0, kOutW, kOutH, kW, kH, kW, kH, DrawCase, &ctx)
                                             : Make(c.kind, hWnd, 0, 0, kOutW, kOutH, kW, kH, kW, kH, DrawCase, &ctx);
  ctx.pRenderer = r.get();
  ASSERT_TRUE(r->IsInitialized());
  // The movie pass shows on the frame target, the window pass on the window or the host's surface.
  auto picture = [&] {
    if (!c.bWindowPass) return Prepared(r.get(), kW, kH);
    return c.kind == TVideoRenderer_D3D9_WPF ? WpfSurface(r.get()) : rendertest::ReadWindow(hWnd);
  };
  r->PrepareAndRenderFrame(0, Frame().data());
  const TPixels before = picture();
  ctx.bDraw = true;
  r->PrepareAndRenderFrame(0, Frame().data());
  const TPixels after = picture();
  ASSERT_EQ(after.w, before.w);

  std::string overlay = "[1:v]format=bgra";
  if (c.alpha != 255) {
    const std::string k = std::to_string(c.alpha / 255.0);
    overlay += ",colorchannelmixer=aa=" + k;
    if (c.bPremultiplied) overlay += ":rr=" + k + ":gg=" + k + ":bb=" + k;
  }
  if (c.scaling != 1.0f)
    overlay += ",scale=" + std::to_string(uint32_t(float(kImageW) * c.scaling)) + ":" +
               std::to_string(uint32_t(float(kImageH) * c.scaling)) + ":flags=bilinear";
  // Packed RGB with a main picture without alpha: ffmpeg 5.1's planar RGB overlay takes 16 off every
  // covered pixel when blending premultiplied pixels, as if the planes were limited-range luma.
  const std::string graph = "[0:v]format=bgr24[main];" + overlay +
                            ",format=bgra[image];[main][image]overlay=x=" + std::to_string(c.left) +
                            ":y=" + std::to_string(c.top) +
                            ":format=rgb:alpha=" + (c.bPremultiplied ? "premultiplied" : "straight") + "[out]";
  const TPixels expected = Ffmpeg({&before, &image}, graph, before.w, before.h);
  const int d = MaxDiff(after, expected);
  EXPECT_GE(d, 0) << graph;
  EXPECT_LE(d, kBlendTolerance) << graph;
  // Not a picture left alone: the image covers a good part of its rectangle.
  EXPECT_GT(ChangedPixels(after, before), size_t(kImageW) * kImageH / 8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, D3D9Objects,
    testing::Values(
        TObjectCase{"MoviePass", TVideoRenderer_D3D9, false, 40, 30, false, false, 255, false, 1.0f},
        TObjectCase{"WindowPass", TVideoRenderer_D3D9, true, 50, 60, false, false, 255, false, 1.0f},
        TObjectCase{"WpfWindowPass", TVideoRenderer_D3D9_WPF, true, 50, 60, false, false, 255, false, 1.0f},
        TObjectCase{"WpfMoviePass", TVideoRenderer_D3D9_WPF, false, 40, 30, false, false, 255, false, 1.0f},
        TObjectCase{"BottomUpImageObject", TVideoRenderer_D3D9, false, 40, 30, true, true, 255, false, 1.0f},
        TObjectCase{"BottomUpPixelsWindowPass", TVideoRenderer_D3D9, true, 70, 20, false, true, 255, false, 1.0f},
        TObjectCase{"Opacity128", TVideoRenderer_D3D9, false, 40, 30, false, false, 128, false, 1.0f},
        TObjectCase{"Premultiplied", TVideoRenderer_D3D9, false, 40, 30, false, false, 255, true, 1.0f},
        TObjectCase{"PremultipliedOpacity128", TVideoRenderer_D3D9, true, 40, 30, false, false, 128, true, 1.0f},
        TObjectCase{"Scaled1_5", TVideoRenderer_D3D9, false, 40, 30, false, false, 255, false, 1.5f},
        TObjectCase{"Scaled1_5Opacity128WindowPass", TVideoRenderer_D3D9, true, 90, 40, false, false, 128, false, 1.5f},
        TObjectCase{"ClippedLeftAndTop", TVideoRenderer_D3D9, false, -10, -7, false, false, 255, false, 1.0f},
        TObjectCase{"ClippedRightAndBottom", TVideoRenderer_D3D9, false, int32_t(kW) - 20, int32_t(kH) - 12, false,
                    false, 255, false, 1.0f},
        TObjectCase{"BottomUpObjectClippedLeftAndTop", TVideoRenderer_D3D9, false, -10, -7, true, true, 255, false,
                    1.0f},
        TObjectCase{"WindowPassClippedRightAndBottom", TVideoRenderer_D3D9, true, int32_t(kOutW) - 20,
                    int32_t(kOutH) - 12, false, false, 128, false, 1.0f}),
    [](const testing::TestParamInfo<TObjectCase>& p) { return std::string(p.param.name); });

// Scaling other than 1 switches sampler 0 to linear filtering for that bitmap and every later one of
// the frame, the window pass included; the next frame starts with point sampling again.
struct TFilterLog {
  TVideoRenderer* pRenderer = nullptr;
  std::vector<uint8_t> pixels = std::vector<uint8_t>(size_t(16) * 16 * 4, 200);
  std::vector<DWORD> filters;  // the magnification filter at each step
  DWORD Now() const {
    DWORD v = 99;
    static_cast<TD3D9RendererCommon*>(pRenderer)->pD3D9Device->GetSamplerState(0, D3DSAMP_MAGFILTER, &v);
    return v;
  }
  void Draw(float scaling, bool bWindowPass) {
    pRenderer->DrawBitmapWithAlpha(4, 4, pixels.data(), 16, 16, 64, false, 255, bWindowPass, scaling, false);
    filters.push_back(Now());
  }
};

bool DrawScaledThenPlain(uint32_t, void* context, bool bWindowPass) {
  auto* log = static_cast<TFilterLog*>(context);
  if (bWindowPass) {
    log->Draw(1.0f, true);
    return true;
  }
  log->filters.push_back(log->Now());
  log->Draw(1.0f, false);
  log->Draw(1.5f, false);
  log->Draw(1.0f, false);
  return true;
}

TEST_F(D3D9Pictures, ScalingSwitchesOnLinearFilteringUntilTheNextFrame) {
  ASSERT_FALSE(Frame().empty());
  HWND hWnd = Window(kW, kH, false);
  TFilterLog log;
  auto r = Make(TVideoRenderer_D3D9, hWnd, 0, 0, kW, kH, kW, kH, kW, kH, DrawScaledThenPlain, &log);
  log.pRenderer = r.get();
  ASSERT_TRUE(r->IsInitialized());
  r->PrepareAndRenderFrame(0, Frame().data());
  r->PrepareAndRenderFrame(1, Frame().data());
  const DWORD P = D3DTEXF_NONE, L = D3DTEXF_LINEAR;
  // Per frame: at the start, after 1.0, after 1.5, after 1.0, after the window pass's 1.0.
  EXPECT_EQ(log.filters, (std::vector<DWORD>{P, P, L, L, L, P, P, L, L, L}));
}

}  // namespace
