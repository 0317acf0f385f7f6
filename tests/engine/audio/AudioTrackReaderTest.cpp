/*
 * Reads a movie's sound track as converted PCM and checks the amount, the block boundaries and the
 * sample values. GetNextData takes the buffer size through its second argument and returns the
 * byte count there; false ends the reading. One test decodes the same track through the cache as a
 * reference, and others check seeking, a start past the end and tracks that cannot be read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "engine/audio/QelAudioCache.h"
#include "engine/audio/QelAudioTrackReader.h"
#include "tests/support/Fixtures.h"

namespace {
// Collects chunks until GetNextData returns false, and expects that last answer to report zero
// bytes. The size is set again on each turn because the call overwrites it. The counter, when
// given, includes the final failed call.
std::vector<uint8_t> ReadAll(TQelAudioTrackReader& r, uint32_t chunk, size_t* calls = nullptr) {
  std::vector<uint8_t> all, buf(chunk);
  for (;;) {
    uint32_t n = chunk;
    bool ok = r.GetNextData(buf.data(), &n);
    if (calls) ++*calls;
    if (!ok) {
      EXPECT_EQ(n, 0u);
      return all;
    }
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  }
}
}  // namespace

TEST(AudioTrackReader, OwnFormatPassesThroughTheConverter) {
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  uint32_t ch = 0, bits = 0, rate = 0;
  ASSERT_TRUE(TQelAudioTrackReader::GetAudioTrackProperties(&player, &ch, &bits, &rate));
  EXPECT_EQ(bits, 16u);
  TQelAudioTrackReader reader(&player, uint16_t(ch), rate, 16, 0);
  ASSERT_TRUE(reader.HasConverter());
  // An odd chunk: every answer holds whole blocks only.
  auto pcm = ReadAll(reader, 4 * 1000 + 3);
  EXPECT_EQ(pcm.size() % 4, 0u);
  TQelAudioCache cache(&player, 0);
  std::vector<uint8_t> decoded, frame(cache.GetFrameSize());
  // The end of the file can be reached while decoded frames are still waiting, so both conditions
  // are needed. A failed fetch before that means no frame is ready yet, hence the short sleep.
  while (!(cache.IsEndOfFile() && cache.IsEmpty())) {
    if (cache.GetNextPCMFrame(frame.data()))
      decoded.insert(decoded.end(), frame.begin(), frame.end());
    else
      Sleep(1);
  }
  // The lengths may differ by up to 64 blocks of 4 bytes; the comparison below covers the part
  // they share.
  ASSERT_NEAR(double(pcm.size()), double(decoded.size()), 4.0 * 64);
  size_t n = std::min(pcm.size(), decoded.size()) / 2;
  int worst = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t a, b;
    std::memcpy(&a, &pcm[i * 2], 2);
    std::memcpy(&b, &decoded[i * 2], 2);
    worst = std::max(worst, std::abs(a - b));
  }
  EXPECT_LE(worst, 1);
}

TEST(AudioTrackReader, BlockRules) {
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("mono48.mp4").c_str()));
  TQelAudioTrackReader reader(&player, 2, 22050, 16, 0);
  ASSERT_TRUE(reader.HasConverter());
  uint8_t tiny[3];
  uint32_t n = 3;
  const ULONGLONG t0 = GetTickCount64();
  // A stereo 16-bit block takes 4 bytes, so 3 bytes cannot hold one. The call must fail at once
  // rather than wait for data, and the full read below shows that it does not spoil the reader.
  EXPECT_FALSE(reader.GetNextData(tiny, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_LT(GetTickCount64() - t0, 50u);
  size_t calls = 0;
  auto pcm = ReadAll(reader, 22050 * 4 / 10, &calls);
  // 2 s at 22.05 kHz stereo 16-bit, the converter's padding included.
  EXPECT_NEAR(double(pcm.size()) / (22050 * 4), 2.0, 0.06);
  uint32_t again = 64;
  uint8_t buf[64];
  EXPECT_FALSE(reader.GetNextData(buf, &again));
  EXPECT_EQ(again, 0u);
  // Seek takes milliseconds and revives a reader that has already reported its end. From 1000 ms
  // in a 2 s track, about one second, or 88200 bytes, remains.
  ASSERT_TRUE(reader.Seek(1000));
  auto rest = ReadAll(reader, 4096);
  EXPECT_NEAR(double(rest.size()) / (22050 * 4), 1.0, 0.06);
}

TEST(AudioTrackReader, StartBeyondTheEndReadsNothingAndNoAudioMeansNoReader) {
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  // The start is given in the track's time scale, so ten times that scale is 10 s, well past the
  // end of a 2 s movie. The cast widens the value before the multiplication.
  TQelAudioTrackReader late(&player, 2, 44100, 16, uint64_t(player.ui32AudioTimeScale) * 10);
  uint8_t buf[1024];
  uint32_t n = sizeof buf;
  EXPECT_FALSE(late.GetNextData(buf, &n));
  TQelPlayerBase silent;
  ASSERT_TRUE(silent.Open(qeltest::FixturePathW("video_only.mp4").c_str()));
  TQelAudioTrackReader none(&silent, 2, 44100, 16, 0);
  EXPECT_FALSE(none.HasConverter());
  n = sizeof buf;
  EXPECT_FALSE(none.GetNextData(buf, &n));
  EXPECT_FALSE(none.Seek(0));
}

TEST(AudioTrackReader, ACacheWithoutDecoderNeitherBlocksNorStartsAThread) {
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  // A first sample of one byte leaves the decoder nothing it can be set up from.
  player.ui32FirstAudioSampleSize = 1;
  const ULONGLONG t0 = GetTickCount64();
  TQelAudioTrackReader reader(&player, 2, 44100, 16, 0);
  EXPECT_FALSE(reader.HasConverter());
  EXPECT_FALSE(reader.Seek(0));
  // The limit covers construction and Seek together, so a wait in either for a decoder that never
  // comes would fail here.
  EXPECT_LT(GetTickCount64() - t0, 1000u);
}
