// The animated GIF export against ffmpeg's palettegen/paletteuse (a palette per frame) in the same
// run: time, file size, and the PSNR of ffmpeg's decode of each file against the source pictures, on
// the export benchmark's moving window and on a screen-like recording (a still desktop, a moving
// pointer). The export's libimagequant calls alone are timed too: the pictures must stay the ones
// they make, so they are the floor of our time. Ratios and sizes are printed at the end.
#include <benchmark/benchmark.h>
#include <libimagequant.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/export/ExportPictures.h"
#include "bench/support/BenchSupport.h"
#include "export/encoders/QelGifEncoder.h"
#include "platform/win32/Win32Api.h"

namespace {

constexpr int kFps = 30;

using qelbench::MakeBgra;

uint32_t Hash(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  return v ^ (v >> 16);
}

// A desktop that stays still: a gradient wallpaper, a column of icons, two windows with title bars
// and lines of glyph-like text, a task bar; over it an arrow pointer that moves every frame.
std::vector<uint8_t> MakeDesktop(int w, int h, int frame, bool bottomUp) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  struct TWin {
    int x0, y0, x1, y1;
  } wins[] = {{w / 6, h / 8, w * 3 / 5, h * 3 / 4}, {w / 2, h / 3, w * 9 / 10, h * 7 / 8}};
  auto desktop = [&](int x, int y) -> uint32_t {  // 0xRRGGBB
    if (y >= h - 28) return (x < 48 && y > h - 24 && y < h - 4) ? 0x2a7fd4u : 0x202428u;
    for (int k = 1; k >= 0; --k) {
      const TWin& wi = wins[k];
      if (x < wi.x0 || x >= wi.x1 || y < wi.y0 || y >= wi.y1) continue;
      if (x == wi.x0 || x == wi.x1 - 1 || y == wi.y1 - 1) return 0x707070u;
      if (y < wi.y0 + 22) return (x > wi.x1 - 20 && y > wi.y0 + 5 && y < wi.y0 + 17) ? 0xe04040u : 0x3060b0u;
      const int lx = x - wi.x0 - 10, ly = y - wi.y0 - 30;
      if (lx < 0 || ly < 0 || x > wi.x1 - 12) return 0xfafafau;
      const int line = ly / 16, gy = ly % 16, glyph = lx / 7, gx = lx % 7;
      if (gy >= 11 || gx >= 6 || (Hash(uint32_t(line * 977 + k)) % 60 + 20) < uint32_t(glyph)) return 0xfafafau;
      const uint32_t g = Hash(uint32_t(glyph * 131 + line * 7919 + k * 31));
      if (g % 7 == 0) return 0xfafafau;  // a space
      return (Hash(g + uint32_t(gy * 6 + gx)) & 3) ? 0xfafafau : (k ? 0x1a1a60u : 0x202020u);
    }
    if (x < 64 && (y % 80) > 12 && (y % 80) < 56 && x > 14 && x < 50)
      return 0xff000000u | (Hash(uint32_t(y / 80)) & 0xffffffu);  // an icon
    return (uint32_t(30 + y * 60 / h) << 16) | (uint32_t(90 + (x + y) * 70 / (w + h)) << 8) | uint32_t(150 + x * 80 / w);
  };
  // The arrow: 12 wide, 19 high, black outline, white inside.
  auto pointer = [](int dx, int dy) -> int {  // 0 none, 1 outline, 2 fill
    if (dy < 0 || dy >= 19 || dx < 0) return 0;
    const int width = dy < 12 ? dy + 1 : (dy < 16 ? 12 - (dy - 12) * 2 : 0);
    if (dy >= 12 && dx >= 4 && dx <= 6 + (dy - 12)) return dx == 4 || dx == 6 + (dy - 12) ? 1 : 2;
    if (dx >= width) return 0;
    return (dx == 0 || dx == width - 1 || dy == 11) ? 1 : 2;
  };
  const int px0 = 40 + frame * (w - 120) / 30, py0 = 60 + int(std::lround(std::sin(frame * 0.3) * h / 4)) + h / 4;
  for (int row = 0; row < h; ++row) {
    uint8_t* line = px.data() + size_t(bottomUp ? h - 1 - row : row) * w * 4;
    for (int c = 0; c < w; ++c) {
      uint32_t v = desktop(c, row);
      const int p = pointer(c - px0, row - py0);
      if (p) v = p == 1 ? 0x000000u : 0xffffffu;
      line[4 * c] = uint8_t(v);
      line[4 * c + 1] = uint8_t(v >> 8);
      line[4 * c + 2] = uint8_t(v >> 16);
      line[4 * c + 3] = 255;
    }
  }
  return px;
}

struct TCase {
  const char* pName;
  int w, h, frames;
  std::vector<uint8_t> (*make)(int, int, int, bool);
};
const TCase kCases[] = {{"window", 640, 360, 30, &MakeBgra}, {"desktop", 1280, 720, 30, &MakeDesktop}};

// Per case: the pictures bottom-up for our encoder, top-down in a raw file for ffmpeg, kept once.
struct TSource {
  std::vector<std::vector<uint8_t>> bottomUp;
  std::string raw;
};
qelbench::TTempFolder& Dir() {
  static qelbench::TTempFolder d;
  return d;
}
const TSource& Source(int i) {
  static TSource s[std::size(kCases)];
  TSource& src = s[i];
  if (src.raw.empty()) {
    const TCase& c = kCases[i];
    src.raw = Dir().File(std::string(c.pName) + ".bgra");
    FILE* f = std::fopen(src.raw.c_str(), "wb");
    for (int k = 0; k < c.frames; ++k) {
      src.bottomUp.push_back(c.make(c.w, c.h, k, true));
      std::vector<uint8_t> top = c.make(c.w, c.h, k, false);
      std::fwrite(top.data(), 1, top.size(), f);
    }
    std::fclose(f);
  }
  return src;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The picture each frame of our GIF shows: pictures 1/30 s apart fill frame slots of whole
// centiseconds, so some pictures are written twice.
std::vector<int> OurFramePictures(int frames) {
  const uint32_t slot = TQelGifEncoder::FrameDelayMsFor(kFps);
  std::vector<int> out;
  uint64_t written = 0;
  for (int k = 0; k < frames; ++k) {
    const uint64_t t = uint64_t(k) * 1000 / kFps;
    if (t < written) continue;
    do {
      written += slot;
      out.push_back(k);
    } while (t >= written);
  }
  return out;
}

// ffmpeg's decode of the GIF against the source pictures, each picture counted once at the first
// frame that shows it; 0 when the frame count is not the expected one.
double DecodedPsnr(int i, const std::string& gif, const std::vector<int>& framePictures) {
  const TCase& c = kCases[i];
  const std::string rgb = gif + ".rgb";
  if (qelbench::Run("ffmpeg -v error -y -i " + gif + " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 " + rgb) != 0)
    return 0;
  const std::vector<uint8_t> got = ReadAll(rgb), src = ReadAll(Source(i).raw);
  const size_t pixels = size_t(c.w) * c.h;
  if (got.size() != pixels * 3 * framePictures.size() || src.size() != pixels * 4 * c.frames) return 0;
  double se = 0;
  size_t counted = 0;
  for (size_t f = 0; f < framePictures.size(); ++f) {
    if (f > 0 && framePictures[f] == framePictures[f - 1]) continue;
    const uint8_t* g = got.data() + f * pixels * 3;
    const uint8_t* s = src.data() + size_t(framePictures[f]) * pixels * 4;
    for (size_t p = 0; p < pixels; ++p)
      for (int k = 0; k < 3; ++k) {
        const double d = double(g[3 * p + k]) - double(s[4 * p + 2 - k]);
        se += d * d;
      }
    ++counted;
  }
  return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * 3.0 * double(pixels * counted) / se);
}

// A copy of each file in QEL_GIF_BENCH_KEEP, when set, to look at.
void Keep(const std::string& path, const std::string& name) {
  if (const char* keep = std::getenv("QEL_GIF_BENCH_KEEP"))
    qelbench::Run("cp " + path + " " + std::string(keep) + "/" + name);
}

void BM_Gif_Ours(benchmark::State& state) {
  const int i = int(state.range(0));
  const TCase& c = kCases[i];
  const TSource& src = Source(i);
  const std::string path = Dir().File(std::string("ours-") + c.pName + ".gif");
  for (auto _ : state) {
    TQelGifEncoder enc;
    TQelEncoderParams p;
    p.wsFileName = Utf8ToUtf16(path);
    p.ui32Width = uint32_t(c.w);
    p.ui32Height = uint32_t(c.h);
    p.ui32FPS = kFps;
    p.bLooped = true;
    p.ui64VideoDurationMs = uint64_t(c.frames) * 1000 / kFps;
    enc.Init(p);
    for (int f = 0; f < c.frames; ++f) {
      const std::vector<uint8_t>& pic = src.bottomUp[size_t(f)];
      enc.AddVideoFrame(uint64_t(f) * 1000 / kFps, pic.data(), uint32_t(pic.size()), uint32_t(c.w) * 4,
                        uint32_t(c.h), true);
    }
    if (!enc.Finish()) state.SkipWithError("GIF not written");
  }
  state.counters["bytes"] = double(qelbench::FileSize(path));
  state.counters["psnr"] = DecodedPsnr(i, path, OurFramePictures(c.frames));
  Keep(path, std::string("ours-") + c.pName + ".gif");
  state.SetLabel(c.pName);
  state.SetItemsProcessed(int64_t(c.frames) * state.iterations());
}

void BM_Gif_FfmpegPalettegenPaletteuse(benchmark::State& state) {
  const int i = int(state.range(0));
  const TCase& c = kCases[i];
  const TSource& src = Source(i);
  const std::string out = Dir().File(std::string("ffmpeg-") + c.pName + ".gif");
  const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(c.w) + "x" +
                          std::to_string(c.h) + " -r " + std::to_string(kFps) + " -i " + src.raw +
                          " -filter_complex \"split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1\" " +
                          out;
  for (auto _ : state) {
    if (qelbench::Run(cmd) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  state.counters["bytes"] = double(qelbench::FileSize(out));
  std::vector<int> each(size_t(c.frames));
  for (int k = 0; k < c.frames; ++k) each[size_t(k)] = k;
  state.counters["psnr"] = DecodedPsnr(i, out, each);
  Keep(out, std::string("ffmpeg-") + c.pName + ".gif");
  state.SetLabel(c.pName);
  state.SetItemsProcessed(int64_t(c.frames) * state.iterations());
}

// What the export spends in libimagequant alone, with its settings: a palette per picture, then
// error diffusion into it. The pictures must stay these, so this is the floor of our time.
void BM_Gif_LibimagequantAlone(benchmark::State& state) {
  const int i = int(state.range(0));
  const TCase& c = kCases[i];
  const TSource& src = Source(i);
  std::vector<uint8_t> rgba(size_t(c.w) * c.h * 4), out(size_t(c.w) * c.h);
  for (auto _ : state) {
    for (int f = 0; f < c.frames; ++f) {
      const uint8_t* s = src.bottomUp[size_t(f)].data();
      for (size_t p = 0; p < size_t(c.w) * c.h; ++p) {
        rgba[4 * p] = s[4 * p + 2];
        rgba[4 * p + 1] = s[4 * p + 1];
        rgba[4 * p + 2] = s[4 * p];
        rgba[4 * p + 3] = 255;
      }
      liq_attr* attr = liq_attr_create();
      liq_set_max_colors(attr, 256);
      liq_set_speed(attr, 8);
      liq_image* image = liq_image_create_rgba(attr, rgba.data(), c.w, c.h, 0);
      liq_result* result = nullptr;
      if (liq_image_quantize(image, attr, &result) == LIQ_OK) {
        liq_set_dithering_level(result, 1.0f);
        liq_write_remapped_image(result, image, out.data(), out.size());
        liq_result_destroy(result);
      }
      liq_image_destroy(image);
      liq_attr_destroy(attr);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetLabel(c.pName);
  state.SetItemsProcessed(int64_t(c.frames) * state.iterations());
}

BENCHMARK(BM_Gif_Ours)->DenseRange(0, int(std::size(kCases)) - 1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Gif_LibimagequantAlone)
    ->DenseRange(0, int(std::size(kCases)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_Gif_FfmpegPalettegenPaletteuse)
    ->DenseRange(0, int(std::size(kCases)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qelbench::InitializeInterleaved(argc, argv);
  qelbench::TRatioReporter reporter({.pCounter = "items_per_second",
                                     .bBest = true,
                                     .iNameWidth = 40,
                                     .iRateWidth = 8,
                                     .pSize = "bytes",
                                     .bFailedRuns = true});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (ours / ffmpeg palettegen+paletteuse; time: higher is faster; size: lower is smaller):\n");
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const TCase& c = kCases[i];
    const std::string ours = "BM_Gif_Ours/" + std::to_string(i), ref = "BM_Gif_FfmpegPalettegenPaletteuse/" + std::to_string(i);
    const std::string what = "GIF " + std::to_string(c.frames) + " x " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                             " " + c.pName + ", pictures";
    reporter.PrintRatio(what.c_str(), ours, ref);
    const std::string floor = "  " + std::string(c.pName) + ": libimagequant alone / ffmpeg";
    reporter.PrintRatio(floor.c_str(), "BM_Gif_LibimagequantAlone/" + std::to_string(i), ref);
    const double sa = reporter.Counter(ours, "bytes"), sb = reporter.Counter(ref, "bytes");
    if (sa > 0 && sb > 0)
      std::printf("  %-10s size %.0f vs %.0f bytes, size ratio %.3f; PSNR %.3f dB vs %.3f dB\n", c.pName, sa, sb,
                  sa / sb, reporter.Counter(ours, "psnr"), reporter.Counter(ref, "psnr"));
  }
  benchmark::Shutdown();
  return 0;
}
