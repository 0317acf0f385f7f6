/*
 * Implements an image as one owned array of doubles, with arithmetic, filters, resampling and a
 * pyramid on top. The dimensions, the two counts and the array must change together, so reshaping
 * goes through SetDimensions, FreeData, AssignFrom or the swapping move. Filters and resampling
 * pass through WriteInto, which sizes the output and takes a detour when it is also the input.
 * TImagePyramid::Build combines them, smoothing a source image and then shrinking it for each
 * coarser level.
 */
#include "editing/interpolation/FlowImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Maps an index outside the image to the nearest edge, with hi as the last valid index: for hi =
// 9, -2 becomes 0 and 11 becomes 9.
inline int32_t Limit(int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// Filters that read neighbours cannot write over their input: they go through a temporary then.
template <typename F>
void WriteInto(const Image& in, Image& out, int32_t width, int32_t height, int32_t channels, F&& fill) {
  // The input stays intact until fill has finished; the move then swaps the arrays, and temp frees
  // the old one.
  if (&in == &out) {
    Image temp(width, height, channels);
    fill(temp);
    out = std::move(temp);
    return;
  }
  // An output that already fits keeps its old contents, so fill must write each element or clear
  // the image first.
  if (out.i32Width != width || out.i32Height != height || out.i32Channels != channels)
    out.SetDimensions(width, height, channels);
  fill(out);
}

}  // namespace

// The member initialisers make this image empty before the swap, so other ends up empty.
Image::Image(Image&& other) noexcept { *this = std::move(other); }

Image::~Image() { delete[] pData; }

Image& Image::operator=(const Image& other) {
  AssignFrom(other);
  return *this;
}

Image& Image::operator=(Image&& other) noexcept {
  // Swapping needs no allocation. The source receives the old array of this image and releases it
  // later.
  if (this != &other) {
    std::swap(pData, other.pData);
    std::swap(i32Width, other.i32Width);
    std::swap(i32Height, other.i32Height);
    std::swap(i32Channels, other.i32Channels);
    std::swap(i32PlaneSize, other.i32PlaneSize);
    std::swap(i32ElementCount, other.i32ElementCount);
  }
  return *this;
}

void Image::UpdateCounts() {
  // The counts are 32-bit, so width x height x channels must stay below 2^31.
  i32PlaneSize = i32Width * i32Height;
  i32ElementCount = i32PlaneSize * i32Channels;
}

// The arguments are copies, so a caller can pass this image's own fields although FreeData resets
// them. With a zero dimension pData stays null while the dimensions are kept.
void Image::SetDimensions(int32_t width, int32_t height, int32_t channels) {
  FreeData();
  i32Width = width;
  i32Height = height;
  i32Channels = channels;
  UpdateCounts();
  if (i32ElementCount > 0) pData = new double[size_t(i32ElementCount)]();
}

void Image::FreeData() {
  delete[] pData;
  pData = nullptr;
  i32Width = i32Height = i32Channels = 0;
  UpdateCounts();
}

void Image::ZeroData() {
  if (pData) std::fill(pData, pData + i32ElementCount, 0.0);
}

void Image::AssignFrom(const Image& other) {
  if (this == &other) return;
  // The array depends on the count alone, so a 6 x 4 x 1 image can be reused for 2 x 4 x 3: both
  // hold 24 elements.
  if (i32ElementCount != other.i32ElementCount) {
    delete[] pData;
    pData = other.i32ElementCount > 0 ? new double[size_t(other.i32ElementCount)] : nullptr;
  }
  i32Width = other.i32Width;
  i32Height = other.i32Height;
  i32Channels = other.i32Channels;
  UpdateCounts();
  if (i32ElementCount > 0) std::memcpy(pData, other.pData, sizeof(double) * size_t(i32ElementCount));
}

void Image::LoadFromPlane(const uint8_t* bytes, int32_t width, int32_t height, size_t step) {
  if (i32Width != width || i32Height != height || i32Channels != 1) SetDimensions(width, height, 1);
  for (int32_t i = 0; i < height; ++i) {
    // step can exceed width; the padding at the end of a row is skipped.
    const uint8_t* row = bytes + size_t(i) * step;
    double* out = pData + size_t(i) * width;
    for (int32_t j = 0; j < width; ++j) out[j] = row[j] / 255.0;
  }
}

void Image::Add(const Image& a, const Image& b) {
  if (!a.SameDimensions(b)) {
    std::printf("Error in image dimensions--function Image<T>::Add()!\n");
    return;
  }
  // This image may be one of the operands: its dimensions then match already, nothing is
  // reallocated, and an element is read before it is overwritten.
  if (!SameDimensions(a)) SetDimensions(a.i32Width, a.i32Height, a.i32Channels);
  for (int32_t k = 0; k < i32ElementCount; ++k) pData[k] = a.pData[k] + b.pData[k];
}

void Image::Difference(const Image& a, const Image& b) {
  if (!a.SameDimensions(b)) {
    std::printf("Error in image dimensions--function Image<T>::Add()!\n");
    return;
  }
  if (!SameDimensions(a)) SetDimensions(a.i32Width, a.i32Height, a.i32Channels);
  for (int32_t k = 0; k < i32ElementCount; ++k) pData[k] = a.pData[k] - b.pData[k];
}

void Image::Multiply(const Image& a, const Image& b, const Image& c) {
  if (!a.SameDimensions(b) || !a.SameDimensions(c)) {
    std::printf("Error in image dimensions--function Image<T>::Multiply()!\n");
    return;
  }
  if (!SameDimensions(a)) SetDimensions(a.i32Width, a.i32Height, a.i32Channels);
  for (int32_t k = 0; k < i32ElementCount; ++k) pData[k] = a.pData[k] * b.pData[k] * c.pData[k];
}

void Image::ChannelMean(Image& out) const {
  WriteInto(*this, out, i32Width, i32Height, 1, [&](Image& o) {
    for (int32_t p = 0; p < i32PlaneSize; ++p) {
      double sum = 0.0;
      for (int32_t c = 0; c < i32Channels; ++c) sum += pData[size_t(p) * i32Channels + c];
      o.pData[p] = sum / i32Channels;
    }
  });
}

// The kernel holds 2 x halfSize + 1 weights and is not mirrored: kernel[0] multiplies the leftmost
// neighbour.
void Image::FilterRows(Image& out, const double* kernel, int32_t halfSize) const {
  WriteInto(*this, out, i32Width, i32Height, i32Channels, [&](Image& o) {
    for (int32_t i = 0; i < i32Height; ++i)
      for (int32_t j = 0; j < i32Width; ++j)
        for (int32_t c = 0; c < i32Channels; ++c) {
          double sum = 0.0;
          for (int32_t m = -halfSize; m <= halfSize; ++m)
            sum += kernel[m + halfSize] * At(i, Limit(j + m, i32Width - 1), c);
          o.At(i, j, c) = sum;
        }
  });
}

void Image::FilterColumns(Image& out, const double* kernel, int32_t halfSize) const {
  WriteInto(*this, out, i32Width, i32Height, i32Channels, [&](Image& o) {
    for (int32_t i = 0; i < i32Height; ++i)
      for (int32_t j = 0; j < i32Width; ++j)
        for (int32_t c = 0; c < i32Channels; ++c) {
          double sum = 0.0;
          for (int32_t m = -halfSize; m <= halfSize; ++m)
            sum += kernel[m + halfSize] * At(Limit(i + m, i32Height - 1), j, c);
          o.At(i, j, c) = sum;
        }
  });
}

void Image::SmoothGaussian(Image& out, double sigma, int32_t halfSize) const {
  // A half size of 0 means a plain copy, which also keeps a zero sigma out of the division below.
  if (halfSize <= 0) {
    out = *this;
    return;
  }
  std::vector<double> kernel(size_t(2 * halfSize + 1));
  double sum = 0.0;
  for (int32_t m = -halfSize; m <= halfSize; ++m) {
    kernel[size_t(m + halfSize)] = std::exp(-double(m) * m / (2.0 * sigma * sigma));
    sum += kernel[size_t(m + halfSize)];
  }
  // Cutting off the tails lowers the sum, so the weights are scaled back to 1 to preserve
  // brightness.
  for (double& k : kernel) k /= sum;
  Image temp;
  // A Gaussian is separable: a row pass followed by a column pass equals the full two-dimensional
  // filter at much lower cost.
  FilterRows(temp, kernel.data(), halfSize);
  temp.FilterColumns(out, kernel.data(), halfSize);
}

void Image::Smooth3x3(double weight, Image& out) const {
  // The nine weights are products of the side weights, so their sum is (1 + weight + 1) squared.
  // For weight 3 that is 25: 9/25 for the centre, 3/25 beside it and 1/25 in the corners.
  const double norm = (weight + 2.0) * (weight + 2.0);
  const double side[3] = {1.0, weight, 1.0};
  WriteInto(*this, out, i32Width, i32Height, i32Channels, [&](Image& o) {
    for (int32_t i = 0; i < i32Height; ++i)
      for (int32_t j = 0; j < i32Width; ++j)
        for (int32_t c = 0; c < i32Channels; ++c) {
          double sum = 0.0;
          for (int32_t di = -1; di <= 1; ++di)
            for (int32_t dj = -1; dj <= 1; ++dj)
              sum += side[di + 1] * side[dj + 1] * At(Limit(i + di, i32Height - 1), Limit(j + dj, i32Width - 1), c);
          o.At(i, j, c) = sum / norm;
        }
  });
}

namespace {
// On a ramp rising by 1 per pixel this gives -1/6 + 2/3 + 2/3 - 1/6 = 1, the exact slope.
constexpr double kFivePoint[5] = {1.0 / 12.0, -2.0 / 3.0, 0.0, 2.0 / 3.0, -1.0 / 12.0};
}  // namespace

void Image::DerivativeX(Image& out, bool fivePoint) const {
  if (fivePoint) {
    FilterRows(out, kFivePoint, 2);
    return;
  }
  WriteInto(*this, out, i32Width, i32Height, i32Channels, [&](Image& o) {
    // The loop leaves out the last column, which has no right neighbour. Without clearing, a
    // reused output would keep old values there.
    o.ZeroData();
    for (int32_t i = 0; i < i32Height; ++i)
      for (int32_t j = 0; j + 1 < i32Width; ++j)
        for (int32_t c = 0; c < i32Channels; ++c) o.At(i, j, c) = At(i, j + 1, c) - At(i, j, c);
  });
}

void Image::DerivativeY(Image& out, bool fivePoint) const {
  if (fivePoint) {
    FilterColumns(out, kFivePoint, 2);
    return;
  }
  WriteInto(*this, out, i32Width, i32Height, i32Channels, [&](Image& o) {
    // Clears the last row, which the loop below leaves out.
    o.ZeroData();
    for (int32_t i = 0; i + 1 < i32Height; ++i)
      for (int32_t j = 0; j < i32Width; ++j)
        for (int32_t c = 0; c < i32Channels; ++c) o.At(i, j, c) = At(i + 1, j, c) - At(i, j, c);
  });
}

void Image::InterpolateAt(double x, double y, double* outPixel) const {
  // The conversion cuts toward zero, so x = -0.2 gives column 0 with fx limited to 0, the edge
  // pixel. For x = 2.25, columns 2 and 3 weigh 0.75 and 0.25.
  const int32_t x0 = int32_t(x);
  const int32_t y0 = int32_t(y);
  const double fx = std::clamp(x - x0, 0.0, 1.0);
  const double fy = std::clamp(y - y0, 0.0, 1.0);
  const int32_t c0 = Limit(x0, i32Width - 1), c1 = Limit(x0 + 1, i32Width - 1);
  const int32_t r0 = Limit(y0, i32Height - 1), r1 = Limit(y0 + 1, i32Height - 1);
  for (int32_t c = 0; c < i32Channels; ++c)
    outPixel[c] = (1 - fx) * (1 - fy) * At(r0, c0, c) + fx * (1 - fy) * At(r0, c1, c) + (1 - fx) * fy * At(r1, c0, c) +
                  fx * fy * At(r1, c1, c);
}

namespace {

// Pixel (i - 1, j - 1) of the new image samples the old one at (j / fx - 1, i / fy - 1).
void Resample(const Image& in, Image& out, int32_t width, int32_t height, double fx, double fy) {
  // The one-based mapping makes the last pixels coincide: going from 8 to 4 columns, new columns 0
  // and 3 sample old columns 1 and 7.
  WriteInto(in, out, width, height, in.i32Channels, [&](Image& o) {
    for (int32_t i = 1; i <= height; ++i)
      for (int32_t j = 1; j <= width; ++j) in.InterpolateAt(j / fx - 1.0, i / fy - 1.0, &o.At(i - 1, j - 1));
  });
}

}  // namespace

void Image::ResizeByFactor(Image& out, double factor) const {
  // Sizes are rounded down, so 45 columns at 0.75 become 33, while sampling still uses the exact
  // factor.
  Resample(*this, out, int32_t(i32Width * factor), int32_t(i32Height * factor), factor, factor);
}

void Image::ResizeTo(int32_t width, int32_t height) {
  if (width == i32Width && height == i32Height) return;
  // Uses the real size ratio per axis. Stored values are not scaled, so a caller that resizes a
  // flow must adjust its displacements itself.
  Resample(*this, *this, width, height, double(width) / i32Width, double(height) / i32Height);
}

void TImagePyramid::Build(double ratio, const Image& image, int32_t minimumWidth) {
  if (ratio > 0.98 || ratio < 0.4) ratio = 0.75;
  // Upper limit for the number of levels, level 0 included: width 320, minimum 30 and ratio 0.75
  // give 8.2, so 8. An image narrower than the minimum gives zero or less.
  const int32_t count = int32_t(std::log(double(minimumWidth) / image.i32Width) / std::log(ratio));
  Levels.clear();
  // The lower bound of 1 keeps a negative count from turning into a huge unsigned size.
  Levels.reserve(size_t(std::max(count, 1)));
  Levels.push_back(image);

  const double baseSigma = 1.0 / ratio - 1.0;
  // Number of steps that shrink by at most a factor of four; at ratio 0.75 this is 4.
  const int32_t k = int32_t(std::log(0.25) / std::log(ratio));
  for (int32_t i = 1; i < count; ++i) {
    const Image* source = &image;
    double sigma = i * baseSigma;
    double factor = std::pow(ratio, i);
    // Deeper levels start from the level k steps up, which keeps the kernels small. The factor is
    // then relative to that level: for width 320, ratio 0.75 and i = 5, the source is 240 wide,
    // the factor is about 0.316 and the new width is 75.
    if (i > k) {
      source = &Levels[size_t(i - k)];
      sigma = k * baseSigma;
      factor = std::pow(ratio, i) * image.i32Width / source->i32Width;
    }
    // A strip would shrink to no rows long before its width reaches the minimum.
    if (int32_t(source->i32Width * factor) < minimumWidth || int32_t(source->i32Height * factor) < 1) break;
    Image smoothed;
    // Smoothing must come before shrinking, otherwise fine detail would alias into the coarser
    // level.
    source->SmoothGaussian(smoothed, sigma, int32_t(3.0 * sigma));
    Image level;
    smoothed.ResizeByFactor(level, factor);
    Levels.push_back(std::move(level));
  }
}
