/*
 * Owns one aligned block of 32-bit pixels and offers clipped copying and weighted blending between
 * such blocks. The constructor settles stride and size in 64 bits before allocating, and on
 * failure leaves zero sizes, which make the row loops of the other methods do nothing. Both pixel
 * operations step through rows by each bitmap's own stride, so bitmaps of different alignment can
 * be combined.
 */
#include "foundation/pixels/VeyAlignedBitmap32.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/log/LogClient.h"

namespace {

// The block handed to an empty bitmap, so its pixel pointer is never null.
constexpr size_t kEmptyBlock = 64;

// Clearing the lowest set bit leaves zero only for a power of two: 64 & 63 is 0, but 48 & 47 is
// 32.
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint8_t ClampToByte(double v) {
  // NaN lands on 0 as well.
  if (!(v > 0.0)) return 0;
  // The range is checked before the cast because converting an out-of-range double to an integer
  // is undefined.
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(v);
}

}  // namespace

TVeyAlignedBitmap32::TVeyAlignedBitmap32(uint32_t alignment, uint32_t width, uint32_t height)
    : ui32Alignment(alignment), ui32Width(width), ui32Height(height), ui32Stride(0), pPixels(nullptr) {
  // An alignment that is not a power of two becomes 0, which skips the allocation and leads to the
  // failure path.
  const uint64_t align = IsPowerOfTwo(alignment) ? alignment : 0;
  uint64_t stride = uint64_t(width) * 4;
  // Width 100 at alignment 64 gives 400 bytes, rounded up to 7 x 64 = 448.
  if (align != 0 && stride % align != 0) stride = (stride / align + 1) * align;
  const uint64_t size = stride * uint64_t(height);
  if (align != 0 && stride <= 0xFFFFFFFFu && size <= 0xFFFFFFFFu) {
    const uint64_t allocAlign = std::max<uint64_t>(align, sizeof(void*));
    // The block size is kept a nonzero multiple of the alignment, as aligned_alloc expects; an
    // empty picture still gets one unit and counts as allocated. The pixels start out
    // uninitialised.
    const uint64_t allocSize = std::max<uint64_t>((size + allocAlign - 1) / allocAlign * allocAlign, allocAlign);
    pPixels = static_cast<uint8_t*>(std::aligned_alloc(size_t(allocAlign), size_t(allocSize)));
  }
  if (pPixels) {
    ui32Stride = uint32_t(stride);
    bAllocated = true;
    return;
  }
  LogError("TVeyAlignedBitmap32 unable to allocate %u x %u pixels, alignment %u", width, height, alignment);
  ui32Width = 0;
  ui32Height = 0;
  pPixels = static_cast<uint8_t*>(std::aligned_alloc(kEmptyBlock, kEmptyBlock));
  if (pPixels) std::memset(pPixels, 0, kEmptyBlock);
}

TVeyAlignedBitmap32::~TVeyAlignedBitmap32() { std::free(pPixels); }

TVeyAlignedBitmap32* TVeyAlignedBitmap32::CreateSameSize() const {
  return new TVeyAlignedBitmap32(ui32Alignment, ui32Width, ui32Height);
}

void TVeyAlignedBitmap32::CopyFromBitmap(const TVeyAlignedBitmap32* source, uint32_t x, uint32_t y) {
  if (!source || !pPixels || !source->pPixels || x >= ui32Width || y >= ui32Height) return;
  // The check above ensures x is below the width, so the subtraction cannot wrap. A source 50 wide
  // placed at x = 80 in a width of 100 copies 20 columns.
  const uint32_t columns = std::min(source->ui32Width, ui32Width - x);
  const uint32_t rows = std::min(source->ui32Height, ui32Height - y);
  const size_t bytes = size_t(columns) * 4;
  // Rows are bottom-up: the source's top row (its last in memory) goes to our row y from the top.
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* from = source->pPixels + size_t(source->ui32Height - 1 - r) * source->ui32Stride;
    // In a bitmap 10 rows high, y = 2 puts the source's top row in memory row 7, and later rows go
    // downwards from there.
    uint8_t* to = pPixels + size_t(ui32Height - y - 1 - r) * ui32Stride + size_t(x) * 4;
    std::memmove(to, from, bytes);
  }
}

void TVeyAlignedBitmap32::InterpolatePixelsUsingAlpha(const TVeyAlignedBitmap32* pLeftBitmap,
                                                      const TVeyAlignedBitmap32* pRightBitmap, double rightWeight,
                                                      double leftWeight) {
  static const char* const kName = "TVeyAlignedBitmap32::InterpolatePixelsUsingAlpha";
  if (!pLeftBitmap || !pRightBitmap) {
    LogError("%s no source bitmap", kName);
    return;
  }
  if (ui32Height != pLeftBitmap->ui32Height) {
    LogError("%s ui32Height != pLeftBitmap->ui32Height %d %d", kName, ui32Height, pLeftBitmap->ui32Height);
    return;
  }
  if (ui32Height != pRightBitmap->ui32Height) {
    LogError("%s ui32Height != pRightBitmap->ui32Height %d %d", kName, ui32Height, pRightBitmap->ui32Height);
    return;
  }
  if (ui32Width != pLeftBitmap->ui32Width) {
    LogError("%s ui32Width != pLeftBitmap->ui32Width %d %d", kName, ui32Width, pLeftBitmap->ui32Width);
    return;
  }
  if (ui32Width != pRightBitmap->ui32Width) {
    LogError("%s ui32Width != pRightBitmap->ui32Width %d %d", kName, ui32Width, pRightBitmap->ui32Width);
    return;
  }
  for (uint32_t row = 0; row < ui32Height; ++row) {
    uint8_t* d = pPixels + size_t(row) * ui32Stride;
    const uint8_t* l = pLeftBitmap->pPixels + size_t(row) * pLeftBitmap->ui32Stride;
    const uint8_t* r = pRightBitmap->pPixels + size_t(row) * pRightBitmap->ui32Stride;
    for (uint32_t px = 0; px < ui32Width; ++px, d += 4, l += 4, r += 4) {
      // Weights 0.25 left and 0.75 right turn 200 and 100 into 125. The weights need not add up to
      // 1, since the clamp catches the excess. Each byte is read before it is written, so the
      // destination may also be one of the sources.
      for (int c = 0; c < 3; ++c) d[c] = ClampToByte(double(l[c]) * leftWeight + double(r[c]) * rightWeight);
    }
  }
}
