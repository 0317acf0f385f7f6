// Views and property bags: every property written through a view, a detached bag and an attached bag
// lands in its member of the engine's record and survives a state save and a restore into another
// editor; Clone, ToString and Remove; the inserts' range checks; text members; closed views.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "editing/objects/QelMovieObject.h"
#include "managed/QelEditorCore.h"
#include "managed/objects/QelObjectProperties.h"
#include "managed/objects/QelObjectsLists.h"
#include "tests/managed/ObjectsTestSupport.h"

using namespace QelPlayerCore;
using namespace objtest;

namespace {

// ---- the property table

enum class TKind { Image = 1, AudioTrack = 2, Marker = 3 };
// A view is filled and then inserted, a detached bag likewise, while an attached bag is taken from
// the list of an object already inserted and writes to that object.
enum class TRoute { View, DetachedBag, AttachedBag };

// One property: its record member, a value that keeps the object inside the 60-frame movie, and how
// each route sets and reads it (null where the route has no such property).
struct TProp {
  // Appended to the failure messages, as one test goes through all rows of a kind.
  const char* name;
  // Where the member lies in the raw record and how many bytes it takes, so the check does not
  // depend on the getters under test.
  size_t offset, size;
  // Held as a signed 64-bit number, wide enough for the user data. The accessors below convert it
  // to and from the property's own type.
  int64_t value;
  std::function<void(TQelEditorObjectPropertiesCore&, int64_t)> setView;
  std::function<int64_t(TQelEditorObjectPropertiesCore&)> getView;
  // Empty for a row that bags do not offer, so the pair must be tested before it is called.
  std::function<void(TMovieObjectPropertiesCore&, int64_t)> setBag;
  std::function<int64_t(TMovieObjectPropertiesCore&)> getBag;
};

// A cast to a reference throws std::bad_cast on a mismatch, so a table row used with the wrong
// kind of view fails instead of writing into a foreign type.
template <typename V>
V& As(TQelEditorObjectPropertiesCore& v) {
  return dynamic_cast<V&>(v);
}
// The same for bags. The argument's base class selects the overload.
template <typename B>
B& As(TMovieObjectPropertiesCore& b) {
  return dynamic_cast<B&>(b);
}

// Expands to two lambdas, which fill setView and getView of a row. The setter casts the table
// value to whatever type the getter returns: for Visible, 0 becomes false and reads back as 0.
#define VIEW(V, P)                                                                             \
  [](TQelEditorObjectPropertiesCore& v, int64_t x) { As<V>(v).P(decltype(As<V>(v).P())(x)); }, \
      [](TQelEditorObjectPropertiesCore& v) { return int64_t(As<V>(v).P()); }
// The bag counterpart, filling setBag and getBag. The property name is passed separately because
// it can differ from the view's, as with FirstFrame and StartFrame.
#define BAG(B, P)                                                                          \
  [](TMovieObjectPropertiesCore& b, int64_t x) { As<B>(b).P(decltype(As<B>(b).P())(x)); }, \
      [](TMovieObjectPropertiesCore& b) { return int64_t(As<B>(b).P()); }
// Stands in the place of a BAG pair and leaves both functions empty.
#define NONE nullptr, nullptr

// Builds the rows for one kind. The three kinds share the members at the start of the record,
// while fade-outs and the like have offsets of their own.
std::vector<TProp> Props(TKind kind) {
  using IV = TQelEditorImagePropertiesCore;
  using AV = TQelEditorAudioTrackPropertiesCore;
  using MV = TQelEditorMarkerPropertiesCore;
  using IB = TImagePropertiesCore;
  using AB = TAudioTrackPropertiesCore;
  using MB = TMarkerPropertiesCore;
  switch (kind) {
    case TKind::Image:
      // The values differ from one another, so a value landing in a neighbouring member shows up.
      // Frames 7 + 11 = 18 stay inside the movie, Visible is 0 because a new record has it set,
      // and the user data does not fit in 32 bits.
      return {
          {"FirstFrame", off::FirstFrame, 4, 7, VIEW(IV, FirstFrame), BAG(IB, StartFrame)},
          {"LengthInFrames", off::LengthInFrames, 4, 11, VIEW(IV, LengthInFrames), BAG(IB, LengthInFrames)},
          {"Left", off::Left, 4, -5, VIEW(IV, Left), BAG(IB, Left)},
          {"Top", off::Top, 4, 9, VIEW(IV, Top), BAG(IB, Top)},
          {"Depth", off::Depth, 4, 3, VIEW(IV, Depth), BAG(IB, Depth)},
          {"Visible", off::Visible, 1, 0, VIEW(IV, Visible), BAG(IB, Visible)},
          {"FramesNumber", off::ImageFramesNumber, 4, 4, VIEW(IV, FramesNumber), BAG(IB, FramesNumber)},
          {"FadeInFrames", off::ImageFadeInFrames, 4, 2, VIEW(IV, FadeInFrames), BAG(IB, FadeInFrames)},
          {"FadeOutFrames", off::ImageFadeOutFrames, 4, 6, VIEW(IV, FadeOutFrames), BAG(IB, FadeOutFrames)},
          {"UserData", off::UserData, 8, -1234567890123, VIEW(IV, UserData), BAG(IB, UserData)},
      };
    case TKind::AudioTrack:
      // Frames 13 + 17 = 30 fit the movie. The user data fills both halves of its eight bytes, so
      // a copy cut to 32 bits would be noticed.
      return {
          {"FirstFrame", off::FirstFrame, 4, 13, VIEW(AV, FirstFrame), BAG(AB, StartFrame)},
          {"LengthInFrames", off::LengthInFrames, 4, 17, VIEW(AV, LengthInFrames), BAG(AB, LengthInFrames)},
          {"FadeOutFrames", off::AudioFadeOutFrames, 4, 8, VIEW(AV, FadeOutFrames), BAG(AB, FadeOutFrames)},
          {"LoopAudio", off::AudioLoopAudio, 1, 1, VIEW(AV, LoopAudio), BAG(AB, LoopAudio)},
          {"UserData", off::UserData, 8, int64_t(0x7edcba9876543210), VIEW(AV, UserData), BAG(AB, UserData)},
      };
    case TKind::Marker:
      // Frame 59 is the last one of a 60-frame movie.
      return {
          {"FirstFrame", off::FirstFrame, 4, 59, VIEW(MV, FirstFrame), BAG(MB, Frame)},
          {"UserData", off::UserData, 8, -7, VIEW(MV, UserData), BAG(MB, UserData)},
          // Views offer the multi-frame members on markers too; bags do not.
          {"LengthInFrames", off::LengthInFrames, 4, 0, VIEW(MV, LengthInFrames), NONE},
      };
  }
  // Reached only for a value outside the enumeration. The cases above return on their own.
  return {};
}

// Widens a raw member with its sign. The four bytes FFFFFFFB go through int32_t and become -5;
// widened directly they would be 4294967291 and never match the table.
int64_t Signed(uint64_t raw, size_t size) {
  if (size == 8) return int64_t(raw);
  if (size == 4) return int64_t(int32_t(uint32_t(raw)));
  return int64_t(raw);
}

// Unsigned members compare as their own width: a negative table value only goes into signed ones.
int64_t RecordValue(const TQelMovieObject* o, const TProp& p) {
  const uint64_t raw = RawField(o, p.offset, p.size);
  // One-byte members are flags and are taken as they are, 0 or 1.
  return p.size == 1 ? int64_t(raw) : Signed(raw, p.size);
}

// Gives a new view behind the common base, so the tests can treat all kinds alike. Whatever is
// neither image nor audio track becomes a marker.
std::unique_ptr<TQelEditorObjectPropertiesCore> NewView(TKind kind) {
  switch (kind) {
    case TKind::Image:
      return std::make_unique<TQelEditorImagePropertiesCore>();
    case TKind::AudioTrack:
      return std::make_unique<TQelEditorAudioTrackPropertiesCore>();
    default:
      return std::make_unique<TQelEditorMarkerPropertiesCore>();
  }
}

// Bags are made as shared pointers so that this function and Attached give the same type.
std::shared_ptr<TMovieObjectPropertiesCore> NewBag(TKind kind) {
  switch (kind) {
    case TKind::Image:
      return std::make_shared<TImagePropertiesCore>();
    case TKind::AudioTrack:
      return std::make_shared<TAudioTrackPropertiesCore>();
    default:
      return std::make_shared<TMarkerPropertiesCore>();
  }
}

// Picks the editor's insert for the kind; the view must be of that kind or the cast throws. No id
// is returned here, as a successful insert puts it into the view's own record.
bool Insert(TQelEditorCore& e, TKind kind, TQelEditorObjectPropertiesCore& v) {
  switch (kind) {
    case TKind::Image:
      return e.InsertImage(As<TQelEditorImagePropertiesCore>(v));
    case TKind::AudioTrack:
      return e.InsertAudioTrack(As<TQelEditorAudioTrackPropertiesCore>(v));
    default:
      return e.InsertMarker(As<TQelEditorMarkerPropertiesCore>(v));
  }
}

// The overload for bags, told apart by the base class and the extra argument. The new id comes
// back through the reference.
bool Insert(TQelEditorCore& e, TKind kind, TMovieObjectPropertiesCore& b, uint32_t& id) {
  switch (kind) {
    case TKind::Image:
      return e.InsertImage(As<TImagePropertiesCore>(b), id);
    case TKind::AudioTrack:
      return e.InsertAudioTrack(As<TAudioTrackPropertiesCore>(b), id);
    default:
      return e.InsertMarker(As<TMarkerPropertiesCore>(b), id);
  }
}

// The bag attached to the editor's list of the kind.
std::shared_ptr<TMovieObjectPropertiesCore> Attached(TQelEditorCore& e, TKind kind, uint32_t id) {
  // The list is a temporary, so the bag itself has to keep it alive to go on reaching the editor.
  // The result is empty if the id is missing or belongs to another kind.
  switch (kind) {
    case TKind::Image:
      return e.GetImageObjectsList()->GetById(id);
    case TKind::AudioTrack:
      return e.GetAudioTrackObjectsList()->GetById(id);
    default:
      return e.GetMarkerObjectsList()->GetById(id);
  }
}

struct TRouteCase {
  const char* name;
  TKind kind;
  TRoute route;
};
// GoogleTest finds this by argument lookup and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const TRouteCase& c, std::ostream* os) { *os << c.name; }

// The parameter interface is added on its own because ObjectsEditor already brings the test base
// class; TestWithParam would bring it a second time.
class EveryProperty : public ObjectsEditor, public ::testing::WithParamInterface<TRouteCase> {};

TEST_P(EveryProperty, LandsInItsRecordMemberAndSurvivesAStateRestoreInAnotherEditor) {
  const TRouteCase c = GetParam();
  const std::vector<TProp> props = Props(c.kind);
  uint32_t id = 0;
  switch (c.route) {
    case TRoute::View: {
      auto view = NewView(c.kind);
      // All values are set before any is read, so a setter that spills into another property's
      // member is caught by the loop that follows.
      for (const TProp& p : props) p.setView(*view, p.value);
      for (const TProp& p : props) {
        EXPECT_EQ(p.getView(*view), p.value) << p.name;
      }
      ASSERT_TRUE(Insert(*editor, c.kind, *view));
      // The view's record received the id during the insert; before that it was zero.
      id = view->ObjectId();
      EXPECT_EQ(RawField(view->Object(), off::ObjectId, 4), id);
      break;
    }
    case TRoute::DetachedBag: {
      auto bag = NewBag(c.kind);
      for (const TProp& p : props)
        if (p.setBag) p.setBag(*bag, p.value);
      // Read before the insert, so these values come from the bag itself and not from the engine.
      for (const TProp& p : props)
        if (p.getBag) {
          EXPECT_EQ(p.getBag(*bag), p.value) << p.name;
        }
      ASSERT_TRUE(Insert(*editor, c.kind, *bag, id));
      break;
    }
    case TRoute::AttachedBag: {
      auto empty = NewBag(c.kind);
      // An untouched bag has start and length 0, which passes the range check. Every value checked
      // later must therefore have come through the attached bag's setters.
      ASSERT_TRUE(Insert(*editor, c.kind, *empty, id));
      auto bag = Attached(*editor, c.kind, id);
      ASSERT_TRUE(bag);
      for (const TProp& p : props)
        if (p.setBag) p.setBag(*bag, p.value);
      for (const TProp& p : props)
        if (p.getBag) {
          EXPECT_EQ(p.getBag(*bag), p.value) << p.name;
        }
      break;
    }
  }
  // Zero is what an object that was never inserted shows, so it cannot count as a valid id.
  ASSERT_NE(id, 0u);
  const TQelMovieObject* o = editor->GetObjectById(id);
  ASSERT_NE(o, nullptr);
  // The enumerators of TKind have the numeric values the record uses for its type.
  EXPECT_EQ(RawField(o, off::ObjectType, 4), uint32_t(c.kind));
  for (const TProp& p : props) {
    // The view route checks every row. The bag routes leave out rows without a bag setter, such as
    // the marker's LengthInFrames, since nothing was written there.
    if (c.route != TRoute::View && !p.setBag) continue;
    EXPECT_EQ(RecordValue(o, p), p.value) << p.name;
  }

  const std::string state = dir.File("objects.state");
  ASSERT_TRUE(editor->SaveStateToFile(W(state)));
  // The second editor is opened on the same folder and gets its objects from the state file alone.
  auto other = OpenEditor(W(folder));
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->RestoreStateFromFile(W(state), 0));
  // Looked up under the old id: a restore must keep the ids and not hand out new ones.
  const TQelMovieObject* restored = other->GetObjectById(id);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(RawField(restored, off::ObjectType, 4), uint32_t(c.kind));
  // Also proves the restored type, because a list finds only ids of its own kind.
  auto bag = Attached(*other, c.kind, id);
  ASSERT_TRUE(bag);
  for (const TProp& p : props) {
    if (c.route != TRoute::View && !p.setBag) continue;
    EXPECT_EQ(RecordValue(restored, p), p.value) << "restored " << p.name;
    if (p.getBag) {
      EXPECT_EQ(p.getBag(*bag), p.value) << "restored bag " << p.name;
    }
  }
  other->Close();
}

// Three kinds by three routes make nine cases. The names become part of the test names, so they
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Objects, EveryProperty,
                         ::testing::Values(TRouteCase{"ImageView", TKind::Image, TRoute::View},
                                           TRouteCase{"ImageDetachedBag", TKind::Image, TRoute::DetachedBag},
                                           TRouteCase{"ImageAttachedBag", TKind::Image, TRoute::AttachedBag},
                                           TRouteCase{"AudioTrackView", TKind::AudioTrack, TRoute::View},
                                           TRouteCase{"AudioTrackDetachedBag", TKind::AudioTrack, TRoute::DetachedBag},
                                           TRouteCase{"AudioTrackAttachedBag", TKind::AudioTrack, TRoute::AttachedBag},
                                           TRouteCase{"MarkerView", TKind::Marker, TRoute::View},
                                           TRouteCase{"MarkerDetachedBag", TKind::Marker, TRoute::DetachedBag},
                                           TRouteCase{"MarkerAttachedBag", TKind::Marker, TRoute::AttachedBag}),
                         [](const ::testing::TestParamInfo<TRouteCase>& i) { return std::string(i.param.name); });

// ---- view text members

struct TTextCase {
  const char* name;
  // Where the text starts in the record. FinalFileName has a different place in images and in
  // audio tracks.
  size_t offset;
  // A factory rather than a view, so each test starts from an untouched record.
  std::function<std::unique_ptr<TQelEditorObjectPropertiesCore>()> make;
  // Kept apart from set so that a null goes to the overload taking a pointer. A string_view must
  // not be built from a null pointer.
  std::function<void(TQelEditorObjectPropertiesCore&, const char16_t*)> setNull;
  // The view of the text carries its own length, so it can hold an embedded NUL.
  std::function<void(TQelEditorObjectPropertiesCore&, std::u16string_view)> set;
  std::function<std::u16string(TQelEditorObjectPropertiesCore&)> get;
};
void PrintTo(const TTextCase& c, std::ostream* os) { *os << c.name; }

// Builds one case from a view class and a property. The two setter lambdas look alike, but their
// parameter types select different overloads. The class and the property joined by an underscore
// form the case's name.
#define TEXT(V, P, OFFSET)                                                                            \
  TTextCase {                                                                                         \
#V "_" #P, OFFSET, [] { return std::unique_ptr<TQelEditorObjectPropertiesCore>(new V()); },         \
        [](TQelEditorObjectPropertiesCore& v, const char16_t* s) { As<V>(v).P(s); },                    \
        [](TQelEditorObjectPropertiesCore& v, std::u16string_view s) { As<V>(v).P(s); },                \
        [](TQelEditorObjectPropertiesCore& v) { return As<V>(v).P(); } \
  }

class ViewText : public ::testing::TestWithParam<TTextCase> {};

TEST_P(ViewText, HoldsUpTo2559UnitsRefusesLongerAndTakesNullAsEmpty) {
  const TTextCase& c = GetParam();
  auto v = c.make();
  EXPECT_EQ(c.get(*v), u"");
  // The member has 2560 units and one is needed for the terminator, which leaves 2559 for text.
  const std::u16string longest(2559, u'a');
  c.set(*v, longest);
  EXPECT_EQ(c.get(*v), longest);
  // Compared in the record too, in case the getter and the setter shared the same mistake.
  EXPECT_EQ(RawPath(v->Object(), c.offset), longest);

  // Stores a known text first, so the refusals below can be seen to leave it alone. 2560 units is
  // the shortest length refused.
  c.set(*v, u"/tmp/kept.bin");
  EXPECT_THROW(c.set(*v, std::u16string(2560, u'b')), System::ArgumentException);
  EXPECT_THROW(c.set(*v, std::u16string(10000, u'b')), System::ArgumentException);
  EXPECT_EQ(c.get(*v), u"/tmp/kept.bin") << "a refused text leaves the member";

  // Copied up to its first NUL, as the bounded copy does.
  c.set(*v, std::u16string(u"cut\0here", 8));
  // The eight units were c, u, t, NUL and "here". The explicit length was needed to get the part
  // after the NUL into the string at all.
  EXPECT_EQ(c.get(*v), u"cut");
  c.setNull(*v, nullptr);
  EXPECT_EQ(c.get(*v), u"");

  // A member without terminator (written through the record pointer) is read to its end, no further.
  auto* units = reinterpret_cast<char16_t*>(reinterpret_cast<uint8_t*>(v->Object()) + c.offset);
  // Fills the whole member, so no unit is left for a terminator. The getter must then stop at 2560
  // by the member's size, or it would run on into whatever follows in the record.
  std::fill(units, units + 2560, u'z');
  EXPECT_EQ(c.get(*v), std::u16string(2560, u'z'));
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ViewText,
    ::testing::Values(TEXT(TQelEditorImagePropertiesCore, SourceFileName, off::ImageSourceFileName),
                      TEXT(TQelEditorImagePropertiesCore, FinalFileName, off::ImageFinalFileName),
                      TEXT(TQelEditorImagePropertiesCore, ContextDependantFileName, off::ContextDependantFileName),
                      TEXT(TQelEditorImagePropertiesCore, CustomPropertiesFileName, off::CustomPropertiesFileName),
                      TEXT(TQelEditorAudioTrackPropertiesCore, FinalFileName, off::AudioFinalFileName),
                      TEXT(TQelEditorMarkerPropertiesCore, CustomPropertiesFileName, off::CustomPropertiesFileName)),
    [](const ::testing::TestParamInfo<TTextCase>& i) { return std::string(i.param.name); });

// The list's setter writes to the engine's object by id, with no view in between, so the limit,
// the refusal and the null have to be checked there separately.
TEST_F(ObjectsEditor, TheAudioListsFileNameSetterFollowsTheSameRules) {
  TAudioTrackPropertiesCore bag;
  uint32_t id = 0;
  ASSERT_TRUE(editor->InsertAudioTrack(bag, id));
  auto list = editor->GetAudioTrackObjectsList();
  list->SetFinalFileName(id, u"/x/a.wav");
  EXPECT_EQ(RawPath(editor->GetObjectById(id), off::AudioFinalFileName), u"/x/a.wav");
  // 2560 units leave no room for the terminator. The next line shows that the earlier name
  // survived the refusal.
  EXPECT_THROW(list->SetFinalFileName(id, std::u16string(2560, u'w')), System::ArgumentException);
  EXPECT_EQ(list->GetFinalFileName(id), u"/x/a.wav");
  // The cast gives the null the type of a text pointer, as a caller with a missing string would
  // pass it.
  list->SetFinalFileName(id, static_cast<const char16_t*>(nullptr));
  EXPECT_EQ(list->GetFinalFileName(id), u"");
}

// ---- new views, closed views

TEST(ObjectViews, StartAsTheDefaultRecordOfTheirType) {
  // Pairs each view with the type number its record must carry. The plain visible-object view has
  // no kind of its own and has 0.
  struct {
    std::unique_ptr<TQelEditorObjectPropertiesCore> view;
    uint32_t type;
  } cases[] = {{std::make_unique<TQelEditorImagePropertiesCore>(), 1},
               {std::make_unique<TQelEditorAudioTrackPropertiesCore>(), 2},
               {std::make_unique<TQelEditorMarkerPropertiesCore>(), 3},
               {std::make_unique<TQelEditorVisibleObjectPropertiesCore>(), 0}};
  // Taken by reference, since the unique pointers in the array cannot be copied.
  for (auto& c : cases) {
    const TQelMovieObject* o = c.view->Object();
    EXPECT_EQ(RawField(o, off::ObjectType, 4), c.type);
    EXPECT_EQ(RawField(o, off::Visible, 1), 1u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(o);
    size_t nonZero = 0;
    // Counts the non-zero bytes of the whole record after the four of the type. A single one is
    // allowed, the visible flag checked above, so ids, frames, names and unused space must all be
    // zero.
    for (size_t i = 0; i < sizeof(TQelMovieObject); ++i) nonZero += (i >= 4 && bytes[i] != 0);
    EXPECT_EQ(nonZero, 1u) << "only bVisible besides the type";
    EXPECT_EQ(c.view->UserData(), 0);
    EXPECT_EQ(c.view->CustomPropertiesFileName(), u"");
  }
}

TEST(ObjectViews, ImageAndAudioFadeOutsAreDifferentMembers) {
  TQelEditorImagePropertiesCore image;
  // The call goes through the base class on purpose: even then an image must use its own fade-out
  // member and not the one for audio tracks.
  TQelEditorMultiFramesObjectPropertiesCore& asBase = image;
  asBase.FadeOutFrames(5);
  EXPECT_EQ(RawField(image.Object(), off::ImageFadeOutFrames, 4), 5u);
  // The audio member's offset falls inside the image's final file name, so a misdirected write
  // would damage that text.
  EXPECT_EQ(RawField(image.Object(), off::AudioFadeOutFrames, 4), 0u) << "the image's final name stays intact";
  TQelEditorAudioTrackPropertiesCore audio;
  audio.FadeOutFrames(6);
  EXPECT_EQ(RawField(audio.Object(), off::AudioFadeOutFrames, 4), 6u);
  // The opposite check: the audio track's fade-out must not turn up at the image's offset.
  EXPECT_EQ(RawField(audio.Object(), off::ImageFadeOutFrames, 4), 0u);
}

TEST(ObjectViews, ACopiedViewIsItsOwnRecord) {
  TQelEditorImagePropertiesCore a;
  a.Left(12);
  a.SourceFileName(u"/a/b.bin");
  // Building a view from a record copies the record's content, text members included.
  TQelEditorImagePropertiesCore b(a.Object());
  EXPECT_EQ(b.Left(), 12);
  EXPECT_EQ(b.SourceFileName(), u"/a/b.bin");
  // Changing the copy must leave the source as it was, and the two pointers below must differ.
  b.Left(13);
  EXPECT_EQ(a.Left(), 12);
  EXPECT_NE(a.Object(), b.Object());
  // Without a record there is nothing to copy, so a null pointer is refused at construction.
  EXPECT_THROW(TQelEditorMarkerPropertiesCore(nullptr), System::ArgumentNullException);
}

TEST(ObjectViews, EveryMemberOfADisposedViewThrowsObjectDisposed) {
  TQelEditorImagePropertiesCore v;
  v.Dispose();
  v.Dispose();  // twice is harmless
  EXPECT_TRUE(v.IsDisposed());
  // A mix of getters and setters taken from the different levels of the view classes.
  // CreateImagePropertiesCore is passed a null, yet the expected exception is still the one for a
  // disposed view.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"ObjectId", [&] { v.ObjectId(); }},
      {"Object", [&] { v.Object(); }},
      {"UserData", [&] { v.UserData(1); }},
      {"Left", [&] { v.Left(); }},
      {"Visible", [&] { v.Visible(true); }},
      {"FirstFrame", [&] { v.FirstFrame(); }},
      {"FadeOutFrames", [&] { v.FadeOutFrames(); }},
      {"SourceFileName", [&] { v.SourceFileName(u"x"); }},
      {"CustomPropertiesFileName", [&] { v.CustomPropertiesFileName(); }},
      {"CreateImagePropertiesCore", [&] { v.CreateImagePropertiesCore(nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_THROW(call(), System::ObjectDisposedException) << name;
  }
}

TEST_F(ObjectsEditor, InsertingADisposedViewThrowsAndInsertsNothing) {
  TQelEditorMarkerPropertiesCore v;
  v.Dispose();
  EXPECT_THROW(editor->InsertMarker(v), System::ObjectDisposedException);
  // The exception must come before anything reaches the engine, so the count stays at zero.
  EXPECT_EQ(editor->GetMarkerObjectsCount(), 0);
}

// ---- the inserts' range checks

struct TRangeCase {
  const char* name;
  TKind kind;
  // Start and length as given to the view. A start of 60 is refused even with length 0, although
  // the sum does not exceed the 60 frames. 59 + 1 = 60 is accepted. 30 + 0xFFFFFFF0 wraps to 14 in
  // 32 bits and so gets past the wrapper.
  uint32_t first, length;
  // Thrown means the wrapper raised an exception, EngineRefuses that the insert came back false
  // without one.
  enum { Inserted, Thrown, EngineRefuses } outcome;
};
void PrintTo(const TRangeCase& c, std::ostream* os) { *os << c.name; }

class InsertRange : public ObjectsEditor, public ::testing::WithParamInterface<TRangeCase> {};

TEST_P(InsertRange, ChecksTheFramesBeforeTheEngine) {
  const TRangeCase& c = GetParam();
  auto view = NewView(c.kind);
  // Markers pass this cast as well, which is how a marker can be given a length at all.
  auto& frames = dynamic_cast<TQelEditorMultiFramesObjectPropertiesCore&>(*view);
  frames.FirstFrame(c.first);
  frames.LengthInFrames(c.length);
  // Summed over all types, so an object added under the wrong type would be noticed too.
  const int before =
      editor->GetImageObjectsCount() + editor->GetAudioTrackObjectsCount() + editor->GetMarkerObjectsCount();
  bool inserted = false;
  if (c.outcome == TRangeCase::Thrown) {
    // Written out instead of EXPECT_THROW because the frame number inside the exception is checked
    // as well.
    try {
      Insert(*editor, c.kind, *view);
      ADD_FAILURE() << "no exception";
    } catch (const TFrameIsOutOfRangeException& x) {
      // The exception names the first frame even when the length is at fault: start 59 with length
      // 2 reports 59.
      EXPECT_EQ(x.ui32FrameNum, c.first);
    }
  } else {
    inserted = Insert(*editor, c.kind, *view);
    // The engine's refusal is a plain false, so both remaining outcomes can share this comparison.
    EXPECT_EQ(inserted, c.outcome == TRangeCase::Inserted);
  }
  const int after =
      editor->GetImageObjectsCount() + editor->GetAudioTrackObjectsCount() + editor->GetMarkerObjectsCount();
  EXPECT_EQ(after - before, inserted ? 1 : 0);
  if (inserted) {
    EXPECT_NE(editor->GetObjectById(view->ObjectId()), nullptr);
  }
}

// The movie has 60 frames. A length of all ones wraps the 32-bit sum to first - 1, which passes the
// wrapper's check from frame 1 on; the engine adds in 64 bits and refuses it.
INSTANTIATE_TEST_SUITE_P(
    Objects, InsertRange,
    ::testing::Values(TRangeCase{"ImageWholeMovie", TKind::Image, 0, 60, TRangeCase::Inserted},
                      TRangeCase{"ImageLastFrame", TKind::Image, 59, 1, TRangeCase::Inserted},
                      TRangeCase{"ImageLengthZeroAtLastFrame", TKind::Image, 59, 0, TRangeCase::Inserted},
                      TRangeCase{"ImagePastTheEnd", TKind::Image, 59, 2, TRangeCase::Thrown},
                      TRangeCase{"ImageLongerThanTheMovie", TKind::Image, 0, 61, TRangeCase::Thrown},
                      TRangeCase{"ImageFirstAtCount", TKind::Image, 60, 0, TRangeCase::Thrown},
                      TRangeCase{"ImageAllOnesFromZero", TKind::Image, 0, 0xFFFFFFFFu, TRangeCase::Thrown},
                      TRangeCase{"ImageAllOnesFromOne", TKind::Image, 1, 0xFFFFFFFFu, TRangeCase::EngineRefuses},
                      TRangeCase{"ImageAllOnesFromLast", TKind::Image, 59, 0xFFFFFFFFu, TRangeCase::EngineRefuses},
                      TRangeCase{"ImageWrapsToInside", TKind::Image, 30, 0xFFFFFFF0u, TRangeCase::EngineRefuses},
                      TRangeCase{"AudioTrackLastFrame", TKind::AudioTrack, 59, 1, TRangeCase::Inserted},
                      TRangeCase{"AudioTrackPastTheEnd", TKind::AudioTrack, 50, 11, TRangeCase::Thrown},
                      TRangeCase{"AudioTrackFirstAtCount", TKind::AudioTrack, 60, 0, TRangeCase::Thrown},
                      TRangeCase{"AudioTrackAllOnesFromZero", TKind::AudioTrack, 0, 0xFFFFFFFFu, TRangeCase::Thrown},
                      TRangeCase{"MarkerFirst", TKind::Marker, 0, 0, TRangeCase::Inserted},
                      TRangeCase{"MarkerLast", TKind::Marker, 59, 0, TRangeCase::Inserted},
                      TRangeCase{"MarkerLengthIsNotChecked", TKind::Marker, 59, 100, TRangeCase::Inserted},
                      TRangeCase{"MarkerAtCount", TKind::Marker, 60, 0, TRangeCase::Thrown},
                      TRangeCase{"MarkerFarOut", TKind::Marker, 0xFFFFFFFFu, 0, TRangeCase::Thrown}),
    [](const ::testing::TestParamInfo<TRangeCase>& i) { return std::string(i.param.name); });

TEST_F(ObjectsEditor, AViewInsertWhoseRecordRunsPastItsMembersIsRefused) {
  struct {
    const char* name;
    // Changes the record through its pointer, past the view's setters and their length checks.
    // That is the only way these contents can reach the insert.
    std::function<void(TQelMovieObject*)> spoil;
    // The expected result. A custom length of exactly 10240 is still taken, and one more is
    // refused; a name filling all 2560 units has no terminator and is refused too.
    bool inserted;
  } cases[] = {
      {"custom length at the limit", [](TQelMovieObject* o) { o->ui32CustomPropertiesLength = 10240; }, true},
      {"custom length past the limit", [](TQelMovieObject* o) { o->ui32CustomPropertiesLength = 10241; }, false},
      {"custom length of all ones", [](TQelMovieObject* o) { o->ui32CustomPropertiesLength = 0xFFFFFFFFu; }, false},
      {"final name without terminator",
       [](TQelMovieObject* o) { std::fill(o->Image.wcFinalFileName, o->Image.wcFinalFileName + 2560, u'f'); }, false},
      {"context name without terminator",
       [](TQelMovieObject* o) { std::fill(o->wcContextDependantFileName, o->wcContextDependantFileName + 2560, u'c'); },
       false},
  };
  int expected = 0;
  for (auto& c : cases) {
    // Cleared for every case, so the log line looked for below cannot come from an earlier one.
    logs.Clear();
    TQelEditorImagePropertiesCore view;
    // Frames 1 and 2 lie inside the movie, so only the spoiled member can be the reason for a
    // refusal.
    view.FirstFrame(1);
    view.LengthInFrames(2);
    c.spoil(view.Object());
    EXPECT_EQ(editor->InsertImage(view), c.inserted) << c.name;
    // The editor is shared by all cases, so the count grows with each accepted insert instead of
    // starting at zero.
    expected += c.inserted ? 1 : 0;
    EXPECT_EQ(editor->GetImageObjectsCount(), expected) << c.name;
    if (!c.inserted) {
      // A refused view is left without an id.
      EXPECT_EQ(view.ObjectId(), 0u) << c.name;
      EXPECT_TRUE(logs.HasLine("is refused")) << c.name << "\n" << logs.Dump();
    }
  }
}

// ---- Clone, ToString, Remove

TEST_F(ObjectsEditor, CloneOfAnAttachedBagIsDetachedWithTheEnginesValues) {
  TImagePropertiesCore image;
  // Each number is different, so a clone that mixes up two members is found. Frames 6 + 7 = 13
  // stay inside the movie.
  image.Left(4), image.Top(5), image.StartFrame(6), image.LengthInFrames(7), image.Depth(8), image.Visible(false);
  image.FramesNumber(9), image.FadeInFrames(1), image.FadeOutFrames(2), image.UserData(99);
  image.pCustomProperties = SampleProperties();
  uint32_t id = 0;
  ASSERT_TRUE(editor->InsertImage(image, id));
  auto attached = editor->GetImageObjectsList()->GetById(id);
  ASSERT_TRUE(attached);
  attached->Left(40);  // the engine moves at once
  EXPECT_EQ(RawField(editor->GetObjectById(id), off::Left, 4), 40u);

  auto clone = attached->Clone();
  EXPECT_FALSE(clone->List());
  // The clone remembers the id, but with no list it has no way to the engine's object.
  EXPECT_EQ(clone->ObjectId(), id);
  // 40 and not the 4 of the insert: the clone takes what the engine holds at that moment.
  EXPECT_EQ(clone->Left(), 40);
  EXPECT_EQ(clone->Top(), 5);
  EXPECT_EQ(clone->StartFrame(), 6u);
  EXPECT_EQ(clone->LengthInFrames(), 7u);
  EXPECT_EQ(clone->Depth(), 8u);
  EXPECT_FALSE(clone->Visible());
  EXPECT_EQ(clone->FramesNumber(), 9u);
  EXPECT_EQ(clone->FadeInFrames(), 1u);
  EXPECT_EQ(clone->FadeOutFrames(), 2u);
  EXPECT_EQ(clone->UserData(), 0) << "user data is not cloned";
  EXPECT_FALSE(clone->pCustomProperties);
  clone->Left(-1);
  EXPECT_EQ(RawField(editor->GetObjectById(id), off::Left, 4), 40u) << "a clone changes nothing in the engine";
  // Having an id is not enough for Remove. Without a list it returns false, and the count below
  // stays at 1.
  EXPECT_FALSE(clone->Remove());
  EXPECT_EQ(editor->GetImageObjectsCount(), 1);

  TAudioTrackPropertiesCore audio;
  audio.StartFrame(3), audio.LengthInFrames(20), audio.LoopAudio(true), audio.FadeOutFrames(4), audio.UserData(5);
  ASSERT_TRUE(editor->InsertAudioTrack(audio, id));
  // The list and the attached bag are temporaries that are gone after this line, so the values
  // below can only come from the clone itself.
  auto audioClone = editor->GetAudioTrackObjectsList()->GetById(id)->Clone();
  EXPECT_EQ(audioClone->StartFrame(), 3u);
  EXPECT_EQ(audioClone->LengthInFrames(), 20u);
  EXPECT_TRUE(audioClone->LoopAudio());
  EXPECT_EQ(audioClone->FadeOutFrames(), 4u);
  EXPECT_EQ(audioClone->ObjectId(), id);
  EXPECT_FALSE(audioClone->pWAVStream);

  TMarkerPropertiesCore marker;
  marker.Frame(33);
  ASSERT_TRUE(editor->InsertMarker(marker, id));
  auto markerClone = editor->GetMarkerObjectsList()->GetById(id)->Clone();
  EXPECT_EQ(markerClone->Frame(), 33u);
  EXPECT_EQ(markerClone->ObjectId(), id);
}

TEST_F(ObjectsEditor, ToStringNamesPositionFramesIdAndTheCustomType) {
  TImagePropertiesCore detached;
  // The dash between Left and Top is a separator, and the text ends in an open blank because there
  // is no custom type to name.
  EXPECT_EQ(detached.ToString(), u"Image at 0-0, from frame 0, length 0, id 0, custom properties ");
  // Left -3 and Top 7 appear below as "-3-7": the first dash is the sign, the second the
  // separator.
  detached.Left(-3), detached.Top(7), detached.StartFrame(2), detached.LengthInFrames(10);
  detached.pCustomProperties = SampleProperties();
  uint32_t id = 0;
  ASSERT_TRUE(editor->InsertImage(detached, id));
  auto attached = editor->GetImageObjectsList()->GetById(id);
  // The text ends with the type name of the properties object held by the bag, so the attached bag
  // is given one here.
  attached->pCustomProperties = SampleProperties();
  EXPECT_EQ(attached->ToString(), u"Image at -3-7, from frame 2, length 10, id " + W(std::to_string(id)) +
                                      u", custom properties TestProperties");

  TMarkerPropertiesCore marker;
  marker.Frame(12);
  ASSERT_TRUE(editor->InsertMarker(marker, id));
  // A marker shows neither position nor length, just its frame and id.
  EXPECT_EQ(editor->GetMarkerObjectsList()->GetById(id)->ToString(),
            u"Marker at frame 12, id " + W(std::to_string(id)));

  TAudioTrackPropertiesCore audio;
  audio.StartFrame(8);
  EXPECT_EQ(audio.ToString(), u"AudioTrack at frame 8, id 0");
}

TEST_F(ObjectsEditor, RemoveTakesOnlyAnAttachedBagsOwnObject) {
  TImagePropertiesCore a, b;
  TMarkerPropertiesCore m;
  uint32_t ida = 0, idb = 0, idm = 0;
  ASSERT_TRUE(editor->InsertImage(a, ida));
  ASSERT_TRUE(editor->InsertImage(b, idb));
  ASSERT_TRUE(editor->InsertMarker(m, idm));
  // Inserting a bag does not attach it. The object exists by now, but this bag has no list and
  // cannot remove it.
  EXPECT_FALSE(a.Remove()) << "detached";
  auto attached = editor->GetImageObjectsList()->GetById(ida);
  EXPECT_TRUE(attached->Remove());
  EXPECT_EQ(editor->GetObjectById(ida), nullptr);
  EXPECT_NE(editor->GetObjectById(idb), nullptr);
  EXPECT_NE(editor->GetObjectById(idm), nullptr);
  // Gone: getters give zero, setters do nothing, a second Remove is false.
  EXPECT_EQ(attached->Left(), 0);
  // Must pass without an exception, although the object is gone.
  attached->Left(5);
  EXPECT_FALSE(attached->Remove());
  // The second image remains, so the failed second Remove did not take another object in its
  // place.
  EXPECT_EQ(editor->GetImageObjectsCount(), 1);
  // The list is a temporary, and the bag keeps what it needs from it until Remove is done.
  EXPECT_TRUE(editor->GetMarkerObjectsList()->GetById(idm)->Remove());
  EXPECT_EQ(editor->GetMarkerObjectsCount(), 0);
}

}  // namespace
