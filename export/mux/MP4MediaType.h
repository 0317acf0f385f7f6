// The media type a track is made from: what kind of media and its format block.
#pragma once
#include <cstdint>
#include <vector>

enum class TMP4MajorType : uint32_t { Video = 1, Audio = 2 };
enum class TMP4FormatKind : uint32_t { VideoInfo = 1, WaveFormat = 2 };

constexpr uint32_t kMP4SubtypeAVC1 = 0x31435641u;  // 'AVC1' as a little-endian FourCC
constexpr uint16_t kMP4WaveFormatAAC = 0x00FF;

#pragma pack(push, 1)
struct TMP4VideoInfo {
  int32_t i32Width;
  int32_t i32Height;
  int64_t i64FrameDuration;  // 100-ns units
};
static_assert(sizeof(TMP4VideoInfo) == 16);

struct TMP4WaveFormat {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
static_assert(sizeof(TMP4WaveFormat) == 18);
#pragma pack(pop)

struct TMP4MediaType {
  TMP4MajorType eMajor = TMP4MajorType::Video;
  uint32_t ui32Subtype = 0;
  bool bFixedSizeSamples = true;
  bool bTemporalCompression = false;
  uint32_t ui32SampleSize = 1;
  TMP4FormatKind eFormatKind = TMP4FormatKind::VideoInfo;
  std::vector<uint8_t> Format;  // the format block, owned

  static TMP4MediaType MakeVideo(int32_t width, int32_t height, int64_t frameDuration);
  static TMP4MediaType MakeAudio(uint16_t channels, uint32_t samplesPerSec, uint16_t bitsPerSample);
  // The block read as a video info or wave format; false when it is too short.
  bool GetVideoInfo(TMP4VideoInfo& out) const;
  bool GetWaveFormat(TMP4WaveFormat& out) const;
};
