// The object lists: counts and indexes per type, the once-only walk, lookups and removal across
// types, per-id accessors on missing objects, and lists and bags that outlive their editor's Close.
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

// Three images, two markers and an audio track, interleaved: ids in insertion order.
class ObjectsLists : public ObjectsEditor {
 protected:
  // The base SetUp runs first because the inserts go through the fixture's editor. The loop then
  // places images at i = 0, 2 and 5, markers at 1 and 4 and the audio track at 3, so an index
  // within one type differs from the object's place among all objects.
  void SetUp() override {
    ObjectsEditor::SetUp();
    for (int i = 0; i < 6; ++i) {
      uint32_t id = 0;
      if (i == 1 || i == 4) {
        TMarkerPropertiesCore m;
        m.Frame(uint32_t(10 * i));
        ASSERT_TRUE(editor->InsertMarker(m, id));
        markers.push_back(id);
      } else if (i == 3) {
        TAudioTrackPropertiesCore a;
        a.StartFrame(3);
        a.LengthInFrames(3);
        ASSERT_TRUE(editor->InsertAudioTrack(a, id));
        audio.push_back(id);
      } else {
        TImagePropertiesCore b;
        // Left carries the loop index, so the images have 100, 102 and 105 and a test can tell
        // them apart by position alone.
        b.Left(100 + i);
        b.StartFrame(uint32_t(i));
        b.LengthInFrames(1);
        ASSERT_TRUE(editor->InsertImage(b, id));
        images.push_back(id);
      }
    }
  }
  // Ids grouped by type in insertion order: entry n is what index n of that type's list must
  // return.
  std::vector<uint32_t> images, markers, audio;
};

// The list comes by reference, so the range-for uses up the caller's own walk position. A second
// call on the same list finds nothing until Reset.
template <typename TList>
std::vector<uint32_t> Walk(TList& list) {
  std::vector<uint32_t> ids;
  for (const auto& bag : list) ids.push_back(bag->ObjectId());
  return ids;
}

TEST_F(ObjectsLists, CountAndIndexerFollowTheEnginePerType) {
  auto list = editor->GetImageObjectsList();
  EXPECT_EQ(list->Count(), 3);
  EXPECT_EQ(editor->GetMarkerObjectsList()->Count(), 2);
  EXPECT_EQ(editor->GetAudioTrackObjectsList()->Count(), 1);
  for (int i = 0; i < 3; ++i) {
    auto bag = (*list)[i];
    ASSERT_TRUE(bag) << i;
    EXPECT_EQ(bag->ObjectId(), images[size_t(i)]);
    // The bag hands back the very list it was taken from, not an equal copy.
    EXPECT_EQ(bag->List(), list);
  }
  // With three images, 3 is the first index past the end. Both it and a negative index give an
  // empty pointer rather than an exception.
  EXPECT_FALSE((*list)[3]);
  EXPECT_FALSE((*list)[-1]);
  // Index 1 is the marker inserted at i = 4, hence frame 10 * 4 = 40.
  EXPECT_EQ(editor->GetMarkerObjectsList()->Item(1)->Frame(), 40u);
  // The list asks the engine on every call: an insert shows at once.
  TImagePropertiesCore more;
  uint32_t id = 0;
  ASSERT_TRUE(editor->InsertImage(more, id));
  EXPECT_EQ(list->Count(), 4);
  EXPECT_EQ(list->Item(3)->ObjectId(), id);
}

TEST_F(ObjectsLists, AListIsWalkedOnceUntilReset) {
  auto list = editor->GetImageObjectsList();
  EXPECT_EQ(Walk(*list), images);
  EXPECT_TRUE(Walk(*list).empty()) << "GetEnumerator does not reset";
  // The walk above ended at the last image, so there is nothing left to move to.
  EXPECT_FALSE(list->MoveNext());
  EXPECT_EQ(list->Current()->ObjectId(), images.back()) << "a failed MoveNext keeps the position";
  list->Reset();
  // Reset puts the position before the first object, so there is no current one until the next
  // MoveNext.
  EXPECT_FALSE(list->Current());
  EXPECT_EQ(Walk(*list), images);
  EXPECT_EQ(Walk(*editor->GetImageObjectsList()), images) << "a new list starts afresh";
  auto markerList = editor->GetMarkerObjectsList();
  EXPECT_EQ(Walk(markerList->GetEnumerator()), markers);
  auto audioList = editor->GetAudioTrackObjectsList();
  // A new list also stands before its first object, so GetCurrent needs this step first.
  ASSERT_TRUE(audioList->MoveNext());
  EXPECT_EQ(audioList->GetCurrent()->ObjectId(), audio[0]);
}

TEST_F(ObjectsLists, LookupsAndRemovalKeepToTheListsType) {
  auto imageList = editor->GetImageObjectsList();
  auto markerList = editor->GetMarkerObjectsList();
  auto audioList = editor->GetAudioTrackObjectsList();
  // An id that exists under another type is answered just like the unknown 12345 below: with an
  // empty pointer.
  EXPECT_FALSE(imageList->GetById(markers[0]));
  EXPECT_FALSE(imageList->GetById(audio[0]));
  EXPECT_FALSE(markerList->GetById(images[0]));
  EXPECT_FALSE(audioList->GetById(markers[1]));
  EXPECT_FALSE(imageList->GetById(12345));
  EXPECT_TRUE(markerList->GetById(markers[0]));

  // Each id here belongs to another type or to nothing. The counts below show that the refused
  // calls removed nothing.
  EXPECT_FALSE(imageList->RemoveById(markers[0]));
  EXPECT_FALSE(markerList->RemoveById(audio[0]));
  EXPECT_FALSE(audioList->RemoveById(12345));
  EXPECT_EQ(editor->GetMarkerObjectsCount(), 2);
  EXPECT_EQ(editor->GetAudioTrackObjectsCount(), 1);
  EXPECT_TRUE(markerList->RemoveById(markers[0]));
  EXPECT_EQ(editor->GetMarkerObjectsCount(), 1);

  // The accessors of a list do not reach objects of another type.
  imageList->SetUserData(audio[0], 77);
  // The record is read directly because the list's getter gives 0 for a foreign id in any case and
  // would hide a write that had landed.
  EXPECT_EQ(RawField(editor->GetObjectById(audio[0]), off::UserData, 8), 0u);
  EXPECT_EQ(imageList->GetUserData(audio[0]), 0);
  audioList->SetStartFrame(images[0], 50);
  // The first image was inserted at frame 0, so a 50 here would mean that the audio setter had
  // reached it.
  EXPECT_EQ(RawField(editor->GetObjectById(images[0]), off::FirstFrame, 4), 0u);
  EXPECT_EQ(audioList->GetFinalFileName(images[0]), u"");
}

TEST_F(ObjectsLists, TheEditorsPointersAndCounts) {
  EXPECT_EQ(editor->GetImageObjectsCount(), 3);
  EXPECT_EQ(editor->GetMarkerObjectsCount(), 2);
  EXPECT_EQ(editor->GetAudioTrackObjectsCount(), 1);
  EXPECT_EQ(RawField(editor->GetMarkerObject(1), off::ObjectId, 4), markers[1]);
  // Two markers occupy indexes 0 and 1, so 2 is past the end and gives a null pointer.
  EXPECT_EQ(editor->GetMarkerObject(2), nullptr);
  EXPECT_EQ(RawField(editor->GetAudioTrackObject(0), off::ObjectId, 4), audio[0]);
  // The third image was inserted at i = 5, so its Left is 100 + 5.
  EXPECT_EQ(RawField(editor->GetImageObject(2), off::Left, 4), 105u);
  EXPECT_EQ(editor->GetObjectById(999), nullptr);
  // Taking out the middle image moves the last one down from index 2 to index 1.
  EXPECT_TRUE(editor->RemoveObjectById(images[1]));
  EXPECT_EQ(RawField(editor->GetImageObject(1), off::ObjectId, 4), images[2]);
}

// Every call a list or an attached bag makes on a missing object gives the neutral answer.
std::vector<std::pair<std::string, std::function<bool()>>> NeutralAnswers(
    TImageObjectsListCore& il, TMarkerObjectsListCore& ml, TAudioTrackObjectsListCore& al, TImagePropertiesCore& ib,
    TAudioTrackPropertiesCore& ab, uint32_t imageId, uint32_t audioId, uint32_t markerId) {
  // The calls run after this function has returned, so the ids and this stream are captured by
  // value. The lists and bags are captured as references to the caller's objects, which must
  // outlive the returned vector.
  auto wav = StreamOf(RandomBytes(64, 1));
  // Entries with a comma call the setter first and then read back, so they fail if the setter
  // throws or its value sticks. The words Count, Item and walk in the names matter: the test on
  // removed objects filters by them.
  return {
      {"image Count", [&] { return il.Count() == 0; }},
      {"image Item", [&] { return !il.Item(0); }},
      {"image walk", [&] { return Walk(il).empty(); }},
      {"image GetById", [&, imageId] { return !il.GetById(imageId); }},
      {"image RemoveById", [&, imageId] { return !il.RemoveById(imageId); }},
      {"image GetLeft", [&, imageId] { return il.GetLeft(imageId) == 0; }},
      {"image SetLeft", [&, imageId] { return il.SetLeft(imageId, 5), il.GetLeft(imageId) == 0; }},
      {"image GetVisible", [&, imageId] { return !il.GetVisible(imageId); }},
      {"image SaveCustomProperties", [&, imageId] { return !il.SaveCustomProperties(imageId, SampleProperties()); }},
      {"image LoadCustomProperties", [&, imageId] { return !il.LoadCustomProperties(imageId, TestPropertiesType()); }},
      {"image SaveImages", [&, imageId, wav] { return !il.SaveImages(imageId, wav, nullptr); }},
      {"image SaveGifImages", [&, imageId, wav] { return !il.SaveGifImages(imageId, wav, wav, 2); }},
      {"image Update",
       [&, imageId] { return !il.UpdateFinalImageFromGifStream(imageId, 10, 10, 1, 0, false, false, nullptr); }},
      {"image bag Left", [&] { return ib.Left(9), ib.Left() == 0; }},
      {"image bag Remove", [&] { return !ib.Remove(); }},
      {"image bag LoadImages", [&] { return !ib.LoadImages() && !ib.pSourceImageStream && !ib.pFinalImage; }},
      {"image bag SaveImages", [&] { return !ib.SaveImages(); }},
      {"marker Count", [&] { return ml.Count() == 0; }},
      {"marker GetFrame", [&, markerId] { return ml.GetFrame(markerId) == 0; }},
      {"marker GetById", [&, markerId] { return !ml.GetById(markerId); }},
      {"audio GetFinalFileName", [&, audioId] { return al.GetFinalFileName(audioId).empty(); }},
      {"audio SetFinalFileName",
       [&, audioId] { return al.SetFinalFileName(audioId, u"/x.wav"), al.GetFinalFileName(audioId).empty(); }},
      {"audio GetLoopAudio", [&, audioId] { return !al.GetLoopAudio(audioId); }},
      {"audio SaveWAV", [&, audioId, wav] { return !al.SaveWAV(audioId, wav); }},
      {"audio bag OpenWAV",
       [&] {
         // A failed open must leave the bag's stream in place, so the pointer is compared with the
         // one held before the call.
         const auto before = ab.pWAVStream;
         return !ab.OpenWAV() && ab.pWAVStream == before;
       }},
      {"audio bag SaveWAV", [&] { return !ab.SaveWAV(); }},
      {"audio bag StartFrame", [&] { return ab.StartFrame(4), ab.StartFrame() == 0; }},
  };
}

TEST_F(ObjectsLists, ListsAndBagsKeepTheirEditorAliveAndAfterItsCloseFindNothing) {
  auto il = editor->GetImageObjectsList();
  auto ml = editor->GetMarkerObjectsList();
  auto al = editor->GetAudioTrackObjectsList();
  auto ib = il->GetById(images[0]);
  auto ab = al->GetById(audio[0]);
  // Gives the audio bag a stream of its own, which the failed OpenWAV must keep and the failed
  // SaveWAV must not write out.
  ab->pWAVStream = StreamOf(RandomBytes(64, 2));
  // A weak pointer watches the editor's lifetime without extending it. After the reset below only
  // the lists and bags can keep it alive.
  std::weak_ptr<TQelEditorCore> weak = editor;
  editor.reset();
  ASSERT_FALSE(weak.expired()) << "the lists hold the editor";
  EXPECT_EQ(il->Count(), 3) << "and it still works";
  EXPECT_EQ(ib->Left(), 100);

  // The locked pointer lasts only for this statement, so it adds no owner that would upset the
  // expiry checks at the end.
  weak.lock()->Close();
  // The folder's entries are noted after Close, so that changes made by Close itself do not count
  // against the calls below.
  const std::set<std::string> files = Entries(folder);
  for (const auto& [name, call] : NeutralAnswers(*il, *ml, *al, *ib, *ab, images[0], audio[0], markers[0]))
    EXPECT_TRUE(call()) << name;
  EXPECT_EQ(Entries(folder), files) << "nothing was written for a closed editor";
  // The editor's own calls keep its rule: closed, they throw.
  EXPECT_THROW(il->Editor()->GetImageObjectsCount(), System::ObjectDisposedException);
  TQelEditorImagePropertiesCore view;
  EXPECT_THROW(il->Editor()->InsertImage(view), System::ObjectDisposedException);
  TImagePropertiesCore bag;
  // The bag carries data to store, so an insert that wrote its stream before noticing the closed
  // editor would leave a new entry in the folder.
  bag.pSourceImageStream = StreamOf(RandomBytes(10, 3));
  uint32_t id = 0;
  EXPECT_THROW(il->Editor()->InsertImage(bag, id), System::ObjectDisposedException);
  EXPECT_EQ(Entries(folder), files);

  // The image bag has to go along with its list, since a bag alone also keeps the editor alive.
  il.reset(), ml.reset(), ib.reset();
  EXPECT_FALSE(weak.expired()) << "the audio list and its bag still hold it";
  al.reset(), ab.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(ObjectsLists, ARemovedObjectAnswersLikeAMissingOne) {
  auto il = editor->GetImageObjectsList();
  auto ml = editor->GetMarkerObjectsList();
  auto al = editor->GetAudioTrackObjectsList();
  auto ib = il->GetById(images[0]);
  auto ab = al->GetById(audio[0]);
  // The objects are removed through the editor and not through their bags, so the bags taken above
  // must discover the loss on their next call.
  ASSERT_TRUE(editor->RemoveObjectById(images[0]));
  ASSERT_TRUE(editor->RemoveObjectById(audio[0]));
  ASSERT_TRUE(editor->RemoveObjectById(markers[0]));
  // Only one of the three images is gone, which is why the entries about whole lists are skipped
  // in the loop below.
  EXPECT_EQ(il->Count(), 2);
  for (const auto& [name, call] : NeutralAnswers(*il, *ml, *al, *ib, *ab, images[0], audio[0], markers[0])) {
    if (name.find("Count") != std::string::npos || name.find("Item") != std::string::npos ||
        name.find("walk") != std::string::npos)
      continue;  // the other objects are still there
    EXPECT_TRUE(call()) << name;
  }
}

}  // namespace
