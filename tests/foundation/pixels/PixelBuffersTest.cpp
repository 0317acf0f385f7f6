#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/pixels/QelYUVImage.h"
#include "foundation/pixels/VeyAlignedBitmap32.h"

namespace {

// Pixel (x, y) of a bottom-up bitmap, y counted from the top of the picture.
uint8_t* At(TVeyAlignedBitmap32& b, uint32_t x, uint32_t y) {
  return b.pPixels + size_t(b.ui32Height - 1 - y) * b.ui32Stride + size_t(x) * 4;
}

void Fill(TVeyAlignedBitmap32& b, uint8_t value) {
  std::memset(b.pPixels, value, size_t(b.ui32Stride) * b.ui32Height);
}

TEST(VeyAlignedBitmap32, StrideIsRoundedToTheAlignment) {
  struct TCase {
    uint32_t alignment, width, stride;
  };
  const TCase cases[] = {{64, 10, 64}, {64, 16, 64}, {64, 17, 128}, {64, 1920, 7680}, {16, 3, 16}, {4, 3, 12}};
  for (const TCase& c : cases) {
    TVeyAlignedBitmap32 b(c.alignment, c.width, 3);
    EXPECT_TRUE(b.IsAllocated());
    EXPECT_EQ(c.stride, b.ui32Stride) << c.width << " at " << c.alignment;
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b.pPixels) % c.alignment);
    Fill(b, 0x11);  // the whole block is ours (ASan checks)
  }
}

TEST(VeyAlignedBitmap32, SizesThatDoNotFitFailCleanly) {
  struct TCase {
    uint32_t alignment, width, height;
  };
  // A width near 2^30 overflows a 32-bit stride; stride x height above 4 GiB; an alignment that is not a
  // power of two.
  const TCase cases[] = {{64, 1u << 30, 1}, {64, 0xFFFFFFFFu, 1}, {64, 65536, 65536}, {48, 10, 10}};
  for (const TCase& c : cases) {
    TVeyAlignedBitmap32 b(c.alignment, c.width, c.height);
    EXPECT_FALSE(b.IsAllocated()) << c.width << "x" << c.height;
    EXPECT_EQ(0u, b.ui32Width);
    EXPECT_EQ(0u, b.ui32Height);
    EXPECT_EQ(0u, b.ui32Stride);
    ASSERT_NE(nullptr, b.pPixels);
    // Operations on the empty bitmap do nothing rather than write through a bad pointer.
    TVeyAlignedBitmap32 source(64, 4, 4);
    Fill(source, 0x22);
    b.CopyFromBitmap(&source, 0, 0);
    b.InterpolatePixelsUsingAlpha(&b, &b, 0.5, 0.5);
    std::unique_ptr<TVeyAlignedBitmap32> same(b.CreateSameSize());
    EXPECT_EQ(0u, same->ui32Width);
    EXPECT_EQ(0u, same->ui32Height);
  }
}

TEST(VeyAlignedBitmap32, CreateSameSizeCopiesTheShapeOnly) {
  TVeyAlignedBitmap32 b(64, 17, 5);
  std::unique_ptr<TVeyAlignedBitmap32> c(b.CreateSameSize());
  EXPECT_EQ(64u, c->ui32Alignment);
  EXPECT_EQ(17u, c->ui32Width);
  EXPECT_EQ(5u, c->ui32Height);
  EXPECT_EQ(128u, c->ui32Stride);
  EXPECT_NE(b.pPixels, c->pPixels);
}

// Each case copies a source filled with its pixel's own coordinates and checks every target pixel:
// inside the placed rectangle it is the source pixel, elsewhere untouched.
TEST(VeyAlignedBitmap32, CopyFromBitmapPlacesFromTheTopAndClips) {
  struct TCase {
    uint32_t tw, th, sw, sh, x, y;
  };
  const TCase cases[] = {
      {8, 4, 4, 2, 2, 1},    // the documented case: rows 1 and 2, columns 2 to 5
      {8, 4, 4, 2, 0, 0},    // top-left corner
      {8, 4, 4, 2, 6, 3},    // hangs off the right and the bottom
      {8, 4, 10, 6, 0, 0},   // larger than the target
      {8, 4, 4, 2, 8, 0},    // starts past the right edge: nothing
      {8, 4, 4, 2, 0, 4},    // starts past the bottom: nothing
      {20, 9, 16, 3, 2, 3},  // centred smaller picture, strides differ
  };
  for (const TCase& c : cases) {
    TVeyAlignedBitmap32 target(64, c.tw, c.th);
    Fill(target, 0xEE);
    TVeyAlignedBitmap32 source(64, c.sw, c.sh);
    for (uint32_t y = 0; y < c.sh; ++y) {
      for (uint32_t x = 0; x < c.sw; ++x) {
        const uint8_t px[4] = {uint8_t(x), uint8_t(y), 0x55, 0xAA};
        std::memcpy(At(source, x, y), px, 4);
      }
    }
    target.CopyFromBitmap(&source, c.x, c.y);
    for (uint32_t y = 0; y < c.th; ++y) {
      for (uint32_t x = 0; x < c.tw; ++x) {
        const bool inside = x >= c.x && x < c.x + c.sw && y >= c.y && y < c.y + c.sh;
        const uint8_t expected[4] = {uint8_t(inside ? x - c.x : 0xEE), uint8_t(inside ? y - c.y : 0xEE),
                                     uint8_t(inside ? 0x55 : 0xEE), uint8_t(inside ? 0xAA : 0xEE)};
        ASSERT_EQ(0, std::memcmp(expected, At(target, x, y), 4))
            << "case " << (&c - cases) << " pixel " << x << "," << y;
      }
    }
  }
}

TEST(VeyAlignedBitmap32, InterpolateWeighsColourBytesAndKeepsAlpha) {
  struct TCase {
    uint8_t left, right;
    double rightWeight, leftWeight;
    uint8_t expected;
  };
  const TCase cases[] = {
      {255, 0, 0.5, 0.5, 127},  // 127.5 truncated
      {200, 200, 0.8, 0.8, 255},  // above 255 clamped
      {100, 50, 0.0, 1.0, 100},
      {100, 50, 1.0, 0.0, 50},
      {10, 20, -1.0, 0.5, 0},  // below 0 clamped
      {90, 30, 0.25, 0.75, 75},
  };
  for (const TCase& c : cases) {
    TVeyAlignedBitmap32 left(64, 3, 2), right(64, 3, 2), dest(64, 3, 2);
    Fill(left, c.left);
    Fill(right, c.right);
    Fill(dest, 0x33);
    dest.InterpolatePixelsUsingAlpha(&left, &right, c.rightWeight, c.leftWeight);
    for (uint32_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < 3; ++x) {
        const uint8_t* p = At(dest, x, y);
        EXPECT_EQ(c.expected, p[0]);
        EXPECT_EQ(c.expected, p[1]);
        EXPECT_EQ(c.expected, p[2]);
        EXPECT_EQ(0x33, p[3]) << "alpha is left alone";
      }
    }
  }
}

TEST(VeyAlignedBitmap32, InterpolateRefusesMismatchedSizes) {
  struct TCase {
    uint32_t lw, lh, rw, rh;
  };
  const TCase cases[] = {{4, 3, 4, 4}, {4, 4, 4, 3}, {3, 4, 4, 4}, {4, 4, 5, 4}};
  for (const TCase& c : cases) {
    TVeyAlignedBitmap32 left(64, c.lw, c.lh), right(64, c.rw, c.rh), dest(64, 4, 4);
    Fill(left, 200);
    Fill(right, 200);
    Fill(dest, 7);
    dest.InterpolatePixelsUsingAlpha(&left, &right, 0.5, 0.5);
    for (size_t i = 0; i < size_t(dest.ui32Stride) * dest.ui32Height; ++i) ASSERT_EQ(7, dest.pPixels[i]);
  }
  // Height 0 everywhere: nothing to write, nothing to complain about.
  TVeyAlignedBitmap32 a(64, 4, 0), b(64, 4, 0), d(64, 4, 0);
  d.InterpolatePixelsUsingAlpha(&a, &b, 0.5, 0.5);
  d.InterpolatePixelsUsingAlpha(nullptr, &b, 0.5, 0.5);
}

TEST(QelYUVImage, PlanesFollowEachOtherInOneZeroedBlock) {
  struct TCase {
    uint32_t w, h, ys, uvs;
    size_t uOffset, vOffset;
  };
  const TCase cases[] = {{6, 5, 6, 3, 30, 36}, {1920, 1080, 1920, 960, 1920u * 1080, 1920u * 1080 + 540u * 960},
                         {7, 1, 8, 4, 8, 8}};
  for (const TCase& c : cases) {
    TQelYUVImage img(c.w, c.h, c.ys, c.uvs);
    ASSERT_TRUE(img.IsAllocated());
    EXPECT_EQ(img.pBuffer, img.pY);
    EXPECT_EQ(c.uOffset, size_t(img.pU - img.pY));
    EXPECT_EQ(c.vOffset, size_t(img.pV - img.pY));
    const size_t size = size_t(c.h) * (c.ys + c.uvs);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(0, img.pBuffer[i]);
  }
}

TEST(QelYUVImage, TooLargeIsEmptyNotNull) {
  TQelYUVImage img(100000, 100000, 100000, 50000);
  EXPECT_FALSE(img.IsAllocated());
  EXPECT_EQ(0u, img.ui32Width);
  EXPECT_EQ(0u, img.ui32YStride);
  EXPECT_NE(nullptr, img.pY);
  EXPECT_NE(nullptr, img.pV);
}

TEST(QelUYVYImage, ZeroedBlockOfHeightTimesStride) {
  TQelUYVYImage img(6, 4, 12);
  ASSERT_TRUE(img.IsAllocated());
  for (size_t i = 0; i < 48; ++i) ASSERT_EQ(0, img.pBuffer[i]);
  TQelUYVYImage huge(1u << 20, 1u << 20, 1u << 21);
  EXPECT_FALSE(huge.IsAllocated());
  EXPECT_EQ(0u, huge.ui32Stride);
  EXPECT_NE(nullptr, huge.pBuffer);
}

}  // namespace
