// Writing the edited movie to a new file: the direct copy of the kept samples, the re-encoding exports
// through the export driver (single and multi-movie), and the optimisation of a finished file.
#include <new>
#include <string>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "export/driver/ExportPaths.h"
#include "export/driver/QelEncoder.h"
#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"
#include "platform/mp4/Mp4File.h"

namespace {

// The limit applies to the whole-number quotient of numerator and denominator.
constexpr uint32_t kMaxMultiExportFPS = 1000;

// A track time in another track's scale, exactly (no overflow, no rounding through a double).
uint64_t ConvertTime(uint64_t time, uint32_t fromScale, uint32_t toScale) {
  // With equal scales the time passes through unchanged, even when both are zero.
  if (fromScale == toScale) return time;
  // A scale of zero counts as 1, so the division below always has a divisor.
  const uint64_t from = fromScale < 1 ? 1 : fromScale, to = toScale < 1 ? 1 : toScale;
  // The product is formed in 128 bits and the division truncates: 1001 at 30000 becomes 1601 at
  // 48000, from 1601.6.
  const unsigned __int128 t = (unsigned __int128)time * to / from;
  // A result too large for 64 bits is held at the maximum instead of wrapping round to a small
  // time.
  return t > UINT64_MAX ? UINT64_MAX : uint64_t(t);
}

// The movie file opened for the copy; closed on every way out.
class TSourceFile {
 public:
  // The constructor does not throw when the file can't be opened; the caller has to compare h with
  // INVALID_HANDLE_VALUE. Sharing is limited to reading, so no one else can open the file for
  // writing during the copy.
  explicit TSourceFile(const std::u16string& path)
      : h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                      nullptr)) {}
  ~TSourceFile() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // A copy would close the same handle a second time.
  TSourceFile(const TSourceFile&) = delete;
  TSourceFile& operator=(const TSourceFile&) = delete;
  HANDLE h;
};

}  // namespace

// These options go to pEncoder, which RecodeAndSaveAs uses. The multi-movie export has its own
// encoder with settings made in MultiExportStart.
void TQelPlayerBase::SetEncoderOptions(TQelEncoderFormats eFormat, const char16_t* pMSMFEncoderName,
                                       int iNVEncoderAdapterId, int iFPS, int iQuality, int i32AudioBitrateKbps,
                                       bool bLooped) {
  pEncoder->SetEncoderOptions(eFormat, pMSMFEncoderName, iNVEncoderAdapterId, iFPS, iQuality, i32AudioBitrateKbps,
                              bLooped);
}

bool TQelPlayerBase::RecodeAndSaveAs(const char16_t* pDestination, uint32_t ui32Width, uint32_t ui32Height,
                                     TProgressCallback Callback, void* pUserData) {
  static const char* const kFn = "TQelPlayerBase::RecodeAndSaveAs";
  LogInfo("%s", kFn);
  const bool ok =
      pEncoder->RecodeAndSaveAs(this, pDestination, ui32Width, ui32Height, Callback, pUserData, false, nullptr, nullptr);
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}

// Moves one encoded sample as raw bytes from the movie file into a track of the destination,
// without decoding it. The duration comes from the caller, so an edited duration is written even
// though the bytes are unchanged.
bool TQelPlayerBase::CopyMP4Sample(HANDLE hFile, uint64_t ui64Offset, uint32_t ui32Size, uint64_t ui64Duration,
                                   int64_t i64RenderingOffset, TMp4File* hDestination, uint32_t ui32TrackId,
                                   bool bSync) {
  static const char* const kFn = "TQelPlayerBase::CopyMP4Sample";
  std::vector<uint8_t> bytes;
  try {
    // The size comes from the map and can be large; a failed allocation ends as a logged false
    // instead of an exception.
    bytes.resize(ui32Size);
  } catch (const std::bad_alloc&) {
    LogError("%s out of memory for %d bytes", kFn, int(ui32Size));
    return false;
  }
  LONGLONG pos = 0;
  // The position reached is compared as well, so that bytes from another place are never written
  // as this sample.
  if (!SetFilePointerEx(hFile, LONGLONG(ui64Offset), &pos, FILE_BEGIN) || uint64_t(pos) != ui64Offset) {
    LogError("%s unable to set offset for sample.", kFn);
    return false;
  }
  DWORD got = 0;
  // ReadFile reports success at the end of a file with fewer bytes, hence the comparison of the
  // count. An empty sample skips the read but is still written, so its duration is kept.
  if (ui32Size != 0 && (!ReadFile(hFile, bytes.data(), ui32Size, &got, nullptr) || got != ui32Size)) {
    LogError("%s unable to read sample.", kFn);
    return false;
  }
  const bool ok = Mp4WriteSample(hDestination, ui32TrackId, bytes.data(), ui32Size, ui64Duration, i64RenderingOffset,
                                 bSync);
  LogInfoV("%s exit with %d", kFn, int(ok));
  return ok;
}

// There are two routes. When every record still points into the movie file, the samples are copied
// as they are; otherwise the whole movie is encoded again at its own size. The lock is held
// throughout, so the maps can't be changed by another holder of it during the copy.
bool TQelPlayerBase::SaveAs(const char16_t* pDestination) {
  static const char* const kFn = "TQelPlayerBase::SaveAs";
  LogInfo("%s", kFn);
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  // The flag alone is not enough: the loops below also look for stored samples, and a single one
  // in either map forces the encoding route.
  bool bDirect = bCanUseDirectSaveAs;
  if (bDirect) {
    // Pictures or sound an edit stored are not in the movie file: they can only be encoded.
    for (const TMP4VideoFrameInfo& r : VideoFrames)
      if (r.temp_storage_id != -1) bDirect = false;
    for (const TMP4AudioFrameInfo& r : AudioFrames)
      if (r.temp_storage_id != -1) bDirect = false;
    if (!bDirect) LogError("%s the maps hold stored samples", kFn);
  }
  if (!bDirect) {
    LogInfo("%s we have to completely recode the video.", kFn);
    const bool ok = RecodeAndSaveAs(pDestination, ui16Width, ui16Height, nullptr, nullptr);
    LogInfo("%s exit with %d.", kFn, int(ok));
    return ok;
  }

  // ---- refused before anything is opened
  TMp4File* hSource = pMP4File != nullptr ? pMP4File->hMP4File : nullptr;
  const bool bVideo = i32VideoTrackId != -1, bAudio = i32AudioTrackId != -1;
  if (hSource == nullptr || (!bVideo && !bAudio)) {
    LogError("%s no movie is open", kFn);
    return false;
  }
  std::string utf8;
  if (!CheckExportDestination(kFn, pDestination, utf8)) return false;
  // Creating the destination replaces an existing file, which here would destroy the samples still
  // to be read.
  if (IsSameExistingFile(pDestination, strMoviePath)) {
    LogError("%s the destination is the file of the movie", kFn);
    return false;
  }

  bool ok = false;
  try {
    // The movie is read in two ways: this handle delivers the sample bytes, while hSource delivers
    // the track descriptions and rendering offsets.
    TSourceFile source(strMoviePath);
    if (source.h == INVALID_HANDLE_VALUE) {
      LogError("%s unable to open mp4 file.", kFn);
      return false;
    }
    TMp4File* hDest = Mp4Create(utf8.c_str(), MP4_VERBOSE_ERROR);
    if (hDest == nullptr) {
      LogError("%s unable to create destination file.", kFn);
      return false;
    }
    ok = true;
    // Samples go under the ids the destination gives its tracks, whatever the source's were.
    uint32_t videoId = 0, audioId = 0;
    // A track id of 0 means that cloning failed.
    if (bVideo && (videoId = Mp4CloneTrack(hDest, hSource, uint32_t(i32VideoTrackId))) == 0) {
      LogError("%s unable to clone video track.", kFn);
      ok = false;
    }
    if (ok && bAudio && (audioId = Mp4CloneTrack(hDest, hSource, uint32_t(i32AudioTrackId))) == 0) {
      LogError("%s unable to clone audio track.", kFn);
      ok = false;
    }
    size_t v = 0, a = 0;
    // A missing track counts as having no records, so the loop below needs no separate case for
    // it.
    const size_t nv = bVideo ? VideoFrames.size() : 0, na = bAudio ? AudioFrames.size() : 0;
    // Only streams that still have a record take part in the comparison; audio goes first on a tie.
    while (ok && (v < nv || a < na)) {
      // This covers the case of one stream having run out: video is taken when audio is finished,
      // and audio when video is.
      bool bTakeVideo = a >= na;
      // Both times are compared in audio units. Video at 1001 of 30000 is 1601 of 48000, so audio
      // at 1024 is written before it and audio at 2048 after it.
      if (v < nv && a < na)
        bTakeVideo = ConvertTime(VideoFrames[v].time, ui32VideoTimeScale, ui32AudioTimeScale) < AudioFrames[a].time;
      if (bTakeVideo) {
        const TMP4VideoFrameInfo& r = VideoFrames[v++];
        // The offset is looked up by r.index, the sample's number in the source track, and not by
        // its place in the map, which edits can shift.
        const int64_t offset = Mp4GetSampleRenderingOffset(hSource, uint32_t(i32VideoTrackId), r.index);
        ok = CopyMP4Sample(source.h, r.file_offset, r.size, r.duration, offset, hDest, videoId, r.keyframe != 0);
      } else {
        const TMP4AudioFrameInfo& r = AudioFrames[a++];
        // Audio has no rendering offset, and each of its samples is marked as a sync sample.
        ok = CopyMP4Sample(source.h, r.file_offset, r.size, r.duration, 0, hDest, audioId, true);
      }
      // The counters have already moved on, so the record that failed is one back.
      if (!ok) LogError("%s sample %d of the %s map was not copied", kFn, int(bTakeVideo ? v - 1 : a - 1),
                        bTakeVideo ? "video" : "audio");
    }
    if (ok) LogInfo("%s all samples have been processed by count.", kFn);
    // Closing also happens after a failed copy, to release the handle, and a failed close turns a
    // complete copy into a false result.
    if (!Mp4Close(hDest)) {
      LogError("%s the destination file is incomplete", kFn);
      ok = false;
    }
  } catch (const std::exception& e) {
    LogError("%s exception in the code %s", kFn, e.what());
    ok = false;
  }
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}

// Begins a multi-movie export with this player's own movie as the first part. MultiExportAddMovie
// then appends others to the same encoder, and MultiExportFinish ends the file. Those calls have
// to go to this same player, since it holds the encoder.
bool TQelPlayerBase::MultiExportStart(const char16_t* pDestination, uint32_t ui32Width, uint32_t ui32Height,
                                      uint32_t ui32FPSNumerator, uint32_t ui32FPSDenominator,
                                      TProgressCallback Callback, void* pUserData, uint64_t* pFirstVideoTimeMs) {
  static const char* const kFn = "TQelPlayerBase::MultiExportStart";
  LogInfo("%s", kFn);
  // Set before any check, so a refused call leaves a defined "no time" value.
  if (pFirstVideoTimeMs != nullptr) *pFirstVideoTimeMs = UINT64_MAX;
  // Refused before anything is made: a running export stays as it is.
  if (ui32FPSDenominator == 0 || ui32FPSNumerator / ui32FPSDenominator == 0 ||
      ui32FPSNumerator / ui32FPSDenominator > kMaxMultiExportFPS) {
    LogError("%s invalid frame rate %u / %u", kFn, ui32FPSNumerator, ui32FPSDenominator);
    return false;
  }
  // A previous export is finished first.
  delete pMultiExportEncoder;
  pMultiExportEncoder = new TQelEncoder();
  // Only whole frame rates are passed on: 30000 / 1001 becomes 29. A quotient of 0, such as 1 / 2,
  // was refused above.
  pMultiExportEncoder->SetEncoderOptions(TQelEncoderFormats::MP4Openh264, u"", 0,
                                         int(ui32FPSNumerator / ui32FPSDenominator), 0, 128, false);
  // The encoder stays in place whatever the result; MultiExportFinish or the next start deletes
  // it.
  const bool ok = pMultiExportEncoder->RecodeAndSaveAs(this, pDestination, ui32Width, ui32Height, Callback, pUserData,
                                                       true, nullptr, pFirstVideoTimeMs);
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}

// Called on the player that started the export, with pPlayer as the movie to append.
bool TQelPlayerBase::MultiExportAddMovie(TQelPlayerBase* pPlayer, TMergeMoviesTransition* pTransition,
                                         uint64_t* pFirstVideoTimeMs) {
  static const char* const kFn = "TQelPlayerBase::MultiExportAddMovie";
  LogInfoV("%s", kFn);
  if (pFirstVideoTimeMs != nullptr) *pFirstVideoTimeMs = UINT64_MAX;
  if (pMultiExportEncoder == nullptr) {
    LogError("%s no multi-movie export runs", kFn);
    return false;
  }
  TQelEncoder* e = pMultiExportEncoder;
  // Size, callback and user data are taken from the running encoder so that each movie matches the
  // first. The destination name is empty because the output was already named at the start.
  const bool ok = e->RecodeAndSaveAs(pPlayer, u"", e->ui32OutputWidth, e->ui32OutputHeight, e->ProgressCallback,
                                     e->pProgressUserData, true, pTransition, pFirstVideoTimeMs);
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}

bool TQelPlayerBase::MultiExportFinish() {
  static const char* const kFn = "TQelPlayerBase::MultiExportFinish";
  LogInfo("%s", kFn);
  if (pMultiExportEncoder == nullptr) {
    LogError("%s no multi-movie export runs", kFn);
    return false;
  }
  const bool ok = pMultiExportEncoder->FinishMultiExport();
  // Removing the encoder marks the export as ended, so a second finish or a late add is refused.
  delete pMultiExportEncoder;
  pMultiExportEncoder = nullptr;
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}

// Works on two named files and uses neither the open movie nor its maps.
bool TQelPlayerBase::OptimizeMovie(const char16_t* pSource, const char16_t* pDestination) {
  static const char* const kFn = "TQelPlayerBase::OptimizeMovie";
  std::string source, destination;
  // A name that can't be converted to UTF-8 is refused in the same way as an empty one.
  if (pSource == nullptr || *pSource == 0 || !Utf16ToUtf8Strict(pSource, source)) {
    LogError("%s no source file name", kFn);
    return false;
  }
  if (!CheckExportDestination(kFn, pDestination, destination)) return false;
  try {
    const bool ok = Mp4Optimize(source.c_str(), destination.c_str(), MP4_VERBOSE_ERROR);
    if (!ok) LogError("%s unable to optimize %s", kFn, source.c_str());
    return ok;
  } catch (const std::exception& e) {
    LogError("%s exception in the code %s", kFn, e.what());
    return false;
  }
}
