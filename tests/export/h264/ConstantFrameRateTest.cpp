// The constant-frame-rate rule as the H.264 encoder applies it to a sequence of pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "export/h264/ConstantFrameRate.h"

namespace {

// (source picture index, time it is encoded at), in encoding order.
using TEncoded = std::vector<std::pair<int, int64_t>>;

// Plays the encoder's part: each picture is placed relative to the last one encoded, and that
// picture's index and time are carried forward. The indices are source positions, so a dropped
// picture shows as a missing index and a repeat as a doubled one.
TEncoded EncodeSequence(uint32_t fps, const std::vector<int64_t>& times) {
  TConstantFrameRate cfr(fps);
  TEncoded out;
  bool has = false;
  int prevIndex = -1;
  int64_t prevTime = 0;
  for (int i = 0; i < int(times.size()); ++i) {
    // While has is false, prevTime is only a placeholder; the flag tells "nothing encoded yet"
    // from a picture encoded at 0 ms.
    TCFRPlacement p = cfr.PlacePicture(times[i], has, prevTime);
    // A drop leaves the carried state alone. With 0, 100, 50, 133 at 30 fps, the picture at 133 is
    // measured from 100, not 50, and needs no repeats.
    if (p.bDrop) continue;
    // Repeats go out before the new picture and carry the previous index, so a gap shows the older
    // picture and times keep rising.
    for (int32_t r = 1; r <= p.i32Repeats; ++r) out.emplace_back(prevIndex, p.RepeatTimeMs(r));
    out.emplace_back(i, p.i64TimeMs);
    has = true;
    prevIndex = i;
    // The grid time is kept, not the source time, so rounding errors do not add up.
    prevTime = p.i64TimeMs;
  }
  return out;
}

}  // namespace

TEST(ConstantFrameRate, SequencesOfPictures) {
  TEncoded oneSecondGap = {{0, 0}};
  for (int i = 1; i < 30; ++i) oneSecondGap.emplace_back(0, int64_t(double(i) * (1000.0 / 30.0)));
  oneSecondGap.emplace_back(1, 1000);
  // Pins the computed table to known values, since the cast truncates: 29 intervals are 966.67 ms
  // and must give 966.
  ASSERT_EQ(oneSecondGap[1].second, 33);
  ASSERT_EQ(oneSecondGap[3].second, 100);
  ASSERT_EQ(oneSecondGap[29].second, 966);

  struct TCase {
    const char* what;
    uint32_t fps;
    std::vector<int64_t> times;
    TEncoded expected;
  } cases[] = {
      // Snapped to the nearest grid point every picture of a 30 fps source is kept once.
      {"30 fps at 0, 33, 66, 100", 30, {0, 33, 66, 100}, {{0, 0}, {1, 33}, {2, 66}, {3, 100}}},
      {"a one second gap is filled with the earlier picture", 30, {0, 1000}, oneSecondGap},
      {"25 fps on the grid", 25, {0, 40, 80, 120, 160}, {{0, 0}, {1, 40}, {2, 80}, {3, 120}, {4, 160}}},
      {"an equal time is dropped", 30, {0, 0, 100, 100}, {{0, 0}, {0, 33}, {0, 66}, {2, 100}}},
      {"a time going backwards is dropped", 30, {0, 100, 50, 133}, {{0, 0}, {0, 33}, {0, 66}, {1, 100}, {3, 133}}},
      {"less than half a frame snaps back and is dropped", 30, {0, 16}, {{0, 0}}},
      {"more than half a frame snaps forward", 30, {0, 17}, {{0, 0}, {1, 33}}},
      {"jittered 30 fps source", 30, {0, 34, 67, 99, 133}, {{0, 0}, {1, 33}, {2, 66}, {3, 100}, {4, 133}}},
      {"60 fps", 60, {0, 16, 33, 50}, {{0, 0}, {1, 16}, {2, 33}, {3, 50}}},
      {"the first picture is placed on the grid", 30, {20}, {{0, 33}}},
      {"a zero frame rate encodes nothing", 0, {0, 33}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EncodeSequence(c.fps, c.times), c.expected);
  }
}

TEST(ConstantFrameRate, OrdinarySourcesLoseAndRepeatNothing) {
  for (uint32_t fps : {10u, 15u, 24u, 25u, 29u, 30u, 50u, 60u}) {
    for (bool rounded : {false, true}) {
      SCOPED_TRACE(testing::Message() << fps << " fps, times " << (rounded ? "rounded" : "truncated"));
      std::vector<int64_t> times;
      for (int k = 0; k < 3 * int(fps); ++k) {
        double t = double(k) * 1000.0 / double(fps);
        times.push_back(rounded ? int64_t(std::lround(t)) : int64_t(t));
      }
      TEncoded e = EncodeSequence(fps, times);
      ASSERT_EQ(e.size(), times.size());
      for (size_t i = 0; i < e.size(); ++i) {
        // Equal sizes alone would miss one drop cancelled by one repeat; the index check catches
        // that.
        EXPECT_EQ(e[i].first, int(i));
        // Grid times are truncated, so a source time rounded up to 67 lands on 66.
        EXPECT_LE(std::llabs(e[i].second - times[i]), 1);
      }
    }
  }
}

TEST(ConstantFrameRate, CalculateIntervalsRoundsToTheNearestInterval) {
  TConstantFrameRate cfr(30);
  struct {
    int64_t c, p;
    int n;
  } cases[] = {{1000, 0, 30}, {16, 0, 0}, {17, 0, 1}, {33, 0, 1}, {100, 33, 2}, {5000, 5000, 0}};
  for (auto& c : cases) EXPECT_EQ(cfr.CalculateIntervals(c.c, c.p), c.n) << c.c << " - " << c.p;
  // Backwards only logs and still returns the (truncated) value.
  EXPECT_EQ(cfr.CalculateIntervals(0, 100), -2);
}

TEST(ConstantFrameRate, GridAndMinimumInterval) {
  struct {
    uint32_t fps;
    int64_t minimum;
    // At 30 fps, 49 ms is 1.47 intervals and snaps to 33, while 50 ms is exactly 1.5 and goes up
    // to 66.
    int64_t t, snapped;
  } cases[] = {{30, 33, 49, 33}, {30, 33, 50, 66}, {25, 40, 59, 40}, {25, 40, 61, 80}, {60, 16, 9, 16}, {1, 1000, 499, 0}};
  for (auto& c : cases) {
    TConstantFrameRate cfr(c.fps);
    EXPECT_EQ(cfr.MinimumIntervalMs(), c.minimum) << c.fps;
    EXPECT_EQ(cfr.SnapToGrid(c.t), c.snapped) << c.fps << " fps, " << c.t;
  }
  EXPECT_FALSE(TConstantFrameRate::IsValidFrameRate(0));
  EXPECT_TRUE(TConstantFrameRate::IsValidFrameRate(1));
  EXPECT_TRUE(TConstantFrameRate::IsValidFrameRate(1000));
  EXPECT_FALSE(TConstantFrameRate::IsValidFrameRate(1001));
  // As unsigned, -30 becomes 4294967266, so the upper bound rejects it.
  EXPECT_FALSE(TConstantFrameRate::IsValidFrameRate(uint32_t(-30)));
}
