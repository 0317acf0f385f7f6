// Undo and redo through the wrapper: sequences of edits undone and redone against the editor's own
// state file and frame records, the step lists and their captions and custom objects, the final
// state, and what bad input and a full disk leave behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "managed/QelEditorCore.h"
#include "managed/QelUndoRedoManager.h"
#include "managed/objects/QelObjectProperties.h"
#include "outside/logserver/LogServer.h"
#include "tests/managed/FullDiskChild.h"
#include "tests/managed/ManagedTestLog.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LogServerFixture.h"

using namespace QelPlayerCore;
namespace fs = std::filesystem;

namespace {

// Widens byte by byte without decoding UTF-8, so it holds for ASCII text such as the captions and
// file names used here.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// ---- the editor's state, as its state file and its frame records give it

// The state file's fields (version 3): maps, objects, flag, the two storage indexes, next object id.
struct TStorageBlock {
  // The records are kept as raw bytes, 20 per record, because the comparison needs equality and
  // not their meaning.
  std::string records;
  uint32_t nextId = 0;
  std::u16string name;
};
// Variable-length parts stay undecoded byte strings. ParseState fills this so that ExpectSameState
// can name the field that differs and treat the storage names apart from the rest.
struct TStateFields {
  uint32_t version = 0;
  std::string video, audio;
  std::vector<std::string> objects;
  uint8_t flag = 0;
  TStorageBlock storages[2];
  uint32_t usedObjectId = 0;
};

// A cursor over a byte vector that it refers to but does not own, so the vector must outlive it. A
// read that does not fit returns false and leaves both the position and the output as they were.
class TReader {
 public:
  explicit TReader(const std::vector<uint8_t>& b) : bytes(b) {}
  bool U32(uint32_t& v) {
    // The position never passes the size, so the subtraction cannot wrap. With 10 bytes and the
    // position at 8, 2 is less than 4 and the read is refused.
    if (bytes.size() - at < 4) return false;
    // memcpy because the position need not be aligned for a 32-bit load; the bytes are taken in
    // the machine's own order.
    std::memcpy(&v, &bytes[at], 4);
    at += 4;
    return true;
  }
  bool Raw(std::string& out, size_t n) {
    // Checked before the assignment, so a damaged count is refused before it can lead to a huge
    // allocation or a read past the end.
    if (bytes.size() - at < n) return false;
    out.assign(reinterpret_cast<const char*>(bytes.data() + at), n);
    at += n;
    return true;
  }
  bool AtEnd() const { return at == bytes.size(); }

 private:
  const std::vector<uint8_t>& bytes;
  size_t at = 0;
};

// Reads the fields strictly in file order, each count just before the data it sizes. Gives nullopt
// for another version, for a file that ends early and for one with bytes left over.
std::optional<TStateFields> ParseState(const std::vector<uint8_t>& bytes) {
  TReader r(bytes);
  TStateFields s;
  uint32_t n = 0;
  // The order inside the condition matters: n is read before it sizes the next block. Widening to
  // size_t before multiplying keeps a large count from wrapping in 32 bits: 60,000,000 records of
  // 72 bytes come to 4,320,000,000, more than 32 bits hold.
  if (!r.U32(s.version) || s.version != 3 || !r.U32(n) || !r.Raw(s.video, size_t(n) * 72)) return std::nullopt;
  if (!r.U32(n) || !r.Raw(s.audio, size_t(n) * 56) || !r.U32(n)) return std::nullopt;
  // n is the loop bound here, so each object's length goes into a variable of its own. An absurd
  // object count does not loop for long, because the first length that cannot be read ends the
  // parse.
  for (uint32_t i = 0; i < n; i++) {
    uint32_t size = 0;
    // emplace_back hands Raw a new empty string to fill in place. If the read fails the empty
    // entry stays behind, which does not matter since the whole result is discarded.
    if (!r.U32(size) || !r.Raw(s.objects.emplace_back(), size)) return std::nullopt;
  }
  std::string flag;
  if (!r.Raw(flag, 1)) return std::nullopt;
  s.flag = uint8_t(flag[0]);
  for (TStorageBlock& b : s.storages) {
    std::string name;
    // n serves twice: first as the number of 20-byte records, then as the length of the name in
    // 16-bit units, hence two bytes for each.
    if (!r.U32(n) || !r.Raw(b.records, size_t(n) * 20) || !r.U32(b.nextId) || !r.U32(n) || !r.Raw(name, size_t(n) * 2))
      return std::nullopt;
    b.name.resize(n);
    // The name was read as bytes and is copied into a string already resized to n units, so both
    // sides are n * 2 bytes long.
    std::memcpy(b.name.data(), name.data(), name.size());
  }
  // Requiring the end here means that every byte of the file was accounted for by some field; a
  // longer file is treated as not parsed.
  if (!r.U32(s.usedObjectId) || !r.AtEnd()) return std::nullopt;
  return s;
}

// The same moment seen twice: as the saved file and as the live records in memory. An undo that
// restored one but not the other would show up in the comparison.
struct TSnapshot {
  std::vector<uint8_t> state;
  std::vector<std::string> frames;  // the 72-byte records GetVideoFramesInfo gives
};

// Copies the 72 bytes of each record, so the result stays as it was while later edits change the
// editor.
std::vector<std::string> FrameRecords(TQelEditorCore& e) {
  std::vector<std::string> out;
  for (const TQelVideoFrameInfo& f : e.GetVideoFramesInfo())
    out.emplace_back(reinterpret_cast<const char*>(f.GetPointer()), 72);
  return out;
}

// Equal bytes; or, where the two name different storage files, equal in every other field.
void ExpectSameState(const TSnapshot& got, const TSnapshot& want) {
  // The count is compared on its own so that a failure prints the two numbers; the records are
  // compared inside EXPECT_TRUE, which keeps raw bytes out of the output.
  EXPECT_EQ(got.frames.size(), want.frames.size());
  EXPECT_TRUE(got.frames == want.frames) << "frame records differ";
  if (got.state == want.state) return;
  const std::optional<TStateFields> a = ParseState(got.state), b = ParseState(want.state);
  // A failed ASSERT leaves this helper only; the calling test runs on.
  ASSERT_TRUE(a && b) << "a state file does not parse";
  EXPECT_TRUE(a->video == b->video) << "video map";
  EXPECT_TRUE(a->audio == b->audio) << "audio map";
  EXPECT_TRUE(a->objects == b->objects) << "objects";
  EXPECT_EQ(a->flag, b->flag);
  EXPECT_EQ(a->usedObjectId, b->usedObjectId);
  bool namesDiffer = false;
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(a->storages[i].records == b->storages[i].records) << "storage " << i;
    EXPECT_EQ(a->storages[i].nextId, b->storages[i].nextId) << "storage " << i;
    // A differing storage name is noted rather than reported, since it is the one difference
    // allowed between two states that count as equal.
    namesDiffer = namesDiffer || a->storages[i].name != b->storages[i].name;
  }
  // Reached only when the bytes differ, so a difference in at least one storage name is needed to
  // explain it.
  EXPECT_TRUE(namesDiffer) << "bytes differ, fields do not";
}

// Bare names in a set, so two listings compare equal whatever order the directory is read in.
// Subfolders are listed but not entered, and a missing folder throws.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Adds one for each name with the suffix. Redo steps use the same suffix as undo steps, so both
// kinds are counted.
size_t CountStepFiles(const std::string& folder) {
  size_t n = 0;
  for (const std::string& name : Entries(folder)) n += name.ends_with(".Undo.EditorBase");
  return n;
}

// A custom object of the caller's: a value, and which object it was cloned from.
class TCustom : public System::ICloneable {
 public:
  explicit TCustom(int v, const TCustom* from = nullptr) : value(v), origin(from) {}
  // The clone takes the value held at this moment and remembers its source by raw pointer. The
  // tests compare that pointer but do not follow it, so the source may be gone by then.
  std::shared_ptr<System::ICloneable> Clone() const override { return std::make_shared<TCustom>(value, this); }
  int value;
  const TCustom* origin;
};

// Gives -1 for a null pointer and for an object of another type; the tests use positive values, so
// the two cannot be confused.
int ValueOf(const std::shared_ptr<System::ICloneable>& p) {
  auto c = std::dynamic_pointer_cast<TCustom>(p);
  return c ? c->value : -1;
}

// Ids handed out in order, so that step file names are known.
std::atomic<uint64_t> gNextId{0};
// Hands out the present value and then advances. A test sets gNextId first: starting at 0x10,
// three steps get 10, 11 and 12 as their names.
uint64_t CountingIds() { return gNextId++; }

// Gives each test its own directory with two subfolders: one for the editor and the manager under
// test, one for the snapshots the test takes itself.
class UndoRedo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logs.Register());
    logs.SetLevel(0);
    logs.Clear();
    // Both paths end in a separator because the tests append file names to them directly.
    temp = dir.Path() + "/clip.QelEditorTemp/";
    snaps = dir.Path() + "/snaps/";
    fs::create_directory(temp);
    fs::create_directory(snaps);
  }
  // The generator is set through a static function and outlives the manager, so it is reset here
  // to keep one test's counting ids from reaching the next.
  void TearDown() override { TQelUndoRedoManager::SetUniqueIdGeneratorForTesting(nullptr); }

  std::shared_ptr<TQelEditorCore> OpenEditor(const std::string& fixture = "basic.mp4") {
    auto e = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
    // EXPECT and not ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value. The caller gets the editor even when opening failed.
    EXPECT_TRUE(e->Open(qeltest::FixturePathW(fixture)));
    e->SetTempFolder(W(temp));
    return e;
  }
  // The state file is written outside the editor's folder, so the step files there stay its own.
  TSnapshot Snap(TQelEditorCore& e) {
    // A new number for each snapshot, so none overwrites an earlier one within the test.
    const std::string path = snaps + std::to_string(snapCount++) + ".state";
    EXPECT_TRUE(e.SaveStateToFile(W(path)));
    return {qeltest::ReadWholeFile(path), FrameRecords(e)};
  }

  qeltest::LogServerFixture logs;
  qeltest::TempDir dir;
  std::string temp, snaps;
  int snapCount = 0;
};

// ---- sequences of edits, undone and redone

struct TEdit {
  const char* name;
  std::function<bool(TQelEditorCore&)> apply;
};

const TEdit kCrop{"crop", [](TQelEditorCore& e) { return e.CropFrames(10, 40); }};
const TEdit kDelete{"delete", [](TQelEditorCore& e) { return e.DeleteFrames(5, 15); }};
// The cast selects the FreezeFrame overload that takes a number of frames; the next edit passes a
// double and so reaches the one that takes seconds.
const TEdit kFreeze{"freeze", [](TQelEditorCore& e) { return e.FreezeFrame(20, uint32_t(12)); }};
const TEdit kFreezeSeconds{"freeze 0.5 s", [](TQelEditorCore& e) { return e.FreezeFrame(8, 0.5); }};
const TEdit kRepeat{"repeat", [](TQelEditorCore& e) { return e.RepeatFrames(10, 20); }};
const TEdit kFaster{"faster", [](TQelEditorCore& e) {
                      return e.ChangeFramesSpeed(10, 30, 0.5, false, 0, TOpticalFlowAlgorithmCore(3), nullptr);
                    }};
const TEdit kSlower{"slower", [](TQelEditorCore& e) {
                      return e.ChangeFramesSpeed(10, 20, 2.0, false, 0, TOpticalFlowAlgorithmCore(3), nullptr);
                    }};

// One parameter of the sequence test. The name becomes part of the gtest test name, so it must be
// unique in the list and made of letters, digits or underscores.
struct TSequence {
  const char* name;
  std::vector<TEdit> edits;
};

// gtest finds this by argument-dependent lookup and prints the name; without it a failure would
// show the struct as a dump of bytes. It has to stay in the same namespace as TSequence.
void PrintTo(const TSequence& s, std::ostream* os) { *os << s.name; }

class UndoRedoSequences : public UndoRedo, public ::testing::WithParamInterface<TSequence> {};

// Each edit is preceded by an undo step, each undo by a redo step (as an editor offering redo does):
// undoing walks back through the states before the edits, redoing forward through those after.
TEST_P(UndoRedoSequences, UndoGivesTheStateBeforeEachEditAndRedoTheStateAfter) {
  auto e = OpenEditor();
  TQelUndoRedoManager m(e, W(temp));
  const std::vector<TEdit>& edits = GetParam().edits;
  // Index i holds the state before edit i and index i + 1 the state after it, so n edits give n +
  // 1 snapshots.
  std::vector<TSnapshot> states{Snap(*e)};
  for (uint32_t i = 0; i < edits.size(); i++) {
    // The step saves the state as it is now, so it must come before the edit. The four view values
    // differ from one another, so a mixed-up field would show: for i = 2 they are 2, 3, 4 and 5.
    ASSERT_TRUE(m.CreateUndoRedoStep(W(edits[i].name), std::make_shared<TQelEditorParams>(i, i + 1, i + 2, i + 3),
                                     TUndoOperation));
    ASSERT_TRUE(edits[i].apply(*e)) << edits[i].name;
    states.push_back(Snap(*e));
    // An edit without effect would let the undo checks below pass without proving anything.
    ASSERT_TRUE(states.back().state != states[i].state) << edits[i].name << " changed nothing";
  }
  ASSERT_EQ(m.GetUndoSteps(), int(edits.size()));

  // Counts down with an unsigned index: the test is made before the decrement, so three edits give
  // 2, 1, 0 and the loop stops without wrapping.
  for (uint32_t i = uint32_t(edits.size()); i-- > 0;) {
    SCOPED_TRACE(std::string("undo ") + edits[i].name);
    // The redo step has to be saved before the undo, while the editor still holds the state after
    // the edit. Its frame, 50 + i, tells its view record apart from that of the undo step.
    ASSERT_TRUE(
        m.CreateUndoRedoStep(W(edits[i].name), std::make_shared<TQelEditorParams>(50 + i, 0, 0, 0), TRedoOperation));
    std::shared_ptr<TQelEditorParams> params;
    ASSERT_TRUE(m.UndoStep(params));
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->ui32CurrentFrame, i);
    EXPECT_EQ(params->ui32FramesScrollBarValue, i + 3);
    // Undo also moves the editor itself to the recorded frame, besides handing the record back.
    EXPECT_EQ(e->GetCurrentFrame(), i);
    ExpectSameState(Snap(*e), states[i]);
    EXPECT_EQ(m.GetUndoSteps(), int(i));
  }
  std::shared_ptr<TQelEditorParams> none;
  EXPECT_FALSE(m.UndoStep(none));

  for (uint32_t i = 0; i < edits.size(); i++) {
    SCOPED_TRACE(std::string("redo ") + edits[i].name);
    std::shared_ptr<TQelEditorParams> params;
    ASSERT_TRUE(m.RedoStep(params));
    ASSERT_NE(params, nullptr);
    // The redo step recorded last is taken first. Three edits are undone in the order 2, 1, 0 and
    // so record 52, 51, 50; redoing gives 50, 51, 52, in step with the edits.
    EXPECT_EQ(params->ui32CurrentFrame, 50 + i);
    ExpectSameState(Snap(*e), states[i + 1]);
    // A redo makes its undo step available again without a new one being recorded.
    EXPECT_EQ(m.GetUndoSteps(), int(i + 1));
  }
  EXPECT_EQ(m.GetRedoSteps(), 0);
  EXPECT_FALSE(m.RedoStep(none));
  // Every step's file is still there: one per undo step and one per redo step.
  EXPECT_EQ(CountStepFiles(temp), 2 * edits.size());
}

INSTANTIATE_TEST_SUITE_P(Edits, UndoRedoSequences,
                         ::testing::Values(TSequence{"Crop", {kCrop}}, TSequence{"Delete", {kDelete}},
                                           TSequence{"Freeze", {kFreeze}}, TSequence{"FreezeSeconds", {kFreezeSeconds}},
                                           TSequence{"Repeat", {kRepeat}}, TSequence{"Faster", {kFaster}},
                                           TSequence{"Slower", {kSlower}},
                                           TSequence{"FreezeThenDelete", {kFreeze, kDelete}},
                                           TSequence{"FasterThenFreezeThenCrop", {kFaster, kFreeze, kCrop}},
                                           TSequence{"RepeatSlowerDelete", {kRepeat, kSlower, kDelete}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A state with two image objects, inserted through the wrapper's views (the engine's InsertImage
// underneath) by an editor of its own: one over frames 15 to 34, one from frame 40 to the end.
void MakeImageState(const std::string& temp, const std::string& state) {
  // The ASSERTs in this helper end only the helper, which is why its caller asks HasFatalFailure
  // afterwards.
  ASSERT_TRUE(fs::copy_file(qeltest::FixturePath("picture.bmp"), temp + "pic.bmp"));
  auto maker = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
  ASSERT_TRUE(maker->Open(qeltest::FixturePathW("basic.mp4")));
  maker->SetTempFolder(W(temp));
  // Pairs of first frame and length. 15 with 20 covers frames 15 to 34; a length of 0 stands for
  // running to the end of the movie.
  for (const auto& [first, length] : {std::pair{15u, 20u}, std::pair{40u, 0u}}) {
    TQelEditorImagePropertiesCore image;
    image.FirstFrame(first);
    image.LengthInFrames(length);
    image.Left(4);
    image.Top(6);
    image.SourceFileName(W(temp + "pic.bmp"));
    image.FinalFileName(W(temp + "pic.bmp"));
    ASSERT_TRUE(maker->InsertImage(image));
  }
  ASSERT_TRUE(maker->SaveStateToFile(W(state)));
  maker->Close();
}

// Lists the first frames in the order the editor numbers its objects, so the expected vectors
// depend on that order too.
std::vector<uint32_t> ImageFirstFrames(TQelEditorCore& e) {
  std::vector<uint32_t> out;
  for (int i = 0; i < e.GetImageObjectsCount(); i++)
    out.push_back(TQelEditorImagePropertiesCore(e.GetImageObject(i)).FirstFrame());
  return out;
}

// From a restored state whose first image object a delete cuts (it moves to the cut, the second
// moves back by the cut's length): undo brings both back where they were.
TEST_F(UndoRedo, ADeleteThroughAnImageObjectIsUndoneAndRedone) {
  const std::string fixture = dir.Path() + "/image.state";
  MakeImageState(temp, fixture);
  if (HasFatalFailure()) return;
  auto e = OpenEditor();
  ASSERT_TRUE(e->RestoreStateFromFile(W(fixture), 0));
  ASSERT_EQ(ImageFirstFrames(*e), (std::vector<uint32_t>{15, 40}));
  TQelUndoRedoManager m(e, W(temp));
  const TSnapshot before = Snap(*e);

  // The undo record names frame 12 and the redo record frame 10, so the current frame shows which
  // of the two was applied.
  ASSERT_TRUE(m.CreateUndoRedoStep(u"delete", std::make_shared<TQelEditorParams>(12, 10, 30, 0), TUndoOperation));
  ASSERT_TRUE(e->DeleteFrames(10, 30));
  // The range is inclusive, so 10 to 30 removes 21 frames. The first image began inside the cut
  // and now starts at 10; the second moves from 40 to 40 - 21 = 19.
  ASSERT_EQ(ImageFirstFrames(*e), (std::vector<uint32_t>{10, 19}));
  const TSnapshot after = Snap(*e);

  ASSERT_TRUE(m.CreateUndoRedoStep(u"delete", std::make_shared<TQelEditorParams>(10, 0, 0, 0), TRedoOperation));
  std::shared_ptr<TQelEditorParams> params;
  ASSERT_TRUE(m.UndoStep(params));
  EXPECT_EQ(e->GetCurrentFrame(), 12u);
  EXPECT_EQ(ImageFirstFrames(*e), (std::vector<uint32_t>{15, 40}));
  ExpectSameState(Snap(*e), before);
  ASSERT_TRUE(m.RedoStep(params));
  EXPECT_EQ(e->GetCurrentFrame(), 10u);
  EXPECT_EQ(ImageFirstFrames(*e), (std::vector<uint32_t>{10, 19}));
  ExpectSameState(Snap(*e), after);
}

// ---- the step lists

TEST_F(UndoRedo, NothingToUndoOrRedoOnANewManager) {
  auto e = OpenEditor();
  TQelUndoRedoManager m(e, W(temp));
  auto untouched = std::make_shared<TQelEditorParams>(7, 0, 0, 0);
  // A record that must still be there after both calls: a refused undo or redo leaves the caller's
  // pointer alone.
  std::shared_ptr<TQelEditorParams> params = untouched;
  EXPECT_FALSE(m.UndoStep(params));
  EXPECT_FALSE(m.RedoStep(params));
  EXPECT_EQ(params, untouched);
  EXPECT_EQ(m.GetUndoSteps(), 0);
  EXPECT_EQ(m.GetRedoSteps(), 0);
  EXPECT_FALSE(m.GetUndoStepCaption(0).has_value());
  EXPECT_EQ(m.GetUndoStepCustomParams(0), nullptr);
  // A manager cannot be made without an editor; the constructor throws instead of failing at a
  // later call.
  EXPECT_THROW(TQelUndoRedoManager(nullptr, W(temp)), System::ArgumentException);
}

TEST_F(UndoRedo, ANewStepAfterTwoUndosDropsTheUndoneAndTheRedoSteps) {
  auto e = OpenEditor();
  TQelUndoRedoManager m(e, W(temp));
  const TSnapshot s0 = Snap(*e);
  ASSERT_TRUE(m.CreateUndoRedoStep(u"A", nullptr, TUndoOperation));
  ASSERT_TRUE(e->DeleteFrames(0, 4));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"B", nullptr, TUndoOperation));
  ASSERT_TRUE(e->DeleteFrames(0, 4));
  std::shared_ptr<TQelEditorParams> params;
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(m.CreateUndoRedoStep(u"redo", nullptr, TRedoOperation));
    ASSERT_TRUE(m.UndoStep(params));
  }
  ASSERT_EQ(m.GetUndoSteps(), 0);
  ASSERT_EQ(m.GetRedoSteps(), 2);
  // The undone steps still answer for their captions.
  EXPECT_EQ(m.GetUndoStepCaption(1), u"B");

  // This edit is made between the undos and the new step, so the state that C records differs from
  // both the original and the undone ones.
  ASSERT_TRUE(e->RepeatFrames(0, 3));
  const TSnapshot c = Snap(*e);
  ASSERT_TRUE(m.CreateUndoRedoStep(u"C", nullptr, TUndoOperation));
  EXPECT_EQ(m.GetUndoSteps(), 1);
  EXPECT_EQ(m.GetRedoSteps(), 0);
  EXPECT_EQ(m.GetUndoStepCaption(0), u"C");
  // Before C, index 1 still answered with B. Recording C cut the list back to the undo count, 0,
  // and then added itself as the sole entry.
  EXPECT_FALSE(m.GetUndoStepCaption(1).has_value());
  EXPECT_FALSE(m.RedoStep(params));

  ASSERT_TRUE(e->CropFrames(5, 20));
  ASSERT_TRUE(m.UndoStep(params));
  ExpectSameState(Snap(*e), c);
  // With A and B dropped nothing lies before C, so the editor stays at that state and cannot get
  // back to s0, as the last check confirms.
  EXPECT_FALSE(m.UndoStep(params));
  EXPECT_TRUE(Snap(*e).state != s0.state);
}

TEST_F(UndoRedo, CaptionsOfEveryListEntryAnswerAndOthersAreEmpty) {
  auto e = OpenEditor();
  TQelUndoRedoManager m(e, W(temp));
  // No edits are made here: steps may be recorded from an unchanged state, and this test looks
  // only at the lists.
  for (const char16_t* c : {u"first", u"second", u"third"})
    ASSERT_TRUE(m.CreateUndoRedoStep(c, nullptr, TUndoOperation));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"redo of third", nullptr, TRedoOperation));
  std::shared_ptr<TQelEditorParams> params;
  ASSERT_TRUE(m.UndoStep(params));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"redo of second", nullptr, TRedoOperation));
  ASSERT_TRUE(m.UndoStep(params));
  ASSERT_EQ(m.GetUndoSteps(), 1);

  EXPECT_EQ(m.GetUndoStepCaption(0), u"first");
  // The undo count is 1 by now, yet index 2 still answers: the list keeps undone entries until a
  // new undo step drops them.
  EXPECT_EQ(m.GetUndoStepCaption(2), u"third");
  EXPECT_FALSE(m.GetUndoStepCaption(3).has_value());
  // The largest index must count as out of range too; a bounds check that adds one to it would
  // wrap to 0.
  EXPECT_FALSE(m.GetUndoStepCaption(UINT32_MAX).has_value());
  EXPECT_EQ(m.GetRedoStepCaption(1), u"redo of second");
  EXPECT_FALSE(m.GetRedoStepCaption(2).has_value());

  // Takes off the entry recorded last, leaving the older one at index 0.
  m.RemoveRedoLastStep();
  EXPECT_EQ(m.GetRedoSteps(), 1);
  EXPECT_EQ(m.GetRedoStepCaption(0), u"redo of third");
  // A negative count removes nothing, and below a count larger than the list (5 with 2 entries)
  // just empties it.
  m.RemoveRedoSteps(-3);
  EXPECT_EQ(m.GetRedoSteps(), 1);
  ASSERT_TRUE(m.CreateUndoRedoStep(u"again", nullptr, TRedoOperation));
  m.RemoveRedoSteps(5);
  EXPECT_EQ(m.GetRedoSteps(), 0);
  ASSERT_TRUE(m.CreateUndoRedoStep(u"once more", nullptr, TRedoOperation));
  m.RemoveAllRedoSteps();
  EXPECT_EQ(m.GetRedoSteps(), 0);
  // Dropped steps keep their files: 3 undo steps and 4 redo steps were written.
  EXPECT_EQ(CountStepFiles(temp), 7u);
}

TEST_F(UndoRedo, AfterCloseNothingIsUndoneButTheCountStays) {
  auto e = OpenEditor();
  TQelUndoRedoManager m(e, W(temp));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"A", nullptr, TUndoOperation));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"B", nullptr, TUndoOperation));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"R", nullptr, TRedoOperation));
  m.Close();
  std::shared_ptr<TQelEditorParams> params;
  EXPECT_FALSE(m.UndoStep(params));
  EXPECT_FALSE(m.RedoStep(params));
  // Close drops the undo entries, as the empty caption below shows, but not the number reported. A
  // count above zero therefore does not mean that an undo is possible after Close.
  EXPECT_EQ(m.GetUndoSteps(), 2);
  EXPECT_EQ(m.GetRedoSteps(), 0);
  EXPECT_FALSE(m.GetUndoStepCaption(0).has_value());
  EXPECT_EQ(CountStepFiles(temp), 3u);
}

TEST_F(UndoRedo, CustomObjectsAreKeptAndHandedOutAsClones) {
  auto given = std::make_shared<TCustom>(41);
  auto params = std::make_shared<TQelEditorParams>(3, 1, 2, 9, given);
  auto stored = std::dynamic_pointer_cast<TCustom>(params->CustomParams);
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored, given);
  // The constructor clones what it is given, so later changes to the caller's own object do not
  // reach the record.
  EXPECT_EQ(stored->origin, given.get());
  EXPECT_EQ(TQelEditorParams(given).CustomParams == given, false);
  EXPECT_EQ(TQelEditorParams(nullptr).CustomParams, nullptr);

  auto e = OpenEditor();
  TQelUndoRedoManager m(e, W(temp));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"with", params, TUndoOperation));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"without", std::make_shared<TQelEditorParams>(), TUndoOperation));
  ASSERT_TRUE(
      m.CreateUndoRedoStep(u"redo", std::make_shared<TQelEditorParams>(std::make_shared<TCustom>(7)), TRedoOperation));
  // The record is kept as given: a change to its custom object shows, a clone each time.
  stored->value = 42;
  // The manager shares the record passed in, so setting 42 through stored is visible here, and
  // each call makes a new clone from that same stored object.
  auto first = m.GetUndoStepCustomParams(0), second = m.GetUndoStepCustomParams(0);
  EXPECT_EQ(ValueOf(first), 42);
  EXPECT_NE(first, second);
  EXPECT_NE(first, params->CustomParams);
  EXPECT_EQ(std::dynamic_pointer_cast<TCustom>(first)->origin, stored.get());
  EXPECT_EQ(m.GetUndoStepCustomParams(1), nullptr);
  // Null stands both for a step without a custom object, as at index 1, and for an index outside
  // the undo list, as here.
  EXPECT_EQ(m.GetUndoStepCustomParams(2), nullptr);
  EXPECT_EQ(ValueOf(m.GetRedoStepCustomParams(0)), 7);
  EXPECT_EQ(m.GetRedoStepCustomParams(1), nullptr);

  // What an undo hands out is a clone of the record, custom object included.
  std::shared_ptr<TQelEditorParams> out;
  ASSERT_TRUE(m.UndoStep(out));
  // Steps come back newest first: the first undo returns the record of "without", the second
  // overwrites it with that of "with", which is checked below.
  ASSERT_TRUE(m.UndoStep(out));
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out, params);
  EXPECT_EQ(out->ui32CurrentFrame, 3u);
  EXPECT_EQ(out->ui32StartSelectedFrame, 1u);
  EXPECT_EQ(out->ui32EndSelectedFrame, 2u);
  EXPECT_EQ(out->ui32FramesScrollBarValue, 9u);
  EXPECT_NE(out->CustomParams, params->CustomParams);
  EXPECT_EQ(ValueOf(out->CustomParams), 42);
}

// A step recorded without a view record restores at the first frame and hands back none.
TEST_F(UndoRedo, AStepWithoutAViewRecordRestoresAtTheFirstFrame) {
  auto e = OpenEditor();
  TQelUndoRedoManager m(e, W(temp));
  const TSnapshot before = Snap(*e);
  ASSERT_TRUE(m.CreateUndoRedoStep(u"bare", nullptr, TUndoOperation));
  ASSERT_TRUE(e->DeleteFrames(30, 40));
  // Moves away from the first frame, so that finding frame 0 afterwards is the work of the undo.
  ASSERT_TRUE(e->SeekFrame(25));
  auto untouched = std::make_shared<TQelEditorParams>(5, 0, 0, 0);
  std::shared_ptr<TQelEditorParams> params = untouched;
  ASSERT_TRUE(m.UndoStep(params));
  // A successful undo replaces the caller's pointer even when the step has no record, whereas a
  // refused one leaves it untouched.
  EXPECT_EQ(params, nullptr);
  EXPECT_EQ(e->GetCurrentFrame(), 0u);
  ExpectSameState(Snap(*e), before);
}

// ---- files

TEST_F(UndoRedo, StepFilesAreNamedByTheirIdInUpperCaseHexInsideAFolderGivenWithoutSeparator) {
  TQelUndoRedoManager::SetUniqueIdGeneratorForTesting(CountingIds);
  // The id 0xABC0012 must give the name ABC0012: upper case, with no prefix and no padding zeros.
  gNextId = 0xABC0012;
  auto e = OpenEditor();
  const std::set<std::string> beside = Entries(dir.Path());
  // Passes the folder without its last separator. If the manager did not add one, the step file
  // would land beside the folder with the folder's name as a prefix, which the comparison of the
  // parent's entries would catch.
  TQelUndoRedoManager m(e, W(temp.substr(0, temp.size() - 1)));
  EXPECT_EQ(m.GetTempFolder(), W(temp));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"A", nullptr, TUndoOperation));
  EXPECT_EQ(CountStepFiles(temp), 1u);
  EXPECT_EQ(Entries(dir.Path()), beside);
  // The file holds the editor's state as SaveStateToFile writes it.
  EXPECT_TRUE(qeltest::ReadWholeFile(temp + "ABC0012.Undo.EditorBase") == Snap(*e).state);
}

// An id whose name an earlier file holds (another manager's step) is not used: that file stays.
TEST_F(UndoRedo, AStepNeverOverwritesAnExistingFile) {
  TQelUndoRedoManager::SetUniqueIdGeneratorForTesting(CountingIds);
  gNextId = 0xB;
  // Takes the name that id B would give. The step must move on to the next id and end up in the
  // file named C.
  std::ofstream(temp + "B.Undo.EditorBase") << "keep";
  auto e = OpenEditor();
  TQelUndoRedoManager m(e, W(temp));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"A", nullptr, TUndoOperation));
  const std::vector<uint8_t> kept = qeltest::ReadWholeFile(temp + "B.Undo.EditorBase");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
  EXPECT_TRUE(fs::exists(temp + "C.Undo.EditorBase"));
}

TEST_F(UndoRedo, AnUnknownOperationWritesNothing) {
  auto e = OpenEditor();
  TQelUndoRedoManager m(e, W(temp));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"A", nullptr, TUndoOperation));
  // Listed after one valid step, so the comparison below covers that step's file as well as any
  // new one.
  const std::set<std::string> files = Entries(temp);
  for (uint32_t op : {2u, 7u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(m.CreateUndoRedoStep(u"odd", nullptr, TUndoRedoOperations(op))) << op;
  }
  EXPECT_EQ(Entries(temp), files);
  EXPECT_EQ(m.GetUndoSteps(), 1);
  EXPECT_EQ(m.GetRedoSteps(), 0);
  EXPECT_TRUE(logs.HasLine("unknown undo operation 2")) << logs.Dump();
}

// The engine cannot write into a folder that is gone: an error line, false, nothing recorded.
TEST_F(UndoRedo, AStateThatCannotBeWrittenRecordsNoStep) {
  auto e = OpenEditor();
  TQelUndoRedoManager m(e, W(temp));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"A", nullptr, TUndoOperation));
  // Making a manager for a missing folder succeeds and does not create the folder; the failure
  // shows only when a step is to be written.
  TQelUndoRedoManager gone(e, W(dir.Path() + "/missing/"));
  // Drops earlier lines so that the count below covers the two refused steps alone, one error line
  // for each.
  logs.Clear();
  EXPECT_FALSE(gone.CreateUndoRedoStep(u"B", nullptr, TUndoOperation));
  EXPECT_FALSE(gone.CreateUndoRedoStep(u"R", nullptr, TRedoOperation));
  EXPECT_EQ(gone.GetUndoSteps(), 0);
  EXPECT_EQ(gone.GetRedoSteps(), 0);
  EXPECT_FALSE(fs::exists(dir.Path() + "/missing"));
  size_t errors = 0;
  for (const TLogServerRecord& r : logs.Records())
    errors += r.dwType == lrtError && r.sText.find("unable to create an undo point.") != std::string::npos;
  EXPECT_EQ(errors, 2u) << logs.Dump();
}

// A damaged step file: undo and redo answer false and change neither the lists nor the editor.
TEST_F(UndoRedo, AStepThatCannotBeRestoredChangesNothing) {
  TQelUndoRedoManager::SetUniqueIdGeneratorForTesting(CountingIds);
  gNextId = 0x10;
  auto e = OpenEditor();
  TQelUndoRedoManager m(e, W(temp));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"A", nullptr, TUndoOperation));  // 10
  ASSERT_TRUE(e->DeleteFrames(0, 9));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"B", nullptr, TUndoOperation));  // 11
  ASSERT_TRUE(e->FreezeFrame(3, uint32_t(5)));
  ASSERT_TRUE(m.CreateUndoRedoStep(u"R", nullptr, TRedoOperation));  // 12
  std::shared_ptr<TQelEditorParams> params;
  ASSERT_TRUE(m.UndoStep(params));
  const TSnapshot now = Snap(*e);
  // The undo above used file 11, so 10 is the next to undo and 12 the next to redo. Both are cut
  // to 100 bytes, after the snapshot was taken.
  for (const char* damaged : {"10", "12"}) fs::resize_file(temp + damaged + ".Undo.EditorBase", 100);

  auto untouched = std::make_shared<TQelEditorParams>();
  params = untouched;
  EXPECT_FALSE(m.UndoStep(params));
  EXPECT_FALSE(m.RedoStep(params));
  EXPECT_EQ(params, untouched);
  EXPECT_EQ(m.GetUndoSteps(), 1);
  EXPECT_EQ(m.GetRedoSteps(), 1);
  EXPECT_EQ(m.GetRedoStepCaption(0), u"R");
  ExpectSameState(Snap(*e), now);
}

TEST_F(UndoRedo, FinalStateGoesToAnExistingFolderElseTheTempFolder) {
  auto e = OpenEditor();
  TQelUndoRedoManager m(e, W(temp));
  ASSERT_TRUE(e->DeleteFrames(3, 9));
  const TSnapshot edited = Snap(*e);
  const std::string out = dir.Path() + "/out";
  fs::create_directory(out);

  // One call of SaveFinalState: the folder passed in and the single path where the file must then
  // be.
  struct TCase {
    const char* name;
    std::string folder;
    std::string written;  // where the file must appear
  };
  for (const TCase& c : {TCase{"existing folder without separator", out, out + "/basic.mp4.finalstate"},
                         TCase{"existing folder with separator", out + "/", out + "/basic.mp4.finalstate"},
                         TCase{"missing folder", dir.Path() + "/nowhere", temp + "basic.mp4.finalstate"},
                         TCase{"empty string", "", temp + "basic.mp4.finalstate"}}) {
    SCOPED_TRACE(c.name);
    // Both possible targets are cleared before each case, so a file left by the previous case
    // cannot pass for a new one.
    fs::remove(out + "/basic.mp4.finalstate");
    fs::remove(temp + "basic.mp4.finalstate");
    const std::set<std::string> outside = Entries(dir.Path());
    ASSERT_TRUE(m.SaveFinalState(W(c.folder)));
    EXPECT_TRUE(qeltest::ReadWholeFile(c.written) == edited.state);
    // The parent's entries must not change: this would catch a missing separator, which gives a
    // file beside the folder, and a missing folder being created.
    EXPECT_EQ(Entries(dir.Path()), outside);
  }
  EXPECT_FALSE(fs::exists(dir.Path() + "/nowhere"));
}

TEST_F(UndoRedo, LoadFinalStateBringsBackTheSavedStateAlsoInANewEditor) {
  auto e = OpenEditor();
  TQelUndoRedoManager m(e, W(temp));
  EXPECT_FALSE(m.LoadFinalState());
  ASSERT_TRUE(e->FreezeFrame(5, uint32_t(10)));
  ASSERT_TRUE(e->DeleteFrames(20, 30));
  const TSnapshot final = Snap(*e);
  ASSERT_TRUE(m.SaveFinalState(u""));
  // Changes the editor after saving, so that loading has something to bring back.
  ASSERT_TRUE(e->CropFrames(0, 10));
  ASSERT_TRUE(m.LoadFinalState());
  ExpectSameState(Snap(*e), final);
  e->Close();

  auto again = OpenEditor();
  // A new manager has no steps of its own; it finds the final state through the temp folder alone,
  // which must be the same as before.
  TQelUndoRedoManager resumed(again, W(temp));
  ASSERT_TRUE(resumed.LoadFinalState());
  ExpectSameState(Snap(*again), final);
}

// ---- a full disk

// What the child finds, one line per disagreement; none when it behaves.
std::string FullDiskChild(const std::string& temp, const std::string& snaps) {
  std::string wrong;
  auto check = [&wrong](bool ok, const char* what) {
    if (!ok) wrong += std::string(what) + "\n";
  };
  auto e = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
  if (!e->Open(qeltest::FixturePathW("basic.mp4"))) return "open failed\n";
  e->SetTempFolder(W(temp));
  TQelUndoRedoManager m(e, W(temp));
  const std::vector<std::string> original = FrameRecords(*e);
  // Everything that has to be written beforehand is written here, before the limit: a step to undo
  // later and a state file of the edited movie.
  if (!m.CreateUndoRedoStep(u"delete", std::make_shared<TQelEditorParams>(2, 0, 0, 0), TUndoOperation) ||
      !e->DeleteFrames(5, 25) || !e->SaveStateToFile(W(snaps + "edited.state")))
    return "setting up failed\n";
  const std::vector<std::string> edited = FrameRecords(*e);
  const std::set<std::string> files = Entries(temp);

  {
    // The limit, 512 bytes per file, holds until the end of this block; writing after the block
    // works again.
    const qeltest::TFileSizeLimit limit(512);
    check(limit.ok, "the file-size limit was not set");
    check(!m.CreateUndoRedoStep(u"freeze", nullptr, TUndoOperation), "an undo step was recorded");
    check(!m.CreateUndoRedoStep(u"redo", nullptr, TRedoOperation), "a redo step was recorded");
    check(m.GetUndoSteps() == 1 && m.GetRedoSteps() == 0, "the counts changed");
    // The second test asks whether the optional is empty, meaning that no entry exists at index 1,
    // and not whether a caption is blank.
    check(m.GetUndoStepCaption(0) == u"delete" && !m.GetUndoStepCaption(1), "the undo list changed");
    // A write that breaks off must not leave a partial step file behind.
    check(Entries(temp) == files, "files were left in the folder");
    check(FrameRecords(*e) == edited, "the editor's frames changed");
    // Restoring writes nothing: the step recorded earlier still comes back.
    std::shared_ptr<TQelEditorParams> params;
    check(m.UndoStep(params), "undo failed");
    check(FrameRecords(*e) == original, "undo did not bring the frames back");
    check(m.GetUndoSteps() == 0, "undo count");
  }

  check(e->SaveStateToFile(W(snaps + "undone.state")), "no state after the limit");
  e->Close();
  return wrong;
}

// The child is this program run again for this test alone (the threadsafe death-test style): it
// finds the parent's folder in its environment, and the limit is its own.
TEST(UndoRedoFullDisk, RecordsNoStepAndLosesNothing) {
  const auto root = qeltest::ExpectChildFindsNothingWrong(
      "QEL_UNDO_FULL_DISK_FOLDER",
      [](const std::string& root) {
        // Both folders must exist before the child's work starts, since FullDiskChild writes into
        // them without creating them.
        fs::create_directory(root + "/clip.QelEditorTemp");
        fs::create_directory(root + "/snaps");
      },
      [](const std::string& root) { return FullDiskChild(root + "/clip.QelEditorTemp/", root + "/snaps/"); });
  // Once the limit is lifted the child writes again.
  EXPECT_TRUE(fs::exists(root->Path() + "/snaps/undone.state"));
}

}  // namespace
