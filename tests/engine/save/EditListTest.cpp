// Where a track's edit list starts its media, from hand-built moov boxes and from real files: what the
// audio cache skips so that a movie's sound keeps its place beside the pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/index/Mp4EditList.h"
#include "platform/win32/Win32Api.h"
#include "tests/support/Fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the contents of a moov box byte by byte, big-endian, and checks the media time at which a
// chosen track starts. Box and Cat nest the pieces, and Trak joins a track header with an optional
// edit list. The parser gets what lies inside moov, without moov's own header. The last test asks
// the same of whole files on disk.
void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void Put64(Bytes& b, uint64_t v) {
  Put32(b, uint32_t(v >> 32));
  Put32(b, uint32_t(v));
}
// The size field counts its own 4 bytes and the 4 of the type, so an empty payload gives a box of
// size 8.
Bytes Box(const char* type, const Bytes& payload) {
  Bytes b;
  Put32(b, uint32_t(payload.size() + 8));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// The id follows two time fields of 4 bytes in version 0 and of 8 in version 1, so it sits at
// payload offset 12 or 20. A reader that ignores the version would take the wrong bytes for it.
Bytes Tkhd(uint32_t id, uint8_t version = 0) {
  Bytes p{version, 0, 0, 7};
  if (version == 1) {
    Put64(p, 0);
    Put64(p, 0);
  } else {
    Put32(p, 0);
    Put32(p, 0);
  }
  Put32(p, id);
  p.resize(p.size() + 60, 0);
  return Box("tkhd", p);
}
// Entries of (segment duration, media time).
Bytes Elst(uint8_t version, const std::vector<std::pair<uint64_t, int64_t>>& entries, size_t cut = 0) {
  Bytes p{version, 0, 0, 0};
  Put32(p, uint32_t(entries.size()));
  for (const auto& e : entries) {
    if (version == 1) {
      Put64(p, e.first);
      Put64(p, uint64_t(e.second));
    } else {
      Put32(p, uint32_t(e.first));
      // A media time of -1, which marks an empty edit, is written as 0xFFFFFFFF and must be read
      // back as signed.
      Put32(p, uint32_t(int32_t(e.second)));
    }
    Put32(p, 0x00010000);
  }
  return Box("elst", Bytes(p.begin(), p.begin() + std::ptrdiff_t(p.size() > cut ? p.size() - cut : 0)));
}

struct TCase {
  const char* name;
  Bytes moov;
  uint32_t track;
  uint64_t start;
};
void PrintTo(const TCase& c, std::ostream* os) { *os << c.name; }

class EditListStart : public testing::TestWithParam<TCase> {};

TEST_P(EditListStart, IsTheFirstNonEmptyEditsMediaTime) {
  const TCase& c = GetParam();
  EXPECT_EQ(TrackEditMediaStartInMoov(c.moov.data(), c.moov.size(), c.track), c.start);
}

Bytes Trak(uint32_t id, const Bytes& edts) { return Box("trak", Cat({Tkhd(id), edts})); }

// An empty edit is passed over for the entry after it, while a media time of -5, a cut entry and a
// box that claims 200 bytes out of 10 present all give 0.
INSTANTIATE_TEST_SUITE_P(
    Save, EditListStart,
    testing::Values(
        TCase{"NoEditList", Trak(2, {}), 2, 0},
        TCase{"PrimingOfOneFrame", Trak(2, Box("edts", Elst(0, {{90000, 1024}}))), 2, 1024},
        TCase{"Version1", Trak(2, Box("edts", Elst(1, {{90000, 2112}}))), 2, 2112},
        TCase{"AnEmptyEditFirst", Trak(2, Box("edts", Elst(0, {{900, -1}, {90000, 1024}}))), 2, 1024},
        TCase{"NegativeMediaTime", Trak(2, Box("edts", Elst(1, {{90000, -5}}))), 2, 0},
        TCase{"OfAnotherTrack", Cat({Trak(1, Box("edts", Elst(0, {{1, 512}}))), Trak(2, {})}), 2, 0},
        TCase{"TheRightTrackOfTwo", Cat({Trak(1, {}), Trak(2, Box("edts", Elst(0, {{1, 1024}})))}), 2, 1024},
        TCase{"VersionOneTrackHeader", Box("trak", Cat({Tkhd(3, 1), Box("edts", Elst(0, {{1, 960}}))})), 3, 960},
        TCase{"TruncatedEntry", Trak(2, Box("edts", Elst(0, {{90000, 1024}}, 4))), 2, 0},
        TCase{"BoxOverrunsItsParent", Bytes{0, 0, 0, 200, 't', 'r', 'a', 'k', 0, 0}, 2, 0}),
    [](const testing::TestParamInfo<TCase>& i) { return std::string(i.param.name); });

// ffmpeg's AAC tracks skip one frame of priming; a file without an edit list, or no file, gives 0.
TEST(EditListStart, OfRealFiles) {
  // The sound is track 2 here but track 1 in the next file, so the result depends on the track id
  // and not on a fixed position.
  EXPECT_EQ(ReadTrackEditMediaStart(qeltest::FixturePathW("basic.mp4"), 2), 1024u);
  EXPECT_EQ(ReadTrackEditMediaStart(qeltest::FixturePathW("video_second.mp4"), 1), 1024u);
  EXPECT_EQ(ReadTrackEditMediaStart(qeltest::FixturePathW("faststart.mp4"), 2), 1024u);
  EXPECT_EQ(ReadTrackEditMediaStart(qeltest::FixturePathW("picture.bmp"), 1), 0u);
  EXPECT_EQ(ReadTrackEditMediaStart(u"/nonexistent/movie.mp4", 1), 0u);
}

}  // namespace
