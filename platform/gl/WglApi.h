// WGL-shaped pixel formats and contexts over Mesa, and SwapBuffers.
//
// A window that has an X11 window (shown while a display is open) gets a GLX context on it: the
// default framebuffer is the window. A window that lives in memory (hidden, or no display at all)
// gets an EGL context on Mesa's surfaceless platform with a pbuffer of the window's client size as
// its default framebuffer; SwapBuffers (or, for a single-buffered format, releasing the context)
// copies the pbuffer into the window's pixels. Either way, a double-buffered format shows nothing
// until SwapBuffers.
//
// wglGetProcAddress answers from the context's version and extensions (Mesa itself returns an entry
// point for any name), and only while a context is current, as on Windows.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/Win32Types.h"
#include "platform/window/WindowTypes.h"

struct TQelGLContextHandle;
using HGLRC = TQelGLContextHandle*;
using PROC = void (*)();

struct PIXELFORMATDESCRIPTOR {
  WORD nSize;
  WORD nVersion;
  DWORD dwFlags;
  BYTE iPixelType;
  BYTE cColorBits;
  BYTE cRedBits;
  BYTE cRedShift;
  BYTE cGreenBits;
  BYTE cGreenShift;
  BYTE cBlueBits;
  BYTE cBlueShift;
  BYTE cAlphaBits;
  BYTE cAlphaShift;
  BYTE cAccumBits;
  BYTE cAccumRedBits;
  BYTE cAccumGreenBits;
  BYTE cAccumBlueBits;
  BYTE cAccumAlphaBits;
  BYTE cDepthBits;
  BYTE cStencilBits;
  BYTE cAuxBuffers;
  BYTE iLayerType;
  BYTE bReserved;
  DWORD dwLayerMask;
  DWORD dwVisibleMask;
  DWORD dwDamageMask;
};
static_assert(sizeof(PIXELFORMATDESCRIPTOR) == 40);

#define PFD_DOUBLEBUFFER 0x00000001u
#define PFD_STEREO 0x00000002u
#define PFD_DRAW_TO_WINDOW 0x00000004u
#define PFD_DRAW_TO_BITMAP 0x00000008u
#define PFD_SUPPORT_GDI 0x00000010u
#define PFD_SUPPORT_OPENGL 0x00000020u
#define PFD_DOUBLEBUFFER_DONTCARE 0x40000000u
#define PFD_TYPE_RGBA 0
#define PFD_MAIN_PLANE 0

#define ERROR_INVALID_PIXEL_FORMAT 2000u
#ifndef ERROR_BUSY
#define ERROR_BUSY 170u
#endif
#define ERROR_INVALID_OPERATION 4317u

// ---- pixel formats (per window; a window's format is set once)
// 1-based index of the best format for the descriptor, 0 when none fits (GetLastError set).
int ChoosePixelFormat(HDC hdc, const PIXELFORMATDESCRIPTOR* ppfd);
// The window's format, 0 when none was set.
int GetPixelFormat(HDC hdc);
// FALSE for an unknown index, or a window whose format is already another one.
BOOL SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR* ppfd);
// Returns the number of formats; fills the descriptor of format (when ppfd is given and the index valid).
int DescribePixelFormat(HDC hdc, int format, UINT nBytes, PIXELFORMATDESCRIPTOR* ppfd);

// ---- contexts
// Needs the window's pixel format to be set (else ERROR_INVALID_PIXEL_FORMAT).
HGLRC wglCreateContext(HDC hdc);
// Releases the context first when it is current on this thread.
BOOL wglDeleteContext(HGLRC hglrc);
// Null context: releases this thread's context. A context current on another thread cannot be made
// current (ERROR_BUSY).
BOOL wglMakeCurrent(HDC hdc, HGLRC hglrc);
HGLRC wglGetCurrentContext();
HDC wglGetCurrentDC();
// Null without a current context, for a name the context's version and extensions do not give, and
// for the GL 1.1 functions (called directly, as on Windows).
PROC wglGetProcAddress(const char* name);
// Shows the back buffer of the window's context (made current for the call when another context, or
// none, is current on this thread).
BOOL SwapBuffers(HDC hdc);

// ---- for tests
// Replaces what the driver reports when wglGetProcAddress decides: the version, the profile, the
// extension list, and names to report missing whatever the version says. Null restores the driver.
struct TQelWglDriverOverride {
  int major = 0;  // 0: the driver's version
  int minor = 0;
  bool bCoreProfile = false;
  bool bReplaceExtensions = false;
  std::vector<std::string> extensions;
  std::vector<std::string> missing;
};
void QelWglSetDriverOverride(const TQelWglDriverOverride* pOverride);
// "GLX" or "EGL" for a context, "" for an unknown handle.
const char* QelWglContextBackend(HGLRC hglrc);
