// What Open leaves behind now that the audio player is made beside the decoder probe and the video
// player: the first picture and the players right after Open, the failures and their log lines, nothing
// running after Close, and a play with sound straight after Open.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "engine/audio/QelAudioPlayer.h"
#include "engine/playback/QelClock.h"
#include "engine/playback/QelVideoPlayer.h"
#include "tests/engine/integration/PlayTestUtil.h"
#include "tests/platform/mp4/Mp4TestTools.h"
#include "tests/support/Fixtures.h"
#include "tests/support/FrameHash.h"
#include "tests/support/LogServerFixture.h"

using namespace qeltest;

namespace {

const char* const kStbl = "moov/trak/mdia/minf/stbl";

// ffmpeg's md5 of the first picture of the file's video, as yuv420p.
std::string FfmpegFirstFrameHash(const std::string& path) {
  std::string out;
  EXPECT_EQ(RunCommand("ffmpeg -v error -i '" + path + "' -map 0:v:0 -frames:v 1 -pix_fmt yuv420p -f framemd5 -", &out),
            0);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') return line.substr(line.rfind(',') + 2);
  return "";
}


size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// A thread the engine has waited for may still be on its way out of the system for a moment.
size_t ThreadCountSettled(size_t want) {
  size_t n = ThreadCount();
  for (int i = 0; i < 1000 && n > want; ++i) {
    Sleep(5);
    n = ThreadCount();
  }
  return n;
}

struct TOpenCase {
  const char* szName;
  const char* szFile;
  TQelVideoDecoders eDecoder;
  bool bVideo;
  bool bAudio;
};

void PrintTo(const TOpenCase& c, std::ostream* os) { *os << c.szName; }

}  // namespace

class PlayerOpenSetup : public ::testing::TestWithParam<TOpenCase> {
 protected:
  void SetUp() override { playtest::TCapture::Silence(); }
};

// Without any Seek, the current picture is the movie's first one, in both the decoded and the RGB32
// read-outs, and the players and clock exist as they always did.
TEST_P(PlayerOpenSetup, FirstPictureAndPlayersAreThereRightAfterOpen) {
  const TOpenCase& c = GetParam();
  TQelPlayerBase p;
  p.eVideoDecoder = c.eDecoder;
  ASSERT_TRUE(p.Open(FixturePathW(c.szFile).c_str()));
  EXPECT_EQ(p.pQelAudioPlayer != nullptr, c.bAudio);
  if (c.bAudio) {
    EXPECT_TRUE(p.pQelAudioPlayer->IsInitialized());
  }
  EXPECT_EQ(p.pQelVideoPlayer != nullptr, c.bVideo);
  EXPECT_EQ(dynamic_cast<TVideoOverAudioClock*>(p.pClock) != nullptr, c.bVideo && c.bAudio);
  EXPECT_EQ(p.pClock != nullptr, c.bVideo);
  if (!c.bVideo) {
    EXPECT_EQ(p.GetCurrentFrame(), 0xFFFFFFFFu);
    return;
  }
  ASSERT_TRUE(p.pQelVideoPlayer->IsInitialized());
  EXPECT_EQ(p.GetCurrentFrame(), 0u);
  TMP4VideoFrameInfo info{};
  p.GetVideoFrameInfo(0, &info);
  EXPECT_EQ(info.index, 1u);
  EXPECT_EQ(info.file_offset, p.VideoFrames[0].file_offset);
  const auto& fmt = p.DecodedFrameFormat;
  const uint32_t w = uint32_t(fmt.biWidth), h = uint32_t(std::abs(fmt.biHeight));
  std::vector<uint8_t> frame(fmt.biSizeImage);
  ASSERT_TRUE(p.pQelVideoPlayer->CopyCurrentFrame(frame.data()));
  EXPECT_EQ(qeltest::Md5AsI420(frame.data(), w, h), FfmpegFirstFrameHash(FixturePath(c.szFile)));
  // The RGB32 read-out right after Open equals the one after an explicit seek to the first frame.
  std::vector<uint8_t> atOpen(size_t(w) * h * 4), afterSeek(size_t(w) * h * 4, 1);
  p.GetCurrentFrameAsRGB32Bitmap(atOpen.data(), h, w * 4, false);
  ASSERT_TRUE(p.Seek(UINT64_MAX, 0));
  p.GetCurrentFrameAsRGB32Bitmap(afterSeek.data(), h, w * 4, false);
  EXPECT_TRUE(atOpen == afterSeek);
}

INSTANTIATE_TEST_SUITE_P(
    Movies, PlayerOpenSetup,
    ::testing::Values(TOpenCase{"basic_MSMF", "basic.mp4", TQelVideoDecoders::MSMF, true, true},
                      TOpenCase{"basic_OpenH264", "basic.mp4", TQelVideoDecoders::OPENH264, true, true},
                      TOpenCase{"faststart_MSMF", "faststart.mp4", TQelVideoDecoders::MSMF, true, true},
                      TOpenCase{"odd_size_video_only", "odd.mp4", TQelVideoDecoders::MSMF, true, false},
                      TOpenCase{"audio_only", "audio_only.mp4", TQelVideoDecoders::MSMF, false, true}),
    [](const auto& info) { return std::string(info.param.szName); });

// basic.mp4 with parameter sets and every video sample past its length field turned to 0xFF: the
// decoder probe finds no picture.
std::vector<uint8_t> UndecodableVideo() {
  std::vector<uint8_t> b = ReadWholeFile(FixturePath("basic.mp4"));
  TQelPlayerBase p;
  if (!p.Open(FixturePathW("basic.mp4").c_str())) return {};
  for (const TMP4VideoFrameInfo& r : p.VideoFrames)
    if (r.size > 4) std::memset(&b[size_t(r.file_offset) + 4], 0xFF, r.size - 4);
  const int64_t avcC = FindBoxOffset(b, std::string(kStbl) + "/stsd/avc1/avcC");
  if (avcC < 0) return {};
  const size_t sps = size_t(avcC) + 8 + 6;  // header, then version .. SPS count
  const size_t len = size_t(b[sps]) << 8 | b[sps + 1];
  std::memset(&b[sps + 3], 0xFF, len - 1);  // keeps the NAL header
  return b;
}

// The probe still decides the open: it fails with the same line, after the audio player's line, and no
// video player is made; the player is closed, with nothing left running.
TEST(PlayerOpenSetupFailure, AFailedDecoderProbeFailsTheOpenWithItsLine) {
  TempDir dir;
  const std::string path = dir.File("undecodable.mp4");
  const std::vector<uint8_t> bytes = UndecodableVideo();
  ASSERT_FALSE(bytes.empty());
  ASSERT_TRUE(WriteWholeFile(path, bytes.data(), bytes.size()));
  LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  for (TQelVideoDecoders d : {TQelVideoDecoders::MSMF, TQelVideoDecoders::OPENH264}) {
    SCOPED_TRACE(int(d));
    logs.Clear();
    TQelPlayerBase p;
    p.eVideoDecoder = d;
    EXPECT_FALSE(p.Open(Utf8ToUtf16(path).c_str()));
    EXPECT_FALSE(p.IsOpened());
    EXPECT_EQ(p.pQelAudioPlayer, nullptr);
    EXPECT_EQ(p.pQelVideoPlayer, nullptr);
    EXPECT_EQ(p.pClock, nullptr);
    EXPECT_EQ(p.GetDuration(), 0u);
    std::vector<std::string> open;
    for (const std::string& t : logs.ReadTexts())
      if (t.rfind("TQelPlayerBase::Open ", 0) == 0) open.push_back(t);
    ASSERT_GE(open.size(), 2u) << logs.Dump();
    EXPECT_EQ(open[open.size() - 2], "TQelPlayerBase::Open the audio player has been initialized.") << logs.Dump();
    EXPECT_EQ(open.back(), "TQelPlayerBase::Open unable to use video decoder.") << logs.Dump();
    EXPECT_EQ(logs.CountLines("TQelVideoPlayer::TQelVideoPlayer"), 0u);
    EXPECT_TRUE(logs.HasLine("::CanUse biSizeImage is 0")) << logs.Dump();
  }
}

// A decoder kind that names none throws inside Open while the audio player is being made: the same
// exception lines, and the audio player it made does not leak.
TEST(PlayerOpenSetupFailure, AnInvalidDecoderKindFailsWithTheExceptionLines) {
  LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  TQelPlayerBase p;
  p.eVideoDecoder = TQelVideoDecoders::Unknown;
  EXPECT_FALSE(p.Open(FixturePathW("basic.mp4").c_str()));
  EXPECT_EQ(p.pQelAudioPlayer, nullptr);
  EXPECT_EQ(logs.CountLines("TQelPlayerBase::Open exception occurred"), 1u) << logs.Dump();
  EXPECT_FALSE(logs.HasLine("TQelPlayerBase::Open exit with 1"));
}

// Opening and closing without playing leaves no thread behind and never starts the device (the player
// object's own memory checker thread lives as long as the player).
TEST(PlayerOpenSetupClose, OpenAndCloseWithoutPlayingLeaveNothingRunning) {
  playtest::TCapture::Silence();
  TQelPlayerBase p;
  // Process-wide pieces (log client, device generation) come up on the first open.
  ASSERT_TRUE(p.Open(FixturePathW("basic.mp4").c_str()));
  p.Close();
  size_t threads = ThreadCount();
  for (int i = 0; i < 100; ++i) {  // until no thread of the first open is still leaving
    Sleep(20);
    const size_t now = ThreadCount();
    if (now == threads) break;
    threads = now;
  }
  const uint64_t consumed = AudioDeviceFramesConsumed();
  for (const char* file : {"basic.mp4", "audio_only.mp4", "video_only.mp4", "faststart.mp4"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(p.Open(FixturePathW(file).c_str()));
    EXPECT_FALSE(p.IsPlaying());
    if (p.pQelAudioPlayer != nullptr) {
      EXPECT_FALSE(p.pQelAudioPlayer->IsThreadRunning());
    }
    p.Close();
    EXPECT_EQ(ThreadCountSettled(threads), threads);
  }
  // Opening again while a movie is open closes it first: still nothing left over.
  ASSERT_TRUE(p.Open(FixturePathW("basic.mp4").c_str()));
  ASSERT_TRUE(p.Open(FixturePathW("faststart.mp4").c_str()));
  p.Close();
  EXPECT_EQ(ThreadCountSettled(threads), threads);
  EXPECT_EQ(AudioDeviceFramesConsumed(), consumed);
}

// Start straight after Open plays the movie's sound: the capture is the decoded audio.
TEST(PlayerOpenSetupPlay, StartRightAfterOpenPlaysWithSound) {
  playtest::TCapture::Silence();
  const std::string movie = playtest::TMovies::Get().Movie(2, playtest::tkAudioVideo);
  ASSERT_FALSE(movie.empty());
  const playtest::TStereo ref = playtest::ReferenceDecode(movie, 1.0);
  playtest::TCapture cap;
  {
    TQelPlayerBase p;
    ASSERT_TRUE(p.Open(playtest::W(movie).c_str()));
    const uint64_t base = AudioDeviceFramesConsumed();
    ASSERT_TRUE(p.Start());
    playtest::WaitForDeviceToDrain(500, 20000);
    EXPECT_GT(AudioDeviceFramesConsumed(), base);
    p.Stop();
  }
  const playtest::TStereo c = cap.Read();
  ASSERT_GT(c.Frames(), size_t(playtest::kRate));
  const playtest::TGain g = playtest::GainAt(c, ref, 0, std::min(c.Frames(), ref.Frames()), playtest::kPriming);
  EXPECT_NEAR(g.gain, 1.0, 0.005);
  EXPECT_LT(g.residual, 0.005);
  playtest::TCapture::Silence();
}
