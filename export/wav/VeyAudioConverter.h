// Conversion of the audio of a media file into a PCM WAV file, from a position for a length,
// in a requested PCM format, with progress and cancel.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/index/QelPlayerTypes.h"  // TProgressCallback
#include "platform/mf/MFApi.h"
#include "platform/win32/Win32Types.h"

// Converts PCM between two wave formats with the audio resampler transform.
class TMFAudioConverterPCM {
 public:
  TMFAudioConverterPCM(const WAVEFORMATEX* pInputFormat, const WAVEFORMATEX* pOutputFormat);
  ~TMFAudioConverterPCM();
  TMFAudioConverterPCM(const TMFAudioConverterPCM&) = delete;
  TMFAudioConverterPCM& operator=(const TMFAudioConverterPCM&) = delete;

  // Converts ui32InputSize bytes (or, with bDrain, what the transform still holds) into pOutput,
  // which holds *pui32OutputSize bytes; *pui32OutputSize receives the bytes produced.
  bool Convert(const uint8_t* pInput, uint32_t ui32InputSize, uint8_t* pOutput, uint32_t* pui32OutputSize,
               bool bDrain);
  // Output capacity for ui32InputSize input bytes: the converted length plus one block.
  uint32_t CalcOutputSize(uint32_t ui32InputSize);
  const WAVEFORMATEX* OutputFormat() const { return reinterpret_cast<const WAVEFORMATEX*>(OutputFormatBytes.data()); }

  bool bUsable = false;

 private:
  std::vector<uint8_t> InputFormatBytes, OutputFormatBytes;  // each with its extra bytes
  IMFTransform* pMFTransform = nullptr;
  IMFMediaType* pInputType = nullptr;
  IMFMediaType* pOutputType = nullptr;
};

class TVeyAudioConverter {
 public:
  TVeyAudioConverter(const char16_t* SourceFile, const char16_t* TargetFile, uint64_t PositionMs, uint64_t SizeMs,
                     uint32_t Channels, uint32_t SampleSize, uint32_t Frequency, TProgressCallback Callback,
                     void* pUserData);
  virtual ~TVeyAudioConverter();
  TVeyAudioConverter(const TVeyAudioConverter&) = delete;
  TVeyAudioConverter& operator=(const TVeyAudioConverter&) = delete;
  virtual bool Convert() { return false; }

  bool bReady = false;
  std::u16string wsSourceFile, wsTargetFile;
  uint64_t ui64PositionMs = 0;
  uint64_t ui64SizeMs = 0;
  uint64_t ui64DurationMs = 0;
  uint32_t ui32Channels = 0, ui32SampleSize = 0, ui32Frequency = 0;
  TProgressCallback ProgressCallback = nullptr;
  void* pProgressUserData = nullptr;
  TMFAudioConverterPCM* pPCMConverter = nullptr;
};

class TVeyAudioConverterToWav : public TVeyAudioConverter {
 public:
  TVeyAudioConverterToWav(const char16_t* SourceFile, const char16_t* TargetFile, uint64_t PositionMs,
                          uint64_t SizeMs, uint32_t Channels, uint32_t SampleSize, uint32_t Frequency,
                          TProgressCallback Callback, void* pUserData);
  ~TVeyAudioConverterToWav() override;
  bool Convert() override;

  HRESULT WriteWaveFile();
  HRESULT ConfigureAudioStream(IMFMediaType** ppPCMAudio);
  HRESULT WriteWaveHeader(IMFMediaType* pMediaType, uint32_t* pui32HeaderSize);
  uint32_t CalculateMaxAudioDataSize(IMFMediaType* pMediaType, uint32_t ui32HeaderSize);
  HRESULT WriteWaveData(uint32_t ui32MaxAudioData, uint32_t* pui32DataSize);
  HRESULT FixUpChunkSizes(uint32_t ui32HeaderSize, uint32_t ui32DataSize);

  bool bMFStarted = false;
  IMFSourceReader* pSourceReader = nullptr;
  HANDLE hTargetFile = INVALID_HANDLE_VALUE;

 private:
  // Every byte is written or the failure is reported.
  HRESULT WriteToFile(const void* pData, DWORD ui32Size);
};

// Whether the source reader delivers the requested PCM format itself (the behaviour of
// Windows 8 and later, and of this platform). False takes the older path, where the reader
// delivers the decoder's PCM and TMFAudioConverterPCM converts it.
bool WavReaderConvertsPCM();
void SetWavReaderConvertsPCM(bool bConverts);

// Converts the audio of SourceFile into the WAV file TargetFile; ui64SizeMs receives the
// length actually asked of the source (clipped to its end); 0 asks for everything from the position.
QEL_EXPORT bool ConvertMediaFileToWav(const char16_t* SourceFile, const char16_t* TargetFile, uint64_t ui64PositionMs,
                           uint64_t& ui64SizeMs, uint32_t ui32Channels, uint32_t ui32SampleSize,
                           uint32_t ui32Frequency, TProgressCallback ProgressCallback, void* pUserData);
