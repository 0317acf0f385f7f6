/*
 * Checks sizes for the WPF value types and does the affine matrix algebra, with bad arguments and
 * singular matrices reported through the throwers of wpf_detail.
 */
#include "platform/wpf/WpfTypes.h"

#include <cmath>

#include "platform/wpf/WpfInternal.h"

namespace System::Windows {

Size::Size(double width, double height) : Width(width), Height(height) {
  if (width < 0 || height < 0) wpf_detail::ThrowArgument("Width and Height must be non-negative.");
}

Rect::Rect(double x, double y, double width, double height) : X(x), Y(y), Width(width), Height(height) {
  if (width < 0 || height < 0) wpf_detail::ThrowArgument("Width and Height must be non-negative.");
}

}  // namespace System::Windows

namespace System::Windows::Media {

bool Matrix::HasInverse() const {
  const double d = Determinant();
  return std::isfinite(d) && d != 0;
}

void Matrix::Invert() {
  const double d = Determinant();
  if (!std::isfinite(d) || d == 0) wpf_detail::ThrowInvalidOperation("Transform is not invertible.");
  // All six results go into locals first, since each formula needs the old fields. Scale (2, 4)
  // with offset (10, 0) has d = 8 and inverts to scale (0.5, 0.25) with offset (-5, 0).
  const double m11 = M22 / d, m12 = -M12 / d, m21 = -M21 / d, m22 = M11 / d;
  const double ox = (M21 * OffsetY - M22 * OffsetX) / d;
  const double oy = (M12 * OffsetX - M11 * OffsetY) / d;
  *this = Matrix(m11, m12, m21, m22, ox, oy);
}

Matrix operator*(const Matrix& a, const Matrix& b) {
  // The offset of a passes through b before b's own is added: moving by 10 then doubling gives
  // offset 20, the reverse order 10.
  return Matrix(a.M11 * b.M11 + a.M12 * b.M21, a.M11 * b.M12 + a.M12 * b.M22,  //
                a.M21 * b.M11 + a.M22 * b.M21, a.M21 * b.M12 + a.M22 * b.M22,  //
                a.OffsetX * b.M11 + a.OffsetY * b.M21 + b.OffsetX, a.OffsetX * b.M12 + a.OffsetY * b.M22 + b.OffsetY);
}

}  // namespace System::Windows::Media
