// Opening a movie: the file, the two sample maps, the decoder configuration, the first samples.
#include <cstdio>
#include <future>
#include <stdexcept>
#include <system_error>

#include "engine/QelPlayerBase.h"
#include "editing/storage/QelTempStorage.h"
#include "engine/audio/IntelAAC.h"
#include "engine/audio/QelAudioPlayer.h"
#include "engine/playback/QelClock.h"
#include "engine/playback/QelVideoPlayer.h"
#include "engine/playback/VideoDecoder.h"
#include "engine/index/AacConfig.h"
#include "engine/index/H264KeyFrame.h"
#include "engine/index/MemoryWriteBuffer.h"
#include "engine/index/QelFileStream.h"
#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"
#include "platform/mp4/Mp4File.h"

namespace {

// Maps the log level to the message flags passed to Mp4Read: level 1 adds warnings, level 2 turns
// on everything, and other levels report errors only.
uint32_t VerbosityForLogLevel(uint8_t level) {
  if (level == 1) return MP4_VERBOSE_ERROR | MP4_VERBOSE_WARNING;
  if (level == 2) return MP4_VERBOSE_ALL;
  return MP4_VERBOSE_ERROR;
}

// Upper limit on the samples that LoadFirstVideoSamples keeps in memory for the decoder probe.
constexpr uint32_t kMaxFirstVideoSamples = 100;
constexpr uint32_t kSPSPPSCapacity = 1024;

}  // namespace

// The holder object can exist without an open movie, so the handle inside it decides. Close sets
// that handle back to null.
bool TQelPlayerBase::IsOpened() const { return pMP4File != nullptr && pMP4File->hMP4File != nullptr; }

void TQelPlayerBase::GetFileName(char16_t* pBuffer, int iCount) const {
  // A negative count must be stopped here, because the cast to an unsigned 64-bit value would turn
  // it into an enormous buffer size.
  if (iCount > 0) CopyWideOut(strMoviePath, pBuffer, uint64_t(iCount));
}

// Copies the whole text with its terminator or nothing: "abc" needs a count of 4, and a count of 3
// yields an empty string instead of a cut one. A null buffer or a count of 0 is left untouched.
void TQelPlayerBase::CopyWideOut(const std::u16string& text, char16_t* pBuffer, uint64_t count) {
  if (pBuffer == nullptr || count == 0) return;
  if (text.size() + 1 <= count) {
    std::char_traits<char16_t>::copy(pBuffer, text.c_str(), text.size() + 1);
  } else {
    pBuffer[0] = 0;
  }
}

// Formats in two passes, first measuring the length and then writing, so messages of any length
// arrive whole. The level in the first parameter is not used.
void TQelPlayerBase::LogMP4LibraryMessage(int, const char* pLibrary, const char* pFormat, va_list args) {
  // One buffer per thread, which grows when needed and is reused, so threads can log at the same
  // time without sharing it.
  thread_local std::vector<char> buffer;
  if (pFormat == nullptr) return;
  va_list copy;
  // vsnprintf uses up the argument list it is given, so each pass works on its own copy.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, pFormat, copy);
  va_end(copy);
  if (n <= 0) return;
  if (buffer.size() < size_t(n) + 1) buffer.resize(size_t(n) + 1);
  va_copy(copy, args);
  int m = std::vsnprintf(buffer.data(), buffer.size(), pFormat, copy);
  va_end(copy);
  if (m <= 0) return;
  // The finished text is passed as an argument and not as the format, so percent signs in it are
  // printed as they are.
  LogInfo("mp4v2(%s): %s", pLibrary ? pLibrary : "", buffer.data());
}

// Opens the file, builds the sample tables, then creates the players and the clock that fit the
// tracks found. A failure after the handle is stored ends in Close and ResetMovieFigures, so no
// half-opened movie remains. A null path is treated as an empty one.
bool TQelPlayerBase::Open(const char16_t* pPath) {
  static const char* const kFn = "TQelPlayerBase::Open";
  std::u16string path = pPath ? pPath : u"";
  LogInfoW(u"%S '%s'", kFn, path.c_str());
  if (IsOpened()) Close();
  // Close leaves the movie's figures alone, so they are cleared separately before new ones are
  // read.
  ResetMovieFigures();
  try {
    std::string utf8 = WideToUtf8(path);
    LogInfo("%s utf8 filename '%s'", kFn, utf8.c_str());
    uint32_t verbosity = VerbosityForLogLevel(LogGetLevel());
    TMp4File* h = Mp4Read(utf8.c_str(), verbosity);
    if (h == nullptr) {
      std::string proper = WideToUtf8Win32(path);
      // The second conversion is tried only when it gives a different name, since the same bytes
      // have already failed.
      if (proper != utf8) {
        LogInfo("%s utf8 filename '%s'", kFn, proper.c_str());
        h = Mp4Read(proper.c_str(), verbosity);
      }
    }
    if (h == nullptr) {
      LogError("%s unable to open mp4 file.", kFn);
      return false;
    }
    // From here on the handle belongs to the player, and Close releases it on every later failure.
    pMP4File->hMP4File = h;
    if (Mp4GetNumberOfTracks(h) == 0) {
      LogError("%s mp4 number of tracks is 0.", kFn);
      Close();
      ResetMovieFigures();
      return false;
    }
    // Must be set before the tables are built: CreateAudioVideoFramesMap may open this path to
    // look for key frames, and LoadFirstVideoSamples reads from it.
    strMoviePath = path;
    uint32_t movieScale = Mp4GetTimeScale(h);
    // Never the previous movie's duration: without a movie time scale the tracks give it.
    ui64DurationMs = movieScale != 0 ? Mp4GetDuration(h) * 1000 / movieScale : 0;
    if (!CreateAudioVideoFramesMap()) {
      LogError("%s CreateAudioVideoFramesMap failed", kFn);
      Close();
      ResetMovieFigures();
      return false;
    }
    if (movieScale == 0) {
      // Without a movie scale the longer of the two tracks decides. This can happen only now,
      // because it needs the sample tables.
      uint64_t v = CalculateVideoTrackDurationMs(), a = CalculateAudioTrackDurationMs();
      ui64DurationMs = v > a ? v : a;
    }
    // The audio player and the video side share nothing they write: the audio player is made on
    // another thread while the decoder probe and the video player are made here.
    const bool aacUsable = i32AudioTrackId != -1 && TIntelAACDec::CanUse();
    std::future<TQelAudioPlayer*> audio;
    // Both launch flags are given, so the library may run the task on another thread or put it off
    // until the result is asked for. In the second case the audio player is created inside
    // takeAudio.
    if (aacUsable)
      audio = std::async(std::launch::async | std::launch::deferred,
                         [this] { return new TQelAudioPlayer(this, hStartPlayEvent); });
    auto takeAudio = [&] {
      // Waits for the task and takes over the pointer. An exception thrown while the audio player
      // was being created comes out of get() here.
      if (audio.valid()) pQelAudioPlayer = audio.get();
    };
    bool probed = false, decoderUsable = false;
    try {
      // Without a video track, or if the file cannot be opened for reading samples, probed stays
      // false and the movie opens without a video player and clock.
      probed = i32VideoTrackId != -1 && LoadFirstVideoSamples();
      decoderUsable = probed && CanUseVideoDecoder();
      if (decoderUsable) pQelVideoPlayer = new TQelVideoPlayer(this, hStartPlayEvent);
    } catch (...) {
      // The audio player has to be collected before the exception goes on. Close deletes just what
      // pQelAudioPlayer points to, so a player still inside the future would be lost.
      takeAudio();
      throw;
    }
    takeAudio();
    if (i32AudioTrackId != -1) {
      if (aacUsable) {
        // The pointer is valid here: with aacUsable set, the task either delivered a player or
        // threw. A player that fails to initialize is dropped and the movie opens without sound,
        // whereas a failing video player ends the opening.
        if (pQelAudioPlayer->IsInitialized()) {
          LogInfo("%s the audio player has been initialized.", kFn);
        } else {
          delete pQelAudioPlayer;
          pQelAudioPlayer = nullptr;
          LogError("%s unable to initialize the audio player.", kFn);
        }
      } else {
        LogError("%s unable to use the aac decoder.", kFn);
      }
    }
    if (probed) {
      if (!decoderUsable) {
        LogError("%s unable to use video decoder.", kFn);
        Close();
        ResetMovieFigures();
        return false;
      }
      if (!pQelVideoPlayer->IsInitialized()) {
        delete pQelVideoPlayer;
        pQelVideoPlayer = nullptr;
        LogError("%s unable to initialize the video player.", kFn);
        Close();
        ResetMovieFigures();
        return false;
      }
      // When there is an audio player the clock is built on both players, otherwise on the video
      // alone. This has to wait until unusable players have been removed, because the clock keeps
      // referring to them.
      if (pQelAudioPlayer != nullptr)
        pClock = new TVideoOverAudioClock(pQelVideoPlayer, hStartPlayEvent, pQelAudioPlayer);
      else
        pClock = new TVideoClock(pQelVideoPlayer, hStartPlayEvent);
      LogInfo("%s the video player has been initialized.", kFn);
    }
    delete pVideoTempStorage;
    pVideoTempStorage = new TQelVideoTempStorage();
    delete pAudioTempStorage;
    pAudioTempStorage = new TQelAudioTempStorage();
    LogInfo("%s exit with %d", kFn, 1);
    return true;
  } catch (const std::exception& e) {
    LogError("%s exception occurred", kFn);
    LogErrorV("%s %s", kFn, e.what());
  } catch (...) {
    LogError("%s exception occurred", kFn);
  }
  Close();
  ResetMovieFigures();
  return false;
}

// Clears the figures that Close does not touch. Close handles the track numbers, the tables, the
// picture size and the buffers, so Open needs both calls to get rid of a movie completely.
void TQelPlayerBase::ResetMovieFigures() {
  ui64DurationMs = 0;
  ui32VisibleFramesNumber = 0;
  ui32TracksNumber = 0;
  ui32VideoTimeScale = 0;
  ui32AudioTimeScale = 0;
  bMPEG2AAC = false;
  ui8AACProfile = 0;
  ui32AudioSamplingFrequency = 0;
  ui8AudioChannels = 0;
  ui32AudioFrameLength = 0;
  dFrameRate = 0.0;
  bHasStssBox = false;
}

// Takes everything down in order of dependence: playback, clock, players, file, then the tables.
// Pointers are set to null and track numbers to -1, so a later Open starts from a known state.
void TQelPlayerBase::Close() {
  Stop();
  // The clock refers to both players: it goes first.
  delete pClock;
  pClock = nullptr;
  // Each player only ends its own threads: the two go at once.
  TQelAudioPlayer* audio = pQelAudioPlayer;
  // Cleared before the deletion starts, so the member does not point to a player that another
  // thread is destroying.
  pQelAudioPlayer = nullptr;
  std::future<void> audioGone;
  if (audio != nullptr) {
    // std::async with the async policy throws system_error when no thread can be started. The
    // player is then deleted on this thread, which is slower but has the same result.
    try {
      audioGone = std::async(std::launch::async, [audio] { delete audio; });
    } catch (const std::system_error&) {
      delete audio;
    }
  }
  delete pQelVideoPlayer;
  pQelVideoPlayer = nullptr;
  // Waits for the audio player's end, so both players are gone before the file handle and the
  // sample tables are released.
  if (audioGone.valid()) audioGone.get();
  if (pMP4File != nullptr && pMP4File->hMP4File != nullptr) {
    Mp4Close(pMP4File->hMP4File);
    pMP4File->hMP4File = nullptr;
  }
  strMoviePath.clear();
  i32VideoTrackId = -1;
  i32AudioTrackId = -1;
  AudioFrames.clear();
  VideoFrames.clear();
  pFirstAudioSample.reset();
  ui32FirstAudioSampleSize = 0;
  pFirstVideoSample.reset();
  ui32FirstVideoSampleSize = 0;
  FirstVideoSamples.clear();
  pSPSPPSData.reset();
  ui32SPSPPSSize = 0;
  ui32NALLengthSize = 0;
  ui16Width = 0;
  ui16Height = 0;
  delete pVideoTempStorage;
  pVideoTempStorage = nullptr;
  delete pAudioTempStorage;
  pAudioTempStorage = nullptr;
}

// Reads one sample from the file and decides by its content whether it is a key frame. Errors are
// logged and answered with false, so an unreadable sample counts as an ordinary frame.
bool TQelPlayerBase::IsKeyframeNAL(const std::shared_ptr<TQelFileStream>& pFile, uint64_t ui64Offset,
                                   uint64_t ui64Size, uint32_t ui32NALLengthSize) {
  static const char* const kFn = "TQelPlayerBase::IsKeyframeNAL";
  if (!pFile || !pFile->SeekFromStart(ui64Offset)) {
    LogError("%s pFile->SeekFromStart error", kFn);
    return false;
  }
  // The size comes from a sample table already checked against the file size.
  thread_local std::vector<uint8_t> buffer;
  // Read takes a 32-bit size. A larger sample is refused, because the cast would cut the size and
  // only part of the sample would be examined.
  if (ui64Size > 0xFFFFFFFFu) {
    LogError("%s pFile->Read error", kFn);
    return false;
  }
  // The buffer is kept per thread and reused, since this runs once for each sample of a movie
  // without a sync table.
  buffer.resize(size_t(ui64Size));
  if (!pFile->Read(buffer.data(), uint32_t(ui64Size))) {
    LogError("%s pFile->Read error", kFn);
    return false;
  }
  return ClassifyH264Sample(buffer.data(), buffer.size(), ui32NALLengthSize) == TH264KeyFrameResult::KeyFrame;
}

// Fills in the audio members from the track's headers. There are two ways to fail: false makes the
// caller ignore the audio track, while an exception travels up to Open and ends the opening.
bool TQelPlayerBase::ReadAudioParameters(TMp4File* h, uint32_t id) {
  static const char* const kFn = "TQelPlayerBase::CreateAudioVideoFramesMap";
  uint8_t objectType = Mp4GetTrackEsdsObjectTypeId(h, id);
  // These three object types are the MPEG-2 AAC profiles, numbered in sequence, so the distance
  // from 0x66 is the profile: 0x67 gives 1.
  if (objectType >= 0x66 && objectType <= 0x68) {
    bMPEG2AAC = true;
    ui8AACProfile = uint8_t(objectType - 0x66);
  } else if (objectType == 0x40 || objectType == 0) {
    bMPEG2AAC = false;
    // MPEG-4 audio object types start at 1 while the profile starts at 0: AAC LC is type 2 and
    // becomes 1, the same value as its MPEG-2 counterpart above.
    ui8AACProfile = uint8_t(Mp4GetTrackAudioMpeg4Type(h, id) - 1);
  } else {
    throw std::runtime_error("Not supported audio track type.");
  }
  std::vector<uint8_t> asc;
  // An AudioSpecificConfig needs at least two bytes to hold its basic fields. Anything shorter is
  // treated as absent, and the values come from the sample entry instead.
  if (Mp4GetTrackESConfiguration(h, id, asc) && asc.size() >= 2) {
    TAacConfig config;
    if (!ParseAudioSpecificConfig(asc.data(), asc.size(), config))
      throw std::runtime_error("Unable to read audio parameters.");
    ui32AudioSamplingFrequency = config.ui32Frequency;
    ui8AudioChannels = config.ui8Channels;
    ui32AudioFrameLength = config.ui32FrameLength;
  } else {
    uint64_t version = 0, rate = 0, channels = 0;
    if (!Mp4GetTrackIntegerProperty(h, id, "mdia.minf.stbl.stsd.mp4a.soundVersion", &version) || version != 1)
      throw std::runtime_error("Unable to read audio parameters.");
    // Both variables begin at 0 and the calls' results are not examined; a value still 0
    // afterwards is caught by the check at the end.
    Mp4GetTrackIntegerProperty(h, id, "mdia.minf.stbl.stsd.mp4a.timeScale", &rate);
    Mp4GetTrackIntegerProperty(h, id, "mdia.minf.stbl.stsd.mp4a.channels", &channels);
    ui32AudioSamplingFrequency = uint32_t(rate);
    ui8AudioChannels = uint8_t(channels & 0xFF);
    // The sample entry's sampleSize is bits per sample, not PCM samples per frame: an AAC
    // frame without configuration is taken as 1024 samples.
    ui32AudioFrameLength = 1024;
  }
  LogInfo("%s ui32AudioSamplingFrequency=%d, ui8AudioChannels=%d, ui32AudioFrameLength=%d", kFn,
          int(ui32AudioSamplingFrequency), int(ui8AudioChannels), int(ui32AudioFrameLength));
  // The frequency and the channel count must both be non-zero. Giving up just the audio track lets
  // the video still open.
  if (ui32AudioSamplingFrequency == 0 || ui8AudioChannels == 0) {
    LogError("%s unusable audio parameters (frequency %d, channels %d): the audio track is ignored", kFn,
             int(ui32AudioSamplingFrequency), int(ui8AudioChannels));
    return false;
  }
  return true;
}

// Looks at the first two tracks, then builds one table per kind with a record for each sample. It
// also stores the decoder configuration and the first sample of each track. Open must have set the
// file handle and strMoviePath before. False means a track type was missing.
bool TQelPlayerBase::CreateAudioVideoFramesMap() {
  static const char* const kFn = "TQelPlayerBase::CreateAudioVideoFramesMap";
  LogInfo("%s", kFn);
  TMp4File* h = pMP4File->hMP4File;
  ui32TracksNumber = Mp4GetNumberOfTracks(h);
  const char* type1 = Mp4GetTrackType(h, 1);
  if (type1 == nullptr) {
    LogError("%s trackType 1 is null - invalid mp4 file", kFn);
    return false;
  }
  if (std::string_view(type1) == "vide") i32VideoTrackId = 1;
  if (std::string_view(type1) == "soun") i32AudioTrackId = 1;
  if (ui32TracksNumber > 1) {
    const char* type2 = Mp4GetTrackType(h, 2);
    if (type2 == nullptr) {
      LogError("%s trackType 2 is null - invalid mp4 file", kFn);
      return false;
    }
    // Track 2 is examined after track 1, so if both are of the same kind, the second one is used.
    if (std::string_view(type2) == "vide") i32VideoTrackId = 2;
    if (std::string_view(type2) == "soun") i32AudioTrackId = 2;
  }

  if (i32VideoTrackId != -1) {
    const uint32_t id = uint32_t(i32VideoTrackId);
    ui16Width = Mp4GetTrackVideoWidth(h, id);
    ui16Height = Mp4GetTrackVideoHeight(h, id);
    dFrameRate = Mp4GetTrackVideoFrameRate(h, id);
    std::vector<std::vector<uint8_t>> sps, pps;
    Mp4GetTrackH264SeqPictHeaders(h, id, sps, pps);
    TMemoryWriteBuffer blob(kSPSPPSCapacity);
    // Each parameter set is preceded by the four-byte Annex B start code, with the SPS sets before
    // the PPS sets. One SPS of 20 bytes and one PPS of 4 bytes make a block of 32.
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    for (const auto& set : sps) {
      blob.Write(kStartCode, 4);
      blob.Write(set.data(), uint32_t(set.size()));
    }
    for (const auto& set : pps) {
      blob.Write(kStartCode, 4);
      blob.Write(set.data(), uint32_t(set.size()));
    }
    ui32SPSPPSSize = blob.Used();
    // At least one byte is allocated, so the pointer is not null even when there are no parameter
    // sets. The size member still says 0.
    pSPSPPSData.reset(new uint8_t[ui32SPSPPSSize ? ui32SPSPPSSize : 1]);
    std::copy(blob.Data(), blob.Data() + ui32SPSPPSSize, pSPSPPSData.get());
    uint32_t lengthSize = 0;
    // A missing configuration is logged and opening goes on; whether the video can be used is
    // settled later by the decoder probe.
    if (!Mp4GetTrackH264LengthSize(h, id, &lengthSize)) LogError("%s no H.264 configuration", kFn);
    ui32NALLengthSize = lengthSize;

    // The stss box lists the sync samples. Without it, key frames are found by reading the samples
    // themselves, which costs one file read per sample.
    bHasStssBox = Mp4TrackHasStssBox(h, id);
    std::shared_ptr<TQelFileStream> stream;
    if (bHasStssBox) {
      LogInfo("%s bHasStssBox is true", kFn);
    } else {
      LogWarning("%s bHasStssBox is false -> will reconstruct keyframes directly from file", kFn);
      stream = std::make_shared<TQelFileStream>();
      if (!stream->Open(strMoviePath)) {
        LogError("%s unable to open video file to update keyframes", kFn);
        // Without the stream the loop below marks no sample as a key frame, but the table is still
        // built.
        stream.reset();
      }
    }
    ui32VideoTimeScale = Mp4GetTrackTimeScale(h, id);
    const uint32_t count = Mp4GetTrackNumberOfSamples(h, id);
    VideoFrames.reserve(count);
    // The MP4 library numbers samples from 1, while the tables are indexed from 0: sample 1 is
    // stored in VideoFrames[0].
    for (uint32_t sid = 1; sid <= count; ++sid) {
      TMP4VideoFrameInfo r{};
      r.index = sid;
      r.time = Mp4GetSampleTime(h, id, sid);
      r.duration = Mp4GetSampleDuration(h, id, sid);
      r.size = Mp4GetSampleSize(h, id, sid);
      r.file_offset = Mp4GetSampleFileOffset(h, id, sid);
      r.temp_storage_id = -1;
      // After opening, every sample is visible, so the visible number equals the record's index.
      // The two can differ once frames are hidden, which is why other code converts between them.
      r.visible_frame_index = sid - 1;
      r.effect = uint32_t(TMP4VideoFrameEffect::None);
      if (bHasStssBox)
        r.keyframe = Mp4GetSampleSync(h, id, sid) ? 1 : 0;
      else
        r.keyframe = stream && IsKeyframeNAL(stream, r.file_offset, r.size, ui32NALLengthSize) ? 1 : 0;
      if (sid == 1) {
        std::vector<uint8_t> bytes;
        // If the first sample cannot be read, this is logged and the table is completed without
        // it.
        if (Mp4ReadSample(h, id, sid, bytes)) {
          pFirstVideoSample.reset(new uint8_t[bytes.size() ? bytes.size() : 1]);
          std::copy(bytes.begin(), bytes.end(), pFirstVideoSample.get());
          ui32FirstVideoSampleSize = uint32_t(bytes.size());
        } else {
          LogError("%s unable to read the first video sample.", kFn);
        }
      }
      VideoFrames.push_back(r);
    }
    if (!VideoFrames.empty()) {
      const TMP4VideoFrameInfo& last = VideoFrames.back();
      LogInfo("%s video track length %I64d", kFn,
              (long long)(ui32VideoTimeScale ? (last.time + last.duration) * 1000 / ui32VideoTimeScale : 0));
    }
    ui32VisibleFramesNumber = uint32_t(VideoFrames.size());
  } else {
    ui32VisibleFramesNumber = 0;
  }

  // Setting the track number back to -1 makes the rest of the opening treat the movie as one
  // without sound.
  if (i32AudioTrackId != -1 && !ReadAudioParameters(h, uint32_t(i32AudioTrackId))) i32AudioTrackId = -1;
  if (i32AudioTrackId != -1) {
    const uint32_t id = uint32_t(i32AudioTrackId);
    ui32AudioTimeScale = Mp4GetTrackTimeScale(h, id);
    const uint32_t count = Mp4GetTrackNumberOfSamples(h, id);
    AudioFrames.reserve(count);
    for (uint32_t sid = 1; sid <= count; ++sid) {
      TMP4AudioFrameInfo r{};
      r.index = sid;
      r.time = Mp4GetSampleTime(h, id, sid);
      r.duration = Mp4GetSampleDuration(h, id, sid);
      r.size = Mp4GetSampleSize(h, id, sid);
      r.file_offset = Mp4GetSampleFileOffset(h, id, sid);
      r.temp_storage_id = -1;
      if (sid == 1) {
        std::vector<uint8_t> bytes;
        if (Mp4ReadSample(h, id, sid, bytes)) {
          pFirstAudioSample.reset(new uint8_t[bytes.size() ? bytes.size() : 1]);
          std::copy(bytes.begin(), bytes.end(), pFirstAudioSample.get());
          ui32FirstAudioSampleSize = uint32_t(bytes.size());
        } else {
          LogError("%s unable to read the first audio sample.", kFn);
        }
      }
      AudioFrames.push_back(r);
    }
    // With equal scales one tick is one PCM sample, so the right times are known: frame i starts
    // at i times the frame length, for example frame 3 at 3072 for frames of 1024. With other
    // scales the file's times are kept unchecked.
    if (ui32AudioTimeScale == ui32AudioSamplingFrequency) {
      LogInfo("%s audio track scale is equal to audio frame length, testing audio frames...", kFn);
      bool bad = false;
      for (size_t i = 0; i < AudioFrames.size(); ++i) {
        const uint64_t expected = uint64_t(i) * ui32AudioFrameLength;
        bool ok = true;
        if (AudioFrames[i].time != expected) {
          LogInfoV("%s audio frame %d sample time %I64d not equal to %d", kFn, int(i),
                   (long long)AudioFrames[i].time, int(expected));
          ok = false;
        }
        if (AudioFrames[i].duration != ui32AudioFrameLength) {
          LogInfoV("%s audio frame %d duration %I64d not equal to %d", kFn, int(i),
                   (long long)AudioFrames[i].duration, int(ui32AudioFrameLength));
          ok = false;
        }
        if (!ok) {
          bad = true;
          // One bad frame is enough to decide. At log level 2 the loop goes on so that each
          // mismatch is logged.
          if (LogGetLevel() != 2) break;
        }
      }
      if (bad) {
        LogInfoV("%s invalid audio frame times", kFn);
        // The whole table is rewritten, not just the frames that differed, so times rise evenly
        // from 0 without gaps or overlaps.
        for (size_t i = 0; i < AudioFrames.size(); ++i) {
          AudioFrames[i].time = uint64_t(i) * ui32AudioFrameLength;
          AudioFrames[i].duration = ui32AudioFrameLength;
        }
      }
    }
    if (!AudioFrames.empty()) LogInfo("%s audio track length %I64d", kFn, (long long)CalculateAudioTrackDurationMs());
  }
  LogInfo("%s exit %d video frames, %d audio frames", kFn, int(VideoFrames.size()), int(AudioFrames.size()));
  return true;
}

// Reads the raw bytes of up to the first 100 video samples for CanUseVideoDecoder. Only a file
// that cannot be opened gives false. Trouble with a sample ends the loop early and still gives
// true, so the list may be short or even empty.
bool TQelPlayerBase::LoadFirstVideoSamples() {
  static const char* const kFn = "TQelPlayerBase::LoadFirstVideoSamples";
  LogInfo("%s", kFn);
  FirstVideoSamples.clear();
  HANDLE f = CreateFileW(strMoviePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    LogError("%s unable to open mp4 file.", kFn);
    return false;
  }
  const size_t n = VideoFrames.size() < kMaxFirstVideoSamples ? VideoFrames.size() : kMaxFirstVideoSamples;
  // The samples of a well-formed file do not overlap, so together they fit in it; tables whose
  // samples share bytes could otherwise make this read the file many times over.
  LONGLONG fileSize = 0;
  GetFileSizeEx(f, &fileSize);
  uint64_t loaded = 0;
  for (size_t i = 0; i < n; ++i) {
    const TMP4VideoFrameInfo& r = VideoFrames[i];
    // The running total is checked before memory is reserved: in a file of 1000 bytes, two samples
    // of 600 each stop at the second.
    if (loaded + r.size > uint64_t(fileSize)) {
      LogError("%s samples up to %d hold more bytes than the file", kFn, int(i));
      break;
    }
    loaded += r.size;
    LONGLONG pos = -1;
    if (!SetFilePointerEx(f, LONGLONG(r.file_offset), &pos, FILE_BEGIN) || uint64_t(pos) != r.file_offset) {
      LogError("%s unable to set offset for sample %d, actual sample index %d", kFn, int(FirstVideoSamples.size()),
               int(r.index));
      break;
    }
    TFirstVideoSample s;
    // An empty sample still gets one byte, so its pointer is not null.
    s.pData.reset(new uint8_t[r.size ? r.size : 1]);
    s.ui64Time = r.time;
    DWORD got = 0;
    BOOL ok = ReadFile(f, s.pData.get(), r.size, &got, nullptr);
    // Only the bytes actually read belong to the sample.
    s.ui32Size = got;
    if (!ok || got != r.size) {
      LogError("%s unable to read sample %d, actual sample index %d", kFn, int(FirstVideoSamples.size()),
               int(r.index));
      // A sample cut short by the end of the file is kept with the bytes that arrived, and reading
      // stops there. If nothing arrived, it is left out.
      if (got != 0) FirstVideoSamples.push_back(std::move(s));
      break;
    }
    FirstVideoSamples.push_back(std::move(s));
  }
  // The breaks in the loop lead here instead of returning, so the handle is closed after a bad
  // sample too.
  CloseHandle(f);
  LogInfo("%s exit with %d", kFn, int(FirstVideoSamples.size()));
  return true;
}

// Asks the selected decoder whether it can handle this movie, using the loaded samples, the
// picture size and the parameter sets. These must be in place, so it runs after
// CreateAudioVideoFramesMap and LoadFirstVideoSamples. The decoder also receives the address of
// DecodedFrameFormat.
bool TQelPlayerBase::CanUseVideoDecoder() {
  switch (eVideoDecoder) {
    case TQelVideoDecoders::MSMF:
      return TMSMFVideoDecoder::CanUse(bDecodeToNV12, FirstVideoSamples, ui16Width, ui16Height, ui32NALLengthSize,
                                       pSPSPPSData.get(), ui32SPSPPSSize, &DecodedFrameFormat);
    case TQelVideoDecoders::OPENH264:
      return TOpenH264VideoDecoder::CanUse(bDecodeToNV12, FirstVideoSamples, ui16Width, ui16Height,
                                           ui32NALLengthSize, pSPSPPSData.get(), ui32SPSPPSSize, &DecodedFrameFormat);
    default:
      // Caught in Open, which logs it, closes the movie and returns false.
      throw std::runtime_error("Invalid decoder index.");
  }
}
