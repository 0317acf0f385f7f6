// Optimising: moov before mdat, the same packets (edit lists honoured or not), the moov kept
// but for its chunk offsets, chunks by start time; failures leave the destination alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>

#include "platform/mp4/Mp4File.h"
#include "tests/platform/mp4/Mp4TestTools.h"
#include "tests/support/Fixtures.h"

using namespace qeltest;

namespace {

// Sorted, because directory_iterator gives no fixed order and the results are compared as whole
// lists. Folders are listed too, so any leftover beside the destination shows.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The moov with every chunk offset table emptied (and named alike), for comparing the rest.
std::vector<uint8_t> MoovWithoutOffsets(const std::string& path) {
  // An unreadable file or one without a moov gives an empty result. The offset tables must differ
  // after optimising, since the samples move, and may even change from 4-byte to 8-byte entries;
  // levelling name and content leaves the rest comparable byte for byte.
  std::vector<TBoxNode> boxes;
  if (!ParseBoxes(ReadWholeFile(path), boxes)) return {};
  TBoxNode* moov = FindBox(boxes, "moov");
  if (moov == nullptr) return {};
  for (auto& trak : moov->Children) {
    TBoxNode* stbl = FindBox(trak.Children, "mdia/minf/stbl");
    // Children of the moov that are not tracks, such as mvhd, have no stbl and are passed over
    // here.
    if (stbl == nullptr) continue;
    for (auto& b : stbl->Children)
      if (b.strType == "stco" || b.strType == "co64") {
        b.strType = "stco";
        b.Prefix.clear();
      }
  }
  return SerializeBoxes({*moov});
}

// before: the source as it was (the same file unless optimised in place).
void ExpectOptimisedCopy(const std::string& before, const std::string& out, bool wide) {
  // The exact list also means that no padding or other top-level box is carried over. The ASSERT
  // lines further down leave only this helper; the calling test goes on.
  EXPECT_EQ(TopLevelBoxes(out), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  // Compared both ways, since a damaged edit list could go unnoticed when ignored, and packets
  // hidden by one would go unnoticed when it is honoured.
  for (bool ignoreEditList : {false, true}) {
    TFrameMd5 a, b;
    ASSERT_TRUE(RunFrameMd5(before, ignoreEditList, a));
    ASSERT_TRUE(RunFrameMd5(out, ignoreEditList, b));
    ASSERT_EQ(a.size(), b.size());
    for (auto& [stream, s] : a) {
      EXPECT_EQ(b[stream].Header, s.Header) << "stream " << stream << (ignoreEditList ? " raw" : "");
      EXPECT_EQ(b[stream].Packets, s.Packets) << "stream " << stream << (ignoreEditList ? " raw" : "");
    }
  }
  EXPECT_EQ(MoovWithoutOffsets(out), MoovWithoutOffsets(before));

  // One mdat of exactly the samples; chunks by the time of their first sample.
  std::vector<TBoxNode> boxes;
  ASSERT_TRUE(ParseBoxes(ReadWholeFile(out), boxes));
  TMp4Ptr f = OpenMp4(out);
  ASSERT_TRUE(f);
  struct TChunkAt {
    uint64_t ui64Offset;
    double dTime;
  };
  std::vector<TChunkAt> chunks;
  uint64_t sampleBytes = 0;
  for (TMp4TrackId id = 1; id <= Mp4GetNumberOfTracks(f.get()); ++id) {
    // Track ids start at 1 and the index for FindBox at 0. This relies on the ids following the
    // order of the trak boxes.
    TBoxNode* stbl = FindBox(boxes, "moov/trak/mdia/minf/stbl", int(id - 1));
    ASSERT_NE(stbl, nullptr);
    // wide covers two things at once: 64-bit chunk offsets here and the 64-bit mdat size at the
    // end.
    EXPECT_EQ(FindBox(stbl->Children, "co64") != nullptr, wide);
    std::vector<uint64_t> offsets = ChunkOffsets(*stbl);
    std::vector<uint32_t> counts = SamplesPerChunk(*stbl);
    // Sample number that opens the current chunk. Chunks of 10, 10 and 5 samples open at 1, 11 and
    // 21.
    TMp4SampleId first = 1;
    for (size_t c = 0; c < offsets.size(); ++c) {
      // An empty chunk has no first sample and therefore no time to be ordered by.
      if (counts[c] == 0) continue;
      // Divided by the track's own time scale, because chunks of different tracks are compared in
      // seconds: 22050 at a scale of 44100 is 0.5.
      chunks.push_back({offsets[c], double(Mp4GetSampleTime(f.get(), id, first)) / Mp4GetTrackTimeScale(f.get(), id)});
      first += counts[c];
    }
    for (TMp4SampleId s = 1; s <= Mp4GetTrackNumberOfSamples(f.get(), id); ++s)
      sampleBytes += Mp4GetSampleSize(f.get(), id, s);
  }
  // Puts the chunks of all tracks in file order; their times must then never fall. Equal times
  // pass, as tracks commonly start together.
  std::sort(chunks.begin(), chunks.end(), [](auto& a, auto& b) { return a.ui64Offset < b.ui64Offset; });
  for (size_t i = 1; i < chunks.size(); ++i) EXPECT_LE(chunks[i - 1].dTime, chunks[i].dTime) << "chunk " << i;
  TBoxNode* mdat = FindBox(boxes, "mdat");
  ASSERT_NE(mdat, nullptr);
  // An equal total leaves no room for gaps or stale bytes between the samples.
  EXPECT_EQ(mdat->Prefix.size(), sampleBytes);
  EXPECT_EQ(mdat->bLargeSize, wide);
}

// basic.mp4 written as video 0-1 s, the first audio sample, video 1-2 s, the rest of the audio:
// the last chunk in the file starts at 23 ms, before the one ahead of it.
std::string ChunksOutOfTimeOrder(const TempDir& d) {
  // Returns an empty string on any failure, which the test turns into a failed assertion before
  // optimising.
  const std::string path = d.File("out_of_order.mp4");
  TMp4Ptr in = OpenMp4(FixturePath("basic.mp4"));
  TMp4FileHandle w = Mp4Create(path.c_str(), MP4_VERBOSE_ERROR);
  if (!in || !w) return "";
  // The clones must receive ids 1 and 2 again, because put uses one id for both reading and
  // writing.
  bool ok = Mp4CloneTrack(w, in.get(), 1) == 1 && Mp4CloneTrack(w, in.get(), 2) == 2;
  std::vector<uint8_t> data;
  // Writes samples from..to, both included. Once a read or write fails, ok turns this and later
  // calls into no-ops.
  auto put = [&](TMp4TrackId id, TMp4SampleId from, TMp4SampleId to) {
    for (TMp4SampleId s = from; s <= to && ok; ++s)
      ok = Mp4ReadSample(in.get(), id, s, data) &&
           Mp4WriteSample(w, id, data.data(), uint32_t(data.size()), Mp4GetSampleDuration(in.get(), id, s), 0,
                          Mp4GetSampleSync(in.get(), id, s));
  };
  const TMp4SampleId frames = Mp4GetTrackNumberOfSamples(in.get(), 1);
  // Switching tracks between the calls is what makes the layout: with 60 frames, video 1-30, audio
  // 1, video 31-60, then the remaining audio.
  put(1, 1, frames / 2);
  put(2, 1, 1);
  put(1, frames / 2 + 1, frames);
  put(2, 2, Mp4GetTrackNumberOfSamples(in.get(), 2));
  // Mp4Close stands first so that it runs even when ok is already false.
  ok = Mp4Close(w) && ok;
  return ok ? path : "";
}

struct TOptimiseCase {
  const char* szName;
  // Called inside the test, so generated sources land in that test's own folder.
  std::function<std::string(const TempDir&)> Source;
  uint64_t ui64Limit;  // 0: the default
};
// Lets googletest print the case by name instead of as raw bytes.
void PrintTo(const TOptimiseCase& c, std::ostream* os) { *os << c.szName; }

class Mp4OptimiseTest : public ::testing::TestWithParam<TOptimiseCase> {};

TEST_P(Mp4OptimiseTest, MoovFirstWithTheSamePackets) {
  const TOptimiseCase& c = GetParam();
  TempDir dir;
  const std::string src = c.Source(dir);
  ASSERT_FALSE(src.empty());
  const std::string out = dir.File("optimised.mp4");
  Mp4Messages messages;
  {
    // The lowered limit applies to the optimise call alone; the block ends it before the result is
    // opened for checking.
    ScopedLargeLimit limit(c.ui64Limit);
    ASSERT_TRUE(Mp4Optimize(src.c_str(), out.c_str()));
  }
  // Success has to be silent, warnings included.
  EXPECT_EQ(messages.Joined(), "");
  ExpectOptimisedCopy(src, out, c.ui64Limit != 0);
}

// The last row lowers the limit to 1000 bytes, so a small fixture takes the 64-bit path that
// otherwise needs a huge file. The row names become test names, hence letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(
    Sources, Mp4OptimiseTest,
    ::testing::Values(
        TOptimiseCase{"moov_at_the_end", [](const TempDir&) { return FixturePath("basic.mp4"); }, 0},
        TOptimiseCase{"already_moov_first", [](const TempDir&) { return FixturePath("faststart.mp4"); }, 0},
        TOptimiseCase{"three_tracks", [](const TempDir&) { return FixturePath("three_tracks.mp4"); }, 0},
        TOptimiseCase{"video_only", [](const TempDir&) { return FixturePath("video_only.mp4"); }, 0},
        TOptimiseCase{"audio_only", [](const TempDir&) { return FixturePath("audio_only.mp4"); }, 0},
        TOptimiseCase{"our_own_copy",
                      [](const TempDir& d) {
                        std::string p = d.File("copy.mp4");
                        return CopyMovie(FixturePath("basic.mp4"), p, {2, 1}).bComplete ? p : "";
                      },
                      0},
        TOptimiseCase{"chunks_out_of_time_order", ChunksOutOfTimeOrder, 0},
        TOptimiseCase{"co64_and_64_bit_mdat", [](const TempDir&) { return FixturePath("basic.mp4"); }, 1000}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST(Mp4Optimise, InPlace) {
  TempDir dir;
  const std::string original = FixturePath("basic.mp4");
  const std::string path = dir.File("movie.mp4");
  std::vector<uint8_t> bytes = ReadWholeFile(original);
  ASSERT_TRUE(WriteWholeFile(path, bytes.data(), bytes.size()));
  ASSERT_TRUE(Mp4Optimize(path.c_str(), path.c_str()));
  // The source has been replaced by now, so the untouched fixture serves as the "before" side.
  ExpectOptimisedCopy(original, path, false);
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"movie.mp4"});
}

// A failed optimise leaves the destination as it was and nothing beside it.
struct TOptimiseFailure {
  const char* szName;
  std::function<std::pair<std::string, std::string>(const TempDir&)> Paths;  // source, destination
  const char* szMessage;
};
void PrintTo(const TOptimiseFailure& c, std::ostream* os) { *os << c.szName; }

class Mp4OptimiseFailureTest : public ::testing::TestWithParam<TOptimiseFailure> {};

TEST_P(Mp4OptimiseFailureTest, FalseAndTheDestinationUntouched) {
  const TOptimiseFailure& c = GetParam();
  TempDir dir;
  auto [src, dst] = c.Paths(dir);
  const std::string sentinel = "an earlier file";
  // True when the destination can hold an earlier file: the name is free and its folder exists.
  // "out.mp4" qualifies; "no/out.mp4", an existing folder and an empty path do not, and for those
  // only the folder listing is compared.
  const bool dstIsFile =
      !std::filesystem::exists(dst) && std::filesystem::exists(std::filesystem::path(dst).parent_path());
  if (dstIsFile) {
    ASSERT_TRUE(WriteWholeFile(dst, sentinel.data(), sentinel.size()));
  }
  // Taken after the source and the sentinel are in place, so any difference later comes from
  // Mp4Optimize.
  const std::vector<std::string> before = Listing(dir.Path());
  Mp4Messages messages;
  EXPECT_FALSE(Mp4Optimize(src.c_str(), dst.c_str()));
  std::string text = messages.Joined();
  EXPECT_NE(text.find("1 mp4: "), std::string::npos) << text;
  EXPECT_NE(text.find(c.szMessage), std::string::npos) << text;
  if (dstIsFile) {
    std::vector<uint8_t> now = ReadWholeFile(dst);
    EXPECT_EQ(std::string(now.begin(), now.end()), sentinel);
  }
  EXPECT_EQ(Listing(dir.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mp4OptimiseFailureTest,
    ::testing::Values(
        TOptimiseFailure{"missing_source",
                         [](const TempDir& d) { return std::make_pair(d.File("none.mp4"), d.File("out.mp4")); },
                         "unable to open the file"},
        TOptimiseFailure{"not_a_movie",
                         [](const TempDir& d) {
                           std::string p = d.File("text.mp4");
                           std::string t(400, 'x');
                           WriteWholeFile(p, t.data(), t.size());
                           return std::make_pair(p, d.File("out.mp4"));
                         },
                         "the source cannot be read"},
        TOptimiseFailure{"fragmented",
                         [](const TempDir& d) {
                           std::string p = d.File("frag.mp4");
                           // These flags put the samples into fragments and leave the moov without
                           // a sample table of its own, and -c copy keeps the streams as they are.
                           RunCommand("ffmpeg -hide_banner -loglevel error -y -i '" + FixturePath("basic.mp4") +
                                      "' -c copy -movflags frag_keyframe+empty_moov '" + p + "'");
                           return std::make_pair(p, d.File("out.mp4"));
                         },
                         "fragmented"},
        TOptimiseFailure{
            "missing_destination_folder",
            [](const TempDir& d) { return std::make_pair(FixturePath("basic.mp4"), d.File("no/out.mp4")); },
            "beside the destination"},
        TOptimiseFailure{"destination_is_a_folder",
                         [](const TempDir& d) {
                           // The message shows that this case fails at the final replacement,
                           // after the output has been written, so the listing check also covers
                           // the removal of that work file.
                           std::filesystem::create_directory(d.File("folder"));
                           return std::make_pair(FixturePath("basic.mp4"), d.File("folder"));
                         },
                         "unable to replace the destination"},
        TOptimiseFailure{"empty_source_path",
                         [](const TempDir& d) { return std::make_pair(std::string(), d.File("o")); }, "no source path"},
        TOptimiseFailure{"empty_destination_path",
                         [](const TempDir&) { return std::make_pair(FixturePath("basic.mp4"), std::string()); },
                         "no destination path"}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST(Mp4Optimise, NullPathsAreRefused) {
  Mp4Messages messages;
  EXPECT_FALSE(Mp4Optimize(nullptr, "x.mp4"));
  EXPECT_FALSE(Mp4Optimize(FixturePath("basic.mp4").c_str(), nullptr));
  // One message for each refused call.
  EXPECT_EQ(messages.Take().size(), 2u);
}

TEST(Mp4Optimise, FullDiskLeavesTheDestinationAsItWas) {
  TempDir dir;
  const std::string dst = dir.File("out.mp4");
  const std::string sentinel = "an earlier file";
  ASSERT_TRUE(WriteWholeFile(dst, sentinel.data(), sentinel.size()));
  const std::string src = FixturePath("basic.mp4");
  // The lambda returns 1 on success, so 0 means that the optimise failed as wanted. The limit of
  // 40000 bytes must stay below the size of the output, or nothing would fail.
  EXPECT_EQ(RunWithFileSizeLimit(40000, [&] { return Mp4Optimize(src.c_str(), dst.c_str()) ? 1 : 0; }), 0);
  std::vector<uint8_t> now = ReadWholeFile(dst);
  EXPECT_EQ(std::string(now.begin(), now.end()), sentinel);
  // The partly written output must be gone as well.
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"out.mp4"});
}

}  // namespace
