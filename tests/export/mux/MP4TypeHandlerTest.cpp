/*
 * Checks how the type handlers rewrite samples and how they describe them in the MP4 sample entry.
 * Video and Audio make a handler from a media type, Write passes one sample through WriteData, and
 * Entry writes the sample description and returns the payload of a box inside it. The video
 * handler keeps state between these calls: the parameter sets it meets in samples end up in avcC,
 * so Write has to come before Entry. The audio description needs no sample first, as it follows
 * from the rate and the channel count.
 */
#include "export/mux/MP4TypeHandler.h"

#include <gtest/gtest.h>

#include "tests/export/mux/BoxDump.h"
#include "tests/export/mux/TestSinks.h"
#include "tests/support/Fixtures.h"

using namespace muxtest;
using Bytes = std::vector<uint8_t>;

namespace {

std::unique_ptr<TypeHandler> Video(int w = 320, int h = 240) {
  return TypeHandler::CreateForMediaType(TMP4MediaType::MakeVideo(w, h, 333333));
}
std::unique_ptr<TypeHandler> Audio(uint16_t channels = 2, uint32_t rate = 48000) {
  return TypeHandler::CreateForMediaType(TMP4MediaType::MakeAudio(channels, rate, 16));
}

Bytes Write(TypeHandler& h, const Bytes& in, uint32_t* written = nullptr) {
  TMemWriter out;
  // No sample here has this length, so WriteData must set the count itself, even when it writes
  // nothing.
  uint32_t n = 0xFFFF;
  EXPECT_EQ(h.WriteData(out, in.data(), uint32_t(in.size()), n), S_OK);
  EXPECT_EQ(n, out.bytes.size());
  if (written) *written = n;
  return out.bytes;
}

// The payload of the box at the end of the sample entry's path, after the sample entry is written.
Bytes Entry(TypeHandler& h, const char* child, uint32_t trackId = 2, uint32_t scale = 0) {
  // A scale of 0 stands for the handler's own. TBoxFile reads from a path, so the bytes go through
  // a temporary file; a box that is not found gives an empty result.
  TMemWriter out;
  h.WriteSampleDescription(out, trackId, 1, scale ? scale : h.Scale());
  qeltest::TempDir dir;
  qeltest::WriteWholeFile(dir.File("e.bin"), out.bytes.data(), out.bytes.size());
  TBoxFile f(dir.File("e.bin"));
  EXPECT_TRUE(f.Ok()) << f.Error();
  const TBox* b = f.Find(child);
  if (!b) return {};
  return f.Payload(*b);
}

// The low five bits of the first byte are the H.264 unit type: 7 for the SPS, 8 for the PPS and 5
// for the IDR slice. The three bytes after 0x67 are the profile, compatibility and level that avcC
// repeats.
const Bytes kSPS = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const Bytes kPPS = {0x68, 0xEB, 0xE3, 0xCB};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x33};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
// A four-byte big-endian length, good for units below 65536 bytes: Len(6) is 0, 0, 0, 6.
Bytes Len(size_t n) { return {0, 0, uint8_t(n >> 8), uint8_t(n)}; }

}  // namespace

TEST(MP4TypeHandler, AnnexBAccessUnitsBecomeLengthPrefixedUnits) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  } cases[] = {
      {"three units, four- and three-byte start codes",
       Cat({{0, 0, 0, 1}, kSPS, {0, 0, 1}, kPPS, {0, 0, 1}, kIDR}),
       Cat({Len(kSPS.size()), kSPS, Len(kPPS.size()), kPPS, Len(kIDR.size()), kIDR})},
      {"zeros before a start code are dropped", Cat({{0, 0, 1}, kPPS, {0, 0, 0, 0, 0, 1}, kIDR}),
       Cat({Len(kPPS.size()), kPPS, Len(kIDR.size()), kIDR})},
      {"bytes before the first start code are not written", Cat({{0x12, 0x34, 0, 0, 1}, kIDR}),
       Cat({Len(kIDR.size()), kIDR})},
      {"a 01 after one zero is data", Cat({{0, 0, 1}, {0x41, 0, 1, 0x02}}), Cat({Len(4), {0x41, 0, 1, 0x02}})},
      {"back-to-back start codes give no empty unit", Cat({{0, 0, 1, 0, 0, 1}, kIDR}), Cat({Len(kIDR.size()), kIDR})},
      {"a start code at the very end is not one", Cat({{0, 0, 1}, kIDR, {0, 0, 1}}), Cat({Len(kIDR.size() + 3), kIDR, {0, 0, 1}})},
      {"no start code: nothing", {0x65, 0x88, 0, 0}, {}},
      {"empty sample", {}, {}},
  };
  for (const Case& c : cases) {
    // A new handler for each case, so parameter sets kept from one sample cannot reach the next
    // case.
    auto h = Video();
    EXPECT_EQ(Write(*h, c.in), c.out) << c.name;
  }
}

TEST(MP4TypeHandler, AvcCDescribesTheFirstParameterSetsOfTheStream) {
  auto h = Video(1366, 768);
  Write(*h, Cat({{0, 0, 0, 1}, kSPS, {0, 0, 1}, kPPS, {0, 0, 1}, kIDR}));
  const Bytes otherSPS = {0x67, 0x42, 0xC0, 0x0A};
  // The second access unit carries a different SPS and PPS. Neither may replace the first pair,
  // since a single avcC describes the whole track.
  Write(*h, Cat({{0, 0, 1}, otherSPS, {0, 0, 1}, {0x68, 0x01}, {0, 0, 1}, kIDR}));
  Bytes avcC = Entry(*h, "avc1/avcC");
  // 0xFF ends in the bits 11, a length size of 3 + 1 = 4 bytes, which must match the prefixes that
  // WriteData puts before each unit. 0xE1 ends in a count of one SPS, and each set follows its
  // 16-bit length.
  Bytes expected = Cat({{1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, uint8_t(kSPS.size())}, kSPS,
                        {1, 0, uint8_t(kPPS.size())}, kPPS});
  EXPECT_EQ(avcC, expected);

  TMemWriter out;
  h->WriteSampleDescription(out, 1, 1, 90000);
  // The box header takes 8 bytes and the fixed video fields 78. In the indexes below, 8 skips the
  // header and the second number is the offset within the fields.
  ASSERT_GE(out.bytes.size(), 8u + 78u);
  EXPECT_EQ(BE32(&out.bytes[0]), out.bytes.size());
  EXPECT_EQ(BE16(&out.bytes[8 + 6]), 1) << "data_reference_index";
  EXPECT_EQ(BE16(&out.bytes[8 + 24]), 1366);
  EXPECT_EQ(BE16(&out.bytes[8 + 26]), 768);
  // 72 dpi as a 16.16 number: 72 is 0x48, in the upper half.
  EXPECT_EQ(BE32(&out.bytes[8 + 28]), 0x00480000u);
  EXPECT_EQ(BE16(&out.bytes[8 + 40]), 1) << "frame_count";
  EXPECT_EQ(BE16(&out.bytes[8 + 74]), 0x0018);
  EXPECT_EQ(BE16(&out.bytes[8 + 76]), 0xFFFF);
}

TEST(MP4TypeHandler, AvcCWithoutParameterSets) {
  auto h = Video();
  Write(*h, Cat({{0, 0, 1}, kIDR}));
  // Without parameter sets the profile and level bytes are 0, and both counts stay 1 with a set of
  // length 0.
  EXPECT_EQ(Entry(*h, "avc1/avcC"), (Bytes{1, 0, 0, 0, 0xFF, 0xE1, 0, 0, 1, 0, 0}));
}

TEST(MP4TypeHandler, AdtsHeadersAreStrippedOnlyFromWholeFramesLongerThanTheHeader) {
  // protection_absent is the lowest bit of byte 1; frame_length the 13 bits over bytes 3 to 5.
  auto adts = [](bool crc, uint32_t frameLength, size_t size) {
    Bytes b(size, 0xAB);
    b[0] = 0xFF;
    b[1] = crc ? 0xF0 : 0xF1;
    b[2] = 0x50;
    // The length is split 2, 8 and 3 bits over the three bytes. For 20 that is 0 in byte 3, 20 >>
    // 3 = 2 in byte 4 and the remaining 4 at the top of byte 5, giving 0x9F.
    b[3] = uint8_t(0x80 | ((frameLength >> 11) & 3));
    b[4] = uint8_t(frameLength >> 3);
    b[5] = uint8_t(((frameLength & 7) << 5) | 0x1F);
    return b;
  };
  struct Case {
    const char* name;
    Bytes in;
    size_t stripped;
  } cases[] = {
      {"no CRC", adts(false, 20, 20), 7},
      {"with CRC", adts(true, 20, 20), 9},
      {"length field differs from the sample", adts(false, 21, 20), 0},
      {"header only, no CRC", adts(false, 7, 7), 0},
      {"header only, with CRC", adts(true, 9, 9), 0},
      {"shorter than its CRC header", adts(true, 8, 8), 0},
      {"one byte of data after a CRC header", adts(true, 10, 10), 9},
      {"raw frame", Bytes{0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C, 0x00, 0x01}, 0},
  };
  for (const Case& c : cases) {
    auto h = Audio();
    uint32_t written = 0;
    Bytes out = Write(*h, c.in, &written);
    // The header is 7 bytes, or 9 with a CRC. It goes only if the length field equals the sample
    // size and at least one byte remains: 10 bytes with a CRC leave 1, while 9 stay as they are.
    EXPECT_EQ(out, Bytes(c.in.begin() + std::ptrdiff_t(c.stripped), c.in.end())) << c.name;
  }
}

TEST(MP4TypeHandler, AudioSpecificConfig) {
  struct Case {
    uint32_t rate, channels;
    Bytes asc;
  } cases[] = {
      {48000, 2, {0x11, 0x90}},
      {44100, 1, {0x12, 0x08}},
      {96000, 2, {0x10, 0x10}},
      {7350, 6, {0x16, 0x30}},
      {48000, 8, {0x11, 0xB8}},  // 8 channels are configuration 7
      // A rate outside the table: index 15 and the rate in 24 bits (50000 = 0x00C350).
      {50000, 2, {0x17, 0x80, 0x61, 0xA8, 0x10}},
      {48000, 7, {}},  // no configuration means 7 channels
      {48000, 0, {}},
      {48000, 9, {}},
      {0, 2, {}},
      {1u << 24, 2, {}},
  };
  for (const Case& c : cases) {
    // Five bits of object type, four of rate index, four of channel configuration and three zeros.
    // 48000 Hz stereo is 00010 0011 0010 000, or 0x11 0x90. A rate of 1 << 24 needs 25 bits and
    // does not fit the 24-bit field.
    EXPECT_EQ(AACHandler::AudioSpecificConfig(c.rate, c.channels), c.asc) << c.rate << " Hz, " << c.channels;
    // When there is no configuration, no handler is created either.
    EXPECT_EQ(Audio(uint16_t(c.channels), c.rate) != nullptr, !c.asc.empty()) << c.rate << " Hz, " << c.channels;
  }
}

TEST(MP4TypeHandler, Mp4aAndEsds) {
  auto h = Audio(1, 44100);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Scale(), 44100u);
  TMemWriter out;
  h->WriteSampleDescription(out, 2, 1, h->Scale());
  ASSERT_GE(out.bytes.size(), 36u);
  EXPECT_EQ(BE16(&out.bytes[8 + 6]), 1);
  EXPECT_EQ(BE16(&out.bytes[8 + 16]), 2) << "channelcount is the template value";
  EXPECT_EQ(BE16(&out.bytes[8 + 18]), 16);
  // The rate is 16.16 fixed point: 44100 is 0xAC44, in the upper half.
  EXPECT_EQ(BE32(&out.bytes[8 + 24]), 0xAC440000u);
  Bytes esds = Entry(*h, "mp4a/esds");
  // Each length covers the descriptors nested in it: 13 bytes of fields plus 2 + 2 for the
  // AudioSpecificConfig make 17, and 3 + 19 + 3 make 25.
  Bytes expected = {0, 0, 0, 0,                                               // version, flags
                    0x03, 25, 0x00, 0x02, 0x00,                               // ES_Descriptor, ES_ID 2
                    0x04, 17, 0x40, 0x15, 0x00, 0x3A, 0x98, 0x00, 0x16, 0xE3, 0x60, 0, 0, 0, 0,
                    0x05, 2, 0x12, 0x08,                                      // AudioSpecificConfig
                    0x06, 1, 0x02};
  EXPECT_EQ(esds, expected);
}

TEST(MP4TypeHandler, HighRatesKeepTheirScale) {
  auto h = Audio(2, 96000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Scale(), 96000u);
  TMemWriter out;
  h->WriteSampleDescription(out, 2, 1, h->Scale());
  // The integer part has 16 bits and ends at 65535. The full 96000 is still there in Scale.
  EXPECT_EQ(BE32(&out.bytes[8 + 24]), 0u) << "a rate that 16.16 cannot hold is left 0";
}

TEST(MP4TypeHandler, HandlerAnswers) {
  auto v = Video(640, 360);
  auto a = Audio();
  ASSERT_TRUE(v && a);
  EXPECT_EQ(v->HandlerType(), MP4BoxType("vide"));
  EXPECT_EQ(a->HandlerType(), MP4BoxType("soun"));
  EXPECT_EQ(v->ComponentType(), MP4BoxType("mhlr"));
  EXPECT_TRUE(v->IsVideo() && !v->IsAudio() && a->IsAudio() && !a->IsVideo());
  EXPECT_EQ(v->Scale(), 90000u);
  // A frame lasts 333333 units of 100 ns, and 10000000 / 333333 is 30.
  EXPECT_EQ(v->SampleRate(), 30u);
  // This is frames per second, not the sampling rate, which Scale gives: 10000000 / 200000 = 50.
  EXPECT_EQ(a->SampleRate(), 50u);
  EXPECT_EQ(a->FrameDuration(), 200000);
  EXPECT_EQ(v->Width(), 640u);
  EXPECT_EQ(a->Width(), 0u);
  // The sample entry holds width and height in 16 bits, so 70000 does not fit. Zero and negative
  // sizes are refused as well, each with a null handler.
  for (auto size : {std::pair{0, 240}, std::pair{320, -1}, std::pair{70000, 240}})
    EXPECT_EQ(Video(size.first, size.second), nullptr) << size.first << "x" << size.second;
}
