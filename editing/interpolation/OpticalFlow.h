// Frame interpolation: the algorithms that make the pictures a speed change inserts between two decoded
// frames, behind one interface and a factory.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/pixels/QelYUVImage.h"

enum class TOpticalFlowAlgorithms : uint32_t {
  Brox = 0,
  LucasKanade = 1,
  SimplePixelsBlending = 2,
  Farneback = 3,
};

// One wanted picture: its position t between the first frame (0) and the second (1), and the picture,
// allocated by the caller with the input frames' geometry and shared with the caller's list.
struct TInterpolatedFrame {
  double dPosition = 0.0;
  std::shared_ptr<TQelYUVImage> pFrame;
};

// Stateless: every call stands alone. A, B and every picture have the same width, height and strides
// (checked: a mismatch or an unallocated frame raises std::invalid_argument). Failures raise errors.
class TBaseOpticalFlow {
 public:
  virtual ~TBaseOpticalFlow() = default;
  virtual bool InterpolateFramesYUV(const TQelYUVImage& A, const TQelYUVImage& B,
                                    std::vector<TInterpolatedFrame> Request) = 0;

 protected:
  // Raises std::invalid_argument unless A, B and every picture are allocated and alike.
  static void CheckFrames(const TQelYUVImage& A, const TQelYUVImage& B, const std::vector<TInterpolatedFrame>& Request);
};

// A new algorithm object owned by the caller; std::runtime_error("Unknown optical flow algorithm.") for
// a value it does not know.
TBaseOpticalFlow* CreateOpticalFlow(TOpticalFlowAlgorithms eAlgorithm);

// Cross-fades without motion.
class TSimplePixelsBlending final : public TBaseOpticalFlow {
 public:
  bool InterpolateFramesYUV(const TQelYUVImage& A, const TQelYUVImage& B,
                            std::vector<TInterpolatedFrame> Request) override;
};

// Has no form for planar frames: raises std::runtime_error("Brox for YUV is not implemented.").
class TLucasKanadeOpticalFlow final : public TBaseOpticalFlow {
 public:
  bool InterpolateFramesYUV(const TQelYUVImage& A, const TQelYUVImage& B,
                            std::vector<TInterpolatedFrame> Request) override;
};

// The variational coarse-to-fine flow in both directions, pictures warped from both frames.
class TBroxOpticalFlow final : public TBaseOpticalFlow {
 public:
  bool InterpolateFramesYUV(const TQelYUVImage& A, const TQelYUVImage& B,
                            std::vector<TInterpolatedFrame> Request) override;
};

// OpenCV's dense Farneback flow from A to B, pictures warped from A and blended with B.
class TFarnebackOpticalFlow final : public TBaseOpticalFlow {
 public:
  bool InterpolateFramesYUV(const TQelYUVImage& A, const TQelYUVImage& B,
                            std::vector<TInterpolatedFrame> Request) override;
};
