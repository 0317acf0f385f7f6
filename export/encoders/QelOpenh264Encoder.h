// The encoder of the MP4 export: pictures to H.264 through the outside encoder library, PCM to
// AAC, both into one MP4 file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "export/encoders/QelBaseEncoder.h"
#include "outside/orvenc/OrvencApi.h"

class TOpenH264EncoderBridge;
class TMP4Muxer;
class TIntelAACEnc;
class TConstantFrameRate;

class TOpenH264BaseEncoder {
 public:
  // The picture time before any picture was encoded.
  static constexpr int64_t kNoPictureTime = 4294967295;
  static constexpr uint32_t kOutputBufferBytes = 1048576;

  // Loads the outside library and creates its encoder (see IsUsable).
  TOpenH264BaseEncoder();
  virtual ~TOpenH264BaseEncoder();
  TOpenH264BaseEncoder(const TOpenH264BaseEncoder&) = delete;
  TOpenH264BaseEncoder& operator=(const TOpenH264BaseEncoder&) = delete;

  bool IsUsable() const;

  // Sets up the H.264 and AAC encoders and creates the file. Settings that cannot be encoded (no
  // frame rate, an empty picture) are refused before anything is touched on disk.
  bool Init(const std::u16string& fileName, uint32_t width, uint32_t height, uint32_t fps, uint32_t qp, bool bAudio,
            uint32_t sampleSize, uint32_t channels, uint32_t frequency, uint32_t audioBitrate);
  // One bottom-up (bFlip false) or top-down (bFlip true) B, G, R, A picture at timeMs; the constant
  // frame rate rule decides where and how often it is encoded. False when a picture could not be
  // encoded or written.
  bool EncodeFrame(int64_t timeMs, const uint8_t* pixels, uint32_t stride, bool bFlip);
  bool EncodePicture(uint32_t index, int64_t timeMs);
  // Interleaved 16-bit PCM at timeMs. Audio that starts late or after a gap is preceded by silent
  // AAC frames, because the file gives every AAC frame the same length and would otherwise play
  // everything after the gap too early.
  bool AddAudio(int64_t timeMs, const uint8_t* pcm, uint32_t size);
  // Drains the AAC codec, finishes the file and releases everything. True only when Init succeeded
  // and every picture, audio frame and write made it into a complete file. Later calls give the
  // same answer.
  bool Done();

  // The quantiser for a quality index 0 (best) to 9; 0 for any other index.
  static uint32_t QPForQuality(uint32_t quality);

  TOpenH264EncoderBridge* pBridge = nullptr;
  TOrvencLogCallback LogCallback = nullptr;
  TMP4Muxer* pMuxer = nullptr;
  TIntelAACEnc* pAACEncoder = nullptr;
  TOpenH264EncoderParams Params;
  TOpenH264SourcePicture SourcePictures[2];
  std::vector<uint8_t> NalBuffers[2];
  uint32_t NalBufferSizes[2] = {0, 0};
  TConstantFrameRate* pConstantFrameRate = nullptr;
  uint32_t ui32CurrentPicture = 0;
  uint32_t ui32PreviousPicture = 1;

  // PCM sample frames handed to the AAC encoder, silence included, and the silent AAC frames added.
  uint64_t ui64AudioSamplesFed = 0;
  uint64_t ui64SilentAudioFrames = 0;

 private:
  bool MuxAudioFrame(const uint8_t* data, uint32_t size, uint64_t timeMs, const uint8_t* pcm, uint32_t pcmSize);
  bool EncodeAudioBlock(uint64_t timeMs, const uint8_t* pcm, uint32_t size);
  void FreePictures();

  uint8_t* PictureBuffers[2] = {nullptr, nullptr};
  bool bInitialized = false;
  bool bHavePrevious = false;
  bool bLost = false;  // a picture, an audio block or a write that should be in the file is not
  bool bDone = false;
  bool bDoneResult = false;
  uint32_t ui32AudioFrequency = 0;
  uint32_t ui32AudioFrameBytes = 0;  // one PCM sample frame: all channels
  std::vector<uint8_t> SilentBlock;
};

class TQelOpenh264Encoder : public TQelBaseEncoder {
 public:
  TQelOpenh264Encoder();
  ~TQelOpenh264Encoder() override;

  bool Init(TQelEncoderParams params) override;
  bool AddVideoFrame(uint64_t timeMs, const uint8_t* pixels, uint32_t size, uint32_t stride, uint32_t height,
                     bool bFlip) override;
  bool AddAudioData(uint64_t timeMs, const uint8_t* pcm, uint32_t size) override;
  bool Finish() override;

  TOpenH264BaseEncoder* pOpenH264Encoder = nullptr;

 private:
  bool bInitialized = false;
  bool bFrameRefused = false;  // a picture was refused before it reached the encoder
};
