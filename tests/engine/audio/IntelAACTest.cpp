/*
 * Checks the AAC code at three levels: the ADTS header and the bit writer, the decoder, and the
 * encoder. ffmpeg serves as the independent reference: its decode of the same frames must match
 * ours, and it must be able to decode what our encoder writes. The helpers take ADTS streams
 * apart, because the decoder is fed raw frames while the encoder puts out framed ones. The ffmpeg
 * and ffprobe commands must be available to run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/audio/IntelAAC.h"
#include "platform/mfx/MfxAudio.h"
#include "tests/support/Fixtures.h"

namespace {

struct TAdtsFields {
  uint32_t id, profile, freqIndex, channels, length;
};

// Reads the fields by shifts and needs at least 6 readable bytes; it does not check the sync word.
// The 13-bit length is split over three bytes: for length 12 they contribute 0, 1 and 4, giving 1
// * 8 + 4.
TAdtsFields ReadAdts(const uint8_t* h) {
  return {uint32_t(h[1] >> 3) & 1, uint32_t(h[2] >> 6), uint32_t(h[2] >> 2) & 15,
          ((uint32_t(h[2]) & 1) << 2) | (h[3] >> 6),
          (uint32_t(h[3] & 3) << 11) | (uint32_t(h[4]) << 3) | (h[5] >> 5)};
}

// Splits an ADTS stream into its raw frames (headers removed).
std::vector<std::vector<uint8_t>> RawFramesOfAdts(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> frames;
  size_t i = 0;
  while (i + 7 <= s.size()) {
    uint32_t len = ReadAdts(&s[i]).length;
    // A set low bit in the second byte means no checksum, so the header is 7 bytes long instead of
    // 9.
    uint32_t head = (s[i + 1] & 1) ? 7 : 9;
    // A length shorter than the header would stall or misplace the walk, and one past the end is a
    // cut-off frame. Either ends the split, and the frames found so far are kept.
    if (len < head || i + len > s.size()) break;
    frames.emplace_back(s.begin() + std::ptrdiff_t(i + head), s.begin() + std::ptrdiff_t(i + len));
    i += len;
  }
  return frames;
}

std::vector<int16_t> AsSamples(const std::vector<uint8_t>& b) {
  std::vector<int16_t> s(b.size() / 2);
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

}  // namespace

TEST(AdtsMakeFrame, HeaderFieldsFollowTheTrack) {
  // The wanted index is the position of the rate in the standard ADTS table. 44000 is not in that
  // table and gives 15.
  struct Case {
    bool mpeg2;
    uint8_t profile;
    uint32_t freq;
    uint8_t ch;
    uint32_t wantIndex;
  } cases[] = {
      {false, 1, 44100, 2, 4}, {true, 1, 48000, 1, 3}, {false, 0, 7350, 6, 12}, {false, 1, 44000, 2, 15},
  };
  const uint8_t raw[5] = {0x21, 0x10, 0x05, 0x00, 0xA0};
  for (const auto& c : cases) {
    uint8_t* out = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(MP4AV_AdtsMakeFrame(raw, sizeof raw, c.mpeg2, c.profile, c.freq, c.ch, &out, &size));
    ASSERT_EQ(size, 12u);
    EXPECT_EQ(out[0], 0xFF);
    // The mask leaves out the MPEG version bit, which is checked separately below. What remains is
    // the end of the sync word, layer 0 and the no-checksum bit.
    EXPECT_EQ(out[1] & 0xF7, 0xF1);
    TAdtsFields f = ReadAdts(out);
    EXPECT_EQ(f.id, c.mpeg2 ? 1u : 0u);
    EXPECT_EQ(f.profile, c.profile);
    EXPECT_EQ(f.freqIndex, c.wantIndex) << c.freq;
    EXPECT_EQ(f.channels, c.ch);
    EXPECT_EQ(f.length, 12u);
    EXPECT_EQ(out[5] & 0x1F, 0x1F);  // buffer fullness 0x7FF
    EXPECT_EQ(out[6], 0xFC);
    EXPECT_EQ(std::memcmp(out + 7, raw, sizeof raw), 0);
    // The frame is allocated for the caller, who releases it with free.
    std::free(out);
  }
}

TEST(AdtsMakeFrame, FrameWithSyncWordIsCopiedUnchanged) {
  const uint8_t framed[4] = {0xFF, 0xF1, 0x50, 0x80};
  uint8_t* out = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(MP4AV_AdtsMakeFrame(framed, sizeof framed, false, 1, 44100, 2, &out, &size));
  // No second header is added, yet the result is still a separate buffer that the caller must
  // free.
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(out, framed, 4), 0);
  std::free(out);
}

TEST(AdtsMakeFrame, FrameTooLongForTheLengthFieldIsRefused) {
  std::vector<uint8_t> raw(8185, 0x11);  // 8185 + 7 = 8192 > 13 bits
  uint8_t* out = nullptr;
  uint32_t size = 0;
  EXPECT_FALSE(MP4AV_AdtsMakeFrame(raw.data(), uint16_t(raw.size()), false, 1, 44100, 2, &out, &size));
  EXPECT_EQ(out, nullptr);
  // 8184 + 7 = 8191 is the largest value 13 bits can hold, so this is the longest raw frame
  // accepted.
  raw.resize(8184);
  ASSERT_TRUE(MP4AV_AdtsMakeFrame(raw.data(), uint16_t(raw.size()), false, 1, 44100, 2, &out, &size));
  EXPECT_EQ(ReadAdts(out).length, 8191u);
  std::free(out);
}

TEST(BitBuffer, WritesPastCapacityRaiseFive) {
  uint8_t buf[2] = {};
  TBitBuffer b(buf, 2);
  // 101 followed by thirteen ones fills both bytes exactly, giving 0xBF and 0xFF. Filling the
  // buffer is allowed; the seventeenth bit throws the int 5.
  b.PutBits(0x5, 3);
  b.PutBits(0x1FFF, 13);
  EXPECT_EQ(buf[0], 0xBF);
  EXPECT_EQ(buf[1], 0xFF);
  try {
    b.PutBits(1, 1);
    FAIL() << "no error";
  } catch (int e) {
    EXPECT_EQ(e, 5);
  }
}

class AacDecodeFixture : public ::testing::TestWithParam<const char*> {};

// Our decode of every raw frame equals ffmpeg's decode of the same frames (within 1 LSB).
TEST_P(AacDecodeFixture, EqualsFfmpegDecode) {
  qeltest::TempDir dir;
  const std::string src = qeltest::FixturePath(GetParam());
  const std::string adts = dir.File("a.aac");
  // The audio is copied, not encoded again, so both decoders work on the same frames.
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -y -i '" + src + "' -vn -c:a copy -f adts '" + adts + "'"), 0);
  std::string info;
  ASSERT_EQ(qeltest::RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels "
                                "-of default=nw=1:nk=1 '" + src + "'", &info),
            0);
  uint32_t rate = 0, channels = 0;
  // ffprobe prints the rate and the channel count on separate lines, and the scan skips the line
  // break between them.
  ASSERT_EQ(std::sscanf(info.c_str(), "%u %u", &rate, &channels), 2);
  const std::string pcm = dir.File("ref.raw");
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -y -i '" + adts + "' -f s16le -ac " + std::to_string(channels) +
                                " '" + pcm + "'"),
            0);
  auto frames = RawFramesOfAdts(qeltest::ReadWholeFile(adts));
  ASSERT_GT(frames.size(), 10u);
  auto ref = AsSamples(qeltest::ReadWholeFile(pcm));

  TIntelAACDec dec;
  uint32_t frameSize = 0;
  // Init looks at the first raw frame and reports the size of one decoded frame, which is then
  // used to size the slot that each Decode call fills.
  ASSERT_TRUE(dec.Init(frames[0].data(), uint32_t(frames[0].size()), 1, false, rate, uint8_t(channels), frameSize));
  EXPECT_EQ(frameSize, 1024u * channels * 2);
  std::vector<int16_t> ours;
  std::vector<uint8_t> slot(frameSize);
  for (const auto& f : frames) {
    ASSERT_TRUE(dec.Decode(f.data(), uint32_t(f.size()), slot.data(), nullptr, 1, false, rate, uint8_t(channels)));
    auto s = AsSamples(slot);
    ours.insert(ours.end(), s.begin(), s.end());
  }
  // Our output may run longer than the reference but not shorter; the comparison covers the
  // reference's length.
  ASSERT_GE(ours.size(), ref.size());
  size_t worst = 0, where = 0, differ = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    size_t d = size_t(std::abs(ours[i] - ref[i]));
    if (d > 1) ++differ;
    if (d > worst) worst = d, where = i;
  }
  EXPECT_LE(worst, 1u) << "at sample " << where << ", " << differ << " differ of " << ref.size();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AacDecodeFixture,
                         ::testing::Values("basic.mp4", "intra.mp4", "mono48.mp4", "audio_only.mp4"));

TEST(AacDecoder, RefusesGarbageAndAShortSlotStaysBounded) {
  TIntelAACDec dec;
  // Starts at a nonzero value to show that a failed Init resets it.
  uint32_t frameSize = 123;
  const uint8_t junk[3] = {1, 2, 3};
  EXPECT_FALSE(dec.Init(junk, sizeof junk, 1, false, 44100, 2, frameSize));
  EXPECT_EQ(frameSize, 0u);
  uint8_t slot[16] = {};
  EXPECT_FALSE(dec.Decode(junk, sizeof junk, slot, nullptr, 1, false, 44100, 2));
}

TEST(AacRuntime, MissingRuntimeMakesCanUseFalseAndInitFail) {
  ASSERT_TRUE(TIntelAACDec::CanUse());
  MFXSetAudioRuntimeAvailable(false);
  EXPECT_FALSE(TIntelAACDec::CanUse());
  TIntelAACEnc enc;
  EXPECT_FALSE(enc.Init(16, 2, 44100, 128000));
  // The switch outlives the encoder, so it must be turned back on for the tests that follow. The
  // same encoder object can then be initialised after its earlier failure.
  MFXSetAudioRuntimeAvailable(true);
  EXPECT_TRUE(enc.Init(16, 2, 44100, 128000));
}

TEST(AacEncoder, RefusesSevenChannelsAndRatesOutsideTheTable) {
  TIntelAACEnc enc;
  EXPECT_FALSE(enc.Init(16, 7, 44100, 128000));
  EXPECT_FALSE(enc.Init(16, 2, 44000, 128000));
  EXPECT_FALSE(enc.Init(8, 2, 44100, 128000));
  // Eight channels are accepted although seven are not, and the three refusals before leave the
  // encoder usable.
  EXPECT_TRUE(enc.Init(16, 8, 48000, 256000));
}

// PCM encoded and decoded again by ffmpeg gives back the signal.
TEST(AacEncoder, RoundTripThroughFfmpegKeepsTheSignal) {
  const uint32_t rate = 44100, ch = 2;
  TIntelAACEnc enc;
  ASSERT_TRUE(enc.Init(16, ch, rate, 160000));
  const uint32_t block = enc.InputBlockSize();
  ASSERT_EQ(block, 1024u * ch * 2);
  // A chirp, so a wrong alignment cannot look right.
  const size_t total = rate * 2 + 300;
  std::vector<int16_t> pcm(total * ch);
  for (size_t i = 0; i < total; ++i) {
    double t = double(i) / rate;
    // The frequency is the derivative of the phase, 200 + 600 * t, so it climbs from 200 Hz to
    // about 1400 Hz in 2 s. The second channel has half the level, which makes the two channels
    // differ.
    int16_t v = int16_t(12000 * std::sin(2 * M_PI * (200 * t + 300 * t * t)));
    for (uint32_t c = 0; c < ch; ++c) pcm[i * ch + c] = c ? int16_t(v / 2) : v;
  }
  std::vector<uint8_t> stream;
  auto take = [&](uint8_t* p, uint32_t n) {
    ASSERT_GE(n, 7u);
    EXPECT_EQ(ReadAdts(p).length, n);  // one whole ADTS frame per output
    stream.insert(stream.end(), p, p + n);
  };
  size_t outputs = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t byteCount = pcm.size() * 2;
  for (size_t off = 0, k = 0; off < byteCount; off += block, ++k) {
    // 88500 samples per channel make 86 full blocks and a last one of 436 samples, or 1744 bytes.
    uint32_t n = uint32_t(std::min<size_t>(block, byteCount - off));
    // Reset on each turn, because a call that yields no frame can leave the outputs untouched and
    // an old size would be taken for a new frame.
    uint8_t* out = nullptr;
    uint32_t outSize = 0;
    uint64_t outTime = 0;
    // The time is in milliseconds, rounded down: block 1 starts at 1024 * 1000 / 44100 = 23.
    ASSERT_TRUE(enc.Encode(k * 1024 * 1000 / rate, bytes + off, n, &out, &outSize, &outTime));
    if (outSize) {
      take(out, outSize);
      ++outputs;
    }
  }
  uint8_t* out = nullptr;
  uint32_t outSize = 0;
  uint64_t outTime = 0;
  size_t drained = 0;
  // The encoder holds frames back, so the end of the input does not end the output. Drain hands
  // over one frame per call and returns false when none is left.
  while (enc.Drain(&out, &outSize, &outTime)) {
    take(out, outSize);
    ++drained;
  }
  EXPECT_GT(drained, 0u);
  // (88500 + 1023) / 1024 rounds up to 87 blocks, and the extra frame makes 88.
  const size_t expectFrames = (total + 1023) / 1024 + 1;  // the codec's priming frame
  EXPECT_EQ(outputs + drained, expectFrames);

  qeltest::TempDir dir;
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("e.aac"), stream.data(), stream.size()));
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -y -i '" + dir.File("e.aac") + "' -f s16le '" + dir.File("d.raw") +
                                "'"),
            0);
  auto dec = AsSamples(qeltest::ReadWholeFile(dir.File("d.raw")));
  ASSERT_GT(dec.size(), pcm.size());
  // Find the codec delay by cross-correlation, then measure the SNR over the signal.
  size_t bestLag = 0;
  double best = -1e300;
  for (size_t lag = 0; lag <= 2048; ++lag) {
    double acc = 0;
    // The step of 2 compares the first channel alone, and the lag is multiplied by the channel
    // count so that both sides stay on that channel.
    for (size_t i = 0; i < 20000; i += 2) acc += double(pcm[i + 8000]) * dec[i + 8000 + lag * ch];
    if (acc > best) best = acc, bestLag = lag;
  }
  double sig = 0, err = 0;
  // Leaves out 2048 samples per channel at either end of the input, where the codec's start and
  // the padding of the last block would distort the result.
  for (size_t i = 2048 * ch; i + bestLag * ch < dec.size() && i < pcm.size() - 2048 * ch; ++i) {
    double d = double(pcm[i]) - dec[i + bestLag * ch];
    sig += double(pcm[i]) * pcm[i];
    err += d * d;
  }
  // The lower limit of 1 on the error avoids a division by zero if the signals match exactly.
  double snr = 10 * std::log10(sig / std::max(err, 1.0));
  std::printf("AAC round trip: delay %zu samples, SNR %.1f dB\n", bestLag, snr);
  EXPECT_EQ(bestLag, 1024u);
  EXPECT_GT(snr, 20.0);
}

TEST(AacEncoder, LessThanABlockAnswersMoreDataWithoutOutput) {
  TIntelAACEnc enc;
  ASSERT_TRUE(enc.Init(16, 1, 48000, 64000));
  std::vector<int16_t> half(512, 1000);
  // The pointer is only a marker and is not dereferenced. Together with 77 and 99 it gives the
  // outputs known values before the call.
  uint8_t* out = reinterpret_cast<uint8_t*>(0x1);
  uint32_t size = 77;
  uint64_t t = 99;
  // 512 mono samples take 1024 bytes, half of the 2048-byte block. The call succeeds because the
  // input is kept for later, so true does not mean that a frame came out.
  EXPECT_TRUE(enc.Encode(0, reinterpret_cast<uint8_t*>(half.data()), 1024, &out, &size, &t));
  EXPECT_EQ(size, 77u);  // untouched
  EXPECT_EQ(t, 99u);
  // Two bytes more than a block are refused, not split over two frames.
  std::vector<uint8_t> tooBig(enc.InputBlockSize() + 2);
  EXPECT_FALSE(enc.Encode(0, tooBig.data(), uint32_t(tooBig.size()), &out, &size, &t));
}

TEST(AacEncoder, EncodeBeforeInitFails) {
  TIntelAACEnc enc;
  uint8_t* out = nullptr;
  uint32_t size = 0;
  uint64_t t = 0;
  uint8_t pcm[4] = {};
  // Both calls must report failure on an encoder that has not been set up, so callers can rely on
  // the result alone.
  EXPECT_FALSE(enc.Encode(0, pcm, 4, &out, &size, &t));
  EXPECT_FALSE(enc.Drain(&out, &size, &t));
}
