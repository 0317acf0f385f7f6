// Pulls the movie's audio, as edited and with the audio-track objects mixed in, as PCM in the
// caller's format: a private audio cache and a converter at speed 1.0.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/win32/Win32Guid.h"

class TQelPlayerBase;
class TQelAudioCache;
class TQelAudioConverter;

class TQelAudioTrackReader {
 public:
  TQelAudioTrackReader(TQelPlayerBase* pPlayer, uint16_t ui16Channels, uint32_t ui32Rate, uint16_t ui16Bits,
                       uint64_t ui64StartTime);
  ~TQelAudioTrackReader();
  TQelAudioTrackReader(const TQelAudioTrackReader&) = delete;
  TQelAudioTrackReader& operator=(const TQelAudioTrackReader&) = delete;

  bool HasConverter() const { return pQelAudioConverter != nullptr; }
  bool Seek(uint64_t ui64Ms);
  // Fills whole target blocks; pui32Bytes gets what was written. Waits while the stream has not
  // ended and nothing is ready.
  bool GetNextData(uint8_t* pBuffer, uint32_t* pui32Bytes);

  // The movie's audio as the cache delivers it: channels, 16 bits, rate. False without audio.
  static bool GetAudioTrackProperties(const TQelPlayerBase* pPlayer, uint32_t* pChannels, uint32_t* pBits,
                                      uint32_t* pRate);

 private:
  TQelPlayerBase* pPlayer;
  std::unique_ptr<TQelAudioCache> pAudioCache;
  std::unique_ptr<TQelAudioConverter> pQelAudioConverter;
};
