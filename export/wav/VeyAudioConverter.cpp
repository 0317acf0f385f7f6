/*
 * Turns the audio of a media file into a PCM WAV file by pulling decoded samples from a Media
 * Foundation source reader. The constructor opens source and target and clips the requested
 * length; Convert then picks the PCM format, writes a header with zero sizes, streams the samples
 * and finally seeks back to fill the sizes in. Either the reader delivers the requested format, or
 * a resampler transform sits between reader and file, and its presence decides which format the
 * header describes. The byte limit and the progress figures count bytes from the reader, while the
 * sizes in the header count bytes that reached the file. The steps share the reader, the file
 * handle and the optional converter, so they depend on running in that order.
 */
#include "export/wav/VeyAudioConverter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "foundation/log/LogClient.h"
#include "platform/win32/Win32Api.h"

namespace {

// Process-wide switch, atomic so that it can be set from another thread. ConfigureAudioStream
// reads it, so a change affects conversions configured afterwards and not one that is already
// streaming.
std::atomic<bool> gReaderConvertsPCM{true};

// Copies the header together with the cbSize bytes that follow it, so the caller may free its
// format afterwards. An extensible format with cbSize 22 gives 18 + 22 = 40 bytes. Null gives an
// all-zero header, which CalcOutputSize has to tolerate. A wrong cbSize would make this read past
// the caller's structure.
std::vector<uint8_t> CopyWaveFormat(const WAVEFORMATEX* wf) {
  if (!wf) return std::vector<uint8_t>(sizeof(WAVEFORMATEX), 0);
  const auto* p = reinterpret_cast<const uint8_t*>(wf);
  return std::vector<uint8_t>(p, p + sizeof(WAVEFORMATEX) + wf->cbSize);
}

// Must run directly after the failing call, before anything else can change the thread's last
// error. An error code of 0 is replaced, because HRESULT_FROM_WIN32(0) is S_OK and the failure
// would pass for success.
HRESULT LastErrorResult() {
  const DWORD e = GetLastError();
  return HRESULT_FROM_WIN32(e ? e : ERROR_WRITE_FAULT);
}

// A sample with one memory buffer of the given size.
HRESULT CreateBufferSample(DWORD size, IMFSample** ppSample, IMFMediaBuffer** ppBuffer, const char* name) {
  *ppSample = nullptr;
  *ppBuffer = nullptr;
  // On success the caller owns one reference to the sample and one to the buffer and must release
  // both; the sample keeps its own reference to the buffer. On failure both pointers end up null,
  // so there is nothing to release.
  HRESULT hr = MFCreateMemoryBuffer(size, ppBuffer);
  if (FAILED(hr)) {
    LogError("%s MFCreateMemoryBuffer error: %x", name, hr);
    return hr;
  }
  hr = MFCreateSample(ppSample);
  if (FAILED(hr)) {
    LogError("%s MFCreateSample error: %x", name, hr);
    SafeRelease(ppBuffer);
    return hr;
  }
  hr = (*ppSample)->AddBuffer(*ppBuffer);
  if (FAILED(hr)) {
    LogError("%s AddBuffer error: %x", name, hr);
    SafeRelease(ppSample);
    SafeRelease(ppBuffer);
  }
  return hr;
}

}  // namespace

bool WavReaderConvertsPCM() { return gReaderConvertsPCM.load(); }
void SetWavReaderConvertsPCM(bool bConverts) { gReaderConvertsPCM.store(bConverts); }

// ---------------------------------------------------------------- TMFAudioConverterPCM

TMFAudioConverterPCM::TMFAudioConverterPCM(const WAVEFORMATEX* pInputFormat, const WAVEFORMATEX* pOutputFormat)
    : InputFormatBytes(CopyWaveFormat(pInputFormat)), OutputFormatBytes(CopyWaveFormat(pOutputFormat)) {
  static const char* kName = "TMFAudioConverterPCM::TMFAudioConverterPCM";
  // Each early return below leaves bUsable false, and the destructor releases whatever had been
  // created by then. Callers therefore have to test bUsable after construction, since the
  // constructor reports failure in no other way.
  HRESULT hr = CoCreateInstance(CLSID_CResamplerMediaObject, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                reinterpret_cast<void**>(&pMFTransform));
  if (FAILED(hr)) {
    LogError("%s unable to create pMFTransform error: %x", kName, hr);
    return;
  }
  IWMResamplerProps* props = nullptr;
  hr = pMFTransform->QueryInterface(IID_IWMResamplerProps, reinterpret_cast<void**>(&props));
  if (SUCCEEDED(hr)) {
    // The filter length only affects resampling quality, so a transform that refuses it, or lacks
    // this interface, is still used and the outcome is merely logged.
    if (SUCCEEDED(props->SetHalfFilterLength(60)))
      LogInfo("%s SetHalfFilterLength OK", kName);
    else
      LogInfo("%s SetHalfFilterLength failed", kName);
    props->Release();
  } else {
    LogInfo("%s QueryInterface IWMResamplerProps error %x", kName, hr);
  }
  const WAVEFORMATEX* in = reinterpret_cast<const WAVEFORMATEX*>(InputFormatBytes.data());
  const WAVEFORMATEX* out = reinterpret_cast<const WAVEFORMATEX*>(OutputFormatBytes.data());
  // The first pass builds the input type and the second the output type, each from the stored copy
  // including its extra bytes. Both must exist before they are set on the transform below.
  for (int i = 0; i < 2; ++i) {
    IMFMediaType** slot = i == 0 ? &pInputType : &pOutputType;
    const WAVEFORMATEX* wf = i == 0 ? in : out;
    const size_t size = i == 0 ? InputFormatBytes.size() : OutputFormatBytes.size();
    hr = MFCreateMediaType(slot);
    if (FAILED(hr)) {
      LogError("%s MFCreateMediaType error: %x", kName, hr);
      return;
    }
    hr = MFInitMediaTypeFromWaveFormatEx(*slot, wf, UINT32(size));
    if (FAILED(hr)) {
      LogError("%s MFInitMediaTypeFromWaveFormatEx error: %x", kName, hr);
      return;
    }
  }
  hr = pMFTransform->SetInputType(0, pInputType, 0);
  if (FAILED(hr)) {
    LogError("%s SetInputType error: %x", kName, hr);
    return;
  }
  hr = pMFTransform->SetOutputType(0, pOutputType, 0);
  if (FAILED(hr)) {
    LogError("%s SetOutputType error: %x", kName, hr);
    return;
  }
  hr = pMFTransform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
  if (FAILED(hr)) {
    LogError("%s unable to flush pMFTransform %x", kName, hr);
    return;
  }
  bUsable = true;
}

TMFAudioConverterPCM::~TMFAudioConverterPCM() {
  SafeRelease(&pMFTransform);
  SafeRelease(&pInputType);
  SafeRelease(&pOutputType);
}

uint32_t TMFAudioConverterPCM::CalcOutputSize(uint32_t ui32InputSize) {
  const WAVEFORMATEX* in = reinterpret_cast<const WAVEFORMATEX*>(InputFormatBytes.data());
  const WAVEFORMATEX* out = OutputFormat();
  // A zero block size or rate, as in the format stored for a null pointer, would divide by zero
  // below.
  if (!in->nBlockAlign || !in->nSamplesPerSec) return out->nBlockAlign;
  // Bytes become seconds and then output bytes. For 4096 bytes of 44100 Hz 16-bit stereo (block 4)
  // going to 48000 Hz 16-bit mono (block 2), c is about 2229.1 and the result is 2 + 2229 = 2231.
  // The extra block leaves room for rounding.
  const double c = double(out->nSamplesPerSec) * (double(ui32InputSize) / in->nBlockAlign / in->nSamplesPerSec) *
                   out->nBlockAlign;
  // The cap keeps the sum within 32 bits; without it a huge input would make the conversion from
  // double undefined.
  const uint32_t size = out->nBlockAlign + uint32_t(std::min(c, 4294967295.0 - out->nBlockAlign));
  LogInfoV("%s input %d output %d", "TMFAudioConverterPCM::CalcOutputSize", int(ui32InputSize), int(size));
  return size;
}

bool TMFAudioConverterPCM::Convert(const uint8_t* pInput, uint32_t ui32InputSize, uint8_t* pOutput,
                                   uint32_t* pui32OutputSize, bool bDrain) {
  static const char* kName = "TMFAudioConverterPCM::Convert";
  LogInfoV("%s enter", kName);
  // The parameter is both input and output: the capacity has to be read before it is zeroed, and
  // the zero is what the early failure returns hand back.
  const uint32_t capacity = *pui32OutputSize;
  *pui32OutputSize = 0;
  if (!bUsable || !pOutput) return false;
  IMFSample* outSample = nullptr;
  IMFMediaBuffer* outBuffer = nullptr;
  // The transform writes into a sample supplied here, sized to the caller's capacity, and the
  // result is copied to pOutput afterwards. The do/while(false) lets each failure break to the
  // single release point at the end.
  HRESULT hr = CreateBufferSample(capacity, &outSample, &outBuffer, kName);
  if (FAILED(hr)) return false;
  bool ok = false;
  do {
    // Draining sends no input and asks the transform to give up what it has buffered. pInput and
    // ui32InputSize are ignored in this mode, which is why WriteWaveData can pass null and 0.
    if (bDrain) {
      LogInfoV("%s send drain message", kName);
      hr = pMFTransform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
      if (FAILED(hr)) {
        LogError("%s unable to flush pMFTransform %x", kName, hr);
        break;
      }
    } else {
      IMFSample* inSample = nullptr;
      IMFMediaBuffer* inBuffer = nullptr;
      hr = CreateBufferSample(ui32InputSize, &inSample, &inBuffer, kName);
      if (FAILED(hr)) break;
      BYTE* p = nullptr;
      hr = inBuffer->Lock(&p, nullptr, nullptr);
      if (FAILED(hr)) {
        LogError("%s unable to lock input buffer %x", kName, hr);
      } else {
        if (ui32InputSize) std::memcpy(p, pInput, ui32InputSize);
        hr = inBuffer->Unlock();
        if (FAILED(hr)) LogError("%s unable to unlock input buffer %x", kName, hr);
      }
      if (SUCCEEDED(hr)) {
        // A new memory buffer has a current length of 0, so without this call the transform would
        // see an empty sample whatever was copied in.
        hr = inBuffer->SetCurrentLength(ui32InputSize);
        if (FAILED(hr)) LogError("%s unable to set input length %x", kName, hr);
      }
      if (SUCCEEDED(hr)) {
        hr = pMFTransform->ProcessInput(0, inSample, 0);
        if (FAILED(hr)) LogError("%s unable to process input %x", kName, hr);
      }
      // These drop only the local references. They run on success and failure alike, before the
      // break, so neither path leaks.
      inBuffer->Release();
      inSample->Release();
      if (FAILED(hr)) break;
    }
    MFT_OUTPUT_DATA_BUFFER ob{0, outSample, 0, nullptr};
    DWORD status = 0;
    // One call fetches at most one output sample. Whatever does not come out now stays in the
    // transform until a later call or the drain.
    hr = pMFTransform->ProcessOutput(0, 1, &ob, &status);
    // The transform may attach an event collection, which the caller then owns, even when the call
    // fails.
    if (ob.pEvents) ob.pEvents->Release();
    // This is a normal outcome and not an error: the call succeeds with 0 bytes. The drain loop in
    // WriteWaveData relies on that as its end signal.
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
      LogInfoV("%s need more input data", kName);
      ok = true;
      break;
    }
    if (FAILED(hr)) {
      LogError("%s unable to process output %x", kName, hr);
      break;
    }
    DWORD length = 0;
    hr = outBuffer->GetCurrentLength(&length);
    if (FAILED(hr)) {
      LogError("%s GetCurrentLength error: %x", kName, hr);
      break;
    }
    BYTE* p = nullptr;
    hr = outBuffer->Lock(&p, nullptr, nullptr);
    if (FAILED(hr)) {
      LogError("%s unable to lock output buffer %x", kName, hr);
      break;
    }
    length = std::min(length, capacity);
    if (length) std::memcpy(pOutput, p, length);
    hr = outBuffer->Unlock();
    if (FAILED(hr)) {
      LogError("%s unable to unlock output buffer %x", kName, hr);
      break;
    }
    *pui32OutputSize = length;
    ok = true;
  } while (false);
  outBuffer->Release();
  outSample->Release();
  if (!ok) *pui32OutputSize = 0;
  LogInfoV("%s exit", kName);
  return ok;
}

// ---------------------------------------------------------------- TVeyAudioConverter

TVeyAudioConverter::TVeyAudioConverter(const char16_t* SourceFile, const char16_t* TargetFile, uint64_t PositionMs,
                                       uint64_t SizeMs, uint32_t Channels, uint32_t SampleSize, uint32_t Frequency,
                                       TProgressCallback Callback, void* pUserData)
    : wsSourceFile(SourceFile ? SourceFile : u""),
      wsTargetFile(TargetFile ? TargetFile : u""),
      ui64PositionMs(PositionMs),
      ui64SizeMs(SizeMs),
      ui32Channels(Channels),
      ui32SampleSize(SampleSize),
      ui32Frequency(Frequency),
      ProgressCallback(Callback),
      pProgressUserData(pUserData) {}

// The derived destructor sets the pointer to null after deleting it, so this delete is then a
// no-op and the converter is not freed twice.
TVeyAudioConverter::~TVeyAudioConverter() { delete pPCMConverter; }

// ---------------------------------------------------------------- TVeyAudioConverterToWav

TVeyAudioConverterToWav::TVeyAudioConverterToWav(const char16_t* SourceFile, const char16_t* TargetFile,
                                                 uint64_t PositionMs, uint64_t SizeMs, uint32_t Channels,
                                                 uint32_t SampleSize, uint32_t Frequency, TProgressCallback Callback,
                                                 void* pUserData)
    : TVeyAudioConverter(SourceFile, TargetFile, PositionMs, SizeMs, Channels, SampleSize, Frequency, Callback,
                         pUserData) {
  // Setup runs in stages and bReady is set only after the last one. A failure at any stage returns
  // early, and the destructor uses bMFStarted, the null pointers and INVALID_HANDLE_VALUE to undo
  // just what was done.
  HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
  if (FAILED(hr)) {
    LogError("MFStartup error %x", hr);
    return;
  }
  bMFStarted = true;
  hr = MFCreateSourceReaderFromURL(wsSourceFile.c_str(), nullptr, &pSourceReader);
  if (FAILED(hr)) {
    LogError("MFCreateSourceReaderFromURL error %x", hr);
    return;
  }
  PROPVARIANT var;
  PropVariantInit(&var);
  hr = pSourceReader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &var);
  if (FAILED(hr)) {
    LogError("GetPresentationAttribute error MF_PD_DURATION %x", hr);
    return;
  }
  // The duration comes in units of 100 ns, so 10000 of them make a millisecond; any fraction is
  // dropped.
  ui64DurationMs = var.uhVal / 10000;
  PropVariantClear(&var);
  // A position at or past the end yields 0 here instead of wrapping around in the unsigned
  // subtraction.
  const uint64_t remaining = ui64PositionMs < ui64DurationMs ? ui64DurationMs - ui64PositionMs : 0;
  // With a duration of 60000 ms and a position of 50000, a request for 20000 becomes 10000, and a
  // request for 0 also becomes 10000. ConvertMediaFileToWav hands this clipped value back to its
  // caller.
  ui64SizeMs = ui64SizeMs == 0 ? remaining : std::min(ui64SizeMs, remaining);
  // CREATE_ALWAYS empties an existing target. Opening it last means that a source that cannot be
  // opened, or has no known duration, leaves an existing file untouched.
  hTargetFile = CreateFileW(wsTargetFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hTargetFile == INVALID_HANDLE_VALUE) {
    LogError("CreateFile error %d", int(GetLastError()));
    return;
  }
  bReady = true;
}

TVeyAudioConverterToWav::~TVeyAudioConverterToWav() {
  // The converter and the reader hold Media Foundation objects, so they have to go before
  // MFShutdown. Leaving the converter to the base destructor would release it after the shutdown.
  delete pPCMConverter;
  pPCMConverter = nullptr;
  SafeRelease(&pSourceReader);
  if (bMFStarted) MFShutdown();
  if (hTargetFile != INVALID_HANDLE_VALUE) CloseHandle(hTargetFile);
}

bool TVeyAudioConverterToWav::Convert() {
  const HRESULT hr = WriteWaveFile();
  if (hr != S_OK) {
    LogError("WriteWaveFile error %x", hr);
    return false;
  }
  return true;
}

HRESULT TVeyAudioConverterToWav::WriteToFile(const void* pData, DWORD ui32Size) {
  DWORD written = 0;
  if (!WriteFile(hTargetFile, pData, ui32Size, &written, nullptr)) return LastErrorResult();
  // WriteFile can succeed with fewer bytes than asked; treating that as a full disk keeps a
  // truncated file from being reported as complete.
  if (written != ui32Size) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  return S_OK;
}

HRESULT TVeyAudioConverterToWav::WriteWaveFile() {
  IMFMediaType* type = nullptr;
  uint32_t header = 0, data = 0;
  // Each step runs only if the one before it succeeded, and the type is released on every path.
  // When a step fails the fix-up is skipped, so the target stays on disk with zero sizes in its
  // header.
  HRESULT hr = ConfigureAudioStream(&type);
  if (FAILED(hr)) {
    LogError("ConfigureAudioStream error %x", hr);
  } else if (FAILED(hr = WriteWaveHeader(type, &header))) {
    LogError("WriteWaveHeader error %x", hr);
  } else if (FAILED(hr = WriteWaveData(CalculateMaxAudioDataSize(type, header), &data))) {
    LogError("WriteWaveData error %x", hr);
  } else if (FAILED(hr = FixUpChunkSizes(header, data))) {
    LogError("FixUpChunkSizes error %x", hr);
  }
  SafeRelease(&type);
  LogInfo("%s exit %x", "TVeyAudioConverterToWav::WriteWaveFile", hr);
  return hr;
}

// Leaves one audio stream selected and returns the reader's PCM type, which the caller must
// release. There are three outcomes: the reader converts to the requested format, the reader
// delivers the decoder's PCM and pPCMConverter converts it, or, if channels, sample size or rate
// is 0, the decoder's PCM is kept as it is.
HRESULT TVeyAudioConverterToWav::ConfigureAudioStream(IMFMediaType** ppPCMAudio) {
  static const char* kName = "TVeyAudioConverterToWav::ConfigureAudioStream";
  *ppPCMAudio = nullptr;
  IMFMediaType* partial = nullptr;
  IMFMediaType* uncompressed = nullptr;
  const bool readerConverts = WavReaderConvertsPCM() && ui32Channels && ui32SampleSize && ui32Frequency;
  // Deselecting everything first keeps the reader from decoding and queueing streams, such as
  // video, that nobody reads here.
  HRESULT hr = pSourceReader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE);
  if (FAILED(hr)) {
    LogError("SetStreamSelection FALSE error %x", hr);
  } else if (FAILED(hr = pSourceReader->SetStreamSelection(MF_SOURCE_READER_FIRST_AUDIO_STREAM, TRUE))) {
    LogError("SetStreamSelection TRUE error %x", hr);
  } else if (FAILED(hr = MFCreateMediaType(&partial))) {
    LogError("MFCreateMediaType error %x", hr);
  } else if (readerConverts) {
    WAVEFORMATEX wf{};
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = WORD(ui32Channels);
    wf.nSamplesPerSec = ui32Frequency;
    // Block size and byte rate must agree with the other fields. 16-bit stereo at 44100 Hz gives 2
    // * 2 = 4 bytes per block and 176400 bytes per second.
    wf.nBlockAlign = WORD(ui32Channels * (ui32SampleSize / 8));
    wf.nAvgBytesPerSec = ui32Frequency * wf.nBlockAlign;
    wf.wBitsPerSample = WORD(ui32SampleSize);
    wf.cbSize = 0;
    hr = MFInitMediaTypeFromWaveFormatEx(partial, &wf, sizeof(wf));
    if (FAILED(hr)) LogError("MFInitMediaTypeFromWaveFormatEx error %x", hr);
  } else if (FAILED(hr = partial->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio))) {
    LogError("SetGUID MF_MT_MAJOR_TYPE error %x", hr);
  } else if (FAILED(hr = partial->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM))) {
    LogError("SetGUID MF_MT_SUBTYPE error %x", hr);
  }
  if (SUCCEEDED(hr)) {
    hr = pSourceReader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, partial);
    if (FAILED(hr)) LogError("SetCurrentMediaType pPartialType error %x", hr);
  }
  if (SUCCEEDED(hr)) {
    // The partial type may leave attributes open; this reads back the complete type, which the
    // header and the byte limit are computed from.
    hr = pSourceReader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, &uncompressed);
    if (FAILED(hr)) LogError("SetCurrentMediaType pUncompressedAudioType error %x", hr);
  }
  if (SUCCEEDED(hr) && !WavReaderConvertsPCM() && ui32Channels && ui32SampleSize && ui32Frequency) {
    WAVEFORMATEX* in = nullptr;
    UINT32 inSize = 0;
    hr = MFCreateWaveFormatExFromMFMediaType(uncompressed, &in, &inSize, MFWaveFormatExConvertFlag_ForceExtensible);
    if (FAILED(hr)) {
      LogError("%s MFCreateWaveFormatExFromMFMediaType error %x", kName, hr);
    } else {
      WAVEFORMATEXTENSIBLE out{};
      out.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
      out.Format.nChannels = WORD(ui32Channels);
      out.Format.nSamplesPerSec = ui32Frequency;
      out.Format.wBitsPerSample = WORD(ui32SampleSize);
      out.Format.nBlockAlign = WORD(ui32Channels * ui32SampleSize / 8);
      out.Format.nAvgBytesPerSec = ui32Frequency * out.Format.nBlockAlign;
      // The extensible fields after the basic header take 22 bytes. CopyWaveFormat uses this
      // count, so a smaller value would cut off the channel mask or the subformat.
      out.Format.cbSize = 22;
      out.Samples.wValidBitsPerSample = WORD(ui32SampleSize);
      out.dwChannelMask = ui32Channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT) : SPEAKER_FRONT_CENTER;
      out.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
      LogInfo("%s input audio format: channels %d, frequency %d, bits %d", kName, int(in->nChannels),
              int(in->nSamplesPerSec), int(in->wBitsPerSample));
      LogInfo("%s output audio format: channels %d, frequency %d, bits %d", kName, int(ui32Channels),
              int(ui32Frequency), int(ui32SampleSize));
      pPCMConverter = new TMFAudioConverterPCM(in, &out.Format);
      // Dropping an unusable converter does not fail the conversion: with the pointer null, both
      // the header and the data follow the reader's own PCM format.
      if (!pPCMConverter->bUsable) {
        LogError("%s unable to use the converter", kName);
        delete pPCMConverter;
        pPCMConverter = nullptr;
      }
      CoTaskMemFree(in);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = pSourceReader->SetStreamSelection(MF_SOURCE_READER_FIRST_AUDIO_STREAM, TRUE);
    if (FAILED(hr)) LogError("SetStreamSelection TRUE error %x", hr);
  }
  if (SUCCEEDED(hr)) {
    *ppPCMAudio = uncompressed;
    // Ownership has passed to the caller; without the null, the release below would free the type
    // it was just given.
    uncompressed = nullptr;
  }
  SafeRelease(&uncompressed);
  SafeRelease(&partial);
  LogInfo("%s %x", kName, hr);
  return hr;
}

HRESULT TVeyAudioConverterToWav::WriteWaveHeader(IMFMediaType* pMediaType, uint32_t* pui32HeaderSize) {
  static const char* kName = "TVeyAudioConverterToWav::WriteWaveHeader";
  *pui32HeaderSize = 0;
  IMFMediaType* source = pMediaType;
  IMFMediaType* converterType = nullptr;
  HRESULT hr = S_OK;
  // The header must describe the bytes that reach the file, so with a converter its output format
  // replaces the reader's type. source is only borrowed here; converterType is the reference to
  // release.
  if (pPCMConverter) {
    const WAVEFORMATEX* out = pPCMConverter->OutputFormat();
    hr = MFCreateMediaType(&converterType);
    if (SUCCEEDED(hr)) hr = MFInitMediaTypeFromWaveFormatEx(converterType, out, sizeof(WAVEFORMATEX) + out->cbSize);
    source = converterType;
  }
  WAVEFORMATEX* wf = nullptr;
  UINT32 size = 0;
  if (SUCCEEDED(hr)) hr = MFCreateWaveFormatExFromMFMediaType(source, &wf, &size, MFWaveFormatExConvertFlag_Normal);
  if (SUCCEEDED(hr)) {
    // The 28 bytes are 12 for RIFF, size and WAVE, 8 for the fmt chunk header and 8 for the data
    // chunk header. With an 18-byte format the header is 46 bytes long and the data size sits at
    // offset 42.
    std::vector<uint8_t> header(size + 28);
    uint8_t* p = header.data();
    auto put32 = [](uint8_t* at, uint32_t v) {
      for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
    };
    std::memcpy(p, "RIFF", 4);
    // Both this size and the data size below are placeholders until FixUpChunkSizes knows the real
    // amounts.
    put32(p + 4, 0);
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    put32(p + 16, size);
    std::memcpy(p + 20, wf, size);
    std::memcpy(p + 20 + size, "data", 4);
    put32(p + 24 + size, 0);
    hr = WriteToFile(header.data(), DWORD(header.size()));
    if (SUCCEEDED(hr)) *pui32HeaderSize = size + 28;
  }
  CoTaskMemFree(wf);
  SafeRelease(&converterType);
  LogInfo("%s %x", kName, hr);
  return hr;
}

// The result counts bytes in the format of pMediaType, that is, before any converter, and
// WriteWaveData compares it with what it takes from the reader.
uint32_t TVeyAudioConverterToWav::CalculateMaxAudioDataSize(IMFMediaType* pMediaType, uint32_t ui32HeaderSize) {
  const uint32_t block = MFGetAttributeUINT32(pMediaType, MF_MT_AUDIO_BLOCK_ALIGNMENT, 0);
  const uint32_t avg = MFGetAttributeUINT32(pMediaType, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0);
  // bytes for the length, rounded as MulDiv rounds, in 128 bits so that no length overflows
  const unsigned __int128 bytes = (static_cast<unsigned __int128>(avg) * ui64SizeMs + 500) / 1000;
  // Leaves room for the header, so that header plus data stay within 32 bits when the data is
  // written unconverted.
  const uint64_t limit = 0xFFFFFFFFull - ui32HeaderSize;
  uint64_t max = bytes > limit ? limit : uint64_t(bytes);
  // Rounding down avoids ending in the middle of a sample frame. At 176400 bytes per second, 3 ms
  // gives (529200 + 500) / 1000 = 529, and a block of 4 reduces that to 528.
  if (block) max -= max % block;
  LogInfo("%s %d", "TVeyAudioConverterToWav::CalculateMaxAudioDataSize", int(uint32_t(max)));
  return uint32_t(max);
}

HRESULT TVeyAudioConverterToWav::WriteWaveData(uint32_t ui32MaxAudioData, uint32_t* pui32DataSize) {
  static const char* kName = "TVeyAudioConverterToWav::WriteWaveData";
  *pui32DataSize = 0;
  PROPVARIANT pos;
  PropVariantInit(&pos);
  pos.vt = VT_I8;
  // The reader expects the position in 100 ns units, so 1500 ms becomes 15000000.
  pos.hVal = int64_t(ui64PositionMs * 10000);
  HRESULT hr = pSourceReader->SetCurrentPosition(GUID_NULL, pos);
  if (FAILED(hr)) LogError("%s SetCurrentPosition error %x", kName, hr);
  // A failed seek is logged but does not stop the conversion; reading then goes on from wherever
  // the reader stands.
  hr = S_OK;

  // consumed counts reader bytes, for the limit and for progress, and written counts file bytes.
  // They differ once a converter is in use. Being 64 bits wide, written can exceed the 32-bit size
  // field and be caught at the end.
  uint64_t consumed = 0, written = 0;
  uint32_t lastN = 0;
  std::vector<uint8_t> converted;
  while (true) {
    DWORD flags = 0;
    IMFSample* sample = nullptr;
    hr = pSourceReader->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, nullptr, &sample);
    if (FAILED(hr)) {
      LogError("%s ReadSample error %x", kName, hr);
      break;
    }
    // The header already on disk describes the old format, so reading stops here. hr is still a
    // success, so the data written so far is kept and the sizes are filled in.
    if (flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) {
      LogInfo("%s Type change - not supported by WAVE file format.", kName);
      SafeRelease(&sample);
      break;
    }
    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) {
      LogInfo("%s End of input file.", kName);
      SafeRelease(&sample);
      break;
    }
    // A successful read may bring no sample, for instance at a gap in the stream; the loop simply
    // reads on.
    if (!sample) {
      LogInfo("%s No sample", kName);
      continue;
    }
    IMFMediaBuffer* buffer = nullptr;
    hr = sample->ConvertToContiguousBuffer(&buffer);
    if (FAILED(hr)) {
      LogError("%s ConvertToContiguousBuffer error %x", kName, hr);
      sample->Release();
      break;
    }
    BYTE* p = nullptr;
    DWORD length = 0;
    hr = buffer->Lock(&p, nullptr, &length);
    if (FAILED(hr)) {
      LogError("%s Lock error %x", kName, hr);
      buffer->Release();
      sample->Release();
      break;
    }
    // Trims the last sample to the limit, and the comparison guards the subtraction against
    // wrapping. With a limit of 528 and 500 consumed, a 100-byte sample contributes 28 bytes. A
    // limit of 0 takes nothing from the first sample and then ends the loop.
    const uint32_t n = uint32_t(std::min<uint64_t>(length, ui32MaxAudioData > consumed ? ui32MaxAudioData - consumed : 0));
    uint32_t out = n;
    if (!pPCMConverter) {
      hr = WriteToFile(p, n);
      if (FAILED(hr)) LogError("%s WriteToFile error %x", kName, hr);
    } else {
      // out goes in as the capacity of converted and comes back as the bytes produced, possibly 0
      // while the transform is still buffering.
      out = pPCMConverter->CalcOutputSize(n);
      converted.resize(out);
      if (!pPCMConverter->Convert(p, n, converted.data(), &out, false)) {
        LogError("%s Convert error", kName);
        hr = E_FAIL;
      } else {
        hr = WriteToFile(converted.data(), out);
        if (FAILED(hr)) LogError("%s WriteToFile error %x", kName, hr);
      }
    }
    // p is valid only up to here, so writing and converting come first. The unlock result is kept
    // apart so that it cannot hide an earlier write error.
    const HRESULT unlock = buffer->Unlock();
    buffer->Release();
    sample->Release();
    if (SUCCEEDED(hr) && FAILED(unlock)) {
      LogError("%s Unlock error %x", kName, unlock);
      hr = unlock;
    }
    if (FAILED(hr)) break;
    consumed += n;
    written += out;
    lastN = n;
    // A false return cancels but is not an error: hr stays a success, the converter is still
    // drained and the sizes are filled in, so the target is a valid, shorter WAV file.
    if (ProgressCallback && !ProgressCallback(pProgressUserData, consumed, ui32MaxAudioData)) {
      LogInfo("%s cancelled by a user.", kName);
      break;
    }
    if (consumed >= ui32MaxAudioData) break;
  }
  // The resampler still holds the tail of the audio, which would be missing from the file without
  // this drain. It runs after a normal end, a type change or a cancel, but not after an error.
  if (SUCCEEDED(hr) && pPCMConverter) {
    // Sized for the last input, with a floor of 4096 bytes in case that was tiny or nothing was
    // read.
    const uint32_t capacity = pPCMConverter->CalcOutputSize(std::max<uint32_t>(lastN, 4096));
    converted.resize(capacity);
    // The loop normally ends when a call produces 0 bytes; the bound stops it from running forever
    // if the transform keeps returning data.
    for (int guard = 0; guard < 100000; ++guard) {
      // Has to be reset on each pass, because Convert overwrites it with the bytes produced.
      uint32_t out = capacity;
      if (!pPCMConverter->Convert(nullptr, 0, converted.data(), &out, true)) {
        LogError("%s Convert error", kName);
        hr = E_FAIL;
        break;
      }
      if (out == 0) break;
      hr = WriteToFile(converted.data(), out);
      if (FAILED(hr)) {
        LogError("%s WriteToFile error %x", kName, hr);
        break;
      }
      written += out;
    }
  }
  // Reports equal values so that a progress display ends at its full mark however the loop ended,
  // errors included. The return value is ignored, as nothing is left to cancel.
  if (ProgressCallback) ProgressCallback(pProgressUserData, consumed, consumed);
  if (SUCCEEDED(hr)) {
    // The limit applies to reader bytes, so converting to a higher rate or more channels can still
    // produce more than the 32-bit data size field can hold.
    if (written > 0xFFFFFFFFull) {
      hr = HRESULT_FROM_WIN32(223);  // ERROR_FILE_TOO_LARGE
    } else {
      LogInfo("%s Wrote %d bytes of audio data.", kName, int(uint32_t(written)));
      *pui32DataSize = uint32_t(written);
    }
  }
  LogInfo("%s %x", kName, hr);
  return hr;
}

HRESULT TVeyAudioConverterToWav::FixUpChunkSizes(uint32_t ui32HeaderSize, uint32_t ui32DataSize) {
  // A header is at least 28 bytes, and the RIFF size, which omits the first 8 bytes of the file,
  // must fit in 32 bits. The sum is made in 64 bits so that it cannot wrap before the comparison.
  if (ui32HeaderSize < 28 || uint64_t(ui32HeaderSize) + ui32DataSize > 0xFFFFFFFFull + 8) return E_INVALIDARG;
  uint8_t v[4];
  auto put32 = [&v](uint32_t x) {
    for (int i = 0; i < 4; ++i) v[i] = uint8_t(x >> (8 * i));
  };
  // The data size is the last field of the header, directly before the audio, so its offset
  // follows from the header size whatever the format's length.
  if (!SetFilePointerEx(hTargetFile, ui32HeaderSize - 4, nullptr, FILE_BEGIN)) return LastErrorResult();
  put32(ui32DataSize);
  HRESULT hr = WriteToFile(v, 4);
  if (FAILED(hr)) return hr;
  if (!SetFilePointerEx(hTargetFile, 4, nullptr, FILE_BEGIN)) return LastErrorResult();
  // With a header of 46 and 1000 bytes of data this stores 1038. If the 32-bit sum wraps,
  // subtracting 8 wraps it back, because the check above has ensured that the result fits.
  put32(ui32HeaderSize + ui32DataSize - 8);
  return WriteToFile(v, 4);
}

bool ConvertMediaFileToWav(const char16_t* SourceFile, const char16_t* TargetFile, uint64_t ui64PositionMs,
                           uint64_t& ui64SizeMs, uint32_t ui32Channels, uint32_t ui32SampleSize,
                           uint32_t ui32Frequency, TProgressCallback ProgressCallback, void* pUserData) {
  auto converter = std::make_unique<TVeyAudioConverterToWav>(SourceFile, TargetFile, ui64PositionMs, ui64SizeMs,
                                                             ui32Channels, ui32SampleSize, ui32Frequency,
                                                             ProgressCallback, pUserData);
  const bool result = converter->bReady && converter->Convert();
  // Written back even on failure. If setup stopped before the length was clipped, the caller gets
  // its own value again. The target file is closed when converter is destroyed on return.
  ui64SizeMs = converter->ui64SizeMs;
  return result;
}
