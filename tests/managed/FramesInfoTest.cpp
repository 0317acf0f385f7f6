// The wrapper's frame records: what GetVideoFramesInfo gives against the one-record call, the editor the
// records keep alive, records unchanged by later edits, copies and moves as values, bad indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "managed/QelEditorCore.h"
#include "platform/dotnet/DotNetExceptions.h"
#include "tests/support/Fixtures.h"

using QelPlayerCore::TQelEditorCore;
using QelPlayerCore::TQelVideoFrameInfo;
using QelPlayerCore::TQelVideoFramesInfo;

namespace {

constexpr size_t kRecord = 72;

std::shared_ptr<TQelEditorCore> OpenBasic() {
  auto e = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
  EXPECT_TRUE(e->Open(qeltest::FixturePathW("basic.mp4")));
  return e;
}

std::string Bytes(const TQelVideoFrameInfo& f) {
  return f.GetPointer() ? std::string(reinterpret_cast<const char*>(f.GetPointer()), kRecord) : std::string();
}

std::vector<std::string> AllBytes(const TQelVideoFramesInfo& frames) {
  std::vector<std::string> out;
  for (const TQelVideoFrameInfo& f : frames) out.push_back(Bytes(f));
  return out;
}

// Indexing, iterating and the raw records give the engine's records one by one, in order.
TEST(FrameRecords, EveryWayOfReadingGivesTheOneRecordCallsRecords) {
  auto e = OpenBasic();
  const TQelVideoFramesInfo frames = e->GetVideoFramesInfo();
  ASSERT_EQ(frames.size(), e->GetVideoFramesNumber());
  ASSERT_EQ(frames.size(), 60u);
  EXPECT_EQ(frames.GetEditor(), e);
  EXPECT_EQ(std::distance(frames.begin(), frames.end()), 60);

  const std::vector<std::string> iterated = AllBytes(frames);
  const auto* raw = reinterpret_cast<const char*>(frames.data());
  for (uint32_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(i);
    const std::string single = Bytes(e->GetVideoFrameInfo(i));
    EXPECT_EQ(Bytes(frames[i]), single);
    EXPECT_EQ(iterated[i], single);
    EXPECT_EQ(std::string(raw + i * kRecord, kRecord), single);
    EXPECT_EQ(frames[i].GetEditor(), e);
    EXPECT_EQ(frames.begin()[i].Time(), frames[i].Time());
  }
  // Times only grow on a fresh movie: the order is the visible order.
  EXPECT_TRUE(std::ranges::is_sorted(frames, {}, &TQelVideoFrameInfo::Time));
}

// Whatever holds a record holds its editor: the collection, one element, a copy of one.
TEST(FrameRecords, AnyRecordKeepsItsEditorAlive) {
  auto e = OpenBasic();
  const std::weak_ptr<TQelEditorCore> watch = e;
  auto frames = std::make_unique<TQelVideoFramesInfo>(e->GetVideoFramesInfo());
  TQelVideoFrameInfo single = e->GetVideoFrameInfo(3);
  const uint64_t ms = (*frames)[7].TimeMs();
  e.reset();

  ASSERT_FALSE(watch.expired());
  TQelVideoFrameInfo element = (*frames)[7];
  frames.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(element.TimeMs(), ms);
  EXPECT_EQ(element.GetEditor(), watch.lock());

  TQelVideoFrameInfo copy = element;
  element = TQelVideoFrameInfo(nullptr);
  single = TQelVideoFrameInfo(nullptr);
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(copy.TimeMs(), ms);
  {
    const TQelVideoFrameInfo last = std::move(copy);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

// Records are taken when asked for: an edit afterwards changes the maps, not them.
TEST(FrameRecords, RecordsStayAsTakenAfterAnEdit) {
  auto e = OpenBasic();
  const TQelVideoFramesInfo before = e->GetVideoFramesInfo();
  const std::vector<std::string> taken = AllBytes(before);
  const TQelVideoFrameInfo fifteenth = before[15];
  const TQelVideoFrameInfo single = e->GetVideoFrameInfo(15);

  ASSERT_TRUE(e->DeleteFrames(10, 19));
  const TQelVideoFramesInfo after = e->GetVideoFramesInfo();
  ASSERT_EQ(after.size(), 50u);
  EXPECT_NE(Bytes(after[15]), taken[15]);  // another sample now, re-timed into the gap

  EXPECT_EQ(AllBytes(before), taken);
  EXPECT_EQ(Bytes(fifteenth), taken[15]);
  EXPECT_EQ(Bytes(single), taken[15]);
}

// Copies and assignments give values of their own; a moved-from record is a zero record without editor.
TEST(FrameRecords, CopiesAndMovesAreValues) {
  auto e = OpenBasic();
  TQelVideoFramesInfo frames = e->GetVideoFramesInfo();
  const std::string second = Bytes(frames[1]), third = Bytes(frames[2]);

  TQelVideoFrameInfo a = frames[1];
  const TQelVideoFrameInfo b = a;
  a = frames[2];
  EXPECT_EQ(Bytes(a), third);
  EXPECT_EQ(Bytes(b), second);

  const TQelVideoFramesInfo kept = frames;
  frames = TQelVideoFramesInfo();
  EXPECT_TRUE(frames.empty());
  ASSERT_EQ(kept.size(), 60u);
  EXPECT_EQ(Bytes(kept[1]), second);

  TQelVideoFrameInfo moved = std::move(a);
  EXPECT_EQ(Bytes(moved), third);
  EXPECT_EQ(a.GetPointer(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(a.GetEditor(), nullptr);
  EXPECT_EQ(a.Time(), 0u);
  EXPECT_THROW(a.TimeMs(), System::ObjectDisposedException);
  a = std::move(moved);
  EXPECT_EQ(Bytes(a), third);

  // A record made from nothing is a zero record of its editor.
  const TQelVideoFrameInfo zero(e);
  EXPECT_EQ(Bytes(zero), std::string(kRecord, '\0'));
  EXPECT_EQ(zero.GetEditor(), e);
}

TEST(FrameRecords, AnIndexPastTheLastRecordThrows) {
  auto e = OpenBasic();
  const TQelVideoFramesInfo frames = e->GetVideoFramesInfo();
  EXPECT_NO_THROW(frames[59]);
  EXPECT_THROW(frames[60], System::ArgumentOutOfRangeException);
  EXPECT_THROW(frames.end()[0], System::ArgumentOutOfRangeException);

  const TQelVideoFramesInfo none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_EQ(none.GetEditor(), nullptr);
  EXPECT_THROW(none[0], System::ArgumentOutOfRangeException);
}

}  // namespace
