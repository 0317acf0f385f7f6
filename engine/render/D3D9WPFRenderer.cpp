/*
 * Draws the picture into an off-screen render target that a host fetches by pointer, rather than
 * presenting it to a window. PrepareFrame runs the shared frame pass into the frame target, then
 * DrawOutput stretches the movie part onto the surface and runs the window pass over it.
 * ui64LastUpdateTime ties the two sides together: it moves when a picture is finished or the
 * surface is replaced, and GetD3D9SurfacePtr hands it out with the pointer. Frame, resize and
 * fetch calls take the same lock, so the surface is not swapped in the middle of one of them.
 */
#include "engine/render/D3D9WPFRenderer.h"

#include <stdexcept>

#include "foundation/log/LogClient.h"
#include "foundation/window/WinApiWindow.h"

namespace {

// Null is accepted and left behind, so releasing the same member twice does no harm.
template <class T>
void ReleaseAndClear(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// The picture goes to pD3DStretchedSurface, so the back buffer that a device has to have is kept
// at 1x1.
D3DPRESENT_PARAMETERS DeviceWindowParameters() {
  D3DPRESENT_PARAMETERS pp{};
  pp.BackBufferWidth = 1;
  pp.BackBufferHeight = 1;
  pp.BackBufferFormat = D3DFMT_A8R8G8B8;
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  pp.Windowed = TRUE;
  pp.PresentationInterval = D3DPRESENT_INTERVAL_DEFAULT;
  return pp;
}

}  // namespace

// bInitialized is set last, so an early return leaves an object whose operations log and do
// nothing instead of using missing resources.
TD3D9WPFRenderer::TD3D9WPFRenderer(uint32_t width, uint32_t height, uint32_t frameWidth, uint32_t frameHeight,
                                   uint32_t movieWidth, uint32_t movieHeight, TDrawObjectsCallback callback,
                                   void* context)
    : TD3D9RendererCommon(TVideoRenderer_D3D9_WPF, "TD3D9WPFRenderer", nullptr, 0, 0, width, height, frameWidth,
                          frameHeight, movieWidth, movieHeight, callback, context),
      ui32SurfaceWidth(width),
      ui32SurfaceHeight(height) {
  const std::string fn = Fn("TD3D9WPFRenderer");
  // The device needs a window to be created on; this one serves for that and does not receive the
  // picture.
  pDeviceWindow = std::make_unique<TWinApiWindow>(nullptr, u"qelplayerd3d9wpfwindow", u"");
  pDeviceWindow->i32RequestedX = CW_USEDEFAULT;
  pDeviceWindow->i32RequestedY = CW_USEDEFAULT;
  pDeviceWindow->i32RequestedWidth = CW_USEDEFAULT;
  pDeviceWindow->i32RequestedHeight = CW_USEDEFAULT;
  if (!pDeviceWindow->CreateHandle()) {
    LogError("%s unable to create window for d3d9 %d", fn.c_str(), int(GetLastError()));
    return;
  }
  D3DPRESENT_PARAMETERS pp = DeviceWindowParameters();
  if (!CreateDevice(fn, DeviceWindow(), pp)) return;
  if (!CreateResources(fn)) return;
  // DrawOutput does not look at bInitialized, so its part of the warm-up works before the flag is
  // set.
  WarmUp();
  bInitialized = true;
}

// The window goes last because the device was created on it.
TD3D9WPFRenderer::~TD3D9WPFRenderer() {
  ReleaseOwnSurfaces();
  ReleaseCommonObjects();
  pDeviceWindow.reset();
}

HWND TD3D9WPFRenderer::DeviceWindow() const { return pDeviceWindow ? pDeviceWindow->hWnd : nullptr; }

// Used by both the first setup and a rebuild. The size comes from the members, so a rebuilt
// surface gets the latest size accepted by ChangeOutputWindow.
bool TD3D9WPFRenderer::CreateResources(const std::string& fn) {
  const char* f = fn.c_str();
  if (!CreateFrameTarget(fn)) return false;
  HRESULT hr = pD3D9Device->CreateRenderTarget(ui32SurfaceWidth, ui32SurfaceHeight, D3DFMT_A8R8G8B8,
                                               D3DMULTISAMPLE_NONE, 0, FALSE, &pD3DStretchedSurface, nullptr);
  if (FAILED(hr)) {
    LogError("%s CreateRenderTarget pD3DStretchedSurface error %d", f, int(hr));
    pD3DStretchedSurface = nullptr;
    return false;
  }
  if (hr = pD3D9Device->SetRenderTarget(0, pD3DRTSurface); FAILED(hr)) {
    LogError("%s SetRenderTarget error %d", f, int(hr));
    return false;
  }
  return CreateTexturesAndShaders(fn);
}

void TD3D9WPFRenderer::ReleaseOwnSurfaces() { ReleaseAndClear(pD3DStretchedSurface); }

bool TD3D9WPFRenderer::RebuildDevice() {
  const std::string fn = Fn("RebuildDevice");
  D3DPRESENT_PARAMETERS pp = DeviceWindowParameters();
  if (!CreateDevice(fn, DeviceWindow(), pp) || !CreateResources(fn)) return false;
  // A new surface: the host must fetch it again.
  ui64LastUpdateTime = GetTickCount64();
  return true;
}

bool TD3D9WPFRenderer::GetWindowPassSize(const std::string& fn, uint32_t& width, uint32_t& height) {
  D3DSURFACE_DESC desc{};
  // Only success matters here: the texture's description is overwritten by the surface's below,
  // which supplies the size.
  if (const HRESULT hr = pD3D9TextureVidMemImageRGBA->GetLevelDesc(0, &desc); FAILED(hr)) {
    LogInfoV("%s pD3D9TextureVidMemImageRGBA GetLevelDesc error %x", fn.c_str(), unsigned(hr));
    return false;
  }
  if (const HRESULT hr = pD3DStretchedSurface->GetDesc(&desc); FAILED(hr)) {
    LogError("%s pD3DStretchedSurface GetDesc error %d", fn.c_str(), int(hr));
    return false;
  }
  width = desc.Width;
  height = desc.Height;
  return true;
}

void TD3D9WPFRenderer::RenderFrame() {
  TLock lock(this);
  if (!bInitialized) {
    LogError("%s not initialized.", Fn("RenderFrame").c_str());
    return;
  }
  TVideoRenderer::RenderFrame();
}

void TD3D9WPFRenderer::GetScaledPreparedFrame(uint8_t*, uint32_t, uint32_t, uint32_t) {
  TLock lock(this);
  if (!bInitialized) {
    LogError("%s not initialized.", Fn("GetScaledPreparedFrame").c_str());
    return;
  }
  throw std::runtime_error("TD3D9WPFRenderer::GetScaledPreparedFrame not implemented.");
}

void TD3D9WPFRenderer::PrepareFrame(uint32_t index, const uint8_t* pFrame) {
  TLock lock(this);
  const std::string fn = Fn("PrepareFrame");
  if (!PrepareFramePass(fn, DeviceWindow(), index, pFrame)) return;
  // When either pass fails the time stays as it was, so the host is not told of a new picture.
  if (DrawOutput(fn, index)) ui64LastUpdateTime = GetTickCount64();
}

// The stretch must come first: with a null destination rectangle it covers the whole surface and
// would wipe out what the window pass draws. A 1280x720 movie on a 640x720 surface is halved in
// width only, as proportions are not kept here.
bool TD3D9WPFRenderer::DrawOutput(const std::string& fn, uint32_t index) {
  const RECT src = MovieRect();
  if (const HRESULT hr = pD3D9Device->StretchRect(pD3DRTSurface, &src, pD3DStretchedSurface, nullptr, D3DTEXF_LINEAR);
      FAILED(hr))
    LogError("%s StretchRect error %d", fn.c_str(), int(hr));
  return DrawWindowPass(fn, pD3DStretchedSurface, index);
}

// The host has not been handed the surface yet: its time stays 0.
void TD3D9WPFRenderer::WarmUpOutput(const std::string& fn) { DrawOutput(fn, 0); }

// Only the size counts; the window handle and position are ignored. The surface is replaced only
// if the size differs.
void TD3D9WPFRenderer::ChangeOutputWindow(HWND, int32_t, int32_t, uint32_t width, uint32_t height) {
  TLock lock(this);
  const std::string fn = Fn("ChangeOutputWindow");
  const char* f = fn.c_str();
  if (!bInitialized) {
    LogError("%s not initialized.", f);
    return;
  }
  LogInfo("%s %dx%d", f, int(width), int(height));
  if (!pD3D9Device || bDeviceNeedsRebuild) {
    // Made at this size when the device is rebuilt.
    if (width > 0 && height > 0) ui32SurfaceWidth = width, ui32SurfaceHeight = height;
    return;
  }
  D3DSURFACE_DESC desc{};
  if (const HRESULT hr = pD3DStretchedSurface->GetDesc(&desc); FAILED(hr)) {
    LogError("%s GetDesc error %d", f, int(hr));
    return;
  }
  // The surface stays, but the new time still makes the host see a change.
  if (desc.Width == width && desc.Height == height) {
    ui64LastUpdateTime = GetTickCount64();
    return;
  }
  LogInfo("%s recreating surface...", f);
  // The new surface first: when it cannot be made the host keeps a valid one.
  IDirect3DSurface9* surface = nullptr;
  // A zero side becomes a failure without asking the device: 0x720 is logged below, and the old
  // surface, size and time all stay.
  const HRESULT hr = width == 0 || height == 0
                         ? D3DERR_INVALIDCALL
                         : pD3D9Device->CreateRenderTarget(width, height, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0,
                                                           FALSE, &surface, nullptr);
  if (FAILED(hr)) {
    LogError("%s CreateRenderTarget pD3DStretchedSurface error %d", f, int(hr));
    return;
  }
  // The device lets go of the old surface too, so that it is freed now and a host's stale pointer
  // is refused.
  pD3D9Device->SetRenderTarget(0, pD3DRTSurface);
  ReleaseAndClear(pD3DStretchedSurface);
  pD3DStretchedSurface = surface;
  // Stored only after success, so a later rebuild repeats the size of the surface in use.
  ui32SurfaceWidth = width;
  ui32SurfaceHeight = height;
  ui64LastUpdateTime = GetTickCount64();
}

// The pointer is returned without an added reference: the renderer still owns it, and it goes
// stale after a resize, a rebuild or destruction. On a null return size and time are left
// untouched.
void* TD3D9WPFRenderer::GetD3D9SurfacePtr(SIZE& size, uint64_t& time) {
  TLock lock(this);
  const std::string fn = Fn("GetD3D9SurfacePtr");
  if (!Usable(fn) || !pD3DStretchedSurface) return nullptr;
  time = ui64LastUpdateTime;
  D3DSURFACE_DESC desc{};
  if (const HRESULT hr = pD3DStretchedSurface->GetDesc(&desc); FAILED(hr)) {
    LogError("%s GetDesc error %d", fn.c_str(), int(hr));
    // The surface is still returned here, so a caller has to be ready for a valid pointer with
    // size 0x0.
    size = SIZE{0, 0};
  } else {
    size = SIZE{LONG(desc.Width), LONG(desc.Height)};
  }
  return static_cast<void*>(pD3DStretchedSurface);
}
