// The animated GIF encoder: frame slots on a centisecond clock, the loop block, upright pictures,
// write failures that reach the result, and the file as ffmpeg decodes it, the same pictures as
// its frames written whole.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "export/encoders/QelGifEncoder.h"
#include "platform/win32/Win32Api.h"
#include "tests/platform/gdiplus/GifWholeFrames.h"
#include "tests/support/Fixtures.h"

namespace {

// A bottom-up B, G, R, A picture as the export driver hands it over; colour(x, yFromTop).
struct TPicture {
  // The stride is the row's bytes rounded up to a multiple of 64: 8 pixels are 32 bytes and take
  // 64, 97 pixels are 388 and take 448. It must stay declared before px, whose initializer reads
  // it.
  uint32_t w, h, stride;
  std::vector<uint8_t> px;
  template <typename F>
  TPicture(uint32_t w_, uint32_t h_, F colour) : w(w_), h(h_), stride((w_ * 4 + 63) / 64 * 64), px(size_t(stride) * h_) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        // Colours are packed as 0xRRGGBB with blue in the low byte, so 0xff0000 is red. Bits above
        // 23 are dropped, since the fourth byte is set to 255.
        uint32_t c = colour(x, y);
        uint8_t* p = px.data() + size_t(h - 1 - y) * stride + 4 * x;
        p[0] = uint8_t(c);
        p[1] = uint8_t(c >> 8);
        p[2] = uint8_t(c >> 16);
        p[3] = 255;
      }
  }
  // Counts the row padding too, because it is the size of the whole buffer.
  uint32_t Size() const { return uint32_t(px.size()); }
};

TPicture Solid(uint32_t w, uint32_t h, uint32_t bgr) {
  return TPicture(w, h, [bgr](uint32_t, uint32_t) { return bgr; });
}

TQelEncoderParams Params(const std::u16string& file, uint32_t w, uint32_t h, uint32_t fps, uint64_t durationMs,
                         bool looped = false) {
  TQelEncoderParams p;
  p.wsFileName = file;
  p.ui32Width = w;
  p.ui32Height = h;
  p.ui32FPS = fps;
  p.ui32Quality = 2;
  p.bLooped = looped;
  p.ui64VideoDurationMs = durationMs;
  return p;
}

// What giflib reads back from a file. Delays are in centiseconds, with -1 for a frame that has no
// graphics control block. Each rgb entry holds just the rectangle stored for that frame, which can
// be smaller than the canvas.
struct TGif {
  bool ok = false;
  int frames = 0;
  std::vector<int> delays;
  bool loopBlock = false;
  std::vector<std::vector<uint8_t>> rgb;  // top-down
  int TotalCs() const {
    int t = 0;
    for (int d : delays) t += d;
    return t;
  }
};

// Leaves ok false when the file can't be opened or parsed, so callers assert ok before they index
// into the frames.
TGif ReadGif(const std::string& path) {
  TGif out;
  int err = 0;
  GifFileType* g = DGifOpenFileName(path.c_str(), &err);
  if (g == nullptr) return out;
  if (DGifSlurp(g) == GIF_OK) {
    out.ok = true;
    out.frames = g->ImageCount;
    for (int i = 0; i < g->ImageCount; ++i) {
      GraphicsControlBlock gcb{};
      out.delays.push_back(DGifSavedExtensionToGCB(g, i, &gcb) == GIF_OK ? gcb.DelayTime : -1);
      const SavedImage& im = g->SavedImages[i];
      // The loop marker is an application extension whose 11-byte identifier is NETSCAPE2.0.
      // giflib keeps extensions with the image they precede, so each image's list is searched.
      for (int e = 0; e < im.ExtensionBlockCount; ++e)
        if (im.ExtensionBlocks[e].Function == APPLICATION_EXT_FUNC_CODE && im.ExtensionBlocks[e].ByteCount == 11 &&
            std::memcmp(im.ExtensionBlocks[e].Bytes, "NETSCAPE2.0", 11) == 0)
          out.loopBlock = true;
      // A frame's own palette takes precedence over the file's global one, as the GIF format
      // demands.
      const ColorMapObject* map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : g->SColorMap;
      std::vector<uint8_t> rgb;
      for (int p = 0; p < im.ImageDesc.Width * im.ImageDesc.Height; ++p) {
        const GifColorType& c = map->Colors[im.RasterBits[p]];
        rgb.insert(rgb.end(), {c.Red, c.Green, c.Blue});
      }
      out.rgb.push_back(std::move(rgb));
    }
  }
  DGifCloseFile(g, &err);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(QelGifEncoder, FrameSlotsAreWholeCentiseconds) {
  struct {
    // The expected delay is 1000 / fps rounded to the nearest 10 ms, as GIF counts in
    // centiseconds: 33.3 gives 30, 16.7 gives 20 and 66.7 gives 70. It does not fall below 10 for
    // a valid rate, so 1000 fps also gives 10, while a rate of 0 gives 0.
    uint32_t fps, delayMs;
  } cases[] = {{30, 30}, {25, 40}, {60, 20}, {24, 40}, {15, 70}, {10, 100}, {1, 1000}, {100, 10}, {1000, 10}, {0, 0}};
  for (auto& c : cases) EXPECT_EQ(TQelGifEncoder::FrameDelayMsFor(c.fps), c.delayMs) << c.fps << " fps";
}

TEST(QelGifEncoder, BadSettingsAreRefusedAtInit) {
  qeltest::TempDir dir;
  struct {
    const char* what;
    uint32_t w, h, fps;
  } cases[] = {{"zero frame rate", 32, 32, 0},
               {"negative frame rate", 32, 32, uint32_t(-30)},
               {"above 1000 fps", 32, 32, 1001},
               {"zero width", 0, 32, 30},
               {"zero height", 32, 0, 30}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TQelGifEncoder enc;
    EXPECT_FALSE(enc.Init(Params(dir.FileW("bad.gif"), c.w, c.h, c.fps, 1000)));
    TPicture pic = Solid(32, 32, 0xff0000);
    // An encoder whose Init failed must refuse a picture that is valid in itself, and must not
    // create the file. The cases share one file name, so a single check after the loop covers
    // them.
    EXPECT_FALSE(enc.AddVideoFrame(0, pic.px.data(), pic.Size(), pic.stride, 32, true));
  }
  EXPECT_FALSE(Exists(dir.File("bad.gif")));
}

TEST(QelGifEncoder, PicturesAtZeroAndHundredMsAtThirtyFps) {
  qeltest::TempDir dir;
  {
    TQelGifEncoder enc;
    ASSERT_TRUE(enc.Init(Params(dir.FileW("a.gif"), 32, 24, 30, 133)));
    EXPECT_EQ(enc.ui32FrameDelayMs, 30u);
    TPicture red = Solid(32, 24, 0xff0000), blue = Solid(32, 24, 0x0000ff);
    EXPECT_TRUE(enc.AddVideoFrame(0, red.px.data(), red.Size(), red.stride, 24, true));
    EXPECT_EQ(enc.ui64WrittenTimeMs, 30);
    EXPECT_TRUE(enc.AddVideoFrame(100, blue.px.data(), blue.Size(), blue.stride, 24, true));
    // ui64WrittenTimeMs is where the next free slot starts. A picture fills the slots that start
    // no later than its own time: 30, 60 and 90 are within 100, so three are written and the clock
    // stops at 120.
    EXPECT_EQ(enc.ui64WrittenTimeMs, 120);
    EXPECT_TRUE(enc.Finish());
  }
  TGif g = ReadGif(dir.File("a.gif"));
  ASSERT_TRUE(g.ok);
  ASSERT_EQ(g.frames, 4);  // slot 0 the first picture, slots 30, 60 and 90 the second
  EXPECT_EQ(g.delays, (std::vector<int>{3, 3, 3, 3}));
  EXPECT_EQ(g.rgb[0][0], 255);
  EXPECT_EQ(g.rgb[0][2], 0);
  // Index 2 is the blue byte of the first stored pixel, which exists even in a frame of one pixel.
  for (int f = 1; f < 4; ++f) EXPECT_EQ(g.rgb[f][2], 255) << f;
  EXPECT_EQ(g.rgb[1].size(), size_t(32 * 24 * 3));
  // The repeats leave the picture in place and write a single unchanged pixel.
  EXPECT_EQ(g.rgb[2].size(), size_t(3));
  EXPECT_EQ(g.rgb[3].size(), size_t(3));
  EXPECT_FALSE(g.loopBlock);
}

TEST(QelGifEncoder, GifLastsAsLongAsItsSource) {
  // Three seconds of an ordinary source at each frame rate, the movie's duration one frame short of
  // the pictures so that the delay table is passed too.
  for (uint32_t fps : {30u, 60u, 24u, 25u, 15u}) {
    SCOPED_TRACE(testing::Message() << fps << " fps");
    qeltest::TempDir dir;
    const int pictures = int(3 * fps);
    {
      TQelGifEncoder enc;
      // At 30 fps this gives 90 pictures and a duration of 1000 x 88 / 30 = 2933 ms, while the
      // last picture arrives at 2966 ms.
      ASSERT_TRUE(enc.Init(Params(dir.FileW("d.gif"), 16, 16, fps, uint64_t(1000 * (pictures - 2) / fps))));
      for (int k = 0; k < pictures; ++k) {
        // Black and green alternate, so neighbouring pictures differ over their whole area.
        TPicture pic = Solid(16, 16, k % 2 ? 0x00ff00 : 0x000000);
        ASSERT_TRUE(enc.AddVideoFrame(uint64_t(k) * 1000 / fps, pic.px.data(), pic.Size(), pic.stride, 16, true));
      }
      ASSERT_TRUE(enc.Finish());
    }
    TGif g = ReadGif(dir.File("d.gif"));
    ASSERT_TRUE(g.ok);
    const int cs = int(TQelGifEncoder::FrameDelayMsFor(fps) / 10);
    for (int d : g.delays) ASSERT_EQ(d, cs);
    // The last picture starts at (pictures - 1) / fps and lasts up to one slot.
    const double sourceCs = 100.0 * pictures / fps;
    std::printf("[ measured ] %u fps: %d pictures -> %d GIF frames of %d cs, %d cs against %.1f cs of source\n", fps,
                pictures, g.frames, cs, g.TotalCs(), sourceCs);
    // The tolerance is one slot plus one source frame. At 30 fps the last picture comes at 2966 ms
    // and the last slot within that starts at 2940, which makes 99 frames of 3 cs: 297 against
    // 300, with 6.3 allowed.
    EXPECT_LE(std::fabs(g.TotalCs() - sourceCs), cs + 100.0 / fps);
  }
}

TEST(QelGifEncoder, LoopBlockExactlyWhenLooped) {
  for (bool looped : {false, true}) {
    qeltest::TempDir dir;
    {
      TQelGifEncoder enc;
      ASSERT_TRUE(enc.Init(Params(dir.FileW("l.gif"), 8, 8, 25, 80, looped)));
      TPicture pic = Solid(8, 8, 0x336699);
      ASSERT_TRUE(enc.AddVideoFrame(0, pic.px.data(), pic.Size(), pic.stride, 8, true));
      // The same picture at the next slot must still become a frame of its own; dropping it as
      // unchanged would shorten the animation.
      ASSERT_TRUE(enc.AddVideoFrame(40, pic.px.data(), pic.Size(), pic.stride, 8, true));
    }  // the destructor completes the file
    TGif g = ReadGif(dir.File("l.gif"));
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.frames, 2);
    EXPECT_EQ(g.loopBlock, looped);
  }
}

TEST(QelGifEncoder, PicturesComeOutUpright) {
  // Top half red, bottom half blue, as seen; rows arrive bottom-up.
  TPicture pic(8, 8, [](uint32_t, uint32_t y) { return y < 4 ? 0xff0000u : 0x0000ffu; });
  // Without the flip the first row in memory becomes the top of the GIF. That row is the bottom of
  // the picture, so blue appears on top.
  for (bool flip : {true, false}) {
    qeltest::TempDir dir;
    {
      TQelGifEncoder enc;
      ASSERT_TRUE(enc.Init(Params(dir.FileW("u.gif"), 8, 8, 25, 40)));
      ASSERT_TRUE(enc.AddVideoFrame(0, pic.px.data(), pic.Size(), pic.stride, 8, flip));
      ASSERT_TRUE(enc.Finish());
    }
    TGif g = ReadGif(dir.File("u.gif"));
    ASSERT_TRUE(g.ok);
    const uint8_t* top = &g.rgb[0][0];
    EXPECT_EQ(top[0], flip ? 255 : 0) << "red on top only when flipped";
    EXPECT_EQ(top[2], flip ? 0 : 255);
  }
}

TEST(QelGifEncoder, EarlyPicturesAreSkippedAndNoPicturesWriteNoFile) {
  qeltest::TempDir dir;
  {
    TQelGifEncoder enc;
    ASSERT_TRUE(enc.Init(Params(dir.FileW("s.gif"), 8, 8, 30, 100)));
    TPicture a = Solid(8, 8, 0xff0000), b = Solid(8, 8, 0x00ff00);
    EXPECT_TRUE(enc.AddVideoFrame(0, a.px.data(), a.Size(), a.stride, 8, true));
    EXPECT_TRUE(enc.AddVideoFrame(10, b.px.data(), b.Size(), b.stride, 8, true));  // before slot 30
    // GIF carries no sound, but the call must still return true: the driver's transition writer
    // takes a refused audio block as a failure and stops.
    EXPECT_TRUE(enc.AddAudioData(0, a.px.data(), 16));
    EXPECT_TRUE(enc.Finish());
  }
  TGif g = ReadGif(dir.File("s.gif"));
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.frames, 1);
  {
    TQelGifEncoder enc;
    // Init succeeds without touching the disk; the file first appears with a picture. An export
    // without pictures therefore leaves nothing behind and still finishes with true.
    ASSERT_TRUE(enc.Init(Params(dir.FileW("none.gif"), 8, 8, 30, 100)));
    EXPECT_TRUE(enc.Finish()) << "nothing asked, nothing lost";
  }
  EXPECT_FALSE(Exists(dir.File("none.gif")));
}

TEST(QelGifEncoder, WriteFailuresReachTheResult) {
  qeltest::TempDir dir;
  std::string ro = dir.File("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  // These fail at different points: /dev/full can be opened but refuses the data with a full-disk
  // error, while the other paths can't be created at all.
  std::vector<std::string> paths = {"/dev/full", dir.File("missing/x.gif"), "/proc/qel-cannot-create.gif"};
  if (geteuid() != 0) paths.push_back(ro + "/x.gif");  // root writes into read-only folders
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    TQelGifEncoder enc;
    // Init still succeeds for these paths, so the failure has to come out of the first
    // AddVideoFrame.
    ASSERT_TRUE(enc.Init(Params(Utf8ToUtf16(path), 64, 64, 25, 1000)));
    // The shift binds tighter than the or, so y * 4 lands in the green byte and x * 4 in the blue
    // one. That makes 64 x 64 = 4096 different colours.
    TPicture pic(64, 64, [](uint32_t x, uint32_t y) { return (x * 4) | (y * 4) << 8; });
    EXPECT_FALSE(enc.AddVideoFrame(0, pic.px.data(), pic.Size(), pic.stride, 64, true));
    // The failure sticks: later pictures are refused, and Finish reports false however often it is
    // asked.
    EXPECT_FALSE(enc.AddVideoFrame(40, pic.px.data(), pic.Size(), pic.stride, 64, true));
    EXPECT_FALSE(enc.Finish());
    EXPECT_FALSE(enc.Finish()) << "asked again, the same answer";
  }
  EXPECT_FALSE(Exists(dir.File("missing/x.gif")));
}

TEST(QelGifEncoder, ShortPictureBuffersAreRefused) {
  qeltest::TempDir dir;
  TQelGifEncoder enc;
  ASSERT_TRUE(enc.Init(Params(dir.FileW("short.gif"), 16, 16, 25, 100)));
  // At 16 pixels the row is exactly 64 bytes and has no padding, so a buffer one byte short really
  // cuts into the last pixel. The second call passes a stride of 60, less than one row of pixels.
  TPicture pic = Solid(16, 16, 0xffffff);
  EXPECT_FALSE(enc.AddVideoFrame(0, pic.px.data(), pic.Size() - 1, pic.stride, 16, true));
  EXPECT_FALSE(enc.AddVideoFrame(0, pic.px.data(), pic.Size(), 16 * 4 - 4, 16, true));
  EXPECT_FALSE(enc.AddVideoFrame(0, nullptr, pic.Size(), pic.stride, 16, true));
  EXPECT_FALSE(enc.Finish()) << "the refused pictures are missing from the file";
}

TEST(QelGifEncoder, OtherSourceSizesAreStretchedByTheWriter) {
  qeltest::TempDir dir;
  {
    TVeyGif gif(dir.FileW("st.gif"), 8, 4, true, false, 40, 1);
    ASSERT_TRUE(gif.bUsable);
    // 2 x 2 source, stored top-down here: left column red, right column blue.
    std::vector<uint8_t> px = {0, 0, 255, 255, 255, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0, 255};
    // The source stride is 8 bytes, two pixels of four bytes, and the rows are not flipped.
    ASSERT_TRUE(gif.AddFrame(px.data(), 2, 2, 8, false));
    ASSERT_TRUE(gif.Finalize());
  }
  TGif g = ReadGif(dir.File("st.gif"));
  ASSERT_TRUE(g.ok);
  ASSERT_EQ(g.rgb[0].size(), size_t(8 * 4 * 3));
  for (int y = 0; y < 4; ++y) {
    // The test looks at the outermost columns alone, so it does not depend on how the stretch
    // fills those between. Byte 7 x 3 + 2 is the blue of the last pixel.
    const uint8_t* row = &g.rgb[0][size_t(y) * 8 * 3];
    EXPECT_EQ(row[0], 255) << "left edge red";
    EXPECT_EQ(row[7 * 3 + 2], 255) << "right edge blue";
  }
}

TEST(QelGifEncoder, FfmpegDecodesThePicturesWithinThePalettesError) {
  qeltest::TempDir dir;
  const uint32_t w = 96, h = 64;
  auto colour = [](int k) {
    return [k](uint32_t x, uint32_t y) {
      // The masks make blue and red wrap round as k grows, so the later pictures contain hard
      // edges as well as gradients.
      uint32_t b = (x * 255 / 95 + 40 * uint32_t(k)) & 255, g = y * 255 / 63, r = ((x + y) * 2 + 30 * uint32_t(k)) & 255;
      return b | (g << 8) | (r << 16);
    };
  };
  // Pictures at 0, 40, 80 and 200 ms at 25 fps: slots 120 and 160 show the picture after the gap,
  // written again as repeats.
  const std::vector<uint64_t> times = {0, 40, 80, 200};
  // Entry f is the picture expected in the slot at f x 40 ms. The picture for 200 ms also fills
  // 120 and 160, so it appears three times.
  const std::vector<int> slotPicture = {0, 1, 2, 3, 3, 3};
  {
    TQelGifEncoder enc;
    ASSERT_TRUE(enc.Init(Params(dir.FileW("f.gif"), w, h, 25, 200, true)));
    for (size_t k = 0; k < times.size(); ++k) {
      TPicture pic(w, h, colour(int(k)));
      ASSERT_TRUE(enc.AddVideoFrame(times[k], pic.px.data(), pic.Size(), pic.stride, h, true));
    }
    ASSERT_TRUE(enc.Finish());
  }
  std::string log;
  // Passthrough stops ffmpeg from duplicating or dropping frames to even out the rate, so the raw
  // output has one picture per GIF frame.
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -y -i " + dir.File("f.gif") + " -fps_mode passthrough -f rawvideo " +
                                    "-pix_fmt rgb24 " + dir.File("f.rgb") + " 2>&1",
                                &log),
            0)
      << log;
  std::vector<uint8_t> rgb = qeltest::ReadWholeFile(dir.File("f.rgb"));
  const size_t frameBytes = size_t(w) * h * 3;
  // Has to be an ASSERT, since the loops below index the buffer by slot: 96 x 64 x 3 = 18432 bytes
  // a frame, six frames.
  ASSERT_EQ(rgb.size(), frameBytes * slotPicture.size());
  double se = 0;
  int worst = 0;
  for (size_t f = 0; f < slotPicture.size(); ++f) {
    auto c = colour(slotPicture[f]);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t v = c(x, y);
        const uint8_t* p = &rgb[f * frameBytes + (size_t(y) * w + x) * 3];
        // rgb24 stores red first, while the packed colour has red in its high byte.
        int d[3] = {p[0] - int((v >> 16) & 255), p[1] - int((v >> 8) & 255), p[2] - int(v & 255)};
        for (int e : d) {
          se += double(e) * e;
          worst = std::max(worst, std::abs(e));
        }
      }
  }
  // The mean square error is taken over every channel byte. The 30 dB limit below equals a mean
  // square of about 65, or roughly 8 levels per channel; the worst error is bounded separately
  // because an average hides single bad pixels.
  double psnr = 10.0 * std::log10(255.0 * 255.0 * double(rgb.size()) / se);
  std::printf("[ measured ] GIF through ffmpeg: PSNR %.2f dB, largest channel error %d\n", psnr, worst);
  // Measured 32.7 dB and 54: error diffusion spreads each colour's palette error over its neighbours.
  EXPECT_GT(psnr, 30.0);
  EXPECT_LE(worst, 72);
}

// A screen recording through the writer's own palettes and error diffusion: a still desktop with a
// pointer that moves, a picture given twice, a repeat, and one that changes everything. The file
// stores changed rectangles; ffmpeg must show what the same 8-bit frames written whole show.
TEST(QelGifEncoder, ScreenRecordingShowsTheWholeFramesPictures) {
  qeltest::TempDir dir;
  const uint32_t w = 97, h = 61;
  auto screen = [](int pointerX, int pointerY, bool inverted) {
    return TPicture(w, h, [=](uint32_t x, uint32_t y) {
      // Red starts at 58 and grows by 3 a column, so it reaches 256 at x = 66 and wraps to 0;
      // TPicture drops the carry.
      uint32_t c = 0x3a6ea5u + (x * 3 << 16) + (y << 8);  // wallpaper
      if (x > 10 && x < 70 && y > 8 && y < 50) {
        c = y < 14 ? 0x2050a0u : 0xf8f8f8u;  // a window: title bar, then text on white
        // Text takes four rows out of six from row 18 on. The y > 17 test must come first, because
        // y - 18 is unsigned and would wrap above that row.
        if (y > 17 && (y - 18) % 6 < 4 && ((x * 7 + y * 3) % 11) < 5) c = 0x202020u;
      }
      // Signed differences, as pixels left of or above the pointer give negative values.
      const int dx = int(x) - pointerX, dy = int(y) - pointerY;
      // The pointer is a nine-row wedge that widens by a pixel every second row, from 1 pixel to
      // 5, with a black outline and a white inside.
      if (dx >= 0 && dy >= 0 && dy < 9 && dx <= dy / 2) c = dx == 0 || dx == dy / 2 ? 0x000000u : 0xffffffu;
      // Inverting flips each colour bit, so no pixel keeps its value and the changed area is the
      // whole picture.
      return inverted ? ~c & 0xffffffu : c;
    });
  };
  // For a step with again set, the position is not used: the writer repeats its last frame. Such a
  // step can't come first, as frames.back() needs an earlier entry.
  struct TStep {
    int x, y;
    bool inverted, again;
  } steps[] = {{5, 5, false, false},  {20, 12, false, false}, {20, 12, false, false}, {20, 12, false, true},
               {40, 30, false, false}, {40, 30, true, false},  {60, 40, false, false}};
  std::vector<gifwhole::TFrame> frames;
  {
    TVeyGif gif(dir.FileW("screen.gif"), w, h, true, true, 40, uint32_t(std::size(steps)));
    ASSERT_TRUE(gif.bUsable);
    for (const TStep& s : steps) {
      if (s.again) {
        ASSERT_TRUE(gif.AddFrameAgain());
        // The reference file needs an entry for the repeat too, or its frames would no longer line
        // up with the steps.
        frames.push_back(frames.back());
        continue;
      }
      TPicture pic = screen(s.x, s.y, s.inverted);
      ASSERT_TRUE(gif.AddFrame(pic.px.data(), int(w), int(h), int(pic.stride), true));
      // Takes the 8-bit image the writer has just made, so both files share palettes and error
      // diffusion and can differ only in how the frames are stored. The first frame is in
      // pFirstImage, later ones in pNextImage.
      frames.push_back(gifwhole::FromBitmap(frames.empty() ? gif.pFirstImage : gif.pNextImage));
      ASSERT_EQ(frames.back().indexes.size(), size_t(w) * h);
    }
    ASSERT_TRUE(gif.Finalize());
  }
  const std::string ours = dir.File("screen.gif"), whole = dir.File("whole.gif");
  // The delay of 4 cs matches the 40 ms given to the writer above.
  ASSERT_TRUE(gifwhole::WriteWholeFrames(whole, int(w), int(h), frames, std::vector<int>(frames.size(), 4), true));
  const gifwhole::TDecoded a = gifwhole::DecodeWithFfmpeg(ours), b = gifwhole::DecodeWithFfmpeg(whole);
  ASSERT_TRUE(a.ok) << a.log;
  ASSERT_TRUE(b.ok) << b.log;
  const size_t rgbFrame = size_t(w) * h * 3;
  // Both sizes must be right before the comparison below reads seven whole frames from each
  // buffer.
  ASSERT_EQ(a.rgb24.size(), rgbFrame * std::size(steps));
  ASSERT_EQ(b.rgb24.size(), a.rgb24.size());
  for (size_t k = 0; k < std::size(steps); ++k)
    EXPECT_EQ(std::memcmp(a.rgb24.data() + k * rgbFrame, b.rgb24.data() + k * rgbFrame, rgbFrame), 0) << "frame " << k;
  // The bgra output also carries alpha, so a pixel wrongly left transparent shows up here even
  // where its rgb24 colour agrees.
  EXPECT_TRUE(a.bgra == b.bgra);
  EXPECT_EQ(a.packets, b.packets);
  // A second decoder checks the same thing, so the result does not rest on how ffmpeg composes the
  // rectangles.
  EXPECT_TRUE(gifwhole::ShownByGiflib(ours) == gifwhole::ShownByGiflib(whole));
  const size_t oursBytes = qeltest::ReadWholeFile(ours).size(), wholeBytes = qeltest::ReadWholeFile(whole).size();
  std::printf("[ measured ] screen recording: %zu bytes in changed rectangles, %zu bytes whole\n", oursBytes, wholeBytes);
  // Equal pictures alone would also pass if whole frames were stored; the smaller size shows that
  // the rectangles save space.
  EXPECT_LT(oursBytes, wholeBytes);
}
