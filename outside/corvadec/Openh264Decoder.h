// Corvadec, the outside H.264 decoder library the engine links: class TOpenh264Decoder.
// Input is Annex-B (start codes); each picture is handed out as soon as it is decoded, with
// the time its sample came in with. Frames are packed planar 4:2:0 in YV12 order: the Y plane,
// then V, then U, chroma planes of (w/2) x (h/2), rows without padding.
#pragma once
#include <cstdint>

#define CORVADEC_EXPORT __attribute__((visibility("default")))

enum TOpenh264DecoderInputResults : uint32_t {
  OPENH264_DECODER_INPUT_OK = 0,            // the bytes were taken
  OPENH264_DECODER_INPUT_NOT_ACCEPTED = 1,  // a frame waits: take it, then offer the bytes again
  OPENH264_DECODER_INPUT_ERROR = 2,
};

enum TOpenh264DecoderOutputResults : uint32_t {
  OPENH264_DECODER_OUTPUT_OK = 0,               // one frame was copied, with its time
  OPENH264_DECODER_OUTPUT_NEED_MORE_INPUT = 1,  // no frame now (also: nothing left to drain)
  OPENH264_DECODER_OUTPUT_STREAM_CHANGE = 2,    // not used by this library
  OPENH264_DECODER_OUTPUT_ERROR = 3,            // no decoder, or the buffer is too small (the frame stays)
};

class CORVADEC_EXPORT TOpenh264Decoder {
 public:
  TOpenh264Decoder();
  ~TOpenh264Decoder();
  TOpenh264Decoder(const TOpenh264Decoder&) = delete;
  TOpenh264Decoder& operator=(const TOpenh264Decoder&) = delete;

  // The decoder could be created and initialised.
  bool CanUse();
  TOpenh264DecoderInputResults ProcessInput(const uint8_t* pData, uint32_t ui32Size, uint64_t ui64Time);
  // A call that follows another ProcessOutput with no input taken in between means that no more
  // input is coming for now: the frames the decoder still holds for reordering are handed out,
  // one per call, then NEED_MORE_INPUT.
  TOpenh264DecoderOutputResults ProcessOutput(uint8_t* pFrame, uint32_t ui32Capacity, uint32_t* pui32Written,
                                              uint64_t* pui64Time);
  // Size of the last frame handed out (0 before the first).
  uint32_t GetWidth();
  uint32_t GetHeight();

 private:
  struct TImpl;
  TImpl* pImpl;
};
