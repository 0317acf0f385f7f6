/*
 * Estimates motion between two frames plane by plane and uses it to make the frames in between.
 * InterpolateFramesYUV runs EstimatePlane in both directions for Y, U and V, then warps and blends
 * the requested frames from those stored fields. EstimateFlow works from the coarsest pyramid
 * level down to level 0, passing the enlarged flow and the second image warped by it to
 * SolveFlowLevel. That solver linearises the matching around the current flow, finds an increment
 * with conjugate gradients, adds it and warps again. Its single-channel images share one pixel
 * index, so within a level they must have equal sizes.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "editing/interpolation/FlowImage.h"
#include "editing/interpolation/FrameWarp.h"
#include "editing/interpolation/OpticalFlow.h"

namespace {

// Keeps the root away from zero: a squared value of 0 gives the largest weight, 1 / (2 x 0.001) =
// 500, instead of a division by zero.
constexpr double kEps2 = 0.001 * 0.001;

// psi' of the robust function for a squared quantity.
inline double RobustWeight(double squared) { return 1.0 / (2.0 * std::sqrt(squared + kEps2)); }

// The count comes from a, so b must hold at least as many elements.
double Dot(const Image& a, const Image& b) {
  double sum = 0.0;
  for (int32_t k = 0; k < a.i32ElementCount; ++k) sum += a.pData[k] * b.pData[k];
  return sum;
}

// out = diagonal x p + offDiagonal x q + alpha x L(p).
void ApplyRow(Image& out, const Image& diagonal, const Image& offDiagonal, const Image& p, const Image& q, double alpha,
              const Image& phi) {
  // The Laplacian lands in out first and is scaled in place below, so out must be a different
  // image from p and q, which are still read afterwards.
  OpticalFlow::Laplacian(out, p, phi);
  for (int32_t k = 0; k < out.i32ElementCount; ++k)
    out.pData[k] = diagonal.pData[k] * p.pData[k] + offDiagonal.pData[k] * q.pData[k] + alpha * out.pData[k];
}

// Psi-weighted product of two derivative images, averaged over the channels and smoothed.
void WeightedProduct(Image& out, const Image& a, const Image& b, const Image& psi) {
  // The three feature channels become one equation per pixel through the mean. The smoothing then
  // lets a pixel with little texture borrow evidence from its 3x3 neighbourhood.
  Image product;
  product.Multiply(a, b, psi);
  Image mean;
  product.ChannelMean(mean);
  mean.Smooth3x3(3.0, out);
}

}  // namespace

// Expects a single-channel level, because pixel p is read directly as element p.
void OpticalFlow::BuildFeatureImage(Image& out, const Image& level) {
  Image dx, dy;
  level.DerivativeX(dx, true);
  level.DerivativeY(dy, true);
  if (out.i32Width != level.i32Width || out.i32Height != level.i32Height || out.i32Channels != 3)
    out.SetDimensions(level.i32Width, level.i32Height, 3);
  for (int32_t p = 0; p < level.i32PlaneSize; ++p) {
    // The three values of a pixel are adjacent: p = 2 fills elements 6, 7 and 8.
    out.pData[3 * size_t(p)] = level.pData[p];
    out.pData[3 * size_t(p) + 1] = dx.pData[p];
    out.pData[3 * size_t(p) + 2] = dy.pData[p];
  }
}

void OpticalFlow::WarpImage(Image& out, const Image& first, const Image& second, const Image& vx, const Image& vy) {
  const int32_t w = first.i32Width, h = first.i32Height, channels = first.i32Channels;
  // A separate result allows out to be one of the inputs, whose pixels are still needed while the
  // loop runs.
  Image result(w, h, channels);
  for (int32_t i = 0; i < h; ++i)
    for (int32_t j = 0; j < w; ++j) {
      const double x = j + vx.At(i, j);
      const double y = i + vy.At(i, j);
      double* pixel = &result.At(i, j);
      // A target outside the second image takes the first image's own value, so the pair shows no
      // difference there and the missing content does not pull on the flow. The last column and
      // row still count as inside.
      if (x < 0 || x > w - 1 || y < 0 || y > h - 1) {
        for (int32_t c = 0; c < channels; ++c) pixel[c] = first.At(i, j, c);
      } else {
        second.InterpolateAt(x, y, pixel);
      }
    }
  out = std::move(result);
}

void OpticalFlow::ComputeDerivatives(Image& Ix, Image& Iy, Image& It, const Image& first, const Image& warped) {
  // The weights sum to 1, so smoothing leaves flat brightness unchanged.
  static constexpr double kSmooth[5] = {0.05, 0.2, 0.5, 0.2, 0.05};
  Image temp, smoothFirst, smoothWarped;
  first.FilterRows(temp, kSmooth, 2);
  temp.FilterColumns(smoothFirst, kSmooth, 2);
  warped.FilterRows(temp, kSmooth, 2);
  temp.FilterColumns(smoothWarped, kSmooth, 2);
  // Gradients come from the warped image because the increment moves the sampling point in that
  // image. It is warped minus first, and SolveFlowLevel relies on this sign when it negates b1 and
  // b2.
  smoothWarped.DerivativeX(Ix, true);
  smoothWarped.DerivativeY(Iy, true);
  It.Difference(smoothWarped, smoothFirst);
}

void OpticalFlow::Laplacian(Image& out, const Image& f, const Image& weights) {
  // Both branches leave zeros, which the accumulation below needs. They also mean that a size
  // mismatch returns a zero image.
  if (out.i32Width != f.i32Width || out.i32Height != f.i32Height || out.i32Channels != 1)
    out.SetDimensions(f.i32Width, f.i32Height, 1);
  else
    out.ZeroData();
  if (!f.SameDimensions(weights) || f.i32Channels != 1) {
    std::printf("Error in image dimension matching OpticalFlow::Laplacian()!\n");
    return;
  }
  const int32_t w = f.i32Width, h = f.i32Height;
  for (int32_t i = 0; i < h; ++i)
    for (int32_t j = 0; j + 1 < w; ++j) {
      // The difference across an edge enters its two ends with opposite signs, weighted by the
      // left pixel. For f = [1, 3] and weight 1, d = 2 gives [-2, 2], and f . L(f) = -2 + 6 = 4,
      // the squared difference. Conjugate gradients depend on this symmetry.
      const double d = (f.At(i, j + 1) - f.At(i, j)) * weights.At(i, j);
      out.At(i, j) -= d;
      out.At(i, j + 1) += d;
    }
  for (int32_t j = 0; j < w; ++j)
    for (int32_t i = 0; i + 1 < h; ++i) {
      const double d = (f.At(i + 1, j) - f.At(i, j)) * weights.At(i, j);
      out.At(i, j) -= d;
      out.At(i + 1, j) += d;
    }
}

// On entry vx and vy must already have the size of first, and warped must be second warped by
// them. The flow is refined in place.
void OpticalFlow::SolveFlowLevel(Image& warped, Image& vx, Image& vy, int32_t outerIterations, int32_t innerIterations,
                                 int32_t solverIterations, double alpha, const Image& first, const Image& second) {
  const int32_t w = first.i32Width, h = first.i32Height, channels = first.i32Channels;
  Image Ix, Iy, It;
  Image du(w, h, 1), dv(w, h, 1);
  Image U, V, Ux, Uy, Vx, Vy, phi(w, h, 1), psi(w, h, channels);
  Image A11, A12, A22, b1, b2, bx(w, h, 1), by(w, h, 1);
  Image rx, ry, px(w, h, 1), py(w, h, 1), qx, qy, lu;

  for (int32_t outer = 0; outer < outerIterations; ++outer) {
    // The derivatives belong to the current warp, so they are renewed for each outer step and the
    // increment restarts from zero.
    ComputeDerivatives(Ix, Iy, It, first, warped);
    du.ZeroData();
    dv.ZeroData();
    for (int32_t inner = 0; inner < innerIterations; ++inner) {
      if (inner == 0) {
        U = vx;
        V = vy;
      } else {
        // Later inner passes take the weights from the flow including the last increment; the
        // linear system itself is still built around vx and vy.
        U.Add(vx, du);
        V.Add(vy, dv);
      }
      // Forward differences match the edges that Laplacian uses, so phi weighs the same
      // differences it was computed from.
      U.DerivativeX(Ux, false);
      U.DerivativeY(Uy, false);
      V.DerivativeX(Vx, false);
      V.DerivativeY(Vy, false);
      for (int32_t p = 0; p < w * h; ++p)
        phi.pData[p] = RobustWeight(Ux.pData[p] * Ux.pData[p] + Uy.pData[p] * Uy.pData[p] + Vx.pData[p] * Vx.pData[p] +
                                    Vy.pData[p] * Vy.pData[p]);
      for (int32_t p = 0; p < w * h; ++p)
        for (int32_t c = 0; c < channels; ++c) {
          const size_t k = size_t(p) * channels + c;
          // Mismatch left after moving by (du, dv), to first order. A large one gets a small
          // weight, so outliers such as covered areas count less.
          const double r = Ix.pData[k] * du.pData[p] + Iy.pData[k] * dv.pData[p] + It.pData[k];
          psi.pData[k] = RobustWeight(r * r);
        }
      WeightedProduct(A12, Ix, Iy, psi);
      WeightedProduct(A11, Ix, Ix, psi);
      WeightedProduct(A22, Iy, Iy, psi);
      WeightedProduct(b1, Ix, It, psi);
      WeightedProduct(b2, Iy, It, psi);
      for (int32_t p = 0; p < w * h; ++p) {
        // A small diagonal term keeps the system positive definite where the image is flat and the
        // products vanish. With alpha = 0.01 it adds 0.001.
        A11.pData[p] += 0.1 * alpha;
        A22.pData[p] += 0.1 * alpha;
      }

      // Smoothness applies to the whole flow, vx + du. The part from vx is known, so it moves to
      // the right-hand side with a minus sign.
      Laplacian(lu, vx, phi);
      for (int32_t p = 0; p < w * h; ++p) bx.pData[p] = -b1.pData[p] - alpha * lu.pData[p];
      Laplacian(lu, vy, phi);
      for (int32_t p = 0; p < w * h; ++p) by.pData[p] = -b2.pData[p] - alpha * lu.pData[p];

      // Conjugate gradients from du = dv = 0, so the residual starts at the right-hand side.
      du.ZeroData();
      dv.ZeroData();
      rx = bx;
      ry = by;
      double previousRho = 0.0;
      for (int32_t k = 0; k < solverIterations; ++k) {
        const double rho = Dot(rx, rx) + Dot(ry, ry);
        // Stops once the residual is negligible, before the divisions by a vanishing rho or step
        // denominator. If this happens at k = 0, the increment stays zero.
        if (rho < 1e-10) break;
        if (k == 0) {
          px = rx;
          py = ry;
        } else {
          const double beta = rho / previousRho;
          for (int32_t p = 0; p < w * h; ++p) {
            px.pData[p] = rx.pData[p] + beta * px.pData[p];
            py.pData[p] = ry.pData[p] + beta * py.pData[p];
          }
        }
        previousRho = rho;
        ApplyRow(qx, A11, A12, px, py, alpha, phi);
        // The second row swaps the roles of px and py and reuses A12, as the matrix is symmetric.
        ApplyRow(qy, A22, A12, py, px, alpha, phi);
        const double a = rho / (Dot(px, qx) + Dot(py, qy));
        for (int32_t p = 0; p < w * h; ++p) {
          du.pData[p] += a * px.pData[p];
          dv.pData[p] += a * py.pData[p];
          rx.pData[p] -= a * qx.pData[p];
          ry.pData[p] -= a * qy.pData[p];
        }
      }
    }
    vx.Add(vx, du);
    vy.Add(vy, dv);
    // Warps the original second image by the total flow rather than warping the previous result
    // again, so interpolation blur does not build up.
    WarpImage(warped, first, second, vx, vy);
  }
}

void OpticalFlow::EstimateFlow(Image& vx, Image& vy, const Image& first, const Image& second, double alpha,
                               double ratio, int32_t minimumWidth, int32_t outerIterations, int32_t innerIterations,
                               int32_t solverIterations) {
  // The pyramid corrects a ratio out of range; the flow must be scaled by the ratio it really used.
  if (ratio > 0.98 || ratio < 0.4) ratio = 0.75;
  TImagePyramid firstPyramid, secondPyramid;
  firstPyramid.Build(ratio, first, minimumWidth);
  secondPyramid.Build(ratio, second, minimumWidth);
  const int32_t levels = std::min(firstPyramid.LevelCount(), secondPyramid.LevelCount());

  Image F1, F2, warped;
  for (int32_t k = levels - 1; k >= 0; --k) {
    BuildFeatureImage(F1, firstPyramid.Levels[size_t(k)]);
    BuildFeatureImage(F2, secondPyramid.Levels[size_t(k)]);
    const int32_t w = F1.i32Width, h = F1.i32Height;
    // The coarsest level starts from zero flow, for which the second image is its own warp.
    if (k == levels - 1) {
      vx.SetDimensions(w, h, 1);
      vy.SetDimensions(w, h, 1);
      warped = F2;
    } else {
      vx.ResizeTo(w, h);
      vy.ResizeTo(w, h);
      for (int32_t p = 0; p < w * h; ++p) {
        // Displacements are in pixels of their level, so they grow with the image: 3 pixels at
        // ratio 0.75 become 4 on the next finer level.
        vx.pData[p] /= ratio;
        vy.pData[p] /= ratio;
      }
      if (!warped.SameDimensions(F2)) warped.SetDimensions(F2.i32Width, F2.i32Height, F2.i32Channels);
      WarpImage(warped, F1, F2, vx, vy);
    }
    SolveFlowLevel(warped, vx, vy, outerIterations, innerIterations, solverIterations, alpha, F1, F2);
  }
}

namespace {

constexpr double kAlpha = 0.01;
constexpr double kRatio = 0.75;
constexpr int32_t kMinimumWidth = 30;
// With the three counts at 1, a level linearises once and takes one conjugate gradient step;
// further refinement comes from the pyramid levels.
constexpr int32_t kOuterIterations = 1;
constexpr int32_t kInnerIterations = 1;
constexpr int32_t kSolverIterations = 1;

TPlaneView ViewOf(uint8_t* bytes, int32_t columns, int32_t rows, size_t step) {
  TPlaneView view;
  view.i32Rows = rows;
  view.i32Columns = columns;
  view.szStep = step;
  view.pBytes = bytes;
  return view;
}

// An empty plane (frames one pixel wide or high) keeps a zero flow of its own size.
TOpticalFlowResult EstimatePlane(const TPlaneView& first, const TPlaneView& second) {
  TOpticalFlowResult result;
  result.i32Width = first.i32Columns;
  result.i32Height = first.i32Rows;
  if (first.i32Columns < 1 || first.i32Rows < 1) return result;
  Image a, b;
  a.LoadFromPlane(first.pBytes, first.i32Columns, first.i32Rows, first.szStep);
  b.LoadFromPlane(second.pBytes, second.i32Columns, second.i32Rows, second.szStep);
  OpticalFlow::EstimateFlow(result.vx, result.vy, a, b, kAlpha, kRatio, kMinimumWidth, kOuterIterations,
                            kInnerIterations, kSolverIterations);
  return result;
}

// The field borrows the arrays of flow, which must outlive it.
TFlowFieldF64 FieldOf(const TOpticalFlowResult& flow) {
  TFlowFieldF64 field;
  field.i32Rows = flow.i32Height;
  field.i32Columns = flow.i32Width;
  field.pX = flow.vx.pData;
  field.pY = flow.vy.pData;
  return field;
}

}  // namespace

bool TBroxOpticalFlow::InterpolateFramesYUV(const TQelYUVImage& A, const TQelYUVImage& B,
                                            std::vector<TInterpolatedFrame> Request) {
  CheckFrames(A, B, Request);
  const int32_t width = int32_t(A.ui32Width), height = int32_t(A.ui32Height);
  // Halves are rounded down: a width of 5 gives 2 chroma columns, a width of 1 gives none.
  const int32_t chromaWidth = width / 2, chromaHeight = height / 2;
  const TPlaneView planesA[3] = {ViewOf(A.pY, width, height, A.ui32YStride),
                                 ViewOf(A.pU, chromaWidth, chromaHeight, A.ui32UVStride),
                                 ViewOf(A.pV, chromaWidth, chromaHeight, A.ui32UVStride)};
  const TPlaneView planesB[3] = {ViewOf(B.pY, width, height, B.ui32YStride),
                                 ViewOf(B.pU, chromaWidth, chromaHeight, B.ui32UVStride),
                                 ViewOf(B.pV, chromaWidth, chromaHeight, B.ui32UVStride)};
  TOpticalFlowResult forward[3], backward[3];
  // The flows do not depend on the requested position, so they are estimated once and shared by
  // the whole request.
  for (int p = 0; p < 3; ++p) forward[p] = EstimatePlane(planesA[p], planesB[p]);
  for (int p = 0; p < 3; ++p) backward[p] = EstimatePlane(planesB[p], planesA[p]);

  for (const TInterpolatedFrame& element : Request) {
    TQelYUVImage& out = *element.pFrame;
    const TPlaneView planesOut[3] = {ViewOf(out.pY, width, height, out.ui32YStride),
                                     ViewOf(out.pU, chromaWidth, chromaHeight, out.ui32UVStride),
                                     ViewOf(out.pV, chromaWidth, chromaHeight, out.ui32UVStride)};
    for (int p = 0; p < 3; ++p) {
      if (planesOut[p].i32Columns < 1 || planesOut[p].i32Rows < 1) continue;
      WarpAndBlendPlane(planesA[p], planesB[p], FieldOf(forward[p]), FieldOf(backward[p]), element.dPosition,
                        planesOut[p]);
    }
  }
  return true;
}
