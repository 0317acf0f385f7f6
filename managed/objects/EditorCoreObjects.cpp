// The editor's movie-object members: lists, lookups, inserts from views and bags, and the XML
// serialization of custom properties.
#include <algorithm>

#include "editing/objects/QelMovieObject.h"
#include "engine/QelEditorBase.h"
#include "managed/QelEditorCore.h"
#include "managed/objects/QelCompanionFiles.h"
#include "managed/objects/QelObjectProperties.h"
#include "managed/objects/QelObjectsLists.h"
#include "outside/veylog/VeyLog.h"
#include "platform/dotnet/DotNetStreams.h"
#include "platform/xml/XmlSerializer.h"

using VeyLogLibraryCore::VeyLog;

namespace QelPlayerCore {

namespace {

bool Terminated(const char16_t* member) {
  return std::find(member, member + QEL_OBJECT_PATH_UNITS, u'\0') != member + QEL_OBJECT_PATH_UNITS;
}

// The engine copies and serializes the record as it stands: a length or a name that runs past its
// member would be read beyond it.
bool RecordIsSound(const TQelMovieObject& o) {
  if (o.ui32CustomPropertiesLength > QEL_OBJECT_CUSTOM_PROPERTIES_SIZE) {
    VeyLog::Error(u"ui32CustomPropertiesLength {0} is above {1}", o.ui32CustomPropertiesLength,
                  QEL_OBJECT_CUSTOM_PROPERTIES_SIZE);
    return false;
  }
  bool names = Terminated(o.wcCustomPropertiesFileName) && Terminated(o.wcContextDependantFileName);
  if (o.ObjectType == TQelMovieObjectType_Image)
    names = names && Terminated(o.Image.wcSourceFileName) && Terminated(o.Image.wcFinalFileName);
  else if (o.ObjectType == TQelMovieObjectType_AudioTrack)
    names = names && Terminated(o.AudioTrack.wcFinalFileName);
  if (!names) VeyLog::Error(u"a file name of the object has no terminator");
  return names;
}

// An insert from a view, after its entry line: the length frames from its first (a marker covers one)
// must be in the movie, a record the engine would read past is refused, then the engine inserts it.
// refused and exit are the caller's lines, so that they name it.
template <typename View>
bool InsertFromView(TQelEditorBase& e, bool (TQelEditorBase::*insert)(TQelMovieObject*), View& view, uint32_t length,
                    const VeyLogLibraryCore::TVeyLogFormat& refused, const VeyLogLibraryCore::TVeyLogFormat& exit) {
  const uint32_t n = e.GetVideoFramesNumber();
  // The sum wraps as a 32-bit value: a length of all ones reaches back to FirstFrame - 1.
  if (view.FirstFrame() >= n || uint32_t(view.FirstFrame() + length) > n)
    throw TFrameIsOutOfRangeException(view.FirstFrame());
  if (!RecordIsSound(*view.Object())) {
    VeyLog::Error(refused);
    return false;
  }
  const bool r = (e.*insert)(view.Object());
  VeyLog::Info(exit, r, view.ObjectId());
  return r;
}

// A bag's custom properties go to a file of their own, which its view names.
template <typename View>
void SetCustomPropertiesFile(TQelEditorCore& editor, View& view, const TCustomProperties& properties) {
  if (!properties) return;
  const std::u16string path = objects::WriteCustomPropertiesFile(editor, properties);
  if (!path.empty()) view.CustomPropertiesFileName(path);
}

// The end of an insert from a bag: the view made of it goes through the insert from a view, and newId
// is the id that gave. exit is the caller's line.
template <typename View>
bool InsertBagView(TQelEditorCore& editor, bool (TQelEditorCore::*insert)(View&), View& view, uint32_t& newId,
                   const VeyLogLibraryCore::TVeyLogFormat& exit) {
  const bool r = (editor.*insert)(view);
  newId = view.ObjectId();
  VeyLog::Info(exit, r, newId);
  return r;
}

}  // namespace

// ---- lists and lookups

std::shared_ptr<TImageObjectsListCore> TQelEditorCore::GetImageObjectsList() {
  return TImageObjectsListCore::Create(shared_from_this());
}
std::shared_ptr<TMarkerObjectsListCore> TQelEditorCore::GetMarkerObjectsList() {
  return TMarkerObjectsListCore::Create(shared_from_this());
}
std::shared_ptr<TAudioTrackObjectsListCore> TQelEditorCore::GetAudioTrackObjectsList() {
  return TAudioTrackObjectsListCore::Create(shared_from_this());
}

int TQelEditorCore::GetImageObjectsCount() { return Engine().GetMovieObjectsCount(TQelMovieObjectType_Image); }
int TQelEditorCore::GetMarkerObjectsCount() { return Engine().GetMovieObjectsCount(TQelMovieObjectType_Marker); }
int TQelEditorCore::GetAudioTrackObjectsCount() {
  return Engine().GetMovieObjectsCount(TQelMovieObjectType_AudioTrack);
}
TQelMovieObject* TQelEditorCore::GetImageObject(int index) {
  return Engine().GetMovieObject(TQelMovieObjectType_Image, index);
}
TQelMovieObject* TQelEditorCore::GetMarkerObject(int index) {
  return Engine().GetMovieObject(TQelMovieObjectType_Marker, index);
}
TQelMovieObject* TQelEditorCore::GetAudioTrackObject(int index) {
  return Engine().GetMovieObject(TQelMovieObjectType_AudioTrack, index);
}
TQelMovieObject* TQelEditorCore::GetObjectById(uint32_t id) { return Engine().GetMovieObjectById(id); }

bool TQelEditorCore::RemoveObjectById(uint32_t id) {
  VeyLog::InfoV(u"Enter {0}", id);
  const bool r = Engine().RemoveMovieObjectById(id);
  VeyLog::InfoV(u"Exit {0}", r);
  return r;
}

// ---- inserts from views

bool TQelEditorCore::InsertImage(TQelEditorImagePropertiesCore& view) {
  VeyLog::Info(u"Enter {0}, {1}", view.FirstFrame(), view.LengthInFrames());
  return InsertFromView(Engine(), &TQelEditorBase::InsertImage, view, view.LengthInFrames(),
                        u"Exit, the image is refused", u"Exit {0}, id {1}");
}

bool TQelEditorCore::InsertAudioTrack(TQelEditorAudioTrackPropertiesCore& view) {
  VeyLog::Info(u"Enter {0}, {1}", view.FirstFrame(), view.LengthInFrames());
  return InsertFromView(Engine(), &TQelEditorBase::InsertAudioTrack, view, view.LengthInFrames(),
                        u"Exit, the audio track is refused", u"Exit {0}, id {1}");
}

bool TQelEditorCore::InsertMarker(TQelEditorMarkerPropertiesCore& view) {
  VeyLog::Info(u"Enter {0}", view.FirstFrame());
  return InsertFromView(Engine(), &TQelEditorBase::InsertMarker, view, 1, u"Exit, the marker is refused",
                        u"Exit {0}, id {1}");
}

// ---- inserts from bags

bool TQelEditorCore::InsertImage(TImagePropertiesCore& bag, uint32_t& newId) {
  VeyLog::Info(u"Enter {0}", bag.ToString());
  Engine();
  TQelEditorImagePropertiesCore view;
  SetCustomPropertiesFile(*this, view, bag.pCustomProperties);
  view.SourceFileName(bag.pSourceImageStream ? objects::WriteStreamFile(*this, u"bin", *bag.pSourceImageStream)
                                             : std::u16string());
  view.FinalFileName(bag.pFinalImage ? objects::WriteBmpFile(*this, bag.pFinalImage) : std::u16string());
  if (bag.pContextDependantStream)
    view.ContextDependantFileName(objects::WriteStreamFile(*this, u"bin", *bag.pContextDependantStream));
  view.FirstFrame(bag.StartFrame());
  view.LengthInFrames(bag.LengthInFrames());
  view.Left(bag.Left());
  view.Top(bag.Top());
  view.Visible(bag.Visible());
  view.Depth(bag.Depth());
  view.FramesNumber(bag.FramesNumber());
  view.UserData(bag.UserData());
  view.FadeInFrames(bag.FadeInFrames());
  view.FadeOutFrames(bag.FadeOutFrames());
  return InsertBagView(*this, &TQelEditorCore::InsertImage, view, newId, u"Exit {0}, id {1}");
}

bool TQelEditorCore::InsertAudioTrack(TAudioTrackPropertiesCore& bag, uint32_t& newId) {
  VeyLog::Info(u"Enter {0}", bag.ToString());
  Engine();
  TQelEditorAudioTrackPropertiesCore view;
  view.FirstFrame(bag.StartFrame());
  view.LengthInFrames(bag.LengthInFrames());
  view.LoopAudio(bag.LoopAudio());
  view.FadeOutFrames(bag.FadeOutFrames());
  view.UserData(bag.UserData());
  SetCustomPropertiesFile(*this, view, bag.pCustomProperties);
  if (bag.pWAVStream)
    view.FinalFileName(objects::WriteStreamFile(*this, u"wav", *bag.pWAVStream));
  else
    VeyLog::Warning(u"The audio track has no WAV stream; it is inserted without a file");
  return InsertBagView(*this, &TQelEditorCore::InsertAudioTrack, view, newId, u"Exit {0}, id {1}");
}

bool TQelEditorCore::InsertMarker(TMarkerPropertiesCore& bag, uint32_t& newId) {
  VeyLog::Info(u"Enter {0}", bag.ToString());
  TQelEditorMarkerPropertiesCore view;
  view.FirstFrame(bag.Frame());
  view.UserData(bag.UserData());
  return InsertBagView(*this, &TQelEditorCore::InsertMarker, view, newId, u"Exit {0}, id {1}");
}

// ---- custom properties

bool TQelEditorCore::ObjectToStream(const std::shared_ptr<System::Xml::Serialization::IXmlSerializable>& object,
                                    System::IO::Stream& stream,
                                    const System::Xml::Serialization::XmlTypeDescriptor& type) {
  try {
    System::Xml::Serialization::XmlSerializer serializer(type);
    serializer.Serialize(stream, object.get(), 1024);
    return true;
  } catch (const System::ObjectDisposedException&) {
    throw;  // the stream's, not the serializer's
  } catch (const System::InvalidOperationException& x) {
    VeyLog::Error(u"Exception occured.", x.Message());
  } catch (const System::ArgumentException& x) {
    VeyLog::Error(u"Exception occured.", x.Message());
  }
  return false;
}

std::shared_ptr<System::Xml::Serialization::IXmlSerializable> TQelEditorCore::StreamToObject(
    System::IO::Stream& stream, const System::Xml::Serialization::XmlTypeDescriptor& type) {
  struct TCloser {
    System::IO::Stream& s;
    ~TCloser() {
      try {
        s.Close();
      } catch (...) {
      }
    }
  } closer{stream};
  return System::Xml::Serialization::XmlSerializer(type).Deserialize(stream);
}

}  // namespace QelPlayerCore
