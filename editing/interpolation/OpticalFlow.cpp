/*
 * Creates interpolation algorithms by enum value, holds the argument checks offered to them
 * through the base class, and carries out the plain cross-fade. The cross-fade checks both frames
 * and every requested picture before it writes a byte, so a rejected request leaves all pictures
 * untouched. It then blends the Y, U and V planes of each picture straight into the caller's
 * buffers.
 */
#include "editing/interpolation/OpticalFlow.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Strides count as well as sizes, because the blend uses one row offset for both inputs and the
// output.
bool SameGeometry(const TQelYUVImage& x, const TQelYUVImage& y) {
  return x.ui32Width == y.ui32Width && x.ui32Height == y.ui32Height && x.ui32YStride == y.ui32YStride &&
         x.ui32UVStride == y.ui32UVStride;
}

// Cross-fades one plane; A's row step serves all three, as they share one geometry.
void BlendPlane(const uint8_t* a, const uint8_t* b, uint8_t* out, uint32_t rowLength, uint32_t rows, size_t step,
                double t) {
  for (uint32_t r = 0; r < rows; ++r) {
    const size_t row = size_t(r) * step;
    for (uint32_t c = 0; c < rowLength; ++c) {
      // The later cast cuts the fraction off: bytes 10 and 13 at t = 0.5 give 11.5, stored as 11.
      // A t outside 0..1 extrapolates, and the clamp keeps the result in 0..255.
      const double v = (a[row + c] / 255.0 * (1.0 - t) + b[row + c] / 255.0 * t) * 255.0;
      // Written so that a NaN position also gives 0 rather than an undefined conversion.
      out[row + c] = !(v >= 0.0) ? 0 : uint8_t(std::min(v, 255.0));
    }
  }
}

}  // namespace

void TBaseOpticalFlow::CheckFrames(const TQelYUVImage& A, const TQelYUVImage& B,
                                   const std::vector<TInterpolatedFrame>& Request) {
  if (!A.IsAllocated() || !B.IsAllocated()) throw std::invalid_argument("Interpolation frame is not allocated");
  if (!SameGeometry(A, B)) throw std::invalid_argument("Interpolation frames differ in size or strides");
  // Planes are read row by row at these strides: narrower strides would overlap the next plane.
  if (A.ui32YStride < A.ui32Width || A.ui32UVStride < A.ui32Width / 2)
    throw std::invalid_argument("Interpolation frame strides are below its plane widths");
  for (const TInterpolatedFrame& element : Request) {
    if (!element.pFrame) throw std::invalid_argument("Interpolated picture is missing");
    if (!element.pFrame->IsAllocated()) throw std::invalid_argument("Interpolated picture is not allocated");
    // Comparing with A is enough, since B has already been found equal to A.
    if (!SameGeometry(A, *element.pFrame))
      throw std::invalid_argument("Interpolated picture differs from the frames in size or strides");
  }
}

TBaseOpticalFlow* CreateOpticalFlow(TOpticalFlowAlgorithms eAlgorithm) {
  switch (eAlgorithm) {
    case TOpticalFlowAlgorithms::Brox:
      return new TBroxOpticalFlow();
    case TOpticalFlowAlgorithms::LucasKanade:
      return new TLucasKanadeOpticalFlow();
    case TOpticalFlowAlgorithms::SimplePixelsBlending:
      return new TSimplePixelsBlending();
    case TOpticalFlowAlgorithms::Farneback:
      return new TFarnebackOpticalFlow();
  }
  // Reached when an integer cast to the enum matches no case.
  throw std::runtime_error("Unknown optical flow algorithm.");
}

bool TSimplePixelsBlending::InterpolateFramesYUV(const TQelYUVImage& A, const TQelYUVImage& B,
                                                 std::vector<TInterpolatedFrame> Request) {
  CheckFrames(A, B, Request);
  const uint32_t width = A.ui32Width, height = A.ui32Height;
  // The list is a copy, but its shared pointers still lead to the caller's pictures.
  for (const TInterpolatedFrame& element : Request) {
    TQelYUVImage& out = *element.pFrame;
    const double t = element.dPosition;
    BlendPlane(A.pY, B.pY, out.pY, width, height, A.ui32YStride, t);
    // Chroma is halved both ways, rounding down: a 5 x 5 picture blends 2 x 2 chroma samples.
    BlendPlane(A.pU, B.pU, out.pU, width / 2, height / 2, A.ui32UVStride, t);
    BlendPlane(A.pV, B.pV, out.pV, width / 2, height / 2, A.ui32UVStride, t);
  }
  return true;
}

bool TLucasKanadeOpticalFlow::InterpolateFramesYUV(const TQelYUVImage&, const TQelYUVImage&,
                                                   std::vector<TInterpolatedFrame>) {
  throw std::runtime_error("Brox for YUV is not implemented.");
}
