// Helpers of the export tests: ffprobe's and ffmpeg's view of an output, decoded pictures and sound,
// and the measures that compare them.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "export/driver/QelEncoder.h"
#include "platform/win32/Win32Api.h"
#include "tests/support/Fixtures.h"

namespace exporttest {

inline std::string Q(const std::string& s) { return "'" + s + "'"; }

inline std::string Shell(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  const int r = qeltest::RunCommand(cmd, &out);
  if (rc != nullptr) *rc = r;
  return out;
}

// ffprobe and a strict decode both accept the file.
inline bool PassesFfmpeg(const std::string& path, std::string* why = nullptr) {
  int rc1 = 0, rc2 = 0;
  const std::string probe = Shell("ffprobe -v error -show_format -show_streams " + Q(path) + " 2>&1 >/dev/null", &rc1);
  const std::string decode = Shell("ffmpeg -v error -xerror -i " + Q(path) + " -f null - 2>&1", &rc2);
  if (why != nullptr) *why = probe + decode;
  return rc1 == 0 && rc2 == 0 && probe.empty() && decode.empty();
}

// "key=value" lines of one stream ("v" or "a") of ffprobe.
inline std::map<std::string, std::string> Stream(const std::string& path, const char* kind) {
  std::map<std::string, std::string> m;
  std::istringstream in(Shell(std::string("ffprobe -v error -count_frames -select_streams ") + kind +
                              " -show_entries stream -of default=nw=1 " + Q(path)));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// Presentation times of the decoded pictures, in ms (rounded).
inline std::vector<int64_t> PictureTimesMs(const std::string& path) {
  std::vector<int64_t> t;
  std::istringstream in(Shell("ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 " + Q(path)));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) t.push_back(std::llround(std::stod(line) * 1000));
  return t;
}

// Pictures as packed RGB24, each w x h, through an optional filter.
struct TPictures {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> px;
  size_t Count() const { return w && h ? px.size() / (size_t(w) * h * 3) : 0; }
  const uint8_t* At(size_t i) const { return px.data() + i * size_t(w) * h * 3; }
  size_t Bytes() const { return size_t(w) * h * 3; }
};
inline TPictures DecodePictures(const std::string& path, uint32_t w, uint32_t h, const std::string& filter = "") {
  qeltest::TempDir d;
  TPictures p;
  p.w = w;
  p.h = h;
  const std::string out = d.File("p.rgb");
  const std::string cmd = "ffmpeg -v error -y -i " + Q(path) + (filter.empty() ? "" : " -vf " + Q(filter)) +
                          " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 " + Q(out);
  EXPECT_EQ(qeltest::RunCommand(cmd), 0) << cmd;
  p.px = qeltest::ReadWholeFile(out);
  return p;
}

// PSNR of two RGB24 pictures (or parts of equal size), in dB; 99 when equal.
inline double Psnr(const uint8_t* a, const uint8_t* b, size_t bytes) {
  double se = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(bytes) / se);
}

// Interleaved float sound at a rate and channel count, through ffmpeg (which honours edit lists).
inline std::vector<float> DecodeSound(const std::string& path, uint32_t rate, uint32_t channels) {
  qeltest::TempDir d;
  const std::string out = d.File("a.raw");
  const std::string cmd = "ffmpeg -v error -y -i " + Q(path) + " -vn -f f32le -ar " + std::to_string(rate) +
                          " -ac " + std::to_string(channels) + " " + Q(out);
  EXPECT_EQ(qeltest::RunCommand(cmd), 0) << cmd;
  const auto b = qeltest::ReadWholeFile(out);
  std::vector<float> s(b.size() / 4);
  std::memcpy(s.data(), b.data(), s.size() * 4);
  return s;
}

// The first sample (of a mono run) whose magnitude reaches the threshold, or -1.
inline long Onset(const std::vector<float>& s, float threshold, size_t from = 0) {
  for (size_t i = from; i < s.size(); ++i)
    if (std::fabs(s[i]) >= threshold) return long(i);
  return -1;
}

// One packet line of ffmpeg's framemd5 with stream copy.
struct TPacket {
  int stream = 0;
  int64_t dts = 0, pts = 0, duration = 0;
  uint32_t size = 0;
  std::string md5;
  bool operator==(const TPacket& o) const { return size == o.size && md5 == o.md5; }
};
inline std::vector<TPacket> Packets(const std::string& path, const std::string& extra = "") {
  std::vector<TPacket> out;
  std::istringstream in(Shell("ffmpeg -v error " + extra + " -i " + Q(path) + " -map 0 -c copy -f framemd5 -"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream f(line);
    TPacket p;
    f >> p.stream >> p.dts >> p.pts >> p.duration >> p.size >> p.md5;
    if (!f.fail()) out.push_back(p);
  }
  return out;
}

// The index of each stream of a kind ("video", "audio"), in stream order.
inline std::vector<int> StreamsOf(const std::string& path, const std::string& kind) {
  std::vector<int> idx;
  std::istringstream in(Shell("ffprobe -v error -show_entries stream=index,codec_type -of csv=p=0 " + Q(path)));
  for (std::string line; std::getline(in, line);) {
    const size_t c = line.find(',');
    if (c != std::string::npos && line.substr(c + 1) == kind) idx.push_back(std::stoi(line.substr(0, c)));
  }
  return idx;
}

inline std::string Md5(const std::string& path) {
  std::string out = Shell("md5sum " + Q(path) + " 2>/dev/null");
  return out.substr(0, out.find(' '));
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A player with a fixture open and the export's renderer and options.
inline void OpenFixture(TQelPlayerBase& p, const std::string& name, TVideoRenderers kind = TVideoRenderer_D3D9) {
  ASSERT_TRUE(p.Open(qeltest::FixturePathW(name).c_str())) << name;
  p.SetRenderer(kind);
}

inline void Mp4Options(TQelPlayerBase& p, int fps, int quality = 0) {
  p.SetEncoderOptions(TQelEncoderFormats::MP4Openh264, u"", 0, fps, quality, 128, false);
}

}  // namespace exporttest
