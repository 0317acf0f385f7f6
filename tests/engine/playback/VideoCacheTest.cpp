/*
 * Checks which decoded frames the cache hands out, in what order and how the stream ends, using
 * real movies. TOpened opens a movie and stores a decoded format in the player; a test may then
 * alter the player's records or limits. The cache works through its pointer to that player, so
 * such changes are made before it is built or before the next SeekFrame. TakeAll empties the cache
 * by polling, and the collected record indexes are compared with the expected run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "editing/storage/QelTempStorage.h"
#include "engine/QelPlayerBase.h"
#include "engine/playback/QelVideoCache.h"
#include "engine/playback/VideoDecoder.h"
#include "tests/support/Fixtures.h"

namespace {

// The decoder kind is set after Open, so Open itself runs with the player's default kind. The
// format comes from the MSMF probe for kind 2 as well, so both kinds are tested against the same
// frame layout.
struct TOpened {
  TQelPlayerBase p;
  explicit TOpened(const char* file, uint32_t kind = 1) {
    EXPECT_TRUE(p.Open(qeltest::FixturePathW(file).c_str()));
    p.eVideoDecoder = TQelVideoDecoders(kind);
    BITMAPINFOHEADER fmt{};
    EXPECT_TRUE(TMSMFVideoDecoder::CanUse(false, p.FirstVideoSamples, p.ui16Width, p.ui16Height, p.ui32NALLengthSize,
                                          p.pSPSPPSData.get(), p.ui32SPSPPSSize, &fmt));
    p.DecodedFrameFormat = fmt;
  }
};

struct TTaken {
  std::vector<uint32_t> indexes;
  std::vector<std::vector<uint8_t>> frames;
};

// A failed peek can mean "not decoded yet" as well as "ended", so IsEndOfFile decides between
// sleeping and returning. Frames past keepFrames are still consumed and their indexes recorded;
// just their pixels are dropped. After 60 seconds the test fails instead of hanging.
TTaken TakeAll(TQelVideoCache& c, size_t keepFrames = 0) {
  TTaken t;
  std::vector<uint8_t> f(c.GetFrameSize());
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (GetTickCount64() < deadline) {
    uint64_t time = 0;
    uint32_t idx = 0;
    if (c.PeekNextFrame(&time, &idx)) {
      EXPECT_TRUE(c.GetNextFrame(f.data()));
      t.indexes.push_back(idx);
      if (t.frames.size() < keepFrames) t.frames.push_back(f);
    } else if (c.IsEndOfFile()) {
      return t;
    } else {
      Sleep(1);
    }
  }
  ADD_FAILURE() << "the cache never ended";
  return t;
}

// Half open: Range(37, 40) gives 37, 38, 39, and a equal to b gives an empty list.
std::vector<uint32_t> Range(uint32_t a, uint32_t b) {
  std::vector<uint32_t> v;
  for (uint32_t i = a; i < b; ++i) v.push_back(i);
  return v;
}

}  // namespace

class VideoCacheDecoders : public ::testing::TestWithParam<uint32_t> {};

TEST_P(VideoCacheDecoders, DeliversEveryVisibleRecordInOrderFromAnyStart) {
  TOpened o("basic.mp4", GetParam());
  const uint32_t n = uint32_t(o.p.VideoFrames.size());
  TQelVideoCache cache(&o.p, 0, 0xFFFFFFFFu);
  ASSERT_TRUE(cache.HasFrames());
  EXPECT_EQ(TakeAll(cache).indexes, Range(0, n));
  // A non-key target: decoding starts at the key frame before it, delivery at the target.
  ASSERT_TRUE(cache.SeekFrame(37));
  EXPECT_EQ(TakeAll(cache).indexes, Range(37, n));
  const auto& r = o.p.VideoFrames[44];
  // Aims at the middle of record 44, because the division rounds down to whole milliseconds and a
  // time at the record's very start could fall into record 43.
  ASSERT_TRUE(cache.Seek((r.time + r.duration / 2) * 1000 / o.p.ui32VideoTimeScale));
  EXPECT_EQ(TakeAll(cache).indexes, Range(44, n));
}

INSTANTIATE_TEST_SUITE_P(Kinds, VideoCacheDecoders, ::testing::Values(1u, 2u));

TEST(VideoCache, SeekPastTheEndCachesNothing) {
  TOpened o("basic.mp4");
  TQelVideoCache cache(&o.p, 0, 0xFFFFFFFFu);
  const auto& last = o.p.VideoFrames.back();
  // Half way through the last record is still inside the movie, so exactly that one record is
  // delivered.
  ASSERT_TRUE(cache.Seek((last.time + last.duration / 2) * 1000 / o.p.ui32VideoTimeScale));
  EXPECT_EQ(TakeAll(cache).indexes, std::vector<uint32_t>{uint32_t(o.p.VideoFrames.size() - 1)});
  const ULONGLONG t0 = GetTickCount64();
  // One second past the duration there is nothing to decode: Seek must report false quickly and
  // leave the cache empty and ended, not waiting for frames.
  EXPECT_FALSE(cache.Seek(o.p.GetDuration() + 1000));
  EXPECT_LT(GetTickCount64() - t0, 1000u);
  EXPECT_TRUE(cache.IsEndOfFile());
  EXPECT_TRUE(cache.IsEmpty());
  EXPECT_EQ(cache.GetPlayEndTimeMs(), (last.time + last.duration) * 1000 / o.p.ui32VideoTimeScale);
}

TEST(VideoCache, EditedRunsComeInDisplayOrderAndInvisibleOnesNever) {
  qeltest::TempDir dir;
  TOpened o("basic.mp4");
  auto* storage = new TQelVideoTempStorage();
  storage->SetTempFolder(Utf8ToUtf16(dir.Path() + "/"));
  // After the swap the player holds the new storage and the local pointer names the player's
  // former one, which is what gets deleted.
  std::swap(o.p.pVideoTempStorage, storage);
  delete storage;
  const uint32_t size = o.p.DecodedFrameFormat.biSizeImage;
  std::vector<uint8_t> blob(size, 77);
  uint32_t id = 0;
  ASSERT_TRUE(o.p.pVideoTempStorage->PutObject(blob.data(), size, &id));
  auto& v = o.p.VideoFrames;
  // 10 11 edited, 12 edited and invisible, 13 edited; 58 59 edited at the very end; 20 names no blob.
  for (uint32_t i : {10u, 11u, 12u, 13u, 58u, 59u}) v[i].temp_storage_id = int32_t(id);
  v[12].visible_frame_index = QEL_FRAME_UI32_IS_INVISIBLE;
  v[20].temp_storage_id = int32_t(id + 9);
  TQelVideoCache cache(&o.p, 0, 0xFFFFFFFFu);
  auto got = TakeAll(cache, 60);
  // Record 12 is left out, so later positions shift by one: got.frames[12] is record 13 and
  // got.frames[19] is record 20.
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < 60; ++i)
    if (i != 12) want.push_back(i);
  EXPECT_EQ(got.indexes, want);
  ASSERT_EQ(got.frames.size(), want.size());
  EXPECT_EQ(got.frames[10], blob);
  EXPECT_EQ(got.frames[12], blob);  // record 13
  EXPECT_EQ(got.frames.back(), blob);
  // The missing blob shows black.
  const auto& black = got.frames[19];
  // Black in YV12 is luma 16 and chroma 128; the first byte lies in the Y plane and the last one
  // in a chroma plane.
  EXPECT_EQ(black[0], 16);
  EXPECT_EQ(black[size - 1], 128);
}

TEST(VideoCache, JumpRequestsSkipKeyFrames) {
  TOpened o("odd.mp4");  // key frames every 10 records
  TQelVideoCache cache(&o.p, 0, 0xFFFFFFFFu);
  // The requests are made while the cache is stopped, so both still count when SeekFrame(0) starts
  // it: from key frame 0 to 10, then to 20.
  cache.Stop();
  cache.JumpToNextKeyframe();
  cache.JumpToNextKeyframe();
  ASSERT_TRUE(cache.SeekFrame(0));
  auto got = TakeAll(cache);
  ASSERT_FALSE(got.indexes.empty());
  EXPECT_EQ(got.indexes.front(), 20u);
}

TEST(VideoCache, WaitForAnIndexNeverDeliveredFailsAtTheEnd) {
  TOpened o("basic.mp4");
  TQelVideoCache cache(&o.p, 0, 0xFFFFFFFFu);
  EXPECT_TRUE(cache.WaitForFrameIndex(5));
  EXPECT_EQ(cache.GetCurrentFrameIndex(), 5u);
  o.p.VideoFrames[40].visible_frame_index = QEL_FRAME_UI32_IS_INVISIBLE;
  ASSERT_TRUE(cache.SeekFrame(0));
  // Record 40 is now invisible and never arrives, so the wait must give up at the end of the
  // stream, having used up the frames on the way.
  EXPECT_FALSE(cache.WaitForFrameIndex(40));
  EXPECT_TRUE(cache.IsEmpty());
}

TEST(VideoCache, ReadFailureEndsTheStreamAfterWhatWasDecoded) {
  TOpened o("basic.mp4");
  // An offset of 2^40 bytes lies far beyond the end of the file, so reading record 15 fails. How
  // many of the earlier frames come out is left open; none from 15 on may.
  o.p.VideoFrames[15].file_offset = 1ull << 40;
  TQelVideoCache cache(&o.p, 0, 0xFFFFFFFFu);
  auto got = TakeAll(cache);
  EXPECT_TRUE(cache.IsEndOfFile());
  ASSERT_FALSE(got.indexes.empty());
  EXPECT_LT(got.indexes.back(), 15u);
}

TEST(VideoCache, EndOfPlayIndexAndFillCache) {
  TOpened o("basic.mp4");
  // The end index is exclusive: 20 delivers records 0 to 19.
  o.p.ui32VideoEndOfPlayIndex = 20;
  TQelVideoCache cache(&o.p, 0, 0xFFFFFFFFu);
  cache.FillCache();
  EXPECT_EQ(TakeAll(cache).indexes, Range(0, 20));
  o.p.ui32VideoEndOfPlayIndex = 0xFFFFFFFFu;
  ASSERT_TRUE(cache.SeekFrame(0));
  cache.FillCache();
  // Nothing takes frames here, so FillCache stops at its limit, which is one less than the cache
  // size.
  EXPECT_EQ(cache.FramesHeld(), QEL_VIDEO_CACHE_SIZE - 1);
}

TEST(VideoCache, UnknownDecoderKindThrows) {
  TOpened o("basic.mp4");
  // Changed after the movie is open and probed, so the exception comes from the cache's
  // constructor.
  o.p.eVideoDecoder = TQelVideoDecoders(7);
  EXPECT_THROW(TQelVideoCache(&o.p, 0, 0xFFFFFFFFu), std::runtime_error);
}
