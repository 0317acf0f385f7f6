/*
 * Stores a bitmap as one block of rows, each padded to a multiple of 4 bytes, and copies or
 * converts those rows for the classes built on it. Allocate checks size, resolution and palette
 * before it reserves zeroed storage, while MakeFrame adopts a decoded image as it stands and
 * relies on the decoder's checks. Two row converters turn the stored formats into premultiplied or
 * straight 32-bit pixels; drawing, encoding and format conversion go through them. Copies in and
 * out work row by row, because the caller's stride may differ from the stored one.
 */
#include <array>
#include <cmath>
#include <cstring>

#include "platform/wpf/WpfImaging.h"
#include "platform/wpf/WpfInternal.h"

namespace System::Windows::Media {

const char* PixelFormat::Name() const {
  switch (id_) {
    case Id::Bgra32: return "Bgra32";
    case Id::Pbgra32: return "Pbgra32";
    case Id::Bgr32: return "Bgr32";
    case Id::Bgr24: return "Bgr24";
    case Id::Indexed8: return "Indexed8";
  }
  return "?";
}

}  // namespace System::Windows::Media

namespace wpf_detail {

namespace {

// The product is taken in 64 bits, since a large width times 32 bits overflows an int32_t. The
// width must not be negative, or the cast turns it into a huge number.
uint64_t RowBytes(int32_t width, PixelFormat format) { return (uint64_t(width) * uint64_t(format.BitsPerPixel()) + 7) / 8; }

void CheckSizeAndResolution(int32_t width, int32_t height, double dpiX, double dpiY) {
  if (width <= 0) ThrowArgumentOutOfRange("pixelWidth", "The pixel width must be greater than zero.");
  if (height <= 0) ThrowArgumentOutOfRange("pixelHeight", "The pixel height must be greater than zero.");
  // Written as !(x > 0) so that NaN is refused too: every ordered comparison with NaN is false.
  // Infinity needs the separate test.
  if (!(dpiX > 0) || !std::isfinite(dpiX)) ThrowArgumentOutOfRange("dpiX", "The resolution must be a positive number.");
  if (!(dpiY > 0) || !std::isfinite(dpiY)) ThrowArgumentOutOfRange("dpiY", "The resolution must be a positive number.");
}

}  // namespace

// Rounds a row up to 4 bytes: 5 pixels of Bgr24 take 15 bytes and get a stride of 16. The limit is
// tested in 64 bits before the cast; with a height of at least 1 it bounds the stride as well, so
// the int32_t result cannot be cut.
int32_t AlignedStride(int32_t width, int32_t height, PixelFormat format) {
  const uint64_t stride = (RowBytes(width, format) + 3) & ~uint64_t(3);
  if (stride * uint64_t(height) > kMaxImageBytes)
    ThrowOverflow("The image is larger than 2^31 - 1 bytes: " + std::to_string(width) + " x " + std::to_string(height) +
                  " in " + format.Name() + ".");
  return int32_t(stride);
}

namespace {

// Unpremultiply(c, a) for every pair: a division per channel costs more than the rest of a conversion.
using UnpremultiplyTable = std::array<std::array<uint8_t, 256>, 256>;
// Built on the first call, and C++ makes that initialisation happen once even with several
// threads. The alpha is the outer index, so a pixel fetches one row and looks up its three colours
// there.
const UnpremultiplyTable& Unpremultiplied() {
  static const UnpremultiplyTable table = [] {
    UnpremultiplyTable t{};
    for (uint32_t a = 0; a < 256; ++a)
      for (uint32_t c = 0; c < 256; ++c) t[a][c] = Unpremultiply(c, a);
    return t;
  }();
  return table;
}

}  // namespace

// Writes width * 4 bytes to d. The palette is read only for Indexed8, where it must not be null;
// other formats may pass null.
void RowToPbgra32(const uint8_t* s, PixelFormat format, const BitmapPalette* palette, int32_t width, uint8_t* d) {
  switch (format.GetId()) {
    case PixelFormat::Id::Pbgra32:
      std::memcpy(d, s, size_t(width) * 4);
      return;
    case PixelFormat::Id::Bgra32:
      for (int32_t x = 0; x < width; ++x, s += 4, d += 4) {
        const uint8_t a = s[3];
        // Opaque and clear pixels, most of a decoded image, need no arithmetic.
        if (a == 255) {
          std::memcpy(d, s, 4);
        } else if (a == 0) {
          // The colour under a clear pixel is dropped: 10, 20, 30 with alpha 0 becomes four zeros,
          // and RowToBgra32 cannot bring it back.
          std::memset(d, 0, 4);
        } else {
          // A colour of 200 at alpha 128 becomes 200 * 128 / 255, which is 100. The alpha itself
          // is copied unchanged.
          d[0] = MulDiv255(s[0], a), d[1] = MulDiv255(s[1], a), d[2] = MulDiv255(s[2], a), d[3] = a;
        }
      }
      return;
    case PixelFormat::Id::Bgr32:
      for (int32_t x = 0; x < width; ++x, s += 4, d += 4) d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
      return;
    case PixelFormat::Id::Bgr24:
      for (int32_t x = 0; x < width; ++x, s += 3, d += 4) d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
      return;
    case PixelFormat::Id::Indexed8: {
      // The palette is premultiplied once, so each pixel costs a single lookup. All 256 entries
      // start at zero: with a palette of 2 colours, a pixel of index 7 becomes a clear pixel
      // instead of reading past the palette.
      uint8_t table[256][4] = {};
      const auto& colors = palette->Colors();
      for (size_t i = 0; i < colors.size(); ++i) {
        const Color c = colors[i];
        table[i][0] = MulDiv255(c.B, c.A), table[i][1] = MulDiv255(c.G, c.A), table[i][2] = MulDiv255(c.R, c.A);
        table[i][3] = c.A;
      }
      for (int32_t x = 0; x < width; ++x, d += 4) std::memcpy(d, table[s[x]], 4);
      return;
    }
  }
}

// The counterpart of RowToPbgra32, with straight alpha in the output. The two work under the same
// rules for d and palette.
void RowToBgra32(const uint8_t* s, PixelFormat format, const BitmapPalette* palette, int32_t width, uint8_t* d) {
  switch (format.GetId()) {
    case PixelFormat::Id::Bgra32:
      std::memcpy(d, s, size_t(width) * 4);
      return;
    case PixelFormat::Id::Pbgra32: {
      const UnpremultiplyTable& table = Unpremultiplied();
      for (int32_t x = 0; x < width; ++x, s += 4, d += 4) {
        const uint8_t a = s[3];
        if (a == 255) {
          std::memcpy(d, s, 4);
        } else if (a == 0) {
          std::memset(d, 0, 4);
        } else {
          const uint8_t* row = table[a].data();
          // Premultiplying loses precision that this lookup cannot restore: 200 at alpha 128 was
          // stored as 100 and comes back as about 199.
          d[0] = row[s[0]], d[1] = row[s[1]], d[2] = row[s[2]], d[3] = a;
        }
      }
      return;
    }
    case PixelFormat::Id::Indexed8: {
      // The same zero-filled table as in RowToPbgra32, but with the colours left unmultiplied.
      uint8_t table[256][4] = {};
      const auto& colors = palette->Colors();
      for (size_t i = 0; i < colors.size(); ++i) {
        const Color c = colors[i];
        table[i][0] = c.B, table[i][1] = c.G, table[i][2] = c.R, table[i][3] = c.A;
      }
      for (int32_t x = 0; x < width; ++x, d += 4) std::memcpy(d, table[s[x]], 4);
      return;
    }
    case PixelFormat::Id::Bgr32:
    case PixelFormat::Id::Bgr24:
      RowToPbgra32(s, format, palette, width, d);  // opaque: the same bytes either way
      return;
  }
}

// The result is tightly packed, width * 4 bytes per row without padding, whatever the source's
// stride. It is a copy even when the source is already Pbgra32, so the caller may keep it apart
// from the bitmap.
std::vector<uint8_t> ToPbgra32(const BitmapSource& source) {
  const int32_t w = source.PixelWidth(), h = source.PixelHeight();
  std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
  const uint8_t* src = BitmapAccess::Pixels(source);
  const int32_t stride = BitmapAccess::Stride(source);
  for (int32_t y = 0; y < h; ++y)
    RowToPbgra32(src + size_t(y) * size_t(stride), source.Format(), source.Palette().get(), w, out.data() + size_t(y) * w * 4);
  return out;
}

// Moves the palette and the pixels out of the image, so no pixel is copied. Nothing is validated
// here: the stride, height and buffer length must already agree, because later readers compute row
// addresses from them.
std::shared_ptr<BitmapFrame> BitmapAccess::MakeFrame(DecodedImage&& image, std::shared_ptr<const BitmapMetadata> metadata) {
  std::shared_ptr<BitmapFrame> frame(new BitmapFrame());
  BitmapSource& b = *frame;
  b.width_ = image.width, b.height_ = image.height, b.stride_ = image.stride;
  b.format_ = image.format, b.palette_ = std::move(image.palette);
  b.dpiX_ = image.dpiX, b.dpiY_ = image.dpiY;
  b.pixels_ = std::move(image.pixels);
  frame->metadata_ = std::move(metadata);
  return frame;
}

void BitmapAccess::AddFrame(BitmapDecoder& decoder, std::shared_ptr<BitmapFrame> frame) {
  decoder.frames_.push_back(std::move(frame));
}

void BitmapAccess::SetMetadata(BitmapDecoder& decoder, std::shared_ptr<const BitmapMetadata> metadata) {
  decoder.metadata_ = std::move(metadata);
}

}  // namespace wpf_detail

namespace System::Windows::Media::Imaging {

using namespace wpf_detail;

// The test reads colors_ because the parameter has already been moved from. The upper bound is
// what an 8-bit index can address, and the tables in the row converters rely on it.
BitmapPalette::BitmapPalette(std::vector<Color> colors) : colors_(std::move(colors)) {
  if (colors_.empty() || colors_.size() > 256) ThrowArgument("A palette holds 1 to 256 colours.", "colors");
}

BitmapSource::~BitmapSource() = default;

// Checks and storage come before the other fields are set, so a throw leaves the old width, height
// and stride in place.
void BitmapSource::Allocate(int32_t pixelWidth, int32_t pixelHeight, double dpiX, double dpiY, PixelFormat format,
                            std::shared_ptr<const BitmapPalette> palette) {
  CheckSizeAndResolution(pixelWidth, pixelHeight, dpiX, dpiY);
  // The row converters use the palette of an Indexed8 bitmap without a null test, so one without a
  // palette must not come into being here.
  if (format == PixelFormats::Indexed8 && !palette) ThrowArgument("An indexed pixel format needs a palette.", "palette");
  const int32_t stride = AlignedStride(pixelWidth, pixelHeight, format);
  pixels_.assign(size_t(stride) * size_t(pixelHeight), 0);
  width_ = pixelWidth, height_ = pixelHeight, stride_ = stride;
  format_ = format, dpiX_ = dpiX, dpiY_ = dpiY;
  // A palette passed along with a format that does not use it is dropped.
  palette_ = format == PixelFormats::Indexed8 ? std::move(palette) : nullptr;
}

// The other bitmap keeps its size fields but loses its buffer, so its pixels must not be read
// afterwards.
void BitmapSource::TakePixels(BitmapSource& other) {
  width_ = other.width_, height_ = other.height_, stride_ = other.stride_;
  format_ = other.format_, dpiX_ = other.dpiX_, dpiY_ = other.dpiY_;
  palette_ = std::move(other.palette_);
  pixels_ = std::move(other.pixels_);
}

std::shared_ptr<BitmapSource> BitmapSource::Create(int32_t pixelWidth, int32_t pixelHeight, double dpiX, double dpiY,
                                                   PixelFormat format, std::shared_ptr<const BitmapPalette> palette,
                                                   std::span<const uint8_t> pixels, int32_t stride) {
  // Allocate makes the same check later, but the arithmetic below needs a positive width and
  // height already.
  CheckSizeAndResolution(pixelWidth, pixelHeight, dpiX, dpiY);
  const uint64_t rowBytes = RowBytes(pixelWidth, format);
  if (stride < 1 || uint64_t(stride) < rowBytes)
    ThrowArgumentOutOfRange("stride", "The stride is smaller than one row of pixels (" + std::to_string(rowBytes) + " bytes).");
  // The last row need not carry its padding: 3 x 2 pixels of Bgr24 with a stride of 12 need 12 * 1
  // + 9 = 21 bytes, not 24.
  const uint64_t needed = uint64_t(stride) * uint64_t(pixelHeight - 1) + rowBytes;
  if (pixels.size() < needed)
    ThrowArgument("Buffer size is not sufficient: " + std::to_string(pixels.size()) + " bytes for " + std::to_string(needed) +
                      ".",
                  "pixels");
  std::shared_ptr<BitmapSource> b(new BitmapSource());
  b->Allocate(pixelWidth, pixelHeight, dpiX, dpiY, format, std::move(palette));
  // Only the bytes of real pixels are copied, so the padding in the stored rows stays zero.
  for (int32_t y = 0; y < pixelHeight; ++y)
    std::memcpy(b->pixels_.data() + size_t(y) * size_t(b->stride_), pixels.data() + size_t(y) * size_t(stride), size_t(rowBytes));
  return b;
}

// An empty rectangle stands for the whole image. The checks run in a fixed order: rectangle,
// buffer, stride, then size, which decides the exception a caller with several bad arguments sees.
void BitmapSource::CopyPixels(Int32Rect r, void* buffer, size_t bufferSize, int32_t stride) const {
  if (r.IsEmpty()) r = Int32Rect(0, 0, width_, height_);
  // The sums are made in 64 bits: X near INT32_MAX plus a width would overflow int32_t and could
  // slip past the test.
  if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 || int64_t(r.X) + r.Width > width_ ||
      int64_t(r.Y) + r.Height > height_)
    ThrowArgumentOutOfRange("sourceRect", "The rectangle is not inside the " + std::to_string(width_) + " x " +
                                              std::to_string(height_) + " image.");
  if (!buffer) ThrowArgumentNull("buffer");
  if (stride < 1) ThrowArgumentOutOfRange("stride", "The stride must be greater than zero.");
  const int32_t bpp = format_.BitsPerPixel();
  const uint64_t rowBytes = (uint64_t(r.Width) * uint64_t(bpp) + 7) / 8;
  if (uint64_t(stride) < rowBytes)
    ThrowArgumentOutOfRange("stride", "The stride is smaller than one row of the rectangle (" + std::to_string(rowBytes) +
                                          " bytes).");
  // Must come before the size calculation, where a height of 0 would turn r.Height - 1 into a huge
  // unsigned number.
  if (r.Width == 0 || r.Height == 0) return;
  const uint64_t needed = uint64_t(stride) * uint64_t(r.Height - 1) + rowBytes;
  if (bufferSize < needed)
    ThrowArgument("Buffer size is not sufficient: " + std::to_string(bufferSize) + " bytes for " + std::to_string(needed) + ".",
                  "buffer");
  // Every format here is a whole number of bytes per pixel.
  const size_t startByte = size_t(r.X) * size_t(bpp / 8);
  auto* out = static_cast<uint8_t*>(buffer);
  // Each row advances by the caller's stride on one side and by stride_ on the other. Bytes
  // between the end of a row and the caller's next row are left untouched.
  for (int32_t y = 0; y < r.Height; ++y)
    std::memcpy(out + size_t(y) * size_t(stride), pixels_.data() + size_t(r.Y + y) * size_t(stride_) + startByte, size_t(rowBytes));
}

// An offset equal to the array's length is accepted and leaves zero bytes, so the overload it
// calls decides whether that suffices.
void BitmapSource::CopyPixels(Int32Rect sourceRect, std::span<uint8_t> pixels, int32_t stride, int32_t offset) const {
  if (offset < 0 || size_t(offset) > pixels.size())
    ThrowArgumentOutOfRange("offset", "The offset is not inside the array.");
  // An empty array is still an array: only the size check may refuse it.
  static uint8_t none;
  CopyPixels(sourceRect, pixels.data() ? pixels.data() + offset : &none, pixels.size() - size_t(offset), stride);
}

void BitmapSource::CopyPixels(std::span<uint8_t> pixels, int32_t stride, int32_t offset) const {
  CopyPixels(Int32Rect::Empty(), pixels, stride, offset);
}

// Compares names without regard to case, but folds only A to Z. The search runs in insertion order
// and the first match wins, so an entry added later under an equal name is not returned.
std::optional<BitmapMetadata::Value> BitmapMetadata::GetQuery(std::u16string_view query) const {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
  for (const auto& [name, value] : items_) {
    if (name.size() != query.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = lower(name[i]) == lower(query[i]);
    if (same) return value;
  }
  return std::nullopt;
}

void BitmapMetadata::SetQuery(std::u16string query, Value value) { items_.emplace_back(std::move(query), value); }

// Copies the pixel bytes with their stride, so later changes to the source do not reach the frame.
// The palette is shared, which works because it is held as const; the source's metadata is not
// carried over.
std::shared_ptr<BitmapFrame> BitmapFrame::Create(const std::shared_ptr<const BitmapSource>& source) {
  if (!source) ThrowArgumentNull("source");
  DecodedImage copy;
  copy.width = source->PixelWidth(), copy.height = source->PixelHeight();
  copy.format = source->Format(), copy.palette = source->Palette();
  copy.dpiX = source->DpiX(), copy.dpiY = source->DpiY();
  copy.stride = BitmapAccess::Stride(*source);
  const uint8_t* p = BitmapAccess::Pixels(*source);
  copy.pixels.assign(p, p + size_t(copy.stride) * size_t(copy.height));
  return BitmapAccess::MakeFrame(std::move(copy), nullptr);
}

WriteableBitmap::WriteableBitmap(int32_t pixelWidth, int32_t pixelHeight, double dpiX, double dpiY, PixelFormat format,
                                 std::shared_ptr<const BitmapPalette> palette) {
  Allocate(pixelWidth, pixelHeight, dpiX, dpiY, format, std::move(palette));
}

// Locks nest: two calls to Lock need two calls to Unlock before the count is back at zero.
void WriteableBitmap::Lock() {
  if (IsFrozen()) ThrowInvalidOperation("A frozen WriteableBitmap cannot be locked.");
  ++locks_;
}

void WriteableBitmap::Unlock() {
  if (locks_ == 0) ThrowInvalidOperation("The WriteableBitmap is not locked.");
  --locks_;
}

// Validates the rectangle and records nothing. An empty one at the far edge passes, for example X
// equal to PixelWidth() with a Width of 0.
void WriteableBitmap::AddDirtyRect(Int32Rect r) {
  if (locks_ == 0) ThrowInvalidOperation("AddDirtyRect needs the WriteableBitmap locked.");
  if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 || int64_t(r.X) + r.Width > PixelWidth() ||
      int64_t(r.Y) + r.Height > PixelHeight())
    ThrowArgumentOutOfRange("dirtyRect", "The rectangle is not inside the bitmap.");
}

// The palette and the last argument are ignored, as neither accepted target format is indexed.
// Conversion happens in full here, so the result does not follow later changes to the source.
FormatConvertedBitmap::FormatConvertedBitmap(const std::shared_ptr<const BitmapSource>& source, PixelFormat to,
                                             std::shared_ptr<const BitmapPalette>, double) {
  if (!source) ThrowArgumentNull("source");
  if (to != PixelFormats::Bgra32 && to != PixelFormats::Pbgra32)
    ThrowNotSupported(std::string("Conversion to ") + to.Name() + " is not supported; only Bgra32 and Pbgra32.");
  const int32_t w = source->PixelWidth(), h = source->PixelHeight();
  Allocate(w, h, source->DpiX(), source->DpiY(), to, nullptr);
  const uint8_t* src = BitmapAccess::Pixels(*source);
  const int32_t srcStride = BitmapAccess::Stride(*source);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src + size_t(y) * size_t(srcStride);
    uint8_t* d = MutablePixels() + size_t(y) * size_t(Stride());
    if (to == PixelFormats::Pbgra32)
      RowToPbgra32(s, source->Format(), source->Palette().get(), w, d);
    else
      RowToBgra32(s, source->Format(), source->Palette().get(), w, d);
  }
}

BitmapDecoder::~BitmapDecoder() = default;
BitmapEncoder::~BitmapEncoder() = default;

// Null frames are found before Encode runs, so an encoder may dereference its frames freely. The
// saved_ flag is set last: when Encode throws, Save can be called again.
void BitmapEncoder::Save(std::vector<uint8_t>& out) {
  if (saved_) ThrowInvalidOperation("An encoder saves once.");
  if (frames_.empty()) ThrowInvalidOperation("Cannot save an image without frames.");
  for (const auto& f : frames_)
    if (!f) ThrowArgumentNull("frame");
  Encode(out);
  saved_ = true;
}

}  // namespace System::Windows::Media::Imaging
