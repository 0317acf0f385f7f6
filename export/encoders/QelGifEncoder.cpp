/*
 * Sorts timed pictures into GIF frame slots of equal length and passes them to a TVeyGif. Init
 * fixes the slot length and creates the writer, AddVideoFrame fills slots until the picture's time
 * is covered, and Finish completes the file once and remembers the answer. A lost picture does not
 * stop the export, but it makes Finish report failure.
 */
#include "export/encoders/QelGifEncoder.h"

#include <algorithm>

#include "foundation/log/LogClient.h"

TQelGifEncoder::TQelGifEncoder() { bEnabled = true; }

TQelGifEncoder::~TQelGifEncoder() {
  // Finish writes through pGif, so it has to run before the delete.
  if (bEnabled && pGif) Finish();
  delete pGif;
}

uint32_t TQelGifEncoder::FrameDelayMsFor(uint32_t fps) {
  if (fps == 0) return 0;
  // Rounds 100 / fps to the nearest: 30 fps gives 115 / 30 = 3, so 30 ms. From 201 fps up the
  // quotient is 0, which the next line raises to 1.
  const uint32_t cs = (100 + fps / 2) / fps;
  return 10 * std::max<uint32_t>(cs, 1);
}

bool TQelGifEncoder::Init(TQelEncoderParams params) {
  if (!bEnabled) return false;
  if (!params.FrameRateIsValid()) {
    LogError("%s invalid frame rate %u", "TQelGifEncoder::Init", params.ui32FPS);
    return false;
  }
  if (params.ui32Width == 0 || params.ui32Height == 0 || params.ui32Width > 65535 || params.ui32Height > 65535) {
    LogError("%s invalid size %u x %u", "TQelGifEncoder::Init", params.ui32Width, params.ui32Height);
    return false;
  }
  ui32Width = params.ui32Width;
  ui32Height = params.ui32Height;
  ui32FrameDelayMs = FrameDelayMsFor(params.ui32FPS);
  // Slots that begin within the movie; frames beyond (a longer multi-movie export) keep the last delay.
  const uint64_t slots = params.ui64VideoDurationMs / ui32FrameDelayMs + 1;
  ui32FrameCount = uint32_t(std::min<uint64_t>(slots, TVeyGif::kMaxDelayEntries));
  delete pGif;
  pGif = new TVeyGif(params.wsFileName, ui32Width, ui32Height, true, params.bLooped, ui32FrameDelayMs, ui32FrameCount);
  ui64WrittenTimeMs = 0;
  bFinished = false;
  bFrameLost = false;
  if (pGif->bUsable) {
    LogInfo("%s can use TVeyGif", "TQelGifEncoder::Init");
    return true;
  }
  bEnabled = false;
  LogError("%s unable to use TVeyGif", "TQelGifEncoder::Init");
  return false;
}

bool TQelGifEncoder::AddVideoFrame(uint64_t timeMs, const uint8_t* pixels, uint32_t size, uint32_t stride,
                                   uint32_t /*height*/, bool bFlip) {
  if (!bEnabled || pGif == nullptr || bFinished) return false;
  // The writer reads ui32Height rows of `stride` bytes: never past the buffer it was given.
  const uint64_t rowBytes = uint64_t(ui32Width) * 4;
  if (pixels == nullptr || stride < rowBytes || uint64_t(size) < uint64_t(stride) * (ui32Height - 1) + rowBytes) {
    LogError("%s picture of %u bytes, stride %u, is too small for %u x %u", "TQelGifEncoder::AddVideoFrame", size,
             stride, ui32Width, ui32Height);
    bFrameLost = true;
    return false;
  }
  const int64_t t = int64_t(timeMs);
  // ui64WrittenTimeMs is the end of the last filled slot. An earlier picture finds its slot taken
  // and is dropped, which counts as success.
  if (t < ui64WrittenTimeMs) return true;
  bool first = true;
  // With 40 ms slots, a picture at 0 fills one slot; the next, at 100, fills those starting at 40
  // and 80 and leaves the written time at 120.
  do {
    ui64WrittenTimeMs += ui32FrameDelayMs;
    // A picture that fills several slots is converted once and written again.
    bool ok = first ? pGif->AddFrame(pixels, int(ui32Width), int(ui32Height), int(stride), bFlip)
                    : pGif->AddFrameAgain();
    if (!ok) {
      bFrameLost = true;
      return false;
    }
    first = false;
  } while (t >= ui64WrittenTimeMs);
  return true;
}

bool TQelGifEncoder::AddAudioData(uint64_t, const uint8_t*, uint32_t) { return bEnabled; }

bool TQelGifEncoder::Finish() {
  if (bFinished) return bFinishResult;
  bFinished = true;
  if (!bEnabled || pGif == nullptr) {
    bFinishResult = false;
    return false;
  }
  // No picture at all writes no file, which loses nothing.
  const bool anyFrame = !pGif->bFirstFrame;
  const bool finalized = anyFrame ? pGif->Finalize() : true;
  bFinishResult = finalized && !bFrameLost;
  if (!bFinishResult) LogError("%s the GIF file is incomplete", "TQelGifEncoder::Finish");
  return bFinishResult;
}
