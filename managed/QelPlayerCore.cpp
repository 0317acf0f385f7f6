/*
 * Passes a host's calls on to one engine player held in an atomic pointer. The constructor creates
 * the player and Close takes it out of the pointer and destroys it; in between, calls that need it
 * fetch it through Engine(), which throws once the pointer is null. Most entries run inside
 * Logged, which writes their log lines and hands their result back. Engine() is called inside the
 * logged lambda, so a call on a closed player still leaves its enter line.
 */
#include "managed/QelPlayerCore.h"

#include <exception>

#include "engine/QelPlayerBase.h"
#include "managed/QelCoreText.h"
#include "managed/QelEntryLog.h"
#include "outside/veylog/VeyLog.h"

using VeyLogLibraryCore::VeyLog;

namespace QelPlayerCore {

namespace {

// Counted in char16_t units. GetRendererName uses it both for its array and for the size given to
// the engine, so the two cannot drift apart.
constexpr uint32_t kRendererNameBuffer = 128;

// Unlocks on every way out, so that an engine exception leaves the bitmap usable.
class TBitsLock {
 public:
  // Does not lock anything itself: LockBits must have succeeded before. Only references are kept,
  // so the bitmap and its data have to outlive this object.
  TBitsLock(System::Drawing::Bitmap& b, const System::Drawing::Imaging::BitmapData& d) : bitmap(b), data(d) {}
  ~TBitsLock() { bitmap.UnlockBits(data); }
  // A copy would unlock the same bits a second time.
  TBitsLock(const TBitsLock&) = delete;
  TBitsLock& operator=(const TBitsLock&) = delete;

 private:
  System::Drawing::Bitmap& bitmap;
  const System::Drawing::Imaging::BitmapData& data;
};

}  // namespace

// ---- lifetime

TQelPlayerCore::TQelPlayerCore() {
  Logged<TLogLevel::Info>(u"Enter", [&] {
    TQelPlayerBase::InitMemoryLeaks();
    // Allocated at the engine's own size: the wrapper never assumes the member list.
    pQelPlayerBase.store(new TQelPlayerBase(), std::memory_order_release);
  });
}

TQelPlayerCore::~TQelPlayerCore() {
  // Made here, so that the line names the destructor rather than the lambda.
  const VeyLogLibraryCore::TVeyLogFormat fault(u"Exception occured.");
  Logged<TLogLevel::Info>(u"Enter", [&] {
    // An exception leaving a destructor ends the program, so one from Close is logged here;
    // Dispose lets it pass to the caller.
    try {
      Close();
    } catch (const std::exception& x) {
      VeyLog::Error(fault, x.what());
    }
    TQelPlayerBase::ReportMemoryLeaks();
  });
}

void TQelPlayerCore::Dispose() {
  Logged<TLogLevel::Info>(u"Enter", [&] {
    Close();
    TQelPlayerBase::ReportMemoryLeaks();
  });
}

void TQelPlayerCore::Close() {
  Logged<TLogLevel::InfoD>(u"Enter", [&] {
    // The exchange hands the pointer to one caller only, so repeated or simultaneous calls cannot
    // delete the player twice. Engine() already throws while the player is being closed.
    if (TQelPlayerBase* p = pQelPlayerBase.exchange(nullptr, std::memory_order_acq_rel)) {
      p->Close();
      delete p;
    }
  });
}

// The acquire load pairs with the constructor's release store, so a caller sees a fully built
// player. The reference is good only until Close, so fetch it for each call and do not keep it.
TQelPlayerBase& TQelPlayerCore::Engine() const {
  TQelPlayerBase* p = pQelPlayerBase.load(std::memory_order_acquire);
  if (p == nullptr) throw System::ObjectDisposedException(u"TQelPlayerCore");
  return *p;
}

bool TQelPlayerCore::Open(const std::u16string& file) {
  return Logged<TLogLevel::Info, kEngineFaultsGiveFalse>(
      u"Enter {0}", [&] { return Engine().Open(file.c_str()); }, file);
}

// ---- the movie

bool TQelPlayerCore::IsOpened() {
  VeyLog::InfoD(u"Enter");
  return Engine().IsOpened();
}

uint64_t TQelPlayerCore::GetDuration() {
  return Logged<TLogLevel::InfoD>(u"Enter", [&] { return Engine().GetDuration(); });
}

std::u16string TQelPlayerCore::GetFileName() {
  return Logged<TLogLevel::InfoD>(u"Enter", [&] {
    // Fetched before ReadEngineText starts, so a closed player throws before any text is read.
    TQelPlayerBase& e = Engine();
    return ReadEngineText([&](char16_t* buffer, int count) { e.GetFileName(buffer, count); });
  });
}

uint32_t TQelPlayerCore::GetAudioFramesNumber() {
  return Logged<TLogLevel::InfoD>(u"Enter", [&] { return Engine().GetAudioFramesNumber(); });
}

uint32_t TQelPlayerCore::GetVideoFramesNumber() {
  return Logged<TLogLevel::InfoD>(u"Enter", [&] { return Engine().GetVideoFramesNumber(); });
}

// Neither size getter writes log lines.
uint32_t TQelPlayerCore::GetWidth() { return Engine().GetDisplayWidth(); }
uint32_t TQelPlayerCore::GetHeight() { return Engine().GetDisplayHeight(); }

// ---- playback

void TQelPlayerCore::Start() {
  Logged<TLogLevel::InfoD>(u"Enter", [&] { Engine().Start(); });
}

void TQelPlayerCore::Stop() {
  Logged<TLogLevel::InfoD>(u"Enter", [&] { Engine().Stop(); });
}

uint32_t TQelPlayerCore::GetPlayPosition() {
  return Logged<TLogLevel::InfoV>(u"Enter", [&] { return Engine().GetPlayPosition(); });
}

bool TQelPlayerCore::IsPlaying() {
  return Logged<TLogLevel::InfoV>(u"Enter", [&] { return Engine().IsPlaying(); });
}

bool TQelPlayerCore::Seek(uint64_t ms) {
  // No frame given: the time decides.
  return Logged<TLogLevel::InfoV>(
      u"Enter {0}", [&] { return Engine().Seek(ms, 0xFFFFFFFFu); }, ms);
}

void TQelPlayerCore::SetEndOfPlayPos(uint64_t ms) {
  Logged<TLogLevel::InfoV>(
      u"Enter {0}", [&] { Engine().SetEndOfPlayPos(ms); }, ms);
}

void TQelPlayerCore::SetRenderer(uint32_t renderer) {
  // The number is cast without a range check; judging it is left to the engine.
  Logged<TLogLevel::InfoV>(
      u"Enter {0}", [&] { Engine().SetRenderer(TVideoRenderers(renderer)); }, renderer);
}

uint32_t TQelPlayerCore::GetRenderer() {
  return Logged<TLogLevel::InfoV>(u"Enter", [&] { return uint32_t(Engine().GetRenderer()); });
}

uint32_t TQelPlayerCore::GetRenderersCount() {
  return Logged<TLogLevel::InfoV>(u"Enter", [] { return TQelPlayerBase::GetRenderersCount(); });
}

std::u16string TQelPlayerCore::GetRendererName(uint32_t renderer) {
  // Zeroed, so the name is empty if the engine writes nothing.
  char16_t buffer[kRendererNameBuffer] = {};
  TQelPlayerBase::GetRendererName(TVideoRenderers(renderer), buffer, kRendererNameBuffer);
  return std::u16string(buffer);
}

void TQelPlayerCore::SetOutputWindow(void* hWnd, int32_t left, int32_t top, uint32_t width, uint32_t height) {
  Engine().SetOutputWindow(hWnd, left, top, width, height);
}

// ---- edits and saving

bool TQelPlayerCore::Crop(uint64_t fromMs, uint64_t toMs) {
  // No frame bounds: the times choose the frames.
  return Logged<TLogLevel::InfoV>(
      u"Enter {0}, {1}", [&] { return Engine().Crop(fromMs, toMs, 0xFFFFFFFFu, 0xFFFFFFFFu); }, fromMs, toMs);
}

bool TQelPlayerCore::SaveAs(const std::u16string& file) {
  VeyLog::Info(u"Enter {0}", file);
  // Outside the try, so a closed player throws instead of giving false. Open gets the same split
  // from Logged, which rethrows ObjectDisposedException.
  TQelPlayerBase& e = Engine();
  try {
    return e.SaveAs(file.c_str());
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
    return false;
  }
}

// ---- pictures

std::shared_ptr<System::Drawing::Bitmap> TQelPlayerCore::GetCurrentFrameAsRGB32Bitmap(bool includeObjects) {
  using namespace System::Drawing;
  TQelPlayerBase& e = Engine();
  const uint32_t width = e.GetDisplayWidth();
  const uint32_t height = e.GetDisplayHeight();
  auto bitmap = std::make_shared<Bitmap>(int32_t(width), int32_t(height), Imaging::PixelFormat::Format32bppArgb);
  const Imaging::BitmapData data = bitmap->LockBits(Rectangle{0, 0, int32_t(width), int32_t(height)},
                                                    Imaging::ImageLockMode::ReadWrite, bitmap->GetPixelFormat());
  {
    TBitsLock lock(*bitmap, data);
    // The engine writes straight into the bitmap's memory. The stride is the length of a row in
    // bytes: at 4 bytes a pixel, a width of 640 gives 2560. The inner block ends before the
    // return, so the caller receives an unlocked bitmap.
    e.GetCurrentFrameAsRGB32Bitmap(static_cast<uint8_t*>(data.Scan0), height, uint32_t(data.Stride), includeObjects);
  }
  return bitmap;
}

}  // namespace QelPlayerCore
