// Everything that depends on the kind of media: handler boxes, time scale, how sample bytes
// go into mdat, and the sample entry in stsd.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "export/mux/MP4AtomWriter.h"
#include "export/mux/MP4MediaType.h"

class TypeHandler {
 public:
  explicit TypeHandler(const TMP4MediaType& type) : mediaType(type) {}
  virtual ~TypeHandler() = default;
  virtual uint32_t HandlerType() const = 0;
  virtual uint32_t ComponentType() const { return MP4BoxType("mhlr"); }
  virtual HRESULT WriteTrackExtras(AtomWriter& /*trak*/) { return S_OK; }
  virtual bool IsVideo() const { return false; }
  virtual bool IsAudio() const { return false; }
  virtual bool UsesSampleUnits() const { return false; }
  virtual bool NeedsQuickTimeBrand() const { return UsesSampleUnits(); }
  virtual HRESULT WriteSampleDescription(AtomWriter& stsd, uint32_t trackId, uint16_t dataReferenceIndex,
                                         uint32_t timeScale) = 0;
  virtual uint32_t SampleRate() const = 0;
  virtual uint32_t Scale() const = 0;
  virtual uint32_t Width() const { return 0; }
  virtual uint32_t Height() const { return 0; }
  virtual const TMP4MediaType& MediaType() const { return mediaType; }
  virtual uint32_t BlockAlign() const { return 1; }
  virtual bool CanTruncate() const { return false; }
  virtual bool Truncate() { return false; }
  virtual int64_t FrameDuration() const = 0;
  // Writes one sample; written receives the bytes that went into mdat.
  virtual HRESULT WriteData(AtomWriter& mdat, const uint8_t* data, uint32_t size, uint32_t& written) = 0;

  // A handler for the type, or null when none accepts it (unknown kind, or values that the
  // sample entry cannot describe).
  static std::unique_ptr<TypeHandler> CreateForMediaType(const TMP4MediaType& type);

 protected:
  TMP4MediaType mediaType;
};

// One NAL unit found in an Annex-B byte stream.
class NALUnit {
 public:
  virtual ~NALUnit() = default;
  // Finds the first NAL unit in buffer: it starts after a start code (00 00 01, zeros before it
  // belong to the start code) and ends where the next start code's zeros begin.
  bool Parse(const uint8_t* buffer, uint32_t length);
  const uint8_t* Start() const { return pStart; }
  uint32_t Length() const { return ui32Length; }
  // Offset just past the unit within the parsed buffer.
  uint32_t End() const { return ui32End; }

 private:
  const uint8_t* pStart = nullptr;
  uint32_t ui32Length = 0;
  uint32_t ui32End = 0;
};

class H264Handler : public TypeHandler {
 public:
  using TypeHandler::TypeHandler;
  uint32_t HandlerType() const override { return MP4BoxType("vide"); }
  bool IsVideo() const override { return true; }
  uint32_t SampleRate() const override { return 30; }
  uint32_t Scale() const override { return 90000; }
};

// Annex-B access units in, length-prefixed NAL units out; avc1/avcC from the first SPS and PPS.
class H264ByteStreamHandler final : public H264Handler {
 public:
  explicit H264ByteStreamHandler(const TMP4MediaType& type);
  HRESULT WriteSampleDescription(AtomWriter& stsd, uint32_t trackId, uint16_t dataReferenceIndex,
                                 uint32_t timeScale) override;
  uint32_t Width() const override { return ui32Width; }
  uint32_t Height() const override { return ui32Height; }
  int64_t FrameDuration() const override { return i64FrameDuration; }
  HRESULT WriteData(AtomWriter& mdat, const uint8_t* data, uint32_t size, uint32_t& written) override;

 private:
  void Store(const uint8_t* nal, uint32_t length);

  int64_t i64FrameDuration = 0;
  uint32_t ui32Width = 0;
  uint32_t ui32Height = 0;
  std::vector<uint8_t> ParameterSets;  // 4-byte big-endian length, then the unit
  bool bSPSStored = false;
  bool bPPSStored = false;
};

// Raw AAC frames (ADTS headers stripped); mp4a/esds with the AudioSpecificConfig.
class AACHandler final : public TypeHandler {
 public:
  explicit AACHandler(const TMP4MediaType& type);
  uint32_t HandlerType() const override { return MP4BoxType("soun"); }
  bool IsAudio() const override { return true; }
  HRESULT WriteSampleDescription(AtomWriter& stsd, uint32_t trackId, uint16_t dataReferenceIndex,
                                 uint32_t timeScale) override;
  uint32_t SampleRate() const override { return 50; }
  uint32_t Scale() const override;
  int64_t FrameDuration() const override { return 10000000 / SampleRate(); }
  HRESULT WriteData(AtomWriter& mdat, const uint8_t* data, uint32_t size, uint32_t& written) override;

  // The AudioSpecificConfig for an 18-byte wave format, or empty when the channel count has no
  // channel configuration (0, 7, more than 8) or the rate cannot be written (0 or 2^24 and up).
  static std::vector<uint8_t> AudioSpecificConfig(uint32_t samplesPerSec, uint32_t channels);
  // The channel counts and rates an AAC track can be described with.
  static bool IsWritableFormat(uint32_t samplesPerSec, uint32_t channels);
};

// ISO/IEC 14496-1 descriptors built in memory: tag, expandable length, body.
class EsdsDescriptorWriter {
 public:
  // Opens a descriptor; its fields and children follow until Close.
  void Open(uint8_t tag);
  void Close();
  void U8(uint8_t v) { bytes.push_back(v); }
  void U16(uint16_t v);
  void U24(uint32_t v);
  void U32(uint32_t v);
  void Bytes(const uint8_t* p, size_t n) { bytes.insert(bytes.end(), p, p + n); }
  const std::vector<uint8_t>& Data() const { return bytes; }

 private:
  std::vector<uint8_t> bytes;
  std::vector<size_t> open;  // where each open descriptor's body starts
};
