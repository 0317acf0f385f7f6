/*
 * Implements a small set of GDI+ flat calls over plain memory bitmaps, with GIF as the one output
 * format. A caller creates or wraps a bitmap, fills it through locked bits or scaled drawing, may
 * reduce it to a palette with libimagequant, and saves it. A multi-frame save leaves a writer open
 * inside the first image: GdipSaveImageToFile writes frame 0, GdipSaveAddImage appends frames and
 * GdipSaveAdd closes the file. The writer compares each frame with a canvas of the colours already
 * shown and codes only the changed rectangle. Generation numbers on the pixels tell the palette
 * cache and the writer whether they have seen them before.
 */
#include "platform/gdiplus/GdiPlus.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <libimagequant.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/win32/Win32Api.h"

namespace Gdiplus {

// A bytewise comparison is enough because the fields (4 + 2 + 2 + 8 bytes) leave no padding. It
// serves both class ids and parameter ids.
bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

const GUID EncoderSaveFlag = {0x292266fc, 0xac40, 0x47bf, {0x8c, 0xfc, 0xa8, 0x5b, 0x89, 0xa6, 0x55, 0xde}};

namespace {

const CLSID kGifEncoderClsid = {0x557cf402, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
const GUID kGifFormat = {0xb96b3cb0, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
constexpr uint8_t kGifSignature[6] = {'G', 'I', 'F', '8', '9', 'a'};
constexpr uint8_t kGifSignatureMask[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

std::atomic<int> g_StartCount{0};
std::atomic<uintptr_t> g_NextToken{1};

// GIF's LZW coding of one image's pixels. A pixel may offer a second symbol that shows the same
// colour (an unchanged pixel is either transparent or its own colour): the string being matched
// grows with whichever of the two the code table holds, so the choice costs nothing to decode.
class TLzwEncoder {
 public:
  // Writes the minimum code size and the clear code; the sub-blocks follow in `out`.
  void Begin(int minCodeSize, std::vector<uint8_t>& out) {
    // The vector is kept by pointer until End, so it has to outlive the coding of the image and
    // nobody else may append to it meanwhile.
    pOut = &out;
    out.push_back(uint8_t(minCodeSize));
    iClear = 1 << minCodeSize;
    iMinWidth = minCodeSize + 1;
    // The block start is an offset rather than a pointer, since the vector may reallocate as it
    // grows. The zero pushed here is a placeholder that Byte or End replaces with the real length.
    iBlockStart = out.size();
    out.push_back(0);
    uBits = 0;
    iBitCount = 0;
    iCur = -1;
    // Reset has to come before the clear code, because Emit writes with the width that Reset sets.
    // With a minimum code size of 2 the clear code is 4, the end code 5, the first free code 6 and
    // the width 3 bits.
    Reset();
    Emit(iClear);
  }

  // Extends the current string by one pixel, or emits its code and starts a new string at this
  // pixel. An `alt` of -1 means there is no second symbol. When neither symbol continues the
  // string, `sym` is the one entered in the table and carried on.
  void Put(int sym, int alt) {
    if (iCur < 0) {
      iCur = sym;
      return;
    }
    int next = Find(iCur, sym);
    if (next < 0 && alt >= 0) next = Find(iCur, alt);
    if (next >= 0) {
      iCur = next;
      return;
    }
    Emit(iCur);
    if (iNext < 4096) {
      // The decoder adds each entry one code later than this side does, so the width grows when
      // the entry that no longer fits goes in. Starting from 3 bits, inserting code 8 switches the
      // following codes to 4 bits.
      if (iNext == (1 << iWidth)) ++iWidth;
      Insert(iCur, sym, iNext++);
    } else {
      // The table is full at 4096 codes. The clear code must still go out at the old width, so
      // Reset follows it; the pending pixel then starts the first string of the new table.
      Emit(iClear);
      Reset();
    }
    iCur = sym;
  }

  void End() {
    if (iCur >= 0) Emit(iCur);
    Emit(iClear + 1);
    if (iBitCount > 0) Byte(uint8_t(uBits));
    std::vector<uint8_t>& out = *pOut;
    // A full block has just been closed and the next holds nothing yet. Its length byte is
    // dropped, since the zero pushed below already ends the chain and a second zero would be a
    // stray byte in the file.
    if (out.size() == iBlockStart + 1)
      out.pop_back();
    else
      out[iBlockStart] = uint8_t(out.size() - iBlockStart - 1);
    out.push_back(0);
  }

 private:
  static constexpr int kSlots = 1 << 14;

  void Reset() {
    iNext = iClear + 2;
    iWidth = iMinWidth;
    // Entries of older tables carry another stamp; the slots are wiped only when the stamps wrap.
    if (++uStamp == 1u << 11) {
      std::fill(std::begin(aKeys), std::end(aKeys), 0u);
      uStamp = 1;
    }
  }

  static uint32_t Slot(uint32_t key) { return (key * 2654435761u) >> (32 - 14); }

  // Looks up prefix plus symbol by linear probing and returns its code, or -1. A key packs the
  // stamp from bit 20 up, the 12-bit prefix from bit 8 and the symbol in the low 8 bits. The
  // search ends at the first slot with another stamp; one exists because a table holds fewer than
  // 4096 entries in 16384 slots.
  int Find(int prefix, int sym) const {
    const uint32_t key = (uStamp << 20) | (uint32_t(prefix) << 8) | uint32_t(sym);
    for (uint32_t h = Slot(key);; h = (h + 1) & (kSlots - 1)) {
      const uint32_t k = aKeys[h];
      if (k == key) return aCodes[h];
      if ((k >> 20) != uStamp) return -1;
    }
  }

  // Expects the pair to be absent, which Put has established with Find. Nothing is removed within
  // one stamp, so probe chains stay unbroken.
  void Insert(int prefix, int sym, int code) {
    const uint32_t key = (uStamp << 20) | (uint32_t(prefix) << 8) | uint32_t(sym);
    uint32_t h = Slot(key);
    while ((aKeys[h] >> 20) == uStamp) h = (h + 1) & (kSlots - 1);
    aKeys[h] = key;
    aCodes[h] = uint16_t(code);
  }

  // Packs codes from the lowest bit upwards, as GIF requires. At width 3, code 4 followed by code
  // 1 gives 4 | (1 << 3) = 12. At most 7 bits are left over between calls and a code has at most
  // 12, so 32 bits are plenty.
  void Emit(int code) {
    uBits |= uint32_t(code) << iBitCount;
    iBitCount += iWidth;
    while (iBitCount >= 8) {
      Byte(uint8_t(uBits));
      uBits >>= 8;
      iBitCount -= 8;
    }
  }

  void Byte(uint8_t b) {
    std::vector<uint8_t>& out = *pOut;
    out.push_back(b);
    // The difference counts the length byte as well, so 256 means 255 data bytes, the largest
    // sub-block GIF allows. The next block is opened at once, even if no data follows.
    if (out.size() - iBlockStart == 256) {
      out[iBlockStart] = 255;
      iBlockStart = out.size();
      out.push_back(0);
    }
  }

  std::vector<uint8_t>* pOut = nullptr;
  size_t iBlockStart = 0;  // the length byte of the sub-block being filled
  uint32_t uBits = 0;
  int iBitCount = 0;
  int iClear = 0, iMinWidth = 0, iWidth = 0, iNext = 0, iCur = -1;
  uint32_t uStamp = 0;
  uint32_t aKeys[kSlots] = {};
  uint16_t aCodes[kSlots] = {};
};

// Writes a GIF through giflib into a file descriptor of ours, so that every failed write is seen.
class TGifWriter {
 public:
  ~TGifWriter() { Close(); }

  // Creates or truncates the file and queues the GIF header and screen size, without a global
  // palette because each frame brings its own. When a step fails, whatever was opened is released
  // by Close, which the destructor calls.
  GpStatus Open(const char16_t* filename, int width, int height) {
    std::string path;
    if (filename == nullptr || !Utf16ToUtf8Strict(filename, path) || path.empty()) return InvalidParameter;
    iFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (iFd < 0) return Win32Error;
    int err = 0;
    // giflib stores `this` as its user data and sends its bytes to Output. They land in the same
    // Buffer as the bytes PutFrame makes itself, which keeps the two sources in order.
    pGif = EGifOpen(this, &TGifWriter::Output, &err);
    if (pGif == nullptr) return OutOfMemory;
    EGifSetGifVersion(pGif, true);
    if (EGifPutScreenDesc(pGif, width, height, 8, 0, nullptr) == GIF_ERROR) return Fail();
    iWidth = width;
    iHeight = height;
    return Ok;
  }

  // Has to be called after Open and before the first PutFrame, because the looping extension
  // belongs ahead of the images. The count is stored low byte first after a sub-block id of 1: 300
  // loops become 1, 44, 1. Zero means looping for ever.
  GpStatus PutLoopCount(uint16_t loops) {
    if (bFailed) return Win32Error;
    static const char kApp[] = "NETSCAPE2.0";
    const uint8_t sub[3] = {1, uint8_t(loops & 0xff), uint8_t(loops >> 8)};
    if (EGifPutExtensionLeader(pGif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(pGif, 11, kApp) == GIF_ERROR || EGifPutExtensionBlock(pGif, 3, sub) == GIF_ERROR ||
        EGifPutExtensionTrailer(pGif) == GIF_ERROR)
      return Fail();
    return Ok;
  }

  // indexes: width x height bytes, rows top-down, `stride` apart, shown at the screen's top left.
  // Only the rectangle whose colours changed since the last frame is stored, with the pixels in it
  // that did not change transparent when an index is free for that: frames are left in place, so
  // the decoder shows the same pictures as from whole frames.
  GpStatus PutFrame(const uint8_t* indexes, int stride, int width, int height, const std::vector<ARGB>& palette,
                    bool withDelay, uint16_t delayCs) {
    if (bFailed) return Win32Error;
    if (width > iWidth || height > iHeight || palette.empty() || palette.size() > 256) return InvalidParameter;
    // An empty canvas marks the first frame. All its pixels then count as changed, as the zeros
    // put in the canvas are not colours that were shown.
    const bool first = Canvas.empty();
    if (first) {
      try {
        Canvas.assign(size_t(iWidth) * size_t(iHeight), 0);
      } catch (const std::bad_alloc&) {
        return OutOfMemory;
      }
    }
    // Indexes past the palette show its first entry.
    uint32_t colourOf[256];
    // Alpha is masked off so that comparisons look at colour alone. Filling all 256 places lets
    // any pixel byte be used as an index without a range check later.
    for (size_t i = 0; i < 256; ++i) colourOf[i] = (i < palette.size() ? palette[i] : palette[0]) & 0xffffffu;

    bool usedChanged[256] = {};
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    size_t changed = 0;
    // First pass: finds the bounding box of the changed pixels, how many there are and which
    // indexes they use. Colours are compared rather than indexes, so a frame with a reordered
    // palette but the same picture counts as unchanged.
    for (int r = 0; r < height; ++r) {
      const uint8_t* src = indexes + size_t(r) * size_t(stride);
      const uint32_t* shown = Canvas.data() + size_t(r) * size_t(iWidth);
      int c0 = -1, c1 = -1;
      for (int c = 0; c < width; ++c) {
        if (!first && colourOf[src[c]] == shown[c]) continue;
        usedChanged[src[c]] = true;
        if (c0 < 0) c0 = c;
        c1 = c;
        ++changed;
      }
      if (c0 < 0) continue;
      x0 = std::min(x0, c0);
      x1 = std::max(x1, c1);
      y0 = std::min(y0, r);
      y1 = r;
    }
    const bool nothing = x1 < 0;
    if (nothing) {
      // Nothing changed: one pixel of what is shown keeps the frame and its delay.
      x0 = y0 = x1 = y1 = 0;
      usedChanged[indexes[0]] = true;
    }
    const int rw = x1 - x0 + 1, rh = y1 - y0 + 1;
    // The box is larger than the number of changed pixels when some inside it stayed the same. A
    // box of 3 x 2 with 4 changed pixels holds 2 unchanged ones.
    const bool unchangedInside = !nothing && changed < size_t(rw) * size_t(rh);

    // The rectangle's own palette: the colours it needs, once each, and a transparent entry after them.
    std::vector<uint32_t> colours;
    int16_t slotOf[256];
    // Fills `colours` with the distinct colours of the used indexes and `slotOf` with each index's
    // place in it. Indexes of equal colour share a slot. An index that is not used gets the slot
    // of an equal colour collected before it, or else -1, which Put takes as no second symbol.
    auto collect = [&](const bool* used) {
      colours.clear();
      for (int i = 0; i < 256; ++i) {
        slotOf[i] = -1;
        for (size_t k = 0; k < colours.size(); ++k)
          if (colours[k] == colourOf[i]) slotOf[i] = int16_t(k);
        if (slotOf[i] < 0 && used[i]) {
          slotOf[i] = int16_t(colours.size());
          colours.push_back(colourOf[i]);
        }
      }
    };
    // Only changed pixels are counted at first, since the unchanged ones may not need a colour at
    // all. If transparency turns out to be impossible, the collection is repeated over the whole
    // rectangle.
    collect(usedChanged);
    // No control block, or every index taken by a changed pixel: the unchanged ones keep their colours.
    const bool transparent = unchangedInside && withDelay && colours.size() < 256;
    if (unchangedInside && !transparent) {
      bool usedAll[256] = {};
      for (int r = y0; r <= y1; ++r) {
        const uint8_t* src = indexes + size_t(r) * size_t(stride);
        for (int c = x0; c <= x1; ++c) usedAll[src[c]] = true;
      }
      collect(usedAll);
    }
    const int entries = int(colours.size()) + (transparent ? 1 : 0);
    // A GIF colour table has a power of two entries, at least 2. Five colours and the transparent
    // entry make 6, so bits becomes 3 and the table gets 8 entries, the last two black.
    int bits = 1;
    while ((1 << bits) < entries) ++bits;
    const int transparentIndex = transparent ? int(colours.size()) : NO_TRANSPARENT_COLOR;

    if (withDelay) {
      GraphicsControlBlock gcb{};
      // Leaving each frame in place is what makes partial frames work: the next one is drawn over
      // the picture that Canvas records.
      gcb.DisposalMode = DISPOSE_DO_NOT;
      gcb.UserInputFlag = false;
      gcb.DelayTime = delayCs;
      gcb.TransparentColor = transparentIndex;
      GifByteType ext[4];
      size_t n = EGifGCBToExtension(&gcb, ext);
      if (EGifPutExtension(pGif, GRAPHICS_EXT_FUNC_CODE, int(n), ext) == GIF_ERROR) return Fail();
    }
    // The image descriptor with its local colour table.
    std::vector<uint8_t>& out = Image;
    out.clear();
    // The descriptor is written by hand, with positions and sizes as 16-bit values, low byte
    // first. The last byte flags a local colour table and stores its size as bits - 1, so 3 bits
    // give 0x82.
    const uint8_t desc[10] = {0x2c,           uint8_t(x0),      uint8_t(x0 >> 8), uint8_t(y0), uint8_t(y0 >> 8),
                              uint8_t(rw),    uint8_t(rw >> 8), uint8_t(rh),      uint8_t(rh >> 8),
                              uint8_t(0x80 | (bits - 1))};
    out.insert(out.end(), desc, desc + sizeof desc);
    for (int i = 0; i < (1 << bits); ++i) {
      const uint32_t c = i < int(colours.size()) ? colours[size_t(i)] : 0;
      out.insert(out.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    }
    // GIF does not allow a minimum code size below 2, even for a table of two colours.
    Lzw.Begin(std::max(bits, 2), out);
    // Second pass: codes the rectangle and brings Canvas up to date pixel by pixel. The comparison
    // has to come before the pixel's canvas entry is overwritten, or each pixel would look
    // unchanged. If writing fails afterwards, bFailed keeps later frames from building on this
    // canvas.
    for (int r = y0; r <= y1; ++r) {
      const uint8_t* src = indexes + size_t(r) * size_t(stride);
      uint32_t* shown = Canvas.data() + size_t(r) * size_t(iWidth);
      for (int c = x0; c <= x1; ++c) {
        const uint8_t i = src[c];
        if (first || nothing || colourOf[i] != shown[c]) {
          Lzw.Put(slotOf[i], -1);
          shown[c] = colourOf[i];
        } else if (transparent) {
          // The pixel's own colour is offered as second choice when it is in the palette, as both
          // show the same thing.
          Lzw.Put(transparentIndex, slotOf[i]);
        } else {
          Lzw.Put(slotOf[i], -1);
        }
      }
    }
    Lzw.End();
    if (!Append(out.data(), out.size())) return Fail();
    // Each frame reaches the file before the call returns, so a full disk shows at this frame.
    if (!Flush()) return Fail();
    return Ok;
  }

  // Writes the trailer and closes the file; false when anything on the way failed.
  GpStatus Close() {
    GpStatus st = bFailed ? Win32Error : Ok;
    if (pGif != nullptr) {
      int err = 0;
      if (EGifCloseFile(pGif, &err) == GIF_ERROR) st = Win32Error;
      pGif = nullptr;
    }
    if (!Flush()) st = Win32Error;
    if (iFd >= 0) {
      if (::close(iFd) != 0) st = Win32Error;
      iFd = -1;
    }
    if (st != Ok) bFailed = true;
    return st;
  }

  int iWidth = 0;
  int iHeight = 0;
  // The image written last and its pixels' generation; only compared, never dereferenced.
  const void* pLastFrame = nullptr;
  uint64_t ui64LastGeneration = 0;

 private:
  // giflib takes any return value other than the requested size as a failed write.
  static int Output(GifFileType* gif, const GifByteType* data, int size) {
    auto* self = static_cast<TGifWriter*>(gif->UserData);
    if (size < 0 || !self->Append(data, size_t(size))) return 0;
    return size;
  }

  bool Append(const uint8_t* data, size_t size) {
    if (bFailed) return false;
    Buffer.insert(Buffer.end(), data, data + size);
    // Collects about 64 KB before writing, so that giflib's many tiny writes don't each become a
    // system call.
    return Buffer.size() < 65536 || Flush();
  }

  // Writes all that is buffered, carrying on after short writes and interrupted calls. A failure
  // is final: bFailed stays set and later calls on the writer report it instead of leaving a gap
  // in the file. An empty buffer succeeds even without an open descriptor, which Close relies on.
  bool Flush() {
    if (bFailed) return false;
    size_t done = 0;
    while (done < Buffer.size()) {
      if (iFd < 0) {
        bFailed = true;
        return false;
      }
      ssize_t n = ::write(iFd, Buffer.data() + done, Buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        bFailed = true;
        Buffer.clear();
        return false;
      }
      done += size_t(n);
    }
    Buffer.clear();
    return true;
  }

  GpStatus Fail() {
    bFailed = true;
    return Win32Error;
  }

  int iFd = -1;
  GifFileType* pGif = nullptr;
  bool bFailed = false;
  std::vector<uint8_t> Buffer;
  std::vector<uint32_t> Canvas;  // the colours shown after the frames written so far, 0xRRGGBB
  std::vector<uint8_t> Image;    // the frame being written
  TLzwEncoder Lzw;
};

}  // namespace

// A bitmap, its metadata and, during a multi-frame save, the file being written. A 32-bit pixel is
// stored as the bytes B, G, R, A; an 8-bit one is an index into Palette.
struct GpImage {
  int32_t iWidth = 0;
  int32_t iHeight = 0;
  PixelFormat eFormat = PixelFormat32bppARGB;
  int32_t iStride = 0;
  std::vector<uint8_t> Owned;
  // Points either into Owned or at memory supplied by the caller, which must then stay alive as
  // long as the image uses it. Code that replaces Owned has to set this again.
  uint8_t* pScan0 = nullptr;
  std::vector<ARGB> Palette;  // 8-bit bitmaps
  bool bLocked = false;
  uint64_t ui64Generation = 0;  // changes whenever the pixels may have changed
  // Property id to its type and raw bytes. Saving looks up the loop count and the frame delays
  // here.
  std::map<PROPID, std::pair<uint16_t, std::vector<uint8_t>>> Properties;
  std::unique_ptr<TGifWriter> pWriter;  // the open multi-frame file
  // Also the index of the next frame in the delay table.
  uint32_t ui32FramesWritten = 0;
};

struct GpGraphics {
  // Borrowed, so the image has to outlive the graphics object.
  GpImage* pTarget = nullptr;
};

namespace {

// One counter serves all images, so a number is not repeated between them. A new image that
// happens to get a deleted one's address therefore can't be mistaken for it.
uint64_t NextGeneration() {
  static std::atomic<uint64_t> g{1};
  return g.fetch_add(1);
}

// The last optimal palette made, so that converting with it reuses libimagequant's own remap.
struct TPaletteCache {
  const GpImage* pImage = nullptr;
  uint64_t ui64Generation = 0;
  std::vector<ARGB> Palette;
  // libimagequant reads these pixels in place rather than copying them, so they must stay
  // untouched until pLiqImage is destroyed.
  std::vector<uint8_t> Rgba;
  liq_attr* pAttr = nullptr;
  liq_image* pLiqImage = nullptr;
  liq_result* pResult = nullptr;
  void Reset() {
    if (pResult) liq_result_destroy(pResult);
    if (pLiqImage) liq_image_destroy(pLiqImage);
    if (pAttr) liq_attr_destroy(pAttr);
    pResult = nullptr;
    pLiqImage = nullptr;
    pAttr = nullptr;
    pImage = nullptr;
    Palette.clear();
  }
  ~TPaletteCache() { Reset(); }
};
// Held per thread, so the shared remap is found only when quantising and converting run on the
// same thread.
thread_local TPaletteCache t_Cache;

// BGRA rows (any stride) to tightly packed, opaque RGBA.
void ToOpaqueRgba(const GpImage& img, std::vector<uint8_t>& out) {
  out.resize(size_t(img.iWidth) * size_t(img.iHeight) * 4);
  for (int r = 0; r < img.iHeight; ++r) {
    const uint8_t* s = img.pScan0 + size_t(r) * size_t(img.iStride);
    uint8_t* d = out.data() + size_t(r) * size_t(img.iWidth) * 4;
    for (int c = 0; c < img.iWidth; ++c, s += 4, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
}

ARGB ToArgb(const liq_color& c) { return 0xff000000u | (ARGB(c.r) << 16) | (ARGB(c.g) << 8) | ARGB(c.b); }

// Builds an optimal palette of at most `colors` entries and leaves libimagequant's objects in the
// cache for ConvertTo8bpp. The image itself isn't changed. The cache is given its image pointer
// only at the end, so after a failure it matches no image and the next Reset frees what was made.
GpStatus Quantize(GpImage* img, int colors, std::vector<ARGB>& palette) {
  TPaletteCache& c = t_Cache;
  c.Reset();
  ToOpaqueRgba(*img, c.Rgba);
  c.pAttr = liq_attr_create();
  if (c.pAttr == nullptr) return OutOfMemory;
  liq_set_max_colors(c.pAttr, colors);
  // Speed 8 keeps a 1080p frame well under a second with little loss against the default.
  liq_set_speed(c.pAttr, 8);
  // The final 0 selects the library's default gamma.
  c.pLiqImage = liq_image_create_rgba(c.pAttr, c.Rgba.data(), img->iWidth, img->iHeight, 0);
  if (c.pLiqImage == nullptr) return OutOfMemory;
  if (liq_image_quantize(c.pLiqImage, c.pAttr, &c.pResult) != LIQ_OK) return GenericError;
  const liq_palette* pal = liq_get_palette(c.pResult);
  palette.clear();
  for (unsigned i = 0; i < pal->count; ++i) palette.push_back(ToArgb(pal->entries[i]));
  c.pImage = img;
  c.ui64Generation = img->ui64Generation;
  c.Palette = palette;
  return Ok;
}

// Error diffusion (Floyd-Steinberg) into a palette that did not come from the last quantisation.
void RemapToPalette(const GpImage& img, const std::vector<ARGB>& palette, bool dither, std::vector<uint8_t>& out,
                    int outStride) {
  const int w = img.iWidth, h = img.iHeight;
  // Two rows of error, three channels per pixel, with a spare pixel at each end. Pixel c lives at
  // position c + 1, so its left and right neighbours can be addressed at the borders without
  // checks.
  std::vector<float> err(size_t(w + 2) * 3 * 2, 0.0f);
  float* cur = err.data();
  float* next = err.data() + size_t(w + 2) * 3;
  for (int r = 0; r < h; ++r) {
    // After the swap this is the row used up last time, so its old errors have to go before new
    // ones are added.
    std::fill(next, next + size_t(w + 2) * 3, 0.0f);
    const uint8_t* s = img.pScan0 + size_t(r) * size_t(img.iStride);
    for (int c = 0; c < w; ++c) {
      float want[3];
      for (int k = 0; k < 3; ++k) {
        // `k` runs red, green, blue while the bytes are stored blue first, hence the 2 - k.
        // Clamping to 0..255 keeps the carried error from building up where the palette can't
        // reach a colour.
        float v = float(s[4 * c + 2 - k]) + (dither ? cur[size_t(c + 1) * 3 + k] : 0.0f);
        want[k] = v < 0 ? 0 : (v > 255 ? 255 : v);
      }
      // Nearest palette entry by squared distance; on a tie the lower index wins.
      int best = 0;
      float bestD = 1e30f;
      for (size_t i = 0; i < palette.size(); ++i) {
        float dr = want[0] - float((palette[i] >> 16) & 255), dg = want[1] - float((palette[i] >> 8) & 255),
              db = want[2] - float(palette[i] & 255);
        float d = dr * dr + dg * dg + db * db;
        if (d < bestD) {
          bestD = d;
          best = int(i);
        }
      }
      out[size_t(r) * size_t(outStride) + size_t(c)] = uint8_t(best);
      if (!dither) continue;
      const float got[3] = {float((palette[size_t(best)] >> 16) & 255), float((palette[size_t(best)] >> 8) & 255),
                            float(palette[size_t(best)] & 255)};
      for (int k = 0; k < 3; ++k) {
        // The error is split into sixteenths: 7 to the right, then 3, 5 and 1 to the pixels below
        // left, below and below right. An error of 16 gives exactly those numbers.
        float e = want[k] - got[k];
        cur[size_t(c + 2) * 3 + k] += e * 7.0f / 16.0f;
        next[size_t(c) * 3 + k] += e * 3.0f / 16.0f;
        next[size_t(c + 1) * 3 + k] += e * 5.0f / 16.0f;
        next[size_t(c + 2) * 3 + k] += e * 1.0f / 16.0f;
      }
    }
    std::swap(cur, next);
  }
}

// Turns a 32-bit image into an 8-bit one in place. The old pixels are replaced only once the new
// indexes are complete, so a failed remap leaves the image as it was. Memory supplied by the
// caller is no longer used afterwards.
GpStatus ConvertTo8bpp(GpImage* img, const std::vector<ARGB>& palette, bool dither) {
  // Rows are padded to a multiple of 4 bytes: a width of 5 gives a stride of 8.
  const int stride = (img->iWidth + 3) & ~3;
  std::vector<uint8_t> indexes(size_t(stride) * size_t(img->iHeight), 0);
  TPaletteCache& c = t_Cache;
  // The cached result fits only if the image, its pixels and the palette's contents are all the
  // same. A palette the caller has edited or made elsewhere goes through RemapToPalette instead.
  if (c.pResult != nullptr && c.pImage == img && c.ui64Generation == img->ui64Generation && c.Palette == palette) {
    liq_set_dithering_level(c.pResult, dither ? 1.0f : 0.0f);
    std::vector<uint8_t> tight(size_t(img->iWidth) * size_t(img->iHeight));
    if (liq_write_remapped_image(c.pResult, c.pLiqImage, tight.data(), tight.size()) != LIQ_OK) return GenericError;
    // libimagequant writes its rows without padding, so they are copied one by one to the padded
    // stride.
    for (int r = 0; r < img->iHeight; ++r)
      std::memcpy(indexes.data() + size_t(r) * size_t(stride), tight.data() + size_t(r) * size_t(img->iWidth),
                  size_t(img->iWidth));
  } else {
    RemapToPalette(*img, palette, dither, indexes, stride);
  }
  img->Owned = std::move(indexes);
  img->pScan0 = img->Owned.data();
  img->iStride = stride;
  img->eFormat = PixelFormat8bppIndexed;
  img->Palette = palette;
  // The new number also stops the cached result, which belongs to the 32-bit pixels, from matching
  // this image again.
  img->ui64Generation = NextGeneration();
  return Ok;
}

bool ValidImage(const GpImage* img) { return img != nullptr && img->pScan0 != nullptr; }

// Finds the first usable save-flag parameter and reads its value as one 32-bit number. False means
// there was none, and `value` is then left alone.
bool SaveFlag(const EncoderParameters* params, uint32_t* value) {
  if (params == nullptr) return false;
  for (uint32_t i = 0; i < params->Count; ++i) {
    const EncoderParameter& p = params->Parameter[i];
    if (p.Guid == EncoderSaveFlag && p.NumberOfValues >= 1 && p.Value != nullptr) {
      *value = *static_cast<const uint32_t*>(p.Value);
      return true;
    }
  }
  return false;
}

// The frame's delay from the first image's table; frames past its end keep its last entry.
bool FrameDelay(const GpImage& first, uint32_t frame, uint16_t* cs) {
  auto it = first.Properties.find(PropertyTagFrameDelay);
  if (it == first.Properties.end() || it->second.second.size() < 4) return false;
  const std::vector<uint8_t>& v = it->second.second;
  const size_t entries = v.size() / 4;
  const size_t i = frame < entries ? frame : entries - 1;
  uint32_t d;
  std::memcpy(&d, v.data() + 4 * i, 4);
  *cs = uint16_t(d > 0xffff ? 0xffff : d);
  return true;
}

// A 32-bit frame that reaches the encoder is quantised on the way, as the GIF needs a palette.
GpStatus WriteFrame(TGifWriter& w, GpImage* frame, const GpImage& first, uint32_t index) {
  if (frame->eFormat != PixelFormat8bppIndexed) {
    std::vector<ARGB> palette;
    GpStatus st = Quantize(frame, 256, palette);
    if (st != Ok) return st;
    st = ConvertTo8bpp(frame, palette, true);
    if (st != Ok) return st;
  }
  uint16_t cs = 0;
  bool withDelay = FrameDelay(first, index, &cs);
  // The same pixels again: frames are left in place, so one unchanged pixel shows the whole picture
  // for another frame's delay at a fraction of the bytes.
  if (w.pLastFrame == frame && w.ui64LastGeneration == frame->ui64Generation && !frame->Palette.empty()) {
    const uint8_t index = frame->pScan0[0] < frame->Palette.size() ? frame->pScan0[0] : 0;
    const uint8_t pixel = 0;
    // The pixel lands at the top left, where the screen already shows this colour, so PutFrame
    // finds nothing changed and writes a 1 x 1 frame. pLastFrame is left as it is, which lets the
    // next repeat take this path too.
    return w.PutFrame(&pixel, 1, 1, 1, {frame->Palette[index]}, withDelay, cs);
  }
  GpStatus st = w.PutFrame(frame->pScan0, frame->iStride, frame->iWidth, frame->iHeight, frame->Palette, withDelay, cs);
  w.pLastFrame = st == Ok ? frame : nullptr;
  w.ui64LastGeneration = frame->ui64Generation;
  return st;
}

}  // namespace

// Only version 1 is accepted. Tokens count up from 1, leaving 0 to mean no token in
// GdiplusShutdown.
GpStatus GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input, void* /*output*/) {
  if (token == nullptr || input == nullptr || input->GdiplusVersion != 1) return InvalidParameter;
  *token = g_NextToken.fetch_add(1);
  g_StartCount.fetch_add(1);
  return Ok;
}

void GdiplusShutdown(uintptr_t token) {
  if (token != 0 && g_StartCount.load() > 0) g_StartCount.fetch_sub(1);
}

namespace {
// GdipGetImageEncoders picks these by position, so their order is fixed: name, library,
// description, extension, MIME type.
const char16_t* const kCodecTexts[] = {u"Built-in GIF Codec", u"", u"GIF", u"*.GIF", u"image/gif"};
size_t CodecTextBytes() {
  size_t n = 0;
  // The terminator is included, so u"GIF" takes 8 bytes.
  for (const char16_t* t : kCodecTexts) n += (std::char_traits<char16_t>::length(t) + 1) * sizeof(char16_t);
  return n;
}
}  // namespace

// The size covers the structure and, behind it, the texts, signature and mask it points to. It
// must stay in step with what GdipGetImageEncoders copies.
GpStatus GdipGetImageEncodersSize(uint32_t* numEncoders, uint32_t* size) {
  if (numEncoders == nullptr || size == nullptr) return InvalidParameter;
  *numEncoders = 1;
  *size = uint32_t(sizeof(ImageCodecInfo) + CodecTextBytes() + sizeof kGifSignature + sizeof kGifSignatureMask);
  return Ok;
}

// Fills one block supplied by the caller, who passes the count from GdipGetImageEncodersSize and
// at least the size it gave. The pointers in the structure lead into that same block, so they are
// good only as long as it is.
GpStatus GdipGetImageEncoders(uint32_t numEncoders, uint32_t size, ImageCodecInfo* encoders) {
  uint32_t n = 0, need = 0;
  GdipGetImageEncodersSize(&n, &need);
  if (encoders == nullptr || numEncoders != n || size < need) return InvalidParameter;
  auto* base = reinterpret_cast<uint8_t*>(encoders);
  // The 16-bit texts come straight after the structure and the byte arrays last, which keeps the
  // texts aligned.
  uint8_t* p = base + sizeof(ImageCodecInfo);
  const char16_t* texts[5];
  for (int i = 0; i < 5; ++i) {
    size_t bytes = (std::char_traits<char16_t>::length(kCodecTexts[i]) + 1) * sizeof(char16_t);
    std::memcpy(p, kCodecTexts[i], bytes);
    texts[i] = reinterpret_cast<const char16_t*>(p);
    p += bytes;
  }
  std::memcpy(p, kGifSignature, sizeof kGifSignature);
  const uint8_t* sig = p;
  p += sizeof kGifSignature;
  std::memcpy(p, kGifSignatureMask, sizeof kGifSignatureMask);
  ImageCodecInfo& e = encoders[0];
  e.Clsid = kGifEncoderClsid;
  e.FormatID = kGifFormat;
  e.CodecName = texts[0];
  e.DllName = nullptr;
  e.FormatDescription = texts[2];
  e.FilenameExtension = texts[3];
  e.MimeType = texts[4];
  e.Flags = 0x00010007;
  e.Version = 1;
  e.SigCount = 1;
  e.SigSize = sizeof kGifSignature;
  e.SigPattern = sig;
  e.SigMask = p;
  return Ok;
}

// Wraps the caller's pixels without copying, or allocates zeroed ones when `scan0` is null. The
// result pointer is cleared first, so it is null after a later failure. Sides are limited to
// 65535, which GIF's 16-bit sizes can hold.
GpStatus GdipCreateBitmapFromScan0(int32_t width, int32_t height, int32_t stride, PixelFormat format, uint8_t* scan0,
                                   GpBitmap** bitmap) {
  if (bitmap == nullptr) return InvalidParameter;
  *bitmap = nullptr;
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535) return InvalidParameter;
  if (format != PixelFormat32bppARGB && format != PixelFormat8bppIndexed) return NotImplemented;
  const int bpp = format == PixelFormat32bppARGB ? 4 : 1;
  auto img = std::unique_ptr<GpImage>(new (std::nothrow) GpImage);
  if (!img) return OutOfMemory;
  img->iWidth = width;
  img->iHeight = height;
  img->eFormat = format;
  if (scan0 != nullptr) {
    // This also turns away zero and negative strides, so bottom-up bitmaps are not accepted.
    if (stride < width * bpp) return InvalidParameter;
    img->iStride = stride;
    img->pScan0 = scan0;
  } else {
    img->iStride = (width * bpp + 3) & ~3;
    try {
      img->Owned.assign(size_t(img->iStride) * size_t(height), 0);
    } catch (const std::bad_alloc&) {
      return OutOfMemory;
    }
    img->pScan0 = img->Owned.data();
  }
  // With 256 opaque black entries each possible index has a colour from the start.
  if (format == PixelFormat8bppIndexed) img->Palette.assign(256, 0xff000000u);
  img->ui64Generation = NextGeneration();
  *bitmap = img.release();
  return Ok;
}

GpStatus GdipDisposeImage(GpImage* image) {
  if (image == nullptr) return InvalidParameter;
  // Frees this thread's copy of the pixels along with the image. An entry left on another thread
  // can't match a later image, because generations are not reused.
  if (t_Cache.pImage == image) t_Cache.Reset();
  delete image;  // an open multi-frame file is completed by the writer's destructor
  return Ok;
}

GpStatus GdipGetImageWidth(GpImage* image, uint32_t* width) {
  if (!ValidImage(image) || width == nullptr) return InvalidParameter;
  *width = uint32_t(image->iWidth);
  return Ok;
}

GpStatus GdipGetImageHeight(GpImage* image, uint32_t* height) {
  if (!ValidImage(image) || height == nullptr) return InvalidParameter;
  *height = uint32_t(image->iHeight);
  return Ok;
}

GpStatus GdipGetImagePixelFormat(GpImage* image, PixelFormat* format) {
  if (!ValidImage(image) || format == nullptr) return InvalidParameter;
  *format = image->eFormat;
  return Ok;
}

// Hands out a pointer straight into the bitmap, so writes take effect at once and no format
// conversion is offered. One lock at a time is allowed. The stride is that of the whole bitmap
// even for a part of it.
GpStatus GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, uint32_t flags, PixelFormat format,
                            BitmapData* lockedData) {
  if (!ValidImage(bitmap) || lockedData == nullptr || (flags & (ImageLockModeRead | ImageLockModeWrite)) == 0)
    return InvalidParameter;
  if (bitmap->bLocked) return WrongState;
  if (format != bitmap->eFormat) return NotImplemented;
  GpRect r = rect ? *rect : GpRect{0, 0, bitmap->iWidth, bitmap->iHeight};
  if (r.X < 0 || r.Y < 0 || r.Width <= 0 || r.Height <= 0 || r.X + r.Width > bitmap->iWidth ||
      r.Y + r.Height > bitmap->iHeight)
    return InvalidParameter;
  const int bpp = bitmap->eFormat == PixelFormat32bppARGB ? 4 : 1;
  lockedData->Width = uint32_t(r.Width);
  lockedData->Height = uint32_t(r.Height);
  lockedData->Stride = bitmap->iStride;
  lockedData->PixelFormat = format;
  // In a 32-bit bitmap with stride 40, a rectangle at X = 2, Y = 1 starts at byte 40 + 8 = 48.
  lockedData->Scan0 = bitmap->pScan0 + size_t(r.Y) * size_t(bitmap->iStride) + size_t(r.X) * size_t(bpp);
  // The flags are kept here for GdipBitmapUnlockBits, so the caller has to pass the same structure
  // back.
  lockedData->Reserved = flags;
  bitmap->bLocked = true;
  return Ok;
}

GpStatus GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* lockedData) {
  if (!ValidImage(bitmap) || lockedData == nullptr) return InvalidParameter;
  if (!bitmap->bLocked) return WrongState;
  bitmap->bLocked = false;
  // A read-only lock keeps the number, so a cached palette result and the repeated-frame shortcut
  // remain usable.
  if (lockedData->Reserved & ImageLockModeWrite) bitmap->ui64Generation = NextGeneration();
  return Ok;
}

GpStatus GdipGetImageGraphicsContext(GpImage* image, GpGraphics** graphics) {
  if (!ValidImage(image) || graphics == nullptr) return InvalidParameter;
  if (image->eFormat != PixelFormat32bppARGB) return OutOfMemory;  // GDI+ draws only into 32-bit bitmaps here
  auto* g = new (std::nothrow) GpGraphics;
  if (g == nullptr) return OutOfMemory;
  g->pTarget = image;
  *graphics = g;
  return Ok;
}

GpStatus GdipDeleteGraphics(GpGraphics* graphics) {
  if (graphics == nullptr) return InvalidParameter;
  delete graphics;
  return Ok;
}

// Scales `image` into the given rectangle with bilinear filtering and clips it to the target. All
// four channels are overwritten, alpha included; nothing is blended. An empty rectangle succeeds
// without drawing.
GpStatus GdipDrawImageRectI(GpGraphics* graphics, GpImage* image, int32_t x, int32_t y, int32_t width,
                            int32_t height) {
  if (graphics == nullptr || !ValidImage(graphics->pTarget) || !ValidImage(image)) return InvalidParameter;
  GpImage* dst = graphics->pTarget;
  if (dst->bLocked || image->bLocked) return ObjectBusy;
  if (width <= 0 || height <= 0) return Ok;
  const int sw = image->iWidth, sh = image->iHeight;
  // Returns channel k in memory order, blue first. Shifting a palette colour by 8 * k gives the
  // same order, so both formats share the code below.
  auto fetch = [&](int sx, int sy, int k) -> float {
    const uint8_t* row = image->pScan0 + size_t(sy) * size_t(image->iStride);
    if (image->eFormat == PixelFormat32bppARGB) return float(row[4 * sx + k]);
    ARGB c = image->Palette[row[sx]];
    return float((c >> (8 * k)) & 255);
  };
  for (int dy = std::max(0, y); dy < std::min(dst->iHeight, y + height); ++dy) {
    // Pixel centres map onto pixel centres, as GDI+'s bilinear mode does.
    float fy = (float(dy - y) + 0.5f) * float(sh) / float(height) - 0.5f;
    fy = std::min(std::max(fy, 0.0f), float(sh - 1));
    int y0 = int(fy), y1 = std::min(y0 + 1, sh - 1);
    float wy = fy - float(y0);
    uint8_t* drow = dst->pScan0 + size_t(dy) * size_t(dst->iStride);
    for (int dx = std::max(0, x); dx < std::min(dst->iWidth, x + width); ++dx) {
      // Scaling 2 pixels to 4, dx = 1 gives 1.5 * 2 / 4 - 0.5 = 0.25, a mix of 75% of pixel 0 and
      // 25% of pixel 1. dx = 0 gives -0.25 and is clamped to 0, so edge pixels extend outwards.
      float fx = (float(dx - x) + 0.5f) * float(sw) / float(width) - 0.5f;
      fx = std::min(std::max(fx, 0.0f), float(sw - 1));
      int x0 = int(fx), x1 = std::min(x0 + 1, sw - 1);
      float wx = fx - float(x0);
      for (int k = 0; k < 4; ++k) {
        float top = fetch(x0, y0, k) * (1 - wx) + fetch(x1, y0, k) * wx;
        float bottom = fetch(x0, y1, k) * (1 - wx) + fetch(x1, y1, k) * wx;
        drow[4 * dx + k] = uint8_t(std::lround(top * (1 - wy) + bottom * wy));
      }
    }
  }
  dst->ui64Generation = NextGeneration();
  return Ok;
}

// `Count` is the room for entries on the way in and the number made on the way out, which may be
// lower than asked for. Calling GdipBitmapConvertFormat next, on the same thread with pixels and
// palette unchanged, reuses this quantisation.
GpStatus GdipInitializePalette(ColorPalette* palette, PaletteType paletteType, int32_t optimalColors,
                               int32_t useTransparentColor, GpBitmap* bitmap) {
  if (palette == nullptr || paletteType != PaletteTypeOptimal || !ValidImage(bitmap) || optimalColors < 2 ||
      optimalColors > 256 || palette->Count < uint32_t(optimalColors) || useTransparentColor)
    return InvalidParameter;
  if (bitmap->eFormat != PixelFormat32bppARGB || bitmap->bLocked) return WrongState;
  std::vector<ARGB> entries;
  GpStatus st = Quantize(bitmap, optimalColors, entries);
  if (st != Ok) return st;
  palette->Flags = 0;
  palette->Count = uint32_t(entries.size());
  std::memcpy(palette->Entries, entries.data(), entries.size() * sizeof(ARGB));
  return Ok;
}

// Converts from 32-bit to 8-bit with the caller's palette. Dither types other than error diffusion
// give the plain nearest colour.
GpStatus GdipBitmapConvertFormat(GpBitmap* bitmap, PixelFormat format, DitherType ditherType, PaletteType paletteType,
                                 ColorPalette* palette, float /*alphaThresholdPercent*/) {
  if (!ValidImage(bitmap) || format != PixelFormat8bppIndexed || paletteType != PaletteTypeCustom ||
      palette == nullptr || palette->Count == 0 || palette->Count > 256)
    return InvalidParameter;
  if (bitmap->bLocked) return WrongState;
  if (bitmap->eFormat != PixelFormat32bppARGB) return NotImplemented;
  std::vector<ARGB> entries(palette->Entries, palette->Entries + palette->Count);
  return ConvertTo8bpp(bitmap, entries, ditherType == DitherTypeErrorDiffusion);
}

GpStatus GdipGetImagePalette(GpImage* image, ColorPalette* palette, int32_t size) {
  if (!ValidImage(image) || palette == nullptr) return InvalidParameter;
  // ColorPalette already contains one entry, so 256 colours need 255 more. A 32-bit image has no
  // entries and reports a count of 0.
  const size_t need = sizeof(ColorPalette) + (image->Palette.empty() ? 0 : image->Palette.size() - 1) * sizeof(ARGB);
  if (size < 0 || size_t(size) < need) return InsufficientBuffer;
  palette->Flags = 0;
  palette->Count = uint32_t(image->Palette.size());
  if (!image->Palette.empty()) std::memcpy(palette->Entries, image->Palette.data(), image->Palette.size() * 4);
  return Ok;
}

GpStatus GdipSetPropertyItem(GpImage* image, const PropertyItem* item) {
  if (!ValidImage(image) || item == nullptr || (item->length > 0 && item->value == nullptr)) return InvalidParameter;
  const auto* v = static_cast<const uint8_t*>(item->value);
  // The bytes are copied, and an item with the same id is replaced. The loop count is read when a
  // file is started, the delays each time a frame is written.
  image->Properties[item->id] = {item->type, std::vector<uint8_t>(v, v + item->length)};
  return Ok;
}

// Starts a GIF with this image as its first frame; a 32-bit image becomes 8-bit in the process.
// With the multi-frame flag the file stays open in the image for GdipSaveAddImage, otherwise it is
// finished here. Failing returns destroy the local writer, which closes the file.
GpStatus GdipSaveImageToFile(GpImage* image, const char16_t* filename, const CLSID* clsidEncoder,
                             const EncoderParameters* params) {
  if (!ValidImage(image) || filename == nullptr || clsidEncoder == nullptr) return InvalidParameter;
  if (!(*clsidEncoder == kGifEncoderClsid)) return UnknownImageFormat;
  if (image->bLocked) return WrongState;
  uint32_t flag = 0;
  const bool multi = SaveFlag(params, &flag) && flag == EncoderValueMultiFrame;
  // Finishes an animation still open on this image before a new file is opened, which matters if
  // both have the same name.
  image->pWriter.reset();
  auto w = std::make_unique<TGifWriter>();
  GpStatus st = w->Open(filename, image->iWidth, image->iHeight);
  if (st != Ok) return st;
  auto loop = image->Properties.find(PropertyTagLoopCount);
  if (multi && loop != image->Properties.end() && loop->second.second.size() >= 2) {
    uint16_t loops;
    std::memcpy(&loops, loop->second.second.data(), 2);
    if ((st = w->PutLoopCount(loops)) != Ok) return st;
  }
  if ((st = WriteFrame(*w, image, *image, 0)) != Ok) return st;
  // Closing here rather than in the destructor lets the caller see a write error that shows up
  // only at the end.
  if (!multi) return w->Close();
  image->pWriter = std::move(w);
  image->ui32FramesWritten = 1;
  return Ok;
}

// `image` is the one the file was started with and supplies the writer and the delays; `newImage`
// is the picture to add. It may be smaller than the first image but not larger. The count moves on
// only after success, so a rejected frame doesn't use up a delay.
GpStatus GdipSaveAddImage(GpImage* image, GpImage* newImage, const EncoderParameters* params) {
  if (!ValidImage(image) || !ValidImage(newImage)) return InvalidParameter;
  uint32_t flag = 0;
  if (!SaveFlag(params, &flag) || flag != EncoderValueFrameDimensionTime) return InvalidParameter;
  if (!image->pWriter) return WrongState;
  GpStatus st = WriteFrame(*image->pWriter, newImage, *image, image->ui32FramesWritten);
  if (st == Ok) ++image->ui32FramesWritten;
  return st;
}

// The flush flag ends the animation and reports the final status. The writer is dropped even if
// closing failed, so further adds return WrongState until a new save is started.
GpStatus GdipSaveAdd(GpImage* image, const EncoderParameters* params) {
  if (!ValidImage(image)) return InvalidParameter;
  uint32_t flag = 0;
  if (!SaveFlag(params, &flag) || flag != EncoderValueFlush) return InvalidParameter;
  if (!image->pWriter) return WrongState;
  GpStatus st = image->pWriter->Close();
  image->pWriter.reset();
  return st;
}

}  // namespace Gdiplus
