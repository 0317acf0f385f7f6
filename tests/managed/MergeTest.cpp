// Merging movies through the wrapper: the merged file as ffprobe and a strict decode read it, the
// transitions' pictures and where each movie's first picture lands, the overall progress, every
// object copied with its files under fresh names and re-timed to the merged movie's frame times; the
// failures that make a merge false, each leaving no editor or file descriptor open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "editing/objects/QelMovieObject.h"
#include "engine/index/QelPlayerTypes.h"
#include "export/driver/MergeMoviesTransition.h"
#include "managed/QelEditorCore.h"
#include "managed/QelUndoRedoManager.h"
#include "managed/merge/QelMerge.h"
#include "managed/objects/QelObjectProperties.h"
#include "managed/objects/QelObjectsLists.h"
#include "tests/managed/MediaChecks.h"
#include "platform/dotnet/DotNetExceptions.h"
#include "platform/dotnet/DotNetStreams.h"
#include "platform/win32/Win32Api.h"
#include "platform/xml/XmlSerializer.h"
#include "tests/managed/ManagedTestLog.h"
#include "tests/managed/MergeSources.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LogServerFixture.h"

using namespace QelPlayerCore;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kW = 320, kH = 240, kFps = 25;
constexpr const char* kSources[] = {"stereo48.mp4", "mono44.mp4", "basic.mp4"};

using managedtest::DecodesCleanly;
using managedtest::Q;
std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }
std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }


// ffprobe's presentation times of the video frames, in ms, in order.
std::vector<double> FrameTimesMs(const std::string& path) {
  std::string out;
  qeltest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " + Q(path),
                      &out);
  std::vector<double> t;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) t.push_back(std::stod(line) * 1000.0);
  std::sort(t.begin(), t.end());
  return t;
}

// Decoded RGB24 pictures of one size.
struct TPictures {
  std::vector<uint8_t> bytes;
  size_t Bytes() const { return size_t(kW) * kH * 3; }
  size_t Count() const { return bytes.size() / Bytes(); }
  const uint8_t* At(size_t i) const { return bytes.data() + i * Bytes(); }
};

TPictures Decode(const std::string& path) {
  qeltest::TempDir d;
  const std::string raw = d.File("p.rgb");
  qeltest::RunCommand("ffmpeg -v error -y -i " + Q(path) + " -fps_mode passthrough -s " + std::to_string(kW) + "x" +
                      std::to_string(kH) + " -pix_fmt rgb24 -f rawvideo " + Q(raw));
  return {qeltest::ReadWholeFile(raw)};
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// File descriptors of this process open on a file under any of the folders or on any of the files.
size_t DescriptorsOn(const std::vector<std::string>& prefixes) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec) continue;
    for (const std::string& p : prefixes)
      if (target.rfind(p, 0) == 0) {
        ++n;
        break;
      }
  }
  return n;
}

using mergetest::MakeSource;
using mergetest::TSource;
using mergetest::TSourceObjects;

std::vector<std::u16string> FileMembers(const TQelMovieObject& o) {
  std::vector<std::u16string> v = {o.wcCustomPropertiesFileName, o.wcContextDependantFileName};
  if (o.ObjectType == TQelMovieObjectType_Image) {
    v.push_back(o.Image.wcSourceFileName);
    v.push_back(o.Image.wcFinalFileName);
  } else if (o.ObjectType == TQelMovieObjectType_AudioTrack) {
    v.push_back(o.AudioTrack.wcFinalFileName);
  }
  v.erase(std::remove(v.begin(), v.end(), std::u16string()), v.end());
  return v;
}

// An editor on a movie with the final state its folder holds; the renderer the merge uses, which also
// draws the objects into exports.
std::shared_ptr<TQelEditorCore> OpenWithState(const std::string& movie, const std::string& folder) {
  auto e = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_D3D9);
  if (!e->Open(W(movie))) return nullptr;
  e->SetTempFolder(W(folder));
  TQelUndoRedoManager manager(e, W(folder));
  if (!manager.LoadFinalState()) return nullptr;
  return e;
}

// The merged frame showing a time: the last one starting at or before it.
size_t ShowingMs(const std::vector<double>& times, double ms) {
  size_t k = 0;
  for (size_t i = 0; i < times.size(); ++i)
    if (times[i] <= ms + 0.5) k = i;
  return k;
}

class MergeMovies : public ::testing::Test {
 protected:
  qeltest::TempDir dir;
  qeltest::LogServerFixture logs;
};

using TMovieList = std::vector<std::pair<std::u16string, std::optional<std::u16string>>>;

// Three fixtures and the first again, joined by a cross-fade, a fade to black and the default (none):
// 50 pictures of each movie at 25 fps, 50 cross-faded, 125 through black, none before the repeat.
TEST_F(MergeMovies, JoinsMoviesWithTheirTransitionsAndCopiesEveryObjectRetimed) {
  std::vector<TSource> sources;
  for (int i = 0; i < 3; ++i) sources.push_back(MakeSource(dir.Path(), kSources[i], i));
  sources.push_back(sources[0]);
  TMovieList movies;
  for (const TSource& s : sources) movies.emplace_back(W(s.movie), W(s.folder));
  const std::vector<TMergeMoviesTransitionCore> transitions = {
      {TMergeMoviesTransitionTypeCore::CrossFade, 2000, 1000}, {TMergeMoviesTransitionTypeCore::FadeToBlack, 2000, 1000}};
  const std::string folder = dir.File("merged");  // no trailing separator
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  ASSERT_TRUE(TQelEditorCore::MergeMovies(movies, transitions, W(folder), kW, kH, kFps, 1, [&](uint64_t c, uint64_t t) {
    progress.emplace_back(c, t);
    return true;
  }));
  const std::string merged = folder + "/video.mp4";
  ASSERT_TRUE(DecodesCleanly(merged));
  EXPECT_TRUE(fs::exists(folder + "/video.mp4.finalstate"));
  EXPECT_EQ(DescriptorsOn({dir.Path()}), 0u);

  // The transitions' pictures, and each movie's first picture where the engine's counts put it.
  const std::vector<double> times = FrameTimesMs(merged);
  const size_t starts[4] = {0, 100, 275, 325};
  ASSERT_EQ(times.size(), 375u);
  for (size_t k = 0; k < times.size(); ++k) ASSERT_NEAR(times[k], double(k) * 40, 1.0) << k;
  const TPictures got = Decode(merged);
  ASSERT_EQ(got.Count(), times.size());
  for (size_t m = 0; m < 4; ++m) {
    const TPictures src = Decode(sources[m].movie);
    ASSERT_GT(src.Count(), 0u);
    const double here = Psnr(got.At(starts[m]), src.At(0), got.Bytes());
    std::printf("[ measured ] movie %zu: first picture at merged frame %zu, PSNR %.2f dB\n", m, starts[m], here);
    EXPECT_GT(here, 30.0) << "movie " << m;
  }
  // Under the fade to black, its pause is black.
  const std::vector<uint8_t> black(got.Bytes(), 0);
  EXPECT_GT(Psnr(got.At(150 + 62), black.data(), got.Bytes()), 35.0);

  // Progress: four movies of 100 steps each, in order, up to 400.
  ASSERT_FALSE(progress.empty());
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].second, 400u) << i;
    if (i > 0) {
      EXPECT_GE(progress[i].first, progress[i - 1].first) << i;
    }
  }
  EXPECT_LE(progress.front().first, 25u);
  EXPECT_EQ(progress.back().first, 400u);
  for (uint64_t m = 1; m < 4; ++m)
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(),
                            [&](auto& p) { return p.first >= m * 100 && p.first < m * 100 + 50; }))
        << "movie " << m << " reports from " << m * 100;

  // Every object, its files copied under fresh names into the new folder (equal to the source's files),
  // re-timed to the merged frames that show its source frames' times.
  auto target = OpenWithState(merged, folder + "/");
  ASSERT_TRUE(target);
  ASSERT_EQ(target->GetImageObjectsCount(), 4);
  ASSERT_EQ(target->GetAudioTrackObjectsCount(), 4);
  ASSERT_EQ(target->GetMarkerObjectsCount(), 4);
  std::set<std::u16string> names;
  size_t files = 0;
  const TSourceObjects o;
  for (int m = 0; m < 4; ++m) {
    SCOPED_TRACE("movie " + std::to_string(m));
    auto source = OpenWithState(sources[size_t(m)].movie, sources[size_t(m)].folder);
    ASSERT_TRUE(source);
    const std::vector<double> srcTimes = FrameTimesMs(sources[size_t(m)].movie);
    const double offset = times[starts[m]];
    const TQelMovieObject* kinds[3][2] = {{source->GetImageObject(0), target->GetImageObject(m)},
                                          {source->GetAudioTrackObject(0), target->GetAudioTrackObject(m)},
                                          {source->GetMarkerObject(0), target->GetMarkerObject(m)}};
    for (auto& pair : kinds) {
      ASSERT_NE(pair[0], nullptr);
      ASSERT_NE(pair[1], nullptr);
      const std::vector<std::u16string> from = FileMembers(*pair[0]), to = FileMembers(*pair[1]);
      ASSERT_EQ(from.size(), to.size());
      for (size_t f = 0; f < to.size(); ++f) {
        EXPECT_EQ(to[f].rfind(W(folder + "/"), 0), 0u) << U8(to[f]);
        EXPECT_EQ(fs::path(U8(to[f])).extension(), fs::path(U8(from[f])).extension());
        EXPECT_EQ(qeltest::ReadWholeFile(U8(to[f])), qeltest::ReadWholeFile(U8(from[f])));
        EXPECT_TRUE(names.insert(to[f]).second) << "shared name " << U8(to[f]);
        ++files;
      }
      EXPECT_EQ(pair[1]->i32Left, pair[0]->i32Left);
    }
    const double imageStart = std::ceil(srcTimes[o.imageFirst] - 1e-6) + offset;
    const double imageEnd = std::floor(srcTimes[o.imageFirst + o.imageLength] - 0.01) + offset;
    const size_t first = ShowingMs(times, imageStart), last = ShowingMs(times, imageEnd);
    EXPECT_EQ(target->GetImageObject(m)->ui32FirstFrame, first);
    EXPECT_EQ(target->GetImageObject(m)->ui32LengthInFrames, last - first + 1);
    EXPECT_EQ(target->GetAudioTrackObject(m)->ui32FirstFrame,
              ShowingMs(times, std::ceil(srcTimes[o.audioFirst] - 1e-6) + offset));
    EXPECT_EQ(target->GetAudioTrackObject(m)->ui32LengthInFrames, 0u) << "up to the end stays so";
    EXPECT_EQ(target->GetMarkerObject(m)->ui32FirstFrame,
              ShowingMs(times, std::ceil(srcTimes[o.markerFrame] - 1e-6) + offset));
    source->Close();
  }
  EXPECT_EQ(files, 4u * (3 + 1 + 0));

  // Exported, the merged movie shows each movie's image over its rectangle in the middle of its frames.
  const std::string exported = dir.File("exported.mp4");
  target->SetEncoderOptions(TQelEncoderFormatsCore::MP4Openh264, u"", 0, int(kFps), 0, 128, false);
  ASSERT_TRUE(target->RecodeAndSaveAs(W(exported), kW, kH, nullptr));
  target->Close();
  const TPictures shown = Decode(exported);
  ASSERT_GT(shown.Count(), 0u);
  for (int m = 0; m < 4; ++m) {
    const size_t frame = ShowingMs(FrameTimesMs(exported), times[starts[m]] + 500);  // source frame 15
    ASSERT_LT(frame, shown.Count());
    const int left = 20 + 50 * (m % 3), top = 20, w = 40, h = 30;  // the repeat is movie 0
    std::vector<uint8_t> got, want;
    for (int y = top + 2; y < top + h - 2; ++y)
      for (int x = left + 2; x < left + w - 2; ++x) {
        const uint8_t* p = shown.At(frame) + (size_t(y) * kW + size_t(x)) * 3;
        got.insert(got.end(), p, p + 3);
        want.insert(want.end(), {uint8_t(255 - 60 * (m % 3)), 200, uint8_t(60 * (m % 3))});
      }
    const double psnr = Psnr(got.data(), want.data(), got.size());
    std::printf("[ measured ] movie %d's image in the exported frame %zu: PSNR %.2f dB\n", m, frame, psnr);
    EXPECT_GT(psnr, 30.0) << "movie " << m;
  }
}

// Re-timing one record: the source's frames mapped through the offset onto the merged frames.
struct TRetimeCase {
  const char* name;
  uint32_t first, length;
  int64_t offsetMs;  // -1: past the merged movie's end
  bool kept;
  uint32_t wantFirst, wantLength;  // in merged frames of 40 ms from the offset's frame
};
void PrintTo(const TRetimeCase& c, std::ostream* os) { *os << c.name; }

class Retime : public ::testing::TestWithParam<TRetimeCase> {};

TEST_P(Retime, MapsTheSourceFramesOntoTheFramesShowingTheirTimes) {
  const TRetimeCase& c = GetParam();
  qeltest::TempDir dir;
  const std::string merged = dir.File("two.mp4");
  {
    // basic.mp4 twice without a transition: 100 frames of 40 ms.
    auto a = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI), b = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
    ASSERT_TRUE(a->Open(qeltest::FixturePathW("basic.mp4")));
    ASSERT_TRUE(b->Open(qeltest::FixturePathW("basic.mp4")));
    ASSERT_TRUE(a->MultiExportStart(W(merged), kW, kH, kFps, 1, nullptr, 2, nullptr));
    ASSERT_TRUE(a->MultiExportAddMovie(*b, 1, TMergeMoviesTransitionCore(), nullptr));
    ASSERT_TRUE(a->MultiExportFinish());
  }
  auto target = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI), source = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
  ASSERT_TRUE(target->Open(W(merged)));
  ASSERT_TRUE(source->Open(qeltest::FixturePathW("basic.mp4")));
  const TQelVideoFramesInfo frames = target->GetVideoFramesInfo(), sourceFrames = source->GetVideoFramesInfo();
  ASSERT_EQ(frames.size(), 100u);
  ASSERT_EQ(sourceFrames.size(), 60u);
  TQelMovieObject record;
  record.ObjectType = TQelMovieObjectType_Image;
  record.ui32FirstFrame = c.first;
  record.ui32LengthInFrames = c.length;
  const uint64_t offset = c.offsetMs < 0 ? 4000 + 40 * 200 : uint64_t(c.offsetMs);
  EXPECT_EQ(target->CalculateObjectNewFirstFrameAndLength(frames, *source, sourceFrames, &record, offset), c.kept);
  if (!c.kept) return;
  EXPECT_EQ(record.ui32FirstFrame, c.wantFirst + offset / 40);
  EXPECT_EQ(record.ui32LengthInFrames, c.wantLength);
}

// basic.mp4 runs at 30 fps: its frame f starts at ceil(f x 33.3) ms.
INSTANTIATE_TEST_SUITE_P(
    Merge, Retime,
    testing::Values(
        // Frames 10..19: 334 ms to 666 ms, merged frames 8 (320 ms) to 16 (640 ms).
        TRetimeCase{"TenFramesAtTheSecondMovie", 10, 10, 2000, true, 8, 9},
        TRetimeCase{"AtTheStart", 0, 1, 0, true, 0, 1},
        TRetimeCase{"OpenEndedKeepsLengthZero", 30, 0, 2000, true, 25, 0},
        // All ones: up to the source's last frame (to 1999 ms): merged frames 25 .. 49 of the part.
        TRetimeCase{"InfiniteLengthRunsToTheSourcesEnd", 30, 0xFFFFFFFFu, 2000, true, 25, 25},
        TRetimeCase{"LongerThanTheRestIsCut", 50, 40, 2000, true, 41, 9},
        // The end lies past the merged movie: cut at its last frame, not to one frame.
        TRetimeCase{"EndPastTheMergedMovie", 10, 40, 3000, true, 8, 17},
        TRetimeCase{"FirstFrameOutsideTheSource", 60, 1, 0, false, 0, 0},
        TRetimeCase{"StartsPastTheMergedMovie", 0, 1, -1, false, 0, 0}),
    [](const testing::TestParamInfo<TRetimeCase>& i) { return std::string(i.param.name); });

// The failures that make a merge false. Each finishes or closes everything it opened.
struct TFailure {
  const char* name;
  uint32_t width;
  // Runs in the progress handler on each report; false cancels.
  std::function<bool(uint64_t current, const std::vector<TSource>&, const std::string& folder)> onProgress;
  // Prepares the new folder before the merge.
  std::function<void(const std::string& folder)> prepare;
  bool phaseTwo;      // the merged movie's final state is written
  const char* line;   // a log line the failure writes
  bool finished = false;  // the part exported before the failure is a whole file
};
void PrintTo(const TFailure& f, std::ostream* os) { *os << f.name; }

class MergeFailures : public ::testing::TestWithParam<TFailure> {};

TEST_P(MergeFailures, GiveFalseAndLeaveNothingOpen) {
  const TFailure& f = GetParam();
  qeltest::TempDir dir;
  qeltest::LogServerFixture logs;
  std::vector<TSource> sources;
  for (int i = 0; i < 3; ++i) sources.push_back(MakeSource(dir.Path(), kSources[i], i));
  TMovieList movies;
  for (const TSource& s : sources) movies.emplace_back(W(s.movie), W(s.folder));
  const std::string folder = dir.File("merged");
  fs::create_directory(folder);
  if (f.prepare) f.prepare(folder);
  const bool r = TQelEditorCore::MergeMovies(
      movies, {TMergeMoviesTransitionCore(TMergeMoviesTransitionTypeCore::CrossFade, 400, 0)}, W(folder), f.width, f.width == kW ? kH : 8,
      kFps, 1, [&](uint64_t c, uint64_t) { return !f.onProgress || f.onProgress(c, sources, folder); });
  EXPECT_FALSE(r);
  EXPECT_EQ(DescriptorsOn({dir.Path()}), 0u) << "no editor or file left open";
  EXPECT_EQ(fs::exists(folder + "/video.mp4.finalstate") && fs::is_regular_file(folder + "/video.mp4.finalstate"),
            f.phaseTwo);
  EXPECT_TRUE(logs.HasLine(f.line)) << f.line;
  if (f.finished) {
    EXPECT_TRUE(DecodesCleanly(folder + "/video.mp4"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Merge, MergeFailures,
    testing::Values(
        TFailure{"StartRefused", 16, nullptr, nullptr, false, "MultiExportStart error"},
        // Cancelled in the second movie: what was exported is finished, the objects are not copied.
        TFailure{"AddMovieCancelled", kW, [](uint64_t c, auto&, auto&) { return c < 150; }, nullptr, false,
                 "MultiExportAddMovie error", true},
        // The merged file is replaced by one that is no movie while the last movie is written.
        TFailure{"MergedMovieUnreadable", kW,
                 [](uint64_t c, auto&, const std::string& folder) {
                   if (c >= 299 && !fs::exists(folder + "/gone")) {
                     fs::rename(folder + "/video.mp4", folder + "/gone");
                     qeltest::WriteWholeFile(folder + "/video.mp4", "not a movie", 11);
                   }
                   return true;
                 },
                 nullptr, false, "unable to open a new movie"},
        // The last movie's file goes once it is exported: it cannot be reopened for its objects.
        TFailure{"SourceGoneInPhaseTwo", kW,
                 [](uint64_t c, const std::vector<TSource>& s, auto&) {
                   if (c >= 299) fs::remove(s[2].movie);
                   return true;
                 },
                 nullptr, true, "unable to open a 2 movie"},
        // A folder where the final state goes.
        TFailure{"FinalStateUnwritable", kW, nullptr,
                 [](const std::string& folder) { fs::create_directory(folder + "/video.mp4.finalstate"); }, false,
                 "unable to save the final state of the new movie"}),
    [](const testing::TestParamInfo<TFailure>& i) { return std::string(i.param.name); });

// A folder so deep that the copies' names do not fit an object's member: the exception reaches the
// caller, after every editor was closed.
TEST_F(MergeMovies, AnExceptionPropagatesAfterEverythingIsClosed) {
  const TSource s = MakeSource(dir.Path(), "basic.mp4", 0);
  std::string folder = dir.Path();
  while (folder.size() < 2548) folder += "/" + std::string(std::min<size_t>(200, 2547 - folder.size()), 'd');
  fs::create_directories(folder);
  ASSERT_EQ(folder.size(), 2548u);
  EXPECT_THROW(TQelEditorCore::MergeMovies({{W(s.movie), W(s.folder)}}, {}, W(folder), kW, kH, kFps, 1, nullptr),
               System::IO::PathTooLongException);
  EXPECT_EQ(DescriptorsOn({dir.Path()}), 0u);
  // Nothing of the failed object is left in the folder.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"video.mp4"}));
}

// A record the engine would serialize past its end is refused: nothing inserted, no file left.
TEST_F(MergeMovies, ARecordWithTooLongCustomPropertiesIsRefused) {
  const TSource s = MakeSource(dir.Path(), "basic.mp4", 0);
  auto source = OpenWithState(s.movie, s.folder);
  ASSERT_TRUE(source);
  const std::string folder = dir.File("target/");
  fs::create_directory(folder);
  auto target = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
  ASSERT_TRUE(target->Open(W(s.movie)));
  target->SetTempFolder(W(folder));
  const auto entries = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> before = entries();
  source->GetImageObject(0)->ui32CustomPropertiesLength = 10241;
  EXPECT_FALSE(target->CopyObjectsFrom(*source, 0));
  EXPECT_EQ(target->GetImageObjectsCount(), 0);
  EXPECT_EQ(entries(), before);
  EXPECT_GT(DescriptorsOn({dir.Path()}), 0u) << "an open editor holds its movie open";
  source->GetImageObject(0)->ui32CustomPropertiesLength = 10240;
  EXPECT_TRUE(target->CopyObjectsFrom(*source, 0));
  EXPECT_EQ(target->GetImageObjectsCount(), 1);
  // Copied twice from one source: fresh names again, nothing written over.
  EXPECT_TRUE(target->CopyObjectsFrom(*source, 0));
  EXPECT_EQ(target->GetImageObjectsCount(), 2);
  EXPECT_NE(std::u16string(target->GetImageObject(0)->Image.wcFinalFileName),
            std::u16string(target->GetImageObject(1)->Image.wcFinalFileName));
  source->Close();
  target->Close();
}

// The first movie cannot be opened: the second starts the export, and its objects are placed with its
// own offset.
TEST_F(MergeMovies, AMovieThatCannotBeOpenedIsLeftOut) {
  const TSource s = MakeSource(dir.Path(), "basic.mp4", 0);
  const std::string folder = dir.File("merged/");
  ASSERT_TRUE(TQelEditorCore::MergeMovies({{W(dir.File("missing.mp4")), std::nullopt}, {W(s.movie), W(s.folder)}}, {},
                                          W(folder), kW, kH, kFps, 1, nullptr));
  EXPECT_EQ(FrameTimesMs(folder + "video.mp4").size(), 50u);
  auto target = OpenWithState(folder + "video.mp4", folder);
  ASSERT_TRUE(target);
  ASSERT_EQ(target->GetImageObjectsCount(), 1);
  EXPECT_EQ(target->GetImageObject(0)->ui32FirstFrame, 8u);  // 334 ms
  target->Close();
}

// Without a running export nothing reaches the engine; progress is scaled per movie, and a report
// without a total stands at its movie's start.
TEST(EditorMultiExport, AddWithoutAnExportIsFalseAndProgressIsScaledPerMovie) {
  qeltest::TempDir dir;
  auto a = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI), b = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
  ASSERT_TRUE(a->Open(qeltest::FixturePathW("basic.mp4")));
  ASSERT_TRUE(b->Open(qeltest::FixturePathW("video_only.mp4")));
  uint64_t offset = 0;
  EXPECT_FALSE(a->MultiExportAddMovie(*b, 1, TMergeMoviesTransitionCore(), &offset));
  EXPECT_EQ(offset, UINT64_MAX);
  EXPECT_FALSE(a->MultiExportFinish());
  EXPECT_FALSE(a->MultiExportProgressCallback(1, 2)) << "no handler";

  std::vector<std::pair<uint64_t, uint64_t>> seen;
  ASSERT_TRUE(a->MultiExportStart(W(dir.File("m.mp4")), kW, kH, kFps, 1,
                                  [&](uint64_t c, uint64_t t) {
                                    seen.emplace_back(c, t);
                                    return true;
                                  },
                                  3, &offset));
  EXPECT_EQ(offset, 0u);
  ASSERT_TRUE(a->MultiExportAddMovie(*b, 1, TMergeMoviesTransitionCore(), &offset));
  EXPECT_EQ(offset, 2000u);
  seen.clear();
  struct {
    uint64_t current, total, want;
  } cases[] = {{0, 50, 100}, {25, 50, 150}, {50, 50, 200}, {7, 0, 100}};
  for (const auto& c : cases) {
    EXPECT_TRUE(a->MultiExportProgressCallback(c.current, c.total));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::make_pair(c.want, uint64_t(300))) << c.current << "/" << c.total;
  }
  ASSERT_TRUE(a->MultiExportFinish());
  EXPECT_FALSE(a->MultiExportAddMovie(*b, 2, TMergeMoviesTransitionCore(), &offset)) << "finished";
  a->Close();
  b->Close();
}

TEST(MergeMoviesTransitionCore, FillsTheEnginesRecord) {
  TMergeMoviesTransition record;
  std::memset(static_cast<void*>(&record), 0xAB, sizeof record);
  const TMergeMoviesTransitionCore t(TMergeMoviesTransitionTypeCore::FadeToWhite, 1500, 250);
  ASSERT_EQ(t.GetBaseTransition(&record), &record);
  EXPECT_EQ(record.TransitionType, TMergeMoviesTransitionType::FadeToWhite);
  EXPECT_EQ(record.ui32Reserved, 0u);
  EXPECT_EQ(record.ui64FadeLengthMs, 1500u);
  EXPECT_EQ(record.ui64FadePauseMs, 250u);
  const TMergeMoviesTransitionCore d;
  EXPECT_EQ(d.TransitionType, TMergeMoviesTransitionTypeCore::None);
  EXPECT_EQ(d.ui64FadeLengthMs, 2000u);
  EXPECT_EQ(d.ui64FadePauseMs, 1000u);
}

}  // namespace
