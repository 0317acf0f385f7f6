// Without a display every window lives in memory, shown or not.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/platform/window/WindowTestUtil.h"

namespace {
// Before anything can open the display.
const bool kNoDisplay = [] {
  // Runs during static initialization, ahead of the tests, because a display opened earlier would
  // not be affected by the changed environment.
  unsetenv("DISPLAY");
  return true;
}();
}  // namespace

TEST(WindowHeadless, AShownWindowKeepsWhatWasPresented) {
  ASSERT_TRUE(kNoDisplay);
  EXPECT_FALSE(QelWindowHasDisplay());
  EXPECT_EQ(QelWindowNativeDisplay(), nullptr);
  wintest::RegisterTestClass(u"HeadlessShown", DefWindowProcW);
  HWND h = CreateWindowExW(0, u"HeadlessShown", u"t", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320, 240, nullptr,
                           nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(IsWindowVisible(h));
  // Visible is only a state here: the window is shown, yet no native window stands behind it.
  EXPECT_EQ(QelWindowNativeHandle(h), 0u);
  const std::vector<uint8_t> pic = wintest::Pattern(320, 240, 9);
  ASSERT_TRUE(QelWindowPresent(h, 0, 0, 320, 240, pic.data(), 320 * 4));
  std::vector<uint8_t> back;
  uint32_t w = 0, hh = 0;
  ASSERT_TRUE(QelWindowReadPixels(h, back, w, hh));
  ASSERT_EQ(w, 320u);
  ASSERT_EQ(hh, 240u);
  EXPECT_EQ(wintest::Mismatches(back, w, pic, 320, 240, 0, 0), 0u);
  // Wrapping a native window needs a server connection, so it is refused.
  EXPECT_EQ(QelWindowAttachNative(0x400001), nullptr);
  DestroyWindow(h);
}
