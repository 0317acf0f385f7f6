// Decodes the movie ahead of one consumer into a 50-slot lock-free ring of visible frames;
// frames that edits made come whole from the video temporary storage.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "foundation/helpers/QelWorkerThread.h"
#include "platform/win32/Win32Api.h"

class TQelPlayerBase;
class TUniVideoDecoder;

struct TVideoCacheEntry {
  uint64_t ui64Time;
  uint32_t ui32FrameIndex;
};

#define QEL_VIDEO_CACHE_SIZE 50u

class TQelVideoCache {
 public:
  // Start as a time in video track units, or as a record index; the other is all ones. bWholeMap: read to
  // the end of the map whatever end of play is set (a private cache of an edit).
  TQelVideoCache(TQelPlayerBase* pPlayer, uint64_t ui64StartTime, uint32_t ui32StartFrameIndex,
                 bool bWholeMap = false);
  ~TQelVideoCache();
  TQelVideoCache(const TQelVideoCache&) = delete;
  TQelVideoCache& operator=(const TQelVideoCache&) = delete;

  bool Start();
  void Stop();
  void StopCaching() { Stop(); }
  bool Seek(uint64_t ui64Ms);
  bool SeekFrame(uint32_t ui32FrameIndex);
  void FillCache();
  // Takes frames out until the record's frame is at the read index; false at the end of the cache or after
  // 5000 ms without a new frame.
  bool WaitForFrameIndex(uint32_t ui32FrameIndex);
  uint64_t GetPlayEndTimeMs() const;
  void JumpToNextKeyframe() { i32JumpRequests.fetch_add(1); }

  bool PeekNextFrame(uint64_t* pui64Time, uint32_t* pui32FrameIndex);
  bool GetNextFrame(uint8_t* pDestination);
  // Copies the frame at the read index without taking it out.
  bool CopyNextFrame(uint8_t* pDestination) const;
  bool IsEmpty() const;
  uint32_t FramesHeld() const;
  bool IsEndOfFile() const { return bEndOfFile.load(std::memory_order_acquire); }
  bool HasFrames() const { return bHasFrames.load(std::memory_order_acquire); }
  uint32_t GetFrameSize() const { return ui32FrameSize; }
  uint32_t GetCurrentFrameIndex() const { return ui32CurrentFrameIndex; }

 private:
  static DWORD CacheThreadAPI(void* p);
  void CacheThread();
  uint32_t EndIndex() const;
  bool WaitForRoom();
  void Publish(uint32_t ui32FrameIndex, uint64_t ui64Time);
  void AddFrameToCache(const uint8_t* pFrame, uint32_t ui32FrameIndex, uint64_t ui64Time);
  void AddTempStorageFramesToCache(uint32_t ui32First, uint32_t ui32Last);

  TQelPlayerBase* pPlayer;
  uint64_t ui64StartTime;
  uint32_t ui32StartFrameIndex;
  bool bWholeMap;
  TQelWorkerThread CacheThreadControl;
  HANDLE hFrameAddedEvent = nullptr;
  std::atomic<bool> bHasFrames{false};
  uint32_t ui32FrameSize = 0;
  HANDLE hMovieFile = INVALID_HANDLE_VALUE;
  std::atomic<bool> bEndOfFile{false};
  std::unique_ptr<TUniVideoDecoder> pVideoDecoder;
  std::atomic<uint32_t> ui32WriteIndex{0};
  std::atomic<uint32_t> ui32ReadIndex{0};
  std::unique_ptr<uint8_t[]> pFrames;
  std::unique_ptr<TVideoCacheEntry[]> pFrameEntries;
  uint32_t ui32CurrentFrameIndex = 0;
  std::atomic<int32_t> i32JumpRequests{0};
  bool bReady = false;
};
