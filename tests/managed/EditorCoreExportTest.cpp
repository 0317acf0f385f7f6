// Edits, then exports, through the wrapper alone: MP4 and GIF files that ffprobe and a strict decode accept,
// holding the pictures the edited maps give; overlays found where they were placed; an export's sound
// converted to WAV as ffmpeg decodes it; progress on the caller's thread up to its total; cancelling; the
// direct copy of a cropped movie; the entries' log lines; paths longer than the old 2600-unit buffers.
#include <gtest/gtest.h>
#include <limits.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "managed/QelEditorCore.h"
#include "tests/managed/ManagedTestLog.h"
#include "tests/managed/MediaChecks.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LogServerFixture.h"

using QelPlayerCore::TOpticalFlowAlgorithmCore;
using QelPlayerCore::TQelEditorCore;
using QelPlayerCore::TQelEncoderFormatsCore;
using System::Windows::Media::PixelFormat;
using System::Windows::Media::PixelFormats;

namespace {

constexpr int kFps = 30;  // basic.mp4's rate: each kept frame of an unchanged pace is one picture
constexpr int kGifFps = 10;
constexpr uint32_t kGifWidth = 160, kGifHeight = 120;

using managedtest::DecodesCleanly;
using managedtest::Q;
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string ToolOutput(const std::string& command) {
  std::string out;
  EXPECT_EQ(qeltest::RunCommand(command, &out), 0) << command;
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}


bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// The pictures ffmpeg decodes from the file's video stream; 0 for a file it cannot read.
uint32_t DecodedPictures(const std::string& path) {
  std::string n;
  qeltest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                      "-of csv=p=0 " + Q(path) + " 2>/dev/null",
                      &n);
  return n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])) ? 0 : uint32_t(std::stoul(n));
}

// Decoded pictures as BGR images of one size.
std::vector<cv::Mat> DecodeBgr(const std::string& path, int width, int height) {
  qeltest::TempDir dir;
  const std::string raw = dir.File("p.bgr");
  const std::string command =
      "ffmpeg -v error -y -i " + Q(path) + " -fps_mode passthrough -f rawvideo -pix_fmt bgr24 " + Q(raw);
  EXPECT_EQ(qeltest::RunCommand(command), 0) << command;
  const std::vector<uint8_t> bytes = qeltest::ReadWholeFile(raw);
  const size_t one = size_t(width) * size_t(height) * 3;
  std::vector<cv::Mat> pictures;
  for (size_t at = 0; at + one <= bytes.size(); at += one)
    pictures.push_back(cv::Mat(height, width, CV_8UC3, const_cast<uint8_t*>(&bytes[at])).clone());
  return pictures;
}

// The editor's current picture, as BGR.
cv::Mat EditorPicture(TQelEditorCore& e) {
  const auto bitmap = e.GetCurrentFrameAsBitmapSource(false);
  cv::Mat bgra(bitmap->PixelHeight(), bitmap->PixelWidth(), CV_8UC4);
  bitmap->CopyPixels(std::span<uint8_t>(bgra.data, bgra.total() * 4), bitmap->PixelWidth() * 4, 0);
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

// The pictures' times in ms as an export takes them: each visible frame's time, truncated.
std::vector<uint64_t> PictureTimesMs(TQelEditorCore& e) {
  std::vector<uint64_t> times;
  for (const auto& frame : e.GetVideoFramesInfo()) times.push_back(e.VideoFrameTimeToMs(frame.Time()));
  return times;
}

// The MP4 export's frame grid: a picture at each point from 0 through the one nearest the last picture,
// a gap filled with the picture before it.
uint32_t Mp4Pictures(const std::vector<uint64_t>& timesMs, int fps) {
  return uint32_t(double(timesMs.back()) * fps / 1000.0 + 0.5) + 1;
}

// The GIF export's slots: whole centiseconds, as near to one frame as that allows (at least one); a picture
// fills the slots from its time on, so the slots run through the one holding the last picture.
uint32_t GifSlotMs(int fps) { return 10 * std::max(1, (100 + fps / 2) / fps); }
uint32_t GifPictures(const std::vector<uint64_t>& timesMs, int fps) {
  return uint32_t(timesMs.back() / GifSlotMs(fps)) + 1;
}

// An editor on a fixture with the renderer exports scale with, and a temporary folder for what edits store.
class TExportEditor {
 public:
  explicit TExportEditor(const std::string& fixture)
      : editor(TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_D3D9)) {
    EXPECT_TRUE(editor->Open(qeltest::FixturePathW(fixture))) << fixture;
    editor->SetTempFolder(Wide(dir.Path() + "/"));
  }
  TQelEditorCore& operator*() { return *editor; }
  TQelEditorCore* operator->() { return editor.get(); }
  std::string File(const std::string& name) const { return dir.File(name); }
  std::u16string FileW(const std::string& name) const { return dir.FileW(name); }

  bool ExportMp4(const std::string& name, QelPlayerCore::TProgressEvent progress = nullptr) {
    editor->SetEncoderOptions(TQelEncoderFormatsCore::MP4Openh264, u"", 0, kFps, 0, 128, false);
    return editor->RecodeAndSaveAs(FileW(name), editor->GetWidth(), editor->GetHeight(), std::move(progress));
  }
  bool ExportGif(const std::string& name, QelPlayerCore::TProgressEvent progress = nullptr) {
    editor->SetEncoderOptions(TQelEncoderFormatsCore::GIF, u"", 0, kGifFps, 0, 128, false);
    return editor->RecodeAndSaveAs(FileW(name), kGifWidth, kGifHeight, std::move(progress));
  }

 private:
  qeltest::TempDir dir;
  std::shared_ptr<TQelEditorCore> editor;
};

// ---- edits, then the two exports

struct TEditCase {
  const char* name;
  std::function<bool(TQelEditorCore&)> edit;
  uint32_t frames;          // visible frames after the edit (a speed change follows its sound's measured pace)
  // Every frame lasts one frame of the source's rate. A blended range's frames share its time, a little more
  // than one frame each: the grid then shows one of them twice.
  bool onePicturePerFrame;
};
void PrintTo(const TEditCase& c, std::ostream* os) { *os << c.name; }

class EditsThenExport : public testing::TestWithParam<TEditCase> {};

TEST_P(EditsThenExport, Mp4HoldsThePicturesOfTheEditedMovie) {
  const TEditCase& c = GetParam();
  TExportEditor e("basic.mp4");
  ASSERT_TRUE(c.edit(*e));
  ASSERT_EQ(e->GetVideoFramesNumber(), c.frames);
  const std::vector<uint64_t> times = PictureTimesMs(*e);
  ASSERT_TRUE(e.ExportMp4("out.mp4"));
  ASSERT_TRUE(DecodesCleanly(e.File("out.mp4")));
  const uint32_t expected = Mp4Pictures(times, kFps);
  if (c.onePicturePerFrame) {
    EXPECT_EQ(expected, c.frames);
  }
  const std::vector<cv::Mat> got = DecodeBgr(e.File("out.mp4"), int(e->GetWidth()), int(e->GetHeight()));
  ASSERT_EQ(DecodedPictures(e.File("out.mp4")), expected);
  ASSERT_EQ(got.size(), expected);

  // Every seventh picture and the last: the editor's frame at the middle of its grid slot, and better
  // than either neighbour (an off-by-one shows, as the test pattern moves).
  std::vector<uint32_t> checked;
  for (uint32_t k = 0; k < expected; k += 7) checked.push_back(k);
  if (checked.back() != expected - 1) checked.push_back(expected - 1);
  for (const uint32_t k : checked) {
    const uint32_t v = e->FindVideoFrameIndexByTimeMs(uint64_t((k + 0.5) * 1000.0 / kFps));
    auto psnrOf = [&](uint32_t frame) {
      EXPECT_TRUE(e->SeekFrame(frame));
      return cv::PSNR(got[k], EditorPicture(*e));
    };
    const double right = psnrOf(v);
    EXPECT_GT(right, 30.0) << "picture " << k << ", frame " << v;
    if (v > 0) {
      EXPECT_GE(right + 0.5, psnrOf(v - 1)) << "picture " << k << ", frame " << v;
    }
    if (v + 1 < c.frames) {
      EXPECT_GE(right + 0.5, psnrOf(v + 1)) << "picture " << k << ", frame " << v;
    }
  }
}

TEST_P(EditsThenExport, GifHoldsTheSlotsOfTheEditedMovie) {
  const TEditCase& c = GetParam();
  TExportEditor e("basic.mp4");
  ASSERT_TRUE(c.edit(*e));
  const std::vector<uint64_t> times = PictureTimesMs(*e);
  ASSERT_TRUE(e.ExportGif("out.gif"));
  ASSERT_TRUE(DecodesCleanly(e.File("out.gif")));
  EXPECT_EQ(DecodedPictures(e.File("out.gif")), GifPictures(times, kGifFps));
  const std::string size =
      ToolOutput("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + Q(e.File("out.gif")));
  EXPECT_EQ(size, std::to_string(kGifWidth) + "," + std::to_string(kGifHeight) + "\n");
  // Each picture lasts one slot.
  for (const std::string& d :
       Lines(ToolOutput("ffprobe -v error -show_entries packet=duration -of csv=p=0 " + Q(e.File("out.gif"))))) {
    EXPECT_EQ(std::stoul(d) * 10, GifSlotMs(kGifFps)) << "centiseconds";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edits, EditsThenExport,
    testing::Values(
        TEditCase{"CropFromANonKeyFrame", [](TQelEditorCore& e) { return e.CropFrames(7, 50); }, 44, true},
        TEditCase{"MiddleDelete", [](TQelEditorCore& e) { return e.DeleteFrames(20, 29); }, 50, true},
        TEditCase{"FreezeForHalfASecond", [](TQelEditorCore& e) { return e.FreezeFrame(10, 0.5); }, 74, true},
        TEditCase{"FreezeForTwentyFrames", [](TQelEditorCore& e) { return e.FreezeFrame(40, uint32_t(20)); }, 79,
                  true},
        TEditCase{"TwiceAsFast",
                  [](TQelEditorCore& e) {
                    return e.ChangeFramesSpeed(10, 39, 0.5, false, 0, TOpticalFlowAlgorithmCore(2), nullptr);
                  },
                  44, true},
        TEditCase{"HalfSpeedHeld",
                  [](TQelEditorCore& e) {
                    return e.ChangeFramesSpeed(10, 19, 2.0, false, 0, TOpticalFlowAlgorithmCore(2), nullptr);
                  },
                  60, false},
        TEditCase{"HalfSpeedBlended",
                  [](TQelEditorCore& e) {
                    return e.ChangeFramesSpeed(10, 19, 2.0, true, 0, *TOpticalFlowAlgorithmCore::SimplePixelsBlending(),
                                               nullptr);
                  },
                  69, false}),
    [](const testing::TestParamInfo<TEditCase>& i) { return std::string(i.param.name); });

// ---- overlays

// A 32 x 24 overlay: a checkerboard of two colours, opaque, over 8 rows of white at half opacity.
constexpr int kOverlayW = 32, kOverlayH = 24, kCheckerH = 16;
constexpr int kOverlayX = 40, kOverlayY = 60;
const cv::Vec3b kCheckerA(240, 30, 200), kCheckerB(20, 230, 40);

cv::Vec3b CheckerAt(int x, int y) { return ((x / 4) + (y / 4)) % 2 == 0 ? kCheckerA : kCheckerB; }

std::shared_ptr<System::Windows::Media::Imaging::BitmapSource> OverlayBitmap(PixelFormat format) {
  const int bytesPerPixel = format.BitsPerPixel() / 8;
  const int stride = (kOverlayW * bytesPerPixel + 3) / 4 * 4;
  std::vector<uint8_t> px(size_t(stride) * kOverlayH, 0);
  for (int y = 0; y < kOverlayH; ++y)
    for (int x = 0; x < kOverlayW; ++x) {
      uint8_t* p = &px[size_t(y) * size_t(stride) + size_t(x * bytesPerPixel)];
      const cv::Vec3b c = CheckerAt(x, y);
      const bool translucent = y >= kCheckerH;
      // White at alpha 128: straight 255, premultiplied round(255 * 128 / 255) = 128.
      const uint8_t white = format == PixelFormats::Pbgra32 ? 128 : 255;
      for (int ch = 0; ch < 3; ++ch) p[ch] = translucent ? white : c[ch];
      if (bytesPerPixel == 4) p[3] = translucent ? 128 : 255;
    }
  return System::Windows::Media::Imaging::BitmapSource::Create(kOverlayW, kOverlayH, 96, 96, format, nullptr,
                                                               std::span<const uint8_t>(px), stride);
}

struct TOverlayCase {
  const char* name;
  PixelFormat format;
  bool taken;
};
void PrintTo(const TOverlayCase& c, std::ostream* os) { *os << c.name; }

class OverlayInTheExport : public testing::TestWithParam<TOverlayCase> {};

TEST_P(OverlayInTheExport, IsFoundWherePlacedOnEveryPicture) {
  const TOverlayCase& c = GetParam();
  TExportEditor e("video_only.mp4");
  const int index = e->AddMovieOverlay(kOverlayX, kOverlayY, *OverlayBitmap(c.format), 255, 1.0f,
                                       QelPlayerCore::TQelMovieOverlayTypeCore::Movie);
  EXPECT_EQ(index, c.taken ? 0 : -1);
  EXPECT_EQ(e->GetMovieOverlaysCount(), c.taken ? 1 : 0);
  e->SetEncoderOptions(TQelEncoderFormatsCore::MP4Openh264, u"", 0, 25, 0, 128, false);
  ASSERT_TRUE(e->RecodeAndSaveAs(e.FileW("overlay.mp4"), e->GetWidth(), e->GetHeight(), nullptr));
  ASSERT_TRUE(DecodesCleanly(e.File("overlay.mp4")));
  const int w = int(e->GetWidth()), h = int(e->GetHeight());
  const std::vector<cv::Mat> got = DecodeBgr(e.File("overlay.mp4"), w, h);
  const std::vector<cv::Mat> source = DecodeBgr(qeltest::FixturePath("video_only.mp4"), w, h);
  ASSERT_EQ(got.size(), 50u);
  ASSERT_EQ(source.size(), got.size());

  cv::Mat checker(kCheckerH, kOverlayW, CV_8UC3);
  for (int y = 0; y < kCheckerH; ++y)
    for (int x = 0; x < kOverlayW; ++x) checker.at<cv::Vec3b>(y, x) = CheckerAt(x, y);
  // The translucent rows, less the edges the codec's chroma blurs.
  const cv::Rect band(kOverlayX + 2, kOverlayY + kCheckerH + 2, kOverlayW - 4, kOverlayH - kCheckerH - 4);
  for (size_t k = 0; k < got.size(); ++k) {
    cv::Mat scores;
    cv::matchTemplate(got[k], checker, scores, cv::TM_CCOEFF_NORMED);
    double best = 0;
    cv::Point at;
    cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
    if (!c.taken) {
      EXPECT_LT(best, 0.6) << "picture " << k;
      continue;
    }
    EXPECT_GT(best, 0.9) << "picture " << k;
    EXPECT_EQ(at, cv::Point(kOverlayX, kOverlayY)) << "picture " << k;
    // Half-opaque white over the movie: 128 + under / 2 on average, whichever format carried it. Taken the
    // other way (straight as premultiplied or the reverse) it would be brighter or darker by far.
    const cv::Scalar u = cv::mean(source[k](band)), m = cv::mean(got[k](band));
    const double under = (u[0] + u[1] + u[2]) / 3, mean = (m[0] + m[1] + m[2]) / 3;
    EXPECT_NEAR(mean, 127.5 + under / 2, 8.0) << "picture " << k;
    const double wrong = c.format == PixelFormats::Pbgra32 ? 64 + under / 2 : std::min(255.0, 255 + under / 2);
    ASSERT_GT(std::abs(wrong - (127.5 + under / 2)), 30.0) << "the band tells the two readings apart";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, OverlayInTheExport,
                         testing::Values(TOverlayCase{"Pbgra32", PixelFormats::Pbgra32, true},
                                         TOverlayCase{"Bgra32", PixelFormats::Bgra32, true},
                                         TOverlayCase{"Bgr24", PixelFormats::Bgr24, false}),
                         [](const testing::TestParamInfo<TOverlayCase>& i) { return std::string(i.param.name); });

// ---- the export's sound as WAV

// The bytes of a WAV file's data chunk.
std::vector<uint8_t> WavData(const std::vector<uint8_t>& wav) {
  auto le32 = [&](size_t at) { return uint32_t(wav[at]) | uint32_t(wav[at + 1]) << 8 | uint32_t(wav[at + 2]) << 16 |
                                      uint32_t(wav[at + 3]) << 24; };
  for (size_t at = 12; at + 8 <= wav.size(); at += 8 + le32(at + 4) + (le32(at + 4) & 1)) {
    if (std::memcmp(&wav[at], "data", 4) == 0) {
      const size_t n = std::min<size_t>(le32(at + 4), wav.size() - at - 8);
      return std::vector<uint8_t>(wav.begin() + long(at + 8), wav.begin() + long(at + 8 + n));
    }
  }
  ADD_FAILURE() << "no data chunk";
  return {};
}

TEST(EditorCoreExport, AnExportsSoundConvertsToWavAsFfmpegDecodesIt) {
  TExportEditor e("noise.mp4");
  ASSERT_TRUE(e->CropFrames(7, 50));
  ASSERT_TRUE(e.ExportMp4("out.mp4"));
  uint64_t sizeMs = 0;
  ASSERT_TRUE(e->ConvertMediaFileToWav(e.FileW("out.mp4"), e.FileW("out.wav"), 0, sizeMs, 2, 16, 44100, nullptr));
  const std::vector<uint8_t> got = WavData(qeltest::ReadWholeFile(e.File("out.wav")));
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -y -i " + Q(e.File("out.mp4")) + " -vn -f s16le -ac 2 -ar 44100 " +
                                Q(e.File("ref.raw"))),
            0);
  const std::vector<uint8_t> ref = qeltest::ReadWholeFile(e.File("ref.raw"));
  ASSERT_GT(ref.size(), 44100u * 4);  // more than a second of the kept 1.47 s
  EXPECT_EQ(got.size(), ref.size());
  EXPECT_TRUE(got == ref) << "the same AAC decoder on both sides";
}

// ---- progress

struct TProgressCase {
  const char* name;
  std::function<bool(TExportEditor&, QelPlayerCore::TProgressEvent)> run;
  bool countsEveryStep;  // 1, 2, ... total; otherwise from 0
};
void PrintTo(const TProgressCase& c, std::ostream* os) { *os << c.name; }

class ProgressOfLongWork : public testing::TestWithParam<TProgressCase> {};

TEST_P(ProgressOfLongWork, RunsOnTheCallersThreadUpToItsTotal) {
  TExportEditor e("basic.mp4");
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  bool offCaller = false;
  ASSERT_TRUE(GetParam().run(e, [&](uint64_t current, uint64_t total) {
    offCaller |= std::this_thread::get_id() != caller;
    calls.emplace_back(current, total);
    return true;
  }));
  EXPECT_FALSE(offCaller);
  ASSERT_FALSE(calls.empty());
  const uint64_t total = calls.back().second;
  EXPECT_GT(total, 0u);
  EXPECT_EQ(calls.back().first, total);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, total) << i;
    if (GetParam().countsEveryStep) {
      EXPECT_EQ(calls[i].first, i + 1) << i;
    }
    if (i > 0) {
      EXPECT_GE(calls[i].first, calls[i - 1].first) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Work, ProgressOfLongWork,
    testing::Values(TProgressCase{"Mp4Export",
                                  [](TExportEditor& e, QelPlayerCore::TProgressEvent p) {
                                    return e.ExportMp4("p.mp4", std::move(p));
                                  },
                                  true},
                    TProgressCase{"GifExport",
                                  [](TExportEditor& e, QelPlayerCore::TProgressEvent p) {
                                    return e.ExportGif("p.gif", std::move(p));
                                  },
                                  true},
                    TProgressCase{"BlendedSpeedChange",
                                  [](TExportEditor& e, QelPlayerCore::TProgressEvent p) {
                                    return e->ChangeFramesSpeed(10, 19, 2.0, true, 0, TOpticalFlowAlgorithmCore(2),
                                                                std::move(p));
                                  },
                                  false}),
    [](const testing::TestParamInfo<TProgressCase>& i) { return std::string(i.param.name); });

// ---- cancelling

struct TCancelCase {
  const char* name;
  bool gif;
  uint64_t at;  // the step whose report answers false
};
void PrintTo(const TCancelCase& c, std::ostream* os) { *os << c.name; }

class CancelledExport : public testing::TestWithParam<TCancelCase> {};

TEST_P(CancelledExport, GivesFalseAndNoCompleteFile) {
  const TCancelCase& c = GetParam();
  TExportEditor e("basic.mp4");
  const std::vector<uint64_t> times = PictureTimesMs(*e);
  const std::string out = c.gif ? "c.gif" : "c.mp4";
  uint64_t last = 0;
  auto cancel = [&](uint64_t current, uint64_t) {
    last = current;
    return current < c.at;
  };
  EXPECT_FALSE(c.gif ? e.ExportGif(out, cancel) : e.ExportMp4(out, cancel));
  EXPECT_EQ(last, c.at) << "no report after the cancel";
  // Whatever was written holds less than the whole movie.
  if (Exists(e.File(out))) {
    EXPECT_LT(DecodedPictures(e.File(out)), c.gif ? GifPictures(times, kGifFps) : Mp4Pictures(times, kFps));
  }
  EXPECT_EQ(e->GetVideoFramesNumber(), 60u);
}

INSTANTIATE_TEST_SUITE_P(Steps, CancelledExport,
                         testing::Values(TCancelCase{"Mp4AtTheFirstStep", false, 1},
                                         TCancelCase{"Mp4Midway", false, 60}, TCancelCase{"GifMidway", true, 60}),
                         [](const testing::TestParamInfo<TCancelCase>& i) { return std::string(i.param.name); });

TEST(EditorCoreExport, ACancelledSpeedChangeLeavesTheMapsAsTheyWere) {
  TExportEditor e("basic.mp4");
  const auto before = e->GetVideoFramesInfo();
  EXPECT_FALSE(e->ChangeFramesSpeed(10, 19, 2.0, true, 0, TOpticalFlowAlgorithmCore(2),
                                    [](uint64_t current, uint64_t) { return current < 3; }));
  const auto after = e->GetVideoFramesInfo();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Time(), before[i].Time()) << i;
    EXPECT_EQ(after[i].Duration(), before[i].Duration()) << i;
    EXPECT_EQ(after[i].Effect(), before[i].Effect()) << i;
  }
  EXPECT_FALSE(e->IsRecodingRequiredForSaveAs());
}

// ---- the direct copy

// One packet of a stream, as ffmpeg's framemd5 of a stream copy lists it.
struct TPacket {
  int64_t duration = 0;
  uint32_t size = 0;
  std::string md5;
  bool operator==(const TPacket& o) const { return size == o.size && md5 == o.md5; }
};
std::vector<TPacket> StreamPackets(const std::string& path, const char* stream) {
  std::vector<TPacket> packets;
  for (std::string line : Lines(ToolOutput("ffmpeg -v error -i " + Q(path) + " -map 0:" + stream +
                                           " -c copy -f framemd5 -"))) {
    if (line[0] == '#') continue;
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream fields(line);
    int index = 0;
    int64_t dts = 0, pts = 0;
    TPacket p;
    if (fields >> index >> dts >> pts >> p.duration >> p.size >> p.md5) packets.push_back(p);
  }
  return packets;
}

struct TCopyCase {
  const char* name;
  uint32_t first, last;
  uint32_t keyFrame;  // the key frame at or before the first
};
void PrintTo(const TCopyCase& c, std::ostream* os) { *os << c.name; }

class DirectCopyAfterACrop : public testing::TestWithParam<TCopyCase> {};

// The copy holds the kept samples unchanged: the pictures from the key frame the first kept one needs through
// the last, and the sound records from the one playing at the first kept picture through the one playing at
// the end of the last.
TEST_P(DirectCopyAfterACrop, HoldsTheKeptPackets) {
  const TCopyCase& c = GetParam();
  TExportEditor e("basic.mp4");
  const double start = double(e->GetVideoFrameInfo(c.first).Time()) / e->VideoTrackScale();
  const auto lastFrame = e->GetVideoFrameInfo(c.last);
  const double end = double(lastFrame.Time() + lastFrame.Duration()) / e->VideoTrackScale();
  ASSERT_TRUE(e->CropFrames(c.first, c.last));
  EXPECT_FALSE(e->IsRecodingRequiredForSaveAs());
  ASSERT_TRUE(e->SaveAs(e.FileW("copy.mp4")));
  EXPECT_TRUE(DecodesCleanly(e.File("copy.mp4")));

  const std::string source = qeltest::FixturePath("basic.mp4");
  const std::vector<TPacket> video = StreamPackets(source, "v"), audio = StreamPackets(source, "a");
  const std::vector<TPacket> gotVideo = StreamPackets(e.File("copy.mp4"), "v");
  const std::vector<TPacket> gotAudio = StreamPackets(e.File("copy.mp4"), "a");
  ASSERT_GT(video.size(), c.last);
  EXPECT_EQ(gotVideo, std::vector<TPacket>(video.begin() + c.keyFrame, video.begin() + c.last + 1));
  // Each AAC record but the last holds 1024 samples at 44.1 kHz.
  for (size_t i = 0; i + 1 < audio.size(); ++i) ASSERT_EQ(audio[i].duration, 1024) << i;
  const size_t a0 = size_t(start * 44100 / 1024), a1 = std::min(size_t(end * 44100 / 1024), audio.size() - 1);
  EXPECT_EQ(gotAudio, std::vector<TPacket>(audio.begin() + long(a0), audio.begin() + long(a1) + 1));
}

INSTANTIATE_TEST_SUITE_P(Crops, DirectCopyAfterACrop,
                         testing::Values(TCopyCase{"FromAKeyFrame", 30, 59, 30},
                                         TCopyCase{"FromANonKeyFrame", 7, 50, 0}),
                         [](const testing::TestParamInfo<TCopyCase>& i) { return std::string(i.param.name); });

// ---- the entries' log lines

struct TLogCase {
  const char* name;
  uint8_t level;
  std::function<void(TQelEditorCore&)> call;
  std::vector<std::string> lines;  // each found in a line
  std::vector<std::string> absent;
};
void PrintTo(const TLogCase& c, std::ostream* os) { *os << c.name; }

class EntryLogLines : public testing::TestWithParam<TLogCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(logs.Register()); }
  void TearDown() override { logs.SetLevel(0); }
  qeltest::LogServerFixture logs;
};

// The lines name the entry that writes them, not a helper, and appear at the entry's level only.
TEST_P(EntryLogLines, NameTheEntryAtItsLevel) {
  const TLogCase& c = GetParam();
  auto e = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
  ASSERT_TRUE(e->Open(qeltest::FixturePathW("basic.mp4")));
  logs.SetLevel(c.level);
  logs.Clear();
  c.call(*e);
  for (const std::string& line : c.lines) {
    EXPECT_TRUE(logs.HasLine(line)) << line << "\n" << logs.Dump();
  }
  for (const std::string& line : c.absent) {
    EXPECT_FALSE(logs.HasLine(line)) << line << "\n" << logs.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, EntryLogLines,
    testing::Values(
        TLogCase{"AnEdit",
                 0,
                 [](TQelEditorCore& e) { e.CropFrames(0, 14); },
                 {"TQelEditorCore::CropFrames Enter 0, 14", "TQelEditorCore::CropFrames Exit True"},
                 {}},
        TLogCase{"AnEntryWithoutAResult",
                 0,
                 [](TQelEditorCore& e) { e.ClearMovieOverlays(); },
                 {"TQelEditorCore::ClearMovieOverlays Enter", "TQelEditorCore::ClearMovieOverlays Exit"},
                 {"TQelEditorCore::ClearMovieOverlays Exit "}},
        TLogCase{"ALookupAtTheDetailLevel",
                 2,
                 [](TQelEditorCore& e) { e.FindVideoFrameIndexByTime(512); },
                 {"TQelEditorCore::FindVideoFrameIndexByTime Enter time 512",
                  "TQelEditorCore::FindVideoFrameIndexByTime Exit index 1"},
                 {}},
        TLogCase{"DetailBelowItsLevel",
                 1,
                 [](TQelEditorCore& e) {
                   e.SetFrameEffect(3, QelPlayerCore::TMP4VideoFrameEffectCore::None);
                   e.GetAudioFramesNumber();
                 },
                 {"TQelEditorCore::GetAudioFramesNumber Exit "},
                 {"TQelEditorCore::SetFrameEffect"}},
        TLogCase{"AnEngineExceptionNamesItsEntry",
                 0,
                 [](TQelEditorCore& e) {
                   e.SetEncoderOptions(TQelEncoderFormatsCore::MP4Openh264, u"", 0, 30, 0, 128, false);
                   e.RecodeAndSaveAs(u"/tmp/qel-never-written.mp4", 160, 120, nullptr);
                 },
                 {"TQelEditorCore::SetEncoderOptions Enter encoder 1, msmf name '', nv adapter 0, fps 30, quality 0, "
                  "looped False",
                  "TQelEditorCore::RecodeAndSaveAs Exception occured.", "TQelEditorCore::RecodeAndSaveAs Exit False"},
                 {"WithProgress"}},
        TLogCase{"AnOverlayOfAnotherFormat",
                 0,
                 [](TQelEditorCore& e) {
                   e.AddMovieOverlay(0, 0, *OverlayBitmap(PixelFormats::Bgr24), 255, 1.0f,
                                     QelPlayerCore::TQelMovieOverlayTypeCore::Movie);
                 },
                 {"TQelEditorCore::AddMovieOverlay Enter 0, 0", "pBitmap format is invalid",
                  "TQelEditorCore::AddMovieOverlay Exit -1"},
                 {}}),
    [](const testing::TestParamInfo<TLogCase>& i) { return std::string(i.param.name); });

// ---- long Linux paths

struct TPathCase {
  const char* name;
  size_t bytes;
};
void PrintTo(const TPathCase& c, std::ostream* os) { *os << c.name; }

class LongPath : public testing::TestWithParam<TPathCase> {};

// A movie path and a temporary folder of that many bytes (ASCII: as many UTF-16 units) come back whole.
TEST_P(LongPath, ComesBackWhole) {
  const size_t bytes = GetParam().bytes;
  qeltest::TempDir dir;
  std::string folder = dir.Path();
  const std::string name = "/m.mp4";
  while (folder.size() + name.size() < bytes) {
    const size_t room = bytes - folder.size() - name.size();
    // A component of at most 200 bytes, never leaving a remainder too short for "/x".
    const size_t part = room <= 201 ? room : std::min<size_t>(200, room - 2);
    folder += "/" + std::string(part - 1, char('a' + folder.size() % 26));
    std::filesystem::create_directory(folder);
  }
  const std::string movie = folder + name;
  ASSERT_EQ(movie.size(), bytes);
  std::filesystem::copy_file(qeltest::FixturePath("basic.mp4"), movie);

  auto e = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
  ASSERT_TRUE(e->Open(Wide(movie)));
  EXPECT_EQ(e->GetFileName(), Wide(movie));
  const std::u16string temp = Wide(movie.substr(0, bytes - 1) + "/");
  e->SetTempFolder(temp);
  EXPECT_EQ(e->GetTempFolder(), temp);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongPath,
                         testing::Values(TPathCase{"BeyondTheOld2600Units", 3000},
                                         TPathCase{"TheLongestLinuxPath", PATH_MAX - 1}),
                         [](const testing::TestParamInfo<TPathCase>& i) { return std::string(i.param.name); });

}  // namespace
