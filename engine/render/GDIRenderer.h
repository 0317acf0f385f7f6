// Renderers that draw through the window's device context without a 3D interface.
//
// TGDIRenderer converts each frame to 32-bit pixels on the processor and stretches its movie part into
// the output rectangle with StretchDIBits in halftone mode. TDrawDibRenderer packs each frame as 4:2:2
// (YUY2) and presents it with DrawDibDraw. Neither scales a read-back nor draws bitmaps: object drawing
// reaches the base DrawBitmapWithAlpha operations.
#pragma once
#include <cstdint>

#include "engine/render/VideoRenderer.h"
#include "platform/gdi/DrawDibApi.h"

class TVLBitmap;
class TQelUYVYImage;

class TGDIRenderer : public TVideoRenderer {
 public:
  TGDIRenderer(HWND hWnd, int32_t i32Left, int32_t i32Top, uint32_t ui32Width, uint32_t ui32Height,
               uint32_t ui32FrameWidth, uint32_t ui32FrameHeight, uint32_t ui32MovieWidth, uint32_t ui32MovieHeight,
               TDrawObjectsCallback pCallback, void* pContext);
  ~TGDIRenderer() override;

  void RenderFrame() override;
  void GetPreparedFrame(uint8_t* pPixels, uint32_t ui32Rows, uint32_t ui32Stride, bool bBottomUp) override;
  void GetScaledPreparedFrame(uint8_t* pPixels, uint32_t ui32Stride, uint32_t ui32Width, uint32_t ui32Height) override;
  void PrepareFrame(uint32_t ui32FrameIndex, const uint8_t* pFrame) override;
  // Takes the new rectangle; drawing stays on the first window's device context.
  void ChangeOutputWindow(HWND hWnd, int32_t i32Left, int32_t i32Top, uint32_t ui32Width, uint32_t ui32Height) override;

  HDC hDC = nullptr;
  // The converted frame, its first row in the first memory row.
  TVLBitmap* pFrameBitmap = nullptr;

 private:
  // Stretches the frame into the output rectangle.
  void Present();
};

class TDrawDibRenderer : public TVideoRenderer {
 public:
  TDrawDibRenderer(HWND hWnd, int32_t i32Left, int32_t i32Top, uint32_t ui32Width, uint32_t ui32Height,
                   uint32_t ui32FrameWidth, uint32_t ui32FrameHeight, uint32_t ui32MovieWidth, uint32_t ui32MovieHeight,
                   TDrawObjectsCallback pCallback, void* pContext);
  ~TDrawDibRenderer() override;

  void RenderFrame() override;
  void GetPreparedFrame(uint8_t* pPixels, uint32_t ui32Rows, uint32_t ui32Stride, bool bBottomUp) override;
  void GetScaledPreparedFrame(uint8_t* pPixels, uint32_t ui32Stride, uint32_t ui32Width, uint32_t ui32Height) override;
  void PrepareFrame(uint32_t ui32FrameIndex, const uint8_t* pFrame) override;
  void ChangeOutputWindow(HWND hWnd, int32_t i32Left, int32_t i32Top, uint32_t ui32Width, uint32_t ui32Height) override;

  HDC hDC = nullptr;
  // The read-back surface: the packed image drawn at frame size when a prepared frame is asked for.
  TVLBitmap* pFrameBitmap = nullptr;
  TQelUYVYImage* pPackedImage = nullptr;
  HDRAWDIB hDrawDib = nullptr;
  BITMAPINFOHEADER PackedFormat{};

 private:
  // Draws the packed image into the output rectangle.
  void Present();
};
