// The whole chain for pictures: video cache, video player, tick clock, renderer and the player's
// playback control, with the callbacks a host relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/WindowApi.h"
#include "tests/engine/integration/PlayTestUtil.h"
#include "tests/engine/render/RenderTestUtil.h"

using namespace playtest;

namespace {

struct TPaceCase {
  double speed;
  bool bWindow;
  const char* name;
  TQelVideoDecoders decoder = TQelVideoDecoders::MSMF;
};
void PrintTo(const TPaceCase& c, std::ostream* os) { *os << c.name; }

class Pacing : public ::testing::TestWithParam<TPaceCase> {
 protected:
  void SetUp() override { TCapture::Silence(); }
  void TearDown() override { TCapture::Silence(); }
};

class PlayControl : public ::testing::Test {
 protected:
  void SetUp() override { TCapture::Silence(); }
  void TearDown() override { TCapture::Silence(); }
};

}  // namespace

// A recording without sound is paced by the tick clock: a full play lasts the movie over the speed,
// shows (nearly) every frame, ends once, and into a window the renderer measures the movie's rate; the
// same with the other decoder.
TEST_P(Pacing, FullPlayLastsTheMovieOverTheSpeed) {
  const TPaceCase& pc = GetParam();
  const std::string movie = TMovies::Get().Movie(20, tkVideoOnly);
  ASSERT_FALSE(movie.empty());
  TQelPlayerBase p;
  p.SetVideoDecoder(pc.decoder);
  ASSERT_TRUE(p.Open(W(movie).c_str()));
  ASSERT_EQ(p.GetAudioFramesNumber(), 0u);
  HWND hWnd = nullptr;
  if (pc.bWindow) {
    hWnd = rendertest::MakeWindow(320, 240, false);
    ASSERT_NE(hWnd, nullptr);
    p.SetRenderer(TVideoRenderer_GDI);
    p.SetOutputWindow(hWnd, 0, 0, 320, 240);
  }
  if (pc.speed != 1.0) p.SpeedFactor(pc.speed);
  TPlayLog log;
  log.Attach(p);
  const double expectedMs = double(p.GetDuration()) / pc.speed;
  // The renderer's rate, and the rate of the callbacks over the last frames before it was read.
  std::vector<double> fps, seenFps;
  const ULONGLONG t0 = GetTickCount64();
  ASSERT_TRUE(p.Start());
  // The renderer's rate over its last frames, once a second after the first.
  for (ULONGLONG next = t0 + 1500; log.ends.load() == 0 && GetTickCount64() - t0 < ULONGLONG(expectedMs) * 3;) {
    Sleep(5);
    if (GetTickCount64() >= next && log.ends.load() == 0) {
      fps.push_back(p.GetPlayFPS());
      const auto shown = log.Frames();
      if (shown.size() > 30) {
        const auto& a = shown[shown.size() - 30];
        seenFps.push_back(29000.0 / double(std::max<ULONGLONG>(1, shown.back().tick - a.tick)));
      }
      next += 1000;
    }
  }
  ASSERT_EQ(log.ends.load(), 1);
  const double wall = double(log.endTick.load() - t0);
  Sleep(200);
  EXPECT_EQ(log.ends.load(), 1);
  EXPECT_FALSE(p.IsPlaying());
  const auto frames = log.Frames();
  std::printf("speed %.1f%s: play took %.0f ms for %.0f ms expected, %zu of %u frames shown\n", pc.speed,
              pc.bWindow ? " into a window" : "", wall, expectedMs, frames.size(), p.GetVideoFramesNumber());
  EXPECT_NEAR(wall, expectedMs, expectedMs * 0.05);
  EXPECT_GT(frames.size(), size_t(p.GetVideoFramesNumber() * kMinShownShare));
  const TSync s = SyncOf(frames, 0, pc.speed);
  std::printf("largest offset from the tick clock %lld ms of movie time\n", (long long)s.maxAbs);
  EXPECT_LT(s.MaxWallMs(), kMaxOffsetWallMs);
  if (pc.bWindow) {
    ASSERT_FALSE(fps.empty());
    ASSERT_EQ(fps.size(), seenFps.size());
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::string line;
    for (size_t i = 0; i < fps.size(); ++i)
      line += " " + std::to_string(fps[i]).substr(0, 5) + "/" + std::to_string(seenFps[i]).substr(0, 5);
    const double want = 30.0 * pc.speed;
    std::printf("play rate (renderer/callbacks):%s; medians %.2f/%.2f fps for %.0f\n", line.c_str(), median(fps),
                median(seenFps), want);
    // The renderer measures what it presented.
    EXPECT_NEAR(median(fps), median(seenFps), median(seenFps) * 0.05);
    // At the movie's own speed that is the movie's rate.
    if (pc.speed == 1.0) {
      EXPECT_NEAR(median(fps), want, want * 0.05);
    }
  } else {
    EXPECT_EQ(p.GetPlayFPS(), 0.0);
  }
  p.Close();
  if (hWnd) DestroyWindow(hWnd);
}

INSTANTIATE_TEST_SUITE_P(Speeds, Pacing,
                         ::testing::Values(TPaceCase{1.0, false, "Normal"}, TPaceCase{2.0, false, "Double"},
                                           TPaceCase{1.0, true, "NormalIntoWindow"},
                                           TPaceCase{2.0, true, "DoubleIntoWindow"},
                                           TPaceCase{1.0, true, "NormalIntoWindowOpenH264", TQelVideoDecoders::OPENH264}),
                         [](const ::testing::TestParamInfo<TPaceCase>& i) { return std::string(i.param.name); });

// End-of-play comes once per play, after the last frame's callback, and a second play after a seek
// ends once more.
TEST_F(PlayControl, EndOfPlayArrivesOncePerPlay) {
  const std::string movie = TMovies::Get().Movie(3, tkAudioVideo);
  ASSERT_FALSE(movie.empty());
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(W(movie).c_str()));
  TPlayLog log;
  log.Attach(p);
  for (int play = 1; play <= 2; ++play) {
    ASSERT_TRUE(p.Seek(UINT64_MAX, 0));
    const size_t before = log.Count();
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(log.WaitForEnd(15000));
    while (log.ends.load() < play && log.WaitForEnd(10)) Sleep(5);
    Sleep(500);
    EXPECT_EQ(log.ends.load(), play);
    const auto frames = log.Frames();
    ASSERT_GT(frames.size(), before);
    EXPECT_EQ(frames[before].visible, 0u) << play;
    EXPECT_EQ(frames.back().visible, p.GetVideoFramesNumber() - 1) << play;
    EXPECT_GE(log.endTick.load(), frames.back().tick);
    EXPECT_EQ(p.GetCurrentFrame(), p.GetVideoFramesNumber() - 1);
    p.Stop();
    EXPECT_EQ(log.ends.load(), play);
  }
}

namespace {

struct TEndCase {
  const char* name;
  std::function<void(std::unique_ptr<TQelPlayerBase>&)> end;
};
void PrintTo(const TEndCase& c, std::ostream* os) { *os << c.name; }

class EarlyEnd : public ::testing::TestWithParam<TEndCase> {
 protected:
  void SetUp() override { TCapture::Silence(); }
  void TearDown() override { TCapture::Silence(); }
};

}  // namespace

// Whatever ends a play into a window early, no callback is running when the call returns and none
// arrives later; the end-of-play of a play cut short never comes.
TEST_P(EarlyEnd, NoCallbackRunsOrArrivesAfterTheCallReturns) {
  const std::string movie = TMovies::Get().Movie(10, tkAudioVideo);
  ASSERT_FALSE(movie.empty());
  HWND hWnd = rendertest::MakeWindow(160, 120, false);
  ASSERT_NE(hWnd, nullptr);
  auto p = std::make_unique<TQelPlayerBase>();
  ASSERT_TRUE(p->Open(W(movie).c_str()));
  p->SetRenderer(TVideoRenderer_GDI);
  p->SetOutputWindow(hWnd, 0, 0, 160, 120);
  TPlayLog log;
  log.ui32SleepInCallbackMs = 3;  // widens the window in which a stop meets a running callback
  log.Attach(*p);
  ASSERT_TRUE(p->Start());
  Sleep(1000);
  ASSERT_GT(log.Count(), 10u);
  GetParam().end(p);
  EXPECT_EQ(log.inside.load(), 0);
  const size_t n = log.Count();
  Sleep(500);
  EXPECT_EQ(log.Count(), n);
  EXPECT_EQ(log.ends.load(), 0);
  if (p) {
    EXPECT_FALSE(p->IsPlaying());
  }
  p.reset();
  DestroyWindow(hWnd);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EarlyEnd,
    ::testing::Values(TEndCase{"Stop", [](auto& p) { EXPECT_TRUE(p->Stop()); }},
                      TEndCase{"Seek", [](auto& p) { EXPECT_TRUE(p->Seek(0, 0xFFFFFFFFu)); }},
                      TEndCase{"SpeedFactor", [](auto& p) { p->SpeedFactor(1.5); }},
                      TEndCase{"Close", [](auto& p) { p->Close(); }},
                      TEndCase{"OpenAnother",
                               [](auto& p) { EXPECT_TRUE(p->Open(W(TMovies::Get().Movie(3, tkVideoOnly)).c_str())); }},
                      TEndCase{"Destructor", [](auto& p) { p.reset(); }}),
    [](const ::testing::TestParamInfo<TEndCase>& i) { return std::string(i.param.name); });

// Stop freezes the play where it is and Start goes on from there, with pictures and sound together.
TEST_F(PlayControl, StopAndStartContinueFromTheSamePlace) {
  const std::string movie = TMovies::Get().Movie(10, tkAudioVideo);
  ASSERT_FALSE(movie.empty());
  TCapture cap;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(W(movie).c_str()));
  TPlayLog log;
  log.Attach(p);
  ASSERT_TRUE(p.Start());
  Sleep(1200);
  ASSERT_TRUE(p.Stop());
  const uint32_t stoppedAt = p.GetPlayPosition();
  const size_t shown = log.Count();
  const uint32_t current = p.GetCurrentFrame();
  Sleep(500);
  EXPECT_EQ(p.GetPlayPosition(), stoppedAt);
  EXPECT_FALSE(p.IsPlaying());
  ASSERT_TRUE(p.Start());
  Sleep(1000);
  const uint32_t later = p.GetPlayPosition();
  ASSERT_TRUE(p.Stop());
  std::printf("stopped at %u ms, 1 s after the restart %u ms\n", stoppedAt, later);
  EXPECT_NEAR(double(later), double(stoppedAt) + 1000.0, 150.0);
  const auto frames = log.Frames();
  ASSERT_GT(frames.size(), shown + 20);
  // The current frame after the stop is the last one shown or the one that was waiting for its time;
  // the restart goes on with the frames after it.
  std::printf("last shown %u, current after the stop %u, first after the restart %u\n", frames[shown - 1].visible,
              current, frames[shown].visible);
  EXPECT_GE(current, frames[shown - 1].visible);
  EXPECT_LE(current, frames[shown - 1].visible + 1);
  EXPECT_GT(frames[shown].visible, frames[shown - 1].visible);
  EXPECT_LE(frames[shown].visible, current + 1);
  const TSync s = SyncOf(frames);
  std::printf("largest audio-video offset over both parts %lld ms\n", (long long)s.maxAbs);
  EXPECT_LT(s.MaxWallMs(), kMaxOffsetWallMs);
  // The device played on without a gap or a repeat: the capture is the movie's audio throughout.
  const TStereo ref = ReferenceDecode(movie, 1.0);
  const TStereo c = cap.Read();
  EXPECT_NEAR(double(c.Frames()), (2200.0 / 1000.0) * kRate, 0.1 * kRate);
  const TGain g = GainAt(c, ref, 0, c.Frames(), kPriming);
  std::printf("capture of both parts: %zu frames, gain %.4f, residual %.5f\n", c.Frames(), g.gain, g.residual);
  EXPECT_NEAR(g.gain, 1.0, 0.005);
  EXPECT_LT(g.residual, 0.005);
}

// A seek and an end position bound the play: pictures from the frame at the seek time to the last one
// that starts at or before the end, sound from the codec frame that holds the seek time to the last
// codec frame that starts at or before the end.
TEST_F(PlayControl, SeekAndEndPositionBoundPicturesAndSound) {
  const std::string movie = TMovies::Get().Movie(10, tkAudioVideo);
  ASSERT_FALSE(movie.empty());
  const TStereo ref = ReferenceDecode(movie, 1.0);
  TCapture cap;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(W(movie).c_str()));
  TPlayLog log;
  log.Attach(p);
  p.SetEndOfPlayPos(5000);
  ASSERT_TRUE(p.Seek(2000, 0xFFFFFFFFu));
  EXPECT_EQ(p.GetCurrentFrame(), 60u);
  EXPECT_EQ(p.GetPlayPosition(), 2000u);
  const ULONGLONG t0 = GetTickCount64();
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(log.WaitForEnd(15000));
  const double wall = double(log.endTick.load() - t0);
  WaitForDeviceToDrain(300, 10000);
  Sleep(200);
  EXPECT_EQ(log.ends.load(), 1);
  p.Stop();
  const auto frames = log.Frames();
  std::printf("play from 2000 to 5000 ms took %.0f ms, frames %u to %u\n", wall, frames.front().visible,
              frames.back().visible);
  EXPECT_NEAR(wall, 3000.0, 3000.0 * 0.03 + 300);
  EXPECT_EQ(frames.front().visible, 60u);
  EXPECT_EQ(frames.back().visible, 150u);
  EXPECT_LT(SyncOf(frames).MaxWallMs(), kMaxOffsetWallMs);

  const TStereo c = cap.Read();
  const long first = 2 * long(kRate) / 1024;  // the codec frame holding 2000 ms
  const long last = long(p.GetAudioEndOfPlayIndex());
  EXPECT_EQ(last, 5 * long(kRate) / 1024 + 1);
  std::printf("sound: codec frames %ld to %ld, %zu sample frames captured\n", first, last - 1, c.Frames());
  EXPECT_EQ(c.Frames(), size_t(last - first) * 1024);
  const TMatch m = FindLag(c, ref, 0, kRate / 2, 4096, kPriming - first * 1024 - 480, kPriming - first * 1024 + 480);
  EXPECT_EQ(m.lag, kPriming - first * 1024);
  EXPECT_GT(m.corr, 0.999);
}

// A speed change during a play stops it at the current frame; the next Start goes on from that frame at
// the new speed, the pictures still following the sound.
TEST_F(PlayControl, SpeedChangeGoesOnFromTheCurrentFrame) {
  const std::string movie = TMovies::Get().Movie(10, tkAudioVideo);
  ASSERT_FALSE(movie.empty());
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(W(movie).c_str()));
  TPlayLog log;
  log.Attach(p);
  ASSERT_TRUE(p.Start());
  Sleep(1500);
  p.SpeedFactor(2.0);
  EXPECT_EQ(p.SpeedFactor(), 2.0);
  EXPECT_FALSE(p.IsPlaying());
  const size_t shown = log.Count();
  ASSERT_GT(shown, 10u);
  const uint32_t lastShown = log.Frames().back().visible;
  const uint32_t current = p.GetCurrentFrame();
  const uint32_t from = p.GetPlayPosition();
  EXPECT_GE(current, lastShown);
  EXPECT_LE(current, lastShown + 1);
  ASSERT_TRUE(p.Start());
  const ULONGLONG t0 = GetTickCount64();
  Sleep(1500);
  const uint32_t to = p.GetPlayPosition();
  const double wall = double(GetTickCount64() - t0);
  p.Stop();
  std::printf("at 2x from %u ms: %u ms after %.0f ms\n", from, to, wall);
  EXPECT_NEAR(double(to - from), 2 * wall, 200.0);
  const auto frames = log.Frames();
  ASSERT_GT(frames.size(), shown + 60);
  EXPECT_EQ(frames[shown].visible, current);
  const TSync s = SyncOf(frames, shown, 2.0);
  std::printf("at 2x: %zu frames, largest audio-video offset %lld ms\n", s.n, (long long)s.maxAbs);
  EXPECT_LT(s.MaxWallMs(), kMaxOffsetWallMs);
}

namespace {

struct TLengthCase {
  uint32_t videoSeconds, audioSeconds;
  const char* name;
};
void PrintTo(const TLengthCase& c, std::ostream* os) { *os << c.name; }

class TrackLengths : public ::testing::TestWithParam<TLengthCase> {
 protected:
  void SetUp() override { TCapture::Silence(); }
  void TearDown() override { TCapture::Silence(); }
};

}  // namespace

// The pictures set the length of a play whichever track is longer: when the sound ends first the clock
// carries on with ticks from where the sound ended, so the remaining pictures keep their pace.
TEST_P(TrackLengths, ThePicturesSetTheLengthOfThePlay) {
  const TLengthCase& lc = GetParam();
  const std::string movie = TMovies::Get().Movie(lc.videoSeconds, tkAudioVideo, lc.audioSeconds);
  ASSERT_FALSE(movie.empty());
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(W(movie).c_str()));
  TPlayLog log;
  log.Attach(p);
  const ULONGLONG t0 = GetTickCount64();
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(log.WaitForEnd(30000));
  const double wall = double(log.endTick.load() - t0);
  const uint32_t endPosition = p.GetPlayPosition();
  Sleep(300);
  EXPECT_EQ(log.ends.load(), 1);
  // The clock rests at the end of the last picture, also while longer sound still plays.
  const uint32_t restPosition = p.GetPlayPosition();
  Sleep(300);
  EXPECT_EQ(p.GetPlayPosition(), restPosition);
  EXPECT_EQ(restPosition, lc.videoSeconds * 1000);
  std::printf("after the end: position %u ms, playing %d\n", restPosition, int(p.IsPlaying()));
  p.Stop();
  const auto frames = log.Frames();
  const double videoMs = lc.videoSeconds * 1000.0;
  std::printf("%u s of pictures, %u s of sound: play took %.0f ms, ended at %u ms, %zu frames shown\n",
              lc.videoSeconds, lc.audioSeconds, wall, endPosition, frames.size());
  EXPECT_NEAR(wall, videoMs, videoMs * 0.03 + 300);
  EXPECT_NEAR(double(endPosition), videoMs, 100.0);
  EXPECT_GT(frames.size(), size_t(p.GetVideoFramesNumber() * kMinShownShare));
  EXPECT_LT(SyncOf(frames).MaxWallMs(), kMaxOffsetWallMs);
  // Shown on time by the wall clock too, after the sound's end as before it.
  int64_t drift = 0;
  for (const auto& f : frames)
    drift = std::max<int64_t>(drift, std::abs(int64_t(f.tick - frames.front().tick) - int64_t(f.ms - frames.front().ms)));
  std::printf("largest drift of a frame from the wall clock %lld ms\n", (long long)drift);
  EXPECT_LT(drift, 100);
}

INSTANTIATE_TEST_SUITE_P(Movies, TrackLengths,
                         ::testing::Values(TLengthCase{10, 4, "SoundEndsFirst"}, TLengthCase{4, 10, "PicturesEndFirst"}),
                         [](const ::testing::TestParamInfo<TLengthCase>& i) { return std::string(i.param.name); });
