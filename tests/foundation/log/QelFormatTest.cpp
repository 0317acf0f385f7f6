/*
 * Compares the log formatter's output with fixed texts, for narrow formats, wide formats and
 * output to a buffer of limited size. Most tests build a table of finished results and expected
 * texts, and one loop compares them. The cases follow the Windows rules for length prefixes and
 * string types: "l" means 32 bits, "I64" means 64, and %S takes text of the other width. Narrow
 * output is UTF-8.
 */
#include "foundation/log/QelFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/Win32Api.h"

namespace {

// got is computed while the table is being built, so every call in a table has run before the
// first comparison.
struct TCase {
  const char* what;
  std::string got;
  std::string want;
};

void Check(const std::vector<TCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(QelFormat, IntegersAndLengthPrefixes) {
  // Larger than 32 bits, so a conversion that reads too few bytes of the argument shows a
  // different number.
  const int64_t big = 0x123456789ALL;
  // The low 32 bits of this value are zero, so reading half of it would print 0.
  const size_t sz = size_t(1) << 40;
  // The short prefixes cut the argument down: 0x18001 keeps 0x8001, which is -32767 as a signed
  // 16-bit number, and 0x1FF keeps 0xFF, which is -1 or 255. "several" puts a 64-bit argument
  // between two ints, so a wrong width would upset the number after it.
  Check({
      {"plain d", QelFormat("%d", -42), "-42"},
      {"i", QelFormat("%i", 7), "7"},
      {"u of -1", QelFormat("%u", -1), "4294967295"},
      {"l is 32 bits", QelFormat("%lu", 0xFFFFFFFFu), "4294967295"},
      {"l sign", QelFormat("%ld", -5), "-5"},
      {"ll", QelFormat("%lld", -big), "-78187493530"},
      {"I64d", QelFormat("%I64d", big), "78187493530"},
      {"I64u", QelFormat("%I64u", uint64_t(-1)), "18446744073709551615"},
      {"I64x", QelFormat("%I64x", big), "123456789a"},
      {"I64X", QelFormat("%I64X", big), "123456789A"},
      {"I32d", QelFormat("%I32d", -3), "-3"},
      {"I is size_t", QelFormat("%Iu", sz), "1099511627776"},
      {"z is size_t", QelFormat("%zu", sz), "1099511627776"},
      {"h truncates", QelFormat("%hd", 0x18001), "-32767"},
      {"hu", QelFormat("%hu", 0x1FFFF), "65535"},
      {"hh", QelFormat("%hhd", 0x1FF), "-1"},
      {"hhu", QelFormat("%hhu", 0x1FF), "255"},
      {"o", QelFormat("%o", 8), "10"},
      {"alt x", QelFormat("%#x", 255), "0xff"},
      {"width", QelFormat("[%5d]", 42), "[   42]"},
      {"left", QelFormat("[%-5d]", 42), "[42   ]"},
      {"zero", QelFormat("[%05d]", -42), "[-0042]"},
      {"plus", QelFormat("%+d", 3), "+3"},
      {"space", QelFormat("% d", 3), " 3"},
      {"precision", QelFormat("%.4d", 7), "0007"},
      {"star width", QelFormat("[%*d]", 4, 1), "[   1]"},
      {"negative star width is left", QelFormat("[%*d]", -4, 1), "[1   ]"},
      {"star precision", QelFormat("%.*d", 3, 5), "005"},
      {"08X of a 32-bit code", QelFormat("0x%08X", 0x80004005u), "0x80004005"},
      {"several", QelFormat("%d %I64d %d", 1, int64_t(2), 3), "1 2 3"},
  });
}

TEST(QelFormat, FloatsPointersCharsAndPercent) {
  char ptrText[32];
  // Pointers print as 16 capital digits with leading zeros and no "0x", here 000000001234ABCD.
  std::snprintf(ptrText, sizeof ptrText, "%016llX", 0x1234ABCDull);
  // 2.25 is exact in binary, so one decimal is a tie and rounds to the even digit, 2.2. An unknown
  // conversion is copied to the output, while a lone percent sign at the end disappears.
  Check({
      {"f", QelFormat("%f", 1.5), "1.500000"},
      {"precision f", QelFormat("%.2f", 3.14159), "3.14"},
      {"width f", QelFormat("[%8.3f]", -1.0), "[  -1.000]"},
      {"e", QelFormat("%e", 12345.678), "1.234568e+04"},
      {"E", QelFormat("%.1E", 0.00012), "1.2E-04"},
      {"g", QelFormat("%g", 0.0001), "0.0001"},
      {"G", QelFormat("%G", 1e20), "1E+20"},
      {"float promoted", QelFormat("%.1f", double(2.25f)), "2.2"},
      {"p", QelFormat("%p", reinterpret_cast<void*>(uintptr_t(0x1234ABCD))), ptrText},
      {"c", QelFormat("[%c]", 'x'), "[x]"},
      {"c width", QelFormat("[%3c]", 'x'), "[  x]"},
      {"lc is UTF-16", QelFormat("%lc", int(u'\u00e9')), "\xc3\xa9"},
      {"C is UTF-16", QelFormat("%C", int(u'A')), "A"},
      {"percent", QelFormat("100%%"), "100%"},
      {"unknown shown", QelFormat("%y"), "%y"},
      {"trailing percent", QelFormat("abc%"), "abc"},
  });
}

TEST(QelFormat, NarrowFormatStrings) {
  const char16_t* wide = u"Gr\u00fc\u00dfe \U0001F600";
  // Typed variables, so that the variable arguments carry real character pointers that happen to
  // be null.
  const char* nul = nullptr;
  const char16_t* wnul = nullptr;
  // The literal is split before "e" because a hex escape takes in every hex digit that follows it.
  // The emoji is a surrogate pair in the source and must come out as one four-byte sequence.
  Check({
      {"s", QelFormat("<%s>", "abc"), "<abc>"},
      {"S is UTF-16", QelFormat("<%S>", wide), "<Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80>"},
      {"ls is UTF-16", QelFormat("<%ls>", u"w"), "<w>"},
      {"ws is UTF-16", QelFormat("<%ws>", u"w"), "<w>"},
      {"hs is narrow", QelFormat("<%hs>", "n"), "<n>"},
      {"null narrow", QelFormat("%s", nul), "(null)"},
      {"null wide", QelFormat("%S", wnul), "(null)"},
      {"width s", QelFormat("[%5s]", "ab"), "[   ab]"},
      {"left s", QelFormat("[%-5s]", "ab"), "[ab   ]"},
      {"precision s", QelFormat("[%.2s]", "abcdef"), "[ab]"},
      {"star precision s", QelFormat("[%.*s]", 3, "abcdef"), "[abc]"},
      {"qualified name convention", QelFormat("%s exit with %d", "TFoo::Bar", 0), "TFoo::Bar exit with 0"},
  });
}

TEST(QelFormat, PrecisionReadsNoFurtherThanItAllows) {
  // A buffer without terminator, printed with a precision, must not be read past.
  std::vector<char> raw(4, 'z');
  // Exactly as long as the precision used below, so looking for a terminator would read outside
  // the allocation. For %S in a narrow format the precision here covers three UTF-16 units.
  std::vector<char16_t> rawW(3, u'q');
  EXPECT_EQ(QelFormat("%.4s", raw.data()), "zzzz");
  EXPECT_EQ(QelFormat("%.3S", rawW.data()), "qqq");
  EXPECT_EQ(QelFormatW(u"%.4S", raw.data()), u"zzzz");
}

// In a wide format the plain letters change sides: %s and %c take UTF-16, %S and %C take narrow
// text. The prefixes "h" and "l" name the width outright, so %hs and %ls mean the same in both
// kinds of format.
TEST(QelFormat, WideFormats) {
  const char* nul = nullptr;
  const char16_t* wnul = nullptr;
  struct TWCase {
    const char* what;
    std::u16string got;
    std::u16string want;
  };
  std::vector<TWCase> cases = {
      {"s is UTF-16", QelFormatW(u"<%s>", u"\u00e9t\u00e9"), u"<\u00e9t\u00e9>"},
      {"S is narrow", QelFormatW(u"<%S>", "\xc3\xa9t\xc3\xa9"), u"<\u00e9t\u00e9>"},
      {"hs is narrow", QelFormatW(u"<%hs>", "abc"), u"<abc>"},
      {"ls is UTF-16", QelFormatW(u"<%ls>", u"abc"), u"<abc>"},
      {"null wide", QelFormatW(u"%s", wnul), u"(null)"},
      {"null narrow", QelFormatW(u"%S", nul), u"(null)"},
      {"numbers", QelFormatW(u"%d/%I64u/%08x", -1, uint64_t(1) << 33, 255u), u"-1/8589934592/000000ff"},
      {"float", QelFormatW(u"%.3f", 0.5), u"0.500"},
      {"c is UTF-16", QelFormatW(u"%c", int(u'\u0416')), u"\u0416"},
      {"C is narrow", QelFormatW(u"%C", int('x')), u"x"},
      {"width", QelFormatW(u"[%-4s]", u"a"), u"[a   ]"},
      {"percent", QelFormatW(u"%%"), u"%"},
      {"path", QelFormatW(u"%s::%s failed, file %s", u"TFoo", u"Open", u"/tmp/a b.mp4"),
       u"TFoo::Open failed, file /tmp/a b.mp4"},
  };
  // Converted to UTF-8 so that a failure prints readable text.
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.got), Utf16ToUtf8(c.want)) << c.what;
}

// Turns variable arguments into the va_list that QelFormatToBufferV takes, and returns its count:
// the length of the whole text, even when the buffer holds less.
size_t ToBuffer(char* buf, size_t cap, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  size_t n = QelFormatToBufferV(buf, cap, format, ap);
  va_end(ap);
  return n;
}

TEST(QelFormat, ToBufferCountsBeyondCapacityWithoutOverrun) {
  char buf[8];
  // The filler makes an overrun visible, and it also shows that a terminator found later was
  // written by the call.
  std::memset(buf, '#', sizeof buf);
  // "abcdef-12" has 9 characters and 4 fit. The cut text fills the capacity completely, with no
  // terminator inside it, so the result is compared by length.
  EXPECT_EQ(ToBuffer(buf, 4, "%s-%d", "abcdef", 12), 9u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(buf[4], '#') << "nothing written past the capacity";
  // Seven characters leave one byte of eight, and the terminator goes there.
  EXPECT_EQ(ToBuffer(buf, sizeof buf, "%d", 1234567), 7u);
  EXPECT_STREQ(buf, "1234567");
  // Long numeric output beyond the local scratch buffer.
  EXPECT_EQ(QelFormat("%300d", 1).size(), 300u);
  // One digit, the point and 200 decimals make 202 characters.
  EXPECT_EQ(QelFormat("%.200f", 1.0).size(), 202u);
}

}  // namespace
