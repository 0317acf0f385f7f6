// Bitmap sources as the wrapper handles them: Create and CopyPixels with WPF's stride and buffer rules,
// writeable bitmaps and their locks, format conversion and its premultiplication rounding, and the BMP
// encoder's files as ffmpeg and the engine's own loader read them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "foundation/pixels/VLBitmap.h"
#include "platform/wpf/WpfImaging.h"
#include "tests/platform/wpf/WpfTestUtil.h"
#include "tests/support/Fixtures.h"

using namespace wpftest;
using System::Windows::Int32Rect;

namespace {

// 5 x 3 Bgr24 with distinct bytes: rows of 15 bytes.
std::vector<uint8_t> Bgr24Bytes(int stride) {
  // The padding is filled with 0xEE. Pixel bytes go no higher than 2 * 16 + 14 = 46, so padding
  // copied by mistake can't pass for a pixel.
  std::vector<uint8_t> v(size_t(stride) * 3, 0xEE);
  // Rows start at 0, 16 and 32 and are 15 bytes long, so no value occurs twice and a byte tells
  // its row and column.
  for (int y = 0; y < 3; ++y)
    for (int i = 0; i < 15; ++i) v[size_t(y) * stride + i] = uint8_t(y * 16 + i);
  return v;
}

TEST(BitmapCopyPixels, RectangleRowsLandAtTheCallersStride) {
  // The source stride of 17 leaves 2 padding bytes a row and differs from the output stride of 11,
  // so mixing up the two strides shows.
  auto b = BitmapSource::Create(5, 3, 96, 96, PixelFormats::Bgr24, nullptr, Bgr24Bytes(17), 17);
  // Pixels 1..3 of rows 1..2 at a stride of 11: 9 bytes a row, the last row without its padding.
  std::vector<uint8_t> out(11 + 9, 0x55);
  b->CopyPixels(Int32Rect(1, 1, 3, 2), out, 11, 0);
  // The rectangle starts at row 1 and pixel 1, which is byte 3 of its row. The first byte out is
  // therefore 16 + 3 = 19, and the last is 32 + 3 + 8 = 43.
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out[size_t(y) * 11 + i], (y + 1) * 16 + 3 + i) << y << "," << i;
  EXPECT_EQ(out[9], 0x55);  // padding untouched
  EXPECT_EQ(out[10], 0x55);
}

TEST(BitmapCopyPixels, EmptyRectangleMeansTheWholeImageAtAnOffset) {
  auto b = BitmapSource::Create(5, 3, 96, 96, PixelFormats::Bgr24, nullptr, Bgr24Bytes(15), 15);
  // The buffer holds the offset and three rows of 15 bytes exactly, so the copy must both start at
  // byte 4 and end on the last byte.
  std::vector<uint8_t> out(4 + 45);
  b->CopyPixels(out, 15, 4);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 4, out.end()), Bgr24Bytes(15));
}

// One call of CopyPixels on a 5 x 3 Bgr24 image. The size is that of the output array in bytes,
// and kind is what ThrownKind must report, with "none" for a call that succeeds.
struct CopyCase {
  const char* name;
  Int32Rect rect;
  int32_t stride;
  size_t size;
  int32_t offset;
  const char* kind;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// otherwise it would dump the struct's bytes.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CopyPixelsArguments : public testing::TestWithParam<CopyCase> {};

TEST_P(CopyPixelsArguments, AreCheckedAsWpfDoes) {
  const CopyCase& c = GetParam();
  auto b = BitmapSource::Create(5, 3, 96, 96, PixelFormats::Bgr24, nullptr, Bgr24Bytes(15), 15);
  std::vector<uint8_t> out(c.size);
  EXPECT_EQ(ThrownKind([&] { b->CopyPixels(c.rect, out, c.stride, c.offset); }), c.kind);
}

// The least buffer is stride * (rows - 1) + row bytes, because the last row needs no padding: 16 *
// 2 + 15 = 47 passes and 46 fails. The offset is taken off first, so 45 bytes at offset 1 leave 44
// where 45 are needed. A default rectangle means the whole image, but one with a width and no
// height is taken literally: it copies nothing and accepts an empty array.
const CopyCase kCopyCases[] = {
    {"exact_minimum_buffer", Int32Rect(), 16, 16 * 2 + 15, 0, "none"},
    {"one_byte_short", Int32Rect(), 16, 16 * 2 + 14, 0, "Argument"},
    {"stride_below_row", Int32Rect(), 14, 100, 0, "Argument"},
    {"stride_zero", Int32Rect(0, 0, 1, 1), 0, 100, 0, "Argument"},
    {"rectangle_past_right", Int32Rect(3, 0, 3, 1), 9, 100, 0, "Argument"},
    {"rectangle_past_bottom", Int32Rect(0, 2, 1, 2), 3, 100, 0, "Argument"},
    {"negative_position", Int32Rect(-1, 0, 1, 1), 3, 100, 0, "Argument"},
    {"offset_past_array", Int32Rect(), 15, 45, 46, "Argument"},
    {"offset_leaves_too_little", Int32Rect(), 15, 45, 1, "Argument"},
    {"zero_height_copies_nothing", Int32Rect(0, 0, 2, 0), 6, 0, 0, "none"},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CopyPixelsArguments, testing::ValuesIn(kCopyCases),
                         [](const testing::TestParamInfo<CopyCase>& i) { return std::string(i.param.name); });

TEST(BitmapCreate, ArgumentsAreChecked) {
  const std::vector<uint8_t> bytes(1000);
  // The lambda hands over the first n bytes of one large array, so a test can claim any length up
  // to 1000 without building another buffer. One dpi value serves both axes.
  auto create = [&](int w, int h, double dpi, PixelFormat f, std::shared_ptr<const BitmapPalette> pal, size_t n, int stride) {
    return ThrownKind([&] { BitmapSource::Create(w, h, dpi, dpi, f, pal, std::span(bytes.data(), n), stride); });
  };
  auto palette = std::make_shared<BitmapPalette>(std::vector<Color>{Color::FromRgb(1, 2, 3)});
  // This is the valid call: 4 pixels of 4 bytes need a stride of 16, and 4 rows need 64 bytes. The
  // Bgra32 calls after it spoil one argument each, so a refusal can be traced to that argument.
  EXPECT_EQ(create(4, 4, 96, PixelFormats::Bgra32, nullptr, 64, 16), "none");
  EXPECT_EQ(create(0, 4, 96, PixelFormats::Bgra32, nullptr, 64, 16), "Argument");
  EXPECT_EQ(create(4, -1, 96, PixelFormats::Bgra32, nullptr, 64, 16), "Argument");
  EXPECT_EQ(create(4, 4, 0, PixelFormats::Bgra32, nullptr, 64, 16), "Argument");
  // NaN gets its own check because it compares false with everything, so a plain test for dpi <= 0
  // would let it through.
  EXPECT_EQ(create(4, 4, NAN, PixelFormats::Bgra32, nullptr, 64, 16), "Argument");
  EXPECT_EQ(create(4, 4, 96, PixelFormats::Bgra32, nullptr, 64, 15), "Argument");
  EXPECT_EQ(create(4, 4, 96, PixelFormats::Bgra32, nullptr, 63, 16), "Argument");
  // An indexed format has no colours of its own. The same call fails without a palette and passes
  // with one on the next line, even though that palette has a single entry.
  EXPECT_EQ(create(4, 4, 96, PixelFormats::Indexed8, nullptr, 16, 4), "Argument");
  EXPECT_EQ(create(4, 4, 96, PixelFormats::Indexed8, palette, 16, 4), "none");
  EXPECT_EQ(ThrownKind([] { BitmapPalette(std::vector<Color>{}); }), "Argument");
  // A palette holds 1 to 256 colours, since a byte index can't reach a 257th entry.
  EXPECT_EQ(ThrownKind([] { BitmapPalette(std::vector<Color>(257)); }), "Argument");
}

TEST(BitmapCreate, FormatsHaveWpfsBitsPerPixel) {
  EXPECT_EQ(PixelFormats::Bgra32.BitsPerPixel(), 32);
  EXPECT_EQ(PixelFormats::Pbgra32.BitsPerPixel(), 32);
  EXPECT_EQ(PixelFormats::Bgr32.BitsPerPixel(), 32);
  EXPECT_EQ(PixelFormats::Bgr24.BitsPerPixel(), 24);
  EXPECT_EQ(PixelFormats::Indexed8.BitsPerPixel(), 8);
}

TEST(WriteableBitmapTest, BackBufferWritesAreWhatCopyPixelsReads) {
  WriteableBitmap wb(3, 2, 96, 96, PixelFormats::Bgr24, nullptr);
  EXPECT_EQ(wb.BackBufferStride(), 12);  // 9 bytes rounded up to 4
  wb.Lock();
  auto* p = static_cast<uint8_t*>(wb.BackBuffer());
  // The pixel bytes count from 1 to 18 across both rows, while bytes 9 to 11 of a row are left
  // alone. Row 1 starts at p[12] with the value 10, so the copy at stride 9 must leave out the
  // padding to give an unbroken run.
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 9; ++i) p[y * 12 + i] = uint8_t(1 + y * 9 + i);
  wb.AddDirtyRect(Int32Rect(0, 0, 3, 2));
  wb.Unlock();
  std::vector<uint8_t> out(18);
  wb.CopyPixels(out, 9, 0);
  for (int i = 0; i < 18; ++i) EXPECT_EQ(out[size_t(i)], i + 1);
  WriteableBitmap fresh(2, 2, 96, 96, PixelFormats::Bgr32, nullptr);
  // The array starts as ones, so zeros afterwards prove that the copy wrote them and that a new
  // bitmap is cleared.
  std::vector<uint8_t> zero(16, 1);
  fresh.CopyPixels(zero, 8, 0);
  EXPECT_EQ(zero, std::vector<uint8_t>(16, 0));
}

TEST(WriteableBitmapTest, LocksAreCheckedAndNest) {
  WriteableBitmap wb(4, 4, 96, 96, PixelFormats::Bgr32, nullptr);
  EXPECT_EQ(wb.BackBufferStride(), 16);
  EXPECT_EQ(ThrownKind([&] { wb.Unlock(); }), "InvalidOperation");
  EXPECT_EQ(ThrownKind([&] { wb.AddDirtyRect(Int32Rect(0, 0, 1, 1)); }), "InvalidOperation");
  // Locks are counted. After two locks and one unlock the bitmap is still locked, so the full
  // dirty rectangle is accepted. The second unlock brings the count to zero, and a third is
  // refused.
  wb.Lock();
  wb.Lock();
  // The rectangle runs to x = 2 + 3 = 5 in a bitmap 4 wide. The lock is held here, so the kind is
  // about the argument and not the state.
  EXPECT_EQ(ThrownKind([&] { wb.AddDirtyRect(Int32Rect(2, 2, 3, 1)); }), "Argument");
  wb.Unlock();
  EXPECT_EQ(ThrownKind([&] { wb.AddDirtyRect(Int32Rect(0, 0, 4, 4)); }), "none");
  wb.Unlock();
  EXPECT_EQ(ThrownKind([&] { wb.Unlock(); }), "InvalidOperation");
  // The count is back at zero by now, so the refusal that follows comes from freezing alone.
  wb.Freeze();
  EXPECT_EQ(ThrownKind([&] { wb.Lock(); }), "InvalidOperation");
  // A row takes 200000 bytes and the buffer 10 billion, beyond 32 bits. Both sizes are positive,
  // and the kind is Overflow rather than Argument.
  EXPECT_EQ(ThrownKind([] { WriteableBitmap(50000, 50000, 96, 96, PixelFormats::Bgra32, nullptr); }), "Overflow");
}

// ---- conversion ----

// Every colour value against every alpha: 256 x 256 pixels, colour c = x in all three channels, alpha a = y.
Pixels AllPairs() {
  Pixels p;
  p.w = 256, p.h = 256;
  // Alpha is the outer loop and colour the inner one, so the tests can read a pair back as At(c,
  // a).
  for (int a = 0; a < 256; ++a)
    for (int c = 0; c < 256; ++c) p.bgra.insert(p.bgra.end(), {uint8_t(c), uint8_t(c), uint8_t(c), uint8_t(a)});
  return p;
}

TEST(Premultiplication, RoundsToTheNearestValue) {
  const Pixels straight = AllPairs();
  const Pixels pre = AsPbgra(FromPixels(straight, PixelFormats::Bgra32));
  for (int a = 0; a < 256; ++a)
    for (int c = 0; c < 256; ++c) {
      // Rounding differs from truncation here: colour 3 at alpha 128 is 384 / 255 = 1.506, which
      // must give 2 and not 1. Exact halves can't occur, because 255 is odd.
      const int expected = int(std::floor(c * a / 255.0 + 0.5));
      ASSERT_EQ(pre.At(c, a)[0], expected) << "c " << c << " a " << a;
      ASSERT_EQ(pre.At(c, a)[3], a);
    }
}

TEST(Premultiplication, UndoingItRoundsAndRedoingItGivesThePixelBack) {
  // Every valid premultiplied pixel (p <= a) survives Pbgra32 -> Bgra32 -> Pbgra32 unchanged.
  Pixels pre;
  pre.w = 256, pre.h = 256;
  for (int a = 0; a < 256; ++a)
    for (int p = 0; p < 256; ++p) {
      // A premultiplied colour can't exceed its alpha, so p is capped at a. The pixels beyond that
      // in a row repeat p = a and keep the image square.
      const uint8_t v = uint8_t(std::min(p, a));
      pre.bgra.insert(pre.bgra.end(), {v, v, v, uint8_t(a)});
    }
  const Pixels straight = ToBgra(FromPixels(pre, PixelFormats::Pbgra32));
  // Alpha 0 is left out because the expected value divides by it; the loop further down checks
  // that row.
  for (int a = 1; a < 256; ++a)
    for (int p = 0; p <= a; ++p) {
      // For example, p = 1 at a = 2 is 127.5, which rounds to 128. Multiplying again gives 128 * 2
      // / 255 = 1.004 and so 1, the pixel it started from.
      const int expected = std::min(255, int(std::floor(p * 255.0 / a + 0.5)));
      ASSERT_EQ(straight.At(p, a)[0], expected) << "p " << p << " a " << a;
    }
  for (int p = 0; p < 256; ++p) ASSERT_EQ(straight.At(p, 0)[0], 0);  // no alpha, no colour
  EXPECT_EQ(MaxDiff(AsPbgra(FromPixels(straight, PixelFormats::Bgra32)), pre), 0);
}

TEST(FormatConversion, OpaqueAndIndexedSourcesToBothTargets) {
  // Bgr32's fourth byte is ignored: 0 there still reads opaque.
  const std::vector<uint8_t> bgr32 = {10, 20, 30, 0, 40, 50, 60, 77};
  auto b32 = BitmapSource::Create(2, 1, 96, 96, PixelFormats::Bgr32, nullptr, bgr32, 8);
  EXPECT_EQ(ToBgra(b32).bgra, (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
  EXPECT_EQ(AsPbgra(b32).bgra, (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
  const std::vector<uint8_t> bgr24 = {1, 2, 3, 4, 5, 6};
  auto b24 = BitmapSource::Create(2, 1, 96, 96, PixelFormats::Bgr24, nullptr, bgr24, 6);
  EXPECT_EQ(ToBgra(b24).bgra, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  // A half-transparent palette entry, an opaque one, and an index past the table.
  auto palette = std::make_shared<BitmapPalette>(std::vector<Color>{Color::FromArgb(128, 200, 100, 50), Color::FromRgb(9, 8, 7)});
  const std::vector<uint8_t> indexes = {0, 1, 2};
  auto i8 = BitmapSource::Create(3, 1, 96, 96, PixelFormats::Indexed8, palette, indexes, 3);
  // Color takes alpha, red, green, blue, while the pixels are stored blue first, so (128, 200,
  // 100, 50) comes out as 50, 100, 200, 128. Index 2 has no entry and gives transparent black.
  EXPECT_EQ(ToBgra(i8).bgra, (std::vector<uint8_t>{50, 100, 200, 128, 7, 8, 9, 255, 0, 0, 0, 0}));
  // The first entry is scaled by 128 / 255: 50, 100 and 200 become 25.1, 50.2 and 100.4, rounded
  // to 25, 50 and 100.
  EXPECT_EQ(AsPbgra(i8).bgra, (std::vector<uint8_t>{25, 50, 100, 128, 7, 8, 9, 255, 0, 0, 0, 0}));
  // Bgr24 is refused as a target even when the source already has that format.
  EXPECT_EQ(ThrownKind([&] { FormatConvertedBitmap(b24, PixelFormats::Bgr24, nullptr, 0); }), "NotSupported");
  EXPECT_EQ(ThrownKind([&] { FormatConvertedBitmap(nullptr, PixelFormats::Bgra32, nullptr, 0); }), "Argument");
}

// ---- BMP encoder ----

Pixels Sample(int w, int h) {
  Pixels p;
  p.w = w, p.h = h;
  // Alpha is at least 30, and many colours are larger than their alpha. At (0, 6) green is 78 and
  // alpha 36, so a premultiplied value written by mistake can't match.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.bgra.insert(p.bgra.end(), {uint8_t(x * 9), uint8_t(y * 13), uint8_t(x * y), uint8_t(30 + x * 7 + y)});
  return p;
}

// Bytes are widened to unsigned before shifting, because a byte of 128 or more shifted by 24 would
// not fit a signed int. The vector must reach at least to at + 3.
uint32_t LE32(const std::vector<uint8_t>& v, size_t at) {
  return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

// Each call makes its own encoder, because an encoder can save only once.
std::vector<uint8_t> EncodeBmp(const std::shared_ptr<const BitmapSource>& image) {
  BmpBitmapEncoder encoder;
  encoder.Frames().push_back(BitmapFrame::Create(image));
  std::vector<uint8_t> file;
  encoder.Save(file);
  return file;
}

TEST(BmpEncoder, WritesStraightAlphaThatFfmpegReadsBack) {
  const Pixels source = Sample(13, 7);
  const std::vector<uint8_t> file = EncodeBmp(FromPixels(source, PixelFormats::Bgra32));
  // The headers take 14 + 40 bytes, and 13 * 7 pixels of 4 bytes need no row padding. The
  // assertion also makes sure that the fixed offsets read below exist.
  ASSERT_EQ(file.size(), 54u + 13 * 7 * 4);
  EXPECT_EQ(LE32(file, 10), 54u);        // pixels right after the headers
  EXPECT_EQ(LE32(file, 14), 40u);        // BITMAPINFOHEADER
  EXPECT_EQ(int32_t(LE32(file, 22)), 7); // bottom-up
  EXPECT_EQ(file[28], 32);
  EXPECT_EQ(LE32(file, 30), 0u);         // BI_RGB
  qeltest::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("e.bmp"), file));
  const std::vector<Pixels> back = FfmpegDecode(dir.File("e.bmp"));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(MaxDiff(back[0], source), 0);
  // And our decoder reads it as the same Bgra32 picture.
  auto decoded = BitmapDecoder::Create(file, BitmapCreateOptions::None, BitmapCacheOption::OnLoad)->Frames()[0];
  EXPECT_EQ(decoded->Format(), PixelFormats::Bgra32);
  EXPECT_EQ(MaxDiff(ToBgra(decoded), source), 0);
}

TEST(BmpEncoder, ThePremultipliedFormIsStoredStraight) {
  const Pixels source = Sample(6, 5);
  auto pre = std::make_shared<FormatConvertedBitmap>(FromPixels(source, PixelFormats::Bgra32), PixelFormats::Pbgra32, nullptr, 0);
  const std::vector<uint8_t> file = EncodeBmp(pre);
  auto decoded = BitmapDecoder::Create(file, BitmapCreateOptions::None, BitmapCacheOption::OnLoad)->Frames()[0];
  // The reference is the premultiplied image undone, not the source, because premultiplying loses
  // detail. Blue 9 at alpha 38 becomes 1, and 1 comes back as 7.
  EXPECT_EQ(MaxDiff(ToBgra(decoded), ToBgra(pre)), 0);
}

TEST(BmpEncoder, TheEnginesLoaderReadsItsFiles) {
  const Pixels source = Sample(9, 4);
  const std::vector<uint8_t> file = EncodeBmp(FromPixels(source, PixelFormats::Bgra32));
  // The stream reads straight from the vector, so file must stay alive and unchanged until fclose.
  // The cast is needed because fmemopen takes a plain pointer; the mode is read only.
  FILE* in = fmemopen(const_cast<uint8_t*>(file.data()), file.size(), "rb");
  ASSERT_TRUE(in);
  TVLBitmap loaded(1, 1, 32);
  const bool ok = loaded.LoadFromFile(in);
  // The stream is closed before the assertion, which would return from the test and leave it open.
  std::fclose(in);
  ASSERT_TRUE(ok);
  ASSERT_EQ(loaded.pHeader->biWidth, 9);
  ASSERT_EQ(loaded.pHeader->biHeight, 4);
  // A row is 9 * 4 = 36 bytes, and picture row y sits at row 3 - y of the loaded bits.
  for (int y = 0; y < 4; ++y)  // the engine keeps rows bottom-up
    EXPECT_EQ(0, std::memcmp(loaded.pBits + size_t(3 - y) * 36, source.At(0, y), 36)) << "row " << y;
}

TEST(BmpEncoder, SavesOnceAndOneFrameOnly) {
  auto image = FromPixels(Sample(2, 2), PixelFormats::Bgra32);
  std::vector<uint8_t> out;
  BmpBitmapEncoder none;
  EXPECT_EQ(ThrownKind([&] { none.Save(out); }), "InvalidOperation");
  BmpBitmapEncoder two;
  two.Frames().push_back(BitmapFrame::Create(image));
  two.Frames().push_back(BitmapFrame::Create(image));
  EXPECT_EQ(ThrownKind([&] { two.Save(out); }), "InvalidOperation");
  BmpBitmapEncoder once;
  once.Frames().push_back(BitmapFrame::Create(image));
  EXPECT_EQ(ThrownKind([&] { once.Save(out); }), "none");
  EXPECT_EQ(ThrownKind([&] { once.Save(out); }), "InvalidOperation");
  // The size is one header and 2 * 2 * 4 pixel bytes, so the refused saves have left nothing extra
  // in the array.
  EXPECT_EQ(out.size(), 54u + 16);
}

}  // namespace
