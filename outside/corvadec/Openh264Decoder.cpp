#include "outside/corvadec/Openh264Decoder.h"

#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <new>
#include <vector>

#include <wels/codec_api.h>

namespace {

// Reads the few SPS fields that tell whether pictures can come out of display order.
class TBitReader {
 public:
  TBitReader(const uint8_t* p, size_t n) {
    // drop the emulation-prevention bytes (00 00 03)
    for (size_t i = 0; i < n; ++i) {
      if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0) continue;
      rbsp_.push_back(p[i]);
    }
  }
  bool Ok() const { return ok_; }
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= rbsp_.size() * 8) {
        ok_ = false;
        return 0;
      }
      v = (v << 1) | ((rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return v;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (Bits(1) == 0 && ok_)
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    return zeros ? (1u << zeros) - 1 + Bits(zeros) : 0;
  }
  int32_t Se() {
    const uint32_t v = Ue();
    return (v & 1) ? int32_t((v + 1) / 2) : -int32_t(v / 2);
  }

 private:
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// True when the SPS (its bytes after the NAL header) allows no reordering: Baseline profile or
// picture order count type 2, where display order is decode order.
bool SpsForbidsReordering(const uint8_t* p, size_t n) {
  TBitReader r(p, n);
  const uint32_t profile = r.Bits(8);
  r.Bits(16);  // constraint flags, level
  r.Ue();      // seq_parameter_set_id
  if (profile == 66) return r.Ok();
  static const uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh)) {
    const uint32_t chroma = r.Ue();
    if (chroma == 3) r.Bits(1);
    r.Ue();
    r.Ue();
    r.Bits(1);
    if (r.Bits(1)) {  // scaling matrices
      const int lists = chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists && r.Ok(); ++i) {
        if (!r.Bits(1)) continue;
        const int size = i < 6 ? 16 : 64;
        int last = 8, next = 8;
        for (int j = 0; j < size && r.Ok(); ++j) {
          if (next != 0) next = (last + r.Se() + 256) % 256;
          last = next == 0 ? last : next;
        }
      }
    }
  }
  r.Ue();  // log2_max_frame_num_minus4
  const uint32_t pocType = r.Ue();
  return r.Ok() && pocType == 2;
}

// Looks at every SPS in the Annex-B bytes; -1 when there is none.
int ReorderingForbidden(const uint8_t* p, size_t n) {
  int result = -1;
  for (size_t i = 0; i + 3 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const size_t start = i + 3;
    size_t end = start;
    while (end + 2 < n && !(p[end] == 0 && p[end + 1] == 0 && (p[end + 2] == 1 || p[end + 2] == 0))) ++end;
    if (end + 2 >= n) end = n;
    if ((p[start] & 0x1F) == 7 && end > start + 1) result = SpsForbidsReordering(p + start + 1, end - start - 1) ? 1 : 0;
    i = end - 1;
  }
  return result;
}

}  // namespace

struct TOpenh264Decoder::TImpl {
  ISVCDecoder* decoder = nullptr;
  bool usable = false;
  // The frame the decoder handed out and nobody has taken yet; its planes belong to the
  // decoder and stay valid until the next decode call, which is refused meanwhile.
  bool pending = false;
  unsigned char* planes[3] = {};
  int strides[2] = {};
  uint32_t pendingW = 0, pendingH = 0;
  uint64_t pendingTime = 0;
  bool inputSinceOutput = false;
  bool inOrder = false;  // the stream's SPS rules out reordering: nothing needs to wait
  uint32_t width = 0, height = 0;

  void FlushOne() {
    int remaining = 0;
    decoder->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    for (int i = 0; i < remaining && !pending; ++i) {
      unsigned char* dst[3] = {};
      SBufferInfo info;
      std::memset(&info, 0, sizeof(info));
      decoder->FlushFrame(dst, &info);
      TakeResult(dst, info);
    }
  }

  void TakeResult(unsigned char* dst[3], const SBufferInfo& info) {
    if (info.iBufferStatus != 1 || !dst[0] || !dst[1] || !dst[2]) return;
    const int w = info.UsrData.sSystemBuffer.iWidth, h = info.UsrData.sSystemBuffer.iHeight;
    if (w <= 0 || h <= 0) return;
    pending = true;
    for (int i = 0; i < 3; ++i) planes[i] = dst[i];
    strides[0] = info.UsrData.sSystemBuffer.iStride[0];
    strides[1] = info.UsrData.sSystemBuffer.iStride[1];
    pendingW = uint32_t(w);
    pendingH = uint32_t(h);
    pendingTime = info.uiOutYuvTimeStamp;
  }
};

TOpenh264Decoder::TOpenh264Decoder() : pImpl(new (std::nothrow) TImpl()) {
  if (!pImpl) return;
  if (WelsCreateDecoder(&pImpl->decoder) != 0 || !pImpl->decoder) {
    pImpl->decoder = nullptr;
    return;
  }
  int level = WELS_LOG_ERROR;  // its warnings would flood stderr
  pImpl->decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &level);
  SDecodingParam param;
  std::memset(&param, 0, sizeof(param));
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  param.eEcActiveIdc = ERROR_CON_SLICE_COPY;
  pImpl->usable = pImpl->decoder->Initialize(&param) == 0;
}

TOpenh264Decoder::~TOpenh264Decoder() {
  if (!pImpl) return;
  if (pImpl->decoder) {
    pImpl->decoder->Uninitialize();
    WelsDestroyDecoder(pImpl->decoder);
  }
  delete pImpl;
}

bool TOpenh264Decoder::CanUse() { return pImpl && pImpl->usable; }

TOpenh264DecoderInputResults TOpenh264Decoder::ProcessInput(const uint8_t* pData, uint32_t ui32Size,
                                                            uint64_t ui64Time) {
  if (!CanUse() || (!pData && ui32Size) || ui32Size > 0x7FFFFFFFu) return OPENH264_DECODER_INPUT_ERROR;
  if (pImpl->pending) return OPENH264_DECODER_INPUT_NOT_ACCEPTED;
  pImpl->inputSinceOutput = true;
  if (ui32Size == 0) return OPENH264_DECODER_INPUT_OK;
  const int forbidden = ReorderingForbidden(pData, ui32Size);
  if (forbidden >= 0) pImpl->inOrder = forbidden == 1;
  unsigned char* dst[3] = {};
  SBufferInfo info;
  std::memset(&info, 0, sizeof(info));
  info.uiInBsTimeStamp = ui64Time;
  const DECODING_STATE state = pImpl->decoder->DecodeFrameNoDelay(pData, int(ui32Size), dst, &info);
  if (state & (dsInvalidArgument | dsInitialOptExpected | dsOutOfMemory)) return OPENH264_DECODER_INPUT_ERROR;
  // Stream errors (lost references, damaged slices) are concealed or skipped: the bytes were taken.
  pImpl->TakeResult(dst, info);
  // The decoder holds each picture back in case a later one shows first; in-order streams
  // give it out at once.
  if (!pImpl->pending && pImpl->inOrder) pImpl->FlushOne();
  return OPENH264_DECODER_INPUT_OK;
}

TOpenh264DecoderOutputResults TOpenh264Decoder::ProcessOutput(uint8_t* pFrame, uint32_t ui32Capacity,
                                                              uint32_t* pui32Written, uint64_t* pui64Time) {
  if (pui32Written) *pui32Written = 0;
  if (!CanUse()) return OPENH264_DECODER_OUTPUT_ERROR;
  TImpl& d = *pImpl;
  const bool idle = !d.inputSinceOutput;
  d.inputSinceOutput = false;
  if (!d.pending) {
    if (!idle) return OPENH264_DECODER_OUTPUT_NEED_MORE_INPUT;
    // Nothing came in since the last call: hand out what waits for reordering, as many
    // flushes as the decoder says it holds and no more, so this never spins.
    d.FlushOne();
    if (!d.pending) return OPENH264_DECODER_OUTPUT_NEED_MORE_INPUT;
  }
  const uint32_t w = d.pendingW, h = d.pendingH, cw = w / 2, ch = h / 2;
  const uint64_t need = uint64_t(w) * h + 2ull * cw * ch;
  if (!pFrame || need > ui32Capacity) return OPENH264_DECODER_OUTPUT_ERROR;
  uint8_t* p = pFrame;
  for (uint32_t y = 0; y < h; ++y, p += w) std::memcpy(p, d.planes[0] + size_t(y) * d.strides[0], w);
  // YV12 order: V (the decoder's third plane) before U.
  for (int plane : {2, 1})
    for (uint32_t y = 0; y < ch; ++y, p += cw) std::memcpy(p, d.planes[plane] + size_t(y) * d.strides[1], cw);
  if (pui32Written) *pui32Written = uint32_t(need);
  if (pui64Time) *pui64Time = d.pendingTime;
  d.width = w;
  d.height = h;
  d.pending = false;
  return OPENH264_DECODER_OUTPUT_OK;
}

uint32_t TOpenh264Decoder::GetWidth() { return pImpl ? pImpl->width : 0; }
uint32_t TOpenh264Decoder::GetHeight() { return pImpl ? pImpl->height : 0; }
