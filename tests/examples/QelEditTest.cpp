// Runs qel-edit on a copy of a fixture recording (its editing folder goes beside the copy) and checks
// what it writes with ffprobe, ffmpeg and sox, and what it prints against those readings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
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

  // "@" in the arguments stands for the movie, "#" for the folder it is in.
  TEditRun Run(std::string arguments, bool withDisplay = false) {
    for (size_t at; (at = arguments.find('@')) != std::string::npos;) arguments.replace(at, 1, "'" + movie + "'");
    for (size_t at; (at = arguments.find('#')) != std::string::npos;) arguments.replace(at, 1, work.Path());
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

// ---- refusals

TEST_F(QelEdit, HelpTellsHowKeepAndResumeGoTogether) {
  const TEditRun r = Run("--help");
  EXPECT_EQ(r.iStatus, 0);
  EXPECT_NE(r.sOut.find("usage: qel-edit"), std::string::npos);
  EXPECT_NE(r.sOut.find("--resume      continues from the final state a run with --keep left"), std::string::npos)
      << r.sOut;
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
    {"ExportOverTheMovie", "@ --export @", 2, "an output cannot overwrite the movie"},
    {"ExportTwiceToOneFile", "@ --export #/out.mp4 --export #/./out.mp4", 2, "given as two outputs"},
    {"SizeWithoutExport", "@ --size 640x360", 2, "gives the size of the --export just before it"},
    {"SizeNotWxH", "@ --export #/out.mp4 --size 640", 2, "takes WIDTHxHEIGHT"},
    {"WavWithoutExport", "@ --wav #/out.wav", 2, "there is no --export"},
    {"WavOfAGif", "@ --export #/out.gif --wav #/out.wav", 2, "is a GIF without sound"},
    {"WavOfASilentMovie", "@ --export #/out.mp4 --wav #/out.wav", 1, "the movie has no sound to convert",
     "video_only.mp4"},
    {"CopyIntoAMissingFolder", "@ --copy-folder #/no-such", 2, "is not an existing folder"},
};

INSTANTIATE_TEST_SUITE_P(CommandLines, QelEditRefuses, testing::ValuesIn(kRefusalCases),
                         [](const testing::TestParamInfo<TRefusalCase>& i) { return std::string(i.param.pName); });

}  // namespace
