// The part of an AudioSpecificConfig (ISO/IEC 14496-3) the player reads: the sampling
// frequency, the channel configuration and the frame-length flag.
#pragma once
#include <cstddef>
#include <cstdint>

struct TAacConfig {
  uint32_t ui32Frequency = 0;    // 0 for the reserved indexes 13 and 14
  uint8_t ui8Channels = 0;       // the channel configuration (0: given elsewhere)
  uint32_t ui32FrameLength = 0;  // 960 with the frame-length flag, else 1024
};

// False when the bytes are fewer than what the configuration announces: two, or five for an
// explicit 24-bit frequency (index 15).
bool ParseAudioSpecificConfig(const uint8_t* pData, size_t stSize, TAacConfig& Config);
