// The wrapper's editor: one engine editor per open movie, its callbacks as std::function events, its
// records and bitmaps as the wrapper's types.
//
// Editors live in std::shared_ptr (Create); the frame records they hand out keep their editor. Events
// are held in atomic shared pointers, so a handler may be swapped while a play runs; the frame and
// end-of-play handlers run on the engine's play thread, progress handlers on the thread of the call
// that reports it. A handler that throws is caught and logged (a progress handler's throw cancels).
// A handler may not close its own editor: that would tear down the play thread it runs on, so Close
// throws InvalidOperationException there and nothing changes.
//
// After Close, every call that needs the engine editor throws ObjectDisposedException, apart from
// Refresh (nothing), GetRenderer (Unknown), GetPlayFPS (0) and GetD3D9SurfacePtr (null, 0 x 0).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dotnet/DotNetExceptions.h"
#include "platform/wpf/SystemDrawing.h"
#include "platform/wpf/WpfImaging.h"

class TQelEditorBase;
struct TMP4VideoFrameInfo;

namespace QelPlayerCore {

using TProgressEvent = std::function<bool(uint64_t ui64Current, uint64_t ui64Total)>;
using TFrameDisplayedEvent = std::function<void(uint32_t ui32FrameNum, uint64_t ui64SampleTime, uint64_t ui64SampleTimeMs)>;
using TEndOfPlayEvent = std::function<void()>;

// Twins of the engine's enumerations; the values pass unchanged.
enum TVideoRenderersCore : uint32_t {
  TVideoRenderer_Unknown = 0,
  TVideoRenderer_OpenGL = 1,
  TVideoRenderer_GDI = 2,
  TVideoRenderer_D3D9_WPF = 3,
  TVideoRenderer_DrawDib = 4,
  TVideoRenderer_D3D9 = 5,
  TVideoRenderer_Max = 6,
};
enum class TVideoDecodersCore : uint32_t { Unknown = 0, MSMF = 1, OPENH264 = 2, MAX = 3 };
enum class TQelMovieOverlayTypeCore : uint32_t { Movie = 0, Window = 1 };
enum class TQelEncoderFormatsCore : uint32_t { Unknown = 0, MP4Openh264 = 1, GIF = 2 };
enum class TMP4VideoFrameEffectCore : uint32_t { None = 0, FreezeFrame = 1, RepeatFrames = 2, ChangeSpeed = 3 };
enum class OpticalFlowAlgorithm : uint32_t { Brox = 0, LucasKanade = 1, Simple = 2, Farneback = 3 };

class TQelEditorCore;

// A copy of one engine frame record (72 bytes) and the editor it came from.
class QEL_EXPORT TQelVideoFrameInfo {
 public:
  explicit TQelVideoFrameInfo(std::shared_ptr<TQelEditorCore> editor);
  TQelVideoFrameInfo(std::shared_ptr<TQelEditorCore> editor, const TMP4VideoFrameInfo* pInfo);
  TQelVideoFrameInfo(const TQelVideoFrameInfo& other);
  TQelVideoFrameInfo& operator=(const TQelVideoFrameInfo& other);
  TQelVideoFrameInfo(TQelVideoFrameInfo&&) noexcept = default;
  TQelVideoFrameInfo& operator=(TQelVideoFrameInfo&&) noexcept = default;
  ~TQelVideoFrameInfo();

  uint64_t Time() const;
  uint64_t Duration() const;
  TMP4VideoFrameEffectCore Effect() const;
  // The millisecond time, rounded up so that it never converts back to a time before the frame.
  // Needs the editor open.
  uint64_t TimeMs() const;
  bool IsKeyFrame() const;
  const TMP4VideoFrameInfo* GetPointer() const { return pFrameInfo.get(); }
  const std::shared_ptr<TQelEditorCore>& GetEditor() const { return pQelEditorCore; }

 private:
  std::unique_ptr<TMP4VideoFrameInfo> pFrameInfo;
  std::shared_ptr<TQelEditorCore> pQelEditorCore;
};

struct TQelAudioTrackProperties {
  uint32_t ui32Channels = 0;
  uint32_t ui32SampleSize = 0;
  uint32_t ui32Frequency = 0;
};

class QEL_EXPORT TOpticalFlowAlgorithmCore {
 public:
  TOpticalFlowAlgorithmCore() = default;
  // Stored as given; only the setter clamps.
  explicit TOpticalFlowAlgorithmCore(uint32_t ui32Algorithm) : algorithm(ui32Algorithm) {}
  uint32_t Algorithm() const { return algorithm; }
  void Algorithm(uint32_t value) { algorithm = value >= 4 ? 3 : value; }

  static uint32_t Count() { return 4; }
  static std::u16string Caption(uint32_t index);
  static std::shared_ptr<TOpticalFlowAlgorithmCore> Brox();
  static std::shared_ptr<TOpticalFlowAlgorithmCore> LucasKanade();
  static std::shared_ptr<TOpticalFlowAlgorithmCore> SimplePixelsBlending();
  static std::shared_ptr<TOpticalFlowAlgorithmCore> Farneback();

 private:
  uint32_t algorithm = 3;
};

class QEL_EXPORT TFrameIsOutOfRangeException : public System::Exception {
 public:
  explicit TFrameIsOutOfRangeException(uint32_t frame);
  ~TFrameIsOutOfRangeException() override;
  uint32_t ui32FrameNum;
};

class QEL_EXPORT TTimeIsOutOfRangeException : public System::Exception {
 public:
  explicit TTimeIsOutOfRangeException(uint64_t time);
  ~TTimeIsOutOfRangeException() override;
  uint64_t ui64Time;
};

class QEL_EXPORT TQelEditorCore : public std::enable_shared_from_this<TQelEditorCore> {
 public:
  // A failing engine constructor's exception propagates.
  static std::shared_ptr<TQelEditorCore> Create(TVideoRenderersCore ui32Renderer);
  ~TQelEditorCore();
  TQelEditorCore(const TQelEditorCore&) = delete;
  TQelEditorCore& operator=(const TQelEditorCore&) = delete;

  // False for an empty name or an engine failure (the editor then has no movie; make a new one).
  bool Open(const std::u16string& mp4filename);
  // Closing twice does nothing; from this editor's own handler it throws InvalidOperationException.
  void Close();
  void Dispose() { Close(); }
  bool IsClosed() const { return pQelEditorBase.load(std::memory_order_acquire) == nullptr; }

  TFrameDisplayedEvent OnFrameDisplayed() const;
  void OnFrameDisplayed(TFrameDisplayedEvent handler);
  TEndOfPlayEvent OnEndOfPlay() const;
  void OnEndOfPlay(TEndOfPlayEvent handler);

  uint32_t GetAudioFramesNumber();
  uint32_t GetVideoFramesNumber();
  bool IsPlaying();
  bool Play();
  bool Stop();
  bool SeekFrame(uint32_t ui32Frame);
  uint32_t GetCurrentFrame();
  bool CheckSampleTimes();
  void Refresh();
  void SetOutputWindow(void* hWnd, int32_t left, int32_t top, uint32_t width, uint32_t height);
  uint32_t GetWidth();
  uint32_t GetHeight();

  bool CropFrames(uint32_t ui32Start, uint32_t ui32End);
  bool DeleteFrames(uint32_t ui32Start, uint32_t ui32End);
  bool RepeatFrames(uint32_t ui32Start, uint32_t ui32End);
  bool FreezeFrame(uint32_t ui32Frame, uint32_t ui32Length);
  bool FreezeFrame(uint32_t ui32Frame, double dSeconds);
  bool SetFrameEffect(uint32_t ui32Frame, TMP4VideoFrameEffectCore effect);
  bool ChangeFramesSpeed(uint32_t ui32Start, uint32_t ui32End, double dCoefficient, bool bInterpolate,
                         double dNewFPSLimit, const TOpticalFlowAlgorithmCore& algorithm, TProgressEvent progress);

  bool SaveAs(const std::u16string& file);
  bool RecodeAndSaveAs(const std::u16string& file, uint32_t width, uint32_t height, TProgressEvent progress);
  bool IsRecodingRequiredForSaveAs();
  void SetEncoderOptions(TQelEncoderFormatsCore format, const std::u16string& encoderName, int adapterId, int fps,
                         int quality, int audioKbps, bool looped);
  static bool OptimizeMovie(const std::u16string& source, const std::u16string& destination);
  // Not bound to the engine editor: works on a closed one too.
  bool ConvertMediaFileToWav(const std::u16string& source, const std::u16string& target, uint64_t positionMs,
                             uint64_t& sizeMs, uint32_t channels, uint32_t sampleSize, uint32_t frequency,
                             TProgressEvent progress);

  void SetTempFolder(const std::u16string& folder);
  std::u16string GetTempFolder();
  std::u16string GetFileName();
  bool SaveStateToFile(const std::u16string& file);
  bool RestoreStateFromFile(const std::u16string& file, uint32_t ui32Frame);

  uint64_t VideoFrameTimeToMs(uint64_t time);
  uint64_t VideoFrameTimeFromMs(uint64_t ms);
  uint32_t FindVideoFrameIndexByTimeMs(uint64_t ms);
  uint32_t FindVideoFrameIndexByTime(uint64_t time);
  TQelVideoFrameInfo GetVideoFrameInfo(uint32_t index);
  std::vector<TQelVideoFrameInfo> GetVideoFramesInfo();
  uint32_t VideoTrackScale();

  double MasterVolume();
  void MasterVolume(double value);
  bool Mute();
  void Mute(bool value);
  double SpeedFactor();
  void SpeedFactor(double value);
  static double MinSpeedFactor();
  static double MaxSpeedFactor();

  TVideoRenderersCore GetRenderer();
  double GetPlayFPS();
  void* GetD3D9SurfacePtr(System::Drawing::Size& size, uint64_t& lastUpdate);
  // Null when the movie has no audio or the engine cannot tell.
  std::shared_ptr<TQelAudioTrackProperties> GetAudioTrackProperties();
  void GetMinMaxGOPLength(uint32_t& min, uint32_t& max);
  TVideoDecodersCore GetVideoDecoder();
  void SetVideoDecoder(TVideoDecodersCore decoder);
  void SetAudioMixQuality(bool high);
  void EnableMovieObjectsForPlayback(bool enable);
  void RefreshObjectInCache(uint32_t id);

  int GetMovieOverlaysCount();
  // -1 (or false) for a bitmap that is not 32 bits per pixel.
  int AddMovieOverlay(int32_t left, int32_t top, const System::Windows::Media::Imaging::BitmapSource& bitmap,
                      uint8_t alpha, float scale, TQelMovieOverlayTypeCore type);
  bool UpdateMovieOverlay(int index, int32_t left, int32_t top, const System::Windows::Media::Imaging::BitmapSource& bitmap,
                          uint8_t alpha, float scale);
  bool UpdateMovieOverlay(int index, int32_t left, int32_t top, uint8_t alpha, float scale);
  bool DeleteMovieOverlay(int index);
  void ClearMovieOverlays();
  std::shared_ptr<System::Windows::Media::Imaging::BitmapSource> GetCurrentFrameAsBitmapSource(bool includeObjects);

  void TestVideoFrameIndex(uint32_t index);
  void TestVideoTime(uint64_t time);
  void TestVideoTimeMs(uint64_t ms);

 private:
  explicit TQelEditorCore(TVideoRenderersCore ui32Renderer);
  TQelEditorBase& Engine() const;
  uint64_t VisibleEndTime();
  // Engine calls that report progress: the caller's handler for the duration of the call.
  template <typename F>
  bool WithProgress(TProgressEvent progress, F&& call);

  static void FrameDisplayedCallbackStatic(void* pUser, uint32_t frame, uint64_t time, uint64_t timeMs);
  static void EndOfPlayCallbackStatic(void* pUser);
  static bool ProgressCallbackStatic(void* pUser, uint64_t current, uint64_t total);

  std::atomic<TQelEditorBase*> pQelEditorBase{nullptr};
  std::atomic<std::shared_ptr<const TProgressEvent>> ProgressEvent;
  std::atomic<std::shared_ptr<const TFrameDisplayedEvent>> mOnFrameDisplayed;
  std::atomic<std::shared_ptr<const TEndOfPlayEvent>> mOnEndOfPlay;
};

}  // namespace QelPlayerCore
