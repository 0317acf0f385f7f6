// Choosing a decoder by content, the still-image decoder, and BitmapImage.
#include <atomic>
#include <cstring>

#include "platform/wpf/WpfImaging.h"
#include "platform/wpf/WpfInternal.h"

namespace wpf_detail {

namespace {

// Relaxed ordering is enough: the budget is one independent number, and no other data is published
// through it.
std::atomic<uint64_t> gDecodeBudget{kMaxImageBytes};

bool StartsWith(std::span<const uint8_t> data, const char* magic, size_t n) {
  return data.size() >= n && std::memcmp(data.data(), magic, n) == 0;
}

}  // namespace

uint64_t DecodeBudgetBytes() { return gDecodeBudget.load(std::memory_order_relaxed); }

// The budget can be lowered but not raised above kMaxImageBytes; a larger argument is cut to that
// limit.
void SetDecodeBudgetBytesForFuzzing(uint64_t bytes) {
  gDecodeBudget.store(bytes < kMaxImageBytes ? bytes : kMaxImageBytes, std::memory_order_relaxed);
}

// Only the leading signature is compared, so a match says nothing about the rest of the data and
// the chosen decoder must still check it. Data shorter than a signature fails that comparison, and
// empty data ends as Unknown.
ImageKind SniffImage(std::span<const uint8_t> data) {
  if (StartsWith(data, "GIF87a", 6) || StartsWith(data, "GIF89a", 6)) return ImageKind::Gif;
  if (StartsWith(data, "\x89PNG\r\n\x1a\n", 8)) return ImageKind::Png;
  if (StartsWith(data, "\xFF\xD8\xFF", 3)) return ImageKind::Jpeg;
  if (StartsWith(data, "BM", 2)) return ImageKind::Bmp;
  return ImageKind::Unknown;
}

}  // namespace wpf_detail

namespace System::Windows::Media::Imaging {

using namespace wpf_detail;

namespace {

class StillBitmapDecoder : public BitmapDecoder {
 public:
  explicit StillBitmapDecoder(DecodedImage&& image) { BitmapAccess::AddFrame(*this, BitmapAccess::MakeFrame(std::move(image), nullptr)); }
};

}  // namespace

// Only the GIF decoder receives the two options. PNG, JPEG and BMP data is decoded in full before
// the decoder object exists, so a corrupt still image throws from here.
std::shared_ptr<BitmapDecoder> BitmapDecoder::Create(std::span<const uint8_t> data, BitmapCreateOptions createOptions,
                                                     BitmapCacheOption cacheOption) {
  switch (SniffImage(data)) {
    case ImageKind::Gif: return std::make_shared<GifBitmapDecoder>(data, createOptions, cacheOption);
    case ImageKind::Png: return std::make_shared<StillBitmapDecoder>(DecodePng(data));
    case ImageKind::Jpeg: return std::make_shared<StillBitmapDecoder>(DecodeJpeg(data));
    case ImageKind::Bmp: return std::make_shared<StillBitmapDecoder>(DecodeBmp(data));
    case ImageKind::Unknown: break;
  }
  ThrowNotSupported("No imaging component suitable to complete this operation was found: the data is not GIF, PNG, JPEG or BMP.");
}

BitmapImage::BitmapImage(std::u16string uriSource) {
  BeginInit();
  SetUriSource(std::move(uriSource));
  EndInit();
}

void BitmapImage::RequireInit(const char* what) const {
  if (!initialising_) ThrowInvalidOperation(std::string(what) + " is set only between BeginInit and EndInit.");
}

void BitmapImage::BeginInit() {
  if (initialising_ || initialised_) ThrowInvalidOperation("BeginInit was called on a BitmapImage that was already initialised.");
  initialising_ = true;
}

void BitmapImage::SetUriSource(std::u16string path) {
  RequireInit("UriSource");
  uri_ = std::move(path);
}

void BitmapImage::SetCacheOption(BitmapCacheOption option) {
  RequireInit("CacheOption");
  cacheOption_ = option;
}

void BitmapImage::SetCreateOptions(BitmapCreateOptions options) {
  RequireInit("CreateOptions");
  createOptions_ = options;
}

// The flags change before the file is read: if reading or decoding throws, the object counts as
// initialised and BeginInit refuses another try. A missing UriSource throws earlier, so the caller
// can still set it and call EndInit again.
void BitmapImage::EndInit() {
  if (!initialising_) ThrowInvalidOperation("EndInit was called without BeginInit.");
  if (uri_.empty()) ThrowInvalidOperation("Property 'UriSource' must be set before EndInit.");
  initialising_ = false;
  initialised_ = true;
  const std::vector<uint8_t> data = ReadWholeFile(uri_);
  auto decoder = BitmapDecoder::Create(data, createOptions_, cacheOption_);
  if (decoder->Frames().empty()) ThrowFileFormat("The image file holds no picture.");
  // Moves the pixels out of the first frame instead of copying them. The decoder is local, so
  // nobody sees the emptied frame; later frames of a GIF are dropped.
  TakePixels(*decoder->Frames()[0]);
}

}  // namespace System::Windows::Media::Imaging
