#include "export/mux/MP4MuxMovie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include "tests/export/mux/BoxDump.h"
#include "tests/export/mux/TestSinks.h"
#include "tests/support/Fixtures.h"

using namespace muxtest;

namespace {

constexpr int64_t kFrame = 333333;  // one video frame at 30 fps, the duration every sample gets

// A movie over any sink, fed the way the muxer feeds it.
struct TRig {
  explicit TRig(AtomWriter* out, uint32_t rate = 48000, bool withAudio = true) : movie(out) {
    video = movie.MakeTrack(TMP4MediaType::MakeVideo(320, 240, kFrame));
    if (withAudio) audio = movie.MakeTrack(TMP4MediaType::MakeAudio(2, rate, 16));
  }
  HRESULT Add(TMP4MuxTrack* track, int64_t start, uint32_t size, bool sync = true) {
    TMP4MediaSample* s = pool.Get(size);
    std::vector<uint8_t> data(size, 0x5A);
    if (track == video && size >= 4) data[0] = 0, data[1] = 0, data[2] = 1, data[3] = 0x41;
    std::copy(data.begin(), data.end(), s->Data());
    s->ui32Length = size;
    s->i64Start = start;
    s->i64Stop = start + kFrame;
    s->bSync = sync;
    return track->WriteSample(s);
  }
  TMP4MediaSamplePool pool;
  TMP4MuxMovie movie;
  TMP4MuxTrack* video = nullptr;
  TMP4MuxTrack* audio = nullptr;
};

int64_t VideoStart(int i) { return int64_t(i) * 1000 / 30 * 10000; }
int64_t AudioStart(int k, uint32_t rate = 48000) { return int64_t(k) * 1024 * 1000 / rate * 10000; }

std::string Save(const qeltest::TempDir& dir, const TMemWriter& out) {
  std::string path = dir.File("movie.mp4");
  qeltest::WriteWholeFile(path, out.bytes.data(), out.bytes.size());
  return path;
}

// Chunks of both tracks in file order, each with its track and first sample index.
struct TChunkRef {
  uint64_t offset;
  int track;
  uint32_t first;
  uint32_t count;
};
std::vector<TChunkRef> FileOrder(const TBoxFile& f, int tracks) {
  std::vector<TChunkRef> all;
  for (int t = 0; t < tracks; ++t) {
    TTrackTables tt = ReadTables(f, t);
    auto per = tt.SamplesPerChunk();
    uint32_t first = 0;
    for (size_t c = 0; c < tt.offsets.size(); ++c) {
      all.push_back({tt.offsets[c], t, first, per[c]});
      first += per[c];
    }
  }
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
  return all;
}

}  // namespace

TEST(MP4MuxMovie, ChunksCloseAfterOneSecondAndInterleaveByStart) {
  TMemWriter out;
  TRig rig(&out);
  const int frames = 100, audioFrames = 155;  // 3.3 s of each
  int k = 0;
  for (int i = 0; i < frames; ++i) {
    ASSERT_EQ(rig.Add(rig.video, VideoStart(i), 300, i % 30 == 0), S_OK);
    for (; k < audioFrames && AudioStart(k) <= VideoStart(i + 1); ++k) ASSERT_EQ(rig.Add(rig.audio, AudioStart(k), 200), S_OK);
  }
  ASSERT_EQ(rig.movie.Finish(), S_OK);
  qeltest::TempDir dir;
  TBoxFile f(Save(dir, out));
  ASSERT_TRUE(f.Ok()) << f.Error();
  EXPECT_EQ(f.Tree().substr(0, 15), "ftyp mdat moov[");

  TTrackTables v = ReadTables(f, 0), a = ReadTables(f, 1);
  EXPECT_EQ(v.SamplesPerChunk(), (std::vector<uint32_t>{31, 31, 31, 7})) << "a video chunk closes with its 31st frame";
  EXPECT_EQ(v.stsc, (std::vector<std::vector<uint32_t>>{{1, 31, 1}, {4, 7, 1}}));
  // An audio chunk closes with the first frame whose stop is more than one second after its start.
  std::vector<uint32_t> expected;
  for (int first = 0; first < audioFrames;) {
    int last = first;
    while (last + 1 < audioFrames && AudioStart(last) + kFrame - AudioStart(first) <= 10000000) ++last;
    expected.push_back(uint32_t(last - first + 1));
    first = last + 1;
  }
  EXPECT_EQ(a.SamplesPerChunk(), expected);
  EXPECT_EQ(a.stts, (std::vector<std::pair<uint32_t, uint32_t>>{{audioFrames, 1024}}));
  EXPECT_EQ(v.stss, (std::vector<uint32_t>{1, 31, 61, 91}));
  EXPECT_EQ(v.stszUniform, 301u) << "start code 3 bytes replaced by a 4-byte length";
  EXPECT_EQ(a.stszUniform, 200u);

  // Chunks leave in start order across tracks, video first on equal starts.
  auto order = FileOrder(f, 2);
  ASSERT_EQ(order.size(), v.offsets.size() + a.offsets.size());
  EXPECT_EQ(order[0].track, 0);
  EXPECT_EQ(order[1].track, 1);
  int64_t prev = -1;
  for (auto& c : order) {
    int64_t start = c.track == 0 ? VideoStart(int(c.first)) : AudioStart(int(c.first));
    EXPECT_GE(start, prev) << "chunk at " << c.offset;
    prev = start;
  }
  // Chunks lie back to back inside the one mdat.
  const TBox* mdat = f.Find("mdat");
  ASSERT_TRUE(mdat);
  uint64_t pos = mdat->PayloadOffset();
  for (auto& c : order) {
    EXPECT_EQ(c.offset, pos);
    const auto& sizes = c.track == 0 ? v.sizes : a.sizes;
    for (uint32_t s = 0; s < c.count; ++s) pos += sizes[c.first + s];
  }
  EXPECT_EQ(pos, mdat->offset + mdat->size);
}

TEST(MP4MuxMovie, ByteLimitAndBitrateShortenChunks) {
  TMemWriter out;
  TRig rig(&out, 48000, false);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rig.Add(rig.video, VideoStart(i), 100000), S_OK);
  // The first chunk closes when its bytes pass 409,600 (5 frames); its bitrate makes the
  // interleave the time in which it produces 409,600 bytes.
  const int64_t bitrate = 500000LL * 10000000 / (5 * kFrame) * 8;
  EXPECT_EQ(rig.movie.Interleave(), 32768000000000 / bitrate);
  // Small frames now fill a chunk by that shorter span: 5 frames instead of 31.
  for (int i = 5; i < 20; ++i) ASSERT_EQ(rig.Add(rig.video, VideoStart(i), 1000), S_OK);
  ASSERT_EQ(rig.movie.Finish(), S_OK);
  qeltest::TempDir dir;
  TBoxFile f(Save(dir, out));
  EXPECT_EQ(ReadTables(f, 0).SamplesPerChunk(), (std::vector<uint32_t>{5, 5, 5, 5}));
}

TEST(MP4MuxMovie, InterleaveFallsOnlyWithNewHighestBitrates) {
  TCountingWriter out;
  TMP4MuxMovie movie(&out);
  struct Step {
    uint32_t track;
    int32_t bitrate;
    int64_t interleave;
  } steps[] = {
      {0, 2000000, 10000000},       // 16.4 s of data for 400 KB: the one-second limit stays
      {1, 1500000, 9362285},        // together 3.5 Mbit/s
      {0, 1000000, 9362285},        // lower than the stored one: nothing
      {1, 1500000, 9362285},        // equal: nothing
      {0, 3000000, 7281777},
  };
  for (const Step& s : steps) {
    movie.UpdateBitrate(s.track, s.bitrate);
    EXPECT_EQ(movie.Interleave(), s.interleave) << s.track << " " << s.bitrate;
  }
}

TEST(MP4MuxMovie, SilentTrackDoesNotHoldTheOtherTracksChunks) {
  struct Case {
    const char* name;
    int audioUntilFrame;  // audio stops after the video frame of this index
  } cases[] = {{"audio never starts", 0}, {"audio stops after 1.5 s", 45}};
  for (const Case& c : cases) {
    TMemWriter out;
    TRig rig(&out);
    int k = 0;
    uint64_t writtenAt300 = 0;
    size_t poolAt300 = 0;
    for (int i = 0; i < 600; ++i) {
      ASSERT_EQ(rig.Add(rig.video, VideoStart(i), 1000), S_OK);
      for (; i < c.audioUntilFrame && AudioStart(k) <= VideoStart(i + 1); ++k) rig.Add(rig.audio, AudioStart(k), 200);
      if (i == 300) writtenAt300 = out.Length(), poolAt300 = rig.pool.Size();
    }
    // 300 frames of 1 KB are ~300 KB: most of them must be in the file already, and the pool
    // must stop growing once chunks are written and their samples come back.
    EXPECT_GT(writtenAt300, 200000u) << c.name;
    EXPECT_LE(rig.pool.Size(), poolAt300 + 31) << c.name;
    EXPECT_LT(rig.pool.Size(), 200u) << c.name;
    ASSERT_EQ(rig.movie.Finish(), S_OK) << c.name;
    qeltest::TempDir dir;
    TBoxFile f(Save(dir, out));
    ASSERT_TRUE(f.Ok()) << f.Error();
    TTrackTables v = ReadTables(f, 0), a = ReadTables(f, 1);
    EXPECT_EQ(v.stszCount, 600u);
    EXPECT_EQ(a.stszCount, uint32_t(k));
    // Cut short, the silent track's last chunk still goes before later chunks of the other.
    int64_t prev = -1;
    for (auto& ch : FileOrder(f, 2)) {
      int64_t start = ch.track == 0 ? VideoStart(int(ch.first)) : AudioStart(int(ch.first));
      EXPECT_GE(start, prev) << c.name;
      prev = start;
    }
  }
}

TEST(MP4MuxMovie, SamplesReturnToThePoolOnceWritten) {
  TMemWriter out;
  TRig rig(&out, 48000, false);
  TMP4MediaSample* s = rig.pool.Get(10);
  EXPECT_EQ(s->RefCount(), 1);
  EXPECT_EQ(rig.pool.Get(10), s) << "a sample held by the pool alone is reused";
  s->ui32Length = 0;
  s->i64Start = 0;
  s->i64Stop = kFrame;
  ASSERT_EQ(rig.video->WriteSample(s), S_OK);
  EXPECT_EQ(s->RefCount(), 2);
  TMP4MediaSample* other = rig.pool.Get(64);
  EXPECT_NE(other, s);
  EXPECT_GE(other->Capacity(), 64u);
  ASSERT_EQ(rig.movie.Finish(), S_OK);
  EXPECT_EQ(s->RefCount(), 1);
  EXPECT_EQ(rig.video->WriteSample(s), E_FAIL) << "a closed track refuses samples";
  EXPECT_EQ(s->RefCount(), 1);
}

TEST(MP4MuxMovie, TrackWithoutSamplesHasNoTimesAndNoOffsets) {
  TMemWriter out;
  TRig rig(&out);
  ASSERT_EQ(rig.movie.Finish(), S_OK);
  qeltest::TempDir dir;
  TBoxFile f(Save(dir, out));
  ASSERT_TRUE(f.Ok()) << f.Error();
  EXPECT_EQ(f.Top().size(), 1u) << "only moov: " << f.Tree();
  for (int t = 0; t < 2; ++t) {
    TTrackTables tt = ReadTables(f, t);
    EXPECT_FALSE(tt.hasStts || tt.hasStss || tt.hasStco || tt.hasCo64);
    EXPECT_TRUE(tt.stsc.empty());
    EXPECT_EQ(tt.stszCount, 0u);
    EXPECT_EQ(tt.stszUniform, 0u);
  }
}

// The muxer is driven from one thread, but its locks and counts must hold when the two tracks
// are fed from two: chunks of one track may be written, and its samples released, by the other.
TEST(MP4MuxMovie, TwoFeedingThreadsKeepEveryChunk) {
  TMemWriter out;
  TMP4MuxMovie movie(&out);
  TMP4MuxTrack* video = movie.MakeTrack(TMP4MediaType::MakeVideo(320, 240, kFrame));
  TMP4MuxTrack* audio = movie.MakeTrack(TMP4MediaType::MakeAudio(2, 48000, 16));
  auto feed = [](TMP4MuxTrack* track, bool isVideo, int count) {
    TMP4MediaSamplePool pool;  // the pool has no lock: one per thread
    for (int i = 0; i < count; ++i) {
      TMP4MediaSample* s = pool.Get(64);
      std::fill(s->Data(), s->Data() + 64, uint8_t(0x5A));
      if (isVideo) s->Data()[0] = 0, s->Data()[1] = 0, s->Data()[2] = 1;
      s->ui32Length = 64;
      s->i64Start = isVideo ? VideoStart(i) : AudioStart(i);
      s->i64Stop = s->i64Start + kFrame;
      s->bSync = true;
      EXPECT_EQ(track->WriteSample(s), S_OK);
    }
  };
  {
    std::thread a(feed, video, true, 3000);
    std::thread b(feed, audio, false, 4000);
    a.join();
    b.join();
  }
  ASSERT_EQ(movie.Finish(), S_OK);
  qeltest::TempDir dir;
  TBoxFile f(Save(dir, out));
  ASSERT_TRUE(f.Ok()) << f.Error();
  TTrackTables v = ReadTables(f, 0), a = ReadTables(f, 1);
  EXPECT_EQ(v.stszCount, 3000u);
  EXPECT_EQ(a.stszCount, 4000u);
  uint64_t total = 0;
  for (auto* t : {&v, &a})
    for (uint32_t size : t->sizes) total += size;
  EXPECT_EQ(total, f.Find("mdat")->PayloadSize()) << "every sample written once";
}

// Writes past 2 GiB into a sparse file: the big sample payloads are holes, so the disk holds
// only headers and tables while every offset and size is as large as in a real file.
TEST(MP4MuxMovie, PastOneAndTwoGiBNewMdatBoxesAndCo64) {
  qeltest::TempDir dir;
  const std::string path = dir.File("big.mp4");
  const uint32_t kBig = 8u << 20;
  const int frames = 300;  // 2.4 GiB
  HRESULT hr;
  {
    TSparseFileWriter out(path, kBig / 2);
    TRig rig(&out);
    static std::vector<uint8_t> payload(kBig, 0);
    int k = 0;
    for (int i = 0; i < frames; ++i) {
      TMP4MediaSample* s = rig.pool.Get(kBig);
      std::copy(payload.begin(), payload.end(), s->Data());
      s->Data()[2] = 1;
      s->Data()[3] = 0x65;
      s->ui32Length = kBig;
      s->i64Start = VideoStart(i);
      s->i64Stop = s->i64Start + kFrame;
      s->bSync = true;
      ASSERT_EQ(rig.video->WriteSample(s), S_OK);
      for (; AudioStart(k) <= VideoStart(i + 1); ++k) ASSERT_EQ(rig.Add(rig.audio, AudioStart(k), 300), S_OK);
    }
    hr = rig.movie.Finish();
    EXPECT_EQ(rig.movie.MdatCount(), 3u);
    ASSERT_TRUE(out.Ok());
  }
  ASSERT_EQ(hr, S_OK);
  TBoxFile f(path);
  ASSERT_TRUE(f.Ok()) << f.Error();
  std::vector<const TBox*> mdats;
  for (auto& b : f.Top())
    if (b.type == "mdat") mdats.push_back(&b);
  ASSERT_EQ(mdats.size(), 3u) << f.Tree();
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(mdats[i]->size, 0x40000000u) << "a new mdat only once the open one holds 1 GiB";
    EXPECT_LT(mdats[i]->size, 0x40000000u + kBig + 4096);
  }
  TTrackTables v = ReadTables(f, 0), a = ReadTables(f, 1);
  EXPECT_TRUE(v.hasCo64 && !v.hasStco);
  EXPECT_TRUE(a.hasCo64 && !a.hasStco);
  EXPECT_EQ(v.offsets.size(), size_t(frames)) << "8 MiB frames are each a chunk";
  EXPECT_GT(v.offsets.back(), 0x80000000u);
  // Every chunk lies inside an mdat's payload.
  for (const auto* t : {&v, &a})
    for (uint64_t o : t->offsets) {
      bool inside = false;
      for (auto* m : mdats) inside |= o >= m->PayloadOffset() && o < m->offset + m->size;
      EXPECT_TRUE(inside) << o;
    }
  // The demuxer finds every packet where the offsets say.
  std::string csv;
  ASSERT_EQ(qeltest::RunCommand("ffprobe -v error -show_entries packet=stream_index,pos,size -of csv=p=0 '" + path + "' 2>/dev/null", &csv), 0);
  std::istringstream lines(csv);
  std::string line;
  size_t videoPackets = 0;
  uint64_t lastVideoPos = 0;
  while (std::getline(lines, line)) {
    int stream = 0;
    unsigned long long pos = 0, size = 0;
    if (std::sscanf(line.c_str(), "%d,%llu,%llu", &stream, &size, &pos) == 3 && stream == 0) {
      ++videoPackets;
      lastVideoPos = std::max<uint64_t>(lastVideoPos, pos);
    }
  }
  EXPECT_EQ(videoPackets, size_t(frames));
  EXPECT_EQ(lastVideoPos, v.offsets.back());
}
