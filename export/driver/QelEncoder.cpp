/*
 * Draws a movie with a renderer on a window of its own and feeds its pictures and PCM sound,
 * merged by time, to an H.264 or GIF encoder. RecodeAndSaveAs runs Export under the player's lock
 * and completes the file of a single export. With bContinue it keeps the encoder, both time
 * offsets and the last picture, so that the next call appends its movie, after a transition if one
 * is given; FinishMultiExport then completes the file. SetEncoderOptions has to come before the
 * call that creates the encoder, which reads its values. Once a part of a series fails, bFailed
 * makes the following parts refuse.
 */
#include "export/driver/QelEncoder.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/QelPlayerBase.h"
#include "engine/audio/QelAudioCache.h"
#include "engine/playback/QelVideoCache.h"
#include "engine/render/VideoRenderer.h"
#include "export/driver/ExportPaths.h"
#include "export/driver/WindowForExport.h"
#include "export/encoders/QelGifEncoder.h"
#include "export/encoders/QelOpenh264Encoder.h"
#include "export/wav/VeyAudioConverter.h"
#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"
#include "foundation/pixels/VeyAlignedBitmap32.h"
#include "platform/win32/Win32Api.h"

namespace {

const char* const kFn = "TQelEncoder::RecodeAndSaveAs";
constexpr uint64_t kNoTime = UINT64_MAX;
// The caches fill before the loop starts, for at most this long each.
constexpr ULONGLONG kFillWaitMs = 5000;
// A cache that gives nothing new for this long, without reaching its end, is taken as stalled.
constexpr ULONGLONG kStallMs = 10000;
// Sample frames of one AAC frame: the unit of the silence a transition writes.
constexpr uint32_t kSilenceFrames = 1024;

using TClock = std::chrono::steady_clock;
double Since(TClock::time_point t0) { return std::chrono::duration<double>(TClock::now() - t0).count(); }

// Turns track units into whole milliseconds, rounding down: 3003 at 90000 a second gives 33. The
// product is taken in 128 bits because time * 1000 may not fit in 64, and a scale of 0 gives 0
// instead of a division by zero.
uint64_t TrackMs(uint64_t time, uint32_t scale) {
  return scale == 0 ? 0 : uint64_t((unsigned __int128)time * 1000u / scale);
}

// Interleaved 16-bit PCM: two channels at 44100 Hz make blocks of 4 bytes and 176400 bytes a
// second.
WAVEFORMATEX PcmFormat(uint32_t channels, uint32_t frequency) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = WORD(channels);
  f.nSamplesPerSec = frequency;
  f.wBitsPerSample = 16;
  f.nBlockAlign = WORD(channels * 2);
  f.nAvgBytesPerSec = frequency * channels * 2;
  return f;
}

// Deletes the export renderer on every way out of a call, exceptions included.
class TRendererRelease {
 public:
  explicit TRendererRelease(TVideoRenderer*& renderer) : pRenderer(renderer) {}
  ~TRendererRelease() {
    delete pRenderer;
    pRenderer = nullptr;
  }
  TRendererRelease(const TRendererRelease&) = delete;
  TRendererRelease& operator=(const TRendererRelease&) = delete;

 private:
  // A reference, so the guard can stand before the renderer is created and still deletes whatever
  // the member holds at the end.
  TVideoRenderer*& pRenderer;
};

}  // namespace

TQelEncoder::TQelEncoder() {
  LogInfo("%s", "TQelEncoder::TQelEncoder");
  LogInfo("%s exit", "TQelEncoder::TQelEncoder");
}

TQelEncoder::~TQelEncoder() {
  delete pAlignedLastFrame;
  pAlignedLastFrame = nullptr;
  DeleteEncoder();
}

// Does not call Finish, so a caller that wants the file completed does that first. bEncoderReady
// has to fall together with the pointer, because Export takes an encoder without it for one that
// failed to start.
void TQelEncoder::DeleteEncoder() {
  delete pQelVideoEncoder;
  pQelVideoEncoder = nullptr;
  bEncoderReady = false;
}

// Only stores the values. Export checks the frame rate, and the quality for MP4, when it is about
// to create an encoder; an encoder already running in a series keeps the settings it was started
// with.
void TQelEncoder::SetEncoderOptions(TQelEncoderFormats eFormat, const char16_t* pName, int iAdapter, int iFps,
                                    int iQualityIn, int iAudioKbps, bool bLoopedIn) {
  LogInfo("%s format %d, fps %d, quality %d", "TQelEncoder::SetEncoderOptions", int(eFormat), iFps, iQualityIn);
  eEncoderFormat = eFormat;
  sMSMFEncoderName = pName != nullptr ? pName : u"";
  iNVEncoderAdapterId = iAdapter;
  iFPS = iFps;
  iQuality = iQualityIn;
  i32AudioBitrateKbps = iAudioKbps;
  bLooped = bLoopedIn;
}

// The renderer gets this function with the encoder as its context, and the call goes on to the
// player together with the export's own renderer. RecodeAndSaveAs sets pExportPlayer for the
// length of one call; outside it the answer is false.
bool TQelEncoder::ExportDrawObjectsCallback(uint32_t ui32FrameIndex, void* pContext, bool bWindowPass) {
  TQelEncoder* self = static_cast<TQelEncoder*>(pContext);
  if (self == nullptr || self->pExportPlayer == nullptr) return false;
  return self->pExportPlayer->RendererDrawObjectsCallback(ui32FrameIndex, self->pExportRenderer, bWindowPass);
}

// Creates and starts the encoder that writes the whole output file. If it is not enabled or Init
// fails, the pointer stays set while bEncoderReady stays false: later parts of a series are then
// refused, and RecodeAndSaveAs or FinishMultiExport deletes the object.
bool TQelEncoder::CreateEncoder(TQelPlayerBase* p, const std::u16string& path, uint32_t width, uint32_t height) {
  LogInfo("%s pQelVideoEncoder doesn't exist -> create it", kFn);
  if (eEncoderFormat == TQelEncoderFormats::MP4Openh264) {
    pQelVideoEncoder = new TQelOpenh264Encoder();
  } else if (eEncoderFormat == TQelEncoderFormats::GIF) {
    pQelVideoEncoder = new TQelGifEncoder();
  } else {
    LogError("%s unknown encoder format %d.", kFn, int(eEncoderFormat));
    return false;
  }
  if (!pQelVideoEncoder->bEnabled) {
    LogError("%s unable to use video encoder encoder.", kFn);
    return false;
  }
  // The movie that starts the file decides whether it has a sound track, and in which format.
  // Movies added later are converted to that format, or lose their sound if there is no track.
  const bool bAudio = p->i32AudioTrackId != -1 && !p->AudioFrames.empty();
  const uint32_t channels = p->ui8AudioChannels, frequency = p->ui32AudioSamplingFrequency;
  // The factor is 1024, so a setting of 128 is passed on as 131072.
  const uint32_t audioBitrate = uint32_t(i32AudioBitrateKbps) * 1024u;
  LogInfoW(u"%ls try to init video encoder '%ls', video %d, width %d, height %d, fps %d, bitratqualitymode %d, "
           u"bitrate %d, quality %d, audio %d, size %d, channels %d, freq %d, bitrate %d",
           u"TQelEncoder::RecodeAndSaveAs", path.c_str(), 1, int(width), int(height), iFPS, 1, 0, iQuality,
           int(bAudio), 16, int(channels), int(frequency), int(audioBitrate));
  TQelEncoderParams params;
  params.wsFileName = path;
  params.ui32Width = width;
  params.ui32Height = height;
  params.ui32FPS = uint32_t(iFPS);
  params.ui32Quality = uint32_t(iQuality);
  params.bAudio = bAudio;
  params.ui32AudioSampleSize = 16;
  params.ui32AudioChannels = channels;
  params.ui32AudioFrequency = frequency;
  params.ui32AudioBitrate = audioBitrate;
  params.bLooped = bLooped;
  params.ui64VideoDurationMs = p->CalculateVideoTrackDurationMs();
  if (!pQelVideoEncoder->Init(params)) {
    LogError("%s unable to init video encoder encoder.", kFn);
    return false;
  }
  // Recorded only after Init succeeds. Later movies of a series are tested against this path,
  // sound format and size instead of the arguments of their own call.
  strDestination = path;
  bEncoderReady = true;
  bEncoderAudio = bAudio;
  ui32EncoderChannels = bAudio ? channels : 0;
  ui32EncoderFrequency = bAudio ? frequency : 0;
  ui32EncodedWidth = width;
  ui32EncodedHeight = height;
  return true;
}

bool TQelEncoder::AddPicture(TQelBaseEncoder* pEncoder, uint64_t timeMs, const TVeyAlignedBitmap32* pic, bool bFlip) {
  // Rows are stored bottom-up: an encoder that takes fewer rows than the picture has (an odd height
  // encoded one row shorter) starts that many rows in, so the bottom row is the one dropped.
  const uint32_t skipRows = pic->ui32Height > ui32EncodedHeight ? pic->ui32Height - ui32EncodedHeight : 0;
  // A picture of 101 rows encoded as 100 starts one stride in and passes 100 rows. The stride
  // remains that of the picture, even where the encoded width is one column less.
  const uint8_t* pixels = pic->pPixels + size_t(skipRows) * pic->ui32Stride;
  const uint32_t rows = pic->ui32Height - skipRows;
  const TClock::time_point t0 = TClock::now();
  const bool ok = pEncoder->AddVideoFrame(timeMs, pixels, pic->ui32Stride * rows, pic->ui32Stride, rows, bFlip);
  Times.dEncode += Since(t0);
  ++Times.ui64Pictures;
  if (!ok) LogError("%s the encoder refused the picture at %I64d ms", kFn, int64_t(timeMs));
  return ok;
}

// Takes any PCM block, not just silence: Export sends the movie's own sound through here too,
// decoded or converted, so that all of it is timed and counted in one place.
bool TQelEncoder::AddSilence(TQelBaseEncoder* pEncoder, uint64_t timeMs, const uint8_t* pBlock, uint32_t size) {
  const TClock::time_point t0 = TClock::now();
  const bool ok = pEncoder->AddAudioData(timeMs, pBlock, size);
  Times.dEncode += Since(t0);
  ++Times.ui64AudioBlocks;
  if (!ok) LogError("%s the encoder refused the sound at %I64d ms", kFn, int64_t(timeMs));
  return ok;
}

// Writes the transition at the offsets v and a and moves both past it. No transition, or no
// earlier picture to start from, is a success with nothing written, so the movies simply follow
// each other.
bool TQelEncoder::CreateAndWriteTransition(double dFPS, TQelBaseEncoder* pEncoder, const TVeyAlignedBitmap32* pLast,
                                           const TVeyAlignedBitmap32* pFirst, const TMergeMoviesTransition* t,
                                           uint64_t& v, uint64_t& a, uint32_t blockSize, uint32_t bytesPerSecond,
                                           bool bFlip) {
  static const char* fn = "TQelEncoder::CreateAndWriteTransition";
  if (t == nullptr || pLast == nullptr) return true;
  LogInfo("%s fade type %d, flen %I64d, plen %I64d", fn, int(t->TransitionType), int64_t(t->ui64FadeLengthMs),
          int64_t(t->ui64FadePauseMs));
  switch (t->TransitionType) {
    case TMergeMoviesTransitionType::None:
      LogInfo("%s transition is None", fn);
      return true;
    case TMergeMoviesTransitionType::CrossFade:
      return CreateAndWriteCrossFadeTransition(dFPS, pEncoder, t->ui64FadeLengthMs, pLast, pFirst, v, a, blockSize,
                                               bytesPerSecond, bFlip);
    case TMergeMoviesTransitionType::FadeToBlack:
    case TMergeMoviesTransitionType::FadeToWhite: {
      // Three passes share one solid picture: the last picture fades to it, it is held, then it
      // fades to the new movie's first picture. The default lengths at 25 frames a second give 50,
      // 25 and 50 pictures, 5000 ms together. A pass that fails stops the ones after it.
      std::unique_ptr<TVeyAlignedBitmap32> solid(pLast->CreateSameSize());
      if (!solid->IsAllocated()) {
        LogError("%s unable to allocate the solid picture", fn);
        return false;
      }
      const uint8_t fill = t->TransitionType == TMergeMoviesTransitionType::FadeToBlack ? 0x00 : 0xFF;
      std::memset(solid->pPixels, fill, size_t(solid->ui32Stride) * solid->ui32Height);
      return CreateAndWriteCrossFadeTransition(dFPS, pEncoder, t->ui64FadeLengthMs, pLast, solid.get(), v, a,
                                               blockSize, bytesPerSecond, bFlip) &&
             CreateAndWriteCrossFadeTransition(dFPS, pEncoder, t->ui64FadePauseMs, solid.get(), nullptr, v, a,
                                               blockSize, bytesPerSecond, bFlip) &&
             CreateAndWriteCrossFadeTransition(dFPS, pEncoder, t->ui64FadeLengthMs, solid.get(), pFirst, v, a,
                                               blockSize, bytesPerSecond, bFlip);
    }
  }
  // Reached only by a type value outside the enum; nothing is written and the export goes on.
  return true;
}

// Writes lengthMs of pictures from v on, with silence beside them from a on. A null pTo means that
// pFrom is held unchanged, which is how the pause on a solid colour is made.
bool TQelEncoder::CreateAndWriteCrossFadeTransition(double dFPS, TQelBaseEncoder* pEncoder, uint64_t lengthMs,
                                                    const TVeyAlignedBitmap32* pFrom, const TVeyAlignedBitmap32* pTo,
                                                    uint64_t& v, uint64_t& a, uint32_t blockSize,
                                                    uint32_t bytesPerSecond, bool bFlip) {
  static const char* fn = "TQelEncoder::CreateAndWriteCrossFadeTransition";
  // The negated test also refuses a NaN rate, which a plain dFPS < 1 would let through.
  if (pFrom == nullptr || !(dFPS >= 1)) return false;
  // No silence beside a movie without sound: the encoder has no format to make it in.
  const bool bSilence = blockSize != 0 && bytesPerSecond != 0;
  std::vector<uint8_t> silence(bSilence ? blockSize : 0, 0);
  const uint64_t vStart = v, aStart = a;
  std::unique_ptr<TVeyAlignedBitmap32> blend;
  if (pTo != nullptr) {
    blend.reset(pFrom->CreateSameSize());
    if (!blend->IsAllocated()) {
      LogError("%s unable to allocate the blend picture", fn);
      return false;
    }
  }
  // Part of a picture at the end is dropped: 1010 ms at 25 frames a second is 25.25, so 25
  // pictures. A length below one picture gives 0, and v and a stay where they are.
  const uint64_t n = uint64_t(double(lengthMs) / (1000.0 / dFPS));
  if (n == 0) {
    LogInfo("%s the number of video frames is 0", fn);
    return true;
  }
  LogInfo("%s the number of frames is %I64d", fn, int64_t(n));
  uint64_t k = 0;
  bool ok = true;
  for (uint64_t i = 0; i < n && ok; ++i) {
    if (blend) {
      // Dividing by n + 1 keeps d off both 0 and 1, so each picture written is a real mixture:
      // with n = 4 it is 0.2, 0.4, 0.6 and 0.8. The unmixed pictures already stand on either side
      // of the fade.
      const double d = (1.0 / double(n + 1)) * double(i + 1);
      blend->InterpolatePixelsUsingAlpha(pFrom, pTo, d, 1.0 - d);
    }
    // The sound catches up with the picture's time before that picture goes in, which keeps the
    // two streams close together in the file.
    while (bSilence && ok && a < v) {
      ok = AddSilence(pEncoder, a, silence.data(), blockSize);
      ++k;
      // Worked out from the block count each time, so rounding doesn't pile up. Blocks of 4096
      // bytes at 176400 bytes a second move a on by 23, 46, 69, 92 and 116 ms, where adding a
      // rounded 23 would reach only 115.
      a = aStart + uint64_t((unsigned __int128)k * blockSize * 1000u / bytesPerSecond);
    }
    if (ok) ok = AddPicture(pEncoder, v, blend ? blend.get() : pFrom, bFlip);
    // Counted from vStart for the same reason: at 30 frames a second the steps are 33, 66 and 100
    // ms, not 99.
    v = vStart + uint64_t(double(i + 1) * 1000.0 / dFPS);
  }
  // The silence was filled only up to the start of the last picture, so a may end below v. A
  // following pass makes that up, and after the last one Export raises the audio offset.
  return ok;
}

// Ends a series of bContinue calls. Finish is called even after a failed part, and the encoder and
// last picture are freed either way. True needs a started encoder, no failed part and a successful
// Finish, so a call without an encoder returns false.
bool TQelEncoder::FinishMultiExport() {
  static const char* fn = "TQelEncoder::FinishMultiExport";
  // Has to be read before DeleteEncoder below clears bEncoderReady.
  bool ok = bEncoderReady && !bFailed;
  if (pQelVideoEncoder != nullptr && !pQelVideoEncoder->Finish()) ok = false;
  delete pAlignedLastFrame;
  pAlignedLastFrame = nullptr;
  DeleteEncoder();
  LogInfo("%s exit with %d", fn, int(ok));
  return ok;
}

// Wraps Export with the work that depends on how it ends. A single export starts from zero offsets
// and finishes its file here; a continued one leaves the encoder open. False from Export or an
// exception marks a series as failed, and the exception still reaches the caller after the
// clean-up.
bool TQelEncoder::RecodeAndSaveAs(TQelPlayerBase* pPlayer, const char16_t* pPath, uint32_t ui32Width,
                                  uint32_t ui32Height, TProgressCallback Callback, void* pUserData, bool bContinue,
                                  const TMergeMoviesTransition* pTransition, uint64_t* pFirstVideoTimeMs) {
  LogInfo("%s", kFn);
  if (!bContinue) {
    LogInfo("%s reset time offset fro non multi export", kFn);
    ui64AudioOffsetMs = 0;
    ui64VideoOffsetMs = 0;
    // A single export always starts its own file.
    delete pAlignedLastFrame;
    pAlignedLastFrame = nullptr;
    DeleteEncoder();
  }
  // UINT64_MAX stands for no picture yet. Export replaces it once, with the output time of this
  // movie's first picture, so the caller still finds it there if the export ends earlier.
  if (pFirstVideoTimeMs != nullptr) *pFirstVideoTimeMs = kNoTime;
  if (pPlayer == nullptr) {
    LogError("%s no player", kFn);
    // A missing movie fails the whole series; otherwise FinishMultiExport could report success for
    // a file that lacks it.
    if (bContinue) bFailed = true;
    return false;
  }
  Times = TQelExportTimes{};
  bool ok = false;
  try {
    // Nothing may change the maps while the private caches read them.
    EnterCriticalSection(&pPlayer->csPlayerLock);
    TCriticalSectionLock lock(&pPlayer->csPlayerLock);
    pExportPlayer = pPlayer;
    ui32OutputWidth = ui32Width;
    ui32OutputHeight = ui32Height;
    ProgressCallback = Callback;
    pProgressUserData = pUserData;
    ok = Export(pPlayer, pPath, ui32Width, ui32Height, bContinue, pTransition, pFirstVideoTimeMs);
  } catch (...) {
    pExportPlayer = nullptr;
    if (bContinue) {
      bFailed = true;
    } else {
      // After an exception the encoder of a single export is deleted without Finish, while a
      // series keeps its encoder for FinishMultiExport.
      DeleteEncoder();
    }
    LogInfo("%s exit with %d", kFn, 0);
    throw;
  }
  pExportPlayer = nullptr;
  if (!bContinue) {
    // Finishing completes the file: a file that could not be completed is no export.
    if (pQelVideoEncoder != nullptr && !pQelVideoEncoder->Finish()) ok = false;
    DeleteEncoder();
  } else if (!ok) {
    bFailed = true;
  }
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}

// Works in three stages: refusals, set-up, then a loop that merges the picture and sound caches by
// output time. The checks, the window, the renderer and a trial scaling come before CreateEncoder,
// so that a failure in any of them leaves an existing destination file as it was.
bool TQelEncoder::Export(TQelPlayerBase* p, const char16_t* pPath, uint32_t w, uint32_t h, bool bContinue,
                         const TMergeMoviesTransition* pTransition, uint64_t* pFirstVideoTimeMs) {
  // ---- what is refused before anything is created
  if (bContinue && bFailed) {
    LogError("%s an earlier part of this multi-movie export failed", kFn);
    return false;
  }
  if (!p->IsOpened() || p->i32VideoTrackId == -1 || p->ui32VisibleFramesNumber == 0 ||
      p->DecodedFrameFormat.biSizeImage == 0 || p->ui16Width == 0 || p->ui16Height == 0) {
    LogError("%s the movie has no pictures to export", kFn);
    return false;
  }
  if (w == 0 || h == 0 || w > 65535 || h > 65535) {
    LogError("%s invalid size %u x %u", kFn, w, h);
    return false;
  }
  // An encoder that is already there means this movie is appended, so the path, format, frame rate
  // and quality of the call are not checked again.
  const bool bNewEncoder = pQelVideoEncoder == nullptr;
  if (!bNewEncoder && !bEncoderReady) {
    LogError("%s the encoder of this export could not be started", kFn);
    return false;
  }
  bool bMP4 = false;
  std::u16string destination;
  if (bNewEncoder) {
    if (eEncoderFormat != TQelEncoderFormats::MP4Openh264 && eEncoderFormat != TQelEncoderFormats::GIF) {
      LogError("%s unknown encoder format %d.", kFn, int(eEncoderFormat));
      return false;
    }
    if (iFPS < 1 || iFPS > 1000) {
      LogError("%s invalid frame rate %d", kFn, iFPS);
      return false;
    }
    if (eEncoderFormat == TQelEncoderFormats::MP4Openh264 && (iQuality < 0 || iQuality > 9)) {
      LogError("%s invalid quality %d", kFn, iQuality);
      return false;
    }
    std::string utf8;
    if (!CheckExportDestination(kFn, pPath, utf8)) return false;
    destination = pPath;
    bMP4 = eEncoderFormat == TQelEncoderFormats::MP4Openh264;
  } else {
    destination = strDestination;
    bMP4 = dynamic_cast<TQelOpenh264Encoder*>(pQelVideoEncoder) != nullptr;
  }
  // Writing over the movie while the caches still read it would destroy the source. In a series,
  // each later movie is tested against the file already being written.
  if (IsSameExistingFile(destination, p->strMoviePath)) {
    LogError("%s the destination is the file of the movie exported", kFn);
    return false;
  }
  // The H.264 library takes even sizes only; screen recordings often have odd ones. A movie exported
  // at its own odd size loses its last column or row; any other odd size is the caller's error.
  uint32_t encW = w, encH = h;
  if (!bNewEncoder) {
    encW = ui32EncodedWidth;
    encH = ui32EncodedHeight;
    // A later movie may be one pixel larger than the encoded size in either direction, to allow
    // for an odd size cut to even. With 100 x 100 encoded, 101 x 100 passes, but 102 x 100 and 99
    // x 100 are refused.
    if (encW > w || encH > h || w - encW > 1 || h - encH > 1) {
      LogError("%s the size %u x %u is not the size %u x %u of this export", kFn, w, h, encW, encH);
      return false;
    }
  } else if (bMP4 && ((w | h) & 1)) {
    if (w != p->ui16Width || h != p->ui16Height) {
      LogError("%s odd size %u x %u", kFn, w, h);
      return false;
    }
    // Clearing the lowest bit turns 1367 x 769 into 1366 x 768. Only the encoder gets the even
    // size; the window, renderer and output picture keep w and h.
    encW = w & ~1u;
    encH = h & ~1u;
    LogInfo("%s the odd movie size %u x %u is encoded as %u x %u", kFn, w, h, encW, encH);
  }

  // ---- set-up
  const TVideoRenderers kind = p->eVideoRenderer == TVideoRenderer_D3D9_WPF ? TVideoRenderer_D3D9 : p->eVideoRenderer;
  auto window = std::make_unique<TWindowForExport>();
  window->i32RequestedX = 0;
  window->i32RequestedY = 0;
  window->i32RequestedWidth = int32_t(w);
  window->i32RequestedHeight = int32_t(h);
  if (window->CreateHandle() == nullptr) {
    LogError("%s unable to create a window.", kFn);
    return false;
  }
  // Declared after the window, so it is destroyed first and the renderer goes while its window
  // still exists.
  TRendererRelease rendererRelease(pExportRenderer);
  // The height in a bitmap header is negative for top-down rows, so the sizes are taken without
  // their sign.
  const uint32_t frameW = uint32_t(std::abs(p->DecodedFrameFormat.biWidth));
  const uint32_t frameH = uint32_t(std::abs(p->DecodedFrameFormat.biHeight));
  pExportRenderer = CreateVideoRenderer(kind, window->hWnd, 0, 0, w, h, frameW, frameH, p->ui16Width, p->ui16Height,
                                        &TQelEncoder::ExportDrawObjectsCallback, this);
  if (pExportRenderer == nullptr || !pExportRenderer->IsInitialized()) {
    LogError("%s unable to create the export renderer %d.", kFn, int(kind));
    return false;
  }
  // The movie keeps its aspect ratio, centred on black.
  std::unique_ptr<TVeyAlignedBitmap32> letterbox;
  const bool bScaled = p->ui16Width != w || p->ui16Height != h;
  if (bScaled) {
    // The smaller ratio fits both ways: 1920 x 1080 into 960 x 720 takes 0.5 and gives 960 x 540.
    // The clamps keep a very flat or narrow movie at least one pixel thick and stop rounding from
    // passing the target size.
    const double s = std::min(double(h) / p->ui16Height, double(w) / p->ui16Width);
    const uint32_t lw = std::max<uint32_t>(1, uint32_t(s * p->ui16Width));
    const uint32_t lh = std::max<uint32_t>(1, uint32_t(p->ui16Height * s));
    letterbox = std::make_unique<TVeyAlignedBitmap32>(64, std::min(lw, w), std::min(lh, h));
    if (!letterbox->IsAllocated()) {
      LogError("%s unable to allocate the letterbox picture", kFn);
      return false;
    }
    // A renderer that cannot scale throws here, before the encoder replaces the destination.
    pExportRenderer->GetScaledPreparedFrame(letterbox->pPixels, letterbox->ui32Stride, letterbox->ui32Width,
                                            letterbox->ui32Height);
  }
  if (bNewEncoder) {
    if (!CreateEncoder(p, destination, encW, encH)) return false;
  } else {
    LogInfo("%s pQelVideoEncoder exits", kFn);
  }
  TQelBaseEncoder* enc = pQelVideoEncoder;
  // True for GIF alone, and handed to every picture of this call, those of a transition included.
  const bool bFlip = dynamic_cast<TQelGifEncoder*>(enc) != nullptr;

  // The whole edited movie, whatever end of play is set.
  auto video = std::make_unique<TQelVideoCache>(p, UINT64_MAX, 0, true);
  {
    // Running out of time here is no error: the main loop does its own waiting and decides when a
    // cache has stalled.
    const ULONGLONG t0 = GetTickCount64();
    while (GetTickCount64() - t0 < kFillWaitMs) {
      if (video->FramesHeld() == QEL_VIDEO_CACHE_SIZE - 1 || video->IsEndOfFile()) {
        LogInfo("%s the video cache is full or end of file", kFn);
        break;
      }
      std::this_thread::yield();
    }
  }

  std::unique_ptr<TVeyAlignedBitmap32> output = std::make_unique<TVeyAlignedBitmap32>(64, w, h);
  if (!output->IsAllocated()) {
    LogError("%s unable to allocate the output picture", kFn);
    return false;
  }
  // Black from the start: the borders of a letterboxed movie, and nothing uninitialised ever
  // reaches a transition.
  std::memset(output->pPixels, 0, size_t(output->ui32Stride) * output->ui32Height);
  std::vector<uint8_t> frame(p->DecodedFrameFormat.biSizeImage);

  const bool bMovieAudio = p->i32AudioTrackId != -1 && !p->AudioFrames.empty();
  if (bMovieAudio && !bEncoderAudio)
    LogError("%s the export has no sound track (its first movie had none): this movie's sound is left out", kFn);
  std::unique_ptr<TQelAudioCache> audio;
  std::unique_ptr<TMFAudioConverterPCM> converter;
  uint32_t pcmSize = 0;
  std::vector<uint8_t> pcm, converted;
  if (bMovieAudio && bEncoderAudio) {
    audio = std::make_unique<TQelAudioCache>(p, 0, false, true);
    pcmSize = audio->GetFrameSize();
    pcm.resize(pcmSize);
    // The converter is needed only where this movie's sound differs from the format the file was
    // started with; otherwise the blocks go to the encoder as they are.
    if (p->ui8AudioChannels != ui32EncoderChannels || p->ui32AudioSamplingFrequency != ui32EncoderFrequency) {
      const WAVEFORMATEX in = PcmFormat(p->ui8AudioChannels, p->ui32AudioSamplingFrequency);
      const WAVEFORMATEX out = PcmFormat(ui32EncoderChannels, ui32EncoderFrequency);
      LogInfo("%s the sound is converted from %d channels at %d Hz to %d channels at %d Hz", kFn,
              int(p->ui8AudioChannels), int(p->ui32AudioSamplingFrequency), int(ui32EncoderChannels),
              int(ui32EncoderFrequency));
      converter = std::make_unique<TMFAudioConverterPCM>(&in, &out);
      if (!converter->bUsable) {
        LogError("%s unable to convert the sound", kFn);
        return false;
      }
      // Room for one block's conversion and what the converter held back.
      converted.resize(size_t(converter->CalcOutputSize(pcmSize)) * 2 + 65536);
    }
  }
  // A frame size of 0 counts as no sound, and the loop then starts with its audio side already
  // ended.
  const bool bAudio = audio != nullptr && pcmSize != 0;
  // Silence of a transition, in the encoder's format: none beside a movie without sound.
  const uint32_t silenceBlock = bAudio && bLastMovieHadAudio ? kSilenceFrames * ui32EncoderChannels * 2 : 0;
  const uint32_t silenceRate = bAudio && bLastMovieHadAudio ? ui32EncoderFrequency * ui32EncoderChannels * 2 : 0;
  // Keeps this movie's sound from starting before its pictures: offsets of 4980 ms for sound and
  // 5000 for pictures both become 5000. A sound offset that is already ahead is left alone.
  auto raiseAudioOffset = [this]() {
    if (ui64AudioOffsetMs < ui64VideoOffsetMs) {
      LogInfo("%s the audio offset %I64d ms is raised to the video offset %I64d ms", kFn, int64_t(ui64AudioOffsetMs),
              int64_t(ui64VideoOffsetMs));
      ui64AudioOffsetMs = ui64VideoOffsetMs;
    }
  };
  if (bAudio) raiseAudioOffset();

  const uint64_t total = (bAudio ? uint64_t(p->AudioFrames.size()) : 0) + p->ui32VisibleFramesNumber;
  uint64_t step = 0;
  bool bPictureWritten = false, bAudioWritten = false;
  // Kept apart from the member offsets, which are the base of the times computed in the loop and
  // would shift the rest of the movie if they moved with each entry.
  uint64_t videoEnd = 0, audioEnd = 0;
  bool ok = true;

  // Every way out of the loop stores where the next movie goes.
  struct TOffsetsStore {
    TQelEncoder* self;
    // References, so the destructor sees the values as they stand on the way out rather than those
    // at set-up.
    const bool& bPicture;
    const bool& bAudioOut;
    const uint64_t& vEnd;
    const uint64_t& aEnd;
    ~TOffsetsStore() {
      // An offset moves only if something of its kind was written. After a movie without sound the
      // audio offset stays behind, and the next movie with sound raises it.
      if (bAudioOut) self->ui64AudioOffsetMs = aEnd;
      if (bPicture) self->ui64VideoOffsetMs = vEnd;
      LogInfo("%s next audio and video offsets in ms - %I64d, %I64d", kFn, int64_t(self->ui64AudioOffsetMs),
              int64_t(self->ui64VideoOffsetMs));
    }
  } offsetsStore{this, bPictureWritten, bAudioWritten, videoEnd, audioEnd};

  bool bAudioEnded = !bAudio;
  bool bVideoEnded = false;
  ULONGLONG lastProgress = GetTickCount64();
  for (;;) {
    // The next entry of each cache: a cache at its end has none.
    uint64_t audioTime = 0, videoTime = 0;
    uint32_t audioIndex = 0, videoIndex = 0;
    bool bHaveAudio = false, bHaveVideo = false;
    const TClock::time_point waitStart = TClock::now();
    // Waits until each cache has shown its next entry or has ended. Deciding with only one of them
    // known could write the streams out of time order.
    for (;;) {
      if (!bAudioEnded && !bHaveAudio) {
        // With no buffer only the index is asked for. The entry that isn't chosen in this round is
        // peeked again in the next.
        if (audio->PeekNextPCMFrame(nullptr, &audioIndex)) {
          bHaveAudio = true;
        } else if (audio->IsEndOfFile() && audio->IsEmpty()) {
          // The end of the file alone is not enough, since entries read earlier may still be
          // waiting in the cache.
          bAudioEnded = true;
        }
      }
      if (!bVideoEnded && !bHaveVideo) {
        if (video->PeekNextFrame(nullptr, &videoIndex)) {
          bHaveVideo = true;
        } else if (video->IsEndOfFile() && video->IsEmpty()) {
          bVideoEnded = true;
        }
      }
      if ((bHaveAudio || bAudioEnded) && (bHaveVideo || bVideoEnded)) break;
      // Counted from the last time both sides were ready, as lastProgress is renewed after every
      // successful wait.
      if (GetTickCount64() - lastProgress > kStallMs) {
        LogError("%s the %s cache gives nothing", kFn, (bHaveVideo || bVideoEnded) ? "audio" : "video");
        ok = false;
        break;
      }
      std::this_thread::yield();
    }
    Times.dCacheWaits += Since(waitStart);
    if (!ok) break;
    lastProgress = GetTickCount64();
    if (!bHaveAudio && !bHaveVideo) {
      LogInfo("%s all caches are empty.", kFn);
      break;
    }
    if (bHaveAudio) {
      if (audioIndex >= p->AudioFrames.size()) {
        LogError("%s the audio cache named record %d", kFn, int(audioIndex));
        ok = false;
        break;
      }
      audioTime = TrackMs(p->AudioFrames[audioIndex].time, p->ui32AudioTimeScale);
    }
    if (bHaveVideo) {
      if (videoIndex >= p->VideoFrames.size()) {
        LogError("%s the video cache named record %d", kFn, int(videoIndex));
        ok = false;
        break;
      }
      videoTime = TrackMs(p->VideoFrames[videoIndex].time, p->ui32VideoTimeScale);
    }
    // The first picture goes ahead of any sound, because the transition written with it still
    // moves both offsets. After that the earlier output time wins, and the picture wins a tie.
    // With equal offsets, pictures at 0 and 40 and sound at 0, 23 and 46 come out as picture 0,
    // sound 0, sound 23, picture 40, sound 46.
    const bool bVideoStep = bHaveVideo && (!bPictureWritten || !bHaveAudio ||
                                           ui64VideoOffsetMs + videoTime <= ui64AudioOffsetMs + audioTime);
    if (bVideoStep) {
      const TClock::time_point t0 = TClock::now();
      // Takes the entry peeked above, so videoIndex and videoTime belong to the pixels now in
      // frame.
      video->GetNextFrame(frame.data());
      pExportRenderer->PrepareFrame(videoIndex, frame.data());
      if (!bScaled) {
        pExportRenderer->GetPreparedFrame(output->pPixels, output->ui32Height, output->ui32Stride, true);
      } else {
        pExportRenderer->GetScaledPreparedFrame(letterbox->pPixels, letterbox->ui32Stride, letterbox->ui32Width,
                                                letterbox->ui32Height);
        // Centred: 960 x 540 in 960 x 720 starts at row 90. The borders stay black from the first
        // memset, since the letterbox has one size for the whole movie.
        output->CopyFromBitmap(letterbox.get(), (w - letterbox->ui32Width) / 2, (h - letterbox->ui32Height) / 2);
      }
      Times.dRender += Since(t0);
      if (!bPictureWritten && pTransition != nullptr) {
        LogInfo("%s the first frame of the new movie and pTransition is not empty", kFn);
        if (pAlignedLastFrame != nullptr) {
          // The new movie's first picture is already in output, ready as the target of the fade.
          // The offsets go in by reference, so this movie starts where the transition ends.
          if (!CreateAndWriteTransition(double(iFPS), enc, pAlignedLastFrame, output.get(), pTransition,
                                        ui64VideoOffsetMs, ui64AudioOffsetMs, silenceBlock, silenceRate, bFlip)) {
            ok = false;
            break;
          }
        } else {
          LogError("%s pAlignedLastFrame is empty", kFn);
        }
        // The transition moved the video offset by its whole length, while its silence may stop
        // short or be missing, so the sound is lined up again.
        if (bAudio) raiseAudioOffset();
      }
      const uint64_t at = ui64VideoOffsetMs + videoTime;
      if (pFirstVideoTimeMs != nullptr && *pFirstVideoTimeMs == kNoTime) *pFirstVideoTimeMs = at;
      if (!AddPicture(enc, at, output.get(), bFlip)) {
        ok = false;
        break;
      }
      const TMP4VideoFrameInfo& rec = p->VideoFrames[videoIndex];
      // Time and duration are added before rounding: 6006 + 3003 at 90000 a second gives 100 ms,
      // where rounding each one first would give 99. The next movie then follows without a gap.
      videoEnd = ui64VideoOffsetMs + TrackMs(rec.time + rec.duration, p->ui32VideoTimeScale);
      if (!bPictureWritten) LogInfo("%s the first video frame has been written", kFn);
      bPictureWritten = true;
      LogInfoV("%s added VIDEO ======================", kFn);
    } else {
      audio->GetNextPCMFrame(pcm.data());
      const uint64_t at = ui64AudioOffsetMs + audioTime;
      if (converter) {
        uint32_t n = uint32_t(converted.size());
        if (!converter->Convert(pcm.data(), pcmSize, converted.data(), &n, false)) {
          LogError("%s unable to convert the sound at %I64d ms", kFn, int64_t(at));
          ok = false;
          break;
        }
        // n goes in as the room and comes back as the bytes produced. Zero is no failure, because
        // the converter may hold sound back for a later block.
        ok = n == 0 || AddSilence(enc, at, converted.data(), n);
      } else {
        ok = AddSilence(enc, at, pcm.data(), pcmSize);
      }
      if (!ok) break;
      const TMP4AudioFrameInfo& rec = p->AudioFrames[audioIndex];
      audioEnd = ui64AudioOffsetMs + TrackMs(rec.time + rec.duration, p->ui32AudioTimeScale);
      bAudioWritten = true;
      LogInfoV("%s added AUDIO ======================", kFn);
    }
    ++step;
    // Pictures and sound blocks count alike: 250 pictures and 430 blocks make a total of 680.
    // Steps beyond the total are not reported, and a false answer ends the export as failed.
    if (ProgressCallback != nullptr && total != 0 && step <= total &&
        !ProgressCallback(pProgressUserData, step, total)) {
      LogInfo("%s save as cancelled by a user.", kFn);
      ok = false;
      break;
    }
  }
  if (ok && !bPictureWritten) {
    // The movie has pictures (checked above): a cache that gave none failed.
    LogError("%s no picture was exported", kFn);
    ok = false;
  }
  if (ok && converter && bAudioWritten) {
    // What the converter still holds ends the movie's sound.
    uint32_t n = uint32_t(converted.size());
    if (converter->Convert(nullptr, 0, converted.data(), &n, true) && n != 0)
      ok = AddSilence(enc, audioEnd, converted.data(), n);
  }
  // Read by the next movie of a series, which puts silence into its transition only if this one
  // had sound.
  bLastMovieHadAudio = bAudio;

  // The caches stop before the pictures and the renderer go.
  audio.reset();
  video.reset();
  if (bContinue) {
    delete pAlignedLastFrame;
    // The member takes over the buffer with the last picture drawn, from which the next movie's
    // transition starts. It is freed by the next call that gets this far, a single export,
    // FinishMultiExport or the destructor.
    pAlignedLastFrame = output.release();
  }
  return ok;
}
