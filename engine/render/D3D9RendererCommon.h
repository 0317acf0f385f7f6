// What the two Direct3D 9 renderers share: the device and its textures, the two pixel shaders, the
// frame pass (planes uploaded as L8 textures, converted by the YUV shader into a frame-size render
// target, objects and movie-pass overlays blended onto it), bitmap blending and the read-back of the
// frame target. Each renderer adds where the picture goes: a window's back buffer or a surface for a
// WPF host. Log lines carry the concrete class's name.
//
// A hung or removed device, or a failed Reset, is noticed at the next PrepareFrame, which then builds
// the device and every resource again; until that succeeds operations skip their drawing.
#pragma once
#include <cstdint>
#include <string>

#include "engine/render/VideoRenderer.h"
#include "platform/d3d9/D3D9Api.h"

// The engine's shader resources, of type "SHADER".
constexpr int32_t QEL_RESOURCE_SHADER_YUV = 103;
constexpr int32_t QEL_RESOURCE_SHADER_ALPHA = 104;

// Registers the engine's resource table once (also done by the first LoadResource).
void QelRegisterEngineResources();
// The bytes of the engine's resource of this id and type "SHADER", valid for the life of the library;
// null (and a log line) when it cannot be found, sized, loaded or locked.
const void* LoadResource(int32_t i32ResourceId, DWORD& dwSize);

class TD3D9RendererCommon : public TVideoRenderer {
 public:
  ~TD3D9RendererCommon() override;

  // The frame target (frame with objects and movie-pass overlays), at most rows rows of the frame height.
  void GetPreparedFrame(uint8_t* pPixels, uint32_t ui32Rows, uint32_t ui32Stride, bool bBottomUp) override;
  void DrawBitmapWithAlpha(int32_t i32Left, int32_t i32Top, const uint8_t* pPixels, uint32_t ui32Width,
                           uint32_t ui32Height, uint32_t ui32Stride, bool bBottomUp, uint8_t ui8Alpha,
                           bool bWindowPass, float fScaling, bool bPremultiplied) override;
  void DrawBitmapWithAlpha(const TQelMovieObject* pObject, TVLBitmap* pBitmap, uint8_t ui8Alpha, bool bWindowPass,
                           float fScaling, bool bPremultiplied) override;

  DWORD GetVertexProcessingCaps();
  bool CreatePixelShader(int32_t i32ResourceId, IDirect3DPixelShader9** ppShader);
  // Writes an image into the texture the device reads (through the staging texture without dynamic
  // textures); rows beyond the texture's height are not written.
  void LoadTexture(IDirect3DTexture9* pSysMem, IDirect3DTexture9* pVidMem, const uint8_t* pPixels, uint32_t ui32Width,
                   uint32_t ui32Rows, uint32_t ui32Stride, bool bBottomUp);
  // Makes the image textures at least width x height (next multiples of 64 above when they must grow
  // or change); a missing texture is made too.
  bool CheckAndUpdateSurfacesIfRequired(IDirect3DTexture9*& pSysMem, IDirect3DTexture9*& pVidMem, uint32_t ui32Width,
                                        uint32_t ui32Height);

  const char* pszClassName;
  bool bDynamicTextures = false;
  IDirect3D9Ex* pD3D9 = nullptr;
  IDirect3DDevice9Ex* pD3D9Device = nullptr;
  IDirect3DSurface9* pD3DRTSurface = nullptr;
  IDirect3DTexture9* pD3D9TextureSysMemY = nullptr;
  IDirect3DTexture9* pD3D9TextureVidMemY = nullptr;
  IDirect3DTexture9* pD3D9TextureSysMemU = nullptr;
  IDirect3DTexture9* pD3D9TextureVidMemU = nullptr;
  IDirect3DTexture9* pD3D9TextureSysMemV = nullptr;
  IDirect3DTexture9* pD3D9TextureVidMemV = nullptr;
  IDirect3DTexture9* pD3D9TextureSysMemImageRGBA = nullptr;
  IDirect3DTexture9* pD3D9TextureVidMemImageRGBA = nullptr;
  IDirect3DPixelShader9* pD3D9PixelShaderYUV = nullptr;
  IDirect3DPixelShader9* pD3D9PixelShaderAlpha = nullptr;
  IDirect3DSurface9* pD3D9OffscreenSurface = nullptr;
  // Set when the device was found hung or removed or a Reset failed: the next PrepareFrame rebuilds.
  bool bDeviceNeedsRebuild = false;

 protected:
  TD3D9RendererCommon(TVideoRenderers kind, const char* pszClass, HWND hWnd, int32_t i32Left, int32_t i32Top,
                      uint32_t ui32Width, uint32_t ui32Height, uint32_t ui32FrameWidth, uint32_t ui32FrameHeight,
                      uint32_t ui32MovieWidth, uint32_t ui32MovieHeight, TDrawObjectsCallback pCallback,
                      void* pContext);

  // "<Class>::<operation>".
  std::string Fn(const char* pszOperation) const;
  // Under the lock: false (with "%s not initialized.") before a successful setup, false without a
  // device while a rebuild is pending.
  bool Usable(const std::string& fn);
  // Direct3D, the adapters' identities and the device on the focus window (setup steps up to the caps).
  bool CreateDevice(const std::string& fn, HWND hFocus, D3DPRESENT_PARAMETERS& params);
  // The frame target (before the renderer's own surfaces).
  bool CreateFrameTarget(const std::string& fn);
  // The plane and image textures, the read-back surface and the two shaders.
  bool CreateTexturesAndShaders(const std::string& fn);
  // Every device object but the Direct3D object (the renderer's own ones through ReleaseOwnSurfaces).
  void ReleaseDeviceObjects();
  void ReleaseCommonObjects();
  // The derived renderer's surfaces (its destructor releases them too: the base cannot call down).
  virtual void ReleaseOwnSurfaces() = 0;
  // Builds the device and every resource again; false leaves the rebuild pending.
  virtual bool RebuildDevice() = 0;
  // Size of the surface the window pass draws on.
  virtual bool GetWindowPassSize(const std::string& fn, uint32_t& ui32Width, uint32_t& ui32Height) = 0;
  // Notices a device that stopped answering and rebuilds it; false when there is still no device.
  bool CheckDevice(const std::string& fn, HWND hDeviceWindow);
  // PrepareFrame up to the movie pass: stores the index, checks the set-up and the device, then the frame
  // pass (target, plane upload, scene, states, the full-frame quad, the movie pass, EndScene). False when
  // the operation ends.
  bool PrepareFramePass(const std::string& fn, HWND hDeviceWindow, uint32_t ui32FrameIndex, const uint8_t* pFrame);
  bool DrawFrame(const std::string& fn, uint32_t ui32FrameIndex, const uint8_t* pFrame);
  // The window pass in a scene of its own on the target given.
  bool DrawWindowPass(const std::string& fn, IDirect3DSurface9* pTarget, uint32_t ui32FrameIndex);
  RECT MovieRect() const;
  // One black frame through the frame pass (without the objects) and the renderer's own pass, so that
  // first-use work (the window's first present, the rasteriser's workers) is done before a play's
  // clock starts and its first frames are not late.
  void WarmUp();
  virtual void WarmUpOutput(const std::string& fn) = 0;
};
