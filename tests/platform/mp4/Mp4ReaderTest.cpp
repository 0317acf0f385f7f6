/*
 * Checks the MP4 reader on three kinds of input: good files, rewritten files and broken ones. Good
 * files are compared sample by sample with ffprobe's packet list. Rewritten files are parsed into
 * a tree of TBoxNode, changed, serialised into a temporary folder and compared with the fixture
 * they came from. Broken files are built as bytes by the TBadCase rows and must give a null handle
 * together with a message, which Mp4Messages collects. Track and sample ids start at 1 while
 * streams and vectors start at 0, hence the many +1 and -1 conversions.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <unistd.h>

#include "platform/mp4/Mp4File.h"
#include "tests/platform/mp4/Mp4TestTools.h"
#include "tests/support/Fixtures.h"

using namespace qeltest;

namespace {

// The returned pointer owns the handle and tests false when the open failed. Tests that count or
// match messages can pass another verbosity.
TMp4Ptr Open(const std::string& path, uint32_t verbosity = MP4_VERBOSE_ERROR | MP4_VERBOSE_WARNING) {
  return TMp4Ptr(Mp4Read(path.c_str(), verbosity));
}

// Every sample of every track agrees with ffprobe's packets of the same stream.
void ExpectTracksMatchProbe(const std::string& path) {
  // The ASSERT lines leave only this helper, so a caller continues after a failure here.
  TProbe probe;
  ASSERT_TRUE(RunProbe(path, probe)) << path;
  TMp4Ptr f = Open(path);
  ASSERT_TRUE(f) << path;
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  EXPECT_EQ(Mp4GetFileSize(f.get()), bytes.size());
  // Must hold before the loop, because the track ids below are derived from the stream indexes.
  ASSERT_EQ(Mp4GetNumberOfTracks(f.get()), probe.Streams.size());
  for (const TProbeStream& s : probe.Streams) {
    const int stream = int(s.Int("index"));
    const TMp4TrackId id = TMp4TrackId(stream + 1);
    SCOPED_TRACE(path + " track " + std::to_string(id));
    const char* type = Mp4GetTrackType(f.get(), id);
    ASSERT_NE(type, nullptr);
    // Whatever is not video is taken for sound, so a fixture may hold only these two kinds of
    // track.
    EXPECT_STREQ(type, s.Get("codec_type") == "video" ? "vide" : "soun");
    std::string tb = s.Get("time_base");
    // ffprobe prints the time base as a fraction: "1/44100" has to match a time scale of 44100.
    EXPECT_EQ(std::to_string(Mp4GetTrackTimeScale(f.get(), id)), tb.substr(tb.find('/') + 1));
    std::vector<TProbePacket> packets = probe.Of(stream);
    // The counts have to agree before the loop pairs packet i with sample i + 1.
    ASSERT_EQ(Mp4GetTrackNumberOfSamples(f.get(), id), packets.size());
    EXPECT_EQ(int64_t(packets.size()), s.Int("nb_frames"));
    uint32_t maxSize = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      const TProbePacket& p = packets[i];
      const TMp4SampleId sid = TMp4SampleId(i + 1);
      // ASSERT instead of EXPECT in this loop: one shifted table would otherwise report a failure
      // for thousands of samples.
      ASSERT_EQ(Mp4GetSampleFileOffset(f.get(), id, sid), p.ui64Pos) << "sample " << sid;
      ASSERT_EQ(Mp4GetSampleSize(f.get(), id, sid), p.ui32Size) << "sample " << sid;
      // Sample times are decoding times. The presentation time is checked two lines further down
      // through the rendering offset, pts minus dts, which is 0 without reordering.
      ASSERT_EQ(int64_t(Mp4GetSampleTime(f.get(), id, sid)), p.i64Dts) << "sample " << sid;
      ASSERT_EQ(Mp4GetSampleDuration(f.get(), id, sid), p.ui64Duration) << "sample " << sid;
      ASSERT_EQ(Mp4GetSampleRenderingOffset(f.get(), id, sid), p.i64Pts - p.i64Dts) << "sample " << sid;
      ASSERT_EQ(Mp4GetSampleSync(f.get(), id, sid), p.bKey) << "sample " << sid;
      if (p.ui32Size > maxSize) maxSize = p.ui32Size;
    }
    EXPECT_EQ(Mp4GetTrackMaxSampleSize(f.get(), id), maxSize);
    // Sample data is the file's bytes at the sample's offset.
    for (size_t i : {size_t(0), packets.size() / 2, packets.size() - 1}) {
      std::vector<uint8_t> data;
      ASSERT_TRUE(Mp4ReadSample(f.get(), id, TMp4SampleId(i + 1), data));
      ASSERT_EQ(data.size(), packets[i].ui32Size);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + int64_t(packets[i].ui64Pos)));
    }
    if (s.Get("codec_type") == "video") {
      EXPECT_EQ(Mp4GetTrackVideoWidth(f.get(), id), s.Int("width"));
      EXPECT_EQ(Mp4GetTrackVideoHeight(f.get(), id), s.Int("height"));
      EXPECT_NEAR(Mp4GetTrackVideoFrameRate(f.get(), id), s.Rational("avg_frame_rate"), 0.01);
      EXPECT_STREQ(Mp4GetTrackMediaDataName(f.get(), id), "avc1");
      std::vector<std::vector<uint8_t>> sps, pps;
      ASSERT_TRUE(Mp4GetTrackH264SeqPictHeaders(f.get(), id, sps, pps));
      ASSERT_FALSE(sps.empty());
      ASSERT_FALSE(pps.empty());
      // The low five bits of the first byte are the H.264 NAL type, 7 for a sequence and 8 for a
      // picture parameter set: 0x67 & 0x1F = 7, 0x68 & 0x1F = 8.
      EXPECT_EQ(sps[0][0] & 0x1F, 7);
      EXPECT_EQ(pps[0][0] & 0x1F, 8);
      uint32_t lengthSize = 0;
      ASSERT_TRUE(Mp4GetTrackH264LengthSize(f.get(), id, &lengthSize));
      EXPECT_EQ(lengthSize, 4u);
      // A track without an stss box declares each sample a sync sample, so the box is expected
      // exactly when some packet is not a key frame.
      EXPECT_EQ(Mp4TrackHasStssBox(f.get(), id), !std::all_of(packets.begin(), packets.end(),
                                                              [](const TProbePacket& p) { return p.bKey; }));
    } else {
      EXPECT_STREQ(Mp4GetTrackMediaDataName(f.get(), id), "mp4a");
      // 0x40 stands for MPEG-4 audio in general; the exact AAC kind comes from the configuration
      // and is checked next.
      EXPECT_EQ(Mp4GetTrackEsdsObjectTypeId(f.get(), id), 0x40);
      EXPECT_EQ(Mp4GetTrackAudioMpeg4Type(f.get(), id), 2);  // AAC LC
      std::vector<uint8_t> asc;
      ASSERT_TRUE(Mp4GetTrackESConfiguration(f.get(), id, asc));
      // The fields read below, rate index and channel count, lie within these two bytes.
      ASSERT_GE(asc.size(), 2u);
      static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000};
      // The configuration starts with 5 bits of object type, then 4 bits of rate index and 4 bits
      // of channels. For the bytes 0x12 0x10 the index is (2 << 1) | 0 = 4, which is 44100 Hz, and
      // the channel count is (0x10 >> 3) & 0xF = 2.
      unsigned index = ((asc[0] & 7) << 1) | (asc[1] >> 7);
      // Keeps the lookup inside the nine entries of the table.
      ASSERT_LT(index, 9u);
      EXPECT_EQ(int64_t(kRates[index]), s.Int("sample_rate"));
      EXPECT_EQ((asc[1] >> 3) & 0xF, s.Int("channels"));
      uint64_t v = 0;
      // The sample entry's channel count is a template field (2 even for mono).
      ASSERT_TRUE(Mp4GetTrackIntegerProperty(f.get(), id, "mdia.minf.stbl.stsd.mp4a.channels", &v));
      EXPECT_EQ(v, 2u);
      ASSERT_TRUE(Mp4GetTrackIntegerProperty(f.get(), id, "mdia.minf.stbl.stsd.mp4a.timeScale", &v));
      EXPECT_EQ(int64_t(v), s.Int("sample_rate"));
      ASSERT_TRUE(Mp4GetTrackIntegerProperty(f.get(), id, "mdia.minf.stbl.stsd.mp4a.soundVersion", &v));
      EXPECT_EQ(v, 0u);
    }
  }
}

}  // namespace

class Mp4FixtureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(Mp4FixtureTest, SampleTablesMatchFfprobe) { ExpectTracksMatchProbe(FixturePath(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Fixtures, Mp4FixtureTest,
                         ::testing::Values("basic.mp4", "faststart.mp4", "intra.mp4", "video_only.mp4",
                                           "audio_only.mp4", "mono48.mp4", "three_tracks.mp4", "hd1366.mp4",
                                           "hd1080.mp4", "odd.mp4"),
                         [](const auto& info) {
                           // Test names may not contain a dot, so "basic.mp4" becomes "basic".
                           std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

// B-frames give composition offsets (ctts) and several stsc runs.
TEST(Mp4Reader, CompositionOffsetsMatchFfprobe) {
  TempDir dir;
  std::string path = dir.File("bframes.mp4");
  // The ultrafast preset turns B-frames off, so -bf 2 has to bring them back.
  ASSERT_EQ(RunCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 "
                       "-f lavfi -i sine=frequency=300:sample_rate=22050:duration=2 -c:v libx264 -preset ultrafast "
                       "-bf 2 -g 12 -c:a aac -shortest '" + path + "'"),
            0);
  TMp4Ptr f = Open(path);
  ASSERT_TRUE(f);
  // Guards the purpose of the test: if the encoder produced no B-frames, the comparison with
  // ffprobe would still pass but show nothing about offsets.
  bool anyOffset = false;
  for (TMp4SampleId s = 1; s <= Mp4GetTrackNumberOfSamples(f.get(), 1); ++s)
    anyOffset |= Mp4GetSampleRenderingOffset(f.get(), 1, s) != 0;
  EXPECT_TRUE(anyOffset);
  ExpectTracksMatchProbe(path);
}

// 64-bit box sizes and 64-bit chunk offsets read the same tables as the 32-bit forms.
TEST(Mp4Reader, LargeSizesAndCo64ReadTheSameSamples) {
  TempDir dir;
  // With the moov behind the media data, its growth moves no sample, so the old offsets stay
  // correct.
  std::vector<uint8_t> bytes = ReadWholeFile(FixturePath("basic.mp4"));  // moov at the end
  std::vector<TBoxNode> boxes;
  ASSERT_TRUE(ParseBoxes(bytes, boxes));
  // A 64-bit size lengthens the box header from 8 to 16 bytes.
  FindBox(boxes, "moov")->bLargeSize = true;
  for (int t = 0; t < 2; ++t) {
    TBoxNode* stbl = FindBox(boxes, "moov/trak/mdia/minf/stbl", t);
    ASSERT_NE(stbl, nullptr);
    stbl->bLargeSize = true;
    TBoxNode* stco = FindBox(stbl->Children, "stco");
    ASSERT_NE(stco, nullptr);
    TBoxNode co64;
    co64.strType = "co64";
    // The first 8 bytes, version with flags and the entry count, are alike in both box types and
    // can be taken over.
    co64.Prefix.assign(stco->Prefix.begin(), stco->Prefix.begin() + 8);
    uint32_t n = GetU32(stco->Prefix, 4);
    // Entries start at byte 8 and take 4 bytes in stco, so entry 2 lies at byte 16. Each is
    // widened to 8 bytes with the same value.
    for (uint32_t i = 0; i < n; ++i) AppendU64(co64.Prefix, GetU32(stco->Prefix, 8 + 4 * i));
    *stco = co64;
  }
  std::vector<uint8_t> rewritten = SerializeBoxes(boxes);
  // Makes sure that the rewrite took effect; otherwise the test would compare the fixture with
  // itself.
  ASSERT_NE(rewritten.size(), bytes.size());
  std::string path = dir.File("large.mp4");
  ASSERT_TRUE(WriteWholeFile(path, rewritten.data(), rewritten.size()));
  TMp4Ptr a = Open(FixturePath("basic.mp4")), b = Open(path);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  for (TMp4TrackId id : {1u, 2u}) {
    ASSERT_EQ(Mp4GetTrackNumberOfSamples(a.get(), id), Mp4GetTrackNumberOfSamples(b.get(), id));
    for (TMp4SampleId s = 1; s <= Mp4GetTrackNumberOfSamples(a.get(), id); ++s) {
      // Equal offsets, not shifted ones, since nothing in front of the samples changed.
      ASSERT_EQ(Mp4GetSampleFileOffset(a.get(), id, s), Mp4GetSampleFileOffset(b.get(), id, s));
      ASSERT_EQ(Mp4GetSampleSize(a.get(), id, s), Mp4GetSampleSize(b.get(), id, s));
      ASSERT_EQ(Mp4GetSampleTime(a.get(), id, s), Mp4GetSampleTime(b.get(), id, s));
    }
  }
  ExpectTracksMatchProbe(path);
}

// Compact sample sizes (stz2) of 16, 8 and 4 bits read the same sizes as stsz.
TEST(Mp4Reader, CompactSampleSizes) {
  TempDir dir;
  std::vector<uint8_t> bytes = ReadWholeFile(FixturePath("basic.mp4"));  // moov at the end
  TMp4Ptr original = Open(FixturePath("basic.mp4"));
  ASSERT_TRUE(original);
  // The limit is 2 to the power of the field width, so each reduced size fits its field.
  struct {
    unsigned uBits;
    uint32_t ui32Limit;  // sizes are reduced below this, so the tables still describe the file
  } cases[] = {{16, 65536}, {8, 256}, {4, 16}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.uBits);
    // Parsed anew for each width, because the loop below replaces the stsz boxes in the tree.
    std::vector<TBoxNode> boxes;
    ASSERT_TRUE(ParseBoxes(bytes, boxes));
    std::vector<std::vector<uint32_t>> want(2);
    for (int t = 0; t < 2; ++t) {
      TBoxNode* stsz = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsz");  // the ones before are stz2 now
      ASSERT_NE(stsz, nullptr);
      // In stsz the version with flags takes bytes 0-3, the fixed size 4-7 and the count 8-11; the
      // sizes follow from byte 12. The loop reads such a table, so the fixture must not use a
      // fixed size.
      const uint32_t n = GetU32(stsz->Prefix, 8);
      TBoxNode stz2;
      stz2.strType = "stz2";
      // Version and flags, three reserved bytes, then the field width; the count is appended after
      // them.
      stz2.Prefix = {0, 0, 0, 0, 0, 0, 0, uint8_t(c.uBits)};
      AppendU32(stz2.Prefix, n);
      uint8_t nibble = 0;
      for (uint32_t i = 0; i < n; ++i) {
        // A size of 1000 becomes 232 for 8 bits and 8 for 4 bits. The reduced values are kept in
        // want as the expected answers.
        uint32_t size = GetU32(stsz->Prefix, 12 + 4 * i) % c.ui32Limit;
        want[size_t(t)].push_back(size);
        if (c.uBits == 16) {
          stz2.Prefix.push_back(uint8_t(size >> 8));
          stz2.Prefix.push_back(uint8_t(size));
        } else if (c.uBits == 8) {
          stz2.Prefix.push_back(uint8_t(size));
        } else if (i % 2 == 0) {
          // Two 4-bit sizes share a byte, the earlier one in the high half: 5, 9, 3 are stored as
          // 0x59 0x30. With an odd count the last byte is pushed at once and its low half stays 0.
          nibble = uint8_t(size << 4);
          if (i + 1 == n) stz2.Prefix.push_back(nibble);
        } else {
          stz2.Prefix.push_back(uint8_t(nibble | size));
        }
      }
      *stsz = stz2;
    }
    std::vector<uint8_t> rewritten = SerializeBoxes(boxes);
    std::string path = dir.File("stz2_" + std::to_string(c.uBits) + ".mp4");
    ASSERT_TRUE(WriteWholeFile(path, rewritten.data(), rewritten.size()));
    TMp4Ptr f = Open(path);
    ASSERT_TRUE(f);
    for (TMp4TrackId id : {1u, 2u}) {
      ASSERT_EQ(Mp4GetTrackNumberOfSamples(f.get(), id), want[id - 1].size());
      for (TMp4SampleId s = 1; s <= want[id - 1].size(); ++s) {
        ASSERT_EQ(Mp4GetSampleSize(f.get(), id, s), want[id - 1][s - 1]) << s;
        // Times come from another table and must not react to the changed sizes.
        ASSERT_EQ(Mp4GetSampleTime(f.get(), id, s), Mp4GetSampleTime(original.get(), id, s));
      }
      // The first sample of each chunk keeps its offset.
      EXPECT_EQ(Mp4GetSampleFileOffset(f.get(), id, 1), Mp4GetSampleFileOffset(original.get(), id, 1));
    }
  }
}

// A 64-bit mdat header before the samples (as in files over 4 GB): the offsets move by 8.
TEST(Mp4Reader, LargeMdatHeaderBeforeTheSamples) {
  TempDir dir;
  std::vector<uint8_t> bytes = ReadWholeFile(FixturePath("basic.mp4"));
  std::vector<TBoxNode> boxes;
  ASSERT_TRUE(ParseBoxes(bytes, boxes));
  TBoxNode* mdat = FindBox(boxes, "mdat");
  ASSERT_NE(mdat, nullptr);
  // The mdat header grows from 8 to 16 bytes and pushes the samples back. The moov follows the
  // mdat and keeps its size, so this is the only shift.
  mdat->bLargeSize = true;
  for (int t = 0; t < 2; ++t) {
    TBoxNode* stco = FindBox(boxes, "moov/trak/mdia/minf/stbl/stco", t);
    ASSERT_NE(stco, nullptr);
    // Corrects the chunk offsets by the same 8 bytes. Without this they would point into the data
    // ahead of each chunk.
    for (uint32_t i = 0; i < GetU32(stco->Prefix, 4); ++i)
      PutU32(stco->Prefix, 8 + 4 * i, GetU32(stco->Prefix, 8 + 4 * i) + 8);
  }
  std::vector<uint8_t> rewritten = SerializeBoxes(boxes);
  std::string path = dir.File("large_mdat.mp4");
  ASSERT_TRUE(WriteWholeFile(path, rewritten.data(), rewritten.size()));
  TMp4Ptr a = Open(FixturePath("basic.mp4")), b = Open(path);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  for (TMp4TrackId id : {1u, 2u}) {
    for (TMp4SampleId s = 1; s <= Mp4GetTrackNumberOfSamples(a.get(), id); ++s) {
      ASSERT_EQ(Mp4GetSampleFileOffset(a.get(), id, s) + 8, Mp4GetSampleFileOffset(b.get(), id, s));
      std::vector<uint8_t> x, y;
      // Reading from both files shows that the shifted offsets still lead to the same data, not
      // merely that the numbers differ by 8.
      ASSERT_TRUE(Mp4ReadSample(a.get(), id, s, x));
      ASSERT_TRUE(Mp4ReadSample(b.get(), id, s, y));
      ASSERT_EQ(x, y);
    }
  }
}

// ---- malformed input: every case fails the open with a message and never crashes
struct TBadCase {
  const char* szName;
  // Called when the test runs, so no fixture is read while the cases are being registered.
  std::function<std::vector<uint8_t>()> Make;
  const char* szMessage;  // part of the expected error message
};

// Stands outside the unnamed namespace because googletest looks it up in the namespace of
// TBadCase.
void PrintTo(const TBadCase& c, std::ostream* os) { *os << c.szName; }

namespace {

std::vector<uint8_t> Fixture(const char* name) { return ReadWholeFile(FixturePath(name)); }

// A fixture with the 32-bit value at (box along path) + delta set to v.
std::vector<uint8_t> Patched(const char* name, const char* path, size_t delta, uint32_t v) {
  // delta counts from the start of the box with its 8-byte header: 0 is the size field, 8 the
  // version and flags, 12 the first field after them. A path that is not found gives empty bytes,
  // not an unpatched fixture.
  std::vector<uint8_t> b = Fixture(name);
  int64_t at = FindBoxOffset(b, path);
  if (at < 0) return {};
  PutU32(b, size_t(at) + delta, v);
  return b;
}

std::vector<uint8_t> Truncated(const char* name, double keep) {
  std::vector<uint8_t> b = Fixture(name);
  // Keeps the leading share of the file: 0.6 leaves the first 60 percent.
  b.resize(size_t(double(b.size()) * keep));
  return b;
}

// Without an index FindBoxOffset is used for the first match, so these cases damage the first
// track.
const char* kStbl = "moov/trak/mdia/minf/stbl";

std::string In(const char* box) { return std::string(kStbl) + "/" + box; }

}  // namespace

class Mp4MalformedTest : public ::testing::TestWithParam<TBadCase> {};

TEST_P(Mp4MalformedTest, FailsTheOpenWithAMessage) {
  const TBadCase& c = GetParam();
  std::vector<uint8_t> bytes = c.Make();
  TempDir dir;
  std::string path = dir.File("bad.mp4");
  ASSERT_TRUE(WriteWholeFile(path, bytes.data(), bytes.size()));
  // Has to exist before the open, whose messages it collects.
  Mp4Messages messages;
  TMp4Ptr f = Open(path, MP4_VERBOSE_ERROR);
  EXPECT_FALSE(f);
  std::string text = messages.Joined();
  EXPECT_NE(text.find(c.szMessage), std::string::npos) << text;
  // The prefix is the part common to these errors; the row's own text shows that the intended
  // check refused the file and not some other one.
  EXPECT_NE(text.find("1 mp4: "), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mp4MalformedTest,
    ::testing::Values(
        TBadCase{"text", [] {
                   // The first four letters, "this", are read as a box size of 1952999795 bytes,
                   // while the file has 1250.
                   std::string s;
                   for (int i = 0; i < 50; ++i) s += "this is not a movie file\n";
                   return std::vector<uint8_t>(s.begin(), s.end());
                 },
                 "overruns the file"},
        TBadCase{"empty", [] { return std::vector<uint8_t>(); }, "no 'moov' box"},
        TBadCase{"truncated_moov_at_end", [] { return Truncated("basic.mp4", 0.6); }, "overruns the file"},
        TBadCase{"truncated_faststart", [] { return Truncated("faststart.mp4", 0.6); }, "lies outside the file"},
        TBadCase{"zero_size_box_in_moov", [] { return Patched("faststart.mp4", In("stsz").c_str(), 0, 0); },
                 "has size 0"},
        TBadCase{"zero_size_first_box", [] { return Patched("faststart.mp4", "ftyp", 0, 0); }, "no 'moov' box"},
        TBadCase{"box_smaller_than_header", [] { return Patched("faststart.mp4", In("stts").c_str(), 0, 4); },
                 "smaller than its header"},
        TBadCase{"child_overruns_parent",
                 [] { return Patched("faststart.mp4", "moov/trak/mdia", 0, 0x00FFFFFF); }, "overruns its parent"},
        TBadCase{"top_level_64bit_size_truncated",
                 [] {
                   std::vector<uint8_t> b;
                   // A size of 1 announces a 64-bit size behind the name, but only 4 of its 8
                   // bytes are present; the file ends at byte 12.
                   AppendU32(b, 1);
                   b.insert(b.end(), {'m', 'o', 'o', 'v'});
                   AppendU32(b, 0);
                   return b;
                 },
                 "truncated 64-bit size"},
        TBadCase{"stsz_count_beyond_box", [] { return Patched("faststart.mp4", In("stsz").c_str(), 16, 0x10000000); },
                 "do not fit"},
        TBadCase{"fixed_sample_size_beyond_file",
                 [] {
                   // With a fixed size there is no table whose length could limit the count. The
                   // product of the two values is close to 2 to the power of 55, so the check
                   // against the file size needs 64-bit arithmetic.
                   std::vector<uint8_t> b = Patched("faststart.mp4", In("stsz").c_str(), 12, 0x01000000);
                   PutU32(b, size_t(FindBoxOffset(b, In("stsz"))) + 16, 0x7FFFFFFF);
                   return b;
                 },
                 "exceed the file"},
        TBadCase{"sample_size_beyond_file", [] { return Patched("faststart.mp4", In("stsz").c_str(), 20, 0x7FFFFFFF); },
                 "more than the file"},
        TBadCase{"chunk_offset_beyond_file",
                 [] { return Patched("faststart.mp4", In("stco").c_str(), 16, 0xFFFFFF00u); }, "lies outside the file"},
        TBadCase{"stsc_first_chunk_zero", [] { return Patched("faststart.mp4", In("stsc").c_str(), 16, 0); },
                 "'stsc'"},
        TBadCase{"stts_covers_no_sample", [] { return Patched("faststart.mp4", In("stts").c_str(), 12, 0); },
                 "'stts' of track 1 covers 0"},
        TBadCase{"stts_entries_beyond_box",
                 [] { return Patched("faststart.mp4", In("stts").c_str(), 12, 0x20000000); }, "do not fit"},
        TBadCase{"missing_mvhd",
                 [] {
                   std::vector<uint8_t> b = Fixture("faststart.mp4");
                   int64_t at = FindBoxOffset(b, "moov/mvhd");
                   // Only the name changes. The box keeps its length, so the rest of the moov is
                   // still read correctly and the missing header is the sole defect.
                   b[size_t(at) + 4] = 'x';
                   return b;
                 },
                 "no 'mvhd'"},
        TBadCase{"sps_overruns_avcC",
                 [] {
                   std::vector<uint8_t> b = Fixture("faststart.mp4");
                   int64_t at = FindBoxOffset(b, In("stsd/avc1/avcC"));
                   // Behind the 8-byte box header come six bytes of settings and then the 16-bit
                   // length. 0xFF as its high byte makes the length at least 65280.
                   b[size_t(at) + 8 + 6] = 0xFF;  // the first SPS length
                   return b;
                 },
                 "overruns the box"},
        // Consistent tiny tables for millions of one-byte samples: more records than the file may hold.
        TBadCase{"millions_of_one_byte_samples",
                 [] {
                   std::vector<uint8_t> b = Fixture("faststart.mp4");
                   const uint32_t n = 5000000;
                   // The file grows by one byte for each claimed sample, so the total sample size
                   // fits and the earlier size checks have no reason to refuse it.
                   b.resize(b.size() + n, 0);
                   size_t stsz = size_t(FindBoxOffset(b, In("stsz")));
                   // Fixed size 1 and count n; the stts and stsc entries below describe the same n
                   // samples, placed in one chunk.
                   PutU32(b, stsz + 12, 1);
                   PutU32(b, stsz + 16, n);
                   size_t stts = size_t(FindBoxOffset(b, In("stts")));
                   PutU32(b, stts + 12, 1);
                   PutU32(b, stts + 16, n);
                   size_t stsc = size_t(FindBoxOffset(b, In("stsc")));
                   // One entry, starting at chunk 1, with n samples a chunk.
                   PutU32(b, stsc + 12, 1);
                   PutU32(b, stsc + 16, 1);
                   PutU32(b, stsc + 20, n);
                   return b;
                 },
                 "samples in all exceed"},
        TBadCase{"stz2_field_size_12",
                 [] {
                   std::vector<uint8_t> b = Fixture("faststart.mp4");
                   size_t at = size_t(FindBoxOffset(b, In("stsz")));
                   // Renaming the box in place reuses its layout. Byte 15, the last of the fixed
                   // size in stsz, is the field width in stz2, where only 4, 8 and 16 are defined.
                   std::memcpy(&b[at + 4], "stz2", 4);
                   b[at + 15] = 12;
                   return b;
                 },
                 "field size 12"},
        TBadCase{"fuzzer_esds_descriptor_overrun",
                 [] { return ReadWholeFile(QEL_MP4_CORPUS_DIR "/regress-esds-descriptor-overrun.mp4"); },
                 "a descriptor overruns the decoder configuration"},
        TBadCase{"esds_descriptor_overrun",
                 [] {
                   std::vector<uint8_t> b = Fixture("audio_only.mp4");
                   int64_t at = FindBoxOffset(b, In("stsd/mp4a/esds"));
                   // The box header and the version with flags take 12 bytes, the descriptor's tag
                   // is byte 12 and its length byte 13. 0x7F has the top bit clear, so it is a
                   // complete one-byte length of 127.
                   b[size_t(at) + 12 + 1] = 0x7F;  // the ES descriptor's length
                   return b;
                 },
                 "esds"}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST(Mp4Reader, MissingFileAndFolderFailWithAMessage) {
  TempDir dir;
  for (std::string path : {dir.File("missing.mp4"), dir.Path()}) {
    // Created anew for each path, so a message about the first cannot satisfy the check for the
    // second.
    Mp4Messages messages;
    EXPECT_FALSE(Open(path));
    EXPECT_FALSE(messages.Take().empty()) << path;
  }
}

TEST(Mp4Reader, UnknownTrackAndSampleIdsGiveNeutralResultsAndAnError) {
  TMp4Ptr f = Open(FixturePath("basic.mp4"));
  ASSERT_TRUE(f);
  Mp4Messages messages;
  // Ids 3 and 0 lie on either side of the two tracks. Sample 61 below is just past the end of the
  // video track, and sample 0 just before its start.
  EXPECT_EQ(Mp4GetTrackType(f.get(), 3), nullptr);
  EXPECT_EQ(Mp4GetTrackType(f.get(), 0), nullptr);
  EXPECT_EQ(Mp4GetSampleSize(f.get(), 1, 0), 0u);
  EXPECT_EQ(Mp4GetSampleFileOffset(f.get(), 1, 61), 0u);
  EXPECT_FALSE(Mp4GetSampleSync(f.get(), 1, 1000));
  // Filled beforehand to show that a failed read empties the vector.
  std::vector<uint8_t> data{1, 2, 3};
  EXPECT_FALSE(Mp4ReadSample(f.get(), 1, 61, data));
  EXPECT_TRUE(data.empty());
  // The odd start value shows that a failed property lookup leaves the output alone.
  uint64_t v = 7;
  EXPECT_FALSE(Mp4GetTrackIntegerProperty(f.get(), 1, "mdia.minf.stbl.stsd.mp4a.channels", &v));  // video track
  EXPECT_FALSE(Mp4GetTrackIntegerProperty(f.get(), 2, "no.such.property", &v));
  EXPECT_EQ(v, 7u);
  // One message for each of the eight calls above; a new failing call there changes this number.
  EXPECT_EQ(messages.Take().size(), 8u);
  // A null handle is neutral and silent.
  EXPECT_EQ(Mp4GetNumberOfTracks(nullptr), 0u);
  EXPECT_EQ(Mp4GetSampleTime(nullptr, 1, 1), 0u);
  EXPECT_FALSE(Mp4TrackHasStssBox(nullptr, 1));
  EXPECT_TRUE(messages.Take().empty());
}

TEST(Mp4Reader, ReadIntoABufferTooSmallFails) {
  TMp4Ptr f = Open(FixturePath("basic.mp4"));
  ASSERT_TRUE(f);
  uint32_t size = Mp4GetSampleSize(f.get(), 1, 1);
  std::vector<uint8_t> buf(size);
  // Starts at a value that no path should leave behind, so the 0 after the failure must have been
  // written by the call.
  uint32_t got = 99;
  // Only the stated capacity is short by one; the buffer itself has room for the whole sample.
  EXPECT_FALSE(Mp4ReadSampleInto(f.get(), 1, 1, buf.data(), size - 1, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(Mp4ReadSampleInto(f.get(), 1, 1, buf.data(), size, &got));
  EXPECT_EQ(got, size);
}

// A sample that the file no longer holds in full is not returned with an unread tail.
TEST(Mp4Reader, ShortReadAfterTheFileShrankFails) {
  TempDir dir;
  std::string path = dir.File("shrinking.mp4");
  std::vector<uint8_t> bytes = Fixture("faststart.mp4");
  ASSERT_TRUE(WriteWholeFile(path, bytes.data(), bytes.size()));
  // Opened while the file is still complete, so the handle keeps sample positions that the file no
  // longer satisfies after the cut.
  TMp4Ptr f = Open(path);
  ASSERT_TRUE(f);
  uint32_t last = Mp4GetTrackNumberOfSamples(f.get(), 1);
  uint64_t end = Mp4GetSampleFileOffset(f.get(), 1, last) + Mp4GetSampleSize(f.get(), 1, last);
  // Removes the last 10 bytes of the sample: the read can begin but not finish. The faststart
  // layout keeps the moov ahead of the cut.
  ASSERT_EQ(truncate(path.c_str(), off_t(end - 10)), 0);
  Mp4Messages messages;
  std::vector<uint8_t> data;
  EXPECT_FALSE(Mp4ReadSample(f.get(), 1, last, data));
  EXPECT_TRUE(data.empty());
  EXPECT_NE(messages.Joined().find("read"), std::string::npos);
}

TEST(Mp4Reader, VerbosityChoosesTheMessages) {
  TempDir dir;
  std::string path = dir.File("bad.mp4");
  std::vector<uint8_t> bytes = Truncated("basic.mp4", 0.5);
  ASSERT_TRUE(WriteWholeFile(path, bytes.data(), bytes.size()));
  {
    Mp4Messages messages;
    // Verbosity 0 silences the message but not the failure; the handle is still null.
    EXPECT_FALSE(Open(path, 0));
    EXPECT_TRUE(messages.Take().empty());
  }
  {
    Mp4Messages messages;
    // A good file here, since the full verbosity also reports the boxes met while reading, at
    // level 3 instead of the 1 that errors carry.
    TMp4Ptr f = Open(FixturePath("faststart.mp4"), MP4_VERBOSE_ALL);
    ASSERT_TRUE(f);
    std::string text = messages.Joined();
    EXPECT_NE(text.find("3 mp4: box 'stsz' in 'stbl'"), std::string::npos) << text;
  }
}
