// A 32-bit pixel buffer (B, G, R, A bytes) with aligned rows, stored bottom-up: the first row in
// memory is the bottom row of the picture.
#pragma once
#include <cstdint>

class TVeyAlignedBitmap32 {
 public:
  // Stride = width x 4 rounded up to a multiple of the alignment (a power of two; every user passes 64).
  // When the stride or the block (stride x height, which must fit in 32 bits) cannot be had, the error is
  // logged and the bitmap is left empty: width, height and stride 0, pPixels a small valid block, and
  // IsAllocated() false. So nothing writes through a null pointer afterwards.
  TVeyAlignedBitmap32(uint32_t alignment, uint32_t width, uint32_t height);
  virtual ~TVeyAlignedBitmap32();
  TVeyAlignedBitmap32(const TVeyAlignedBitmap32&) = delete;
  TVeyAlignedBitmap32& operator=(const TVeyAlignedBitmap32&) = delete;

  // A new bitmap (caller owns) of the same alignment and size; the pixels are not copied.
  TVeyAlignedBitmap32* CreateSameSize() const;
  // Puts the source's top-left pixel at column x, row y counted from the top of this picture;
  // whatever falls outside this bitmap is clipped.
  void CopyFromBitmap(const TVeyAlignedBitmap32* source, uint32_t x, uint32_t y);
  // this = left x leftWeight + right x rightWeight per colour byte, clamped to 0..255 and truncated;
  // alpha bytes are left alone. All three bitmaps must have the same size (logged otherwise).
  void InterpolatePixelsUsingAlpha(const TVeyAlignedBitmap32* pLeftBitmap, const TVeyAlignedBitmap32* pRightBitmap,
                                   double rightWeight, double leftWeight);

  bool IsAllocated() const { return bAllocated; }

  uint32_t ui32Alignment;
  uint32_t ui32Width;
  uint32_t ui32Height;
  uint32_t ui32Stride;
  uint8_t* pPixels;

 private:
  bool bAllocated = false;
};
