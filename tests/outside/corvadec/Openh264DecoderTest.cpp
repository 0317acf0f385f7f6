// Corvadec's TOpenh264Decoder driven as the engine's OpenH264 decoder drives it, against
// ffmpeg's decode of the same recordings.
#include <gtest/gtest.h>

#include <algorithm>

#include "outside/corvadec/Openh264Decoder.h"
#include "platform/mf/AnnexB.h"
#include "tests/platform/mf/H264TestSource.h"
#include "tests/support/Fixtures.h"

namespace {

using qeltest::TH264Track;

// One decoded picture with the time the decoder gave back for it. TDriver::Input passes the sample
// index as the time, so time tells which sample the picture came from.
struct TFrame {
  uint64_t time;
  std::vector<uint8_t> bytes;
};

class TDriver {
 public:
  // Four bytes per pixel leave room to spare for a 4:2:0 picture: 320x240 gives 307200 bytes where
  // a frame needs 115200. The track is held by reference and must outlive the driver.
  explicit TDriver(const TH264Track& track) : track_(track), buffer_(size_t(track.width) * track.height * 4) {
    EXPECT_TRUE(dec_.CanUse());
    // The MP4 keeps SPS and PPS in its track configuration: they go in first.
    EXPECT_EQ(dec_.ProcessInput(track.parameterSets.data(), uint32_t(track.parameterSets.size()), 0),
              OPENH264_DECODER_INPUT_OK);
  }
  TOpenh264DecoderInputResults Input(uint32_t index) {
    const auto& src = track_.samples[index].data;
    std::vector<uint8_t> annexB(AnnexBConvertedSize(src.data(), uint32_t(src.size()), track_.nalLengthSize));
    // The samples carry a length before each NAL unit, while the decoder is fed start codes. The
    // converted size is asked for first so that the vector fits exactly.
    ConvertToAnnexB(src.data(), uint32_t(src.size()), track_.nalLengthSize, annexB.data(), uint32_t(annexB.size()));
    return dec_.ProcessInput(annexB.data(), uint32_t(annexB.size()), index);
  }
  TOpenh264DecoderOutputResults Output() {
    uint32_t written = 0;
    // Starts at all ones, a value no sample index reaches, so a time the decoder left unset can't
    // pass for a real one.
    uint64_t time = ~0ull;
    const auto r = dec_.ProcessOutput(buffer_.data(), uint32_t(buffer_.size()), &written, &time);
    // Copies just the written part, because the next call reuses buffer_.
    if (r == OPENH264_DECODER_OUTPUT_OK) frames.push_back({time, std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + written)});
    return r;
  }
  // The video cache's step: offer until taken, one output after each offer.
  void Feed(uint32_t index) {
    // When the sample is not accepted, Output takes the waiting frame away and the same index is
    // offered again. The limit turns a decoder that never accepts into a failure instead of a
    // hang. An ASSERT here leaves Feed, not the calling test.
    for (int i = 0; i < 100; ++i) {
      const auto in = Input(index);
      ASSERT_NE(in, OPENH264_DECODER_INPUT_ERROR);
      const auto out = Output();
      ASSERT_TRUE(out == OPENH264_DECODER_OUTPUT_OK || out == OPENH264_DECODER_OUTPUT_NEED_MORE_INPUT);
      if (in == OPENH264_DECODER_INPUT_OK) return;
    }
    FAIL() << "sample " << index << " never taken";
  }
  // Past the last sample the cache only asks for output until it needs more input.
  void Drain() {
    // The second Output runs only if the first asked for input, so two such answers in a row end
    // the drain. A frame that comes from either call is still kept in frames, and the loop goes
    // on.
    for (int i = 0; i < 1000; ++i)
      if (Output() == OPENH264_DECODER_OUTPUT_NEED_MORE_INPUT && Output() == OPENH264_DECODER_OUTPUT_NEED_MORE_INPUT)
        return;
    FAIL() << "drain never ended";
  }
  // Public so that tests can call the decoder directly, with buffers of their own, between driver
  // calls.
  TOpenh264Decoder dec_;
  std::vector<TFrame> frames;

 private:
  const TH264Track& track_;
  std::vector<uint8_t> buffer_;
};

class Openh264DecoderFixtures : public ::testing::TestWithParam<const char*> {};

TEST_P(Openh264DecoderFixtures, EveryFrameIsBitExactWithFfmpegAndWithoutDelay) {
  const std::string path = qeltest::FixturePath(GetParam());
  TH264Track track;
  ASSERT_TRUE(qeltest::LoadH264Track(path, &track));
  const auto ref = qeltest::FrameMd5Reference(path);
  // One reference hash per sample is what lets ref[i] be compared with the frame of sample i
  // below.
  ASSERT_EQ(ref.size(), track.samples.size());
  TDriver d(track);
  for (uint32_t i = 0; i < track.samples.size(); ++i) {
    d.Feed(i);
    // no delay: each frame comes out right after its own sample
    ASSERT_EQ(d.frames.size(), i + 1u) << i;
    EXPECT_EQ(d.frames[i].time, i);
    // A full plane of luma and two quarter-size chroma planes make 3/2 bytes per pixel.
    ASSERT_EQ(d.frames[i].bytes.size(), size_t(track.width) * track.height * 3 / 2);
    // YV12 stores V before U and I420 stores U first, so the planes must be swapped before hashing
    // to match an I420 reference.
    EXPECT_EQ(qeltest::Md5OfYV12AsI420(d.frames[i].bytes.data(), track.width, track.height), ref[i]) << i;
  }
  EXPECT_EQ(d.dec_.GetWidth(), track.width);
  EXPECT_EQ(d.dec_.GetHeight(), track.height);
  // Every frame has already come out in the loop, so draining must add none.
  d.Drain();
  EXPECT_EQ(d.frames.size(), ref.size());
}

INSTANTIATE_TEST_SUITE_P(Recordings, Openh264DecoderFixtures,
                         ::testing::Values("basic.mp4", "intra.mp4", "video_only.mp4", "hd1366.mp4", "hd1080.mp4",
                                           "odd.mp4"),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // the extension is cut off: "hd1080.mp4" becomes "hd1080". Two
                           // recordings with the same stem would clash.
                           std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

TEST(Openh264Decoder, RefusesInputWhileAFrameWaitsAndKeepsItForABigEnoughBuffer) {
  TH264Track track;
  ASSERT_TRUE(qeltest::LoadH264Track(qeltest::FixturePath("basic.mp4"), &track));
  TDriver d(track);
  ASSERT_EQ(d.Input(0), OPENH264_DECODER_INPUT_OK);
  // Sample 0's frame has not been fetched yet, so the decoder must turn sample 1 away.
  EXPECT_EQ(d.Input(1), OPENH264_DECODER_INPUT_NOT_ACCEPTED);
  std::vector<uint8_t> small(1000);
  // Starts at 1 so that the zero checked below must have been written by the failing call.
  uint32_t written = 1;
  uint64_t time = 0;
  EXPECT_EQ(d.dec_.ProcessOutput(small.data(), uint32_t(small.size()), &written, &time), OPENH264_DECODER_OUTPUT_ERROR);
  EXPECT_EQ(written, 0u);
  // The failed call must not use up the frame: the same one, with time 0, comes out once the
  // buffer is large enough.
  EXPECT_EQ(d.Output(), OPENH264_DECODER_OUTPUT_OK);
  EXPECT_EQ(d.frames.at(0).time, 0u);
  EXPECT_EQ(d.Input(1), OPENH264_DECODER_INPUT_OK);
  EXPECT_EQ(d.Output(), OPENH264_DECODER_OUTPUT_OK);
  EXPECT_EQ(d.frames.at(1).time, 1u);
}

TEST(Openh264Decoder, ADecoderWithNothingToGiveAnswersNeedMoreInput) {
  TOpenh264Decoder dec;
  ASSERT_TRUE(dec.CanUse());
  std::vector<uint8_t> buf(1 << 16);
  uint32_t written = 0;
  uint64_t time = 0;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(dec.ProcessOutput(buf.data(), uint32_t(buf.size()), &written, &time), OPENH264_DECODER_OUTPUT_NEED_MORE_INPUT);
  // garbage in: taken, no frame, still no spinning
  const uint8_t junk[] = {0, 0, 0, 1, 0x65, 0xFF, 0x13, 0x37, 0, 0, 1, 0x41, 0x9A};
  EXPECT_EQ(dec.ProcessInput(junk, sizeof(junk), 7), OPENH264_DECODER_INPUT_OK);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(dec.ProcessOutput(buf.data(), uint32_t(buf.size()), &written, &time), OPENH264_DECODER_OUTPUT_NEED_MORE_INPUT);
  // Unreadable data is accepted, but a null pointer with a nonzero length is an error.
  EXPECT_EQ(dec.ProcessInput(nullptr, 5, 0), OPENH264_DECODER_INPUT_ERROR);
  EXPECT_EQ(dec.GetWidth(), 0u);
}

TEST(Openh264Decoder, DamagedParameterSetsAndSlicesAreTakenWithoutHarm) {
  uint32_t seed = 777;
  // The fixed seed makes every run try the same inputs. The state wraps modulo 2^32, and the shift
  // drops the low bits, which repeat after short periods.
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  TOpenh264Decoder dec;
  std::vector<uint8_t> frame(64 * 64 * 4);
  for (int round = 0; round < 500; ++round) {
    // The low five bits of the byte after the start code are the NAL type: 0x67 gives 7, a
    // sequence parameter set, and 0x65 gives 5, an IDR slice. One decoder lives through all
    // rounds, so each slice meets whatever state the earlier rounds left.
    std::vector<uint8_t> in = {0, 0, 0, 1, uint8_t(round % 2 ? 0x67 : 0x65)};
    const size_t n = next() % 60;
    for (size_t i = 0; i < n; ++i) in.push_back(uint8_t(next()));
    EXPECT_NE(dec.ProcessInput(in.data(), uint32_t(in.size()), round), OPENH264_DECODER_INPUT_ERROR);
    uint32_t written = 0;
    uint64_t time = 0;
    // Any result will do here; what counts is that written stays within the buffer.
    dec.ProcessOutput(frame.data(), uint32_t(frame.size()), &written, &time);
    EXPECT_LE(written, frame.size());
  }
}

TEST(Openh264Decoder, FramesHeldForReorderingComeOutWhenInputStops) {
  qeltest::TempDir dir;
  const std::string path = dir.File("bframes.mp4");
  // Up to two B-frames in a row make decode order differ from display order. One second at 30
  // frames per second gives 30 pictures.
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=1 -c:v libx264 "
                                "-preset veryfast -bf 2 -g 15 -pix_fmt yuv420p '" + path + "'"),
            0);
  TH264Track track;
  ASSERT_TRUE(qeltest::LoadH264Track(path, &track));
  TDriver d(track);
  for (uint32_t i = 0; i < track.samples.size(); ++i) d.Feed(i);
  const size_t beforeDrain = d.frames.size();
  d.Drain();
  EXPECT_GE(d.frames.size(), beforeDrain);
  // Must hold before the loop below indexes frames by display position.
  ASSERT_EQ(d.frames.size(), track.samples.size());
  // every record comes out once, in display order
  const auto order = qeltest::DisplayOrder(track);
  // A frame's time is its sample's index in decode order. If samples I P B B are shown as I B B P,
  // the expected times are 0, 2, 3, 1.
  for (size_t k = 0; k < order.size(); ++k) EXPECT_EQ(d.frames[k].time, order[k]) << k;
}

}  // namespace
