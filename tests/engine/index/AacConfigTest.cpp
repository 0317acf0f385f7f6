/*
 * Runs a table of AAC configuration byte strings through ParseAudioSpecificConfig and compares the
 * verdict, frequency, channel count and frame length with the expected row. Truncated and empty
 * inputs must be refused.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/index/AacConfig.h"

TEST(AacConfig, FrequencyChannelsAndFrameLength) {
  struct {
    std::vector<uint8_t> Bytes;
    bool bOk;
    uint32_t ui32Frequency;
    uint8_t ui8Channels;
    uint32_t ui32FrameLength;
  } cases[] = {
      {{0x12, 0x10}, true, 44100, 2, 1024},                    // LC, index 4, stereo
      {{0x12, 0x10, 0x56, 0xE5, 0x00}, true, 44100, 2, 1024},  // with the SBR sync extension that ffmpeg writes
      {{0x11, 0x90}, true, 48000, 2, 1024},
      {{0x11, 0x88}, true, 48000, 1, 1024},
      {{0x13, 0x0C}, true, 24000, 1, 960},                     // frame-length flag
      {{0x16, 0x90}, true, 0, 2, 1024},                        // reserved index 13
      {{0x12, 0x00}, true, 44100, 0, 1024},                    // channels given elsewhere
      {{0x17, 0x80, 0x56, 0x22, 0x10}, true, 44100, 2, 1024},  // index 15: explicit 24-bit frequency
      {{0x17, 0x80, 0x3A, 0x98, 0x0C}, true, 30000, 1, 960},
      {{0x17, 0x80}, false, 0, 0, 0},                          // explicit frequency cut off
      {{0x17, 0x80, 0x56, 0x22}, false, 0, 0, 0},
      {{0x12}, false, 0, 0, 0},
      {{}, false, 0, 0, 0},
  };
  for (auto& c : cases) {
    // A new object for each row, so values parsed from one row cannot pass for the result of the
    // next.
    TAacConfig config;
    ASSERT_EQ(ParseAudioSpecificConfig(c.Bytes.data(), c.Bytes.size(), config), c.bOk) << c.Bytes.size();
    // For refused input only the return value counts; the zeros in those rows are fillers and
    // nothing is expected of the config's contents.
    if (!c.bOk) continue;
    EXPECT_EQ(config.ui32Frequency, c.ui32Frequency);
    EXPECT_EQ(config.ui8Channels, c.ui8Channels);
    EXPECT_EQ(config.ui32FrameLength, c.ui32FrameLength);
  }
}
