/*
 * Tests for the movie objects cache, from the single element up to the map of elements by object
 * id. Byte streams, BMP files and WAV files are built by small helpers, loaded through LoadElement
 * or the cache, and compared with independently computed expectations: ffmpeg output for stills,
 * arithmetic patterns for frames and PCM. Failure paths are checked through the text an element
 * logs, so the log fixture has to be registered before the call under test. Animated streams have
 * one more order to keep: the constraint check must pass before the frame and timing getters give
 * anything.
 */
#include "editing/objects/MovieObjectsCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "editing/objects/QelMovieObject.h"
#include "foundation/pixels/VLBitmap.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LogServerFixture.h"

namespace {

constexpr const char* kInvalidSize = "TMovieObjectsCacheElement::AnimatedImageCheckConstraints invalid data size";
// A prefix, not a whole message: the audio tests append the reason to it before searching the log.
constexpr const char* kRead = "TMovieObjectsCacheElement::ReadAudioFromPos";

void PutLE32(std::vector<uint8_t>& v, uint32_t x) {
  // Lowest byte first whatever the host order, so 0x20000002 is stored as 02 00 00 20.
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// Header {F, W, H, S}, then payload bytes (b = index & 0xFF, then a counter) up to length.
std::vector<uint8_t> RawStream(uint32_t f, int32_t w, int32_t h, int32_t s, size_t length) {
  // The header fields are written exactly as given, with no consistency check, so that tests can
  // build sizes that contradict the length.
  std::vector<uint8_t> v;
  PutLE32(v, f);
  PutLE32(v, uint32_t(w));
  PutLE32(v, uint32_t(h));
  PutLE32(v, uint32_t(s));
  while (v.size() < length) v.push_back(uint8_t(v.size() * 13 + 1));
  // Matters when length is below 16: the header has already been written in full and is cut here,
  // so length 10 keeps F, W and half of H.
  v.resize(length);
  return v;
}

// A well-formed stream: frame k byte i is (k * 50 + i) & 0xFF, then the given times.
std::vector<uint8_t> ValidStream(int32_t w, int32_t h, int32_t s, const std::vector<uint32_t>& times) {
  // Length 16 yields the bare header. The frame count comes from times.size(), so header, frames
  // and time table agree: two times with H=2 and S=12 give 16 + 2*24 + 2*4 = 72 bytes.
  std::vector<uint8_t> v = RawStream(uint32_t(times.size()), w, h, s, 16);
  for (size_t k = 0; k < times.size(); ++k)
    for (int32_t i = 0; i < h * s; ++i) v.push_back(uint8_t(k * 50 + size_t(i)));
  for (uint32_t t : times) PutLE32(v, t);
  return v;
}

// Members other than type and id stay as make_unique initialises them; the still image test relies
// on this for a frame count of 0.
std::unique_ptr<TQelMovieObject> MakeObject(TQelMovieObjectTypes type, uint32_t id) {
  auto o = std::make_unique<TQelMovieObject>();
  o->ObjectType = type;
  o->ui32ObjectId = id;
  return o;
}

// The length must be strictly below the member's capacity, so that at least one zero unit from the
// memset remains as terminator. ASSERT_LT returns from this helper alone: on a path that is too
// long the member is left unchanged and the calling test carries on with a recorded failure.
void SetPath(char16_t* member, const std::u16string& path) {
  ASSERT_LT(path.size(), QEL_OBJECT_PATH_UNITS);
  std::memset(member, 0, QEL_OBJECT_PATH_BYTES);
  std::memcpy(member, path.data(), path.size() * 2);
}

// The BMP's pixels as ffmpeg decodes them: BGRA rows, top row first.
std::vector<uint8_t> DecodeBgra(const std::string& bmp) {
  std::string out;
  // EXPECT is used because ASSERT cannot return from a function with a result. If ffmpeg fails,
  // the bytes gathered so far are returned, and the size check in ExpectBitmapEquals stops a short
  // buffer from being compared.
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -i '" + bmp + "' -f rawvideo -pix_fmt bgra -", &out), 0);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Compares a bottom-up bitmap with top-down rows.
void ExpectBitmapEquals(const TVLBitmap* b, const std::vector<uint8_t>& topDown, int32_t w, int32_t h) {
  // The pointers are checked before they are followed, and the dimensions and buffer size before
  // the row loop, which trusts w and h for its offsets. A failed ASSERT leaves this helper but not
  // the calling test.
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->pHeader, nullptr);
  ASSERT_NE(b->pBits, nullptr);
  ASSERT_EQ(b->pHeader->biWidth, w);
  ASSERT_EQ(b->pHeader->biHeight, h);
  ASSERT_EQ(b->pHeader->biBitCount, 32);
  ASSERT_EQ(topDown.size(), size_t(w) * size_t(h) * 4);
  // At 32 bits per pixel a row is a multiple of four bytes already, so there is no padding to
  // skip.
  const size_t row = size_t(w) * 4;
  for (int32_t r = 0; r < h; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    // Row r from the top lies at h - 1 - r in the bitmap: with h = 48 the top row is compared with
    // stored row 47. The first differing row ends the comparison, and the trace names it.
    ASSERT_EQ(std::memcmp(b->pBits + size_t(h - 1 - r) * row, topDown.data() + size_t(r) * row, row), 0);
  }
}

// The path goes into the shell command inside single quotes, so it must not contain one. The -y
// option lets ffmpeg overwrite an existing file instead of asking.
void MakeBmp(const std::string& path, const std::string& size) {
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size +
                                " -frames:v 1 -pix_fmt bgra '" + path + "'"),
            0);
}

// ---------------------------------------------------------------------------------------------
// The stream check.

struct CheckCase {
  const char* name;
  uint32_t f;
  int32_t w, h, s;
  // Total stream length in bytes, chosen independently of the four header fields; the check is
  // about whether the two agree.
  size_t length;
  bool valid;
  // Tells two kinds of rejection apart: true means the data is dropped and a line logged, false
  // means the data stays as it was and nothing is logged. It has no meaning when valid is true.
  bool emptied;
};

// GoogleTest picks this overload up for parameter output, so a failure shows the case name rather
// than a dump of the struct's bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class AnimatedCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(AnimatedCheckTest, AcceptsOnlyConsistentSizes) {
  const CheckCase& c = GetParam();
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());

  TMovieObjectsCacheElement e;
  e.ui32ElementType = 1;
  e.Data = RawStream(c.f, c.w, c.h, c.s, c.length);
  // A copy is needed because the check can change the element: a rejected stream longer than its
  // header is expected to come back empty.
  const std::vector<uint8_t> before = e.Data;

  EXPECT_EQ(e.AnimatedImageCheckConstraints(), c.valid);
  if (c.valid) {
    EXPECT_EQ(e.Data, before);
    // Frame 0 starts directly behind the 16 header bytes, inside the element's own buffer rather
    // than in a copy.
    EXPECT_EQ(e.GetAnimationFrame(0), e.Data.data() + 16);
    EXPECT_FALSE(logs.HasLine(kInvalidSize)) << logs.Dump();
    return;
  }
  // The table puts the border at the header size: 17 bytes with zero frames are emptied and
  // logged, while 16 bytes or fewer are refused silently.
  if (c.emptied) {
    EXPECT_TRUE(e.Data.empty());
    EXPECT_TRUE(logs.HasLine(kInvalidSize)) << logs.Dump();
  } else {
    EXPECT_EQ(e.Data, before);
    EXPECT_FALSE(logs.HasLine(kInvalidSize)) << logs.Dump();
  }
  // These hold for both kinds of rejection. Where the data was kept, the getters must still refuse
  // it, so an empty Data cannot be their sole sign of a bad stream.
  EXPECT_EQ(e.GetAnimationFrame(0), nullptr);
  EXPECT_EQ(e.GetAnimationDurationMs(), 0u);
  EXPECT_EQ(e.GetAnimationFrameIndex(50), 0u);
}

// Wrapping headers: their sizes multiplied in 32 bits come back to the file's length exactly.
const CheckCase kCheckCases[] = {
    {"valid_2x3x2_stride12", 2, 3, 2, 12, 72, true, false},
    {"one_byte_short", 2, 3, 2, 12, 71, false, true},
    {"one_byte_long", 2, 3, 2, 12, 73, false, true},
    // 0x20000002 * 8 + 16 = 2^32 + 32
    {"frame_count_wraps_32bit", 0x20000002u, 1, 1, 4, 32, false, true},
    // 0x40000001 * 4 + 4 + 16 = 2^32 + 24
    {"height_wraps_32bit", 1, 1, 0x40000001, 4, 24, false, true},
    // 4 * 0x40000001 + 4 + 16 = 2^32 + 24
    {"stride_wraps_32bit", 1, 1, 4, 0x40000001, 24, false, true},
    // |H| would fit the length
    {"negative_height", 2, 3, -2, 12, 72, false, true},
    // 0x3FFFFFFE * (-2 * 4 + 4) + 16 = 24 mod 2^32
    {"negative_height_wraps_32bit", 0x3FFFFFFEu, 1, -2, 4, 24, false, true},
    {"negative_width", 2, -3, 2, 12, 72, false, true},
    {"zero_width", 2, 0, 2, 12, 72, false, true},
    {"zero_height", 2, 3, 0, 12, 72, false, true},
    {"stride_below_4w", 2, 4, 2, 12, 72, false, true},
    {"zero_frames", 0, 3, 2, 12, 72, false, true},
    {"zero_frames_just_past_header", 0, 3, 2, 12, 17, false, true},
    {"header_only_16_bytes", 0, 1, 1, 4, 16, false, false},
    {"shorter_than_header", 2, 3, 2, 12, 10, false, false},
    {"empty", 0, 0, 0, 0, 0, false, false},
};

// The name column becomes part of the test name, so entries must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AnimatedCheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

TEST(AnimatedImageTest, TimingAndFramesOfAValidStream) {
  // Stride 12 over width 2: rows carry 4 bytes of padding.
  const int32_t w = 2, h = 3, s = 12;
  TMovieObjectsCacheElement e;
  e.ui32ElementType = 1;
  e.Data = ValidStream(w, h, s, {100, 200, 300});
  // The header takes 16 bytes, three frames take 3*12 = 36 each, and three times take 4 each: 136
  // in all.
  ASSERT_EQ(e.Data.size(), 16u + 3u * 36u + 12u);
  ASSERT_TRUE(e.AnimatedImageCheckConstraints());

  EXPECT_EQ(e.GetAnimationDurationMs(), 600u);
  // Times are durations, not start points: 100, 200 and 300 make frame 1 run from 100 to 299 and
  // frame 2 from 300 to 599, so a boundary belongs to the later frame. At 600, the full duration,
  // frame 0 is expected again. The largest 64-bit value is 15 modulo 600, which also falls in
  // frame 0.
  struct {
    uint64_t ms;
    uint32_t frame;
  } const kTimes[] = {{0, 0}, {99, 0}, {100, 1}, {299, 1}, {300, 2}, {599, 2}, {600, 0}, {~uint64_t(0), 0}};
  for (const auto& t : kTimes) EXPECT_EQ(e.GetAnimationFrameIndex(t.ms), t.frame) << "at " << t.ms << " ms";

  for (uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const uint8_t* p = e.GetAnimationFrame(k);
    // Frames are spaced by H*S, the padded row size, not by W*4: frame 2 begins at 16 + 2*36 = 88.
    ASSERT_EQ(p, e.Data.data() + 16 + size_t(k) * h * s);
    for (int32_t i = 0; i < h * s; ++i) ASSERT_EQ(p[i], uint8_t(k * 50 + uint32_t(i)));
  }
  // The index is zero-based, so the frame count itself is the first index out of range and yields
  // null.
  EXPECT_EQ(e.GetAnimationFrame(3), nullptr);
  EXPECT_EQ(e.AnimationHeader()->ui32FrameCount, 3u);
}

TEST(AnimatedImageTest, UncheckedStreamDrawsNothing) {
  TMovieObjectsCacheElement e;
  e.ui32ElementType = 1;
  // The stream is well formed, so the null frame and zero duration below come solely from
  // AnimatedImageCheckConstraints not having been called.
  e.Data = ValidStream(1, 1, 4, {10});
  EXPECT_EQ(e.GetAnimationFrame(0), nullptr);
  EXPECT_EQ(e.GetAnimationDurationMs(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Loading objects.

TEST(MovieObjectsCacheTest, AnimatedImageObjectHoldsItsStream) {
  qeltest::TempDir dir;
  const std::vector<uint8_t> stream = ValidStream(3, 2, 12, {40, 60});
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("anim.bin"), stream.data(), stream.size()));

  auto o = MakeObject(TQelMovieObjectType_Image, 7);
  // A non-zero frame count is what makes the loader take the stream; the still image test names a
  // stream file too but leaves the count at 0.
  o->Image.ui32FramesNumber = 2;
  SetPath(o->wcContextDependantFileName, dir.FileW("anim.bin"));
  // A final file is present too: the stream wins.
  SetPath(o->Image.wcFinalFileName, qeltest::FixturePathW("picture.bmp"));

  TMovieObjectsCache cache;
  cache.CacheObject(*o);
  TMovieObjectsCacheElement* e = cache.Find(7);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ui32ElementType, 1u);
  EXPECT_EQ(e->Bitmap(), nullptr);
  EXPECT_EQ(e->Data, stream);
  EXPECT_EQ(e->GetAnimationDurationMs(), 100u);
  // The first frame lasts 40 ms, so 45 ms is already in frame 1, whose bytes start one frame of
  // 2*12 = 24 bytes after the header.
  EXPECT_EQ(e->GetAnimationFrameIndex(45), 1u);
  EXPECT_EQ(e->GetAnimationFrame(1), e->Data.data() + 16 + 24);
}

TEST(MovieObjectsCacheTest, AnimatedImageObjectWithBadStreamDrawsNothing) {
  qeltest::TempDir dir;
  std::vector<uint8_t> stream = ValidStream(3, 2, 12, {40, 60});
  // One byte too many: 73 instead of 16 + 2*24 + 2*4 = 72. The check demands an exact length, so
  // trailing data is refused just like missing data.
  stream.push_back(0);
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("anim.bin"), stream.data(), stream.size()));
  auto o = MakeObject(TQelMovieObjectType_Image, 3);
  o->Image.ui32FramesNumber = 2;
  SetPath(o->wcContextDependantFileName, dir.FileW("anim.bin"));

  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  std::unique_ptr<TMovieObjectsCacheElement> e = TMovieObjectsCache::LoadElement(*o);
  // A bad stream still produces an element of the image type. It carries neither stream nor
  // bitmap, so callers must be ready for both getters to give null.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ui32ElementType, 1u);
  EXPECT_TRUE(e->Data.empty());
  EXPECT_EQ(e->Bitmap(), nullptr);
  EXPECT_EQ(e->GetAnimationFrame(0), nullptr);
  EXPECT_EQ(e->GetAnimationDurationMs(), 0u);
  EXPECT_TRUE(logs.HasLine(kInvalidSize)) << logs.Dump();
}

TEST(MovieObjectsCacheTest, StillImageHoldsTheBmpPixels) {
  const std::string bmp = qeltest::FixturePath("picture.bmp");
  qeltest::TempDir dir;
  const std::vector<uint8_t> stream = ValidStream(1, 1, 4, {10});
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("anim.bin"), stream.data(), stream.size()));
  auto o = MakeObject(TQelMovieObjectType_Image, 1);
  SetPath(o->Image.wcFinalFileName, qeltest::FixturePathW("picture.bmp"));
  // Frames 0: a stream file named beside it is not taken.
  SetPath(o->wcContextDependantFileName, dir.FileW("anim.bin"));

  TMovieObjectsCache cache;
  cache.CacheObject(*o);
  TMovieObjectsCacheElement* e = cache.Find(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ui32ElementType, 1u);
  EXPECT_TRUE(e->Data.empty());
  EXPECT_EQ(e->GetAnimationFrame(0), nullptr);
  ExpectBitmapEquals(e->Bitmap(), DecodeBgra(bmp), 64, 48);
}

TEST(MovieObjectsCacheTest, MissingStillImageGivesGreyPlaceholder) {
  qeltest::TempDir dir;
  auto o = MakeObject(TQelMovieObjectType_Image, 2);
  SetPath(o->Image.wcFinalFileName, dir.FileW("gone.bmp"));

  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  TMovieObjectsCache cache;
  cache.CacheObject(*o);
  // Find is followed without a null check because a missing file is expected to leave an element
  // in the cache, with a placeholder bitmap instead of the picture.
  const TVLBitmap* b = cache.Find(2)->Bitmap();
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->pBits, nullptr);
  EXPECT_EQ(b->pHeader->biWidth, 100);
  EXPECT_EQ(b->pHeader->biHeight, 100);
  EXPECT_EQ(b->pHeader->biBitCount, 32);
  ASSERT_EQ(b->pHeader->biSizeImage, 100u * 100u * 4u);
  // Mismatches are counted over all 40000 bytes, alpha included, so a wrong fill gives one failure
  // with a number rather than thousands of failures.
  size_t notBB = 0;
  for (size_t i = 0; i < b->pHeader->biSizeImage; ++i) notBB += b->pBits[i] != 0xBB;
  EXPECT_EQ(notBB, 0u);
  EXPECT_TRUE(logs.HasLine("TMovieObjectsCache::CacheObject problem image")) << logs.Dump();
}

TEST(MovieObjectsCacheTest, RefreshLoadsTheRenamedFileAndCheckKeepsTheOld) {
  qeltest::TempDir dir;
  // The two pictures differ in size, so the dimensions alone reveal which file an element was
  // loaded from.
  MakeBmp(dir.File("a.bmp"), "64x48");
  MakeBmp(dir.File("b.bmp"), "32x16");
  auto o = MakeObject(TQelMovieObjectType_Image, 5);
  SetPath(o->Image.wcFinalFileName, dir.FileW("a.bmp"));

  TMovieObjectsCache cache;
  cache.CacheObject(*o);
  ExpectBitmapEquals(cache.Find(5)->Bitmap(), DecodeBgra(dir.File("a.bmp")), 64, 48);

  SetPath(o->Image.wcFinalFileName, dir.FileW("b.bmp"));
  // CheckObject goes by the id alone: 5 is already cached, so the changed path is not noticed and
  // the old pixels stay. Id 6 further down is absent and does get loaded.
  cache.CheckObject(*o);
  ExpectBitmapEquals(cache.Find(5)->Bitmap(), DecodeBgra(dir.File("a.bmp")), 64, 48);

  // Refresh loads again under the same id and replaces the entry, so the size stays 1. Find is
  // called anew afterwards, since a pointer taken earlier may refer to the replaced element.
  cache.Refresh(*o);
  EXPECT_EQ(cache.Size(), 1u);
  ExpectBitmapEquals(cache.Find(5)->Bitmap(), DecodeBgra(dir.File("b.bmp")), 32, 16);

  auto other = MakeObject(TQelMovieObjectType_Image, 6);
  SetPath(other->Image.wcFinalFileName, dir.FileW("b.bmp"));
  cache.CheckObject(*other);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_TRUE(cache.Contains(6));
}

TEST(MovieObjectsCacheTest, MissingWavIsLoggedAndEveryReadFails) {
  qeltest::TempDir dir;
  auto o = MakeObject(TQelMovieObjectType_AudioTrack, 9);
  SetPath(o->AudioTrack.wcFinalFileName, dir.FileW("gone.wav"));

  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  logs.SetLevel(2);
  TMovieObjectsCache cache;
  cache.CacheObject(*o);
  TMovieObjectsCacheElement* e = cache.Find(9);
  // A failed open does not prevent caching: the element exists with the audio type, and the
  // failure shows up again at each read.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ui32ElementType, 2u);
  EXPECT_TRUE(logs.HasLine("TMovieObjectsCache::CacheObject CreateFile wav error " +
                           std::to_string(ERROR_FILE_NOT_FOUND)))
      << logs.Dump();

  uint8_t buf[64];
  EXPECT_FALSE(e->ReadAudioFromPos(0, buf, sizeof(buf), false));
  // Looping makes no difference without a usable handle, so both reads must log the same line,
  // giving the count of 2.
  EXPECT_FALSE(e->ReadAudioFromPos(100, buf, sizeof(buf), true));
  EXPECT_EQ(logs.CountLines(std::string(kRead) + " invalid wav file handle"), 2u) << logs.Dump();
}

TEST(MovieObjectsCacheTest, MarkerAndImageAreNotWavFiles) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  logs.SetLevel(2);

  auto marker = MakeObject(TQelMovieObjectType_Marker, 4);
  std::unique_ptr<TMovieObjectsCacheElement> m = TMovieObjectsCache::LoadElement(*marker);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ui32ElementType, 0u);
  EXPECT_EQ(m->pHandle, nullptr);
  EXPECT_TRUE(m->Data.empty());

  // This element is given its type by hand and no handle. The message expected below is the one
  // about the object's kind, not the one about the handle, so the kind has to be tested first.
  TMovieObjectsCacheElement image;
  image.ui32ElementType = 1;
  uint8_t buf[16];
  EXPECT_FALSE(m->ReadAudioFromPos(0, buf, sizeof(buf), true));
  EXPECT_FALSE(image.ReadAudioFromPos(0, buf, sizeof(buf), false));
  EXPECT_EQ(logs.CountLines(std::string(kRead) + " object is not wav file"), 2u) << logs.Dump();
}

TEST(MovieObjectsCacheTest, StoreHandsBackTheReplacedElementAndClearEmpties) {
  qeltest::TempDir dir;
  auto img = MakeObject(TQelMovieObjectType_Image, 1);
  SetPath(img->Image.wcFinalFileName, qeltest::FixturePathW("picture.bmp"));
  auto wav = MakeObject(TQelMovieObjectType_AudioTrack, 2);
  SetPath(wav->AudioTrack.wcFinalFileName, qeltest::FixturePathW("tone.wav"));
  const std::vector<uint8_t> stream = ValidStream(1, 1, 4, {10});
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("anim.bin"), stream.data(), stream.size()));
  auto anim = MakeObject(TQelMovieObjectType_Image, 3);
  anim->Image.ui32FramesNumber = 1;
  SetPath(anim->wcContextDependantFileName, dir.FileW("anim.bin"));

  TMovieObjectsCache cache;
  cache.CacheObject(*img);
  cache.CacheObject(*wav);
  cache.CacheObject(*anim);
  ASSERT_EQ(cache.Size(), 3u);
  EXPECT_NE(cache.Find(2)->File(), nullptr);
  EXPECT_NE(cache.Find(2)->File(), INVALID_HANDLE_VALUE);

  TMovieObjectsCacheElement* first = cache.Find(1);
  // Store passes ownership of the displaced element to the caller. While old keeps it alive, the
  // new element cannot be allocated at the same address, which makes the pointer comparison below
  // meaningful; old must therefore not be reset before it.
  std::unique_ptr<TMovieObjectsCacheElement> old = cache.Store(1, TMovieObjectsCache::LoadElement(*img));
  EXPECT_EQ(old.get(), first);
  EXPECT_NE(cache.Find(1), first);
  // Nothing was stored under id 8, so there is no element to hand back and the result is null.
  EXPECT_EQ(cache.Store(8, TMovieObjectsCache::LoadElement(*img)), nullptr);
  old.reset();

  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Find(1), nullptr);
  EXPECT_FALSE(cache.Contains(2));

  // Filled again and left for the destructor.
  cache.CacheObject(*img);
  cache.CacheObject(*wav);
  EXPECT_EQ(cache.Size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Reading audio.

constexpr size_t kPcm = 10000;

// 46 header bytes and kPcm bytes of a 16-bit counter (never repeats within the file).
std::vector<uint8_t> WavBytes(size_t pcm) {
  // Apart from the RIFF tag the header is filler, so the loader and reader must work without a
  // parsed format, taking PCM from byte 46 on. Filler that slips into a read shows up as a
  // mismatch.
  std::vector<uint8_t> v(46, 0xEE);
  std::memcpy(v.data(), "RIFF", 4);
  // Even offsets hold the low byte of the counter and odd offsets the high byte: PCM bytes 600 and
  // 601 are 0x2C and 0x01 for counter 300. A read shifted by one byte or by a multiple of 256
  // samples is thus visible.
  for (size_t i = 0; i < pcm; ++i) v.push_back(i % 2 == 0 ? uint8_t(i / 2) : uint8_t((i / 2) >> 8));
  return v;
}

class WavFile {
 public:
  explicit WavFile(size_t bytes) {
    std::vector<uint8_t> v = WavBytes(kPcm);
    // Shortens the file from the end: 46 leaves the header without PCM, 20 leaves part of the
    // header, 0 leaves an empty file.
    v.resize(bytes);
    file = v;
    EXPECT_TRUE(qeltest::WriteWholeFile(dir.File("t.wav"), v.data(), v.size()));
    auto o = MakeObject(TQelMovieObjectType_AudioTrack, 1);
    SetPath(o->AudioTrack.wcFinalFileName, dir.FileW("t.wav"));
    element = TMovieObjectsCache::LoadElement(*o);
  }
  // What a read should give, from the PCM wrapped over.
  std::vector<uint8_t> Expected(uint64_t pos, uint32_t count) const {
    std::vector<uint8_t> v(count);
    // Needs a file longer than 46 bytes. At 46 the modulo below would divide by zero, and below
    // that the subtraction would wrap.
    const uint64_t pcm = file.size() - 46;
    // The position is reduced before j is added, because near 2^64 the sum would wrap first. For
    // 2^64 - 6 and 10000 PCM bytes the read starts at 1610.
    for (uint32_t j = 0; j < count; ++j) v[j] = file[46 + size_t((pos % pcm + j) % pcm)];
    return v;
  }

  // Members are destroyed in reverse order, so element goes before dir; keep it declared after dir
  // so that it is gone before the directory object that owns its file.
  qeltest::TempDir dir;
  std::vector<uint8_t> file;
  std::unique_ptr<TMovieObjectsCacheElement> element;
};

struct ReadCase {
  const char* name;
  uint64_t position;
  uint32_t count;
  bool loop;
  // On failure this is the number of bytes the log line must report as read: 1000 for 4096 bytes
  // from 9000 without looping, since the PCM ends at 10000.
  int32_t gotOnFailure;  // -1: the read succeeds
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadAudioTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadAudioTest, ReadsThePcmAtItsPosition) {
  const ReadCase& c = GetParam();
  WavFile wav(46 + kPcm);
  ASSERT_NE(wav.element->File(), INVALID_HANDLE_VALUE);
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  logs.SetLevel(2);

  // Prefilled with a fixed byte so that a read which reports success without filling the buffer
  // does not pass by chance.
  std::vector<uint8_t> buf(c.count, 0x5A);
  const bool ok = wav.element->ReadAudioFromPos(c.position, buf.data(), c.count, c.loop);
  if (c.gotOnFailure < 0) {
    ASSERT_TRUE(ok) << logs.Dump();
    EXPECT_TRUE(buf == wav.Expected(c.position, c.count));
  } else {
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logs.HasLine(std::string(kRead) + " read only " + std::to_string(c.gotOnFailure) + " bytes but " +
                             std::to_string(c.count) + " required"))
        << logs.Dump();
  }
}

// Worked wraps: 4096 bytes from 9000 are 1000 up to the end and 3096 from the PCM start; 25000
// bytes from 777 are 9223, then a full 10000, then 5777.
const ReadCase kReadCases[] = {
    {"start", 0, 4096, false, -1},
    {"start_looping", 0, 4096, true, -1},
    {"middle", 3001, 999, false, -1},
    {"up_to_the_end", kPcm - 4096, 4096, false, -1},
    {"position_past_end_wraps", 12000, 4096, true, -1},
    {"position_at_end_wraps", kPcm, 100, true, -1},
    {"crossing_end_goes_on_from_pcm_start", 9000, 4096, true, -1},
    {"longer_than_the_pcm_wraps_twice", 777, 25000, true, -1},
    {"position_near_2_pow_64", ~uint64_t(0) - 5, 64, true, -1},
    {"crossing_end_without_loop", 9000, 4096, false, 1000},
    {"past_end_without_loop", 20000, 16, false, 0},
    // 46 + position wraps in 64 bits to 0 and to 45: must not read the header
    {"position_wrapping_to_file_start_without_loop", ~uint64_t(0) - 45, 16, false, 0},
    {"position_max_without_loop", ~uint64_t(0), 16, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadAudioTest, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

TEST(ReadAudioTest, FileWithoutPcmFailsEvenLooping) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  logs.SetLevel(2);
  // With no PCM there is nothing to wrap over, so a looping read has to fail instead of dividing
  // by a zero length or repeating forever.
  for (size_t bytes : {size_t(46), size_t(20), size_t(0)}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    // The count of 3 below is per file size, so lines from the previous round must go first.
    logs.Clear();
    WavFile wav(bytes);
    ASSERT_NE(wav.element->File(), INVALID_HANDLE_VALUE);
    uint8_t buf[16];
    EXPECT_FALSE(wav.element->ReadAudioFromPos(0, buf, sizeof(buf), true));
    EXPECT_FALSE(wav.element->ReadAudioFromPos(5000, buf, sizeof(buf), true));
    EXPECT_FALSE(wav.element->ReadAudioFromPos(~uint64_t(0) - 45, buf, sizeof(buf), true));
    EXPECT_EQ(logs.CountLines(std::string(kRead) + " read only 0 bytes but 16 required"), 3u) << logs.Dump();
  }
}

TEST(ReadAudioTest, ConcurrentReadersGetTheirOwnPositions) {
  WavFile wav(46 + kPcm);
  ASSERT_NE(wav.element->File(), INVALID_HANDLE_VALUE);
  struct Reader {
    uint64_t position;
    // The readers share one element but differ in position and length. The third crosses the end,
    // with 200 bytes on each side, and the last starts past it, at 2345 after wrapping. A file
    // position shared between threads would mix up their data.
    uint32_t count;
  } const kReaders[] = {{0, 512}, {5003, 700}, {9800, 400}, {12345, 333}};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const Reader& r : kReaders) {
    // The reader is copied into the lambda, while wav and failures are captured by reference and
    // must outlive the threads. Mismatches go into an atomic counter, which is read after the
    // joins.
    threads.emplace_back([&, r] {
      const std::vector<uint8_t> expected = wav.Expected(r.position, r.count);
      std::vector<uint8_t> buf(r.count);
      for (int i = 0; i < 3000; ++i) {
        if (!wav.element->ReadAudioFromPos(r.position, buf.data(), r.count, true) || buf != expected) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
