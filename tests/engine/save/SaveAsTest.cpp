// The player's save paths: the direct copy against ffmpeg's packets of the source, optimisation, the
// refusals that leave the disk untouched, and a full disk in a child process with a file-size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "editing/objects/QelMovieObject.h"
#include "tests/export/driver/ExportTestUtil.h"
#include "tests/export/mux/BoxDump.h"

using namespace exporttest;

namespace {

// Tests the ways the player writes a movie: direct copy, re-encoding, multi-movie export and index
// optimisation. Successful saves are read back with ffmpeg's tools or a box parser and compared
// with the source or with the player's frame maps. Refused calls run in a temporary folder whose
// two files and listing must stay the same. Failing writes are produced in a child process, since
// a file-size limit would otherwise hold for the whole test program. The child runs this same
// binary again and reports through its exit code.
std::string CopyOf(const qeltest::TempDir& dir, const std::string& fixture, const std::string& name) {
  const auto b = qeltest::ReadWholeFile(qeltest::FixturePath(fixture));
  const std::string path = dir.File(name);
  EXPECT_TRUE(qeltest::WriteWholeFile(path, b.data(), b.size()));
  return path;
}

// The edit runs on the opened player before the save and must return true. It may only change
// which frames are kept, since an edit that needs re-encoding stops the test.
struct TCopyCase {
  const char* name;
  const char* fixture;
  std::function<bool(TQelPlayerBase&)> edit;
};
void PrintTo(const TCopyCase& c, std::ostream* os) { *os << c.name; }

class DirectCopy : public testing::TestWithParam<TCopyCase> {};

// The copy holds exactly the source's packets the maps keep, in map order, with the records' durations.
TEST_P(DirectCopy, HoldsTheSourcePacketsTheMapsKeep) {
  const TCopyCase& c = GetParam();
  qeltest::TempDir dir;
  TQelPlayerBase p;
  OpenFixture(p, c.fixture);
  ASSERT_TRUE(c.edit(p));
  // SaveAs picks copying or re-encoding by the state of the movie. Only a copy can hold the
  // source's packets, so the comparison below depends on this.
  ASSERT_FALSE(p.IsRecodingRequiredForSaveAs());
  const std::string out = dir.File("copy.mp4");
  ASSERT_TRUE(p.SaveAs(Utf8ToUtf16(out).c_str()));
  std::string why;
  ASSERT_TRUE(PassesFfmpeg(out, &why)) << why;

  // Raw packets of both files by the same command, edit lists ignored.
  const std::string src = qeltest::FixturePath(c.fixture);
  // With edit lists applied, the demuxer may leave out packets or shift times, and the packet
  // numbers would no longer line up with the maps' indexes.
  const auto srcPackets = Packets(src, "-ignore_editlist 1"), outPackets = Packets(out, "-ignore_editlist 1");
  for (const char* kind : {"video", "audio"}) {
    SCOPED_TRACE(kind);
    const bool video = std::string(kind) == "video";
    const std::vector<int> srcStreams = StreamsOf(src, kind), outStreams = StreamsOf(out, kind);
    // The maps are read after the edit, so this is the number of packets the copy should hold, not
    // the number in the source.
    const size_t records = video ? p.VideoFrames.size() : p.AudioFrames.size();
    // A kind that the source lacks, or of which no record is left, must not appear in the copy
    // even as an empty track.
    if (srcStreams.empty() || records == 0) {
      EXPECT_TRUE(outStreams.empty());
      continue;
    }
    ASSERT_EQ(outStreams.size(), 1u);
    std::vector<TPacket> s, o;
    // Both lists are cut down to one stream, because a record's index counts packets within its
    // own track.
    for (const TPacket& k : srcPackets)
      if (k.stream == srcStreams[0]) s.push_back(k);
    for (const TPacket& k : outPackets)
      if (k.stream == outStreams[0]) o.push_back(k);
    ASSERT_EQ(o.size(), records);
    // The records' durations: each packet's decode time is the sum of the durations before it (ffmpeg
    // shows a duration of 0, which hidden pictures have, as one frame), and the last one's its own.
    std::vector<std::pair<int64_t, int64_t>> dtsDuration;
    // Each line reads "dts,duration". The first stoll stops at the comma, and lines without one
    // are skipped.
    std::istringstream in(Shell("ffprobe -v error -ignore_editlist 1 -select_streams " + std::to_string(outStreams[0]) +
                                " -show_entries packet=dts,duration -of csv=p=0 " + Q(out)));
    for (std::string line; std::getline(in, line);)
      if (line.find(',') != std::string::npos)
        dtsDuration.emplace_back(std::stoll(line), std::stoll(line.substr(line.find(',') + 1)));
    ASSERT_EQ(dtsDuration.size(), records);
    uint64_t sum = 0;
    for (size_t i = 0; i < records; ++i) {
      // Indexes count from 1: a record with index 1 stands for s[0].
      const uint32_t index = video ? p.VideoFrames[i].index : p.AudioFrames[i].index;
      const uint64_t duration = video ? p.VideoFrames[i].duration : p.AudioFrames[i].duration;
      ASSERT_LE(index, s.size());
      EXPECT_EQ(o[i], s[index - 1]) << "record " << i;
      // With durations of 100, 100 and 50 the packets must start at 0, 100 and 200. After a
      // deletion the times therefore close up and leave no gap where the frames were.
      EXPECT_EQ(uint64_t(dtsDuration[i].first), sum) << "record " << i;
      if (i + 1 == records) {
        EXPECT_EQ(uint64_t(dtsDuration[i].second), duration);
      }
      sum += duration;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Save, DirectCopy,
    testing::Values(TCopyCase{"Untouched", "basic.mp4", [](TQelPlayerBase&) { return true; }},
                    TCopyCase{"VideoAsTrackTwo", "video_second.mp4", [](TQelPlayerBase&) { return true; }},
                    TCopyCase{"VideoOnly", "video_only.mp4", [](TQelPlayerBase&) { return true; }},
                    TCopyCase{"AudioOnly", "audio_only.mp4", [](TQelPlayerBase&) { return true; }},
                    TCopyCase{"CropFromANonKeyFrame", "noise.mp4",
                              [](TQelPlayerBase& p) { return p.Crop(UINT64_MAX, UINT64_MAX, 7, 50); }},
                    TCopyCase{"MiddleDelete", "noise.mp4", [](TQelPlayerBase& p) { return p.DeleteFrames(20, 29); }}),
    [](const testing::TestParamInfo<TCopyCase>& i) { return std::string(i.param.name); });

// An edit that changes pictures makes SaveAs re-encode at the movie's size with the encoder options.
TEST(SaveAs, AfterAnImageIsPlacedTheMovieIsReencodedAtItsSize) {
  qeltest::TempDir dir;
  TQelPlayerBase p;
  OpenFixture(p, "basic.mp4");
  TQelMovieObject o;
  o.ObjectType = TQelMovieObjectType_Image;
  o.ui32FirstFrame = 0;
  const std::u16string bmp = qeltest::FixturePathW("picture.bmp");
  std::copy(bmp.begin(), bmp.end(), o.Image.wcFinalFileName);
  ASSERT_TRUE(p.InsertImage(&o));
  // Checked before saving, so that a wrong choice of path shows here and not as a puzzling stream
  // property later.
  ASSERT_TRUE(p.IsRecodingRequiredForSaveAs());
  // The re-encode takes its format and rate from these options, so they are set before SaveAs. At
  // 30 frames a second the two-second recording gives the 60 frames expected below.
  Mp4Options(p, 30);
  const std::string out = dir.File("recoded.mp4");
  ASSERT_TRUE(p.SaveAs(Utf8ToUtf16(out).c_str()));
  auto v = Stream(out, "v");
  EXPECT_EQ(v["width"], "320");
  EXPECT_EQ(v["height"], "240");
  EXPECT_EQ(v["nb_read_frames"], "60");
  EXPECT_EQ(Stream(out, "a")["codec_name"], "aac");
}

// Optimising puts moov before mdat and keeps every packet with its times, also in place.
TEST(OptimizeMovie, PutsTheIndexFirstAndKeepsEveryPacketWithItsTimes) {
  qeltest::TempDir dir;
  const std::string src = qeltest::FixturePath("basic.mp4");
  muxtest::TBoxFile before(src);
  ASSERT_TRUE(before.Ok());
  // If the index already came first, a plain copy would pass the order check.
  ASSERT_EQ(before.Top().back().type, "moov") << "the fixture has its index last";
  const std::string out = dir.File("optimized.mp4");
  ASSERT_TRUE(TQelPlayerBase::OptimizeMovie(Utf8ToUtf16(src).c_str(), Utf8ToUtf16(out).c_str()));
  muxtest::TBoxFile after(out);
  ASSERT_TRUE(after.Ok()) << after.Error();
  std::vector<std::string> top;
  for (const auto& b : after.Top()) top.push_back(b.type);
  // Only the order of the two matters; other boxes may stand before or between them.
  const auto moov = std::find(top.begin(), top.end(), "moov"), mdat = std::find(top.begin(), top.end(), "mdat");
  ASSERT_NE(moov, top.end());
  ASSERT_NE(mdat, top.end());
  EXPECT_LT(moov - top.begin(), mdat - top.begin());
  // The first pass sees the times as a player does, with the edit list applied, and the second the
  // packets as stored. A lost or changed edit list would show only in the first.
  for (const char* extra : {"", "-ignore_editlist 1"}) {
    const auto a = Packets(src, extra), b = Packets(out, extra);
    ASSERT_EQ(a.size(), b.size()) << extra;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(b[i], a[i]) << extra << " packet " << i;
      EXPECT_EQ(b[i].dts, a[i].dts) << extra << " packet " << i;
      EXPECT_EQ(b[i].pts, a[i].pts) << extra << " packet " << i;
      EXPECT_EQ(b[i].duration, a[i].duration) << extra << " packet " << i;
    }
  }
  // In place: the file becomes its optimised form.
  const std::string inPlace = CopyOf(dir, "basic.mp4", "inplace.mp4");
  ASSERT_TRUE(TQelPlayerBase::OptimizeMovie(Utf8ToUtf16(inPlace).c_str(), Utf8ToUtf16(inPlace).c_str()));
  // Equal digests mean that reading and writing the same path gives the same bytes as writing to a
  // separate file.
  EXPECT_EQ(Md5(inPlace), Md5(out));
}

// Refused calls: false, a log line, and nothing on disk changed.
struct TRefusal {
  // The call returns what the refused operation returned, so true means it was wrongly accepted.
  // It is given the source's path and the path of a file that already exists.
  const char* name;
  std::function<bool(TQelPlayerBase&, const std::string& src, const std::string& out)> call;
};
void PrintTo(const TRefusal& c, std::ostream* os) { *os << c.name; }

class Refused : public testing::TestWithParam<TRefusal> {};

TEST_P(Refused, LeavesTheDiskUntouched) {
  const TRefusal& c = GetParam();
  qeltest::TempDir dir;
  // The source is a copy inside the temporary folder, so the cases that save over it cannot harm
  // the fixture and the listing covers it too.
  const std::string src = CopyOf(dir, "basic.mp4", "source.mp4");
  const std::string md5 = Md5(src);
  // An earlier file at the destination, which a refusal must not touch.
  const std::string out = dir.File("existing.mp4");
  ASSERT_TRUE(qeltest::WriteWholeFile(out, "keep", 4));
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(Utf8ToUtf16(src).c_str()));
  p.SetRenderer(TVideoRenderer_D3D9);
  // These options are valid, so a case fails only for the one thing it gets wrong; cases about
  // options replace them inside their call.
  Mp4Options(p, 30);
  EXPECT_FALSE(c.call(p, src, out));
  EXPECT_EQ(Md5(src), md5) << "the source";
  const auto kept = qeltest::ReadWholeFile(out);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep") << "the destination";
  // The exact listing also catches a temporary or partly written file left behind under another
  // name.
  const std::string listing = Shell("ls -A " + Q(dir.Path()));
  EXPECT_EQ(listing, "existing.mp4\nsource.mp4\n") << "nothing else was made";
}

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

INSTANTIATE_TEST_SUITE_P(
    Save, Refused,
    testing::Values(
        TRefusal{"SaveAsNullPath", [](TQelPlayerBase& p, auto&, auto&) { return p.SaveAs(nullptr); }},
        TRefusal{"SaveAsEmptyPath", [](TQelPlayerBase& p, auto&, auto&) { return p.SaveAs(u""); }},
        TRefusal{"SaveAsMissingFolder",
                 [](TQelPlayerBase& p, auto&, const std::string& out) {
                   // The folder existing.mp4.d was never made, so the path has no parent to write
                   // into, and the refusal must not create one.
                   return p.SaveAs(W(out + ".d/missing/out.mp4").c_str());
                 }},
        TRefusal{"SaveAsIntoAFolder",
                 [](TQelPlayerBase& p, const std::string& src, auto&) {
                   // Cutting the path at its last slash leaves the temporary folder itself as the
                   // destination.
                   return p.SaveAs(W(src.substr(0, src.rfind('/'))).c_str());
                 }},
        TRefusal{"SaveAsOverTheSource",
                 [](TQelPlayerBase& p, const std::string& src, auto&) { return p.SaveAs(W(src).c_str()); }},
        TRefusal{"SaveAsOverAnotherNameOfTheSource",
                 [](TQelPlayerBase& p, const std::string& src, auto&) {
                   // Another name of the same file.
                   return p.SaveAs(W(src.substr(0, src.rfind('/')) + "/./source.mp4").c_str());
                 }},
        TRefusal{"RecodeNullPath",
                 [](TQelPlayerBase& p, auto&, auto&) { return p.RecodeAndSaveAs(nullptr, 320, 240, nullptr, nullptr); }},
        TRefusal{"RecodeMissingFolder",
                 [](TQelPlayerBase& p, auto&, const std::string& out) {
                   return p.RecodeAndSaveAs(W(out + ".d/out.mp4").c_str(), 320, 240, nullptr, nullptr);
                 }},
        TRefusal{"RecodeOverTheSource",
                 [](TQelPlayerBase& p, const std::string& src, auto&) {
                   return p.RecodeAndSaveAs(W(src).c_str(), 320, 240, nullptr, nullptr);
                 }},
        TRefusal{"RecodeSizeZero",
                 [](TQelPlayerBase& p, auto&, const std::string& out) {
                   // The path and height would be accepted; only the width is wrong.
                   return p.RecodeAndSaveAs(W(out).c_str(), 0, 240, nullptr, nullptr);
                 }},
        TRefusal{"RecodeOddSizeForMP4",
                 [](TQelPlayerBase& p, auto&, const std::string& out) {
                   return p.RecodeAndSaveAs(W(out).c_str(), 321, 241, nullptr, nullptr);
                 }},
        TRefusal{"RecodeFrameRateZero",
                 [](TQelPlayerBase& p, auto&, const std::string& out) {
                   // Takes the place of the 30 frames a second set in the test body, so the rate
                   // is the only invalid value.
                   Mp4Options(p, 0);
                   return p.RecodeAndSaveAs(W(out).c_str(), 320, 240, nullptr, nullptr);
                 }},
        TRefusal{"RecodeQualityTen",
                 [](TQelPlayerBase& p, auto&, const std::string& out) {
                   Mp4Options(p, 30, 10);
                   return p.RecodeAndSaveAs(W(out).c_str(), 320, 240, nullptr, nullptr);
                 }},
        TRefusal{"RecodeUnknownFormat",
                 [](TQelPlayerBase& p, auto&, const std::string& out) {
                   p.SetEncoderOptions(TQelEncoderFormats::Unknown, nullptr, 0, 30, 0, 128, false);
                   return p.RecodeAndSaveAs(W(out).c_str(), 320, 240, nullptr, nullptr);
                 }},
        TRefusal{"GifFrameRateZero",
                 [](TQelPlayerBase& p, auto&, const std::string& out) {
                   p.SetEncoderOptions(TQelEncoderFormats::GIF, nullptr, 0, 0, 0, 128, false);
                   return p.RecodeAndSaveAs(W(out).c_str(), 160, 120, nullptr, nullptr);
                 }},
        TRefusal{"MultiAddWithoutStart",
                 [](TQelPlayerBase& p, auto&, auto&) { return p.MultiExportAddMovie(&p, nullptr, nullptr); }},
        TRefusal{"MultiFinishWithoutStart", [](TQelPlayerBase& p, auto&, auto&) { return p.MultiExportFinish(); }},
        TRefusal{"MultiStartDenominatorZero",
                 [](TQelPlayerBase& p, auto&, const std::string& out) {
                   return p.MultiExportStart(W(out).c_str(), 320, 240, 30, 0, nullptr, nullptr, nullptr);
                 }},
        TRefusal{"MultiStartQuotientZero",
                 [](TQelPlayerBase& p, auto&, const std::string& out) {
                   // The rate is 1/2, which is 0 in whole numbers, so it is refused although
                   // neither number is zero.
                   return p.MultiExportStart(W(out).c_str(), 320, 240, 1, 2, nullptr, nullptr, nullptr);
                 }},
        TRefusal{"MultiStartOverTheSource",
                 [](TQelPlayerBase& p, const std::string& src, auto&) {
                   const bool ok = p.MultiExportStart(W(src).c_str(), 320, 240, 30, 1, nullptr, nullptr, nullptr);
                   // Finish is called after the refused start and must fail as well, which shows
                   // that no half-open export was left behind. Success of either call makes the
                   // result true and fails the case.
                   return ok || p.MultiExportFinish();
                 }},
        TRefusal{"OptimizeNullPaths",
                 [](TQelPlayerBase&, const std::string& src, auto&) {
                   // The second call runs only if the first returned false, so a false result
                   // means that both null positions were refused.
                   return TQelPlayerBase::OptimizeMovie(nullptr, W(src).c_str()) ||
                          TQelPlayerBase::OptimizeMovie(W(src).c_str(), nullptr);
                 }},
        TRefusal{"OptimizeMissingSource",
                 [](TQelPlayerBase&, const std::string& src, const std::string& out) {
                   return TQelPlayerBase::OptimizeMovie(W(src + ".missing").c_str(), W(out).c_str());
                 }},
        TRefusal{"OptimizeANonMovie",
                 [](TQelPlayerBase&, auto&, const std::string& out) {
                   // This file holds the four bytes "keep" and is source and destination at once,
                   // so a failed in-place attempt must leave it as it was.
                   return TQelPlayerBase::OptimizeMovie(W(out).c_str(), W(out).c_str());
                 }}),
    [](const testing::TestParamInfo<TRefusal>& i) { return std::string(i.param.name); });

// ---- a full disk: each operation runs in a child whose file-size limit the output reaches

constexpr rlim_t kFileLimit = 48 * 1024;

// Runs the child test in a fresh copy of this program and returns its exit code, where 0 means
// that its expectations held. A child ended by a signal gives 128 plus the signal number, for
// example 139 for signal 11, so a crash never looks like success.
int RunChild(const std::string& mode, const std::string& folder) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Past the limit a write fails with EFBIG instead of the signal ending the process.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is 49152 bytes for each file the child writes, so the test needs outputs larger
    // than that. Setting the hard limit too keeps an ordinary process from raising it again.
    const rlimit r{kFileLimit, kFileLimit};
    setrlimit(RLIMIT_FSIZE, &r);
    setenv("QEL_FULL_DISK_MODE", mode.c_str(), 1);
    setenv("QEL_FULL_DISK_FOLDER", folder.c_str(), 1);
    // The ignored signal, the limit and the environment all survive exec. The filter must follow
    // any renaming of the child test: by default gtest counts a run that matches no test as
    // passed.
    execl("/proc/self/exe", "child", "--gtest_filter=SaveFullDisk.DISABLED_Child", "--gtest_also_run_disabled_tests",
          nullptr);
    // Reached only if exec failed. _exit leaves without running the exit handlers or flushing the
    // buffers copied from the parent, and 127 makes the parent's check fail.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SaveFullDisk, CopyReencodeAndOptimiseFailWhenAWriteFails) {
  for (const char* mode : {"copy", "recode", "optimize"}) {
    SCOPED_TRACE(mode);
    qeltest::TempDir dir;
    // An earlier optimised file stays as it was when the new one cannot be completed.
    ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("existing.mp4"), "keep", 4));
    EXPECT_EQ(RunChild(mode, dir.Path()), 0) << "the child saw the operation succeed or crashed";
    // The other two modes write to out.mp4, and what they leave behind is not checked here.
    if (std::string(mode) == "optimize") {
      const auto kept = qeltest::ReadWholeFile(dir.File("existing.mp4"));
      EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
      EXPECT_EQ(Shell("ls -A " + Q(dir.Path())), "existing.mp4\n") << "the temporary file is gone";
    }
  }
}

// Runs only in the child of the test above.
TEST(SaveFullDisk, DISABLED_Child) {
  // Both variables come from RunChild. Someone running the disabled tests directly has not set
  // them, and the asserts stop the test before a null pointer reaches std::string.
  const char* mode = std::getenv("QEL_FULL_DISK_MODE");
  const char* folder = std::getenv("QEL_FULL_DISK_FOLDER");
  ASSERT_NE(mode, nullptr);
  ASSERT_NE(folder, nullptr);
  const std::string m = mode, out = std::string(folder) + "/out.mp4";
  // Optimising is a static call on files, so it needs no open player. Its destination is the
  // parent's existing file, which the parent then checks.
  if (m == "optimize") {
    EXPECT_FALSE(TQelPlayerBase::OptimizeMovie(qeltest::FixturePathW("basic.mp4").c_str(),
                                               Utf8ToUtf16(std::string(folder) + "/existing.mp4").c_str()));
    return;
  }
  TQelPlayerBase p;
  OpenFixture(p, "basic.mp4");
  Mp4Options(p, 30);
  if (m == "copy") {
    // The movie is unedited, so SaveAs copies packets and does not encode; the other branch asks
    // for encoding outright. Each of the two write paths thus meets the limit.
    EXPECT_FALSE(p.SaveAs(Utf8ToUtf16(out).c_str()));
  } else {
    EXPECT_FALSE(p.RecodeAndSaveAs(Utf8ToUtf16(out).c_str(), 320, 240, nullptr, nullptr));
  }
}

}  // namespace
