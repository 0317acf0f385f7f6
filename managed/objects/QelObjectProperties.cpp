/*
 * Gives access to movie objects in two forms: views that edit a raw record in memory, and bags
 * that hold plain fields or forward to an object list. The view accessors here go through
 * Record(), which detects disposal, and their texts go through the two bounded path helpers. A
 * view becomes an attached bag by passing on just a list and its object id. Bag accessors come
 * from one macro that tests the list pointer on each call, which lets Clone read attached and
 * detached bags through the same getters.
 */
#include "managed/objects/QelObjectProperties.h"

#include <algorithm>
#include <cstring>

#include "editing/objects/QelMovieObject.h"
#include "managed/QelCoreText.h"
#include "managed/objects/QelObjectText.h"
#include "managed/objects/QelObjectsLists.h"
#include "outside/veylog/VeyLog.h"

using VeyLogLibraryCore::VeyLog;

namespace QelPlayerCore {

namespace objects {

// The search stops at the member's capacity, so a record whose text has no NUL yields all 2560
// units instead of reading into the next member.
std::u16string ReadPathMember(const char16_t* member) {
  const char16_t* end = std::find(member, member + kPathUnits, u'\0');
  return std::u16string(member, end);
}

// Stores the text up to its first NUL. The length is checked before the first write, which is what
// keeps the old text intact when this throws.
void WritePathMember(char16_t* member, std::u16string_view value, const char16_t* memberName) {
  // Without a NUL, find gives npos, the largest size_t, and min picks the size. For the five units
  // "ab", NUL, "cd" it picks 2, and only "ab" is stored.
  const size_t n = std::min(value.size(), value.find(u'\0'));
  // One unit is reserved for the terminator: n = 2559 puts the NUL in the last slot, n = 2560
  // would put it past the end.
  if (n >= kPathUnits)
    throw System::ArgumentException(std::u16string(memberName) + u": a text of 2560 characters or more does not fit.");
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes. Units behind the new terminator keep their old content, so the member has to be read up
  // to its NUL and not compared as a whole block.
  if (n != 0) std::memcpy(member, value.data(), n * sizeof(char16_t));
  member[n] = u'\0';
}

}  // namespace objects

using objects::ReadPathMember;
using objects::WritePathMember;

// ---- views

TQelEditorObjectPropertiesCore::TQelEditorObjectPropertiesCore() : pObject(new TQelMovieObject()) {
  pObject->i64UserData = 0;
}

TQelEditorObjectPropertiesCore::~TQelEditorObjectPropertiesCore() { Dispose(); }

// Deleting null is harmless, so the destructor can call this again after an explicit Dispose. The
// null pointer is also the disposed mark that Record() tests. A pointer taken earlier from
// Object() dangles from here on.
void TQelEditorObjectPropertiesCore::Dispose() {
  delete pObject;
  pObject = nullptr;
}

// The one gate to the record: accessors must use it rather than pObject, or a disposed view would
// dereference null. ClassName() is virtual, so the exception names the derived view. The method is
// const yet returns a mutable record, because the view's constness does not extend to what its
// pointer refers to.
TQelMovieObject& TQelEditorObjectPropertiesCore::Record() const {
  if (pObject == nullptr) throw System::ObjectDisposedException(ClassName());
  return *pObject;
}

// Replaces the whole record byte by byte, object id and type included. This works only as long as
// the record owns nothing through its members; an owning pointer or string added to it would end
// up with two owners.
void TQelEditorObjectPropertiesCore::CopyFrom(const TQelMovieObject* pSource) {
  if (pSource == nullptr) throw System::ArgumentNullException(u"pObject");
  // Record() throws on a disposed view before any byte is copied. The cast to void* tells the
  // compiler that a raw copy over a class object is intended.
  std::memcpy(static_cast<void*>(&Record()), pSource, sizeof(TQelMovieObject));
}

uint32_t TQelEditorObjectPropertiesCore::ObjectId() const { return Record().ui32ObjectId; }
// The pointer is borrowed: the view keeps ownership, and the pointer is good only until Dispose or
// the destructor.
TQelMovieObject* TQelEditorObjectPropertiesCore::Object() const { return &Record(); }
std::u16string TQelEditorObjectPropertiesCore::CustomPropertiesFileName() const {
  return ReadPathMember(Record().wcCustomPropertiesFileName);
}
void TQelEditorObjectPropertiesCore::CustomPropertiesFileName(std::u16string_view value) {
  WritePathMember(Record().wcCustomPropertiesFileName, value, u"CustomPropertiesFileName");
}
void TQelEditorObjectPropertiesCore::CustomPropertiesFileName(const char16_t* value) {
  WritePathMember(Record().wcCustomPropertiesFileName, value, u"CustomPropertiesFileName");
}
int64_t TQelEditorObjectPropertiesCore::UserData() const { return Record().i64UserData; }
void TQelEditorObjectPropertiesCore::UserData(int64_t value) { Record().i64UserData = value; }

uint32_t TQelEditorMultiFramesObjectPropertiesCore::FirstFrame() const { return Record().ui32FirstFrame; }
void TQelEditorMultiFramesObjectPropertiesCore::FirstFrame(uint32_t value) { Record().ui32FirstFrame = value; }
uint32_t TQelEditorMultiFramesObjectPropertiesCore::LengthInFrames() const { return Record().ui32LengthInFrames; }
void TQelEditorMultiFramesObjectPropertiesCore::LengthInFrames(uint32_t value) { Record().ui32LengthInFrames = value; }
// Reads the AudioTrack part of the record whatever the view's type. The image view overrides this
// pair, so a call through a base reference still reaches the image's own fade-out.
uint32_t TQelEditorMultiFramesObjectPropertiesCore::FadeOutFrames() const {
  return Record().AudioTrack.ui32FadeOutFrames;
}
void TQelEditorMultiFramesObjectPropertiesCore::FadeOutFrames(uint32_t value) {
  Record().AudioTrack.ui32FadeOutFrames = value;
}
// The record keeps the flag as a number: a nonzero value reads as true, and the setter stores
// exactly 1 or 0. Unlike FadeOutFrames this pair is not virtual, so on an image view it also
// addresses the AudioTrack part.
bool TQelEditorMultiFramesObjectPropertiesCore::LoopAudio() const { return Record().AudioTrack.bLoopAudio != 0; }
void TQelEditorMultiFramesObjectPropertiesCore::LoopAudio(bool value) {
  Record().AudioTrack.bLoopAudio = value ? 1 : 0;
}

int32_t TQelEditorVisibleObjectPropertiesCore::Left() const { return Record().i32Left; }
void TQelEditorVisibleObjectPropertiesCore::Left(int32_t value) { Record().i32Left = value; }
int32_t TQelEditorVisibleObjectPropertiesCore::Top() const { return Record().i32Top; }
void TQelEditorVisibleObjectPropertiesCore::Top(int32_t value) { Record().i32Top = value; }
uint32_t TQelEditorVisibleObjectPropertiesCore::Depth() const { return Record().ui32Depth; }
void TQelEditorVisibleObjectPropertiesCore::Depth(uint32_t value) { Record().ui32Depth = value; }
// Same convention as LoopAudio: nonzero reads as true, and writing normalizes to 1 or 0.
bool TQelEditorVisibleObjectPropertiesCore::Visible() const { return Record().bVisible != 0; }
void TQelEditorVisibleObjectPropertiesCore::Visible(bool value) { Record().bVisible = value ? 1 : 0; }

// The base constructor has already allocated the record, so Record() cannot throw here. The type
// is set at once, because the view offers no setter for it.
TQelEditorImagePropertiesCore::TQelEditorImagePropertiesCore() { Record().ObjectType = TQelMovieObjectType_Image; }
// Delegating first means the object counts as constructed before CopyFrom runs, so a null source
// throws and the destructor still frees the record. The copy then overwrites the type just set
// with the source's own; it is not checked to be an image.
TQelEditorImagePropertiesCore::TQelEditorImagePropertiesCore(const TQelMovieObject* pSource)
    : TQelEditorImagePropertiesCore() {
  CopyFrom(pSource);
}

std::u16string TQelEditorImagePropertiesCore::SourceFileName() const {
  return ReadPathMember(Record().Image.wcSourceFileName);
}
void TQelEditorImagePropertiesCore::SourceFileName(std::u16string_view value) {
  WritePathMember(Record().Image.wcSourceFileName, value, u"SourceFileName");
}
void TQelEditorImagePropertiesCore::SourceFileName(const char16_t* value) {
  WritePathMember(Record().Image.wcSourceFileName, value, u"SourceFileName");
}
std::u16string TQelEditorImagePropertiesCore::FinalFileName() const {
  return ReadPathMember(Record().Image.wcFinalFileName);
}
void TQelEditorImagePropertiesCore::FinalFileName(std::u16string_view value) {
  WritePathMember(Record().Image.wcFinalFileName, value, u"FinalFileName");
}
void TQelEditorImagePropertiesCore::FinalFileName(const char16_t* value) {
  WritePathMember(Record().Image.wcFinalFileName, value, u"FinalFileName");
}
// This name sits in the record itself, while the source and final names sit in its Image part.
std::u16string TQelEditorImagePropertiesCore::ContextDependantFileName() const {
  return ReadPathMember(Record().wcContextDependantFileName);
}
void TQelEditorImagePropertiesCore::ContextDependantFileName(std::u16string_view value) {
  WritePathMember(Record().wcContextDependantFileName, value, u"ContextDependantFileName");
}
void TQelEditorImagePropertiesCore::ContextDependantFileName(const char16_t* value) {
  WritePathMember(Record().wcContextDependantFileName, value, u"ContextDependantFileName");
}
uint32_t TQelEditorImagePropertiesCore::FramesNumber() const { return Record().Image.ui32FramesNumber; }
void TQelEditorImagePropertiesCore::FramesNumber(uint32_t value) { Record().Image.ui32FramesNumber = value; }
uint32_t TQelEditorImagePropertiesCore::FadeInFrames() const { return Record().Image.ui32FadeInFrames; }
void TQelEditorImagePropertiesCore::FadeInFrames(uint32_t value) { Record().Image.ui32FadeInFrames = value; }
// Overrides the audio fade-out of the base view with the member in the Image part.
uint32_t TQelEditorImagePropertiesCore::FadeOutFrames() const { return Record().Image.ui32FadeOutFrames; }
void TQelEditorImagePropertiesCore::FadeOutFrames(uint32_t value) { Record().Image.ui32FadeOutFrames = value; }

// Only the list and the id go into the bag. Values edited in this view are not carried over, since
// the bag asks the list for them, and the bag stays usable after the view is disposed. A null list
// gives a detached bag with default values that still carries the id.
std::shared_ptr<TImagePropertiesCore> TQelEditorImagePropertiesCore::CreateImagePropertiesCore(
    const std::shared_ptr<TImageObjectsListCore>& list) const {
  return std::make_shared<TImagePropertiesCore>(list, ObjectId());
}

TQelEditorAudioTrackPropertiesCore::TQelEditorAudioTrackPropertiesCore() {
  Record().ObjectType = TQelMovieObjectType_AudioTrack;
}
// Works like the image view's copy constructor: the type set by the delegated constructor gives
// way to the source's.
TQelEditorAudioTrackPropertiesCore::TQelEditorAudioTrackPropertiesCore(const TQelMovieObject* pSource)
    : TQelEditorAudioTrackPropertiesCore() {
  CopyFrom(pSource);
}
std::u16string TQelEditorAudioTrackPropertiesCore::FinalFileName() const {
  return ReadPathMember(Record().AudioTrack.wcFinalFileName);
}
void TQelEditorAudioTrackPropertiesCore::FinalFileName(std::u16string_view value) {
  WritePathMember(Record().AudioTrack.wcFinalFileName, value, u"FinalFileName");
}
void TQelEditorAudioTrackPropertiesCore::FinalFileName(const char16_t* value) {
  WritePathMember(Record().AudioTrack.wcFinalFileName, value, u"FinalFileName");
}
std::shared_ptr<TAudioTrackPropertiesCore> TQelEditorAudioTrackPropertiesCore::CreateAudioTrackPropertiesCore(
    const std::shared_ptr<TAudioTrackObjectsListCore>& list) const {
  return std::make_shared<TAudioTrackPropertiesCore>(list, ObjectId());
}

TQelEditorMarkerPropertiesCore::TQelEditorMarkerPropertiesCore() { Record().ObjectType = TQelMovieObjectType_Marker; }
TQelEditorMarkerPropertiesCore::TQelEditorMarkerPropertiesCore(const TQelMovieObject* pSource)
    : TQelEditorMarkerPropertiesCore() {
  CopyFrom(pSource);
}
// The marker bag likewise takes just the list and the id, not the frame held in this record.
std::shared_ptr<TMarkerPropertiesCore> TQelEditorMarkerPropertiesCore::CreateMarkerPropertiesCore(
    const std::shared_ptr<TMarkerObjectsListCore>& list) const {
  return std::make_shared<TMarkerPropertiesCore>(list, ObjectId());
}

// ---- bags

TMovieObjectPropertiesCore::TMovieObjectPropertiesCore() = default;
// Base of all bags; neither this nor Dispose releases anything itself. Derived bags do their own
// cleanup in their destructors, which run before this one.
TMovieObjectPropertiesCore::~TMovieObjectPropertiesCore() { VeyLog::InfoV(u"Finalize"); }
void TMovieObjectPropertiesCore::Dispose() { VeyLog::InfoV(u"Dispose"); }

namespace {

// Negates in unsigned arithmetic, because negating the smallest int64_t as a signed value
// overflows. For -5 the wrapped difference 0 - (2^64 - 5) is 5, printed as "-5"; for the minimum
// it is 2^63.
std::u16string SignedDecimal(int64_t v) {
  return v < 0 ? u"-" + Decimal(uint64_t(0) - uint64_t(v)) : Decimal(uint64_t(v));
}

}  // namespace

// Detached: the bag's field; attached: the list's accessor of the same name.
#define QEL_BAG_PROPERTY(Bag, ListMember, Type, Name, Field)                                  \
  Type Bag::Name() const { return ListMember ? ListMember->Get##Name(ui32ObjectId) : Field; } \
  void Bag::Name(Type value) {                                                                \
    if (ListMember)                                                                           \
      ListMember->Set##Name(ui32ObjectId, value);                                             \
    else                                                                                      \
      Field = value;                                                                          \
  }

// Image

TImagePropertiesCore::TImagePropertiesCore() = default;
// The value fields keep their defaults: while a list is set, the accessors bypass them, so they
// are no copy of the object's state.
TImagePropertiesCore::TImagePropertiesCore(std::shared_ptr<TImageObjectsListCore> list, uint32_t objectId)
    : pImageObjectsListCore(std::move(list)), ui32ObjectId(objectId) {}
// A destructor that lets an exception out ends the process, so a stream that fails to close is
// only logged.
TImagePropertiesCore::~TImagePropertiesCore() {
  try {
    CloseImagesAndStreams();
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
  }
}

// Each line defines a getter and a setter. Left, for example, calls GetLeft(ui32ObjectId) and
// SetLeft(ui32ObjectId, value) on the list, or uses i32Left when there is none. A new property
// therefore needs its declaration and field in the class and both accessors in the list. Setters
// return nothing, so a write that found no object goes unreported. UserData overrides the base
// pair but shares the base's field.
QEL_BAG_PROPERTY(TImagePropertiesCore, pImageObjectsListCore, int32_t, Left, i32Left)
QEL_BAG_PROPERTY(TImagePropertiesCore, pImageObjectsListCore, int32_t, Top, i32Top)
QEL_BAG_PROPERTY(TImagePropertiesCore, pImageObjectsListCore, uint32_t, StartFrame, ui32StartFrame)
QEL_BAG_PROPERTY(TImagePropertiesCore, pImageObjectsListCore, uint32_t, LengthInFrames, ui32LengthInFrames)
QEL_BAG_PROPERTY(TImagePropertiesCore, pImageObjectsListCore, uint32_t, Depth, ui32Depth)
QEL_BAG_PROPERTY(TImagePropertiesCore, pImageObjectsListCore, bool, Visible, bVisible)
QEL_BAG_PROPERTY(TImagePropertiesCore, pImageObjectsListCore, uint32_t, FramesNumber, ui32FramesNumber)
QEL_BAG_PROPERTY(TImagePropertiesCore, pImageObjectsListCore, uint32_t, FadeInFrames, ui32FadeInFrames)
QEL_BAG_PROPERTY(TImagePropertiesCore, pImageObjectsListCore, uint32_t, FadeOutFrames, ui32FadeOutFrames)
QEL_BAG_PROPERTY(TImagePropertiesCore, pImageObjectsListCore, int64_t, UserData, i64UserData)

bool TImagePropertiesCore::Remove() {
  // The bag stays attached with the same id afterwards, so later calls still go to the list.
  return pImageObjectsListCore ? pImageObjectsListCore->RemoveById(ui32ObjectId) : false;
}

// The new bag has no list, so its setters fill its fields, while the getters on the right read
// this bag's list if it has one. Each value is a separate call, so an object changed in between
// gives a mix of old and new values. Later edits of the clone do not reach the editor.
std::shared_ptr<TImagePropertiesCore> TImagePropertiesCore::Clone() const {
  auto c = std::make_shared<TImagePropertiesCore>();
  c->Left(Left());
  c->Top(Top());
  c->StartFrame(StartFrame());
  c->LengthInFrames(LengthInFrames());
  c->Depth(Depth());
  c->Visible(Visible());
  c->FramesNumber(FramesNumber());
  c->FadeInFrames(FadeInFrames());
  c->FadeOutFrames(FadeOutFrames());
  // The id is kept for reference only: without a list, Remove on the clone gives false.
  c->ui32ObjectId = ui32ObjectId;
  return c;
}

// Left -5, Top 10, start 0, length 25 and id 7 give "Image at -5-10, from frame 0, length 25, id
// 7, custom properties " followed by the type name, or by nothing without custom properties. The
// dash between the coordinates is a separator, so Top -10 prints as "-5--10".
std::u16string TImagePropertiesCore::ToString() const {
  return u"Image at " + SignedDecimal(Left()) + u"-" + SignedDecimal(Top()) + u", from frame " +
         Decimal(uint64_t(StartFrame())) + u", length " + Decimal(uint64_t(LengthInFrames())) + u", id " +
         Decimal(uint64_t(ui32ObjectId)) + u", custom properties " +
         (pCustomProperties ? pCustomProperties->GetTypeName() : std::u16string());
}

// The variants for all, source and final images differ only in the type value and end in the
// uint32_t overload, so the test for a list stands in one place. The save variants follow the same
// pattern.
bool TImagePropertiesCore::LoadImages() { return LoadImages(TImageObjectsListCore::SaveLoadImageAllType); }
bool TImagePropertiesCore::LoadImages(uint32_t types) {
  return pImageObjectsListCore ? pImageObjectsListCore->LoadImages(*this, types) : false;
}
bool TImagePropertiesCore::LoadSourceImage() { return LoadImages(TImageObjectsListCore::SaveLoadImageSourceType); }
bool TImagePropertiesCore::LoadFinalImage() { return LoadImages(TImageObjectsListCore::SaveLoadImageFinalType); }
bool TImagePropertiesCore::SaveImages() { return SaveImages(TImageObjectsListCore::SaveLoadImageAllType); }
bool TImagePropertiesCore::SaveImages(uint32_t types) {
  return pImageObjectsListCore ? pImageObjectsListCore->SaveImages(*this, types) : false;
}
bool TImagePropertiesCore::SaveSourceImage() { return SaveImages(TImageObjectsListCore::SaveLoadImageSourceType); }
bool TImagePropertiesCore::SaveFinalImage() { return SaveImages(TImageObjectsListCore::SaveLoadImageFinalType); }
bool TImagePropertiesCore::LoadCustomProperties(const System::Xml::Serialization::XmlTypeDescriptor& type) {
  return pImageObjectsListCore ? pImageObjectsListCore->LoadCustomProperties(*this, type) : false;
}
bool TImagePropertiesCore::SaveCustomProperties() {
  return pImageObjectsListCore ? pImageObjectsListCore->SaveCustomProperties(*this) : false;
}

// The animated stream and the frame count are passed by reference, so the static overload writes
// straight into this bag. The count goes to the field and not through the FramesNumber setter: a
// detached bag shows it at once, while an attached bag's getter still answers from the list.
bool TImagePropertiesCore::CreateFinalImageFromGifStream(int32_t width, int32_t height, double opacity,
                                                         double rotationDegrees, bool flipHorizontally,
                                                         bool flipVertically, TProgressEvent progress) {
  return CreateFinalImageFromGifStream(pSourceImageStream, width, height, opacity, rotationDegrees, flipHorizontally,
                                       flipVertically, pContextDependantStream, ui32FramesNumber, std::move(progress));
}

// Marker

TMarkerPropertiesCore::TMarkerPropertiesCore() = default;
TMarkerPropertiesCore::TMarkerPropertiesCore(std::shared_ptr<TMarkerObjectsListCore> list, uint32_t objectId)
    : pMarkerObjectsListCore(std::move(list)), ui32ObjectId(objectId) {}
TMarkerPropertiesCore::~TMarkerPropertiesCore() = default;

// Frame maps to the list's GetFrame and SetFrame, so the marker list must offer these names.
QEL_BAG_PROPERTY(TMarkerPropertiesCore, pMarkerObjectsListCore, uint32_t, Frame, ui32Frame)
QEL_BAG_PROPERTY(TMarkerPropertiesCore, pMarkerObjectsListCore, int64_t, UserData, i64UserData)

bool TMarkerPropertiesCore::Remove() {
  return pMarkerObjectsListCore ? pMarkerObjectsListCore->RemoveById(ui32ObjectId) : false;
}
// User data and custom properties are left behind, as in the image bag: the clone starts with user
// data 0 and no properties object.
std::shared_ptr<TMarkerPropertiesCore> TMarkerPropertiesCore::Clone() const {
  auto c = std::make_shared<TMarkerPropertiesCore>();
  c->Frame(Frame());
  c->ui32ObjectId = ui32ObjectId;
  return c;
}
// Frame 12 and id 3 give "Marker at frame 12, id 3". An attached bag asks its list for the frame
// on each call.
std::u16string TMarkerPropertiesCore::ToString() const {
  return u"Marker at frame " + Decimal(uint64_t(Frame())) + u", id " + Decimal(uint64_t(ui32ObjectId));
}

// Audio track

TAudioTrackPropertiesCore::TAudioTrackPropertiesCore() = default;
TAudioTrackPropertiesCore::TAudioTrackPropertiesCore(std::shared_ptr<TAudioTrackObjectsListCore> list,
                                                     uint32_t objectId)
    : pAudioTrackObjectsListCore(std::move(list)), ui32ObjectId(objectId) {}
// Unlike the image bag, this one does not close its stream explicitly; it just drops its
// reference, so pWAVStream stays usable for another holder.
TAudioTrackPropertiesCore::~TAudioTrackPropertiesCore() = default;

QEL_BAG_PROPERTY(TAudioTrackPropertiesCore, pAudioTrackObjectsListCore, uint32_t, StartFrame, ui32StartFrame)
QEL_BAG_PROPERTY(TAudioTrackPropertiesCore, pAudioTrackObjectsListCore, uint32_t, LengthInFrames, ui32LengthInFrames)
QEL_BAG_PROPERTY(TAudioTrackPropertiesCore, pAudioTrackObjectsListCore, uint32_t, FadeOutFrames, ui32FadeOutFrames)
QEL_BAG_PROPERTY(TAudioTrackPropertiesCore, pAudioTrackObjectsListCore, bool, LoopAudio, bLoopAudio)
QEL_BAG_PROPERTY(TAudioTrackPropertiesCore, pAudioTrackObjectsListCore, int64_t, UserData, i64UserData)

bool TAudioTrackPropertiesCore::Remove() {
  return pAudioTrackObjectsListCore ? pAudioTrackObjectsListCore->RemoveById(ui32ObjectId) : false;
}
// Copies the timing and loop values into a detached bag. The WAV stream, user data and custom
// properties stay with the original.
std::shared_ptr<TAudioTrackPropertiesCore> TAudioTrackPropertiesCore::Clone() const {
  auto c = std::make_shared<TAudioTrackPropertiesCore>();
  c->StartFrame(StartFrame());
  c->LengthInFrames(LengthInFrames());
  c->LoopAudio(LoopAudio());
  c->FadeOutFrames(FadeOutFrames());
  c->ui32ObjectId = ui32ObjectId;
  return c;
}
std::u16string TAudioTrackPropertiesCore::ToString() const {
  return u"AudioTrack at frame " + Decimal(uint64_t(StartFrame())) + u", id " + Decimal(uint64_t(ui32ObjectId));
}
// The list receives the whole bag, because the WAV stream is held here and not in the list.
bool TAudioTrackPropertiesCore::OpenWAV() {
  return pAudioTrackObjectsListCore ? pAudioTrackObjectsListCore->OpenWAV(*this) : false;
}
bool TAudioTrackPropertiesCore::SaveWAV() {
  return pAudioTrackObjectsListCore ? pAudioTrackObjectsListCore->SaveWAV(*this) : false;
}

}  // namespace QelPlayerCore
