// A small MP4 box reader for tests: the box tree of a file (payloads read on demand, so large
// sparse files are cheap), a one-line rendering of the tree, and the sample tables.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace muxtest {

struct TBox {
  std::string type;
  uint64_t offset = 0;  // of the header
  uint64_t size = 0;    // header included
  uint32_t header = 8;
  std::vector<TBox> children;
  uint64_t PayloadOffset() const { return offset + header; }
  uint64_t PayloadSize() const { return size - header; }
};

class TBoxFile {
 public:
  explicit TBoxFile(const std::string& path);
  bool Ok() const { return ok; }
  const std::string& Error() const { return error; }
  const std::vector<TBox>& Top() const { return top; }
  // "ftyp mdat moov[mvhd iods trak[tkhd ...]]"; sample entries show their child boxes too.
  std::string Tree() const;
  // Path like "moov/trak#1/mdia/minf/stbl/stsz" (#n: the n-th box of that type, from 0); null when absent.
  const TBox* Find(const std::string& path) const;
  std::vector<uint8_t> Payload(const TBox& box) const;
  std::vector<uint8_t> Read(uint64_t offset, uint64_t size) const;

 private:
  bool Parse(uint64_t begin, uint64_t end, std::vector<TBox>& out, int depth);
  std::string path;
  uint64_t fileSize = 0;
  std::vector<TBox> top;
  bool ok = true;
  std::string error;
};

uint32_t BE32(const uint8_t* p);
uint16_t BE16(const uint8_t* p);
uint64_t BE64(const uint8_t* p);

// The tables of one track's stbl (path prefix like "moov/trak#0/mdia/minf/stbl").
struct TTrackTables {
  bool hasStts = false, hasStss = false, hasStco = false, hasCo64 = false;
  std::vector<std::pair<uint32_t, uint32_t>> stts;         // (count, delta)
  std::vector<uint32_t> stss;                              // 1-based
  std::vector<std::vector<uint32_t>> stsc;                 // (first_chunk, samples, index)
  uint32_t stszUniform = 0;
  uint32_t stszCount = 0;
  std::vector<uint32_t> sizes;  // every sample's size (expanded from a uniform size too)
  std::vector<uint64_t> offsets;
  // Samples of each chunk, expanded from stsc.
  std::vector<uint32_t> SamplesPerChunk() const;
  // Decode time of every sample in track units.
  std::vector<uint64_t> SampleTimes() const;
};
TTrackTables ReadTables(const TBoxFile& file, int trackIndex);

}  // namespace muxtest
