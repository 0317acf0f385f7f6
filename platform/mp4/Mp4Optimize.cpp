// Optimising an MP4 file: ftyp, moov, then one mdat holding the source's chunks as they were,
// ordered by the decode time of their first sample. The moov is the source's box for box; only
// the chunk offset tables change (and become co64 where an offset needs it). The sample tables
// come from Mp4Read, so the source is checked as thoroughly as any file the engine opens.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/mp4/Mp4BoxBuilder.h"
#include "platform/mp4/Mp4FileInternal.h"

using qelmp4::FourCC;
using qelmp4::Report;
using qelmp4::TBoxBuilder;
using qelmp4::TTrack;

namespace {

// Rewrites a file in steps that depend on each other's order: Run opens the source, Plan settles
// the whole layout in memory, CreateTemporary makes the output, and Write fills it and renames it
// over the destination. Plan parses the moov again into a tree of TNode, but takes sample sizes,
// times and offsets from the reader's tracks. Tables points into that tree, so its shape must stay
// fixed once Plan has collected the pointers. A failing step reports through Fail and returns
// false, and the destructor then removes the temporary file.
constexpr size_t kCopyPiece = size_t(1) << 20;

// A box of the moov, without its header: Serialize makes a new one from the type and the current
// contents, so changing a payload is enough to change the size of each enclosing box.
struct TNode {
  uint32_t ui32Type = 0;
  bool bContainer = false;
  std::vector<uint8_t> Payload;  // leaves
  std::vector<TNode> Children;   // containers
};

// Only the boxes on the way down to the chunk offsets are opened. Others, such as edit lists and
// udta, stay leaves and are carried over byte for byte.
bool IsContainer(uint32_t type) {
  return type == FourCC("moov") || type == FourCC("trak") || type == FourCC("mdia") || type == FourCC("minf") ||
         type == FourCC("stbl");
}

// Same rules as the reader: a box may not be smaller than its header or overrun its parent;
// fewer than 8 trailing bytes are padding.
bool ParseChildren(const uint8_t* p, const uint8_t* end, std::vector<TNode>& out) {
  while (end - p >= 8) {
    uint64_t size = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
    const uint32_t type = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    size_t header = 8;
    if (size == 1) {
      if (end - p < 16) return false;
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | p[8 + i];
      header = 16;
    }
    // A size of 0 fails here too, being smaller than the header; only Plan's top-level walk takes
    // it as "to the end of the file".
    if (size < header || size > uint64_t(end - p)) return false;
    TNode n;
    n.ui32Type = type;
    const uint8_t* body = p + header;
    const uint8_t* bodyEnd = p + size;
    if (IsContainer(type)) {
      n.bContainer = true;
      if (!ParseChildren(body, bodyEnd, n.Children)) return false;
    } else {
      n.Payload.assign(body, bodyEnd);
    }
    out.push_back(std::move(n));
    p = bodyEnd;
  }
  return true;
}

uint64_t BodySize(const TNode& n);

uint64_t BoxSize(const TNode& n) {
  uint64_t body = BodySize(n);
  // The 64-bit header is chosen by the new size, whatever the source used. A body of 4294967287
  // bytes gives exactly UINT32_MAX with 8 header bytes and keeps the short form; one byte more
  // takes 16.
  return body + (body + 8 > UINT32_MAX ? 16 : 8);
}

uint64_t BodySize(const TNode& n) {
  if (!n.bContainer) return n.Payload.size();
  uint64_t s = 0;
  for (const TNode& c : n.Children) s += BoxSize(c);
  return s;
}

void Serialize(const TNode& n, TBoxBuilder& b) {
  const uint64_t size = BoxSize(n);
  // Agrees with BoxSize: it passes UINT32_MAX exactly when the 16-byte header was counted, so the
  // bytes written match the planned size.
  if (size > UINT32_MAX) {
    b.U32(1);
    b.U32(n.ui32Type);
    b.U64(size);
  } else {
    b.U32(uint32_t(size));
    b.U32(n.ui32Type);
  }
  if (n.bContainer)
    for (const TNode& c : n.Children) Serialize(c, b);
  else
    b.Append(n.Payload);
}

// Accepts a null node, so lookups can be chained and a missing level simply gives null. b is an
// optional second type, 0 meaning none.
TNode* FirstChild(TNode* n, uint32_t a, uint32_t b = 0) {
  if (n == nullptr) return nullptr;
  for (TNode& c : n->Children)
    if (c.ui32Type == a || (b != 0 && c.ui32Type == b)) return &c;
  return nullptr;
}

// Reads all n bytes or fails; reaching the end of the file early counts as failure. It uses
// absolute positions and leaves the descriptor's own file position alone.
bool ReadAt(int fd, void* buf, size_t n, uint64_t pos) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<uint8_t*>(buf) + done, n - done, off_t(pos + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    done += size_t(r);
  }
  return true;
}

struct TTopBox {
  uint32_t ui32Type;
  uint64_t ui64Pos;
  uint64_t ui64Size;
  uint64_t ui64Header;
};

// A run of source bytes to copy as one piece. ui32Index is its place in its track's offset table,
// which stays the same however the chunks are sorted; ui64Time is in units of ui32Scale per
// second.
struct TChunk {
  size_t stTrack;
  uint32_t ui32Index;
  uint64_t ui64SrcOffset;
  uint64_t ui64Bytes;
  uint64_t ui64Time;
  uint32_t ui32Scale;
};

// One entry per trak, in moov order. NewOffsets keeps a slot for empty chunks too, so the chunk
// numbers used by the other sample tables remain valid.
struct TTrackTable {
  TNode* pOffsets = nullptr;  // stco or co64; null when the track has none
  uint32_t ui32Chunks = 0;
  bool bWide = false;
  std::vector<uint64_t> NewOffsets;
};

struct TCloser {
  void operator()(TMp4File* h) const { Mp4Close(h); }
};

class TOptimizer {
 public:
  TOptimizer(const char* src, const char* dst, uint32_t verbosity)
      : strSrc(src), strDst(dst), ui32Verbosity(verbosity) {}
  // Cleans up after a failure at any point, exceptions included. Write clears iTmpFd and strTmp
  // once the descriptor is closed and the file renamed, so a finished result is not touched.
  ~TOptimizer() {
    if (iTmpFd >= 0) ::close(iTmpFd);
    if (!strTmp.empty()) ::unlink(strTmp.c_str());
  }
  bool Run();

 private:
  bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool Plan();
  bool CreateTemporary();
  bool Copy(uint64_t pos, uint64_t size);
  bool Write();

  std::string strSrc, strDst, strTmp;
  uint32_t ui32Verbosity;
  std::unique_ptr<TMp4File, TCloser> pIn;
  int iTmpFd = -1;
  // Read once per run, so that the mdat header and the chunk offsets are judged by the same limit.
  uint64_t ui64Limit = 0;
  std::vector<uint8_t> Ftyp;  // the whole box
  std::vector<TTopBox> Kept;  // other top-level boxes, copied after moov
  TNode Moov;
  std::vector<TTrackTable> Tables;
  std::vector<TChunk> Chunks;  // in output order
  uint64_t ui64DataBytes = 0;
  uint64_t ui64DataStart = 0;
  unsigned uMdatHeader = 8;
  qelmp4::TOutput Out;
  std::vector<uint8_t> Piece;
};

// Always returns false, so callers can report and leave in one statement. The text is cut to fit
// 512 bytes before the paths are added.
bool TOptimizer::Fail(const char* format, ...) {
  if (ui32Verbosity & MP4_VERBOSE_ERROR) {
    va_list args;
    va_start(args, format);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Report(ui32Verbosity, MP4_LOG_ERROR, "Mp4Optimize: %s to %s: %s", strSrc.c_str(), strDst.c_str(), text);
  }
  return false;
}

bool TOptimizer::Plan() {
  const int fd = pIn->iFd;
  const uint64_t fileSize = pIn->ui64FileSize;
  bool haveMoov = false;
  // pos cannot pass fileSize, because each size is checked against what remains; the unsigned
  // subtraction therefore does not wrap.
  for (uint64_t pos = 0; fileSize - pos >= 8;) {
    uint8_t h[16];
    const size_t avail = size_t(std::min<uint64_t>(16, fileSize - pos));
    if (!ReadAt(fd, h, avail, pos)) return Fail("read error at %" PRIu64, pos);
    uint64_t size = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3];
    const uint32_t type = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
    uint64_t header = 8;
    if (size == 1) {
      if (avail < 16) break;
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | h[8 + i];
      header = 16;
    } else if (size == 0) {
      size = fileSize - pos;
    }
    if (size < header || size > fileSize - pos) {
      // The reader walked up to the moov; what lies after a broken box is not kept.
      Report(ui32Verbosity, MP4_LOG_WARNING, "Mp4Optimize: %s: box at %" PRIu64 " is broken; the rest is dropped",
             strSrc.c_str(), pos);
      break;
    }
    if (type == FourCC("moof")) return Fail("fragmented files are not supported");
    // Only the first ftyp, and only ahead of the moov, is kept; WriteFtyp supplies one otherwise.
    if (type == FourCC("ftyp") && Ftyp.empty() && !haveMoov) {
      if (size > 4096) return Fail("'ftyp' of %" PRIu64 " bytes", size);
      Ftyp.resize(size_t(size));
      if (!ReadAt(fd, Ftyp.data(), Ftyp.size(), pos)) return Fail("read error at %" PRIu64, pos);
    } else if (type == FourCC("moov") && !haveMoov) {
      std::vector<uint8_t> payload(size_t(size - header));
      if (!ReadAt(fd, payload.data(), payload.size(), pos + header)) return Fail("read error at %" PRIu64, pos);
      Moov.ui32Type = type;
      Moov.bContainer = true;
      if (!ParseChildren(payload.data(), payload.data() + payload.size(), Moov.Children))
        return Fail("malformed 'moov'");
      haveMoov = true;
    } else if (type != FourCC("mdat") && type != FourCC("free") && type != FourCC("skip") && type != FourCC("wide") &&
               type != FourCC("moov") && type != FourCC("ftyp") && type != FourCC("sidx") && type != FourCC("ssix") &&
               type != FourCC("mfra")) {
      Kept.push_back(TTopBox{type, pos, size, header});  // offsets of fragments and indexes would be stale
    }
    pos += size;
  }
  if (!haveMoov) return Fail("no 'moov' box");
  if (FirstChild(&Moov, FourCC("mvex"))) return Fail("fragmented files are not supported");

  // The reader's tracks are the moov's trak boxes in order; it read the first mdia, minf,
  // stbl and chunk offset box of each, as is done here.
  size_t trak = 0;
  // Trak boxes and reader tracks are paired by position, so the counts are compared in both
  // directions, here and after the loop.
  for (TNode& t : Moov.Children) {
    if (t.ui32Type != FourCC("trak")) continue;
    if (trak >= pIn->Tracks.size()) return Fail("more tracks than the reader found");
    TTrackTable table;
    TNode* stbl = FirstChild(FirstChild(FirstChild(&t, FourCC("mdia")), FourCC("minf")), FourCC("stbl"));
    table.pOffsets = FirstChild(stbl, FourCC("stco"), FourCC("co64"));
    const TTrack& track = pIn->Tracks[trak];
    if (table.pOffsets) {
      const std::vector<uint8_t>& p = table.pOffsets->Payload;
      const unsigned width = table.pOffsets->ui32Type == FourCC("co64") ? 8 : 4;
      if (p.size() < 8) return Fail("track %u: truncated chunk offsets", track.ui32Id);
      // The count has to be taken now, since the layout loop below overwrites this payload with
      // zeros.
      table.ui32Chunks = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
      if (uint64_t(table.ui32Chunks) * width > p.size() - 8)
        return Fail("track %u: %u chunk offsets do not fit", track.ui32Id, table.ui32Chunks);
      if (!track.Samples.empty() && track.ChunkFirstSample.size() != table.ui32Chunks)
        return Fail("track %u: chunk tables disagree", track.ui32Id);
    } else if (!track.Samples.empty()) {
      return Fail("track %u: samples without chunk offsets", track.ui32Id);
    }
    const uint32_t n = uint32_t(track.Samples.size());
    for (uint32_t c = 0; c < table.ui32Chunks && n > 0; ++c) {
      const uint32_t first = track.ChunkFirstSample[c];
      // A chunk ends where the next one starts, and the last ends at the sample count. With first
      // samples 0, 5, 5 and 9 samples, the chunks hold 5, 0 and 4 samples.
      const uint32_t next = c + 1 < table.ui32Chunks ? track.ChunkFirstSample[c + 1] : n;
      if (next <= first) continue;  // empty
      uint64_t bytes = 0;
      for (uint32_t s = first; s < next; ++s) bytes += track.Samples[s].ui32Size;  // each within the file
      // Holding the total to half the 64-bit range leaves room for the headers and the moov added
      // to it later.
      if (bytes > UINT64_MAX / 2 - ui64DataBytes) return Fail("too much sample data");
      ui64DataBytes += bytes;
      // A time scale of 0 counts as 1, because in the comparison below it would turn the other
      // chunk's product into 0 and make the order inconsistent.
      Chunks.push_back(TChunk{trak, c, track.Samples[first].ui64Offset, bytes, track.Samples[first].ui64Time,
                              track.ui32TimeScale ? track.ui32TimeScale : 1});
    }
    table.NewOffsets.assign(table.ui32Chunks, 0);
    Tables.push_back(std::move(table));
    ++trak;
  }
  if (trak != pIn->Tracks.size()) return Fail("fewer tracks than the reader found");

  std::stable_sort(Chunks.begin(), Chunks.end(), [](const TChunk& a, const TChunk& b) {
    // Times in different scales are compared by cross-multiplying, without rounding; 64 by 32 bits
    // can need more than 64. For 3000 at 90000 and 1024 at 48000 the products are 144000000 and
    // 92160000, so the second chunk goes first. Ties keep the source's order.
    const unsigned __int128 x = static_cast<unsigned __int128>(a.ui64Time) * b.ui32Scale;
    const unsigned __int128 y = static_cast<unsigned __int128>(b.ui64Time) * a.ui32Scale;
    if (x != y) return x < y;
    if (a.ui64SrcOffset != b.ui64SrcOffset) return a.ui64SrcOffset < b.ui64SrcOffset;
    return a.stTrack < b.stTrack;
  });

  // Offsets depend on the moov's size, which depends on which tables need 64 bits: widen until
  // nothing changes (each round only widens).
  uMdatHeader = ui64DataBytes + 8 > ui64Limit ? 16 : 8;
  uint64_t kept = 0;
  for (const TTopBox& k : Kept) kept += k.ui64Size;
  // 32 is the size of the box WriteFtyp makes: an 8-byte header, brand, version and four
  // compatible brands. It has to change along with that function.
  const uint64_t ftyp = Ftyp.empty() ? 32 : Ftyp.size();
  for (;;) {
    for (TTrackTable& t : Tables) {
      if (!t.pOffsets) continue;
      // Every table starts as stco, even one that was co64 in the source. The zeros only give
      // BoxSize the right length; the real offsets go in after the loop.
      t.pOffsets->ui32Type = t.bWide ? FourCC("co64") : FourCC("stco");
      t.pOffsets->Payload.assign(8 + size_t(t.ui32Chunks) * (t.bWide ? 8 : 4), 0);
    }
    ui64DataStart = ftyp + BoxSize(Moov) + kept + uMdatHeader;
    // Empty chunks have no entry in Chunks and keep this value, an offset that lies within the
    // layout.
    for (TTrackTable& t : Tables) std::fill(t.NewOffsets.begin(), t.NewOffsets.end(), ui64DataStart);
    uint64_t cursor = ui64DataStart;
    for (const TChunk& c : Chunks) {
      Tables[c.stTrack].NewOffsets[c.ui32Index] = cursor;
      cursor += c.ui64Bytes;
    }
    bool widened = false;
    for (TTrackTable& t : Tables) {
      if (t.bWide || !t.pOffsets) continue;
      for (uint64_t o : t.NewOffsets)
        if (o > ui64Limit) {
          t.bWide = widened = true;
          break;
        }
    }
    if (!widened) break;
  }
  for (TTrackTable& t : Tables) {
    if (!t.pOffsets) continue;
    TBoxBuilder b;
    b.U32(0);
    b.U32(t.ui32Chunks);
    for (uint64_t o : t.NewOffsets) {
      if (t.bWide)
        b.U64(o);
      else
        b.U32(uint32_t(o));
    }
    t.pOffsets->Payload = std::move(b.Bytes);
  }
  return true;
}

bool TOptimizer::CreateTemporary() {
  // The process id separates processes and the atomic counter separates threads and calls. O_EXCL
  // makes a leftover file of the same name cause another attempt instead of being overwritten.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = strDst + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      iTmpFd = fd;
      // Set only once the file is ours, so the destructor cannot unlink a file that was already
      // there. Its place beside the destination keeps the later rename within one folder.
      strTmp = name;
      return true;
    }
    if (errno != EEXIST) return Fail("unable to create a file beside the destination: %s", std::strerror(errno));
  }
  return Fail("unable to create a file beside the destination");
}

// Goes through Piece, at most kCopyPiece bytes at a time: 2.5 MiB takes two full reads and one of
// half a MiB. Write must have sized Piece first.
bool TOptimizer::Copy(uint64_t pos, uint64_t size) {
  while (size > 0) {
    const size_t n = size_t(std::min<uint64_t>(size, kCopyPiece));
    if (!ReadAt(pIn->iFd, Piece.data(), n, pos)) return Fail("read error at %" PRIu64, pos);
    if (!Out.Write(Piece.data(), n)) return Fail("write error: %s", std::strerror(Out.iError));
    pos += n;
    size -= n;
  }
  return true;
}

// Must emit the same parts in the same order as Plan summed them: ftyp, moov, kept boxes, mdat
// header, then the chunks as sorted.
bool TOptimizer::Write() {
  Out.iFd = iTmpFd;
  Piece.resize(kCopyPiece);
  TBoxBuilder head;
  if (Ftyp.empty())
    qelmp4::WriteFtyp(head);
  else
    head.Append(Ftyp);
  Serialize(Moov, head);
  if (!Out.Write(head.Bytes.data(), head.Bytes.size())) return Fail("write error: %s", std::strerror(Out.iError));
  for (const TTopBox& k : Kept)
    if (!Copy(k.ui64Pos, k.ui64Size)) return false;
  TBoxBuilder mdat;
  if (uMdatHeader == 16) {
    mdat.U32(1);
    mdat.U32(FourCC("mdat"));
    mdat.U64(ui64DataBytes + 16);
  } else {
    mdat.U32(uint32_t(ui64DataBytes + 8));
    mdat.U32(FourCC("mdat"));
  }
  if (!Out.Write(mdat.Bytes.data(), mdat.Bytes.size())) return Fail("write error: %s", std::strerror(Out.iError));
  if (Out.ui64Pos != ui64DataStart) return Fail("layout mismatch");  // the plan and the writing must agree
  for (const TChunk& c : Chunks)
    if (!Copy(c.ui64SrcOffset, c.ui64Bytes)) return false;
  // Output is buffered, so a write error may show up only here. The data is flushed and synced
  // before the rename, so that the destination's name does not come to stand for content still
  // missing from the disk.
  if (!Out.Flush()) return Fail("write error: %s", std::strerror(Out.iError));
  if (::fsync(iTmpFd) != 0) return Fail("unable to sync: %s", std::strerror(errno));
  const int fd = iTmpFd;
  // Cleared before closing, so that the destructor does not close the same descriptor again if
  // close reports an error.
  iTmpFd = -1;
  if (::close(fd) != 0) return Fail("error on closing: %s", std::strerror(errno));
  // The rename swaps the file in one step. When source and destination are the same path, pIn
  // still has the old file open, and all its data has been copied by now.
  if (::rename(strTmp.c_str(), strDst.c_str()) != 0)
    return Fail("unable to replace the destination: %s", std::strerror(errno));
  strTmp.clear();
  return true;
}

bool TOptimizer::Run() {
  ui64Limit = qelmp4::LargeLimit();
  pIn.reset(Mp4Read(strSrc.c_str(), ui32Verbosity));
  if (!pIn) return Fail("the source cannot be read");
  // Runs before anything is created, so a refused source leaves no trace beside the destination.
  if (!Plan()) return false;
  if (!CreateTemporary()) return false;
  return Write();
}

}  // namespace

bool Mp4Optimize(const char* srcUtf8Path, const char* dstUtf8Path, uint32_t verbosity) {
  if (srcUtf8Path == nullptr || *srcUtf8Path == 0 || dstUtf8Path == nullptr || *dstUtf8Path == 0) {
    Report(verbosity, MP4_LOG_ERROR, "Mp4Optimize: no %s path",
           srcUtf8Path == nullptr || *srcUtf8Path == 0 ? "source" : "destination");
    return false;
  }
  // Running out of memory, in the reader or while building the moov, becomes a plain false;
  // unwinding destroys o, which removes the temporary file.
  try {
    TOptimizer o(srcUtf8Path, dstUtf8Path, verbosity);
    return o.Run();
  } catch (const std::bad_alloc&) {
    Report(verbosity, MP4_LOG_ERROR, "Mp4Optimize: %s: out of memory", srcUtf8Path);
    return false;
  }
}
