/*
 * Writes GIF files through the flat API of GDI+. The constructor starts GDI+ and looks up the GIF
 * codec; bUsable tells whether both worked. The first AddFrame sets the loop and delay properties
 * on pFirstImage and saves it as the start of the file, later frames are appended through that
 * same image, and Finalize flushes it. pFirstImage therefore has to live, unreplaced, until the
 * end. On the way in, each picture is copied, scaled if its size differs, and reduced to 256
 * colours where that succeeds.
 */
#include "export/encoders/VeyGif.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/log/LogClient.h"

using namespace Gdiplus;

namespace {

// The parameter keeps only the address of the flag, so the caller's variable must live until the
// save call returns.
EncoderParameters SaveFlagParameters(uint32_t* value) {
  EncoderParameters p{};
  p.Count = 1;
  p.Parameter[0].Guid = EncoderSaveFlag;
  p.Parameter[0].NumberOfValues = 1;
  p.Parameter[0].Type = EncoderParameterValueTypeLong;
  p.Parameter[0].Value = value;
  return p;
}

// Compares the text, not the pointers. A null matches nothing, not even another null.
bool SameText(const char16_t* a, const char16_t* b) {
  if (a == nullptr || b == nullptr) return false;
  return std::u16string_view(a) == std::u16string_view(b);
}

}  // namespace

TVeyGif::TVeyGif(const std::u16string& fileName, uint32_t width, uint32_t height, bool bAnimated_, bool bLooped_,
                 uint32_t frameDelayMs, uint32_t frameCount)
    : bAnimated(bAnimated_),
      bLooped(bLooped_),
      ui32FrameDelayMs(frameDelayMs),
      ui32FrameCount(frameCount),
      ui32Width(width),
      ui32Height(height),
      wsFileName(fileName) {
  GdiplusStartupInput input;
  GpStatus st = GdiplusStartup(&GdiplusToken, &input, nullptr);
  if (st != Ok) {
    LogError("%s GdiplusStartup error %d", "TVeyGif::TVeyGif", int(st));
    return;
  }
  if (GetEncoderClsid(u"image/gif", &GifEncoderClsid) < 0) {
    LogError("%s GetEncoderClsid error", "TVeyGif::TVeyGif");
    return;
  }
  bUsable = true;
}

TVeyGif::~TVeyGif() {
  // The images belong to GDI+, so they have to be disposed of before GdiplusShutdown.
  if (pFirstImage) GdipDisposeImage(pFirstImage);
  if (pNextImage) GdipDisposeImage(pNextImage);
  if (pSourceImage) GdipDisposeImage(pSourceImage);
  if (GdiplusToken != 0) GdiplusShutdown(GdiplusToken);
}

int TVeyGif::GetEncoderClsid(const char16_t* mimeType, CLSID* clsid) {
  uint32_t count = 0, size = 0;
  if (GdipGetImageEncodersSize(&count, &size) != Ok || size == 0) return -1;
  // The size GDI+ reports covers the ImageCodecInfo array and the strings its entries point to, so
  // a plain byte buffer is used instead of an array of count entries.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer) return -1;
  auto* info = reinterpret_cast<ImageCodecInfo*>(buffer.get());
  if (GdipGetImageEncoders(count, size, info) != Ok) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (SameText(info[i].MimeType, mimeType)) {
      *clsid = info[i].Clsid;
      return int(i);
    }
  }
  return -1;
}

// Builds the new bitmap apart and puts it into slot only at the end, so after a failure slot still
// holds its earlier picture.
bool TVeyGif::CopyBufferTo8bppBitmap(const uint8_t* pixels, int width, int height, int stride, int gifWidth,
                                     int gifHeight, GpBitmap*& slot, bool bFlip) {
  LogInfoV("%s start", "TVeyGif::CopyBufferTo8bppBitmap");
  GpBitmap* bitmap = nullptr;
  GpStatus st = GdipCreateBitmapFromScan0(gifWidth, gifHeight, 0, PixelFormat32bppARGB, nullptr, &bitmap);
  if (st != Ok) {
    LogError("%s GdipCreateBitmapFromScan0 error %d", "TVeyGif::CopyBufferTo8bppBitmap", int(st));
    return false;
  }
  auto fail = [&]() {
    GdipDisposeImage(bitmap);
    return false;
  };
  // Source row i goes to row height - 1 - i when flipping, else to row i.
  auto copyRows = [&](GpBitmap* target, int w, int h) {
    GpRect rect{0, 0, w, h};
    BitmapData data{};
    GpStatus s = GdipBitmapLockBits(target, &rect, ImageLockModeWrite, PixelFormat32bppARGB, &data);
    if (s != Ok) {
      LogError("%s LockBits error %d", "TVeyGif::CopyBufferTo8bppBitmap", int(s));
      return false;
    }
    // The two strides may differ, so a row copies no more than the shorter one holds.
    const size_t bytes = size_t(std::min(stride, data.Stride));
    auto* dst = static_cast<uint8_t*>(data.Scan0);
    for (int i = 0; i < h; ++i) {
      // With three rows and bFlip set, source rows 0, 1 and 2 land in rows 2, 1 and 0.
      const int row = bFlip ? h - 1 - i : i;
      std::memcpy(dst + size_t(row) * size_t(data.Stride), pixels + size_t(i) * size_t(stride), bytes);
    }
    s = GdipBitmapUnlockBits(target, &data);
    if (s != Ok) {
      LogError("%s UnlockBits error %d", "TVeyGif::CopyBufferTo8bppBitmap", int(s));
      return false;
    }
    return true;
  };

  if (width == gifWidth && height == gifHeight) {
    if (!copyRows(bitmap, width, height)) return fail();
  } else {
    uint32_t sw = 0, sh = 0;
    if (pSourceImage) {
      GdipGetImageWidth(pSourceImage, &sw);
      GdipGetImageHeight(pSourceImage, &sh);
    }
    // The full-size copy is kept between calls and made anew only when the source size changes.
    if (!pSourceImage || sw != uint32_t(width) || sh != uint32_t(height)) {
      if (pSourceImage) GdipDisposeImage(pSourceImage);
      pSourceImage = nullptr;
      st = GdipCreateBitmapFromScan0(width, height, 0, PixelFormat32bppARGB, nullptr, &pSourceImage);
      if (st != Ok) {
        LogError("%s GdipCreateBitmapFromScan0 error %d", "TVeyGif::CopyBufferTo8bppBitmap", int(st));
        pSourceImage = nullptr;
        return fail();
      }
    }
    if (!copyRows(pSourceImage, width, height)) return fail();
    GpGraphics* g = nullptr;
    st = GdipGetImageGraphicsContext(bitmap, &g);
    // Drawing into a rectangle of the GIF's size does the scaling.
    if (st == Ok) st = GdipDrawImageRectI(g, pSourceImage, 0, 0, gifWidth, gifHeight);
    // Released on success and failure alike, before the bitmap is converted or disposed of.
    if (g) GdipDeleteGraphics(g);
    if (st != Ok) {
      LogError("%s DrawImage error %d", "TVeyGif::CopyBufferTo8bppBitmap", int(st));
      return fail();
    }
  }

  // An optimal 256-colour palette, then error diffusion into it. A failed conversion leaves the
  // 32-bit bitmap, which the writer quantises itself.
  std::vector<uint8_t> paletteBytes(sizeof(ColorPalette) + 255 * sizeof(ARGB));
  // ColorPalette already contains one entry, so 255 more make room for the 256 set below.
  auto* palette = reinterpret_cast<ColorPalette*>(paletteBytes.data());
  palette->Count = 256;
  if (GdipInitializePalette(palette, PaletteTypeOptimal, 256, 0, bitmap) == Ok)
    GdipBitmapConvertFormat(bitmap, PixelFormat8bppIndexed, DitherTypeErrorDiffusion, PaletteTypeCustom, palette, 0.0f);

  // The old picture goes only now that its replacement is complete.
  if (slot) GdipDisposeImage(slot);
  slot = bitmap;
  LogInfoV("%s exit", "TVeyGif::CopyBufferTo8bppBitmap");
  return true;
}

bool TVeyGif::AddFrame(const uint8_t* pixels, int width, int height, int stride, bool bFlip) {
  LogInfoV("%s start", "TVeyGif::AddFrame");
  if (!bUsable) return false;
  // The loop and delay properties have to be on the image before it is saved, because the codec
  // writes them along with the first frame.
  if (bFirstFrame) {
    if (!CopyBufferTo8bppBitmap(pixels, width, height, stride, int(ui32Width), int(ui32Height), pFirstImage, bFlip)) {
      LogError("%s CopyBufferToBitmap error", "TVeyGif::AddFrame");
      return false;
    }
    GpStatus st = Ok;
    if (bLooped) {
      uint16_t loops = 0;  // repeat forever
      PropertyItem item{PropertyTagLoopCount, 2, PropertyTagTypeShort, &loops};
      st = GdipSetPropertyItem(pFirstImage, &item);
    }
    if (st == Ok && bAnimated) {
      // Hundredths of a second per frame; the table never has 0 entries.
      const uint32_t entries = std::clamp<uint32_t>(ui32FrameCount, 1, kMaxDelayEntries);
      // One delay for each expected frame, all equal: a slot of 40 ms is stored as 4.
      std::vector<uint32_t> delays(entries, ui32FrameDelayMs / 10);
      PropertyItem item{PropertyTagFrameDelay, uint32_t(4 * entries), PropertyTagTypeLong, delays.data()};
      st = GdipSetPropertyItem(pFirstImage, &item);
    }
    if (st != Ok) {
      LogError("%s SetPropertyItem error %d", "TVeyGif::AddFrame", int(st));
      return false;
    }
    // Keeps the file open for further frames. When bAnimated is false the flag is not passed, and
    // the save writes a single picture.
    uint32_t flag = EncoderValueMultiFrame;
    EncoderParameters params = SaveFlagParameters(&flag);
    st = GdipSaveImageToFile(pFirstImage, wsFileName.c_str(), &GifEncoderClsid, bAnimated ? &params : nullptr);
    if (st != Ok) {
      LogError("%s Save error %d", "TVeyGif::AddFrame", int(st));
      return false;
    }
    // Cleared only once the file has been started, so after a failed first save the next picture
    // tries again as the first. TQelGifEncoder::Finish reads it to learn whether there is a file
    // to finalize.
    bFirstFrame = false;
    LogInfoV("%s exit", "TVeyGif::AddFrame");
    return true;
  }
  // pNextImage stays in place after the call, which is what lets AddFrameAgain repeat it without
  // converting again.
  if (!CopyBufferTo8bppBitmap(pixels, width, height, stride, int(ui32Width), int(ui32Height), pNextImage, bFlip)) {
    LogError("%s CopyBufferToBitmap error", "TVeyGif::AddFrame");
    return false;
  }
  uint32_t flag = EncoderValueFrameDimensionTime;
  EncoderParameters params = SaveFlagParameters(&flag);
  // Appending goes through pFirstImage, since the multi-frame save was started on that object.
  GpStatus st = GdipSaveAddImage(pFirstImage, pNextImage, &params);
  if (st != Ok) {
    LogError("%s Save error %d", "TVeyGif::AddFrame", int(st));
    return false;
  }
  LogInfoV("%s exit", "TVeyGif::AddFrame");
  return true;
}

bool TVeyGif::AddFrameAgain() {
  if (!bUsable || bFirstFrame || !pFirstImage) return false;
  uint32_t flag = EncoderValueFrameDimensionTime;
  EncoderParameters params = SaveFlagParameters(&flag);
  // Until a second picture has been added pNextImage is null, and the picture to repeat is the
  // first one.
  GpStatus st = GdipSaveAddImage(pFirstImage, pNextImage ? pNextImage : pFirstImage, &params);
  if (st != Ok) {
    LogError("%s Save error %d", "TVeyGif::AddFrameAgain", int(st));
    return false;
  }
  return true;
}

bool TVeyGif::Finalize() {
  LogInfoV("%s start", "TVeyGif::Finalize");
  if (!pFirstImage) return false;
  // The flush ends the multi-frame save and closes the file, so no frame can be appended after it.
  uint32_t flag = EncoderValueFlush;
  EncoderParameters params = SaveFlagParameters(&flag);
  GpStatus st = GdipSaveAdd(pFirstImage, &params);
  if (st != Ok) {
    LogError("%s SaveAdd error %d", "TVeyGif::Finalize", int(st));
    return false;
  }
  LogInfoV("%s exit", "TVeyGif::Finalize");
  return true;
}
