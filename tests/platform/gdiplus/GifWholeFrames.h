// The plain way to write an animated GIF, every frame whole with its own palette, and what ffmpeg
// and giflib decode from a file: the writer's changed-rectangle frames must show the same pictures.
#pragma once
#include <gif_lib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gdiplus/GdiPlus.h"
#include "tests/support/Fixtures.h"

namespace gifwhole {

struct TFrame {
  int width = 0, height = 0;
  std::vector<uint8_t> indexes;  // width x height, top-down
  std::vector<Gdiplus::ARGB> palette;
};

// An 8-bit bitmap's indexes and palette; an empty frame when it is not one.
inline TFrame FromBitmap(Gdiplus::GpBitmap* b) {
  using namespace Gdiplus;
  TFrame f;
  std::vector<uint8_t> bytes(sizeof(ColorPalette) + 255 * sizeof(ARGB));
  auto* pal = reinterpret_cast<ColorPalette*>(bytes.data());
  pal->Count = 256;
  BitmapData d{};
  if (GdipGetImagePalette(b, pal, int32_t(bytes.size())) != Ok ||
      GdipBitmapLockBits(b, nullptr, ImageLockModeRead, PixelFormat8bppIndexed, &d) != Ok)
    return f;
  f.width = int(d.Width);
  f.height = int(d.Height);
  f.palette.assign(pal->Entries, pal->Entries + pal->Count);
  for (int y = 0; y < f.height; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(d.Scan0) + size_t(y) * size_t(d.Stride);
    f.indexes.insert(f.indexes.end(), row, row + f.width);
  }
  GdipBitmapUnlockBits(b, &d);
  return f;
}

// Whole frames at the top left, left in place, no transparency; delays in centiseconds, none
// without a control block.
inline bool WriteWholeFrames(const std::string& path, int width, int height, const std::vector<TFrame>& frames,
                             const std::vector<int>& delays, bool looped) {
  int err = 0;
  GifFileType* g = EGifOpenFileName(path.c_str(), false, &err);
  if (g == nullptr) return false;
  EGifSetGifVersion(g, true);
  bool ok = EGifPutScreenDesc(g, width, height, 8, 0, nullptr) == GIF_OK;
  if (ok && looped) {
    const uint8_t sub[3] = {1, 0, 0};
    ok = EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(g, 11, "NETSCAPE2.0") == GIF_OK && EGifPutExtensionBlock(g, 3, sub) == GIF_OK &&
         EGifPutExtensionTrailer(g) == GIF_OK;
  }
  for (size_t i = 0; ok && i < frames.size(); ++i) {
    const TFrame& f = frames[i];
    if (!delays.empty()) {
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = DISPOSE_DO_NOT;
      gcb.DelayTime = delays[i];
      gcb.TransparentColor = NO_TRANSPARENT_COLOR;
      GifByteType ext[4];
      const size_t n = EGifGCBToExtension(&gcb, ext);
      ok = EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, int(n), ext) == GIF_OK;
    }
    int size = 2;
    while (size < int(f.palette.size())) size *= 2;
    ColorMapObject* map = GifMakeMapObject(size, nullptr);
    for (int k = 0; k < size; ++k) {
      const Gdiplus::ARGB c = k < int(f.palette.size()) ? f.palette[size_t(k)] : 0;
      map->Colors[k] = {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
    }
    ok = ok && EGifPutImageDesc(g, 0, 0, f.width, f.height, false, map) == GIF_OK;
    GifFreeMapObject(map);
    std::vector<GifPixelType> line(size_t(f.width));
    for (int y = 0; ok && y < f.height; ++y) {
      for (int x = 0; x < f.width; ++x) {
        const uint8_t v = f.indexes[size_t(y) * size_t(f.width) + size_t(x)];
        line[size_t(x)] = v < f.palette.size() ? v : 0;
      }
      ok = EGifPutLine(g, line.data(), f.width) == GIF_OK;
    }
  }
  return EGifCloseFile(g, &err) == GIF_OK && ok;
}

// The pictures as ffmpeg decodes them, one per frame, in two pixel formats, and the packets'
// times and durations as ffprobe lists them.
struct TDecoded {
  bool ok = false;
  std::vector<uint8_t> rgb24, bgra;
  std::string packets;
  std::string log;
};

inline TDecoded DecodeWithFfmpeg(const std::string& gif) {
  TDecoded d;
  for (const char* fmt : {"rgb24", "bgra"}) {
    const std::string raw = gif + "." + fmt;
    if (qeltest::RunCommand("ffmpeg -v error -y -i '" + gif + "' -fps_mode passthrough -f rawvideo -pix_fmt " + fmt +
                                " '" + raw + "' 2>&1",
                            &d.log) != 0)
      return d;
    (std::string(fmt) == "bgra" ? d.bgra : d.rgb24) = qeltest::ReadWholeFile(raw);
  }
  if (qeltest::RunCommand("ffprobe -v error -show_packets -show_entries packet=pts,duration -of csv=p=0 '" + gif +
                              "' 2>&1",
                          &d.packets) != 0)
    return d;
  d.ok = true;
  return d;
}

// giflib's reading, each frame drawn over the last as GIF's "leave in place" asks: the pictures
// shown, 0xRRGGBB per pixel, the screen's pixels outside every frame so far 0.
inline std::vector<std::vector<uint32_t>> ShownByGiflib(const std::string& gif) {
  std::vector<std::vector<uint32_t>> out;
  int err = 0;
  GifFileType* g = DGifOpenFileName(gif.c_str(), &err);
  if (g == nullptr) return out;
  if (DGifSlurp(g) == GIF_OK) {
    std::vector<uint32_t> screen(size_t(g->SWidth) * size_t(g->SHeight), 0);
    for (int i = 0; i < g->ImageCount; ++i) {
      const SavedImage& im = g->SavedImages[i];
      GraphicsControlBlock gcb{};
      gcb.TransparentColor = NO_TRANSPARENT_COLOR;
      DGifSavedExtensionToGCB(g, i, &gcb);
      const ColorMapObject* map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : g->SColorMap;
      for (int y = 0; y < im.ImageDesc.Height; ++y)
        for (int x = 0; x < im.ImageDesc.Width; ++x) {
          const int v = im.RasterBits[size_t(y) * size_t(im.ImageDesc.Width) + size_t(x)];
          if (v == gcb.TransparentColor) continue;
          const GifColorType& c = map->Colors[v];
          screen[size_t(y + im.ImageDesc.Top) * size_t(g->SWidth) + size_t(x + im.ImageDesc.Left)] =
              uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue;
        }
      out.push_back(screen);
    }
  }
  DGifCloseFile(g, &err);
  return out;
}

}  // namespace gifwhole
