/*
 * Shows YV12 video frames through a window's device context in two ways, one converting to 32-bit
 * pixels on the processor and one packing to YUY2 for DrawDib. Both follow the same path:
 * PrepareFrame fills a frame-size image in memory, RenderFrame puts its movie part into the output
 * rectangle through Present, and GetPreparedFrame copies the picture out again. The constructors
 * stop at the first failure and set bInitialized last, so the public drawing calls test that flag
 * first. Present does not test it, which lets the constructors call it for a black first picture.
 */
#include "engine/render/GDIRenderer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/log/LogClient.h"
#include "foundation/pixels/QelYUVImage.h"
#include "foundation/pixels/VLBitmap.h"
#include "foundation/pixels/YV12ToRGB32.h"
#include "platform/gdi/GdiStretchApi.h"
#include "platform/window/WindowApi.h"

namespace {

// A bitmap that really has the asked size: a failed section falls back to 1 x 1.
bool HasSize(const TVLBitmap* p, uint32_t width, uint32_t height) {
  // The height must match as a positive number, so a header with a negative biHeight also counts
  // as a failure.
  return p && p->pBits && p->pHeader && p->pHeader->biWidth == int32_t(width) &&
         p->pHeader->biHeight == int32_t(height);
}

// Copies rows of 32-bit pixels whose picture rows are given by pRow(i), top row first; bBottomUp
// writes the picture's top row into the last row written.
template <typename TRow>
void CopyRows(uint8_t* pPixels, uint32_t rows, uint32_t stride, uint32_t pictureRows, uint32_t rowBytes, bool bBottomUp,
              TRow pRow) {
  // A caller that asks for fewer rows than the picture has gets the top ones.
  const uint32_t n = std::min(rows, pictureRows);
  // A stride shorter than a picture row cuts off the right columns; with a longer one the extra
  // bytes of each row stay untouched. Four pixels are 16 bytes, so a stride of 20 leaves 4 bytes
  // as they were.
  const uint32_t bytes = std::min(stride, rowBytes);
  for (uint32_t i = 0; i < n; ++i) {
    // With n = 3 and bBottomUp, picture row 0 goes to row 2 and picture row 2 to row 0.
    uint8_t* d = pPixels + size_t(bBottomUp ? n - 1 - i : i) * stride;
    std::memcpy(d, pRow(i), bytes);
  }
}

}  // namespace

// ---------------------------------------------------------------- GDI

TGDIRenderer::TGDIRenderer(HWND hWindow, int32_t left, int32_t top, uint32_t width, uint32_t height,
                           uint32_t frameWidth, uint32_t frameHeight, uint32_t movieWidth, uint32_t movieHeight,
                           TDrawObjectsCallback callback, void* context)
    : TVideoRenderer(TVideoRenderer_GDI, hWindow, left, top, width, height, frameWidth, frameHeight, movieWidth,
                     movieHeight, callback, context) {
  static const char* fn = "TGDIRenderer::TGDIRenderer";
  hDC = GetDC(hWnd);
  if (!hDC) {
    LogError("%s unable to get dc %d", fn, int(GetLastError()));
    return;
  }
  pFrameBitmap = new TVLBitmap(int32_t(frameWidth), int32_t(frameHeight), 32);
  if (!HasSize(pFrameBitmap, frameWidth, frameHeight)) {
    LogError("%s unable to create the frame bitmap %ux%u", fn, frameWidth, frameHeight);
    return;
  }
  // The window's store and the first transfer to the screen are made on the first present, which would
  // make a play's first frames late: present the black frame once now, before any clock runs.
  Present();
  // Set only once the device context and the bitmap exist; the other methods use both without
  // further checks.
  bInitialized = true;
}

// Also runs after a constructor that returned early, when the bitmap or the device context may
// still be null. The device context goes back to the window it came from, as ChangeOutputWindow
// does not replace hWnd.
TGDIRenderer::~TGDIRenderer() {
  delete pFrameBitmap;
  if (hDC) ReleaseDC(hWnd, hDC);
}

void TGDIRenderer::PrepareFrame(uint32_t ui32FrameIndex, const uint8_t* pFrame) {
  TLock lock(this);
  // Stored before the checks, so the index moves on even when the frame itself is refused.
  ui32CurrentFrame = ui32FrameIndex;
  if (!bInitialized) {
    LogError("%s not initialized.", "TGDIRenderer::PrepareFrame");
    return;
  }
  if (!pFrame) {
    LogError("%s no frame", "TGDIRenderer::PrepareFrame");
    return;
  }
  // The rows lie without gaps, since 32-bit pixels already meet a bitmap's 4-byte row alignment.
  ConvertYV12FrameToRGB32(pFrame, ui32FrameWidth, ui32FrameHeight, pFrameBitmap->pBits, ui32FrameWidth * 4);
  if (pDrawObjectsCallback) pDrawObjectsCallback(ui32CurrentFrame, pDrawObjectsContext, false);
}

void TGDIRenderer::RenderFrame() {
  TLock lock(this);
  if (!bInitialized) return;
  TVideoRenderer::RenderFrame();
  Present();
}

// Callers hold the lock, except the constructor. The subtraction for the source row is done in 64
// signed bits: a movie of 1088 rows in a frame of 1080 gives -8 and not a huge unsigned number.
void TGDIRenderer::Present() {
  BITMAPINFO info{};
  info.bmiHeader = *pFrameBitmap->pHeader;
  info.bmiHeader.biHeight = -info.bmiHeader.biHeight;  // the rows are stored top-down
  const int previous = SetStretchBltMode(hDC, HALFTONE);
  // A failed stretch (a movie larger than the frame, nothing visible) shows nothing and is not reported.
  StretchDIBits(hDC, i32Left, i32Top, int(ui32OutputWidth), int(ui32OutputHeight), 0,
                int(int64_t(ui32FrameHeight) - int64_t(ui32MovieHeight)), int(ui32MovieWidth), int(ui32MovieHeight),
                pFrameBitmap->pBits, &info, DIB_RGB_COLORS, SRCCOPY);
  // Zero means that the mode could not be set, so there is nothing to put back.
  if (previous) SetStretchBltMode(hDC, previous);
}

void TGDIRenderer::GetPreparedFrame(uint8_t* pPixels, uint32_t ui32Rows, uint32_t ui32Stride, bool bBottomUp) {
  TLock lock(this);
  if (!bInitialized) {
    LogError("%s not initialized.", "TGDIRenderer::GetPreparedFrame");
    return;
  }
  if (!pPixels) return;
  const uint8_t* bits = pFrameBitmap->pBits;
  const uint32_t rowBytes = ui32FrameWidth * 4;
  CopyRows(pPixels, ui32Rows, ui32Stride, ui32FrameHeight, rowBytes, bBottomUp,
           [&](uint32_t i) { return bits + size_t(i) * rowBytes; });
}

// Throws once the renderer is initialized but only logs before that, so a caller must be ready for
// both.
void TGDIRenderer::GetScaledPreparedFrame(uint8_t*, uint32_t, uint32_t, uint32_t) {
  TLock lock(this);
  if (!bInitialized) {
    LogError("%s not initialized.", "TGDIRenderer::GetScaledPreparedFrame");
    return;
  }
  throw std::runtime_error("TGDIRenderer::GetScaledPreparedFrame not implemented.");
}

// Draws nothing itself; the next Present picks up the new rectangle.
void TGDIRenderer::ChangeOutputWindow(HWND, int32_t left, int32_t top, uint32_t width, uint32_t height) {
  TLock lock(this);
  i32Left = left;
  i32Top = top;
  ui32OutputWidth = width;
  ui32OutputHeight = height;
}

// ---------------------------------------------------------------- DrawDib

TDrawDibRenderer::TDrawDibRenderer(HWND hWindow, int32_t left, int32_t top, uint32_t width, uint32_t height,
                                   uint32_t frameWidth, uint32_t frameHeight, uint32_t movieWidth, uint32_t movieHeight,
                                   TDrawObjectsCallback callback, void* context)
    : TVideoRenderer(TVideoRenderer_DrawDib, hWindow, left, top, width, height, frameWidth, frameHeight, movieWidth,
                     movieHeight, callback, context) {
  static const char* fn = "TDrawDibRenderer::TDrawDibRenderer";
  hDrawDib = DrawDibOpen();
  if (!hDrawDib) {
    LogError("%s DrawDibOpen error %d", fn, int(GetLastError()));
    return;
  }
  hDC = GetDC(hWnd);
  if (!hDC) {
    LogError("%s unable to get dc %d", fn, int(GetLastError()));
    return;
  }
  pFrameBitmap = new TVLBitmap(int32_t(frameWidth), int32_t(frameHeight), 32);
  pPackedImage = new TQelUYVYImage(frameWidth, frameHeight, frameWidth * 2);
  // Both images are needed: the packed one to show a frame, the 32-bit one to read it back.
  if (!HasSize(pFrameBitmap, frameWidth, frameHeight) || !pPackedImage->IsAllocated()) {
    LogError("%s unable to create the frame images %ux%u", fn, frameWidth, frameHeight);
    return;
  }
  // Black until the first frame arrives.
  for (size_t i = 0; i + 1 < size_t(frameWidth) * 2 * frameHeight; i += 2) {
    // Luma and chroma bytes alternate in YUY2: 16 is black in limited range and 128 is neutral
    // colour. A 4 x 2 frame has 16 bytes, so i runs from 0 to 14.
    pPackedImage->pBuffer[i] = 16;
    pPackedImage->pBuffer[i + 1] = 128;
  }
  // Width and height come from the 32-bit bitmap's header; the fields that differ for YUY2 are
  // replaced below. At two bytes a pixel, 1920 x 1080 makes an image size of 4147200.
  PackedFormat = *pFrameBitmap->pHeader;
  PackedFormat.biPlanes = 1;
  PackedFormat.biBitCount = 16;
  PackedFormat.biCompression = QEL_FOURCC_YUY2;
  PackedFormat.biSizeImage = frameWidth * frameHeight * 2;
  if (!DrawDibBegin(hDrawDib, hDC, int(width), int(height), &PackedFormat, int(frameWidth), int(frameHeight), 0)) {
    LogError("%s DrawDibBegin error %d", fn, int(GetLastError()));
    return;
  }
  // As the GDI renderer: the first present's setup happens here, not on a play's first frames (a window
  // not laid out yet has nothing to present into).
  if (width != 0 && height != 0) Present();
  bInitialized = true;
}

TDrawDibRenderer::~TDrawDibRenderer() {
  delete pFrameBitmap;
  delete pPackedImage;
  if (hDC) ReleaseDC(hWnd, hDC);
  if (hDrawDib) DrawDibClose(hDrawDib);
}

void TDrawDibRenderer::PrepareFrame(uint32_t ui32FrameIndex, const uint8_t* pFrame) {
  TLock lock(this);
  // The index is kept for the callback, which this renderer calls from RenderFrame and not from
  // here.
  ui32CurrentFrame = ui32FrameIndex;
  if (!bInitialized) {
    LogError("%s not initialized.", "TDrawDibRenderer::PrepareFrame");
    return;
  }
  if (!pFrame) {
    LogError("%s no frame", "TDrawDibRenderer::PrepareFrame");
    return;
  }
  // YV12 (Y, V, U) to YUY2: each chroma row serves two picture rows.
  const uint32_t w = ui32FrameWidth, h = ui32FrameHeight;
  // For a 4 x 4 frame the luma takes bytes 0 to 15, V starts at 16 and U at 20. The layout expects
  // an even width and height.
  const uint8_t* pV = pFrame + size_t(w) * h;
  const uint8_t* pU = pV + size_t(w) * h / 4;
  for (uint32_t r = 0; r < h; ++r) {
    const uint8_t* y = pFrame + size_t(r) * w;
    const uint8_t* u = pU + size_t(r / 2) * (w / 2);
    const uint8_t* v = pV + size_t(r / 2) * (w / 2);
    uint8_t* d = pPackedImage->pBuffer + size_t(r) * pPackedImage->ui32Stride;
    // Each pass writes two pixels as Y, U, Y, V, so both share one chroma pair.
    for (uint32_t x = 0; x < w / 2; ++x, d += 4) {
      d[0] = y[2 * x];
      d[1] = u[x];
      d[2] = y[2 * x + 1];
      d[3] = v[x];
    }
  }
}

void TDrawDibRenderer::RenderFrame() {
  TLock lock(this);
  if (!bInitialized) return;
  TVideoRenderer::RenderFrame();
  Present();
  // Runs after Present, so that the picture does not cover what the callback draws in the window.
  if (pDrawObjectsCallback) pDrawObjectsCallback(ui32CurrentFrame, pDrawObjectsContext, false);
}

void TDrawDibRenderer::Present() {
  // The movie part: the top rows and left columns of the frame.
  const int srcW = int(std::min(ui32MovieWidth, ui32FrameWidth)),
            srcH = int(std::min(ui32MovieHeight, ui32FrameHeight));
  // A failed draw is only logged; the renderer stays usable for the next frame.
  if (!DrawDibDraw(hDrawDib, hDC, i32Left, i32Top, int(ui32OutputWidth), int(ui32OutputHeight), &PackedFormat,
                   pPackedImage->pBuffer, 0, 0, srcW, srcH, DDF_HALFTONE))
    LogError("%s DrawDibDraw error %d", "TDrawDibRenderer::RenderFrame", int(GetLastError()));
}

void TDrawDibRenderer::GetPreparedFrame(uint8_t* pPixels, uint32_t ui32Rows, uint32_t ui32Stride, bool bBottomUp) {
  TLock lock(this);
  if (!bInitialized) {
    LogError("%s not initialized.", "TDrawDibRenderer::GetPreparedFrame");
    return;
  }
  if (!pPixels) return;
  // What DrawDib shows, at frame size, into the bottom-up read-back bitmap.
  if (!DrawDibDraw(hDrawDib, pFrameBitmap->hMemoryDC, 0, 0, int(ui32FrameWidth), int(ui32FrameHeight), &PackedFormat,
                   pPackedImage->pBuffer, 0, 0, int(ui32FrameWidth), int(ui32FrameHeight), 0)) {
    LogError("%s DrawDibDraw error %d", "TDrawDibRenderer::GetPreparedFrame", int(GetLastError()));
    return;
  }
  const uint8_t* bits = pFrameBitmap->pBits;
  const uint32_t rowBytes = ui32FrameWidth * 4, h = ui32FrameHeight;
  // The bitmap's first memory row is the picture's last: with h = 4, picture row 0 is read from
  // row 3.
  CopyRows(pPixels, ui32Rows, ui32Stride, h, rowBytes, bBottomUp,
           [&](uint32_t i) { return bits + size_t(h - 1 - i) * rowBytes; });
}

// Throws whether or not the renderer is initialized.
void TDrawDibRenderer::GetScaledPreparedFrame(uint8_t*, uint32_t, uint32_t, uint32_t) {
  throw std::runtime_error("TDrawDibRenderer::GetScaledPreparedFrame not implemented.");
}

void TDrawDibRenderer::ChangeOutputWindow(HWND, int32_t left, int32_t top, uint32_t width, uint32_t height) {
  TLock lock(this);
  i32Left = left;
  i32Top = top;
  ui32OutputWidth = width;
  ui32OutputHeight = height;
}
