// Movie objects per frame, each against a reference doing the same work in the same run:
//   - the OpenGL renderer's PrepareFrame of a 1080p frame with 0, 1 and 8 still 640 x 360 image objects
//     (drawn through the player's draw-objects hook) against libyuv I420ToARGB + ARGBBlend of the same
//     objects on the CPU;
//   - the two mixing rules over a 2048-sample frame with 1 and 4 tracks against OpenCV's saturating add;
//   - FindAndMixAudioTracks over 1,000 audio-track objects that miss the frame against the same call
//     with no objects.
// The recordings are made with the ffmpeg CLI in a temporary folder. Ratios of the best runs are
// printed at the end.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "editing/objects/ObjectsMix.h"
#include "editing/objects/QelMovieObject.h"
#include "engine/QelPlayerBase.h"
#include "engine/render/OpenGLRenderer.h"
#include "foundation/cpu/CpuFeatures.h"
#include "foundation/pixels/VLBitmap.h"
#include "platform/gl/GLApi.h"
#include "platform/gl/WglApi.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"

namespace {

constexpr int kW = 1920, kH = 1080, kImageW = 640, kImageH = 360;
constexpr uint32_t kMixSamples = 2048;  // one 1024-sample stereo AAC frame
constexpr int kAudioObjects = 1000;

std::string g_Folder;  // the temporary folder of the generated files
bool g_FixturesOk = false;

std::string Path(const char* name) { return g_Folder + "/" + name; }

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

// The object's pixels, top row first: B, G, R and an alpha ramp from 0 at the left to 255 at the right.
std::vector<uint8_t> ImagePixels() {
  std::vector<uint8_t> px(size_t(kImageW) * kImageH * 4);
  for (int y = 0; y < kImageH; ++y)
    for (int x = 0; x < kImageW; ++x) {
      uint8_t* p = &px[(size_t(y) * kImageW + x) * 4];
      p[0] = uint8_t(x * 2 + y);
      p[1] = uint8_t(y * 3);
      p[2] = uint8_t(255 - x / 3);
      p[3] = uint8_t(x * 255 / (kImageW - 1));
    }
  return px;
}

// A bottom-up 32-bit BMP of the pixels.
bool WriteBmp(const std::string& path) {
  const std::vector<uint8_t> px = ImagePixels();
  const uint32_t rowBytes = kImageW * 4, bytes = rowBytes * kImageH;
  std::vector<uint8_t> b(54 + bytes, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, 54 + bytes);
  Put32(b, 10, 54);
  Put32(b, 14, 40);
  Put32(b, 18, kImageW);
  Put32(b, 22, kImageH);
  Put16(b, 26, 1);
  Put16(b, 28, 32);
  Put32(b, 34, bytes);
  for (int y = 0; y < kImageH; ++y)
    std::memcpy(&b[54 + size_t(kImageH - 1 - y) * rowBytes], &px[size_t(y) * rowBytes], rowBytes);
  return WriteFile(path, b);
}

// A 46-byte-header WAV (WAVEFORMATEX with cbSize) of one second of 44.1 kHz stereo 16-bit PCM.
bool WriteWav(const std::string& path) {
  const uint32_t rate = 44100, channels = 2, frames = rate, bytes = frames * channels * 2;
  std::vector<uint8_t> b(46 + bytes, 0);
  std::memcpy(&b[0], "RIFF", 4);
  Put32(b, 4, 38 + bytes);
  std::memcpy(&b[8], "WAVEfmt ", 8);
  Put32(b, 16, 18);
  Put16(b, 20, 1);
  Put16(b, 22, uint16_t(channels));
  Put32(b, 24, rate);
  Put32(b, 28, rate * channels * 2);
  Put16(b, 32, uint16_t(channels * 2));
  Put16(b, 34, 16);
  Put16(b, 36, 0);
  std::memcpy(&b[38], "data", 4);
  Put32(b, 42, bytes);
  for (uint32_t i = 0; i < frames * channels; ++i)
    Put16(b, 46 + size_t(i) * 2, uint16_t(int16_t(8000.0 * std::sin(double(i / 2) * 0.0627))));
  return WriteFile(path, b);
}

bool MakeFixtures() {
  char folder[] = "/tmp/qel-bench-objects-XXXXXX";
  if (!mkdtemp(folder)) return false;
  g_Folder = folder;
  const std::string quiet = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  const std::string video = quiet +
                            "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=1 -c:v libx264 -bf 0 "
                            "-pix_fmt yuv420p '" +
                            Path("video1080.mp4") + "'";
  const std::string sound = quiet +
                            "-f lavfi -i testsrc2=size=320x240:rate=30:duration=2 "
                            "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 2 "
                            "-c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac -shortest '" +
                            Path("sound.mp4") + "'";
  if (std::system(video.c_str()) != 0 || std::system(sound.c_str()) != 0) return false;
  return WriteBmp(Path("image.bmp")) && WriteWav(Path("track.wav"));
}

bool SetObjectPath(char16_t* pMember, const std::string& path) {
  const std::u16string p = Utf8ToUtf16(path);
  if (p.size() + 1 > QEL_OBJECT_PATH_UNITS) return false;
  std::memcpy(pMember, p.c_str(), (p.size() + 1) * sizeof(char16_t));
  return true;
}

// Players made once and kept for every repetition; destroyed before the benchmark library shuts down.
std::map<std::string, std::unique_ptr<TQelPlayerBase>> g_Players;

// A player on the 1080p recording with n still image objects over every frame, on a 3 x 3 grid.
TQelPlayerBase* ImagePlayer(int n, std::string& error) {
  const std::string key = "images/" + std::to_string(n);
  if (auto it = g_Players.find(key); it != g_Players.end()) return it->second.get();
  auto p = std::make_unique<TQelPlayerBase>();
  if (!p->Open(Utf8ToUtf16(Path("video1080.mp4")).c_str())) {
    error = "cannot open the 1080p recording";
    return nullptr;
  }
  for (int i = 0; i < n; ++i) {
    auto o = std::make_unique<TQelMovieObject>();
    o->ObjectType = TQelMovieObjectType_Image;
    o->i32Left = (i % 3) * kImageW;
    o->i32Top = (i / 3) * kImageH;
    o->ui32Depth = uint32_t(i);
    if (!SetObjectPath(o->Image.wcSourceFileName, Path("image.bmp")) ||
        !SetObjectPath(o->Image.wcFinalFileName, Path("image.bmp")) || !p->InsertImage(o.get())) {
      error = "cannot insert an image object";
      return nullptr;
    }
  }
  // Every object must have reached the cache as the 640 x 360 bitmap, or the run measures nothing.
  for (const TQelMovieObject& o : p->MovieObjects) {
    TMovieObjectsCacheElement* e = p->MovieObjectsCache.Find(o.ui32ObjectId);
    TVLBitmap* b = e ? e->Bitmap() : nullptr;
    if (!b || !b->pHeader || b->pHeader->biWidth != kImageW || b->pHeader->biHeight != kImageH) {
      error = "an image object did not load";
      return nullptr;
    }
  }
  return (g_Players[key] = std::move(p)).get();
}

std::vector<uint8_t> Frame1080() {
  const size_t y = size_t(kW) * kH;
  std::vector<uint8_t> f(y * 3 / 2);
  for (size_t i = 0; i < y; ++i) f[i] = uint8_t(16 + (i * 37 / 11) % 220);
  for (size_t i = y; i < f.size(); ++i) f[i] = uint8_t(100 + i % 57);
  return f;
}

struct TDrawContext {
  TQelPlayerBase* pPlayer = nullptr;
  TVideoRenderer* pRenderer = nullptr;
};

bool DrawObjects(uint32_t ui32FrameIndex, void* pContext, bool bWindowPass) {
  auto* c = static_cast<TDrawContext*>(pContext);
  return c->pPlayer->RendererDrawObjectsCallback(ui32FrameIndex, c->pRenderer, bWindowPass);
}

HWND MakeWindow() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"QelObjectsBench";
  RegisterClassExW(&wc);
  return CreateWindowExW(0, u"QelObjectsBench", u"b", WS_POPUP, 0, 0, kW, kH, nullptr, nullptr, nullptr, nullptr);
}

void BM_OpenGLPrepareFrame(benchmark::State& state) {
  if (!g_FixturesOk) return state.SkipWithError("no fixtures (ffmpeg)");
  std::string error;
  TQelPlayerBase* player = ImagePlayer(int(state.range(0)), error);
  if (!player) return state.SkipWithError(error.c_str());
  const std::vector<uint8_t> frame = Frame1080();
  HWND hWnd = MakeWindow();
  {
    TDrawContext context{player, nullptr};
    TOpenGLRenderer r(hWnd, 0, 0, kW, kH, kW, kH, kW, kH, &DrawObjects, &context);
    context.pRenderer = &r;
    if (!r.IsInitialized()) {
      state.SkipWithError("no OpenGL renderer (EGL)");
    } else {
      // The context is released by PrepareFrame; glFinish counts the queued GPU work in the frame.
      for (auto _ : state) {
        r.PrepareFrame(0, frame.data());
        wglMakeCurrent(r.hDC, r.hGLRC);
        glFinish();
        wglMakeCurrent(nullptr, nullptr);
      }
      state.counters["rate"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    }
  }
  DestroyWindow(hWnd);
}
// Real time: the GL work runs on the driver's threads, not this one.
BENCHMARK(BM_OpenGLPrepareFrame)->Arg(0)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

void BM_LibyuvConvertAndBlend(benchmark::State& state) {
  const int n = int(state.range(0));
  const std::vector<uint8_t> frame = Frame1080();
  std::vector<uint8_t> rgb(size_t(kW) * kH * 4);
  // ARGBBlend takes premultiplied pixels; a still image is premultiplied once.
  std::vector<uint8_t> image = ImagePixels();
  libyuv::ARGBAttenuate(image.data(), kImageW * 4, image.data(), kImageW * 4, kImageW, kImageH);
  const uint8_t* y = frame.data();
  const uint8_t* v = y + size_t(kW) * kH;
  const uint8_t* u = v + size_t(kW) * kH / 4;
  for (auto _ : state) {
    libyuv::I420ToARGB(y, kW, u, kW / 2, v, kW / 2, rgb.data(), kW * 4, kW, kH);
    for (int i = 0; i < n; ++i) {
      uint8_t* at = rgb.data() + (size_t((i / 3) * kImageH) * kW + size_t((i % 3) * kImageW)) * 4;
      libyuv::ARGBBlend(image.data(), kImageW * 4, at, kW * 4, at, kW * 4, kImageW, kImageH);
    }
    benchmark::DoNotOptimize(rgb.data());
    benchmark::ClobberMemory();
  }
  state.counters["rate"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibyuvConvertAndBlend)->Arg(0)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

// ---- mixing kernels

struct TMixBuffers {
  std::vector<int16_t> frame;
  std::vector<std::vector<int16_t>> tracks;
  std::vector<const int16_t*> pointers;
  explicit TMixBuffers(int n) : frame(kMixSamples), tracks(size_t(n), std::vector<int16_t>(kMixSamples)) {
    for (uint32_t i = 0; i < kMixSamples; ++i) frame[i] = int16_t(9000.0 * std::sin(i * 0.031));
    for (int k = 0; k < n; ++k) {
      for (uint32_t i = 0; i < kMixSamples; ++i) tracks[size_t(k)][i] = int16_t(6000.0 * std::sin(i * 0.017 * (k + 1)));
      pointers.push_back(tracks[size_t(k)].data());
    }
  }
};

void BM_MixDefault(benchmark::State& state) {
  TMixBuffers b(int(state.range(0)));
  for (auto _ : state) {
    QelMixAudioDefault(b.frame.data(), b.pointers.data(), uint32_t(b.pointers.size()), kMixSamples, true);
    benchmark::DoNotOptimize(b.frame.data());
    benchmark::ClobberMemory();
  }
  state.counters["rate"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixDefault)->Arg(1)->Arg(4)->Repetitions(5);

void BM_MixHighQuality(benchmark::State& state) {
  TMixBuffers b(int(state.range(0)));
  std::vector<int16_t> dither(QEL_AUDIO_MIX_DITHER_SIZE);
  for (int16_t& d : dither) d = int16_t(Win32Rand());
  uint32_t position = 0;
  for (auto _ : state) {
    QelMixAudioHighQuality(b.frame.data(), b.pointers.data(), uint32_t(b.pointers.size()), kMixSamples,
                           dither.data(), &position, true);
    benchmark::DoNotOptimize(b.frame.data());
    benchmark::ClobberMemory();
  }
  state.counters["rate"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixHighQuality)->Arg(1)->Arg(4)->Repetitions(5);

void BM_OpenCVAdd(benchmark::State& state) {
  TMixBuffers b(int(state.range(0)));
  cv::Mat frame(1, int(kMixSamples), CV_16S, b.frame.data());
  std::vector<cv::Mat> tracks;
  for (auto& t : b.tracks) tracks.emplace_back(1, int(kMixSamples), CV_16S, t.data());
  for (auto _ : state) {
    for (const cv::Mat& t : tracks) cv::add(frame, t, frame);
    benchmark::DoNotOptimize(b.frame.data());
    benchmark::ClobberMemory();
  }
  state.counters["rate"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenCVAdd)->Arg(1)->Arg(4)->Repetitions(5);

// ---- the per-frame pass over the audio-track objects

// A player on the recording with sound and n audio-track objects over frames 10..24, which the first
// audio frame lies before.
TQelPlayerBase* TrackPlayer(int n, std::string& error) {
  const std::string key = "tracks/" + std::to_string(n);
  if (auto it = g_Players.find(key); it != g_Players.end()) return it->second.get();
  auto p = std::make_unique<TQelPlayerBase>();
  if (!p->Open(Utf8ToUtf16(Path("sound.mp4")).c_str()) || p->GetAudioFramesNumber() == 0 ||
      p->GetVideoFramesNumber() < 30) {
    error = "cannot open the recording with sound";
    return nullptr;
  }
  auto o = std::make_unique<TQelMovieObject>();
  for (int i = 0; i < n; ++i) {
    *o = TQelMovieObject();
    o->ObjectType = TQelMovieObjectType_AudioTrack;
    o->ui32FirstFrame = 10 + uint32_t(i % 10);
    o->ui32LengthInFrames = 5;
    if (!SetObjectPath(o->AudioTrack.wcFinalFileName, Path("track.wav")) || !p->InsertAudioTrack(o.get())) {
      error = "cannot insert an audio-track object";
      return nullptr;
    }
  }
  if (p->MovieObjects.size() != size_t(n)) {
    error = "the object list is not the expected size";
    return nullptr;
  }
  // None of them may cover the frame: the mix must leave it as it was.
  std::vector<int16_t> buffer(kMixSamples, 1234);
  p->FindAndMixAudioTracks(0, buffer.data(), kMixSamples);
  if (std::any_of(buffer.begin(), buffer.end(), [](int16_t s) { return s != 1234; })) {
    error = "an audio-track object covers the frame";
    return nullptr;
  }
  return (g_Players[key] = std::move(p)).get();
}

void BM_FindAndMixAudioTracks(benchmark::State& state) {
  if (!g_FixturesOk) return state.SkipWithError("no fixtures (ffmpeg)");
  std::string error;
  TQelPlayerBase* player = TrackPlayer(int(state.range(0)), error);
  if (!player) return state.SkipWithError(error.c_str());
  std::vector<int16_t> buffer(kMixSamples, 1234);
  for (auto _ : state) {
    player->FindAndMixAudioTracks(0, buffer.data(), kMixSamples);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.counters["rate"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FindAndMixAudioTracks)->Arg(kAudioObjects)->Arg(0)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  unsetenv("DISPLAY");  // in-memory windows: the work, not the X server
  QelInitCpuFeatures();
  g_FixturesOk = MakeFixtures();
  if (!g_FixturesOk) std::fprintf(stderr, "bench_objects: could not make the recordings with ffmpeg\n");
  qelbench::InitializeInterleaved(argc, argv);
  // The best rate of each case.
  qelbench::TRatioReporter reporter({.pCounter = "rate", .iNameWidth = 46, .iRateWidth = 12, .bSignificant = true});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios of the best runs (ours / reference, higher is faster):\n");
  for (const char* n : {"0", "1", "8"})
    reporter.PrintRatio(("OpenGL PrepareFrame, " + std::string(n) + " images / I420ToARGB+ARGBBlend").c_str(),
                        std::string("BM_OpenGLPrepareFrame/") + n, std::string("BM_LibyuvConvertAndBlend/") + n);
  for (const char* n : {"1", "4"}) {
    reporter.PrintRatio(("mix default, " + std::string(n) + " tracks / cv::add").c_str(),
                        std::string("BM_MixDefault/") + n, std::string("BM_OpenCVAdd/") + n);
    reporter.PrintRatio(("mix high quality, " + std::string(n) + " tracks / cv::add").c_str(),
                        std::string("BM_MixHighQuality/") + n, std::string("BM_OpenCVAdd/") + n);
  }
  const std::string many = "BM_FindAndMixAudioTracks/" + std::to_string(kAudioObjects);
  reporter.PrintRatio("FindAndMix, 1000 missing tracks / no objects", many, "BM_FindAndMixAudioTracks/0");
  const double a = reporter.Rate(many), b = reporter.Rate("BM_FindAndMixAudioTracks/0");
  if (a > 0 && b > 0) std::printf("  per object: %.1f ns\n", (1e9 / a - 1e9 / b) / kAudioObjects);
  g_Players.clear();
  benchmark::Shutdown();
  if (!g_Folder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_Folder, ec);
  }
  return 0;
}
