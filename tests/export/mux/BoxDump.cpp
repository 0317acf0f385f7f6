/*
 * Turns an MP4 file into a tree of boxes and unpacks the sample tables of a track for the mux
 * tests. The constructor measures the file and parses the box headers; the tree keeps offsets and
 * sizes, and payload bytes are read from disk when asked for, so the file must stay in place and
 * unchanged while the object is used. ReadTables looks up table boxes by path and decodes their
 * payloads, and TTrackTables expands the run-length entries into values per chunk or sample. Check
 * ok before relying on the tree.
 */
#include "tests/export/mux/BoxDump.h"

#include <cstdio>
#include <set>

namespace muxtest {

// The casts come before the shifts because a byte of 128 or more shifted by 24 would not fit a
// signed int.
uint32_t BE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint64_t BE64(const uint8_t* p) { return (uint64_t(BE32(p)) << 32) | BE32(p + 4); }

namespace {
// Boxes that hold only boxes, and how many bytes of fields come before their children.
int ChildrenAt(const std::string& t) {
  static const std::set<std::string> plain = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "edts", "udta"};
  if (plain.count(t)) return 0;
  // Four bytes of version and flags, then a four-byte entry count.
  if (t == "stsd" || t == "dref") return 8;
  if (t == "avc1") return 78;
  if (t == "mp4a") return 28;
  // Other types are leaves: their payload is never searched for boxes.
  return -1;
}
}  // namespace

TBoxFile::TBoxFile(const std::string& p) : path(p) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    ok = false;
    error = "cannot open " + path;
    return;
  }
  std::fseek(f, 0, SEEK_END);
  fileSize = uint64_t(ftello(f));
  std::fclose(f);
  ok = Parse(0, fileSize, top, 0);
}

// Returns fewer bytes than asked for at the end of the file, and none if it can't be opened, so
// callers have to check the size.
std::vector<uint8_t> TBoxFile::Read(uint64_t offset, uint64_t size) const {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  out.resize(size_t(size));
  fseeko(f, off_t(offset), SEEK_SET);
  size_t got = std::fread(out.data(), 1, out.size(), f);
  out.resize(got);
  std::fclose(f);
  return out;
}

// Parses the boxes that fill [begin, end) exactly. On failure it returns false with error set, and
// out keeps the boxes completed before it.
bool TBoxFile::Parse(uint64_t begin, uint64_t end, std::vector<TBox>& out, int depth) {
  uint64_t pos = begin;
  while (pos < end) {
    if (end - pos < 8) {
      error = "trailing bytes at " + std::to_string(pos);
      return false;
    }
    // 16 bytes cover the long header form. A short box at the very end of the file may yield as
    // few as 8, hence the separate size checks.
    std::vector<uint8_t> h = Read(pos, 16);
    if (h.size() < 8) {
      error = "short read at " + std::to_string(pos);
      return false;
    }
    TBox b;
    b.offset = pos;
    b.size = BE32(h.data());
    b.type.assign(reinterpret_cast<const char*>(h.data() + 4), 4);
    // Size 1 means that the real size follows the type as a 64-bit number; size 0, below, means
    // that the box runs to the end of its parent.
    if (b.size == 1 && h.size() >= 16) {
      b.size = BE64(h.data() + 8);
      b.header = 16;
    } else if (b.size == 0) {
      b.size = end - pos;
    }
    // Comparing with end - pos avoids the overflow that pos + size could have with a huge 64-bit
    // size. The lower bound makes sure that the loop moves forward.
    if (b.size < b.header || b.size > end - pos) {
      error = "bad size of '" + b.type + "' at " + std::to_string(pos);
      return false;
    }
    int at = ChildrenAt(b.type);
    // Limits the recursion; a container nested deeper is kept without children and is not an
    // error.
    if (at >= 0 && depth < 16) {
      uint64_t cb = b.PayloadOffset() + uint64_t(at);
      if (cb > b.offset + b.size || !Parse(cb, b.offset + b.size, b.children, depth + 1)) {
        if (error.empty()) error = "bad children of '" + b.type + "'";
        return false;
      }
    }
    out.push_back(std::move(b));
    // b has been moved from, so the size is read from the stored box.
    pos += out.back().size;
  }
  return true;
}

namespace {
// Gives text such as "ftyp moov[mvhd trak[tkhd]]"; a container without children looks like a leaf.
void Render(const std::vector<TBox>& boxes, std::string& s) {
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (i) s += ' ';
    s += boxes[i].type;
    if (!boxes[i].children.empty()) {
      s += '[';
      Render(boxes[i].children, s);
      s += ']';
    }
  }
}
}  // namespace

std::string TBoxFile::Tree() const {
  std::string s;
  Render(top, s);
  return s;
}

// Follows a path such as "moov/trak#1/mdia", where #1 picks the second trak, as counting starts at
// 0. Returns null if a part is missing; the pointer refers into this object's tree.
const TBox* TBoxFile::Find(const std::string& p) const {
  const std::vector<TBox>* level = &top;
  const TBox* found = nullptr;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    std::string part = p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    int nth = 0;
    size_t hash = part.find('#');
    if (hash != std::string::npos) {
      nth = std::stoi(part.substr(hash + 1));
      part = part.substr(0, hash);
    }
    found = nullptr;
    // nth drops only when the type matches, so boxes of other types in between don't count.
    for (const TBox& b : *level)
      if (b.type == part && nth-- == 0) {
        found = &b;
        break;
      }
    if (!found) return nullptr;
    level = &found->children;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return found;
}

std::vector<uint8_t> TBoxFile::Payload(const TBox& box) const { return Read(box.PayloadOffset(), box.PayloadSize()); }

// An entry applies from its first chunk, counted from 1, up to the next entry's. With 4 chunks,
// the entries {1, 5, 1} and {3, 2, 1} give 5, 5, 2, 2. The offsets must be loaded, as their number
// ends the last run.
std::vector<uint32_t> TTrackTables::SamplesPerChunk() const {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < stsc.size(); ++i) {
    uint32_t first = stsc[i][0];
    uint32_t last = i + 1 < stsc.size() ? stsc[i + 1][0] : uint32_t(offsets.size()) + 1;
    for (uint32_t c = first; c < last; ++c) out.push_back(stsc[i][1]);
  }
  return out;
}

// Yields one value more than there are samples: {3, 10} and {1, 20} give 0, 10, 20, 30, 50.
std::vector<uint64_t> TTrackTables::SampleTimes() const {
  std::vector<uint64_t> out;
  uint64_t t = 0;
  for (auto [count, delta] : stts)
    for (uint32_t i = 0; i < count; ++i) {
      out.push_back(t);
      t += delta;
    }
  out.push_back(t);  // the end
  return out;
}

// A missing table leaves its vector empty and its flag, if it has one, unset. trackIndex counts
// from 0.
TTrackTables ReadTables(const TBoxFile& file, int trackIndex) {
  TTrackTables t;
  std::string stbl = "moov/trak#" + std::to_string(trackIndex) + "/mdia/minf/stbl/";
  if (const TBox* b = file.Find(stbl + "stts")) {
    t.hasStts = true;
    auto d = file.Payload(*b);
    for (uint32_t i = 0, n = BE32(&d[4]); i < n; ++i) t.stts.push_back({BE32(&d[8 + 8 * i]), BE32(&d[12 + 8 * i])});
  }
  if (const TBox* b = file.Find(stbl + "stss")) {
    t.hasStss = true;
    auto d = file.Payload(*b);
    for (uint32_t i = 0, n = BE32(&d[4]); i < n; ++i) t.stss.push_back(BE32(&d[8 + 4 * i]));
  }
  if (const TBox* b = file.Find(stbl + "stsc")) {
    auto d = file.Payload(*b);
    for (uint32_t i = 0, n = BE32(&d[4]); i < n; ++i)
      t.stsc.push_back({BE32(&d[8 + 12 * i]), BE32(&d[12 + 12 * i]), BE32(&d[16 + 12 * i])});
  }
  if (const TBox* b = file.Find(stbl + "stsz")) {
    auto d = file.Payload(*b);
    t.stszUniform = BE32(&d[4]);
    t.stszCount = BE32(&d[8]);
    // A non-zero uniform size stands for all samples and no list follows it, so it is repeated
    // here.
    for (uint32_t i = 0; i < t.stszCount; ++i) t.sizes.push_back(t.stszUniform ? t.stszUniform : BE32(&d[12 + 4 * i]));
  }
  if (const TBox* b = file.Find(stbl + "stco")) {
    t.hasStco = true;
    auto d = file.Payload(*b);
    for (uint32_t i = 0, n = BE32(&d[4]); i < n; ++i) t.offsets.push_back(BE32(&d[8 + 4 * i]));
  }
  // Goes into the same vector as the 32-bit offsets, so users of the tables needn't care which
  // form the file has.
  if (const TBox* b = file.Find(stbl + "co64")) {
    t.hasCo64 = true;
    auto d = file.Payload(*b);
    for (uint32_t i = 0, n = BE32(&d[4]); i < n; ++i) t.offsets.push_back(BE64(&d[8 + 8 * i]));
  }
  return t;
}

}  // namespace muxtest
