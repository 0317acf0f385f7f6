// Whole plays through the player at 1x: every renderer, into a hidden and a shown window, presents
// every frame of a short recording, the first ones included. A renderer that finishes its setup only
// on its first frames makes the play thread find the frames after them already late.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "engine/playback/QelVideoPlayer.h"
#include "engine/render/VideoRenderer.h"
#include "tests/engine/render/RenderTestUtil.h"

namespace {

struct TCase {
  const char* name;
  TVideoRenderers kind;
  bool bVisible;
};
void PrintTo(const TCase& c, std::ostream* os) { *os << c.name; }

// What the play thread reports.
struct TShown {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint32_t> frames;  // visible indexes, in the order presented
  bool bEnded = false;
};

void OnFrameDisplayed(void* user, uint32_t visible, uint64_t, uint64_t) {
  auto* s = static_cast<TShown*>(user);
  std::lock_guard<std::mutex> l(s->m);
  s->frames.push_back(visible);
}

void OnEndOfPlay(void* user) {
  auto* s = static_cast<TShown*>(user);
  std::lock_guard<std::mutex> l(s->m);
  s->bEnded = true;
  s->cv.notify_all();
}

class PlayerPlay : public testing::TestWithParam<TCase> {};

TEST_P(PlayerPlay, PresentsEveryFrameFromTheFirst) {
  constexpr uint32_t kW = 320, kH = 240;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  const uint32_t n = p.GetVideoFramesNumber();
  ASSERT_EQ(n, 60u);
  HWND hWnd = rendertest::MakeWindow(kW, kH, GetParam().bVisible);
  ASSERT_NE(hWnd, nullptr);
  p.SetRenderer(GetParam().kind);
  p.SetOutputWindow(hWnd, 0, 0, kW, kH);
  ASSERT_NE(p.pQelVideoPlayer->pRenderer, nullptr);
  ASSERT_TRUE(p.pQelVideoPlayer->pRenderer->IsInitialized());
  TShown shown;
  p.SetFrameDisplayedCallback(OnFrameDisplayed, &shown);
  p.SetEndOfPlayCallback(OnEndOfPlay, &shown);
  ASSERT_TRUE(p.Start());
  {
    // Only a bound against a hang: the recording lasts two seconds.
    std::unique_lock<std::mutex> l(shown.m);
    EXPECT_TRUE(shown.cv.wait_for(l, std::chrono::seconds(30), [&] { return shown.bEnded; }));
  }
  p.Stop();
  std::string dropped;
  for (uint32_t i = 0; i < n; ++i)
    if (std::find(shown.frames.begin(), shown.frames.end(), i) == shown.frames.end())
      dropped += " " + std::to_string(i);
  EXPECT_TRUE(dropped.empty()) << "dropped:" << dropped;
  // Each once, in order.
  std::vector<uint32_t> all(n);
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(shown.frames, all);
  p.Close();
  DestroyWindow(hWnd);
}

// A Start while playing restarts; the video thread must not read the audio thread the restart
// replaces (ASan saw that use after free).
TEST(PlayerRestart, StartWhilePlayingRestartsAndPlaysToTheEnd) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  HWND hWnd = rendertest::MakeWindow(160, 120, false);
  ASSERT_NE(hWnd, nullptr);
  p.SetRenderer(TVideoRenderer_GDI);
  p.SetOutputWindow(hWnd, 0, 0, 160, 120);
  TShown shown;
  p.SetFrameDisplayedCallback(OnFrameDisplayed, &shown);
  p.SetEndOfPlayCallback(OnEndOfPlay, &shown);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(p.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(15 * (i % 4)));
  }
  EXPECT_TRUE(p.IsPlaying());
  {
    std::unique_lock<std::mutex> l(shown.m);
    EXPECT_TRUE(shown.cv.wait_for(l, std::chrono::seconds(30), [&] { return shown.bEnded; }));
  }
  p.Stop();
  {
    std::lock_guard<std::mutex> l(shown.m);
    ASSERT_FALSE(shown.frames.empty());
    EXPECT_EQ(shown.frames.back(), p.GetVideoFramesNumber() - 1);
  }
  p.Close();
  DestroyWindow(hWnd);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlayerPlay,
                         testing::Values(TCase{"OpenGLHidden", TVideoRenderer_OpenGL, false},
                                         TCase{"OpenGLShown", TVideoRenderer_OpenGL, true},
                                         TCase{"GDIHidden", TVideoRenderer_GDI, false},
                                         TCase{"GDIShown", TVideoRenderer_GDI, true},
                                         TCase{"DrawDibHidden", TVideoRenderer_DrawDib, false},
                                         TCase{"DrawDibShown", TVideoRenderer_DrawDib, true}),
                         [](const testing::TestParamInfo<TCase>& p) { return std::string(p.param.name); });

}  // namespace
