// The WGL-shaped layer: pixel formats, contexts on X11 windows (GLX) and in-memory windows (EGL),
// SwapBuffers into the window's pixels, and the entry points wglGetProcAddress gives.
#include <gtest/gtest.h>

#include <thread>

#include "platform/gl/GLApi.h"
#include "platform/gl/WglApi.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"

namespace {

// The class is registered once, by whichever call comes first, because the result sits in a
// function static; later calls only create windows. A bare WS_POPUP has no caption or border, so
// the client area is the whole w x h and the tests can address pixels right up to its edges.
HWND MakeWindow(uint32_t w, uint32_t h, bool bVisible) {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"QelWglTest";
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  return CreateWindowExW(0, u"QelWglTest", u"gl", WS_POPUP | (bVisible ? WS_VISIBLE : 0u), 0, 0, int(w), int(h),
                         nullptr, nullptr, nullptr, nullptr);
}

PIXELFORMATDESCRIPTOR Request(DWORD flags) {
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof(pfd);
  pfd.nVersion = 1;
  pfd.dwFlags = flags;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  return pfd;
}

// The colour of the window's pixel at (x, y) as B, G, R.
std::array<uint8_t, 3> PixelAt(HWND hWnd, uint32_t x, uint32_t y) {
  // The read sets w and h to the window's current size, and pixels are four bytes each in rows of
  // w with no padding. In a 64-wide window (10, 10) starts at byte (10 * 64 + 10) * 4 = 2600. The
  // point must lie inside the window, since the index is used as it is.
  std::vector<uint8_t> px;
  uint32_t w = 0, h = 0;
  QelWindowReadPixels(hWnd, px, w, h);
  const uint8_t* p = &px[(size_t(y) * w + x) * 4];
  return {p[0], p[1], p[2]};
}

// A window with a pixel format and a context, built in the order WGL needs: the DC comes from the
// window, and the format must be set on it before wglCreateContext. The context is not made
// current; each test does that itself and releases it before the end. The constructor uses EXPECT
// because ASSERT returns from the function, which a constructor cannot do, so a failed step is
// recorded and the next one still runs.
struct TWindowGL {
  HWND hWnd = nullptr;
  HDC hDC = nullptr;
  HGLRC hRC = nullptr;
  TWindowGL(bool bVisible, DWORD flags, uint32_t w = 64, uint32_t h = 48) {
    hWnd = MakeWindow(w, h, bVisible);
    hDC = GetDC(hWnd);
    const PIXELFORMATDESCRIPTOR pfd = Request(flags);
    const int format = ChoosePixelFormat(hDC, &pfd);
    EXPECT_GT(format, 0);
    EXPECT_TRUE(SetPixelFormat(hDC, format, &pfd));
    hRC = wglCreateContext(hDC);
    EXPECT_NE(hRC, nullptr);
  }
  ~TWindowGL() {
    // The context goes first, while the window it was created for still exists.
    if (hRC) wglDeleteContext(hRC);
    DestroyWindow(hWnd);
  }
};

// Shown or hidden does not settle the backend by itself: with no display even a shown window lives
// in memory. Tests that care ask the window or the context instead of the parameter.
class Wgl : public testing::TestWithParam<bool> {};  // the window is shown

TEST_P(Wgl, PixelFormatsFollowTheDoubleBufferRequest) {
  HWND hWnd = MakeWindow(32, 32, GetParam());
  HDC hDC = GetDC(hWnd);
  // Zero is the answer for a DC whose format has not been set; real formats count from 1.
  EXPECT_EQ(GetPixelFormat(hDC), 0);
  // With no descriptor to fill, the call just returns the highest format index, which is also the
  // number of formats.
  const int count = DescribePixelFormat(hDC, 1, 0, nullptr);
  EXPECT_GE(count, 2);
  for (DWORD flags :
       {PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL, PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER}) {
    const PIXELFORMATDESCRIPTOR pfd = Request(flags);
    const int format = ChoosePixelFormat(hDC, &pfd);
    ASSERT_GT(format, 0);
    PIXELFORMATDESCRIPTOR d{};
    EXPECT_EQ(DescribePixelFormat(hDC, format, sizeof(d), &d), count);
    EXPECT_EQ(d.dwFlags & flags, flags);
    // The check above only proves that what was asked for is present. This one also fails when a
    // single-buffered request is answered with a double-buffered format.
    EXPECT_EQ(d.dwFlags & PFD_DOUBLEBUFFER, flags & PFD_DOUBLEBUFFER);
    EXPECT_EQ(d.cColorBits, 32);
  }
  // Set once: the same format again is fine, another is refused.
  EXPECT_TRUE(SetPixelFormat(hDC, 1, nullptr));
  EXPECT_TRUE(SetPixelFormat(hDC, 1, nullptr));
  EXPECT_FALSE(SetPixelFormat(hDC, 2, nullptr));
  EXPECT_EQ(GetPixelFormat(hDC), 1);
  EXPECT_FALSE(SetPixelFormat(hDC, count + 1, nullptr));
  DestroyWindow(hWnd);
}

TEST_P(Wgl, ContextsNeedAFormatAndUseTheWindowsBackend) {
  HWND hWnd = MakeWindow(32, 32, GetParam());
  HDC hDC = GetDC(hWnd);
  // Cleared first, so the code read below can only come from the failed wglCreateContext.
  SetLastError(0);
  EXPECT_EQ(wglCreateContext(hDC), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PIXEL_FORMAT);
  DestroyWindow(hWnd);

  TWindowGL gl(GetParam(), PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER);
  // A window with a native handle is a real X11 window and must get GLX; without one it must get
  // EGL.
  const bool bX11 = QelWindowNativeHandle(gl.hWnd) != 0;
  EXPECT_STREQ(QelWglContextBackend(gl.hRC), bX11 ? "GLX" : "EGL");
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  ASSERT_TRUE(wglMakeCurrent(gl.hDC, gl.hRC));
  EXPECT_EQ(wglGetCurrentContext(), gl.hRC);
  EXPECT_EQ(wglGetCurrentDC(), gl.hDC);
  GLint major = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  EXPECT_GE(major, 3);
  // Current here: another thread can neither take it nor delete it.
  std::thread([&] {
    // The last error is kept per thread, so it has to be cleared and read inside this lambda. The
    // join keeps the context current on the main thread for as long as the other thread tries.
    SetLastError(0);
    EXPECT_FALSE(wglMakeCurrent(gl.hDC, gl.hRC));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_FALSE(wglDeleteContext(gl.hRC));
  }).join();
  EXPECT_TRUE(wglMakeCurrent(nullptr, nullptr));
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  // Released: another thread can use it.
  bool ok = false;
  // The thread lets go again before it ends, so that the destructor can delete the context from
  // the main thread. The release is tried only if taking the context worked.
  std::thread([&] { ok = wglMakeCurrent(gl.hDC, gl.hRC) && wglMakeCurrent(nullptr, nullptr); }).join();
  EXPECT_TRUE(ok);
}

TEST_P(Wgl, ADoubleBufferedFrameAppearsAtSwapBuffers) {
  TWindowGL gl(GetParam(), PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER);
  // The colour before drawing is read rather than assumed, so the later comparison holds whatever
  // a new window contains.
  const std::array<uint8_t, 3> before = PixelAt(gl.hWnd, 10, 10);
  ASSERT_TRUE(wglMakeCurrent(gl.hDC, gl.hRC));
  glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // Waits until the clear is really done. Otherwise an unchanged pixel below could mean drawing
  // still pending instead of drawing kept in the back buffer.
  glFinish();
  ASSERT_TRUE(wglMakeCurrent(nullptr, nullptr));
  EXPECT_EQ(PixelAt(gl.hWnd, 10, 10), before);
  // Swapped from another thread while no context is current, as a renderer presents.
  BOOL swapped = FALSE;
  std::thread([&] { swapped = SwapBuffers(gl.hDC); }).join();
  EXPECT_TRUE(swapped);
  // Green reads the same in either channel order, so this shows only that the frame arrived; the
  // red and blue rows in the next test would reveal swapped channels.
  EXPECT_EQ(PixelAt(gl.hWnd, 10, 10), (std::array<uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
}

TEST_P(Wgl, RowsReachTheWindowTopRowFirst) {
  TWindowGL gl(GetParam(), PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER, 64, 48);
  ASSERT_TRUE(wglMakeCurrent(gl.hDC, gl.hRC));
  glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // GL's origin is the bottom left: the bottom 8 rows red.
  glEnable(GL_SCISSOR_TEST);
  // The clear obeys the scissor, so only GL rows 0 to 7 turn red. In a window 48 high, GL row 0 is
  // window row 47 and GL row 7 is window row 40, which is why the checks look at both sides of the
  // edge between 39 and 40.
  glScissor(0, 0, 64, 8);
  glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  EXPECT_TRUE(SwapBuffers(gl.hDC));
  wglMakeCurrent(nullptr, nullptr);
  EXPECT_EQ(PixelAt(gl.hWnd, 5, 47), (std::array<uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(PixelAt(gl.hWnd, 5, 40), (std::array<uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(PixelAt(gl.hWnd, 5, 39), (std::array<uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(PixelAt(gl.hWnd, 5, 0), (std::array<uint8_t, 3>{255, 0, 0}));
}

TEST_P(Wgl, EntryPointsFollowVersionAndExtensions) {
  TWindowGL gl(GetParam(), PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER);
  EXPECT_EQ(wglGetProcAddress("glBlitFramebuffer"), nullptr);  // nothing current
  ASSERT_TRUE(wglMakeCurrent(gl.hDC, gl.hRC));
  for (const char* name :
       {"glBlitFramebuffer", "glCreateProgram", "glActiveTexture", "glGetStringi", "glBufferData", "glWindowPos2f"})
    EXPECT_NE(wglGetProcAddress(name), nullptr) << name;
  // Mesa answers any name; the layer does not.
  EXPECT_EQ(wglGetProcAddress("glNoSuchFunctionAnywhere"), nullptr);

  // One pretended driver and one name to look up: bGiven says whether the lookup must succeed, and
  // what is printed when it does not.
  struct TCase {
    const char* what;
    int major, minor;
    bool bCore;
    std::vector<std::string> extensions;
    std::vector<std::string> missing;
    const char* name;
    bool bGiven;
  };
  // Neighbouring cases differ in one condition where possible: glBlitFramebuffer at 2.1 turns on
  // the extension alone, glWindowPos2f at 4.5 on the profile alone. In the last case version and
  // profile both allow the name, so only the missing list can refuse it.
  const TCase cases[] = {
      {"2.1 without framebuffer objects", 2, 1, false, {}, {}, "glBlitFramebuffer", false},
      {"2.1 with framebuffer objects", 2, 1, false, {"GL_ARB_framebuffer_object"}, {}, "glBlitFramebuffer", true},
      {"2.1 has shaders", 2, 1, false, {}, {}, "glCreateProgram", true},
      {"1.5 has no shaders", 1, 5, false, {}, {}, "glLinkProgram", false},
      {"2.1 has no glGetStringi", 2, 1, false, {}, {}, "glGetStringi", false},
      {"a core profile drops glWindowPos2f", 4, 5, true, {}, {}, "glWindowPos2f", false},
      {"a compatibility profile keeps it", 4, 5, false, {}, {}, "glWindowPos2f", true},
      {"a name the driver lacks", 4, 5, false, {}, {"glWindowPos2f"}, "glWindowPos2f", false},
  };
  for (const TCase& c : cases) {
    TQelWglDriverOverride o;
    o.major = c.major;
    o.minor = c.minor;
    o.bCoreProfile = c.bCore;
    // Makes the list below stand in for the real one, so an empty list means a driver without
    // extensions.
    o.bReplaceExtensions = true;
    o.extensions = c.extensions;
    o.missing = c.missing;
    QelWglSetDriverOverride(&o);
    EXPECT_EQ(wglGetProcAddress(c.name) != nullptr, c.bGiven) << c.what;
  }
  // Back to the real driver, which gave glWindowPos2f at the start of this test; getting it again
  // shows that the override is gone. Left in place, it would affect later tests too.
  QelWglSetDriverOverride(nullptr);
  EXPECT_NE(wglGetProcAddress("glWindowPos2f"), nullptr);
  wglMakeCurrent(nullptr, nullptr);
}

// testing::Bool() gives false and true, so every TEST_P above runs twice, with Hidden or Shown
// ending its name.
INSTANTIATE_TEST_SUITE_P(Windows, Wgl, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Shown" : "Hidden"; });

// Without PFD_DOUBLEBUFFER there is no swap to bring the pixels over, so releasing the context has
// to do it.
TEST(WglMemory, ASingleBufferedFrameAppearsWhenTheContextIsReleased) {
  TWindowGL gl(false, PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL);
  ASSERT_STREQ(QelWglContextBackend(gl.hRC), "EGL");
  ASSERT_TRUE(wglMakeCurrent(gl.hDC, gl.hRC));
  glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ASSERT_TRUE(wglMakeCurrent(nullptr, nullptr));
  EXPECT_EQ(PixelAt(gl.hWnd, 3, 3), (std::array<uint8_t, 3>{0, 0, 255}));
}

TEST(WglMemory, ThePbufferFollowsTheWindowSize) {
  TWindowGL gl(false, PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER, 40, 30);
  // The size changes after the context was created but before it is first made current, so a
  // surface still sized 40 x 30 would show up here.
  ASSERT_TRUE(MoveWindow(gl.hWnd, 0, 0, 90, 70, FALSE));
  ASSERT_TRUE(wglMakeCurrent(gl.hDC, gl.hRC));
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  EXPECT_TRUE(SwapBuffers(gl.hDC));
  wglMakeCurrent(nullptr, nullptr);
  // The last pixel of the 90 x 70 window, well outside the old 40 x 30 area; blue there means the
  // surface grew with the window.
  EXPECT_EQ(PixelAt(gl.hWnd, 89, 69), (std::array<uint8_t, 3>{255, 0, 0}));
}

}  // namespace
