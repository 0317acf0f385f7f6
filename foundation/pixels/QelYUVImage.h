// Planar 4:2:0 frame (Y, then U, then V; top-down rows) and packed 4:2:2 frame, both zero-filled.
#pragma once
#include <cstdint>

class TQelYUVImage {
 public:
  // Block of height x (Y stride + UV stride) bytes: pU at height x Y stride, pV (height / 2) x UV stride
  // after pU. When the block cannot be had (or its size does not fit in 32 bits) the error is logged and
  // the image is empty: sizes and strides 0, the plane pointers at a small zeroed block.
  TQelYUVImage(uint32_t width, uint32_t height, uint32_t yStride, uint32_t uvStride);
  virtual ~TQelYUVImage();
  TQelYUVImage(const TQelYUVImage&) = delete;
  TQelYUVImage& operator=(const TQelYUVImage&) = delete;

  bool IsAllocated() const { return bAllocated; }

  uint32_t ui32Width;
  uint32_t ui32Height;
  uint32_t ui32YStride;
  uint32_t ui32UVStride;
  uint8_t* pBuffer;
  uint8_t* pY;
  uint8_t* pU;
  uint8_t* pV;

 private:
  bool bAllocated = false;
};

class TQelUYVYImage {
 public:
  // Block of height x stride bytes, two bytes per pixel in the order the user chooses. Failure as above.
  TQelUYVYImage(uint32_t width, uint32_t height, uint32_t stride);
  virtual ~TQelUYVYImage();
  TQelUYVYImage(const TQelUYVYImage&) = delete;
  TQelUYVYImage& operator=(const TQelUYVYImage&) = delete;

  bool IsAllocated() const { return bAllocated; }

  uint32_t ui32Width;
  uint32_t ui32Height;
  uint32_t ui32Stride;
  uint8_t* pBuffer;

 private:
  bool bAllocated = false;
};
