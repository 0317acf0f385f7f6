// Decoding by content: stills made by ffmpeg in every pixel layout its encoders write, compared with ffmpeg's
// own decode; GIF frames and their metadata from files written field by field; BMP layouts ffmpeg does not
// write; BitmapImage from files; and bad data of every kind giving its exception.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/wpf/WpfImaging.h"
#include "platform/win32/Win32Api.h"
#include "tests/platform/wpf/WpfTestUtil.h"
#include "tests/support/Fixtures.h"

using namespace wpftest;

namespace {

// Odd sizes, so that rows need padding in every layout.
const std::string kPicture = "testsrc2=size=38x24,format=rgb24,crop=37:23:0:0";
// The geq filter passes the colours through and gives each pixel an alpha from its position. This
// string is built from kPicture, so it must stay below it: globals in a file are initialised in
// order.
const std::string kPictureWithAlpha = kPicture + ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*7+Y*3'";
// Smooth colours for JPEG: at sharp colour edges libjpeg's and ffmpeg's chroma upsampling differ by design.
// (ffmpeg's gradients source draws other colours on every run, so the ramps are written out.)
const std::string kGradient = "nullsrc=size=38x24,format=rgb24,geq=r='60+X*3':g='40+Y*6':b='200-X*2-Y*2',crop=37:23:0:0";

// No file name is passed, so the decoder is chosen from the bytes alone. PreservePixelFormat
// matters because many tests check the format the file was stored in.
std::shared_ptr<BitmapDecoder> Decode(const std::vector<uint8_t>& data) {
  return BitmapDecoder::Create(data, BitmapCreateOptions::PreservePixelFormat, BitmapCacheOption::OnLoad);
}

// One picture for ffmpeg to write and the format its decoded frame must have. A negative maxDiff
// turns the exact comparison off and makes minPsnr the measure. The graph is a pointer to one of
// the strings above, so cases can share it.
struct StillCase {
  const char* name;
  const char* file;
  const std::string* graph;
  const char* args;
  PixelFormat format;
  int maxDiff;     // largest channel difference from ffmpeg's decode
  double minPsnr;  // for lossy files, instead
};

void PrintTo(const StillCase& c, std::ostream* os) { *os << c.name; }

// Gray and one-bit PNGs carry no colour table and are expected as Bgr24, while the same layouts in
// BMP have a table and stay Indexed8. The 16-bit PNGs may be one level off, as two reductions to 8
// bits can round differently. For the 4-bit BMP fields the largest gap is 0xFF - 0xF0 = 15.
const StillCase kStills[] = {
    {"png_rgb24", "a.png", &kPicture, "-pix_fmt rgb24", PixelFormats::Bgr24, 0, 0},
    {"png_rgba", "b.png", &kPictureWithAlpha, "-pix_fmt rgba", PixelFormats::Bgra32, 0, 0},
    {"png_gray", "c.png", &kPicture, "-pix_fmt gray", PixelFormats::Bgr24, 0, 0},
    {"png_gray_alpha", "d.png", &kPictureWithAlpha, "-pix_fmt ya8", PixelFormats::Bgra32, 0, 0},
    {"png_palette", "e.png", &kPicture, "-pix_fmt pal8", PixelFormats::Indexed8, 0, 0},
    {"png_one_bit", "f.png", &kPicture, "-pix_fmt monob", PixelFormats::Bgr24, 0, 0},
    {"png_rgb_16bit", "g.png", &kPicture, "-pix_fmt rgb48be", PixelFormats::Bgr24, 1, 0},
    {"png_rgba_16bit", "h.png", &kPictureWithAlpha, "-pix_fmt rgba64be", PixelFormats::Bgra32, 1, 0},
    {"png_gray_16bit", "i.png", &kPicture, "-pix_fmt gray16be", PixelFormats::Bgr24, 1, 0},
    // 36.5 dB measured: libjpeg and ffmpeg upsample the halved chroma differently.
    {"jpeg_420", "a.jpg", &kGradient, "-pix_fmt yuvj420p -q:v 2", PixelFormats::Bgr24, -1, 35},
    {"jpeg_444", "b.jpg", &kGradient, "-pix_fmt yuvj444p -q:v 2", PixelFormats::Bgr24, -1, 38},
    {"jpeg_gray", "c.jpg", &kGradient, "-pix_fmt gray -q:v 2", PixelFormats::Bgr24, -1, 38},
    {"bmp_bgra", "a.bmp", &kPictureWithAlpha, "-pix_fmt bgra", PixelFormats::Bgra32, 0, 0},
    {"bmp_bgr24", "b.bmp", &kPicture, "-pix_fmt bgr24", PixelFormats::Bgr24, 0, 0},
    {"bmp_565", "c.bmp", &kPicture, "-pix_fmt rgb565le", PixelFormats::Bgr24, 0, 0},
    {"bmp_555", "d.bmp", &kPicture, "-pix_fmt rgb555le", PixelFormats::Bgr24, 0, 0},
    // ffmpeg widens 4-bit fields by shifting them up; we repeat their bits, so that 0xF is 255.
    {"bmp_444", "e.bmp", &kPicture, "-pix_fmt rgb444le", PixelFormats::Bgr24, 15, 0},
    {"bmp_palette", "f.bmp", &kPicture, "-pix_fmt pal8", PixelFormats::Indexed8, 0, 0},
    {"bmp_gray", "g.bmp", &kPicture, "-pix_fmt gray", PixelFormats::Indexed8, 0, 0},
    {"bmp_one_bit", "h.bmp", &kPicture, "-pix_fmt monob", PixelFormats::Indexed8, 0, 0},
    {"gif_still", "a.gif", &kPicture, "-pix_fmt rgb8", PixelFormats::Indexed8, 0, 0},
};

class StillTest : public testing::TestWithParam<StillCase> {
 protected:
  // The cases share one directory, made before the first and removed after the last. This works
  // because their file names are all different; a new case must not reuse one.
  static void SetUpTestSuite() { dir_ = new qeltest::TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static qeltest::TempDir* dir_;
};
qeltest::TempDir* StillTest::dir_ = nullptr;

TEST_P(StillTest, EqualsFfmpegsDecode) {
  const StillCase& c = GetParam();
  const std::string path = dir_->File(c.file);
  // The test source has no end of its own, so the frame limit is what makes ffmpeg stop after one
  // picture.
  ASSERT_TRUE(FfmpegMake(path, *c.graph, std::string("-frames:v 1 ") + c.args));
  const std::vector<Pixels> reference = FfmpegDecode(path);
  // This must be an assertion that stops the test, since reference[0] is read further down.
  ASSERT_EQ(reference.size(), 1u);

  auto decoder = Decode(Bytes(path));
  ASSERT_EQ(decoder->Frames().size(), 1u);
  const auto& frame = decoder->Frames()[0];
  EXPECT_EQ(frame->Format(), c.format) << frame->Format().Name();
  // The source is made at 38 x 24 and cropped to 37 x 23, so a Bgr24 row has 111 bytes and doesn't
  // end on a multiple of 4.
  EXPECT_EQ(frame->PixelWidth(), 37);
  EXPECT_EQ(frame->PixelHeight(), 23);
  const Pixels ours = ToBgra(frame);
  // Lossless files are held to the worst single channel. JPEG decoders may differ in isolated
  // pixels, so those files are judged by their overall error.
  if (c.maxDiff >= 0) {
    EXPECT_LE(MaxDiff(ours, reference[0]), c.maxDiff);
  } else {
    EXPECT_GE(Psnr(ours, reference[0]), c.minPsnr);
  }
}

INSTANTIATE_TEST_SUITE_P(Stills, StillTest, testing::ValuesIn(kStills),
                         [](const testing::TestParamInfo<StillCase>& i) { return std::string(i.param.name); });

// libpng writes what ffmpeg's encoder cannot: an interlaced file.
std::vector<uint8_t> InterlacedPng(const Pixels& rgbaSource) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands over the file in pieces, and the callback appends each to the vector it gets back
  // through png_get_io_ptr. The vector must therefore outlive the write calls.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, size_t n) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, uint32_t(rgbaSource.w), uint32_t(rgbaSource.h), 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Pixels hold blue first and PNG stores red first. Without this call red and blue would be
  // swapped in the file.
  png_set_bgr(png);
  std::vector<png_bytep> rows;
  // Adam7 goes over the picture in seven passes, so png_write_image needs pointers to all the rows
  // at once and not one row at a time.
  for (int y = 0; y < rgbaSource.h; ++y) rows.push_back(const_cast<uint8_t*>(rgbaSource.At(0, y)));
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(PngDecode, InterlacedRowsComeInDisplayOrder) {
  Pixels source;
  // Neither side is a multiple of 8, the size of an Adam7 block, so the passes end in incomplete
  // blocks at the right and bottom edges.
  source.w = 13, source.h = 11;
  for (int y = 0; y < source.h; ++y)
    for (int x = 0; x < source.w; ++x) source.bgra.insert(source.bgra.end(), {uint8_t(x * 19), uint8_t(y * 23), uint8_t(x ^ y), uint8_t(40 + x * y)});
  auto decoder = Decode(InterlacedPng(source));
  ASSERT_EQ(decoder->Frames().size(), 1u);
  EXPECT_EQ(decoder->Frames()[0]->Format(), PixelFormats::Bgra32);
  EXPECT_EQ(MaxDiff(ToBgra(decoder->Frames()[0]), source), 0);
}

TEST(PngDecode, ResolutionComesFromThePhysChunk) {
  qeltest::TempDir dir;
  ASSERT_TRUE(FfmpegMake(dir.File("r.png"), kPicture, "-frames:v 1 -dpi 300"));
  auto decoder = Decode(Bytes(dir.File("r.png")));
  // PNG stores whole pixels per metre. 300 dpi becomes 11811, which reads back as about 299.9994,
  // hence the tolerance.
  EXPECT_NEAR(decoder->Frames()[0]->DpiX(), 300, 0.01);
  EXPECT_NEAR(decoder->Frames()[0]->DpiY(), 300, 0.01);
  // Width is in units of 1/96 inch, not in pixels: 37 pixels at 300 dpi are 11.84 units.
  EXPECT_NEAR(decoder->Frames()[0]->Width(), 37 * 96.0 / 300, 0.01);
}

// A solid CMYK picture written by libjpeg, with or without the Adobe marker that says the inks are stored
// inverted (as Adobe's programs write them).
std::vector<uint8_t> CmykJpeg(const uint8_t stored[4], bool adobe) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager must be in place before jpeg_create_compress, which may already need it to
  // report a failure.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer makes libjpeg allocate the memory itself. It may move the buffer
  // while it grows, and the caller has to free it.
  jpeg_mem_dest(&c, &buffer, &size);
  // The size and input colour space are set before jpeg_set_defaults, which derives its settings
  // from the colour space.
  c.image_width = 16, c.image_height = 16, c.input_components = 4, c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_CMYK);
  // This has to follow jpeg_set_colorspace, which sets the marker flag itself for CMYK and would
  // undo the choice made here.
  c.write_Adobe_marker = adobe;
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(16 * 4);
  for (int x = 0; x < 16; ++x) std::memcpy(row.data() + x * 4, stored, 4);
  // libjpeg advances next_scanline with every row written. The same row is passed 16 times, which
  // makes the picture solid.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Finishing flushes the last bytes and settles buffer and size, so neither may be read before
  // it.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

TEST(JpegDecode, CmykInksBecomeBgr24WithEitherConvention) {
  // Red 200, green 100, blue 50: inks 55, 155, 205 and no black; inverted, 200, 100, 50 and 255.
  const uint8_t plain[4] = {55, 155, 205, 0}, inverted[4] = {200, 100, 50, 255};
  // Both conventions describe one colour, so the same expected values hold for the two files. A
  // decoder that ignored the marker would turn one of them into its negative.
  for (bool adobe : {false, true}) {
    SCOPED_TRACE(adobe ? "adobe" : "plain");
    auto decoder = Decode(CmykJpeg(adobe ? inverted : plain, adobe));
    const auto& f = decoder->Frames()[0];
    EXPECT_EQ(f->Format(), PixelFormats::Bgr24);
    const Pixels p = ToBgra(f);
    // Pixels are read blue first, so index 2 is red. The picture is solid and one pixel can stand
    // for it; the margin of 3 allows for JPEG's loss.
    EXPECT_NEAR(p.At(7, 7)[2], 200, 3);
    EXPECT_NEAR(p.At(7, 7)[1], 100, 3);
    EXPECT_NEAR(p.At(7, 7)[0], 50, 3);
  }
}

// ---- GIF ----

std::vector<Color> Grays(int n) {
  // Red rises while blue falls and green climbs slowly, so swapped channels show. Entry 1 of 4 is
  // (85, 3, 170). The division needs n to be at least 2.
  std::vector<Color> c;
  for (int i = 0; i < n; ++i) c.push_back(Color::FromRgb(uint8_t(i * 255 / (n - 1)), uint8_t(i * 3), uint8_t(255 - i * 255 / (n - 1))));
  return c;
}

// The modulo keeps the indexes below the table size a frame is meant to use. Adding the row number
// shifts the pattern from row to row: at width 20 and modulo 16, pixel 21 is (147 + 1) % 16 = 4.
std::vector<uint8_t> Ramp(int w, int h, int modulo) {
  std::vector<uint8_t> v;
  for (int i = 0; i < w * h; ++i) v.push_back(uint8_t((i * 7 + i / w) % modulo));
  return v;
}

// A screen of 20 x 10: a full first frame without control block, a partial frame with its own table, a
// delay and a transparent index, and an interlaced frame using indexes past its table.
std::vector<GifFrameSpec> ThreeFrames() {
  GifFrameSpec full{0, 0, 20, 10, false, {}, false, 0, 0, -1, Ramp(20, 10, 16)};
  GifFrameSpec partial{3, 2, 5, 4, false, Grays(4), true, 7, 2, 1, Ramp(5, 4, 4)};
  GifFrameSpec interlaced{1, 0, 7, 10, true, Grays(16), true, 0, 3, -1, Ramp(7, 10, 12)};
  // The frame brings 16 colours but declares 8, while its indexes run up to 11. Indexes 8 to 11
  // therefore point past the table in the file.
  interlaced.declaredColors = 8;
  return {full, partial, interlaced};
}

TEST(GifDecode, FramesHoldTheStoredIndexesAndMetadata) {
  const std::vector<GifFrameSpec> specs = ThreeFrames();
  GifBitmapDecoder decoder(WriteGif(20, 10, Grays(16), specs), BitmapCreateOptions::IgnoreColorProfile,
                           BitmapCacheOption::OnLoad);
  ASSERT_EQ(decoder.Frames().size(), 3u);
  ASSERT_TRUE(decoder.Metadata());
  // The value is compared together with its type, so a width stored as another integer type would
  // fail even with the same number.
  EXPECT_EQ(decoder.Metadata()->GetQuery(u"/logscrdesc/Width"), BitmapMetadata::Value(uint16_t(20)));
  EXPECT_EQ(decoder.Metadata()->GetQuery(u"/logscrdesc/Height"), BitmapMetadata::Value(uint16_t(10)));
  for (size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE(i);
    const GifFrameSpec& s = specs[i];
    const auto& f = decoder.Frames()[i];
    EXPECT_EQ(f->Format(), PixelFormats::Indexed8);
    ASSERT_EQ(f->PixelWidth(), s.width);
    ASSERT_EQ(f->PixelHeight(), s.height);
    // Copying an Indexed8 frame at a stride equal to its width gives the bare indexes, one byte
    // each. For the interlaced frame they match only if its rows have been put back in display
    // order.
    std::vector<uint8_t> indexes(size_t(s.width) * s.height);
    f->CopyPixels(indexes, s.width, 0);
    EXPECT_EQ(indexes, s.indexes);
    const auto& m = f->Metadata();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetQuery(u"/imgdesc/Left"), BitmapMetadata::Value(uint16_t(s.left)));
    EXPECT_EQ(m->GetQuery(u"/imgdesc/Top"), BitmapMetadata::Value(uint16_t(s.top)));
    EXPECT_EQ(m->GetQuery(u"/imgdesc/Width"), BitmapMetadata::Value(uint16_t(s.width)));
    // The odd mix of capitals is deliberate input: query paths must be found whatever their case.
    EXPECT_EQ(m->GetQuery(u"/IMGDESC/height"), BitmapMetadata::Value(uint16_t(s.height)));
    if (s.control) {
      EXPECT_EQ(m->GetQuery(u"/grctlext/Delay"), BitmapMetadata::Value(s.delay));
      EXPECT_EQ(m->GetQuery(u"/grctlext/Disposal"), BitmapMetadata::Value(s.disposal));
    } else {
      // A frame without a control block must not offer default values; the entries have to be
      // missing.
      EXPECT_FALSE(m->ContainsQuery(u"/grctlext/Delay"));
      EXPECT_FALSE(m->ContainsQuery(u"/grctlext/Disposal"));
    }
  }
}

TEST(GifDecode, TransparentIndexAndIndexesPastTheTableAreTransparentBlack) {
  const std::vector<GifFrameSpec> specs = ThreeFrames();
  GifBitmapDecoder decoder(WriteGif(20, 10, Grays(16), specs), BitmapCreateOptions::None, BitmapCacheOption::OnLoad);
  // Frame 0 is skipped because it takes its colours from the global table. Its localColors is
  // empty, and the lookup below would have nothing to index.
  for (size_t i = 1; i < specs.size(); ++i) {
    SCOPED_TRACE(i);
    const GifFrameSpec& s = specs[i];
    const Pixels p = ToBgra(decoder.Frames()[i]);
    for (int k = 0; k < s.width * s.height; ++k) {
      const uint8_t index = s.indexes[size_t(k)];
      const uint8_t* px = p.bgra.data() + size_t(k) * 4;
      // A declared count other than zero overrides the number of colours supplied. The third frame
      // thus counts 8 colours, and the second all 4 of its own.
      const size_t colors = s.declaredColors ? size_t(s.declaredColors) : s.localColors.size();
      // The index is compared as an int, so -1, which stands for no transparent index, can't match
      // a byte.
      const bool clear = int(index) == s.transparentIndex || index >= colors;
      if (clear) {
        // The four bytes joined by OR are zero only if each of them is, so this checks for
        // transparent black and not just for zero alpha.
        EXPECT_EQ(px[0] | px[1] | px[2] | px[3], 0) << "pixel " << k << " index " << int(index);
      } else {
        const Color c = s.localColors[index];
        EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[3]}), (std::vector<int>{c.B, c.G, c.R, 255})) << "pixel " << k;
      }
    }
  }
}

TEST(GifDecode, FfmpegsPartialTransparentFramesComposeToItsDecode) {
  qeltest::TempDir dir;
  const std::string path = dir.File("anim.gif");
  // At 10 frames a second, 0.6 seconds give 6 frames, enough for the minimum of 3 asserted below.
  ASSERT_TRUE(FfmpegMake(path, "testsrc2=size=64x48:rate=10:duration=0.6,format=rgb24,crop=63:47:0:0",
                         "-vf \"split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse\""));
  const std::vector<Pixels> reference = FfmpegDecode(path);
  GifBitmapDecoder decoder(Bytes(path), BitmapCreateOptions::IgnoreColorProfile, BitmapCacheOption::OnLoad);
  ASSERT_EQ(decoder.Frames().size(), reference.size());
  ASSERT_GE(reference.size(), 3u);
  const int sw = std::get<uint16_t>(*decoder.Metadata()->GetQuery(u"/logscrdesc/Width"));
  const int sh = std::get<uint16_t>(*decoder.Metadata()->GetQuery(u"/logscrdesc/Height"));
  ASSERT_EQ(sw, reference[0].w);
  ASSERT_EQ(sh, reference[0].h);
  // ffmpeg writes disposal 1 with frames after the first covering only what changed, unchanged pixels
  // transparent: laying each frame over the last gives ffmpeg's canvas.
  Pixels canvas;
  // The canvas begins as transparent black and is kept from one frame to the next, as disposal 1
  // asks: a frame stays in place under the one that follows.
  canvas.w = sw, canvas.h = sh;
  canvas.bgra.assign(size_t(sw) * sh * 4, 0);
  bool sawPartial = false, sawTransparent = false;
  for (size_t i = 0; i < reference.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& f = decoder.Frames()[i];
    const auto& m = *f->Metadata();
    ASSERT_EQ(m.GetQuery(u"/grctlext/Disposal"), BitmapMetadata::Value(uint8_t(1)));
    const int left = std::get<uint16_t>(*m.GetQuery(u"/imgdesc/Left")), top = std::get<uint16_t>(*m.GetQuery(u"/imgdesc/Top"));
    sawPartial |= f->PixelWidth() < sw || f->PixelHeight() < sh;
    const Pixels p = ToBgra(f);
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x) {
        // A transparent pixel leaves the canvas as it was. Copying it would punch a hole where the
        // earlier frame should show through.
        if (p.At(x, y)[3] == 0) {
          sawTransparent = true;
          continue;
        }
        // The frame's own position is added first. With left = 3 and top = 2, its pixel (0, 0)
        // lands at pixel 2 * sw + 3 of the canvas.
        std::memcpy(canvas.bgra.data() + (size_t(top + y) * sw + left + x) * 4, p.At(x, y), 4);
      }
    EXPECT_EQ(MaxDiff(canvas, reference[i]), 0);
  }
  // These two checks guard the test itself: if ffmpeg wrote only full, opaque frames, the
  // comparison would pass without trying offsets or transparency.
  EXPECT_TRUE(sawPartial);
  EXPECT_TRUE(sawTransparent);
}

TEST(GifDecode, GifWithoutImagesHasNoFrames) {
  // A screen and a colour table with no image is a valid file, so the decoder must return an empty
  // list and still know the screen's size.
  GifBitmapDecoder decoder(WriteGif(8, 8, Grays(2), {}), BitmapCreateOptions::None, BitmapCacheOption::OnLoad);
  EXPECT_TRUE(decoder.Frames().empty());
  EXPECT_EQ(decoder.Metadata()->GetQuery(u"/logscrdesc/Width"), BitmapMetadata::Value(uint16_t(8)));
}

TEST(GifDecode, FrameWithoutAnyColourTableIsTransparent) {
  GifFrameSpec f{0, 0, 3, 2, false, {}, false, 0, 0, -1, {0, 1, 2, 3, 4, 5}};
  std::vector<uint8_t> gif = WriteGif(3, 2, Grays(8), {f});
  // Drop the global table (flag and 8 entries), keeping the pixels' 3-bit codes.
  gif[10] &= 0x7F;
  // The table starts after the 6-byte signature and 7-byte screen descriptor, and 8 colours of 3
  // bytes make 24. Clearing the flag alone would leave these bytes to be read as the next block.
  gif.erase(gif.begin() + 13, gif.begin() + 13 + 24);
  GifBitmapDecoder decoder(gif, BitmapCreateOptions::None, BitmapCacheOption::OnLoad);
  ASSERT_EQ(decoder.Frames().size(), 1u);
  std::vector<uint8_t> indexes(6);
  decoder.Frames()[0]->CopyPixels(indexes, 3, 0);
  // Losing the colours must not touch the indexes. They are read back unchanged, while all 6
  // pixels convert to 4 zero bytes each.
  EXPECT_EQ(indexes, f.indexes);
  EXPECT_EQ(ToBgra(decoder.Frames()[0]).bgra, std::vector<uint8_t>(24, 0));
}

// ---- BMP layouts ffmpeg's encoder does not write (ffmpeg's decoder reads them all) ----

struct BmpCase {
  const char* name;
  BmpSpec spec;
  PixelFormat format;
  // When this is false, the layouts test checks just the format and the size, and the pixels
  // aren't compared with ffmpeg's.
  bool ffmpegReads;
};

// Bytes from rowBytes up to the stride stay zero as padding. Rows(15, 3, 16) is 5 pixels of 3
// bytes and one padding byte, three times. Larger values wrap at 256.
std::vector<uint8_t> Rows(int rowBytes, int rows, int stride) {
  std::vector<uint8_t> v(size_t(stride) * rows, 0);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < rowBytes; ++x) v[size_t(y) * stride + x] = uint8_t(x * 37 + y * 11 + 5);
  return v;
}

// An entry has 3 bytes under the old 12-byte header and 4 under the later ones, where the fourth
// is a reserved zero.
std::vector<uint8_t> Palette(int n, int entry) {
  std::vector<uint8_t> v;
  for (int i = 0; i < n; ++i) {
    v.insert(v.end(), {uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 5)});
    if (entry == 4) v.push_back(0);
  }
  return v;
}

// The rows are taken by value, so the caller's data stays as it is. Stepping by 4 from byte 3 fits
// only 32-bit rows, which have no padding.
std::vector<uint8_t> WithAlpha(std::vector<uint8_t> rows, uint8_t alpha) {
  for (size_t i = 3; i < rows.size(); i += 4) rows[i] = alpha;
  return rows;
}

// A negative height means that rows are stored from the top down. 32-bit pixels whose fourth bytes
// are all zero, or that have no alpha mask, read as Bgr32; taken as alpha, those zeros would make
// the picture invisible. With an alpha mask the format is Bgra32. The order counts: a test below
// picks the palette case by its position.
const BmpCase kBmps[] = {
    {"top_down_24bit", {40, 5, -3, 24, 0, {}, {}, 0, Rows(15, 3, 16)}, PixelFormats::Bgr24, true},
    {"four_bit", {40, 7, 3, 4, 0, {}, Palette(16, 4), 0, Rows(4, 3, 4)}, PixelFormats::Indexed8, true},
    {"os2_core_8bit", {12, 5, 2, 8, 0, {}, Palette(256, 3), 0, Rows(5, 2, 8)}, PixelFormats::Indexed8, true},
    {"used_colours_only", {40, 4, 2, 8, 0, {}, Palette(16, 4), 16, [] {
                             // The two rows become 5, 2, 19, 16 and 16, 13, 10, 7, so both have
                             // indexes inside the 16-colour table and at least one past it.
                             auto r = Rows(4, 2, 4);
                             for (auto& b : r) b %= 20;  // 16 to 19 are past the table
                             return r;
                           }()},
     PixelFormats::Indexed8, false},
    {"alpha_all_zero", {40, 3, 2, 32, 0, {}, {}, 0, WithAlpha(Rows(12, 2, 12), 0)}, PixelFormats::Bgr32, true},
    {"bitfields_32bit", {40, 3, 2, 32, 3, {0xFF0000, 0xFF00, 0xFF}, {}, 0, Rows(12, 2, 12)}, PixelFormats::Bgr32, true},
    {"alpha_bitfields_v4", {108, 3, 2, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {}, 0, Rows(12, 2, 12)},
     PixelFormats::Bgra32, true},
    {"argb4444_v3", {56, 3, 2, 16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}, {}, 0, Rows(6, 2, 8)}, PixelFormats::Bgra32, false},
    {"last_row_unpadded", {40, 3, 2, 24, 0, {}, {}, 0, [] {
                             auto r = Rows(9, 2, 12);
                             // The second row loses its 3 padding bytes and ends with its last
                             // pixel. A decoder that asks for stride * height = 24 bytes would
                             // reject the 21 given.
                             r.resize(12 + 9);
                             return r;
                           }()},
     PixelFormats::Bgr24, false},
};

TEST(BmpDecode, LayoutsDecodeAsFfmpegDoes) {
  qeltest::TempDir dir;
  for (const BmpCase& c : kBmps) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = WriteBmp(c.spec);
    auto decoder = Decode(file);
    ASSERT_EQ(decoder->Frames().size(), 1u);
    const auto& f = decoder->Frames()[0];
    EXPECT_EQ(f->Format(), c.format) << f->Format().Name();
    EXPECT_EQ(f->PixelWidth(), c.spec.width);
    EXPECT_EQ(f->PixelHeight(), std::abs(c.spec.height));
    if (!c.ffmpegReads) continue;
    // ffmpeg needs a file on disk, so each case is written under its own name into the shared
    // directory.
    const std::string path = dir.File(std::string(c.name) + ".bmp");
    ASSERT_TRUE(WriteFile(path, file));
    const std::vector<Pixels> reference = FfmpegDecode(path);
    ASSERT_EQ(reference.size(), 1u);
    EXPECT_EQ(MaxDiff(ToBgra(f), reference[0]), 0);
  }
}

TEST(BmpDecode, UsedColoursOnlyAndIndexesPastThemAreTransparentBlack) {
  // Entry 3 is the used_colours_only case. Inserting another case before it would make this test
  // check the wrong file.
  const BmpCase& c = kBmps[3];
  auto decoder = Decode(WriteBmp(c.spec));
  const auto& f = decoder->Frames()[0];
  // The header's count of used colours sets the palette size, not the 256 that 8-bit pixels could
  // address.
  ASSERT_EQ(f->Palette()->Colors().size(), 16u);
  const Pixels p = ToBgra(f);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      const uint8_t index = c.spec.rows[size_t(1 - y) * 4 + x];  // stored bottom-up
      const uint8_t* px = p.At(x, y);
      // An index past the table must clear all four channels, while one inside it must come out
      // opaque.
      if (index >= 16)
        EXPECT_EQ(px[0] | px[1] | px[2] | px[3], 0);
      else
        EXPECT_EQ(px[3], 255);
    }
}

TEST(BmpDecode, FourBitFieldsWidenByRepeatingTheirBits) {
  // 0x0F00 red 0xF, green 0x8, blue 0x1, alpha 0x7 -> 255, 0x88, 0x11, 0x77.
  BmpSpec s{56, 1, 1, 16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}, {}, 0, {0x81, 0x7F, 0, 0}};
  // The bytes 0x81, 0x7F are little-endian for 0x7F81, which the masks split into alpha 7, red
  // 0xF, green 8 and blue 1. Repeating a digit multiplies it by 0x11, so 8 becomes 0x88.
  const Pixels p = ToBgra(Decode(WriteBmp(s))->Frames()[0]);
  EXPECT_EQ((std::vector<int>{p.bgra[0], p.bgra[1], p.bgra[2], p.bgra[3]}), (std::vector<int>{0x11, 0x88, 0xFF, 0x77}));
}

// ---- BitmapImage ----

TEST(BitmapImageLoad, ReadsTheFileWhollyInItsOwnFormat) {
  qeltest::TempDir dir;
  const std::string path = dir.File("still.png");
  ASSERT_TRUE(FfmpegMake(path, kPictureWithAlpha, "-frames:v 1 -pix_fmt rgba"));
  const std::vector<Pixels> reference = FfmpegDecode(path);
  ASSERT_EQ(reference.size(), 1u);
  auto image = std::make_shared<BitmapImage>();
  // The setters work only between BeginInit and EndInit; a test further down checks that they are
  // refused outside it.
  image->BeginInit();
  image->SetUriSource(Utf8ToUtf16(path));
  image->SetCacheOption(BitmapCacheOption::OnLoad);
  image->SetCreateOptions(BitmapCreateOptions::PreservePixelFormat | BitmapCreateOptions::IgnoreImageCache);
  // With OnLoad the file has been read in full when this returns. Deleting it on the next line
  // would otherwise break the pixel reads that follow.
  image->EndInit();
  ASSERT_EQ(::unlink(path.c_str()), 0);  // the pixels are all in memory by now
  EXPECT_EQ(image->Format(), PixelFormats::Bgra32);
  EXPECT_EQ(MaxDiff(ToBgra(image), reference[0]), 0);
}

TEST(BitmapImageLoad, ConstructorFromPathGivesTheFirstGifFrame) {
  qeltest::TempDir dir;
  const std::vector<GifFrameSpec> specs = ThreeFrames();
  ASSERT_TRUE(WriteFile(dir.File("x.gif"), WriteGif(20, 10, Grays(16), specs)));
  auto image = std::make_shared<BitmapImage>(Utf8ToUtf16(dir.File("x.gif")));
  EXPECT_EQ(image->Format(), PixelFormats::Indexed8);
  // The first frame covers the whole 20 x 10 screen, hence 200 bytes of one index each.
  std::vector<uint8_t> indexes(200);
  image->CopyPixels(indexes, 20, 0);
  EXPECT_EQ(indexes, specs[0].indexes);
}

struct LoadFailure {
  const char* name;
  // The function builds the file if the case needs one and returns the path to load. Lambdas
  // without captures convert to this pointer type.
  std::string (*path)(const qeltest::TempDir&);
  const char* kind;
};

// NotSupported means that no decoder knows the content, which includes an empty file, as it has no
// signature. FileFormat means that the type was recognised but the data is broken. A missing file
// and a missing folder are also told apart.
const LoadFailure kLoadFailures[] = {
    {"missing_file", [](const qeltest::TempDir& d) { return d.File("none.png"); }, "FileNotFound"},
    {"missing_folder", [](const qeltest::TempDir& d) { return d.File("none/x.png"); }, "DirectoryNotFound"},
    {"a_folder", [](const qeltest::TempDir& d) { return d.Path(); }, "UnauthorizedAccess"},
    {"not_an_image",
     [](const qeltest::TempDir& d) {
       WriteFile(d.File("t.png"), {'h', 'e', 'l', 'l', 'o'});
       return d.File("t.png");
     },
     "NotSupported"},
    {"cut_png",
     [](const qeltest::TempDir& d) {
       FfmpegMake(d.File("c.png"), kPicture, "-frames:v 1");
       std::vector<uint8_t> b = Bytes(d.File("c.png"));
       // Half the file keeps the PNG signature, so it is still recognised as PNG and then fails
       // for want of data.
       b.resize(b.size() / 2);
       WriteFile(d.File("c.png"), b);
       return d.File("c.png");
     },
     "FileFormat"},
    {"empty_file",
     [](const qeltest::TempDir& d) {
       WriteFile(d.File("e.bmp"), {});
       return d.File("e.bmp");
     },
     "NotSupported"},
};

TEST(BitmapImageLoad, FailuresThrowTheirExceptions) {
  for (const LoadFailure& c : kLoadFailures) {
    SCOPED_TRACE(c.name);
    // Each case gets a new directory that lives until the end of the loop body, so the file is
    // still there when BitmapImage opens it.
    qeltest::TempDir dir;
    const std::u16string path = Utf8ToUtf16(c.path(dir));
    EXPECT_EQ(ThrownKind([&] { BitmapImage image(path); }), c.kind);
  }
  // The explicit length of 12 carries the null character into the string. Without it the path
  // would end at "/tmp/a", and the test would only be looking for a missing file.
  EXPECT_EQ(ThrownKind([&] { BitmapImage image(std::u16string(u"/tmp/a\0b.png", 12)); }), "Argument");
}

TEST(BitmapImageLoad, InitialisationOutOfOrderIsRefused) {
  EXPECT_EQ(ThrownKind([] { BitmapImage().EndInit(); }), "InvalidOperation");
  EXPECT_EQ(ThrownKind([] { BitmapImage().SetUriSource(u"/x.png"); }), "InvalidOperation");
  EXPECT_EQ(ThrownKind([] {
              BitmapImage b;
              b.BeginInit();
              b.BeginInit();
            }),
            "InvalidOperation");
  // The order of calls is right here, but no source was set, so EndInit has nothing to load.
  EXPECT_EQ(ThrownKind([] {
              BitmapImage b;
              b.BeginInit();
              b.EndInit();
            }),
            "InvalidOperation");
}

// ---- bad data ----

uint32_t Crc32(const uint8_t* p, size_t n) {
  // This is the checksum PNG uses: it starts with all ones, takes the lowest bit first and inverts
  // the result.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
  // The smaller of the two sizes is used because resize would otherwise lengthen the data with
  // zeros.
  v.resize(std::min(n, v.size()));
  return v;
}

std::vector<uint8_t> Patched(std::vector<uint8_t> v, size_t at, std::vector<uint8_t> bytes) {
  // Bytes that would land past the end are dropped, so patching can change a file but never
  // lengthen it.
  for (size_t i = 0; i < bytes.size() && at + i < v.size(); ++i) v[at + i] = bytes[i];
  return v;
}

// A maker for damaged data and the exception it must cause. The directory it receives is for
// makers that run ffmpeg; the others build their bytes in memory.
struct BadData {
  const char* name;
  std::vector<uint8_t> (*make)(const qeltest::TempDir&);
  const char* kind;
  bool gifDecoder = false;  // through GifBitmapDecoder rather than by content
};

std::vector<uint8_t> Made(const qeltest::TempDir& d, const char* file, const std::string& graph, const char* args) {
  FfmpegMake(d.File(file), graph, std::string("-frames:v 1 ") + args);
  return Bytes(d.File(file));
}

// The file is built anew on each call, so a case can cut it without affecting another.
std::vector<uint8_t> Gif3() { return WriteGif(20, 10, Grays(16), ThreeFrames()); }

// Most cases start from a good file and damage one spot, so the type is still recognised and the
// fault is met further in. PNG keeps its header checksum at byte 29: 8 of signature, 4 of length,
// 4 of type and 13 of data. In BMP, byte 10 holds the offset of the pixels, 18 the width and 30
// the compression. The text case differs from a GIF signature in one digit, so it is not a GIF at
// all.
const BadData kBadData[] = {
    {"empty", [](const qeltest::TempDir&) { return std::vector<uint8_t>{}; }, "NotSupported"},
    {"text", [](const qeltest::TempDir&) { return std::vector<uint8_t>{'G', 'I', 'F', '8', '8', 'a'}; }, "NotSupported"},
    {"png_signature_only", [](const qeltest::TempDir& d) { return Cut(Made(d, "a.png", kPicture, ""), 8); }, "FileFormat"},
    {"png_cut_in_data", [](const qeltest::TempDir& d) { auto v = Made(d, "a.png", kPicture, ""); return Cut(v, v.size() - 40); }, "FileFormat"},
    {"png_header_crc", [](const qeltest::TempDir& d) { return Patched(Made(d, "a.png", kPicture, ""), 29, {0, 0, 0, 0}); }, "FileFormat"},
    {"png_huge_header",
     [](const qeltest::TempDir& d) {
       // 30000 x 30000 declared (CRC fixed up) over the data of a 37 x 23 picture.
       auto v = Made(d, "a.png", kPicture, "");
       // PNG numbers are stored high byte first, and 0x7530 is 30000. Width and height sit side by
       // side from byte 16.
       v = Patched(v, 16, {0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30});
       // The checksum covers the chunk's type and data, 4 + 13 bytes from byte 12. Without the new
       // value the file would fail on its checksum, as in the case above, and never reach the
       // size.
       const uint32_t crc = Crc32(v.data() + 12, 17);
       return Patched(v, 29, {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
     },
     "FileFormat"},
    {"jpeg_start_only", [](const qeltest::TempDir&) { return std::vector<uint8_t>{0xFF, 0xD8, 0xFF}; }, "FileFormat"},
    {"jpeg_cut", [](const qeltest::TempDir& d) { auto v = Made(d, "a.jpg", kPicture, ""); return Cut(v, v.size() / 2); }, "FileFormat"},
    {"bmp_header_only", [](const qeltest::TempDir& d) { return Cut(Made(d, "a.bmp", kPicture, "-pix_fmt bgr24"), 30); }, "FileFormat"},
    {"bmp_cut_pixels", [](const qeltest::TempDir& d) { auto v = Made(d, "a.bmp", kPicture, "-pix_fmt bgr24"); return Cut(v, v.size() - 100); }, "FileFormat"},
    {"bmp_zero_width", [](const qeltest::TempDir& d) { return Patched(Made(d, "a.bmp", kPicture, "-pix_fmt bgr24"), 18, {0, 0, 0, 0}); }, "FileFormat"},
    {"bmp_huge", [](const qeltest::TempDir& d) { return Patched(Made(d, "a.bmp", kPicture, "-pix_fmt bgra"), 18, {0, 0, 1, 0, 0, 0, 1, 0}); }, "FileFormat"},
    {"bmp_offset_past_end", [](const qeltest::TempDir& d) { return Patched(Made(d, "a.bmp", kPicture, "-pix_fmt bgr24"), 10, {0, 0, 0, 1}); }, "FileFormat"},
    {"bmp_run_length", [](const qeltest::TempDir& d) { return Patched(Made(d, "a.bmp", kPicture, "-pix_fmt pal8"), 30, {1}); }, "NotSupported"},
    {"bmp_header_too_short_for_masks", [](const qeltest::TempDir&) { return WriteBmp({46, 1, 1, 16, 3, {}, {}, 0, {1, 2, 0, 0}}); }, "FileFormat"},
    {"bmp_mask_with_gaps", [](const qeltest::TempDir&) { return WriteBmp({40, 1, 1, 16, 3, {0x0F0F, 0x00F0, 0x0000}, {}, 0, {1, 2, 0, 0}}); }, "FileFormat"},
    {"gif_header_only", [](const qeltest::TempDir&) { return Cut(Gif3(), 6); }, "FileFormat"},
    {"gif_cut_in_pixels", [](const qeltest::TempDir&) { auto v = Gif3(); return Cut(v, v.size() - 20); }, "FileFormat"},
    {"gif_no_trailer", [](const qeltest::TempDir&) { auto v = Gif3(); return Cut(v, v.size() - 1); }, "FileFormat"},
    {"gif_huge_frame",
     [](const qeltest::TempDir&) {
       GifFrameSpec f{0, 0, 2, 2, false, {}, false, 0, 0, -1, {0, 1, 1, 0}};
       // The frame has no control block, so its descriptor comes straight after the table, at 13 +
       // 6 = 19. One marker byte and 2 bytes each for left and top come before the width, hence 19
       // + 5.
       auto v = WriteGif(2, 2, Grays(2), {f});
       // The image descriptor follows the 13-byte screen and the 6-byte table: width and height all ones.
       return Patched(v, 19 + 5, {0xFF, 0xFF, 0xFF, 0xFF});
     },
     "FileFormat"},
    {"gif_control_block_of_3_bytes",
     [](const qeltest::TempDir&) {
       GifFrameSpec f{0, 0, 2, 2, false, {}, true, 5, 0, -1, {0, 1, 1, 0}};
       auto v = WriteGif(2, 2, Grays(2), {f});
       // A control block opens with two marker bytes and then its length, which is 4 in a valid
       // file. Here it claims 3.
       return Patched(v, 19 + 2, {3});
     },
     "FileFormat"},
    {"gif_decoder_on_png", [](const qeltest::TempDir& d) { return Made(d, "a.png", kPicture, ""); }, "NotSupported", true},
};

TEST(BadData, GivesItsExceptionAndNoFrames) {
  for (const BadData& c : kBadData) {
    SCOPED_TRACE(c.name);
    qeltest::TempDir dir;
    // The data is made outside ThrownKind, so a failure while making it can't be mistaken for the
    // decoder's exception.
    const std::vector<uint8_t> data = c.make(dir);
    std::string message;
    const std::string kind = ThrownKind([&] {
      try {
        // Chosen by content, a good PNG would simply decode. Only the GIF decoder called directly
        // has a reason to refuse it.
        if (c.gifDecoder)
          GifBitmapDecoder(data, BitmapCreateOptions::None, BitmapCacheOption::OnLoad);
        else
          Decode(data);
      } catch (const System::Exception& e) {
        message = e.what();
        // A bare throw passes on the same exception with its real type, which ThrownKind needs to
        // name the kind.
        throw;
      }
    });
    EXPECT_EQ(kind, c.kind) << message;
    // Every failure must carry a text. The message also stays empty if nothing was thrown, so this
    // fails in that case too.
    EXPECT_FALSE(message.empty());
  }
}

}  // namespace
