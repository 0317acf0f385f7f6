// What a handle holds: the file, its movie header and the tracks with their tables; a handle
// from Mp4Create also holds the state of the file being written.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <memory>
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

// A box kept as it was read: its type and payload (the header is written anew).
struct TRawBox {
  uint32_t ui32Type = 0;
  std::vector<uint8_t> Payload;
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
  // Index of the first sample of each chunk, one per chunk-offset entry (empty chunks included).
  std::vector<uint32_t> ChunkFirstSample;
  // What a clone copies: tkhd, mdhd, hdlr, the media header (vmhd, smhd, ...; type 0 when absent),
  // dinf (type 0 when absent) and stsd.
  TRawBox Tkhd, Mdhd, Hdlr, MediaHeader, Dinf, Stsd;
};

// Buffered output at tracked positions; the first failure sticks and later writes do nothing.
struct TOutput {
  int iFd = -1;
  uint64_t ui64Pos = 0;         // end of everything written, buffered bytes included
  std::vector<uint8_t> Buffer;  // bytes not yet in the file; they end at ui64Pos
  int iError = 0;               // errno of the first failure

  bool Write(const void* data, size_t size);
  bool WriteAt(uint64_t pos, const void* data, size_t size);  // flushes first; ui64Pos unchanged
  bool Flush();
  bool Failed() const { return iError != 0; }
  // Every byte at pos, retrying short writes; false (iError set) on the first failure.
  bool PwriteAll(const uint8_t* p, size_t size, uint64_t pos);
};

// Samples of one track written one after another form a chunk, up to these limits.
constexpr uint32_t kMaxChunkSamples = 256;
constexpr uint64_t kMaxChunkBytes = uint64_t(4) << 20;

// State of a file being written: ftyp, an 8-byte free box, mdat (samples in write order), moov.
struct TWriteState {
  TOutput Out;
  uint64_t ui64MdatPos = 0;    // the free box; it becomes the first half of a 64-bit mdat header
  uint64_t ui64DataStart = 0;  // first sample byte
  uint64_t ui64Limit = 0;      // LargeLimit() at creation
  uint32_t ui32NextTrackId = 1;
  size_t stChunkTrack = SIZE_MAX;  // track of the open chunk
  uint32_t ui32ChunkSamples = 0;
  uint64_t ui64ChunkBytes = 0;
};

// Chunk offsets and box sizes above this take the 64-bit forms (co64, a 64-bit mdat size).
// 0xFFFFFFFF unless lowered, so that tests see the switch without writing 4 GiB.
uint64_t LargeLimit();
// Sets the limit (0 restores the default); returns the previous one.
uint64_t SetLargeLimit(uint64_t limit);

}  // namespace qelmp4

struct TMp4File {
  int iFd = -1;
  uint32_t ui32Verbosity = 0;
  std::string strPath;
  uint64_t ui64FileSize = 0;
  uint32_t ui32TimeScale = 0;
  uint64_t ui64Duration = 0;
  std::vector<qelmp4::TTrack> Tracks;
  std::unique_ptr<qelmp4::TWriteState> pWrite;  // only on handles from Mp4Create
};

namespace qelmp4 {

// Sends a message through the process-wide callback when the verbosity bit is set.
void Report(uint32_t verbosity, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Writes the moov of a handle from Mp4Create and closes its file; true when the file is complete.
bool FinishWrite(TMp4File& file);
// Puts a written file's buffered samples into the file, so that they can be read back.
bool FlushWrite(TMp4File& file);

}  // namespace qelmp4
