// The GDI+ layer's GIF writing, read back with giflib's own decoder, and its changed-rectangle
// frames decoded by ffmpeg and giflib against the same frames written whole.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/gdiplus/GdiPlus.h"
#include "tests/platform/gdiplus/GifWholeFrames.h"
#include "platform/win32/Win32Api.h"
#include "tests/support/Fixtures.h"

using namespace Gdiplus;

namespace {

// Asks for the size first, because the encoder list is fetched into a buffer of that many bytes.
// EXPECT is used since ASSERT only compiles in functions returning void. Without a GIF encoder the
// test is marked failed and a zero CLSID comes back.
CLSID GifClsid() {
  uint32_t n = 0, size = 0;
  EXPECT_EQ(GdipGetImageEncodersSize(&n, &size), Ok);
  std::vector<uint8_t> buf(size);
  auto* info = reinterpret_cast<ImageCodecInfo*>(buf.data());
  EXPECT_EQ(GdipGetImageEncoders(n, size, info), Ok);
  for (uint32_t i = 0; i < n; ++i)
    if (std::u16string_view(info[i].MimeType) == u"image/gif") return info[i].Clsid;
  ADD_FAILURE() << "no GIF encoder";
  return {};
}

// A 32-bit bitmap filled by a function of (x, y) -> B, G, R.
GpBitmap* MakeBitmap(int w, int h, uint32_t (*colour)(int, int)) {
  // With no pixel memory passed in, the library allocates its own, so the stride argument can be
  // 0. The caller owns the result and must release it with GdipDisposeImage.
  GpBitmap* b = nullptr;
  EXPECT_EQ(GdipCreateBitmapFromScan0(w, h, 0, PixelFormat32bppARGB, nullptr, &b), Ok);
  GpRect r{0, 0, w, h};
  BitmapData d{};
  EXPECT_EQ(GdipBitmapLockBits(b, &r, ImageLockModeWrite, PixelFormat32bppARGB, &d), Ok);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The alpha byte is forced to opaque. On a little-endian machine the value lies in memory as
      // B, G, R, A, so 0x00ff0000 comes out as red.
      uint32_t c = colour(x, y) | 0xff000000u;
      std::memcpy(static_cast<uint8_t*>(d.Scan0) + size_t(y) * d.Stride + 4 * x, &c, 4);
    }
  EXPECT_EQ(GdipBitmapUnlockBits(b, &d), Ok);
  return b;
}

// Blue grows by 8 per column and green by 8 per row, both wrapping after 32 steps, over a constant
// red of 128. Pixel (5, 2) is blue 40, green 16. At 40 x 30 this gives 32 x 30 = 960 colours, more
// than a GIF palette can hold.
uint32_t Gradient(int x, int y) { return uint32_t((x * 8) & 255) | (uint32_t((y * 8) & 255) << 8) | (0x80u << 16); }
uint32_t Red(int, int) { return 0x00ff0000u; }

// Converts b in place to 8 bits with a palette computed from its own pixels. An ASSERT that fails
// in here leaves this helper only, and the calling test carries on.
void Quantise(GpBitmap* b) {
  // ColorPalette already contains one entry, so 255 more make room for 256.
  std::vector<uint8_t> bytes(sizeof(ColorPalette) + 255 * 4);
  auto* pal = reinterpret_cast<ColorPalette*>(bytes.data());
  pal->Count = 256;
  ASSERT_EQ(GdipInitializePalette(pal, PaletteTypeOptimal, 256, 0, b), Ok);
  ASSERT_GE(pal->Count, 1u);
  ASSERT_EQ(GdipBitmapConvertFormat(b, PixelFormat8bppIndexed, DitherTypeErrorDiffusion, PaletteTypeCustom, pal, 0),
            Ok);
  PixelFormat f = 0;
  GdipGetImagePixelFormat(b, &f);
  EXPECT_EQ(f, PixelFormat8bppIndexed);
}

// The result keeps the pointer, not the value, so *v must outlive every call that is given these
// parameters.
EncoderParameters Flag(uint32_t* v) {
  EncoderParameters p{};
  p.Count = 1;
  p.Parameter[0].Guid = EncoderSaveFlag;
  p.Parameter[0].NumberOfValues = 1;
  p.Parameter[0].Type = EncoderParameterValueTypeLong;
  p.Parameter[0].Value = v;
  return p;
}

// Delays are in hundredths of a second, one 32-bit entry per frame, and the length is in bytes:
// {3, 7} gives 8.
void SetDelays(GpBitmap* b, std::vector<uint32_t> cs) {
  PropertyItem item{PropertyTagFrameDelay, uint32_t(cs.size() * 4), PropertyTagTypeLong, cs.data()};
  ASSERT_EQ(GdipSetPropertyItem(b, &item), Ok);
}

// A count of zero means repeat for ever. The property is a single 16-bit value, hence the length
// of 2.
void SetLoop(GpBitmap* b) {
  uint16_t zero = 0;
  PropertyItem item{PropertyTagLoopCount, 2, PropertyTagTypeShort, &zero};
  ASSERT_EQ(GdipSetPropertyItem(b, &item), Ok);
}

// The -1 values mean absent: a frame without a graphics control block gets delay -1, and loopCount
// stays -1 without a loop block. Each rgb entry has the size of its own frame, which can be
// smaller than the screen.
struct TGifRead {
  bool ok = false;
  int frames = 0, width = 0, height = 0;
  std::vector<int> delays;
  bool loopBlock = false;
  int loopCount = -1;
  std::vector<std::vector<uint8_t>> rgb;  // per frame, top-down
};

// When the file cannot be opened or decoded, the result comes back with ok false and no frames, so
// callers check ok before indexing into rgb or delays.
TGifRead ReadGif(const std::string& path) {
  TGifRead out;
  int err = 0;
  GifFileType* g = DGifOpenFileName(path.c_str(), &err);
  if (g == nullptr) return out;
  if (DGifSlurp(g) != GIF_OK) {
    DGifCloseFile(g, &err);
    return out;
  }
  out.ok = true;
  out.frames = g->ImageCount;
  out.width = g->SWidth;
  out.height = g->SHeight;
  for (int i = 0; i < g->ImageCount; ++i) {
    const SavedImage& im = g->SavedImages[i];
    GraphicsControlBlock gcb{};
    out.delays.push_back(DGifSavedExtensionToGCB(g, i, &gcb) == GIF_OK ? gcb.DelayTime : -1);
    // giflib keeps the application block with the first image's extensions.
    for (int e = 0; e + 1 < im.ExtensionBlockCount; ++e) {
      // The application block and its data are separate, consecutive entries, so the loop stops
      // one short of the end to keep e + 1 valid.
      const ExtensionBlock& b = im.ExtensionBlocks[e];
      if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 && std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0) {
        out.loopBlock = true;
        const ExtensionBlock& sub = im.ExtensionBlocks[e + 1];
        // Byte 0 is the sub-block's id. The count follows with its low byte first, so bytes 1, 0,
        // 0 give 0, which is endless.
        if (sub.ByteCount >= 3) out.loopCount = sub.Bytes[1] | (sub.Bytes[2] << 8);
      }
    }
    // A frame's own colour table takes precedence over the one shared by the file.
    const ColorMapObject* map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : g->SColorMap;
    std::vector<uint8_t> rgb(size_t(im.ImageDesc.Width) * im.ImageDesc.Height * 3);
    for (size_t p = 0; p < size_t(im.ImageDesc.Width) * im.ImageDesc.Height; ++p) {
      const GifColorType& c = map->Colors[im.RasterBits[p]];
      rgb[3 * p] = c.Red;
      rgb[3 * p + 1] = c.Green;
      rgb[3 * p + 2] = c.Blue;
    }
    out.rgb.push_back(std::move(rgb));
  }
  DGifCloseFile(g, &err);
  return out;
}

// Keeps the library started for the life of a test. Tests declare it first so that it is destroyed
// last, and they release their bitmaps themselves before that.
struct TStartup {
  uintptr_t token = 0;
  TStartup() {
    GdiplusStartupInput in;
    EXPECT_EQ(GdiplusStartup(&token, &in, nullptr), Ok);
  }
  ~TStartup() { GdiplusShutdown(token); }
};

}  // namespace

TEST(GdiPlusGif, MultiFrameFileWithDelaysAndLoopBlock) {
  TStartup gdip;
  qeltest::TempDir dir;
  CLSID clsid = GifClsid();
  for (bool looped : {false, true}) {
    SCOPED_TRACE(looped ? "looped" : "plays once");
    std::string path = dir.File(looped ? "loop.gif" : "once.gif");
    GpBitmap* first = MakeBitmap(40, 30, &Gradient);
    Quantise(first);
    // The loop block and the first delay stand ahead of the first image in the file, so both
    // properties are set before the save begins.
    if (looped) SetLoop(first);
    SetDelays(first, {3, 7});  // two entries for three frames: the third keeps the last one
    // These three flags drive the protocol: MultiFrame writes the first frame and leaves the file
    // open, FrameDimensionTime appends another, and Flush finishes the file.
    uint32_t multi = EncoderValueMultiFrame, dim = EncoderValueFrameDimensionTime, flush = EncoderValueFlush;
    EncoderParameters pm = Flag(&multi), pd = Flag(&dim), pf = Flag(&flush);
    ASSERT_EQ(GdipSaveImageToFile(first, Utf8ToUtf16(path).c_str(), &clsid, &pm), Ok);
    for (int i = 0; i < 2; ++i) {
      GpBitmap* next = MakeBitmap(40, 30, &Red);
      if (i == 0) Quantise(next);  // the second one reaches the writer as 32 bits
      // The open file belongs to first, so later frames are added through it, and next can be
      // released as soon as the call returns.
      ASSERT_EQ(GdipSaveAddImage(first, next, &pd), Ok);
      GdipDisposeImage(next);
    }
    ASSERT_EQ(GdipSaveAdd(first, &pf), Ok);
    EXPECT_EQ(GdipSaveAdd(first, &pf), WrongState) << "the file is complete";
    GdipDisposeImage(first);

    TGifRead r = ReadGif(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.frames, 3);
    EXPECT_EQ(r.width, 40);
    EXPECT_EQ(r.height, 30);
    EXPECT_EQ(r.delays, (std::vector<int>{3, 7, 7}));
    EXPECT_EQ(r.loopBlock, looped);
    if (looped) {
      EXPECT_EQ(r.loopCount, 0);
    }
    // Red stays exactly red; the gradient is near its colours.
    for (int f = 1; f < 3; ++f) {
      EXPECT_EQ(r.rgb[f][0], 255);
      EXPECT_EQ(r.rgb[f][1], 0);
      EXPECT_EQ(r.rgb[f][2], 0);
    }
    // The largest distance in one colour channel over the whole first frame. Some error is
    // expected because 960 colours were dithered down to a palette of at most 256.
    int worst = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        uint32_t c = Gradient(x, y);
        const uint8_t* p = &r.rgb[0][3 * (size_t(y) * 40 + x)];
        // The decoded bytes run R, G, B, while Gradient keeps blue in its lowest byte, hence the
        // shifts in reverse order.
        worst = std::max({worst, std::abs(p[0] - int((c >> 16) & 255)), std::abs(p[1] - int((c >> 8) & 255)),
                          std::abs(p[2] - int(c & 255))});
      }
    EXPECT_LE(worst, 24);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // file should have mode 0644.
    mode_t um = umask(0);
    umask(um);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~um) << "created like any other file, not 0600";
  }
}

TEST(GdiPlusGif, SingleImageWithoutParametersIsCompleteAtOnce) {
  TStartup gdip;
  qeltest::TempDir dir;
  CLSID clsid = GifClsid();
  GpBitmap* b = MakeBitmap(17, 9, &Red);  // never quantised by the caller
  // Null parameters mean there is no multi-frame flag, so the file is closed by this call and the
  // frame added next finds nothing open.
  ASSERT_EQ(GdipSaveImageToFile(b, dir.FileW("one.gif").c_str(), &clsid, nullptr), Ok);
  uint32_t dim = EncoderValueFrameDimensionTime;
  EncoderParameters pd = Flag(&dim);
  EXPECT_EQ(GdipSaveAddImage(b, b, &pd), WrongState);
  GdipDisposeImage(b);
  TGifRead r = ReadGif(dir.File("one.gif"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.frames, 1);
  EXPECT_EQ(r.delays, std::vector<int>{-1}) << "no delay table, no control block";
  EXPECT_FALSE(r.loopBlock);
}

TEST(GdiPlusGif, WriteFailuresReachTheCaller) {
  TStartup gdip;
  CLSID clsid = GifClsid();
  qeltest::TempDir dir;
  std::string ro = dir.File("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  const bool root = geteuid() == 0;  // root writes into read-only folders

  // /dev/full opens normally but refuses written data, as a full disk would. The other two paths
  // cannot be created at all: one lacks its parent folder, the other lies in a folder without
  // write permission.
  struct {
    std::string path;
    bool failsAtOpen;
  } cases[] = {{"/dev/full", false}, {dir.File("missing/dir/x.gif"), true}, {ro + "/x.gif", !root}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    GpBitmap* first = MakeBitmap(64, 64, &Gradient);
    SetDelays(first, {4});
    uint32_t multi = EncoderValueMultiFrame, dim = EncoderValueFrameDimensionTime, flush = EncoderValueFlush;
    EncoderParameters pm = Flag(&multi), pd = Flag(&dim), pf = Flag(&flush);
    GpStatus st = GdipSaveImageToFile(first, Utf8ToUtf16(c.path).c_str(), &clsid, &pm);
    if (c.path.rfind(ro, 0) == 0 && root) {
      EXPECT_EQ(st, Ok);
    } else {
      // Even the full device must be reported by the first save and not only at the flush. After
      // that no file is open, so adding a frame and flushing both answer WrongState.
      EXPECT_EQ(st, Win32Error);
      EXPECT_EQ(GdipSaveAddImage(first, first, &pd), WrongState);
      EXPECT_EQ(GdipSaveAdd(first, &pf), WrongState);
    }
    GdipDisposeImage(first);
  }
}

TEST(GdiPlusGif, StretchingAndLocking) {
  TStartup gdip;
  // The left half is blue and the right half green. The checks look only at the outermost columns,
  // since stretching 4 pixels to 8 may blend the colours where they meet.
  GpBitmap* src = MakeBitmap(4, 2, [](int x, int) { return x < 2 ? 0x000000ffu : 0x0000ff00u; });
  GpBitmap* dst = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromScan0(8, 6, 0, PixelFormat32bppARGB, nullptr, &dst), Ok);
  GpGraphics* g = nullptr;
  ASSERT_EQ(GdipGetImageGraphicsContext(dst, &g), Ok);
  ASSERT_EQ(GdipDrawImageRectI(g, src, 0, 0, 8, 6), Ok);
  GdipDeleteGraphics(g);
  BitmapData d{};
  GpRect all{0, 0, 8, 6};
  ASSERT_EQ(GdipBitmapLockBits(dst, &all, ImageLockModeRead, PixelFormat32bppARGB, &d), Ok);
  // A locked bitmap cannot be locked again. The refused call gets the same d, whose Scan0 is read
  // next, so it must leave that structure as it was.
  EXPECT_EQ(GdipBitmapLockBits(dst, &all, ImageLockModeRead, PixelFormat32bppARGB, &d), WrongState);
  const uint8_t* p = static_cast<const uint8_t*>(d.Scan0);
  for (int y = 0; y < 6; ++y) {
    const uint8_t* row = p + size_t(y) * d.Stride;
    EXPECT_EQ(row[0], 255) << "left edge blue";
    EXPECT_EQ(row[1], 0);
    EXPECT_EQ(row[4 * 7 + 1], 255) << "right edge green";
    EXPECT_EQ(row[4 * 7 + 0], 0);
  }
  EXPECT_EQ(GdipBitmapUnlockBits(dst, &d), Ok);
  EXPECT_EQ(GdipBitmapUnlockBits(dst, &d), WrongState);
  // Spans 4 to 12 in both directions, which reaches beyond the 8 x 6 bitmap.
  GpRect outside{4, 4, 8, 8};
  EXPECT_EQ(GdipBitmapLockBits(dst, &outside, ImageLockModeRead, PixelFormat32bppARGB, &d), InvalidParameter);
  GdipDisposeImage(src);
  GdipDisposeImage(dst);

  GpBitmap* bad = nullptr;
  EXPECT_EQ(GdipCreateBitmapFromScan0(0, 5, 0, PixelFormat32bppARGB, nullptr, &bad), InvalidParameter);
  EXPECT_EQ(bad, nullptr);
}

TEST(GdiPlusGif, CustomPaletteConversionUsesOnlyItsColours) {
  TStartup gdip;
  GpBitmap* b = MakeBitmap(16, 16, &Gradient);
  // One entry is part of ColorPalette, so three more make the four used here.
  std::vector<uint8_t> bytes(sizeof(ColorPalette) + 3 * 4);
  auto* pal = reinterpret_cast<ColorPalette*>(bytes.data());
  pal->Count = 4;
  const ARGB colours[4] = {0xff000000u, 0xffffffffu, 0xff808080u, 0xff800000u};
  std::memcpy(pal->Entries, colours, sizeof colours);
  ASSERT_EQ(GdipBitmapConvertFormat(b, PixelFormat8bppIndexed, DitherTypeErrorDiffusion, PaletteTypeCustom, pal, 0), Ok);
  // Sized for 256 entries, so a palette that had wrongly grown would still fit and show up in
  // Count.
  std::vector<uint8_t> out(sizeof(ColorPalette) + 255 * 4);
  auto* got = reinterpret_cast<ColorPalette*>(out.data());
  ASSERT_EQ(GdipGetImagePalette(b, got, int32_t(out.size())), Ok);
  EXPECT_EQ(got->Count, 4u);
  BitmapData d{};
  // A null rectangle locks the whole bitmap. Each byte is now a palette index, and with four
  // colours it has to be below 4.
  ASSERT_EQ(GdipBitmapLockBits(b, nullptr, ImageLockModeRead, PixelFormat8bppIndexed, &d), Ok);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_LT(static_cast<const uint8_t*>(d.Scan0)[size_t(y) * d.Stride + x], 4);
  GdipBitmapUnlockBits(b, &d);
  GdipDisposeImage(b);
}

// ---- frames stored as the rectangle that changed, against the same frames written whole

namespace {

// A frame's palette: ARGB entries, all distinct within one palette.
enum TPaletteKind { kP16, kP16Reversed, kP16HalfOther, kP3, kP200, kP256 };

// The kinds are related on purpose, so that frames can share colours under different indexes or
// share only some of them.
std::vector<ARGB> PaletteOf(TPaletteKind kind) {
  std::vector<ARGB> p;
  // For i = 1 this gives red 16, green 239, blue 47, that is 0xff10ef2f.
  auto p16 = [](int i) { return 0xff000000u | ARGB(i * 16) << 16 | ARGB(255 - i * 16) << 8 | ARGB(i * 7 + 40); };
  switch (kind) {
    case kP16:
      for (int i = 0; i < 16; ++i) p.push_back(p16(i));
      break;
    // Entry i here is entry 15 - i of kP16: the same colours in the opposite order.
    case kP16Reversed:
      for (int i = 15; i >= 0; --i) p.push_back(p16(i));
      break;
    case kP16HalfOther:  // the first eight of kP16, then eight colours it does not have
      for (int i = 0; i < 16; ++i) p.push_back(i < 8 ? p16(i) : 0xff000000u | ARGB(i * 16 + 3) << 16 | 0x11u);
      break;
    case kP3:
      p = {0xffff0000u, 0xff00ff00u, 0xff0000ffu};
      break;
    // Red equals the index, which keeps the entries distinct. The first 200 entries of both kinds
    // are the same.
    case kP200:
    case kP256:
      for (int i = 0; i < (kind == kP200 ? 200 : 256); ++i)
        p.push_back(0xff000000u | ARGB(i) << 16 | ARGB((i * 7) & 255) << 8 | ARGB((i * 13) & 255));
      break;
  }
  return p;
}

// Scrambles the bits without any state, so the same pixel gives the same noise in every run. The
// multiplications wrap, which is well defined for unsigned values.
uint32_t Mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  return v ^ (v >> 16);
}

// The palette position each pixel shows in frame k of a case.
using TIndexAt = int (*)(int x, int y, int k);
// Gives 0 to 15. MakeIndexed reduces positions by the palette size, so with the three colours of
// kP3 position 4 shows entry 1.
int Diagonal(int x, int y, int) { return (x + y) % 16; }
// Together with kP16Reversed this shows the very colours that Diagonal shows with kP16, although
// each index differs.
int DiagonalReversed(int x, int y, int) { return 15 - (x + y) % 16; }
// Pixel (5, 3) moves from position 8 to 9 and nothing else changes. It takes a frame at least 6
// wide and 4 high to contain that pixel.
int DiagonalOnePixelOff(int x, int y, int) { return x == 5 && y == 3 ? (x + y + 1) % 16 : (x + y) % 16; }
int DiagonalShifted(int x, int y, int) { return (x + y + 1) % 16; }
// Multiplying y by 4096 gives each pixel its own input as long as x stays below 4096.
int Noise(int x, int y, int) { return int(Mix(uint32_t(y * 4096 + x)) & 255); }
// Half the pixels take other noise, the rest stay.
int NoiseHalfChanged(int x, int y, int k) {
  // The product with k is formed before the xor, so each frame gets its own noise. Bit 9 decides
  // whether a pixel changes and the low 8 bits give its value, so the choice does not depend on
  // the value.
  const uint32_t h = Mix(uint32_t(y * 4096 + x) ^ 0x9e3779b9u * uint32_t(k));
  return (h >> 9) & 1 ? int(h & 255) : Noise(x, y, 0);
}
// In a frame 64 pixels wide, each group of four rows runs once through all 256 positions.
int Ramp(int x, int y, int) { return (x + 64 * y) % 256; }
// Every colour moves on but a block in the middle, which stays.
int RampShiftedButMiddle(int x, int y, int k) {
  // In a 64 x 64 frame the rows above the block already use every position, so the changed pixels
  // leave no palette entry unused.
  return x >= 20 && x < 40 && y >= 20 && y < 40 ? Ramp(x, y, k) : (x + 64 * y + 1) % 256;
}
// A 3 x 4 pointer of the first colour over the diagonal, a few pixels further each frame.
int PointerOverDiagonal(int x, int y, int k) {
  // The pointer starts at (2, 1) and next stands at (7, 3). Both its old and new places change, so
  // the smallest rectangle covering the step is 8 x 6 pixels. The background uses positions 1 to
  // 15, which leaves 0 to the pointer.
  const int px = 2 + 5 * k, py = 1 + 2 * k;
  return x >= px && x < px + 3 && y >= py && y < py + 4 ? 0 : 1 + (x + y) % 15;
}

// When again is set no new bitmap is made, so the other fields of that frame are not read.
struct TFrameSpec {
  int w, h;
  TPaletteKind palette;
  TIndexAt index;
  bool again = false;  // the previous frame's bitmap once more
};

// w and h are the screen size given to the reference writer and used to cut the decoded data into
// frames. The file under test gets its size from the first bitmap, so frames[0] must match them.
struct TRectCase {
  const char* name;
  int w, h;
  bool delays, looped;
  std::vector<TFrameSpec> frames;
};
// googletest finds this by argument lookup and prints the case name in messages instead of the raw
// bytes of the struct.
void PrintTo(const TRectCase& c, std::ostream* os) { *os << c.name; }

// An 8-bit bitmap of exactly the palette's colours at the given positions.
GpBitmap* MakeIndexed(const TFrameSpec& f, int k) {
  // Builds the picture in 32 bits first and lets the library turn it into indexes. As with
  // MakeBitmap, the caller releases the result.
  const std::vector<ARGB> pal = PaletteOf(f.palette);
  GpBitmap* b = nullptr;
  EXPECT_EQ(GdipCreateBitmapFromScan0(f.w, f.h, 0, PixelFormat32bppARGB, nullptr, &b), Ok);
  BitmapData d{};
  EXPECT_EQ(GdipBitmapLockBits(b, nullptr, ImageLockModeWrite, PixelFormat32bppARGB, &d), Ok);
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) {
      // The modulo keeps positions valid for short palettes.
      const ARGB c = pal[size_t(f.index(x, y, k)) % pal.size()];
      std::memcpy(static_cast<uint8_t*>(d.Scan0) + size_t(y) * d.Stride + 4 * x, &c, 4);
    }
  EXPECT_EQ(GdipBitmapUnlockBits(b, &d), Ok);
  std::vector<uint8_t> bytes(sizeof(ColorPalette) + 255 * sizeof(ARGB));
  auto* cp = reinterpret_cast<ColorPalette*>(bytes.data());
  cp->Count = uint32_t(pal.size());
  std::memcpy(cp->Entries, pal.data(), pal.size() * sizeof(ARGB));
  // Dithering is off and each pixel is already an exact palette colour, so the conversion changes
  // no colour. Distinct entries leave only one possible index for each.
  EXPECT_EQ(GdipBitmapConvertFormat(b, PixelFormat8bppIndexed, DitherTypeNone, PaletteTypeCustom, cp, 0), Ok);
  return b;
}

class GdiPlusGifRectangles : public testing::TestWithParam<TRectCase> {};

}  // namespace

// Saves the same frames twice, through the GDI+ layer and through the reference writer that stores
// each one whole, then compares what two independent decoders make of both files.
TEST_P(GdiPlusGifRectangles, DecodeToTheWholeFramesPictures) {
  const TRectCase& c = GetParam();
  TStartup gdip;
  qeltest::TempDir dir;
  const CLSID clsid = GifClsid();
  const std::string ours = dir.File("rect.gif"), whole = dir.File("whole.gif");
  std::vector<int> delays;
  // Delays cycle through 3, 4, 5, 6, so neighbouring frames differ and a delay written to the
  // wrong frame is noticed.
  for (size_t i = 0; c.delays && i < c.frames.size(); ++i) delays.push_back(3 + int(i % 4));
  std::vector<gifwhole::TFrame> frames;
  {
    uint32_t multi = EncoderValueMultiFrame, dim = EncoderValueFrameDimensionTime, flush = EncoderValueFlush;
    EncoderParameters pm = Flag(&multi), pd = Flag(&dim), pf = Flag(&flush);
    GpBitmap* first = MakeIndexed(c.frames[0], 0);
    if (c.delays) SetDelays(first, std::vector<uint32_t>(delays.begin(), delays.end()));
    if (c.looped) SetLoop(first);
    // The reference copy is taken before the bitmap is passed to the save call, so it holds the
    // frame as it was handed over.
    frames.push_back(gifwhole::FromBitmap(first));
    ASSERT_EQ(GdipSaveImageToFile(first, Utf8ToUtf16(ours).c_str(), &clsid, &pm), Ok);
    // Tracks the newest bitmap so that a repeated frame can reuse it. For first, B, B again, B is
    // kept in the third step because last equals next, and is released after the flush. first
    // stays alive throughout because the open file hangs on it.
    GpBitmap* last = first;
    for (size_t k = 1; k < c.frames.size(); ++k) {
      GpBitmap* next = c.frames[k].again ? last : MakeIndexed(c.frames[k], int(k));
      frames.push_back(gifwhole::FromBitmap(next));
      ASSERT_EQ(GdipSaveAddImage(first, next, &pd), Ok) << "frame " << k;
      if (last != first && last != next) GdipDisposeImage(last);
      last = next;
    }
    // The flush completes the file, so it has to come before anything below reads it.
    ASSERT_EQ(GdipSaveAdd(first, &pf), Ok);
    if (last != first) GdipDisposeImage(last);
    GdipDisposeImage(first);
  }
  ASSERT_TRUE(gifwhole::WriteWholeFrames(whole, c.w, c.h, frames, delays, c.looped));

  const gifwhole::TDecoded a = gifwhole::DecodeWithFfmpeg(ours), b = gifwhole::DecodeWithFfmpeg(whole);
  ASSERT_TRUE(a.ok) << a.log;
  ASSERT_TRUE(b.ok) << b.log;
  // Three bytes per pixel: a 37 x 23 screen gives 2553 bytes.
  const size_t rgbFrame = size_t(c.w) * size_t(c.h) * 3;
  // The reference must decode to exactly one picture per frame. With the next check this also
  // keeps the comparisons below within both buffers.
  ASSERT_EQ(b.rgb24.size(), rgbFrame * c.frames.size());
  ASSERT_EQ(a.rgb24.size(), b.rgb24.size());
  for (size_t k = 0; k < c.frames.size(); ++k)
    EXPECT_EQ(std::memcmp(a.rgb24.data() + k * rgbFrame, b.rgb24.data() + k * rgbFrame, rgbFrame), 0)
        << "rgb24 frame " << k;
  // Compared inside EXPECT_TRUE so that a mismatch does not print both buffers in full.
  EXPECT_TRUE(a.bgra == b.bgra) << "bgra";
  EXPECT_EQ(a.packets, b.packets) << "times and durations";
  EXPECT_TRUE(gifwhole::ShownByGiflib(ours) == gifwhole::ShownByGiflib(whole)) << "giflib shows other pictures";
  // Storing only the changed rectangle must not make the file larger than storing whole frames.
  EXPECT_LE(qeltest::ReadWholeFile(ours).size(), qeltest::ReadWholeFile(whole).size());
}

// The cases cover frames with no change, one changed pixel and full change, screens of one pixel,
// row or column, and palettes that differ in order or content. The noise case has 65163 pixels per
// frame, enough to fill the 4096-entry LZW code table repeatedly. The name of a case becomes part
// of its test name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, GdiPlusGifRectangles,
    testing::Values(
        TRectCase{"FirstFrameOnly", 37, 23, true, true, {{37, 23, kP16, &Diagonal}}},
        TRectCase{"IdenticalToThePrevious",
                  37,
                  23,
                  true,
                  false,
                  {{37, 23, kP16, &Diagonal}, {37, 23, kP16, &Diagonal}, {37, 23, kP16, &Diagonal, true}}},
        TRectCase{"OnePixelChanged",
                  37,
                  23,
                  true,
                  false,
                  {{37, 23, kP16, &Diagonal}, {37, 23, kP16, &DiagonalOnePixelOff}, {37, 23, kP16, &Diagonal}}},
        TRectCase{"EverythingChanged", 37, 23, true, true, {{37, 23, kP16, &Diagonal}, {37, 23, kP16, &DiagonalShifted}}},
        TRectCase{"SameColoursOtherIndexes",
                  37,
                  23,
                  true,
                  false,
                  {{37, 23, kP16, &Diagonal}, {37, 23, kP16Reversed, &DiagonalReversed}}},
        TRectCase{"PalettesDiffer",
                  37,
                  23,
                  true,
                  false,
                  {{37, 23, kP16, &Diagonal},
                   {37, 23, kP16HalfOther, &Diagonal},
                   {37, 23, kP3, &Diagonal},
                   {37, 23, kP16Reversed, &DiagonalOnePixelOff}}},
        TRectCase{"OnePixelScreen", 1, 1, true, false, {{1, 1, kP3, &Diagonal}, {1, 1, kP3, &DiagonalShifted}, {1, 1, kP3, &DiagonalShifted}}},
        TRectCase{"OneColumn", 1, 9, true, false, {{1, 9, kP3, &Diagonal}, {1, 9, kP3, &DiagonalOnePixelOff}, {1, 9, kP16, &DiagonalShifted}}},
        TRectCase{"OneRow", 9, 1, true, false, {{9, 1, kP16, &Diagonal}, {9, 1, kP16, &DiagonalShifted}, {9, 1, kP3, &Diagonal}}},
        TRectCase{"PointerMoves",
                  41,
                  29,
                  true,
                  true,
                  {{41, 29, kP16, &PointerOverDiagonal},
                   {41, 29, kP16, &PointerOverDiagonal},
                   {41, 29, kP16, &PointerOverDiagonal},
                   {41, 29, kP16Reversed, &PointerOverDiagonal}}},
        TRectCase{"EveryIndexTakenByChangedPixels",
                  64,
                  64,
                  true,
                  false,
                  {{64, 64, kP256, &Ramp}, {64, 64, kP256, &RampShiftedButMiddle}}},
        TRectCase{"NoiseWithFullCodeTables",
                  321,
                  203,
                  true,
                  false,
                  {{321, 203, kP200, &Noise}, {321, 203, kP200, &NoiseHalfChanged}, {321, 203, kP256, &NoiseHalfChanged}}},
        TRectCase{"NoDelayTable",
                  37,
                  23,
                  false,
                  false,
                  {{37, 23, kP16, &Diagonal}, {37, 23, kP16, &DiagonalOnePixelOff}, {37, 23, kP16, &DiagonalShifted}}},
        TRectCase{"LaterFrameSmallerThanTheScreen",
                  40,
                  30,
                  true,
                  false,
                  {{40, 30, kP16, &Diagonal}, {20, 10, kP16, &DiagonalShifted}, {40, 30, kP16, &Diagonal}}}),
    [](const testing::TestParamInfo<TRectCase>& info) { return std::string(info.param.name); });
