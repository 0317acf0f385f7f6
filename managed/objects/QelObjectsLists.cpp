#include "managed/objects/QelObjectsLists.h"

#include <type_traits>

#include "editing/objects/QelMovieObject.h"
#include "managed/objects/QelCompanionFiles.h"
#include "managed/objects/QelObjectText.h"
#include "outside/veylog/VeyLog.h"
#include "platform/dotnet/DotNetStreams.h"

using VeyLogLibraryCore::VeyLog;

namespace QelPlayerCore {

using objects::OpenForReading;
using objects::ReadPathMember;
using objects::RemoveCompanionFile;
using objects::WritePathMember;

namespace {

template <typename T, typename M>
T FromRecord(const M& m) {
  if constexpr (std::is_same_v<T, bool>)
    return m != 0;
  else
    return T(m);
}

template <typename M, typename T>
M ToRecord(T v) {
  if constexpr (std::is_same_v<T, bool>)
    return M(v ? 1 : 0);
  else
    return M(v);
}

}  // namespace

// ---- shared part

TObjectsListCoreBase::TObjectsListCoreBase(std::shared_ptr<TQelEditorCore> editor, uint32_t objectType)
    : pQelEditorCore(std::move(editor)), ui32ObjectType(objectType) {
  if (!pQelEditorCore) throw System::ArgumentNullException(u"QelEditorCore");
}

TObjectsListCoreBase::~TObjectsListCoreBase() = default;

void TObjectsListCoreBase::Dispose() { VeyLog::InfoV(u"Dispose"); }

int TObjectsListCoreBase::Count() const {
  if (pQelEditorCore->IsClosed()) return 0;
  try {
    switch (ui32ObjectType) {
      case TQelMovieObjectType_Image:
        return pQelEditorCore->GetImageObjectsCount();
      case TQelMovieObjectType_Marker:
        return pQelEditorCore->GetMarkerObjectsCount();
      default:
        return pQelEditorCore->GetAudioTrackObjectsCount();
    }
  } catch (const System::ObjectDisposedException&) {
    return 0;
  }
}

bool TObjectsListCoreBase::MoveNext() {
  if (i32CurrentIndex + 1 < Count()) {
    i32CurrentIndex++;
    return true;
  }
  return false;
}

TQelMovieObject* TObjectsListCoreBase::Find(uint32_t id) const {
  if (pQelEditorCore->IsClosed()) return nullptr;
  try {
    TQelMovieObject* o = pQelEditorCore->GetObjectById(id);
    return o != nullptr && uint32_t(o->ObjectType) == ui32ObjectType ? o : nullptr;
  } catch (const System::ObjectDisposedException&) {
    return nullptr;
  }
}

TQelMovieObject* TObjectsListCoreBase::At(int index) const {
  if (index < 0 || pQelEditorCore->IsClosed()) return nullptr;
  try {
    switch (ui32ObjectType) {
      case TQelMovieObjectType_Image:
        return pQelEditorCore->GetImageObject(index);
      case TQelMovieObjectType_Marker:
        return pQelEditorCore->GetMarkerObject(index);
      default:
        return pQelEditorCore->GetAudioTrackObject(index);
    }
  } catch (const System::ObjectDisposedException&) {
    return nullptr;
  }
}

bool TObjectsListCoreBase::RemoveById(uint32_t id) {
  VeyLog::InfoV(u"Enter {0}", id);
  bool r = false;
  if (Find(id) != nullptr) {
    try {
      r = pQelEditorCore->RemoveObjectById(id);
    } catch (const System::ObjectDisposedException&) {
      r = false;
    }
  }
  VeyLog::InfoV(u"Exit {0}", r);
  return r;
}

bool TObjectsListCoreBase::SaveCustomPropertiesFor(uint32_t id, const TCustomProperties& properties) {
  VeyLog::InfoV(u"Enter {0}", id);
  if (Find(id) == nullptr) {
    VeyLog::InfoV(u"Exit, no object {0}", id);
    return false;
  }
  bool r = true;
  if (properties) {
    const std::u16string path = objects::WriteCustomPropertiesFile(*pQelEditorCore, properties);
    r = !path.empty();
    if (r) {
      // Looked up again: the record may have moved while the file was written.
      if (TQelMovieObject* o = Find(id)) {
        WritePathMember(o->wcCustomPropertiesFileName, path, u"wcCustomPropertiesFileName");
      } else {
        RemoveCompanionFile(path);
        VeyLog::InfoV(u"Exit, the object {0} went away", id);
        return false;
      }
    }
  }
  pQelEditorCore->RefreshObjectInCache(id);
  VeyLog::InfoV(u"Exit {0}", r);
  return r;
}

TCustomProperties TObjectsListCoreBase::LoadCustomPropertiesFor(
    uint32_t id, const System::Xml::Serialization::XmlTypeDescriptor& type) {
  VeyLog::InfoV(u"Enter {0}", id);
  TCustomProperties r;
  if (const TQelMovieObject* o = Find(id)) {
    if (auto file = OpenForReading(ReadPathMember(o->wcCustomPropertiesFileName)))
      r = TQelEditorCore::StreamToObject(*file, type);
  }
  VeyLog::InfoV(u"Exit {0}", r != nullptr);
  return r;
}

// Per-id accessors: the record's member when the object exists with the list's type; else the type's
// zero, and setters do nothing.
#define QEL_LIST_ACCESSOR(List, Type, Name, Member)                                                               \
  Type List::Get##Name(uint32_t id) {                                                                             \
    VeyLog::InfoV(u"Enter {0}", id);                                                                              \
    const TQelMovieObject* o = Find(id);                                                                          \
    const Type v = o != nullptr ? FromRecord<Type>(o->Member) : Type{};                                           \
    VeyLog::InfoV(u"Exit {0}", v);                                                                                \
    return v;                                                                                                     \
  }                                                                                                               \
  void List::Set##Name(uint32_t id, Type value) {                                                                 \
    VeyLog::InfoV(u"Enter {0}, {1}", id, value);                                                                  \
    if (TQelMovieObject* o = Find(id)) o->Member = ToRecord<std::remove_reference_t<decltype(o->Member)>>(value); \
    VeyLog::InfoV(u"Exit");                                                                                       \
  }

// ---- images

const uint32_t TImageObjectsListCore::SaveLoadImageSourceType = 1;
const uint32_t TImageObjectsListCore::SaveLoadImageFinalType = 2;
const uint32_t TImageObjectsListCore::SaveLoadImageContextStreamType = 4;
const uint32_t TImageObjectsListCore::SaveLoadImageAllType = 7;

std::shared_ptr<TImageObjectsListCore> TImageObjectsListCore::Create(std::shared_ptr<TQelEditorCore> editor) {
  return std::shared_ptr<TImageObjectsListCore>(new TImageObjectsListCore(std::move(editor)));
}
TImageObjectsListCore::TImageObjectsListCore(std::shared_ptr<TQelEditorCore> editor)
    : TObjectsListCoreBase(std::move(editor), TQelMovieObjectType_Image) {
  VeyLog::InfoV(u"Enter");
  VeyLog::InfoV(u"Exit");
}
TImageObjectsListCore::~TImageObjectsListCore() { VeyLog::InfoV(u"Finalize"); }

std::shared_ptr<TImagePropertiesCore> TImageObjectsListCore::Item(int index) {
  const TQelMovieObject* o = At(index);
  if (o == nullptr) return nullptr;
  TQelEditorImagePropertiesCore view(o);
  return view.CreateImagePropertiesCore(shared_from_this());
}

std::shared_ptr<TImagePropertiesCore> TImageObjectsListCore::GetById(uint32_t id) {
  VeyLog::InfoV(u"Enter {0}", id);
  std::shared_ptr<TImagePropertiesCore> r;
  if (Find(id) != nullptr) r = std::make_shared<TImagePropertiesCore>(shared_from_this(), id);
  VeyLog::InfoV(u"Exit {0}", r != nullptr);
  return r;
}

QEL_LIST_ACCESSOR(TImageObjectsListCore, bool, Visible, bVisible)
QEL_LIST_ACCESSOR(TImageObjectsListCore, uint32_t, Depth, ui32Depth)
QEL_LIST_ACCESSOR(TImageObjectsListCore, int32_t, Left, i32Left)
QEL_LIST_ACCESSOR(TImageObjectsListCore, int32_t, Top, i32Top)
QEL_LIST_ACCESSOR(TImageObjectsListCore, uint32_t, StartFrame, ui32FirstFrame)
QEL_LIST_ACCESSOR(TImageObjectsListCore, uint32_t, LengthInFrames, ui32LengthInFrames)
QEL_LIST_ACCESSOR(TImageObjectsListCore, uint32_t, FadeInFrames, Image.ui32FadeInFrames)
QEL_LIST_ACCESSOR(TImageObjectsListCore, uint32_t, FadeOutFrames, Image.ui32FadeOutFrames)
QEL_LIST_ACCESSOR(TImageObjectsListCore, uint32_t, FramesNumber, Image.ui32FramesNumber)
QEL_LIST_ACCESSOR(TImageObjectsListCore, int64_t, UserData, i64UserData)

bool TImageObjectsListCore::SaveCustomProperties(uint32_t id, const TCustomProperties& properties) {
  return SaveCustomPropertiesFor(id, properties);
}
bool TImageObjectsListCore::SaveCustomProperties(TImagePropertiesCore& bag) {
  return Find(bag.ObjectId()) != nullptr && SaveCustomPropertiesFor(bag.ObjectId(), bag.pCustomProperties);
}
TCustomProperties TImageObjectsListCore::LoadCustomProperties(
    uint32_t id, const System::Xml::Serialization::XmlTypeDescriptor& type) {
  return LoadCustomPropertiesFor(id, type);
}
bool TImageObjectsListCore::LoadCustomProperties(TImagePropertiesCore& bag,
                                                 const System::Xml::Serialization::XmlTypeDescriptor& type) {
  bag.pCustomProperties = LoadCustomPropertiesFor(bag.ObjectId(), type);
  return false;
}

// ---- markers

std::shared_ptr<TMarkerObjectsListCore> TMarkerObjectsListCore::Create(std::shared_ptr<TQelEditorCore> editor) {
  return std::shared_ptr<TMarkerObjectsListCore>(new TMarkerObjectsListCore(std::move(editor)));
}
TMarkerObjectsListCore::TMarkerObjectsListCore(std::shared_ptr<TQelEditorCore> editor)
    : TObjectsListCoreBase(std::move(editor), TQelMovieObjectType_Marker) {
  VeyLog::InfoV(u"Enter");
  VeyLog::InfoV(u"Exit");
}
TMarkerObjectsListCore::~TMarkerObjectsListCore() { VeyLog::InfoV(u"Finalize"); }

std::shared_ptr<TMarkerPropertiesCore> TMarkerObjectsListCore::Item(int index) {
  const TQelMovieObject* o = At(index);
  if (o == nullptr) return nullptr;
  TQelEditorMarkerPropertiesCore view(o);
  return view.CreateMarkerPropertiesCore(shared_from_this());
}

std::shared_ptr<TMarkerPropertiesCore> TMarkerObjectsListCore::GetById(uint32_t id) {
  VeyLog::InfoV(u"Enter {0}", id);
  std::shared_ptr<TMarkerPropertiesCore> r;
  if (Find(id) != nullptr) r = std::make_shared<TMarkerPropertiesCore>(shared_from_this(), id);
  VeyLog::InfoV(u"Exit {0}", r != nullptr);
  return r;
}

QEL_LIST_ACCESSOR(TMarkerObjectsListCore, uint32_t, Frame, ui32FirstFrame)
QEL_LIST_ACCESSOR(TMarkerObjectsListCore, int64_t, UserData, i64UserData)

// ---- audio tracks

std::shared_ptr<TAudioTrackObjectsListCore> TAudioTrackObjectsListCore::Create(std::shared_ptr<TQelEditorCore> editor) {
  return std::shared_ptr<TAudioTrackObjectsListCore>(new TAudioTrackObjectsListCore(std::move(editor)));
}
TAudioTrackObjectsListCore::TAudioTrackObjectsListCore(std::shared_ptr<TQelEditorCore> editor)
    : TObjectsListCoreBase(std::move(editor), TQelMovieObjectType_AudioTrack) {
  VeyLog::InfoV(u"Enter");
  VeyLog::InfoV(u"Exit");
}
TAudioTrackObjectsListCore::~TAudioTrackObjectsListCore() { VeyLog::InfoV(u"Finalize"); }

std::shared_ptr<TAudioTrackPropertiesCore> TAudioTrackObjectsListCore::Item(int index) {
  const TQelMovieObject* o = At(index);
  if (o == nullptr) return nullptr;
  TQelEditorAudioTrackPropertiesCore view(o);
  return view.CreateAudioTrackPropertiesCore(shared_from_this());
}

std::shared_ptr<TAudioTrackPropertiesCore> TAudioTrackObjectsListCore::GetById(uint32_t id) {
  VeyLog::InfoV(u"Enter {0}", id);
  std::shared_ptr<TAudioTrackPropertiesCore> r;
  if (Find(id) != nullptr) r = std::make_shared<TAudioTrackPropertiesCore>(shared_from_this(), id);
  VeyLog::InfoV(u"Exit {0}", r != nullptr);
  return r;
}

QEL_LIST_ACCESSOR(TAudioTrackObjectsListCore, uint32_t, StartFrame, ui32FirstFrame)
QEL_LIST_ACCESSOR(TAudioTrackObjectsListCore, uint32_t, LengthInFrames, ui32LengthInFrames)
QEL_LIST_ACCESSOR(TAudioTrackObjectsListCore, uint32_t, FadeOutFrames, AudioTrack.ui32FadeOutFrames)
QEL_LIST_ACCESSOR(TAudioTrackObjectsListCore, bool, LoopAudio, AudioTrack.bLoopAudio)
QEL_LIST_ACCESSOR(TAudioTrackObjectsListCore, int64_t, UserData, i64UserData)

std::u16string TAudioTrackObjectsListCore::GetFinalFileName(uint32_t id) {
  VeyLog::InfoV(u"Enter {0}", id);
  const TQelMovieObject* o = Find(id);
  std::u16string v = o != nullptr ? ReadPathMember(o->AudioTrack.wcFinalFileName) : std::u16string();
  VeyLog::InfoV(u"Exit {0}", v);
  return v;
}
void TAudioTrackObjectsListCore::SetFinalFileName(uint32_t id, std::u16string_view value) {
  VeyLog::InfoV(u"Enter {0}, {1}", id, value);
  if (TQelMovieObject* o = Find(id)) WritePathMember(o->AudioTrack.wcFinalFileName, value, u"FinalFileName");
  VeyLog::InfoV(u"Exit");
}
void TAudioTrackObjectsListCore::SetFinalFileName(uint32_t id, const char16_t* value) {
  SetFinalFileName(id, value != nullptr ? std::u16string_view(value) : std::u16string_view());
}

bool TAudioTrackObjectsListCore::SaveCustomProperties(uint32_t id, const TCustomProperties& properties) {
  return SaveCustomPropertiesFor(id, properties);
}
bool TAudioTrackObjectsListCore::SaveCustomProperties(TAudioTrackPropertiesCore& bag) {
  return Find(bag.ObjectId()) != nullptr && SaveCustomPropertiesFor(bag.ObjectId(), bag.pCustomProperties);
}
TCustomProperties TAudioTrackObjectsListCore::LoadCustomProperties(
    uint32_t id, const System::Xml::Serialization::XmlTypeDescriptor& type) {
  return LoadCustomPropertiesFor(id, type);
}
bool TAudioTrackObjectsListCore::LoadCustomProperties(TAudioTrackPropertiesCore& bag,
                                                      const System::Xml::Serialization::XmlTypeDescriptor& type) {
  bag.pCustomProperties = LoadCustomPropertiesFor(bag.ObjectId(), type);
  return false;
}

bool TAudioTrackObjectsListCore::SaveWAV(uint32_t id, const std::shared_ptr<System::IO::Stream>& wav) {
  VeyLog::InfoV(u"Enter {0}", id);
  if (Find(id) == nullptr) {
    VeyLog::InfoV(u"Exit, no audio track {0}", id);
    return false;
  }
  if (wav) {
    const std::u16string path = objects::WriteStreamFile(*pQelEditorCore, u"wav", *wav);
    TQelMovieObject* o = Find(id);
    if (o == nullptr) {
      RemoveCompanionFile(path);
      VeyLog::InfoV(u"Exit, the audio track {0} went away", id);
      return false;
    }
    WritePathMember(o->AudioTrack.wcFinalFileName, path, u"FinalFileName");
  }
  pQelEditorCore->RefreshObjectInCache(id);
  VeyLog::InfoV(u"Exit");
  return false;
}

bool TAudioTrackObjectsListCore::SaveWAV(TAudioTrackPropertiesCore& bag) {
  if (Find(bag.ObjectId()) == nullptr) return false;
  return SaveWAV(bag.ObjectId(), bag.pWAVStream);
}

bool TAudioTrackObjectsListCore::OpenWAV(TAudioTrackPropertiesCore& bag) {
  VeyLog::InfoV(u"Enter {0}", bag.ObjectId());
  if (const TQelMovieObject* o = Find(bag.ObjectId())) {
    if (auto wav = OpenForReading(ReadPathMember(o->AudioTrack.wcFinalFileName))) bag.pWAVStream = std::move(wav);
  }
  VeyLog::InfoV(u"Exit");
  return false;
}

}  // namespace QelPlayerCore
