// GIF frames through giflib's record-level calls (not DGifSlurp), so that every image's size is checked
// against the data left before its pixels are allocated.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/wpf/WpfInternal.h"

namespace wpf_detail {

namespace {

// Cursor over the caller's bytes, which it does not own. pos never passes data.size(), because
// ReadFromMemory clamps each read, so the subtraction that gives the bytes left cannot wrap.
struct MemoryReader {
  std::span<const uint8_t> data;
  size_t pos = 0;
};

// giflib compares the returned count with the one it asked for. With 3 bytes left and 10 wanted
// this copies 3 and returns 3, which giflib treats as a failed read; a negative request counts as
// 0.
int ReadFromMemory(GifFileType* gif, GifByteType* out, int wanted) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  const size_t n = std::min(size_t(wanted < 0 ? 0 : wanted), r->data.size() - r->pos);
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
  return int(n);
}

// Lets a unique_ptr close the handle when DecodeGifInto throws as well as when it returns.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// LZW with 12-bit codes yields at most 4,096 pixels per code, so an image needs at least one byte of data
// for every 4,096 * 8 / 12 of its pixels; one byte per 4,096 is a safe lower bound.
constexpr uint64_t kMaxPixelsPerByte = 4096;

[[noreturn]] void ThrowGif(const std::string& what, int error) {
  const char* text = GifErrorString(error);
  ThrowFileFormat("The GIF data is corrupt: " + what + " (" + (text ? text : "unknown giflib error") + ").");
}

// Values of the latest graphic control extension, held until the next image uses them. present
// tells a block that was read from these defaults, so an image without one gets no delay or
// disposal metadata.
struct ControlBlock {
  bool present = false;
  uint8_t disposal = 0;
  uint16_t delay = 0;
  bool transparent = false;
  uint8_t transparentIndex = 0;
};

std::shared_ptr<const BitmapPalette> MakePalette(const ColorMapObject* map, const ControlBlock& gce) {
  std::vector<Color> colors;
  if (map && map->Colors) {
    for (int i = 0; i < map->ColorCount && i < 256; ++i)
      colors.push_back(Color::FromArgb(255, map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue));
  }
  // Indexes past the table read as transparent black; a frame without any table is all of them.
  if (colors.empty()) colors.push_back(Color{});
  // Transparency goes into the palette and the pixels stay as they are. In a 4-colour table, index
  // 2 clears entry 2, while index 7 names no entry and changes nothing.
  if (gce.present && gce.transparent && gce.transparentIndex < colors.size()) colors[gce.transparentIndex] = Color{};
  return std::make_shared<BitmapPalette>(std::move(colors));
}

}  // namespace

void DecodeGifInto(BitmapDecoder& decoder, std::span<const uint8_t> data) {
  if (SniffImage(data) != ImageKind::Gif) ThrowNotSupported("The data is not a GIF image.");
  MemoryReader reader{data, 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, ReadFromMemory, &error));
  if (!gif) ThrowGif("the header, screen descriptor or global colour table is unreadable", error);

  auto screen = std::make_shared<BitmapMetadata>(u"gif");
  screen->SetQuery(u"/logscrdesc/Width", uint16_t(gif->SWidth));
  screen->SetQuery(u"/logscrdesc/Height", uint16_t(gif->SHeight));
  BitmapAccess::SetMetadata(decoder, screen);

  ControlBlock gce;
  uint64_t decodedBytes = 0;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) ThrowGif("a record is missing or cut short", gif->Error);
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) ThrowGif("an extension is cut short", gif->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE) {
        if (!block || block[0] != 4)
          ThrowFileFormat("The GIF data is corrupt: a graphic control extension of " + std::to_string(block ? block[0] : 0) +
                          " bytes, not 4.");
        // block[0] is the length, so the fields start at block[1]. A packed byte of 9 (binary
        // 00001001) gives disposal 2 and transparent true; the delay is stored low byte first, so
        // 44 and 1 give 300.
        gce.present = true;
        gce.disposal = uint8_t((block[1] >> 2) & 7);
        gce.transparent = (block[1] & 1) != 0;
        gce.delay = uint16_t(block[2] | (block[3] << 8));
        gce.transparentIndex = block[4];
      }
      // The remaining sub-blocks must be read up to the null block before the next record type can
      // be asked for.
      while (block) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) ThrowGif("an extension is cut short", gif->Error);
      }
      // gce is left alone here, so a comment extension between a control block and its image does
      // not lose it.
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) ThrowGif("an unknown record", D_GIF_ERR_WRONG_RECORD);

    const size_t index = decoder.Frames().size();
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) ThrowGif("image descriptor " + std::to_string(index), gif->Error);
    const GifImageDesc& desc = gif->Image;
    const int32_t w = desc.Width, h = desc.Height;
    if (w <= 0 || h <= 0) ThrowFileFormat("The GIF data is corrupt: image " + std::to_string(index) + " is empty.");
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    const uint64_t left = reader.data.size() - reader.pos;
    // The descriptor is already consumed, so left counts what follows it. With 10 bytes left the
    // limit is 10 * 4,096 + 4,096 = 45,056 pixels: 300 x 100 passes and 300 x 200 throws.
    if (pixels > left * kMaxPixelsPerByte + kMaxPixelsPerByte)
      ThrowFileFormat("The GIF data is corrupt: image " + std::to_string(index) + " (" + std::to_string(w) + " x " +
                      std::to_string(h) + ") is longer than the data left could hold.");
    const int32_t stride = AlignedStride(w, h, PixelFormats::Indexed8);
    // The sum runs over all images, because many small frames can together pass a budget that each
    // one meets.
    decodedBytes += uint64_t(stride) * uint64_t(h);
    if (decodedBytes > DecodeBudgetBytes()) ThrowOverflow("The GIF's frames together are larger than the decoding budget.");

    DecodedImage frame;
    frame.width = w, frame.height = h, frame.stride = stride;
    frame.format = PixelFormats::Indexed8;
    frame.palette = MakePalette(desc.ColorMap ? desc.ColorMap : gif->SColorMap, gce);
    frame.pixels.assign(size_t(stride) * size_t(h), 0);
    // DGifGetLine hands out rows in file order and y only picks where one lands, so this must run
    // exactly once for each row.
    auto readRow = [&](int32_t y) {
      if (DGifGetLine(gif.get(), frame.pixels.data() + size_t(y) * size_t(stride), w) == GIF_ERROR)
        ThrowGif("the pixels of image " + std::to_string(index) + " are cut short", gif->Error);
    };
    if (desc.Interlace) {
      // Interlaced rows come in four passes. For h = 10 they arrive as 0, 8, then 4, then 2, 6,
      // then 1, 3, 5, 7, 9; a pass that starts past the last row reads nothing.
      static constexpr int32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int32_t y = kStart[pass]; y < h; y += kStep[pass]) readRow(y);
    } else {
      for (int32_t y = 0; y < h; ++y) readRow(y);
    }

    auto meta = std::make_shared<BitmapMetadata>(u"gif");
    // The frame holds just its own rectangle and is not composed onto the screen, so whoever draws
    // it needs this offset to place it.
    meta->SetQuery(u"/imgdesc/Left", uint16_t(desc.Left));
    meta->SetQuery(u"/imgdesc/Top", uint16_t(desc.Top));
    meta->SetQuery(u"/imgdesc/Width", uint16_t(w));
    meta->SetQuery(u"/imgdesc/Height", uint16_t(h));
    if (gce.present) {
      meta->SetQuery(u"/grctlext/Delay", gce.delay);
      meta->SetQuery(u"/grctlext/Disposal", gce.disposal);
    }
    BitmapAccess::AddFrame(decoder, BitmapAccess::MakeFrame(std::move(frame), std::move(meta)));
    gce = ControlBlock{};  // a control block belongs to the one image after it
  }
}

}  // namespace wpf_detail

namespace System::Windows::Media::Imaging {

GifBitmapDecoder::GifBitmapDecoder(std::span<const uint8_t> data, BitmapCreateOptions, BitmapCacheOption) {
  wpf_detail::DecodeGifInto(*this, data);
}

}  // namespace System::Windows::Media::Imaging
