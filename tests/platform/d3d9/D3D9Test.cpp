// The CPU Direct3D 9Ex device: quads, samplers, blending, the two programs, StretchRect, refused calls,
// reference counts, present and device loss, on in-memory windows.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/d3d9/D3D9Api.h"
#include "platform/window/WindowApi.h"

namespace {

// The initialiser runs before main, so the variable is gone before any test creates a window.
const bool kNoDisplay = [] {
  unsetenv("DISPLAY");  // in-memory windows only
  return true;
}();

using TBgra = std::array<uint8_t, 4>;

// The window class is registered once, on the first call, because registering the same name again
// fails. A popup window has no frame, so its client area is exactly w x h, and the back buffer
// checks rely on that. A failed registration shows up as a null window in SetUp.
HWND MakeWindow(int w, int h) {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"QelD3D9Test";
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  return CreateWindowExW(0, u"QelD3D9Test", u"d", WS_POPUP, 0, 0, w, h, nullptr, nullptr, nullptr, nullptr);
}

// Clamps to 0..1 and rounds halves up: 0.5 gives 127.5 and becomes 128. A NaN becomes 0, because
// fmax returns its other argument.
uint8_t Round8(float f) { return uint8_t(std::floor(std::fmin(std::fmax(f, 0.0f), 1.0f) * 255.0f + 0.5f)); }

// The layout must match D3DFVF_XYZRHW | D3DFVF_TEX1: four position floats, then two texture
// coordinates, 24 bytes in all. The refused-call cases also pass 24 as a plain number.
struct TVertex {
  float x, y, z, rhw, u, v;
};

// The renderers' corner order: bottom-left, top-left, bottom-right, top-right.
std::array<TVertex, 4> Quad(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1) {
  // In this order a triangle strip of two triangles fills the rectangle. Swapping the last two
  // corners makes the triangles overlap, which is one of the refused cases.
  return {TVertex{x0, y1, 0, 1, u0, v1}, TVertex{x0, y0, 0, 1, u0, v0}, TVertex{x1, y1, 0, 1, u1, v1},
          TVertex{x1, y0, 0, 1, u1, v0}};
}

class D3D9Test : public ::testing::Test {
 protected:
  HWND hWnd = nullptr;
  IDirect3D9Ex* pD3D = nullptr;
  IDirect3DDevice9Ex* pDevice = nullptr;
  // Taken before the fixture creates its Direct3D objects, and compared after they are released,
  // so an object a test forgets to release fails that test.
  long lLiveAtStart = 0;

  void SetUp() override {
    // The switch is global and not tied to a device, so it is set again here in case an earlier
    // test stopped while it was off.
    QelD3D9SetDynamicTexturesSupported(true);
    lLiveAtStart = QelD3D9LiveObjectCount();
    hWnd = MakeWindow(40, 30);
    ASSERT_NE(hWnd, nullptr);
    ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &pD3D), D3D_OK);
    ASSERT_EQ(CreateDevice(&pDevice), D3D_OK);
  }
  void TearDown() override {
    // SetUp may have stopped halfway, hence the null checks. The device and the Direct3D object go
    // before the count is compared and before their window is destroyed.
    if (pDevice) pDevice->Release();
    if (pD3D) pD3D->Release();
    EXPECT_EQ(QelD3D9LiveObjectCount(), lLiveAtStart);
    DestroyWindow(hWnd);
  }

  // Separate from SetUp so that tests can create further devices on the same window. The caller
  // owns the device it gets back.
  HRESULT CreateDevice(IDirect3DDevice9Ex** pp) {
    // Width and height stay zero, which in windowed mode means the size of the window's client
    // area.
    D3DPRESENT_PARAMETERS pp0{};
    pp0.BackBufferFormat = D3DFMT_A8R8G8B8;
    pp0.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp0.Windowed = TRUE;
    pp0.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
    return pD3D->CreateDeviceEx(0, D3DDEVTYPE_HAL, hWnd, D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED,
                                &pp0, nullptr, pp);
  }

  // The caller owns the returned surface and must release it, or TearDown reports a leak.
  IDirect3DSurface9* Target(UINT w, UINT h) {
    IDirect3DSurface9* s = nullptr;
    EXPECT_EQ(pDevice->CreateRenderTarget(w, h, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &s, nullptr), D3D_OK);
    return s;
  }

  // A dynamic texture filled from BGRA (or L8) bytes, rows top-down.
  IDirect3DTexture9* Texture(UINT w, UINT h, D3DFORMAT fmt, const std::vector<uint8_t>& px) {
    IDirect3DTexture9* t = nullptr;
    EXPECT_EQ(pDevice->CreateTexture(w, h, 1, D3DUSAGE_DYNAMIC, fmt, D3DPOOL_DEFAULT, &t, nullptr), D3D_OK);
    // One byte per pixel for L8 and four for any other format, so a new format of another size
    // needs its own case here.
    const UINT bpp = fmt == D3DFMT_L8 ? 1 : 4;
    D3DLOCKED_RECT lr{};
    EXPECT_EQ(t->LockRect(0, &lr, nullptr, D3DLOCK_DISCARD), D3D_OK);
    // Rows are copied one at a time because the pitch of the locked texture may be larger than the
    // bytes in a row.
    for (UINT y = 0; y < h; ++y) std::memcpy(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch, &px[y * w * bpp], w * bpp);
    EXPECT_EQ(t->UnlockRect(0), D3D_OK);
    return t;
  }

  std::vector<TBgra> Read(IDirect3DSurface9* rt) {
    D3DSURFACE_DESC d{};
    rt->GetDesc(&d);
    // Render targets refuse LockRect, so the pixels travel through a system memory surface.
    // GetRenderTargetData needs that surface to have the same size and format, which is why both
    // come from the target's description.
    IDirect3DSurface9* sys = nullptr;
    EXPECT_EQ(pDevice->CreateOffscreenPlainSurface(d.Width, d.Height, d.Format, D3DPOOL_SYSTEMMEM, &sys, nullptr),
              D3D_OK);
    EXPECT_EQ(pDevice->GetRenderTargetData(rt, sys), D3D_OK);
    D3DLOCKED_RECT lr{};
    EXPECT_EQ(sys->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
    // The result is packed without the pitch, so pixel (x, y) is at y * Width + x. The copy takes
    // four bytes per pixel, so the target must have a 32-bit format.
    std::vector<TBgra> out(size_t(d.Width) * d.Height);
    for (UINT y = 0; y < d.Height; ++y)
      std::memcpy(&out[y * d.Width], static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch, d.Width * 4);
    sys->UnlockRect();
    sys->Release();
    return out;
  }

  // Every pixel of the target its own colour, through one-pixel clears.
  void Paint(IDirect3DSurface9* rt, UINT w, UINT h, const std::function<TBgra(UINT, UINT)>& colour) {
    // The painted surface stays bound as the device's render target, so callers have to set their
    // own target before they draw or clear again. A failed ASSERT leaves only this helper; the
    // calling test continues.
    ASSERT_EQ(pDevice->SetRenderTarget(0, rt), D3D_OK);
    for (UINT y = 0; y < h; ++y)
      for (UINT x = 0; x < w; ++x) {
        // The colour is stored as B, G, R, A while D3DCOLOR_ARGB takes alpha first, so the indices
        // run backwards in the Clear call.
        const TBgra c = colour(x, y);
        const RECT r{LONG(x), LONG(y), LONG(x + 1), LONG(y + 1)};
        ASSERT_EQ(pDevice->Clear(1, &r, D3DCLEAR_TARGET, D3DCOLOR_ARGB(c[3], c[2], c[1], c[0]), 1, 0), D3D_OK);
      }
  }

  HRESULT Draw(const std::array<TVertex, 4>& q) {
    return pDevice->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, q.data(), sizeof(TVertex));
  }
};

// ---- quads: coverage, clipping, scissor
struct TQuadCase {
  const char* name;
  float x0, y0, x1, y1;
  // When this is false the rectangle is ignored and scissoring is switched off for the case.
  bool bScissor;
  RECT scissor;
};

TEST_F(D3D9Test, QuadsCoverPixelCentresInsideClippedToTargetAndScissor) {
  const TQuadCase cases[] = {
      {"whole_target", -0.5f, -0.5f, 15.5f, 11.5f, false, {}},
      {"integer_edges", 2, 3, 5, 7, false, {}},
      {"half_edges", 1.5f, 2.5f, 4.5f, 3.5f, false, {}},
      {"hanging_off_every_side", -10, -10, 3.2f, 100, false, {}},
      {"between_centres_covers_nothing", 2.2f, 2.2f, 2.8f, 2.8f, false, {}},
      {"scissor", 0, 0, 16, 12, true, RECT{4, 2, 9, 5}},
      {"scissor_and_quad_overlap", 6.5f, 0, 20, 3.5f, true, RECT{4, 2, 9, 5}},
  };
  const UINT W = 16, H = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IDirect3DSurface9* rt = Target(W, H);
    ASSERT_EQ(pDevice->SetRenderTarget(0, rt), D3D_OK);
    ASSERT_EQ(pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1, 0), D3D_OK);
    ASSERT_EQ(pDevice->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1), D3D_OK);
    // Render states persist on the device, so the scissor test is set for each case, off as well
    // as on; otherwise a scissor case would clip the ones after it.
    ASSERT_EQ(pDevice->SetRenderState(D3DRS_SCISSORTESTENABLE, c.bScissor), D3D_OK);
    if (c.bScissor) {
      ASSERT_EQ(pDevice->SetScissorRect(&c.scissor), D3D_OK);
    }
    ASSERT_EQ(pDevice->BeginScene(), D3D_OK);
    ASSERT_EQ(Draw(Quad(c.x0, c.y0, c.x1, c.y1, 0, 0, 1, 1)), D3D_OK);  // no texture: the white diffuse colour
    ASSERT_EQ(pDevice->EndScene(), D3D_OK);
    const auto px = Read(rt);
    for (UINT y = 0; y < H; ++y)
      for (UINT x = 0; x < W; ++x) {
        // Pixel centres lie on whole coordinates in Direct3D 9, and left and top edges are
        // inclusive while right and bottom are not. Edges 2 to 5 cover columns 2, 3 and 4, and so
        // do 1.5 to 4.5; edges 2.2 to 2.8 contain no centre and cover nothing.
        bool in = c.x0 <= float(x) && float(x) < c.x1 && c.y0 <= float(y) && float(y) < c.y1;
        // The scissor rectangle is also half-open. For the overlap case, columns 4 to 8 meet a
        // quad that starts at 6.5, leaving columns 7 and 8; rows 2 to 4 meet one that ends at 3.5,
        // leaving rows 2 and 3.
        if (c.bScissor)
          in = in && LONG(x) >= c.scissor.left && LONG(x) < c.scissor.right && LONG(y) >= c.scissor.top &&
               LONG(y) < c.scissor.bottom;
        const TBgra want = in ? TBgra{255, 255, 255, 255} : TBgra{0, 0, 0, 255};
        ASSERT_EQ(px[y * W + x], want) << "pixel " << x << "," << y;
      }
    pDevice->SetTexture(0, nullptr);
    rt->Release();
  }
}

// ---- samplers
struct TSampleCase {
  const char* name;
  UINT targetW, targetH;
  float x0, y0, x1, y1, u0, v0, u1, v1;
  // The magnifying and linear-minifying cases that mix filters set the unused one to point, so a
  // device that picks the wrong filter gives visibly different pixels.
  DWORD mag, min;
};

// Texel (x, y) of the 4 x 2 test texture, as B, G, R, A.
TBgra Texel(int x, int y) { return {uint8_t(10 + 60 * x), uint8_t(200 - 90 * y), uint8_t(30 * x + 100 * y), 255}; }

TEST_F(D3D9Test, PointAndLinearSamplingFollowPixelCentresAndClampedTaps) {
  const int TW = 4, TH = 2;
  // The texels are laid out row by row from the top, in the B, G, R, A byte order that the helper
  // copies into the texture.
  std::vector<uint8_t> tex;
  for (int y = 0; y < TH; ++y)
    for (int x = 0; x < TW; ++x)
      for (uint8_t b : Texel(x, y)) tex.push_back(b);
  const TSampleCase cases[] = {
      {"point_one_to_one", 4, 2, -0.5f, -0.5f, 3.5f, 1.5f, 0, 0, 1, 1, D3DTEXF_POINT, D3DTEXF_POINT},
      {"point_magnified", 8, 4, -0.5f, -0.5f, 7.5f, 3.5f, 0, 0, 1, 1, D3DTEXF_POINT, D3DTEXF_POINT},
      {"linear_one_to_one_gives_texels", 4, 2, -0.5f, -0.5f, 3.5f, 1.5f, 0, 0, 1, 1, D3DTEXF_LINEAR, D3DTEXF_LINEAR},
      {"linear_magnified", 8, 4, -0.5f, -0.5f, 7.5f, 3.5f, 0, 0, 1, 1, D3DTEXF_LINEAR, D3DTEXF_POINT},
      {"linear_magnified_three_halves", 6, 3, -0.5f, -0.5f, 5.5f, 2.5f, 0, 0, 1, 1, D3DTEXF_LINEAR, D3DTEXF_POINT},
      {"linear_minified", 2, 1, -0.5f, -0.5f, 1.5f, 0.5f, 0, 0, 1, 1, D3DTEXF_POINT, D3DTEXF_LINEAR},
      {"point_sub_rectangle_offset", 6, 4, 1.5f, 0.5f, 4.5f, 2.5f, 0.25f, 0, 1, 1, D3DTEXF_POINT, D3DTEXF_POINT},
  };
  IDirect3DTexture9* t = Texture(TW, TH, D3DFMT_A8R8G8B8, tex);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IDirect3DSurface9* rt = Target(c.targetW, c.targetH);
    ASSERT_EQ(pDevice->SetRenderTarget(0, rt), D3D_OK);
    ASSERT_EQ(pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0u, 1, 0), D3D_OK);
    pDevice->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
    pDevice->SetTexture(0, t);
    // Clamping matters for the linear cases, whose outermost taps fall outside the texture; with
    // wrapping they would mix in the opposite edge.
    pDevice->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
    pDevice->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
    pDevice->SetSamplerState(0, D3DSAMP_MAGFILTER, c.mag);
    pDevice->SetSamplerState(0, D3DSAMP_MINFILTER, c.min);
    ASSERT_EQ(pDevice->BeginScene(), D3D_OK);
    ASSERT_EQ(Draw(Quad(c.x0, c.y0, c.x1, c.y1, c.u0, c.v0, c.u1, c.v1)), D3D_OK);
    ASSERT_EQ(pDevice->EndScene(), D3D_OK);
    const auto px = Read(rt);
    // Texels per pixel decides between the magnification and minification filters.
    const double scale = (c.u1 - c.u0) * TW / (c.x1 - c.x0);
    // A scale of exactly 1 counts as magnification. The 8-pixel target reads 4 texels, a scale of
    // 0.5, and uses the magnification filter; the 2-pixel target has a scale of 2 and uses the
    // other one.
    const bool linear = (scale <= 1 ? c.mag : c.min) == D3DTEXF_LINEAR;
    for (UINT y = 0; y < c.targetH; ++y)
      for (UINT x = 0; x < c.targetW; ++x) {
        const bool in = c.x0 <= x && x < c.x1 && c.y0 <= y && y < c.y1;
        // Pixels outside the quad keep the clear value, which is zero in all four channels.
        TBgra want{0, 0, 0, 0};
        if (in) {
          // Coordinates are interpolated at the pixel's whole coordinate. With the left edge at
          // -0.5 and four pixels, pixel 0 gets u = 0.125, the middle of the first of four texels,
          // which is why the one-to-one cases return the texels unchanged.
          const double u = c.u0 + (x - c.x0) / (c.x1 - c.x0) * (c.u1 - c.u0);
          const double v = c.v0 + (y - c.y0) / (c.y1 - c.y0) * (c.v1 - c.v0);
          auto cl = [](long i, int n) { return int(std::min<long>(std::max<long>(i, 0), n - 1)); };
          if (!linear) {
            // Point sampling takes the texel that contains the coordinate. In the offset case,
            // pixel 2 gets u = 0.25 + (0.5 / 3) * 0.75 = 0.375, and 0.375 * 4 = 1.5 selects texel
            // 1.
            want = Texel(cl(long(std::floor(u * TW)), TW), cl(long(std::floor(v * TH)), TH));
          } else {
            // Texel centres lie at half coordinates, so half a texel is subtracted before
            // splitting into index and weight. On the 8-pixel target, pixel 1 gives 0.75 - 0.5 =
            // 0.25, so blue is 0.75 * 10 + 0.25 * 70 = 25. Pixel 0 gives -0.25, index -1, and both
            // horizontal taps clamp to texel 0.
            const double su = u * TW - 0.5, sv = v * TH - 0.5;
            const long iu = long(std::floor(su)), iv = long(std::floor(sv));
            const double fu = su - iu, fv = sv - iv;
            for (int k = 0; k < 4; ++k) {
              const double a = Texel(cl(iu, TW), cl(iv, TH))[k], b = Texel(cl(iu + 1, TW), cl(iv, TH))[k];
              const double cc = Texel(cl(iu, TW), cl(iv + 1, TH))[k], d = Texel(cl(iu + 1, TW), cl(iv + 1, TH))[k];
              // The taps are byte values, so their mix is divided by 255 to suit Round8, which
              // expects 0..1.
              want[k] = Round8(float(((1 - fv) * ((1 - fu) * a + fu * b) + fv * ((1 - fu) * cc + fu * d)) / 255));
            }
          }
        }
        // Linear: the device interpolates in float; halves may round either way.
        for (int k = 0; k < 4; ++k)
          ASSERT_NEAR(px[y * c.targetW + x][k], want[k], linear ? 1 : 0) << "pixel " << x << "," << y << " ch " << k;
      }
    pDevice->SetTexture(0, nullptr);
    rt->Release();
  }
  t->Release();
}

// ---- blending and the two programs
struct TBlendCase {
  const char* name;
  bool bBlend;
  DWORD src, dst;
  int program;  // 0 fixed function, else QelD3D9ProgramAlpha
  // These go into constant register 0 as its first two components. A non-zero second component
  // means that the colour is premultiplied and has to be scaled along with alpha.
  float opacity, premultiplied;
};

TEST_F(D3D9Test, BlendingComputesInFloatOnEveryChannelIncludingAlpha) {
  const TBgra srcTexel{40, 120, 200, 100};  // B, G, R, A
  const TBgra dstColour{220, 30, 90, 160};
  const TBlendCase cases[] = {
      {"no_blend_replaces", false, D3DBLEND_ONE, D3DBLEND_ZERO, 0, 1, 0},
      {"straight_alpha", true, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, 0, 1, 0},
      {"premultiplied", true, D3DBLEND_ONE, D3DBLEND_INVSRCALPHA, 0, 1, 0},
      {"program_opacity_straight", true, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, QelD3D9ProgramAlpha, 128 / 255.0f,
       0},
      {"program_opacity_premultiplied", true, D3DBLEND_ONE, D3DBLEND_INVSRCALPHA, QelD3D9ProgramAlpha, 0.25f, 1},
  };
  // With a single texel the sampled colour is the same at any coordinate, so differences can only
  // come from the program or the blending.
  IDirect3DTexture9* t = Texture(1, 1, D3DFMT_A8R8G8B8, {srcTexel.begin(), srcTexel.end()});
  const auto code = QelD3D9BuildShader(QelD3D9ProgramAlpha);
  IDirect3DPixelShader9* ps = nullptr;
  // One shader object serves all cases; those with program 0 bind no shader and use the fixed
  // function path.
  ASSERT_EQ(pDevice->CreatePixelShader(code.data(), &ps), D3D_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IDirect3DSurface9* rt = Target(2, 2);
    ASSERT_EQ(pDevice->SetRenderTarget(0, rt), D3D_OK);
    pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_ARGB(dstColour[3], dstColour[2], dstColour[1], dstColour[0]),
                   1, 0);
    pDevice->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
    pDevice->SetTexture(0, t);
    pDevice->SetRenderState(D3DRS_ALPHABLENDENABLE, c.bBlend);
    pDevice->SetRenderState(D3DRS_BLENDOP, D3DBLENDOP_ADD);
    pDevice->SetRenderState(D3DRS_SRCBLEND, c.src);
    pDevice->SetRenderState(D3DRS_DESTBLEND, c.dst);
    pDevice->SetPixelShader(c.program ? ps : nullptr);
    const float c0[4] = {c.opacity, c.premultiplied, 0, 0};
    // The constants are also set for the fixed function cases, where no bound program reads them.
    ASSERT_EQ(pDevice->SetPixelShaderConstantF(0, c0, 1), D3D_OK);
    pDevice->BeginScene();
    ASSERT_EQ(Draw(Quad(-0.5f, -0.5f, 1.5f, 1.5f, 0, 0, 1, 1)), D3D_OK);
    pDevice->EndScene();
    // Source after the program, as floats (R, G, B, A order of the rules).
    float s[4] = {srcTexel[2] / 255.0f, srcTexel[1] / 255.0f, srcTexel[0] / 255.0f, srcTexel[3] / 255.0f};
    if (c.program) {
      // Opacity always scales alpha, but scales colour only for premultiplied input. With opacity
      // 0.25 and the premultiplied flag, red goes from 200 to 50 and alpha from 100 to 25; in the
      // straight case colour stays and the blend factor applies the opacity.
      for (int k = 0; k < 3; ++k) s[k] *= c.premultiplied != 0 ? c.opacity : 1.0f;
      s[3] *= c.opacity;
    }
    const float d[4] = {dstColour[2] / 255.0f, dstColour[1] / 255.0f, dstColour[0] / 255.0f, dstColour[3] / 255.0f};
    // The lambda reads s[3] by reference after the step above, so the factors use the alpha that
    // the program produced. Its last branch stands for D3DBLEND_INVSRCALPHA; a case with another
    // factor needs a branch of its own.
    auto factor = [&](DWORD f) { return f == D3DBLEND_ONE ? 1.0f : f == D3DBLEND_ZERO ? 0.0f
                                                              : f == D3DBLEND_SRCALPHA ? s[3]
                                                                                       : 1.0f - s[3]; };
    float r[4];
    // Alpha is blended with the same factors as colour. For straight alpha it becomes 100 * 100 /
    // 255 + 160 * 155 / 255 = 136.47, stored as 136. Without blending the source replaces the
    // target.
    for (int k = 0; k < 4; ++k) r[k] = c.bBlend ? s[k] * factor(c.src) + d[k] * factor(c.dst) : s[k];
    const TBgra want{Round8(r[2]), Round8(r[1]), Round8(r[0]), Round8(r[3])};
    for (const TBgra& p : Read(rt))
      for (int k = 0; k < 4; ++k) ASSERT_EQ(p[k], want[k]) << "channel " << k;
    rt->Release();
  }
  // The device holds references to what is bound, so shader and texture are unbound before their
  // last release.
  pDevice->SetPixelShader(nullptr);
  pDevice->SetTexture(0, nullptr);
  ps->Release();
  t->Release();
}

TEST_F(D3D9Test, YuvProgramConvertsThreeLumaTexturesWithTheRendererMatrix) {
  // Four luma values share one chroma pair, so the four pixels differ in brightness only. The luma
  // values include both ends of the 16..235 range.
  const std::vector<uint8_t> Y = {16, 128, 235, 60}, U = {90}, V = {200};
  IDirect3DTexture9* ty = Texture(2, 2, D3DFMT_L8, Y);
  IDirect3DTexture9* tu = Texture(1, 1, D3DFMT_L8, U);
  IDirect3DTexture9* tv = Texture(1, 1, D3DFMT_L8, V);
  const auto code = QelD3D9BuildShader(QelD3D9ProgramYuvToRgb);
  IDirect3DPixelShader9* ps = nullptr;
  ASSERT_EQ(pDevice->CreatePixelShader(code.data(), &ps), D3D_OK);
  IDirect3DSurface9* rt = Target(2, 2);
  pDevice->SetRenderTarget(0, rt);
  pDevice->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
  pDevice->SetTexture(0, ty);
  pDevice->SetTexture(1, tu);
  pDevice->SetTexture(2, tv);
  pDevice->SetPixelShader(ps);
  pDevice->BeginScene();
  ASSERT_EQ(Draw(Quad(-0.5f, -0.5f, 1.5f, 1.5f, 0, 0, 1, 1)), D3D_OK);
  pDevice->EndScene();
  const auto px = Read(rt);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const float yc = 1.1643f * (Y[i] / 255.0f - 0.0625f), u = U[0] / 255.0f - 0.5f, v = V[0] / 255.0f - 0.5f;
    // The sample from texture 1 feeds red and the one from texture 2 feeds blue, so the binding
    // order above matters. For luma 128, yc is about 0.512: red is 0.277 and becomes 71, green is
    // 0.520 and becomes 133, and blue is 1.085 and clamps to 255.
    const TBgra want{Round8(yc + 2.017f * v), Round8(yc - 0.8129f * u - 0.39173f * v), Round8(yc + 1.5958f * u), 255};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(px[i][k], want[k]) << "channel " << k;
  }
  // All three stages are cleared, because a texture left bound would stay alive after its release
  // below.
  for (DWORD s = 0; s < 3; ++s) pDevice->SetTexture(s, nullptr);
  pDevice->SetPixelShader(nullptr);
  rt->Release();
  ps->Release();
  ty->Release();
  tu->Release();
  tv->Release();
}

// ---- StretchRect
struct TStretchCase {
  const char* name;
  // Both rectangles are half-open: right and bottom are the first column and row outside.
  RECT src;
  RECT dst;
  D3DTEXTUREFILTERTYPE filter;
};

// Blue depends on the column alone and green on the row alone, in steps of 50 and 40, so a tap
// taken from the wrong column or row shows in its own channel.
TBgra Source(UINT x, UINT y) { return {uint8_t(20 + 50 * x), uint8_t(240 - 40 * y), uint8_t(13 * (x + y)), 255}; }

TEST_F(D3D9Test, StretchRectFiltersSubRectanglesWithTapsClampedToTheSource) {
  const TStretchCase cases[] = {
      {"linear_double", {0, 0, 4, 4}, {0, 0, 8, 8}, D3DTEXF_LINEAR},
      {"linear_sub_rectangles", {1, 1, 3, 4}, {2, 1, 7, 6}, D3DTEXF_LINEAR},
      {"linear_shrink", {0, 0, 4, 4}, {0, 0, 3, 2}, D3DTEXF_LINEAR},
      {"point_double", {0, 0, 4, 4}, {0, 0, 8, 8}, D3DTEXF_POINT},
      {"point_shrink_offset", {1, 0, 4, 4}, {3, 3, 5, 5}, D3DTEXF_POINT},
  };
  IDirect3DSurface9* src = Target(4, 4);
  // The source is painted with clears because a render target cannot be locked and filled
  // directly.
  Paint(src, 4, 4, Source);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IDirect3DSurface9* dst = Target(8, 8);
    pDevice->SetRenderTarget(0, dst);
    pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0x01020304u, 1, 0);
    ASSERT_EQ(pDevice->StretchRect(src, &c.src, dst, &c.dst, c.filter), D3D_OK);
    const auto px = Read(dst);
    const double sw = c.src.right - c.src.left, sh = c.src.bottom - c.src.top;
    const double dw = c.dst.right - c.dst.left, dh = c.dst.bottom - c.dst.top;
    for (LONG y = 0; y < 8; ++y)
      for (LONG x = 0; x < 8; ++x) {
        // The clear colour 0x01020304 read as B, G, R, A bytes. Pixels outside the destination
        // rectangle must still hold it after the copy.
        TBgra want{4, 3, 2, 1};
        if (x >= c.dst.left && x < c.dst.right && y >= c.dst.top && y < c.dst.bottom) {
          // Here the rectangles name pixel edges, so half a pixel is added to reach the centre,
          // unlike the quads, whose centres are whole coordinates. For the doubling, column 1 maps
          // to 1.5 * 4 / 8 = 0.75.
          const double cx = c.src.left + (x - c.dst.left + 0.5) * sw / dw;
          const double cy = c.src.top + (y - c.dst.top + 0.5) * sh / dh;
          // Taps clamp to the source rectangle, not to the surface. With source columns 1 and 2
          // selected, columns 0 and 3 exist but must not bleed into the result.
          auto clx = [&](long i) { return UINT(std::min<long>(std::max<long>(i, c.src.left), c.src.right - 1)); };
          auto cly = [&](long i) { return UINT(std::min<long>(std::max<long>(i, c.src.top), c.src.bottom - 1)); };
          if (c.filter == D3DTEXF_POINT) {
            // In the shrinking case, three source columns starting at 1 go into two: column 3 maps
            // to 1.75 and reads column 1, and column 4 maps to 3.25 and reads column 3.
            want = Source(clx(long(std::floor(cx))), cly(long(std::floor(cy))));
          } else {
            const double sx = cx - 0.5, sy = cy - 0.5;
            const long ix = long(std::floor(sx)), iy = long(std::floor(sy));
            const double fx = sx - ix, fy = sy - iy;
            for (int k = 0; k < 4; ++k) {
              const double a = Source(clx(ix), cly(iy))[k], b = Source(clx(ix + 1), cly(iy))[k];
              const double cc = Source(clx(ix), cly(iy + 1))[k], d = Source(clx(ix + 1), cly(iy + 1))[k];
              // Halves round up and the comparison is exact, with no tolerance as in the sampler
              // test. For the doubling, column 1 has weight 0.25 on its right tap, so blue is 0.75
              // * 20 + 0.25 * 70 = 32.5, stored as 33.
              want[k] = uint8_t(std::floor((1 - fy) * ((1 - fx) * a + fx * b) + fy * ((1 - fx) * cc + fx * d) + 0.5));
            }
          }
        }
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(px[y * 8 + x][k], want[k])
              << "pixel " << x << "," << y << " ch " << k;
      }
    dst->Release();
  }
  src->Release();
}

// ---- refused calls
struct TRefusedCase {
  const char* name;
  std::function<HRESULT()> call;
};

// The cases share one device and one set of surfaces, so each has to leave them as it found them:
// scene closed, vertex format restored, surface unlocked, dynamic textures switched on again.
// Otherwise a later case could be refused for the wrong reason.
TEST_F(D3D9Test, CallsOutsideTheRulesAreRefused) {
  IDirect3DSurface9* rt = Target(8, 8);
  IDirect3DSurface9* other = Target(4, 4);
  IDirect3DSurface9* sys = nullptr;
  ASSERT_EQ(pDevice->CreateOffscreenPlainSurface(8, 8, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &sys, nullptr), D3D_OK);
  IDirect3DTexture9* still = nullptr;  // video memory without D3DUSAGE_DYNAMIC
  ASSERT_EQ(pDevice->CreateTexture(8, 8, 1, 0, D3DFMT_L8, D3DPOOL_DEFAULT, &still, nullptr), D3D_OK);
  // Its width differs from that of the video memory texture while the format is the same, so the
  // update case is refused over size.
  IDirect3DTexture9* sysTex = nullptr;
  ASSERT_EQ(pDevice->CreateTexture(4, 8, 1, 0, D3DFMT_L8, D3DPOOL_SYSTEMMEM, &sysTex, nullptr), D3D_OK);
  IDirect3DSurface9* backBuffer = nullptr;
  ASSERT_EQ(pDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer), D3D_OK);
  pDevice->SetRenderTarget(0, rt);
  pDevice->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
  const auto quad = Quad(0, 0, 4, 4, 0, 0, 1, 1);
  // The scene is closed even when the draw is refused; left open, it would make the next
  // BeginScene fail and the case that draws outside a scene meaningless.
  auto inScene = [&](const std::function<HRESULT()>& f) {
    pDevice->BeginScene();
    const HRESULT hr = f();
    pDevice->EndScene();
    return hr;
  };
  const auto bowTie = std::array<TVertex, 4>{quad[0], quad[1], quad[3], quad[2]};  // overlapping triangles
  auto skewed = quad;
  // Moving only the top right corner from 4 to 5 slants the right edge, so the four corners no
  // longer form a rectangle.
  skewed[3].x = 5;
  auto twisted = quad;
  twisted[3].u = 0.5f;  // texture coordinates not affine over the rectangle
  // These are measured against the 8 x 8 surfaces: the first ends at column 9, the second has no
  // width, the third ends at the largest integer, which tests the range arithmetic, and the last
  // starts at -1.
  const RECT outside{2, 2, 9, 4}, empty{2, 2, 2, 4}, overflow{1, 1, INT_MAX, 3}, negative{-1, 0, 2, 2};
  // One case also passes the address of this structure as a vertex shader, merely to have a
  // pointer that is not null; it must be refused without being used as an object.
  D3DLOCKED_RECT lr{};
  // This stream does not begin with the pixel shader 2.0 version token. The next one does, and it
  // is well formed with a comment block of two values, but it names a program number that is not
  // accepted.
  const DWORD garbage[] = {0xFFFF0300u, QEL_D3D9_END_TOKEN};
  const DWORD unknown[] = {QEL_D3D9_PS_2_0, 0xFFFEu | (2u << 16), QEL_D3D9_PROGRAM_TAG, 9, QEL_D3D9_END_TOKEN};
  // Eight floats fill two registers. Starting at 31, the second would be register 32, one past the
  // last.
  const float constants[8] = {};
  IDirect3DTexture9* tex = nullptr;
  IDirect3DSurface9* surf = nullptr;
  IDirect3DPixelShader9* ps = nullptr;
  const TRefusedCase cases[] = {
      {"draw_outside_a_scene", [&] { return Draw(quad); }},
      {"draw_one_triangle", [&] { return inScene([&] { return pDevice->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 1, quad.data(), 24); }); }},
      {"draw_triangle_list", [&] { return inScene([&] { return pDevice->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, quad.data(), 24); }); }},
      {"draw_wrong_stride", [&] { return inScene([&] { return pDevice->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad.data(), 28); }); }},
      {"draw_bow_tie", [&] { return inScene([&] { return Draw(bowTie); }); }},
      {"draw_not_a_rectangle", [&] { return inScene([&] { return Draw(skewed); }); }},
      {"draw_non_affine_coordinates", [&] { return inScene([&] { return Draw(twisted); }); }},
      {"draw_other_vertex_format", [&] { pDevice->SetFVF(D3DFVF_XYZRHW); const HRESULT hr = inScene([&] { return Draw(quad); }); pDevice->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1); return hr; }},
      {"end_scene_without_begin", [&] { return pDevice->EndScene(); }},
      {"begin_scene_twice", [&] { pDevice->BeginScene(); const HRESULT hr = pDevice->BeginScene(); pDevice->EndScene(); return hr; }},
      {"texture_width_zero", [&] { return pDevice->CreateTexture(0, 8, 1, 0, D3DFMT_L8, D3DPOOL_SYSTEMMEM, &tex, nullptr); }},
      {"texture_above_caps", [&] { return pDevice->CreateTexture(8193, 8, 1, 0, D3DFMT_L8, D3DPOOL_SYSTEMMEM, &tex, nullptr); }},
      {"texture_unknown_format", [&] { return pDevice->CreateTexture(8, 8, 1, 0, D3DFMT_UNKNOWN, D3DPOOL_SYSTEMMEM, &tex, nullptr); }},
      {"render_target_height_zero", [&] { return pDevice->CreateRenderTarget(8, 0, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &surf, nullptr); }},
      {"render_target_huge", [&] { return pDevice->CreateRenderTarget(0x80000000u, 0x80000000u, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &surf, nullptr); }},
      {"offscreen_above_caps", [&] { return pDevice->CreateOffscreenPlainSurface(8, 8192 + 1, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &surf, nullptr); }},
      {"lock_video_memory_texture", [&] { return still->LockRect(0, &lr, nullptr, 0); }},
      {"lock_render_target", [&] { return rt->LockRect(&lr, nullptr, D3DLOCK_READONLY); }},
      {"lock_back_buffer", [&] { return backBuffer->LockRect(&lr, nullptr, 0); }},
      {"lock_twice", [&] { sys->LockRect(&lr, nullptr, 0); const HRESULT hr = sys->LockRect(&lr, nullptr, 0); sys->UnlockRect(); return hr; }},
      {"unlock_unlocked", [&] { return sys->UnlockRect(); }},
      {"lock_rect_outside", [&] { return sys->LockRect(&lr, &outside, 0); }},
      {"stretch_source_outside", [&] { return pDevice->StretchRect(rt, &outside, other, nullptr, D3DTEXF_LINEAR); }},
      {"stretch_destination_outside", [&] { return pDevice->StretchRect(other, nullptr, rt, &outside, D3DTEXF_LINEAR); }},
      {"stretch_empty_rectangle", [&] { return pDevice->StretchRect(rt, &empty, other, nullptr, D3DTEXF_POINT); }},
      {"stretch_overflowing_rectangle", [&] { return pDevice->StretchRect(rt, &overflow, other, nullptr, D3DTEXF_POINT); }},
      {"stretch_negative_rectangle", [&] { return pDevice->StretchRect(rt, &negative, other, nullptr, D3DTEXF_POINT); }},
      {"stretch_from_system_memory", [&] { return pDevice->StretchRect(sys, nullptr, rt, nullptr, D3DTEXF_POINT); }},
      {"stretch_onto_itself", [&] { return pDevice->StretchRect(rt, nullptr, rt, nullptr, D3DTEXF_POINT); }},
      {"read_back_other_size", [&] { return pDevice->GetRenderTargetData(other, sys); }},
      {"read_back_into_video_memory", [&] { return pDevice->GetRenderTargetData(rt, other); }},
      {"update_texture_other_size", [&] { return pDevice->UpdateTexture(sysTex, still); }},
      {"render_target_not_a_target", [&] { return pDevice->SetRenderTarget(0, sys); }},
      {"unknown_shader_stream", [&] { return pDevice->CreatePixelShader(garbage, &ps); }},
      {"unknown_program", [&] { return pDevice->CreatePixelShader(unknown, &ps); }},
      {"constants_past_register_31", [&] { return pDevice->SetPixelShaderConstantF(31, constants, 2); }},
      {"vertex_shader", [&] { return pDevice->SetVertexShader(reinterpret_cast<IDirect3DVertexShader9*>(&lr)); }},
      {"dynamic_texture_without_caps", [&] { QelD3D9SetDynamicTexturesSupported(false); IDirect3DDevice9Ex* d = nullptr; HRESULT hr = CreateDevice(&d); if (SUCCEEDED(hr)) { hr = d->CreateTexture(8, 8, 1, D3DUSAGE_DYNAMIC, D3DFMT_L8, D3DPOOL_DEFAULT, &tex, nullptr); d->Release(); } QelD3D9SetDynamicTexturesSupported(true); return hr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error code is the same for all cases and does not tell which rule refused the call, so a
    // new case should differ from a valid call in one respect only.
    EXPECT_EQ(c.call(), D3DERR_INVALIDCALL);
  }
  // The refused creations share these pointers, and none of them may have stored an object.
  EXPECT_EQ(tex, nullptr);
  EXPECT_EQ(surf, nullptr);
  EXPECT_EQ(ps, nullptr);
  backBuffer->Release();
  sysTex->Release();
  still->Release();
  sys->Release();
  other->Release();
  rt->Release();
}

TEST_F(D3D9Test, CapsReportDynamicTexturesUntilTheHookSwitchesThemOff) {
  D3DCAPS9 caps{};
  ASSERT_EQ(pD3D->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps), D3D_OK);
  EXPECT_TRUE(caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES);
  EXPECT_TRUE(caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT);
  // The switch acts on the existing Direct3D object, so the next capability query already shows
  // the change.
  QelD3D9SetDynamicTexturesSupported(false);
  ASSERT_EQ(pD3D->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps), D3D_OK);
  EXPECT_FALSE(caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES);
  QelD3D9SetDynamicTexturesSupported(true);
  EXPECT_EQ(pD3D->GetAdapterCount(), 1u);
  D3DADAPTER_IDENTIFIER9 id{};
  EXPECT_EQ(pD3D->GetAdapterIdentifier(0, 0, &id), D3D_OK);
  // With one adapter, index 0 is the only valid one.
  EXPECT_EQ(pD3D->GetAdapterIdentifier(1, 0, &id), D3DERR_INVALIDCALL);
}

// ---- reference counts
TEST_F(D3D9Test, ReferenceCountsReturnToZeroWhateverTheReleaseOrder) {
  const long before = QelD3D9LiveObjectCount();
  IDirect3DTexture9* t = nullptr;
  ASSERT_EQ(pDevice->CreateTexture(4, 4, 1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &t, nullptr), D3D_OK);
  // AddRef and Release return the new count: creation leaves 1, this makes it 2, and the release
  // brings it back to 1.
  EXPECT_EQ(t->AddRef(), 2u);
  EXPECT_EQ(t->Release(), 1u);
  IDirect3DSurface9* level = nullptr;
  ASSERT_EQ(t->GetSurfaceLevel(0, &level), D3D_OK);
  D3DSURFACE_DESC desc{};
  ASSERT_EQ(t->GetLevelDesc(0, &desc), D3D_OK);
  EXPECT_EQ(desc.Width, 4u);
  EXPECT_EQ(desc.Usage, D3DUSAGE_DYNAMIC);
  pDevice->SetTexture(0, t);
  EXPECT_EQ(t->Release(), 1u);  // the device's binding holds a reference
  // The texture, now held only by the binding, and its level surface count as two live objects.
  EXPECT_EQ(QelD3D9LiveObjectCount(), before + 2);
  pDevice->SetTexture(0, nullptr);
  // Unbinding destroys the texture, but the level surface has its own reference and remains. It is
  // released near the end of the test.
  EXPECT_EQ(QelD3D9LiveObjectCount(), before + 1);
  // A resource outliving its device stays usable.
  IDirect3DDevice9Ex* d = nullptr;
  ASSERT_EQ(CreateDevice(&d), D3D_OK);
  IDirect3DSurface9* s = nullptr;
  ASSERT_EQ(d->CreateOffscreenPlainSurface(4, 4, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &s, nullptr), D3D_OK);
  // The count reaches zero although the surface still exists, so the surface does not add to the
  // device's count. The lock below then shows that the surface still works.
  EXPECT_EQ(d->Release(), 0u);
  D3DLOCKED_RECT lr{};
  EXPECT_EQ(s->LockRect(&lr, nullptr, 0), D3D_OK);
  EXPECT_EQ(s->UnlockRect(), D3D_OK);
  EXPECT_EQ(s->Release(), 0u);
  EXPECT_EQ(level->Release(), 0u);
  EXPECT_EQ(QelD3D9LiveObjectCount(), before);
}

// ---- present and reset
TEST_F(D3D9Test, PresentShowsTheBackBufferAndResetFollowsTheClientSize) {
  IDirect3DSurface9* bb = nullptr;
  ASSERT_EQ(pDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &bb), D3D_OK);
  D3DSURFACE_DESC desc{};
  ASSERT_EQ(bb->GetDesc(&desc), D3D_OK);
  EXPECT_EQ(desc.Width, 40u);
  EXPECT_EQ(desc.Height, 30u);
  // Back buffer references are dropped before the Reset below, since Direct3D 9 expects them to be
  // gone by then; the buffer is fetched again afterwards.
  bb->Release();
  // Right and bottom are exclusive, so this marks the four pixels in columns 5 and 6, rows 6 and
  // 7.
  const RECT r{5, 6, 7, 8};
  ASSERT_EQ(pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_ARGB(255, 10, 20, 30), 1, 0), D3D_OK);
  ASSERT_EQ(pDevice->Clear(1, &r, D3DCLEAR_TARGET, D3DCOLOR_ARGB(255, 200, 100, 50), 1, 0), D3D_OK);
  ASSERT_EQ(pDevice->PresentEx(nullptr, nullptr, nullptr, nullptr, D3DPRESENT_DONOTWAIT), D3D_OK);
  std::vector<uint8_t> px;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(QelWindowReadPixels(hWnd, px, w, h));
  // The width is asserted before it is used to index the pixels.
  ASSERT_EQ(w, 40u);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const bool in = x >= 5 && x < 7 && y >= 6 && y < 8;
      // Window pixels are four bytes each, blue first, so ARGB(255, 200, 100, 50) reads back as
      // 50, 100, 200. The fourth byte is not compared.
      const uint8_t* p = &px[(y * w + x) * 4];
      ASSERT_EQ(p[0], in ? 50 : 30);
      ASSERT_EQ(p[1], in ? 100 : 20);
      ASSERT_EQ(p[2], in ? 200 : 10);
    }
  ASSERT_TRUE(SetWindowPos(hWnd, nullptr, 0, 0, 24, 16, 0));
  // As at creation, the back buffer size stays zero, so Reset takes the new client size of 24 x
  // 16.
  D3DPRESENT_PARAMETERS pp{};
  pp.BackBufferFormat = D3DFMT_A8R8G8B8;
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  pp.Windowed = TRUE;
  ASSERT_EQ(pDevice->Reset(&pp), D3D_OK);
  ASSERT_EQ(pDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &bb), D3D_OK);
  bb->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 24u);
  EXPECT_EQ(desc.Height, 16u);
  bb->Release();
}

// ---- device loss through the hook
struct TFaultCase {
  const char* name;
  TQelD3D9Fault fault;
  HRESULT expected;
  // Expected both from Reset itself and from the state check after it. A hung device recovers; a
  // removed one keeps its error and has to be replaced.
  HRESULT afterReset;
};

TEST_F(D3D9Test, HungOrRemovedDevicesAnswerTheirFaultUntilResetOrRecreated) {
  const TFaultCase cases[] = {
      {"hung_recovers_on_reset", TQelD3D9Fault::Hung, D3DERR_DEVICEHUNG, D3D_OK},
      {"removed_needs_a_new_device", TQelD3D9Fault::Removed, D3DERR_DEVICEREMOVED, D3DERR_DEVICEREMOVED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case breaks a device of its own, so the fixture's device stays usable for TearDown.
    IDirect3DDevice9Ex* d = nullptr;
    ASSERT_EQ(CreateDevice(&d), D3D_OK);
    // Created before the fault is set, because a faulty device refuses to create anything. It is
    // used to check that resources made earlier report the fault too.
    IDirect3DSurface9* s = nullptr;
    ASSERT_EQ(d->CreateOffscreenPlainSurface(4, 4, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &s, nullptr), D3D_OK);
    QelD3D9SetDeviceFault(d, c.fault);
    D3DLOCKED_RECT lr{};
    IDirect3DSurface9* rt = nullptr;
    EXPECT_EQ(d->CheckDeviceState(hWnd), c.expected);
    EXPECT_EQ(d->TestCooperativeLevel(), c.expected);
    EXPECT_EQ(d->PresentEx(nullptr, nullptr, nullptr, nullptr, 0), c.expected);
    EXPECT_EQ(d->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1, 0), c.expected);
    EXPECT_EQ(d->BeginScene(), c.expected);
    EXPECT_EQ(d->CreateRenderTarget(4, 4, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &rt, nullptr), c.expected);
    // The lock is called on the surface and not on the device, yet it must return the device's
    // fault.
    EXPECT_EQ(s->LockRect(&lr, nullptr, 0), c.expected);
    D3DPRESENT_PARAMETERS pp{};
    pp.Windowed = TRUE;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    EXPECT_EQ(d->Reset(&pp), c.afterReset);
    EXPECT_EQ(d->CheckDeviceState(hWnd), c.afterReset);
    // The failed creation must not have stored a surface, which would otherwise leak.
    EXPECT_EQ(rt, nullptr);
    s->Release();
    d->Release();
    IDirect3DDevice9Ex* fresh = nullptr;
    // A new device on the same window works at once, which shows that the fault belongs to one
    // device and not to the window or the Direct3D object.
    ASSERT_EQ(CreateDevice(&fresh), D3D_OK);
    EXPECT_EQ(fresh->CheckDeviceState(hWnd), D3D_OK);
    fresh->Release();
  }
}

TEST_F(D3D9Test, FailureHooksFailOnlyTheNextResetOrCreation) {
  D3DPRESENT_PARAMETERS pp{};
  pp.Windowed = TRUE;
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  // The hook takes effect once: the next Reset returns this error, and the ResetEx after it
  // succeeds with the same parameters.
  QelD3D9FailNextReset(D3DERR_DEVICELOST);
  EXPECT_EQ(pDevice->Reset(&pp), D3DERR_DEVICELOST);
  EXPECT_EQ(pDevice->ResetEx(&pp, nullptr), D3D_OK);
  // The pointer starts with an invalid non-null value, so the null check below proves that a
  // failed creation clears it. It must not be used before then.
  IDirect3DDevice9Ex* d = reinterpret_cast<IDirect3DDevice9Ex*>(1);
  QelD3D9FailNextCreateDevice(E_OUTOFMEMORY);
  EXPECT_EQ(CreateDevice(&d), E_OUTOFMEMORY);
  EXPECT_EQ(d, nullptr);
  // The second attempt succeeds because the first one used up the failure.
  ASSERT_EQ(CreateDevice(&d), D3D_OK);
  d->Release();
}

}  // namespace
