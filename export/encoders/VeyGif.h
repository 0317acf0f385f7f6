// Writes an animated GIF frame by frame through the GDI+ layer: the first frame carries the
// multi-frame file, later frames are added to it, Finalize completes it.
#pragma once
#include <cstdint>
#include <string>

#include "platform/gdiplus/GdiPlus.h"

class TVeyGif {
 public:
  // Starts GDI+ and finds its GIF encoder; creates no file.
  TVeyGif(const std::u16string& fileName, uint32_t width, uint32_t height, bool bAnimated, bool bLooped,
          uint32_t frameDelayMs, uint32_t frameCount);
  virtual ~TVeyGif();
  TVeyGif(const TVeyGif&) = delete;
  TVeyGif& operator=(const TVeyGif&) = delete;

  bool AddFrame(const uint8_t* pixels, int width, int height, int stride, bool bFlip);
  // Writes the frame added last once more (a picture that fills several frame slots).
  bool AddFrameAgain();
  bool Finalize();
  bool CopyBufferTo8bppBitmap(const uint8_t* pixels, int width, int height, int stride, int gifWidth, int gifHeight,
                              Gdiplus::GpBitmap*& slot, bool bFlip);
  static int GetEncoderClsid(const char16_t* mimeType, Gdiplus::CLSID* clsid);

  // Most entries the frame-delay table gets; later frames keep the last entry's delay.
  static constexpr uint32_t kMaxDelayEntries = 1u << 20;

  uintptr_t GdiplusToken = 0;
  bool bFirstFrame = true;
  bool bAnimated;
  bool bLooped;
  uint32_t ui32FrameDelayMs;
  uint32_t ui32FrameCount;
  uint32_t ui32Width;
  uint32_t ui32Height;
  std::u16string wsFileName;
  Gdiplus::GpBitmap* pFirstImage = nullptr;
  Gdiplus::GpBitmap* pNextImage = nullptr;
  Gdiplus::GpBitmap* pSourceImage = nullptr;
  bool bUsable = false;
  Gdiplus::CLSID GifEncoderClsid{};
};
