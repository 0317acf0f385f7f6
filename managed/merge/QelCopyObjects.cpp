// Copying a movie's objects into a merged movie: each object's files under fresh names in the merged
// movie's folder, the object re-timed to where its frames landed.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "editing/objects/QelMovieObject.h"
#include "engine/QelEditorBase.h"
#include "engine/QelPlayerBase.h"
#include "managed/QelEditorCore.h"
#include "managed/objects/QelCompanionFiles.h"
#include "outside/veylog/VeyLog.h"
#include "platform/dotnet/DotNetIO.h"
#include "platform/dotnet/DotNetStreams.h"

using VeyLogLibraryCore::VeyLog;

namespace QelPlayerCore {

namespace {

uint32_t PathUnits(const char16_t* member) {
  return uint32_t(std::find(member, member + QEL_OBJECT_PATH_UNITS, u'\0') - member);
}

// The record is copied and serialized as it stands: a length or a name running past its member would be
// read beyond it.
bool RecordIsSound(const TQelMovieObject& o) {
  if (o.ui32CustomPropertiesLength > QEL_OBJECT_CUSTOM_PROPERTIES_SIZE) {
    VeyLog::Error(u"ui32CustomPropertiesLength {0} is above {1}", o.ui32CustomPropertiesLength,
                  QEL_OBJECT_CUSTOM_PROPERTIES_SIZE);
    return false;
  }
  std::vector<const char16_t*> names = {o.wcCustomPropertiesFileName, o.wcContextDependantFileName};
  if (o.ObjectType == TQelMovieObjectType_Image) {
    names.push_back(o.Image.wcSourceFileName);
    names.push_back(o.Image.wcFinalFileName);
  } else if (o.ObjectType == TQelMovieObjectType_AudioTrack) {
    names.push_back(o.AudioTrack.wcFinalFileName);
  }
  for (const char16_t* n : names)
    if (PathUnits(n) >= QEL_OBJECT_PATH_UNITS) {
      VeyLog::Error(u"a file name of the object has no terminator");
      return false;
    }
  return true;
}

std::vector<char16_t*> FileMembers(TQelMovieObject& o) {
  std::vector<char16_t*> members;
  if (o.ObjectType == TQelMovieObjectType_Image) {
    members.push_back(o.Image.wcSourceFileName);
    members.push_back(o.Image.wcFinalFileName);
  } else if (o.ObjectType == TQelMovieObjectType_AudioTrack) {
    members.push_back(o.AudioTrack.wcFinalFileName);
  }
  members.push_back(o.wcCustomPropertiesFileName);
  members.push_back(o.wcContextDependantFileName);
  return members;
}

// The files an object copy made; removed unless the object made it into the movie.
class TCopiedFiles {
 public:
  ~TCopiedFiles() {
    for (const std::u16string& p : Paths) objects::RemoveCompanionFile(p);
  }
  void Keep() { Paths.clear(); }
  std::vector<std::u16string> Paths;
};

// Every existing file the record names is copied into the editor's folder as a new companion file with
// the same extension, and the member names the copy. Names are never kept: two movies (or one movie
// merged twice) may hold equal names, and an existing file is never written over. A member naming no
// file is left as it is. Errors of the copies (a path too long, a full disk) propagate.
void CopyFilesToFreshNames(TQelEditorCore& editor, TQelMovieObject& o, TCopiedFiles& copied) {
  for (char16_t* member : FileMembers(o)) {
    const std::u16string source(member, PathUnits(member));
    if (source.empty() || !System::IO::File::Exists(source)) continue;
    std::u16string extension = System::IO::Path::GetExtension(source);
    if (!extension.empty()) extension.erase(0, 1);
    if (extension.empty()) extension = u"bin";
    const std::shared_ptr<System::IO::Stream> in = objects::OpenForReading(source);
    if (!in) throw System::IO::FileNotFoundException(u"The object's file cannot be opened: " + source);
    std::u16string target;
    try {
      target = objects::WriteCompanionFile(editor, extension,
                                           [&](System::IO::Stream& out) { objects::CopyWholeStream(*in, out); });
    } catch (...) {
      in->Close();
      throw;
    }
    in->Close();
    copied.Paths.push_back(target);
    std::fill(member, member + QEL_OBJECT_PATH_UNITS, u'\0');
    std::copy(target.begin(), target.end(), member);
  }
}

struct TObjectKind {
  TQelMovieObjectTypes type;
  const char16_t* copying;
  const char16_t* copyError;
  const char16_t* insertError;
  bool (TQelEditorBase::*insert)(TQelMovieObject*);
};

const TObjectKind kKinds[] = {
    {TQelMovieObjectType_Image, u"Copying images...", u"unable to copy image object data",
     u"unable to insert image object", &TQelEditorBase::InsertImage},
    {TQelMovieObjectType_AudioTrack, u"Copying audio tracks...", u"unable to copy audio object data",
     u"unable to insert audio object", &TQelEditorBase::InsertAudioTrack},
    {TQelMovieObjectType_Marker, u"Copying markers...", u"unable to copy marker object data",
     u"unable to insert marker object", &TQelEditorBase::InsertMarker},
};

}  // namespace

bool TQelEditorCore::CopyObjectsFrom(TQelEditorCore& source, uint64_t offsetMs) {
  VeyLog::Info(u"Enter offset {0} ms", offsetMs);
  TQelEditorBase& target = Engine();
  TQelEditorBase& from = source.Engine();
  // Fails before anything is copied when this editor has no folder for the files.
  objects::CompanionFolder(*this);
  const TQelVideoFramesInfo frames = GetVideoFramesInfo();
  const TQelVideoFramesInfo sourceFrames = source.GetVideoFramesInfo();
  auto copy = std::make_unique<TQelMovieObject>();
  for (const TObjectKind& kind : kKinds) {
    VeyLog::Info(kind.copying);
    for (int i = 0; i < from.GetMovieObjectsCount(kind.type); ++i) {
      const TQelMovieObject* original = from.GetMovieObject(kind.type, i);
      if (original == nullptr) break;
      *copy = *original;
      if (!RecordIsSound(*copy)) {
        VeyLog::Error(kind.copyError);
        VeyLog::Info(u"Exit {0}", false);
        return false;
      }
      // Re-timed first: a skipped object leaves no files behind.
      if (!CalculateObjectNewFirstFrameAndLength(frames, source, sourceFrames, copy.get(), offsetMs)) continue;
      TCopiedFiles copied;
      try {
        CopyFilesToFreshNames(*this, *copy, copied);
      } catch (const std::exception& x) {
        VeyLog::Error(kind.copyError);
        VeyLog::Error(u"Exception occured.", x.what());
        throw;
      }
      if (!(target.*kind.insert)(copy.get())) {
        VeyLog::Error(kind.insertError);
        VeyLog::Info(u"Exit {0}", false);
        return false;
      }
      copied.Keep();
    }
  }
  VeyLog::Info(u"Exit {0}", true);
  return true;
}

bool TQelEditorCore::CalculateObjectNewFirstFrameAndLength(const TQelVideoFramesInfo& frames, TQelEditorCore& source,
                                                           const TQelVideoFramesInfo& sourceFrames,
                                                           TQelMovieObject* object, uint64_t offsetMs) {
  if (object == nullptr) return false;
  const size_t n = sourceFrames.size();
  VeyLog::Info(u"Enter {0} - {1}, {2}", object->ui32FirstFrame, object->ui32LengthInFrames, uint64_t(n));
  const uint32_t first = object->ui32FirstFrame;
  if (first >= n) {
    VeyLog::Info(u"Exit ui32FirstFrame is out of range {0} >= {1}", first, uint64_t(n));
    return false;
  }
  const bool openEnded = object->ui32LengthInFrames == 0;
  const uint64_t startMs = sourceFrames[first].TimeMs();
  size_t last = first;
  if (!openEnded) {
    if (object->ui32LengthInFrames == 0xFFFFFFFFu) {
      VeyLog::Info(u"the object length is infinite");
      last = n - 1;
    } else {
      if (object->ui32LengthInFrames > n - first) {
        VeyLog::Info(u"the object length is larger than the number of frames");
        object->ui32LengthInFrames = uint32_t(n - first);
      }
      last = first + object->ui32LengthInFrames - 1;
    }
  }
  const TMP4VideoFrameInfo& lastFrame = sourceFrames.data()[last];
  const uint64_t endMs = source.VideoFrameTimeToMs(lastFrame.time + lastFrame.duration - 1) + offsetMs;
  const uint64_t newStart = VideoFrameTimeFromMs(startMs + offsetMs);
  const uint64_t newEnd = VideoFrameTimeFromMs(endMs);

  // The frame showing a time is the last one starting at or before it; a gap between frames belongs to
  // the frame before it.
  const TMP4VideoFrameInfo* begin = frames.data();
  const TMP4VideoFrameInfo* end = begin + frames.size();
  const auto showing = [&](uint64_t t) {
    const TMP4VideoFrameInfo* p =
        std::upper_bound(begin, end, t, [](uint64_t v, const TMP4VideoFrameInfo& f) { return v < f.time; });
    return p == begin ? size_t(0) : size_t(p - begin) - 1;
  };
  if (frames.empty() || newStart >= end[-1].time + end[-1].duration) {
    VeyLog::Info(u"Exit the object starts past the end of the movie");
    return false;
  }
  const size_t k = showing(newStart);
  object->ui32FirstFrame = uint32_t(k);
  if (!openEnded) object->ui32LengthInFrames = uint32_t(std::max(showing(newEnd), k) - k + 1);
  VeyLog::Info(u"Exit {0} - {1}", object->ui32FirstFrame, object->ui32LengthInFrames);
  return true;
}

}  // namespace QelPlayerCore
