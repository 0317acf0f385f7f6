// The interface every re-encoding export feeds: timed 32-bit pictures and timed PCM blocks.
#pragma once
#include <cstdint>
#include <string>

enum class TQelEncoderFormats : uint32_t {
  Unknown = 0,
  MP4Openh264 = 1,  // H.264 and AAC in MP4
  GIF = 2,          // animated GIF
};

struct TQelEncoderParams {
  std::u16string wsFileName;
  uint32_t ui32Width = 0;
  uint32_t ui32Height = 0;
  uint32_t ui32FPS = 0;
  uint32_t ui32Quality = 0;  // 0 (best) to 9; only the H.264 encoder reads it
  bool bAudio = false;
  uint32_t ui32AudioSampleSize = 16;
  uint32_t ui32AudioChannels = 0;
  uint32_t ui32AudioFrequency = 0;
  uint32_t ui32AudioBitrate = 0;  // bits per second
  bool bLooped = false;           // only the GIF encoder reads it
  uint64_t ui64VideoDurationMs = 0;

  // Settings an encoder must refuse at initialisation rather than divide by or index with.
  bool FrameRateIsValid() const { return ui32FPS >= 1 && ui32FPS <= 1000; }
  bool QualityIsValid() const { return ui32Quality <= 9; }
};

class TQelBaseEncoder {
 public:
  TQelBaseEncoder() = default;
  virtual ~TQelBaseEncoder() = default;
  TQelBaseEncoder(const TQelBaseEncoder&) = delete;
  TQelBaseEncoder& operator=(const TQelBaseEncoder&) = delete;

  virtual bool Init(TQelEncoderParams params);
  // Pictures are B, G, R, A rows stored bottom-up, `height` rows `stride` bytes apart; bFlip asks
  // the encoder to turn them upright where its own writer expects top-down rows.
  virtual bool AddVideoFrame(uint64_t timeMs, const uint8_t* pixels, uint32_t size, uint32_t stride, uint32_t height,
                             bool bFlip) = 0;
  // Interleaved signed 16-bit PCM of the movie's channel count and frequency.
  virtual bool AddAudioData(uint64_t timeMs, const uint8_t* pcm, uint32_t size) = 0;
  // Completes the output file and says whether all of it was written: false after any picture
  // or write that failed (a file that could not be created, a full disk). Later calls give the same
  // answer; the destructor completes the file when nobody asked.
  virtual bool Finish() { return true; }

  bool bEnabled = false;
  uint32_t ui32Width = 0;
  uint32_t ui32Height = 0;
};
