// Feeds arbitrary bytes to the BMP loader as a stream. A load that succeeds must hold exactly the file's
// pixels, the right way up, and must save to a file that loads back to the same pixels; a load that fails
// must leave a usable bitmap. No GDI object may outlive its bitmap.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/pixels/VLBitmap.h"
#include "platform/gdi/GdiApi.h"

namespace {

uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void Check(bool ok) {
  if (!ok) std::abort();
}

// A stream over the input; fmemopen needs a mutable buffer, and a zero-length one stands for an empty file.
FILE* OpenBytes(const uint8_t* data, size_t size) {
  static uint8_t empty[1];
  if (size == 0) {
    FILE* f = fmemopen(empty, 1, "rb");
    if (f) std::fgetc(f);  // at the end: nothing to read
    return f;
  }
  return fmemopen(const_cast<uint8_t*>(data), size, "rb");
}

constexpr int32_t kStartWidth = 2, kStartHeight = 2;
constexpr uint8_t kStartFill = 0x5A;

void CheckLoaded(const TVLBitmap& b, const uint8_t* data, size_t size) {
  Check(size >= 54 && b.pHeader && b.pBits);
  const int32_t width = int32_t(LE32(data + 18));
  const int32_t height = int32_t(LE32(data + 22));
  const bool topDown = height < 0;
  const int64_t rows = topDown ? -int64_t(height) : int64_t(height);
  const uint32_t offset = LE32(data + 10);
  Check(b.pHeader->biWidth == width && int64_t(b.pHeader->biHeight) == rows && b.pHeader->biBitCount == 32);
  const uint64_t rowBytes = uint64_t(width) * 4;
  Check(uint64_t(b.pHeader->biSizeImage) == rowBytes * uint64_t(rows));
  Check(uint64_t(offset) + b.pHeader->biSizeImage <= size);
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t stored = topDown ? rows - 1 - r : r;  // our rows are bottom-up
    Check(std::memcmp(b.pBits + size_t(r * rowBytes), data + offset + size_t(stored * rowBytes), rowBytes) == 0);
  }
}

void CheckSavedAndReloaded(const TVLBitmap& b) {
  char* saved = nullptr;
  size_t savedSize = 0;
  FILE* out = open_memstream(&saved, &savedSize);
  if (!out) return;
  const bool wrote = b.SaveToFile(out);
  std::fclose(out);
  Check(wrote && savedSize == 54 + size_t(b.pHeader->biSizeImage));
  FILE* in = fmemopen(saved, savedSize, "rb");
  if (in) {
    TVLBitmap again(1, 1, 32);
    Check(again.LoadFromFile(in));
    std::fclose(in);
    Check(again.pHeader->biWidth == b.pHeader->biWidth && again.pHeader->biHeight == b.pHeader->biHeight &&
          again.pHeader->biSizeImage == b.pHeader->biSizeImage &&
          std::memcmp(again.pBits, b.pBits, b.pHeader->biSizeImage) == 0);
  }
  std::free(saved);
}

void CheckFailed(const TVLBitmap& b) {
  Check(b.pHeader && b.pBits && b.pHeader->biBitCount == 32);
  // Either untouched, or the one-pixel bitmap a failed load leaves.
  if (b.pHeader->biWidth == kStartWidth && b.pHeader->biHeight == kStartHeight) {
    for (uint32_t i = 0; i < b.pHeader->biSizeImage; ++i) Check(b.pBits[i] == kStartFill);
  } else {
    Check(b.pHeader->biWidth == 1 && b.pHeader->biHeight == 1 && b.pHeader->biSizeImage == 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t liveBefore = GdiLiveObjectCount();
  {
    FILE* in = OpenBytes(data, size);
    if (!in) return 0;
    TVLBitmap b(kStartWidth, kStartHeight, 32);
    Check(b.pHeader && b.pBits);
    std::memset(b.pBits, kStartFill, b.pHeader->biSizeImage);
    const bool loaded = b.LoadFromFile(in);
    std::fclose(in);
    if (loaded) {
      CheckLoaded(b, data, size);
      CheckSavedAndReloaded(b);
    } else {
      CheckFailed(b);
    }
  }
  Check(GdiLiveObjectCount() == liveBefore);
  return 0;
}
