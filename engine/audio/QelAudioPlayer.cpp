#include "engine/audio/QelAudioPlayer.h"

#include <cstring>

#include "engine/QelPlayerBase.h"
#include "engine/audio/QelAudioCache.h"
#include "engine/audio/QelAudioConverter.h"
#include "foundation/log/LogClient.h"

namespace {
template <class T>
void SafeRelease(T*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}
}  // namespace

TQelAudioPlayer::TQelAudioPlayer(TQelPlayerBase* player, HANDLE startEvent)
    : pPlayer(player), hStartPlayEvent(startEvent) {
  static const char* fn = "TQelAudioPlayer::TQelAudioPlayer";
  LogInfo("%s", fn);
  IMMDeviceEnumerator* pEnumerator = nullptr;
  IPropertyStore* pProps = nullptr;
  HRESULT hr;
  std::u16string id, name;
  uint32_t channels = pPlayer->ui8AudioChannels;
  uint32_t rate = pPlayer->ui32AudioSamplingFrequency;
  if (FAILED(hr = CreateDeviceEnumerator(&pEnumerator))) {
    LogError("%s Unable to enumerate audio endpoints - %x.", fn, hr);
  } else if (FAILED(hr = pEnumerator->GetDefaultAudioEndpoint(&pDevice))) {
    LogError("%s Unable to get a default audio endpoints - %x.", fn, hr);
  } else if (FAILED(hr = pDevice->GetId(&id))) {
    LogError("%s Unable to get a device id - %x.", fn, hr);
  } else if (LogInfo("%s device id '%S'", fn, reinterpret_cast<const char*>(id.c_str())),
             FAILED(hr = pDevice->OpenPropertyStore(&pProps))) {
    LogError("%s Unable to open property store - %x.", fn, hr);
  } else if (FAILED(pProps->GetFriendlyName(&name))) {
    // no name: construction stops quietly
  } else if (channels == 0 || channels > 8 || rate == 0) {
    // A format with no channels or no rate would give a block align or byte rate of 0.
    LogError("%s invalid audio format: %d channels, %d Hz", fn, int(channels), int(rate));
  } else {
    LogInfo("%s device friendly name '%S'", fn, reinterpret_cast<const char*>(name.c_str()));
    SourceFormat.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    SourceFormat.Format.nChannels = uint16_t(channels);
    SourceFormat.Format.nSamplesPerSec = rate;
    SourceFormat.Format.wBitsPerSample = 16;
    SourceFormat.Format.nBlockAlign = uint16_t(channels * 2);
    SourceFormat.Format.nAvgBytesPerSec = SourceFormat.Format.nBlockAlign * rate;
    SourceFormat.Format.cbSize = 22;
    SourceFormat.Samples.wValidBitsPerSample = 16;
    SourceFormat.dwChannelMask = StandardChannelMask(channels);
    SourceFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    if (FAILED(hr = pDevice->Activate(&pAudioClient))) {
      LogError("%s Activate error %x", fn, hr);
    } else if (FAILED(hr = pAudioClient->GetMixFormat(&pMixFormat))) {
      LogError("%s GetMixFormat error %x", fn, hr);
    } else {
      pAudioCache = std::make_unique<TQelAudioCache>(pPlayer, 0);
      if (!pAudioCache->HasFrames()) {
        LogError("%s unable to create an audio cache.", fn);
        pAudioCache.reset();
      } else if (FAILED(hr = pAudioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                                      REFERENCE_TIME(ui64BufferDuration), 0, pMixFormat, nullptr))) {
        LogError("%s pAudioRendererClient->Initialize returns error: %x", fn, hr);
      } else if ((hDeviceEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr)) == nullptr ||
                 FAILED(hr = pAudioClient->SetEventHandle(hDeviceEvent))) {
        LogError("%s SetEventHandle error: %x", fn, hr);
      } else if (FAILED(hr = pAudioClient->GetBufferSize(&ui32BufferFrames))) {
        LogError("%s GetBufferSize error: %x", fn, hr);
      } else if (FAILED(hr = pAudioClient->GetService(asRenderClient, reinterpret_cast<void**>(&pRenderClient)))) {
        LogError("%s GetService IAudioRenderClient error: %x", fn, hr);
      } else if (FAILED(hr = pAudioClient->GetService(asSimpleAudioVolume, reinterpret_cast<void**>(&pVolume)))) {
        LogError("%s GetService ISimpleAudioVolume error: %x", fn, hr);
      } else if (FAILED(hr = pAudioClient->GetService(asAudioClock, reinterpret_cast<void**>(&pAudioClock)))) {
        LogError("%s GetService IAudioClock error: %x", fn, hr);
      } else if (FAILED(hr = pAudioClock->GetPosition(&ui64SeekDevicePosition, nullptr))) {
        LogError("%s GetPosition error: %x", fn, hr);
      } else if (FAILED(hr = pAudioClock->GetFrequency(&ui64ClockFrequency)) || ui64ClockFrequency == 0) {
        LogError("%s GetFrequency error: %x", fn, hr);
        ui64ClockFrequency = 1;
      } else {
        pQelAudioConverter = std::make_unique<TQelAudioConverter>(&SourceFormat.Format, pMixFormat, pAudioCache.get());
        if (pQelAudioConverter->IsInitialized()) {
          FillBuffer(ui32BufferFrames);
          bInitialized = true;
        } else {
          pQelAudioConverter.reset();
          LogError("%s unable to initialize audio converter.", fn);
        }
      }
    }
  }
  SafeRelease(pProps);
  SafeRelease(pEnumerator);
  LogInfo("%s exit", fn);
}

TQelAudioPlayer::~TQelAudioPlayer() {
  Stop();
  ReleaseDevice();
  pQelAudioConverter.reset();
  pAudioCache.reset();
  if (pMixFormat != nullptr) FreeMixFormat(pMixFormat);
  if (hDeviceEvent != nullptr) CloseHandle(hDeviceEvent);
}

void TQelAudioPlayer::ReleaseDevice() {
  SafeRelease(pVolume);
  SafeRelease(pRenderClient);
  SafeRelease(pAudioClient);
  SafeRelease(pAudioClock);
  SafeRelease(pDevice);
}

bool TQelAudioPlayer::Start() {
  static const char* fn = "TQelAudioPlayer::Start";
  if (!bInitialized) {
    LogError("%s was not initialized", fn);
    return false;
  }
  Stop();
  bStopPlaying.store(false);
  hPlayThread = CreateThread(nullptr, 0, PlayThreadAPI, this, 0, &dwPlayThreadId);
  if (hPlayThread == nullptr) {
    LogError("%s unable to start a play thread %d", fn, int(GetLastError()));
    return false;
  }
  return true;
}

bool TQelAudioPlayer::Stop() {
  if (!bInitialized) {
    LogError("%s was not initialized", "TQelAudioPlayer::Stop");
    return false;
  }
  if (hPlayThread == nullptr) return false;
  bStopPlaying.store(true);
  WaitForSingleObject(hPlayThread, INFINITE);
  CloseHandle(hPlayThread);
  hPlayThread = nullptr;
  bStopPlaying.store(false);
  return true;
}

bool TQelAudioPlayer::Seek(uint64_t ms) {
  static const char* fn = "TQelAudioPlayer::Seek";
  if (!bInitialized) {
    LogError("%s was not initialized", fn);
    return false;
  }
  const ULONGLONG t0 = GetTickCount64();
  Stop();
  ui64SeekPositionMs = ms;
  bool ok = pQelAudioConverter ? pQelAudioConverter->Seek(ms) : false;
  HRESULT hr;
  if (FAILED(hr = pAudioClient->Reset())) LogError("%s unable to reset %x", fn, hr);
  if (FAILED(hr = pAudioClock->GetPosition(&ui64SeekDevicePosition, nullptr))) LogError("%s GetPosition error: %x", fn, hr);
  FillBuffer(ui32BufferFrames);
  LogInfo("%s exit with %d, took %d ms", fn, int(ok), int(GetTickCount64() - t0));
  return ok;
}

uint64_t TQelAudioPlayer::GetPlayPosition() {
  uint64_t pos = 0;
  HRESULT hr = pAudioClock != nullptr ? pAudioClock->GetPosition(&pos, nullptr) : E_FAIL;
  if (FAILED(hr)) {
    LogError("%s unable to get position %x", "TQelAudioPlayer::GetPlayPosition", hr);
    return 0;
  }
  uint64_t ms = pos >= ui64SeekDevicePosition ? (pos - ui64SeekDevicePosition) * 1000u / ui64ClockFrequency : 0;
  const double speed = GetSpeedFactor();
  if (speed != 1.0) ms = uint64_t(double(ms) * speed);
  return ms + ui64SeekPositionMs;
}

bool TQelAudioPlayer::IsThreadRunning() {
  return hPlayThread != nullptr && WaitForSingleObject(hPlayThread, 0) == WAIT_TIMEOUT;
}

bool TQelAudioPlayer::IsPlaying() {
  if (hPlayThread == nullptr || WaitForSingleObject(hPlayThread, 0) == WAIT_OBJECT_0) return false;
  if (pQelAudioConverter && !pQelAudioConverter->IsRingEmpty()) return true;
  uint32_t padding = 0;
  HRESULT hr = pAudioClient->GetCurrentPadding(&padding);
  if (FAILED(hr)) {
    LogError("%s unable to GetCurrentPadding %x", "TQelAudioPlayer::IsPlaying", hr);
    return false;
  }
  return padding > 0;
}

void TQelAudioPlayer::SpeedFactor(double f) {
  LogInfo("%s new factor %f", "TQelAudioPlayer::SpeedFactor", f);
  if (pQelAudioConverter) pQelAudioConverter->SpeedFactor(f);
}

double TQelAudioPlayer::GetSpeedFactor() const {
  return pQelAudioConverter ? pQelAudioConverter->GetSpeedFactor() : 1.0;
}

bool TQelAudioPlayer::IsDeviceAttached() {
  static const char* fn = "TQelAudioPlayer::IsDeviceAttached";
  if (pAudioClock == nullptr) return true;
  uint64_t pos = 0;
  HRESULT hr = pAudioClock->GetPosition(&pos, nullptr);
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
    LogInfo("%s The audio device was unplugged", fn);
    return false;
  }
  if (FAILED(hr)) LogError("%s audio device hr=%x", fn, hr);
  return true;
}

void TQelAudioPlayer::StopCaching() {
  if (pQelAudioConverter) pQelAudioConverter->StopCaching();
}

float TQelAudioPlayer::GetMasterVolume() {
  float level = 1.0f;
  HRESULT hr = pVolume ? pVolume->GetMasterVolume(&level) : E_FAIL;
  if (FAILED(hr)) {
    LogError("%s GetMasterVolume error %d", "TQelAudioPlayer::GetMasterVolume", hr);
    return 100.0f;
  }
  return level * 100.0f;
}

void TQelAudioPlayer::SetMasterVolume(float percent) {
  HRESULT hr = pVolume ? pVolume->SetMasterVolume(percent / 100.0f, nullptr) : E_FAIL;
  if (FAILED(hr)) LogError("%s SetMasterVolume error %d", "TQelAudioPlayer::SetMasterVolume", hr);
}

bool TQelAudioPlayer::GetMute() {
  BOOL m = FALSE;
  HRESULT hr = pVolume ? pVolume->GetMute(&m) : E_FAIL;
  if (FAILED(hr)) {
    LogError("%s GetMute error %d", "TQelAudioPlayer::GetMute", hr);
    return false;
  }
  return m != FALSE;
}

void TQelAudioPlayer::SetMute(bool m) {
  HRESULT hr = pVolume ? pVolume->SetMute(m ? TRUE : FALSE, nullptr) : E_FAIL;
  if (FAILED(hr)) LogError("%s SetMute error %d", "TQelAudioPlayer::SetMute", hr);
}

uint32_t TQelAudioPlayer::GetPCMFrameSize() const { return pAudioCache ? pAudioCache->GetFrameSize() : 0; }

void TQelAudioPlayer::FillBuffer(uint32_t n) {
  static const char* fn = "TQelAudioPlayer::FillBuffer";
  LogInfoV("%s", fn);
  BYTE* p = nullptr;
  HRESULT hr = pRenderClient->GetBuffer(n, &p);
  if (hr == AUDCLNT_E_BUFFER_TOO_LARGE) return;
  if (FAILED(hr)) {
    LogError("%s unable to get buffer %x", fn, hr);
    return;
  }
  const uint32_t ba = pMixFormat->nBlockAlign;
  uint32_t written = 0;
  while (written < n && !bStopPlaying.load()) {
    uint32_t got = pQelAudioConverter->ReadFrames(p + size_t(written) * ba, n - written);
    written += got;
    if (got == 0) {
      if (pQelAudioConverter->IsBufferEmptyAndEndofFile()) {
        LogInfoV("%s pQelAudioConverter->IsBufferEmptyAndEndofFile", fn);
        break;
      }
      Sleep(0);
    }
  }
  if (FAILED(hr = pRenderClient->ReleaseBuffer(written, 0))) LogError("%s unable to release the buffer %x", fn, hr);
  LogInfoV("%s exit", fn);
}

DWORD TQelAudioPlayer::PlayThreadAPI(void* p) {
  static_cast<TQelAudioPlayer*>(p)->PlayThread();
  return 0;
}

void TQelAudioPlayer::PlayThread() {
  static const char* fn = "TQelAudioPlayer::PlayThread";
  while (!bStopPlaying.load() && WaitForSingleObject(hStartPlayEvent, 10) != WAIT_OBJECT_0) {
  }
  if (bStopPlaying.load()) return;
  HRESULT hr = pAudioClient->Start();
  if (FAILED(hr)) LogError("%s unable to start %x", fn, hr);
  while (!bStopPlaying.load()) {
    if (WaitForSingleObject(hDeviceEvent, 200) == WAIT_OBJECT_0) FillBuffer(ui32BufferFrames / 4);
  }
  if (FAILED(hr = pAudioClient->Stop())) LogError("%s unable to stop %x", fn, hr);
}
