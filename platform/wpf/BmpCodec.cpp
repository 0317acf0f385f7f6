// Our own BMP reader (the engine's loader takes only its own 32-bit files) and the 32-bit writer.
// Read: OS/2 and Windows headers of any version; 1, 4 and 8 bits with a palette (Indexed8), 16 bits (5-5-5 or
// bit fields, Bgr24 or Bgra32 with an alpha mask), 24 bits (Bgr24), 32 bits (Bgra32; Bgr32 when every alpha
// byte is zero, since such files were written without alpha, or with bit fields and no alpha mask); rows
// bottom-up or top-down. Run-length and embedded JPEG/PNG files are refused as not supported.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/wpf/WpfInternal.h"

namespace wpf_detail {

namespace {

// Bytes are combined one by one, so the result does not depend on the host's byte order or on
// alignment. These readers check no bounds; the caller must have compared the offset with the data
// size.
uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void PutLE16(std::vector<uint8_t>& out, uint32_t v) { out.push_back(uint8_t(v)), out.push_back(uint8_t(v >> 8)); }
// The low half goes first: 0x12345678 is written as 78 56 34 12.
void PutLE32(std::vector<uint8_t>& out, uint32_t v) { PutLE16(out, v & 0xFFFF), PutLE16(out, v >> 16); }

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kJpeg = 4, kPng = 5, kAlphaBitFields = 6;
constexpr size_t kFileHeader = 14;

[[noreturn]] void Corrupt(const std::string& what) { ThrowFileFormat("The BMP data is corrupt: " + what + "."); }

// One channel of a bit-field pixel.
struct Channel {
  uint32_t mask = 0;
  int shift = 0, bits = 0;

  // The mask 0x07E0 gives shift 5 and 6 bits, and 0x07E0 >> 5 is 0x3F, a solid run. The mask 0x05
  // has 2 bits but leaves 5 instead of 3, so it is refused. The test uses 64 bits because a full
  // 32-bit mask would need a shift by 32.
  static Channel From(uint32_t mask) {
    Channel c;
    c.mask = mask;
    if (!mask) return c;
    c.shift = std::countr_zero(mask);
    c.bits = std::popcount(mask);
    if ((uint64_t(mask) >> c.shift) != (uint64_t(1) << c.bits) - 1) Corrupt("a colour mask with gaps");
    return c;
  }
  // The value widened to 8 bits by repeating its bit pattern, as 5-5-5 pixels are usually widened.
  uint8_t Get(uint32_t pixel) const {
    if (!bits) return 0;
    const uint32_t v = (pixel & mask) >> shift;
    // Wide channels keep their top 8 bits: the 10-bit value 1023 becomes 1023 >> 2 = 255.
    if (bits >= 8) return uint8_t(v >> (bits - 8));
    uint32_t r = 0;
    // For 5 bits s takes the values 3 and -2: 22 becomes 22 << 3 | 22 >> 2 = 176 | 5 = 181. The
    // largest value, 31, gives 248 | 7 = 255, so full intensity stays full.
    for (int s = 8 - bits; s > -bits; s -= bits) r |= s >= 0 ? v << s : v >> -s;
    return uint8_t(r);
  }
};

}  // namespace

// Settles the layout from the headers, proves that the pixel rows lie inside the data, and only
// then allocates and converts. The conversion loops make no bounds checks of their own and depend
// on that order.
DecodedImage DecodeBmp(std::span<const uint8_t> data) {
  const uint8_t* d = data.data();
  const size_t size = data.size();
  // The file header plus the smallest info header make 26 bytes, enough for the offset and header
  // size read next. Fields of the longer headers are read only after the full header length has
  // been checked.
  if (size < kFileHeader + 12) Corrupt("the headers are cut short");
  const uint32_t bitsOffset = LE32(d + 10);
  const uint32_t headerSize = LE32(d + 14);
  const bool core = headerSize == 12;
  if (!core && headerSize < 40) Corrupt("an unknown header of " + std::to_string(headerSize) + " bytes");
  if (uint64_t(kFileHeader) + headerSize > size) Corrupt("the headers are cut short");

  int64_t width = 0, height = 0;
  uint32_t bpp = 0, compression = kRgb, colorsUsed = 0, ppmX = 0, ppmY = 0;
  if (core) {
    width = LE16(d + 18), height = LE16(d + 20), bpp = LE16(d + 24);
  } else {
    width = int32_t(LE32(d + 18)), height = int32_t(LE32(d + 22)), bpp = LE16(d + 28);
    compression = LE32(d + 30), ppmX = LE32(d + 38), ppmY = LE32(d + 42), colorsUsed = LE32(d + 46);
  }
  if (compression == kRle8 || compression == kRle4 || compression == kJpeg || compression == kPng)
    ThrowNotSupported("BMP compression " + std::to_string(compression) + " is not supported.");
  if (compression != kRgb && compression != kBitFields && compression != kAlphaBitFields)
    Corrupt("unknown compression " + std::to_string(compression));
  const bool fields = compression != kRgb;
  const bool validDepth = fields ? (bpp == 16 || bpp == 32) : (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32);
  if (!validDepth || (core && (bpp == 16 || bpp == 32))) Corrupt(std::to_string(bpp) + " bits per pixel");
  const bool topDown = height < 0;
  // Heights are held in 64 bits, so even -2^31 can be negated; the result, 2^31, is then refused
  // as oversized.
  const int64_t rows = topDown ? -height : height;
  if (width <= 0 || rows == 0 || width > INT32_MAX || rows > INT32_MAX) Corrupt("an empty or oversized picture");

  // Bit fields follow a 40-byte header, or sit inside the later ones.
  size_t tableStart = kFileHeader + headerSize;
  Channel red, green, blue, alpha;
  if (fields) {
    const size_t count = compression == kAlphaBitFields ? 4 : 3;
    const size_t at = kFileHeader + 40;
    // The masks start at byte 54 either way. After a 40-byte header they are extra data, which
    // moves the start of the palette area from 54 to 66 for three masks or 70 for four; a longer
    // header must contain them itself.
    if (headerSize == 40)
      tableStart += count * 4;
    else if (headerSize < 40 + count * 4)
      Corrupt("a header of " + std::to_string(headerSize) + " bytes cannot hold its colour masks");
    if (tableStart > size) Corrupt("the colour masks are cut short");
    red = Channel::From(LE32(d + at)), green = Channel::From(LE32(d + at + 4)), blue = Channel::From(LE32(d + at + 8));
    // A header of 56 bytes or more has room for a fourth mask even when the compression asks for
    // three. If that mask is zero, the picture has no alpha.
    if (count == 4 || headerSize >= 56) alpha = Channel::From(LE32(d + at + 12));
  } else if (bpp == 16) {
    red = Channel::From(0x7C00), green = Channel::From(0x03E0), blue = Channel::From(0x001F);
  }
  // Keeps the pixels behind headers and masks, so that bitsOffset - tableStart below cannot wrap
  // around.
  if (bitsOffset < tableStart || bitsOffset > size) Corrupt("the pixel offset " + std::to_string(bitsOffset) + " is outside the file");

  DecodedImage image;
  image.width = int32_t(width), image.height = int32_t(rows);
  // Pixels per metre become dots per inch: 3780 gives 96.012. Unless both values are positive, the
  // image keeps the resolution DecodedImage starts with.
  if (ppmX > 0 && ppmY > 0) image.dpiX = ppmX * 0.0254, image.dpiY = ppmY * 0.0254;
  if (bpp <= 8) {
    const size_t entry = core ? 3 : 4;
    size_t count = size_t(1) << bpp;
    if (colorsUsed > 0 && colorsUsed < count) count = colorsUsed;
    // The palette may also be cut by the space before the pixels: 40 bytes at 4 bytes an entry
    // hold 10 colours, even if a 4-bit file announces 16.
    count = std::min(count, (bitsOffset - tableStart) / entry);
    if (count == 0) Corrupt("no palette");
    std::vector<Color> colors;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* e = d + tableStart + i * entry;
      // Entries are stored blue, green, red. A fourth byte is ignored and every palette colour is
      // opaque.
      colors.push_back(Color::FromArgb(255, e[2], e[1], e[0]));
    }
    image.palette = std::make_shared<BitmapPalette>(std::move(colors));
    image.format = PixelFormats::Indexed8;
  } else if (bpp == 24 || (bpp == 16 && !alpha.mask)) {
    image.format = PixelFormats::Bgr24;
  } else if (bpp == 32 && fields && !alpha.mask) {
    image.format = PixelFormats::Bgr32;
  } else {
    image.format = PixelFormats::Bgra32;
  }

  // File rows are padded to 4 bytes: 3 pixels at 24 bits hold 9 bytes of data in a stride of (72 +
  // 31) / 32 * 4 = 12.
  const uint64_t fileStride = (uint64_t(width) * bpp + 31) / 32 * 4;
  const uint64_t rowBytes = (uint64_t(width) * bpp + 7) / 8;
  // The last row may lack its padding; some writers leave it out.
  if (uint64_t(bitsOffset) + fileStride * uint64_t(rows - 1) + rowBytes > size)
    Corrupt("the pixels are cut short (" + std::to_string(width) + " x " + std::to_string(rows) + " at " +
            std::to_string(bpp) + " bits)");
  image.stride = AlignedStride(image.width, image.height, image.format);
  // Compares the decoded size, not the file's: a 1-bit picture grows about eightfold when each
  // pixel gets a byte. The test must precede the allocation it limits.
  if (uint64_t(image.stride) * uint64_t(rows) > DecodeBudgetBytes()) ThrowOverflow("The BMP image is larger than the decoding budget.");
  image.pixels.assign(size_t(image.stride) * size_t(rows), 0);

  bool anyAlpha = false;
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* s = d + bitsOffset + size_t(r) * size_t(fileStride);
    // In a bottom-up file the first stored row is the lowest one, so it goes to output row rows -
    // 1.
    uint8_t* o = image.pixels.data() + size_t(topDown ? r : rows - 1 - r) * size_t(image.stride);
    if (bpp <= 8) {
      const uint32_t perByte = 8 / bpp, mask = (1u << bpp) - 1;
      for (int64_t x = 0; x < width; ++x) {
        // The leftmost pixel sits in the highest bits. At 4 bits the shifts are 4 and 0, so the
        // byte 0xA3 gives the indices 10 and 3.
        const uint32_t shift = 8 - bpp * (uint32_t(x % perByte) + 1);
        o[x] = uint8_t((s[x / perByte] >> shift) & mask);
      }
    } else if (bpp == 24) {
      std::memcpy(o, s, size_t(width) * 3);
    } else if (bpp == 32 && !fields) {
      std::memcpy(o, s, size_t(width) * 4);
      // The flag lasts across rows, so the scan ends for good at the first alpha byte that is not
      // zero.
      for (int64_t x = 0; x < width && !anyAlpha; ++x) anyAlpha = s[x * 4 + 3] != 0;
    } else {
      const int outBytes = image.format.BitsPerPixel() / 8;
      for (int64_t x = 0; x < width; ++x) {
        const uint32_t px = bpp == 16 ? LE16(s + x * 2) : LE32(s + x * 4);
        uint8_t* p = o + x * outBytes;
        p[0] = blue.Get(px), p[1] = green.Get(px), p[2] = red.Get(px);
        if (outBytes == 4) p[3] = alpha.mask ? alpha.Get(px) : 255;
      }
    }
  }
  // Only the label changes. Both formats use 4 bytes per pixel, so stride and data stay valid, and
  // the row converters then write 255 for alpha.
  if (bpp == 32 && !fields && !anyAlpha) image.format = PixelFormats::Bgr32;
  return image;
}

// Appends to out and leaves what it already holds. The 54 bytes are the 14-byte file header plus a
// 40-byte info header; the total must fit the 32-bit size field.
void EncodeBmp(const BitmapSource& source, std::vector<uint8_t>& out) {
  const int32_t w = source.PixelWidth(), h = source.PixelHeight();
  const uint64_t rowBytes = uint64_t(w) * 4, imageBytes = rowBytes * uint64_t(h);
  if (imageBytes > 0xFFFFFFFFull - 54) ThrowOverflow("The image is too large for a BMP file.");
  // 96 dpi becomes 3779.53, rounded to 3780, so a file read back reports 96.012.
  const auto ppm = [](double dpi) { return uint32_t(std::lround(dpi / 0.0254)); };
  out.reserve(out.size() + 54 + size_t(imageBytes));
  out.push_back('B'), out.push_back('M');
  PutLE32(out, uint32_t(54 + imageBytes));
  PutLE32(out, 0);
  PutLE32(out, 54);
  PutLE32(out, 40);
  PutLE32(out, uint32_t(w));
  PutLE32(out, uint32_t(h));  // positive: bottom-up rows
  PutLE16(out, 1);
  PutLE16(out, 32);
  PutLE32(out, kRgb);
  PutLE32(out, uint32_t(imageBytes));
  PutLE32(out, ppm(source.DpiX()));
  PutLE32(out, ppm(source.DpiY()));
  PutLE32(out, 0);
  PutLE32(out, 0);
  const size_t start = out.size();
  // All rows are reserved first because they are filled from the last to the first. At 4 bytes per
  // pixel a row needs no padding.
  out.resize(start + size_t(imageBytes));
  const uint8_t* pixels = BitmapAccess::Pixels(source);
  const int32_t stride = BitmapAccess::Stride(source);
  for (int32_t y = 0; y < h; ++y)
    RowToBgra32(pixels + size_t(y) * size_t(stride), source.Format(), source.Palette().get(), w,
                out.data() + start + size_t(h - 1 - y) * size_t(rowBytes));
}

}  // namespace wpf_detail

namespace System::Windows::Media::Imaging {

// Save has refused an empty list and null frames, so only a surplus of frames is left to catch
// here.
void BmpBitmapEncoder::Encode(std::vector<uint8_t>& out) {
  if (frames_.size() != 1) wpf_detail::ThrowInvalidOperation("A BMP file holds one frame.");
  wpf_detail::EncodeBmp(*frames_[0], out);
}

}  // namespace System::Windows::Media::Imaging
