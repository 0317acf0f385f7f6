// Records and enums shared by the player, its callers and the stored state: the two sample
// records of the maps (raw in state files and across the library boundary), the frame
// effects, the renderer and decoder choices and the callback types.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

// The records are stored and handed over raw, in the host's order.
static_assert(std::endian::native == std::endian::little);

// The record is decoded but never shown.
#define QEL_FRAME_UI32_IS_INVISIBLE 0xFFFFFFFFu
static_assert(QEL_FRAME_UI32_IS_INVISIBLE == UINT32_MAX);

enum class TMP4VideoFrameEffect : uint32_t {
  None = 0,
  FreezeFrame = 1,
  RepeatFrames = 2,
  ChangeSpeed = 3,
};

// One video sample of the edited timeline. Little-endian, no pointers; files of version 2
// and older hold only the first 64 bytes.
struct TMP4VideoFrameInfo {
  uint32_t index;  // 1-based sample id in the source track
  uint32_t reserved0;
  uint64_t file_offset;
  uint32_t size;
  uint32_t reserved1;
  uint64_t time;      // track units
  uint64_t duration;  // track units; 0 for a decode-only record
  uint64_t reserved2;
  int32_t temp_storage_id;  // -1: the sample comes from the source file
  uint32_t reserved3;
  uint8_t keyframe;
  uint8_t reserved4[3];
  uint32_t visible_frame_index;  // or QEL_FRAME_UI32_IS_INVISIBLE
  uint32_t effect;               // TMP4VideoFrameEffect
  uint32_t reserved5;
};
static_assert(sizeof(TMP4VideoFrameInfo) == 72);
static_assert(offsetof(TMP4VideoFrameInfo, file_offset) == 8);
static_assert(offsetof(TMP4VideoFrameInfo, size) == 16);
static_assert(offsetof(TMP4VideoFrameInfo, time) == 24);
static_assert(offsetof(TMP4VideoFrameInfo, duration) == 32);
static_assert(offsetof(TMP4VideoFrameInfo, temp_storage_id) == 48);
static_assert(offsetof(TMP4VideoFrameInfo, keyframe) == 56);
static_assert(offsetof(TMP4VideoFrameInfo, visible_frame_index) == 60);
static_assert(offsetof(TMP4VideoFrameInfo, effect) == 64);
static_assert(sizeof(TMP4VideoFrameEffect) == 4);

// One audio sample: the first 56 bytes of the video record's layout.
struct TMP4AudioFrameInfo {
  uint32_t index;
  uint32_t reserved0;
  uint64_t file_offset;
  uint32_t size;
  uint32_t reserved1;
  uint64_t time;
  uint64_t duration;
  uint64_t reserved2;
  int32_t temp_storage_id;  // blob in the audio temporary storage, -1 for the source file
  uint32_t reserved3;
};
static_assert(sizeof(TMP4AudioFrameInfo) == 56);
static_assert(offsetof(TMP4AudioFrameInfo, time) == offsetof(TMP4VideoFrameInfo, time));
static_assert(offsetof(TMP4AudioFrameInfo, temp_storage_id) == offsetof(TMP4VideoFrameInfo, temp_storage_id));

enum TVideoRenderers : uint32_t {
  TVideoRenderer_Unknown = 0,
  TVideoRenderer_OpenGL = 1,
  TVideoRenderer_GDI = 2,
  TVideoRenderer_D3D9_WPF = 3,
  TVideoRenderer_DrawDib = 4,
  TVideoRenderer_D3D9 = 5,
  TVideoRenderer_Max = 6,
};

enum class TQelVideoDecoders : uint32_t {
  Unknown = 0,
  MSMF = 1,
  OPENH264 = 2,
  MAX = 3,
};

// Called on the video play thread after each presented frame.
using TFrameDisplayedCallback = void (*)(void* pUserData, uint32_t ui32VisibleFrameIndex, uint64_t ui64SampleTime,
                                         uint64_t ui64SampleTimeMs);
// Called once on the video play thread after the last frame of the play range.
using TEndOfPlayCallback = void (*)(void* pUserData);
// Called by long operations; false cancels.
using TProgressCallback = bool (*)(void* pUserData, uint64_t ui64StepsDone, uint64_t ui64TotalSteps);
