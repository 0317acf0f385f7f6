// Re-encoding exports of edited movies against ffprobe and ffmpeg's decodes of their sources: the
// frame grid, the pictures, the sound and its place, the letterbox, odd sizes, objects, progress,
// cancelling and the player lock.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

#include "editing/objects/QelMovieObject.h"
#include "tests/export/driver/ExportTestUtil.h"
#include "tests/export/mux/BoxDump.h"

using namespace exporttest;

namespace {

constexpr uint32_t kW = 320, kH = 240;

// Output time of a record in ms, as the export computes it.
int64_t RecordMs(const TQelPlayerBase& p, const TMP4VideoFrameInfo& r) {
  return int64_t(r.time * 1000 / p.ui32VideoTimeScale);
}
int64_t SnapMs(int64_t t, int fps) { return int64_t(double(int64_t(double(t) * fps / 1000.0 + 0.5)) * 1000.0 / fps); }

// The source picture an output picture at time t shows: the last kept picture placed at or before t.
int SourcePictureAt(const TQelPlayerBase& p, int64_t t, int fps) {
  int src = -1;
  for (const TMP4VideoFrameInfo& r : p.VideoFrames)
    if (r.visible_frame_index != QEL_FRAME_UI32_IS_INVISIBLE && SnapMs(RecordMs(p, r), fps) <= t + 1)
      src = int(r.index) - 1;
  return src;
}

// The lag (source sample - output sample) at which a window of the output's left channel matches the
// source best, searched around an expected lag; with its correlation and signal-to-noise ratio.
struct TLag {
  long lag = 0;
  double corr = 0, snrDb = 0;
};
TLag FindLag(const std::vector<float>& out, const std::vector<float>& src, size_t at, size_t n, long expect,
             long range) {
  TLag best;
  best.corr = -2;
  for (long lag = expect - range; lag <= expect + range; ++lag) {
    if (long(at) + lag < 0 || (at + n + size_t(std::max(0L, lag))) * 2 > src.size() || (at + n) * 2 > out.size())
      continue;
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
      const double a = out[(at + i) * 2], b = src[size_t(long(at + i) + lag) * 2];
      ab += a * b;
      aa += a * a;
      bb += b * b;
    }
    const double c = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
    if (c > best.corr) {
      best.corr = c;
      best.lag = lag;
    }
  }
  double sig = 0, err = 0;
  for (size_t i = 0; i < n && best.corr > -2; ++i) {
    const double b = src[size_t(long(at + i) + best.lag) * 2], a = out[(at + i) * 2];
    sig += b * b;
    err += (a - b) * (a - b);
  }
  best.snrDb = err > 0 ? 10 * std::log10(sig / err) : 99;
  return best;
}

struct TEditCase {
  const char* name;
  const char* fixture;
  int fps;
  std::function<bool(TQelPlayerBase&)> edit;
  size_t pictures;
  // Windows of the output's sound (start in output samples at 44.1 kHz) and the source lag expected
  // there, within a tolerance; none for a movie without sound.
  std::vector<std::array<long, 3>> sound;
};
void PrintTo(const TEditCase& c, std::ostream* os) { *os << c.name; }

class RecodeEdits : public testing::TestWithParam<TEditCase> {};

TEST_P(RecodeEdits, FollowTheFrameGridAndMatchTheSource) {
  const TEditCase& c = GetParam();
  qeltest::TempDir dir;
  TQelPlayerBase p;
  OpenFixture(p, c.fixture);
  ASSERT_TRUE(c.edit(p));
  Mp4Options(p, c.fps);
  const std::string out = dir.File("out.mp4");
  ASSERT_TRUE(p.RecodeAndSaveAs(Utf8ToUtf16(out).c_str(), kW, kH, nullptr, nullptr));
  std::string why;
  ASSERT_TRUE(PassesFfmpeg(out, &why)) << why;

  // One picture per grid point from 0: the kept pictures, gaps filled with the picture before them.
  const std::vector<int64_t> times = PictureTimesMs(out);
  ASSERT_EQ(times.size(), c.pictures);
  for (size_t k = 0; k < times.size(); ++k) EXPECT_NEAR(times[k], double(k) * 1000.0 / c.fps, 1.0) << "picture " << k;

  const TPictures got = DecodePictures(out, kW, kH);
  const TPictures src = DecodePictures(qeltest::FixturePath(c.fixture), kW, kH);
  ASSERT_EQ(got.Count(), times.size());
  double worst = 99, worstOther = 0;
  for (size_t k = 0; k < got.Count(); ++k) {
    const int s = SourcePictureAt(p, times[k], c.fps);
    ASSERT_GE(s, 0);
    ASSERT_LT(size_t(s), src.Count());
    worst = std::min(worst, Psnr(got.At(k), src.At(size_t(s)), got.Bytes()));
    // The neighbours of the right picture match clearly worse: an off-by-one would show.
    if (size_t(s) + 1 < src.Count())
      worstOther = std::max(worstOther, Psnr(got.At(k), src.At(size_t(s) + 1), got.Bytes()));
  }
  std::printf("[ measured ] %s: worst PSNR %.2f dB against the picture the rule picks, best %.2f dB against "
              "the next one\n",
              c.name, worst, worstOther);
  EXPECT_GT(worst, 34.0);
  EXPECT_LT(worstOther, worst - 6.0);

  if (c.sound.empty()) {
    EXPECT_TRUE(Stream(out, "a").empty() || Stream(out, "a")["codec_type"].empty());
    return;
  }
  const std::vector<float> outSound = DecodeSound(out, 44100, 2);
  const std::vector<float> srcSound = DecodeSound(qeltest::FixturePath(c.fixture), 44100, 2);
  // The export's sound lasts as long as the kept audio records.
  const double kept = double(p.CalculateAudioTrackDurationMs()) / 1000.0;
  EXPECT_NEAR(double(outSound.size()) / 2 / 44100, kept, 0.03);
  for (const auto& w : c.sound) {
    const TLag l = FindLag(outSound, srcSound, size_t(w[0]), 8192, w[1], w[2] + 600);
    std::printf("[ measured ] %s: sound at output sample %ld lags the source by %ld samples (expected %ld +- %ld), "
                "correlation %.3f, SNR %.1f dB\n",
                c.name, w[0], l.lag, w[1], w[2], l.corr, l.snrDb);
    EXPECT_GT(l.corr, 0.9);
    EXPECT_NEAR(double(l.lag), double(w[1]), double(w[2]));
  }
}

// The crop keeps sound from the audio record at or before its first picture: (record index - 1) x 1024
// source samples. The delete's cut is placed within half an AAC frame of the pictures' cut.
INSTANTIATE_TEST_SUITE_P(
    Driver, RecodeEdits,
    testing::Values(
        TEditCase{"CropFromANonKeyFrame", "noise.mp4", 30,
                  [](TQelPlayerBase& p) { return p.Crop(UINT64_MAX, UINT64_MAX, 7, 50); }, 44,
                  {{4410, 10 * 1024, 48}, {30000, 10 * 1024, 48}}},
        TEditCase{"MiddleDelete", "noise.mp4", 30, [](TQelPlayerBase& p) { return p.DeleteFrames(20, 29); }, 50,
                  {{4410, 0, 48}, {35280, 14700, 512}}},
        TEditCase{"VariableFrameRate", "vfr.mp4", 25, [](TQelPlayerBase&) { return true; }, 26, {}}),
    [](const testing::TestParamInfo<TEditCase>& i) { return std::string(i.param.name); });

// A 1280 x 1024 movie in a 1920 x 1080 export: 1350 x 1080 centred, 285 black columns on each side.
TEST(Recode, LetterboxKeepsTheAspectRatioCentredOnBlack) {
  qeltest::TempDir dir;
  TQelPlayerBase p;
  OpenFixture(p, "sxga.mp4", TVideoRenderer_D3D9);
  Mp4Options(p, 10);
  const std::string out = dir.File("box.mp4");
  ASSERT_TRUE(p.RecodeAndSaveAs(Utf8ToUtf16(out).c_str(), 1920, 1080, nullptr, nullptr));
  const TPictures got = DecodePictures(out, 1920, 1080);
  const TPictures ref = DecodePictures(qeltest::FixturePath("sxga.mp4"), 1920, 1080,
                                       "scale=1350:1080:flags=bilinear,pad=1920:1080:285:0");
  ASSERT_EQ(got.Count(), 5u);
  ASSERT_EQ(ref.Count(), 5u);
  for (size_t k = 0; k < got.Count(); ++k) {
    const uint8_t* g = got.At(k);
    // The borders: black in every macroblock the picture does not reach; next to its edge the codec's
    // ringing leaves them dark on average.
    int border = 0;
    for (uint32_t y = 0; y < 1080; ++y)
      for (uint32_t x : {0u, 100u, 263u, 1656u, 1800u, 1919u})
        for (int ch = 0; ch < 3; ++ch) border = std::max(border, int(g[(size_t(y) * 1920 + x) * 3 + ch]));
    EXPECT_LE(border, 3) << "picture " << k;
    // The picture starts at column 285 and ends at 1634.
    double inside = 0, edge = 0;
    for (uint32_t y = 0; y < 1080; ++y) {
      inside += g[(size_t(y) * 1920 + 300) * 3] + g[(size_t(y) * 1920 + 1620) * 3];
      edge += g[(size_t(y) * 1920 + 283) * 3] + g[(size_t(y) * 1920 + 1636) * 3];
    }
    EXPECT_GT(inside / 2160, 20.0);
    EXPECT_LT(edge / 2160, 8.0);
    // Inside, the picture is ffmpeg's bilinear scale of the source.
    std::vector<uint8_t> a, b;
    for (uint32_t y = 0; y < 1080; ++y) {
      a.insert(a.end(), g + (size_t(y) * 1920 + 287) * 3, g + (size_t(y) * 1920 + 1633) * 3);
      b.insert(b.end(), ref.At(k) + (size_t(y) * 1920 + 287) * 3, ref.At(k) + (size_t(y) * 1920 + 1633) * 3);
    }
    const double psnr = Psnr(a.data(), b.data(), a.size());
    std::printf("[ measured ] letterbox picture %zu: PSNR %.2f dB against scale=1350:1080,pad\n", k, psnr);
    // Measured about 28.5 dB: the renderer's bilinear filter is not swscale's.
    EXPECT_GT(psnr, 26.0);
  }
}

// Renderers without a scaled read-back refuse a scaled export with their own message; everything of
// the call is released, and the player exports again afterwards.
TEST(Recode, ARendererThatCannotScaleThrowsItsMessage) {
  struct TKind {
    const char* name;
    TVideoRenderers kind;
    const char* message;
  } kinds[] = {{"OpenGL", TVideoRenderer_OpenGL, "TOpenGLRenderer::GetScaledPreparedFrame not implemented."},
               {"GDI", TVideoRenderer_GDI, "TGDIRenderer::GetScaledPreparedFrame not implemented."},
               {"DrawDib", TVideoRenderer_DrawDib, "TDrawDibRenderer::GetScaledPreparedFrame not implemented."}};
  qeltest::TempDir dir;
  TQelPlayerBase p;
  OpenFixture(p, "video_only.mp4");
  Mp4Options(p, 25);
  for (const TKind& k : kinds) {
    SCOPED_TRACE(k.name);
    p.SetRenderer(k.kind);
    std::string what;
    try {
      p.RecodeAndSaveAs(Utf8ToUtf16(dir.File("scaled.mp4")).c_str(), 640, 480, nullptr, nullptr);
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    if (k.kind == TVideoRenderer_OpenGL && what.empty()) continue;  // an OpenGL renderer that learned to scale
    EXPECT_EQ(what, k.message);
    EXPECT_FALSE(Exists(dir.File("scaled.mp4"))) << "thrown before the destination is made";
    EXPECT_EQ(p.pEncoder->pExportRenderer, nullptr);
    EXPECT_EQ(p.pEncoder->pQelVideoEncoder, nullptr);
    EXPECT_TRUE(TryEnterCriticalSection(&p.csPlayerLock));
    LeaveCriticalSection(&p.csPlayerLock);
  }
  p.SetRenderer(TVideoRenderer_D3D9);
  EXPECT_TRUE(p.RecodeAndSaveAs(Utf8ToUtf16(dir.File("after.mp4")).c_str(), 640, 480, nullptr, nullptr));
}

// Copies a fixture with the picture size of its sample entry changed, as a screen recorder stores an
// odd size over an encoded size one larger.
std::string WithStoredSize(const qeltest::TempDir& dir, const std::string& fixture, uint16_t w, uint16_t h) {
  std::vector<uint8_t> b = qeltest::ReadWholeFile(qeltest::FixturePath(fixture));
  size_t stsd = 0;
  while (stsd + 4 < b.size() && std::memcmp(&b[stsd], "stsd", 4) != 0) ++stsd;
  for (size_t i = stsd; i + 32 < b.size(); ++i)
    if (std::memcmp(&b[i], "avc1", 4) == 0) {
      b[i + 28] = uint8_t(w >> 8);
      b[i + 29] = uint8_t(w);
      b[i + 30] = uint8_t(h >> 8);
      b[i + 31] = uint8_t(h);
      break;
    }
  const std::string path = dir.File("stored_" + std::to_string(w) + "x" + std::to_string(h) + ".mp4");
  qeltest::WriteWholeFile(path, b.data(), b.size());
  return path;
}

// The H.264 library takes even sizes only: a movie exported at its own odd size loses its last column
// and row, nothing else moves.
TEST(Recode, AnOddMovieSizeIsEncodedAtTheEvenSizeBelow) {
  qeltest::TempDir dir;
  const std::string src = WithStoredSize(dir, "video_only.mp4", 319, 239);
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(Utf8ToUtf16(src).c_str()));
  p.SetRenderer(TVideoRenderer_D3D9);
  ASSERT_EQ(p.GetDisplayWidth(), 319u);
  ASSERT_EQ(p.GetDisplayHeight(), 239u);
  Mp4Options(p, 25);
  const std::string out = dir.File("odd_out.mp4");
  ASSERT_TRUE(p.RecodeAndSaveAs(Utf8ToUtf16(out).c_str(), 319, 239, nullptr, nullptr));
  auto v = Stream(out, "v");
  EXPECT_EQ(v["width"], "318");
  EXPECT_EQ(v["height"], "238");
  const TPictures got = DecodePictures(out, 318, 238);
  const TPictures ref = DecodePictures(src, 318, 238, "crop=318:238:0:0");
  ASSERT_EQ(got.Count(), 50u);
  ASSERT_EQ(ref.Count(), 50u);
  double worst = 99;
  for (size_t k = 0; k < got.Count(); ++k) worst = std::min(worst, Psnr(got.At(k), ref.At(k), got.Bytes()));
  std::printf("[ measured ] odd size: worst PSNR %.2f dB against the source's top-left 318 x 238\n", worst);
  EXPECT_GT(worst, 34.0);
  // Another odd size is refused before anything is written.
  EXPECT_FALSE(p.RecodeAndSaveAs(Utf8ToUtf16(dir.File("odd2.mp4")).c_str(), 321, 239, nullptr, nullptr));
  EXPECT_FALSE(Exists(dir.File("odd2.mp4")));
}

// An image object and a movie-pass overlay are drawn into the exported pictures where they were
// placed, the image on exactly its frames.
TEST(Recode, AnImageObjectAndAnOverlayAppearWherePlacedOnTheirFrames) {
  qeltest::TempDir dir;
  TQelPlayerBase p;
  OpenFixture(p, "video_only.mp4");
  TQelMovieObject o;
  o.ObjectType = TQelMovieObjectType_Image;
  o.ui32FirstFrame = 10;
  o.ui32LengthInFrames = 10;
  o.i32Left = 200;
  o.i32Top = 150;
  const std::u16string bmp = qeltest::FixturePathW("picture.bmp");
  std::copy(bmp.begin(), bmp.end(), o.Image.wcFinalFileName);
  ASSERT_TRUE(p.InsertImage(&o));
  // A 24 x 16 overlay of stripes, opaque.
  std::vector<uint8_t> ov(24 * 16 * 4);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 24; ++x) {
      uint8_t* q = &ov[(size_t(y) * 24 + x) * 4];
      const bool on = ((x / 4) + (y / 4)) % 2 == 0;
      q[0] = on ? 250 : 10;
      q[1] = on ? 20 : 240;
      q[2] = on ? 200 : 30;
      q[3] = 255;
    }
  ASSERT_EQ(p.AddMovieOverlay(20, 30, 24, 16, 24 * 4, ov.data(), 255, 1.0f, TQelMovieOverlayType_Movie, false), 0);
  Mp4Options(p, 25);
  const std::string out = dir.File("objects.mp4");
  ASSERT_TRUE(p.RecodeAndSaveAs(Utf8ToUtf16(out).c_str(), kW, kH, nullptr, nullptr));
  const TPictures got = DecodePictures(out, kW, kH);
  ASSERT_EQ(got.Count(), 50u);
  // The templates as ffmpeg sees them: the BMP decoded, the overlay as RGB.
  const TPictures image = DecodePictures(qeltest::FixturePath("picture.bmp"), 64, 48);
  ASSERT_EQ(image.Count(), 1u);
  cv::Mat imageT(48, 64, CV_8UC3, const_cast<uint8_t*>(image.At(0)));
  cv::Mat overlayT(16, 24, CV_8UC3);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) {
      const uint8_t* q = &ov[(size_t(y) * 24 + size_t(x)) * 4];
      overlayT.at<cv::Vec3b>(y, x) = cv::Vec3b(q[2], q[1], q[0]);
    }
  auto match = [](const cv::Mat& frame, const cv::Mat& t, cv::Point& where) {
    cv::Mat r;
    cv::matchTemplate(frame, t, r, cv::TM_CCOEFF_NORMED);
    double best = 0;
    cv::minMaxLoc(r, nullptr, &best, nullptr, &where);
    return best;
  };
  for (size_t k = 0; k < got.Count(); ++k) {
    cv::Mat frame(int(kH), int(kW), CV_8UC3, const_cast<uint8_t*>(got.At(k)));
    cv::Point at;
    const double overlay = match(frame, overlayT, at);
    EXPECT_GT(overlay, 0.9) << "overlay on picture " << k;
    EXPECT_EQ(at, cv::Point(20, 30)) << "overlay on picture " << k;
    const double img = match(frame, imageT, at);
    if (k >= 10 && k < 20) {
      EXPECT_GT(img, 0.9) << "image on picture " << k;
      EXPECT_EQ(at, cv::Point(200, 150)) << "image on picture " << k;
    } else {
      EXPECT_LT(img, 0.6) << "no image on picture " << k;
    }
  }
}

// Progress counts pictures and sound blocks together, from 1 to the total and never beyond; the export
// covers the whole movie whatever end of play is set, and holds the player lock while it runs.
TEST(Recode, ProgressCountsEveryStepOfTheWholeMovieUnderThePlayerLock) {
  qeltest::TempDir dir;
  TQelPlayerBase p;
  OpenFixture(p, "basic.mp4");
  p.SetEndOfPlayPos(500);
  Mp4Options(p, 30);
  struct TState {
    TQelPlayerBase* p;
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    bool lockFree = false;
  } st{&p, {}, false};
  auto cb = [](void* u, uint64_t step, uint64_t total) {
    auto* s = static_cast<TState*>(u);
    s->calls.emplace_back(step, total);
    if (step == 5) {
      // Another thread cannot take the lock: edits wait until the export has read the maps.
      std::thread t([s] {
        s->lockFree = TryEnterCriticalSection(&s->p->csPlayerLock);
        if (s->lockFree) LeaveCriticalSection(&s->p->csPlayerLock);
      });
      t.join();
    }
    return true;
  };
  const std::string out = dir.File("whole.mp4");
  ASSERT_TRUE(p.RecodeAndSaveAs(Utf8ToUtf16(out).c_str(), kW, kH, cb, &st));
  const uint64_t total = p.GetAudioFramesNumber() + p.GetVideoFramesNumber();
  ASSERT_EQ(st.calls.size(), total);
  for (size_t i = 0; i < st.calls.size(); ++i) {
    EXPECT_EQ(st.calls[i].first, i + 1);
    EXPECT_EQ(st.calls[i].second, total);
  }
  EXPECT_FALSE(st.lockFree);
  EXPECT_EQ(PictureTimesMs(out).size(), 60u) << "the end of play does not shorten an export";
  EXPECT_NEAR(std::stod(Stream(out, "a")["duration"]), double(p.CalculateAudioTrackDurationMs()) / 1000, 0.03);
}

// A cancel ends the export with false; the file holds what came before and passes ffprobe.
TEST(Recode, CancelAtAStepKeepsAFileOfWhatCameBefore) {
  qeltest::TempDir dir;
  TQelPlayerBase p;
  OpenFixture(p, "basic.mp4");
  Mp4Options(p, 30);
  const std::string out = dir.File("cancelled.mp4");
  auto cb = [](void*, uint64_t step, uint64_t) { return step < 40; };
  EXPECT_FALSE(p.RecodeAndSaveAs(Utf8ToUtf16(out).c_str(), kW, kH, cb, nullptr));
  std::string why;
  ASSERT_TRUE(PassesFfmpeg(out, &why)) << why;
  const size_t pictures = PictureTimesMs(out).size();
  EXPECT_GE(pictures, 10u);
  EXPECT_LE(pictures, 40u);
  // The same player exports the whole movie again from offset 0.
  EXPECT_TRUE(p.RecodeAndSaveAs(Utf8ToUtf16(dir.File("again.mp4")).c_str(), kW, kH, nullptr, nullptr));
  const auto again = PictureTimesMs(dir.File("again.mp4"));
  ASSERT_EQ(again.size(), 60u);
  EXPECT_EQ(again.front(), 0);
}

// The onset of the burst in the engine's own read-out, in ms.
double EngineOnsetMs(TQelPlayerBase& p) {
  uint32_t ch = 0, bits = 0, rate = 0;
  EXPECT_TRUE(p.GetAudioTrackProperties(ch, bits, rate));
  EXPECT_TRUE(p.AudioTrackOpen(1, 48000, 16, false, 0));
  std::vector<float> s;
  std::vector<uint8_t> buf(32768);
  for (;;) {
    uint32_t n = uint32_t(buf.size());
    if (!p.AudioTrackGetNextData(buf.data(), &n)) break;
    const int16_t* v = reinterpret_cast<const int16_t*>(buf.data());
    for (uint32_t i = 0; i < n / 2; ++i) s.push_back(float(v[i]) / 32768.0f);
  }
  p.AudioTrackClose();
  return double(Onset(s, 0.1f)) * 1000.0 / 48000;
}

// A burst placed on the picture at 1 s stays within 5 ms of it through three generations of
// open-and-export, in ffmpeg (which honours edit lists) and in the engine's own read-out.
TEST(Recode, SoundStaysOnItsPictureThroughGenerations) {
  qeltest::TempDir dir;
  std::string src = qeltest::FixturePath("burst.mp4");
  for (int gen = 0; gen <= 3; ++gen) {
    SCOPED_TRACE("generation " + std::to_string(gen));
    const std::vector<float> s = DecodeSound(src, 48000, 1);
    const double ffmpegMs = double(Onset(s, 0.1f)) * 1000.0 / 48000;
    TQelPlayerBase p;
    ASSERT_TRUE(p.Open(Utf8ToUtf16(src).c_str()));
    p.SetRenderer(TVideoRenderer_D3D9);
    const double engineMs = EngineOnsetMs(p);
    const auto times = PictureTimesMs(src);
    ASSERT_GT(times.size(), 30u);
    std::printf("[ measured ] generation %d: burst at %.2f ms in ffmpeg, %.2f ms in the engine; picture 30 at %lld ms\n",
                gen, ffmpegMs, engineMs, (long long)times[30]);
    EXPECT_NEAR(double(times[30]), 1000.0, 1.0);
    EXPECT_NEAR(ffmpegMs, 1000.0, 5.0);
    EXPECT_NEAR(engineMs, 1000.0, 5.0);
    if (gen == 3) break;
    Mp4Options(p, 30);
    const std::string next = dir.File("gen" + std::to_string(gen + 1) + ".mp4");
    ASSERT_TRUE(p.RecodeAndSaveAs(Utf8ToUtf16(next).c_str(), kW, kH, nullptr, nullptr));
    // The export's sound track skips the AAC encoder's one frame of priming through its edit list.
    muxtest::TBoxFile f(next);
    ASSERT_TRUE(f.Ok()) << f.Error();
    const muxtest::TBox* elst = f.Find("moov/trak#1/edts/elst");
    ASSERT_NE(elst, nullptr) << f.Tree();
    const std::vector<uint8_t> e = f.Payload(*elst);
    ASSERT_EQ(e.size(), 20u);
    EXPECT_EQ(muxtest::BE32(&e[4]), 1u) << "one edit";
    EXPECT_EQ(muxtest::BE32(&e[12]), 1024u) << "media time";
    EXPECT_EQ(muxtest::BE32(&e[16]), 0x00010000u) << "rate";
    const muxtest::TBox* mdhd = f.Find("moov/trak#1/mdia/mdhd");
    ASSERT_NE(mdhd, nullptr);
    const std::vector<uint8_t> m = f.Payload(*mdhd);
    const uint64_t samples = muxtest::BE32(&m[16]);
    EXPECT_EQ(muxtest::BE32(&e[8]), uint32_t((samples - 1024) * 90000 / 48000)) << "the sound after the priming";
    EXPECT_EQ(f.Find("moov/trak#0/edts"), nullptr) << "the pictures start at 0";
    src = next;
  }
}

}  // namespace
