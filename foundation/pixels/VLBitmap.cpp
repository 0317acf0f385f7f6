/*
 * Keeps a GDI bitmap section selected into its own memory device context, beside a heap copy of
 * its header, and moves 32-bit pictures between it and BMP streams. Create is the one place that
 * builds a section, and it first calls Release, so earlier pixel pointers die with each call.
 * LoadFromFile validates the headers, then lets Create replace the section and reads straight into
 * its pixels; SaveToFile writes from the same header and pixels.
 */
#include "foundation/pixels/VLBitmap.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/window/WindowApi.h"

namespace {

constexpr uint16_t kBitmapType = 19778;  // "BM"
constexpr uint32_t kFileHeaderSize = 14;
// The smallest picture, 1 x 1, takes 14 + 40 + 4 = 58 bytes, exactly what the two header reads
// consume.
constexpr uint32_t kInfoReadSize = 44;  // the header and one colour entry, as the file is read

uint32_t ReadLE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t ReadLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void WriteLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Size of the stream, or -1 when it cannot be told (a pipe); the position is kept.
int64_t StreamSize(FILE* file) {
  const long here = std::ftell(file);
  if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file);
  std::fseek(file, here, SEEK_SET);
  return end;
}

}  // namespace

TVLBitmap::TVLBitmap(int32_t width, int32_t height, uint32_t bitsPerPixel) {
  HDC display = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  if (!display) return;
  // The display context only serves as a model for the memory context, so it is deleted whether or
  // not that succeeds.
  hMemoryDC = CreateCompatibleDC(display);
  if (hMemoryDC) Create(width, height, bitsPerPixel);
  DeleteDC(display);
}

TVLBitmap::~TVLBitmap() {
  Release();
  if (hMemoryDC) DeleteDC(hMemoryDC);
}

void TVLBitmap::Release() {
  // GDI does not delete a bitmap that is still selected into a context, so the old object goes
  // back in first.
  if (hOldObject && hMemoryDC) SelectObject(hMemoryDC, hOldObject);
  hOldObject = nullptr;
  if (hBitmap) DeleteObject(hBitmap);
  hBitmap = nullptr;
  pBits = nullptr;
  std::free(pHeader);
  pHeader = nullptr;
  ui32HeaderSize = 0;
}

void TVLBitmap::Create(int32_t width, int32_t height, uint32_t bitsPerPixel) {
  Release();
  pHeader = static_cast<BITMAPINFOHEADER*>(std::calloc(1, sizeof(BITMAPINFOHEADER)));
  if (!pHeader) return;
  ui32HeaderSize = sizeof(BITMAPINFOHEADER);
  const int64_t rows = height < 0 ? -int64_t(height) : int64_t(height);
  // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3 words, so 12
  // bytes.
  const uint64_t rowBytes = (uint64_t(bitsPerPixel) * uint64_t(uint32_t(width)) + 31) / 32 * 4;
  pHeader->biSize = sizeof(BITMAPINFOHEADER);
  pHeader->biWidth = width;
  pHeader->biHeight = height;
  pHeader->biPlanes = 1;
  pHeader->biBitCount = WORD(bitsPerPixel);
  pHeader->biCompression = BI_RGB;
  pHeader->biSizeImage = DWORD(uint64_t(rows) * rowBytes);
  pHeader->biClrUsed = 0;

  BITMAPINFO info{};
  // The section is made from a copy taken while the height still has its sign, which decides the
  // row order; the kept header turns positive only after success.
  info.bmiHeader = *pHeader;
  void* bits = nullptr;
  const bool sane = bitsPerPixel <= 0xFFFF && width > 0 && rows > 0;
  hBitmap = sane ? CreateDIBSection(hMemoryDC, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  if (!hBitmap) {
    // Excluding the 1 x 1, 32-bit request stops the recursion: if even that fails, the bitmap
    // stays empty.
    const bool fallback = !(width == 1 && height == 1 && bitsPerPixel == 32);
    Release();
    if (fallback) Create(1, 1, 32);
    return;
  }
  pBits = static_cast<uint8_t*>(bits);
  if (hMemoryDC) hOldObject = SelectObject(hMemoryDC, hBitmap);
  pHeader->biHeight = height < 0 ? -height : height;
}

bool TVLBitmap::LoadFromFile(FILE* file) {
  if (!file) return false;
  uint8_t fileHeader[kFileHeaderSize];
  if (std::fread(fileHeader, 1, sizeof(fileHeader), file) != sizeof(fileHeader)) return false;
  if (ReadLE16(fileHeader) != kBitmapType) return false;
  const uint32_t bitsOffset = ReadLE32(fileHeader + 10);
  uint8_t info[kInfoReadSize];
  if (std::fread(info, 1, sizeof(info), file) != sizeof(info)) return false;
  BITMAPINFOHEADER h;
  std::memcpy(&h, info, sizeof(h));
  if (h.biBitCount != 32) return false;

  // Sizes come from the file: check them against each other and the file before touching anything.
  const bool topDown = h.biHeight < 0;
  const int64_t rows = topDown ? -int64_t(h.biHeight) : int64_t(h.biHeight);
  if (h.biWidth <= 0 || rows == 0) return false;
  const uint64_t rowBytes = uint64_t(h.biWidth) * 4;
  const uint64_t bytes = rowBytes * uint64_t(rows);
  // This limit also makes the later cast of rows to 32 bits lossless, as each row has at least 4
  // bytes.
  if (bytes > 0x7FFFFFFFu) return false;
  if (bitsOffset < kFileHeaderSize + sizeof(BITMAPINFOHEADER)) return false;
  const int64_t fileSize = StreamSize(file);
  // A 100 x 50 picture at offset 54 needs 20054 bytes. When the size is unknown the check is
  // skipped and a short read is caught below.
  if (fileSize >= 0 && uint64_t(bitsOffset) + bytes > uint64_t(fileSize)) return false;

  Create(h.biWidth, int32_t(rows), 32);
  // Non-null pixels do not prove success, since Create may have fallen back to 1 x 1; reading the
  // full byte count into that would overrun it, hence the size comparison.
  if (!pBits || !pHeader || pHeader->biWidth != h.biWidth || int64_t(pHeader->biHeight) != rows) {
    Create(1, 1, 32);
    return false;
  }
  if (std::fseek(file, long(bitsOffset), SEEK_SET) != 0) {
    Create(1, 1, 32);
    return false;
  }
  bool complete = true;
  if (!topDown) {
    complete = std::fread(pBits, 1, size_t(bytes), file) == size_t(bytes);
  } else {
    // Our sections are bottom-up: the file's first row is the picture's top, our last row.
    for (int64_t r = 0; r < rows && complete; ++r) {
      // With 3 rows of 16 bytes, the file's first row lands at offset 32 and its last at 0.
      uint8_t* to = pBits + size_t(rows - 1 - r) * size_t(rowBytes);
      complete = std::fread(to, 1, size_t(rowBytes), file) == size_t(rowBytes);
    }
  }
  if (!complete) {
    Create(1, 1, 32);
    return false;
  }
  return true;
}

bool TVLBitmap::SaveToFile(FILE* file) const {
  if (!file || !pHeader || !pBits) return false;
  uint8_t fileHeader[kFileHeaderSize] = {'B', 'M'};
  // For a 1 x 1, 32-bit bitmap this is 4 + 40 + 14 = 58, with the pixels at offset 54.
  WriteLE32(fileHeader + 2, pHeader->biSizeImage + uint32_t(sizeof(BITMAPINFOHEADER)) + kFileHeaderSize);
  WriteLE32(fileHeader + 10, uint32_t(sizeof(BITMAPINFOHEADER)) + kFileHeaderSize);
  if (std::fwrite(fileHeader, 1, sizeof(fileHeader), file) != sizeof(fileHeader)) return false;
  if (std::fwrite(pHeader, 1, sizeof(BITMAPINFOHEADER), file) != sizeof(BITMAPINFOHEADER)) return false;
  return std::fwrite(pBits, 1, pHeader->biSizeImage, file) == pHeader->biSizeImage;
}
