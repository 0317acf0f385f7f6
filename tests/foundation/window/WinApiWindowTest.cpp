/*
 * Drives the window wrapper through real window calls and checks what the system and the object
 * then report. CreateHandle turns the requested values into creation parameters through
 * FillCreateParams and makes the window; from WM_CREATE on, its messages reach HandleMessage,
 * which a recording subclass logs. When a wrapped parent changes size, its direct children receive
 * WM_PARENT_RESIZED and place themselves from their anchors and stored margins. Requested values
 * have to be set before CreateHandle, and anchors before the resize they should answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/window/WinApiWindow.h"
#include "platform/win32/Win32Api.h"
#include "tests/support/LogServerFixture.h"

namespace {

// A fixed number in place of a loaded module. Class lookups go by module and name, so the wrappers
// and GetClassInfoExW must use the same value.
HINSTANCE TestModule() { return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x4000)); }

struct TSeen {
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};

// Records what reaches the handler, then handles it as the base does.
class TRecordingWindow : public TWinApiWindow {
 public:
  explicit TRecordingWindow(const std::u16string& cls, const std::u16string& tip = u"")
      : TWinApiWindow(TestModule(), cls, tip) {}
  LRESULT HandleMessage(HWND h, UINT m, WPARAM wp, LPARAM lp) override {
    // Recorded before the base handles it, so messages sent from inside that handling appear after
    // the one that caused them.
    Seen.push_back({m, wp, lp});
    return TWinApiWindow::HandleMessage(h, m, wp, lp);
  }
  size_t Count(UINT m) const {
    size_t n = 0;
    for (const TSeen& s : Seen) n += s.msg == m;
    return n;
  }
  // Gone before the base destructor runs. Virtual calls made from there resolve to the base
  // handler, so messages from that teardown are not recorded.
  std::vector<TSeen> Seen;
};

// A child of another wrapped window, as the engine's derived windows change the creation styles.
class TChildWindow : public TRecordingWindow {
 public:
  TChildWindow(HWND parent, int x, int y, int w, int h) : TRecordingWindow(u"WrapperChild"), hParentWnd(parent) {
    i32RequestedX = x;
    i32RequestedY = y;
    i32RequestedWidth = w;
    i32RequestedHeight = h;
  }
  void FillCreateParams(TWinApiWindowCreateParams& p) override {
    // The base fills in the defaults first, including an overlapped style; calling it last would
    // overwrite the child style set below.
    TWinApiWindow::FillCreateParams(p);
    p.dwStyle = WS_CHILD | WS_VISIBLE;
    p.hParent = hParentWnd;
  }
  // Not owned. It is read when CreateHandle runs, so the parent window must exist by then.
  HWND hParentWnd;
};

class TPopupWindow : public TWinApiWindow {
 public:
  TPopupWindow() : TWinApiWindow(TestModule(), u"WrapperPopup", u"") {}
  void FillCreateParams(TWinApiWindowCreateParams& p) override {
    TWinApiWindow::FillCreateParams(p);
    // A plain popup has no frame, so its client area is the full requested size.
    p.dwStyle = WS_POPUP;
  }
};

std::unique_ptr<TRecordingWindow> Parent(int w, int h) {
  auto p = std::make_unique<TRecordingWindow>(u"WrapperParent");
  p->i32RequestedX = 0;
  p->i32RequestedY = 0;
  p->i32RequestedWidth = w;
  p->i32RequestedHeight = h;
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and so
  // need a void function. The object is handed out by pointer because the window refers back to
  // its address.
  EXPECT_NE(p->CreateHandle(), nullptr);
  return p;
}

RECT RectInParent(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  POINT tl{r.left, r.top};
  // GetWindowRect reports screen coordinates. Only the corner is converted to the parent's client
  // area; the width and height are then added unchanged.
  ScreenToClient(GetParent(h), &tl);
  return RECT{tl.x, tl.y, tl.x + (r.right - r.left), tl.y + (r.bottom - r.top)};
}

void PumpThread() {
  // PeekMessageW returns at once when the queue is empty, so this drains what is pending without
  // waiting for more.
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

}  // namespace

TEST(WinApiWindow, RequestedValuesReachCreationAsGivenOrAsDefaults) {
  struct Case {
    int32_t x, y, w, h;
    int32_t wantX, wantY, wantW, wantH;
  };
  const int32_t N = QEL_WINDOW_VALUE_NOT_SET;
  // The first value of a pair decides for both. An unset x turns x and y into CW_USEDEFAULT, but
  // with x = 7 an unset y is passed on as it is. Width and height work the same way: 320 with an
  // unset height keeps the unset marker.
  for (const Case& c : {Case{N, N, N, N, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT},
                        Case{5, 6, 70, 80, 5, 6, 70, 80},
                        Case{N, N, 320, N, CW_USEDEFAULT, CW_USEDEFAULT, 320, N},
                        Case{7, N, N, N, 7, N, CW_USEDEFAULT, CW_USEDEFAULT}}) {
    TRecordingWindow w(u"WrapperDefaults");
    w.i32RequestedX = c.x;
    w.i32RequestedY = c.y;
    w.i32RequestedWidth = c.w;
    w.i32RequestedHeight = c.h;
    ASSERT_NE(w.CreateHandle(), nullptr);
    EXPECT_EQ(w.CreateParams.i32X, c.wantX);
    EXPECT_EQ(w.CreateParams.i32Y, c.wantY);
    EXPECT_EQ(w.CreateParams.i32Width, c.wantW);
    EXPECT_EQ(w.CreateParams.i32Height, c.wantH);
    EXPECT_EQ(w.CreateParams.dwStyle, 0x02CF0000u);
    EXPECT_EQ(w.CreateParams.WndClass.cbWndExtra, 4);
    EXPECT_EQ(w.CreateParams.WndClass.style, CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_OWNDC);
    // What the window got: the wanted size (or the default) as its remembered client size.
    const SIZE client = w.GetClientSize();
    EXPECT_EQ(w.ui32LastClientWidth, uint32_t(client.cx));
    EXPECT_EQ(w.ui32LastClientHeight, uint32_t(client.cy));
    // A default width is up to the system, so only a requested one can be compared with a known
    // number.
    if (c.w != N) {
      EXPECT_EQ(client.cx, c.w);
    }
  }
}

TEST(WinApiWindow, TheClassIsRegisteredOnceForTheModule) {
  TRecordingWindow first(u"WrapperOnce");
  ASSERT_NE(first.CreateHandle(), nullptr);
  WNDCLASSEXW wc{};
  ASSERT_TRUE(GetClassInfoExW(TestModule(), u"WrapperOnce", &wc));
  EXPECT_EQ(wc.lpfnWndProc, &TWinApiWindow::TWindowProc);
  // Cleared so that the check below sees only errors from creating the second window.
  SetLastError(ERROR_SUCCESS);
  TRecordingWindow second(u"WrapperOnce");
  ASSERT_NE(second.CreateHandle(), nullptr);
  // A second registration would have been refused with ERROR_CLASS_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_NE(first.hWnd, second.hWnd);
}

TEST(WinApiWindow, MessagesReachTheObjectOfTheirWindow) {
  TRecordingWindow a(u"WrapperRouting"), b(u"WrapperRouting");
  ASSERT_NE(a.CreateHandle(), nullptr);
  ASSERT_NE(b.CreateHandle(), nullptr);
  // The property holds the address as a base pointer, so the object is converted to that type
  // before the comparison.
  EXPECT_EQ(GetPropW(a.hWnd, u"PointerToClassInstance"), reinterpret_cast<HANDLE>(static_cast<TWinApiWindow*>(&a)));
  // Nothing before WM_CREATE reaches the object; WM_CREATE and what follows do.
  ASSERT_FALSE(a.Seen.empty());
  EXPECT_EQ(a.Seen.front().msg, WM_CREATE);
  EXPECT_EQ(a.Count(WM_NCCREATE), 0u);
  a.Seen.clear();
  b.Seen.clear();
  // SendMessageW calls the handler before it returns; the posted message waits in the queue until
  // PumpThread dispatches it.
  SendMessageW(a.hWnd, WM_USER + 9, 1, 2);
  PostMessageW(b.hWnd, WM_USER + 10, 3, 4);
  PumpThread();
  ASSERT_EQ(a.Seen.size(), 1u);
  EXPECT_EQ(a.Seen[0].msg, WM_USER + 9u);
  EXPECT_EQ(a.Seen[0].lp, 2);
  ASSERT_EQ(b.Count(WM_USER + 10), 1u);
  EXPECT_EQ(a.Count(WM_USER + 10), 0u);
}

namespace {
// Global because the hook is a plain function and has no object to keep state in.
std::vector<UINT> g_hooked;
LRESULT Hook(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  g_hooked.push_back(m);
  return m == WM_USER + 20 ? 42 : DefWindowProcW(h, m, wp, lp);
}
}  // namespace

TEST(WinApiWindow, AHookGetsWhatTheHandlerDoesNotConsume) {
  TRecordingWindow w(u"WrapperHook");
  ASSERT_NE(w.CreateHandle(), nullptr);
  w.pWndProcHook = Hook;
  g_hooked.clear();
  EXPECT_EQ(SendMessageW(w.hWnd, WM_USER + 20, 0, 0), 42);
  // The handler consumes this message and answers 0 itself, so the hook's list stays at one entry.
  EXPECT_EQ(SendMessageW(w.hWnd, WM_PARENT_RESIZED, 0, MAKELPARAM(10, 10)), 0);
  EXPECT_EQ(g_hooked, std::vector<UINT>{WM_USER + 20});
}

TEST(WinApiWindow, AnchoredChildrenFollowTheirParentsEdges) {
  struct Case {
    TWinApiWindowAnchors anchors;
    RECT want;  // in the parent, after it grows from 400 x 300 to 500 x 380
  };
  // The child starts at (50, 40), 100 x 60: margins left 50, top 40, right 250, bottom 200.
  for (const Case& c : {Case{waNone, RECT{50, 40, 150, 100}},
                        Case{waLeft | waTop, RECT{50, 40, 150, 100}},
                        Case{waRight, RECT{150, 40, 250, 100}},
                        Case{waLeft | waRight, RECT{50, 40, 250, 100}},
                        Case{waBottom, RECT{50, 120, 150, 180}},
                        Case{waTop | waBottom, RECT{50, 40, 150, 180}},
                        Case{waLeft | waTop | waRight | waBottom, RECT{50, 40, 250, 180}},
                        Case{waRight | waBottom, RECT{150, 120, 250, 180}}}) {
    auto parent = Parent(400, 300);
    TChildWindow child(parent->hWnd, 50, 40, 100, 60);
    ASSERT_NE(child.CreateHandle(), nullptr);
    EXPECT_EQ(child.i32MarginLeft, 50);
    EXPECT_EQ(child.i32MarginTop, 40);
    EXPECT_EQ(child.i32MarginRight, 250);
    EXPECT_EQ(child.i32MarginBottom, 200);
    child.Anchors = c.anchors;
    child.Seen.clear();
    parent->SetSize(500, 380);
    EXPECT_EQ(child.Count(WM_PARENT_RESIZED), 1u);
    for (const TSeen& s : child.Seen) {
      if (s.msg == WM_PARENT_RESIZED) {
        // The first parameter carries the old size and the second the new one, width in the low
        // word and height in the high word.
        EXPECT_EQ(s.wp, WPARAM(MAKELPARAM(400, 300)));
        EXPECT_EQ(s.lp, MAKELPARAM(500, 380));
      }
    }
    // With the right anchor alone the width is kept and the left edge becomes 500 - 250 - 100 =
    // 150. With left and right the left edge stays at 50 and the right edge moves to 500 - 250 =
    // 250, so the child stretches to 200. Bottom works alike: 380 - 200 = 180, less the height of
    // 60, gives a top of 120.
    const RECT r = RectInParent(child.hWnd);
    EXPECT_EQ(r.left, c.want.left) << int(c.anchors);
    EXPECT_EQ(r.top, c.want.top) << int(c.anchors);
    EXPECT_EQ(r.right, c.want.right) << int(c.anchors);
    EXPECT_EQ(r.bottom, c.want.bottom) << int(c.anchors);
    EXPECT_EQ(parent->ui32LastClientWidth, 500u);
  }
}

TEST(WinApiWindow, OnlyDirectChildrenHearOfAResizeAndStretchingCascades) {
  auto parent = Parent(400, 300);
  TChildWindow child(parent->hWnd, 10, 10, 380, 280);
  ASSERT_NE(child.CreateHandle(), nullptr);
  child.Anchors = waLeft | waTop | waRight | waBottom;
  TChildWindow grandchild(child.hWnd, 300, 200, 50, 50);
  ASSERT_NE(grandchild.CreateHandle(), nullptr);
  grandchild.Anchors = waRight | waBottom;
  grandchild.Seen.clear();
  // The child has a margin of 10 on each side, so it stretches to 600 - 20 = 580 by 500 - 20 =
  // 480. The grandchild's right and bottom margins are 380 - 350 = 30 and 280 - 250 = 30, which
  // puts it at 580 - 30 - 50 = 500 and 480 - 30 - 50 = 400.
  parent->SetSize(600, 500);
  // The grandchild is told once, by the child, with the child's sizes.
  ASSERT_EQ(grandchild.Count(WM_PARENT_RESIZED), 1u);
  for (const TSeen& s : grandchild.Seen) {
    if (s.msg == WM_PARENT_RESIZED) {
      EXPECT_EQ(s.lp, MAKELPARAM(580, 480));
    }
  }
  const RECT r = RectInParent(grandchild.hWnd);
  EXPECT_EQ(r.left, 500);
  EXPECT_EQ(r.top, 400);
  EXPECT_EQ(r.right - r.left, 50);
}

TEST(WinApiWindow, ParentResizedOnAnUnanchoredWindowChangesNothing) {
  auto parent = Parent(400, 300);
  TChildWindow child(parent->hWnd, 50, 40, 100, 60);
  ASSERT_NE(child.CreateHandle(), nullptr);
  // The message claims a far larger parent, but without anchors the child is not moved by it.
  EXPECT_EQ(SendMessageW(child.hWnd, WM_PARENT_RESIZED, 0, MAKELPARAM(1000, 1000)), 0);
  const RECT r = RectInParent(child.hWnd);
  EXPECT_EQ(r.left, 50);
  EXPECT_EQ(r.right, 150);
  child.Anchors = waRight;
  child.OnParentResized();  // the parent has not changed: the child stays
  EXPECT_EQ(RectInParent(child.hWnd).left, 50);
}

TEST(WinApiWindow, OnParentResizedAppliesTheParentsCurrentSize) {
  // A parent that is not wrapped tells nobody about its size; the child asks for itself.
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"WrapperPlainParent";
  RegisterClassExW(&wc);
  HWND parent = CreateWindowExW(0, u"WrapperPlainParent", u"", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  TChildWindow child(parent, 50, 40, 100, 60);
  ASSERT_NE(child.CreateHandle(), nullptr);
  child.Anchors = waRight | waBottom;
  // This changes the outer size, and the frame stays the same, so the client area also grows by 50
  // and 20. The child, once it asks, moves from (50, 40) to (100, 60) without the test knowing the
  // frame's width.
  SetWindowPos(parent, nullptr, 0, 0, 450, 320, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_EQ(RectInParent(child.hWnd).left, 50);
  child.OnParentResized();
  const RECT r = RectInParent(child.hWnd);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 60);
  EXPECT_EQ(r.right - r.left, 100);
  // No wrapper owns this parent, so the test destroys it. The system destroys child windows along
  // with their parent, before the child object itself goes.
  DestroyWindow(parent);
  EXPECT_FALSE(IsWindow(child.hWnd));
}

TEST(WinApiWindow, SizeAndPositionUpdateMarginsButBoundsDoNot) {
  auto parent = Parent(400, 300);
  TChildWindow child(parent->hWnd, 50, 40, 100, 60);
  ASSERT_NE(child.CreateHandle(), nullptr);
  child.SetSize(SIZE{120, 70});
  EXPECT_EQ(child.ui32LastClientWidth, 120u);
  // 400 - 50 - 120 = 230, and below it 300 - 40 - 70 = 190. Moving to x = 60 then takes the right
  // margin to 220.
  EXPECT_EQ(child.i32MarginRight, 230);
  EXPECT_EQ(child.i32MarginBottom, 190);
  child.SetPosition(POINT{60, 50});
  EXPECT_EQ(child.i32MarginLeft, 60);
  EXPECT_EQ(child.i32MarginRight, 220);
  // Moves and sizes the window but leaves the margins describing the earlier placement.
  child.SetBounds(0, 0, 10, 10);
  EXPECT_EQ(child.i32MarginLeft, 60);
  EXPECT_EQ(child.i32MarginRight, 220);
  EXPECT_EQ(child.GetPositionInParent().x, 0);
  EXPECT_EQ(child.GetWindowSize().cx, 10);

  parent->SetPosition(100, 200);
  child.SetPosition(5, 6);
  EXPECT_EQ(child.GetPositionInParent().x, 5);
  EXPECT_EQ(child.GetScreenPosition().x, 105);
  EXPECT_EQ(child.GetScreenPosition().y, 206);

  struct PointCase {
    POINT pt;
    bool inside;
  };
  // The client area is now 10 x 10 and its far edges are exclusive: 9 is inside, 10 is not.
  for (const PointCase& c : {PointCase{{0, 0}, true}, PointCase{{9, 9}, true}, PointCase{{10, 5}, false},
                             PointCase{{5, 10}, false}, PointCase{{-1, 0}, false}})
    EXPECT_EQ(child.IsPointInClient(c.pt), c.inside) << c.pt.x << "," << c.pt.y;
}

TEST(WinApiWindow, TheTooltipExistsOnlyForAText) {
  TRecordingWindow plain(u"WrapperTip");
  ASSERT_NE(plain.CreateHandle(), nullptr);
  EXPECT_EQ(plain.hTooltip, nullptr);

  // Kept outside the block, so the handle can still be tested after the window that owned the
  // tooltip is gone.
  HWND tip = nullptr;
  {
    TRecordingWindow tipped(u"WrapperTip", u"Drag to move");
    ASSERT_NE(tipped.CreateHandle(), nullptr);
    tip = tipped.hTooltip;
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(GetParent(tip), tipped.hWnd);  // owned by the window
    EXPECT_NE(GetWindowLongPtrW(tip, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
    char16_t text[64] = {};
    TOOLINFOW ti{};
    ti.cbSize = sizeof(ti);
    ti.hwnd = tipped.hWnd;
    ti.lpszText = text;
    // The tool is identified by its window, and 64 is the buffer's room in characters; the text
    // arrives through lpszText.
    SendMessageW(tip, TTM_GETTEXTW, 64, reinterpret_cast<LPARAM>(&ti));
    EXPECT_EQ(std::u16string(text), u"Drag to move");
  }
  EXPECT_FALSE(IsWindow(tip));
}

TEST(WinApiWindow, TheBackgroundIsErasedInItsColour) {
  TPopupWindow w;
  w.i32RequestedX = 0;
  w.i32RequestedY = 0;
  w.i32RequestedWidth = 40;
  w.i32RequestedHeight = 30;
  w.crBackground = RGB(10, 120, 230);
  ASSERT_NE(w.CreateHandle(), nullptr);
  EXPECT_EQ(DWORD(GetWindowLongPtrW(w.hWnd, GWL_STYLE)), WS_POPUP);
  w.Show(SW_SHOW);
  EXPECT_TRUE(w.IsVisible());
  // Lets pending paint messages run before the pixels are read.
  PumpThread();
  std::vector<uint8_t> px;
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(QelWindowReadPixels(w.hWnd, px, width, height));
  ASSERT_EQ(width, 40u);
  ASSERT_EQ(height, 30u);
  size_t wrong = 0;
  // Pixels take four bytes in the order blue, green, red, so RGB(10, 120, 230) reads as 230, 120,
  // 10; the fourth byte is not compared. Mismatches are counted so that a bad fill gives one
  // failure instead of 1200.
  for (size_t i = 0; i < px.size(); i += 4)
    wrong += !(px[i] == 230 && px[i + 1] == 120 && px[i + 2] == 10);
  EXPECT_EQ(wrong, 0u);
  w.Hide();
  EXPECT_FALSE(w.IsVisible());
}

TEST(WinApiWindow, ASecondCreateHandleKeepsTheFirstWindow) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  logs.Clear();
  HWND first = nullptr;
  {
    TRecordingWindow w(u"WrapperTwice", u"tip");
    first = w.CreateHandle();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(logs.CountLines("TWinApiWindow::CreateHandle exit "), 1u) << logs.Dump();
    HWND firstTip = w.hTooltip;
    // The repeated call returns the existing handle and logs a line; it makes no second window,
    // tooltip or WM_CREATE.
    EXPECT_EQ(w.CreateHandle(), first);
    EXPECT_TRUE(logs.HasLine("TWinApiWindow::CreateHandle window already exists")) << logs.Dump();
    EXPECT_EQ(w.hWnd, first);
    EXPECT_EQ(w.hTooltip, firstTip);
    EXPECT_EQ(w.Count(WM_CREATE), 1u);
    EXPECT_TRUE(IsWindow(firstTip));
    // The first window still routes to the object.
    w.Seen.clear();
    SendMessageW(first, WM_USER + 4, 0, 0);
    EXPECT_EQ(w.Count(WM_USER + 4), 1u);

    // Once the window is gone (closed from outside), a new one may be made.
    DestroyWindow(first);
    EXPECT_FALSE(IsWindow(firstTip));
    HWND second = w.CreateHandle();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_NE(w.hTooltip, nullptr);
    EXPECT_NE(w.hTooltip, firstTip);
    first = second;
  }
  EXPECT_FALSE(IsWindow(first));  // the destructor destroyed the window it owned
  EXPECT_TRUE(logs.HasLine("TWinApiWindow::~TWinApiWindow exit"));
}

TEST(WinApiWindow, TheDestructorLetsGoOfTheWindowFirst) {
  auto w = std::make_unique<TRecordingWindow>(u"WrapperGone");
  HWND h = w->CreateHandle();
  ASSERT_NE(h, nullptr);
  // The handle was copied beforehand because the object holding it is gone after this.
  w.reset();
  EXPECT_FALSE(IsWindow(h));
}

TEST(WinApiWindow, AFailedCreationGivesNoHandleAndNoTooltip) {
  // A child without a parent cannot be created.
  TChildWindow orphan(nullptr, 0, 0, 10, 10);
  // Set directly, since this class's constructor takes no text. A text alone is not enough:
  // without a window no tooltip is made.
  orphan.wsTooltipText = u"never";
  EXPECT_EQ(orphan.CreateHandle(), nullptr);
  EXPECT_EQ(orphan.hWnd, nullptr);
  EXPECT_EQ(orphan.hTooltip, nullptr);
}
