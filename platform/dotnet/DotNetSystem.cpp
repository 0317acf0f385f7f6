#include "platform/dotnet/DotNetSystem.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dotnet/DotNetExceptions.h"
#include "platform/win32/Win32Api.h"

namespace System {

namespace {

uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Random::Random() {
  size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(state);
  while (got < sizeof state) {
    ssize_t n = ::getrandom(bytes + got, sizeof state - got, 0);
    if (n > 0) {
      got += size_t(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof state) {
    // No kernel source (a very old kernel or a seccomp filter): the clock and the process id
    // still keep two processes apart.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec) + (uint64_t(::getpid()) << 40);
    for (uint64_t& s : state) s = SplitMix(x);
  }
  // An all-zero state would stay zero.
  if ((state[0] | state[1] | state[2] | state[3]) == 0) state[0] = 1;
}

// xoshiro256**.
uint64_t Random::NextBits() {
  const uint64_t result = Rotl(state[1] * 5, 7) * 9;
  const uint64_t t = state[1] << 17;
  state[2] ^= state[0];
  state[3] ^= state[1];
  state[1] ^= state[2];
  state[0] ^= state[3];
  state[2] ^= t;
  state[3] = Rotl(state[3], 45);
  return result;
}

int32_t Random::Next(int32_t maxValue) {
  if (maxValue < 0) throw ArgumentException(u"'maxValue' must be greater than or equal to zero.");
  if (maxValue <= 1) return 0;
  // Multiply and shift, dropping the few low products that would favour small results.
  const uint32_t range = uint32_t(maxValue);
  const uint32_t threshold = uint32_t(-range) % range;
  for (;;) {
    uint64_t m = (NextBits() >> 32) * range;
    if (uint32_t(m) >= threshold) return int32_t(m >> 32);
  }
}

int32_t Environment::TickCount() { return int32_t(GetTickCount()); }

}  // namespace System
