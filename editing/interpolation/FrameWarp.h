// Making the in-between plane at position t from flow fields: pixels of A moved forward by t times their
// flow (holes filled from their neighbours), sampled bilinearly and blended with B by a raised-cosine
// weight. Works on plane views laid over frames, without copies.
#pragma once
#include <cstddef>
#include <cstdint>

// One 8-bit plane: rows x columns bytes, rows step bytes apart.
struct TPlaneView {
  int32_t i32Rows = 0;
  int32_t i32Columns = 0;
  size_t szStep = 0;
  uint8_t* pBytes = nullptr;
};

// Flow of a plane as two float values per pixel (columns, then rows), rows szStep floats apart.
struct TFlowFieldF32 {
  int32_t i32Rows = 0;
  int32_t i32Columns = 0;
  size_t szStep = 0;
  const float* pData = nullptr;
};

// Flow of a plane as two double planes (columns, rows), rows i32Columns values apart.
struct TFlowFieldF64 {
  int32_t i32Rows = 0;
  int32_t i32Columns = 0;
  const double* pX = nullptr;
  const double* pY = nullptr;
};

// A moved forward along its flow, B sampled at each output pixel itself (single-precision maps).
void WarpAndBlendPlane(const TPlaneView& A, const TPlaneView& B, const TFlowFieldF32& Forward, double dPosition,
                       const TPlaneView& Out);
// A moved forward along the A-to-B flow, B moved back along the B-to-A flow (double-precision maps).
void WarpAndBlendPlane(const TPlaneView& A, const TPlaneView& B, const TFlowFieldF64& Forward,
                       const TFlowFieldF64& Backward, double dPosition, const TPlaneView& Out);
