// The MP4 writer of the H.264 export: encoded H.264 access units and AAC frames in, an ISO base
// media file out (ftyp, mdat boxes as data arrives, moov at the end).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32/Win32Types.h"

class TMPAtomContainer;
class TMP4MediaSamplePool;
class TMP4MuxMovie;
class TMP4MuxTrack;
struct TMP4BitstreamData;

// Never used in this system; kept for the constructor's shape.
using TMP4MuxerTeeCallback = void (*)(void* pContext, const TMP4BitstreamData* pData);

struct TMP4BitstreamData {
  uint32_t ui32Track = 0;         // 0 video, 1 audio
  uint64_t ui64TimestampMs = 0;   // read as signed
  int64_t i64DurationMs = -1;     // negative: one video frame
  const uint8_t* pData = nullptr; // borrowed for the call
  uint32_t ui32Size = 0;
  bool bSyncPoint = false;
  // Filled by the encoder's audio path; the muxer ignores them.
  const uint8_t* pPCMData = nullptr;
  uint32_t ui32PCMSize = 0;
};

class TMP4Muxer {
 public:
  static constexpr uint32_t kAACFrameSamples = 1024;

  // Creates (truncates) the file. Parameters the file cannot describe (fps not positive, a picture
  // size outside 1..65535, an audio channel count without an AAC channel configuration: 0, 7 or
  // more than 8, a rate of 0 or 2^24 and up, or the unused options) create no file and leave
  // Status() at E_INVALIDARG.
  TMP4Muxer(const std::u16string& fileName, bool has_video, int32_t width, int32_t height, int32_t fps,
            uint32_t ui32AudioTracksCount, int32_t audio_sample_size, int32_t audio_channels, int32_t audio_freq,
            TMP4MuxerTeeCallback teeCallback, void* teeContext, bool bSaveToFile, bool bWriteRecoveryInfo);
  // Finishes the file when Finish was not called.
  ~TMP4Muxer();
  TMP4Muxer(const TMP4Muxer&) = delete;
  TMP4Muxer& operator=(const TMP4Muxer&) = delete;

  // 0 when the sample was taken and every write so far succeeded; E_INVALIDARG for a record that
  // cannot be written (unknown track, no data pointer, a time out of range); E_FAIL when the file
  // is not there or a write failed (the file is then incomplete).
  HRESULT AddBitstreamData(TMP4BitstreamData bdMP4BitstreamData);

  // Writes what is still held and the moov box and closes the file. 0 only when the whole file
  // was written; later calls return the same result.
  HRESULT Finish();

  // 0 while everything is well; otherwise the first failure.
  HRESULT Status() const;

  // The AAC encoder's priming: its first samples precede the sound it was given. The audio track gets
  // an edit list that starts playing after them, so the sound keeps its place beside the pictures.
  void SetAudioPrimingSamples(uint32_t ui32Samples);

  // Audio timing. The audio track gives every AAC frame 1024 samples, so frame n plays at
  // n x 1024 / audio_freq seconds whatever its timestamp. An encoder keeps audio with video by
  // adding silent frames before a frame that comes late.
  // Frames handed to the audio track so far.
  uint64_t GetAudioFrameCount() const;
  // Where the next audio frame will play, in ms (truncated).
  int64_t GetAudioEndTimeMs() const;
  // Silent frames to add before a frame stamped timestampMs so that it plays at that time
  // (rounded to the nearest frame); 0 when the track is there or past it.
  uint64_t GetAudioFramesMissing(int64_t timestampMs) const;

 private:
  std::unique_ptr<TMP4MuxMovie> pMovie;
  TMP4MuxTrack* pVideoTrack = nullptr;
  TMP4MuxTrack* pAudioTrack = nullptr;
  TMP4MuxTrack* pAudioTrack2 = nullptr;
  std::unique_ptr<TMPAtomContainer> pOutput;
  std::unique_ptr<TMP4MediaSamplePool> pPool;
  int32_t i32Fps;
  TMP4MuxerTeeCallback pTeeCallback;
  void* pTeeContext;
  int64_t i64PrevVideoTimestamp = -1;
  bool bHavePrevVideoTimestamp = false;
  bool bSaveToFile;
  bool bWriteRecoveryInfo;
  bool bFirstSyncVideoSampleReceived = false;
  bool bFirstNotSyncVideoSampleReceived = false;
  int32_t i32AudioFreq = 0;
  bool bFinished = false;
  HRESULT hrStatus = S_OK;
  HRESULT hrFinish = S_OK;
};
