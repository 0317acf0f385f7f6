// Decodes the movie's audio map into 16-bit PCM frames ahead of one consumer, through a
// 500-slot lock-free ring.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/audio/QelAudioMix.h"
#include "foundation/helpers/QelWorkerThread.h"
#include "platform/win32/Win32Api.h"

class TQelPlayerBase;
class TIntelAACDec;

struct TAudioCacheEntry {
  uint64_t ui64Time;
  uint32_t ui32FrameIndex;
};

#define QEL_AUDIO_CACHE_SIZE 500u

class TQelAudioCache {
 public:
  // bFileSoundOnly: the movie's own sound to the end of the map, without audio-track objects and whatever
  // end of play is set (a private cache of an edit that stores the sound it reads). bWholeMap: to the end
  // of the map whatever end of play is set, objects mixed in (an export).
  TQelAudioCache(TQelPlayerBase* pPlayer, uint64_t ui64StartTime, bool bFileSoundOnly = false,
                 bool bWholeMap = false);
  ~TQelAudioCache();
  TQelAudioCache(const TQelAudioCache&) = delete;
  TQelAudioCache& operator=(const TQelAudioCache&) = delete;

  bool Start();
  void Stop();
  void StopCaching() { Stop(); }
  bool Seek(uint64_t ui64Ms);

  // Consumer side (one consumer thread).
  bool PeekNextPCMFrame(uint64_t* pui64Time, uint32_t* pui32FrameIndex);
  bool GetNextPCMFrame(uint8_t* pDestination);
  bool IsEmpty() const;
  bool IsEndOfFile() const { return bEndOfFile.load(std::memory_order_acquire); }
  bool HasFrames() const { return bHasFrames.load(std::memory_order_acquire); }
  uint32_t GetFrameSize() const { return ui32FrameSize; }
  uint32_t GetCurrentFrameIndex() const { return ui32CurrentFrameIndex; }
  // The position of the objects' audio mixing dither table, one per cache.
  TQelAudioMixDither* DitherPosition() { return &AudioMixDither; }

 private:
  static DWORD CacheThreadAPI(void* p);
  void CacheThread();
  uint32_t EndIndex() const;
  // Decodes a sample of the file only to bring the decoder's overlap to where the next sample follows it.
  void PreRoll(uint32_t ui32SampleId, std::vector<uint8_t>& Output);

  std::unique_ptr<uint8_t[]> pFrames;
  std::unique_ptr<TAudioCacheEntry[]> pFrameEntries;
  uint32_t ui32FrameSize = 0;
  std::atomic<uint32_t> ui32WriteIndex{0};
  std::atomic<uint32_t> ui32ReadIndex{0};
  TQelPlayerBase* pPlayer;
  uint64_t ui64StartTime;
  bool bFileSoundOnly;
  bool bWholeMap;
  TQelWorkerThread CacheThreadControl;
  HANDLE hFrameAddedEvent = nullptr;
  std::atomic<bool> bHasFrames{false};
  HANDLE hMovieFile = INVALID_HANDLE_VALUE;
  std::atomic<bool> bEndOfFile{false};
  std::unique_ptr<TIntelAACDec> pAACDecoder;
  uint32_t ui32CurrentFrameIndex = 0;
  TQelAudioMixDither AudioMixDither;
  // Whole AAC frames the file's audio edit list skips (the encoder's priming): each record of the file
  // plays the sound of the sample this many places after its own, so the sound keeps its place beside
  // the pictures as in players that honour the edit list.
  uint32_t ui32SkipSamples = 0;
};
