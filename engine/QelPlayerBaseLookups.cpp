// Lookups over the two sample maps: by position, visible frame number and time.
#include <stdexcept>

#include "engine/QelPlayerBase.h"
#include "foundation/log/LogClient.h"

namespace {

// Marks "no record" in the lookups that return an index. The logs cast it to int, so a failed
// search prints as -1.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Half-open interval test: a record at 100 lasting 50 covers 100 to 149, and 150 belongs to the
// next one. A record of zero duration covers no time at all.
template <class R>
bool Contains(const R& r, uint64_t t) {
  return r.time <= t && t < r.time + r.duration;
}

}  // namespace

// Rounds down, so a round trip can land earlier: with a scale of 90000, 3003 becomes 33 ms, and 33
// ms turns back into 2970. A zero scale yields 0 instead of a division by zero.
uint64_t TQelPlayerBase::VideoTrackTimeToMs(uint64_t t) const {
  return ui32VideoTimeScale ? t * 1000 / ui32VideoTimeScale : 0;
}

uint64_t TQelPlayerBase::AudioTrackTimeToMs(uint64_t t) const {
  return ui32AudioTimeScale ? t * 1000 / ui32AudioTimeScale : 0;
}

uint64_t TQelPlayerBase::VideoFrameTimeFromMs(uint64_t ms) const { return ms * ui32VideoTimeScale / 1000; }

// Scans from the front and returns the position in VideoFrames of the first record covering t, or
// kNone. Zero-duration records never match, which is how invisible records that satisfy
// SampleTimesFault are passed over.
uint32_t TQelPlayerBase::FindVideoSampleBySampleTime(uint64_t t) const {
  static const char* const kFn = "TQelPlayerBase::FindVideoSampleBySampleTime";
  if (LogGetLevel() == 2) {
    // The empty check is needed because back() on an empty vector is undefined.
    uint64_t end = VideoFrames.empty() ? 0 : VideoFrames.back().time + VideoFrames.back().duration;
    LogInfoV("%s sampple time %I64d, total length %I64d", kFn, (long long)t, (long long)end);
  }
  uint32_t result = kNone;
  for (size_t i = 0; i < VideoFrames.size(); ++i) {
    if (Contains(VideoFrames[i], t)) {
      result = uint32_t(i);
      break;
    }
  }
  if (LogGetLevel() == 2) LogInfoV("%s exit %d", kFn, int(result));
  return result;
}

// Here t is already in video track units and goes through unscaled; the Ms variant below scales
// first. Both return a position in VideoFrames, not a visible frame number.
uint32_t TQelPlayerBase::FindVideoSampleIndexByTime(uint64_t t) const {
  static const char* const kFn = "TQelPlayerBase::FindVideoSampleIndexByTime";
  LogInfoV("%s time_ms %I64d", kFn, (long long)t);
  uint32_t r = FindVideoSampleBySampleTime(t);
  LogInfoV("%s exit with %d", kFn, int(r));
  return r;
}

uint32_t TQelPlayerBase::FindVideoSampleIndexByTimeMs(uint64_t ms) const {
  static const char* const kFn = "TQelPlayerBase::FindVideoSampleIndexByTimeMs";
  LogInfoV("%s time_ms %I64d", kFn, (long long)ms);
  uint32_t r = FindVideoSampleBySampleTime(ms * ui32VideoTimeScale / 1000);
  LogInfoV("%s exit with %d", kFn, int(r));
  return r;
}

// Walks forward from position start while the records still cover t, and returns the visible
// number of the first visible one. The walk ends at the first record not covering t, so a later
// frame is not picked up.
uint32_t TQelPlayerBase::FindVisibleVideoSampleIndexAfterInvisibleByTime(uint64_t t, uint32_t start) const {
  static const char* const kFn = "TQelPlayerBase::FindVisibleVideoSampleIndexAfterInvisibleByTime";
  for (size_t i = start; i < VideoFrames.size() && Contains(VideoFrames[i], t); ++i) {
    if (VideoFrames[i].visible_frame_index != QEL_FRAME_UI32_IS_INVISIBLE) {
      LogInfoV("%s found visible frame %d", kFn, int(VideoFrames[i].visible_frame_index));
      return VideoFrames[i].visible_frame_index;
    }
  }
  return kNone;
}

// Turns a time into a visible frame number, unlike FindVideoSampleBySampleTime, which gives a
// position. A miss is thrown as std::runtime_error rather than returned as kNone, so callers must
// be ready for the exception.
uint32_t TQelPlayerBase::FindVisibleVideoSampleIndexByTime(uint64_t t) const {
  static const char* const kFn = "TQelPlayerBase::FindVisibleVideoSampleIndexByTime";
  uint32_t pos = FindVideoSampleBySampleTime(t);
  LogInfoV("%s found %d total %d frames", kFn, int(pos), int(VideoFrames.size()));
  if (pos != kNone) {
    if (VideoFrames[pos].visible_frame_index != QEL_FRAME_UI32_IS_INVISIBLE) return VideoFrames[pos].visible_frame_index;
    LogInfoV("%s frame invisible", kFn);
    uint32_t v = FindVisibleVideoSampleIndexAfterInvisibleByTime(t, pos);
    if (v != kNone) return v;
  }
  LogError("%s Invalid visible frame index for time %I64d frame %d", kFn, (long long)t, int(pos));
  throw std::runtime_error("Invalid visible frame index");
}

uint32_t TQelPlayerBase::FindVisibleVideoSampleIndexByTimeMs(uint64_t ms) const {
  static const char* const kFn = "TQelPlayerBase::FindVisibleVideoSampleIndexByTimeMs";
  const uint64_t t = VideoFrameTimeFromMs(ms);
  uint32_t pos = FindVideoSampleBySampleTime(t);
  LogInfoV("%s found %d total %d frames", kFn, int(pos), int(VideoFrames.size()));
  if (pos != kNone) {
    if (VideoFrames[pos].visible_frame_index != QEL_FRAME_UI32_IS_INVISIBLE) return VideoFrames[pos].visible_frame_index;
    LogInfoV("%s frame invisible", kFn);
    uint32_t v = FindVisibleVideoSampleIndexAfterInvisibleByTime(VideoFrameTimeFromMs(ms), pos);
    if (v != kNone) return v;
  }
  LogError("%s Invalid visible frame index for time %I64d frame %d", kFn, (long long)ms, int(pos));
  throw std::runtime_error("Invalid visible frame index");
}

// Binary search that also tests both ends in each round. It returns a position in AudioFrames, or
// kNone when there is no audio or no record covers t.
uint32_t TQelPlayerBase::FindAudioSampleBySampleTime(uint64_t t) const {
  static const char* const kFn = "TQelPlayerBase::FindAudioSampleBySampleTime";
  LogInfoV("%s sample_time %I64d", kFn, (long long)t);
  if (AudioFrames.empty()) return kNone;
  size_t left = 0, right = AudioFrames.size() - 1;
  for (;;) {
    if (Contains(AudioFrames[left], t)) return uint32_t(left);
    if (Contains(AudioFrames[right], t)) return uint32_t(right);
    if (right - left <= 1) break;
    size_t mid = (left + right) / 2;
    if (Contains(AudioFrames[mid], t)) return uint32_t(mid);
    // Equality gets here only for a zero-duration record, since a longer one starting at t has
    // already matched.
    if (t <= AudioFrames[mid].time)
      right = mid;
    else
      left = mid;
  }
  LogWarning("%s stRight - stLeft <= 1", kFn);
  LogInfoV("%s and after binary search total frames %d", kFn, int(AudioFrames.size()));
  // Catches what the halving misses. With records 0+10, 10+0, 10+10, 20+10 and t = 10, the middle
  // is position 1, the search moves left and runs out, and this pass finds position 2.
  for (size_t i = 0; i < AudioFrames.size(); ++i)
    if (Contains(AudioFrames[i], t)) return uint32_t(i);
  return kNone;
}

// Maps a visible number to a position in VideoFrames by binary search, which relies on visible
// numbers rising with position. The result is 0 for an unknown number as well as for an empty
// list, so 0 alone does not prove a match.
uint32_t TQelPlayerBase::VisibleFrameIndexToRealFrameIndex(uint32_t v) const {
  static const char* const kFn = "TQelPlayerBase::VisibleFrameIndexToRealFrameIndex";
  LogInfoV("%s ui32VisibleFrameIndex %d, total frames %d", kFn, int(v), int(VideoFrames.size()));
  if (VideoFrames.empty()) return 0;
  size_t left = 0, right = VideoFrames.size() - 1;
  const char* warning = nullptr;
  for (;;) {
    if (VideoFrames[left].visible_frame_index == v) return uint32_t(left);
    if (VideoFrames[right].visible_frame_index == v) return uint32_t(right);
    if (right - left <= 1) {
      warning = "%s stRight - stLeft <= 1";
      break;
    }
    size_t mid = (left + right) / 2;
    if (VideoFrames[mid].visible_frame_index == QEL_FRAME_UI32_IS_INVISIBLE) {
      // An invisible record has no number to compare, so look for a visible neighbour, first
      // towards left and then towards right. Reaching either end means nothing visible lies
      // strictly between them, and halving cannot go on.
      size_t cur = mid;
      while (cur > left && VideoFrames[cur].visible_frame_index == QEL_FRAME_UI32_IS_INVISIBLE) --cur;
      if (cur == left) {
        cur = mid;
        while (cur < right && VideoFrames[cur].visible_frame_index == QEL_FRAME_UI32_IS_INVISIBLE) ++cur;
        if (cur == right) {
          warning = "%s stCurrent == stRight";
          break;
        }
      }
      // The replacement lies strictly between left and right, so the range still shrinks in this
      // round.
      mid = cur;
      if (VideoFrames[mid].visible_frame_index == QEL_FRAME_UI32_IS_INVISIBLE) {
        warning = "%s visible_frame_index == QEL_FRAME_UI32_IS_INVISIBLE";
        break;
      }
    }
    const uint32_t mv = VideoFrames[mid].visible_frame_index;
    if (mv == v) return uint32_t(mid);
    if (mv < v)
      left = mid;
    else
      right = mid;
  }
  LogWarning(warning, kFn);
  LogInfoV("%s and after binary search total frames %d", kFn, int(VideoFrames.size()));
  for (size_t i = 0; i < VideoFrames.size(); ++i)
    if (VideoFrames[i].visible_frame_index == v) return uint32_t(i);
  return 0;
}

// The result is in milliseconds. With video present, an unknown frame number resolves to position
// 0 and gives the time of the first record.
uint64_t TQelPlayerBase::SeekPositionTimeMs(uint32_t frame) const {
  if (!VideoFrames.empty()) return VideoTrackTimeToMs(VideoFrames[VisibleFrameIndexToRealFrameIndex(frame)].time);
  // Without video the number can only name an audio record.
  if (frame < AudioFrames.size()) return AudioTrackTimeToMs(AudioFrames[frame].time);
  return 0;
}

// Closes gaps in the numbering after the list has changed: 5, invisible, 9 becomes 0, invisible,
// 1, with a count of 2. GetVideoFramesInfo depends on this numbering from 0 without gaps.
void TQelPlayerBase::RenumberVisibleFrames() {
  uint32_t next = 0;
  for (TMP4VideoFrameInfo& r : VideoFrames)
    if (r.visible_frame_index != QEL_FRAME_UI32_IS_INVISIBLE) r.visible_frame_index = next++;
  ui32VisibleFramesNumber = next;
}

void TQelPlayerBase::GetVideoFrameInfo(uint32_t v, TMP4VideoFrameInfo* pInfo) const {
  if (pInfo == nullptr) return;
  uint32_t pos = VisibleFrameIndexToRealFrameIndex(v);
  // Fails only for an empty list, leaving *pInfo untouched; an unknown number copies the first
  // record.
  if (pos < VideoFrames.size()) *pInfo = VideoFrames[pos];
}

uint32_t TQelPlayerBase::GetVideoFramesInfo(TMP4VideoFrameInfo* pInfos, uint32_t count) const {
  static const char* const kFn = "TQelPlayerBase::GetVideoFramesInfo";
  uint32_t copied = 0;
  if (pInfos != nullptr) {
    for (size_t i = 0; i < VideoFrames.size() && copied < count; ++i) {
      const TMP4VideoFrameInfo& r = VideoFrames[i];
      if (r.visible_frame_index == QEL_FRAME_UI32_IS_INVISIBLE) continue;
      // copied is both the number of records written and the visible number expected next, so a
      // gap or a start other than 0 ends the copy. The records written before it stay valid and
      // are counted.
      if (r.visible_frame_index != copied) {
        LogError("%s invalid visible frames sequence detected, %d frame has visible index %d but should be %d", kFn,
                 int(i), int(r.visible_frame_index), int(copied));
        break;
      }
      pInfos[copied++] = r;
    }
  }
  LogInfoV("%s exit with %d", kFn, int(copied));
  return copied;
}

void TQelPlayerBase::ShowInternalProblemMessage() {
  // The message box of this platform never blocks: it is logged and counted.
  std::u16string text = u"Qel Editor has found a problem ";
  text += u"1";
  text += u".\r\nPlease report to the developer and give him the MP4 file.";
  MessageBoxW(nullptr, text.c_str(), u"Qel Internal Problem", MB_OK | MB_ICONERROR);
}

// Returns null when both lists are consistent, otherwise a log format whose %s takes the caller's
// name. It stops at the first fault, with video checked before audio.
const char* TQelPlayerBase::SampleTimesFault(const std::vector<TMP4VideoFrameInfo>& Video,
                                             const std::vector<TMP4AudioFrameInfo>& Audio) {
  if (!Video.empty()) {
    const uint64_t end = Video.back().time + Video.back().duration;
    bool haveVisible = false;
    uint32_t lastVisible = 0;
    for (size_t i = 0; i < Video.size(); ++i) {
      const TMP4VideoFrameInfo& r = Video[i];
      // Also rejects a list ending in a zero-duration record, because that record starts exactly
      // at end. The last video record must therefore have a length.
      if (!(r.time < end)) return "%s 1 v";
      // Records must join without gap or overlap: after 100+50 the next must start at 150. The
      // first may start at any time.
      if (i > 0 && r.time != Video[i - 1].time + Video[i - 1].duration) return "%s 2 v";
      if (r.visible_frame_index == QEL_FRAME_UI32_IS_INVISIBLE) {
        if (r.duration != 0) return "%s 4 v";
      } else {
        // Visible numbers must rise by one across invisible records, but may begin at any value.
        if (haveVisible && r.visible_frame_index != lastVisible + 1) return "%s 3 v";
        haveVisible = true;
        lastVisible = r.visible_frame_index;
      }
    }
  }
  if (!Audio.empty()) {
    const uint64_t end = Audio.back().time + Audio.back().duration;
    for (size_t i = 0; i < Audio.size(); ++i) {
      const TMP4AudioFrameInfo& r = Audio[i];
      if (!(r.time < end)) return "%s 3 a";
      if (i > 0 && r.time != Audio[i - 1].time + Audio[i - 1].duration) return "%s 4 a";
    }
  }
  return nullptr;
}

bool TQelPlayerBase::CheckSampleTimes() const {
  static const char* const kFn = "TQelPlayerBase::CheckSampleTimes";
  if (const char* code = SampleTimesFault(VideoFrames, AudioFrames)) {
    // The returned code is itself the format string, so each one must hold exactly one %s.
    LogError(code, kFn);
    ShowInternalProblemMessage();
    return false;
  }
  return true;
}

// Gives the end time of the last visible frame, not a sum of durations, so a late first record
// counts towards it. Invisible records at the tail are skipped, and a list with no visible frame
// gives 0.
uint64_t TQelPlayerBase::CalculateVideoTrackDuration() const {
  for (size_t i = VideoFrames.size(); i-- > 0;)
    if (VideoFrames[i].visible_frame_index != QEL_FRAME_UI32_IS_INVISIBLE)
      return VideoFrames[i].time + VideoFrames[i].duration;
  return 0;
}

uint64_t TQelPlayerBase::CalculateVideoTrackDurationMs() const { return VideoTrackTimeToMs(CalculateVideoTrackDuration()); }

uint64_t TQelPlayerBase::CalculateAudioTrackDuration() const {
  return AudioFrames.empty() ? 0 : AudioFrames.back().time + AudioFrames.back().duration;
}

uint64_t TQelPlayerBase::CalculateAudioTrackDurationMs() const { return AudioTrackTimeToMs(CalculateAudioTrackDuration()); }

// Measures distances between keyframes in records, invisible ones included. A run is entered only
// when the next keyframe closes it: with keyframes at 0, 3 and 8 in ten records, the minimum is 3
// and the maximum 5, and the last two records are not entered.
void TQelPlayerBase::GetMinMaxGOPLength(uint32_t& ui32Min, uint32_t& ui32Max) const {
  ui32Min = kNone;
  ui32Max = 0;
  uint32_t run = 0;
  for (size_t i = 0; i < VideoFrames.size(); ++i) {
    if (VideoFrames[i].keyframe && i != 0) {
      if (run < ui32Min) ui32Min = run;
      if (run > ui32Max) ui32Max = run;
      run = 0;
    }
    ++run;
  }
  // No run was closed, as with an empty list or a single keyframe at the start, so both results
  // are 0.
  if (ui32Min == kNone) ui32Min = 0;
}
