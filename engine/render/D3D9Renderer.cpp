/*
 * Draws movie frames with Direct3D 9 and shows them in a window. PrepareFrame renders a frame into
 * the frame target, then DrawOutput stretches the movie part into the back buffer and adds the
 * window overlays; RenderFrame, called after it, presents that buffer. GetScaledPreparedFrame
 * reads the frame target instead, so window overlays do not show up in its pixels. These public
 * methods hold one lock. When a device reset fails, the wanted rectangle is parked and the device
 * flagged, and the next PrepareFrame rebuilds the device through RebuildDevice, which takes the
 * rectangle over.
 */
#include "engine/render/D3D9Renderer.h"

#include <algorithm>
#include <cstring>

#include "foundation/log/LogClient.h"

namespace {

template <class T>
void ReleaseAndClear(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace

TD3D9Renderer::TD3D9Renderer(HWND hWindow, int32_t left, int32_t top, uint32_t width, uint32_t height,
                             uint32_t frameWidth, uint32_t frameHeight, uint32_t movieWidth, uint32_t movieHeight,
                             TDrawObjectsCallback callback, void* context)
    : TD3D9RendererCommon(TVideoRenderer_D3D9, "TD3D9Renderer", hWindow, left, top, width, height, frameWidth,
                          frameHeight, movieWidth, movieHeight, callback, context) {
  const std::string fn = Fn("TD3D9Renderer");
  DefaultPresentParameters();
  if (!CreateDevice(fn, hWnd, PresentParameters)) return;
  if (!CreateResources(fn)) return;
  // WarmUp draws through DrawFrame directly, since PrepareFramePass refuses while bInitialized is
  // false. A failure above returns with the flag still false, and later drawing calls are then
  // logged and ignored.
  WarmUp();
  bInitialized = true;
}

// Must be done here: once the base destructor runs, a virtual call no longer reaches this class's
// ReleaseOwnSurfaces.
TD3D9Renderer::~TD3D9Renderer() { ReleaseOwnSurfaces(); }

void TD3D9Renderer::DefaultPresentParameters() {
  // Back buffer width and height are left at 0, which makes a windowed device take the client size
  // of its window. Direct3D writes the size it chose back into the structure, so it is cleared
  // before each creation.
  PresentParameters = D3DPRESENT_PARAMETERS{};
  PresentParameters.BackBufferFormat = D3DFMT_A8R8G8B8;
  PresentParameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
  PresentParameters.Windowed = TRUE;
  PresentParameters.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
}

bool TD3D9Renderer::CreateResources(const std::string& fn) {
  return CreateFrameTarget(fn) && CreateTexturesAndShaders(fn);
}

void TD3D9Renderer::ReleaseOwnSurfaces() {
  ReleaseAndClear(pD3DScaledSurfaceVidMem);
  ReleaseAndClear(pD3DScaledSurfaceSysMem);
}

bool TD3D9Renderer::RebuildDevice() {
  const std::string fn = Fn("RebuildDevice");
  DefaultPresentParameters();
  if (!CreateDevice(fn, hWnd, PresentParameters) || !CreateResources(fn)) return false;
  // Taken only after everything was created; a failed rebuild keeps the rectangle for the next
  // try. A pending 10, 20, 650, 380 becomes position 10, 20 and size 640 by 360.
  if (bPendingRect) {
    i32Left = PendingRect.left;
    i32Top = PendingRect.top;
    ui32OutputWidth = uint32_t(PendingRect.right - PendingRect.left);
    ui32OutputHeight = uint32_t(PendingRect.bottom - PendingRect.top);
    bPendingRect = false;
  }
  return true;
}

bool TD3D9Renderer::GetWindowPassSize(const std::string&, uint32_t& width, uint32_t& height) {
  width = ui32OutputWidth;
  height = ui32OutputHeight;
  return true;
}

void TD3D9Renderer::RenderFrame() {
  TLock lock(this);
  if (!Usable(Fn("RenderFrame"))) return;
  TVideoRenderer::RenderFrame();
  // With D3DPRESENT_DONOTWAIT a busy device returns an error at once instead of blocking; that
  // error is logged and the present is not retried.
  const HRESULT hr = pD3D9Device->PresentEx(nullptr, nullptr, nullptr, nullptr, D3DPRESENT_DONOTWAIT);
  if (FAILED(hr)) LogError("%s Present error %x", Fn("RenderFrame").c_str(), unsigned(hr));
}

void TD3D9Renderer::PrepareFrame(uint32_t index, const uint8_t* pFrame) {
  // The lock is held while the drawing callback runs, so a callback that calls DrawBitmapWithAlpha
  // takes it again on the same thread.
  TLock lock(this);
  const std::string fn = Fn("PrepareFrame");
  if (!PrepareFramePass(fn, hWnd, index, pFrame)) return;
  DrawOutput(fn, index);
}

void TD3D9Renderer::DrawOutput(const std::string& fn, uint32_t index) {
  const char* f = fn.c_str();
  IDirect3DSurface9* back = nullptr;
  HRESULT hr = pD3D9Device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back);
  if (FAILED(hr)) {
    LogError("%s GetBackBuffer error %d", f, int(hr));
    return;
  }
  D3DSURFACE_DESC desc{};
  if (hr = back->GetDesc(&desc); FAILED(hr)) {
    LogError("%s GetDesc error %d", f, int(hr));
  } else {
    const RECT src = MovieRect();
    const RECT dst{LONG(i32Left), LONG(i32Top), LONG(i32Left + int64_t(ui32OutputWidth)),
                   LONG(i32Top + int64_t(ui32OutputHeight))};
    if (hr = pD3D9Device->StretchRect(pD3DRTSurface, &src, back, &dst, D3DTEXF_LINEAR); FAILED(hr))
      LogError("%s StretchRect error %d", f, int(hr));
    DrawWindowPass(fn, back, index);
  }
  back->Release();
}

void TD3D9Renderer::WarmUpOutput(const std::string& fn) {
  DrawOutput(fn, 0);
  const HRESULT hr = pD3D9Device->PresentEx(nullptr, nullptr, nullptr, nullptr, D3DPRESENT_DONOTWAIT);
  if (FAILED(hr)) LogError("%s Present error %x", fn.c_str(), unsigned(hr));
}

void TD3D9Renderer::ChangeOutputWindow(HWND, int32_t left, int32_t top, uint32_t width, uint32_t height) {
  TLock lock(this);
  const std::string fn = Fn("ChangeOutputWindow");
  if (!bInitialized) {
    LogError("%s not initialized.", fn.c_str());
    return;
  }
  const RECT wanted{LONG(left), LONG(top), LONG(left + int64_t(width)), LONG(top + int64_t(height))};
  if (!pD3D9Device || bDeviceNeedsRebuild) {
    // The device is rebuilt at the next frame, at the window's size then.
    PendingRect = wanted;
    bPendingRect = true;
    return;
  }
  // Zero again, because creating the device or the last reset stored a real size here, and keeping
  // it would hold the back buffer at the old window size.
  PresentParameters.BackBufferWidth = 0;
  PresentParameters.BackBufferHeight = 0;
  const HRESULT hr = pD3D9Device->Reset(&PresentParameters);
  if (FAILED(hr)) {
    LogError("%s Reset error %d", fn.c_str(), int(hr));
    PendingRect = wanted;
    bPendingRect = true;
    bDeviceNeedsRebuild = true;
    return;
  }
  i32Left = left;
  i32Top = top;
  ui32OutputWidth = width;
  ui32OutputHeight = height;
}

void TD3D9Renderer::GetScaledPreparedFrame(uint8_t* pPixels, uint32_t stride, uint32_t width, uint32_t height) {
  TLock lock(this);
  const std::string fn = Fn("GetScaledPreparedFrame");
  const char* f = fn.c_str();
  if (!Usable(fn) || !pPixels) return;
  D3DSURFACE_DESC desc{};
  if (pD3DScaledSurfaceVidMem) {
    if (const HRESULT hr = pD3DScaledSurfaceVidMem->GetDesc(&desc); FAILED(hr)) {
      LogError("%s GetDesc vidmem error %x", f, unsigned(hr));
      return;
    }
    if (desc.Width != width || desc.Height != height) ReleaseAndClear(pD3DScaledSurfaceVidMem);
  }
  if (pD3DScaledSurfaceSysMem) {
    if (const HRESULT hr = pD3DScaledSurfaceSysMem->GetDesc(&desc); FAILED(hr)) {
      LogError("%s GetDesc sysmem error %x", f, unsigned(hr));
      return;
    }
    if (desc.Width != width || desc.Height != height) ReleaseAndClear(pD3DScaledSurfaceSysMem);
  }
  // Two surfaces are needed: the scaled copy is made by the GPU into a render target, and
  // GetRenderTargetData then copies it into system memory of the same size and format. Both are
  // kept for the next call with the same size.
  if (!pD3DScaledSurfaceVidMem) {
    const HRESULT hr = pD3D9Device->CreateRenderTarget(width, height, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                                       &pD3DScaledSurfaceVidMem, nullptr);
    if (FAILED(hr)) {
      LogError("%s CreateRenderTarget pD3DScaledSurfaceVidMem error %d", f, int(hr));
      pD3DScaledSurfaceVidMem = nullptr;
      return;
    }
  }
  if (!pD3DScaledSurfaceSysMem) {
    const HRESULT hr = pD3D9Device->CreateOffscreenPlainSurface(width, height, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM,
                                                                &pD3DScaledSurfaceSysMem, nullptr);
    if (FAILED(hr)) {
      LogError("%s CreateOffscreenPlainSurface pD3DScaledSurfaceSysMem error %d", f, int(hr));
      pD3DScaledSurfaceSysMem = nullptr;
      return;
    }
  }
  const RECT src = MovieRect();
  const RECT dst{0, 0, LONG(width), LONG(height)};
  if (const HRESULT hr = pD3D9Device->StretchRect(pD3DRTSurface, &src, pD3DScaledSurfaceVidMem, &dst, D3DTEXF_LINEAR);
      FAILED(hr)) {
    LogError("%s StretchRect error %d", f, int(hr));
    return;
  }
  if (const HRESULT hr = pD3D9Device->GetRenderTargetData(pD3DScaledSurfaceVidMem, pD3DScaledSurfaceSysMem);
      FAILED(hr)) {
    LogError("%s GetRenderTargetData error %d", f, int(hr));
    return;
  }
  D3DLOCKED_RECT locked{};
  if (FAILED(pD3DScaledSurfaceSysMem->LockRect(&locked, nullptr, D3DLOCK_READONLY))) return;
  const size_t bytes = std::min<size_t>(stride, size_t(locked.Pitch));
  const auto* srcRows = static_cast<const uint8_t*>(locked.pBits);
  // The last row goes first: with a height of 3, output rows 0, 1, 2 come from source rows 2, 1,
  // 0. Each side is stepped by its own row length, as the surface's pitch may be wider.
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(pPixels + size_t(y) * stride, srcRows + size_t(height - 1 - y) * uint32_t(locked.Pitch), bytes);
  pD3DScaledSurfaceSysMem->UnlockRect();
}
