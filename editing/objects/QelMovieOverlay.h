// Overlays: pictures the host places over the movie (movie pass, frame pixels) or over the whole
// window (window pass), each with its own copy of the pixels.
#pragma once
#include <cstdint>
#include <memory>

#include "foundation/pixels/VeyAlignedBitmap32.h"

enum TQelMovieOverlayType : uint32_t {
  TQelMovieOverlayType_Movie = 0,
  TQelMovieOverlayType_Window = 1,
};

class TQelMovieOverlay {
 public:
  TQelMovieOverlay() = default;
  // Moving hands over the bitmap and leaves the source with the values of a new overlay.
  TQelMovieOverlay(TQelMovieOverlay&& other) noexcept { *this = std::move(other); }
  TQelMovieOverlay& operator=(TQelMovieOverlay&& other) noexcept;
  TQelMovieOverlay(const TQelMovieOverlay&) = delete;
  TQelMovieOverlay& operator=(const TQelMovieOverlay&) = delete;

  // A new bitmap of width x height (rows of width x 4 rounded up to 64 bytes) holding a copy of the
  // rows, in their order, bytes a narrow source row lacks zero; the old bitmap is deleted. No pixels, a
  // size or a source stride that is not positive give an empty (0 x 0) bitmap.
  void CopyBitmap(const uint8_t* pPixels, int32_t i32Width, int32_t i32Height, int32_t i32SourceStride);
  static std::unique_ptr<TVeyAlignedBitmap32> MakeBitmap(const uint8_t* pPixels, int32_t i32Width,
                                                         int32_t i32Height, int32_t i32SourceStride);

  bool bPremultiplied = false;
  TQelMovieOverlayType OverlayType = TQelMovieOverlayType_Movie;
  int32_t i32Left = 0;
  int32_t i32Top = 0;
  float fScalingFactor = 1.0f;
  uint8_t ui8Alpha = 255;
  std::unique_ptr<TVeyAlignedBitmap32> pBitmap;
};
