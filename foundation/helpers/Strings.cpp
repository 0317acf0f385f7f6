/*
 * Converts integers and UTF-16 text into the string forms the engine uses, handing format parsing
 * and strict UTF-8 encoding to shared routines.
 */
#include <cstdarg>

#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/QelFormat.h"

std::u16string IntToWideString(int value) {
  // Through int64 so that INT_MIN's magnitude fits.
  int64_t v = value;
  bool negative = v < 0;
  uint64_t magnitude = negative ? uint64_t(-v) : uint64_t(v);
  char16_t digits[24];
  size_t n = 0;
  // Digits come out lowest first, so 42 is stored as '2', '4' and copied backwards below. Testing
  // at the end lets 0 produce one digit.
  do {
    digits[n++] = char16_t(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::u16string out;
  if (negative) out.push_back(u'-');
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

std::u16string FormatWideStringV(const char16_t* format, va_list args) {
  if (format == nullptr) return std::u16string();
  return QelFormatWV(format, args);
}

std::u16string FormatWideString(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string out = FormatWideStringV(format, args);
  va_end(args);
  return out;
}

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  // Three bytes per unit is the worst case, so the string never has to grow.
  out.reserve(text.size() * 3);
  for (char16_t u : text) {
    uint32_t c = u;
    if (c <= 0x7F) {
      out.push_back(char(c));
    } else if (c <= 0x7FF) {
      // U+00E9 becomes C3 A9: the upper bits give 3, the low six give 0x29.
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      // U+20AC becomes E2 82 AC.
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string WideToUtf8Win32(std::u16string_view text) {
  if (text.empty()) return std::string();
  return Utf16ToUtf8(text);
}
