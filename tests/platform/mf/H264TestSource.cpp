/*
 * Reads the H.264 track of a media file through libavformat and makes frame hashes to check a
 * decoder against. Samples stay length-prefixed and in file order, while the parameter sets are
 * stored with start codes. DisplayOrder gives the order in which decoded frames should be
 * compared. The reference hashes come from ffmpeg's own decoding, and a YV12 frame is hashed in
 * I420 plane order so that the two strings can match.
 */
#include "tests/platform/mf/H264TestSource.h"

#include <algorithm>
#include <numeric>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

#include "tests/support/Fixtures.h"

namespace qeltest {

// Walks the avcC record, checking each length against n before reading on. Missing extradata has
// size 0 and fails at the first test. On failure t may already hold some of the sets.
static bool ParseAvcC(const uint8_t* p, int n, TH264Track* t) {
  if (n < 7 || p[0] != 1) return false;
  // The low two bits store the length size minus one, so 0xFF gives 3 + 1 = 4.
  t->nalLengthSize = (p[4] & 3) + 1u;
  int pos = 5;
  for (int kind = 0; kind < 2; ++kind) {
    if (pos >= n) return false;
    // The SPS count shares its byte with reserved bits, so 0xE1 means one set; the PPS count uses
    // the whole byte.
    const int count = kind == 0 ? (p[pos] & 0x1F) : p[pos];
    ++pos;
    for (int i = 0; i < count; ++i) {
      if (pos + 2 > n) return false;
      const int len = (p[pos] << 8) | p[pos + 1];
      pos += 2;
      if (pos + len > n) return false;
      static const uint8_t kStart[4] = {0, 0, 0, 1};
      t->parameterSets.insert(t->parameterSets.end(), kStart, kStart + 4);
      t->parameterSets.insert(t->parameterSets.end(), p + pos, p + pos + len);
      pos += len;
    }
  }
  return true;
}

bool LoadH264Track(const std::string& path, TH264Track* track) {
  *track = TH264Track();
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
  // From here failures are carried in ok instead of returning, so the packet and the format
  // context are freed on every path.
  bool ok = avformat_find_stream_info(fmt, nullptr) >= 0;
  const int vi = ok ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
  ok = vi >= 0;
  if (ok) {
    const AVCodecParameters* cp = fmt->streams[vi]->codecpar;
    track->width = uint32_t(cp->width);
    track->height = uint32_t(cp->height);
    ok = ParseAvcC(cp->extradata, cp->extradata_size, track);
  }
  AVPacket* pkt = av_packet_alloc();
  while (ok && av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == vi) {
      TH264Sample s;
      s.data.assign(pkt->data, pkt->data + pkt->size);
      s.pts = pkt->pts;
      s.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      track->samples.push_back(std::move(s));
    }
    // Needed for packets of other streams too, as each successful read hands over a reference.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return ok && !track->samples.empty();
}

std::vector<std::string> FrameMd5Reference(const std::string& path) {
  std::string out;
  RunCommand("ffmpeg -v error -i '" + path + "' -map 0:v:0 -fps_mode passthrough -pix_fmt yuv420p -f framemd5 -", &out);
  std::vector<std::string> hashes;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last comma-separated field of a framemd5 line; header lines start with # and
    // are skipped above.
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string h = line.substr(comma + 1);
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    hashes.push_back(h);
  }
  return hashes;
}

std::string Md5OfYV12AsI420(const uint8_t* frame, uint32_t w, uint32_t h) {
  // For 64 x 48, y is 3072 and c is 768, so V starts at 3072 and U at 3840.
  const size_t y = size_t(w) * h, c = size_t(w / 2) * (h / 2);
  AVMD5* md5 = av_md5_alloc();
  av_md5_init(md5);
  av_md5_update(md5, frame, y);
  av_md5_update(md5, frame + y + c, c);  // U is the third plane
  av_md5_update(md5, frame + y, c);      // V is the second
  uint8_t digest[16];
  av_md5_final(md5, digest);
  av_free(md5);
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : digest) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

std::vector<uint32_t> DisplayOrder(const TH264Track& track) {
  std::vector<uint32_t> order(track.samples.size());
  std::iota(order.begin(), order.end(), 0u);
  // Sorts indexes, not samples: times 0, 3, 1, 2 give 0, 2, 3, 1. Equal times keep their file
  // order.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return track.samples[a].pts < track.samples[b].pts; });
  return order;
}

}  // namespace qeltest
