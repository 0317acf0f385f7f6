#include "editing/objects/QelMovieOverlay.h"

#include <algorithm>
#include <cstring>

TQelMovieOverlay& TQelMovieOverlay::operator=(TQelMovieOverlay&& other) noexcept {
  if (this == &other) return *this;
  bPremultiplied = other.bPremultiplied;
  OverlayType = other.OverlayType;
  i32Left = other.i32Left;
  i32Top = other.i32Top;
  fScalingFactor = other.fScalingFactor;
  ui8Alpha = other.ui8Alpha;
  pBitmap = std::move(other.pBitmap);
  other.bPremultiplied = false;
  other.OverlayType = TQelMovieOverlayType_Movie;
  other.i32Left = 0;
  other.i32Top = 0;
  other.fScalingFactor = 1.0f;
  other.ui8Alpha = 255;
  return *this;
}

std::unique_ptr<TVeyAlignedBitmap32> TQelMovieOverlay::MakeBitmap(const uint8_t* pPixels, int32_t width,
                                                                  int32_t height, int32_t sourceStride) {
  // A size that is not positive, or nothing to copy, makes an empty picture, never a huge one.
  const bool bCopy = pPixels != nullptr && sourceStride > 0 && width > 0 && height > 0;
  auto bitmap = std::make_unique<TVeyAlignedBitmap32>(64, bCopy ? uint32_t(width) : 0, bCopy ? uint32_t(height) : 0);
  if (!bCopy || !bitmap->IsAllocated()) return bitmap;
  // Bytes a narrow source row does not give are drawn too: never leave them undefined.
  std::memset(bitmap->pPixels, 0, size_t(bitmap->ui32Stride) * bitmap->ui32Height);
  const size_t bytes = std::min<size_t>(bitmap->ui32Stride, size_t(sourceStride));
  for (uint32_t row = 0; row < bitmap->ui32Height; ++row)
    std::memcpy(bitmap->pPixels + size_t(row) * bitmap->ui32Stride, pPixels + size_t(row) * size_t(sourceStride),
                bytes);
  return bitmap;
}

void TQelMovieOverlay::CopyBitmap(const uint8_t* pPixels, int32_t width, int32_t height, int32_t sourceStride) {
  pBitmap = MakeBitmap(pPixels, width, height, sourceStride);
}
