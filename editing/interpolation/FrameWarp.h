// Making the in-between plane at position t from flow fields: pixels of A moved forward by t times their
// flow (holes filled from their neighbours), sampled bilinearly and blended with B by a raised-cosine
// weight. Works on plane views laid over frames, without copies.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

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

// Where, in the source plane, the content landing on each cell comes from (column x, row y).
template <typename TReal>
struct TWarpCell {
  TReal x = 0;
  TReal y = 0;
  bool bValid = false;
};

// A grid of the plane's size, cells row by row; float for the single-flow warp, double for the two-flow one.
template <typename TReal>
class TWarpMap {
 public:
  // Every source pixel moved by s times its flow to the nearest cell; a later pixel replaces an earlier
  // one, pixels landing outside the grid are dropped (non-finite landings count as outside).
  using TFlow = std::conditional_t<std::is_same_v<TReal, float>, TFlowFieldF32, TFlowFieldF64>;
  static TWarpMap Build(const TFlow& Flow, TReal s);

  // Every invalid cell takes the mean position of the valid cells found on its row, column and diagonals
  // at growing distances (from the unfilled map). When the search runs out of the grid, the cell takes
  // the mean of what it found, or its own position when it found nothing.
  void FillHoles();

  int32_t Rows() const { return i32Rows; }
  int32_t Columns() const { return i32Columns; }
  const TWarpCell<TReal>& At(int32_t row, int32_t column) const {
    return Cells[size_t(row) * size_t(i32Columns) + size_t(column)];
  }

 private:
  TWarpMap(int32_t rows, int32_t columns);
  int32_t i32Rows = 0;
  int32_t i32Columns = 0;
  std::vector<TWarpCell<TReal>> Cells;
};

extern template class TWarpMap<float>;
extern template class TWarpMap<double>;

// Bilinear sample of the plane at (x, y), rounded half away from zero. Expects floor(x) + 1 < columns and
// floor(y) + 1 < rows; positions beyond that are pulled back so that nothing is read outside the plane.
uint8_t SampleBilinear(const TPlaneView& Plane, float x, float y);
