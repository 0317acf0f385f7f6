// The renderer interface: every way of putting decoded frames on screen derives from TVideoRenderer.
//
// A frame handed to a renderer is planar 4:2:0 of the frame size (luma, then the second and the third
// plane, each a quarter of the luma size, strides equal to their widths). The movie size can be smaller
// than the frame size; renderers show the movie part of the frame stretched over the whole output
// rectangle (no aspect ratio is kept: letterboxing is the caller's choice of rectangle).
//
// Every operation runs under the renderer lock, which is recursive: PrepareAndRenderFrame holds it
// while calling PrepareFrame and RenderFrame, and the draw-objects callback runs under it and calls
// DrawBitmapWithAlpha. Lock order: the renderer lock before the player's objects lock.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/index/QelPlayerTypes.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowTypes.h"

class TQelMovieObject;
class TVLBitmap;

// Called while a frame is prepared: bWindowPass false to draw the movie objects and the movie-pass
// overlays in frame pixels; true (renderers with a window-sized surface) after the frame was scaled to
// the output rectangle. The result is not used by renderers.
using TDrawObjectsCallback = bool (*)(uint32_t ui32FrameIndex, void* pContext, bool bWindowPass);

class TVideoRenderer {
 public:
  TVideoRenderer(TVideoRenderers kind, HWND hWnd, int32_t i32Left, int32_t i32Top, uint32_t ui32OutputWidth,
                 uint32_t ui32OutputHeight, uint32_t ui32FrameWidth, uint32_t ui32FrameHeight, uint32_t ui32MovieWidth,
                 uint32_t ui32MovieHeight, TDrawObjectsCallback pDrawObjectsCallback, void* pDrawObjectsContext);
  virtual ~TVideoRenderer();
  TVideoRenderer(const TVideoRenderer&) = delete;
  TVideoRenderer& operator=(const TVideoRenderer&) = delete;

  // False until the derived constructor finished its setup; never cleared afterwards.
  virtual bool IsInitialized();
  // Presents the prepared frame. The base stamps the presentation-time ring.
  virtual void RenderFrame();
  // Copies the prepared picture as 32-bit pixels: at most rows rows of at most stride bytes; with
  // bBottomUp the picture's top row goes to the last row written.
  virtual void GetPreparedFrame(uint8_t* pPixels, uint32_t ui32Rows, uint32_t ui32Stride, bool bBottomUp);
  // The picture scaled to width x height, rows bottom-up. Renderers that cannot scale throw
  // std::runtime_error("<Class>::GetScaledPreparedFrame not implemented.").
  virtual void GetScaledPreparedFrame(uint8_t* pPixels, uint32_t ui32Stride, uint32_t ui32Width, uint32_t ui32Height);
  // Prepares a frame for the next RenderFrame. The base stores the index in ui32CurrentFrame.
  virtual void PrepareFrame(uint32_t ui32FrameIndex, const uint8_t* pFrame);
  virtual void ChangeOutputWindow(HWND hWnd, int32_t i32Left, int32_t i32Top, uint32_t ui32Width, uint32_t ui32Height);
  // Under the lock: PrepareFrame, then RenderFrame.
  virtual void PrepareAndRenderFrame(uint32_t ui32FrameIndex, const uint8_t* pFrame);
  // 32-bit BGRA pixels; bBottomUp tells how the rows are stored; alpha 255 is opaque. The base shows the
  // message box "DrawBitmapWithAlpha is not implemented.".
  virtual void DrawBitmapWithAlpha(int32_t i32Left, int32_t i32Top, const uint8_t* pPixels, uint32_t ui32Width,
                                   uint32_t ui32Height, uint32_t ui32Stride, bool bBottomUp, uint8_t ui8Alpha,
                                   bool bWindowPass, float fScaling, bool bPremultiplied);
  // A still image object with its cached bitmap (bottom-up rows). The base draws nothing.
  virtual void DrawBitmapWithAlpha(const TQelMovieObject* pObject, TVLBitmap* pBitmap, uint8_t ui8Alpha,
                                   bool bWindowPass, float fScaling, bool bPremultiplied);

  // Frames per second over the presentation-time ring (mean of the counted intervals); 0 before two
  // frames were presented.
  double GetPlayFPS();
  // Clips an image to a width x height surface before upload: adjusts left, top, the pixel pointer,
  // width and height in place; false (and a log line) when nothing of it lies on the surface.
  bool CheckAndFixImageConstraints(int32_t& i32Left, int32_t& i32Top, const uint8_t*& pPixels, uint32_t& ui32Width,
                                   uint32_t& ui32Height, uint32_t ui32Stride, uint32_t ui32SurfaceWidth,
                                   uint32_t ui32SurfaceHeight, bool bBottomUp);

  TVideoRenderers RendererKind;
  uint32_t ui32FrameTicksCount = 30;
  std::vector<int32_t> FrameTicks;
  uint32_t ui32FrameTicksPosition = 0;
  HWND hWnd;
  int32_t i32Left;
  int32_t i32Top;
  uint32_t ui32OutputWidth;
  uint32_t ui32OutputHeight;
  uint32_t ui32FrameWidth;
  uint32_t ui32FrameHeight;
  uint32_t ui32MovieWidth;
  uint32_t ui32MovieHeight;
  uint32_t ui32CurrentFrame = 0;
  bool bInitialized = false;
  CRITICAL_SECTION* pRendererLock = nullptr;
  TDrawObjectsCallback pDrawObjectsCallback;
  void* pDrawObjectsContext;

 protected:
  // Holds the renderer lock for a scope (released as an exception passes).
  class TLock {
   public:
    explicit TLock(TVideoRenderer* pRenderer) : pLock(pRenderer->pRendererLock) { EnterCriticalSection(pLock); }
    ~TLock() { LeaveCriticalSection(pLock); }
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

   private:
    CRITICAL_SECTION* pLock;
  };
};

// Builds the renderer of a kind; the caller owns it. It is returned even when its setup failed (its
// operations then log "%s not initialized."). Kinds without a renderer on this platform and unknown
// kinds throw std::runtime_error("Unknown video renderer.").
TVideoRenderer* CreateVideoRenderer(TVideoRenderers kind, HWND hWnd, int32_t i32Left, int32_t i32Top,
                                    uint32_t ui32Width, uint32_t ui32Height, uint32_t ui32FrameWidth,
                                    uint32_t ui32FrameHeight, uint32_t ui32MovieWidth, uint32_t ui32MovieHeight,
                                    TDrawObjectsCallback pDrawObjectsCallback, void* pDrawObjectsContext);
