// Windows, classes, messages, properties, device contexts and client-area pixels. X11 work is
// delegated to WindowX11.cpp; everything here runs under that layer's display lock, which is
// released before any window procedure is called.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/log/LogClient.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"
#include "platform/window/WindowX11.h"

namespace {

// Windows are never larger than this on either side (X11 sizes are 16-bit; Win32 clamps too).
constexpr int32_t kMaxWindowSide = 16384;
constexpr int32_t kDefaultX = 0;
constexpr int32_t kDefaultY = 0;
constexpr int32_t kDefaultWidth = 800;
constexpr int32_t kDefaultHeight = 600;

using TLock = std::unique_lock<std::recursive_mutex>;
// The display mutex is recursive, so a function that holds it can call others here that lock
// again. It must be released before Call, or a window procedure that waits for another thread
// could block that thread here.
TLock Lock() { return TLock(qelx11::DisplayLock()); }

// Class names, property names: compared without case, as Win32 atoms are.
std::u16string Folded(LPCWSTR s) {
  // Only A to Z are folded, so other letters still compare by case. Null gives an empty key.
  std::u16string out;
  if (!s) return out;
  for (; *s; ++s) out.push_back((*s >= u'A' && *s <= u'Z') ? char16_t(*s - u'A' + u'a') : *s);
  return out;
}

// Values below 0x10000 are atoms or ids packed into a pointer and must not be read as text. Null
// passes this test too.
bool IsResourceId(LPCWSTR s) { return reinterpret_cast<uintptr_t>(s) < 0x10000; }

// Windows share ownership of their class. iWindows counts those still alive, and UnregisterClassW
// refuses while it is above zero.
struct TClass {
  std::u16string sName;  // as registered
  std::u16string sKey;   // folded
  HINSTANCE hInstance = nullptr;
  WNDCLASSEXW Info{};
  ATOM atom = 0;
  bool bSystem = false;
  int iWindows = 0;
};

struct TTool {
  HWND hwnd = nullptr;
  UINT_PTR uId = 0;
  UINT uFlags = 0;
  RECT rect{};
  std::u16string sText;
};

// The state of one window, reached through its handle in TState. Relatives are stored as handles,
// not pointers, so a handle whose window is gone resolves to null in Find. WS_VISIBLE in dwStyle
// is the window's own visibility; whether it can be seen depends on its ancestors too, see
// VisibleChain.
struct TWindow {
  uintptr_t id = 0;
  std::shared_ptr<TClass> pClass;
  DWORD dwStyle = 0;
  DWORD dwExStyle = 0;
  std::u16string sTitle;
  HWND hParent = nullptr;  // child windows
  HWND hOwner = nullptr;   // popup and overlapped windows
  std::vector<HWND> Children;
  int32_t x = 0, y = 0, w = 0, h = 0;  // position in the parent's client area (screen for top level)
  WNDPROC pProc = nullptr;
  LONG_PTR lUserData = 0;
  HINSTANCE hInstance = nullptr;
  HMENU hMenu = nullptr;
  std::vector<uint8_t> Extra;
  std::map<std::u16string, HANDLE> Props;
  DWORD dwThread = 0;
  bool bDestroying = false;
  bool bNeedsPaint = false;
  bool bNeedsErase = false;
  HDC hDC = nullptr;
  // Client-area pixels (B, G, R, 255), sized lazily to the client area.
  std::vector<uint8_t> Pixels;
  // The size Pixels was built for. It can lag behind w and h after a resize until EnsurePixels
  // runs, so offsets into Pixels use pw as the row length.
  int32_t pw = 0, ph = 0;
  // The store holds what the window shows (false once something draws on the server directly).
  bool bStoreShown = false;
  // Native side
  uintptr_t xid = 0;
  bool bForeign = false;
  qelx11::TSurface* pSurface = nullptr;
  std::deque<qelx11::TGeometry> PendingConfigures;  // sizes we asked the server for
  std::vector<TTool> Tools;                         // tooltip windows
};

// One per thread. Where both locks are needed the display lock is taken first and m second; the
// reverse order could deadlock. WM_QUIT is kept as a flag, which lets posted messages go out
// before it.
struct TQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<MSG> Posted;
  bool bQuit = false;
  int iQuitCode = 0;
};

// The tables behind the handles, guarded by the display lock. Window, DC and brush ids start in
// separate ranges and grow by 4, so the same number does not serve two kinds at the start of a
// run, and brush ids stay far above the small system-colour values.
struct TState {
  std::vector<std::shared_ptr<TClass>> Classes;
  std::unordered_map<uintptr_t, std::unique_ptr<TWindow>> Windows;
  std::vector<HWND> TopLevel;  // creation order
  std::unordered_map<uintptr_t, HWND> DCs;
  std::unordered_map<uintptr_t, COLORREF> Brushes;
  std::map<DWORD, std::shared_ptr<TQueue>> Queues;
  uintptr_t nextWindow = 0x10000010;
  uintptr_t nextDC = 0x20000010;
  uintptr_t nextBrush = 0x30000010;
  ATOM nextAtom = 0xC000;
  bool bCommonControls = false;
  TQelGdiObjectDeleteHook pDeleteHook = nullptr;
};

TState& S() {
  static TState* p = new TState;  // lives to the end of the process: windows may outlive statics
  return *p;
}

HWND ToHwnd(uintptr_t id) { return reinterpret_cast<HWND>(id); }
uintptr_t ToId(HWND h) { return reinterpret_cast<uintptr_t>(h); }

// Needs the display lock. The pointer is good while the lock is held; after a window procedure has
// run it must be looked up again, since the procedure may have destroyed the window.
TWindow* Find(HWND h) {
  auto it = S().Windows.find(ToId(h));
  return it == S().Windows.end() ? nullptr : it->second.get();
}

TWindow* FindOrFail(HWND h) {
  TWindow* p = Find(h);
  if (!p) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return p;
}

// Creates the queue on first use, so a message can be posted to a thread before that thread has
// looked for one. The shared pointer lets GetMessageW wait on the queue after giving up the
// display lock.
std::shared_ptr<TQueue> QueueOf(DWORD thread) {
  auto& q = S().Queues[thread];
  if (!q) q = std::make_shared<TQueue>();
  return q;
}

// Needed for painting, which is a flag on the window rather than a posted message: without it the
// owner would notice when its short wait ends.
void Wake(DWORD thread) {
  std::shared_ptr<TQueue> q = QueueOf(thread);
  std::lock_guard<std::mutex> g(q->m);
  q->cv.notify_all();
}

// ---- geometry helpers (lock held)

POINT ScreenOrigin(const TWindow* p) {
  // Positions are relative to the parent's client area, so they are summed up the chain: a child
  // at 10, 20 in a top-level window at 100, 50 has its origin at 110, 70.
  POINT pt{p->x, p->y};
  for (const TWindow* parent = Find(p->hParent); parent; parent = Find(parent->hParent)) {
    pt.x += parent->x;
    pt.y += parent->y;
  }
  return pt;
}

// True when the window and its ancestors have WS_VISIBLE. An empty chain also counts as visible,
// so callers that may hold null test for it first.
bool VisibleChain(const TWindow* p) {
  for (; p; p = Find(p->hParent))
    if (!(p->dwStyle & WS_VISIBLE)) return false;
  return true;
}

int32_t ClampSide(int32_t v) { return std::clamp(v, 0, kMaxWindowSide); }

// Brings the pixel store to the current client size. The overlapping top-left part is kept and new
// area is opaque black. Call it before writing to Pixels or computing offsets from w and h.
void EnsurePixels(TWindow* p) {
  if (p->pw == p->w && p->ph == p->h && p->Pixels.size() == size_t(p->w) * p->h * 4) return;
  std::vector<uint8_t> next(size_t(p->w) * p->h * 4, 0);
  for (size_t i = 3; i < next.size(); i += 4) next[i] = 255;
  const int32_t cw = std::min(p->w, p->pw), ch = std::min(p->h, p->ph);
  // Copied row by row because the old and new rows differ in length.
  for (int32_t row = 0; row < ch; ++row)
    std::memcpy(next.data() + size_t(row) * p->w * 4, p->Pixels.data() + size_t(row) * p->pw * 4, size_t(cw) * 4);
  p->Pixels.swap(next);
  p->pw = p->w;
  p->ph = p->h;
}

// Shows a rectangle of the pixel store on the native window.
void PutStored(TWindow* p, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (!p->xid || w <= 0 || h <= 0 || p->Pixels.empty()) return;
  // The rectangle is not clipped here, so it must already lie inside the store. With pw 100, the
  // point 5, 2 starts at byte (2 * 100 + 5) * 4 = 820.
  qelx11::PutPixels(p->xid, p->pSurface, x, y, uint32_t(w), uint32_t(h),
                    p->Pixels.data() + (size_t(y) * p->pw + x) * 4, uint32_t(p->pw) * 4);
}

std::string Utf8Title(const TWindow* p) { return Utf16ToUtf8(p->sTitle); }

// Gives a shown window, and its shown children, an X11 window (lock held).
void Realize(TWindow* p) {
  // Does nothing if the window has its X11 window already or no display is available; the window
  // then lives in memory alone.
  if (p->xid || !qelx11::Available()) return;
  uintptr_t parentXid = 0;
  if (p->dwStyle & WS_CHILD) {
    const TWindow* parent = Find(p->hParent);
    if (!parent || !parent->xid) return;  // comes when the parent gets its own
    parentXid = parent->xid;
  }
  const bool bPopup = (p->dwStyle & WS_POPUP) != 0;
  p->xid = qelx11::CreateWindow(parentXid, {p->x, p->y, p->w, p->h}, bPopup, Utf8Title(p), &p->pSurface);
  if (!p->xid) return;
  // Runs after xid is set, because a child takes its parent's xid and gives up without one. Hidden
  // children are left for their own ShowWindow.
  for (HWND hc : p->Children)
    if (TWindow* c = Find(hc); c && (c->dwStyle & WS_VISIBLE)) Realize(c);
  if (p->dwStyle & WS_VISIBLE) {
    const TWindow* parent = Find(p->hParent);
    qelx11::MapWindow(p->xid, !(p->dwStyle & WS_CHILD) || (parent && VisibleChain(parent)));
  }
  // Pixels drawn before the X11 window existed are shown now, so early drawing is not lost.
  if (p->bStoreShown) {
    EnsurePixels(p);
    PutStored(p, 0, 0, p->w, p->h);
  }
}

std::vector<HWND> Descendants(HWND hParent) {
  // A null handle lists the top-level windows without their children. For a real window the list
  // is depth first, with a child ahead of its own children.
  std::vector<HWND> out;
  const std::vector<HWND>* list = &S().TopLevel;
  if (hParent) {
    const TWindow* p = Find(hParent);
    if (!p) return out;
    list = &p->Children;
  }
  for (HWND h : *list) {
    out.push_back(h);
    if (hParent) {
      std::vector<HWND> sub = Descendants(h);
      out.insert(out.end(), sub.begin(), sub.end());
    }
  }
  return out;
}

// Calls the window procedure without holding the lock.
LRESULT Call(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // The procedure is read under the lock and run after it. An unknown handle gives 0 and sets the
  // last error, so callers cannot tell it from a procedure that returned 0.
  WNDPROC proc = nullptr;
  {
    TLock l = Lock();
    TWindow* p = FindOrFail(h);
    if (!p) return 0;
    proc = p->pProc;
  }
  return proc ? proc(h, msg, wp, lp) : DefWindowProcW(h, msg, wp, lp);
}

// Marks the whole client area, as no update region is kept. A pending erase is not cancelled by a
// later call without bErase; it lasts until BeginPaint takes it.
void Invalidate(TWindow* p, bool bErase) {
  p->bNeedsPaint = true;
  p->bNeedsErase = p->bNeedsErase || bErase;
  Wake(p->dwThread);
}

// ---- built-in classes

LRESULT TooltipProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case TTM_ADDTOOLW: {
      const auto* ti = reinterpret_cast<const TOOLINFOW*>(lp);
      // The size is checked before the remaining fields are read, so a shorter record from the
      // caller is refused rather than read past its end.
      if (!ti || ti->cbSize < sizeof(TOOLINFOW)) return FALSE;
      TTool tool;
      tool.hwnd = ti->hwnd;
      tool.uId = ti->uId;
      tool.uFlags = ti->uFlags;
      tool.rect = ti->rect;
      // Text given as a resource id or as -1 is not a readable pointer, so such a tool is added
      // with empty text.
      if (ti->lpszText && !IsResourceId(ti->lpszText) &&
          ti->lpszText != reinterpret_cast<LPWSTR>(static_cast<intptr_t>(-1)))
        tool.sText = ti->lpszText;
      TLock l = Lock();
      TWindow* p = Find(h);
      if (!p) return FALSE;
      p->Tools.push_back(std::move(tool));
      return TRUE;
    }
    case TTM_DELTOOLW: {
      const auto* ti = reinterpret_cast<const TOOLINFOW*>(lp);
      if (!ti) return 0;
      TLock l = Lock();
      // A tool is identified by its window and id together; the same id under another window is
      // left alone.
      if (TWindow* p = Find(h))
        std::erase_if(p->Tools, [&](const TTool& t) { return t.hwnd == ti->hwnd && t.uId == ti->uId; });
      return 0;
    }
    case TTM_GETTOOLCOUNT: {
      TLock l = Lock();
      TWindow* p = Find(h);
      return p ? LRESULT(p->Tools.size()) : 0;
    }
    case TTM_GETTEXTW: {
      auto* ti = reinterpret_cast<TOOLINFOW*>(lp);
      if (!ti || !ti->lpszText || wp == 0) return 0;
      TLock l = Lock();
      TWindow* p = Find(h);
      if (!p) return 0;
      ti->lpszText[0] = 0;
      for (const TTool& t : p->Tools) {
        if (t.hwnd != ti->hwnd || t.uId != ti->uId) continue;
        // wp is the buffer size including the terminator: with wp 5 the text "Button" is cut to
        // "Butt" and 4 is returned. The wp == 0 test above keeps the subtraction from wrapping.
        const size_t n = std::min<size_t>(t.sText.size(), wp - 1);
        std::copy_n(t.sText.data(), n, ti->lpszText);
        ti->lpszText[n] = 0;
        return LRESULT(n);
      }
      return 0;
    }
    default:
      return DefWindowProcW(h, msg, wp, lp);
  }
}

std::shared_ptr<TClass> AddClass(const WNDCLASSEXW& wc, bool bSystem) {
  auto c = std::make_shared<TClass>();
  c->sName = wc.lpszClassName;
  c->sKey = Folded(wc.lpszClassName);
  c->hInstance = wc.hInstance;
  // The record is copied, but its strings belong to the caller. The name is therefore pointed at
  // the class's own sName and the menu name is dropped; the class is held by shared pointer, so
  // that address stays put.
  c->Info = wc;
  c->Info.lpszClassName = nullptr;  // points into sName below
  c->Info.lpszMenuName = nullptr;
  c->atom = S().nextAtom++;
  c->bSystem = bSystem;
  c->Info.lpszClassName = c->sName.c_str();
  S().Classes.push_back(c);
  return c;
}

void EnsureSystemClasses() {
  // Registers the built-in classes once, on first use. The flag is shared state, so the caller
  // must hold the display lock.
  if (S().bCommonControls) return;
  S().bCommonControls = true;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_GLOBALCLASS | CS_DBLCLKS;
  wc.lpfnWndProc = TooltipProc;
  wc.lpszClassName = TOOLTIPS_CLASSW;
  AddClass(wc, true);
  wc.style = CS_GLOBALCLASS;
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"QelNativeWindow";
  AddClass(wc, true);
}

// A class the instance may use: its own, a global one, or a system one (lock held).
std::shared_ptr<TClass> LookupClass(LPCWSTR name, HINSTANCE hInstance, bool bOwnOnly) {
  EnsureSystemClasses();
  if (!name) return nullptr;
  const bool bAtom = IsResourceId(name);
  const std::u16string key = bAtom ? std::u16string() : Folded(name);
  // A class of the same instance wins at once; a system or global match is kept as second choice
  // while the search goes on. With bOwnOnly there is no second choice, which stops
  // UnregisterClassW from removing a built-in class.
  std::shared_ptr<TClass> fallback;
  for (const auto& c : S().Classes) {
    if (bAtom ? c->atom != ATOM(reinterpret_cast<uintptr_t>(name)) : c->sKey != key) continue;
    if (c->hInstance == hInstance && !c->bSystem) return c;
    if (!bOwnOnly && (c->bSystem || (c->Info.style & CS_GLOBALCLASS))) fallback = c;
  }
  return fallback;
}

// Finds the list through hParent, so it must run before that field changes, as SetParent does;
// afterwards it would search the wrong list.
void RemoveFromParentList(TWindow* p) {
  std::vector<HWND>* list = &S().TopLevel;
  if (TWindow* parent = Find(p->hParent)) list = &parent->Children;
  std::erase(*list, ToHwnd(p->id));
}

}  // namespace

// ---------------------------------------------------------------- classes

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName || IsResourceId(wc->lpszClassName) ||
      !wc->lpszClassName[0] || wc->cbWndExtra < 0 || wc->cbClsExtra < 0 || wc->cbWndExtra > 40 ||
      wc->cbClsExtra > 40) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  TLock l = Lock();
  EnsureSystemClasses();
  const std::u16string key = Folded(wc->lpszClassName);
  // A name clashes with a class of the same instance or with a registered global one. Built-in
  // names may be registered again, and LookupClass then prefers the instance's own class.
  for (const auto& c : S().Classes) {
    if (c->sKey == key && !c->bSystem && (c->hInstance == wc->hInstance || (c->Info.style & CS_GLOBALCLASS))) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
  }
  return AddClass(*wc, false)->atom;
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
  TLock l = Lock();
  std::shared_ptr<TClass> c = LookupClass(lpClassName, hInstance, true);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (c->iWindows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  std::erase(S().Classes, c);
  return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, WNDCLASSEXW* lpwcx) {
  TLock l = Lock();
  std::shared_ptr<TClass> c = LookupClass(lpszClass, hInstance, false);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // The copied record's class name points into the stored class, so it must not be used after the
  // class is unregistered. A null lpwcx just asks whether the class exists.
  if (lpwcx) *lpwcx = c->Info;
  return TRUE;
}

HCURSOR LoadCursorW(HINSTANCE, LPCWSTR lpCursorName) {
  // One stand-in cursor: the pointer shape is the X server's.
  if (!lpCursorName) return nullptr;
  return reinterpret_cast<HCURSOR>(static_cast<uintptr_t>(0x50001));
}

BOOL InitCommonControls() {
  TLock l = Lock();
  EnsureSystemClasses();
  return TRUE;
}

// ---------------------------------------------------------------- creation and destruction

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, void* lpParam) {
  // The window is entered in the tables before its first message, because creation handlers may
  // already use the handle. Messages go out with the lock released, so the window is looked up
  // again after them.
  HWND h = nullptr;
  CREATESTRUCTW cs{};
  {
    TLock l = Lock();
    std::shared_ptr<TClass> c = LookupClass(lpClassName, hInstance, false);
    if (!c) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    TWindow* parent = nullptr;
    if (hWndParent) {
      parent = Find(hWndParent);
      if (!parent) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
    } else if (dwStyle & WS_CHILD) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    auto w = std::make_unique<TWindow>();
    w->id = S().nextWindow;
    S().nextWindow += 4;
    w->pClass = c;
    // Created hidden even when WS_VISIBLE is asked for. ShowWindow at the end must see a change,
    // otherwise it would return early and neither send WM_SHOWWINDOW nor create the X11 window.
    w->dwStyle = dwStyle & ~WS_VISIBLE;
    w->dwExStyle = dwExStyle;
    if (lpWindowName) w->sTitle = lpWindowName;
    const bool bChild = (dwStyle & WS_CHILD) != 0;
    // The same argument means parent for a child and owner for other windows. An owner has no
    // effect on position, but its owned windows are destroyed with it.
    if (bChild)
      w->hParent = hWndParent;
    else
      w->hOwner = hWndParent;
    // As on Windows, defaults exist only for overlapped windows; popups and children get zeros.
    const bool bOverlapped = !(dwStyle & (WS_CHILD | WS_POPUP));
    // CW_USEDEFAULT in X decides both coordinates, and Y is then ignored; nWidth does the same for
    // the height.
    if (X == CW_USEDEFAULT) {
      w->x = bOverlapped ? kDefaultX : 0;
      w->y = bOverlapped ? kDefaultY : 0;
    } else {
      w->x = X;
      w->y = Y;
    }
    if (nWidth == CW_USEDEFAULT) {
      w->w = bOverlapped ? kDefaultWidth : 0;
      w->h = bOverlapped ? kDefaultHeight : 0;
    } else {
      w->w = ClampSide(nWidth);
      w->h = ClampSide(nHeight);
    }
    w->pProc = c->Info.lpfnWndProc;
    w->hInstance = hInstance;
    w->hMenu = hMenu;
    w->Extra.assign(size_t(c->Info.cbWndExtra), 0);
    w->dwThread = GetCurrentThreadId();
    h = ToHwnd(w->id);
    c->iWindows++;
    if (bChild)
      parent->Children.push_back(h);
    else
      S().TopLevel.push_back(h);
    cs = CREATESTRUCTW{lpParam,  hInstance, hMenu, hWndParent,  w->h,      w->w,
                       w->y,     w->x,      LONG(dwStyle),     lpWindowName, lpClassName, dwExStyle};
    S().Windows.emplace(w->id, std::move(w));
  }
  // Creation can be refused by returning 0 from WM_NCCREATE or -1 from WM_CREATE. If the first
  // refuses, the second is not sent.
  if (!Call(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) || Call(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    // The error is set after the window is destroyed, since handlers run during destruction and
    // could overwrite it.
    DestroyWindow(h);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    TLock l = Lock();
    TWindow* p = Find(h);
    if (!p) return nullptr;  // destroyed by its own creation handlers
    // Read again because the creation handlers may have moved or resized the window; WM_SIZE and
    // WM_MOVE should carry the present values.
    cs.cx = p->w;
    cs.cy = p->h;
    cs.x = p->x;
    cs.y = p->y;
  }
  // The width goes in the low word and the height in the high word: 800 by 600 is sent as
  // 0x02580320.
  Call(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(WORD(cs.cx), WORD(cs.cy)));
  Call(h, WM_MOVE, 0, MAKELPARAM(WORD(cs.x), WORD(cs.y)));
  if ((dwStyle & WS_VISIBLE) && IsWindow(h)) ShowWindow(h, SW_SHOW);
  return IsWindow(h) ? h : nullptr;
}

BOOL DestroyWindow(HWND h) {
  // Order matters: owned windows go first, then WM_DESTROY reaches this window while its children
  // still exist, then the children are destroyed, and WM_NCDESTROY comes last. The entry stays in
  // the tables until then, so handlers can still use the handle.
  std::vector<HWND> owned, children;
  {
    TLock l = Lock();
    TWindow* p = FindOrFail(h);
    if (!p) return FALSE;
    // A handler that calls DestroyWindow on the same window again gets TRUE at once instead of
    // recursing.
    if (p->bDestroying) return TRUE;
    p->bDestroying = true;
    // Handles are collected first and destroyed after the lock is released, because destroying
    // them changes the very tables walked here.
    for (const auto& [id, w] : S().Windows)
      if (w->hOwner == h) owned.push_back(ToHwnd(id));
    children = p->Children;
    if (p->xid && (p->dwStyle & WS_VISIBLE) && !p->bForeign) qelx11::UnmapWindow(p->xid);
  }
  for (HWND o : owned) DestroyWindow(o);
  Call(h, WM_DESTROY, 0, 0);
  for (HWND c : children) DestroyWindow(c);
  Call(h, WM_NCDESTROY, 0, 0);
  TLock l = Lock();
  TWindow* p = Find(h);
  if (!p) return TRUE;
  // Must come before the entry is erased, which frees the object p points to. The X11 side, the DC
  // entry and the class count are also settled through p first.
  RemoveFromParentList(p);
  if (p->xid || p->pSurface) qelx11::DestroyWindow(p->xid, p->pSurface, !p->bForeign);
  if (p->hDC) S().DCs.erase(reinterpret_cast<uintptr_t>(p->hDC));
  p->pClass->iWindows--;
  S().Windows.erase(ToId(h));
  return TRUE;
}

BOOL IsWindow(HWND h) {
  TLock l = Lock();
  return Find(h) != nullptr;
}

BOOL IsWindowVisible(HWND h) {
  TLock l = Lock();
  TWindow* p = Find(h);
  return p && VisibleChain(p);
}

// Returns whether the window was visible before, not whether the call worked. A call that changes
// nothing sends no message and causes no repaint.
BOOL ShowWindow(HWND h, int nCmdShow) {
  bool bWas = false;
  bool bChanged = false;
  const bool bShow = nCmdShow != SW_HIDE;
  {
    TLock l = Lock();
    TWindow* p = FindOrFail(h);
    if (!p) return FALSE;
    bWas = (p->dwStyle & WS_VISIBLE) != 0;
    bChanged = bWas != bShow;
  }
  if (!bChanged) return bWas;
  // Sent before the style bit changes, so a handler still sees the old state. It may also destroy
  // the window, hence the new lookup.
  Call(h, WM_SHOWWINDOW, bShow ? TRUE : FALSE, 0);
  TLock l = Lock();
  TWindow* p = Find(h);
  if (!p) return bWas;
  if (bShow) {
    p->dwStyle |= WS_VISIBLE;
    // The X11 window is made when a window is first shown. Realize does that and shows waiting
    // children with it; later calls just map the existing one.
    if (p->xid) {
      const TWindow* parent = Find(p->hParent);
      qelx11::MapWindow(p->xid, !(p->dwStyle & WS_CHILD) || (parent && VisibleChain(parent)));
    } else {
      Realize(p);
    }
    Invalidate(p, true);
  } else {
    p->dwStyle &= ~WS_VISIBLE;
    if (p->xid) qelx11::UnmapWindow(p->xid);
  }
  return bWas;
}

HWND GetParent(HWND h) {
  TLock l = Lock();
  TWindow* p = FindOrFail(h);
  if (!p) return nullptr;
  // The style decides the answer: parent for a child, owner for a popup. An overlapped window
  // gives null even if it has an owner.
  if (p->dwStyle & WS_CHILD) return p->hParent;
  if (p->dwStyle & WS_POPUP) return p->hOwner;
  return nullptr;
}

HWND SetParent(HWND hChild, HWND hNewParent) {
  TLock l = Lock();
  TWindow* p = FindOrFail(hChild);
  if (!p) return nullptr;
  TWindow* np = nullptr;
  if (hNewParent) {
    np = FindOrFail(hNewParent);
    if (!np) return nullptr;
    // A window cannot become its own ancestor.
    for (TWindow* a = np; a; a = Find(a->hParent))
      if (a == p) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
  }
  const HWND hOld = p->hParent;
  // The old list entry is removed while hParent still names the old parent; only then is the field
  // changed and the new list extended.
  RemoveFromParentList(p);
  p->hParent = hNewParent;
  if (np)
    np->Children.push_back(hChild);
  else
    S().TopLevel.push_back(hChild);
  if (p->xid && !p->bForeign) {
    if (!np || np->xid) {
      qelx11::ReparentWindow(p->xid, np ? np->xid : 0, p->x, p->y);
    } else {
      // The new parent lives in memory: so does the child until the parent is shown.
      qelx11::DestroyWindow(p->xid, p->pSurface, true);
      p->xid = 0;
      p->pSurface = nullptr;
    }
  } else if (!p->xid && np && np->xid && VisibleChain(p)) {
    Realize(p);
  }
  return hOld ? hOld : nullptr;
}

// ---------------------------------------------------------------- geometry

BOOL GetClientRect(HWND h, RECT* r) {
  TLock l = Lock();
  TWindow* p = FindOrFail(h);
  if (!p || !r) return FALSE;
  *r = RECT{0, 0, p->w, p->h};
  return TRUE;
}

BOOL GetWindowRect(HWND h, RECT* r) {
  TLock l = Lock();
  TWindow* p = FindOrFail(h);
  if (!p || !r) return FALSE;
  const POINT o = ScreenOrigin(p);
  *r = RECT{o.x, o.y, o.x + p->w, o.y + p->h};
  return TRUE;
}

BOOL ScreenToClient(HWND h, POINT* pt) {
  TLock l = Lock();
  TWindow* p = FindOrFail(h);
  if (!p || !pt) return FALSE;
  const POINT o = ScreenOrigin(p);
  pt->x -= o.x;
  pt->y -= o.y;
  return TRUE;
}

BOOL ClientToScreen(HWND h, POINT* pt) {
  TLock l = Lock();
  TWindow* p = FindOrFail(h);
  if (!p || !pt) return FALSE;
  const POINT o = ScreenOrigin(p);
  pt->x += o.x;
  pt->y += o.y;
  return TRUE;
}

BOOL SetWindowPos(HWND h, HWND hInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
  bool bMoved = false, bSized = false;
  int32_t nx = 0, ny = 0, nw = 0, nhgt = 0;
  {
    TLock l = Lock();
    TWindow* p = FindOrFail(h);
    if (!p) return FALSE;
    // Sizes are clamped before they are compared with the current ones. A request for 20000 on a
    // side already 16384 wide therefore counts as no change and sends no WM_SIZE.
    nx = (uFlags & SWP_NOMOVE) ? p->x : X;
    ny = (uFlags & SWP_NOMOVE) ? p->y : Y;
    nw = (uFlags & SWP_NOSIZE) ? p->w : ClampSide(cx);
    nhgt = (uFlags & SWP_NOSIZE) ? p->h : ClampSide(cy);
    bMoved = nx != p->x || ny != p->y;
    bSized = nw != p->w || nhgt != p->h;
    p->x = nx;
    p->y = ny;
    p->w = nw;
    p->h = nhgt;
    if (!(uFlags & SWP_NOZORDER)) {
      if (hInsertAfter == HWND_TOPMOST) p->dwExStyle |= WS_EX_TOPMOST;
      if (hInsertAfter == HWND_NOTOPMOST) p->dwExStyle &= ~WS_EX_TOPMOST;
      if (p->xid && (hInsertAfter == HWND_TOPMOST || hInsertAfter == HWND_TOP)) qelx11::RaiseWindow(p->xid);
    }
    if (p->xid && (bMoved || bSized)) {
      const qelx11::TGeometry g{nx, ny, nw, nhgt};
      if (!p->bForeign) {
        // Remembered so that PumpNative can recognise the server's answer as an echo. The list is
        // capped at 16, dropping the oldest, so unanswered requests cannot pile up.
        p->PendingConfigures.push_back(g);
        if (p->PendingConfigures.size() > 16) p->PendingConfigures.pop_front();
      }
      qelx11::MoveResizeWindow(p->xid, g);
    }
    if (bSized && !(uFlags & SWP_NOREDRAW)) Invalidate(p, true);
  }
  // Sent after the lock is released, with the new geometry already stored, so handlers that ask
  // for the client size get the new one.
  if (bSized) Call(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(WORD(nw), WORD(nhgt)));
  if (bMoved) Call(h, WM_MOVE, 0, MAKELPARAM(WORD(nx), WORD(ny)));
  if (uFlags & SWP_SHOWWINDOW) ShowWindow(h, SW_SHOWNA);
  if (uFlags & SWP_HIDEWINDOW) ShowWindow(h, SW_HIDE);
  return TRUE;
}

BOOL MoveWindow(HWND h, int X, int Y, int nWidth, int nHeight, BOOL bRepaint) {
  return SetWindowPos(h, nullptr, X, Y, nWidth, nHeight,
                      SWP_NOZORDER | SWP_NOACTIVATE | (bRepaint ? 0u : SWP_NOREDRAW));
}

BOOL EnumChildWindows(HWND hParent, WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  if (!lpEnumFunc) return FALSE;
  // Works on a snapshot, because the callback may create or destroy windows. Handles that have
  // died since are skipped, and stopping early still returns TRUE.
  std::vector<HWND> list;
  {
    TLock l = Lock();
    if (hParent && !FindOrFail(hParent)) return FALSE;
    list = Descendants(hParent);
  }
  for (HWND h : list) {
    if (!IsWindow(h)) continue;
    if (!lpEnumFunc(h, lParam)) break;
  }
  return TRUE;
}

BOOL SetWindowTextW(HWND h, LPCWSTR s) {
  if (!IsWindow(h)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Goes through the window procedure, so a subclass can see or change the text; DefWindowProcW
  // stores it. GetWindowTextW, by contrast, reads the stored title directly.
  return Call(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(s)) ? TRUE : FALSE;
}

int GetWindowTextW(HWND h, LPWSTR s, int n) {
  TLock l = Lock();
  TWindow* p = FindOrFail(h);
  if (!p || !s || n <= 0) return 0;
  // Room is kept for the terminator: with n 4 the title "Hello" is cut to "Hel" and 3 is returned.
  const size_t count = std::min<size_t>(p->sTitle.size(), size_t(n) - 1);
  std::copy_n(p->sTitle.data(), count, s);
  s[count] = 0;
  return int(count);
}

DWORD GetWindowThreadProcessId(HWND h, DWORD* pid) {
  TLock l = Lock();
  TWindow* p = FindOrFail(h);
  if (!p) return 0;
  // Reports this process even for a window attached from outside.
  if (pid) *pid = GetCurrentProcessId();
  return p->dwThread;
}

// ---------------------------------------------------------------- window longs and properties

namespace {

bool ExtraSlot(TWindow* p, int index, size_t bytes) {
  // Negative indexes that are not one of the named values end up here and fail. With 8 extra
  // bytes, index 4 is valid for a 4-byte value but not for an 8-byte one.
  if (index < 0 || size_t(index) + bytes > p->Extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return false;
  }
  return true;
}

LONG_PTR GetLong(HWND h, int index, size_t bytes) {
  TLock l = Lock();
  TWindow* p = FindOrFail(h);
  if (!p) return 0;
  switch (index) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(p->pProc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(p->hInstance);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>((p->dwStyle & WS_CHILD) ? p->hParent : p->hOwner);
    case GWLP_ID: return reinterpret_cast<LONG_PTR>(p->hMenu);
    // Through LONG the value is sign-extended, so a style with the top bit set comes back as a
    // negative 64-bit number.
    case GWL_STYLE: return LONG_PTR(LONG(p->dwStyle));
    case GWL_EXSTYLE: return LONG_PTR(LONG(p->dwExStyle));
    case GWLP_USERDATA: return p->lUserData;
    default: break;
  }
  if (!ExtraSlot(p, index, bytes)) return 0;
  if (bytes == 4) {
    LONG v;
    // Copied rather than read through a cast pointer, because the caller's index need not be
    // aligned.
    std::memcpy(&v, p->Extra.data() + index, 4);
    return v;
  }
  LONG_PTR v;
  std::memcpy(&v, p->Extra.data() + index, sizeof(v));
  return v;
}

LONG_PTR SetLong(HWND h, int index, LONG_PTR value, size_t bytes) {
  TLock l = Lock();
  TWindow* p = FindOrFail(h);
  if (!p) return 0;
  // The former value may well be 0, so the last error is cleared first: 0 together with a non-zero
  // last error means failure.
  SetLastError(ERROR_SUCCESS);
  LONG_PTR old = 0;
  switch (index) {
    case GWLP_WNDPROC:
      // A null procedure is refused here, so subclassing cannot leave a window without one.
      if (!value) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      old = reinterpret_cast<LONG_PTR>(p->pProc);
      p->pProc = reinterpret_cast<WNDPROC>(value);
      return old;
    case GWLP_HINSTANCE:
      old = reinterpret_cast<LONG_PTR>(p->hInstance);
      p->hInstance = reinterpret_cast<HINSTANCE>(value);
      return old;
    case GWLP_ID:
      old = reinterpret_cast<LONG_PTR>(p->hMenu);
      p->hMenu = reinterpret_cast<HMENU>(value);
      return old;
    case GWL_STYLE:
      old = LONG_PTR(LONG(p->dwStyle));
      // Visibility changes only through ShowWindow, so the native side stays in step.
      p->dwStyle = (DWORD(value) & ~WS_VISIBLE) | (p->dwStyle & WS_VISIBLE);
      return old;
    case GWL_EXSTYLE:
      old = LONG_PTR(LONG(p->dwExStyle));
      p->dwExStyle = DWORD(value);
      return old;
    case GWLP_USERDATA:
      old = p->lUserData;
      p->lUserData = value;
      return old;
    case GWLP_HWNDPARENT:
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    default: break;
  }
  if (!ExtraSlot(p, index, bytes)) return 0;
  if (bytes == 4) {
    LONG o, v = LONG(value);
    std::memcpy(&o, p->Extra.data() + index, 4);
    std::memcpy(p->Extra.data() + index, &v, 4);
    return o;
  }
  std::memcpy(&old, p->Extra.data() + index, sizeof(old));
  std::memcpy(p->Extra.data() + index, &value, sizeof(value));
  return old;
}

}  // namespace

LONG_PTR GetWindowLongPtrW(HWND h, int nIndex) { return GetLong(h, nIndex, sizeof(LONG_PTR)); }
LONG_PTR SetWindowLongPtrW(HWND h, int nIndex, LONG_PTR v) { return SetLong(h, nIndex, v, sizeof(LONG_PTR)); }
LONG GetWindowLongW(HWND h, int nIndex) { return LONG(GetLong(h, nIndex, 4)); }
LONG SetWindowLongW(HWND h, int nIndex, LONG v) { return LONG(SetLong(h, nIndex, v, 4)); }

BOOL SetPropW(HWND h, LPCWSTR name, HANDLE data) {
  TLock l = Lock();
  TWindow* p = FindOrFail(h);
  if (!p) return FALSE;
  if (!name || IsResourceId(name) || !name[0]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Replaces an earlier value under the same folded name without releasing it. The map holds bare
  // handles, so destroying the window does not close them either; they stay the caller's business.
  p->Props[Folded(name)] = data;
  return TRUE;
}

HANDLE GetPropW(HWND h, LPCWSTR name) {
  TLock l = Lock();
  TWindow* p = Find(h);
  if (!p || !name || IsResourceId(name)) return nullptr;
  auto it = p->Props.find(Folded(name));
  return it == p->Props.end() ? nullptr : it->second;
}

HANDLE RemovePropW(HWND h, LPCWSTR name) {
  TLock l = Lock();
  TWindow* p = Find(h);
  if (!p || !name || IsResourceId(name)) return nullptr;
  auto it = p->Props.find(Folded(name));
  if (it == p->Props.end()) return nullptr;
  HANDLE v = it->second;
  // The entry is dropped and the handle goes back to the caller still open.
  p->Props.erase(it);
  return v;
}

// ---------------------------------------------------------------- messages

LRESULT SendMessageW(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return Call(h, msg, wp, lp); }

// Runs the given procedure directly, without lookup or lock. A subclass uses it to pass a message
// on to the procedure it replaced.
LRESULT CallWindowProcW(WNDPROC proc, HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return proc ? proc(h, msg, wp, lp) : 0;
}

namespace {

void PostTo(DWORD thread, const MSG& m) {
  std::shared_ptr<TQueue> q = QueueOf(thread);
  std::lock_guard<std::mutex> g(q->m);
  q->Posted.push_back(m);
  q->cv.notify_all();
}

MSG MakeMsg(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return MSG{h, msg, wp, lp, GetTickCount(), POINT{0, 0}};
}

// Turns pending X11 events into window state and posted messages (lock held).
void PumpNative() {
  // Whichever thread asks for messages drains events for the windows of all threads; resulting
  // messages are posted to each window's own thread. They are posted, not sent, because the lock
  // is held here.
  std::vector<qelx11::TEvent> events;
  qelx11::Poll(events);
  for (const qelx11::TEvent& e : events) {
    TWindow* p = nullptr;
    for (auto& [id, w] : S().Windows)
      if (w->xid == e.xid) {
        p = w.get();
        break;
      }
    // Events for X11 windows that have no entry here, for instance ones destroyed meanwhile, are
    // dropped.
    if (!p) continue;
    const HWND h = ToHwnd(p->id);
    switch (e.kind) {
      case qelx11::TEvent::kConfigure: {
        const bool bTop = !(p->dwStyle & WS_CHILD);
        qelx11::TGeometry g = e.geometry;
        // A window manager may place a top-level window inside a frame, which makes its own
        // position relative to that frame; the root coordinates give the screen position.
        if (bTop) {
          g.x = e.rootX;
          g.y = e.rootY;
        }
        // Echoes of our own requests, possibly overtaken by a later one, change nothing.
        auto same = [&](const qelx11::TGeometry& a) { return a.width == g.width && a.height == g.height; };
        // Echoes are matched by size alone. With 300x200 and 400x300 pending, an event of 400x300
        // clears both, while one of 300x200 clears the first and is then ignored because a newer
        // request is still open.
        auto it = std::find_if(p->PendingConfigures.begin(), p->PendingConfigures.end(), same);
        if (it != p->PendingConfigures.end()) {
          p->PendingConfigures.erase(p->PendingConfigures.begin(), it + 1);
          // Falls through when the last request was answered but the top-level window landed
          // elsewhere, so that the real position is stored and reported as a move.
          if (!bTop || (g.x == p->x && g.y == p->y) || !p->PendingConfigures.empty()) break;
        }
        // Both differences are worked out before the stored geometry is overwritten below.
        const bool bSized = g.width != p->w || g.height != p->h;
        const bool bMoved = bTop && (g.x != p->x || g.y != p->y);
        if (bSized) {
          p->w = ClampSide(g.width);
          p->h = ClampSide(g.height);
          PostTo(p->dwThread, MakeMsg(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(WORD(p->w), WORD(p->h))));
          Invalidate(p, true);
        }
        if (bMoved) {
          p->x = g.x;
          p->y = g.y;
          PostTo(p->dwThread, MakeMsg(h, WM_MOVE, 0, MAKELPARAM(WORD(p->x), WORD(p->y))));
        }
        break;
      }
      case qelx11::TEvent::kExpose:
        // The server lost what was shown: put back the pixels we hold, and let the owner repaint.
        if (p->bStoreShown) {
          EnsurePixels(p);
          PutStored(p, 0, 0, p->w, p->h);
        }
        Invalidate(p, false);
        break;
      case qelx11::TEvent::kClose:
        PostTo(p->dwThread, MakeMsg(h, WM_CLOSE, 0, 0));
        break;
      case qelx11::TEvent::kDestroyed:
        // Someone else destroyed a window we wrapped: it lives on in memory.
        qelx11::DestroyWindow(0, p->pSurface, false);
        p->pSurface = nullptr;
        p->xid = 0;
        break;
    }
  }
}

bool MatchesFilter(HWND msgWnd, HWND filter, UINT minMsg, UINT maxMsg, UINT msg) {
  // A range of 0 to 0 means no range. A window filter also accepts messages for its descendants,
  // found by walking up the parents, and a filter of -1 accepts messages that have no window.
  if (minMsg || maxMsg) {
    if (msg < minMsg || msg > maxMsg) return false;
  }
  if (!filter) return true;
  if (filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) return msgWnd == nullptr;
  for (const TWindow* p = Find(msgWnd); p; p = Find(p->hParent))
    if (ToHwnd(p->id) == filter) return true;
  return false;
}

// One message for the calling thread: posted ones first, then WM_QUIT, then WM_PAINT.
bool TakeMessage(MSG* out, HWND filter, UINT minMsg, UINT maxMsg, bool bRemove) {
  const DWORD self = GetCurrentThreadId();
  TLock l = Lock();
  // Done before the queue is searched, so messages made from fresh X11 events can be returned by
  // this same call.
  if (qelx11::Available()) PumpNative();
  std::shared_ptr<TQueue> q = QueueOf(self);
  {
    std::lock_guard<std::mutex> g(q->m);
    for (auto it = q->Posted.begin(); it != q->Posted.end(); ++it) {
      if (!MatchesFilter(it->hwnd, filter, minMsg, maxMsg, it->message)) continue;
      *out = *it;
      if (bRemove) q->Posted.erase(it);
      return true;
    }
    // Reached when no posted message fits, so WM_QUIT comes after them. The window filter is not
    // applied to it, but a message range that leaves out WM_QUIT holds it back.
    if (q->bQuit && (!(minMsg || maxMsg) || (WM_QUIT >= minMsg && WM_QUIT <= maxMsg))) {
      *out = MakeMsg(nullptr, WM_QUIT, WPARAM(q->iQuitCode), 0);
      if (bRemove) q->bQuit = false;
      return true;
    }
  }
  if ((minMsg || maxMsg) && (WM_PAINT < minMsg || WM_PAINT > maxMsg)) return false;
  for (auto& [id, w] : S().Windows) {
    if (w->dwThread != self || !w->bNeedsPaint || w->bDestroying || !VisibleChain(w.get())) continue;
    // The message range was already checked for WM_PAINT above, so just the window is compared
    // here.
    if (filter && !MatchesFilter(ToHwnd(id), filter, 0, 0, WM_PAINT)) continue;
    *out = MakeMsg(ToHwnd(id), WM_PAINT, 0, 0);
    // Taken out here so that a procedure that never validates does not spin.
    if (bRemove) w->bNeedsPaint = false;
    return true;
  }
  return false;
}

}  // namespace

BOOL PostMessageW(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  TLock l = Lock();
  if (!h) {
    // Without a window the message goes to the calling thread's own queue, where a filter of -1 or
    // null can find it.
    PostTo(GetCurrentThreadId(), MakeMsg(nullptr, msg, wp, lp));
    return TRUE;
  }
  TWindow* p = FindOrFail(h);
  if (!p) return FALSE;
  PostTo(p->dwThread, MakeMsg(h, msg, wp, lp));
  return TRUE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT msg, WPARAM wp, LPARAM lp) {
  TLock l = Lock();
  // The thread id is not checked: a queue is made for it if there is none, and the call reports
  // success.
  PostTo(idThread, MakeMsg(nullptr, msg, wp, lp));
  return TRUE;
}

void PostQuitMessage(int nExitCode) {
  TLock l = Lock();
  std::shared_ptr<TQueue> q = QueueOf(GetCurrentThreadId());
  std::lock_guard<std::mutex> g(q->m);
  // Sets the flag on the calling thread alone. Calling it again before the loop sees it just
  // replaces the exit code.
  q->bQuit = true;
  q->iQuitCode = nExitCode;
  q->cv.notify_all();
}

BOOL PeekMessageW(MSG* m, HWND h, UINT minMsg, UINT maxMsg, UINT remove) {
  if (!m) return FALSE;
  // Without PM_REMOVE the message, quit flag or paint flag stays, and the next call can return it
  // again.
  return TakeMessage(m, h, minMsg, maxMsg, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageW(MSG* m, HWND h, UINT minMsg, UINT maxMsg) {
  // Errors return -1, which is non-zero, so a loop that merely tests for non-zero treats an error
  // like a message. Zero is kept for WM_QUIT.
  if (!m) return -1;
  if (h && h != reinterpret_cast<HWND>(static_cast<intptr_t>(-1)) && !IsWindow(h)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  std::shared_ptr<TQueue> q;
  {
    TLock l = Lock();
    q = QueueOf(GetCurrentThreadId());
  }
  for (;;) {
    if (TakeMessage(m, h, minMsg, maxMsg, true)) return m->message == WM_QUIT ? FALSE : TRUE;
    // Short waits: X11 events arrive on the display connection, not through the queue.
    std::unique_lock<std::mutex> g(q->m);
    q->cv.wait_for(g, std::chrono::milliseconds(10));
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* m) {
  // Messages posted to a thread rather than a window have no procedure and are dropped here; the
  // loop itself must handle them.
  if (!m || !m->hwnd) return 0;
  if (!IsWindow(m->hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return Call(m->hwnd, m->message, m->wParam, m->lParam);
}

LRESULT DefWindowProcW(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(h);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint clears the paint flag and does the erase, so a window without its own painting
      // still gets its background.
      if (BeginPaint(h, &ps)) EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      HBRUSH brush = nullptr;
      {
        TLock l = Lock();
        TWindow* p = Find(h);
        if (!p) return 0;
        brush = p->pClass->Info.hbrBackground;
      }
      // Returning 0 says nothing was erased; BeginPaint then sets fErase, leaving the background
      // to the painter.
      if (!brush) return 0;
      RECT r;
      GetClientRect(h, &r);
      FillRect(reinterpret_cast<HDC>(wp), &r, brush);
      return 1;
    }
    case WM_SETTEXT: {
      TLock l = Lock();
      TWindow* p = Find(h);
      if (!p) return FALSE;
      const auto* s = reinterpret_cast<LPCWSTR>(lp);
      // Null clears the title. The text is copied, so the caller's buffer is free afterwards.
      p->sTitle = s ? s : u"";
      if (p->xid && !(p->dwStyle & WS_CHILD) && !p->bForeign) qelx11::SetTitle(p->xid, Utf8Title(p));
      return TRUE;
    }
    case WM_GETTEXT:
      return GetWindowTextW(h, reinterpret_cast<LPWSTR>(lp), int(wp));
    case WM_GETTEXTLENGTH: {
      TLock l = Lock();
      TWindow* p = Find(h);
      return p ? LRESULT(p->sTitle.size()) : 0;
    }
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- painting and device contexts

BOOL InvalidateRect(HWND h, const RECT*, BOOL bErase) {
  TLock l = Lock();
  if (!h) {
    // A null handle marks the windows of all threads for repainting. The rectangle is ignored in
    // both cases, and the full client area is repainted.
    for (auto& [id, w] : S().Windows) Invalidate(w.get(), bErase);
    return TRUE;
  }
  TWindow* p = FindOrFail(h);
  if (!p) return FALSE;
  Invalidate(p, bErase);
  return TRUE;
}

BOOL UpdateWindow(HWND h) {
  {
    TLock l = Lock();
    TWindow* p = FindOrFail(h);
    if (!p) return FALSE;
    if (!p->bNeedsPaint) return TRUE;
    // Cleared before the message is sent, so the message loop does not deliver a second WM_PAINT,
    // while an Invalidate made by the handler still counts.
    p->bNeedsPaint = false;
  }
  Call(h, WM_PAINT, 0, 0);
  return TRUE;
}

HDC BeginPaint(HWND h, PAINTSTRUCT* ps) {
  if (!ps) return nullptr;
  HDC dc = GetDC(h);
  if (!dc) return nullptr;
  bool bErase = false;
  RECT r{};
  {
    TLock l = Lock();
    TWindow* p = Find(h);
    if (!p) return nullptr;
    // The flags are taken and cleared before the erase message goes out, so an invalidation made
    // during erasing or painting leads to another paint instead of being lost.
    bErase = p->bNeedsErase;
    p->bNeedsErase = false;
    p->bNeedsPaint = false;
    r = RECT{0, 0, p->w, p->h};
  }
  *ps = PAINTSTRUCT{};
  ps->hdc = dc;
  ps->rcPaint = r;
  // The handler returns non-zero when it has erased, and fErase says the opposite: TRUE means the
  // painter still has to do it.
  if (bErase) ps->fErase = Call(h, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) ? FALSE : TRUE;
  return dc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT*) { return TRUE; }

HDC GetDC(HWND h) {
  TLock l = Lock();
  TWindow* p = FindOrFail(h);
  if (!p) return nullptr;
  // A window has one DC, made on first use and handed out again afterwards. ReleaseDC does not
  // free it; it goes when the window is destroyed, so a held DC stays usable until then.
  if (!p->hDC) {
    p->hDC = reinterpret_cast<HDC>(S().nextDC);
    S().nextDC += 4;
    S().DCs[reinterpret_cast<uintptr_t>(p->hDC)] = h;
  }
  return p->hDC;
}

int ReleaseDC(HWND, HDC hDC) {
  TLock l = Lock();
  return S().DCs.count(reinterpret_cast<uintptr_t>(hDC)) ? 1 : 0;
}

HWND WindowFromDC(HDC hDC) {
  TLock l = Lock();
  auto it = S().DCs.find(reinterpret_cast<uintptr_t>(hDC));
  return it == S().DCs.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- colours and brushes

DWORD GetSysColor(int nIndex) {
  switch (nIndex) {
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
    case COLOR_BTNFACE: return RGB(240, 240, 240);
    default: return RGB(192, 192, 192);
  }
}

HBRUSH GetSysColorBrush(int nIndex) {
  // The class-background convention: COLOR_x + 1 stands for the system colour's brush.
  return reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(nIndex + 1));
}

HBRUSH CreateSolidBrush(COLORREF color) {
  TLock l = Lock();
  const uintptr_t id = S().nextBrush;
  S().nextBrush += 4;
  S().Brushes[id] = color;
  return reinterpret_cast<HBRUSH>(id);
}

BOOL DeleteObject(HGDIOBJ hObject) {
  TQelGdiObjectDeleteHook hook = nullptr;
  {
    TLock l = Lock();
    // Own brushes are removed, and values 1 to 32 are system-colour brushes that need no freeing.
    // Other objects go to the hook, which runs with the lock released.
    if (S().Brushes.erase(reinterpret_cast<uintptr_t>(hObject))) return TRUE;
    if (reinterpret_cast<uintptr_t>(hObject) > 0 && reinterpret_cast<uintptr_t>(hObject) <= 32) return TRUE;
    hook = S().pDeleteHook;
  }
  return hook ? hook(hObject) : FALSE;
}

void QelSetGdiObjectDeleteHook(TQelGdiObjectDeleteHook hook) {
  TLock l = Lock();
  S().pDeleteHook = hook;
}

int FillRect(HDC hDC, const RECT* rc, HBRUSH hbr) {
  if (!rc || !hbr) return 0;
  TLock l = Lock();
  COLORREF color = 0;
  const uintptr_t b = reinterpret_cast<uintptr_t>(hbr);
  // Small handles are a system colour index plus one, as GetSysColorBrush makes them: handle 1 is
  // colour 0. Created brushes start at 0x30000010, so the two cannot be confused.
  if (b > 0 && b <= 32) {
    color = GetSysColor(int(b - 1));
  } else {
    auto it = S().Brushes.find(b);
    if (it == S().Brushes.end()) return 0;
    color = it->second;
  }
  auto dc = S().DCs.find(reinterpret_cast<uintptr_t>(hDC));
  if (dc == S().DCs.end()) return 0;
  TWindow* p = Find(dc->second);
  if (!p) return 0;
  EnsurePixels(p);
  // Clipped to the client area: left -10 and right 50 on a window 40 wide become 0 and 40. If
  // nothing remains the call still counts as success.
  const int32_t x0 = std::max<int32_t>(rc->left, 0), y0 = std::max<int32_t>(rc->top, 0);
  const int32_t x1 = std::min<int32_t>(rc->right, p->w), y1 = std::min<int32_t>(rc->bottom, p->h);
  if (x0 >= x1 || y0 >= y1) return 1;
  const uint8_t px[4] = {GetBValue(color), GetGValue(color), GetRValue(color), 255};
  // From now on the store is what the window shows, so expose events and a later Realize put it
  // back.
  p->bStoreShown = true;
  for (int32_t y = y0; y < y1; ++y) {
    uint8_t* row = p->Pixels.data() + (size_t(y) * p->pw + x0) * 4;
    for (int32_t x = x0; x < x1; ++x, row += 4) std::memcpy(row, px, 4);
  }
  PutStored(p, x0, y0, x1 - x0, y1 - y0);
  return 1;
}

BOOL PtInRect(const RECT* r, POINT pt) {
  // Left and top are inside, right and bottom are not: a rectangle from 0 to 10 contains 9 but not
  // 10, so adjoining rectangles share no point.
  return r && pt.x >= r->left && pt.x < r->right && pt.y >= r->top && pt.y < r->bottom;
}

BOOL SetRect(RECT* r, int l, int t, int rr, int b) {
  if (!r) return FALSE;
  *r = RECT{l, t, rr, b};
  return TRUE;
}

// ---------------------------------------------------------------- client-area pixels

BOOL QelWindowPresent(HWND h, int32_t x, int32_t y, uint32_t width, uint32_t height, const void* pixels,
                      uint32_t stride) {
  // Multiplied in 64 bits, as a width of 0x40000000 times 4 would wrap to 0 in 32 bits and let a
  // short stride through.
  if (!pixels || stride < uint64_t(width) * 4) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TLock l = Lock();
  TWindow* p = FindOrFail(h);
  if (!p) return FALSE;
  EnsurePixels(p);
  // Clip in 64 bits: the rectangle may lie partly or wholly outside the client area.
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t(x) + width, p->w), y1 = std::min<int64_t>(int64_t(y) + height, p->h);
  if (x0 >= x1 || y0 >= y1) return TRUE;
  p->bStoreShown = true;
  const auto* src = static_cast<const uint8_t*>(pixels);
  for (int64_t row = y0; row < y1; ++row) {
    // Skips what clipping cut off: with x -5 the copy starts at x0 0, 5 pixels or 20 bytes into
    // the source row.
    const uint8_t* s = src + size_t(row - y) * stride + size_t(x0 - x) * 4;
    uint8_t* d = p->Pixels.data() + (size_t(row) * p->pw + size_t(x0)) * 4;
    for (int64_t col = x0; col < x1; ++col, s += 4, d += 4) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      // The source's fourth byte is ignored, so the store stays opaque whatever the caller passes.
      d[3] = 255;
    }
  }
  PutStored(p, int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0));
  return TRUE;
}

BOOL QelWindowReadPixels(HWND h, std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height) {
  TLock l = Lock();
  TWindow* p = FindOrFail(h);
  if (!p) return FALSE;
  width = uint32_t(p->w);
  height = uint32_t(p->h);
  // A window that can be seen is read from the server, which also holds drawing done outside the
  // store. If that fails, or the window is hidden or has no X11 window, the store is returned
  // instead.
  if (p->xid && VisibleChain(p) && qelx11::GetPixels(p->xid, p->pSurface, width, height, pixels)) return TRUE;
  EnsurePixels(p);
  pixels = p->Pixels;
  return TRUE;
}

void QelWindowNoteNativeDrawing(HWND h) {
  TLock l = Lock();
  // The store is now out of date, so expose events no longer put it over the native drawing. The
  // next FillRect or QelWindowPresent that touches the window makes it count again.
  if (TWindow* p = Find(h)) p->bStoreShown = false;
}

void QelWindowSetShmAllowed(bool bAllowed) {
  TLock l = Lock();
  qelx11::SetShmAllowed(bAllowed);
}

bool QelWindowLastPresentUsedShm() {
  TLock l = Lock();
  return qelx11::LastPutUsedShm();
}

// ---------------------------------------------------------------- native access

bool QelWindowHasDisplay() {
  TLock l = Lock();
  return qelx11::Available();
}

void* QelWindowNativeDisplay() {
  TLock l = Lock();
  return qelx11::NativeDisplay();
}

uintptr_t QelWindowNativeHandle(HWND h) {
  TLock l = Lock();
  TWindow* p = Find(h);
  // Zero until the window is first shown, and again once its X11 window is gone.
  return p ? p->xid : 0;
}

uint32_t QelWindowNativeVisualId(HWND h) {
  TLock l = Lock();
  TWindow* p = Find(h);
  return p && p->xid ? qelx11::VisualId(p->pSurface) : 0;
}

HWND QelWindowAttachNative(uintptr_t xid) {
  TLock l = Lock();
  // Attaching the same X11 window twice gives the same handle, so two entries never compete for
  // its events.
  for (auto& [id, w] : S().Windows)
    if (w->xid == xid && xid) return ToHwnd(id);
  qelx11::TGeometry g;
  bool bViewable = false;
  qelx11::TSurface* pSurface = nullptr;
  if (!qelx11::AttachWindow(xid, g, bViewable, &pSurface)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  std::shared_ptr<TClass> c = LookupClass(u"QelNativeWindow", nullptr, false);
  auto w = std::make_unique<TWindow>();
  w->id = S().nextWindow;
  S().nextWindow += 4;
  w->pClass = c;
  w->dwStyle = WS_OVERLAPPEDWINDOW | (bViewable ? WS_VISIBLE : 0u);
  w->x = g.x;
  w->y = g.y;
  w->w = ClampSide(g.width);
  w->h = ClampSide(g.height);
  w->pProc = c->Info.lpfnWndProc;
  // The attaching thread becomes the owner, so it must run the message loop for this window. No
  // creation messages are sent.
  w->dwThread = GetCurrentThreadId();
  w->xid = xid;
  // Marks an X11 window made elsewhere: its title is left alone, DestroyWindow does not unmap it,
  // and its configure events are not matched against our own requests.
  w->bForeign = true;
  w->pSurface = pSurface;
  c->iWindows++;
  const HWND h = ToHwnd(w->id);
  S().TopLevel.push_back(h);
  S().Windows.emplace(w->id, std::move(w));
  return h;
}

// For callers that use the native display themselves. The mutex is recursive, so calls may nest,
// but each needs its own unlock from the same thread, and other threads' window calls block
// meanwhile.
void QelWindowLockDisplay() { qelx11::DisplayLock().lock(); }

void QelWindowUnlockDisplay() { qelx11::DisplayLock().unlock(); }
