// Plays the movie's audio on the default render endpoint through a shared, event-driven client.
// Its position, read from the device clock, is the time base the video follows.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/wasapi/Wasapi.h"
#include "platform/win32/Win32Api.h"

class TQelPlayerBase;
class TQelAudioCache;
class TQelAudioConverter;

class TQelAudioPlayer {
 public:
  TQelAudioPlayer(TQelPlayerBase* pPlayer, HANDLE hStartPlayEvent);
  ~TQelAudioPlayer();
  TQelAudioPlayer(const TQelAudioPlayer&) = delete;
  TQelAudioPlayer& operator=(const TQelAudioPlayer&) = delete;

  bool IsInitialized() const { return bInitialized; }
  bool Start();
  bool Stop();
  bool Seek(uint64_t ui64Ms);
  uint64_t GetPlayPosition();
  bool IsPlaying();
  // The play thread exists and has not ended.
  bool IsThreadRunning();
  void SpeedFactor(double dFactor);
  double GetSpeedFactor() const;
  bool IsDeviceAttached();
  void StopCaching();
  float GetMasterVolume();
  void SetMasterVolume(float fPercent);
  bool GetMute();
  void SetMute(bool bMute);
  // The PCM frame size of the movie's audio (bytes of one decoded frame).
  uint32_t GetPCMFrameSize() const;
  const WAVEFORMATEXTENSIBLE& GetSourceFormat() const { return SourceFormat; }
  TQelAudioCache* GetAudioCache() const { return pAudioCache.get(); }

 private:
  static DWORD PlayThreadAPI(void* p);
  void PlayThread();
  void FillBuffer(uint32_t ui32Frames);
  void ReleaseDevice();

  TQelPlayerBase* pPlayer;
  std::unique_ptr<TQelAudioCache> pAudioCache;
  bool bInitialized = false;
  IMMDevice* pDevice = nullptr;
  IAudioClient* pAudioClient = nullptr;
  IAudioRenderClient* pRenderClient = nullptr;
  ISimpleAudioVolume* pVolume = nullptr;
  IAudioClock* pAudioClock = nullptr;
  uint64_t ui64SeekDevicePosition = 0;
  uint64_t ui64ClockFrequency = 1;
  WAVEFORMATEXTENSIBLE SourceFormat{};
  uint32_t ui32BufferFrames = 0;
  uint64_t ui64BufferDuration = 40000000;
  WAVEFORMATEX* pMixFormat = nullptr;
  std::unique_ptr<TQelAudioConverter> pQelAudioConverter;
  HANDLE hDeviceEvent = nullptr;
  HANDLE hStartPlayEvent;
  uint64_t ui64SeekPositionMs = 0;
  std::atomic<bool> bStopPlaying{false};
  HANDLE hPlayThread = nullptr;
  DWORD dwPlayThreadId = 0;
};
