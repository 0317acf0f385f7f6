// Runs qel-demo on fixture recordings, with the X display of the test run and without any, and
// checks what it prints against ffprobe's reading of the same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/examples/ExampleRun.h"
#include "tests/support/Fixtures.h"

namespace {

using qeltest::Field;
using TDemoRun = qeltest::TExampleRun;

// An unset DISPLAY and an empty one both count as no display, the same test RunExample makes
// before it keeps the variable. The two must agree: a case let through here while RunExample drops
// DISPLAY would wait for a visible window in vain.
bool HaveDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && d[0] != 0;
}

// environment: NAME=value words for env.
TDemoRun RunDemo(const std::string& arguments, bool withDisplay, const std::string& environment = "") {
  // RunExample quotes the program's path but pastes the arguments into the shell command as they
  // are, so callers put their own single quotes around paths.
  return qeltest::RunExample(QEL_DEMO_PROGRAM, arguments, withDisplay, environment);
}

struct TFrameLine {
  uint32_t ui32Index;
  uint64_t ui64Ms;
};

// Picks the frame lines out of everything the demo printed and keeps their order, so the callers
// can check order and the last frame. Lines of another shape are passed over without an error.
std::vector<TFrameLine> FrameLines(const TDemoRun& r) {
  std::vector<TFrameLine> frames;
  for (const std::string& l : r.Lines) {
    unsigned index = 0;
    unsigned long long ms = 0;
    int end = 0;
    // %n stores the number of characters read and is not counted in the result, hence 2. It is
    // reached only after " ms" has matched: "frame 5 at 166 ms" sets end to 17, the whole line,
    // while "frame 5 at 166" also converts two numbers but leaves end at 0 and is refused.
    if (std::sscanf(l.c_str(), "frame %u at %llu ms%n", &index, &ms, &end) == 2 && size_t(end) == l.size())
      frames.push_back({index, ms});
  }
  return frames;
}

// What ffprobe reads from a recording.
struct TProbe {
  std::vector<uint64_t> FrameMs;  // per frame, in decode order (the fixtures have no B-frames)
  std::string sWidth, sHeight;
  double dFps = 0;
  std::string sSampleRate, sChannels;  // empty without audio
  double dDurationMs = 0;
};

// Asks ffprobe for one stream's entries as key=value lines; nw=1 leaves out the section headers
// around them. A selection that matches no stream, such as a:0 on a silent file, gives an empty
// map.
std::map<std::string, std::string> ProbeFields(const std::string& selection, const std::string& entries,
                                               const std::string& file) {
  std::string out;
  qeltest::RunCommand("ffprobe -v error -select_streams " + selection + " -show_entries " + entries +
                          " -of default=nw=1 '" + file + "'",
                      &out);
  std::map<std::string, std::string> fields;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// Reads ffprobe's fractions: "30000/1001" becomes about 29.97. Text that is no fraction, or one
// with a zero denominator such as "0/0", gives 0 instead of a division by zero.
double Ratio(const std::string& s) {
  unsigned long long num = 0, den = 0;
  return std::sscanf(s.c_str(), "%llu/%llu", &num, &den) == 2 && den != 0 ? double(num) / double(den) : 0.0;
}

// Collects the reference values in separate ffprobe runs: the video stream, its packet times, the
// audio stream and the container's duration. A missing stream is no error: its strings stay empty,
// and without video FrameMs is empty and dFps is 0.
TProbe Probe(const std::string& file) {
  TProbe p;
  // Not const, because operator[] is what turns a missing key into an empty string.
  auto v = ProbeFields("v:0", "stream=width,height,time_base,avg_frame_rate", file);
  p.sWidth = v["width"];
  p.sHeight = v["height"];
  p.dFps = Ratio(v["avg_frame_rate"]);
  unsigned long long tbNum = 0, tbDen = 0;
  // The time base is kept as two integers rather than passed through Ratio, because the play test
  // compares milliseconds for equality. Multiplying first and dividing last truncates just once:
  // pts 1024 at 1/15360 is 1024000 / 15360, which gives 66 ms.
  if (std::sscanf(v["time_base"].c_str(), "%llu/%llu", &tbNum, &tbDen) == 2 && tbDen != 0) {
    std::string out;
    qeltest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" + file + "'",
                        &out);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) p.FrameMs.push_back(std::stoull(line) * tbNum * 1000 / tbDen);
  }
  auto a = ProbeFields("a:0", "stream=sample_rate,channels", file);
  p.sSampleRate = a["sample_rate"];
  p.sChannels = a["channels"];
  std::string out;
  qeltest::RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'", &out);
  // ffprobe prints the duration in seconds, so "2.000000" becomes 2000 ms.
  p.dDurationMs = std::atof(out.c_str()) * 1000.0;
  return p;
}

// The number a field starts with, as in "29.90 fps (measured by the renderer)" or "1962 ms".
double Leading(const std::string& s) { return std::atof(s.c_str()); }

// ---- playing

struct TPlayCase {
  const char* pName;
  const char* pFixture;
  // Shell words put after the quoted recording; may be empty.
  const char* pOptions;
  // True skips the case when the test run has no display; false starts the demo with DISPLAY
  // removed, even if there is one.
  bool bDisplay;
  // Without the picture size, which the test appends from the probe.
  const char* pWindow;    // the expected "window:" line
  const char* pRenderer;  // the expected "renderer:" line; null: the default renderer or, without it, none
  // Has to match any --speed in pOptions, since the expected play time and rate are worked out
  // from it.
  double dSpeed;
  const char* pEnvironment = "";
  // The renderer is made but cannot set itself up: the demo plays again without one.
  bool bRendererFails = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of the bytes of the struct.
void PrintTo(const TPlayCase& c, std::ostream* os) { *os << c.pName; }

class QelDemoPlays : public testing::TestWithParam<TPlayCase> {};

// Probes the recording first, then plays it once in real time and holds the printed description,
// frame lines and timing against the probe. Facts about the file are compared exactly or closely;
// timing gets wide bounds because it depends on the machine's load.
TEST_P(QelDemoPlays, ReportsEveryShownFrameAtItsRecordingTimeAndThePlayRate) {
  const TPlayCase& c = GetParam();
  if (c.bDisplay && !HaveDisplay()) GTEST_SKIP() << "no X display in this run";
  const std::string file = qeltest::FixturePath(c.pFixture);
  const TProbe probe = Probe(file);
  // The checks below use FrameMs.size() - 1, which would wrap around for an empty list.
  ASSERT_FALSE(probe.FrameMs.empty());

  const TDemoRun r = RunDemo("'" + file + "' " + c.pOptions, c.bDisplay, c.pEnvironment);
  ASSERT_EQ(r.iStatus, 0) << r.sOut << r.sErr;
  EXPECT_EQ(r.Lines.at(0), "qel-demo " + file);
  // Field gives an empty string for a missing line too, so this asks for the line and for a value
  // on it.
  EXPECT_NE(Field(r, "CPU features"), "");
  EXPECT_NE(Field(r, "Processors"), "");

  // What the recording holds, as ffprobe reads it.
  EXPECT_NEAR(Leading(Field(r, "duration")), probe.dDurationMs, 50.0);
  const std::string video = Field(r, "video");
  unsigned count = 0, width = 0, height = 0;
  double rate = 0;
  int end = 0;
  // A recording described as "none" converts nothing and stops here. The end position, checked
  // next, catches text missing from or added after "fps".
  ASSERT_EQ(std::sscanf(video.c_str(), "%u frames, %ux%u, %lf fps%n", &count, &width, &height, &rate, &end), 4)
      << video;
  EXPECT_EQ(size_t(end), video.size()) << video;
  EXPECT_EQ(count, probe.FrameMs.size());
  EXPECT_EQ(std::to_string(width), probe.sWidth);
  EXPECT_EQ(std::to_string(height), probe.sHeight);
  EXPECT_NEAR(rate, probe.dFps, 0.05);
  EXPECT_EQ(Field(r, "audio"), probe.sSampleRate.empty()
                                   ? std::string("none")
                                   : probe.sSampleRate + " Hz, " + probe.sChannels + " channels");
  EXPECT_EQ(Field(r, "window"), std::string(c.pWindow) + " " + probe.sWidth + "x" + probe.sHeight);

  const std::string renderer = Field(r, "renderer");
  // The message itself serves as the key; what follows its colon is the reason. It must be there
  // exactly when the case expects the renderer to fail.
  const std::string failed = Field(r, "no renderer is available");
  EXPECT_EQ(failed.empty(), !c.bRendererFails) << failed;
  // Decides which source of the play rate is expected below. In OpenGLWithoutItsDriver the
  // renderer line still names the OpenGL renderer, but the failure message makes this true, so the
  // rate must come from the displayed frames.
  const bool noRenderer = renderer.rfind("none available", 0) == 0 || !failed.empty();
  if (c.pRenderer != nullptr) {
    EXPECT_EQ(renderer, c.pRenderer);
  } else {
    EXPECT_TRUE(renderer == "OpenGL Renderer" || noRenderer) << renderer;
  }

  // Frames late on the clock may be dropped, but every shown one carries its own time, in order,
  // and the last frame is always shown.
  const std::vector<TFrameLine> frames = FrameLines(r);
  ASSERT_FALSE(frames.empty());
  // At least half must be shown: 30 of 60. This keeps a run that drops nearly everything from
  // passing on its last frame alone.
  EXPECT_GE(frames.size(), probe.FrameMs.size() / 2);
  EXPECT_EQ(std::to_string(frames.size()), Field(r, "frames displayed"));
  for (size_t i = 0; i < frames.size(); ++i) {
    // Stops the test before the index is used as a subscript into the probed times.
    ASSERT_LT(frames[i].ui32Index, probe.FrameMs.size());
    EXPECT_EQ(frames[i].ui64Ms, probe.FrameMs[frames[i].ui32Index]) << "frame " << frames[i].ui32Index;
    if (i > 0) {
      // Strictly greater, so a frame shown twice fails as well as one out of order.
      EXPECT_GT(frames[i].ui32Index, frames[i - 1].ui32Index);
    }
  }
  EXPECT_EQ(frames.back().ui32Index, probe.FrameMs.size() - 1);

  const std::string playRate = Field(r, "play rate");
  const double fps = Leading(playRate);
  const double wallMs = Leading(Field(r, "wall time"));
  // A 2000 ms recording at speed 2 should take 1000 ms, and the bounds below accept between 800
  // and 1500 ms. For 30 fps the expected rate is then 60, accepted between 30 and 90.
  const double playMs = probe.dDurationMs / c.dSpeed;
  std::printf("%s: %s, wall time %.0f ms for %.0f ms\n", c.pName, playRate.c_str(), wallMs, playMs);
  EXPECT_NE(playRate.find(noRenderer ? "measured from the displayed frames" : "measured by the renderer"),
            std::string::npos)
      << playRate;
  EXPECT_GT(fps, probe.dFps * c.dSpeed * 0.5);
  EXPECT_LT(fps, probe.dFps * c.dSpeed * 1.5);
  EXPECT_GT(wallMs, playMs * 0.8);
  EXPECT_LT(wallMs, playMs * 1.5);
}

// A null renderer is for cases where OpenGL may or may not be available on the machine; the named
// ones must match to the letter. The values are positional, so a new field belongs at the end of
// TPlayCase with a default.
const TPlayCase kPlayCases[] = {
    {"DefaultWithDisplay", "basic.mp4", "", true, "visible X11 window", nullptr, 1.0},
    {"DefaultWithoutDisplay", "basic.mp4", "", false, "hidden in-memory window", nullptr, 1.0},
    {"GdiWithDisplay", "basic.mp4", "--renderer gdi", true, "visible X11 window", "GDI Renderer", 1.0},
    {"GdiWithoutDisplay", "basic.mp4", "--renderer gdi", false, "hidden in-memory window", "GDI Renderer", 1.0},
    {"DrawDibHiddenWithDisplay", "basic.mp4", "--hidden --renderer drawdib", true, "hidden in-memory window",
     "DrawDib Renderer", 1.0},
    {"OpenGLHiddenWithDisplay", "basic.mp4", "--renderer opengl --hidden", true, "hidden in-memory window", nullptr,
     1.0},
    {"GdiDoubleSpeed", "basic.mp4", "--renderer gdi --speed 2", false, "hidden in-memory window", "GDI Renderer",
     2.0},
    {"OpenGLWithoutItsDriver", "basic.mp4", "", false, "hidden in-memory window", "OpenGL Renderer", 1.0,
     "LIBGL_DRIVERS_PATH=/nonexistent", true},
    {"VideoOnly25Fps", "video_only.mp4", "--renderer drawdib", false, "hidden in-memory window", "DrawDib Renderer",
     1.0},
};

// The case's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Recordings, QelDemoPlays, testing::ValuesIn(kPlayCases),
                         [](const testing::TestParamInfo<TPlayCase>& i) { return std::string(i.param.pName); });

// ---- sound only

TEST(QelDemo, PlaysARecordingWithoutVideoForItsLength) {
  const std::string file = qeltest::FixturePath("audio_only.mp4");
  const TProbe probe = Probe(file);
  const TDemoRun r = RunDemo("'" + file + "'", false);
  ASSERT_EQ(r.iStatus, 0) << r.sOut << r.sErr;
  EXPECT_EQ(Field(r, "video"), "none");
  EXPECT_EQ(Field(r, "audio"), probe.sSampleRate + " Hz, " + probe.sChannels + " channels");
  EXPECT_TRUE(FrameLines(r).empty());
  // Only a lower bound: it shows that the demo waits for the sound to play out instead of leaving
  // at once for want of frames. A missing line reads as 0 and fails too.
  EXPECT_GT(Leading(Field(r, "wall time")), probe.dDurationMs * 0.9);
}

// ---- objects and edits

TEST(QelDemo, PlacesObjectsAndAppliesEditsInOrderBeforeThePlay) {
  const std::string folder = qeltest::FixturePath("");
  qeltest::TempDir dir;
  const std::string state = dir.File("edited.state");
  // The options are applied from left to right, and both ends of a range are included: --delete
  // 2:4 takes 3 frames from 69, and --repeat 0:3 adds 4 to the remaining 66. The state file is
  // used twice, so the save has to stand before the restore.
  const TDemoRun r = RunDemo("'" + folder + "/basic.mp4' --image '" + folder + "/picture.bmp' --audio-track '" +
                                 folder + "/tone.wav' --freeze 3:10 --save-state '" + state +
                                 "' --delete 2:4 --repeat 0:3 --restore-state '" + state + "' --crop 1:40",
                             false);
  ASSERT_EQ(r.iStatus, 0) << r.sOut << r.sErr;
  EXPECT_EQ(Field(r, "image object 1"), folder + "/picture.bmp over every frame");
  EXPECT_EQ(Field(r, "audio-track object 2"), "mixed from the first frame");
  // 60 frames: a freeze of 10 adds 9, the restore brings back the state saved after it, the crop keeps 40.
  const char* const expected[][2] = {{"freeze", "now 69 frames"},       {"save-state", "now 69 frames"},
                                     {"delete", "now 66 frames"},       {"repeat", "now 70 frames"},
                                     {"restore-state", "now 69 frames"}, {"crop", "now 40 frames"}};
  // rfind from position 0 tests for a prefix, so the demo may print more after the frame count.
  for (const auto& e : expected) EXPECT_EQ(Field(r, e[0]).rfind(e[1], 0), 0u) << e[0] << ": " << Field(r, e[0]);
  EXPECT_EQ(Field(r, "video").rfind("40 frames", 0), 0u) << Field(r, "video");
  const std::vector<TFrameLine> frames = FrameLines(r);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().ui32Index, 39u);
  EXPECT_TRUE(std::filesystem::exists(state));
}

// Three separate runs each start from the same fixture: an unedited save, an edited export at
// another size and an unedited GIF export. Their files stay in one temporary folder until ffprobe
// has counted the frames and ffmpeg has decoded them all.
TEST(QelDemo, SavesAndExportsTheEditedMovieThroughTheEditorFacade) {
  const std::string folder = qeltest::FixturePath("");
  qeltest::TempDir dir;
  const std::string copy = dir.File("copy.mp4"), recoded = dir.File("recoded.mp4"), gif = dir.File("out.gif");
  // Untouched: the samples are copied; after a delete the movie is re-encoded, letterboxed at 640x360.
  const TDemoRun a = RunDemo("'" + folder + "/basic.mp4' --save-as '" + copy + "'", false);
  ASSERT_EQ(a.iStatus, 0) << a.sOut << a.sErr;
  EXPECT_EQ(Field(a, "save as " + copy), "written (samples copied)");
  const TDemoRun b = RunDemo("'" + folder + "/basic.mp4' --delete 40:45 --export '" + recoded + "' --size 640x360", false);
  ASSERT_EQ(b.iStatus, 0) << b.sOut << b.sErr;
  EXPECT_EQ(Field(b, "export " + recoded + " at 640x360"), "written");
  // Progress lines start with the bare "export: ", while the result line has the path and size
  // before its colon, so the prefix tells them apart.
  std::vector<std::string> progress;
  for (const std::string& l : b.Lines)
    if (l.rfind("export: ", 0) == 0) progress.push_back(l.substr(8));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "100%");
  const TDemoRun c = RunDemo("'" + folder + "/basic.mp4' --export '" + gif + "'", false);
  ASSERT_EQ(c.iStatus, 0) << c.sOut << c.sErr;
  struct TOut {
    std::string path, size;
    int frames;
  };
  // The sizes are written as ffprobe's csv output joins them. Deleting 40 to 45 takes 6 of 60
  // frames and leaves 54; the GIF holds 20 pictures for the same 60 frames.
  for (const TOut& o : {TOut{copy, "320,240", 60}, TOut{recoded, "640,360", 54}, TOut{gif, "320,240", 20}}) {
    std::string probe;
    ASSERT_EQ(qeltest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=width,height,nb_read_frames -of csv=p=0 '" + o.path + "'",
                                  &probe),
              0)
        << o.path;
    // Cuts the trailing newline before the comparison. For empty output find_last_not_of returns
    // npos, and npos + 1 is 0, so the result is an empty string and a plain mismatch.
    EXPECT_EQ(probe.substr(0, probe.find_last_not_of("\n") + 1), o.size + "," + std::to_string(o.frames)) << o.path;
    // Decodes the file to the end and discards the result; -xerror turns a decoding error into a
    // non-zero status.
    EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -xerror -i '" + o.path + "' -f null - 2>&1"), 0) << o.path;
  }
}

TEST(QelDemo, ChangesTheSpeedOfARangeAndPrintsTheNewFrameTable) {
  const std::string folder = qeltest::FixturePath("");
  // Ten frames slowed to twice their length with a blended picture after each but the last: 60 + 9.
  const TDemoRun r = RunDemo("'" + folder + "/basic.mp4' --change-speed 10 19 2 --interpolate blend", false);
  ASSERT_EQ(r.iStatus, 0) << r.sOut << r.sErr;
  EXPECT_EQ(Field(r, "change-speed").rfind("now 69 frames", 0), 0u) << Field(r, "change-speed");
  size_t made = 0, table = 0;
  for (const std::string& l : r.Lines) {
    // The table has one line for each frame of the new movie, made pictures included, so the 9 are
    // counted within the 69 and not on top of them.
    if (l.rfind("new frame ", 0) != 0) continue;
    ++table;
    if (l.find("made picture") != std::string::npos) ++made;
  }
  EXPECT_EQ(table, 69u);
  EXPECT_EQ(made, 9u);
  const std::vector<TFrameLine> frames = FrameLines(r);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().ui32Index, 68u);
}

// ---- refusals

struct TRefusalCase {
  const char* pName;
  const char* pArguments;  // "@" stands for the fixtures folder
  int iStatus;
  const char* pMessage;  // expected in stderr
};

void PrintTo(const TRefusalCase& c, std::ostream* os) { *os << c.pName; }

class QelDemoRefuses : public testing::TestWithParam<TRefusalCase> {};

// Checks the exit status and the message, and also that playing never began: neither a frame line
// nor a "wall time" line may be printed.
TEST_P(QelDemoRefuses, WithAClearMessageAndNoPlayback) {
  const TRefusalCase& c = GetParam();
  std::string arguments = c.pArguments;
  const std::string folder = qeltest::FixturePath("");
  // Replaces each "@", since a case such as TwoRecordings names more than one fixture.
  for (size_t at; (at = arguments.find('@')) != std::string::npos;) arguments.replace(at, 1, folder);
  const TDemoRun r = RunDemo(arguments, false);
  EXPECT_EQ(r.iStatus, c.iStatus) << r.sOut << r.sErr;
  EXPECT_NE(r.sErr.find(c.pMessage), std::string::npos) << r.sErr;
  EXPECT_TRUE(FrameLines(r).empty());
  EXPECT_EQ(Field(r, "wall time"), "");
}

// Status 2 goes with a command line refused as written, 1 with one that reads well but fails when
// carried out. So "--crop 5" expects 2, while "--crop 40:5", two proper numbers in the wrong
// order, expects 1.
const TRefusalCase kRefusalCases[] = {
    {"MissingFile", "@/no-such-recording.mp4", 1, "cannot open the recording"},
    {"NotAnMp4", "@/tone.wav", 1, "cannot open the recording"},
    {"NoRecording", "", 2, "usage: qel-demo"},
    {"TwoRecordings", "@/basic.mp4 @/intra.mp4", 2, "more than one recording"},
    {"UnknownRenderer", "@/basic.mp4 --renderer d3d10", 2, "unknown renderer"},
    {"ExportOfAnotherKind", "@/basic.mp4 --export out.avi", 2, "writes a .mp4 or a .gif"},
    {"BadExportSize", "@/basic.mp4 --export out.mp4 --size 640", 2, "takes WIDTHxHEIGHT"},
    {"SpeedAboveRange", "@/basic.mp4 --speed 16.5", 2, "is not a factor"},
    {"SpeedNotANumber", "@/basic.mp4 --speed fast", 2, "is not a factor"},
    {"SpeedWithoutValue", "@/basic.mp4 --speed", 2, "incomplete option"},
    {"UnknownOption", "@/basic.mp4 --loop", 2, "unknown or incomplete option"},
    {"EditRangeNotTwoNumbers", "@/basic.mp4 --crop 5", 2, "takes two frame numbers"},
    {"EditRangeReversed", "@/basic.mp4 --crop 40:5", 1, "--crop 40:5 failed"},
    {"FreezePastTheEnd", "@/basic.mp4 --freeze 60:3", 1, "--freeze 60:3 failed"},
    {"RestoreMissingState", "@/basic.mp4 --restore-state @/no-such.state", 1, "--restore-state"},
    {"DeletePastTheEnd", "@/basic.mp4 --delete 60:70", 1, "--delete 60:70 failed"},
    {"AudioTrackNotMedia", "@/basic.mp4 --audio-track @/no-such.wav", 1, "cannot convert the sound"},
    {"SpeedChangeIncomplete", "@/basic.mp4 --change-speed 5 9", 2, "incomplete option"},
    {"SpeedChangeNotANumber", "@/basic.mp4 --change-speed 5 9 fast", 2, "takes FIRST LAST COEFFICIENT"},
    {"SpeedChangeUnknownInterpolation", "@/basic.mp4 --change-speed 5 9 2 --interpolate sharp", 2,
     "unknown interpolation"},
    {"SpeedChangeReversed", "@/basic.mp4 --change-speed 9 5 2", 1, "--change-speed"},
    {"SpeedChangeZeroCoefficient", "@/basic.mp4 --change-speed 5 9 0", 1, "--change-speed"},
};

// The suite takes its cases from the table, so a new refusal needs only a new row there.
INSTANTIATE_TEST_SUITE_P(CommandLines, QelDemoRefuses, testing::ValuesIn(kRefusalCases),
                         [](const testing::TestParamInfo<TRefusalCase>& i) { return std::string(i.param.pName); });

}  // namespace
