// The H.264 decoder transform over libavcodec's h264 decoder.
//
// What callers rely on: the input sample time comes back with its picture (reordering
// included); input is refused (MF_E_NOTACCEPTING) while output is waiting; the first picture
// size is announced by MF_E_TRANSFORM_STREAM_CHANGE before any frame, and the frame that
// follows is not lost; drain after end of stream empties the decoder (repeating it is
// harmless); flush drops everything and input is taken again at once. Frames are packed
// planar 4:2:0 (chroma planes (w/2) x (h/2)) in the output subtype's plane order.
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "foundation/log/LogClient.h"
#include "platform/mf/MFObjects.h"
#include "platform/mf/MFTransforms.h"

namespace qelmf {
namespace {

// GetOutputAvailableType offers the subtypes in this order, so NV12 comes first to a caller that
// takes index 0.
const GUID* const kOutputSubtypes[] = {&MFVideoFormat_NV12, &MFVideoFormat_YV12, &MFVideoFormat_IYUV,
                                       &MFVideoFormat_I420};
constexpr int kMaxThreads = 16;  // libavcodec's own ceiling for frame threads

// True when the Annex-B bytes hold a coded slice (NAL types 1 to 5).
bool HasPicture(const std::vector<uint8_t>& b) {
  // Looks for the 3-byte start code, which is also the tail of the 4-byte one. The bound keeps the
  // unit header byte at i + 3 inside the buffer.
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // The low five bits hold the unit type: 0x65 gives 5, a slice, while 0x67 gives 7, a
      // parameter set, and the search goes on.
      const int type = b[i + 3] & 0x1F;
      if (type >= 1 && type <= 5) return true;
      // Together with the loop's own step this moves past the three start code bytes to the unit
      // header.
      i += 2;
    }
  }
  return false;
}

bool IsOutputSubtype(const GUID& g) {
  for (auto* s : kOutputSubtypes)
    if (*s == g) return true;
  return false;
}

// ProcessInput turns a sample into a packet and sends it, CollectFrames queues the finished
// pictures in frames_, and ProcessOutput writes the front one into the caller's sample. Two sizes
// steer the exchange: streamW_ x streamH_ is what the stream holds, outW_ x outH_ is what the
// caller agreed to through SetOutputType. While they differ, input is refused and no frame is
// handed out. The codec is opened on the first need, not at construction.
class TH264Decoder final : public IMFTransform, public ICodecAPI {
 public:
  TH264Decoder() : attrs_(NewAttributes()) {}
  ~TH264Decoder() override {
    CloseCodec();
    SafeRelease(&inType_);
    SafeRelease(&outType_);
    SafeRelease(&attrs_);
  }

  // ---- IUnknown (shared by both interfaces)
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // The class inherits IUnknown twice, once through each interface. IID_IUnknown is answered
    // with the IMFTransform side each time, because COM compares these pointers to tell whether
    // two interfaces belong to one object.
    if (riid == IID_IUnknown || riid == IID_IMFTransform) {
      *ppv = static_cast<IMFTransform*>(this);
    } else if (riid == IID_ICodecAPI) {
      *ppv = static_cast<ICodecAPI*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    refs_.DoAddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.DoAddRef(); }
  ULONG Release() override {
    // The count lives in a local variable, so it can still be returned after the object has
    // deleted itself.
    ULONG left;
    if (refs_.DoRelease(&left)) delete this;
    return left;
  }

  // ---- IMFTransform
  HRESULT GetStreamLimits(DWORD* a, DWORD* b, DWORD* c, DWORD* d) override {
    if (!a || !b || !c || !d) return E_POINTER;
    *a = *b = *c = *d = 1;
    return S_OK;
  }
  HRESULT GetStreamCount(DWORD* in, DWORD* out) override {
    if (!in || !out) return E_POINTER;
    *in = *out = 1;
    return S_OK;
  }
  HRESULT GetInputStreamInfo(DWORD id, MFT_INPUT_STREAM_INFO* info) override {
    if (!info) return E_POINTER;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    *info = MFT_INPUT_STREAM_INFO{0, MFT_INPUT_STREAM_WHOLE_SAMPLES | MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER, 0, 0, 0};
    return S_OK;
  }
  HRESULT GetOutputStreamInfo(DWORD id, MFT_OUTPUT_STREAM_INFO* info) override {
    if (!info) return E_POINTER;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::recursive_mutex> lock(m_);
    info->dwFlags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                    MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE;
    // The size is 0 until an output type with a known picture size is set, and again after a
    // stream change is reported, so callers need to ask again once they have set the new type.
    info->cbSize = outW_ ? PackedFrameSize(outW_, outH_) : 0;
    info->cbAlignment = 0;
    return S_OK;
  }
  HRESULT GetAttributes(IMFAttributes** pp) override {
    if (!pp) return E_POINTER;
    *pp = attrs_;
    // The caller gets the live store, not a copy: MF_LOW_LATENCY set on it is read when OpenCodec
    // runs, and has no effect on a codec that is already open.
    attrs_->AddRef();
    return S_OK;
  }
  HRESULT GetInputAvailableType(DWORD id, DWORD index, IMFMediaType** pp) override {
    if (!pp) return E_POINTER;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (index > 0) return MF_E_NO_MORE_TYPES;
    IMFMediaType* t = NewMediaType();
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    *pp = t;
    return S_OK;
  }
  HRESULT GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::recursive_mutex> lock(m_);
    // Offered types take their frame rate and, where known, picture size from the input side, so
    // the input type has to come first.
    if (!inType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (index >= std::size(kOutputSubtypes)) return MF_E_NO_MORE_TYPES;
    *pp = MakeOutputType(*kOutputSubtypes[index]);
    return S_OK;
  }
  HRESULT SetInputType(DWORD id, IMFMediaType* type, DWORD flags) override {
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::recursive_mutex> lock(m_);
    if (type) {
      GUID major{}, sub{};
      if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video ||
          FAILED(type->GetGUID(MF_MT_SUBTYPE, &sub)) || sub != MFVideoFormat_H264)
        return MF_E_INVALIDMEDIATYPE;
    }
    // A test ends here, before anything is changed: the running codec, the queued frames and both
    // current types stay as they are.
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    // A new input type starts a new stream.
    CloseCodec();
    SafeRelease(&inType_);
    SafeRelease(&outType_);
    outW_ = outH_ = streamW_ = streamH_ = 0;
    changeAnnounced_ = false;
    // Null clears the input type. ProcessInput and ProcessOutput then answer
    // MF_E_TRANSFORM_TYPE_NOT_SET until a new one is set.
    if (!type) return S_OK;
    inType_ = NewMediaType();
    type->CopyAllItems(inType_);
    UINT32 w = 0, h = 0;
    // The frame size is optional. When given, the output type can be agreed on before any data
    // arrives; otherwise the size stays 0 until the parser or the first picture supplies it.
    if (SUCCEEDED(MFGetAttributeSize(inType_, MF_MT_FRAME_SIZE, &w, &h)) && w > 0 && h > 0) {
      streamW_ = w;
      streamH_ = h;
    }
    return S_OK;
  }
  HRESULT SetOutputType(DWORD id, IMFMediaType* type, DWORD flags) override {
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::recursive_mutex> lock(m_);
    if (!inType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (!type) {
      if (!(flags & MFT_SET_TYPE_TEST_ONLY)) {
        SafeRelease(&outType_);
        // With the agreed size back at 0, a known stream size counts as a pending change, which
        // holds back input and frames until a new type is set.
        outW_ = outH_ = 0;
      }
      return S_OK;
    }
    GUID major{}, sub{};
    if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video ||
        FAILED(type->GetGUID(MF_MT_SUBTYPE, &sub)) || !IsOutputSubtype(sub))
      return MF_E_INVALIDMEDIATYPE;
    UINT32 w = 0, h = 0;
    // A size is compared only when the type names one and the stream size is known. Nothing is
    // scaled here, so a different size cannot be served.
    if (SUCCEEDED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h)) && streamW_ && (w != streamW_ || h != streamH_))
      return MF_E_INVALIDMEDIATYPE;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    SafeRelease(&outType_);
    // Only the subtype is taken from the caller's type; the remaining attributes are rebuilt from
    // what is known of the stream.
    outType_ = MakeOutputType(sub);
    changeAnnounced_ = false;
    // Copying the stream size is what ends a pending stream change. If the size is still unknown,
    // 0 x 0 is stored, and the change is reported once the size is learned.
    outW_ = streamW_;
    outH_ = streamH_;
    return S_OK;
  }
  HRESULT GetInputCurrentType(DWORD id, IMFMediaType** pp) override {
    if (!pp) return E_POINTER;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::recursive_mutex> lock(m_);
    return CopyType(inType_, pp);
  }
  HRESULT GetOutputCurrentType(DWORD id, IMFMediaType** pp) override {
    if (!pp) return E_POINTER;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::recursive_mutex> lock(m_);
    return CopyType(outType_, pp);
  }
  // Uses the same three conditions on which ProcessInput answers MF_E_NOTACCEPTING; keep the two
  // in step.
  HRESULT GetInputStatus(DWORD id, DWORD* flags) override {
    if (!flags) return E_POINTER;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::recursive_mutex> lock(m_);
    *flags = (state_ != EState::Draining && frames_.empty() && !NeedStreamChange()) ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
    return S_OK;
  }
  // Looks at the queue only. Pictures still inside the decoder are not counted, so 0 does not mean
  // that ProcessOutput has nothing to give.
  HRESULT GetOutputStatus(DWORD* flags) override {
    if (!flags) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_);
    *flags = frames_.empty() ? 0 : MFT_OUTPUT_STATUS_SAMPLE_READY;
    return S_OK;
  }
  HRESULT ProcessMessage(MFT_MESSAGE_TYPE msg, ULONG_PTR) override {
    std::lock_guard<std::recursive_mutex> lock(m_);
    switch (msg) {
      case MFT_MESSAGE_COMMAND_FLUSH:
        Flush();
        return S_OK;
      case MFT_MESSAGE_COMMAND_DRAIN:
        return Drain();
      case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        // Opening here spares the first ProcessInput the start-up cost and fixes the threading
        // settings from this point. Without an input type the message succeeds and opens nothing.
        if (inType_ && !OpenCodec()) return E_FAIL;
        return S_OK;
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
      // Neither message drains: the pictures still in the decoder are asked for with
      // MFT_MESSAGE_COMMAND_DRAIN.
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
        return S_OK;
      case MFT_MESSAGE_SET_D3D_MANAGER:
        return E_NOTIMPL;
    }
    return S_OK;
  }
  HRESULT ProcessInput(DWORD id, IMFSample* sample, DWORD) override;
  HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* out, DWORD* status) override;

  // ---- ICodecAPI
  HRESULT IsSupported(const GUID* api) override {
    if (!api) return E_POINTER;
    return (*api == CODECAPI_AVDecNumWorkerThreads || *api == CODECAPI_AVLowLatencyMode) ? S_OK : E_NOTIMPL;
  }
  HRESULT GetValue(const GUID* api, VARIANT* v) override {
    if (!api || !v) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_);
    PropVariantInit(v);
    v->vt = VT_UI4;
    if (*api == CODECAPI_AVDecNumWorkerThreads) {
      // Reports the setting, not the number of threads in use: 0 stands for the automatic choice
      // made in OpenCodec.
      v->ulVal = threads_;
    } else if (*api == CODECAPI_AVLowLatencyMode) {
      v->ulVal = lowLatency_ ? 1 : 0;
    } else {
      v->vt = VT_EMPTY;
      return E_NOTIMPL;
    }
    return S_OK;
  }
  HRESULT SetValue(const GUID* api, VARIANT* v) override {
    if (!api || !v) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_);
    uint32_t value = 0;
    if (v->vt == VT_UI4 || v->vt == VT_I4)
      value = v->ulVal;
    else if (v->vt == VT_BOOL)
      value = v->boolVal ? 1 : 0;
    else
      return E_INVALIDARG;
    // An unknown key is turned down before the check for a running decoder, so it gives E_NOTIMPL
    // at any time.
    if (*api != CODECAPI_AVDecNumWorkerThreads && *api != CODECAPI_AVLowLatencyMode) return E_NOTIMPL;
    if (ctx_) return MF_E_INVALIDREQUEST;  // threading is fixed once the decoder runs
    if (*api == CODECAPI_AVDecNumWorkerThreads) {
      // The value was read through the unsigned member, so -1 would be stored as 4294967295.
      if (v->vt == VT_I4 && v->lVal < 0) return E_INVALIDARG;
      threads_ = value;
    } else {
      lowLatency_ = value != 0;
    }
    return S_OK;
  }

 private:
  // Streaming takes input. Draining means the end was signalled and pictures may still come out,
  // so input is refused. Drained means the end was reached; the next input starts a new run.
  enum class EState { Streaming, Draining, Drained };

  // Size, sample size and stride are left out while the picture size is unknown, so a type offered
  // early may lack them.
  IMFMediaType* MakeOutputType(const GUID& sub) const {
    IMFMediaType* t = NewMediaType();
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    t->SetGUID(MF_MT_SUBTYPE, sub);
    t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    t->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
    t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    MFSetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    UINT64 rate = 0;
    if (inType_ && SUCCEEDED(inType_->GetUINT64(MF_MT_FRAME_RATE, &rate))) t->SetUINT64(MF_MT_FRAME_RATE, rate);
    if (streamW_ && streamH_) {
      MFSetAttributeSize(t, MF_MT_FRAME_SIZE, streamW_, streamH_);
      t->SetUINT32(MF_MT_SAMPLE_SIZE, PackedFrameSize(streamW_, streamH_));
      t->SetUINT32(MF_MT_DEFAULT_STRIDE, streamW_);
    }
    return t;
  }
  // Hands out a copy, so a caller that edits the result does not alter the type in use.
  static HRESULT CopyType(IMFMediaType* from, IMFMediaType** pp) {
    *pp = nullptr;
    if (!from) return MF_E_TRANSFORM_TYPE_NOT_SET;
    IMFMediaType* t = NewMediaType();
    from->CopyAllItems(t);
    *pp = t;
    return S_OK;
  }
  // False while the stream size is unknown. With a 1280 x 720 stream and an agreed size of 0 x 0
  // or 640 x 480 it is true, and stays so until SetOutputType copies the stream size.
  bool NeedStreamChange() const { return streamW_ && (streamW_ != outW_ || streamH_ != outH_); }
  bool changeAnnounced_ = false;  // a stream change was reported and no output type set since

  bool OpenCodec();
  void CloseCodec();
  void Flush();
  HRESULT Drain();
  // Moves every frame the decoder has ready into frames_; false on a hard decoder error.
  bool CollectFrames();
  void LearnSizeFromStream(const uint8_t* data, int size);
  HRESULT WriteFrame(const AVFrame* f, IMFSample* sample);

  TRefCounted refs_;
  // Taken by the public methods that touch the stream state. The private helpers do not lock and
  // count on their caller holding it.
  std::recursive_mutex m_;
  IMFAttributes* attrs_ = nullptr;
  IMFMediaType* inType_ = nullptr;
  IMFMediaType* outType_ = nullptr;
  uint32_t threads_ = 0;  // 0: one per hardware thread
  bool lowLatency_ = false;
  // Non-null exactly while the codec is open; SetValue, Drain and ProcessOutput test it for that.
  // It is created and freed together with the three members below.
  AVCodecContext* ctx_ = nullptr;
  // Used by the parser alone, so reading sizes ahead leaves the decoding context untouched.
  AVCodecContext* parseCtx_ = nullptr;
  AVCodecParserContext* parser_ = nullptr;
  AVPacket* pkt_ = nullptr;
  // Decoded pictures in output order, owned here; whoever removes one has to free it with
  // av_frame_free.
  std::deque<AVFrame*> frames_;
  std::vector<uint8_t> heldUnits_;  // units without a picture, sent with the next one
  bool frameSeen_ = false;      // a picture has come out: its size is authoritative from now on
  uint32_t streamW_ = 0, streamH_ = 0;  // picture size of the stream, 0 while unknown
  uint32_t outW_ = 0, outH_ = 0;        // picture size the output type was set with
  EState state_ = EState::Streaming;
};

bool TH264Decoder::OpenCodec() {
  // ProcessInput calls this for every sample, so an open codec has to be a quick success.
  if (ctx_) return true;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return false;
  ctx_ = avcodec_alloc_context3(codec);
  parseCtx_ = avcodec_alloc_context3(codec);
  parser_ = av_parser_init(AV_CODEC_ID_H264);
  pkt_ = av_packet_alloc();
  if (!ctx_ || !parseCtx_ || !parser_ || !pkt_) {
    // Copes with a half-built set: the members that were not created are null, and the freeing
    // calls accept that.
    CloseCodec();
    return false;
  }
  // Tells the parser that each buffer holds whole frames. Otherwise it would wait for the start of
  // the next frame before reading the headers of this one.
  parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  int threads = int(threads_);
  // hardware_concurrency may return 0 when it cannot tell, hence the lower bound of 1. On a
  // machine with 24 hardware threads the automatic choice ends at 16.
  if (threads == 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
  ctx_->thread_count = std::min(threads, kMaxThreads);
  const bool lowLatency = lowLatency_ || MFGetAttributeUINT32(attrs_, MF_LOW_LATENCY, 0) != 0;
  // Frame threads delay output by one frame per thread; low latency keeps slice threads only.
  ctx_->thread_type = lowLatency ? FF_THREAD_SLICE : (FF_THREAD_FRAME | FF_THREAD_SLICE);
  if (avcodec_open2(ctx_, codec, nullptr) < 0) {
    LogError("%s unable to open the h264 decoder", "TH264Decoder::OpenCodec");
    CloseCodec();
    return false;
  }
  // A drain that came before any codec existed leaves the state at Drained; a fresh decoder has
  // nothing to flush and starts as Streaming.
  state_ = EState::Streaming;
  return true;
}

// Runs on destruction, on a new input type and after a failed open. The picture sizes are left
// alone; SetInputType resets them itself.
void TH264Decoder::CloseCodec() {
  for (AVFrame* f : frames_) av_frame_free(&f);
  frames_.clear();
  if (parser_) av_parser_close(parser_);
  parser_ = nullptr;
  avcodec_free_context(&parseCtx_);
  avcodec_free_context(&ctx_);
  av_packet_free(&pkt_);
  frameSeen_ = false;
  heldUnits_.clear();
  state_ = EState::Streaming;
}

void TH264Decoder::Flush() {
  for (AVFrame* f : frames_) av_frame_free(&f);
  frames_.clear();
  // The codec stays open, and the types and sizes are kept, so decoding can resume without a new
  // agreement on the format.
  if (ctx_) avcodec_flush_buffers(ctx_);
  state_ = EState::Streaming;
}

HRESULT TH264Decoder::Drain() {
  if (state_ != EState::Streaming) return S_OK;  // already draining or drained
  // Nothing was ever sent, so there are no pictures to wait for.
  if (!ctx_) {
    state_ = EState::Drained;
    return S_OK;
  }
  // The null packet signals the end of the stream. EAGAIN means finished pictures must be taken
  // out first, so they are queued and the signal is sent again. The limit keeps a decoder that
  // repeats EAGAIN from looping forever.
  for (int tries = 0; tries < 64; ++tries) {
    const int r = avcodec_send_packet(ctx_, nullptr);
    if (r == AVERROR(EAGAIN)) {
      if (!CollectFrames()) return E_FAIL;
      continue;
    }
    // AVERROR_EOF says the end was signalled before, so pictures may still be waiting and the
    // state is Draining as well. Other errors leave nothing to wait for.
    state_ = (r == 0 || r == AVERROR_EOF) ? EState::Draining : EState::Drained;
    return S_OK;
  }
  state_ = EState::Drained;
  return E_FAIL;
}

bool TH264Decoder::CollectFrames() {
  for (;;) {
    AVFrame* f = av_frame_alloc();
    if (!f) return false;
    const int r = avcodec_receive_frame(ctx_, f);
    if (r == 0) {
      frames_.push_back(f);
      continue;
    }
    // Only a successful receive fills the frame, so for every other result the empty one is freed
    // before the code is examined.
    av_frame_free(&f);
    if (r == AVERROR_EOF) {
      state_ = EState::Drained;
      return true;
    }
    // The decoder needs more input before it can give another picture. That is success, even when
    // no frame was queued.
    if (r == AVERROR(EAGAIN)) return true;
    // A damaged picture is dropped; decoding goes on with the next one.
    if (r == AVERROR_INVALIDDATA) continue;
    return false;
  }
}

// Reads the picture size from the stream headers before decoding. Frame threads hold the first
// picture back for several samples, and this lets the stream change be reported without waiting
// for it.
void TH264Decoder::LearnSizeFromStream(const uint8_t* data, int size) {
  // Only until the first picture: from then on the pictures themselves tell the size.
  if (frameSeen_ || !parser_) return;
  while (size > 0) {
    uint8_t* outData = nullptr;
    int outSize = 0;
    const int used = av_parser_parse2(parser_, parseCtx_, &outData, &outSize, data, size, AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    // Stops when the parser takes no bytes, as the loop would otherwise never end.
    if (used <= 0) break;
    data += used;
    size -= used;
  }
  // The parser's size stays 0 until it has read a parameter set; a size known from the input type
  // is then kept.
  if (parser_->width > 0 && parser_->height > 0) {
    streamW_ = uint32_t(parser_->width);
    streamH_ = uint32_t(parser_->height);
  }
}

HRESULT TH264Decoder::ProcessInput(DWORD id, IMFSample* sample, DWORD) {
  if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (!sample) return E_POINTER;
  std::lock_guard<std::recursive_mutex> lock(m_);
  if (!inType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  // Queued frames block input, which makes the caller collect output first and keeps the queue
  // short. A pending size change blocks it too, since no frame can leave before the new type is
  // set.
  if (state_ == EState::Draining || !frames_.empty() || NeedStreamChange()) return MF_E_NOTACCEPTING;
  if (!OpenCodec()) return E_FAIL;
  // After an end-of-stream signal libavcodec refuses packets until its buffers are flushed.
  if (state_ == EState::Drained) {
    // Input after a completed drain starts a new run of the stream.
    avcodec_flush_buffers(ctx_);
    state_ = EState::Streaming;
  }
  std::vector<uint8_t> bytes;
  if (!ReadSampleBytes(sample, bytes)) return E_INVALIDARG;
  if (bytes.empty()) return S_OK;
  if (!HasPicture(bytes)) {
    // Parameter sets alone travel with the next picture: a packet without one would end a
    // frame-threaded drain early and lose the pictures still in the other threads.
    heldUnits_.insert(heldUnits_.end(), bytes.begin(), bytes.end());
    return S_OK;
  }
  // The held units go in front because the decoder needs the parameter sets before the slices that
  // refer to them. 30 held bytes and a 1000-byte picture make one 1030-byte packet.
  if (!heldUnits_.empty()) {
    bytes.insert(bytes.begin(), heldUnits_.begin(), heldUnits_.end());
    heldUnits_.clear();
  }
  // Packet sizes are int in libavcodec, and av_new_packet adds its padding on top, so room for
  // both is checked before the casts below.
  if (bytes.size() > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return E_INVALIDARG;
  // Done after the held units are put in front, as those are the bytes likely to carry the size.
  LearnSizeFromStream(bytes.data(), int(bytes.size()));

  if (av_new_packet(pkt_, int(bytes.size())) < 0) return E_OUTOFMEMORY;
  std::copy(bytes.begin(), bytes.end(), pkt_->data);
  LONGLONG t = 0, d = 0;
  // The sample time travels as the packet's timestamp without conversion. libavcodec returns it
  // with the matching picture, also after reordering, and WriteFrame puts it on the output sample.
  pkt_->pts = SUCCEEDED(sample->GetSampleTime(&t)) ? t : AV_NOPTS_VALUE;
  pkt_->dts = AV_NOPTS_VALUE;
  pkt_->duration = SUCCEEDED(sample->GetSampleDuration(&d)) ? d : 0;
  int r = 0;
  for (int tries = 0; tries < 64; ++tries) {
    r = avcodec_send_packet(ctx_, pkt_);
    if (r != AVERROR(EAGAIN)) break;
    // EAGAIN means the decoder's output has to be read first; the same packet is then offered
    // again.
    if (!CollectFrames()) break;
  }
  // Only the data reference is dropped. The packet struct itself is reused for the next sample.
  av_packet_unref(pkt_);
  if (r == AVERROR(EAGAIN)) return MF_E_NOTACCEPTING;
  // Invalid data is no failure for the caller: a damaged sample costs its own picture and the
  // stream goes on.
  if (r < 0 && r != AVERROR_INVALIDDATA) {
    LogError("%s the h264 decoder refused a sample (%d)", "TH264Decoder::ProcessInput", r);
    return E_FAIL;
  }
  if (!CollectFrames()) return E_FAIL;
  return S_OK;
}

// The order matters: fill the queue if it is empty, compare the front picture's size with the
// agreed one, report a change, and only then write a frame.
HRESULT TH264Decoder::ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* out, DWORD* status) {
  if (!out || !status) return E_POINTER;
  if (count != 1) return E_INVALIDARG;
  if (out[0].dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard<std::recursive_mutex> lock(m_);
  out[0].dwStatus = 0;
  out[0].pEvents = nullptr;
  *status = 0;
  if (!inType_) return MF_E_TRANSFORM_TYPE_NOT_SET;

  if (frames_.empty() && ctx_) {
    if (state_ == EState::Streaming) {
      if (!CollectFrames()) return E_FAIL;
    } else if (state_ == EState::Draining) {
      // Draining waits for the decoder threads: this call gives the next frame or reports the end.
      AVFrame* f = av_frame_alloc();
      if (!f) return E_OUTOFMEMORY;
      int r;
      do {
        r = avcodec_receive_frame(ctx_, f);
      } while (r == AVERROR_INVALIDDATA);
      if (r == 0)
        frames_.push_back(f);
      else
        av_frame_free(&f);
      // The end or a hard error finishes the drain, and later calls answer
      // MF_E_TRANSFORM_NEED_MORE_INPUT once the queue is empty. EAGAIN leaves the state at
      // Draining.
      if (r == AVERROR_EOF || (r < 0 && r != AVERROR(EAGAIN))) state_ = EState::Drained;
    }
  }
  if (!frames_.empty()) {
    // The front picture overrules the size read by the parser. Only the front one counts, so
    // frames of the old size queued ahead still go out in the old format.
    const AVFrame* f = frames_.front();
    frameSeen_ = true;
    if (uint32_t(f->width) != streamW_ || uint32_t(f->height) != streamH_) {
      streamW_ = uint32_t(f->width);
      streamH_ = uint32_t(f->height);
    }
  }
  // A change is reported once. Calling again without setting a type gets this error instead of the
  // same report over and over.
  if (NeedStreamChange() && changeAnnounced_ && !outType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  if (NeedStreamChange()) {
    changeAnnounced_ = true;
    // The caller must pick the output type again; the waiting frame stays for the next call.
    SafeRelease(&outType_);
    // Say 640 x 480 was agreed and a 1280 x 720 picture reaches the front: the agreed size becomes
    // 0 x 0, SetOutputType makes it 1280 x 720, and the next call writes that same picture.
    outW_ = outH_ = 0;
    out[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
    return MF_E_TRANSFORM_STREAM_CHANGE;
  }
  if (frames_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
  if (!outType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  AVFrame* f = frames_.front();
  // Both formats have the same three-plane 8-bit layout and differ only in value range, which is
  // passed on unconverted.
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
    LogError("%s unsupported picture format %d", "TH264Decoder::ProcessOutput", f->format);
    // The frame is removed so that the next call does not fail on it again.
    frames_.pop_front();
    av_frame_free(&f);
    return E_FAIL;
  }
  // Checked this late so that a caller may pass no sample while a stream change or a need for
  // input is being reported.
  if (!out[0].pSample) return E_INVALIDARG;
  const HRESULT hr = WriteFrame(f, out[0].pSample);
  if (FAILED(hr)) return hr;  // the frame stays for a retry with a larger buffer
  frames_.pop_front();
  av_frame_free(&f);
  // Tells the caller to fetch again at once, as ProcessInput refuses data until the queue is
  // empty.
  if (!frames_.empty()) out[0].dwStatus |= MFT_OUTPUT_DATA_BUFFER_INCOMPLETE;
  return S_OK;
}

HRESULT TH264Decoder::WriteFrame(const AVFrame* f, IMFSample* sample) {
  DWORD n = 0;
  if (FAILED(sample->GetBufferCount(&n)) || n == 0) return E_INVALIDARG;
  IMFMediaBuffer* buf = nullptr;
  HRESULT hr = sample->GetBufferByIndex(0, &buf);
  if (FAILED(hr)) return hr;
  // The agreed size equals the frame's size here, because ProcessOutput lets no frame through
  // while they differ.
  const uint32_t w = outW_, h = outH_, cw = w / 2, ch = h / 2;
  const uint32_t size = PackedFrameSize(w, h);
  BYTE* p = nullptr;
  DWORD max = 0;
  hr = buf->Lock(&p, &max, nullptr);
  if (FAILED(hr)) {
    buf->Release();
    return hr;
  }
  // The whole picture must fit before a byte is written, so a buffer that is too small is left
  // unchanged.
  if (max < size) {
    buf->Unlock();
    buf->Release();
    return MF_E_BUFFERTOOSMALL;
  }
  GUID sub{};
  outType_->GetGUID(MF_MT_SUBTYPE, &sub);
  // Copied row by row because the decoder may pad its rows: with a width of 100 and a linesize of
  // 128, 100 bytes are taken and the source moves on by 128.
  for (uint32_t y = 0; y < h; ++y) std::copy_n(f->data[0] + ptrdiff_t(y) * f->linesize[0], w, p + size_t(y) * w);
  // For 640 x 480, luma takes 307200 bytes, so chroma starts there; two planes of 320 x 240 add
  // 76800 bytes each, 460800 in all.
  BYTE* c = p + size_t(w) * h;
  if (sub == MFVideoFormat_NV12) {
    for (uint32_t y = 0; y < ch; ++y) {
      const uint8_t* u = f->data[1] + ptrdiff_t(y) * f->linesize[1];
      const uint8_t* v = f->data[2] + ptrdiff_t(y) * f->linesize[2];
      // NV12 has one chroma plane of interleaved U and V pairs, so a row takes twice the chroma
      // width.
      BYTE* row = c + size_t(y) * cw * 2;
      for (uint32_t x = 0; x < cw; ++x) {
        row[2 * x] = u[x];
        row[2 * x + 1] = v[x];
      }
    }
  } else {
    // YV12 carries V before U; IYUV and I420 carry U first.
    const int first = sub == MFVideoFormat_YV12 ? 2 : 1;
    // The chroma planes are data[1] for U and data[2] for V, so 3 - first picks the other one.
    const int second = 3 - first;
    for (uint32_t y = 0; y < ch; ++y)
      std::copy_n(f->data[first] + ptrdiff_t(y) * f->linesize[first], cw, c + size_t(y) * cw);
    c += size_t(cw) * ch;
    for (uint32_t y = 0; y < ch; ++y)
      std::copy_n(f->data[second] + ptrdiff_t(y) * f->linesize[second], cw, c + size_t(y) * cw);
  }
  buf->Unlock();
  buf->SetCurrentLength(size);
  buf->Release();
  // Falls back to libavcodec's estimate when the picture carries no timestamp. With neither, the
  // sample keeps the time it came with, and likewise its duration below.
  const int64_t pts = f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
  if (pts != AV_NOPTS_VALUE) sample->SetSampleTime(pts);
  if (f->pkt_duration > 0) sample->SetSampleDuration(f->pkt_duration);
  sample->SetUINT32(MFSampleExtension_CleanPoint, f->key_frame ? 1 : 0);
  return S_OK;
}

}  // namespace

// No codec is opened yet, so worker threads and low latency can still be set before streaming
// starts.
HRESULT CreateH264DecoderTransform(IMFTransform** pp) {
  if (!pp) return E_POINTER;
  *pp = new TH264Decoder();
  return S_OK;
}

}  // namespace qelmf
