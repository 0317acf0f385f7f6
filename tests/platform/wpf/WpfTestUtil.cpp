/*
 * Helpers that reduce bitmaps to tightly packed four-byte pixel grids, measure how far two grids
 * differ, and produce picture files for tests to read. Conversions go through
 * FormatConvertedBitmap, whereas FfmpegDecode gets its frames from external tools and so gives an
 * independent reference. The GIF and BMP writers build files in memory from a specification,
 * including unusual layouts. Failures in decoding or in opening the GIF encoder come back as empty
 * results, so callers must check for them.
 */
#include "tests/platform/wpf/WpfTestUtil.h"

#include <gif_lib.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/win32/Win32Api.h"
#include "tests/support/Fixtures.h"

namespace wpftest {

// The first match wins, so derived types must be tested before their bases: in .NET both not-found
// exceptions are IOExceptions, and ObjectDisposedException is an InvalidOperationException. Moving
// a base up would hide the finer name.
std::string KindOf(const System::Exception& e) {
  using namespace System;
  using namespace System::IO;
  if (dynamic_cast<const FileNotFoundException*>(&e)) return "FileNotFound";
  if (dynamic_cast<const DirectoryNotFoundException*>(&e)) return "DirectoryNotFound";
  if (dynamic_cast<const IOException*>(&e)) return "IO";
  if (dynamic_cast<const UnauthorizedAccessException*>(&e)) return "UnauthorizedAccess";
  if (dynamic_cast<const ArgumentException*>(&e)) return "Argument";
  if (dynamic_cast<const ObjectDisposedException*>(&e)) return "ObjectDisposed";
  if (dynamic_cast<const InvalidOperationException*>(&e)) return "InvalidOperation";
  if (dynamic_cast<const NotSupportedException*>(&e)) return "NotSupported";
  if (dynamic_cast<const FileFormatException*>(&e)) return "FileFormat";
  if (dynamic_cast<const OverflowException*>(&e)) return "Overflow";
  return "Exception";
}

// Gives straight alpha, where colour is independent of opacity.
Pixels ToBgra(const std::shared_ptr<const BitmapSource>& bitmap) {
  FormatConvertedBitmap converted(bitmap, PixelFormats::Bgra32, nullptr, 0);
  Pixels p;
  p.w = converted.PixelWidth(), p.h = converted.PixelHeight();
  p.bgra.resize(size_t(p.w) * p.h * 4);
  converted.CopyPixels(p.bgra, p.w * 4, 0);
  return p;
}

// Gives premultiplied alpha, the form a Pbgra32 render target holds: red 255 at alpha 128 becomes
// 128.
Pixels AsPbgra(const std::shared_ptr<const BitmapSource>& bitmap) {
  FormatConvertedBitmap converted(bitmap, PixelFormats::Pbgra32, nullptr, 0);
  Pixels p;
  p.w = converted.PixelWidth(), p.h = converted.PixelHeight();
  p.bgra.resize(size_t(p.w) * p.h * 4);
  converted.CopyPixels(p.bgra, p.w * 4, 0);
  return p;
}

// The bytes are taken as already being in the given format, which must use four bytes per pixel to
// fit the stride. At 96 dpi one pixel is one drawing unit.
std::shared_ptr<BitmapSource> FromPixels(const Pixels& p, PixelFormat format) {
  return BitmapSource::Create(p.w, p.h, 96, 96, format, nullptr, p.bgra, p.w * 4);
}

std::vector<Pixels> FfmpegDecode(const std::string& path) {
  std::string size;
  // The raw stream requested below carries no header, so the frame size has to be learned first to
  // cut it up.
  if (qeltest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + path + "'",
                          &size) != 0)
    return {};
  int w = 0, h = 0;
  if (std::sscanf(size.c_str(), "%d,%d", &w, &h) != 2 || w <= 0 || h <= 0) return {};
  std::string raw;
  // Passthrough keeps the frames as decoded, without repeating or dropping some to reach a
  // constant rate.
  if (qeltest::RunCommand("ffmpeg -v error -i '" + path + "' -fps_mode passthrough -f rawvideo -pix_fmt bgra -", &raw) != 0)
    return {};
  const size_t frameBytes = size_t(w) * h * 4;
  std::vector<Pixels> frames;
  // Only whole frames are taken: at 2x2 a frame is 16 bytes, so 40 bytes yield two frames and the
  // last 8 are ignored.
  for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes) {
    Pixels p;
    p.w = w, p.h = h;
    p.bgra.assign(raw.begin() + long(at), raw.begin() + long(at + frameBytes));
    frames.push_back(std::move(p));
  }
  return frames;
}

bool FfmpegMake(const std::string& path, const std::string& graph, const std::string& outputArgs) {
  return qeltest::RunCommand("ffmpeg -v error -y -f lavfi -i \"" + graph + "\" " + outputArgs + " '" + path + "'") == 0;
}

std::vector<uint8_t> Bytes(const std::string& path) { return qeltest::ReadWholeFile(path); }

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  return qeltest::WriteWholeFile(path, data.data(), data.size());
}

int MaxDiff(const Pixels& a, const Pixels& b) {
  // Bytes differ by at most 255, so 1000 marks a size mismatch and exceeds any sensible tolerance.
  if (a.w != b.w || a.h != b.h || a.bgra.size() != b.bgra.size()) return 1000;
  int m = 0;
  for (size_t i = 0; i < a.bgra.size(); ++i) m = std::max(m, std::abs(int(a.bgra[i]) - int(b.bgra[i])));
  return m;
}

// Averages the squared error over all bytes, alpha included, so matching alpha raises the score.
// Every byte off by 1 gives about 48.1 dB. A size mismatch scores 0, and identical pictures score
// 99 in place of infinity.
double Psnr(const Pixels& a, const Pixels& b) {
  if (a.w != b.w || a.h != b.h || a.bgra.size() != b.bgra.size()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.bgra.size(); ++i) {
    const double d = double(a.bgra[i]) - double(b.bgra[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.bgra.size()) / se);
}

namespace {

// The encoder's output callback; UserData is the vector handed to EGifOpen. giflib treats a return
// other than n as a write error.
int ToVector(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// Returns null for an empty list, which makes giflib write no table. GifMakeMapObject also returns
// null unless the count is a power of two, so callers pad their colours.
ColorMapObject* MakeMap(const std::vector<Color>& colors) {
  if (colors.empty()) return nullptr;
  std::vector<GifColorType> c;
  for (const Color& k : colors) c.push_back({k.R, k.G, k.B});
  return GifMakeMapObject(int(c.size()), c.data());
}

}  // namespace

std::vector<uint8_t> WriteGif(int screenWidth, int screenHeight, const std::vector<Color>& globalColors,
                              const std::vector<GifFrameSpec>& frames) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, ToVector, &error);
  if (!gif) return {};
  // Must come before the screen descriptor, because that call writes the version signature.
  EGifSetGifVersion(gif, true);
  ColorMapObject* global = MakeMap(globalColors);
  EGifPutScreenDesc(gif, screenWidth, screenHeight, 8, 0, global);
  GifFreeMapObject(global);
  std::vector<std::pair<size_t, int>> shortTables;  // descriptor offset, colours kept
  for (const GifFrameSpec& f : frames) {
    if (f.control) {
      // Disposal sits from bit 2 up and the transparency flag in bit 0, so disposal 2 with a
      // transparent index gives 9. The delay is stored low byte first: 300 becomes 0x2C, 0x01.
      const uint8_t gce[4] = {uint8_t((f.disposal << 2) | (f.transparentIndex >= 0 ? 1 : 0)), uint8_t(f.delay & 0xFF),
                              uint8_t(f.delay >> 8), uint8_t(f.transparentIndex >= 0 ? f.transparentIndex : 0)};
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    }
    ColorMapObject* local = MakeMap(f.localColors);
    // Recorded after the control extension and before the descriptor is written, so the offset
    // points at the descriptor's first byte.
    if (f.declaredColors) shortTables.emplace_back(out.size(), f.declaredColors);
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, local);
    GifFreeMapObject(local);
    std::vector<int> order;
    if (f.interlace) {
      // giflib writes rows in the order given, so interlacing is done here: ten rows go out as 0,
      // 8, 4, 2, 6, 1, 3, 5, 7, 9.
      const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p)
        for (int y = start[p]; y < f.height; y += step[p]) order.push_back(y);
    } else {
      for (int y = 0; y < f.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      std::vector<GifPixelType> row(f.indexes.begin() + long(y) * f.width, f.indexes.begin() + long(y + 1) * f.width);
      EGifPutLine(gif, row.data(), f.width);
    }
  }
  EGifCloseFile(gif, &error);
  // Works from the last table back, since each erase shifts the bytes after it and would spoil
  // later offsets. Shortening 16 colours to 4 changes the size code from 3 to 1 and removes 36
  // bytes; the pixel data stays as encoded. The frame needs a local table with at least the
  // declared number of colours.
  for (auto it = shortTables.rbegin(); it != shortTables.rend(); ++it) {
    const size_t at = it->first;  // 0x2C, four 16-bit fields, the packed byte, the table
    const int stored = 2 << (out[at + 9] & 7);
    int code = 0;
    while ((2 << code) < it->second) ++code;
    out[at + 9] = uint8_t((out[at + 9] & ~7) | code);
    out.erase(out.begin() + long(at + 10 + size_t(it->second) * 3), out.begin() + long(at + 10 + size_t(stored) * 3));
  }
  return out;
}

std::vector<uint8_t> WriteBmp(const BmpSpec& s) {
  std::vector<uint8_t> o;
  auto le16 = [&](uint32_t v) { o.push_back(uint8_t(v)), o.push_back(uint8_t(v >> 8)); };
  auto le32 = [&](uint32_t v) { le16(v & 0xFFFF), le16(v >> 16); };
  // With a 40-byte header the masks follow it and push the pixels back: three masks without a
  // palette put them at 14 + 40 + 12 = 66. Longer headers hold the masks inside, from byte 40.
  const bool extraMasks = s.headerSize == 40;
  const uint32_t offset = 14 + s.headerSize + (extraMasks ? uint32_t(s.masks.size()) * 4 : 0) + uint32_t(s.palette.size());
  o.push_back('B'), o.push_back('M');
  le32(offset + uint32_t(s.rows.size()));
  le32(0);
  le32(offset);
  le32(s.headerSize);
  if (s.headerSize == 12) {
    le16(uint32_t(s.width)), le16(uint32_t(s.height)), le16(1), le16(s.bitCount);
  } else {
    le32(uint32_t(s.width)), le32(uint32_t(s.height)), le16(1), le16(s.bitCount);
    le32(s.compression), le32(uint32_t(s.rows.size())), le32(2835), le32(2835), le32(s.colorsUsed), le32(0);
    // The fields just written add up to 40 bytes. Masks inside a longer header count towards its
    // size and zeros fill the rest: a 108-byte header with three masks gets 56 of them.
    size_t written = 40;
    if (!extraMasks)
      for (uint32_t m : s.masks) le32(m), written += 4;
    while (written < s.headerSize) o.push_back(0), ++written;
    if (extraMasks)
      for (uint32_t m : s.masks) le32(m);
  }
  o.insert(o.end(), s.palette.begin(), s.palette.end());
  // Rows are copied as they come, so the caller supplies their order and padding.
  o.insert(o.end(), s.rows.begin(), s.rows.end());
  return o;
}

}  // namespace wpftest
