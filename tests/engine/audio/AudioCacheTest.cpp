/*
 * Plays fixture files through an audio cache and compares the PCM it hands out with an independent
 * decode or with planted data. The player supplies the frame records, the cache fills itself in
 * the background, and Drain pulls frames until the end. The player's fields are changed before the
 * cache under test is built, so that it sees the new values from its start. Later tests cover
 * seeking, the end-of-play limit, records backed by a temp storage and a decoder that can't be set
 * up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "editing/storage/QelTempStorage.h"
#include "engine/QelPlayerBase.h"
#include "engine/audio/QelAudioCache.h"
#include "tests/support/Fixtures.h"

namespace {

// Decodes in two steps on purpose. ADTS has no edit list, so the priming frame stays in the
// reference, and the comparison has to shift by that one frame. The result is interleaved 16-bit
// samples.
std::vector<int16_t> FfmpegDecodeOfTrack(const std::string& src, uint32_t channels) {
  qeltest::TempDir dir;
  const std::string adts = dir.File("a.aac"), raw = dir.File("a.raw");
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -y -i '" + src + "' -vn -c:a copy -f adts '" + adts + "'"), 0);
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -y -i '" + adts + "' -f s16le -ac " + std::to_string(channels) +
                                " '" + raw + "'"),
            0);
  auto b = qeltest::ReadWholeFile(raw);
  std::vector<int16_t> s(b.size() / 2);
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

// Takes every frame the cache delivers until its end.
std::vector<int16_t> Drain(TQelAudioCache& cache, std::vector<uint32_t>* indexes = nullptr) {
  // A failed peek may just mean that the cache hasn't caught up, so it is not taken as the end.
  // End of file is tested before emptiness: once it is set no more frames arrive, so an empty
  // queue is then final. A frame added between the peek and these tests is picked up by the next
  // round.
  std::vector<int16_t> out;
  std::vector<uint8_t> frame(cache.GetFrameSize());
  for (;;) {
    uint64_t t = 0;
    uint32_t idx = 0;
    if (cache.PeekNextPCMFrame(&t, &idx)) {
      EXPECT_TRUE(cache.GetNextPCMFrame(frame.data()));
      if (indexes) indexes->push_back(idx);
      const auto* s = reinterpret_cast<const int16_t*>(frame.data());
      out.insert(out.end(), s, s + frame.size() / 2);
    } else if (cache.IsEndOfFile() && cache.IsEmpty()) {
      return out;
    } else {
      Sleep(1);
    }
  }
}

}  // namespace

TEST(AudioCache, DeliversTheDecodedTrackInOrder) {
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  // Declared after the player, so the cache is destroyed before the player whose frames it reads.
  TQelAudioCache cache(&player, 0);
  ASSERT_TRUE(cache.HasFrames());
  std::vector<uint32_t> idx;
  auto pcm = Drain(cache, &idx);
  ASSERT_EQ(idx.size(), player.AudioFrames.size());
  for (size_t i = 0; i < idx.size(); ++i) ASSERT_EQ(idx[i], i);
  auto ref = FfmpegDecodeOfTrack(qeltest::FixturePath("basic.mp4"), player.ui8AudioChannels);
  ASSERT_EQ(pcm.size(), ref.size());
  // The file's edit list skips the encoder's one frame of priming: each record plays the sound of the
  // sample after it, and the last record, which has none, is silent.
  const size_t skip = 1024u * player.ui8AudioChannels;
  // With two channels the skip is 2048 values, so pcm[0] is compared with ref[2048]. A difference
  // of 1 is allowed for rounding between the two decodes.
  int worst = 0, tail = 0;
  for (size_t i = 0; i + skip < ref.size(); ++i) worst = std::max(worst, std::abs(pcm[i] - ref[i + skip]));
  for (size_t i = ref.size() - skip; i < ref.size(); ++i) tail = std::max(tail, std::abs(int(pcm[i])));
  EXPECT_LE(worst, 1);
  EXPECT_EQ(tail, 0);
}

TEST(AudioCache, SeekStartsInsideTheLastFrameAndBeyondTheEndCachesNothing) {
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("audio_only.mp4").c_str()));
  TQelAudioCache cache(&player, 0);
  ASSERT_TRUE(cache.HasFrames());
  const auto& last = player.AudioFrames.back();
  // Aims at the middle of the last frame, because a whole-millisecond start time could truncate
  // into the frame before. For time 87040, duration 1024 and scale 44100, the start is 1973.7 ms,
  // which would become 1973, while the middle gives 1985.
  const uint64_t lastMs = (last.time + last.duration / 2) * 1000 / player.ui32AudioTimeScale;
  ASSERT_TRUE(cache.Seek(lastMs));
  std::vector<uint32_t> idx;
  Drain(cache, &idx);
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx[0], player.AudioFrames.size() - 1);
  EXPECT_FALSE(cache.Seek(player.GetDuration() + 1000));
  EXPECT_TRUE(cache.IsEndOfFile());
  EXPECT_TRUE(cache.IsEmpty());
}

TEST(AudioCache, EndOfPlayIndexLimitsTheRecords) {
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  // The limit is exclusive: 10 delivers records 0 to 9.
  player.ui32AudioEndOfPlayIndex = 10;
  TQelAudioCache cache(&player, 0);
  std::vector<uint32_t> idx;
  Drain(cache, &idx);
  EXPECT_EQ(idx.size(), 10u);
}

TEST(AudioCache, RecordsFromTheStorageAreDeliveredAsStoredAndFailedReadsAreSilent) {
  qeltest::TempDir dir;
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  // Built just to learn the frame size, since a stored blob must match it exactly to be read back.
  TQelAudioCache probe(&player, 0);
  const uint32_t size = probe.GetFrameSize();
  auto* storage = new TQelAudioTempStorage();
  storage->SetTempFolder(Utf8ToUtf16(dir.Path() + "/"));
  std::vector<int16_t> marker(size / 2, 1234);
  uint32_t id = 0;
  ASSERT_TRUE(storage->PutObject(marker.data(), size, &id));
  // After the swap the player holds the prepared storage and the local pointer holds the old one,
  // which may be null; delete accepts that.
  std::swap(player.pAudioTempStorage, storage);
  delete storage;  // whatever Open made
  player.AudioFrames[1].temp_storage_id = int32_t(id);
  player.AudioFrames[2].temp_storage_id = int32_t(id + 50);  // names no blob
  player.ui32AudioEndOfPlayIndex = 4;
  TQelAudioCache cache(&player, 0);
  auto pcm = Drain(cache);
  // A failed read still yields a full frame, so the later records keep their place in time.
  ASSERT_EQ(pcm.size(), 4u * size / 2);
  const size_t n = size / 2;
  // Record 1 fills values n to 2n and comes out as the unmodified marker; record 2 follows and is
  // zeros.
  EXPECT_TRUE(std::all_of(pcm.begin() + n, pcm.begin() + 2 * n, [](int16_t v) { return v == 1234; }));
  EXPECT_TRUE(std::all_of(pcm.begin() + 2 * n, pcm.begin() + 3 * n, [](int16_t v) { return v == 0; }));
}

TEST(AudioCache, WithoutADecoderNoThreadRunsAndStartDoesNotWait) {
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  // Changed after Open, so the player opens normally and it is the cache's decoder setup that
  // fails.
  player.ui32FirstAudioSampleSize = 2;  // not a frame the decoder accepts
  const ULONGLONG t0 = GetTickCount64();
  TQelAudioCache cache(&player, 0);
  EXPECT_FALSE(cache.HasFrames());
  EXPECT_FALSE(cache.Seek(0));
  // The limit covers construction and Seek together: neither may sit waiting for a first frame
  // that no thread will deliver.
  EXPECT_LT(GetTickCount64() - t0, 2000u);
}
