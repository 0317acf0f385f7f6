// Timeline edits and state restores made while the movie plays with sound into an OpenGL window: each
// edit stops the play thread, rewrites the maps and seeks back, and the host starts the play again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "editing/storage/QelTempStorage.h"
#include "engine/QelPlayerBase.h"
#include "engine/playback/QelVideoPlayer.h"
#include "engine/render/VideoRenderer.h"
#include "platform/wasapi/Wasapi.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"
#include "tests/engine/render/RenderTestUtil.h"
#include "tests/support/Fixtures.h"

namespace {

// Generous: a sanitizer build on a loaded machine. Reaching it means a deadlock or a stalled play.
constexpr ULONGLONG kDeadlineMs = 90000;
constexpr int kRounds = 20;

// What the play thread reported. The callbacks take no player lock: every edit holds it while it
// waits for the play thread.
struct TPlaySeen {
  TQelPlayerBase* pPlayer = nullptr;
  std::atomic<uint32_t> frames{0};
  std::atomic<uint32_t> ends{0};
  // The visible count of the map being played; the host changes it only while nothing plays.
  std::atomic<uint32_t> limit{0};
  std::atomic<uint32_t> outOfRange{0};
  std::atomic<uint32_t> wrongTime{0};
  std::atomic<uint64_t> firstBad{0};
  std::mutex m;
  std::vector<uint32_t> shown;  // visible indexes since the last Mark

  static void Frame(void* u, uint32_t visible, uint64_t sampleTime, uint64_t) {
    auto* s = static_cast<TPlaySeen*>(u);
    const uint32_t lim = s->limit.load();
    if (visible >= lim) {
      if (s->outOfRange.fetch_add(1) == 0) s->firstBad.store(uint64_t(visible) << 32 | lim);
    } else {
      // The map cannot change under a playing thread: the record it names is the one it showed.
      const TQelPlayerBase& p = *s->pPlayer;
      const uint32_t r = p.VisibleFrameIndexToRealFrameIndex(visible);
      if (r >= p.VideoFrames.size() || p.VideoFrames[r].time != sampleTime) s->wrongTime.fetch_add(1);
    }
    {
      std::lock_guard<std::mutex> g(s->m);
      s->shown.push_back(visible);
    }
    s->frames.fetch_add(1);
  }
  static void End(void* u) { static_cast<TPlaySeen*>(u)->ends.fetch_add(1); }
  void Mark() {
    std::lock_guard<std::mutex> g(m);
    shown.clear();
  }
  std::vector<uint32_t> Shown() {
    std::lock_guard<std::mutex> g(m);
    return shown;
  }
};

// A stuck thread cannot be joined: past the deadline the process stops, naming the step it was in.
void WaitOrAbort(const std::atomic<bool>& done, const std::atomic<int>& progress, const std::atomic<const char*>& step,
                 const char* what) {
  int last = progress.load();
  ULONGLONG t0 = GetTickCount64();
  while (!done.load()) {
    if (progress.load() != last) {
      last = progress.load();
      t0 = GetTickCount64();
    }
    if (GetTickCount64() - t0 > kDeadlineMs) {
      std::fprintf(stderr, "deadlock: %s did not finish, round %d, step '%s'\n", what, last, step.load());
      std::fflush(stderr);
      std::abort();
    }
    Sleep(5);
  }
}

template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

struct TSavedState {
  std::u16string path;
  uint32_t visible;
  std::vector<uint8_t> video, audio;
};

class EditsDuringPlay : public ::testing::Test {
 protected:
  void SetUp() override { Silence(); }
  void TearDown() override { Silence(); }
  static void Silence() {
    TAudioDeviceSettings s;
    s.Sink = askNone;
    AudioDeviceConfigure(s);
  }
  // The rounds below, made by a host thread while the movie plays; with a viewer, another thread
  // meanwhile refreshes the window and reads the position as a host's paint and timer handlers do.
  void PlayAndEdit(bool bViewer);
};

void EditsDuringPlay::PlayAndEdit(bool bViewer) {
  qeltest::TempDir storage;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  p.SetTempFolder(Utf8ToUtf16(storage.Path() + "/").c_str());
  ASSERT_GE(p.GetVideoFramesNumber(), 50u);
  ASSERT_GT(p.GetAudioFramesNumber(), 0u);
  ASSERT_TRUE(p.CheckSampleTimes());
  const uint32_t width = p.GetDisplayWidth(), height = p.GetDisplayHeight();
  HWND hWnd = rendertest::MakeWindow(width, height, false);
  ASSERT_NE(hWnd, nullptr);
  p.SetRenderer(TVideoRenderer_OpenGL);
  p.SetOutputWindow(hWnd, 0, 0, width, height);
  ASSERT_NE(p.pQelVideoPlayer, nullptr);
  ASSERT_TRUE(p.pQelVideoPlayer->pRenderer && p.pQelVideoPlayer->pRenderer->IsInitialized());
  ASSERT_EQ(p.pQelVideoPlayer->pRenderer->RendererKind, TVideoRenderer_OpenGL);
  // An image from a middle frame to the end: shown frames draw it, and every edit moves it without
  // removing it (a crop drops only objects that start in the frames it cuts).
  {
    TQelMovieObject o;
    o.ObjectType = TQelMovieObjectType_Image;
    o.ui32FirstFrame = 20;
    o.ui32LengthInFrames = 0;
    o.i32Left = 10;
    o.i32Top = 10;
    const std::u16string picture = qeltest::FixturePathW("picture.bmp");
    ASSERT_LT(picture.size(), size_t(QEL_OBJECT_PATH_UNITS));
    std::copy(picture.begin(), picture.end(), o.Image.wcFinalFileName);
    o.Image.wcFinalFileName[picture.size()] = 0;
    ASSERT_TRUE(p.InsertImage(&o));
  }

  TPlaySeen seen;
  seen.pPlayer = &p;
  seen.limit = p.GetVideoFramesNumber();
  p.SetFrameDisplayedCallback(TPlaySeen::Frame, &seen);
  p.SetEndOfPlayCallback(TPlaySeen::End, &seen);

  std::atomic<const char*> step{"starting"};
  std::atomic<int> round{0};
  std::atomic<bool> hostDone{false};
  std::atomic<uint32_t> finalEnds{0};
  std::atomic<uint32_t> viewerCalls{0};
  std::vector<TSavedState> states;
  int edits[6] = {};

  std::thread host([&] {
    uint32_t endsAtStart = 0;
    auto start = [&] {
      endsAtStart = seen.ends.load();
      EXPECT_TRUE(p.Start());
    };
    // Waits for frames shown after the last Start; a play that reached its end starts over.
    auto waitForFrames = [&](uint32_t count) {
      const uint32_t before = seen.frames.load();
      for (int i = 0; i < 4 && seen.frames.load() - before < count; ++i) {
        for (ULONGLONG k = 0;
             k < kDeadlineMs / 2 && seen.frames.load() - before < count && seen.ends.load() == endsAtStart; ++k)
          Sleep(2);
        if (seen.frames.load() - before < count && seen.ends.load() != endsAtStart) {
          p.Seek(UINT64_MAX, 0);
          start();
        }
      }
      EXPECT_GE(seen.frames.load() - before, count) << "no frame shown";
    };
    start();
    for (int r = 0; r < kRounds; ++r) {
      SCOPED_TRACE(r);
      round = r;
      // Even rounds edit a play under way, odd ones a play just started.
      if (r % 2 == 0) {
        step = "wait for frames";
        waitForFrames(1 + uint32_t(r % 4));
      }
      const uint32_t n = p.GetVideoFramesNumber();
      const uint32_t current = p.GetCurrentFrame();
      bool ok = true;
      const int kind = r % 6;
      switch (kind) {
        case 0: {
          step = "delete a middle range";
          const uint32_t a = n / 3, b = a + std::max(1u, std::min(5u, n / 8));
          ok = p.DeleteFrames(a, b);
          if (ok) {
            EXPECT_EQ(p.GetVideoFramesNumber(), n - (b - a + 1));
          }
          break;
        }
        case 1: {
          step = "freeze a frame";
          const uint32_t f = current < n ? current : n / 2;
          ok = p.FreezeFrame(f, 6u);
          if (ok) {
            EXPECT_EQ(p.GetVideoFramesNumber(), n + 5);
          }
          break;
        }
        case 2: {
          step = "repeat a range";
          const uint32_t a = n / 4 + uint32_t(r), b = std::min(n - 1, a + 4);
          ok = p.RepeatFrames(a, b);
          if (ok) {
            EXPECT_EQ(p.GetVideoFramesNumber(), n + (b - a + 1));
          }
          break;
        }
        case 3:
          step = "crop both ends";
          if (n > 40) {
            ok = p.Crop(UINT64_MAX, UINT64_MAX, 2, n - 3);
            if (ok) {
              EXPECT_EQ(p.GetVideoFramesNumber(), n - 4);
            }
          } else {
            ok = p.Stop();
          }
          break;
        case 4: {
          step = "save a state";
          // The maps are copied under the player lock, as the save reads them.
          EnterCriticalSection(&p.csPlayerLock);
          TSavedState s{storage.FileW("state" + std::to_string(r) + ".qes"), n, Bytes(p.VideoFrames),
                        Bytes(p.AudioFrames)};
          LeaveCriticalSection(&p.csPlayerLock);
          ok = p.SaveStateToFile(s.path.c_str());
          if (ok) states.push_back(std::move(s));
          // Saving does not stop the play; stop it so that every round starts the same way.
          EXPECT_TRUE(p.Stop());
          break;
        }
        case 5: {
          step = "restore an earlier state";
          EXPECT_FALSE(states.empty());
          if (states.empty()) break;
          // The oldest state, then the newest: an undo far back and a short one.
          const TSavedState& s = (r / 6) % 2 == 0 ? states.front() : states.back();
          ok = p.RestoreStateFromFile(s.path.c_str(), s.visible / 2);
          EXPECT_EQ(p.GetVideoFramesNumber(), s.visible);
          EXPECT_TRUE(Bytes(p.VideoFrames) == s.video);
          EXPECT_TRUE(Bytes(p.AudioFrames) == s.audio);
          if (ok) {
            EXPECT_EQ(p.GetCurrentFrame(), s.visible / 2);
          }
          break;
        }
      }
      EXPECT_TRUE(ok) << step.load();
      ++edits[kind];
      step = "check after the edit";
      // Until Start the play stays stopped.
      EXPECT_FALSE(p.IsPlaying());
      EXPECT_FALSE(p.pQelVideoPlayer->IsPlaying());
      EXPECT_TRUE(p.CheckSampleTimes());
      EXPECT_LT(p.GetCurrentFrame(), p.GetVideoFramesNumber());
      EXPECT_EQ(p.GetDuration(), p.GetMovieDurationFromSamples());
      EXPECT_EQ(p.GetMovieObjectsCount(TQelMovieObjectType_Image), 1);
      if (const TQelMovieObject* o = p.GetMovieObject(TQelMovieObjectType_Image, 0)) {
        EXPECT_LT(o->ui32FirstFrame, p.GetVideoFramesNumber());
      }
      seen.limit = p.GetVideoFramesNumber();
      step = "start again";
      start();
      if (r % 2 == 1) {
        step = "wait for a frame after the edit";
        waitForFrames(1);
      }
    }
    step = "final play";
    p.Stop();
    p.Seek(UINT64_MAX, 0);
    seen.Mark();
    start();
    step = "waiting for the end of play";
    for (ULONGLONG k = 0; k < kDeadlineMs / 5 && seen.ends.load() == endsAtStart; ++k) Sleep(5);
    finalEnds = endsAtStart + 1;
    step = "done";
    hostDone = true;
  });
  std::atomic<bool> viewerDone{!bViewer};
  std::thread viewer;
  if (bViewer)
    viewer = std::thread([&] {
      std::vector<uint8_t> rgb(size_t(width) * height * 4);
      for (uint32_t i = 0; i < 10000000 && !hostDone.load(); ++i) {
        p.Refresh();
        if (i % 8 == 0) p.GetCurrentFrameAsRGB32Bitmap(rgb.data(), height, width * 4, i % 16 == 0);
        (void)p.GetCurrentFrame();
        (void)p.GetPlayPosition();
        (void)p.IsPlaying();
        viewerCalls.fetch_add(1);
        std::this_thread::yield();
      }
      viewerDone = true;
    });
  WaitOrAbort(hostDone, round, step, "the host thread");
  host.join();
  WaitOrAbort(viewerDone, round, step, "the viewer thread");
  if (viewer.joinable()) viewer.join();

  for (int k = 0; k < 6; ++k) EXPECT_GE(edits[k], 3) << k;
  EXPECT_EQ(seen.outOfRange.load(), 0u) << "first: frame " << (seen.firstBad.load() >> 32) << " of "
                                        << (seen.firstBad.load() & 0xFFFFFFFFu);
  EXPECT_EQ(seen.wrongTime.load(), 0u);
  EXPECT_GE(seen.frames.load(), uint32_t(kRounds));
  if (bViewer) {
    EXPECT_GT(viewerCalls.load(), uint32_t(kRounds));
  }
  // The last play: shown in order (late frames may be dropped), up to the last frame, ended once.
  Sleep(100);
  const std::vector<uint32_t> last = seen.Shown();
  const uint32_t n = p.GetVideoFramesNumber();
  std::printf("%u frames shown over %d rounds, %u viewer calls; the last play showed %zu of %u frames\n",
              seen.frames.load(), kRounds, viewerCalls.load(), last.size(), n);
  ASSERT_FALSE(last.empty());
  EXPECT_TRUE(std::is_sorted(last.begin(), last.end()) &&
              std::adjacent_find(last.begin(), last.end()) == last.end());
  EXPECT_EQ(last.back(), n - 1);
  EXPECT_GT(last.size(), size_t(n / 2));
  EXPECT_EQ(seen.ends.load(), finalEnds.load());
  EXPECT_FALSE(p.IsPlaying());
  EXPECT_TRUE(p.CheckSampleTimes());
  p.Stop();
  p.Close();
  DestroyWindow(hWnd);
}

}  // namespace

// Rounds of delete, freeze, repeat, crop, save and restore, each made while the movie plays (half of
// them right after Start): no sanitizer report, no deadlock, every edit leaves the play stopped and the
// maps sound, a restore brings back the saved maps byte for byte, every frame shown names a visible
// frame of the map being played, and at the end the edited movie plays in order to its last frame and
// ends once.
TEST_F(EditsDuringPlay, EditsAndRestoresWhilePlayingKeepMapsAndFramesSound) { PlayAndEdit(false); }

// The same while another thread refreshes the window and reads the current frame and the position.
TEST_F(EditsDuringPlay, EditsWhileAnotherThreadRefreshesTheWindow) { PlayAndEdit(true); }

// A folder change while an edited movie plays: the storage starts a new file but keeps the records of
// the old one, so the frozen pictures can no longer be read. Off until the player decides what a change
// of folder means for blobs already made.
TEST_F(EditsDuringPlay, TempFolderChangeWhilePlayingKeepsFrozenPictures) {
  qeltest::TempDir a, b;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  p.SetTempFolder(Utf8ToUtf16(a.Path() + "/").c_str());
  ASSERT_TRUE(p.FreezeFrame(10, 6u));
  TMP4VideoFrameInfo r{};
  p.GetVideoFrameInfo(12, &r);
  ASSERT_NE(r.temp_storage_id, -1);
  std::vector<uint8_t> before(p.DecodedFrameFormat.biSizeImage), after(before.size());
  ASSERT_TRUE(p.pVideoTempStorage->ReadObject(uint32_t(r.temp_storage_id), before.data(), uint32_t(before.size())));
  ASSERT_TRUE(p.Start());
  Sleep(300);
  p.SetTempFolder(Utf8ToUtf16(b.Path() + "/").c_str());
  EXPECT_TRUE(p.pVideoTempStorage->ReadObject(uint32_t(r.temp_storage_id), after.data(), uint32_t(after.size())));
  EXPECT_TRUE(before == after);
  p.Stop();
  p.Close();
}
