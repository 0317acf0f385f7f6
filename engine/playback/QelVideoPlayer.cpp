/*
 * Plays decoded frames from a TQelVideoCache in step with a clock and keeps a copy of the latest
 * one for callers that want the picture. Seek and the play thread both store into pCurrentFrame
 * and ui32CurrentFrameIndex, and csVideoPlayerLock keeps that pair consistent for Refresh, the
 * bitmap copy and the index getter. Start launches the play thread, which holds back until
 * hStartPlayEvent is signalled and then runs until the cache is used up or Stop is called. pClock
 * and pRenderer may both be null, and the thread then goes on without pacing or drawing.
 */
#include "engine/playback/QelVideoPlayer.h"

#include <cstring>
#include <new>
#include <thread>

#include "engine/QelPlayerBase.h"
#include "engine/playback/QelClock.h"
#include "engine/playback/QelVideoCache.h"
#include "engine/render/D3D9WPFRenderer.h"
#include "engine/render/VideoRenderer.h"
#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"
#include "foundation/pixels/VLBitmap.h"
#include "foundation/pixels/YV12ToRGB32.h"

TQelVideoPlayer::TQelVideoPlayer(TQelPlayerBase* player, HANDLE gate) : pPlayer(player), hStartPlayEvent(gate) {
  static const char* fn = "TQelVideoPlayer::TQelVideoPlayer";
  LogInfo("%s", fn);
  InitializeCriticalSection(&csVideoPlayerLock);
  const uint32_t size = pPlayer->DecodedFrameFormat.biSizeImage;
  // The buffer is zeroed, so a picture asked for before any frame has arrived reads defined bytes.
  // A biSizeImage of 0 still allocates one byte.
  pCurrentFrame.reset(new (std::nothrow) uint8_t[size == 0 ? 1 : size]());
  pVideoCache = std::make_unique<TQelVideoCache>(pPlayer, 0, 0xFFFFFFFFu);
  if (pCurrentFrame && pVideoCache->HasFrames()) {
    // Seeking to 0 ms puts the first picture into pCurrentFrame before playback starts. If the
    // cache has no frames it is dropped instead and bInitialized stays false.
    Seek(0, 0xFFFFFFFFu);
    bInitialized = true;
  } else {
    LogError("%s unable to create an video cache.", fn);
    pVideoCache.reset();
  }
  LogInfo("%s exit", fn);
}

TQelVideoPlayer::~TQelVideoPlayer() {
  // The play thread uses the cache, the renderer and the lock through this object, so it has to
  // end before any of them goes away.
  Stop();
  pVideoCache.reset();
  pRenderer.reset();
  DeleteCriticalSection(&csVideoPlayerLock);
}

bool TQelVideoPlayer::Start() {
  Stop();
  // Cleared only after Stop, which sets the flag when there is an earlier thread, and before the
  // new thread exists. In any other order the new thread could see the old request and end at
  // once.
  bStopPlaying.store(false);
  hPlayThread = CreateThread(nullptr, 0, PlayThreadAPI, this, 0, &dwPlayThreadId);
  if (hPlayThread == nullptr) {
    LogError("%s unable to create a play thread %d", "TQelVideoPlayer::Start", int(GetLastError()));
    return false;
  }
  return true;
}

void TQelVideoPlayer::Stop() {
  if (hPlayThread == nullptr) return;
  bStopPlaying.store(true);
  // From a callback on the play thread itself: the thread ends when the callback returns.
  if (GetCurrentThreadId() == dwPlayThreadId) return;
  WaitForSingleObject(hPlayThread, INFINITE);
  CloseHandle(hPlayThread);
  hPlayThread = nullptr;
}

// A wait of 0 ms only polls: a timeout means the thread is still running. A thread that ended by
// itself leaves its handle in place until Stop closes it, so the handle alone proves nothing.
bool TQelVideoPlayer::IsPlaying() {
  return hPlayThread != nullptr && WaitForSingleObject(hPlayThread, 0) == WAIT_TIMEOUT;
}

// Converts track units to whole milliseconds, rounding down: at a time scale of 90000, 180000
// gives 2000, while 90 and 100 both give 1. A time scale of 0 gives 0 instead of a division by
// zero.
uint64_t TQelVideoPlayer::EntryMs(uint64_t t) const {
  return pPlayer->ui32VideoTimeScale ? t * 1000u / pPlayer->ui32VideoTimeScale : 0;
}

// Gives the cache up to 5000 ms to deliver a first frame. The end of the file also ends the wait,
// since nothing more would come; after a timeout the callers simply find the cache empty.
void TQelVideoPlayer::FillSomethingInCache() {
  const ULONGLONG t0 = GetTickCount64();
  while (GetTickCount64() - t0 < 5000) {
    if (!pVideoCache->IsEmpty() || pVideoCache->IsEndOfFile()) {
      LogInfo("%s there is something in the cache", "TQelVideoPlayer::FillSomethingInCache");
      return;
    }
    std::this_thread::yield();
  }
}

bool TQelVideoPlayer::Seek(uint64_t ms, uint32_t index) {
  static const char* fn = "TQelVideoPlayer::Seek";
  if (!pVideoCache) return false;
  const DWORD t0 = GetTickCount();
  const bool ok = ms == UINT64_MAX ? pVideoCache->SeekFrame(index) : pVideoCache->Seek(ms);
  FillSomethingInCache();
  {
    EnterCriticalSection(&csVideoPlayerLock);
    TCriticalSectionLock lock(&csVideoPlayerLock);
    uint64_t t = 0;
    uint32_t idx = 0;
    // The frame is copied but not taken out, so the play thread still gets it as its first frame.
    // If nothing arrived, the old index is kept.
    if (pVideoCache->PeekNextFrame(&t, &idx) && pVideoCache->CopyNextFrame(pCurrentFrame.get()))
      ui32CurrentFrameIndex = idx;
  }
  LogInfo("%s exit with %d, took %d ms", fn, int(ok), int(GetTickCount() - t0));
  return ok;
}

void TQelVideoPlayer::StopCaching() {
  LogInfo("%s", "TQelVideoCache::StopCaching");
  if (pVideoCache) pVideoCache->StopCaching();
}

uint32_t TQelVideoPlayer::GetCurrentFrameIndex() {
  EnterCriticalSection(&csVideoPlayerLock);
    TCriticalSectionLock lock(&csVideoPlayerLock);
  return ui32CurrentFrameIndex;
}

bool TQelVideoPlayer::CopyCurrentFrame(uint8_t* dst) {
  EnterCriticalSection(&csVideoPlayerLock);
    TCriticalSectionLock lock(&csVideoPlayerLock);
  std::memcpy(dst, pCurrentFrame.get(), pPlayer->DecodedFrameFormat.biSizeImage);
  return true;
}

void TQelVideoPlayer::Refresh() {
  const uint32_t size = pPlayer->DecodedFrameFormat.biSizeImage;
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
  uint32_t index;
  {
    EnterCriticalSection(&csVideoPlayerLock);
    TCriticalSectionLock lock(&csVideoPlayerLock);
    if (!copy) {
      LogError("%s unable to allocate memory", "TQelVideoPlayer::Refresh");
      return;
    }
    // The picture and its index are copied together under the lock, so the rendering below works
    // on a pair that the play thread cannot change meanwhile.
    std::memcpy(copy.get(), pCurrentFrame.get(), size);
    index = ui32CurrentFrameIndex;
  }
  // Before the host gives a window there is no renderer to show anything.
  if (pRenderer) pRenderer->PrepareAndRenderFrame(index, copy.get());
}

TVLBitmap* TQelVideoPlayer::GetCurrentFrameAsRGB32Bitmap(bool fromRenderer) {
  static const char* fn = "TQelVideoPlayer::GetCurrentFrameAsRGB32Bitmap";
  const auto& fmt = pPlayer->DecodedFrameFormat;
  // A negative biHeight marks a top-down bitmap; only its size matters here.
  const uint32_t w = uint32_t(fmt.biWidth), h = uint32_t(fmt.biHeight < 0 ? -fmt.biHeight : fmt.biHeight);
  auto* bmp = new (std::nothrow) TVLBitmap(int32_t(w), int32_t(h), 32);
  if (bmp == nullptr || bmp->pBits == nullptr) {
    LogError("%s unable to allocate memory", fn);
    delete bmp;
    return nullptr;
  }
  if (fromRenderer && pRenderer) {
    EnterCriticalSection(&csVideoPlayerLock);
    TCriticalSectionLock lock(&csVideoPlayerLock);
    // Refresh enters the same critical section again, which Windows allows on the owning thread.
    // Holding it here keeps the play thread from storing another frame before the prepared picture
    // is read back.
    Refresh();
    pRenderer->GetPreparedFrame(bmp->pBits, h, w * 4, false);
    return bmp;
  }
  // Fills all pixels with one value, which is what the caller gets if the copy below cannot be
  // allocated.
  std::memset(bmp->pBits, 0x10, size_t(w) * h * 4);
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[fmt.biSizeImage == 0 ? 1 : fmt.biSizeImage]);
  if (!copy) {
    LogError("%s unable to allocate memory", fn);
    return bmp;
  }
  {
    EnterCriticalSection(&csVideoPlayerLock);
    TCriticalSectionLock lock(&csVideoPlayerLock);
    std::memcpy(copy.get(), pCurrentFrame.get(), fmt.biSizeImage);
  }
  ConvertYV12FrameToRGB32(copy.get(), w, h, bmp->pBits, w * 4);
  return bmp;
}

void* TQelVideoPlayer::GetD3D9SurfacePtr(SIZE* pSize, uint64_t* pValue) {
  if (!pRenderer) return nullptr;
  // The kind is checked first because the static_cast below does not verify the type. Both out
  // parameters are optional and are written only when there is a surface.
  if (pRenderer->RendererKind == TVideoRenderer_D3D9_WPF) {
    SIZE size{};
    uint64_t time = 0;
    void* p = static_cast<TD3D9WPFRenderer*>(pRenderer.get())->GetD3D9SurfacePtr(size, time);
    if (p) {
      if (pSize) *pSize = size;
      if (pValue) *pValue = time;
    }
    return p;
  }
  LogError("%s D3D9 surface has been requestes but the current renderer is not d3d9wpf - %d",
           "TQelVideoPlayer::GetD3D9SurfacePtr", int(pRenderer->RendererKind));
  return nullptr;
}

// pContext must be the TQelVideoPlayer itself; the call is passed on to its TQelPlayerBase
// together with the current renderer.
bool TQelVideoPlayer::DrawObjectsCallback(uint32_t ui32FrameIndex, void* pContext, bool bWindowPass) {
  auto* self = static_cast<TQelVideoPlayer*>(pContext);
  return self->pPlayer->RendererDrawObjectsCallback(ui32FrameIndex, self->pRenderer.get(), bWindowPass);
}

DWORD TQelVideoPlayer::PlayThreadAPI(void* p) {
  static_cast<TQelVideoPlayer*>(p)->PlayThread();
  return 0;
}

void TQelVideoPlayer::PlayThread() {
  static const char* fn = "TQelVideoPlayer::PlayThread";
  // Without a renderer (no output window yet) frames are still paced and reported.
  if (pRenderer && !pRenderer->IsInitialized()) {
    LogError("%s unable to init video rendere %d", fn, int(pPlayer->eVideoRenderer));
    return;
  }
  // Waits in slices of 10 ms, so that a Stop before the start signal is noticed.
  while (!bStopPlaying.load() && WaitForSingleObject(hStartPlayEvent, 10) != WAIT_OBJECT_0) {
  }
  while (!bStopPlaying.load()) {
    uint64_t t = 0;
    {
      EnterCriticalSection(&csVideoPlayerLock);
    TCriticalSectionLock lock(&csVideoPlayerLock);
      uint64_t time = 0;
      uint32_t idx = 0;
      // Index and picture change under one lock, so other threads never see the index of one frame
      // with the picture of another.
      if (pVideoCache->PeekNextFrame(&time, &idx)) {
        t = EntryMs(time);
        ui32CurrentFrameIndex = idx;
        pVideoCache->GetNextFrame(pCurrentFrame.get());
      } else if (!pVideoCache->IsEndOfFile()) {
        LogInfoV("%s JumpToNextKeyframe", fn);
        // An empty cache before the end means decoding has fallen behind. After asking for a jump,
        // playback resumes once 10 frames are held, the end is reached or a stop is requested.
        pVideoCache->JumpToNextKeyframe();
        while (pVideoCache->FramesHeld() <= 9 && !pVideoCache->IsEndOfFile() && !bStopPlaying.load())
          std::this_thread::yield();
        continue;
      } else {
        // Released before the callback, which could otherwise hang if it waited for another thread
        // that needs this lock.
        lock.Release();
        if (pPlayer->EndOfPlayCallback != nullptr) {
          LogInfo("%s call EndOfPlay callback play position %I64d", fn,
                  int64_t(pClock ? pClock->GetPosition() : 0));
          pPlayer->EndOfPlayCallback(pPlayer->pEndOfPlayUserData);
        }
        return;
      }
    }
    uint64_t nextTime = 0;
    uint32_t nextIdx = 0;
    // All ones stands for no next frame in the cache; the late test below then does not apply and
    // the frame is shown.
    uint64_t n = UINT64_MAX;
    if (pVideoCache->PeekNextFrame(&nextTime, &nextIdx)) n = EntryMs(nextTime);
    LogInfoV("%s video frame %d is waiting for %I64d ms, next ts %I64d", fn, int(ui32CurrentFrameIndex), int64_t(t),
             int64_t(n));
    // Two frames that fall on the same millisecond cannot both be seen, so the earlier one is
    // passed over and the next round takes the later.
    if (t == n) {
      LogInfo("%s ts_ms and next_ts_ms are equal", fn);
      continue;
    }
    const uint64_t pos = pClock ? pClock->GetPosition() : 0;
    // A frame is dropped once its successor is due: with this frame at 40 ms and the next at 80,
    // position 85 skips it and position 79 still shows it.
    if (n != UINT64_MAX && pos >= n) {
      LogInfo("%s the current position %I64d is larger than the next frame timestamp %I64d, skipping the frame %d...",
              fn, int64_t(pos), int64_t(n), int(ui32CurrentFrameIndex));
      continue;
    }
    // Prepared before the wait, so that only the presentation is left when the frame falls due.
    if (pRenderer) pRenderer->PrepareFrame(ui32CurrentFrameIndex, pCurrentFrame.get());
    if (bStopPlaying.load()) continue;
    // A frame at 40 ms with the clock at 25 yields here until 40. The wait also ends if the clock
    // is not playing, and without a clock there is none.
    while (pClock && pClock->GetPosition() < t && pClock->IsPlaying()) {
      if (bStopPlaying.load()) return;
      std::this_thread::yield();
    }
    LogInfoV("%s outputting video frame %d at %I64d ms", fn, int(ui32CurrentFrameIndex), int64_t(t));
    if (pRenderer) pRenderer->RenderFrame();
    if (pPlayer->FrameDisplayedCallback != nullptr) {
      // ui32CurrentFrameIndex is a record index into VideoFrames; the callback receives the
      // record's visible_frame_index instead, with the time in track units and in milliseconds.
      const auto& rec = pPlayer->VideoFrames[ui32CurrentFrameIndex];
      pPlayer->FrameDisplayedCallback(pPlayer->pFrameDisplayedUserData, rec.visible_frame_index, rec.time,
                                      EntryMs(rec.time));
    }
  }
}
