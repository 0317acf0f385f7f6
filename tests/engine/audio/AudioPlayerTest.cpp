#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "engine/audio/QelAudioCache.h"
#include "engine/audio/QelAudioPlayer.h"
#include "platform/wasapi/Wasapi.h"
#include "tests/support/Fixtures.h"

namespace {

// Sends the device's output to a WAV file for as long as the object lives. The member order
// matters: path is built from dir. On destruction the body runs before the members go, so the
// device has left the file's settings before the folder object is destroyed.
struct TCapture {
  qeltest::TempDir dir;
  std::string path = dir.File("capture.wav");
  TCapture() {
    TAudioDeviceSettings s;
    s.Sink = askWavFile;
    s.sWavPath = path;
    AudioDeviceConfigure(s);
  }
  ~TCapture() { AudioDeviceConfigure(TAudioDeviceSettings{}); }
  // First channel of the captured float stereo stream.
  std::vector<float> FirstChannel() const {
    auto b = qeltest::ReadWholeFile(path);
    std::vector<float> out;
    // The samples start after a 44-byte WAV header. A stereo float frame takes 8 bytes, of which
    // the first 4 are the first channel; an incomplete frame at the end is dropped.
    for (size_t i = 44; i + 8 <= b.size(); i += 8) {
      float v;
      std::memcpy(&v, &b[i], 4);
      out.push_back(v);
    }
    return out;
  }
};

// Plays until the audio player is done; returns the wall time in ms.
ULONGLONG PlayToEnd(TQelAudioPlayer& ap, HANDLE gate) {
  const ULONGLONG t0 = GetTickCount64();
  EXPECT_TRUE(ap.Start());
  SetEvent(gate);
  // The first poll comes after 100 ms, so a player that does not yet report playing right after
  // Start is not taken for one that has finished. The 20 s limit in the loop keeps a stuck player
  // from hanging the test.
  Sleep(100);
  while (ap.IsPlaying() && GetTickCount64() - t0 < 20000) Sleep(10);
  // Taken before Stop, so the time spent stopping is not counted.
  ULONGLONG took = GetTickCount64() - t0;
  ap.Stop();
  ResetEvent(gate);
  return took;
}

// Root mean square over the half-open range from a to b. The caller must make sure that a is below
// b and b is within the vector, since an empty range would divide zero by zero.
double Rms(const std::vector<float>& s, size_t a, size_t b) {
  double acc = 0;
  for (size_t i = a; i < b; ++i) acc += double(s[i]) * s[i];
  return std::sqrt(acc / double(b - a));
}

}  // namespace

TEST(AudioPlayer, PlaysTheMovieAudioIntoTheDeviceAndLastsItsDuration) {
  TCapture cap;
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    TQelAudioPlayer ap(&player, gate);
    ASSERT_TRUE(ap.IsInitialized());
    // 1024 samples of 2 channels at 2 bytes each make 4096 bytes.
    EXPECT_EQ(ap.GetPCMFrameSize(), 1024u * 2 * 2);
    EXPECT_EQ(ap.GetSourceFormat().dwChannelMask, 3u);
    ULONGLONG took = PlayToEnd(ap, gate);
    const uint64_t pos = ap.GetPlayPosition();
    std::printf("played %llu ms, position %llu ms, movie %llu ms\n", (unsigned long long)took,
                (unsigned long long)pos, (unsigned long long)player.GetDuration());
    EXPECT_NEAR(double(pos), double(player.GetDuration()), 80.0);
    EXPECT_NEAR(double(took), double(player.GetDuration()), 400.0);
  }
  auto s = cap.FirstChannel();
  // 2 s of a 440 Hz sine at 48 kHz: a steady level, starting at once.
  ASSERT_GT(s.size(), 90000u);
  EXPECT_GT(Rms(s, 2000, 4000), 0.05);
  // At 48 kHz these samples lie between about 1.67 s and 1.88 s, so a stream that falls silent
  // early fails here.
  EXPECT_GT(Rms(s, 80000, 90000), 0.05);
  CloseHandle(gate);
}

TEST(AudioPlayer, VolumeAndMuteChangeTheCapturedSamples) {
  TCapture cap;
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  double full = 0, half = 0, muted = 0;
  {
    TQelAudioPlayer ap(&player, gate);
    ASSERT_TRUE(ap.IsInitialized());
    EXPECT_FLOAT_EQ(ap.GetMasterVolume(), 100.0f);
    ap.Start();
    SetEvent(gate);
    Sleep(400);
    ap.SetMasterVolume(50.0f);
    EXPECT_FLOAT_EQ(ap.GetMasterVolume(), 50.0f);
    Sleep(400);
    ap.SetMute(true);
    EXPECT_TRUE(ap.GetMute());
    Sleep(400);
    ap.Stop();
  }
  auto s = cap.FirstChannel();
  ASSERT_GT(s.size(), 48000u);
  // The volume changes about 400 ms and 800 ms after the start. The three windows cover about 0.1
  // to 0.3 s, 0.5 to 0.7 s and 0.92 to 1.08 s, clear of both changes.
  full = Rms(s, 4800, 14400);
  half = Rms(s, 24000, 33600);
  muted = Rms(s, 44000, std::min<size_t>(s.size(), 52000));
  std::printf("rms full %.4f, half %.4f, muted %.4f\n", full, half, muted);
  EXPECT_NEAR(half / full, 0.5, 0.05);
  // Muting must give exact zeros, not just a low level.
  EXPECT_EQ(muted, 0.0);
  CloseHandle(gate);
}

TEST(AudioPlayer, SeekAndSpeedMoveThePosition) {
  TAudioDeviceSettings quiet;
  quiet.Sink = askNone;
  AudioDeviceConfigure(quiet);
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TQelAudioPlayer ap(&player, gate);
  ASSERT_TRUE(ap.IsInitialized());
  ASSERT_TRUE(ap.Seek(1000));
  EXPECT_EQ(ap.GetPlayPosition(), 1000u);
  ap.SpeedFactor(2.0);
  ASSERT_TRUE(ap.Seek(0));
  ap.Start();
  SetEvent(gate);
  Sleep(300);
  uint64_t pos = ap.GetPlayPosition();
  std::printf("after 300 ms at speed 2: %llu ms\n", (unsigned long long)pos);
  // 300 ms at double speed should reach about 600 ms. At normal speed the position would be near
  // 300 ms and miss the lower bound.
  EXPECT_GT(pos, 400u);
  EXPECT_LT(pos, 800u);
  ap.Stop();
  CloseHandle(gate);
  AudioDeviceConfigure(TAudioDeviceSettings{});
}

TEST(AudioPlayer, UnpluggedDeviceIsReported) {
  TAudioDeviceSettings quiet;
  quiet.Sink = askNone;
  AudioDeviceConfigure(quiet);
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TQelAudioPlayer ap(&player, gate);
  ASSERT_TRUE(ap.IsInitialized());
  EXPECT_TRUE(ap.IsDeviceAttached());
  AudioDeviceSimulateLoss();
  EXPECT_FALSE(ap.IsDeviceAttached());
  // A second player on the same movie and event attaches again while the first one still exists,
  // so recovery means building a new player.
  TQelAudioPlayer rebuilt(&player, gate);
  EXPECT_TRUE(rebuilt.IsInitialized());
  EXPECT_TRUE(rebuilt.IsDeviceAttached());
  CloseHandle(gate);
  AudioDeviceConfigure(TAudioDeviceSettings{});
}

TEST(AudioPlayer, ZeroChannelsNeverReachTheChain) {
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  // Set after Open and before the player is built, so the constructor sees a movie with no
  // channels.
  player.ui8AudioChannels = 0;
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TQelAudioPlayer ap(&player, gate);
  EXPECT_FALSE(ap.IsInitialized());
  EXPECT_FALSE(ap.Start());
  EXPECT_FALSE(ap.Seek(0));
  CloseHandle(gate);
}
