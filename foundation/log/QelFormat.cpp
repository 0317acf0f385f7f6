/*
 * Formats printf-style text, narrow or UTF-16, with its own parser, because prefixes such as I64
 * and the text width of %s and %S differ here from the C library's rules. Format walks the string
 * once, fills a TSpec per conversion, takes the argument from the va_list and hands it to a Put
 * helper, which sends padded text to a TOut. TOut appends to a string or fills a caller's buffer,
 * and counts the full length either way, so the buffer functions can report how much room the text
 * needs. Numbers are still rendered by snprintf.
 */
#include "foundation/log/QelFormat.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/win32/Win32Api.h"

namespace {

// Output that either appends to a string or fills a fixed buffer; it always counts.
template <typename CharT>
class TOut {
 public:
  explicit TOut(std::basic_string<CharT>* s) : pStr(s) {}
  // buf may be null when cap is 0: the tests against nCap then prevent any write, and the pass
  // only measures.
  TOut(CharT* buf, size_t cap) : pBuf(buf), nCap(cap) {}

  void Put(const CharT* s, size_t n) {
    if (pStr) {
      pStr->append(s, n);
    } else if (nLen < nCap) {
      // Copies just the part that fits: with nCap 8, nLen 6 and n 5, k is 2, yet nLen still grows
      // to 11.
      size_t k = n < nCap - nLen ? n : nCap - nLen;
      std::memcpy(pBuf + nLen, s, k * sizeof(CharT));
    }
    nLen += n;
  }
  void Fill(CharT c, size_t n) {
    if (pStr) {
      pStr->append(n, c);
    } else {
      for (size_t i = 0; i < n && nLen + i < nCap; ++i) pBuf[nLen + i] = c;
    }
    nLen += n;
  }
  // Narrow ASCII (numbers) into either width.
  void PutAscii(const char* s, size_t n) {
    if constexpr (sizeof(CharT) == 1) {
      Put(s, n);
    } else {
      // Widening goes through a fixed block of 64 units, so text of any length needs no allocation
      // here.
      CharT tmp[64];
      while (n > 0) {
        size_t k = n < 64 ? n : 64;
        for (size_t i = 0; i < k; ++i) tmp[i] = CharT(uint8_t(s[i]));
        Put(tmp, k);
        s += k;
        n -= k;
      }
    }
  }
  // The 0 is written only if a unit is left after the text, and it is not counted. Text that fills
  // or overruns the buffer stays unterminated, so Length() must be below the capacity before the
  // buffer is used as a string.
  void Terminate() {
    if (pBuf && nLen < nCap) pBuf[nLen] = 0;
  }
  size_t Length() const { return nLen; }

 private:
  std::basic_string<CharT>* pStr = nullptr;
  CharT* pBuf = nullptr;
  size_t nCap = 0;
  size_t nLen = 0;
};

enum class TLen { None, hh, h, l, ll, I, I32, I64, L, w };

struct TSpec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  // -1 means not given, for precision too, where it differs from 0: %.0s prints nothing, %s the
  // whole string.
  int width = -1;
  int precision = -1;
  TLen len = TLen::None;
};

// With a precision, no byte beyond it is read, so the text needs no terminator within that range.
size_t StrLen(const char* s, int precision) {
  return precision < 0 ? std::strlen(s) : strnlen(s, size_t(precision));
}

size_t StrLen(const char16_t* s, int precision) {
  size_t n = 0;
  while ((precision < 0 || n < size_t(precision)) && s[n] != 0) ++n;
  return n;
}

template <typename CharT>
void PutPadded(TOut<CharT>& out, const TSpec& sp, const CharT* s, size_t n) {
  // Width counts output units: width 6 with 4 units gives a pad of 2. Left alignment wins over the
  // zero flag, because zeros on the right would change a number's value.
  size_t pad = sp.width > 0 && size_t(sp.width) > n ? size_t(sp.width) - n : 0;
  if (!sp.left) out.Fill(sp.zero ? CharT('0') : CharT(' '), pad);
  out.Put(s, n);
  if (sp.left) out.Fill(CharT(' '), pad);
}

// Text of the other width is converted first, then padded.
template <typename CharT>
void PutNarrowText(TOut<CharT>& out, const TSpec& sp, const char* s) {
  if (s == nullptr) s = "(null)";
  size_t n = StrLen(s, sp.precision);
  if constexpr (sizeof(CharT) == 1) {
    PutPadded(out, sp, s, n);
  } else {
    // Precision has already cut the source in bytes, while width applies to the converted units. A
    // two-byte é under %5S in a wide format becomes one unit and gets four spaces.
    std::u16string w = Utf8ToUtf16(std::string_view(s, n));
    PutPadded(out, sp, w.data(), w.size());
  }
}

template <typename CharT>
void PutWideText(TOut<CharT>& out, const TSpec& sp, const char16_t* s) {
  if (s == nullptr) s = u"(null)";
  size_t n = StrLen(s, sp.precision);
  if constexpr (sizeof(CharT) == 2) {
    PutPadded(out, sp, s, n);
  } else {
    std::string u = Utf16ToUtf8(std::u16string_view(s, n));
    PutPadded(out, sp, u.data(), u.size());
  }
}

// Rebuilds the conversion for snprintf with the value already widened to 64 bits.
template <typename CharT, typename T>
void PutNumber(TOut<CharT>& out, const TSpec& sp, const char* lengthMod, char conv, T value) {
  // The longest result fits: a percent sign, five flags, ten width digits, a dot with ten
  // precision digits, two length letters, the conversion and the 0 make 31 bytes.
  char spec[48];
  char* p = spec;
  *p++ = '%';
  if (sp.left) *p++ = '-';
  if (sp.plus) *p++ = '+';
  if (sp.space) *p++ = ' ';
  if (sp.alt) *p++ = '#';
  if (sp.zero) *p++ = '0';
  if (sp.width >= 0) p += std::snprintf(p, 12, "%d", sp.width);
  if (sp.precision >= 0) p += std::snprintf(p, 13, ".%d", sp.precision);
  for (const char* l = lengthMod; *l; ++l) *p++ = *l;
  *p++ = conv;
  *p = 0;
  char local[128];
  int n = std::snprintf(local, sizeof local, spec, value);
  if (n < 0) return;
  // Longer results are rendered again into a string of the exact size: %f of 1e300 has 301 digits,
  // a dot and six decimals, 308 characters in all.
  if (size_t(n) < sizeof local) {
    out.PutAscii(local, size_t(n));
  } else {
    std::string big(size_t(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec, value);
    out.PutAscii(big.data(), size_t(n));
  }
}

template <typename CharT>
int ParseNumber(const CharT*& p) {
  int v = 0;
  while (*p >= CharT('0') && *p <= CharT('9')) {
    // Further digits are skipped once v has nine, so v never exceeds 999999999 and cannot
    // overflow: 12345678901 gives 123456789.
    if (v < 100000000) v = v * 10 + int(*p - CharT('0'));
    ++p;
  }
  return v;
}

template <typename CharT>
void Format(TOut<CharT>& out, const CharT* fmt, va_list* ap) {
  constexpr bool kWide = sizeof(CharT) == 2;
  const CharT* p = fmt;
  while (*p) {
    if (*p != CharT('%')) {
      const CharT* run = p;
      while (*p && *p != CharT('%')) ++p;
      out.Put(run, size_t(p - run));
      continue;
    }
    const CharT* start = p++;
    TSpec sp;
    // Zeros met here are flags, so %08x has the zero flag and width 8, while in %10d the 1 ends
    // the loop and the width is 10.
    for (;; ++p) {
      if (*p == CharT('-')) sp.left = true;
      else if (*p == CharT('+')) sp.plus = true;
      else if (*p == CharT(' ')) sp.space = true;
      else if (*p == CharT('#')) sp.alt = true;
      else if (*p == CharT('0')) sp.zero = true;
      else break;
    }
    if (*p == CharT('*')) {
      ++p;
      int w = va_arg(*ap, int);
      if (w < 0) {
        sp.left = true;
        // INT32_MIN has no positive counterpart in an int, so it is clamped; -5 simply becomes
        // left alignment with width 5.
        w = w == INT32_MIN ? INT32_MAX : -w;
      }
      sp.width = w;
    } else if (*p >= CharT('0') && *p <= CharT('9')) {
      sp.width = ParseNumber(p);
    }
    if (*p == CharT('.')) {
      ++p;
      if (*p == CharT('*')) {
        ++p;
        int pr = va_arg(*ap, int);
        sp.precision = pr < 0 ? -1 : pr;
      } else {
        // A dot without digits gives precision 0, not "none".
        sp.precision = ParseNumber(p);
      }
    }
    switch (*p) {
      case CharT('h'):
        ++p;
        if (*p == CharT('h')) {
          ++p;
          sp.len = TLen::hh;
        } else {
          sp.len = TLen::h;
        }
        break;
      case CharT('l'):
        ++p;
        if (*p == CharT('l')) {
          ++p;
          sp.len = TLen::ll;
        } else {
          sp.len = TLen::l;
        }
        break;
      case CharT('I'):
        ++p;
        if (p[0] == CharT('6') && p[1] == CharT('4')) {
          p += 2;
          sp.len = TLen::I64;
        } else if (p[0] == CharT('3') && p[1] == CharT('2')) {
          p += 2;
          sp.len = TLen::I32;
        } else {
          sp.len = TLen::I;
        }
        break;
      case CharT('z'):
      case CharT('t'):
      case CharT('j'):
        ++p;
        sp.len = TLen::I;
        break;
      case CharT('L'):
        ++p;
        sp.len = TLen::L;
        break;
      case CharT('w'):
        ++p;
        sp.len = TLen::w;
        break;
      default:
        break;
    }
    const CharT conv = *p;
    // A format that ends inside a conversion drops the fragment: "100%" prints 100.
    if (conv == 0) break;
    ++p;
    const bool is64 = sp.len == TLen::ll || sp.len == TLen::I64 || sp.len == TLen::I;
    switch (conv) {
      case CharT('d'):
      case CharT('i'): {
        int64_t v;
        if (is64) v = va_arg(*ap, long long);
        else v = va_arg(*ap, int);
        // Small types arrive promoted to int, so the prefix cuts the value back: 300 under %hhd
        // prints 44.
        if (sp.len == TLen::hh) v = int8_t(v);
        else if (sp.len == TLen::h) v = int16_t(v);
        else if (!is64) v = int32_t(v);
        PutNumber(out, sp, "ll", 'd', static_cast<long long>(v));
        break;
      }
      case CharT('u'):
      case CharT('o'):
      case CharT('x'):
      case CharT('X'): {
        uint64_t v;
        if (is64) v = va_arg(*ap, unsigned long long);
        else v = va_arg(*ap, unsigned int);
        if (sp.len == TLen::hh) v = uint8_t(v);
        else if (sp.len == TLen::h) v = uint16_t(v);
        else if (!is64) v = uint32_t(v);
        PutNumber(out, sp, "ll", char(conv), static_cast<unsigned long long>(v));
        break;
      }
      case CharT('e'):
      case CharT('E'):
      case CharT('f'):
      case CharT('F'):
      case CharT('g'):
      case CharT('G'):
      case CharT('a'):
      case CharT('A'):
        if (sp.len == TLen::L) PutNumber(out, sp, "L", char(conv), va_arg(*ap, long double));
        else PutNumber(out, sp, "", char(conv), va_arg(*ap, double));
        break;
      case CharT('p'): {
        // Only alignment and width carry over. The pointer is always zero-filled to 16 uppercase
        // digits, so 0x1234 prints as 0000000000001234.
        TSpec ps;
        ps.left = sp.left;
        ps.width = sp.width;
        char hex[24];
        int n = std::snprintf(hex, sizeof hex, "%016llX",
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(*ap, void*))));
        CharT text[24];
        for (int i = 0; i < n; ++i) text[i] = CharT(hex[i]);
        PutPadded(out, ps, text, size_t(n));
        break;
      }
      case CharT('c'):
      case CharT('C'): {
        int v = va_arg(*ap, int);
        // Which width the character has: the format's own for %c, the other one for %C.
        bool wideChar = (conv == CharT('c')) == kWide;
        if (sp.len == TLen::h) wideChar = false;
        else if (sp.len == TLen::l || sp.len == TLen::w) wideChar = true;
        TSpec cs = sp;
        // A character is printed whatever the precision; keeping a precision of 0 would make
        // PutWideText drop it.
        cs.precision = -1;
        if (wideChar) {
          char16_t w[2] = {char16_t(v), 0};
          PutWideText(out, cs, w);
        } else if constexpr (kWide) {
          // The byte becomes a unit of the same value, with no UTF-8 decoding: 0xE9 gives U+00E9.
          CharT w = CharT(uint8_t(v));
          PutPadded(out, cs, &w, 1);
        } else {
          char c = char(v);
          PutPadded(out, cs, &c, 1);
        }
        break;
      }
      case CharT('s'):
      case CharT('S'): {
        // True for %s in a wide format and %S in a narrow one. The result decides the pointer type
        // taken from the list, so it must match what the caller passed.
        bool wideText = (conv == CharT('s')) == kWide;
        if (sp.len == TLen::h) wideText = false;
        else if (sp.len == TLen::l || sp.len == TLen::w) wideText = true;
        if (wideText) PutWideText(out, sp, va_arg(*ap, const char16_t*));
        else PutNarrowText(out, sp, va_arg(*ap, const char*));
        break;
      }
      case CharT('n'):
        // Never written through: taking the argument keeps the rest in place.
        (void)va_arg(*ap, void*);
        break;
      case CharT('%'):
        out.Put(&conv, 1);
        break;
      default:
        // Unknown conversion: shown as written.
        out.Put(start, size_t(p - start));
        break;
    }
  }
  out.Terminate();
}

}  // namespace

std::string QelFormatV(const char* format, va_list args) {
  std::string s;
  if (format == nullptr) return s;
  TOut<char> out(&s);
  va_list ap;
  va_copy(ap, args);
  Format(out, format, &ap);
  va_end(ap);
  return s;
}

std::u16string QelFormatWV(const char16_t* format, va_list args) {
  std::u16string s;
  if (format == nullptr) return s;
  TOut<char16_t> out(&s);
  va_list ap;
  va_copy(ap, args);
  Format(out, format, &ap);
  va_end(ap);
  return s;
}

std::string QelFormat(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = QelFormatV(format, ap);
  va_end(ap);
  return s;
}

std::u16string QelFormatW(const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string s = QelFormatWV(format, ap);
  va_end(ap);
  return s;
}

size_t QelFormatToBufferV(char* buf, size_t cap, const char* format, va_list args) {
  if (format == nullptr) {
    if (cap > 0) buf[0] = 0;
    return 0;
  }
  TOut<char> out(buf, cap);
  va_list ap;
  // Format consumes the copy, so the caller's args stay at their first argument. LogWriteRecord
  // relies on this when it formats a second time after growing its buffer.
  va_copy(ap, args);
  Format(out, format, &ap);
  va_end(ap);
  return out.Length();
}

// cap counts 16-bit units, not bytes, and so does the returned length, which leaves out the
// terminator. A result equal to or above cap means the text was cut or left unterminated.
size_t QelFormatToBufferWV(char16_t* buf, size_t cap, const char16_t* format, va_list args) {
  if (format == nullptr) {
    if (cap > 0) buf[0] = 0;
    return 0;
  }
  TOut<char16_t> out(buf, cap);
  va_list ap;
  va_copy(ap, args);
  Format(out, format, &ap);
  va_end(ap);
  return out.Length();
}
