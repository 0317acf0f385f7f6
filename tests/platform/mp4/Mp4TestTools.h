// Test tools for MP4 files: the library's messages, ffprobe's and ffmpeg's view of a file, and a
// box tree for making malformed or rewritten copies of the fixtures.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/mp4/Mp4File.h"

namespace qeltest {

// Captures the library's messages ("<level> mp4: <text>") while it lives.
class Mp4Messages {
 public:
  Mp4Messages();
  ~Mp4Messages();
  Mp4Messages(const Mp4Messages&) = delete;
  Mp4Messages& operator=(const Mp4Messages&) = delete;
  std::vector<std::string> Take();
  std::string Joined();
};

struct TMp4Closer {
  void operator()(TMp4File* h) const { Mp4Close(h); }
};
using TMp4Ptr = std::unique_ptr<TMp4File, TMp4Closer>;
TMp4Ptr OpenMp4(const std::string& path, uint32_t verbosity = MP4_VERBOSE_ERROR | MP4_VERBOSE_WARNING);

// Clones the source's tracks in the order given into a new file and writes every sample with its
// duration, rendering offset and sync flag, interleaved by decode time (the earlier track in
// the order first on a tie), as a direct copy does.
struct TCopyResult {
  bool bAllWritten = false;  // every clone and every write succeeded
  bool bComplete = false;    // Mp4Close's answer
  std::vector<TMp4TrackId> Ids;
};
TCopyResult CopyMovie(const std::string& src, const std::string& dst, const std::vector<TMp4TrackId>& order);

// Lowers the size past which the writer takes the 64-bit forms, for one scope (0: the default).
class ScopedLargeLimit {
 public:
  explicit ScopedLargeLimit(uint64_t limit);
  ~ScopedLargeLimit();
  ScopedLargeLimit(const ScopedLargeLimit&) = delete;
  ScopedLargeLimit& operator=(const ScopedLargeLimit&) = delete;

 private:
  uint64_t ui64Previous;
};

// Runs body in a child process whose files may not grow past limit bytes (a full disk: writes
// fail with EFBIG), with the library's messages silenced; returns the child's exit code, 100
// when the limit could not be set, -1 when it did not exit.
int RunWithFileSizeLimit(uint64_t limit, const std::function<int()>& body);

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

// `ffmpeg -i path -map 0 -c copy -f framemd5 -`, split by stream: the header lines (time base,
// codec, extradata md5, ...) and one line per packet (dts, pts, duration, size, md5), each
// without its stream index.
struct TFrameMd5Stream {
  std::vector<std::string> Header;
  std::vector<std::string> Packets;
};
using TFrameMd5 = std::map<int, TFrameMd5Stream>;
// False when ffmpeg fails. ignoreEditList: the raw timestamps of the file.
bool RunFrameMd5(const std::string& path, bool ignoreEditList, TFrameMd5& out);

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

// The types of a file's top-level boxes, in order.
std::vector<std::string> TopLevelBoxes(const std::string& path);
// From an stbl: the sample count of each chunk (stsc over the stco/co64 entries), and the
// chunk offsets.
std::vector<uint32_t> SamplesPerChunk(TBoxNode& stbl);
std::vector<uint64_t> ChunkOffsets(TBoxNode& stbl);

void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v);
uint32_t GetU32(const std::vector<uint8_t>& b, size_t at);
void AppendU32(std::vector<uint8_t>& b, uint32_t v);
void AppendU64(std::vector<uint8_t>& b, uint64_t v);

}  // namespace qeltest
