/*
 * Plays real movies against the wall clock to check the playback clocks and the video player:
 * pacing, seeking, stopping and the end of play. TRig builds a video player and a clock around an
 * opened movie, both given one gate event that holds them until it is set. Callbacks arrive on
 * another thread and are collected in TEvents, which the tests read under its mutex. The last test
 * adds an audio player and a clock that runs over it. The time limits leave room for a busy
 * machine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "engine/audio/QelAudioPlayer.h"
#include "engine/playback/QelClock.h"
#include "engine/playback/QelVideoCache.h"
#include "engine/playback/QelVideoPlayer.h"
#include "engine/playback/VideoDecoder.h"
#include "foundation/pixels/VLBitmap.h"
#include "platform/wasapi/Wasapi.h"
#include "tests/support/Fixtures.h"

namespace {

// Fills DecodedFrameFormat, and must run before a video player is built on p. A failed ASSERT
// leaves just this helper; the caller goes on.
void Probe(TQelPlayerBase& p) {
  ASSERT_TRUE(TMSMFVideoDecoder::CanUse(false, p.FirstVideoSamples, p.ui16Width, p.ui16Height, p.ui32NALLengthSize,
                                        p.pSPSPPSData.get(), p.ui32SPSPPSSize, &p.DecodedFrameFormat));
}

// The three vectors grow together under the mutex, so entry i of each describes the same shown
// frame. The end counter is atomic because the tests poll it without the lock.
struct TEvents {
  std::mutex m;
  std::vector<uint32_t> visible;
  std::vector<uint64_t> ms;
  std::vector<ULONGLONG> wall;
  std::atomic<int> ends{0};
  static void Displayed(void* u, uint32_t vis, uint64_t, uint64_t ms) {
    auto* e = static_cast<TEvents*>(u);
    std::lock_guard<std::mutex> l(e->m);
    e->visible.push_back(vis);
    e->ms.push_back(ms);
    e->wall.push_back(GetTickCount64());
  }
  static void Ended(void* u) { static_cast<TEvents*>(u)->ends.fetch_add(1); }
};

// Its video player and clock are separate from the ones Open makes inside p. The gate is a
// manual-reset event that starts closed; once set it stays open, so it releases the player and the
// clock alike.
struct TRig {
  TQelPlayerBase p;
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TEvents ev;
  std::unique_ptr<TQelVideoPlayer> vp;
  std::unique_ptr<TVideoClock> clock;
  explicit TRig(const char* file) {
    EXPECT_TRUE(p.Open(qeltest::FixturePathW(file).c_str()));
    Probe(p);
    p.FrameDisplayedCallback = TEvents::Displayed;
    p.pFrameDisplayedUserData = &ev;
    p.EndOfPlayCallback = TEvents::Ended;
    p.pEndOfPlayUserData = &ev;
    vp = std::make_unique<TQelVideoPlayer>(&p, gate);
    EXPECT_TRUE(vp->IsInitialized());
    clock = std::make_unique<TVideoClock>(vp.get(), gate);
  }
  // Stops the player first so that no callback reaches ev any more. The clock goes before the
  // player it points to, and the gate is closed last because both were given it.
  ~TRig() {
    vp->Stop();
    clock.reset();
    vp.reset();
    CloseHandle(gate);
  }
  // The gate is closed while both are started and opened afterwards, so that clock and player
  // begin at the same moment, however long starting takes.
  void Play() {
    ResetEvent(gate);
    clock->Start();
    vp->Start();
    SetEvent(gate);
  }
  // Returns false when the limit runs out. The count is never set back, so after one finished play
  // a further wait returns at once.
  bool WaitEnd(ULONGLONG limit = 20000) {
    const ULONGLONG t0 = GetTickCount64();
    while (ev.ends.load() == 0 && GetTickCount64() - t0 < limit) Sleep(5);
    return ev.ends.load() > 0;
  }
};

}  // namespace

TEST(TickClock, StartsAtTheSeekPointContinuesAfterStopAndClampsAtTheEnd) {
  TRig r("basic.mp4");
  auto& c = *r.clock;
  EXPECT_EQ(c.GetPosition(), 0u);
  EXPECT_TRUE(c.Seek(500));
  EXPECT_EQ(c.GetPosition(), 500u);
  ResetEvent(r.gate);
  ASSERT_TRUE(c.Start());
  Sleep(100);
  EXPECT_EQ(c.GetPosition(), 500u);  // the gate is closed
  SetEvent(r.gate);
  Sleep(200);
  uint64_t a = c.GetPosition();
  // 500 plus the 200 ms of sleep makes about 700.
  EXPECT_GE(a, 650u);
  EXPECT_LE(a, 800u);
  c.Stop();
  const uint64_t stopped = c.GetPosition();
  Sleep(200);
  EXPECT_EQ(c.GetPosition(), stopped);
  // A restart continues from the stopped position; it does not count the time in between.
  ResetEvent(r.gate);
  c.Start();
  EXPECT_LE(c.GetPosition(), stopped + 20);
  SetEvent(r.gate);
  Sleep(100);
  // Had the 200 ms of pause been counted, the position would be at least 300 past the stop by now.
  EXPECT_LE(c.GetPosition(), stopped + 200);
  c.Stop();
  const uint64_t end = r.vp->pVideoCache->GetPlayEndTimeMs();
  // A target behind the end is accepted but pulled back to the end; starting there neither moves
  // the position nor counts as playing.
  EXPECT_TRUE(c.Seek(end + 5000));
  EXPECT_EQ(c.GetPosition(), end);
  c.Start();
  Sleep(50);
  EXPECT_EQ(c.GetPosition(), end);
  EXPECT_FALSE(c.IsPlaying());
}

TEST(TickClock, SpeedTwoAdvancesTwiceAsFast) {
  TRig r("basic.mp4");
  r.clock->SpeedFactor(2.0);
  // Opened before Start, so the clock counts at once: 300 ms at double speed should give about
  // 600.
  SetEvent(r.gate);
  r.clock->Start();
  Sleep(300);
  const uint64_t pos = r.clock->GetPosition();
  EXPECT_GE(pos, 500u);
  EXPECT_LE(pos, 750u);
}

TEST(VideoPlayer, PlaysEveryFrameInOrderPacedAndEndsOnce) {
  TRig r("basic.mp4");
  const ULONGLONG t0 = GetTickCount64();
  r.Play();
  ASSERT_TRUE(r.WaitEnd());
  const ULONGLONG took = GetTickCount64() - t0;
  Sleep(100);
  // The extra 100 ms above leaves time for a second end callback to show up.
  EXPECT_EQ(r.ev.ends.load(), 1);
  std::lock_guard<std::mutex> l(r.ev.m);
  ASSERT_FALSE(r.ev.visible.empty());
  // Strictly rising numbers allow gaps from dropped frames, but no repeat and no step back.
  for (size_t i = 1; i < r.ev.visible.size(); ++i) ASSERT_GT(r.ev.visible[i], r.ev.visible[i - 1]);
  // Late frames are dropped by design; a loaded machine drops a few more.
  EXPECT_GE(r.ev.visible.size(), 40u);
  // Each frame is shown at its time: the wall clock follows the frame times.
  const double dur = double(r.p.GetDuration());
  std::printf("played %zu frames in %llu ms (movie %0.f ms)\n", r.ev.visible.size(), (unsigned long long)took, dur);
  EXPECT_NEAR(double(took), dur, dur * 0.1);
  for (size_t i = 0; i < r.ev.visible.size(); ++i) {
    // Both times are measured from the first shown frame, so the start-up delay drops out: a frame
    // due 1000 ms after it that arrives after 1030 is 30 late.
    const double late = double(r.ev.wall[i] - r.ev.wall[0]) - double(r.ev.ms[i] - r.ev.ms[0]);
    EXPECT_LT(std::abs(late), 60.0) << "frame " << i;
  }
}

TEST(VideoPlayer, SpeedTwoTakesHalfTheTime) {
  TRig r("basic.mp4");
  r.clock->SpeedFactor(2.0);
  const ULONGLONG t0 = GetTickCount64();
  r.Play();
  ASSERT_TRUE(r.WaitEnd());
  const double took = double(GetTickCount64() - t0);
  std::printf("speed 2: %0.f ms for a %llu ms movie\n", took, (unsigned long long)r.p.GetDuration());
  // The tolerance is a tenth of the full duration: a 2000 ms movie should take between 800 and
  // 1200 ms.
  EXPECT_NEAR(took, double(r.p.GetDuration()) / 2, double(r.p.GetDuration()) * 0.1);
}

TEST(VideoPlayer, SeekToANonKeyFrameShowsThatFrameWithoutConsumingIt) {
  TRig r("basic.mp4");
  // The frame is chosen by its index here; UINT64_MAX stands in the place of a time.
  ASSERT_TRUE(r.vp->Seek(UINT64_MAX, 37));
  EXPECT_EQ(r.vp->GetCurrentFrameIndex(), 37u);
  uint64_t t = 0;
  uint32_t idx = 0;
  // The frame is already the current one, yet it must still be next in the cache, or play would
  // begin with 38.
  ASSERT_TRUE(r.vp->pVideoCache->PeekNextFrame(&t, &idx));
  EXPECT_EQ(idx, 37u);
  // The grab of the current frame without a renderer converts the decoded frame.
  std::unique_ptr<TVLBitmap> bmp(r.vp->GetCurrentFrameAsRGB32Bitmap(false));
  ASSERT_NE(bmp, nullptr);
  // Refresh without a renderer is harmless.
  r.vp->Refresh();
  // The clock is moved to the time of record 37 too, so that it agrees with the cache when play
  // begins.
  r.clock->Seek(r.p.VideoFrameTimeToMs(r.p.VideoFrames[37].time));
  r.Play();
  ASSERT_TRUE(r.WaitEnd());
  std::lock_guard<std::mutex> l(r.ev.m);
  ASSERT_FALSE(r.ev.visible.empty());
  EXPECT_EQ(r.ev.visible.front(), r.p.VideoFrames[37].visible_frame_index);
}

TEST(VideoPlayer, NoCallbackAfterStopAndStopFromTheCallbackDoesNotDeadlock) {
  TRig r("basic.mp4");
  r.Play();
  Sleep(300);
  // Once Stop has returned, no further frame may be reported; the count taken now must still hold
  // 200 ms later.
  r.vp->Stop();
  size_t n;
  {
    std::lock_guard<std::mutex> l(r.ev.m);
    n = r.ev.visible.size();
  }
  Sleep(200);
  {
    std::lock_guard<std::mutex> l(r.ev.m);
    EXPECT_EQ(r.ev.visible.size(), n);
  }
  // A play that was stopped does not report an end.
  EXPECT_EQ(r.ev.ends.load(), 0);
  struct TStopper {
    TQelVideoPlayer* vp;
    std::atomic<int> calls{0};
    static void Cb(void* u, uint32_t, uint64_t, uint64_t) {
      auto* s = static_cast<TStopper*>(u);
      s->calls.fetch_add(1);
      // Runs on the thread that delivers the callback, so Stop must not wait here for that same
      // thread to finish.
      s->vp->Stop();
    }
  } stopper{r.vp.get()};
  // Exchanged while the player is stopped, so no callback can meet the new function with the old
  // user data.
  r.p.FrameDisplayedCallback = TStopper::Cb;
  r.p.pFrameDisplayedUserData = &stopper;
  r.Play();
  Sleep(300);
  EXPECT_EQ(stopper.calls.load(), 1);
  // Stopper is destroyed before the rig, so the player has to be stopped while stopper still
  // exists.
  r.vp->Stop();
}

TEST(AudioClock, VideoStaysPacedAfterTheAudioEnds) {
  qeltest::TempDir dir;
  const std::string movie = dir.File("short_audio.mp4");
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=30:duration=2 -f lavfi -i "
                                "sine=frequency=440:sample_rate=48000:duration=0.5 -c:v libx264 -preset veryfast -bf 0 "
                                "-g 30 -pix_fmt yuv420p -c:a aac '" + movie + "'"),
            0);
  // These settings apply beyond this test's own objects, so the defaults are put back at the end.
  TAudioDeviceSettings quiet;
  quiet.Sink = askNone;
  AudioDeviceConfigure(quiet);
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(Utf8ToUtf16(movie).c_str()));
  Probe(p);
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    TEvents ev;
    p.FrameDisplayedCallback = TEvents::Displayed;
    p.pFrameDisplayedUserData = &ev;
    p.EndOfPlayCallback = TEvents::Ended;
    p.pEndOfPlayUserData = &ev;
    TQelAudioPlayer ap(&p, gate);
    ASSERT_TRUE(ap.IsInitialized());
    TQelVideoPlayer vp(&p, gate);
    // Declared last and so destroyed first, before the two players it points to. The inner block
    // ends before the gate is closed, because all three were given its handle.
    TVideoOverAudioClock clock(&vp, gate, &ap);
    const ULONGLONG t0 = GetTickCount64();
    ap.Start();
    vp.Start();
    clock.Start();
    SetEvent(gate);
    while (ev.ends.load() == 0 && GetTickCount64() - t0 < 10000) Sleep(5);
    const double took = double(GetTickCount64() - t0);
    std::printf("audio 0.5 s, video %llu ms: played in %0.f ms\n", (unsigned long long)p.GetDuration(), took);
    // The sound ends after 0.5 s of a 2 s movie. A clock that stopped with the audio would never
    // reach the end, and one that jumped ahead would finish far too early.
    EXPECT_NEAR(took, double(p.GetDuration()), 250.0);
    vp.Stop();
    ap.Stop();
    EXPECT_LE(clock.GetPosition(), vp.pVideoCache->GetPlayEndTimeMs());
  }
  CloseHandle(gate);
  AudioDeviceConfigure(TAudioDeviceSettings{});
}
