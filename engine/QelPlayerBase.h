// The exported player: one object holds at most one open movie and everything that playing,
// editing and exporting it needs. The members are public because the engine's components
// (caches, players, edits, export) work on them directly.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "editing/objects/MovieObjectsCache.h"
#include "editing/objects/ObjectsMix.h"
#include "editing/objects/QelMovieObject.h"
#include "editing/objects/QelMovieOverlay.h"
#include "engine/index/QelPlayerTypes.h"
#include "platform/win32/Win32Api.h"

struct TMp4File;
class TQelFileStream;
// Owned by the components that later complete them; null until then.
class TVeyMemoryChecker;
class TQelVideoTempStorage;
class TQelAudioTempStorage;
class TQelEncoder;
enum class TQelEncoderFormats : uint32_t;
struct TMergeMoviesTransition;
class TQelAudioTrackReader;
enum class TOpticalFlowAlgorithms : uint32_t;
class TVideoRenderer;
class TQelAudioPlayer;
class TQelVideoPlayer;
class TVideoClock;

class TQelPlayerBase;

// Holder of the open file; created once per player, only hMP4File follows Open and Close.
struct TMP4FileHolder {
  TQelPlayerBase* pOwner = nullptr;
  TMp4File* hMP4File = nullptr;
};

// One of the first video samples, read for the decoder probe.
struct TFirstVideoSample {
  std::unique_ptr<uint8_t[]> pData;
  uint32_t ui32Size = 0;
  uint64_t ui64Time = 0;
};

class QEL_EXPORT TQelPlayerBase {
 public:
  TQelPlayerBase();
  ~TQelPlayerBase();
  TQelPlayerBase(const TQelPlayerBase&) = delete;
  TQelPlayerBase& operator=(const TQelPlayerBase&) = delete;

  static void InitMemoryLeaks();
  static void ReportMemoryLeaks();
  static uint32_t GetRenderersCount();

  // ---- opening
  // A failed Open leaves the player closed. Opening while a movie is open closes it first.
  bool Open(const char16_t* pPath);
  void Close();
  bool IsOpened() const;
  uint64_t GetDuration() const { return ui64DurationMs; }
  // Copies the path with its terminator when it fits in count units, else an empty string.
  void GetFileName(char16_t* pBuffer, int iCount) const;
  uint32_t GetDisplayWidth() const { return ui16Width; }
  uint32_t GetDisplayHeight() const { return ui16Height; }

  bool CreateAudioVideoFramesMap();
  // The sample's first slice is an I slice.
  static bool IsKeyframeNAL(const std::shared_ptr<TQelFileStream>& pFile, uint64_t ui64Offset, uint64_t ui64Size,
                            uint32_t ui32NALLengthSize);
  // Reads the first (at most 100) video records' bytes into FirstVideoSamples.
  bool LoadFirstVideoSamples();
  bool CanUseVideoDecoder();
  // The file library's process-wide message function.
  static void LogMP4LibraryMessage(int iLevel, const char* pLibrary, const char* pFormat, va_list args);

  // ---- lookups
  uint32_t GetAudioFramesNumber() const { return uint32_t(AudioFrames.size()); }
  uint32_t GetVideoFramesNumber() const { return ui32VisibleFramesNumber; }
  uint32_t GetVideoTrackScale() const { return ui32VideoTimeScale; }
  uint64_t VideoFrameTimeToMs(uint64_t ui64Time) const { return VideoTrackTimeToMs(ui64Time); }
  uint64_t VideoFrameTimeFromMs(uint64_t ui64Ms) const;
  uint64_t VideoTrackTimeToMs(uint64_t ui64Time) const;
  uint64_t AudioTrackTimeToMs(uint64_t ui64Time) const;
  uint32_t FindVideoSampleBySampleTime(uint64_t ui64Time) const;
  uint32_t FindVideoSampleIndexByTime(uint64_t ui64Time) const;
  uint32_t FindVideoSampleIndexByTimeMs(uint64_t ui64Ms) const;
  uint32_t FindVisibleVideoSampleIndexAfterInvisibleByTime(uint64_t ui64Time, uint32_t ui32Start) const;
  // Throw "Invalid visible frame index" when no visible record holds the time.
  uint32_t FindVisibleVideoSampleIndexByTime(uint64_t ui64Time) const;
  uint32_t FindVisibleVideoSampleIndexByTimeMs(uint64_t ui64Ms) const;
  uint32_t FindAudioSampleBySampleTime(uint64_t ui64Time) const;
  uint32_t VisibleFrameIndexToRealFrameIndex(uint32_t ui32VisibleFrameIndex) const;
  // The time in ms a seek to a frame number starts at: a visible video frame when the movie has
  // video, else an audio record position; 0 when the number names nothing.
  uint64_t SeekPositionTimeMs(uint32_t ui32Frame) const;
  void RenumberVisibleFrames();
  void GetVideoFrameInfo(uint32_t ui32VisibleFrameIndex, TMP4VideoFrameInfo* pInfo) const;
  uint32_t GetVideoFramesInfo(TMP4VideoFrameInfo* pInfos, uint32_t ui32Count) const;
  bool CheckSampleTimes() const;
  // The first rule the maps break (a log format naming it), or null.
  static const char* SampleTimesFault(const std::vector<TMP4VideoFrameInfo>& Video,
                                      const std::vector<TMP4AudioFrameInfo>& Audio);
  uint64_t CalculateVideoTrackDuration() const;
  uint64_t CalculateVideoTrackDurationMs() const;
  uint64_t CalculateAudioTrackDuration() const;
  uint64_t CalculateAudioTrackDurationMs() const;
  void GetMinMaxGOPLength(uint32_t& ui32Min, uint32_t& ui32Max) const;

  // ---- playback control
  // The frame-displayed and end-of-play callbacks run on the video play thread: they must not call
  // Stop, Seek or anything else that stops playback of this player.
  bool Start();
  bool Stop();
  // ms or frame (a visible frame index) all ones when not given.
  bool Seek(uint64_t ui64Ms, uint32_t ui32Frame);
  uint32_t GetPlayPosition();
  bool IsPlaying();
  void SetEndOfPlayPos(uint64_t ui64Ms);
  uint32_t GetAudioEndOfPlayIndex() const;
  uint32_t GetVideoEndOfPlayIndex() const;
  void SetRenderer(TVideoRenderers eRenderer);
  TVideoRenderers GetRenderer() const { return eVideoRenderer; }
  // Throws "Invalid renderer index." for kinds of 6 or more.
  static void GetRendererName(TVideoRenderers eRenderer, char16_t* pBuffer, uint32_t ui32Count);
  void SetVideoDecoder(TQelVideoDecoders eDecoder) { eVideoDecoder = eDecoder; }
  TQelVideoDecoders GetVideoDecoder() const { return eVideoDecoder; }
  void SetOutputWindow(void* hWnd, int32_t i32X, int32_t i32Y, uint32_t ui32Width, uint32_t ui32Height);
  void Refresh();
  uint32_t GetCurrentFrame();
  void GetCurrentFrameAsRGB32Bitmap(uint8_t* pBuffer, uint32_t ui32Rows, uint32_t ui32Stride, bool bFromRenderer);
  float GetMasterVolume();
  void SetMasterVolume(float fPercent);
  bool GetMute();
  void SetMute(bool bMute);
  void SpeedFactor(double dFactor);
  // The last accepted factor.
  double SpeedFactor() const { return dSpeedFactor; }
  static double MinSpeedFactor() { return 0.0625; }
  static double MaxSpeedFactor() { return 16.0; }
  void* GetD3D9SurfacePtr(SIZE& Size, uint64_t& ui64Value);
  double GetPlayFPS();
  void SetTempFolder(const char16_t* pPath);
  void GetTempFolder(char16_t* pBuffer, int iCount) const;
  void SetFrameDisplayedCallback(TFrameDisplayedCallback pCallback, void* pUserData);
  void SetEndOfPlayCallback(TEndOfPlayCallback pCallback, void* pUserData);
  void StopCaching();
  void CheckTheAudioPlayerDeviceState();

  // ---- the audio-track read-out
  bool GetAudioTrackProperties(uint32_t& ui32Channels, uint32_t& ui32BitsPerSample, uint32_t& ui32Frequency);
  bool AudioTrackOpen(uint32_t ui32Channels, uint32_t ui32Frequency, uint32_t ui32BitsPerSample, bool bUnused,
                      uint32_t ui32StartMs);
  bool AudioTrackSeekMs(uint32_t ui32Ms);
  bool AudioTrackGetNextData(uint8_t* pBuffer, uint32_t* pui32Bytes);
  void AudioTrackClose();

  // ---- movie objects
  // The caller's record gets its id; a copy joins the list. False (nothing changed) when its frames lie
  // outside the movie.
  bool InsertImage(TQelMovieObject* pObject);
  bool InsertMarker(TQelMovieObject* pObject);
  // Also seeks back to the current frame, which restarts the caches with the new track.
  bool InsertAudioTrack(TQelMovieObject* pObject);
  int GetMovieObjectsCount(TQelMovieObjectTypes eType) const;
  // Pointers into the list stay valid until it next changes.
  TQelMovieObject* GetMovieObject(TQelMovieObjectTypes eType, int iIndex);
  TQelMovieObject* GetMovieObjectById(uint32_t ui32Id);
  // False for an id the list does not hold.
  bool RemoveMovieObjectById(uint32_t ui32Id);
  void RefreshObjectInCache(uint32_t ui32Id);
  void RefreshAllObjectsInCache();
  // Caches every object that has no cache element yet.
  void CheckMovieObjectsCache();
  static bool CopyMovieObjectDataToFolder(TQelMovieObject* pObject, const char16_t* pFolder);
  void EnableMovieObjectsForPlayback(bool bEnable);

  // ---- drawing: the renderers' draw-objects hook, on the play or export thread under the renderer lock
  bool RendererDrawObjectsCallback(uint32_t ui32FrameIndex, TVideoRenderer* pRenderer, bool bWindowPass);
  int AddMovieOverlay(int32_t i32Left, int32_t i32Top, int32_t i32Width, int32_t i32Height, int32_t i32Stride,
                      const uint8_t* pPixels, uint8_t ui8Alpha, float fScalingFactor, TQelMovieOverlayType eType,
                      bool bPremultiplied);
  bool DeleteMovieOverlay(int iIndex);
  bool UpdateMovieOverlay(int iIndex, int32_t i32Left, int32_t i32Top, int32_t i32Width, int32_t i32Height,
                          int32_t i32Stride, const uint8_t* pPixels, uint8_t ui8Alpha, float fScalingFactor,
                          bool bPremultiplied);
  bool UpdateMovieOverlay(int iIndex, int32_t i32Left, int32_t i32Top, uint8_t ui8Alpha, float fScalingFactor);
  void ClearMovieOverlays();
  int GetMovieOverlaysCount();

  // ---- mixing audio-track objects into a decoded frame of ui32Samples 16-bit samples, in place; an
  // audio cache passes its own place in the dither table (null: the player's own).
  void FindAndMixAudioTracks(uint32_t ui32AudioFrameIndex, int16_t* pBuffer, uint32_t ui32Samples,
                             TQelAudioMixDither* pDither = nullptr);
  void SetAudioMixQuality(bool bHighQuality);
  void ResetAudioMixDither();

  // ---- timeline edits: frames are visible indexes, ranges inclusive. Each refuses a bad range before it
  // stops anything; otherwise it stops playback and caching, rewrites the maps and seeks back.
  // Frame bounds all ones: the ms bound given instead chooses the frame.
  bool Crop(uint64_t ui64StartMs, uint64_t ui64EndMs, uint32_t ui32StartFrame, uint32_t ui32EndFrame);
  bool DeleteFrames(uint32_t ui32First, uint32_t ui32Last);
  // Length all ones: the length is seconds x frame rate.
  bool FreezeFrame(uint32_t ui32Frame, double dSeconds, uint32_t ui32Length);
  bool FreezeFrame(uint32_t ui32Frame, uint32_t ui32Length);
  bool RepeatFrames(uint32_t ui32First, uint32_t ui32Last);
  bool SetFrameEffect(uint32_t ui32Frame, TMP4VideoFrameEffect eEffect);
  uint64_t GetMovieDurationFromSamples() const;
  // Object upkeep after an edit; each changes the list under MovieObjectsAccess.
  void RightShiftObjects(std::vector<TQelMovieObject>& Objects, uint32_t ui32From, uint32_t ui32Count);
  void LeftShiftObjects(std::vector<TQelMovieObject>& Objects, uint32_t ui32From, uint32_t ui32Count);
  void RemoveObjects(std::vector<TQelMovieObject>& Objects, uint32_t ui32Frame);
  void TidyUpObjects(std::vector<TQelMovieObject>& Objects);
  void FixObjectsLength(std::vector<TQelMovieObject>& Objects);
  void ScaleObjects(std::vector<TQelMovieObject>& Objects, uint32_t ui32First, uint32_t ui32Last,
                    uint32_t ui32NewCount);
  void MoveObjectsToFrame(std::vector<TQelMovieObject>& Objects, uint32_t ui32From, uint32_t ui32To,
                          uint32_t ui32Target);

  // ---- speed change of visible frames first..last: coefficient above 1 slows the range down; a slower
  // range may get in-between pictures. A false result leaves the maps and objects as they were.
  bool ChangeFramesSpeed(uint32_t ui32StartFrame, uint32_t ui32EndFrame, double dCoefficient, bool bInterpolateFrames,
                         double dNewFPSLimit, TOpticalFlowAlgorithms eAlgorithm, TProgressCallback Callback,
                         void* pUserData);
  // "<random hex>_<tick hex>.<extension>", no folder.
  std::u16string GenerateRandomFilename(const std::u16string& strExtension);

  // ---- the editor state file
  bool SaveStateToFile(const char16_t* pPath);
  // Afterwards the player shows the visible frame given.
  bool RestoreStateFromFile(const char16_t* pPath, uint32_t ui32Frame);

  // ---- saving and exporting. Each covers the whole edited movie, whatever end of play is set, and holds
  // the player lock while it reads the maps. A destination that is the movie's own file is refused.
  // Copies the kept samples when no edit changed a picture, else re-encodes at the movie's size.
  bool SaveAs(const char16_t* pDestination);
  bool RecodeAndSaveAs(const char16_t* pDestination, uint32_t ui32Width, uint32_t ui32Height,
                       TProgressCallback Callback, void* pUserData);
  void SetEncoderOptions(TQelEncoderFormats eFormat, const char16_t* pMSMFEncoderName, int iNVEncoderAdapterId,
                         int iFPS, int iQuality, int i32AudioBitrateKbps, bool bLooped);
  bool IsRecodingRequiredForSaveAs() const { return !bCanUseDirectSaveAs; }
  // One file from several movies: this player's movie first, then each added player's movie with a
  // transition before it; the frame rate is numerator / denominator (integer division, at least 1).
  bool MultiExportStart(const char16_t* pDestination, uint32_t ui32Width, uint32_t ui32Height,
                        uint32_t ui32FPSNumerator, uint32_t ui32FPSDenominator, TProgressCallback Callback,
                        void* pUserData, uint64_t* pFirstVideoTimeMs);
  bool MultiExportAddMovie(TQelPlayerBase* pPlayer, TMergeMoviesTransition* pTransition, uint64_t* pFirstVideoTimeMs);
  // True only when the file is complete and every call of the export succeeded.
  bool MultiExportFinish();
  // Rewrites a finished MP4 with its index first, through a temporary file beside the destination, so
  // that source and destination may be one file and a failure leaves the destination as it was.
  static bool OptimizeMovie(const char16_t* pSource, const char16_t* pDestination);
  // One sample of the movie file (offset and size of a record) appended to a track of a file being written.
  bool CopyMP4Sample(HANDLE hFile, uint64_t ui64Offset, uint32_t ui32Size, uint64_t ui64Duration,
                     int64_t i64RenderingOffset, TMp4File* hDestination, uint32_t ui32TrackId, bool bSync);

  static void ShowInternalProblemMessage();

  // ---- members, in this order
  TVeyMemoryChecker* pMemoryChecker = nullptr;
  TQelVideoTempStorage* pVideoTempStorage = nullptr;
  TQelAudioTempStorage* pAudioTempStorage = nullptr;
  TQelEncoder* pEncoder = nullptr;
  std::u16string strTempFolder;
  TMP4FileHolder* pMP4File = nullptr;
  uint64_t ui64DurationMs = 0;
  std::u16string strMoviePath;
  int32_t i32VideoTrackId = -1;
  int32_t i32AudioTrackId = -1;
  uint32_t ui32TracksNumber = 0;
  uint32_t ui32AudioTimeScale = 0;
  uint32_t ui32VideoTimeScale = 0;
  CRITICAL_SECTION* pObjectsLock = nullptr;  // guards MovieOverlays
  std::vector<TQelMovieOverlay> MovieOverlays;
  TQelAudioTrackReader* pAudioTrackReader = nullptr;
  std::vector<TQelMovieObject> MovieObjects;
  TMovieObjectsCache MovieObjectsCache;
  // Drawing and mixing read MovieObjects and MovieObjectsCache shared for a pass; whoever changes them
  // holds the player lock and takes this exclusively only around the change. Order: the player or a
  // renderer lock, then this one; pObjectsLock only after this one is released.
  std::shared_mutex MovieObjectsAccess;
  uint32_t ui32UsedObjectId = 1;
  std::vector<TMP4AudioFrameInfo> AudioFrames;
  std::vector<TMP4VideoFrameInfo> VideoFrames;
  uint32_t ui32VisibleFramesNumber = 0;
  bool bMPEG2AAC = false;
  uint8_t ui8AACProfile = 0;
  uint32_t ui32AudioSamplingFrequency = 0;
  uint8_t ui8AudioChannels = 0;
  uint32_t ui32AudioFrameLength = 0;
  std::unique_ptr<uint8_t[]> pFirstAudioSample;
  uint32_t ui32FirstAudioSampleSize = 0;
  std::unique_ptr<uint8_t[]> pFirstVideoSample;
  uint32_t ui32FirstVideoSampleSize = 0;
  TQelAudioPlayer* pQelAudioPlayer = nullptr;
  HANDLE hStartPlayEvent = nullptr;
  CRITICAL_SECTION csPlayerLock{};
  TQelVideoPlayer* pQelVideoPlayer = nullptr;
  std::vector<TFirstVideoSample> FirstVideoSamples;
  std::unique_ptr<uint8_t[]> pSPSPPSData;
  uint32_t ui32SPSPPSSize = 0;
  uint32_t ui32NALLengthSize = 0;
  uint16_t ui16Width = 0;
  uint16_t ui16Height = 0;
  double dFrameRate = 0.0;
  BITMAPINFOHEADER DecodedFrameFormat{};
  TQelVideoDecoders eVideoDecoder = TQelVideoDecoders::MSMF;
  TVideoRenderers eVideoRenderer = TVideoRenderer_OpenGL;
  bool bDecodeToNV12 = false;
  TVideoClock* pClock = nullptr;
  uint32_t ui32AudioEndOfPlayIndex = 0xFFFFFFFFu;
  uint32_t ui32VideoEndOfPlayIndex = 0xFFFFFFFFu;
  bool bCanUseDirectSaveAs = true;
  std::mt19937_64 RandomGenerator;
  std::uniform_int_distribution<uint64_t> RandomDistribution{0, UINT64_MAX};
  TFrameDisplayedCallback FrameDisplayedCallback = nullptr;
  void* pFrameDisplayedUserData = nullptr;
  TEndOfPlayCallback EndOfPlayCallback = nullptr;
  void* pEndOfPlayUserData = nullptr;
  TQelEncoder* pMultiExportEncoder = nullptr;
  std::atomic<bool> bMovieObjectsForPlaybackEnabled{true};
  std::atomic<bool> bHighQualityAudioMix{false};
  int16_t AudioMixDither[100000] = {};
  TQelAudioMixDither OwnAudioMixDither;
  std::atomic<uint32_t> ui32AudioMixDitherResets{0};
  bool bHasStssBox = false;
  double dSpeedFactor = 1.0;

 private:
  // Copies text with its terminator when it fits in count units, else leaves an empty string.
  static void CopyWideOut(const std::u16string& strText, char16_t* pBuffer, uint64_t ui64Count);
  bool ReadAudioParameters(TMp4File* hFile, uint32_t ui32TrackId);
  // The figures of one movie that Close keeps: cleared for a new movie and after a failed Open.
  void ResetMovieFigures();
  // The record showing a visible frame, checked against the map; false when no record shows it.
  bool RecordOfVisibleFrame(uint32_t ui32VisibleFrame, uint32_t& ui32Record) const;
  // The audio record at a video time, or all ones.
  uint32_t AudioRecordAtVideoTime(uint64_t ui64VideoTime) const;
  bool InsertObject(const char* pFunction, TQelMovieObject* pObject, bool bCheckLength, bool bSeekBack);
  uint64_t VideoToAudioTime(uint64_t ui64Time) const;
  uint64_t AudioToVideoTime(uint64_t ui64Time) const;
  // first <= last < the visible count; else an error line.
  bool CheckEditFrames(const char* pFunction, uint32_t ui32First, uint32_t ui32Last) const;
  // Renumbers, recomputes the duration, seeks to the frame (all ones: no seek) and checks the maps.
  bool FinishEdit(const char* pFunction, bool bResult, uint32_t ui32SeekFrame);
  uint32_t LastVisibleFrameStartingBy(uint64_t ui64Ms) const;
  // The range's own sound stretched by the coefficient and stored as PCM frames: the new audio records.
  bool StretchRangeAudio(const char* pFunction, uint32_t ui32AudioStart, uint32_t ui32AudioEnd, double dCoefficient,
                         std::vector<TMP4AudioFrameInfo>& NewAudio);
  // The range's records with in-between pictures made and stored after the visible records V.
  bool InterpolateRange(const char* pFunction, uint32_t ui32StartRec, uint32_t ui32EndRec,
                        const std::vector<uint32_t>& V, double dStep, TOpticalFlowAlgorithms eAlgorithm,
                        TProgressCallback Callback, void* pUserData, std::vector<TMP4VideoFrameInfo>& NewVideo);
  // Moves a delete's audio range [from, to) so the sound after the cut lines up with the picture after it.
  void AlignAudioCutToMovie(uint32_t ui32After, uint64_t ui64CutStart, size_t& from, size_t& to) const;
  // Every record read from the movie names a sample of its track: index, offset and size as the file says.
  bool RecordsNameMovieSamples(const char* pFunction, const std::vector<TMP4VideoFrameInfo>& Video,
                               const std::vector<TMP4AudioFrameInfo>& Audio) const;
  void EraseObjectsIf(const char* pFunction, std::vector<TQelMovieObject>& Objects,
                      const std::function<bool(const TQelMovieObject&)>& Test);
};
