/*
 * Carries PCM from the audio cache into a ring of target-format frames on a worker thread. Each
 * cached frame goes through libresample when the speed is not 1, then through the Media Foundation
 * resampler for rate and sample format, and ReadFrames takes the result out of the ring. When the
 * cache is empty at its end, the worker pads with silence to keep the length, and raises the end
 * flag once the ring has been read out. Seek ends the worker, moves the cache and starts a new
 * worker, which is also when a new speed reaches libresample.
 */
#include "engine/audio/QelAudioConverter.h"

#include <libresample.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/audio/QelAudioCache.h"
#include "foundation/log/LogClient.h"
#include "platform/mf/MFApi.h"
#include "platform/mf/MFTypes.h"

namespace {

template <class T>
void SafeRelease(T*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

// Keeps the cbSize bytes that follow an extensible format, which a plain structure copy would
// lose: 18 + 22 = 40 bytes. For plain PCM cbSize carries no meaning, so it is not used and is set
// to 0 in the copy.
std::vector<uint8_t> CopyFormat(const WAVEFORMATEX* f) {
  const size_t n = sizeof(WAVEFORMATEX) + (f->wFormatTag == WAVE_FORMAT_PCM ? 0 : f->cbSize);
  std::vector<uint8_t> v(std::max(n, sizeof(WAVEFORMATEX)));
  std::memcpy(v.data(), f, n);
  if (f->wFormatTag == WAVE_FORMAT_PCM) reinterpret_cast<WAVEFORMATEX*>(v.data())->cbSize = 0;
  return v;
}

// The formats both sides can speak: PCM or float, 1..8 channels, consistent block align.
bool FormatUsable(const WAVEFORMATEX* f) {
  if (f == nullptr || f->nChannels == 0 || f->nChannels > 8 || f->nSamplesPerSec == 0 || f->wBitsPerSample == 0 ||
      f->wBitsPerSample % 8 != 0)
    return false;
  if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize < 22) return false;
  // For 2 channels of 16 bits at 48000 Hz this asks for a block align of 4 and 192000 bytes per
  // second. Later divisions by the align rely on it not being 0.
  return f->nBlockAlign == f->nChannels * (f->wBitsPerSample / 8) &&
         f->nAvgBytesPerSec == uint32_t(f->nBlockAlign) * f->nSamplesPerSec;
}

}  // namespace

// ---- libresample per channel

TQelAudioResampler::TQelAudioResampler(double factor, const WAVEFORMATEX& fmt) : PCMFormat(fmt), dFactor(factor) {
  // Thrown before a handle is opened, because the destructor does not run for an object whose
  // constructor throws. The holder catches it and goes on without resampling.
  if (fmt.wBitsPerSample != 16) throw std::runtime_error("can resample only 16bit samples.");
  // A libresample handle keeps the history of one mono stream, so each channel needs its own.
  // Equal minimum and maximum factors tie the handle to this one speed.
  for (uint16_t c = 0; c < fmt.nChannels; ++c) Handles.push_back(resample_open(1, factor, factor));
}

TQelAudioResampler::~TQelAudioResampler() {
  for (void* h : Handles)
    if (h != nullptr) resample_close(h);
}

bool TQelAudioResampler::IsUsable() const {
  return !Handles.empty() && std::all_of(Handles.begin(), Handles.end(), [](void* h) { return h != nullptr; });
}

// The scaled count plus a margin: 1024 frames at factor 2 give 2048 + 100 + 2 = 2150 places.
uint32_t TQelAudioResampler::OutputPlaces(uint32_t frames, double factor) {
  return uint32_t(double(frames) * factor + 100.0 + factor);
}

// Takes the interleaved frames apart, resamples channel by channel and interleaves again; in
// stereo, channel 1 reads values 1, 3, 5. Returns bytes. The frame count changes while the nominal
// rate stays, so length and pitch change together: at speed 2 about half the frames come out,
// sounding an octave higher.
uint32_t TQelAudioResampler::ResizeAudioSamplesAndShiftPitch(const uint8_t* pInput, uint32_t inBytes,
                                                             uint8_t* pOutput, uint32_t outCapacity, bool last) {
  const uint32_t ch = PCMFormat.nChannels;
  const uint32_t ba = PCMFormat.nBlockAlign;
  const uint32_t c = inBytes / ba;
  // Never more places than the output buffer holds.
  const uint32_t d = std::min(OutputPlaces(c, dFactor), outCapacity / ba);
  if (InBuffer.size() < size_t(c) + 1000) InBuffer.resize(size_t(c) + 1000);
  if (OutBuffer.size() < size_t(d) + 1000) OutBuffer.resize(size_t(d) + 1000);
  const auto* in = reinterpret_cast<const int16_t*>(pInput);
  auto* out = reinterpret_cast<int16_t*>(pOutput);
  int produced = 0;
  for (uint32_t k = 0; k < ch; ++k) {
    for (uint32_t i = 0; i < c; ++i) InBuffer[i] = float(in[size_t(i) * ch + k]) / 32768.0f;
    int used = 0;
    produced = resample_process(Handles[k], dFactor, InBuffer.data(), int(c), last ? 1 : 0, &used, OutBuffer.data(),
                                int(d));
    if (produced < 0) produced = 0;
    if (uint32_t(used) < c) {
      LogError("%s srcused != ui32SamplesIn", "TQelAudioResampler::ResizeAudioSamplesAndShiftPitch");
      MessageBeep(0xFFFFFFFFu);
    }
    for (int i = 0; i < produced; ++i) {
      float v = OutBuffer[size_t(i)] * 32768.0f;
      // Filtering can overshoot full scale, and without the clamp the value might not fit 16 bits.
      // The lower limit turns -32768 into -32767.
      v = std::clamp(v, -32767.0f, 32767.0f);
      out[size_t(i) * ch + k] = int16_t(v);
    }
  }
  return uint32_t(produced) * ba;
}

// At speed 1, or when no usable resampler can be made, pAudioResampler stays empty and ConvertOne
// passes the PCM on unchanged.
TQelPCMAndResampledPCMBufferHolder::TQelPCMAndResampledPCMBufferHolder(const WAVEFORMATEX& src, uint32_t frameSize,
                                                                       double speed)
    : SourceFormat(src), ui32PCMFrameSize(frameSize), dSpeedFactor(speed) {
  static const char* fn = "TQelPCMAndResampledPCMBufferHolder::TQelPCMAndResampledPCMBufferHolder";
  LogInfo("%s dSpeedFactor %f", fn, speed);
  PCMBuffer.resize(frameSize);
  if (speed == 1.0) return;
  try {
    pAudioResampler = std::make_unique<TQelAudioResampler>(1.0 / speed, src);
  } catch (const std::exception&) {
    pAudioResampler.reset();
  }
  if (!pAudioResampler || !pAudioResampler->IsUsable()) {
    LogError("%s unable to use pAudioResampler", fn);
    pAudioResampler.reset();
    return;
  }
  // Room for every place the resampler is offered, also at high speeds.
  const uint32_t frames = src.nBlockAlign ? frameSize / src.nBlockAlign : 0;
  const uint64_t offered = uint64_t(TQelAudioResampler::OutputPlaces(frames, 1.0 / speed)) * src.nBlockAlign;
  // The fixed margin decides at high speeds: 1024 frames of 4 bytes at speed 16 are offered 164
  // places, 656 bytes, against 2 * 4096 / 16 = 512.
  ui32ResampledCapacity = uint32_t(std::max<uint64_t>(uint64_t(2.0 * frameSize / speed), offered));
  ResampledBuffer.resize(ui32ResampledCapacity);
  LogInfo("%s pAudioResampler has been created", fn);
}

// ---- converter

void TQelAudioConverter::TFree::operator()(uint8_t* p) const { std::free(p); }

// Returns at the first setup step that fails. The ring is allocated last, so a converter whose
// setup failed has none, and Start refuses on that, also when Seek calls it.
TQelAudioConverter::TQelAudioConverter(const WAVEFORMATEX* pSource, const WAVEFORMATEX* pTarget,
                                       TQelAudioCache* pCache)
    : pAudioCache(pCache) {
  static const char* fn = "TQelAudioConverter::TQelAudioConverter";
  LogInfo("%s", fn);
  // Formats are checked before any size is derived from them.
  if (!FormatUsable(pSource) || !FormatUsable(pTarget) || pCache == nullptr || pCache->GetFrameSize() == 0) {
    LogError("%s invalid audio formats", fn);
    return;
  }
  SourceFormatBytes = CopyFormat(pSource);
  TargetFormatBytes = CopyFormat(pTarget);
  Source = *pSource;
  Target = *pTarget;
  ui32SourceBlockAlign = Source.nBlockAlign;
  ui32TargetBlockAlign = Target.nBlockAlign;
  // Room for 32 cache frames, so that one frame stretched by a low speed still fits.
  const uint64_t input = uint64_t(pCache->GetFrameSize()) * 2 * 16;
  if (input > 0x7FFFFFFFu) {
    LogError("%s invalid audio formats", fn);
    return;
  }
  ui32InputBufferSize = uint32_t(input);
  // The output buffer must hold the playing time of a full input buffer. For 131072 bytes of
  // 16-bit stereo at 44100 Hz and a target of 8-byte frames at 48000 Hz, 32768 input frames last
  // as long as 35665.85 output frames, which becomes 35666.
  const double c = double(Target.nSamplesPerSec) *
                   (double(ui32InputBufferSize) / ui32SourceBlockAlign / double(Source.nSamplesPerSec)) *
                   ui32TargetBlockAlign;
  const uint64_t blocks = uint64_t((uint64_t(c) + ui32TargetBlockAlign) / ui32TargetBlockAlign);
  ui32OutputBufferSize = uint32_t(blocks * ui32TargetBlockAlign);
  ui32RingSize = 100u * ui32OutputBufferSize;
  ui32RingFrames = ui32RingSize / ui32TargetBlockAlign;

  HRESULT hr = CoCreateInstance(CLSID_CResamplerMediaObject, nullptr, CLSCTX_ALL, IID_IMFTransform,
                                reinterpret_cast<void**>(&pMFTransform));
  if (FAILED(hr)) {
    LogError("%s unable to create pMFTransform error: %x", fn, hr);
    return;
  }
  for (auto* pp : {&pInputType, &pOutputType}) {
    if (FAILED(hr = MFCreateMediaType(pp))) {
      LogError("%s MFCreateMediaType error: %x", fn, hr);
      return;
    }
  }
  if (FAILED(hr = MFInitMediaTypeFromWaveFormatEx(pInputType,
                                                  reinterpret_cast<const WAVEFORMATEX*>(SourceFormatBytes.data()),
                                                  UINT32(SourceFormatBytes.size()))) ||
      FAILED(hr = MFInitMediaTypeFromWaveFormatEx(pOutputType,
                                                  reinterpret_cast<const WAVEFORMATEX*>(TargetFormatBytes.data()),
                                                  UINT32(TargetFormatBytes.size())))) {
    LogError("%s MFInitMediaTypeFromWaveFormatEx error: %x", fn, hr);
    return;
  }
  if (FAILED(hr = pMFTransform->SetInputType(0, pInputType, 0))) {
    LogError("%s SetInputType error: %x", fn, hr);
    return;
  }
  if (FAILED(hr = pMFTransform->SetOutputType(0, pOutputType, 0))) {
    LogError("%s SetOutputType error: %x", fn, hr);
    return;
  }
  if (FAILED(hr = MFCreateMemoryBuffer(ui32OutputBufferSize, &pOutputBuffer)) ||
      FAILED(hr = MFCreateMemoryBuffer(ui32InputBufferSize, &pInputBuffer))) {
    LogError("%s MFCreateMemoryBuffer error: %x", fn, hr);
    return;
  }
  if (FAILED(hr = MFCreateSample(&pOutputSample)) || FAILED(hr = MFCreateSample(&pInputSample))) {
    LogError("%s MFCreateSample error: %x", fn, hr);
    return;
  }
  if (FAILED(hr = pOutputSample->AddBuffer(pOutputBuffer)) || FAILED(hr = pInputSample->AddBuffer(pInputBuffer))) {
    LogError("%s AddBuffer error: %x", fn, hr);
    return;
  }
  RingBuffer.reset(static_cast<uint8_t*>(std::calloc(ui32RingSize, 1)));
  if (!RingBuffer) throw std::bad_alloc();
  bInitialized = Start();
  LogInfo("%s exit with %d", fn, int(bInitialized));
}

TQelAudioConverter::~TQelAudioConverter() {
  Stop();
  SafeRelease(pInputSample);
  SafeRelease(pInputBuffer);
  SafeRelease(pOutputSample);
  SafeRelease(pOutputBuffer);
  SafeRelease(pOutputType);
  SafeRelease(pInputType);
  SafeRelease(pMFTransform);
}

bool TQelAudioConverter::Start() {
  static const char* fn = "TQelAudioConverter::Start";
  if (pMFTransform == nullptr || !RingBuffer) return false;
  bStopThread.store(false);
  // Drops the sound the transform still holds from before a seek. A failure is only logged, and
  // the worker starts all the same.
  HRESULT hr = pMFTransform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
  if (FAILED(hr)) LogError("%s unable to flush pMFTransform %x", fn, hr);
  hThread = CreateThread(nullptr, 0, ThreadAPI, this, 0, &dwThreadId);
  if (hThread == nullptr) {
    LogError("%s unable to create a thread %d", fn, int(GetLastError()));
    return false;
  }
  return true;
}

// Joins first, since a running worker would store its own write index over the zero. The reader
// must not be inside ReadFrames meanwhile, as that stores the read index at its end.
void TQelAudioConverter::Stop() {
  if (hThread != nullptr) {
    bStopThread.store(true);
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
    hThread = nullptr;
  }
  ui32WriteIndex.store(0);
  ui32ReadIndex.store(0);
  bEndOfFile.store(false);
}

bool TQelAudioConverter::Seek(uint64_t ms) {
  // The worker reads from the cache, so it has to end before the cache resets its own indices.
  Stop();
  bool cacheOk = pAudioCache->Seek(ms);
  // No clearing of the ring: Stop emptied it, and only frames written since are ever read.
  bool started = Start();
  LogInfo("%s with %d", "TQelAudioConverter::Seek", int(cacheOk || started));
  return cacheOk || started;
}

void TQelAudioConverter::StopCaching() {
  LogInfo("%s", "TQelAudioCache::StopCaching");
  pAudioCache->StopCaching();
}

// The running worker keeps the resampler it built at its start; until the next start only the
// closing silence uses the new value.
void TQelAudioConverter::SpeedFactor(double f) {
  LogInfo("%s new factor %f", "TQelAudioConverter::SpeedFactor", f);
  dSpeedFactor.store(f);
}

bool TQelAudioConverter::IsRingEmpty() const {
  return ui32ReadIndex.load(std::memory_order_acquire) == ui32WriteIndex.load(std::memory_order_acquire);
}

bool TQelAudioConverter::IsBufferEmptyAndEndofFile() const { return IsRingEmpty() && bEndOfFile.load(); }

// Across the wrap, the gap is taken from the ring's length: in a ring of 1000, read index 990 and
// write index 10 give 1000 - 980 = 20 frames.
uint32_t TQelAudioConverter::RingFramesAvailable() const {
  const uint32_t w = ui32WriteIndex.load(std::memory_order_acquire);
  const uint32_t r = ui32ReadIndex.load(std::memory_order_relaxed);
  return w >= r ? w - r : ui32RingFrames - (r - w);
}

// Counts the one place that must stay empty too, so it is at least 1 and writers use one less. A
// completely filled ring would have equal indices and look empty.
uint32_t TQelAudioConverter::FreeFrames() const {
  const uint32_t w = ui32WriteIndex.load(std::memory_order_relaxed);
  const uint32_t r = ui32ReadIndex.load(std::memory_order_acquire);
  return w >= r ? ui32RingFrames - (w - r) : r - w;
}

uint32_t TQelAudioConverter::ReadFrames(uint8_t* dst, uint32_t n) {
  uint32_t done = 0;
  uint32_t r = ui32ReadIndex.load(std::memory_order_relaxed);
  const uint32_t w = ui32WriteIndex.load(std::memory_order_acquire);
  while (done < n && r != w) {
    std::memcpy(dst + size_t(done) * ui32TargetBlockAlign, RingBuffer.get() + size_t(r) * ui32TargetBlockAlign,
                ui32TargetBlockAlign);
    r = (r + 1) % ui32RingFrames;
    ++done;
  }
  ui32ReadIndex.store(r, std::memory_order_release);
  return done;
}

// Null data writes silence. Room is not checked here: callers keep n within FreeFrames() - 1. The
// reader sees the new frames together, at the release store.
void TQelAudioConverter::WriteFrames(const uint8_t* data, uint32_t n) {
  uint32_t w = ui32WriteIndex.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < n; ++i) {
    if (data != nullptr)
      std::memcpy(RingBuffer.get() + size_t(w) * ui32TargetBlockAlign, data + size_t(i) * ui32TargetBlockAlign,
                  ui32TargetBlockAlign);
    else
      std::memset(RingBuffer.get() + size_t(w) * ui32TargetBlockAlign, 0, ui32TargetBlockAlign);
    w = (w + 1) % ui32RingFrames;
  }
  ui32WriteIndex.store(w, std::memory_order_release);
}

DWORD TQelAudioConverter::ThreadAPI(void* p) {
  static_cast<TQelAudioConverter*>(p)->Thread();
  return 0;
}

// Takes one cached frame through the holder's resampler, if there is one, and the transform into
// the ring. A failure before the write drops the frame, but Thread has already counted its input,
// so the closing silence makes up the time.
bool TQelAudioConverter::ConvertOne(TQelPCMAndResampledPCMBufferHolder& h, uint64_t& outCount) {
  static const char* fn = "TQelAudioConverter::Thread";
  const uint8_t* data = h.PCMBuffer.data();
  uint32_t length = h.ui32PCMFrameSize;
  if (h.pAudioResampler) {
    length = h.pAudioResampler->ResizeAudioSamplesAndShiftPitch(h.PCMBuffer.data(), h.ui32PCMFrameSize,
                                                                h.ResampledBuffer.data(), h.ui32ResampledCapacity,
                                                                pAudioCache->IsEndOfFile());
    LogInfoV("%s %d", "TQelPCMAndResampledPCMBufferHolder::Process", int(length));
    data = h.ResampledBuffer.data();
  }
  // Only a speed below about 1/32 makes a frame outgrow the input buffer; the surplus is cut.
  if (length > ui32InputBufferSize) length = ui32InputBufferSize;
  HRESULT hr;
  BYTE* p = nullptr;
  DWORD maxLen = 0, cur = 0;
  if (FAILED(hr = pInputBuffer->SetCurrentLength(length))) {
    LogError("%s unable to set input length %x", fn, hr);
    return false;
  }
  if (FAILED(hr = pInputBuffer->Lock(&p, &maxLen, &cur))) {
    LogError("%s unable to lock input buffer %x", fn, hr);
    return false;
  }
  std::memcpy(p, data, length);
  if (FAILED(hr = pInputBuffer->Unlock())) {
    LogError("%s unable to unlock input buffer %x", fn, hr);
    return false;
  }
  if (FAILED(hr = pOutputBuffer->SetCurrentLength(0))) {
    LogError("%s unable to set output length to 0 %x", fn, hr);
    return false;
  }
  if (FAILED(hr = pMFTransform->ProcessInput(0, pInputSample, 0))) {
    LogError("%s unable to process input %x", fn, hr);
    return false;
  }
  MFT_OUTPUT_DATA_BUFFER out{};
  out.pSample = pOutputSample;
  DWORD status = 0;
  // There is one output call per input, which is why the output buffer is sized for a full input
  // buffer.
  if (FAILED(hr = pMFTransform->ProcessOutput(0, 1, &out, &status))) {
    LogError("%s unable to process output %x", fn, hr);
    return false;
  }
  DWORD outLen = 0;
  if (FAILED(hr = pOutputBuffer->GetCurrentLength(&outLen)) || outLen == 0) {
    LogError("%s GetCurrentLength error: %x", fn, hr);
    return false;
  }
  if (FAILED(hr = pOutputBuffer->Lock(&p, &maxLen, &cur))) {
    LogError("%s unable to lock output buffer %x", fn, hr);
    return false;
  }
  const uint32_t n = std::min<uint32_t>(outLen / ui32TargetBlockAlign, FreeFrames() - 1);
  WriteFrames(p, n);
  outCount += n;
  if (FAILED(hr = pOutputBuffer->Unlock())) LogError("%s unable to unlock output buffer %x", fn, hr);
  return true;
}

void TQelAudioConverter::Thread() {
  static const char* fn = "TQelAudioConverter::Thread";
  TQelPCMAndResampledPCMBufferHolder holder(Source, pAudioCache->GetFrameSize(), dSpeedFactor.load());
  uint64_t inCount = 0, outCount = 0;
  const uint32_t blockFrames = ui32OutputBufferSize / ui32TargetBlockAlign;
  while (!bStopThread.load()) {
    // Takes a frame only when a full output buffer fits with one place to spare, so that sound
    // taken from the cache is not cut for want of room.
    if (!pAudioCache->IsEmpty() && FreeFrames() > blockFrames) {
      if (!pAudioCache->GetNextPCMFrame(holder.PCMBuffer.data())) continue;
      inCount += holder.ui32PCMFrameSize / ui32SourceBlockAlign;
      ConvertOne(holder, outCount);
      continue;
    }
    if (pAudioCache->IsEmpty() && pAudioCache->IsEndOfFile()) {
      // Pad with silence until the output, at the current speed, lasts as long as the input.
      const uint64_t inMs = inCount * 1000u / Source.nSamplesPerSec;
      const double speed = dSpeedFactor.load();
      // One second of input at speed 2 must fill 500 ms. For a 48000 Hz target j stops at 24000,
      // so 23000 frames written so far are followed by 1000 silent ones.
      uint64_t j = outCount;
      while (uint64_t(double(j * 1000u / Target.nSamplesPerSec) * speed) < inMs) ++j;
      if (j > outCount)
        LogInfoV("%s ui32RequiredOutputSamplesNumber %d > %d ui32OutputSamplesNumber", fn, int(j), int(outCount));
      // In pieces that fit the ring, so a long pad cannot wait for room forever.
      while (j > outCount && !bStopThread.load()) {
        const uint32_t room = FreeFrames() - 1;
        if (room == 0) {
          Sleep(0);
          continue;
        }
        const uint32_t n = uint32_t(std::min<uint64_t>(room, j - outCount));
        WriteFrames(nullptr, n);
        outCount += n;
      }
      // Held back until the reader has taken everything, the padding included. The loop itself
      // runs on until Stop.
      if (IsRingEmpty()) bEndOfFile.store(true);
    }
    Sleep(10);
  }
}
