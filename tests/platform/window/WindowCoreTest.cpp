// Classes, creation, geometry, messages, properties and painting of the window layer; none of this
// needs a display.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/win32/Win32Api.h"
#include "tests/platform/window/WindowTestUtil.h"

using namespace wintest;

namespace {

// The default geometry, 64 x 48 at (10, 20), is what the creation test expects back in WM_SIZE and
// WM_MOVE. The instance is null, matching the classes made by RegisterTestClass, and param travels
// to the procedure in CREATESTRUCTW.
HWND MakeWindow(const char16_t* cls, DWORD style = WS_OVERLAPPEDWINDOW, HWND parent = nullptr, int x = 10,
                int y = 20, int w = 64, int h = 48, void* param = nullptr) {
  return CreateWindowExW(0, cls, u"test", style, x, y, w, h, parent, nullptr, nullptr, param);
}

// Filters the shared record down to one window and keeps the order of arrival. It takes no lock,
// so no other thread may be recording while it runs.
std::vector<UINT> MessagesOf(HWND h) {
  std::vector<UINT> out;
  for (const TRecorded& r : Recorded())
    if (r.hwnd == h) out.push_back(r.msg);
  return out;
}

// The recording class is registered once for the whole suite, since a second registration of the
// name would fail. The record is shared by every window using RecordingProc, so it is cleared
// before each test.
class WindowCore : public testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTestClass(u"CoreRecording", RecordingProc); }
  void SetUp() override { Recorded().clear(); }
};

}  // namespace

TEST_F(WindowCore, ClassesAreRegisteredOncePerInstanceIgnoringCase) {
  EXPECT_NE(RegisterTestClass(u"CoreOnce", DefWindowProcW), 0);
  // Only the letter case differs from the line above, so this counts as a duplicate and returns 0.
  EXPECT_EQ(RegisterTestClass(u"coreONCE", DefWindowProcW), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  WNDCLASSEXW wc{};
  EXPECT_TRUE(GetClassInfoExW(nullptr, u"COREonce", &wc));
  EXPECT_EQ(wc.lpfnWndProc, &DefWindowProcW);
  // RegisterTestClass asks for 8 extra window bytes, and the class information must report them
  // unchanged.
  EXPECT_EQ(wc.cbWndExtra, 8);
  EXPECT_FALSE(GetClassInfoExW(nullptr, u"NoSuchClass", &wc));

  // Another module may use the same name for its own class.
  WNDCLASSEXW other{};
  other.cbSize = sizeof(other);
  other.lpfnWndProc = DefWindowProcW;
  // The instance is only a key here. A class is identified by name and instance together, so this
  // registration does not clash with the one made under the null instance.
  other.hInstance = reinterpret_cast<HINSTANCE>(0x1234);
  other.lpszClassName = u"CoreOnce";
  EXPECT_NE(RegisterClassExW(&other), 0);

  HWND h = MakeWindow(u"CoreOnce");
  ASSERT_NE(h, nullptr);
  // A class cannot go away while one of its windows exists; once that window is destroyed the same
  // call succeeds.
  EXPECT_FALSE(UnregisterClassW(u"CoreOnce", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  EXPECT_TRUE(DestroyWindow(h));
  EXPECT_TRUE(UnregisterClassW(u"CoreOnce", nullptr));
  EXPECT_FALSE(GetClassInfoExW(nullptr, u"CoreOnce", &wc));
  // The class under instance 0x1234 is still registered at this point, but creation with a null
  // instance must not fall back to it.
  EXPECT_EQ(MakeWindow(u"CoreOnce"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  EXPECT_TRUE(UnregisterClassW(u"CoreOnce", reinterpret_cast<HINSTANCE>(0x1234)));
}

TEST_F(WindowCore, TheTooltipClassExistsForEveryModule) {
  WNDCLASSEXW wc{};
  // Nothing was registered under this instance, so the lookup succeeds only if the class is
  // global.
  EXPECT_TRUE(GetClassInfoExW(reinterpret_cast<HINSTANCE>(0x777), u"tooltips_class32", &wc));
  HWND owner = MakeWindow(u"CoreRecording");
  HWND tip = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr, nullptr, nullptr);
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(GetParent(tip), owner);  // a popup's parent is its owner
  char16_t text[] = u"Hello tip";
  TOOLINFOW ti{};
  ti.cbSize = sizeof(ti);
  ti.uFlags = TTF_SUBCLASS;
  ti.hwnd = owner;
  ti.rect = RECT{0, 0, 64, 48};
  ti.lpszText = text;
  EXPECT_EQ(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti)), TRUE);
  EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
  char16_t back[32] = {};
  // The tool is found by its owner window and id. Both structures leave the id at zero, so the
  // query matches the tool added above.
  TOOLINFOW query{};
  query.cbSize = sizeof(query);
  query.hwnd = owner;
  query.lpszText = back;
  // The 32 is the capacity of the buffer in characters, and the text is written through lpszText.
  SendMessageW(tip, TTM_GETTEXTW, 32, reinterpret_cast<LPARAM>(&query));
  EXPECT_EQ(std::u16string(back), u"Hello tip");
  // Owned windows go with their owner.
  EXPECT_TRUE(DestroyWindow(owner));
  EXPECT_FALSE(IsWindow(tip));
}

TEST_F(WindowCore, CreationSendsItsMessagesWithTheCreationParameter) {
  int marker = 0;
  HWND h = MakeWindow(u"CoreRecording", WS_OVERLAPPEDWINDOW, nullptr, 10, 20, 64, 48, &marker);
  ASSERT_NE(h, nullptr);
  const std::vector<UINT> expected = {WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE};
  EXPECT_EQ(MessagesOf(h), expected);
  // The record was empty before creation and this is its only window, so entries 2 and 3 are the
  // WM_SIZE and WM_MOVE from the list above.
  EXPECT_EQ(Recorded()[2].lp, MAKELPARAM(64, 48));
  EXPECT_EQ(Recorded()[3].lp, MAKELPARAM(10, 20));
  EXPECT_FALSE(IsWindowVisible(h));
  DestroyWindow(h);
  const std::vector<UINT> tail = {WM_DESTROY, WM_NCDESTROY};
  const std::vector<UINT> all = MessagesOf(h);
  ASSERT_GE(all.size(), 2u);
  // Only the last two messages are compared, so others sent earlier in the destruction do not
  // matter.
  EXPECT_EQ(std::vector<UINT>(all.end() - 2, all.end()), tail);
  EXPECT_FALSE(IsWindow(h));
  // The handle is stale by now, and a second destroy must fail with an error instead of acting
  // again.
  EXPECT_FALSE(DestroyWindow(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

namespace {
void* g_seenParam = nullptr;
// Returning -1 from WM_CREATE cancels the creation, so CreateWindowExW returns null. The parameter
// is saved first, which lets the test show that the procedure was really reached.
LRESULT RefusingProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_CREATE) {
    g_seenParam = reinterpret_cast<const CREATESTRUCTW*>(lp)->lpCreateParams;
    return -1;
  }
  return DefWindowProcW(h, m, wp, lp);
}
}  // namespace

TEST_F(WindowCore, AWindowRefusingCreationIsNotCreated) {
  RegisterTestClass(u"CoreRefusing", RefusingProc);
  int marker = 0;
  EXPECT_EQ(MakeWindow(u"CoreRefusing", WS_POPUP, nullptr, 0, 0, 10, 10, &marker), nullptr);
  EXPECT_EQ(g_seenParam, &marker);
}

TEST_F(WindowCore, DefaultPositionAndSizeApplyToTopLevelWindowsOnly) {
  struct Case {
    DWORD style;
    int x, y, w, h;
    RECT client;
  };
  HWND parent = MakeWindow(u"CoreRecording", WS_OVERLAPPEDWINDOW, nullptr, 100, 100, 400, 300);
  // The defaults give an overlapped window 800 x 600, but a popup or child gets an empty client
  // area. A negative width becomes 0 while the height of 8 is kept, and 10000000 is limited to
  // 16384 on both axes.
  for (const Case& c : {Case{WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                             RECT{0, 0, 800, 600}},
                        Case{WS_POPUP, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, RECT{0, 0, 0, 0}},
                        Case{WS_POPUP, 5, 6, 7, 8, RECT{0, 0, 7, 8}},
                        Case{WS_POPUP, 5, 6, -7, 8, RECT{0, 0, 0, 8}},
                        Case{WS_POPUP, 0, 0, 10000000, 10000000, RECT{0, 0, 16384, 16384}},
                        Case{WS_CHILD, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, RECT{0, 0, 0, 0}}}) {
    // Only the child case gets a parent, because a parent passed to the others would become their
    // owner.
    HWND h = MakeWindow(u"CoreRecording", c.style, (c.style & WS_CHILD) ? parent : nullptr, c.x, c.y, c.w, c.h);
    ASSERT_NE(h, nullptr);
    RECT r{};
    GetClientRect(h, &r);
    EXPECT_EQ(r.right, c.client.right) << c.w;
    EXPECT_EQ(r.bottom, c.client.bottom) << c.h;
    DestroyWindow(h);
  }
  // A child without a parent is refused, and the error code tells this apart from an unknown
  // class.
  EXPECT_EQ(MakeWindow(u"CoreRecording", WS_CHILD, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_TLW_WITH_WSCHILD);
  DestroyWindow(parent);
}

TEST_F(WindowCore, ChildGeometryFollowsItsParent) {
  HWND parent = MakeWindow(u"CoreRecording", WS_OVERLAPPEDWINDOW, nullptr, 100, 50, 400, 300);
  HWND child = MakeWindow(u"CoreRecording", WS_CHILD, parent, 30, 40, 100, 60);
  HWND grandchild = MakeWindow(u"CoreRecording", WS_CHILD, child, 5, 6, 10, 10);
  RECT r{};
  ASSERT_TRUE(GetWindowRect(grandchild, &r));
  // Positions add up along the chain: 100 + 30 + 5 = 135 across and 50 + 40 + 6 = 96 down. The
  // width of 10 then gives a right edge of 145.
  EXPECT_EQ(r.left, 135);
  EXPECT_EQ(r.top, 96);
  EXPECT_EQ(r.right, 145);
  POINT pt{r.left, r.top};
  ASSERT_TRUE(ScreenToClient(parent, &pt));
  // Taking away the parent's origin (100, 50) from (135, 96) leaves (35, 46), the sum of the two
  // child offsets.
  EXPECT_EQ(pt.x, 35);
  EXPECT_EQ(pt.y, 46);
  EXPECT_EQ(GetParent(child), parent);
  EXPECT_EQ(GetParent(parent), nullptr);

  Recorded().clear();
  // SWP_NOMOVE makes the zero position ignored, so the parent stays at (100, 50) and no WM_MOVE is
  // sent.
  ASSERT_TRUE(SetWindowPos(parent, nullptr, 0, 0, 500, 320, SWP_NOMOVE | SWP_NOZORDER));
  EXPECT_EQ(MessagesOf(parent), std::vector<UINT>{WM_SIZE});
  EXPECT_EQ(Recorded()[0].lp, MAKELPARAM(500, 320));
  ASSERT_TRUE(MoveWindow(parent, 10, 10, 500, 320, TRUE));
  // The record was not cleared in between, so WM_SIZE is left from the previous call. The size is
  // unchanged this time and only WM_MOVE is added.
  EXPECT_EQ(MessagesOf(parent), (std::vector<UINT>{WM_SIZE, WM_MOVE}));
  ASSERT_TRUE(GetWindowRect(grandchild, &r));
  // The parent now starts at 10, so the grandchild follows to 10 + 30 + 5 = 45 without being moved
  // itself.
  EXPECT_EQ(r.left, 45);

  // Descendants in order, children before their own children.
  std::vector<HWND> seen;
  EnumChildWindows(
      parent, [](HWND h, LPARAM lp) { reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h); return TRUE; },
      reinterpret_cast<LPARAM>(&seen));
  EXPECT_EQ(seen, (std::vector<HWND>{child, grandchild}));

  // A child moved to another parent keeps its position relative to the new one.
  HWND other = MakeWindow(u"CoreRecording", WS_OVERLAPPEDWINDOW, nullptr, 1000, 0, 100, 100);
  // SetParent returns the previous parent, which is also how the refusal below shows up as null.
  EXPECT_EQ(SetParent(child, other), parent);
  ASSERT_TRUE(GetWindowRect(child, &r));
  // The child keeps its offset of 30 and the new parent starts at 1000.
  EXPECT_EQ(r.left, 1030);
  EXPECT_EQ(SetParent(other, grandchild), nullptr);  // no cycles

  Recorded().clear();
  DestroyWindow(parent);
  // The child was handed to the other window earlier, so destroying its first parent must leave it
  // alive.
  EXPECT_TRUE(IsWindow(child));
  DestroyWindow(other);
  EXPECT_FALSE(IsWindow(child));
  EXPECT_FALSE(IsWindow(grandchild));
  // Destruction reaches the parent before its children.
  std::vector<HWND> destroyed;
  for (const TRecorded& rec : Recorded())
    if (rec.msg == WM_DESTROY) destroyed.push_back(rec.hwnd);
  EXPECT_EQ(destroyed, (std::vector<HWND>{parent, other, child, grandchild}));
}

TEST_F(WindowCore, VisibilityNeedsTheWholeParentChain) {
  HWND parent = MakeWindow(u"CoreRecording", WS_OVERLAPPEDWINDOW, nullptr);
  HWND child = MakeWindow(u"CoreRecording", WS_CHILD | WS_VISIBLE, parent);
  EXPECT_FALSE(IsWindowVisible(child));
  // ShowWindow returns whether the window was visible before the call, not whether the call
  // worked. That is why the first show gives false and the second gives true.
  EXPECT_FALSE(ShowWindow(parent, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(child));
  EXPECT_TRUE(ShowWindow(parent, SW_SHOW));
  EXPECT_TRUE(ShowWindow(parent, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(child));
  EXPECT_FALSE(IsWindowVisible(nullptr));
  DestroyWindow(parent);
}

TEST_F(WindowCore, WindowLongsAndPropertiesBelongToTheirWindow) {
  HWND a = MakeWindow(u"CoreRecording");
  HWND b = MakeWindow(u"CoreRecording");
  // The setter returns the value it replaces, and a new window starts with 0.
  EXPECT_EQ(SetWindowLongPtrW(a, GWLP_USERDATA, 1234), 0);
  EXPECT_EQ(GetWindowLongPtrW(a, GWLP_USERDATA), 1234);
  EXPECT_EQ(GetWindowLongPtrW(b, GWLP_USERDATA), 0);
  EXPECT_EQ(GetWindowLongPtrW(a, GWL_STYLE), LONG_PTR(LONG(WS_OVERLAPPEDWINDOW)));
  // The class gave 8 extra bytes.
  EXPECT_EQ(SetWindowLongPtrW(a, 0, 77), 0);
  EXPECT_EQ(GetWindowLongPtrW(a, 0), 77);
  // The 64-bit write of 77 covered bytes 0 to 7. On a little-endian machine its upper half, at
  // offset 4, is 0, and that is the old value returned here.
  EXPECT_EQ(SetWindowLongW(a, 4, 5), 0);
  // Eight bytes read from offset 1 would end at byte 9, past the 8 that the class reserved.
  EXPECT_EQ(GetWindowLongPtrW(a, 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);

  int object = 0;
  EXPECT_TRUE(SetPropW(a, u"PointerToClassInstance", reinterpret_cast<HANDLE>(&object)));
  // Property names ignore case, as class names do.
  EXPECT_EQ(GetPropW(a, u"pointertoclassinstance"), reinterpret_cast<HANDLE>(&object));
  EXPECT_EQ(GetPropW(b, u"PointerToClassInstance"), nullptr);
  EXPECT_EQ(RemovePropW(a, u"PointerToClassInstance"), reinterpret_cast<HANDLE>(&object));
  EXPECT_EQ(GetPropW(a, u"PointerToClassInstance"), nullptr);
  EXPECT_FALSE(SetPropW(nullptr, u"x", nullptr));
  DestroyWindow(a);
  DestroyWindow(b);
}

namespace {
WNDPROC g_previous = nullptr;
int g_subclassed = 0;
// Counts one message and forwards everything to the replaced procedure. Without the forwarding,
// neither the recording nor the default handling would happen.
LRESULT SubclassProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_USER + 7) ++g_subclassed;
  return CallWindowProcW(g_previous, h, m, wp, lp);
}
}  // namespace

TEST_F(WindowCore, ReplacingTheProcedureRoutesMessagesThroughTheNewOne) {
  HWND h = MakeWindow(u"CoreRecording");
  // g_previous has to be filled before the next message arrives, since SubclassProc calls through
  // it without a check.
  g_previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SubclassProc)));
  EXPECT_EQ(g_previous, &RecordingProc);
  Recorded().clear();
  SendMessageW(h, WM_USER + 7, 1, 2);
  EXPECT_EQ(g_subclassed, 1);
  EXPECT_EQ(MessagesOf(h), std::vector<UINT>{WM_USER + 7});
  DestroyWindow(h);
}

TEST_F(WindowCore, PostedMessagesAreDispatchedInOrderThenQuit) {
  HWND h = MakeWindow(u"CoreRecording");
  // Removes whatever creation left in the queue, so that only the posted messages are seen below.
  Pump();
  Recorded().clear();
  ASSERT_TRUE(PostMessageW(h, WM_USER + 1, 10, 0));
  ASSERT_TRUE(PostMessageW(h, WM_USER + 2, 20, 0));
  ASSERT_TRUE(PostMessageW(h, WM_APP, 30, 0));
  // Posting only queues a message; the procedure must not run until the message is dispatched.
  EXPECT_TRUE(Recorded().empty());
  MSG m{};
  // A range filter leaves other messages queued.
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_APP, WM_APP, PM_REMOVE));
  // WM_APP was posted last but is taken first because of the filter. It is never dispatched, so it
  // is missing from the recorded list at the end.
  EXPECT_EQ(m.wParam, 30u);
  // The quit is requested while two messages are still queued. Both must come out before
  // GetMessageW returns 0, and the exit code 3 arrives in wParam.
  PostQuitMessage(3);
  std::vector<UINT> got;
  while (GetMessageW(&m, nullptr, 0, 0)) {
    got.push_back(m.message);
    DispatchMessageW(&m);
  }
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
  EXPECT_EQ(MessagesOf(h), (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
  EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(0x99), WM_USER, 0, 0));
  DestroyWindow(h);
}

TEST_F(WindowCore, MessagesPostedFromAnotherThreadReachTheOwnersLoop) {
  HWND h = MakeWindow(u"CoreRecording");
  Pump();
  Recorded().clear();
  // The window's queue belongs to the thread that created it, so this thread only posts. WM_CLOSE
  // goes last and ends the loop after all 50 messages.
  std::thread poster([h] {
    for (int i = 0; i < 50; ++i) PostMessageW(h, WM_USER + 3, WPARAM(i), 0);
    PostMessageW(h, WM_CLOSE, 0, 0);
  });
  MSG m{};
  int n = 0;
  // The window is checked first because, once it is destroyed, GetMessageW could block forever on
  // an empty queue.
  while (IsWindow(h) && GetMessageW(&m, nullptr, 0, 0)) {
    if (m.message == WM_USER + 3) {
      // The running count must equal the number sent, which catches lost, repeated and reordered
      // messages alike.
      EXPECT_EQ(m.wParam, WPARAM(n++));
    }
    DispatchMessageW(&m);
  }
  poster.join();
  EXPECT_EQ(n, 50);
  EXPECT_FALSE(IsWindow(h));  // WM_CLOSE's default handling destroys the window
}

TEST_F(WindowCore, PaintingErasesWithTheClassBrush) {
  RegisterTestClass(u"CoreBrushed", RecordingProc, GetSysColorBrush(COLOR_WINDOW));
  HWND h = MakeWindow(u"CoreBrushed", WS_POPUP, nullptr, 0, 0, 8, 4);
  ShowWindow(h, SW_SHOW);
  Recorded().clear();
  Pump();
  // WM_PAINT is recorded before it is passed on, and the erase request is sent while it is being
  // handled, hence this order.
  EXPECT_EQ(MessagesOf(h), (std::vector<UINT>{WM_PAINT, WM_ERASEBKGND}));
  std::vector<uint8_t> px;
  uint32_t w = 0, hh = 0;
  ASSERT_TRUE(QelWindowReadPixels(h, px, w, hh));
  ASSERT_EQ(px.size(), 8u * 4 * 4);
  for (uint8_t v : px) EXPECT_EQ(v, 255);

  // Without another invalidation nothing more is painted.
  Recorded().clear();
  Pump();
  EXPECT_TRUE(Recorded().empty());
  HBRUSH red = CreateSolidBrush(RGB(200, 10, 20));
  RECT r{2, 1, 100, 3};  // clipped to the client area
  EXPECT_EQ(FillRect(GetDC(h), &r, red), 1);
  // The brush may be deleted at once, because the fill has already been written to the window's
  // pixels.
  EXPECT_TRUE(DeleteObject(red));
  EXPECT_EQ(WindowFromDC(GetDC(h)), h);
  ASSERT_TRUE(QelWindowReadPixels(h, px, w, hh));
  uint8_t p[4];
  // The fill covers columns 2 to 7 and rows 1 to 2. Pixel (1, 1) lies just left of it and stays
  // white.
  Pixel(px, w, 1, 1, p);
  EXPECT_EQ(p[2], 255);
  Pixel(px, w, 7, 2, p);
  // The read-back is in B,G,R,A order, so RGB(200, 10, 20) appears as 20, 10, 200 with full alpha.
  EXPECT_EQ((std::vector<uint8_t>{p[0], p[1], p[2], p[3]}), (std::vector<uint8_t>{20, 10, 200, 255}));
  // The bottom edge of a RECT is exclusive, so row 3 is untouched.
  Pixel(px, w, 7, 3, p);
  EXPECT_EQ(p[0], 255);

  // A hidden window is painted only once it is shown again.
  ShowWindow(h, SW_HIDE);
  InvalidateRect(h, nullptr, FALSE);
  Recorded().clear();
  Pump();
  EXPECT_TRUE(Recorded().empty());
  ShowWindow(h, SW_SHOW);
  Pump();
  // The invalidation made while hidden asked for no erase, yet showing the window again brings one
  // along with the paint.
  EXPECT_EQ(MessagesOf(h), (std::vector<UINT>{WM_SHOWWINDOW, WM_PAINT, WM_ERASEBKGND}));
  DestroyWindow(h);
  EXPECT_EQ(WindowFromDC(GetDC(h)), nullptr);
}

TEST_F(WindowCore, PresentedPixelsAreKeptAndClippedToTheClientArea) {
  HWND h = MakeWindow(u"CoreRecording", WS_POPUP, nullptr, 0, 0, 16, 8);
  const std::vector<uint8_t> pic = Pattern(10, 6, 3);
  struct Case {
    int32_t x, y;
  };
  // The 10 x 6 picture fits in the corner, ends exactly at the far edges (6 + 10 = 16, 2 + 6 = 8),
  // sticks out at the top left, sticks out at the bottom right, and misses the window entirely.
  // Presenting outside still succeeds.
  for (const Case& c : {Case{0, 0}, Case{6, 2}, Case{-4, -3}, Case{12, 5}, Case{40, 40}}) {
    const std::vector<uint8_t> black(16 * 8 * 4, 0);
    // A full black frame first removes the previous case's picture, so a stale pixel cannot pass
    // for a correct one.
    ASSERT_TRUE(QelWindowPresent(h, 0, 0, 16, 8, black.data(), 16 * 4));
    ASSERT_TRUE(QelWindowPresent(h, c.x, c.y, 10, 6, pic.data(), 10 * 4));
    std::vector<uint8_t> back;
    uint32_t w = 0, hh = 0;
    ASSERT_TRUE(QelWindowReadPixels(h, back, w, hh));
    ASSERT_EQ(w, 16u);
    ASSERT_EQ(hh, 8u);
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 16; ++x) {
        const bool inside = x >= c.x && x < c.x + 10 && y >= c.y && y < c.y + 6;
        uint8_t p[4];
        Pixel(back, w, uint32_t(x), uint32_t(y), p);
        // For the offset (-4, -3), window pixel (0, 0) comes from column 4 of row 3 in the
        // picture, at byte (3 * 10 + 4) * 4 = 136.
        const uint8_t* want = inside ? &pic[(size_t(y - c.y) * 10 + (x - c.x)) * 4] : black.data();
        ASSERT_EQ(p[0], want[0]) << c.x << "," << c.y << " at " << x << "," << y;
        ASSERT_EQ(p[2], want[2]);
        // Both sources have alpha 0, so 255 shows that the window ignores the alpha it is given.
        ASSERT_EQ(p[3], 255);
      }
  }
  // A row of 10 pixels needs 40 bytes.
  EXPECT_FALSE(QelWindowPresent(h, 0, 0, 10, 6, pic.data(), 8));  // stride shorter than a row
  DestroyWindow(h);
}
