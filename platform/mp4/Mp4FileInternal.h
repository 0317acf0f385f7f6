// What a handle holds: the file, its movie header and the tracks with their tables.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mp4/Mp4File.h"

namespace qelmp4 {

struct TSample {
  uint64_t ui64Offset;
  uint64_t ui64Time;
  uint32_t ui32Size;
  uint32_t ui32Duration;
  int32_t i32RenderingOffset;
  uint8_t ui8Sync;
};

struct TTrack {
  uint32_t ui32Id = 0;
  char szType[5] = {};        // hdlr handler type
  char szMediaName[5] = {};   // first sample entry
  uint32_t ui32TimeScale = 0;
  uint64_t ui64Duration = 0;
  uint16_t ui16Width = 0;
  uint16_t ui16Height = 0;
  bool bHasAvcC = false;
  uint32_t ui32NALLengthSize = 0;
  std::vector<std::vector<uint8_t>> SPS;
  std::vector<std::vector<uint8_t>> PPS;
  bool bHasMp4a = false;
  uint16_t ui16SoundVersion = 0;
  uint16_t ui16Channels = 0;
  uint16_t ui16SampleSize = 0;
  uint32_t ui32SampleRate = 0;  // integer part of the 16.16 rate
  bool bHasEsds = false;
  uint8_t ui8ObjectType = 0;
  bool bHasDecoderConfig = false;
  std::vector<uint8_t> DecoderConfig;
  bool bHasStss = false;
  uint32_t ui32MaxSampleSize = 0;
  std::vector<TSample> Samples;
};

}  // namespace qelmp4

struct TMp4File {
  int iFd = -1;
  uint32_t ui32Verbosity = 0;
  std::string strPath;
  uint64_t ui64FileSize = 0;
  uint32_t ui32TimeScale = 0;
  uint64_t ui64Duration = 0;
  std::vector<qelmp4::TTrack> Tracks;
};

namespace qelmp4 {

// Sends a message through the process-wide callback when the verbosity bit is set.
void Report(uint32_t verbosity, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace qelmp4
