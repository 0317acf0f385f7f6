/*
 * Fills the MP4 sample tables with small inputs and checks the exact boxes they write. Most tests
 * run a list of cases, each with a fresh table: entries are added in order, Write sends the box to
 * a TMemWriter, and Parse turns the bytes into a type and 32-bit words to compare. The sync and
 * chunk offset boxes can be left out, so their tests check for empty output before reading words.
 * The last two tests also look at the size of the appends, because writing in blocks does not show
 * in the bytes.
 */
#include "export/mux/MP4SampleTables.h"

#include <gtest/gtest.h>

#include "export/mux/MP4TypeHandler.h"
#include "tests/export/mux/BoxDump.h"
#include "tests/export/mux/TestSinks.h"

using namespace muxtest;

namespace {

std::vector<uint32_t> Words(const std::vector<uint8_t>& b, size_t from) {
  std::vector<uint32_t> w;
  for (size_t i = from; i + 4 <= b.size(); i += 4) w.push_back(BE32(&b[i]));
  return w;
}

// A written table box: its type and the 32-bit words after version/flags.
struct TTable {
  std::string type;
  std::vector<uint32_t> words;
};
TTable Parse(const TMemWriter& out) {
  TTable t;
  // Size, type and version/flags take 12 bytes, so a box that was left out gives an empty type and
  // no words.
  if (out.bytes.size() < 12) return t;
  // The size field counts the whole box with its header, so a match also shows that nothing
  // follows the box.
  EXPECT_EQ(BE32(&out.bytes[0]), out.bytes.size());
  t.type.assign(out.bytes.begin() + 4, out.bytes.begin() + 8);
  t.words = Words(out.bytes, 12);
  return t;
}

}  // namespace

TEST(MP4SampleTables, VideoTimesRecordEachSampleUntilTheNextStart) {
  struct Case {
    const char* name;
    std::vector<int64_t> startsMs;
    std::vector<uint32_t> stts;  // count, delta pairs
  } cases[] = {
      {"each delta is the next start minus the sum so far; the last runs to its stop",
       {0, 33, 67, 100},
       {1, 2970, 1, 3060, 1, 2970, 1, 2999}},
      {"equal starts give a delta of 0", {0, 33, 33, 67}, {1, 2970, 1, 0, 1, 3060, 1, 2999}},
      {"an earlier start gives 1, also for the last sample", {0, 100, 50}, {1, 9000, 2, 1}},
      {"runs of equal durations", {0, 100, 200, 300}, {3, 9000, 1, 2999}},
      {"a late first sample lasts until the second starts", {100, 133}, {1, 11970, 1, 2999}},
      {"one sample", {0}, {1, 2999}},
  };
  auto handler = TypeHandler::CreateForMediaType(TMP4MediaType::MakeVideo(320, 240, 333333));
  for (const Case& c : cases) {
    TMP4SampleTimeTable table(handler.get());
    table.SetScale(90000);
    // Times are in 100 ns units: 33 ms is 330000, or 33 * 90 = 2970 at scale 90000. Each sample
    // stops 333333 units after its start, so in the first case the last one ends at 1333333, which
    // is 11999 when rounded down, and 11999 - 9000 leaves 2999.
    for (int64_t ms : c.startsMs) table.Add(ms * 10000, ms * 10000 + 333333);
    TMemWriter out;
    EXPECT_EQ(table.Write(out), S_OK);
    TTable t = Parse(out);
    EXPECT_EQ(t.type, "stts");
    ASSERT_FALSE(t.words.empty());
    EXPECT_EQ(t.words[0] * 2, t.words.size() - 1) << c.name;
    EXPECT_EQ(std::vector<uint32_t>(t.words.begin() + 1, t.words.end()), c.stts) << c.name;
    // Merging equal deltas into runs must not lose a sample: {3, 9000, 1, 2999} counts 3 + 1 = 4.
    uint32_t counted = 0;
    for (size_t i = 1; i < t.words.size(); i += 2) counted += t.words[i];
    EXPECT_EQ(counted, c.startsMs.size()) << c.name << ": one delta per sample";
  }
}

TEST(MP4SampleTables, AudioFramesLast1024SamplesWhateverTheirTimes) {
  auto handler = TypeHandler::CreateForMediaType(TMP4MediaType::MakeAudio(2, 48000, 16));
  TMP4SampleTimeTable table(handler.get());
  table.SetScale(48000);
  // The last sample starts at 90000000 units, yet five frames of 1024 at 48000 Hz end at 1066666,
  // so neither starts nor stops count for audio.
  for (int64_t ms : {0, 21, 500, 501, 9000}) table.Add(ms * 10000, ms * 10000 + 333333);
  EXPECT_EQ(table.LastSampleEnd(), 5 * 1024 * 10000000LL / 48000) << "the track ends where its frames end";
  TMemWriter out;
  table.Write(out);
  EXPECT_EQ(Parse(out).words, (std::vector<uint32_t>{1, 5, 1024}));
}

TEST(MP4SampleTables, SyncSamples) {
  struct Case {
    std::vector<bool> sync;
    bool box;
    std::vector<uint32_t> numbers;
  } cases[] = {
      {{true, true, true}, false, {}},
      {{}, false, {}},
      {{true, true, true, true, false, false, true, false, true}, true, {1, 2, 3, 4, 7, 9}},
      {{false, true}, true, {2}},
  };
  for (const Case& c : cases) {
    SyncIndex index;
    for (bool s : c.sync) index.Add(s);
    TMemWriter out;
    EXPECT_EQ(index.Write(out), S_OK);
    // A track without this box has only sync samples, so it is left out when all are sync, and
    // also when there are none. {false, true} needs it and lists 2, as samples are numbered from
    // 1.
    EXPECT_EQ(!out.bytes.empty(), c.box);
    if (!c.box) continue;
    TTable t = Parse(out);
    EXPECT_EQ(t.type, "stss");
    EXPECT_EQ(t.words[0], c.numbers.size());
    EXPECT_EQ(std::vector<uint32_t>(t.words.begin() + 1, t.words.end()), c.numbers);
  }
}

TEST(MP4SampleTables, SampleSizes) {
  struct Case {
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> words;  // sample_size, sample_count, entries
  } cases[] = {
      {{}, {0, 0}},
      {{371, 371, 371}, {371, 3}},
      {{371, 371, 200, 371}, {0, 4, 371, 371, 200, 371}},
      {{5, 6}, {0, 2, 5, 6}},
  };
  // Equal sizes are stored once in sample_size, without entries: three times 371 gives {371, 3}.
  // One different size sets sample_size to 0 and lists every size, the equal ones included.
  for (const Case& c : cases) {
    TMP4SampleSizeTable table;
    for (uint32_t s : c.sizes) table.Add(s);
    TMemWriter out;
    EXPECT_EQ(table.Write(out), S_OK);
    TTable t = Parse(out);
    EXPECT_EQ(t.type, "stsz");
    EXPECT_EQ(t.words, c.words);
  }
}

TEST(MP4SampleTables, SampleToChunkRuns) {
  struct Case {
    std::vector<uint32_t> chunks;
    std::vector<uint32_t> words;
  } cases[] = {
      {{31, 31, 31, 7}, {2, 1, 31, 1, 4, 7, 1}},
      {{}, {0}},
      {{5, 6, 5}, {3, 1, 5, 1, 2, 6, 1, 3, 5, 1}},
  };
  // An entry holds the first chunk, the samples per chunk and the description index, and is
  // written only where the count changes. 31, 31, 31, 7 gives entries for chunks 1 and 4; the 5
  // that returns after a 6 needs a new one.
  for (const Case& c : cases) {
    TMP4SampleToChunkTable table;
    for (uint32_t n : c.chunks) table.AddChunk(n);
    TMemWriter out;
    EXPECT_EQ(table.Write(out), S_OK);
    TTable t = Parse(out);
    EXPECT_EQ(t.type, "stsc");
    EXPECT_EQ(t.words, c.words);
  }
}

TEST(MP4SampleTables, ChunkOffsetsSwitchToCo64AtTwoGiB) {
  struct Case {
    std::vector<uint64_t> offsets;
    std::string type;
  } cases[] = {
      {{}, ""},
      {{32, 0x7FFFFFFF}, "stco"},
      {{32, 0x7FFFFFFF, 0x80000000, 0x100000010ull, 0x90}, "co64"},
      {{0x80000000}, "co64"},
  };
  // 0x7FFFFFFF is the largest offset that keeps stco. A single larger one widens the whole table,
  // so 32 and 0x90 in the third case take 64 bits too.
  for (const Case& c : cases) {
    TMP4ChunkOffsetTable table;
    for (uint64_t o : c.offsets) table.Add(o);
    TMemWriter out;
    EXPECT_EQ(table.Write(out), S_OK);
    if (c.type.empty()) {
      EXPECT_TRUE(out.bytes.empty()) << "a track without chunks has no offsets box";
      continue;
    }
    TTable t = Parse(out);
    EXPECT_EQ(t.type, c.type);
    ASSERT_EQ(t.words[0], c.offsets.size());
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      // A co64 entry is two words, high half first: entry 3 of the third case is words 7 and 8,
      // holding 1 and 0x10.
      uint64_t v = c.type == "stco" ? t.words[1 + i] : (uint64_t(t.words[1 + 2 * i]) << 32) | t.words[2 + 2 * i];
      EXPECT_EQ(v, c.offsets[i]) << c.type << " entry " << i;
    }
  }
}

TEST(MP4SampleTables, LongTablesAreWrittenInWholeBlocks) {
  TMP4SampleSizeTable table;
  // The sizes all differ, so sample_size is 0 and each of the 2500 gets an entry.
  for (uint32_t i = 0; i < 2500; ++i) table.Add(i);
  TMemWriter out;
  ASSERT_EQ(table.Write(out), S_OK);
  // Header and fields, then 1,024 entries per 4,096-byte block and the rest.
  std::vector<uint32_t> tail(out.appends.end() - 3, out.appends.end());
  EXPECT_EQ(tail, (std::vector<uint32_t>{4096, 4096, (2500 - 2048) * 4}));
  TTable t = Parse(out);
  ASSERT_EQ(t.words.size(), 2u + 2500u);
  for (uint32_t i = 0; i < 2500; ++i) ASSERT_EQ(t.words[2 + i], i);

  // With 8-byte entries a block holds 4096 / 8 = 512, which the loop fills exactly. Values shifted
  // by 33 would read back as 0 if an entry kept only 32 bits.
  TMP4IndexBlockList exact(8);
  for (int i = 0; i < 512; ++i) exact.Add(uint64_t(i) << 33);
  EXPECT_EQ(exact.BlockCount(), 1u) << "a full block takes no new one until the next entry";
  exact.Add(7);
  EXPECT_EQ(exact.BlockCount(), 2u);
  EXPECT_EQ(exact.Count(), 513u);
  EXPECT_EQ(exact.At(511), uint64_t(511) << 33);
}

TEST(MP4SampleTables, FailingAppendEndsTheTable) {
  struct TFailAfter : TMemWriter {
    size_t left;
    explicit TFailAfter(size_t n) : left(n) {}
    HRESULT Append(const void* d, uint32_t n) override {
      // Recorded before the result is decided, so appends holds the failing block as well. After
      // the failure left wraps to a huge value, so a further append would succeed and be recorded.
      TMemWriter::Append(d, n);
      return left-- > 0 ? S_OK : E_FAIL;
    }
  };
  TMP4SampleSizeTable table;
  for (uint32_t i = 0; i < 3000; ++i) table.Add(i);
  TFailAfter out(4);  // header, version, sample_size, count pass; the first block fails
  EXPECT_EQ(table.Write(out), E_FAIL);
  // 3000 entries are blocks of 1024, 1024 and 952, so a writer that carried on to the end would
  // leave 952 * 4 = 3808 here.
  EXPECT_EQ(out.appends.back(), 4096u) << "nothing after the failing block";
}
