/*
 * Converts text between UTF-16 and UTF-8, and supplies a per-thread random generator, a message
 * box that shows nothing itself and a counted beep. The lenient UTF-16 conversion repairs its
 * input and then runs the strict one. A message box call is counted, handed to the log sink, then
 * to the hook, and is answered with IDOK.
 */
#include <atomic>
#include <mutex>

#include "platform/win32/Win32Api.h"

// Returns false at the first unpaired surrogate, with the text converted so far left in out. Three
// bytes per unit are enough to reserve, since a four-byte character takes two units.
bool Utf16ToUtf8Strict(std::u16string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  // Lone surrogates are replaced in a copy first, so the strict conversion below cannot fail and
  // its result needs no check.
  std::u16string fixed(text);
  for (size_t i = 0; i < fixed.size(); ++i) {
    char16_t c = fixed[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < fixed.size() && fixed[i + 1] >= 0xDC00 && fixed[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      fixed[i] = 0xFFFD;
    }
  }
  std::string out;
  Utf16ToUtf8Strict(fixed, out);
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = uint8_t(s[i]);
    uint32_t c;
    size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      len = 4;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      uint8_t cb = uint8_t(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    // The smallest code point allowed for a sequence length, which rejects overlong forms. C0 80
    // decodes to 0, below 0x80, so it yields U+FFFD; decoding resumes one byte later, where the
    // stray 80 yields another.
    static const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || c < minimum[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
    i += len;
  }
  return out;
}

namespace {
thread_local unsigned int tlsRandSeed = 1;
std::mutex gBoxMutex;
TMessageBoxHook gBoxHook;
std::atomic<TMessageBoxLogSink> gBoxSink{nullptr};
std::atomic<uint64_t> gBoxCount{0};
}  // namespace

int Win32Rand() {
  // Unsigned arithmetic wraps by design. From seed 1 the state becomes 2745024, and its upper bits
  // give 41 as the first result.
  tlsRandSeed = tlsRandSeed * 214013u + 2531011u;
  return int((tlsRandSeed >> 16) & 0x7FFFu);
}

void Win32Srand(unsigned int seed) { tlsRandSeed = seed; }

int MessageBoxW(void*, LPCWSTR text, LPCWSTR caption, UINT type) {
  std::u16string t = text ? std::u16string(text) : std::u16string();
  std::u16string c = caption ? std::u16string(caption) : std::u16string();
  gBoxCount.fetch_add(1, std::memory_order_relaxed);
  if (auto sink = gBoxSink.load()) sink(t, c);
  TMessageBoxHook hook;
  {
    // The hook is copied and then run without the mutex, so it may call SetMessageBoxHook or open
    // another box without deadlock.
    std::lock_guard<std::mutex> l(gBoxMutex);
    hook = gBoxHook;
  }
  if (hook) hook(t, c, type);
  return IDOK;
}

void SetMessageBoxHook(TMessageBoxHook hook) {
  std::lock_guard<std::mutex> l(gBoxMutex);
  gBoxHook = std::move(hook);
}

void SetMessageBoxLogSink(TMessageBoxLogSink sink) { gBoxSink.store(sink); }

uint64_t GetMessageBoxCount() { return gBoxCount.load(std::memory_order_relaxed); }

static std::atomic<uint64_t> gBeepCount{0};
BOOL MessageBeep(UINT) {
  gBeepCount.fetch_add(1, std::memory_order_relaxed);
  return TRUE;
}
uint64_t GetMessageBeepCount() { return gBeepCount.load(std::memory_order_relaxed); }
