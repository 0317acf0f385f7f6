// Helpers of the WPF layer's tests: which exception a call throws, ffmpeg's decode of a file as reference,
// bitmaps as plain BGRA bytes, and writers of GIF and BMP files with chosen fields.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dotnet/DotNetExceptions.h"
#include "platform/wpf/WpfImaging.h"

namespace wpftest {

using namespace System::Windows::Media;
using namespace System::Windows::Media::Imaging;

// Which exception fn throws: "FileNotFound", "DirectoryNotFound", "IO", "UnauthorizedAccess", "Argument",
// "ObjectDisposed", "InvalidOperation", "NotSupported", "FileFormat", "Overflow", "Exception", "other", or
// "none" when it returns.
std::string KindOf(const System::Exception& e);
template <typename F>
std::string ThrownKind(F&& fn) {
  try {
    fn();
  } catch (const System::Exception& e) {
    return KindOf(e);
  } catch (...) {
    return "other";
  }
  return "none";
}

// Pixels as B, G, R, A bytes, rows packed.
struct Pixels {
  int w = 0, h = 0;
  std::vector<uint8_t> bgra;
  const uint8_t* At(int x, int y) const { return bgra.data() + (size_t(y) * w + x) * 4; }
};

// Any bitmap converted to Bgra32 (straight alpha) or read as it is in Pbgra32.
Pixels ToBgra(const std::shared_ptr<const BitmapSource>& bitmap);
Pixels AsPbgra(const std::shared_ptr<const BitmapSource>& bitmap);
// A Bgra32 or Pbgra32 bitmap over the given pixels.
std::shared_ptr<BitmapSource> FromPixels(const Pixels& p, PixelFormat format);

// Every frame ffmpeg decodes from the file, as BGRA (for a GIF: the composed canvas of each frame).
std::vector<Pixels> FfmpegDecode(const std::string& path);
// Makes path with the ffmpeg CLI from a lavfi source graph; false when ffmpeg fails.
bool FfmpegMake(const std::string& path, const std::string& graph, const std::string& outputArgs);

std::vector<uint8_t> Bytes(const std::string& path);
int MaxDiff(const Pixels& a, const Pixels& b);
double Psnr(const Pixels& a, const Pixels& b);

// A GIF written through giflib with the fields the decoder reports.
struct GifFrameSpec {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  std::vector<Color> localColors;  // empty: use the global table
  bool control = false;            // write a graphic control extension
  uint16_t delay = 0;
  uint8_t disposal = 0;
  int transparentIndex = -1;
  std::vector<uint8_t> indexes;    // width * height, rows top-down
  // When set, only this many (a power of 2) of localColors are stored while the pixels keep the codes of the
  // whole table, so that indexes can point past the table.
  int declaredColors = 0;
};
std::vector<uint8_t> WriteGif(int screenWidth, int screenHeight, const std::vector<Color>& globalColors,
                              const std::vector<GifFrameSpec>& frames);

// A BMP of any layout: header size 12 or 40 and above, masks, palette and rows given as stored.
struct BmpSpec {
  uint32_t headerSize = 40;
  int32_t width = 0, height = 0;  // negative height: top-down
  uint16_t bitCount = 24;
  uint32_t compression = 0;
  std::vector<uint32_t> masks;     // after a 40-byte header, or inside a longer one
  std::vector<uint8_t> palette;    // stored entries (3 or 4 bytes each)
  uint32_t colorsUsed = 0;
  std::vector<uint8_t> rows;       // pixel data as stored, padding included
};
std::vector<uint8_t> WriteBmp(const BmpSpec& spec);

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data);

}  // namespace wpftest
