// The source reader over libavformat and libavcodec. Audio streams set to a PCM or float type
// are decoded and converted (rate, channels, sample format) to exactly that type by the reader
// itself; other streams hand out their packets as they are. Seeking is sample-exact for
// converted audio: the reader decodes from a little before the position and drops what lies
// before it.
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "foundation/log/LogClient.h"
#include "platform/mf/MFObjects.h"
#include "platform/mf/MFTransforms.h"
#include "platform/win32/Win32Api.h"

namespace qelmf {
namespace {

// Demuxes a media file on demand and hands its streams out as samples. ReadSample serves what a
// stream has queued and otherwise calls ReadMore, which routes one packet by stream: converted
// audio runs through DecodePacket, ConvertFrame and EmitConverted into ready, other streams queue
// the packet itself. At the end of the file FinishStreams drains decoders and converters before it
// marks the streams as ended. Converted audio is timed by counting output frames from the first
// decoded one. The private helpers expect the mutex to be held; Open runs before the reader is
// handed out and takes no lock.
constexpr int64_t kHns = 10000000;        // 100-ns units per second
// Equals 0.2 seconds. The run-up gives the decoder and the converter earlier audio to work from,
// and EmitConverted then trims it away.
constexpr int64_t kSeekPreRollHns = 2000000;  // decode this much before a seek position
constexpr size_t kMaxQueuedPackets = 4096;   // packets kept for a selected stream nobody reads

// Container formats the reader opens (those Media Foundation reads on its own).
bool IsReadableFormat(const char* name) {
  static const char* const kNames[] = {"mov", "mp3", "wav", "aac", "asf", "flac", "avi", "amr"};
  std::string first(name ? name : "");
  // libavformat names can be comma-separated lists such as "mov,mp4,m4a,3gp,3g2,mj2", and just the
  // first entry is compared. Without a comma the whole name is kept; a null name becomes empty and
  // matches nothing.
  first = first.substr(0, first.find(','));
  for (const char* n : kNames)
    if (first == n) return true;
  return false;
}

// A codec outside the list gets a GUID made from a fixed upper half and the low 16 bits of its id,
// so its stream is still listed with a subtype.
GUID AudioSubtypeFor(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_AAC: return MFAudioFormat_AAC;
    case AV_CODEC_ID_MP3: return MFAudioFormat_MP3;
    case AV_CODEC_ID_FLAC: return MFAudioFormat_FLAC;
    case AV_CODEC_ID_WMAV2: return MFAudioFormat_WMAudioV8;
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_U8: return MFAudioFormat_PCM;
    case AV_CODEC_ID_PCM_F32LE: return MFAudioFormat_Float;
    default: return MFMakeFourCCGuid(0x51450000u | (uint32_t(id) & 0xFFFF));
  }
}

// The format converted audio leaves in. Block sizes the samples handed out and AvBlock the
// conversion buffer: 24-bit stereo takes 6 bytes per frame in the first and 8 in the second.
struct TOutFormat {
  uint32_t channels = 0, rate = 0, bits = 0;
  bool isFloat = false;
  uint32_t Block() const { return channels * bits / 8; }
  AVSampleFormat AvFormat() const {
    if (isFloat) return AV_SAMPLE_FMT_FLT;
    return bits == 8 ? AV_SAMPLE_FMT_U8 : (bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32);
  }
  uint32_t AvBlock() const { return channels * (bits == 24 ? 4 : bits / 8); }
};

// Owns its raw pointers except st, which belongs to the format context. It has no destructor, so
// the local copy in Open can go away after the move into streams_; the reader's destructor does
// the freeing.
struct TStream {
  int avIndex = 0;
  AVStream* st = nullptr;
  bool audio = false;
  bool selected = false;
  IMFMediaType* native = nullptr;
  IMFMediaType* current = nullptr;
  // Decides which queue fills: ready when set, packets when not.
  bool convert = false;  // decoded to out
  TOutFormat out;
  AVCodecContext* dec = nullptr;
  SwrContext* swr = nullptr;
  // These three record the input the converter was built for, so that EnsureSwr can tell when a
  // frame no longer matches.
  AVChannelLayout swrInLayout{};
  int swrInRate = 0;
  int swrInFormat = -1;
  // The queue holds one reference to each sample; ReadSample passes that reference on to its
  // caller.
  std::deque<IMFSample*> ready;
  std::deque<AVPacket*> packets;  // pass-through streams
  // No more input will come. Queued samples are still delivered before the end is reported.
  bool eos = false;
  bool haveTime = false;
  int64_t baseSample = 0;  // output-rate frame index of the first frame since the last start
  uint64_t framesOut = 0;
  // In 100-ns units, -1 when there is nothing to trim.
  int64_t trimTarget = -1;  // after a seek: drop converted audio before this time
  std::vector<uint8_t> wide;
};

class TSourceReader final : public IMFSourceReader {
 public:
  // The calls here accept null pointers, so this also cleans up after an Open that stopped
  // halfway. The format context goes last because the streams' st pointers refer into it.
  ~TSourceReader() override {
    for (auto& s : streams_) {
      for (auto* x : s.ready) x->Release();
      for (auto* p : s.packets) av_packet_free(&p);
      SafeRelease(&s.native);
      SafeRelease(&s.current);
      avcodec_free_context(&s.dec);
      swr_free(&s.swr);
      av_channel_layout_uninit(&s.swrInLayout);
    }
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avformat_close_input(&fmt_);
  }
  HRESULT Open(const std::string& path);

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMFSourceReader) {
      *ppv = static_cast<IMFSourceReader*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.DoAddRef(); }
  ULONG Release() override {
    ULONG left;
    if (refs_.DoRelease(&left)) delete this;
    return left;
  }

  HRESULT GetStreamSelection(DWORD index, BOOL* p) override {
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_);
    TStream* s = Resolve(index);
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    *p = s->selected;
    return S_OK;
  }
  // Takes effect as packets are read: ReadMore drops those of an unselected stream, so selecting
  // it later does not bring them back.
  HRESULT SetStreamSelection(DWORD index, BOOL on) override {
    std::lock_guard<std::mutex> lock(m_);
    if (index == MF_SOURCE_READER_ALL_STREAMS) {
      for (auto& s : streams_) s.selected = on;
      return S_OK;
    }
    TStream* s = Resolve(index);
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    s->selected = on;
    return S_OK;
  }
  // A stream has exactly one native type, at index 0. The caller gets a copy, so its changes do
  // not reach the reader.
  HRESULT GetNativeMediaType(DWORD index, DWORD typeIndex, IMFMediaType** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    std::lock_guard<std::mutex> lock(m_);
    TStream* s = Resolve(index);
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    if (typeIndex > 0) return MF_E_NO_MORE_TYPES;
    *pp = Copy(s->native);
    return S_OK;
  }
  HRESULT GetCurrentMediaType(DWORD index, IMFMediaType** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    std::lock_guard<std::mutex> lock(m_);
    TStream* s = Resolve(index);
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    *pp = Copy(s->current);
    return S_OK;
  }
  HRESULT SetCurrentMediaType(DWORD index, DWORD*, IMFMediaType* type) override;
  HRESULT SetCurrentPosition(REFGUID format, const PROPVARIANT& pos) override;
  HRESULT ReadSample(DWORD index, DWORD flags, DWORD* actual, DWORD* streamFlags, LONGLONG* time,
                     IMFSample** sample) override;
  // Empties the queues but leaves the file position, decoder and converter as they are, so reading
  // goes on from the next packet.
  HRESULT Flush(DWORD index) override {
    std::lock_guard<std::mutex> lock(m_);
    for (size_t i = 0; i < streams_.size(); ++i) {
      TStream& s = streams_[i];
      // Resolve turns the first-audio and first-video constants into a real stream, so comparing
      // addresses covers those and plain indexes alike.
      if (index != MF_SOURCE_READER_ALL_STREAMS && Resolve(index) != &s) continue;
      for (auto* x : s.ready) x->Release();
      s.ready.clear();
      for (auto* p : s.packets) av_packet_free(&p);
      s.packets.clear();
    }
    return S_OK;
  }
  HRESULT GetPresentationAttribute(DWORD index, REFGUID key, PROPVARIANT* v) override {
    if (!v) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_);
    // The value starts empty, so a caller that ignores an error finds no stale content.
    PropVariantInit(v);
    if (index != MF_SOURCE_READER_MEDIASOURCE) return Resolve(index) ? MF_E_ATTRIBUTENOTFOUND : MF_E_INVALIDSTREAMNUMBER;
    if (key == MF_PD_DURATION) {
      if (fmt_->duration == AV_NOPTS_VALUE || fmt_->duration < 0) return MF_E_ATTRIBUTENOTFOUND;
      v->vt = VT_UI8;
      // libavformat counts in microseconds, so the factor is 10: 1500000 becomes 15000000, or 1.5
      // seconds.
      v->uhVal = uint64_t(fmt_->duration) * (kHns / AV_TIME_BASE);
      return S_OK;
    }
    if (key == MF_PD_TOTAL_FILE_SIZE) {
      const int64_t n = fmt_->pb ? avio_size(fmt_->pb) : -1;
      if (n < 0) return MF_E_ATTRIBUTENOTFOUND;
      v->vt = VT_UI8;
      v->uhVal = uint64_t(n);
      return S_OK;
    }
    return MF_E_ATTRIBUTENOTFOUND;
  }

 private:
  // The two special constants pick the first stream of their kind in file order; other values are
  // plain indexes. Returns null when there is no such stream.
  TStream* Resolve(DWORD index) {
    if (index == MF_SOURCE_READER_FIRST_AUDIO_STREAM || index == MF_SOURCE_READER_FIRST_VIDEO_STREAM) {
      const bool audio = index == MF_SOURCE_READER_FIRST_AUDIO_STREAM;
      for (auto& s : streams_)
        if (s.audio == audio) return &s;
      return nullptr;
    }
    return index < streams_.size() ? &streams_[index] : nullptr;
  }
  static IMFMediaType* Copy(IMFMediaType* from) {
    IMFMediaType* t = NewMediaType();
    from->CopyAllItems(t);
    return t;
  }
  bool ReadMore();  // reads one packet (or ends the streams); false on a read error
  void FinishStreams();
  bool DecodePacket(TStream& s, const AVPacket* p);
  bool ConvertFrame(TStream& s, const AVFrame* f);
  bool EmitConverted(TStream& s, int frames);
  bool EnsureSwr(TStream& s, const AVFrame* f);
  void ResetForSeek(TStream& s);

  TRefCounted refs_;
  std::mutex m_;
  AVFormatContext* fmt_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  // Filled by Open and not resized afterwards, so pointers to its elements stay valid and the
  // offset from data() gives the stream index.
  std::vector<TStream> streams_;
  std::vector<int> byAvIndex_;  // av stream index -> reader stream index, -1 when not offered
  bool anyRead_ = false;
  bool ended_ = false;
};

// An early return leaves whatever was acquired so far in the members; the creator releases the
// reader, and the destructor frees it.
HRESULT TSourceReader::Open(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno));
  // Directories, pipes and devices are refused before libavformat tries to read them.
  if (!S_ISREG(sb.st_mode)) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  if (avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr) < 0) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  if (!IsReadableFormat(fmt_->iformat->name)) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  // Some containers do not state all codec parameters in the header; this reads ahead to fill in
  // what the types below are built from.
  if (avformat_find_stream_info(fmt_, nullptr) < 0) return MF_E_INVALID_FILE_FORMAT;
  pkt_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (!pkt_ || !frame_) return E_OUTOFMEMORY;
  byAvIndex_.assign(fmt_->nb_streams, -1);
  bool firstAudio = true, firstVideo = true;
  for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
    AVStream* st = fmt_->streams[i];
    const AVCodecParameters* cp = st->codecpar;
    // Subtitle and data streams keep -1 in byAvIndex_, so reader indexes can be lower than those
    // in the file.
    if (cp->codec_type != AVMEDIA_TYPE_AUDIO && cp->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    // Cover art appears as a video stream with a single picture and would otherwise be taken for
    // the first video stream.
    if (cp->codec_type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
    TStream s;
    s.avIndex = int(i);
    s.st = st;
    s.audio = cp->codec_type == AVMEDIA_TYPE_AUDIO;
    bool& first = s.audio ? firstAudio : firstVideo;
    s.selected = first;  // the first audio and the first video stream start selected
    first = false;
    IMFMediaType* t = NewMediaType();
    if (s.audio) {
      t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
      t->SetGUID(MF_MT_SUBTYPE, AudioSubtypeFor(cp->codec_id));
      t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, uint32_t(std::max(0, cp->ch_layout.nb_channels)));
      t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, uint32_t(std::max(0, cp->sample_rate)));
      // Nonzero just for codecs with a fixed sample size, such as PCM; for compressed audio both
      // attributes stay unset.
      const int bits = av_get_bits_per_sample(cp->codec_id);
      if (bits > 0) {
        t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, uint32_t(bits));
        t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
      }
      if (cp->block_align > 0) t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, uint32_t(cp->block_align));
      if (cp->bit_rate > 0) t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, uint32_t(cp->bit_rate / 8));
    } else {
      t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
      t->SetGUID(MF_MT_SUBTYPE, cp->codec_id == AV_CODEC_ID_H264 ? MFVideoFormat_H264
                                                                 : MFMakeFourCCGuid(cp->codec_tag));
      if (cp->width > 0 && cp->height > 0) MFSetAttributeSize(t, MF_MT_FRAME_SIZE, uint32_t(cp->width), uint32_t(cp->height));
      if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0)
        MFSetAttributeRatio(t, MF_MT_FRAME_RATE, uint32_t(st->avg_frame_rate.num), uint32_t(st->avg_frame_rate.den));
    }
    // Passes on the codec's setup data, which a caller needs to decode the pass-through packets on
    // its own.
    if (cp->extradata_size > 0) t->SetBlob(MF_MT_USER_DATA, cp->extradata, uint32_t(cp->extradata_size));
    s.native = t;
    // Streams start as pass-through until SetCurrentMediaType asks for PCM or float.
    s.current = Copy(t);
    // Taken before the push, so the current size is the index the new entry will get.
    byAvIndex_[i] = int(streams_.size());
    streams_.push_back(std::move(s));
  }
  if (streams_.empty()) return MF_E_INVALID_FILE_FORMAT;
  return S_OK;
}

// Either returns a stream to its stored format or sets up decoding to PCM or float. Stream state
// changes after the checks have passed, so a refused type leaves the earlier setup working.
HRESULT TSourceReader::SetCurrentMediaType(DWORD index, DWORD*, IMFMediaType* type) {
  if (!type) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_);
  TStream* s = Resolve(index);
  if (!s) return MF_E_INVALIDSTREAMNUMBER;
  GUID major{}, sub{}, nativeSub{};
  if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || FAILED(type->GetGUID(MF_MT_SUBTYPE, &sub)))
    return MF_E_INVALIDMEDIATYPE;
  s->native->GetGUID(MF_MT_SUBTYPE, &nativeSub);
  const GUID wantMajor = s->audio ? MFMediaType_Audio : MFMediaType_Video;
  if (major != wantMajor) return MF_E_INVALIDMEDIATYPE;
  // PCM and float are kept off this shortcut even when stored that way, because the request may
  // ask for another rate, channel count or sample size.
  if (sub == nativeSub && !(s->audio && (sub == MFAudioFormat_PCM || sub == MFAudioFormat_Float))) {
    // the stream as it is stored
    avcodec_free_context(&s->dec);
    s->convert = false;
    SafeRelease(&s->current);
    s->current = Copy(s->native);
    return S_OK;
  }
  if (!s->audio || (sub != MFAudioFormat_PCM && sub != MFAudioFormat_Float)) return MF_E_TOPO_CODEC_NOT_FOUND;

  AVCodecContext* dec = s->dec;
  // A decoder opened by an earlier call is reused. A new one stays in the local variable until the
  // type is accepted.
  if (!dec) {
    const AVCodec* codec = avcodec_find_decoder(s->st->codecpar->codec_id);
    if (!codec) return MF_E_TOPO_CODEC_NOT_FOUND;
    dec = avcodec_alloc_context3(codec);
    if (!dec) return E_OUTOFMEMORY;
    if (avcodec_parameters_to_context(dec, s->st->codecpar) < 0 || avcodec_open2(dec, codec, nullptr) < 0) {
      avcodec_free_context(&dec);
      return MF_E_TOPO_CODEC_NOT_FOUND;
    }
    // Gives the decoder the unit of the packet times it will receive.
    dec->pkt_timebase = s->st->time_base;
  }
  // Missing fields take the decoder's own values.
  TOutFormat o;
  o.isFloat = sub == MFAudioFormat_Float;
  // The decoder's values are the defaults, so a type with nothing but PCM or float as its subtype
  // keeps the source rate and channels. Sample size defaults to 16 bits for PCM and 32 for float.
  o.channels = MFGetAttributeUINT32(type, MF_MT_AUDIO_NUM_CHANNELS, uint32_t(std::max(0, dec->ch_layout.nb_channels)));
  o.rate = MFGetAttributeUINT32(type, MF_MT_AUDIO_SAMPLES_PER_SECOND, uint32_t(std::max(0, dec->sample_rate)));
  o.bits = MFGetAttributeUINT32(type, MF_MT_AUDIO_BITS_PER_SAMPLE, o.isFloat ? 32 : 16);
  const UINT32 block = MFGetAttributeUINT32(type, MF_MT_AUDIO_BLOCK_ALIGNMENT, o.channels * o.bits / 8);
  // The defaults agree by construction; only values the caller supplies can conflict. 48000 Hz
  // stereo 16-bit needs a block of 4 and 192000 bytes per second.
  const UINT32 avg = MFGetAttributeUINT32(type, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, o.rate * block);
  const bool bitsOk = o.isFloat ? o.bits == 32 : (o.bits == 8 || o.bits == 16 || o.bits == 24 || o.bits == 32);
  if (!bitsOk || o.channels == 0 || o.channels > 8 || o.rate < 1000 || o.rate > 384000 ||
      block != o.channels * o.bits / 8 || avg != o.rate * block) {
    // Frees the decoder just when this call opened it; one that already belongs to the stream
    // stays in use.
    if (dec != s->dec) avcodec_free_context(&dec);
    return MF_E_INVALIDMEDIATYPE;
  }
  s->dec = dec;
  s->convert = true;
  s->out = o;
  // EnsureSwr compares just the input side, so without this a converter built for the previous
  // output format would be kept.
  swr_free(&s->swr);
  // The stored type is written out in full, so GetCurrentMediaType also shows the values that were
  // filled in by default.
  IMFMediaType* t = NewMediaType();
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  t->SetGUID(MF_MT_SUBTYPE, sub);
  t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, o.channels);
  t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, o.rate);
  t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, o.bits);
  t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, o.Block());
  t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, o.rate * o.Block());
  t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
  UINT32 v = 0;
  // Optional fields are copied only when the caller set them, so absent ones stay absent.
  if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_PREFER_WAVEFORMATEX, &v))) t->SetUINT32(MF_MT_AUDIO_PREFER_WAVEFORMATEX, v);
  if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_CHANNEL_MASK, &v))) t->SetUINT32(MF_MT_AUDIO_CHANNEL_MASK, v);
  if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_VALID_BITS_PER_SAMPLE, &v))) t->SetUINT32(MF_MT_AUDIO_VALID_BITS_PER_SAMPLE, v);
  SafeRelease(&s->current);
  s->current = t;
  return S_OK;
}

// Drops everything that belongs to the old position, including what the decoder and converter hold
// inside. The next decoded frame sets a new time base, and the caller sets trimTarget.
void TSourceReader::ResetForSeek(TStream& s) {
  for (auto* x : s.ready) x->Release();
  s.ready.clear();
  for (auto* p : s.packets) av_packet_free(&p);
  s.packets.clear();
  if (s.dec) avcodec_flush_buffers(s.dec);
  swr_free(&s.swr);
  s.eos = false;
  s.haveTime = false;
  s.framesOut = 0;
}

HRESULT TSourceReader::SetCurrentPosition(REFGUID format, const PROPVARIANT& pos) {
  if (format != GUID_NULL) return MF_E_UNSUPPORTED_TIME_FORMAT;
  if (pos.vt != VT_I8) return E_INVALIDARG;
  if (pos.hVal < 0) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_);
  const int64_t target = pos.hVal;
  if (!anyRead_ && target == 0) return S_OK;  // already there
  // Pre-roll before the position; near the start, from the very first packet (whose time may
  // be below 0 when the codec's priming samples are cut by an edit list).
  int64_t seekUs = (target - kSeekPreRollHns) / (kHns / AV_TIME_BASE);
  // A target of 30000000 gives 2800000 microseconds. A target of 1000000 lies within the run-up
  // and gives a negative value, so the start of the file is used instead.
  if (seekUs <= 0) seekUs = fmt_->start_time != AV_NOPTS_VALUE ? std::min<int64_t>(0, fmt_->start_time) : 0;
  // The wanted position is also the upper bound, so the seek lands at or before it; landing later
  // would lose audio that trimming cannot restore.
  const int r = avformat_seek_file(fmt_, -1, INT64_MIN, seekUs, seekUs, 0);
  if (r < 0) return E_FAIL;
  // The streams share one file position, so all of them are reset. Pass-through streams do not use
  // trimTarget and may deliver packets from before it.
  for (auto& s : streams_) {
    ResetForSeek(s);
    s.trimTarget = target;
  }
  ended_ = false;
  anyRead_ = false;
  return S_OK;
}

// Builds the converter at the first frame and again when a frame's rate, sample format or layout
// differs from the last, as can happen within a stream.
bool TSourceReader::EnsureSwr(TStream& s, const AVFrame* f) {
  if (s.swr && s.swrInRate == f->sample_rate && s.swrInFormat == f->format &&
      av_channel_layout_compare(&s.swrInLayout, &f->ch_layout) == 0)
    return true;
  swr_free(&s.swr);
  av_channel_layout_uninit(&s.swrInLayout);
  // the frame's own layout is kept for the comparison; an unspecified one is read as the usual
  // layout of its channel count
  if (av_channel_layout_copy(&s.swrInLayout, &f->ch_layout) < 0) return false;
  s.swrInRate = f->sample_rate;
  s.swrInFormat = f->format;
  AVChannelLayout inL{}, outL{};
  if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&inL, f->ch_layout.nb_channels);
  else if (av_channel_layout_copy(&inL, &f->ch_layout) < 0)
    return false;
  // The output uses the usual layout for its channel count, and the library works out the mix from
  // the input layout.
  av_channel_layout_default(&outL, int(s.out.channels));
  const int r = swr_alloc_set_opts2(&s.swr, &outL, s.out.AvFormat(), int(s.out.rate), &inL,
                                    AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&inL);
  av_channel_layout_uninit(&outL);
  if (r < 0 || !s.swr || swr_init(s.swr) < 0) {
    // Also covers a failed swr_init, so a non-null converter is always an initialised one.
    swr_free(&s.swr);
    return false;
  }
  return true;
}

// Wraps the frames now in s.wide into a sample, dropping what lies before a seek target.
bool TSourceReader::EmitConverted(TStream& s, int frames) {
  // A converter may hold back all of its input at first, so no frames is a normal result.
  if (frames <= 0) return true;
  const uint32_t ab = s.out.AvBlock();
  int skip = 0;
  // Without a base time neither trimming nor timestamps can be worked out; ConvertFrame sets it
  // before it calls here.
  if (!s.haveTime) return false;
  if (s.trimTarget >= 0) {
    // counted in sample frames: the first frame kept is the first at or after the target
    const int64_t now = s.baseSample + int64_t(s.framesOut);
    // Rounds up so that no kept frame starts before the target. At 48000 Hz, 1000000 gives frame
    // 4800 and 1000001 gives 4801.
    const int64_t target = (s.trimTarget * int64_t(s.out.rate) + kHns - 1) / kHns;
    if (now < target) {
      // With 1024 frames starting at 4000 and a target of 4801, 801 are dropped and 223 kept.
      // Dropped frames still count in framesOut, which keeps later times right.
      skip = int(std::min<int64_t>(target - now, frames));
      s.framesOut += uint64_t(skip);
      if (skip == frames) return true;
    }
    // The target has been reached, so later audio passes untouched until the next seek.
    s.trimTarget = -1;
  }
  const int n = frames - skip;
  const uint32_t block = s.out.Block();
  IMFMediaBuffer* buf = NewMemoryBuffer(DWORD(size_t(n) * block));
  BYTE* p = nullptr;
  buf->Lock(&p, nullptr, nullptr);
  // The offset uses the converter's frame size because s.wide holds 24-bit audio as 32-bit; the
  // new buffer is sized with the packed block.
  const uint8_t* src = s.wide.data() + size_t(skip) * ab;
  if (s.out.bits == 24) {
    const auto* v = reinterpret_cast<const int32_t*>(src);
    for (size_t i = 0; i < size_t(n) * s.out.channels; ++i) {
      // Keeps the upper three bytes, low byte first: 0x12345678 is stored as 56 34 12.
      const uint32_t x = uint32_t(v[i]) >> 8;
      p[3 * i] = uint8_t(x);
      p[3 * i + 1] = uint8_t(x >> 8);
      p[3 * i + 2] = uint8_t(x >> 16);
    }
  } else {
    std::memcpy(p, src, size_t(n) * block);
  }
  buf->Unlock();
  buf->SetCurrentLength(DWORD(size_t(n) * block));
  IMFSample* sample = NewSample();
  sample->AddBuffer(buf);
  buf->Release();
  // Both ends come from the frame count, so a sample ends exactly where the next begins and
  // rounding leaves no gaps. av_rescale avoids overflow in the product.
  const int64_t t0 = av_rescale(s.baseSample + int64_t(s.framesOut), kHns, s.out.rate);
  const int64_t t1 = av_rescale(s.baseSample + int64_t(s.framesOut) + n, kHns, s.out.rate);
  sample->SetSampleTime(t0);
  sample->SetSampleDuration(t1 - t0);
  sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
  s.framesOut += uint64_t(n);
  s.ready.push_back(sample);
  return true;
}

// Converts one decoded frame, or with null empties the converter at the end of the stream. Success
// does not mean that a sample was queued: the frames may be held back or trimmed.
bool TSourceReader::ConvertFrame(TStream& s, const AVFrame* f) {
  if (!f) {  // flush the converter's delay
    if (!s.swr) return true;
    for (int i = 0; i < 64; ++i) {
      // The minimum gives the flush room even when the library reports nothing waiting.
      const int cap = std::max(1024, swr_get_out_samples(s.swr, 0));
      s.wide.resize(size_t(cap) * s.out.AvBlock());
      uint8_t* outp[1] = {s.wide.data()};
      const int got = swr_convert(s.swr, outp, cap, nullptr, 0);
      if (got <= 0) break;
      if (!EmitConverted(s, got)) return false;
    }
    return true;
  }
  if (f->nb_samples <= 0) return true;
  if (!EnsureSwr(s, f)) return false;
  // Just the first frame after a start or seek sets the base; later frames follow by count. A
  // timestamp of 48000 in 1/48000 units becomes base frame 44100 for 44100 Hz output.
  if (!s.haveTime) {
    const int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    s.baseSample = pts != AV_NOPTS_VALUE ? av_rescale_q(pts, s.st->time_base, AVRational{1, int(s.out.rate)}) : 0;
    s.framesOut = 0;
    s.haveTime = true;
  }
  const int cap = swr_get_out_samples(s.swr, f->nb_samples);
  if (cap < 0) return false;
  s.wide.resize(size_t(cap) * s.out.AvBlock() + s.out.AvBlock());
  uint8_t* outp[1] = {s.wide.data()};
  // extended_data lists all planes of planar audio, including those beyond the fixed-size data
  // array.
  const int got = swr_convert(s.swr, outp, cap, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  if (got < 0) return false;
  return EmitConverted(s, got);
}

// Sends one packet and takes out every frame the decoder has ready, which may be none or several.
// A null packet switches the decoder to draining, so it gives up its delayed frames.
bool TSourceReader::DecodePacket(TStream& s, const AVPacket* p) {
  int r = avcodec_send_packet(s.dec, p);
  // Damaged data is tolerated, so one bad packet does not end playback; a decoder that was already
  // drained is no error either.
  if (r < 0 && r != AVERROR_EOF && r != AVERROR_INVALIDDATA) return false;
  for (;;) {
    r = avcodec_receive_frame(s.dec, frame_);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r == AVERROR_INVALIDDATA) continue;
    if (r < 0) return false;
    const bool ok = ConvertFrame(s, frame_);
    // Must follow the conversion, which reads straight from the frame's buffers.
    av_frame_unref(frame_);
    if (!ok) return false;
  }
}

void TSourceReader::FinishStreams() {
  for (auto& s : streams_) {
    if (s.eos) continue;
    if (s.selected && s.convert && s.dec) {
      // The decoder is drained first because its last frames still pass through the converter,
      // which is flushed afterwards. Failures are not passed on: the stream ends with what it has.
      DecodePacket(s, nullptr);
      ConvertFrame(s, nullptr);
    }
    s.eos = true;
  }
  ended_ = true;
}

// Reaching the end also returns true; callers see it from eos and ended_. The packet may belong to
// another stream than the one being read, so ReadSample calls this repeatedly.
bool TSourceReader::ReadMore() {
  if (ended_) return true;
  const int r = av_read_frame(fmt_, pkt_);
  if (r == AVERROR_EOF) {
    FinishStreams();
    return true;
  }
  if (r < 0) return false;
  anyRead_ = true;
  // Gives -1 for streams Open did not offer and for indexes beyond the table, such as a stream
  // that turns up later in the file.
  const int idx = pkt_->stream_index >= 0 && size_t(pkt_->stream_index) < byAvIndex_.size()
                      ? byAvIndex_[size_t(pkt_->stream_index)]
                      : -1;
  bool ok = true;
  if (idx >= 0 && streams_[size_t(idx)].selected) {
    TStream& s = streams_[size_t(idx)];
    if (s.convert) {
      ok = DecodePacket(s, pkt_);
    } else if (s.packets.size() < kMaxQueuedPackets) {
      // pkt_ is reused for the next read, so the queue needs a packet of its own; the clone shares
      // the data by reference where it can.
      s.packets.push_back(av_packet_clone(pkt_));
    }
  }
  av_packet_unref(pkt_);
  return ok;
}

HRESULT TSourceReader::ReadSample(DWORD index, DWORD, DWORD* actual, DWORD* streamFlags, LONGLONG* time,
                                  IMFSample** sample) {
  if (!streamFlags || !sample) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_);
  *sample = nullptr;
  *streamFlags = 0;
  if (time) *time = 0;
  TStream* s = nullptr;
  if (index != MF_SOURCE_READER_ANY_STREAM) {
    s = Resolve(index);
    if (!s) return MF_E_INVALIDSTREAMNUMBER;
    // Reading an unselected stream would never succeed, since ReadMore drops its packets.
    if (!s->selected) return MF_E_INVALIDREQUEST;
  }
  // A pass either returns or reads one more packet. The limit of 16777216 passes keeps the loop
  // finite when no packet yields a sample.
  for (int guard = 0; guard < (1 << 24); ++guard) {
    TStream* from = s;
    if (!from) {
      // For any-stream reads the lowest index with something queued wins, whatever the sample
      // times.
      for (auto& c : streams_)
        if (c.selected && (!c.ready.empty() || !c.packets.empty())) {
          from = &c;
          break;
        }
      // Everything is read and the queues are empty, so the first selected stream is picked to
      // report the end through its eos flag.
      if (!from && ended_) {
        for (auto& c : streams_)
          if (c.selected) {
            from = &c;
            break;
          }
        if (!from) return MF_E_INVALIDREQUEST;
      }
    }
    if (from) {
      if (actual) *actual = DWORD(from - streams_.data());
      if (!from->ready.empty()) {
        IMFSample* x = from->ready.front();
        // The queue's reference goes to the caller, so there is no AddRef here.
        from->ready.pop_front();
        if (time) x->GetSampleTime(time);
        *sample = x;
        return S_OK;
      }
      if (!from->packets.empty()) {
        AVPacket* p = from->packets.front();
        from->packets.pop_front();
        IMFMediaBuffer* buf = NewMemoryBuffer(DWORD(p->size));
        BYTE* d = nullptr;
        buf->Lock(&d, nullptr, nullptr);
        std::memcpy(d, p->data, size_t(p->size));
        buf->Unlock();
        buf->SetCurrentLength(DWORD(p->size));
        IMFSample* x = NewSample();
        x->AddBuffer(buf);
        buf->Release();
        const AVRational hns{1, int(kHns)};
        // The decode time stands in when a packet has no presentation time; with neither, the
        // sample gets no time.
        const int64_t pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        if (pts != AV_NOPTS_VALUE) x->SetSampleTime(av_rescale_q(pts, from->st->time_base, hns));
        if (p->duration > 0) x->SetSampleDuration(av_rescale_q(p->duration, from->st->time_base, hns));
        // Marks whether decoding can start at this packet, which a caller needs to know for
        // compressed video.
        x->SetUINT32(MFSampleExtension_CleanPoint, (p->flags & AV_PKT_FLAG_KEY) ? 1 : 0);
        if (time) x->GetSampleTime(time);
        av_packet_free(&p);
        *sample = x;
        return S_OK;
      }
      // Reached only with both queues empty. The end is reported as success with a null sample, so
      // callers must check the flags before they use the sample.
      if (from->eos) {
        *streamFlags = MF_SOURCE_READERF_ENDOFSTREAM;
        return S_OK;
      }
    }
    if (!ReadMore()) {
      *streamFlags = MF_SOURCE_READERF_ERROR;
      LogError("%s unable to read the media file", "TSourceReader::ReadSample");
      return MF_E_INVALID_FILE_FORMAT;
    }
  }
  return E_FAIL;
}

}  // namespace
}  // namespace qelmf

// On success the caller owns the reader's first reference. On failure the output pointer stays
// null.
HRESULT MFCreateSourceReaderFromURL(LPCWSTR url, IMFAttributes*, IMFSourceReader** pp) {
  if (!url || !pp) return E_POINTER;
  *pp = nullptr;
  if (!QelMFIsStarted()) return MF_E_PLATFORM_NOT_INITIALIZED;
  std::string path;
  if (!Utf16ToUtf8Strict(url, path)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  auto* r = new qelmf::TSourceReader();
  const HRESULT hr = r->Open(path);
  if (FAILED(hr)) {
    // Drops the sole reference, which destroys the reader along with everything Open had acquired.
    r->Release();
    return hr;
  }
  *pp = r;
  return S_OK;
}
