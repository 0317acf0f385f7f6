// The System.Drawing pieces the wrapper uses: Size, Rectangle, and a 32-bit ARGB Bitmap in plain memory
// whose pixels are reached through LockBits, as GDI+ lays them out (B, G, R, A bytes, rows top-down, stride
// width * 4).
#pragma once
#include <cstdint>
#include <vector>

#include "platform/win32/Win32Types.h"

namespace System::Drawing {

struct Size {
  int32_t Width = 0, Height = 0;
  friend constexpr bool operator==(const Size&, const Size&) = default;
};

struct Rectangle {
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
  friend constexpr bool operator==(const Rectangle&, const Rectangle&) = default;
};

namespace Imaging {

enum class PixelFormat : int32_t { Format32bppArgb = 0x0026200A };

enum class ImageLockMode : int32_t { ReadOnly = 1, WriteOnly = 2, ReadWrite = 3 };

struct BitmapData {
  int32_t Width = 0, Height = 0, Stride = 0;
  Imaging::PixelFormat PixelFormat = Imaging::PixelFormat::Format32bppArgb;
  void* Scan0 = nullptr;
};

}  // namespace Imaging

// New bitmaps are transparent black. Sizes that are not positive, or past 2^31 - 1 bytes of pixels, throw
// ArgumentException ("Parameter is not valid.", as GDI+ answers).
class QEL_EXPORT Bitmap {
 public:
  Bitmap(int32_t width, int32_t height, Imaging::PixelFormat format);
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  Imaging::PixelFormat GetPixelFormat() const { return format_; }

  // Scan0 points at the rectangle's first pixel; the stride is the bitmap's. A rectangle outside the bitmap or
  // empty, or an unknown mode, throws ArgumentException; a second lock before UnlockBits throws
  // InvalidOperationException ("Bitmap region is already locked.").
  Imaging::BitmapData LockBits(const Rectangle& rect, Imaging::ImageLockMode flags, Imaging::PixelFormat format);
  // Throws InvalidOperationException when nothing is locked.
  void UnlockBits(const Imaging::BitmapData& data);

 private:
  int32_t width_, height_, stride_;
  Imaging::PixelFormat format_;
  std::vector<uint8_t> pixels_;
  bool locked_ = false;
};

}  // namespace System::Drawing
