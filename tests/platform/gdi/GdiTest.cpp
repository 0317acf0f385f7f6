/*
 * Checks the GDI layer through its public calls: contexts and DIB sections are created, selected,
 * queried and deleted, while return values, the last error and the live object count are compared.
 * Info builds the header that the bitmap tests hand to CreateDIBSection. The tests create their
 * own handles but share process-wide state, namely the object count and the failures armed by
 * GdiFailNextCalls. A test that arms failures must therefore make enough calls to use them up, or
 * a later test would run into them. A selected bitmap has to be swapped out, or its context
 * deleted, before DeleteObject accepts it.
 */
#include "platform/gdi/GdiApi.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"

namespace {

// The sign of h gives the row order: positive is bottom-up, negative is top-down. The fields not
// set here stay zero, biSizeImage among them, so the image size has to follow from width, height
// and bit count.
BITMAPINFO Info(LONG w, LONG h, WORD bits, DWORD compression = BI_RGB, WORD planes = 1) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;
  bi.bmiHeader.biPlanes = planes;
  bi.bmiHeader.biBitCount = bits;
  bi.bmiHeader.biCompression = compression;
  return bi;
}

TEST(Gdi, OnlyTheDisplayDriverExists) {
  HDC dc = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, dc);
  EXPECT_EQ(32, GetDeviceCaps(dc, BITSPIXEL));
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_FALSE(DeleteDC(dc)) << "a deleted context is no longer valid";
  EXPECT_EQ(nullptr, CreateDCW(u"WINSPOOL", nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, CreateDCW(nullptr, nullptr, nullptr, nullptr));
}

TEST(Gdi, MemoryContextStartsWithTheStockBitmap) {
  HDC mem = CreateCompatibleDC(nullptr);
  ASSERT_NE(nullptr, mem);
  // Nothing has been selected yet, so this is the 1 x 1 monochrome bitmap the context was born
  // with.
  HGDIOBJ stock = GetCurrentObject(mem, OBJ_BITMAP);
  ASSERT_NE(nullptr, stock);
  BITMAP bm{};
  ASSERT_EQ(int(sizeof(BITMAP)), GetObjectW(stock, sizeof(bm), &bm));
  EXPECT_EQ(1, bm.bmWidth);
  EXPECT_EQ(1, bm.bmHeight);
  EXPECT_EQ(1, bm.bmBitsPixel);
  EXPECT_TRUE(DeleteObject(stock)) << "deleting a stock object is harmless";
  EXPECT_TRUE(DeleteDC(mem));
}

TEST(Gdi, DibSectionsHaveZeroedPaddedRows) {
  struct TCase {
    LONG w, h;
    WORD bits;
    DWORD compression;
    LONG widthBytes;
  };
  // Rows are padded to a multiple of 4 bytes. Five pixels at 24 bits need 15 bytes and take 16,
  // three at 16 bits need 6 and take 8, and nine at 1 bit need 2 and take 4.
  const TCase cases[] = {{5, 3, 32, BI_RGB, 20},     {5, -3, 32, BI_RGB, 20}, {5, 3, 24, BI_RGB, 16},
                         {3, 2, 8, BI_RGB, 4},       {9, 1, 1, BI_RGB, 4},    {3, 3, 4, BI_RGB, 4},
                         {3, 2, 16, BI_BITFIELDS, 8}, {1920, 1080, 32, BI_RGB, 7680}};
  HDC mem = CreateCompatibleDC(nullptr);
  for (const TCase& c : cases) {
    // A single BITMAPINFO has room for one 4-byte colour after its header, while three masks need
    // 12 bytes.
    BITMAPINFO bi[4] = {};  // room for three bit-field masks after the header
    bi[0] = Info(c.w, c.h, c.bits, c.compression);
    void* bits = nullptr;
    HBITMAP hb = CreateDIBSection(mem, bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(nullptr, hb) << c.w << "x" << c.h << "x" << c.bits;
    ASSERT_NE(nullptr, bits);
    const size_t size = size_t(c.widthBytes) * size_t(c.h < 0 ? -c.h : c.h);
    const uint8_t* p = static_cast<const uint8_t*>(bits);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(0, p[i]);
    std::memset(bits, 0xAB, size);  // the whole image is ours (ASan checks)
    DIBSECTION ds{};
    // The size passed in selects the answer: room for a DIBSECTION also yields the header, where a
    // plain BITMAP size yields the dimensions alone.
    ASSERT_EQ(int(sizeof(DIBSECTION)), GetObjectW(hb, sizeof(ds), &ds));
    EXPECT_EQ(c.widthBytes, ds.dsBm.bmWidthBytes);
    EXPECT_EQ(c.h < 0 ? -c.h : c.h, ds.dsBm.bmHeight);
    EXPECT_EQ(bits, ds.dsBm.bmBits);
    EXPECT_EQ(c.h, ds.dsBmih.biHeight) << "the section keeps the row order it was asked for";
    EXPECT_EQ(DWORD(size), ds.dsBmih.biSizeImage);
    EXPECT_TRUE(DeleteObject(hb));
  }
  DeleteDC(mem);
}

TEST(Gdi, BadHeadersAreRefused) {
  struct TCase {
    const char* what;
    BITMAPINFO bi;
    UINT usage;
  };
  // Each entry breaks one rule. 65536 x 8192 pixels of 4 bytes make 2^31 bytes, one more than a
  // signed 32-bit size can hold. The largest height is -2^31, which has no positive counterpart in
  // 32 bits, so negating it to get a row count would overflow.
  const TCase cases[] = {
      {"zero width", Info(0, 4, 32), DIB_RGB_COLORS},
      {"negative width", Info(-4, 4, 32), DIB_RGB_COLORS},
      {"zero height", Info(4, 0, 32), DIB_RGB_COLORS},
      {"bit count 7", Info(4, 4, 7), DIB_RGB_COLORS},
      {"two planes", Info(4, 4, 32, BI_RGB, 2), DIB_RGB_COLORS},
      {"compressed", Info(4, 4, 8, 1 /* BI_RLE8 */), DIB_RGB_COLORS},
      {"bit fields at 24 bits", Info(4, 4, 24, BI_BITFIELDS), DIB_RGB_COLORS},
      {"2 GiB of pixels", Info(65536, 8192, 32), DIB_RGB_COLORS},
      {"largest height", Info(1, -2147483647 - 1, 32), DIB_RGB_COLORS},
      {"unknown usage", Info(4, 4, 32), 7},
  };
  const uint32_t before = GdiLiveObjectCount();
  for (const TCase& c : cases) {
    // A non-null marker, so that the check below proves the failing call cleared the pointer.
    void* bits = reinterpret_cast<void*>(1);
    // Cleared for each case, otherwise an error left by the previous one would satisfy the check.
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateDIBSection(nullptr, &c.bi, c.usage, &bits, nullptr, 0)) << c.what;
    EXPECT_EQ(nullptr, bits) << c.what;
    EXPECT_NE(0u, GetLastError()) << c.what;
  }
  EXPECT_EQ(nullptr, CreateDIBSection(nullptr, nullptr, DIB_RGB_COLORS, nullptr, nullptr, 0));
  const BITMAPINFO ok = Info(4, 4, 32);
  // The header is valid here, so the armed failure is what makes the call return null.
  GdiFailNextCalls(TGdiFailPoint::CreateDIBSection, 1);
  EXPECT_EQ(nullptr, CreateDIBSection(nullptr, &ok, DIB_RGB_COLORS, nullptr, nullptr, 0));
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
  // An unchanged count shows that no refused call left an object behind.
  EXPECT_EQ(before, GdiLiveObjectCount());
}

TEST(Gdi, SelectingReturnsWhatWasReplaced) {
  HDC mem = CreateCompatibleDC(nullptr);
  const BITMAPINFO bi = Info(4, 4, 32);
  HBITMAP a = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, nullptr, nullptr, 0);
  HBITMAP b = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, nullptr, nullptr, 0);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  // The selection goes stock, a, b and back to stock, and each call hands back the one before.
  // Ending on the stock bitmap frees both a and b for deletion.
  HGDIOBJ stock = SelectObject(mem, a);
  ASSERT_NE(nullptr, stock);
  EXPECT_EQ(a, SelectObject(mem, b));
  EXPECT_EQ(b, GetCurrentObject(mem, OBJ_BITMAP));
  EXPECT_EQ(b, SelectObject(mem, stock));
  EXPECT_TRUE(DeleteObject(a));
  EXPECT_TRUE(DeleteObject(b));
  EXPECT_EQ(nullptr, SelectObject(mem, a)) << "a deleted bitmap cannot be selected";
  EXPECT_TRUE(DeleteDC(mem));
}

TEST(Gdi, ABitmapLivesInOneContextAtATime) {
  HDC one = CreateCompatibleDC(nullptr), two = CreateCompatibleDC(nullptr);
  HDC display = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  const BITMAPINFO bi = Info(4, 4, 32);
  HBITMAP hb = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, nullptr, nullptr, 0);
  HGDIOBJ old = SelectObject(one, hb);
  ASSERT_NE(nullptr, old);
  EXPECT_EQ(nullptr, SelectObject(two, hb));
  EXPECT_EQ(nullptr, SelectObject(display, hb)) << "only memory contexts take bitmaps";
  EXPECT_FALSE(DeleteObject(hb)) << "still selected";
  // Putting the old bitmap back releases hb, which is what lets the second context take it.
  SelectObject(one, old);
  EXPECT_NE(nullptr, SelectObject(two, hb));
  // Deleting the context lets the bitmap go; it is not deleted with it.
  EXPECT_TRUE(DeleteDC(two));
  BITMAP bm{};
  EXPECT_EQ(int(sizeof(BITMAP)), GetObjectW(hb, sizeof(bm), &bm));
  EXPECT_TRUE(DeleteObject(hb));
  EXPECT_FALSE(DeleteObject(hb)) << "twice";
  EXPECT_EQ(0, GetObjectW(hb, sizeof(bm), &bm));
  DeleteDC(one);
  DeleteDC(display);
}

TEST(Gdi, ForeignAndStaleHandlesFail) {
  // The handle value is kept after the deletion, and the calls below must recognise it as stale.
  HDC mem = CreateCompatibleDC(nullptr);
  DeleteDC(mem);
  EXPECT_EQ(nullptr, CreateCompatibleDC(mem));
  const BITMAPINFO bi = Info(2, 2, 32);
  EXPECT_EQ(nullptr, CreateDIBSection(mem, &bi, DIB_RGB_COLORS, nullptr, nullptr, 0));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_EQ(nullptr, SelectObject(mem, nullptr));
  EXPECT_EQ(0, GetDeviceCaps(mem, BITSPIXEL));
  EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(uintptr_t(0x7777777))));
  HDC live = CreateCompatibleDC(nullptr);
  EXPECT_EQ(nullptr, SelectObject(live, reinterpret_cast<HGDIOBJ>(uintptr_t(0x7777777))));
  DeleteDC(live);
}

TEST(Gdi, InjectedFailuresHitOnlyTheNamedCall) {
  // Two failures are armed for one kind of call. CreateDCW in between succeeds and uses none of
  // them up, the second CreateCompatibleDC takes the last, and the third works again.
  GdiFailNextCalls(TGdiFailPoint::CreateCompatibleDC, 2);
  EXPECT_EQ(nullptr, CreateCompatibleDC(nullptr));
  HDC display = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  EXPECT_NE(nullptr, display);
  EXPECT_EQ(nullptr, CreateCompatibleDC(display));
  HDC third = CreateCompatibleDC(display);
  EXPECT_NE(nullptr, third);
  DeleteDC(third);
  DeleteDC(display);
}

}  // namespace
