// The MP4 export encoder end to end: 32-bit pictures and PCM in, a file that ffmpeg decodes, with
// the picture quality, the frame grid, the audio timing and every failure checked from outside.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "export/encoders/QelOpenh264Encoder.h"
#include "export/h264/OpenH264EncoderBridge.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LogServerFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

TQelEncoderParams MakeParams(const std::u16string& file, uint32_t w, uint32_t h, uint32_t fps, bool audio,
                             uint32_t quality = 0) {
  TQelEncoderParams p;
  p.wsFileName = file;
  p.ui32Width = w;
  p.ui32Height = h;
  p.ui32FPS = fps;
  p.ui32Quality = quality;
  p.bAudio = audio;
  p.ui32AudioSampleSize = 16;
  p.ui32AudioChannels = 2;
  p.ui32AudioFrequency = 44100;
  p.ui32AudioBitrate = 128 * 1024;
  return p;
}

// An upright B, G, R, A picture: smooth gradients with a square that moves with `frame`.
Bytes MakeUpright(uint32_t w, uint32_t h, int frame) {
  Bytes px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      const bool square = x >= uint32_t(20 + 4 * frame) % w && x < uint32_t(20 + 4 * frame) % w + 40 && y >= 60 &&
                          y < 100;
      p[0] = uint8_t(square ? 40 : (x * 255 / w));
      p[1] = uint8_t(square ? 200 : (y * 255 / h));
      p[2] = uint8_t(square ? 220 : ((x + y) * 255 / (w + h)));
      p[3] = 255;
    }
  return px;
}

// The same picture stored bottom-up, as the export hands it over.
Bytes BottomUp(const Bytes& upright, uint32_t w, uint32_t h) {
  Bytes out(upright.size());
  const size_t row = size_t(w) * 4;
  for (uint32_t y = 0; y < h; ++y) std::memcpy(&out[(h - 1 - y) * row], &upright[y * row], row);
  return out;
}

Bytes Solid(uint32_t w, uint32_t h, uint8_t v) {
  Bytes px(size_t(w) * h * 4, v);
  return px;
}

bool AddPicture(TQelOpenh264Encoder& enc, uint64_t t, const Bytes& px, uint32_t w, uint32_t h) {
  return enc.AddVideoFrame(t, px.data(), uint32_t(px.size()), w * 4, h, false);
}

// Interleaved stereo 16-bit PCM of `samples` sample frames, f(i) for both channels.
template <typename F>
Bytes Pcm(uint32_t samples, F f) {
  Bytes out(size_t(samples) * 4);
  auto* s = reinterpret_cast<int16_t*>(out.data());
  for (uint32_t i = 0; i < samples; ++i) s[2 * i] = s[2 * i + 1] = int16_t(f(i));
  return out;
}

Bytes Tone(uint32_t samples, double amplitude, double hz = 1000.0, uint32_t phase = 0) {
  return Pcm(samples, [&](uint32_t i) { return amplitude * std::sin(2 * M_PI * hz * (i + phase) / 44100.0); });
}

std::string RunTool(const std::string& cmd, int* status = nullptr) {
  std::string out;
  int rc = qeltest::RunCommand(cmd, &out);
  if (status) *status = rc;
  return out;
}

// ffprobe's key=value lines for one stream.
std::map<std::string, std::string> Probe(const std::string& file, const std::string& stream) {
  std::string out = RunTool("ffprobe -v error -count_frames -select_streams " + stream +
                        " -show_entries stream=codec_name,width,height,r_frame_rate,nb_read_frames,duration,"
                        "sample_rate,channels -of default=nw=1 '" + file + "'");
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

int DecodesCleanly(const std::string& file) {
  int rc = 0;
  RunTool("ffmpeg -v error -xerror -i '" + file + "' -f null - 2>&1", &rc);
  return rc;
}

// The decoded pictures as upright B, G, R, A bytes.
Bytes DecodeVideo(const qeltest::TempDir& dir, const std::string& file) {
  const std::string raw = dir.File("video.bgra");
  RunTool("ffmpeg -v error -y -i '" + file + "' -map 0:v -f rawvideo -pix_fmt bgra '" + raw + "'");
  return qeltest::ReadWholeFile(raw);
}

// The decoded audio as mono 16-bit samples at the file's rate.
std::vector<int16_t> DecodeAudio(const qeltest::TempDir& dir, const std::string& file) {
  const std::string raw = dir.File("audio.s16");
  RunTool("ffmpeg -v error -y -i '" + file + "' -map 0:a -ac 1 -f s16le '" + raw + "'");
  Bytes b = qeltest::ReadWholeFile(raw);
  std::vector<int16_t> s(b.size() / 2);
  if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t pixels) {
  double se = 0;
  for (size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) {
      double d = double(a[i * 4 + c]) - double(b[i * 4 + c]);
      se += d * d;
    }
  double mse = se / double(pixels * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double MeanLevel(const uint8_t* px, size_t pixels) {
  double sum = 0;
  for (size_t i = 0; i < pixels; ++i) sum += px[i * 4 + 1];
  return sum / double(pixels);
}

// Index of the first sample at or after `from` whose magnitude reaches `level`, or -1.
long FirstLoud(const std::vector<int16_t>& s, size_t from, int level) {
  for (size_t i = from; i < s.size(); ++i)
    if (std::abs(int(s[i])) >= level) return long(i);
  return -1;
}

long LastLoud(const std::vector<int16_t>& s, int level) {
  for (size_t i = s.size(); i-- > 0;)
    if (std::abs(int(s[i])) >= level) return long(i);
  return -1;
}

struct TNameScope {
  explicit TNameScope(const char* name) { OpenH264EncoderBridgeSetLibraryName(name); }
  ~TNameScope() { OpenH264EncoderBridgeSetLibraryName(nullptr); }
};

constexpr uint32_t kW = 320, kH = 240;

}  // namespace

// Two seconds of moving pictures and a tone: H.264 and AAC that ffmpeg decodes without error, at
// the size, rate and length given, and pictures close to their source at the best quality.
TEST(QelOpenh264Encoder, PicturesAndSoundMakeAnMP4ThatFfmpegDecodes) {
  for (bool flip : {false, true}) {
    SCOPED_TRACE(flip ? "top-down pictures with bFlip" : "bottom-up pictures");
    qeltest::TempDir dir;
    const std::string file = dir.File("out.mp4");
    std::vector<Bytes> upright;
    uint32_t audioSamples = 0;
    {
      TQelOpenh264Encoder enc;
      ASSERT_TRUE(enc.bEnabled);
      ASSERT_TRUE(enc.Init(MakeParams(dir.FileW("out.mp4"), kW, kH, 30, true, 0)));
      for (int i = 0; i < 60; ++i) {
        const uint64_t t = uint64_t(std::llround(i * 1000.0 / 30.0));
        upright.push_back(MakeUpright(kW, kH, i));
        const Bytes px = flip ? upright.back() : BottomUp(upright.back(), kW, kH);
        ASSERT_TRUE(enc.AddVideoFrame(t, px.data(), uint32_t(px.size()), kW * 4, kH, flip));
        // Audio blocks of 1024 sample frames, stamped in whole ms as the export does.
        while (audioSamples * 1000ull / 44100 <= t + 33) {
          Bytes pcm = Tone(1024, 8000, 440, audioSamples);
          EXPECT_TRUE(enc.AddAudioData(audioSamples * 1000ull / 44100, pcm.data(), uint32_t(pcm.size())));
          audioSamples += 1024;
        }
      }
      EXPECT_EQ(enc.pOpenH264Encoder->ui64SilentAudioFrames, 0u) << "continuous audio needs no padding";
      EXPECT_TRUE(enc.Finish());
    }
    ASSERT_EQ(DecodesCleanly(file), 0);
    auto v = Probe(file, "v");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["width"], "320");
    EXPECT_EQ(v["height"], "240");
    EXPECT_EQ(v["r_frame_rate"], "30/1");
    EXPECT_EQ(v["nb_read_frames"], "60");
    EXPECT_NEAR(std::stod(v["duration"]), 2.0, 0.001);
    auto a = Probe(file, "a");
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["sample_rate"], "44100");
    EXPECT_EQ(a["channels"], "2");
    // Every frame fed, the last one completed with silence; the codec's one frame of priming is
    // skipped by the track's edit list.
    const double audioFrames = std::ceil(audioSamples / 1024.0);
    EXPECT_NEAR(std::stod(a["duration"]), audioFrames * 1024 / 44100, 0.001);

    const Bytes decoded = DecodeVideo(dir, file);
    const size_t frameBytes = size_t(kW) * kH * 4;
    ASSERT_EQ(decoded.size(), frameBytes * 60);
    double worst = 99, sum = 0;
    for (int i = 0; i < 60; ++i) {
      double p = Psnr(decoded.data() + i * frameBytes, upright[size_t(i)].data(), size_t(kW) * kH);
      worst = std::min(worst, p);
      sum += p;
    }
    std::printf("[ measured ] QP 18 PSNR against the source: mean %.2f dB, worst %.2f dB\n", sum / 60, worst);
    // Measured about 40 dB (colour conversion and 4:2:0 sampling included); pictures upside down
    // or with a frame's offset come out far below.
    EXPECT_GT(worst, 37.0);
  }
}

// Pictures snap to the nearest point of the output grid; a gap is filled with the picture before
// it, and a picture less than a frame after the previous one is dropped.
TEST(QelOpenh264Encoder, FrameCountFollowsTheFrameGrid) {
  struct Case {
    const char* name;
    uint32_t fps;
    std::vector<uint64_t> times;
    int frames;
    bool lastShown;  // the last picture (the only bright one) is encoded, as the last frame
  };
  std::vector<uint64_t> every40;
  for (uint64_t t = 0; t < 1000; t += 40) every40.push_back(t);
  const Case cases[] = {
      {"0, 33, 66, 100 ms at 30 fps", 30, {0, 33, 66, 100}, 4, true},
      {"a second's gap is filled with the picture before it", 30, {0, 1000}, 31, true},
      {"10 ms after the first is dropped", 30, {0, 10}, 1, false},
      {"a repeated time is dropped", 30, {0, 33, 33}, 2, false},
      {"on the grid at 25 fps", 25, every40, 25, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qeltest::TempDir dir;
    const std::string file = dir.File("cfr.mp4");
    {
      TQelOpenh264Encoder enc;
      ASSERT_TRUE(enc.Init(MakeParams(dir.FileW("cfr.mp4"), kW, kH, c.fps, false)));
      for (size_t i = 0; i < c.times.size(); ++i) {
        const Bytes px = Solid(kW, kH, i + 1 == c.times.size() ? 230 : 20);
        EXPECT_TRUE(AddPicture(enc, c.times[i], px, kW, kH));
      }
      EXPECT_TRUE(enc.Finish());
    }
    ASSERT_EQ(DecodesCleanly(file), 0);
    auto v = Probe(file, "v");
    EXPECT_EQ(v["nb_read_frames"], std::to_string(c.frames));
    EXPECT_NEAR(std::stod(v["duration"]), double(c.frames) / c.fps, 0.002);
    const Bytes decoded = DecodeVideo(dir, file);
    const size_t frameBytes = size_t(kW) * kH * 4;
    ASSERT_EQ(decoded.size(), frameBytes * size_t(c.frames));
    for (int i = 0; i < c.frames; ++i) {
      const double level = MeanLevel(decoded.data() + size_t(i) * frameBytes, size_t(kW) * kH);
      const bool bright = c.lastShown && i + 1 == c.frames;
      EXPECT_NEAR(level, bright ? 230 : 20, 5) << "frame " << i;
    }
  }
}

// The file gives every AAC frame the same length, so audio that starts late or resumes after a gap
// gets silent frames in front: a tone burst placed at 1.0 s plays at 1.0 s.
TEST(QelOpenh264Encoder, LateOrInterruptedAudioStaysOnTime) {
  struct Case {
    const char* name;
    uint64_t quietUntilMs;  // a quiet tone from 0 to here (0: none), then nothing until 1000 ms
  };
  const Case cases[] = {
      {"audio starts at 1.0 s", 0},
      {"audio stops at 400 ms and resumes at 1.0 s", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qeltest::TempDir dir;
    const std::string file = dir.File("gap.mp4");
    uint64_t silentFrames = 0;
    {
      TQelOpenh264Encoder enc;
      ASSERT_TRUE(enc.Init(MakeParams(dir.FileW("gap.mp4"), kW, kH, 30, true)));
      const Bytes px = Solid(kW, kH, 128);
      for (int i = 0; i < 60; ++i) AddPicture(enc, uint64_t(std::llround(i * 1000.0 / 30.0)), px, kW, kH);
      for (uint32_t s = 0; s * 1000ull / 44100 < c.quietUntilMs; s += 1024) {
        Bytes quiet = Tone(1024, 500, 300, s);
        enc.AddAudioData(s * 1000ull / 44100, quiet.data(), uint32_t(quiet.size()));
      }
      for (uint32_t k = 0; k < 40; ++k) {
        Bytes loud = Tone(1024, 16000, 1000, k * 1024);
        EXPECT_TRUE(enc.AddAudioData(1000 + k * 1024ull * 1000 / 44100, loud.data(), uint32_t(loud.size())));
      }
      silentFrames = enc.pOpenH264Encoder->ui64SilentAudioFrames;
      EXPECT_TRUE(enc.Finish());
    }
    EXPECT_GT(silentFrames, 0u);
    ASSERT_EQ(DecodesCleanly(file), 0);
    const std::vector<int16_t> audio = DecodeAudio(dir, file);
    const long onset = FirstLoud(audio, size_t(44100 * (c.quietUntilMs + 100) / 1000), 4000);
    ASSERT_GE(onset, 0);
    const double ms = onset * 1000.0 / 44100;
    std::printf("[ measured ] tone burst placed at 1000 ms plays at %.1f ms\n", ms);
    // Within one AAC frame (23.2 ms): the frame grid and the codec's own delay of one frame.
    EXPECT_NEAR(ms, 1000.0, 1024 * 1000.0 / 44100 + 1);
  }
}

// The codec holds PCM back; finishing the export drains it, so the sound at the very end is there.
TEST(QelOpenh264Encoder, FinishKeepsTheLastAudioFrames) {
  qeltest::TempDir dir;
  const std::string file = dir.File("tail.mp4");
  const uint32_t blocks = 43;  // about one second
  {
    TQelOpenh264Encoder enc;
    ASSERT_TRUE(enc.Init(MakeParams(dir.FileW("tail.mp4"), kW, kH, 30, true)));
    const Bytes px = Solid(kW, kH, 128);
    for (int i = 0; i < 30; ++i) AddPicture(enc, uint64_t(std::llround(i * 1000.0 / 30.0)), px, kW, kH);
    for (uint32_t k = 0; k < blocks; ++k) {
      // Silence, except a tone in the last block and a half block after it.
      Bytes pcm = k + 1 == blocks ? Tone(1024, 16000) : Pcm(1024, [](uint32_t) { return 0; });
      enc.AddAudioData(k * 1024ull * 1000 / 44100, pcm.data(), uint32_t(pcm.size()));
    }
    Bytes half = Tone(512, 16000, 1000, 1024);
    enc.AddAudioData(blocks * 1024ull * 1000 / 44100, half.data(), uint32_t(half.size()));
    EXPECT_TRUE(enc.Finish());
  }
  ASSERT_EQ(DecodesCleanly(file), 0);
  const std::vector<int16_t> audio = DecodeAudio(dir, file);
  const long fed = long(blocks) * 1024 + 512;
  ASSERT_GE(long(audio.size()), fed) << "every sample fed comes back";
  const long last = LastLoud(audio, 4000);
  std::printf("[ measured ] last loud sample %ld of %zu decoded, %ld fed\n", last, audio.size(), fed);
  EXPECT_GE(last, fed - 64) << "the tone runs to the end of what was fed";
}

// Settings the encoder cannot work with are refused before the target file is touched.
TEST(QelOpenh264Encoder, BadSettingsAreRefusedAtInit) {
  struct Case {
    const char* name;
    uint32_t fps, quality, w, h;
  };
  const Case cases[] = {
      {"frame rate 0", 0, 0, kW, kH},     {"frame rate 1001", 1001, 0, kW, kH},
      {"frame rate -1 as unsigned", 0xFFFFFFFFu, 0, kW, kH}, {"quality 10", 30, 10, kW, kH},
      {"quality 99", 30, 99, kW, kH},     {"width 0", 30, 0, 0, kH},            {"odd width", 30, 0, 321, kH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qeltest::TempDir dir;
    const std::string file = dir.File("keep.mp4");
    ASSERT_TRUE(qeltest::WriteWholeFile(file, "old", 3));
    TQelOpenh264Encoder enc;
    TQelEncoderParams p = MakeParams(dir.FileW("keep.mp4"), c.w, c.h, c.fps, true, c.quality);
    EXPECT_FALSE(enc.Init(p));
    const Bytes px = Solid(kW, kH, 50);
    EXPECT_FALSE(AddPicture(enc, 0, px, kW, kH));
    EXPECT_FALSE(enc.Finish());
    EXPECT_EQ(qeltest::ReadWholeFile(file), Bytes({'o', 'l', 'd'})) << "the file there is left alone";
  }
}

// A file that cannot be created, or a disk that fills, reaches the encoder's result.
TEST(QelOpenh264Encoder, WriteFailuresReachTheResult) {
  enum Where { Missing, ReadOnly, DevFull, FullDisk };
  struct Case {
    const char* name;
    Where where;
  };
  const Case cases[] = {
      {"a missing folder", Missing},
      {"a read-only folder", ReadOnly},
      {"/dev/full", DevFull},
      {"a disk that fills during the export", FullDisk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qeltest::TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string ro = dir.File("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
    const std::string path = c.where == Missing    ? dir.File("missing/out.mp4")
                             : c.where == ReadOnly ? ro + "/out.mp4"
                             : c.where == DevFull  ? "/dev/full"
                                                   : dir.File("out.mp4");
    struct stat before {};
    if (c.where == DevFull) {
      ASSERT_EQ(stat(path.c_str(), &before), 0);
    }
    // Run in a child: root writes into read-only folders, so the export runs there as an ordinary
    // user, and a file size limit stands in for the full disk.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TQelOpenh264Encoder enc;  // loads the library before the user changes
      if (!enc.bEnabled) _exit(2);
      if (c.where == ReadOnly && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
      if (c.where == FullDisk) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {16 * 1024, 16 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      }
      TQelEncoderParams p = MakeParams(u"", kW, kH, 30, true);
      p.wsFileName.assign(path.begin(), path.end());
      const bool init = enc.Init(p);
      Bytes pcm = Tone(1024, 8000);
      for (int i = 0; init && i < 60; ++i) {
        const Bytes px = MakeUpright(kW, kH, i);
        AddPicture(enc, uint64_t(i) * 1000 / 30, px, kW, kH);
        enc.AddAudioData(uint64_t(i) * 1000 / 30, pcm.data(), uint32_t(pcm.size()));
      }
      const bool finished = enc.Finish();
      _exit(finished ? 1 : (init ? 3 : 0));  // 0: refused at Init, 3: reported by Finish, 1: success
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 0 || code == 3) << "exit " << code;
    struct stat st {};
    if (c.where == FullDisk) {
      EXPECT_EQ(code, 3) << "the file was made; its last writes failed";
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_LE(st.st_size, 16 * 1024);
      std::printf("[ measured ] %lld bytes written before the limit\n", (long long)st.st_size);
    } else if (c.where == DevFull) {
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device is still there";
      EXPECT_EQ(st.st_rdev, before.st_rdev);
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_NE(stat(path.c_str(), &st), 0) << "nothing was created";
    }
  }
}

// The quality index picks the constant quantiser; picture rows are 64-byte aligned.
TEST(QelOpenh264Encoder, QualityAndPictureLayoutAfterInit) {
  struct Case {
    uint32_t quality, qp, w, h, stride;
  };
  const Case cases[] = {{0, 18, 320, 240, 320}, {2, 26, 1366, 768, 1408}, {9, 40, 1920, 1080, 1920}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    qeltest::TempDir dir;
    TQelOpenh264Encoder enc;
    ASSERT_TRUE(enc.Init(MakeParams(dir.FileW("q.mp4"), c.w, c.h, 25, false, c.quality)));
    const TOpenH264BaseEncoder& b = *enc.pOpenH264Encoder;
    EXPECT_EQ(b.Params.i32MaxQp, int(c.qp));
    EXPECT_EQ(b.Params.i32MinQp, int(c.qp));
    EXPECT_EQ(b.Params.i32LayerQp, int(c.qp));
    EXPECT_EQ(b.Params.i32TargetBitrate, 0);
    EXPECT_EQ(b.Params.fFrameRate, 25.0f);
    for (const TOpenH264SourcePicture& p : b.SourcePictures) {
      EXPECT_EQ(p.ai32Stride[0], int(c.stride));
      EXPECT_EQ(p.ai32Stride[1], int(c.stride));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p.apData[0]) % 64, 0u);
      EXPECT_EQ(p.apData[1], p.apData[0] + size_t(c.stride) * c.h);
      EXPECT_EQ(p.i64TimeStampMs, TOpenH264BaseEncoder::kNoPictureTime);
    }
    EXPECT_EQ(b.pAACEncoder, nullptr) << "no audio, no AAC encoder";
  }
}

// Without audio the file has one track and audio blocks are not taken.
TEST(QelOpenh264Encoder, VideoOnlyExportHasNoAudioTrack) {
  qeltest::TempDir dir;
  const std::string file = dir.File("v.mp4");
  {
    TQelOpenh264Encoder enc;
    ASSERT_TRUE(enc.Init(MakeParams(dir.FileW("v.mp4"), kW, kH, 30, false)));
    const Bytes px = Solid(kW, kH, 90);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(AddPicture(enc, uint64_t(std::llround(i * 100.0 / 3)), px, kW, kH));
    Bytes pcm = Tone(1024, 8000);
    EXPECT_FALSE(enc.AddAudioData(0, pcm.data(), uint32_t(pcm.size())));
    EXPECT_TRUE(enc.Finish());
  }
  ASSERT_EQ(DecodesCleanly(file), 0);
  EXPECT_EQ(RunTool("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + file + "'"), "video\n");
}

// An encoder whose library is missing, or that was never set up, refuses everything.
TEST(QelOpenh264Encoder, UnusableOrUninitialisedEncoderRefusesWork) {
  qeltest::TempDir dir;
  const Bytes px = Solid(kW, kH, 90);
  Bytes pcm = Tone(1024, 8000);
  {
    TNameScope scope("libOrvencMissing.so");
    TQelOpenh264Encoder enc;
    EXPECT_FALSE(enc.bEnabled);
    EXPECT_FALSE(enc.Init(MakeParams(dir.FileW("none.mp4"), kW, kH, 30, true)));
    EXPECT_FALSE(AddPicture(enc, 0, px, kW, kH));
    EXPECT_FALSE(enc.AddAudioData(0, pcm.data(), uint32_t(pcm.size())));
    EXPECT_FALSE(enc.Finish());
  }
  TQelOpenh264Encoder enc;
  ASSERT_TRUE(enc.bEnabled);
  EXPECT_FALSE(AddPicture(enc, 0, px, kW, kH)) << "Encoder was not initialized.";
  EXPECT_FALSE(enc.AddAudioData(0, pcm.data(), uint32_t(pcm.size())));
  EXPECT_FALSE(enc.Finish());
  struct stat st {};
  EXPECT_NE(stat(dir.File("none.mp4").c_str(), &st), 0);
}

// A picture buffer smaller than the picture is refused, not read past, and the export reports it.
TEST(QelOpenh264Encoder, ShortPictureBufferIsRefused) {
  qeltest::TempDir dir;
  TQelOpenh264Encoder enc;
  ASSERT_TRUE(enc.Init(MakeParams(dir.FileW("short.mp4"), kW, kH, 30, false)));
  const Bytes px = Solid(kW, kH, 90);
  EXPECT_TRUE(AddPicture(enc, 0, px, kW, kH));
  EXPECT_FALSE(enc.AddVideoFrame(33, px.data(), uint32_t(px.size() - 1), kW * 4, kH, false));
  EXPECT_FALSE(enc.AddVideoFrame(66, px.data(), uint32_t(px.size()), kW * 4 - 4, kH, false));
  EXPECT_FALSE(enc.Finish());
}

// The lines an export leaves in the log: its settings, a picture before set-up, the frame grid's
// statistics and an incomplete file.
TEST(QelOpenh264Encoder, LogLines) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  logs.SetLevel(3);
  logs.Clear();
  qeltest::TempDir dir;
  const Bytes px = Solid(kW, kH, 90);
  {
    TQelOpenh264Encoder enc;
    EXPECT_FALSE(AddPicture(enc, 0, px, kW, kH));
    TQelEncoderParams p = MakeParams(dir.FileW("log.mp4"), kW, kH, 30, true, 2);
    ASSERT_TRUE(enc.Init(p));
    EXPECT_TRUE(AddPicture(enc, 0, px, kW, kH));
    EXPECT_TRUE(enc.Finish());
  }
  EXPECT_TRUE(logs.HasLine("Encoder was not initialized.")) << logs.Dump();
  EXPECT_TRUE(logs.HasLine("TQelOpenh264Encoder::Init try to init openh264 '" + dir.File("log.mp4") +
                           "', video 1, width 320, height 240, fps 30, bitratqualitymode 1, bitrate 0, quality 26, "
                           "audio 1, size 16, channels 2, freq 44100, bitrate 131072"))
      << logs.Dump();
  EXPECT_TRUE(logs.HasLine("Video CFR stat: 0 full frames encoded, 0 full frames skipped, 0 partial frames inserted, "
                           "0 last frame timestamp"))
      << logs.Dump();
  EXPECT_FALSE(logs.HasLine("the MP4 file is incomplete"));

  logs.Clear();
  {
    TQelOpenh264Encoder enc;
    ASSERT_TRUE(enc.Init(MakeParams(dir.FileW("short.mp4"), kW, kH, 30, false)));
    EXPECT_FALSE(enc.AddVideoFrame(0, px.data(), 16, kW * 4, kH, false));
    EXPECT_FALSE(enc.Finish());
  }
  EXPECT_TRUE(logs.HasLine("TQelOpenh264Encoder::AddVideoFrame picture of 16 bytes, stride 1280, is too small")) << logs.Dump();
}
