// Speed change of a range of frames, checked against ffmpeg and sox doing the same to the same
// recording: kept pictures by frame hash, the stretched sound by length and pitch, in-between pictures
// by PSNR against the real frames they stand for, refused calls by the maps left as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "editing/interpolation/OpticalFlow.h"
#include "engine/QelPlayerBase.h"
#include "engine/playback/QelVideoCache.h"
#include "platform/wasapi/Wasapi.h"
#include "tests/platform/mf/H264TestSource.h"
#include "tests/engine/edits/EditTestUtil.h"
#include "tests/support/Fixtures.h"

namespace {

using edittest::Bytes;
using edittest::Correlation;
using edittest::EnginePcm;
using edittest::ToSamples;

// One sentinel serves several tests: no such marker, a record index outside the map, no stored
// record found yet, and, in the refused calls, a range end to be replaced by the visible frame
// count.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Samples per channel in one audio record. It is signed because positions in ffmpeg's decode are
// worked out by subtraction and may come out negative before they are checked.
constexpr long kAacFrame = 1024;
// The value expected in a record's effect field once the speed change has given it a new duration;
// the first frame of a dropping range keeps its old effect instead.
constexpr uint32_t kEffectChangeSpeed = 3;

// Built on first use and kept until the process ends, so the paths that Made remembers stay valid
// for all tests in the run.
qeltest::TempDir& Scratch() {
  static qeltest::TempDir dir;
  return dir;
}

// Runs an ffmpeg command that writes `name` into the scratch folder once per run.
const std::string& Made(const std::string& name, const std::string& args) {
  // The cache is keyed by name alone, so one name must go with one set of arguments. A failed
  // command is reported where it first runs, but its path is remembered too and the command is not
  // tried again.
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::string path = Scratch().File(name);
  const std::string cmd = "ffmpeg -v error -y " + args + " '" + path + "'";
  EXPECT_EQ(qeltest::RunCommand(cmd), 0) << cmd;
  return made[name] = path;
}

// 160x120 at 30 fps for 2 s, no sound, 3000 units per frame.
const std::string& NoSound90k() {
  // A 90000 timescale at 30 fps makes each frame exactly 3000 units, so expected durations are
  // whole numbers. Without B-frames, decoding order is also display order.
  return Made("nosound90k.mp4",
              "-f lavfi -i testsrc2=size=160x120:rate=30:duration=2 -c:v libx264 -bf 0 -g 10 "
              "-pix_fmt yuv420p -video_track_timescale 90000 -an");
}

// A still picture moving 2 px left per frame at 60 fps: 40 frames.
const char* kPanGraph =
    "testsrc2=size=320x120:rate=60:duration=1,format=yuv420p,trim=end_frame=1,"
    "loop=loop=39:size=1:start=0,setpts=N/60/TB,crop=160:120:x=2*n:y=0";
// The crop window stays inside the 320 px picture: at frame 39 it starts at x = 78 and ends at
// 238.
constexpr uint32_t kPanW = 160, kPanH = 120, kPan60Frames = 40;

// Every second frame of the pan, as a 30 fps recording.
const std::string& Pan30() {
  // Picture k here is picture 2k of the 60 fps pan, so the odd pan frames are the truth for what
  // interpolation must fill in. The low crf keeps coding loss small beside the interpolation error
  // being measured.
  return Made("pan30.mp4", std::string("-f lavfi -i \"") + kPanGraph +
                               ",select='not(mod(n\\,2))',setpts=N/30/TB\" -r 30 -c:v libx264 -bf 0 -g 10 -crf 8 "
                               "-pix_fmt yuv420p -video_track_timescale 90000 -an");
}

// Captures the command's raw standard output. A failed command does not stop the caller, so
// callers compare the size with what they need before they index into the bytes.
std::vector<uint8_t> Raw(const std::string& cmd) {
  std::string out;
  EXPECT_EQ(qeltest::RunCommand(cmd, &out), 0) << cmd;
  return std::vector<uint8_t>(out.begin(), out.end());
}

// 4:2:0 pictures take one and a half bytes per pixel: 160x120 gives 28800. The width is widened
// first so the product is computed in size_t.
size_t FrameBytes(uint32_t w, uint32_t h) { return size_t(w) * h * 3 / 2; }

std::u16string Folder(const qeltest::TempDir& d) { return Utf8ToUtf16(d.Path() + "/"); }

// Counts leftovers of the sound processing. The tests expect 0 after accepted and refused calls
// alike.
size_t WavTempFiles(const qeltest::TempDir& d) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(d.Path()))
    if (e.path().extension() == ".wavtemp") ++n;
  return n;
}

// ---- what the engine gives

struct TFrames {
  // The three vectors run in parallel: entry i of each describes the i-th picture delivered, not
  // the i-th record of the map.
  std::vector<uint32_t> visible;
  std::vector<std::vector<uint8_t>> i420;
  std::vector<std::string> hashes;
};

// Every frame a video cache started at the movie's first frame delivers, as I420.
TFrames TakeAll(TQelPlayerBase& p) {
  TFrames d;
  TQelVideoCache cache(&p, 0, kNone);
  std::vector<uint8_t> f(cache.GetFrameSize());
  const uint32_t w = uint32_t(p.DecodedFrameFormat.biWidth), h = uint32_t(std::abs(p.DecodedFrameFormat.biHeight));
  // Luma size and the size of one chroma plane, which has half the width and half the height.
  const size_t y = size_t(w) * h, c = y / 4;
  // A guard against a cache that never ends, not a measure.
  const ULONGLONG deadline = GetTickCount64() + 120000;
  while (GetTickCount64() < deadline) {
    uint64_t time = 0;
    uint32_t idx = 0;
    // A failed peek can mean that the cache has ended or that the next picture is not ready yet,
    // so the end is asked for separately and otherwise the loop waits a little.
    if (cache.PeekNextFrame(&time, &idx)) {
      EXPECT_TRUE(cache.GetNextFrame(f.data()));
      // The cache reports an index into VideoFrames, which also counts hidden records; it is
      // turned into the visible number so that callers can expect a plain 0, 1, 2 sequence.
      d.visible.push_back(idx < p.VideoFrames.size() ? p.VideoFrames[idx].visible_frame_index : kNone);
      d.hashes.push_back(qeltest::Md5OfYV12AsI420(f.data(), w, h));
      std::vector<uint8_t> out(y + 2 * c);
      std::memcpy(out.data(), f.data(), y);
      std::memcpy(out.data() + y, f.data() + y + c, c);  // U is the third plane
      std::memcpy(out.data() + y + c, f.data() + y, c);  // V the second
      d.i420.push_back(std::move(out));
    } else if (cache.IsEndOfFile()) {
      return d;
    } else {
      Sleep(1);
    }
  }
  ADD_FAILURE() << "the cache never ended";
  return d;
}

// Frequency of one channel of interleaved sound from its zero crossings.
double ToneHz(const std::vector<int16_t>& pcm, size_t channels, size_t from, size_t to, double rate) {
  // Between the first and last crossing lie crossings - 1 half periods, so measuring between those
  // two points keeps the partial periods at the ends out of the result. A 440 Hz tone at 44100
  // crosses about every 50 samples.
  size_t crossings = 0, first = 0, last = 0;
  for (size_t i = from + 1; i < to; ++i) {
    // The loop looks one sample back, hence the start at from + 1. Zero counts as positive, so a
    // sample that lands on zero does not add a crossing of its own.
    const int a = pcm[(i - 1) * channels], b = pcm[i * channels];
    if ((a < 0) != (b < 0)) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // Fewer than three crossings do not span a full period; the 0 returned then fails the comparison
  // with the expected pitch.
  if (crossings < 3) return 0;
  return double(crossings - 1) / 2.0 / (double(last - first) / rate);
}

int MaxDifference(const std::vector<int16_t>& a, size_t atA, const std::vector<int16_t>& b, size_t atB, size_t n) {
  // Offsets and count are in interleaved values, not samples per channel, and nothing is checked
  // against the vector sizes; callers must make sure both ranges exist.
  int worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(a[atA + i]) - int(b[atB + i])));
  return worst;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) se += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
  // Identical data would divide by zero. A finite 99 lets such a picture still take part in a
  // mean. For scale, a mean squared error of 100 gives about 28.1 dB.
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (se / double(n)));
}

void AddMarker(TQelPlayerBase& p, uint32_t id, uint32_t first, uint32_t len) {
  // Goes straight into the movie's object list. The first frame is a visible frame number, which
  // is why an edit in front of the marker has to move it.
  TQelMovieObject m;
  m.ObjectType = TQelMovieObjectType_Marker;
  m.ui32ObjectId = id;
  m.ui32FirstFrame = first;
  m.ui32LengthInFrames = len;
  p.MovieObjects.push_back(m);
}

uint32_t MarkerFirst(TQelPlayerBase& p, uint32_t id) {
  for (const TQelMovieObject& o : p.MovieObjects)
    if (o.ui32ObjectId == id) return o.ui32FirstFrame;
  return kNone;
}

class QuietAudio : public ::testing::Test {
 protected:
  // The audio settings are process-wide, so they are set before a test starts playback and put
  // back to the defaults afterwards; otherwise later tests would inherit the silent sink.
  void SetUp() override {
    TAudioDeviceSettings s;
    s.Sink = askNone;
    AudioDeviceConfigure(s);
  }
  void TearDown() override { AudioDeviceConfigure(TAudioDeviceSettings{}); }
};

// ---- dropping

TEST(SpeedDropping, SilentMovieHalvesAndDropsByTheRules) {
  qeltest::TempDir storage;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(Utf8ToUtf16(NoSound90k()).c_str()));
  p.SetTempFolder(Folder(storage).c_str());
  ASSERT_EQ(p.i32AudioTrackId, -1);
  ASSERT_EQ(p.ui32VideoTimeScale, 90000u);
  ASSERT_EQ(p.GetVideoFramesNumber(), 60u);
  AddMarker(p, 1, 5, 0);
  AddMarker(p, 2, 30, 0);
  AddMarker(p, 3, 45, 0);
  // Edits are asked for in visible frame numbers, but the checks below walk the records, so the
  // range start is translated before the edit changes the numbering.
  const uint32_t first = 20, rec0 = p.VisibleFrameIndexToRealFrameIndex(first);
  for (uint32_t k = 0; k < 10; ++k) ASSERT_EQ(p.VideoFrames[rec0 + k].duration, 3000u) << k;
  const auto before = p.VideoFrames;

  ASSERT_TRUE(p.ChangeFramesSpeed(first, first + 9, 0.5, false, 0.0, TOpticalFlowAlgorithms::SimplePixelsBlending,
                                  nullptr, nullptr));

  // Sum 15000 units, 4 new frames, step 1/3.
  const bool hidden[10] = {false, true, false, true, true, false, true, true, false, true};
  for (uint32_t k = 0; k < 10; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k) + " of the range");
    const TMP4VideoFrameInfo& r = p.VideoFrames[rec0 + k];
    // A dropped frame keeps its record, invisible and with no duration, so rec0 + k still names
    // the same source frame after the edit.
    if (hidden[k]) {
      EXPECT_EQ(r.visible_frame_index, QEL_FRAME_UI32_IS_INVISIBLE);
      EXPECT_EQ(r.duration, 0u);
    } else if (k == 0) {
      // The first frame is only scaled on its own, 3000 x 0.5, and does not get one of the even
      // 3750 steps.
      EXPECT_EQ(r.duration, 1500u);
      EXPECT_EQ(r.effect, before[rec0].effect);
    } else {
      EXPECT_EQ(r.duration, 3750u);
      EXPECT_EQ(r.effect, kEffectChangeSpeed);
    }
  }
  EXPECT_EQ(p.GetVideoFramesNumber(), 54u);
  EXPECT_EQ(TQelPlayerBase::SampleTimesFault(p.VideoFrames, p.AudioFrames), nullptr);
  // The range lasts 1500 + 3 x 3750 units; what follows is only moved.
  EXPECT_EQ(p.VideoFrames[rec0 + 10].time - p.VideoFrames[rec0].time, 12750u);
  for (size_t r = rec0 + 10; r < before.size(); ++r) {
    EXPECT_EQ(p.VideoFrames[r].duration, before[r].duration) << r;
    EXPECT_EQ(p.VideoFrames[r].effect, before[r].effect) << r;
  }
  // With no sound to stretch and no pictures to create, nothing went into temporary storage; the
  // sound and interpolation tests expect false here.
  EXPECT_TRUE(p.bCanUseDirectSaveAs);
  // Six frames went. The marker at 5 lies before the range and stays, while those at 30, just
  // behind the last frame 29, and at 45 each move back by six.
  EXPECT_EQ(MarkerFirst(p, 1), 5u);
  EXPECT_EQ(MarkerFirst(p, 2), 24u);
  EXPECT_EQ(MarkerFirst(p, 3), 39u);
  EXPECT_EQ(WavTempFiles(storage), 0u);
}

TEST(SpeedDropping, KeptPicturesAndRangeLengthMatchFfmpeg) {
  const std::string src = qeltest::FixturePath("basic.mp4");
  qeltest::TempDir storage;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(Utf8ToUtf16(src).c_str()));
  p.SetTempFolder(Folder(storage).c_str());
  const uint32_t first = 15, last = 44, n0 = p.GetVideoFramesNumber();
  ASSERT_EQ(n0, 60u);
  AddMarker(p, 1, 50, 3);
  const uint32_t rec0 = p.VisibleFrameIndexToRealFrameIndex(first), rec1 = p.VisibleFrameIndexToRealFrameIndex(last);
  ASSERT_TRUE(p.ChangeFramesSpeed(first, last, 0.5, false, 0.0, TOpticalFlowAlgorithms::SimplePixelsBlending, nullptr,
                                  nullptr));
  const uint32_t n = p.GetVideoFramesNumber(), dropped = n0 - n;
  std::cout << "[ dropping ] basic.mp4 x0.5 on " << first << ".." << last << ": " << dropped << " of 30 dropped\n";
  EXPECT_NEAR(double(dropped), 15.0, 1.0);
  EXPECT_EQ(MarkerFirst(p, 1), 50u - dropped);
  EXPECT_EQ(WavTempFiles(storage), 0u);

  // The source frames the map still shows, spread over the range without long gaps.
  std::vector<uint32_t> kept;
  // The record's source number counts from 1, so one is taken off to index ffmpeg's list of
  // hashes.
  for (const TMP4VideoFrameInfo& r : p.VideoFrames)
    if (r.visible_frame_index != QEL_FRAME_UI32_IS_INVISIBLE) kept.push_back(r.index - 1);
  ASSERT_EQ(kept.size(), n);
  // Visible numbers before the range are unchanged, so the kept frames of the range start at
  // position first and there are 30 - dropped of them. A gap of 3 means at most two dropped frames
  // in a row.
  for (size_t k = first; k + 1 < first + (30 - dropped); ++k) EXPECT_LE(kept[k + 1] - kept[k], 3u) << k;
  const std::vector<std::string> ref = qeltest::FrameMd5Reference(src);
  ASSERT_EQ(ref.size(), n0);
  std::vector<std::string> want;
  for (uint32_t s : kept) want.push_back(ref[s]);
  const TFrames got = TakeAll(p);
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  EXPECT_EQ(got.visible, order);
  EXPECT_EQ(got.hashes, want);

  // ffmpeg's length of the same range at half its duration: the time of the frame after it.
  const std::string out = Scratch().File("half_range.mkv");
  // end_frame is exclusive, so last + 2 lets through the 30 frames of the range and the one after
  // it. Timestamps start at 0, so the time of that 31st frame is the length of the halved range.
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -y -i '" + src + "' -an -vf \"trim=start_frame=" + std::to_string(first) +
                                    ":end_frame=" + std::to_string(last + 2) +
                                    ",setpts=0.5*(PTS-STARTPTS)\" -fps_mode passthrough -c:v ffv1 '" + out + "'"),
            0);
  std::string probe;
  ASSERT_EQ(qeltest::RunCommand("ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 '" + out + "'",
                                &probe),
            0);
  std::vector<double> pts;
  std::istringstream lines(probe);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) pts.push_back(std::stod(l));
  ASSERT_EQ(pts.size(), 31u);
  const double ffmpegSeconds = pts.back();
  // rec0 and rec1 were taken before the edit and still fit, because dropping inside the movie
  // hides records without removing them.
  const double engineSeconds = double(p.VideoFrames[rec1 + 1].time - p.VideoFrames[rec0].time) / p.ui32VideoTimeScale;
  std::cout << "[ dropping ] range lasts " << engineSeconds << " s, ffmpeg " << ffmpegSeconds << " s\n";
  EXPECT_NEAR(engineSeconds, ffmpegSeconds, 1.0 / 30.0);
}

// ---- the stretched sound

struct TAudioCase {
  const char* name;
  // Scales the length of the range. The sound is resampled, not time-stretched with its pitch
  // kept, so the tone is divided by it: 440 / 0.5 = 880 and 440 / 2 = 220.
  double coefficient;
  double hz;  // the 440 Hz tone after the change
};

// googletest finds this by the argument's type and prints the case name in failure messages in
// place of the raw bytes of the struct.
void PrintTo(const TAudioCase& c, std::ostream* os) { *os << c.name; }

class SpeedAudio : public ::testing::TestWithParam<TAudioCase> {};

TEST_P(SpeedAudio, LengthPitchAndUntouchedSoundAroundTheRange) {
  const TAudioCase& c = GetParam();
  const std::string src = qeltest::FixturePath("basic.mp4");
  constexpr size_t ch = 2;
  constexpr double rate = 44100;
  qeltest::TempDir storage;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(Utf8ToUtf16(src).c_str()));
  p.SetTempFolder(Folder(storage).c_str());
  ASSERT_EQ(p.ui8AudioChannels, ch);
  ASSERT_EQ(p.ui32AudioSamplingFrequency, uint32_t(rate));
  const std::vector<int16_t> eng0 = EnginePcm(p);
  const std::vector<int16_t> ffm = ToSamples(Raw("ffmpeg -v error -i '" + src + "' -vn -f s16le -ac 2 -ar 44100 -"));
  // The read-out holds every record's 1024 samples; ffmpeg drops the encoder's priming.
  const long lead = long(eng0.size() / ch) - long(ffm.size() / ch);
  std::cout << "[ audio    ] read-out " << eng0.size() / ch << " samples for " << p.AudioFrames.size()
            << " records, ffmpeg " << ffm.size() / ch << "\n";
  EXPECT_EQ(eng0.size() / ch, p.AudioFrames.size() * kAacFrame);

  const uint32_t first = 15, last = 44;
  const auto audioBefore = p.AudioFrames;
  // Taken before the edit, because the start of the frame behind the range moves with it.
  const uint64_t videoAfterBefore = p.VideoFrames[p.VisibleFrameIndexToRealFrameIndex(last + 1)].time;
  ASSERT_TRUE(p.ChangeFramesSpeed(first, last, c.coefficient, false, 0.0, TOpticalFlowAlgorithms::SimplePixelsBlending,
                                  nullptr, nullptr));
  EXPECT_EQ(WavTempFiles(storage), 0u);
  EXPECT_FALSE(p.bCanUseDirectSaveAs);
  // The stored records are the ones that name the temporary storage.
  size_t a0 = kNone, a1 = 0;
  for (size_t i = 0; i < p.AudioFrames.size(); ++i)
    if (p.AudioFrames[i].temp_storage_id != -1) a0 = std::min(a0, i), a1 = i + 1;
  ASSERT_NE(a0, size_t(kNone));
  // The edit replaces one run of records by another, so the old run is the new one minus the
  // growth of the list: if 88 stored records made a list of 100 grow to 144, they replaced 44.
  const size_t newCount = a1 - a0, oldCount = newCount + audioBefore.size() - p.AudioFrames.size();
  const size_t oldEnd = a0 + oldCount;
  std::cout << "[ audio    ] " << c.name << ": records " << a0 << ".." << oldEnd - 1 << " (" << oldCount << ") became "
            << newCount << "\n";

  // sox on ffmpeg's decode of the same records.
  const long s0 = long(a0 * kAacFrame) - lead, s1 = long(oldEnd * kAacFrame) - lead;
  ASSERT_GE(s0, 0);
  ASSERT_LE(size_t(s1) * ch, ffm.size());
  const std::string in = Scratch().File(std::string(c.name) + "_in.raw"), out = Scratch().File(std::string(c.name) + "_sox.raw");
  ASSERT_TRUE(qeltest::WriteWholeFile(in, ffm.data() + s0 * ch, size_t(s1 - s0) * ch * 2));
  // sox takes a speed factor where the engine takes a length factor, hence the reciprocal: 0.5
  // becomes speed 2. Its speed effect changes pitch and length together, as is expected of the
  // engine.
  ASSERT_EQ(qeltest::RunCommand("sox -t raw -r 44100 -e signed-integer -b 16 -c 2 '" + in + "' -t raw '" + out +
                                "' speed " + std::to_string(1.0 / c.coefficient)),
            0);
  const std::vector<int16_t> sox = ToSamples(qeltest::ReadWholeFile(out));
  const size_t soxLen = sox.size() / ch, engLen = newCount * kAacFrame;
  std::cout << "[ audio    ] " << c.name << ": " << engLen << " samples, sox " << soxLen << "\n";
  // The engine's sound comes in whole records of 1024 samples while sox may end anywhere, so up to
  // one record of difference is allowed.
  EXPECT_LE(std::abs(long(engLen) - long(soxLen)), kAacFrame);

  const std::vector<int16_t> eng1 = EnginePcm(p);
  ASSERT_EQ(eng1.size() / ch, p.AudioFrames.size() * kAacFrame);
  // Pitch in the middle of the new range, away from its seams.
  const size_t m0 = a0 * kAacFrame + 2 * kAacFrame, m1 = a1 * kAacFrame - 2 * kAacFrame;
  const double hz = ToneHz(eng1, ch, m0, m1, rate), soxHz = ToneHz(sox, ch, 2 * kAacFrame, soxLen - 2 * kAacFrame, rate);
  std::cout << "[ audio    ] " << c.name << ": tone " << hz << " Hz, sox " << soxHz << " Hz\n";
  EXPECT_NEAR(hz, c.hz, c.hz * 0.01);

  // Likeness to sox's result, at the best lag within one period of the tone.
  const size_t len = std::min(m1 - m0, soxLen - 4 * kAacFrame);
  // Encoding may shift the sound a little, and for a steady tone a search across one period either
  // way is enough to line it up: 44100 / 880 gives 51 samples, 44100 / 220 gives 201.
  const long period = long(rate / c.hz) + 1;
  // Below any possible correlation, so the check fails if no lag gives a usable window.
  double best = -2;
  for (long lag = -period; lag <= period; ++lag) {
    const long e0 = long(m0) + lag;
    // Both windows must lie wholly inside the read-out, because the correlation works on bare
    // pointers.
    if (e0 < 0 || size_t(e0) + len > eng1.size() / ch) continue;
    best = std::max(best, Correlation(sox.data() + 2 * kAacFrame * ch, eng1.data() + e0 * ch, len * ch));
  }
  std::cout << "[ audio    ] " << c.name << ": correlation with sox " << best << "\n";
  EXPECT_GE(best, 0.9);

  // Before the range the read-out is what it was, byte for byte.
  const size_t pre = a0 * kAacFrame * ch;
  EXPECT_TRUE(std::equal(eng1.begin(), eng1.begin() + long(pre), eng0.begin()));
  // After it, from its second AAC frame on: only the decoder's noise-substitution state differs.
  const size_t after1 = a1 * kAacFrame * ch, after0 = oldEnd * kAacFrame * ch;
  // Equal lengths behind the range show that oldEnd and a1 name the same file record before and
  // after the edit, which the comparisons below depend on.
  ASSERT_EQ(eng1.size() - after1, eng0.size() - after0);
  // Only printed here; the limit for this first frame is checked by the seam test that follows.
  const int seam = MaxDifference(eng0, after0, eng1, after1, kAacFrame * ch);
  const int rest = MaxDifference(eng0, after0 + kAacFrame * ch, eng1, after1 + kAacFrame * ch,
                                 eng1.size() - after1 - kAacFrame * ch);
  std::cout << "[ audio    ] " << c.name << ": after the range the first AAC frame differs by up to " << seam
            << ", the rest by up to " << rest << "\n";
  EXPECT_LE(rest, 32);

  // The sound after the range starts where the pictures after it start, as before the edit, within a frame.
  const uint32_t recAfter = p.VisibleFrameIndexToRealFrameIndex(first) + (last - first + 1);
  // Each track is converted to seconds with its own clock. The shift that existed before the edit
  // is the reference, not zero, because audio records do not begin exactly at picture boundaries.
  const double shiftBefore = double(audioBefore[oldEnd].time) / rate - double(videoAfterBefore) / p.ui32VideoTimeScale;
  const double shiftAfter =
      double(p.AudioFrames[a1].time) / rate - double(p.VideoFrames[recAfter].time) / p.ui32VideoTimeScale;
  const double videoSeconds = double(p.VideoFrames[recAfter].time - p.VideoFrames[recAfter - (last - first + 1)].time) /
                              p.ui32VideoTimeScale;
  std::cout << "[ audio    ] " << c.name << ": range video " << videoSeconds << " s, audio " << double(engLen) / rate
            << " s; sound after the range leads its pictures by " << shiftAfter * 1000 << " ms, was "
            << shiftBefore * 1000 << " ms\n";
  EXPECT_NEAR(shiftAfter, shiftBefore, 1.0 / 30.0);
}

const TAudioCase kAudioCases[] = {
    {"faster_x0_5", 0.5, 880.0},
    {"slower_x2", 2.0, 220.0},
};

// The case names become part of the test names, where googletest accepts only letters, digits and
// underscores; hence x0_5 and not x0.5.
INSTANTIATE_TEST_SUITE_P(Table, SpeedAudio, ::testing::ValuesIn(kAudioCases),
                         [](const ::testing::TestParamInfo<TAudioCase>& i) { return std::string(i.param.name); });

// The first file record after the stored sound must not be decoded with the overlap of the record decoded
// before the range (a click): the cache primes its decoder with the file's preceding sample at such a seam.
TEST(SpeedAudioSeam, SoundRightAfterTheRangeContinuesWithoutAClick) {
  qeltest::TempDir storage;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  p.SetTempFolder(Folder(storage).c_str());
  const std::vector<int16_t> eng0 = EnginePcm(p);
  const size_t records0 = p.AudioFrames.size();
  ASSERT_TRUE(p.ChangeFramesSpeed(15, 44, 2.0, false, 0.0, TOpticalFlowAlgorithms::SimplePixelsBlending, nullptr,
                                  nullptr));
  size_t a1 = 0;
  for (size_t i = 0; i < p.AudioFrames.size(); ++i)
    if (p.AudioFrames[i].temp_storage_id != -1) a1 = i + 1;
  // Removing the growth of the list from a1 gives the place the same file record had before the
  // edit.
  const size_t oldEnd = a1 - (p.AudioFrames.size() - records0);
  const std::vector<int16_t> eng1 = EnginePcm(p);
  // One whole record must follow the stored sound, as MaxDifference does not check its ranges.
  ASSERT_LE((a1 + 1) * kAacFrame * 2, eng1.size());
  EXPECT_LE(MaxDifference(eng0, oldEnd * kAacFrame * 2, eng1, a1 * kAacFrame * 2, kAacFrame * 2), 32);
}

// ---- in-between pictures

struct TInterpCase {
  const char* name;
  TOpticalFlowAlgorithms algorithm;
  // PSNR bounds in dB: measured (mean, worst) with about 1 dB of margin.
  double minMean, minWorst;
};

void PrintTo(const TInterpCase& c, std::ostream* os) { *os << c.name; }

class SpeedInterpolation : public ::testing::TestWithParam<TInterpCase> {};

struct TProgress {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  // Returning true lets the work go on; the cancelled case below uses a callback that returns
  // false.
  static bool Record(void* u, uint64_t done, uint64_t total) {
    static_cast<TProgress*>(u)->calls.push_back({done, total});
    return true;
  }
};

// PSNR of ffmpeg's motion-compensated frames against the real 60 fps frames, for comparison.
double FfmpegMinterpolatePsnr(const std::vector<uint8_t>& raw60) {
  // Worked out once for all algorithms; -1 marks it as not yet known. The figure is only printed
  // for comparison and no bound depends on it.
  static double known = -1;
  if (known >= 0) return known;
  const std::vector<uint8_t> mi =
      Raw("ffmpeg -v error -i '" + Pan30() + "' -vf minterpolate=fps=60:mi_mode=mci -pix_fmt yuv420p -f rawvideo -");
  const size_t fb = FrameBytes(kPanW, kPanH);
  double sum = 0;
  int count = 0;
  // Odd frames are the ones missing from the 30 fps input. The loop also stops where ffmpeg's
  // output ends, in case it delivers fewer frames than the pan has.
  for (size_t j = 1; j + 1 < kPan60Frames && (j + 1) * fb <= mi.size(); j += 2, ++count)
    sum += Psnr(mi.data() + j * fb, raw60.data() + j * fb, fb);
  return known = count ? sum / count : 0;
}

TEST_P(SpeedInterpolation, InsertedPicturesStandForTheMissingFrames) {
  const TInterpCase& c = GetParam();
  const size_t fb = FrameBytes(kPanW, kPanH);
  // The uncompressed 60 fps pan, the truth the inserted pictures are measured against.
  const std::vector<uint8_t> raw60 =
      Raw(std::string("ffmpeg -v error -f lavfi -i \"") + kPanGraph + "\" -pix_fmt yuv420p -f rawvideo -");
  ASSERT_EQ(raw60.size(), kPan60Frames * fb);
  const std::vector<uint8_t> dec30 = Raw("ffmpeg -v error -i '" + Pan30() + "' -pix_fmt yuv420p -f rawvideo -");
  const uint32_t n30 = kPan60Frames / 2;
  ASSERT_EQ(dec30.size(), n30 * fb);

  qeltest::TempDir storage;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(Utf8ToUtf16(Pan30()).c_str()));
  p.SetTempFolder(Folder(storage).c_str());
  ASSERT_EQ(p.GetVideoFramesNumber(), n30);
  TProgress progress;
  ASSERT_TRUE(p.ChangeFramesSpeed(0, n30 - 1, 2.0, true, 0.0, c.algorithm, TProgress::Record, &progress));
  EXPECT_EQ(WavTempFiles(storage), 0u);
  EXPECT_FALSE(p.bCanUseDirectSaveAs);
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.front(), (std::pair<uint64_t, uint64_t>{0, n30}));
  EXPECT_EQ(progress.calls.back(), (std::pair<uint64_t, uint64_t>{n30, n30}));

  // One picture after each frame but the last: frame and picture share the frame's doubled 6000 units.
  const uint32_t n = p.GetVideoFramesNumber();
  // Twenty frames have nineteen gaps between them, so 39 are shown.
  ASSERT_EQ(n, 2 * n30 - 1);
  for (uint32_t j = 0; j < n; ++j) {
    SCOPED_TRACE("frame " + std::to_string(j));
    const TMP4VideoFrameInfo& r = p.VideoFrames[p.VisibleFrameIndexToRealFrameIndex(j)];
    // The last frame has no successor to blend with and keeps its whole doubled duration. In total
    // 38 x 3000 + 6000 = 120000 units, twice the original 60000.
    EXPECT_EQ(r.duration, j + 1 == n ? 6000u : 3000u);
    EXPECT_EQ(r.effect, kEffectChangeSpeed);
    EXPECT_EQ(r.temp_storage_id != -1, j % 2 == 1);
  }
  EXPECT_EQ(TQelPlayerBase::SampleTimesFault(p.VideoFrames, p.AudioFrames), nullptr);

  const TFrames got = TakeAll(p);
  ASSERT_EQ(got.i420.size(), n);
  const std::vector<std::string> ref30 = qeltest::FrameMd5Reference(Pan30());
  double sum = 0, worst = 99;
  for (uint32_t j = 0; j < n; ++j) {
    SCOPED_TRACE("frame " + std::to_string(j));
    EXPECT_EQ(got.visible[j], j);
    if (j % 2 == 0) {
      // Even positions are the recording's own frames and must come through unchanged.
      EXPECT_EQ(got.hashes[j], ref30[j / 2]);
      continue;
    }
    // Inserted picture j lies halfway between recorded frames that are pan frames j - 1 and j + 1,
    // so it stands for pan frame j.
    const double psnr = Psnr(got.i420[j].data(), raw60.data() + j * fb, fb);
    sum += psnr;
    worst = std::min(worst, psnr);
    if (c.algorithm == TOpticalFlowAlgorithms::SimplePixelsBlending) {
      const uint8_t* a = dec30.data() + (j / 2) * fb;
      const uint8_t* b = a + fb;
      const double t = 0.5;
      size_t mismatches = 0;
      for (size_t i = 0; i < fb; ++i) {
        // The result is cut off, not rounded: 100 and 103 meet at 101.5 and give 101. The
        // comparison is exact, so the order of the floating-point steps matters as well.
        const uint8_t v = uint8_t((a[i] / 255.0 * (1.0 - t) + b[i] / 255.0 * t) * 255.0);
        mismatches += got.i420[j][i] != v;
      }
      EXPECT_EQ(mismatches, 0u);
    }
  }
  const double mean = sum / double(n30 - 1);
  std::cout << "[ interp   ] " << c.name << ": PSNR of inserted pictures against the real frames mean " << mean
            << " dB, worst " << worst << " dB; ffmpeg minterpolate mci mean " << FfmpegMinterpolatePsnr(raw60)
            << " dB\n";
  EXPECT_GE(mean, c.minMean);
  EXPECT_GE(worst, c.minWorst);
}

const TInterpCase kInterpCases[] = {
    // Measured: 22.4 / 21.8.
    {"blending", TOpticalFlowAlgorithms::SimplePixelsBlending, 21.4, 20.8},
    // Measured: 24.5 / 21.7.
    {"farneback", TOpticalFlowAlgorithms::Farneback, 23.5, 20.7},
    // Measured: 22.8 / 21.5.
    {"brox", TOpticalFlowAlgorithms::Brox, 21.8, 20.5},
};

INSTANTIATE_TEST_SUITE_P(Table, SpeedInterpolation, ::testing::ValuesIn(kInterpCases),
                         [](const ::testing::TestParamInfo<TInterpCase>& i) { return std::string(i.param.name); });

// ---- refused and failed calls

struct TBadCase {
  const char* name;
  bool noVideo;
  uint32_t first, last;  // kNone for last: the visible count
  double coefficient;
  bool interpolate;
  TOpticalFlowAlgorithms algorithm;
  bool cancel;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr auto kBlend = TOpticalFlowAlgorithms::SimplePixelsBlending;

// Rows differ in one bad thing each where possible. The visible count as the end is one past the
// last valid number. NaN has its own row because every ordered comparison with it is false, so a
// check for values up to zero would let it through.
const TBadCase kBadCases[] = {
    {"start_after_end", false, 20, 10, 0.5, false, kBlend, false},
    {"end_past_the_end", false, 10, kNone, 0.5, false, kBlend, false},
    {"coefficient_0", false, 10, 20, 0.0, false, kBlend, false},
    {"coefficient_minus_1", false, 10, 20, -1.0, false, kBlend, false},
    {"coefficient_nan", false, 10, 20, kNaN, false, kBlend, false},
    {"coefficient_inf", false, 10, 20, kInf, true, kBlend, false},
    {"unknown_algorithm", false, 10, 20, 2.0, true, TOpticalFlowAlgorithms(4), false},
    {"lucas_kanade", false, 10, 20, 2.0, true, TOpticalFlowAlgorithms::LucasKanade, false},
    {"cancelled", false, 10, 20, 2.0, true, kBlend, true},
    {"no_video", true, 0, 10, 0.5, false, kBlend, false},
};

struct TCancel {
  int calls = 0;
  // Agrees to the first call and refuses the second, so the cancellation comes after the work has
  // been reported as begun and the movie has to be put back.
  static bool Second(void* u, uint64_t, uint64_t) { return ++static_cast<TCancel*>(u)->calls != 2; }
};

void PrintTo(const TBadCase& c, std::ostream* o) { *o << c.name; }

class SpeedRefused : public QuietAudio, public ::testing::WithParamInterface<TBadCase> {};

struct TShown {
  // Atomic because the test polls the count while playback is still reporting frames.
  std::atomic<int> frames{0};
  static void Frame(void* u, uint32_t, uint64_t, uint64_t) { static_cast<TShown*>(u)->frames.fetch_add(1); }
};

TEST_P(SpeedRefused, ReturnsFalseAndLeavesTheMovieAsItWas) {
  const TBadCase& c = GetParam();
  qeltest::TempDir storage;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW(c.noVideo ? "audio_only.mp4" : "basic.mp4").c_str()));
  p.SetTempFolder(Folder(storage).c_str());
  AddMarker(p, 1, 5, 3);
  AddMarker(p, 2, 15, 3);
  AddMarker(p, 3, 40, 3);
  // Byte copies of the three lists, so a change to any field of any record or marker is noticed.
  const auto video = Bytes(p.VideoFrames), audio = Bytes(p.AudioFrames), objects = Bytes(p.MovieObjects);
  const uint32_t n = p.GetVideoFramesNumber();
  const uint64_t duration = p.GetDuration();
  const bool direct = p.bCanUseDirectSaveAs;
  TCancel cancel;
  EXPECT_FALSE(p.ChangeFramesSpeed(c.first, c.last == kNone ? n : c.last, c.coefficient, c.interpolate, 0.0,
                                   c.algorithm, c.cancel ? TCancel::Second : nullptr, &cancel));
  if (c.cancel) {
    EXPECT_GE(cancel.calls, 2);
  }
  EXPECT_TRUE(Bytes(p.VideoFrames) == video);
  EXPECT_TRUE(Bytes(p.AudioFrames) == audio);
  EXPECT_TRUE(Bytes(p.MovieObjects) == objects);
  EXPECT_EQ(p.GetVideoFramesNumber(), n);
  // A call that got past its checks recounts the duration from the (restored) records.
  EXPECT_TRUE(p.GetDuration() == duration || p.GetDuration() == p.GetMovieDurationFromSamples()) << p.GetDuration();
  EXPECT_EQ(p.bCanUseDirectSaveAs, direct);
  EXPECT_EQ(WavTempFiles(storage), 0u);
  // The checks below seek to a picture and wait for shown frames, which a movie without video
  // cannot satisfy.
  if (c.noVideo) return;

  // Still seeks and plays.
  ASSERT_TRUE(p.Seek(UINT64_MAX, 30));
  TShown shown;
  p.SetFrameDisplayedCallback(TShown::Frame, &shown);
  ASSERT_TRUE(p.Start());
  // A guard, not a measure.
  for (ULONGLONG t0 = GetTickCount64(); shown.frames.load() < 3 && GetTickCount64() - t0 < 10000;) Sleep(10);
  EXPECT_GE(shown.frames.load(), 3);
  EXPECT_TRUE(p.Stop());
  // shown is declared after the player and so is destroyed before it; the player must not be left
  // holding a pointer to it.
  p.SetFrameDisplayedCallback(nullptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, SpeedRefused, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<TBadCase>& i) { return std::string(i.param.name); });

// ---- the player's own state does not change the result

struct TSameCase {
  const char* name;
  uint32_t first, last;
  double coefficient;
  bool interpolate;
};

const TSameCase kSameCases[] = {
    {"dropping", 15, 44, 0.5, false},
    {"interpolating", 10, 20, 2.0, true},
};

void PrintTo(const TSameCase& c, std::ostream* o) { *o << c.name; }

class SpeedWhilePlaying : public QuietAudio, public ::testing::WithParamInterface<TSameCase> {};

TEST_P(SpeedWhilePlaying, PlayEndInsideTheRangeOrPlaybackGiveTheSameMaps) {
  const TSameCase& c = GetParam();
  enum { kPlain, kPlayEnd, kPlaying };
  // One result per mode, indexed by the enum. Every mode opens the movie afresh, and the plain run
  // is the one the others must equal.
  std::vector<uint8_t> video[3], audio[3];
  for (int mode : {kPlain, kPlayEnd, kPlaying}) {
    SCOPED_TRACE(mode == kPlain ? "plain" : mode == kPlayEnd ? "play end inside the range" : "during playback");
    qeltest::TempDir storage;
    TQelPlayerBase p;
    ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
    p.SetTempFolder(Folder(storage).c_str());
    if (mode == kPlayEnd) {
      const TMP4VideoFrameInfo& mid = p.VideoFrames[p.VisibleFrameIndexToRealFrameIndex((c.first + c.last) / 2)];
      // The play end is set in milliseconds while record times are in timescale units. The middle
      // of the range is frame 29 for the dropping case and 15 for the interpolating one.
      p.SetEndOfPlayPos(mid.time * 1000 / p.ui32VideoTimeScale);
    }
    if (mode == kPlaying) {
      // Playback begins at the first frame of the range, so the edit changes the very records
      // being played.
      ASSERT_TRUE(p.Seek(UINT64_MAX, c.first));
      ASSERT_TRUE(p.Start());
    }
    ASSERT_TRUE(p.ChangeFramesSpeed(c.first, c.last, c.coefficient, c.interpolate, 0.0, kBlend, nullptr, nullptr));
    // Holds in every mode, so a call made during playback leaves the player stopped.
    EXPECT_FALSE(p.IsPlaying());
    EXPECT_EQ(WavTempFiles(storage), 0u);
    video[mode] = Bytes(p.VideoFrames);
    audio[mode] = Bytes(p.AudioFrames);
  }
  EXPECT_TRUE(video[kPlayEnd] == video[kPlain]);
  EXPECT_TRUE(audio[kPlayEnd] == audio[kPlain]);
  EXPECT_TRUE(video[kPlaying] == video[kPlain]);
  EXPECT_TRUE(audio[kPlaying] == audio[kPlain]);
}

INSTANTIATE_TEST_SUITE_P(Table, SpeedWhilePlaying, ::testing::ValuesIn(kSameCases),
                         [](const ::testing::TestParamInfo<TSameCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A faster range that reaches the movie's end: what it hides there goes, so the end is a shown frame.
TEST(SpeedToTheEnd, DroppingUpToTheLastFrameKeepsTheMapsWhole) {
  // One movie with sound and one without, because the stretched sound also has to fit the end of
  // the maps.
  for (const char* fixture : {"basic.mp4", "video_only.mp4"}) {
    SCOPED_TRACE(fixture);
    qeltest::TempDir storage;
    TQelPlayerBase p;
    ASSERT_TRUE(p.Open(qeltest::FixturePathW(fixture).c_str()));
    p.SetTempFolder(Folder(storage).c_str());
    const uint32_t n = p.GetVideoFramesNumber();
    ASSERT_TRUE(p.ChangeFramesSpeed(n / 2, n - 1, 0.5, false, 0.0, TOpticalFlowAlgorithms::SimplePixelsBlending,
                                    nullptr, nullptr));
    EXPECT_TRUE(p.CheckSampleTimes());
    EXPECT_LT(p.GetVideoFramesNumber(), n);
    // A hidden record at the end would have no shown frame after it, so the list itself must end
    // with a visible one.
    EXPECT_NE(p.VideoFrames.back().visible_frame_index, QEL_FRAME_UI32_IS_INVISIBLE);
  }
}

}  // namespace

namespace {

TEST(SpeedWithoutFolder, IsRefusedWhenSoundOrPicturesWouldBeStored) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  const std::vector<TMP4VideoFrameInfo> video = p.VideoFrames;
  const std::vector<TMP4AudioFrameInfo> audio = p.AudioFrames;
  // No temporary folder was set. Interpolation is off, so here it is the slowed sound that would
  // need storing.
  EXPECT_FALSE(p.ChangeFramesSpeed(10, 19, 2.0, false, 0.0, TOpticalFlowAlgorithms::SimplePixelsBlending, nullptr,
                                   nullptr));
  // Equal sizes come first, because memcmp reads as many bytes as the copies hold and would run
  // past a shortened list.
  ASSERT_EQ(video.size(), p.VideoFrames.size());
  ASSERT_EQ(audio.size(), p.AudioFrames.size());
  EXPECT_EQ(0, std::memcmp(video.data(), p.VideoFrames.data(), video.size() * sizeof(TMP4VideoFrameInfo)));
  EXPECT_EQ(0, std::memcmp(audio.data(), p.AudioFrames.data(), audio.size() * sizeof(TMP4AudioFrameInfo)));
}

}  // namespace
