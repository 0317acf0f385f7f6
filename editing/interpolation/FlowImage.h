// Double-precision images with pixel-interleaved channels, their filters and resizing, the Gaussian
// pyramid, and the variational (Brox) flow engine that works on them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Element (row i, column j, channel c) is at ((i x width) + j) x channels + c. Borders of every filter
// repeat the edge pixel. Outputs whose dimensions differ are first given the needed ones.
class Image {
 public:
  Image() = default;
  Image(int32_t width, int32_t height, int32_t channels) { SetDimensions(width, height, channels); }
  Image(const Image& other) { AssignFrom(other); }
  Image(Image&& other) noexcept;
  virtual ~Image();

  virtual Image& operator=(const Image& other);
  Image& operator=(Image&& other) noexcept;
  virtual void UpdateCounts();
  // Frees the data, then allocates zeroed elements.
  virtual void SetDimensions(int32_t width, int32_t height, int32_t channels);
  virtual void FreeData();
  virtual void ZeroData();
  // Reallocates only when the element count differs.
  virtual void AssignFrom(const Image& other);

  bool SameDimensions(const Image& other) const {
    return i32Width == other.i32Width && i32Height == other.i32Height && i32Channels == other.i32Channels;
  }
  double& At(int32_t row, int32_t column, int32_t channel = 0) {
    return pData[(size_t(row) * i32Width + column) * i32Channels + channel];
  }
  double At(int32_t row, int32_t column, int32_t channel = 0) const {
    return pData[(size_t(row) * i32Width + column) * i32Channels + channel];
  }

  // One channel, element (i, j) = bytes[i x step + j] / 255.
  void LoadFromPlane(const uint8_t* bytes, int32_t width, int32_t height, size_t step);

  // Element-wise; on a dimension mismatch a line goes to the standard output and nothing changes.
  void Add(const Image& a, const Image& b);
  void Difference(const Image& a, const Image& b);
  void Multiply(const Image& a, const Image& b, const Image& c);

  // The rest write into out (which may be this image).
  void ChannelMean(Image& out) const;
  void FilterRows(Image& out, const double* kernel, int32_t halfSize) const;
  void FilterColumns(Image& out, const double* kernel, int32_t halfSize) const;
  void SmoothGaussian(Image& out, double sigma, int32_t halfSize) const;
  void Smooth3x3(double weight, Image& out) const;
  // Five-point central kernel, or the forward difference (0 in the last column / row).
  void DerivativeX(Image& out, bool fivePoint) const;
  void DerivativeY(Image& out, bool fivePoint) const;
  void ResizeByFactor(Image& out, double factor) const;
  void ResizeTo(int32_t width, int32_t height);
  // Bilinear, indexes limited to the image; writes i32Channels values.
  void InterpolateAt(double x, double y, double* outPixel) const;

  double* pData = nullptr;
  int32_t i32Width = 0;
  int32_t i32Height = 0;
  int32_t i32Channels = 0;
  int32_t i32PlaneSize = 0;
  int32_t i32ElementCount = 0;
};

// Level 0 has the source's size; each further level is smaller by the ratio.
class TImagePyramid {
 public:
  // Always keeps level 0; never makes a level narrower than the minimum width or without rows.
  void Build(double ratio, const Image& image, int32_t minimumWidth);
  int32_t LevelCount() const { return int32_t(Levels.size()); }

  std::vector<Image> Levels;
};

// Displacement in pixels: the content at (j, i) of the first image is at (j + vx, i + vy) in the second.
struct TOpticalFlowResult {
  Image vx;
  Image vy;
  int32_t i32Width = 0;
  int32_t i32Height = 0;
};

class OpticalFlow {
 public:
  OpticalFlow() = delete;

  static void EstimateFlow(Image& vx, Image& vy, const Image& first, const Image& second, double alpha, double ratio,
                           int32_t minimumWidth, int32_t outerIterations, int32_t innerIterations,
                           int32_t solverIterations);
  static void SolveFlowLevel(Image& warped, Image& vx, Image& vy, int32_t outerIterations, int32_t innerIterations,
                             int32_t solverIterations, double alpha, const Image& first, const Image& second);
  static void ComputeDerivatives(Image& Ix, Image& Iy, Image& It, const Image& first, const Image& warped);
  // Weighted Laplacian with the sign of a positive operator: f . L(f) = sum of g x (difference of f)^2.
  static void Laplacian(Image& out, const Image& f, const Image& weights);
  static void WarpImage(Image& out, const Image& first, const Image& second, const Image& vx, const Image& vy);
  // [I, Ix, Iy] per pixel.
  static void BuildFeatureImage(Image& out, const Image& level);
};
