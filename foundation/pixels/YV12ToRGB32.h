// Planar 4:2:0 frames in YV12 plane order (Y, then V, then U) to 32-bit B, G, R, 255 pixels with the
// BT.601 limited-range integer equations. Source row r goes to destination memory row r.
//
// All three converters write the same bytes for the same input. The contract is even sizes; for an odd
// width or height nothing outside the planes is read: chroma has width / 2 columns and height / 2 rows,
// the last column or row takes the nearest chroma sample (neutral grey chroma when there is none).
#pragma once
#include <cstdint>

using TYV12ToRGB32Converter = void (*)(const uint8_t* pY, uint32_t yStride, const uint8_t* pV, uint32_t vStride,
                                       const uint8_t* pU, uint32_t uStride, uint32_t width, uint32_t height,
                                       uint8_t* pDest, uint32_t destStride);

// 64 pixels a step (a narrower frame is handed to the SSE2 converter, then the portable one).
void ConvertYV12ToRGB32_AVX2(const uint8_t* pY, uint32_t yStride, const uint8_t* pV, uint32_t vStride,
                             const uint8_t* pU, uint32_t uStride, uint32_t width, uint32_t height, uint8_t* pDest,
                             uint32_t destStride);
// 32 pixels a step (a narrower frame is handed to the portable converter).
void ConvertYV12ToRGB32_SSE2(const uint8_t* pY, uint32_t yStride, const uint8_t* pV, uint32_t vStride,
                             const uint8_t* pU, uint32_t uStride, uint32_t width, uint32_t height, uint8_t* pDest,
                             uint32_t destStride);
// 2 x 2 pixels a step.
void ConvertYV12ToRGB32(const uint8_t* pY, uint32_t yStride, const uint8_t* pV, uint32_t vStride, const uint8_t* pU,
                        uint32_t uStride, uint32_t width, uint32_t height, uint8_t* pDest, uint32_t destStride);

// The choice both callers make: AVX2 when its flag is set and width >= 64, else SSE2 when its flag is
// set and width >= 32, else the portable converter.
TYV12ToRGB32Converter SelectYV12ToRGB32Converter(uint32_t width);

// Converts a contiguous YV12 frame of width x height (Y stride width, chroma stride width / 2) with the
// selected converter.
void ConvertYV12FrameToRGB32(const uint8_t* pFrame, uint32_t width, uint32_t height, uint8_t* pDest,
                             uint32_t destStride);
