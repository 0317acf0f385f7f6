// The editor facade: the second exported class of the engine library. It owns one player and forwards
// every entry to it; without a player (after Close or a failed Open) each entry gives the neutral
// result of its type: false, 0, all ones for frame and record indexes, null, Unknown, an empty string.
//
// The wrapper library allocates exactly one pointer's worth of memory for it and runs the exported
// constructor there: its size is part of the binding between the two libraries.
#pragma once
#include <cstdint>

#include "engine/QelPlayerBase.h"

class QEL_EXPORT TQelEditorBase {
 public:
  // Kinds 0 and 6 or more give the OpenGL renderer.
  explicit TQelEditorBase(TVideoRenderers eRenderer);
  ~TQelEditorBase();
  TQelEditorBase(const TQelEditorBase&) = delete;
  TQelEditorBase& operator=(const TQelEditorBase&) = delete;

  // A failed Open deletes the player: the facade is not revived, the caller makes a new one.
  bool Open(const char16_t* pPath);
  void Close();
  void GetFileName(char16_t* pBuffer, uint32_t ui32Count);
  void SetTempFolder(const char16_t* pPath);
  void GetTempFolder(char16_t* pBuffer, int iCount);
  static bool ConvertMediaFileToWav(const char16_t* SourceFile, const char16_t* TargetFile, uint64_t ui64PositionMs,
                                    uint64_t& ui64SizeMs, uint32_t ui32Channels, uint32_t ui32SampleSize,
                                    uint32_t ui32Frequency, TProgressCallback ProgressCallback, void* pUserData);
  static double MinSpeedFactor();
  static double MaxSpeedFactor();
  static bool CopyMovieObjectDataToFolder(TQelMovieObject* pObject, const char16_t* pFolder);
  static bool OptimizeMovie(const char16_t* pSource, const char16_t* pDestination);

  bool SaveAs(const char16_t* pDestination);
  bool RecodeAndSaveAs(const char16_t* pDestination, uint32_t ui32Width, uint32_t ui32Height,
                       TProgressCallback Callback, void* pUserData);
  void SetEncoderOptions(TQelEncoderFormats eFormat, const char16_t* pMSMFEncoderName, int iNVEncoderAdapterId,
                         int iFPS, int iQuality, int i32AudioBitrateKbps, bool bLooped);
  bool IsRecodingRequiredForSaveAs();
  bool MultiExportStart(const char16_t* pDestination, uint32_t ui32Width, uint32_t ui32Height,
                        uint32_t ui32FPSNumerator, uint32_t ui32FPSDenominator, TProgressCallback Callback,
                        void* pUserData, uint64_t* pFirstVideoTimeMs);
  // False also when the other editor has no player.
  bool MultiExportAddMovie(TQelEditorBase* pOther, TMergeMoviesTransition* pTransition, uint64_t* pFirstVideoTimeMs);
  bool MultiExportFinish();

  TVideoRenderers GetRenderer();
  uint32_t GetAudioFramesNumber();
  uint32_t GetVideoFramesNumber();
  void Refresh();
  bool IsPlaying();
  bool Play();
  bool Stop();
  bool SeekFrame(uint32_t ui32Frame);
  bool Seek(uint64_t ui64Ms);
  void SetOutputWindow(void* hWnd, int32_t i32X, int32_t i32Y, uint32_t ui32Width, uint32_t ui32Height);
  uint32_t GetDisplayWidth();
  uint32_t GetDisplayHeight();
  uint32_t GetCurrentFrame();
  bool CropFrames(uint32_t ui32First, uint32_t ui32Last);
  bool SaveStateToFile(const char16_t* pPath);
  bool RestoreStateFromFile(const char16_t* pPath, uint32_t ui32Frame);
  bool DeleteFrames(uint32_t ui32First, uint32_t ui32Last);
  bool InsertImage(TQelMovieObject* pObject);
  bool InsertMarker(TQelMovieObject* pObject);
  bool FreezeFrame(uint32_t ui32Frame, double dSeconds);
  bool FreezeFrame(uint32_t ui32Frame, uint32_t ui32Count);
  bool CheckSampleTimes();
  bool RepeatFrames(uint32_t ui32First, uint32_t ui32Last);
  void GetCurrentFrameAsRGB32Bitmap(uint8_t* pBuffer, uint32_t ui32Rows, uint32_t ui32Stride, bool bFromRenderer);
  uint32_t FindVideoSampleIndexByTimeMs(uint64_t ui64Ms);
  uint32_t FindVisibleVideoSampleIndexByTimeMs(uint64_t ui64Ms);
  uint32_t FindVisibleVideoSampleIndexByTime(uint64_t ui64Time);
  void GetVideoFrameInfo(uint32_t ui32VisibleFrameIndex, TMP4VideoFrameInfo* pInfo);
  uint32_t GetVideoFramesInfo(TMP4VideoFrameInfo* pInfos, uint32_t ui32Count);
  uint64_t VideoFrameTimeToMs(uint64_t ui64Time);
  uint64_t VideoFrameTimeFromMs(uint64_t ui64Ms);
  bool ChangeFramesSpeed(uint32_t ui32StartFrame, uint32_t ui32EndFrame, double dCoefficient, bool bInterpolateFrames, double dNewFPSLimit, TOpticalFlowAlgorithms eAlgorithm, TProgressCallback Callback, void* pUserData);
  void SetFrameDisplayedCallback(TFrameDisplayedCallback pCallback, void* pUserData);
  void SetEndOfPlayCallback(TEndOfPlayCallback pCallback, void* pUserData);
  float GetMasterVolume();
  void SetMasterVolume(float fPercent);
  bool GetMute();
  void SetMute(bool bMute);
  void* GetD3D9SurfacePtr(SIZE& Size, uint64_t& ui64Value);
  double GetPlayFPS();
  bool InsertAudioTrack(TQelMovieObject* pObject);
  bool GetAudioTrackProperties(uint32_t& ui32Channels, uint32_t& ui32BitsPerSample, uint32_t& ui32Frequency);
  int GetMovieObjectsCount(TQelMovieObjectTypes eType);
  TQelMovieObject* GetMovieObject(TQelMovieObjectTypes eType, int iIndex);
  TQelMovieObject* GetMovieObjectById(uint32_t ui32Id);
  bool RemoveMovieObjectById(uint32_t ui32Id);
  void GetMinMaxGOPLength(uint32_t& ui32Min, uint32_t& ui32Max);
  void SpeedFactor(double dFactor);
  double SpeedFactor();
  void RefreshObjectInCache(uint32_t ui32Id);
  void SetVideoDecoder(TQelVideoDecoders eDecoder);
  TQelVideoDecoders GetVideoDecoder();
  uint32_t GetVideoTrackScale();
  bool SetFrameEffect(uint32_t ui32Frame, TMP4VideoFrameEffect eEffect);
  void EnableMovieObjectsForPlayback(bool bEnable);
  int GetMovieOverlaysCount();
  int AddMovieOverlay(int32_t i32Left, int32_t i32Top, int32_t i32Width, int32_t i32Height, int32_t i32Stride, const uint8_t* pPixels, uint8_t ui8Alpha, float fScalingFactor, TQelMovieOverlayType eType, bool bPremultiplied);
  bool DeleteMovieOverlay(int iIndex);
  bool UpdateMovieOverlay(int iIndex, int32_t i32Left, int32_t i32Top, int32_t i32Width, int32_t i32Height, int32_t i32Stride, const uint8_t* pPixels, uint8_t ui8Alpha, float fScalingFactor, bool bPremultiplied);
  bool UpdateMovieOverlay(int iIndex, int32_t i32Left, int32_t i32Top, uint8_t ui8Alpha, float fScalingFactor);
  void ClearMovieOverlays();
  bool AudioTrackOpen(uint32_t ui32Channels, uint32_t ui32Frequency, uint32_t ui32BitsPerSample, bool bUnused, uint32_t ui32StartMs);
  bool AudioTrackSeekMs(uint32_t ui32Ms);
  bool AudioTrackGetNextData(uint8_t* pBuffer, uint32_t* pui32Bytes);
  void AudioTrackClose();
  void SetAudioMixQuality(bool bHighQuality);

  TQelPlayerBase* pPlayer = nullptr;

 private:
  // The player, or null with a log line naming the entry.
  TQelPlayerBase* Player(const char* pFunction);
};
static_assert(sizeof(TQelEditorBase) == sizeof(void*));
