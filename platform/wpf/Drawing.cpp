// Drawings are recorded as a tree (one node per push and per image) and rendered by pixman onto the
// render target's premultiplied pixels, which are pixman's a8r8g8b8 in memory order.
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/wpf/WpfDrawing.h"
#include "platform/wpf/WpfInternal.h"

namespace System::Windows::Media::drawing_detail {

// The kind decides which fields count: image and rect for Image, one of matrix, opacity or clip
// for the matching push. Children are drawn in the order they were added, so later ones cover
// earlier ones.
struct Node {
  enum class Kind { Group, Image, Transform, Opacity, Clip } kind = Kind::Group;
  std::shared_ptr<const BitmapSource> image;
  Rect rect;
  Matrix matrix;
  double opacity = 1;
  std::shared_ptr<const Geometry> clip;
  std::vector<std::unique_ptr<Node>> children;
};

// Shared by a visual and the contexts opened on it, so that a context can deliver its drawing
// without keeping the visual alive.
struct VisualContent {
  std::shared_ptr<const Node> drawing;
};

}  // namespace System::Windows::Media::drawing_detail

namespace System::Windows::Media {

using namespace wpf_detail;
using drawing_detail::Node;

namespace {

// All four corners are needed, since a turn or mirror changes which one is smallest. A quarter
// turn of the rectangle 0, 0, 10, 20 yields X = -20, Y = 0, Width = 20, Height = 10.
Rect BoundsOf(const Matrix& m, const Rect& r) {
  const Point corners[4] = {m.Transform({r.X, r.Y}), m.Transform({r.Right(), r.Y}), m.Transform({r.X, r.Bottom()}),
                            m.Transform({r.Right(), r.Bottom()})};
  double x0 = corners[0].X, x1 = x0, y0 = corners[0].Y, y1 = y0;
  for (const Point& p : corners) x0 = std::min(x0, p.X), x1 = std::max(x1, p.X), y0 = std::min(y0, p.Y), y1 = std::max(y1, p.Y);
  Rect bounds;
  bounds.X = x0, bounds.Y = y0, bounds.Width = x1 - x0, bounds.Height = y1 - y0;
  return bounds;
}

// True for scales, mirrors and quarter turns. The comparison with 0 is exact, which is why
// RotateTransform::Value avoids sine and cosine for quarter turns.
bool KeepsAxes(const Matrix& m) { return (m.M12 == 0 && m.M21 == 0) || (m.M11 == 0 && m.M22 == 0); }

// The first pixel whose centre is at or after the edge, kept inside what pixman's 16.16 numbers hold.
int32_t PixelEdge(double edge) {
  // Edges from 0.6 to 2.4 give 1 and 2, so only pixel 1 is filled. Two rectangles that share an
  // edge round it alike and therefore neither overlap nor leave a gap.
  const double p = std::ceil(edge - 0.5);
  return int32_t(std::clamp(p, -32767.0, 32767.0));
}

class Region {
 public:
  Region() { pixman_region32_init(&r_); }
  // Reversed or empty extents must become an empty region, as the unsigned casts would turn a
  // negative size into a huge one.
  Region(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    if (x1 > x0 && y1 > y0)
      pixman_region32_init_rect(&r_, x0, y0, uint32_t(x1 - x0), uint32_t(y1 - y0));
    else
      pixman_region32_init(&r_);
  }
  ~Region() { pixman_region32_fini(&r_); }
  // A copied object would release the same pixman storage twice.
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  pixman_region32_t* get() { return &r_; }
  bool Empty() { return !pixman_region32_not_empty(&r_); }

 private:
  pixman_region32_t r_;
};

// Expects out to be empty. A null geometry leaves it so, which makes a missing operand of a
// combined geometry count as no area.
void FillRegion(const Geometry* g, const Matrix& m, Region& out) {
  if (!g) return;
  if (const auto* rg = dynamic_cast<const RectangleGeometry*>(g)) {
    // A pixman region is a set of upright rectangles of whole pixels and cannot hold a turned one.
    if (!KeepsAxes(m)) ThrowNotSupported("A clip can only be rendered under transforms that keep rectangles axis-aligned.");
    const Rect b = BoundsOf(m, rg->GetRect());
    Region r(PixelEdge(b.X), PixelEdge(b.Y), PixelEdge(b.Right()), PixelEdge(b.Bottom()));
    pixman_region32_copy(out.get(), r.get());
    return;
  }
  if (const auto* cg = dynamic_cast<const CombinedGeometry*>(g)) {
    Region a, b;
    FillRegion(cg->Geometry1().get(), m, a);
    FillRegion(cg->Geometry2().get(), m, b);
    switch (cg->Mode()) {
      case GeometryCombineMode::Union: pixman_region32_union(out.get(), a.get(), b.get()); break;
      case GeometryCombineMode::Intersect: pixman_region32_intersect(out.get(), a.get(), b.get()); break;
      case GeometryCombineMode::Exclude: pixman_region32_subtract(out.get(), a.get(), b.get()); break;
      // Built as union less intersection: the spans 0 to 10 and 5 to 15 leave 0 to 5 and 10 to 15.
      case GeometryCombineMode::Xor: {
        Region both, any;
        pixman_region32_intersect(both.get(), a.get(), b.get());
        pixman_region32_union(any.get(), a.get(), b.get());
        pixman_region32_subtract(out.get(), any.get(), both.get());
        break;
      }
    }
    return;
  }
  ThrowNotSupported("Only rectangle and combined geometries can clip.");
}

// Takes over one reference and drops it at the end of the scope, also when an exception passes
// through.
struct ImageRef {
  pixman_image_t* p;
  explicit ImageRef(pixman_image_t* image) : p(image) {
    if (!p) ThrowInvalidOperation("pixman could not make an image.");
  }
  ~ImageRef() { pixman_image_unref(p); }
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
};

// A solid alpha mask; null for full opacity.
pixman_image_t* OpacityMask(uint8_t alpha) {
  if (alpha == 255) return nullptr;
  // pixman colours have 16 bits per channel; the factor 257 maps 255 to 65535 exactly, and 128 to
  // 32896. The caller must release the returned image.
  const pixman_color_t c{0, 0, 0, uint16_t(alpha * 257)};
  return pixman_image_create_solid_fill(&c);
}

uint8_t OpacityByte(double opacity) {
  if (!(opacity > 0)) return 0;  // also NaN
  return opacity >= 1 ? 255 : uint8_t(std::lround(opacity * 255));
}

// 16.16 fixed point: 1.5 becomes 98304. The negated comparison refuses NaN as well as values out
// of range.
pixman_fixed_t Fixed(double v) {
  if (!(std::fabs(v) < 32767.0)) ThrowNotSupported("The drawing's transform is outside the renderer's range.");
  return pixman_fixed_t(std::lround(v * 65536.0));
}

struct Target {
  pixman_image_t* image;
  int32_t width, height;
};

size_t CountImages(const Node& n) {
  size_t c = n.kind == Node::Kind::Image ? 1 : 0;
  for (const auto& child : n.children) c += CountImages(*child);
  return c;
}

// Maps the image into its rectangle first and applies m after that: an image 100 pixels wide in a
// rectangle 200 wide is scaled by 2 before any outer transform. The clip is in target pixels, and
// null means none.
void DrawImageNode(const Node& n, const Matrix& m, pixman_region32_t* clip, double opacity, const Target& t) {
  const BitmapSource& img = *n.image;
  const int32_t pw = img.PixelWidth(), ph = img.PixelHeight();
  const uint8_t alpha = OpacityByte(opacity);
  if (pw <= 0 || ph <= 0 || n.rect.Width <= 0 || n.rect.Height <= 0 || alpha == 0) return;
  // Source pixels to device pixels.
  const Matrix p = Matrix(n.rect.Width / pw, 0, 0, n.rect.Height / ph, n.rect.X, n.rect.Y) * m;
  // pixman walks the target and looks up the source, so a transform that flattens the image to a
  // line has no usable mapping and draws nothing.
  if (!p.HasInverse()) return;
  const Rect b = BoundsOf(p, Rect(0, 0, pw, ph));
  const bool axes = KeepsAxes(p);
  int32_t x0, y0, x1, y1;
  // Upright images fill the pixels whose centres they cover, without soft edges. Turned ones take
  // the box rounded outwards, and the coverage mask later decides how much each pixel gets.
  if (axes) {
    x0 = PixelEdge(b.X), y0 = PixelEdge(b.Y), x1 = PixelEdge(b.Right()), y1 = PixelEdge(b.Bottom());
  } else {
    x0 = int32_t(std::clamp(std::floor(b.X), -32767.0, 32767.0)), y0 = int32_t(std::clamp(std::floor(b.Y), -32767.0, 32767.0));
    x1 = int32_t(std::clamp(std::ceil(b.Right()), -32767.0, 32767.0)), y1 = int32_t(std::clamp(std::ceil(b.Bottom()), -32767.0, 32767.0));
  }
  x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, t.width), y1 = std::min(y1, t.height);
  if (x1 <= x0 || y1 <= y0) return;

  Matrix inv = p;
  inv.Invert();
  pixman_transform_t tr;
  pixman_transform_init_identity(&tr);
  // Matrix multiplies row vectors and pixman column vectors, so M21 and M12 change places here.
  tr.matrix[0][0] = Fixed(inv.M11), tr.matrix[0][1] = Fixed(inv.M21), tr.matrix[0][2] = Fixed(inv.OffsetX);
  tr.matrix[1][0] = Fixed(inv.M12), tr.matrix[1][1] = Fixed(inv.M22), tr.matrix[1][2] = Fixed(inv.OffsetY);

  // pixman uses this buffer in place, so it must outlive src. Declared first, it is destroyed
  // last.
  std::vector<uint8_t> pixels = ToPbgra32(img);
  ImageRef src(pixman_image_create_bits(PIXMAN_a8r8g8b8, pw, ph, reinterpret_cast<uint32_t*>(pixels.data()), pw * 4));
  pixman_image_set_transform(src.p, &tr);
  pixman_image_set_filter(src.p, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  // Bilinear sampling near the border reaches outside the image; padding repeats the edge pixels
  // there, so the border does not fade into transparency.
  pixman_image_set_repeat(src.p, PIXMAN_REPEAT_PAD);

  const int32_t w = x1 - x0, h = y1 - y0;
  pixman_image_t* mask = nullptr;
  if (axes) {
    mask = OpacityMask(alpha);
  } else {
    // Coverage of the turned rectangle, scaled by the opacity.
    mask = pixman_image_create_bits(PIXMAN_a8, w, h, nullptr, 0);
    if (!mask) ThrowInvalidOperation("pixman could not make a mask.");
    const Point q[4] = {p.Transform({0, 0}), p.Transform({double(pw), 0}), p.Transform({double(pw), double(ph)}),
                        p.Transform({0, double(ph)})};
    auto pt = [&](const Point& v) { return pixman_point_fixed_t{Fixed(v.X), Fixed(v.Y)}; };
    // The rectangle is split along the diagonal from q[0] to q[2]. The corners are in target
    // pixels, and the offsets -x0 and -y0 below move them into the mask, which covers only the
    // clamped box.
    const pixman_triangle_t tris[2] = {{pt(q[0]), pt(q[1]), pt(q[2])}, {pt(q[0]), pt(q[2]), pt(q[3])}};
    pixman_add_triangles(mask, -x0, -y0, 2, tris);
    if (alpha != 255) {
      ImageRef solid(OpacityMask(alpha));
      // IN multiplies the solid alpha by the coverage already in the mask: full coverage at
      // opacity 128 stays 128, half coverage ends near 64.
      pixman_image_composite32(PIXMAN_OP_IN, solid.p, nullptr, mask, 0, 0, 0, 0, 0, 0, w, h);
    }
  }
  // The clip belongs to the target image, so it is set for this one draw and taken off again;
  // otherwise it would limit its siblings too.
  if (clip) pixman_image_set_clip_region32(t.image, clip);
  pixman_image_composite32(PIXMAN_OP_OVER, src.p, mask, t.image, x0, y0, 0, 0, x0, y0, w, h);
  if (clip) pixman_image_set_clip_region32(t.image, nullptr);
  if (mask) pixman_image_unref(mask);
}

// Transform, clip and opacity travel down as arguments. Returning from a node therefore undoes its
// push, and nothing has to be restored.
void RenderNode(const Node& n, const Matrix& m, pixman_region32_t* clip, double opacity, const Target& t) {
  switch (n.kind) {
    case Node::Kind::Image:
      DrawImageNode(n, m, clip, opacity, t);
      return;
    case Node::Kind::Group:
      for (const auto& c : n.children) RenderNode(*c, m, clip, opacity, t);
      return;
    case Node::Kind::Transform: {
      // The node's own matrix applies first, then those of the pushes around it.
      const Matrix inner = n.matrix * m;
      for (const auto& c : n.children) RenderNode(*c, inner, clip, opacity, t);
      return;
    }
    case Node::Kind::Clip: {
      // A null clip here means no clipping, unlike in FillRegion, where a null geometry is an
      // empty area.
      if (!n.clip) {
        for (const auto& c : n.children) RenderNode(*c, m, clip, opacity, t);
        return;
      }
      Region mine, inside;
      FillRegion(n.clip.get(), m, mine);
      if (clip)
        pixman_region32_intersect(inside.get(), mine.get(), clip);
      else
        pixman_region32_copy(inside.get(), mine.get());
      if (inside.Empty()) return;
      for (const auto& c : n.children) RenderNode(*c, m, inside.get(), opacity, t);
      return;
    }
    case Node::Kind::Opacity: {
      const double o = std::isnan(n.opacity) ? 0 : std::clamp(n.opacity, 0.0, 1.0);
      // A single image gives the same result when it is faded directly, which saves a layer. Two
      // opaque images overlapping at 0.5 would add up to 0.75 where they cross if each were faded
      // alone, so they need one.
      if (o >= 1 || CountImages(n) <= 1) {
        for (const auto& c : n.children) RenderNode(*c, m, clip, opacity * o, t);
        return;
      }
      // Several drawings fade as one: draw them into a layer, then lay it over with the opacity.
      const uint8_t alpha = OpacityByte(opacity * o);
      if (alpha == 0) return;
      ImageRef layer(pixman_image_create_bits(PIXMAN_a8r8g8b8, t.width, t.height, nullptr, 0));
      const Target lt{layer.p, t.width, t.height};
      // The children draw at full opacity because the accumulated opacity is applied once, when
      // the layer is laid over the target. They are already clipped here, so that last step sets
      // no clip.
      for (const auto& c : n.children) RenderNode(*c, m, clip, 1.0, lt);
      pixman_image_t* mask = OpacityMask(alpha);
      pixman_image_composite32(PIXMAN_OP_OVER, layer.p, mask, t.image, 0, 0, 0, 0, 0, 0, t.width, t.height);
      if (mask) pixman_image_unref(mask);
      return;
    }
  }
}

}  // namespace

Rect Transform::TransformBounds(const Rect& rect) const { return BoundsOf(Value(), rect); }

// The offsets hold the centre still: a turn by 90 about (10, 0) has offsets 10 and -10 and maps
// (10, 0) to itself. Negative angles are brought into 0 to 360 first, so -90 takes the exact
// branch for 270.
Matrix RotateTransform::Value() const {
  double a = std::fmod(angle_, 360.0);
  if (a < 0) a += 360.0;
  double c, s;
  if (a == 0) {
    c = 1, s = 0;
  } else if (a == 90) {
    c = 0, s = 1;
  } else if (a == 180) {
    c = -1, s = 0;
  } else if (a == 270) {
    c = 0, s = -1;
  } else {
    const double r = a * std::numbers::pi / 180.0;
    c = std::cos(r), s = std::sin(r);
  }
  return Matrix(c, s, -s, c, cx_ - cx_ * c + cy_ * s, cy_ - cx_ * s - cy_ * c);
}

// root_ owns the whole tree and stack_ holds plain pointers into it, the innermost open push last.
DrawingContext::DrawingContext(std::weak_ptr<drawing_detail::VisualContent> target)
    : target_(std::move(target)), root_(std::make_unique<Node>()) {
  stack_.push_back(root_.get());
}

// A context dropped without Close still delivers what was recorded.
DrawingContext::~DrawingContext() {
  if (!closed_) Close();
}

// The one place where recording calls are checked for a closed context; it has to come first, as
// Close empties stack_.
Node& DrawingContext::Top() {
  if (closed_) ThrowObjectDisposed("DrawingContext");
  return *stack_.back();
}

// Children are held by unique_ptr, so a growing vector moves the pointers but not the nodes, and
// the addresses in stack_ stay valid.
void DrawingContext::Push(std::unique_ptr<Node> node) {
  Node* raw = node.get();
  Top().children.push_back(std::move(node));
  stack_.push_back(raw);
}

void DrawingContext::DrawImage(std::shared_ptr<const BitmapSource> image, const Rect& rectangle) {
  // Fetched before the null test, so a closed context throws even when there is no image to draw.
  Node& top = Top();
  if (!image) return;
  auto node = std::make_unique<Node>();
  node->kind = Node::Kind::Image;
  node->image = std::move(image);
  node->rect = rectangle;
  top.children.push_back(std::move(node));
}

void DrawingContext::PushTransform(const Transform& transform) {
  auto node = std::make_unique<Node>();
  node->kind = Node::Kind::Transform;
  node->matrix = transform.Value();
  Push(std::move(node));
}

void DrawingContext::PushOpacity(double opacity) {
  auto node = std::make_unique<Node>();
  node->kind = Node::Kind::Opacity;
  // Stored as given; RenderNode limits it to 0 to 1 and treats NaN as 0.
  node->opacity = opacity;
  Push(std::move(node));
}

void DrawingContext::PushClip(std::shared_ptr<const Geometry> clipGeometry) {
  auto node = std::make_unique<Node>();
  node->kind = Node::Kind::Clip;
  node->clip = std::move(clipGeometry);
  Push(std::move(node));
}

void DrawingContext::Pop() {
  Top();
  // The root entry must remain, since drawing calls outside any push attach to it.
  if (stack_.size() == 1) ThrowInvalidOperation("Pop has no matching Push.");
  stack_.pop_back();
}

// Replaces the visual's former drawing as a whole, and pushes left open are accepted as they are.
// If the visual is gone, the recording is discarded.
void DrawingContext::Close() {
  if (closed_) ThrowObjectDisposed("DrawingContext");
  closed_ = true;
  stack_.clear();
  if (auto content = target_.lock()) content->drawing = std::shared_ptr<const Node>(std::move(root_));
  root_.reset();
}

Visual::Visual() : content_(std::make_shared<drawing_detail::VisualContent>()) {}
Visual::~Visual() = default;

// The visual keeps showing its old drawing until the new context closes.
std::unique_ptr<DrawingContext> DrawingVisual::RenderOpen() {
  return std::unique_ptr<DrawingContext>(new DrawingContext(content_));
}

}  // namespace System::Windows::Media

namespace System::Windows::Media::Imaging {

RenderTargetBitmap::RenderTargetBitmap(int32_t pixelWidth, int32_t pixelHeight, double dpiX, double dpiY, PixelFormat format) {
  if (format != PixelFormats::Pbgra32) ThrowArgument("A render target is Pbgra32.", "pixelFormat");
  Allocate(pixelWidth, pixelHeight, dpiX, dpiY, format, nullptr);
}

// Draws over the pixels already present, so a fresh picture needs Clear first. Drawing units are
// 1/96 inch: at 192 dpi the scale is 2 and a width of 10 covers 20 pixels.
void RenderTargetBitmap::Render(const Visual& visual) {
  if (IsFrozen()) ThrowInvalidOperation("A frozen RenderTargetBitmap cannot be rendered to.");
  // This reference keeps the tree alive while it is drawn, even if a context closes and replaces
  // the visual's drawing.
  const std::shared_ptr<const drawing_detail::Node> drawing = visual.content_->drawing;
  if (!drawing) return;
  // pixman writes straight into this bitmap's buffer, so no result has to be copied back. It needs
  // a stride divisible by 4, which AlignedStride provides.
  ImageRef target(pixman_image_create_bits(PIXMAN_a8r8g8b8, PixelWidth(), PixelHeight(),
                                           reinterpret_cast<uint32_t*>(MutablePixels()), Stride()));
  const Target t{target.p, PixelWidth(), PixelHeight()};
  RenderNode(*drawing, Matrix(DpiX() / 96.0, 0, 0, DpiY() / 96.0, 0, 0), nullptr, 1.0, t);
}

void RenderTargetBitmap::Clear() {
  if (IsFrozen()) ThrowInvalidOperation("A frozen RenderTargetBitmap cannot be cleared.");
  std::fill(MutablePixels(), MutablePixels() + size_t(Stride()) * size_t(PixelHeight()), uint8_t(0));
}

}  // namespace System::Windows::Media::Imaging
