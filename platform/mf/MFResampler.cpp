// The audio resampler transform over libswresample: PCM (8, 16, 24, 32 bits) or float in,
// PCM or float out, any rates and channel counts. Each input is converted at once and kept
// until ProcessOutput takes it, in as many calls as the caller's buffers need; drain flushes
// the filter's delay so the output lasts as long as the input.
#include <algorithm>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "foundation/log/LogClient.h"
#include "platform/mf/MFObjects.h"
#include "platform/mf/MFTransforms.h"

namespace qelmf {
namespace {

// Turns PCM or float audio of one format into another between two media types. SetType parses both
// types and throws away output made for the old ones. ProcessInput passes a sample's whole frames
// through Convert, which appends the result to held_ in the output type's own byte layout, and
// ProcessOutput copies whole frames out from heldPos_ and stamps times from a running frame count.
// Both types must be set before data can move. One mutex covers this state: the interface methods
// lock it, while Convert, Drain and EnsureSwr expect it to be held already.
constexpr size_t kMaxHeldBytes = 16u << 20;  // refuse input rather than hold more than this

// block is the frame size in the caller's data, AvBlock the size in the conversion buffers. They
// differ just for 24-bit: stereo has a block of 6 bytes and an AvBlock of 8.
struct TPcmFormat {
  uint32_t channels = 0, rate = 0, bits = 0, block = 0, mask = 0;
  bool isFloat = false, hasMask = false;
  // The formats are interleaved, so one plane pointer is enough for libswresample. 24-bit falls
  // through to S32, which is why ProcessInput widens it and Convert packs it again.
  AVSampleFormat AvFormat() const {
    if (isFloat) return AV_SAMPLE_FMT_FLT;
    return bits == 8 ? AV_SAMPLE_FMT_U8 : (bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32);
  }
  // bytes of one sample frame as libswresample sees it (24-bit travels as 32-bit)
  uint32_t AvBlock() const { return channels * (bits == 24 ? 4 : bits / 8); }
};

// Missing number attributes read as 0 and then fail the range checks, so a bare major type and
// subtype is refused. On failure f may be half filled and must not be used.
HRESULT ParsePcmType(IMFMediaType* t, TPcmFormat* f) {
  GUID major{}, sub{};
  if (FAILED(t->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Audio) return MF_E_INVALIDMEDIATYPE;
  if (FAILED(t->GetGUID(MF_MT_SUBTYPE, &sub))) return MF_E_INVALIDMEDIATYPE;
  f->isFloat = sub == MFAudioFormat_Float;
  if (!f->isFloat && sub != MFAudioFormat_PCM) return MF_E_INVALIDMEDIATYPE;
  f->channels = MFGetAttributeUINT32(t, MF_MT_AUDIO_NUM_CHANNELS, 0);
  f->rate = MFGetAttributeUINT32(t, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0);
  f->bits = MFGetAttributeUINT32(t, MF_MT_AUDIO_BITS_PER_SAMPLE, 0);
  f->block = MFGetAttributeUINT32(t, MF_MT_AUDIO_BLOCK_ALIGNMENT, 0);
  f->hasMask = SUCCEEDED(t->GetUINT32(MF_MT_AUDIO_CHANNEL_MASK, &f->mask));
  if (f->channels == 0 || f->channels > 32 || f->rate < 1000 || f->rate > 768000) return MF_E_INVALIDMEDIATYPE;
  if (f->isFloat ? f->bits != 32 : (f->bits != 8 && f->bits != 16 && f->bits != 24 && f->bits != 32))
    return MF_E_INVALIDMEDIATYPE;
  // With the checks above this also guarantees a block above 0, which the divisions in
  // ProcessInput and ProcessOutput rely on. Stereo 16-bit must say 4.
  if (f->block != f->channels * f->bits / 8) return MF_E_INVALIDMEDIATYPE;
  return S_OK;
}

// The mask counts only when it names as many speakers as there are channels: 0x3F fits 6 channels,
// while 0x3 with 6 channels falls back to the default layout. The caller uninitialises the layout.
void MakeLayout(const TPcmFormat& f, AVChannelLayout* l) {
  if (f.hasMask && uint32_t(__builtin_popcount(f.mask)) == f.channels &&
      av_channel_layout_from_mask(l, f.mask) == 0)
    return;
  av_channel_layout_default(l, int(f.channels));
}

class TResampler final : public IMFTransform, public IWMResamplerProps {
 public:
  TResampler() : attrs_(NewAttributes()) {}
  ~TResampler() override {
    swr_free(&swr_);
    SafeRelease(&inType_);
    SafeRelease(&outType_);
    SafeRelease(&attrs_);
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // Both bases derive from IUnknown, so the IUnknown request must give the same base pointer
    // each time for COM identity comparisons to work.
    if (riid == IID_IUnknown || riid == IID_IMFTransform) {
      *ppv = static_cast<IMFTransform*>(this);
    } else if (riid == IID_IWMResamplerProps) {
      *ppv = static_cast<IWMResamplerProps*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    refs_.DoAddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.DoAddRef(); }
  ULONG Release() override {
    ULONG left;
    // The count is stored in the local before the delete, so the return does not touch the
    // destroyed object.
    if (refs_.DoRelease(&left)) delete this;
    return left;
  }

  // ---- IWMResamplerProps
  HRESULT SetHalfFilterLength(LONG n) override {
    if (n < 1 || n > 60) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_);
    // Takes effect when EnsureSwr next rebuilds the context, because the filter size has to be set
    // before swr_init. Output already held stays.
    halfFilter_ = int(n);
    swrStale_ = true;
    return S_OK;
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
    std::lock_guard<std::mutex> lock(m_);
    *info = MFT_INPUT_STREAM_INFO{0, MFT_INPUT_STREAM_WHOLE_SAMPLES, in_.block, 0, in_.block};
    return S_OK;
  }
  HRESULT GetOutputStreamInfo(DWORD id, MFT_OUTPUT_STREAM_INFO* info) override {
    if (!info) return E_POINTER;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::mutex> lock(m_);
    *info = MFT_OUTPUT_STREAM_INFO{0, out_.block, out_.block};
    return S_OK;
  }
  HRESULT GetAttributes(IMFAttributes** pp) override {
    if (!pp) return E_POINTER;
    *pp = attrs_;
    attrs_->AddRef();
    return S_OK;
  }
  HRESULT GetInputAvailableType(DWORD id, DWORD index, IMFMediaType** pp) override {
    return AvailableType(id, index, pp);
  }
  HRESULT GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** pp) override {
    return AvailableType(id, index, pp);
  }
  HRESULT SetInputType(DWORD id, IMFMediaType* t, DWORD flags) override { return SetType(id, t, flags, true); }
  HRESULT SetOutputType(DWORD id, IMFMediaType* t, DWORD flags) override { return SetType(id, t, flags, false); }
  HRESULT GetInputCurrentType(DWORD id, IMFMediaType** pp) override { return CurrentType(id, inType_, pp); }
  HRESULT GetOutputCurrentType(DWORD id, IMFMediaType** pp) override { return CurrentType(id, outType_, pp); }
  HRESULT GetInputStatus(DWORD id, DWORD* flags) override {
    if (!flags) return E_POINTER;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::mutex> lock(m_);
    *flags = Held() < kMaxHeldBytes ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
    return S_OK;
  }
  HRESULT GetOutputStatus(DWORD* flags) override {
    if (!flags) return E_POINTER;
    // Before an output type is set the block is 0 and 0 bytes are held, so the comparison alone
    // would report a sample; the second test prevents that.
    std::lock_guard<std::mutex> lock(m_);
    *flags = Held() >= out_.block && out_.block ? MFT_OUTPUT_STATUS_SAMPLE_READY : 0;
    return S_OK;
  }
  HRESULT ProcessMessage(MFT_MESSAGE_TYPE msg, ULONG_PTR) override {
    std::lock_guard<std::mutex> lock(m_);
    switch (msg) {
      case MFT_MESSAGE_COMMAND_FLUSH:
        held_.clear();
        heldPos_ = 0;
        haveTime_ = false;
        // Rebuilding the context is what discards the input still sitting in the filter's delay;
        // clearing held_ removes just the finished output.
        swrStale_ = true;
        return S_OK;
      case MFT_MESSAGE_COMMAND_DRAIN:
        return Drain();
      case MFT_MESSAGE_SET_D3D_MANAGER:
        return E_NOTIMPL;
      default:
        return S_OK;
    }
  }
  HRESULT ProcessInput(DWORD id, IMFSample* sample, DWORD) override;
  HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* out, DWORD* status) override;

 private:
  // Offers float at index 0 and PCM at index 1 as partial types. The caller has to add channels,
  // rate, bits and block alignment before SetType accepts one.
  HRESULT AvailableType(DWORD id, DWORD index, IMFMediaType** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (index > 1) return MF_E_NO_MORE_TYPES;
    IMFMediaType* t = NewMediaType();
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    t->SetGUID(MF_MT_SUBTYPE, index == 0 ? MFAudioFormat_Float : MFAudioFormat_PCM);
    *pp = t;
    return S_OK;
  }
  // A null type clears the slot and leaves a format with block 0. Parsing comes before any change,
  // so a refused type leaves the current one and the held output in place.
  HRESULT SetType(DWORD id, IMFMediaType* t, DWORD flags, bool input) {
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::mutex> lock(m_);
    TPcmFormat f;
    if (t) {
      HRESULT hr = ParsePcmType(t, &f);
      if (FAILED(hr)) return hr;
    }
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    IMFMediaType*& slot = input ? inType_ : outType_;
    SafeRelease(&slot);
    if (t) {
      slot = NewMediaType();
      // The slot keeps its own copy, so later changes to the caller's object cannot make it
      // disagree with the parsed format.
      t->CopyAllItems(slot);
    }
    (input ? in_ : out_) = f;
    // Held bytes are in the old output format and their times belong to the old stream, so neither
    // can be carried over to the new type.
    held_.clear();
    heldPos_ = 0;
    haveTime_ = false;
    swrStale_ = true;
    return S_OK;
  }
  HRESULT CurrentType(DWORD id, IMFMediaType* from, IMFMediaType** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard<std::mutex> lock(m_);
    if (!from) return MF_E_TRANSFORM_TYPE_NOT_SET;
    IMFMediaType* t = NewMediaType();
    from->CopyAllItems(t);
    *pp = t;
    return S_OK;
  }
  // Unread bytes. ProcessOutput advances heldPos_ by no more than this, so the subtraction cannot
  // wrap.
  size_t Held() const { return held_.size() - heldPos_; }
  bool EnsureSwr();
  HRESULT Drain();
  // Runs frames through libswresample (in null: flush) and keeps the result.
  bool Convert(const uint8_t* in, int frames);

  TRefCounted refs_;
  std::mutex m_;
  IMFAttributes* attrs_ = nullptr;
  IMFMediaType* inType_ = nullptr;
  IMFMediaType* outType_ = nullptr;
  TPcmFormat in_, out_;
  SwrContext* swr_ = nullptr;
  // Set when types, filter length or stream continuity change; the context itself is replaced
  // later, at the next input.
  bool swrStale_ = true;
  int halfFilter_ = 0;
  std::vector<uint8_t> held_;
  size_t heldPos_ = 0;
  std::vector<uint8_t> inWide_, outWide_;
  bool haveTime_ = false;
  LONGLONG startTime_ = 0;
  // Output frames handed out since startTime_ was taken; sample times are derived from this count.
  uint64_t framesOut_ = 0;
};

bool TResampler::EnsureSwr() {
  if (swr_ && !swrStale_) return true;
  swr_free(&swr_);
  AVChannelLayout inL{}, outL{};
  MakeLayout(in_, &inL);
  MakeLayout(out_, &outL);
  int r = swr_alloc_set_opts2(&swr_, &outL, out_.AvFormat(), int(out_.rate), &inL, in_.AvFormat(), int(in_.rate), 0,
                              nullptr);
  av_channel_layout_uninit(&inL);
  av_channel_layout_uninit(&outL);
  if (r < 0 || !swr_) return false;
  // A halfFilter_ of 0 means no length was requested, and the library's default stays.
  if (halfFilter_ > 0) av_opt_set_int(swr_, "filter_size", halfFilter_, 0);
  if (swr_init(swr_) < 0) {
    // The pointer goes back to null and the stale flag stays set, so the next input tries the
    // setup again.
    swr_free(&swr_);
    return false;
  }
  swrStale_ = false;
  return true;
}

bool TResampler::Convert(const uint8_t* in, int frames) {
  // An upper bound that includes frames still buffered inside the context, so the conversion
  // cannot run out of room.
  const int cap = swr_get_out_samples(swr_, frames);
  if (cap < 0) return false;
  // The spare frame keeps the buffer non-empty when the bound is 0.
  outWide_.resize(size_t(cap) * out_.AvBlock() + out_.AvBlock());
  uint8_t* outPlanes[1] = {outWide_.data()};
  const uint8_t* inPlanes[1] = {in};
  const int got = swr_convert(swr_, outPlanes, cap, in ? inPlanes : nullptr, in ? frames : 0);
  if (got < 0) return false;
  // Read bytes are removed once they pass half of the buffer, which keeps the cost of moving the
  // rest low. With 100 bytes and 60 read, 40 are moved; with 40 read nothing happens yet.
  if (heldPos_ > 0 && heldPos_ * 2 > held_.size()) {
    held_.erase(held_.begin(), held_.begin() + ptrdiff_t(heldPos_));
    heldPos_ = 0;
  }
  const size_t samples = size_t(got) * out_.channels;
  if (out_.bits == 24) {
    const size_t at = held_.size();
    held_.resize(at + samples * 3);
    const auto* s = reinterpret_cast<const int32_t*>(outWide_.data());
    for (size_t i = 0; i < samples; ++i) {
      // Keeps the upper 24 bits and stores them low byte first: 0x12345678 becomes 0x123456,
      // written as 56 34 12.
      const uint32_t v = uint32_t(s[i]) >> 8;
      held_[at + 3 * i] = uint8_t(v);
      held_[at + 3 * i + 1] = uint8_t(v >> 8);
      held_[at + 3 * i + 2] = uint8_t(v >> 16);
    }
  } else {
    held_.insert(held_.end(), outWide_.begin(), outWide_.begin() + ptrdiff_t(size_t(got) * out_.block));
  }
  return true;
}

HRESULT TResampler::Drain() {
  if (!inType_ || !outType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  if (!swr_ || swrStale_) return S_OK;  // nothing went in since the last start
  // Repeats until a pass adds nothing, with a fixed limit on passes. Comparing Held() works even
  // when Convert compacts the buffer, since the removed bytes were already counted as read.
  for (int i = 0; i < 64; ++i) {
    const size_t before = Held();
    if (!Convert(nullptr, 0)) return E_FAIL;
    if (Held() == before) break;
  }
  swrStale_ = true;  // the next input starts a fresh filter
  return S_OK;
}

HRESULT TResampler::ProcessInput(DWORD id, IMFSample* sample, DWORD) {
  if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (!sample) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_);
  if (!inType_ || !outType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  // Tested before the conversion, so one accepted input may take the held amount past the limit;
  // further input is then refused until output is taken.
  if (Held() >= kMaxHeldBytes) return MF_E_NOTACCEPTING;
  std::vector<uint8_t> bytes;
  if (!ReadSampleBytes(sample, bytes)) return E_INVALIDARG;
  if (!EnsureSwr()) {
    LogError("%s unable to set up the resampler", "TResampler::ProcessInput");
    return E_FAIL;
  }
  // Just the first sample after a flush or type change sets the clock, with 0 if it has no time.
  // Times on later samples are not read.
  if (!haveTime_) {
    LONGLONG t = 0;
    startTime_ = SUCCEEDED(sample->GetSampleTime(&t)) ? t : 0;
    framesOut_ = 0;
    haveTime_ = true;
  }
  // Counts whole frames, capped so that the number fits libswresample's int: 10 bytes with a block
  // of 4 give 2 frames.
  const int frames = int(std::min<size_t>(bytes.size() / in_.block, INT32_MAX / 8));
  if (frames == 0) return S_OK;
  const uint8_t* src = bytes.data();
  // The three bytes go to the top of a 32-bit value so that the sign bit lands in bit 31: 56 34 12
  // becomes 0x12345600.
  if (in_.bits == 24) {
    inWide_.resize(size_t(frames) * in_.channels * 4);
    auto* d = reinterpret_cast<int32_t*>(inWide_.data());
    for (size_t i = 0; i < size_t(frames) * in_.channels; ++i)
      d[i] = int32_t(uint32_t(src[3 * i]) << 8 | uint32_t(src[3 * i + 1]) << 16 | uint32_t(src[3 * i + 2]) << 24);
    src = inWide_.data();
  }
  return Convert(src, frames) ? S_OK : E_FAIL;
}

HRESULT TResampler::ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* out, DWORD* status) {
  if (!out || !status) return E_POINTER;
  if (count != 1) return E_INVALIDARG;
  if (out[0].dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard<std::mutex> lock(m_);
  out[0].dwStatus = 0;
  out[0].pEvents = nullptr;
  *status = 0;
  if (!inType_ || !outType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  // Less than one whole frame counts as nothing, which tells the caller to feed more input.
  if (Held() < out_.block) return MF_E_TRANSFORM_NEED_MORE_INPUT;
  IMFSample* sample = out[0].pSample;
  if (!sample) return E_INVALIDARG;
  IMFMediaBuffer* buf = nullptr;
  DWORD n = 0;
  if (FAILED(sample->GetBufferCount(&n)) || n == 0 || FAILED(sample->GetBufferByIndex(0, &buf))) return E_INVALIDARG;
  BYTE* p = nullptr;
  DWORD max = 0;
  HRESULT hr = buf->Lock(&p, &max, nullptr);
  if (FAILED(hr)) {
    buf->Release();
    return hr;
  }
  // Rounds down to whole output frames: with 1000 bytes held, room for 510 and a block of 4, 508
  // are taken and 492 stay for the next call.
  const size_t take = std::min<size_t>(Held(), max) / out_.block * out_.block;
  // At least one frame is held here, so 0 means the caller's buffer cannot take a single frame.
  // Nothing is consumed, and the call can be repeated with a larger one.
  if (take == 0) {
    buf->Unlock();
    buf->Release();
    return MF_E_BUFFERTOOSMALL;
  }
  std::copy_n(held_.data() + heldPos_, take, p);
  buf->Unlock();
  buf->SetCurrentLength(DWORD(take));
  buf->Release();
  heldPos_ += take;
  const uint64_t frames = take / out_.block;
  // Time and duration come from the total frame count, so rounding does not add up. At 48000 Hz,
  // single frames last 208, 208 and 209 units and end exactly at 625.
  sample->SetSampleTime(startTime_ + LONGLONG(framesOut_ * 10000000ull / out_.rate));
  sample->SetSampleDuration(LONGLONG((framesOut_ + frames) * 10000000ull / out_.rate) -
                            LONGLONG(framesOut_ * 10000000ull / out_.rate));
  framesOut_ += frames;
  // Tells the caller to ask again before sending more input.
  if (Held() >= out_.block) out[0].dwStatus |= MFT_OUTPUT_DATA_BUFFER_INCOMPLETE;
  return S_OK;
}

}  // namespace

HRESULT CreateResamplerTransform(IMFTransform** pp) {
  if (!pp) return E_POINTER;
  *pp = new TResampler();
  return S_OK;
}

}  // namespace qelmf
