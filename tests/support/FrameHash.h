// md5 of a decoded YV12 frame hashed in Y, U, V order, as ffmpeg's framemd5 of yuv420p gives it.
// Header-only: the programs that include it link FFmpeg's libavutil already.
#pragma once
extern "C" {
#include <libavutil/md5.h>
}

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qeltest {

inline std::string Md5AsI420(const uint8_t* f, uint32_t w, uint32_t h) {
  const size_t y = size_t(w) * h, c = size_t(w / 2) * (h / 2);
  std::vector<uint8_t> i420(y + 2 * c);
  std::memcpy(i420.data(), f, y);
  std::memcpy(i420.data() + y, f + y + c, c);
  std::memcpy(i420.data() + y + c, f + y, c);
  uint8_t md5[16];
  av_md5_sum(md5, i420.data(), int(i420.size()));
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md5[i]);
  return hex;
}

}  // namespace qeltest
