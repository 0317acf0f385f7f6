// Turns an audio cache's 16-bit PCM into a consumer's format at the playback speed: libresample
// changes the speed (the pitch follows), the resampler transform converts rate, sample format and
// channels, and the result goes into a ring of sample frames.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32Guid.h"

class TQelAudioCache;
struct IMFTransform;
struct IMFMediaType;
struct IMFMediaBuffer;
struct IMFSample;

class TQelAudioResampler {
 public:
  // Throws std::runtime_error("can resample only 16bit samples.") for other sample sizes.
  TQelAudioResampler(double dFactor, const WAVEFORMATEX& Format);
  ~TQelAudioResampler();
  TQelAudioResampler(const TQelAudioResampler&) = delete;
  TQelAudioResampler& operator=(const TQelAudioResampler&) = delete;
  bool IsUsable() const;
  // Writes at most ui32OutputCapacity bytes; returns the bytes written.
  uint32_t ResizeAudioSamplesAndShiftPitch(const uint8_t* pInput, uint32_t ui32InputBytes, uint8_t* pOutput,
                                           uint32_t ui32OutputCapacity, bool bLastBlock);
  // Output places offered to the resampler for c input frames: c x factor + 100 + factor.
  static uint32_t OutputPlaces(uint32_t ui32Frames, double dFactor);

 private:
  WAVEFORMATEX PCMFormat;
  double dFactor;
  std::vector<void*> Handles;
  std::vector<float> InBuffer;
  std::vector<float> OutBuffer;
};

class TQelPCMAndResampledPCMBufferHolder {
 public:
  TQelPCMAndResampledPCMBufferHolder(const WAVEFORMATEX& Source, uint32_t ui32PCMFrameSize, double dSpeed);
  WAVEFORMATEX SourceFormat;
  uint32_t ui32PCMFrameSize;
  uint32_t ui32ResampledCapacity = 0;
  std::vector<uint8_t> PCMBuffer;
  std::vector<uint8_t> ResampledBuffer;
  double dSpeedFactor;
  std::unique_ptr<TQelAudioResampler> pAudioResampler;
};

class TQelAudioConverter {
 public:
  TQelAudioConverter(const WAVEFORMATEX* pSource, const WAVEFORMATEX* pTarget, TQelAudioCache* pCache);
  ~TQelAudioConverter();
  TQelAudioConverter(const TQelAudioConverter&) = delete;
  TQelAudioConverter& operator=(const TQelAudioConverter&) = delete;

  bool IsInitialized() const { return bInitialized; }
  bool Start();
  void Stop();
  bool Seek(uint64_t ui64Ms);
  void StopCaching();
  void SpeedFactor(double dFactor);
  double GetSpeedFactor() const { return dSpeedFactor.load(); }
  bool IsBufferEmptyAndEndofFile() const;

  // Consumer side: one sample frame of the target block align at a time.
  bool IsRingEmpty() const;
  uint32_t RingFramesAvailable() const;
  // Copies up to n frames into pDestination; returns the frames copied.
  uint32_t ReadFrames(uint8_t* pDestination, uint32_t ui32Frames);
  uint32_t TargetBlockAlign() const { return ui32TargetBlockAlign; }
  uint32_t GetOutputBufferSize() const { return ui32OutputBufferSize; }
  uint32_t GetRingFrames() const { return ui32RingFrames; }

 private:
  static DWORD ThreadAPI(void* p);
  void Thread();
  uint32_t FreeFrames() const;
  void WriteFrames(const uint8_t* pData, uint32_t ui32Frames);
  bool ConvertOne(TQelPCMAndResampledPCMBufferHolder& holder, uint64_t& outCount);

  IMFTransform* pMFTransform = nullptr;
  IMFMediaType* pInputType = nullptr;
  IMFMediaType* pOutputType = nullptr;
  IMFMediaBuffer* pOutputBuffer = nullptr;
  IMFSample* pOutputSample = nullptr;
  IMFMediaBuffer* pInputBuffer = nullptr;
  IMFSample* pInputSample = nullptr;
  std::vector<uint8_t> SourceFormatBytes;
  std::vector<uint8_t> TargetFormatBytes;
  WAVEFORMATEX Source{};
  WAVEFORMATEX Target{};
  TQelAudioCache* pAudioCache;
  std::atomic<bool> bEndOfFile{false};
  std::atomic<double> dSpeedFactor{1.0};
  // From calloc: the pages of a ring this large are zeroed only when first written.
  struct TFree {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t[], TFree> RingBuffer;
  uint32_t ui32RingSize = 0;
  uint32_t ui32RingFrames = 0;
  std::atomic<uint32_t> ui32WriteIndex{0};
  std::atomic<uint32_t> ui32ReadIndex{0};
  uint32_t ui32InputBufferSize = 0;
  uint32_t ui32OutputBufferSize = 0;
  uint32_t ui32TargetBlockAlign = 0;
  uint32_t ui32SourceBlockAlign = 0;
  std::atomic<bool> bStopThread{false};
  HANDLE hThread = nullptr;
  DWORD dwThreadId = 0;
  bool bInitialized = false;
};
