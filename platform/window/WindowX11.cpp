// Xlib and MIT-SHM behind the window layer: the only file that includes X11 headers.
#include "platform/window/WindowX11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/log/LogClient.h"

namespace qelx11 {

namespace {

// Holds the process's single X connection and turns window operations on X11 ids into Xlib
// requests. Available opens the connection once; creating or attaching a window then yields a
// TSurface, which PutPixels draws through and DestroyWindow frees. Pixels go out through a
// shared-memory image or, failing that, an ordinary one, and Poll brings server events back as
// TEvent records. No function here takes this lock: callers hold it through DisplayLock, because
// the connection, the error code and the trap counter are shared by all windows.
std::recursive_mutex g_lock;
// Set before the attempt, so a failure is remembered too: a DISPLAY variable set later has no
// effect.
bool g_bTried = false;
Display* g_pDisplay = nullptr;
Atom g_atomDeleteWindow = 0;
Atom g_atomNetWmName = 0;
Atom g_atomUtf8String = 0;
bool g_bShmExtension = false;
bool g_bShmAllowed = true;
bool g_bLastPutShm = false;
// The last X error seen; Xlib's default handler would end the process.
int g_iLastErrorCode = 0;
// Counts the Trapped calls in progress; while it is above zero OnXError records errors without
// logging them.
int g_iTrapping = 0;

// Xlib calls this while reading from the connection, possibly long after the failing request was
// issued. It must not send X requests itself.
int OnXError(Display*, XErrorEvent* e) {
  g_iLastErrorCode = e->error_code;
  if (g_iTrapping == 0)
    LogWarning("%s X error %d, request %d.%d", "qelx11::OnXError", int(e->error_code), int(e->request_code),
               int(e->minor_code));
  return 0;
}

// Runs f and reports whether the server answered it with an error (expected ones are not logged).
template <typename F>
bool Trapped(F&& f) {
  // Collects errors of earlier requests while trapping is still off, so they are logged and not
  // blamed on f. The second sync waits for the errors of f itself, which makes each call cost two
  // round trips.
  XSync(g_pDisplay, False);
  g_iLastErrorCode = 0;
  ++g_iTrapping;
  f();
  XSync(g_pDisplay, False);
  --g_iTrapping;
  return g_iLastErrorCode != 0;
}

// True when the image's memory layout is B, G, R, X, the same as the callers' rows, so that rows
// can be copied without converting pixels.
bool IsDirectFormat(const XImage* img) {
  return img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 &&
         img->blue_mask == 0xFF && img->byte_order == LSBFirst;
}

// Position of the mask's lowest set bit: 0x07E0 gives 5. An empty mask gives 0, as the loop tests
// for it first.
int MaskShift(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// Despite the name this is the channel's largest value, not a bit count: 0x07E0 shifted by 5 gives
// 63.
unsigned long MaskBits(unsigned long mask, int shift) {
  return mask >> shift;
}

// Scales each 8-bit channel to the range of its mask, rounding to nearest. With a red mask of
// 0xF800, red 200 becomes (200 * 31 + 127) / 255 = 24 and lands as 0xC000.
unsigned long PackPixel(const XImage* img, const uint8_t* bgr) {
  unsigned long out = 0;
  const unsigned long masks[3] = {img->red_mask, img->green_mask, img->blue_mask};
  const uint8_t values[3] = {bgr[2], bgr[1], bgr[0]};
  for (int c = 0; c < 3; ++c) {
    const int shift = MaskShift(masks[c]);
    const unsigned long maxv = MaskBits(masks[c], shift);
    out |= ((values[c] * maxv + 127) / 255) << shift;
  }
  return out;
}

void UnpackPixel(const XImage* img, unsigned long px, uint8_t* bgra) {
  const unsigned long masks[3] = {img->red_mask, img->green_mask, img->blue_mask};
  for (int c = 0; c < 3; ++c) {
    const int shift = MaskShift(masks[c]);
    const unsigned long maxv = MaskBits(masks[c], shift);
    const unsigned long v = (px & masks[c]) >> shift;
    // Reverses PackPixel up to rounding: a 5-bit 24 becomes (24 * 255 + 15) / 31 = 197. An absent
    // channel gives 0 instead of a division by zero.
    bgra[2 - c] = maxv ? uint8_t((v * 255 + maxv / 2) / maxv) : 0;
  }
  bgra[3] = 255;
}

// Copies B,G,R,X rows into an image of the server's format.
void FillImage(XImage* img, const uint8_t* pPixels, uint32_t stride, uint32_t width, uint32_t height) {
  // Rows are copied one at a time because the two strides can differ: a 640-pixel frame in a
  // reused 800-pixel shared image copies 2560 bytes into rows of at least 3200.
  if (IsDirectFormat(img)) {
    for (uint32_t row = 0; row < height; ++row)
      std::memcpy(img->data + size_t(row) * img->bytes_per_line, pPixels + size_t(row) * stride, size_t(width) * 4);
    return;
  }
  for (uint32_t row = 0; row < height; ++row)
    for (uint32_t col = 0; col < width; ++col)
      XPutPixel(img, int(col), int(row), PackPixel(img, pPixels + size_t(row) * stride + col * 4));
}

}  // namespace

// Drawing state of one window. Whoever called CreateWindow or AttachWindow holds it until passing
// it to DestroyWindow.
struct TSurface {
  Visual* pVisual = nullptr;
  int iDepth = 0;
  GC gc = nullptr;
  // Shared-memory image, reused while it is big enough.
  XImage* pShmImage = nullptr;
  // The XImage made by XShmCreateImage keeps a pointer to this member, so a surface must not be
  // copied or moved while it has a shared image.
  XShmSegmentInfo ShmInfo{};
  // Stays set after the first failure, so this surface uses XPutImage from then on; other surfaces
  // still make their own attempt.
  bool bShmBroken = false;
};

namespace {

void ReleaseShm(TSurface* s) {
  if (!s->pShmImage) return;
  XShmDetach(g_pDisplay, &s->ShmInfo);
  // The server has to handle the detach before this side lets go of the segment.
  XSync(g_pDisplay, False);
  XDestroyImage(s->pShmImage);  // frees only the XImage; the data is the segment
  shmdt(s->ShmInfo.shmaddr);
  s->pShmImage = nullptr;
  s->ShmInfo = XShmSegmentInfo{};
}

// A shared image of at least width x height, or null when the server cannot take one.
XImage* ShmImage(TSurface* s, uint32_t width, uint32_t height) {
  if (!g_bShmExtension || !g_bShmAllowed || s->bShmBroken) return nullptr;
  if (s->pShmImage && uint32_t(s->pShmImage->width) >= width && uint32_t(s->pShmImage->height) >= height)
    return s->pShmImage;
  // Neither dimension shrinks: an 800x600 image asked for 640x700 is replaced by 800x700, so
  // alternating sizes do not allocate a new segment on every frame.
  const uint32_t w = s->pShmImage ? std::max<uint32_t>(width, s->pShmImage->width) : width;
  const uint32_t h = s->pShmImage ? std::max<uint32_t>(height, s->pShmImage->height) : height;
  ReleaseShm(s);
  XImage* img = XShmCreateImage(g_pDisplay, s->pVisual, s->iDepth, ZPixmap, nullptr, &s->ShmInfo, w, h);
  if (!img) {
    s->bShmBroken = true;
    return nullptr;
  }
  // Xlib picks the row length, so the segment can only be sized after the image header exists.
  const size_t bytes = size_t(img->bytes_per_line) * img->height;
  s->ShmInfo.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (s->ShmInfo.shmid < 0) {
    XDestroyImage(img);
    s->bShmBroken = true;
    return nullptr;
  }
  s->ShmInfo.shmaddr = img->data = static_cast<char*>(shmat(s->ShmInfo.shmid, nullptr, 0));
  // shmat reports failure as -1, not null. The image's data pointer received the same value and is
  // cleared before the image is destroyed.
  if (s->ShmInfo.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(s->ShmInfo.shmid, IPC_RMID, nullptr);
    img->data = nullptr;
    XDestroyImage(img);
    s->bShmBroken = true;
    return nullptr;
  }
  s->ShmInfo.readOnly = True;
  // A remote server cannot attach the segment: that shows as an error, and XPutImage takes over.
  const bool bFailed = Trapped([&] { XShmAttach(g_pDisplay, &s->ShmInfo); });
  // Comes after the server's attach attempt and before the failure check, so both outcomes mark
  // the segment for removal and it cannot outlive a crash of the process.
  shmctl(s->ShmInfo.shmid, IPC_RMID, nullptr);  // gone once both sides detach
  if (bFailed) {
    shmdt(s->ShmInfo.shmaddr);
    img->data = nullptr;
    XDestroyImage(img);
    s->ShmInfo = XShmSegmentInfo{};
    s->bShmBroken = true;
    return nullptr;
  }
  s->pShmImage = img;
  return img;
}

TSurface* NewSurface(Window xid, Visual* pVisual, int iDepth) {
  auto* s = new TSurface;
  s->pVisual = pVisual;
  s->iDepth = iDepth;
  s->gc = XCreateGC(g_pDisplay, xid, 0, nullptr);
  return s;
}

}  // namespace

std::recursive_mutex& DisplayLock() { return g_lock; }

bool Available() {
  if (g_bTried) return g_pDisplay != nullptr;
  g_bTried = true;
  const char* pName = std::getenv("DISPLAY");
  if (!pName || !*pName) return false;
  // Xlib needs this before the connection is opened for its own locking to cover that connection.
  XInitThreads();
  g_pDisplay = XOpenDisplay(nullptr);
  if (!g_pDisplay) {
    LogWarning("%s cannot open display '%s'; windows stay in memory", "qelx11::Available", pName);
    return false;
  }
  // The handler is process-wide, so it also receives errors from other Xlib users in the process,
  // such as GLX.
  XSetErrorHandler(OnXError);
  g_atomDeleteWindow = XInternAtom(g_pDisplay, "WM_DELETE_WINDOW", False);
  g_atomNetWmName = XInternAtom(g_pDisplay, "_NET_WM_NAME", False);
  g_atomUtf8String = XInternAtom(g_pDisplay, "UTF8_STRING", False);
  int major = 0, minor = 0;
  Bool pixmaps = False;
  // Shows only that the server knows the extension; whether it can reach this process's memory is
  // found out by the attach in ShmImage.
  g_bShmExtension = XShmQueryExtension(g_pDisplay) && XShmQueryVersion(g_pDisplay, &major, &minor, &pixmaps);
  return true;
}

void* NativeDisplay() { return Available() ? g_pDisplay : nullptr; }

// Creates the window unmapped; MapWindow shows it. Returns 0 without a display, and writes the
// surface pointer only on success.
uintptr_t CreateWindow(uintptr_t parentXid, const TGeometry& g, bool bPopup, const std::string& title,
                       TSurface** ppSurface) {
  if (!Available()) return 0;
  const int screen = DefaultScreen(g_pDisplay);
  const Window parent = parentXid ? Window(parentXid) : RootWindow(g_pDisplay, screen);
  XSetWindowAttributes attrs{};
  attrs.background_pixmap = None;  // the owner paints; the server does not clear on exposure
  attrs.event_mask = StructureNotifyMask | ExposureMask;
  // A popup without an X parent bypasses the window manager, so it gets no decorations and appears
  // where it was placed.
  attrs.override_redirect = (bPopup && !parentXid) ? True : False;
  // Keeps the old contents at the top left on a resize; the X default would discard them.
  attrs.bit_gravity = NorthWestGravity;
  // Kept by the server while other windows cover ours, so what was drawn can still be read back.
  attrs.backing_store = Always;
  // The server reads only the attributes named here, so a new field in attrs also needs its bit.
  const unsigned long mask = CWBackPixmap | CWEventMask | CWOverrideRedirect | CWBitGravity | CWBackingStore;
  // X refuses a window of zero width or height, so an empty geometry becomes one pixel.
  const Window xid = XCreateWindow(g_pDisplay, parent, g.x, g.y, unsigned(std::max(1, g.width)),
                                   unsigned(std::max(1, g.height)), 0, CopyFromParent, InputOutput, CopyFromParent,
                                   mask, &attrs);
  if (!xid) return 0;
  // Only top-level windows deal with the window manager. Registering the delete protocol turns its
  // close button into a ClientMessage, which Poll reports as kClose, instead of the client being
  // disconnected.
  if (!parentXid) {
    XSetWMProtocols(g_pDisplay, xid, &g_atomDeleteWindow, 1);
    SetTitle(xid, title);
  }
  XWindowAttributes wa{};
  XGetWindowAttributes(g_pDisplay, xid, &wa);
  *ppSurface = NewSurface(xid, wa.visual, wa.depth);
  XFlush(g_pDisplay);
  return xid;
}

bool AttachWindow(uintptr_t xid, TGeometry& rootGeometry, bool& bViewable, TSurface** ppSurface) {
  if (!Available() || !xid) return false;
  XWindowAttributes wa{};
  // The id comes from the caller and may name no window, so the error is trapped and becomes a
  // false return.
  bool bBad = Trapped([&] { XGetWindowAttributes(g_pDisplay, Window(xid), &wa); });
  if (bBad || !wa.visual) return false;
  int rx = 0, ry = 0;
  Window child = 0;
  // The position in wa is relative to the window's parent; translating its origin to the root
  // gives the place on screen.
  XTranslateCoordinates(g_pDisplay, Window(xid), wa.root, 0, 0, &rx, &ry, &child);
  rootGeometry = TGeometry{rx, ry, wa.width, wa.height};
  bViewable = wa.map_state == IsViewable;
  // Our own interest in the window, besides whatever its creator selected.
  XSelectInput(g_pDisplay, Window(xid), StructureNotifyMask | ExposureMask);
  *ppSurface = NewSurface(Window(xid), wa.visual, wa.depth);
  XFlush(g_pDisplay);
  return true;
}

void DestroyWindow(uintptr_t xid, TSurface* pSurface, bool bOwned) {
  if (!g_pDisplay) return;
  if (pSurface) {
    ReleaseShm(pSurface);
    if (pSurface->gc) XFreeGC(g_pDisplay, pSurface->gc);
    delete pSurface;
  }
  if (xid) {
    // Trapped because the window may be gone already, for example when its parent was destroyed. A
    // window attached from outside survives and only loses our event selection.
    if (bOwned)
      Trapped([&] { XDestroyWindow(g_pDisplay, Window(xid)); });
    else
      Trapped([&] { XSelectInput(g_pDisplay, Window(xid), NoEventMask); });
  }
}

// With bWait it polls for up to two seconds. A window is viewable only when its ancestors are
// mapped too, so waiting under an unmapped parent uses up the full time. The caller is not told
// which way the wait ended.
void MapWindow(uintptr_t xid, bool bWait) {
  XMapWindow(g_pDisplay, Window(xid));
  XSync(g_pDisplay, False);
  if (!bWait) return;
  // Without a window manager this is immediate; with one, the window is viewable once managed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(g_pDisplay, Window(xid), &wa) || wa.map_state == IsViewable) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void UnmapWindow(uintptr_t xid) {
  XUnmapWindow(g_pDisplay, Window(xid));
  XSync(g_pDisplay, False);
}

void MoveResizeWindow(uintptr_t xid, const TGeometry& g) {
  XMoveResizeWindow(g_pDisplay, Window(xid), g.x, g.y, unsigned(std::max(1, g.width)),
                    unsigned(std::max(1, g.height)));
  XSync(g_pDisplay, False);
}

// The position is relative to the new parent; a parent id of 0 means the root window.
void ReparentWindow(uintptr_t xid, uintptr_t newParentXid, int32_t x, int32_t y) {
  const Window parent = newParentXid ? Window(newParentXid) : DefaultRootWindow(g_pDisplay);
  XReparentWindow(g_pDisplay, Window(xid), parent, x, y);
  XSync(g_pDisplay, False);
}

// Sets the title twice: XStoreName for older window managers, then the UTF-8 property that newer
// ones prefer. The property length counts bytes, not characters.
void SetTitle(uintptr_t xid, const std::string& utf8) {
  XStoreName(g_pDisplay, Window(xid), utf8.c_str());
  XChangeProperty(g_pDisplay, Window(xid), g_atomNetWmName, g_atomUtf8String, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(utf8.data()), int(utf8.size()));
  XFlush(g_pDisplay);
}

void RaiseWindow(uintptr_t xid) {
  XRaiseWindow(g_pDisplay, Window(xid));
  XFlush(g_pDisplay);
}

uint32_t VisualId(TSurface* pSurface) {
  return pSurface && pSurface->pVisual ? uint32_t(XVisualIDFromVisual(pSurface->pVisual)) : 0;
}

// Tries the shared image first and falls back to a temporary one. The stride is in bytes, and
// parts outside the window are clipped by the server.
bool PutPixels(uintptr_t xid, TSurface* s, int32_t x, int32_t y, uint32_t width, uint32_t height,
               const uint8_t* pPixels, uint32_t stride) {
  if (!g_pDisplay || !xid || !s || width == 0 || height == 0) return false;
  g_bLastPutShm = false;
  if (XImage* img = ShmImage(s, width, height)) {
    FillImage(img, pPixels, stride, width, height);
    XShmPutImage(g_pDisplay, Window(xid), s->gc, img, 0, 0, x, y, width, height, False);
    // The segment is reused for the next frame: wait until the server has read it.
    XSync(g_pDisplay, False);
    g_bLastPutShm = true;
    return true;
  }
  XImage* img = XCreateImage(g_pDisplay, s->pVisual, unsigned(s->iDepth), ZPixmap, 0, nullptr, width, height, 32, 0);
  if (!img) return false;
  // Must come from malloc, because XDestroyImage releases the data with free.
  img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * height));
  if (!img->data) {
    XDestroyImage(img);
    return false;
  }
  FillImage(img, pPixels, stride, width, height);
  XPutImage(g_pDisplay, Window(xid), s->gc, img, 0, 0, x, y, width, height);
  XSync(g_pDisplay, False);
  XDestroyImage(img);  // frees the data too
  return true;
}

bool GetPixels(uintptr_t xid, TSurface* s, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  if (!g_pDisplay || !xid || width == 0 || height == 0) return false;
  XWindowAttributes wa{};
  // XGetImage fails on a window that is not viewable, so false tells the caller to use another
  // source of pixels.
  if (!XGetWindowAttributes(g_pDisplay, Window(xid), &wa) || wa.map_state != IsViewable) return false;
  (void)s;
  XImage* img = nullptr;
  // The window can shrink or vanish after the check above, and a rectangle reaching outside it is
  // an X error, which is trapped here.
  if (Trapped([&] { img = XGetImage(g_pDisplay, Window(xid), 0, 0, width, height, AllPlanes, ZPixmap); }) || !img) {
    if (img) XDestroyImage(img);
    return false;
  }
  out.resize(size_t(width) * height * 4);
  if (IsDirectFormat(img)) {
    for (uint32_t row = 0; row < height; ++row) {
      const uint8_t* src = reinterpret_cast<const uint8_t*>(img->data) + size_t(row) * img->bytes_per_line;
      uint8_t* dst = out.data() + size_t(row) * width * 4;
      for (uint32_t col = 0; col < width; ++col) {
        dst[col * 4 + 0] = src[col * 4 + 0];
        dst[col * 4 + 1] = src[col * 4 + 1];
        dst[col * 4 + 2] = src[col * 4 + 2];
        // The server leaves the unused byte undefined, hence the copy by channel instead of by
        // row.
        dst[col * 4 + 3] = 255;
      }
    }
  } else {
    for (uint32_t row = 0; row < height; ++row)
      for (uint32_t col = 0; col < width; ++col)
        UnpackPixel(img, XGetPixel(img, int(col), int(row)), out.data() + (size_t(row) * width + col) * 4);
  }
  XDestroyImage(img);
  return true;
}

// Takes effect at the next PutPixels; a shared image that already exists is kept until its surface
// is released.
void SetShmAllowed(bool bAllowed) { g_bShmAllowed = bAllowed; }

bool LastPutUsedShm() { return g_bLastPutShm; }

// Appends to out without clearing it and does not wait for events: it stops when XPending finds
// none.
void Poll(std::vector<TEvent>& out) {
  if (!g_pDisplay) return;
  while (XPending(g_pDisplay) > 0) {
    XEvent e;
    XNextEvent(g_pDisplay, &e);
    switch (e.type) {
      case ConfigureNotify: {
        if (e.xconfigure.event != e.xconfigure.window) break;
        TEvent ev{TEvent::kConfigure, uintptr_t(e.xconfigure.window), {}};
        ev.geometry = TGeometry{e.xconfigure.x, e.xconfigure.y, e.xconfigure.width, e.xconfigure.height};
        int rx = 0, ry = 0;
        Window child = 0;
        // The event's own position is relative to the parent, which may be a window manager's
        // frame, so the root position is asked for. The syncs inside Trapped can queue further
        // events, which the loop then picks up.
        if (Trapped([&] {
              XTranslateCoordinates(g_pDisplay, e.xconfigure.window, DefaultRootWindow(g_pDisplay), 0, 0, &rx,
                                    &ry, &child);
            }))
          break;  // the window went away meanwhile
        ev.rootX = rx;
        ev.rootY = ry;
        out.push_back(ev);
        break;
      }
      case Expose:
        // count tells how many Expose events still follow: three damaged areas arrive as 2, 1, 0
        // and yield one kExpose. It carries no rectangle, so the receiver has to treat the whole
        // window as exposed.
        if (e.xexpose.count == 0) out.push_back(TEvent{TEvent::kExpose, uintptr_t(e.xexpose.window), {}});
        break;
      case ClientMessage:
        if (Atom(e.xclient.data.l[0]) == g_atomDeleteWindow)
          out.push_back(TEvent{TEvent::kClose, uintptr_t(e.xclient.window), {}});
        break;
      case DestroyNotify:
        if (e.xdestroywindow.event == e.xdestroywindow.window)
          out.push_back(TEvent{TEvent::kDestroyed, uintptr_t(e.xdestroywindow.window), {}});
        break;
      default:
        break;
    }
  }
}

}  // namespace qelx11
