// Speed change of a range of frames: the range's sound is stretched (the pitch follows the speed) and
// stored, the pictures' durations follow the sound's measured ratio, and a faster range drops frames
// while a slower one may get in-between pictures from an interpolation algorithm.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "editing/interpolation/OpticalFlow.h"
#include "editing/storage/QelTempStorage.h"
#include "engine/QelPlayerBase.h"
#include "engine/audio/QelAudioCache.h"
#include "engine/audio/QelAudioConverter.h"
#include "engine/playback/QelVideoCache.h"
#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"

namespace {

// Marks a record index as absent; audioStart keeps it when no sound has to be replaced.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// A private cache that gives nothing new for this long is taken as stalled.
constexpr ULONGLONG kStallMs = 5000;

// The re-timed sound's file: closed and removed on every way out of the call.
class TWavTempFile {
 public:
  // Only the path is stored here; the file comes into being in Open.
  explicit TWavTempFile(std::u16string path) : strPath(std::move(path)) {}
  ~TWavTempFile() {
    // The file is closed before it is deleted, since Windows normally refuses to delete a file
    // that is still open.
    if (pFile != nullptr) std::fclose(pFile);
    // If Open failed, nothing was created by this object, so nothing is removed.
    if (bOpened) DeleteFileW(strPath.c_str());
  }
  TWavTempFile(const TWavTempFile&) = delete;
  TWavTempFile& operator=(const TWavTempFile&) = delete;
  bool Open() {
    // The mode allows both writing and reading, because the same stream is read back after a
    // rewind.
    pFile = _wfopen(strPath.c_str(), u"w+b");
    bOpened = pFile != nullptr;
    return bOpened;
  }
  FILE* pFile = nullptr;

 private:
  std::u16string strPath;
  bool bOpened = false;
};

}  // namespace

// Joins a random number and the tick count in hexadecimal, for example 1f_2a.wavtemp. The result
// holds no folder; the caller puts one in front.
std::u16string TQelPlayerBase::GenerateRandomFilename(const std::u16string& strExtension) {
  static const char* const kFn = "TQelPlayerBase::GenerateRandomFilename";
  LogInfo("%s", kFn);
  const std::u16string name = FormatWideString(u"%I64x_%I64x.%s", (unsigned long long)RandomDistribution(RandomGenerator),
                                               (unsigned long long)GetTickCount64(), strExtension.c_str());
  LogInfo("%s exit", kFn);
  return name;
}

// Decodes the records audioStart to audioEnd, both included, resamples them into a temporary file,
// then cuts that into frames of the cache's size and stores each one. AudioFrames is not changed:
// the new records go to NewAudio, and the caller puts them into the map.
bool TQelPlayerBase::StretchRangeAudio(const char* fn, uint32_t audioStart, uint32_t audioEnd, double dCoefficient,
                                       std::vector<TMP4AudioFrameInfo>& NewAudio) {
  TWavTempFile wav(strTempFolder + GenerateRandomFilename(u"wavtemp"));
  // The file's own sound: audio-track objects are mixed in when the stored frames play.
  auto cache = std::make_unique<TQelAudioCache>(this, AudioFrames[audioStart].time, true);
  const uint32_t frameBytes = cache->GetFrameSize();
  if (frameBytes == 0) {
    LogError("%s the audio cache did not start", fn);
    return false;
  }
  if (!wav.Open()) {
    LogError("%s unable to create a wav temp file", fn);
    return false;
  }
  // Describes 16-bit PCM: stereo at 48000 Hz gives a block of 4 bytes and 192000 bytes per second.
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = ui8AudioChannels;
  format.nSamplesPerSec = ui32AudioSamplingFrequency;
  format.wBitsPerSample = 16;
  format.nBlockAlign = WORD(ui8AudioChannels * 2);
  format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
  const uint32_t blockAlign = format.nBlockAlign;
  std::unique_ptr<TQelAudioResampler> resampler;
  try {
    // The constructor may throw; the exception is logged and the empty pointer is then caught by
    // the test below.
    resampler = std::make_unique<TQelAudioResampler>(dCoefficient, format);
  } catch (const std::exception& e) {
    LogError("%s %s", fn, e.what());
  }
  if (!resampler || !resampler->IsUsable() || blockAlign == 0) {
    LogError("%s unable to use an audio resampler.", fn);
    return false;
  }
  // Holds exactly one PCM frame, first for decoding and later for reading the stretched sound
  // back.
  std::vector<uint8_t> input(frameBytes);
  // As much as the resampler may return for one frame, whatever the channel count.
  std::vector<uint8_t> output(
      size_t(TQelAudioResampler::OutputPlaces(frameBytes / blockAlign, dCoefficient)) * blockAlign + blockAlign);
  uint64_t written = 0;
  uint32_t i = audioStart;
  ULONGLONG lastProgress = GetTickCount64();
  while (i <= audioEnd) {
    uint32_t index = 0;
    // A peek asks for the index without taking the frame. No frame can mean the end of the sound,
    // a stall or simply that the cache is still working, and these are told apart below.
    if (!cache->PeekNextPCMFrame(nullptr, &index)) {
      if (cache->IsEndOfFile()) break;
      // The limit counts from the last frame received and not from the start, so a long range
      // isn't cut off as long as frames keep coming.
      if (GetTickCount64() - lastProgress > kStallMs) {
        LogError("%s GetNextPCMFrame error.", fn);
        return false;
      }
      Sleep(10);
      continue;
    }
    lastProgress = GetTickCount64();
    if (!cache->GetNextPCMFrame(input.data())) {
      LogError("%s GetNextPCMFrame error.", fn);
      return false;
    }
    // Frames before the one wanted are passed over.
    if (index < i) continue;
    // A gap would shorten the stretched sound and falsify the ratio the pictures follow, so it
    // ends the call.
    if (index > i) {
      LogError("%s the audio cache skipped frame %d", fn, int(i));
      return false;
    }
    // The last argument is true for the final record of the range. A frame may give no output at
    // all, which is why zero bytes is not an error.
    const uint32_t bytes = resampler->ResizeAudioSamplesAndShiftPitch(input.data(), frameBytes, output.data(),
                                                                      uint32_t(output.size()), i == audioEnd);
    if (bytes != 0 && std::fwrite(output.data(), 1, bytes, wav.pFile) != bytes) {
      LogError("%s unable to write the wav temp file", fn);
      return false;
    }
    written += bytes;
    ++i;
  }
  if (i <= audioEnd) {
    // The range's sound ended before its last record: what follows would be erased without a replacement.
    LogError("%s the audio cache ended at frame %d before %d", fn, int(i), int(audioEnd));
    return false;
  }
  const uint64_t samples = written / blockAlign;
  // Only whole frames count, and a shorter rest at the end is dropped. With 4096 bytes per frame,
  // 10000 bytes give 2 frames.
  const uint64_t frames = samples * blockAlign / frameBytes;
  LogInfo("%s %I64d bytes written, %d samples, %d aac frames", fn, int64_t(written), int(samples), int(frames));
  if (frames == 0) {
    LogError("%s the stretched sound holds no whole frame", fn);
    return false;
  }
  // A C stream needs a repositioning between writing and reading, and this also returns to the
  // first byte.
  std::rewind(wav.pFile);
  NewAudio.clear();
  NewAudio.reserve(size_t(frames));
  for (uint64_t k = 0; k < frames; ++k) {
    if (std::fread(input.data(), 1, frameBytes, wav.pFile) != frameBytes) {
      LogError("%s unable to read new acc frame", fn);
      return false;
    }
    uint32_t id = 0;
    if (pAudioTempStorage == nullptr || !pAudioTempStorage->PutObject(input.data(), frameBytes, &id)) {
      LogError("%s unable to put audio object in the storage", fn);
      return false;
    }
    // Each new record is a copy of the range's first one with its own storage id. All therefore
    // carry that record's time until ChangeFramesSpeed recalculates the times after insertion.
    TMP4AudioFrameInfo r = AudioFrames[audioStart];
    r.temp_storage_id = int32_t(id);
    NewAudio.push_back(r);
  }
  const uint64_t ms = ui32AudioTimeScale != 0
                          ? uint64_t(NewAudio.size()) * AudioFrames[audioStart].duration * 1000 / ui32AudioTimeScale
                          : 0;
  LogInfo("%s new audio duration %I64d ms", fn, int64_t(ms));
  return true;
}

// Builds the replacement for the records startRec to endRec in NewVideo and leaves VideoFrames
// alone. The durations in the map must already be stretched, since each is divided among a picture
// and those inserted after it. False is also returned when the callback cancels.
bool TQelPlayerBase::InterpolateRange(const char* fn, uint32_t startRec, uint32_t endRec, const std::vector<uint32_t>& V,
                                      double step, TOpticalFlowAlgorithms eAlgorithm, TProgressCallback Callback,
                                      void* pUserData, std::vector<TMP4VideoFrameInfo>& NewVideo) {
  LogInfo("%s", "Interpolating frames...");
  const uint32_t width = uint32_t(DecodedFrameFormat.biWidth), height = uint32_t(std::abs(DecodedFrameFormat.biHeight));
  const uint32_t frameBytes = DecodedFrameFormat.biSizeImage;
  // Chroma rows are half as wide as luma rows. For 1920 x 1080 the size check allows 1080 * (1920
  // + 960) = 3110400 bytes per decoded frame.
  TQelYUVImage A(width, height, width, width / 2), B(width, height, width, width / 2);
  if (!A.IsAllocated() || !B.IsAllocated() || frameBytes == 0 ||
      uint64_t(frameBytes) > uint64_t(A.ui32Height) * (A.ui32YStride + A.ui32UVStride)) {
    LogError("%s unable to allocate the working frames", fn);
    return false;
  }
  auto cache = std::make_unique<TQelVideoCache>(this, UINT64_MAX, startRec, true);
  std::unique_ptr<TBaseOpticalFlow> flow(CreateOpticalFlow(eAlgorithm));
  cache->FillCache();
  // Frames to insert after each visible record: signed, so a step below 1 inserts nothing.
  std::map<uint32_t, int64_t> plan;
  for (size_t k = 0; k + 1 < V.size(); ++k) {
    // Old pictures are placed on the new sequence by rounding, and the gap between two neighbours
    // is the number to insert. With 3 pictures and a step of 2 they land on 0, 2 and 4, so one is
    // inserted after each of the first two, making 5.
    const int64_t a = int64_t(double(k) * step + 0.5), b = int64_t(double(k + 1) * step + 0.5);
    plan[V[k]] = b - a - 1;
  }
  const uint32_t total = endRec - startRec + 1;
  uint32_t r = startRec;
  while (r + 1 < VideoFrames.size() && r <= endRec) {
    if (Callback != nullptr && !Callback(pUserData, r - startRec, total)) {
      LogInfo("%s operation has been cancelled", fn);
      return false;
    }
    if (VideoFrames[r].visible_frame_index == QEL_FRAME_UI32_IS_INVISIBLE) {
      ++r;
      continue;
    }
    uint32_t next = r + 1;
    while (next <= endRec && VideoFrames[next].visible_frame_index == QEL_FRAME_UI32_IS_INVISIBLE) ++next;
    // Each pass appends what follows r, so the first record has to be added separately.
    if (r == startRec) NewVideo.push_back(VideoFrames[r]);
    const auto it = plan.find(r);
    // The last visible record has no entry in the plan because no picture follows it inside the
    // range.
    const int64_t m = it == plan.end() ? 0 : it->second;
    if (m > 0 && next <= endRec) {
      LogInfo("%s interpolate new %I64d frames between %zd and %zd", fn, m, size_t(r), size_t(next));
      if (!cache->WaitForFrameIndex(r) || !cache->GetNextFrame(A.pBuffer)) return false;
      LogInfo("%s got %zd frame in cache", fn, size_t(r));
      // This picture is copied from the cache because the following pass may need it again as its
      // first one.
      if (!cache->WaitForFrameIndex(next) || !cache->CopyNextFrame(B.pBuffer)) return false;
      LogInfo("%s got %zd frame in cache", fn, size_t(next));
      std::vector<TInterpolatedFrame> request;
      for (int64_t j = 0; j < m; ++j) {
        auto picture = std::make_shared<TQelYUVImage>(width, height, width, width / 2);
        if (!picture->IsAllocated()) {
          LogError("%s unable to allocate memory", fn);
          return false;
        }
        // The new pictures are spread evenly between the two: for m = 3 they lie at 0.25, 0.5 and
        // 0.75.
        request.push_back({double(j + 1) * (1.0 / double(m + 1)), picture});
      }
      if (!flow->InterpolateFramesYUV(A, B, request)) {
        LogError("%s error calculating optical flow.", fn);
        return false;
      }
      LogInfo("%s frames have been interpolated, we need to insert them.", fn);
      // The last record in NewVideo is r itself, appended by the pass before. The reference must
      // not be used after the push_back below, which may move the vector's contents.
      TMP4VideoFrameInfo& last = NewVideo.back();
      const uint64_t D = last.duration, nd = uint64_t(double(D) / double(m + 1));
      last.duration = nd;
      TMP4VideoFrameInfo made = last;
      made.keyframe = 0;
      uint64_t given = nd;
      for (int64_t j = 0; j < m; ++j) {
        uint32_t id = 0;
        if (pVideoTempStorage == nullptr || !pVideoTempStorage->PutObject(request[size_t(j)].pFrame->pBuffer, frameBytes, &id)) {
          LogError("%s unable to put new frame in the temp storage.", fn);
          return false;
        }
        made.temp_storage_id = int32_t(id);
        made.time = NewVideo.back().time + NewVideo.back().duration;
        // The last inserted picture takes the rounding rest, so the total stays D. With D = 1000
        // and m = 2 the durations are 333, 333 and 334.
        made.duration = j + 1 == m ? D - given : nd;
        given += made.duration;
        NewVideo.push_back(made);
      }
    }
    // Hidden records between the two pictures are kept, placed after the inserted ones.
    for (uint32_t f = r + 1; f < next; ++f) NewVideo.push_back(VideoFrames[f]);
    if (next <= endRec) NewVideo.push_back(VideoFrames[next]);
    r = next;
  }
  return true;
}

// Stretches the sound first, because the pictures follow the length it really got. Then the
// pictures are re-timed and dropped or interpolated, the maps are spliced and checked, and the
// objects are moved. A coefficient above 1 makes the range longer, one below 1 shorter. A failure
// after the maps were saved restores them.
bool TQelPlayerBase::ChangeFramesSpeed(uint32_t ui32StartFrame, uint32_t ui32EndFrame, double dCoefficient,
                                       bool bInterpolateFrames, double dNewFPSLimit, TOpticalFlowAlgorithms eAlgorithm,
                                       TProgressCallback Callback, void* pUserData) {
  static const char* const kFn = "TQelPlayerBase::ChangeFramesSpeed";
  LogInfo("%s %d %d %f", kFn, int(ui32StartFrame), int(ui32EndFrame), dCoefficient);
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  // The negated comparison also refuses NaN.
  if (i32VideoTrackId == -1 || !(dCoefficient > 0) || !std::isfinite(dCoefficient) ||
      !CheckEditFrames(kFn, ui32StartFrame, ui32EndFrame)) {
    LogError("%s invalid range or coefficient", kFn);
    return false;
  }
  // Stored sound and pictures need the temporary folder: without one nothing would be written where the
  // editor keeps its files.
  if (strTempFolder.empty() && ((i32AudioTrackId != -1 && !AudioFrames.empty()) || bInterpolateFrames)) {
    LogError("%s no temporary folder", kFn);
    return false;
  }
  const uint32_t oldCount = ui32VisibleFramesNumber;
  // The play thread reads the map: playback stops as well as caching, and the call ends stopped.
  Stop();
  StopCaching();
  // Callers count visible frames, while the maps hold hidden records too, so the work below uses
  // record indexes.
  const uint32_t startRec = VisibleFrameIndexToRealFrameIndex(ui32StartFrame);
  const uint32_t endRec = VisibleFrameIndexToRealFrameIndex(ui32EndFrame);
  const uint32_t total = endRec - startRec + 1;
  if (Callback != nullptr) Callback(pUserData, 0, total);
  // Everything the call may change, so a failure gives it back.
  std::vector<TMP4VideoFrameInfo> savedVideo = VideoFrames;
  std::vector<TMP4AudioFrameInfo> savedAudio = AudioFrames;
  const bool savedDirect = bCanUseDirectSaveAs;
  bool ok = true;
  double ratio = dCoefficient;
  uint32_t audioStart = kNone, audioEnd = kNone;
  std::vector<TMP4AudioFrameInfo> newAudio;
  if (i32AudioTrackId != -1 && !AudioFrames.empty()) {
    audioStart = FindAudioSampleBySampleTime(VideoToAudioTime(VideoFrames[startRec].time));
    const TMP4VideoFrameInfo& last = VideoFrames[endRec];
    // One unit is taken off so that the time lies inside the last picture: for a start of 9000 and
    // a duration of 1000 it is 9999, as 10000 could already belong to the next sound record.
    audioEnd = FindAudioSampleBySampleTime(VideoToAudioTime(last.time + last.duration - (last.duration != 0)));
    // Also covers a search that found nothing and returned all ones: the range then runs to the
    // last sound record.
    if (audioEnd >= AudioFrames.size()) audioEnd = uint32_t(AudioFrames.size() - 1);
    LogInfo("%s audio start %d and end %d", kFn, int(audioStart), int(audioEnd));
    // A range that starts where no sound is left is silent: its pictures follow the coefficient.
    if (audioStart != kNone && audioStart <= audioEnd) {
      ok = StretchRangeAudio(kFn, audioStart, audioEnd, dCoefficient, newAudio);
      // The measured ratio replaces the requested one because only whole frames were stored. If
      // 100 records became 49 at a coefficient of 0.5, the pictures are scaled by 0.49 and stay
      // level with the sound.
      if (ok) ratio = double(newAudio.size()) / double(audioEnd - audioStart + 1);
    } else {
      audioStart = kNone;
    }
  }
  std::vector<TMP4VideoFrameInfo> newVideo;
  bool inserted = false;
  if (ok) {
    uint64_t sum = 0;
    for (uint32_t r = startRec; r <= endRec; ++r) {
      // Hidden records are scaled as well, and the sum is formed from the truncated values, so it
      // matches what the map really holds.
      VideoFrames[r].duration = uint64_t(double(VideoFrames[r].duration) * ratio);
      sum += VideoFrames[r].duration;
    }
    LogInfo("%s new video duration %I64d ms", kFn,
            int64_t(ui32VideoTimeScale != 0 ? sum * 1000 / ui32VideoTimeScale : 0));
    std::vector<uint32_t> V;
    for (uint32_t r = startRec; r <= endRec; ++r)
      if (VideoFrames[r].visible_frame_index != QEL_FRAME_UI32_IS_INVISIBLE) V.push_back(r);
    const bool dropping = ratio < 1.0, interpolating = ratio > 1.0 && bInterpolateFrames;
    if ((dropping || interpolating) && V.size() > 1 && ui32VideoTimeScale != 0) {
      // The limit can lower the frame rate but not raise it; zero or a negative limit means the
      // movie's own rate.
      const double fps = dNewFPSLimit > 0 ? std::min(dNewFPSLimit, dFrameRate) : dFrameRate;
      // The number of pictures that fit the new duration: 2000 ms at 25 fps is 2000 / 40 = 50.
      double count = fps > 0 ? std::trunc((double(sum) * 1000.0 / double(ui32VideoTimeScale)) / (1000.0 / fps)) : 1;
      // The negated test catches NaN as well as values below 1, so the divisions by count have a
      // usable divisor.
      if (!(count >= 1)) count = 1;
      LogInfo("%s total number of new visible frames %I64d", kFn, int64_t(count));
      const double step = (count - 1) / double(V.size() - 1);
      if (dropping) {
        for (size_t k = 1; k < V.size(); ++k) {
          // A picture that rounds to the same new place as its predecessor is hidden. With 5
          // pictures and a count of 3 the step is 0.5 and the places are 0, 1, 1, 2, 2, so the
          // first, second and fourth remain.
          const int64_t a = int64_t(double(k - 1) * step + 0.5), b = int64_t(double(k) * step + 0.5);
          TMP4VideoFrameInfo& rec = VideoFrames[V[k]];
          if (a == b) {
            rec.duration = 0;
            // The record is hidden, not erased, because later pictures may be coded against its
            // sample; SaveAs still copies it.
            rec.visible_frame_index = QEL_FRAME_UI32_IS_INVISIBLE;
          } else {
            rec.duration = uint64_t(double(sum) / count + 0.5);
            rec.effect = uint32_t(TMP4VideoFrameEffect::ChangeSpeed);
          }
        }
      } else {
        try {
          ok = InterpolateRange(kFn, startRec, endRec, V, step, eAlgorithm, Callback, pUserData, newVideo);
        } catch (const std::exception& e) {
          LogError("%s %s", kFn, e.what());
          ok = false;
        }
        // Too few records is not treated as a failure: the old pictures stay with their stretched
        // durations.
        if (ok && newVideo.size() < total) {
          LogError("%s error in the calculating interpolated frames, new frames (%d) < (%d) required", kFn,
                   int(newVideo.size()), int(total));
          newVideo.clear();
        } else if (ok && newVideo.size() > total) {
          for (TMP4VideoFrameInfo& rec : newVideo) rec.effect = uint32_t(TMP4VideoFrameEffect::ChangeSpeed);
          // The end of the erased range is exclusive, hence the + 1; the insertion then goes to
          // the same place.
          VideoFrames.erase(VideoFrames.begin() + startRec, VideoFrames.begin() + endRec + 1);
          VideoFrames.insert(VideoFrames.begin() + startRec, newVideo.begin(), newVideo.end());
          inserted = true;
        }
      }
    }
  }
  if (ok) {
    // Each time is rebuilt from its predecessor up to the end of the map, which also moves
    // everything after the range.
    for (size_t r = startRec + 1; r < VideoFrames.size(); ++r)
      VideoFrames[r].time = VideoFrames[r - 1].time + VideoFrames[r - 1].duration;
    if (audioStart != kNone) {
      AudioFrames.erase(AudioFrames.begin() + audioStart, AudioFrames.begin() + audioEnd + 1);
      AudioFrames.insert(AudioFrames.begin() + audioStart, newAudio.begin(), newAudio.end());
      for (size_t a = audioStart + 1; a < AudioFrames.size(); ++a)
        AudioFrames[a].time = AudioFrames[a - 1].time + AudioFrames[a - 1].duration;
    }
    // Pictures hidden at the very end of the movie lead to nothing: they go (a record may not start
    // where the track ends).
    if (endRec + 1 == savedVideo.size())
      while (VideoFrames.size() > 1 && VideoFrames.back().visible_frame_index == QEL_FRAME_UI32_IS_INVISIBLE &&
             VideoFrames.back().duration == 0)
        VideoFrames.pop_back();
    // Dropping pictures without touching sound stores nothing, so a direct copy remains possible
    // in that case.
    if (audioStart != kNone || inserted) bCanUseDirectSaveAs = false;
  }
  RenumberVisibleFrames();
  // The finished maps are checked while the saved ones still exist, so a bad result can be undone
  // below.
  if (ok && SampleTimesFault(VideoFrames, AudioFrames) != nullptr) {
    LogError("%s frames structure corrupted", kFn);
    ok = false;
  }
  if (!ok) {
    // The maps as they were; stored blobs stay in their files.
    VideoFrames.swap(savedVideo);
    AudioFrames.swap(savedAudio);
    bCanUseDirectSaveAs = savedDirect;
    RenumberVisibleFrames();
  } else if (Callback != nullptr) {
    Callback(pUserData, total, total);
  }
  // Calculated on both routes, from the new maps or from the restored ones.
  ui64DurationMs = GetMovieDurationFromSamples();
  if (ok) {
    LogInfo("%s video frames %d, was %d", kFn, int(ui32VisibleFramesNumber), int(oldCount));
    // Positive when visible frames were lost, negative when some were inserted.
    const int64_t d = int64_t(oldCount) - int64_t(ui32VisibleFramesNumber);
    // Each object moves by one rule, judged by where it started: the order keeps a moved object out of
    // the other rule's reach.
    const uint32_t newRange = uint32_t(int64_t(ui32EndFrame) - ui32StartFrame + 1 - d);
    if (d > 0) {
      // For frames 10 to 19 reduced to 5, objects in the range are scaled first. Shifting first
      // would bring an object from frame 20 to 15, where it would be scaled too.
      ScaleObjects(MovieObjects, ui32StartFrame, ui32EndFrame, newRange);
      LeftShiftObjects(MovieObjects, ui32EndFrame + 1, uint32_t(d));
    } else if (d < 0) {
      // When the range grows, objects behind it move away first; scaling first could push an
      // object past the old end and have it shifted again.
      RightShiftObjects(MovieObjects, ui32EndFrame + 1, uint32_t(-d));
      ScaleObjects(MovieObjects, ui32StartFrame, ui32EndFrame, newRange);
    }
    TidyUpObjects(MovieObjects);
  }
  // Runs after a failure as well, since playback and caching were stopped in either case. Frame 0
  // is used when the start frame no longer exists.
  Seek(UINT64_MAX, ui32StartFrame < ui32VisibleFramesNumber ? ui32StartFrame : 0);
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}
