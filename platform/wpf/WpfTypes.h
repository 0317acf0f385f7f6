// The value types of WPF that the imaging and drawing calls take: whole-pixel and device-independent
// rectangles, sizes and points, colours, and the affine matrix with WPF's row-vector convention.
#pragma once
#include <cstdint>

#include "platform/win32/Win32Types.h"

namespace System::Windows {

struct Int32Rect {
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
  constexpr Int32Rect() = default;
  constexpr Int32Rect(int32_t x, int32_t y, int32_t width, int32_t height) : X(x), Y(y), Width(width), Height(height) {}
  static constexpr Int32Rect Empty() { return {}; }
  // As WPF: only the size counts, so a rectangle of no size anywhere stands for "the whole image".
  constexpr bool IsEmpty() const { return Width == 0 && Height == 0; }
  friend constexpr bool operator==(const Int32Rect&, const Int32Rect&) = default;
};

struct Point {
  double X = 0, Y = 0;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

// Negative sizes throw ArgumentException, as WPF's constructors do.
struct QEL_EXPORT Size {
  Size() = default;
  Size(double width, double height);
  double Width = 0, Height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct QEL_EXPORT Rect {
  Rect() = default;
  Rect(double x, double y, double width, double height);
  Rect(Point location, Size size) : Rect(location.X, location.Y, size.Width, size.Height) {}
  double X = 0, Y = 0, Width = 0, Height = 0;
  double Left() const { return X; }
  double Top() const { return Y; }
  double Right() const { return X + Width; }
  double Bottom() const { return Y + Height; }
  Size GetSize() const { return Size(Width, Height); }
  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace System::Windows

namespace System::Windows::Media {

struct Color {
  uint8_t A = 0, R = 0, G = 0, B = 0;
  static constexpr Color FromArgb(uint8_t a, uint8_t r, uint8_t g, uint8_t b) { return Color{a, r, g, b}; }
  static constexpr Color FromRgb(uint8_t r, uint8_t g, uint8_t b) { return Color{255, r, g, b}; }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

// Points are row vectors: (x, y) * M = (x M11 + y M21 + OffsetX, x M12 + y M22 + OffsetY). A * B applies A
// first, then B.
struct QEL_EXPORT Matrix {
  double M11 = 1, M12 = 0, M21 = 0, M22 = 1, OffsetX = 0, OffsetY = 0;
  constexpr Matrix() = default;
  constexpr Matrix(double m11, double m12, double m21, double m22, double offsetX, double offsetY)
      : M11(m11), M12(m12), M21(m21), M22(m22), OffsetX(offsetX), OffsetY(offsetY) {}
  static constexpr Matrix Identity() { return {}; }
  bool IsIdentity() const { return *this == Matrix(); }
  double Determinant() const { return M11 * M22 - M12 * M21; }
  bool HasInverse() const;
  // Throws InvalidOperationException when the matrix has no inverse.
  void Invert();
  Point Transform(Point p) const { return {p.X * M11 + p.Y * M21 + OffsetX, p.X * M12 + p.Y * M22 + OffsetY}; }
  QEL_EXPORT friend Matrix operator*(const Matrix& a, const Matrix& b);
  friend constexpr bool operator==(const Matrix&, const Matrix&) = default;
};

}  // namespace System::Windows::Media
