// Timeline edits checked against ffmpeg's own cut of the same recording: pictures by frame hash,
// sound by cross-correlation, maps and objects by the rules of each edit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "engine/playback/QelVideoCache.h"
#include "tests/platform/mf/H264TestSource.h"
#include "tests/engine/edits/EditTestUtil.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LogServerFixture.h"

namespace {

using edittest::Bytes;
using edittest::Correlation;
using edittest::ToSamples;

// Stands for "no frame given" in the Crop and FreezeFrame calls, and marks a delivered index
// outside VideoFrames. Read as a signed number it is -1, which is how the expected crop error line
// shows it.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kRate = 48000;
// Samples in one AAC frame, the unit for the seam margins, the lag search and the allowed offset
// below.
constexpr long kAacFrame = 1024;

enum class TSource { Gop30, Gop60, NoStss };

// The function-local static gives the whole run one directory, so recordings made for one test are
// found again by the next.
qeltest::TempDir& Scratch() {
  static qeltest::TempDir dir;
  return dir;
}

double Fps(TSource s) { return s == TSource::Gop60 ? 60.0 : 30.0; }

// GOP-10 pictures without B-frames and pink-noise bursts (0.1 s every 0.5 s), made once per run.
const std::string& SourcePath(TSource s) {
  // Remembers the finished path per source. NoStss has the same rate as Gop30 and so the same
  // gop30.mp4, which the exists check below keeps from being encoded twice.
  static std::map<TSource, std::string> made;
  auto it = made.find(s);
  if (it != made.end()) return it->second;
  const int fps = int(Fps(s));
  const std::string path = Scratch().File("gop" + std::to_string(fps) + ".mp4");
  if (!std::filesystem::exists(path)) {
    // Four seconds give 120 pictures at 30 fps and 240 at 60. The volume filter mutes wherever t
    // mod 0.5 is 0.1 or more, which leaves the bursts. With scene-cut detection off, key frames
    // stay exactly on multiples of 10, and the hidden-record counts in the edit table depend on
    // that.
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=" + std::to_string(fps) +
        ":duration=4 -f lavfi -i \"anoisesrc=d=4:c=pink:r=48000:a=0.5:seed=7,"
        "volume=enable='gte(mod(t\\,0.5)\\,0.1)':volume=0\" -c:v libx264 -preset veryfast -bf 0 -g 10 "
        "-sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k -ar 48000 -ac 1 -movflags +faststart '" +
        path + "'";
    EXPECT_EQ(qeltest::RunCommand(cmd), 0) << cmd;
  }
  if (s != TSource::NoStss) return made[s] = path;
  // The same recording with its sync-sample box renamed to 'free': key frames come from the slices.
  std::vector<uint8_t> bytes = qeltest::ReadWholeFile(path);
  const std::string out = Scratch().File("nostss.mp4");
  // faststart puts the index ahead of the media data, so the first match is met in the index. The
  // new tag is also four bytes long, so box sizes and sample offsets stay valid.
  const uint8_t tag[] = {'s', 't', 's', 's'};
  auto at = std::search(bytes.begin(), bytes.end(), tag, tag + 4);
  EXPECT_NE(at, bytes.end());
  if (at != bytes.end()) std::memcpy(&*at, "free", 4);
  EXPECT_TRUE(qeltest::WriteWholeFile(out, bytes.data(), bytes.size()));
  return made[s] = out;
}

// ---- the edits, applied to the player and described for ffmpeg

enum class TKind { Crop, CropMs, Delete, Freeze, FreezeSeconds, Repeat };

// Ranges include both ends and count in the frames left by the edits before this one, not in
// frames of the recording.
struct TOp {
  TKind kind;
  uint32_t a = 0, b = 0;  // frames; for freezes a = frame and b = the count it shows for
  double seconds = 0;
  uint64_t ms0 = 0, ms1 = 0;
};

TOp Crop(uint32_t a, uint32_t b) { return {TKind::Crop, a, b}; }
// The frames a..b are the ones the ms bounds name.
TOp CropMs(uint64_t ms0, uint64_t ms1, uint32_t a, uint32_t b) { return {TKind::CropMs, a, b, 0, ms0, ms1}; }
TOp Delete(uint32_t a, uint32_t b) { return {TKind::Delete, a, b}; }
TOp Freeze(uint32_t f, uint32_t n) { return {TKind::Freeze, f, n}; }
TOp FreezeSeconds(uint32_t f, double s, uint32_t n) { return {TKind::FreezeSeconds, f, n, s}; }
TOp Repeat(uint32_t a, uint32_t b) { return {TKind::Repeat, a, b}; }

bool Apply(TQelPlayerBase& p, const TOp& op) {
  switch (op.kind) {
    // UINT64_MAX in both ms bounds leaves the choice to the frame numbers; the CropMs case below
    // does the reverse with kNone.
    case TKind::Crop: return p.Crop(UINT64_MAX, UINT64_MAX, op.a, op.b);
    case TKind::CropMs: return p.Crop(op.ms0, op.ms1, kNone, kNone);
    case TKind::Delete: return p.DeleteFrames(op.a, op.b);
    case TKind::Freeze: return p.FreezeFrame(op.a, op.b);
    // The length comes from the seconds alone, since the count is kNone. The table's b must
    // therefore be the count they amount to: 1.5 s at 30 fps is 45.
    case TKind::FreezeSeconds: return p.FreezeFrame(op.a, op.seconds, kNone);
    case TKind::Repeat: return p.RepeatFrames(op.a, op.b);
  }
  return false;
}

// One output picture: the source frame it shows, and whether its sound is the silence of a freeze.
struct TSlot {
  uint32_t src;
  bool silent;
};

// A plain model of the edit, run beside the player so that lengths and sound can be predicted
// without asking it. Freeze(12, 3) on an untouched recording inserts two silent slots after 12, so
// source frame 13 moves to output 15.
void ApplyToSlots(const TOp& op, std::vector<TSlot>& s) {
  switch (op.kind) {
    case TKind::Crop:
    case TKind::CropMs: s = std::vector<TSlot>(s.begin() + op.a, s.begin() + op.b + 1); break;
    // The erase end is exclusive, hence the + 1: Delete(33, 56) takes out 24 slots.
    case TKind::Delete: s.erase(s.begin() + op.a, s.begin() + op.b + 1); break;
    case TKind::Freeze:
    // The frozen frame's own slot stays and keeps its sound, so b - 1 silent ones are added, none
    // at all for b = 1.
    case TKind::FreezeSeconds: s.insert(s.begin() + op.a + 1, op.b - 1, TSlot{s[op.a].src, true}); break;
    case TKind::Repeat: {
      // The range is copied out first because a vector must not be given its own elements as an
      // insert range.
      std::vector<TSlot> copy(s.begin() + op.a, s.begin() + op.b + 1);
      s.insert(s.begin() + op.b + 1, copy.begin(), copy.end());
      break;
    }
  }
}

// Builds one filter stage per edit, each reading the label the stage before it wrote, so frame
// numbers mean the same as in the player's chain of edits. The last stage writes [vout], the label
// ReferenceHashes maps. setpts=N restamps the frames one after another, closing the gaps and
// overlaps an edit leaves.
std::string VideoFilter(const std::vector<TOp>& ops) {
  std::ostringstream g;
  std::string in = "[0:v]";
  for (size_t i = 0; i < ops.size(); ++i) {
    const TOp& op = ops[i];
    const std::string out = i + 1 == ops.size() ? "[vout]" : "[v" + std::to_string(i) + "]";
    const std::string k = std::to_string(i);
    if (i) g << ";";
    g << in;
    switch (op.kind) {
      case TKind::Crop:
      // end_frame is exclusive, so Crop(40, 40) becomes 40 to 41 and keeps one picture. The
      // between() used for deletes includes both ends and needs no + 1.
      case TKind::CropMs: g << "trim=start_frame=" << op.a << ":end_frame=" << op.b + 1 << ",setpts=N"; break;
      case TKind::Delete: g << "select='not(between(n," << op.a << "," << op.b << "))',setpts=N"; break;
      case TKind::Freeze:
      case TKind::FreezeSeconds:
        // ffmpeg 5.1's loop repeats frame start-1 for a start above 0: loop only a stream that begins at f.
        if (op.a == 0) {
          // loop counts the extra showings: Freeze(0, 4) asks for 3 on top of the picture itself.
          g << "loop=loop=" << op.b - 1 << ":size=1:start=0,setpts=N";
          break;
        }
        // One branch keeps the frames before a; the other starts at a, loops its first picture b -
        // 1 times and runs on to the end. Joined, they give the frozen stream. Labels carry the
        // edit's number so that two freezes in one graph do not clash.
        g << "split=2[fa" << k << "][fb" << k << "];[fa" << k << "]trim=end_frame=" << op.a << "[fc" << k << "];[fb"
          << k << "]trim=start_frame=" << op.a << ",setpts=PTS-STARTPTS,loop=loop=" << op.b - 1
          << ":size=1:start=0[fd" << k << "];[fc" << k << "][fd" << k << "]concat=n=2:v=1:a=0,setpts=N";
        break;
      case TKind::Repeat:
        // Three branches are joined: the start through b, then a..b again, then the rest from b +
        // 1. Repeat(43, 52) plays 0..52, 43..52 and 53..119, 130 pictures in all. For a repeat
        // that reaches the last frame the third branch is empty.
        g << "split=3[ra" << k << "][rb" << k << "][rc" << k << "];[ra" << k << "]trim=end_frame=" << op.b + 1
          << "[rd" << k << "];[rb" << k << "]trim=start_frame=" << op.a << ":end_frame=" << op.b + 1
          << ",setpts=PTS-STARTPTS[re" << k << "];[rc" << k << "]trim=start_frame=" << op.b + 1
          << ",setpts=PTS-STARTPTS[rf" << k << "];[rd" << k << "][re" << k << "][rf" << k
          << "]concat=n=3:v=1:a=0,setpts=N";
        break;
    }
    g << out;
    in = out;
  }
  return g.str();
}

// A run of output sound: source samples from src0, or silence; [out0, out1) in output samples.
struct TSegment {
  // Segments tile the output with no gap: each out0 equals the out1 before it. src0 has no meaning
  // for a silent run.
  size_t out0, out1, src0;
  bool silent;
};

std::vector<TSegment> Segments(const std::vector<TSlot>& slots, size_t spf) {
  std::vector<TSegment> segs;
  for (size_t i = 0; i < slots.size(); ++i) {
    const TSlot& s = slots[i];
    // The emptiness test comes first and also guards slots[i - 1], as segs is empty just for the
    // first slot. Silent slots join whatever frame they show, because a freeze repeats one source
    // number.
    const bool joins = !segs.empty() && segs.back().silent == s.silent &&
                       (s.silent || slots[i - 1].src + 1 == s.src);
    if (joins)
      segs.back().out1 += spf;
    else
      segs.push_back({i * spf, (i + 1) * spf, s.src * spf, s.silent});
  }
  return segs;
}

std::string AudioFilter(const std::vector<TSegment>& segs) {
  std::ostringstream g;
  // asplit must have exactly as many outputs as are read, so silent segments, which generate their
  // own sound, are left out of the count.
  const size_t sounding = size_t(std::count_if(segs.begin(), segs.end(), [](auto& s) { return !s.silent; }));
  g << "[0:a]asplit=" << sounding;
  for (size_t j = 0; j < sounding; ++j) g << "[a" << j << "]";
  // Counts sounding segments apart from i, which also passes over the silent ones, so that inputs
  // [a0], [a1] and so on are taken without holes.
  size_t j = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    const TSegment& s = segs[i];
    if (s.silent)
      g << ";anullsrc=r=48000:cl=mono,atrim=end_sample=" << s.out1 - s.out0 << "[s" << i << "]";
    else
      g << ";[a" << j++ << "]atrim=start_sample=" << s.src0 << ":end_sample=" << s.src0 + (s.out1 - s.out0)
        << ",asetpts=PTS-STARTPTS[s" << i << "]";
  }
  g << ";";
  // concat joins its inputs in the order listed, so the labels follow output order, silent and
  // sounding alike.
  for (size_t i = 0; i < segs.size(); ++i) g << "[s" << i << "]";
  g << "concat=n=" << segs.size() << ":v=0:a=1[aout]";
  return g.str();
}

// The graph goes through a file because it holds single quotes itself, as in the select
// expression, and these would end the shell's quoting. The serial number gives each call its own
// script.
std::string RunFilter(TSource src, const std::string& graph, const std::string& output) {
  static int serial = 0;
  const std::string script = Scratch().File("graph" + std::to_string(++serial) + ".txt");
  EXPECT_TRUE(qeltest::WriteWholeFile(script, graph.data(), graph.size()));
  std::string out;
  const std::string cmd = "ffmpeg -v error -i '" + SourcePath(src) + "' -filter_complex_script '" + script + "' " + output;
  EXPECT_EQ(qeltest::RunCommand(cmd, &out), 0) << cmd << "\n" << graph;
  return out;
}

std::vector<std::string> ReferenceHashes(TSource src, const std::string& graph) {
  // With passthrough ffmpeg neither doubles nor drops pictures to hold a rate, so there is one
  // hash per picture of the graph.
  const std::string text =
      RunFilter(src, graph, "-map '[vout]' -fps_mode passthrough -pix_fmt yuv420p -f framemd5 -");
  std::vector<std::string> hashes;
  std::istringstream in(text);
  std::string line;
  // framemd5 begins its header lines with '#'. On the rest the hash is the last field, after a
  // comma and a space, hence the + 2.
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 2));
  return hashes;
}

std::vector<int16_t> ReferencePcm(TSource src, const std::string& graph) {
  return ToSamples(RunFilter(src, graph, "-map '[aout]' -f s16le -ac 1 -ar 48000 -"));
}

// ---- what the engine gives

struct TDelivered {
  // The two lists run in parallel: one visible index and one picture hash per delivered frame.
  std::vector<uint32_t> visible;
  std::vector<std::string> hashes;
};

// Drains the cache from its present position to its end, so it serves both a fresh cache and one
// that has just been sought.
TDelivered TakeAll(TQelPlayerBase& p, TQelVideoCache& cache) {
  TDelivered d;
  std::vector<uint8_t> f(cache.GetFrameSize());
  // A bitmap height may be negative to mark top-down rows; the hash needs the plain size.
  const uint32_t w = uint32_t(p.DecodedFrameFormat.biWidth), h = uint32_t(std::abs(p.DecodedFrameFormat.biHeight));
  // A guard against a cache that never ends, not a measure.
  const ULONGLONG deadline = GetTickCount64() + 120000;
  while (GetTickCount64() < deadline) {
    uint64_t time = 0;
    uint32_t idx = 0;
    // The peek comes first because it supplies the record index, while GetNextFrame fills in just
    // the picture. A failed peek means either the end or a frame not ready yet, which the branches
    // below tell apart.
    if (cache.PeekNextFrame(&time, &idx)) {
      EXPECT_TRUE(cache.GetNextFrame(f.data()));
      // The index counts records, decode-only ones included, so it is turned into a visible index.
      // One out of range becomes kNone and fails the later comparison instead of reading past the
      // vector.
      d.visible.push_back(idx < p.VideoFrames.size() ? p.VideoFrames[idx].visible_frame_index : kNone);
      // YV12 stores V before U and ffmpeg's yuv420p stores U before V, so the planes are hashed in
      // I420 order to be comparable.
      d.hashes.push_back(qeltest::Md5OfYV12AsI420(f.data(), w, h));
    } else if (cache.IsEndOfFile()) {
      return d;
    } else {
      Sleep(1);
    }
  }
  ADD_FAILURE() << "the cache never ended";
  return d;
}

// The fixtures' sound is mono at one rate: anything else would compare the wrong samples.
std::vector<int16_t> EnginePcm(TQelPlayerBase& p) {
  uint32_t ch = 0, bits = 0, rate = 0;
  EXPECT_TRUE(p.GetAudioTrackProperties(ch, bits, rate));
  EXPECT_EQ(ch, 1u);
  EXPECT_EQ(rate, kRate);
  return edittest::EnginePcm(p);
}

struct TMatch {
  long lag = 0;
  // Below the -1 to 1 of a correlation coefficient, so the first window that fits replaces it. If
  // none fits, it stays -2.
  double corr = -2;
};

// Where ref[r0, r0+len) sits in eng, searched within center +- radius.
TMatch BestLag(const std::vector<int16_t>& ref, size_t r0, size_t len, const std::vector<int16_t>& eng, long center,
               long radius) {
  TMatch best;
  for (long lag = center - radius; lag <= center + radius; ++lag) {
    const long e0 = long(r0) + lag;
    // A window partly outside the engine's sound is passed over, not shortened, so all scores
    // compare the same number of samples.
    if (e0 < 0 || size_t(e0) + len > eng.size()) continue;
    const double c = Correlation(ref.data() + r0, eng.data() + e0, len);
    // A strict comparison: among equal scores the lowest lag wins.
    if (c > best.corr) best = {lag, c};
  }
  return best;
}

// The offset of the engine's sound from ffmpeg's decode of the untouched recording (AAC priming).
long BaselineLag(TSource src) {
  // Measured once per source, since it needs a fresh player and a full decode by both sides.
  static std::map<TSource, long> known;
  if (known.count(src)) return known[src];
  TQelPlayerBase p;
  EXPECT_TRUE(p.Open(Utf8ToUtf16(SourcePath(src)).c_str()));
  const std::vector<int16_t> eng = EnginePcm(p);
  std::string bytes;
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -i '" + SourcePath(src) + "' -f s16le -ac 1 -ar 48000 -", &bytes), 0);
  const std::vector<int16_t> ref = ToSamples(bytes);
  // A window holding the burst at 1.0 s.
  const TMatch m = BestLag(ref, 46000, 8192, eng, 0, 4096);
  // The window runs from sample 46000 to 54192 and the burst from 48000 to 52800, so both its
  // edges help fix the lag. A weaker match would make the baseline, and every offset measured from
  // it, meaningless.
  EXPECT_GE(m.corr, 0.99);
  std::cout << "[ baseline ] " << Fps(src) << " fps: engine sound is " << m.lag
            << " samples after ffmpeg's decode of the recording\n";
  return known[src] = m.lag;
}

// Each sounding segment is found near where the rules put it (within two AAC frames, after the
// baseline) and matches away from its seams; each silence is silent. Returns the offsets found.
std::vector<long> CheckSound(TSource src, TQelPlayerBase& p, const std::vector<TSlot>& slots) {
  // 1600 samples at 30 fps and 800 at 60. Both divide evenly, so picture and sample positions
  // agree without rounding.
  const size_t spf = size_t(kRate / Fps(src));
  const std::vector<TSegment> segs = Segments(slots, spf);
  const std::vector<int16_t> ref = ReferencePcm(src, AudioFilter(segs));
  const std::vector<int16_t> eng = EnginePcm(p);
  const long base = BaselineLag(src);
  EXPECT_EQ(ref.size(), slots.size() * spf);
  // 3072 samples are left out at either side of a segment, where the codec's overlapping blocks
  // mix in sound from across the seam.
  const size_t margin = 3 * kAacFrame, window = 8192;
  std::vector<long> offsets;
  for (size_t i = 0; i < segs.size(); ++i) {
    const TSegment& s = segs[i];
    // Under 10240 samples too little is left between the margins, so the segment goes unchecked.
    // That is fewer than 7 pictures at 30 fps or 13 at 60; the two silent slots of
    // freeze_3_frames, 3200 samples, are passed over here.
    if (s.out1 - s.out0 < 2 * margin + 4096) continue;
    const size_t in0 = s.out0 + margin, in1 = s.out1 - margin;
    SCOPED_TRACE("segment " + std::to_string(i) + " at output sample " + std::to_string(s.out0));
    if (s.silent) {
      // The expected place is shifted by the baseline, and the end is cut to the sound there is.
      // If nothing remains, that is a failure and not an empty silence that passes.
      const long e0 = long(in0) + base, e1 = std::min(long(in1) + base, long(eng.size()));
      if (e0 >= e1) {
        ADD_FAILURE() << "the engine's sound ends before the silence";
        continue;
      }
      int loudest = 0;
      for (long k = e0; k < e1; ++k) loudest = std::max(loudest, std::abs(int(eng[size_t(k)])));
      // Peaks up to 64 of a 16-bit full scale of 32767 still count as silence.
      EXPECT_LE(loudest, 64);
      continue;
    }
    // Search on the loudest stretch, so a burst fixes the lag.
    size_t w0 = in0, len = std::min(window, in1 - in0);
    double loudest = -1;
    // Slides the window in steps of 512 within the margins and keeps the start with the greatest
    // energy, the first one on a tie.
    for (size_t k = in0; k + len <= in1; k += 512) {
      double e = 0;
      for (size_t j = k; j < k + len; ++j) e += double(ref[j]) * ref[j];
      if (e > loudest) loudest = e, w0 = k;
    }
    // A stretch of pure zeros, such as a short segment between two bursts, has nothing to
    // correlate.
    if (loudest <= 0) continue;
    // The search reaches four AAC frames each way while two are allowed, so sound that is
    // moderately misplaced is reported with its real lag.
    const TMatch m = BestLag(ref, w0, len, eng, base, 4 * kAacFrame);
    offsets.push_back(m.lag - base);
    EXPECT_LE(std::abs(m.lag - base), 2 * kAacFrame) << "lag " << m.lag << ", baseline " << base;
    // The lag was found on one window; here it must hold for the whole inner part of the segment,
    // so drift or a wrong piece further on also fails.
    if (long(in0) + m.lag >= 0 && long(in1) + m.lag <= long(eng.size()))
      EXPECT_GE(Correlation(ref.data() + in0, eng.data() + long(in0) + m.lag, in1 - in0), 0.99);
    else
      ADD_FAILURE() << "the engine's sound ends before the segment";
  }
  return offsets;
}

// ---- the table of edits

struct TObj {
  uint32_t id, first, len;
  bool operator==(const TObj&) const = default;
};

// Lets gtest print the markers readably when the lists differ.
std::ostream& operator<<(std::ostream& o, const TObj& x) {
  return o << "{id " << x.id << ", first " << x.first << ", len " << x.len << "}";
}

// A case with an empty before list has its markers neither set nor compared.
struct TEditCase {
  const char* name;
  TSource source;
  std::vector<TOp> ops;
  std::vector<TObj> before, after;  // markers; the ones missing after were removed
  int hiddenFront = -1;             // decode-only records before the first visible one; -1: unchecked
};

// Deletes 4..6, then 12..14 of what remains, which is 15..17 of the recording. Ten cuts leave 90
// of the 120 frames.
std::vector<TOp> TenDeletes() {
  std::vector<TOp> ops;
  // After each cut the next one starts 8 frames later: 3 frames go, 8 stay.
  for (uint32_t k = 0; k < 10; ++k) ops.push_back(Delete(4 + 8 * k, 6 + 8 * k));
  return ops;
}

// Key frames fall on multiples of 10, which gives the hidden counts: Crop(47, 47) must decode from
// 40, so 7 records precede the visible one. A marker inside a deleted range moves to the first
// frame after the cut (40 to 33 in delete_middle), or to the new last frame if none follows (110
// to 99 in delete_end). A crop drops markers starting outside it and trims the length to what is
// left: 200 to 91 in crop_by_ms, where 1010 ms at 60 fps is 60.6, so frame 60.
const TEditCase kEditCases[] = {
    {"crop_one_key_frame", TSource::Gop30, {Crop(40, 40)}, {{1, 30, 0}, {2, 40, 5}, {3, 41, 0}}, {{2, 0, 1}}, 0},
    {"crop_one_frame_off_key", TSource::Gop30, {Crop(47, 47)}, {{1, 30, 0}, {2, 47, 5}, {3, 50, 0}}, {{2, 0, 1}}, 7},
    {"crop_by_ms", TSource::Gop60, {CropMs(1010, 2510, 60, 150)},
     {{1, 10, 0}, {2, 60, 200}, {3, 100, 5}, {4, 151, 0}}, {{2, 0, 91}, {3, 40, 5}}, 0},
    {"crop_range_off_key", TSource::Gop30, {Crop(23, 98)}, {}, {}, 3},
    {"delete_front", TSource::Gop30, {Delete(0, 14)}, {{1, 5, 0}, {2, 20, 0}}, {{1, 0, 0}, {2, 5, 0}}, 5},
    {"delete_middle", TSource::Gop30, {Delete(33, 56)},
     {{1, 10, 0}, {2, 40, 0}, {3, 80, 0}}, {{1, 10, 0}, {2, 33, 0}, {3, 56, 0}}, 0},
    {"delete_middle_to_key", TSource::Gop60, {Delete(10, 19)},
     {{1, 15, 0}, {2, 30, 0}}, {{1, 10, 0}, {2, 20, 0}}, 0},
    {"delete_end", TSource::Gop30, {Delete(100, 119)}, {{1, 50, 0}, {2, 110, 0}}, {{1, 50, 0}, {2, 99, 0}}, 0},
    {"freeze_1_frame", TSource::Gop30, {Freeze(25, 1)}, {{1, 26, 0}}, {{1, 26, 0}}, 0},
    {"freeze_3_frames", TSource::Gop30, {Freeze(12, 3)},
     {{1, 5, 0}, {2, 12, 0}, {3, 13, 0}}, {{1, 5, 0}, {2, 12, 0}, {3, 15, 0}}, 0},
    {"freeze_45_frames", TSource::Gop60, {Freeze(60, 45)}, {{1, 61, 0}}, {{1, 105, 0}}, 0},
    {"freeze_1_5_seconds", TSource::Gop30, {FreezeSeconds(33, 1.5, 45)}, {{1, 40, 0}}, {{1, 84, 0}}, 0},
    {"freeze_first_frame", TSource::Gop30, {Freeze(0, 4)}, {{1, 0, 0}, {2, 1, 0}}, {{1, 0, 0}, {2, 4, 0}}, 0},
    {"freeze_last_frame", TSource::Gop30, {Freeze(119, 6)}, {{1, 119, 0}}, {{1, 119, 0}}, 0},
    {"repeat_from_key_frame", TSource::Gop30, {Repeat(20, 29)}, {{1, 25, 0}, {2, 30, 0}}, {{1, 25, 0}, {2, 40, 0}}, 0},
    {"repeat_off_key_frame", TSource::Gop30, {Repeat(43, 52)},
     {{1, 45, 0}, {2, 53, 0}, {3, 60, 0}}, {{1, 45, 0}, {2, 63, 0}, {3, 70, 0}}, 0},
    {"repeat_to_the_end", TSource::Gop30, {Repeat(100, 119)}, {{1, 119, 0}}, {{1, 119, 0}}, 0},
    {"chain", TSource::Gop30, {Delete(5, 9), Freeze(20, 10), Repeat(40, 52), Crop(3, 110), Delete(60, 64)}, {}, {}, -1},
    {"chain_after_off_key_crop", TSource::Gop30, {Crop(47, 110), Freeze(0, 5), Repeat(0, 8), Delete(2, 4)}, {}, {}, 7},
    {"chain_through_freeze", TSource::Gop60, {Freeze(20, 10), Delete(15, 22), Repeat(17, 24), Crop(12, 190)}, {}, {}, 2},
    {"ten_deletes", TSource::Gop30, TenDeletes(), {}, {}, -1},
    {"no_stss_freeze", TSource::NoStss, {Freeze(17, 8)}, {}, {}, 0},
    {"no_stss_crop_off_key", TSource::NoStss, {Crop(35, 80)}, {}, {}, 5},
};

void PrintTo(const TEditCase& c, std::ostream* o) { *o << c.name; }

class Edits : public ::testing::TestWithParam<TEditCase> {};

TEST_P(Edits, PicturesSoundMapsAndObjectsFollowTheCut) {
  const TEditCase& c = GetParam();
  // Declared before the player so that it is destroyed after it; the folder has to outlive the
  // player that stores frames there.
  qeltest::TempDir storage;
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(Utf8ToUtf16(SourcePath(c.source)).c_str()));
  p.SetTempFolder(Utf8ToUtf16(storage.Path() + "/").c_str());
  if (c.source == TSource::NoStss) {
    ASSERT_FALSE(p.bHasStssBox);
    for (uint32_t i = 0; i < 30; ++i) ASSERT_EQ(p.VideoFrames[i].keyframe != 0, i % 10 == 0) << i;
  }
  for (const TObj& o : c.before) {
    TQelMovieObject m;
    m.ObjectType = TQelMovieObjectType_Marker;
    m.ui32ObjectId = o.id;
    m.ui32FirstFrame = o.first;
    m.ui32LengthInFrames = o.len;
    p.MovieObjects.push_back(m);
  }
  std::vector<TSlot> slots;
  for (uint32_t i = 0; i < p.GetVideoFramesNumber(); ++i) slots.push_back({i, false});
  // The player and the slot model take each edit in step, so a mismatch shows at the edit that
  // caused it and not at the end of a chain.
  for (const TOp& op : c.ops) {
    const uint32_t n0 = p.GetVideoFramesNumber();
    // Copied by value before the edit, because the edit changes the vector it comes from.
    const TMP4VideoFrameInfo before = p.VideoFrames[p.VisibleFrameIndexToRealFrameIndex(op.a)];
    ASSERT_TRUE(Apply(p, op));
    ApplyToSlots(op, slots);
    ASSERT_EQ(p.GetVideoFramesNumber(), slots.size());
    if (op.kind == TKind::Freeze || op.kind == TKind::FreezeSeconds) {
      // Frame k of the freeze starts trunc(k*scale/rate) after the frozen frame; copies come from storage.
      EXPECT_FALSE(p.bCanUseDirectSaveAs);
      for (uint32_t k = 0; k < op.b; ++k) {
        TMP4VideoFrameInfo r{};
        p.GetVideoFrameInfo(op.a + k, &r);
        EXPECT_EQ(r.time - before.time, uint64_t(std::trunc(double(k) * p.ui32VideoTimeScale / p.dFrameRate))) << k;
        // Frame 0 of the freeze is the original picture, so a storage id is required just from the
        // first copy on.
        if (k > 0) {
          EXPECT_NE(r.temp_storage_id, -1) << k;
        }
      }
    }
    if (op.kind == TKind::Repeat) {
      EXPECT_EQ(p.GetVideoFramesNumber(), n0 + op.b - op.a + 1);
      // The copies sit right behind the range: Repeat(43, 52) labels 53..62.
      for (uint32_t k = op.b + 1; k <= 2 * op.b - op.a + 1; ++k) {
        TMP4VideoFrameInfo r{};
        p.GetVideoFrameInfo(k, &r);
        EXPECT_EQ(r.effect, uint32_t(TMP4VideoFrameEffect::RepeatFrames)) << k;
      }
    }
  }
  const uint32_t n = p.GetVideoFramesNumber();

  // Maps: contiguous from 0, visible 0..n-1, decode-only records of no duration.
  EXPECT_EQ(TQelPlayerBase::SampleTimesFault(p.VideoFrames, p.AudioFrames), nullptr);
  EXPECT_EQ(p.VideoFrames.front().time, 0u);
  // One entry more than needed, so that a call returning too many frames would show in its count.
  std::vector<TMP4VideoFrameInfo> infos(n + 1);
  ASSERT_EQ(p.GetVideoFramesInfo(infos.data(), n + 1), n);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(infos[i].visible_frame_index, i);
  if (c.hiddenFront >= 0) {
    int hidden = 0;
    while (p.VideoFrames[size_t(hidden)].visible_frame_index == QEL_FRAME_UI32_IS_INVISIBLE) {
      EXPECT_EQ(p.VideoFrames[size_t(hidden)].time, 0u);
      ++hidden;
    }
    EXPECT_EQ(hidden, c.hiddenFront);
  }

  // The whole list is compared, so the order of the surviving markers counts too.
  if (!c.before.empty()) {
    std::vector<TObj> got;
    for (const TQelMovieObject& o : p.MovieObjects) got.push_back({o.ui32ObjectId, o.ui32FirstFrame, o.ui32LengthInFrames});
    EXPECT_EQ(got, c.after);
  }

  // Pictures from frame 0 and after a seek to the middle, against ffmpeg's cut.
  const std::vector<std::string> want = ReferenceHashes(c.source, VideoFilter(c.ops));
  // Must stop the test on a mismatch: the comparison after the seek takes iterators into want from
  // the middle of n.
  ASSERT_EQ(want.size(), n);
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  {
    TQelVideoCache cache(&p, 0, kNone);
    TDelivered all = TakeAll(p, cache);
    EXPECT_EQ(all.visible, order);
    EXPECT_EQ(all.hashes, want);
    const uint32_t mid = n / 2;
    // The seek takes a record index, not a visible one. In crop_range_off_key the middle is
    // visible frame 38, which is record 41 behind the 3 decode-only ones. The cache has already
    // reached its end here, so the seek must also bring it back from there.
    ASSERT_TRUE(cache.SeekFrame(p.VisibleFrameIndexToRealFrameIndex(mid)));
    TDelivered rest = TakeAll(p, cache);
    EXPECT_EQ(rest.visible, std::vector<uint32_t>(order.begin() + mid, order.end()));
    EXPECT_EQ(rest.hashes, std::vector<std::string>(want.begin() + mid, want.end()));
  }

  // Runs after the block above has destroyed the cache, so the sound is read with no cache left on
  // the player.
  const std::vector<long> offsets = CheckSound(c.source, p, slots);
  std::cout << "[ a/v      ] " << c.name << ": sound offsets from the pictures (samples):";
  for (long o : offsets) std::cout << " " << o;
  if (!offsets.empty())
    std::cout << " (last " << double(offsets.back()) * 1000.0 / kRate << " ms; goal within " << kAacFrame << ")";
  std::cout << "\n";
}

// The case name becomes part of the test name, so it must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Edits, ::testing::ValuesIn(kEditCases),
                         [](const ::testing::TestParamInfo<TEditCase>& i) { return std::string(i.param.name); });

// ---- refused edits change nothing

struct TBadCase {
  const char* name;
  // Receives the real frame count, so the limits are tried exactly at the edge without writing the
  // number into the table.
  std::function<bool(TQelPlayerBase&, uint32_t n)> edit;
  const char* line;  // text the error line holds, with the count as %N
};

// Where a line holds just the start of the message, the logged values are left unchecked. 0.02 s
// at 30 fps is 0.6 of a frame, hence too short. The huge length is one below kNone, so it counts
// as a real length and not as "none given".
const TBadCase kBadCases[] = {
    {"delete_first_after_last", [](auto& p, uint32_t) { return p.DeleteFrames(10, 5); },
     "TQelPlayerBase::DeleteFrames invalid parameters 10, 5, %N"},
    {"delete_last_at_count", [](auto& p, uint32_t n) { return p.DeleteFrames(0, n); },
     "TQelPlayerBase::DeleteFrames invalid parameters 0, %N, %N"},
    {"delete_all", [](auto& p, uint32_t n) { return p.DeleteFrames(0, n - 1); },
     "TQelPlayerBase::DeleteFrames unable to remove all frames."},
    {"crop_first_after_last", [](auto& p, uint32_t) { return p.Crop(UINT64_MAX, UINT64_MAX, 50, 40); },
     "TQelPlayerBase::Crop invalid parameters 50, 40, %N"},
    {"crop_last_at_count", [](auto& p, uint32_t n) { return p.Crop(UINT64_MAX, UINT64_MAX, 3, n); },
     "TQelPlayerBase::Crop invalid parameters 3, %N, %N"},
    {"crop_no_frames_no_ms", [](auto& p, uint32_t) { return p.Crop(UINT64_MAX, UINT64_MAX, kNone, kNone); },
     "TQelPlayerBase::Crop invalid parameters -1, -1, %N"},
    {"freeze_seconds_under_a_frame", [](auto& p, uint32_t) { return p.FreezeFrame(5, 0.02, kNone); },
     "TQelPlayerBase::FreezeFrame invalid"},
    {"freeze_0_frames", [](auto& p, uint32_t) { return p.FreezeFrame(5, 0u); }, "TQelPlayerBase::FreezeFrame invalid"},
    {"freeze_nan_seconds",
     [](auto& p, uint32_t) { return p.FreezeFrame(5, std::numeric_limits<double>::quiet_NaN(), kNone); },
     "TQelPlayerBase::FreezeFrame invalid"},
    {"freeze_negative_seconds", [](auto& p, uint32_t) { return p.FreezeFrame(5, -1.0, kNone); },
     "TQelPlayerBase::FreezeFrame invalid"},
    {"freeze_huge_length", [](auto& p, uint32_t) { return p.FreezeFrame(5, 0.0, 0xFFFFFFFEu); },
     "TQelPlayerBase::FreezeFrame invalid"},
    {"freeze_frame_at_count", [](auto& p, uint32_t n) { return p.FreezeFrame(n, 3u); },
     "TQelPlayerBase::FreezeFrame invalid parameters %N, %N, %N"},
    {"repeat_past_the_end", [](auto& p, uint32_t n) { return p.RepeatFrames(100, n); },
     "TQelPlayerBase::RepeatFrames invalid parameters 100, %N, %N"},
    {"frame_effect_past_the_end",
     [](auto& p, uint32_t n) { return p.SetFrameEffect(n, TMP4VideoFrameEffect::FreezeFrame); },
     "TQelPlayerBase::SetFrameEffect invalid visible index >= total %N"},
};

void PrintTo(const TBadCase& c, std::ostream* o) { *o << c.name; }

class RefusedEdits : public ::testing::TestWithParam<TBadCase> {};

TEST_P(RefusedEdits, ReturnFalseLogAndChangeNothing) {
  const TBadCase& c = GetParam();
  qeltest::TempDir storage;
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(Utf8ToUtf16(SourcePath(TSource::Gop30)).c_str()));
  p.SetTempFolder(Utf8ToUtf16(storage.Path() + "/").c_str());
  for (uint32_t id = 1; id <= 3; ++id) {
    TQelMovieObject m;
    m.ObjectType = TQelMovieObjectType_Marker;
    m.ui32ObjectId = id;
    // Markers at 30, 60 and 90 give the object list something to lose or shift if a refused edit
    // went ahead partway.
    m.ui32FirstFrame = 30 * id;
    m.ui32LengthInFrames = 10;
    p.MovieObjects.push_back(m);
  }
  const uint32_t n = p.GetVideoFramesNumber();
  // Snapshots of the raw records, so a change to any field is noticed, not just to those the tests
  // know by name.
  const auto video = Bytes(p.VideoFrames), audio = Bytes(p.AudioFrames), objects = Bytes(p.MovieObjects);
  const bool direct = p.bCanUseDirectSaveAs;
  EXPECT_FALSE(c.edit(p, n));
  EXPECT_EQ(p.GetVideoFramesNumber(), n);
  EXPECT_TRUE(Bytes(p.VideoFrames) == video);
  EXPECT_TRUE(Bytes(p.AudioFrames) == audio);
  EXPECT_TRUE(Bytes(p.MovieObjects) == objects);
  EXPECT_EQ(p.bCanUseDirectSaveAs, direct);
  std::string line = c.line;
  // Replaces every %N: "0, %N, %N" becomes "0, 120, 120" for this recording. The loop ends because
  // the digits put in never form a new %N.
  for (size_t at; (at = line.find("%N")) != std::string::npos;) line.replace(at, 2, std::to_string(n));
  EXPECT_TRUE(logs.HasLine(line)) << line << "\n" << logs.Dump();
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedEdits, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<TBadCase>& i) { return std::string(i.param.name); });

TEST(FrameEffect, OnlyRelabels) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(Utf8ToUtf16(SourcePath(TSource::Gop30)).c_str()));
  // The expected state is a copy with one field changed, so the byte comparison proves that
  // nothing else moved. Index 37 serves as both record and visible index, as the uncut recording
  // has no decode-only records before it.
  auto want = p.VideoFrames;
  want[37].effect = uint32_t(TMP4VideoFrameEffect::ChangeSpeed);
  ASSERT_TRUE(p.SetFrameEffect(37, TMP4VideoFrameEffect::ChangeSpeed));
  EXPECT_TRUE(Bytes(p.VideoFrames) == Bytes(want));
  EXPECT_TRUE(p.bCanUseDirectSaveAs);
}

}  // namespace
