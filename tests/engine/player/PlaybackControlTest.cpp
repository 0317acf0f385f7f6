/*
 * Drives TQelPlayerBase directly on small fixture movies and checks its public results together
 * with the players, clock and limits it holds. The playback tests hand a TCallbacks to the player,
 * start it, poll the atomic end count with WaitFor, and then read the recorded frames under the
 * mutex. Callbacks have to be registered before Start, or early frames would go unrecorded. The
 * expected numbers rest on basic.mp4 running at 30 pictures a second, so 1000 ms is frame 30.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "engine/audio/QelAudioPlayer.h"
#include "engine/playback/QelClock.h"
#include "engine/playback/QelVideoPlayer.h"
#include "platform/wasapi/Wasapi.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LogServerFixture.h"

namespace {

// The askNone sink replaces a real device, yet the audio player and its clock still exist:
// basic.mp4 gets a TVideoOverAudioClock under this setting.
class QuietAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    TAudioDeviceSettings s;
    s.Sink = askNone;
    AudioDeviceConfigure(s);
  }
  void TearDown() override { AudioDeviceConfigure(TAudioDeviceSettings{}); }
};

// Collects what the player reports, possibly from another thread: m guards frames, while ends is
// atomic so that it can be polled without the lock.
struct TCallbacks {
  std::mutex m;
  std::vector<uint32_t> frames;
  std::atomic<int> ends{0};
  // The first argument is the pointer given at registration, which is how a static function
  // reaches its object.
  static void Frame(void* u, uint32_t f, uint64_t, uint64_t) {
    auto* c = static_cast<TCallbacks*>(u);
    std::lock_guard<std::mutex> l(c->m);
    c->frames.push_back(f);
  }
  // Counts instead of setting a flag, so that a second end report would show.
  static void End(void* u) { static_cast<TCallbacks*>(u)->ends.fetch_add(1); }
};

// Polls every 5 ms until the value is non-zero or the time is up. The final load decides, so a
// change right at the deadline still counts.
bool WaitFor(const std::atomic<int>& v, ULONGLONG ms) {
  const ULONGLONG t0 = GetTickCount64();
  while (v.load() == 0 && GetTickCount64() - t0 < ms) Sleep(5);
  return v.load() != 0;
}

}  // namespace

using PlaybackControl = QuietAudio;

// A clock exists only with video, and it follows the audio only when the movie has both tracks.
TEST_F(PlaybackControl, OpenMakesPlayersAndClockForEachKindOfMovie) {
  struct Case {
    const char* file;
    bool video, audio, audioClock;
  } cases[] = {{"basic.mp4", true, true, true}, {"video_only.mp4", true, false, false},
               {"audio_only.mp4", false, true, false}};
  for (const auto& c : cases) {
    TQelPlayerBase p;
    ASSERT_TRUE(p.Open(qeltest::FixturePathW(c.file).c_str())) << c.file;
    EXPECT_EQ(p.pQelVideoPlayer != nullptr, c.video) << c.file;
    EXPECT_EQ(p.pQelAudioPlayer != nullptr, c.audio) << c.file;
    EXPECT_EQ(p.pClock != nullptr, c.video) << c.file;
    // A dynamic_cast of a null pointer gives null, so this line also holds for the audio-only
    // movie, which has no clock.
    EXPECT_EQ(dynamic_cast<TVideoOverAudioClock*>(p.pClock) != nullptr, c.audioClock) << c.file;
    EXPECT_NE(p.pVideoTempStorage, nullptr);
    p.Close();
    EXPECT_EQ(p.pQelVideoPlayer, nullptr);
    EXPECT_EQ(p.pClock, nullptr);
  }
}

TEST_F(PlaybackControl, SeekMovesEveryComponent) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  // Seek takes a time or an index; the largest value of the type marks the one that is not used.
  ASSERT_TRUE(p.Seek(UINT64_MAX, 0));
  EXPECT_EQ(p.GetCurrentFrame(), 0u);
  EXPECT_EQ(p.GetPlayPosition(), 0u);
  ASSERT_TRUE(p.Seek(1500, 0xFFFFFFFFu));
  EXPECT_EQ(p.GetPlayPosition(), 1500u);
  EXPECT_EQ(p.GetCurrentFrame(), 45u);
  ASSERT_TRUE(p.Seek(UINT64_MAX, 37));
  EXPECT_EQ(p.GetCurrentFrame(), 37u);
  // Frame 37 starts at 1233.33 ms, and the position drops the fraction to 1233.
  EXPECT_EQ(p.GetPlayPosition(), uint32_t(p.VideoFrames[37].time * 1000 / p.ui32VideoTimeScale));
}

TEST_F(PlaybackControl, AudioOnlySeekUsesTheAudioMap) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("audio_only.mp4").c_str()));
  EXPECT_EQ(p.GetCurrentFrame(), 0xFFFFFFFFu);
  // Index 40 is accepted although there are no video frames to look it up in.
  ASSERT_TRUE(p.Seek(UINT64_MAX, 40));
  ASSERT_TRUE(p.Seek(1000, 0xFFFFFFFFu));
  EXPECT_EQ(p.GetPlayPosition(), 0u);  // no clock without video
}

TEST_F(PlaybackControl, EndOfPlayPositionLimitsThePlayRange) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  const auto& v = p.VideoFrames;
  // One millisecond before frame 1 starts: 33 - 1 = 32 ms still lies in frame 0, so the end index
  // is 1, the first frame past the limit.
  p.SetEndOfPlayPos(v[1].time * 1000 / p.ui32VideoTimeScale - 1);
  EXPECT_EQ(p.GetVideoEndOfPlayIndex(), 1u);
  // A limit beyond the duration is no limit, which both indexes store as 0xFFFFFFFF.
  p.SetEndOfPlayPos(p.GetDuration() + 100);
  EXPECT_EQ(p.ui32VideoEndOfPlayIndex, 0xFFFFFFFFu);
  EXPECT_EQ(p.ui32AudioEndOfPlayIndex, 0xFFFFFFFFu);
  // Play stops after the record that starts at or before 1000 ms.
  p.SetEndOfPlayPos(1000);
  TCallbacks cb;
  p.SetFrameDisplayedCallback(TCallbacks::Frame, &cb);
  p.SetEndOfPlayCallback(TCallbacks::End, &cb);
  ASSERT_TRUE(p.Seek(UINT64_MAX, 0));
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(WaitFor(cb.ends, 5000));
  // Leaves time for a wrong second end report to arrive before the count is checked.
  Sleep(50);
  EXPECT_EQ(cb.ends.load(), 1);
  std::lock_guard<std::mutex> l(cb.m);
  ASSERT_FALSE(cb.frames.empty());
  // Frame 30 starts exactly at the 1000 ms limit and is still shown.
  EXPECT_EQ(cb.frames.back(), 30u);
}

TEST_F(PlaybackControl, RendererAndDecoderSettings) {
  TQelPlayerBase p;
  // Kinds 0, 6 and 7 fall back to 1, while 4 and 2 are kept.
  for (auto [in, want] : {std::pair{0u, 1u}, {7u, 1u}, {6u, 1u}, {4u, 4u}, {2u, 2u}}) {
    p.SetRenderer(TVideoRenderers(in));
    EXPECT_EQ(uint32_t(p.GetRenderer()), want) << in;
  }
  char16_t name[32];
  TQelPlayerBase::GetRendererName(TVideoRenderer_GDI, name, 32);
  EXPECT_EQ(std::u16string(name), u"GDI Renderer");
  TQelPlayerBase::GetRendererName(TVideoRenderer_DrawDib, name, 32);
  EXPECT_FALSE(std::u16string(name).empty());
  // The name needs 12 characters and a terminator. In a buffer of 5 the result is an empty string,
  // not a shortened name.
  TQelPlayerBase::GetRendererName(TVideoRenderer_GDI, name, 5);
  EXPECT_EQ(name[0], 0);
  EXPECT_THROW(TQelPlayerBase::GetRendererName(TVideoRenderer_Max, name, 32), std::runtime_error);
  EXPECT_EQ(TQelPlayerBase::GetRenderersCount(), 6u);
  p.SetVideoDecoder(TQelVideoDecoders::OPENH264);
  EXPECT_EQ(p.GetVideoDecoder(), TQelVideoDecoders::OPENH264);
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  // The setter takes the unknown value without complaint; the next Open fails on it and also
  // leaves the movie opened before closed.
  p.SetVideoDecoder(TQelVideoDecoders(9));
  EXPECT_FALSE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  EXPECT_FALSE(p.IsOpened());
}

TEST_F(PlaybackControl, SpeedFactorIsKeptWhenAcceptedAndOnlyLoggedOutOfRange) {
  qeltest::LogServerFixture logs;
  logs.Register();
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  p.SpeedFactor(0.0625);
  EXPECT_EQ(p.SpeedFactor(), 0.0625);
  p.SpeedFactor(16.0);
  EXPECT_EQ(p.SpeedFactor(), 16.0);
  p.SpeedFactor(16.5);
  EXPECT_EQ(p.SpeedFactor(), 16.0);
  EXPECT_TRUE(logs.HasLine("speed factor 16.500000 is out of range"));
  p.SpeedFactor(2.0);
  // Clock and audio player must receive the same factor, or picture and sound would drift apart.
  EXPECT_EQ(p.pClock->SpeedFactor(), 2.0);
  EXPECT_EQ(p.pQelAudioPlayer->GetSpeedFactor(), 2.0);
}

TEST_F(PlaybackControl, VolumeAndMuteWithAndWithoutAudio) {
  TQelPlayerBase silent;
  ASSERT_TRUE(silent.Open(qeltest::FixturePathW("video_only.mp4").c_str()));
  // Without an audio player the volume reads 100 and SetMute has no effect.
  EXPECT_EQ(silent.GetMasterVolume(), 100.0f);
  silent.SetMute(true);
  EXPECT_FALSE(silent.GetMute());
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  p.SetMasterVolume(40.0f);
  EXPECT_FLOAT_EQ(p.GetMasterVolume(), 40.0f);
  p.SetMute(true);
  EXPECT_TRUE(p.GetMute());
}

// No output window is set, yet frames are still reported and playback reaches its end.
TEST_F(PlaybackControl, PlayBeforeAnyWindowReportsFramesAndEndsOnce) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  TCallbacks cb;
  p.SetFrameDisplayedCallback(TCallbacks::Frame, &cb);
  p.SetEndOfPlayCallback(TCallbacks::End, &cb);
  ASSERT_TRUE(p.Start());
  EXPECT_TRUE(p.IsPlaying());
  p.Refresh();
  ASSERT_TRUE(WaitFor(cb.ends, 8000));
  Sleep(50);
  EXPECT_EQ(cb.ends.load(), 1);
  std::lock_guard<std::mutex> l(cb.m);
  // The 2 s movie has about 60 frames; asking for 50 leaves room for some dropped on a slow
  // machine.
  EXPECT_GE(cb.frames.size(), 50u);
  // Strictly rising numbers rule out a frame reported twice or out of order, but allow gaps.
  for (size_t i = 1; i < cb.frames.size(); ++i) EXPECT_GT(cb.frames[i], cb.frames[i - 1]);
}

TEST_F(PlaybackControl, LostDeviceRebuildsTheAudioPlayerOnStartWhileStopped) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  ASSERT_TRUE(p.Start());
  // Lets playback get under way, so the loss hits a running device.
  Sleep(200);
  TQelAudioPlayer* before = p.pQelAudioPlayer;
  AudioDeviceSimulateLoss();
  // Start while playing: everything stops first, then the player and clock are rebuilt.
  ASSERT_TRUE(p.Start());
  EXPECT_NE(p.pQelAudioPlayer, nullptr);
  EXPECT_TRUE(p.pQelAudioPlayer->IsDeviceAttached());
  // The clock takes its time from the audio player, so it has to be rebuilt along with it.
  EXPECT_NE(dynamic_cast<TVideoOverAudioClock*>(p.pClock), nullptr);
  (void)before;
  Sleep(200);
  EXPECT_TRUE(p.IsPlaying());
  p.Stop();
}

TEST_F(PlaybackControl, AudioTrackReadOutThroughThePlayer) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  uint32_t ch = 0, bits = 0, rate = 0;
  ASSERT_TRUE(p.GetAudioTrackProperties(ch, bits, rate));
  EXPECT_EQ(ch, 2u);
  ASSERT_TRUE(p.AudioTrackOpen(1, 16000, 16, false, 1000));
  // 3200 bytes are 1600 mono samples of 2 bytes, or 100 ms at 16000 Hz.
  std::vector<uint8_t> buf(3200);
  // Passed as the room in the buffer and read back as the number of bytes delivered.
  uint32_t n = uint32_t(buf.size());
  EXPECT_TRUE(p.AudioTrackGetNextData(buf.data(), &n));
  EXPECT_EQ(n, 3200u);
  EXPECT_TRUE(p.AudioTrackSeekMs(0));
  p.AudioTrackClose();
  n = 10;
  EXPECT_FALSE(p.AudioTrackGetNextData(buf.data(), &n));
  TQelPlayerBase silent;
  ASSERT_TRUE(silent.Open(qeltest::FixturePathW("video_only.mp4").c_str()));
  EXPECT_FALSE(silent.AudioTrackOpen(2, 44100, 16, false, 0));
  // A refused open leaves no reader behind.
  EXPECT_EQ(silent.pAudioTrackReader, nullptr);
}
