// Lookups by position, visible number and time, the map check, durations and GOP figures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "engine/QelPlayerBase.h"
#include "engine/index/H264KeyFrame.h"
#include "tests/support/Fixtures.h"

using namespace qeltest;

namespace {

// Plays two parts in the tests: what an index lookup is expected to return when nothing matches,
// and the visible_frame_index that marks a record as hidden.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Builds a record from zero, so fields not set here stay 0. Pass kNone as visible to make a hidden
// record.
TMP4VideoFrameInfo Video(uint64_t time, uint64_t duration, uint32_t visible, bool key = false) {
  TMP4VideoFrameInfo r{};
  r.time = time;
  r.duration = duration;
  r.visible_frame_index = visible;
  r.keyframe = key ? 1 : 0;
  r.temp_storage_id = -1;
  return r;
}

TMP4AudioFrameInfo Audio(uint64_t time, uint64_t duration) {
  TMP4AudioFrameInfo r{};
  r.time = time;
  r.duration = duration;
  r.temp_storage_id = -1;
  return r;
}

// One opened fixture shared by the lookups over a real movie.
class BasicMovie : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the movie is parsed a single time and its
  // player stays alive until TearDownTestSuite.
  static void SetUpTestSuite() {
    pPlayer = new TQelPlayerBase;
    ASSERT_TRUE(pPlayer->Open(FixturePathW("basic.mp4").c_str()));
  }
  static void TearDownTestSuite() {
    delete pPlayer;
    pPlayer = nullptr;
  }
  static TQelPlayerBase* pPlayer;
};
TQelPlayerBase* BasicMovie::pPlayer = nullptr;

}  // namespace

TEST_F(BasicMovie, VideoTimeLookupsAtTheBoundaries) {
  // The player is shared between tests, so each test takes it by const reference and cannot leave
  // changed state behind for the next one.
  const TQelPlayerBase& p = *pPlayer;
  ASSERT_EQ(p.VideoFrames.size(), 60u);
  const uint64_t last = p.VideoFrames.back().time, end = last + p.VideoFrames.back().duration;
  // A frame owns the half-open span from its time to time + duration. The 60 frames last 512 units
  // each, so 511 is still frame 0, 512 is frame 1, and end (60 * 512 = 30720) belongs to no frame.
  struct {
    uint64_t t;
    uint32_t want;
  } cases[] = {{0, 0}, {1, 0}, {511, 0}, {512, 1}, {513, 1}, {last - 1, 58}, {last, 59},
               {end - 1, 59}, {end, kNone}, {end + 1, kNone}, {UINT64_MAX, kNone}};
  for (auto& c : cases) {
    EXPECT_EQ(p.FindVideoSampleBySampleTime(c.t), c.want) << c.t;
    EXPECT_EQ(p.FindVideoSampleIndexByTime(c.t), c.want) << c.t;
    // The visible lookup reports a miss by throwing instead of returning kNone, so it is called
    // here only for times that hit a frame.
    if (c.want != kNone) {
      EXPECT_EQ(p.FindVisibleVideoSampleIndexByTime(c.t), c.want) << c.t;
    }
  }
  // Milliseconds go through the scale of 15360 units per second before the lookup. 33 ms is 506
  // units, still inside frame 0, while 34 ms is 522 and falls in frame 1. 2000 ms is exactly
  // 30720, the end, and so finds nothing.
  struct {
    uint64_t ms;
    uint32_t want;
  } msCases[] = {{0, 0}, {33, 0}, {34, 1}, {1000, 30}, {1999, 59}, {2000, kNone}, {5000, kNone}};
  for (auto& c : msCases) {
    EXPECT_EQ(p.FindVideoSampleIndexByTimeMs(c.ms), c.want) << c.ms;
    if (c.want != kNone) {
      EXPECT_EQ(p.FindVisibleVideoSampleIndexByTimeMs(c.ms), c.want) << c.ms;
    } else {
      // The message is compared as well as the throw, which EXPECT_THROW alone could not do.
      try {
        p.FindVisibleVideoSampleIndexByTimeMs(c.ms);
        ADD_FAILURE() << "no exception for " << c.ms;
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid visible frame index");
      }
    }
  }
  EXPECT_THROW(p.FindVisibleVideoSampleIndexByTime(end), std::exception);
  EXPECT_EQ(p.VideoFrameTimeToMs(15360), 1000u);
  EXPECT_EQ(p.VideoFrameTimeToMs(end), 2000u);
  EXPECT_EQ(p.VideoFrameTimeFromMs(1000), 15360u);
  EXPECT_EQ(p.CalculateVideoTrackDurationMs(), 2000u);
}

TEST_F(BasicMovie, AudioTimeLookupsAtTheBoundaries) {
  const TQelPlayerBase& p = *pPlayer;
  const size_t n = p.AudioFrames.size();
  ASSERT_EQ(n, 88u);
  // The track end is 88 records of 1024 units, 90112 in all. It is an exclusive bound: end - 1 is
  // in record 87 and end is in none.
  const uint64_t end = p.CalculateAudioTrackDuration();
  EXPECT_EQ(end, 88u * 1024);
  struct {
    uint64_t t;
    uint32_t want;
  } cases[] = {{0, 0}, {1023, 0}, {1024, 1}, {44 * 1024 + 7, 44}, {87 * 1024, 87}, {end - 1, 87}, {end, kNone},
               {UINT64_MAX, kNone}};
  for (auto& c : cases) EXPECT_EQ(p.FindAudioSampleBySampleTime(c.t), c.want) << c.t;
  // Every time inside the map finds the record that holds it.
  for (uint64_t t = 0; t < end; t += 97) {
    // The step of 97 shares no factor with the record length of 1024, so the probes fall at
    // shifting offsets inside the records and not on the same few.
    uint32_t i = p.FindAudioSampleBySampleTime(t);
    // Must stop the test on a miss, because kNone would index far outside AudioFrames in the next
    // two checks.
    ASSERT_LT(i, n);
    ASSERT_LE(p.AudioFrames[i].time, t);
    ASSERT_LT(t, p.AudioFrames[i].time + p.AudioFrames[i].duration);
  }
  EXPECT_EQ(p.AudioTrackTimeToMs(44100), 1000u);
}

TEST_F(BasicMovie, VisibleNumbersAndFrameInfo) {
  const TQelPlayerBase& p = *pPlayer;
  // The fixture hides no records, so visible number and record position are equal here.
  // VisibleNumberTranslationWithHiddenRecords covers the cases where they differ.
  for (uint32_t v : {0u, 1u, 29u, 30u, 58u, 59u}) EXPECT_EQ(p.VisibleFrameIndexToRealFrameIndex(v), v);
  // An unknown number gives position 0, the same answer as for frame 0, so a caller cannot tell a
  // miss from the result alone.
  EXPECT_EQ(p.VisibleFrameIndexToRealFrameIndex(60), 0u);
  EXPECT_EQ(p.VisibleFrameIndexToRealFrameIndex(kNone), 0u);
  TMP4VideoFrameInfo info{};
  p.GetVideoFrameInfo(59, &info);
  EXPECT_EQ(std::memcmp(&info, &p.VideoFrames[59], sizeof info), 0);
  p.GetVideoFrameInfo(1000, &info);  // a number no record carries gives record 0
  EXPECT_EQ(std::memcmp(&info, &p.VideoFrames[0], sizeof info), 0);
  std::vector<TMP4VideoFrameInfo> all(70);
  // The result is the smaller of the room offered and the visible frames: 60 with room for 70, 5
  // with room for 5, and 0 with no room.
  EXPECT_EQ(p.GetVideoFramesInfo(all.data(), 70), 60u);
  EXPECT_EQ(p.GetVideoFramesInfo(all.data(), 5), 5u);
  EXPECT_EQ(p.GetVideoFramesInfo(all.data(), 0), 0u);
  EXPECT_EQ(std::memcmp(&all[4], &p.VideoFrames[4], sizeof info), 0);
}

// The lookup a seek uses: a visible frame with video, an audio record position without.
TEST(PlayerLookups, SeekPositionTime) {
  TQelPlayerBase video, audio;
  ASSERT_TRUE(video.Open(FixturePathW("basic.mp4").c_str()));
  ASSERT_TRUE(audio.Open(FixturePathW("audio_only.mp4").c_str()));
  EXPECT_EQ(video.SeekPositionTimeMs(30), 1000u);
  EXPECT_EQ(video.SeekPositionTimeMs(0), 0u);
  // One audio record is 1024 units at 48000 per second, and the division truncates: record 10
  // starts at 10240000 / 48000 = 213 ms. Positions 95 and kNone give 0, which is also the time of
  // position 0.
  EXPECT_EQ(audio.SeekPositionTimeMs(10), 10u * 1024 * 1000 / 48000);
  EXPECT_EQ(audio.SeekPositionTimeMs(94), 94u * 1024 * 1000 / 48000);
  EXPECT_EQ(audio.SeekPositionTimeMs(95), 0u);
  EXPECT_EQ(audio.SeekPositionTimeMs(kNone), 0u);
}

TEST(PlayerLookups, HiddenRecordsAreSkippedByTime) {
  TQelPlayerBase p;
  p.ui32VideoTimeScale = 1000;
  // A hidden record that holds time (left by an edit) and a visible one over the same span.
  p.VideoFrames = {Video(0, 100, 0), Video(100, 100, kNone), Video(100, 100, 1), Video(200, 100, 2)};
  // Time 150 lies in both record 1 (hidden) and record 2 (visible number 1). This lookup returns a
  // record position and takes the hidden record. The next one returns a visible number, so its 1
  // means record 2.
  EXPECT_EQ(p.FindVideoSampleBySampleTime(150), 1u);
  EXPECT_EQ(p.FindVisibleVideoSampleIndexByTime(150), 1u);
  // The second argument is the record position to search from. From 1 the search passes the hidden
  // record and reaches visible number 1. From 3 only the span 200 to 300 is left, and 99 is past
  // the list; both give kNone without a throw.
  EXPECT_EQ(p.FindVisibleVideoSampleIndexAfterInvisibleByTime(150, 1), 1u);
  EXPECT_EQ(p.FindVisibleVideoSampleIndexAfterInvisibleByTime(150, 3), kNone);
  EXPECT_EQ(p.FindVisibleVideoSampleIndexAfterInvisibleByTime(150, 99), kNone);
  EXPECT_EQ(p.FindVisibleVideoSampleIndexByTimeMs(250), 2u);
  // Only hidden records hold the time: no visible frame.
  p.VideoFrames = {Video(0, 100, 0), Video(100, 100, kNone)};
  EXPECT_THROW(p.FindVisibleVideoSampleIndexByTime(150), std::exception);
  EXPECT_THROW(p.FindVisibleVideoSampleIndexByTimeMs(150), std::exception);
}

TEST(PlayerLookups, VisibleNumberTranslationWithHiddenRecords) {
  // Patterns of hidden records; each visible number must find its record.
  struct {
    const char* szName;
    // Takes a record position and tells whether that record is to be hidden.
    std::function<bool(size_t)> Hidden;
  } patterns[] = {
      {"none hidden", [](size_t) { return false; }},
      {"every second", [](size_t i) { return i % 2 == 1; }},
      {"every third", [](size_t i) { return i % 3 == 0; }},
      {"a run in the middle", [](size_t i) { return i >= 20 && i < 80; }},
      {"all but the ends", [](size_t i) { return i != 0 && i != 99; }},
      {"leading run", [](size_t i) { return i < 90; }},
  };
  for (auto& pattern : patterns) {
    SCOPED_TRACE(pattern.szName);
    TQelPlayerBase p;
    p.ui32VideoTimeScale = 1000;
    for (size_t i = 0; i < 100; ++i)
      p.VideoFrames.push_back(Video(i * 10, pattern.Hidden(i) ? 0 : 10, pattern.Hidden(i) ? kNone : 0));
    // Visible records were all created with number 0, so this call has to hand out 0, 1, 2 and so
    // on in list order while hidden ones keep kNone. With every third record hidden, records 1, 2
    // and 4 become visible numbers 0, 1 and 2.
    p.RenumberVisibleFrames();
    uint32_t visible = 0;
    for (size_t i = 0; i < 100; ++i) {
      if (p.VideoFrames[i].visible_frame_index == kNone) continue;
      ASSERT_EQ(p.VideoFrames[i].visible_frame_index, visible);
      ASSERT_EQ(p.VisibleFrameIndexToRealFrameIndex(visible), i) << visible;
      ++visible;
    }
    EXPECT_EQ(p.GetVideoFramesNumber(), visible);
    // One past the last visible number falls back to position 0, even in the patterns where record
    // 0 itself is hidden.
    EXPECT_EQ(p.VisibleFrameIndexToRealFrameIndex(visible), 0u);
    std::vector<TMP4VideoFrameInfo> out(100);
    EXPECT_EQ(p.GetVideoFramesInfo(out.data(), 100), visible);
  }
}

TEST(PlayerLookups, FramesInfoStopsAtABrokenSequence) {
  TQelPlayerBase p;
  // The third record repeats number 1 where 2 is due. Copying ends there with two records,
  // although there is room for four and a 2 follows later.
  p.VideoFrames = {Video(0, 1, 0), Video(1, 1, 1), Video(2, 1, 1), Video(3, 1, 2)};
  std::vector<TMP4VideoFrameInfo> out(4);
  EXPECT_EQ(p.GetVideoFramesInfo(out.data(), 4), 2u);
}

TEST(PlayerLookups, CheckSampleTimes) {
  // A map passes when each record starts where the one before it ended, hidden records have no
  // duration, visible numbers rise by one from whatever the first is, and the last record of a
  // track has a duration above 0. A hidden record of 5 units fails even though the times around it
  // join up.
  struct TCase {
    const char* szName;
    std::vector<TMP4VideoFrameInfo> Video;
    std::vector<TMP4AudioFrameInfo> Audio;
    bool bWant;
  } cases[] = {
      {"empty", {}, {}, true},
      {"contiguous", {Video(0, 10, 0), Video(10, 10, 1), Video(20, 10, 2)}, {Audio(0, 5), Audio(5, 5)}, true},
      {"hidden with no duration", {Video(0, 10, 0), Video(10, 0, kNone), Video(10, 10, 1)}, {}, true},
      {"first visible number may be any", {Video(0, 10, 7), Video(10, 10, 8)}, {}, true},
      {"gap of one unit", {Video(0, 10, 0), Video(11, 10, 1)}, {}, false},
      {"hidden with a duration", {Video(0, 10, 0), Video(10, 5, kNone), Video(15, 10, 1)}, {}, false},
      {"visible 0 1 3", {Video(0, 10, 0), Video(10, 10, 1), Video(20, 10, 3)}, {}, false},
      {"last duration 0", {Video(0, 10, 0), Video(10, 0, 1)}, {}, false},
      {"audio gap", {Video(0, 10, 0)}, {Audio(0, 5), Audio(6, 5)}, false},
      {"audio last duration 0", {}, {Audio(0, 5), Audio(5, 0)}, false},
  };
  std::atomic<int> hooked{0};
  std::u16string caption, text;
  // The hook captures locals of this test by reference, so it has to be removed before they go out
  // of scope.
  SetMessageBoxHook([&](const std::u16string& t, const std::u16string& c, UINT) {
    ++hooked;
    text = t;
    caption = c;
  });
  for (TCase& c : cases) {
    SCOPED_TRACE(c.szName);
    TQelPlayerBase p;
    p.VideoFrames = c.Video;
    p.AudioFrames = c.Audio;
    // The box count keeps running across cases, so each case compares against its own starting
    // value.
    const uint64_t before = GetMessageBoxCount();
    EXPECT_EQ(p.CheckSampleTimes(), c.bWant);  // returns at once: the box never blocks
    EXPECT_EQ(GetMessageBoxCount() - before, c.bWant ? 0u : 1u);
  }
  SetMessageBoxHook(nullptr);
  // Six of the ten cases expect false, and each of them raises one box.
  EXPECT_EQ(hooked.load(), 6);
  EXPECT_EQ(caption, u"Qel Internal Problem");
  EXPECT_EQ(text, u"Qel Editor has found a problem 1.\r\nPlease report to the developer and give him the MP4 file.");
}

TEST(PlayerLookups, DurationsCountVisibleRecordsOnly) {
  TQelPlayerBase p;
  p.ui32VideoTimeScale = 1000;
  p.ui32AudioTimeScale = 0;
  p.VideoFrames = {Video(0, 400, 0), Video(400, 600, 1), Video(1000, 0, kNone)};
  p.AudioFrames = {Audio(0, 1024)};
  EXPECT_EQ(p.CalculateVideoTrackDuration(), 1000u);
  EXPECT_EQ(p.CalculateVideoTrackDurationMs(), 1000u);
  EXPECT_EQ(p.CalculateAudioTrackDuration(), 1024u);
  // A time scale of 0 gives 0 ms instead of a division by zero; the video conversions below follow
  // the same rule in both directions.
  EXPECT_EQ(p.CalculateAudioTrackDurationMs(), 0u);  // scale 0
  p.ui32VideoTimeScale = 0;
  EXPECT_EQ(p.VideoFrameTimeToMs(12345), 0u);
  EXPECT_EQ(p.VideoFrameTimeFromMs(12345), 0u);
}

// A length is the distance from one key frame to the next. Frames before the first key count as a
// length too: keys 5 and 7 give 5 and 2. Frames after the last key do not: with keys 0, 30 and 60
// of 100, the closing 40 frames leave the maximum at 30. Without any such distance both results
// are 0.
TEST(PlayerLookups, GopLengths) {
  struct {
    std::vector<size_t> Keys;
    size_t stCount;
    uint32_t ui32Min, ui32Max;
  } cases[] = {
      {{0, 30, 60}, 100, 30, 30}, {{0}, 100, 0, 0}, {{0, 10, 40}, 50, 10, 30}, {{}, 0, 0, 0}, {{5, 7}, 10, 2, 5},
  };
  for (auto& c : cases) {
    TQelPlayerBase p;
    for (size_t i = 0; i < c.stCount; ++i)
      p.VideoFrames.push_back(
          Video(i, 1, uint32_t(i), std::find(c.Keys.begin(), c.Keys.end(), i) != c.Keys.end()));
    // Starting from 1 shows that the call really writes the expected zeros.
    uint32_t mn = 1, mx = 1;
    p.GetMinMaxGOPLength(mn, mx);
    EXPECT_EQ(mn, c.ui32Min) << c.stCount;
    EXPECT_EQ(mx, c.ui32Max) << c.stCount;
  }
}

// ---- the slice-header walk for files without a sync-sample table
namespace {

// Joins units into one sample, each behind its size as an L-byte big-endian number; a 2-byte unit
// with L = 4 gets 00 00 00 02. An empty unit leaves just a zero prefix, which the zero-length case
// relies on.
std::vector<uint8_t> Sample(std::initializer_list<std::vector<uint8_t>> units, uint32_t L = 4) {
  std::vector<uint8_t> out;
  for (const auto& u : units) {
    for (uint32_t i = 0; i < L; ++i) out.push_back(uint8_t(u.size() >> (8 * (L - 1 - i))));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// A slice NAL: header byte, then first_mb_in_slice = 0 ('1') and slice_type as Exp-Golomb.
std::vector<uint8_t> Slice(uint8_t nalType, uint32_t sliceType) {
  // Exp-Golomb of v: (bits of v+1) - 1 zeros, then v+1 in binary.
  uint64_t code = uint64_t(sliceType) + 1;
  // Ends up as the count of leading zeros. For slice type 7 the code is 8, binary 1000, so len is
  // 3 and the value is written as 000 1000. With the first_mb bit in front that makes 10001000,
  // the byte 0x88.
  int len = 0;
  while ((code >> len) > 1) ++len;
  std::vector<int> bits{1};  // first_mb_in_slice = 0
  for (int i = 0; i < len; ++i) bits.push_back(0);
  for (int i = len; i >= 0; --i) bits.push_back(int((code >> i) & 1));
  while (bits.size() % 8) bits.push_back(1);
  // The low five bits of a NAL header hold the type, so type 5 gives 0x65.
  std::vector<uint8_t> u{uint8_t(0x60 | nalType)};
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t b = 0;
    // The first bit goes to the top of the byte, the order in which a bit reader consumes them.
    for (int k = 0; k < 8; ++k) b = uint8_t(b << 1 | bits[i + size_t(k)]);
    u.push_back(b);
  }
  return u;
}

// The low five bits of the header are 6, not a slice type, so the walk has to step over this unit
// to reach a slice.
const std::vector<uint8_t> kSei{0x06, 0x05, 0x01, 0x80};

}  // namespace

TEST(H264KeyFrames, FirstSliceDecides) {
  struct TCase {
    const char* szName;
    std::vector<uint8_t> Data;
    // The prefix size told to the classifier, separate from the one Sample wrote. The cases for 0
    // and 5 keep ordinary 4-byte prefixes, so only this argument is out of range.
    uint32_t L;
    TH264KeyFrameResult Want;
  } cases[] = {
      {"IDR I slice", Sample({Slice(5, 7)}), 4, TH264KeyFrameResult::KeyFrame},
      {"non-IDR I slice", Sample({Slice(1, 2)}), 4, TH264KeyFrameResult::KeyFrame},
      {"P slice", Sample({Slice(1, 0)}), 4, TH264KeyFrameResult::NotKeyFrame},
      {"B slice", Sample({Slice(1, 6)}), 4, TH264KeyFrameResult::NotKeyFrame},
      {"SP slice", Sample({Slice(1, 3)}), 4, TH264KeyFrameResult::UnsupportedSlice},
      {"SI slice", Sample({Slice(1, 9)}), 4, TH264KeyFrameResult::UnsupportedSlice},
      {"slice type 10", Sample({Slice(1, 10)}), 4, TH264KeyFrameResult::UnsupportedSlice},
      {"SEI then I slice", Sample({kSei, Slice(5, 2)}), 4, TH264KeyFrameResult::KeyFrame},
      {"only the first slice counts", Sample({Slice(1, 0), Slice(5, 7)}), 4, TH264KeyFrameResult::NotKeyFrame},
      {"one-byte lengths", Sample({kSei, Slice(5, 7)}, 1), 1, TH264KeyFrameResult::KeyFrame},
      {"two-byte lengths", Sample({kSei, Slice(5, 7)}, 2), 2, TH264KeyFrameResult::KeyFrame},
      {"three-byte lengths", Sample({kSei, Slice(5, 7)}, 3), 3, TH264KeyFrameResult::KeyFrame},
      {"no slice", Sample({kSei}), 4, TH264KeyFrameResult::NoSlice},
      {"empty sample", {}, 4, TH264KeyFrameResult::NoSlice},
      {"length size 0", Sample({Slice(5, 7)}), 0, TH264KeyFrameResult::BadLengthSize},
      {"length size 5", Sample({Slice(5, 7)}), 5, TH264KeyFrameResult::BadLengthSize},
      // A unit whose length fits the sample only when its prefix is not counted.
      {"unit runs past the sample by its prefix",
       [] {
         std::vector<uint8_t> s = Sample({Slice(5, 7)});
         // The sample is 6 bytes, a 4-byte prefix and a 2-byte unit. The prefix now claims 5,
         // which is below 6 but more than the 2 bytes that follow it.
         s[3] = uint8_t(s.size() - 1);
         return s;
       }(),
       4, TH264KeyFrameResult::MalformedNal},
      {"unit longer than the sample", {0, 0, 0x10, 0, 0x65, 0x88}, 4, TH264KeyFrameResult::MalformedNal},
      {"zero-length unit", Sample({{}, Slice(5, 7)}), 4, TH264KeyFrameResult::MalformedNal},
      {"prefix without a unit", {0, 0, 0, 5, 0x06, 1, 2, 3, 4, 0, 0}, 4, TH264KeyFrameResult::MalformedNal},
      // 32 zero bits before any 1 bit: not a 32-bit value.
      {"slice_type with 32 leading zeros", Sample({{0x65, 0x80, 0, 0, 0, 0, 0x80, 0}}), 4,
       TH264KeyFrameResult::UnsupportedSlice},
      {"slice header cut short", Sample({{0x65, 0x80}}), 4, TH264KeyFrameResult::UnsupportedSlice},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ClassifyH264Sample(c.Data.data(), c.Data.size(), c.L), c.Want) << c.szName;
}

// A code with n leading zeros stands for 2^n - 1 plus the n bits after the 1. Fifteen zeros and a
// zero suffix give 32767. Thirty-one zeros and a suffix of all ones give 0xFFFFFFFE, the largest
// value with 31 leading zeros.
TEST(H264KeyFrames, ExpGolombCodes) {
  struct {
    std::vector<uint8_t> Bits;
    bool bOk;
    uint32_t ui32Value;
  } cases[] = {
      {{0x80}, true, 0},                                          // 1
      {{0x40}, true, 1},                                          // 010
      {{0x60}, true, 2},                                          // 011
      {{0x20}, true, 3},                                          // 00100
      {{0x0E}, true, 27},                                         // 0000 1 1100
      {{0x00, 0x01, 0x00, 0x00}, true, 32767},                    // 15 zeros, 1, 15 zeros
      {{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE}, true, 0xFFFFFFFEu},  // 31 zeros, 1, 31 ones
      {{0, 0, 0, 0, 0, 0, 0, 0}, false, 0},                        // 32 zeros: no 32-bit value
      {{0, 0, 0, 0}, false, 0},                                    // ends before the 1 bit
  };
  for (auto& c : cases) {
    H264BitReader br(c.Bits.data(), c.Bits.size());
    // No case expects 12345, so a successful read that failed to store its value would show. After
    // a failed read the content of v is not checked.
    uint32_t v = 12345;
    EXPECT_EQ(br.ReadUE(v), c.bOk);
    if (c.bOk) {
      EXPECT_EQ(v, c.ui32Value);
    }
  }
}
