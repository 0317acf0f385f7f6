// Linked into the headless test programs: no display, so every window lives in memory.
#include <cstdlib>

namespace {
const bool kNoDisplay = [] {
  unsetenv("DISPLAY");
  return true;
}();
}  // namespace
