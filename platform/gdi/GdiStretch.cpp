/*
 * Keeps a stretch mode for each device context and draws 32-bit DIBs through the software stretch.
 * The modes sit in one process-wide table behind a mutex, which the setter and getter share. A
 * draw checks the context, the arguments, the pixel format and the source rectangle in that order,
 * then turns the DIB into a top-down view and looks up the mode to choose between filtering and
 * nearest pixel.
 */
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/gdi/GdiBlit.h"
#include "platform/gdi/GdiStretchApi.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"

namespace {

struct TModes {
  std::mutex lock;
  std::map<uintptr_t, int> modes;
};

TModes& Modes() {
  static TModes* m = new TModes();  // lives for the process, like the contexts it describes
  return *m;
}

// A window's context or a memory context with a bitmap selected.
bool IsKnownDC(HDC hdc) {
  if (!hdc) return false;
  return WindowFromDC(hdc) != nullptr || GetCurrentObject(hdc, OBJ_BITMAP) != nullptr;
}

}  // namespace

int SetStretchBltMode(HDC hdc, int mode) {
  if (mode < BLACKONWHITE || mode > HALFTONE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!IsKnownDC(hdc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  TModes& m = Modes();
  std::lock_guard<std::mutex> l(m.lock);
  // emplace leaves an existing entry alone, so a first call reports BLACKONWHITE and later calls
  // report the stored mode.
  auto [it, inserted] = m.modes.emplace(reinterpret_cast<uintptr_t>(hdc), BLACKONWHITE);
  const int previous = it->second;
  it->second = mode;
  return previous;
}

int GetStretchBltMode(HDC hdc) {
  if (!IsKnownDC(hdc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  TModes& m = Modes();
  std::lock_guard<std::mutex> l(m.lock);
  auto it = m.modes.find(reinterpret_cast<uintptr_t>(hdc));
  return it == m.modes.end() ? BLACKONWHITE : it->second;
}

int StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc, int ySrc, int SrcWidth,
                  int SrcHeight, const void* lpBits, const BITMAPINFO* lpbmi, UINT iUsage, DWORD rop) {
  if (!IsKnownDC(hdc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!lpBits || !lpbmi || iUsage != DIB_RGB_COLORS || rop != SRCCOPY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const BITMAPINFOHEADER& bh = lpbmi->bmiHeader;
  bool bFormat = bh.biBitCount == 32 && bh.biPlanes == 1 && bh.biWidth > 0 && bh.biHeight != 0;
  if (bh.biCompression == BI_BITFIELDS) {
    const DWORD* masks = reinterpret_cast<const DWORD*>(lpbmi->bmiColors);
    bFormat = bFormat && masks[0] == 0x00FF0000u && masks[1] == 0x0000FF00u && masks[2] == 0x000000FFu;
  } else {
    bFormat = bFormat && bh.biCompression == BI_RGB;
  }
  if (!bFormat || DestWidth <= 0 || DestHeight <= 0 || SrcWidth <= 0 || SrcHeight <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const bool bTopDown = bh.biHeight < 0;
  // Widened before negating, since the lowest 32-bit height has no positive 32-bit counterpart.
  const int64_t height = bTopDown ? -int64_t(bh.biHeight) : int64_t(bh.biHeight);
  const int64_t width = bh.biWidth;
  // Windows measures ySrc from the bottom row except for an unstretched top-down copy from the origin.
  const bool bFromOrigin = xSrc == 0 && ySrc == 0 && SrcWidth == DestWidth && SrcHeight == DestHeight;
  // With height 100, ySrc 10 and SrcHeight 20, top is 70, so picture rows 70 to 89 are read.
  const int64_t top = (bTopDown && bFromOrigin) ? int64_t(ySrc) : height - int64_t(ySrc) - SrcHeight;
  // The sums are 64-bit so they cannot wrap, and passing this check also means top fits the
  // int32_t cast below.
  if (xSrc < 0 || top < 0 || int64_t(xSrc) + SrcWidth > width || top + SrcHeight > height) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int64_t stride = width * 4;
  const auto* bits = static_cast<const uint8_t*>(lpBits);
  // Row 0 must be the top of the picture. A bottom-up DIB stores it last, so a 4 x 3 one starts at
  // byte 32 and steps by -16.
  qelgdi::TPixelView view{bTopDown ? bits : bits + (height - 1) * stride, bTopDown ? stride : -stride, uint32_t(width),
                          uint32_t(height)};
  // The getter releases the lock before returning, so no drawing happens under it.
  const bool bHalftone = GetStretchBltMode(hdc) == HALFTONE;
  if (!qelgdi::StretchToDC(hdc, xDest, yDest, DestWidth, DestHeight, view, xSrc, int32_t(top), SrcWidth, SrcHeight,
                           bHalftone))
    return 0;
  // A destination clipped away entirely also gets here, as StretchToDC counts it as success.
  return int(height);
}
