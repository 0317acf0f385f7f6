// libOrvenc.so: H.264 encoding over libopenh264 behind the eight C entry points of OrvencApi.h.
// Constant quantiser (or a bitrate when one is given), I420 input, Annex-B output with start codes.
#include "outside/orvenc/OrvencApi.h"

#include <wels/codec_api.h>

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// State behind one opaque handle. The handle owns pEncoder, which FreeOpenH264Encoder destroys,
// and the two vectors, which back the pointers handed out for the last encoded picture.
struct TOrvencEncoder {
  ISVCEncoder* pEncoder = nullptr;
  TOrvencLogCallback LogCallback = nullptr;
  // Set as the last step of a successful setup. Encoding, changing the bitrate and the
  // Uninitialize call on release all depend on it.
  bool bInit = false;
  int32_t i32Width = 0;
  int32_t i32Height = 0;
  // Stays 0 when the stream runs at a constant quantiser.
  int32_t i32Bitrate = 0;
  // Output of the last picture; the frame information points into these.
  std::vector<uint8_t> Output;
  std::vector<int32_t> NalLengths;
};

// Tolerates a null handle and a null callback, so callers log without checking. The text passed on
// lives in a local string: the pointer is valid only while the callback runs.
void LogText(TOrvencEncoder* e, const std::string& text) {
  if (e == nullptr || e->LogCallback == nullptr) return;
  // The library's messages are ASCII; anything else is passed on byte by byte as Latin-1.
  std::u16string w;
  // The 7 extra characters are the "Orvenc " prefix.
  w.reserve(text.size() + 7);
  w += u"Orvenc ";
  for (unsigned char c : text) {
    if (c == '\n' || c == '\r') continue;
    w.push_back(char16_t(c));
  }
  e->LogCallback(w.c_str());
}

void TraceCallback(void* context, int /*level*/, const char* message) {
  if (message != nullptr) LogText(static_cast<TOrvencEncoder*>(context), message);
}

TOrvencEncoder* FromHandle(void* handle) { return static_cast<TOrvencEncoder*>(handle); }

}  // namespace

void* CreateOpenH264Encoder(TOrvencLogCallback logCallback) {
  auto* e = new (std::nothrow) TOrvencEncoder;
  if (e == nullptr) return nullptr;
  e->LogCallback = logCallback;
  // A null pointer counts as failure even when the return code is 0. The message goes out before
  // the delete because LogText reads the callback from e.
  if (WelsCreateSVCEncoder(&e->pEncoder) != 0 || e->pEncoder == nullptr) {
    LogText(e, "unable to create the openh264 encoder");
    delete e;
    return nullptr;
  }
  // libopenh264 prints to stderr unless its trace goes elsewhere: send warnings and errors to the log.
  WelsTraceCallback cb = &TraceCallback;
  void* ctx = e;
  int level = WELS_LOG_WARNING;
  // The context is set before the callback, so a message that arrives as soon as the callback is
  // in place already finds its encoder. SetOption takes the address of each value, hence the local
  // variables.
  e->pEncoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &ctx);
  e->pEncoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &cb);
  e->pEncoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
  return e;
}

void FreeOpenH264Encoder(void* handle) {
  TOrvencEncoder* e = FromHandle(handle);
  if (e == nullptr) return;
  if (e->pEncoder != nullptr) {
    // Uninitialize pairs with a successful InitializeExt, so an encoder that was created but never
    // set up goes straight to destruction.
    if (e->bInit) e->pEncoder->Uninitialize();
    WelsDestroySVCEncoder(e->pEncoder);
  }
  delete e;
}

bool CanUseOpenH264Encoder(void* handle) {
  TOrvencEncoder* e = FromHandle(handle);
  return e != nullptr && e->pEncoder != nullptr;
}

// Checks everything first, then fills the library's parameters, and records the new state only
// once InitializeExt has succeeded. A refusal therefore leaves bInit as it was, and after a bad
// value the caller may try again with the same handle.
bool SetupOpenH264Params(void* handle, const TOpenH264EncoderParams* params) {
  TOrvencEncoder* e = FromHandle(handle);
  if (e == nullptr || e->pEncoder == nullptr || params == nullptr) return false;
  const TOpenH264EncoderParams& p = *params;
  auto refuse = [&](const char* why) {
    LogText(e, std::string("parameters refused: ") + why);
    return false;
  };
  // One setup per handle: a different size or quantiser needs a new encoder.
  if (e->bInit) return refuse("the encoder is already set up");
  if (p.i32ColorFormat != ORVENC_COLOR_FORMAT_I420) return refuse("colour format is not I420");
  // libopenh264 silently drops the last column and row of an odd size: refuse it instead.
  if (p.i32Width < 16 || p.i32Height < 16 || p.i32Width > 4096 || p.i32Height > 4096 || (p.i32Width & 1) ||
      (p.i32Height & 1))
    return refuse("picture size");
  // Written as a negated range so that NaN is refused too: both comparisons are false for it.
  if (!(p.fFrameRate >= 1.0f && p.fFrameRate <= 1000.0f)) return refuse("frame rate");
  // Requires 0 <= min <= layer <= max <= 51. With min 20 and max 30, a layer value of 25 passes
  // and 35 is refused.
  if (p.i32MinQp < 0 || p.i32MaxQp > 51 || p.i32MinQp > p.i32MaxQp || p.i32LayerQp < p.i32MinQp ||
      p.i32LayerQp > p.i32MaxQp)
    return refuse("quantiser");
  if (p.i32TargetBitrate < 0) return refuse("bitrate");

  SEncParamExt x;
  std::memset(&x, 0, sizeof x);
  // The library's defaults come first; the assignments below override them, so this call has to
  // stay ahead of them.
  e->pEncoder->GetDefaultParams(&x);
  x.iUsageType = (p.i32UsageType == 1) ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  x.iPicWidth = p.i32Width;
  x.iPicHeight = p.i32Height;
  x.fMaxFrameRate = p.fFrameRate;
  x.iTemporalLayerNum = 1;
  x.iSpatialLayerNum = 1;
  // Zero and negative periods both become 0; the test comes before the cast, which would turn -1
  // into a huge unsigned period.
  x.uiIntraPeriod = p.i32IntraPeriod > 0 ? uint32_t(p.i32IntraPeriod) : 0;
  x.eSpsPpsIdStrategy = CONSTANT_ID;
  x.bPrefixNalAddingCtrl = false;
  x.bEnableFrameSkip = false;
  x.iMinQp = p.i32MinQp;
  x.iMaxQp = p.i32MaxQp;
  // Clamped to 1..4 while still signed, then narrowed: -1 and 0 give 1, 3 stays 3, 16 gives 4.
  x.iMultipleThreadIdc = uint16_t(p.i32ThreadCount < 1 ? 1 : (p.i32ThreadCount > 4 ? 4 : p.i32ThreadCount));
  x.bEnableDenoise = false;
  x.bEnableBackgroundDetection = false;
  x.bEnableAdaptiveQuant = false;
  x.bEnableSceneChangeDetect = false;
  // A positive target selects rate control. Zero turns it off, and the layer's iDLayerQp then sets
  // the quantiser.
  if (p.i32TargetBitrate > 0) {
    x.iRCMode = RC_BITRATE_MODE;
    x.iTargetBitrate = p.i32TargetBitrate;
    x.iMaxBitrate = p.i32MaxBitrate > 0 ? p.i32MaxBitrate : UNSPECIFIED_BIT_RATE;
  } else {
    x.iRCMode = RC_OFF_MODE;
    x.iTargetBitrate = 0;
    x.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  }
  SSpatialLayerConfig& l = x.sSpatialLayers[0];
  l.iVideoWidth = p.i32Width;
  l.iVideoHeight = p.i32Height;
  l.fFrameRate = p.fFrameRate;
  // With a single spatial layer, the layer's rates equal those of the whole stream.
  l.iSpatialBitrate = x.iTargetBitrate;
  l.iMaxSpatialBitrate = x.iMaxBitrate;
  l.uiProfileIdc = PRO_BASELINE;
  l.iDLayerQp = p.i32LayerQp;
  // The library's threads share a picture by slices, so there is one slice per thread: 4 threads
  // give 4 slices, 1 thread gives a single slice.
  l.sSliceArgument.uiSliceMode = x.iMultipleThreadIdc > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  l.sSliceArgument.uiSliceNum = x.iMultipleThreadIdc > 1 ? x.iMultipleThreadIdc : 1;
  // The pictures come from a BT.601 limited-range conversion: say so in the stream.
  l.bVideoSignalTypePresent = true;
  l.uiVideoFormat = 5;
  l.bFullRange = false;
  l.bColorDescriptionPresent = true;
  l.uiColorPrimaries = CP_SMPTE170M;
  l.uiTransferCharacteristics = TRC_SMPTE170M;
  l.uiColorMatrix = CM_SMPTE170M;

  if (e->pEncoder->InitializeExt(&x) != 0) return refuse("InitializeExt failed");
  int format = videoFormatI420;
  e->pEncoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  e->i32Width = p.i32Width;
  e->i32Height = p.i32Height;
  e->i32Bitrate = x.iTargetBitrate;
  e->bInit = true;
  return true;
}

// Returns 0 on success, -1 for a null argument or handle, -2 before setup, -3 for a picture that
// does not match the setup, and otherwise the library's own code.
int32_t EncodeOpenH264Frame(void* handle, const TOpenH264SourcePicture* picture, TOpenH264FrameInfo* info) {
  TOrvencEncoder* e = FromHandle(handle);
  if (e == nullptr || e->pEncoder == nullptr || picture == nullptr || info == nullptr) return -1;
  if (!e->bInit) return -2;
  // The size must equal the one given at setup. At width 640 the strides must be at least 640 for
  // the first plane and 320 for the other two.
  if (picture->i32ColorFormat != ORVENC_COLOR_FORMAT_I420 || picture->i32Width != e->i32Width ||
      picture->i32Height != e->i32Height || picture->apData[0] == nullptr || picture->apData[1] == nullptr ||
      picture->apData[2] == nullptr || picture->ai32Stride[0] < picture->i32Width ||
      picture->ai32Stride[1] < (picture->i32Width + 1) / 2 || picture->ai32Stride[2] < (picture->i32Width + 1) / 2)
    return -3;

  SSourcePicture src;
  std::memset(&src, 0, sizeof src);
  src.iColorFormat = videoFormatI420;
  for (int i = 0; i < 3; ++i) {
    src.iStride[i] = picture->ai32Stride[i];
    // Only the pointers are copied here, so the caller's planes must stay valid during the call.
    src.pData[i] = picture->apData[i];
  }
  src.iPicWidth = picture->i32Width;
  src.iPicHeight = picture->i32Height;
  src.uiTimeStamp = picture->i64TimeStampMs;

  SFrameBSInfo bs;
  std::memset(&bs, 0, sizeof bs);
  int rc = e->pEncoder->EncodeFrame(&src, &bs);
  // On failure info is not written, and the vectors still hold the previous picture, so pointers
  // from the last success remain good.
  if (rc != 0) return rc;

  // All layers become one: the caller sees at most four, and one buffer keeps them valid.
  e->Output.clear();
  // From here on, the pointers returned for the previous picture are no longer valid.
  e->NalLengths.clear();
  for (int i = 0; i < bs.iLayerNum && i < MAX_LAYER_NUM_OF_FRAME; ++i) {
    const SLayerBSInfo& layer = bs.sLayerInfo[i];
    // The layer's size is the sum of its NAL lengths, which lie back to back in pBsBuf: lengths
    // 12, 8 and 900 append 920 bytes.
    size_t bytes = 0;
    for (int n = 0; n < layer.iNalCount; ++n) {
      e->NalLengths.push_back(layer.pNalLengthInByte[n]);
      bytes += size_t(layer.pNalLengthInByte[n]);
    }
    e->Output.insert(e->Output.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  std::memset(info, 0, sizeof *info);
  info->i32FrameType = bs.eFrameType;
  info->i32FrameSize = int32_t(e->Output.size());
  info->i64TimeStampMs = bs.uiTimeStamp;
  // The pointers are taken only after both vectors have stopped growing, since an insert may move
  // their storage. They last until the next successful encode or the release of the handle. With
  // no NAL units the layer count stays 0 and the layer's pointers stay null.
  if (!e->NalLengths.empty()) {
    info->i32LayerCount = 1;
    TOpenH264LayerInfo& out = info->aLayers[0];
    out.i32FrameType = bs.eFrameType;
    out.i32NalCount = int32_t(e->NalLengths.size());
    out.pNalLengthInByte = e->NalLengths.data();
    out.pBsBuf = e->Output.data();
  }
  return 0;
}

bool OpenH264WasInit(void* handle) {
  TOrvencEncoder* e = FromHandle(handle);
  return e != nullptr && e->bInit;
}

bool OpenH264SetBitrate(void* handle, int32_t bitrate) {
  TOrvencEncoder* e = FromHandle(handle);
  // bInit implies a live pEncoder, so that pointer needs no test of its own. Zero is refused: this
  // call cannot be used to switch rate control off.
  if (e == nullptr || !e->bInit || bitrate <= 0) return false;
  SBitrateInfo info;
  info.iLayer = SPATIAL_LAYER_ALL;
  info.iBitrate = bitrate;
  // The stored value changes only after the library accepts the new one, so OpenH264GetBitrate
  // does not report a refused rate.
  if (e->pEncoder->SetOption(ENCODER_OPTION_BITRATE, &info) != 0) return false;
  e->i32Bitrate = bitrate;
  return true;
}

int32_t OpenH264GetBitrate(void* handle) {
  TOrvencEncoder* e = FromHandle(handle);
  return e == nullptr ? 0 : e->i32Bitrate;
}
