// The transition writers against a recording encoder: how many pictures, at which times, with which
// blend, and the silence under them; the record's layout; the export window.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "export/driver/MergeMoviesTransition.h"
#include "export/driver/QelEncoder.h"
#include "export/driver/WindowForExport.h"
#include "foundation/pixels/VeyAlignedBitmap32.h"
#include "platform/window/WindowApi.h"

namespace {

// Keeps what it is given; refuses the picture or block numbered in refuseAt (counting both from 0).
class TRecordingEncoder : public TQelBaseEncoder {
 public:
  struct TPicture {
    uint64_t t;
    uint8_t b;  // the blue byte of the first pixel
    uint32_t size, stride, height;
  };
  bool AddVideoFrame(uint64_t t, const uint8_t* px, uint32_t size, uint32_t stride, uint32_t height, bool) override {
    Pictures.push_back({t, px[0], size, stride, height});
    return uint64_t(Calls++) != RefuseAt;
  }
  bool AddAudioData(uint64_t t, const uint8_t* pcm, uint32_t size) override {
    bool silent = true;
    for (uint32_t i = 0; i < size; ++i) silent = silent && pcm[i] == 0;
    Blocks.push_back({t, size, silent});
    return uint64_t(Calls++) != RefuseAt;
  }
  struct TBlock {
    uint64_t t;
    uint32_t size;
    bool silent;
  };
  std::vector<TPicture> Pictures;
  std::vector<TBlock> Blocks;
  uint64_t RefuseAt = UINT64_MAX;
  uint64_t Calls = 0;
};

std::unique_ptr<TVeyAlignedBitmap32> Solid(uint8_t v) {
  auto b = std::make_unique<TVeyAlignedBitmap32>(64, 8, 4);
  std::memset(b->pPixels, v, size_t(b->ui32Stride) * b->ui32Height);
  return b;
}

struct TCase {
  const char* name;
  TMergeMoviesTransitionType type;
  uint64_t length, pause;
  double fps;
  size_t pictures;
  uint64_t videoAdvance;  // from the start offset
  std::vector<uint64_t> firstTimes;
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.name; }

class Transitions : public testing::TestWithParam<TCase> {};

TEST_P(Transitions, PicturesFollowTheFrameIntervalFromTheVideoOffset) {
  const TCase& c = GetParam();
  TQelEncoder driver;
  TRecordingEncoder enc;
  enc.ui32Width = 8;
  enc.ui32Height = 4;
  driver.ui32EncodedWidth = 8;
  driver.ui32EncodedHeight = 4;
  auto last = Solid(200), first = Solid(100);
  TMergeMoviesTransition t;
  t.TransitionType = c.type;
  t.ui64FadeLengthMs = c.length;
  t.ui64FadePauseMs = c.pause;
  uint64_t v = 5000, a = 4990;
  // 1024 stereo 16-bit samples at 48 kHz per silent block.
  ASSERT_TRUE(driver.CreateAndWriteTransition(c.fps, &enc, last.get(), first.get(), &t, v, a, 4096, 192000, false));
  ASSERT_EQ(enc.Pictures.size(), c.pictures);
  EXPECT_EQ(v, 5000 + c.videoAdvance);
  for (size_t i = 0; i < c.firstTimes.size() && i < enc.Pictures.size(); ++i)
    EXPECT_EQ(enc.Pictures[i].t, 5000 + c.firstTimes[i]) << "picture " << i;
  for (const auto& p : enc.Pictures) EXPECT_EQ(p.stride * p.height, p.size);
  // Silence covers the audio up to every picture's time, in whole blocks from the audio offset.
  for (const auto& b : enc.Blocks) EXPECT_TRUE(b.silent);
  if (!enc.Pictures.empty()) {
    ASSERT_FALSE(enc.Blocks.empty());
    EXPECT_EQ(enc.Blocks.front().t, 4990u);
    EXPECT_GE(a, enc.Pictures.back().t);
    EXPECT_LT(a, enc.Pictures.back().t + 22) << "no more than one block beyond the last picture";
  } else {
    EXPECT_TRUE(enc.Blocks.empty());
    EXPECT_EQ(a, 4990u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Driver, Transitions,
    testing::Values(
        TCase{"CrossFade2000At25", TMergeMoviesTransitionType::CrossFade, 2000, 1000, 25, 50, 2000, {0, 40, 80}},
        // 2000 / (1000 / 30) is just below 60 in double precision.
        TCase{"CrossFade2000At30", TMergeMoviesTransitionType::CrossFade, 2000, 1000, 30, 59, 1966, {0, 33, 66, 100}},
        TCase{"FadeToBlackDefaultsAt25", TMergeMoviesTransitionType::FadeToBlack, 2000, 1000, 25, 125, 5000, {0, 40}},
        TCase{"FadeToWhiteWithoutPause", TMergeMoviesTransitionType::FadeToWhite, 400, 0, 25, 20, 800, {0, 40}},
        TCase{"LengthZero", TMergeMoviesTransitionType::CrossFade, 0, 0, 25, 0, 0, {}},
        TCase{"None", TMergeMoviesTransitionType::None, 2000, 1000, 25, 0, 0, {}},
        TCase{"UnknownType", TMergeMoviesTransitionType(7), 2000, 1000, 25, 0, 0, {}}),
    [](const testing::TestParamInfo<TCase>& i) { return std::string(i.param.name); });

// Picture i of n holds (i + 1) / (n + 1) of the next movie; a fade to black holds black alone in its pause.
TEST(Transitions, BlendsMoveFromTheLastPictureToTheFirst) {
  TQelEncoder driver;
  TRecordingEncoder enc;
  driver.ui32EncodedWidth = 8;
  driver.ui32EncodedHeight = 4;
  auto last = Solid(200), first = Solid(100);
  TMergeMoviesTransition t{TMergeMoviesTransitionType::CrossFade, 0, 160, 0};
  uint64_t v = 0, a = 0;
  ASSERT_TRUE(driver.CreateAndWriteTransition(25, &enc, last.get(), first.get(), &t, v, a, 4096, 192000, false));
  ASSERT_EQ(enc.Pictures.size(), 4u);
  const uint8_t want[4] = {180, 160, 140, 120};  // 200 - 100 x (i + 1) / 5
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(enc.Pictures[size_t(i)].b, want[i], 1) << i;

  TRecordingEncoder black;
  t = TMergeMoviesTransition{TMergeMoviesTransitionType::FadeToBlack, 0, 80, 80};
  v = a = 0;
  ASSERT_TRUE(driver.CreateAndWriteTransition(25, &black, last.get(), first.get(), &t, v, a, 4096, 192000, false));
  ASSERT_EQ(black.Pictures.size(), 6u);
  EXPECT_NEAR(black.Pictures[0].b, 133, 1);  // 200 x 2 / 3
  EXPECT_NEAR(black.Pictures[1].b, 66, 1);
  EXPECT_EQ(black.Pictures[2].b, 0);
  EXPECT_EQ(black.Pictures[3].b, 0);
  EXPECT_NEAR(black.Pictures[4].b, 33, 1);
  EXPECT_NEAR(black.Pictures[5].b, 66, 1);
}

// Beside a movie without sound there is no format for silence: pictures only.
TEST(Transitions, WithoutAnAudioFormatOnlyPicturesAreWritten) {
  TQelEncoder driver;
  TRecordingEncoder enc;
  driver.ui32EncodedWidth = 8;
  driver.ui32EncodedHeight = 4;
  auto last = Solid(200), first = Solid(100);
  TMergeMoviesTransition t{TMergeMoviesTransitionType::CrossFade, 0, 400, 0};
  uint64_t v = 1000, a = 200;
  ASSERT_TRUE(driver.CreateAndWriteTransition(25, &enc, last.get(), first.get(), &t, v, a, 0, 0, false));
  EXPECT_EQ(enc.Pictures.size(), 10u);
  EXPECT_TRUE(enc.Blocks.empty());
  EXPECT_EQ(v, 1400u);
  EXPECT_EQ(a, 200u) << "the audio offset is the caller's to raise";
}

// The first refusal ends the transition with false.
TEST(Transitions, ARefusedPictureOrBlockEndsTheTransition) {
  for (uint64_t refuse : {0ull, 3ull}) {
    TQelEncoder driver;
    TRecordingEncoder enc;
    enc.RefuseAt = refuse;
    driver.ui32EncodedWidth = 8;
    driver.ui32EncodedHeight = 4;
    auto last = Solid(200), first = Solid(100);
    TMergeMoviesTransition t{TMergeMoviesTransitionType::CrossFade, 0, 2000, 0};
    uint64_t v = 0, a = 0;
    EXPECT_FALSE(driver.CreateAndWriteTransition(25, &enc, last.get(), first.get(), &t, v, a, 4096, 192000, false))
        << refuse;
    EXPECT_EQ(enc.Calls, refuse + 1) << "nothing after the refusal";
  }
}

TEST(MergeMoviesTransition, DefaultsAreNoneWithTwoSecondFadesAndOneSecondPause) {
  TMergeMoviesTransition t;
  EXPECT_EQ(t.TransitionType, TMergeMoviesTransitionType::None);
  EXPECT_EQ(t.ui64FadeLengthMs, 2000u);
  EXPECT_EQ(t.ui64FadePauseMs, 1000u);
  uint8_t raw[24];
  t.TransitionType = TMergeMoviesTransitionType::FadeToWhite;
  t.ui64FadeLengthMs = 0x0102030405060708ull;
  std::memcpy(raw, &t, sizeof raw);
  EXPECT_EQ(raw[0], 3);
  EXPECT_EQ(raw[8], 0x08);
  EXPECT_EQ(raw[15], 0x01);
}

// A popup that is never shown: it lives in memory, so an export needs no display.
TEST(WindowForExport, IsAnInMemoryPopupOfItsOwnClass) {
  TWindowForExport w;
  w.i32RequestedX = 0;
  w.i32RequestedY = 0;
  w.i32RequestedWidth = 640;
  w.i32RequestedHeight = 360;
  ASSERT_NE(w.CreateHandle(), nullptr);
  EXPECT_EQ(uint32_t(GetWindowLongW(w.hWnd, GWL_STYLE)), uint32_t(WS_POPUP));
  EXPECT_FALSE(IsWindowVisible(w.hWnd));
  EXPECT_EQ(QelWindowNativeHandle(w.hWnd), 0u);
  RECT r{};
  ASSERT_TRUE(GetClientRect(w.hWnd, &r));
  EXPECT_EQ(r.right, 640);
  EXPECT_EQ(r.bottom, 360);
  WNDCLASSEXW wc{};
  EXPECT_TRUE(GetClassInfoExW(w.hInstance, u"qelwindowforexport", &wc));
}

}  // namespace
