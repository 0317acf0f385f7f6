// Feeds arbitrary bytes to the image decoders, by content and as a GIF. Bad data must end in one of the
// decoders' own exceptions (not supported, corrupt, over the budget); every frame handed out must be whole:
// its pixels copy out, convert, draw (scaled and turned) and survive a BMP round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dotnet/DotNetExceptions.h"
#include "platform/wpf/WpfDrawing.h"
#include "platform/wpf/WpfImaging.h"
#include "platform/wpf/WpfInternal.h"

using namespace System::Windows::Media;
using namespace System::Windows::Media::Imaging;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Only the decoders' own failures are expected; anything else (an argument error, a crash) is a bug.
void CheckDecodeFailure(const System::Exception& e) {
  if (dynamic_cast<const System::NotSupportedException*>(&e) || dynamic_cast<const System::IO::FileFormatException*>(&e) ||
      dynamic_cast<const System::OverflowException*>(&e))
    return;
  std::abort();
}

std::vector<uint8_t> Bgra(const std::shared_ptr<const BitmapSource>& b) {
  FormatConvertedBitmap c(b, PixelFormats::Bgra32, nullptr, 0);
  std::vector<uint8_t> out(size_t(c.PixelWidth()) * size_t(c.PixelHeight()) * 4);
  c.CopyPixels(out, c.PixelWidth() * 4, 0);
  return out;
}

void CheckFrame(const std::shared_ptr<BitmapFrame>& f, bool gif) {
  const int32_t w = f->PixelWidth(), h = f->PixelHeight();
  Check(w > 0 && h > 0);
  Check((f->Format() == PixelFormats::Indexed8) == bool(f->Palette()));
  if (gif) {
    Check(f->Format() == PixelFormats::Indexed8 && f->Metadata());
    const auto width = f->Metadata()->GetQuery(u"/imgdesc/Width"), height = f->Metadata()->GetQuery(u"/imgdesc/Height");
    Check(width && height && std::get<uint16_t>(*width) == w && std::get<uint16_t>(*height) == h);
  }
  // The smallest buffer CopyPixels accepts: the last row without padding.
  const size_t row = size_t(w) * size_t(f->Format().BitsPerPixel() / 8);
  std::vector<uint8_t> tight(row * size_t(h));
  f->CopyPixels(tight, int32_t(row), 0);

  const std::vector<uint8_t> straight = Bgra(f);
  if (uint64_t(w) * uint64_t(h) > (1u << 20)) return;  // big frames: decoding was the test

  DrawingVisual visual;
  {
    auto dc = visual.RenderOpen();
    dc->PushTransform(RotateTransform(30, 8, 6));
    dc->PushOpacity(0.5);
    dc->DrawImage(f, System::Windows::Rect(0, 0, 17, 13));
  }
  RenderTargetBitmap target(24, 20, 96, 96, PixelFormats::Pbgra32);
  target.Render(visual);

  BmpBitmapEncoder encoder;
  encoder.Frames().push_back(BitmapFrame::Create(f));
  std::vector<uint8_t> file;
  encoder.Save(file);
  auto back = BitmapDecoder::Create(file, BitmapCreateOptions::None, BitmapCacheOption::OnLoad);
  Check(back->Frames().size() == 1);
  const std::vector<uint8_t> again = Bgra(back->Frames()[0]);
  Check(again.size() == straight.size());
  bool anyAlpha = false;
  for (size_t i = 3; i < straight.size() && !anyAlpha; i += 4) anyAlpha = straight[i] != 0;
  for (size_t i = 0; i < straight.size(); ++i) {
    // A file whose alpha is zero throughout reads as one without alpha, opaque.
    const uint8_t expected = (i % 4 == 3 && !anyAlpha) ? 255 : straight[i];
    Check(again[i] == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Pictures declared huge would otherwise be decoded in full: keep each one to 64 MB.
  wpf_detail::SetDecodeBudgetBytesForFuzzing(uint64_t(64) << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const bool looksGif = size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
  try {
    auto decoder = BitmapDecoder::Create(input, BitmapCreateOptions::None, BitmapCacheOption::OnLoad);
    Check(looksGif || decoder->Frames().size() == 1);
    for (const auto& f : decoder->Frames()) CheckFrame(f, looksGif);
  } catch (const System::Exception& e) {
    CheckDecodeFailure(e);
  }
  try {
    GifBitmapDecoder gif(input, BitmapCreateOptions::IgnoreColorProfile, BitmapCacheOption::OnLoad);
    Check(looksGif && gif.Metadata());
  } catch (const System::Exception& e) {
    CheckDecodeFailure(e);
    Check(looksGif || dynamic_cast<const System::NotSupportedException*>(&e) != nullptr);
  }
  return 0;
}
