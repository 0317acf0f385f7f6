/*
 * Tests a GDI-backed bitmap from creation through saving to reloading, including what is left
 * after a failure. Small helpers build BMP files byte by byte and read pixels by picture row, so
 * that tests can state their expectations from the top although the bits are stored bottom-up.
 * Tests that count live GDI objects put the bitmap in an inner scope, because the count is only
 * meaningful once its destructor has run. Saved files are likewise closed before they are read
 * back.
 */
#include "foundation/pixels/VLBitmap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/Fixtures.h"

namespace {

// Owns the stream for one scope. `f` is null when the open failed, and the destructor's close also
// flushes, so a written file must leave scope before anything reads it.
struct TFile {
  FILE* f;
  TFile(const std::string& path, const char* mode) : f(std::fopen(path.c_str(), mode)) {}
  ~TFile() {
    if (f) std::fclose(f);
  }
};

// False means either that the file could not be opened or that its content was refused, so tests
// expecting false first assert that the file was written.
bool Load(TVLBitmap& b, const std::string& path) {
  TFile file(path, "rb");
  return file.f && b.LoadFromFile(file.f);
}

// Stores the value low byte first, as BMP headers need: 0x80000000 becomes 00 00 00 80. The four
// bytes from `at` must already exist, as nothing grows the vector.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = uint8_t(x);
  v[at + 1] = uint8_t(x >> 8);
}

// A 32-bit BMP whose pixel (x, row) from the top is (x, row, 0x40, 0xFF), stored bottom-up or top-down.
std::vector<uint8_t> MakeBmp(int32_t w, int32_t h, bool topDown, uint16_t bits = 32) {
  // No row padding is added. At 32 bits none is needed, since the width times 4 is already a
  // multiple of four.
  const uint32_t rowBytes = uint32_t(w) * bits / 8;
  // The pixels follow a 14-byte file header and a 40-byte info header, hence 54. A 6 x 4 picture
  // at 32 bits takes 54 + 24 * 4 = 150 bytes.
  std::vector<uint8_t> v(54 + size_t(rowBytes) * h, 0);
  v[0] = 'B';
  v[1] = 'M';
  Put32(v, 2, uint32_t(v.size()));
  Put32(v, 10, 54);
  Put32(v, 14, 40);
  Put32(v, 18, uint32_t(w));
  // A negative height is how a BMP marks its rows as top-down.
  Put32(v, 22, uint32_t(topDown ? -h : h));
  Put16(v, 26, 1);
  Put16(v, 28, bits);
  Put32(v, 34, rowBytes * uint32_t(h));
  for (int32_t row = 0; row < h; ++row) {
    // With h = 4, picture row 0 goes to stored row 3 when bottom-up and to stored row 0 when
    // top-down.
    const int32_t stored = topDown ? row : h - 1 - row;
    // Other depths keep zeroed pixels, because the four-byte writes below would not fit their
    // rows.
    for (int32_t x = 0; x < w && bits == 32; ++x) {
      uint8_t* p = &v[54 + size_t(stored) * rowBytes + size_t(x) * 4];
      p[0] = uint8_t(x);
      p[1] = uint8_t(row);
      p[2] = 0x40;
      p[3] = 0xFF;
    }
  }
  return v;
}

// Pixel (x, row from the top) of a loaded bitmap, whose rows are bottom-up.
const uint8_t* Pixel(const TVLBitmap& b, int32_t x, int32_t row) {
  // Valid only for 32-bit bitmaps with a positive recorded height: rows are taken as width * 4
  // bytes with no padding.
  return b.pBits + size_t(b.pHeader->biHeight - 1 - row) * size_t(b.pHeader->biWidth) * 4 + size_t(x) * 4;
}

TEST(VLBitmap, CreateKeepsTheHeaderAndZeroedBits) {
  TVLBitmap b(5, 3, 32);
  ASSERT_NE(nullptr, b.pHeader);
  ASSERT_NE(nullptr, b.pBits);
  EXPECT_NE(nullptr, b.hMemoryDC);
  EXPECT_NE(nullptr, b.hBitmap);
  EXPECT_EQ(40u, b.ui32HeaderSize);
  EXPECT_EQ(40u, b.pHeader->biSize);
  EXPECT_EQ(5, b.pHeader->biWidth);
  EXPECT_EQ(3, b.pHeader->biHeight);
  EXPECT_EQ(1, b.pHeader->biPlanes);
  EXPECT_EQ(32, b.pHeader->biBitCount);
  EXPECT_EQ(BI_RGB, b.pHeader->biCompression);
  EXPECT_EQ(60u, b.pHeader->biSizeImage);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(0, b.pBits[i]);
  // The section is what is selected into the memory context.
  EXPECT_EQ(b.hBitmap, GetCurrentObject(b.hMemoryDC, OBJ_BITMAP));
}

TEST(VLBitmap, RowsArePaddedToFourBytes) {
  struct TCase {
    int32_t w, h;
    uint32_t bits, sizeImage;
  };
  // Row bits round up to whole 4-byte units: 5 pixels at 24 bits are 15 bytes, padded to 16, and
  // three rows give 48. Seven 1-bit pixels need one byte but still occupy 4.
  const TCase cases[] = {{5, 3, 24, 48}, {3, 2, 8, 8}, {7, 1, 1, 4}, {2, 2, 16, 8}, {1920, 1080, 32, 8294400}};
  for (const TCase& c : cases) {
    TVLBitmap b(c.w, c.h, c.bits);
    ASSERT_NE(nullptr, b.pHeader);
    EXPECT_EQ(c.sizeImage, b.pHeader->biSizeImage) << c.w << "x" << c.h << "x" << c.bits;
    std::memset(b.pBits, 0x7F, b.pHeader->biSizeImage);  // all of it is ours
  }
}

TEST(VLBitmap, NegativeHeightIsTopDownButRecordedPositive) {
  TVLBitmap b(4, -3, 32);
  ASSERT_NE(nullptr, b.pHeader);
  EXPECT_EQ(3, b.pHeader->biHeight);
  EXPECT_EQ(48u, b.pHeader->biSizeImage);
  // The section itself keeps the sign, while the header checked above holds the absolute value, so
  // code that needs the row order cannot learn it from `pHeader`.
  DIBSECTION ds{};
  ASSERT_EQ(int(sizeof(DIBSECTION)), GetObjectW(b.hBitmap, sizeof(ds), &ds));
  EXPECT_EQ(-3, ds.dsBmih.biHeight);
}

TEST(VLBitmap, FailedSectionBecomesOnePixel) {
  struct TCase {
    int32_t w, h;
    uint32_t bits;
    bool inject;
  };
  // The first case has a valid size and fails only through injection. The last would need
  // 40,000,000,000 bytes, far more than a 32-bit size can hold.
  const TCase cases[] = {{64, 64, 32, true}, {0, 10, 32, false}, {10, 0, 32, false}, {10, 10, 7, false},
                         {100000, 100000, 32, false}};
  for (const TCase& c : cases) {
    // Just one call is made to fail, so that a later attempt at the 1 x 1 replacement can succeed.
    if (c.inject) GdiFailNextCalls(TGdiFailPoint::CreateDIBSection, 1);
    TVLBitmap b(c.w, c.h, c.bits);
    ASSERT_NE(nullptr, b.pHeader);
    ASSERT_NE(nullptr, b.pBits);
    EXPECT_EQ(1, b.pHeader->biWidth);
    EXPECT_EQ(1, b.pHeader->biHeight);
    EXPECT_EQ(32, b.pHeader->biBitCount);
    EXPECT_EQ(4u, b.pHeader->biSizeImage);
  }
}

TEST(VLBitmap, FailedContextLeavesItEmpty) {
  // Either context call may fail, and neither may leak what was obtained before it. Unlike a
  // failed section, this leaves no one-pixel substitute.
  for (TGdiFailPoint point : {TGdiFailPoint::CreateDC, TGdiFailPoint::CreateCompatibleDC}) {
    const uint32_t before = GdiLiveObjectCount();
    GdiFailNextCalls(point, 1);
    {
      TVLBitmap b(8, 8, 32);
      EXPECT_EQ(nullptr, b.pHeader);
      EXPECT_EQ(nullptr, b.pBits);
      EXPECT_EQ(nullptr, b.hBitmap);
      TFile out(qeltest::TempDir().File("x.bmp"), "wb");
      EXPECT_FALSE(b.SaveToFile(out.f));
    }
    EXPECT_EQ(before, GdiLiveObjectCount());
  }
}

TEST(VLBitmap, EverythingIsReleased) {
  const uint32_t before = GdiLiveObjectCount();
  {
    TVLBitmap b(16, 16, 32);
    // Calling Create again must release the earlier section, so three creations still leave two
    // live objects.
    b.Create(32, 8, 24);
    b.Create(4, 4, 32);
    EXPECT_EQ(before + 2, GdiLiveObjectCount());  // the memory context and one section
  }
  EXPECT_EQ(before, GdiLiveObjectCount());
}

TEST(VLBitmap, SaveWritesFileHeaderHeaderAndBits) {
  qeltest::TempDir dir;
  TVLBitmap b(2, 2, 32);
  // Sixteen different nonzero values, so a shifted or missing byte would show in the comparison.
  for (int i = 0; i < 16; ++i) b.pBits[i] = uint8_t(i + 1);
  {
    TFile out(dir.File("a.bmp"), "wb");
    ASSERT_TRUE(b.SaveToFile(out.f));
  }
  const std::vector<uint8_t> bytes = qeltest::ReadWholeFile(dir.File("a.bmp"));
  // 14 bytes of file header, 40 of info header and 2 * 2 * 4 of pixels.
  ASSERT_EQ(70u, bytes.size());
  EXPECT_EQ('B', bytes[0]);
  EXPECT_EQ('M', bytes[1]);
  EXPECT_EQ(70u, bytes[2] | bytes[3] << 8 | bytes[4] << 16 | uint32_t(bytes[5]) << 24);
  EXPECT_EQ(0, bytes[6] | bytes[7] | bytes[8] | bytes[9]);
  EXPECT_EQ(54u, bytes[10] | bytes[11] << 8);
  EXPECT_EQ(0, std::memcmp(bytes.data() + 14, b.pHeader, 40));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 54, b.pBits, 16));
  EXPECT_FALSE(b.SaveToFile(nullptr));
}

TEST(VLBitmap, SaveReportsAFullDevice) {
  TVLBitmap b(64, 64, 32);
  TFile full("/dev/full", "wb");
  if (!full.f) GTEST_SKIP() << "no /dev/full";
  // Without buffering the device's error reaches the write itself. With it, some of the data could
  // stay pending until fclose, after the result was returned.
  std::setvbuf(full.f, nullptr, _IONBF, 0);
  EXPECT_FALSE(b.SaveToFile(full.f));
}

TEST(VLBitmap, RoundTripKeepsEveryByte) {
  qeltest::TempDir dir;
  TVLBitmap b(7, 5, 32);
  // As 37 is odd, the pattern repeats only after 256 bytes, so all 140 bytes here differ and any
  // misplaced one is noticed.
  for (uint32_t i = 0; i < b.pHeader->biSizeImage; ++i) b.pBits[i] = uint8_t(i * 37 + 11);
  {
    TFile out(dir.File("r.bmp"), "wb");
    ASSERT_TRUE(b.SaveToFile(out.f));
  }
  // Starts at another size, so the load has to replace the bitmap's dimensions as well as its
  // bits.
  TVLBitmap c(1, 1, 32);
  ASSERT_TRUE(Load(c, dir.File("r.bmp")));
  EXPECT_EQ(7, c.pHeader->biWidth);
  EXPECT_EQ(5, c.pHeader->biHeight);
  EXPECT_EQ(0, std::memcmp(b.pBits, c.pBits, b.pHeader->biSizeImage));
}

// The fixture picture against ffmpeg's own decode of it (top-down BGRA rows).
TEST(VLBitmap, LoadsTheFixturePicture) {
  qeltest::TempDir dir;
  const std::string raw = dir.File("p.bgra");
  const std::string cmd =
      "ffmpeg -v error -y -i '" + qeltest::FixturePath("picture.bmp") + "' -pix_fmt bgra -f rawvideo '" + raw + "'";
  ASSERT_EQ(0, qeltest::RunCommand(cmd)) << cmd;
  const std::vector<uint8_t> expected = qeltest::ReadWholeFile(raw);
  TVLBitmap b(1, 1, 32);
  ASSERT_TRUE(Load(b, qeltest::FixturePath("picture.bmp")));
  ASSERT_EQ(64, b.pHeader->biWidth);
  ASSERT_EQ(48, b.pHeader->biHeight);
  // Must hold before the loop, which indexes `expected` without further checks.
  ASSERT_EQ(expected.size(), size_t(64) * 48 * 4);
  for (int32_t row = 0; row < 48; ++row) {
    // Colour bytes only: ffmpeg may write alpha 0 or 255 for an opaque picture.
    for (int32_t x = 0; x < 64; ++x) {
      ASSERT_EQ(0, std::memcmp(&expected[(size_t(row) * 64 + x) * 4], Pixel(b, x, row), 3)) << x << "," << row;
    }
  }
}

TEST(VLBitmap, TopDownFileIsStoredTheRightWayUp) {
  qeltest::TempDir dir;
  // Both row orders describe the same picture, so after loading they must give identical pixels
  // and a positive height.
  for (bool topDown : {false, true}) {
    const std::vector<uint8_t> file = MakeBmp(6, 4, topDown);
    ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("t.bmp"), file.data(), file.size()));
    TVLBitmap b(1, 1, 32);
    ASSERT_TRUE(Load(b, dir.File("t.bmp")));
    EXPECT_EQ(4, b.pHeader->biHeight);
    for (int32_t row = 0; row < 4; ++row) {
      for (int32_t x = 0; x < 6; ++x) {
        const uint8_t expected[4] = {uint8_t(x), uint8_t(row), 0x40, 0xFF};
        ASSERT_EQ(0, std::memcmp(expected, Pixel(b, x, row), 4)) << (topDown ? "top-down " : "bottom-up ") << x << ","
                                                                  << row;
      }
    }
  }
}

TEST(VLBitmap, RejectsFilesThatAreNotWhatTheySay) {
  qeltest::TempDir dir;
  const std::vector<uint8_t> good = MakeBmp(6, 4, false);
  struct TCase {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<TCase> cases;
  cases.push_back({"empty", {}});
  // Ten bytes end inside the 14-byte file header. The next case, 40 bytes, leaves 26 of the info
  // header's 40, and the one after lacks a single pixel byte.
  cases.push_back({"short file header", std::vector<uint8_t>(good.begin(), good.begin() + 10)});
  cases.push_back({"short info header", std::vector<uint8_t>(good.begin(), good.begin() + 40)});
  cases.push_back({"short pixels", std::vector<uint8_t>(good.begin(), good.end() - 1)});
  {
    std::vector<uint8_t> v = good;
    v[0] = 'P';
    cases.push_back({"not BM", v});
  }
  cases.push_back({"24-bit", MakeBmp(6, 4, false, 24)});
  {
    std::vector<uint8_t> v = good;
    Put32(v, 18, 100000);  // width far beyond the file
    cases.push_back({"lying width", v});
  }
  {
    std::vector<uint8_t> v = good;
    // At 24 bytes a row this height needs about 51 GB, so a size computed in 32 bits would wrap.
    Put32(v, 22, 0x7FFFFFFF);
    cases.push_back({"lying height", v});
  }
  {
    std::vector<uint8_t> v = good;
    // Its positive counterpart does not fit in int32_t, so plain negation cannot turn it into a
    // row count.
    Put32(v, 22, 0x80000000u);  // the most negative height
    cases.push_back({"lying top-down height", v});
  }
  {
    std::vector<uint8_t> v = good;
    Put32(v, 18, 0);
    cases.push_back({"zero width", v});
  }
  {
    std::vector<uint8_t> v = good;
    Put32(v, 22, 0);
    cases.push_back({"zero height", v});
  }
  {
    std::vector<uint8_t> v = good;
    // Reads as -16 when taken as the signed width.
    Put32(v, 18, 0xFFFFFFF0u);
    cases.push_back({"negative width", v});
  }
  {
    std::vector<uint8_t> v = good;
    Put32(v, 10, uint32_t(v.size()));  // bits start at the end of the file
    cases.push_back({"bits offset past the pixels", v});
  }
  {
    std::vector<uint8_t> v = good;
    Put32(v, 10, 0xFFFFFFF0u);
    cases.push_back({"bits offset far away", v});
  }
  for (const TCase& c : cases) {
    ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("bad.bmp"), c.bytes.data(), c.bytes.size()));
    TVLBitmap b(3, 3, 32);
    EXPECT_FALSE(Load(b, dir.File("bad.bmp"))) << c.what;
    // A refused file must still leave a usable header and bits. The size they then have is not
    // fixed here.
    ASSERT_NE(nullptr, b.pHeader) << c.what;
    ASSERT_NE(nullptr, b.pBits) << c.what;
  }
  TVLBitmap b(3, 3, 32);
  // Called directly, because Load returns before reaching LoadFromFile when the stream is null.
  EXPECT_FALSE(b.LoadFromFile(nullptr));
}

}  // namespace
