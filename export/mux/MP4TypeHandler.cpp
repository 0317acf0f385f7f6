/*
 * Converts encoded H.264 and AAC samples into the bytes stored in mdat, and writes the sample
 * entries that tell a player how to decode them. CreateForMediaType picks the handler from the
 * media type and returns null for formats it cannot describe. The H.264 handler swaps start codes
 * for lengths and keeps the first SPS and PPS it meets; its WriteSampleDescription reads them
 * back, so it has to run after the sample data. The AAC entry depends only on the media type, and
 * EsdsDescriptorWriter builds its nested descriptors.
 */
#include "export/mux/MP4TypeHandler.h"

#include <cstring>

#include "foundation/log/LogClient.h"

// ---- media type

TMP4MediaType TMP4MediaType::MakeVideo(int32_t width, int32_t height, int64_t frameDuration) {
  TMP4MediaType t;
  t.eMajor = TMP4MajorType::Video;
  t.ui32Subtype = kMP4SubtypeAVC1;
  t.eFormatKind = TMP4FormatKind::VideoInfo;
  TMP4VideoInfo vi{width, height, frameDuration};
  // The format block is a byte copy of the struct. GetVideoInfo copies it back out, so the
  // alignment of the byte vector does not matter.
  t.Format.resize(sizeof(vi));
  std::memcpy(t.Format.data(), &vi, sizeof(vi));
  return t;
}

TMP4MediaType TMP4MediaType::MakeAudio(uint16_t channels, uint32_t samplesPerSec, uint16_t bitsPerSample) {
  TMP4MediaType t;
  t.eMajor = TMP4MajorType::Audio;
  t.ui32Subtype = kMP4WaveFormatAAC;
  t.eFormatKind = TMP4FormatKind::WaveFormat;
  TMP4WaveFormat wf{kMP4WaveFormatAAC, channels, samplesPerSec, 0, 0, bitsPerSample, 18};
  // The block ends with the struct, with no decoder config behind it. That makes the AAC handler
  // derive the config itself and strip frame headers.
  t.Format.resize(sizeof(wf));
  std::memcpy(t.Format.data(), &wf, sizeof(wf));
  return t;
}

bool TMP4MediaType::GetVideoInfo(TMP4VideoInfo& out) const {
  if (eFormatKind != TMP4FormatKind::VideoInfo || Format.size() < sizeof(out)) return false;
  std::memcpy(&out, Format.data(), sizeof(out));
  return true;
}

bool TMP4MediaType::GetWaveFormat(TMP4WaveFormat& out) const {
  // A longer block is accepted, because decoder config bytes may follow the struct. On failure the
  // output is left untouched.
  if (eFormatKind != TMP4FormatKind::WaveFormat || Format.size() < sizeof(out)) return false;
  std::memcpy(&out, Format.data(), sizeof(out));
  return true;
}

// ---- factory

std::unique_ptr<TypeHandler> TypeHandler::CreateForMediaType(const TMP4MediaType& type) {
  if (type.eMajor == TMP4MajorType::Video && type.ui32Subtype == kMP4SubtypeAVC1) {
    TMP4VideoInfo vi{};
    // avc1 and tkhd carry the picture size in 16 bits.
    if (!type.GetVideoInfo(vi) || vi.i32Width <= 0 || vi.i32Height <= 0 || vi.i32Width > 0xFFFF ||
        vi.i32Height > 0xFFFF)
      return nullptr;
    return std::make_unique<H264ByteStreamHandler>(type);
  }
  if (type.eMajor == TMP4MajorType::Audio && type.ui32Subtype == kMP4WaveFormatAAC) {
    TMP4WaveFormat wf{};
    if (!type.GetWaveFormat(wf)) return nullptr;
    // Only a block without config bytes needs the rate and channels to be expressible, as the
    // config is then built from them.
    if (type.Format.size() == sizeof(wf) && !AACHandler::IsWritableFormat(wf.nSamplesPerSec, wf.nChannels))
      return nullptr;
    // The rate becomes the track's time scale, so zero is refused even when config bytes are
    // supplied.
    if (wf.nSamplesPerSec == 0) return nullptr;
    return std::make_unique<AACHandler>(type);
  }
  return nullptr;
}

// ---- NAL units

bool NALUnit::Parse(const uint8_t* buffer, uint32_t length) {
  // The 01 of a start code, with at least one byte after it.
  auto findStartCodeOne = [&](uint32_t from) -> uint32_t {
    // Written as a sum, so that a length of 0 does not wrap around.
    while (from + 1 < length) {
      const void* hit = std::memchr(buffer + from, 0x01, length - 1 - from);
      if (hit == nullptr) return length;
      uint32_t i = uint32_t(static_cast<const uint8_t*>(hit) - buffer);
      // A 01 counts only with two zero bytes before it; otherwise the search resumes just after
      // it.
      if (i >= 2 && buffer[i - 1] == 0 && buffer[i - 2] == 0) return i;
      from = i + 1;
    }
    return length;
  };
  // Bytes before the first start code are skipped. In 00 00 00 01 67 42 00 00 00 01 68 the first
  // 01 is at 3 and the next at 9, so the unit begins at 4, its end moves from 7 back to 6, and its
  // length is 2.
  uint32_t one = findStartCodeOne(0);
  if (one >= length) return false;
  uint32_t begin = one + 1;
  uint32_t next = findStartCodeOne(begin);
  uint32_t end = length;
  if (next < length) {
    // Zeros ahead of the next start code belong to that code or to padding, not to the unit. The
    // last unit has no following code and runs to the end of the buffer.
    end = next - 2;
    while (end > begin && buffer[end - 1] == 0) --end;
  }
  pStart = buffer + begin;
  ui32Length = end - begin;
  // Relative to the buffer passed in, and in front of the next start code, so parsing can resume
  // from there.
  ui32End = end;
  return true;
}

// ---- H.264

H264ByteStreamHandler::H264ByteStreamHandler(const TMP4MediaType& type) : H264Handler(type) {
  TMP4VideoInfo vi{};
  if (type.GetVideoInfo(vi)) {
    i64FrameDuration = vi.i64FrameDuration;
    ui32Width = uint32_t(vi.i32Width);
    ui32Height = uint32_t(vi.i32Height);
  }
}

void H264ByteStreamHandler::Store(const uint8_t* nal, uint32_t length) {
  // Each set is stored behind a 4-byte big-endian length, the layout WriteSampleDescription walks
  // through.
  uint8_t len[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
  ParameterSets.insert(ParameterSets.end(), len, len + 4);
  ParameterSets.insert(ParameterSets.end(), nal, nal + length);
}

HRESULT H264ByteStreamHandler::WriteData(AtomWriter& mdat, const uint8_t* data, uint32_t size, uint32_t& written) {
  written = 0;
  HRESULT first = S_OK;
  uint32_t pos = 0;
  NALUnit nal;
  // Parse gets the remaining bytes, so its offsets are relative to pos. Data without a start code
  // stores nothing, leaves written at 0 and returns S_OK.
  while (pos < size && nal.Parse(data + pos, size - pos)) {
    uint32_t n = nal.Length();
    pos += nal.End();
    if (n == 0) continue;  // two start codes in a row: nothing to store
    // The low five bits of the first byte are the NAL unit type: 0x67 gives 7, an SPS, and 0x68
    // gives 8, a PPS.
    uint8_t type = nal.Start()[0] & 0x1F;
    // The configuration record holds 16-bit lengths.
    if (n <= 0xFFFF) {
      // Only the first set of each kind is kept for the description. The units also stay in the
      // sample data below.
      if (!bSPSStored && type == 7) {
        Store(nal.Start(), n);
        bSPSStored = true;
      } else if (!bPPSStored && type == 8) {
        Store(nal.Start(), n);
        bPPSStored = true;
      }
    }
    // A 300-byte unit is preceded by 00 00 01 2C and adds 304 to written.
    uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    HRESULT hr = mdat.Append(len, 4);
    if (SUCCEEDED(hr)) hr = mdat.Append(nal.Start(), n);
    // The loop goes on after a failed append and returns the first error; written counts the unit
    // either way.
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    written += 4 + n;
  }
  return first;
}

HRESULT H264ByteStreamHandler::WriteSampleDescription(AtomWriter& stsd, uint32_t /*trackId*/,
                                                      uint16_t dataReferenceIndex, uint32_t /*timeScale*/) {
  const uint8_t* sps = nullptr;
  const uint8_t* pps = nullptr;
  uint32_t spsLen = 0, ppsLen = 0;
  size_t pos = 0;
  while (pos + 4 <= ParameterSets.size()) {
    const uint8_t* p = ParameterSets.data() + pos;
    uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    // A zero length or one past the end stops the walk. The subtraction cannot wrap, since the
    // loop condition guarantees four bytes at pos.
    if (n == 0 || n > ParameterSets.size() - pos - 4) break;
    uint8_t type = p[4] & 0x1F;
    if (type == 7 && sps == nullptr) {
      sps = p + 4;
      spsLen = n;
    } else if (type == 8 && pps == nullptr) {
      pps = p + 4;
      ppsLen = n;
    }
    pos += 4 + size_t(n);
  }
  uint8_t profile[3] = {0, 0, 0};
  // The three bytes after the NAL header are copied: an SPS of 67 42 C0 1E gives 42 C0 1E. A short
  // or absent SPS leaves zeros.
  for (uint32_t i = 0; i < 3 && i + 1 < spsLen; ++i) profile[i] = sps[i + 1];

  Atom avc1(&stsd, stsd.Length(), MP4BoxType("avc1"));
  avc1.AppendZeros(6);
  avc1.AppendU16(dataReferenceIndex);
  avc1.AppendZeros(16);
  avc1.AppendU16(uint16_t(ui32Width));
  avc1.AppendU16(uint16_t(ui32Height));
  avc1.AppendU32(0x00480000);
  avc1.AppendU32(0x00480000);
  avc1.AppendU32(0);
  avc1.AppendU16(1);
  avc1.AppendZeros(32);
  avc1.AppendU16(0x0018);
  avc1.AppendU16(0xFFFF);
  {
    Atom avcC(&avc1, avc1.Length(), MP4BoxType("avcC"));
    // The low two bits of 0xFF declare 4-byte NAL lengths and must match what WriteData stores;
    // the low five bits of 0xE1 declare one SPS.
    uint8_t head[6] = {1, profile[0], profile[1], profile[2], 0xFF, 0xE1};
    avcC.Append(head, 6);
    avcC.AppendU16(uint16_t(spsLen));
    if (spsLen > 0) avcC.Append(sps, spsLen);
    avcC.AppendU8(1);
    avcC.AppendU16(uint16_t(ppsLen));
    if (ppsLen > 0) avcC.Append(pps, ppsLen);
    // A box's size covers its children, so avcC is closed before avc1.
    avcC.Close();
  }
  return avc1.Close();
}

// ---- AAC

namespace {
// The position in this table is the code written into the config, so the order is fixed: 48000 is
// index 3.
const uint32_t kAACRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

// 8 channels have configuration 7; 7 channels have none.
int ChannelConfiguration(uint32_t channels) {
  if (channels >= 1 && channels <= 6) return int(channels);
  if (channels == 8) return 7;
  return -1;
}
}  // namespace

bool AACHandler::IsWritableFormat(uint32_t samplesPerSec, uint32_t channels) {
  // The rate limit is that of the 24-bit field which carries rates missing from the table.
  return ChannelConfiguration(channels) >= 0 && samplesPerSec > 0 && samplesPerSec < (1u << 24);
}

std::vector<uint8_t> AACHandler::AudioSpecificConfig(uint32_t samplesPerSec, uint32_t channels) {
  if (!IsWritableFormat(samplesPerSec, channels)) return {};
  uint32_t index = 15;  // escape: the rate follows in 24 bits
  for (uint32_t i = 0; i < 13; ++i)
    if (kAACRates[i] == samplesPerSec) index = i;
  uint32_t config = uint32_t(ChannelConfiguration(channels));
  // audioObjectType 2 (AAC LC), the index, [the rate], the configuration, three zero bits.
  uint64_t bits = 2;
  int count = 5;
  bits = (bits << 4) | index;
  count += 4;
  if (index == 15) {
    bits = (bits << 24) | samplesPerSec;
    count += 24;
  }
  bits = (bits << 4) | config;
  count += 4;
  bits <<= 3;
  count += 3;
  // The fields add up to 16 bits, or 40 with an explicit rate, so the result is 2 or 5 whole
  // bytes. 48000 Hz stereo gives 00010 0011 0010 000, which is 11 90.
  std::vector<uint8_t> out(size_t(count / 8));
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(bits >> (8 * (out.size() - 1 - i)));
  return out;
}

AACHandler::AACHandler(const TMP4MediaType& type) : TypeHandler(type) {
  if (mediaType.ui32Subtype == kMP4WaveFormatAAC && mediaType.eFormatKind == TMP4FormatKind::WaveFormat &&
      mediaType.Format.size() >= 2) {
    // Writes the AAC tag, low byte first, over the first field of the format block, so the block
    // agrees with the subtype.
    mediaType.Format[0] = uint8_t(kMP4WaveFormatAAC & 0xFF);
    mediaType.Format[1] = uint8_t(kMP4WaveFormatAAC >> 8);
  }
}

uint32_t AACHandler::Scale() const {
  TMP4WaveFormat wf{};
  if (!mediaType.GetWaveFormat(wf) || wf.nSamplesPerSec == 0) return 90000;
  // Rates of 64 kHz and above keep their own scale: the table of AAC frames counts in samples.
  return wf.nSamplesPerSec;
}

HRESULT AACHandler::WriteData(AtomWriter& mdat, const uint8_t* data, uint32_t size, uint32_t& written) {
  uint32_t skip = 0;
  // Looks for an ADTS header, whose first 12 bits are ones. The size test comes first so that the
  // header bytes can be read, and a type with its own config bytes keeps its data as it is.
  if (size > 7 && data[0] == 0xFF && data[1] >= 0xF0 && mediaType.Format.size() == sizeof(TMP4WaveFormat)) {
    // The 13-bit frame length is spread over three bytes: 00, 0x20 and a top three bits of 7 give
    // 256 + 7 = 263. Requiring it to equal the sample size keeps raw data that merely starts like
    // a header from being cut.
    uint32_t frameLength = (uint32_t(data[3] & 0x03) << 11) | (uint32_t(data[4]) << 3) | (data[5] >> 5);
    // The low bit of the second byte is set when no checksum follows; a checksum adds two bytes to
    // the header.
    uint32_t header = (data[1] & 0x01) ? 7 : 9;
    // Only a header followed by data is stripped; an empty frame is written whole.
    if (frameLength == size && size > header) skip = header;
  }
  written = size - skip;
  return mdat.Append(data + skip, size - skip);
}

HRESULT AACHandler::WriteSampleDescription(AtomWriter& stsd, uint32_t trackId, uint16_t dataReferenceIndex,
                                           uint32_t timeScale) {
  Atom mp4a(&stsd, stsd.Length(), MP4BoxType("mp4a"));
  mp4a.AppendZeros(6);
  mp4a.AppendU16(dataReferenceIndex);
  mp4a.AppendZeros(8);
  // These two fields are 2 and 16 whatever the format; the actual channel layout is carried by the
  // config in esds.
  mp4a.AppendU16(2);
  mp4a.AppendU16(16);
  mp4a.AppendU16(0);
  mp4a.AppendU16(0);
  // 16.16 fixed point; a rate that does not fit leaves the field 0 (the decoder reads the config).
  mp4a.AppendU32(timeScale <= 0xFFFF ? timeScale << 16 : 0);

  std::vector<uint8_t> asc;
  TMP4WaveFormat wf{};
  if (mediaType.GetWaveFormat(wf)) {
    // Bytes after the struct are the caller's own config and are used unchanged.
    if (mediaType.Format.size() > sizeof(wf))
      asc.assign(mediaType.Format.begin() + sizeof(wf), mediaType.Format.end());
    else
      asc = AudioSpecificConfig(wf.nSamplesPerSec, wf.nChannels);
  }
  EsdsDescriptorWriter d;
  // The nesting follows the Open and Close pairs: 0x03 holds 0x04 and 0x06, and 0x04 holds 0x05.
  d.Open(0x03);
  d.U16(uint16_t(trackId));
  d.U8(0);
  d.Open(0x04);
  d.U8(0x40);
  d.U8(0x15);
  d.U24(15000);
  d.U32(1500000);
  d.U32(0);
  d.Open(0x05);
  if (!asc.empty()) d.Bytes(asc.data(), asc.size());
  d.Close();
  d.Close();
  d.Open(0x06);
  d.U8(0x02);
  d.Close();
  d.Close();
  {
    Atom esds(&mp4a, mp4a.Length(), MP4BoxType("esds"));
    esds.AppendU32(0);
    esds.Append(d.Data().data(), uint32_t(d.Data().size()));
    esds.Close();
  }
  return mp4a.Close();
}

// ---- descriptors

void EsdsDescriptorWriter::Open(uint8_t tag) {
  bytes.push_back(tag);
  // Remembers where the body starts; the length goes in at this place on Close, when it is known.
  open.push_back(bytes.size());
}

void EsdsDescriptorWriter::Close() {
  // A Close without a matching Open does nothing.
  if (open.empty()) return;
  size_t body = open.back();
  open.pop_back();
  size_t n = bytes.size() - body;
  uint8_t len[4];
  int count = 0;
  // The length is cut into 7-bit groups, at most four: 200 gives 0x48 and 1, written as 81 48. The
  // loop runs at least once, so an empty body still gets a length byte of 0.
  do {
    len[count++] = uint8_t(n & 0x7F);
    n >>= 7;
  } while (n > 0 && count < 4);
  // Most significant group first; every byte but the last has its high bit set.
  uint8_t out[4];
  for (int i = 0; i < count; ++i) out[i] = uint8_t(len[count - 1 - i] | (i + 1 < count ? 0x80 : 0));
  // The insertion moves only this body. Descriptors still open start before it, so their saved
  // positions stay valid, and their lengths later include these bytes.
  bytes.insert(bytes.begin() + std::ptrdiff_t(body), out, out + count);
}

void EsdsDescriptorWriter::U16(uint16_t v) {
  U8(uint8_t(v >> 8));
  U8(uint8_t(v));
}

void EsdsDescriptorWriter::U24(uint32_t v) {
  // Only the low 24 bits are written, most significant byte first.
  U8(uint8_t(v >> 16));
  U16(uint16_t(v));
}

void EsdsDescriptorWriter::U32(uint32_t v) {
  U16(uint16_t(v >> 16));
  U16(uint16_t(v));
}
