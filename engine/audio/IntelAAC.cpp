/*
 * Encodes and decodes AAC through the MFX audio library and frames raw AAC as ADTS for the
 * decoder. A bit writer packs the header fields, and both the decoder's Init and its Decode pass
 * their input through that framing. Init decodes one probe frame, and the size of its output
 * becomes the fixed number of bytes that a successful Decode writes. The encoder takes PCM through
 * Encode, which may hold data back, and Drain fetches the rest at the end. In both classes Init
 * must succeed before other work, and Done releases the session and buffers.
 */
#include "engine/audio/IntelAAC.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/log/LogClient.h"
#include "platform/mfx/MfxAudio.h"

namespace {
const uint32_t kAdtsFrequencies[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                       16000, 12000, 11025, 8000,  7350,  0,     0,     0};
constexpr uint32_t kAdtsHeaderSize = 7;
// The largest value of the 13-bit length field, 8191, so with the 7-byte header a payload can have
// at most 8184 bytes.
constexpr uint32_t kAdtsMaxFrameLength = 0x1FFF;
constexpr mfxIMPL kDecoderImpl = MFX_IMPL_AUDIO | MFX_IMPL_SOFTWARE;
constexpr mfxIMPL kEncoderImpl = MFX_IMPL_AUDIO | MFX_IMPL_VIA_ANY;
}  // namespace

// ---- bit writer

TBitBuffer::TBitBuffer(uint8_t* p, uint32_t bytes) : pBuffer(p), ui64CapacityBits(uint64_t(bytes) * 8), bOwned(false) {}

// Allocates at least one byte, so a null result always means that memory ran out. The thrown 12 is
// caught and logged by MP4AV_AdtsMakeFrame.
TBitBuffer::TBitBuffer(uint32_t bytes) : pBuffer(nullptr), ui64CapacityBits(uint64_t(bytes) * 8), bOwned(true) {
  pBuffer = static_cast<uint8_t*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
  if (pBuffer == nullptr) throw int(12);
}

TBitBuffer::~TBitBuffer() {
  if (bOwned) std::free(pBuffer);
}

// Writes the low bits of value, highest first. Each target bit is cleared before it is set, so the
// buffer need not be zeroed beforehand. Writing 0xFFF in 12 bits at position 0 makes byte 0 0xFF
// and fills the upper half of byte 1. The capacity check comes before any write, so a refused call
// changes nothing.
void TBitBuffer::PutBits(uint32_t value, uint32_t bits) {
  if (bits > 32 || ui64Position + bits > ui64CapacityBits) throw int(5);
  for (uint32_t i = bits; i > 0; --i) {
    const uint32_t bit = (value >> (i - 1)) & 1u;
    const uint64_t byte = ui64Position >> 3;
    const uint32_t shift = 7u - uint32_t(ui64Position & 7u);
    pBuffer[byte] = uint8_t((pBuffer[byte] & ~(1u << shift)) | (bit << shift));
    ++ui64Position;
  }
}

void TBitBuffer::PutBytes(const uint8_t* data, uint32_t bytes) {
  if (ui64Position + uint64_t(bytes) * 8 > ui64CapacityBits) throw int(5);
  // On a byte boundary the data is copied in one piece; otherwise each byte has to be split across
  // two, which PutBits does.
  if ((ui64Position & 7u) == 0) {
    std::memcpy(pBuffer + (ui64Position >> 3), data, bytes);
    ui64Position += uint64_t(bytes) * 8;
    return;
  }
  for (uint32_t i = 0; i < bytes; ++i) PutBits(data[i], 8);
}

// ---- ADTS

uint8_t AdtsFrequencyIndex(uint32_t rate) {
  // Stops before the zero fillers at the end of the table, so a rate of 0 gets 15 like any
  // unlisted rate. 44100 gives 4.
  for (uint8_t i = 0; i < 13; ++i)
    if (kAdtsFrequencies[i] == rate) return i;
  return 15;
}

// On success the caller owns *ppAdtsFrame and must release it with std::free, whichever path made
// it. On failure the outputs stay null and 0.
bool MP4AV_AdtsMakeFrame(const uint8_t* pFrame, uint16_t ui16FrameSize, bool bIsMpeg2, uint8_t ui8Profile,
                         uint32_t ui32SamplingFrequency, uint8_t ui8Channels, uint8_t** ppAdtsFrame,
                         uint32_t* pui32AdtsFrameSize) {
  *ppAdtsFrame = nullptr;
  *pui32AdtsFrameSize = 0;
  // Twelve set bits at the start are the ADTS sync word: such a frame is copied unchanged, and the
  // profile, rate and channel arguments are ignored.
  if (ui16FrameSize > 1 && pFrame[0] == 0xFF && pFrame[1] >= 0xF0) {
    auto* copy = static_cast<uint8_t*>(std::malloc(ui16FrameSize));
    if (copy == nullptr) {
      LogError("%s exception %d", "MP4AV_AdtsMakeFrame", 12);
      return false;
    }
    std::memcpy(copy, pFrame, ui16FrameSize);
    *ppAdtsFrame = copy;
    *pui32AdtsFrameSize = ui16FrameSize;
    return true;
  }
  const uint32_t total = uint32_t(ui16FrameSize) + kAdtsHeaderSize;
  if (total > kAdtsMaxFrameLength) {
    // The length field has 13 bits: a larger frame would be announced with a wrong length.
    LogError("%s frame of %d bytes does not fit an ADTS header", "MP4AV_AdtsMakeFrame", int(ui16FrameSize));
    return false;
  }
  try {
    TBitBuffer bits(total);
    bits.PutBits(0xFFF, 12);
    bits.PutBits(bIsMpeg2 ? 1 : 0, 1);
    bits.PutBits(0, 2);
    // This bit says that no checksum follows, which is what keeps the header at 7 bytes.
    bits.PutBits(1, 1);
    bits.PutBits(ui8Profile & 3u, 2);
    bits.PutBits(AdtsFrequencyIndex(ui32SamplingFrequency), 4);
    bits.PutBits(0, 1);
    bits.PutBits(ui8Channels & 7u, 3);
    bits.PutBits(0, 4);
    // The length counts the header too: a payload of 100 bytes is announced as 107.
    bits.PutBits(total, 13);
    bits.PutBits(0x7FF, 11);
    bits.PutBits(0, 2);
    // The fields above add up to 56 bits, exactly 7 bytes, so the payload starts on a byte
    // boundary and PutBytes can use its memcpy path.
    bits.PutBytes(pFrame, ui16FrameSize);
    // The result needs its own block because the bit buffer frees its storage when it goes out of
    // scope.
    auto* out = static_cast<uint8_t*>(std::malloc(total));
    if (out == nullptr) throw int(12);
    std::memcpy(out, bits.Buffer(), total);
    *ppAdtsFrame = out;
    *pui32AdtsFrameSize = total;
    return true;
  } catch (int e) {
    LogError("%s exception %d", "MP4AV_AdtsMakeFrame", e);
    return false;
  }
}

// ---- decoder

struct TIntelAACDecData {
  mfxSession session = nullptr;
  TIntelAACDec* pOwner = nullptr;
  // Init allocates Data once at the codec's suggested size; Decode reuses it for each frame until
  // Done deletes it.
  mfxAudioFrame frame{};
  mfxAudioParam params{};
};

namespace {
// Frames reach the codec with their size as uint16; a larger sample cannot be ADTS-framed anyway.
bool WrapForDecoder(const char* fn, const uint8_t* p, uint32_t size, uint8_t profile, bool mpeg2, uint32_t freq,
                    uint8_t ch, uint8_t** adts, uint32_t* adtsSize) {
  // The size is tested before the cast to uint16_t, which would otherwise turn 0x10005 into 5.
  if (p == nullptr || size == 0 || size > 0xFFFF ||
      !MP4AV_AdtsMakeFrame(p, uint16_t(size), mpeg2, profile, freq, ch, adts, adtsSize)) {
    LogError("%s unable to create adts packet.", fn);
    return false;
  }
  return true;
}
}  // namespace

TIntelAACDec::TIntelAACDec() {
  pData = new TIntelAACDecData();
  pData->pOwner = this;
}

TIntelAACDec::~TIntelAACDec() {
  Done();
  delete pData;
}

// Opens a session and closes it at once. No codec is opened, so true only means that the software
// audio implementation can be reached.
bool TIntelAACDec::CanUse() {
  mfxVersion ver{0, 1};
  mfxSession s = nullptr;
  if (MFXInit(kDecoderImpl, &ver, &s) != MFX_ERR_NONE) return false;
  MFXClose(s);
  return true;
}

bool TIntelAACDec::Init(const uint8_t* pFrame, uint32_t ui32Size, uint8_t ui8Profile, bool bMPEG2,
                        uint32_t ui32Frequency, uint8_t ui8Channels, uint32_t& ui32FrameSize) {
  static const char* fn = "TIntelAACDec::Init";
  // Cleared first, so that a failure before the codec opens makes Done close the session but not
  // the codec.
  bInitialized = false;
  ui32FrameSize = 0;
  mfxVersion ver{8, 1};
  mfxStatus st = MFXInit(kDecoderImpl, &ver, &pData->session);
  if (st != MFX_ERR_NONE) {
    LogError("%s unable to inir mfx session %d", fn, st);
    Done();
    return false;
  }
  std::memset(&pData->params, 0, sizeof pData->params);
  pData->params.mfx.CodecId = MFX_CODEC_AAC;
  uint8_t* adts = nullptr;
  uint32_t adtsSize = 0;
  if (!WrapForDecoder(fn, pFrame, ui32Size, ui8Profile, bMPEG2, ui32Frequency, ui8Channels, &adts, &adtsSize)) {
    Done();
    return false;
  }
  mfxBitstream bs{};
  bs.Data = adts;
  bs.DataLength = adtsSize;
  bs.MaxLength = adtsSize;
  bool ok = false;
  mfxAudioAllocRequest request{};
  mfxSyncPoint sync = nullptr;
  // Each step runs only when the one before returned exactly MFX_ERR_NONE, so the library's
  // warnings end the chain as well.
  if ((st = MFXAudioDECODE_DecodeHeader(pData->session, &bs, &pData->params)) != MFX_ERR_NONE) {
    LogError("%s unable to decode header %d.", fn, st);
  } else if ((st = MFXAudioDECODE_Init(pData->session, &pData->params)) != MFX_ERR_NONE) {
    LogError("%s unable to init %d.", fn, st);
  } else if ((st = MFXAudioDECODE_QueryIOSize(pData->session, &pData->params, &request)) != MFX_ERR_NONE) {
    LogError("%s unable to query IOSize %d.", fn, st);
  } else {
    bInitialized = true;  // the codec is open: Done must close it
    pData->frame.Data = new (std::nothrow) uint8_t[request.SuggestedOutputSize];
    pData->frame.DataLength = 0;
    // MaxLength stays 0 when the allocation failed, so the frame does not claim room it lacks.
    pData->frame.MaxLength = pData->frame.Data ? request.SuggestedOutputSize : 0;
    if ((st = MFXAudioDECODE_DecodeFrameAsync(pData->session, &bs, &pData->frame, &sync)) != MFX_ERR_NONE) {
      LogError("%s unable to decode %d.", fn, st);
    } else if ((st = MFXAudioCORE_SyncOperation(pData->session, sync, 0xFFFFFFFFu)) != MFX_ERR_NONE) {
      LogError("%s wait sync %d.", fn, st);
    } else if (pData->frame.DataLength == 0) {
      LogError("%s unable to decode %d.", fn, MFX_ERR_MORE_DATA);
    } else if ((st = MFXAudioDECODE_Reset(pData->session, &pData->params)) != MFX_ERR_NONE) {
      // The probe frame is decoded again as the first frame: it must meet a fresh codec.
      LogError("%s unable to decode %d.", fn, st);
    } else {
      ok = true;
    }
  }
  // All branches meet here, so the wrapped packet is freed once, whichever step failed.
  std::free(adts);
  if (!ok) {
    Done();
    return false;
  }
  // Taken from the probe's real output, not from the header: 1024 samples of 16-bit stereo would
  // give 4096 bytes.
  ui32PCMFrameSize = pData->frame.DataLength;
  ui32FrameSize = ui32PCMFrameSize;
  return true;
}

// pDestination must have room for the PCM frame size reported by Init. Failing calls return before
// the copy and leave it untouched.
bool TIntelAACDec::Decode(const uint8_t* pFrame, uint32_t ui32Size, uint8_t* pDestination, void*,
                          uint8_t ui8Profile, bool bMPEG2, uint32_t ui32Frequency, uint8_t ui8Channels) {
  static const char* fn = "TIntelAACDec::Decode";
  if (!bInitialized || pDestination == nullptr) {
    LogError("%s unable to decode %d.", fn, MFX_ERR_NOT_INITIALIZED);
    return false;
  }
  pData->params.mfx.CodecId = MFX_CODEC_AAC;
  uint8_t* adts = nullptr;
  uint32_t adtsSize = 0;
  if (!WrapForDecoder(fn, pFrame, ui32Size, ui8Profile, bMPEG2, ui32Frequency, ui8Channels, &adts, &adtsSize))
    return false;
  mfxBitstream bs{};
  bs.Data = adts;
  bs.DataLength = adtsSize;
  bs.MaxLength = adtsSize;
  pData->frame.DataLength = 0;
  mfxSyncPoint sync = nullptr;
  mfxStatus st = MFXAudioDECODE_DecodeFrameAsync(pData->session, &bs, &pData->frame, &sync);
  std::free(adts);
  if (st != MFX_ERR_NONE) {
    LogError("%s unable to decode %d.", fn, st);
    return false;
  }
  if ((st = MFXAudioCORE_SyncOperation(pData->session, sync, 0xFFFFFFFFu)) != MFX_ERR_NONE) {
    LogError("%s wait sync %d.", fn, st);
    return false;
  }
  // The destination is a slot of the movie's PCM frame size.
  const uint32_t n = pData->frame.DataLength < ui32PCMFrameSize ? pData->frame.DataLength : ui32PCMFrameSize;
  // With a slot of 4096 bytes, 2048 decoded bytes are followed by 2048 zeros, and of 8192 only the
  // first 4096 are kept. No output at all gives a slot of zeros and still returns true.
  std::memcpy(pDestination, pData->frame.Data, n);
  if (n < ui32PCMFrameSize) std::memset(pDestination + n, 0, ui32PCMFrameSize - n);
  return true;
}

// Works from any partly initialized state and may be repeated, since the cleared frame and session
// leave nothing to release twice. The codec is closed before the session it lives in.
void TIntelAACDec::Done() {
  delete[] pData->frame.Data;
  if (bInitialized) {
    MFXAudioDECODE_Close(pData->session);
    bInitialized = false;
  }
  std::memset(&pData->frame, 0, sizeof pData->frame);
  if (pData->session != nullptr) {
    MFXClose(pData->session);
    pData->session = nullptr;
  }
}

// ---- encoder

TIntelAACEnc::TIntelAACEnc() : pParams(new mfxAudioParam()), pBitstream(new mfxBitstream()) {}

TIntelAACEnc::~TIntelAACEnc() {
  Done();
  delete pParams;
  delete pBitstream;
}

bool TIntelAACEnc::Init(uint16_t ui16Bits, uint16_t ui16Ch, uint32_t ui32Frequency, uint32_t ui32Bitrate) {
  // Releases what an earlier Init left, so the encoder can be set up again with other parameters.
  Done();
  mfxVersion ver{0, 1};
  mfxStatus st = MFXInit(kEncoderImpl, &ver, &pSession);
  if (st != MFX_ERR_NONE) {
    LogInfo("Unable to init MFX audio session - %d", st);
    pSession = nullptr;
    return false;
  }
  std::memset(pParams, 0, sizeof *pParams);
  pParams->AllocId = 1;
  pParams->mfx.CodecId = MFX_CODEC_AAC;
  pParams->mfx.CodecProfile = MFX_PROFILE_AAC_LC;
  pParams->mfx.Bitrate = ui32Bitrate;
  pParams->mfx.SampleFrequency = ui32Frequency;
  pParams->mfx.NumChannel = ui16Ch;
  pParams->mfx.BitPerSample = ui16Bits;
  // Packets leave the encoder with their ADTS header already in place.
  pParams->mfx.OutputFormat = MFX_AUDIO_AAC_ADTS;
  pParams->mfx.StereoMode = 2;
  mfxAudioAllocRequest request{};
  if ((st = MFXAudioENCODE_QueryIOSize(pSession, pParams, &request)) != MFX_ERR_NONE) {
    LogInfo("Unable to query audio IO size - %d", st);
    Done();
    return false;
  }
  if ((st = MFXAudioENCODE_Init(pSession, pParams)) != MFX_ERR_NONE) {
    LogInfo("Unable to int audio encoder - %d", st);
    Done();
    return false;
  }
  // Set before the buffers are allocated, so that Done also closes the codec if an allocation
  // fails.
  bInitialized = true;
  pInput = new (std::nothrow) uint8_t[request.SuggestedInputSize];
  pBitstream->Data = new (std::nothrow) uint8_t[request.SuggestedOutputSize];
  if (pInput == nullptr || pBitstream->Data == nullptr) {
    LogInfo("Unable to int audio encoder - %d", MFX_ERR_MEMORY_ALLOC);
    Done();
    return false;
  }
  ui32InputMaxLength = request.SuggestedInputSize;
  ui16Channels = ui16Ch;
  ui16BitsPerSample = ui16Bits;
  pBitstream->MaxLength = request.SuggestedOutputSize;
  pBitstream->DataOffset = 0;
  pBitstream->DataLength = 0;
  return true;
}

// Hands out a pointer into the encoder's own buffer, not a copy: the caller must use the bytes
// before the next Encode, Drain, Init or Done. With nothing pending the output arguments are left
// as they were.
bool TIntelAACEnc::TakeOutput(uint8_t** ppEncoded, uint32_t* pSize, uint64_t* pTimeMs) {
  if (pBitstream->DataLength == 0) return false;
  *ppEncoded = pBitstream->Data + pBitstream->DataOffset;
  *pSize = pBitstream->DataLength;
  *pTimeMs = pBitstream->TimeStamp / 90;
  // Marks the packet as taken, so it is not handed out a second time.
  pBitstream->DataLength = 0;
  return true;
}

// True means the PCM was accepted, not that a packet came out. Without one the output arguments
// keep the caller's values, so preset *pSize to 0 to tell the cases apart.
bool TIntelAACEnc::Encode(uint64_t ui64TimeMs, const uint8_t* pPCM, uint32_t ui32Size, uint8_t** ppEncoded,
                          uint32_t* pSize, uint64_t* pTimeMs) {
  if (!bInitialized) {
    LogInfo("Audio codec was not initialized.");
    return false;
  }
  if (ui32Size > ui32InputMaxLength || (ui32Size != 0 && pPCM == nullptr)) {
    LogInfo("Encoder error - %d", MFX_ERR_NOT_ENOUGH_BUFFER);
    return false;
  }
  if (ui32Size != 0) std::memcpy(pInput, pPCM, ui32Size);
  mfxAudioFrame frame{};
  frame.Data = pInput;
  frame.DataLength = ui32Size;
  frame.MaxLength = ui32InputMaxLength;
  // Codec timestamps run at 90 ticks per millisecond: 1000 ms goes in as 90000, and TakeOutput
  // divides it back to 1000.
  frame.TimeStamp = ui64TimeMs * 90;
  frame.NumChannels = ui16Channels;
  frame.BitPerSample = ui16BitsPerSample;
  mfxSyncPoint sync = nullptr;
  mfxStatus st = MFXAudioENCODE_EncodeFrameAsync(pSession, &frame, pBitstream, &sync);
  // MFX_ERR_MORE_DATA is normal here: the codec wants more PCM before it can finish a packet. The
  // sync point may then be null, and the wait below is skipped.
  if (st != MFX_ERR_NONE && st != MFX_ERR_MORE_DATA) {
    LogInfo("Encoder error - %d", st);
    return false;
  }
  if (sync != nullptr && (st = MFXAudioCORE_SyncOperation(pSession, sync, 0xFFFFFFFFu)) != MFX_ERR_NONE) {
    LogInfo("Wait encoder error - %d", st);
    return false;
  }
  TakeOutput(ppEncoded, pSize, pTimeMs);
  return true;
}

// The null frame asks the codec for what it still holds. Call it after the last Encode, repeatedly
// until it returns false; false ends the loop both when the codec is empty and on an error, and
// only the error is logged.
bool TIntelAACEnc::Drain(uint8_t** ppEncoded, uint32_t* pSize, uint64_t* pTimeMs) {
  if (!bInitialized) return false;
  mfxSyncPoint sync = nullptr;
  mfxStatus st = MFXAudioENCODE_EncodeFrameAsync(pSession, nullptr, pBitstream, &sync);
  if (st == MFX_ERR_MORE_DATA) return false;
  if (st != MFX_ERR_NONE) {
    LogInfo("Encoder error - %d", st);
    return false;
  }
  if ((st = MFXAudioCORE_SyncOperation(pSession, sync, 0xFFFFFFFFu)) != MFX_ERR_NONE) {
    LogInfo("Wait encoder error - %d", st);
    return false;
  }
  return TakeOutput(ppEncoded, pSize, pTimeMs);
}

// Also serves as the cleanup for a half-finished Init: deleting null buffers does nothing, and the
// codec and session are closed only if they were opened. The parameter and bitstream structures
// themselves live on until the destructor, so Init can fill them again.
void TIntelAACEnc::Done() {
  if (bInitialized) MFXAudioENCODE_Close(pSession);
  delete[] pBitstream->Data;
  std::memset(pBitstream, 0, sizeof *pBitstream);
  delete[] pInput;
  pInput = nullptr;
  ui32InputMaxLength = 0;
  if (pSession != nullptr) MFXClose(pSession);
  bInitialized = false;
  pSession = nullptr;
}
