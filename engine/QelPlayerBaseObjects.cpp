// Movie objects of the player: inserting, finding, removing and refreshing them, drawing image objects
// and overlays into prepared frames, and mixing audio-track objects into decoded audio.
#include <algorithm>
#include <mutex>

#include "engine/QelPlayerBase.h"
#include "engine/playback/QelVideoPlayer.h"
#include "engine/render/VideoRenderer.h"
#include "foundation/cpu/CpuFeatures.h"
#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"

namespace {

using TExclusive = std::unique_lock<std::shared_mutex>;
using TShared = std::shared_lock<std::shared_mutex>;

}  // namespace

// Turns a visible frame number into an index into VideoFrames. The result is confirmed by
// comparing the record's own visible_frame_index with v, so a mapping that lands on a different
// record counts as not found. The last test can fail after r has been written, so callers may use
// r only when true is returned.
bool TQelPlayerBase::RecordOfVisibleFrame(uint32_t v, uint32_t& r) const {
  if (v >= ui32VisibleFramesNumber || VideoFrames.empty()) return false;
  r = VisibleFrameIndexToRealFrameIndex(v);
  return r < VideoFrames.size() && VideoFrames[r].visible_frame_index == v;
}

// Converts a time in video ticks to audio ticks, rounding down, and looks up the audio record
// there. With a video scale of 600 and an audio scale of 48000, t = 3000 becomes 3000 * 48000 /
// 600 = 240000. The result 0xFFFFFFFF stands for no record, and callers must test for it before
// using it as an index.
uint32_t TQelPlayerBase::AudioRecordAtVideoTime(uint64_t t) const {
  if (ui32VideoTimeScale == 0) return 0xFFFFFFFFu;
  // The product of a 64-bit time and a 32-bit scale can need more than 64 bits, so it is formed in
  // 128 bits and checked before it is narrowed.
  const unsigned __int128 audio = (unsigned __int128)t * ui32AudioTimeScale / ui32VideoTimeScale;
  if (audio > UINT64_MAX) return 0xFFFFFFFFu;
  return FindAudioSampleBySampleTime(uint64_t(audio));
}

// ---- inserting and finding

bool TQelPlayerBase::InsertObject(const char* fn, TQelMovieObject* pObject, bool bImageOrTrack, bool bSeekBack) {
  if (pObject == nullptr) {
    LogError("%s object is null.", fn);
    return false;
  }
  if (bImageOrTrack)
    LogInfo("%s %d %d", fn, int(pObject->ui32FirstFrame), int(pObject->ui32LengthInFrames));
  else
    LogInfo("%s %d", fn, int(pObject->ui32FirstFrame));
  // The player lock is held from the range check to the final seek, so the frame count that was
  // checked and the list that is changed belong together.
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  // Widened to 64 bits so that first plus length cannot wrap around and pass the check.
  const uint64_t n = ui32VisibleFramesNumber, first = pObject->ui32FirstFrame;
  // Images and tracks may end exactly at the last frame: with 100 frames, first 90 and length 10
  // passes, length 11 does not. A marker has no length to check, so its first frame must exist,
  // and 100 is refused.
  const bool bInside = bImageOrTrack ? first <= n && first + pObject->ui32LengthInFrames <= n : first < n;
  if (!bInside) {
    LogError("%s frames are invalid.", fn);
    return false;
  }
  StopCaching();
  uint32_t frame = 0xFFFFFFFFu;
  // The current frame is remembered by its visible number, which is what the Seek at the end
  // takes. A record index outside the table leaves 0xFFFFFFFF, and then no seek by frame follows.
  if (bSeekBack && pQelVideoPlayer != nullptr) {
    const uint32_t r = pQelVideoPlayer->GetCurrentFrameIndex();
    if (r < VideoFrames.size()) frame = VideoFrames[r].visible_frame_index;
  }
  const uint64_t ms = GetPlayPosition();
  // The id is written into the caller's object before the copy is made, so the caller learns it
  // and the stored copy carries the same one.
  pObject->ui32ObjectId = ui32UsedObjectId++;
  {
    // Drawing and mixing walk the list under the shared side of this lock, so the exclusive side
    // is held just for the push_back. Growing the vector may move its elements, which ends the
    // life of pointers obtained earlier from GetMovieObject or GetMovieObjectById.
    TExclusive change(MovieObjectsAccess);
    MovieObjects.push_back(*pObject);
  }
  // Must come after the block above: CheckMovieObjectsCache takes the same shared_mutex
  // exclusively, and a thread that already held it would block itself.
  CheckMovieObjectsCache();
  // Images and audio tracks change what has to be saved, while a marker leaves the flag as it was.
  if (bImageOrTrack) bCanUseDirectSaveAs = false;
  // With a video player the position is restored by frame number. With only an audio player it is
  // restored by the milliseconds read before the insertion.
  if (bSeekBack) {
    if (pQelVideoPlayer != nullptr && frame != 0xFFFFFFFFu)
      Seek(UINT64_MAX, frame);
    else if (pQelVideoPlayer == nullptr && pQelAudioPlayer != nullptr)
      Seek(ms, 0xFFFFFFFFu);
  }
  LogInfo("%s exit", fn);
  return true;
}

bool TQelPlayerBase::InsertImage(TQelMovieObject* pObject) {
  return InsertObject("TQelPlayerBase::InsertImage", pObject, true, false);
}

// Passing false for bImageOrTrack selects the marker rule: the length is ignored, and
// bCanUseDirectSaveAs keeps its value.
bool TQelPlayerBase::InsertMarker(TQelMovieObject* pObject) {
  return InsertObject("TQelPlayerBase::InsertMarker", pObject, false, false);
}

// The one kind of insertion here that seeks back to the position held before it.
bool TQelPlayerBase::InsertAudioTrack(TQelMovieObject* pObject) {
  return InsertObject("TQelPlayerBase::InsertAudioTrack", pObject, true, true);
}

int TQelPlayerBase::GetMovieObjectsCount(TQelMovieObjectTypes eType) const {
  const int n = int(std::count_if(MovieObjects.begin(), MovieObjects.end(),
                                  [eType](const TQelMovieObject& o) { return o.ObjectType == eType; }));
  LogInfoV("%s exit %d", "TQelPlayerBase::GetMovieObjectsCount", n);
  return n;
}

// The index counts objects of the given type, not list positions: in a list of image, marker,
// image, index 1 of the image type is the third element. A negative or too large index gives null.
// The pointer leads into the vector itself, so it must not be kept across an insertion or removal.
TQelMovieObject* TQelPlayerBase::GetMovieObject(TQelMovieObjectTypes eType, int iIndex) {
  TQelMovieObject* found = nullptr;
  int seen = 0;
  for (TQelMovieObject& o : MovieObjects) {
    if (o.ObjectType != eType) continue;
    if (seen++ == iIndex) {
      found = &o;
      break;
    }
  }
  LogInfoV("%s exit %p", "TQelPlayerBase::GetMovieObject", static_cast<void*>(found));
  return found;
}

// Unlike the index taken by GetMovieObject, the id stays the same when other objects are removed.
// The returned pointer still leads into the vector and does not outlast a change of the list.
TQelMovieObject* TQelPlayerBase::GetMovieObjectById(uint32_t id) {
  TQelMovieObject* found = nullptr;
  for (TQelMovieObject& o : MovieObjects)
    if (o.ui32ObjectId == id) {
      found = &o;
      break;
    }
  LogInfoV("%s exit %p", "TQelPlayerBase::GetMovieObjectById", static_cast<void*>(found));
  return found;
}

bool TQelPlayerBase::RemoveMovieObjectById(uint32_t id) {
  static const char* const kFn = "TQelPlayerBase::RemoveMovieObjectById";
  LogInfo("%s %d", kFn, int(id));
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  // The search needs no exclusive lock, because changes to the list are made under the player lock
  // held here. Drawing and mixing are held up just for the erase.
  auto it = std::find_if(MovieObjects.begin(), MovieObjects.end(),
                         [id](const TQelMovieObject& o) { return o.ui32ObjectId == id; });
  const bool found = it != MovieObjects.end();
  if (found) {
    {
      TExclusive change(MovieObjectsAccess);
      MovieObjects.erase(it);
    }
    CheckMovieObjectsCache();
    // Removal clears the flag for whatever type the object had, markers included, which differs
    // from insertion.
    bCanUseDirectSaveAs = false;
  }
  LogInfo("%s exit with %d", kFn, int(found));
  return found;
}

// Loads the object's element anew even when one is cached, and swaps it in under the exclusive
// lock. The slow loading happens under the player lock alone, so drawing and mixing can go on with
// the old element meanwhile. An id that is not in the list changes nothing.
void TQelPlayerBase::RefreshObjectInCache(uint32_t id) {
  static const char* const kFn = "TMovieObjectsCache::Refresh";
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  for (const TQelMovieObject& o : MovieObjects) {
    if (o.ui32ObjectId != id) continue;
    if (MovieObjectsCache.Contains(id))
      LogInfo("%s the object %d id %d is in the cache: remove and cache it again", kFn, int(o.ObjectType), int(id));
    else
      LogInfo("%s the object %d id %d is in NOT the cache -> cache it", kFn, int(o.ObjectType), int(id));
    // Loaded before the change; the old element is released after it.
    auto element = TMovieObjectsCache::LoadElement(o);
    std::unique_ptr<TMovieObjectsCacheElement> old;
    {
      TExclusive change(MovieObjectsAccess);
      old = MovieObjectsCache.Store(id, std::move(element));
    }
    return;
  }
}

void TQelPlayerBase::RefreshAllObjectsInCache() {
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  std::vector<uint32_t> ids;
  for (const TQelMovieObject& o : MovieObjects) ids.push_back(o.ui32ObjectId);
  // Each call enters the player lock again, which a critical section allows to the thread that
  // owns it.
  for (uint32_t id : ids) RefreshObjectInCache(id);
}

// Loads elements for listed objects that have none yet, first into a local list and then into the
// cache in one short exclusive step. The caller may hold the player lock but must not hold
// MovieObjectsAccess.
void TQelPlayerBase::CheckMovieObjectsCache() {
  static const char* const kFn = "TMovieObjectsCache::CheckObject";
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  // Everything that changes the list or the cache holds the player lock, so both can be read here.
  std::vector<std::pair<uint32_t, std::unique_ptr<TMovieObjectsCacheElement>>> loaded;
  for (const TQelMovieObject& o : MovieObjects) {
    if (MovieObjectsCache.Contains(o.ui32ObjectId)) continue;
    // Two list entries with the same id share one element, so it is loaded once.
    if (std::any_of(loaded.begin(), loaded.end(), [&o](const auto& e) { return e.first == o.ui32ObjectId; })) continue;
    LogInfo("%s the object %d id %d is not in the cache -> cache it", kFn, int(o.ObjectType), int(o.ui32ObjectId));
    loaded.emplace_back(o.ui32ObjectId, TMovieObjectsCache::LoadElement(o));
  }
  // With nothing to add, the exclusive lock is not requested, and no drawing or mixing pass has to
  // be waited for.
  if (loaded.empty()) return;
  TExclusive change(MovieObjectsAccess);
  for (auto& e : loaded) MovieObjectsCache.Store(e.first, std::move(e.second));
}

bool TQelPlayerBase::CopyMovieObjectDataToFolder(TQelMovieObject* pObject, const char16_t* pFolder) {
  static const char* const kFn = "TQelPlayerBase::CopyMovieObjectDataToFolder";
  LogInfo("%s", kFn);
  // The null tests come first in the chain, so the object is not touched when either pointer is
  // missing, and the call reports false.
  const bool ok = pObject != nullptr && pFolder != nullptr && pObject->CopyDataToFolder(pFolder);
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}

void TQelPlayerBase::EnableMovieObjectsForPlayback(bool bEnable) {
  LogInfo("%s %d", "TQelPlayerBase::EnableMovieObjectsForPlayback", int(bEnable));
  // Atomic, because the drawing callback and FindAndMixAudioTracks read it without taking the
  // player lock. They read it once at their start, so a pass already running finishes under the
  // old setting.
  bMovieObjectsForPlaybackEnabled.store(bEnable);
}

// ---- drawing

bool TQelPlayerBase::RendererDrawObjectsCallback(uint32_t r, TVideoRenderer* pRenderer, bool bWindowPass) {
  // The switch turns off overlays as well as movie objects, since the return comes before both.
  // True is returned although nothing was drawn.
  if (pRenderer == nullptr || !bMovieObjectsForPlaybackEnabled.load()) return true;
  // Movie objects belong to the movie pass, and the window pass draws window overlays only.
  if (!bWindowPass) {
    // Held through selection and drawing, because the selected pointers lead into MovieObjects and
    // the elements into the cache.
    TShared pass(MovieObjectsAccess);
    const uint32_t v = r < VideoFrames.size() ? VideoFrames[r].visible_frame_index : QEL_FRAME_UI32_IS_INVISIBLE;
    if (v != QEL_FRAME_UI32_IS_INVISIBLE) {
      std::vector<const TQelMovieObject*> selected;
      for (const TQelMovieObject& o : MovieObjects) {
        const uint64_t first = o.ui32FirstFrame, end = first + o.ui32LengthInFrames;
        // The end is exclusive: first 10 and length 5 covers frames 10 to 14. Length 0 means
        // open-ended, so the object shows from its first frame onwards.
        if (o.bVisible && first <= v && (o.ui32LengthInFrames == 0 || v < end)) selected.push_back(&o);
      }
      // Equal depths keep their list order.
      std::stable_sort(selected.begin(), selected.end(), [](const TQelMovieObject* a, const TQelMovieObject* b) {
        return TQelMovieObject::CompareDepth(*a, *b);
      });
      for (const TQelMovieObject* o : selected) {
        TMovieObjectsCacheElement* e = MovieObjectsCache.Find(o->ui32ObjectId);
        // Elements of type 1 are drawn here, while mixing uses those of type 2. An object without
        // a cached element is skipped for this frame.
        if (e == nullptr || e->ui32ElementType != 1) continue;
        const uint8_t alpha = o->GetImageAlpha(v);
        if (o->Image.ui32FramesNumber != 0) {
          const uint64_t total = e->GetAnimationDurationMs();
          uint32_t firstRecord = 0;
          // The duration serves as a divisor below, so an animation of 0 ms is skipped. The first
          // frame's record is needed to know when the animation began.
          if (total == 0 || !RecordOfVisibleFrame(o->ui32FirstFrame, firstRecord)) continue;
          const uint64_t t = VideoFrames[r].time, t0 = VideoFrames[firstRecord].time;
          // Milliseconds since the object's first frame. With a scale of 600, t0 = 600 and t =
          // 1500 give 900 * 1000 / 600 = 1500 ms; an animation of 1000 ms then repeats and is at
          // 500 ms. A time before t0 counts as 0, because the unsigned difference would wrap.
          const uint64_t elapsed = ui32VideoTimeScale == 0 || t < t0 ? 0 : (t - t0) * 1000 / ui32VideoTimeScale;
          const uint8_t* picture = e->GetAnimationFrame(e->GetAnimationFrameIndex(elapsed % total));
          const TAnimatedImageHeader* h = e->AnimationHeader();
          if (picture == nullptr) continue;
          pRenderer->DrawBitmapWithAlpha(o->i32Left, o->i32Top, picture, uint32_t(h->i32FrameWidth),
                                         uint32_t(h->i32FrameHeight), uint32_t(h->i32FrameStride), false, alpha,
                                         false, 1.0f, false);
        } else if (TVLBitmap* bitmap = e->Bitmap()) {
          pRenderer->DrawBitmapWithAlpha(o, bitmap, alpha, false, 1.0f, false);
        }
      }
    }
  }
  // The shared lock has been released by now, so the two locks are not held together in this
  // function.
  EnterCriticalSection(pObjectsLock);
  TCriticalSectionLock overlays(pObjectsLock);
  const TQelMovieOverlayType pass = bWindowPass ? TQelMovieOverlayType_Window : TQelMovieOverlayType_Movie;
  // Overlays are drawn in list order, so a later one lies over an earlier one where they overlap.
  for (const TQelMovieOverlay& ov : MovieOverlays) {
    if (ov.OverlayType != pass || !ov.pBitmap) continue;
    const TVeyAlignedBitmap32& b = *ov.pBitmap;
    pRenderer->DrawBitmapWithAlpha(ov.i32Left, ov.i32Top, b.pPixels, b.ui32Width, b.ui32Height, b.ui32Stride, false,
                                   ov.ui8Alpha, bWindowPass, ov.fScalingFactor, ov.bPremultiplied);
  }
  return true;
}

// Builds the overlay, including its copy of the pixels, before taking the lock, so drawing is not
// held up by the copying. The returned index is the overlay's place in the list and shifts when an
// overlay before it is deleted.
int TQelPlayerBase::AddMovieOverlay(int32_t left, int32_t top, int32_t width, int32_t height, int32_t stride,
                                    const uint8_t* pPixels, uint8_t alpha, float scaling, TQelMovieOverlayType eType,
                                    bool bPremultiplied) {
  static const char* const kFn = "TQelPlayerBase::AddMovieOverlay";
  LogInfo("%s", kFn);
  TQelMovieOverlay overlay;
  overlay.bPremultiplied = bPremultiplied;
  overlay.OverlayType = eType;
  overlay.i32Left = left;
  overlay.i32Top = top;
  overlay.fScalingFactor = scaling;
  overlay.ui8Alpha = alpha;
  overlay.CopyBitmap(pPixels, width, height, stride);
  EnterCriticalSection(pObjectsLock);
  TCriticalSectionLock lock(pObjectsLock);
  MovieOverlays.push_back(std::move(overlay));
  LogInfo("%s exit", kFn);
  // Computed while the lock is still held, so the index belongs to the overlay just added.
  return int(MovieOverlays.size()) - 1;
}

// Deleting closes the gap: after index 1 of four overlays is removed, the former 2 and 3 become 1
// and 2. Callers holding indexes must adjust them.
bool TQelPlayerBase::DeleteMovieOverlay(int iIndex) {
  static const char* const kFn = "TQelPlayerBase::DeleteMovieOverlay";
  LogInfo("%s %d", kFn, iIndex);
  // Declared outside the locked block, so the bitmap is freed after the block has ended and
  // drawing does not wait for it.
  std::unique_ptr<TVeyAlignedBitmap32> old;
  bool ok = false;
  {
    EnterCriticalSection(pObjectsLock);
    TCriticalSectionLock lock(pObjectsLock);
    if (iIndex >= 0 && size_t(iIndex) < MovieOverlays.size()) {
      old = std::move(MovieOverlays[size_t(iIndex)].pBitmap);
      MovieOverlays.erase(MovieOverlays.begin() + iIndex);
      ok = true;
    }
  }
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}

namespace {

// Changes the overlay at an index under the objects lock; false for an index the list does not hold.
template <typename TChange>
bool ChangeOverlay(CRITICAL_SECTION* pLock, std::vector<TQelMovieOverlay>& overlays, int iIndex, TChange change) {
  static const char* const kFn = "TQelPlayerBase::UpdateMovieOverlay";
  LogInfoV("%s %d", kFn, iIndex);
  bool ok = false;
  {
    EnterCriticalSection(pLock);
    TCriticalSectionLock lock(pLock);
    // The sign is tested before the cast, since a negative index would turn into a huge size_t.
    if (iIndex >= 0 && size_t(iIndex) < overlays.size()) {
      change(overlays[size_t(iIndex)]);
      ok = true;
    }
  }
  LogInfoV("%s exit with %d", kFn, int(ok));
  return ok;
}

}  // namespace

// Replaces position, look and pixels but leaves the overlay's type, so it stays in the same
// drawing pass. With an index outside the list the new bitmap is simply dropped.
bool TQelPlayerBase::UpdateMovieOverlay(int iIndex, int32_t left, int32_t top, int32_t width, int32_t height,
                                        int32_t stride, const uint8_t* pPixels, uint8_t alpha, float scaling,
                                        bool bPremultiplied) {
  // The copy is made before the lock, so a frame never waits for it; the old bitmap goes after it.
  std::unique_ptr<TVeyAlignedBitmap32> bitmap = TQelMovieOverlay::MakeBitmap(pPixels, width, height, stride);
  return ChangeOverlay(pObjectsLock, MovieOverlays, iIndex, [&](TQelMovieOverlay& ov) {
    ov.i32Left = left;
    ov.i32Top = top;
    ov.ui8Alpha = alpha;
    ov.fScalingFactor = scaling;
    ov.bPremultiplied = bPremultiplied;
    ov.pBitmap.swap(bitmap);
  });
}

// Moves or fades an overlay without copying pixels: the bitmap and its premultiplied flag stay as
// they are.
bool TQelPlayerBase::UpdateMovieOverlay(int iIndex, int32_t left, int32_t top, uint8_t alpha, float scaling) {
  return ChangeOverlay(pObjectsLock, MovieOverlays, iIndex, [&](TQelMovieOverlay& ov) {
    ov.i32Left = left;
    ov.i32Top = top;
    ov.ui8Alpha = alpha;
    ov.fScalingFactor = scaling;
  });
}

void TQelPlayerBase::ClearMovieOverlays() {
  LogInfo("%s", "TQelPlayerBase::ClearMovieOverlays");
  // Declared before the guard and therefore destroyed after it, so the bitmaps are released once
  // the guard is gone.
  std::vector<TQelMovieOverlay> old;
  EnterCriticalSection(pObjectsLock);
  TCriticalSectionLock lock(pObjectsLock);
  old.swap(MovieOverlays);
}

int TQelPlayerBase::GetMovieOverlaysCount() {
  EnterCriticalSection(pObjectsLock);
  TCriticalSectionLock lock(pObjectsLock);
  return int(MovieOverlays.size());
}

// ---- mixing

void TQelPlayerBase::SetAudioMixQuality(bool bHighQuality) {
  // The exchange returns the former setting, so the dither restarts only on a real change of
  // quality and not when the same value is set again.
  if (bHighQualityAudioMix.exchange(bHighQuality) != bHighQuality) ResetAudioMixDither();
}

// Only counts the request. The mixing code compares this counter with the one stored in its dither
// state and restarts the position itself, so no other thread writes to that state.
void TQelPlayerBase::ResetAudioMixDither() { ui32AudioMixDitherResets.fetch_add(1); }

// Mixes the audio tracks covering audio record a into the decoded samples in pBuffer, in place.
// Each track's frame range is turned into a range of audio records, its samples are read from the
// cache, faded if needed, and mixed together in one call at the end.
void TQelPlayerBase::FindAndMixAudioTracks(uint32_t a, int16_t* pBuffer, uint32_t ui32Samples,
                                           TQelAudioMixDither* pDither) {
  static const char* const kFn = "TQelPlayerBase::FindAndMixAudioTracks";
  LogInfoV("%s", kFn);
  if (!bMovieObjectsForPlaybackEnabled.load()) {
    LogInfoV("%s exit !bMovieObjectsForPlaybackEnabled", kFn);
    return;
  }
  if (pBuffer == nullptr || ui32Samples == 0) return;
  // ui32Samples counts single 16-bit values across channels, hence two bytes each: 2048 values are
  // 4096 bytes.
  const uint32_t frameBytes = ui32Samples * 2;
  TShared pass(MovieObjectsAccess);
  // Track buffers live for the pass; most frames have none.
  std::vector<std::vector<int16_t>> tracks;
  for (const TQelMovieObject& o : MovieObjects) {
    if (o.ObjectType != TQelMovieObjectType_AudioTrack) continue;
    const uint32_t first = o.ui32FirstFrame, length = o.ui32LengthInFrames, out = o.AudioTrack.ui32FadeOutFrames;
    uint32_t firstRecord = 0;
    if (!RecordOfVisibleFrame(first, firstRecord)) continue;
    const uint32_t aStart = AudioRecordAtVideoTime(VideoFrames[firstRecord].time);
    if (aStart == 0xFFFFFFFFu) continue;
    // 0xFFFFFFFF means no limit: a track of length 0 plays on to the end, without a fade.
    uint32_t aEnd = 0xFFFFFFFFu, aFade = 0xFFFFFFFFu;
    if (length != 0) {
      LogInfoV("%s audio object %d start frame %d - %d", kFn, int(o.ui32ObjectId), int(first), int(length));
      uint32_t lastRecord = 0;
      // The sum is first compared in 64 bits. Only when it lies inside the movie is the 32-bit sum
      // in the second test evaluated, so that one cannot wrap.
      if (uint64_t(first) + length - 1 >= ui32VisibleFramesNumber ||
          !RecordOfVisibleFrame(first + length - 1, lastRecord)) {
        LogError("%s object is invalid, %d, %d of %d", kFn, int(first), int(length), int(ui32VisibleFramesNumber));
        continue;
      }
      const TMP4VideoFrameInfo& last = VideoFrames[lastRecord];
      const uint64_t lastInstant = last.time + last.duration;
      // Looks up the last tick that still belongs to the final frame: time 2970 and duration 30
      // give 2999, because 3000 already starts the next frame. The subtraction is avoided for 0,
      // where it would wrap.
      aEnd = lastInstant == 0 ? 0xFFFFFFFFu : AudioRecordAtVideoTime(lastInstant - 1);
      if (aEnd == 0xFFFFFFFFu) continue;
      uint32_t fadeRecord = 0;
      // Finds the last frame at full volume. With first 10, length 50 and a fade of 10 that is
      // frame 49, just ahead of frames 50 to 59. A fade as long as the track or longer is not
      // applied.
      if (out > 0 && out < length && RecordOfVisibleFrame(first + length - out - 1, fadeRecord)) {
        const TMP4VideoFrameInfo& f = VideoFrames[fadeRecord];
        const uint64_t fadeInstant = f.time + f.duration;
        if (fadeInstant != 0) aFade = AudioRecordAtVideoTime(fadeInstant - 1);
      }
    }
    if (!(aStart <= a && a < aEnd)) continue;
    TMovieObjectsCacheElement* e = MovieObjectsCache.Find(o.ui32ObjectId);
    if (e == nullptr || e->ui32ElementType != 2) continue;
    std::vector<int16_t> samples(ui32Samples);
    // Treats each audio record as the same number of bytes: record 105 of a track starting at 100
    // reads from 5 * 4096 = 20480. If the read fails, the track is left out of this record and the
    // others are still mixed.
    if (!e->ReadAudioFromPos(uint64_t(a - aStart) * frameBytes, reinterpret_cast<uint8_t*>(samples.data()),
                             frameBytes, o.AudioTrack.bLoopAudio != 0))
      continue;
    if (aFade != 0xFFFFFFFFu && a >= aFade) {
      // One gain for the whole record, falling step by step. With aFade = 100 and aEnd = 110 the
      // divisor is 13, so record 100 gets 1 - 1/13, about 0.92, and record 109 gets 1 - 10/13,
      // about 0.23. The gain stays above zero up to the end.
      const float g = 1.0f - (1.0f / float(uint64_t(aEnd) - aFade + 3)) * float(uint64_t(a) - aFade + 1);
      for (int16_t& s : samples) s = int16_t(float(s) * g);
    }
    tracks.push_back(std::move(samples));
  }
  // The samples are now in local buffers, so mixing needs neither the list nor the cache, and
  // changes to them need not wait.
  pass.unlock();
  if (tracks.empty()) return;
  std::vector<const int16_t*> pointers;
  for (const auto& t : tracks) pointers.push_back(t.data());
  const bool bVector = CpuFeatureFlags().bSSE2;
  if (bHighQualityAudioMix.load()) {
    // A caller may bring its own dither state; without one, the player's own state is used and
    // carries the position from call to call.
    TQelAudioMixDither& d = pDither != nullptr ? *pDither : OwnAudioMixDither;
    const uint32_t resets = ui32AudioMixDitherResets.load();
    // A differing count means a reset was requested since this state was last used. Several
    // requests in between lead to a single restart.
    if (d.ui32ResetsSeen != resets) {
      d.ui32ResetsSeen = resets;
      d.ui32Position = 0;
    }
    QelMixAudioHighQuality(pBuffer, pointers.data(), uint32_t(pointers.size()), ui32Samples, AudioMixDither,
                           &d.ui32Position, bVector);
  } else {
    QelMixAudioDefault(pBuffer, pointers.data(), uint32_t(pointers.size()), ui32Samples, bVector);
  }
  LogInfoV("%s exit", kFn);
}
