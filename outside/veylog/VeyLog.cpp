/*
 * Turns a .NET-style format and its typed arguments into one UTF-8 log record, prefixed with the
 * calling method's name. Write drives the path: it starts the log client if needed, drops lines
 * above the current level, then has Format build the text. Format relies on Compose to parse
 * placeholders and on AppendValue to print each argument, and falls back to the raw format when
 * parsing fails. The only state shared between calls is the client's one-time start and the flag
 * telling whether this code started it.
 */
#include "outside/veylog/VeyLog.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <vector>

#include "foundation/log/LogClient.h"
#include "platform/win32/Win32Api.h"

namespace VeyLogLibraryCore {

namespace {

// Placeholder indexes and widths above this are format errors, as in .NET.
constexpr size_t kFormatLimit = 1000000;

// Stays false when the client was already running, so unloading does not shut down a client that
// someone else started.
bool gClientStartedHere = false;

void StartClientOnce() {
  static std::once_flag once;
  // Concurrent first callers wait here until the start has finished. If it throws, the flag stays
  // unset and the next call tries again.
  std::call_once(once, [] {
    if (!LogClientIsEnabled()) {
      LogClientInit();
      gClientStartedHere = true;
    }
  });
}

// Runs when the library is unloaded or the process exits.
__attribute__((destructor)) void VeyLogUnload() {
  if (gClientStartedHere) LogClientShutdown();
}

void AppendAscii(std::u16string& out, std::string_view s) {
  for (char c : s) out.push_back(char16_t(static_cast<unsigned char>(c)));
}

void AppendInteger(std::u16string& out, const TVeyLogArg& a, std::u16string_view formatString) {
  const bool negative = a.Kind() == TVeyLogArg::TKind::Signed && a.Signed() < 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t defined: its magnitude 2^63 does
  // not fit the signed type.
  uint64_t magnitude = a.Kind() == TVeyLogArg::TKind::Unsigned ? a.Unsigned()
                       : negative                              ? 0 - uint64_t(a.Signed())
                                                               : uint64_t(a.Signed());
  char16_t type = formatString.empty() ? u'D' : formatString[0];
  // Reading stops once the count reaches 100, which bounds the padding to 999 digits: "D12345" is
  // read as 123.
  size_t digits = 0;
  for (size_t k = 1; k < formatString.size() && formatString[k] >= u'0' && formatString[k] <= u'9' && digits < 100; ++k)
    digits = digits * 10 + size_t(formatString[k] - u'0');
  char buf[72];
  std::to_chars_result r{};
  if (type == u'X' || type == u'x') {
    // A negative value prints as its type's two's complement, as .NET does.
    uint64_t v = a.Kind() == TVeyLogArg::TKind::Signed ? uint64_t(a.Signed()) : a.Unsigned();
    // Cuts the sign extension back to the argument's own width: an 8-bit -1 prints as ff, not as
    // sixteen f's. The 64-bit case is skipped because a shift by 64 is undefined.
    if (a.Bits() < 64) v &= (uint64_t(1) << a.Bits()) - 1;
    r = std::to_chars(buf, buf + sizeof buf, v, 16);
    if (type == u'X')
      for (char* p = buf; p < r.ptr; ++p)
        if (*p >= 'a' && *p <= 'f') *p = char(*p - 'a' + 'A');
  } else {
    if (type != u'D' && type != u'd') digits = 0;  // other formats: the plain number
    // The sign goes out before the zeros and does not count as a digit: -5 with "D4" gives -0005.
    if (negative) out.push_back(u'-');
    r = std::to_chars(buf, buf + sizeof buf, magnitude);
  }
  for (size_t n = size_t(r.ptr - buf); n < digits; ++n) out.push_back(u'0');
  AppendAscii(out, std::string_view(buf, size_t(r.ptr - buf)));
}

void AppendValue(std::u16string& out, const TVeyLogArg& a, std::u16string_view formatString) {
  switch (a.Kind()) {
    case TVeyLogArg::TKind::Signed:
    case TVeyLogArg::TKind::Unsigned:
      AppendInteger(out, a, formatString);
      break;
    case TVeyLogArg::TKind::Double: {
      double d = a.Double();
      if (std::isnan(d)) {
        out += u"NaN";
      } else if (std::isinf(d)) {
        out += d < 0 ? u"-Infinity" : u"Infinity";
      } else {
        char buf[64];
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // double, whatever the locale. The format string has no effect on doubles.
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        AppendAscii(out, std::string_view(buf, size_t(r.ptr - buf)));
      }
      break;
    }
    case TVeyLogArg::TKind::Bool:
      out += a.Bool() ? u"True" : u"False";
      break;
    case TVeyLogArg::TKind::Text16:
      out += a.Text16();
      break;
    case TVeyLogArg::TKind::Text8:
      out += Utf8ToUtf16(a.Text8());
      break;
  }
}

// Leaves i behind the digits read. Fails when there is no digit or the value reaches the limit;
// testing after each digit also keeps the multiplication from overflowing.
bool ReadNumber(std::u16string_view f, size_t& i, size_t& value) {
  size_t start = i;
  value = 0;
  while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') {
    value = value * 10 + size_t(f[i] - u'0');
    if (value >= kFormatLimit) return false;
    ++i;
  }
  return i > start;
}

void SkipSpaces(std::u16string_view f, size_t& i) {
  while (i < f.size() && f[i] == u' ') ++i;
}

// .NET's composite formatting; false for a format that does not parse.
bool Compose(std::u16string_view f, std::initializer_list<TVeyLogArg> args, std::u16string& out,
             std::vector<bool>& used) {
  const TVeyLogArg* argv = args.begin();
  for (size_t i = 0; i < f.size();) {
    char16_t c = f[i];
    if (c == u'}') {
      // A closing brace outside a placeholder must be doubled; a single one makes the whole format
      // invalid.
      if (i + 1 >= f.size() || f[i + 1] != u'}') return false;
      out.push_back(u'}');
      i += 2;
      continue;
    }
    if (c != u'{') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == u'{') {
      out.push_back(u'{');
      i += 2;
      continue;
    }
    ++i;
    size_t index = 0, width = 0;
    bool left = false;
    // An index without a matching argument is a format error, so "{2}" with two arguments fails.
    if (!ReadNumber(f, i, index) || index >= args.size()) return false;
    SkipSpaces(f, i);
    if (i < f.size() && f[i] == u',') {
      ++i;
      SkipSpaces(f, i);
      if (i < f.size() && f[i] == u'-') {
        left = true;
        ++i;
      }
      if (!ReadNumber(f, i, width)) return false;
      SkipSpaces(f, i);
    }
    std::u16string_view formatString;
    if (i < f.size() && f[i] == u':') {
      // The specifier runs to the next brace, which must be a closing one. In "{0:x8}" it is "x8";
      // in "{0:{1}}" the inner opening brace is an error.
      size_t end = f.find_first_of(u"{}", ++i);
      if (end == std::u16string_view::npos || f[end] != u'}') return false;
      formatString = f.substr(i, end - i);
      i = end;
    }
    if (i >= f.size() || f[i] != u'}') return false;
    ++i;
    std::u16string value;
    AppendValue(value, argv[index], formatString);
    used[index] = true;
    // Width is a minimum: 42 in "{0,5}" gets three spaces before it, in "{0,-5}" three after it,
    // and a longer value is not cut.
    if (!left && value.size() < width) out.append(width - value.size(), u' ');
    out += value;
    if (left && value.size() < width) out.append(width - value.size(), u' ');
  }
  return true;
}

std::u16string Format(std::u16string_view f, std::initializer_list<TVeyLogArg> args) {
  std::u16string out;
  std::vector<bool> used(args.size(), false);
  if (!Compose(f, args, out, used)) {
    // Compose may have written part of the text and marked arguments before it failed. Both are
    // reset, so the raw format is followed by the complete argument list.
    out.assign(f);
    used.assign(args.size(), false);
  }
  bool first = true;
  for (size_t k = 0; k < args.size(); ++k) {
    // Arguments 5 and 7 with "Exit {0}" give "Exit 5 [7]".
    if (used[k]) continue;
    out += first ? u" [" : u", ";
    first = false;
    AppendValue(out, args.begin()[k], {});
  }
  if (!first) out += u']';
  return out;
}

// "bool N::C::Open(const std::u16string&) const" -> "N::C::Open": the name without its return
// type and parameters. Anything it cannot take apart is kept whole.
std::string MethodName(const char* pretty) {
  // Spaces and parentheses inside angle brackets are ignored, so template arguments do not split
  // the name. Each space outside them moves the start of the name; the first parenthesis outside
  // them ends it.
  std::string_view s(pretty != nullptr ? pretty : "");
  int depth = 0;
  size_t nameStart = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0 && c == ' ') {
      nameStart = k + 1;
    } else if (depth == 0 && c == '(') {
      // "operator()" is part of the name; its parameters follow.
      std::string_view before = s.substr(0, k);
      if (before.ends_with("operator") && s.substr(k).starts_with("()(")) {
        // Together with the loop's own increment this steps over "()", so the next character seen
        // is the parenthesis that opens the parameters.
        ++k;
        continue;
      }
      return std::string(s.substr(nameStart, k - nameStart));
    }
  }
  return std::string(s);
}

}  // namespace

void VeyLog::Write(TLevel level, const TVeyLogFormat& format, std::initializer_list<TVeyLogArg> args) noexcept {
  try {
    StartClientOnce();
    if (!LogClientIsEnabled()) return;
    // Warnings and errors get 0 like plain Info, so the level test below does not hold them back.
    uint8_t minLevel = level == TLevel::InfoV ? 2 : level == TLevel::InfoD ? 1 : 0;
    // The cheap test first: detail lines are mostly not wanted.
    if (minLevel > 0 && LogGetLevel() < minLevel) return;
    TLogRecordType type = level == TLevel::Warning ? lrtWarning : level == TLevel::Error ? lrtError : lrtInformation;
    // The formatting work starts only after the level test, so a dropped line costs no string
    // building.
    std::string text = MethodName(format.Method());
    text += ' ';
    text += Utf16ToUtf8(Format(format.Text(), args));
    // No arguments: the text is written as it stands, '%' included.
    LogWriteRecord(text.c_str(), nullptr, type, minLevel);
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace VeyLogLibraryCore
