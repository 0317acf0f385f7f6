// The Direct3D 9 renderer (kind 5): the frame pass of the shared Direct3D 9 code into a frame-size
// target, whose movie part is stretched into the output rectangle of the window's back buffer, where
// the window-pass overlays are blended; RenderFrame presents the back buffer. It is the renderer that
// can hand out the frame scaled to another size (the export's scaled frames).
#pragma once
#include <cstdint>

#include "engine/render/D3D9RendererCommon.h"

class TD3D9Renderer : public TD3D9RendererCommon {
 public:
  TD3D9Renderer(HWND hWnd, int32_t i32Left, int32_t i32Top, uint32_t ui32Width, uint32_t ui32Height,
                uint32_t ui32FrameWidth, uint32_t ui32FrameHeight, uint32_t ui32MovieWidth, uint32_t ui32MovieHeight,
                TDrawObjectsCallback pCallback, void* pContext);
  ~TD3D9Renderer() override;

  void RenderFrame() override;
  // The movie part of the frame target scaled to width x height with linear filtering, rows bottom-up.
  void GetScaledPreparedFrame(uint8_t* pPixels, uint32_t ui32Stride, uint32_t ui32Width, uint32_t ui32Height) override;
  void PrepareFrame(uint32_t ui32FrameIndex, const uint8_t* pFrame) override;
  // Resets the device to the window's client size; the device stays bound to its first window.
  void ChangeOutputWindow(HWND hWnd, int32_t i32Left, int32_t i32Top, uint32_t ui32Width, uint32_t ui32Height) override;

  D3DPRESENT_PARAMETERS PresentParameters{};
  IDirect3DSurface9* pD3DScaledSurfaceVidMem = nullptr;
  IDirect3DSurface9* pD3DScaledSurfaceSysMem = nullptr;

 protected:
  void ReleaseOwnSurfaces() override;
  bool RebuildDevice() override;
  bool GetWindowPassSize(const std::string& fn, uint32_t& ui32Width, uint32_t& ui32Height) override;
  void WarmUpOutput(const std::string& fn) override;

 private:
  void DefaultPresentParameters();
  bool CreateResources(const std::string& fn);
  // The frame target's movie part into the back buffer's output rectangle and the window pass.
  void DrawOutput(const std::string& fn, uint32_t ui32FrameIndex);
  // A rectangle asked for while the device could not be reset: taken once the device is rebuilt.
  bool bPendingRect = false;
  RECT PendingRect{};
};
