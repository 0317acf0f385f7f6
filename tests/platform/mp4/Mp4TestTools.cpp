/*
 * Supports MP4 tests by copying movies sample by sample, collecting library messages, running
 * external probes and editing files as box trees. CopyMovie produces an output file that RunProbe
 * and RunFrameMd5 can then examine through ffprobe and ffmpeg. For byte-level work, ParseBoxes
 * turns a file's bytes into TBoxNode trees, FindBox reaches a node to read or change, and
 * SerializeBoxes writes the tree back with recomputed sizes. The message callback and the
 * large-size limit are process-wide state, so the objects that set them must not have interleaved
 * lifetimes.
 */
#include "tests/platform/mp4/Mp4TestTools.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "platform/mp4/Mp4FileInternal.h"
#include "tests/support/Fixtures.h"

namespace qeltest {

namespace {

std::mutex gMessagesLock;
std::vector<std::string> gMessages;

// Text beyond 1023 characters is cut off. Formatting happens before the lock is taken, so the lock
// covers only the push into the shared list.
void Capture(int level, const char* library, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> l(gMessagesLock);
  gMessages.push_back(std::to_string(level) + " " + library + ": " + text);
}

}  // namespace

// Drops messages left by an earlier test before capture starts. The list and the callback are
// global, so use one instance at a time.
Mp4Messages::Mp4Messages() {
  std::lock_guard<std::mutex> l(gMessagesLock);
  gMessages.clear();
  Mp4SetMessageCallback(Capture);
}

// Clears the callback instead of restoring an earlier one; destroying one instance ends capture
// for any other still alive.
Mp4Messages::~Mp4Messages() { Mp4SetMessageCallback(nullptr); }

// Moving the vector out leaves the shared list empty, so a second call returns only messages that
// arrived since the first. Joined drains the list in the same way.
std::vector<std::string> Mp4Messages::Take() {
  std::lock_guard<std::mutex> l(gMessagesLock);
  return std::move(gMessages);
}

std::string Mp4Messages::Joined() {
  std::string all;
  for (auto& m : Take()) all += m + "\n";
  return all;
}

TMp4Ptr OpenMp4(const std::string& path, uint32_t verbosity) { return TMp4Ptr(Mp4Read(path.c_str(), verbosity)); }

// Merges the tracks by decode time, writing the earliest pending sample next. If either file
// cannot be opened, the result is returned before bAllWritten is set to true.
TCopyResult CopyMovie(const std::string& src, const std::string& dst, const std::vector<TMp4TrackId>& order) {
  TCopyResult r;
  TMp4Ptr in = OpenMp4(src);
  if (!in) return r;
  TMp4FileHandle out = Mp4Create(dst.c_str(), MP4_VERBOSE_ERROR | MP4_VERBOSE_WARNING);
  if (out == nullptr) return r;
  r.bAllWritten = true;
  for (TMp4TrackId id : order) {
    // A failed clone still pushes its 0 id, which keeps r.Ids index-aligned with order.
    r.Ids.push_back(Mp4CloneTrack(out, in.get(), id));
    r.bAllWritten &= r.Ids.back() != 0;
  }
  // Holds the next sample to copy for each entry of order; sample ids start at 1.
  std::vector<TMp4SampleId> next(order.size(), 1);
  std::vector<uint8_t> data;
  for (;;) {
    int best = -1;
    unsigned __int128 bestTime = 0, bestScale = 1;
    for (size_t k = 0; k < order.size(); ++k) {
      if (next[k] > Mp4GetTrackNumberOfSamples(in.get(), order[k])) continue;
      unsigned __int128 t = Mp4GetSampleTime(in.get(), order[k], next[k]);
      unsigned __int128 scale = Mp4GetTrackTimeScale(in.get(), order[k]);
      // Compares t/scale with bestTime/bestScale by cross-multiplying, which avoids rounding, and
      // 128 bits keep the products from overflowing. With 512 at scale 15360 as best and 1024 at
      // 48000 as candidate, 1024*15360 = 15728640 is below 512*48000 = 24576000, so the candidate
      // wins. On a tie the track listed earlier in order stays.
      if (best < 0 || t * bestScale < bestTime * scale) {
        best = int(k);
        bestTime = t;
        bestScale = scale;
      }
    }
    if (best < 0) break;
    const TMp4TrackId id = order[size_t(best)];
    const TMp4SampleId s = next[size_t(best)]++;
    // The &= operator does not short-circuit, so one failure is remembered while the remaining
    // samples are still processed.
    r.bAllWritten &= Mp4ReadSample(in.get(), id, s, data);
    r.bAllWritten &= Mp4WriteSample(out, r.Ids[size_t(best)], data.data(), uint32_t(data.size()),
                                    Mp4GetSampleDuration(in.get(), id, s), Mp4GetSampleRenderingOffset(in.get(), id, s),
                                    Mp4GetSampleSync(in.get(), id, s));
  }
  r.bComplete = Mp4Close(out);
  return r;
}

// SetLargeLimit hands back the value it replaces, which the destructor reinstates. Nested
// instances must therefore end in reverse order of creation.
ScopedLargeLimit::ScopedLargeLimit(uint64_t limit) : ui64Previous(qelmp4::SetLargeLimit(limit)) {}

ScopedLargeLimit::~ScopedLargeLimit() { qelmp4::SetLargeLimit(ui64Previous); }

// Runs body in a forked child so that the limit never touches the test process. Returns body's
// exit status, or -1 if fork or wait fails or a signal kills the child. Only the low 8 bits
// survive: a body returning 256 is seen as 0.
int RunWithFileSizeLimit(uint64_t limit, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // By default SIGXFSZ would kill the child on the first write past the limit; ignoring it makes
    // that write fail with an error that body can observe.
    signal(SIGXFSZ, SIG_IGN);
    Mp4SetMessageCallback([](int, const char*, const char*, va_list) {});
    rlimit r{limit, limit};
    // Status 100 marks a limit that could not be set, so body should not use it. _exit skips exit
    // handlers and does not flush stdio buffers inherited from the parent.
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TProbeStream::Get(const std::string& key) const {
  auto it = Fields.find(key);
  return it == Fields.end() ? std::string() : it->second;
}

// A missing field or non-numeric text such as "N/A" yields 0.
int64_t TProbeStream::Int(const std::string& key) const { return std::strtoll(Get(key).c_str(), nullptr, 10); }

// Accepts a fraction or a plain number: "30000/1001" gives about 29.97, "25" gives 25, and "0/0"
// gives 0 instead of a division by zero. The numerator parse stops at the slash by itself.
double TProbeStream::Rational(const std::string& key) const {
  std::string v = Get(key);
  size_t slash = v.find('/');
  if (slash == std::string::npos) return std::strtod(v.c_str(), nullptr);
  double d = std::strtod(v.c_str() + slash + 1, nullptr);
  return d == 0 ? 0 : std::strtod(v.c_str(), nullptr) / d;
}

std::vector<TProbePacket> TProbe::Of(int stream) const {
  std::vector<TProbePacket> r;
  for (const auto& p : Packets)
    if (p.iStream == stream) r.push_back(p);
  return r;
}

namespace {

// Splits "packet|stream_index=0|pts=512" into two entries; the leading section name has no '=' and
// is skipped. Only the first '=' divides an item, so values may contain more.
std::map<std::string, std::string> SplitCompact(const std::string& line) {
  std::map<std::string, std::string> m;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, '|')) {
    size_t eq = item.find('=');
    if (eq != std::string::npos) m[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return m;
}

}  // namespace

// Resets out first, so a failed command leaves no stale data. Edit lists are ignored in order to
// report the media's own timestamps. Output without any stream also counts as failure.
bool RunProbe(const std::string& path, TProbe& out) {
  out = TProbe{};
  std::string text;
  std::string cmd = "ffprobe -v error -ignore_editlist 1 -show_entries "
                    "packet=stream_index,pts,dts,duration,size,pos,flags:"
                    "stream=index,codec_type,time_base,nb_frames,width,height,avg_frame_rate,sample_rate,channels,"
                    "duration_ts:format=duration -of compact '" +
                    path + "'";
  if (RunCommand(cmd, &text) != 0) return false;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    auto m = SplitCompact(line);
    if (line.rfind("packet|", 0) == 0) {
      TProbePacket p;
      // Indexing the map with an absent key creates an empty string, so missing numbers parse as
      // 0.
      p.iStream = std::atoi(m["stream_index"].c_str());
      p.i64Dts = std::strtoll(m["dts"].c_str(), nullptr, 10);
      p.i64Pts = std::strtoll(m["pts"].c_str(), nullptr, 10);
      p.ui64Duration = std::strtoull(m["duration"].c_str(), nullptr, 10);
      p.ui32Size = uint32_t(std::strtoul(m["size"].c_str(), nullptr, 10));
      p.ui64Pos = std::strtoull(m["pos"].c_str(), nullptr, 10);
      p.bKey = m["flags"].find('K') != std::string::npos;
      out.Packets.push_back(p);
    } else if (line.rfind("stream|", 0) == 0) {
      TProbeStream s;
      s.Fields = m;
      out.Streams.push_back(s);
    } else if (line.rfind("format|", 0) == 0) {
      out.dFormatDuration = std::strtod(m["duration"].c_str(), nullptr);
    }
  }
  return !out.Streams.empty();
}

// Groups ffmpeg's per-packet checksums by stream index. Stream copy means the stored packets are
// hashed without being decoded.
bool RunFrameMd5(const std::string& path, bool ignoreEditList, TFrameMd5& out) {
  out.clear();
  std::string text;
  std::string cmd = std::string("ffmpeg -v error ") + (ignoreEditList ? "-ignore_editlist 1 " : "") + "-i '" + path +
                    "' -map 0 -c copy -f framemd5 -";
  if (RunCommand(cmd, &text) != 0) return false;
  std::stringstream ss(text);
  std::string line;
  auto trim = [](std::string s) {
    size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b);
  };
  while (std::getline(ss, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {  // "#tb 0: 1/15360", "#extradata 1,  5, md5"; other header lines name no stream
      size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      std::string rest = line.substr(sp + 1);
      char* end = nullptr;
      long index = std::strtol(rest.c_str(), &end, 10);
      // Keeps only lines where a number is followed by ':' or ','. "#version: 2" has a number but
      // nothing after it, so it is dropped.
      if (end == rest.c_str() || (*end != ':' && *end != ',')) continue;
      // The name and value are joined without a separator: "#tb 0: 1/15360" is stored under stream
      // 0 as "tb1/15360".
      out[int(index)].Header.push_back(line.substr(1, sp - 1) + trim(std::string(end + 1)));
    } else {
      size_t comma = line.find(',');
      if (comma == std::string::npos) continue;
      // atoi stops at the first comma, giving the stream index; the text after that comma is kept
      // as one string for comparison.
      out[std::atoi(line.c_str())].Packets.push_back(trim(line.substr(comma + 1)));
    }
  }
  return !out.empty();
}

// Reads big-endian. The caller must ensure that four bytes exist from at, since no bounds are
// checked.
uint32_t GetU32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Lists box types in file order. A size of 1 means a 64-bit size follows, and 0 means the box runs
// to the end of the file.
std::vector<std::string> TopLevelBoxes(const std::string& path) {
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  std::vector<std::string> types;
  size_t p = 0;
  while (bytes.size() - p >= 8) {
    uint64_t size = GetU32(bytes, p);
    if (size == 1 && bytes.size() - p >= 16) size = uint64_t(GetU32(bytes, p + 8)) << 32 | GetU32(bytes, p + 12);
    if (size == 0) size = bytes.size() - p;
    // Added before the size check, so a truncated final box is still listed. The check then keeps
    // p within the file, which the unsigned subtraction in the loop condition relies on.
    types.emplace_back(reinterpret_cast<const char*>(&bytes[p + 4]), 4);
    if (size < 8 || size > bytes.size() - p) break;
    p += size;
  }
  return types;
}

// Uses stco with 4-byte entries if present, otherwise co64 with 8-byte entries; neither gives an
// empty list. The payload starts with 4 bytes of version and flags, then the count, so entries
// begin at byte 8.
std::vector<uint64_t> ChunkOffsets(TBoxNode& stbl) {
  std::vector<uint64_t> offsets;
  const TBoxNode* co = FindBox(stbl.Children, "stco");
  const bool wide = co == nullptr;
  if (wide) co = FindBox(stbl.Children, "co64");
  if (co == nullptr) return offsets;
  const uint32_t n = GetU32(co->Prefix, 4);
  for (uint32_t i = 0; i < n; ++i)
    offsets.push_back(wide ? uint64_t(GetU32(co->Prefix, 8 + 8 * i)) << 32 | GetU32(co->Prefix, 12 + 8 * i)
                           : GetU32(co->Prefix, 8 + 4 * i));
  return offsets;
}

// Expands the run-length stsc table to one count per chunk. With 5 chunks and entries (first 1, 10
// samples) and (first 4, 3 samples), the result is 10, 10, 10, 3, 3.
std::vector<uint32_t> SamplesPerChunk(TBoxNode& stbl) {
  const size_t chunks = ChunkOffsets(stbl).size();
  std::vector<uint32_t> counts(chunks, 0);
  const TBoxNode* stsc = FindBox(stbl.Children, "stsc");
  if (stsc == nullptr) return counts;
  const uint32_t entries = GetU32(stsc->Prefix, 4);
  for (uint32_t e = 0; e < entries; ++e) {
    const uint32_t first = GetU32(stsc->Prefix, 8 + 12 * e);
    // The last run has no successor, so it extends through the final chunk; chunk numbers start at
    // 1, hence chunks + 1.
    const uint32_t next = e + 1 < entries ? GetU32(stsc->Prefix, 8 + 12 * (e + 1)) : uint32_t(chunks + 1);
    for (uint32_t c = first; c < next && c <= chunks; ++c) counts[c - 1] = GetU32(stsc->Prefix, 12 + 12 * e);
  }
  return counts;
}

void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

void AppendU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (24 - 8 * i)));
}

void AppendU64(std::vector<uint8_t>& b, uint64_t v) {
  AppendU32(b, uint32_t(v >> 32));
  AppendU32(b, uint32_t(v));
}

namespace {

// Number of fixed-field bytes between a box's header and its first child; other types have none.
size_t PrefixOf(const std::string& type) {
  if (type == "stsd") return 8;
  if (type == "avc1") return 78;
  if (type == "mp4a") return 28;
  return 0;
}

// ParseRange descends into these types only. Other boxes stay raw bytes, so FindBox cannot reach
// anything nested in them.
bool IsContainer(const std::string& type) {
  static const char* kTypes[] = {"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf", "stsd", "avc1", "mp4a"};
  for (const char* t : kTypes)
    if (type == t) return true;
  return false;
}

// Recursively parses sibling boxes. A leaf keeps its whole payload in Prefix, while a container
// keeps just its fixed fields there. Fewer than 8 trailing bytes end the range without an error
// and are not stored. On false, out may already hold earlier siblings.
bool ParseRange(const uint8_t* p, const uint8_t* end, std::vector<TBoxNode>& out) {
  while (end - p >= 8) {
    uint64_t size = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
    std::string type(reinterpret_cast<const char*>(p + 4), 4);
    size_t header = 8;
    bool large = false;
    if (size == 1) {
      if (end - p < 16) return false;
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | p[8 + i];
      header = 16;
      large = true;
    } else if (size == 0) {
      size = uint64_t(end - p);
    }
    // Rejecting sizes below the header also guarantees that p advances on every pass.
    if (size < header || size > uint64_t(end - p)) return false;
    TBoxNode n;
    n.strType = type;
    n.bLargeSize = large;
    const uint8_t* body = p + header;
    const uint8_t* bodyEnd = p + size;
    if (IsContainer(type) && size_t(bodyEnd - body) >= PrefixOf(type)) {
      n.bContainer = true;
      n.Prefix.assign(body, body + PrefixOf(type));
      if (!ParseRange(body + PrefixOf(type), bodyEnd, n.Children)) return false;
    } else {
      n.Prefix.assign(body, bodyEnd);
    }
    out.push_back(std::move(n));
    p = bodyEnd;
  }
  return true;
}

// Builds the body first because its size precedes it, so edits to children carry through to every
// ancestor's size. A 12-byte leaf is written with size 20, or 28 with the large header. Chunk
// offsets inside payloads are written as they stand.
void Serialize(const TBoxNode& n, std::vector<uint8_t>& out) {
  std::vector<uint8_t> body = n.Prefix;
  for (const auto& c : n.Children) Serialize(c, body);
  if (n.bLargeSize) {
    AppendU32(out, 1);
    out.insert(out.end(), n.strType.begin(), n.strType.end());
    AppendU64(out, body.size() + 16);
  } else {
    AppendU32(out, uint32_t(body.size() + 8));
    out.insert(out.end(), n.strType.begin(), n.strType.end());
  }
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

bool ParseBoxes(const std::vector<uint8_t>& bytes, std::vector<TBoxNode>& out) {
  out.clear();
  return ParseRange(bytes.data(), bytes.data() + bytes.size(), out);
}

std::vector<uint8_t> SerializeBoxes(const std::vector<TBoxNode>& boxes) {
  std::vector<uint8_t> out;
  for (const auto& b : boxes) Serialize(b, out);
  return out;
}

namespace {

// The counter is shared through the recursion, so matches are counted across parents:
// "moov/trak/mdia" with index 1 finds the second track's mdia when each track has one.
TBoxNode* FindNth(std::vector<TBoxNode>& boxes, const std::string& path, int& remaining) {
  size_t slash = path.find('/');
  std::string head = path.substr(0, slash);
  for (auto& b : boxes) {
    if (b.strType != head) continue;
    if (slash == std::string::npos) {
      if (remaining-- == 0) return &b;
      continue;
    }
    if (TBoxNode* r = FindNth(b.Children, path.substr(slash + 1), remaining)) return r;
  }
  return nullptr;
}

}  // namespace

// The pointer refers into the tree, so adding or removing siblings in its vector can invalidate
// it. Returns null when nothing matches.
TBoxNode* FindBox(std::vector<TBoxNode>& boxes, const std::string& path, int index) {
  return FindNth(boxes, path, index);
}

// Gives the position of the box's size field, not its payload, or -1 when nothing is found. The
// index counts matches within a single parent and starts afresh in the next one.
int64_t FindBoxOffset(const std::vector<uint8_t>& bytes, const std::string& path, int index) {
  // Walk the same way as ParseRange, keeping offsets.
  struct TWalk {
    static int64_t Run(const std::vector<uint8_t>& b, size_t begin, size_t end, const std::string& path, int index) {
      size_t slash = path.find('/');
      std::string head = path.substr(0, slash);
      bool last = slash == std::string::npos;
      int seen = 0;
      size_t p = begin;
      while (end - p >= 8) {
        uint64_t size = GetU32(b, p);
        std::string type(reinterpret_cast<const char*>(&b[p + 4]), 4);
        size_t header = 8;
        if (size == 1) {
          size = (uint64_t(GetU32(b, p + 8)) << 32) | GetU32(b, p + 12);
          header = 16;
        } else if (size == 0) {
          size = end - p;
        }
        if (size < header || size > end - p) return -1;
        if (type == head) {
          if (last) {
            if (seen++ == index) return int64_t(p);
          } else {
            int64_t r = Run(b, p + header + PrefixOf(type), p + size, path.substr(slash + 1), index);
            if (r >= 0) return r;
          }
        }
        p += size;
      }
      return -1;
    }
  };
  return TWalk::Run(bytes, 0, bytes.size(), path, index);
}

}  // namespace qeltest
