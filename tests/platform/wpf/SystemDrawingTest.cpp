// System.Drawing's 32-bit ARGB bitmap as the player facade fills it: GDI+'s memory layout and lock rules.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/wpf/SystemDrawing.h"
#include "tests/platform/wpf/WpfTestUtil.h"

using namespace System::Drawing;
using wpftest::ThrownKind;

namespace {

constexpr auto kArgb = Imaging::PixelFormat::Format32bppArgb;

TEST(DrawingBitmap, PixelsAreTopDownRowsOfWidthTimesFourBytes) {
  Bitmap b(5, 3, kArgb);
  EXPECT_EQ(b.Width(), 5);
  EXPECT_EQ(b.Height(), 3);
  EXPECT_EQ(b.GetPixelFormat(), kArgb);
  // A lock over the whole bitmap gives a stride of 5 * 4 = 20, so its 3 rows take the 60 bytes
  // that the loops below walk.
  Imaging::BitmapData all = b.LockBits(Rectangle{0, 0, 5, 3}, Imaging::ImageLockMode::ReadWrite, kArgb);
  EXPECT_EQ(all.Stride, 20);
  EXPECT_EQ(all.Width, 5);
  EXPECT_EQ(all.Height, 3);
  auto* p = static_cast<uint8_t*>(all.Scan0);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(p[i], 0) << "new bitmaps are transparent black";
  // Each byte gets its own offset as its value, so the second lock can tell from one byte where
  // its Scan0 points: row 1, pixel 2 must read 20 + 8 = 28.
  for (int i = 0; i < 60; ++i) p[i] = uint8_t(i);
  b.UnlockBits(all);
  // A part of it starts at its first pixel, with the bitmap's stride.
  Imaging::BitmapData part = b.LockBits(Rectangle{2, 1, 3, 2}, Imaging::ImageLockMode::ReadOnly, kArgb);
  EXPECT_EQ(part.Stride, 20);
  EXPECT_EQ(static_cast<uint8_t*>(part.Scan0)[0], 20 + 8);
  EXPECT_EQ(static_cast<uint8_t*>(part.Scan0)[20], 40 + 8);
  b.UnlockBits(part);
}

TEST(DrawingBitmap, BadSizesAndLocksAreRefused) {
  EXPECT_EQ(ThrownKind([] { Bitmap(0, 3, kArgb); }), "Argument");
  EXPECT_EQ(ThrownKind([] { Bitmap(3, -1, kArgb); }), "Argument");
  // Both sides are positive, but 40000 * 40000 * 4 is 6.4 billion bytes, more than a signed 32-bit
  // size can hold.
  EXPECT_EQ(ThrownKind([] { Bitmap(40000, 40000, kArgb); }), "Argument");
  Bitmap b(4, 4, kArgb);
  const auto rw = Imaging::ImageLockMode::ReadWrite;
  EXPECT_EQ(ThrownKind([&] { b.LockBits(Rectangle{0, 0, 5, 4}, rw, kArgb); }), "Argument");
  EXPECT_EQ(ThrownKind([&] { b.LockBits(Rectangle{-1, 0, 2, 2}, rw, kArgb); }), "Argument");
  EXPECT_EQ(ThrownKind([&] { b.LockBits(Rectangle{0, 0, 0, 4}, rw, kArgb); }), "Argument");
  EXPECT_EQ(ThrownKind([&] { b.LockBits(Rectangle{0, 0, 4, 4}, Imaging::ImageLockMode(7), kArgb); }), "Argument");
  // Unlocking with no lock held is an error of state, so the kind differs from the bad rectangles
  // above.
  EXPECT_EQ(ThrownKind([&] { b.UnlockBits({}); }), "InvalidOperation");
  const Imaging::BitmapData d = b.LockBits(Rectangle{0, 0, 4, 4}, rw, kArgb);
  // This rectangle is valid, so the refusal comes from the lock still held on the bitmap.
  EXPECT_EQ(ThrownKind([&] { b.LockBits(Rectangle{0, 0, 1, 1}, rw, kArgb); }), "InvalidOperation");
  b.UnlockBits(d);
}

}  // namespace
