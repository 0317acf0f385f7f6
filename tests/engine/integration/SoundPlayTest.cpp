// The whole chain with sound: file, AAC decoder, audio cache, converter, audio player and device, with the
// video player following the device's clock. What the device consumed is captured into a WAV file and
// compared with ffmpeg's decode of the same recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/engine/integration/PlayTestUtil.h"

using namespace playtest;

namespace {

class SoundPlay : public ::testing::Test {
 protected:
  void SetUp() override { TCapture::Silence(); }
  void TearDown() override { TCapture::Silence(); }
};

struct TSpeedCase {
  double speed;
  uint32_t seconds;
  const char* name;
};
void PrintTo(const TSpeedCase& c, std::ostream* os) { *os << c.name; }

class WholePlay : public ::testing::TestWithParam<TSpeedCase> {
 protected:
  void SetUp() override { TCapture::Silence(); }
  void TearDown() override { TCapture::Silence(); }
};

}  // namespace

// Full plays at 1x, 2x and 0.5x: the device plays every decoded sample once, sample for sample what ffmpeg
// decodes (played faster or slower, the pitch following, at other speeds), the play lasts the movie over
// the speed, and every frame is shown when the sound has reached it.
TEST_P(WholePlay, SoundIsTheDecodedAudioAndPicturesFollowIt) {
  const double speed = GetParam().speed;
  const double secs = GetParam().seconds;
  const std::string movie = TMovies::Get().Movie(GetParam().seconds, tkAudioVideo);
  ASSERT_FALSE(movie.empty());
  const TStereo ref = ReferenceDecode(movie, speed);
  ASSERT_GT(ref.Frames(), size_t((secs - 1) * kRate / speed));
  TCapture cap;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(W(movie).c_str()));
  TPlayLog log;
  log.Attach(p);
  if (speed != 1.0) p.SpeedFactor(speed);
  ASSERT_EQ(p.GetPlayPosition(), 0u);
  const double expectedMs = double(p.GetDuration()) / speed;

  const ULONGLONG t0 = GetTickCount64();
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(log.WaitForEnd(ULONGLONG(expectedMs * 2 + 10000)));
  const double wall = double(log.endTick.load() - t0);
  const uint32_t endPosition = p.GetPlayPosition();
  // The sound goes on to its own end, a little after the last picture.
  WaitForDeviceToDrain(300, 10000);
  Sleep(100);
  EXPECT_EQ(log.ends.load(), 1);
  EXPECT_TRUE(p.Stop());
  const TStereo c = cap.Read();
  const auto frames = log.Frames();

  std::printf("speed %.1f: play took %.0f ms for %.0f ms expected (movie %llu ms), end position %u ms\n", speed, wall,
              expectedMs, (unsigned long long)p.GetDuration(), endPosition);
  EXPECT_NEAR(wall, expectedMs, expectedMs * 0.03 + 300);
  EXPECT_NEAR(double(endPosition), double(p.GetDuration()), 100.0);

  // Every decoded sample reaches the device once: the codec frames times their 1024 samples.
  const double decoded = double(p.GetAudioFramesNumber()) * 1024;
  std::printf("captured %zu frames, decoded %.0f, over the speed %.0f\n", c.Frames(), decoded, decoded / speed);
  if (speed == 1.0)
    EXPECT_EQ(double(c.Frames()), decoded);
  else
    EXPECT_NEAR(double(c.Frames()), decoded / speed, 0.002 * decoded / speed);

  // The noise channel matches the reference at the priming lag only, from the first window to the last.
  const double expectedLag = kPriming / speed;
  for (double part : {0.001, 0.12, 0.36, 0.55, 0.76, 0.98}) {
    const double second = part * secs;
    // Where that moment of the movie sounds in the capture.
    const size_t start = size_t(second * kRate / speed + expectedLag);
    const TMatch m = FindLag(c, ref, 0, start, 4096, long(expectedLag) - 480, long(expectedLag) + 480);
    std::printf("  at %5.2f s of the movie: lag %ld (expected %.0f), correlation %.4f\n", second, m.lag, expectedLag,
                m.corr);
    EXPECT_NEAR(double(m.lag), expectedLag, speed == 1.0 ? 0.0 : 2.0) << second;
    EXPECT_GT(m.corr, speed == 1.0 ? 0.999 : 0.99) << second;
  }
  if (speed == 1.0) {
    // Sample for sample over the whole play, both channels.
    const TGain g = GainAt(c, ref, 0, c.Frames(), kPriming);
    std::printf("whole play against the reference: gain %.5f, residual %.5f\n", g.gain, g.residual);
    EXPECT_NEAR(g.gain, 1.0, 0.005);
    EXPECT_LT(g.residual, 0.005);
  }

  // The bursts of the other channel sound at the speed times their pitch.
  for (int burst : {1, int(secs * 0.3), int(secs * 0.7), int(secs) - 2}) {
    const size_t start = size_t((burst * double(kRate) + 0.03 * kRate + kPriming) / speed);
    const double hz = ZeroCrossingHz(c, 1, start, size_t(0.14 * kRate / speed));
    std::printf("  burst at %d s: %.1f Hz\n", burst, hz);
    EXPECT_NEAR(hz, kBurstHz * speed, kBurstHz * speed * 0.02) << burst;
  }

  // Pictures follow the sound: each frame is shown when the audio clock has reached its time.
  const TSync s = SyncOf(frames, 0, speed);
  std::printf("frames shown %zu of %u; audio-video offset in movie time: largest %lld ms, from %lld to %lld, mean "
              "%.1f ms; largest in real time %.1f ms\n",
              frames.size(), p.GetVideoFramesNumber(), (long long)s.maxAbs, (long long)s.minOffset,
              (long long)s.maxOffset, s.mean, s.MaxWallMs());
  EXPECT_LT(s.MaxWallMs(), kMaxOffsetWallMs);
  EXPECT_GT(frames.size(), size_t(p.GetVideoFramesNumber() * kMinShownShare));
  for (size_t i = 1; i < frames.size(); ++i) ASSERT_GT(frames[i].visible, frames[i - 1].visible) << i;
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().visible, p.GetVideoFramesNumber() - 1);
  EXPECT_GE(log.endTick.load(), frames.back().tick);
}

INSTANTIATE_TEST_SUITE_P(Speeds, WholePlay, ::testing::Values(TSpeedCase{1.0, 60, "Normal"}, TSpeedCase{2.0, 60, "Double"},
                                                            TSpeedCase{0.5, 10, "Half"}),
                         [](const ::testing::TestParamInfo<TSpeedCase>& i) { return std::string(i.param.name); });

namespace {

struct TLossCase {
  bool bStopFirst;
  const char* name;
};
void PrintTo(const TLossCase& c, std::ostream* os) { *os << c.name; }

class DeviceLoss : public ::testing::TestWithParam<TLossCase> {
 protected:
  void SetUp() override { TCapture::Silence(); }
  void TearDown() override { TCapture::Silence(); }
};

}  // namespace

// The endpoint disappears during a play; the next Start (after a Stop, or straight away) builds the
// audio player on the new default device and the play goes on from where it was, with sound and with
// pictures following the new device's clock.
TEST_P(DeviceLoss, TheNextStartRebuildsThePlayerAndPlayingGoesOnWithSound) {
  const std::string movie = TMovies::Get().Movie(10, tkAudioVideo);
  ASSERT_FALSE(movie.empty());
  const TStereo ref = ReferenceDecode(movie, 1.0);
  TCapture cap("before.wav");
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(W(movie).c_str()));
  TPlayLog log;
  log.Attach(p);
  ASSERT_TRUE(p.Start());
  Sleep(1500);
  const uint32_t lostAt = p.GetPlayPosition();
  AudioDeviceSimulateLoss();
  cap.Redirect("after.wav");
  Sleep(300);
  // Nothing plays on the lost device, so the pictures wait.
  const size_t shownBefore = log.Count();
  Sleep(200);
  EXPECT_LE(log.Count(), shownBefore + 1);
  if (GetParam().bStopFirst) p.Stop();
  const size_t shownAtReturn = log.Count();
  ASSERT_TRUE(p.Start());
  const uint32_t resumedAt = p.GetPlayPosition();
  Sleep(2000);
  const uint32_t later = p.GetPlayPosition();
  EXPECT_TRUE(p.IsPlaying());
  p.Stop();
  std::printf("lost at %u ms, resumed at %u ms, 2 s later %u ms\n", lostAt, resumedAt, later);
  EXPECT_GE(resumedAt + 50, lostAt);
  EXPECT_LE(resumedAt, lostAt + 100);
  EXPECT_NEAR(double(later - resumedAt), 2000.0, 300.0);

  // Sound before the loss and after the return, each the movie's audio from where the clock stood.
  const TStereo before = cap.Read("before.wav");
  const TStereo after = cap.Read("after.wav");
  std::printf("captured %zu frames before the loss, %zu after\n", before.Frames(), after.Frames());
  ASSERT_GT(before.Frames(), size_t(kRate));
  const TMatch b = FindLag(before, ref, 0, kRate / 2, 4096, kPriming - 48, kPriming + 48);
  EXPECT_EQ(b.lag, kPriming);
  EXPECT_GT(b.corr, 0.999);
  ASSERT_GT(after.Frames(), size_t(1.5 * kRate));
  // The pictures go on from the frame at the loss and follow the new clock.
  const auto frames = log.Frames();
  ASSERT_GT(frames.size(), shownAtReturn + 30);
  EXPECT_GE(frames[shownAtReturn].visible + 1, frames[shownAtReturn - 1].visible);
  // The play resumed from the first frame shown after the return, and the capture after the return starts
  // there, so the lag found in it tells how far the sound is behind the pictures: nothing from the start
  // of a play (the edit list skips the codec's priming), up to one codec frame after a seek (the sound
  // starts with the codec frame that holds the seek time).
  const long resumeMs = long(frames[shownAtReturn].ms);
  const long expected = kPriming - resumeMs * long(kRate / 1000);
  const TMatch a = FindLag(after, ref, 0, kRate / 2, 4096, expected - 9600, expected + 9600);
  const double behindMs = double(resumeMs) + double(a.lag) * 1000.0 / kRate;
  std::printf("after the return at %ld ms: correlation %.4f, sound %.1f ms behind the pictures\n", resumeMs, a.corr,
              behindMs);
  EXPECT_GT(a.corr, 0.999);
  EXPECT_GE(behindMs, kPriming * 1000.0 / kRate - 1);
  EXPECT_LE(behindMs, (kPriming + 1024) * 1000.0 / kRate + 1);
  const TSync s = SyncOf(frames, shownAtReturn);
  std::printf("after the return %zu frames, largest audio-video offset %lld ms\n", s.n, (long long)s.maxAbs);
  EXPECT_LT(s.MaxWallMs(), kMaxOffsetWallMs);
}

INSTANTIATE_TEST_SUITE_P(Ways, DeviceLoss,
                         ::testing::Values(TLossCase{true, "StopThenStart"}, TLossCase{false, "StartWhilePlaying"}),
                         [](const ::testing::TestParamInfo<TLossCase>& i) { return std::string(i.param.name); });

// A recording without pictures has no frame to go back to: after the loss the next Start builds the audio
// player on the new device and the sound goes on, the movie's audio from the start or from where it was.
TEST_F(SoundPlay, AudioOnlyMovieGetsItsSoundBackAfterADeviceLoss) {
  const std::string movie = TMovies::Get().Movie(6, tkAudioOnly);
  ASSERT_FALSE(movie.empty());
  const TStereo ref = ReferenceDecode(movie, 1.0);
  TCapture cap("before.wav");
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(W(movie).c_str()));
  p.SetMasterVolume(50);
  const uint64_t base = AudioDeviceFramesConsumed();
  ASSERT_TRUE(p.Start());
  Sleep(2000);
  const long lostAt = long(AudioDeviceFramesConsumed() - base);
  AudioDeviceSimulateLoss();
  cap.Redirect("after.wav");
  Sleep(200);
  ASSERT_TRUE(p.Start());
  Sleep(1500);
  std::printf("volume after the return %.0f %%, muted %d\n", p.GetMasterVolume(), int(p.GetMute()));
  p.Stop();
  const TStereo after = cap.Read("after.wav");
  ASSERT_GT(after.Frames(), size_t(kRate));
  const TMatch fromStart = FindLag(after, ref, 0, kRate / 2, 4096, kPriming - 48, kPriming + 48);
  const TMatch fromLoss = FindLag(after, ref, 0, kRate / 2, 4096, kPriming - lostAt - 4800, kPriming - lostAt + 4800);
  std::printf("after the return: correlation %.4f with the start, %.4f with the position at the loss (%ld)\n",
              fromStart.corr, fromLoss.corr, lostAt);
  EXPECT_GT(std::max(fromStart.corr, fromLoss.corr), 0.999);
}

// Volume and mute through the player act on what the device plays, from the moment they are set.
TEST_F(SoundPlay, VolumeAndMuteScaleTheCapturedSamples) {
  const std::string movie = TMovies::Get().Movie(10, tkAudioVideo);
  ASSERT_FALSE(movie.empty());
  const TStereo ref = ReferenceDecode(movie, 1.0);
  TCapture cap;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(W(movie).c_str()));
  EXPECT_FLOAT_EQ(p.GetMasterVolume(), 100.0f);
  EXPECT_FALSE(p.GetMute());
  struct Step {
    const char* what;
    float volume;
    bool mute;
    double gain;
  } steps[] = {{"full", 100, false, 1.0}, {"half", 50, false, 0.5},  {"muted", 50, true, 0.0},
               {"unmuted keeps the volume", 50, false, 0.5}, {"quarter", 25, false, 0.25}, {"full again", 100, false, 1.0}};
  std::vector<uint64_t> marks;
  const uint64_t base = AudioDeviceFramesConsumed();
  ASSERT_TRUE(p.Start());
  for (const Step& s : steps) {
    p.SetMasterVolume(s.volume);
    p.SetMute(s.mute);
    marks.push_back(AudioDeviceFramesConsumed() - base);
    EXPECT_FLOAT_EQ(p.GetMasterVolume(), s.volume) << s.what;
    EXPECT_EQ(p.GetMute(), s.mute) << s.what;
    Sleep(700);
  }
  marks.push_back(AudioDeviceFramesConsumed() - base);
  p.Stop();
  const TStereo c = cap.Read();
  ASSERT_GE(c.Frames(), marks.back() - kRate / 10);
  // Each step's span, without a device period and some scheduling on either side.
  const size_t margin = kRate / 20;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const size_t a = size_t(marks[i]) + margin, b = size_t(marks[i + 1]) - margin;
    ASSERT_LT(a, b) << steps[i].what;
    const TGain g = GainAt(c, ref, a, b - a, kPriming);
    std::printf("%-26s gain %.4f, residual %.5f, peak %.4f\n", steps[i].what, g.gain, g.residual, Peak(c, a, b - a));
    EXPECT_NEAR(g.gain, steps[i].gain, 0.01) << steps[i].what;
    if (steps[i].gain == 0)
      EXPECT_EQ(Peak(c, a, b - a), 0.0) << steps[i].what;
    else
      EXPECT_LT(g.residual, 0.01) << steps[i].what;
  }
}

// A recording without pictures: no video player and no clock, so the player's position is 0 and it
// reports not playing; the sound still plays to its end, every sample once, and the device then drains.
TEST_F(SoundPlay, AudioOnlyMoviePlaysToItsEnd) {
  const std::string movie = TMovies::Get().Movie(6, tkAudioOnly);
  ASSERT_FALSE(movie.empty());
  const TStereo ref = ReferenceDecode(movie, 1.0);
  TCapture cap;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(W(movie).c_str()));
  EXPECT_EQ(p.GetVideoFramesNumber(), 0u);
  EXPECT_EQ(p.GetCurrentFrame(), 0xFFFFFFFFu);
  TPlayLog log;
  log.Attach(p);
  const ULONGLONG t0 = GetTickCount64();
  ASSERT_TRUE(p.Start());
  Sleep(1000);
  EXPECT_GT(AudioDeviceFramesConsumed(), 0u);
  EXPECT_EQ(p.GetPlayPosition(), 0u);
  EXPECT_FALSE(p.IsPlaying());
  const ULONGLONG end = WaitForDeviceToDrain(500, 20000);
  const double wall = double(end - t0);
  std::printf("audio-only play took %.0f ms, movie %llu ms\n", wall, (unsigned long long)p.GetDuration());
  EXPECT_NEAR(wall, double(p.GetDuration()), p.GetDuration() * 0.03 + 300);
  EXPECT_TRUE(p.Stop());
  const TStereo c = cap.Read();
  EXPECT_EQ(c.Frames(), size_t(p.GetAudioFramesNumber()) * 1024);
  const TGain g = GainAt(c, ref, 0, c.Frames(), kPriming);
  EXPECT_NEAR(g.gain, 1.0, 0.005);
  EXPECT_LT(g.residual, 0.005);
  // No pictures, so no frame or end-of-play callbacks.
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_EQ(log.ends.load(), 0);
  // Seeking into the middle plays the rest from there.
  cap.Redirect("second.wav");
  TQelPlayerBase q;
  ASSERT_TRUE(q.Open(W(movie).c_str()));
  ASSERT_TRUE(q.Seek(3000, 0xFFFFFFFFu));
  ASSERT_TRUE(q.Start());
  WaitForDeviceToDrain(500, 20000);
  q.Stop();
  const TStereo rest = cap.Read();
  // It starts with the codec frame that holds 3000 ms and goes on to the end.
  const long first = 3 * long(kRate) / 1024 * 1024;
  std::printf("after a seek to 3000 ms: %zu frames, from %ld\n", rest.Frames(), first);
  EXPECT_EQ(rest.Frames(), c.Frames() - size_t(first));
  const TMatch m = FindLag(rest, ref, 0, kRate / 2, 4096, kPriming - first - 4800, kPriming - first + 4800);
  EXPECT_EQ(m.lag, kPriming - first);
  EXPECT_GT(m.corr, 0.999);
}

// Without the audio runtime the movie still opens and plays, silently, paced by the tick clock.
TEST_F(SoundPlay, MissingAudioRuntimeGivesASilentPlayOnTheTickClock) {
  const std::string movie = TMovies::Get().Movie(10, tkAudioVideo);
  ASSERT_FALSE(movie.empty());
  TCapture cap;
  TNoAudioRuntime noRuntime;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(W(movie).c_str()));
  EXPECT_GT(p.GetAudioFramesNumber(), 0u);
  EXPECT_FLOAT_EQ(p.GetMasterVolume(), 100.0f);
  p.SetMute(true);
  EXPECT_FALSE(p.GetMute());
  TPlayLog log;
  log.Attach(p);
  const uint64_t consumed = AudioDeviceFramesConsumed();
  const ULONGLONG t0 = GetTickCount64();
  ASSERT_TRUE(p.Start());
  Sleep(2000);
  const double elapsed = double(GetTickCount64() - t0);
  const double position = p.GetPlayPosition();
  EXPECT_TRUE(p.IsPlaying());
  EXPECT_NEAR(position, elapsed, 100.0);
  ASSERT_TRUE(log.WaitForEnd(30000));
  const double wall = double(log.endTick.load() - t0);
  Sleep(200);
  std::printf("silent play took %.0f ms, movie %llu ms; position %.0f ms after %.0f ms\n", wall,
              (unsigned long long)p.GetDuration(), position, elapsed);
  EXPECT_NEAR(wall, double(p.GetDuration()), p.GetDuration() * 0.03 + 300);
  EXPECT_EQ(log.ends.load(), 1);
  EXPECT_FALSE(p.IsPlaying());
  p.Stop();
  EXPECT_EQ(AudioDeviceFramesConsumed(), consumed);
  EXPECT_FALSE(cap.Exists());
  const auto frames = log.Frames();
  const TSync s = SyncOf(frames);
  std::printf("frames shown %zu, largest offset from the tick clock %lld ms\n", frames.size(), (long long)s.maxAbs);
  EXPECT_GT(frames.size(), size_t(p.GetVideoFramesNumber() * kMinShownShare));
  EXPECT_LT(s.MaxWallMs(), kMaxOffsetWallMs);
}

// The slowest and fastest speeds the player takes: the whole movie plays over the speed, every decoded
// sample resampled once, the sound still the movie's, the pictures still following it (at 16x most
// frames are too late to show, by design).
TEST_F(SoundPlay, ExtremeSpeedsPlayTheWholeMovie) {
  for (double speed : {TQelPlayerBase::MaxSpeedFactor(), TQelPlayerBase::MinSpeedFactor()}) {
    SCOPED_TRACE(speed);
    const std::string movie = TMovies::Get().Movie(speed > 1 ? 10 : 2, tkAudioVideo);
    ASSERT_FALSE(movie.empty());
    const TStereo ref = ReferenceDecode(movie, speed);
    TCapture cap;
    TQelPlayerBase p;
    ASSERT_TRUE(p.Open(W(movie).c_str()));
    TPlayLog log;
    log.Attach(p);
    p.SpeedFactor(speed);
    const ULONGLONG t0 = GetTickCount64();
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(log.WaitForEnd(60000));
    const double wall = double(log.endTick.load() - t0);
    WaitForDeviceToDrain(300, 10000);
    Sleep(100);
    EXPECT_EQ(log.ends.load(), 1);
    p.Stop();
    const TStereo c = cap.Read();
    const auto frames = log.Frames();
    const TSync s = SyncOf(frames, 0, speed);
    const double expectedMs = double(p.GetDuration()) / speed;
    const double decoded = double(p.GetAudioFramesNumber()) * 1024;
    std::printf("speed %g: play took %.0f ms for %.0f ms, captured %zu frames for %.0f, %zu frames shown, largest "
                "offset %.1f ms\n",
                speed, wall, expectedMs, c.Frames(), decoded / speed, frames.size(), s.MaxWallMs());
    // The end comes when the last frame is shown, a frame period before the movie's end.
    EXPECT_NEAR(wall, expectedMs, expectedMs * 0.03 + 300);
    EXPECT_NEAR(double(c.Frames()), decoded / speed, 0.002 * decoded / speed + 64);
    EXPECT_LT(s.MaxWallMs(), kMaxOffsetWallMs);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().visible, p.GetVideoFramesNumber() - 1);
    const double lag = kPriming / speed;
    const size_t start = size_t(lag + 0.3 * kRate / std::max(speed, 1.0));
    const TMatch m = FindLag(c, ref, 0, start, 4096, long(lag) - 480, long(lag) + 480);
    std::printf("  lag %ld for %.0f, correlation %.4f\n", m.lag, lag, m.corr);
    EXPECT_NEAR(double(m.lag), lag, 2.0);
    // At 16x only the lowest part of the noise's band is left, where the two resamplers differ most.
    EXPECT_GT(m.corr, 0.95);
  }
}
