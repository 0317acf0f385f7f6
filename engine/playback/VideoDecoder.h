// The video decoders: H.264 samples as the MP4 file stores them in, planar 4:2:0 frames of the
// movie's decoded frame format out, with the time each sample went in with.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win32/Win32Guid.h"
#include "platform/win32/Win32Types.h"

struct TFirstVideoSample;
struct IMFTransform;
struct IMFMediaType;
struct IMFSample;
struct IMFMediaBuffer;
class TOpenh264Decoder;

enum TVideoDecoderInputResults : uint32_t {
  // Success is zero, here and in the output results, so a result tested as a plain condition reads
  // true for everything but success.
  VIDEO_DECODER_INPUT_OK = 0,
  VIDEO_DECODER_INPUT_NOT_ACCEPTED = 1,
  VIDEO_DECODER_INPUT_ERROR = 2,
};

enum TVideoDecoderOutputResults : uint32_t {
  VIDEO_DECODER_OUTPUT_OK = 0,
  VIDEO_DECODER_OUTPUT_NEED_MORE_INPUT = 1,
  VIDEO_DECODER_OUTPUT_STREAM_CHANGE = 2,
  VIDEO_DECODER_OUTPUT_ERROR = 3,
};

class TUniVideoDecoder {
 public:
  TUniVideoDecoder() = default;
  virtual ~TUniVideoDecoder() = default;
  // Not copyable: TMSMFVideoDecoder keeps counted COM objects in plain pointers, and a
  // member-by-member copy would leave two owners of one reference.
  TUniVideoDecoder(const TUniVideoDecoder&) = delete;
  TUniVideoDecoder& operator=(const TUniVideoDecoder&) = delete;

  virtual bool Init(bool bNV12, const BITMAPINFOHEADER* pFormat, uint32_t ui32NALLengthSize, const uint8_t* pSPSPPS,
                    uint32_t ui32SPSPPSSize);
  // The defaults of Done, EndOfInputStream and Reset do nothing, so a decoder overrides just the
  // ones it has work for. TOpenH264VideoDecoder leaves Done alone; there the decoder goes with the
  // object instead.
  virtual void Done() {}
  virtual TVideoDecoderInputResults ProcessInput(const uint8_t* pData, uint32_t ui32Size, uint64_t ui64Time);
  virtual TVideoDecoderOutputResults ProcessOutput(uint8_t* pFrame, uint32_t ui32Capacity, uint32_t* pui32Written,
                                                   uint64_t* pui64Time);
  virtual void EndOfInputStream() {}
  virtual void Reset() {}

  // Hands out the member itself: the reference dies with the decoder, and a caller that needs the
  // format longer must copy it.
  const BITMAPINFOHEADER& OutputFormat() const { return Format; }

 protected:
  BITMAPINFOHEADER Format{};
  bool bNV12 = false;
  // MP4 puts a big-endian length before each NAL unit instead of a start code, and this is how
  // many bytes that length takes. With 4, the bytes 00 00 01 00 announce a unit of 256 bytes.
  uint32_t ui32NALLengthSize = 0;
  // A plain pointer that this class's defaulted destructor does not free.
  const uint8_t* pSPSPPS = nullptr;
  uint32_t ui32SPSPPSSize = 0;
};

class TMSMFVideoDecoder final : public TUniVideoDecoder {
 public:
  TMSMFVideoDecoder() = default;
  ~TMSMFVideoDecoder() override;
  bool Init(bool bNV12, const BITMAPINFOHEADER* pFormat, uint32_t ui32NALLengthSize, const uint8_t* pSPSPPS,
            uint32_t ui32SPSPPSSize) override;
  void Done() override;
  TVideoDecoderInputResults ProcessInput(const uint8_t* pData, uint32_t ui32Size, uint64_t ui64Time) override;
  TVideoDecoderOutputResults ProcessOutput(uint8_t* pFrame, uint32_t ui32Capacity, uint32_t* pui32Written,
                                           uint64_t* pui64Time) override;
  void EndOfInputStream() override;
  void Reset() override;

  static bool CanUse(bool bNV12, const std::vector<TFirstVideoSample>& Samples, uint16_t ui16Width,
                     uint16_t ui16Height, uint32_t ui32NALLengthSize, const uint8_t* pSPSPPS, uint32_t ui32SPSPPSSize,
                     BITMAPINFOHEADER* pFormat);

 private:
  bool SetDecoderOutputType();
  IMFSample* CreateInputSample(const uint8_t* pData, uint32_t ui32Size, uint64_t ui64Time, uint32_t ui32NALLength);
  HRESULT ReadSampleFormat();

  // These COM pointers start null and release nothing by themselves: each reference taken has to
  // be given back by an explicit Release.
  IMFTransform* pMFTransform = nullptr;
  IMFMediaType* pMFTypeInput = nullptr;
  IMFSample* pMFInputSample = nullptr;
  IMFSample* pMFOutputSample = nullptr;
  IMFMediaBuffer* pMFOutputBuffer = nullptr;
  GUID OutputSubtype{};
};

class TOpenH264VideoDecoder final : public TUniVideoDecoder {
 public:
  // TOpenh264Decoder is only forward-declared here, so the constructor and destructor must be
  // defined where it is complete: unique_ptr needs the full type to delete it.
  TOpenH264VideoDecoder();
  ~TOpenH264VideoDecoder() override;
  bool Init(bool bNV12, const BITMAPINFOHEADER* pFormat, uint32_t ui32NALLengthSize, const uint8_t* pSPSPPS,
            uint32_t ui32SPSPPSSize) override;
  TVideoDecoderInputResults ProcessInput(const uint8_t* pData, uint32_t ui32Size, uint64_t ui64Time) override;
  TVideoDecoderOutputResults ProcessOutput(uint8_t* pFrame, uint32_t ui32Capacity, uint32_t* pui32Written,
                                           uint64_t* pui64Time) override;
  void EndOfInputStream() override;
  void Reset() override;

  static bool CanUse(bool bNV12, const std::vector<TFirstVideoSample>& Samples, uint16_t ui16Width,
                     uint16_t ui16Height, uint32_t ui32NALLengthSize, const uint8_t* pSPSPPS, uint32_t ui32SPSPPSSize,
                     BITMAPINFOHEADER* pFormat);

 private:
  bool Usable();
  std::unique_ptr<TOpenh264Decoder> pDecoder;
  std::vector<uint8_t> Converted;
};

// The decoder of a kind (1 Media Foundation, 2 OpenH264); null for any other.
std::unique_ptr<TUniVideoDecoder> CreateVideoDecoder(uint32_t ui32Kind);
