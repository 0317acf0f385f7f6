// Packed 4:2:2 images are turned into 32-bit rows with the integer BT.601 limited-range equations of
// the engine's YV12 converter (13 fraction bits), so both paths show the same colours.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gdi/DrawDibApi.h"
#include "platform/gdi/GdiBlit.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"

namespace {

// DrawDibBegin fills format and the two sizes, and DrawDibDraw falls back on them when its own
// arguments are null or -1. They mean something only after a successful Begin.
struct TDrawDib {
  bool bBegun = false;
  BITMAPINFOHEADER format{};
  int dxDst = 0;
  int dyDst = 0;
  std::vector<uint8_t> rgb;  // the converted image, reused between draws
};

// lock guards the map, the counter and the contents of each context.
struct TState {
  std::mutex lock;
  std::map<uintptr_t, std::unique_ptr<TDrawDib>> contexts;
  uintptr_t next = 0x60000010u;  // far from the window and GDI layers' numbers
};

// Allocated once and not destroyed, so a call made during process exit still finds the lock and
// the map.
TState& S() {
  static TState* s = new TState();
  return *s;
}

inline uint8_t Clamp(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : uint8_t(v); }

// Writes blue, green, red and an opaque fourth byte. Each constant folds in the offsets (16 for y,
// 128 for u and v) plus 4096, half of 1 << 13, so the shift rounds. Black, y=16 u=v=128, gives
// 152560 + 2115968 - 2264432 = 4096 for blue, which shifts to 0; y=235 gives 2092261, which shifts
// to 255.
inline void Pixel(uint8_t* d, int32_t y, int32_t u, int32_t v) {
  const int32_t l = 9535 * y;
  d[0] = Clamp((l + 16531 * u - 2264432) >> 13);
  d[1] = Clamp((l - 3203 * u - 6660 * v + 1114000) >> 13);
  d[2] = Clamp((l + 13074 * v - 1821936) >> 13);
  d[3] = 255;
}

bool IsPacked(DWORD compression) { return compression == QEL_FOURCC_YUY2 || compression == QEL_FOURCC_UYVY; }

// Checks a header and gives the bytes one row takes.
bool RowBytes(const BITMAPINFOHEADER& h, uint64_t& rowBytes) {
  if (h.biWidth <= 0 || h.biHeight == 0) return false;
  const uint64_t w = uint64_t(h.biWidth);
  if (IsPacked(h.biCompression)) {
    // Two neighbouring pixels share one u and v, so an odd width has no whole last group. Packed
    // images are taken top-down only.
    if (h.biBitCount != 16 || h.biHeight < 0 || (w & 1)) return false;
    rowBytes = w * 2;
  } else if (h.biCompression == BI_RGB && h.biBitCount == 32) {
    rowBytes = w * 4;
  } else {
    return false;
  }
  // Widening before the negation keeps the lowest 32-bit height valid, and the product of the
  // largest width and height still fits in 64 bits. Images of 2 GiB or more are refused.
  const uint64_t rows = uint64_t(h.biHeight < 0 ? -int64_t(h.biHeight) : h.biHeight);
  return rows * rowBytes < 0x80000000ull;
}

// The caller must hold the lock, and go on holding it while it uses the pointer, since
// DrawDibClose destroys the context.
TDrawDib* Find(HDRAWDIB hdd) {
  auto it = S().contexts.find(reinterpret_cast<uintptr_t>(hdd));
  return it == S().contexts.end() ? nullptr : it->second.get();
}

}  // namespace

HDRAWDIB DrawDibOpen() {
  TState& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  // Numbers only go up, so a closed handle is not soon given to a new context.
  const uintptr_t id = s.next;
  s.next += 4;
  s.contexts[id] = std::make_unique<TDrawDib>();
  return reinterpret_cast<HDRAWDIB>(id);
}

BOOL DrawDibClose(HDRAWDIB hdd) {
  TState& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  if (!s.contexts.erase(reinterpret_cast<uintptr_t>(hdd))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL DrawDibBegin(HDRAWDIB hdd, HDC hdc, int dxDst, int dyDst, const BITMAPINFOHEADER* lpbi, int dxSrc, int dySrc,
                  UINT) {
  std::lock_guard<std::mutex> l(S().lock);
  TDrawDib* p = Find(hdd);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uint64_t rowBytes = 0;
  const int32_t rows = lpbi ? (lpbi->biHeight < 0 ? -lpbi->biHeight : lpbi->biHeight) : 0;
  if (!hdc || !lpbi || !RowBytes(*lpbi, rowBytes) || dxDst < 0 || dyDst < 0 ||
      (dxSrc != -1 && (dxSrc <= 0 || dxSrc > lpbi->biWidth)) || (dySrc != -1 && (dySrc <= 0 || dySrc > rows))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Reached only when every check has passed, so a failed Begin leaves the earlier format and
  // sizes in force.
  p->format = *lpbi;
  p->dxDst = dxDst;
  p->dyDst = dyDst;
  p->bBegun = true;
  return TRUE;
}

BOOL DrawDibEnd(HDRAWDIB hdd) {
  std::lock_guard<std::mutex> l(S().lock);
  TDrawDib* p = Find(hdd);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Only the flag is cleared; from here a draw must bring its own header.
  p->bBegun = false;
  return TRUE;
}

BOOL DrawDibDraw(HDRAWDIB hdd, HDC hdc, int xDst, int yDst, int dxDst, int dyDst, const BITMAPINFOHEADER* lpbi,
                 const void* lpBits, int xSrc, int ySrc, int dxSrc, int dySrc, UINT wFlags) {
  std::lock_guard<std::mutex> l(S().lock);
  TDrawDib* p = Find(hdd);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A draw with its own header needs no Begin before it.
  if (!lpbi && !p->bBegun) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BITMAPINFOHEADER h = lpbi ? *lpbi : p->format;
  uint64_t rowBytes = 0;
  if (!hdc || !lpBits || !RowBytes(h, rowBytes)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // RowBytes has already refused a height whose negation would overflow: 2^31 rows of 4 bytes are
  // far over its limit.
  const int32_t width = h.biWidth, height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  // Without an earlier Begin these sizes are 0, which the range check below refuses.
  if (dxDst == -1) dxDst = p->dxDst;
  if (dyDst == -1) dyDst = p->dyDst;
  if (dxSrc == -1) dxSrc = width;
  if (dySrc == -1) dySrc = height;
  // The sums are 64-bit so that a large offset plus a large size cannot wrap round and pass.
  if (dxDst <= 0 || dyDst <= 0 || dxSrc <= 0 || dySrc <= 0 || xSrc < 0 || ySrc < 0 || int64_t(xSrc) + dxSrc > width ||
      int64_t(ySrc) + dySrc > height) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* bits = static_cast<const uint8_t*>(lpBits);
  qelgdi::TPixelView view{};
  if (IsPacked(h.biCompression)) {
    // Only the rows the source rectangle covers are converted.
    const bool bYUY2 = h.biCompression == QEL_FOURCC_YUY2;
    const size_t outStride = size_t(width) * 4;
    // Sized for the whole image so that row r keeps its place and ySrc needs no shifting. Rows
    // outside the source rectangle may hold pixels of an earlier draw.
    p->rgb.resize(outStride * size_t(height));
    for (int32_t r = ySrc; r < ySrc + dySrc; ++r) {
      const uint8_t* s = bits + size_t(r) * rowBytes;
      uint8_t* d = p->rgb.data() + size_t(r) * outStride;
      for (int32_t x = 0; x < width; x += 2, s += 4, d += 8) {
        // Four bytes carry two pixels: Y0 U Y1 V in YUY2, U Y0 V Y1 in UYVY.
        const int32_t y0 = bYUY2 ? s[0] : s[1], y1 = bYUY2 ? s[2] : s[3];
        const int32_t u = bYUY2 ? s[1] : s[0], v = bYUY2 ? s[3] : s[2];
        Pixel(d, y0, u, v);
        Pixel(d + 4, y1, u, v);
      }
    }
    view = {p->rgb.data(), int64_t(outStride), uint32_t(width), uint32_t(height)};
  } else if (h.biHeight < 0) {
    view = {bits, int64_t(rowBytes), uint32_t(width), uint32_t(height)};
  } else {
    // Bottom-up rows: the view starts at the last row in memory, which is the top of the picture,
    // and steps backwards. With 3 rows of 16 bytes it starts at byte 32 with a stride of -16.
    view = {bits + size_t(height - 1) * rowBytes, -int64_t(rowBytes), uint32_t(width), uint32_t(height)};
  }
  // The lock is still held here, because the view may point into the context's rgb buffer.
  return qelgdi::StretchToDC(hdc, xDst, yDst, dxDst, dyDst, view, xSrc, ySrc, dxSrc, dySrc,
                             (wFlags & DDF_HALFTONE) != 0)
             ? TRUE
             : FALSE;
}
