/*
 * Turns H.264 samples into raw frames through one interface with two implementations, a Media
 * Foundation transform and the OpenH264 library. After Init the caller alternates ProcessInput and
 * ProcessOutput: a sample that was not accepted has to be offered again after output has been
 * taken, and a request for more input is a normal answer. Both decoders convert samples to Annex B
 * start codes before passing them on. The real picture format is known only once the decoder has
 * seen the stream, and until then Format.biSizeImage is 0. The static CanUse functions run a
 * temporary decoder over the first samples to find out whether a kind works and what format it
 * gives.
 */
#include "engine/playback/VideoDecoder.h"

#include <cstring>
#include <thread>

#include "engine/QelPlayerBase.h"
#include "foundation/log/LogClient.h"
#include "outside/corvadec/Openh264Decoder.h"
#include "platform/mf/AnnexB.h"
#include "platform/mf/MFApi.h"
#include "platform/mf/MFTypes.h"

namespace {

// Takes the pointer by reference and nulls it, so releasing twice does no harm and later null
// tests see that the object is gone.
template <class T>
void SafeRelease(T*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

// A decoder that neither takes input nor gives output this many times in a row is given up.
constexpr uint32_t kMaxStalledCalls = 64;

// Obtains the media type as an AM_MEDIA_TYPE and copies the BITMAPINFOHEADER out of its format
// block, where it starts at byte 48 or 72 depending on the format type. On success the caller owns
// *ppHeader and frees it with CoTaskMemFree; on failure neither out parameter is written.
HRESULT GetBitmapInfoHeaderFromMFMediaType(IMFMediaType* pType, BITMAPINFOHEADER** ppHeader, uint32_t* pSize) {
  GUID major{};
  if (FAILED(pType->GetMajorType(&major)) || major != MFMediaType_Video) return MF_E_INVALIDMEDIATYPE;
  AM_MEDIA_TYPE* pAM = nullptr;
  HRESULT hr = pType->GetRepresentation(AM_MEDIA_TYPE_REPRESENTATION, reinterpret_cast<void**>(&pAM));
  if (FAILED(hr)) return hr;
  uint32_t offset = 0;
  if (pAM->formattype == FORMAT_VideoInfo)
    offset = 48;
  else if (pAM->formattype == FORMAT_VideoInfo2)
    offset = 72;
  else
    hr = MF_E_INVALIDMEDIATYPE;
  if (SUCCEEDED(hr)) {
    // The first test keeps the unsigned subtraction from wrapping: a block of 40 bytes with offset
    // 48 would otherwise look huge. With offset 48 the smallest block that passes is 88 bytes, 48
    // plus the 40 of the header.
    if (pAM->cbFormat < offset || pAM->cbFormat - offset < sizeof(BITMAPINFOHEADER)) {
      hr = E_UNEXPECTED;
    } else {
      // Covers everything from the header to the end of the block, so the result can be longer
      // than a BITMAPINFOHEADER.
      const uint32_t size = pAM->cbFormat - offset;
      auto* p = static_cast<BITMAPINFOHEADER*>(CoTaskMemAlloc(size));
      if (p == nullptr) {
        hr = E_OUTOFMEMORY;
      } else {
        std::memcpy(p, pAM->pbFormat + offset, size);
        *ppHeader = p;
        *pSize = size;
      }
    }
  }
  // Reached on success and on failure alike, because the representation was allocated by the media
  // type and has to be given back to it.
  pType->FreeRepresentation(AM_MEDIA_TYPE_REPRESENTATION, pAM);
  return hr;
}

// The probe of both decoder kinds: feed the first samples until a frame or a format appears.
template <class TDecoder>
bool ProbeDecoder(TDecoder& dec, const char* fn, const char* inputError, bool nv12,
                  const std::vector<TFirstVideoSample>& samples, uint16_t w, uint16_t h, uint32_t nalLength,
                  const uint8_t* sps, uint32_t spsSize, BITMAPINFOHEADER* pFormat) {
  // Zeroing leaves biSizeImage at 0, which the end of the function takes as the sign that no
  // format was found. Width and height are filled in first because Init copies this header and may
  // size its buffers from it.
  std::memset(pFormat, 0, sizeof *pFormat);
  pFormat->biWidth = w;
  pFormat->biHeight = h;
  if (!dec.Init(nv12, pFormat, nalLength, sps, spsSize)) {
    LogError("%s unable to init the decoder", fn);
    return false;
  }
  if (samples.empty()) {
    LogError("%s biSizeImage is 0", fn);
    return false;
  }
  // Four bytes per pixel is more than a 4:2:0 frame needs: 640 x 480 gives 1228800 bytes here,
  // against 460800 for the frame.
  std::vector<uint8_t> frame(size_t(w) * h * 4);
  size_t index = 0;
  uint32_t stalled = 0;
  bool endSent = false;
  // Goes on after the last sample once the end has been sent, so that a decoder holding frames
  // back can still deliver one.
  while (index < samples.size() || endSent) {
    bool taken = false;
    if (index < samples.size()) {
      const auto& s = samples[index];
      // The index moves on only when a sample was taken, so a refused sample is offered again
      // after the output call below has had a chance to make room.
      TVideoDecoderInputResults in = dec.ProcessInput(s.pData.get(), s.ui32Size, s.ui64Time);
      if (in == VIDEO_DECODER_INPUT_ERROR) {
        LogError("%s %s", fn, inputError);
        return false;
      }
      taken = in == VIDEO_DECODER_INPUT_OK;
      // This holds once only, because the index moves past the last sample in the same round; the
      // end of the stream is therefore not sent twice.
      if (taken && index + 1 == samples.size()) {
        LogInfo("%s all samples have been read, send End Of Stream", fn);
        dec.EndOfInputStream();
        endSent = true;
      }
    }
    uint32_t written = 0;
    uint64_t t = 0;
    TVideoDecoderOutputResults out = dec.ProcessOutput(frame.data(), uint32_t(frame.size()), &written, &t);
    // A format change is as good as a frame here, since the probe wants the format and throws the
    // picture away.
    if (out == VIDEO_DECODER_OUTPUT_OK || out == VIDEO_DECODER_OUTPUT_STREAM_CHANGE) {
      *pFormat = dec.OutputFormat();
      LogInfo(out == VIDEO_DECODER_OUTPUT_OK ? "%s VIDEO_DECODER_OUTPUT_OK" : "%s VIDEO_DECODER_OUTPUT_STREAM_CHANGE",
              fn);
      break;
    }
    LogInfo(out == VIDEO_DECODER_OUTPUT_NEED_MORE_INPUT ? "%s VIDEO_DECODER_OUTPUT_NEED_MORE_INPUT" : "%s other", fn);
    // Taken input counts as progress even without output, as a decoder may need several samples
    // before its first frame. Only rounds in a row without taken input add up, and the 64th ends
    // the loop. An output error does not end the probe by itself; it is logged as other and
    // counted in the same way.
    if (taken) {
      ++index;
      stalled = 0;
    } else if (++stalled >= kMaxStalledCalls) {
      // Draining after the end, or a decoder that refuses input and gives nothing: give up.
      break;
    }
    if (endSent && index >= samples.size() && !taken) std::this_thread::yield();
  }
  // The one test for success after the loop, whichever way it ended. It also catches a format
  // change whose new format could not be read.
  if (pFormat->biSizeImage == 0) {
    LogError("%s biSizeImage is 0", fn);
    return false;
  }
  return true;
}

}  // namespace

// ---- base

bool TUniVideoDecoder::Init(bool nv12, const BITMAPINFOHEADER* pFormat, uint32_t nal, const uint8_t* sps,
                            uint32_t spsSize) {
  bNV12 = nv12;
  Format = *pFormat;
  ui32NALLengthSize = nal;
  // Keeps the pointer and not the bytes, so the parameter sets must stay valid for as long as the
  // decoder reads them.
  pSPSPPS = sps;
  ui32SPSPPSSize = spsSize;
  return true;
}

// The base versions accept any input and report success without touching the frame, the size or
// the time; a real decoder has to override both.
TVideoDecoderInputResults TUniVideoDecoder::ProcessInput(const uint8_t*, uint32_t, uint64_t) {
  return VIDEO_DECODER_INPUT_OK;
}

TVideoDecoderOutputResults TUniVideoDecoder::ProcessOutput(uint8_t*, uint32_t, uint32_t*, uint64_t*) {
  return VIDEO_DECODER_OUTPUT_OK;
}

// A kind other than these two gives null, which the caller has to check.
std::unique_ptr<TUniVideoDecoder> CreateVideoDecoder(uint32_t kind) {
  if (kind == uint32_t(TQelVideoDecoders::MSMF)) return std::make_unique<TMSMFVideoDecoder>();
  if (kind == uint32_t(TQelVideoDecoders::OPENH264)) return std::make_unique<TOpenH264VideoDecoder>();
  return nullptr;
}

// ---- Media Foundation decoder

TMSMFVideoDecoder::~TMSMFVideoDecoder() { Done(); }

// Builds the transform in the order Media Foundation asks for: input type, output type, buffers,
// then the streaming messages. A step that fails returns at once and leaves what was made so far
// to Done, which the destructor runs. COM must be initialized on the calling thread.
bool TMSMFVideoDecoder::Init(bool nv12, const BITMAPINFOHEADER* pFormat, uint32_t nal, const uint8_t* sps,
                             uint32_t spsSize) {
  static const char* fn = "TMSMFVideoDecoder::Init";
  TUniVideoDecoder::Init(nv12, pFormat, nal, sps, spsSize);
  HRESULT hr = CoCreateInstance(CLSID_CMSH264DecoderMFT, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                reinterpret_cast<void**>(&pMFTransform));
  if (FAILED(hr)) {
    LogError("%s unable to create MFT decoder %x", fn, hr);
    return false;
  }
  LogInfo("%s MFT decoder has been created.", fn);
  ICodecAPI* pCodec = nullptr;
  // The thread count is only a tuning matter, so a transform without ICodecAPI, or one that
  // refuses the value, is logged and used all the same.
  if (FAILED(hr = pMFTransform->QueryInterface(IID_ICodecAPI, reinterpret_cast<void**>(&pCodec)))) {
    LogInfo("%s QueryInterface ICodecAPI error %x", fn, hr);
  } else {
    uint32_t threads = std::thread::hardware_concurrency();
    LogInfo("%s %d hardware thread contexts available", fn, int(threads));
    // hardware_concurrency may return 0 when the number is not known; 4 threads are asked for
    // then.
    if (threads == 0) threads = 4;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = threads;
    if (FAILED(hr = pCodec->SetValue(&CODECAPI_AVDecNumWorkerThreads, &v)))
      LogInfo("%s SetValue CODECAPI_AVDecNumWorkerThreads error %x", fn, hr);
    pCodec->Release();
  }
  if (FAILED(hr = MFCreateMediaType(&pMFTypeInput))) {
    LogError("%s unable to create pMFTypeInput %x", fn, hr);
    return false;
  }
  if (FAILED(hr = pMFTypeInput->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video))) {
    LogError("%s unable to set MF_MT_MAJOR_TYPE %x", fn, hr);
    return false;
  }
  if (FAILED(hr = pMFTypeInput->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264))) {
    LogError("%s unable to set MF_MT_SUBTYPE %x", fn, hr);
    return false;
  }
  if (FAILED(hr = pMFTypeInput->SetUINT32(MF_MT_INTERLACE_MODE, 7))) {
    LogError("%s unable to set MF_MT_INTERLACE_MODE %x", fn, hr);
    return false;
  }
  // Kept in a member because SetDecoderOutputType looks for it again after each format change.
  OutputSubtype = bNV12 ? MFVideoFormat_NV12 : MFVideoFormat_YV12;
  // The input type has to be set before the output type, as the decoder derives the output types
  // it offers from it.
  if (FAILED(hr = pMFTransform->SetInputType(0, pMFTypeInput, 0))) {
    LogError("%s error SetInputType %x", fn, hr);
    return false;
  }
  if (!SetDecoderOutputType()) {
    LogError("%s error SetDecoderOutputType", fn);
    return false;
  }
  // One sample with one buffer is made here and used for every output call, so a frame must be
  // copied out before the next call.
  if (FAILED(hr = MFCreateSample(&pMFOutputSample))) {
    LogError("%s unable to create output sample %x", fn, hr);
    return false;
  }
  // Calculated in 64 bits so that large sizes do not wrap: 1920 x 1080 gives 8294400. A negative
  // height turns into a huge unsigned number and fails the limit below.
  const uint64_t outSize = uint64_t(uint32_t(Format.biWidth)) * uint32_t(Format.biHeight) * 4;
  if (outSize == 0 || outSize > 0x7FFFFFFFu || FAILED(hr = MFCreateMemoryBuffer(DWORD(outSize), &pMFOutputBuffer))) {
    LogError("%s unable to create output buffer %x", fn, hr);
    return false;
  }
  if (FAILED(hr = pMFOutputSample->AddBuffer(pMFOutputBuffer))) {
    LogError("%s AddBuffer error %x", fn, hr);
    return false;
  }
  // Failures of the two start messages are logged but do not fail Init.
  if (FAILED(hr = pMFTransform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0)))
    LogError("%s ProcessMessage MFT_MESSAGE_NOTIFY_START_OF_STREAM error %x", fn, hr);
  if (FAILED(hr = pMFTransform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0)))
    LogError("%s ProcessMessage MFT_MESSAGE_NOTIFY_BEGIN_STREAMING error %x", fn, hr);
  if (pSPSPPS != nullptr && ui32SPSPPSSize != 0) {
    // The parameter sets go in ahead of the first sample, with time 0 and a NAL length of 0, where
    // movie samples use ui32NALLengthSize. A failure here does not fail Init either.
    IMFSample* s = CreateInputSample(pSPSPPS, ui32SPSPPSSize, 0, 0);
    if (s == nullptr) {
      LogError("%s unable to create an input sample", fn);
    } else {
      pMFTransform->ProcessInput(0, s, 0);
      s->Release();
    }
  }
  return true;
}

// Goes through the output types the transform offers and sets the first one with the wanted
// subtype that it accepts. The list has no known length: the failing call past its end is what
// ends the loop with false.
bool TMSMFVideoDecoder::SetDecoderOutputType() {
  static const char* fn = "TMSMFVideoDecoder::SetDecoderOutputType";
  for (DWORD i = 0;; ++i) {
    IMFMediaType* t = nullptr;
    if (FAILED(pMFTransform->GetOutputAvailableType(0, i, &t))) return false;
    GUID sub{};
    bool done = false;
    if (SUCCEEDED(t->GetGUID(MF_MT_SUBTYPE, &sub)) && sub == OutputSubtype) {
      HRESULT hr = pMFTransform->SetOutputType(0, t, 0);
      if (SUCCEEDED(hr))
        done = true;
      else
        LogError("%s unable to set ouytput type %x", fn, hr);
    }
    // Every enumerated type carries a reference of its own, so it is released before either
    // leaving or trying the next.
    t->Release();
    if (done) return true;
  }
}

// Wraps one block of data, converted to Annex B, in a new Media Foundation sample. The caller owns
// the returned reference and must release it; null means that some step failed and was logged.
IMFSample* TMSMFVideoDecoder::CreateInputSample(const uint8_t* p, uint32_t size, uint64_t t, uint32_t nal) {
  static const char* fn = "TMSMFVideoDecoder::CreateInputSample";
  IMFSample* s = nullptr;
  IMFMediaBuffer* b = nullptr;
  HRESULT hr;
  // Sized exactly: short length fields grow the data, so sample size + 128 is not always enough.
  const uint32_t need = AnnexBConvertedSize(p, size, nal);
  BYTE* data = nullptr;
  DWORD maxLen = 0, cur = 0;
  bool ok = false;
  if (FAILED(hr = MFCreateSample(&s))) {
    LogError("%s MFCreateSample error %x", fn, hr);
  } else if (FAILED(hr = MFCreateMemoryBuffer(need == 0 ? 1 : need, &b))) {
    LogError("%s MFCreateMemoryBuffer error %x", fn, hr);
  } else if (FAILED(hr = b->Lock(&data, &maxLen, &cur))) {
    LogError("%s Lock error %x", fn, hr);
  } else {
    const uint32_t n = ConvertToAnnexB(p, size, nal, data, maxLen);
    if (FAILED(hr = b->Unlock())) {
      LogError("%s Unlock error %x", fn, hr);
    } else if (FAILED(hr = b->SetCurrentLength(n))) {
      LogError("%s SetCurrentLength error %x", fn, hr);
    } else if (FAILED(hr = s->AddBuffer(b))) {
      LogError("%s AddBuffer error %x", fn, hr);
    } else if (FAILED(hr = s->SetSampleTime(LONGLONG(t)))) {
      LogError("%s SetSampleTime error %x", fn, hr);
    } else {
      ok = true;
    }
  }
  // AddBuffer gave the sample its own reference, so the local one is released on success as well.
  // The sample itself is dropped only on failure, which also turns the return value into null.
  SafeRelease(b);
  if (!ok) SafeRelease(s);
  return s;
}

TVideoDecoderInputResults TMSMFVideoDecoder::ProcessInput(const uint8_t* p, uint32_t size, uint64_t t) {
  static const char* fn = "TMSMFVideoDecoder::ProcessInput";
  if (pMFTransform == nullptr) return VIDEO_DECODER_INPUT_ERROR;
  IMFSample* s = CreateInputSample(p, size, t, ui32NALLengthSize);
  if (s == nullptr) {
    LogError("%s unable to create an input sample", fn);
    return VIDEO_DECODER_INPUT_ERROR;
  }
  HRESULT hr = pMFTransform->ProcessInput(0, s, 0);
  // The transform takes its own reference if it keeps the sample, so ours can go whatever the
  // result.
  s->Release();
  if (SUCCEEDED(hr)) return VIDEO_DECODER_INPUT_OK;
  // Not a failure: the transform has output waiting. The caller takes it with ProcessOutput and
  // offers the same data again.
  if (hr == MF_E_NOTACCEPTING) return VIDEO_DECODER_INPUT_NOT_ACCEPTED;
  LogError("%s error in ProcessInput %x", fn, hr);
  return VIDEO_DECODER_INPUT_ERROR;
}

// Fills Format from the current output type. A biSizeImage other than 0 means it has been read
// already, which makes the call for each frame cheap.
HRESULT TMSMFVideoDecoder::ReadSampleFormat() {
  static const char* fn = "TMSMFVideoDecoder::ReadSampleFormat";
  if (Format.biSizeImage != 0) return S_OK;
  IMFMediaType* t = nullptr;
  HRESULT hr = pMFTransform->GetOutputCurrentType(0, &t);
  if (FAILED(hr)) {
    LogError("%s GetOutputCurrentType error %x", fn, hr);
    return hr;
  }
  BITMAPINFOHEADER* h = nullptr;
  uint32_t size = 0;
  hr = GetBitmapInfoHeaderFromMFMediaType(t, &h, &size);
  t->Release();
  if (FAILED(hr)) {
    LogError("%s GetBitmapInfoHeaderFromMFMediaType error %x", fn, hr);
    return hr;
  }
  // Only the fixed header is kept, even if the returned block is longer; the block is then freed
  // here, as this function owns it.
  std::memcpy(&Format, h, sizeof(BITMAPINFOHEADER));
  CoTaskMemFree(h);
  return S_OK;
}

// Asks the transform for one frame, delivered into the shared output sample, and copies it to
// pFrame. A format change and a need for more input are ordinary answers that come without a
// picture.
TVideoDecoderOutputResults TMSMFVideoDecoder::ProcessOutput(uint8_t* pFrame, uint32_t capacity, uint32_t* pWritten,
                                                            uint64_t* pTime) {
  static const char* fn = "TMSMFVideoDecoder::ProcessOutput";
  if (pMFTransform == nullptr) return VIDEO_DECODER_OUTPUT_ERROR;
  const DWORD t0 = GetTickCount();
  LogInfoV("%s 1 %d", fn, int(t0));
  MFT_OUTPUT_DATA_BUFFER out{};
  out.pSample = pMFOutputSample;
  DWORD status = 0;
  HRESULT hr = pMFTransform->ProcessOutput(0, 1, &out, &status);
  LogInfoV("%s after ProcessOutput %d", fn, int(GetTickCount() - t0));
  // Events handed back by the transform belong to the caller, even when the call itself failed.
  if (out.pEvents != nullptr) out.pEvents->Release();
  if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
    LogInfo("%s found format", fn);
    // The transform gives no frames after a format change until an output type has been chosen
    // again. No picture was written, so the caller has to call once more.
    if (!SetDecoderOutputType()) {
      LogError("%s error SetDecoderOutputType", fn);
      return VIDEO_DECODER_OUTPUT_ERROR;
    }
    LogInfo("%s VIDEO_DECODER_OUTPUT_STREAM_CHANGE", fn);
    // Only logged, because biSizeImage is then still 0 and the next frame tries to read the format
    // again.
    if (FAILED(hr = ReadSampleFormat())) LogError("%s ReadSampleFormat error %x", fn, hr);
    return VIDEO_DECODER_OUTPUT_STREAM_CHANGE;
  }
  if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return VIDEO_DECODER_OUTPUT_NEED_MORE_INPUT;
  if (FAILED(hr)) {
    LogError("%s unexpected error during ProcessOutput %x", fn, hr);
    return VIDEO_DECODER_OUTPUT_ERROR;
  }
  if (FAILED(hr = ReadSampleFormat())) {
    LogError("%s ReadSampleFormat error %x", fn, hr);
    return VIDEO_DECODER_OUTPUT_ERROR;
  }
  DWORD total = 0;
  if (FAILED(hr = pMFOutputSample->GetTotalLength(&total))) {
    LogError("%s GetTotalLength error %x", fn, hr);
    return VIDEO_DECODER_OUTPUT_ERROR;
  }
  BYTE* data = nullptr;
  DWORD maxLen = 0, cur = 0;
  if (FAILED(hr = pMFOutputBuffer->Lock(&data, &maxLen, &cur))) {
    LogError("%s pMFOutputBuffer->Lock error %x", fn, hr);
    return VIDEO_DECODER_OUTPUT_ERROR;
  }
  // Never writes beyond the caller's buffer: a frame of 3110400 bytes with a capacity of 3000000
  // is cut to 3000000, and *pWritten reports that number.
  const uint32_t n = cur < capacity ? cur : capacity;
  std::memcpy(pFrame, data, n);
  if (pWritten) *pWritten = n;
  pMFOutputBuffer->Unlock();
  // Marks the shared buffer as empty again before the transform writes the next frame into it.
  pMFOutputBuffer->SetCurrentLength(0);
  LONGLONG st = 0;
  // H.264 may store pictures in another order than they are shown, so a caller should match a
  // frame to its sample by this time and not by the order of input.
  pMFOutputSample->GetSampleTime(&st);
  if (pTime) *pTime = uint64_t(st);
  LogInfoV("%s VIDEO_DECODER_OUTPUT_OK sample_time %I64d", fn, int64_t(st));
  return VIDEO_DECODER_OUTPUT_OK;
}

// First tells the transform that no more input follows, then has it work off what it holds. The
// remaining frames are fetched with ProcessOutput until it asks for more input.
void TMSMFVideoDecoder::EndOfInputStream() {
  static const char* fn = "TMSMFVideoDecoder::EndOfInputStream";
  if (pMFTransform == nullptr) return;
  HRESULT hr;
  if (FAILED(hr = pMFTransform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0)))
    LogError("%s ProcessMessage MFT_MESSAGE_NOTIFY_END_OF_STREAM error %x", fn, hr);
  if (FAILED(hr = pMFTransform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0)))
    LogError("%s ProcessMessage MFT_MESSAGE_COMMAND_DRAIN error %x", fn, hr);
}

void TMSMFVideoDecoder::Reset() {
  if (pMFTransform == nullptr) return;
  // Flushing discards queued input and frames not yet fetched, so nothing from before a jump comes
  // out after it. The media types stay set and Init is not needed again.
  HRESULT hr = pMFTransform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
  if (FAILED(hr)) LogError("%s ProcessMessage MFT_MESSAGE_COMMAND_FLUSH error %x", "TMSMFVideoDecoder::Reset", hr);
}

// May run more than once, since SafeRelease nulls each pointer. Afterwards ProcessInput and
// ProcessOutput report an error because the transform is null.
void TMSMFVideoDecoder::Done() {
  SafeRelease(pMFOutputBuffer);
  SafeRelease(pMFOutputSample);
  SafeRelease(pMFInputSample);
  SafeRelease(pMFTransform);
  SafeRelease(pMFTypeInput);
}

bool TMSMFVideoDecoder::CanUse(bool nv12, const std::vector<TFirstVideoSample>& samples, uint16_t w, uint16_t h,
                               uint32_t nal, const uint8_t* sps, uint32_t spsSize, BITMAPINFOHEADER* pFormat) {
  // A local decoder, so the probe leaves nothing behind: its destructor releases the transform on
  // every way out. What was learned comes back through pFormat.
  TMSMFVideoDecoder dec;
  return ProbeDecoder(dec, "TMSMFVideoDecoder::CanUse", "error in pMSMFVideoDecoder->ProcessInput", nv12, samples, w,
                      h, nal, sps, spsSize, pFormat);
}

// ---- OpenH264 decoder

TOpenH264VideoDecoder::TOpenH264VideoDecoder() : pDecoder(std::make_unique<TOpenh264Decoder>()) {}

// Defined here, where TOpenh264Decoder is a complete type, as unique_ptr needs that to delete it.
TOpenH264VideoDecoder::~TOpenH264VideoDecoder() = default;

// Tested at the start of Init, ProcessInput and ProcessOutput, so an unavailable library leads to
// a logged error there and not to a call into it.
bool TOpenH264VideoDecoder::Usable() { return pDecoder != nullptr && pDecoder->CanUse(); }

bool TOpenH264VideoDecoder::Init(bool nv12, const BITMAPINFOHEADER* pFormat, uint32_t nal, const uint8_t* sps,
                                 uint32_t spsSize) {
  if (!Usable()) {
    LogError("%s unable to use", "TOpenH264VideoDecoder::Init");
    return false;
  }
  TUniVideoDecoder::Init(nv12, pFormat, nal, sps, spsSize);
  // MP4 files often carry the parameter sets only in the track configuration: hand them over
  // first, or the library cannot decode the first key frame.
  if (pSPSPPS != nullptr && ui32SPSPPSSize != 0) pDecoder->ProcessInput(pSPSPPS, ui32SPSPPSSize, 0);
  return true;
}

TVideoDecoderInputResults TOpenH264VideoDecoder::ProcessInput(const uint8_t* p, uint32_t size, uint64_t t) {
  if (!Usable()) {
    LogError("%s unable to use", "TOpenH264VideoDecoder::ProcessInput");
    return VIDEO_DECODER_INPUT_ERROR;
  }
  const uint32_t need = AnnexBConvertedSize(p, size, ui32NALLengthSize);
  // The buffer only grows, which saves an allocation per sample: after one of 5000 bytes, a sample
  // of 1200 leaves it at 5000. That is why the converted length n is passed on and not the size of
  // the vector.
  if (Converted.size() < need) Converted.resize(need);
  const uint32_t n = ConvertToAnnexB(p, size, ui32NALLengthSize, Converted.data(), uint32_t(Converted.size()));
  // Any result other than these two, including values not known here, becomes an error.
  switch (pDecoder->ProcessInput(Converted.data(), n, t)) {
    case OPENH264_DECODER_INPUT_OK: return VIDEO_DECODER_INPUT_OK;
    case OPENH264_DECODER_INPUT_NOT_ACCEPTED: return VIDEO_DECODER_INPUT_NOT_ACCEPTED;
    default: return VIDEO_DECODER_INPUT_ERROR;
  }
}

TVideoDecoderOutputResults TOpenH264VideoDecoder::ProcessOutput(uint8_t* pFrame, uint32_t capacity,
                                                                uint32_t* pWritten, uint64_t* pTime) {
  if (!Usable()) {
    LogError("%s unable to use", "TOpenH264VideoDecoder::ProcessOutput");
    return VIDEO_DECODER_OUTPUT_ERROR;
  }
  const uint32_t r = pDecoder->ProcessOutput(pFrame, capacity, pWritten, pTime);
  if (r == OPENH264_DECODER_OUTPUT_OK) {
    const uint32_t w = pDecoder->GetWidth(), h = pDecoder->GetHeight();
    // Rebuilt for each frame, so Format follows the size the library reports. The frame is
    // labelled YV12 whatever bNV12 says.
    std::memset(&Format, 0, sizeof Format);
    Format.biSize = 40;
    Format.biWidth = LONG(w);
    Format.biHeight = LONG(h);
    Format.biBitCount = 32;
    // The library writes Y, V, U: the frames are labelled by the order every consumer reads.
    Format.biCompression = QelMakeFourCC('Y', 'V', '1', '2');
    // One full plane and two at half width and half height: 1920 x 1080 gives 2073600 + 2 x 518400
    // = 3110400 bytes. Odd sizes round the halves down.
    Format.biSizeImage = w * h + 2 * (w / 2) * (h / 2);
    return VIDEO_DECODER_OUTPUT_OK;
  }
  // Results up to 3 are cast directly, which relies on both enumerations using the same numbers;
  // changing either one means changing this line.
  if (r <= 3) return TVideoDecoderOutputResults(r);
  return VIDEO_DECODER_OUTPUT_ERROR;
}

void TOpenH264VideoDecoder::EndOfInputStream() {
  LogInfo("%s", "TOpenH264VideoDecoder::EndOfInputStream");
  LogInfo("%s exit", "TOpenH264VideoDecoder::EndOfInputStream");
}

void TOpenH264VideoDecoder::Reset() {
  LogInfo("%s", "TOpenH264VideoDecoder::Reset");
  LogInfo("%s exit", "TOpenH264VideoDecoder::Reset");
}

bool TOpenH264VideoDecoder::CanUse(bool nv12, const std::vector<TFirstVideoSample>& samples, uint16_t w, uint16_t h,
                                   uint32_t nal, const uint8_t* sps, uint32_t spsSize, BITMAPINFOHEADER* pFormat) {
  TOpenH264VideoDecoder dec;
  // Asked before the probe, so that an unavailable library gets its own message in the log and no
  // sample is tried.
  if (!dec.Usable()) {
    LogError("%s unable to use TOpenH264VideoDecoder", "TOpenH264VideoDecoder::CanUse");
    return false;
  }
  return ProbeDecoder(dec, "TOpenH264VideoDecoder::CanUse", "error in pOpenH264VideoDecoder->ProcessInput", nv12,
                      samples, w, h, nal, sps, spsSize, pFormat);
}
