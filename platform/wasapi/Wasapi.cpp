/*
 * Plays shared-mode audio through a software device shaped like WASAPI. The enumerator hands out a
 * device, the device a client, and an initialized client its render, volume and clock services.
 * Samples go from a staging buffer into a ring, and a thread per client drains the ring one period
 * at a time, applies the volume and writes to a WAV file, to ALSA or nowhere. The client's mutex
 * guards the ring and the stream state, while volume, mute and the device generation are atomics.
 * Raising the generation invalidates the devices and clients made before.
 */
#include "platform/wasapi/Wasapi.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/Win32Api.h"

// Indexed by channel count, each mask having as many bits set as there are channels: 0x33 has
// four, for four channels. Counts above 8 yield 0.
uint32_t StandardChannelMask(uint32_t channels) {
  static const uint32_t masks[9] = {0, 0x4, 0x3, 0xB, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
  return channels <= 8 ? masks[channels] : 0;
}

namespace {

enum TSampleKind { skInvalid, skInt16, skInt24, skInt32, skFloat };

TSampleKind KindOf(const WAVEFORMATEX* f) {
  if (f == nullptr) return skInvalid;
  uint16_t tag = f->wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    // The extensible record carries 22 bytes beyond the base one; a smaller cbSize means SubFormat
    // may not be there to read.
    if (f->cbSize < 22) return skInvalid;
    const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
    if (x->SubFormat == KSDATAFORMAT_SUBTYPE_PCM)
      tag = WAVE_FORMAT_PCM;
    else if (x->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
      tag = WAVE_FORMAT_IEEE_FLOAT;
    else
      return skInvalid;
  }
  if (tag == WAVE_FORMAT_IEEE_FLOAT) return f->wBitsPerSample == 32 ? skFloat : skInvalid;
  if (tag != WAVE_FORMAT_PCM) return skInvalid;
  switch (f->wBitsPerSample) {
    case 16: return skInt16;
    case 24: return skInt24;
    case 32: return skInt32;
    default: return skInvalid;
  }
}

}  // namespace

bool IsValidPcmFormat(const WAVEFORMATEX* f) {
  // KindOf rejects null too, so this test must come before the fields are read.
  if (KindOf(f) == skInvalid) return false;
  if (f->nChannels == 0 || f->nChannels > 8 || f->nSamplesPerSec == 0 || f->nSamplesPerSec > 384000) return false;
  // 16-bit stereo at 48000 Hz needs a block align of 2 * 2 = 4 and 4 * 48000 = 192000 bytes per
  // second; other values are refused.
  const uint32_t align = uint32_t(f->nChannels) * (f->wBitsPerSample / 8u);
  return f->nBlockAlign == align && f->nAvgBytesPerSec == align * f->nSamplesPerSec;
}

// Relaxed order is enough here, since the caller already holds a reference that keeps the object
// alive.
void TAudioUnknown::AddRef() { __atomic_add_fetch(&lRefs, 1, __ATOMIC_RELAXED); }

ULONG TAudioUnknown::Release() {
  // Release order publishes this thread's writes and acquire order lets the thread that drops the
  // last reference see them all before it deletes.
  long r = __atomic_sub_fetch(&lRefs, 1, __ATOMIC_ACQ_REL);
  if (r == 0) delete this;
  return ULONG(r);
}

// Must match the new uint8_t[] in GetMixFormat, hence the cast back before delete[].
void FreeMixFormat(WAVEFORMATEX* p) { delete[] reinterpret_cast<uint8_t*>(p); }

namespace {

std::mutex gSettingsMutex;
// A non-empty QEL_AUDIO_CAPTURE selects the WAV sink at start-up. A later AudioDeviceConfigure
// replaces these settings as a whole, including that choice.
TAudioDeviceSettings gSettings = [] {
  TAudioDeviceSettings s;
  if (const char* cap = std::getenv("QEL_AUDIO_CAPTURE"); cap != nullptr && cap[0] != 0) {
    s.Sink = askWavFile;
    s.sWavPath = cap;
  }
  return s;
}();
// Devices and clients keep the value they were made with and count as lost once it differs from
// this one.
std::atomic<uint32_t> gGeneration{1};
// Summed over all clients; resetting a stream does not set it back.
std::atomic<uint64_t> gFramesConsumed{0};

// ---- sinks

class TSink {
 public:
  virtual ~TSink() = default;
  virtual void Write(const uint8_t* data, uint32_t frames) = 0;
};

// Records the stream as a WAV file. When the file cannot be opened, f stays null and each write is
// dropped, so the device keeps running without a recording.
class TWavSink final : public TSink {
 public:
  TWavSink(const std::string& path, const WAVEFORMATEX& fmt, TSampleKind k) : format(fmt), kind(k) {
    f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) WriteHeader();
  }
  ~TWavSink() override {
    if (f != nullptr) {
      WriteHeader();
      std::fclose(f);
    }
  }
  void Write(const uint8_t* data, uint32_t frames) override {
    if (f == nullptr || frames == 0) return;
    const size_t bytes = size_t(frames) * format.nBlockAlign;
    // WriteHeader leaves the file position just after the header, so without this seek new samples
    // would overwrite the earliest ones.
    std::fseek(f, 0, SEEK_END);
    if (std::fwrite(data, 1, bytes, f) == bytes) dataBytes += bytes;
    // Keep the header current so a reader sees a valid file while the device runs.
    WriteHeader();
  }

 private:
  void WriteHeader() {
    uint8_t h[44];
    auto put32 = [&](int o, uint32_t v) { std::memcpy(h + o, &v, 4); };
    auto put16 = [&](int o, uint16_t v) { std::memcpy(h + o, &v, 2); };
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the samples. For 1000 data
    // bytes this field is 1036 and the data size at offset 40 is 1000.
    put32(4, uint32_t(36 + dataBytes));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    // The tag comes from the sample kind, because format may carry the extensible tag, which does
    // not fit the plain 16-byte fmt chunk.
    put16(20, kind == skFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
    put16(22, format.nChannels);
    put32(24, format.nSamplesPerSec);
    put32(28, format.nAvgBytesPerSec);
    put16(32, format.nBlockAlign);
    put16(34, format.wBitsPerSample);
    std::memcpy(h + 36, "data", 4);
    put32(40, uint32_t(dataBytes));
    std::fseek(f, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, f);
    std::fflush(f);
  }
  FILE* f = nullptr;
  WAVEFORMATEX format;
  TSampleKind kind;
  uint64_t dataBytes = 0;
};

// Takes the place of ALSA's default handler, which prints to stderr.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

class TAlsaSink final : public TSink {
 public:
  static std::unique_ptr<TAlsaSink> Open(const WAVEFORMATEX& fmt, TSampleKind kind) {
    snd_lib_error_set_handler(QuietAlsa);
    snd_pcm_t* pcm = nullptr;
    // Non-blocking mode keeps snd_pcm_writei from holding up the device thread when ALSA's buffer
    // is full.
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return nullptr;
    if (kind != skFloat && kind != skInt16) return nullptr;
    snd_pcm_format_t sf = kind == skFloat ? SND_PCM_FORMAT_FLOAT_LE : SND_PCM_FORMAT_S16_LE;
    // The last two arguments let ALSA resample and ask for 200000 us, or 200 ms, of latency.
    if (snd_pcm_set_params(pcm, sf, SND_PCM_ACCESS_RW_INTERLEAVED, fmt.nChannels, fmt.nSamplesPerSec, 1, 200000) <
        0) {
      snd_pcm_close(pcm);
      return nullptr;
    }
    auto s = std::unique_ptr<TAlsaSink>(new TAlsaSink());
    s->pcm = pcm;
    s->blockAlign = fmt.nBlockAlign;
    return s;
  }
  ~TAlsaSink() override { snd_pcm_close(pcm); }
  void Write(const uint8_t* data, uint32_t frames) override {
    while (frames > 0) {
      snd_pcm_sframes_t w = snd_pcm_writei(pcm, data, frames);
      // After an underrun or a suspend the PCM takes no frames until it is prepared again, so the
      // same frames are retried.
      if (w == -EPIPE || w == -ESTRPIPE) {
        snd_pcm_prepare(pcm);
        continue;
      }
      if (w <= 0) return;  // the device is full: our clock leads, the rest is dropped
      // A write may take only part of the frames. The count moves on in frames, the pointer in
      // bytes.
      frames -= uint32_t(w);
      data += size_t(w) * blockAlign;
    }
  }

 private:
  TAlsaSink() = default;
  snd_pcm_t* pcm = nullptr;
  uint32_t blockAlign = 0;
};

// A null result is a valid outcome: the client then consumes frames on time without writing them
// anywhere.
std::unique_ptr<TSink> OpenSink(const TAudioDeviceSettings& s, const WAVEFORMATEX& fmt, TSampleKind kind) {
  switch (s.Sink) {
    case askNone: return nullptr;
    case askWavFile: return std::make_unique<TWavSink>(s.sWavPath, fmt, kind);
    case askAlsa:
    case askAuto: return TAlsaSink::Open(fmt, kind);
  }
  return nullptr;
}

// Scales the samples in place. Mute wins over the level, and zero bytes mean silence in all the
// supported kinds.
void ApplyVolume(uint8_t* data, uint32_t frames, const WAVEFORMATEX& fmt, TSampleKind kind, float level, bool mute) {
  const size_t samples = size_t(frames) * fmt.nChannels;
  if (mute) {
    std::memset(data, 0, size_t(frames) * fmt.nBlockAlign);
    return;
  }
  if (level >= 1.0f) return;
  switch (kind) {
    case skFloat: {
      auto* p = reinterpret_cast<float*>(data);
      for (size_t i = 0; i < samples; ++i) p[i] *= level;
      break;
    }
    case skInt16: {
      auto* p = reinterpret_cast<int16_t*>(data);
      for (size_t i = 0; i < samples; ++i) p[i] = int16_t(p[i] * level);
      break;
    }
    case skInt32: {
      auto* p = reinterpret_cast<int32_t*>(data);
      // A float holds only 24 significant bits, so 32-bit samples are scaled in double to keep
      // their low bits.
      for (size_t i = 0; i < samples; ++i) p[i] = int32_t(double(p[i]) * level);
      break;
    }
    case skInt24: {
      for (size_t i = 0; i < samples; ++i) {
        uint8_t* b = data + i * 3;
        // The three bytes go to the top of the word and the shift back by 8 extends the sign: FF
        // FF FF becomes 0xFFFFFF00 and then -1.
        int32_t v = int32_t(uint32_t(b[0]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 24) >> 8;
        v = int32_t(v * level);
        b[0] = uint8_t(v);
        b[1] = uint8_t(v >> 8);
        b[2] = uint8_t(v >> 16);
      }
      break;
    }
    case skInvalid: break;
  }
}

// ---- the client and its device thread

class TSoftAudioClient;

// Forwards to the client's Impl methods. Like the volume and clock services, it holds a reference
// on the client, so the client outlives any service still in use.
class TSoftRenderClient final : public IAudioRenderClient {
 public:
  explicit TSoftRenderClient(TSoftAudioClient* c);
  ~TSoftRenderClient() override;
  HRESULT GetBuffer(uint32_t n, BYTE** pp) override;
  HRESULT ReleaseBuffer(uint32_t n, DWORD flags) override;

 private:
  TSoftAudioClient* client;
};

class TSoftVolume final : public ISimpleAudioVolume {
 public:
  explicit TSoftVolume(TSoftAudioClient* c);
  ~TSoftVolume() override;
  HRESULT SetMasterVolume(float level, const GUID*) override;
  HRESULT GetMasterVolume(float* p) override;
  HRESULT SetMute(BOOL m, const GUID*) override;
  HRESULT GetMute(BOOL* p) override;

 private:
  TSoftAudioClient* client;
};

class TSoftClock final : public IAudioClock {
 public:
  explicit TSoftClock(TSoftAudioClient* c);
  ~TSoftClock() override;
  HRESULT GetFrequency(uint64_t* p) override;
  HRESULT GetPosition(uint64_t* p, uint64_t* qpc) override;

 private:
  TSoftAudioClient* client;
};

// One render stream. Initialize fixes the format, buffer sizes and sink and starts the thread;
// afterwards the application's calls and the thread meet only in the fields under m and the
// atomics.
class TSoftAudioClient final : public IAudioClient {
 public:
  explicit TSoftAudioClient(uint32_t generation) : ui32Generation(generation) {
    std::lock_guard<std::mutex> l(gSettingsMutex);
    // The settings are copied once, so reconfiguring the device later does not change a stream
    // that already exists.
    settings = gSettings;
  }

  // The lock is dropped before the join, because the device thread needs m to see bQuit and leave
  // its loop. The join also has to finish before the members, the sink among them, are destroyed.
  ~TSoftAudioClient() override {
    {
      std::lock_guard<std::mutex> l(m);
      bQuit = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }

  bool Invalid() const { return gGeneration.load() != ui32Generation; }

  HRESULT Initialize(int mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME, const WAVEFORMATEX* f,
                     const GUID*) override {
    std::lock_guard<std::mutex> l(m);
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (bInitialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    if (mode != AUDCLNT_SHAREMODE_SHARED || f == nullptr || duration <= 0) return E_INVALIDARG;
    const WAVEFORMATEXTENSIBLE mix = MixFormat();
    // Shared mode takes the mix format only.
    if (!IsValidPcmFormat(f) || f->nSamplesPerSec != mix.Format.nSamplesPerSec ||
        f->nChannels != mix.Format.nChannels || KindOf(f) != KindOf(&mix.Format))
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    // Only the base record is kept; the sample kind is read from the whole record now.
    format = *f;
    kind = KindOf(f);
    eventDriven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    // The duration is in 100-ns units: 200000 (20 ms) at 48000 Hz gives 960 frames.
    uint64_t frames = uint64_t(duration) * f->nSamplesPerSec / 10000000u;
    if (frames == 0 || frames > (1u << 24)) return AUDCLNT_E_BUFFER_SIZE_ERROR;
    bufferFrames = uint32_t(frames);
    // A 10 ms period at 48000 Hz is 480 frames. At least one frame is kept, as a zero period would
    // make the thread spin.
    periodFrames = std::max<uint32_t>(1, settings.ui32PeriodMs * f->nSamplesPerSec / 1000u);
    ring.assign(size_t(bufferFrames) * format.nBlockAlign, 0);
    // As large as the ring, so any request GetBuffer grants fits in one contiguous piece.
    staging.assign(ring.size(), 0);
    sink = OpenSink(settings, format, kind);
    bInitialized = true;
    // Started last, since the thread reads format and periodFrames before it takes the lock. Its
    // loop then waits until Initialize releases m.
    thread = std::thread([this] { DeviceThread(); });
    return S_OK;
  }

  HRESULT GetBufferSize(uint32_t* p) override {
    std::lock_guard<std::mutex> l(m);
    if (!bInitialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (p == nullptr) return E_POINTER;
    *p = bufferFrames;
    return S_OK;
  }

  HRESULT GetCurrentPadding(uint32_t* p) override {
    std::lock_guard<std::mutex> l(m);
    if (!bInitialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (p == nullptr) return E_POINTER;
    *p = queuedFrames;
    return S_OK;
  }

  // Works before Initialize, as a caller needs this format to initialize with. The block must be
  // given back through FreeMixFormat.
  HRESULT GetMixFormat(WAVEFORMATEX** pp) override {
    if (pp == nullptr) return E_POINTER;
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    auto* mem = new uint8_t[sizeof(WAVEFORMATEXTENSIBLE)];
    WAVEFORMATEXTENSIBLE x = MixFormat();
    std::memcpy(mem, &x, sizeof x);
    *pp = reinterpret_cast<WAVEFORMATEX*>(mem);
    return S_OK;
  }

  HRESULT GetDevicePeriod(REFERENCE_TIME* d, REFERENCE_TIME* mn) override {
    // Default and minimum period are the same, in 100-ns units: 10 ms is reported as 100000.
    if (d) *d = REFERENCE_TIME(settings.ui32PeriodMs) * 10000;
    if (mn) *mn = REFERENCE_TIME(settings.ui32PeriodMs) * 10000;
    return S_OK;
  }

  HRESULT Start() override {
    std::lock_guard<std::mutex> l(m);
    if (!bInitialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    // An event-driven stream must get its handle through SetEventHandle between Initialize and
    // Start.
    if (eventDriven && hEvent == nullptr) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    if (bStarted) return AUDCLNT_E_NOT_STOPPED;
    bStarted = true;
    // Wakes the device thread at once instead of at the end of its idle wait.
    cv.notify_all();
    return S_OK;
  }

  HRESULT Stop() override {
    std::lock_guard<std::mutex> l(m);
    if (!bInitialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!bStarted) return S_FALSE;
    // Queued frames and the position are kept, so a later Start goes on where the stream stopped.
    // A period the thread has already taken still reaches the sink.
    bStarted = false;
    return S_OK;
  }

  HRESULT Reset() override {
    std::lock_guard<std::mutex> l(m);
    if (!bInitialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (bStarted) return AUDCLNT_E_NOT_STOPPED;
    // A pending buffer must be released first; the reset would otherwise empty the ring in the
    // middle of a write.
    if (bBufferOut) return AUDCLNT_E_BUFFER_OPERATION_PENDING_VALUE;
    queuedFrames = 0;
    readFrame = 0;
    position = 0;
    return S_OK;
  }

  HRESULT SetEventHandle(HANDLE h) override {
    std::lock_guard<std::mutex> l(m);
    if (!bInitialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (h == nullptr) return E_INVALIDARG;
    hEvent = h;
    return S_OK;
  }

  HRESULT GetService(TAudioService service, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    {
      std::lock_guard<std::mutex> l(m);
      if (!bInitialized) return AUDCLNT_E_NOT_INITIALIZED;
      if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    switch (service) {
      // Each pointer is cast to its interface before it becomes void*, because the caller converts
      // it back to exactly that type.
      case asRenderClient: *ppv = static_cast<IAudioRenderClient*>(new TSoftRenderClient(this)); break;
      case asSimpleAudioVolume: *ppv = static_cast<ISimpleAudioVolume*>(new TSoftVolume(this)); break;
      case asAudioClock: *ppv = static_cast<IAudioClock*>(new TSoftClock(this)); break;
      default: return E_NOINTERFACE;
    }
    return S_OK;
  }

  // ---- used by the services
  HRESULT GetBufferImpl(uint32_t n, BYTE** pp) {
    std::lock_guard<std::mutex> l(m);
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (pp == nullptr) return E_POINTER;
    if (bBufferOut) return AUDCLNT_E_OUT_OF_ORDER;
    // queuedFrames never exceeds bufferFrames, so the subtraction cannot wrap. Until the release
    // the thread can only lower queuedFrames, so the space granted here stays free.
    if (n > bufferFrames - queuedFrames) return AUDCLNT_E_BUFFER_TOO_LARGE;
    bBufferOut = true;
    requested = n;
    *pp = staging.data();
    return S_OK;
  }

  HRESULT ReleaseBufferImpl(uint32_t n, DWORD flags) {
    std::lock_guard<std::mutex> l(m);
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!bBufferOut) return AUDCLNT_E_OUT_OF_ORDER;
    // Fewer frames than requested may be released; zero gives the buffer back without queuing
    // anything.
    if (n > requested) return AUDCLNT_E_INVALID_SIZE;
    const size_t ba = format.nBlockAlign;
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT) std::memset(staging.data(), 0, n * ba);
    // The write position is derived, not stored: with 960 frames, readFrame 800 and 320 queued it
    // is 1120 % 960 = 160.
    uint32_t write = (readFrame + queuedFrames) % bufferFrames;
    for (uint32_t done = 0; done < n;) {
      // The copy splits at the end of the ring: 100 frames written at 900 of 960 go as 60 at the
      // end and 40 at the start.
      uint32_t chunk = std::min(n - done, bufferFrames - write);
      std::memcpy(ring.data() + size_t(write) * ba, staging.data() + size_t(done) * ba, size_t(chunk) * ba);
      done += chunk;
      write = (write + chunk) % bufferFrames;
    }
    queuedFrames += n;
    bBufferOut = false;
    return S_OK;
  }

  HRESULT SetVolume(float level) {
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    fLevel.store(level);
    return S_OK;
  }
  HRESULT GetVolume(float* p) {
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (p == nullptr) return E_POINTER;
    *p = fLevel.load();
    return S_OK;
  }
  HRESULT SetMuteImpl(bool v) {
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    bMute.store(v);
    return S_OK;
  }
  HRESULT GetMuteImpl(BOOL* p) {
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (p == nullptr) return E_POINTER;
    *p = bMute.load() ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT GetFrequencyImpl(uint64_t* p) {
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (p == nullptr) return E_POINTER;
    *p = format.nSamplesPerSec;
    return S_OK;
  }
  HRESULT GetPositionImpl(uint64_t* p, uint64_t* qpc) {
    // Position and counter are read under one lock, so the thread cannot advance the position
    // between the two.
    std::lock_guard<std::mutex> l(m);
    if (Invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (p == nullptr) return E_POINTER;
    *p = position;
    if (qpc) {
      LONGLONG c = 0;
      QueryPerformanceCounter(&c);
      *qpc = uint64_t(c);
    }
    return S_OK;
  }

 private:
  static constexpr HRESULT AUDCLNT_E_BUFFER_OPERATION_PENDING_VALUE = HRESULT(0x8889000B);

  // Builds the format from this client's settings. Float stereo at 48000 Hz gives a block align of
  // 2 * 32 / 8 = 8 and 384000 bytes per second.
  WAVEFORMATEXTENSIBLE MixFormat() {
    WAVEFORMATEXTENSIBLE x{};
    x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    x.Format.nChannels = settings.ui16Channels;
    x.Format.nSamplesPerSec = settings.ui32Rate;
    x.Format.wBitsPerSample = settings.bFloat ? 32 : 16;
    x.Format.nBlockAlign = uint16_t(x.Format.nChannels * x.Format.wBitsPerSample / 8);
    x.Format.nAvgBytesPerSec = x.Format.nBlockAlign * x.Format.nSamplesPerSec;
    x.Format.cbSize = 22;
    x.Samples.wValidBitsPerSample = x.Format.wBitsPerSample;
    x.dwChannelMask = StandardChannelMask(x.Format.nChannels);
    x.SubFormat = settings.bFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    return x;
  }

  void DeviceThread() {
    using clock = std::chrono::steady_clock;
    // For 480 frames at 48000 Hz this is 10000 us.
    const auto period = std::chrono::microseconds(uint64_t(periodFrames) * 1000000u / format.nSamplesPerSec);
    std::vector<uint8_t> out(size_t(periodFrames) * format.nBlockAlign);
    auto next = clock::now() + period;
    std::unique_lock<std::mutex> l(m);
    while (!bQuit) {
      // A stopped or invalidated stream idles here until it is started or destroyed. The deadline
      // is moved on each pass, so the idle time is not made up in a burst after Start.
      if (!bStarted || Invalid()) {
        cv.wait_for(l, period);
        next = clock::now() + period;
        continue;
      }
      // One device period: consume what is queued, up to a period (an underrun stalls the clock).
      const uint32_t n = std::min(queuedFrames, periodFrames);
      const size_t ba = format.nBlockAlign;
      for (uint32_t done = 0; done < n;) {
        // The same split at the end of the ring as in ReleaseBufferImpl, on the reading side.
        uint32_t chunk = std::min(n - done, bufferFrames - readFrame);
        std::memcpy(out.data() + size_t(done) * ba, ring.data() + size_t(readFrame) * ba, size_t(chunk) * ba);
        done += chunk;
        readFrame = (readFrame + chunk) % bufferFrames;
      }
      queuedFrames -= n;
      position += n;
      // Copied under the lock, as SetEventHandle may change it once the lock is released.
      HANDLE ev = hEvent;
      // Volume, sink and sleep run unlocked so the application can queue more meanwhile. They use
      // only the thread's own buffer, atomics and fields fixed by Initialize.
      l.unlock();
      gFramesConsumed.fetch_add(n);
      ApplyVolume(out.data(), n, format, kind, fLevel.load(), bMute.load());
      if (sink) sink->Write(out.data(), n);
      // Signalled after the frames have left the ring, so the woken application finds the room. It
      // is also set in a period that consumed nothing, which lets a starved stream refill.
      if (ev != nullptr) SetEvent(ev);
      // Sleeping until an absolute time keeps the time spent in the sink from adding up as drift.
      std::this_thread::sleep_until(next);
      next += period;
      // Short delays are caught up through shorter sleeps. With a 10 ms period, being more than
      // 100 ms past the new deadline restarts the schedule instead.
      if (clock::now() > next + 10 * period) next = clock::now() + period;  // we were stalled: do not race
      l.lock();
    }
  }

  const uint32_t ui32Generation;
  TAudioDeviceSettings settings;
  std::mutex m;
  std::condition_variable cv;
  std::thread thread;
  bool bQuit = false;
  bool bInitialized = false;
  bool bStarted = false;
  bool eventDriven = false;
  bool bBufferOut = false;
  HANDLE hEvent = nullptr;
  WAVEFORMATEX format{};
  TSampleKind kind = skInvalid;
  uint32_t bufferFrames = 0;
  uint32_t periodFrames = 0;
  uint32_t queuedFrames = 0;
  // Ring index of the oldest queued frame, kept below bufferFrames by the modulo on each advance.
  uint32_t readFrame = 0;
  uint32_t requested = 0;
  // Frames taken from the ring since the last Reset; it stands still while nothing is queued.
  uint64_t position = 0;
  std::vector<uint8_t> ring;
  std::vector<uint8_t> staging;
  std::unique_ptr<TSink> sink;
  // Atomic because the device thread reads level and mute after it has released m.
  std::atomic<float> fLevel{1.0f};
  std::atomic<bool> bMute{false};
};

TSoftRenderClient::TSoftRenderClient(TSoftAudioClient* c) : client(c) { client->AddRef(); }
TSoftRenderClient::~TSoftRenderClient() { client->Release(); }
HRESULT TSoftRenderClient::GetBuffer(uint32_t n, BYTE** pp) { return client->GetBufferImpl(n, pp); }
HRESULT TSoftRenderClient::ReleaseBuffer(uint32_t n, DWORD flags) { return client->ReleaseBufferImpl(n, flags); }

TSoftVolume::TSoftVolume(TSoftAudioClient* c) : client(c) { client->AddRef(); }
TSoftVolume::~TSoftVolume() { client->Release(); }
HRESULT TSoftVolume::SetMasterVolume(float level, const GUID*) { return client->SetVolume(level); }
HRESULT TSoftVolume::GetMasterVolume(float* p) { return client->GetVolume(p); }
HRESULT TSoftVolume::SetMute(BOOL v, const GUID*) { return client->SetMuteImpl(v != FALSE); }
HRESULT TSoftVolume::GetMute(BOOL* p) { return client->GetMuteImpl(p); }

TSoftClock::TSoftClock(TSoftAudioClient* c) : client(c) { client->AddRef(); }
TSoftClock::~TSoftClock() { client->Release(); }
HRESULT TSoftClock::GetFrequency(uint64_t* p) { return client->GetFrequencyImpl(p); }
HRESULT TSoftClock::GetPosition(uint64_t* p, uint64_t* qpc) { return client->GetPositionImpl(p, qpc); }

class TSoftPropertyStore final : public IPropertyStore {
 public:
  explicit TSoftPropertyStore(uint32_t g) : generation(g) {}
  HRESULT GetFriendlyName(std::u16string* p) override {
    if (p == nullptr) return E_POINTER;
    *p = u"Qel software audio device";
    // From the second generation on the number is added, so the device after one loss is named
    // "Qel software audio device 2".
    if (generation > 1) *p += u" " + Utf8ToUtf16(std::to_string(generation));
    return S_OK;
  }

 private:
  uint32_t generation;
};

// Stands for the device of one generation. After a loss it still reports its name and id, but
// Activate fails.
class TSoftDevice final : public IMMDevice {
 public:
  explicit TSoftDevice(uint32_t g) : generation(g) {}
  HRESULT Activate(IAudioClient** pp) override {
    if (pp == nullptr) return E_POINTER;
    if (gGeneration.load() != generation) return AUDCLNT_E_DEVICE_INVALIDATED;
    *pp = new TSoftAudioClient(generation);
    return S_OK;
  }
  HRESULT OpenPropertyStore(IPropertyStore** pp) override {
    if (pp == nullptr) return E_POINTER;
    *pp = new TSoftPropertyStore(generation);
    return S_OK;
  }
  HRESULT GetId(std::u16string* p) override {
    if (p == nullptr) return E_POINTER;
    *p = u"{0.0.0.00000000}.{qel-soft-" + Utf8ToUtf16(std::to_string(generation)) + u"}";
    return S_OK;
  }

 private:
  uint32_t generation;
};

class TSoftEnumerator final : public IMMDeviceEnumerator {
 public:
  // Takes the generation current at the call, so asking again after a loss yields a device that
  // can be activated.
  HRESULT GetDefaultAudioEndpoint(IMMDevice** pp) override {
    if (pp == nullptr) return E_POINTER;
    *pp = new TSoftDevice(gGeneration.load());
    return S_OK;
  }
};

}  // namespace

HRESULT CreateDeviceEnumerator(IMMDeviceEnumerator** pp) {
  if (pp == nullptr) return E_POINTER;
  *pp = new TSoftEnumerator();
  return S_OK;
}

// Reaches only clients activated afterwards, because each one copies the settings when it is made.
void AudioDeviceConfigure(const TAudioDeviceSettings& s) {
  std::lock_guard<std::mutex> l(gSettingsMutex);
  gSettings = s;
}

TAudioDeviceSettings AudioDeviceGetSettings() {
  std::lock_guard<std::mutex> l(gSettingsMutex);
  return gSettings;
}

// Changes nothing but the number: clients notice at their next check, and their device threads go
// idle within about a period.
void AudioDeviceSimulateLoss() { gGeneration.fetch_add(1); }

uint64_t AudioDeviceFramesConsumed() { return gFramesConsumed.load(); }
