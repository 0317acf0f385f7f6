// Contexts are kept in a table keyed by opaque handle numbers; every call takes the table's lock, and
// GLX calls also take the window layer's display lock (in that order).
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/log/LogClient.h"
#include "platform/gl/WglApi.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"

namespace {

// Implements the WGL calls on top of GLX or EGL. A window is first given a pixel format, then a
// context is created for that format: through GLX when the window has a native handle and a
// display, otherwise through EGL with an off-screen pbuffer. wglMakeCurrent ties the context to a
// thread and a window, and function lookup needs such a current context. SwapBuffers finds the
// context last bound to the window and either swaps it natively or copies the pbuffer into the
// window. The shared tables say who owns what, while a thread-local record says what is current.
enum class TBackend { GLX, EGL };

// The formats every window offers, in DescribePixelFormat order.
struct TFormat {
  DWORD flags;
  BYTE depth;
  BYTE stencil;
};
// A format number is the row's position plus one: 1 is double-buffered with 24-bit depth, 4 is
// single-buffered without depth. The order also settles ties in ChoosePixelFormat, which keeps the
// earlier row.
constexpr TFormat kFormats[] = {
    {PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER, 24, 8},
    {PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL, 24, 8},
    {PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER, 0, 0},
    {PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL, 0, 0},
};
constexpr int kFormatCount = int(sizeof(kFormats) / sizeof(kFormats[0]));

// The number must already lie between 1 and kFormatCount; 0 would index before the table.
bool IsDouble(int format) { return (kFormats[format - 1].flags & PFD_DOUBLEBUFFER) != 0; }

struct TCaps {
  int major = 0;
  int minor = 0;
  bool bCore = false;
  std::set<std::string> extensions;
};

struct TContext {
  TBackend backend = TBackend::EGL;
  int format = 0;
  HWND hCreatedFor = nullptr;
  DWORD dwThread = 0;  // the thread it is current on, 0 when none
  HWND hBound = nullptr;
  // GLX
  GLXContext glx = nullptr;
  GLXFBConfig glxConfig = nullptr;
  GLXWindow glxWindow = 0;
  // The X window that glxWindow was made for, compared in Bind to tell when the GLX window has to
  // be replaced.
  uintptr_t glxWindowXid = 0;
  // EGL
  EGLContext egl = EGL_NO_CONTEXT;
  EGLConfig eglConfig = nullptr;
  // Stands in for the window's drawing surface; its size is kept beside it because Bind compares
  // it with the client area and PresentPbuffer reads that many pixels.
  EGLSurface pbuffer = EGL_NO_SURFACE;
  int32_t pbufferW = 0;
  int32_t pbufferH = 0;
  bool bCapsRead = false;
  TCaps caps;
};

struct TState {
  // Recursive because SwapBuffers calls wglMakeCurrent while it already holds the lock.
  std::recursive_mutex lock;
  std::map<uintptr_t, std::unique_ptr<TContext>> contexts;
  // The format number chosen for each window. wglCreateContext copies it into the context, and
  // wglMakeCurrent demands that the two still agree.
  std::map<HWND, int> formats;
  // Lets SwapBuffers get from a window to its context even when that context is not current on the
  // calling thread.
  std::map<HWND, uintptr_t> lastContext;
  uintptr_t next = 0x70000010u;  // far from the other layers' handle numbers
  EGLDisplay eglDisplay = EGL_NO_DISPLAY;
  // Set before the first attempt, so a failed opening is remembered and not repeated for each new
  // context.
  bool bEglTried = false;
  bool bOverride = false;
  TQelWglDriverOverride over;
};

TState& S() {
  static TState* s = new TState();  // lives for the process: contexts may be released during exit
  return *s;
}

struct TCurrent {
  uintptr_t ctx = 0;
  HDC hdc = nullptr;
};
// Native GL binds a context per thread, so this record is per thread too. It must change together
// with the context's dwThread and hBound.
thread_local TCurrent tCurrent;

struct TDisplayLock {
  TDisplayLock() { QelWindowLockDisplay(); }
  ~TDisplayLock() { QelWindowUnlockDisplay(); }
};

Display* Dpy() { return static_cast<Display*>(QelWindowNativeDisplay()); }

// An unknown, deleted or null handle gives null, as the handle numbers start well above zero. The
// pointer may be used only while the table's lock is held, since wglDeleteContext frees the
// object.
TContext* Find(HGLRC h) {
  auto it = S().contexts.find(reinterpret_cast<uintptr_t>(h));
  return it == S().contexts.end() ? nullptr : it->second.get();
}

HWND WindowOf(HDC hdc) { return hdc ? WindowFromDC(hdc) : nullptr; }

// Call with the table's lock held. Other functions read S().eglDisplay directly, which works
// because an EGL context can exist only after this has succeeded.
EGLDisplay EglDisplay() {
  TState& s = S();
  if (s.bEglTried) return s.eglDisplay;
  s.bEglTried = true;
  auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!getPlatformDisplay) {
    LogError("%s no eglGetPlatformDisplayEXT", "QelWgl::EglDisplay");
    return EGL_NO_DISPLAY;
  }
  // The default display needs X; the surfaceless platform works anywhere.
  EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (d == EGL_NO_DISPLAY || !eglInitialize(d, &major, &minor)) {
    LogError("%s unable to open the surfaceless EGL display %x", "QelWgl::EglDisplay", eglGetError());
    return EGL_NO_DISPLAY;
  }
  s.eglDisplay = d;
  return d;
}

// Chooses a framebuffer configuration with the window's own visual, since a GLX window can only be
// made over an X window whose visual matches. The chosen configuration is kept because Bind needs
// it to create that GLX window.
bool CreateGlx(TContext& c, HWND hWnd) {
  Display* dpy = Dpy();
  if (!dpy) return false;
  const VisualID visual = QelWindowNativeVisualId(hWnd);
  TDisplayLock l;
  int n = 0;
  GLXFBConfig* configs = glXGetFBConfigs(dpy, DefaultScreen(dpy), &n);
  const TFormat& f = kFormats[c.format - 1];
  GLXFBConfig best = nullptr;
  int bestDepth = -1;
  for (int i = 0; i < n; ++i) {
    int vid = 0, dbl = 0, drawable = 0, render = 0, depth = 0, red = 0;
    glXGetFBConfigAttrib(dpy, configs[i], GLX_VISUAL_ID, &vid);
    glXGetFBConfigAttrib(dpy, configs[i], GLX_DOUBLEBUFFER, &dbl);
    glXGetFBConfigAttrib(dpy, configs[i], GLX_DRAWABLE_TYPE, &drawable);
    glXGetFBConfigAttrib(dpy, configs[i], GLX_RENDER_TYPE, &render);
    glXGetFBConfigAttrib(dpy, configs[i], GLX_DEPTH_SIZE, &depth);
    glXGetFBConfigAttrib(dpy, configs[i], GLX_RED_SIZE, &red);
    if (VisualID(vid) != visual || !(drawable & GLX_WINDOW_BIT) || !(render & GLX_RGBA_BIT) || red != 8) continue;
    if ((dbl != 0) != IsDouble(c.format)) continue;
    // The depth nearest to the format's, at least as deep.
    const bool better = best == nullptr || (depth >= f.depth && (bestDepth < f.depth || depth < bestDepth));
    // With a wanted depth of 24 and candidates of depth 0, 32 and 24, the choice moves from 0 to
    // 32 to 24. If none is deep enough, the first candidate stays.
    if (better) {
      best = configs[i];
      bestDepth = depth;
    }
  }
  // Frees only the array; the configuration handle in best stays valid.
  if (configs) XFree(configs);
  if (!best) {
    LogError("%s no GLX configuration for visual %lx", "wglCreateContext", (unsigned long)visual);
    return false;
  }
  c.glx = glXCreateNewContext(dpy, best, GLX_RGBA_TYPE, nullptr, True);
  if (!c.glx) return false;
  c.glxConfig = best;
  return true;
}

// The configuration must support pbuffers, because Bind draws into one. The sizes in the list are
// minimums, so a format with depth 0 may still receive a depth buffer.
bool CreateEgl(TContext& c) {
  EGLDisplay d = EglDisplay();
  if (d == EGL_NO_DISPLAY) return false;
  if (!eglBindAPI(EGL_OPENGL_API)) return false;
  const TFormat& f = kFormats[c.format - 1];
  const EGLint attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RED_SIZE,   8,  EGL_GREEN_SIZE,      8,
                          EGL_BLUE_SIZE,    8,               EGL_ALPHA_SIZE, 8,  EGL_DEPTH_SIZE,      f.depth,
                          EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint n = 0;
  if (!eglChooseConfig(d, attrs, &config, 1, &n) || n < 1) {
    LogError("%s no EGL configuration %x", "wglCreateContext", eglGetError());
    return false;
  }
  c.egl = eglCreateContext(d, config, EGL_NO_CONTEXT, nullptr);
  if (c.egl == EGL_NO_CONTEXT) {
    LogError("%s eglCreateContext error %x", "wglCreateContext", eglGetError());
    return false;
  }
  c.eglConfig = config;
  return true;
}

// Unbinds whatever the calling thread has current in this backend, so it must run on the thread
// that holds the context.
void ReleaseBackend(TContext& c) {
  if (c.backend == TBackend::GLX) {
    TDisplayLock l;
    glXMakeContextCurrent(Dpy(), None, None, nullptr);
  } else {
    eglMakeCurrent(S().eglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
}

// GLX may return an address even for a function that the driver does not have, so a non-null
// result proves nothing. Callers check the version, the extensions or the library's exports first.
PROC BackendProc(const TContext& c, const char* name) {
  if (c.backend == TBackend::GLX) return glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name));
  return reinterpret_cast<PROC>(eglGetProcAddress(name));
}

// Copies the pbuffer (bottom-up rows) into the window's pixels; the context is current.
void PresentPbuffer(TContext& c) {
  if (!c.hBound || c.pbufferW <= 0 || c.pbufferH <= 0) return;
  auto bindFramebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(eglGetProcAddress("glBindFramebuffer"));
  GLint readFb = 0, packAlign = 4, packRow = 0, readBuffer = GL_BACK;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFb);
  glGetIntegerv(GL_PACK_ALIGNMENT, &packAlign);
  glGetIntegerv(GL_PACK_ROW_LENGTH, &packRow);
  if (bindFramebuffer) bindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  // The read buffer is state of the bound framebuffer, so it is read after framebuffer 0 is bound
  // and restored below before the application's framebuffer returns.
  glGetIntegerv(GL_READ_BUFFER, &readBuffer);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  // Four bytes per pixel always meet the pack alignment of 4, so rows have no padding.
  const size_t stride = size_t(c.pbufferW) * 4;
  std::vector<uint8_t> px(stride * size_t(c.pbufferH)), flipped(px.size());
  glReadPixels(0, 0, c.pbufferW, c.pbufferH, GL_BGRA, GL_UNSIGNED_BYTE, px.data());
  // GL delivers the bottom row first and the window wants the top one. For 100x50 pixels the
  // stride is 400, and output row 0 is copied from row 49, at byte 19600.
  for (int32_t r = 0; r < c.pbufferH; ++r)
    std::memcpy(flipped.data() + size_t(r) * stride, px.data() + size_t(c.pbufferH - 1 - r) * stride, stride);
  glReadBuffer(GLenum(readBuffer));
  glPixelStorei(GL_PACK_ALIGNMENT, packAlign);
  glPixelStorei(GL_PACK_ROW_LENGTH, packRow);
  if (bindFramebuffer) bindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFb));
  QelWindowPresent(c.hBound, 0, 0, uint32_t(c.pbufferW), uint32_t(c.pbufferH), flipped.data(), uint32_t(stride));
}

// Does nothing when the thread has no current context. Otherwise it clears the thread's record and
// the context's owner, after which another thread may bind the context.
void ReleaseCurrent() {
  if (!tCurrent.ctx) return;
  auto it = S().contexts.find(tCurrent.ctx);
  if (it != S().contexts.end()) {
    TContext& c = *it->second;
    // A single-buffered format has no swap to make its drawing visible, so the pbuffer is shown
    // here. This has to come before the unbinding, while the context is current and hBound is
    // still set.
    if (c.backend == TBackend::EGL && !IsDouble(c.format)) {
      glFinish();
      PresentPbuffer(c);
    }
    ReleaseBackend(c);
    c.dwThread = 0;
    c.hBound = nullptr;
  }
  tCurrent = TCurrent{};
}

// Attaches the context to the window on this thread and updates the records only once the backend
// has succeeded. The caller has already checked the format and the owning thread, and has released
// any other current context.
bool Bind(TContext& c, HDC hdc, HWND hWnd) {
  if (c.backend == TBackend::GLX) {
    const uintptr_t xid = QelWindowNativeHandle(hWnd);
    if (!xid) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    TDisplayLock l;
    Display* dpy = Dpy();
    // A GLX window wraps one X window, so binding to another one, or to a recreated one, needs a
    // new wrapper.
    if (c.glxWindow && c.glxWindowXid != xid) {
      glXDestroyWindow(dpy, c.glxWindow);
      c.glxWindow = 0;
    }
    if (!c.glxWindow) {
      c.glxWindow = glXCreateWindow(dpy, c.glxConfig, Window(xid), nullptr);
      c.glxWindowXid = xid;
    }
    if (!c.glxWindow || !glXMakeContextCurrent(dpy, c.glxWindow, c.glxWindow, c.glx)) {
      SetLastError(ERROR_INVALID_OPERATION);
      return false;
    }
    QelWindowNoteNativeDrawing(hWnd);
  } else {
    RECT rc{};
    GetClientRect(hWnd, &rc);
    // An empty client area still gets a 1x1 pbuffer, so the context can be made current.
    const int32_t w = std::max<int32_t>(1, rc.right - rc.left), h = std::max<int32_t>(1, rc.bottom - rc.top);
    EGLDisplay d = S().eglDisplay;
    // The pbuffer follows the window's client size.
    if (c.pbuffer != EGL_NO_SURFACE && (c.pbufferW != w || c.pbufferH != h)) {
      // EGL puts off destroying a surface that is still current, so the old pbuffer is unbound
      // first. Its contents are lost with the resize.
      eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      eglDestroySurface(d, c.pbuffer);
      c.pbuffer = EGL_NO_SURFACE;
    }
    if (c.pbuffer == EGL_NO_SURFACE) {
      const EGLint attrs[] = {EGL_WIDTH, w, EGL_HEIGHT, h, EGL_NONE};
      c.pbuffer = eglCreatePbufferSurface(d, c.eglConfig, attrs);
      if (c.pbuffer == EGL_NO_SURFACE) {
        LogError("%s eglCreatePbufferSurface %dx%d error %x", "wglMakeCurrent", w, h, eglGetError());
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
      }
      c.pbufferW = w;
      c.pbufferH = h;
    }
    if (!eglMakeCurrent(d, c.pbuffer, c.pbuffer, c.egl)) {
      SetLastError(ERROR_INVALID_OPERATION);
      return false;
    }
  }
  c.dwThread = GetCurrentThreadId();
  c.hBound = hWnd;
  // A context does not store its own handle number, so the table is searched for the entry that
  // holds this object.
  tCurrent.ctx = 0;
  for (auto& [id, p] : S().contexts)
    if (p.get() == &c) tCurrent.ctx = id;
  tCurrent.hdc = hdc;
  S().lastContext[hWnd] = tCurrent.ctx;
  return true;
}

// Queries the driver once per context and then returns the stored result. The context must be
// current at the first call, because the GL queries go to the thread's current one.
const TCaps& Caps(TContext& c) {
  if (c.bCapsRead) return c.caps;
  c.bCapsRead = true;
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  // Reads only the leading numbers: "4.6.0 Vendor" gives 4 and 6. Text that does not start with a
  // number leaves the version at 0.0.
  if (version) std::sscanf(version, "%d.%d", &c.caps.major, &c.caps.minor);
  // Profiles exist from GL 3.2 on; for an older version the mask query would be an error.
  if (c.caps.major > 3 || (c.caps.major == 3 && c.caps.minor >= 2)) {
    GLint mask = 0;
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
    c.caps.bCore = (mask & GL_CONTEXT_CORE_PROFILE_BIT) != 0;
  }
  auto getStringi = reinterpret_cast<PFNGLGETSTRINGIPROC>(BackendProc(c, "glGetStringi"));
  // The version is tested as well as the pointer, since the lookup can return an address that the
  // context does not support. Core profiles accept only this indexed query.
  if (c.caps.major >= 3 && getStringi) {
    GLint n = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &n);
    for (GLint i = 0; i < n; ++i)
      if (const GLubyte* e = getStringi(GL_EXTENSIONS, GLuint(i)))
        c.caps.extensions.insert(reinterpret_cast<const char*>(e));
  } else if (const char* all = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS))) {
    std::string list(all);
    // For "A BC" the first space is at 1, giving "A"; the next search finds none, so the end is 4,
    // giving "BC", and pos becomes 5, which stops the loop. Repeated spaces add no empty names.
    size_t pos = 0;
    while (pos < list.size()) {
      const size_t end = std::min(list.find(' ', pos), list.size());
      if (end > pos) c.caps.extensions.insert(list.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  return c.caps;
}

// Where each function the engine loads comes from: the core version that has it and the extension
// that offers it to older versions; the deprecated ones are absent from core profiles.
struct TEntry {
  const char* name;
  int major;
  int minor;
  const char* extension;
  bool bDeprecated;
};
constexpr const char* kFBO = "GL_ARB_framebuffer_object";
constexpr const char* kVBO = "GL_ARB_vertex_buffer_object";
constexpr TEntry kEntries[] = {
    {"glGenFramebuffers", 3, 0, kFBO, false},
    {"glGenRenderbuffers", 3, 0, kFBO, false},
    {"glBindFramebuffer", 3, 0, kFBO, false},
    {"glBindRenderbuffer", 3, 0, kFBO, false},
    {"glGetRenderbufferParameteriv", 3, 0, kFBO, false},
    {"glFramebufferRenderbuffer", 3, 0, kFBO, false},
    {"glCheckFramebufferStatus", 3, 0, kFBO, false},
    {"glRenderbufferStorage", 3, 0, kFBO, false},
    {"glDeleteFramebuffers", 3, 0, kFBO, false},
    {"glDeleteRenderbuffers", 3, 0, kFBO, false},
    {"glBlitFramebuffer", 3, 0, kFBO, false},
    {"glGetFramebufferAttachmentParameteriv", 3, 0, kFBO, false},
    {"glGetStringi", 3, 0, nullptr, false},
    {"glCreateProgram", 2, 0, nullptr, false},
    {"glAttachShader", 2, 0, nullptr, false},
    {"glBindAttribLocation", 2, 0, nullptr, false},
    {"glLinkProgram", 2, 0, nullptr, false},
    {"glGetProgramiv", 2, 0, nullptr, false},
    {"glGetUniformLocation", 2, 0, nullptr, false},
    {"glDeleteShader", 2, 0, nullptr, false},
    {"glDeleteProgram", 2, 0, nullptr, false},
    {"glCreateShader", 2, 0, nullptr, false},
    {"glShaderSource", 2, 0, nullptr, false},
    {"glCompileShader", 2, 0, nullptr, false},
    {"glGetShaderiv", 2, 0, nullptr, false},
    {"glValidateProgram", 2, 0, nullptr, false},
    {"glGetShaderInfoLog", 2, 0, nullptr, false},
    {"glGetProgramInfoLog", 2, 0, nullptr, false},
    {"glUseProgram", 2, 0, nullptr, false},
    {"glUniformMatrix4fv", 2, 0, nullptr, false},
    {"glVertexAttribPointer", 2, 0, nullptr, false},
    {"glEnableVertexAttribArray", 2, 0, nullptr, false},
    {"glDisableVertexAttribArray", 2, 0, nullptr, false},
    {"glUniform1i", 2, 0, nullptr, false},
    {"glActiveTexture", 1, 3, "GL_ARB_multitexture", false},
    {"glGenBuffers", 1, 5, kVBO, false},
    {"glDeleteBuffers", 1, 5, kVBO, false},
    {"glBufferData", 1, 5, kVBO, false},
    {"glBindBuffer", 1, 5, kVBO, false},
    {"glWindowPos2f", 1, 4, "GL_ARB_window_pos", true},
};

}  // namespace

// Takes no lock, since it reads only the constant format table. It returns a format number from 1,
// or 0 with the last error set.
int ChoosePixelFormat(HDC hdc, const PIXELFORMATDESCRIPTOR* ppfd) {
  if (!WindowOf(hdc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!ppfd || ppfd->iPixelType != PFD_TYPE_RGBA) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Buffering is compared separately below, because leaving PFD_DOUBLEBUFFER out asks for a
  // single-buffered format. Any other flag that no row has leads to ERROR_INVALID_PIXEL_FORMAT.
  const DWORD wanted = ppfd->dwFlags & ~(PFD_DOUBLEBUFFER | PFD_DOUBLEBUFFER_DONTCARE);
  int best = 0;
  for (int i = 1; i <= kFormatCount; ++i) {
    const TFormat& f = kFormats[i - 1];
    if ((f.flags & wanted) != wanted) continue;
    if (!(ppfd->dwFlags & PFD_DOUBLEBUFFER_DONTCARE) && IsDouble(i) != ((ppfd->dwFlags & PFD_DOUBLEBUFFER) != 0))
      continue;
    if (!best) {
      best = i;
      continue;
    }
    // Prefer the depth buffer nearest to the one asked for.
    const int d = std::abs(int(f.depth) - int(ppfd->cDepthBits));
    const int db = std::abs(int(kFormats[best - 1].depth) - int(ppfd->cDepthBits));
    if (d < db) best = i;
  }
  if (!best) SetLastError(ERROR_INVALID_PIXEL_FORMAT);
  return best;
}

int GetPixelFormat(HDC hdc) {
  std::lock_guard<std::recursive_mutex> l(S().lock);
  const HWND hWnd = WindowOf(hdc);
  if (!hWnd) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  auto it = S().formats.find(hWnd);
  if (it == S().formats.end()) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return 0;
  }
  return it->second;
}

// The descriptor is ignored; the number alone identifies the format.
BOOL SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR*) {
  std::lock_guard<std::recursive_mutex> l(S().lock);
  const HWND hWnd = WindowOf(hdc);
  if (!hWnd) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (format < 1 || format > kFormatCount) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return FALSE;
  }
  // emplace leaves an existing entry alone, so setting the same format again succeeds and a
  // different one is refused.
  auto [it, inserted] = S().formats.emplace(hWnd, format);
  if (!inserted && it->second != format) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);  // a window's format is set once
    return FALSE;
  }
  return TRUE;
}

int DescribePixelFormat(HDC hdc, int format, UINT nBytes, PIXELFORMATDESCRIPTOR* ppfd) {
  if (!WindowOf(hdc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // A null descriptor asks only for the number of formats, so the format argument is not checked.
  if (!ppfd) return kFormatCount;
  if (format < 1 || format > kFormatCount || nBytes < sizeof(PIXELFORMATDESCRIPTOR)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const TFormat& f = kFormats[format - 1];
  PIXELFORMATDESCRIPTOR d{};
  d.nSize = sizeof(PIXELFORMATDESCRIPTOR);
  d.nVersion = 1;
  d.dwFlags = f.flags;
  d.iPixelType = PFD_TYPE_RGBA;
  d.cColorBits = 32;
  d.cRedBits = 8;
  d.cRedShift = 16;
  d.cGreenBits = 8;
  d.cGreenShift = 8;
  d.cBlueBits = 8;
  d.cBlueShift = 0;
  d.cAlphaBits = 8;
  d.cAlphaShift = 24;
  d.cDepthBits = f.depth;
  d.cStencilBits = f.stencil;
  d.iLayerType = PFD_MAIN_PLANE;
  *ppfd = d;
  return kFormatCount;
}

// The window must have been given its format already. The new context is not made current, and its
// drawing surface is created later, in Bind.
HGLRC wglCreateContext(HDC hdc) {
  TState& s = S();
  std::lock_guard<std::recursive_mutex> l(s.lock);
  const HWND hWnd = WindowOf(hdc);
  if (!hWnd) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto f = s.formats.find(hWnd);
  if (f == s.formats.end()) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return nullptr;
  }
  auto c = std::make_unique<TContext>();
  c->format = f->second;
  c->hCreatedFor = hWnd;
  const uintptr_t xid = QelWindowNativeHandle(hWnd);
  bool ok = false;
  if (xid && QelWindowHasDisplay()) {
    c->backend = TBackend::GLX;
    ok = CreateGlx(*c, hWnd);
  } else {
    c->backend = TBackend::EGL;
    ok = CreateEgl(*c);
  }
  if (!ok) {
    SetLastError(ERROR_INVALID_OPERATION);
    return nullptr;
  }
  // Numbers grow by 4 and are not handed out again after a deletion, so an old handle does not
  // reach a newer context. A failed creation uses up no number.
  const uintptr_t id = s.next;
  s.next += 4;
  s.contexts[id] = std::move(c);
  return reinterpret_cast<HGLRC>(id);
}

BOOL wglDeleteContext(HGLRC hglrc) {
  TState& s = S();
  std::lock_guard<std::recursive_mutex> l(s.lock);
  TContext* c = Find(hglrc);
  if (!c) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A context current on another thread cannot be unbound from here, so it is refused with
  // ERROR_BUSY.
  if (c->dwThread && c->dwThread != GetCurrentThreadId()) {
    SetLastError(ERROR_BUSY);
    return FALSE;
  }
  // Must come before the surfaces are destroyed, because releasing a single-buffered EGL context
  // still reads its pbuffer.
  if (tCurrent.ctx == reinterpret_cast<uintptr_t>(hglrc)) ReleaseCurrent();
  if (c->backend == TBackend::GLX) {
    TDisplayLock dl;
    if (c->glxWindow) glXDestroyWindow(Dpy(), c->glxWindow);
    glXDestroyContext(Dpy(), c->glx);
  } else {
    if (c->pbuffer != EGL_NO_SURFACE) eglDestroySurface(s.eglDisplay, c->pbuffer);
    eglDestroyContext(s.eglDisplay, c->egl);
  }
  // Removes the windows' references to this context, so a later SwapBuffers fails with
  // ERROR_INVALID_HANDLE until another context is bound to the window.
  for (auto it = s.lastContext.begin(); it != s.lastContext.end();)
    it = it->second == reinterpret_cast<uintptr_t>(hglrc) ? s.lastContext.erase(it) : std::next(it);
  s.contexts.erase(reinterpret_cast<uintptr_t>(hglrc));
  return TRUE;
}

BOOL wglMakeCurrent(HDC hdc, HGLRC hglrc) {
  std::lock_guard<std::recursive_mutex> l(S().lock);
  if (!hglrc) {
    ReleaseCurrent();
    return TRUE;
  }
  TContext* c = Find(hglrc);
  if (!c) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (c->dwThread && c->dwThread != GetCurrentThreadId()) {
    SetLastError(ERROR_BUSY);
    return FALSE;
  }
  const HWND hWnd = WindowOf(hdc);
  if (!hWnd) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto f = S().formats.find(hWnd);
  if (f == S().formats.end() || f->second != c->format) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return FALSE;
  }
  // The shortcut is for GLX only. An EGL context goes through Bind again even when nothing else
  // has changed, since that is where the pbuffer is fitted to the window's present size.
  if (tCurrent.ctx == reinterpret_cast<uintptr_t>(hglrc) && tCurrent.hdc == hdc && c->hBound == hWnd &&
      c->backend == TBackend::GLX)
    return TRUE;
  if (tCurrent.ctx && tCurrent.ctx != reinterpret_cast<uintptr_t>(hglrc)) ReleaseCurrent();
  if (!Bind(*c, hdc, hWnd)) {
    // Clears the owner, so that after a failed bind another thread is not turned away with
    // ERROR_BUSY.
    c->dwThread = 0;
    c->hBound = nullptr;
    tCurrent = TCurrent{};
    return FALSE;
  }
  return TRUE;
}

HGLRC wglGetCurrentContext() { return reinterpret_cast<HGLRC>(tCurrent.ctx); }

HDC wglGetCurrentDC() { return tCurrent.ctx ? tCurrent.hdc : nullptr; }

PROC wglGetProcAddress(const char* name) {
  TState& s = S();
  std::lock_guard<std::recursive_mutex> l(s.lock);
  auto it = s.contexts.find(tCurrent.ctx);
  if (!name || it == s.contexts.end()) return nullptr;
  TContext& c = *it->second;
  // A copy, so the override changes only this lookup and the context's stored capabilities remain
  // the driver's own.
  TCaps caps = Caps(c);
  if (s.bOverride) {
    const TQelWglDriverOverride& o = s.over;
    if (std::find(o.missing.begin(), o.missing.end(), name) != o.missing.end()) return nullptr;
    // A major version of 0 keeps the driver's real version and profile; the extension list is
    // replaced independently of this.
    if (o.major) {
      caps.major = o.major;
      caps.minor = o.minor;
      caps.bCore = o.bCoreProfile;
    }
    if (o.bReplaceExtensions) caps.extensions = std::set<std::string>(o.extensions.begin(), o.extensions.end());
  }
  for (const TEntry& e : kEntries) {
    if (std::strcmp(e.name, name) != 0) continue;
    // glWindowPos2f needs 1.4 and is deprecated, so a 4.6 core context gets it only if
    // GL_ARB_window_pos is listed. On a 1.2 context, glActiveTexture likewise depends on
    // GL_ARB_multitexture.
    const bool bInCore =
        (caps.major > e.major || (caps.major == e.major && caps.minor >= e.minor)) && !(caps.bCore && e.bDeprecated);
    const bool bByExtension = e.extension && caps.extensions.count(e.extension);
    return bInCore || bByExtension ? BackendProc(c, name) : nullptr;
  }
  // Names outside the table: only what the GL library itself exports (it is loaded: we link it).
  static void* const library = [] {
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so the lookup
    // does not bring in a second GL library. The static keeps the result for later calls.
    void* h = dlopen("libOpenGL.so.0", RTLD_LAZY | RTLD_NOLOAD);
    return h ? h : dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
  }();
  // The export decides, since the backend's lookup may return an address for a name that does not
  // exist.
  const bool bExported = library ? dlsym(library, name) != nullptr : dlsym(RTLD_DEFAULT, name) != nullptr;
  return bExported ? BackendProc(c, name) : nullptr;
}

BOOL SwapBuffers(HDC hdc) {
  TState& s = S();
  std::lock_guard<std::recursive_mutex> l(s.lock);
  const HWND hWnd = WindowOf(hdc);
  auto last = hWnd ? s.lastContext.find(hWnd) : s.lastContext.end();
  if (last == s.lastContext.end() || !s.contexts.count(last->second)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  TContext& c = *s.contexts[last->second];
  if (c.dwThread && c.dwThread != GetCurrentThreadId()) {
    SetLastError(ERROR_BUSY);
    return FALSE;
  }
  // The swap needs the window's context current here; put back what was current after it.
  const TCurrent previous = tCurrent;
  // Being current is not enough: the context must also be bound to this window, or the swap would
  // show the wrong surface. If not, it is bound here for the length of the call.
  const bool bBorrow = !(tCurrent.ctx == last->second && c.hBound == hWnd);
  if (bBorrow && !wglMakeCurrent(hdc, reinterpret_cast<HGLRC>(last->second))) return FALSE;
  if (c.backend == TBackend::GLX) {
    if (IsDouble(c.format)) {
      TDisplayLock dl;
      glXSwapBuffers(Dpy(), c.glxWindow);
    } else {
      glFlush();
    }
  } else {
    // A pbuffer has nothing to swap, so its finished pixels are copied to the window, for single-
    // and double-buffered formats alike.
    glFinish();
    PresentPbuffer(c);
  }
  if (bBorrow) {
    // Releases the borrowed context first, so that it does not stay owned by this thread when
    // nothing was current before.
    ReleaseCurrent();
    if (previous.ctx) wglMakeCurrent(previous.hdc, reinterpret_cast<HGLRC>(previous.ctx));
  }
  return TRUE;
}

// Null ends the override. The change affects later wglGetProcAddress calls on any context;
// function pointers already handed out keep working.
void QelWglSetDriverOverride(const TQelWglDriverOverride* pOverride) {
  std::lock_guard<std::recursive_mutex> l(S().lock);
  S().bOverride = pOverride != nullptr;
  S().over = pOverride ? *pOverride : TQelWglDriverOverride{};
}

// An unknown handle gives an empty string, not null, so the result can be compared directly.
const char* QelWglContextBackend(HGLRC hglrc) {
  std::lock_guard<std::recursive_mutex> l(S().lock);
  const TContext* c = Find(hglrc);
  if (!c) return "";
  return c->backend == TBackend::GLX ? "GLX" : "EGL";
}
