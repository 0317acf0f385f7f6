// Shared pieces of the whole-chain play tests: recordings made with the ffmpeg CLI, reference decodes,
// the captured device output, and the measures that compare them.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "platform/mfx/MfxAudio.h"
#include "platform/wasapi/Wasapi.h"
#include "platform/win32/Win32Api.h"
#include "tests/support/Fixtures.h"

namespace playtest {

constexpr uint32_t kRate = 48000;
// libavcodec's AAC encoder starts its output one codec frame late; ffmpeg's decode drops that frame
// through the file's edit list, and so does the engine: its sound and ffmpeg's decode line up.
constexpr long kPriming = 0;
// The right channel holds 1 kHz bursts of 200 ms at every whole second; the left one band-limited noise,
// so that a window of it matches the source at one lag only.
constexpr double kBurstHz = 1000.0;
constexpr double kBurstSeconds = 0.2;

enum TTracks { tkAudioVideo, tkVideoOnly, tkAudioOnly };

// Recordings shared by the tests of one process, made on first use.
class TMovies {
 public:
  static TMovies& Get() {
    static TMovies m;
    return m;
  }
  // A recording of the given length and tracks (160 x 120, 30 fps, no B-frames, AAC 48 kHz stereo); the
  // sound may have a length of its own.
  std::string Movie(uint32_t seconds, TTracks tracks, uint32_t audioSeconds = 0) {
    std::lock_guard<std::mutex> l(mutex);
    const std::string name = "movie" + std::to_string(seconds) + "_" + std::to_string(int(tracks)) + "_" +
                             std::to_string(audioSeconds) + ".mp4";
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    const std::string path = dir.File(name);
    const std::string d = std::to_string(seconds);
    std::string cmd = "ffmpeg -v error -y";
    if (tracks != tkAudioOnly) cmd += " -f lavfi -i testsrc2=s=160x120:r=30:d=" + d;
    if (tracks != tkVideoOnly) {
      const std::string ad = std::to_string(audioSeconds != 0 ? audioSeconds : seconds);
      cmd += " -f lavfi -i 'anoisesrc=d=" + ad + ":c=white:r=48000:a=0.3:seed=7,lowpass=f=6000,lowpass=f=6000'";
      cmd += " -f lavfi -i \"aevalsrc='0.5*sin(2*PI*1000*t)*lt(mod(t\\,1)\\,0.2)':s=48000:d=" + ad + "\"";
      const int a = tracks == tkAudioOnly ? 0 : 1;
      cmd += " -filter_complex '[" + std::to_string(a) + ":a][" + std::to_string(a + 1) + ":a]amerge=inputs=2[a]'";
      if (tracks != tkAudioOnly) cmd += " -map 0:v";
      cmd += " -map '[a]' -c:a aac -b:a 192k -ar 48000 -ac 2";
    }
    if (tracks != tkAudioOnly) cmd += " -c:v libx264 -bf 0 -g 30 -pix_fmt yuv420p";
    cmd += " '" + path + "' 2>&1";
    std::string out;
    if (qeltest::RunCommand(cmd, &out) != 0) {
      ADD_FAILURE() << "ffmpeg failed: " << out;
      return {};
    }
    made[name] = path;
    return path;
  }
  std::string File(const std::string& name) const { return dir.File(name); }

 private:
  qeltest::TempDir dir;
  std::mutex mutex;
  std::map<std::string, std::string> made;
};

// Interleaved stereo float samples.
struct TStereo {
  std::vector<float> s;
  size_t Frames() const { return s.size() / 2; }
  float At(size_t frame, int ch) const { return s[frame * 2 + size_t(ch)]; }
};

// ffmpeg's decode of the movie's audio as float stereo at 48 kHz; at a speed other than 1 the decode is
// played faster as a tape would, the pitch following.
inline TStereo ReferenceDecode(const std::string& movie, double speed) {
  qeltest::TempDir d;
  const std::string out = d.File("ref.raw");
  std::string filter;
  if (speed != 1.0)
    filter = " -af asetrate=" + std::to_string(int(std::lround(kRate * speed))) + ",aresample=48000";
  const std::string cmd = "ffmpeg -v error -y -i '" + movie + "'" + filter + " -f f32le -ac 2 -ar 48000 '" + out + "'";
  TStereo r;
  if (qeltest::RunCommand(cmd) != 0) {
    ADD_FAILURE() << cmd;
    return r;
  }
  const auto b = qeltest::ReadWholeFile(out);
  r.s.resize(b.size() / 4);
  std::memcpy(r.s.data(), b.data(), r.s.size() * 4);
  return r;
}

// Routes the software device's output into a WAV file for as long as it lives; the clients opened in the
// meantime write to it. Afterwards the device is silent.
class TCapture {
 public:
  explicit TCapture(const std::string& name = "capture.wav") { Redirect(name); }
  ~TCapture() { Silence(); }
  // Clients initialised from now on write to this file.
  void Redirect(const std::string& name) {
    path = dir.File(name);
    TAudioDeviceSettings s;
    s.Sink = askWavFile;
    s.sWavPath = path;
    AudioDeviceConfigure(s);
  }
  static void Silence() {
    TAudioDeviceSettings s;
    s.Sink = askNone;
    AudioDeviceConfigure(s);
  }
  bool Exists() const { return !qeltest::ReadWholeFile(path).empty(); }
  // The captured float stereo samples (the header the device keeps current is checked).
  TStereo Read(const std::string& name = {}) const {
    const auto b = qeltest::ReadWholeFile(name.empty() ? path : dir.File(name));
    TStereo r;
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0) {
      ADD_FAILURE() << "no capture";
      return r;
    }
    uint16_t tag, channels;
    uint32_t rate, bytes;
    std::memcpy(&tag, &b[20], 2);
    std::memcpy(&channels, &b[22], 2);
    std::memcpy(&rate, &b[24], 4);
    std::memcpy(&bytes, &b[40], 4);
    EXPECT_EQ(tag, 3);  // IEEE float
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, kRate);
    bytes = std::min<uint32_t>(bytes, uint32_t(b.size() - 44));
    r.s.resize(bytes / 4);
    std::memcpy(r.s.data(), &b[44], r.s.size() * 4);
    return r;
  }

 private:
  qeltest::TempDir dir;
  std::string path;
};

// A window of the capture against the reference: the lag at which they match best (capture frame i
// against reference frame i - lag) and the normalised correlation there.
struct TMatch {
  long lag = 0;
  double corr = 0;
};
inline TMatch FindLag(const TStereo& cap, const TStereo& ref, int ch, size_t start, size_t n, long lagMin,
                      long lagMax) {
  TMatch best{lagMin, -2};
  if (start + n > cap.Frames()) return best;
  double ee = 0;
  for (size_t i = 0; i < n; ++i) ee += double(cap.At(start + i, ch)) * cap.At(start + i, ch);
  for (long lag = lagMin; lag <= lagMax; ++lag) {
    const long r0 = long(start) - lag;
    if (r0 < 0 || size_t(r0) + n > ref.Frames()) continue;
    double er = 0, cr = 0;
    for (size_t i = 0; i < n; ++i) {
      const double a = cap.At(start + i, ch), b = ref.At(size_t(r0) + i, ch);
      cr += a * b;
      er += b * b;
    }
    const double c = (ee > 0 && er > 0) ? cr / std::sqrt(ee * er) : 0;
    if (c > best.corr) best = {lag, c};
  }
  return best;
}

// Gain of a capture window against the reference at a known lag: the least-squares factor, and the
// residual relative to the reference level.
struct TGain {
  double gain = 0;
  double residual = 0;
};
inline TGain GainAt(const TStereo& cap, const TStereo& ref, size_t start, size_t n, long lag) {
  double cr = 0, rr = 0;
  for (size_t i = start; i < start + n && i < cap.Frames(); ++i)
    for (int ch = 0; ch < 2; ++ch) {
      const long j = long(i) - lag;
      const double b = (j >= 0 && size_t(j) < ref.Frames()) ? ref.At(size_t(j), ch) : 0.0;
      cr += cap.At(i, ch) * b;
      rr += b * b;
    }
  TGain g;
  g.gain = rr > 0 ? cr / rr : 0;
  double res = 0;
  for (size_t i = start; i < start + n && i < cap.Frames(); ++i)
    for (int ch = 0; ch < 2; ++ch) {
      const long j = long(i) - lag;
      const double b = (j >= 0 && size_t(j) < ref.Frames()) ? ref.At(size_t(j), ch) : 0.0;
      res += (cap.At(i, ch) - g.gain * b) * (cap.At(i, ch) - g.gain * b);
    }
  g.residual = rr > 0 ? std::sqrt(res / rr) : 0;
  return g;
}

// Frequency of one channel over a window, from its zero crossings.
inline double ZeroCrossingHz(const TStereo& cap, int ch, size_t start, size_t n) {
  long first = -1, last = -1, count = 0;
  for (size_t i = start + 1; i < start + n && i < cap.Frames(); ++i) {
    if ((cap.At(i - 1, ch) < 0) != (cap.At(i, ch) < 0)) {
      if (first < 0) first = long(i);
      last = long(i);
      ++count;
    }
  }
  if (count < 3) return 0;
  return double(count - 1) / 2.0 / (double(last - first) / kRate);
}

inline double Peak(const TStereo& cap, size_t start, size_t n) {
  double p = 0;
  for (size_t i = start; i < start + n && i < cap.Frames(); ++i)
    p = std::max({p, double(std::fabs(cap.At(i, 0))), double(std::fabs(cap.At(i, 1)))});
  return p;
}

// What the player's callbacks saw, with the clock position read on the play thread at each frame.
struct TPlayLog {
  struct TFrame {
    uint32_t visible;
    uint64_t ms;
    int64_t clockMs;
    ULONGLONG tick;
  };
  TQelPlayerBase* pPlayer = nullptr;
  std::mutex m;
  std::vector<TFrame> frames;
  std::atomic<int> ends{0};
  std::atomic<int> inside{0};
  std::atomic<ULONGLONG> endTick{0};
  uint32_t ui32SleepInCallbackMs = 0;

  void Attach(TQelPlayerBase& p) {
    pPlayer = &p;
    p.SetFrameDisplayedCallback(Frame, this);
    p.SetEndOfPlayCallback(End, this);
  }
  static void Frame(void* u, uint32_t visible, uint64_t, uint64_t ms) {
    auto* l = static_cast<TPlayLog*>(u);
    l->inside.fetch_add(1);
    const int64_t pos = int64_t(l->pPlayer->GetPlayPosition());
    {
      std::lock_guard<std::mutex> g(l->m);
      l->frames.push_back({visible, ms, pos, GetTickCount64()});
    }
    if (l->ui32SleepInCallbackMs != 0) Sleep(l->ui32SleepInCallbackMs);
    l->inside.fetch_sub(1);
  }
  static void End(void* u) {
    auto* l = static_cast<TPlayLog*>(u);
    l->inside.fetch_add(1);
    l->endTick.store(GetTickCount64());
    l->ends.fetch_add(1);
    l->inside.fetch_sub(1);
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return frames.size();
  }
  std::vector<TFrame> Frames() {
    std::lock_guard<std::mutex> g(m);
    return frames;
  }
  bool WaitForEnd(ULONGLONG ms) {
    const ULONGLONG t0 = GetTickCount64();
    while (ends.load() == 0 && GetTickCount64() - t0 < ms) Sleep(5);
    return ends.load() != 0;
  }
};

// How far each shown frame's movie time was from the clock when its callback ran, over the frames from
// the given one on; at a speed other than 1 the distance in real time is the movie time over the speed.
struct TSync {
  int64_t maxAbs = 0, minOffset = 0, maxOffset = 0;
  double mean = 0;
  double speed = 1.0;
  size_t n = 0;
  double MaxWallMs() const { return double(maxAbs) / speed; }
};
inline TSync SyncOf(const std::vector<TPlayLog::TFrame>& frames, size_t from = 0, double speed = 1.0) {
  TSync s;
  s.speed = speed;
  double sum = 0;
  for (size_t i = from; i < frames.size(); ++i) {
    const int64_t d = frames[i].clockMs - int64_t(frames[i].ms);
    if (s.n == 0) s.minOffset = s.maxOffset = d;
    s.minOffset = std::min(s.minOffset, d);
    s.maxOffset = std::max(s.maxOffset, d);
    s.maxAbs = std::max<int64_t>(s.maxAbs, d < 0 ? -d : d);
    sum += double(d);
    ++s.n;
  }
  s.mean = s.n ? sum / double(s.n) : 0;
  return s;
}

// Bounds a loaded machine (the whole suite in parallel, with sanitizers) still meets: the play thread may
// be descheduled between the clock and the callback, and frames that are late are dropped by design.
constexpr double kMaxOffsetWallMs = 100;
constexpr double kMinShownShare = 0.8;

// Waits until the device has consumed nothing for quiet ms; returns the tick of the last consumption.
inline ULONGLONG WaitForDeviceToDrain(ULONGLONG quiet, ULONGLONG limit) {
  const ULONGLONG t0 = GetTickCount64();
  uint64_t last = AudioDeviceFramesConsumed();
  ULONGLONG lastChange = GetTickCount64();
  while (GetTickCount64() - lastChange < quiet && GetTickCount64() - t0 < limit) {
    Sleep(5);
    const uint64_t now = AudioDeviceFramesConsumed();
    if (now != last) {
      last = now;
      lastChange = GetTickCount64();
    }
  }
  return lastChange;
}

inline std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

// Declares the audio runtime missing for as long as it lives.
struct TNoAudioRuntime {
  TNoAudioRuntime() { MFXSetAudioRuntimeAvailable(false); }
  ~TNoAudioRuntime() { MFXSetAudioRuntimeAvailable(true); }
};

}  // namespace playtest
