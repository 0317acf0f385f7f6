// The whole chain for pictures: video cache, video player, tick clock, renderer and the player's
// playback control, with the callbacks a host relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/WindowApi.h"
#include "tests/engine/integration/PlayTestUtil.h"

using namespace playtest;

namespace {

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

HWND MakeHiddenWindow(uint32_t w, uint32_t h) {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"QelPlayTest";
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  return CreateWindowExW(0, u"QelPlayTest", u"play", WS_POPUP, 0, 0, int(w), int(h), nullptr, nullptr, nullptr,
                         nullptr);
}

struct TPaceCase {
  double speed;
  bool bWindow;
  const char* name;
};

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
// shows (nearly) every frame, ends once, and into a window the renderer measures the movie's rate.
TEST_P(Pacing, FullPlayLastsTheMovieOverTheSpeed) {
  const TPaceCase& pc = GetParam();
  const std::string movie = TMovies::Get().Movie(20, tkVideoOnly);
  ASSERT_FALSE(movie.empty());
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(W(movie).c_str()));
  ASSERT_EQ(p.GetAudioFramesNumber(), 0u);
  HWND hWnd = nullptr;
  if (pc.bWindow) {
    hWnd = MakeHiddenWindow(320, 240);
    ASSERT_NE(hWnd, nullptr);
    p.SetRenderer(TVideoRenderer_GDI);
    p.SetOutputWindow(hWnd, 0, 0, 320, 240);
  }
  if (pc.speed != 1.0) p.SpeedFactor(pc.speed);
  TPlayLog log;
  log.Attach(p);
  const double expectedMs = double(p.GetDuration()) / pc.speed;
  std::vector<double> fps;
  const ULONGLONG t0 = GetTickCount64();
  ASSERT_TRUE(p.Start());
  // The renderer's rate over its last frames, once a second after the first.
  for (ULONGLONG next = t0 + 1500; log.ends.load() == 0 && GetTickCount64() - t0 < ULONGLONG(expectedMs) * 3;) {
    Sleep(5);
    if (GetTickCount64() >= next && log.ends.load() == 0) {
      fps.push_back(p.GetPlayFPS());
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
  EXPECT_GT(frames.size(), size_t(p.GetVideoFramesNumber() * 0.95));
  const TSync s = SyncOf(frames);
  EXPECT_LT(s.maxAbs, 100);
  if (pc.bWindow) {
    ASSERT_FALSE(fps.empty());
    std::string seen;
    for (double f : fps) seen += " " + std::to_string(f).substr(0, 5);
    std::vector<double> sorted = fps;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    const double want = 30.0 * pc.speed;
    std::printf("play rate samples:%s; median %.2f fps for %.0f\n", seen.c_str(), median, want);
    EXPECT_NEAR(median, want, want * 0.05);
    EXPECT_NEAR(p.GetPlayFPS(), want, want * 0.05);
  } else {
    EXPECT_EQ(p.GetPlayFPS(), 0.0);
  }
  p.Close();
  if (hWnd) DestroyWindow(hWnd);
}

INSTANTIATE_TEST_SUITE_P(Speeds, Pacing,
                         ::testing::Values(TPaceCase{1.0, false, "Normal"}, TPaceCase{2.0, false, "Double"},
                                           TPaceCase{1.0, true, "NormalIntoWindow"},
                                           TPaceCase{2.0, true, "DoubleIntoWindow"}),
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

class EarlyEnd : public ::testing::TestWithParam<TEndCase> {
 protected:
  void SetUp() override { TCapture::Silence(); }
  void TearDown() override { TCapture::Silence(); }
};

}  // namespace

// Whatever ends a play early, no callback is running when the call returns and none arrives later; the
// end-of-play of a play cut short never comes.
TEST_P(EarlyEnd, NoCallbackRunsOrArrivesAfterTheCallReturns) {
  const std::string movie = TMovies::Get().Movie(10, tkAudioVideo);
  ASSERT_FALSE(movie.empty());
  auto p = std::make_unique<TQelPlayerBase>();
  ASSERT_TRUE(p->Open(W(movie).c_str()));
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
  // The first frame after the restart is the one the stop left pending, or the next one.
  EXPECT_LE(frames[shown].visible, frames[shown - 1].visible + 2);
  EXPECT_GT(frames[shown].visible, frames[shown - 1].visible);
  const TSync s = SyncOf(frames);
  std::printf("largest audio-video offset over both parts %lld ms\n", (long long)s.maxAbs);
  EXPECT_LT(s.maxAbs, 100);
  // The device played on without a gap or a repeat: the capture is the movie's audio throughout.
  const TStereo ref = ReferenceDecode(movie, 1.0);
  const TStereo c = cap.Read();
  EXPECT_NEAR(double(c.Frames()), (2200.0 / 1000.0) * kRate, 0.1 * kRate);
  const TGain g = GainAt(c, ref, 0, c.Frames(), kPriming);
  std::printf("capture of both parts: %zu frames, gain %.4f, residual %.5f\n", c.Frames(), g.gain, g.residual);
  EXPECT_NEAR(g.gain, 1.0, 0.005);
  EXPECT_LT(g.residual, 0.005);
}
