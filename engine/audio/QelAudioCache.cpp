/*
 * Works through the player's audio records on a worker thread, so that a consumer only has to copy
 * finished sound. Each record is decoded from the movie file or read as ready PCM from temporary
 * storage, gets the audio-track objects mixed in unless only file sound is wanted, and is
 * published by moving the write index. The worker alone advances that index and the consumer the
 * read index, which is why no lock is needed. Seek is a stop, a new start time and a start, and
 * Start waits for the first frame.
 */
#include "engine/audio/QelAudioCache.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "editing/storage/QelTempStorage.h"
#include "engine/QelPlayerBase.h"
#include "engine/audio/IntelAAC.h"
#include "engine/audio/QelAudioMix.h"
#include "engine/index/Mp4EditList.h"
#include "foundation/log/LogClient.h"
#include "platform/mp4/Mp4File.h"

namespace {
// A sample larger than this is not an AAC frame (the ADTS length field has 13 bits).
constexpr uint32_t kMaxAudioSampleSize = 0x1FFF;
}  // namespace

// The order matters: the decoder's Init gives ui32FrameSize, and the ring is sized from it. A
// failure before the ring is allocated leaves pFrames null, which makes Start refuse, also when a
// later Seek calls it.
TQelAudioCache::TQelAudioCache(TQelPlayerBase* player, uint64_t startTime, bool fileSoundOnly, bool wholeMap)
    : pPlayer(player), ui64StartTime(startTime), bFileSoundOnly(fileSoundOnly), bWholeMap(wholeMap) {
  static const char* fn = "TQelAudioCache::TQelAudioCache";
  LogInfo("%s", fn);
  hFrameAddedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (hFrameAddedEvent == nullptr) {
    LogError("%s unable to create event %d", fn, int(GetLastError()));
    return;
  }
  pAACDecoder = std::make_unique<TIntelAACDec>();
  if (pPlayer->pFirstAudioSample == nullptr ||
      !pAACDecoder->Init(pPlayer->pFirstAudioSample.get(), pPlayer->ui32FirstAudioSampleSize, pPlayer->ui8AACProfile,
                         pPlayer->bMPEG2AAC, pPlayer->ui32AudioSamplingFrequency, pPlayer->ui8AudioChannels,
                         ui32FrameSize) ||
      ui32FrameSize == 0) {
    LogError("%s unable to init aac encoder.", fn);
    return;
  }
  hMovieFile = CreateFileW(pPlayer->strMoviePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hMovieFile == INVALID_HANDLE_VALUE) {
    LogError("%s unable to open mp4 file.", fn);
    return;
  }
  if (pPlayer->i32AudioTrackId != -1) {
    const uint64_t skip = ReadTrackEditMediaStart(pPlayer->strMoviePath, uint32_t(pPlayer->i32AudioTrackId));
    const uint64_t frameLength = pPlayer->ui32AudioFrameLength != 0 ? pPlayer->ui32AudioFrameLength : 1024;
    if (skip != 0 && pPlayer->ui32AudioTimeScale != 0) {
      // The edit list counts in track units; the skip is taken to the nearest whole frame.
      const uint64_t samples = skip * pPlayer->ui32AudioSamplingFrequency / pPlayer->ui32AudioTimeScale;
      // Rounds to the nearest frame: with 1024-sample frames a skip of 2112 samples gives (2112 +
      // 512) / 1024 = 2, and one of 500 gives 0.
      ui32SkipSamples = uint32_t(std::min<uint64_t>((samples + frameLength / 2) / frameLength, 0xFFFF));
      LogInfo("%s the audio edit list starts at %I64d: %d frames skipped", fn, int64_t(skip), int(ui32SkipSamples));
    }
  }
  // With 1024-sample 16-bit stereo frames a slot is 4096 bytes and the ring spans about 10.7
  // seconds at 48 kHz. The nothrow form is what gives the null test below its use.
  pFrames.reset(new (std::nothrow) uint8_t[size_t(QEL_AUDIO_CACHE_SIZE) * ui32FrameSize]);
  pFrameEntries.reset(new (std::nothrow) TAudioCacheEntry[QEL_AUDIO_CACHE_SIZE]);
  if (!pFrames || !pFrameEntries) {
    LogError("%s unable to allocate the ring", fn);
    return;
  }
  Start();
  LogInfo("%s exit", fn);
}

TQelAudioCache::~TQelAudioCache() {
  Stop();
  if (hFrameAddedEvent != nullptr) CloseHandle(hFrameAddedEvent);
  if (hMovieFile != INVALID_HANDLE_VALUE) CloseHandle(hMovieFile);
}

bool TQelAudioCache::Start() {
  static const char* fn = "TQelAudioCache::Start";
  // Without a decoder, file or ring there is nothing a thread could do.
  if (!pFrames || hMovieFile == INVALID_HANDLE_VALUE || hFrameAddedEvent == nullptr) {
    LogError("%s unable to start the audio cache.", fn);
    bEndOfFile.store(true, std::memory_order_release);
    return false;
  }
  ui32WriteIndex.store(0);
  ui32ReadIndex.store(0);
  bEndOfFile.store(false);
  AudioMixDither.ui32Position = 0;
  AudioMixDither.ui32ResetsSeen = pPlayer->ui32AudioMixDitherResets.load();
  if (!CacheThreadControl.Launch(CacheThreadAPI, this)) {
    LogError("%s unable to start cache thread %d", fn, int(GetLastError()));
    return false;
  }
  // The worker sets the event for its first frame and also when it ends without one, so bHasFrames
  // has to tell the two apart. After a timeout the worker keeps running until Stop.
  if (WaitForSingleObject(hFrameAddedEvent, 5000) != WAIT_OBJECT_0 || !bHasFrames.load()) {
    LogError("%s unable to start the audio cache.", fn);
    return false;
  }
  return true;
}

// Joins before touching the indices, since a running worker would store its own write index over
// the zero. The consumer must not be inside GetNextPCMFrame either, as that stores the read index
// last.
void TQelAudioCache::Stop() {
  CacheThreadControl.Join();
  if (hFrameAddedEvent != nullptr) ResetEvent(hFrameAddedEvent);
  ui32WriteIndex.store(0);
  ui32ReadIndex.store(0);
}

bool TQelAudioCache::Seek(uint64_t ms) {
  Stop();
  // Start and the worker's last line both test this flag; left true from before the seek, it would
  // hide that the new position gave no frame.
  bHasFrames.store(false);
  // Milliseconds become track units, the unit of the records' times: 2500 ms at a scale of 48000
  // is 120000.
  ui64StartTime = ms * pPlayer->ui32AudioTimeScale / 1000u;
  bool ok = Start();
  LogInfo("%s with %d", "TQelAudioCache::Seek", int(ok));
  return ok;
}

uint32_t TQelAudioCache::EndIndex() const {
  return bFileSoundOnly || bWholeMap ? uint32_t(pPlayer->AudioFrames.size()) : pPlayer->GetAudioEndOfPlayIndex();
}

bool TQelAudioCache::IsEmpty() const {
  return ui32ReadIndex.load(std::memory_order_acquire) == ui32WriteIndex.load(std::memory_order_acquire);
}

// Shows the oldest frame without taking it, so repeated calls give the same one until
// GetNextPCMFrame moves on. The acquire load pairs with the worker's release store.
bool TQelAudioCache::PeekNextPCMFrame(uint64_t* pTime, uint32_t* pIndex) {
  const uint32_t r = ui32ReadIndex.load(std::memory_order_relaxed);
  if (r == ui32WriteIndex.load(std::memory_order_acquire)) return false;
  ui32CurrentFrameIndex = pFrameEntries[r].ui32FrameIndex;
  if (pTime) *pTime = pFrameEntries[r].ui64Time;
  if (pIndex) *pIndex = pFrameEntries[r].ui32FrameIndex;
  return true;
}

bool TQelAudioCache::GetNextPCMFrame(uint8_t* pDestination) {
  const uint32_t r = ui32ReadIndex.load(std::memory_order_relaxed);
  if (r == ui32WriteIndex.load(std::memory_order_acquire)) return false;
  std::memcpy(pDestination, pFrames.get() + size_t(r) * ui32FrameSize, ui32FrameSize);
  // Only now may the worker refill the slot; moving the index before the copy would let it
  // overwrite sound still being read.
  ui32ReadIndex.store((r + 1) % QEL_AUDIO_CACHE_SIZE, std::memory_order_release);
  return true;
}

// AAC frames overlap, so a frame's sound depends on the one decoded before it. A failure here just
// returns, and caching goes on without the overlap. This moves the file position, which
// CacheThread can bear because it has already read its own sample.
void TQelAudioCache::PreRoll(uint32_t ui32SampleId, std::vector<uint8_t>& Output) {
  TMp4File* h = pPlayer->pMP4File != nullptr ? pPlayer->pMP4File->hMP4File : nullptr;
  if (h == nullptr || pPlayer->i32AudioTrackId == -1) return;
  const uint32_t track = uint32_t(pPlayer->i32AudioTrackId);
  if (ui32SampleId == 0 || ui32SampleId > Mp4GetTrackNumberOfSamples(h, track)) return;
  const uint32_t size = Mp4GetSampleSize(h, track, ui32SampleId);
  const uint64_t offset = Mp4GetSampleFileOffset(h, track, ui32SampleId);
  if (size == 0 || size > kMaxAudioSampleSize) return;
  std::vector<uint8_t> bytes(size);
  LONGLONG pos = 0;
  DWORD got = 0;
  if (!SetFilePointerEx(hMovieFile, LONGLONG(offset), &pos, FILE_BEGIN) || uint64_t(pos) != offset ||
      !ReadFile(hMovieFile, bytes.data(), size, &got, nullptr) || got != size)
    return;
  // Only the decoder's state matters: the sound it gives is thrown away.
  pAACDecoder->Decode(bytes.data(), size, Output.data(), pPlayer, pPlayer->ui8AACProfile, pPlayer->bMPEG2AAC,
                      pPlayer->ui32AudioSamplingFrequency, pPlayer->ui8AudioChannels);
}

DWORD TQelAudioCache::CacheThreadAPI(void* p) {
  static_cast<TQelAudioCache*>(p)->CacheThread();
  return 0;
}

// Finds the record that covers the start time, then fills slots until asked to stop. An unreadable
// or undecodable file sample ends caching and raises the end-of-file flag, so a consumer can
// finish.
void TQelAudioCache::CacheThread() {
  static const char* fn = "TQelAudioCache::CacheThread";
  const auto& frames = pPlayer->AudioFrames;
  std::vector<uint8_t> readBuffer;
  // The source sample decoded last (0: none yet, as after a start or a seek).
  uint32_t lastIndex = 0;
  std::vector<uint8_t> preRoll(ui32FrameSize);
  uint32_t count = EndIndex();
  uint32_t i = 0;
  bool found = false;
  for (; i < count; ++i) {
    const uint64_t t = frames[i].time;
    // The last record has no successor and ends after its own duration. With records at 0, 1024
    // and 2048, a start time of 1500 picks the second.
    const uint64_t next = i + 1 < count ? frames[i + 1].time : t + frames[i].duration;
    if (t <= ui64StartTime && ui64StartTime < next) {
      found = true;
      break;
    }
  }
  if (!found) {
    LogError("%s start time %I64d is greater than the last sample time %I64d, nothing to cache", fn,
             int64_t(ui64StartTime), int64_t(count ? frames[count - 1].time : 0));
  } else {
    LogInfo("%s found sample %d with timestamp %I64d for start time %I64d", fn, int(i), int64_t(frames[i].time),
            int64_t(ui64StartTime));
    while (!CacheThreadControl.StopRequested()) {
      count = EndIndex();
      const uint32_t w = ui32WriteIndex.load(std::memory_order_relaxed);
      if (i >= count) {
        bEndOfFile.store(true, std::memory_order_release);
        CacheThreadControl.IdleWait(100);
        continue;
      }
      // One slot stays free, since equal indices mean empty: the ring holds at most 499 frames.
      // With the read index at 0, writing stops at slot 499.
      if ((w + 1) % QEL_AUDIO_CACHE_SIZE == ui32ReadIndex.load(std::memory_order_acquire)) {
        CacheThreadControl.IdleWait(100);
        continue;
      }
      uint8_t* slot = pFrames.get() + size_t(w) * ui32FrameSize;
      const TMP4AudioFrameInfo& rec = frames[i];
      if (rec.temp_storage_id == -1) {
        // The sample whose sound this record plays, and where it lies.
        const uint32_t sample = rec.index + ui32SkipSamples;
        uint64_t offset = rec.file_offset;
        uint32_t size = rec.size;
        // The record's own offset and size belong to sample rec.index. With a skip of 2, index 10
        // plays sample 12, whose place must be looked up; past the last sample, size 0 marks
        // silence.
        if (ui32SkipSamples != 0) {
          TMp4File* h = pPlayer->pMP4File != nullptr ? pPlayer->pMP4File->hMP4File : nullptr;
          const uint32_t track = uint32_t(pPlayer->i32AudioTrackId);
          const bool bInFile = h != nullptr && sample <= Mp4GetTrackNumberOfSamples(h, track);
          offset = bInFile ? Mp4GetSampleFileOffset(h, track, sample) : 0;
          size = bInFile ? Mp4GetSampleSize(h, track, sample) : 0;
        }
        LONGLONG pos = 0;
        DWORD got = 0;
        if (ui32SkipSamples != 0 && size == 0) {
          // Past the file's last sound: what the edit list leaves after the priming is silence.
          std::memset(slot, 0, ui32FrameSize);
        } else {
          if (size == 0 || size > kMaxAudioSampleSize) {
            LogError("%s unable to read sample %d, actual sample index %d", fn, int(i), int(sample));
            break;
          }
          if (readBuffer.size() < size) readBuffer.resize(size);
          if (!SetFilePointerEx(hMovieFile, LONGLONG(offset), &pos, FILE_BEGIN) || uint64_t(pos) != offset) {
            LogError("%s unable to set offset for sample %d, actual sample index %d", fn, int(i), int(sample));
            break;
          }
          if (!ReadFile(hMovieFile, readBuffer.data(), size, &got, nullptr) || got != size) {
            LogError("%s unable to read sample %d, actual sample index %d", fn, int(i), int(sample));
            break;
          }
          // After stored sound or a cut the decoder holds the overlap of another sample: decoding the
          // file's sample before this one first gives the seam the sound it has in the file, not a click.
          // A skipped priming is decoded the same way, so the first sound starts as in the file.
          if ((lastIndex != 0 || ui32SkipSamples != 0) && sample > 1 && sample != lastIndex + 1)
            PreRoll(sample - 1, preRoll);
          if (!pAACDecoder->Decode(readBuffer.data(), size, slot, pPlayer, pPlayer->ui8AACProfile,
                                   pPlayer->bMPEG2AAC, pPlayer->ui32AudioSamplingFrequency,
                                   pPlayer->ui8AudioChannels)) {
            LogError("%s error decoding sample %d, actual sample index %d", fn, int(i), int(sample));
            break;
          }
          // Stored sound leaves this alone. If it was put between samples 40 and 41, the decoder
          // still holds 40's overlap and 41 needs no pre-roll; if it replaced 41, sample 42 is
          // preceded by a decode of 41.
          lastIndex = sample;
        }
      } else {
        // A failed read plays silence, never what the slot held before.
        if (pPlayer->pAudioTempStorage == nullptr ||
            !pPlayer->pAudioTempStorage->ReadObject(uint32_t(rec.temp_storage_id), slot, ui32FrameSize))
          std::memset(slot, 0, ui32FrameSize);
      }
      // Mixed in while the slot still belongs to the worker. The count is in 16-bit values over
      // all channels, hence the division by 2.
      if (!bFileSoundOnly)
        MixAudioTrackObjects(pPlayer, i, reinterpret_cast<int16_t*>(slot), ui32FrameSize / 2, &AudioMixDither);
      pFrameEntries[w] = TAudioCacheEntry{rec.time, i};
      ui32WriteIndex.store((w + 1) % QEL_AUDIO_CACHE_SIZE, std::memory_order_release);
      bHasFrames.store(true, std::memory_order_release);
      SetEvent(hFrameAddedEvent);
      ++i;
    }
  }
  bEndOfFile.store(true, std::memory_order_release);
  // Wakes Start at once when there was nothing to cache, rather than after its 5 seconds.
  if (!bHasFrames.load()) SetEvent(hFrameAddedEvent);
}

