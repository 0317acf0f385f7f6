/*
 * Takes encoded samples stamped in milliseconds, turns their times into 100-ns units and passes
 * them to the video or audio track of one MP4 file. The constructor checks the options, opens the
 * output and builds the movie with its tracks; AddBitstreamData copies each payload into a pooled
 * sample for the track; Finish ends the movie and then the file. A refused or failed construction
 * leaves pMovie null, and later calls test for that. The outcome is carried between calls by
 * hrStatus, bFinished and hrFinish.
 */
#include "export/mux/MP4Muxer.h"

#include <cstring>
#include <new>

#include "export/mux/MP4AtomWriter.h"
#include "export/mux/MP4MuxMovie.h"
#include "export/mux/MP4TypeHandler.h"
#include "foundation/log/LogClient.h"

namespace {
// Track times are in 100-ns units, so 40 ms becomes 400000.
constexpr int64_t kUnitsPerMs = 10000;
constexpr int64_t kMaxMs = INT64_MAX / kUnitsPerMs / 2;  // start + duration stays in range
}  // namespace

TMP4Muxer::TMP4Muxer(const std::u16string& fileName, bool has_video, int32_t width, int32_t height, int32_t fps,
                     uint32_t ui32AudioTracksCount, int32_t audio_sample_size, int32_t audio_channels,
                     int32_t audio_freq, TMP4MuxerTeeCallback teeCallback, void* teeContext, bool bSaveToFile_,
                     bool bWriteRecoveryInfo_)
    : i32Fps(fps),
      pTeeCallback(teeCallback),
      pTeeContext(teeContext),
      bSaveToFile(bSaveToFile_),
      bWriteRecoveryInfo(bWriteRecoveryInfo_) {
  LogInfo(
      "%s has_video: %d, width: %d, height: %d, fps: %d, ui32AudioTracksCount: %d, audio_sample_size: %d, "
      "audio_channels: %d, audio_freq: %d, bSaveToFile: %d, bWriteRecoveryInfo: %d",
      "TMP4Muxer::TMP4Muxer", int(has_video), int(width), int(height), int(fps), int(ui32AudioTracksCount),
      int(audio_sample_size), int(audio_channels), int(audio_freq), int(bSaveToFile), int(bWriteRecoveryInfo));

  // Refused before the file is made, so a refused export leaves no file behind.
  bool ok = has_video && ui32AudioTracksCount <= 1 && teeCallback == nullptr && bSaveToFile && !bWriteRecoveryInfo;
  if (!ok) LogError("%s unsupported options", "TMP4Muxer::TMP4Muxer");
  if (ok && (fps <= 0 || width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF)) {
    LogError("%s invalid video format %d x %d, fps %d", "TMP4Muxer::TMP4Muxer", int(width), int(height), int(fps));
    ok = false;
  }
  // The signs are tested before the casts, because a negative rate or count would become a large
  // unsigned value.
  if (ok && ui32AudioTracksCount == 1 &&
      (audio_channels <= 0 || audio_freq <= 0 || audio_sample_size < 0 || audio_sample_size > 0xFFFF ||
       !AACHandler::IsWritableFormat(uint32_t(audio_freq), uint32_t(audio_channels)))) {
    LogError("%s invalid audio format, channels %d, freq %d", "TMP4Muxer::TMP4Muxer", int(audio_channels),
             int(audio_freq));
    ok = false;
  }
  if (!ok) {
    hrStatus = E_INVALIDARG;
    return;
  }

  // The movie keeps working through a raw pointer to this container, so the container is created
  // before it and released after it in Finish.
  pOutput = std::make_unique<TMPAtomContainer>(this, fileName);
  if (!pOutput->IsOpen()) {
    hrStatus = E_FAIL;
    return;
  }
  pMovie = std::make_unique<TMP4MuxMovie>(pOutput.get());
  // The frame duration is a truncated division: 30 fps gives 333333 units.
  pVideoTrack = pMovie->MakeTrack(TMP4MediaType::MakeVideo(width, height, 10000000 / fps));
  if (ui32AudioTracksCount >= 1) {
    // Without an audio track this stays 0, and the audio timing queries then answer 0.
    i32AudioFreq = audio_freq;
    pAudioTrack = pMovie->MakeTrack(
        TMP4MediaType::MakeAudio(uint16_t(audio_channels), uint32_t(audio_freq), uint16_t(audio_sample_size)));
  }
  pPool = std::make_unique<TMP4MediaSamplePool>();
  (void)pAudioTrack2;
  (void)pTeeContext;
}

TMP4Muxer::~TMP4Muxer() { Finish(); }

HRESULT TMP4Muxer::Status() const {
  // The muxer's own failure comes first, then the movie's, then the file's. After Finish both
  // objects are gone and hrFinish speaks for them.
  if (FAILED(hrStatus)) return hrStatus;
  if (pMovie && FAILED(pMovie->Status())) return pMovie->Status();
  if (pOutput && FAILED(pOutput->Status())) return pOutput->Status();
  return bFinished ? hrFinish : S_OK;
}

HRESULT TMP4Muxer::AddBitstreamData(TMP4BitstreamData bd) {
  if (!pMovie) {
    LogError("%s exit file was not created", "TMP4Muxer::AddBitstreamData");
    return FAILED(hrStatus) ? hrStatus : E_FAIL;
  }
  if (bFinished) return E_FAIL;
  // Track 1 on a muxer built without audio also yields null and is refused below as an invalid
  // sample.
  TMP4MuxTrack* track = bd.ui32Track == 0 ? pVideoTrack : bd.ui32Track == 1 ? pAudioTrack : nullptr;
  // An all-ones timestamp reads as -1 here. The limits below keep the multiplication by
  // kUnitsPerMs and the sum of start and duration inside 64 bits.
  const int64_t ts = int64_t(bd.ui64TimestampMs);
  if (track == nullptr || (bd.pData == nullptr && bd.ui32Size > 0) || ts > kMaxMs || ts < -kMaxMs ||
      bd.i64DurationMs > kMaxMs) {
    LogError("%s invalid sample: track %d, size %d, timestamp %I64d", "TMP4Muxer::AddBitstreamData",
             int(bd.ui32Track), int(bd.ui32Size), ts);
    return E_INVALIDARG;
  }
  if (bd.ui32Track == 0) {
    if (bd.bSyncPoint && !bFirstSyncVideoSampleReceived) {
      LogInfo("%s bdMP4BitstreamData.bSyncPoint for video stream is true -> set bFirstSyncVideoSampleReceived to true",
              "TMP4Muxer::AddBitstreamData");
      bFirstSyncVideoSampleReceived = true;
    }
    if (!bd.bSyncPoint && !bFirstNotSyncVideoSampleReceived) {
      LogInfo(
          "%s bdMP4BitstreamData.bSyncPoint for video stream is false -> set bFirstNotSyncVideoSampleReceived to "
          "true",
          "TMP4Muxer::AddBitstreamData");
      bFirstNotSyncVideoSampleReceived = true;
    }
    // Negative and backward video times are only logged; the sample is still passed to the track.
    if (ts < 0) LogError("%s timestamp %I64d < 0", "TMP4Muxer::AddBitstreamData", ts);
    if (bHavePrevVideoTimestamp && ts < i64PrevVideoTimestamp)
      LogError("%s timestamp %I64d < prev timestamp %I64d", "TMP4Muxer::AddBitstreamData", ts,
               i64PrevVideoTimestamp);
    i64PrevVideoTimestamp = ts;
    bHavePrevVideoTimestamp = true;
  }
  const int64_t start = ts * kUnitsPerMs;
  // A negative duration means one video frame, for audio samples too. The divisor is positive
  // because pMovie exists only after the fps check passed.
  const int64_t duration = bd.i64DurationMs < 0 ? 10000000 / i32Fps : bd.i64DurationMs * kUnitsPerMs;
  try {
    TMP4MediaSample* s = pPool->Get(bd.ui32Size);
    if (bd.ui32Size > 0) std::memcpy(s->Data(), bd.pData, bd.ui32Size);
    s->ui32Length = bd.ui32Size;
    s->i64Start = start;
    s->i64Stop = start + duration;
    s->bSync = bd.bSyncPoint;
    HRESULT hr = track->WriteSample(s);
    if (FAILED(hr)) return hr;
  } catch (const std::bad_alloc&) {
    LogError("%s out of memory for %d bytes", "TMP4Muxer::AddBitstreamData", int(bd.ui32Size));
    // Kept in hrStatus so that Status and Finish go on reporting the loss after this call.
    hrStatus = E_FAIL;
    return E_FAIL;
  }
  // Returning the overall status lets an earlier failure show even when this sample was accepted.
  return Status();
}

HRESULT TMP4Muxer::Finish() {
  if (bFinished) return hrFinish;
  // Set before the work starts, so a second call, such as the destructor's, only returns the
  // stored result.
  bFinished = true;
  HRESULT hr = hrStatus;
  if (pMovie) {
    // The movie is finished while the container is still open. Both are finished even after an
    // error, and hr keeps the first failure.
    HRESULT hrMovie = pMovie->Finish();
    if (SUCCEEDED(hr)) hr = hrMovie;
    pMovie.reset();
    // Cleared with the movie, so the audio queries see null after Finish and report no frames.
    pVideoTrack = pAudioTrack = nullptr;
  }
  if (pOutput) {
    HRESULT hrFile = pOutput->Finish();
    if (SUCCEEDED(hr)) hr = hrFile;
    pOutput.reset();
  }
  pPool.reset();
  hrFinish = hr;
  return hr;
}

void TMP4Muxer::SetAudioPrimingSamples(uint32_t samples) {
  if (pAudioTrack != nullptr) pAudioTrack->SetPrimingSamples(samples);
}

uint64_t TMP4Muxer::GetAudioFrameCount() const { return pAudioTrack ? pAudioTrack->SamplesReceived() : 0; }

int64_t TMP4Muxer::GetAudioEndTimeMs() const {
  if (i32AudioFreq <= 0) return 0;
  // 100 frames at 48000 Hz end at 102400000 / 48000 = 2133 ms.
  return int64_t(GetAudioFrameCount() * kAACFrameSamples * 1000 / uint64_t(i32AudioFreq));
}

uint64_t TMP4Muxer::GetAudioFramesMissing(int64_t timestampMs) const {
  if (i32AudioFreq <= 0 || timestampMs <= 0 || timestampMs > kMaxMs) return 0;
  // The frame index at which a frame stamped timestampMs plays, to the nearest frame.
  const __int128 perFrame = __int128(kAACFrameSamples) * 1000;
  // At 48000 Hz and 1000 ms this is (48000000 + 512000) / 1024000 = 47; with 40 frames present, 7
  // are missing. The product can pass 64 bits near kMaxMs, hence the 128-bit arithmetic.
  uint64_t target = uint64_t((__int128(timestampMs) * i32AudioFreq + perFrame / 2) / perFrame);
  uint64_t have = GetAudioFrameCount();
  return target > have ? target - have : 0;
}
