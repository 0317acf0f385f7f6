// The whole chain with sound: file, AAC decoder, audio cache, converter, audio player and device, with the
// video player following the device's clock. What the device consumed is captured into a WAV file and
// compared with ffmpeg's decode of the same recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

// Waits until the device has consumed nothing for quiet ms; returns the tick of the last consumption.
ULONGLONG WaitForDeviceToDrain(ULONGLONG quiet, ULONGLONG limit) {
  const ULONGLONG t0 = GetTickCount64();
  uint64_t last = AudioDeviceFramesConsumed();
  ULONGLONG lastChange = GetTickCount64();
  while (GetTickCount64() - lastChange < quiet && GetTickCount64() - t0 < limit) {
    Sleep(5);
    const uint64_t now = AudioDeviceFramesConsumed();
    if (now != last) {
      last = now;
      lastChange = GetTickCount64();
    }
  }
  return lastChange;
}

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

struct TSpeedCase {
  double speed;
  const char* name;
};

class WholePlay : public ::testing::TestWithParam<TSpeedCase> {
 protected:
  void SetUp() override { TCapture::Silence(); }
  void TearDown() override { TCapture::Silence(); }
};

}  // namespace

// A full minute at 1x and 2x: the device plays every decoded sample once, sample for sample what ffmpeg
// decodes (played faster with the pitch raised at 2x), the play lasts the movie over the speed, and every
// frame is shown when the sound has reached it.
TEST_P(WholePlay, SoundIsTheDecodedAudioAndPicturesFollowIt) {
  const double speed = GetParam().speed;
  const std::string movie = TMovies::Get().Movie(60, tkAudioVideo);
  ASSERT_FALSE(movie.empty());
  const TStereo ref = ReferenceDecode(movie, speed);
  ASSERT_GT(ref.Frames(), size_t(50 * kRate / speed));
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
  for (double second : {0.05, 7.3, 21.6, 33.1, 45.7, 58.9}) {
    const size_t start = size_t(second * kRate / speed);
    const TMatch m = FindLag(c, ref, 0, start, 4096, long(expectedLag) - 480, long(expectedLag) + 480);
    std::printf("  at %5.2f s of the movie: lag %ld (expected %.0f), correlation %.4f\n", second, m.lag, expectedLag,
                m.corr);
    EXPECT_NEAR(double(m.lag), expectedLag, speed == 1.0 ? 0.0 : 2.0) << second;
    EXPECT_GT(m.corr, speed == 1.0 ? 0.999 : 0.95) << second;
  }
  if (speed == 1.0) {
    // Sample for sample over the whole play, both channels.
    const TGain g = GainAt(c, ref, 0, c.Frames(), kPriming);
    std::printf("whole play against the reference: gain %.5f, residual %.5f\n", g.gain, g.residual);
    EXPECT_NEAR(g.gain, 1.0, 0.005);
    EXPECT_LT(g.residual, 0.005);
  }

  // The bursts of the other channel sound at the speed times their pitch.
  for (int burst : {1, 17, 42, 58}) {
    const size_t start = size_t((burst * double(kRate) + 0.03 * kRate + kPriming) / speed);
    const double hz = ZeroCrossingHz(c, 1, start, size_t(0.14 * kRate / speed));
    std::printf("  burst at %d s: %.1f Hz\n", burst, hz);
    EXPECT_NEAR(hz, kBurstHz * speed, kBurstHz * speed * 0.02) << burst;
  }

  // Pictures follow the sound: each frame is shown when the audio clock has reached its time.
  const TSync s = SyncOf(frames);
  std::printf("frames shown %zu of %u; audio-video offset: largest %lld ms, from %lld to %lld, mean %.1f ms\n",
              frames.size(), p.GetVideoFramesNumber(), (long long)s.maxAbs, (long long)s.minOffset,
              (long long)s.maxOffset, s.mean);
  EXPECT_LT(s.maxAbs, 100);
  EXPECT_GT(frames.size(), size_t(p.GetVideoFramesNumber() * 0.9));
  for (size_t i = 1; i < frames.size(); ++i) ASSERT_GT(frames[i].visible, frames[i - 1].visible) << i;
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().visible, p.GetVideoFramesNumber() - 1);
  EXPECT_GE(log.endTick.load(), frames.back().tick);
}

INSTANTIATE_TEST_SUITE_P(Speeds, WholePlay, ::testing::Values(TSpeedCase{1.0, "Normal"}, TSpeedCase{2.0, "Double"}),
                         [](const ::testing::TestParamInfo<TSpeedCase>& i) { return std::string(i.param.name); });
