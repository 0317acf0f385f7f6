// Reading an MP4 file: the top-level boxes are walked in the file, the moov box is read
// whole and parsed by box type; every size, count and offset is checked against its parent
// box and the file before it is used, and the sample tables (stts, ctts, stsc, stsz or stz2,
// stco or co64, stss) become one array of records per track.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "platform/mp4/Mp4FileInternal.h"

using qelmp4::Report;
using qelmp4::TSample;
using qelmp4::TTrack;

namespace {

// Turns the 'moov' box of a file into a TMp4File holding one TTrack per 'trak', and answers
// queries about tracks and samples from it. Mp4Read finds 'moov' by hopping over box headers, then
// TParser descends from ParseMoov through ParseTrak and ParseStbl to ParseSampleEntry, with
// TByteReader and TChildren keeping each read inside its box. A parse error is logged where it is
// found and travels up as false, until Mp4Read closes the half-filled handle and returns null. The
// getters go through FindTrack and FindSample, which look tracks up by id and count samples from
// 1. Sample bytes stay in the file until a read call fetches them, so the descriptor remains open
// until Mp4Close.
constexpr uint32_t FourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

// Holds the text by value, so several FourCCText calls can sit in one log statement without
// sharing a buffer; each temporary lives until that statement ends.
struct TFourCCText {
  char sz[5];
};

// Takes the bytes from the highest down, so 0x6D6F6F76 becomes "moov". Bytes outside printable
// ASCII turn into '?', which keeps a damaged type from putting control characters in the log. The
// zeroed fifth byte ends the string.
TFourCCText FourCCText(uint32_t v) {
  TFourCCText t{};
  for (int i = 0; i < 4; ++i) {
    char c = char((v >> (24 - 8 * i)) & 0xFF);
    t.sz[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return t;
}

// Big-endian reader over a byte range; reading past the end sets bOk false and yields zeros.
struct TByteReader {
  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  bool bOk = true;

  TByteReader(const uint8_t* b, const uint8_t* e) : p(b), end(e) {}
  // Relies on p never passing end; code that moves p directly has to check Has first, or the
  // difference wraps to a huge count.
  size_t Left() const { return size_t(end - p); }
  // Compares the count with what is left instead of adding it to p, so an enormous n from the file
  // cannot overflow the pointer.
  bool Has(uint64_t n) const { return n <= Left(); }
  bool Skip(uint64_t n) {
    if (!Has(n)) {
      bOk = false;
      // Moving to the end makes later nonempty reads fail as well, so a caller can read a whole
      // group of fields and test bOk once afterwards.
      p = end;
      return false;
    }
    p += n;
    return true;
  }
  // Reads n bytes, at most 8, as one unsigned number, highest byte first: 00 00 01 2C gives 300.
  // With fewer than n bytes left the result is 0, not a partial value.
  uint64_t Bytes(int n) {
    if (!Has(uint64_t(n))) {
      bOk = false;
      p = end;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | *p++;
    return v;
  }
  uint8_t U8() { return uint8_t(Bytes(1)); }
  uint16_t U16() { return uint16_t(Bytes(2)); }
  uint32_t U24() { return uint32_t(Bytes(3)); }
  uint32_t U32() { return uint32_t(Bytes(4)); }
  uint64_t U64() { return Bytes(8); }
};

// One box inside a parsed buffer: its type, payload and absolute file position.
struct TBox {
  uint32_t ui32Type = 0;
  // Points into the 'moov' buffer owned by Mp4Read, so a TBox is usable only while that buffer
  // exists.
  const uint8_t* pPayload = nullptr;
  size_t stPayloadSize = 0;
  // Position of the box header, not of the payload.
  uint64_t ui64FilePos = 0;
  TByteReader Reader() const { return TByteReader(pPayload, pPayload + stPayloadSize); }
  // Passes on the type and the payload range; the header and the file position are left out.
  qelmp4::TRawBox Raw() const { return qelmp4::TRawBox{ui32Type, {pPayload, pPayload + stPayloadSize}}; }
};

// State for parsing one file. The parse methods fill File and the TTrack passed to them, while the
// sample total carries over from track to track. pBase and ui64BaseFilePos have to be set before
// the first box is walked, since FilePos depends on both.
struct TParser {
  TMp4File& File;
  uint32_t ui32Verbosity;
  uint64_t ui64TotalSamples = 0;   // over all tracks so far
  const uint8_t* pBase = nullptr;  // the moov buffer
  uint64_t ui64BaseFilePos = 0;    // file position of pBase[0]

  uint64_t FilePos(const uint8_t* p) const { return ui64BaseFilePos + uint64_t(p - pBase); }

  // Logs the message with the file path when error output is enabled and returns false in either
  // case, so a caller can write "return Fail(...)". Text beyond the 512-byte buffer is cut off.
  // The format attribute counts the implicit this as argument 1, hence 2 and 3.
  bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (ui32Verbosity & MP4_VERBOSE_ERROR) {
      va_list args;
      va_start(args, format);
      char text[512];
      std::vsnprintf(text, sizeof text, format, args);
      va_end(args);
      Report(ui32Verbosity, MP4_LOG_ERROR, "%s: %s", File.strPath.c_str(), text);
    }
    return false;
  }

  // Walks the children of a container: each call yields the next box or ends the walk.
  // A box whose size is below its header, zero, or past the parent fails the parse.
  struct TChildren {
    TParser& P;
    TByteReader R;
    uint32_t ui32ParentType;
    // Next returns false both at the end and on a malformed box; this flag tells the two apart, so
    // it has to be checked after each walk that ran out.
    bool bFailed = false;

    bool Next(TBox& box) {
      if (bFailed || R.Left() < 8) return false;  // a few trailing bytes are padding
      // Kept so that positions in messages and in the TBox refer to the header, which R has
      // already passed by then.
      const uint8_t* start = R.p;
      uint64_t size = R.U32();
      uint32_t type = R.U32();
      size_t header = 8;
      if (size == 1) {
        // A size field of 1 announces a 64-bit size after the type, making the header 16 bytes
        // long.
        if (!R.Has(8)) return Bad(start, type, "has a truncated 64-bit size");
        size = R.U64();
        header = 16;
      } else if (size == 0) {
        return Bad(start, type, "has size 0");
      }
      // Has to precede the next test: with a 64-bit size of 12 and a 16-byte header, size - header
      // would wrap to a huge number.
      if (size < header) return Bad(start, type, "is smaller than its header");
      if (size - header > R.Left()) return Bad(start, type, "overruns its parent");
      box.ui32Type = type;
      box.pPayload = R.p;
      box.stPayloadSize = size_t(size - header);
      box.ui64FilePos = P.FilePos(start);
      // Steps over the payload at once, so the next call starts at the sibling box whatever the
      // caller does with this one.
      R.p += box.stPayloadSize;
      Report(P.ui32Verbosity, MP4_LOG_INFO, "box '%s' in '%s' at %" PRIu64 " size %" PRIu64, FourCCText(type).sz,
             FourCCText(ui32ParentType).sz, box.ui64FilePos, size);
      return true;
    }
    bool Bad(const uint8_t* start, uint32_t type, const char* what) {
      bFailed = true;
      P.Fail("box '%s' at %" PRIu64 " in '%s' %s", FourCCText(type).sz, P.FilePos(start),
             FourCCText(ui32ParentType).sz, what);
      return false;
    }
  };

  // The skip passes over fixed fields that stand before the child boxes. A skip longer than the
  // payload is cut to its length, which gives an empty walk and no failure.
  TChildren Children(const TBox& parent, size_t skip = 0) {
    TByteReader r = parent.Reader();
    if (skip > r.Left()) skip = r.Left();
    r.p += skip;
    return TChildren{*this, r, parent.ui32Type};
  }

  // The first child of the given type; *failed is set when the walk met a malformed box.
  bool FindChild(const TBox& parent, uint32_t type, TBox& out, bool* failed, size_t skip = 0) {
    // The walk stops at the first match, so a malformed box behind it goes unnoticed here.
    TChildren c = Children(parent, skip);
    TBox b;
    while (c.Next(b)) {
      if (b.ui32Type == type) {
        out = b;
        return true;
      }
    }
    // The flag is only ever raised, so one variable can serve several searches in a row. Bad has
    // already logged the cause by then, and callers return false without a second message.
    if (c.bFailed) *failed = true;
    return false;
  }

  bool ParseMoov(const TBox& moov);
  bool ParseTrak(const TBox& trak, TTrack& t);
  bool ParseStbl(const TBox& stbl, TTrack& t);
  bool ParseSampleEntry(const TBox& entry, TTrack& t);
  bool ParseAvcC(const TBox& box, TTrack& t);
  bool ParseEsds(const TBox& box, TTrack& t);
};

// Full box: version and flags come first.
uint8_t ReadVersion(TByteReader& r) {
  uint32_t vf = r.U32();
  return uint8_t(vf >> 24);
}

// Reads the movie time scale and duration from the first 'mvhd' and appends the tracks in file
// order. Other boxes are passed over, and one bad 'trak' fails the whole file. The two box types
// may come in either order, so a missing 'mvhd' is noticed only after the walk.
bool TParser::ParseMoov(const TBox& moov) {
  TChildren c = Children(moov);
  TBox b;
  bool haveMvhd = false;
  while (c.Next(b)) {
    if (b.ui32Type == FourCC("mvhd") && !haveMvhd) {
      TByteReader r = b.Reader();
      uint8_t v = ReadVersion(r);
      if (v == 1) {
        // Version 1 stores the creation and modification times in 64 bits each, 16 bytes together,
        // and a 64-bit duration; otherwise the times take 8 bytes and the duration is 32 bits
        // wide.
        r.Skip(16);
        File.ui32TimeScale = r.U32();
        File.ui64Duration = r.U64();
      } else {
        r.Skip(8);
        File.ui32TimeScale = r.U32();
        File.ui64Duration = r.U32();
      }
      if (!r.bOk) return Fail("'mvhd' at %" PRIu64 " is truncated", b.ui64FilePos);
      haveMvhd = true;
    } else if (b.ui32Type == FourCC("trak")) {
      TTrack t;
      if (!ParseTrak(b, t)) return false;
      // Appended only once fully parsed, so a track that fails never enters the list.
      File.Tracks.push_back(std::move(t));
    }
  }
  if (c.bFailed) return false;
  if (!haveMvhd) return Fail("'moov' has no 'mvhd'");
  return true;
}

// Descends trak, mdia, minf, stbl. 'tkhd' comes first because later messages name the track by its
// id, and 'hdlr' has to be read before 'stbl' because ParseSampleEntry chooses the entry layout by
// szType. A required box that is absent fails the parse.
bool TParser::ParseTrak(const TBox& trak, TTrack& t) {
  bool failed = false;
  TBox tkhd, mdia, mdhd, hdlr, minf, stbl;
  if (!FindChild(trak, FourCC("tkhd"), tkhd, &failed))
    return failed ? false : Fail("'trak' at %" PRIu64 " has no 'tkhd'", trak.ui64FilePos);
  {
    TByteReader r = tkhd.Reader();
    uint8_t v = ReadVersion(r);
    // Skips the creation and modification times, whose width depends on the version, to reach the
    // track id.
    r.Skip(v == 1 ? 16 : 8);
    t.ui32Id = r.U32();
    if (!r.bOk) return Fail("'tkhd' at %" PRIu64 " is truncated", tkhd.ui64FilePos);
    t.Tkhd = tkhd.Raw();
  }
  if (!FindChild(trak, FourCC("mdia"), mdia, &failed))
    return failed ? false : Fail("track %u has no 'mdia'", t.ui32Id);
  if (!FindChild(mdia, FourCC("mdhd"), mdhd, &failed))
    return failed ? false : Fail("track %u has no 'mdhd'", t.ui32Id);
  {
    TByteReader r = mdhd.Reader();
    uint8_t v = ReadVersion(r);
    if (v == 1) {
      r.Skip(16);
      // Sample times and durations of this track count in this scale, which may differ from the
      // movie scale in 'mvhd'.
      t.ui32TimeScale = r.U32();
      t.ui64Duration = r.U64();
    } else {
      r.Skip(8);
      t.ui32TimeScale = r.U32();
      t.ui64Duration = r.U32();
    }
    if (!r.bOk) return Fail("'mdhd' of track %u is truncated", t.ui32Id);
    t.Mdhd = mdhd.Raw();
  }
  if (!FindChild(mdia, FourCC("hdlr"), hdlr, &failed))
    return failed ? false : Fail("track %u has no 'hdlr'", t.ui32Id);
  {
    TByteReader r = hdlr.Reader();
    // Passes version, flags and one 32-bit field that stand before the handler type.
    r.Skip(8);
    uint32_t handler = r.U32();
    if (!r.bOk) return Fail("'hdlr' of track %u is truncated", t.ui32Id);
    for (int i = 0; i < 4; ++i) t.szType[i] = char((handler >> (24 - 8 * i)) & 0xFF);
    t.Hdlr = hdlr.Raw();
  }
  if (!FindChild(mdia, FourCC("minf"), minf, &failed))
    return failed ? false : Fail("track %u has no 'minf'", t.ui32Id);
  {  // up to stbl, as a search for it would go; the media header and dinf come before it
    TChildren c = Children(minf);
    TBox b;
    bool found = false;
    while (!found && c.Next(b)) {
      const uint32_t ty = b.ui32Type;
      const bool header = ty == FourCC("vmhd") || ty == FourCC("smhd") || ty == FourCC("hmhd") ||
                          ty == FourCC("nmhd") || ty == FourCC("sthd") || ty == FourCC("gmhd");
      // A zero type marks a slot as still empty, so the first media header is kept and later ones
      // are ignored; 'dinf' is handled the same way.
      if (header && t.MediaHeader.ui32Type == 0) t.MediaHeader = b.Raw();
      if (ty == FourCC("dinf") && t.Dinf.ui32Type == 0) t.Dinf = b.Raw();
      if (ty == FourCC("stbl")) {
        stbl = b;
        found = true;
      }
    }
    if (c.bFailed) return false;
    if (!found) return Fail("track %u has no 'stbl'", t.ui32Id);
  }
  return ParseStbl(stbl, t);
}

// Takes the NAL length size and the parameter sets out of the decoder configuration. Any bytes
// after the picture parameter sets are ignored.
bool TParser::ParseAvcC(const TBox& box, TTrack& t) {
  TByteReader r = box.Reader();
  r.Skip(4);  // version, profile, compatibility, level
  // The low two bits hold the length size minus one: 0xFF gives 3 + 1 = 4 bytes, so the result
  // lies between 1 and 4.
  t.ui32NALLengthSize = uint32_t(r.U8() & 3) + 1;
  // The count sits in the low five bits, so 0xE1 means one set.
  unsigned nsps = r.U8() & 0x1F;
  // Testing bOk ends the loop as soon as a length field is cut off; the check after both loops
  // then reports the truncation.
  for (unsigned i = 0; i < nsps && r.bOk; ++i) {
    uint16_t n = r.U16();
    if (!r.Has(n)) return Fail("'avcC' of track %u: sequence parameter set %u overruns the box", t.ui32Id, i);
    t.SPS.emplace_back(r.p, r.p + n);
    r.p += n;
  }
  // Unlike the count before it, this one uses all eight bits.
  unsigned npps = r.U8();
  for (unsigned i = 0; i < npps && r.bOk; ++i) {
    uint16_t n = r.U16();
    if (!r.Has(n)) return Fail("'avcC' of track %u: picture parameter set %u overruns the box", t.ui32Id, i);
    t.PPS.emplace_back(r.p, r.p + n);
    r.p += n;
  }
  if (!r.bOk) return Fail("'avcC' of track %u is truncated", t.ui32Id);
  t.bHasAvcC = true;
  return true;
}

// Descriptor header: tag, then a length of up to four 7-bit groups.
bool ReadDescriptor(TByteReader& r, uint8_t& tag, uint32_t& length) {
  tag = r.U8();
  length = 0;
  // Each byte gives seven bits, and a set top bit means another byte follows: 81 00 gives 1 * 128
  // + 0 = 128. Four groups make at most 28 bits, so length cannot overflow.
  for (int i = 0; i < 4; ++i) {
    uint8_t b = r.U8();
    length = length << 7 | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  // On success r stands at the payload and all length bytes are present, so callers may build a
  // sub-reader from r.p without another check.
  return r.bOk && r.Has(length);
}

// Opens the elementary stream descriptor (tag 3), looks in it for the decoder configuration (tag
// 4) and in that for the decoder specific data (tag 5). If one of the two inner descriptors is
// absent, the parse still succeeds and the matching flag is not set.
bool TParser::ParseEsds(const TBox& box, TTrack& t) {
  TByteReader r = box.Reader();
  r.Skip(4);
  uint8_t tag;
  uint32_t len;
  if (!ReadDescriptor(r, tag, len) || tag != 0x03)
    return Fail("'esds' of track %u has no valid elementary stream descriptor", t.ui32Id);
  // A reader of its own confines nested descriptors to their parent's length, even when the box
  // goes on behind it.
  TByteReader es(r.p, r.p + len);
  es.Skip(2);  // ES_ID
  uint8_t flags = es.U8();
  // The top three flag bits announce optional fields, in this order: a 2-byte id, a string led by
  // its length byte, and another 2-byte id. Each one present has to be passed, or the next tag
  // would be read from the wrong byte.
  if (flags & 0x80) es.Skip(2);
  if (flags & 0x40) es.Skip(es.U8());
  if (flags & 0x20) es.Skip(2);
  while (es.bOk && es.Left() >= 2) {
    if (!ReadDescriptor(es, tag, len)) return Fail("'esds' of track %u: a descriptor overruns its parent", t.ui32Id);
    TByteReader d(es.p, es.p + len);
    // Advances the outer reader before the tag is looked at, so continue moves on to the next
    // descriptor.
    es.p += len;
    if (tag != 0x04) continue;
    t.ui8ObjectType = d.U8();
    d.Skip(12);  // stream type, buffer size, bit rates
    if (!d.bOk) return Fail("'esds' of track %u: decoder configuration is truncated", t.ui32Id);
    t.bHasEsds = true;
    while (d.Left() >= 2) {
      if (!ReadDescriptor(d, tag, len))
        return Fail("'esds' of track %u: a descriptor overruns the decoder configuration", t.ui32Id);
      if (tag == 0x05) {
        t.DecoderConfig.assign(d.p, d.p + len);
        t.bHasDecoderConfig = true;
        // Takes the first match only; the break after this loop likewise ends the search at the
        // first decoder configuration.
        break;
      }
      d.p += len;
    }
    break;
  }
  if (!es.bOk) return Fail("'esds' of track %u is truncated", t.ui32Id);
  return true;
}

// Stores the entry's type as the media name, then reads fields by track type: picture size and
// 'avcC' for video, sound format and 'esds' for audio. For other track types the name is all that
// is taken.
bool TParser::ParseSampleEntry(const TBox& entry, TTrack& t) {
  for (int i = 0; i < 4; ++i) t.szMediaName[i] = char((entry.ui32Type >> (24 - 8 * i)) & 0xFF);
  bool failed = false;
  if (std::memcmp(t.szType, "vide", 4) == 0) {
    TByteReader r = entry.Reader();
    r.Skip(24);
    t.ui16Width = r.U16();
    t.ui16Height = r.U16();
    if (!r.bOk) return Fail("video sample entry of track %u is truncated", t.ui32Id);
    TBox avcC;
    // 78 is the length of the fixed video fields before the child boxes, counted from the start of
    // the payload and not from where r stands.
    if (FindChild(entry, FourCC("avcC"), avcC, &failed, 78)) return ParseAvcC(avcC, t);
    // A video entry without 'avcC' is accepted, since other codecs have none; only a malformed box
    // on the way fails.
    return !failed;
  }
  if (std::memcmp(t.szType, "soun", 4) == 0) {
    TByteReader r = entry.Reader();
    r.Skip(8);
    t.ui16SoundVersion = r.U16();
    r.Skip(6);
    t.ui16Channels = r.U16();
    t.ui16SampleSize = r.U16();
    r.Skip(4);
    // The rate is 16.16 fixed point and the fraction is dropped: 0xBB800000 gives 0xBB80 = 48000.
    t.ui32SampleRate = r.U32() >> 16;
    if (!r.bOk) return Fail("audio sample entry of track %u is truncated", t.ui32Id);
    t.bHasMp4a = entry.ui32Type == FourCC("mp4a");
    // The fields read above fill 28 bytes. Versions 1 and 2 add more before the child boxes, so
    // these start at byte 44 or 64.
    size_t skip = 28 + (t.ui16SoundVersion == 1 ? 16 : t.ui16SoundVersion == 2 ? 36 : 0);
    TBox esds, wave;
    if (FindChild(entry, FourCC("esds"), esds, &failed, skip)) return ParseEsds(esds, t);
    if (failed) return false;
    // QuickTime files may wrap 'esds' in a 'wave' box, so that is searched when the entry has no
    // direct 'esds'.
    if (FindChild(entry, FourCC("wave"), wave, &failed, skip) && FindChild(wave, FourCC("esds"), esds, &failed))
      return ParseEsds(esds, t);
    return !failed;
  }
  return true;
}

// Collects the table boxes first, because they may come in any order, then fills Samples one table
// at a time. Sizes go first: they give the sample count n that bounds the other loops, and the
// offset step adds them up within each chunk.
bool TParser::ParseStbl(const TBox& stbl, TTrack& t) {
  TBox stsd, stts, ctts, stsc, stsz, stco, stss;
  // Indexed in the order of the TBox variables above, from 0 for stsd to 6 for stss.
  bool have[7] = {};
  bool co64 = false;
  {
    TChildren c = Children(stbl);
    TBox b;
    while (c.Next(b)) {
      uint32_t ty = b.ui32Type;
      // Keeps the first box of each kind; repeats are ignored.
      auto take = [&](int i, TBox& dst) {
        if (!have[i]) {
          dst = b;
          have[i] = true;
        }
      };
      if (ty == FourCC("stsd")) take(0, stsd);
      else if (ty == FourCC("stts")) take(1, stts);
      else if (ty == FourCC("ctts")) take(2, ctts);
      else if (ty == FourCC("stsc")) take(3, stsc);
      else if (ty == FourCC("stsz") || ty == FourCC("stz2")) take(4, stsz);
      else if (ty == FourCC("stco") || ty == FourCC("co64")) {
        // Has to run before take sets have[5], so that the entry width belongs to the box that was
        // kept and not to a later duplicate.
        if (!have[5]) co64 = ty == FourCC("co64");
        take(5, stco);
      } else if (ty == FourCC("stss")) take(6, stss);
    }
    if (c.bFailed) return false;
  }
  if (have[0]) {
    t.Stsd = stsd.Raw();
    TByteReader r = stsd.Reader();
    r.Skip(4);
    uint32_t entries = r.U32();
    if (!r.bOk) return Fail("'stsd' of track %u is truncated", t.ui32Id);
    if (entries > 0) {
      // Skips version, flags and the entry count. The first entry alone describes the track here;
      // later ones are not parsed.
      TChildren c = Children(stsd, 8);
      TBox entry;
      if (c.Next(entry)) {
        if (!ParseSampleEntry(entry, t)) return false;
      } else if (c.bFailed) {
        return false;
      }
    }
  }
  if (!have[4]) {
    Report(ui32Verbosity, MP4_LOG_WARNING, "%s: track %u has no 'stsz': no samples", File.strPath.c_str(), t.ui32Id);
    // Not an error: the track keeps its headers and has zero samples.
    return true;
  }
  const uint64_t fileSize = File.ui64FileSize;
  TByteReader sz = stsz.Reader();
  sz.Skip(4);
  uint32_t fixedSize = 0, n = 0;
  unsigned fieldBits = 32;  // bits of each size entry
  if (stsz.ui32Type == FourCC("stz2")) {
    // 'stz2' has three reserved bytes and then the field width. It has no common size, so
    // fixedSize stays 0 and the table is read.
    sz.Skip(3);
    fieldBits = sz.U8();
    n = sz.U32();
    if (fieldBits != 4 && fieldBits != 8 && fieldBits != 16)
      return Fail("'stz2' of track %u has field size %u", t.ui32Id, fieldBits);
  } else {
    // A nonzero value applies to all samples and no table follows; 0 means that each sample has
    // its own entry.
    fixedSize = sz.U32();
    n = sz.U32();
  }
  if (!sz.bOk) return Fail("'stsz' of track %u is truncated", t.ui32Id);
  // Rounds up to whole bytes: three 4-bit entries need (12 + 7) / 8 = 2. The product is formed in
  // 64 bits so that a large n cannot wrap and pass the test.
  if (fixedSize == 0 && (uint64_t(n) * fieldBits + 7) / 8 > sz.Left())
    return Fail("'stsz' of track %u: %u sizes do not fit in the box", t.ui32Id, n);
  // Every sample lies in the file, so the count is bounded by the file size.
  if (fixedSize != 0 && uint64_t(n) > fileSize / fixedSize)
    return Fail("'stsz' of track %u: %u samples of %u bytes exceed the file", t.ui32Id, n, fixedSize);
  // Leaves before the time, chunk and sync tables are looked at, so they may be missing or damaged
  // in a track without samples.
  if (n == 0) return true;
  if (!have[1]) return Fail("track %u has %u samples but no 'stts'", t.ui32Id, n);
  if (!have[3]) return Fail("track %u has %u samples but no 'stsc'", t.ui32Id, n);
  if (!have[5]) return Fail("track %u has %u samples but no chunk offsets", t.ui32Id, n);

  // Tiny tables can describe a huge number of fixed-size samples: the records kept for all
  // tracks stay within a few times the file size.
  ui64TotalSamples += n;
  // One record per 8 bytes of file plus 1048576: a file of 8388608 bytes may have 2097152 samples
  // over all tracks.
  const uint64_t maxSamples = fileSize / 8 + (uint64_t(1) << 20);
  if (ui64TotalSamples > maxSamples)
    return Fail("track %u: %" PRIu64 " samples in all exceed the %" PRIu64 " a file of %" PRIu64 " bytes may hold",
                t.ui32Id, ui64TotalSamples, maxSamples, fileSize);
  // Comes after the limits, so a forged count cannot trigger a huge allocation.
  t.Samples.assign(n, TSample{});
  const uint8_t* sizes = sz.p;  // checked above to hold n entries
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t s = fixedSize;
    if (fixedSize == 0) {
      switch (fieldBits) {
        case 4:
          // Two samples share a byte with the even index in the high half: the byte 0x5A gives 5,
          // then 10.
          s = (i & 1) ? sizes[i / 2] & 0xF : sizes[i / 2] >> 4;
          break;
        case 8:
          s = sizes[i];
          break;
        case 16:
          s = uint32_t(sizes[2 * size_t(i)]) << 8 | sizes[2 * size_t(i) + 1];
          break;
        default:
          s = uint32_t(sizes[4 * size_t(i)]) << 24 | uint32_t(sizes[4 * size_t(i) + 1]) << 16 |
              uint32_t(sizes[4 * size_t(i) + 2]) << 8 | sizes[4 * size_t(i) + 3];
      }
    }
    // This bound also limits the buffer that Mp4ReadSample later allocates for a sample.
    if (s > fileSize) return Fail("sample %u of track %u has size %u, more than the file", i + 1, t.ui32Id, s);
    t.Samples[i].ui32Size = s;
    if (s > t.ui32MaxSampleSize) t.ui32MaxSampleSize = s;
  }

  {  // decode times
    TByteReader r = stts.Reader();
    r.Skip(4);
    uint32_t entries = r.U32();
    if (!r.bOk || uint64_t(entries) * 8 > r.Left())
      return Fail("'stts' of track %u: %u entries do not fit in the box", t.ui32Id, entries);
    uint64_t time = 0;
    uint32_t s = 0;
    // Runs of (count, delta) are expanded by adding up the deltas: (2, 100) and (1, 50) give times
    // 0, 100, 200 and durations 100, 100, 50. Stopping at n keeps an oversized count from writing
    // past Samples.
    for (uint32_t e = 0; e < entries && s < n; ++e) {
      uint32_t count = r.U32();
      uint32_t delta = r.U32();
      for (uint32_t k = 0; k < count && s < n; ++k, ++s) {
        t.Samples[s].ui64Time = time;
        t.Samples[s].ui32Duration = delta;
        time += delta;
      }
    }
    // Unlike a short 'ctts', this is fatal, because the remaining samples would have no decode
    // time.
    if (s < n) return Fail("'stts' of track %u covers %u of %u samples", t.ui32Id, s, n);
  }

  if (have[2]) {  // composition offsets; samples not covered keep 0
    TByteReader r = ctts.Reader();
    r.Skip(4);
    uint32_t entries = r.U32();
    if (!r.bOk || uint64_t(entries) * 8 > r.Left())
      return Fail("'ctts' of track %u: %u entries do not fit in the box", t.ui32Id, entries);
    uint32_t s = 0;
    for (uint32_t e = 0; e < entries && s < n; ++e) {
      uint32_t count = r.U32();
      // Read as signed whatever the box version, so 0xFFFFFFFF means -1: shown one unit before its
      // decode time.
      int32_t offset = int32_t(r.U32());
      for (uint32_t k = 0; k < count && s < n; ++k, ++s) t.Samples[s].i32RenderingOffset = offset;
    }
    if (s < n)
      Report(ui32Verbosity, MP4_LOG_WARNING, "%s: 'ctts' of track %u covers %u of %u samples", File.strPath.c_str(),
             t.ui32Id, s, n);
  }

  {  // file offsets: chunks from stco/co64, samples per chunk from the stsc runs
    TByteReader co = stco.Reader();
    co.Skip(4);
    uint32_t chunks = co.U32();
    const unsigned width = co64 ? 8 : 4;
    if (!co.bOk || uint64_t(chunks) * width > co.Left())
      return Fail("chunk offsets of track %u: %u entries do not fit in the box", t.ui32Id, chunks);
    const uint8_t* chunkTable = co.p;
    // Expects c between 1 and chunks; the size check above then guarantees that the entry lies
    // inside the table.
    auto chunkOffset = [&](uint32_t c) {  // 1-based
      TByteReader r(chunkTable + uint64_t(c - 1) * width, chunkTable + uint64_t(c) * width);
      return co64 ? r.U64() : uint64_t(r.U32());
    };
    TByteReader r = stsc.Reader();
    r.Skip(4);
    uint32_t entries = r.U32();
    if (!r.bOk || uint64_t(entries) * 12 > r.Left())
      return Fail("'stsc' of track %u: %u entries do not fit in the box", t.ui32Id, entries);
    constexpr uint32_t kUnseen = UINT32_MAX;
    t.ChunkFirstSample.assign(chunks, kUnseen);
    uint32_t s = 0;
    // The first run is read ahead of the loop because a run ends where the next one starts. With
    // no entries these reads may yield zeros, the loop does not run, and the coverage check
    // reports the failure.
    uint32_t first = r.U32();
    uint32_t perChunk = r.U32();
    r.Skip(4);
    // Example with 4 chunks and runs (1, 3) and (3, 2): chunks 1 and 2 hold three samples each,
    // chunks 3 and 4 two each, so ChunkFirstSample becomes 0, 3, 6, 8 for 10 samples.
    for (uint32_t e = 0; e < entries && s < n; ++e) {
      // The last run has no successor and extends through the last chunk. 64 bits keep chunks + 1
      // from wrapping.
      uint64_t next = uint64_t(chunks) + 1;
      uint32_t nextFirst = 0, nextPerChunk = 0;
      if (e + 1 < entries) {
        nextFirst = r.U32();
        nextPerChunk = r.U32();
        r.Skip(4);
        next = nextFirst;
      }
      // Runs have to start at an existing chunk and rise strictly; this also keeps the index c - 1
      // below inside ChunkFirstSample.
      if (first == 0 || first > chunks || next <= first)
        return Fail("'stsc' of track %u: run %u starts at chunk %u (next %" PRIu64 ", %u chunks)", t.ui32Id, e, first,
                    next, chunks);
      if (next > uint64_t(chunks) + 1) next = uint64_t(chunks) + 1;
      // c is 64 bits wide so that it can reach chunks + 1 even when chunks is the largest 32-bit
      // value.
      for (uint64_t c = first; c < next && s < n; ++c) {
        t.ChunkFirstSample[c - 1] = s;
        uint64_t offset = chunkOffset(uint32_t(c));
        for (uint32_t k = 0; k < perChunk && s < n; ++k, ++s) {
          TSample& smp = t.Samples[s];
          // The offset is compared first, otherwise fileSize - offset could wrap. Passing both
          // tests also means that adding the size leaves offset within fileSize.
          if (offset > fileSize || smp.ui32Size > fileSize - offset)
            return Fail("sample %u of track %u (offset %" PRIu64 ", size %u) lies outside the file", s + 1, t.ui32Id,
                        offset, smp.ui32Size);
          smp.ui64Offset = offset;
          offset += smp.ui32Size;
        }
      }
      first = nextFirst;
      perChunk = nextPerChunk;
    }
    if (s < n) return Fail("chunk tables of track %u hold %u of %u samples", t.ui32Id, s, n);
    // Chunks the runs skipped or that come after the last sample hold no samples.
    uint32_t following = n;
    // Going backwards gives an empty chunk the start of the one behind it, so the difference
    // between neighbours is the chunk's sample count. With n = 8, (unseen, 0, 3, 6, unseen)
    // becomes (0, 0, 3, 6, 8): the first and last chunk hold none.
    for (size_t c = t.ChunkFirstSample.size(); c-- > 0;) {
      if (t.ChunkFirstSample[c] == kUnseen)
        t.ChunkFirstSample[c] = following;
      else
        following = t.ChunkFirstSample[c];
    }
  }

  if (have[6]) {
    // Records that the box exists, even if it lists nothing; an empty list marks no sample as
    // sync, whereas a missing box marks them all.
    t.bHasStss = true;
    TByteReader r = stss.Reader();
    r.Skip(4);
    uint32_t entries = r.U32();
    if (!r.bOk || uint64_t(entries) * 4 > r.Left())
      return Fail("'stss' of track %u: %u entries do not fit in the box", t.ui32Id, entries);
    for (uint32_t e = 0; e < entries; ++e) {
      uint32_t id = r.U32();
      // Ids count from 1. One out of range is logged and dropped, since a wrong sync entry does
      // not stop the samples from being read.
      if (id >= 1 && id <= n)
        t.Samples[id - 1].ui8Sync = 1;
      else
        Report(ui32Verbosity, MP4_LOG_WARNING, "%s: 'stss' of track %u names sample %u of %u", File.strPath.c_str(),
               t.ui32Id, id, n);
    }
  } else {
    for (TSample& smp : t.Samples) smp.ui8Sync = 1;
  }
  return true;
}

// Repeats pread until n bytes have arrived, since one call may return fewer. End of file or an
// error gives false, with the bytes read so far in *got; n = 0 succeeds without a call. The
// position is passed in explicitly, so the descriptor's own file offset is neither used nor moved.
bool PreadAll(int fd, void* buf, size_t n, uint64_t pos, size_t* got) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<uint8_t*>(buf) + done, n - done, off_t(pos + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    done += size_t(r);
  }
  if (got) *got = done;
  return done == n;
}

// Searches linearly and returns the first track with the id, so a later duplicate cannot be
// reached. A null handle returns null without a message, as path and verbosity are stored in the
// handle. The pointer refers into Tracks and must not outlive the handle.
const TTrack* FindTrack(TMp4FileHandle h, TMp4TrackId id, const char* call) {
  if (h == nullptr) return nullptr;
  for (const TTrack& t : h->Tracks)
    if (t.ui32Id == id) return &t;
  Report(h->ui32Verbosity, MP4_LOG_ERROR, "%s: %s: no track with id %u", h->strPath.c_str(), call, id);
  return nullptr;
}

const TSample* FindSample(TMp4FileHandle h, TMp4TrackId id, TMp4SampleId sid, const char* call) {
  const TTrack* t = FindTrack(h, id, call);
  if (t == nullptr) return nullptr;
  // Sample ids count from 1; 0 has to be refused here because sid - 1 would wrap.
  if (sid == 0 || sid > t->Samples.size()) {
    Report(h->ui32Verbosity, MP4_LOG_ERROR, "%s: %s: track %u has no sample %u", h->strPath.c_str(), call, id, sid);
    return nullptr;
  }
  return &t->Samples[sid - 1];
}

}  // namespace

// Returns a handle that the caller gives back to Mp4Close, or null after logging the reason; a
// null path returns null silently. Parsing ends at the first 'moov', so top-level boxes behind it
// are not examined.
TMp4FileHandle Mp4Read(const char* utf8Path, uint32_t verbosity) {
  if (utf8Path == nullptr) return nullptr;
  auto file = std::make_unique<TMp4File>();
  file->strPath = utf8Path;
  file->ui32Verbosity = verbosity;
  TParser parser{*file, verbosity};
  int fd = ::open(utf8Path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    parser.Fail("unable to open the file: %s", std::strerror(errno));
    return nullptr;
  }
  // From here on failures go through Mp4Close with the released pointer, because that closes the
  // descriptor as well as deleting the object.
  file->iFd = fd;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    parser.Fail("not a regular file");
    Mp4Close(file.release());
    return nullptr;
  }
  file->ui64FileSize = uint64_t(st.st_size);
  const uint64_t fileSize = file->ui64FileSize;

  uint64_t pos = 0;
  bool found = false;
  // pos never exceeds fileSize, since each accepted size fits in the rest, and it grows by at
  // least 8 each round, so the loop ends. Up to 7 trailing bytes are ignored.
  while (!found && fileSize - pos >= 8) {
    uint8_t hdr[16];
    // Reads enough for either header form in one go; near the end of the file only 8 to 15 bytes
    // may remain.
    size_t avail = size_t(fileSize - pos < 16 ? fileSize - pos : 16);
    if (!PreadAll(fd, hdr, avail, pos, nullptr)) {
      parser.Fail("read error at %" PRIu64, pos);
      Mp4Close(file.release());
      return nullptr;
    }
    TByteReader r(hdr, hdr + avail);
    uint64_t size = r.U32();
    uint32_t type = r.U32();
    uint64_t header = 8;
    if (size == 1) {
      if (avail < 16) {
        parser.Fail("box '%s' at %" PRIu64 " has a truncated 64-bit size", FourCCText(type).sz, pos);
        Mp4Close(file.release());
        return nullptr;
      }
      size = r.U64();
      header = 16;
    } else if (size == 0) {
      // Allowed at the top level, whereas TChildren treats size 0 as an error.
      size = fileSize - pos;  // the last box runs to the end of the file
    }
    if (size < header || size > fileSize - pos) {
      parser.Fail("box '%s' at %" PRIu64 " of size %" PRIu64 " %s", FourCCText(type).sz, pos, size,
                  size < header ? "is smaller than its header" : "overruns the file");
      Mp4Close(file.release());
      return nullptr;
    }
    Report(verbosity, MP4_LOG_INFO, "box '%s' at %" PRIu64 " size %" PRIu64, FourCCText(type).sz, pos, size);
    if (type == FourCC("moov")) {
      std::vector<uint8_t> moov;
      try {
        // The buffer lives only in this block. Boxes of the parse point into it, so no TBox may be
        // kept past the end of the block.
        moov.resize(size_t(size - header));  // at most the file size
      } catch (const std::bad_alloc&) {
        parser.Fail("out of memory for 'moov' of %" PRIu64 " bytes", size);
        Mp4Close(file.release());
        return nullptr;
      }
      if (!PreadAll(fd, moov.data(), moov.size(), pos + header, nullptr)) {
        parser.Fail("unable to read 'moov' at %" PRIu64, pos);
        Mp4Close(file.release());
        return nullptr;
      }
      parser.pBase = moov.data();
      // Payload position, matching moov[0]: for 'moov' at 1000 with an 8-byte header this is 1008,
      // and a child 108 bytes into the buffer is reported at 1116.
      parser.ui64BaseFilePos = pos + header;
      TBox box{type, moov.data(), moov.size(), pos};
      bool parsed = false;
      // The sample and chunk arrays are allocated during the parse; running out of memory there is
      // turned into an ordinary failed open.
      try {
        parsed = parser.ParseMoov(box);
      } catch (const std::bad_alloc&) {
        parser.Fail("out of memory while reading the sample tables");
      }
      if (!parsed) {
        Mp4Close(file.release());
        return nullptr;
      }
      found = true;
    }
    pos += size;
  }
  if (!found) {
    parser.Fail("no 'moov' box");
    Mp4Close(file.release());
    return nullptr;
  }
  return file.release();
}

// Ends a handle from reading or writing; the pointer is invalid afterwards. The result is false
// for null or when FinishWrite fails; closing a handle without pWrite returns true.
bool Mp4Close(TMp4FileHandle h) {
  if (h == nullptr) return false;
  bool complete = true;
  if (h->pWrite)
    complete = qelmp4::FinishWrite(*h);  // closes the file
  else if (h->iFd >= 0)
    ::close(h->iFd);
  delete h;
  return complete;
}

uint64_t Mp4GetFileSize(TMp4FileHandle h) { return h ? h->ui64FileSize : 0; }
uint32_t Mp4GetTimeScale(TMp4FileHandle h) { return h ? h->ui32TimeScale : 0; }
uint64_t Mp4GetDuration(TMp4FileHandle h) { return h ? h->ui64Duration : 0; }
uint32_t Mp4GetNumberOfTracks(TMp4FileHandle h) { return h ? uint32_t(h->Tracks.size()) : 0; }

// The returned text belongs to the track inside the handle, so it must not be used after Mp4Close.
const char* Mp4GetTrackType(TMp4FileHandle h, TMp4TrackId trackId) {
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackType");
  return t ? t->szType : nullptr;
}

const char* Mp4GetTrackMediaDataName(TMp4FileHandle h, TMp4TrackId trackId) {
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackMediaDataName");
  // An empty name, as when no sample entry was parsed, is reported as null.
  return t && t->szMediaName[0] ? t->szMediaName : nullptr;
}

uint32_t Mp4GetTrackTimeScale(TMp4FileHandle h, TMp4TrackId trackId) {
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackTimeScale");
  return t ? t->ui32TimeScale : 0;
}

uint64_t Mp4GetTrackDuration(TMp4FileHandle h, TMp4TrackId trackId) {
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackDuration");
  return t ? t->ui64Duration : 0;
}

uint32_t Mp4GetTrackNumberOfSamples(TMp4FileHandle h, TMp4TrackId trackId) {
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackNumberOfSamples");
  return t ? uint32_t(t->Samples.size()) : 0;
}

bool Mp4TrackHasStssBox(TMp4FileHandle h, TMp4TrackId trackId) {
  const TTrack* t = FindTrack(h, trackId, "Mp4TrackHasStssBox");
  return t ? t->bHasStss : false;
}

// Returns 0 for an unknown track or sample, which is also the time of the first sample; a caller
// that has to tell them apart should check the ids beforehand.
uint64_t Mp4GetSampleTime(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId) {
  const TSample* s = FindSample(h, trackId, sampleId, "Mp4GetSampleTime");
  return s ? s->ui64Time : 0;
}

uint64_t Mp4GetSampleDuration(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId) {
  const TSample* s = FindSample(h, trackId, sampleId, "Mp4GetSampleDuration");
  return s ? s->ui32Duration : 0;
}

// Measured in the track's time scale; adding it to the sample time gives the presentation time. It
// may be negative, hence the signed result.
int64_t Mp4GetSampleRenderingOffset(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId) {
  const TSample* s = FindSample(h, trackId, sampleId, "Mp4GetSampleRenderingOffset");
  return s ? s->i32RenderingOffset : 0;
}

uint32_t Mp4GetSampleSize(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId) {
  const TSample* s = FindSample(h, trackId, sampleId, "Mp4GetSampleSize");
  return s ? s->ui32Size : 0;
}

bool Mp4GetSampleSync(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId) {
  const TSample* s = FindSample(h, trackId, sampleId, "Mp4GetSampleSync");
  return s ? s->ui8Sync != 0 : false;
}

uint64_t Mp4GetSampleFileOffset(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId) {
  const TSample* s = FindSample(h, trackId, sampleId, "Mp4GetSampleFileOffset");
  return s ? s->ui64Offset : 0;
}

uint32_t Mp4GetTrackMaxSampleSize(TMp4FileHandle h, TMp4TrackId trackId) {
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackMaxSampleSize");
  return t ? t->ui32MaxSampleSize : 0;
}

// Copies one sample into the caller's buffer. *bytesRead is 0 unless the whole sample was read,
// though a failed read may have changed part of the buffer. A null buffer is accepted for an empty
// sample.
bool Mp4ReadSampleInto(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId, uint8_t* buffer,
                       uint32_t bufferSize, uint32_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  const TSample* s = FindSample(h, trackId, sampleId, "Mp4ReadSample");
  if (s == nullptr) return false;
  if (s->ui32Size > bufferSize || (buffer == nullptr && s->ui32Size != 0)) {
    Report(h->ui32Verbosity, MP4_LOG_ERROR, "%s: Mp4ReadSample: sample %u of track %u needs %u bytes, buffer has %u",
           h->strPath.c_str(), sampleId, trackId, s->ui32Size, bufferSize);
    return false;
  }
  // A handle that is also being written has to be flushed first, because pread fetches the bytes
  // from the file and not from the writer.
  if (h->pWrite && !qelmp4::FlushWrite(*h)) return false;
  size_t got = 0;
  if (!PreadAll(h->iFd, buffer, s->ui32Size, s->ui64Offset, &got)) {
    Report(h->ui32Verbosity, MP4_LOG_ERROR, "%s: Mp4ReadSample: read %zu of %u bytes of sample %u of track %u",
           h->strPath.c_str(), got, s->ui32Size, sampleId, trackId);
    return false;
  }
  if (bytesRead) *bytesRead = s->ui32Size;
  return true;
}

// Sizes the vector from the sample record and lets Mp4ReadSampleInto do the reading. On a failed
// lookup or read out is empty, but an empty sample also leaves it empty, so the result has to be
// checked.
bool Mp4ReadSample(TMp4FileHandle h, TMp4TrackId trackId, TMp4SampleId sampleId, std::vector<uint8_t>& out) {
  out.clear();
  const TSample* s = FindSample(h, trackId, sampleId, "Mp4ReadSample");
  if (s == nullptr) return false;
  out.resize(s->ui32Size);  // bounded by the file size at open
  uint32_t got = 0;
  if (!Mp4ReadSampleInto(h, trackId, sampleId, out.data(), uint32_t(out.size()), &got)) {
    out.clear();
    return false;
  }
  return true;
}

uint16_t Mp4GetTrackVideoWidth(TMp4FileHandle h, TMp4TrackId trackId) {
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackVideoWidth");
  return t ? t->ui16Width : 0;
}

uint16_t Mp4GetTrackVideoHeight(TMp4FileHandle h, TMp4TrackId trackId) {
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackVideoHeight");
  return t ? t->ui16Height : 0;
}

// An average over the whole track, samples * time scale / duration: 300 * 30000 / 300300 is about
// 29.97. The factors are converted to double before multiplying, so the product cannot overflow an
// integer. A zero duration gives 0 instead of a division by zero.
double Mp4GetTrackVideoFrameRate(TMp4FileHandle h, TMp4TrackId trackId) {
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackVideoFrameRate");
  if (t == nullptr || t->ui64Duration == 0) return 0.0;
  return double(t->Samples.size()) * double(t->ui32TimeScale) / double(t->ui64Duration);
}

bool Mp4GetTrackH264SeqPictHeaders(TMp4FileHandle h, TMp4TrackId trackId, std::vector<std::vector<uint8_t>>& sps,
                                   std::vector<std::vector<uint8_t>>& pps) {
  // Cleared before the lookup, so a failed call never leaves sets from an earlier track behind.
  sps.clear();
  pps.clear();
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackH264SeqPictHeaders");
  if (t == nullptr) return false;
  if (!t->bHasAvcC) {
    Report(h->ui32Verbosity, MP4_LOG_ERROR, "%s: track %u has no 'avcC'", h->strPath.c_str(), trackId);
    return false;
  }
  sps = t->SPS;
  pps = t->PPS;
  return true;
}

// A track without 'avcC' gives false without a message, unlike Mp4GetTrackH264SeqPictHeaders.
// lengthSize may be null when just the answer matters.
bool Mp4GetTrackH264LengthSize(TMp4FileHandle h, TMp4TrackId trackId, uint32_t* lengthSize) {
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackH264LengthSize");
  if (t == nullptr || !t->bHasAvcC) return false;
  if (lengthSize) *lengthSize = t->ui32NALLengthSize;
  return true;
}

uint8_t Mp4GetTrackEsdsObjectTypeId(TMp4FileHandle h, TMp4TrackId trackId) {
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackEsdsObjectTypeId");
  return t && t->bHasEsds ? t->ui8ObjectType : 0;
}

uint8_t Mp4GetTrackAudioMpeg4Type(TMp4FileHandle h, TMp4TrackId trackId) {
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackAudioMpeg4Type");
  if (t == nullptr || !t->bHasEsds || t->ui8ObjectType != 0x40 || t->DecoderConfig.empty()) return 0;
  // The top five bits hold the type: a first byte of 0x12 gives 2.
  uint8_t type = t->DecoderConfig[0] >> 3;
  if (type == 31) {  // escape: 32 + the next 6 bits
    if (t->DecoderConfig.size() < 2) return 0;
    // Three bits come from the first byte and three from the second: F8 40 gives 32 + (0 | 2) =
    // 34.
    type = uint8_t(32 + (((t->DecoderConfig[0] & 7) << 3) | (t->DecoderConfig[1] >> 5)));
  }
  return type;
}

bool Mp4GetTrackESConfiguration(TMp4FileHandle h, TMp4TrackId trackId, std::vector<uint8_t>& config) {
  config.clear();
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackESConfiguration");
  if (t == nullptr || !t->bHasDecoderConfig) return false;
  config = t->DecoderConfig;
  return true;
}

// Maps a fixed set of dotted names to fields of the track. An unknown name is logged, and *value
// keeps its old content on any failure.
bool Mp4GetTrackIntegerProperty(TMp4FileHandle h, TMp4TrackId trackId, const char* name, uint64_t* value) {
  const TTrack* t = FindTrack(h, trackId, "Mp4GetTrackIntegerProperty");
  if (t == nullptr || name == nullptr) return false;
  static const char kMp4a[] = "mdia.minf.stbl.stsd.mp4a.";
  uint64_t v = 0;
  bool known = true;
  // sizeof counts the terminating zero, so 1 is taken off to compare and skip just the prefix.
  if (std::strncmp(name, kMp4a, sizeof kMp4a - 1) == 0) {
    const char* field = name + sizeof kMp4a - 1;
    // The sound fields answer under this prefix only when the entry type was 'mp4a'. Its
    // "timeScale" is the sample rate of the entry, not the 'mdhd' time scale.
    if (!t->bHasMp4a) known = false;
    else if (std::strcmp(field, "soundVersion") == 0) v = t->ui16SoundVersion;
    else if (std::strcmp(field, "channels") == 0) v = t->ui16Channels;
    else if (std::strcmp(field, "sampleSize") == 0) v = t->ui16SampleSize;
    else if (std::strcmp(field, "timeScale") == 0) v = t->ui32SampleRate;
    else known = false;
  } else if (std::strcmp(name, "mdia.mdhd.timeScale") == 0) {
    v = t->ui32TimeScale;
  } else if (std::strcmp(name, "mdia.mdhd.duration") == 0) {
    v = t->ui64Duration;
  } else if (std::strcmp(name, "tkhd.trackId") == 0) {
    v = t->ui32Id;
  } else {
    known = false;
  }
  if (!known) {
    Report(h->ui32Verbosity, MP4_LOG_ERROR, "%s: track %u has no property '%s'", h->strPath.c_str(), trackId, name);
    return false;
  }
  if (value) *value = v;
  return true;
}
