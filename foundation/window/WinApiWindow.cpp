/*
 * Wraps one Win32 window in an object and keeps child windows anchored when their parent changes
 * size. The constructor only stores settings; CreateHandle registers the class if needed, creates
 * the window and passes the object pointer along. TWindowProc saves that pointer as a window
 * property on WM_CREATE and from then on routes messages to HandleMessage. On WM_SIZE the parent
 * sends its direct children WM_PARENT_RESIZED, and each child recomputes its bounds from margins
 * recorded earlier by StoreParentMargins. Those margins are the shared state between placing a
 * window and anchoring it.
 */
#include "foundation/window/WinApiWindow.h"

#include "foundation/log/LogClient.h"
#include "platform/win32/Win32Api.h"

namespace {

// Setting, reading and removing the property must all use this same name, or messages stop finding
// their object.
const char16_t kInstanceProperty[] = u"PointerToClassInstance";

// Moving or resizing through these flags neither changes the stacking order nor takes activation
// from another window.
constexpr UINT kSetPosNoChange = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER;

// Width goes in the low 16 bits and height in the high 16, the layout WM_PARENT_RESIZED is
// unpacked with. 1920 x 1080 becomes 0x04380780. Each dimension must fit in 16 bits, as higher
// bits are dropped.
LPARAM PackSize(SIZE s) { return LPARAM(DWORD(s.cx & 0xFFFF) | (DWORD(s.cy & 0xFFFF) << 16)); }

}  // namespace

TWinApiWindow::TWinApiWindow(HINSTANCE hInstanceIn, const std::u16string& wsClassNameIn,
                             const std::u16string& wsTooltipTextIn)
    : hInstance(hInstanceIn), wsClassName(wsClassNameIn), wsTooltipText(wsTooltipTextIn) {
  LogInfo("%s", "TWinApiWindow::TWinApiWindow");
  CreateParams.wsTitle.clear();
  crBackground = GetSysColor(COLOR_WINDOW);
  LogInfo("%s exit", "TWinApiWindow::TWinApiWindow");
}

TWinApiWindow::~TWinApiWindow() {
  LogInfo("%s", "TWinApiWindow::~TWinApiWindow");
  if (hWnd) {
    // Messages sent while the window goes away must not reach a half-destroyed object.
    RemovePropW(hWnd, kInstanceProperty);
    DestroyWindow(hWnd);
  }
  if (hTooltip) DestroyWindow(hTooltip);
  LogInfo("%s exit", "TWinApiWindow::~TWinApiWindow");
}

void TWinApiWindow::OnParentResized() {
  HWND hParent = GetParent(hWnd);
  if (!hParent) return;
  RECT r{};
  GetWindowRect(hParent, &r);
  ApplyAnchors(r.right - r.left, r.bottom - r.top);
}

// Opposite anchors stretch the window and a lone right or bottom anchor moves it. A child at x 10,
// 200 wide in an 800-wide parent, has a right margin of 590. When the parent becomes 1000 wide,
// left plus right gives a width of 1000 - 590 - 10 = 400, while right alone gives x = 1000 - 590 -
// 200 = 210. The margins are not refreshed here, so repeated resizes all work from the same
// reference.
void TWinApiWindow::ApplyAnchors(int32_t i32ParentWidth, int32_t i32ParentHeight) {
  if (Anchors == waNone) return;
  const POINT Pos = GetPositionInParent();
  const SIZE Size = GetWindowSize();
  int32_t x = Pos.x, y = Pos.y, w = Size.cx, h = Size.cy;
  if ((Anchors & waLeft) && (Anchors & waRight))
    w = i32ParentWidth - i32MarginRight - x;
  else if (Anchors & waRight)
    x = i32ParentWidth - i32MarginRight - w;
  if ((Anchors & waTop) && (Anchors & waBottom))
    h = i32ParentHeight - i32MarginBottom - y;
  else if (Anchors & waBottom)
    y = i32ParentHeight - i32MarginBottom - h;
  SetWindowPos(hWnd, nullptr, x, y, w, h, kSetPosNoChange);
}

// CreateHandle calls this just before creating the window, so a title or style put in the
// parameters earlier is overwritten.
void TWinApiWindow::FillCreateParams(TWinApiWindowCreateParams& Params) {
  WNDCLASSEXW& wc = Params.WndClass;
  wc = WNDCLASSEXW{};
  wc.cbSize = sizeof(WNDCLASSEXW);
  wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_OWNDC;
  // Every message for windows of this class enters through the static procedure, which then looks
  // up the object.
  wc.lpfnWndProc = &TWinApiWindow::TWindowProc;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 4;
  wc.hInstance = hInstance;
  wc.hIcon = nullptr;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // Win32 accepts a system colour index plus one in place of a real brush handle.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_WINDOW + 1));
  wc.lpszMenuName = nullptr;
  // Only a pointer into wsClassName, so the string must stay unchanged until the class is
  // registered.
  wc.lpszClassName = wsClassName.c_str();
  wc.hIconSm = nullptr;

  Params.wsTitle.clear();
  Params.dwExStyle = 0;
  Params.dwStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  Params.hParent = nullptr;
  Params.hMenu = nullptr;
  if (i32RequestedX == QEL_WINDOW_VALUE_NOT_SET && i32RequestedY == QEL_WINDOW_VALUE_NOT_SET) {
    Params.i32X = CW_USEDEFAULT;
    Params.i32Y = CW_USEDEFAULT;
  } else {
    Params.i32X = i32RequestedX;
    Params.i32Y = i32RequestedY;
  }
  if (i32RequestedWidth == QEL_WINDOW_VALUE_NOT_SET && i32RequestedHeight == QEL_WINDOW_VALUE_NOT_SET) {
    Params.i32Width = CW_USEDEFAULT;
    Params.i32Height = CW_USEDEFAULT;
  } else {
    Params.i32Width = i32RequestedWidth;
    Params.i32Height = i32RequestedHeight;
  }
}

LRESULT TWinApiWindow::HandleMessage(HWND hWindow, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_SIZE:
      // The handle is still null while CreateWindowExW runs, so a WM_SIZE sent during creation is
      // skipped here; CreateHandle records the first client size afterwards.
      if (hWnd) {
        TWinApiWindowEnumChildRecord Record;
        Record.ui32Marker = 1;
        Record.pWindow = this;
        Record.OldSize = SIZE{LONG(ui32LastClientWidth), LONG(ui32LastClientHeight)};
        Record.NewSize = GetClientSize();
        // The enumeration and the messages it sends are synchronous, so a record on the stack
        // lives long enough. The stored size is updated only afterwards, because the record needs
        // the previous one.
        EnumChildWindows(hWnd, &TWinApiWindow::EnumChildProc, reinterpret_cast<LPARAM>(&Record));
        ui32LastClientWidth = uint32_t(Record.NewSize.cx);
        ui32LastClientHeight = uint32_t(Record.NewSize.cy);
      }
      break;
    case WM_ERASEBKGND: {
      const SIZE Client = GetClientSize();
      const RECT r{0, 0, Client.cx, Client.cy};
      HBRUSH hBrush = CreateSolidBrush(crBackground);
      FillRect(reinterpret_cast<HDC>(wParam), &r, hBrush);
      // The brush is made anew for each erase and would leak a GDI object each time without this.
      DeleteObject(hBrush);
      return 0;
    }
    case WM_PARENT_RESIZED:
      // lParam carries the parent's new client size. The old size in wParam is not used here.
      ApplyAnchors(int32_t(LOWORD(uintptr_t(lParam))), int32_t(HIWORD(uintptr_t(lParam))));
      return 0;
    default:
      break;
  }
  // WM_SIZE also gets here after the children are told. The background and parent-resize messages
  // return earlier, so the hook does not see them.
  if (pWndProcHook) return CallWindowProcW(pWndProcHook, hWindow, uMsg, wParam, lParam);
  return DefWindowProcW(hWindow, uMsg, wParam, lParam);
}

// EnumChildWindows also visits grandchildren. They are filtered out because their margins refer to
// their own parent, which passes the resize on when it changes size itself.
void TWinApiWindow::NotifyChildResized(HWND hChild, SIZE OldSize, SIZE NewSize) {
  if (GetParent(hChild) != hWnd) return;
  SendMessageW(hChild, WM_PARENT_RESIZED, WPARAM(PackSize(OldSize)), PackSize(NewSize));
}

// Records the distance to each edge of the parent's client area as the reference for ApplyAnchors.
// Without a window or a parent the old margins stay.
void TWinApiWindow::StoreParentMargins() {
  if (!hWnd) return;
  HWND hParent = GetParent(hWnd);
  if (!hParent) return;
  const SIZE Size = GetWindowSize();
  const POINT Pos = GetPositionInParent();
  RECT ParentClient{};
  GetClientRect(hParent, &ParentClient);
  i32MarginLeft = Pos.x;
  i32MarginTop = Pos.y;
  i32MarginRight = ParentClient.right - Size.cx - Pos.x;
  i32MarginBottom = ParentClient.bottom - Size.cy - Pos.y;
}

void TWinApiWindow::Show(int iShowCommand) { ShowWindow(hWnd, iShowCommand); }

void TWinApiWindow::Hide() { ShowWindow(hWnd, SW_HIDE); }

void TWinApiWindow::RememberClientSize() {
  const SIZE Client = GetClientSize();
  ui32LastClientWidth = uint32_t(Client.cx);
  ui32LastClientHeight = uint32_t(Client.cy);
}

// Returns null if creation fails. After a window has been destroyed from outside, calling this
// again builds a new one with the same object.
HWND TWinApiWindow::CreateHandle() {
  static const char* const kName = "TWinApiWindow::CreateHandle";
  if (hWnd && IsWindow(hWnd)) {
    // A second window would leave the first one without an owner and with a property that still
    // points at this object.
    LogError("%s window already exists %p", kName, static_cast<void*>(hWnd));
    return hWnd;
  }
  // The earlier window (if any) is gone, and its tooltip, which it owned, with it.
  hWnd = nullptr;
  hTooltip = nullptr;

  FillCreateParams(CreateParams);
  WNDCLASSEXW Existing{};
  // A class can be registered only once per name and module, so later windows with the same name
  // share the first registration, including its styles.
  if (!GetClassInfoExW(hInstance, wsClassName.c_str(), &Existing)) RegisterClassExW(&CreateParams.WndClass);
  // The last argument is how the object reaches TWindowProc, through lpCreateParams.
  hWnd = CreateWindowExW(CreateParams.dwExStyle, wsClassName.c_str(), CreateParams.wsTitle.c_str(),
                         CreateParams.dwStyle, CreateParams.i32X, CreateParams.i32Y, CreateParams.i32Width,
                         CreateParams.i32Height, CreateParams.hParent, CreateParams.hMenu, hInstance, this);
  if (hWnd) {
    // The window now has its real size and place, so these become the baseline for the next
    // WM_SIZE and for anchoring.
    RememberClientSize();
    StoreParentMargins();
    if (!wsTooltipText.empty()) {
      hTooltip = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hWnd, nullptr, hInstance, nullptr);
      if (hTooltip) {
        SetWindowPos(hTooltip, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        TOOLINFOW Info{};
        Info.cbSize = sizeof(TOOLINFOW);
        // Lets the tooltip control subclass the window and pick up mouse messages itself, so
        // nothing has to be relayed to it.
        Info.uFlags = TTF_SUBCLASS;
        Info.hwnd = hWnd;
        Info.uId = 0;
        GetClientRect(hWnd, &Info.rect);
        Info.hinst = hInstance;
        Info.lpszText = wsTooltipText.data();
        SendMessageW(hTooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&Info));
      }
    }
  }
  LogInfo("%s exit %p", kName, static_cast<void*>(hWnd));
  return hWnd;
}

// Outer size including the frame. The rectangle starts zeroed, so a failed call, such as one with
// no window, yields 0 x 0.
SIZE TWinApiWindow::GetWindowSize() {
  RECT r{};
  GetWindowRect(hWnd, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

SIZE TWinApiWindow::GetClientSize() {
  RECT r{};
  GetClientRect(hWnd, &r);
  // A client rectangle starts at 0, 0, so right and bottom are already the width and height.
  return SIZE{r.right, r.bottom};
}

void TWinApiWindow::SetSize(SIZE Size) { SetSize(Size.cx, Size.cy); }

void TWinApiWindow::SetSize(int32_t cx, int32_t cy) {
  SetWindowPos(hWnd, nullptr, 0, 0, cx, cy, SWP_NOMOVE | kSetPosNoChange);
  RememberClientSize();
  // An explicit resize sets a new anchoring reference; otherwise the next parent resize would work
  // from the old margins.
  StoreParentMargins();
}

void TWinApiWindow::SetPosition(POINT Position) { SetPosition(Position.x, Position.y); }

void TWinApiWindow::SetPosition(int32_t x, int32_t y) {
  SetWindowPos(hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | kSetPosNoChange);
  RememberClientSize();
  StoreParentMargins();
}

// Unlike SetSize and SetPosition, this leaves the recorded margins as they are.
void TWinApiWindow::SetBounds(int32_t x, int32_t y, int32_t cx, int32_t cy) {
  SetWindowPos(hWnd, nullptr, x, y, cx, cy, kSetPosNoChange);
}

// GetWindowRect reports screen coordinates, while SetWindowPos expects a child's position relative
// to the parent's client area, hence the conversion. Without a parent the result stays in screen
// coordinates.
POINT TWinApiWindow::GetPositionInParent() {
  RECT r{};
  GetWindowRect(hWnd, &r);
  POINT pt{r.left, r.top};
  if (HWND hParent = GetParent(hWnd)) ScreenToClient(hParent, &pt);
  return pt;
}

POINT TWinApiWindow::GetScreenPosition() {
  RECT r{};
  GetWindowRect(hWnd, &r);
  return POINT{r.left, r.top};
}

// PtInRect leaves out the right and bottom edges: a client area 100 wide accepts x from 0 to 99.
bool TWinApiWindow::IsPointInClient(POINT Point) {
  const SIZE Client = GetClientSize();
  const RECT r{0, 0, Client.cx, Client.cy};
  return PtInRect(&r, Point) != FALSE;
}

bool TWinApiWindow::IsVisible() { return IsWindowVisible(hWnd) != FALSE; }

LRESULT TWinApiWindow::TWindowProc(HWND hWindow, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  // Messages that arrive before WM_CREATE find no property and get default handling. WM_CREATE
  // itself already reaches the object, because the property is set before the lookup below.
  if (uMsg == WM_CREATE) {
    const auto* pCreate = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    if (!SetPropW(hWindow, kInstanceProperty, static_cast<HANDLE>(pCreate ? pCreate->lpCreateParams : nullptr)))
      LogError("%s SetProp error %d", "TWindowProc", static_cast<int>(GetLastError()));
  }
  // The lookup also fails once the destructor has removed the property, so the last messages of a
  // dying window go to DefWindowProcW.
  if (auto* pWindow = reinterpret_cast<TWinApiWindow*>(GetPropW(hWindow, kInstanceProperty)))
    return pWindow->HandleMessage(hWindow, uMsg, wParam, lParam);
  return DefWindowProcW(hWindow, uMsg, wParam, lParam);
}

BOOL TWinApiWindow::EnumChildProc(HWND hChild, LPARAM lParam) {
  auto* pRecord = reinterpret_cast<TWinApiWindowEnumChildRecord*>(lParam);
  if (pRecord && pRecord->ui32Marker == 1 && pRecord->pWindow)
    pRecord->pWindow->NotifyChildResized(hChild, pRecord->OldSize, pRecord->NewSize);
  // Returning FALSE would stop the enumeration and leave the remaining children without the
  // notice.
  return TRUE;
}
