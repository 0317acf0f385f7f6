// The Win32 window calls the engine uses, over X11 windows or in-memory windows.
//
// A window is an X11 window when it is shown while a display is open (or when the caller hands in
// an X11 window id); windows that are never shown, and every window on a machine without a display,
// live in memory: they have geometry, messages, properties and a client-area pixel store, but nothing
// on screen. Windows have no non-client area here: the window rectangle equals the client rectangle
// (decorations of top-level windows belong to the X window manager).
//
// Messages: SendMessageW calls the window procedure on the calling thread. PostMessageW queues for
// the thread that created the window; its GetMessageW/PeekMessageW also turn X11 events into
// WM_SIZE, WM_MOVE, WM_PAINT and WM_CLOSE. Window procedures are never called with a lock held.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/window/WindowTypes.h"

// The calls marked QEL_EXPORT are also exported from the engine library, so that a host or an example
// program can make a window to play into.

// ---- classes
QEL_EXPORT ATOM RegisterClassExW(const WNDCLASSEXW* lpWndClass);
QEL_EXPORT BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
BOOL GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, WNDCLASSEXW* lpwcx);
HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName);
// Registers the common-controls classes ("tooltips_class32"); they also exist without this call.
BOOL InitCommonControls();

// ---- windows
QEL_EXPORT HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                                int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                void* lpParam);
QEL_EXPORT BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
BOOL IsWindowVisible(HWND hWnd);
// Returns whether the window was visible before.
QEL_EXPORT BOOL ShowWindow(HWND hWnd, int nCmdShow);
// The parent of a child window, the owner of a popup window, else null.
HWND GetParent(HWND hWnd);
HWND SetParent(HWND hWndChild, HWND hWndNewParent);
BOOL GetClientRect(HWND hWnd, RECT* lpRect);
BOOL GetWindowRect(HWND hWnd, RECT* lpRect);
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
BOOL ScreenToClient(HWND hWnd, POINT* lpPoint);
BOOL ClientToScreen(HWND hWnd, POINT* lpPoint);
// Walks every descendant (children before their own children), stopping when the callback returns FALSE.
BOOL EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam);
BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId);

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG GetWindowLongW(HWND hWnd, int nIndex);
LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong);

BOOL SetPropW(HWND hWnd, LPCWSTR lpString, HANDLE hData);
HANDLE GetPropW(HWND hWnd, LPCWSTR lpString);
HANDLE RemovePropW(HWND hWnd, LPCWSTR lpString);

// ---- messages
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);
QEL_EXPORT LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
QEL_EXPORT BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// Blocks until a message arrives; 0 for WM_QUIT, -1 on an invalid window filter.
BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL TranslateMessage(const MSG* lpMsg);
QEL_EXPORT LRESULT DispatchMessageW(const MSG* lpMsg);

// ---- painting
BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
BOOL UpdateWindow(HWND hWnd);
HDC BeginPaint(HWND hWnd, PAINTSTRUCT* lpPaint);
BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);
// One device context per window, valid until the window is destroyed.
HDC GetDC(HWND hWnd);
int ReleaseDC(HWND hWnd, HDC hDC);
HWND WindowFromDC(HDC hDC);

// ---- colours, brushes and rectangles
DWORD GetSysColor(int nIndex);
HBRUSH GetSysColorBrush(int nIndex);
HBRUSH CreateSolidBrush(COLORREF color);
// Deletes brushes; other object kinds go to the hook the GDI layer installs.
BOOL DeleteObject(HGDIOBJ hObject);
using TQelGdiObjectDeleteHook = BOOL (*)(HGDIOBJ hObject);
void QelSetGdiObjectDeleteHook(TQelGdiObjectDeleteHook hook);
// Fills in client coordinates of the window behind the device context (a class background brush
// of COLOR_x + 1 stands for that system colour).
int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr);
BOOL PtInRect(const RECT* lprc, POINT pt);
BOOL SetRect(RECT* lprc, int xLeft, int yTop, int xRight, int yBottom);

// ---- pixels of the client area (32-bit B, G, R, X rows, top-down)
// Copies width x height pixels to (x, y) of the client area, clipped to it. Shows them on an X11
// window (XShm when the server offers it, else XPutImage); an in-memory window keeps them.
QEL_EXPORT BOOL QelWindowPresent(HWND hWnd, int32_t x, int32_t y, uint32_t width, uint32_t height, const void* pixels,
                      uint32_t stride);
// Reads the whole client area. An X11 window that is viewable is read from the X server, so this is
// what the screen shows; otherwise the pixels last presented or painted. The fourth byte is 255.
BOOL QelWindowReadPixels(HWND hWnd, std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height);
// Tells the layer that something else (GLX) drew on the window: exposures no longer put back the
// pixels it holds, which are older than what the server shows.
void QelWindowNoteNativeDrawing(HWND hWnd);
// Tests switch XShm off to exercise the XPutImage path.
void QelWindowSetShmAllowed(bool bAllowed);
// True when the last X11 present went through XShm.
bool QelWindowLastPresentUsedShm();

// ---- the native side, for the GL layer (no X11 type crosses this header)
// Opens the display on first use; false on a machine without one (no DISPLAY or it cannot be opened).
QEL_EXPORT bool QelWindowHasDisplay();
// The process's Display* (null without a display).
void* QelWindowNativeDisplay();
// The X11 window id, 0 for an in-memory window.
uintptr_t QelWindowNativeHandle(HWND hWnd);
// The X11 visual id of a native window, 0 otherwise.
uint32_t QelWindowNativeVisualId(HWND hWnd);
// Wraps a window the caller created in X11 (by its id); DestroyWindow forgets it without destroying it.
HWND QelWindowAttachNative(uintptr_t xid);
// Every X11 call of the process runs under this lock (recursive); the GL layer takes it for GLX calls.
void QelWindowLockDisplay();
void QelWindowUnlockDisplay();
