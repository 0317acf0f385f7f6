/*
 * Decodes AAC frames with ADTS headers to interleaved 16-bit PCM and encodes such PCM back to
 * ADTS, using libavcodec behind a session interface. A session owns at most one decoder and one
 * encoder, each created by its Init call and required by its frame call. Decoding takes one
 * complete frame per call and parses its header first. Encoding gathers samples into blocks of
 * 1024 per channel, queues the finished packets and hands out one per call. Work is finished when
 * a call returns, so the sync point merely marks that output was produced.
 */
#include "platform/mfx/MfxAudio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// Indexed by the 4-bit frequency field of an ADTS header. The zeros at 13 to 15 mark indexes
// without a rate, which ParseAdts rejects.
const uint32_t kAdtsRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  7350,  0,     0,     0};
// Samples per channel in one block; stereo blocks therefore hold 2048 values.
constexpr uint32_t kAacFrameSamples = 1024;
// Largest ADTS frame: the 13-bit length field.
constexpr uint32_t kMaxAdtsFrame = 8191;

// Only the exact value "missing" turns the runtime off; an unset variable or another value leaves
// it on.
bool RuntimeFromEnvironment() {
  const char* v = std::getenv("QEL_MFX_AUDIO_RUNTIME");
  return !(v != nullptr && std::strcmp(v, "missing") == 0);
}

// The environment is read once, on first use. After that only MFXSetAudioRuntimeAvailable changes
// the answer, and sessions already open are not affected.
std::atomic<bool>& RuntimeAvailable() {
  static std::atomic<bool> available{RuntimeFromEnvironment()};
  return available;
}

struct TAdtsHeader {
  uint32_t profile;  // object type - 1
  uint32_t frequency;
  uint32_t channels;
  uint32_t frameLength;
};

// Succeeds only if the whole frame, header included, lies within the n bytes. Callers may then
// copy frameLength bytes without a further check, but h can be partly filled on failure.
bool ParseAdts(const uint8_t* p, uint32_t n, TAdtsHeader& h) {
  // The mask 0xF6 leaves out the MPEG version bit and the no-CRC bit, so 0xF0, 0xF1, 0xF8 and 0xF9
  // pass, while a non-zero layer fails.
  if (n < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;
  h.profile = (p[2] >> 6) & 3;
  uint32_t fi = (p[2] >> 2) & 15;
  h.frequency = kAdtsRates[fi];
  h.channels = ((p[2] & 1) << 2) | (p[3] >> 6);
  // The 13-bit length is spread over three bytes as 2, 8 and 3 bits. Low bits 0 in p[3], 0x2E in
  // p[4] and 0x7F in p[5] give 0 + 368 + 3 = 371.
  h.frameLength = (uint32_t(p[3] & 3) << 11) | (uint32_t(p[4]) << 3) | (p[5] >> 5);
  return h.frequency != 0 && h.channels != 0 && h.frameLength >= 7 && h.frameLength <= n;
}

// Accepts exact rates only. Stopping at 13 keeps a rate of 0 from matching the table's zero
// entries.
int AdtsFrequencyIndex(uint32_t rate) {
  for (int i = 0; i < 13; ++i)
    if (kAdtsRates[i] == rate) return i;
  return -1;
}

// Clamping is needed because full scale is not symmetric: 1.0 scales to 32768 and becomes 32767,
// while -1.0 fits as -32768.
int16_t FloatToS16(float f) {
  long v = lrintf(f * 32768.0f);
  return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// Owns its three libavcodec objects. The free functions accept null pointers, so a decoder whose
// set-up failed halfway can simply be deleted.
struct TDecoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  uint32_t channels = 0;
  ~TDecoder() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
};

struct TEncoded {
  std::vector<uint8_t> adts;
  uint64_t timeStamp90k;
};

// Carries samples and packets between calls, since the size of the caller's PCM frames need not
// match the codec's block size.
struct TEncoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  uint32_t channels = 0;
  uint32_t frequency = 0;
  int frequencyIndex = -1;
  std::vector<int16_t> pending;  // interleaved samples not yet sent
  // Set by the first PCM frame, whose time stamp becomes baseTime90k. Later times are counted from
  // samples, not from the stamps of later frames.
  bool haveBase = false;
  uint64_t baseTime90k = 0;
  // Counted per channel, not per interleaved value, and used as the next block's pts.
  int64_t samplesSent = 0;
  // Once set, further PCM is refused, because the codec has been told that the stream ended. Null
  // frames are still accepted to fetch queued packets.
  bool flushed = false;
  std::deque<TEncoded> out;
  ~TEncoder() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
};

}  // namespace

// Either pointer may be null: that is how the other calls see that a decoder or encoder is not
// initialised. Deleting the session frees both.
struct TMfxSession {
  mfxIMPL impl = 0;
  TDecoder* dec = nullptr;
  TEncoder* enc = nullptr;
  ~TMfxSession() {
    delete dec;
    delete enc;
  }
};

// One completed operation; the work is synchronous, so the point only has to be non-null.
struct TMfxSyncPoint {};
static TMfxSyncPoint gDone;

void MFXSetAudioRuntimeAvailable(bool available) { RuntimeAvailable().store(available); }
bool MFXGetAudioRuntimeAvailable() { return RuntimeAvailable().load(); }

// Sets *session to null before the checks, so a failed call leaves no stale handle. The requested
// version is not looked at.
mfxStatus MFXInit(mfxIMPL impl, mfxVersion*, mfxSession* session) {
  if (session == nullptr) return MFX_ERR_NULL_PTR;
  *session = nullptr;
  if (!(impl & MFX_IMPL_AUDIO) || !MFXGetAudioRuntimeAvailable()) return MFX_ERR_UNSUPPORTED;
  if (avcodec_find_decoder(AV_CODEC_ID_AAC) == nullptr || avcodec_find_encoder(AV_CODEC_ID_AAC) == nullptr)
    return MFX_ERR_UNSUPPORTED;
  auto* s = new TMfxSession();
  s->impl = impl;
  *session = s;
  return MFX_ERR_NONE;
}

mfxStatus MFXClose(mfxSession session) {
  if (session == nullptr) return MFX_ERR_INVALID_HANDLE;
  delete session;
  return MFX_ERR_NONE;
}

// Has nothing to wait for, so the wait time is ignored and only a null sync point is refused.
mfxStatus MFXAudioCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32) {
  if (session == nullptr) return MFX_ERR_INVALID_HANDLE;
  return syncp != nullptr ? MFX_ERR_NONE : MFX_ERR_NULL_PTR;
}

// Only looks at the frame: offset and length stay unchanged, so the same data can go on to
// DecodeFrameAsync.
mfxStatus MFXAudioDECODE_DecodeHeader(mfxSession session, mfxBitstream* bs, mfxAudioParam* par) {
  if (session == nullptr) return MFX_ERR_INVALID_HANDLE;
  if (bs == nullptr || par == nullptr || bs->Data == nullptr) return MFX_ERR_NULL_PTR;
  if (par->mfx.CodecId != MFX_CODEC_AAC) return MFX_ERR_UNSUPPORTED;
  TAdtsHeader h{};
  if (!ParseAdts(bs->Data + bs->DataOffset, bs->DataLength, h)) return MFX_ERR_MORE_DATA;
  // The header stores the object type minus one, so a field of 1 is reported as 2.
  par->mfx.CodecProfile = mfxU16(h.profile + 1);
  par->mfx.SampleFrequency = h.frequency;
  par->mfx.NumChannel = mfxU16(h.channels);
  par->mfx.BitPerSample = 16;
  return MFX_ERR_NONE;
}

// A second call without a Close is refused, so a live decoder is not overwritten and leaked. The
// session receives the new one only after the codec has opened.
mfxStatus MFXAudioDECODE_Init(mfxSession session, mfxAudioParam* par) {
  if (session == nullptr) return MFX_ERR_INVALID_HANDLE;
  if (par == nullptr) return MFX_ERR_NULL_PTR;
  if (session->dec != nullptr) return MFX_ERR_UNDEFINED_BEHAVIOR;
  if (par->mfx.CodecId != MFX_CODEC_AAC || par->mfx.NumChannel == 0 || par->mfx.NumChannel > 8 ||
      par->mfx.SampleFrequency == 0)
    return MFX_ERR_INVALID_AUDIO_PARAM;
  auto* d = new TDecoder();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  d->ctx = avcodec_alloc_context3(codec);
  d->pkt = av_packet_alloc();
  d->frame = av_frame_alloc();
  if (d->ctx == nullptr || d->pkt == nullptr || d->frame == nullptr) {
    delete d;
    return MFX_ERR_MEMORY_ALLOC;
  }
  d->ctx->sample_rate = int(par->mfx.SampleFrequency);
  av_channel_layout_default(&d->ctx->ch_layout, par->mfx.NumChannel);
  if (avcodec_open2(d->ctx, codec, nullptr) < 0) {
    delete d;
    return MFX_ERR_UNSUPPORTED;
  }
  d->channels = par->mfx.NumChannel;
  session->dec = d;
  return MFX_ERR_NONE;
}

mfxStatus MFXAudioDECODE_QueryIOSize(mfxSession session, mfxAudioParam* par, mfxAudioAllocRequest* request) {
  if (session == nullptr) return MFX_ERR_INVALID_HANDLE;
  if (par == nullptr || request == nullptr) return MFX_ERR_NULL_PTR;
  if (par->mfx.NumChannel == 0) return MFX_ERR_INVALID_AUDIO_PARAM;
  request->SuggestedInputSize = kMaxAdtsFrame;
  // Room for a frame of implicit SBR (twice the core frame).
  request->SuggestedOutputSize = 2 * kAacFrameSamples * par->mfx.NumChannel * 2;
  return MFX_ERR_NONE;
}

mfxStatus MFXAudioDECODE_DecodeFrameAsync(mfxSession session, mfxBitstream* bs, mfxAudioFrame* frame,
                                          mfxSyncPoint* syncp) {
  if (session == nullptr || session->dec == nullptr) return MFX_ERR_NOT_INITIALIZED;
  if (bs == nullptr || frame == nullptr || syncp == nullptr || bs->Data == nullptr || frame->Data == nullptr)
    return MFX_ERR_NULL_PTR;
  *syncp = nullptr;
  TDecoder* d = session->dec;
  TAdtsHeader h{};
  if (!ParseAdts(bs->Data + bs->DataOffset, bs->DataLength, h)) return MFX_ERR_MORE_DATA;
  // The copy gives the codec a packet with the zeroed padding it may read past the end, which the
  // caller's buffer need not have.
  if (av_new_packet(d->pkt, int(h.frameLength)) < 0) return MFX_ERR_MEMORY_ALLOC;
  std::memcpy(d->pkt->data, bs->Data + bs->DataOffset, h.frameLength);
  // The frame counts as consumed before it is decoded, so one that the codec rejects is not
  // offered again on the next call.
  bs->DataOffset += h.frameLength;
  bs->DataLength -= h.frameLength;
  int r = avcodec_send_packet(d->ctx, d->pkt);
  av_packet_unref(d->pkt);
  if (r < 0 && r != AVERROR(EAGAIN)) return MFX_ERR_UNKNOWN;
  r = avcodec_receive_frame(d->ctx, d->frame);
  // The codec may take a packet without giving a frame yet; the caller continues with the next
  // one.
  if (r == AVERROR(EAGAIN)) return MFX_ERR_MORE_DATA;
  if (r < 0) return MFX_ERR_UNKNOWN;
  // Sizes come from the decoded frame and not from Init, as the stream can yield more samples or
  // channels than its header announced. 1024 stereo samples need 4096 bytes.
  const int ch = d->frame->ch_layout.nb_channels;
  const int n = d->frame->nb_samples;
  const uint64_t bytes = uint64_t(ch) * uint64_t(n) * 2u;
  if (bytes > frame->MaxLength) {
    av_frame_unref(d->frame);
    return MFX_ERR_NOT_ENOUGH_BUFFER;
  }
  auto* dst = reinterpret_cast<int16_t*>(frame->Data);
  const auto fmt = AVSampleFormat(d->frame->format);
  for (int c = 0; c < ch; ++c) {
    for (int i = 0; i < n; ++i) {
      int16_t v;
      if (fmt == AV_SAMPLE_FMT_FLTP)
        v = FloatToS16(reinterpret_cast<const float*>(d->frame->extended_data[c])[i]);
      else if (fmt == AV_SAMPLE_FMT_S16P)
        v = reinterpret_cast<const int16_t*>(d->frame->extended_data[c])[i];
      else
        v = 0;
      // Turns one plane per channel into interleaved order: in stereo, sample 3 of channel 1 lands
      // at index 3 * 2 + 1 = 7.
      dst[size_t(i) * size_t(ch) + size_t(c)] = v;
    }
  }
  frame->DataLength = mfxU32(bytes);
  frame->NumChannels = mfxU16(ch);
  frame->BitPerSample = 16;
  frame->TimeStamp = bs->TimeStamp;
  av_frame_unref(d->frame);
  *syncp = &gDone;
  return MFX_ERR_NONE;
}

mfxStatus MFXAudioDECODE_Reset(mfxSession session, mfxAudioParam* par) {
  if (session == nullptr) return MFX_ERR_INVALID_HANDLE;
  if (session->dec == nullptr) return MFX_ERR_NOT_INITIALIZED;
  if (par == nullptr) return MFX_ERR_NULL_PTR;
  // A flush keeps some of the codec's history; a new codec does not.
  delete session->dec;
  // Must be null before Init, which refuses a session that already has a decoder. If Init then
  // fails, the session has none and later decode calls report MFX_ERR_NOT_INITIALIZED.
  session->dec = nullptr;
  return MFXAudioDECODE_Init(session, par);
}

mfxStatus MFXAudioDECODE_Close(mfxSession session) {
  if (session == nullptr) return MFX_ERR_INVALID_HANDLE;
  if (session->dec == nullptr) return MFX_ERR_NOT_INITIALIZED;
  delete session->dec;
  session->dec = nullptr;
  return MFX_ERR_NONE;
}

mfxStatus MFXAudioENCODE_QueryIOSize(mfxSession session, mfxAudioParam* par, mfxAudioAllocRequest* request) {
  if (session == nullptr) return MFX_ERR_INVALID_HANDLE;
  if (par == nullptr || request == nullptr) return MFX_ERR_NULL_PTR;
  if (par->mfx.NumChannel == 0 || par->mfx.NumChannel > 8 || par->mfx.BitPerSample != 16)
    return MFX_ERR_INVALID_AUDIO_PARAM;
  // One full block of 16-bit PCM, 4096 bytes for stereo. Other sizes work too, since the encoder
  // collects samples between calls.
  request->SuggestedInputSize = kAacFrameSamples * par->mfx.NumChannel * 2u;
  request->SuggestedOutputSize = kMaxAdtsFrame;
  return MFX_ERR_NONE;
}

mfxStatus MFXAudioENCODE_Init(mfxSession session, mfxAudioParam* par) {
  if (session == nullptr) return MFX_ERR_INVALID_HANDLE;
  if (par == nullptr) return MFX_ERR_NULL_PTR;
  if (session->enc != nullptr) return MFX_ERR_UNDEFINED_BEHAVIOR;
  const uint32_t ch = par->mfx.NumChannel;
  // Channel configurations 1..6 and 8 exist; 7 channels have no configuration value.
  if (par->mfx.CodecId != MFX_CODEC_AAC || ch == 0 || ch > 8 || ch == 7 || par->mfx.BitPerSample != 16 ||
      par->mfx.CodecProfile != MFX_PROFILE_AAC_LC || par->mfx.OutputFormat != MFX_AUDIO_AAC_ADTS)
    return MFX_ERR_INVALID_AUDIO_PARAM;
  // The rate must have a table index because the ADTS header can carry nothing else; checking here
  // comes before any allocation.
  int fi = AdtsFrequencyIndex(par->mfx.SampleFrequency);
  if (fi < 0) return MFX_ERR_INVALID_AUDIO_PARAM;
  auto* e = new TEncoder();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  e->ctx = avcodec_alloc_context3(codec);
  e->pkt = av_packet_alloc();
  e->frame = av_frame_alloc();
  if (e->ctx == nullptr || e->pkt == nullptr || e->frame == nullptr) {
    delete e;
    return MFX_ERR_MEMORY_ALLOC;
  }
  e->ctx->sample_rate = int(par->mfx.SampleFrequency);
  av_channel_layout_default(&e->ctx->ch_layout, int(ch));
  // Planar float is the layout that SendFrame writes, one plane per channel.
  e->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  e->ctx->bit_rate = par->mfx.Bitrate != 0 ? par->mfx.Bitrate : 128000;
  e->ctx->profile = FF_PROFILE_AAC_LOW;
  // One tick per sample, so a pts is simply a sample count and CollectPackets can convert it using
  // the frequency.
  e->ctx->time_base = AVRational{1, int(par->mfx.SampleFrequency)};
  // SendFrame always supplies 1024 samples per channel, so a codec with another block size is
  // turned down.
  if (avcodec_open2(e->ctx, codec, nullptr) < 0 || e->ctx->frame_size != int(kAacFrameSamples)) {
    delete e;
    return MFX_ERR_UNSUPPORTED;
  }
  e->channels = ch;
  e->frequency = par->mfx.SampleFrequency;
  e->frequencyIndex = fi;
  session->enc = e;
  return MFX_ERR_NONE;
}

namespace {

// The length field counts the 7 header bytes as well. A raw packet of 364 bytes gives len 371,
// written as 0 in h[3], 371 >> 3 = 0x2E in h[4] and (3 << 5) | 0x1F = 0x7F in h[5], which
// ParseAdts reads back.
void WrapAdts(TEncoder* e, const uint8_t* raw, uint32_t size, std::vector<uint8_t>& out) {
  const uint32_t len = size + 7;
  out.resize(len);
  uint8_t* h = out.data();
  h[0] = 0xFF;
  h[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  h[2] = uint8_t(((MFX_PROFILE_AAC_LC - 1) << 6) | (e->frequencyIndex << 2) | ((e->channels >> 2) & 1));
  h[3] = uint8_t(((e->channels & 3) << 6) | ((len >> 11) & 3));
  h[4] = uint8_t((len >> 3) & 0xFF);
  h[5] = uint8_t(((len & 7) << 5) | 0x1F);
  // Together with the low five bits of h[5], the upper six bits here set the buffer fullness to
  // all ones, the mark for variable rate. The last two bits, 0, mean one AAC block in the frame.
  h[6] = 0xFC;
  std::memcpy(h + 7, raw, size);
}

// Empties the codec after each send, so it has room for the next block. Needing more input and
// having reached the end are both normal ways out.
mfxStatus CollectPackets(TEncoder* e) {
  for (;;) {
    int r = avcodec_receive_packet(e->ctx, e->pkt);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return MFX_ERR_NONE;
    if (r < 0) return MFX_ERR_UNKNOWN;
    // A longer frame would overflow the 13-bit length and the header would state a wrong size.
    if (uint32_t(e->pkt->size) + 7 > kMaxAdtsFrame) {
      av_packet_unref(e->pkt);
      return MFX_ERR_UNKNOWN;
    }
    TEncoded enc;
    WrapAdts(e, e->pkt->data, uint32_t(e->pkt->size), enc.adts);
    int64_t pts = e->pkt->pts == AV_NOPTS_VALUE ? 0 : e->pkt->pts;
    // Without the clamp a negative pts would wrap to a huge unsigned number in the next line.
    if (pts < 0) pts = 0;  // the codec's priming frames
    // Multiplying before dividing keeps the fraction: on a 90000 Hz clock, pts 1024 at 48000 Hz is
    // 1024 * 90000 / 48000 = 1920 ticks after the base.
    enc.timeStamp90k = e->baseTime90k + uint64_t(pts) * MFX_TIME_STAMP_FREQUENCY / e->frequency;
    e->out.push_back(std::move(enc));
    av_packet_unref(e->pkt);
  }
}

// Reads exactly 1024 * channels values, so the caller must have a full block ready. The frame's
// fields are set on every call because av_frame_unref resets them.
mfxStatus SendFrame(TEncoder* e, const int16_t* samples) {
  e->frame->nb_samples = int(kAacFrameSamples);
  e->frame->format = AV_SAMPLE_FMT_FLTP;
  if (av_channel_layout_copy(&e->frame->ch_layout, &e->ctx->ch_layout) < 0) return MFX_ERR_MEMORY_ALLOC;
  if (av_frame_get_buffer(e->frame, 0) < 0) return MFX_ERR_MEMORY_ALLOC;
  for (uint32_t c = 0; c < e->channels; ++c) {
    auto* dst = reinterpret_cast<float*>(e->frame->extended_data[c]);
    // Separates the channels and undoes the scale of FloatToS16: 16384 becomes 0.5.
    for (uint32_t i = 0; i < kAacFrameSamples; ++i) dst[i] = samples[i * e->channels + c] / 32768.0f;
  }
  e->frame->pts = e->samplesSent;
  e->samplesSent += kAacFrameSamples;
  int r = avcodec_send_frame(e->ctx, e->frame);
  av_frame_unref(e->frame);
  if (r < 0) return MFX_ERR_UNKNOWN;
  return CollectPackets(e);
}

}  // namespace

// A PCM frame adds input, and a null frame drains. Either way at most one packet is returned, so
// after the last PCM keep calling with null until MFX_ERR_MORE_DATA.
mfxStatus MFXAudioENCODE_EncodeFrameAsync(mfxSession session, mfxAudioFrame* frame, mfxBitstream* bs,
                                          mfxSyncPoint* syncp) {
  if (session == nullptr || session->enc == nullptr) return MFX_ERR_NOT_INITIALIZED;
  if (bs == nullptr || syncp == nullptr || bs->Data == nullptr) return MFX_ERR_NULL_PTR;
  *syncp = nullptr;
  TEncoder* e = session->enc;
  if (frame != nullptr) {
    if (e->flushed) return MFX_ERR_UNDEFINED_BEHAVIOR;
    if (frame->DataLength != 0 && frame->Data == nullptr) return MFX_ERR_NULL_PTR;
    if (!e->haveBase) {
      e->haveBase = true;
      e->baseTime90k = frame->TimeStamp;
    }
    // Counts 16-bit values across all channels, not samples per channel; an odd last byte is
    // dropped.
    const size_t count = frame->DataLength / 2;
    const auto* s = reinterpret_cast<const int16_t*>(frame->Data);
    e->pending.insert(e->pending.end(), s, s + count);
    const size_t block = size_t(kAacFrameSamples) * e->channels;
    size_t used = 0;
    // With stereo blocks of 2048, 5000 pending values give two blocks and used = 4096. The
    // remaining 904 wait for the next call, and erasing once after the loop avoids shifting the
    // vector for each block.
    while (e->pending.size() - used >= block) {
      mfxStatus st = SendFrame(e, e->pending.data() + used);
      if (st != MFX_ERR_NONE) return st;
      used += block;
    }
    e->pending.erase(e->pending.begin(), e->pending.begin() + std::ptrdiff_t(used));
  } else if (!e->flushed) {
    // Drain: the partial last block is padded with silence, then the codec gives up what it holds.
    e->flushed = true;
    if (!e->pending.empty()) {
      // Pads to a whole block because SendFrame cannot take less.
      e->pending.resize(size_t(kAacFrameSamples) * e->channels, 0);
      mfxStatus st = SendFrame(e, e->pending.data());
      if (st != MFX_ERR_NONE) return st;
      e->pending.clear();
    }
    // The null frame tells the codec that no more input comes, which makes it release its delayed
    // packets.
    if (avcodec_send_frame(e->ctx, nullptr) < 0) return MFX_ERR_UNKNOWN;
    mfxStatus st = CollectPackets(e);
    if (st != MFX_ERR_NONE) return st;
  }
  if (e->out.empty()) return MFX_ERR_MORE_DATA;
  TEncoded& first = e->out.front();
  // The packet stays at the front of the queue. Samples passed with this call have already been
  // taken in, so passing them again would encode them twice.
  if (uint64_t(bs->DataOffset) + bs->DataLength + first.adts.size() > bs->MaxLength) return MFX_ERR_NOT_ENOUGH_BUFFER;
  // Appends after data already in the bitstream, so DataOffset is left alone and several packets
  // can gather in one buffer. The time stamp is then that of the last packet.
  std::memcpy(bs->Data + bs->DataOffset + bs->DataLength, first.adts.data(), first.adts.size());
  bs->DataLength += mfxU32(first.adts.size());
  bs->TimeStamp = first.timeStamp90k;
  e->out.pop_front();
  *syncp = &gDone;
  return MFX_ERR_NONE;
}

mfxStatus MFXAudioENCODE_Close(mfxSession session) {
  if (session == nullptr) return MFX_ERR_INVALID_HANDLE;
  if (session->enc == nullptr) return MFX_ERR_NOT_INITIALIZED;
  // Samples still pending and packets still queued are lost here, so drain before closing.
  delete session->enc;
  session->enc = nullptr;
  return MFX_ERR_NONE;
}
