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
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dotnet/DotNetExceptions.h"
#include "platform/wpf/SystemDrawing.h"
#include "platform/wpf/WpfImaging.h"
#include "managed/objects/QelObjectsForward.h"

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
class TMergeMoviesTransitionCore;
struct TQelMultiExportProgressorParameters;

// The editor and the records of one fill, in one allocation (defined in QelEditorCore.cpp).
struct TQelVideoFramesBlock;

// A copy of one engine frame record (72 bytes) and the editor it came from. The copy sits in a block
// that also holds the editor; the block never changes once filled, so copies of a record share it and
// each keeps it, and the editor, alive. A moved-from record holds nothing (a zero record, no editor).
class QEL_EXPORT TQelVideoFrameInfo {
 public:
  explicit TQelVideoFrameInfo(std::shared_ptr<TQelEditorCore> editor);
  TQelVideoFrameInfo(std::shared_ptr<TQelEditorCore> editor, const TMP4VideoFrameInfo* pInfo);
  TQelVideoFrameInfo(const TQelVideoFrameInfo& other);
  TQelVideoFrameInfo& operator=(const TQelVideoFrameInfo& other);
  TQelVideoFrameInfo(TQelVideoFrameInfo&& other) noexcept;
  TQelVideoFrameInfo& operator=(TQelVideoFrameInfo&& other) noexcept;
  ~TQelVideoFrameInfo();

  uint64_t Time() const;
  uint64_t Duration() const;
  TMP4VideoFrameEffectCore Effect() const;
  // The millisecond time, rounded up so that it never converts back to a time before the frame.
  // Needs the editor open.
  uint64_t TimeMs() const;
  bool IsKeyFrame() const;
  const TMP4VideoFrameInfo* GetPointer() const { return pFrameInfo; }
  const std::shared_ptr<TQelEditorCore>& GetEditor() const;

 private:
  friend class TQelVideoFramesInfo;
  TQelVideoFrameInfo(std::shared_ptr<const TQelVideoFramesBlock> block, const TMP4VideoFrameInfo* pInfo) noexcept
      : pBlock(std::move(block)), pFrameInfo(pInfo) {}

  std::shared_ptr<const TQelVideoFramesBlock> pBlock;
  const TMP4VideoFrameInfo* pFrameInfo = nullptr;  // in pBlock
};

// What GetVideoFramesInfo gives: the visible frames' records as the engine filled them, in one block
// with their editor, so the call costs one allocation. Elements are TQelVideoFrameInfo values sharing
// the block: they and copies of the collection stay valid on their own, whatever the editor does next.
class QEL_EXPORT TQelVideoFramesInfo {
 public:
  // Random access; elements come by value.
  class const_iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = TQelVideoFrameInfo;
    using reference = TQelVideoFrameInfo;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    TQelVideoFrameInfo operator*() const { return (*pOwner)[index]; }
    TQelVideoFrameInfo operator[](difference_type d) const { return (*pOwner)[size_t(difference_type(index) + d)]; }
    const_iterator& operator++() { ++index; return *this; }
    const_iterator operator++(int) { const_iterator was = *this; ++index; return was; }
    const_iterator& operator--() { --index; return *this; }
    const_iterator operator--(int) { const_iterator was = *this; --index; return was; }
    const_iterator& operator+=(difference_type d) { index = size_t(difference_type(index) + d); return *this; }
    const_iterator& operator-=(difference_type d) { return *this += -d; }
    friend const_iterator operator+(const_iterator i, difference_type d) { return i += d; }
    friend const_iterator operator+(difference_type d, const_iterator i) { return i += d; }
    friend const_iterator operator-(const_iterator i, difference_type d) { return i -= d; }
    friend difference_type operator-(const_iterator a, const_iterator b) {
      return difference_type(a.index) - difference_type(b.index);
    }
    friend bool operator==(const_iterator a, const_iterator b) { return a.index == b.index; }
    friend auto operator<=>(const_iterator a, const_iterator b) { return a.index <=> b.index; }

   private:
    friend class TQelVideoFramesInfo;
    const_iterator(const TQelVideoFramesInfo* owner, size_t at) : pOwner(owner), index(at) {}
    const TQelVideoFramesInfo* pOwner = nullptr;
    size_t index = 0;
  };
  using iterator = const_iterator;
  using value_type = TQelVideoFrameInfo;
  using size_type = size_t;

  TQelVideoFramesInfo() = default;

  size_t size() const { return ui32Count; }
  bool empty() const { return ui32Count == 0; }
  // An index at or past size(): ArgumentOutOfRangeException.
  TQelVideoFrameInfo operator[](size_t index) const;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, ui32Count}; }
  // The size() records themselves, for reading many without making a value for each.
  const TMP4VideoFrameInfo* data() const { return pRecords; }
  // Null for a default-constructed collection.
  const std::shared_ptr<TQelEditorCore>& GetEditor() const;

 private:
  friend class TQelEditorCore;
  TQelVideoFramesInfo(std::shared_ptr<const TQelVideoFramesBlock> block, const TMP4VideoFrameInfo* pFirst,
                      uint32_t count) noexcept
      : pBlock(std::move(block)), pRecords(pFirst), ui32Count(count) {}

  std::shared_ptr<const TQelVideoFramesBlock> pBlock;
  const TMP4VideoFrameInfo* pRecords = nullptr;  // in pBlock
  uint32_t ui32Count = 0;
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
  // A hard link where the file system allows one, else a copy (wasCopied then set; may be null).
  static bool CreateHardLinkOrCopyFile(const char16_t* source, const char16_t* destination, bool* wasCopied);
  static bool CreateHardLinkOrCopyFile(const std::u16string& source, const std::u16string& destination,
                                       bool& wasCopied);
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
  TQelVideoFramesInfo GetVideoFramesInfo();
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

  // ---- movie objects: lists, inserts, custom properties (defined in managed/objects/EditorCoreObjects.cpp)
  std::shared_ptr<TImageObjectsListCore> GetImageObjectsList();
  std::shared_ptr<TMarkerObjectsListCore> GetMarkerObjectsList();
  std::shared_ptr<TAudioTrackObjectsListCore> GetAudioTrackObjectsList();
  int GetImageObjectsCount();
  int GetMarkerObjectsCount();
  int GetAudioTrackObjectsCount();
  // Pointers into the engine's list: valid until the list next changes. Null when there is none.
  TQelMovieObject* GetImageObject(int index);
  TQelMovieObject* GetMarkerObject(int index);
  TQelMovieObject* GetAudioTrackObject(int index);
  TQelMovieObject* GetObjectById(uint32_t id);
  bool RemoveObjectById(uint32_t id);
  // Frames outside the movie: TFrameIsOutOfRangeException. A record the engine would read past
  // (custom-properties length above 10,240, an unterminated file name): false.
  bool InsertImage(TQelEditorImagePropertiesCore& view);
  bool InsertAudioTrack(TQelEditorAudioTrackPropertiesCore& view);
  bool InsertMarker(TQelEditorMarkerPropertiesCore& view);
  // Writes the bag's files into the temp folder, then inserts; newId is the engine's id.
  bool InsertImage(TImagePropertiesCore& bag, uint32_t& newId);
  bool InsertAudioTrack(TAudioTrackPropertiesCore& bag, uint32_t& newId);
  bool InsertMarker(TMarkerPropertiesCore& bag, uint32_t& newId);
  // False on a serializer error (nothing written); the stream's own errors propagate.
  static bool ObjectToStream(const std::shared_ptr<System::Xml::Serialization::IXmlSerializable>& object,
                             System::IO::Stream& stream, const System::Xml::Serialization::XmlTypeDescriptor& type);
  // Closes the stream, also on an error. Bad XML or another root: InvalidOperationException.
  static std::shared_ptr<System::Xml::Serialization::IXmlSerializable> StreamToObject(
      System::IO::Stream& stream, const System::Xml::Serialization::XmlTypeDescriptor& type);
  // ---- end of movie objects

  // ---- merging and multi-movie export (defined in managed/merge/; types in managed/merge/QelMerge.h)
  // Starts a multi-movie export with this editor's movie first; progress is scaled over totalMovies.
  bool MultiExportStart(const std::u16string& file, uint32_t width, uint32_t height, uint32_t fpsNumerator,
                        uint32_t fpsDenominator, TProgressEvent progress, uint32_t totalMovies, uint64_t* offsetMs);
  // False without a running export (nothing reaches the engine).
  bool MultiExportAddMovie(TQelEditorCore& movie, uint32_t movieIndex, const TMergeMoviesTransitionCore& transition,
                           uint64_t* offsetMs);
  bool MultiExportFinish();
  // Copies the source's objects, each file under a fresh name in this editor's temp folder, re-timed by
  // offsetMs. A record the engine would read past, or a refused insert, stops it with false (that
  // object's copies removed); a file that cannot be copied throws, after the same clean-up.
  bool CopyObjectsFrom(TQelEditorCore& source, uint64_t offsetMs);
  // False (object skipped) when it starts outside its source movie or past the end of this one.
  bool CalculateObjectNewFirstFrameAndLength(const TQelVideoFramesInfo& frames, TQelEditorCore& source,
                                             const TQelVideoFramesInfo& sourceFrames, TQelMovieObject* object,
                                             uint64_t offsetMs);
  // movies: (movie path, temp folder or none). The merged movie is newFolder's "video.mp4". True only
  // when every movie that opens is exported and all objects and the final state are written; a movie
  // that does not open is left out. Everything is closed on every path; exceptions then propagate.
  static bool MergeMovies(const std::vector<std::pair<std::u16string, std::optional<std::u16string>>>& movies,
                          const std::vector<TMergeMoviesTransitionCore>& transitions, const std::u16string& newFolder,
                          uint32_t width, uint32_t height, uint32_t fpsNumerator, uint32_t fpsDenominator,
                          TProgressEvent progress);
  // The engine's progress of the current movie as a part of the whole export: each movie covers 100
  // steps. False without a handler.
  bool MultiExportProgressCallback(uint64_t current, uint64_t total);

 private:
  static bool MultiExportProgressCallbackStatic(void* pUser, uint64_t current, uint64_t total);
  std::shared_ptr<TQelMultiExportProgressorParameters> pQelMultiExportProgressorParameters;

 public:
  // ---- end of merging and multi-movie export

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
