// Linked into the headless test program: no display, so every window lives in memory (EGL).
#include <cstdlib>

namespace {
const bool kNoDisplay = [] {
  unsetenv("DISPLAY");
  return true;
}();
}  // namespace
