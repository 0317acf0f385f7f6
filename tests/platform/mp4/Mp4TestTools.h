// Test tools for MP4 files: ffprobe's view of a file, and a box tree for making malformed or
// rewritten copies of the fixtures.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qeltest {

struct TProbePacket {
  int iStream = -1;
  int64_t i64Dts = 0;  // edit lists ignored: the raw decode times of the file
  int64_t i64Pts = 0;
  uint64_t ui64Duration = 0;
  uint32_t ui32Size = 0;
  uint64_t ui64Pos = 0;
  bool bKey = false;
};

struct TProbeStream {
  std::map<std::string, std::string> Fields;  // index, codec_type, time_base, nb_frames, ...
  std::string Get(const std::string& key) const;
  int64_t Int(const std::string& key) const;
  double Rational(const std::string& key) const;  // "30/1" -> 30
};

struct TProbe {
  std::vector<TProbeStream> Streams;
  std::vector<TProbePacket> Packets;  // file order
  double dFormatDuration = 0;
  // The packets of one stream, in decode order.
  std::vector<TProbePacket> Of(int stream) const;
};

// Runs ffprobe on the file; false when it fails.
bool RunProbe(const std::string& path, TProbe& out);

// ---- boxes
struct TBoxNode {
  std::string strType;
  std::vector<uint8_t> Prefix;  // payload bytes before the children (all of it for a leaf)
  std::vector<TBoxNode> Children;
  bool bContainer = false;
  bool bLargeSize = false;  // write a 64-bit size
};

// Parses a whole file (or payload) into boxes, descending into the known containers
// (moov, trak, mdia, minf, stbl, edts, dinf, stsd, avc1, mp4a).
bool ParseBoxes(const std::vector<uint8_t>& bytes, std::vector<TBoxNode>& out);
std::vector<uint8_t> SerializeBoxes(const std::vector<TBoxNode>& boxes);
// The index-th box (in file order) along a path of types ("moov/trak/mdia/minf/stbl/stsz").
TBoxNode* FindBox(std::vector<TBoxNode>& boxes, const std::string& path, int index = 0);
// Byte offset in the file of the first box along the path (its header), or -1.
int64_t FindBoxOffset(const std::vector<uint8_t>& bytes, const std::string& path, int index = 0);

void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v);
uint32_t GetU32(const std::vector<uint8_t>& b, size_t at);
void AppendU32(std::vector<uint8_t>& b, uint32_t v);
void AppendU64(std::vector<uint8_t>& b, uint64_t v);

}  // namespace qeltest
