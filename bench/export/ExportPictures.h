// The pictures the export benchmarks feed their encoders.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelbench {

// Screen-like content: flat areas, text-like stripes and a moving window, BGRA.
inline std::vector<uint8_t> MakeBgra(int w, int h, int frame, bool bottomUp) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int row = 0; row < h; ++row) {
    uint8_t* line = px.data() + size_t(bottomUp ? h - 1 - row : row) * w * 4;
    for (int c = 0; c < w; ++c) {
      int x = c - 7 * frame, y = row - 3 * frame;
      bool window = x > w / 4 && x < w / 2 && y > h / 4 && y < h / 2;
      bool text = window && ((y / 6) % 3 == 0) && ((x * 7 + y) % 11 < 6);
      uint8_t b = uint8_t(window ? (text ? 20 : 235) : 90 + c * 100 / w);
      uint8_t g = uint8_t(window ? (text ? 20 : 235) : 110 + row * 80 / h);
      uint8_t r = uint8_t(window ? (text ? 20 : 230) : 160 - (c + row) * 60 / (w + h));
      line[4 * c] = b;
      line[4 * c + 1] = g;
      line[4 * c + 2] = r;
      line[4 * c + 3] = 255;
    }
  }
  return px;
}

}  // namespace qelbench
