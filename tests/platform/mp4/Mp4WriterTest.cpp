// The write side: copies of the fixtures checked against ffmpeg's and our own reading of the
// source, the chunk layout, the 64-bit forms, failed writes and refused arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>

#include "platform/mp4/Mp4File.h"
#include "platform/mp4/Mp4FileInternal.h"  // the chunk caps
#include "tests/platform/mp4/Mp4TestTools.h"
#include "tests/support/Fixtures.h"

using namespace qeltest;

namespace {

// Errors and warnings are still reported under this mask, which the refused-argument cases depend
// on; only a mask of 0 silences a handle.
constexpr uint32_t kQuiet = MP4_VERBOSE_ERROR | MP4_VERBOSE_WARNING;

// Returns the output path on success and an empty string on failure, so a source builder can pass
// the result straight on and the test needs just one emptiness check. The output path is quoted
// here; args goes to the command as it is, so the caller quotes any paths in it.
std::string Ffmpeg(const std::string& args, const std::string& out) {
  int rc = RunCommand("ffmpeg -hide_banner -loglevel error -y " + args + " '" + out + "'");
  return rc == 0 ? out : std::string();
}

// Source runs inside the test body, not while the cases are registered, so a case can build its
// input with ffmpeg in that test's own temporary folder.
struct TCopyCase {
  const char* szName;
  std::function<std::string(const TempDir&)> Source;
  // Track ids start at 1. {2, 1} means that source track 2 becomes track 1 of the copy and source
  // track 1 becomes track 2.
  std::vector<TMp4TrackId> Order;  // source tracks in the order they are cloned
};
// GoogleTest finds this overload by argument type and prints the case name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const TCopyCase& c, std::ostream* os) { *os << c.szName; }

std::string Fixture(const char* name) { return FixturePath(name); }

// Rounds up: 2001 / 1000 gives (2001 + 999) / 1000 = 3, while 2000 / 1000 stays 2. The dividend
// has 128 bits because a duration multiplied by 1000 may not fit 64. b must not be 0, and the
// quotient has to fit 64 bits.
uint64_t CeilDiv(unsigned __int128 a, uint64_t b) { return uint64_t((a + b - 1) / b); }

// Joins two 32-bit words, the high one first, as the 64-bit fields of version 1 boxes store them.
uint64_t U64At(const std::vector<uint8_t>& b, size_t at) { return uint64_t(GetU32(b, at)) << 32 | GetU32(b, at + 4); }

// Everything ffmpeg, ffprobe and our reader see of the copy's track k is what they see of the
// source's track order[k].
void ExpectCopyOf(const std::string& src, const std::string& out, const std::vector<TMp4TrackId>& order) {
  // Both files are read with edit lists ignored. A copy has no edit list, so the source's
  // timestamps must be the raw ones too or the two could not be equal.
  TFrameMd5 a, b;
  ASSERT_TRUE(RunFrameMd5(src, true, a));
  ASSERT_TRUE(RunFrameMd5(out, true, b));
  ASSERT_EQ(b.size(), order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    SCOPED_TRACE("output stream " + std::to_string(k));
    // ffmpeg counts streams from 0 and order holds ids from 1, so the source's ids must run 1, 2,
    // 3 in stream order. With order {2, 1}, output stream 0 is held against source stream 1. A
    // stream missing from the source gives an empty entry here and shows up as a difference.
    const TFrameMd5Stream& s = a[int(order[k] - 1)];
    EXPECT_EQ(b[int(k)].Header, s.Header);
    EXPECT_EQ(b[int(k)].Packets, s.Packets);
  }
  TProbe pa, pb;
  ASSERT_TRUE(RunProbe(src, pa));
  ASSERT_TRUE(RunProbe(out, pb));
  for (size_t k = 0; k < order.size(); ++k) {
    // Packets are matched per stream in decode order, because the copy may interleave the tracks
    // differently from the source. File positions are left out of the comparison for the same
    // reason.
    std::vector<TProbePacket> x = pa.Of(int(order[k] - 1)), y = pb.Of(int(k));
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(y[i].ui64Duration, x[i].ui64Duration) << "stream " << k << " packet " << i;
      ASSERT_EQ(y[i].i64Dts, x[i].i64Dts) << "stream " << k << " packet " << i;
      ASSERT_EQ(y[i].i64Pts, x[i].i64Pts) << "stream " << k << " packet " << i;
      ASSERT_EQ(y[i].bKey, x[i].bKey) << "stream " << k << " packet " << i;
    }
  }

  TMp4Ptr in = OpenMp4(src), copy = OpenMp4(out);
  ASSERT_TRUE(in);
  ASSERT_TRUE(copy);
  ASSERT_EQ(Mp4GetNumberOfTracks(copy.get()), order.size());
  // The expected tkhd and mvhd durations further down are worked out with this 1000, so the two
  // have to change together.
  EXPECT_EQ(Mp4GetTimeScale(copy.get()), 1000u);
  uint64_t movieDuration = 0;
  std::vector<TBoxNode> sb, ob;
  ASSERT_TRUE(ParseBoxes(ReadWholeFile(src), sb));
  ASSERT_TRUE(ParseBoxes(ReadWholeFile(out), ob));
  for (size_t k = 0; k < order.size(); ++k) {
    const TMp4TrackId from = order[k], to = TMp4TrackId(k + 1);
    SCOPED_TRACE("track " + std::to_string(to));
    EXPECT_STREQ(Mp4GetTrackType(copy.get(), to), Mp4GetTrackType(in.get(), from));
    EXPECT_STREQ(Mp4GetTrackMediaDataName(copy.get(), to), Mp4GetTrackMediaDataName(in.get(), from));
    EXPECT_EQ(Mp4GetTrackTimeScale(copy.get(), to), Mp4GetTrackTimeScale(in.get(), from));
    const uint32_t n = Mp4GetTrackNumberOfSamples(in.get(), from);
    ASSERT_EQ(Mp4GetTrackNumberOfSamples(copy.get(), to), n);
    uint64_t sum = 0;
    std::vector<uint8_t> x, y;
    // Sample ids start at 1 and include n. The ASSERTs in this loop stop at the first sample that
    // differs, so one shifted table does not produce a message for every sample after it.
    for (TMp4SampleId s = 1; s <= n; ++s) {
      ASSERT_EQ(Mp4GetSampleTime(copy.get(), to, s), Mp4GetSampleTime(in.get(), from, s)) << s;
      ASSERT_EQ(Mp4GetSampleDuration(copy.get(), to, s), Mp4GetSampleDuration(in.get(), from, s)) << s;
      ASSERT_EQ(Mp4GetSampleRenderingOffset(copy.get(), to, s), Mp4GetSampleRenderingOffset(in.get(), from, s)) << s;
      ASSERT_EQ(Mp4GetSampleSync(copy.get(), to, s), Mp4GetSampleSync(in.get(), from, s)) << s;
      ASSERT_TRUE(Mp4ReadSample(in.get(), from, s, x));
      ASSERT_TRUE(Mp4ReadSample(copy.get(), to, s, y));
      ASSERT_EQ(x, y) << s;
      sum += Mp4GetSampleDuration(in.get(), from, s);
    }
    EXPECT_EQ(Mp4TrackHasStssBox(copy.get(), to), Mp4TrackHasStssBox(in.get(), from));
    // The expected duration is the sum of the sample durations, not the duration the source
    // declares, which need not agree with its samples.
    EXPECT_EQ(Mp4GetTrackDuration(copy.get(), to), sum);
    uint64_t id = 0;
    ASSERT_TRUE(Mp4GetTrackIntegerProperty(copy.get(), to, "tkhd.trackId", &id));
    EXPECT_EQ(id, to);

    // The boxes a clone copies are the source's, byte for byte; there is no edit list.
    TBoxNode* st = FindBox(sb, "moov/trak", int(from - 1));
    TBoxNode* ot = FindBox(ob, "moov/trak", int(k));
    ASSERT_NE(st, nullptr);
    ASSERT_NE(ot, nullptr);
    // A video track carries vmhd and an audio track smhd, so one of the two is normally absent.
    // Absence only has to agree between source and copy, and bytes are compared when the box is
    // there.
    for (const char* path :
         {"mdia/hdlr", "mdia/minf/dinf", "mdia/minf/stbl/stsd", "mdia/minf/vmhd", "mdia/minf/smhd"}) {
      TBoxNode* x = FindBox(st->Children, path);
      TBoxNode* y = FindBox(ot->Children, path);
      ASSERT_EQ(x == nullptr, y == nullptr) << path;
      if (x) {
        EXPECT_EQ(SerializeBoxes({*x}), SerializeBoxes({*y})) << path;
      }
    }
    EXPECT_EQ(FindBox(ot->Children, "edts"), nullptr);
    // tkhd: the duration in the movie time scale, rounded up.
    TBoxNode* tkhd = FindBox(ot->Children, "tkhd");
    ASSERT_NE(tkhd, nullptr);
    // The offset 20 used below is right for version 0 only: version and flags, two times, the
    // track id and a reserved word, four bytes each, come before the duration.
    ASSERT_EQ(tkhd->Prefix[0], 0);
    // With 25601 units at a time scale of 12800, 25601 * 1000 / 12800 is 2000.08, so 2001 is
    // expected. The cast comes before the multiplication so that the product is formed in 128
    // bits.
    const uint64_t expected = CeilDiv((unsigned __int128)sum * 1000, Mp4GetTrackTimeScale(in.get(), from));
    EXPECT_EQ(GetU32(tkhd->Prefix, 20), expected);
    movieDuration = std::max(movieDuration, expected);
  }
  // The movie lasts as long as its longest track, taken after each track's duration has been
  // rounded up.
  EXPECT_EQ(Mp4GetDuration(copy.get()), movieDuration);
  TBoxNode* mvhd = FindBox(ob, "moov/mvhd");
  ASSERT_NE(mvhd, nullptr);
  // A version 0 mvhd has a payload of exactly 100 bytes, with next_track_ID in the last four,
  // which is why it is read at 96. Ids are given from 1 without gaps, so the next one is the track
  // count plus 1.
  ASSERT_EQ(mvhd->Prefix.size(), 100u);
  EXPECT_EQ(GetU32(mvhd->Prefix, 96), order.size() + 1);  // next_track_ID
  std::vector<std::string> top = TopLevelBoxes(out);      // the free box goes into a 64-bit mdat header
  // Either layout passes here because this check also serves the lowered-limit copies, where the
  // mdat has a 64-bit header and no free box comes before it. The limit test itself pins which
  // layout belongs to which case.
  if (top.size() == 4 && top[1] == "free") top.erase(top.begin() + 1);
  EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "mdat", "moov"}));
}

class Mp4CopyTest : public ::testing::TestWithParam<TCopyCase> {};

TEST_P(Mp4CopyTest, CopyOfEverySampleMatchesTheSource) {
  const TCopyCase& c = GetParam();
  TempDir dir;
  std::string src = c.Source(dir);
  ASSERT_FALSE(src.empty());
  std::string out = dir.File("copy.mp4");
  // Capturing starts before the copy, and the text is checked before ExpectCopyOf opens more
  // files, so a warning reported here comes from the copy itself.
  Mp4Messages messages;
  TCopyResult r = CopyMovie(src, out, c.Order);
  EXPECT_TRUE(r.bAllWritten);
  EXPECT_TRUE(r.bComplete);
  EXPECT_EQ(messages.Joined(), "");
  std::vector<TMp4TrackId> ids;
  for (size_t k = 0; k < c.Order.size(); ++k) ids.push_back(TMp4TrackId(k + 1));
  EXPECT_EQ(r.Ids, ids);  // given by the destination, whatever the source's ids
  ExpectCopyOf(src, out, c.Order);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Mp4CopyTest,
    ::testing::Values(TCopyCase{"basic", [](const TempDir&) { return Fixture("basic.mp4"); }, {1, 2}},
                      TCopyCase{"audio_cloned_first", [](const TempDir&) { return Fixture("basic.mp4"); }, {2, 1}},
                      TCopyCase{"video_as_track_2",
                                [](const TempDir& d) {
                                  // Remuxing with the audio mapped first makes the video track 2
                                  // of the source. The order {2, 1} then clones the video first,
                                  // so both ids change on the way.
                                  return Ffmpeg("-i '" + Fixture("basic.mp4") + "' -map 0:a -map 0:v -c copy",
                                                d.File("v2.mp4"));
                                },
                                {2, 1}},
                      TCopyCase{"video_only", [](const TempDir&) { return Fixture("video_only.mp4"); }, {1}},
                      TCopyCase{"audio_only", [](const TempDir&) { return Fixture("audio_only.mp4"); }, {1}},
                      TCopyCase{"all_key_frames_no_stss", [](const TempDir&) { return Fixture("intra.mp4"); }, {1, 2}},
                      TCopyCase{"mono48", [](const TempDir&) { return Fixture("mono48.mp4"); }, {1, 2}},
                      TCopyCase{"three_tracks", [](const TempDir&) { return Fixture("three_tracks.mp4"); }, {1, 2, 3}},
                      TCopyCase{"hd1080", [](const TempDir&) { return Fixture("hd1080.mp4"); }, {1, 2}},
                      TCopyCase{"b_frames_with_ctts",
                                [](const TempDir& d) {
                                  // The ultrafast preset turns B-frames off, so -bf 2 has to ask
                                  // for them; they make presentation order differ from decode
                                  // order and so need rendering offsets. At 25 frames a second for
                                  // 2 seconds, -g 12 also gives several key frames among the 50
                                  // frames, so the sync flags are put to use.
                                  return Ffmpeg(
                                      "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
                                      "sine=frequency=300:sample_rate=22050:duration=2 -c:v libx264 -preset ultrafast "
                                      "-bf 2 -g 12 -c:a aac -shortest",
                                      d.File("bframes.mp4"));
                                },
                                {1, 2}}),
    [](const auto& info) { return std::string(info.param.szName); });

// A copy of a copy is the same file: nothing depends on where the samples came from.
TEST(Mp4Writer, CopyOfACopyIsIdentical) {
  TempDir dir;
  ASSERT_TRUE(CopyMovie(Fixture("basic.mp4"), dir.File("a.mp4"), {1, 2}).bComplete);
  ASSERT_TRUE(CopyMovie(dir.File("a.mp4"), dir.File("b.mp4"), {1, 2}).bComplete);
  // Equal bytes also require that the writer puts nothing into the headers that changes from run
  // to run, such as the current time.
  EXPECT_EQ(ReadWholeFile(dir.File("a.mp4")), ReadWholeFile(dir.File("b.mp4")));
}

// A run of one track's samples is one chunk, until the sample or byte cap starts the next.
TEST(Mp4Writer, RunsOfOneTrackBecomeCappedChunks) {
  TempDir dir;
  TMp4Ptr src = OpenMp4(Fixture("basic.mp4"));
  ASSERT_TRUE(src);
  std::string path = dir.File("chunks.mp4");
  // A plain handle, not a TMp4Ptr, because the answer of Mp4Close is checked and the smart
  // pointer's deleter drops it.
  TMp4FileHandle w = Mp4Create(path.c_str(), kQuiet);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(Mp4CloneTrack(w, src.get(), 1), 1u);
  ASSERT_EQ(Mp4CloneTrack(w, src.get(), 2), 2u);
  // The fixed seed makes the bytes repeatable, and random contents make a sample read from the
  // wrong place differ from the expected one.
  std::mt19937 rng(7);
  std::vector<std::pair<TMp4TrackId, std::vector<uint8_t>>> written;
  // Writes count samples of one size to one track and keeps each in written, in write order. The
  // checks after the close rely on that order to follow the samples through the file.
  auto put = [&](TMp4TrackId id, int count, size_t size) {
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> b(size);
      for (auto& x : b) x = uint8_t(rng());
      ASSERT_TRUE(Mp4WriteSample(w, id, b.data(), uint32_t(b.size()), 512, 0, true));
      written.emplace_back(id, std::move(b));
    }
  };
  // At three quarters of the byte cap, one such sample still fits a chunk beside a few small ones,
  // but two make one and a half caps and cannot share a chunk.
  const uint64_t big = qelmp4::kMaxChunkBytes * 3 / 4;
  put(1, 3, 100);
  put(2, 2, 50);
  put(1, int(qelmp4::kMaxChunkSamples) + 5, 10);
  put(1, 2, size_t(big));  // the first joins the 5 small ones, the second passes the byte cap
  // The samples can be read back from the handle being written.
  std::vector<uint8_t> back;
  // written is indexed from 0 in write order and track 1 wrote the first three samples, so its
  // sample 2 is written[1].
  ASSERT_TRUE(Mp4ReadSample(w, 1, 2, back));
  EXPECT_EQ(back, written[1].second);
  EXPECT_EQ(Mp4GetTrackNumberOfSamples(w, 2), 2u);
  ASSERT_TRUE(Mp4Close(w));

  std::vector<TBoxNode> boxes;
  ASSERT_TRUE(ParseBoxes(ReadWholeFile(path), boxes));
  const uint32_t cap = qelmp4::kMaxChunkSamples;
  // Track 1: the 3 samples end when track 2 takes over; of the next cap + 5, cap fill a chunk and
  // 5 start another; the first big sample joins those 5 to make 6, and the second stands alone.
  // Track 2 wrote a single run of 2. This assumes that cap samples of 10 bytes stay under the byte
  // cap.
  const std::vector<std::vector<uint32_t>> want = {{3, cap, 6, 1}, {2}};
  TMp4Ptr f = OpenMp4(path);
  ASSERT_TRUE(f);
  for (TMp4TrackId id : {1u, 2u}) {
    TBoxNode* stbl = FindBox(boxes, "moov/trak/mdia/minf/stbl", int(id - 1));
    ASSERT_NE(stbl, nullptr);
    EXPECT_EQ(SamplesPerChunk(*stbl), want[id - 1]) << "track " << id;
    std::vector<uint64_t> offsets = ChunkOffsets(*stbl);
    TMp4SampleId first = 1;
    // first is the id of the sample that opens chunk c; for track 1 it goes 1, 4, 4 + cap, 10 +
    // cap. The loop is bounded by both lists, so a wrong chunk count, already reported above, does
    // not index past either one.
    for (size_t c = 0; c < offsets.size() && c < want[id - 1].size(); ++c) {
      EXPECT_EQ(offsets[c], Mp4GetSampleFileOffset(f.get(), id, first));
      first += want[id - 1][c];
    }
  }
  // The next sample id to read for each track, since written mixes the two tracks.
  std::vector<TMp4SampleId> next = {1, 1};
  uint64_t previousEnd = 0;
  for (auto& [id, bytes] : written) {  // one mdat in write order
    TMp4SampleId s = next[id - 1]++;
    ASSERT_TRUE(Mp4ReadSample(f.get(), id, s, back));
    ASSERT_EQ(back, bytes);
    // Zero stands for no sample yet; no real end can be 0, as the ftyp box comes before the data.
    // From then on each sample must start where the previous one stopped, with no gap even where
    // the chunk or track changes.
    if (previousEnd) {
      ASSERT_EQ(Mp4GetSampleFileOffset(f.get(), id, s), previousEnd);
    }
    previousEnd = Mp4GetSampleFileOffset(f.get(), id, s) + bytes.size();
  }
}

// Durations past 32 bits take version 1 of mdhd, tkhd and mvhd (ffmpeg reads stts deltas as
// signed, so the samples are INT32_MAX long); negative composition offsets
// version 1 of ctts. Both read back through ffprobe and our reader.
TEST(Mp4Writer, LongDurationsAndNegativeOffsetsUseVersion1Boxes) {
  TempDir dir;
  TMp4Ptr src = OpenMp4(Fixture("video_only.mp4"));
  ASSERT_TRUE(src);
  const uint32_t scale = Mp4GetTrackTimeScale(src.get(), 1);
  std::string path = dir.File("long.mp4");
  TMp4FileHandle w = Mp4Create(path.c_str(), kQuiet);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(Mp4CloneTrack(w, src.get(), 1), 1u);
  // Indexed by s % 4 from sample 1, so the offsets run -7, 3, -1, 0 and repeat. The lowest, -7,
  // already applies to the first sample.
  const int32_t offsets[] = {0, -7, 3, -1};
  // 40 samples of INT32_MAX units, turned into a time scale of 1000, exceed 32 bits only while the
  // track's scale is below about 20000. The ASSERT on movie guards this if the fixture changes.
  // The fixture must also hold at least 40 samples.
  const uint32_t n = 40;
  std::vector<uint8_t> data;
  for (TMp4SampleId s = 1; s <= n; ++s) {
    ASSERT_TRUE(Mp4ReadSample(src.get(), 1, s, data));
    ASSERT_TRUE(Mp4WriteSample(w, 1, data.data(), uint32_t(data.size()), INT32_MAX, offsets[s % 4], s == 1));
  }
  ASSERT_TRUE(Mp4Close(w));
  const uint64_t total = uint64_t(INT32_MAX) * n;
  const uint64_t movie = CeilDiv((unsigned __int128)total * 1000, scale);
  ASSERT_GT(movie, uint64_t(UINT32_MAX));

  std::vector<TBoxNode> boxes;
  ASSERT_TRUE(ParseBoxes(ReadWholeFile(path), boxes));
  for (const char* box : {"moov/mvhd", "moov/trak/tkhd", "moov/trak/mdia/mdhd", "moov/trak/mdia/minf/stbl/ctts"}) {
    TBoxNode* b = FindBox(boxes, box);
    ASSERT_NE(b, nullptr) << box;
    // The first payload byte of these boxes is their version.
    EXPECT_EQ(b->Prefix[0], 1) << box;
  }
  // Version 1 widens the two times to 8 bytes each, which puts the duration at 4 + 8 + 8 + 4 = 24
  // in mvhd. In tkhd the track id and a reserved word follow the times, so it is at 28.
  EXPECT_EQ(U64At(FindBox(boxes, "moov/mvhd")->Prefix, 24), movie);
  EXPECT_EQ(U64At(FindBox(boxes, "moov/trak/tkhd")->Prefix, 28), movie);

  TMp4Ptr f = OpenMp4(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(Mp4GetTrackDuration(f.get(), 1), total);
  EXPECT_EQ(Mp4GetDuration(f.get()), movie);
  TProbe probe;
  ASSERT_TRUE(RunProbe(path, probe));
  EXPECT_EQ(uint64_t(probe.Streams[0].Int("duration_ts")), total);
  std::vector<TProbePacket> packets = probe.Of(0);
  ASSERT_EQ(packets.size(), n);
  for (TMp4SampleId s = 1; s <= n; ++s) {
    EXPECT_EQ(Mp4GetSampleRenderingOffset(f.get(), 1, s), offsets[s % 4]);
    // ffmpeg moves decode times back by the most negative offset, so that none follows its
    // presentation time.
    EXPECT_EQ(packets[s - 1].i64Dts, int64_t(INT32_MAX) * (s - 1) - 7);
    // Presentation times are not moved. Sample 1 has both times at -7; sample 2 decodes at
    // INT32_MAX - 7 and is presented at INT32_MAX + 3.
    EXPECT_EQ(packets[s - 1].i64Pts, int64_t(INT32_MAX) * (s - 1) + offsets[s % 4]);
  }
}

// Chunk offsets past the limit take co64 and an mdat past it a 64-bit size; the samples stay
// where they are. The limit is lowered instead of writing 4 GiB.
struct TLimitCase {
  const char* szName;
  // From the largest chunk offset of either track (the later and the earlier one to end) and
  // the mdat size of a copy at the default limit.
  std::function<uint64_t(uint64_t laterEnd, uint64_t earlierEnd, uint64_t mdatSize)> Limit;
  // The forms expected at the limit: co64 for the track whose last chunk lies further into the
  // file, co64 for the other track, and a 64-bit mdat size.
  bool bLaterCo64, bEarlierCo64, bLargeMdat;
};
void PrintTo(const TLimitCase& c, std::ostream* os) { *os << c.szName; }

class Mp4LimitTest : public ::testing::TestWithParam<TLimitCase> {};

TEST_P(Mp4LimitTest, WideFormsPastTheLimit) {
  const TLimitCase& c = GetParam();
  TempDir dir;
  const std::string src = Fixture("basic.mp4");
  // This copy at the default limit supplies the sizes the limits are derived from, and the chunk
  // offsets the wide copy must reproduce.
  ASSERT_TRUE(CopyMovie(src, dir.File("plain.mp4"), {1, 2}).bComplete);
  std::vector<TBoxNode> plain;
  ASSERT_TRUE(ParseBoxes(ReadWholeFile(dir.File("plain.mp4")), plain));
  auto maxOffset = [&](int t) {
    std::vector<uint64_t> o = ChunkOffsets(*FindBox(plain, "moov/trak/mdia/minf/stbl", t));
    return *std::max_element(o.begin(), o.end());
  };
  // The size of the whole box: the payload plus the 8 bytes of a header with a 32-bit size.
  const uint64_t mdatSize = FindBox(plain, "mdat")->Prefix.size() + 8;
  // Which track ends later depends on the fixture's interleaving, so it is measured. The
  // expectations are then put back in track order through co64[later] and co64[1 - later].
  const int later = maxOffset(0) > maxOffset(1) ? 0 : 1;
  const uint64_t limit = c.Limit(maxOffset(later), maxOffset(1 - later), mdatSize);
  std::string out = dir.File("wide.mp4");
  {
    // The scope covers the whole copy, its close included, and restores the limit before anything
    // is read back.
    ScopedLargeLimit scoped(limit);
    TCopyResult r = CopyMovie(src, out, {1, 2});
    ASSERT_TRUE(r.bAllWritten && r.bComplete);
  }
  std::vector<TBoxNode> boxes;
  ASSERT_TRUE(ParseBoxes(ReadWholeFile(out), boxes));
  bool co64[2];
  co64[later] = c.bLaterCo64;
  co64[1 - later] = c.bEarlierCo64;
  for (int t = 0; t < 2; ++t) {
    TBoxNode* stbl = FindBox(boxes, "moov/trak/mdia/minf/stbl", t);
    ASSERT_NE(stbl, nullptr);
    EXPECT_EQ(FindBox(stbl->Children, "co64") != nullptr, co64[t]) << "track " << t + 1;
    EXPECT_EQ(FindBox(stbl->Children, "stco") != nullptr, !co64[t]) << "track " << t + 1;
    // The offsets stay equal because a 64-bit size makes the mdat header 16 bytes instead of 8,
    // and the extra 8 are the room of the free box that stood before it.
    EXPECT_EQ(ChunkOffsets(*stbl), ChunkOffsets(*FindBox(plain, "moov/trak/mdia/minf/stbl", t)));
  }
  TBoxNode* mdat = FindBox(boxes, "mdat");
  ASSERT_NE(mdat, nullptr);
  EXPECT_EQ(mdat->bLargeSize, c.bLargeMdat);
  const std::vector<std::string> top = c.bLargeMdat ? std::vector<std::string>{"ftyp", "mdat", "moov"}
                                                    : std::vector<std::string>{"ftyp", "free", "mdat", "moov"};
  EXPECT_EQ(TopLevelBoxes(out), top);
  ExpectCopyOf(src, out, {1, 2});
}

// The limits sit right at the edges. A limit equal to the mdat size keeps every narrow form, and
// one less widens only the mdat. One less than the later track's largest offset widens that table
// but leaves the other, whose offsets are lower. At 1000 both tables are past it, provided each
// track has a chunk beyond byte 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mp4LimitTest,
    ::testing::Values(TLimitCase{"all_within", [](uint64_t, uint64_t, uint64_t m) { return m; }, false, false, false},
                      TLimitCase{"mdat_only", [](uint64_t, uint64_t, uint64_t m) { return m - 1; }, false, false, true},
                      TLimitCase{"one_table", [](uint64_t later, uint64_t, uint64_t) { return later - 1; }, true, false,
                                 true},
                      TLimitCase{"everything", [](uint64_t, uint64_t, uint64_t) { return 1000; }, true, true, true}),
    [](const auto& info) { return std::string(info.param.szName); });

// ---- failures

struct TFullCase {
  const char* szName;
  // moovOffset is where the moov starts in a complete copy, that is, the number of bytes written
  // before it.
  std::function<uint64_t(uint64_t moovOffset)> Limit;
  bool bSamplesWritten;  // every sample was accepted; the moov is what does not fit
};
void PrintTo(const TFullCase& c, std::ostream* os) { *os << c.szName; }

class Mp4FullDiskTest : public ::testing::TestWithParam<TFullCase> {};

TEST_P(Mp4FullDiskTest, CloseReportsTheFileIncomplete) {
  const TFullCase& c = GetParam();
  TempDir dir;
  const std::string src = Fixture("hd1080.mp4");
  ASSERT_TRUE(CopyMovie(src, dir.File("whole.mp4"), {1, 2}).bComplete);
  const int64_t moov = FindBoxOffset(ReadWholeFile(dir.File("whole.mp4")), "moov");
  ASSERT_GT(moov, 0);
  const std::string out = dir.File("full.mp4");
  // The copy runs in a child process, so its result can only come back through the exit code: bit
  // 0 for all samples written, bit 1 for a complete file. The values 0 to 3 cannot be mistaken for
  // the helper's own 100 or -1.
  int code = RunWithFileSizeLimit(c.Limit(uint64_t(moov)), [&] {
    TCopyResult r = CopyMovie(src, out, {1, 2});
    return (r.bAllWritten ? 1 : 0) | (r.bComplete ? 2 : 0);
  });
  ASSERT_GE(code, 0);
  ASSERT_NE(code, 100);
  EXPECT_EQ((code & 1) != 0, c.bSamplesWritten);
  EXPECT_EQ(code & 2, 0) << "close reported an incomplete file as complete";
}

// With the moov at byte 900000 the limits would be 300000, which stops the copy among the samples,
// and 900020, which lets all of them in and cuts the moov after 20 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, Mp4FullDiskTest,
                         ::testing::Values(TFullCase{"during_the_samples", [](uint64_t moov) { return moov / 3; },
                                                     false},
                                           TFullCase{"during_the_moov", [](uint64_t moov) { return moov + 20; }, true}),
                         [](const auto& info) { return std::string(info.param.szName); });

// Later samples are refused once a write has failed.
TEST(Mp4Writer, WritesAfterAFailureAreRefused) {
  TempDir dir;
  const std::string src = Fixture("hd1080.mp4");
  const std::string out = dir.File("full.mp4");
  // Each early return has its own code, so the value in a failed EXPECT_EQ names the step that
  // went wrong. The limit has to be smaller than the fixture's first track, or no write fails and
  // the child returns 13.
  int code = RunWithFileSizeLimit(100000, [&] {
    TMp4Ptr in = OpenMp4(src);
    TMp4FileHandle w = Mp4Create(out.c_str(), kQuiet);
    if (!in || !w || Mp4CloneTrack(w, in.get(), 1) != 1) return 10;
    std::vector<uint8_t> data;
    int failedAt = 0;
    for (TMp4SampleId s = 1; s <= Mp4GetTrackNumberOfSamples(in.get(), 1); ++s) {
      if (!Mp4ReadSample(in.get(), 1, s, data)) return 11;
      bool ok = Mp4WriteSample(w, 1, data.data(), uint32_t(data.size()), 512, 0, true);
      // Keeps the first refusal only. The loop goes on after it on purpose: a later, smaller
      // sample might still fit under the limit, and taking it would leave a hole in the track.
      if (!ok && failedAt == 0) failedAt = int(s);
      if (ok && failedAt != 0) return 12;  // accepted after a failure
    }
    if (failedAt == 0) return 13;
    // Success here means that Mp4Close returns false; a true answer for this truncated file is
    // reported as 14.
    return Mp4Close(w) ? 14 : 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(Mp4Writer, UnwritableDeviceIsIncomplete) {
  // /dev/full can be opened, but writes to it fail for lack of space. It does not exist on every
  // system, hence the skip.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Mp4Messages messages;
  TCopyResult r = CopyMovie(Fixture("basic.mp4"), "/dev/full", {1, 2});
  EXPECT_FALSE(r.bComplete);
  EXPECT_NE(messages.Joined().find("incomplete"), std::string::npos);
}

// ---- refused arguments: each call gives the neutral result and an error, and a file being
// written stays complete with the samples that were accepted.
struct TWriteEnv {
  TempDir Dir;
  TMp4Ptr Src;
  // Closed by the test itself, which has to see what Mp4Close answers.
  TMp4FileHandle hOut = nullptr;
  std::vector<uint8_t> Data{1, 2, 3, 4, 5};
};

struct TRefusedCase {
  const char* szName;
  std::function<bool(TWriteEnv&)> Refused;  // true when the call was refused
  // Has to occur somewhere in the captured text, so it can be just the telling part of the
  // message.
  const char* szMessage;
};
void PrintTo(const TRefusedCase& c, std::ostream* os) { *os << c.szName; }

class Mp4RefusedTest : public ::testing::TestWithParam<TRefusedCase> {};

// The refused call is placed between two accepted writes, one to each track. This shows that a bad
// argument, unlike a failed write, neither stops later samples nor spoils the close, and the final
// counts of 1 and 1 show that nothing from the refused call was stored.
TEST_P(Mp4RefusedTest, RefusedWithAMessage) {
  const TRefusedCase& c = GetParam();
  TWriteEnv env;
  env.Src = OpenMp4(Fixture("basic.mp4"));
  ASSERT_TRUE(env.Src);
  const std::string out = env.Dir.File("out.mp4");
  env.hOut = Mp4Create(out.c_str(), kQuiet);
  ASSERT_NE(env.hOut, nullptr);
  ASSERT_EQ(Mp4CloneTrack(env.hOut, env.Src.get(), 1), 1u);
  ASSERT_EQ(Mp4CloneTrack(env.hOut, env.Src.get(), 2), 2u);
  ASSERT_TRUE(Mp4WriteSample(env.hOut, 1, env.Data.data(), 5, 512, 0, true));
  {
    Mp4Messages messages;
    EXPECT_TRUE(c.Refused(env));
    std::string text = messages.Joined();
    // The leading 1 is the message's level, so the same text reported at another level would not
    // pass.
    EXPECT_NE(text.find(std::string("1 mp4: ")), std::string::npos) << text;
    EXPECT_NE(text.find(c.szMessage), std::string::npos) << text;
  }
  ASSERT_TRUE(Mp4WriteSample(env.hOut, 2, env.Data.data(), 5, 1024, 0, true));
  ASSERT_TRUE(Mp4Close(env.hOut));
  TMp4Ptr f = OpenMp4(out);
  ASSERT_TRUE(f);
  EXPECT_EQ(Mp4GetNumberOfTracks(f.get()), 2u);
  EXPECT_EQ(Mp4GetTrackNumberOfSamples(f.get(), 1), 1u);
  EXPECT_EQ(Mp4GetTrackNumberOfSamples(f.get(), 2), 1u);
}

// Returns true when the write is refused, the reverse of Mp4WriteSample, to fit
// TRefusedCase::Refused. The defaults are acceptable values, so a case changes only the argument
// it is about. Duration and offset are 64 bits wide here so that values just outside 32 bits
// arrive uncut.
bool Write(TWriteEnv& e, TMp4TrackId id, uint64_t duration = 512, int64_t offset = 0) {
  return !Mp4WriteSample(e.hOut, id, e.Data.data(), uint32_t(e.Data.size()), duration, offset, true);
}

// The output has tracks 1 and 2, so 3 is the first id not in use, with 0 and UINT32_MAX as the
// extremes. The numeric limits are probed one step outside: 2^32 for a duration, INT32_MAX + 1 and
// INT32_MIN - 1 for an offset, widened to 64 bits before the step so that the sum itself does not
// overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mp4RefusedTest,
    ::testing::Values(
        TRefusedCase{"create_null_path", [](TWriteEnv&) { return Mp4Create(nullptr, kQuiet) == nullptr; }, "no path"},
        TRefusedCase{"create_empty_path", [](TWriteEnv&) { return Mp4Create("", kQuiet) == nullptr; }, "no path"},
        TRefusedCase{"create_in_missing_folder",
                     [](TWriteEnv& e) { return Mp4Create(e.Dir.File("no/such.mp4").c_str(), kQuiet) == nullptr; },
                     "unable to create the file"},
        TRefusedCase{"create_on_a_folder",
                     [](TWriteEnv& e) { return Mp4Create(e.Dir.Path().c_str(), kQuiet) == nullptr; },
                     "unable to create the file"},
        TRefusedCase{"clone_into_null", [](TWriteEnv& e) { return Mp4CloneTrack(nullptr, e.Src.get(), 1) == 0; },
                     "null file handle"},
        TRefusedCase{"clone_into_a_read_handle",
                     [](TWriteEnv& e) { return Mp4CloneTrack(e.Src.get(), e.Src.get(), 1) == 0; },
                     "opened for reading"},
        TRefusedCase{"clone_from_null", [](TWriteEnv& e) { return Mp4CloneTrack(e.hOut, nullptr, 1) == 0; },
                     "null source handle"},
        TRefusedCase{"clone_track_0", [](TWriteEnv& e) { return Mp4CloneTrack(e.hOut, e.Src.get(), 0) == 0; },
                     "no track with id 0"},
        TRefusedCase{"clone_track_all_ones",
                     [](TWriteEnv& e) { return Mp4CloneTrack(e.hOut, e.Src.get(), UINT32_MAX) == 0; },
                     "no track with id 4294967295"},
        TRefusedCase{"clone_track_3", [](TWriteEnv& e) { return Mp4CloneTrack(e.hOut, e.Src.get(), 3) == 0; },
                     "no track with id 3"},
        TRefusedCase{"write_to_null",
                     [](TWriteEnv& e) { return !Mp4WriteSample(nullptr, 1, e.Data.data(), 5, 512, 0, true); },
                     "null file handle"},
        TRefusedCase{"write_to_a_read_handle",
                     [](TWriteEnv& e) { return !Mp4WriteSample(e.Src.get(), 1, e.Data.data(), 5, 512, 0, true); },
                     "opened for reading"},
        TRefusedCase{"write_track_0", [](TWriteEnv& e) { return Write(e, 0); }, "no track with id 0"},
        TRefusedCase{"write_track_all_ones", [](TWriteEnv& e) { return Write(e, UINT32_MAX); },
                     "no track with id 4294967295"},
        TRefusedCase{"write_track_not_cloned", [](TWriteEnv& e) { return Write(e, 3); }, "no track with id 3"},
        TRefusedCase{"write_null_bytes",
                     [](TWriteEnv& e) { return !Mp4WriteSample(e.hOut, 1, nullptr, 5, 512, 0, true); }, "no bytes"},
        TRefusedCase{"write_duration_all_ones", [](TWriteEnv& e) { return Write(e, 1, UINT64_MAX); },
                     "does not fit 32 bits"},
        TRefusedCase{"write_duration_2_pow_32", [](TWriteEnv& e) { return Write(e, 1, uint64_t(1) << 32); },
                     "does not fit 32 bits"},
        TRefusedCase{"write_offset_above_int32", [](TWriteEnv& e) { return Write(e, 1, 512, int64_t(INT32_MAX) + 1); },
                     "rendering offset"},
        TRefusedCase{"write_offset_below_int32", [](TWriteEnv& e) { return Write(e, 1, 512, int64_t(INT32_MIN) - 1); },
                     "rendering offset"}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST(Mp4Writer, CloseOfNullAndReadHandles) {
  EXPECT_FALSE(Mp4Close(nullptr));
  // A handle opened for reading has nothing left to write, and closing it counts as success.
  EXPECT_TRUE(Mp4Close(Mp4Read(Fixture("basic.mp4").c_str(), kQuiet)));
}

TEST(Mp4Writer, VerbosityZeroIsSilent) {
  TempDir dir;
  Mp4Messages messages;
  // Verbosity belongs to the handle, so 0 is passed again to the second Mp4Create below, which
  // fails before there is a handle to ask.
  TMp4FileHandle w = Mp4Create(dir.File("x.mp4").c_str(), 0);
  ASSERT_NE(w, nullptr);
  uint8_t b = 0;
  // Refused because no track has been cloned yet. The call must still report failure through its
  // result, even though no message is given.
  EXPECT_FALSE(Mp4WriteSample(w, 1, &b, 1, 1, 0, true));
  EXPECT_EQ(Mp4CloneTrack(w, nullptr, 1), 0u);
  // A file without tracks or samples still closes as complete, and the two refused calls before it
  // do not change that.
  EXPECT_TRUE(Mp4Close(w));
  EXPECT_EQ(Mp4Create(dir.File("no/x.mp4").c_str(), 0), nullptr);
  EXPECT_TRUE(messages.Take().empty());
}

}  // namespace
