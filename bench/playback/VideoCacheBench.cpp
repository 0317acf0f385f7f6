// Frames per second through the video cache (decode and copy into the ring) against a plain
// libavcodec decode loop of the same file with the same thread count.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "engine/playback/QelVideoCache.h"
#include "engine/playback/VideoDecoder.h"

namespace {

std::string Fixture() {
  const char* dir = std::getenv("QEL_FIXTURES_DIR");
  return std::string(dir ? dir : QEL_BENCH_FIXTURES_DIR) + "/hd1080.mp4";
}

void BM_VideoCache(benchmark::State& state) {
  TQelPlayerBase p;
  if (!p.Open(Utf8ToUtf16(Fixture()).c_str())) {
    state.SkipWithError("cannot open the fixture");
    return;
  }
  TMSMFVideoDecoder::CanUse(false, p.FirstVideoSamples, p.ui16Width, p.ui16Height, p.ui32NALLengthSize,
                            p.pSPSPPSData.get(), p.ui32SPSPPSSize, &p.DecodedFrameFormat);
  TQelVideoCache cache(&p, 0, 0xFFFFFFFFu);
  std::vector<uint8_t> frame(cache.GetFrameSize());
  int64_t frames = 0;
  for (auto _ : state) {
    // Player and cache are built once outside the timing, so an iteration is a rewind to frame 0
    // plus one full pass.
    cache.SeekFrame(0);
    // A failed GetNextFrame ends the pass only when both tests hold: at end of file the ring may
    // still have frames to hand out, and an empty ring before that only means decoding is behind,
    // so the loop yields and tries again.
    for (;;) {
      if (cache.GetNextFrame(frame.data()))
        ++frames;
      else if (cache.IsEndOfFile() && cache.IsEmpty())
        break;
      else
        std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(frames);
  state.counters["ring_MiB"] = double(QEL_VIDEO_CACHE_SIZE) * cache.GetFrameSize() / (1024.0 * 1024.0);
}

void BM_PlainLibavcodec(benchmark::State& state) {
  const std::string path = Fixture();
  int64_t frames = 0;
  for (auto _ : state) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
      state.SkipWithError("cannot open the fixture");
      return;
    }
    avformat_find_stream_info(fmt, nullptr);
    int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[vs]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[vs]->codecpar);
    // Must be set before avcodec_open2, which starts the threads. hardware_concurrency may return
    // 0, which libavcodec takes as leave to choose the count itself.
    ctx->thread_count = int(std::thread::hardware_concurrency());
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    // A packet may give no frame or several, so this takes frames until the decoder wants more
    // input or is finished.
    auto drain = [&] {
      while (avcodec_receive_frame(ctx, f) == 0) {
        ++frames;
        av_frame_unref(f);
      }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == vs) {
        avcodec_send_packet(ctx, pkt);
        drain();
      }
      av_packet_unref(pkt);
    }
    // A null packet starts the flush: frames still held back for reordering or by the decoder
    // threads come out in the last drain.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
  }
  state.SetItemsProcessed(frames);
}

}  // namespace

// Wall time, because decoding happens on worker threads whose work the main thread's CPU time
// would miss.
BENCHMARK(BM_VideoCache)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLibavcodec)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
