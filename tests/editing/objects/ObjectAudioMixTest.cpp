// Mixing audio-track objects into the movie's sound: the two mixing rules on their own, the whole movie
// through the audio-track read-out against ffmpeg's decode mixed by the rules written out here (and sox
// for the summing rule), and a play through the WAV-capture sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "editing/objects/ObjectsMix.h"
#include "editing/objects/QelMovieObject.h"
#include "engine/QelPlayerBase.h"
#include "export/wav/VeyAudioConverter.h"
#include "foundation/cpu/CpuFeatures.h"
#include "platform/win32/Win32Api.h"
#include "tests/engine/integration/PlayTestUtil.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LogServerFixture.h"

namespace {

using Samples = std::vector<int16_t>;

// ---- the rules, written out

int16_t Saturate(double v) { return int16_t(std::clamp(v, -32768.0, 32767.0)); }

// Default rule for sample i of n: four at a time in float for the first n rounded down to 4, rounded to
// nearest even and saturated; the rest in double, clamped to +-32767 and truncated.
Samples RuleDefault(const Samples& x, const std::vector<Samples>& t, bool bVector) {
  Samples out(x.size());
  const size_t groups = bVector ? x.size() / 4 * 4 : 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (i < groups) {
      float e = float(x[i]);
      for (const Samples& k : t) e = e + float(k[i]) - float(k[i]) * e / 65535.0f;
      out[i] = Saturate(std::nearbyint(double(e)));
    } else {
      double e = x[i];
      for (const Samples& k : t) e = e + double(k[i]) - double(k[i]) * e / 65535.0;
      out[i] = int16_t(std::trunc(std::clamp(e, -32767.0, 32767.0)));
    }
  }
  return out;
}

// Summing rule: four at a time the saturated rounded sum with its lowest bit taken from the dither table
// (position moves by 4 per group, back to 0 past 99,996); the rest (x + sum) scaled to -1..1, back to
// 16 bits less a rand() dither of -0.5..0.5, rounded in float. The caller seeds Win32Rand.
Samples RuleHighQuality(const Samples& x, const std::vector<Samples>& t, bool bVector, const int16_t* dither,
                        uint32_t& position) {
  Samples out(x.size());
  const size_t groups = bVector ? x.size() / 4 * 4 : 0;
  uint32_t p = position > 99996 ? 0 : position;
  for (size_t i = 0; i < x.size(); ++i) {
    double s = x[i];
    for (const Samples& k : t) s += k[i];
    if (i < groups) {
      const int16_t v = Saturate(std::nearbyint(s));
      out[i] = int16_t((v & ~1) | (dither[p + i % 4] & 1));
      if (i % 4 == 3) {
        p += 4;
        if (p > 99996) p = 0;
      }
    } else {
      const double r = Win32Rand();
      const double y = std::clamp(s / 32768.0, -1.0, 1.0) * 32768.0 - (r / 32767.0 - 0.5);
      out[i] = Saturate(std::nearbyint(float(y)));
    }
  }
  position = p;
  return out;
}

Samples Filled(size_t n, int16_t v) { return Samples(n, v); }

// ---- kernel tables

struct TKernelCase {
  const char* name;
  Samples frame;
  std::vector<Samples> tracks;
  bool bVector;
  Samples expected;
};

TEST(ObjectAudioMixKernel, DefaultRuleExamples) {
  const TKernelCase cases[] = {
      {"HalfAndHalfFourAtATimeRoundsUp", Filled(4, 16384), {Filled(4, 16384)}, true, Filled(4, 28672)},
      {"HalfAndHalfOneAtATimeTruncates", Filled(4, 16384), {Filled(4, 16384)}, false, Filled(4, 28671)},
      {"FullScaleStaysFullScale", Filled(4, 32767), {Filled(4, 32767)}, true, Filled(4, 32767)},
      {"FullScaleStaysFullScaleOneAtATime", Filled(4, 32767), {Filled(4, 32767)}, false, Filled(4, 32767)},
      // -65536 - 16384.25: saturated to int16 four at a time, clamped to -32767 one at a time.
      {"NegativeFullScaleSaturates", Filled(4, -32768), {Filled(4, -32768)}, true, Filled(4, -32768)},
      {"NegativeFullScaleClampsOneAtATime", Filled(4, -32768), {Filled(4, -32768)}, false, Filled(4, -32767)},
      {"SilentTrackKeepsTheFrame", {-32768, -5, 0, 12345}, {Filled(4, 0)}, true, {-32768, -5, 0, 12345}},
      {"SilentTrackOneAtATimeClampsTheLowest", {-32768, -5, 0, 12345}, {Filled(4, 0)}, false, {-32767, -5, 0, 12345}},
      // 16384 + (-16384) + 16384^2/65535 = 4096.0625.
      {"OppositeSigns", Filled(4, 16384), {Filled(4, -16384)}, true, Filled(4, 4096)},
      // Tracks mix in one after the other: 0 -> 16384 -> 28671.9375.
      {"TwoTracksOnSilence", Filled(4, 0), {Filled(4, 16384), Filled(4, 16384)}, true, Filled(4, 28672)},
      {"TwoTracksOnSilenceOneAtATime", Filled(4, 0), {Filled(4, 16384), Filled(4, 16384)}, false, Filled(4, 28671)},
      // Seven samples: four in the vector group, the last three one at a time.
      {"TailOfSevenOneAtATime",
       Filled(7, 16384),
       {Filled(7, 16384)},
       true,
       {28672, 28672, 28672, 28672, 28671, 28671, 28671}},
      {"FewerThanFourAllOneAtATime", Filled(3, 16384), {Filled(3, 16384)}, true, Filled(3, 28671)},
  };
  for (const TKernelCase& c : cases) {
    SCOPED_TRACE(c.name);
    Samples f = c.frame;
    std::vector<const int16_t*> p;
    for (const Samples& t : c.tracks) p.push_back(t.data());
    QelMixAudioDefault(f.data(), p.data(), uint32_t(p.size()), uint32_t(f.size()), c.bVector);
    EXPECT_EQ(f, c.expected);
  }
}

TEST(ObjectAudioMixKernel, HighQualityRuleExamples) {
  std::vector<int16_t> zeros(QEL_AUDIO_MIX_DITHER_SIZE, 0), ones(QEL_AUDIO_MIX_DITHER_SIZE, 1);
  struct TCase {
    const char* name;
    Samples frame;
    std::vector<Samples> tracks;
    const int16_t* dither;
    Samples expected;
  };
  const TCase cases[] = {
      {"SumWithDitherZero", Filled(4, 1000), {Filled(4, 2001)}, zeros.data(), Filled(4, 3000)},
      {"SumWithDitherOne", Filled(4, 1000), {Filled(4, 2001)}, ones.data(), Filled(4, 3001)},
      {"EvenSumWithDitherOne", Filled(4, 1000), {Filled(4, 2000)}, ones.data(), Filled(4, 3001)},
      {"ThreeWaySum", Filled(4, -100), {Filled(4, 50), Filled(4, 7)}, zeros.data(), Filled(4, -44)},
      {"SaturatesHighThenDither", Filled(4, 30000), {Filled(4, 30000)}, zeros.data(), Filled(4, 32766)},
      {"SaturatesHighWithDitherOne", Filled(4, 30000), {Filled(4, 30000)}, ones.data(), Filled(4, 32767)},
      {"SaturatesLowThenDither", Filled(4, -30000), {Filled(4, -30000)}, zeros.data(), Filled(4, -32768)},
      {"SaturatesLowWithDitherOne", Filled(4, -30000), {Filled(4, -30000)}, ones.data(), Filled(4, -32767)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Samples f = c.frame;
    std::vector<const int16_t*> p;
    for (const Samples& t : c.tracks) p.push_back(t.data());
    uint32_t position = 0;
    QelMixAudioHighQuality(f.data(), p.data(), uint32_t(p.size()), uint32_t(f.size()), c.dither, &position, true);
    EXPECT_EQ(f, c.expected);
    EXPECT_EQ(position, 4u);
  }
}

// One at a time: x + t less a dither of -0.5..0.5 from a fresh rand() per sample, rounded.
TEST(ObjectAudioMixKernel, HighQualityOneAtATimeDithersWithRand) {
  const std::vector<int16_t> table(QEL_AUDIO_MIX_DITHER_SIZE, 0);
  struct TCase {
    const char* name;
    int16_t x, t;
    int lo, hi;
  };
  const TCase cases[] = {
      {"Sum", 1000, 2001, 3000, 3002},
      {"ClampedHigh", 30000, 30000, 32767, 32767},
      {"ClampedLow", -30000, -30000, -32768, -32767},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = 64;
    Samples f(n, c.x), t(n, c.t);
    const int16_t* p = t.data();
    uint32_t position = 40;
    Win32Srand(12345);
    QelMixAudioHighQuality(f.data(), &p, 1, n, table.data(), &position, false);
    EXPECT_EQ(position, 40u);  // no group was mixed
    Win32Srand(12345);
    for (uint32_t i = 0; i < n; ++i) {
      const double r = Win32Rand();
      const double want = std::clamp(std::nearbyint(double(c.x) + c.t - (r / 32767.0 - 0.5)), -32768.0, 32767.0);
      EXPECT_EQ(f[i], int16_t(want)) << i;
      EXPECT_GE(f[i], c.lo);
      EXPECT_LE(f[i], c.hi);
    }
  }
}

// Which table entries the groups take, from a start position: the position moves by 4 per group and
// goes back to 0 once it is past 99,996.
TEST(ObjectAudioMixKernel, DitherPositionWrapsPastTheLastGroup) {
  std::vector<int16_t> table(QEL_AUDIO_MIX_DITHER_SIZE);
  std::mt19937 gen(7);
  for (int16_t& d : table) d = int16_t(gen() & 1);
  struct TCase {
    const char* name;
    uint32_t start;
    std::vector<uint32_t> groupsAt;
    uint32_t end;
  };
  const TCase cases[] = {
      {"FromTheStart", 0, {0, 4, 8}, 12},
      {"LastGroupThenStart", 99996, {99996, 0, 4}, 8},
      {"TwoBeforeTheEnd", 99992, {99992, 99996, 0}, 4},
      {"PastTheLastGroupStartsAgain", 99997, {0, 4, 8}, 12},
      {"FarPastStartsAgain", 200000, {0, 4, 8}, 12},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = uint32_t(c.groupsAt.size() * 4);
    Samples f(n, 0), t(n, 0);
    for (uint32_t i = 0; i < n; ++i) t[i] = int16_t(i * 2);  // even: the lowest bit is the dither
    const int16_t* p = t.data();
    uint32_t position = c.start;
    QelMixAudioHighQuality(f.data(), &p, 1, n, table.data(), &position, true);
    EXPECT_EQ(position, c.end);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(f[i], int16_t(i * 2 + table[c.groupsAt[i / 4] + i % 4])) << i;
  }
}

// Random frames of every size against the written-out rules: the vector groups, the tail, the forced
// one-at-a-time path, and one to three tracks.
TEST(ObjectAudioMixKernel, RandomFramesFollowTheRules) {
  std::mt19937 gen(99);
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::vector<int16_t> table(QEL_AUDIO_MIX_DITHER_SIZE);
  for (int16_t& d : table) d = int16_t(gen() & 1);
  for (uint32_t n : {0u, 1u, 3u, 4u, 5u, 8u, 11u, 2048u, 2051u})
    for (uint32_t tracks = 1; tracks <= 3; ++tracks)
      for (bool bVector : {true, false}) {
        SCOPED_TRACE(std::to_string(n) + " samples, " + std::to_string(tracks) + " tracks" +
                     (bVector ? ", four at a time" : ", one at a time"));
        Samples x(n);
        for (int16_t& s : x) s = int16_t(any(gen));
        std::vector<Samples> t(tracks, Samples(n));
        for (Samples& k : t)
          for (int16_t& s : k) s = int16_t(any(gen) / 2);
        std::vector<const int16_t*> p;
        for (const Samples& k : t) p.push_back(k.data());

        Samples f = x;
        QelMixAudioDefault(f.data(), p.data(), tracks, n, bVector);
        EXPECT_EQ(f, RuleDefault(x, t, bVector));

        f = x;
        uint32_t position = 99992, refPosition = 99992;
        Win32Srand(n * 10 + tracks);
        QelMixAudioHighQuality(f.data(), p.data(), tracks, n, table.data(), &position, bVector);
        Win32Srand(n * 10 + tracks);
        EXPECT_EQ(f, RuleHighQuality(x, t, bVector, table.data(), refPosition));
        EXPECT_EQ(position, refPosition);
      }
}

// ---- whole movie

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The PCM of a RIFF WAV file, from its data chunk; headerSize gets where the data starts.
Samples WavPcm(const std::string& path, size_t* headerSize = nullptr) {
  const auto b = qeltest::ReadWholeFile(path);
  Samples s;
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(&b[8], "WAVE", 4) != 0) {
    ADD_FAILURE() << "not a WAV file: " << path;
    return s;
  }
  size_t at = 12;
  while (at + 8 <= b.size()) {
    uint32_t size = 0;
    std::memcpy(&size, &b[at + 4], 4);
    if (std::memcmp(&b[at], "data", 4) == 0) {
      const size_t n = std::min<size_t>(size, b.size() - at - 8) / 2;
      s.resize(n);
      std::memcpy(s.data(), &b[at + 8], n * 2);
      if (headerSize) *headerSize = at + 8;
      return s;
    }
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << "no data chunk: " << path;
  return s;
}

int RunTool(const std::string& cmd) {
  std::string out;
  const int rc = qeltest::RunCommand(cmd + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return rc;
}

// Tracks in the movie's format (44.1 kHz stereo 16 bit), made by sox and converted by the engine's own
// WAV writer, whose 46-byte header the mixing reads past.
struct TTrack {
  std::string path;
  Samples pcm;
};

class TMaterial {
 public:
  static TMaterial& Get() {
    static TMaterial m;
    return m;
  }
  const TTrack& Track(const std::string& name) {
    auto it = tracks.find(name);
    if (it != tracks.end()) return it->second;
    static const std::map<std::string, std::string> kSynth = {
        {"tone", "synth 2.5 sine 1000 vol 0.5"},
        {"loud", "synth 3 sine 2500 vol 0.9"},
        {"noise", "synth 2 whitenoise vol 0.4"},
        {"short", "synth 0.1 sine 700 vol 0.6"},
    };
    const std::string src = dir.File(name + "_src.wav"), dst = dir.File(name + ".wav");
    RunTool("sox -n -r 44100 -c 2 -b 16 " + Quote(src) + " " + kSynth.at(name));
    uint64_t sizeMs = 0;
    EXPECT_TRUE(ConvertMediaFileToWav(Utf8ToUtf16(src).c_str(), Utf8ToUtf16(dst).c_str(), 0, sizeMs, 2, 16, 44100,
                                      nullptr, nullptr));
    TTrack t{dst, {}};
    size_t header = 0;
    t.pcm = WavPcm(dst, &header);
    EXPECT_EQ(header, 46u) << name;
    EXPECT_FALSE(t.pcm.empty()) << name;
    return tracks[name] = std::move(t);
  }
  // ffmpeg's s16le decode of basic.mp4's AAC stream, every coded frame kept, less the one frame of
  // priming the file's edit list skips (the engine skips it too): each record plays the frame after
  // it, and the last record is silent.
  const Samples& Movie() {
    if (movie.empty()) {
      const std::string adts = dir.File("basic.aac"), raw = dir.File("basic.raw");
      RunTool("ffmpeg -v error -y -i " + Quote(qeltest::FixturePath("basic.mp4")) + " -vn -c:a copy -f adts " +
          Quote(adts));
      RunTool("ffmpeg -v error -y -i " + Quote(adts) + " -f s16le -ac 2 " + Quote(raw));
      auto b = qeltest::ReadWholeFile(raw);
      const size_t priming = 1024 * 2 * 2;
      if (b.size() >= priming) {
        b.erase(b.begin(), b.begin() + priming);
        b.insert(b.end(), priming, 0);
      }
      qeltest::WriteWholeFile(raw, b.data(), b.size());
      movie.resize(b.size() / 2);
      std::memcpy(movie.data(), b.data(), movie.size() * 2);
    }
    return movie;
  }
  // The same decode as a WAV file, for sox.
  std::string MovieWav() {
    const std::string wav = dir.File("basic.wav");
    if (qeltest::ReadWholeFile(wav).empty()) {
      Movie();
      RunTool("ffmpeg -v error -y -f s16le -ar 44100 -ac 2 -i " + Quote(dir.File("basic.raw")) + " " + Quote(wav));
    }
    return wav;
  }
  std::string File(const std::string& name) const { return dir.File(name); }

 private:
  qeltest::TempDir dir;
  std::map<std::string, TTrack> tracks;
  Samples movie;
};

constexpr uint32_t kNone = 0xFFFFFFFFu;

// The record lookups, by plain search of the player's maps.
uint32_t RecordOfVisible(const TQelPlayerBase& p, uint32_t v) {
  for (uint32_t r = 0; r < p.VideoFrames.size(); ++r)
    if (p.VideoFrames[r].visible_frame_index == v) return r;
  return kNone;
}
uint32_t AudioRecordAtVideoTime(const TQelPlayerBase& p, uint64_t videoTime) {
  const uint64_t t = videoTime * p.ui32AudioTimeScale / p.ui32VideoTimeScale;
  for (uint32_t a = 0; a < p.AudioFrames.size(); ++a)
    if (p.AudioFrames[a].time <= t && t < p.AudioFrames[a].time + p.AudioFrames[a].duration) return a;
  return kNone;
}
uint32_t AudioRecordOfLastInstant(const TQelPlayerBase& p, uint32_t v) {
  const auto& f = p.VideoFrames[RecordOfVisible(p, v)];
  return AudioRecordAtVideoTime(p, f.time + f.duration - 1);
}

struct TObjectCase {
  const char* track;  // a TMaterial track, or a name with no file
  uint32_t first, length, fadeOut;
  bool bLoop;
  uint32_t lengthAfterInsert = 0;  // non-zero: the record is edited in place to this length
};

struct TRange {
  uint32_t aStart = kNone, aEnd = kNone, aFade = kNone;
  bool bValid = false;
};

TRange RangeOf(const TQelPlayerBase& p, const TObjectCase& o, uint32_t length) {
  TRange r;
  const uint32_t n = p.GetVideoFramesNumber();
  if (length != 0 && uint64_t(o.first) + length - 1 >= n) return r;
  r.aStart = AudioRecordAtVideoTime(p, p.VideoFrames[RecordOfVisible(p, o.first)].time);
  if (length != 0) {
    r.aEnd = AudioRecordOfLastInstant(p, o.first + length - 1);
    if (o.fadeOut > 0 && o.fadeOut < length) r.aFade = AudioRecordOfLastInstant(p, o.first + length - o.fadeOut - 1);
  }
  r.bValid = r.aStart != kNone;
  return r;
}

// F bytes of the track's PCM at (a - aStart) * F, wrapping when looped; nothing when not all of it is there.
bool ReadTrack(const Samples& pcm, uint64_t position, size_t count, bool bLoop, Samples& out) {
  out.assign(count, 0);
  if (pcm.empty()) return false;
  if (!bLoop) {
    if (position + count > pcm.size()) return false;
    std::copy_n(pcm.begin() + long(position), count, out.begin());
    return true;
  }
  for (size_t i = 0; i < count; ++i) out[i] = pcm[(position + i) % pcm.size()];
  return true;
}

// The movie's decode with the objects mixed frame by frame by the rules (four at a time on SSE2).
Samples ExpectedMix(const TQelPlayerBase& p, const Samples& movie, const std::vector<TObjectCase>& objects,
                    bool bHighQuality, const int16_t* dither) {
  const size_t S = 1024 * p.ui8AudioChannels;
  Samples out = movie;
  uint32_t position = 0;
  for (uint32_t a = 0; a < p.AudioFrames.size() && (a + 1) * S <= movie.size(); ++a) {
    std::vector<Samples> tracks;
    for (const TObjectCase& o : objects) {
      const uint32_t length = o.lengthAfterInsert != 0 ? o.lengthAfterInsert : o.length;
      const TRange r = RangeOf(p, o, length);
      if (!r.bValid || a < r.aStart || a >= r.aEnd) continue;
      Samples t;
      const Samples empty;
      const auto& pcm = std::string(o.track).find('/') == std::string::npos ? TMaterial::Get().Track(o.track).pcm
                                                                            : empty;
      if (!ReadTrack(pcm, uint64_t(a - r.aStart) * S, S, o.bLoop, t)) continue;
      if (r.aFade != kNone && a >= r.aFade) {
        const float g = 1.0f - (1.0f / float(r.aEnd - r.aFade + 3)) * float(a - r.aFade + 1);
        for (int16_t& s : t) s = int16_t(float(s) * g);
      }
      tracks.push_back(std::move(t));
    }
    if (tracks.empty()) continue;
    Samples x(out.begin() + long(a * S), out.begin() + long((a + 1) * S));
    const Samples y = bHighQuality ? RuleHighQuality(x, tracks, true, dither, position) : RuleDefault(x, tracks, true);
    std::copy(y.begin(), y.end(), out.begin() + long(a * S));
  }
  return out;
}

Samples ReadOut(TQelPlayerBase& p) {
  Samples all;
  if (!p.AudioTrackOpen(2, 44100, 16, false, 0)) {
    ADD_FAILURE() << "AudioTrackOpen";
    return all;
  }
  std::vector<uint8_t> buf(4096 * 4);
  for (;;) {
    uint32_t n = uint32_t(buf.size());
    if (!p.AudioTrackGetNextData(buf.data(), &n)) break;
    const size_t at = all.size();
    all.resize(at + n / 2);
    std::memcpy(all.data() + at, buf.data(), n / 2 * 2);
  }
  p.AudioTrackClose();
  return all;
}

bool Insert(TQelPlayerBase& p, const TObjectCase& o) {
  auto m = std::make_unique<TQelMovieObject>();
  m->ObjectType = TQelMovieObjectType_AudioTrack;
  m->ui32FirstFrame = o.first;
  m->ui32LengthInFrames = o.length;
  m->AudioTrack.ui32FadeOutFrames = o.fadeOut;
  m->AudioTrack.bLoopAudio = o.bLoop ? 1 : 0;
  const std::string path = std::string(o.track).find('/') == std::string::npos ? TMaterial::Get().Track(o.track).path
                                                                               : TMaterial::Get().File(o.track);
  const std::u16string w = Utf8ToUtf16(path);
  std::copy(w.begin(), w.end(), m->AudioTrack.wcFinalFileName);
  m->AudioTrack.wcFinalFileName[w.size()] = 0;
  if (!p.InsertAudioTrack(m.get())) return false;
  if (o.lengthAfterInsert != 0)
    p.GetMovieObject(TQelMovieObjectType_AudioTrack, p.GetMovieObjectsCount(TQelMovieObjectType_AudioTrack) - 1)
        ->ui32LengthInFrames = o.lengthAfterInsert;
  return true;
}

struct TDiff {
  int worst = 0;
  size_t at = 0, n = 0;
};
TDiff Compare(const Samples& got, const Samples& want) {
  TDiff d;
  d.n = std::min(got.size(), want.size());
  for (size_t i = 0; i < d.n; ++i) {
    const int e = std::abs(int(got[i]) - int(want[i]));
    if (e > d.worst) d = {e, i, d.n};
  }
  return d;
}

// How many frames the objects changed against the plain decode (to show a case mixes where it should).
size_t ChangedFrames(const Samples& a, const Samples& b, size_t S) {
  size_t changed = 0;
  for (size_t f = 0; (f + 1) * S <= std::min(a.size(), b.size()); ++f) {
    int worst = 0;
    for (size_t i = f * S; i < (f + 1) * S; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    if (worst > 2) ++changed;
  }
  return changed;
}

struct TMovieCase {
  const char* name;
  std::vector<TObjectCase> objects;
  bool bDisable;
  const char* logLine;  // expected error line, or null
};
void PrintTo(const TMovieCase& c, std::ostream* os) { *os << c.name; }

class ObjectAudioMixMovie : public ::testing::TestWithParam<TMovieCase> {};

// The read-out of the whole movie is ffmpeg's decode with the objects mixed by the default rule.
TEST_P(ObjectAudioMixMovie, ReadOutIsTheDecodeMixedByTheDefaultRule) {
  const TMovieCase& c = GetParam();
  qeltest::LogServerFixture logs;
  logs.Register();
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  ASSERT_EQ(p.ui8AudioChannels, 2);
  ASSERT_EQ(p.GetVideoFramesNumber(), 60u);
  const Samples& movie = TMaterial::Get().Movie();
  ASSERT_EQ(movie.size(), p.AudioFrames.size() * 2048);
  for (const TObjectCase& o : c.objects) ASSERT_TRUE(Insert(p, o)) << o.track;
  if (c.bDisable) p.EnableMovieObjectsForPlayback(false);

  const Samples got = ReadOut(p);
  const Samples want = c.bDisable ? movie : ExpectedMix(p, movie, c.objects, false, nullptr);
  ASSERT_NEAR(double(got.size()), double(movie.size()), 2.0 * 64);
  const TDiff d = Compare(got, want);
  EXPECT_LE(d.worst, 1) << "at sample " << d.at << " (frame " << d.at / 2048 << "): " << got[d.at] << " vs "
                        << want[d.at];
  const size_t changed = ChangedFrames(want, movie, 2048);
  std::printf("%s: %zu of %zu frames mixed, worst difference %d\n", c.name, changed, p.AudioFrames.size(), d.worst);
  if (c.logLine != nullptr) {
    EXPECT_TRUE(logs.HasLine(c.logLine)) << logs.Dump();
  }
}

// Frames per case, independent of the engine: 1470 audio units per video frame, 1024 per record.
INSTANTIATE_TEST_SUITE_P(
    Objects, ObjectAudioMixMovie,
    ::testing::Values(
        TMovieCase{"MiddleRange", {{"tone", 15, 20, 0, false}}, false, nullptr},
        TMovieCase{"FadeOut", {{"tone", 10, 30, 10, false}}, false, nullptr},
        TMovieCase{"FadeOutOfOneFrame", {{"noise", 5, 12, 1, false}}, false, nullptr},
        TMovieCase{"LoopedShortTrack", {{"short", 5, 40, 0, true}}, false, nullptr},
        TMovieCase{"ShortTrackWithoutLoopStopsAtItsLastWholeFrame", {{"short", 5, 40, 0, false}}, false, nullptr},
        TMovieCase{"LengthZeroRunsToTheEndWithoutFade", {{"tone", 30, 0, 5, false}}, false, nullptr},
        TMovieCase{"TwoOverlappingTracks", {{"tone", 10, 30, 5, false}, {"noise", 20, 0, 0, true}}, false, nullptr},
        TMovieCase{"InvalidObjectIsSkipped",
                   {{"tone", 40, 10, 0, false, 25}, {"noise", 0, 12, 0, false}},
                   false,
                   "TQelPlayerBase::FindAndMixAudioTracks object is invalid, 40, 25 of 60"},
        TMovieCase{"MissingWavIsSilent", {{"missing/none.wav", 10, 20, 0, false}}, false, nullptr},
        TMovieCase{"DisabledObjectsLeaveTheSound", {{"tone", 0, 0, 0, true}}, true, nullptr}),
    [](const ::testing::TestParamInfo<TMovieCase>& i) { return std::string(i.param.name); });

// The ranges the cases rely on, worked out by hand from basic.mp4's maps (15360 and 44100 units, 512 per
// picture, 1024 per record): a case that mixed nowhere would prove nothing.
TEST(ObjectAudioMixMovieRanges, RecordsOfTheCases) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  ASSERT_EQ(p.ui32VideoTimeScale, 15360u);
  ASSERT_EQ(p.ui32AudioTimeScale, 44100u);
  struct TCase {
    const char* name;
    TObjectCase o;
    uint32_t aStart, aEnd, aFade;
  };
  // Frame v starts at 1470 v audio units; frame v's last instant is 1470 (v + 1) - 1 (rounded down).
  const TCase cases[] = {
      {"MiddleRange", {"tone", 15, 20, 0, false}, 15 * 1470 / 1024, (35 * 1470 - 1) / 1024, kNone},
      {"FadeOut", {"tone", 10, 30, 10, false}, 10 * 1470 / 1024, (40 * 1470 - 1) / 1024, (30 * 1470 - 1) / 1024},
      {"ToTheEnd", {"tone", 30, 0, 5, false}, 30 * 1470 / 1024, kNone, kNone},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TRange r = RangeOf(p, c.o, c.o.length);
    EXPECT_TRUE(r.bValid);
    EXPECT_EQ(r.aStart, c.aStart);
    EXPECT_EQ(r.aEnd, c.aEnd);
    EXPECT_EQ(r.aFade, c.aFade);
  }
}

// The summing rule over the whole movie is sox's plain sum (no dither) within the dither bit.
TEST(ObjectAudioMixHighQuality, ReadOutIsSoxSumWithinTheDitherBit) {
  TMaterial& m = TMaterial::Get();
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  p.SetAudioMixQuality(true);
  const TObjectCase whole{"loud", 0, 0, 0, false}, middle{"noise", 20, 25, 0, false};
  ASSERT_TRUE(Insert(p, whole));
  ASSERT_TRUE(Insert(p, middle));
  const TRange r = RangeOf(p, middle, middle.length);
  ASSERT_TRUE(r.bValid);
  ASSERT_EQ(RangeOf(p, whole, 0).aStart, 0u);

  // The middle track placed where it plays: from record aStart, for aEnd - aStart records.
  const std::string placed = m.File("noise_placed.wav"), sum = m.File("sum.wav");
  RunTool("sox " + Quote(m.Track("noise").path) + " " + Quote(placed) + " trim 0 " +
      std::to_string((r.aEnd - r.aStart) * 1024) + "s pad " + std::to_string(r.aStart * 1024) + "s");
  RunTool("sox -m -v 1 " + Quote(m.MovieWav()) + " -v 1 " + Quote(m.Track("loud").path) + " -v 1 " + Quote(placed) +
      " -D -b 16 " + Quote(sum));
  Samples want = WavPcm(sum);
  const Samples& movie = m.Movie();
  ASSERT_GE(want.size(), movie.size());
  want.resize(movie.size());

  const Samples got = ReadOut(p);
  ASSERT_NEAR(double(got.size()), double(movie.size()), 2.0 * 64);
  const TDiff d = Compare(got, want);
  EXPECT_LE(d.worst, 1) << "at sample " << d.at << " (frame " << d.at / 2048 << "): " << got[d.at] << " vs "
                        << want[d.at];
  // The loud tone clips the sum somewhere, so sox also agrees on saturation.
  EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](int16_t v) { return v == 32767 || v == -32768; }));
  // Exactly: the sum with its lowest bit from the player's table, the position running across frames.
  const Samples exact = ExpectedMix(p, movie, {whole, middle}, true, p.AudioMixDither);
  const TDiff e = Compare(got, exact);
  EXPECT_LE(e.worst, 1) << "at sample " << e.at;
  std::printf("against sox: worst %d; against the rule with the table: worst %d\n", d.worst, e.worst);
}

// The player's own table holds 0 and 1; the quality setters restart the table only on a change, and
// each caller's dither state starts again when the reset count moves on.
TEST(ObjectAudioMixHighQuality, SettersRestartTheDitherPositionOnlyOnAChange) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  ASSERT_TRUE(std::all_of(std::begin(p.AudioMixDither), std::end(p.AudioMixDither),
                          [](int16_t d) { return d == 0 || d == 1; }));
  ASSERT_TRUE(std::any_of(std::begin(p.AudioMixDither), std::end(p.AudioMixDither), [](int16_t d) { return d; }));
  ASSERT_TRUE(Insert(p, {"tone", 0, 0, 0, false}));
  const Samples& tone = TMaterial::Get().Track("tone").pcm;
  const uint32_t S = 2048;
  const uint32_t resets0 = p.ui32AudioMixDitherResets.load();
  p.SetAudioMixQuality(true);
  EXPECT_EQ(p.ui32AudioMixDitherResets.load(), resets0 + 1);
  p.SetAudioMixQuality(true);
  EXPECT_EQ(p.ui32AudioMixDitherResets.load(), resets0 + 1);

  TQelAudioMixDither d;
  d.ui32ResetsSeen = resets0;
  d.ui32Position = 777;
  auto mix = [&](uint32_t a) {
    Samples f(S, 0);
    p.FindAndMixAudioTracks(a, f.data(), S, &d);
    return f;
  };
  auto expect = [&](uint32_t a, uint32_t from) {
    Samples f(S);
    for (uint32_t i = 0; i < S; ++i)
      f[i] = int16_t((tone[a * S + i] & ~1) | p.AudioMixDither[(from + i) % 100000]);
    return f;
  };
  EXPECT_EQ(mix(3), expect(3, 0));  // behind the count: starts the table
  EXPECT_EQ(d.ui32Position, S);
  p.SetAudioMixQuality(true);  // no change: goes on
  EXPECT_EQ(mix(4), expect(4, S));
  EXPECT_EQ(d.ui32Position, 2 * S);
  p.SetAudioMixQuality(false);
  p.SetAudioMixQuality(true);
  EXPECT_EQ(mix(3), expect(3, 0));
  p.ResetAudioMixDither();
  EXPECT_EQ(mix(5), expect(5, 0));
  EXPECT_EQ(d.ui32Position, S);
}

// Forced one at a time, the mix takes the double and rand() paths; without objects nothing changes.
TEST(ObjectAudioMixHighQuality, ForcedOneAtATimeAndNoObjects) {
  TQelPlayerBase p;
  ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  const uint32_t S = 2048;
  Samples x(S);
  for (uint32_t i = 0; i < S; ++i) x[i] = int16_t(int(i * 37 % 2001) * 16 - 16000);
  Samples f = x;
  p.FindAndMixAudioTracks(2, f.data(), S, nullptr);
  EXPECT_EQ(f, x);

  ASSERT_TRUE(Insert(p, {"tone", 0, 0, 0, false}));
  const Samples& tone = TMaterial::Get().Track("tone").pcm;
  const Samples t(tone.begin() + 2 * S, tone.begin() + 3 * S);
  QelOverrideCpuFeatures(TCpuPath::Plain);
  f = x;
  p.FindAndMixAudioTracks(2, f.data(), S, nullptr);
  EXPECT_EQ(f, RuleDefault(x, {t}, false));
  p.SetAudioMixQuality(true);
  f = x;
  Win32Srand(5);
  p.FindAndMixAudioTracks(2, f.data(), S, nullptr);
  Win32Srand(5);
  uint32_t position = 0;
  EXPECT_EQ(f, RuleHighQuality(x, {t}, false, p.AudioMixDither, position));
  QelOverrideCpuFeatures(TCpuPath::Detected);
}

// ---- playing

// Goertzel amplitude of one frequency over a window of one channel of the capture.
double ToneAmplitude(const playtest::TStereo& c, double hz, size_t start, size_t n) {
  const double w = 2 * M_PI * hz / playtest::kRate, k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = start; i < start + n && i < c.Frames(); ++i) {
    const double s = c.At(i, 0) + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / double(n);
}

// A loud tone from the middle picture on: the device's sound carries it in the second half only, and
// the movie's own 440 Hz throughout.
TEST(ObjectAudioMixPlay, TheCapturedSoundCarriesTheTrackWhereItPlays) {
  playtest::TCapture::Silence();
  {
    playtest::TCapture cap;
    TQelPlayerBase p;
    ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
    ASSERT_TRUE(Insert(p, {"loud", 30, 0, 0, false}));
    playtest::TPlayLog log;
    log.Attach(p);
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(log.WaitForEnd(p.GetDuration() * 3 + 10000));
    playtest::WaitForDeviceToDrain(300, 10000);
    EXPECT_TRUE(p.Stop());
    const playtest::TStereo c = cap.Read();
    ASSERT_GT(c.Frames(), size_t(1.9 * playtest::kRate));
    const size_t n = size_t(0.6 * playtest::kRate);
    const size_t firstHalf = size_t(0.15 * playtest::kRate), secondHalf = size_t(1.2 * playtest::kRate);
    const double before = ToneAmplitude(c, 2500, firstHalf, n), after = ToneAmplitude(c, 2500, secondHalf, n);
    const double own1 = ToneAmplitude(c, 440, firstHalf, n), own2 = ToneAmplitude(c, 440, secondHalf, n);
    std::printf("2500 Hz: %.4f before, %.4f after; 440 Hz: %.4f, %.4f\n", before, after, own1, own2);
    EXPECT_LT(before, 0.01);
    EXPECT_GT(after, 0.3);
    EXPECT_GT(own1, 0.02);
    EXPECT_GT(own2, 0.02);
  }
  playtest::TCapture::Silence();
}

}  // namespace
