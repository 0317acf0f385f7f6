// Test helpers: the H.264 samples of a recording as the MP4 stores them, and the per-frame
// MD5 reference that the ffmpeg program computes for the same file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qeltest {

struct TH264Sample {
  std::vector<uint8_t> data;  // NAL units with big-endian lengths
  int64_t pts = 0;            // presentation time in track units
  bool key = false;
};

struct TH264Track {
  uint32_t width = 0, height = 0;
  uint32_t nalLengthSize = 0;
  std::vector<uint8_t> parameterSets;  // SPS and PPS in Annex-B form
  std::vector<TH264Sample> samples;    // in decode order
};

bool LoadH264Track(const std::string& path, TH264Track* track);

// Hashes of every frame in display order (ffmpeg -f framemd5, yuv420p: Y, U, V).
std::vector<std::string> FrameMd5Reference(const std::string& path);

// MD5 of a packed 4:2:0 frame whose second plane is V (YV12), hashed in Y, U, V order.
std::string Md5OfYV12AsI420(const uint8_t* frame, uint32_t w, uint32_t h);

// Record index of the k-th frame in display order (decode-order indexes sorted by pts).
std::vector<uint32_t> DisplayOrder(const TH264Track& track);

}  // namespace qeltest
