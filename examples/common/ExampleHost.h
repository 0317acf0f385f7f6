// What both examples do as hosts: paths from the command line made UTF-16, a window of their own to
// play into, and a stop that cannot hang the program. Header only: each example links the library
// that exports the window calls it uses.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/window/WindowApi.h"

namespace qelexample {

// Strict UTF-8 to UTF-16; nullopt for malformed input.
inline std::optional<std::u16string> Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = uint8_t(s[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (b < 0x80) {
      cp = b, n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1Fu, n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0Fu, n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07u, n = 4;
    } else {
      return std::nullopt;
    }
    if (i + n > s.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
      const auto c = uint8_t(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp >= 0x10000) {
      out.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += n;
  }
  return out;
}

// Set when the play window's close button is pressed.
inline std::atomic<bool> gWindowClosed{false};

// Closing the window ends the play instead of destroying the window under the renderer.
inline LRESULT PlayWindowProc(HWND hWnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    gWindowClosed = true;
    return 0;
  }
  return DefWindowProcW(hWnd, msg, wp, lp);
}

// The window to play into, of a class of the program's own (className; title names the program too).
class TPlayWindow {
 public:
  TPlayWindow(const char16_t* className, const char16_t* title, uint32_t width, uint32_t height, bool visible)
      : pClassName(className) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PlayWindowProc;
    wc.lpszClassName = pClassName;
    bRegistered = RegisterClassExW(&wc) != 0;
    if (!bRegistered) return;
    hWnd = CreateWindowExW(0, pClassName, title, WS_OVERLAPPEDWINDOW, 0, 0, int(width), int(height), nullptr, nullptr,
                           nullptr, nullptr);
    if (hWnd != nullptr && visible) ShowWindow(hWnd, SW_SHOW);
  }
  ~TPlayWindow() {
    if (hWnd != nullptr) DestroyWindow(hWnd);
    if (bRegistered) UnregisterClassW(pClassName, nullptr);
  }
  TPlayWindow(const TPlayWindow&) = delete;
  TPlayWindow& operator=(const TPlayWindow&) = delete;

  HWND Handle() const { return hWnd; }
  // Exposures, moves and the close button of a visible window arrive as messages.
  void PumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }

 private:
  const char16_t* pClassName;
  bool bRegistered = false;
  HWND hWnd = nullptr;
};

// Runs stop (a player's Stop, which waits for its play thread), giving up on the process when it does
// not return within limit; who is "qel-demo: the player" or the like, for the message.
inline void StopOrGiveUp(const std::function<void()>& stop, std::chrono::seconds limit, const char* who) {
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> l(m);
    if (cv.wait_for(l, limit, [&] { return stopped; })) return;
    std::fprintf(stderr, "%s did not stop within %lld s\n", who, static_cast<long long>(limit.count()));
    std::fflush(stdout);
    std::_Exit(1);
  });
  stop();
  {
    std::lock_guard<std::mutex> l(m);
    stopped = true;
  }
  cv.notify_all();
  watchdog.join();
}

}  // namespace qelexample
