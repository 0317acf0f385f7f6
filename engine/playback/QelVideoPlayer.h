// Turns the frames of the player's video cache into pictures in the caller's window at the right
// moments: the play thread takes frames, drops late ones, waits on the clock, has the renderer
// prepare and present each, and calls the frame-displayed callback; at the end, end-of-play.
//
// The frame-displayed and end-of-play callbacks run on the play thread. They must not call Stop
// of this player (or anything that stops playback): Stop waits for the play thread. A Stop from
// the play thread itself only asks the thread to end.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/win32/Win32Api.h"

class TQelPlayerBase;
class TQelVideoCache;
class TVideoRenderer;
class TVideoClock;
class TVLBitmap;

class TQelVideoPlayer {
 public:
  TQelVideoPlayer(TQelPlayerBase* pPlayer, HANDLE hStartPlayEvent);
  ~TQelVideoPlayer();
  TQelVideoPlayer(const TQelVideoPlayer&) = delete;
  TQelVideoPlayer& operator=(const TQelVideoPlayer&) = delete;

  bool IsInitialized() const { return bInitialized; }
  bool Start();
  void Stop();
  // ms all ones: seek by record index.
  bool Seek(uint64_t ui64Ms, uint32_t ui32FrameIndex);
  void StopCaching();
  void Refresh();
  // A new bitmap of the decoded frame size, owned by the caller; null when none can be made.
  TVLBitmap* GetCurrentFrameAsRGB32Bitmap(bool bFromRenderer);
  // The surface of the Direct3D 9 renderer for WPF with its size and last update time; null otherwise.
  void* GetD3D9SurfacePtr(SIZE* pSize, uint64_t* pValue);
  bool IsPlaying();
  uint32_t GetCurrentFrameIndex();
  // Copies the current frame under the lock (biSizeImage bytes).
  bool CopyCurrentFrame(uint8_t* pDestination);

  static bool DrawObjectsCallback(uint32_t ui32FrameIndex, void* pContext, bool bWindowPass);

  // ---- members, in this order
  uint32_t ui32CurrentFrameIndex = 0;
  std::unique_ptr<uint8_t[]> pCurrentFrame;
  CRITICAL_SECTION csVideoPlayerLock{};
  TVideoClock* pClock = nullptr;
  TQelPlayerBase* pPlayer;
  std::unique_ptr<TQelVideoCache> pVideoCache;
  bool bInitialized = false;
  HANDLE hStartPlayEvent;
  std::atomic<bool> bStopPlaying{false};
  HANDLE hPlayThread = nullptr;
  DWORD dwPlayThreadId = 0;
  std::unique_ptr<TVideoRenderer> pRenderer;

 private:
  static DWORD PlayThreadAPI(void* p);
  void PlayThread();
  void FillSomethingInCache();
  uint64_t EntryMs(uint64_t ui64Time) const;
};
