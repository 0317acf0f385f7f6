// Feeds arbitrary bytes to an image element as its animated-image stream. A stream that passes the check
// must have every byte of every frame readable and frame indices below the frame count; one that fails
// must be emptied, unless it is no longer than its header.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "editing/objects/MovieObjectsCache.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMovieObjectsCacheElement e;
  e.ui32ElementType = 1;
  e.Data.assign(data, data + size);

  if (!e.AnimatedImageCheckConstraints()) {
    Check(e.Data.empty() || e.Data.size() <= 16);
    Check(e.GetAnimationFrame(0) == nullptr);
    Check(e.GetAnimationDurationMs() == 0);
    return 0;
  }

  Check(e.Data.size() == size);
  const TAnimatedImageHeader* h = e.AnimationHeader();
  Check(h != nullptr);
  const uint32_t frames = h->ui32FrameCount;
  const size_t frameBytes = size_t(h->i32FrameHeight) * size_t(h->i32FrameStride);
  // The frames and the times must lie inside the stream.
  Check(16 + uint64_t(frames) * (frameBytes + 4) == e.Data.size());

  volatile uint64_t sum = 0;
  for (uint32_t k = 0; k < frames; ++k) {
    const uint8_t* p = e.GetAnimationFrame(k);
    Check(p == e.Data.data() + 16 + size_t(k) * frameBytes);
    uint64_t s = 0;
    for (size_t i = 0; i < frameBytes; ++i) s += p[i];
    sum = sum + s;
  }
  Check(e.GetAnimationFrame(frames) == nullptr);

  const uint64_t duration = e.GetAnimationDurationMs();
  const uint64_t probes[] = {0, duration / 4, duration / 2, duration - duration / 4, duration ? duration - 1 : 0,
                             duration, duration + 1};
  for (uint64_t ms : probes) Check(e.GetAnimationFrameIndex(ms) < frames);
  Check(e.GetAnimationFrameIndex(duration) == 0);
  return 0;
}
