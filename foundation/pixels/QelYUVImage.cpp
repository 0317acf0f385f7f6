/*
 * Gives two frame types one zeroed heap block each, obtained in the constructor and freed in the
 * destructor. The constructors hand a 64-bit size to AllocateZeroed; on null they log the request,
 * then clear the sizes and switch to EmptyBlock, so loops bounded by those sizes touch nothing.
 * bAllocated tells the two outcomes apart.
 */
#include "foundation/pixels/QelYUVImage.h"

#include <cstdlib>

#include "foundation/log/LogClient.h"

namespace {

constexpr size_t kEmptyBlock = 64;

// A zeroed block of size bytes, or null when the size does not fit in 32 bits or cannot be had.
uint8_t* AllocateZeroed(uint64_t size) {
  if (size > 0xFFFFFFFFu) return nullptr;
  // A size of 0 still asks for one byte, because calloc may return null for 0 and the constructors
  // would take that as failure.
  return static_cast<uint8_t*>(std::calloc(size ? size_t(size) : 1, 1));
}

uint8_t* EmptyBlock() { return static_cast<uint8_t*>(std::calloc(kEmptyBlock, 1)); }

}  // namespace

TQelYUVImage::TQelYUVImage(uint32_t width, uint32_t height, uint32_t yStride, uint32_t uvStride)
    : ui32Width(width), ui32Height(height), ui32YStride(yStride), ui32UVStride(uvStride) {
  pBuffer = AllocateZeroed(uint64_t(height) * (uint64_t(yStride) + uvStride));
  if (pBuffer) {
    bAllocated = true;
    pY = pBuffer;
    pU = pY + size_t(height) * yStride;
    // With height 480 and strides 640 and 320, U starts at 307200 and V at 384000, in a block of
    // 460800 bytes.
    pV = pU + size_t(height / 2) * uvStride;
    return;
  }
  LogError("TQelYUVImage unable to allocate %u x %u, strides %u %u", width, height, yStride, uvStride);
  ui32Width = ui32Height = ui32YStride = ui32UVStride = 0;
  pBuffer = EmptyBlock();
  pY = pU = pV = pBuffer;
}

TQelYUVImage::~TQelYUVImage() { std::free(pBuffer); }

TQelUYVYImage::TQelUYVYImage(uint32_t width, uint32_t height, uint32_t stride)
    : ui32Width(width), ui32Height(height), ui32Stride(stride) {
  pBuffer = AllocateZeroed(uint64_t(height) * stride);
  if (pBuffer) {
    bAllocated = true;
    return;
  }
  LogError("TQelUYVYImage unable to allocate %u x %u, stride %u", width, height, stride);
  ui32Width = ui32Height = ui32Stride = 0;
  pBuffer = EmptyBlock();
}

TQelUYVYImage::~TQelUYVYImage() { std::free(pBuffer); }
