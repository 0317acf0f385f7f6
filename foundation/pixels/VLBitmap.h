// A DIB section in a memory device context, with 32-bit BMP load and save. The frame bitmap that the
// player, the renderers and image objects pass around (shared through std::shared_ptr where shared).
#pragma once
#include <cstdint>
#include <cstdio>

#include "platform/gdi/GdiApi.h"

class TVLBitmap {
 public:
  // Creates a memory context from a "DISPLAY" context and then the section. When a context cannot be
  // created the bitmap stays empty: pHeader and pBits null.
  TVLBitmap(int32_t width, int32_t height, uint32_t bitsPerPixel);
  ~TVLBitmap();
  TVLBitmap(const TVLBitmap&) = delete;
  TVLBitmap& operator=(const TVLBitmap&) = delete;

  // Replaces the section. A section that cannot be created becomes a 1 x 1, 32-bit one. The kept header
  // always holds the positive height (a negative height gives top-down rows).
  void Create(int32_t width, int32_t height, uint32_t bitsPerPixel);
  // Reads a 32-bit BMP into a new section with bottom-up rows (a top-down file is turned the right way
  // up). False for a null stream, a file that is not a 32-bit BMP, sizes the file cannot hold, or a short
  // read; the bitmap then keeps what it had before only when the header was already rejected.
  bool LoadFromFile(FILE* file);
  // Writes the 14-byte file header, the 40-byte header and biSizeImage bytes; true when all was written.
  bool SaveToFile(FILE* file) const;

  HDC hMemoryDC = nullptr;
  HBITMAP hBitmap = nullptr;
  HGDIOBJ hOldObject = nullptr;
  BITMAPINFOHEADER* pHeader = nullptr;
  uint32_t ui32HeaderSize = 0;
  uint8_t* pBits = nullptr;

 private:
  void Release();
};
