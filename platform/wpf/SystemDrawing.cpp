/*
 * Keeps a zero-filled buffer of 4-byte pixels and lends out raw pointers into it. LockBits checks
 * its arguments, marks the whole bitmap as locked and describes the requested rectangle;
 * UnlockBits clears the mark. One lock can be held at a time, even for separate rectangles, and a
 * refused call leaves the lock state unchanged.
 */
#include "platform/wpf/SystemDrawing.h"

#include "platform/wpf/WpfInternal.h"

namespace System::Drawing {

Bitmap::Bitmap(int32_t width, int32_t height, Imaging::PixelFormat format) : width_(width), height_(height), format_(format) {
  if (format != Imaging::PixelFormat::Format32bppArgb) wpf_detail::ThrowArgument("Parameter is not valid: pixel format.", "format");
  if (width <= 0 || height <= 0 || uint64_t(width) * 4 * uint64_t(height) > wpf_detail::kMaxImageBytes)
    wpf_detail::ThrowArgument("Parameter is not valid: a bitmap of " + std::to_string(width) + " x " + std::to_string(height) + ".");
  stride_ = width * 4;
  pixels_.assign(size_t(stride_) * size_t(height), 0);
}

Imaging::BitmapData Bitmap::LockBits(const Rectangle& r, Imaging::ImageLockMode flags, Imaging::PixelFormat format) {
  if (flags != Imaging::ImageLockMode::ReadOnly && flags != Imaging::ImageLockMode::WriteOnly &&
      flags != Imaging::ImageLockMode::ReadWrite)
    wpf_detail::ThrowArgument("Parameter is not valid: lock mode.", "flags");
  if (format != format_) wpf_detail::ThrowArgument("Parameter is not valid: the bitmap's own format is locked.", "format");
  // The sums are made in 64 bits, since X + Width can overflow int32_t.
  if (r.X < 0 || r.Y < 0 || r.Width <= 0 || r.Height <= 0 || int64_t(r.X) + r.Width > width_ ||
      int64_t(r.Y) + r.Height > height_)
    wpf_detail::ThrowArgument("Parameter is not valid: the rectangle is not inside the bitmap.", "rect");
  if (locked_) wpf_detail::ThrowInvalidOperation("Bitmap region is already locked.");
  locked_ = true;
  Imaging::BitmapData d;
  d.Width = r.Width, d.Height = r.Height, d.Stride = stride_, d.PixelFormat = format_;
  // Nothing is copied, and Stride stays that of the full bitmap. At width 10, a rectangle at X 2,
  // Y 3 starts at byte 3 * 40 + 2 * 4 = 128.
  d.Scan0 = pixels_.data() + size_t(r.Y) * size_t(stride_) + size_t(r.X) * 4;
  return d;
}

void Bitmap::UnlockBits(const Imaging::BitmapData&) {
  if (!locked_) wpf_detail::ThrowInvalidOperation("The bitmap is not locked.");
  locked_ = false;
}

}  // namespace System::Drawing
