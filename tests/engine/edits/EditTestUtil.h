// Helpers of the edit tests: the engine's sound of a whole movie, raw bytes of maps, sample arithmetic.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/QelPlayerBase.h"

namespace edittest {

// The whole movie's sound through the audio-track read-out, interleaved, in the movie's own format.
inline std::vector<int16_t> EnginePcm(TQelPlayerBase& p) {
  uint32_t ch = 0, bits = 0, rate = 0;
  EXPECT_TRUE(p.GetAudioTrackProperties(ch, bits, rate));
  std::vector<int16_t> pcm;
  if (!p.AudioTrackOpen(ch, rate, 16, false, 0)) {
    ADD_FAILURE() << "AudioTrackOpen";
    return pcm;
  }
  std::vector<uint8_t> buf(32768);
  for (;;) {
    uint32_t n = uint32_t(buf.size());
    if (!p.AudioTrackGetNextData(buf.data(), &n)) break;
    const size_t at = pcm.size();
    pcm.resize(at + n / 2);
    std::memcpy(pcm.data() + at, buf.data(), n / 2 * 2);
  }
  p.AudioTrackClose();
  return pcm;
}

// Normalised cross-correlation of two runs of samples (0 when either is silent).
inline double Correlation(const int16_t* a, const int16_t* b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// 16-bit samples of raw little-endian bytes (a trailing odd byte is dropped).
template <typename TBytes>
std::vector<int16_t> ToSamples(const TBytes& bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// The raw bytes of records, for byte-equal comparisons.
template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

}  // namespace edittest
