// The encoder of the animated GIF export: pictures go into frame slots of whole centiseconds.
#pragma once
#include <cstdint>

#include "export/encoders/QelBaseEncoder.h"
#include "export/encoders/VeyGif.h"

class TQelGifEncoder : public TQelBaseEncoder {
 public:
  TQelGifEncoder();
  ~TQelGifEncoder() override;

  bool Init(TQelEncoderParams params) override;
  bool AddVideoFrame(uint64_t timeMs, const uint8_t* pixels, uint32_t size, uint32_t stride, uint32_t height,
                     bool bFlip) override;
  bool AddAudioData(uint64_t timeMs, const uint8_t* pcm, uint32_t size) override;
  bool Finish() override;

  // The frame slot length for a frame rate: the nearest whole number of centiseconds (at least one),
  // in ms. GIF stores delays in centiseconds, so slots on any other clock would make the file run
  // faster or slower than its source.
  static uint32_t FrameDelayMsFor(uint32_t fps);

  TVeyGif* pGif = nullptr;
  uint32_t ui32FrameCount = 0;
  uint32_t ui32FrameDelayMs = 0;
  int64_t ui64WrittenTimeMs = 0;

 private:
  bool bFinished = false;
  bool bFinishResult = false;
  bool bFrameLost = false;  // a picture that should be in the file is not
};
