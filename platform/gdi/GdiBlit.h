// The software stretch behind StretchDIBits and DrawDib (internal to the GDI layer).
#pragma once
#include <cstdint>

#include "platform/gdi/GdiApi.h"

namespace qelgdi {

// 32-bit B, G, R, X pixels; stride may be negative (row 0 is the top row of the picture).
struct TPixelView {
  const uint8_t* pRow0;
  int64_t stride;
  uint32_t width;
  uint32_t height;
};

// Stretches the source rectangle (in picture rows, top-down, inside the view) into the destination
// rectangle of the device context, clipped to the window's client area or the selected bitmap. False
// with GetLastError set when the context is unknown or has no 32-bit surface.
bool StretchToDC(HDC hdc, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, const TPixelView& src, int32_t xSrc,
                 int32_t ySrc, int32_t wSrc, int32_t hSrc, bool bHalftone);

// Writes the destination columns [x0, x1) and rows [y0, y1) of a wDst x hDst stretch of the source
// rectangle into out (row y0 first).
void Stretch(const TPixelView& src, int32_t xSrc, int32_t ySrc, int32_t wSrc, int32_t hSrc, int32_t wDst, int32_t hDst,
             int32_t x0, int32_t x1, int32_t y0, int32_t y1, uint8_t* pOut, int64_t outStride, bool bHalftone);

}  // namespace qelgdi
