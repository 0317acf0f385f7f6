// StretchDIBits and DrawDib of the GDI layer, into in-memory windows and memory contexts with DIB
// sections selected.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/gdi/DrawDibApi.h"
#include "platform/gdi/GdiApi.h"
#include "platform/gdi/GdiStretchApi.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"

namespace {

const bool kNoDisplay = [] {
  unsetenv("DISPLAY");  // in-memory windows only
  return true;
}();

using TColour = std::array<uint8_t, 3>;  // B, G, R

HWND MakeWindow(int w, int h) {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"QelStretchTest";
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  return CreateWindowExW(0, u"QelStretchTest", u"s", WS_POPUP, 0, 0, w, h, nullptr, nullptr, nullptr, nullptr);
}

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
    info.bmiHeader.biHeight = bTopDown ? -h : h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    bits.resize(size_t(w) * h * 4);
    for (int32_t r = 0; r < h; ++r)
      for (int32_t x = 0; x < w; ++x) {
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
  const TCase cases[] = {
      {"bottom-up: ySrc counts from the bottom", false, 2, 5, 5, 3},
      {"bottom-up from the origin", false, 0, 5, 5, 5},
      {"top-down, unstretched from the origin: from the top", true, 0, 5, 5, 0},
      {"top-down, unstretched elsewhere: from the bottom", true, 2, 5, 5, 3},
      {"top-down, stretched: from the bottom", true, 0, 5, 10, 5},
  };
  for (const TCase& c : cases) {
    TDib dib(8, 10, c.bTopDown);
    ASSERT_EQ(
        StretchDIBits(hdc, 0, 0, 8, c.dstH, 0, c.ySrc, 8, c.srcH, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY),
        10)
        << c.what;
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
    const uint8_t v = ((i % 8) + (i / 8)) % 2 ? 255 : 0;
    std::memset(&dib.bits[i * 4], v, 4);
  }
  EXPECT_EQ(GetStretchBltMode(hdc), BLACKONWHITE);
  EXPECT_EQ(SetStretchBltMode(hdc, COLORONCOLOR), BLACKONWHITE);
  ASSERT_NE(StretchDIBits(hdc, 0, 0, 4, 4, 0, 0, 8, 8, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY), 0);
  const TColour nearest = WindowPixel(hWnd, 1, 1);
  EXPECT_TRUE(nearest == (TColour{0, 0, 0}) || nearest == (TColour{255, 255, 255}));
  EXPECT_EQ(SetStretchBltMode(hdc, HALFTONE), COLORONCOLOR);
  ASSERT_NE(StretchDIBits(hdc, 0, 0, 4, 4, 0, 0, 8, 8, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY), 0);
  for (uint32_t p : {0u, 1u, 3u}) EXPECT_EQ(WindowPixel(hWnd, p, p), (TColour{128, 128, 128})) << p;
  // Enlarged 2x, a flat area stays exact and an edge gets the values in between.
  TDib ramp(2, 1, true);
  std::memset(&ramp.bits[0], 0, 4);
  std::memset(&ramp.bits[4], 200, 4);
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
    auto row = [&](int r) { return static_cast<uint8_t*>(pv) + size_t(bSectionTopDown ? r : 5 - r) * 24; };
    EXPECT_EQ(row(0)[4 * 4 + 0], 20) << "picture row 2 lands on the top row";
    EXPECT_EQ(row(0)[5 * 4 + 1], 10);
    EXPECT_EQ(row(1)[4 * 4 + 0], 30);
    EXPECT_EQ(row(2)[4 * 4 + 2], 0) << "nothing below the picture";
    EXPECT_EQ(row(0)[3 * 4 + 2], 0) << "nothing left of it";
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
    dib.bits[i] = 201;
    dib.bits[i + 1] = 7;
    dib.bits[i + 2] = 99;
  }
  struct TCase {
    int w, h;
  };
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
  const TCase cases[] = {
      {"unknown context", reinterpret_cast<HDC>(uintptr_t(0x1234)), 0, 0, 4, 4, 4, 32, ERROR_INVALID_HANDLE},
      {"source beyond the picture", hdc, 1, 0, 4, 4, 4, 32, ERROR_INVALID_PARAMETER},
      {"source above the picture", hdc, 0, 2, 4, 4, 4, 32, ERROR_INVALID_PARAMETER},
      {"mirroring", hdc, 0, 0, 4, 4, -4, 32, ERROR_INVALID_PARAMETER},
      {"24-bit rows", hdc, 0, 0, 4, 4, 4, 24, ERROR_INVALID_PARAMETER},
  };
  for (const TCase& c : cases) {
    BITMAPINFO info = dib.info;
    info.bmiHeader.biBitCount = c.bits;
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
    ASSERT_TRUE(DrawDibBegin(hdd, hdc, 8, 4, &h, 4, 2, 0));
    // White over black: limited-range luma 235 and 16 with neutral chroma.
    const std::vector<uint8_t> bits = Packed(fourcc == QEL_FOURCC_YUY2, 235, 128, 128, 16, 128, 128, 4);
    ASSERT_TRUE(DrawDibDraw(hdd, hdc, 0, 0, -1, -1, &h, bits.data(), 0, 0, -1, -1, 0));
    EXPECT_EQ(WindowPixel(hWnd, 1, 0), (TColour{255, 255, 255})) << fourcc;
    EXPECT_EQ(WindowPixel(hWnd, 7, 3), (TColour{0, 0, 0})) << fourcc;
    // Pure red of BT.601: Y 81, U 90, V 240 (within a level of 255, 0, 0).
    const std::vector<uint8_t> red = Packed(fourcc == QEL_FOURCC_YUY2, 81, 90, 240, 81, 90, 240, 4);
    ASSERT_TRUE(DrawDibDraw(hdd, hdc, 0, 0, 4, 2, nullptr, red.data(), 0, 0, 4, 2, DDF_HALFTONE));
    const TColour c = WindowPixel(hWnd, 2, 1);
    EXPECT_LE(c[0], 1);
    EXPECT_LE(c[1], 1);
    EXPECT_GE(c[2], 254);
  }
  EXPECT_TRUE(DrawDibEnd(hdd));
  EXPECT_TRUE(DrawDibClose(hdd));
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
  odd.biWidth = 3;
  BITMAPINFOHEADER rle = h;
  rle.biCompression = 1;  // BI_RLE8
  EXPECT_FALSE(DrawDibBegin(hdd, hdc, 4, 2, &odd, 3, 2, 0));
  EXPECT_FALSE(DrawDibBegin(hdd, hdc, 4, 2, &rle, 4, 2, 0));
  EXPECT_FALSE(DrawDibDraw(hdd, hdc, 0, 0, 4, 2, nullptr, bits.data(), 0, 0, 4, 2, 0)) << "no format yet";
  ASSERT_TRUE(DrawDibBegin(hdd, hdc, 4, 2, &h, 4, 2, 0));
  EXPECT_FALSE(DrawDibDraw(hdd, hdc, 0, 0, 4, 2, &h, bits.data(), 1, 0, 4, 2, 0)) << "source beyond the image";
  EXPECT_FALSE(DrawDibDraw(hdd, hdc, 0, 0, 4, 2, &h, nullptr, 0, 0, 4, 2, 0));
  EXPECT_FALSE(DrawDibDraw(reinterpret_cast<HDRAWDIB>(uintptr_t(8)), hdc, 0, 0, 4, 2, &h, bits.data(), 0, 0, 4, 2, 0));
  EXPECT_TRUE(DrawDibDraw(hdd, hdc, 0, 0, 4, 2, &h, bits.data(), 0, 0, 4, 2, 0));
  DrawDibClose(hdd);
  DestroyWindow(hWnd);
}

}  // namespace
