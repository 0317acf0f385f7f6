// A merged movie as a viewer gets it: opened with its final state, each movie's image drawn over its
// rectangle in the frames it spans, and each movie's audio track heard when the whole movie plays.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "editing/objects/QelMovieObject.h"
#include "managed/QelEditorCore.h"
#include "managed/QelUndoRedoManager.h"
#include "managed/merge/QelMerge.h"
#include "managed/objects/QelObjectProperties.h"
#include "platform/dotnet/DotNetStreams.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"
#include "tests/engine/render/RenderTestUtil.h"
#include "tests/managed/FullDiskChild.h"
#include "tests/managed/MergeSources.h"
#include "tests/support/Fixtures.h"

using namespace QelPlayerCore;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kW = 320, kH = 240, kFps = 25;
constexpr const char* kSources[] = {"stereo48.mp4", "mono44.mp4"};
using mergetest::ImageBlue;
using mergetest::ImageRed;
using mergetest::kImageH;
using mergetest::kImageW;

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }
std::string Q(const std::string& s) { return "'" + s + "'"; }

// The sources merged without transitions into root/merged: 50 frames of each at 25 fps.
std::string Merge(const std::string& root) {
  std::vector<std::pair<std::u16string, std::optional<std::u16string>>> movies;
  for (int i = 0; i < 2; ++i) {
    const mergetest::TSource s = mergetest::MakeSource(root, kSources[i], i);
    movies.emplace_back(W(s.movie), W(s.folder));
  }
  const std::string folder = root + "/merged/";
  EXPECT_TRUE(TQelEditorCore::MergeMovies(movies, {}, W(folder), kW, kH, kFps, 1, nullptr));
  return folder;
}

// Direct3D 9 in a window, on the merged movie with its final state restored.
std::shared_ptr<TQelEditorCore> OpenMerged(const std::string& folder, HWND window) {
  auto e = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_D3D9);
  if (!e->Open(W(folder + "video.mp4"))) return nullptr;
  e->SetOutputWindow(window, 0, 0, kW, kH);
  e->SetTempFolder(W(folder));
  TQelUndoRedoManager manager(e, W(folder));
  if (!manager.LoadFinalState()) return nullptr;
  return e;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (se / double(a.size())));
}

// Interleaved float samples at 48 kHz stereo: the device's capture (a float WAV) or ffmpeg's decode.
std::vector<float> CapturedSamples(const std::string& wav) {
  const auto b = qeltest::ReadWholeFile(wav);
  std::vector<float> s;
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0) return s;
  uint16_t tag = 0, channels = 0;
  uint32_t rate = 0;
  std::memcpy(&tag, &b[20], 2);
  std::memcpy(&channels, &b[22], 2);
  std::memcpy(&rate, &b[24], 4);
  EXPECT_EQ(tag, 3);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 48000u);
  s.resize((b.size() - 44) / 4);
  std::memcpy(s.data(), &b[44], s.size() * 4);
  return s;
}

std::vector<float> DecodedSamples(const std::string& movie) {
  qeltest::TempDir d;
  const std::string raw = d.File("a.raw");
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -y -i " + Q(movie) + " -f f32le -ac 2 -ar 48000 " + Q(raw)), 0);
  const auto b = qeltest::ReadWholeFile(raw);
  std::vector<float> s(b.size() / 4);
  std::memcpy(s.data(), b.data(), s.size() * 4);
  return s;
}

double Rms(const std::vector<float>& s, double fromMs, double toMs) {
  const size_t a = size_t(fromMs * 48) * 2, z = std::min(s.size(), size_t(toMs * 48) * 2);
  double sum = 0;
  for (size_t i = a; i < z; ++i) sum += double(s[i]) * s[i];
  return z > a ? std::sqrt(sum / double(z - a)) : 0.0;
}

// Each movie's image is drawn over its rectangle in the middle of its span, and not before it.
TEST(MergePlay, EachMoviesImageIsShownOverItsRectangleInItsFrames) {
  qeltest::TempDir dir;
  const std::string folder = Merge(dir.Path());
  // The renderer, which draws the objects, exists only with a window.
  const HWND window = rendertest::MakeWindow(kW, kH, false);
  ASSERT_NE(window, nullptr);
  auto e = OpenMerged(folder, window);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->GetImageObjectsCount(), 2);
  for (int m = 0; m < 2; ++m) {
    SCOPED_TRACE("movie " + std::to_string(m));
    const TQelMovieObject* image = e->GetImageObject(m);
    ASSERT_NE(image, nullptr);
    ASSERT_GT(image->ui32LengthInFrames, 2u);
    const uint32_t inside = image->ui32FirstFrame + image->ui32LengthInFrames / 2;
    const uint32_t before = image->ui32FirstFrame - 2;
    const auto region = [&](uint32_t frame) {
      EXPECT_TRUE(e->SeekFrame(frame));
      const auto bitmap = e->GetCurrentFrameAsBitmapSource(true);
      std::vector<uint8_t> px(size_t(kW) * kH * 4);
      if (bitmap == nullptr || uint32_t(bitmap->PixelWidth()) != kW || uint32_t(bitmap->PixelHeight()) != kH) {
        ADD_FAILURE() << "no picture of frame " << frame;
        return std::vector<uint8_t>();
      }
      bitmap->CopyPixels(std::span<uint8_t>(px), int32_t(kW) * 4, 0);
      // The rectangle's inside, clear of its scaled edges; as BGR.
      std::vector<uint8_t> got;
      for (int y = image->i32Top + 2; y < image->i32Top + kImageH - 2; ++y)
        for (int x = image->i32Left + 2; x < image->i32Left + kImageW - 2; ++x) {
          const uint8_t* p = &px[(size_t(y) * kW + size_t(x)) * 4];
          got.insert(got.end(), p, p + 3);
        }
      return got;
    };
    const std::vector<uint8_t> shown = region(inside), earlier = region(before);
    ASSERT_FALSE(shown.empty());
    ASSERT_EQ(shown.size(), earlier.size());
    std::vector<uint8_t> want;
    for (size_t i = 0; i < shown.size(); i += 3) want.insert(want.end(), {ImageBlue(m), 200, ImageRed(m)});
    const double psnr = Psnr(shown, want), psnrBefore = Psnr(earlier, want);
    std::printf("[ measured ] movie %d: image at frame %u PSNR %.2f dB, at frame %u %.2f dB\n", m, inside, psnr,
                before, psnrBefore);
    // Measured 99 dB (drawn exactly) inside its span; 5.6 to 6 dB, the movie's own picture, before it.
    EXPECT_GT(psnr, 40.0);
    EXPECT_LT(psnrBefore, 25.0);
  }
  e->Close();
  DestroyWindow(window);
}

// Played whole with the device's output captured, each movie's tone is heard over its span: the capture
// is louder there than the movie's own sound. The device reads QEL_AUDIO_CAPTURE when the engine
// library loads, so the play runs in a child started with it set.
TEST(MergePlay, EachMoviesAudioTrackIsHeardWhenTheMergedMoviePlays) {
  const auto root = qeltest::ExpectChildFindsNothingWrong(
      "QEL_MERGE_PLAY_ROOT",
      [](const std::string& root) {
        Merge(root);
        setenv("QEL_AUDIO_CAPTURE", (root + "/capture.wav").c_str(), 1);
      },
      [](const std::string& root) -> std::string {
        const HWND window = rendertest::MakeWindow(kW, kH, false);
        if (window == nullptr) return "no window\n";
        auto e = OpenMerged(root + "/merged/", window);
        if (!e) return "the merged movie does not open with its state\n";
        if (e->GetAudioTrackObjectsCount() != 2) return "audio tracks missing\n";
        std::mutex mutex;
        std::condition_variable cv;
        bool ended = false;
        e->OnEndOfPlay([&] {
          std::lock_guard<std::mutex> l(mutex);
          ended = true;
          cv.notify_all();
        });
        if (!e->SeekFrame(0) || !e->Play()) return "no play\n";
        std::unique_lock<std::mutex> l(mutex);
        // A bound far over the 4 s movie, for a loaded sanitizer run.
        const bool done = cv.wait_for(l, std::chrono::seconds(120), [&] { return ended; });
        l.unlock();
        e->Close();
        DestroyWindow(window);
        return done ? "" : "no end of play\n";
      });
  unsetenv("QEL_AUDIO_CAPTURE");
  ASSERT_TRUE(root);
  const std::vector<float> captured = CapturedSamples(root->File("capture.wav"));
  const std::vector<float> own = DecodedSamples(root->File("merged/video.mp4"));
  ASSERT_GT(captured.size(), size_t(48000) * 2 * 3) << "under 3 s captured";
  for (int m = 0; m < 2; ++m) {
    // The tone runs from the source's frame 5 (167 ms) for 1 s: its middle, clear of the device's start
    // latency, and after it a span where only the movie's own sound plays.
    const double offset = 2000.0 * m;
    const double heard = Rms(captured, offset + 350, offset + 1000), alone = Rms(own, offset + 350, offset + 1000);
    const double after = Rms(captured, offset + 1350, offset + 1900), ownAfter = Rms(own, offset + 1350, offset + 1900);
    std::printf("[ measured ] movie %d: RMS with the tone %.4f captured, %.4f the movie's own; after it %.4f, %.4f\n",
                m, heard, alone, after, ownAfter);
    // Measured 0.088 against 0.062 (the tone adds as much again); after it the capture is the movie's
    // sound within a few percent.
    EXPECT_GT(heard, alone * 1.25) << "movie " << m;
    EXPECT_NEAR(after, ownAfter, ownAfter * 0.1) << "movie " << m;
  }
}

}  // namespace
