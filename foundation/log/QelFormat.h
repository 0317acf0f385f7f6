// printf formatting with the original runtime's rules, narrow and UTF-16.
//
// Conversions: d i u o x X c s p f F e E g G a A %, with flags "-+ #0", width, precision and
// '*'. Length prefixes: hh h (8, 16 bits), none and l (32 bits: long is 32 bits there),
// ll I64 (64 bits), I32 (32 bits), I z t j (size_t width), L (long double). Strings and chars:
// in narrow formats %s and %c are narrow and %S %ls %ws %C %lc UTF-16; in wide formats %s and
// %c are UTF-16 and %S %hs %C %hc narrow. Narrow text is UTF-8. A null string prints "(null)".
// The precision of a string bounds how many of its units are read.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>

std::string QelFormatV(const char* format, va_list args);
std::u16string QelFormatWV(const char16_t* format, va_list args);
std::string QelFormat(const char* format, ...);
std::u16string QelFormatW(const char16_t* format, ...);

// Formats into buf (cap units) and returns the whole formatted length, terminator excluded.
// Only when that length is below cap is the text complete and terminated; otherwise grow the
// buffer and format again from a fresh copy of the arguments.
size_t QelFormatToBufferV(char* buf, size_t cap, const char* format, va_list args);
size_t QelFormatToBufferWV(char16_t* buf, size_t cap, const char16_t* format, va_list args);
