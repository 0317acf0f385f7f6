/*
 * Turns an animated GIF into one in-memory stream of finished frames. The source is read whole and
 * decoded, and the output sizes are checked before the stream is made. A loop then carries a
 * background bitmap from frame to frame: each frame is drawn over it onto a canvas the size of the
 * GIF's screen, the canvas is transformed into the output frame, and the disposal method picks the
 * next background. Delays are collected in the loop and written last. The caller receives the
 * stream only at the end, so a stop or an exception drops the half-built one.
 */
#include "managed/objects/GifImport.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "outside/veylog/VeyLog.h"
#include "platform/dotnet/DotNetExceptions.h"
#include "platform/dotnet/DotNetStreams.h"
#include "platform/wpf/WpfDrawing.h"

using VeyLogLibraryCore::VeyLog;

namespace QelPlayerCore::objects {

using namespace System::Windows::Media;
using namespace System::Windows::Media::Imaging;
using System::Windows::Int32Rect;
using System::Windows::Rect;

namespace {

constexpr uint64_t kMaxStreamBytes = 0xFFFFFFFFu;
// Render targets and decoders size their buffers in 32 bits, signed.
constexpr uint64_t kMaxBitmapBytes = 0x7FFFFFFF;
constexpr uint32_t kDefaultDelayMs = 100;
// The renderer places pixels with 16.16 fixed-point numbers: no side may pass this.
constexpr int64_t kMaxRenderSide = 32767;

// Widens each char to one UTF-16 unit, which is right for ASCII; the callers pass only digits and
// plain English words.
std::u16string Text(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A seekable source is rewound, so its position on entry does not matter; another is read from
// where it stands. The limit is tested again in the loop because a source that cannot seek gives
// no length beforehand.
std::vector<uint8_t> ReadSource(System::IO::Stream& source) {
  std::vector<uint8_t> data;
  if (source.CanSeek()) {
    source.SetPosition(0);
    const int64_t length = source.Length();
    // The cast also turns a negative length into a huge one, so it is refused here before it
    // reaches reserve.
    if (uint64_t(length) > kMaxBitmapBytes) throw System::OverflowException(u"The GIF is larger than 2^31 - 1 bytes.");
    data.reserve(size_t(length));
  }
  uint8_t buffer[65536];
  for (size_t n; (n = source.Read(buffer, sizeof buffer)) > 0;) {
    if (data.size() + n > kMaxBitmapBytes) throw System::OverflowException(u"The GIF is larger than 2^31 - 1 bytes.");
    data.insert(data.end(), buffer, buffer + n);
  }
  return data;
}

// The number a metadata item holds, whatever its WIC type.
std::optional<uint32_t> QueryNumber(const BitmapMetadata* metadata, std::u16string_view query) {
  // A missing metadata block and a missing item both give nullopt, so the value the caller set
  // beforehand stands.
  if (!metadata) return std::nullopt;
  std::optional<BitmapMetadata::Value> v = metadata->GetQuery(query);
  if (!v) return std::nullopt;
  return std::visit([](auto x) { return uint32_t(x); }, *v);
}

// Lowest byte first: 0x01020304 is stored as 04 03 02 01. The four bytes from at must already
// exist in out, since the vector is not grown.
void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

std::shared_ptr<BitmapSource> Render(const DrawingVisual& visual, int32_t width, int32_t height, double dpiX = 96,
                                     double dpiY = 96) {
  // RenderTargetBitmap draws in premultiplied Pbgra32, so the result is converted afterwards to
  // the straight alpha that the stream holds. At the default 96 dpi one drawing unit is one pixel.
  auto target = std::make_shared<RenderTargetBitmap>(width, height, dpiX, dpiY, PixelFormats::Pbgra32);
  target->Render(visual);
  return ConvertBitmapToCorrectFormat(target);
}

void CheckBitmapBytes(uint64_t width, uint64_t height, const char* what) {
  // A square of 23170 pixels needs 2147395600 bytes and passes; one of 23171 needs 2147580964 and
  // is refused.
  if (width * height * 4 > kMaxBitmapBytes)
    throw System::OverflowException(Text(std::string("The ") + what + " of " + std::to_string(width) + " x " +
                                         std::to_string(height) + " pixels is larger than 2^31 - 1 bytes."));
}

// Without a callback the answer is to go on.
bool Report(const TProgressEvent& progress, uint64_t current, uint64_t total) {
  return !progress || progress(current, total);
}

}  // namespace

uint32_t AnimatedStreamBytes(uint64_t frames, uint64_t rows, uint64_t stride) {
  using U128 = unsigned __int128;
  // Ten frames of 100 x 50 pixels have a stride of 400 and need 10 x (50 x 400 + 4) + 16 = 200056
  // bytes. Two frames with sides of 2^31 - 1 already need more than 2^64 bytes, which 64-bit
  // arithmetic would wrap to a smaller number.
  const U128 total = U128(frames) * (U128(rows) * U128(stride) + 4) + 16;
  if (total > kMaxStreamBytes)
    throw System::OverflowException(Text("An animated image of " + std::to_string(frames) + " frames of " +
                                         std::to_string(rows) + " rows of " + std::to_string(stride) +
                                         " bytes does not fit in 2^32 - 1 bytes."));
  return uint32_t(total);
}

std::shared_ptr<BitmapSource> ConvertBitmapToCorrectFormat(const std::shared_ptr<const BitmapSource>& bitmap) {
  return std::make_shared<FormatConvertedBitmap>(bitmap, PixelFormats::Bgra32, nullptr, 0.0);
}

bool CreateFinalImageFromGifStream(const std::shared_ptr<System::IO::Stream>& source, int32_t width, int32_t height,
                                   double opacity, double rotationDegrees, bool flipHorizontally, bool flipVertically,
                                   std::shared_ptr<System::IO::Stream>& output, uint32_t& frameCount,
                                   TProgressEvent progress) {
  VeyLog::InfoV(u"Enter {0} x {1}, opacity {2}, rotation {3}, flip {4} {5}", width, height, opacity, rotationDegrees,
                flipHorizontally, flipVertically);
  try {
    if (width <= 0 || height <= 0)
      throw System::ArgumentException(u"The image size " + Text(std::to_string(width) + " x " + std::to_string(height)) +
                                      u" is not positive.");
    if (!std::isfinite(opacity) || !std::isfinite(rotationDegrees))
      throw System::ArgumentException(u"The opacity and the rotation must be finite numbers.");
    if (!source) {
      VeyLog::Error(u"No GIF stream to import");
      output.reset();
      frameCount = 0;
      return false;
    }

    const std::vector<uint8_t> data = ReadSource(*source);
    GifBitmapDecoder decoder(data, BitmapCreateOptions::IgnoreColorProfile, BitmapCacheOption::OnLoad);
    const auto& frames = decoder.Frames();
    const uint32_t n = uint32_t(frames.size());
    VeyLog::InfoV(u"{0} frames in gif", n);
    if (n == 0) {
      VeyLog::Error(u"The GIF has no frames");
      output.reset();
      frameCount = 0;
      return false;
    }

    // The logical screen; the GIF's own when it names one.
    int32_t sw = uint16_t(width), sh = uint16_t(height);
    // A screen side that is missing or 0 leaves the requested size in place.
    if (auto v = QueryNumber(decoder.Metadata().get(), u"/logscrdesc/Width"); v && *v != 0) sw = int32_t(*v);
    if (auto v = QueryNumber(decoder.Metadata().get(), u"/logscrdesc/Height"); v && *v != 0) sh = int32_t(*v);
    if (sw <= 0 || sh <= 0) throw System::IO::FileFormatException(u"The GIF's logical screen is empty.");
    const Int32Rect screen(0, 0, sw, sh);
    const Rect screenRect(0, 0, sw, sh);
    const Rect finalRect(0, 0, width, height);

    const RotateTransform rotation(rotationDegrees, width / 2.0, height / 2.0);
    // The bounding box of the turned rectangle sets the output size: 200 x 100 turned by 90
    // degrees gives 100 x 200.
    const Rect turned = rotation.TransformBounds(finalRect);
    const uint64_t outW = uint64_t(turned.Width), outH = uint64_t(turned.Height);
    // The stream, the canvas and the frames are sized before any is made (the stream first, in 128 bits:
    // the others cannot wrap once it fits); the engine reads the stream's length in 32 bits.
    const uint32_t streamBytes = AnimatedStreamBytes(n, outH, outW * 4);
    CheckBitmapBytes(outW, outH, "output frame");
    CheckBitmapBytes(uint64_t(sw), uint64_t(sh), "logical screen");
    for (int64_t side : {int64_t(width), int64_t(height), int64_t(outW), int64_t(outH), int64_t(sw), int64_t(sh)})
      if (side > kMaxRenderSide)
        throw System::NotSupportedException(u"An image side of " + Text(std::to_string(side)) +
                                            u" pixels is past the 32767 the renderer draws.");
    const int32_t stride = int32_t(outW * 4);
    // Moves the rectangle's centre to the centre of the output. For 200 x 100 turned by 90 degrees
    // the shift is (-50, 50), which takes the centre from (100, 50) to (50, 100).
    const TranslateTransform centring((turned.Width - width) / 2.0, (turned.Height - height) / 2.0);
    const ScaleTransform flip(flipHorizontally ? -1 : 1, flipVertically ? -1 : 1, width / 2.0, height / 2.0);

    // Three frames report 0, 1, 2, 3 and 3 again after the delays. A refusal here skips the loop
    // and the delay table.
    bool result = Report(progress, 0, n);
    auto stream = std::make_shared<System::IO::MemoryStream>();
    stream->SetCapacity(streamBytes);
    std::vector<uint8_t> header(16);
    PutU32(header, 0, n);
    PutU32(header, 4, uint32_t(outW));
    PutU32(header, 8, uint32_t(outH));
    PutU32(header, 12, uint32_t(stride));
    stream->Write(header);
    std::vector<uint8_t> pixels(size_t(outH) * size_t(stride));
    std::vector<uint32_t> delays(n, 0);

    std::shared_ptr<const BitmapSource> background;
    for (uint32_t i = 0; i < n && result; ++i) {
      const std::shared_ptr<BitmapFrame>& frame = frames[i];
      frame->Freeze();
      const BitmapMetadata* meta = frame->Metadata().get();
      Int32Rect r(0, 0, frame->PixelWidth(), frame->PixelHeight());
      uint32_t disposal = 0;
      delays[i] = kDefaultDelayMs;
      // GIF delays count hundredths of a second, so 7 becomes 70 ms.
      if (auto v = QueryNumber(meta, u"/grctlext/Delay"); v && *v > 0) delays[i] = *v * 10;
      if (auto v = QueryNumber(meta, u"/grctlext/Disposal")) disposal = *v & 0xFF;
      if (auto v = QueryNumber(meta, u"/imgdesc/Left")) r.X = int32_t(*v);
      if (auto v = QueryNumber(meta, u"/imgdesc/Top")) r.Y = int32_t(*v);
      if (auto v = QueryNumber(meta, u"/imgdesc/Width")) r.Width = int32_t(*v);
      if (auto v = QueryNumber(meta, u"/imgdesc/Height")) r.Height = int32_t(*v);
      const Rect frameRect(r.X, r.Y, r.Width, r.Height);

      // A frame that covers the screen over nothing is its own canvas.
      std::shared_ptr<const BitmapSource> canvas = frame;
      // With a background, even a frame that fills the screen must be composited, because its
      // transparent pixels show what lies beneath.
      if (background || !(r == screen)) {
        DrawingVisual visual;
        {
          auto dc = visual.RenderOpen();
          if (background) dc->DrawImage(background, screenRect);
          dc->DrawImage(frame, frameRect);
        }
        canvas = Render(visual, sw, sh);
      }

      DrawingVisual visual;
      {
        auto dc = visual.RenderOpen();
        // The transform pushed last acts on the drawing first: the canvas is turned, then
        // mirrored, then centred. Mirroring after the turn makes a clockwise turn look
        // anticlockwise when one axis is flipped.
        dc->PushTransform(centring);
        if (flipHorizontally || flipVertically) dc->PushTransform(flip);
        dc->PushTransform(rotation);
        dc->PushOpacity(opacity);
        dc->DrawImage(canvas, finalRect);
      }
      // The one buffer is refilled for each frame; its size is exactly the rows x stride counted
      // in streamBytes.
      Render(visual, int32_t(outW), int32_t(outH))->CopyPixels(Int32Rect::Empty(), pixels.data(), pixels.size(), stride);

      // Chooses what the next frame is drawn over. If frame A has disposal 1 and frame B has 3,
      // the frame after B is drawn over A's canvas, without B.
      switch (disposal) {
        case 0:
        case 1:
          background = canvas;
          break;
        case 2:
          if (r == screen) {
            background.reset();
          } else {
            DrawingVisual cleared;
            {
              auto dc = cleared.RenderOpen();
              // The clip leaves out the frame's rectangle, so that area becomes transparent while
              // the rest of the canvas is kept. The frame does not match the screen here, so
              // canvas is a screen-sized render and not the frame itself.
              dc->PushClip(std::make_shared<CombinedGeometry>(GeometryCombineMode::Exclude,
                                                              std::make_shared<RectangleGeometry>(screenRect),
                                                              std::make_shared<RectangleGeometry>(frameRect)));
              dc->DrawImage(canvas, screenRect);
            }
            background = Render(cleared, canvas->PixelWidth(), canvas->PixelHeight(), canvas->DpiX(), canvas->DpiY());
          }
          break;
        default:  // 3 and the undefined values: what was there before this frame
          break;
      }

      stream->Write(pixels);
      result = Report(progress, uint64_t(i) + 1, n);
    }
    if (result) {
      // The table starts after the last frame; in the 200056-byte example that is offset 200016.
      std::vector<uint8_t> times(size_t(n) * 4);
      for (uint32_t i = 0; i < n; ++i) PutU32(times, size_t(i) * 4, delays[i]);
      stream->Write(times);
      result = Report(progress, n, n);
    }
    if (!result) {
      VeyLog::Error(u"The GIF import was stopped; no stream is handed out");
      output.reset();
      frameCount = 0;
    } else {
      output = std::move(stream);
      frameCount = n;
    }
    VeyLog::InfoV(u"Exit withj result {0}", result);
    return result;
  } catch (const System::Exception& e) {
    VeyLog::Error(u"The GIF import failed: {0}", e.Message());
    // Rethrows the same exception object, so callers can still catch its specific type.
    throw;
  }
}

}  // namespace QelPlayerCore::objects
