// GUIDs and the wave-format records, shared by the media, audio-device and WAV code.
#pragma once
#include <cstdint>
#include <cstring>

#include "platform/win32/Win32Types.h"

// The comparison operators look at raw bytes, so the struct must have no padding; the size check
// of 16 guarantees that.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
// Gives a stable order for sorted containers, not a numeric one: on a little-endian machine Data1
// 0x100 (bytes 00 01 00 00) sorts before Data1 1 (bytes 01 00 00 00).
inline bool operator<(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;
using REFERENCE_TIME = int64_t;  // 100 ns units

// The subtype GUIDs that wrap a FOURCC or a wave format tag: {XXXXXXXX-0000-0010-8000-00AA00389B71}.
constexpr GUID MFMakeFourCCGuid(uint32_t code) {
  return GUID{code, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

#define QEL_WAVEFORMATEX_DEFINED
#define WAVE_FORMAT_PCM 1
#define WAVE_FORMAT_IEEE_FLOAT 3
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE
#pragma pack(push, 1)
// Packing keeps the size at 18; natural alignment would round it up to 20 and shift what follows
// Format in WAVEFORMATEXTENSIBLE, where 18 + 2 + 4 + 16 must give 40.
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

// The format tag lands in Data1, so tag 1 gives {00000001-0000-0010-8000-00AA00389B71}.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = MFMakeFourCCGuid(WAVE_FORMAT_PCM);
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = MFMakeFourCCGuid(WAVE_FORMAT_IEEE_FLOAT);
