// WPF imaging as the wrapper uses it: pixel formats, bitmap sources with WPF's CopyPixels rules, writeable
// bitmaps, format conversion, decoders for GIF (giflib), PNG (libpng), JPEG (libjpeg-turbo) and BMP (our own
// reader), the GIF metadata queries, BitmapImage loaded from a file, and the BMP encoder.
//
// Every image is decoded completely when it is created (the wrapper always asks for OnLoad), so no object
// keeps a file or stream open. Errors are thrown as the .NET exceptions WPF throws: ArgumentException and its
// Null/OutOfRange kinds for bad arguments, InvalidOperationException for calls out of order,
// NotSupportedException for data no decoder recognises, System::IO::FileFormatException for corrupt data,
// OverflowException for sizes past 32 bits, and the file exceptions of System::IO for paths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/wpf/WpfTypes.h"

namespace wpf_detail {
struct BitmapAccess;
}

namespace System::Windows::Media {

// The formats the wrapper meets. Byte order in memory, per pixel:
//   Bgra32   B, G, R, A with straight alpha
//   Pbgra32  B, G, R, A with colour premultiplied by alpha (round(c * a / 255))
//   Bgr32    B, G, R, and a byte that is ignored (read as opaque)
//   Bgr24    B, G, R
//   Indexed8 one palette index
class QEL_EXPORT PixelFormat {
 public:
  enum class Id : uint8_t { Bgra32, Pbgra32, Bgr32, Bgr24, Indexed8 };
  constexpr explicit PixelFormat(Id id) : id_(id) {}
  constexpr Id GetId() const { return id_; }
  constexpr int32_t BitsPerPixel() const {
    return id_ == Id::Bgr24 ? 24 : id_ == Id::Indexed8 ? 8 : 32;
  }
  const char* Name() const;
  friend constexpr bool operator==(PixelFormat, PixelFormat) = default;

 private:
  Id id_;
};

struct PixelFormats {
  static constexpr PixelFormat Bgra32{PixelFormat::Id::Bgra32};
  static constexpr PixelFormat Pbgra32{PixelFormat::Id::Pbgra32};
  static constexpr PixelFormat Bgr32{PixelFormat::Id::Bgr32};
  static constexpr PixelFormat Bgr24{PixelFormat::Id::Bgr24};
  static constexpr PixelFormat Indexed8{PixelFormat::Id::Indexed8};
};

}  // namespace System::Windows::Media

namespace System::Windows::Media::Imaging {

using System::Windows::Int32Rect;
using System::Windows::Media::Color;
using System::Windows::Media::PixelFormat;

// 1 to 256 colours with straight alpha. An index past the palette reads as transparent black.
class QEL_EXPORT BitmapPalette {
 public:
  explicit BitmapPalette(std::vector<Color> colors);
  const std::vector<Color>& Colors() const { return colors_; }

 private:
  std::vector<Color> colors_;
};

enum class BitmapCreateOptions : uint32_t {
  None = 0,
  PreservePixelFormat = 1,
  DelayCreation = 2,
  IgnoreColorProfile = 4,
  IgnoreImageCache = 8,
};
constexpr BitmapCreateOptions operator|(BitmapCreateOptions a, BitmapCreateOptions b) {
  return BitmapCreateOptions(uint32_t(a) | uint32_t(b));
}

// Accepted for the callers' sake; every image is decoded at once, as OnLoad does.
enum class BitmapCacheOption : uint32_t { Default = 0, OnDemand = 0, OnLoad = 1, None = 2 };

class QEL_EXPORT BitmapSource {
 public:
  // A bitmap holding a copy of pixels laid out with the given stride. Throws ArgumentOutOfRangeException for
  // sizes or dpi that are not positive, or a stride below a row's bytes; ArgumentException for a buffer
  // shorter than stride * (height - 1) + a row's bytes, or an indexed format without a palette;
  // OverflowException for an image past 2^31 - 1 bytes.
  static std::shared_ptr<BitmapSource> Create(int32_t pixelWidth, int32_t pixelHeight, double dpiX, double dpiY,
                                              PixelFormat format, std::shared_ptr<const BitmapPalette> palette,
                                              std::span<const uint8_t> pixels, int32_t stride);
  virtual ~BitmapSource();
  BitmapSource(const BitmapSource&) = delete;
  BitmapSource& operator=(const BitmapSource&) = delete;

  int32_t PixelWidth() const { return width_; }
  int32_t PixelHeight() const { return height_; }
  PixelFormat Format() const { return format_; }
  double DpiX() const { return dpiX_; }
  double DpiY() const { return dpiY_; }
  // Size in device-independent units (1/96 inch).
  double Width() const { return width_ * 96.0 / dpiX_; }
  double Height() const { return height_ * 96.0 / dpiY_; }
  const std::shared_ptr<const BitmapPalette>& Palette() const { return palette_; }

  // WPF's CopyPixels: the rectangle (all of the image when it IsEmpty) is copied row by row into the buffer
  // at the given stride; the last row needs only its own bytes. Throws ArgumentOutOfRangeException for a
  // rectangle outside the image, a stride below 1 or below the rectangle's row bytes, or a negative offset;
  // ArgumentNullException for a null buffer; ArgumentException for a buffer that is too small.
  void CopyPixels(Int32Rect sourceRect, void* buffer, size_t bufferSize, int32_t stride) const;
  void CopyPixels(Int32Rect sourceRect, std::span<uint8_t> pixels, int32_t stride, int32_t offset) const;
  void CopyPixels(std::span<uint8_t> pixels, int32_t stride, int32_t offset) const;

  void Freeze() { frozen_ = true; }
  bool IsFrozen() const { return frozen_; }
  bool CanFreeze() const { return true; }

 protected:
  BitmapSource() = default;
  // Allocates zeroed pixels with a 4-byte aligned stride after the same checks as Create.
  void Allocate(int32_t pixelWidth, int32_t pixelHeight, double dpiX, double dpiY, PixelFormat format,
                std::shared_ptr<const BitmapPalette> palette);
  // Takes over another bitmap's pixels, size, format, palette and resolution.
  void TakePixels(BitmapSource& other);
  uint8_t* MutablePixels() { return pixels_.data(); }
  const uint8_t* Pixels() const { return pixels_.data(); }
  int32_t Stride() const { return stride_; }

 private:
  friend struct ::wpf_detail::BitmapAccess;
  int32_t width_ = 0, height_ = 0, stride_ = 0;
  PixelFormat format_ = System::Windows::Media::PixelFormats::Bgra32;
  double dpiX_ = 96, dpiY_ = 96;
  std::shared_ptr<const BitmapPalette> palette_;
  std::vector<uint8_t> pixels_;
  bool frozen_ = false;
};

// The answers of GetQuery: WIC's types for the GIF blocks (UInt16 for sizes, offsets and delays, a byte for
// the disposal).
class QEL_EXPORT BitmapMetadata {
 public:
  using Value = std::variant<bool, uint8_t, uint16_t>;
  explicit BitmapMetadata(std::u16string format) : format_(std::move(format)) {}
  // Empty when the item does not exist (WPF answers null). Queries compare without regard to ASCII case.
  std::optional<Value> GetQuery(std::u16string_view query) const;
  bool ContainsQuery(std::u16string_view query) const { return GetQuery(query).has_value(); }
  const std::u16string& Format() const { return format_; }
  void SetQuery(std::u16string query, Value value);

 private:
  std::u16string format_;
  std::vector<std::pair<std::u16string, Value>> items_;
};

class QEL_EXPORT BitmapFrame : public BitmapSource {
 public:
  // A frame over a copy of the source's pixels (for encoders).
  static std::shared_ptr<BitmapFrame> Create(const std::shared_ptr<const BitmapSource>& source);
  // Null for formats without frame metadata.
  const std::shared_ptr<const BitmapMetadata>& Metadata() const { return metadata_; }

 private:
  friend struct ::wpf_detail::BitmapAccess;
  BitmapFrame() = default;
  std::shared_ptr<const BitmapMetadata> metadata_;
};

// A bitmap the caller writes into through BackBuffer between Lock and Unlock. The stride is the row's bytes
// rounded up to 4.
class QEL_EXPORT WriteableBitmap : public BitmapSource {
 public:
  WriteableBitmap(int32_t pixelWidth, int32_t pixelHeight, double dpiX, double dpiY, PixelFormat format,
                  std::shared_ptr<const BitmapPalette> palette);
  // Locks nest. Lock on a frozen bitmap, and Unlock or AddDirtyRect without a lock, throw
  // InvalidOperationException; a dirty rectangle outside the bitmap throws ArgumentOutOfRangeException.
  void Lock();
  void Unlock();
  void AddDirtyRect(Int32Rect dirtyRect);
  void* BackBuffer() { return MutablePixels(); }
  int32_t BackBufferStride() const { return Stride(); }

 private:
  int32_t locks_ = 0;
};

// The source's pixels in another format. Converts to Bgra32 (un-premultiplying with rounding) and to
// Pbgra32 (premultiplying with rounding); other targets throw NotSupportedException. A null source throws
// ArgumentNullException.
class QEL_EXPORT FormatConvertedBitmap : public BitmapSource {
 public:
  FormatConvertedBitmap(const std::shared_ptr<const BitmapSource>& source, PixelFormat destinationFormat,
                        std::shared_ptr<const BitmapPalette> destinationPalette, double alphaThreshold);
};

class QEL_EXPORT BitmapDecoder {
 public:
  // Chooses the decoder by the data's first bytes: GIF, PNG, JPEG or BMP; anything else throws
  // NotSupportedException. Corrupt or truncated data throws System::IO::FileFormatException.
  static std::shared_ptr<BitmapDecoder> Create(std::span<const uint8_t> data, BitmapCreateOptions createOptions,
                                               BitmapCacheOption cacheOption);
  virtual ~BitmapDecoder();
  const std::vector<std::shared_ptr<BitmapFrame>>& Frames() const { return frames_; }
  // The container's metadata; null for the still formats.
  const std::shared_ptr<const BitmapMetadata>& Metadata() const { return metadata_; }

 protected:
  BitmapDecoder() = default;
  std::vector<std::shared_ptr<BitmapFrame>> frames_;
  std::shared_ptr<const BitmapMetadata> metadata_;

 private:
  friend struct ::wpf_detail::BitmapAccess;
};

// Frames are the GIF's images as stored: Indexed8 at their own size, rows in display order (interlaced
// images deinterlaced), the frame's colour table (local, else global) as palette with the transparent
// index, and every index past the table, transparent black. Frame metadata answers "/imgdesc/Left", "/Top",
// "/Width", "/Height" and, for a frame with a graphic control extension, "/grctlext/Delay" (hundredths of a
// second) and "/grctlext/Disposal"; the decoder's metadata answers "/logscrdesc/Width" and "/Height". A GIF
// without images has no frames. Data that is not a GIF throws NotSupportedException.
class QEL_EXPORT GifBitmapDecoder : public BitmapDecoder {
 public:
  GifBitmapDecoder(std::span<const uint8_t> data, BitmapCreateOptions createOptions, BitmapCacheOption cacheOption);
};

// A still image loaded from a file between BeginInit and EndInit: the first frame of whatever the file
// holds, in the format its decoder gives. The file is read completely by EndInit and not kept open.
// Calls out of this order, or EndInit without a source, throw InvalidOperationException; file errors throw
// the System::IO exceptions.
class QEL_EXPORT BitmapImage : public BitmapSource {
 public:
  BitmapImage() = default;
  // BeginInit, the source, EndInit.
  explicit BitmapImage(std::u16string uriSource);
  void BeginInit();
  void EndInit();
  // A file path: UTF-16, '/' separated.
  void SetUriSource(std::u16string path);
  const std::u16string& UriSource() const { return uri_; }
  void SetCacheOption(BitmapCacheOption option);
  void SetCreateOptions(BitmapCreateOptions options);
  BitmapCacheOption CacheOption() const { return cacheOption_; }
  BitmapCreateOptions CreateOptions() const { return createOptions_; }

 private:
  void RequireInit(const char* what) const;
  std::u16string uri_;
  BitmapCacheOption cacheOption_ = BitmapCacheOption::Default;
  BitmapCreateOptions createOptions_ = BitmapCreateOptions::None;
  bool initialising_ = false, initialised_ = false;
};

class QEL_EXPORT BitmapEncoder {
 public:
  virtual ~BitmapEncoder();
  std::vector<std::shared_ptr<BitmapFrame>>& Frames() { return frames_; }
  // Appends the encoded file to out. Saving twice, or with no frame, throws InvalidOperationException.
  void Save(std::vector<uint8_t>& out);

 protected:
  virtual void Encode(std::vector<uint8_t>& out) = 0;
  std::vector<std::shared_ptr<BitmapFrame>> frames_;

 private:
  bool saved_ = false;
};

// One frame as a 32-bit BI_RGB BMP with straight alpha (Bgra32), rows bottom-up, 54 bytes of headers, as the
// engine's loader reads it. More than one frame throws InvalidOperationException.
class QEL_EXPORT BmpBitmapEncoder : public BitmapEncoder {
 protected:
  void Encode(std::vector<uint8_t>& out) override;
};

}  // namespace System::Windows::Media::Imaging
