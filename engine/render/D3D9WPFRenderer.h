// The Direct3D 9 renderer for a WPF host (kind 3): renders like the Direct3D 9 renderer but never
// presents to a window. The movie part of the frame target is stretched into an output-size render
// target that the host fetches with GetD3D9SurfacePtr (with the time it last changed) and shows
// itself; the device lives on a hidden window of the renderer's own.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/render/D3D9RendererCommon.h"

class TWinApiWindow;

class TD3D9WPFRenderer : public TD3D9RendererCommon {
 public:
  TD3D9WPFRenderer(uint32_t ui32Width, uint32_t ui32Height, uint32_t ui32FrameWidth, uint32_t ui32FrameHeight,
                   uint32_t ui32MovieWidth, uint32_t ui32MovieHeight, TDrawObjectsCallback pCallback, void* pContext);
  ~TD3D9WPFRenderer() override;

  // Only stamps the presentation-time ring: the host shows the surface.
  void RenderFrame() override;
  void GetScaledPreparedFrame(uint8_t* pPixels, uint32_t ui32Stride, uint32_t ui32Width, uint32_t ui32Height) override;
  void PrepareFrame(uint32_t ui32FrameIndex, const uint8_t* pFrame) override;
  // Makes the surface width x height (a new surface when the size changes; the old one is kept when
  // the new one cannot be made). The window and the position are not used.
  void ChangeOutputWindow(HWND hWnd, int32_t i32Left, int32_t i32Top, uint32_t ui32Width, uint32_t ui32Height) override;
  // The surface, owned by the renderer (no reference is added), its size and its last change time;
  // null (size and time untouched) when there is none.
  void* GetD3D9SurfacePtr(SIZE& Size, uint64_t& ui64Time);

  uint64_t ui64LastUpdateTime = 0;
  std::unique_ptr<TWinApiWindow> pDeviceWindow;
  IDirect3DSurface9* pD3DStretchedSurface = nullptr;

 protected:
  void ReleaseOwnSurfaces() override;
  bool RebuildDevice() override;
  bool GetWindowPassSize(const std::string& fn, uint32_t& ui32Width, uint32_t& ui32Height) override;
  void WarmUpOutput(const std::string& fn) override;

 private:
  bool CreateResources(const std::string& fn);
  bool DrawOutput(const std::string& fn, uint32_t ui32FrameIndex);
  HWND DeviceWindow() const;
  // The surface's size, kept for a rebuild after the device is gone.
  uint32_t ui32SurfaceWidth;
  uint32_t ui32SurfaceHeight;
};
