// AAC decoding of the movie's raw frames into 16-bit PCM, and AAC-LC encoding for export,
// on the audio codec session.
#pragma once
#include <cstddef>
#include <cstdint>

struct mfxAudioFrame;
struct mfxAudioParam;
struct mfxBitstream;
struct TMfxSession;

// Most-significant-bit-first writer. Errors are thrown as int: 5 past the capacity, 12 out of memory.
class TBitBuffer {
 public:
  TBitBuffer(uint8_t* pBuffer, uint32_t ui32Bytes);  // not owned
  explicit TBitBuffer(uint32_t ui32Bytes);          // owned, zero-filled
  ~TBitBuffer();
  TBitBuffer(const TBitBuffer&) = delete;
  TBitBuffer& operator=(const TBitBuffer&) = delete;
  void PutBits(uint32_t ui32Value, uint32_t ui32Bits);
  void PutBytes(const uint8_t* pData, uint32_t ui32Bytes);
  uint8_t* Buffer() const { return pBuffer; }
  uint64_t BitPosition() const { return ui64Position; }

 private:
  uint8_t* pBuffer;
  uint64_t ui64CapacityBits;
  uint64_t ui64Position = 0;
  bool bOwned;
};

// Wraps a raw AAC frame in a 7-byte ADTS header (a frame that already starts with a sync word
// is copied unchanged). The new buffer belongs to the caller (free()).
bool MP4AV_AdtsMakeFrame(const uint8_t* pFrame, uint16_t ui16FrameSize, bool bIsMpeg2, uint8_t ui8Profile,
                         uint32_t ui32SamplingFrequency, uint8_t ui8Channels, uint8_t** ppAdtsFrame,
                         uint32_t* pui32AdtsFrameSize);

// The ADTS frequency index of a rate, 15 when the rate is not in the table.
uint8_t AdtsFrequencyIndex(uint32_t ui32SamplingFrequency);

struct TIntelAACDecData;

class TIntelAACDec {
 public:
  TIntelAACDec();
  virtual ~TIntelAACDec();
  TIntelAACDec(const TIntelAACDec&) = delete;
  TIntelAACDec& operator=(const TIntelAACDec&) = delete;

  static bool CanUse();
  bool Init(const uint8_t* pFrame, uint32_t ui32Size, uint8_t ui8Profile, bool bMPEG2, uint32_t ui32Frequency,
            uint8_t ui8Channels, uint32_t& ui32PCMFrameSize);
  // Writes exactly the PCM frame size learned at Init into pDestination: a shorter decode is
  // followed by silence, a longer one is cut.
  bool Decode(const uint8_t* pFrame, uint32_t ui32Size, uint8_t* pDestination, void* pPlayer, uint8_t ui8Profile,
              bool bMPEG2, uint32_t ui32Frequency, uint8_t ui8Channels);
  void Done();

 private:
  TIntelAACDecData* pData = nullptr;
  bool bInitialized = false;
  uint32_t ui32PCMFrameSize = 0;
};

class TIntelAACEnc {
 public:
  TIntelAACEnc();
  virtual ~TIntelAACEnc();
  TIntelAACEnc(const TIntelAACEnc&) = delete;
  TIntelAACEnc& operator=(const TIntelAACEnc&) = delete;

  bool Init(uint16_t ui16BitsPerSample, uint16_t ui16Channels, uint32_t ui32Frequency, uint32_t ui32Bitrate);
  // ui32Size must not exceed InputBlockSize(). The output stays valid until the next call.
  bool Encode(uint64_t ui64TimeMs, const uint8_t* pPCM, uint32_t ui32Size, uint8_t** ppEncoded,
              uint32_t* pui32EncodedSize, uint64_t* pui64EncodedTimeMs);
  // Gives the frames the codec still holds, one per call; false when none is left. Call before
  // Done so an export keeps its last frames.
  bool Drain(uint8_t** ppEncoded, uint32_t* pui32EncodedSize, uint64_t* pui64EncodedTimeMs);
  void Done();
  uint32_t InputBlockSize() const { return ui32InputMaxLength; }

 private:
  bool TakeOutput(uint8_t** ppEncoded, uint32_t* pui32EncodedSize, uint64_t* pui64EncodedTimeMs);

  TMfxSession* pSession = nullptr;
  mfxAudioParam* pParams = nullptr;
  bool bInitialized = false;
  uint8_t* pInput = nullptr;
  uint32_t ui32InputMaxLength = 0;
  uint16_t ui16Channels = 0;
  uint16_t ui16BitsPerSample = 0;
  mfxBitstream* pBitstream = nullptr;
};
