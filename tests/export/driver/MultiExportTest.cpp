// Multi-movie exports and GIF exports through the player: transitions between movies against blends of
// ffmpeg's decodes, the silence under them, sound of another format converted, the failures that make
// the whole export fail; and the GIF's frame slots against ffmpeg's decode of the source.
#include <gtest/gtest.h>

#include <gif_lib.h>

#include <cstdio>

#include "tests/export/driver/ExportTestUtil.h"

using namespace exporttest;

namespace {

constexpr uint32_t kW = 320, kH = 240;

// sox's maximum amplitude of a stretch of a file's sound.
double SoxMaxAmplitude(const std::string& path, double fromS, double toS) {
  qeltest::TempDir d;
  const std::string wav = d.File("part.wav");
  Shell("ffmpeg -v error -y -i " + Q(path) + " -ss " + std::to_string(fromS) + " -to " + std::to_string(toS) +
        " -vn -c:a pcm_s16le " + Q(wav));
  const std::string stat = Shell("sox " + Q(wav) + " -n stat 2>&1");
  const size_t at = stat.find("Maximum amplitude:");
  return at == std::string::npos ? -1 : std::stod(stat.substr(at + 18));
}

// Zero crossings per second of one channel over a stretch.
double ZeroCrossingHz(const std::vector<float>& s, uint32_t channels, uint32_t rate, double fromS, double toS) {
  const size_t a = size_t(fromS * rate), b = std::min(s.size() / channels, size_t(toS * rate));
  size_t crossings = 0;
  for (size_t i = a + 1; i < b; ++i)
    if ((s[(i - 1) * channels] < 0) != (s[i * channels] < 0)) ++crossings;
  return double(crossings) / 2.0 / (double(b - a) / rate);
}

// The blend of two RGB24 pictures a transition holds: a x (1 - d) + b x d.
std::vector<uint8_t> Blend(const uint8_t* a, const uint8_t* b, size_t n, double d) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(std::min(255.0, a[i] * (1 - d) + b[i] * d));
  return out;
}

// Three movies at 25 frames per second, a cross-fade and then a fade to black between them; the second
// movie's 44.1 kHz mono sound joins the first's 48 kHz stereo.
TEST(MultiExport, TransitionsJoinThreeMoviesInTheFirstMoviesSoundFormat) {
  qeltest::TempDir dir;
  TQelPlayerBase a, b, c;
  OpenFixture(a, "stereo48.mp4");
  OpenFixture(b, "mono44.mp4");
  OpenFixture(c, "basic.mp4");
  const std::string out = dir.File("merged.mp4");
  uint64_t firstA = 1, firstB = 1, firstC = 1;
  ASSERT_TRUE(a.MultiExportStart(Utf8ToUtf16(out).c_str(), kW, kH, 25, 1, nullptr, nullptr, &firstA));
  TMergeMoviesTransition cross{TMergeMoviesTransitionType::CrossFade, 0, 2000, 1000};
  ASSERT_TRUE(a.MultiExportAddMovie(&b, &cross, &firstB));
  TMergeMoviesTransition black{TMergeMoviesTransitionType::FadeToBlack, 0, 2000, 1000};
  ASSERT_TRUE(a.MultiExportAddMovie(&c, &black, &firstC));
  ASSERT_TRUE(a.MultiExportFinish());
  EXPECT_FALSE(a.MultiExportFinish()) << "a second finish has no export";
  std::string why;
  ASSERT_TRUE(PassesFfmpeg(out, &why)) << why;

  // 50 pictures of each movie, 50 cross-faded, 50 + 25 + 50 fading through black, 40 ms apart.
  const std::vector<int64_t> times = PictureTimesMs(out);
  ASSERT_EQ(times.size(), 50u + 50 + 50 + 125 + 50);
  for (size_t k = 0; k < times.size(); ++k) ASSERT_NEAR(times[k], double(k) * 40, 1.0) << k;
  EXPECT_EQ(firstA, 0u);
  EXPECT_EQ(int64_t(firstB), times[100]);
  EXPECT_EQ(int64_t(firstC), times[275]);

  const TPictures got = DecodePictures(out, kW, kH);
  const TPictures pa = DecodePictures(qeltest::FixturePath("stereo48.mp4"), kW, kH);
  const TPictures pb = DecodePictures(qeltest::FixturePath("mono44.mp4"), kW, kH);
  const TPictures pc = DecodePictures(qeltest::FixturePath("basic.mp4"), kW, kH);
  ASSERT_EQ(got.Count(), times.size());
  const std::vector<uint8_t> none(got.Bytes(), 0);
  struct TFade {
    size_t first, count;
    const uint8_t *from, *to;
  } fades[] = {{50, 50, pa.At(pa.Count() - 1), pb.At(0)},
               {150, 50, pb.At(pb.Count() - 1), none.data()},
               {200, 25, none.data(), none.data()},
               {225, 50, none.data(), pc.At(0)}};
  double worst = 99;
  for (const TFade& f : fades)
    for (size_t i = 0; i < f.count; ++i) {
      const std::vector<uint8_t> want = Blend(f.from, f.to, got.Bytes(), double(i + 1) / double(f.count + 1));
      worst = std::min(worst, Psnr(got.At(f.first + i), want.data(), got.Bytes()));
    }
  std::printf("[ measured ] transition pictures: worst PSNR %.2f dB against blends of the neighbours\n", worst);
  EXPECT_GT(worst, 30.0);

  // The sound is the first movie's format; silence under the transitions.
  auto s = Stream(out, "a");
  EXPECT_EQ(s["sample_rate"], "48000");
  EXPECT_EQ(s["channels"], "2");
  const double quietCross = SoxMaxAmplitude(out, 2.05, 3.95), quietBlack = SoxMaxAmplitude(out, 6.05, 10.95);
  std::printf("[ measured ] largest amplitude under the cross-fade %.5f, under the fade to black %.5f\n", quietCross,
              quietBlack);
  EXPECT_GE(quietCross, 0.0);
  EXPECT_LT(quietCross, 0.002);
  EXPECT_GE(quietBlack, 0.0);
  EXPECT_LT(quietBlack, 0.002);

  // The mono 44.1 kHz movie keeps its 1 kHz tone and its length, beside its pictures.
  const std::vector<float> sound = DecodeSound(out, 48000, 2);
  const double hz = ZeroCrossingHz(sound, 2, 48000, 4.2, 5.8);
  const double aHz = ZeroCrossingHz(sound, 2, 48000, 0.2, 1.8), cHz = ZeroCrossingHz(sound, 2, 48000, 11.2, 12.8);
  std::printf("[ measured ] tones: %.1f Hz, %.1f Hz, %.1f Hz\n", aHz, hz, cHz);
  EXPECT_NEAR(hz, 1000, 10);
  EXPECT_NEAR(aHz, 440, 5);
  EXPECT_NEAR(cHz, 440, 5);
  long start = -1, end = -1;
  for (size_t i = size_t(3.5 * 48000); i < size_t(6.5 * 48000) && i * 2 < sound.size(); ++i)
    if (std::fabs(sound[i * 2]) > 0.05) {
      if (start < 0) start = long(i);
      end = long(i);
    }
  std::printf("[ measured ] the second movie sounds from %.1f ms to %.1f ms\n", start / 48.0, end / 48.0);
  EXPECT_NEAR(start / 48.0, double(firstB), 15.0);
  EXPECT_NEAR((end - start) / 48.0, 2000.0, 30.0);
}

// After a first movie without sound the export has no sound track: later sound is left out, and the
// transition beside the silent movie is pictures only.
TEST(MultiExport, AfterASilentFirstMovieLaterSoundIsLeftOut) {
  qeltest::TempDir dir;
  TQelPlayerBase a, b;
  OpenFixture(a, "video_only.mp4");
  OpenFixture(b, "basic.mp4");
  const std::string out = dir.File("silent_first.mp4");
  ASSERT_TRUE(a.MultiExportStart(Utf8ToUtf16(out).c_str(), kW, kH, 25, 1, nullptr, nullptr, nullptr));
  TMergeMoviesTransition cross{TMergeMoviesTransitionType::CrossFade, 0, 400, 0};
  uint64_t first = 0;
  ASSERT_TRUE(a.MultiExportAddMovie(&b, &cross, &first));
  ASSERT_TRUE(a.MultiExportFinish());
  EXPECT_TRUE(StreamsOf(out, "audio").empty());
  const auto times = PictureTimesMs(out);
  ASSERT_EQ(times.size(), 50u + 10 + 50);
  EXPECT_EQ(int64_t(first), times[60]);
}

// What makes the whole export fail: a call that failed, was cancelled or began with an encoder that
// could not start; later movies are not written then.
TEST(MultiExport, AFailedCallFailsTheWholeExport) {
  struct TCase {
    const char* name;
    uint32_t w, h;
    TProgressCallback cb;
    bool ownFile;  // the export's destination is the first movie's file
  } cases[] = {
      {"CancelledStart", kW, kH, [](void*, uint64_t step, uint64_t) { return step < 20; }, false},
      {"EncoderRefusesTheSize", 16, 8, nullptr, false},
      {"DestinationIsTheFirstMovie", kW, kH, nullptr, true},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    qeltest::TempDir dir;
    const std::string own = dir.File("own.mp4");
    const auto bytes = qeltest::ReadWholeFile(qeltest::FixturePath("basic.mp4"));
    ASSERT_TRUE(qeltest::WriteWholeFile(own, bytes.data(), bytes.size()));
    TQelPlayerBase a, b;
    ASSERT_TRUE(a.Open(Utf8ToUtf16(own).c_str()));
    a.SetRenderer(TVideoRenderer_D3D9);
    OpenFixture(b, "video_only.mp4");
    const std::string out = k.ownFile ? own : dir.File("multi.mp4");
    EXPECT_FALSE(a.MultiExportStart(Utf8ToUtf16(out).c_str(), k.w, k.h, 30, 1, k.cb, nullptr, nullptr));
    const std::string before = Exists(out) ? Md5(out) : "none";
    TMergeMoviesTransition t{TMergeMoviesTransitionType::CrossFade, 0, 400, 0};
    uint64_t first = 0;
    EXPECT_FALSE(a.MultiExportAddMovie(&b, &t, &first));
    EXPECT_EQ(first, UINT64_MAX);
    EXPECT_EQ(Exists(out) ? Md5(out) : "none", before) << "the refused movie wrote nothing";
    EXPECT_FALSE(a.MultiExportFinish());
    if (k.ownFile) {
      EXPECT_EQ(Md5(own), Md5(qeltest::FixturePath("basic.mp4")));
    }
  }
}

// fps = numerator / denominator by integer division; a zero denominator or quotient is refused before
// anything is made, and a running export goes on.
TEST(MultiExport, FrameRateIsTheIntegerQuotientAndZeroIsRefused) {
  qeltest::TempDir dir;
  TQelPlayerBase a;
  OpenFixture(a, "video_only.mp4");
  EXPECT_FALSE(a.MultiExportStart(Utf8ToUtf16(dir.File("d0.mp4")).c_str(), kW, kH, 30, 0, nullptr, nullptr, nullptr));
  EXPECT_FALSE(a.MultiExportStart(Utf8ToUtf16(dir.File("q0.mp4")).c_str(), kW, kH, 1, 2, nullptr, nullptr, nullptr));
  EXPECT_EQ(a.pMultiExportEncoder, nullptr);
  EXPECT_FALSE(Exists(dir.File("d0.mp4")));
  EXPECT_FALSE(Exists(dir.File("q0.mp4")));
  const std::string out = dir.File("ntsc.mp4");
  ASSERT_TRUE(a.MultiExportStart(Utf8ToUtf16(out).c_str(), kW, kH, 30000, 1001, nullptr, nullptr, nullptr));
  EXPECT_EQ(a.pMultiExportEncoder->iFPS, 29);
  EXPECT_FALSE(a.MultiExportStart(Utf8ToUtf16(dir.File("x.mp4")).c_str(), kW, kH, 5, 0, nullptr, nullptr, nullptr));
  ASSERT_TRUE(a.MultiExportFinish());
  EXPECT_EQ(Stream(out, "v")["r_frame_rate"], "29/1");
}

// A GIF export: one frame per whole-centisecond slot showing the first picture at or after the slot's
// start, upright, looped, within the palette's error of ffmpeg's decode.
TEST(GifExport, FramesFillTheSlotsWithUprightPictures) {
  qeltest::TempDir dir;
  TQelPlayerBase p;
  OpenFixture(p, "video_only.mp4");  // 25 fps, 2 s
  p.SetEncoderOptions(TQelEncoderFormats::GIF, nullptr, 0, 10, 0, 128, true);
  const std::string out = dir.File("movie.gif");
  ASSERT_TRUE(p.RecodeAndSaveAs(Utf8ToUtf16(out).c_str(), 160, 120, nullptr, nullptr));
  // The file's own frames, delays and loop block, as giflib reads them.
  int err = 0;
  GifFileType* g = DGifOpenFileName(out.c_str(), &err);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(DGifSlurp(g), GIF_OK);
  EXPECT_EQ(g->ImageCount, 20);
  bool loop = false;
  for (int i = 0; i < g->ImageCount; ++i) {
    GraphicsControlBlock gcb{};
    ASSERT_EQ(DGifSavedExtensionToGCB(g, i, &gcb), GIF_OK);
    EXPECT_EQ(gcb.DelayTime, 10) << "frame " << i;
    const SavedImage& im = g->SavedImages[i];
    for (int e = 0; e < im.ExtensionBlockCount; ++e)
      loop = loop || (im.ExtensionBlocks[e].Function == APPLICATION_EXT_FUNC_CODE &&
                      im.ExtensionBlocks[e].ByteCount == 11 && std::memcmp(im.ExtensionBlocks[e].Bytes, "NETSCAPE2.0", 11) == 0);
  }
  EXPECT_TRUE(loop) << "looped: the file repeats";
  DGifCloseFile(g, &err);
  const TPictures got = DecodePictures(out, 160, 120);
  const TPictures src = DecodePictures(qeltest::FixturePath("video_only.mp4"), 160, 120, "scale=160:120:flags=bilinear");
  ASSERT_EQ(got.Count(), 20u);
  double worst = 99, flipped = 0;
  for (size_t k = 0; k < got.Count(); ++k) {
    // Slot k starts at 100 k ms: the picture at 40 ms spacing at or after it.
    const size_t j = (k * 100 + 39) / 40;
    worst = std::min(worst, Psnr(got.At(k), src.At(j), got.Bytes()));
    std::vector<uint8_t> upside(got.Bytes());
    for (uint32_t y = 0; y < 120; ++y)
      std::memcpy(upside.data() + size_t(y) * 160 * 3, src.At(j) + size_t(119 - y) * 160 * 3, 160 * 3);
    flipped = std::max(flipped, Psnr(got.At(k), upside.data(), got.Bytes()));
  }
  std::printf("[ measured ] GIF frames: worst PSNR %.2f dB against the source, best %.2f dB upside down\n", worst,
              flipped);
  // Error diffusion over a 256-colour palette costs the pictures about 23 dB.
  EXPECT_GT(worst, 21.0);
  EXPECT_LT(flipped, worst - 6.0);
}

}  // namespace
