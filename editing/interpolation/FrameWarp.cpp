/*
 * Makes one in-between plane from two source planes and the motion between them. WarpAndBlendPlane
 * checks its inputs, copies A if the plane is too thin to sample, and otherwise has
 * TWarpMap::Build push pixels part of the way along their flow, noting where a target pixel should
 * sample its source. FillHoles must follow, because BlendPlane reads the cells without testing
 * whether they are valid. BlendPlane then mixes A, sampled through the forward map, with B,
 * sampled through the backward map or at the unmoved pixel if there is none.
 */
#include "editing/interpolation/FrameWarp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace {

void FlowAt(const TFlowFieldF32& Flow, int32_t i, int32_t j, float& fx, float& fy) {
  // szStep counts floats, not bytes, and x and y alternate, so a row takes at least twice the
  // column count.
  const float* p = Flow.pData + size_t(i) * Flow.szStep + 2 * size_t(j);
  fx = p[0];
  fy = p[1];
}

void FlowAt(const TFlowFieldF64& Flow, int32_t i, int32_t j, double& fx, double& fy) {
  // The two arrays are packed, with no padding between rows.
  const size_t at = size_t(i) * size_t(Flow.i32Columns) + size_t(j);
  fx = Flow.pX[at];
  fy = Flow.pY[at];
}

// An empty field passes with a null pointer, since nothing will be read from it.
bool FlowUsable(const TFlowFieldF32& Flow) {
  return Flow.i32Rows >= 0 && Flow.i32Columns >= 0 &&
         (size_t(Flow.i32Rows) * size_t(Flow.i32Columns) == 0 ||
          (Flow.pData != nullptr && Flow.szStep >= 2 * size_t(Flow.i32Columns)));
}

bool FlowUsable(const TFlowFieldF64& Flow) {
  return Flow.i32Rows >= 0 && Flow.i32Columns >= 0 &&
         (size_t(Flow.i32Rows) * size_t(Flow.i32Columns) == 0 || (Flow.pX != nullptr && Flow.pY != nullptr));
}

// Here the step is in bytes, one per pixel. As with the fields, an empty plane needs no data.
bool PlaneUsable(const TPlaneView& P) {
  return P.i32Rows >= 0 && P.i32Columns >= 0 &&
         (size_t(P.i32Rows) * size_t(P.i32Columns) == 0 ||
          (P.pBytes != nullptr && P.szStep >= size_t(P.i32Columns)));
}

template <typename TFlow>
void CheckInputs(const TPlaneView& A, const TPlaneView& B, const TFlow& Forward, const TPlaneView& Out) {
  // The views are checked before their sizes are compared, and the flow last, so the message names
  // the first problem found.
  if (!PlaneUsable(A) || !PlaneUsable(B) || !PlaneUsable(Out))
    throw std::invalid_argument("WarpAndBlendPlane: a plane view has no bytes or a step below its width");
  if (B.i32Rows != A.i32Rows || B.i32Columns != A.i32Columns || Out.i32Rows != A.i32Rows ||
      Out.i32Columns != A.i32Columns)
    throw std::invalid_argument("WarpAndBlendPlane: planes of different sizes");
  if (!FlowUsable(Forward) || Forward.i32Rows != A.i32Rows || Forward.i32Columns != A.i32Columns)
    throw std::invalid_argument("WarpAndBlendPlane: flow field missing or not of the plane's size");
}

// With one row or one column no pixel has a right and a lower neighbour to sample: A is kept.
bool CopyIfDegenerate(const TPlaneView& A, const TPlaneView& Out) {
  if (A.i32Rows >= 2 && A.i32Columns >= 2) return false;
  // Rows are copied one by one because the two steps can differ; memmove also allows Out to be A
  // itself.
  for (int32_t r = 0; r < A.i32Rows; ++r)
    std::memmove(Out.pBytes + size_t(r) * Out.szStep, A.pBytes + size_t(r) * A.szStep, size_t(A.i32Columns));
  return true;
}

uint8_t RoundToByte(float v) {
  const float r = std::round(v);
  // The negated test sends NaN to 0 along with negative values. Both limits come before the
  // conversion, which is undefined for values outside the byte range.
  if (!(r > 0.0f)) return 0;
  return r >= 255.0f ? 255 : uint8_t(r);
}

// Index of the left (upper) sample pixel, kept where it and its successor exist.
int32_t ClampIndex(float floored, int32_t count) {
  // For 10 columns the last usable left index is 8, so that 9 can be its successor. NaN falls to
  // 0, and range is tested before the conversion to an integer.
  const int32_t last = std::max(count - 2, 0);
  if (!(floored >= 0.0f)) return 0;
  if (double(floored) >= double(last)) return last;
  return int32_t(floored);
}

// The sampling limit below count - 1 whose floor still leaves a successor pixel, even where single
// precision cannot hold count - 1.01 apart from count - 1.
float EdgeLimit(int32_t count) {
  // For 640 columns the limit is about 638.99, whose floor 638 leaves 639 as the successor. With
  // very large counts the float may round up to count - 1, and the loop then steps down.
  float limit = float(double(count) - 1.01);
  while (limit > 0.0f && double(std::floor(limit)) + 1.0 >= double(count))
    limit = std::nextafter(limit, 0.0f);
  return limit;
}

template <typename TReal>
void BlendPlane(const TPlaneView& A, const TPlaneView& B, const TWarpMap<TReal>& Forward,
                const TWarpMap<TReal>* Backward, float t, const TPlaneView& Out) {
  // The weight of B follows a cosine instead of a straight line: t = 0, 0.25, 0.5 and 1 give about
  // 0, 0.15, 0.5 and 1, so the change starts and ends gently.
  const float w = float(1.0 - (std::cos(std::numbers::pi * double(t)) * 0.5 + 0.5));
  const int32_t rows = A.i32Rows, columns = A.i32Columns;
  const float xInside = float(columns - 1), yInside = float(rows - 1);
  const float xLimit = EdgeLimit(columns), yLimit = EdgeLimit(rows);
  for (int32_t r = 0; r < rows; ++r) {
    uint8_t* out = Out.pBytes + size_t(r) * Out.szStep;
    for (int32_t c = 0; c < columns; ++c) {
      const TWarpCell<TReal>& cell = Forward.At(r, c);
      const float x = float(cell.x), y = float(cell.y);
      // The upper bounds are strict because bilinear sampling needs a right and a lower neighbour.
      // NaN fails these tests and counts as outside.
      const bool aInside = x >= 0.0f && x < xInside && y >= 0.0f && y < yInside;
      uint8_t a;
      if (aInside) {
        a = SampleBilinear(A, x, y);
      } else {
        // The value from the edge of A is the fallback for pixels where B has nothing to offer
        // either.
        const float xc = !(x >= 0.0f) ? 0.0f : std::min(x, xLimit);
        const float yc = !(y >= 0.0f) ? 0.0f : std::min(y, yLimit);
        a = SampleBilinear(A, xc, yc);
      }
      // Without a backward map B is read at the output pixel itself. The last row and column then
      // count as outside B and come from A alone.
      float bx = float(c), by = float(r);
      if (Backward) {
        const TWarpCell<TReal>& back = Backward->At(r, c);
        bx = float(back.x);
        by = float(back.y);
      }
      const bool bInside = bx >= 0.0f && bx < xInside && by >= 0.0f && by < yInside;
      // The planes are mixed where both positions are inside. If just one is, it supplies the
      // pixel unmixed, so content that has left one frame is not blended with a smeared edge.
      if (aInside && bInside) {
        const uint8_t b = SampleBilinear(B, bx, by);
        float v = a / 255.0f * (1.0f - w) + b / 255.0f * w;
        v = std::clamp(v, 0.0f, 1.0f);
        out[c] = RoundToByte(v * 255.0f);
      } else if (bInside) {
        out[c] = SampleBilinear(B, bx, by);
      } else {
        out[c] = a;
      }
    }
  }
}

}  // namespace

template <typename TReal>
TWarpMap<TReal>::TWarpMap(int32_t rows, int32_t columns)
    : i32Rows(rows), i32Columns(columns), Cells(size_t(rows) * size_t(columns)) {}

template <typename TReal>
TWarpMap<TReal> TWarpMap<TReal>::Build(const TFlow& Flow, TReal s) {
  if (!FlowUsable(Flow)) throw std::invalid_argument("TWarpMap::Build: flow field without data");
  TWarpMap map(Flow.i32Rows, Flow.i32Columns);
  const double rows = Flow.i32Rows, columns = Flow.i32Columns;
  for (int32_t i = 0; i < Flow.i32Rows; ++i) {
    for (int32_t j = 0; j < Flow.i32Columns; ++j) {
      TReal fx, fy;
      FlowAt(Flow, i, j, fx, fy);
      // Where the pixel has moved to after the fraction s of its displacement.
      const TReal tx = fx * s + TReal(j);
      const TReal ty = fy * s + TReal(i);
      // Compared in double before any integer conversion: NaN fails every test and so lands outside.
      const double l = std::floor(double(tx) + 0.5);
      const double h = std::floor(double(ty) + 0.5);
      // Pixels that leave the plane are dropped, which is one source of the holes filled later.
      if (!(l >= 0.0 && l < columns && h >= 0.0 && h < rows)) continue;
      const int32_t li = int32_t(l), hi = int32_t(h);
      // If several pixels land on one cell, the last in scan order wins.
      TWarpCell<TReal>& cell = map.Cells[size_t(hi) * size_t(Flow.i32Columns) + size_t(li)];
      // Corrects for rounding the landing point: with j = 10, flow 5 and s = 0.5, tx is 12.5, the
      // cell is 13 and it samples at 13 - 12.5 + 10 = 10.5.
      cell.x = TReal(li) - tx + TReal(j);
      cell.y = TReal(hi) - ty + TReal(i);
      cell.bValid = true;
    }
  }
  return map;
}

template <typename TReal>
void TWarpMap<TReal>::FillHoles() {
  // Reads come from the unfilled copy so that filled cells never feed other holes.
  const std::vector<TWarpCell<TReal>> source = Cells;
  const int64_t rows = i32Rows, columns = i32Columns;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < columns; ++j) {
      if (source[size_t(i * columns + j)].bValid) continue;
      int32_t count = 0;
      TReal sumX = 0, sumY = 0;
      auto take = [&](int64_t r, int64_t c) {
        if (r < 0 || r >= rows || c < 0 || c >= columns) return;
        const TWarpCell<TReal>& n = source[size_t(r * columns + c)];
        if (!n.bValid) return;
        ++count;
        // Sums are taken relative to the hole, and its position is added back after averaging. For
        // a hole at 14 with neighbours sampling 10.5, 11.5 and 12.5, the mean offset is -2.5 and
        // the result is 11.5.
        sumX += n.x - TReal(j);
        sumY += n.y - TReal(i);
      };
      // The ring grows until it lies outside the plane on all four sides, so even a lone valid
      // cell in the same row, column or diagonal is found.
      for (int64_t m = 1; !(m > j && m > i && m >= columns - j && m >= rows - i); ++m) {
        take(i, j - m);
        take(i - m, j);
        take(i, j + m);
        take(i + m, j);
        // The count carries over between rings. Three neighbours are enough, and the diagonals are
        // used only if the straight directions have not supplied them.
        if (count > 2) break;
        take(i - m, j - m);
        take(i + m, j - m);
        take(i - m, j + m);
        take(i + m, j + m);
        if (count > 2) break;
      }
      TWarpCell<TReal>& cell = Cells[size_t(i * columns + j)];
      if (count > 0) {
        cell.x = TReal(j) + sumX / TReal(count);
        cell.y = TReal(i) + sumY / TReal(count);
      } else {
        // With no neighbour found the cell samples its own position, as if nothing moved there.
        cell.x = TReal(j);
        cell.y = TReal(i);
      }
      cell.bValid = true;
    }
  }
}

// The member templates are defined in this source file, so users elsewhere can link only against
// the types instantiated here.
template class TWarpMap<float>;
template class TWarpMap<double>;

uint8_t SampleBilinear(const TPlaneView& Plane, float x, float y) {
  if (Plane.i32Rows <= 0 || Plane.i32Columns <= 0) return 0;
  const int32_t x0 = ClampIndex(std::floor(x), Plane.i32Columns);
  const int32_t y0 = ClampIndex(std::floor(y), Plane.i32Rows);
  // In a plane one pixel wide or high both samples fall on the same pixel.
  const int32_t x1 = std::min(x0 + 1, Plane.i32Columns - 1);
  const int32_t y1 = std::min(y0 + 1, Plane.i32Rows - 1);
  // Within the expected range these are x - floor(x) and y - floor(y) unchanged; NaN weighs nothing.
  float fx = x - float(x0), fy = y - float(y0);
  fx = !(fx >= 0.0f) ? 0.0f : std::min(fx, 1.0f);
  fy = !(fy >= 0.0f) ? 0.0f : std::min(fy, 1.0f);
  const uint8_t* row0 = Plane.pBytes + size_t(y0) * Plane.szStep;
  const uint8_t* row1 = Plane.pBytes + size_t(y1) * Plane.szStep;
  const float p00 = row0[x0], p01 = row0[x1], p10 = row1[x0], p11 = row1[x1];
  const float v = ((1.0f - fx) * (1.0f - fy) * p00 / 255.0f + fx * (1.0f - fy) * p01 / 255.0f +
                   (1.0f - fx) * fy * p10 / 255.0f + fx * fy * p11 / 255.0f) *
                  255.0f;
  return RoundToByte(v);
}

void WarpAndBlendPlane(const TPlaneView& A, const TPlaneView& B, const TFlowFieldF32& Forward, double dPosition,
                       const TPlaneView& Out) {
  if (!PlaneUsable(A) || !PlaneUsable(Out) || Out.i32Rows != A.i32Rows || Out.i32Columns != A.i32Columns)
    throw std::invalid_argument("WarpAndBlendPlane: planes of different sizes");
  // Comes before CheckInputs, so a plane this thin needs neither a usable B nor a flow; A and Out
  // have been checked above because the copy touches them.
  if (CopyIfDegenerate(A, Out)) return;
  CheckInputs(A, B, Forward, Out);
  const float t = float(dPosition);
  TWarpMap<float> forward = TWarpMap<float>::Build(Forward, t);
  forward.FillHoles();
  BlendPlane<float>(A, B, forward, nullptr, t, Out);
}

void WarpAndBlendPlane(const TPlaneView& A, const TPlaneView& B, const TFlowFieldF64& Forward,
                       const TFlowFieldF64& Backward, double dPosition, const TPlaneView& Out) {
  if (!PlaneUsable(A) || !PlaneUsable(Out) || Out.i32Rows != A.i32Rows || Out.i32Columns != A.i32Columns)
    throw std::invalid_argument("WarpAndBlendPlane: planes of different sizes");
  if (CopyIfDegenerate(A, Out)) return;
  CheckInputs(A, B, Forward, Out);
  CheckInputs(A, B, Backward, Out);
  const float t = float(dPosition);
  // Uses the position already rounded to float, so both maps and the blend weight agree on the
  // same t.
  TWarpMap<double> forward = TWarpMap<double>::Build(Forward, double(t));
  forward.FillHoles();
  // The backward flow starts at B, which lies at time 1, so it covers the remaining part: at t =
  // 0.25 the pixels of B travel 0.75 of their way.
  TWarpMap<double> backward = TWarpMap<double>::Build(Backward, 1.0 - double(t));
  backward.FillHoles();
  BlendPlane<double>(A, B, forward, &backward, t, Out);
}
