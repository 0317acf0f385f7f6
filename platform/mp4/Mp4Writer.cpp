// Writing an MP4 file: ftyp, then an 8-byte free box and the mdat header, the samples in the
// order they are written (each run of one track's samples is a chunk, capped), and at close the
// moov. The free box lets the mdat header grow to 64 bits in place when the data passes 4 GiB,
// so no sample moves.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

#include "platform/mp4/Mp4BoxBuilder.h"
#include "platform/mp4/Mp4FileInternal.h"

using qelmp4::FourCC;
using qelmp4::Report;
using qelmp4::TBoxBuilder;
using qelmp4::TRawBox;
using qelmp4::TSample;
using qelmp4::TTrack;
using qelmp4::TWriteState;
using qelmp4::WriteFtyp;

namespace qelmp4 {

namespace {

// Streams sample bytes to disk through one buffered, append-only output while the tables that
// describe them stay in memory on each track. A handle is created first, tracks are then cloned
// into it, samples are appended to those tracks, and the finishing step turns the records into the
// index and fixes the data header. The output's running position ties these together: it gives
// each sample its offset and, at the end, the size of the data. The first write error sticks, so
// later writes are refused and finishing reports the file as incomplete.
constexpr uint64_t kDefaultLimit = UINT32_MAX;
// Offsets and data sizes above this take the 64-bit forms. It is process-wide and atomic, and each
// file copies it at creation, so a later change leaves files already open as they were.
std::atomic<uint64_t> gLimit{kDefaultLimit};
constexpr size_t kOutputBuffer = size_t(256) << 10;

}  // namespace

uint64_t LargeLimit() { return gLimit.load(); }

// Returns the previous limit so that a caller can put it back; 0 restores the default.
uint64_t SetLargeLimit(uint64_t limit) { return gLimit.exchange(limit ? limit : kDefaultLimit); }

// ui64Pos counts the buffered bytes too, so the buffer belongs at ui64Pos minus its size. With
// 1000 bytes accepted and 300 still buffered, the write starts at 700. On failure the buffer is
// kept, but iError then blocks further flushes.
bool TOutput::Flush() {
  if (iError != 0) return false;
  if (!PwriteAll(Buffer.data(), Buffer.size(), ui64Pos - Buffer.size())) return false;
  Buffer.clear();
  return true;
}

// Appends at ui64Pos, which moves only once the bytes are buffered or written. Success can
// therefore mean buffered only, and a disk error may surface at a later Write or Flush.
bool TOutput::Write(const void* data, size_t size) {
  if (iError != 0) return false;
  if (size > UINT64_MAX - ui64Pos) {
    iError = EFBIG;
    return false;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (Buffer.size() + size > kOutputBuffer) {
    // The older buffered bytes go out first. Flush works out its position from ui64Pos, so it has
    // to run before ui64Pos moves past the large piece.
    if (!Flush()) return false;
    if (size >= kOutputBuffer) {  // large pieces go straight to the file
      if (!PwriteAll(p, size, ui64Pos)) return false;
      ui64Pos += size;
      return true;
    }
  }
  if (Buffer.capacity() < kOutputBuffer) Buffer.reserve(kOutputBuffer);
  Buffer.insert(Buffer.end(), p, p + size);
  ui64Pos += size;
  return true;
}

// Overwrites bytes already laid down and leaves ui64Pos alone, so appending is unaffected. The
// flush comes first because the target range might still be in the buffer.
bool TOutput::WriteAt(uint64_t pos, const void* data, size_t size) {
  return Flush() && PwriteAll(static_cast<const uint8_t*>(data), size, pos);
}

// pwrite may take only part of the data, so the loop goes on from what was done. A signal just
// causes a retry, and a return of 0 becomes EIO because otherwise the loop might never end.
bool TOutput::PwriteAll(const uint8_t* p, size_t size, uint64_t pos) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(iFd, p + done, size - done, off_t(pos + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      iError = errno;
      return false;
    }
    if (n == 0) {
      iError = EIO;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

}  // namespace qelmp4

namespace {

// Gate for the public calls that need a file being written: pWrite is what marks one, and
// Mp4Create sets it. Returns null after reporting, so callers need no message of their own.
TMp4File* WriteHandle(TMp4FileHandle h, const char* call) {
  if (h == nullptr) {
    Report(MP4_VERBOSE_ERROR, MP4_LOG_ERROR, "%s: null file handle", call);
    return nullptr;
  }
  if (!h->pWrite) {
    Report(h->ui32Verbosity, MP4_LOG_ERROR, "%s: %s: the file was opened for reading, not created", h->strPath.c_str(),
           call);
    return nullptr;
  }
  return h;
}

// Track duration in the movie time scale, rounded up so the track covers all its samples.
uint64_t ToMovieTime(uint64_t duration, uint32_t trackScale, uint32_t movieScale) {
  if (trackScale == 0) return 0;
  // The product of a 64-bit and a 32-bit value can overflow 64 bits, hence the 128-bit arithmetic.
  // For example 3003 units at 90000 into a scale of 1000 is 33.37 and gives 34.
  unsigned __int128 v = (static_cast<unsigned __int128>(duration) * movieScale + trackScale - 1) / trackScale;
  return v > UINT64_MAX ? UINT64_MAX : uint64_t(v);
}

// tkhd and mdhd keep every byte but their times, id and duration; version 1 when a value
// needs 64 bits. Between the two times and the duration both hold 32-bit words: tkhd its id and a
// reserved word, mdhd its time scale. A non-zero id replaces the first word.
bool RebuildTimedHeader(TBoxBuilder& b, const TRawBox& src, uint32_t type, size_t words, uint32_t id,
                        uint64_t duration) {
  const std::vector<uint8_t>& p = src.Payload;
  if (p.size() < 4) return false;
  const uint8_t v = p[0];
  const int w = v == 1 ? 8 : 4;
  // For tkhd (two words) this is 20 bytes in version 0 and 32 in version 1; for mdhd (one word) 16
  // and 28. The four bytes of version and flags come on top.
  const size_t head = 3 * size_t(w) + 4 * words;  // times, the words, duration
  if (p.size() < 4 + head) return false;
  auto field = [&](size_t at, int n) {
    uint64_t x = 0;
    for (int i = 0; i < n; ++i) x = x << 8 | p[at + size_t(i)];
    return x;
  };
  const uint64_t created = field(4, w), modified = field(4 + size_t(w), w);
  // A version 1 source stays version 1 even when the new duration is short, so its 64-bit times
  // are never cut. A version 0 source is widened only when the duration demands it.
  const bool wide = v == 1 || duration > UINT32_MAX;
  size_t m = b.BeginFull(type, wide ? 1 : 0, uint32_t(field(1, 3)));
  if (wide) {
    b.U64(created);
    b.U64(modified);
  } else {
    b.U32(uint32_t(created));
    b.U32(uint32_t(modified));
  }
  for (size_t i = 0; i < words; ++i) {
    const uint32_t word = uint32_t(field(4 + 2 * size_t(w) + 4 * i, 4));
    b.U32(i == 0 && id != 0 ? id : word);
  }
  if (wide)
    b.U64(duration);
  else
    b.U32(uint32_t(duration));
  // Whatever follows the duration is the same in both versions, so it is copied byte for byte.
  b.Append(p.data() + 4 + head, p.size() - 4 - head);
  b.End(m);
  return true;
}

// Writes the tables inside stbl from the sample records and the chunk starts. Each chunk must hold
// at least one sample, which Mp4WriteSample ensures by adding a chunk start only together with its
// sample.
void WriteSampleTables(TBoxBuilder& b, const TTrack& t, uint64_t limit) {
  const std::vector<TSample>& s = t.Samples;
  const uint32_t n = uint32_t(s.size());
  {  // decode times as runs of equal durations
    size_t m = b.BeginFull(FourCC("stts"), 0, 0);
    size_t countAt = b.Bytes.size();
    // Placeholder: the number of runs is known only after the loop, which then overwrites these
    // four bytes in big-endian order. Durations 1000, 1000, 500 give the two runs (2, 1000) and
    // (1, 500).
    b.U32(0);
    uint32_t runs = 0;
    for (uint32_t i = 0; i < n;) {
      uint32_t j = i + 1;
      while (j < n && s[j].ui32Duration == s[i].ui32Duration) ++j;
      b.U32(j - i);
      b.U32(s[i].ui32Duration);
      ++runs;
      i = j;
    }
    for (int k = 0; k < 4; ++k) b.Bytes[countAt + size_t(k)] = uint8_t(runs >> (24 - 8 * k));
    b.End(m);
  }
  bool anyOffset = false, negative = false;
  for (const TSample& x : s) {
    anyOffset |= x.i32RenderingOffset != 0;
    negative |= x.i32RenderingOffset < 0;
  }
  // The table is left out when every offset is zero, since a missing ctts already means that.
  if (anyOffset) {  // version 1 holds signed offsets
    size_t m = b.BeginFull(FourCC("ctts"), negative ? 1 : 0, 0);
    size_t countAt = b.Bytes.size();
    b.U32(0);
    uint32_t runs = 0;
    for (uint32_t i = 0; i < n;) {
      uint32_t j = i + 1;
      while (j < n && s[j].i32RenderingOffset == s[i].i32RenderingOffset) ++j;
      b.U32(j - i);
      b.U32(uint32_t(s[i].i32RenderingOffset));
      ++runs;
      i = j;
    }
    for (int k = 0; k < 4; ++k) b.Bytes[countAt + size_t(k)] = uint8_t(runs >> (24 - 8 * k));
    b.End(m);
  }
  uint32_t syncCount = 0;
  for (const TSample& x : s) syncCount += x.ui8Sync ? 1 : 0;
  // If no sample is a sync sample the box is still written with a count of 0, because leaving it
  // out would say the opposite. An empty track has equal counts and gets no box.
  if (syncCount != n) {  // without stss every sample is a sync sample
    size_t m = b.BeginFull(FourCC("stss"), 0, 0);
    b.U32(syncCount);
    for (uint32_t i = 0; i < n; ++i)
      if (s[i].ui8Sync) b.U32(i + 1);
    b.End(m);
  }
  const std::vector<uint32_t>& chunks = t.ChunkFirstSample;
  const uint32_t nChunks = uint32_t(chunks.size());
  // A chunk runs up to the first sample of the next one, and the last chunk up to the end of the
  // track. Starts 0, 3, 6 with 8 samples give 3, 3 and 2.
  auto chunkSamples = [&](uint32_t c) { return (c + 1 < nChunks ? chunks[c + 1] : n) - chunks[c]; };
  {  // one entry where the samples per chunk change
    size_t m = b.BeginFull(FourCC("stsc"), 0, 0);
    size_t countAt = b.Bytes.size();
    b.U32(0);
    uint32_t runs = 0;
    for (uint32_t c = 0; c < nChunks; ++c) {
      if (c > 0 && chunkSamples(c) == chunkSamples(c - 1)) continue;
      // Chunk numbers start at 1 in the file. Chunks of 3, 3 and 2 samples give entries for chunk
      // 1 (3 samples) and chunk 3 (2 samples); the reader applies the first to chunk 2 as well.
      // The closing 1 selects the first sample description.
      b.U32(c + 1);
      b.U32(chunkSamples(c));
      b.U32(1);
      ++runs;
    }
    for (int k = 0; k < 4; ++k) b.Bytes[countAt + size_t(k)] = uint8_t(runs >> (24 - 8 * k));
    b.End(m);
  }
  {
    bool same = n > 0;
    for (const TSample& x : s) same &= x.ui32Size == s[0].ui32Size;
    size_t m = b.BeginFull(FourCC("stsz"), 0, 0);
    b.U32(same ? s[0].ui32Size : 0);
    b.U32(n);
    if (!same)
      for (const TSample& x : s) b.U32(x.ui32Size);
    b.End(m);
  }
  bool wide = false;
  // A chunk's offset is that of its first sample. One offset above the limit moves the whole table
  // to co64, since a table cannot mix widths.
  for (uint32_t c = 0; c < nChunks; ++c) wide |= s[chunks[c]].ui64Offset > limit;
  size_t m = b.BeginFull(wide ? FourCC("co64") : FourCC("stco"), 0, 0);
  b.U32(nChunks);
  for (uint32_t c = 0; c < nChunks; ++c) {
    if (wide)
      b.U64(s[chunks[c]].ui64Offset);
    else
      b.U32(uint32_t(s[chunks[c]].ui64Offset));
  }
  b.End(m);
}

void WriteRaw(TBoxBuilder& b, const TRawBox& r) { b.Box(r.ui32Type, r.Payload); }

// Builds the whole index in memory from the track records. False means a stored header was too
// short or the builder flagged a box as too large; the builder then holds an unusable moov that
// must not be written.
bool BuildMoov(const TMp4File& f, TBoxBuilder& b) {
  const TWriteState& w = *f.pWrite;
  uint64_t movieDuration = 0;
  for (const TTrack& t : f.Tracks) {
    // Tracks have their own time scales, so durations are compared only after conversion; the
    // longest one becomes the movie's.
    uint64_t d = ToMovieTime(t.ui64Duration, t.ui32TimeScale, f.ui32TimeScale);
    if (d > movieDuration) movieDuration = d;
  }
  size_t moov = b.Begin(FourCC("moov"));
  {
    const bool wide = movieDuration > UINT32_MAX;
    size_t m = b.BeginFull(FourCC("mvhd"), wide ? 1 : 0, 0);
    b.Zeros(wide ? 16 : 8);  // creation and modification times
    b.U32(f.ui32TimeScale);
    if (wide)
      b.U64(movieDuration);
    else
      b.U32(uint32_t(movieDuration));
    b.U32(0x00010000);  // rate 1.0
    b.U16(0x0100);      // volume 1.0
    b.Zeros(10);
    for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) b.U32(v);  // identity
    b.Zeros(24);
    b.U32(w.ui32NextTrackId);
    b.End(m);
  }
  for (const TTrack& t : f.Tracks) {
    size_t trak = b.Begin(FourCC("trak"));
    // tkhd counts in the movie time scale and takes the new track id. mdhd below counts in the
    // track's own scale, and its id of 0 keeps the time scale word as it was.
    if (!RebuildTimedHeader(b, t.Tkhd, FourCC("tkhd"), 2, t.ui32Id,
                            ToMovieTime(t.ui64Duration, t.ui32TimeScale, f.ui32TimeScale)))
      return false;
    size_t mdia = b.Begin(FourCC("mdia"));
    if (!RebuildTimedHeader(b, t.Mdhd, FourCC("mdhd"), 1, 0, t.ui64Duration)) return false;
    WriteRaw(b, t.Hdlr);
    size_t minf = b.Begin(FourCC("minf"));
    if (t.MediaHeader.ui32Type != 0) WriteRaw(b, t.MediaHeader);
    if (t.Dinf.ui32Type != 0) {
      WriteRaw(b, t.Dinf);
    } else {  // one self-contained data reference
      size_t dinf = b.Begin(FourCC("dinf"));
      size_t dref = b.BeginFull(FourCC("dref"), 0, 0);
      b.U32(1);
      // Flag 1 says the media data is in this same file, so the entry carries no location.
      size_t url = b.BeginFull(FourCC("url "), 0, 1);
      b.End(url);
      b.End(dref);
      b.End(dinf);
    }
    size_t stbl = b.Begin(FourCC("stbl"));
    WriteRaw(b, t.Stsd);
    WriteSampleTables(b, t, w.ui64Limit);
    b.End(stbl);
    b.End(minf);
    b.End(mdia);
    b.End(trak);
  }
  b.End(moov);
  return !b.bTooLarge;
}

}  // namespace

namespace qelmp4 {

// Pushes the buffered bytes out without writing a moov or updating the mdat header; the file stays
// open for more samples.
bool FlushWrite(TMp4File& f) {
  if (!f.pWrite->Out.Flush()) {
    Report(f.ui32Verbosity, MP4_LOG_ERROR, "%s: write error: %s", f.strPath.c_str(),
           std::strerror(f.pWrite->Out.iError));
    return false;
  }
  return true;
}

// Must be the last write step on a file: it appends the moov, corrects the mdat header and closes
// the descriptor. The descriptor is closed even after a failure, and the result tells whether the
// file is complete.
bool FinishWrite(TMp4File& f) {
  TWriteState& w = *f.pWrite;
  bool ok = !w.Out.Failed();
  if (!ok) {
    Report(f.ui32Verbosity, MP4_LOG_ERROR, "%s: incomplete: an earlier write failed (%s)", f.strPath.c_str(),
           std::strerror(w.Out.iError));
  } else {
    // The mdat header: 32-bit after the free box, or 64-bit over both.
    const uint64_t dataEnd = w.Out.ui64Pos;
    // Both forms fill the same 16 bytes. With the free box at 32 and 1000 bytes of samples from
    // 48, dataEnd is 1048: the short form stores 1008 (an 8-byte header plus data), the long form
    // 1016 (a 16-byte header plus data). A size field of 1 tells readers that the 64-bit size
    // follows the type.
    const uint64_t smallSize = dataEnd - (w.ui64MdatPos + 8);
    TBoxBuilder h;
    if (smallSize <= w.ui64Limit) {
      h.U32(8);
      h.U32(FourCC("free"));
      h.U32(uint32_t(smallSize));
      h.U32(FourCC("mdat"));
    } else {
      h.U32(1);
      h.U32(FourCC("mdat"));
      h.U64(dataEnd - w.ui64MdatPos);
    }
    TBoxBuilder moov;
    bool built = false;
    // Large tables can exhaust memory. Catching it here turns that into a reported failure and
    // still lets the descriptor be closed below.
    try {
      built = BuildMoov(f, moov);
    } catch (const std::bad_alloc&) {
      built = false;
    }
    if (!built) {
      Report(f.ui32Verbosity, MP4_LOG_ERROR, "%s: incomplete: unable to build the 'moov' box", f.strPath.c_str());
      ok = false;
    } else if (!w.Out.Write(moov.Bytes.data(), moov.Bytes.size()) || !w.Out.Flush() ||
               !w.Out.WriteAt(w.ui64MdatPos, h.Bytes.data(), h.Bytes.size())) {
      Report(f.ui32Verbosity, MP4_LOG_ERROR, "%s: incomplete: unable to write the 'moov' box: %s", f.strPath.c_str(),
             std::strerror(w.Out.iError));
      ok = false;
    }
  }
  // Closing can report a delayed write error, so it counts towards the result. The message is
  // skipped when an earlier failure has already been reported.
  if (f.iFd >= 0 && ::close(f.iFd) != 0 && ok) {
    Report(f.ui32Verbosity, MP4_LOG_ERROR, "%s: incomplete: error on closing: %s", f.strPath.c_str(),
           std::strerror(errno));
    ok = false;
  }
  f.iFd = -1;
  return ok;
}

}  // namespace qelmp4

// An existing file at the path is emptied. The caller owns the returned handle; null means
// failure.
TMp4FileHandle Mp4Create(const char* utf8Path, uint32_t verbosity) {
  if (utf8Path == nullptr || *utf8Path == 0) {
    Report(verbosity, MP4_LOG_ERROR, "Mp4Create: no path");
    return nullptr;
  }
  auto f = std::unique_ptr<TMp4File>(new (std::nothrow) TMp4File);
  if (!f) return nullptr;
  f->strPath = utf8Path;
  f->ui32Verbosity = verbosity;
  f->ui32TimeScale = 1000;
  int fd = ::open(utf8Path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Report(verbosity, MP4_LOG_ERROR, "%s: unable to create the file: %s", utf8Path, std::strerror(errno));
    return nullptr;
  }
  f->iFd = fd;
  f->pWrite = std::make_unique<TWriteState>();
  TWriteState& w = *f->pWrite;
  w.Out.iFd = fd;
  w.ui64Limit = qelmp4::LargeLimit();
  TBoxBuilder b;
  WriteFtyp(b);
  // Position of the free box, not of the mdat header 8 bytes later, since the 64-bit form starts
  // here.
  w.ui64MdatPos = b.Bytes.size();
  b.U32(8);
  b.U32(FourCC("free"));
  // Size 8 describes an empty mdat. It stays that way on disk until FinishWrite knows the real
  // size.
  b.U32(8);
  b.U32(FourCC("mdat"));
  w.ui64DataStart = b.Bytes.size();
  w.Out.Write(b.Bytes.data(), b.Bytes.size());  // a failure shows at the first flush
  f->ui64FileSize = w.Out.ui64Pos;
  return f.release();
}

// Adds an empty track with the format of a source track: its headers and sample description are
// copied, but not its samples, chunks or duration. Returns the new id, which need not match the
// source's, or 0 on failure.
TMp4TrackId Mp4CloneTrack(TMp4FileHandle dst, TMp4FileHandle src, TMp4TrackId srcTrackId) {
  TMp4File* f = WriteHandle(dst, "Mp4CloneTrack");
  if (f == nullptr) return 0;
  if (src == nullptr) {
    Report(f->ui32Verbosity, MP4_LOG_ERROR, "%s: Mp4CloneTrack: null source handle", f->strPath.c_str());
    return 0;
  }
  const TTrack* from = nullptr;
  for (const TTrack& t : src->Tracks)
    if (t.ui32Id == srcTrackId) from = &t;
  if (from == nullptr) {
    Report(f->ui32Verbosity, MP4_LOG_ERROR, "%s: Mp4CloneTrack: %s has no track with id %u", f->strPath.c_str(),
           src->strPath.c_str(), srcTrackId);
    return 0;
  }
  // The same lengths that RebuildTimedHeader needs, checked now so that a short header is refused
  // here instead of failing the whole moov after all samples are written.
  auto headerFits = [](const TRawBox& box, size_t v0, size_t v1) {
    return box.Payload.size() >= 4 && box.Payload.size() >= 4 + (box.Payload[0] == 1 ? v1 : v0);
  };
  const char* why = nullptr;
  if (from->Stsd.ui32Type == 0)
    why = "has no sample description";
  else if (from->ui32TimeScale == 0)
    why = "has time scale 0";
  else if (!headerFits(from->Tkhd, 20, 32))
    why = "has a truncated 'tkhd'";
  else if (!headerFits(from->Mdhd, 16, 28))
    why = "has a truncated 'mdhd'";
  else if (f->pWrite->ui32NextTrackId == UINT32_MAX)
    why = "cannot be added: no track id left";
  if (why) {
    Report(f->ui32Verbosity, MP4_LOG_ERROR, "%s: Mp4CloneTrack: track %u of %s %s", f->strPath.c_str(), srcTrackId,
           src->strPath.c_str(), why);
    return 0;
  }
  try {
    TTrack t;
    t.ui32Id = f->pWrite->ui32NextTrackId;
    std::memcpy(t.szType, from->szType, sizeof t.szType);
    std::memcpy(t.szMediaName, from->szMediaName, sizeof t.szMediaName);
    t.ui32TimeScale = from->ui32TimeScale;
    t.ui16Width = from->ui16Width;
    t.ui16Height = from->ui16Height;
    t.bHasAvcC = from->bHasAvcC;
    t.ui32NALLengthSize = from->ui32NALLengthSize;
    t.SPS = from->SPS;
    t.PPS = from->PPS;
    t.bHasMp4a = from->bHasMp4a;
    t.ui16SoundVersion = from->ui16SoundVersion;
    t.ui16Channels = from->ui16Channels;
    t.ui16SampleSize = from->ui16SampleSize;
    t.ui32SampleRate = from->ui32SampleRate;
    t.bHasEsds = from->bHasEsds;
    t.ui8ObjectType = from->ui8ObjectType;
    t.bHasDecoderConfig = from->bHasDecoderConfig;
    t.DecoderConfig = from->DecoderConfig;
    t.Tkhd = from->Tkhd;
    t.Mdhd = from->Mdhd;
    t.Hdlr = from->Hdlr;
    t.MediaHeader = from->MediaHeader;
    t.Dinf = from->Dinf;
    t.Stsd = from->Stsd;
    // The copy is complete before it is added. The source may be the same file, and growing Tracks
    // can move the track that from points to.
    f->Tracks.push_back(std::move(t));
  } catch (const std::bad_alloc&) {
    Report(f->ui32Verbosity, MP4_LOG_ERROR, "%s: Mp4CloneTrack: out of memory", f->strPath.c_str());
    return 0;
  }
  // The id advances only on success, so a failed clone uses none up. UINT32_MAX was refused above
  // because the next id would wrap to 0.
  return f->pWrite->ui32NextTrackId++;
}

// Appends one sample to a track; samples of different tracks may be interleaved freely. All
// arguments are checked before any state changes, so a refused sample leaves no trace.
bool Mp4WriteSample(TMp4FileHandle dst, TMp4TrackId trackId, const uint8_t* bytes, uint32_t size, uint64_t duration,
                    int64_t renderingOffset, bool isSync) {
  TMp4File* f = WriteHandle(dst, "Mp4WriteSample");
  if (f == nullptr) return false;
  TWriteState& w = *f->pWrite;
  const char* path = f->strPath.c_str();
  size_t index = SIZE_MAX;
  for (size_t i = 0; i < f->Tracks.size(); ++i)
    if (f->Tracks[i].ui32Id == trackId) index = i;
  if (index == SIZE_MAX) {
    Report(f->ui32Verbosity, MP4_LOG_ERROR, "%s: Mp4WriteSample: no track with id %u", path, trackId);
    return false;
  }
  TTrack& t = f->Tracks[index];
  if (bytes == nullptr && size != 0) {
    Report(f->ui32Verbosity, MP4_LOG_ERROR, "%s: Mp4WriteSample: no bytes for a sample of %u bytes", path, size);
    return false;
  }
  if (duration > UINT32_MAX) {
    Report(f->ui32Verbosity, MP4_LOG_ERROR, "%s: Mp4WriteSample: duration %" PRIu64 " of track %u does not fit 32 bits",
           path, duration, trackId);
    return false;
  }
  if (renderingOffset < INT32_MIN || renderingOffset > INT32_MAX) {
    Report(f->ui32Verbosity, MP4_LOG_ERROR,
           "%s: Mp4WriteSample: rendering offset %" PRId64 " of track %u does not fit 32 bits", path, renderingOffset,
           trackId);
    return false;
  }
  // Sample numbers and counts are stored in 32 bits, and the track's summed duration must not wrap
  // in 64.
  if (t.Samples.size() >= UINT32_MAX - 1 || duration > UINT64_MAX - t.ui64Duration) {
    Report(f->ui32Verbosity, MP4_LOG_ERROR, "%s: Mp4WriteSample: track %u is full", path, trackId);
    return false;
  }
  if (w.Out.Failed()) {
    Report(f->ui32Verbosity, MP4_LOG_ERROR, "%s: Mp4WriteSample: refused after an earlier write failure (%s)", path,
           std::strerror(w.Out.iError));
    return false;
  }
  // Samples written as A A B A give track A chunks starting at its samples 0 and 2, and track B
  // one chunk. A single sample above the byte cap is still accepted and ends up alone in its
  // chunk.
  const bool newChunk = w.stChunkTrack != index || w.ui32ChunkSamples >= qelmp4::kMaxChunkSamples ||
                        w.ui64ChunkBytes + size > qelmp4::kMaxChunkBytes;
  TSample s{};
  // Read before Write, which moves the position past the sample.
  s.ui64Offset = w.Out.ui64Pos;
  // The decode time is the sum of the durations before it, so samples must arrive in decode order.
  s.ui64Time = t.ui64Duration;
  s.ui32Size = size;
  s.ui32Duration = uint32_t(duration);
  s.i32RenderingOffset = int32_t(renderingOffset);
  s.ui8Sync = isSync ? 1 : 0;
  const size_t chunksBefore = t.ChunkFirstSample.size();
  try {  // the records first: a sample in the file always has one
    if (newChunk) t.ChunkFirstSample.push_back(uint32_t(t.Samples.size()));
    t.Samples.push_back(s);
  } catch (const std::bad_alloc&) {
    // The chunk start may have been added before the sample record failed. Dropping it avoids a
    // chunk without samples.
    t.ChunkFirstSample.resize(chunksBefore);
    Report(f->ui32Verbosity, MP4_LOG_ERROR, "%s: Mp4WriteSample: out of memory", path);
    return false;
  }
  if (!w.Out.Write(bytes, size)) {
    // Takes back the records made above, so the tables never point at bytes that were not
    // accepted.
    t.Samples.pop_back();
    t.ChunkFirstSample.resize(chunksBefore);
    Report(f->ui32Verbosity, MP4_LOG_ERROR, "%s: Mp4WriteSample: write error: %s", path, std::strerror(w.Out.iError));
    return false;
  }
  // Chunk state changes only after the write succeeded, keeping it in step with the records.
  if (newChunk) {
    w.stChunkTrack = index;
    w.ui32ChunkSamples = 0;
    w.ui64ChunkBytes = 0;
  }
  ++w.ui32ChunkSamples;
  w.ui64ChunkBytes += size;
  t.ui64Duration += duration;
  if (!isSync) t.bHasStss = true;
  if (size > t.ui32MaxSampleSize) t.ui32MaxSampleSize = size;
  f->ui64FileSize = w.Out.ui64Pos;
  const uint64_t movie = ToMovieTime(t.ui64Duration, t.ui32TimeScale, f->ui32TimeScale);
  // Keeps the handle's duration current while writing; BuildMoov works out its own from the
  // tracks.
  if (movie > f->ui64Duration) f->ui64Duration = movie;
  return true;
}
