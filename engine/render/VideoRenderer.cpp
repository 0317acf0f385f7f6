/*
 * Holds the state and default behaviour shared by renderers: the lock, a ring of presentation
 * times, the current frame index and the clipping of images. PrepareFrame records the index and
 * RenderFrame stamps the ring, from which GetPlayFPS derives its rate. The remaining drawing and
 * read-back operations are placeholders for derived classes to override.
 */
#include "engine/render/VideoRenderer.h"

#include "foundation/log/LogClient.h"

// The ring gets 30 zeroed entries, matching the default of ui32FrameTicksCount; the two must stay
// equal because the count bounds every index into the vector.
TVideoRenderer::TVideoRenderer(TVideoRenderers kind, HWND hWindow, int32_t left, int32_t top, uint32_t outputWidth,
                               uint32_t outputHeight, uint32_t frameWidth, uint32_t frameHeight, uint32_t movieWidth,
                               uint32_t movieHeight, TDrawObjectsCallback callback, void* context)
    : RendererKind(kind),
      FrameTicks(30, 0),
      hWnd(hWindow),
      i32Left(left),
      i32Top(top),
      ui32OutputWidth(outputWidth),
      ui32OutputHeight(outputHeight),
      ui32FrameWidth(frameWidth),
      ui32FrameHeight(frameHeight),
      ui32MovieWidth(movieWidth),
      ui32MovieHeight(movieHeight),
      pDrawObjectsCallback(callback),
      pDrawObjectsContext(context) {
  // Created here so that the lock already exists when a derived constructor body runs.
  pRendererLock = new CRITICAL_SECTION();
  InitializeCriticalSection(pRendererLock);
}

TVideoRenderer::~TVideoRenderer() {
  DeleteCriticalSection(pRendererLock);
  delete pRendererLock;
  pRendererLock = nullptr;
}

bool TVideoRenderer::IsInitialized() { return bInitialized; }

void TVideoRenderer::RenderFrame() {
  TLock lock(this);
  FrameTicks[ui32FrameTicksPosition] = int32_t(GetTickCount());
  // The position names the next slot to write, so once the ring is full it points at the oldest
  // stamp.
  ui32FrameTicksPosition = (ui32FrameTicksPosition + 1) % ui32FrameTicksCount;
}

void TVideoRenderer::GetPreparedFrame(uint8_t*, uint32_t, uint32_t, bool) {}

void TVideoRenderer::GetScaledPreparedFrame(uint8_t*, uint32_t, uint32_t, uint32_t) {}

void TVideoRenderer::PrepareFrame(uint32_t ui32FrameIndex, const uint8_t*) {
  TLock lock(this);
  ui32CurrentFrame = ui32FrameIndex;
}

void TVideoRenderer::ChangeOutputWindow(HWND, int32_t, int32_t, uint32_t, uint32_t) {}

// Holding the lock across both virtual calls keeps another thread from preparing a different frame
// in between; the nested locks work because a critical section is recursive.
void TVideoRenderer::PrepareAndRenderFrame(uint32_t ui32FrameIndex, const uint8_t* pFrame) {
  TLock lock(this);
  PrepareFrame(ui32FrameIndex, pFrame);
  RenderFrame();
}

void TVideoRenderer::DrawBitmapWithAlpha(int32_t, int32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, bool, uint8_t,
                                         bool, float, bool) {
  MessageBoxW(nullptr, u"DrawBitmapWithAlpha is not implemented.", u"Error", MB_OK | MB_ICONERROR);
}

void TVideoRenderer::DrawBitmapWithAlpha(const TQelMovieObject*, TVLBitmap*, uint8_t, bool, float, bool) {}

double TVideoRenderer::GetPlayFPS() {
  TLock lock(this);
  const uint32_t n = ui32FrameTicksCount;
  double sum = 0;
  uint32_t count = 0;
  // From the newest stamp back to the oldest: n - 1 neighbouring pairs.
  uint32_t newer = (ui32FrameTicksPosition + n - 1) % n;
  for (uint32_t step = 1; step < n; ++step) {
    const uint32_t older = (newer + n - 1) % n;
    // 0 marks an empty entry. The tick count passes 2^31 after 24.8 days of uptime and wraps after
    // 49.7: stamps are compared as unsigned differences, so both halves of the cycle count.
    const uint32_t a = uint32_t(FrameTicks[newer]), b = uint32_t(FrameTicks[older]);
    if (a != 0 && b != 0) {
      // Unsigned subtraction survives the wrap: from 0xFFFFFFF0 to 0x10 gives 32 ms.
      sum += double(uint32_t(a - b));
      ++count;
    }
    newer = older;
  }
  if (count == 0) return 0;
  // Stamps 1000, 1040 and 1080 give two intervals with a mean of 40 ms, hence 25 frames per
  // second.
  return 1000.0 / (sum / count);
}

bool TVideoRenderer::CheckAndFixImageConstraints(int32_t& left, int32_t& top, const uint8_t*& pixels, uint32_t& width,
                                                 uint32_t& height, uint32_t stride, uint32_t surfaceWidth,
                                                 uint32_t surfaceHeight, bool bBottomUp) {
  static const char* fn = "TVideoRenderer::CheckAndFixImageConstraints";
  // The sums are 64-bit so that a negative offset and an unsigned size mix correctly; top -10 with
  // height 10 ends at 0 and is rejected.
  if (int64_t(top) + int64_t(height) <= 0 || int64_t(top) >= int64_t(surfaceHeight)) {
    LogInfoV("%s top is out of range", fn);
    return false;
  }
  if (int64_t(left) + int64_t(width) <= 0 || int64_t(left) >= int64_t(surfaceWidth)) {
    LogInfoV("%s left is out of range", fn);
    return false;
  }
  if (top < 0) {
    height = uint32_t(int64_t(height) + top);
    // With top -10 and height 100, 90 rows remain. Top-down pixels skip the first 10 rows;
    // bottom-up storage has the cut rows last, so its pointer stays.
    if (!bBottomUp) pixels += size_t(-int64_t(top)) * stride;
    top = 0;
  }
  if (left < 0) {
    width = uint32_t(int64_t(width) + left);
    pixels += size_t(-int64_t(left)) * 4;
    left = 0;
  }
  if (height >= surfaceHeight) {
    // Bottom-up storage begins with the lowest row, so reducing 100 rows to 80 skips the first 20
    // stored.
    if (bBottomUp) pixels += size_t(height - surfaceHeight) * stride;
    height = surfaceHeight;
  }
  if (width >= surfaceWidth) width = surfaceWidth;
  return true;
}
