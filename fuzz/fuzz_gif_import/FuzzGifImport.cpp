// Feeds arbitrary GIFs to the import with arbitrary sizes, turns, mirrors, opacities and a stop at
// any progress report. Bad data must end in the decoders' own exceptions; a stream handed out must pass
// the engine's check and the 32-bit length rule; without one the result is false with no stream.
//
// Input: 6 bytes of parameters, then the GIF.
//   [0], [1]  width and height, 1 to 96
//   [2]       below 128: quarter turns (0 to 3); else any angle, [2] x 360 / 256 degrees
//   [3]       bit 0 mirror horizontally, bit 1 vertically
//   [4]       opacity [4] / 255
//   [5]       the progress report (counted from 0) that answers false; 255: none
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "editing/objects/MovieObjectsCache.h"
#include "managed/objects/GifImport.h"
#include "platform/dotnet/DotNetExceptions.h"
#include "platform/dotnet/DotNetStreams.h"
#include "platform/wpf/WpfImaging.h"
#include "platform/wpf/WpfInternal.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Work per input is bounded here, not in the import: the canvas is the GIF's logical screen.
constexpr uint64_t kMaxScreenPixels = 256 * 256;
constexpr uint64_t kMaxRenderedPixels = 16 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wpf_detail::SetDecodeBudgetBytesForFuzzing(16 << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int32_t w = 1 + data[0] % 96, h = 1 + data[1] % 96;
  const double rotation = data[2] < 128 ? (data[2] % 4) * 90.0 : data[2] * 360.0 / 256.0;
  const bool flipH = data[3] & 1, flipV = data[3] & 2;
  const double opacity = data[4] / 255.0;
  const unsigned stopAt = data[5];
  std::vector<uint8_t> gif(data + 6, data + size);

  if (gif.size() >= 10) {
    const uint64_t sw = gif[6] | gif[7] << 8, sh = gif[8] | gif[9] << 8;
    if (sw * sh > kMaxScreenPixels) return 0;
    try {
      System::Windows::Media::Imaging::GifBitmapDecoder probe(
          gif, System::Windows::Media::Imaging::BitmapCreateOptions::None,
          System::Windows::Media::Imaging::BitmapCacheOption::OnLoad);
      const uint64_t screen = std::max<uint64_t>(sw * sh, uint64_t(w) * uint64_t(h));
      if (probe.Frames().size() * (screen * 2 + 4 * uint64_t(w) * uint64_t(h)) > kMaxRenderedPixels) return 0;
    } catch (const System::Exception&) {
    }
  }

  auto source = std::make_shared<System::IO::MemoryStream>(std::move(gif));
  std::shared_ptr<System::IO::Stream> out;
  uint32_t frames = 12345;
  unsigned reports = 0;
  bool ok = false;
  try {
    ok = QelPlayerCore::objects::CreateFinalImageFromGifStream(source, w, h, opacity, rotation, flipH, flipV, out, frames,
                                                               [&](uint64_t current, uint64_t total) {
                                                                 Check(current <= total);
                                                                 return reports++ != stopAt;
                                                               });
  } catch (const System::Exception& e) {
    Check(dynamic_cast<const System::NotSupportedException*>(&e) ||
          dynamic_cast<const System::IO::FileFormatException*>(&e) || dynamic_cast<const System::OverflowException*>(&e));
    Check(out == nullptr && frames == 12345);
    return 0;
  }
  if (!ok) {
    Check(out == nullptr && frames == 0);
    return 0;
  }
  auto* m = dynamic_cast<System::IO::MemoryStream*>(out.get());
  Check(m != nullptr);
  const std::vector<uint8_t> s = m->ToArray();
  Check(s.size() > 16 && U32(s, 0) == frames && frames > 0);
  const uint32_t rows = U32(s, 8), stride = U32(s, 12);
  Check(stride == 4 * U32(s, 4));
  Check(uint64_t(s.size()) == uint32_t(frames * (rows * stride + 4) + 16));
  TMovieObjectsCacheElement e;
  e.ui32ElementType = 1;
  e.Data = s;
  Check(e.AnimatedImageCheckConstraints() && e.Data.size() == s.size());
  return 0;
}
