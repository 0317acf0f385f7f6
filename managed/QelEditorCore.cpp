#include "managed/QelEditorCore.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>

#include "engine/QelEditorBase.h"
#include "outside/veylog/VeyLog.h"

using VeyLogLibraryCore::VeyLog;

namespace QelPlayerCore {

namespace {

constexpr int kTextBuffer = 2600;

std::u16string Decimal(uint64_t v) {
  std::u16string s;
  do {
    s.insert(s.begin(), char16_t(u'0' + v % 10));
    v /= 10;
  } while (v != 0);
  return s;
}

// The editor whose handler runs on this thread: its Close there would tear down the thread itself.
thread_local const TQelEditorCore* tHandlerEditor = nullptr;

class THandlerScope {
 public:
  explicit THandlerScope(const TQelEditorCore* p) : pPrevious(tHandlerEditor) { tHandlerEditor = p; }
  ~THandlerScope() { tHandlerEditor = pPrevious; }

 private:
  const TQelEditorCore* pPrevious;
};

}  // namespace

// ---- small types

TQelVideoFrameInfo::TQelVideoFrameInfo(std::shared_ptr<TQelEditorCore> editor)
    : pFrameInfo(std::make_unique<TMP4VideoFrameInfo>()), pQelEditorCore(std::move(editor)) {}

TQelVideoFrameInfo::TQelVideoFrameInfo(std::shared_ptr<TQelEditorCore> editor, const TMP4VideoFrameInfo* pInfo)
    : TQelVideoFrameInfo(std::move(editor)) {
  if (pInfo != nullptr) std::memcpy(pFrameInfo.get(), pInfo, sizeof(TMP4VideoFrameInfo));
}

TQelVideoFrameInfo::TQelVideoFrameInfo(const TQelVideoFrameInfo& other)
    : TQelVideoFrameInfo(other.pQelEditorCore, other.pFrameInfo.get()) {}

TQelVideoFrameInfo& TQelVideoFrameInfo::operator=(const TQelVideoFrameInfo& other) {
  if (this != &other) *this = TQelVideoFrameInfo(other);
  return *this;
}

TQelVideoFrameInfo::~TQelVideoFrameInfo() = default;

uint64_t TQelVideoFrameInfo::Time() const { return pFrameInfo ? pFrameInfo->time : 0; }
uint64_t TQelVideoFrameInfo::Duration() const { return pFrameInfo ? pFrameInfo->duration : 0; }
TMP4VideoFrameEffectCore TQelVideoFrameInfo::Effect() const {
  return TMP4VideoFrameEffectCore(pFrameInfo ? pFrameInfo->effect : 0);
}
bool TQelVideoFrameInfo::IsKeyFrame() const { return pFrameInfo && pFrameInfo->keyframe != 0; }

uint64_t TQelVideoFrameInfo::TimeMs() const {
  if (!pQelEditorCore) throw System::ObjectDisposedException(u"TQelVideoFrameInfo");
  const uint64_t t = Time();
  uint64_t ms = pQelEditorCore->VideoFrameTimeToMs(t);
  if (pQelEditorCore->VideoFrameTimeFromMs(ms) < t) ms++;
  return ms;
}

std::u16string TOpticalFlowAlgorithmCore::Caption(uint32_t index) {
  static const char16_t* const kNames[] = {u"Brox", u"LucasKanade", u"SimplePixelsBlending", u"Farneback"};
  if (index >= 4) throw System::Exception(u"Invalid algorithm index.");
  return kNames[index];
}
std::shared_ptr<TOpticalFlowAlgorithmCore> TOpticalFlowAlgorithmCore::Brox() {
  return std::make_shared<TOpticalFlowAlgorithmCore>(0);
}
std::shared_ptr<TOpticalFlowAlgorithmCore> TOpticalFlowAlgorithmCore::LucasKanade() {
  return std::make_shared<TOpticalFlowAlgorithmCore>(1);
}
std::shared_ptr<TOpticalFlowAlgorithmCore> TOpticalFlowAlgorithmCore::SimplePixelsBlending() {
  return std::make_shared<TOpticalFlowAlgorithmCore>(2);
}
std::shared_ptr<TOpticalFlowAlgorithmCore> TOpticalFlowAlgorithmCore::Farneback() {
  return std::make_shared<TOpticalFlowAlgorithmCore>(3);
}

TFrameIsOutOfRangeException::TFrameIsOutOfRangeException(uint32_t frame)
    : System::Exception(u"The frame number " + Decimal(frame) + u" is out of range."), ui32FrameNum(frame) {
  VeyLog::Error(u"{0}", Message());
}
TFrameIsOutOfRangeException::~TFrameIsOutOfRangeException() = default;

TTimeIsOutOfRangeException::TTimeIsOutOfRangeException(uint64_t time)
    : System::Exception(u"The time " + Decimal(time) + u" is out of range."), ui64Time(time) {
  VeyLog::Error(u"{0}", Message());
}
TTimeIsOutOfRangeException::~TTimeIsOutOfRangeException() = default;

// ---- lifetime

std::shared_ptr<TQelEditorCore> TQelEditorCore::Create(TVideoRenderersCore ui32Renderer) {
  return std::shared_ptr<TQelEditorCore>(new TQelEditorCore(ui32Renderer));
}

TQelEditorCore::TQelEditorCore(TVideoRenderersCore ui32Renderer) {
  VeyLog::Info(u"Enter {0}", uint32_t(ui32Renderer));
  TQelPlayerBase::InitMemoryLeaks();
  auto* p = new TQelEditorBase(static_cast<TVideoRenderers>(ui32Renderer));
  // Registered once; the engine editor calls them until it is deleted.
  p->SetFrameDisplayedCallback(&FrameDisplayedCallbackStatic, this);
  p->SetEndOfPlayCallback(&EndOfPlayCallbackStatic, this);
  pQelEditorBase.store(p, std::memory_order_release);
  VeyLog::Info(u"Exit");
}

TQelEditorCore::~TQelEditorCore() {
  VeyLog::Info(u"Enter");
  if (tHandlerEditor == this) {
    // A handler dropped the last reference. The engine editor cannot be deleted from the thread its own work
    // runs on: unhook it from this object, and let another thread close it once that work lets go of the
    // player.
    VeyLog::Error(
        u"The editor is released by its own event handler; it is "
        u"closed on another thread");
    if (TQelEditorBase* p = pQelEditorBase.exchange(nullptr)) {
      p->SetFrameDisplayedCallback(nullptr, nullptr);
      p->SetEndOfPlayCallback(nullptr, nullptr);
      std::thread([p] {
        p->Close();
        delete p;
      }).detach();
    }
  } else {
    try {
      Close();
    } catch (const std::exception& x) {
      VeyLog::Error(u"Exception occured.", x.what());
    }
  }
  TQelPlayerBase::ReportMemoryLeaks();
  VeyLog::Info(u"Exit");
}

TQelEditorBase& TQelEditorCore::Engine() const {
  TQelEditorBase* p = pQelEditorBase.load(std::memory_order_acquire);
  if (p == nullptr) throw System::ObjectDisposedException(u"TQelEditorCore");
  return *p;
}

bool TQelEditorCore::Open(const std::u16string& mp4filename) {
  VeyLog::Info(u"Enter {0}", mp4filename);
  TQelEditorBase& e = Engine();
  if (mp4filename.empty()) {
    VeyLog::Error(u"Exit, mp4filename is null or empty");
    return false;
  }
  bool result = false;
  try {
    result = e.Open(mp4filename.c_str());
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
    result = false;
  }
  VeyLog::Info(u"Exit {0}", result);
  return result;
}

void TQelEditorCore::Close() {
  VeyLog::InfoD(u"Enter");
  if (tHandlerEditor == this)
    throw System::InvalidOperationException(u"An editor cannot be closed from its own event handler.");
  TQelEditorBase* p = pQelEditorBase.exchange(nullptr, std::memory_order_acq_rel);
  if (p != nullptr) {
    p->Close();
    delete p;
  }
  VeyLog::InfoD(u"Exit");
}

// ---- events

TFrameDisplayedEvent TQelEditorCore::OnFrameDisplayed() const {
  auto p = mOnFrameDisplayed.load();
  return p ? *p : TFrameDisplayedEvent{};
}
void TQelEditorCore::OnFrameDisplayed(TFrameDisplayedEvent handler) {
  mOnFrameDisplayed.store(handler ? std::make_shared<const TFrameDisplayedEvent>(std::move(handler)) : nullptr);
}
TEndOfPlayEvent TQelEditorCore::OnEndOfPlay() const {
  auto p = mOnEndOfPlay.load();
  return p ? *p : TEndOfPlayEvent{};
}
void TQelEditorCore::OnEndOfPlay(TEndOfPlayEvent handler) {
  mOnEndOfPlay.store(handler ? std::make_shared<const TEndOfPlayEvent>(std::move(handler)) : nullptr);
}

// The engine editor lives until Close, which stops the play thread first, so `this` outlives every call. The
// handler is read once: a swap during the call takes effect on the next frame.
void TQelEditorCore::FrameDisplayedCallbackStatic(void* pUser, uint32_t frame, uint64_t time, uint64_t timeMs) {
  auto* self = static_cast<TQelEditorCore*>(pUser);
  const auto handler = self->mOnFrameDisplayed.load();
  if (!handler) return;
  THandlerScope scope(self);
  try {
    (*handler)(frame, time, timeMs);
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
  } catch (...) {
    VeyLog::Error(u"Exception occured.");
  }
}

void TQelEditorCore::EndOfPlayCallbackStatic(void* pUser) {
  auto* self = static_cast<TQelEditorCore*>(pUser);
  const auto handler = self->mOnEndOfPlay.load();
  if (!handler) return;
  THandlerScope scope(self);
  try {
    (*handler)();
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
  } catch (...) {
    VeyLog::Error(u"Exception occured.");
  }
}

bool TQelEditorCore::ProgressCallbackStatic(void* pUser, uint64_t current, uint64_t total) {
  auto* self = static_cast<TQelEditorCore*>(pUser);
  const auto handler = self->ProgressEvent.load();
  if (!handler) return false;
  THandlerScope scope(self);
  try {
    return (*handler)(current, total);
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
  } catch (...) {
    VeyLog::Error(u"Exception occured.");
  }
  return false;  // a failing handler cancels
}

template <typename F>
bool TQelEditorCore::WithProgress(TProgressEvent progress, F&& call) {
  const bool hasHandler = static_cast<bool>(progress);
  ProgressEvent.store(hasHandler ? std::make_shared<const TProgressEvent>(std::move(progress)) : nullptr);
  try {
    return call(hasHandler ? &ProgressCallbackStatic : TProgressCallback(nullptr), static_cast<void*>(this));
  } catch (const System::ObjectDisposedException&) {
    throw;
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
    return false;
  }
}

// ---- forwarding

uint32_t TQelEditorCore::GetAudioFramesNumber() {
  VeyLog::InfoD(u"Enter");
  const uint32_t n = Engine().GetAudioFramesNumber();
  VeyLog::InfoD(u"Exit {0}", n);
  return n;
}
uint32_t TQelEditorCore::GetVideoFramesNumber() { return Engine().GetVideoFramesNumber(); }
bool TQelEditorCore::IsPlaying() { return Engine().IsPlaying(); }

bool TQelEditorCore::Play() {
  VeyLog::Info(u"Enter");
  const bool r = Engine().Play();
  VeyLog::Info(u"Exit {0}", r);
  return r;
}
bool TQelEditorCore::Stop() {
  VeyLog::Info(u"Enter");
  const bool r = Engine().Stop();
  VeyLog::Info(u"Exit {0}", r);
  return r;
}
bool TQelEditorCore::SeekFrame(uint32_t ui32Frame) {
  VeyLog::Info(u"Enter {0}", ui32Frame);
  const bool r = Engine().SeekFrame(ui32Frame);
  VeyLog::Info(u"Exit {0}", r);
  return r;
}
uint32_t TQelEditorCore::GetCurrentFrame() { return Engine().GetCurrentFrame(); }
bool TQelEditorCore::CheckSampleTimes() { return Engine().CheckSampleTimes(); }

void TQelEditorCore::Refresh() {
  VeyLog::InfoV(u"Enter");
  if (TQelEditorBase* p = pQelEditorBase.load(std::memory_order_acquire)) p->Refresh();
  VeyLog::InfoV(u"Exit");
}

void TQelEditorCore::SetOutputWindow(void* hWnd, int32_t left, int32_t top, uint32_t width, uint32_t height) {
  VeyLog::Info(u"Enter");
  Engine().SetOutputWindow(hWnd, left, top, width, height);
  VeyLog::Info(u"Exit");
}
uint32_t TQelEditorCore::GetWidth() { return Engine().GetDisplayWidth(); }
uint32_t TQelEditorCore::GetHeight() { return Engine().GetDisplayHeight(); }

bool TQelEditorCore::CropFrames(uint32_t ui32Start, uint32_t ui32End) {
  VeyLog::Info(u"Enter {0}, {1}", ui32Start, ui32End);
  const bool r = Engine().CropFrames(ui32Start, ui32End);
  VeyLog::Info(u"Exit {0}", r);
  return r;
}
bool TQelEditorCore::DeleteFrames(uint32_t ui32Start, uint32_t ui32End) {
  VeyLog::Info(u"Enter {0}, {1}", ui32Start, ui32End);
  const bool r = Engine().DeleteFrames(ui32Start, ui32End);
  VeyLog::Info(u"Exit {0}", r);
  return r;
}
bool TQelEditorCore::RepeatFrames(uint32_t ui32Start, uint32_t ui32End) {
  VeyLog::Info(u"Enter {0}, {1}", ui32Start, ui32End);
  const bool r = Engine().RepeatFrames(ui32Start, ui32End);
  VeyLog::Info(u"Exit {0}", r);
  return r;
}
bool TQelEditorCore::FreezeFrame(uint32_t ui32Frame, uint32_t ui32Length) {
  VeyLog::Info(u"Enter {0}, {1}", ui32Frame, ui32Length);
  const bool r = Engine().FreezeFrame(ui32Frame, ui32Length);
  VeyLog::Info(u"Exit {0}", r);
  return r;
}
bool TQelEditorCore::FreezeFrame(uint32_t ui32Frame, double dSeconds) {
  VeyLog::Info(u"Enter {0}, {1}", ui32Frame, dSeconds);
  const bool r = Engine().FreezeFrame(ui32Frame, dSeconds);
  VeyLog::Info(u"Exit {0}", r);
  return r;
}
bool TQelEditorCore::SetFrameEffect(uint32_t ui32Frame, TMP4VideoFrameEffectCore effect) {
  VeyLog::InfoV(u"Enter {0}, {1}", ui32Frame, uint32_t(effect));
  const bool r = Engine().SetFrameEffect(ui32Frame, TMP4VideoFrameEffect(uint32_t(effect)));
  VeyLog::InfoV(u"Exit {0}", r);
  return r;
}

bool TQelEditorCore::ChangeFramesSpeed(uint32_t ui32Start, uint32_t ui32End, double dCoefficient, bool bInterpolate,
                                       double dNewFPSLimit, const TOpticalFlowAlgorithmCore& algorithm,
                                       TProgressEvent progress) {
  VeyLog::Info(u"Enter {0}, {1}, {2}", ui32Start, ui32End, dCoefficient);
  TQelEditorBase& e = Engine();
  const bool r = WithProgress(std::move(progress), [&](TProgressCallback cb, void* user) {
    return e.ChangeFramesSpeed(ui32Start, ui32End, dCoefficient, bInterpolate, dNewFPSLimit,
                               TOpticalFlowAlgorithms(algorithm.Algorithm()), cb, user);
  });
  VeyLog::Info(u"Exit {0}", r);
  return r;
}

bool TQelEditorCore::SaveAs(const std::u16string& file) {
  VeyLog::Info(u"Enter {0}", file);
  TQelEditorBase& e = Engine();
  bool r = false;
  try {
    r = e.SaveAs(file.c_str());
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
  }
  VeyLog::Info(u"Exit {0}", r);
  return r;
}

bool TQelEditorCore::RecodeAndSaveAs(const std::u16string& file, uint32_t width, uint32_t height,
                                     TProgressEvent progress) {
  VeyLog::Info(u"Enter {0}, {1}, {2}", file, width, height);
  TQelEditorBase& e = Engine();
  const bool r = WithProgress(std::move(progress), [&](TProgressCallback cb, void* user) {
    return e.RecodeAndSaveAs(file.c_str(), width, height, cb, user);
  });
  VeyLog::Info(u"Exit {0}", r);
  return r;
}

bool TQelEditorCore::IsRecodingRequiredForSaveAs() {
  VeyLog::Info(u"Enter");
  TQelEditorBase& e = Engine();
  bool r = false;
  try {
    r = e.IsRecodingRequiredForSaveAs();
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
  }
  VeyLog::Info(u"Exit {0}", r);
  return r;
}

void TQelEditorCore::SetEncoderOptions(TQelEncoderFormatsCore format, const std::u16string& encoderName, int adapterId,
                                       int fps, int quality, int audioKbps, bool looped) {
  VeyLog::Info(
      u"Enter encoder {0}, msmf name '{1}', nv adapter {2}, fps {3}, "
      u"quality {4}, looped {5}",
      uint32_t(format), encoderName, adapterId, fps, quality, looped);
  Engine().SetEncoderOptions(TQelEncoderFormats(uint32_t(format)), encoderName.c_str(), adapterId, fps, quality,
                             audioKbps, looped);
  VeyLog::Info(u"Exit");
}

bool TQelEditorCore::OptimizeMovie(const std::u16string& source, const std::u16string& destination) {
  VeyLog::Info(u"Enter {0}, {1}", source, destination);
  const bool r = TQelEditorBase::OptimizeMovie(source.c_str(), destination.c_str());
  VeyLog::Info(u"Exit {0}", r);
  return r;
}

bool TQelEditorCore::ConvertMediaFileToWav(const std::u16string& source, const std::u16string& target,
                                           uint64_t positionMs, uint64_t& sizeMs, uint32_t channels,
                                           uint32_t sampleSize, uint32_t frequency, TProgressEvent progress) {
  VeyLog::Info(u"Enter {0}, {1}, {2}, {3}", source, target, positionMs, sizeMs);
  const bool r = WithProgress(std::move(progress), [&](TProgressCallback cb, void* user) {
    return TQelEditorBase::ConvertMediaFileToWav(source.c_str(), target.c_str(), positionMs, sizeMs, channels,
                                                 sampleSize, frequency, cb, user);
  });
  VeyLog::Info(u"Exit {0}", r);
  return r;
}

void TQelEditorCore::SetTempFolder(const std::u16string& folder) { Engine().SetTempFolder(folder.c_str()); }

std::u16string TQelEditorCore::GetTempFolder() {
  TQelEditorBase& e = Engine();
  std::u16string buffer(kTextBuffer, u'\0');
  e.GetTempFolder(buffer.data(), kTextBuffer);
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  return buffer;
}

std::u16string TQelEditorCore::GetFileName() {
  VeyLog::InfoD(u"Enter");
  TQelEditorBase& e = Engine();
  std::u16string buffer(kTextBuffer, u'\0');
  e.GetFileName(buffer.data(), kTextBuffer);
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  VeyLog::InfoD(u"Exit {0}", buffer);
  return buffer;
}

bool TQelEditorCore::SaveStateToFile(const std::u16string& file) {
  VeyLog::Info(u"Enter {0}", file);
  const bool r = Engine().SaveStateToFile(file.c_str());
  VeyLog::Info(u"Exit {0}", r);
  return r;
}
bool TQelEditorCore::RestoreStateFromFile(const std::u16string& file, uint32_t ui32Frame) {
  VeyLog::Info(u"Enter {0}, {1}", file, ui32Frame);
  const bool r = Engine().RestoreStateFromFile(file.c_str(), ui32Frame);
  VeyLog::Info(u"Exit {0}", r);
  return r;
}

uint64_t TQelEditorCore::VideoFrameTimeToMs(uint64_t time) { return Engine().VideoFrameTimeToMs(time); }
uint64_t TQelEditorCore::VideoFrameTimeFromMs(uint64_t ms) { return Engine().VideoFrameTimeFromMs(ms); }

uint32_t TQelEditorCore::FindVideoFrameIndexByTimeMs(uint64_t ms) {
  VeyLog::InfoV(u"Enter time {0}", ms);
  TestVideoTimeMs(ms);
  const uint32_t i = Engine().FindVisibleVideoSampleIndexByTimeMs(ms);
  VeyLog::InfoV(u"Exit index {0}", i);
  return i;
}
uint32_t TQelEditorCore::FindVideoFrameIndexByTime(uint64_t time) {
  VeyLog::InfoV(u"Enter time {0}", time);
  TestVideoTime(time);
  const uint32_t i = Engine().FindVisibleVideoSampleIndexByTime(time);
  VeyLog::InfoV(u"Exit index {0}", i);
  return i;
}

TQelVideoFrameInfo TQelEditorCore::GetVideoFrameInfo(uint32_t index) {
  VeyLog::InfoV(u"Enter {0}", index);
  TestVideoFrameIndex(index);
  TQelVideoFrameInfo info(shared_from_this());
  TMP4VideoFrameInfo record{};
  Engine().GetVideoFrameInfo(index, &record);
  info = TQelVideoFrameInfo(shared_from_this(), &record);
  VeyLog::InfoV(u"Exit");
  return info;
}

std::vector<TQelVideoFrameInfo> TQelEditorCore::GetVideoFramesInfo() {
  VeyLog::InfoV(u"Enter");
  TQelEditorBase& e = Engine();
  const uint32_t n = e.GetVideoFramesNumber();
  std::vector<TMP4VideoFrameInfo> buffer(n, TMP4VideoFrameInfo{});
  const uint32_t filled = n == 0 ? 0 : e.GetVideoFramesInfo(buffer.data(), n);
  if (filled != n) VeyLog::Warning(u"requested {0} frames but filles only {1}", n, filled);
  std::vector<TQelVideoFrameInfo> result;
  result.reserve(std::min(filled, n));
  const auto self = shared_from_this();
  for (uint32_t i = 0; i < filled && i < n; i++) result.emplace_back(self, &buffer[i]);
  VeyLog::InfoV(u"Exit {0}", uint32_t(result.size()));
  return result;
}

uint32_t TQelEditorCore::VideoTrackScale() { return Engine().GetVideoTrackScale(); }
double TQelEditorCore::MasterVolume() { return Engine().GetMasterVolume(); }
void TQelEditorCore::MasterVolume(double value) { Engine().SetMasterVolume(float(value)); }
bool TQelEditorCore::Mute() { return Engine().GetMute(); }
void TQelEditorCore::Mute(bool value) { Engine().SetMute(value); }
double TQelEditorCore::SpeedFactor() { return Engine().SpeedFactor(); }
void TQelEditorCore::SpeedFactor(double value) { Engine().SpeedFactor(value); }
double TQelEditorCore::MinSpeedFactor() { return TQelEditorBase::MinSpeedFactor(); }
double TQelEditorCore::MaxSpeedFactor() { return TQelEditorBase::MaxSpeedFactor(); }

TVideoRenderersCore TQelEditorCore::GetRenderer() {
  TQelEditorBase* p = pQelEditorBase.load(std::memory_order_acquire);
  return p != nullptr ? TVideoRenderersCore(uint32_t(p->GetRenderer())) : TVideoRenderer_Unknown;
}
double TQelEditorCore::GetPlayFPS() {
  TQelEditorBase* p = pQelEditorBase.load(std::memory_order_acquire);
  return p != nullptr ? p->GetPlayFPS() : 0.0;
}
void* TQelEditorCore::GetD3D9SurfacePtr(System::Drawing::Size& size, uint64_t& lastUpdate) {
  size = {};
  TQelEditorBase* p = pQelEditorBase.load(std::memory_order_acquire);
  if (p == nullptr) return nullptr;
  SIZE s{};
  void* r = p->GetD3D9SurfacePtr(s, lastUpdate);
  size.Width = s.cx;
  size.Height = s.cy;
  return r;
}

std::shared_ptr<TQelAudioTrackProperties> TQelEditorCore::GetAudioTrackProperties() {
  TQelEditorBase& e = Engine();
  if (e.GetAudioFramesNumber() == 0) return nullptr;
  auto p = std::make_shared<TQelAudioTrackProperties>();
  if (!e.GetAudioTrackProperties(p->ui32Channels, p->ui32SampleSize, p->ui32Frequency)) return nullptr;
  return p;
}

void TQelEditorCore::GetMinMaxGOPLength(uint32_t& min, uint32_t& max) {
  VeyLog::InfoV(u"Enter");
  min = 0;
  max = 0;
  Engine().GetMinMaxGOPLength(min, max);
  VeyLog::InfoV(u"Exit {0}, {1}", min, max);
}

TVideoDecodersCore TQelEditorCore::GetVideoDecoder() {
  return TVideoDecodersCore(uint32_t(Engine().GetVideoDecoder()));
}
void TQelEditorCore::SetVideoDecoder(TVideoDecodersCore d) { Engine().SetVideoDecoder(TQelVideoDecoders(uint32_t(d))); }
void TQelEditorCore::SetAudioMixQuality(bool high) { Engine().SetAudioMixQuality(high); }
void TQelEditorCore::EnableMovieObjectsForPlayback(bool enable) { Engine().EnableMovieObjectsForPlayback(enable); }
void TQelEditorCore::RefreshObjectInCache(uint32_t id) { Engine().RefreshObjectInCache(id); }

// ---- overlays and pictures

int TQelEditorCore::GetMovieOverlaysCount() { return Engine().GetMovieOverlaysCount(); }

namespace {

// The bitmap's pixels as the engine takes them: 32 bits, stride width x 4. Empty for other formats.
bool OverlayPixels(const System::Windows::Media::Imaging::BitmapSource& bitmap, std::vector<uint8_t>& pixels,
                   bool& premultiplied) {
  using System::Windows::Media::PixelFormats;
  if (bitmap.Format().BitsPerPixel() != 32) {
    VeyLog::Error(u"pBitmap format is invalid");
    return false;
  }
  const int32_t stride = bitmap.PixelWidth() * 4;
  pixels.assign(size_t(stride) * size_t(bitmap.PixelHeight()), 0);
  bitmap.CopyPixels(std::span<uint8_t>(pixels), stride, 0);
  premultiplied = bitmap.Format() == PixelFormats::Pbgra32;
  return true;
}

}  // namespace

int TQelEditorCore::AddMovieOverlay(int32_t left, int32_t top,
                                    const System::Windows::Media::Imaging::BitmapSource& bitmap, uint8_t alpha,
                                    float scale, TQelMovieOverlayTypeCore type) {
  VeyLog::Info(u"Enter {0}, {1}", left, top);
  TQelEditorBase& e = Engine();
  std::vector<uint8_t> pixels;
  bool premultiplied = false;
  if (!OverlayPixels(bitmap, pixels, premultiplied)) return -1;
  const int r = e.AddMovieOverlay(left, top, bitmap.PixelWidth(), bitmap.PixelHeight(), bitmap.PixelWidth() * 4,
                                  pixels.data(), alpha, scale, TQelMovieOverlayType(uint32_t(type)), premultiplied);
  VeyLog::Info(u"Exit {0}", r);
  return r;
}

bool TQelEditorCore::UpdateMovieOverlay(int index, int32_t left, int32_t top,
                                        const System::Windows::Media::Imaging::BitmapSource& bitmap, uint8_t alpha,
                                        float scale) {
  VeyLog::InfoV(u"Enter {0}, {1}, {2}", index, left, top);
  TQelEditorBase& e = Engine();
  std::vector<uint8_t> pixels;
  bool premultiplied = false;
  if (!OverlayPixels(bitmap, pixels, premultiplied)) return false;
  const bool r = e.UpdateMovieOverlay(index, left, top, bitmap.PixelWidth(), bitmap.PixelHeight(),
                                      bitmap.PixelWidth() * 4, pixels.data(), alpha, scale, premultiplied);
  VeyLog::InfoV(u"Exit {0}", r);
  return r;
}

bool TQelEditorCore::UpdateMovieOverlay(int index, int32_t left, int32_t top, uint8_t alpha, float scale) {
  VeyLog::InfoV(u"Enter {0}, {1}, {2}", index, left, top);
  const bool r = Engine().UpdateMovieOverlay(index, left, top, alpha, scale);
  VeyLog::InfoV(u"Exit {0}", r);
  return r;
}

bool TQelEditorCore::DeleteMovieOverlay(int index) {
  VeyLog::Info(u"Enter {0}", index);
  const bool r = Engine().DeleteMovieOverlay(index);
  VeyLog::Info(u"Exit {0}", r);
  return r;
}

void TQelEditorCore::ClearMovieOverlays() {
  VeyLog::Info(u"Enter");
  Engine().ClearMovieOverlays();
  VeyLog::Info(u"Exit");
}

std::shared_ptr<System::Windows::Media::Imaging::BitmapSource> TQelEditorCore::GetCurrentFrameAsBitmapSource(
    bool includeObjects) {
  using namespace System::Windows::Media;
  VeyLog::Info(u"Enter {0}", includeObjects);
  TQelEditorBase& e = Engine();
  const uint32_t width = e.GetDisplayWidth();
  const uint32_t height = e.GetDisplayHeight();
  auto bitmap = std::make_shared<Imaging::WriteableBitmap>(int32_t(width), int32_t(height), 96.0, 96.0,
                                                           PixelFormats::Bgr32, nullptr);
  bitmap->Lock();
  e.GetCurrentFrameAsRGB32Bitmap(static_cast<uint8_t*>(bitmap->BackBuffer()), height,
                                 uint32_t(bitmap->BackBufferStride()), includeObjects);
  bitmap->AddDirtyRect(System::Windows::Int32Rect(0, 0, int32_t(width), int32_t(height)));
  bitmap->Unlock();
  VeyLog::Info(u"Exit");
  return bitmap;
}

// ---- checks

void TQelEditorCore::TestVideoFrameIndex(uint32_t index) {
  const uint32_t n = Engine().GetVideoFramesNumber();
  if (index >= n) {
    VeyLog::Error(u"Frame indexe %d is out of range [0..%d)", index, n);
    throw TFrameIsOutOfRangeException(index);
  }
}

uint64_t TQelEditorCore::VisibleEndTime() {
  TQelEditorBase& e = Engine();
  const uint32_t n = e.GetVideoFramesNumber();
  if (n == 0) return 0;
  TMP4VideoFrameInfo last{};
  e.GetVideoFrameInfo(n - 1, &last);
  return last.time + last.duration;
}

void TQelEditorCore::TestVideoTime(uint64_t time) {
  const uint64_t end = VisibleEndTime();
  if (time >= end) {
    VeyLog::Error(u"Video time %I64d is out of range [0..%I64d)", time, end);
    throw TTimeIsOutOfRangeException(time);
  }
}

void TQelEditorCore::TestVideoTimeMs(uint64_t ms) {
  const uint64_t endTime = VisibleEndTime();
  const uint64_t end = endTime == 0 ? 0 : Engine().VideoFrameTimeToMs(endTime);
  if (ms >= end) {
    VeyLog::Error(u"Video time %I64d is out of range [0..%I64d)", ms, end);
    throw TTimeIsOutOfRangeException(ms);
  }
}

}  // namespace QelPlayerCore
