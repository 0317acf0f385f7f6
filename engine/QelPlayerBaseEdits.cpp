// Timeline edits on the sample maps: crop, delete, freeze, repeat, frame effects, and the upkeep
// that keeps movie objects on their frames. The source file is never touched: edits rewrite the maps,
// and pictures or sound they make go to the temporary storages.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>

#include "editing/storage/QelTempStorage.h"
#include "engine/QelPlayerBase.h"
#include "engine/audio/QelAudioPlayer.h"
#include "engine/playback/QelVideoPlayer.h"
#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"
#include "platform/mp4/Mp4File.h"

namespace {

// Edits the video and audio sample maps in place, where a record's position is its decode order
// and its visible index counts the shown pictures. Crop, delete, freeze and repeat check their
// visible frames, translate them to record indexes, and stop playback and caching. They then
// change the records, shift the movie objects and end in FinishEdit. Audio follows video by
// converting times between the two track scales. Pictures that are cut but still needed for
// decoding stay as hidden records of zero length. kNone stands for a frame not given or a search
// without a result.
constexpr uint32_t kNone = 0xFFFFFFFFu;

using TExclusive = std::unique_lock<std::shared_mutex>;

// Each record starts where the previous one ends, from record `from` on.
template <typename T>
void Rechain(std::vector<T>& map, size_t from) {
  // Record 0 has no predecessor, so its time stays as it is even when from is 0; a caller that
  // removes the head must set that time first.
  for (size_t i = std::max<size_t>(from, 1); i < map.size(); ++i) map[i].time = map[i - 1].time + map[i - 1].duration;
}

template <typename T>
uint64_t End(const T& r) {
  return r.time + r.duration;
}

// The nearest key-frame record at or before r (0 when there is none).
uint32_t KeyFrameAtOrBefore(const std::vector<TMP4VideoFrameInfo>& map, uint32_t r) {
  // Counting down from r + 1 with the decrement in the test visits r first and 0 last without an
  // unsigned index running below zero.
  for (uint32_t i = r + 1; i-- > 0;)
    if (map[i].keyframe) return i;
  return 0;
}

// A hidden record takes no time on the timeline but keeps its place in the map, so the decoder can
// still run through it to reach a later picture.
void Hide(TMP4VideoFrameInfo& r, uint64_t time) {
  r.time = time;
  r.duration = 0;
  r.visible_frame_index = QEL_FRAME_UI32_IS_INVISIBLE;
}

}  // namespace

// ---- shared pieces of the edits

uint64_t TQelPlayerBase::VideoToAudioTime(uint64_t t) const {
  if (ui32VideoTimeScale == 0) return 0;
  // The 128-bit product cannot overflow before the division, and the result rounds down: 3003 at a
  // video scale of 90000 becomes 1601 at an audio scale of 48000.
  return uint64_t((unsigned __int128)t * ui32AudioTimeScale / ui32VideoTimeScale);
}

uint64_t TQelPlayerBase::AudioToVideoTime(uint64_t t) const {
  if (ui32AudioTimeScale == 0) return 0;
  return uint64_t((unsigned __int128)t * ui32VideoTimeScale / ui32AudioTimeScale);
}

bool TQelPlayerBase::CheckEditFrames(const char* fn, uint32_t first, uint32_t last) const {
  // A bound still all ones fails the second test, so a crop whose end was given neither as a frame
  // nor as a time is refused here.
  if (first <= last && last < ui32VisibleFramesNumber && !VideoFrames.empty()) return true;
  LogError("%s invalid parameters %d, %d, %d", fn, int(first), int(last), int(ui32VisibleFramesNumber));
  return false;
}

// Renumbering comes first because Seek takes a visible index of the new map. It runs for a failed
// edit too, which puts playback back on a valid frame. A failed map check turns the result to
// false but does not restore the old records.
bool TQelPlayerBase::FinishEdit(const char* fn, bool bResult, uint32_t ui32SeekFrame) {
  RenumberVisibleFrames();
  ui64DurationMs = GetMovieDurationFromSamples();
  if (ui32SeekFrame != kNone) Seek(UINT64_MAX, ui32SeekFrame);
  if (bResult && !CheckSampleTimes()) {
    LogError("%s frames structure corrupted", fn);
    bResult = false;
  }
  LogInfo("%s exit with %d", fn, int(bResult));
  return bResult;
}

// The movie lasts as long as its longer track. Each track's durations are summed before the one
// conversion to ms, so rounding happens once per track: a sum of 90090 at scale 30000 gives 3003
// ms.
uint64_t TQelPlayerBase::GetMovieDurationFromSamples() const {
  auto sumMs = [](const auto& map, uint32_t scale) -> uint64_t {
    if (scale == 0) return 0;
    uint64_t sum = 0;
    for (const auto& r : map) sum += r.duration;
    return uint64_t((unsigned __int128)sum * 1000 / scale);
  };
  const uint64_t audio = i32AudioTrackId != -1 ? sumMs(AudioFrames, ui32AudioTimeScale) : 0;
  const uint64_t video = sumMs(VideoFrames, ui32VideoTimeScale);
  return std::max(audio, video);
}

// ---- object upkeep

void TQelPlayerBase::RightShiftObjects(std::vector<TQelMovieObject>& objects, uint32_t from, uint32_t count) {
  // Objects are moved by their first frame alone. One that starts before the given frame and runs
  // across it keeps both its start and its length.
  LogInfo("%s %d %d", "TQelPlayerBase::RightShiftObjects", int(from), int(count));
  TExclusive change(MovieObjectsAccess);
  for (TQelMovieObject& o : objects)
    if (o.ui32FirstFrame >= from) o.ui32FirstFrame += count;
  LogInfo("%s exit", "TQelPlayerBase::RightShiftObjects");
}

void TQelPlayerBase::LeftShiftObjects(std::vector<TQelMovieObject>& objects, uint32_t from, uint32_t count) {
  LogInfo("%s %d %d", "TQelPlayerBase::LeftShiftObjects", int(from), int(count));
  // The subtraction is unsigned, so count must not exceed from. Crop passes the same number for
  // both, and DeleteFrames passes last + 1 with last - first + 1, which is never larger.
  TExclusive change(MovieObjectsAccess);
  for (TQelMovieObject& o : objects)
    if (o.ui32FirstFrame >= from) o.ui32FirstFrame -= count;
  LogInfo("%s exit", "TQelPlayerBase::LeftShiftObjects");
}

// The test runs while MovieObjectsAccess is held exclusively, so it must not take that lock
// itself. Erasing also moves the later objects, which ends the use of pointers into the list.
void TQelPlayerBase::EraseObjectsIf(const char* fn, std::vector<TQelMovieObject>& objects,
                                    const std::function<bool(const TQelMovieObject&)>& test) {
  TExclusive change(MovieObjectsAccess);
  objects.erase(std::remove_if(objects.begin(), objects.end(),
                               [&](const TQelMovieObject& o) {
                                 if (!test(o)) return false;
                                 LogInfo("%s remove object id %d, type %d, frame %d", fn, int(o.ui32ObjectId),
                                         int(o.ObjectType), int(o.ui32FirstFrame));
                                 return true;
                               }),
                objects.end());
}

void TQelPlayerBase::RemoveObjects(std::vector<TQelMovieObject>& objects, uint32_t frame) {
  static const char* const kFn = "TQelPlayerBase::RemoveObjects";
  LogInfo("%s %d", kFn, int(frame));
  // The bound is inclusive and looks at the start alone: an object that begins by this frame goes
  // even if it would have lasted beyond it.
  EraseObjectsIf(kFn, objects, [frame](const TQelMovieObject& o) { return o.ui32FirstFrame <= frame; });
  LogInfo("%s exit", kFn);
}

void TQelPlayerBase::TidyUpObjects(std::vector<TQelMovieObject>& objects) {
  static const char* const kFn = "TQelPlayerBase::TidyUpObjects";
  LogInfo("%s", kFn);
  // This reads the stored visible count, so the map has to be renumbered before the call, or
  // objects are judged against the old length.
  const uint32_t n = ui32VisibleFramesNumber;
  EraseObjectsIf(kFn, objects, [n](const TQelMovieObject& o) { return o.ui32FirstFrame >= n; });
  LogInfo("%s exit", kFn);
}

void TQelPlayerBase::FixObjectsLength(std::vector<TQelMovieObject>& objects) {
  LogInfo("%s", "TQelPlayerBase::FixObjectsLength");
  const uint32_t n = ui32VisibleFramesNumber;
  TExclusive change(MovieObjectsAccess);
  // With 100 visible frames, an object at 90 with length 20 is cut to 10. The sum is made in 64
  // bits so a very large length cannot wrap. Objects starting at or after the end are left for
  // TidyUpObjects.
  for (TQelMovieObject& o : objects)
    if (o.ui32FirstFrame < n && uint64_t(n) < uint64_t(o.ui32FirstFrame) + o.ui32LengthInFrames)
      o.ui32LengthInFrames = n - o.ui32FirstFrame;
  LogInfo("%s exit", "TQelPlayerBase::FixObjectsLength");
}

void TQelPlayerBase::ScaleObjects(std::vector<TQelMovieObject>& objects, uint32_t first, uint32_t last,
                                  uint32_t newCount) {
  LogInfo("%s %d %d %d", "TQelPlayerBase::ScaleObjects", int(first), int(last), int(newCount));
  // An empty range would make the divisor below zero or negative.
  if (last < first) return;
  const double ratio = double(newCount) / (double(last) - double(first) + 1.0);
  TExclusive change(MovieObjectsAccess);
  for (TQelMovieObject& o : objects) {
    if (o.ui32FirstFrame < first || o.ui32FirstFrame > last) continue;
    // The position is scaled counting from 1, so the range's last frame lands on the new last
    // frame. For frames 10 to 19 becoming 20 frames, an object at 14 is fifth, goes to tenth and
    // starts at 19. When the range shrinks, the minimum of 1 keeps the start from falling before
    // first.
    const double scaled = std::trunc(double(o.ui32FirstFrame - first + 1) * ratio);
    o.ui32FirstFrame = first + uint32_t(std::max(scaled, 1.0)) - 1;
  }
  LogInfo("%s exit", "TQelPlayerBase::ScaleObjects");
}

void TQelPlayerBase::MoveObjectsToFrame(std::vector<TQelMovieObject>& objects, uint32_t from, uint32_t to,
                                        uint32_t target) {
  LogInfo("%s %d %d %d", "TQelPlayerBase::MoveObjectsToFrame", int(from), int(to), int(target));
  // Several objects may end up on the same target frame; their lengths are not touched.
  TExclusive change(MovieObjectsAccess);
  for (TQelMovieObject& o : objects)
    if (o.ui32FirstFrame >= from && o.ui32FirstFrame <= to) o.ui32FirstFrame = target;
  LogInfo("%s exit", "TQelPlayerBase::MoveObjectsToFrame");
}

// ---- crop and delete

uint32_t TQelPlayerBase::LastVisibleFrameStartingBy(uint64_t ui64Ms) const {
  // The time is rounded down to track units: 50 ms at scale 30000 is 1500, so with frames at 0,
  // 1001 and 2002 the answer is frame 1.
  const uint64_t t = uint64_t((unsigned __int128)ui64Ms * ui32VideoTimeScale / 1000);
  uint32_t found = kNone;
  for (const TMP4VideoFrameInfo& r : VideoFrames) {
    // Stopping here relies on record times never decreasing, which holds because hidden records
    // share a time with a neighbour instead of going back.
    if (r.time > t) break;
    if (r.visible_frame_index != QEL_FRAME_UI32_IS_INVISIBLE) found = r.visible_frame_index;
  }
  return found;
}

// The tail is cut before the head so that the record indexes r0 and r1 stay valid for as long as
// they are used. Objects that start before the new first frame are dropped, and the rest move left
// by that frame number.
bool TQelPlayerBase::Crop(uint64_t ui64StartMs, uint64_t ui64EndMs, uint32_t ui32StartFrame, uint32_t ui32EndFrame) {
  static const char* const kFn = "TQelPlayerBase::Crop";
  LogInfo("%s %I64d ms - %I64d ms, %d - %d", kFn, int64_t(ui64StartMs), int64_t(ui64EndMs), int(ui32StartFrame),
          int(ui32EndFrame));
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  // A bound given only in ms becomes the last visible frame starting by that time.
  if (ui32StartFrame == kNone && ui64StartMs != UINT64_MAX) {
    ui32StartFrame = LastVisibleFrameStartingBy(ui64StartMs);
    // A start time before the first visible frame means the beginning. The end bound has no such
    // fallback and is refused by the check below.
    if (ui32StartFrame == kNone) ui32StartFrame = 0;
  }
  if (ui32EndFrame == kNone && ui64EndMs != UINT64_MAX) ui32EndFrame = LastVisibleFrameStartingBy(ui64EndMs);
  if (!CheckEditFrames(kFn, ui32StartFrame, ui32EndFrame)) return false;
  const uint32_t r0 = VisibleFrameIndexToRealFrameIndex(ui32StartFrame);
  const uint32_t r1 = VisibleFrameIndexToRealFrameIndex(ui32EndFrame);
  if (!(r0 <= r1 && r1 < VideoFrames.size())) {
    LogError("%s invalid parameters %d, %d, %d", kFn, int(r0), int(r1), int(VideoFrames.size()));
    return false;
  }
  LogInfo("%s translated indexies %d - %d", kFn, int(r0), int(r1));
  Stop();
  StopCaching();
  const bool hasAudio = i32AudioTrackId != -1 && !AudioFrames.empty();
  if (hasAudio) {
    // The audio kept runs through the last record that starts by the end of the last picture, so
    // sound may outlast the picture by part of a record.
    const uint64_t t = VideoToAudioTime(End(VideoFrames[r1]));
    size_t aEnd = AudioFrames.size();
    for (size_t i = AudioFrames.size(); i-- > 0;)
      if (AudioFrames[i].time <= t) {
        aEnd = i + 1;
        break;
      }
    LogInfo("%s %d", "TQelPlayerBase::RemoveSamplesFromAudioFromSample", int(aEnd));
    if (aEnd < AudioFrames.size()) AudioFrames.erase(AudioFrames.begin() + ptrdiff_t(aEnd), AudioFrames.end());
  }
  LogInfo("%s %d", "TQelPlayerBase::RemoveSamplesFromVideoFromSample", int(r1 + 1));
  VideoFrames.erase(VideoFrames.begin() + ptrdiff_t(r1) + 1, VideoFrames.end());
  uint32_t aStart = kNone;
  if (hasAudio) {
    // Sound begins with the last record that starts by the first picture's time, so the picture is
    // covered from its first moment.
    const uint64_t t = VideoToAudioTime(VideoFrames[r0].time);
    aStart = 0;
    for (size_t i = AudioFrames.size(); i-- > 0;)
      if (AudioFrames[i].time <= t) {
        aStart = uint32_t(i);
        break;
      }
  }
  // A picture can be decoded only from a key frame onwards, so the video map is cut at the key
  // frame and not at r0 itself.
  const uint32_t key = KeyFrameAtOrBefore(VideoFrames, r0);
  LogInfo("%s the first audio frame %d, the first video frame %d, video keyframe %d", kFn, int(aStart), int(r0),
          int(key));
  // The times move back by the summed durations of what was removed, so a map that began at 0
  // begins at 0 again.
  auto removeBefore = [](auto& map, size_t count) {
    if (count == 0 || map.empty()) return;
    uint64_t cut = 0;
    for (size_t i = 0; i < count; ++i) cut += map[i].duration;
    map.erase(map.begin(), map.begin() + ptrdiff_t(count));
    for (auto& r : map) r.time -= cut;
  };
  if (hasAudio && aStart != kNone) removeBefore(AudioFrames, aStart);
  removeBefore(VideoFrames, key);
  // The frames from the key frame up to the start frame stay to be decoded, not shown.
  const uint32_t hidden = r0 - key;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < hidden; ++i) {
    // The duration must be read before Hide clears it. Three lead-in records of 1001 at 0, 1001
    // and 2002 all end up at 0, and the loop below moves the first shown picture from 3003 to 0.
    const uint64_t d = VideoFrames[i].duration;
    Hide(VideoFrames[i], VideoFrames[i].time - sum);
    sum += d;
  }
  for (size_t i = hidden; i < VideoFrames.size(); ++i) VideoFrames[i].time -= sum;
  // The object calls below compare against the visible count, so it must already describe the
  // cropped map.
  RenumberVisibleFrames();
  ui64DurationMs = GetMovieDurationFromSamples();
  const uint32_t k = ui32StartFrame;
  if (k > 0) RemoveObjects(MovieObjects, k - 1);
  LeftShiftObjects(MovieObjects, k, k);
  FixObjectsLength(MovieObjects);
  TidyUpObjects(MovieObjects);
  return FinishEdit(kFn, true, 0);
}

// Refines the audio range that DeleteFrames has chosen. If the file or a track is absent, the next
// shown picture comes from temporary storage, or no matching record is found nearby, from and to
// keep their values.
void TQelPlayerBase::AlignAudioCutToMovie(uint32_t ui32After, uint64_t ui64CutStart, size_t& from, size_t& to) const {
  // Sound and pictures read from the movie meet again by the movie's own times: the audio record that
  // holds the source time of the first picture after the cut goes under that picture, within half an
  // audio frame, so the rounding of earlier cuts does not add up.
  TMp4File* h = pMP4File != nullptr ? pMP4File->hMP4File : nullptr;
  if (h == nullptr || i32VideoTrackId == -1 || i32AudioTrackId == -1) return;
  // The cut may be followed by decode-only records; the sound has to match the first picture that
  // is shown.
  size_t j = ui32After;
  while (j < VideoFrames.size() && VideoFrames[j].visible_frame_index == QEL_FRAME_UI32_IS_INVISIBLE) ++j;
  if (j >= VideoFrames.size() || VideoFrames[j].temp_storage_id != -1) return;
  const uint64_t source = VideoToAudioTime(Mp4GetSampleTime(h, uint32_t(i32VideoTrackId), VideoFrames[j].index));
  const size_t centre = std::min(to, AudioFrames.size());
  // The search covers at most 64 records on either side of the proposed end of the cut, so its
  // cost does not grow with the movie.
  const size_t lo = centre > 64 ? centre - 64 : 0, hi = std::min(AudioFrames.size(), centre + 64);
  size_t k = hi;
  uint64_t into = 0;
  for (size_t i = lo; i < hi; ++i) {
    const TMP4AudioFrameInfo& a = AudioFrames[i];
    // A record held in temporary storage is passed over, since its sound does not come from the
    // movie at that sample's time.
    if (a.temp_storage_id != -1) continue;
    const uint64_t t = Mp4GetSampleTime(h, uint32_t(i32AudioTrackId), a.index);
    if (t <= source && source < t + a.duration) {
      k = i;
      into = source - t;
      break;
    }
  }
  if (k == hi) return;
  // The first record to remove is the one whose start lies nearest where record k must start.
  const int64_t target = int64_t(VideoToAudioTime(ui64CutStart)) - int64_t(into);
  // Starting at k and only going back keeps from at or below to. With starts at 47104 and 48128
  // and a target of 47700, the walk stops at 48128; the earlier start is 596 away against 428, so
  // 48128 stays.
  size_t f = k;
  while (f > 0 && int64_t(AudioFrames[f - 1].time) >= target) --f;
  if (f > 0 && target - int64_t(AudioFrames[f - 1].time) < int64_t(AudioFrames[f].time) - target) --f;
  from = f;
  to = k;
}

bool TQelPlayerBase::DeleteFrames(uint32_t first, uint32_t last) {
  static const char* const kFn = "TQelPlayerBase::DeleteFrames";
  LogInfo("%s %d %d", kFn, int(first), int(last));
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  if (!CheckEditFrames(kFn, first, last)) return false;
  const uint32_t n = ui32VisibleFramesNumber;
  // A movie must keep at least one visible frame. This refusal still stops playback and then seeks
  // to frame 0 through FinishEdit.
  if (first == 0 && last == n - 1) {
    LogError("%s unable to remove all frames.", kFn);
    Stop();
    StopCaching();
    return FinishEdit(kFn, false, 0);
  }
  uint32_t r0 = VisibleFrameIndexToRealFrameIndex(first);
  const uint32_t r1 = VisibleFrameIndexToRealFrameIndex(last);
  // Decode-only records at the cut go with it.
  while (r0 > 0 && VideoFrames[r0 - 1].visible_frame_index == QEL_FRAME_UI32_IS_INVISIBLE &&
         VideoFrames[r0 - 1].time == VideoFrames[r0].time)
    --r0;
  Stop();
  StopCaching();
  // Both times are taken before any record changes, because the audio cut and the video cut must
  // work from the same old timeline.
  const uint64_t cutStart = VideoFrames[r0].time, cutEnd = End(VideoFrames[r1]);
  const bool toTheEnd = r1 + 1 == VideoFrames.size();
  // Audio: a record goes with the cut when more of it lies inside the cut than outside, so the sound
  // stays within half an audio frame of the pictures however many cuts are made.
  if (i32AudioTrackId != -1 && !AudioFrames.empty()) {
    const uint64_t as = VideoToAudioTime(cutStart), ae = VideoToAudioTime(cutEnd);
    size_t from = AudioFrames.size(), to = AudioFrames.size();
    for (size_t i = 0; i < AudioFrames.size(); ++i) {
      const TMP4AudioFrameInfo& a = AudioFrames[i];
      const uint64_t lo = std::max(a.time, as), hi = std::min(End(a), ae);
      // Doubling the overlap avoids a fraction. A record of 1024 with 628 inside the cut is
      // removed, while one with exactly 512 inside stays.
      const bool inCut = hi > lo && (hi - lo) * 2 > a.duration;
      if (inCut && from == AudioFrames.size()) from = i;
      if (inCut) to = i + 1;
      if (a.time >= ae) break;
    }
    // When no picture follows the cut, sound from its first removed record onwards has nothing to
    // accompany and goes as well.
    if (toTheEnd && from < AudioFrames.size()) to = AudioFrames.size();
    if (!toTheEnd) AlignAudioCutToMovie(r1 + 1, cutStart, from, to);
    if (from < to) {
      AudioFrames.erase(AudioFrames.begin() + ptrdiff_t(from), AudioFrames.begin() + ptrdiff_t(to));
      // Rechain never changes record 0, so a new first record has to be set to the start of the
      // timeline by hand.
      if (from == 0 && !AudioFrames.empty()) AudioFrames[0].time = 0;
      Rechain(AudioFrames, from);
    }
  }
  if (toTheEnd) {
    VideoFrames.erase(VideoFrames.begin() + ptrdiff_t(r0), VideoFrames.end());
  } else if (r0 == 0) {
    // The first kept picture may depend on records inside the cut, so everything from its key
    // frame on survives as hidden records. If that picture is itself a key frame, m is 0 and
    // nothing is hidden.
    const uint32_t k = KeyFrameAtOrBefore(VideoFrames, r1 + 1);
    VideoFrames.erase(VideoFrames.begin(), VideoFrames.begin() + ptrdiff_t(k));
    const uint32_t m = r1 + 1 - k;
    for (uint32_t i = 0; i < m; ++i) Hide(VideoFrames[i], 0);
    const uint64_t t = VideoFrames[m].time;
    for (size_t i = m; i < VideoFrames.size(); ++i) VideoFrames[i].time -= t;
  } else {
    const uint32_t k = KeyFrameAtOrBefore(VideoFrames, r1 + 1);
    uint32_t j = r1 + 1;
    // With r0 100, r1 149 and a key frame at 140, records 100 to 139 are erased, j becomes 110,
    // and 100 to 109 stay hidden. With the key frame at or before r0 nothing is erased and the
    // whole cut is hidden.
    if (k > r0) {
      VideoFrames.erase(VideoFrames.begin() + ptrdiff_t(r0), VideoFrames.begin() + ptrdiff_t(k));
      j -= k - r0;
    }
    const uint64_t t0 = End(VideoFrames[r0 - 1]);
    for (uint32_t i = r0; i < j; ++i) Hide(VideoFrames[i], t0);
    // Taking the gap from the first record after the cut makes it start exactly where the record
    // before the cut ends.
    const uint64_t d = VideoFrames[j].time - t0;
    for (size_t i = j; i < VideoFrames.size(); ++i) VideoFrames[i].time -= d;
  }
  if (first > 0 && last == n - 1) {
    LogInfo("%s all frames from %d till the end (%d) have been removed.", kFn, int(first), int(last));
    // No frame follows the cut, so objects from it go to the last frame that remains.
    MoveObjectsToFrame(MovieObjects, first, n - 1, first - 1);
  } else {
    LogInfo("%s all frames from %d till %d have been removed.", kFn, int(first), int(last));
    // Objects in the cut first join the frame after it, then shift left with it. Deleting 10 to 14
    // takes an object at 12 to 15 and then to 10.
    MoveObjectsToFrame(MovieObjects, first, last, last + 1);
    LeftShiftObjects(MovieObjects, last + 1, last - first + 1);
  }
  RenumberVisibleFrames();
  // An object that ran into the cut must not now run past the end, where it would no longer play.
  FixObjectsLength(MovieObjects);
  // After a cut at the end, first equals the new visible count, so the seek goes to the last frame
  // instead.
  return FinishEdit(kFn, true, std::min(first, ui32VisibleFramesNumber - 1));
}

// ---- freeze, repeat and frame effects

bool TQelPlayerBase::FreezeFrame(uint32_t f, uint32_t ui32Length) {
  static const char* const kFn = "TQelPlayerBase::FreezeFrame";
  LogInfo("%s visible frame %d", kFn, int(f));
  // The seconds value is used only when the length is all ones, and as 0.0 it then yields a length
  // of 0, which is refused.
  const bool ok = FreezeFrame(f, 0.0, ui32Length);
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}

// The length counts the frozen frame itself: 2 seconds at 25 frames per second is 50 frames, the
// original and 49 copies. Everything that can be prepared is made first, and the maps change only
// if all of it succeeded. Either way the call ends by seeking through FinishEdit.
bool TQelPlayerBase::FreezeFrame(uint32_t f, double dSeconds, uint32_t ui32Length) {
  static const char* const kFn = "TQelPlayerBase::FreezeFrame";
  LogInfo("%s visible frame %d, %f second or %d length in frames", kFn, int(f), dSeconds, int(ui32Length));
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  const uint32_t n0 = ui32VisibleFramesNumber;
  if (!CheckEditFrames(kFn, f, f)) return false;
  if (pQelVideoPlayer == nullptr || (!AudioFrames.empty() && pQelAudioPlayer == nullptr)) {
    LogError("%s no video or audio player", kFn);
    return false;
  }
  if (!(dFrameRate > 0) || !std::isfinite(dFrameRate)) {
    LogError("%s invalid frame rate %f", kFn, dFrameRate);
    return false;
  }
  // The length in double first: a huge one must not wrap into a small count.
  const double length = ui32Length != kNone ? double(ui32Length) : std::trunc(dSeconds * dFrameRate);
  // Written as negated comparisons, these tests also refuse a length that is not a number.
  if (!(length >= 1) || !(length + double(VideoFrames.size()) < double(kNone))) {
    LogError("%s invalid length %f", kFn, length);
    return false;
  }
  const uint32_t n = uint32_t(length);
  // The picture frozen is the video player's current one: stop first, then bring it to f. A seek is
  // made even when f looks current, since nothing may have been decoded yet.
  Stop();
  const uint32_t r = VisibleFrameIndexToRealFrameIndex(f);
  const uint32_t current = pQelVideoPlayer->GetCurrentFrameIndex();
  const uint32_t currentVisible = current < VideoFrames.size() ? VideoFrames[current].visible_frame_index : kNone;
  if (currentVisible != f)
    LogInfo("%s the required visible frame %d is not the current %d, we need to seek to the th required frame", kFn,
            int(f), int(currentVisible));
  Seek(UINT64_MAX, f);
  // Seeking starts the caches again, so they have to be stopped after the seek and before the maps
  // change.
  StopCaching();
  LogInfo("%s real frame %d", kFn, int(r));
  bool ok = pQelVideoPlayer->GetCurrentFrameIndex() == r;
  if (!ok) LogError("%s the current frame is not the frame to freeze", kFn);
  const double scale = double(ui32VideoTimeScale);
  // C gives the start of the k-th frozen frame as a rounded-down total. Taking durations as
  // differences keeps rounding from adding up: at scale 1000 and 30 frames per second the totals
  // 33, 66 and 100 give 33, 33 and 34.
  auto C = [&](uint64_t k) { return uint64_t(double(k) * scale / dFrameRate); };
  uint32_t a = kNone;
  if (ok && !AudioFrames.empty()) {
    a = FindAudioSampleBySampleTime(VideoToAudioTime(VideoFrames[r].time));
    // If the sound ends before this picture, the silence goes after the last audio record.
    if (a == kNone) a = uint32_t(AudioFrames.size() - 1);
    if (AudioFrames[a].duration == 0) {
      LogError("%s audio frame %d has no duration", kFn, int(a));
      ok = false;
    }
  }
  // Silence fills only the time the freeze adds, to the nearest audio frame.
  uint64_t silentFrames = 0;
  if (ok && a != kNone) {
    // The frame's own duration is already covered by sound. For 50 frames at 25 per second and
    // scale 25000, 50000 less 1000 leaves 49000, which is 94080 at 48000, or 92 records of 1024. A
    // negative result, possible when the frame was longer than the freeze, counts as no silence.
    const int64_t added = int64_t(C(n)) - int64_t(VideoFrames[r].duration);
    const double addedAudio = double(VideoToAudioTime(uint64_t(std::max<int64_t>(added, 0))));
    silentFrames = uint64_t(std::llround(addedAudio / double(AudioFrames[a].duration)));
    if (double(silentFrames) + double(AudioFrames.size()) >= double(kNone)) ok = false;
  }
  if (ok) {
    try {
      // Reserving here lets a shortage of memory be noticed before any record is altered, and the
      // inserts below then need no reallocation.
      VideoFrames.reserve(VideoFrames.size() + n - 1);
      AudioFrames.reserve(AudioFrames.size() + silentFrames);
    } catch (const std::bad_alloc&) {
      LogError("%s unable to allocate memory", kFn);
      ok = false;
    }
  }
  std::unique_ptr<uint8_t[]> picture;
  uint32_t videoId = 0, audioId = 0;
  if (ok) {
    picture.reset(new (std::nothrow) uint8_t[std::max<uint32_t>(DecodedFrameFormat.biSizeImage, 1)]());
    if (!picture || DecodedFrameFormat.biSizeImage == 0 || !pQelVideoPlayer->CopyCurrentFrame(picture.get())) {
      LogError("%s unable to allocate memory", kFn);
      ok = false;
    }
  }
  // The picture is stored once, and its id is shared by all the copies.
  if (ok && (pVideoTempStorage == nullptr ||
             !pVideoTempStorage->PutObject(picture.get(), DecodedFrameFormat.biSizeImage, &videoId))) {
    LogError("%s unable to put video object", kFn);
    ok = false;
  }
  if (ok && a != kNone) {
    const uint32_t frameSize = pQelAudioPlayer->GetPCMFrameSize();
    // The zero-filled buffer holds one PCM frame of silence, which every inserted audio record
    // refers to.
    std::unique_ptr<uint8_t[]> silence(new (std::nothrow) uint8_t[std::max(frameSize, 1u)]());
    if (!silence) {
      LogError("%s unable to allocate memory", kFn);
      ok = false;
    } else if (frameSize == 0 || pAudioTempStorage == nullptr ||
               !pAudioTempStorage->PutObject(silence.get(), frameSize, &audioId)) {
      LogError("%s unable to put audio object", kFn);
      ok = false;
    }
  }
  if (ok) {
    TMP4VideoFrameInfo& frozen = VideoFrames[r];
    frozen.effect = uint32_t(TMP4VideoFrameEffect::FreezeFrame);
    frozen.duration = C(1);
    TMP4VideoFrameInfo copy = frozen;
    // A copy must not count as a key frame, or a search for a decoding start would stop at it
    // instead of at a real one.
    copy.keyframe = 0;
    copy.temp_storage_id = int32_t(videoId);
    std::vector<TMP4VideoFrameInfo> copies;
    copies.reserve(n - 1);
    for (uint32_t k = 1; k < n; ++k) {
      copy.time = frozen.time + C(k);
      copy.duration = C(k + 1) - C(k);
      copies.push_back(copy);
    }
    LogInfoV("%s 10 %d", kFn, int(n - 1));
    VideoFrames.insert(VideoFrames.begin() + ptrdiff_t(r) + 1, copies.begin(), copies.end());
    // The copies fill r + 1 to r + n - 1 and already have their times, so the first record to move
    // is r + n.
    Rechain(VideoFrames, r + n);
    if (a != kNone) {
      // The silent records take over the duration of record a, the same one used to work out how
      // many are needed.
      TMP4AudioFrameInfo s = AudioFrames[a];
      s.temp_storage_id = int32_t(audioId);
      AudioFrames.insert(AudioFrames.begin() + ptrdiff_t(a) + 1, size_t(silentFrames), s);
      Rechain(AudioFrames, a + 1);
      LogInfoV("%s 12 %d", kFn, int(AudioFrames.size()));
    }
    bCanUseDirectSaveAs = false;
  }
  RenumberVisibleFrames();
  ui64DurationMs = GetMovieDurationFromSamples();
  // Objects that start on the frozen frame stay there; later ones move by the number of frames
  // added.
  if (ok) RightShiftObjects(MovieObjects, f + 1, ui32VisibleFramesNumber - n0);
  TidyUpObjects(MovieObjects);
  return FinishEdit(kFn, ok, f < ui32VisibleFramesNumber ? f : f - 1);
}

bool TQelPlayerBase::RepeatFrames(uint32_t first, uint32_t last) {
  static const char* const kFn = "TQelPlayerBase::RepeatFrames";
  LogInfo("%s %d-%d", kFn, int(first), int(last));
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  if (!CheckEditFrames(kFn, first, last)) return false;
  const uint32_t r0 = VisibleFrameIndexToRealFrameIndex(first), r1 = VisibleFrameIndexToRealFrameIndex(last);
  const uint64_t count = uint64_t(r1) - r0 + 1;
  if (double(VideoFrames.size()) + 2.0 * double(count) >= double(kNone)) {
    LogError("%s too many frames", kFn);
    return false;
  }
  Stop();
  StopCaching();
  // When no key frame exists the final decrement takes k from 0 to all ones, so a missing key
  // frame can be told apart from one at record 0.
  uint32_t k = r0 + 1;
  while (k-- > 0 && !VideoFrames[k].keyframe) {
  }
  if (k == kNone) {
    LogError("%s unable to find a keyframe", kFn);
    return FinishEdit(kFn, false, first);
  }
  LogInfo("%s keyframe at %d", kFn, int(k));
  // The lead-in lets the decoder reach the repeated range from its key frame; it is never shown.
  std::vector<TMP4VideoFrameInfo> leadIn(VideoFrames.begin() + k, VideoFrames.begin() + r0);
  for (TMP4VideoFrameInfo& rec : leadIn) Hide(rec, 0);
  std::vector<TMP4VideoFrameInfo> block(VideoFrames.begin() + r0, VideoFrames.begin() + r1 + 1);
  // Only the copies are marked as repeated; the original records keep their effect.
  for (TMP4VideoFrameInfo& rec : block) rec.effect = uint32_t(TMP4VideoFrameEffect::RepeatFrames);
  VideoFrames.insert(VideoFrames.begin() + r1 + 1, block.begin(), block.end());
  if (i32AudioTrackId != -1 && !AudioFrames.empty()) {
    uint32_t aS = FindAudioSampleBySampleTime(VideoToAudioTime(VideoFrames[r0].time));
    // One unit is taken off the end so that a record starting exactly where the range ends is not
    // copied.
    uint32_t aE = FindAudioSampleBySampleTime(VideoToAudioTime(End(VideoFrames[r1]) - 1));
    // Sound that ends inside the range is copied up to its last record; sound that ends before it, not at all.
    if (aS != kNone && aE == kNone) aE = uint32_t(AudioFrames.size() - 1);
    LogInfo("%s audio start %d and end %d", kFn, int(aS), int(aE));
    if (aS != kNone && aS <= aE) {
      std::vector<TMP4AudioFrameInfo> copy(AudioFrames.begin() + aS, AudioFrames.begin() + aE + 1);
      AudioFrames.insert(AudioFrames.begin() + aE + 1, copy.begin(), copy.end());
      Rechain(AudioFrames, aE + 1);
      // Whole audio records are copied, so the copied sound can begin before the range's first
      // picture and end after its last. ldiff and rdiff measure these two overhangs in video
      // units; their sum is how much longer the copied sound is than the pictures.
      const int64_t ldiff = int64_t(VideoFrames[r0].time) - int64_t(AudioToVideoTime(AudioFrames[aS].time));
      const int64_t rdiff = int64_t(AudioToVideoTime(End(AudioFrames[aE]))) - int64_t(End(VideoFrames[r1]));
      LogInfo("%s ldiff %I64d rdiff %I64d", kFn, ldiff, rdiff);
      // The last original picture is held until its sound ends, and the first repeated picture
      // covers the early start of the copied sound. If the overhangs are 500 at the end and 300 at
      // the start, they grow by 500 and 300.
      VideoFrames[r1].duration += uint64_t(std::max<int64_t>(rdiff, 0));
      VideoFrames[r1 + 1].duration += uint64_t(std::max<int64_t>(ldiff, 0));
    }
  }
  // The lead-in goes in last because r1 + 1 had to name the first repeated picture above. The
  // final order is the original range, the hidden lead-in, then the repeated range.
  VideoFrames.insert(VideoFrames.begin() + r1 + 1, leadIn.begin(), leadIn.end());
  for (size_t i = r1 + 1; i < VideoFrames.size(); ++i)
    VideoFrames[i].time = VideoFrames[i - 1].time + VideoFrames[i - 1].duration;
  RenumberVisibleFrames();
  // Objects inside the range stay with its first showing and are not duplicated; those after it
  // move by the length of the range.
  RightShiftObjects(MovieObjects, last + 1, last - first + 1);
  TidyUpObjects(MovieObjects);
  return FinishEdit(kFn, true, first);
}

bool TQelPlayerBase::SetFrameEffect(uint32_t f, TMP4VideoFrameEffect eEffect) {
  static const char* const kFn = "TQelPlayerBase::SetFrameEffect";
  LogInfoV("%s %d", kFn, int(f));
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  if (f >= ui32VisibleFramesNumber) {
    LogError("%s invalid visible index >= total %d", kFn, int(ui32VisibleFramesNumber));
    return false;
  }
  const uint32_t r = VisibleFrameIndexToRealFrameIndex(f);
  LogInfoV("%s translated index %d", kFn, int(r));
  if (r >= VideoFrames.size()) {
    LogError("%s invalid real frame index >= total %d", kFn, int(VideoFrames.size()));
    return false;
  }
  // Only a mark on the record changes, not its time or number, so playback keeps running and
  // FinishEdit is not needed.
  VideoFrames[r].effect = uint32_t(eEffect);
  LogInfoV("%s exit", kFn);
  return true;
}
