/*
 * Checks the resampler alone, then the whole chain from player through cache to converter. The
 * converter fills a ring by itself, and the tests read it out as 48 kHz float frames to measure
 * length and pitch. A speed change is followed by Seek, which drops what was already converted at
 * the old speed. Sine fixtures make the result measurable: the duration divides by the speed and
 * the frequency multiplies by it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "engine/audio/QelAudioCache.h"
#include "engine/audio/QelAudioConverter.h"
#include "platform/wasapi/Wasapi.h"
#include "tests/support/Fixtures.h"

namespace {

WAVEFORMATEXTENSIBLE FloatFormat(uint32_t rate, uint16_t ch) {
  WAVEFORMATEXTENSIBLE x{};
  // The sizes follow from 4-byte samples: 48000 Hz with 2 channels gives 8 bytes per frame and
  // 384000 per second. The final 22 is the byte count of the extensible part behind the basic
  // header.
  x.Format = {WAVE_FORMAT_EXTENSIBLE, ch, rate, rate * ch * 4u, uint16_t(ch * 4), 32, 22};
  x.Samples.wValidBitsPerSample = 32;
  x.dwChannelMask = StandardChannelMask(ch);
  x.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return x;
}

WAVEFORMATEX Pcm16(uint32_t rate, uint16_t ch) { return {WAVE_FORMAT_PCM, ch, rate, rate * ch * 2u, uint16_t(ch * 2), 16, 0}; }

// Reads the converter to its end; returns the first channel as floats.
std::vector<float> DrainFirstChannel(TQelAudioConverter& conv, uint16_t ch) {
  std::vector<float> out;
  std::vector<float> buf(4096 * ch);
  // A converter that stalls fails the check after the loop once 30 seconds have passed, instead of
  // hanging the run.
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (!conv.IsBufferEmptyAndEndofFile() && GetTickCount64() < deadline) {
    // The count is in frames, not floats or bytes, so the buffer holds 4096 times the channel
    // count. Zero frames means nothing is ready yet, not that the end was reached.
    uint32_t n = conv.ReadFrames(reinterpret_cast<uint8_t*>(buf.data()), 4096);
    for (uint32_t i = 0; i < n; ++i) out.push_back(buf[size_t(i) * ch]);
    if (n == 0) Sleep(2);
  }
  EXPECT_TRUE(conv.IsBufferEmptyAndEndofFile());
  return out;
}

// Frequency from the count of rising zero crossings over the middle of the signal.
double Frequency(const std::vector<float>& s, uint32_t rate) {
  // The outer quarters are left out, so silence or ramps at the ends don't distort the count. For
  // 96000 samples at 48000 Hz the window is 48000 samples, so 440 crossings give 440 Hz. An empty
  // signal gives NaN, which fails the caller's comparison.
  size_t a = s.size() / 4, b = s.size() * 3 / 4, crossings = 0;
  for (size_t i = a + 1; i < b; ++i)
    if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
  return double(crossings) * rate / double(b - a);
}

}  // namespace

TEST(AudioResampler, OutputPlacesFollowTheFactor) {
  // The count includes headroom over the plain product: 612 against 512 here, and 2150 against
  // 2048 below.
  EXPECT_EQ(TQelAudioResampler::OutputPlaces(1024, 0.5), 612u);
  EXPECT_EQ(TQelAudioResampler::OutputPlaces(1024, 2.0), 2150u);
  WAVEFORMATEX eight = Pcm16(44100, 2);
  eight.wBitsPerSample = 8;
  EXPECT_THROW(TQelAudioResampler(0.5, eight), std::runtime_error);
}

TEST(AudioResampler, FullScaleStaysPositiveAndOutputIsBounded) {
  // A constant input at the positive limit exposes overflow: a filter overshoot that wrapped
  // around would come out negative.
  TQelAudioResampler r(0.5, Pcm16(44100, 1));
  std::vector<int16_t> in(1024, 32767);
  std::vector<int16_t> out(40, 0);  // far fewer places than offered
  // Sizes are passed and returned in bytes. Half of 1024 samples would need about 1024 bytes, but
  // 80 are offered, so the output must stop at 40 samples.
  uint32_t bytes = r.ResizeAudioSamplesAndShiftPitch(reinterpret_cast<uint8_t*>(in.data()), 2048,
                                                     reinterpret_cast<uint8_t*>(out.data()), 80, false);
  EXPECT_LE(bytes, 80u);
  for (uint32_t i = 0; i < bytes / 2; ++i) EXPECT_GE(out[i], 0);
}

// Speed changes pitch as well, so the expected frequency is 440 times the speed.
struct TSpeedCase {
  double speed;
  double wantFreq;
};

// {0.5, 220} reads "speed_0_5_sine_220Hz".
std::string SpeedCaseName(const TSpeedCase& c) {
  char n[64];
  std::snprintf(n, sizeof n, "speed_%.1f_sine_%.0fHz", c.speed, c.wantFreq);
  std::string s = n;
  // GoogleTest accepts just letters, digits and underscores in parameter names, so the decimal
  // point must go.
  for (char& ch : s)
    if (ch == '.') ch = '_';
  return s;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TSpeedCase; without it a failure would print raw bytes.
void PrintTo(const TSpeedCase& c, std::ostream* os) { *os << SpeedCaseName(c); }

class AudioConverterSpeed : public ::testing::TestWithParam<TSpeedCase> {};

// basic.mp4 holds a 440 Hz sine at 44.1 kHz; the device format is 48 kHz float.
TEST_P(AudioConverterSpeed, RateSpeedAndPitchFollow) {
  const auto c = GetParam();
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  TQelAudioCache cache(&player, 0);
  ASSERT_TRUE(cache.HasFrames());
  WAVEFORMATEX src = Pcm16(player.ui32AudioSamplingFrequency, player.ui8AudioChannels);
  WAVEFORMATEXTENSIBLE dst = FloatFormat(48000, 2);
  // Declared last, so it is destroyed before the cache it reads from, and the cache before the
  // player.
  TQelAudioConverter conv(&src, &dst.Format, &cache);
  ASSERT_TRUE(conv.IsInitialized());
  // At 1.0 the converter runs untouched, which covers its default speed too.
  if (c.speed != 1.0) {
    conv.SpeedFactor(c.speed);
    ASSERT_TRUE(conv.Seek(0));
  }
  auto s = DrainFirstChannel(conv, 2);
  // Each AAC frame record stands for 1024 samples per channel.
  const double inSeconds = double(player.AudioFrames.size()) * 1024 / player.ui32AudioSamplingFrequency;
  const double outSeconds = double(s.size()) / 48000;
  std::printf("speed %.1f: %.3f s in, %.3f s out, %.1f Hz\n", c.speed, inSeconds, outSeconds, Frequency(s, 48000));
  EXPECT_NEAR(outSeconds, inSeconds / c.speed, 0.03);
  // The 2% margin is 4.4 Hz at 220 Hz, far smaller than the gap between the tested speeds.
  EXPECT_NEAR(Frequency(s, 48000), c.wantFreq, c.wantFreq * 0.02);
}

INSTANTIATE_TEST_SUITE_P(Speeds, AudioConverterSpeed,
                         ::testing::Values(TSpeedCase{1.0, 440.0}, TSpeedCase{2.0, 880.0}, TSpeedCase{0.5, 220.0}),
                         [](const ::testing::TestParamInfo<TSpeedCase>& i) { return SpeedCaseName(i.param); });

TEST(AudioConverter, HighSpeedStaysInsideItsBuffers) {
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("mono48.mp4").c_str()));
  TQelAudioCache cache(&player, 0);
  WAVEFORMATEX src = Pcm16(player.ui32AudioSamplingFrequency, player.ui8AudioChannels);
  WAVEFORMATEXTENSIBLE dst = FloatFormat(48000, 2);
  TQelAudioConverter conv(&src, &dst.Format, &cache);
  ASSERT_TRUE(conv.IsInitialized());
  conv.SpeedFactor(16.0);
  ASSERT_TRUE(conv.Seek(0));
  auto s = DrainFirstChannel(conv, 2);
  // Two seconds at 16 times the speed leave 0.125 s, or 6000 output frames. The source is mono and
  // the output stereo, so channel expansion is exercised as well.
  EXPECT_NEAR(double(s.size()) / 48000, 2.0 / 16, 0.03);
}

TEST(AudioConverter, InvalidFormatsAreRefusedBeforeSizesAreDerived) {
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  TQelAudioCache cache(&player, 0);
  WAVEFORMATEX src = Pcm16(44100, 2);
  // A destination with no channels has frames of zero bytes, which can't serve as a divisor for
  // buffer sizes. The second case puts the bad format on the source side.
  WAVEFORMATEX zero = Pcm16(48000, 0);
  zero.nBlockAlign = 0;
  TQelAudioConverter a(&src, &zero, &cache);
  EXPECT_FALSE(a.IsInitialized());
  WAVEFORMATEX noBits = src;
  noBits.wBitsPerSample = 0;
  TQelAudioConverter b(&noBits, &src, &cache);
  EXPECT_FALSE(b.IsInitialized());
}

TEST(AudioConverter, SeekClearsTheRing) {
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  TQelAudioCache cache(&player, 0);
  WAVEFORMATEX src = Pcm16(player.ui32AudioSamplingFrequency, player.ui8AudioChannels);
  WAVEFORMATEXTENSIBLE dst = FloatFormat(48000, 2);
  TQelAudioConverter conv(&src, &dst.Format, &cache);
  ASSERT_TRUE(conv.IsInitialized());
  // Nothing reads from the converter here, so frames in the ring must come from its own background
  // work.
  Sleep(200);
  EXPECT_GT(conv.RingFramesAvailable(), 0u);
  // Past the end: nothing new arrives, and nothing from before the seek is left.
  conv.Seek(player.GetDuration() + 500);
  // Seeking past the end leaves the cache with nothing to deliver, so a nonzero count would be
  // audio from before the seek.
  EXPECT_EQ(conv.RingFramesAvailable(), 0u);
}
