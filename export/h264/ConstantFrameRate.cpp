/*
 * Turns picture times into encoding decisions: a time is rounded to the frame grid, its distance
 * from the previous picture decides whether it is kept, and the interval count decides how many
 * repeats fill the gap. PlacePicture changes no state, so the caller carries the previous
 * picture's time from call to call.
 */
#include "export/h264/ConstantFrameRate.h"

#include "foundation/log/LogClient.h"

TConstantFrameRate::TConstantFrameRate(uint32_t fps) : ui32FPS(fps) {}

TConstantFrameRate::~TConstantFrameRate() {
  LogInfo("%s Video CFR stat: %I64d full frames encoded, %I64d full frames skipped, %I64d partial frames inserted, "
          "%I64d last frame timestamp",
          "TConstantFrameRate::~TConstantFrameRate", (long long)i64FullFramesEncoded, (long long)i64FullFramesSkipped,
          (long long)i64PartialFramesInserted, (long long)i64LastFrameTimestamp);
}

int TConstantFrameRate::CalculateIntervals(int64_t current, int64_t previous) const {
  if (current < previous) {
      LogError("%s current timestamp %I64d < prev timestamp %I64d", "TConstantFrameRate::CalculateIntervals",
             (long long)current, (long long)previous);
    }
  return int((double(current) - double(previous)) * double(ui32FPS) / 1000.0 + 0.5);
}

int64_t TConstantFrameRate::SnapToGrid(int64_t t) const {
  if (ui32FPS == 0) return t;
  // Nearest grid point: snapping down would put 33 ms at 0 and lose that picture at 30 fps.
  const int64_t k = int64_t(double(t) * double(ui32FPS) / 1000.0 + 0.5);
  // Cutting to whole milliseconds makes the spacing uneven: at 30 fps the points are 0, 33, 66,
  // 100.
  return int64_t(double(k) * 1000.0 / double(ui32FPS));
}

int64_t TConstantFrameRate::MinimumIntervalMs() const {
  if (ui32FPS == 0) return 0;
  const float fps = float(ui32FPS);
  // Rounded down, so the shorter 33 ms gaps at 30 fps still pass PlacePicture's test.
  return int64_t(1000.0 / double(fps));
}

TCFRPlacement TConstantFrameRate::PlacePicture(int64_t t, bool bHasPrevious, int64_t previousMs) const {
  TCFRPlacement out;
  if (!IsValidFrameRate(ui32FPS)) {  // never divide by a frame rate the encoder should have refused
    out.bDrop = true;
    return out;
  }
  out.i64TimeMs = SnapToGrid(t);
  out.i64PreviousMs = previousMs;
  if (!bHasPrevious) return out;
  const int64_t d = out.i64TimeMs - previousMs;
  if (d < MinimumIntervalMs()) {
    out.bDrop = true;
    return out;
  }
  const int n = CalculateIntervals(out.i64TimeMs, previousMs);
  if (n > 1) {
    // At 30 fps with the previous picture at 33, t = 140 snaps to 133: 100 ms are 3 intervals, so
    // 2 repeats, at 66 and 99.
    out.i32Repeats = n - 1;
    out.dStep = (double(out.i64TimeMs) - double(previousMs)) / double(n);
  }
  return out;
}
