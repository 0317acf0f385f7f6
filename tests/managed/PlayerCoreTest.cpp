// The wrapper's plain player: figures against ffprobe, seeking and pictures against ffmpeg's decode, a crop in
// milliseconds saved and compared packet by packet, long Linux paths, renderers, a short play, log levels,
// failures, and what a closed player does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "managed/QelPlayerCore.h"
#include "outside/logserver/LogServer.h"
#include "platform/dotnet/DotNetExceptions.h"
#include "platform/win32/Win32Api.h"
#include "tests/managed/ManagedTestLog.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LogServerFixture.h"

using QelPlayerCore::TQelPlayerCore;

namespace {

std::string Quote(const std::string& path) { return "'" + path + "'"; }

// One packet as the demuxer gives it, the edit lists ignored, so that times are the track's own sample times
// (the ones the engine's maps hold). Times in the track's time scale.
struct TPacket {
  uint64_t dts = 0, duration = 0;
  bool key = false;
  uint64_t size = 0;
  std::string md5;
};
struct TStreams {
  std::vector<TPacket> video, audio;
};

// Times and key flags from ffprobe, sizes and data hashes from framemd5 of a stream copy.
TStreams ReadPackets(const std::string& movie) {
  TStreams s;
  std::string out;
  EXPECT_EQ(qeltest::RunCommand("ffprobe -v error -ignore_editlist 1 -show_entries "
                                "packet=codec_type,dts,duration,flags -of csv=p=0 " +
                                    Quote(movie),
                                &out),
            0);
  std::istringstream probe(out);
  std::string line;
  while (std::getline(probe, line)) {
    char type[16] = {}, flags[8] = {};
    TPacket p;
    if (std::sscanf(line.c_str(), "%15[^,],%lu,%lu,%7s", type, &p.dts, &p.duration, flags) != 4) continue;
    p.key = flags[0] == 'K';
    (std::string(type) == "video" ? s.video : s.audio).push_back(p);
  }
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -ignore_editlist 1 -i " + Quote(movie) +
                                    " -map 0 -c copy -f framemd5 -",
                                &out),
            0);
  std::istringstream md5(out);
  size_t v = 0, a = 0;
  int videoStream = -1;
  while (std::getline(md5, line)) {
    int index = -1;
    char media[16] = {};
    if (std::sscanf(line.c_str(), "#media_type %d: %15s", &index, media) == 2 && std::string(media) == "video")
      videoStream = index;
    if (line.empty() || line[0] == '#') continue;
    int stream = -1;
    long long dts = 0, pts = 0, duration = 0;
    unsigned long long size = 0;
    char hash[40] = {};
    if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %llu, %39s", &stream, &dts, &pts, &duration, &size, hash) != 6)
      continue;
    std::vector<TPacket>& list = stream == videoStream ? s.video : s.audio;
    size_t& k = stream == videoStream ? v : a;
    if (k < list.size()) {
      list[k].size = size;
      list[k].md5 = hash;
    }
    k++;
  }
  EXPECT_EQ(v, s.video.size()) << movie;
  EXPECT_EQ(a, s.audio.size()) << movie;
  return s;
}

// Figures of a movie as ffprobe reports them.
struct TProbe {
  uint32_t width = 0, height = 0;
  uint64_t durationMs = 0;
};
TProbe Probe(const std::string& movie) {
  TProbe p;
  std::string out;
  EXPECT_EQ(qeltest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                                    Quote(movie),
                                &out),
            0);
  std::sscanf(out.c_str(), "%u,%u", &p.width, &p.height);
  EXPECT_EQ(qeltest::RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(movie), &out), 0);
  unsigned long seconds = 0;
  char fraction[16] = {};
  // Seconds with six decimals: the milliseconds are its first three, truncated as the engine truncates.
  if (std::sscanf(out.c_str(), "%lu.%15[0-9]", &seconds, fraction) >= 1)
    p.durationMs = seconds * 1000 + std::stoul((std::string(fraction) + "000").substr(0, 3));
  return p;
}

// A small movie made for one test.
std::string MakeMovie(const qeltest::TempDir& dir, const std::string& name, const std::string& arguments) {
  const std::string path = dir.File(name);
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -hide_banner -loglevel error -y " + arguments + " " + Quote(path)), 0);
  return path;
}

// Waits for a condition that a running play brings about; the limit only keeps a broken play from hanging the
// run.
bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; i++) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class PlayerCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logs.Register());
    logs.SetLevel(0);
    logs.Clear();
  }
  qeltest::LogServerFixture logs;
};

// ---- the figures of a movie

class Figures : public PlayerCore, public ::testing::WithParamInterface<const char*> {};

TEST_P(Figures, EqualFfprobes) {
  const std::string movie = qeltest::FixturePath(GetParam());
  TQelPlayerCore p;
  EXPECT_FALSE(p.IsOpened());
  ASSERT_TRUE(p.Open(qeltest::FixturePathW(GetParam())));
  EXPECT_TRUE(p.IsOpened());
  const TStreams packets = ReadPackets(movie);
  const TProbe probe = Probe(movie);
  EXPECT_EQ(p.GetVideoFramesNumber(), packets.video.size());
  EXPECT_EQ(p.GetAudioFramesNumber(), packets.audio.size());
  EXPECT_EQ(p.GetWidth(), probe.width);
  EXPECT_EQ(p.GetHeight(), probe.height);
  EXPECT_EQ(p.GetDuration(), probe.durationMs);
  EXPECT_EQ(p.GetFileName(), qeltest::FixturePathW(GetParam()));
  p.Close();
  EXPECT_TRUE(p.IsClosed());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Figures,
                         ::testing::Values("basic.mp4", "intra.mp4", "video_only.mp4", "audio_only.mp4", "odd.mp4"),
                         [](const auto& info) {
                           return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

// ---- seeking by time and the current picture

struct TPictureCase {
  const char* name;
  const char* movie;
  uint64_t seekMs;
  uint32_t frame;  // the picture a seek to that time shows: the frame starting exactly then
};
void PrintTo(const TPictureCase& c, std::ostream* os) { *os << c.name; }

class CurrentPicture : public PlayerCore, public ::testing::WithParamInterface<TPictureCase> {};

TEST_P(CurrentPicture, IsTheDisplaySizeAndEqualsFfmpegsDecode) {
  const TPictureCase& c = GetParam();
  TQelPlayerCore p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW(c.movie)));
  ASSERT_TRUE(p.Seek(c.seekMs));
  auto bitmap = p.GetCurrentFrameAsRGB32Bitmap(true);
  ASSERT_NE(bitmap, nullptr);
  const TProbe probe = Probe(qeltest::FixturePath(c.movie));
  ASSERT_EQ(uint32_t(bitmap->Width()), probe.width);
  ASSERT_EQ(uint32_t(bitmap->Height()), probe.height);
  EXPECT_EQ(bitmap->GetPixelFormat(), System::Drawing::Imaging::PixelFormat::Format32bppArgb);

  // ffmpeg's decode of the same frame (BT.601 limited range, each chroma sample over its 2 x 2 pixels, as the
  // engine converts); the two conversions round differently by a few levels at most.
  qeltest::TempDir dir;
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -y -i " + Quote(qeltest::FixturePath(c.movie)) +
                                " -vf 'select=eq(n\\," + std::to_string(c.frame) +
                                ")' -frames:v 1 -pix_fmt bgr0 -sws_flags neighbor+accurate_rnd -f rawvideo " +
                                Quote(dir.File("f.raw"))),
            0);
  const std::vector<uint8_t> ref = qeltest::ReadWholeFile(dir.File("f.raw"));
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  ASSERT_EQ(ref.size(), size_t(w) * size_t(h) * 4);
  using namespace System::Drawing;
  const Imaging::BitmapData data =
      bitmap->LockBits(Rectangle{0, 0, w, h}, Imaging::ImageLockMode::ReadOnly, bitmap->GetPixelFormat());
  double sum = 0;
  int worst = 0;
  size_t opaque = 0;
  for (int32_t y = 0; y < h; y++) {
    const uint8_t* row = static_cast<const uint8_t*>(data.Scan0) + size_t(y) * size_t(data.Stride);
    for (int32_t x = 0; x < w; x++) {
      const uint8_t* px = row + size_t(x) * 4;
      const uint8_t* r = ref.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
      for (int k = 0; k < 3; k++) {
        const int d = std::abs(int(px[k]) - int(r[k]));
        sum += d;
        worst = std::max(worst, d);
      }
      opaque += px[3] == 255 ? 1 : 0;
    }
  }
  bitmap->UnlockBits(data);
  EXPECT_LT(sum / (double(w) * h * 3), 1.0);
  EXPECT_LE(worst, 3);
  EXPECT_EQ(opaque, size_t(w) * size_t(h));
}

INSTANTIATE_TEST_SUITE_P(Seeks, CurrentPicture,
                         ::testing::Values(TPictureCase{"StartOfBasic", "basic.mp4", 0, 0},
                                           TPictureCase{"HalfSecondIntoBasic", "basic.mp4", 500, 15},
                                           TPictureCase{"StartOfOddSize", "odd.mp4", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a crop in milliseconds, saved by copying the kept samples

// Six seconds with a key frame every 1.6 s, so that the crop's start (1 s) falls inside a group of pictures
// and its end (5 s) inside the movie; 44.1 kHz sound, whose frames do not line up with the pictures.
TEST_F(PlayerCore, CropInMsThenSaveAsKeepsTheSourcePacketsOfTheRange) {
  qeltest::TempDir dir;
  const std::string source = MakeMovie(
      dir, "six.mp4",
      "-f lavfi -i testsrc2=size=160x120:rate=30:duration=6 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=6 "
      "-ac 2 -c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -g 48 -keyint_min 48 -sc_threshold 0 "
      "-c:a aac -b:a 128k -shortest");
  const TStreams src = ReadPackets(source);
  ASSERT_EQ(src.video.size(), 180u);
  ASSERT_FALSE(src.audio.empty());
  const uint64_t vScale = 15360, aScale = 44100;  // the tracks' time scales (ffprobe's time bases)

  // A bound in ms without a frame becomes the last frame starting by that time; the pictures from the key frame
  // before the first one stay, hidden, to be decoded; the sound runs from the last audio frame starting by the
  // first picture to the last one starting by the end of the last picture.
  auto lastStartingBy = [](const std::vector<TPacket>& list, uint64_t t) {
    size_t found = 0;
    for (size_t i = 0; i < list.size() && list[i].dts <= t; i++) found = i;
    return found;
  };
  const size_t first = lastStartingBy(src.video, 1000 * vScale / 1000);
  const size_t last = lastStartingBy(src.video, 5000 * vScale / 1000);
  size_t key = first;
  while (key > 0 && !src.video[key].key) key--;
  ASSERT_EQ(first, 30u);
  ASSERT_EQ(last, 150u);
  ASSERT_EQ(key, 0u);  // the fixture does what it is for: hidden pictures before the first one
  const size_t aFirst = lastStartingBy(src.audio, src.video[first].dts * aScale / vScale);
  const size_t aLast =
      lastStartingBy(src.audio, (src.video[last].dts + src.video[last].duration) * aScale / vScale);

  TQelPlayerCore p;
  ASSERT_TRUE(p.Open(Utf8ToUtf16(source)));
  ASSERT_TRUE(p.Crop(1000, 5000)) << logs.Dump();
  EXPECT_EQ(p.GetVideoFramesNumber(), last - first + 1);
  EXPECT_EQ(p.GetAudioFramesNumber(), aLast - aFirst + 1);
  const std::string saved = dir.File("saved.mp4");
  ASSERT_TRUE(p.SaveAs(Utf8ToUtf16(saved))) << logs.Dump();

  const TStreams out = ReadPackets(saved);
  ASSERT_EQ(out.video.size(), last - key + 1);
  uint64_t time = 0;
  for (size_t i = 0; i < out.video.size(); i++) {
    const TPacket& s = src.video[key + i];
    EXPECT_EQ(out.video[i].md5, s.md5) << "video " << i;
    EXPECT_EQ(out.video[i].size, s.size) << "video " << i;
    EXPECT_EQ(out.video[i].key, s.key) << "video " << i;
    // Pictures kept only to be decoded take no time (ffprobe makes up a duration for them, not a time).
    EXPECT_EQ(out.video[i].dts, time) << "video " << i;
    if (key + i >= first) time += s.duration;
  }
  ASSERT_EQ(out.audio.size(), aLast - aFirst + 1);
  for (size_t i = 0; i < out.audio.size(); i++) {
    EXPECT_EQ(out.audio[i].md5, src.audio[aFirst + i].md5) << "audio " << i;
    EXPECT_EQ(out.audio[i].duration, src.audio[aFirst + i].duration) << "audio " << i;
  }
  std::string errors;
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -xerror -i " + Quote(saved) + " -f null - 2>&1", &errors), 0);
  EXPECT_EQ(errors, "");
}

TEST_F(PlayerCore, SaveAsRefusesTheMoviesOwnFileAndAMissingFolder) {
  qeltest::TempDir dir;
  const std::string movie = dir.File("movie.mp4");
  std::filesystem::copy_file(qeltest::FixturePath("basic.mp4"), movie);
  const std::vector<uint8_t> before = qeltest::ReadWholeFile(movie);
  TQelPlayerCore p;
  ASSERT_TRUE(p.Open(Utf8ToUtf16(movie)));
  EXPECT_FALSE(p.SaveAs(Utf8ToUtf16(movie)));
  EXPECT_FALSE(p.SaveAs(dir.FileW("missing/out.mp4")));
  EXPECT_FALSE(p.SaveAs(u""));
  EXPECT_EQ(qeltest::ReadWholeFile(movie), before);
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
  EXPECT_TRUE(p.IsOpened());
}

// ---- long Linux paths

struct TPathCase {
  const char* name;
  size_t units;           // the least length of the movie's path in UTF-16 units
  const char* component;  // UTF-8, repeated to make each folder name
};
void PrintTo(const TPathCase& c, std::ostream* os) { *os << c.name; }

class LongFileName : public PlayerCore, public ::testing::WithParamInterface<TPathCase> {};

TEST_P(LongFileName, GetFileNameGivesItWhole) {
  const TPathCase& c = GetParam();
  qeltest::TempDir dir;
  std::string folder = dir.Path();
  std::u16string name16;
  const std::string file = "film \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAC.mp4";  // "film été 🎬.mp4"
  // Folder names of at most 200 bytes, until the whole path has the length asked for.
  while (Utf8ToUtf16(folder + "/" + file).size() < c.units) {
    std::string part;
    while (part.size() + std::string(c.component).size() <= 200) part += c.component;
    const size_t missing = c.units - Utf8ToUtf16(folder + "/" + file).size();
    // The last folder only as long as needed.
    std::u16string part16 = Utf8ToUtf16(part);
    if (part16.size() > missing) part = Utf16ToUtf8(part16.substr(0, missing));
    folder += "/" + part;
  }
  std::filesystem::create_directories(folder);
  const std::string movie = folder + "/" + file;
  std::filesystem::copy_file(qeltest::FixturePath("basic.mp4"), movie);
  const std::u16string movie16 = Utf8ToUtf16(movie);
  ASSERT_GE(movie16.size(), c.units);
  ASSERT_LT(movie.size(), 4096u);  // still a path the system takes

  TQelPlayerCore p;
  ASSERT_TRUE(p.Open(movie16)) << logs.Dump();
  EXPECT_EQ(p.GetFileName(), movie16);
  EXPECT_EQ(p.GetVideoFramesNumber(), 60u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LongFileName,
    ::testing::Values(TPathCase{"ThousandUnitsNonAscii", 1000, "d\xC3\xA9j\xC3\xA0-vu \xE6\x98\xA0\xE7\x94\xBB "},
                      TPathCase{"NearPathMaxAscii", 4000, "folder-"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- renderers

TEST(PlayerCoreRenderers, CountAndNames) {
  ASSERT_EQ(TQelPlayerCore::GetRenderersCount(), 6u);
  const char16_t* const names[] = {u"Unknown",           u"OpenGL Renderer",  u"GDI Renderer",
                                   u"D3D9 WPF Renderer", u"DrawDib Renderer", u"D3D9 Renderer"};
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(TQelPlayerCore::GetRendererName(i), names[i]) << i;
  try {
    TQelPlayerCore::GetRendererName(6);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& x) {
    EXPECT_STREQ(x.what(), "Invalid renderer index.");
  }
}

TEST_F(PlayerCore, SetRendererTakesTheKindsAndMapsTheRestToOpenGL) {
  TQelPlayerCore p;
  EXPECT_EQ(p.GetRenderer(), 1u);
  for (uint32_t kind : {2u, 3u, 4u, 5u}) {
    p.SetRenderer(kind);
    EXPECT_EQ(p.GetRenderer(), kind);
  }
  for (uint32_t kind : {0u, 6u, 1000u}) {
    p.SetRenderer(kind);
    EXPECT_EQ(p.GetRenderer(), 1u) << kind;
  }
}

// ---- playing

TEST_F(PlayerCore, StartPlaysUpToTheEndOfPlayAndStopStops) {
  TQelPlayerCore p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4")));
  p.SetEndOfPlayPos(500);
  ASSERT_TRUE(p.Seek(0));
  EXPECT_FALSE(p.IsPlaying());
  p.Start();
  EXPECT_TRUE(p.IsPlaying());
  // The play ends by itself at the end of play, well before the movie's end.
  ASSERT_TRUE(WaitFor([&] { return !p.IsPlaying(); }));
  EXPECT_GE(p.GetPlayPosition(), 500u);
  EXPECT_LT(p.GetPlayPosition(), p.GetDuration());
  p.Stop();

  p.SetEndOfPlayPos(p.GetDuration());
  ASSERT_TRUE(p.Seek(0));
  p.Start();
  ASSERT_TRUE(WaitFor([&] { return p.GetPlayPosition() > 0; }));
  p.Stop();
  EXPECT_FALSE(p.IsPlaying());
  const uint32_t stoppedAt = p.GetPlayPosition();
  EXPECT_LT(stoppedAt, p.GetDuration());
}

// ---- failures

struct TOpenFailure {
  const char* name;
  std::function<std::u16string(const qeltest::TempDir&)> path;
};
void PrintTo(const TOpenFailure& c, std::ostream* os) { *os << c.name; }

class FailedOpen : public PlayerCore, public ::testing::WithParamInterface<TOpenFailure> {};

TEST_P(FailedOpen, GivesFalseAndLeavesAUsablePlayer) {
  qeltest::TempDir dir;
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("empty.mp4"), "", 0));
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("text.mp4"), "not a movie\n", 12));
  TQelPlayerCore p;
  EXPECT_FALSE(p.Open(GetParam().path(dir)));
  EXPECT_TRUE(logs.HasLine("TQelPlayerCore::Open Exit False")) << logs.Dump();
  EXPECT_FALSE(p.IsOpened());
  EXPECT_EQ(p.GetVideoFramesNumber(), 0u);
  EXPECT_EQ(p.GetFileName(), u"");
  // Without a movie the picture has no size: the bitmap's own error.
  EXPECT_THROW(p.GetCurrentFrameAsRGB32Bitmap(true), System::ArgumentException);
  p.Start();
  p.Stop();
  EXPECT_FALSE(p.IsPlaying());
  EXPECT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4")));
  EXPECT_EQ(p.GetVideoFramesNumber(), 60u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FailedOpen,
    ::testing::Values(TOpenFailure{"EmptyName", [](const qeltest::TempDir&) { return std::u16string(); }},
                      TOpenFailure{"MissingFile", [](const qeltest::TempDir& d) { return d.FileW("none.mp4"); }},
                      TOpenFailure{"EmptyFile", [](const qeltest::TempDir& d) { return d.FileW("empty.mp4"); }},
                      TOpenFailure{"NotAMovie", [](const qeltest::TempDir& d) { return d.FileW("text.mp4"); }},
                      TOpenFailure{"Folder", [](const qeltest::TempDir& d) { return Utf8ToUtf16(d.Path()); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- log levels

enum class TLevel { Info = 0, InfoD = 1, InfoV = 2, None = 3 };
struct TLogCase {
  const char* name;  // the method, as the log names it
  TLevel level;
  bool exitLine;
  std::function<void(TQelPlayerCore&)> call;
};
void PrintTo(const TLogCase& c, std::ostream* os) { *os << c.name; }

class LogLevel : public PlayerCore, public ::testing::WithParamInterface<TLogCase> {};

TEST_P(LogLevel, LinesAppearFromTheirLevelOn) {
  const TLogCase& c = GetParam();
  logs.SetLevel(2);
  TQelPlayerCore p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4")));
  const std::string method = std::string("QelPlayerCore::TQelPlayerCore::") + c.name + " ";
  if (c.level == TLevel::None) {
    logs.Clear();
    c.call(p);
    EXPECT_FALSE(logs.HasLine(method)) << logs.Dump();
    return;
  }
  if (c.level != TLevel::Info) {
    logs.SetLevel(uint8_t(c.level) - 1);
    logs.Clear();
    c.call(p);
    EXPECT_FALSE(logs.HasLine(method)) << logs.Dump();
  }
  logs.SetLevel(uint8_t(c.level));
  logs.Clear();
  c.call(p);
  EXPECT_TRUE(logs.HasLine(method + "Enter")) << logs.Dump();
  EXPECT_EQ(logs.HasLine(method + "Exit"), c.exitLine) << logs.Dump();
}

const TLogCase kLogCases[] = {
    {"TQelPlayerCore", TLevel::Info, true, [](TQelPlayerCore&) { TQelPlayerCore other; }},
    {"Open", TLevel::Info, true, [](TQelPlayerCore& p) { p.Open(qeltest::FixturePathW("intra.mp4")); }},
    {"SaveAs", TLevel::Info, false,
     [](TQelPlayerCore& p) {
       qeltest::TempDir d;
       p.SaveAs(d.FileW("out.mp4"));
     }},
    {"Dispose", TLevel::Info, true, [](TQelPlayerCore& p) { p.Dispose(); }},
    {"GetDuration", TLevel::InfoD, true, [](TQelPlayerCore& p) { p.GetDuration(); }},
    {"IsOpened", TLevel::InfoD, false, [](TQelPlayerCore& p) { p.IsOpened(); }},
    {"GetFileName", TLevel::InfoD, true, [](TQelPlayerCore& p) { p.GetFileName(); }},
    {"GetAudioFramesNumber", TLevel::InfoD, true, [](TQelPlayerCore& p) { p.GetAudioFramesNumber(); }},
    {"GetVideoFramesNumber", TLevel::InfoD, true, [](TQelPlayerCore& p) { p.GetVideoFramesNumber(); }},
    // Stopped again: the case runs twice, and a second Start while playing races in the engine.
    {"Start", TLevel::InfoD, true,
     [](TQelPlayerCore& p) {
       p.Start();
       p.Stop();
     }},
    {"Stop", TLevel::InfoD, true, [](TQelPlayerCore& p) { p.Stop(); }},
    {"Close", TLevel::InfoD, true, [](TQelPlayerCore& p) { p.Close(); }},
    {"GetPlayPosition", TLevel::InfoV, true, [](TQelPlayerCore& p) { p.GetPlayPosition(); }},
    {"IsPlaying", TLevel::InfoV, true, [](TQelPlayerCore& p) { p.IsPlaying(); }},
    {"Seek", TLevel::InfoV, true, [](TQelPlayerCore& p) { p.Seek(0); }},
    {"Crop", TLevel::InfoV, true, [](TQelPlayerCore& p) { p.Crop(0, 1000); }},
    {"SetEndOfPlayPos", TLevel::InfoV, true, [](TQelPlayerCore& p) { p.SetEndOfPlayPos(1000); }},
    {"SetRenderer", TLevel::InfoV, true, [](TQelPlayerCore& p) { p.SetRenderer(2); }},
    {"GetRenderer", TLevel::InfoV, true, [](TQelPlayerCore& p) { p.GetRenderer(); }},
    {"GetRenderersCount", TLevel::InfoV, true, [](TQelPlayerCore&) { TQelPlayerCore::GetRenderersCount(); }},
    {"GetWidth", TLevel::None, false, [](TQelPlayerCore& p) { p.GetWidth(); }},
    {"GetHeight", TLevel::None, false, [](TQelPlayerCore& p) { p.GetHeight(); }},
    {"GetRendererName", TLevel::None, false, [](TQelPlayerCore&) { TQelPlayerCore::GetRendererName(2); }},
    {"GetCurrentFrameAsRGB32Bitmap", TLevel::None, false,
     [](TQelPlayerCore& p) { p.GetCurrentFrameAsRGB32Bitmap(false); }},
    {"SetOutputWindow", TLevel::None, false, [](TQelPlayerCore& p) { p.SetOutputWindow(nullptr, 0, 0, 0, 0); }},
};

INSTANTIATE_TEST_SUITE_P(Methods, LogLevel, ::testing::ValuesIn(kLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a closed player

TEST_F(PlayerCore, DisposingTwiceDoesNothingTheSecondTime) {
  TQelPlayerCore p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4")));
  p.Dispose();
  EXPECT_TRUE(p.IsClosed());
  EXPECT_NO_THROW(p.Dispose());
  EXPECT_NO_THROW(p.Close());
  EXPECT_TRUE(p.IsClosed());
  // Not bound to a player.
  EXPECT_EQ(TQelPlayerCore::GetRenderersCount(), 6u);
  EXPECT_EQ(TQelPlayerCore::GetRendererName(2), u"GDI Renderer");
}

struct TClosedCall {
  const char* name;
  std::function<void(TQelPlayerCore&)> call;
};
void PrintTo(const TClosedCall& c, std::ostream* os) { *os << c.name; }

class ClosedPlayer : public PlayerCore, public ::testing::WithParamInterface<TClosedCall> {};

TEST_P(ClosedPlayer, ThrowsObjectDisposedException) {
  TQelPlayerCore p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4")));
  p.Close();
  try {
    GetParam().call(p);
    ADD_FAILURE() << "no exception";
  } catch (const System::ObjectDisposedException& x) {
    EXPECT_NE(x.Message().find(u"TQelPlayerCore"), std::u16string::npos);
  }
}

const TClosedCall kClosedCalls[] = {
    {"Open", [](TQelPlayerCore& p) { p.Open(qeltest::FixturePathW("basic.mp4")); }},
    {"IsOpened", [](TQelPlayerCore& p) { p.IsOpened(); }},
    {"GetDuration", [](TQelPlayerCore& p) { p.GetDuration(); }},
    {"GetFileName", [](TQelPlayerCore& p) { p.GetFileName(); }},
    {"GetAudioFramesNumber", [](TQelPlayerCore& p) { p.GetAudioFramesNumber(); }},
    {"GetVideoFramesNumber", [](TQelPlayerCore& p) { p.GetVideoFramesNumber(); }},
    {"Start", [](TQelPlayerCore& p) { p.Start(); }},
    {"Stop", [](TQelPlayerCore& p) { p.Stop(); }},
    {"GetPlayPosition", [](TQelPlayerCore& p) { p.GetPlayPosition(); }},
    {"IsPlaying", [](TQelPlayerCore& p) { p.IsPlaying(); }},
    {"GetWidth", [](TQelPlayerCore& p) { p.GetWidth(); }},
    {"GetHeight", [](TQelPlayerCore& p) { p.GetHeight(); }},
    {"Seek", [](TQelPlayerCore& p) { p.Seek(0); }},
    {"Crop", [](TQelPlayerCore& p) { p.Crop(1000, 5000); }},
    {"SaveAs", [](TQelPlayerCore& p) { p.SaveAs(u"/tmp/never.mp4"); }},
    {"SetEndOfPlayPos", [](TQelPlayerCore& p) { p.SetEndOfPlayPos(1000); }},
    {"SetRenderer", [](TQelPlayerCore& p) { p.SetRenderer(2); }},
    {"GetRenderer", [](TQelPlayerCore& p) { p.GetRenderer(); }},
    {"GetCurrentFrameAsRGB32Bitmap", [](TQelPlayerCore& p) { p.GetCurrentFrameAsRGB32Bitmap(true); }},
    {"SetOutputWindow", [](TQelPlayerCore& p) { p.SetOutputWindow(nullptr, 0, 0, 10, 10); }},
};

INSTANTIATE_TEST_SUITE_P(Calls, ClosedPlayer, ::testing::ValuesIn(kClosedCalls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
