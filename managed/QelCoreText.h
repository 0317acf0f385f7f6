// The wrapper's texts: numbers in its own messages (exceptions, the bags' ToString), written without a
// locale, and the texts the engine fills into a caller's buffer.
// Internal to the wrapper library: nothing here is exported.
#pragma once
#include <limits.h>

#include <cstdint>
#include <string>

namespace QelPlayerCore {

inline std::u16string Decimal(uint64_t v) {
  std::u16string s;
  do {
    s.insert(s.begin(), char16_t(u'0' + v % 10));
    v /= 10;
  } while (v != 0);
  return s;
}

// .NET's "{0:X}": upper-case hexadecimal without leading zeros, as the wrapper names its files and folders.
inline std::u16string UpperHex(uint64_t v) {
  std::u16string s;
  do {
    s.insert(s.begin(), u"0123456789ABCDEF"[v & 15]);
    v >>= 4;
  } while (v != 0);
  return s;
}

// The engine keeps paths as given, and a Linux path may take PATH_MAX - 1 bytes: as many UTF-16 units at
// most, and the terminator. The engine gives an empty text for one that does not fit.
inline constexpr int kEngineTextBuffer = PATH_MAX + 1;

// What fill(buffer, kEngineTextBuffer) writes, up to its terminator.
template <typename F>
std::u16string ReadEngineText(F&& fill) {
  std::u16string buffer(kEngineTextBuffer, u'\0');
  fill(buffer.data(), kEngineTextBuffer);
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  return buffer;
}

}  // namespace QelPlayerCore
