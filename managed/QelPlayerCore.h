// The wrapper's plain player: one engine player, for hosts that only play, trim and save a recording
// (no objects, undo or events; those are the editor's).
//
// Open and SaveAs turn an engine exception into false; every other call passes the engine's answer and
// exceptions on. After Close the engine player is gone for good: every call that needs it throws
// ObjectDisposedException, while Close and Dispose do nothing and the statics still work.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dotnet/DotNetExceptions.h"
#include "platform/wpf/SystemDrawing.h"

class TQelPlayerBase;

namespace QelPlayerCore {

class QEL_EXPORT TQelPlayerCore {
 public:
  // A failing engine constructor's exception propagates.
  TQelPlayerCore();
  ~TQelPlayerCore();
  TQelPlayerCore(const TQelPlayerCore&) = delete;
  TQelPlayerCore& operator=(const TQelPlayerCore&) = delete;

  // The name goes to the engine as it is, empty included.
  bool Open(const std::u16string& file);
  // Destroys the engine player; a second Close does nothing.
  void Close();
  void Dispose();
  bool IsClosed() const { return pQelPlayerBase.load(std::memory_order_acquire) == nullptr; }

  bool IsOpened();
  uint64_t GetDuration();
  std::u16string GetFileName();
  uint32_t GetAudioFramesNumber();
  uint32_t GetVideoFramesNumber();
  void Start();
  void Stop();
  uint32_t GetPlayPosition();
  bool IsPlaying();
  uint32_t GetWidth();
  uint32_t GetHeight();
  bool Seek(uint64_t ms);
  // Each bound becomes the last visible frame starting by its time (the engine's rule for bounds in ms).
  bool Crop(uint64_t fromMs, uint64_t toMs);
  bool SaveAs(const std::u16string& file);
  void SetEndOfPlayPos(uint64_t ms);
  // TVideoRenderers values as plain numbers.
  void SetRenderer(uint32_t renderer);
  uint32_t GetRenderer();
  static uint32_t GetRenderersCount();
  // An index past the last renderer: the engine's exception.
  static std::u16string GetRendererName(uint32_t renderer);
  // The display size in 32-bit ARGB. Without a movie (size 0) the bitmap's ArgumentException propagates.
  std::shared_ptr<System::Drawing::Bitmap> GetCurrentFrameAsRGB32Bitmap(bool includeObjects);
  void SetOutputWindow(void* hWnd, int32_t left, int32_t top, uint32_t width, uint32_t height);

 private:
  TQelPlayerBase& Engine() const;

  std::atomic<TQelPlayerBase*> pQelPlayerBase{nullptr};
};

}  // namespace QelPlayerCore
