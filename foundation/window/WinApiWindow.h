// One window and its class: messages are routed to the object through a window property, children
// stay anchored to the edges of their parent, the background is one colour, and a tooltip can be
// attached.
#pragma once
#include <cstdint>
#include <string>

#include "platform/window/WindowApi.h"

// Sent by a window to its direct children when its client size changed.
// wParam = old width | old height << 16, lParam = new width | new height << 16.
constexpr UINT WM_PARENT_RESIZED = WM_USER + 1;

// Requested position or size not given.
constexpr int32_t QEL_WINDOW_VALUE_NOT_SET = 10000000;

enum TWinApiWindowAnchors : uint8_t {
  waNone = 0,
  waLeft = 1,
  waTop = 2,
  waRight = 4,
  waBottom = 8,
};
constexpr TWinApiWindowAnchors operator|(TWinApiWindowAnchors a, TWinApiWindowAnchors b) {
  return TWinApiWindowAnchors(uint8_t(a) | uint8_t(b));
}

struct TWinApiWindowCreateParams {
  WNDCLASSEXW WndClass{};
  std::u16string wsTitle;
  DWORD dwExStyle = 0;
  DWORD dwStyle = 0;
  int32_t i32X = 0;
  int32_t i32Y = 0;
  int32_t i32Width = 0;
  int32_t i32Height = 0;
  HWND hParent = nullptr;
  HMENU hMenu = nullptr;
};

class TWinApiWindow {
 public:
  TWinApiWindow(HINSTANCE hInstance, const std::u16string& wsClassName, const std::u16string& wsTooltipText);

  virtual void OnParentResized();
  virtual void ApplyAnchors(int32_t i32ParentWidth, int32_t i32ParentHeight);
  virtual void FillCreateParams(TWinApiWindowCreateParams& Params);
  virtual LRESULT HandleMessage(HWND hWindow, UINT uMsg, WPARAM wParam, LPARAM lParam);
  virtual void NotifyChildResized(HWND hChild, SIZE OldSize, SIZE NewSize);
  virtual void StoreParentMargins();
  virtual ~TWinApiWindow();
  virtual void Show(int iShowCommand);
  virtual void Hide();
  // Creates the window; null when that failed. The object owns one window: while it exists, another
  // call creates nothing and answers the existing handle.
  virtual HWND CreateHandle();
  virtual SIZE GetWindowSize();
  virtual SIZE GetClientSize();
  virtual void SetSize(SIZE Size);
  virtual void SetSize(int32_t cx, int32_t cy);
  virtual void SetPosition(POINT Position);
  virtual void SetPosition(int32_t x, int32_t y);
  virtual void SetBounds(int32_t x, int32_t y, int32_t cx, int32_t cy);
  virtual POINT GetPositionInParent();
  virtual POINT GetScreenPosition();
  virtual bool IsPointInClient(POINT Point);
  virtual bool IsVisible();

  // The class's window procedure: hands every message to the object found in the window property.
  static LRESULT TWindowProc(HWND hWindow, UINT uMsg, WPARAM wParam, LPARAM lParam);
  static BOOL EnumChildProc(HWND hChild, LPARAM lParam);

  TWinApiWindow(const TWinApiWindow&) = delete;
  TWinApiWindow& operator=(const TWinApiWindow&) = delete;

  HINSTANCE hInstance = nullptr;
  int32_t i32MarginLeft = 0;
  int32_t i32MarginTop = 0;
  int32_t i32MarginRight = 0;
  int32_t i32MarginBottom = 0;
  uint32_t ui32LastClientWidth = 0;
  uint32_t ui32LastClientHeight = 0;
  HWND hWnd = nullptr;
  HWND hTooltip = nullptr;
  std::u16string wsClassName;
  std::u16string wsTooltipText;
  WNDPROC pWndProcHook = nullptr;
  TWinApiWindowCreateParams CreateParams;
  int32_t i32RequestedX = QEL_WINDOW_VALUE_NOT_SET;
  int32_t i32RequestedY = QEL_WINDOW_VALUE_NOT_SET;
  int32_t i32RequestedWidth = QEL_WINDOW_VALUE_NOT_SET;
  int32_t i32RequestedHeight = QEL_WINDOW_VALUE_NOT_SET;
  TWinApiWindowAnchors Anchors = waNone;
  COLORREF crBackground = 0;

 private:
  void RememberClientSize();
};

// The record EnumChildProc receives while a window tells its children about a resize.
struct TWinApiWindowEnumChildRecord {
  uint32_t ui32Marker = 0;  // 1: notify the child
  TWinApiWindow* pWindow = nullptr;
  SIZE OldSize{};
  SIZE NewSize{};
};
