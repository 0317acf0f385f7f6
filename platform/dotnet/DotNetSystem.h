// System.Random and System.Environment as far as the wrapper uses them.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/win32/Win32Types.h"

namespace System {

// Each generator is seeded from the kernel's random source (getrandom), so generators made in
// the same millisecond, in one process or in several, do not repeat each other (.NET's default
// seed is the tick count). Not safe for concurrent use: callers lock, as with .NET's.
class QEL_EXPORT Random {
 public:
  Random();
  // 0 <= result < maxValue, uniformly; 0 for 0. ArgumentException for a negative maxValue.
  int32_t Next(int32_t maxValue);

 private:
  uint64_t NextBits();
  uint64_t state[4];
};

// What .NET's ICloneable is to callers that keep an object of their own in a wrapper record.
class QEL_EXPORT ICloneable {
 public:
  virtual ~ICloneable() = default;
  virtual std::shared_ptr<ICloneable> Clone() const = 0;
};

class QEL_EXPORT Environment {
 public:
  Environment() = delete;
  // Milliseconds of CLOCK_MONOTONIC, wrapping through the whole 32-bit range (negative half
  // included), as .NET's TickCount does.
  static int32_t TickCount();
};

}  // namespace System
