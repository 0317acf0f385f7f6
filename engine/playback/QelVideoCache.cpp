/*
 * Decodes video ahead of playback on a background thread and hands the frames over through a ring
 * of equal slots. CacheThread feeds file samples to the decoder, merges in edited frames from the
 * temporary storage and publishes both in timeline order. While it runs, the thread moves just the
 * write index and the consumer just the read index, so no lock is needed. Seek and SeekFrame stop
 * the thread, empty the ring, reset the decoder and start again from the new place. Positions are
 * indexes into the player's VideoFrames, and times stay in track units until converted.
 */
#include "engine/playback/QelVideoCache.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "editing/storage/QelTempStorage.h"
#include "engine/QelPlayerBase.h"
#include "engine/playback/VideoDecoder.h"
#include "foundation/log/LogClient.h"

namespace {
// A decoder that keeps refusing input without giving a frame is given up after this many tries.
constexpr uint32_t kMaxNotAccepted = 1000;

// Planar 4:2:0 black: Y at 16, both chroma planes at 128.
void FillBlack(uint8_t* p, uint32_t frameSize, uint32_t w, uint32_t h) {
  // The limit keeps the luma fill inside a frame buffer smaller than w * h. A 4 x 2 frame has 8
  // luma bytes followed by 4 chroma bytes.
  const size_t y = std::min<size_t>(size_t(w) * h, frameSize);
  std::memset(p, 16, y);
  std::memset(p + y, 128, frameSize - y);
}
}  // namespace

// A failed step returns early with bReady still false: the object exists, but Start refuses to
// launch a thread. An unknown decoder index is the exception and throws.
TQelVideoCache::TQelVideoCache(TQelPlayerBase* player, uint64_t startTime, uint32_t startIndex, bool wholeMap)
    : pPlayer(player), ui64StartTime(startTime), ui32StartFrameIndex(startIndex), bWholeMap(wholeMap) {
  static const char* fn = "TQelVideoCache::TQelVideoCache";
  LogInfo("%s", fn);
  // Manual reset: once the first frame is in, the event stays signalled until Stop resets it.
  hFrameAddedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (hFrameAddedEvent == nullptr) {
    LogError("%s unable to create event %d", fn, int(GetLastError()));
    return;
  }
  hMovieFile = CreateFileW(pPlayer->strMoviePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hMovieFile == INVALID_HANDLE_VALUE) {
    LogError("%s unable to open mp4 file.", fn);
    return;
  }
  ui32FrameSize = pPlayer->DecodedFrameFormat.biSizeImage;
  if (ui32FrameSize == 0) {
    LogError("%s unable to init the decoder.", fn);
    return;
  }
  // The nothrow form reports a failed allocation as null, so construction ends in the logged path
  // and the destructor still closes the handles.
  pFrames.reset(new (std::nothrow) uint8_t[size_t(QEL_VIDEO_CACHE_SIZE) * ui32FrameSize]);
  pFrameEntries.reset(new (std::nothrow) TVideoCacheEntry[QEL_VIDEO_CACHE_SIZE]);
  if (!pFrames || !pFrameEntries) {
    LogError("%s unable to allocate the ring", fn);
    return;
  }
  pVideoDecoder = CreateVideoDecoder(uint32_t(pPlayer->eVideoDecoder));
  if (!pVideoDecoder) {
    // A constructor that throws gets no destructor: the handles go here.
    CloseHandle(hMovieFile);
    CloseHandle(hFrameAddedEvent);
    throw std::runtime_error("Invalid decoder index.");
  }
  if (!pVideoDecoder->Init(pPlayer->bDecodeToNV12, &pPlayer->DecodedFrameFormat, pPlayer->ui32NALLengthSize,
                           pPlayer->pSPSPPSData.get(), pPlayer->ui32SPSPPSSize)) {
    LogError("%s unable to init the decoder.", fn);
    return;
  }
  // Set before Start, which tests it.
  bReady = true;
  Start();
  LogInfo("%s exit", fn);
}

TQelVideoCache::~TQelVideoCache() {
  // The thread uses the file and the event, so it has to end before they are closed.
  Stop();
  if (hFrameAddedEvent != nullptr) CloseHandle(hFrameAddedEvent);
  if (hMovieFile != INVALID_HANDLE_VALUE) CloseHandle(hMovieFile);
}

bool TQelVideoCache::Start() {
  static const char* fn = "TQelVideoCache::Start";
  if (!bReady) {
    // Without file, ring or decoder a thread could only fail.
    LogError("%s unable to initialize and to start the video cache.", fn);
    return false;
  }
  // Cleared before the launch; afterwards it could erase an end already reported by the new
  // thread.
  bEndOfFile.store(false);
  if (!CacheThreadControl.Launch(CacheThreadAPI, this)) {
    LogError("%s unable to start cache thread %d", fn, int(GetLastError()));
    return false;
  }
  // Waits up to five seconds for the first frame. The thread also sets the event when it ends
  // without one, so bHasFrames tells the two cases apart.
  if (WaitForSingleObject(hFrameAddedEvent, 5000) != WAIT_OBJECT_0 || !bHasFrames.load()) {
    LogError("%s unable to initialize and to start the video cache.", fn);
    return false;
  }
  return true;
}

void TQelVideoCache::Stop() {
  // Joining comes first because the thread advances the write index. With both indexes at 0 the
  // frames still held are dropped.
  CacheThreadControl.Join();
  ui32WriteIndex.store(0);
  ui32ReadIndex.store(0);
  bHasFrames.store(false);
  if (hFrameAddedEvent != nullptr) ResetEvent(hFrameAddedEvent);
}

bool TQelVideoCache::Seek(uint64_t ms) {
  Stop();
  if (pVideoDecoder) pVideoDecoder->Reset();
  // Milliseconds become track units: 1500 ms at a time scale of 30000 is 45000. The index value
  // 0xFFFFFFFF below tells CacheThread to search by time.
  ui64StartTime = ms * pPlayer->ui32VideoTimeScale / 1000u;
  ui32StartFrameIndex = 0xFFFFFFFFu;
  return Start();
}

bool TQelVideoCache::SeekFrame(uint32_t index) {
  Stop();
  if (pVideoDecoder) pVideoDecoder->Reset();
  // With a frame index given, the time takes no part in the search; it just shows up in log lines.
  ui64StartTime = UINT64_MAX;
  ui32StartFrameIndex = index;
  return Start();
}

// Polls for about three seconds at most and returns without saying whether the ring filled.
void TQelVideoCache::FillCache() {
  const ULONGLONG t0 = GetTickCount64();
  while (GetTickCount64() - t0 <= 2999) {
    // Full means one less than the slot count: a slot stays free so that equal indexes can mean
    // empty.
    if (FramesHeld() == QEL_VIDEO_CACHE_SIZE - 1 || IsEndOfFile()) {
      LogInfo("%s the video cache is full or end of file", "TQelVideoCache::FillCache");
      return;
    }
    Sleep(100);
  }
}

// The end is exclusive: one past the last record to be cached.
uint32_t TQelVideoCache::EndIndex() const {
  return bWholeMap ? uint32_t(pPlayer->VideoFrames.size()) : pPlayer->GetVideoEndOfPlayIndex();
}

// Discards frames until the wanted one is at the front and leaves it there for GetNextFrame or
// CopyNextFrame. Asking for a frame that was already passed drains the cache until its end and
// returns false.
bool TQelVideoCache::WaitForFrameIndex(uint32_t index) {
  static const char* fn = "TQelVideoCache::WaitForFrameIndex";
  // A cache whose decoder gives nothing and never reaches its end must not hold the caller forever.
  ULONGLONG lastProgress = GetTickCount64();
  for (;;) {
    const uint32_t r = ui32ReadIndex.load(std::memory_order_relaxed);
    if (r == ui32WriteIndex.load(std::memory_order_acquire)) {
      if (IsEndOfFile()) {
        LogError("%s unexpected end of video cache", fn);
        return false;
      }
      if (GetTickCount64() - lastProgress > 5000) {
        LogError("%s no frame for 5000 ms", fn);
        return false;
      }
      Sleep(10);
      continue;
    }
    // Every frame seen restarts the five-second limit, so a long but steady search is not cut off.
    lastProgress = GetTickCount64();
    ui32CurrentFrameIndex = pFrameEntries[r].ui32FrameIndex;
    if (ui32CurrentFrameIndex == index) {
      LogInfo("%s found frame %d", fn, int(index));
      return true;
    }
    ui32ReadIndex.store((r + 1) % QEL_VIDEO_CACHE_SIZE, std::memory_order_release);
  }
}

// The end of the last played record, not its start: time 29000 plus duration 1000 at scale 30000
// gives 1000 ms.
uint64_t TQelVideoCache::GetPlayEndTimeMs() const {
  const uint32_t n = pPlayer->GetVideoEndOfPlayIndex();
  if (n == 0 || pPlayer->ui32VideoTimeScale == 0) return 0;
  const auto& last = pPlayer->VideoFrames[n - 1];
  return (last.time + last.duration) * 1000u / pPlayer->ui32VideoTimeScale;
}

bool TQelVideoCache::IsEmpty() const {
  return ui32ReadIndex.load(std::memory_order_acquire) == ui32WriteIndex.load(std::memory_order_acquire);
}

uint32_t TQelVideoCache::FramesHeld() const {
  const int64_t d = int64_t(ui32WriteIndex.load(std::memory_order_acquire)) -
                    int64_t(ui32ReadIndex.load(std::memory_order_acquire));
  // A negative difference means the write index has wrapped: in a ring of N slots, write 2 and
  // read N - 3 give 5 - N, and adding N yields 5 frames.
  return uint32_t(d < 0 ? d + QEL_VIDEO_CACHE_SIZE : d);
}

// Looks at the front entry without consuming it. An empty ring yields the largest values, which a
// caller can tell from a real time or index.
bool TQelVideoCache::PeekNextFrame(uint64_t* pTime, uint32_t* pIndex) {
  const uint32_t r = ui32ReadIndex.load(std::memory_order_relaxed);
  if (r == ui32WriteIndex.load(std::memory_order_acquire)) {
    if (pTime) *pTime = UINT64_MAX;
    if (pIndex) *pIndex = 0xFFFFFFFFu;
    return false;
  }
  ui32CurrentFrameIndex = pFrameEntries[r].ui32FrameIndex;
  if (pTime) *pTime = pFrameEntries[r].ui64Time;
  if (pIndex) *pIndex = pFrameEntries[r].ui32FrameIndex;
  return true;
}

bool TQelVideoCache::GetNextFrame(uint8_t* dst) {
  const uint32_t r = ui32ReadIndex.load(std::memory_order_relaxed);
  if (r == ui32WriteIndex.load(std::memory_order_acquire)) return false;
  std::memcpy(dst, pFrames.get() + size_t(r) * ui32FrameSize, ui32FrameSize);
  // Released after the copy: moving the index hands the slot back to the cache thread, which may
  // overwrite it at once.
  ui32ReadIndex.store((r + 1) % QEL_VIDEO_CACHE_SIZE, std::memory_order_release);
  return true;
}

// Leaves the read index alone, so repeated calls give the same frame.
bool TQelVideoCache::CopyNextFrame(uint8_t* dst) const {
  const uint32_t r = ui32ReadIndex.load(std::memory_order_relaxed);
  if (r == ui32WriteIndex.load(std::memory_order_acquire)) return false;
  std::memcpy(dst, pFrames.get() + size_t(r) * ui32FrameSize, ui32FrameSize);
  return true;
}

// Blocks the cache thread while the ring is full. False means a stop was requested, and the caller
// must then leave the slot untouched.
bool TQelVideoCache::WaitForRoom() {
  while (!CacheThreadControl.StopRequested()) {
    const uint32_t w = ui32WriteIndex.load(std::memory_order_relaxed);
    if ((w + 1) % QEL_VIDEO_CACHE_SIZE != ui32ReadIndex.load(std::memory_order_acquire)) return true;
    CacheThreadControl.IdleWait(100);
  }
  return false;
}

// Makes the slot at the write index visible. Its pixels must already be in place, because the
// release store on the index is what lets the reader see them along with the entry.
void TQelVideoCache::Publish(uint32_t index, uint64_t time) {
  const uint32_t w = ui32WriteIndex.load(std::memory_order_relaxed);
  pFrameEntries[w] = TVideoCacheEntry{time, index};
  // Precedes the event, since Start checks this flag as soon as it wakes.
  bHasFrames.store(true, std::memory_order_release);
  ui32WriteIndex.store((w + 1) % QEL_VIDEO_CACHE_SIZE, std::memory_order_release);
  SetEvent(hFrameAddedEvent);
}

void TQelVideoCache::AddFrameToCache(const uint8_t* frame, uint32_t index, uint64_t time) {
  LogInfoV("%s frame %d time %I64d", "TQelVideoCache::AddFrameToCache", int(index),
           int64_t(pPlayer->ui32VideoTimeScale ? time * 1000 / pPlayer->ui32VideoTimeScale : 0));
  if (!WaitForRoom()) return;
  std::memcpy(pFrames.get() + size_t(ui32WriteIndex.load(std::memory_order_relaxed)) * ui32FrameSize, frame,
              ui32FrameSize);
  Publish(index, time);
}

// Both ends are included. Stored frames are already decoded, so they are read straight into the
// ring slot, after WaitForRoom has confirmed that the reader is done with it.
void TQelVideoCache::AddTempStorageFramesToCache(uint32_t first, uint32_t last) {
  const auto& fmt = pPlayer->DecodedFrameFormat;
  for (uint32_t i = first; i <= last; ++i) {
    if (!WaitForRoom()) return;
    uint8_t* slot = pFrames.get() + size_t(ui32WriteIndex.load(std::memory_order_relaxed)) * ui32FrameSize;
    const auto& rec = pPlayer->VideoFrames[i];
    // A failed read shows black, never what the slot held before.
    if (pPlayer->pVideoTempStorage == nullptr ||
        !pPlayer->pVideoTempStorage->ReadObject(uint32_t(rec.temp_storage_id), slot, ui32FrameSize))
      FillBlack(slot, ui32FrameSize, uint32_t(fmt.biWidth), uint32_t(std::abs(fmt.biHeight)));
    Publish(i, rec.time);
  }
}

DWORD TQelVideoCache::CacheThreadAPI(void* p) {
  static_cast<TQelVideoCache*>(p)->CacheThread();
  return 0;
}

// Picks the target record, backs up to a key frame and then loops: collect edited runs, submit one
// file sample, take output, publish. Records before the target are decoded but not shown.
void TQelVideoCache::CacheThread() {
  static const char* fn = "TQelVideoCache::CacheThread";
  const auto& frames = pPlayer->VideoFrames;
  uint32_t count = EndIndex();
  uint32_t target = 0xFFFFFFFFu;
  if (ui32StartFrameIndex != 0xFFFFFFFFu) {
    // An index at or past the end leaves the target unset, which leads to the error below.
    if (ui32StartFrameIndex < count) target = ui32StartFrameIndex;
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t t = frames[i].time;
      // A record covers the time from its start up to the next record's start; the last one has no
      // successor and uses its duration.
      const uint64_t next = i + 1 < count ? frames[i + 1].time : t + frames[i].duration;
      if (t <= ui64StartTime && ui64StartTime < next) {
        target = i;
        break;
      }
    }
  }
  if (target == 0xFFFFFFFFu) {
    LogError("%s start time %I64d is greater than the last sample time %I64d, nothing to cache", fn,
             int64_t(ui64StartTime), int64_t(count ? frames[count - 1].time : 0));
  } else {
    // Decoding can begin only at a key frame. For target 45 with key frames at 30 and 60 it begins
    // at 30, and 30 to 44 are decoded just as references.
    uint32_t current = target;
    while (current > 0 && !frames[current].keyframe) --current;
    LogInfo("%s found sample %d with timestamp %I64d for start time %I64d", fn, int(current),
            int64_t(frames[current].time), int64_t(ui64StartTime));
    std::vector<uint8_t> output(ui32FrameSize);
    std::vector<uint8_t> sample;
    // Inclusive index ranges of edited frames still to be published. The decoder may return
    // pictures later than their samples went in, so a run waits here until a decoded frame with a
    // higher index appears.
    std::deque<std::pair<uint32_t, uint32_t>> runs;
    uint32_t firstSubmitted = 0xFFFFFFFFu;
    bool zeroCorrection = true;
    while (!CacheThreadControl.StopRequested()) {
      // Read afresh on every pass, so a changed play end takes effect while the thread runs.
      count = EndIndex();
      // Takes all pending requests at once; each moves on to the next key frame. From record 10
      // with key frames at 30 and 60, two requests lead to 60. Without a further key frame the
      // position stays.
      for (int32_t jumps = i32JumpRequests.exchange(0); jumps > 0 && !CacheThreadControl.StopRequested() && current < count;
           --jumps) {
        uint32_t next = current + 1;
        while (next < count && !frames[next].keyframe) ++next;
        if (next < count) {
          LogInfoV("%s jumping from frame %d to frame %d at %d", fn, int(current), int(next), int(GetTickCount()));
          current = next;
        }
      }
      // Runs of edited frames ahead of the next record from the file.
      bool open = false;
      while (!CacheThreadControl.StopRequested() && current < count && frames[current].temp_storage_id != -1) {
        // A hidden record or one before the target closes the run: with 6 hidden, records 5 to 7
        // become (5,5) and (7,7).
        if (current >= target && frames[current].visible_frame_index != QEL_FRAME_UI32_IS_INVISIBLE) {
          if (open)
            runs.back().second = current;
          else
            runs.emplace_back(current, current);
          open = true;
        } else {
          open = false;
        }
        ++current;
      }
      // Stays 0 once the records are used up, which switches the loop below from feeding the
      // decoder to draining it.
      uint32_t sampleSize = 0;
      if (current < count) {
        const auto& rec = frames[current];
        LONGLONG pos = 0;
        DWORD got = 0;
        if (!SetFilePointerEx(hMovieFile, LONGLONG(rec.file_offset), &pos, FILE_BEGIN) ||
            uint64_t(pos) != rec.file_offset) {
          LogError("%s unable to set offset for sample %d, actual sample index %d", fn, int(current), int(rec.index));
          break;
        }
        // Grows but does not shrink, so most samples need no new allocation once a large one has
        // been read.
        if (sample.size() < rec.size) sample.resize(rec.size);
        if (!ReadFile(hMovieFile, sample.data(), rec.size, &got, nullptr) || got != rec.size) {
          LogError("%s unable to read sample %d, actual sample index %d", fn, int(current), int(rec.index));
          break;
        }
        sampleSize = rec.size;
      }
      TVideoDecoderInputResults in = VIDEO_DECODER_INPUT_OK;
      TVideoDecoderOutputResults out = VIDEO_DECODER_OUTPUT_NEED_MORE_INPUT;
      bool failed = false;
      uint32_t refusals = 0;
      // Offers the same sample again while the decoder refuses it; taking output in between lets
      // the decoder make room.
      do {
        if (sampleSize != 0) {
          in = pVideoDecoder->ProcessInput(sample.data(), sampleSize, current);
          if (in == VIDEO_DECODER_INPUT_ERROR) {
            LogError("%s error in ProcessInput", fn);
            failed = true;
            break;
          }
          if (firstSubmitted == 0xFFFFFFFFu) firstSubmitted = current;
        } else {
          pVideoDecoder->EndOfInputStream();
        }
        uint32_t written = 0;
        uint64_t t = 0;
        // The time that comes back is the record index passed to ProcessInput, not a media time.
        out = pVideoDecoder->ProcessOutput(output.data(), ui32FrameSize, &written, &t);
        if (out == VIDEO_DECODER_OUTPUT_ERROR) {
          LogError("%s error in ProcessInput", fn);
          failed = true;
          break;
        }
        if (out == VIDEO_DECODER_OUTPUT_OK) {
          // Applied once, to the first output reported as 0: if decoding began at key frame 120,
          // it is taken as 120. Left at 0 it would fall before the target and be dropped.
          if (t == 0 && zeroCorrection) {
            t = firstSubmitted;
            zeroCorrection = false;
          }
          // The time is a record index: one the map does not hold names no frame.
          if (t < frames.size() && t >= target &&
              frames[size_t(t)].visible_frame_index != QEL_FRAME_UI32_IS_INVISIBLE) {
            const uint32_t idx = uint32_t(t);
            // Runs that begin before this frame go out first. With run (10,12) waiting, decoded
            // frame 13 is published after 10, 11 and 12.
            while (!runs.empty() && runs.front().first < idx && !CacheThreadControl.StopRequested()) {
              auto run = runs.front();
              runs.pop_front();
              AddTempStorageFramesToCache(run.first, run.second);
            }
            AddFrameToCache(output.data(), idx, frames[idx].time);
          }
        }
        // Counts refusals that came without a picture; a refusal that yields one is normal
        // progress.
        if (in == VIDEO_DECODER_INPUT_NOT_ACCEPTED && out != VIDEO_DECODER_OUTPUT_OK && ++refusals > kMaxNotAccepted) {
          LogError("%s error in ProcessInput", fn);
          failed = true;
          break;
        }
      } while (in == VIDEO_DECODER_INPUT_NOT_ACCEPTED && !CacheThreadControl.StopRequested());
      if (failed) break;
      // While draining, each pass takes at most one picture, and the loop returns here until the
      // decoder has none left. Runs after the last decoded frame have no later picture to release
      // them, so they are published now.
      if (current >= count && out == VIDEO_DECODER_OUTPUT_NEED_MORE_INPUT) {
        while (!runs.empty() && !CacheThreadControl.StopRequested()) {
          auto run = runs.front();
          runs.pop_front();
          AddTempStorageFramesToCache(run.first, run.second);
        }
        // Set after the last frame is in, so readers that find the ring empty and this flag set
        // can stop waiting.
        bEndOfFile.store(true, std::memory_order_release);
        LogInfo("%s all frames have been processed", fn);
        while (!CacheThreadControl.StopRequested()) CacheThreadControl.IdleWait(100);
        break;
      }
      if (current < count) ++current;
    }
  }
  // Also reached after an error or a missing target, so that waiting readers give up.
  bEndOfFile.store(true, std::memory_order_release);
  // Wakes Start at once instead of letting it wait out its five seconds; with bHasFrames still
  // false it reports failure.
  if (!bHasFrames.load()) SetEvent(hFrameAddedEvent);
}

