// The default audio render endpoint as a shared, event-driven client sees it: device enumerator,
// device, property store, audio client, render client, simple volume and audio clock.
// The device is a real-time software thread that consumes the buffer one period at a time and
// hands what it consumed to a sink: ALSA when a device opens, a WAV capture file when the host or
// a test asks for one, and nothing otherwise. It exists on every machine.
#pragma once
#include <cstdint>
#include <string>

#include "platform/win32/Win32Guid.h"
#include "platform/win32/Win32Types.h"

// Result codes
#define AUDCLNT_E_NOT_INITIALIZED ((HRESULT)0x88890001)
#define AUDCLNT_E_ALREADY_INITIALIZED ((HRESULT)0x88890002)
#define AUDCLNT_E_DEVICE_INVALIDATED ((HRESULT)0x88890004)
#define AUDCLNT_E_NOT_STOPPED ((HRESULT)0x88890005)
#define AUDCLNT_E_BUFFER_TOO_LARGE ((HRESULT)0x88890006)
#define AUDCLNT_E_OUT_OF_ORDER ((HRESULT)0x88890007)
#define AUDCLNT_E_UNSUPPORTED_FORMAT ((HRESULT)0x88890008)
#define AUDCLNT_E_INVALID_SIZE ((HRESULT)0x88890009)
#define AUDCLNT_E_EVENTHANDLE_NOT_SET ((HRESULT)0x88890014)
#define AUDCLNT_E_BUFFER_SIZE_ERROR ((HRESULT)0x88890016)

#define AUDCLNT_SHAREMODE_SHARED 0
#define AUDCLNT_STREAMFLAGS_EVENTCALLBACK 0x00040000u
// The standard speaker masks for 1..8 channels (0 for other counts).
uint32_t StandardChannelMask(uint32_t channels);
// Whether a format is one the device and converter can handle: PCM 16/24/32 or float 32,
// 1..8 channels, a rate, and block align / byte rate consistent with them.
bool IsValidPcmFormat(const WAVEFORMATEX* fmt);

// Reference-counted like the interfaces it stands in for.
class TAudioUnknown {
 public:
  virtual ~TAudioUnknown() = default;
  void AddRef();
  ULONG Release();

 private:
  long lRefs = 1;
};

class IAudioRenderClient : public TAudioUnknown {
 public:
  virtual HRESULT GetBuffer(uint32_t NumFramesRequested, BYTE** ppData) = 0;
  virtual HRESULT ReleaseBuffer(uint32_t NumFramesWritten, DWORD dwFlags) = 0;
};
#define AUDCLNT_BUFFERFLAGS_SILENT 0x2u

class ISimpleAudioVolume : public TAudioUnknown {
 public:
  virtual HRESULT SetMasterVolume(float fLevel, const GUID* EventContext) = 0;
  virtual HRESULT GetMasterVolume(float* pfLevel) = 0;
  virtual HRESULT SetMute(BOOL bMute, const GUID* EventContext) = 0;
  virtual HRESULT GetMute(BOOL* pbMute) = 0;
};

class IAudioClock : public TAudioUnknown {
 public:
  virtual HRESULT GetFrequency(uint64_t* pu64Frequency) = 0;
  virtual HRESULT GetPosition(uint64_t* pu64Position, uint64_t* pu64QPCPosition) = 0;
};

enum TAudioService { asRenderClient, asSimpleAudioVolume, asAudioClock };

class IAudioClient : public TAudioUnknown {
 public:
  virtual HRESULT Initialize(int ShareMode, DWORD StreamFlags, REFERENCE_TIME hnsBufferDuration,
                             REFERENCE_TIME hnsPeriodicity, const WAVEFORMATEX* pFormat, const GUID* AudioSessionGuid) = 0;
  virtual HRESULT GetBufferSize(uint32_t* pNumBufferFrames) = 0;
  virtual HRESULT GetCurrentPadding(uint32_t* pNumPaddingFrames) = 0;
  // The format is allocated with new[] of bytes; free it with FreeMixFormat.
  virtual HRESULT GetMixFormat(WAVEFORMATEX** ppDeviceFormat) = 0;
  virtual HRESULT GetDevicePeriod(REFERENCE_TIME* phnsDefault, REFERENCE_TIME* phnsMinimum) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT SetEventHandle(HANDLE eventHandle) = 0;
  virtual HRESULT GetService(TAudioService service, void** ppv) = 0;
};
void FreeMixFormat(WAVEFORMATEX* p);  // CoTaskMemFree of the mix format

class IPropertyStore : public TAudioUnknown {
 public:
  // The endpoint's friendly name.
  virtual HRESULT GetFriendlyName(std::u16string* pName) = 0;
};

class IMMDevice : public TAudioUnknown {
 public:
  virtual HRESULT Activate(IAudioClient** ppClient) = 0;
  virtual HRESULT OpenPropertyStore(IPropertyStore** ppProperties) = 0;
  virtual HRESULT GetId(std::u16string* pId) = 0;
};

class IMMDeviceEnumerator : public TAudioUnknown {
 public:
  // Render endpoint, console role.
  virtual HRESULT GetDefaultAudioEndpoint(IMMDevice** ppDevice) = 0;
};

HRESULT CreateDeviceEnumerator(IMMDeviceEnumerator** ppEnumerator);

// ---- settings of the software device (host and tests)
enum TAudioSinkKind { askAuto, askNone, askAlsa, askWavFile };
struct TAudioDeviceSettings {
  uint32_t ui32Rate = 48000;
  uint16_t ui16Channels = 2;
  bool bFloat = true;               // 32-bit float mix format, else 16-bit PCM
  uint32_t ui32PeriodMs = 10;
  TAudioSinkKind Sink = askAuto;    // auto: ALSA "default" when it opens, else none
  std::string sWavPath;             // for askWavFile
};
// Applies to clients initialised afterwards. QEL_AUDIO_CAPTURE=<path> in the environment asks for
// WAV capture at start.
void AudioDeviceConfigure(const TAudioDeviceSettings& settings);
TAudioDeviceSettings AudioDeviceGetSettings();
// Device loss: every client of the current endpoint then answers AUDCLNT_E_DEVICE_INVALIDATED, and a
// new default endpoint (with a new id) takes its place.
void AudioDeviceSimulateLoss();
// Frames consumed by the device since the process started (for tests).
uint64_t AudioDeviceFramesConsumed();
