// StretchDIBits and DrawDib of the GDI layer, into in-memory windows and memory contexts with DIB
// sections selected.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/cpu/CpuFeatures.h"
#include "platform/gdi/DrawDibApi.h"
#include "platform/gdi/GdiApi.h"
#include "platform/gdi/GdiBlit.h"
#include "platform/gdi/GdiStretchApi.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"

namespace {

// Being initialised at namespace scope, this runs before main and therefore before a test can
// create its first window.
const bool kNoDisplay = [] {
  unsetenv("DISPLAY");  // in-memory windows only
  return true;
}();

using TColour = std::array<uint8_t, 3>;  // B, G, R

HWND MakeWindow(int w, int h) {
  // A class name can be registered only once per process, so the function-local static does it on
  // the first call and later windows reuse the class.
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"QelStretchTest";
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  // A plain popup has no frame, so the drawable area is exactly w x h and tests can use their
  // coordinates directly.
  return CreateWindowExW(0, u"QelStretchTest", u"s", WS_POPUP, 0, 0, w, h, nullptr, nullptr, nullptr, nullptr);
}

// Reads the whole window back on each call and picks one pixel, dropping its fourth byte. The
// coordinates are not checked and must lie inside the window. In a window 40 pixels wide, pixel
// (3, 1) starts at byte (40 + 3) * 4 = 172.
TColour WindowPixel(HWND hWnd, uint32_t x, uint32_t y) {
  std::vector<uint8_t> px;
  uint32_t w = 0, h = 0;
  QelWindowReadPixels(hWnd, px, w, h);
  const uint8_t* p = &px[(size_t(y) * w + x) * 4];
  return {p[0], p[1], p[2]};
}

// A w x h 32-bit DIB whose picture row r (counted from the top) has the colour (r * 10, x * 10, 77);
// stored bottom-up or top-down.
struct TDib {
  BITMAPINFO info{};
  std::vector<uint8_t> bits;
  TDib(int32_t w, int32_t h, bool bTopDown) {
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    // A negative height is how a DIB header marks rows stored from the top down.
    info.bmiHeader.biHeight = bTopDown ? -h : h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // Rows of 32-bit pixels are multiples of four bytes by nature, so no row padding has to be
    // added.
    bits.resize(size_t(w) * h * 4);
    for (int32_t r = 0; r < h; ++r)
      for (int32_t x = 0; x < w; ++x) {
        // Picture row r sits at r in a top-down image and at h - 1 - r in a bottom-up one, so both
        // layouts describe the same picture. The colours stay distinct up to row or column 25,
        // after which the product no longer fits a byte.
        uint8_t* p = &bits[(size_t(bTopDown ? r : h - 1 - r) * w + x) * 4];
        p[0] = uint8_t(r * 10);
        p[1] = uint8_t(x * 10);
        p[2] = 77;
        p[3] = 0;
      }
  }
};

TEST(StretchDIBits, TheSourceRectangleCountsRowsAsWindowsDoes) {
  HWND hWnd = MakeWindow(40, 40);
  HDC hdc = GetDC(hWnd);
  struct TCase {
    const char* what;
    bool bTopDown;
    int ySrc, srcH, dstH;
    int firstRow;  // picture row that lands in the destination's first row
  };
  // Counted from the bottom, the first row drawn is 10 - ySrc - srcH: for ySrc 2 and five rows
  // that is picture row 3, and from the origin it is row 5. The exception is a top-down image
  // drawn from the origin at its own size, which starts at picture row 0.
  const TCase cases[] = {
      {"bottom-up: ySrc counts from the bottom", false, 2, 5, 5, 3},
      {"bottom-up from the origin", false, 0, 5, 5, 5},
      {"top-down, unstretched from the origin: from the top", true, 0, 5, 5, 0},
      {"top-down, unstretched elsewhere: from the bottom", true, 2, 5, 5, 3},
      {"top-down, stretched: from the bottom", true, 0, 5, 10, 5},
  };
  for (const TCase& c : cases) {
    TDib dib(8, 10, c.bTopDown);
    // The expected result is 10, the height of the whole DIB, although the source rectangle has
    // only five rows.
    ASSERT_EQ(
        StretchDIBits(hdc, 0, 0, 8, c.dstH, 0, c.ySrc, 8, c.srcH, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY),
        10)
        << c.what;
    // The width is not scaled, so column 3 keeps its green value of 30 and the blue value alone
    // tells which picture row arrived.
    EXPECT_EQ(WindowPixel(hWnd, 3, 0), (TColour{uint8_t(c.firstRow * 10), 30, 77})) << c.what;
  }
  DestroyWindow(hWnd);
}

TEST(StretchDIBits, HalftoneAveragesWhereNearestPicks) {
  HWND hWnd = MakeWindow(16, 16);
  HDC hdc = GetDC(hWnd);
  // A one-pixel checkerboard of black and white.
  TDib dib(8, 8, true);
  for (size_t i = 0; i < 64; ++i) {
    // Neighbours differ in the parity of column plus row, so each 2 x 2 block holds two black and
    // two white pixels.
    const uint8_t v = ((i % 8) + (i / 8)) % 2 ? 255 : 0;
    std::memset(&dib.bits[i * 4], v, 4);
  }
  // SetStretchBltMode returns the mode it replaces, so this chain of checks also proves that each
  // earlier call took effect. The unknown mode 99 near the end returns 0.
  EXPECT_EQ(GetStretchBltMode(hdc), BLACKONWHITE);
  EXPECT_EQ(SetStretchBltMode(hdc, COLORONCOLOR), BLACKONWHITE);
  ASSERT_NE(StretchDIBits(hdc, 0, 0, 4, 4, 0, 0, 8, 8, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY), 0);
  const TColour nearest = WindowPixel(hWnd, 1, 1);
  // Which of the four source pixels is taken is left open. Only a blend of them would be wrong in
  // this mode.
  EXPECT_TRUE(nearest == (TColour{0, 0, 0}) || nearest == (TColour{255, 255, 255}));
  EXPECT_EQ(SetStretchBltMode(hdc, HALFTONE), COLORONCOLOR);
  ASSERT_NE(StretchDIBits(hdc, 0, 0, 4, 4, 0, 0, 8, 8, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY), 0);
  // Halving averages two pixels of 0 and two of 255 to 127.5, expected as 128. The points cover
  // the first corner, the inside and the last corner of the 4 x 4 result.
  for (uint32_t p : {0u, 1u, 3u}) EXPECT_EQ(WindowPixel(hWnd, p, p), (TColour{128, 128, 128})) << p;
  // Enlarged 2x, a flat area stays exact and an edge gets the values in between.
  TDib ramp(2, 1, true);
  std::memset(&ramp.bits[0], 0, 4);
  std::memset(&ramp.bits[4], 200, 4);
  // Row 8 lies below the 4 x 4 drawings above. Two source pixels cover eight columns, four each,
  // so columns 0 and 7 are flat ends and column 3 lies next to the edge, where the value must be
  // strictly between 0 and 200.
  ASSERT_NE(StretchDIBits(hdc, 0, 8, 8, 1, 0, 0, 2, 1, ramp.bits.data(), &ramp.info, DIB_RGB_COLORS, SRCCOPY), 0);
  EXPECT_EQ(WindowPixel(hWnd, 0, 8), (TColour{0, 0, 0}));
  EXPECT_EQ(WindowPixel(hWnd, 7, 8), (TColour{200, 200, 200}));
  const uint8_t mid = WindowPixel(hWnd, 3, 8)[0];
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 200);
  EXPECT_EQ(SetStretchBltMode(hdc, 99), 0);
  DestroyWindow(hWnd);
}

TEST(StretchDIBits, DrawsIntoABitmapInAMemoryContextAndClips) {
  HDC display = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  HDC mem = CreateCompatibleDC(display);
  // Both row orders of the destination are tried, because clipping at the top must skip source
  // rows correctly whichever way the section is stored.
  for (bool bSectionTopDown : {false, true}) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = 6;
    bi.bmiHeader.biHeight = bSectionTopDown ? -6 : 6;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* pv = nullptr;
    HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &pv, nullptr, 0);
    ASSERT_NE(bmp, nullptr);
    HGDIOBJ old = SelectObject(mem, bmp);
    TDib dib(4, 4, true);
    // Placed at (4, -2): only its lower-left 2 x 2 pixels land, on the section's top rows.
    ASSERT_NE(StretchDIBits(mem, 4, -2, 4, 4, 0, 0, 4, 4, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY), 0);
    // Gives the address of a row counted from the top. A row takes 6 * 4 = 24 bytes, and in the
    // bottom-up section the top row is stored last, at 5 * 24 = 120.
    auto row = [&](int r) { return static_cast<uint8_t*>(pv) + size_t(bSectionTopDown ? r : 5 - r) * 24; };
    EXPECT_EQ(row(0)[4 * 4 + 0], 20) << "picture row 2 lands on the top row";
    // Column 5 of the section shows picture column 1, whose green is 10. Column 4 shows picture
    // column 0.
    EXPECT_EQ(row(0)[5 * 4 + 1], 10);
    EXPECT_EQ(row(1)[4 * 4 + 0], 30);
    // The red byte is the one to look at, since it is 77 in every picture pixel while blue and
    // green can be 0. A zero here therefore means that nothing was drawn, given that a new section
    // starts out zeroed.
    EXPECT_EQ(row(2)[4 * 4 + 2], 0) << "nothing below the picture";
    EXPECT_EQ(row(0)[3 * 4 + 2], 0) << "nothing left of it";
    // A bitmap cannot be deleted while it is selected into a context, so the old one goes back in
    // first.
    SelectObject(mem, old);
    DeleteObject(bmp);
  }
  DeleteDC(mem);
  DeleteDC(display);
}

TEST(StretchDIBits, AClippedStretchIsThePartOfTheWholeOne) {
  HWND hWnd = MakeWindow(40, 40);
  HDC hdc = GetDC(hWnd);
  SetStretchBltMode(hdc, HALFTONE);
  TDib dib(10, 6, false);
  struct TCase {
    int dstW, dstH;
  };
  // Shifted by 5 and 3, the 7 x 4 stretch keeps 2 x 1 pixels in the window, while 3 x 2 and 37 x 1
  // keep none. Those two compare no pixels, but the call must still report success when everything
  // is clipped away.
  for (const TCase& c : {TCase{23, 13}, TCase{7, 4}, TCase{31, 5}, TCase{3, 2}, TCase{37, 1}, TCase{6, 39}}) {
    ASSERT_NE(
        StretchDIBits(hdc, 0, 0, c.dstW, c.dstH, 0, 0, 10, 6, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY), 0);
    std::vector<uint8_t> whole;
    uint32_t w = 0, h = 0;
    QelWindowReadPixels(hWnd, whole, w, h);
    // The same stretch placed up and to the left, half outside the window.
    ASSERT_NE(
        StretchDIBits(hdc, -5, -3, c.dstW, c.dstH, 0, 0, 10, 6, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY),
        0);
    std::vector<uint8_t> part;
    QelWindowReadPixels(hWnd, part, w, h);
    size_t bad = 0;
    for (int y = 0; y + 3 < c.dstH; ++y)
      for (int x = 0; x + 5 < c.dstW; ++x)
        bad += std::memcmp(&part[(size_t(y) * w + x) * 4], &whole[(size_t(y + 3) * w + x + 5) * 4], 3) != 0;
    EXPECT_EQ(bad, 0u) << c.dstW << "x" << c.dstH;
  }
  DestroyWindow(hWnd);
}

TEST(StretchDIBits, AFlatPictureStaysFlatAtAnySize) {
  HWND hWnd = MakeWindow(64, 64);
  HDC hdc = GetDC(hWnd);
  SetStretchBltMode(hdc, HALFTONE);
  TDib dib(17, 11, false);
  for (size_t i = 0; i < dib.bits.size(); i += 4) {
    // Three different channel values make a swapped channel show up as well as a rounding error.
    // The result stays flat only if the filter weights of each output pixel add up to exactly one
    // after rounding.
    dib.bits[i] = 201;
    dib.bits[i + 1] = 7;
    dib.bits[i + 2] = 99;
  }
  struct TCase {
    int w, h;
  };
  // The sizes grow in both directions from case to case, so each one also has to draw pixels that
  // the earlier ones left untouched. 16 x 10 and 18 x 12 lie one step either side of the 17 x 11
  // source.
  for (const TCase& c : {TCase{1, 1}, TCase{2, 3}, TCase{5, 4}, TCase{16, 10}, TCase{18, 12}, TCase{63, 50}}) {
    ASSERT_NE(StretchDIBits(hdc, 0, 0, c.w, c.h, 0, 0, 17, 11, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY),
              0);
    std::vector<uint8_t> px;
    uint32_t w = 0, h = 0;
    QelWindowReadPixels(hWnd, px, w, h);
    size_t bad = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const uint8_t* p = &px[(size_t(y) * w + x) * 4];
        bad += p[0] != 201 || p[1] != 7 || p[2] != 99;
      }
    EXPECT_EQ(bad, 0u) << c.w << "x" << c.h;
  }
  DestroyWindow(hWnd);
}

TEST(StretchDIBits, RefusesWhatItCannotDraw) {
  HWND hWnd = MakeWindow(8, 8);
  HDC hdc = GetDC(hWnd);
  TDib dib(4, 4, false);
  struct TCase {
    const char* what;
    HDC hdc;
    int srcX, srcY, srcW, srcH, dstW;
    WORD bits;
    DWORD error;
  };
  // Each row spoils one thing in a call that otherwise fits the 4 x 4 picture: 1 + 4 columns or 2
  // + 4 rows run past it, the width is negative, or the bit depth is 24.
  const TCase cases[] = {
      {"unknown context", reinterpret_cast<HDC>(uintptr_t(0x1234)), 0, 0, 4, 4, 4, 32, ERROR_INVALID_HANDLE},
      {"source beyond the picture", hdc, 1, 0, 4, 4, 4, 32, ERROR_INVALID_PARAMETER},
      {"source above the picture", hdc, 0, 2, 4, 4, 4, 32, ERROR_INVALID_PARAMETER},
      {"mirroring", hdc, 0, 0, 4, 4, -4, 32, ERROR_INVALID_PARAMETER},
      {"24-bit rows", hdc, 0, 0, 4, 4, 4, 24, ERROR_INVALID_PARAMETER},
  };
  for (const TCase& c : cases) {
    // Each case changes a copy of the header, so the bit depth of one row does not carry over into
    // the next.
    BITMAPINFO info = dib.info;
    info.bmiHeader.biBitCount = c.bits;
    // Clearing the error first makes sure the value read afterwards was set by this call and not
    // left by the previous case.
    SetLastError(0);
    EXPECT_EQ(StretchDIBits(c.hdc, 0, 0, c.dstW, 4, c.srcX, c.srcY, c.srcW, c.srcH, dib.bits.data(), &info,
                            DIB_RGB_COLORS, SRCCOPY),
              0)
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  DestroyWindow(hWnd);
}

// The packed image of a w x 2 picture: the first row one colour, the second another.
std::vector<uint8_t> Packed(bool bYUY2, uint8_t y0, uint8_t u0, uint8_t v0, uint8_t y1, uint8_t u1, uint8_t v1, int w) {
  std::vector<uint8_t> out;
  for (int r = 0; r < 2; ++r)
    for (int x = 0; x < w / 2; ++x) {
      // Each step writes four bytes for two neighbouring pixels, which share one u and one v, so w
      // must be even. A width of 4 gives two such groups per row and 16 bytes in all.
      const uint8_t y = r ? y1 : y0, u = r ? u1 : u0, v = r ? v1 : v0;
      if (bYUY2)
        out.insert(out.end(), {y, u, y, v});
      else
        out.insert(out.end(), {u, y, v, y});
    }
  return out;
}

TEST(DrawDib, PackedImagesShowTheirColours) {
  HWND hWnd = MakeWindow(16, 8);
  HDC hdc = GetDC(hWnd);
  HDRAWDIB hdd = DrawDibOpen();
  ASSERT_NE(hdd, nullptr);
  for (DWORD fourcc : {QEL_FOURCC_YUY2, QEL_FOURCC_UYVY}) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    h.biWidth = 4;
    h.biHeight = 2;
    h.biPlanes = 1;
    h.biBitCount = 16;
    h.biCompression = fourcc;
    h.biSizeImage = 16;
    // The 4 x 2 picture is set up for an 8 x 4 destination, and these sizes are what the -1
    // arguments of the next draw fall back on.
    ASSERT_TRUE(DrawDibBegin(hdd, hdc, 8, 4, &h, 4, 2, 0));
    // White over black: limited-range luma 235 and 16 with neutral chroma.
    const std::vector<uint8_t> bits = Packed(fourcc == QEL_FOURCC_YUY2, 235, 128, 128, 16, 128, 128, 4);
    ASSERT_TRUE(DrawDibDraw(hdd, hdc, 0, 0, -1, -1, &h, bits.data(), 0, 0, -1, -1, 0));
    EXPECT_EQ(WindowPixel(hWnd, 1, 0), (TColour{255, 255, 255})) << fourcc;
    // Pixel (7, 3) is the last corner of the 8 x 4 area, so black there shows both that the second
    // row came out below and that the full size was used.
    EXPECT_EQ(WindowPixel(hWnd, 7, 3), (TColour{0, 0, 0})) << fourcc;
    // Pure red of BT.601: Y 81, U 90, V 240 (within a level of 255, 0, 0).
    const std::vector<uint8_t> red = Packed(fourcc == QEL_FOURCC_YUY2, 81, 90, 240, 81, 90, 240, 4);
    // No header is passed, so the draw has to use the format already set, and explicit sizes
    // replace the earlier ones. Red works out as 1.164 * (81 - 16) + 1.596 * (240 - 128), about
    // 254.4, hence the lower bound of 254.
    ASSERT_TRUE(DrawDibDraw(hdd, hdc, 0, 0, 4, 2, nullptr, red.data(), 0, 0, 4, 2, DDF_HALFTONE));
    const TColour c = WindowPixel(hWnd, 2, 1);
    EXPECT_LE(c[0], 1);
    EXPECT_LE(c[1], 1);
    EXPECT_GE(c[2], 254);
  }
  EXPECT_TRUE(DrawDibEnd(hdd));
  EXPECT_TRUE(DrawDibClose(hdd));
  // The first close makes the handle invalid, so a second one must report failure.
  EXPECT_FALSE(DrawDibClose(hdd));
  DestroyWindow(hWnd);
}

TEST(DrawDib, RefusesFormatsAndRectanglesItCannotDraw) {
  HWND hWnd = MakeWindow(8, 8);
  HDC hdc = GetDC(hWnd);
  HDRAWDIB hdd = DrawDibOpen();
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(h);
  h.biWidth = 4;
  h.biHeight = 2;
  h.biPlanes = 1;
  h.biBitCount = 16;
  h.biCompression = QEL_FOURCC_YUY2;
  std::vector<uint8_t> bits(16, 128);
  BITMAPINFOHEADER odd = h;
  // Two pixels share a chroma pair in this format, so a width of 3 has no whole number of groups
  // and is refused.
  odd.biWidth = 3;
  BITMAPINFOHEADER rle = h;
  rle.biCompression = 1;  // BI_RLE8
  EXPECT_FALSE(DrawDibBegin(hdd, hdc, 4, 2, &odd, 3, 2, 0));
  EXPECT_FALSE(DrawDibBegin(hdd, hdc, 4, 2, &rle, 4, 2, 0));
  // Also shows that the two refused DrawDibBegin calls did not leave their format behind, since a
  // draw without a header still finds none.
  EXPECT_FALSE(DrawDibDraw(hdd, hdc, 0, 0, 4, 2, nullptr, bits.data(), 0, 0, 4, 2, 0)) << "no format yet";
  ASSERT_TRUE(DrawDibBegin(hdd, hdc, 4, 2, &h, 4, 2, 0));
  EXPECT_FALSE(DrawDibDraw(hdd, hdc, 0, 0, 4, 2, &h, bits.data(), 1, 0, 4, 2, 0)) << "source beyond the image";
  EXPECT_FALSE(DrawDibDraw(hdd, hdc, 0, 0, 4, 2, &h, nullptr, 0, 0, 4, 2, 0));
  EXPECT_FALSE(DrawDibDraw(reinterpret_cast<HDRAWDIB>(uintptr_t(8)), hdc, 0, 0, 4, 2, &h, bits.data(), 0, 0, 4, 2, 0));
  // The same call with nothing spoiled succeeds, so each refusal above was due to its one bad
  // argument, and the refusals left the handle usable.
  EXPECT_TRUE(DrawDibDraw(hdd, hdc, 0, 0, 4, 2, &h, bits.data(), 0, 0, 4, 2, 0));
  DrawDibClose(hdd);
  DestroyWindow(hWnd);
}

// The stretch kernel on each path against the plain one, over odd sizes, padded and bottom-up strides
// and clipped destinations. Source and destination buffers hold exactly the bytes their pictures need,
// so a read or write past either shows under the address sanitizer.
struct TKernelCase {
  const char* name;
  int32_t picW, picH;                  // the source picture
  // Has to lie inside the picture. Several rows make it touch the right and bottom edges, where a
  // filter reaching past the rectangle would leave the buffer.
  int32_t xSrc, ySrc, wSrc, hSrc;      // the source rectangle
  int32_t wDst, hDst;                  // the whole stretch
  // Given in coordinates of the whole stretch, with x1 and y1 exclusive: x0 20 and x1 21 write one
  // column.
  int32_t x0, x1, y0, y1;              // the part written; x1 / y1 of 0 mean the whole width / height
  int32_t srcPad, outPad;              // bytes after each row
  bool bBottomUp, bHalftone;
  bool bEdged;             // white with a black first row and column in place of noise
  // Only meaningful with exactly that picture size, because the fill below writes 65536 bytes into
  // each of two rows.
  bool bAllPairs = false;  // a 16384 x 2 picture whose columns hold every pair of byte values
};

void PrintTo(const TKernelCase& c, std::ostream* os) { *os << c.name; }

class StretchKernel : public ::testing::TestWithParam<TKernelCase> {};

TEST_P(StretchKernel, EveryPathWritesThePlainPathsBytes) {
  const TKernelCase& c = GetParam();
  const int32_t x1 = c.x1 ? c.x1 : c.wDst, y1 = c.y1 ? c.y1 : c.hDst;
  const int64_t srcStride = int64_t(c.picW) * 4 + c.srcPad;
  // The last row gets no padding. A 13 x 7 picture with 12 bytes of padding has a stride of 64 and
  // takes 6 * 64 + 52 = 436 bytes.
  std::vector<uint8_t> pic(size_t(srcStride) * size_t(c.picH - 1) + size_t(c.picW) * 4);
  // A fixed seed gives the same noise on every run, so a failure can be repeated. The top byte of
  // the generator is used because its low bits repeat after few steps.
  uint32_t seed = 12345;
  for (uint8_t& b : pic) {
    seed = seed * 1664525u + 1013904223u;
    b = c.bEdged ? 255 : uint8_t(seed >> 24);
  }
  if (c.bAllPairs)  // row 0 value i / 256 above row 1 value i % 256: every pair of neighbours once
    for (size_t i = 0; i < 65536; ++i) {
      // For i = 511 this puts 1 above 255, and for i = 512 it puts 2 above 0, so the values also
      // jump across the full range between neighbours.
      pic[i] = uint8_t(i >> 8);
      pic[size_t(srcStride) + i] = uint8_t(i);
    }
  if (c.bEdged)
    for (int32_t r = 0; r < c.picH; ++r)
      for (int32_t x = 0; x < c.picW; ++x)
        if (r == 0 || x == 0) std::memset(&pic[size_t(r * srcStride + x * 4)], 0, 4);
  // A bottom-up picture is described by a pointer to its last stored row and a negative stride.
  // With 7 rows of 64 bytes the view starts at byte 384 and steps by -64.
  const qelgdi::TPixelView view{c.bBottomUp ? pic.data() + (c.picH - 1) * srcStride : pic.data(),
                                c.bBottomUp ? -srcStride : srcStride, uint32_t(c.picW), uint32_t(c.picH)};
  // The output holds only the written part, not the whole stretch. For columns 13 to 57 with 8
  // bytes of padding the stride is 44 * 4 + 8 = 184.
  const int64_t outStride = int64_t(x1 - c.x0) * 4 + c.outPad;
  auto run = [&](TCpuPath path) {
    // The filler makes a difference visible when a path skips a pixel or writes into the row
    // padding that the plain path leaves alone.
    std::vector<uint8_t> out(size_t(outStride) * size_t(y1 - c.y0 - 1) + size_t(x1 - c.x0) * 4, 0xA5);
    // The override applies beyond this call, so it is set back to Detected right after the
    // stretch. Otherwise the forced path would carry over into later tests.
    QelOverrideCpuFeatures(path);
    qelgdi::Stretch(view, c.xSrc, c.ySrc, c.wSrc, c.hSrc, c.wDst, c.hDst, c.x0, x1, c.y0, y1, out.data(), outStride,
                    c.bHalftone);
    QelOverrideCpuFeatures(TCpuPath::Detected);
    return out;
  };
  // The plain path is the reference, and the others must match it byte for byte, not just within a
  // rounding error.
  const std::vector<uint8_t> plain = run(TCpuPath::Plain);
  EXPECT_EQ(run(TCpuPath::SSE2), plain) << "SSE2";
  // AVX2 code would crash on a processor without it, so the detected flags are asked first. The
  // message keeps the gap visible in the log, since the test still passes.
  if (QelDetectedCpuFeatureFlags().bAVX2)
    EXPECT_EQ(run(TCpuPath::AVX2), plain) << "AVX2";
  else
    std::printf("no AVX2 here: the AVX2 path is not run\n");
}

// name, picture, source rectangle, stretch, written part, pads, bottom-up, halftone, edged, all pairs
INSTANTIATE_TEST_SUITE_P(
    Sizes, StretchKernel,
    ::testing::Values(
        TKernelCase{"shrink_by_1_5", 33, 21, 0, 0, 33, 21, 22, 14, 0, 0, 0, 0, 0, 0, false, true, false},
        TKernelCase{"enlarge_by_1_5", 22, 14, 0, 0, 22, 14, 33, 21, 0, 0, 0, 0, 0, 0, false, true, false},
        TKernelCase{"shrink_odd", 97, 61, 0, 0, 97, 61, 31, 17, 0, 0, 0, 0, 4, 12, false, true, false},
        TKernelCase{"enlarge_odd", 13, 7, 0, 0, 13, 7, 101, 59, 0, 0, 0, 0, 12, 4, true, true, false},
        TKernelCase{"shrink_3_to_4_taps", 203, 97, 0, 0, 203, 97, 67, 31, 0, 0, 0, 0, 0, 8, false, true, false},
        TKernelCase{"shrink_many_taps", 250, 170, 0, 0, 250, 170, 23, 19, 0, 0, 0, 0, 20, 0, true, true, false},
        TKernelCase{"one_pixel_enlarged", 1, 1, 0, 0, 1, 1, 9, 5, 0, 0, 0, 0, 0, 0, false, true, false},
        TKernelCase{"to_one_pixel", 37, 23, 0, 0, 37, 23, 1, 1, 0, 0, 0, 0, 4, 0, false, true, false},
        TKernelCase{"one_row", 40, 1, 0, 0, 40, 1, 17, 3, 0, 0, 0, 0, 0, 0, false, true, false},
        TKernelCase{"one_column", 1, 40, 0, 0, 1, 40, 3, 17, 0, 0, 0, 0, 8, 4, true, true, false},
        TKernelCase{"wide_to_tall", 64, 9, 0, 0, 64, 9, 23, 40, 0, 0, 0, 0, 0, 0, false, true, false},
        TKernelCase{"tall_to_wide", 9, 64, 0, 0, 9, 64, 71, 13, 0, 0, 0, 0, 4, 4, false, true, false},
        TKernelCase{"same_width", 19, 30, 0, 0, 19, 30, 19, 11, 0, 0, 0, 0, 4, 0, false, true, false},
        TKernelCase{"same_height", 19, 11, 0, 0, 19, 11, 45, 11, 0, 0, 0, 0, 0, 4, true, true, false},
        TKernelCase{"source_rectangle", 50, 40, 7, 5, 31, 23, 17, 29, 0, 0, 0, 0, 8, 0, true, true, false},
        TKernelCase{"source_rectangle_at_the_edge", 50, 40, 19, 17, 31, 23, 45, 37, 0, 0, 0, 0, 0, 0, false, true,
                    false},
        TKernelCase{"clipped_enlarge", 45, 33, 0, 0, 45, 33, 70, 50, 13, 57, 9, 41, 4, 8, false, true, false},
        TKernelCase{"clipped_shrink", 131, 77, 0, 0, 131, 77, 47, 29, 5, 42, 3, 27, 0, 12, true, true, false},
        TKernelCase{"clipped_to_one_column", 45, 33, 0, 0, 45, 33, 70, 50, 20, 21, 0, 0, 0, 0, false, true, false},
        TKernelCase{"clipped_to_the_last_row", 45, 33, 0, 0, 45, 33, 29, 50, 0, 0, 49, 50, 0, 0, false, true, false},
        TKernelCase{"nearest_shrink", 41, 29, 0, 0, 41, 29, 17, 13, 0, 0, 0, 0, 4, 0, false, false, false},
        TKernelCase{"nearest_enlarge", 17, 13, 0, 0, 17, 13, 41, 29, 0, 0, 0, 0, 0, 4, true, false, false},
        TKernelCase{"hd_rows_shrunk", 1920, 3, 0, 0, 1920, 3, 1280, 2, 0, 0, 0, 0, 0, 0, false, true, false},
        TKernelCase{"hd_rows_enlarged", 1280, 2, 0, 0, 1280, 2, 1920, 3, 0, 0, 0, 0, 0, 0, false, true, false},
        // Hundreds of rows or columns into one: the first tap's weight turns negative, and with that tap
        // black and the rest white the vertical sums leave the 16-bit range.
        TKernelCase{"edged_590_rows_into_1", 13, 590, 0, 0, 13, 590, 5, 1, 0, 0, 0, 0, 0, 0, false, true, true},
        TKernelCase{"edged_590_rows_into_1_shrunk", 40, 590, 0, 0, 40, 590, 17, 1, 0, 0, 0, 0, 4, 0, false, true, true},
        TKernelCase{"edged_590_rows_into_2_enlarged", 40, 590, 0, 0, 40, 590, 61, 2, 0, 0, 0, 0, 0, 0, false, true,
                    true},
        TKernelCase{"edged_590_columns_into_1", 590, 3, 0, 0, 590, 3, 1, 2, 0, 0, 0, 0, 4, 0, false, true, true},
        TKernelCase{"edged_enlarge", 13, 7, 0, 0, 13, 7, 29, 15, 0, 0, 0, 0, 0, 0, false, true, true},
        // Between two rows at many weights, from 0 to 255 and back in one step included; the second
        // keeps the width, so the combined values reach the output through the rounding alone.
        TKernelCase{"every_pair_between_two_rows", 16384, 2, 0, 0, 16384, 2, 16383, 23, 0, 0, 0, 0, 0, 0, false, true,
                    false, true},
        TKernelCase{"every_pair_same_width", 16384, 2, 0, 0, 16384, 2, 16384, 23, 0, 0, 0, 0, 0, 0, false, true, false,
                    true}),
    [](const ::testing::TestParamInfo<TKernelCase>& i) { return std::string(i.param.name); });

}  // namespace
