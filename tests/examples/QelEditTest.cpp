// Runs qel-edit on a copy of a fixture recording (its editing folder goes beside the copy) and checks
// what it writes with ffprobe, ffmpeg and sox, and what it prints against those readings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/examples/ExampleRun.h"
#include "tests/support/Fixtures.h"

namespace {

namespace fs = std::filesystem;

using qeltest::Field;
using TEditRun = qeltest::TExampleRun;

// The N of the first "<key>: N frames..." line (a long edit prints its progress first), or -1.
long Frames(const TEditRun& r, const std::string& key) {
  for (const std::string& l : r.Lines) {
    if (l.rfind(key + ": ", 0) != 0) continue;
    unsigned n = 0;
    int end = 0;
    if (std::sscanf(l.c_str() + key.size() + 2, "%u frames%n", &n, &end) == 1 && end != 0) return long(n);
  }
  return -1;
}

// Without a terminal: one line per 10 % step reached, ending at 100 %.
void ExpectTenthLines(const std::vector<std::string>& shown, const std::string& label) {
  ASSERT_FALSE(shown.empty()) << label;
  int last = -1;
  for (const std::string& s : shown) {
    const int percent = std::atoi(s.c_str());
    EXPECT_EQ(s, std::to_string(percent) + "%") << label;
    EXPECT_EQ(percent % 10, 0) << label << ": " << s;
    EXPECT_GT(percent, last) << label << ": " << s;
    last = percent;
  }
  EXPECT_EQ(shown.back(), "100%") << label;
}

// The percentages a long operation printed, in order.
std::vector<std::string> Progress(const TEditRun& r, const std::string& label) {
  std::vector<std::string> shown;
  for (const std::string& l : r.Lines)
    if (l.rfind(label + ": ", 0) == 0 && !l.empty() && l.back() == '%') shown.push_back(l.substr(label.size() + 2));
  return shown;
}

struct TVideoProbe {
  int iStatus = -1;
  std::string sMessages;  // ffprobe's errors and warnings: none for a clean file
  unsigned uWidth = 0, uHeight = 0, uFrames = 0;
};

TVideoProbe ProbeVideo(const std::string& file) {
  TVideoProbe p;
  std::string out;
  p.iStatus = qeltest::RunCommand("ffprobe -v warning -count_frames -select_streams v:0 -show_entries "
                                  "stream=width,height,nb_read_frames -of csv=p=0 '" + file + "' 2>&1",
                                  &out);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (std::sscanf(line.c_str(), "%u,%u,%u", &p.uWidth, &p.uHeight, &p.uFrames) != 3) p.sMessages += line + "\n";
  return p;
}

// What ffmpeg says while decoding the whole file, stopping at the first error: nothing for a clean file.
std::string DecodeErrors(const std::string& file, int& status) {
  std::string out;
  status = qeltest::RunCommand("ffmpeg -nostdin -v error -xerror -i '" + file + "' -f null - 2>&1", &out);
  return out;
}

std::vector<double> PacketSeconds(const std::string& file) {
  std::string out;
  qeltest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" + file + "'",
                      &out);
  std::vector<double> times;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  std::sort(times.begin(), times.end());
  return times;
}

double ProbeSeconds(const std::string& command) {
  std::string out;
  if (qeltest::RunCommand(command, &out) != 0) return -1;
  return std::atof(out.c_str());
}

// The first picture as rgb24 rows.
std::vector<uint8_t> FirstPicture(const std::string& file, const std::string& scratch, int frame = 0) {
  qeltest::RunCommand("ffmpeg -nostdin -v error -y -i '" + file + "' -vf 'select=eq(n\\," + std::to_string(frame) +
                      ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + scratch + "'");
  return qeltest::ReadWholeFile(scratch);
}

int ColourDistance(const std::vector<uint8_t>& rgb, unsigned width, unsigned x, unsigned y, int r, int g, int b) {
  const size_t at = (size_t(y) * width + x) * 3;
  if (at + 2 >= rgb.size()) return 1 << 20;
  return std::abs(rgb[at] - r) + std::abs(rgb[at + 1] - g) + std::abs(rgb[at + 2] - b);
}

class QelEdit : public testing::Test {
 protected:
  void SetUp() override { UseMovie("basic.mp4"); }

  void UseMovie(const std::string& fixture) {
    std::error_code ec;
    if (!movie.empty()) fs::remove(movie, ec);
    movie = work.File(fixture);
    fs::copy_file(qeltest::FixturePath(fixture), movie, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // "@" in the arguments stands for the movie, "#" for the folder it is in, "{fixtures}" for the
  // fixtures' folder and "{scratch}" for the scratch folder.
  TEditRun Run(std::string arguments, bool withDisplay = false) {
    for (size_t at; (at = arguments.find('@')) != std::string::npos;) arguments.replace(at, 1, "'" + movie + "'");
    for (size_t at; (at = arguments.find('#')) != std::string::npos;) arguments.replace(at, 1, work.Path());
    const std::pair<std::string, std::string> folders[] = {
        {"{fixtures}", fs::path(qeltest::FixturePath("basic.mp4")).parent_path().string()}, {"{scratch}", logs.Path()}};
    for (const auto& [key, folder] : folders)
      for (size_t at; (at = arguments.find(key)) != std::string::npos;) arguments.replace(at, key.size(), folder);
    return qeltest::RunExample(QEL_EDIT_PROGRAM, arguments, withDisplay);
  }

  // The editing folders beside the movie.
  std::vector<std::string> Folders() const {
    std::vector<std::string> found;
    for (const fs::directory_entry& e : fs::directory_iterator(work.Path()))
      if (e.is_directory() && e.path().filename().string().ends_with(".QelEditorTemp"))
        found.push_back(e.path().string() + "/");
    return found;
  }

  std::set<std::string> Names(const std::string& folder) const {
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }

  qeltest::TempDir work;  // the movie, its editing folder and the outputs
  qeltest::TempDir logs;  // scratch pictures and copies
  std::string movie;
};

// ---- edits, undo, redo and the three exports

TEST_F(QelEdit, EditsUndoesRedoesAndExportsToMp4GifAndWav) {
  const std::string a = work.File("a.mp4"), b = work.File("b.gif"), c = work.File("c.mp4"), d = work.File("d.wav");
  const TEditRun r = Run("@ --crop 2-57 --delete 10-14 --freeze 5:0.5 --speed 20-29:2:blend --overlay 8,8,40,30,FF0000FF "
                         "--undo 2 --redo 1 --export '" + a + "' --export '" + b + "' --export '" + c +
                         "' --size 640x360 --wav '" + d + "'");
  ASSERT_EQ(r.iStatus, 0) << r.sOut << r.sErr;

  // 60 frames; the crop keeps 56, the delete takes 5, half a second at 30 fps holds frame 5 for 15
  // frames, the doubled range gets a blended picture after each of its frames but the last.
  struct TLine {
    const char* pKey;
    long iFrames;
  };
  const TLine expected[] = {{"crop 2-57", 56},
                            {"delete 10-14", 51},
                            {"freeze 5:0.5", 65},
                            {"speed 20-29:2:blend", 74},
                            {"undo speed 20-29:2:blend", 65},
                            {"undo freeze 5:0.5", 51},
                            {"redo freeze 5:0.5", 65},
                            {"edited", 65}};
  for (const TLine& e : expected) EXPECT_EQ(Frames(r, e.pKey), e.iFrames) << e.pKey << "\n" << r.sOut;
  EXPECT_EQ(Field(r, "overlay 8,8,40,30,FF0000FF"), "overlay 0, 74 frames");
  for (const std::string& label : {std::string("speed 20-29:2:blend"), "export " + a, "export " + b, "export " + c,
                                   "wav " + d})
    ExpectTenthLines(Progress(r, label), label);

  // Clean files of the printed frame count; the GIF at 10 frames a second shows each 100 ms step
  // that one of the MP4's frames starts in.
  const std::vector<double> times = PacketSeconds(a);
  std::set<long> steps;
  for (const double t : times) steps.insert(long(std::floor(t * 10.0 + 1e-6)));
  struct TOut {
    std::string sPath;
    unsigned uWidth, uHeight, uFrames;
  };
  for (const TOut& o : {TOut{a, 320, 240, 65}, TOut{b, 320, 240, unsigned(steps.size())}, TOut{c, 640, 360, 65}}) {
    const TVideoProbe p = ProbeVideo(o.sPath);
    EXPECT_EQ(p.iStatus, 0) << o.sPath;
    EXPECT_EQ(p.sMessages, "") << o.sPath;
    EXPECT_EQ(p.uWidth, o.uWidth) << o.sPath;
    EXPECT_EQ(p.uHeight, o.uHeight) << o.sPath;
    EXPECT_EQ(p.uFrames, o.uFrames) << o.sPath;
    int status = -1;
    EXPECT_EQ(DecodeErrors(o.sPath, status), "") << o.sPath;
    EXPECT_EQ(status, 0) << o.sPath;
    EXPECT_EQ(Field(r, "export " + o.sPath + " at " + std::to_string(o.uWidth) + "x" + std::to_string(o.uHeight)),
              "written");
  }
  EXPECT_EQ(times.size(), 65u);

  // The WAV holds the MP4's sound: as long as its audio stream, and about as long as the edited movie.
  const double wav = ProbeSeconds("sox --i -D '" + d + "'");
  const double sound = ProbeSeconds("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 '" +
                                    a + "'");
  unsigned frames = 0;
  unsigned long long editedMs = 0;
  ASSERT_EQ(std::sscanf(Field(r, "edited").c_str(), "%u frames, %llu ms", &frames, &editedMs), 2);
  EXPECT_GT(wav, 0);
  EXPECT_NEAR(wav, sound, 0.005);
  EXPECT_NEAR(wav * 1000.0, double(editedMs), 50.0);
  EXPECT_EQ(Field(r, "wav " + d + " at 44100 Hz, 2 channels, 16 bits"), "written");

  // The solid red overlay is in the exported picture where it was placed, over what was not red.
  const std::vector<uint8_t> exportedPicture = FirstPicture(a, logs.File("a.rgb"));
  const std::vector<uint8_t> sourcePicture = FirstPicture(movie, logs.File("source.rgb"), 2);
  EXPECT_LT(ColourDistance(exportedPicture, 320, 28, 23, 255, 0, 0), 40);
  EXPECT_GT(ColourDistance(sourcePicture, 320, 28, 23, 255, 0, 0), 120);
  EXPECT_GT(ColourDistance(exportedPicture, 320, 60, 50, 255, 0, 0), 120);

  // Without --keep the editing folder is gone.
  EXPECT_TRUE(Folders().empty());
  EXPECT_NE(r.sOut.find(" removed\n"), std::string::npos) << r.sOut;
}

// ---- keeping and resuming

TEST_F(QelEdit, ResumeContinuesFromTheStateTheKeptFolderHolds) {
  const TEditRun first = Run("@ --crop 5-44 --freeze 3:0.2 --keep");
  ASSERT_EQ(first.iStatus, 0) << first.sOut << first.sErr;
  const long kept = Frames(first, "edited");
  EXPECT_EQ(kept, 45);
  const std::vector<std::string> folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(Names(folders[0]).count("basic.mp4.finalstate"), 1u);
  EXPECT_EQ(Field(first, "folder"), folders[0] + " (new)");

  const std::string e = work.File("e.mp4");
  const TEditRun second = Run("@ --resume --delete 0-4 --keep --export '" + e + "'");
  ASSERT_EQ(second.iStatus, 0) << second.sOut << second.sErr;
  EXPECT_EQ(Field(second, "folder").rfind(folders[0] + " (resumed: " + std::to_string(kept) + " frames", 0), 0u)
      << second.sOut;
  EXPECT_EQ(Frames(second, "delete 0-4"), kept - 5);
  EXPECT_EQ(ProbeVideo(e).uFrames, unsigned(kept - 5));

  // A resumed run without --keep ends the editing: the folder goes at its end.
  const TEditRun third = Run("@ --resume");
  ASSERT_EQ(third.iStatus, 0) << third.sOut << third.sErr;
  EXPECT_EQ(Field(third, "folder").rfind(folders[0] + " (resumed: " + std::to_string(kept - 5) + " frames", 0), 0u)
      << third.sOut;
  EXPECT_TRUE(Folders().empty());

  const TEditRun fourth = Run("@ --resume");
  ASSERT_EQ(fourth.iStatus, 0) << fourth.sOut << fourth.sErr;
  EXPECT_NE(Field(fourth, "folder").find("(new: no kept folder"), std::string::npos) << fourth.sOut;
  EXPECT_EQ(Frames(fourth, "edited"), 60);
}

TEST_F(QelEdit, AFailedResumedRunLeavesTheKeptStateAsItWas) {
  ASSERT_EQ(Run("@ --crop 0-29 --keep").iStatus, 0);
  const std::vector<std::string> folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  const std::vector<uint8_t> state = qeltest::ReadWholeFile(folders[0] + "basic.mp4.finalstate");
  ASSERT_FALSE(state.empty());

  const TEditRun failed = Run("@ --resume --delete 0-4 --crop 0-40 --keep --export '" + work.File("out.mp4") + "'");
  EXPECT_EQ(failed.iStatus, 1) << failed.sOut << failed.sErr;
  EXPECT_NE(failed.sErr.find("--crop 0-40: frame 40 is out of range: the movie has 25 frames there"), std::string::npos)
      << failed.sErr;
  EXPECT_FALSE(fs::exists(work.File("out.mp4")));
  EXPECT_EQ(Folders(), folders);
  EXPECT_EQ(qeltest::ReadWholeFile(folders[0] + "basic.mp4.finalstate"), state);

  const TEditRun again = Run("@ --resume");
  ASSERT_EQ(again.iStatus, 0) << again.sOut << again.sErr;
  EXPECT_EQ(Field(again, "folder").rfind(folders[0] + " (resumed: 30 frames", 0), 0u) << again.sOut;
}

TEST_F(QelEdit, CopiesTheEditingFolderWithAFreshFinalState) {
  const std::string target = logs.File("copy");
  fs::create_directory(target);
  const TEditRun r = Run("@ --freeze 3:0.2 --copy-folder '" + target + "'");
  ASSERT_EQ(r.iStatus, 0) << r.sOut << r.sErr;
  const std::set<std::string> names = Names(target);
  EXPECT_EQ(names.count("basic.mp4.finalstate"), 1u);
  EXPECT_EQ(names.count(".locker"), 0u);
  size_t storage = 0;
  for (const std::string& n : names) {
    EXPECT_FALSE(n.ends_with(".Undo.EditorBase")) << n;
    if (n.ends_with(".editorstorage")) ++storage;
  }
  EXPECT_GT(storage, 0u);
  ExpectTenthLines(Progress(r, "copy-folder " + target), "copy-folder");
  EXPECT_TRUE(Folders().empty());
}

// The edited movie with its image, then another movie after a fade through black, in a new folder.
TEST_F(QelEdit, MergesTheEditedMovieWithItsObjectsAndAnother) {
  const std::string image = logs.File("red.png");
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=40x30 -frames:v 1 '" + image + "'"), 0);
  const TEditRun r = Run("@ --crop 0-29 --image '" + image + ":20,20,40,30:5-14' --merge {fixtures}/stereo48.mp4 "
                         "--transition fadetoblack");
  ASSERT_EQ(r.iStatus, 0) << r.sOut << r.sErr;
  std::string merged;
  for (const fs::directory_entry& e : fs::directory_iterator(work.Path()))
    if (e.is_directory() && e.path().filename().string().ends_with(".merged")) merged = e.path().string();
  ASSERT_FALSE(merged.empty()) << r.sOut;
  const std::set<std::string> names = Names(merged);
  EXPECT_EQ(names.count("video.mp4"), 1u);
  EXPECT_EQ(names.count("video.mp4.finalstate"), 1u);
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".bmp"); }));
  std::string frames;
  qeltest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                      "-of csv=p=0 '" + merged + "/video.mp4'", &frames);
  // 30 edited frames, the fade out, a second of black, the fade in, 60 frames of the other movie.
  EXPECT_GT(std::atoi(frames.c_str()), 30 + 60 + 30 + 100) << frames;
  EXPECT_NE(r.sOut.find("2 movies joined"), std::string::npos) << r.sOut;
  EXPECT_TRUE(Folders().empty()) << "the editing folder goes as after any run without --keep";
}

// ---- playing

class QelEditPlays : public QelEdit, public testing::WithParamInterface<bool> {};

TEST_P(QelEditPlays, EveryShownFrameOnceInOrderAtItsTime) {
  const bool display = GetParam();
  if (display && (std::getenv("DISPLAY") == nullptr || std::getenv("DISPLAY")[0] == 0))
    GTEST_SKIP() << "no X display in this run";
  const TEditRun r = Run("@ --crop 0-9 --play", display);
  ASSERT_EQ(r.iStatus, 0) << r.sOut << r.sErr;
  EXPECT_EQ(Field(r, "window"), std::string(display ? "visible X11 window" : "hidden in-memory window") + " 320x240");
  const std::vector<double> source = PacketSeconds(movie);
  ASSERT_GE(source.size(), 10u);
  std::vector<unsigned> shown;
  for (const std::string& l : r.Lines) {
    unsigned frame = 0;
    unsigned long long ms = 0;
    int end = 0;
    if (std::sscanf(l.c_str(), "frame %u at %llu ms%n", &frame, &ms, &end) != 2 || size_t(end) != l.size()) continue;
    ASSERT_LT(frame, 10u) << l;
    EXPECT_EQ(ms, (unsigned long long)(source[frame] * 1000.0 + 1e-6)) << l;
    if (!shown.empty()) {
      EXPECT_GT(frame, shown.back()) << l;
    }
    shown.push_back(frame);
  }
  // Late frames may be dropped; the last one is always shown.
  ASSERT_GE(shown.size(), 5u);
  EXPECT_EQ(shown.back(), 9u);
  EXPECT_EQ(Field(r, "frames displayed"), std::to_string(shown.size()) + " of 10");
}

INSTANTIATE_TEST_SUITE_P(Windows, QelEditPlays, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "WithDisplay" : "Hidden"; });

// ---- movie objects

constexpr unsigned kMovieWidth = 320, kMovieHeight = 240, kMovieFrames = 60;
// Measured over an image's rectangle of the exported picture (H.264, quality 2), against the source
// scaled to W x H by ffmpeg's bilinear filter: 25.6 dB for the BMP and 26.2 dB for the PNG at 1.5
// times, 28.3 dB for the GIF doubled, 25.6 dB for the JPEG and 33.5 dB for the PNG at their own size;
// where the image is not, the picture scores 2 to 7 dB against the image and 33.9 dB or more against
// the source movie's picture.
constexpr double kImageShownDb = 22.0, kImageAbsentDb = 12.0, kUntouchedDb = 28.0;

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return -1;
  double squares = 0;
  for (size_t k = 0; k < a.size(); ++k) squares += (double(a[k]) - double(b[k])) * (double(a[k]) - double(b[k]));
  const double mse = squares / double(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct TRectangle {
  int iX, iY;
  unsigned uWidth, uHeight;
};

// The part of the rectangle inside the movie's picture.
TRectangle Visible(const TRectangle& r) {
  const int left = std::max(r.iX, 0), top = std::max(r.iY, 0);
  const int right = std::min(r.iX + int(r.uWidth), int(kMovieWidth)), bottom = std::min(r.iY + int(r.uHeight), int(kMovieHeight));
  return {left, top, unsigned(std::max(right - left, 0)), unsigned(std::max(bottom - top, 0))};
}

// The rgb24 rows of the rectangle cut out of a picture width wide (the rectangle lies inside it).
std::vector<uint8_t> Cut(const std::vector<uint8_t>& picture, unsigned width, const TRectangle& r) {
  std::vector<uint8_t> out;
  for (unsigned y = 0; y < r.uHeight; ++y) {
    const size_t at = ((size_t(r.iY) + y) * width + size_t(r.iX)) * 3, end = at + size_t(r.uWidth) * 3;
    if (end > picture.size()) return {};
    out.insert(out.end(), picture.begin() + long(at), picture.begin() + long(end));
  }
  return out;
}

// The line a step printed when it was done: "<key>: ..." that is not one of its progress lines.
std::string Result(const TEditRun& r, const std::string& key) {
  for (const std::string& l : r.Lines)
    if (l.rfind(key + ": ", 0) == 0 && !l.ends_with("%")) return l.substr(key.size() + 2);
  return {};
}

// Picture n of an image file as ffmpeg decodes it, scaled to W x H, as rgb24.
std::vector<uint8_t> ScaledPicture(const std::string& file, unsigned w, unsigned h, int n, const std::string& scratch) {
  qeltest::RunCommand("ffmpeg -nostdin -v error -y -i '" + file + "' -vf 'select=eq(n\\," + std::to_string(n) +
                      "),scale=" + std::to_string(w) + ":" + std::to_string(h) +
                      ":flags=bilinear' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + scratch + "'");
  return qeltest::ReadWholeFile(scratch);
}

unsigned CountPictures(const std::string& file) {
  std::string out;
  qeltest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                      "-of csv=p=0 '" + file + "'",
                      &out);
  return unsigned(std::atoi(out.c_str()));
}

// The sound of a file as ffmpeg decodes it: 16-bit stereo at 44.1 kHz.
std::vector<int16_t> Sound(const std::string& file, const std::string& scratch) {
  qeltest::RunCommand("ffmpeg -nostdin -v error -y -i '" + file + "' -vn -f s16le -ac 2 -ar 44100 '" + scratch + "'");
  const std::vector<uint8_t> bytes = qeltest::ReadWholeFile(scratch);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// RMS over seconds [from, to) of a, or of a - b when b is given.
double Rms(const std::vector<int16_t>& a, double from, double to, const std::vector<int16_t>* b = nullptr) {
  const size_t first = size_t(from * 44100) * 2, last = std::min(size_t(to * 44100) * 2, a.size());
  if (first >= last || (b != nullptr && b->size() < last)) return -1;
  double squares = 0;
  for (size_t k = first; k < last; ++k) {
    const double d = double(a[k]) - (b != nullptr ? double((*b)[k]) : 0.0);
    squares += d * d;
  }
  return std::sqrt(squares / double(last - first));
}

class QelEditObjects : public QelEdit {
 protected:
  // A picture of the given kind in the scratch folder: a PNG or JPEG of 80x60, the fixtures' 64x48 BMP,
  // or a GIF of 64x48 with six pictures 100 ms apart, every other one with its hue turned half round,
  // so that neighbours differ as much as the image differs from the movie.
  std::string MakeImage(const std::string& kind) {
    if (kind == "bmp") return qeltest::FixturePath("picture.bmp");
    const std::string file = logs.File("image." + kind);
    const std::string source = kind == "gif" ? "testsrc2=size=64x48:rate=10:duration=0.6 -vf hue=h=180*n"
                                             : "testsrc2=size=80x60:rate=1 -frames:v 1";
    EXPECT_EQ(qeltest::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i " + source + " '" + file + "'"), 0) << kind;
    return file;
  }

  // The exported picture's rectangle against picture n of the image scaled to its size, over the part
  // of it inside the picture.
  double ImagePsnr(const std::string& exported, int frame, const std::string& image, const TRectangle& r, int n = 0) {
    const TRectangle v = Visible(r);
    return Psnr(Cut(FirstPicture(exported, logs.File("exported.rgb"), frame), kMovieWidth, v),
                Cut(ScaledPicture(image, r.uWidth, r.uHeight, n, logs.File("scaled.rgb")), r.uWidth,
                    {v.iX - r.iX, v.iY - r.iY, v.uWidth, v.uHeight}));
  }
  // The exported picture's rectangle against the source movie's.
  double UntouchedPsnr(const std::string& exported, int frame, const TRectangle& r) {
    const TRectangle v = Visible(r);
    return Psnr(Cut(FirstPicture(exported, logs.File("exported.rgb"), frame), kMovieWidth, v),
                Cut(FirstPicture(movie, logs.File("source.rgb"), frame), kMovieWidth, v));
  }
};

// The picture of a 6-picture GIF of 100 ms delays shown at visible frame v of the 30 fps movie, when
// it starts at frame first.
int GifPictureAt(int v, int first) { return int((long(v - first) * 1000 / 30) / 100 % 6); }

struct TImageCase {
  const char* pName;
  const char* pKind;  // png, jpg, bmp or gif
  TRectangle Where;
  int iFirst, iLast;  // -1: no range given, every frame
};

void PrintTo(const TImageCase& c, std::ostream* os) { *os << c.pName; }

class QelEditImages : public QelEditObjects, public testing::WithParamInterface<TImageCase> {};

TEST_P(QelEditImages, ShowInTheirRectangleOverTheirFramesOnly) {
  const TImageCase& c = GetParam();
  const std::string image = MakeImage(c.pKind), out = work.File("out.mp4");
  const bool gif = std::string(c.pKind) == "gif";
  const TRectangle& r = c.Where;
  std::string value = image + ":" + std::to_string(r.iX) + "," + std::to_string(r.iY) + "," + std::to_string(r.uWidth) +
                      "," + std::to_string(r.uHeight);
  if (c.iFirst >= 0) value += ":" + std::to_string(c.iFirst) + "-" + std::to_string(c.iLast);
  const TEditRun run = Run("@ --image '" + value + "' --export '" + out + "'");
  ASSERT_EQ(run.iStatus, 0) << run.sOut << run.sErr;
  const unsigned pictures = gif ? CountPictures(image) : 0;
  EXPECT_EQ(Result(run, "image " + value), "60 frames, image object 1 at " + std::to_string(r.iX) + "," +
                                              std::to_string(r.iY) + ", " + std::to_string(r.uWidth) + "x" +
                                              std::to_string(r.uHeight) + ", " + std::to_string(pictures) +
                                              " animation frames")
      << run.sOut;
  if (gif) {
    EXPECT_EQ(pictures, 6u);
  }

  // Frames whose time is not on a 100 ms step of the GIF, so that the picture it shows is certain.
  const int first = std::max(c.iFirst, 0), last = c.iLast >= 0 ? c.iLast : int(kMovieFrames) - 1;
  for (const int v : {first + 1, first + 4, last}) {
    const int n = gif ? GifPictureAt(v, first) : 0;
    const double shown = ImagePsnr(out, v, image, r, n);
    std::printf("[ measured ] frame %d: %.2f dB against picture %d of the image\n", v, shown, n);
    EXPECT_GT(shown, kImageShownDb) << "frame " << v;
    if (gif) {
      const double neighbour = ImagePsnr(out, v, image, r, (n + 1) % 6);
      EXPECT_LT(neighbour, shown - 6.0) << "frame " << v << ": the GIF's next picture fits as well";
    }
  }
  for (const int v : {first - 1, last + 1}) {
    if (v < 0 || v >= int(kMovieFrames)) continue;
    const double absent = ImagePsnr(out, v, image, r), untouched = UntouchedPsnr(out, v, r);
    std::printf("[ measured ] frame %d: %.2f dB against the image, %.2f dB against the movie\n", v, absent, untouched);
    EXPECT_LT(absent, kImageAbsentDb) << "frame " << v;
    EXPECT_GT(untouched, kUntouchedDb) << "frame " << v;
  }
}

const TImageCase kImageCases[] = {
    {"PngScaledUp", "png", {150, 20, 120, 90}, 5, 40},
    {"JpegAtItsOwnSize", "jpg", {0, 0, 80, 60}, 0, 29},
    {"BmpOverEveryFrame", "bmp", {10, 120, 96, 72}, -1, -1},
    {"AnimatedGifDoubled", "gif", {40, 100, 128, 96}, 10, 50},
    {"PartlyOutsideThePicture", "png", {280, 200, 80, 60}, 20, 59},
};

INSTANTIATE_TEST_SUITE_P(Kinds, QelEditImages, testing::ValuesIn(kImageCases),
                         [](const testing::TestParamInfo<TImageCase>& i) { return std::string(i.param.pName); });

TEST_F(QelEditObjects, UndoTakesAnImageAwayAndRedoBringsItBack) {
  const std::string image = MakeImage("png"), undone = work.File("undone.mp4"), redone = work.File("redone.mp4");
  const TRectangle r{100, 60, 80, 60};
  const std::string option = "--image '" + image + ":100,60,80,60'";
  const TEditRun a = Run("@ --crop 0-49 " + option + " --undo 1 --export '" + undone + "'");
  ASSERT_EQ(a.iStatus, 0) << a.sOut << a.sErr;
  EXPECT_EQ(Frames(a, "undo image " + image + ":100,60,80,60"), 50) << a.sOut;
  const TEditRun b = Run("@ --crop 0-49 " + option + " --undo 1 --redo 1 --export '" + redone + "'");
  ASSERT_EQ(b.iStatus, 0) << b.sOut << b.sErr;
  EXPECT_EQ(Frames(b, "redo image " + image + ":100,60,80,60"), 50) << b.sOut;
  for (const int v : {0, 25, 49}) {
    EXPECT_LT(ImagePsnr(undone, v, image, r), kImageAbsentDb) << "undone, frame " << v;
    EXPECT_GT(UntouchedPsnr(undone, v, r), kUntouchedDb) << "undone, frame " << v;
    EXPECT_GT(ImagePsnr(redone, v, image, r), kImageShownDb) << "redone, frame " << v;
  }
}

TEST_F(QelEditObjects, ResumeKeepsAnAnimatedImageWithItsFiles) {
  const std::string image = MakeImage("gif"), out = work.File("resumed.mp4");
  const TRectangle r{40, 100, 128, 96};
  const TEditRun first = Run("@ --image '" + image + ":40,100,128,96:10-50' --keep");
  ASSERT_EQ(first.iStatus, 0) << first.sOut << first.sErr;
  const std::vector<std::string> folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  // The state, and the image's companion files: the GIF and the animated stream, the first picture.
  size_t bins = 0, bmps = 0;
  for (const std::string& n : Names(folders[0])) bins += n.ends_with(".bin"), bmps += n.ends_with(".bmp");
  EXPECT_EQ(Names(folders[0]).count("basic.mp4.finalstate"), 1u);
  EXPECT_EQ(bins, 2u);
  EXPECT_EQ(bmps, 1u);

  const TEditRun second = Run("@ --resume --export '" + out + "'");
  ASSERT_EQ(second.iStatus, 0) << second.sOut << second.sErr;
  for (const int v : {11, 14, 50})
    EXPECT_GT(ImagePsnr(out, v, image, r, GifPictureAt(v, 10)), kImageShownDb) << "frame " << v;
  EXPECT_LT(ImagePsnr(out, 9, image, r), kImageAbsentDb);
  EXPECT_TRUE(Folders().empty());
}

// A WAV of 16-bit stereo at 44.1 kHz with the 46-byte header the program's converter writes: a 1 kHz
// tone of 0.5 s at a third of full scale.
void WriteMovieFormatWav(const std::string& path) {
  const uint32_t frames = 22050, rate = 44100, dataBytes = frames * 4;
  std::vector<uint8_t> h(46);
  auto put = [&h](size_t at, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) h[at + size_t(k)] = uint8_t(v >> (8 * k));
  };
  std::memcpy(&h[0], "RIFF", 4), put(4, 38 + dataBytes, 4), std::memcpy(&h[8], "WAVEfmt ", 8), put(16, 18, 4);
  put(20, 1, 2), put(22, 2, 2), put(24, rate, 4), put(28, rate * 4, 4), put(32, 4, 2), put(34, 16, 2), put(36, 0, 2);
  std::memcpy(&h[38], "data", 4), put(42, dataBytes, 4);
  for (uint32_t i = 0; i < frames; ++i) {
    const auto s = int16_t(std::lround(11000.0 * std::sin(2.0 * M_PI * 1000.0 * i / rate)));
    for (int c = 0; c < 2; ++c) h.push_back(uint8_t(uint16_t(s))), h.push_back(uint8_t(uint16_t(s) >> 8));
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite(h.data(), 1, h.size(), f), h.size());
  std::fclose(f);
}

struct TTrackCase {
  const char* pName;
  const char* pFile;     // in the scratch folder
  const char* pFfmpeg;   // how ffmpeg makes it; null: WriteMovieFormatWav
  bool bConverted;
};

void PrintTo(const TTrackCase& c, std::ostream* os) { *os << c.pName; }

class QelEditAudioTracks : public QelEditObjects, public testing::WithParamInterface<TTrackCase> {};

// The track starts at frame 30 (1 s) and lasts 0.5 s; the movie's own sound is a 440 Hz tone.
TEST_P(QelEditAudioTracks, AreMixedIntoTheExportOverTheirSpanAndKeptForAResume) {
  const TTrackCase& c = GetParam();
  const std::string track = logs.File(c.pFile), with = work.File("with.mp4"), without = work.File("without.mp4");
  if (c.pFfmpeg != nullptr) {
    ASSERT_EQ(qeltest::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i "
                                  "sine=frequency=1000:sample_rate=48000:duration=0.5 " + std::string(c.pFfmpeg) +
                                  " '" + track + "'"),
              0);
  } else {
    WriteMovieFormatWav(track);
  }

  const TEditRun first = Run("@ --audio-track '" + track + ":30' --keep");
  ASSERT_EQ(first.iStatus, 0) << first.sOut << first.sErr;
  const std::string line = Result(first, "audio-track " + track + ":30");
  unsigned frames = 0, id = 0, at = 0;
  unsigned long long ms = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%u frames, audio-track object %u from frame %u, %llu ms of sound", &frames, &id,
                        &at, &ms),
            4)
      << first.sOut;
  EXPECT_EQ(frames, 60u);
  EXPECT_EQ(at, 30u);
  EXPECT_NEAR(double(ms), 500.0, 30.0);
  EXPECT_EQ(line.ends_with(" converted to WAV"), c.bConverted) << line;
  // The WAV in the kept folder is a companion file of its own: no converted copy is left beside it.
  const std::vector<std::string> folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  std::vector<std::string> wavs;
  for (const std::string& n : Names(folders[0]))
    if (n.ends_with(".wav")) wavs.push_back(n);
  ASSERT_EQ(wavs.size(), 1u);
  EXPECT_EQ(wavs[0].find("convert"), std::string::npos) << wavs[0];

  const TEditRun resumed = Run("@ --resume --export '" + with + "'");
  ASSERT_EQ(resumed.iStatus, 0) << resumed.sOut << resumed.sErr;
  const TEditRun plain = Run("@ --export '" + without + "'");
  ASSERT_EQ(plain.iStatus, 0) << plain.sOut << plain.sErr;

  // Measured: over the span the track lifts the RMS from about 2,040 to 8,400 (a ffmpeg tone at 4 times
  // its volume), the difference to the plain export being about 8,200; before the span both exports are
  // equal, after it they differ by about 35 (the AAC frames across the track's end).
  const std::vector<int16_t> a = Sound(with, logs.File("with.raw")), b = Sound(without, logs.File("without.raw"));
  const double inSpan = Rms(a, 1.02, 1.48, &b);
  std::printf("[ measured ] RMS %.0f with the track, %.0f without, %.0f of the difference; %.1f before, %.1f after\n",
              Rms(a, 1.02, 1.48), Rms(b, 1.02, 1.48), inSpan, Rms(a, 0.1, 0.95, &b), Rms(a, 1.6, 1.95, &b));
  EXPECT_GT(Rms(a, 1.02, 1.48), 2.0 * Rms(b, 1.02, 1.48));
  EXPECT_GT(inSpan, 3000.0);
  EXPECT_LT(Rms(a, 0.1, 0.95, &b), 0.02 * inSpan);
  EXPECT_LT(Rms(a, 1.6, 1.95, &b), 0.05 * inSpan);
}

const TTrackCase kTrackCases[] = {
    {"MonoWavAt48kHz", "track.wav", "-af volume=4 -c:a pcm_s16le", true},
    {"AacInAnM4a", "track.m4a", "-af volume=4 -c:a aac", true},
    {"WavInTheMovieFormat", "movie-format.wav", nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(Media, QelEditAudioTracks, testing::ValuesIn(kTrackCases),
                         [](const testing::TestParamInfo<TTrackCase>& i) { return std::string(i.param.pName); });

// ---- refusals

TEST_F(QelEdit, HelpTellsHowKeepAndResumeGoTogether) {
  const TEditRun r = Run("--help");
  EXPECT_EQ(r.iStatus, 0);
  EXPECT_NE(r.sOut.find("usage: qel-edit"), std::string::npos);
  EXPECT_NE(r.sOut.find("--resume      continues from the final state a run with --keep left"), std::string::npos)
      << r.sOut;
}

TEST_F(QelEdit, HelpDescribesImagesAndAudioTracks) {
  const TEditRun r = Run("--help");
  EXPECT_EQ(r.iStatus, 0);
  for (const char* text : {"[--image FILE:X,Y,W,H[:A-B]] [--audio-track MEDIA:F]", "--image       an image object",
                           "--audio-track an audio-track object", "--undo takes it away and --resume brings it back"})
    EXPECT_NE(r.sOut.find(text), std::string::npos) << text << "\n" << r.sOut;
}

struct TRefusalCase {
  const char* pName;
  const char* pArguments;  // "@" the movie, "#" its folder
  int iStatus;
  const char* pMessage;  // expected in stderr
  const char* pFixture = "basic.mp4";
};

void PrintTo(const TRefusalCase& c, std::ostream* os) { *os << c.pName; }

class QelEditRefuses : public QelEdit, public testing::WithParamInterface<TRefusalCase> {};

TEST_P(QelEditRefuses, WithAClearMessageAndNothingWritten) {
  const TRefusalCase& c = GetParam();
  UseMovie(c.pFixture);
  // Files that are named as pictures but hold none.
  for (const auto& [name, text] : {std::pair<const char*, const char*>{"not-a-picture.png", "just text\n"},
                                   {"cut.gif", "GIF89a\x10"}}) {
    std::FILE* f = std::fopen(logs.File(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  const TEditRun r = Run(c.pArguments);
  EXPECT_EQ(r.iStatus, c.iStatus) << r.sOut << r.sErr;
  EXPECT_NE(r.sErr.find(c.pMessage), std::string::npos) << r.sErr;
  EXPECT_EQ(Names(work.Path()), std::set<std::string>{fs::path(movie).filename().string()}) << r.sOut;
}

const TRefusalCase kRefusalCases[] = {
    {"NoMovie", "", 2, "no movie given"},
    {"TwoMovies", "@ @", 2, "more than one movie"},
    {"MissingMovie", "#/no-such.mp4 --export #/out.mp4", 1, "cannot open the movie"},
    {"UnknownOption", "@ --loop", 2, "unknown or incomplete option"},
    {"RangeNotARange", "@ --crop 5 --export #/out.mp4", 2, "--crop 5 takes a frame range A-B"},
    {"RangeReversed", "@ --delete 40-5 --export #/out.mp4", 2, "--delete 40-5 is a bad range"},
    {"CropPastTheEnd", "@ --crop 5-60 --export #/out.mp4", 1,
     "--crop 5-60: frame 60 is out of range: the movie has 60 frames there"},
    {"DeletePastTheEndOfTheCroppedMovie", "@ --crop 0-29 --delete 25-35 --export #/out.mp4", 1,
     "--delete 25-35: frame 35 is out of range: the movie has 30 frames there"},
    {"FreezePastTheEnd", "@ --freeze 60:1 --export #/out.mp4", 1, "--freeze 60:1: frame 60 is out of range"},
    {"FreezeShorterThanAFrame", "@ --freeze 3:0.01 --export #/out.mp4", 1, "less than one frame"},
    {"FreezeWithoutSeconds", "@ --freeze 3", 2, "--freeze 3 takes F:S"},
    {"SpeedZero", "@ --speed 5-9:0", 2, "the speed coefficient must be a positive number"},
    {"SpeedUnknownInterpolation", "@ --speed 5-9:2:sharp", 2, "unknown interpolation \"sharp\""},
    {"SpeedPastTheEnd", "@ --speed 50-70:2 --export #/out.mp4", 1, "--speed 50-70:2: frame 70 is out of range"},
    {"OverlayColourNotHex", "@ --overlay 0,0,10,10,red", 2, "takes X,Y,W,H,RRGGBBAA"},
    {"OverlayEmpty", "@ --overlay 0,0,0,10,FF0000FF", 2, "takes X,Y,W,H,RRGGBBAA"},
    {"UndoMoreThanEdited", "@ --crop 0-9 --undo 2 --export #/out.mp4", 2, "--undo 2: only 1 edit(s) can be undone"},
    {"UndoBeforeAnyEdit", "@ --undo 1", 2, "there is no edit to undo"},
    {"RedoWithoutUndo", "@ --crop 0-9 --redo 1", 2, "there is no undone edit to redo"},
    {"RedoAfterANewEdit", "@ --crop 0-9 --undo 1 --delete 0-1 --redo 1", 2, "there is no undone edit to redo"},
    {"ExportOfAnotherKind", "@ --export #/out.avi", 2, "writes a .mp4 or a .gif file"},
    {"MergeWithAMissingMovie", "@ --merge #/no-such.mp4", 2, "no-such.mp4: is not a movie file"},
    {"TransitionWithoutMerge", "@ --transition crossfade", 2, "there is no --merge"},
    {"UnknownTransition", "@ --merge @ --transition wipe", 2, "--transition wipe: takes crossfade"},
    {"ExportOverTheMovie", "@ --export @", 2, "an output cannot overwrite the movie"},
    {"ExportTwiceToOneFile", "@ --export #/out.mp4 --export #/./out.mp4", 2, "given as two outputs"},
    {"SizeWithoutExport", "@ --size 640x360", 2, "gives the size of the --export just before it"},
    {"SizeNotWxH", "@ --export #/out.mp4 --size 640", 2, "takes WIDTHxHEIGHT"},
    {"WavWithoutExport", "@ --wav #/out.wav", 2, "there is no --export"},
    {"WavOfAGif", "@ --export #/out.gif --wav #/out.wav", 2, "is a GIF without sound"},
    {"WavOfASilentMovie", "@ --export #/out.mp4 --wav #/out.wav", 1, "the movie has no sound to convert",
     "video_only.mp4"},
    {"CopyIntoAMissingFolder", "@ --copy-folder #/no-such", 2, "is not an existing folder"},
    {"ImageMissingFile", "@ --image #/no-such.png:0,0,10,10 --export #/out.mp4", 2, "there is no file"},
    {"ImageOfAnotherKind", "@ --image {fixtures}/tone.wav:0,0,10,10 --export #/out.mp4", 2,
     "reads a .png, .jpg, .bmp or .gif file"},
    {"ImageWithoutRectangle", "@ --image {fixtures}/picture.bmp --export #/out.mp4", 2, "takes FILE:X,Y,W,H[:A-B]"},
    {"ImageRectangleOfThree", "@ --image {fixtures}/picture.bmp:0,0,10 --export #/out.mp4", 2,
     "takes FILE:X,Y,W,H[:A-B]"},
    {"ImageRectangleNotNumbers", "@ --image {fixtures}/picture.bmp:a,0,10,10 --export #/out.mp4", 2,
     "takes FILE:X,Y,W,H[:A-B]"},
    {"ImageWidthZero", "@ --image {fixtures}/picture.bmp:0,0,0,10 --export #/out.mp4", 2, "W and H from 1 to 32767"},
    {"ImageHeightZero", "@ --image {fixtures}/picture.bmp:0,0,10,0:0-9 --export #/out.mp4", 2,
     "W and H from 1 to 32767"},
    {"ImageWiderThanTheRenderer", "@ --image {fixtures}/picture.bmp:0,0,32768,10 --export #/out.mp4", 2,
     "W and H from 1 to 32767"},
    {"ImageRangeReversed", "@ --image {fixtures}/picture.bmp:0,0,10,10:30-20 --export #/out.mp4", 2,
     "the frames must be a range A-B"},
    {"ImageRangeWithoutRectangle", "@ --image {fixtures}/picture.bmp:5-9 --export #/out.mp4", 2,
     "takes FILE:X,Y,W,H[:A-B]"},
    {"ImagePastTheEnd", "@ --image {fixtures}/picture.bmp:0,0,10,10:50-60 --export #/out.mp4", 1,
     "frame 60 is out of range: the movie has 60 frames there"},
    {"ImagePastTheEndOfTheCroppedMovie", "@ --crop 0-29 --image {fixtures}/picture.bmp:0,0,10,10:30-35 --export #/out.mp4",
     1, "frame 30 is out of range: the movie has 30 frames there"},
    {"ImageOutsideThePicture", "@ --image {fixtures}/picture.bmp:320,0,10,10 --export #/out.mp4", 1,
     "the rectangle lies outside the 320x240 picture"},
    {"ImageLeftOfThePicture", "@ --image {fixtures}/picture.bmp:-10,0,10,10 --export #/out.mp4", 1,
     "the rectangle lies outside the 320x240 picture"},
    {"ImageThatIsNoPicture", "@ --image {scratch}/not-a-picture.png:0,0,10,10 --export #/out.mp4", 1,
     "is not a picture this program reads"},
    {"ImageOfACutGif", "@ --image {scratch}/cut.gif:0,0,10,10 --export #/out.mp4", 1,
     "is not a picture this program reads"},
    {"UndoCountsTheImage", "@ --image {fixtures}/picture.bmp:0,0,10,10 --undo 2", 2,
     "--undo 2: only 1 edit(s) can be undone"},
    {"AudioTrackMissingFile", "@ --audio-track #/no-such.wav:0 --export #/out.mp4", 2, "there is no file"},
    {"AudioTrackWithoutFrame", "@ --audio-track {fixtures}/tone.wav --export #/out.mp4", 2, "takes MEDIA:F"},
    {"AudioTrackFrameNotANumber", "@ --audio-track {fixtures}/tone.wav:x --export #/out.mp4", 2, "takes MEDIA:F"},
    {"AudioTrackPastTheEnd", "@ --audio-track {fixtures}/tone.wav:60 --export #/out.mp4", 1,
     "frame 60 is out of range: the movie has 60 frames there"},
    {"AudioTrackWithoutSound", "@ --audio-track {fixtures}/picture.bmp:0 --export #/out.mp4", 1,
     "cannot convert the sound of"},
    {"AudioTrackIntoASilentMovie", "@ --audio-track {fixtures}/tone.wav:0 --export #/out.mp4", 1,
     "the movie has no sound to mix the audio track into", "video_only.mp4"},
};

INSTANTIATE_TEST_SUITE_P(CommandLines, QelEditRefuses, testing::ValuesIn(kRefusalCases),
                         [](const testing::TestParamInfo<TRefusalCase>& i) { return std::string(i.param.pName); });

}  // namespace
