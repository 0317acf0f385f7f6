// Shared helpers of the window-layer tests.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window/WindowApi.h"

namespace wintest {

// A B,G,R,A picture where every pixel differs from its neighbours; alpha is 0 on purpose (windows
// have none: it reads back as 255).
inline std::vector<uint8_t> Pattern(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x * 7 + seed);
      p[1] = uint8_t(y * 5 + seed * 3);
      p[2] = uint8_t((x ^ y) + seed * 11);
      p[3] = 0;
    }
  return px;
}

inline void Pixel(const std::vector<uint8_t>& px, uint32_t w, uint32_t x, uint32_t y, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = px[(size_t(y) * w + x) * 4 + i];
}

// Counts pixels of a w x h read-back whose B,G,R differ from the picture placed at (ox, oy).
inline size_t Mismatches(const std::vector<uint8_t>& back, uint32_t bw, const std::vector<uint8_t>& pic, uint32_t pw,
                         uint32_t ph, uint32_t ox, uint32_t oy) {
  size_t bad = 0;
  for (uint32_t y = 0; y < ph; ++y)
    for (uint32_t x = 0; x < pw; ++x) {
      const uint8_t* a = &back[(size_t(y + oy) * bw + x + ox) * 4];
      const uint8_t* b = &pic[(size_t(y) * pw + x) * 4];
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2] || a[3] != 255) ++bad;
    }
  return bad;
}

// Every message a window procedure saw, in order.
struct TRecorded {
  HWND hwnd;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};
inline std::vector<TRecorded>& Recorded() {
  static std::vector<TRecorded> r;
  return r;
}
// Windows of several threads record at once; readers look after those threads have ended.
inline std::mutex& RecordedMutex() {
  static std::mutex m;
  return m;
}
inline LRESULT RecordingProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  {
    std::lock_guard<std::mutex> lock(RecordedMutex());
    Recorded().push_back({h, m, wp, lp});
  }
  return DefWindowProcW(h, m, wp, lp);
}

inline ATOM RegisterTestClass(const char16_t* name, WNDPROC proc, HBRUSH background = nullptr) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = nullptr;
  wc.cbWndExtra = 8;
  wc.hbrBackground = background;
  wc.lpszClassName = name;
  return RegisterClassExW(&wc);
}

// Runs the calling thread's queue until it is empty.
inline void Pump() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

}  // namespace wintest
