// Shared insides of the WPF layer: the exception throwers, pixel conversions, and the decoders' common
// result. Not for callers of the layer.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wpf/WpfImaging.h"

namespace wpf_detail {

using namespace System::Windows::Media;
using namespace System::Windows::Media::Imaging;

[[noreturn]] void ThrowArgument(std::string_view message, std::string_view paramName = {});
[[noreturn]] void ThrowArgumentNull(std::string_view paramName);
[[noreturn]] void ThrowArgumentOutOfRange(std::string_view paramName, std::string_view message);
[[noreturn]] void ThrowInvalidOperation(std::string_view message);
[[noreturn]] void ThrowNotSupported(std::string_view message);
[[noreturn]] void ThrowFileFormat(std::string_view message);
[[noreturn]] void ThrowOverflow(std::string_view message);
[[noreturn]] void ThrowObjectDisposed(std::string_view objectName);
// The whole file, or the System::IO exception its path or errno calls for.
std::vector<uint8_t> ReadWholeFile(const std::u16string& path);

// The largest pixel buffer any one image may take: WPF's buffers are sized in 32 bits.
constexpr uint64_t kMaxImageBytes = 0x7FFFFFFF;
// Row bytes rounded up to 4, checked against kMaxImageBytes for the whole image (OverflowException).
int32_t AlignedStride(int32_t width, int32_t height, PixelFormat format);

// round(c * a / 255) for 8-bit c and a.
inline uint8_t MulDiv255(uint32_t c, uint32_t a) {
  const uint32_t t = c * a + 128;
  return uint8_t((t + (t >> 8)) >> 8);
}
// round(c * 255 / a), at most 255; 0 for a == 0.
inline uint8_t Unpremultiply(uint32_t c, uint32_t a) {
  if (a == 0) return 0;
  const uint32_t v = (c * 255 + a / 2) / a;
  return uint8_t(v > 255 ? 255 : v);
}

// One row of width pixels of the given format into Pbgra32 (premultiplied) or Bgra32 (straight) pixels.
void RowToPbgra32(const uint8_t* src, PixelFormat format, const BitmapPalette* palette, int32_t width, uint8_t* dst);
void RowToBgra32(const uint8_t* src, PixelFormat format, const BitmapPalette* palette, int32_t width, uint8_t* dst);
// A whole bitmap as tightly packed Pbgra32 rows (stride width * 4).
std::vector<uint8_t> ToPbgra32(const BitmapSource& source);

// What a still decoder produced: tightly packed rows at the stride AlignedStride gives.
struct DecodedImage {
  int32_t width = 0, height = 0;
  PixelFormat format = PixelFormats::Bgra32;
  std::shared_ptr<const BitmapPalette> palette;
  double dpiX = 96, dpiY = 96;
  std::vector<uint8_t> pixels;
  int32_t stride = 0;
};

DecodedImage DecodePng(std::span<const uint8_t> data);
DecodedImage DecodeJpeg(std::span<const uint8_t> data);
DecodedImage DecodeBmp(std::span<const uint8_t> data);
void EncodeBmp(const BitmapSource& source, std::vector<uint8_t>& out);

// The budget every decoder checks a declared image size against before allocating (kMaxImageBytes unless a
// fuzzing harness lowers it).
uint64_t DecodeBudgetBytes();
void SetDecodeBudgetBytesForFuzzing(uint64_t bytes);

enum class ImageKind { Unknown, Gif, Png, Jpeg, Bmp };
ImageKind SniffImage(std::span<const uint8_t> data);

// Builds frames and decoders from decoded pixels; the friend of the public classes.
struct BitmapAccess {
  static std::shared_ptr<BitmapFrame> MakeFrame(DecodedImage&& image, std::shared_ptr<const BitmapMetadata> metadata);
  static void AddFrame(BitmapDecoder& decoder, std::shared_ptr<BitmapFrame> frame);
  static void SetMetadata(BitmapDecoder& decoder, std::shared_ptr<const BitmapMetadata> metadata);
  static const uint8_t* Pixels(const BitmapSource& b) { return b.pixels_.data(); }
  static int32_t Stride(const BitmapSource& b) { return b.stride_; }
};

// Fills a GifBitmapDecoder; in GifDecoder.cpp.
void DecodeGifInto(BitmapDecoder& decoder, std::span<const uint8_t> data);

}  // namespace wpf_detail
