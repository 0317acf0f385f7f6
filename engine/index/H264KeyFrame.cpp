/*
 * Decides whether an H.264 sample is a key frame by reading the start of its first slice header.
 * ClassifyH264Sample steps over the length-prefixed units, and H264BitReader decodes the two
 * Exp-Golomb numbers that open a slice: the first macroblock address and the slice type.
 */
#include "engine/index/H264KeyFrame.h"

#include "foundation/log/LogClient.h"

namespace {
const char* const kIsKeyframeNAL = "TQelPlayerBase::IsKeyframeNAL";
}

H264BitReader::H264BitReader(const uint8_t* data, size_t size) : pCurrent(data), uBitsLeft(8), pEnd(data + size) {}

uint32_t H264BitReader::ReadBit() {
  uint32_t bit = 0;
  if (pCurrent < pEnd) bit = (*pCurrent >> (uBitsLeft - 1)) & 1;
  if (--uBitsLeft == 0) {
    uBitsLeft = 8;
    if (pCurrent < pEnd) ++pCurrent;
  }
  return bit;
}

uint32_t H264BitReader::ReadBits(unsigned n) {
  uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 1 | ReadBit();
  return v;
}

// Counts zeros up to the first 1 bit, then reads as many suffix bits: 00101 has two zeros and
// suffix 1, giving 3 + 1 = 4.
bool H264BitReader::ReadUE(uint32_t& value) {
  unsigned zeros = 0;
  for (;;) {
    if (AtEnd()) return false;
    if (ReadBit() == 1) break;
    if (++zeros == 32) return false;  // 2^32 - 1 + suffix does not fit
  }
  uint64_t v = (uint64_t(1) << zeros) - 1 + ReadBits(zeros);
  if (v > 0xFFFFFFFFu) return false;
  value = uint32_t(v);
  return true;
}

TH264KeyFrameResult ClassifyH264Sample(const uint8_t* data, size_t size, uint32_t L, uint32_t* sliceType) {
  if (L < 1 || L > 4) {
    LogWarning("%s unsupported nal len size %u", kIsKeyframeNAL, L);
    return TH264KeyFrameResult::BadLengthSize;
  }
  size_t p = 0;
  while (p < size) {
    // A prefix needs at least one byte after it. Passing this test also keeps the subtraction in
    // the next check from wrapping.
    if (p + L >= size) {
      LogWarning("%s extra bytes at end of sample - nal len size %u, %u bytes left", kIsKeyframeNAL, L,
                 unsigned(size - p));
      return TH264KeyFrameResult::MalformedNal;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < L; ++i) n = n << 8 | data[p + i];
    // The unit starts after its length prefix and must hold at least its header byte.
    if (n == 0 || n > size - p - L) {
      LogWarning("%s nal length past end of buffer - sample size %u frame offset %u left %u", kIsKeyframeNAL, n,
                 unsigned(p), unsigned(size - p));
      return TH264KeyFrameResult::MalformedNal;
    }
    const uint8_t* unit = data + p + L;
    unsigned type = unit[0] & 0x1F;
    // Other units, such as parameter sets, are stepped over.
    if (type == 1 || type == 5) {
      H264BitReader br(unit + 1, n - 1);
      // The preset shows as -1 in the log when the slice type could not be read.
      uint32_t firstMb = 0, slice = 0xFFFFFFFFu;
      if (!br.ReadUE(firstMb) || !br.ReadUE(slice)) {
        LogError("%s %d slice type is not supported", kIsKeyframeNAL, int(slice));
        return TH264KeyFrameResult::UnsupportedSlice;
      }
      if (sliceType) *sliceType = slice;
      // Values 5 to 9 repeat 0 to 4 with the promise that the whole picture uses that type, hence
      // the pairs 2 and 7, 0 and 5, 1 and 6.
      switch (slice) {
        case 2:
        case 7:
          return TH264KeyFrameResult::KeyFrame;
        case 0:
        case 1:
        case 5:
        case 6:
          return TH264KeyFrameResult::NotKeyFrame;
        default:
          LogError("%s %d slice type is not supported", kIsKeyframeNAL, int(slice));
          return TH264KeyFrameResult::UnsupportedSlice;
      }
    }
    p += L + n;
  }
  return TH264KeyFrameResult::NoSlice;
}
