// The files that movie objects name, opened and decoded ahead of drawing and mixing: a still image
// as a bitmap, an animated image as its in-memory stream, an audio track as an open WAV file.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/Win32Types.h"

class TQelMovieObject;
class TVLBitmap;

// The animated-image stream: this header, F frames of H rows of S bytes (B, G, R, A, top row first),
// then F display times in ms (uint32).
struct TAnimatedImageHeader {
  uint32_t ui32FrameCount;
  int32_t i32FrameWidth;
  int32_t i32FrameHeight;
  int32_t i32FrameStride;
};
static_assert(sizeof(TAnimatedImageHeader) == 16);

// The PCM of an audio-track WAV file starts after its 46-byte header.
constexpr uint64_t QEL_OBJECT_WAV_HEADER_SIZE = 46;

class TMovieObjectsCacheElement {
 public:
  TMovieObjectsCacheElement() = default;
  ~TMovieObjectsCacheElement() { Release(); }
  TMovieObjectsCacheElement(const TMovieObjectsCacheElement&) = delete;
  TMovieObjectsCacheElement& operator=(const TMovieObjectsCacheElement&) = delete;

  void Release();
  // count bytes of PCM at a byte position of the PCM. With loop the position wraps over the PCM, and
  // a read that reaches the end goes on from the start of the PCM. Only a full read answers true.
  bool ReadAudioFromPos(uint64_t ui64Position, uint8_t* pBuffer, uint32_t ui32Count, bool bLoop);
  // Whether Data is a whole stream whose sizes agree with its length; an inconsistent one is emptied.
  bool AnimatedImageCheckConstraints();
  uint64_t GetAnimationDurationMs() const;
  uint32_t GetAnimationFrameIndex(uint64_t ui64Ms) const;
  // Frame k of a stream that passed the check, else null.
  const uint8_t* GetAnimationFrame(uint32_t ui32Frame) const;
  const TAnimatedImageHeader* AnimationHeader() const;

  TVLBitmap* Bitmap() const { return ui32ElementType == 1 ? static_cast<TVLBitmap*>(pHandle) : nullptr; }
  HANDLE File() const { return ui32ElementType == 2 ? static_cast<HANDLE>(pHandle) : nullptr; }

  uint32_t ui32ElementType = 0;  // 1 image, 2 audio track, 0 anything else
  void* pHandle = nullptr;       // image: the owned still bitmap; audio track: the open WAV file
  std::vector<uint8_t> Data;     // image: the animated-image stream, or empty

 private:
  // Display time of frame i of a checked stream.
  uint32_t FrameTimeMs(uint32_t i) const;
  bool bAnimationChecked = false;
  // Two caches (playback and an export) may read one track at once: the seek and the read go together.
  std::mutex ReadLock;
};

class TMovieObjectsCache {
 public:
  TMovieObjectsCache() = default;
  ~TMovieObjectsCache() { Clear(); }
  TMovieObjectsCache(const TMovieObjectsCache&) = delete;
  TMovieObjectsCache& operator=(const TMovieObjectsCache&) = delete;

  // Loads the object's files into a new element (no cache is touched), so the caller can load before it
  // takes the lock that guards the cache.
  static std::unique_ptr<TMovieObjectsCacheElement> LoadElement(const TQelMovieObject& Object);
  // Stores an element under an id; the element it replaces is handed back, to be released outside the lock.
  std::unique_ptr<TMovieObjectsCacheElement> Store(uint32_t ui32Id, std::unique_ptr<TMovieObjectsCacheElement> p);

  void CacheObject(const TQelMovieObject& Object);
  void Refresh(const TQelMovieObject& Object);
  void CheckObject(const TQelMovieObject& Object);
  void Clear();
  bool Contains(uint32_t ui32Id) const { return Elements.count(ui32Id) != 0; }
  TMovieObjectsCacheElement* Find(uint32_t ui32Id) const;
  size_t Size() const { return Elements.size(); }

 private:
  std::map<uint32_t, std::unique_ptr<TMovieObjectsCacheElement>> Elements;
};
