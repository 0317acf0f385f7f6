// Movie objects and overlays changed from a host thread while a movie plays with sound into an OpenGL
// window: the play thread draws them under the renderer lock and the audio cache mixes the audio
// tracks, while the host inserts, refreshes, edits, removes and seeks back as an editor does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "engine/playback/QelVideoPlayer.h"
#include "engine/render/VideoRenderer.h"
#include "export/wav/VeyAudioConverter.h"
#include "platform/wasapi/Wasapi.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"
#include "tests/engine/render/RenderTestUtil.h"
#include "tests/support/Fixtures.h"

namespace {

// Generous: a sanitizer build on a loaded machine. Reaching it means a deadlock or a stalled play.
constexpr ULONGLONG kDeadlineMs = 90000;
constexpr int kRounds = 24;
constexpr int32_t kPictureWidth = 64, kPictureHeight = 48;  // picture.bmp

void CopyPath(char16_t* pMember, const std::u16string& path) {
  ASSERT_LT(path.size(), size_t(QEL_OBJECT_PATH_UNITS));
  std::copy(path.begin(), path.end(), pMember);
  pMember[path.size()] = 0;
}

// What the play thread reported. The callbacks take no player lock: Seek holds it while it waits for
// the play thread.
struct TPlaySeen {
  std::atomic<uint32_t> frames{0};
  std::atomic<uint32_t> ends{0};
  std::atomic<uint32_t> lastVisible{0xFFFFFFFFu};
  static void Frame(void* u, uint32_t visible, uint64_t, uint64_t) {
    auto* s = static_cast<TPlaySeen*>(u);
    s->lastVisible.store(visible);
    s->frames.fetch_add(1);
  }
  static void End(void* u) { static_cast<TPlaySeen*>(u)->ends.fetch_add(1); }
};

// A stuck thread cannot be joined: past the deadline the process stops, naming the step it was in.
class TWatchdog {
 public:
  explicit TWatchdog(const std::atomic<const char*>& step) : step(step) {}
  void WaitFor(const std::atomic<bool>& done, const char* what) {
    const ULONGLONG t0 = GetTickCount64();
    while (!done.load()) {
      if (GetTickCount64() - t0 > kDeadlineMs) {
        std::fprintf(stderr, "deadlock: %s did not finish, host step '%s'\n", what, step.load());
        std::fflush(stderr);
        std::abort();
      }
      Sleep(5);
    }
  }

 private:
  const std::atomic<const char*>& step;
};

// What the host believes the player holds.
struct TImageModel {
  uint32_t first, length;
  int32_t left, top;
  bool visible;
};

class ObjectThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    TAudioDeviceSettings s;
    s.Sink = askWavFile;
    s.sWavPath = dir.File("capture.wav");
    AudioDeviceConfigure(s);
  }
  void TearDown() override {
    TAudioDeviceSettings s;
    s.Sink = askNone;
    AudioDeviceConfigure(s);
  }
  qeltest::TempDir dir;
};

}  // namespace

// A host thread churns image and audio-track objects and both kinds of overlay through every change
// the player offers, seeking back to the current frame after inserts as a host does, while the movie
// plays: no sanitizer report, no deadlock, frames keep coming, the play ends, and afterwards the player
// holds exactly what the host kept, draws it where it belongs, and stops and closes.
TEST_F(ObjectThreads, HostChangesObjectsWhileTheMoviePlaysWithoutStallingIt) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  const uint32_t frameCount = p.GetVideoFramesNumber();
  ASSERT_GT(frameCount, 30u);
  ASSERT_GT(p.GetAudioFramesNumber(), 0u);
  const uint32_t width = p.GetDisplayWidth(), height = p.GetDisplayHeight();

  // The track in the movie's own sound format, as the editor prepares it.
  const std::u16string wav = dir.FileW("track.wav");
  uint64_t wavMs = 0;
  ASSERT_TRUE(ConvertMediaFileToWav(qeltest::FixturePathW("tone.wav").c_str(), wav.c_str(), 0, wavMs,
                                    p.ui8AudioChannels, 16, p.ui32AudioSamplingFrequency, nullptr, nullptr));
  ASSERT_GT(wavMs, 0u);
  const std::u16string picture = qeltest::FixturePathW("picture.bmp");

  HWND hWnd = rendertest::MakeWindow(width, height, false);
  ASSERT_NE(hWnd, nullptr);
  p.SetRenderer(TVideoRenderer_OpenGL);
  p.SetOutputWindow(hWnd, 0, 0, width, height);
  ASSERT_NE(p.pQelVideoPlayer, nullptr);
  ASSERT_TRUE(p.pQelVideoPlayer->pRenderer && p.pQelVideoPlayer->pRenderer->IsInitialized());
  ASSERT_EQ(p.pQelVideoPlayer->pRenderer->RendererKind, TVideoRenderer_OpenGL);

  std::map<uint32_t, TImageModel> images;
  std::vector<uint32_t> imageOrder, tracks;
  auto insertImage = [&](uint32_t first, uint32_t length, int32_t left, int32_t top, uint32_t depth) -> bool {
    auto o = std::make_unique<TQelMovieObject>();
    o->ObjectType = TQelMovieObjectType_Image;
    o->ui32FirstFrame = first;
    o->ui32LengthInFrames = length;
    o->i32Left = left;
    o->i32Top = top;
    o->ui32Depth = depth;
    CopyPath(o->Image.wcFinalFileName, picture);
    if (!p.InsertImage(o.get())) return false;
    images[o->ui32ObjectId] = {first, length, left, top, true};
    imageOrder.push_back(o->ui32ObjectId);
    return true;
  };
  auto insertTrack = [&]() -> bool {
    auto o = std::make_unique<TQelMovieObject>();
    o->ObjectType = TQelMovieObjectType_AudioTrack;
    o->AudioTrack.bLoopAudio = 1;
    CopyPath(o->AudioTrack.wcFinalFileName, wav);
    if (!p.InsertAudioTrack(o.get())) return false;
    tracks.push_back(o->ui32ObjectId);
    return true;
  };

  // Objects present from the first frame on.
  ASSERT_TRUE(insertImage(0, 0, 8, 8, 1));
  ASSERT_TRUE(insertImage(10, 20, 100, 60, 2));
  ASSERT_TRUE(insertTrack());

  TPlaySeen seen;
  p.SetFrameDisplayedCallback(TPlaySeen::Frame, &seen);
  p.SetEndOfPlayCallback(TPlaySeen::End, &seen);
  std::atomic<uint32_t> endsAtLastStart{0};
  ASSERT_TRUE(p.Start());

  std::atomic<const char*> step{"starting"};
  std::atomic<bool> hostDone{false};
  int overlays = 0;
  std::vector<uint8_t> pixels(16 * 16 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37);

  std::thread host([&] {
    // Playing goes on from where a seek left it; a play that reached the end starts again.
    auto playOn = [&] {
      endsAtLastStart.store(seen.ends.load());
      EXPECT_TRUE(p.Start());
    };
    auto seekBack = [&] {
      const uint32_t frame = p.GetCurrentFrame();
      p.Seek(UINT64_MAX, frame < frameCount ? frame : 0);
      playOn();
    };
    // Each round overlaps drawing: it waits for a frame shown since the last one.
    auto waitForFrame = [&] {
      const uint32_t before = seen.frames.load();
      const ULONGLONG t0 = GetTickCount64();
      while (seen.frames.load() == before && GetTickCount64() - t0 < kDeadlineMs) {
        if (seen.ends.load() != endsAtLastStart.load()) {
          p.Seek(UINT64_MAX, 0);
          playOn();
        }
        Sleep(2);
      }
      EXPECT_NE(seen.frames.load(), before) << "no frame shown";
    };
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      step = "insert image";
      const uint32_t first = uint32_t(round * 7) % (frameCount - 10);
      EXPECT_TRUE(insertImage(first, round % 3 == 0 ? 0 : 10, 4 * round, 2 * round, uint32_t(round % 4)));
      step = "seek back after the insert";
      seekBack();
      if (round % 4 == 1) {
        step = "insert audio track";
        EXPECT_TRUE(insertTrack());
        playOn();
      }

      step = "refresh";
      for (uint32_t id : tracks) p.RefreshObjectInCache(id);
      p.RefreshObjectInCache(imageOrder[size_t(round) % imageOrder.size()]);
      if (round % 3 == 0) p.RefreshAllObjectsInCache();

      step = "edit in place";
      {
        const uint32_t id = imageOrder[size_t(round * 5) % imageOrder.size()];
        TImageModel& m = images[id];
        m.left = (m.left + 13) % int32_t(width - kPictureWidth);
        m.top = (m.top + 7) % int32_t(height - kPictureHeight);
        m.visible = round % 5 != 4;
        // As the engine's own changes do: the player lock, and the list exclusively only for the change.
        EnterCriticalSection(&p.csPlayerLock);
        TQelMovieObject* o = p.GetMovieObjectById(id);
        EXPECT_NE(o, nullptr);
        if (o != nullptr) {
          std::unique_lock<std::shared_mutex> change(p.MovieObjectsAccess);
          o->i32Left = m.left;
          o->i32Top = m.top;
          o->bVisible = m.visible ? 1 : 0;
          o->ui32Depth = uint32_t(round);
        }
        LeaveCriticalSection(&p.csPlayerLock);
        p.RefreshObjectInCache(id);
      }

      step = "remove";
      if (round % 3 == 2 && imageOrder.size() > 3) {
        const uint32_t id = imageOrder[1];
        EXPECT_TRUE(p.RemoveMovieObjectById(id));
        images.erase(id);
        imageOrder.erase(imageOrder.begin() + 1);
      }
      if (round % 4 == 3 && tracks.size() > 1) {
        EXPECT_TRUE(p.RemoveMovieObjectById(tracks.front()));
        tracks.erase(tracks.begin());
      }
      EXPECT_FALSE(p.RemoveMovieObjectById(0xFFFFFFF0u));

      step = "overlays";
      for (TQelMovieOverlayType type : {TQelMovieOverlayType_Movie, TQelMovieOverlayType_Window}) {
        EXPECT_EQ(p.AddMovieOverlay(20 + round, 30, 16, 16, 64, pixels.data(), 200, 1.0f, type, round % 2 == 0),
                  overlays);
        ++overlays;
      }
      pixels[size_t(round)] ^= 0xFF;
      EXPECT_TRUE(p.UpdateMovieOverlay(0, 40, 50, 16, 16, 64, pixels.data(), 128, 1.5f, false));
      EXPECT_TRUE(p.UpdateMovieOverlay(overlays - 1, 60, 10, 90, 0.5f));
      EXPECT_FALSE(p.UpdateMovieOverlay(overlays, 0, 0, 255, 1.0f));
      if (overlays > 2) {
        EXPECT_TRUE(p.DeleteMovieOverlay(0));
        --overlays;
      }
      if (round % 5 == 4) {
        p.ClearMovieOverlays();
        overlays = 0;
      }
      EXPECT_FALSE(p.DeleteMovieOverlay(overlays));

      step = "switches";
      p.EnableMovieObjectsForPlayback(round % 4 != 2);
      p.SetAudioMixQuality(round % 2 == 0);
      step = "wait for a frame";
      waitForFrame();
      p.EnableMovieObjectsForPlayback(true);
    }
    step = "final insert";
    // One image that shows on the last frame, where the play ends.
    EXPECT_TRUE(insertImage(0, 0, 200, 150, 100));
    seekBack();
    step = "done";
    hostDone = true;
  });
  TWatchdog watchdog(step);
  watchdog.WaitFor(hostDone, "the host thread");
  host.join();

  std::atomic<bool> ended{false};
  std::thread endWaiter([&] {
    while (seen.ends.load() == endsAtLastStart.load()) Sleep(5);
    ended = true;
  });
  step = "waiting for the end of play";
  watchdog.WaitFor(ended, "the play");
  endWaiter.join();

  EXPECT_GE(seen.frames.load(), uint32_t(kRounds));
  EXPECT_EQ(seen.lastVisible.load(), frameCount - 1);
  EXPECT_EQ(p.GetMovieObjectsCount(TQelMovieObjectType_Image), int(images.size()));
  EXPECT_EQ(p.GetMovieObjectsCount(TQelMovieObjectType_AudioTrack), int(tracks.size()));
  EXPECT_EQ(p.GetMovieObjectsCount(TQelMovieObjectType_Marker), 0);
  EXPECT_EQ(p.GetMovieOverlaysCount(), overlays);
  for (const auto& [id, m] : images) {
    const TQelMovieObject* o = p.GetMovieObjectById(id);
    ASSERT_NE(o, nullptr) << id;
    EXPECT_EQ(o->i32Left, m.left) << id;
    EXPECT_EQ(o->i32Top, m.top) << id;
    EXPECT_EQ(o->bVisible != 0, m.visible) << id;
    EXPECT_TRUE(p.MovieObjectsCache.Contains(id)) << id;
  }
  for (uint32_t id : tracks) {
    ASSERT_NE(p.GetMovieObjectById(id), nullptr) << id;
    EXPECT_TRUE(p.MovieObjectsCache.Contains(id)) << id;
  }

  // The frame the play ended on, drawn with and without the objects (overlays cleared): it differs
  // inside the last image and nowhere outside the images shown on that frame.
  EXPECT_TRUE(p.Stop());
  p.ClearMovieOverlays();
  const uint32_t last = p.GetCurrentFrame();
  ASSERT_EQ(last, frameCount - 1);
  const uint32_t stride = width * 4;
  std::vector<uint8_t> with(size_t(stride) * height), without(with.size());
  p.GetCurrentFrameAsRGB32Bitmap(with.data(), height, stride, true);
  p.EnableMovieObjectsForPlayback(false);
  p.GetCurrentFrameAsRGB32Bitmap(without.data(), height, stride, true);
  p.EnableMovieObjectsForPlayback(true);
  auto covered = [&](uint32_t x, uint32_t y) {
    for (const auto& [id, m] : images) {
      const bool shows = m.visible && m.first <= last && (m.length == 0 || last < m.first + m.length);
      if (shows && int32_t(x) >= m.left - 1 && int32_t(x) <= m.left + kPictureWidth && int32_t(y) >= m.top - 1 &&
          int32_t(y) <= m.top + kPictureHeight)
        return true;
    }
    return false;
  };
  size_t changedInside = 0, changedOutside = 0;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = size_t(y) * stride + size_t(x) * 4;
      if (std::memcmp(&with[at], &without[at], 3) == 0) continue;
      const bool inLast = x >= 200 && x < 200 + uint32_t(kPictureWidth) && y >= 150 && y < 150 + uint32_t(kPictureHeight);
      if (inLast) ++changedInside;
      if (!covered(x, y)) ++changedOutside;
    }
  EXPECT_GT(changedInside, size_t(kPictureWidth * kPictureHeight / 2));
  EXPECT_EQ(changedOutside, 0u);

  p.Close();
  EXPECT_FALSE(p.IsOpened());
  DestroyWindow(hWnd);
  // The sound played through the device while the tracks were mixed in.
  EXPECT_GT(qeltest::ReadWholeFile(dir.File("capture.wav")).size(), size_t(44 + 48000));
}
