// The decoder layers against the libraries they wrap, in the same run: the H.264 decoder
// transform against a plain libavcodec loop with the same threads, and Corvadec against a
// plain libopenh264 loop. Counters: frames per second of each and the ratio ours / reference.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#include <wels/codec_api.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "outside/corvadec/Openh264Decoder.h"
#include "platform/mf/AnnexB.h"
#include "platform/mf/MFApi.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fixture held in memory, so that opening and demuxing the file stay out of the timed decodes.
// samples keeps one buffer per video packet in file order. parameterSets keeps the sequence and
// picture parameter sets, each behind a start code, and every decode loop feeds them ahead of or
// together with the first sample. Empty samples make Compare skip the benchmark.
struct TClip {
  std::vector<std::vector<uint8_t>> samples;  // Annex-B
  std::vector<uint8_t> parameterSets;
  int width = 0, height = 0;
};

// The static is filled on the first call and then shared by both comparisons. If the file cannot
// be opened, the clip comes back empty.
const TClip& Clip() {
  static TClip clip = [] {
    TClip c;
    const char* dir = std::getenv("QEL_FIXTURES_DIR");
    const std::string path = std::string(dir ? dir : QEL_BENCH_FIXTURES_DIR) + "/hd1080.mp4";
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return c;
    avformat_find_stream_info(fmt, nullptr);
    const int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodecParameters* cp = fmt->streams[vi]->codecpar;
    c.width = cp->width;
    c.height = cp->height;
    const uint8_t* x = cp->extradata;
    // The extradata is read as an avcC record: the low two bits of byte 4 hold the size of the NAL
    // length field minus one, so 0xFF gives 3 + 1 = 4 bytes.
    const uint32_t nal = (x[4] & 3) + 1u;
    int pos = 5;
    // The first pass reads the sequence parameter sets, whose count sits in the low five bits
    // (0xE1 gives 1); the second reads the picture parameter sets, whose count is the whole byte.
    // Each set follows a big-endian 16-bit length, so 00 1B means 27 bytes.
    for (int kind = 0; kind < 2; ++kind) {
      const int count = kind == 0 ? (x[pos] & 0x1F) : x[pos];
      ++pos;
      for (int i = 0; i < count; ++i) {
        const int len = (x[pos] << 8) | x[pos + 1];
        pos += 2;
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        c.parameterSets.insert(c.parameterSets.end(), kStart, kStart + 4);
        c.parameterSets.insert(c.parameterSets.end(), x + pos, x + pos + len);
        pos += len;
      }
    }
    AVPacket* p = av_packet_alloc();
    while (av_read_frame(fmt, p) >= 0) {
      if (p->stream_index == vi) {
        // The first call gives the size of the buffer that the second one fills, so both need the
        // same NAL length size.
        std::vector<uint8_t> s(AnnexBConvertedSize(p->data, uint32_t(p->size), nal));
        ConvertToAnnexB(p->data, uint32_t(p->size), nal, s.data(), uint32_t(s.size()));
        c.samples.push_back(std::move(s));
      }
      av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&fmt);
    return c;
  }();
  return clip;
}

// hardware_concurrency may return 0 when the number is unknown; the decoders then get one thread.
int Threads() { return int(std::max(1u, std::thread::hardware_concurrency())); }

// The caller owns the returned sample and must release it. The buffer's own reference can go once
// AddBuffer has taken one. SetCurrentLength is needed because a new memory buffer counts as empty,
// whatever was copied into it.
IMFSample* Sample(const std::vector<uint8_t>& bytes, int64_t time) {
  IMFSample* s = nullptr;
  IMFMediaBuffer* b = nullptr;
  MFCreateSample(&s);
  MFCreateMemoryBuffer(DWORD(bytes.size()), &b);
  BYTE* p = nullptr;
  b->Lock(&p, nullptr, nullptr);
  std::memcpy(p, bytes.data(), bytes.size());
  b->Unlock();
  b->SetCurrentLength(DWORD(bytes.size()));
  s->AddBuffer(b);
  b->Release();
  s->SetSampleTime(time);
  return s;
}

// Tries the offered output types in turn until a YV12 one is accepted. The end of the list arrives
// as a failed HRESULT, which is what ends the otherwise endless loop.
bool SetYV12(IMFTransform* t) {
  for (DWORD i = 0;; ++i) {
    IMFMediaType* type = nullptr;
    if (FAILED(t->GetOutputAvailableType(0, i, &type))) return false;
    GUID sub{};
    type->GetGUID(MF_MT_SUBTYPE, &sub);
    const bool ok = sub == MFVideoFormat_YV12 && SUCCEEDED(t->SetOutputType(0, type, 0));
    type->Release();
    if (ok) return true;
  }
}

// Every frame of the clip through the transform, as the engine's decoder drives it.
int DecodeWithTransform(const TClip& c) {
  IMFTransform* t = nullptr;
  CoCreateInstance(CLSID_CMSH264DecoderMFT, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                   reinterpret_cast<void**>(&t));
  ICodecAPI* api = nullptr;
  t->QueryInterface(IID_ICodecAPI, reinterpret_cast<void**>(&api));
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = uint32_t(Threads());
  api->SetValue(&CODECAPI_AVDecNumWorkerThreads, &v);
  api->Release();
  IMFMediaType* in = nullptr;
  MFCreateMediaType(&in);
  in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
  t->SetInputType(0, in, 0);
  in->Release();
  // The output type comes after the input type, because the decoder derives the types it offers
  // from its input.
  SetYV12(t);
  t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  IMFSample* out = nullptr;
  IMFMediaBuffer* ob = nullptr;
  MFCreateSample(&out);
  // Four bytes per pixel is well above YV12's one and a half: 1920x1080 gives 8294400 bytes, while
  // even a height padded to 1088 needs 3133440. One output sample serves all pulls, since the
  // pixels are never read.
  MFCreateMemoryBuffer(DWORD(c.width * c.height * 4), &ob);
  out->AddBuffer(ob);
  int frames = 0;
  // Only S_OK counts as a frame. A stream change delivers no picture and asks for the output type
  // to be set again before the next call. The returned code tells the drain loop when to stop.
  auto pull = [&] {
    MFT_OUTPUT_DATA_BUFFER b{0, out, 0, nullptr};
    DWORD status = 0;
    const HRESULT hr = t->ProcessOutput(0, 1, &b, &status);
    if (hr == S_OK) ++frames;
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) SetYV12(t);
    return hr;
  };
  IMFSample* ps = Sample(c.parameterSets, 0);
  t->ProcessInput(0, ps, 0);
  ps->Release();
  for (size_t i = 0; i < c.samples.size(); ++i) {
    // A refused sample is offered again after a pull has made room, so none is lost or sent twice.
    // The index serves as the sample time.
    IMFSample* s = Sample(c.samples[i], int64_t(i));
    while (t->ProcessInput(0, s, 0) == MF_E_NOTACCEPTING) pull();
    s->Release();
    pull();
  }
  // Frames held back for reordering or by worker threads come out only after the drain message.
  // Without it the count would fall short of the reference.
  t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
  while (pull() != MF_E_TRANSFORM_NEED_MORE_INPUT) {
  }
  ob->Release();
  out->Release();
  t->Release();
  return frames;
}

int DecodeWithLibavcodec(const TClip& c) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // The thread count comes from the same function as the transform's, but is capped: 32 hardware
  // threads give 16 here.
  ctx->thread_count = std::min(Threads(), 16);
  ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* p = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  int frames = 0;
  // Sends one packet, then takes frames until none is ready, so the decoder has room for the next
  // packet. A null argument starts the flush that releases the frames delayed by frame threading.
  // av_new_packet also adds the padding that libavcodec may read past the data.
  auto send = [&](const std::vector<uint8_t>* bytes) {
    if (bytes) {
      av_new_packet(p, int(bytes->size()));
      std::memcpy(p->data, bytes->data(), bytes->size());
    }
    avcodec_send_packet(ctx, bytes ? p : nullptr);
    av_packet_unref(p);
    while (avcodec_receive_frame(ctx, f) == 0) ++frames;
  };
  // The parameter sets travel in the same packet as the first sample, so the loop below starts at
  // 1. This needs at least one sample, which Compare checks beforehand.
  std::vector<uint8_t> first = c.parameterSets;
  first.insert(first.end(), c.samples[0].begin(), c.samples[0].end());
  send(&first);
  for (size_t i = 1; i < c.samples.size(); ++i) send(&c.samples[i]);
  send(nullptr);
  av_frame_free(&f);
  av_packet_free(&p);
  avcodec_free_context(&ctx);
  return frames;
}

int DecodeWithCorvadec(const TClip& c) {
  TOpenh264Decoder d;
  std::vector<uint8_t> frame(size_t(c.width) * c.height * 4);
  uint32_t written = 0;
  uint64_t time = 0;
  int frames = 0;
  d.ProcessInput(c.parameterSets.data(), uint32_t(c.parameterSets.size()), 0);
  for (size_t i = 0; i < c.samples.size(); ++i) {
    // A refused input leads to a pull and another try with the same sample. Each comparison adds 1
    // for a delivered picture and 0 otherwise.
    while (d.ProcessInput(c.samples[i].data(), uint32_t(c.samples[i].size()), i) ==
           OPENH264_DECODER_INPUT_NOT_ACCEPTED)
      frames += d.ProcessOutput(frame.data(), uint32_t(frame.size()), &written, &time) == OPENH264_DECODER_OUTPUT_OK;
    frames += d.ProcessOutput(frame.data(), uint32_t(frame.size()), &written, &time) == OPENH264_DECODER_OUTPUT_OK;
  }
  return frames;
}

int DecodeWithOpenh264(const TClip& c) {
  ISVCDecoder* d = nullptr;
  WelsCreateDecoder(&d);
  SDecodingParam param;
  std::memset(&param, 0, sizeof(param));
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  d->Initialize(&param);
  int frames = 0;
  auto decode = [&](const std::vector<uint8_t>& bytes) {
    // The pointers and the info are cleared for each call, so a status of 1 can come only from the
    // current one.
    unsigned char* dst[3] = {};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    d->DecodeFrameNoDelay(bytes.data(), int(bytes.size()), dst, &info);
    frames += info.iBufferStatus == 1;
  };
  decode(c.parameterSets);
  for (const auto& s : c.samples) decode(s);
  int remaining = 0;
  // Pictures still waiting in the reorder buffer are fetched one per FlushFrame call; the number
  // is read once, before flushing changes it.
  d->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
  for (int i = 0; i < remaining; ++i) {
    unsigned char* dst[3] = {};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    d->FlushFrame(dst, &info);
    frames += info.iBufferStatus == 1;
  }
  d->Uninitialize();
  WelsDestroyDecoder(d);
  return frames;
}

// The two decode loops are template arguments, so each pair becomes its own benchmark with the
// same timing code.
template <int (*Ours)(const TClip&), int (*Reference)(const TClip&)>
void Compare(benchmark::State& state) {
  const TClip& c = Clip();
  if (c.samples.empty()) {
    state.SkipWithError("no fixture: build qel_fixtures or set QEL_FIXTURES_DIR");
    return;
  }
  double ours = 0, ref = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    // Both decoders run back to back in each iteration, so a change in machine load or clock speed
    // tends to touch both sides of the ratio.
    auto t0 = Clock::now();
    const int a = Ours(c);
    auto t1 = Clock::now();
    const int b = Reference(c);
    auto t2 = Clock::now();
    // The speeds compare only if both sides delivered the same number of frames; the counters
    // below also use our count for both.
    if (a != b) state.SkipWithError("frame counts differ");
    ours += std::chrono::duration<double>(t1 - t0).count();
    ref += std::chrono::duration<double>(t2 - t1).count();
    frames += a;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["ours_fps"] = double(frames) / ours;
  state.counters["ref_fps"] = double(frames) / ref;
  // With 2 s for ours and 3 s for the reference the ratio is 1.5.
  state.counters["ratio"] = ref / ours;  // above 1: ours is faster
}

// Manual time is our decode alone, so the two-second minimum counts only that part and the run
// itself lasts longer.
BENCHMARK(Compare<DecodeWithTransform, DecodeWithLibavcodec>)->Name("H264Transform_vs_libavcodec")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Compare<DecodeWithCorvadec, DecodeWithOpenh264>)->Name("Corvadec_vs_libopenh264")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
