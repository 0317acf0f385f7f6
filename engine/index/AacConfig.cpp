/*
 * Unpacks the bit fields of an AAC configuration into plain numbers; bytes 0x12 0x10 give index 4,
 * so 44100 Hz, 2 channels and frames of 1024.
 */
#include "engine/index/AacConfig.h"

namespace {
constexpr uint32_t kFrequencies[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                       16000, 12000, 11025, 8000,  7350,  0,     0,     0};
}

bool ParseAudioSpecificConfig(const uint8_t* p, size_t n, TAacConfig& c) {
  if (p == nullptr || n < 2) return false;
  // 5 bits object type, 4 bits frequency index, then the channel byte's fields.
  const unsigned index = ((p[0] & 7u) << 1) | (p[1] >> 7);
  uint8_t channelByte;
  if (index == 15) {
    if (n < 5) return false;
    // The 24 bits straddle four bytes as 7 + 8 + 8 + 1, which leaves the channel fields at the
    // same bit positions as in the short form.
    c.ui32Frequency = uint32_t(p[1] & 0x7F) << 17 | uint32_t(p[2]) << 9 | uint32_t(p[3]) << 1 | uint32_t(p[4] >> 7);
    channelByte = p[4];
  } else {
    c.ui32Frequency = kFrequencies[index];
    channelByte = p[1];
  }
  c.ui8Channels = (channelByte >> 3) & 0xF;
  c.ui32FrameLength = (channelByte & 0x4) ? 960 : 1024;
  return true;
}
