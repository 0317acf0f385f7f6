// Windows on an X server (Xvfb): what is presented is what the server shows.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/platform/window/WindowTestUtil.h"

using namespace wintest;

namespace {

// Shared setup for the tests that need a server. The class is registered once, and each test
// starts with an empty record and shared memory allowed.
class WindowX11 : public testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTestClass(u"X11Recording", RecordingProc); }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without a display
    // reports skipped tests, not failures.
    if (!QelWindowHasDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    Recorded().clear();
    QelWindowSetShmAllowed(true);
  }
  // The setting outlives a single test, so it is restored even after one that turned it off.
  void TearDown() override { QelWindowSetShmAllowed(true); }

  // Creates the window already visible, which gives it a native handle without a separate
  // ShowWindow call.
  static HWND Shown(int x, int y, int w, int h, DWORD style = WS_OVERLAPPEDWINDOW, HWND parent = nullptr) {
    HWND hw = CreateWindowExW(0, u"X11Recording", u"window test", style | WS_VISIBLE, x, y, w, h, parent, nullptr,
                              nullptr, nullptr);
    return hw;
  }
};

// Pumps until cond holds or two seconds pass.
template <typename F>
bool PumpUntil(F&& cond) {
  // Server events arrive asynchronously, so one pump may come too early. The steady clock keeps
  // the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    Pump();
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// What the server shows, read over a connection of our own (independent of the layer's read-back).
std::vector<uint8_t> ServerPixels(uintptr_t xid, uint32_t w, uint32_t h) {
  // Stays empty if the connection or the image cannot be had, so callers can tell a failure by the
  // size.
  std::vector<uint8_t> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  XImage* img = XGetImage(d, Window(xid), 0, 0, w, h, AllPlanes, ZPixmap);
  if (img) {
    out.resize(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const unsigned long px = XGetPixel(img, int(x), int(y));
        uint8_t* o = &out[(size_t(y) * w + x) * 4];
        // Splits the pixel value into the B,G,R order used by Pattern, taking blue from the lowest
        // byte. Alpha is set to 255 because Mismatches counts any other value as a difference.
        o[0] = uint8_t(px & 0xFF);
        o[1] = uint8_t((px >> 8) & 0xFF);
        o[2] = uint8_t((px >> 16) & 0xFF);
        o[3] = 255;
      }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

// Like the other readers of the record, this takes no lock and must run when no other thread is
// recording.
bool SawMessage(HWND h, UINT msg) {
  for (const TRecorded& r : Recorded())
    if (r.hwnd == h && r.msg == msg) return true;
  return false;
}

}  // namespace

// The parameter says whether shared memory may be used, so the same checks run over both transfer
// paths.
class WindowX11Present : public WindowX11, public testing::WithParamInterface<bool> {};

TEST_P(WindowX11Present, TheServerShowsThePresentedFrame) {
  QelWindowSetShmAllowed(GetParam());
  HWND h = Shown(40, 30, 320, 240);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(QelWindowNativeHandle(h), 0u);
  EXPECT_NE(QelWindowNativeVisualId(h), 0u);
  const std::vector<uint8_t> pic = Pattern(320, 240, 1);
  ASSERT_TRUE(QelWindowPresent(h, 0, 0, 320, 240, pic.data(), 320 * 4));
  // Confirms that the requested path was really taken; otherwise both variants could pass through
  // the same one.
  EXPECT_EQ(QelWindowLastPresentUsedShm(), GetParam());
  std::vector<uint8_t> back;
  uint32_t w = 0, hh = 0;
  ASSERT_TRUE(QelWindowReadPixels(h, back, w, hh));
  ASSERT_EQ(w, 320u);
  ASSERT_EQ(hh, 240u);
  EXPECT_EQ(Mismatches(back, w, pic, 320, 240, 0, 0), 0u);
  // Covered by another client's window, the frame is still what the window holds.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XSetWindowAttributes cover{};
  // Override-redirect keeps a window manager from placing or decorating the cover, so it stays
  // where it is put.
  cover.override_redirect = True;
  cover.background_pixel = 0x00FF00;
  const Window coverXid = XCreateWindow(other, DefaultRootWindow(other), 0, 0, 400, 300, 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWOverrideRedirect | CWBackPixel, &cover);
  XMapRaised(other, coverXid);
  // Waits until the server has handled the requests, so the cover is in place before the pixels
  // are read on another connection.
  XSync(other, False);
  const std::vector<uint8_t> server = ServerPixels(QelWindowNativeHandle(h), 320, 240);
  ASSERT_EQ(server.size(), pic.size());
  EXPECT_EQ(Mismatches(server, 320, pic, 320, 240, 0, 0), 0u);
  XDestroyWindow(other, coverXid);
  XCloseDisplay(other);

  // A second, smaller frame at an offset replaces only its rectangle, also when it sticks out.
  const std::vector<uint8_t> small = Pattern(100, 50, 77);
  // The frame reaches 350 x 250 in a 320 x 240 window, so only its first 70 columns and 40 rows
  // fit.
  ASSERT_TRUE(QelWindowPresent(h, 250, 200, 100, 50, small.data(), 100 * 4));
  ASSERT_TRUE(QelWindowReadPixels(h, back, w, hh));
  uint8_t p[4];
  // Pixel (249, 199) touches the corner of the new frame from outside and must still show the
  // first picture.
  Pixel(back, w, 249, 199, p);
  EXPECT_EQ(p[0], pic[(199 * 320 + 249) * 4]);
  // Pixel (260, 210) is (10, 10) within the small frame, whose origin is (250, 200).
  Pixel(back, w, 260, 210, p);
  EXPECT_EQ(p[0], small[(10 * 100 + 10) * 4]);
  EXPECT_EQ(p[1], small[(10 * 100 + 10) * 4 + 1]);
  DestroyWindow(h);
}

INSTANTIATE_TEST_SUITE_P(Paths, WindowX11Present, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Shm" : "PutImage"; });

TEST_F(WindowX11, AHiddenWindowStaysInMemoryUntilShown) {
  HWND h = CreateWindowExW(0, u"X11Recording", u"hidden", WS_POPUP, 0, 0, 64, 32, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  // No native window exists before the first show, so the present below can only reach memory.
  EXPECT_EQ(QelWindowNativeHandle(h), 0u);
  const std::vector<uint8_t> pic = Pattern(64, 32, 5);
  ASSERT_TRUE(QelWindowPresent(h, 0, 0, 64, 32, pic.data(), 64 * 4));
  std::vector<uint8_t> back;
  uint32_t w = 0, hh = 0;
  ASSERT_TRUE(QelWindowReadPixels(h, back, w, hh));
  EXPECT_EQ(Mismatches(back, w, pic, 64, 32, 0, 0), 0u);
  // Shown, it gets an X11 window that shows what it held.
  ShowWindow(h, SW_SHOW);
  ASSERT_NE(QelWindowNativeHandle(h), 0u);
  EXPECT_EQ(Mismatches(ServerPixels(QelWindowNativeHandle(h), 64, 32), 64, pic, 64, 32, 0, 0), 0u);
  DestroyWindow(h);
}

TEST_F(WindowX11, AChildWindowDrawsInsideItsParent) {
  HWND parent = Shown(0, 0, 200, 150, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN);
  HWND child = Shown(50, 40, 60, 30, WS_CHILD, parent);
  ASSERT_NE(QelWindowNativeHandle(child), 0u);
  const std::vector<uint8_t> background = Pattern(200, 150, 2);
  const std::vector<uint8_t> pic = Pattern(60, 30, 8);
  ASSERT_TRUE(QelWindowPresent(parent, 0, 0, 200, 150, background.data(), 200 * 4));
  ASSERT_TRUE(QelWindowPresent(child, 0, 0, 60, 30, pic.data(), 60 * 4));
  std::vector<uint8_t> back;
  uint32_t w = 0, hh = 0;
  // Reading the parent must include the child's area, which is why the child's picture is looked
  // for at (50, 40).
  ASSERT_TRUE(QelWindowReadPixels(parent, back, w, hh));
  EXPECT_EQ(Mismatches(back, w, pic, 60, 30, 50, 40), 0u);
  // The child's pixels are on the server inside the parent, not only in the child's store.
  EXPECT_EQ(Mismatches(ServerPixels(QelWindowNativeHandle(parent), 200, 150), 200, pic, 60, 30, 50, 40), 0u);
  uint8_t p[4];
  // A point outside the child shows that the parent's own picture was kept around it.
  Pixel(back, w, 10, 10, p);
  EXPECT_EQ(p[0], background[(10 * 200 + 10) * 4]);

  // Moving the child moves its picture on the server.
  ASSERT_TRUE(SetWindowPos(child, nullptr, 100, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  ASSERT_TRUE(QelWindowPresent(child, 0, 0, 60, 30, pic.data(), 60 * 4));
  ASSERT_TRUE(QelWindowReadPixels(parent, back, w, hh));
  EXPECT_EQ(Mismatches(back, w, pic, 60, 30, 100, 100), 0u);
  DestroyWindow(parent);
  EXPECT_FALSE(IsWindow(child));
}

TEST_F(WindowX11, ServerEventsBecomeSizePaintAndCloseMessages) {
  HWND h = Shown(10, 10, 120, 90);
  const uintptr_t xid = QelWindowNativeHandle(h);
  ASSERT_NE(xid, 0u);
  // Handles the events caused by creation, so that the messages recorded later come from the other
  // client.
  Pump();
  Recorded().clear();

  // Another client resizes and exposes the window, then asks it to close, as a window manager would.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XResizeWindow(other, Window(xid), 150, 70);
  XSync(other, False);
  // The server has done the resize by now, but its event still has to reach the layer's own
  // connection and be pumped.
  ASSERT_TRUE(PumpUntil([&] { return SawMessage(h, WM_SIZE); }));
  RECT r{};
  GetClientRect(h, &r);
  EXPECT_EQ(r.right, 150);
  EXPECT_EQ(r.bottom, 70);
  for (const TRecorded& rec : Recorded())
    if (rec.msg == WM_SIZE) {
      // Every size message must already carry the new size, so a stale or partial one fails here.
      EXPECT_EQ(rec.lp, MAKELPARAM(150, 70));
    }

  Recorded().clear();
  // The last argument asks the server for an Expose event on the cleared area, which should come
  // back as WM_PAINT.
  XClearArea(other, Window(xid), 0, 0, 10, 10, True);
  XSync(other, False);
  EXPECT_TRUE(PumpUntil([&] { return SawMessage(h, WM_PAINT); }));

  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = Window(xid);
  e.xclient.message_type = XInternAtom(other, "WM_PROTOCOLS", False);
  // Format 32 means the data is read as longs, so the atom goes into data.l.
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(other, "WM_DELETE_WINDOW", False));
  // With an empty event mask the server delivers the event to the client that created the window,
  // here the window layer.
  XSendEvent(other, Window(xid), False, NoEventMask, &e);
  XSync(other, False);
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(h); }));
  // The record outlives the window, so its messages can still be found under the old handle.
  EXPECT_TRUE(SawMessage(h, WM_CLOSE));
  EXPECT_TRUE(SawMessage(h, WM_DESTROY));
  XCloseDisplay(other);
}

TEST_F(WindowX11, OurOwnResizesAreNotReportedTwice) {
  HWND h = Shown(0, 0, 100, 100);
  Pump();
  Recorded().clear();
  // The widths run from 110 to 150, so each call is a real change and sends its own WM_SIZE.
  for (int i = 1; i <= 5; ++i) SetWindowPos(h, nullptr, 0, 0, 100 + i * 10, 100, SWP_NOMOVE | SWP_NOZORDER);
  // Gives the server time to report the resizes back. Handling those reports as new changes would
  // push the count above 5.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Pump();
  int sizes = 0;
  for (const TRecorded& rec : Recorded())
    if (rec.hwnd == h && rec.msg == WM_SIZE) ++sizes;
  EXPECT_EQ(sizes, 5);
  RECT r{};
  GetClientRect(h, &r);
  EXPECT_EQ(r.right, 150);
  DestroyWindow(h);
}

TEST_F(WindowX11, ACallersWindowCanBeWrappedAndDrawnInto) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  // This window belongs to a different connection, so the layer did not create it and must ask the
  // server for its geometry.
  const Window xid = XCreateSimpleWindow(other, DefaultRootWindow(other), 300, 200, 160, 120, 0, 0, 0);
  XMapWindow(other, xid);
  XSync(other, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  HWND h = QelWindowAttachNative(xid);
  ASSERT_NE(h, nullptr);
  // Attaching the same window again returns the existing wrapper, not a second one.
  EXPECT_EQ(QelWindowAttachNative(xid), h);
  EXPECT_TRUE(IsWindowVisible(h));
  RECT r{};
  GetWindowRect(h, &r);
  EXPECT_EQ(r.left, 300);
  EXPECT_EQ(r.right - r.left, 160);
  EXPECT_EQ(r.bottom - r.top, 120);
  const std::vector<uint8_t> pic = Pattern(160, 120, 4);
  ASSERT_TRUE(QelWindowPresent(h, 0, 0, 160, 120, pic.data(), 160 * 4));
  std::vector<uint8_t> back;
  uint32_t w = 0, hh = 0;
  ASSERT_TRUE(QelWindowReadPixels(h, back, w, hh));
  EXPECT_EQ(Mismatches(back, w, pic, 160, 120, 0, 0), 0u);
  // Checked on the server as well, since the layer's own read-back could be right without anything
  // having reached the caller's window.
  EXPECT_EQ(Mismatches(ServerPixels(xid, 160, 120), 160, pic, 160, 120, 0, 0), 0u);

  // Forgetting the wrapper leaves the caller's window alone.
  EXPECT_TRUE(DestroyWindow(h));
  XWindowAttributes wa{};
  // A nonzero result means that the server still knows the window after its wrapper is gone.
  EXPECT_NE(XGetWindowAttributes(other, xid, &wa), 0);
  EXPECT_EQ(QelWindowAttachNative(0x7fffff), nullptr);
  XDestroyWindow(other, xid);
  XCloseDisplay(other);
}

TEST_F(WindowX11, WindowsOfSeveralThreadsPresentAtTheSameTime) {
  constexpr int kThreads = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &good] {
      // The windows are 90 wide and start 100 apart, so they do not overlap and no thread draws
      // over another's picture.
      HWND h = Shown(t * 100, 500, 90, 60, WS_POPUP);
      bool ok = h != nullptr;
      for (int frame = 0; ok && frame < 20; ++frame) {
        // Seeds are 31 apart per thread and there are only 20 frames, so no two pictures share a
        // seed. Pixels from another thread or an older frame would count as mismatches.
        const std::vector<uint8_t> pic = Pattern(90, 60, uint32_t(t * 31 + frame));
        ok = QelWindowPresent(h, 0, 0, 90, 60, pic.data(), 90 * 4);
        std::vector<uint8_t> back;
        uint32_t w = 0, hh = 0;
        ok = ok && QelWindowReadPixels(h, back, w, hh) && Mismatches(back, w, pic, 90, 60, 0, 0) == 0;
        // Each thread must empty its own queue, because messages go to the thread that created the
        // window.
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
      }
      // A thread counts only if every frame was presented and read back intact; the first failure
      // ends its loop.
      if (ok) ++good;
      DestroyWindow(h);
    });
  }
  // The threads hold a reference to the counter, so they must finish before it is read and goes
  // out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads);
}
