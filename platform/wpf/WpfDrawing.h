// WPF drawing as the wrapper uses it: transforms, rectangle geometries for clips, a drawing visual recorded
// through a drawing context, and a render-target bitmap that renders it in software (pixman).
//
// Rendering follows WPF: pixel centres at half-integers, an image drawn into a rectangle fills the pixels whose
// centres lie inside it, sampled bilinearly with its edges clamped; edges that are not axis-aligned are
// anti-aliased; opacity multiplies the alpha of a group drawn as one layer; clips are regions in whole pixels
// (pixel centres inside), for transforms that keep rectangles axis-aligned. Rotations by multiples of 90
// degrees use exact sines and cosines, so quarter turns move pixels without resampling.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/wpf/WpfImaging.h"
#include "platform/wpf/WpfTypes.h"

namespace System::Windows::Media::Imaging {
class RenderTargetBitmap;
}

namespace System::Windows::Media {

using System::Windows::Rect;
using Imaging::BitmapSource;

class QEL_EXPORT Transform {
 public:
  virtual ~Transform() = default;
  virtual Matrix Value() const = 0;
  // The axis-aligned bounds of the transformed rectangle.
  Rect TransformBounds(const Rect& rect) const;
};

class QEL_EXPORT MatrixTransform : public Transform {
 public:
  explicit MatrixTransform(const Matrix& matrix) : matrix_(matrix) {}
  Matrix Value() const override { return matrix_; }

 private:
  Matrix matrix_;
};

class QEL_EXPORT TranslateTransform : public Transform {
 public:
  TranslateTransform(double offsetX, double offsetY) : x_(offsetX), y_(offsetY) {}
  Matrix Value() const override { return Matrix(1, 0, 0, 1, x_, y_); }

 private:
  double x_, y_;
};

class QEL_EXPORT ScaleTransform : public Transform {
 public:
  ScaleTransform(double scaleX, double scaleY, double centerX = 0, double centerY = 0)
      : sx_(scaleX), sy_(scaleY), cx_(centerX), cy_(centerY) {}
  Matrix Value() const override { return Matrix(sx_, 0, 0, sy_, cx_ - sx_ * cx_, cy_ - sy_ * cy_); }

 private:
  double sx_, sy_, cx_, cy_;
};

// Clockwise on screen (y down) for positive angles, about the centre.
class QEL_EXPORT RotateTransform : public Transform {
 public:
  explicit RotateTransform(double angle, double centerX = 0, double centerY = 0) : angle_(angle), cx_(centerX), cy_(centerY) {}
  Matrix Value() const override;

 private:
  double angle_, cx_, cy_;
};

enum class GeometryCombineMode { Union, Intersect, Xor, Exclude };

class QEL_EXPORT Geometry {
 public:
  virtual ~Geometry() = default;
};

class QEL_EXPORT RectangleGeometry : public Geometry {
 public:
  explicit RectangleGeometry(const Rect& rect) : rect_(rect) {}
  const Rect& GetRect() const { return rect_; }

 private:
  Rect rect_;
};

class QEL_EXPORT CombinedGeometry : public Geometry {
 public:
  // Null geometries count as empty.
  CombinedGeometry(GeometryCombineMode mode, std::shared_ptr<const Geometry> geometry1, std::shared_ptr<const Geometry> geometry2)
      : mode_(mode), g1_(std::move(geometry1)), g2_(std::move(geometry2)) {}
  GeometryCombineMode Mode() const { return mode_; }
  const std::shared_ptr<const Geometry>& Geometry1() const { return g1_; }
  const std::shared_ptr<const Geometry>& Geometry2() const { return g2_; }

 private:
  GeometryCombineMode mode_;
  std::shared_ptr<const Geometry> g1_, g2_;
};

namespace drawing_detail {
struct Node;
struct VisualContent;
}  // namespace drawing_detail

class DrawingVisual;

// Records drawing into its visual; what was drawn replaces the visual's content at Close (or destruction).
// Pop without a push throws InvalidOperationException; any call after Close throws ObjectDisposedException.
class QEL_EXPORT DrawingContext {
 public:
  ~DrawingContext();
  DrawingContext(const DrawingContext&) = delete;
  DrawingContext& operator=(const DrawingContext&) = delete;

  // A null image draws nothing.
  void DrawImage(std::shared_ptr<const BitmapSource> image, const Rect& rectangle);
  // Later pushes act on the drawing first: PushTransform(A); PushTransform(B); draw maps points by B, then A.
  void PushTransform(const Transform& transform);
  void PushOpacity(double opacity);
  // A null clip clips nothing. A clip under a transform that turns rectangles off the axes makes Render throw
  // NotSupportedException.
  void PushClip(std::shared_ptr<const Geometry> clipGeometry);
  void Pop();
  void Close();

 private:
  friend class DrawingVisual;
  explicit DrawingContext(std::weak_ptr<drawing_detail::VisualContent> target);
  drawing_detail::Node& Top();
  void Push(std::unique_ptr<drawing_detail::Node> node);

  std::weak_ptr<drawing_detail::VisualContent> target_;
  std::unique_ptr<drawing_detail::Node> root_;
  std::vector<drawing_detail::Node*> stack_;
  bool closed_ = false;
};

class QEL_EXPORT Visual {
 public:
  virtual ~Visual();

 protected:
  Visual();
  friend class Imaging::RenderTargetBitmap;
  std::shared_ptr<drawing_detail::VisualContent> content_;
};

class QEL_EXPORT DrawingVisual : public Visual {
 public:
  std::unique_ptr<DrawingContext> RenderOpen();
};

}  // namespace System::Windows::Media

namespace System::Windows::Media::Imaging {

// A Pbgra32 bitmap that visuals are rendered onto, over what it already holds. One unit of the drawing is
// dpi / 96 pixels. Sizes that are not positive throw ArgumentOutOfRangeException; a format other than Pbgra32
// throws ArgumentException.
class QEL_EXPORT RenderTargetBitmap : public BitmapSource {
 public:
  RenderTargetBitmap(int32_t pixelWidth, int32_t pixelHeight, double dpiX, double dpiY, PixelFormat format);
  void Render(const Visual& visual);
  void Clear();
};

}  // namespace System::Windows::Media::Imaging
