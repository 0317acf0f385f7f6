// The C interface of libOrvenc.so, the outside H.264 encoder library, shared by the library and
// the engine's bridge. Records are laid out field by field for x86-64 (8-byte pointers); the
// engine fills them and the library reads them, so their sizes and offsets are pinned below.
#pragma once
#include <cstddef>
#include <cstdint>

#define ORVENC_LIBRARY_NAME "libOrvenc.so"
#define ORVENC_COLOR_FORMAT_I420 23

// Frame types reported in TOpenH264FrameInfo::i32FrameType.
enum : int32_t {
  OrvencFrameInvalid = 0,
  OrvencFrameIDR = 1,
  OrvencFrameI = 2,
  OrvencFrameP = 3,
  OrvencFrameSkip = 4,
  OrvencFrameIPMixed = 5,
};

// Encoder parameters (304 bytes). Fields the library does not read are carried as they are.
struct TOpenH264EncoderParams {
  int32_t i32Width;             // 0
  int32_t i32Height;            // 4
  int32_t i32UsageType;         // 8: 0 camera, 1 screen content (real time)
  uint8_t aui8Flags12[4];       // 12
  float fFrameRate;             // 16
  int32_t i32LayerCount;        // 20
  int32_t i32IntraPeriod;       // 24: frames between key pictures; 0 or less: chosen by the encoder
  int32_t ai32Reserved28[3];    // 28
  uint8_t aui8Flags40[8];       // 40
  int32_t i32Value48;           // 48
  int32_t i32Value52;           // 52
  int32_t i32Value56;           // 56
  uint8_t aui8Flags60[4];       // 60
  uint8_t aui8Reserved64[12];   // 64
  int32_t i32Value76;           // 76
  int32_t i32TargetBitrate;     // 80: bits per second; 0 runs at a constant quantiser
  int32_t i32MaxBitrate;        // 84
  int32_t i32MaxQp;             // 88
  int32_t i32MinQp;             // 92
  int32_t i32Value96;           // 96
  int32_t i32LayerWidth;        // 100
  int32_t i32LayerHeight;       // 104
  float fLayerFrameRate;        // 108
  int32_t i32ProfileIdc;        // 112: 66 baseline
  int32_t i32LayerQp;           // 116
  int32_t i32LayerBitrate;      // 120
  int32_t i32LayerMaxBitrate;   // 124
  int32_t i32Value128;          // 128
  int32_t i32Value132;          // 132
  int32_t i32ThreadCount;       // 136: encoder threads (1 to 4)
  int32_t i32Value140;          // 140
  uint8_t aui8Reserved144[148]; // 144
  int32_t i32Value292;          // 292
  int32_t i32Value296;          // 296
  int32_t i32ColorFormat;       // 300: ORVENC_COLOR_FORMAT_I420
};
static_assert(sizeof(TOpenH264EncoderParams) == 304);
static_assert(offsetof(TOpenH264EncoderParams, fFrameRate) == 16);
static_assert(offsetof(TOpenH264EncoderParams, i32TargetBitrate) == 80);
static_assert(offsetof(TOpenH264EncoderParams, i32MaxQp) == 88);
static_assert(offsetof(TOpenH264EncoderParams, i32LayerQp) == 116);
static_assert(offsetof(TOpenH264EncoderParams, i32ThreadCount) == 136);
static_assert(offsetof(TOpenH264EncoderParams, i32ColorFormat) == 300);

// The record with the library's defaults, before the engine sets its own values.
inline TOpenH264EncoderParams OrvencDefaultEncoderParams() {
  TOpenH264EncoderParams p{};
  p.i32Width = 640;
  p.i32Height = 480;
  p.i32UsageType = 1;
  p.aui8Flags12[0] = 1;
  p.fFrameRate = 30.0f;
  p.i32LayerCount = 1;
  p.i32IntraPeriod = -1;
  p.aui8Flags40[1] = p.aui8Flags40[2] = p.aui8Flags40[3] = p.aui8Flags40[4] = p.aui8Flags40[5] = 1;
  p.i32Value48 = 2;
  p.i32Value52 = 30;
  p.aui8Flags60[0] = 1;
  p.i32TargetBitrate = 5000000;
  p.i32MaxQp = 51;
  p.i32MinQp = 0;
  p.i32Value96 = 1;
  p.i32LayerWidth = 640;
  p.i32LayerHeight = 480;
  p.fLayerFrameRate = 30.0f;
  p.i32ProfileIdc = 66;
  p.i32LayerQp = 24;
  p.i32LayerBitrate = 5000000;
  p.i32Value132 = 1500;
  p.i32ThreadCount = 1;
  p.i32Value140 = 960;
  p.i32ColorFormat = ORVENC_COLOR_FORMAT_I420;
  return p;
}

// One I420 picture handed to EncodeOpenH264Frame (72 bytes).
struct TOpenH264SourcePicture {
  int32_t i32ColorFormat;   // 0: ORVENC_COLOR_FORMAT_I420
  int32_t ai32Stride[4];    // 4: Y, U, V, unused
  uint32_t ui32Reserved20;  // 20: keeps the plane pointers 8-byte aligned
  uint8_t* apData[4];       // 24: Y, U, V, unused
  int32_t i32Width;         // 56
  int32_t i32Height;        // 60
  int64_t i64TimeStampMs;   // 64
};
static_assert(sizeof(void*) == 8);
static_assert(sizeof(TOpenH264SourcePicture) == 72);
static_assert(offsetof(TOpenH264SourcePicture, apData) == 24);
static_assert(offsetof(TOpenH264SourcePicture, i64TimeStampMs) == 64);

// One layer of encoded output: i32NalCount NAL units back to back at pBsBuf, each with its start
// code, their lengths in pNalLengthInByte (40 bytes).
struct TOpenH264LayerInfo {
  uint8_t ui8TemporalId;      // 0
  uint8_t ui8SpatialId;       // 1
  uint8_t ui8QualityId;       // 2
  uint8_t ui8Reserved3;       // 3
  int32_t i32FrameType;       // 4
  uint8_t ui8LayerType;       // 8
  uint8_t aui8Reserved9[3];   // 9
  int32_t i32SubSeqId;        // 12
  int32_t i32NalCount;        // 16
  uint32_t ui32Reserved20;    // 20
  int32_t* pNalLengthInByte;  // 24
  uint8_t* pBsBuf;            // 32
};
static_assert(sizeof(TOpenH264LayerInfo) == 40);
static_assert(offsetof(TOpenH264LayerInfo, pNalLengthInByte) == 24);

#define ORVENC_MAX_LAYERS 4

// The encoded picture (184 bytes). Zeroed by the caller, filled by EncodeOpenH264Frame; the
// buffers it points at stay valid until the next call on the same encoder.
struct TOpenH264FrameInfo {
  int32_t i32LayerCount;                         // 0
  uint32_t ui32Reserved4;                        // 4
  TOpenH264LayerInfo aLayers[ORVENC_MAX_LAYERS];  // 8
  int32_t i32FrameType;                          // 168
  int32_t i32FrameSize;                          // 172
  int64_t i64TimeStampMs;                        // 176
};
static_assert(sizeof(TOpenH264FrameInfo) == 184);
static_assert(offsetof(TOpenH264FrameInfo, i32FrameType) == 168);

// Receives the library's messages as zero-terminated UTF-16 text.
typedef void (*TOrvencLogCallback)(const char16_t* text);

// The eight entry points, C calling convention.
typedef void* (*TCreateOpenH264Encoder)(TOrvencLogCallback logCallback);
typedef void (*TFreeOpenH264Encoder)(void* handle);
typedef bool (*TCanUseOpenH264Encoder)(void* handle);
typedef bool (*TSetupOpenH264Params)(void* handle, const TOpenH264EncoderParams* params);
typedef int32_t (*TEncodeOpenH264Frame)(void* handle, const TOpenH264SourcePicture* picture, TOpenH264FrameInfo* info);
typedef bool (*TOpenH264WasInit)(void* handle);
typedef bool (*TOpenH264SetBitrate)(void* handle, int32_t bitrate);
typedef int32_t (*TOpenH264GetBitrate)(void* handle);

#define ORVENC_API extern "C" __attribute__((visibility("default")))
// Declared for the library itself and for programs that link it; the engine goes through dlopen.
ORVENC_API void* CreateOpenH264Encoder(TOrvencLogCallback logCallback);
ORVENC_API void FreeOpenH264Encoder(void* handle);
ORVENC_API bool CanUseOpenH264Encoder(void* handle);
ORVENC_API bool SetupOpenH264Params(void* handle, const TOpenH264EncoderParams* params);
ORVENC_API int32_t EncodeOpenH264Frame(void* handle, const TOpenH264SourcePicture* picture, TOpenH264FrameInfo* info);
ORVENC_API bool OpenH264WasInit(void* handle);
ORVENC_API bool OpenH264SetBitrate(void* handle, int32_t bitrate);
ORVENC_API int32_t OpenH264GetBitrate(void* handle);
