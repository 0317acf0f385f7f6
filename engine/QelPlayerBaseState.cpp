// The editor state file: the maps, the movie objects, the direct-save flag, the storages' indexes and
// the next object id, written whole and read back whole.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "editing/storage/QelEditorStateFile.h"
#include "editing/storage/QelTempStorage.h"
#include "engine/QelPlayerBase.h"
#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"
#include "platform/mp4/Mp4File.h"

namespace {

// Video records of files of version 2 and older lack the effect and the field after it.
constexpr uint32_t kOldVideoRecordSize = 64;
// Records written or read per call; a run stays far below the calls' 32-bit byte counts.
constexpr size_t kRecordsPerCall = 65536;

// Bytes of the run of records starting at i.
template <typename T>
uint32_t RunBytes(const std::vector<T>& map, size_t i) {
  return uint32_t(std::min(kRecordsPerCall, map.size() - i) * sizeof(T));
}

// A version-1 object is stored raw, from ObjectType through Image.wcFinalFileName.
constexpr uint32_t kRawObjectSize = 20516;

LPCWSTR W(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

bool Terminated(const char16_t* pMember) { return QelObjectPathLength(pMember) < QEL_OBJECT_PATH_UNITS; }

// A raw object must keep its sizes and paths inside the record.
bool RawObjectIsSound(const TQelMovieObject& o) {
  if (o.ui32CustomPropertiesLength > QEL_OBJECT_CUSTOM_PROPERTIES_SIZE) return false;
  if (o.ObjectType == TQelMovieObjectType_Image)
    return Terminated(o.Image.wcSourceFileName) && Terminated(o.Image.wcFinalFileName);
  if (o.ObjectType == TQelMovieObjectType_AudioTrack) return Terminated(o.AudioTrack.wcFinalFileName);
  return true;
}

// Contiguous times may still wrap around: every record must end after it starts, and no later
// than ms conversions (x 1000) can carry.
template <typename T>
bool TimesStayInRange(const char* fn, const std::vector<T>& map) {
  for (size_t i = 0; i < map.size(); ++i)
    if ((map[i].time + map[i].duration) < map[i].time || (map[i].time + map[i].duration) > (UINT64_MAX >> 12)) {
      LogError("%s record %d ends beyond the time range", fn, int(i));
      return false;
    }
  return true;
}

}  // namespace

bool TQelPlayerBase::RecordsNameMovieSamples(const char* fn, const std::vector<TMP4VideoFrameInfo>& Video,
                                             const std::vector<TMP4AudioFrameInfo>& Audio) const {
  TMp4File* h = pMP4File != nullptr ? pMP4File->hMP4File : nullptr;
  auto check = [&](const auto& map, int32_t track, const char* kind) {
    const uint32_t samples = track != -1 && h != nullptr ? Mp4GetTrackNumberOfSamples(h, uint32_t(track)) : 0;
    for (size_t i = 0; i < map.size(); ++i) {
      const auto& r = map[i];
      if (r.temp_storage_id != -1) continue;
      if (r.index == 0 || r.index > samples || Mp4GetSampleFileOffset(h, uint32_t(track), r.index) != r.file_offset ||
          Mp4GetSampleSize(h, uint32_t(track), r.index) != r.size) {
        LogError("%s %s record %d names no sample of the movie", fn, kind, int(i));
        return false;
      }
    }
    return true;
  };
  return check(Video, i32VideoTrackId, "video") && check(Audio, i32AudioTrackId, "audio");
}

bool TQelPlayerBase::SaveStateToFile(const char16_t* pPath) {
  static const char* const kFn = "TQelPlayerBase::SaveStateToFile";
  LogInfo("%s", kFn);
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  // Storages without a file (a folder set before Open) would write names no restore accepts.
  if (pPath == nullptr || pPath[0] == 0 || !IsOpened() || strTempFolder.empty() || pVideoTempStorage == nullptr ||
      pAudioTempStorage == nullptr || pVideoTempStorage->GetFileName().empty() ||
      pAudioTempStorage->GetFileName().empty()) {
    LogError("%s no path, open movie or temporary folder", kFn);
    return false;
  }
  // Written beside the destination and renamed over it, so an earlier state survives a failed save.
  // The saver replaces what it creates: a name already taken is skipped.
  const std::u16string path = pPath;
  std::u16string temporary;
  for (int attempt = 0; attempt < 16 && (temporary.empty() || FileExists(W(temporary))); ++attempt)
    temporary = path + u"." + IntToWideString(int(RandomDistribution(RandomGenerator) & 0x7FFFFFFF)) + u".tmp";
  if (FileExists(W(temporary))) {
    LogError("%s unable to create a state saver", kFn);
    return false;
  }
  bool ok = false;
  {
    TQelEditorStateSaver saver;
    if (!saver.Create(temporary)) {
      LogError("%s unable to create a state saver", kFn);
      // The saver keeps a half-created file open without delete sharing until it is closed.
      saver.Close();
      DeleteFileW(W(temporary));
      return false;
    }
    auto step = [&](bool done, const char* error, int value = 0) {
      if (!done) LogError(error, kFn, value);
      return done;
    };
    ok = step(saver.SaveUINT32(uint32_t(VideoFrames.size())), "%s unable to write video frames size.");
    // Records go out in large runs: one write per record made saving the hour a syscall-bound 150 ms.
    for (size_t i = 0; ok && i < VideoFrames.size(); i += kRecordsPerCall)
      ok = step(saver.SaveBinaryData(&VideoFrames[i], RunBytes(VideoFrames, i)), "%s unable to write video frame %d.",
                int(i));
    ok = ok && step(saver.SaveUINT32(uint32_t(AudioFrames.size())), "%s unable to write audio frames size.");
    for (size_t i = 0; ok && i < AudioFrames.size(); i += kRecordsPerCall)
      ok = step(saver.SaveBinaryData(&AudioFrames[i], RunBytes(AudioFrames, i)), "%s unable to write audio frame %d.",
                int(i));
    ok = ok && step(saver.SaveUINT32(uint32_t(MovieObjects.size())), "%s unable to write movie objects size.");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; ok && i < MovieObjects.size(); ++i) {
      MovieObjects[i].Serialize(bytes);
      ok = step(saver.SaveUINT32(uint32_t(bytes.size())), "%s unable to write movie object data size %d.", int(i)) &&
           step(saver.SaveBinaryData(bytes.data(), uint32_t(bytes.size())), "%s unable to write movie object %d.",
                int(i));
    }
    const uint8_t direct = bCanUseDirectSaveAs ? 1 : 0;
    ok = ok && step(saver.SaveBinaryData(&direct, 1), "%s unable to write bCanUseDirectSaveAs.");
    if (ok) {
      pVideoTempStorage->Flush();
      pAudioTempStorage->Flush();
    }
    ok = ok && step(pVideoTempStorage->SaveState(&saver), "%s unable to write pVideoTempStorage.") &&
         step(pAudioTempStorage->SaveState(&saver), "%s unable to write pAudioTempStorage.") &&
         step(saver.SaveUINT32(ui32UsedObjectId), "%s unable to write ui32UsedObjectId.");
    ok = saver.Close() && ok;
  }
  if (ok && !MoveFileExW(W(temporary), W(path), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    LogError("%s unable to replace the state file error %d", kFn, int(GetLastError()));
    ok = false;
  }
  if (!ok) DeleteFileW(W(temporary));
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}

bool TQelPlayerBase::RestoreStateFromFile(const char16_t* pPath, uint32_t ui32Frame) {
  static const char* const kFn = "TQelPlayerBase::RestoreStateFromFile";
  LogInfo("%s %d", kFn, int(ui32Frame));
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  if (pPath == nullptr || pPath[0] == 0 || !IsOpened() || strTempFolder.empty()) {
    LogError("%s no path, open movie or temporary folder", kFn);
    return false;
  }
  auto videoStorage = std::make_unique<TQelVideoTempStorage>();
  auto audioStorage = std::make_unique<TQelAudioTempStorage>();
  Stop();
  StopCaching();
  std::vector<TMP4VideoFrameInfo> video;
  std::vector<TMP4AudioFrameInfo> audio;
  std::vector<TQelMovieObject> objects;
  uint8_t direct = 0;
  uint32_t usedId = 0;
  bool ok = false;
  {
    TQelEditorStateLoader loader;
    auto step = [&](bool done, const char* error, int value = 0) {
      if (!done) LogError(error, kFn, value);
      return done;
    };
    ok = step(loader.Create(pPath), "%s unable to create a state loader");
    const uint32_t version = loader.GetVersion();
    ok = ok && step(version >= 1 && version <= QEL_EDITOR_STATE_VERSION, "%s unsupported version %d", int(version));
    // Counts are bounded by what the file can hold before anything is allocated.
    uint32_t count = 0;
    const uint32_t videoSize = version <= 2 ? kOldVideoRecordSize : uint32_t(sizeof(TMP4VideoFrameInfo));
    ok = ok && step(loader.LoadUINT32(count), "%s unable to read video frames size.") &&
         step(uint64_t(count) * videoSize <= loader.BytesLeft(), "%s unable to read video frames size.");
    if (ok) video.assign(count, TMP4VideoFrameInfo{});
    // Old files store shorter records, so only current ones can be read in runs.
    const size_t videoStep = videoSize == sizeof(TMP4VideoFrameInfo) ? kRecordsPerCall : 1;
    for (size_t i = 0; ok && i < count; i += videoStep)
      ok = step(loader.LoadBinaryData(&video[i], videoStep == 1 ? videoSize : RunBytes(video, i)),
                "%s unable to read video frame %d.", int(i));
    ok = ok && step(loader.LoadUINT32(count), "%s unable to read audio frames size.") &&
         step(uint64_t(count) * sizeof(TMP4AudioFrameInfo) <= loader.BytesLeft(),
              "%s unable to read audio frames size.");
    if (ok) audio.assign(count, TMP4AudioFrameInfo{});
    for (size_t i = 0; ok && i < count; i += kRecordsPerCall)
      ok = step(loader.LoadBinaryData(&audio[i], RunBytes(audio, i)), "%s unable to read audio frame %d.", int(i));
    const uint32_t objectSize = version == 1 ? kRawObjectSize : 4;
    ok = ok && step(loader.LoadUINT32(count), "%s unable to read movie objects size.") &&
         step(uint64_t(count) * objectSize <= loader.BytesLeft(), "%s unable to read movie objects size.");
    if (ok) objects.reserve(count);
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; ok && i < count; ++i) {
      objects.emplace_back();
      TQelMovieObject& o = objects.back();
      if (version == 1) {
        ok = step(loader.LoadBinaryData(&o, kRawObjectSize), "%s unable to read movie object %d.", int(i)) &&
             step(RawObjectIsSound(o), "%s unable to read movie object %d.", int(i));
        continue;
      }
      uint32_t size = 0;
      ok = step(loader.LoadUINT32(size), "%s unable to read movie object data size.") &&
           step(size <= loader.BytesLeft(), "%s unable to read movie object data size.");
      if (ok) bytes.assign(size, 0);
      ok = ok && step(loader.LoadBinaryData(bytes.data(), size), "%s unable to read movie object data %d.", int(i)) &&
           step(o.Deserialize(strTempFolder, bytes), "%s unable to deserialize movie object data %d.", int(i));
    }
    ok = ok && step(loader.LoadBinaryData(&direct, 1), "%s unable to read bCanUseDirectSaveAs.");
    if (ok) {
      if (pVideoTempStorage != nullptr) pVideoTempStorage->Flush();
      if (pAudioTempStorage != nullptr) pAudioTempStorage->Flush();
    }
    ok = ok && step(videoStorage->LoadState(&loader, strTempFolder), "%s unable to load pVideoTempStorage.") &&
         step(audioStorage->LoadState(&loader, strTempFolder), "%s unable to load pAudioTempStorage.") &&
         step(loader.LoadUINT32(usedId), "%s unable to read ui32UsedObjectId.");
  }
  if (ok && !bHasStssBox) {
    // Key-frame flags of a movie without a sync-sample table come from the map Open rebuilt; records
    // made by edits keep their own (a frozen copy is never a key frame).
    size_t current = 0;
    for (TMP4VideoFrameInfo& r : video) {
      if (r.temp_storage_id != -1) continue;
      while (current < VideoFrames.size() && VideoFrames[current].index < r.index) ++current;
      if (current >= VideoFrames.size()) {
        LogError("%s ui32CurrentSourceFrameIndex %d >= VideoFrames.size() %d", kFn, int(current),
                 int(VideoFrames.size()));
        break;
      }
      if (VideoFrames[current].index != r.index) {
        LogError("%s frame.index %d != VideoFrames[ui32CurrentSourceFrameIndex].index %d", kFn, int(r.index),
                 int(VideoFrames[current].index));
        break;
      }
      r.keyframe = VideoFrames[current].keyframe;
    }
  }
  if (ok) {
    // A crafted state must not reach the caches: records name real samples and the times hold.
    uint32_t next = 0;
    for (TMP4VideoFrameInfo& r : video)
      if (r.visible_frame_index != QEL_FRAME_UI32_IS_INVISIBLE) r.visible_frame_index = next++;
    const char* fault = SampleTimesFault(video, audio);
    if (fault != nullptr) LogError(fault, kFn);
    ok = fault == nullptr && RecordsNameMovieSamples(kFn, video, audio) && TimesStayInRange(kFn, video) &&
         TimesStayInRange(kFn, audio);
    // A map for a track the movie lacks would have no player to play it.
    if (ok && ((i32VideoTrackId == -1 && !video.empty()) || (i32AudioTrackId == -1 && !audio.empty()))) {
      LogError("%s the state has records of a track the movie lacks", kFn);
      ok = false;
    }
    if (ok && i32VideoTrackId != -1 && next == 0) {
      LogError("%s the state has no visible frame", kFn);
      ok = false;
    }
  }
  if (ok) {
    VideoFrames.swap(video);
    AudioFrames.swap(audio);
    {
      std::unique_lock<std::shared_mutex> change(MovieObjectsAccess);
      MovieObjects.swap(objects);
      MovieObjectsCache.Clear();
    }
    bCanUseDirectSaveAs = direct != 0;
    // The old storages go at the end of the call (their files stay when they hold blobs).
    videoStorage.reset(std::exchange(pVideoTempStorage, videoStorage.release()));
    audioStorage.reset(std::exchange(pAudioTempStorage, audioStorage.release()));
    ui32UsedObjectId = usedId;
  }
  RenumberVisibleFrames();
  ui64DurationMs = GetMovieDurationFromSamples();
  CheckMovieObjectsCache();
  Seek(UINT64_MAX, ui32Frame < ui32VisibleFramesNumber ? ui32Frame : 0);
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}
