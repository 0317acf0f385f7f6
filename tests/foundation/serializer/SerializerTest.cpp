/*
 * Tests the binary record format from both ends, writing against bytes spelled out by hand and
 * reading from hand-built, damaged and oversized streams. A record is a 32-bit name length, the
 * name, a 32-bit value length and the value, with nothing between them. Streams work on a byte
 * vector, usually one the test owns. CreateMembersMap walks that vector and indexes the members by
 * name; Exists and Read answer from the index, so it has to run first. Several tests also compare
 * exact log text, so rewording a message breaks them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "foundation/serializer/QelSerializer.h"
#include "tests/support/Fixtures.h"
#include "foundation/log/LogClient.h"
#include "tests/support/LogServerFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Puts the lowest byte first whatever the host's byte order: 0x0000000A becomes 0A 00 00 00.
void AppendU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// One record built by hand, so the tests do not depend on the writer being right.
Bytes Record(const std::string& name, const Bytes& value) {
  Bytes b;
  // Lengths count bytes and no terminator follows, so a name may even contain a zero byte. The
  // name "Left" with a four-byte value gives 4 + 4 + 4 + 4 = 16 bytes.
  AppendU32(b, uint32_t(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  AppendU32(b, uint32_t(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs CreateMembersMap with a deadline: a walk that never ends must fail the run, not stall it.
bool CreateMapWithin(TQelDeserializer& d, std::chrono::seconds limit) {
  std::packaged_task<bool()> task([&d] { return d.CreateMembersMap(); });
  std::future<bool> result = task.get_future();
  std::thread worker(std::move(task));
  if (result.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "CreateMembersMap did not return within %lld s\n", static_cast<long long>(limit.count()));
    std::fflush(stderr);
    // The stuck thread cannot be cancelled and still uses the caller's reader, so returning would
    // leave it with a dead object. _Exit skips destructors, including that of the joinable
    // std::thread, which would call std::terminate.
    std::_Exit(1);
  }
  worker.join();
  return result.get();
}

// Keeps the bytes alive together with the stream and deserializer that work on them. The stream
// holds the address of data, so moving a Reader would leave it pointing at the old object's
// vector.
struct Reader {
  explicit Reader(Bytes bytes) : data(std::move(bytes)) {
    stream = std::make_shared<TQelSerializationVectorStream>(&data);
    deserializer = std::make_unique<TQelDeserializer>(stream);
  }
  // Declared first, so it exists before the stream takes its address and is destroyed after the
  // stream and deserializer members.
  Bytes data;
  std::shared_ptr<TQelSerializationVectorStream> stream;
  std::unique_ptr<TQelDeserializer> deserializer;
};

}  // namespace

TEST(Serializer, WritesTheDocumentedRecordLayout) {
  Bytes out;
  auto stream = std::make_shared<TQelSerializationVectorStream>(&out);
  TQelSerializer writer(stream);
  const uint32_t one = 1;
  ASSERT_TRUE(writer.Write("ObjectType", &one, sizeof(one)));
  // 4 + 10 + 4 + 4 = 22 bytes. The value is given as raw memory, so the final 1, 0, 0, 0 assumes a
  // little-endian host.
  const Bytes expected = {0x0A, 0, 0, 0, 'O', 'b', 'j', 'e', 'c', 't', 'T', 'y', 'p', 'e', 4, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(stream->GetSize(), 22u);
}

TEST(Serializer, RoundTripsValuesOfEverySize) {
  Bytes out;
  auto stream = std::make_shared<TQelSerializationVectorStream>(&out);
  TQelSerializer writer(stream);
  // 70000 does not fit in 16 bits; a length cut to two bytes would come back as 4464.
  const Bytes big(70000, 0x5A);
  const double d = 2.5;
  ASSERT_TRUE(writer.Write("Empty", nullptr, 0));
  ASSERT_TRUE(writer.Write("Big", big.data(), uint32_t(big.size())));
  ASSERT_TRUE(writer.Write("Double", &d, sizeof(d)));
  ASSERT_TRUE(writer.Write(std::string(1024, 'n'), &d, sizeof(d)));

  TQelDeserializer reader(std::make_shared<TQelSerializationVectorStream>(&out));
  ASSERT_TRUE(reader.CreateMembersMap());
  EXPECT_EQ(reader.GetMembers().size(), 4u);
  // Starts away from the expected answer, so the 0 checked below must have been written by Exists.
  uint32_t size = 99;
  EXPECT_TRUE(reader.Exists("Empty", size));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(reader.Read("Empty", nullptr, 0));
  Bytes bigBack(big.size());
  EXPECT_TRUE(reader.Read("Big", bigBack.data(), uint32_t(bigBack.size())));
  EXPECT_EQ(bigBack, big);
  double dBack = 0;
  EXPECT_TRUE(reader.Read("Double", &dBack, sizeof(dBack)));
  EXPECT_EQ(dBack, d);
  EXPECT_TRUE(reader.Exists(std::string(1024, 'n')));
}

TEST(Serializer, LastRecordOfANameWinsAndNamesAreCaseSensitive) {
  Reader r(Concat({Record("Left", {1, 0, 0, 0}), Record("left", {7, 0, 0, 0}), Record("Left", {2, 0, 0, 0})}));
  ASSERT_TRUE(r.deserializer->CreateMembersMap());
  uint32_t left = 0, lower = 0, offset = 0, size = 0;
  EXPECT_TRUE(r.deserializer->Read("Left", &left, 4));
  EXPECT_EQ(left, 2u);
  EXPECT_TRUE(r.deserializer->Read("left", &lower, 4));
  EXPECT_EQ(lower, 7u);
  EXPECT_TRUE(r.deserializer->Exists("Left", offset, size));
  // Two 16-byte records come first, then name length, name and value length at 4 bytes each: 32 +
  // 12 = 44.
  EXPECT_EQ(offset, 2 * 16u + 12u);  // value of the third record
  EXPECT_EQ(size, 4u);
  EXPECT_FALSE(r.deserializer->Exists("LEFT"));
}

TEST(Serializer, UnknownMembersAreSkippedAndMissingOnesReportedWithoutHarm) {
  // A newer writer's extra member sits between two known ones.
  Reader r(Concat({Record("Id", {5, 0, 0, 0}), Record("FutureBlob", Bytes(300, 0xEE)), Record("Depth", {9, 0})}));
  ASSERT_TRUE(r.deserializer->CreateMembersMap());
  uint32_t id = 0;
  uint16_t depth = 0;
  EXPECT_TRUE(r.deserializer->Read("Id", &id, 4));
  EXPECT_TRUE(r.deserializer->Read("Depth", &depth, 2));
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(depth, 9u);

  // The starting values differ from what a failed lookup reports: Read must leave its destination
  // alone, while Exists sets offset and size to 0.
  uint32_t untouched = 0xCAFEF00D, offset = 1, size = 1;
  EXPECT_FALSE(r.deserializer->Read("Missing", &untouched, 4));
  EXPECT_EQ(untouched, 0xCAFEF00Du);
  EXPECT_FALSE(r.deserializer->Exists("Missing", offset, size));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(size, 0u);
}

TEST(Serializer, ReadOfAnotherSizeLeavesTheDestinationAndRepeatsGiveTheSameBytes) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  logs.SetLevel(2);
  logs.Clear();
  Reader r(Record("Value", {1, 2, 3, 4}));
  ASSERT_TRUE(r.deserializer->CreateMembersMap());
  // Read wants the exact stored size, not a maximum. Asking for 5 bytes of a 4-byte value copies
  // nothing, not even the four that exist.
  uint8_t wrong[5] = {9, 9, 9, 9, 9};
  EXPECT_FALSE(r.deserializer->Read("Value", wrong, 5));
  EXPECT_TRUE(logs.HasLine("TQelDeserializer::Read invalid member size 4 != 5, member 'Value'")) << logs.Dump();
  // A missing member is a detail line, not an error.
  EXPECT_FALSE(r.deserializer->Read("Other", wrong, 5));
  const std::string missing = "TQelDeserializer::Read key 'Other' doesn't exist";
  bool detail = false;
  for (const auto& rec : logs.Records()) {
    // The last matching line decides, because each match overwrites the flag; without a match it
    // stays false.
    if (rec.sText.find(missing) != std::string::npos) detail = rec.dwType == lrtInformation;
  }
  EXPECT_TRUE(detail) << logs.Dump();
  logs.SetLevel(0);
  EXPECT_EQ(Bytes(wrong, wrong + 5), Bytes(5, 9));
  uint8_t first[4] = {}, second[4] = {};
  EXPECT_TRUE(r.deserializer->Read("Value", first, 4));
  EXPECT_TRUE(r.deserializer->Read("Value", second, 4));
  EXPECT_EQ(Bytes(first, first + 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Bytes(second, second + 4), (Bytes{1, 2, 3, 4}));
}

// No bytes means no records, which counts as success; it is a record cut short that makes the walk
// fail.
TEST(Serializer, EmptyStreamGivesAnEmptyMap) {
  Reader r({});
  EXPECT_TRUE(r.deserializer->CreateMembersMap());
  EXPECT_TRUE(r.deserializer->GetMembers().empty());
}

// Malformed streams: each is refused, quickly, keeping the records read before the fault.
struct MalformedCase {
  // Becomes the suffix of the test's name, so GoogleTest needs it to be unique and made of plain
  // letters and digits.
  const char* label;
  Bytes bytes;
  // How many records stay readable after the walk fails. A nonzero count also makes the test read
  // "Good" back.
  size_t membersKept;
  const char* error;  // the error line, after "TQelDeserializer::CreateMembersMap "
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.label; }

class MalformedStream : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedStream, IsRefusedKeepingEarlierRecords) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  logs.Clear();
  Reader r(GetParam().bytes);
  EXPECT_FALSE(CreateMapWithin(*r.deserializer, std::chrono::seconds(10)));
  EXPECT_TRUE(logs.HasLine(std::string("TQelDeserializer::CreateMembersMap ") + GetParam().error)) << logs.Dump();
  EXPECT_TRUE(logs.HasLine("TQelDeserializer::CreateMembersMap exit with 0"));
  EXPECT_EQ(r.deserializer->GetMembers().size(), GetParam().membersKept);
  if (GetParam().membersKept > 0) {
    uint32_t v = 0;
    EXPECT_TRUE(r.deserializer->Read("Good", &v, 4));
    EXPECT_EQ(v, 0x11223344u);
  }
}

// Declares one value size and appends another number of bytes, which Record cannot do: ("v", 5, 4)
// claims five bytes and delivers four.
static Bytes WithSize(const std::string& name, uint32_t declared, size_t actual) {
  Bytes b;
  AppendU32(b, uint32_t(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  AppendU32(b, declared);
  b.insert(b.end(), actual, 0xAB);
  return b;
}

static const Bytes kGood = Record("Good", {0x44, 0x33, 0x22, 0x11});

// The expected texts show lengths as signed numbers, so 0xFFFFFFFF appears as -1. In the case that
// wraps to an earlier record the value starts at 16 + 9 = 25, and 25 + 0xFFFFFFEF is 8 in 32 bits,
// a position inside the first record. The name beginning with a zero byte needs its explicit
// length 2, or std::string would stop at that byte and be empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedStream,
    testing::Values(
        MalformedCase{"NameLengthZero", Concat({kGood, Bytes{0, 0, 0, 0, 4, 0, 0, 0}}), 1, "ui32NameLength is 0"},
        MalformedCase{"NameLength1025", Concat({kGood, WithSize(std::string(1025, 'x'), 0, 0)}), 1,
                      "ui32NameLength is 1025"},
        MalformedCase{"NameLengthHuge", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'a'}, 0, "ui32NameLength is -1"},
        MalformedCase{"TruncatedNameLength", Concat({kGood, Bytes{3, 0}}), 1, "GetUINT32 ui32NameLength failed"},
        MalformedCase{"TruncatedName", Concat({kGood, Bytes{8, 0, 0, 0, 'a', 'b'}}), 1, "GetBin sMemberName failed"},
        MalformedCase{"NameStartsWithZero", Concat({kGood, Record(std::string("\0b", 2), {1})}), 1,
                      "sMemberName is empty"},
        MalformedCase{"TruncatedValueSize", Concat({kGood, Bytes{1, 0, 0, 0, 'a', 1, 0}}), 1,
                      "GetUINT32 Member.ui32Size failed"},
        MalformedCase{"ValueEndsOneBytePastTheEnd", Concat({kGood, WithSize("v", 5, 4)}), 1,
                      "Member.ui32Size 5 is invalid"},
        // 9 + 0xFFFFFFF7 is 2^32: in 32 bits it wraps to 0, passes the check and restarts the walk at
        // the same record forever.
        MalformedCase{"ValueSizeWrapsToStart", WithSize("a", 0xFFFFFFF7u, 0), 0, "Member.ui32Size -9 is invalid"},
        MalformedCase{"ValueSizeWrapsToEarlierRecord", Concat({kGood, WithSize("a", 0xFFFFFFFFu - 16, 3)}), 1,
                      "Member.ui32Size -17 is invalid"},
        MalformedCase{"ValueSizeMax", Concat({kGood, WithSize("a", 0xFFFFFFFFu, 0)}), 1,
                      "Member.ui32Size -1 is invalid"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.label); });

TEST(Serializer, ReadOfAStreamShorterThanItsIndexIsRefused) {
  Bytes data = Record("Value", {1, 2, 3, 4});
  auto stream = std::make_shared<TQelSerializationVectorStream>(&data);
  TQelDeserializer reader(stream);
  ASSERT_TRUE(reader.CreateMembersMap());
  // The value sits at offset 13 of 17 bytes. With 15 left, the indexed range no longer fits, so
  // Read has to be checked against the current size.
  data.erase(data.end() - 2, data.end());  // the bytes behind the index went away
  uint8_t value[4] = {7, 7, 7, 7};
  EXPECT_FALSE(reader.Read("Value", value, 4));
}

TEST(Serializer, GetBinChecksBoundsIn64Bits) {
  Bytes data(16, 1);
  TQelSerializationVectorStream stream(&data);
  uint8_t dst[4] = {};
  struct Case {
    uint32_t pos, size;
    bool ok;
  };
  // 8 + 0xFFFFFFFC is 2^32 + 4, which 32-bit arithmetic would take for 4, well inside the 16
  // bytes; 0xFFFFFFFF + 1 would likewise become 0. Size 0 is allowed at position 16, the exact
  // end, but not at 17.
  for (const Case& c : {Case{0, 16, true}, Case{12, 4, true}, Case{13, 4, false}, Case{16, 0, true},
                        Case{17, 0, false}, Case{8, 0xFFFFFFFCu, false}, Case{0xFFFFFFFFu, 1, false}}) {
    uint32_t pos = c.pos;
    Bytes sink(c.ok ? c.size : 0);
    EXPECT_EQ(stream.GetBin(pos, c.ok ? sink.data() : dst, c.size), c.ok) << c.pos << "+" << c.size;
    // Success moves the position past the bytes read, 12 + 4 giving 16; failure leaves it where it
    // was.
    EXPECT_EQ(pos, c.ok ? c.pos + c.size : c.pos);
  }
}

TEST(Serializer, GrowthReservesAQuarterBeyondTheNeed) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  logs.Clear();
  Bytes data(96);
  data.reserve(100);
  // The standard lets reserve allocate more than asked, and the figures below hold only from a
  // capacity of exactly 100.
  ASSERT_EQ(data.capacity(), 100u);
  TQelSerializationVectorStream stream(&data);
  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(stream.PutBin(eight, 8));
  EXPECT_EQ(data.size(), 104u);
  // 96 + 8 = 104 does not fit in 100, so the new capacity is 104 plus a quarter.
  EXPECT_EQ(data.capacity(), 130u);
  EXPECT_TRUE(logs.HasLine("TQelSerializationVectorStream::PutBin increasing capacity from 100 to 130")) << logs.Dump();
  EXPECT_EQ(Bytes(data.end() - 8, data.end()), Bytes(eight, eight + 8));
}

TEST(Serializer, GrownCapacityDoesNotWrapForLargeStreams) {
  struct Case {
    uint64_t need;
    uint32_t capacity;
  };
  // A need of 3000000000 plus a quarter still fits in 32 bits. 0xFFFFFFFF plus a quarter does not,
  // so the result is capped there instead of wrapping to a small number.
  for (const Case& c : {Case{104, 130}, Case{40000000, 50000000}, Case{3000000000ull, 3750000000u},
                        Case{0xFFFFFFFFull, 0xFFFFFFFFu}}) {
    EXPECT_EQ(TQelSerializationVectorStream::GrownCapacity(c.need), c.capacity) << c.need;
  }
}

TEST(Serializer, ReserveOnlyGrowsTheOwnVector) {
  Bytes outside;
  TQelSerializationVectorStream bound(&outside);
  // A stream bound to a caller's vector ignores Reserve; one using its own vector grows it and
  // does not shrink it on a smaller request.
  bound.Reserve(1000);
  EXPECT_LT(outside.capacity(), 1000u);
  TQelSerializationVectorStream own;
  own.Reserve(1000);
  EXPECT_GE(own.GetVector().capacity(), 1000u);
  own.Reserve(10);
  EXPECT_GE(own.GetVector().capacity(), 1000u);
}

namespace {
// Pretends to hold nearly 4 GiB while its vector stays small.
class HugeLookingStream : public TQelSerializationVectorStream {
 public:
  explicit HugeLookingStream(uint64_t bytes) : ui64Pretend(bytes) {}

 protected:
  // The size limit is tested against this figure rather than the vector, so the 32-bit edge can be
  // reached without allocating gigabytes.
  uint64_t HeldBytes() override { return ui64Pretend; }
  uint64_t ReservedBytes() override { return ui64Pretend; }

 private:
  uint64_t ui64Pretend;
};
}  // namespace

TEST(Serializer, AppendsPast4GiBAreRefusedBeforeTouchingTheVector) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  logs.Clear();
  const uint8_t payload[16] = {};
  struct Case {
    uint64_t held;
    uint32_t append;
  };
  // The totals are 2^32 + 8, 2^32, 2^32 with nothing appended, and 2^32 again, one more than 32
  // bits can hold or beyond. The payload has just 16 bytes, so the refusal must come before the
  // copy.
  for (const Case& c : {Case{0xFFFFFFF8ull, 16}, Case{0xFFFFFFFFull, 1}, Case{0x100000000ull, 0},
                        Case{1, 0xFFFFFFFFu}}) {
    HugeLookingStream stream(c.held);
    EXPECT_FALSE(stream.PutBin(payload, c.append)) << c.held << "+" << c.append;
    EXPECT_FALSE(stream.PutBinFast(payload, c.append));
    EXPECT_TRUE(stream.GetVector().empty());
  }
  // The writer stops at the first step that fails.
  auto stream = std::make_shared<HugeLookingStream>(0xFFFFFFFEull);
  TQelSerializer writer(stream);
  // The four-byte name length goes first: 0xFFFFFFFE + 4 = 4294967298 is too much, so nothing of
  // the record is stored.
  EXPECT_FALSE(writer.Write("Name", payload, 4));
  EXPECT_TRUE(stream->GetVector().empty());
  EXPECT_TRUE(logs.HasLine("TQelSerializationVectorStream::PutUINT32 stream would grow to 4294967298 bytes")) << logs.Dump();
  EXPECT_TRUE(logs.HasLine("TQelSerializer::Write 0 error"));
}

// Every malformed sample of the fuzz corpus is refused without hanging; every valid one is accepted.
TEST(Serializer, CorpusStreamsAreJudgedAsTheirNamesSay) {
  namespace fs = std::filesystem;
  size_t checked = 0;
  for (const auto& entry : fs::directory_iterator(QEL_DESERIALIZER_CORPUS)) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    const bool valid = name.rfind("valid_", 0) == 0;
    const bool malformed = name.rfind("bad_", 0) == 0;
    if (!valid && !malformed) continue;
    Reader r(qeltest::ReadWholeFile(entry.path().string()));
    EXPECT_EQ(CreateMapWithin(*r.deserializer, std::chrono::seconds(10)), valid) << name;
    ++checked;
  }
  // Without this the test would pass having judged nothing, for instance on an empty directory.
  EXPECT_GE(checked, 6u);
}
