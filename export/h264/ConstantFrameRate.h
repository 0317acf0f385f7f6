// Puts the export's pictures on the output frame grid: each picture's time is snapped to the
// nearest grid point, a picture that lands less than one frame after the previous one is dropped,
// and a larger gap is filled by encoding the previous picture again at evenly spaced times.
#pragma once
#include <cstdint>

// Where one new picture goes (times are milliseconds on the output timeline).
struct TCFRPlacement {
  bool bDrop = false;         // too early: neither converted nor encoded; the previous picture stays
  int64_t i64TimeMs = 0;      // where the new picture is encoded
  int32_t i32Repeats = 0;     // how often the previous picture is encoded again before it
  int64_t i64PreviousMs = 0;  // time of the previous picture
  double dStep = 0.0;         // spacing of the repetitions

  // Time of the i-th repetition, i = 1 to i32Repeats.
  int64_t RepeatTimeMs(int32_t i) const { return int64_t(double(i) * dStep + double(i64PreviousMs)); }
};

class TConstantFrameRate {
 public:
  explicit TConstantFrameRate(uint32_t fps);
  ~TConstantFrameRate();
  TConstantFrameRate(const TConstantFrameRate&) = delete;
  TConstantFrameRate& operator=(const TConstantFrameRate&) = delete;

  // A frame rate the rule can divide by. The encoders refuse others at initialisation.
  static bool IsValidFrameRate(uint32_t fps) { return fps >= 1 && fps <= 1000; }

  // Frame intervals between the two times, rounded to the nearest whole number.
  int CalculateIntervals(int64_t current, int64_t previous) const;

  // The nearest grid point to t, and the smallest distance two encoded pictures may have.
  int64_t SnapToGrid(int64_t t) const;
  int64_t MinimumIntervalMs() const;

  // The rule for a new picture at time t; bHasPrevious false for the first picture.
  TCFRPlacement PlacePicture(int64_t t, bool bHasPrevious, int64_t previousMs) const;

  uint32_t ui32FPS;
  int64_t i64FullFramesEncoded = 0;
  int64_t i64FullFramesSkipped = 0;
  int64_t i64PartialFramesInserted = 0;
  int64_t i64LastFrameTimestamp = 0;
};
