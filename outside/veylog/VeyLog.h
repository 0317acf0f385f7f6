// The wrapper's logging class, standing in for the outside VeyLogLibraryCore assembly. Every call
// passes the calling method, a composite format and its arguments:
//
//   VeyLog::Info(u"Exit {0}", result);
//
// The calling method is taken where the call is written (the format argument records it). The
// format follows .NET's composite rules: "{0}", "{1,8}" or "{1,-8}" (aligned), "{0:X}", "{0:x8}",
// "{0:D4}" for integers, "{{" and "}}" for braces; bool prints True or False. Arguments no
// placeholder uses are appended as " [a, b]", so nothing is lost (the printf-style texts some
// callers pass keep their '%' conversions as they stand), and a format that does not parse is
// written as it stands with all its arguments appended. No call throws or returns anything.
//
// The lines go to the log server through a log client (foundation/log) of the library that
// holds this code, apart from the engine's: it has the library's own module path and id, is
// started on the first call unless the program already runs it, and connects like the engine's.
// Info lines are written at every level, InfoD from level 1 and InfoV (detail) from level 2;
// Warning and Error are written as warning and error records.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <version>
#ifdef __cpp_lib_source_location
#include <source_location>
#endif

namespace VeyLogLibraryCore {

// A format together with the method that passes it.
class TVeyLogFormat {
 public:
#ifdef __cpp_lib_source_location
  TVeyLogFormat(const char16_t* text, std::source_location where = std::source_location::current())
      : sText(text != nullptr ? text : u""), pMethod(where.function_name()) {}
  TVeyLogFormat(const std::u16string& text, std::source_location where = std::source_location::current())
      : sText(text), pMethod(where.function_name()) {}
#else
  // Without std::source_location the compiler still names the function, unqualified.
  TVeyLogFormat(const char16_t* text, const char* method = __builtin_FUNCTION())
      : sText(text != nullptr ? text : u""), pMethod(method) {}
  TVeyLogFormat(const std::u16string& text, const char* method = __builtin_FUNCTION()) : sText(text), pMethod(method) {}
#endif
  std::u16string_view Text() const { return sText; }
  const char* Method() const { return pMethod; }

 private:
  std::u16string_view sText;
  const char* pMethod;
};

// Integers and enumerations print as numbers; characters are not taken (they would print as
// numbers too).
template <typename T>
concept VeyLogInteger = (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                         !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>) ||
                        std::is_enum_v<T>;

// One argument, held for the duration of the call.
class TVeyLogArg {
 public:
  enum class TKind : uint8_t { Signed, Unsigned, Double, Bool, Text16, Text8 };

  TVeyLogArg(bool v) : kind(TKind::Bool), b(v) {}
  template <VeyLogInteger T>
  TVeyLogArg(T v) : bits(uint8_t(sizeof(T) * 8)) {
    using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    if constexpr (std::is_signed_v<U>) {
      kind = TKind::Signed;
      i = int64_t(U(v));
    } else {
      kind = TKind::Unsigned;
      u = uint64_t(U(v));
    }
  }
  TVeyLogArg(double v) : kind(TKind::Double), d(v) {}
  TVeyLogArg(float v) : kind(TKind::Double), d(v) {}
  TVeyLogArg(const char16_t* s) : kind(TKind::Text16), s16(s != nullptr ? s : u"") {}
  TVeyLogArg(std::u16string_view s) : kind(TKind::Text16), s16(s) {}
  TVeyLogArg(const std::u16string& s) : kind(TKind::Text16), s16(s) {}
  TVeyLogArg(const char* s) : kind(TKind::Text8), s8(s != nullptr ? s : "") {}  // UTF-8
  TVeyLogArg(std::string_view s) : kind(TKind::Text8), s8(s) {}
  TVeyLogArg(const std::string& s) : kind(TKind::Text8), s8(s) {}

  TKind Kind() const { return kind; }
  int64_t Signed() const { return i; }
  uint64_t Unsigned() const { return u; }
  double Double() const { return d; }
  bool Bool() const { return b; }
  std::u16string_view Text16() const { return s16; }
  std::string_view Text8() const { return s8; }
  // Width of the integer type, for hexadecimal output of negative values.
  unsigned Bits() const { return bits; }

 private:
  TKind kind;
  uint8_t bits = 64;
  union {
    int64_t i;
    uint64_t u;
    double d;
    bool b;
  };
  std::u16string_view s16;
  std::string_view s8;
};

class VeyLog {
 public:
  VeyLog() = delete;

  template <typename... A>
  static void Info(TVeyLogFormat format, const A&... args) {
    Write(TLevel::Info, format, {TVeyLogArg(args)...});
  }
  template <typename... A>
  static void InfoD(TVeyLogFormat format, const A&... args) {
    Write(TLevel::InfoD, format, {TVeyLogArg(args)...});
  }
  template <typename... A>
  static void InfoV(TVeyLogFormat format, const A&... args) {
    Write(TLevel::InfoV, format, {TVeyLogArg(args)...});
  }
  template <typename... A>
  static void Warning(TVeyLogFormat format, const A&... args) {
    Write(TLevel::Warning, format, {TVeyLogArg(args)...});
  }
  template <typename... A>
  static void Error(TVeyLogFormat format, const A&... args) {
    Write(TLevel::Error, format, {TVeyLogArg(args)...});
  }

 private:
  enum class TLevel { Info, InfoD, InfoV, Warning, Error };
  static void Write(TLevel level, const TVeyLogFormat& format, std::initializer_list<TVeyLogArg> args) noexcept;
};

}  // namespace VeyLogLibraryCore
