/*
 * Compares the output of both decoder kinds, frame by frame, with ffmpeg's decode of the same
 * movie. A case opens the movie, probes the decoder for its output format and stores that format
 * in the player before DecodeRange, which sizes its frame buffer from it. Frames are compared by
 * MD5, so HashAsI420 first puts the planes into ffmpeg's order. Record indexes travel through the
 * decoder as time stamps and show that frames come out in record order. A last test gives the
 * probes input they must reject.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "engine/playback/VideoDecoder.h"
#include "tests/support/Fixtures.h"

namespace {

// ffmpeg's framemd5 of the video stream, one hash per frame in decode order.
std::vector<std::string> FfmpegFrameHashes(const std::string& path) {
  std::string out;
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -i '" + path + "' -map 0:v:0 -pix_fmt yuv420p -f framemd5 -", &out), 0);
  std::vector<std::string> hashes;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last field of a line whose fields are separated by a comma and spaces;
    // adding 2 steps over the comma and one space. Lines starting with # are headers.
    hashes.push_back(line.substr(line.rfind(',') + 2));
  }
  return hashes;
}

// Hash of a YV12 frame taken in Y, U, V order, as ffmpeg's yuv420p.
std::string HashAsI420(const uint8_t* f, uint32_t w, uint32_t h) {
  // For 64 x 48 the Y plane takes 3072 bytes and each chroma plane 768, so V starts at 3072 and U
  // at 3840 in the YV12 input.
  const size_t y = size_t(w) * h, c = size_t(w / 2) * (h / 2);
  std::vector<uint8_t> i420(y + 2 * c);
  std::memcpy(i420.data(), f, y);
  std::memcpy(i420.data() + y, f + y + c, c);      // U is the third plane
  std::memcpy(i420.data() + y + c, f + y, c);      // V the second
  uint8_t md5[16];
  av_md5_sum(md5, i420.data(), int(i420.size()));
  char hex[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last one
  // starts at 30 and ends exactly at the 33rd byte.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md5[i]);
  return hex;
}

// The two lists run in parallel: times[i] belongs to the frame hashed in hashes[i].
struct TDecodeRun {
  std::vector<std::string> hashes;
  std::vector<uint64_t> times;
};

// Feeds records [from, end) in order with the record index as time, then drains.
TDecodeRun DecodeRange(TUniVideoDecoder& dec, TQelPlayerBase& p, uint32_t from) {
  TDecodeRun run;
  const auto& fmt = p.DecodedFrameFormat;
  std::vector<uint8_t> frame(fmt.biSizeImage);
  HANDLE f = CreateFileW(p.strMoviePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(f, INVALID_HANDLE_VALUE);
  // Takes frames until the decoder has no more to give for now. A stream change is not an end, so
  // the loop asks again after it; the guard keeps a decoder that reports changes forever from
  // hanging the test.
  auto take = [&]() {
    for (int guard = 0; guard < 64; ++guard) {
      uint32_t n = 0;
      uint64_t t = 0;
      auto r = dec.ProcessOutput(frame.data(), uint32_t(frame.size()), &n, &t);
      if (r == VIDEO_DECODER_OUTPUT_OK) {
        EXPECT_EQ(n, fmt.biSizeImage);
        run.hashes.push_back(HashAsI420(frame.data(), uint32_t(fmt.biWidth), uint32_t(fmt.biHeight)));
        run.times.push_back(t);
        continue;
      }
      if (r != VIDEO_DECODER_OUTPUT_STREAM_CHANGE) return;
    }
  };
  std::vector<uint8_t> sample;
  for (uint32_t i = from; i < p.VideoFrames.size(); ++i) {
    const auto& rec = p.VideoFrames[i];
    sample.resize(rec.size);
    LONGLONG pos = 0;
    DWORD got = 0;
    SetFilePointerEx(f, LONGLONG(rec.file_offset), &pos, FILE_BEGIN);
    ReadFile(f, sample.data(), rec.size, &got, nullptr);
    // A decoder that is full refuses the sample. Taking its output makes room, and the same sample
    // is then offered again; moving on instead would lose a record and spoil the frames that
    // depend on it.
    for (int tries = 0; tries < 64; ++tries) {
      auto in = dec.ProcessInput(sample.data(), rec.size, i);
      EXPECT_NE(in, VIDEO_DECODER_INPUT_ERROR);
      take();
      if (in != VIDEO_DECODER_INPUT_NOT_ACCEPTED) break;
    }
  }
  // The decoder may still hold frames back after the last sample; they come out once it knows that
  // no more input follows.
  dec.EndOfInputStream();
  take();
  CloseHandle(f);
  return run;
}

}  // namespace

struct TCase {
  const char* file;
  uint32_t kind;
};

// "basic.mp4" with decoder kind 2 reads "basic_mp4_OpenH264".
std::string CaseName(const TCase& c) {
  // Test names may hold only letters, digits and underscores, so the dot of the file name has to
  // go.
  std::string n = c.file;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n + (c.kind == 1 ? "_MSMF" : c.kind == 2 ? "_OpenH264" : "_kind" + std::to_string(c.kind));
}

// Lets GoogleTest print the readable case name in failure messages instead of the raw bytes of the
// struct.
void PrintTo(const TCase& c, std::ostream* os) { *os << CaseName(c); }

class VideoDecoderFixture : public ::testing::TestWithParam<TCase> {};

TEST_P(VideoDecoderFixture, EveryFrameEqualsFfmpegFromStartAndAfterSeeks) {
  const auto c = GetParam();
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW(c.file).c_str()));
  ASSERT_FALSE(p.FirstVideoSamples.empty());
  BITMAPINFOHEADER fmt{};
  const bool probed =
      c.kind == 1 ? TMSMFVideoDecoder::CanUse(false, p.FirstVideoSamples, p.ui16Width, p.ui16Height,
                                              p.ui32NALLengthSize, p.pSPSPPSData.get(), p.ui32SPSPPSSize, &fmt)
                  : TOpenH264VideoDecoder::CanUse(false, p.FirstVideoSamples, p.ui16Width, p.ui16Height,
                                                  p.ui32NALLengthSize, p.pSPSPPSData.get(), p.ui32SPSPPSSize, &fmt);
  ASSERT_TRUE(probed);
  EXPECT_EQ(uint32_t(fmt.biWidth), p.ui16Width);
  EXPECT_EQ(uint32_t(fmt.biHeight), p.ui16Height);
  // YV12 has a full Y plane and two quarter-size chroma planes, 1.5 bytes per pixel: 1366 x 768
  // gives 1573632 bytes.
  EXPECT_EQ(fmt.biSizeImage, uint32_t(p.ui16Width) * p.ui16Height * 3 / 2);
  p.DecodedFrameFormat = fmt;
  auto want = FfmpegFrameHashes(qeltest::FixturePath(c.file));
  ASSERT_EQ(want.size(), p.VideoFrames.size());

  auto dec = CreateVideoDecoder(c.kind);
  ASSERT_TRUE(dec->Init(false, &fmt, p.ui32NALLengthSize, p.pSPSPPSData.get(), p.ui32SPSPPSSize));
  auto run = DecodeRange(*dec, p, 0);
  ASSERT_EQ(run.hashes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(run.hashes[i], want[i]) << "frame " << i;
    // The time given with record i must come back with frame i, so a swapped or shifted time fails
    // even where the pictures match.
    EXPECT_EQ(run.times[i], i);
  }
  // Restart at the last key frame after a reset.
  uint32_t key = 0;
  // Ends at the last key frame. If record 0 is the only one, key stays 0 and the restart is
  // skipped.
  for (uint32_t i = 1; i < p.VideoFrames.size(); ++i)
    if (p.VideoFrames[i].keyframe) key = i;
  if (key > 0) {
    // The same decoder was already told that its input ended; Reset must make it accept samples
    // again without another Init.
    dec->Reset();
    auto again = DecodeRange(*dec, p, key);
    ASSERT_EQ(again.hashes.size(), want.size() - key);
    // The second run starts at the key frame, so its frame 0 is compared with want[key].
    for (size_t i = 0; i < again.hashes.size(); ++i) EXPECT_EQ(again.hashes[i], want[key + i]) << "frame " << key + i;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VideoDecoderFixture,
                         ::testing::Values(TCase{"basic.mp4", 1}, TCase{"basic.mp4", 2}, TCase{"hd1366.mp4", 1},
                                           TCase{"hd1366.mp4", 2}, TCase{"odd.mp4", 1}, TCase{"odd.mp4", 2},
                                           TCase{"intra.mp4", 1}, TCase{"hd1080.mp4", 2}),
                         [](const ::testing::TestParamInfo<TCase>& i) { return CaseName(i.param); });

TEST(VideoDecoderProbe, NoSamplesOrGarbageFails) {
  std::vector<TFirstVideoSample> none;
  BITMAPINFOHEADER fmt{};
  EXPECT_FALSE(TMSMFVideoDecoder::CanUse(false, none, 64, 64, 4, nullptr, 0, &fmt));
  std::vector<TFirstVideoSample> junk(3);
  for (auto& s : junk) {
    s.ui32Size = 16;
    s.pData.reset(new uint8_t[16]);
    // Read as a 4-byte length field, 0x11111111 announces a unit of 286331153 bytes in a sample of
    // 16, so there is no picture to find.
    std::memset(s.pData.get(), 0x11, 16);
  }
  EXPECT_FALSE(TMSMFVideoDecoder::CanUse(false, junk, 64, 64, 4, nullptr, 0, &fmt));
  EXPECT_FALSE(TOpenH264VideoDecoder::CanUse(false, junk, 64, 64, 4, nullptr, 0, &fmt));
  // The same fmt went through all three failed probes; its image size must still be 0, so that it
  // cannot pass for a usable format.
  EXPECT_EQ(fmt.biSizeImage, 0u);
}
