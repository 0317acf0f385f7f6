#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "editing/interpolation/FrameWarp.h"
#include "editing/interpolation/OpticalFlow.h"

namespace {

struct TPlaneGeometry {
  int32_t i32Rows;
  int32_t i32Columns;
  size_t szStep;
};

// Y, U, V in the order they are processed, with their sizes and steps.
void PlaneGeometries(const TQelYUVImage& Frame, TPlaneGeometry (&Planes)[3]) {
  const int32_t width = int32_t(Frame.ui32Width), height = int32_t(Frame.ui32Height);
  Planes[0] = {height, width, Frame.ui32YStride};
  Planes[1] = Planes[2] = {height / 2, width / 2, Frame.ui32UVStride};
}

uint8_t* PlaneBytes(const TQelYUVImage& Frame, int index) {
  return index == 0 ? Frame.pY : index == 1 ? Frame.pU : Frame.pV;
}

TPlaneView View(const TQelYUVImage& Frame, const TPlaneGeometry& Geometry, int index) {
  return {Geometry.i32Rows, Geometry.i32Columns, Geometry.szStep, PlaneBytes(Frame, index)};
}

// A header over the plane's own bytes; OpenCV only reads it.
cv::Mat MatOver(const TQelYUVImage& Frame, const TPlaneGeometry& Geometry, int index) {
  return cv::Mat(Geometry.i32Rows, Geometry.i32Columns, CV_8UC1, PlaneBytes(Frame, index), Geometry.szStep);
}

}  // namespace

bool TFarnebackOpticalFlow::InterpolateFramesYUV(const TQelYUVImage& A, const TQelYUVImage& B,
                                                 std::vector<TInterpolatedFrame> Request) {
  CheckFrames(A, B, Request);
  TPlaneGeometry planes[3];
  PlaneGeometries(A, planes);

  cv::Mat flows[3];
  for (int p = 0; p < 3; ++p) {
    // An empty plane (a frame one pixel high or wide) has nothing to move and nothing to write.
    if (planes[p].i32Rows == 0 || planes[p].i32Columns == 0) continue;
    cv::calcOpticalFlowFarneback(MatOver(A, planes[p], p), MatOver(B, planes[p], p), flows[p], 0.5, 3, 25, 3, 5,
                                 1.1, 0);
  }

  for (const TInterpolatedFrame& element : Request) {
    for (int p = 0; p < 3; ++p) {
      if (planes[p].i32Rows == 0 || planes[p].i32Columns == 0) continue;
      const cv::Mat& flow = flows[p];
      const TFlowFieldF32 field{flow.rows, flow.cols, flow.step1(), flow.ptr<float>()};
      WarpAndBlendPlane(View(A, planes[p], p), View(B, planes[p], p), field, element.dPosition,
                        View(*element.pFrame, planes[p], p));
    }
  }
  return true;
}
