// Media to WAV: the header, the requested format, the length rule, the audio, cancel, failures.
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <sys/resource.h>
#include <sys/stat.h>

#include "export/wav/VeyAudioConverter.h"
#include "tests/support/Fixtures.h"

namespace {

// Puts the value together byte by byte, lowest first, so the result does not depend on the host's
// byte order or on alignment. The index is not checked: at + 3 must lie inside the buffer.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Decodes the source a second time with ffmpeg as the reference. The output is raw samples without
// a header, so byte 0 is the first sample of the first channel. Any bit depth other than 24 is
// decoded as 16 bit.
std::vector<uint8_t> FfmpegPcm(const std::string& path, uint32_t channels, uint32_t rate, uint32_t bits) {
  qeltest::TempDir dir;
  const std::string out = dir.File("ref.raw");
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -y -i '" + path + "' -vn -f " + (bits == 24 ? "s24le" : "s16le") +
                                " -ac " + std::to_string(channels) + " -ar " + std::to_string(rate) + " '" + out + "'"),
            0);
  return qeltest::ReadWholeFile(out);
}

// Floors to whole milliseconds. The small addend keeps a product that lands just under a whole
// number from losing a millisecond: 2000.9999999999998 still gives 2001. If ffprobe prints no
// number, std::stod throws and the test fails.
uint64_t DurationMs(const std::string& path) {
  std::string out;
  qeltest::RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'", &out);
  return uint64_t(std::floor(std::stod(out) * 1000 + 1e-6));
}

// The error stream is merged into the answer, so a complaint from sox shows up in the failed
// comparison. Trailing newlines and spaces are cut so that the callers can compare with a bare
// number.
std::string Sox(const std::string& option, const std::string& path) {
  std::string out;
  qeltest::RunCommand("sox --i " + option + " '" + path + "' 2>&1", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Checks the 46-byte header against the format and the file's length; returns the data size.
uint32_t CheckHeader(const std::vector<uint8_t>& f, uint32_t channels, uint32_t rate, uint32_t bits) {
  EXPECT_GE(f.size(), 46u);
  // EXPECT_GE only records the failure and goes on, and a fatal ASSERT cannot be used in a
  // function that returns a value. Without this return the fixed offsets below would read past the
  // end.
  if (f.size() < 46) return 0;
  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 16), "WAVEfmt ");
  // The format chunk is 18 bytes, the 16 of plain PCM plus a two-byte extension size, which is the
  // zero expected at offset 36. That is why the audio starts at 46 and not at 44.
  EXPECT_EQ(Le32(f, 16), 18u);
  EXPECT_EQ(Le16(f, 20), WAVE_FORMAT_PCM);
  EXPECT_EQ(Le16(f, 22), channels);
  EXPECT_EQ(Le32(f, 24), rate);
  EXPECT_EQ(Le32(f, 28), rate * channels * bits / 8);
  EXPECT_EQ(Le16(f, 32), channels * bits / 8);
  EXPECT_EQ(Le16(f, 34), bits);
  EXPECT_EQ(Le16(f, 36), 0u);
  EXPECT_EQ(std::string(f.begin() + 38, f.begin() + 42), "data");
  // The RIFF size counts everything after its own first eight bytes, so it is always 38 more than
  // the data size: 176400 bytes of audio give 176438.
  EXPECT_EQ(Le32(f, 42), f.size() - 46);
  EXPECT_EQ(Le32(f, 4), f.size() - 8);
  return Le32(f, 42);
}

// Records each progress report and can refuse to go on. The vector's size doubles as the call
// counter.
struct TProgress {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  int cancelAfter = -1;  // answer false on this call (0-based)
  static bool Callback(void* user, uint64_t done, uint64_t total) {
    auto* p = static_cast<TProgress*>(user);
    p->calls.emplace_back(done, total);
    // The call is already stored when this is decided. With cancelAfter 0 the first call sees size
    // 1 and is refused; with 3 the sizes 1 to 3 pass and the fourth call is refused.
    return p->cancelAfter < 0 || int(p->calls.size()) <= p->cancelAfter;
  }
};

struct TFormatCase {
  const char* fixture;
  uint32_t channels, bits, rate;
};

TEST(ConvertMediaFileToWav, WritesTheRequestedFormatWithFfmpegsAudio) {
  const TFormatCase cases[] = {
      {"basic.mp4", 2, 16, 44100},
      {"basic.mp4", 1, 16, 48000},
      {"mono48.mp4", 2, 16, 44100},
      {"audio_only.mp4", 2, 24, 48000},
      {"tone.wav", 1, 16, 22050},
  };
  // Every case writes to the same out.wav. The second one makes less data than the first from the
  // same source, so bytes left over from the earlier file would break the size check in
  // CheckHeader.
  qeltest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fixture << " " << c.channels << "ch " << c.bits << "bit " << c.rate);
    const std::string src = qeltest::FixturePath(c.fixture);
    const std::string out = dir.File("out.wav");
    // Zero asks for everything up to the end. The argument is also an output and comes back as the
    // length really used, which the limit below is worked out from.
    uint64_t sizeMs = 0;
    TProgress progress;
    ASSERT_TRUE(ConvertMediaFileToWav(qeltest::FixturePathW(c.fixture).c_str(), dir.FileW("out.wav").c_str(), 0,
                                      sizeMs, c.channels, c.bits, c.rate, &TProgress::Callback, &progress));
    const uint64_t durationMs = DurationMs(src);
    EXPECT_EQ(sizeMs, durationMs);
    const auto file = qeltest::ReadWholeFile(out);
    const uint32_t data = CheckHeader(file, c.channels, c.rate, c.bits);
    // the length rule: bytes per second x length, rounded, down to whole blocks; less where the
    // stream ends first
    const uint32_t block = c.channels * c.bits / 8;
    // Example: 1003 ms of 16-bit stereo at 44100 Hz is 176929200 / 1000, rounded to 176929 bytes,
    // and then cut to 176928, a whole number of 4-byte blocks.
    uint64_t max = (uint64_t(c.rate) * block * sizeMs + 500) / 1000;
    max -= max % block;
    const auto ref = FfmpegPcm(src, c.channels, c.rate, c.bits);
    EXPECT_EQ(data, std::min<uint64_t>(max, ref.size()));
    // Must be fatal: std::equal is given no end for the reference and would run past it if the
    // file held more audio.
    ASSERT_LE(data, ref.size());
    EXPECT_TRUE(std::equal(file.begin() + 46, file.end(), ref.begin()));
    EXPECT_EQ(Sox("-c", out), std::to_string(c.channels));
    EXPECT_EQ(Sox("-r", out), std::to_string(c.rate));
    EXPECT_EQ(Sox("-b", out), std::to_string(c.bits));
    // progress runs up to the maximum, then reports the end
    ASSERT_GE(progress.calls.size(), 2u);
    // The last call is left out because its total is the number of bytes written, not the maximum.
    // Before it, the done figure has to grow strictly, so no position is reported twice.
    for (size_t i = 0; i + 1 < progress.calls.size(); ++i) {
      EXPECT_EQ(progress.calls[i].second, max);
      EXPECT_LE(progress.calls[i].first, max);
      if (i) {
        EXPECT_GT(progress.calls[i].first, progress.calls[i - 1].first);
      }
    }
    EXPECT_EQ(progress.calls.back().first, data);
    EXPECT_EQ(progress.calls.back().second, data);
  }
}

TEST(ConvertMediaFileToWav, PositionAndLengthFollowTheClippingRule) {
  struct TCase {
    uint64_t positionMs, sizeMs;
    int64_t expectSizeMs;  // -1: duration - position
  };
  const std::string src = qeltest::FixturePath("basic.mp4");
  const uint64_t duration = DurationMs(src);
  const auto ref = FfmpegPcm(src, 2, 44100, 16);
  // In turn: a range that fits, a length clipped at the end, zero for all the rest, and two
  // positions at or past the end. The last two still succeed and give a header with no audio.
  const TCase cases[] = {{500, 1000, 1000}, {1500, 20000, -1}, {800, 0, -1}, {duration + 1000, 0, 0}, {duration, 500, 0}};
  qeltest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "position " << c.positionMs << " size " << c.sizeMs);
    uint64_t sizeMs = c.sizeMs;
    ASSERT_TRUE(ConvertMediaFileToWav(qeltest::FixturePathW("basic.mp4").c_str(), dir.FileW("cut.wav").c_str(),
                                      c.positionMs, sizeMs, 2, 16, 44100, nullptr, nullptr));
    const uint64_t expected = c.expectSizeMs < 0 ? duration - c.positionMs : uint64_t(c.expectSizeMs);
    EXPECT_EQ(sizeMs, expected);
    const auto file = qeltest::ReadWholeFile(dir.File("cut.wav"));
    const uint32_t data = CheckHeader(file, 2, 44100, 16);
    // Rounds up to the first frame at or after the position, then turns frames of 4 bytes into
    // bytes. A position of 1 ms is 44.1 frames and becomes frame 45, byte 180.
    const size_t offset = size_t((c.positionMs * 44100 + 999) / 1000) * 4;
    const uint64_t max = (176400ull * expected + 500) / 1000 / 4 * 4;
    EXPECT_EQ(data, std::min<uint64_t>(max, offset < ref.size() ? ref.size() - offset : 0));
    if (c.positionMs == 500 && c.sizeMs == 1000) {
      EXPECT_EQ(data, 176400u);
      EXPECT_EQ(file.size(), 176446u);
      EXPECT_EQ(Le32(file, 4), 176438u);
    }
    // the audio from the position on, once the decoder has settled, short of the last frame
    // (which the container trims)
    int maxDiff = 0;
    // Counts single 16-bit values, not frames, and leaves out 4096 at each end. For 176400 bytes
    // the loop runs from 4096 to 84104. Short files get 0, which skips the loop and keeps the
    // unsigned subtraction from wrapping.
    const size_t samples = data / 2 > 8192 ? data / 2 - 4096 : 0;
    for (size_t i = 4096; i < samples && offset + 2 * i + 1 < ref.size(); ++i) {
      // The casts restore the sign before subtracting; otherwise -1 and 0 would seem 65535 apart.
      const int a = int16_t(Le16(file, 46 + 2 * i)), b = int16_t(Le16(ref, offset + 2 * i));
      maxDiff = std::max(maxDiff, std::abs(a - b));
    }
    EXPECT_LE(maxDiff, 1);
  }
}

TEST(ConvertMediaFileToWav, CancelLeavesAValidFileWithWhatWasWritten) {
  qeltest::TempDir dir;
  for (int cancelAfter : {0, 3}) {
    SCOPED_TRACE(cancelAfter);
    TProgress progress;
    progress.cancelAfter = cancelAfter;
    uint64_t sizeMs = 0;
    // A cancel counts as success, so the return value alone does not tell a caller that the file
    // is cut short.
    EXPECT_TRUE(ConvertMediaFileToWav(qeltest::FixturePathW("basic.mp4").c_str(), dir.FileW("c.wav").c_str(), 0,
                                      sizeMs, 2, 16, 44100, &TProgress::Callback, &progress));
    ASSERT_EQ(progress.calls.size(), size_t(cancelAfter) + 2);  // up to the refusal, then the end
    const auto file = qeltest::ReadWholeFile(dir.File("c.wav"));
    const uint32_t data = CheckHeader(file, 2, 44100, 16);
    // The amount named in the refused call is exactly what the file holds: that audio was already
    // written, and nothing is added after the refusal.
    EXPECT_EQ(data, progress.calls[size_t(cancelAfter)].first);
    EXPECT_EQ(progress.calls.back(), std::make_pair(uint64_t(data), uint64_t(data)));
    EXPECT_GT(data, 0u);
    EXPECT_EQ(Sox("-s", dir.File("c.wav")), std::to_string(data / 4));
  }
}

TEST(ConvertMediaFileToWav, FailuresAreReportedAndLeaveNoFileClaimedComplete) {
  qeltest::TempDir dir;
  const std::string junk = dir.File("junk.mp4");
  const std::string bytes(3000, 'x');
  ASSERT_TRUE(qeltest::WriteWholeFile(junk, bytes.data(), bytes.size()));
  struct stat sb {};
  // A value no conversion here would produce by chance, so the check below shows that the failed
  // call left it alone.
  uint64_t sizeMs = 777;
  // no source: nothing is created, the size comes back as asked
  EXPECT_FALSE(ConvertMediaFileToWav(dir.FileW("missing.mp4").c_str(), dir.FileW("a.wav").c_str(), 0, sizeMs, 2, 16,
                                     44100, nullptr, nullptr));
  EXPECT_EQ(sizeMs, 777u);
  EXPECT_NE(stat(dir.File("a.wav").c_str(), &sb), 0);
  EXPECT_FALSE(ConvertMediaFileToWav(dir.FileW("junk.mp4").c_str(), dir.FileW("b.wav").c_str(), 0, sizeMs, 2, 16, 44100,
                                     nullptr, nullptr));
  EXPECT_NE(stat(dir.File("b.wav").c_str(), &sb), 0);
  // a source without sound
  EXPECT_FALSE(ConvertMediaFileToWav(qeltest::FixturePathW("video_only.mp4").c_str(), dir.FileW("v.wav").c_str(), 0,
                                     sizeMs, 2, 16, 44100, nullptr, nullptr));
  // a format that cannot be made
  sizeMs = 0;
  EXPECT_FALSE(ConvertMediaFileToWav(qeltest::FixturePathW("basic.mp4").c_str(), dir.FileW("f.wav").c_str(), 0, sizeMs,
                                     2, 12, 44100, nullptr, nullptr));
  // a target that cannot be created
  sizeMs = 0;
  EXPECT_FALSE(ConvertMediaFileToWav(qeltest::FixturePathW("basic.mp4").c_str(), dir.FileW("no/such/t.wav").c_str(), 0,
                                     sizeMs, 2, 16, 44100, nullptr, nullptr));
  EXPECT_GT(sizeMs, 0u);  // clipped before the target failed
  // a disk that is full from the start, and one that fills up in the middle of the data
  // (the file size limit makes the writes fail; its signal is ignored for the test)
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of this signal ends the process, which would take the whole test run down
  // instead of letting the write return an error.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  bool ok[2] = {true, true};
  // The first limit falls inside the 46-byte header. The second leaves room for the header and
  // 49954 bytes of audio.
  const rlim_t limits[2] = {20, 50000};
  for (int i = 0; i < 2; ++i) {
    rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be put
    // back without privileges.
    small.rlim_cur = limits[i];
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    sizeMs = 0;
    ok[i] = ConvertMediaFileToWav(qeltest::FixturePathW("basic.mp4").c_str(),
                                  dir.FileW(i == 0 ? "none.wav" : "full.wav").c_str(), 0, sizeMs, 2, 16, 44100, nullptr,
                                  nullptr);
    // The limit holds for the whole process, so it is lifted before the results are checked or the
    // file is read.
    setrlimit(RLIMIT_FSIZE, &old);
  }
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(ok[0]);
  EXPECT_FALSE(ok[1]);
  const auto file = qeltest::ReadWholeFile(dir.File("full.wav"));
  ASSERT_GE(file.size(), 46u);
  EXPECT_EQ(Le32(file, 4), 0u);  // never fixed up: the sizes say nothing was completed
  EXPECT_EQ(Le32(file, 42), 0u);
}

TEST(ConvertMediaFileToWav, OlderSystemPathConvertsTheDecodersPcm) {
  qeltest::TempDir dir;
  // The switch outlives this call and affects later conversions. It is turned back before
  // ASSERT_TRUE, which would leave the test at once on failure.
  SetWavReaderConvertsPCM(false);
  uint64_t sizeMs = 0;
  const bool ok = ConvertMediaFileToWav(qeltest::FixturePathW("mono48.mp4").c_str(), dir.FileW("old.wav").c_str(), 0,
                                        sizeMs, 2, 16, 44100, nullptr, nullptr);
  SetWavReaderConvertsPCM(true);
  ASSERT_TRUE(ok);
  const auto file = qeltest::ReadWholeFile(dir.File("old.wav"));
  const uint32_t data = CheckHeader(file, 2, 44100, 16);
  // the converted bytes, about as long as the source
  EXPECT_NEAR(double(data) / 4, 44100.0 * sizeMs / 1000, 44100 * 0.03);
  // the 1 kHz tone survives the conversion
  int crossings = 0;
  // Skips 4410 frames, a tenth of a second, at both ends, so that the edges of the stream do not
  // disturb the count.
  const size_t from = 46 + 4 * 4410, to = 46 + size_t(data) - 4 * 4410;
  // Steps by whole frames and so stays on the first channel. It starts one frame in because each
  // step looks back at the previous frame. A change from negative to non-negative happens once per
  // cycle, so crossings per second is the frequency.
  for (size_t at = from + 4; at < to; at += 4)
    if (int16_t(Le16(file, at - 4)) < 0 && int16_t(Le16(file, at)) >= 0) ++crossings;
  const double seconds = double(to - from) / 4 / 44100;
  EXPECT_NEAR(crossings / seconds, 1000.0, 5.0);
}

}  // namespace
