// Export encoders against references in the same run:
//  - H.264 of 1080p I420 pictures through the Orvenc bridge against the ffmpeg CLI with libx264's
//    ultrafast preset on the same raw pictures;
//  - RGB32 to I420 (AVX2, SSE2 and plain) against libyuv's ARGBToI420 and a copy of the same bytes.
// Ratios are printed at the end. The GIF export has its own program, bench_gif.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/export/ExportPictures.h"
#include "bench/support/BenchSupport.h"
#include "export/h264/OpenH264EncoderBridge.h"
#include "export/h264/RGB32ToI420.h"
#include "platform/win32/Win32Api.h"

namespace {

// Picture size and count shared by the bridge and ffmpeg runs, so their picture rates describe the
// same work. The converters use the same size on a single picture.
constexpr int kW = 1920, kH = 1080, kFrames = 60;

using qelbench::MakeBgra;

// The pictures already converted to I420, so the encoder runs time no conversion. Chroma rows use
// the full luma stride, although only half of each row holds pixels. With a stride of 1920, U
// starts at byte 2073600, V at 3110400, and the buffer ends at 4147200.
struct TI420Set {
  // Rounds the row up to a multiple of 64 bytes: 1920 stays 1920, while 1921 would become 1984.
  int stride = (kW + 63) / 64 * 64;
  std::vector<std::vector<uint8_t>> frames;  // Y, U, V at the export's offsets
  TI420Set() {
    for (int f = 0; f < kFrames; ++f) {
      std::vector<uint8_t> bgra = MakeBgra(kW, kH, f, false);
      std::vector<uint8_t> buf(size_t(2) * kH * stride);
      // These source rows are top-down, hence the positive height; BM_RGB32ToI420 has bottom-up
      // rows and passes a negative one.
      ConvertFrameToI420SSE2(bgra.data(), buf.data(), buf.data() + size_t(kH) * stride,
                             buf.data() + size_t(kH) * stride * 3 / 2, kW, kH, kW * 4, stride, stride);
      frames.push_back(std::move(buf));
    }
  }
};
// Built on the first call and kept, so the bridge and the raw file for ffmpeg take their pixels
// from the same buffers.
const TI420Set& Pictures() {
  static TI420Set s;
  return s;
}

void BM_H264_OrvencBridge(benchmark::State& state) {
  const int threads = int(state.range(0));
  const TI420Set& pics = Pictures();
  size_t bytes = 0;
  for (auto _ : state) {
    // A new bridge for each iteration puts its construction and setup inside the measured time,
    // much as the ffmpeg run includes starting its process.
    TOpenH264EncoderBridge bridge(&OpenH264EncoderLogCallback);
    if (!bridge.bUsable) {
      state.SkipWithError("libOrvenc.so not usable");
      return;
    }
    TOpenH264EncoderParams p = OrvencDefaultEncoderParams();
    p.i32Width = p.i32LayerWidth = kW;
    p.i32Height = p.i32LayerHeight = kH;
    p.i32UsageType = 0;
    p.i32IntraPeriod = 256;
    p.i32TargetBitrate = p.i32LayerBitrate = 0;
    // Equal lower and upper limits pin the quantiser at 26, the value ffmpeg gets through -qp, so
    // neither side gains speed by choosing a coarser one.
    p.i32MaxQp = p.i32MinQp = p.i32LayerQp = 26;
    p.i32ThreadCount = threads;
    if (!bridge.SetupOpenH264Params(bridge.hEncoder, &p)) {
      state.SkipWithError("setup refused");
      return;
    }
    // Reset for each iteration, so the counter reports the size of one encoded clip and not the
    // sum over the iterations.
    bytes = 0;
    for (int f = 0; f < kFrames; ++f) {
      uint8_t* base = const_cast<uint8_t*>(pics.frames[size_t(f)].data());
      TOpenH264SourcePicture pic{};
      pic.i32ColorFormat = ORVENC_COLOR_FORMAT_I420;
      pic.ai32Stride[0] = pic.ai32Stride[1] = pic.ai32Stride[2] = pics.stride;
      pic.apData[0] = base;
      // These offsets must match the layout TI420Set wrote: U after kH full rows, V another kH / 2
      // rows later.
      pic.apData[1] = base + size_t(kH) * pics.stride;
      pic.apData[2] = base + size_t(kH) * pics.stride * 3 / 2;
      pic.i32Width = kW;
      pic.i32Height = kH;
      // A step of 33 ms approximates 30 pictures per second; the last picture, number 59, gets
      // 1947.
      pic.i64TimeStampMs = f * 33;
      TOpenH264FrameInfo info{};
      bridge.EncodeOpenH264Frame(bridge.hEncoder, &pic, &info);
      bytes += size_t(info.i32FrameSize);
    }
  }
  state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(bytes);
  state.SetItemsProcessed(int64_t(kFrames) * state.iterations());
}

// Writes the pictures as ffmpeg's rawvideo input expects them: planes tightly packed, with no
// stride padding and no gaps. A picture takes 1920 * 1080 * 3 / 2 = 3110400 bytes. dir has to stay
// declared before path, because path is initialised from it.
struct TRawFile {
  qelbench::TTempFolder dir;
  std::string path = dir.File("pictures.yuv");
  TRawFile() {
    const TI420Set& pics = Pictures();
    FILE* f = std::fopen(path.c_str(), "wb");
    for (const auto& buf : pics.frames) {
      for (int r = 0; r < kH; ++r) std::fwrite(buf.data() + size_t(r) * pics.stride, 1, kW, f);
      for (int plane = 0; plane < 2; ++plane) {
        // Plane 0 gives the start of U; plane 1 adds kH / 2 rows and gives the start of V.
        const uint8_t* p = buf.data() + size_t(kH) * pics.stride + size_t(plane) * kH * pics.stride / 2;
        for (int r = 0; r < kH / 2; ++r) std::fwrite(p + size_t(r) * pics.stride, 1, kW / 2, f);
      }
    }
    std::fclose(f);
  }
};

void BM_H264_FfmpegX264Ultrafast(benchmark::State& state) {
  // Written once before the timed loop and reused by the run with the other thread count.
  static TRawFile raw;
  const int threads = int(state.range(0));
  std::string out = raw.dir.File("x264.h264");
  // B-frames are off and the quantiser is fixed to stay close to the bridge's settings. The thread
  // count goes both to ffmpeg and to x264 itself. The measured time includes starting the process
  // and reading the raw file.
  std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(kW) + "x" +
                    std::to_string(kH) + " -r 30 -i " + raw.path + " -c:v libx264 -preset ultrafast -bf 0 -qp 26 " +
                    "-threads " + std::to_string(threads) + " -x264-params threads=" + std::to_string(threads) +
                    " -f h264 " + out;
  for (auto _ : state) {
    if (qelbench::Run(cmd) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = double(qelbench::FileSize(out));
  state.SetItemsProcessed(int64_t(kFrames) * state.iterations());
}

void BM_RGB32ToI420(benchmark::State& state) {
  const int which = int(state.range(0));  // 0 SSE2, 1 plain, 2 libyuv, 3 AVX2, 4 a copy of the source bytes
  ProbeSSE2();
  // Skips just the AVX2 variant, so the other variants still run on a processor without it.
  if (which == 3 && !I420ConversionHasAVX2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  // The rows are stored bottom-up. The negative height passed to the converters makes them read
  // from the last stored row, which gives an upright picture.
  static const std::vector<uint8_t> bgra = MakeBgra(kW, kH, 3, true);
  const int stride = (kW + 63) / 64 * 64;
  std::vector<uint8_t> buf(size_t(2) * kH * stride);
  // Filled to the source size only for the copy variant, so that assign reuses this memory and the
  // loop times no allocation.
  std::vector<uint8_t> copy(which == 4 ? bgra.size() : 0);
  uint8_t *y = buf.data(), *u = y + size_t(kH) * stride, *v = u + size_t(kH) * stride / 2;
  for (auto _ : state) {
    if (which == 0)
      ConvertFrameToI420SSE2(bgra.data(), y, u, v, kW, -kH, kW * 4, stride, stride);
    else if (which == 1)
      ConvertFrameToI420(bgra.data(), y, u, v, kW, -kH, kW * 4, stride, stride);
    else if (which == 3)
      ConvertFrameToI420AVX2(bgra.data(), y, u, v, kW, -kH, kW * 4, stride, stride);
    else if (which == 4)
      copy.assign(bgra.begin(), bgra.end());  // a plain copy: the capacity is already there
    else
      libyuv::ARGBToI420(bgra.data(), kW * 4, y, stride, u, stride, v, stride, kW, -kH);
    // Keeps the compiler from dropping the conversion or the copy, whose results are not used
    // otherwise.
    benchmark::DoNotOptimize(buf.data());
    benchmark::DoNotOptimize(copy.data());
  }
  // The order must follow the values of which, since it is the index here.
  const char* labels[] = {"SSE2", "plain", "libyuv", "AVX2", "copy of the RGB32 bytes"};
  state.SetLabel(labels[which]);
  state.SetItemsProcessed(state.iterations());
}

// Real time is needed because the encoding may run on other threads and, for ffmpeg, in another
// process, which this thread's CPU time would miss. Two iterations are enough, as each encodes 60
// pictures.
BENCHMARK(BM_H264_OrvencBridge)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_H264_FfmpegX264Ultrafast)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_RGB32ToI420)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Each run's items per second and output size; a GIF run that failed still counts.
  qelbench::TRatioReporter reporter({.pCounter = "items_per_second",
                                     .bBest = false,
                                     .iNameWidth = 52,
                                     .iRateWidth = 10,
                                     .pSize = "bytes",
                                     .bFailedRuns = true});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (ours / reference, higher is faster):\n");
  // Rates are pictures per second on both sides, so 120 against 100 would give 1.2.
  reporter.PrintRatio("H.264 1080p, 1 thread: Orvenc bridge / x264 ultrafast", "BM_H264_OrvencBridge/1",
                      "BM_H264_FfmpegX264Ultrafast/1");
  reporter.PrintRatio("H.264 1080p, 4 threads: Orvenc bridge / x264 ultrafast", "BM_H264_OrvencBridge/4",
                      "BM_H264_FfmpegX264Ultrafast/4");
  reporter.PrintRatio("RGB32->I420 1080p: AVX2 / libyuv", "BM_RGB32ToI420/3", "BM_RGB32ToI420/2");
  reporter.PrintRatio("RGB32->I420 1080p: SSE2 / libyuv", "BM_RGB32ToI420/0", "BM_RGB32ToI420/2");
  reporter.PrintRatio("RGB32->I420 1080p: plain / libyuv", "BM_RGB32ToI420/1", "BM_RGB32ToI420/2");
  // The memory bound: a plain copy of the 8.3 MB the converters read.
  reporter.PrintRatio("RGB32->I420 1080p: AVX2 / copy of the source bytes", "BM_RGB32ToI420/3", "BM_RGB32ToI420/4");
  reporter.PrintRatio("RGB32->I420 1080p: libyuv / copy of the source bytes", "BM_RGB32ToI420/2", "BM_RGB32ToI420/4");
  // The export converts each picture, then encodes it: the picture rate the two give one after the other.
  for (const char* threads : {"1", "4"}) {
    const double encode = reporter.Rate(std::string("BM_H264_OrvencBridge/") + threads);
    // Pairs the name to print with the argument that selects the variant in BM_RGB32ToI420; the
    // two must change together.
    const struct {
      const char *path, *arg;
    } conversions[] = {{"AVX2", "3"}, {"SSE2", "0"}, {"plain", "1"}};
    for (const auto& [path, arg] : conversions) {
      const double convert = reporter.Rate(std::string("BM_RGB32ToI420/") + arg);
      // The times per picture add up, not the rates: encoding at 100 per second and converting at
      // 400 gives 1 / (0.01 + 0.0025) = 80. A rate that is not positive, as after a skipped
      // variant, prints no line and avoids a division by zero.
      if (encode > 0 && convert > 0)
        std::printf("H.264 1080p export, Orvenc bridge on %s thread%s after the %s conversion: %.1f pictures/s\n",
                    threads, threads[0] == '1' ? "" : "s", path, 1.0 / (1.0 / encode + 1.0 / convert));
    }
  }
  benchmark::Shutdown();
  return 0;
}
