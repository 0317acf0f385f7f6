// The audio codec session the engine's AAC decoder and encoder were written against:
// sessions, header decoding, init, IO-size query, decode/encode calls and their sync.
// Backed by libavcodec's AAC decoder and encoder.
#pragma once
#include <cstdint>

using mfxStatus = int32_t;
using mfxU8 = uint8_t;
using mfxU16 = uint16_t;
using mfxU32 = uint32_t;
using mfxU64 = uint64_t;
using mfxIMPL = int32_t;

#define MFX_ERR_NONE 0
#define MFX_ERR_UNKNOWN (-1)
#define MFX_ERR_NULL_PTR (-2)
#define MFX_ERR_UNSUPPORTED (-3)
#define MFX_ERR_MEMORY_ALLOC (-4)
#define MFX_ERR_NOT_ENOUGH_BUFFER (-5)
#define MFX_ERR_INVALID_HANDLE (-6)
#define MFX_ERR_NOT_INITIALIZED (-8)
#define MFX_ERR_NOT_FOUND (-9)
#define MFX_ERR_MORE_DATA (-10)
#define MFX_ERR_INVALID_AUDIO_PARAM (-15)
#define MFX_ERR_UNDEFINED_BEHAVIOR (-16)

#define MFX_IMPL_SOFTWARE 0x0001
#define MFX_IMPL_VIA_ANY 0x0100
#define MFX_IMPL_AUDIO 0x8000

constexpr mfxU32 MFX_MAKEFOURCC(char a, char b, char c, char d) {
  return mfxU32(mfxU8(a)) | (mfxU32(mfxU8(b)) << 8) | (mfxU32(mfxU8(c)) << 16) | (mfxU32(mfxU8(d)) << 24);
}
#define MFX_CODEC_AAC MFX_MAKEFOURCC('A', 'A', 'C', ' ')
#define MFX_PROFILE_AAC_LC 2
#define MFX_AUDIO_AAC_ADTS 1
#define MFX_TIME_STAMP_FREQUENCY 90000

struct mfxVersion {
  mfxU16 Minor;
  mfxU16 Major;
};

struct mfxInfoMFX {
  mfxU32 CodecId;
  mfxU16 CodecProfile;
  mfxU16 CodecLevel;
  mfxU32 Bitrate;
  mfxU32 SampleFrequency;
  mfxU16 NumChannel;
  mfxU16 BitPerSample;
  mfxU16 FlagPSSupportLev;
  mfxU16 Layer;
  mfxU16 AACHeaderDataSize;
  mfxU8 AACHeaderData[64];
  // AAC encoding options: output format (1 = ADTS frames) and stereo mode.
  mfxU16 OutputFormat;
  mfxU16 StereoMode;
};

struct mfxAudioParam {
  mfxU32 AllocId;
  mfxU16 AsyncDepth;
  mfxU16 Protected;
  mfxInfoMFX mfx;
};

struct mfxAudioAllocRequest {
  mfxU32 SuggestedInputSize;
  mfxU32 SuggestedOutputSize;
};

struct mfxBitstream {
  mfxU64 TimeStamp;  // 90 kHz
  mfxU8* Data;
  mfxU32 DataOffset;
  mfxU32 DataLength;
  mfxU32 MaxLength;
};

struct mfxAudioFrame {
  mfxU64 TimeStamp;  // 90 kHz
  mfxU8* Data;
  mfxU32 DataLength;
  mfxU32 MaxLength;
  mfxU16 NumChannels;
  mfxU16 BitPerSample;
};

struct TMfxSession;
using mfxSession = TMfxSession*;
struct TMfxSyncPoint;
using mfxSyncPoint = TMfxSyncPoint*;

// Whether the audio runtime is present. The host (or a test) can declare it missing;
// the environment variable QEL_MFX_AUDIO_RUNTIME=missing does the same at start.
void MFXSetAudioRuntimeAvailable(bool available);
bool MFXGetAudioRuntimeAvailable();

mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session);
mfxStatus MFXClose(mfxSession session);
mfxStatus MFXAudioCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait);

// Decoding takes ADTS frames and gives 16-bit interleaved PCM.
mfxStatus MFXAudioDECODE_DecodeHeader(mfxSession session, mfxBitstream* bs, mfxAudioParam* par);
mfxStatus MFXAudioDECODE_Init(mfxSession session, mfxAudioParam* par);
mfxStatus MFXAudioDECODE_QueryIOSize(mfxSession session, mfxAudioParam* par, mfxAudioAllocRequest* request);
mfxStatus MFXAudioDECODE_DecodeFrameAsync(mfxSession session, mfxBitstream* bs, mfxAudioFrame* frame,
                                          mfxSyncPoint* syncp);
// Forgets the codec's state (overlap and history), as before a first frame.
mfxStatus MFXAudioDECODE_Reset(mfxSession session, mfxAudioParam* par);
mfxStatus MFXAudioDECODE_Close(mfxSession session);

// Encoding takes 16-bit interleaved PCM, buffers it to whole codec frames and gives exactly one
// ADTS AAC-LC frame per output (its length field equals the frame size). MFX_ERR_MORE_DATA while
// it has nothing to give.
mfxStatus MFXAudioENCODE_QueryIOSize(mfxSession session, mfxAudioParam* par, mfxAudioAllocRequest* request);
mfxStatus MFXAudioENCODE_Init(mfxSession session, mfxAudioParam* par);
mfxStatus MFXAudioENCODE_EncodeFrameAsync(mfxSession session, mfxAudioFrame* frame, mfxBitstream* bs,
                                          mfxSyncPoint* syncp);
// A null frame drains: each call gives one held-back frame, then MFX_ERR_MORE_DATA.
mfxStatus MFXAudioENCODE_Close(mfxSession session);
