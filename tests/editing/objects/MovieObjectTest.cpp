/*
 * Tests the movie object record from its memory layout through its key/value stream and the
 * copying of its files to the player's object list. The stream tests use a parser and builder kept
 * apart from the tested class: a sample record is serialized, the stream is split into records,
 * edited and rebuilt, then read back and compared byte for byte with the expected record. That
 * comparison relies on zeroed padding and unused path units, which the layout test checks for a
 * new object. Copy tests work on real files in temporary folders, and player tests open a fixture
 * movie to get a frame count.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "editing/objects/QelMovieObject.h"
#include "engine/QelPlayerBase.h"
#include "platform/win32/Win32Api.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LogServerFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- a reader and writer of the key/value stream of our own

struct TRec {
  // One entry of the stream: a 32-bit little-endian name length, the name, a 32-bit little-endian
  // value length, the value. An entry for bVisible takes 4 + 8 + 4 + 1 = 17 bytes.
  std::string name;
  Bytes value;
};
using TRecs = std::vector<TRec>;

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool Parse(const Bytes& b, TRecs& out) {
  // Splits a stream into entries in their stored order, keeping duplicates. It returns false when
  // a length or its data runs past the end, leaving the entries read so far in out; an empty
  // stream is valid and gives none.
  out.clear();
  size_t pos = 0;
  while (pos < b.size()) {
    if (b.size() - pos < 4) return false;
    const uint32_t n = Le32(&b[pos]);
    pos += 4;
    // Comparing with the bytes left, rather than adding n to pos, cannot overflow for a huge
    // length. pos never exceeds the size, so the subtraction can't wrap.
    if (b.size() - pos < n) return false;
    std::string name(b.begin() + long(pos), b.begin() + long(pos + n));
    pos += n;
    if (b.size() - pos < 4) return false;
    const uint32_t s = Le32(&b[pos]);
    pos += 4;
    if (b.size() - pos < s) return false;
    out.push_back({name, Bytes(b.begin() + long(pos), b.begin() + long(pos + s))});
    pos += s;
  }
  return true;
}

void Put32(Bytes& b, uint32_t v) {
  // Writes the lowest byte first whatever the byte order of the machine, matching Le32.
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes Build(const TRecs& recs) {
  // The inverse of Parse. Lengths are recomputed from the data, so edited entries still form a
  // well-formed stream and a test reaches the checks on their contents.
  Bytes b;
  for (const TRec& r : recs) {
    Put32(b, uint32_t(r.name.size()));
    b.insert(b.end(), r.name.begin(), r.name.end());
    Put32(b, uint32_t(r.value.size()));
    b.insert(b.end(), r.value.begin(), r.value.end());
  }
  return b;
}

Bytes V32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
Bytes V8(uint8_t v) { return Bytes{v}; }
Bytes V64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}
// A path block of `units` UTF-16 units: the text, then zeros.
Bytes Block(const std::u16string& text, size_t units = QEL_OBJECT_PATH_UNITS) {
  // Text as long as the block fills it and leaves no closing zero, which the malformed cases use
  // on purpose. Longer text is cut.
  Bytes b(units * 2, 0);
  for (size_t i = 0; i < text.size() && i < units; ++i) {
    b[2 * i] = uint8_t(text[i]);
    b[2 * i + 1] = uint8_t(text[i] >> 8);
  }
  return b;
}

TRec* Find(TRecs& recs, const std::string& name) {
  // Returns the first match, or null if there is none. The pointer goes into the vector and is
  // invalid once entries are inserted or removed.
  for (TRec& r : recs)
    if (r.name == name) return &r;
  return nullptr;
}
void Remove(TRecs& recs, const std::string& name) {
  std::erase_if(recs, [&](const TRec& r) { return r.name == name; });
}

// ---- records

void SetPath(char16_t* member, const std::u16string& text) {
  // Clearing the whole block first matters because records are compared by all their bytes,
  // including units after the text. The text must be shorter than the block, as its length isn't
  // checked here.
  std::memset(member, 0, QEL_OBJECT_PATH_BYTES);
  std::memcpy(member, text.data(), text.size() * 2);
}
std::u16string PathOf(const char16_t* member) { return std::u16string(member, QelObjectPathLength(member)); }

std::unique_ptr<TQelMovieObject> Clone(const TQelMovieObject& o) {
  auto c = std::make_unique<TQelMovieObject>();
  // A byte copy takes the padding along as well, so a later FirstDifference reports only what
  // changed since.
  std::memcpy(static_cast<void*>(c.get()), &o, sizeof(o));
  return c;
}

// Offset of the first differing byte, or -1.
long FirstDifference(const TQelMovieObject& a, const TQelMovieObject& b) {
  // Compares padding and the unused parts of path blocks too, so both records must have been built
  // over zeros. The offset returned can be looked up in the layout table below.
  const auto* x = reinterpret_cast<const uint8_t*>(&a);
  const auto* y = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof(TQelMovieObject); ++i)
    if (x[i] != y[i]) return long(i);
  return -1;
}

// Selects a sample. The values start at 0 and are not the stored type numbers, which
// ExpectedRecords gives as 1, 2 and 3, so they are mapped by name and not cast.
enum TKind { kImage, kAudio, kMarker };
const char* KindName(TKind k) { return k == kImage ? "Image" : k == kAudio ? "AudioTrack" : "Marker"; }

// Every member set to a value of its own, paths in both separator styles.
std::unique_ptr<TQelMovieObject> Sample(TKind kind) {
  auto o = std::make_unique<TQelMovieObject>();
  o->ObjectType = kind == kImage ? TQelMovieObjectType_Image
                                 : kind == kAudio ? TQelMovieObjectType_AudioTrack : TQelMovieObjectType_Marker;
  o->ui32ObjectId = 7;
  o->ui32FirstFrame = 3;
  o->ui32LengthInFrames = 20;
  o->i32Left = -5;
  o->i32Top = 9;
  o->ui32CustomPropertiesLength = 3;
  o->ucCustomPropertiesData[0] = 0xA1;
  o->ucCustomPropertiesData[1] = 0xB2;
  o->ucCustomPropertiesData[2] = 0xC3;
  o->ui32Depth = 4;
  // Visible is the default, so the sample uses 0 to show that the stored value is really read.
  o->bVisible = 0;
  // The Image and AudioTrack members overlap in memory, so only those of the object's own type may
  // be set. A marker has none of its own.
  if (kind == kImage) {
    SetPath(o->Image.wcSourceFileName, u"C:\\a\\b\\pic.bmp");
    SetPath(o->Image.wcFinalFileName, u"/x/y/final.bmp");
    o->Image.ui32FramesNumber = 12;
    o->Image.ui32FadeInFrames = 2;
    o->Image.ui32FadeOutFrames = 3;
  } else if (kind == kAudio) {
    SetPath(o->AudioTrack.wcFinalFileName, u"D:\\music\\song.wav");
    o->AudioTrack.bLoopAudio = 1;
    o->AudioTrack.ui32FadeOutFrames = 6;
  }
  SetPath(o->wcCustomPropertiesFileName, u"/p/props.bin");
  o->i64UserData = -2;
  // The marker's context file is left empty: an empty block stays empty.
  if (kind != kMarker) SetPath(o->wcContextDependantFileName, u"rel\\ctx.dat");
  return o;
}

// What Sample(kind) reads back as from a folder.
std::unique_ptr<TQelMovieObject> Relocated(TKind kind, const std::u16string& folder) {
  // Only the paths differ from the sample: their folders are replaced by the given one. The folder
  // is put directly before the name, so it must end in a separator. The marker's empty context
  // path stays empty and doesn't become the bare folder.
  auto o = Sample(kind);
  if (kind == kImage) {
    SetPath(o->Image.wcSourceFileName, folder + u"pic.bmp");
    SetPath(o->Image.wcFinalFileName, folder + u"final.bmp");
  } else if (kind == kAudio) {
    SetPath(o->AudioTrack.wcFinalFileName, folder + u"song.wav");
  }
  SetPath(o->wcCustomPropertiesFileName, folder + u"props.bin");
  if (kind != kMarker) SetPath(o->wcContextDependantFileName, folder + u"ctx.dat");
  return o;
}

Bytes SampleStream(TKind kind) {
  Bytes b;
  Sample(kind)->Serialize(b);
  return b;
}

}  // namespace

// ---- record layout

TEST(MovieObjectLayout, MemberOffsetsAndSizes) {
  // The last member ends here: 25656 + 5120 = 30776, with no padding after it.
  EXPECT_EQ(sizeof(TQelMovieObject), 30776u);
// Expands to the first three fields of a case: name, offset and size. The operand of sizeof is not
// evaluated, so the null pointer is never followed.
#define QEL_MEMBER(m) #m, offsetof(TQelMovieObject, m), sizeof(static_cast<TQelMovieObject*>(nullptr)->m)
  struct TCase {
    const char* name;
    size_t offset, size, wantOffset, wantSize;
  };
  // Image and AudioTrack both begin at 10276, after three padding bytes behind bVisible. The
  // members that follow them start at 20528, where the longer Image part ends: 20524 + 4.
  const TCase cases[] = {
      {QEL_MEMBER(ObjectType), 0, 4},
      {QEL_MEMBER(ui32ObjectId), 4, 4},
      {QEL_MEMBER(ui32FirstFrame), 8, 4},
      {QEL_MEMBER(ui32LengthInFrames), 12, 4},
      {QEL_MEMBER(i32Left), 16, 4},
      {QEL_MEMBER(i32Top), 20, 4},
      {QEL_MEMBER(ui32CustomPropertiesLength), 24, 4},
      {QEL_MEMBER(ucCustomPropertiesData), 28, 10240},
      {QEL_MEMBER(ui32Depth), 10268, 4},
      {QEL_MEMBER(bVisible), 10272, 1},
      {QEL_MEMBER(Image.wcSourceFileName), 10276, 5120},
      {QEL_MEMBER(Image.wcFinalFileName), 15396, 5120},
      {QEL_MEMBER(Image.ui32FramesNumber), 20516, 4},
      {QEL_MEMBER(Image.ui32FadeInFrames), 20520, 4},
      {QEL_MEMBER(Image.ui32FadeOutFrames), 20524, 4},
      {QEL_MEMBER(AudioTrack.wcFinalFileName), 10276, 5120},
      {QEL_MEMBER(AudioTrack.bLoopAudio), 15396, 1},
      {QEL_MEMBER(AudioTrack.ui32FadeOutFrames), 15400, 4},
      {QEL_MEMBER(wcCustomPropertiesFileName), 20528, 5120},
      {QEL_MEMBER(i64UserData), 25648, 8},
      {QEL_MEMBER(wcContextDependantFileName), 25656, 5120},
  };
#undef QEL_MEMBER
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.offset, c.wantOffset);
    EXPECT_EQ(c.size, c.wantSize);
  }
}

TEST(MovieObjectLayout, DefaultIsZeroButVisible) {
  // Built over garbage, so zeros come from the constructor and not from fresh memory.
  alignas(TQelMovieObject) static uint8_t raw[sizeof(TQelMovieObject)];
  std::memset(raw, 0xCD, sizeof(raw));
  auto* o = new (raw) TQelMovieObject();
  for (size_t i = 0; i < sizeof(raw); ++i) {
    // Byte 10272 is bVisible, the one member that starts as 1. The loop stops at the first wrong
    // byte, as a constructor that cleared nothing would otherwise report thousands of failures.
    if (raw[i] != (i == 10272 ? 1 : 0)) {
      ADD_FAILURE() << "byte " << i << " is " << int(raw[i]);
      break;
    }
  }
  EXPECT_EQ(o->bVisible, 1);
  // The object lives in a static buffer through placement new, so its destructor is called by hand
  // and nothing is deleted.
  o->~TQelMovieObject();
}

// ---- Serialize

namespace {

TRecs ExpectedRecords(TKind kind) {
  // Only the three bytes in use are stored, not the whole 10240-byte array.
  const Bytes custom{0xA1, 0xB2, 0xC3};
  // These are the values of Sample written out by hand, in the order the stream must have.
  // Negative numbers appear as two's complement: -5 is 0xFFFFFFFB in 32 bits, and the user data -2
  // ends in FE in 64 bits.
  TRecs r = {{"ObjectType", V32(kind == kImage ? 1 : kind == kAudio ? 2 : 3)},
             {"ui32ObjectId", V32(7)},
             {"ui32FirstFrame", V32(3)},
             {"ui32LengthInFrames", V32(20)},
             {"i32Left", V32(0xFFFFFFFBu)},
             {"i32Top", V32(9)},
             {"ui32CustomPropertiesLength", V32(3)},
             {"ucCustomPropertiesData", custom},
             {"ui32Depth", V32(4)},
             {"bVisible", V8(0)}};
  if (kind == kImage) {
    r.push_back({"Image.wcSourceFileName", Block(u"pic.bmp")});
    r.push_back({"Image.wcFinalFileName", Block(u"final.bmp")});
    r.push_back({"Image.ui32FramesNumber", V32(12)});
    r.push_back({"Image.ui32FadeInFrames", V32(2)});
    r.push_back({"Image.ui32FadeOutFrames", V32(3)});
  } else if (kind == kAudio) {
    r.push_back({"AudioTrack.wcFinalFileName", Block(u"song.wav")});
    r.push_back({"AudioTrack.bLoopAudio", V8(1)});
    r.push_back({"AudioTrack.ui32FadeOutFrames", V32(6)});
  }
  r.push_back({"wcCustomPropertiesFileName", Block(u"props.bin")});
  r.push_back({"i64UserData", V64(0xFFFFFFFFFFFFFFFEull)});
  // An empty path is still written, as a full block of zeros; the key isn't left out.
  r.push_back({"wcContextDependantFileName", Block(kind == kMarker ? u"" : u"ctx.dat")});
  return r;
}

}  // namespace

TEST(MovieObjectSerialize, KeysInOrderWithExactValues) {
  for (TKind kind : {kImage, kAudio, kMarker}) {
    SCOPED_TRACE(KindName(kind));
    TRecs got;
    ASSERT_TRUE(Parse(SampleStream(kind), got));
    const TRecs want = ExpectedRecords(kind);
    // The entries are matched by position below, so a missing or extra one has to stop the test
    // here. Comparing by position is also what checks the key order.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      // The sizes are compared apart from the bytes, so a failure shows whether the length or the
      // content is wrong without printing a 5120-byte block.
      EXPECT_EQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].value.size(), want[i].value.size());
      EXPECT_TRUE(got[i].value == want[i].value);
    }
  }
}

TEST(MovieObjectSerialize, PathBlocksHoldOnlyTheFileName) {
  struct TCase {
    const char* name;
    std::u16string path, stored;
  };
  // The name begins after the last separator of either kind. For a path ending in a separator
  // nothing follows it, so the stored name is empty.
  const TCase cases[] = {
      {"Backslashes", u"C:\\a\\b\\pic.bmp", u"pic.bmp"},
      {"Slashes", u"/x/y/pic.bmp", u"pic.bmp"},
      {"Mixed", u"/x\\y/z\\pic.bmp", u"pic.bmp"},
      {"NoFolder", u"pic.bmp", u"pic.bmp"},
      {"Empty", u"", u""},
      {"TrailingSeparator", u"/x/y/", u""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TQelMovieObject o;
    // The type decides which of the overlapping members are written; without Image here the key
    // looked up below would not be in the stream.
    o.ObjectType = TQelMovieObjectType_Image;
    SetPath(o.Image.wcSourceFileName, c.path);
    Bytes b;
    o.Serialize(b);
    TRecs recs;
    ASSERT_TRUE(Parse(b, recs));
    const TRec* r = Find(recs, "Image.wcSourceFileName");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->value == Block(c.stored));
  }
}

TEST(MovieObjectSerialize, CustomPropertiesLength) {
  struct TCase {
    const char* name;
    uint32_t length, written;
  };
  // The array holds 10240 bytes, and a larger length is cut to that in both the length entry and
  // the data, so the two agree and nothing behind the array is read.
  const TCase cases[] = {{"Zero", 0, 0}, {"Full", 10240, 10240}, {"AboveFullIsCut", 10241, 10240},
                         {"HugeIsCut", 0xFFFFFFFFu, 10240}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TQelMovieObject o;
    o.ObjectType = TQelMovieObjectType_Marker;
    // The multiplier 7 gives neighbouring bytes different values, repeating only after 256 bytes,
    // so data copied from a shifted position is noticed.
    for (uint32_t i = 0; i < QEL_OBJECT_CUSTOM_PROPERTIES_SIZE; ++i) o.ucCustomPropertiesData[i] = uint8_t(i * 7);
    o.ui32CustomPropertiesLength = c.length;
    Bytes b;
    o.Serialize(b);
    TRecs recs;
    ASSERT_TRUE(Parse(b, recs));
    ASSERT_NE(Find(recs, "ui32CustomPropertiesLength"), nullptr);
    ASSERT_NE(Find(recs, "ucCustomPropertiesData"), nullptr);
    EXPECT_TRUE(Find(recs, "ui32CustomPropertiesLength")->value == V32(c.written));
    const Bytes& data = Find(recs, "ucCustomPropertiesData")->value;
    ASSERT_EQ(data.size(), c.written);
    for (uint32_t i = 0; i < c.written; ++i) ASSERT_EQ(data[i], uint8_t(i * 7)) << i;
  }
}

// ---- Deserialize

TEST(MovieObjectDeserialize, RoundTripRelocatesPaths) {
  for (TKind kind : {kImage, kAudio, kMarker}) {
    SCOPED_TRACE(KindName(kind));
    TQelMovieObject o;
    ASSERT_TRUE(o.Deserialize(u"/t/", SampleStream(kind)));
    // Comparing the whole record also covers what the stream doesn't carry, such as unused path
    // units and the custom data past its length: these must stay zero.
    EXPECT_EQ(FirstDifference(o, *Relocated(kind, u"/t/")), -1);
    EXPECT_EQ(PathOf(o.wcCustomPropertiesFileName), u"/t/props.bin");
    if (kind == kMarker) {
      EXPECT_EQ(PathOf(o.wcContextDependantFileName), u"");
    }
  }
}

TEST(MovieObjectDeserialize, AnyOrderAndRepeatedKeysReadTheSame) {
  struct TCase {
    const char* name;
    void (*change)(TRecs&);
  };
  const TCase cases[] = {
      {"Reversed", [](TRecs& r) { std::reverse(r.begin(), r.end()); }},
      {"RepeatedKeyLastWins",
       [](TRecs& r) {
         // The extra entries go in front, so the sample's own values come later and must win. The
         // four-byte bVisible would be refused as the only entry for that key, so the size may be
         // checked only on the entry that is finally kept.
         r.insert(r.begin(), TRec{"i32Top", V32(1234)});
         r.insert(r.begin() + 3, TRec{"Image.wcSourceFileName", Block(u"other.bmp")});
         r.insert(r.begin() + 4, TRec{"bVisible", V32(1)});  // a wrong size, overridden later
       }},
      {"UnknownKeysSkipped",
       [](TRecs& r) {
         r.insert(r.begin() + 2, TRec{"Unknown", V32(5)});
         r.push_back(TRec{"Image.Unknown", Bytes(100, 0xEE)});
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRecs recs;
    ASSERT_TRUE(Parse(SampleStream(kImage), recs));
    // Each change keeps the meaning of the stream, so all cases are expected to give the same
    // record as the unedited sample.
    c.change(recs);
    TQelMovieObject o;
    ASSERT_TRUE(o.Deserialize(u"/t/", Build(recs)));
    EXPECT_EQ(FirstDifference(o, *Relocated(kImage, u"/t/")), -1);
  }
  // The later of two different values is the one read.
  TRecs recs;
  ASSERT_TRUE(Parse(SampleStream(kMarker), recs));
  recs.push_back({"i32Left", V32(77)});
  TQelMovieObject o;
  ASSERT_TRUE(o.Deserialize(u"/t/", Build(recs)));
  EXPECT_EQ(o.i32Left, 77);
}

TEST(MovieObjectDeserialize, OptionalMembersMayBeMissing) {
  // A key that may be absent, with the place of its member in the record. Offset and size let one
  // loop clear the matching bytes of the expected record, whatever the member's type.
  struct TCase {
    TKind kind;
    const char* key;
    size_t offset, size;
  };
  const TCase cases[] = {
      {kImage, "Image.ui32FadeInFrames", offsetof(TQelMovieObject, Image.ui32FadeInFrames), 4},
      {kImage, "Image.ui32FadeOutFrames", offsetof(TQelMovieObject, Image.ui32FadeOutFrames), 4},
      {kAudio, "AudioTrack.bLoopAudio", offsetof(TQelMovieObject, AudioTrack.bLoopAudio), 1},
      {kAudio, "AudioTrack.ui32FadeOutFrames", offsetof(TQelMovieObject, AudioTrack.ui32FadeOutFrames), 4},
      {kImage, "wcCustomPropertiesFileName", offsetof(TQelMovieObject, wcCustomPropertiesFileName), 5120},
      {kAudio, "i64UserData", offsetof(TQelMovieObject, i64UserData), 8},
      {kMarker, "wcCustomPropertiesFileName", offsetof(TQelMovieObject, wcCustomPropertiesFileName), 5120},
      {kAudio, "wcContextDependantFileName", offsetof(TQelMovieObject, wcContextDependantFileName), 5120},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(KindName(c.kind)) + " without " + c.key);
    TRecs recs;
    ASSERT_TRUE(Parse(SampleStream(c.kind), recs));
    // Without this check a misspelt key would leave the stream complete and the case would test
    // nothing.
    ASSERT_NE(Find(recs, c.key), nullptr);
    Remove(recs, c.key);
    auto want = Relocated(c.kind, u"/t/");
    // A missing member reads as zero. For a path that means an empty string, not the folder alone.
    std::memset(reinterpret_cast<uint8_t*>(want.get()) + c.offset, 0, c.size);
    TQelMovieObject o;
    ASSERT_TRUE(o.Deserialize(u"/t/", Build(recs)));
    EXPECT_EQ(FirstDifference(o, *want), -1);
  }
  // All of them missing at once.
  TRecs recs;
  ASSERT_TRUE(Parse(SampleStream(kAudio), recs));
  for (const char* k : {"AudioTrack.bLoopAudio", "AudioTrack.ui32FadeOutFrames", "wcCustomPropertiesFileName",
                        "i64UserData", "wcContextDependantFileName"})
    Remove(recs, k);
  TQelMovieObject o;
  ASSERT_TRUE(o.Deserialize(u"/t/", Build(recs)));
  EXPECT_EQ(o.AudioTrack.bLoopAudio, 0);
  EXPECT_EQ(o.AudioTrack.ui32FadeOutFrames, 0u);
  EXPECT_EQ(o.i64UserData, 0);
  EXPECT_EQ(PathOf(o.wcCustomPropertiesFileName), u"");
  EXPECT_EQ(PathOf(o.AudioTrack.wcFinalFileName), u"/t/song.wav");
}

namespace {

// One malformed stream: the sample it starts from, the edit that spoils it, the folder to read
// into, and the log line naming the read that must fail. The edit is a plain function pointer, so
// its lambda can't capture anything.
struct TBadCase {
  const char* name;
  TKind kind;
  void (*change)(Bytes&);
  std::u16string folder;
  const char* line;
};
// GoogleTest finds this overload by the argument's type and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const TBadCase& c, std::ostream* os) { *os << c.name; }

// Lets a case change entries and not bytes. The stream must still be well-formed, since the result
// of Parse is not looked at; cases that cut the stream work on the bytes directly.
template <typename F>
void Edit(Bytes& b, F f) {
  TRecs recs;
  Parse(b, recs);
  f(recs);
  b = Build(recs);
}
// The macros place key and value inside the lambda as text, so it captures nothing and converts to
// a function pointer. QEL_SET follows the result of Find, so the key must exist in the sample of
// that kind. Commas in a value need round brackets around them, as in Bytes(2, 0).
#define QEL_DROP(key) [](Bytes& b) { Edit(b, [](TRecs& r) { Remove(r, key); }); }
#define QEL_SET(key, v) [](Bytes& b) { Edit(b, [](TRecs& r) { Find(r, key)->value = v; }); }

// 1 + 2550 + 1 = 2552 units. With a 7-unit name that makes 2559, leaving exactly one unit of the
// 2560-unit block for the closing zero.
const std::u16string kLongFolder2552 = u"/" + std::u16string(2550, u'f') + u"/";  // + "pic.bmp" = 2559 units

}  // namespace

class MovieObjectMalformed : public ::testing::TestWithParam<TBadCase> {};

TEST_P(MovieObjectMalformed, IsRefusedWithItsLine) {
  const TBadCase& c = GetParam();
  qeltest::LogServerFixture logs;
  logs.Register();
  Bytes b = SampleStream(c.kind);
  // A single edit separates the stream from one that loads, and the log line then shows that it
  // was refused for the reason of the case and not for another.
  c.change(b);
  TQelMovieObject o;
  EXPECT_FALSE(o.Deserialize(c.folder, b));
  EXPECT_TRUE(logs.HasLine(c.line)) << logs.Dump();
}

// The cases cover missing required keys, values of the wrong size, lengths beyond the array, cut
// streams and unusable path blocks. An optional key such as Image.ui32FadeInFrames may be absent,
// but when present it must have the right size. A stream cut to 6 bytes ends two letters into its
// first name. The long folder is 1 + 2551 + 1 = 2553 units, so adding "pic.bmp" makes 2560 and
// leaves no room for the closing zero.
INSTANTIATE_TEST_SUITE_P(
    Streams, MovieObjectMalformed,
    ::testing::Values(
        TBadCase{"MissingObjectType", kMarker, QEL_DROP("ObjectType"), u"/t/",
                 "TQelMovieObject::Deserialize ObjectType read error"},
        TBadCase{"MissingObjectId", kImage, QEL_DROP("ui32ObjectId"), u"/t/",
                 "TQelMovieObject::Deserialize ui32ObjectId read error"},
        TBadCase{"MissingTop", kAudio, QEL_DROP("i32Top"), u"/t/", "TQelMovieObject::Deserialize i32Top read error"},
        TBadCase{"MissingCustomData", kMarker, QEL_DROP("ucCustomPropertiesData"), u"/t/",
                 "TQelMovieObject::Deserialize ucCustomPropertiesData read error"},
        TBadCase{"MissingDepth", kImage, QEL_DROP("ui32Depth"), u"/t/",
                 "TQelMovieObject::Deserialize ui32Depth read error"},
        TBadCase{"MissingVisible", kAudio, QEL_DROP("bVisible"), u"/t/",
                 "TQelMovieObject::Deserialize bVisible read error"},
        TBadCase{"MissingImageSource", kImage, QEL_DROP("Image.wcSourceFileName"), u"/t/",
                 "TQelMovieObject::DeserializeFileName Image.wcSourceFileName read error"},
        TBadCase{"MissingImageFinal", kImage, QEL_DROP("Image.wcFinalFileName"), u"/t/",
                 "TQelMovieObject::DeserializeFileName Image.wcFinalFileName read error"},
        TBadCase{"MissingFramesNumber", kImage, QEL_DROP("Image.ui32FramesNumber"), u"/t/",
                 "TQelMovieObject::Deserialize Image.ui32FramesNumber read error"},
        TBadCase{"MissingTrackFile", kAudio, QEL_DROP("AudioTrack.wcFinalFileName"), u"/t/",
                 "TQelMovieObject::DeserializeFileName AudioTrack.wcFinalFileName read error"},
        TBadCase{"VisibleOfFourBytes", kMarker, QEL_SET("bVisible", V32(1)), u"/t/",
                 "TQelMovieObject::Deserialize bVisible read error"},
        TBadCase{"FadeInOfTwoBytes", kImage, QEL_SET("Image.ui32FadeInFrames", Bytes(2, 0)), u"/t/",
                 "TQelMovieObject::Deserialize Image.ui32FadeInFrames read error"},
        TBadCase{"UserDataOfFourBytes", kMarker, QEL_SET("i64UserData", V32(1)), u"/t/",
                 "TQelMovieObject::Deserialize i64UserData read error"},
        TBadCase{"CustomLengthAboveFull", kMarker,
                 [](Bytes& b) {
                   // Length and data agree at 10241, so the only ground for refusal is that they
                   // exceed the array. Changing just one of them would also fail as a mismatch.
                   Edit(b, [](TRecs& r) {
                     Find(r, "ui32CustomPropertiesLength")->value = V32(10241);
                     Find(r, "ucCustomPropertiesData")->value = Bytes(10241, 1);
                   });
                 },
                 u"/t/", "TQelMovieObject::Deserialize ui32CustomPropertiesLength read error"},
        TBadCase{"CustomDataShorterThanLength", kMarker, QEL_SET("ucCustomPropertiesData", Bytes(2, 1)), u"/t/",
                 "TQelMovieObject::Deserialize ucCustomPropertiesData read error"},
        TBadCase{"CutShort", kImage, [](Bytes& b) { b.pop_back(); }, u"/t/",
                 "TQelMovieObject::Deserialize CreateMembersMap error"},
        TBadCase{"CutInsideAName", kMarker, [](Bytes& b) { b.resize(6); }, u"/t/",
                 "TQelMovieObject::Deserialize CreateMembersMap error"},
        TBadCase{"PathWithoutTerminator", kImage,
                 QEL_SET("Image.wcFinalFileName", Block(std::u16string(QEL_OBJECT_PATH_UNITS, u'a'))), u"/t/",
                 "TQelMovieObject::DeserializeFileName Image.wcFinalFileName read error"},
        TBadCase{"PathBlockTooShort", kAudio, QEL_SET("AudioTrack.wcFinalFileName", Block(u"song.wav", 2559)),
                 u"/t/", "TQelMovieObject::DeserializeFileName AudioTrack.wcFinalFileName read error"},
        TBadCase{"StoredDot", kMarker, QEL_SET("wcCustomPropertiesFileName", Block(u".")), u"/t/",
                 "TQelMovieObject::DeserializeFileName wcCustomPropertiesFileName read error"},
        TBadCase{"StoredDotDot", kAudio, QEL_SET("wcContextDependantFileName", Block(u"..")), u"/t/",
                 "TQelMovieObject::DeserializeFileName wcContextDependantFileName read error"},
        TBadCase{"StoredDotDotAfterFolders", kImage, QEL_SET("Image.wcSourceFileName", Block(u"a/b/..")), u"/t/",
                 "TQelMovieObject::DeserializeFileName Image.wcSourceFileName read error"},
        TBadCase{"FolderAndNameOver2559", kImage, [](Bytes&) {}, u"/" + std::u16string(2551, u'f') + u"/",
                 "TQelMovieObject::DeserializeFileName Image.wcSourceFileName read error"}),
    [](const ::testing::TestParamInfo<TBadCase>& i) { return std::string(i.param.name); });

#undef QEL_DROP
#undef QEL_SET

TEST(MovieObjectDeserialize, FolderAndNameOf2559UnitsFit) {
  TRecs recs;
  // A marker has a single non-empty path. The image sample also holds "final.bmp", which would
  // need 2552 + 9 = 2561 units and fail for its own length.
  ASSERT_TRUE(Parse(SampleStream(kMarker), recs));
  Find(recs, "wcCustomPropertiesFileName")->value = Block(u"pic.bmp");
  ASSERT_EQ(kLongFolder2552.size() + 7, 2559u);
  TQelMovieObject o;
  ASSERT_TRUE(o.Deserialize(kLongFolder2552, Build(recs)));
  EXPECT_EQ(PathOf(o.wcCustomPropertiesFileName), kLongFolder2552 + u"pic.bmp");
  // Unit 2559 is the last of the block and has to remain zero as the terminator.
  EXPECT_EQ(o.wcCustomPropertiesFileName[2559], 0);
}

TEST(MovieObjectDeserialize, StoredFoldersAreDropped) {
  // A stream naming folders cannot lead a path out of the folder it is read into.
  TRecs recs;
  ASSERT_TRUE(Parse(SampleStream(kAudio), recs));
  // One path uses backslashes and the other slashes. Only the part after the last separator is
  // kept, so the record equals the one read from the unedited sample.
  Find(recs, "AudioTrack.wcFinalFileName")->value = Block(u"..\\..\\song.wav");
  Find(recs, "wcContextDependantFileName")->value = Block(u"../../ctx.dat");
  TQelMovieObject o;
  ASSERT_TRUE(o.Deserialize(u"/t/", Build(recs)));
  EXPECT_EQ(FirstDifference(o, *Relocated(kAudio, u"/t/")), -1);
}

// ---- CopyDataToFolder

namespace {

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

bool SameFile(const std::string& a, const std::string& b) {
  // cmp -s prints nothing and exits with 0 only for identical files, so a missing copy counts as
  // different. The paths are put in single quotes and must not contain one themselves.
  return qeltest::RunCommand("cmp -s '" + a + "' '" + b + "'") == 0;
}

size_t EntriesIn(const std::string& dir) {
  std::string out;
  // The -A option counts hidden files but leaves out the entries for the folder itself and its
  // parent, so leftovers of any name show up in the count.
  qeltest::RunCommand("ls -A '" + dir + "' | wc -l", &out);
  return size_t(std::stoul(out));
}

// Four source files with contents of their own.
struct TSources {
  // Keeps the folder for as long as the records pointing into it are in use; a TSources must
  // therefore outlive the copies made from it.
  qeltest::TempDir dir;
  TSources() {
    for (const char* n : {"src.bmp", "final.bmp", "props.bin", "ctx.dat"}) {
      // Each file contains its own name, so two copies swapped with each other would not compare
      // equal.
      const std::string text = std::string("contents of ") + n;
      qeltest::WriteWholeFile(dir.File(n), text.data(), text.size());
    }
  }
  // Makes a new record with paths to the source files on each call. Tests need this because a
  // successful copy redirects the paths of the record it was called on.
  std::unique_ptr<TQelMovieObject> Image() const {
    auto o = std::make_unique<TQelMovieObject>();
    o->ObjectType = TQelMovieObjectType_Image;
    SetPath(o->Image.wcSourceFileName, dir.FileW("src.bmp"));
    SetPath(o->Image.wcFinalFileName, dir.FileW("final.bmp"));
    SetPath(o->wcCustomPropertiesFileName, dir.FileW("props.bin"));
    SetPath(o->wcContextDependantFileName, dir.FileW("ctx.dat"));
    return o;
  }
};

}  // namespace

TEST(MovieObjectCopy, CopiesEveryFileAndPointsAtTheCopies) {
  for (bool slash : {false, true}) {
    SCOPED_TRACE(slash ? "with slash" : "without slash");
    TSources src;
    qeltest::TempDir dest;
    auto o = src.Image();
    // The folder is accepted with or without a closing slash, and both forms must give the same
    // member paths.
    const std::u16string folder = W(dest.Path()) + (slash ? u"/" : u"");
    ASSERT_TRUE(o->CopyDataToFolder(folder));
    struct TMember {
      const char16_t* member;
      const char* name;
    };
    // These point into the record itself, so reading them shows the paths as the copy left them.
    const TMember members[] = {{o->Image.wcSourceFileName, "src.bmp"},
                               {o->Image.wcFinalFileName, "final.bmp"},
                               {o->wcCustomPropertiesFileName, "props.bin"},
                               {o->wcContextDependantFileName, "ctx.dat"}};
    for (const TMember& m : members) {
      SCOPED_TRACE(m.name);
      EXPECT_TRUE(SameFile(src.dir.File(m.name), dest.File(m.name)));
      EXPECT_EQ(PathOf(m.member), dest.FileW(m.name));
    }
    // Four entries mean that no temporary or extra file stays behind.
    EXPECT_EQ(EntriesIn(dest.Path()), 4u);
  }
}

TEST(MovieObjectCopy, MissingOrEmptyMembersAreSkipped) {
  TSources src;
  qeltest::TempDir dest;
  auto o = src.Image();
  // Three members have nothing to copy for different reasons: a file that doesn't exist, an empty
  // path, and a path to a folder. None of them makes the call fail, and only final.bmp arrives.
  SetPath(o->Image.wcSourceFileName, src.dir.FileW("gone.bmp"));
  SetPath(o->wcCustomPropertiesFileName, u"");
  SetPath(o->wcContextDependantFileName, src.dir.FileW(""));  // a folder, not a file
  ASSERT_TRUE(o->CopyDataToFolder(W(dest.Path())));
  EXPECT_EQ(EntriesIn(dest.Path()), 1u);
  EXPECT_TRUE(SameFile(src.dir.File("final.bmp"), dest.File("final.bmp")));
  EXPECT_EQ(PathOf(o->Image.wcFinalFileName), dest.FileW("final.bmp"));
  // A skipped member keeps its old path, as there is no copy it could point at.
  EXPECT_EQ(PathOf(o->Image.wcSourceFileName), src.dir.FileW("gone.bmp"));
  EXPECT_EQ(PathOf(o->wcCustomPropertiesFileName), u"");

  TQelMovieObject marker;
  marker.ObjectType = TQelMovieObjectType_Marker;
  EXPECT_TRUE(marker.CopyDataToFolder(W(dest.Path())));
  // The marker has no paths, so the call succeeds and the count stays at the one file from before.
  EXPECT_EQ(EntriesIn(dest.Path()), 1u);
}

TEST(MovieObjectCopy, NeverOverwritesAnExistingCopy) {
  qeltest::LogServerFixture logs;
  logs.Register();
  TSources src;
  qeltest::TempDir dest;
  ASSERT_TRUE(src.Image()->CopyDataToFolder(W(dest.Path())));
  const Bytes before = qeltest::ReadWholeFile(dest.File("src.bmp"));
  // Changing the source after the first copy makes an overwrite visible, since a repeated copy of
  // the same content would look the same.
  ASSERT_TRUE(qeltest::WriteWholeFile(src.dir.File("src.bmp"), "changed", 7));
  // A new record is needed here: the one used for the first copy had its paths moved to the
  // destination.
  auto again = src.Image();
  EXPECT_FALSE(again->CopyDataToFolder(W(dest.Path())));
  EXPECT_TRUE(logs.HasLine("TQelMovieObject::CopyDataToFolder CopyFile Image.wcSourceFileName " +
                           std::to_string(ERROR_FILE_EXISTS)))
      << logs.Dump();
  EXPECT_TRUE(qeltest::ReadWholeFile(dest.File("src.bmp")) == before);
  // The failed copy leaves the member pointing at the source file and not at the older copy in the
  // destination.
  EXPECT_EQ(PathOf(again->Image.wcSourceFileName), src.dir.FileW("src.bmp"));
}

TEST(MovieObjectCopy, UnfitNamesFailBeforeAnyCopy) {
  struct TCase {
    const char* name;
    std::u16string final;  // under the source folder
    // Length of the whole destination folder in units. With 2551, adding the 9 units of
    // "final.bmp" gives 2560, one more than a path may have.
    size_t folderUnits;    // 0: the plain destination folder
    const char* line;
  };
  const TCase cases[] = {
      {"Dot", u".", 0, "TQelMovieObject::CopyDataToFolder CopyFile Image.wcFinalFileName"},
      {"DotDot", u"..", 0, "TQelMovieObject::CopyDataToFolder CopyFile Image.wcFinalFileName"},
      // Every name fits; "final.bmp" is the longest and ends at unit 2560.
      {"FolderAndNameOver2559", u"final.bmp", 2560 - 9, "TQelMovieObject::CopyDataToFolder CopyFile Image.wcFinalFileName"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    qeltest::LogServerFixture logs;
    logs.Register();
    TSources src;
    qeltest::TempDir dest;
    auto o = src.Image();
    SetPath(o->Image.wcFinalFileName, src.dir.FileW("") + c.final);
    // Extra slashes lengthen the folder and still name it.
    std::u16string folder = W(dest.Path()) + u"/";
    // The resize pads with slashes up to the wanted length. The temporary path must be shorter
    // than that, or it would be cut instead.
    if (c.folderUnits != 0) folder.resize(c.folderUnits, u'/');
    // The snapshot is taken before the call so that the comparison at the end covers the whole
    // record, not only the member that is refused.
    auto before = Clone(*o);
    EXPECT_FALSE(o->CopyDataToFolder(folder));
    EXPECT_TRUE(logs.HasLine(c.line)) << logs.Dump();
    // The name src.bmp is usable in each case, even with the long folder (2551 + 7 = 2558). An
    // empty destination therefore shows that the names are checked before the first file is
    // copied.
    EXPECT_EQ(EntriesIn(dest.Path()), 0u);
    EXPECT_EQ(FirstDifference(*o, *before), -1);
  }
}

TEST(MovieObjectCopy, FolderAndNameOf2559UnitsFit) {
  TSources src;
  qeltest::TempDir dest;
  auto o = src.Image();
  std::u16string folder = W(dest.Path()) + u"/";
  // The folder gets 2550 units, so folder and "final.bmp" together take exactly 2559, the longest
  // path that still leaves room for the closing zero.
  folder.resize(2559 - 9, u'/');
  ASSERT_TRUE(o->CopyDataToFolder(folder));
  EXPECT_EQ(EntriesIn(dest.Path()), 4u);
  EXPECT_EQ(PathOf(o->Image.wcFinalFileName), folder + u"final.bmp");
  EXPECT_EQ(QelObjectPathLength(o->Image.wcFinalFileName), 2559u);
  EXPECT_TRUE(SameFile(src.dir.File("final.bmp"), dest.File("final.bmp")));
}

// ---- the player's object list

namespace {

// An object to insert, given by its type and frame range, and the log line expected if it is
// refused.
struct TInsertCase {
  const char* name;
  TQelMovieObjectTypes type;
  uint32_t first, length;
  const char* failLine;  // null: accepted
};
void PrintTo(const TInsertCase& c, std::ostream* os) { *os << c.name; }

bool InsertAs(TQelPlayerBase& p, TQelMovieObjectTypes type, TQelMovieObject* o) {
  // The type is set before the call, so each object reaches the insert method for its own type.
  // The result and any changes to the object are left for the caller to check.
  o->ObjectType = type;
  if (type == TQelMovieObjectType_Image) return p.InsertImage(o);
  if (type == TQelMovieObjectType_AudioTrack) return p.InsertAudioTrack(o);
  return p.InsertMarker(o);
}

// basic.mp4 has 60 visible frames.
constexpr uint32_t kFrames = 60;
const char* const kImageLine = "TQelPlayerBase::InsertImage frames are invalid.";
const char* const kMarkerLine = "TQelPlayerBase::InsertMarker frames are invalid.";
const char* const kTrackLine = "TQelPlayerBase::InsertAudioTrack frames are invalid.";

}  // namespace

class MovieObjectInsert : public ::testing::TestWithParam<TInsertCase> {};

TEST_P(MovieObjectInsert, AcceptsOnlyFramesInsideTheMovie) {
  const TInsertCase& c = GetParam();
  qeltest::LogServerFixture logs;
  logs.Register();
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  // The limits in the cases below are written for 60 frames, so another count would make them
  // meaningless and ends the test here.
  ASSERT_EQ(p.GetVideoFramesNumber(), kFrames);
  auto o = std::make_unique<TQelMovieObject>();
  o->ui32FirstFrame = c.first;
  o->ui32LengthInFrames = c.length;
  const bool ok = InsertAs(p, c.type, o.get());
  EXPECT_EQ(ok, c.failLine == nullptr);
  if (ok) {
    // The first id is 1, and it is written back into the caller's object; a refused object keeps
    // id 0, which stands for no id.
    EXPECT_EQ(o->ui32ObjectId, 1u);
    EXPECT_EQ(p.GetMovieObjectsCount(c.type), 1);
    TQelMovieObject* held = p.GetMovieObjectById(1);
    ASSERT_NE(held, nullptr);
    // The player holds a copy of its own. It equals the caller's object in every byte, the new id
    // included, but later changes to one don't reach the other.
    EXPECT_NE(held, o.get());
    EXPECT_EQ(FirstDifference(*held, *o), -1);
  } else {
    EXPECT_EQ(o->ui32ObjectId, 0u);
    EXPECT_EQ(p.GetMovieObjectsCount(c.type), 0);
    EXPECT_TRUE(logs.HasLine(c.failLine)) << logs.Dump();
  }
}

// Images and tracks may end at the frame count but not beyond: 45 + 15 = 60 is accepted, 46 + 15 =
// 61 is refused. A marker needs an existing frame, so 59 is the last one allowed. In the wrapping
// cases the sum fits 32 bits only by overflowing, as 1 + 0xFFFFFFFF becomes 0, and a check done in
// 32 bits would let it through.
INSTANTIATE_TEST_SUITE_P(
    Frames, MovieObjectInsert,
    ::testing::Values(TInsertCase{"ImageInside", TQelMovieObjectType_Image, 10, 5, nullptr},
                      TInsertCase{"ImageToTheLastFrame", TQelMovieObjectType_Image, 45, 15, nullptr},
                      TInsertCase{"ImageOneFramePastTheEnd", TQelMovieObjectType_Image, 46, 15, kImageLine},
                      TInsertCase{"ImageToTheEndOfTheMovie", TQelMovieObjectType_Image, 59, 0, nullptr},
                      TInsertCase{"ImageStartingPastTheEnd", TQelMovieObjectType_Image, 61, 0, kImageLine},
                      TInsertCase{"ImageLengthWrapsIn32Bits", TQelMovieObjectType_Image, 1, 0xFFFFFFFFu, kImageLine},
                      TInsertCase{"ImageFirstWrapsIn32Bits", TQelMovieObjectType_Image, 0xFFFFFFFFu, 2, kImageLine},
                      TInsertCase{"MarkerAtTheLastFrame", TQelMovieObjectType_Marker, kFrames - 1, 0, nullptr},
                      TInsertCase{"MarkerAtTheFrameCount", TQelMovieObjectType_Marker, kFrames, 0, kMarkerLine},
                      TInsertCase{"TrackInside", TQelMovieObjectType_AudioTrack, 10, 5, nullptr},
                      TInsertCase{"TrackPastTheEnd", TQelMovieObjectType_AudioTrack, 50, 11, kTrackLine},
                      TInsertCase{"TrackLengthWrapsIn32Bits", TQelMovieObjectType_AudioTrack, 2, 0xFFFFFFFEu,
                                  kTrackLine}),
    [](const ::testing::TestParamInfo<TInsertCase>& i) { return std::string(i.param.name); });

TEST(MovieObjectList, IdsLookupsAndRemoval) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  struct TInsert {
    TQelMovieObjectTypes type;
    uint32_t first;
  };
  // Ids in insertion order: image 1, marker 2, image 3, marker 4.
  const TInsert inserts[] = {{TQelMovieObjectType_Image, 5},
                             {TQelMovieObjectType_Marker, 6},
                             {TQelMovieObjectType_Image, 7},
                             {TQelMovieObjectType_Marker, 8}};
  for (size_t i = 0; i < std::size(inserts); ++i) {
    // The object is destroyed at the end of each pass, so the lookups further down depend on the
    // player having kept its own copy.
    auto o = std::make_unique<TQelMovieObject>();
    o->ui32FirstFrame = inserts[i].first;
    o->ui32LengthInFrames = 1;
    ASSERT_TRUE(InsertAs(p, inserts[i].type, o.get()));
    EXPECT_EQ(o->ui32ObjectId, i + 1);
  }
  EXPECT_EQ(p.GetMovieObjectsCount(TQelMovieObjectType_Image), 2);
  EXPECT_EQ(p.GetMovieObjectsCount(TQelMovieObjectType_Marker), 2);
  EXPECT_EQ(p.GetMovieObjectsCount(TQelMovieObjectType_AudioTrack), 0);

  struct TLookup {
    const char* name;
    TQelMovieObjectTypes type;
    int index;
    uint32_t id;  // 0: none
  };
  // The index counts only objects of the requested type, so marker 1 is the object with id 4
  // although it is fourth in the list. A negative index, or one at or past the count, gives null.
  const TLookup lookups[] = {{"FirstMarker", TQelMovieObjectType_Marker, 0, 2},
                             {"SecondMarkerSkipsImages", TQelMovieObjectType_Marker, 1, 4},
                             {"SecondImage", TQelMovieObjectType_Image, 1, 3},
                             {"MarkerPastTheCount", TQelMovieObjectType_Marker, 5, 0},
                             {"MarkerAtTheCount", TQelMovieObjectType_Marker, 2, 0},
                             {"NegativeIndex", TQelMovieObjectType_Marker, -1, 0},
                             {"NoTracks", TQelMovieObjectType_AudioTrack, 0, 0}};
  for (const TLookup& l : lookups) {
    SCOPED_TRACE(l.name);
    TQelMovieObject* o = p.GetMovieObject(l.type, l.index);
    if (l.id == 0) {
      EXPECT_EQ(o, nullptr);
    } else {
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->ui32ObjectId, l.id);
      // Both lookups must return the same stored object, not two equal copies.
      EXPECT_EQ(o, p.GetMovieObjectById(l.id));
    }
  }
  ASSERT_NE(p.GetMovieObjectById(3), nullptr);
  EXPECT_EQ(p.GetMovieObjectById(3)->ui32FirstFrame, 7u);
  EXPECT_EQ(p.GetMovieObjectById(5), nullptr);
  EXPECT_EQ(p.GetMovieObjectById(0), nullptr);

  struct TRemoval {
    const char* name;
    uint32_t id;
    bool removed;
    std::vector<uint32_t> left;  // ids in list order afterwards
  };
  // The removals run one after another on the same player, so each expected list builds on the
  // rows before it. Removing id 2 a second time finds nothing, returns false and leaves the list
  // alone.
  const TRemoval removals[] = {{"HeldMarker", 2, true, {1, 3, 4}},
                               {"SameIdAgain", 2, false, {1, 3, 4}},
                               {"UnknownId", 99, false, {1, 3, 4}},
                               {"IdZero", 0, false, {1, 3, 4}},
                               {"FirstImage", 1, true, {3, 4}}};
  for (const TRemoval& r : removals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(p.RemoveMovieObjectById(r.id), r.removed);
    std::vector<uint32_t> ids;
    for (const TQelMovieObject& o : p.MovieObjects) ids.push_back(o.ui32ObjectId);
    EXPECT_EQ(ids, r.left);
  }
  ASSERT_NE(p.GetMovieObject(TQelMovieObjectType_Marker, 0), nullptr);
  // With marker 2 gone, marker 4 moves up to index 0; positions shift after a removal while ids
  // stay with their objects.
  EXPECT_EQ(p.GetMovieObject(TQelMovieObjectType_Marker, 0)->ui32ObjectId, 4u);
  // Ids are not reused after a removal.
  TQelMovieObject next;
  ASSERT_TRUE(InsertAs(p, TQelMovieObjectType_Marker, &next));
  EXPECT_EQ(next.ui32ObjectId, 5u);
}

TEST(MovieObjectList, ClosedPlayerRefusesInserts) {
  struct TCase {
    const char* name;
    TQelMovieObjectTypes type;
    uint32_t first, length;
  };
  // Objects that need a frame; one of length 0 starting at 0 fits the bound of a movie without frames.
  const TCase cases[] = {{"Image", TQelMovieObjectType_Image, 0, 1},
                         {"Marker", TQelMovieObjectType_Marker, 0, 0},
                         {"Track", TQelMovieObjectType_AudioTrack, 0, 1}};
  // The player is never opened and so has no frames: an image or track of one frame would end at
  // 1, past the count of 0, and a marker at frame 0 has no frame to stand on.
  TQelPlayerBase p;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TQelMovieObject o;
    o.ui32FirstFrame = c.first;
    o.ui32LengthInFrames = c.length;
    EXPECT_FALSE(InsertAs(p, c.type, &o));
    EXPECT_EQ(o.ui32ObjectId, 0u);
  }
  // One player takes all three attempts, so a single check at the end shows that none of them left
  // an entry behind.
  EXPECT_TRUE(p.MovieObjects.empty());
}

TEST(MovieObjectList, PlayerCopiesObjectData) {
  TSources src;
  qeltest::TempDir dest;
  auto o = src.Image();
  const std::u16string folder = W(dest.Path());
  // A null object or a null folder is refused with false. Both calls come before the real copy,
  // which then still finds the record pointing at its source files.
  EXPECT_FALSE(TQelPlayerBase::CopyMovieObjectDataToFolder(nullptr, folder.c_str()));
  EXPECT_FALSE(TQelPlayerBase::CopyMovieObjectDataToFolder(o.get(), nullptr));
  ASSERT_TRUE(TQelPlayerBase::CopyMovieObjectDataToFolder(o.get(), folder.c_str()));
  // The call works on the caller's object directly, so its paths lead to the copies afterwards.
  EXPECT_EQ(PathOf(o->Image.wcSourceFileName), dest.FileW("src.bmp"));
  EXPECT_TRUE(SameFile(src.dir.File("ctx.dat"), dest.File("ctx.dat")));
}
